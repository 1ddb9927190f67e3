#pragma once
// The phone stand-in: a device with its own relay identity (in its own keychain folder) that pairs
// by writing its Peer record into the local iCloud database, finds the Mac by the Mac's Peer
// record there, and talks to it with the device protocol client over a device-side relay channel.
//
// Each command runs as one coroutine on the runtime's main loop; every wait is bounded by the
// `--timeout` of the options, so no command can hang. The command's words are checked before
// anything is connected. A failure ends the command with a one-line error and a non-zero exit
// status.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CloudDatabase.hpp"
#include "Standins/phone/PhoneCommandLine.hpp"
#include "Standins/phone/PhoneOutput.hpp"
#include "TidewellKit/Models/PeerRecord.hpp"
#include "TidewellKit/Protocol/TWClient.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Relay/RelayChannel.hpp"
#include "TidewellKit/Relay/RelayConnection.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace phone {

// A command's failure: the text is the one-line error; the status the exit status.
struct PhoneFailure : std::runtime_error {
  PhoneFailure(std::string text, int status = 1) : std::runtime_error(std::move(text)), status(status) {}
  int status;
};

class Phone {
 public:
  // Exit statuses besides 0 (success), 1 (failure) and 2 (usage).
  static constexpr int notPairedStatus = 3;
  static constexpr int timedOutStatus = 4;
  // The relay cannot be reached (its certificate is not trusted, it refuses the connection, its
  // address does not resolve): counted with the waits for the Mac that time out.
  static constexpr int unreachableStatus = timedOutStatus;

  // The hello goes out again this often until the Mac answers: the Mac drops a packet it cannot
  // take (it says "not paired" at most once a second, and a session it has just closed answers
  // nothing), and a device hears of it only by asking again.
  static constexpr std::chrono::milliseconds helloRepeat{1500};
  // How often `watch` asks how a build stands: the Mac sends the news of a build only to the
  // device that started it.
  static constexpr std::chrono::milliseconds watchPoll{1000};

  Phone(PhoneOptions options, PhoneOutput& output, tw::Runtime& runtime);
  ~Phone();

  // Runs the command and gives its exit status; never throws.
  tw::Task<int> run();

  // The service of this phone's identity in its keychain folder.
  static std::string keychainService();
  // True when `data` is a zip archive whose first entry lies under "Payload/".
  static bool isIpa(const std::string& data);
  // Routes the connection's events for the Mac to the device's one channel (after reporting the
  // connection's state to it once), until the connection's event stream ends. `onState`, when
  // given, hears every state as well (on the connection's thread).
  static tw::Task<void> route(std::shared_ptr<tw::RelayConnection> connection,
                              std::shared_ptr<tw::RelayChannel> channel, std::string macID,
                              std::function<void(const tw::RelayConnection::State&)> onState = {});
  // What a connection failure means to the user when waiting cannot mend it (the relay's
  // certificate is not trusted, the relay refuses the connection, its address does not resolve);
  // nothing for one that may pass.
  static std::optional<std::string> lastingFailure(const std::string& reason, const std::string& relayURL);

 private:
  // The words of `build`, read before connecting.
  struct BuildArguments {
    std::string project, scheme, configuration;
    tw::RequestedDeployMode mode = tw::RequestedDeployMode::automatic;
    std::optional<std::string> activityToken, udid;
    std::optional<tw::BuildPhase> cancelAfter;
    bool follow = true;
  };

  void checkArguments();
  BuildArguments buildArguments() const;
  tw::Task<void> dispatch();
  tw::Task<void> connect();
  tw::Task<void> build();
  tw::Task<void> selectDevice();
  // Follows the build until it ends, starting with `first` when given (the Mac's answer to a
  // watch); `poll`: asks the Mac how it stands every watchPoll as well.
  tw::Task<void> follow(tw::Uuid buildID, std::optional<tw::BuildPhase> cancelAfter, std::optional<tw::TWMessage> first,
                        bool poll);
  // Prints one message about the build; true once the build has ended.
  tw::Task<bool> show(const tw::TWMessage& message, tw::Uuid buildID, std::optional<tw::BuildPhase> cancelAfter,
                      bool& cancelSent);
  tw::Task<void> cancel();
  tw::Task<void> deleteApp();
  void checkArtifact(const tw::BuildResult& result);
  void pair(bool remove);
  void pushes();
  tw::PeerRecord macRecord();
  std::shared_ptr<platform::CloudDatabase> database();
  std::string installationID() const;
  std::string argument(std::size_t index, const char* name) const;

  PhoneOptions options_;
  PhoneOutput& output_;
  tw::Runtime& runtime_;
  std::optional<tw::RelayIdentity> identity_;
  std::shared_ptr<platform::CloudDatabase> database_;
  std::shared_ptr<tw::RelayConnection> connection_;
  std::shared_ptr<tw::RelayChannel> channel_;
  std::shared_ptr<tw::TWClient> client_;
  std::optional<BuildArguments> build_;
  std::optional<tw::Uuid> buildID_;  // of watch, cancel and delete-app
};

}  // namespace phone
