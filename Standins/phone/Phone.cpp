/*
 * Runs one phone command against a Mac and turns its outcome into printed events and an exit
 * status. run() awaits dispatch(), which checks the words, loads the identity and either finishes
 * locally or goes through connect(), the step that sets connection_, channel_ and client_ for the
 * commands after it. Incoming traffic passes from the relay connection through route() into the
 * channel, on which the client is built; follow() and show() then consume the client's updates.
 * Failures travel as exceptions up to run(), which reports them and closes the link.
 * checkArguments() has to come first, because later steps dereference the build_ and buildID_ it
 * fills.
 */
#include "Standins/phone/Phone.hpp"

#include <BuildConfig.hpp>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>

#include "Platform/FileSecretStore.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Models/BuildActivityState.hpp"
#include "TidewellKit/Models/BuildArtifactRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "TidewellKit/Models/TWJSON.hpp"
#include "TidewellKit/Relay/RelayPacket.hpp"
#include "TidewellKit/Relay/RelayPushPayload.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "TidewellKit/Relay/WebSocketTask.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"

namespace phone {

namespace asio = boost::asio;

namespace {

using Json = nlohmann::json;

// Uses the context of TWJSON's encoder, so a printed value has the form that encoder gives it;
// pushes() uses the platform's default encoder for alert contents instead.
template <class T>
Json wire(const T& value) {
  return tw::json::encodeValue(value, tw::TWJSON::encoder().context());
}

// Binary mode keeps the bytes as they are, so the length of the result is the file's size, which
// checkArtifact() reports. The whole file is held in memory.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PhoneFailure("Cannot read " + path.string() + ".");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty variable counts as unset. XDG_DATA_HOME=/data gives /data; without it HOME=/home/u
// gives /home/u/.local/share; with neither the temporary directory is used, where an identity may
// not last. dispatch() appends its own subfolders.
std::filesystem::path dataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
  return std::filesystem::temp_directory_path();
}

}  // namespace

// Holds what it needs, not the phone.
tw::Task<void> Phone::route(std::shared_ptr<tw::RelayConnection> connection, std::shared_ptr<tw::RelayChannel> channel,
                            std::string macID, std::function<void(const tw::RelayConnection::State&)> onState) {
  // The state already reached goes to the channel and to onState before the events are read, so
  // neither has to wait for the next change to learn it.
  auto reading = connection->state();
  auto state = co_await std::move(reading);
  channel->connectionStateChanged(state);
  if (onState) onState(state);
  auto events = connection->events();
  for (;;) {
    auto next = events.next();
    auto event = co_await std::move(next);
    // An empty event means the stream has ended; returning releases the connection and the channel
    // this coroutine holds.
    if (!event) co_return;
    if (const auto* s = std::get_if<tw::RelayConnection::State>(&*event)) {
      channel->connectionStateChanged(*s);
      if (onState) onState(*s);
    } else if (const auto* message = std::get_if<tw::RelayConnection::Message>(&*event)) {
      // The channel serves one Mac, so a message from another sender is dropped before it is
      // decoded.
      if (message->from != macID) continue;
      // Covers decode() and receive() alike. An exception that escaped here would end the loop,
      // and the channel would get no further messages or state changes.
      try {
        channel->receive(tw::RelayPacket::decode(message->data));
      } catch (...) {
        // Not a relay packet: nothing a phone could do with it.
      }
    } else if (const auto* undeliverable = std::get_if<tw::RelayConnection::Undeliverable>(&*event)) {
      if (undeliverable->to == macID) channel->undeliverable(undeliverable->ref);
    }
  }
}

namespace {

// For an error the Mac itself sent, its message is shown when there is a payload and what()
// otherwise. selectDevice() uses this text too, behind a prefix of its own.
std::string clientErrorText(const tw::TWClient::ClientError& error) {
  using Case = tw::TWClient::ClientError::Case;
  switch (error.kind()) {
    case Case::notPaired: return "This phone is not paired with the Mac (its Peer record is not in iCloud).";
    case Case::connectionTimedOut:
      return "The Mac could not be reached through the relay: " + std::string(error.what());
    case Case::remote: return error.payload() ? error.payload()->message : std::string(error.what());
    default: return error.what();
  }
}

// Both kinds of time-out share one status and a missing pairing has its own. Everything else, a
// refusal by the Mac included, ends as 1.
int clientErrorStatus(const tw::TWClient::ClientError& error) {
  using Case = tw::TWClient::ClientError::Case;
  switch (error.kind()) {
    case Case::notPaired: return Phone::notPairedStatus;
    case Case::connectionTimedOut:
    case Case::timedOut: return Phone::timedOutStatus;
    default: return 1;
  }
}

// Gives "0 builds", "1 build", "2 builds"; the plural is a bare "s", so the word has to form it
// that way.
std::string counted(std::size_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The outcome of a build in a few words: "Succeeded", "Failed: <summary>" (a summary that only
// repeats the phase is left out).
std::string outcomeText(const tw::BuildResult& result) {
  std::string text(tw::displayName(result.phase));
  if (result.error && result.error->summary != text) text += ": " + result.error->summary;
  return text;
}

// The case of E that an option's value names; a usage error for any other word.
template <class E>
E namedCase(const std::string& text, const std::string& what, const std::string& hint) {
  // The hint goes directly behind the word and brings its own leading space: the mode "fast" gives
  // "Unknown deploy mode fast (auto, local or remote)." Status 2 marks a usage error here as
  // elsewhere.
  auto parsed = tw::fromRawValue<E>(text);
  if (!parsed) throw PhoneFailure("Unknown " + what + " " + text + hint + ".", 2);
  return *parsed;
}

// What ends the wait for the Mac's answer to hello.
struct HelloOutcome {
  // Each outcome set in connect() fills one of these two fields. The reader tests error first and
  // then dereferences ack, so an outcome with neither must not be set.
  std::optional<tw::HelloAck> ack;
  std::exception_ptr error;
};
// Empty exception types for withTimeout(). connect() and follow() catch them right beside the wait
// and take them as a cue to say hello again or to ask for the build's status, not as a failure.
struct HelloUnanswered {};
struct PollDue {};

// The caller makes sure that at + 1 lies inside data. The bytes 34 12 (hex) give 0x1234. The casts
// to unsigned char matter: where char is signed, a byte from 0x80 up would otherwise turn negative
// and spoil the result.
std::uint16_t littleEndian16(const std::string& data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) |
                                    (static_cast<unsigned char>(data[at + 1]) << 8));
}

}  // namespace

Phone::Phone(PhoneOptions options, PhoneOutput& output, tw::Runtime& runtime)
    : options_(std::move(options)), output_(output), runtime_(runtime) {}

// A destructor cannot co_await, so it cancels the events instead of awaiting stop() as run() does.
// After run() the client is disconnected a second time here, so disconnect() has to bear repeated
// calls.
Phone::~Phone() {
  if (client_) client_->disconnect();
  if (connection_) connection_->events().cancel();
}

// Recognises a failure by fragments of its text, so it depends on the wording of the TLS and
// network libraries; the first match wins. Any other reason gives nullopt, and connect() keeps
// waiting for the link to recover.
std::optional<std::string> Phone::lastingFailure(const std::string& reason, const std::string& relayURL) {
  auto has = [&](const char* part) { return reason.find(part) != std::string::npos; };
  if (has("certificate verify failed"))
    return "The relay's certificate is not trusted (" + reason + "); give its authority with --ca-file.";
  if (has("Connection refused"))
    return "The relay refused the connection (" + reason + "); is it running at " + relayURL + "?";
  if (has("Host not found") || has("not known") || has("No address associated"))
    return "The relay's address does not resolve (" + reason + "): " + relayURL;
  return std::nullopt;
}

// Part of the address under which the identity is stored. With a different vendorPrefix the name
// changes, and an identity stored under the former name is not found.
std::string Phone::keychainService() { return std::string(build_config::vendorPrefix) + ".Tidewell.relay-identity"; }

bool Phone::isIpa(const std::string& data) {
  // The first local file header: signature, then the name's length at 26 and the name at 30.
  if (data.size() < 30 || data.compare(0, 4, "PK\x03\x04", 4) != 0) return false;
  // The check for 30 bytes above covers the two length bytes at 26 and 27. The next line then
  // makes sure the whole name is present before it is compared.
  std::size_t nameLength = littleEndian16(data, 26);
  if (data.size() < 30 + nameLength) return false;
  // Only the first entry counts. "Payload/" is 8 bytes long, so the shortest match is 38 bytes of
  // data. Without the length test a 3-byte name "Pay" followed by the content "load/" would pass
  // as well.
  return data.compare(30, 8, "Payload/") == 0 && nameLength >= 8;
}

// The handlers go from specific to general, since the first that matches wins: with std::exception
// in front, the statuses of the other two would be lost to a plain 1. An exception of another type
// is not caught here.
tw::Task<int> Phone::run() {
  int status = 0;
  try {
    auto work = dispatch();
    co_await std::move(work);
  } catch (const PhoneFailure& failure) {
    output_.error(failure.what());
    status = failure.status;
  } catch (const tw::TWClient::ClientError& error) {
    output_.error(clientErrorText(error));
    status = clientErrorStatus(error);
  } catch (const std::exception& error) {
    output_.error(error.what());
    status = 1;
  }
  // Stands behind the handlers because co_await is not allowed inside one, and so serves success
  // and failure alike. Both pointers are still null when the command ended before connect() got
  // that far.
  if (client_) client_->disconnect();
  if (connection_) {
    auto stopping = connection_->stop();
    co_await std::move(stopping);
  }
  co_return status;
}

// A word that starts with "--" does not count as a positional argument, so "build --no-follow"
// fails with "The command build needs a project." instead of taking the option as the project's
// name.
std::string Phone::argument(std::size_t index, const char* name) const {
  if (index >= options_.arguments.size() || options_.arguments[index].rfind("--", 0) == 0)
    throw PhoneFailure(std::string("The command ") + options_.command + " needs " + name + ".", 2);
  return options_.arguments[index];
}

// Without an explicit option identity_ must already be loaded, and its id must have at least 32
// characters. The hex id 00112233445566778899aabbccddeeff becomes
// 00112233-4455-6677-8899-AABBCCDDEEFF; further characters are ignored.
std::string Phone::installationID() const {
  if (!options_.installationID.empty()) return options_.installationID;
  // Stable per identity, in the form of a UUID.
  auto hex = identity_->id();
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Opened on first use and then shared by later calls, so a command such as "id" opens no database.
// An empty option falls back to the default folder or to the container of the build configuration.
std::shared_ptr<platform::CloudDatabase> Phone::database() {
  if (!database_) {
    auto root = options_.cloudFolder.empty() ? platform::LocalCloudDatabase::defaultRootFolder() : options_.cloudFolder;
    auto container =
        options_.containerID.empty() ? std::string(build_config::cloudKitContainerID) : options_.containerID;
    database_ = platform::LocalCloudDatabase::create(root, container);
  }
  return database_;
}

// The keys in this record are what connect() and pushes() derive the pair key from, so both need
// it before they can talk to the Mac or open its pushes.
tw::PeerRecord Phone::macRecord() {
  if (options_.macID.empty()) throw PhoneFailure("No Mac given (--mac ID).", 2);
  std::optional<platform::CloudRecord> record;
  try {
    record = database()->fetchRecord(tw::CKSchema::peerRecordID(options_.macID));
  } catch (const std::exception& error) {
    throw PhoneFailure("The Mac " + options_.macID + " is not in iCloud: " + error.what());
  }
  // Devices write Peer records too, as pair() does, so finding a record is not enough: one whose
  // kind is not mac is refused, just like one that does not parse.
  auto peer = tw::PeerRecord::from(*record);
  if (!peer || peer->kind != tw::CKSchema::PeerKind::mac)
    throw PhoneFailure("iCloud holds no valid Peer record of a Mac with the id " + options_.macID + ".");
  return *peer;
}

// Runs before the keychain, the database or the relay is touched, so a usage error leaves nothing
// behind. It also stores what it parsed: build_ for "build", buildID_ for the commands that name a
// build.
void Phone::checkArguments() {
  // The words each command takes, and what its first one names.
  struct Words {
    std::size_t count;
    const char* name;
  };
  // The count is exact, not a minimum. The name completes the error text "needs ...", and the name
  // "a build id" also decides below whether the argument is parsed as an id.
  static const std::map<std::string, Words> commands{{"id", {0, ""}},
                                                     {"pair", {0, ""}},
                                                     {"unpair", {0, ""}},
                                                     {"hello", {0, ""}},
                                                     {"projects", {0, ""}},
                                                     {"resolve", {0, ""}},
                                                     {"builds", {0, ""}},
                                                     {"select", {1, "a device's UDID"}},
                                                     {"watch", {1, "a build id"}},
                                                     {"cancel", {1, "a build id"}},
                                                     {"delete-app", {1, "a build id"}},
                                                     {"pushes", {1, "the relay's push log"}}};
  const auto& command = options_.command;
  // "build" is missing from the table because it takes options, so the number of its words varies;
  // buildArguments() does the checking instead.
  if (command == "build") {
    build_ = buildArguments();
    return;
  }
  auto known = commands.find(command);
  if (known == commands.end()) throw PhoneFailure("Unknown command " + command + ".", 2);
  const auto [count, name] = known->second;
  // Called for its check alone; the returned word is not needed here.
  if (count > 0) argument(0, name);
  // arguments[count] is the first word too many: "hello x" gives "The command hello takes no
  // arguments (not x)."
  if (options_.arguments.size() > count)
    throw PhoneFailure("The command " + command + " takes " + (count == 0 ? "no arguments" : "one argument") +
                           " (not " + options_.arguments[count] + ").",
                       2);
  // The wording in the table is the switch. If it were changed there alone, buildID_ would stay
  // empty, and watch, cancel and delete-app would dereference an empty optional.
  if (count == 1 && std::string(name) == "a build id") {
    buildID_ = tw::Uuid::parse(options_.arguments[0]);
    if (!buildID_) throw PhoneFailure("Not a build id: " + options_.arguments[0] + ".", 2);
  }
}

// The project and the scheme have to come first, in this order; options follow from the third word
// on. When an option with a value is repeated, the last one wins.
Phone::BuildArguments Phone::buildArguments() const {
  BuildArguments b;
  b.project = argument(0, "a project");
  b.scheme = argument(1, "a scheme");
  for (std::size_t i = 2; i < options_.arguments.size(); ++i) {
    const auto& a = options_.arguments[i];
    // Takes the next word and advances i through the captured reference, so the loop does not read
    // the value as an option. With "--udid" at 2 and its value at 3, i becomes 3 here and the loop
    // goes on at 4. A value may itself begin with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= options_.arguments.size()) throw PhoneFailure(a + " needs a value.", 2);
      return options_.arguments[++i];
    };
    if (a == "--configuration")
      b.configuration = value();
    else if (a == "--mode")
      b.mode = namedCase<tw::RequestedDeployMode>(value(), "deploy mode", " (auto, local or remote)");
    else if (a == "--activity-token")
      b.activityToken = value();
    else if (a == "--udid")
      b.udid = value();
    else if (a == "--cancel-after-phase")
      b.cancelAfter = namedCase<tw::BuildPhase>(value(), "phase", "");
    else if (a == "--no-follow")
      b.follow = false;
    else
      throw PhoneFailure("Unknown option " + a + " of build.", 2);
  }
  return b;
}

tw::Task<void> Phone::dispatch() {
  checkArguments();
  auto folder =
      options_.keychainFolder.empty() ? dataFolder() / "tidewell-phone" / "Keychain" : options_.keychainFolder;
  // The file store has to be installed before the identity is loaded, so that the keychain works
  // on this folder. Commands given the same folder then share one identity, which is what makes
  // "pair" useful to a later "hello".
  tw::TWKeychain::useStores({.primary = std::make_shared<platform::FileSecretStore>(folder), .legacy = nullptr});
  identity_ = tw::RelayIdentity::loadOrCreate(keychainService());

  const auto& command = options_.command;
  if (command == "id") {
    output_.emit("id", {{"id", identity_->id()}}, identity_->id());
    co_return;
  }
  // Like "id" and "pushes", these return before connect() and so need no relay URL.
  if (command == "pair" || command == "unpair") {
    pair(command == "unpair");
    co_return;
  }
  if (command == "pushes") {
    pushes();
    co_return;
  }
  // Either returns with the Mac's answer to hello received and client_ set, or throws. The
  // commands below rely on that, and "hello" has nothing left to do.
  auto connecting = connect();
  co_await std::move(connecting);

  if (command == "hello") co_return;
  if (command == "projects") {
    auto listing = client_->listProjects();
    auto list = co_await std::move(listing);
    output_.emit("projects", {{"projects", wire(list.projects)}}, counted(list.projects.size(), "project"));
    for (const auto& project : list.projects) {
      std::string schemes;
      for (const auto& s : project.schemes) schemes += (schemes.empty() ? "" : ", ") + s;
      // In JSON mode the event above already holds the whole list, so single lines are printed in
      // the other modes alone; candidates and builds are treated the same way.
      if (output_.mode() != PhoneOutput::Mode::json)
        output_.emit("project", wire(project), project.name + " (" + project.id.string() + "): " + schemes);
    }
  } else if (command == "resolve") {
    auto resolving = client_->resolveDevice();
    auto resolution = co_await std::move(resolving);
    // Both answers count as success: a list of candidates asks the user to run "select", and the
    // command still ends with status 0.
    if (const auto* resolved = std::get_if<tw::DeviceResolved>(&resolution.value))
      output_.emit("deviceResolved", wire(*resolved),
                   "Resolved: " + resolved->device.name + " " + resolved->device.udid);
    else {
      const auto& candidates = std::get<tw::DeviceCandidates>(resolution.value);
      output_.emit("deviceCandidates", wire(candidates), "Choose a device: " + candidates.reason);
      for (const auto& device : candidates.candidates)
        if (output_.mode() != PhoneOutput::Mode::json)
          output_.emit("candidate", wire(device), "  " + device.name + " " + device.udid);
    }
  } else if (command == "select") {
    auto selecting = client_->selectDevice(options_.arguments[0]);
    auto resolved = co_await std::move(selecting);
    output_.emit("deviceResolved", wire(resolved), "Selected: " + resolved.device.name + " " + resolved.device.udid);
  } else if (command == "build") {
    auto building = build();
    co_await std::move(building);
  } else if (command == "builds") {
    auto message = tw::TWMessage::listBuilds();
    auto asking = client_->request(std::move(message), options_.timeout);
    auto reply = co_await std::move(asking);
    // request() returns a message of whatever kind the Mac sent. payloadIf() is empty for another
    // kind, whose name then goes into the error.
    auto list = reply.payloadIf<tw::TWMessage::Kind::builds>();
    if (!list) throw PhoneFailure("The Mac answered with " + std::string(tw::rawValue(reply.kind())) + ".");
    output_.emit("builds", wire(*list), counted(list->builds.size(), "build"));
    if (output_.mode() != PhoneOutput::Mode::json)
      for (const auto& b : list->builds)
        output_.emit(
            "build", {},
            b.submission.requestID + " " + b.submission.scheme + " " + std::string(tw::displayName(b.status.phase)));
  } else if (command == "watch") {
    auto watching = client_->watchBuild(*buildID_);
    auto reply = co_await std::move(watching);
    // The reply is passed on as the first message, so a build that has already finished ends the
    // command without waiting. Polling is on because this phone may not be the one that started
    // the build.
    auto following = follow(*buildID_, std::nullopt, std::move(reply), true);
    co_await std::move(following);
  } else if (command == "cancel") {
    auto cancelling = cancel();
    co_await std::move(cancelling);
  } else {
    // Reached by delete-app alone, since checkArguments() refused unknown commands. A new command
    // in the table needs a branch before this one, or it would land here.
    auto deleting = deleteApp();
    co_await std::move(deleting);
  }
}

tw::Task<void> Phone::cancel() {
  // Taken before the request, to compare with finishedAt below. If asked is 12:00:05, a cancelled
  // build that finished at 12:00:04 counts as ended by this request, and one from 12:00:01 as
  // ended before.
  const auto asked = std::chrono::system_clock::now();
  auto cancelling = client_->cancelBuild(*buildID_);
  auto reply = co_await std::move(cancelling);
  const auto kind = std::string(tw::rawValue(reply.kind()));
  if (auto finished = reply.payloadIf<tw::TWMessage::Kind::buildFinished>()) {
    // A queued build ends as cancelled at once; anything else that has a result had ended before.
    const bool now =
        finished->phase == tw::BuildPhase::cancelled && finished->finishedAt >= asked - std::chrono::seconds(2);
    output_.emit(kind, wire(*finished),
                 now ? std::string("Cancelled")
                     : "Build " + buildID_->string() + " had already ended: " + outcomeText(*finished));
    co_return;
  }
  // Any other reply is reported as a request made; the command does not wait for the build to end.
  output_.emit(kind, {}, "Cancel requested");
}

tw::Task<void> Phone::deleteApp() {
  auto message = tw::TWMessage::deleteBuildApp(tw::BuildReference{.buildID = *buildID_});
  auto deleting = client_->request(std::move(message), options_.timeout);
  auto reply = co_await std::move(deleting);
  const auto kind = std::string(tw::rawValue(reply.kind()));
  auto list = reply.payloadIf<tw::TWMessage::Kind::builds>();
  if (!list) throw PhoneFailure("The Mac answered with " + kind + ".");
  std::string text;
  // The empty list is tested first because front() on an empty vector is undefined.
  if (list->builds.empty())
    text = "The Mac no longer keeps build " + buildID_->string() + "; its uploaded app, if any, is deleted";
  else if (list->builds.front().status.isOverTheAir())
    text = "Deleted the uploaded app of build " + buildID_->string();
  else
    text = "Build " + buildID_->string() + " uploaded no app; there was nothing to delete";
  output_.emit(kind, wire(*list), text);
}

void Phone::pair(bool remove) {
  tw::PeerRecord own(identity_->publicKeys(), tw::CKSchema::PeerKind::device, options_.name);
  try {
    // The zone is saved before the record, as a CloudKit record can be saved only into a zone that
    // exists.
    database()->saveZone(tw::CKSchema::zoneID());
    platform::CloudModifyRequest request;
    if (remove)
      request.recordIDsToDelete.push_back(own.recordID());
    else
      request.recordsToSave.push_back(own.makeRecord());
    // With this policy a save overwrites the stored record without comparing versions, so pairing
    // again under a new name replaces the earlier record.
    request.savePolicy = platform::CloudSavePolicy::allKeys;
    auto result = database()->modifyRecords(request);
    // A refused record is reported in its own result while the call as a whole may still return
    // normally, so each one is checked.
    for (const auto& saved : result.saveResults)
      if (saved.error) throw PhoneFailure(std::string("iCloud refused the Peer record: ") + saved.error->what());
  } catch (const PhoneFailure&) {
    // Passes on the refusal thrown just above; the next handler would otherwise reword it as
    // iCloud being unreachable.
    throw;
  } catch (const std::exception& error) {
    throw PhoneFailure(std::string("iCloud could not be reached: ") + error.what());
  }
  output_.emit(remove ? "unpaired" : "paired", {{"id", identity_->id()}},
               (remove ? "Removed the Peer record of " : "Wrote the Peer record of ") + identity_->id());
}

tw::Task<void> Phone::connect() {
  if (options_.relayURL.empty()) throw PhoneFailure("No relay given (--relay URL).", 2);
  auto mac = macRecord();
  tw::PairKey key = tw::PairKey(*identity_, mac.keys);

  std::vector<std::string> authorities;
  // Read before any connection is made, so a missing authority file ends the command with its path
  // in the message.
  for (const auto& file : options_.certificateAuthorities) authorities.push_back(readFile(file));
  auto session = tw::makeWebSocketSession({.extraCertificateAuthorities = authorities});
  connection_ = tw::RelayConnection::create(runtime_.background(), options_.relayURL, *identity_, session);
  // The device's channel closes when the link is lost: a phone reconnects with a new one.
  channel_ = std::make_shared<tw::RelayChannel>(connection_, *identity_, mac.keys, key, true, runtime_.background());

  // The first of: the Mac's answer to a hello, the client's failure, a connection failure that
  // waiting cannot mend.
  tw::OneShot<HelloOutcome> answered;
  // Captures copies and not the phone, because route() runs detached. A failed state that
  // lastingFailure() does not recognise sets nothing, and the wait goes on.
  auto onState = [answered, url = options_.relayURL](const tw::RelayConnection::State& state) {
    if (state.kind() != tw::RelayConnection::State::Case::failed) return;
    if (auto text = lastingFailure(state.text(), url))
      answered.set(HelloOutcome{.error = std::make_exception_ptr(PhoneFailure(*text, unreachableStatus))});
  };
  // Spawned before start(), so the reader is already under way when the connection begins to
  // report.
  tw::asio::co_spawn(runtime_.background(), route(connection_, channel_, mac.keys.id(), onState), tw::asio::detached);
  auto starting = connection_->start();
  co_await std::move(starting);

  const auto t = options_.timeout;
  tw::TWClient::Timeouts timeouts{.listProjects = t,
                                  .projectIcon = t,
                                  .resolveDevice = t,
                                  .selectDevice = t,
                                  .startBuild = t,
                                  .cancelBuild = t,
                                  .watchBuild = t};
  client_ = tw::TWClient::create(channel_, runtime_.background(), timeouts);
  tw::Hello hello{
      .installationID = installationID(),
      .model = options_.model,
      .osVersion = options_.osVersion,
      .appVersion = std::string(build_config::shortVersion) + " (" + std::string(build_config::buildNumber) + ")",
      .protocolVersion = 5,
      .deviceName = options_.name,
      .notificationToken = options_.notificationToken};
  // connect() waits for readiness and then for the answer, each up to half the time-out.
  auto client = client_;
  // Both paths set an outcome, and the loop below depends on it to end. The lambda itself goes to
  // co_spawn, which keeps it alive while the coroutine runs; calling it here would leave the
  // coroutine reading captures of a closure that may be gone.
  auto connecting = [client, hello, t, answered]() -> tw::Task<void> {
    try {
      auto saying = client->connect(hello, t / 2);
      auto ack = co_await std::move(saying);
      answered.set(HelloOutcome{.ack = std::move(ack)});
    } catch (...) {
      answered.set(HelloOutcome{.error = std::current_exception()});
    }
  };
  tw::asio::co_spawn(runtime_.main(), connecting, tw::asio::detached);
  // Repeats the hello beside the first one, so a hello that got lost need not cost the whole wait.
  // An acknowledgement of either ends it.
  auto sayAgain = [client, hello, t, answered]() -> tw::Task<void> {
    try {
      auto saying = client->request(tw::TWMessage::hello(hello), t / 2);
      auto reply = co_await std::move(saying);
      if (auto ack = reply.payloadIf<tw::TWMessage::Kind::helloAck>()) answered.set(HelloOutcome{.ack = *ack});
    } catch (...) {
      // Not ready yet, or no answer: the first hello's own wait says how it ends.
    }
  };
  // Each round waits for at most helloRepeat and then says hello again. The loop has no limit of
  // its own: it ends through the outcome of the first hello, whose waits are bounded, or through a
  // lasting failure.
  for (;;) {
    std::optional<HelloOutcome> outcome;
    try {
      auto next = answered.wait();
      auto waiting = tw::withTimeout(helloRepeat, std::move(next), [] { return HelloUnanswered(); });
      auto got = co_await std::move(waiting);
      outcome = std::move(got);
    } catch (const HelloUnanswered&) {
    }
    if (!outcome) {
      tw::asio::co_spawn(runtime_.main(), sayAgain, tw::asio::detached);
      continue;
    }
    // Rethrowing keeps the type, so run() still sees a ClientError or PhoneFailure and picks its
    // status.
    if (outcome->error) std::rethrow_exception(outcome->error);
    output_.emit("helloAck", wire(*outcome->ack),
                 "Connected to " + outcome->ack->hostName + " (" + outcome->ack->serverVersion + ")");
    co_return;
  }
}

tw::Task<void> Phone::build() {
  const auto& b = *build_;
  auto listing = client_->listProjects();
  auto list = co_await std::move(listing);
  // Empty when the argument is a name and not an id; the loop then compares names alone. When
  // several projects match, the last in the list is taken. The pointer refers into list, which
  // must stay alive and unchanged.
  auto id = tw::Uuid::parse(b.project);
  const tw::ProjectInfo* project = nullptr;
  for (const auto& p : list.projects)
    if ((id && p.id == *id) || p.name == b.project) project = &p;
  if (!project) throw PhoneFailure("The Mac has no project " + b.project + ".");
  if (std::find(project->schemes.begin(), project->schemes.end(), b.scheme) == project->schemes.end())
    throw PhoneFailure("The project " + project->name + " has no scheme " + b.scheme + ".");
  auto configuration = b.configuration;
  // Without --configuration the first one listed is taken, so {Release, Debug} gives Release;
  // "Debug" is used when the project lists none.
  if (configuration.empty())
    configuration = project->configurations.empty() ? "Debug" : project->configurations.front();

  if (b.udid) {
    // The device the user chose, as a phone app selects it: the Mac remembers it for this phone.
    auto selecting = selectDevice();
    co_await std::move(selecting);
  } else if (b.mode != tw::RequestedDeployMode::remote) {
    // Auto and local builds need a device settled beforehand. A remote build without --udid skips
    // this step.
    auto resolving = client_->resolveDevice();
    auto resolution = co_await std::move(resolving);
    if (const auto* candidates = std::get_if<tw::DeviceCandidates>(&resolution.value)) {
      if (candidates->candidates.empty())
        throw PhoneFailure("The Mac knows no device for this phone: " + candidates->reason);
      // The first candidate is taken without asking; the emptiness check above keeps front()
      // valid.
      auto selecting = client_->selectDevice(candidates->candidates.front().udid);
      auto resolved = co_await std::move(selecting);
      output_.emit("deviceResolved", wire(resolved), "Device: " + resolved.device.name);
    } else {
      const auto& resolved = std::get<tw::DeviceResolved>(resolution.value);
      output_.emit("deviceResolved", wire(resolved), "Device: " + resolved.device.name);
    }
  }

  // Carries no device: the Mac uses the one selected before, so the selection has to come first.
  // The id of the new build arrives with the answer.
  tw::StartBuild request{.projectID = project->id,
                         .scheme = b.scheme,
                         .configuration = configuration,
                         .deployMode = b.mode,
                         .buildID = std::nullopt};
  auto starting = client_->startBuild(request);
  auto accepted = co_await std::move(starting);
  output_.emit("buildAccepted", wire(accepted), "Build " + accepted.buildID.string() + " accepted");
  // Has to wait until here, because the token is tied to the build id the Mac has just given.
  if (b.activityToken) {
    auto message =
        tw::TWMessage::setActivityToken(tw::ActivityToken{.buildID = accepted.buildID, .token = *b.activityToken});
    auto setting = client_->request(std::move(message), options_.timeout);
    auto reply = co_await std::move(setting);
    output_.emit("activityToken", {{"reply", std::string(tw::rawValue(reply.kind()))}},
                 "Live Activity token handed over");
  }
  // With --no-follow the command succeeds once the build is accepted, whatever becomes of it, and
  // --cancel-after-phase has no effect.
  if (!b.follow) co_return;
  auto following = follow(accepted.buildID, b.cancelAfter, std::nullopt, false);
  co_await std::move(following);
}

tw::Task<void> Phone::selectDevice() {
  const auto& udid = *build_->udid;
  std::optional<tw::DeviceResolved> resolved;
  try {
    auto selecting = client_->selectDevice(udid);
    auto answer = co_await std::move(selecting);
    resolved = std::move(answer);
  } catch (const tw::TWClient::ClientError& error) {
    // Only a refusal by the Mac is reworded with the device. A time-out or a missing pairing is
    // rethrown, so it keeps its own status in run().
    if (error.kind() != tw::TWClient::ClientError::Case::remote) throw;
    throw PhoneFailure("The Mac refused the device " + udid + ": " + clientErrorText(error));
  }
  output_.emit("deviceResolved", wire(*resolved), "Device: " + resolved->device.name);
}

tw::Task<void> Phone::follow(tw::Uuid buildID, std::optional<tw::BuildPhase> cancelAfter,
                             std::optional<tw::TWMessage> first, bool poll) {
  auto updates = client_->updates();
  // Lives here and goes to show() by reference, so the cancel request is sent once even if the
  // phase is reported again.
  bool cancelSent = false;
  if (first) {
    auto showing = show(*first, buildID, cancelAfter, cancelSent);
    const bool ended = co_await std::move(showing);
    if (ended) co_return;
  }
  for (;;) {
    std::optional<tw::TWMessage> message;
    bool pollDue = false;
    try {
      auto next = updates.next();
      if (poll) {
        auto waiting = tw::withTimeout(watchPoll, std::move(next), [] { return PollDue(); });
        auto got = co_await std::move(waiting);
        message = std::move(got);
      } else {
        // The limit applies to each silence, not to the whole build: with 60 seconds, a build of
        // ten minutes passes as long as some update arrives within every 60 seconds.
        auto waiting = tw::withTimeout(options_.timeout, std::move(next), [] {
          return PhoneFailure("No news of the build within the time-out.", timedOutStatus);
        });
        auto got = co_await std::move(waiting);
        message = std::move(got);
      }
      // The stream ended without a result, which must not pass for success.
      if (!message) throw PhoneFailure("The connection to the Mac ended before the build finished.");
    } catch (const PollDue&) {
      pollDue = true;
    }
    // The question is asked here and not in the handler, where co_await is not allowed; hence the
    // flag. Either way message is set when show() is called.
    if (pollDue) {
      // Only the device that started a build hears of it unasked: ask how it stands.
      auto watching = client_->watchBuild(buildID);
      auto answer = co_await std::move(watching);
      message = std::move(answer);
    }
    auto showing = show(*message, buildID, cancelAfter, cancelSent);
    const bool ended = co_await std::move(showing);
    if (ended) co_return;
  }
}

// Gives true once this build has succeeded and false for news that leaves it open; a build without
// success throws. message and cancelSent are references, so the caller has to await the task while
// both are alive, as follow() does.
tw::Task<bool> Phone::show(const tw::TWMessage& message, tw::Uuid buildID, std::optional<tw::BuildPhase> cancelAfter,
                           bool& cancelSent) {
  if (auto status = message.payloadIf<tw::TWMessage::Kind::buildStatus>()) {
    if (status->buildID != buildID) co_return false;
    output_.progress(buildID.string(), std::string(tw::displayName(status->phase)), status->progress, status->detail);
    // Needs a status with exactly this phase; if the Mac reports none, nothing is cancelled. The
    // build is followed further after the request, since its result is still to come.
    if (cancelAfter && status->phase == *cancelAfter && !cancelSent) {
      cancelSent = true;
      auto cancelling = client_->cancelBuild(buildID);
      auto reply = co_await std::move(cancelling);
      output_.emit("cancelReply", {{"reply", std::string(tw::rawValue(reply.kind()))}}, "Cancel requested");
    }
  } else if (auto result = message.payloadIf<tw::TWMessage::Kind::buildFinished>()) {
    if (result->buildID != buildID) co_return false;
    output_.emit("buildFinished", wire(*result), outcomeText(*result));
    // The result is printed before this check, which can still fail the command: a remote build
    // counts as done only if its app can be fetched.
    if (result->success && result->deployMode == tw::DeployMode::remote) checkArtifact(*result);
    if (!result->success) throw PhoneFailure("The build did not succeed.");
    co_return true;
  }
  co_return false;
}

void Phone::checkArtifact(const tw::BuildResult& result) {
  // The record is built just for its recordID(), so the lookup uses the same naming rule as the
  // record type itself.
  auto id = tw::BuildArtifactRecord(result.buildID.string(), tw::CKSchema::ArtifactKind::ipa, "").recordID();
  platform::CloudRecord record;
  try {
    record = database()->fetchRecord(id);
  } catch (const std::exception& error) {
    throw PhoneFailure("The uploaded app is not in iCloud: " + std::string(error.what()));
  }
  auto artifact = tw::BuildArtifactRecord::from(record);
  // Points into record, which is declared outside the try block and so outlives its use.
  const auto* asset = record.asset(std::string(tw::CKSchema::BuildArtifactField::file));
  if (!artifact || !asset) throw PhoneFailure("The BuildArtifact record is not valid.");
  auto data = readFile(asset->fileURL);
  if (!isIpa(data)) throw PhoneFailure("The uploaded file is not an .ipa.");
  output_.emit("artifact", {{"recordName", id.recordName}, {"hostID", artifact->hostID}, {"size", data.size()}},
               "Fetched the app from iCloud (" + std::to_string(data.size()) + " bytes)");
}

void Phone::pushes() {
  auto log = argument(0, "the relay's push log");
  auto mac = macRecord();
  tw::PairKey key = tw::PairKey(*identity_, mac.keys);
  std::ifstream in(log);
  if (!in) throw PhoneFailure("Cannot read " + log + ".");
  std::string line;
  while (std::getline(in, line)) {
    // The log holds one JSON object per line. With exceptions off, a line that does not parse,
    // such as a half-written last one, yields a discarded value, which is not an object and is
    // skipped.
    Json push = Json::parse(line, nullptr, false);
    if (!push.is_object() || !push.contains("payload") || !push["payload"].is_object()) continue;
    std::string kind = push.value("kind", "");
    Json fields{{"token", push.value("token", "")}, {"priority", push.value("priority", 0)}, {"kind", kind}};
    if (push.contains("collapseID")) fields["collapseID"] = push["collapseID"];
    if (kind == "alert") {
      // The callback hands out the key for the chosen Mac's id alone. An alert that names another
      // Mac gets no key, and without content it is skipped.
      auto content = tw::RelayPushPayload::openFinishedAlert(
          push["payload"], identity_->id(), [&](const std::string& macID) -> std::optional<tw::PairKey> {
            if (macID == mac.keys.id()) return key;
            return std::nullopt;
          });
      if (!content) continue;
      fields["content"] = tw::json::encodeValue(*content, tw::json::platformDefaultEncoder().context());
      output_.emit("notification", fields, content->title + " — " + content->body);
    } else if (kind == "liveactivity") {
      // value() returns a copy, and binding it to a const reference keeps that copy alive to the
      // end of the block.
      const auto& aps = push["payload"].value("aps", Json::object());
      if (!aps.contains("content-state")) continue;
      tw::BuildActivityState placeholder;
      try {
        // ActivityKit reads content-state with the default strategies of JSONDecoder, so the
        // platform's default decoder is used and not TWJSON's.
        placeholder = tw::json::platformDefaultDecoder().decodeJson<tw::BuildActivityState>(aps["content-state"]);
      } catch (...) {
        continue;
      }
      // The phase is reported from the opened state, not from the pushed one; a state that this
      // pair key does not open is skipped.
      auto state = tw::RelayPushPayload::openedActivityState(placeholder, mac.keys.id(), identity_->id(), key);
      if (!state) continue;
      fields["apsEvent"] = aps.value("event", "");
      // True for the event "end"; "update" or a missing event gives false.
      fields["end"] = aps.value("event", "") == "end";
      fields["phase"] = std::string(tw::rawValue(state->phase));
      output_.emit("liveActivity", fields,
                   std::string(aps.value("event", "")) + " " + std::string(tw::displayName(state->phase)) +
                       " priority " + std::to_string(push.value("priority", 0)));
    }
  }
}

}  // namespace phone
