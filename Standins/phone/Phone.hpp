#pragma once
// The phone stand-in: a device with its own relay identity (in its own keychain folder) that pairs
// by writing its Peer record into the local iCloud database, finds the Mac by the Mac's Peer
// record there, and talks to it with the device protocol client over a device-side relay channel.
//
// Each command runs as one coroutine on the runtime's main loop; every wait is bounded by the
// `--timeout` of the options, so no command can hang. A failure ends the command with a one-line
// error and a non-zero exit status.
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

  Phone(PhoneOptions options, PhoneOutput& output, tw::Runtime& runtime);
  ~Phone();

  // Runs the command and gives its exit status; never throws.
  tw::Task<int> run();

  // The service of this phone's identity in its keychain folder.
  static std::string keychainService();
  // True when `data` is a zip archive whose first entry lies under "Payload/".
  static bool isIpa(const std::string& data);
  // Routes the connection's events for the Mac to the device's one channel (after reporting the
  // connection's state to it once), until the connection's event stream ends.
  static tw::Task<void> route(std::shared_ptr<tw::RelayConnection> connection,
                              std::shared_ptr<tw::RelayChannel> channel, std::string macID);

 private:
  tw::Task<void> dispatch();
  tw::Task<void> connect();
  tw::Task<void> build();
  tw::Task<void> follow(tw::Uuid buildID, std::optional<tw::BuildPhase> cancelAfter);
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
};

}  // namespace phone
