#include "Standins/phone/Phone.hpp"

#include <BuildConfig.hpp>
#include <algorithm>
#include <cstdlib>
#include <set>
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

template <class T>
Json wire(const T& value) {
  return tw::json::encodeValue(value, tw::TWJSON::encoder().context());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PhoneFailure("Cannot read " + path.string() + ".");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path dataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
  return std::filesystem::temp_directory_path();
}

}  // namespace

// Holds what it needs, not the phone.
tw::Task<void> Phone::route(std::shared_ptr<tw::RelayConnection> connection, std::shared_ptr<tw::RelayChannel> channel,
                            std::string macID) {
  auto reading = connection->state();
  auto state = co_await std::move(reading);
  channel->connectionStateChanged(state);
  auto events = connection->events();
  for (;;) {
    auto next = events.next();
    auto event = co_await std::move(next);
    if (!event) co_return;
    if (const auto* s = std::get_if<tw::RelayConnection::State>(&*event)) {
      channel->connectionStateChanged(*s);
    } else if (const auto* message = std::get_if<tw::RelayConnection::Message>(&*event)) {
      if (message->from != macID) continue;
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

int clientErrorStatus(const tw::TWClient::ClientError& error) {
  using Case = tw::TWClient::ClientError::Case;
  switch (error.kind()) {
    case Case::notPaired: return Phone::notPairedStatus;
    case Case::connectionTimedOut:
    case Case::timedOut: return Phone::timedOutStatus;
    default: return 1;
  }
}

std::uint16_t littleEndian16(const std::string& data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) |
                                    (static_cast<unsigned char>(data[at + 1]) << 8));
}

}  // namespace

Phone::Phone(PhoneOptions options, PhoneOutput& output, tw::Runtime& runtime)
    : options_(std::move(options)), output_(output), runtime_(runtime) {}

Phone::~Phone() {
  if (client_) client_->disconnect();
  if (connection_) connection_->events().cancel();
}

std::string Phone::keychainService() { return std::string(build_config::vendorPrefix) + ".Tidewell.relay-identity"; }

bool Phone::isIpa(const std::string& data) {
  // The first local file header: signature, then the name's length at 26 and the name at 30.
  if (data.size() < 30 || data.compare(0, 4, "PK\x03\x04", 4) != 0) return false;
  std::size_t nameLength = littleEndian16(data, 26);
  if (data.size() < 30 + nameLength) return false;
  return data.compare(30, 8, "Payload/") == 0 && nameLength >= 8;
}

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
  if (client_) client_->disconnect();
  if (connection_) {
    auto stopping = connection_->stop();
    co_await std::move(stopping);
  }
  co_return status;
}

std::string Phone::argument(std::size_t index, const char* name) const {
  if (index >= options_.arguments.size() || options_.arguments[index].rfind("--", 0) == 0)
    throw PhoneFailure(std::string("The command ") + options_.command + " needs " + name + ".", 2);
  return options_.arguments[index];
}

std::string Phone::installationID() const {
  if (!options_.installationID.empty()) return options_.installationID;
  // Stable per identity, in the form of a UUID.
  auto hex = identity_->id();
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::shared_ptr<platform::CloudDatabase> Phone::database() {
  if (!database_) {
    auto root = options_.cloudFolder.empty() ? platform::LocalCloudDatabase::defaultRootFolder() : options_.cloudFolder;
    auto container =
        options_.containerID.empty() ? std::string(build_config::cloudKitContainerID) : options_.containerID;
    database_ = platform::LocalCloudDatabase::create(root, container);
  }
  return database_;
}

tw::PeerRecord Phone::macRecord() {
  if (options_.macID.empty()) throw PhoneFailure("No Mac given (--mac ID).", 2);
  std::optional<platform::CloudRecord> record;
  try {
    record = database()->fetchRecord(tw::CKSchema::peerRecordID(options_.macID));
  } catch (const std::exception& error) {
    throw PhoneFailure("The Mac " + options_.macID + " is not in iCloud: " + error.what());
  }
  auto peer = tw::PeerRecord::from(*record);
  if (!peer || peer->kind != tw::CKSchema::PeerKind::mac)
    throw PhoneFailure("iCloud holds no valid Peer record of a Mac with the id " + options_.macID + ".");
  return *peer;
}

tw::Task<void> Phone::dispatch() {
  auto folder =
      options_.keychainFolder.empty() ? dataFolder() / "tidewell-phone" / "Keychain" : options_.keychainFolder;
  tw::TWKeychain::useStores({.primary = std::make_shared<platform::FileSecretStore>(folder), .legacy = nullptr});
  identity_ = tw::RelayIdentity::loadOrCreate(keychainService());

  const auto& command = options_.command;
  if (command == "id") {
    output_.emit("id", {{"id", identity_->id()}}, identity_->id());
    co_return;
  }
  if (command == "pair" || command == "unpair") {
    pair(command == "unpair");
    co_return;
  }
  if (command == "pushes") {
    pushes();
    co_return;
  }
  static const std::set<std::string> connected{"hello",  "projects", "resolve", "select",    "build",
                                               "builds", "watch",    "cancel",  "delete-app"};
  if (!connected.contains(command)) throw PhoneFailure("Unknown command " + command + ".", 2);

  auto connecting = connect();
  co_await std::move(connecting);

  if (command == "hello") co_return;
  if (command == "projects") {
    auto listing = client_->listProjects();
    auto list = co_await std::move(listing);
    output_.emit("projects", {{"projects", wire(list.projects)}}, std::to_string(list.projects.size()) + " projects");
    for (const auto& project : list.projects) {
      std::string schemes;
      for (const auto& s : project.schemes) schemes += (schemes.empty() ? "" : ", ") + s;
      if (output_.mode() != PhoneOutput::Mode::json)
        output_.emit("project", wire(project), project.name + " (" + project.id.string() + "): " + schemes);
    }
  } else if (command == "resolve") {
    auto resolving = client_->resolveDevice();
    auto resolution = co_await std::move(resolving);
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
    auto selecting = client_->selectDevice(argument(0, "a device's UDID"));
    auto resolved = co_await std::move(selecting);
    output_.emit("deviceResolved", wire(resolved), "Selected: " + resolved.device.name + " " + resolved.device.udid);
  } else if (command == "build") {
    auto building = build();
    co_await std::move(building);
  } else if (command == "builds") {
    auto message = tw::TWMessage::listBuilds();
    auto asking = client_->request(std::move(message), options_.timeout);
    auto reply = co_await std::move(asking);
    auto list = reply.payloadIf<tw::TWMessage::Kind::builds>();
    if (!list) throw PhoneFailure("The Mac answered with " + std::string(tw::rawValue(reply.kind())) + ".");
    output_.emit("builds", wire(*list), std::to_string(list->builds.size()) + " builds");
    if (output_.mode() != PhoneOutput::Mode::json)
      for (const auto& b : list->builds)
        output_.emit(
            "build", {},
            b.submission.requestID + " " + b.submission.scheme + " " + std::string(tw::displayName(b.status.phase)));
  } else {
    auto text = argument(0, "a build id");
    auto id = tw::Uuid::parse(text);
    if (!id) throw PhoneFailure("Not a build id: " + text + ".", 2);
    if (command == "watch") {
      auto watching = client_->watchBuild(*id);
      auto reply = co_await std::move(watching);
      if (auto finished = reply.payloadIf<tw::TWMessage::Kind::buildFinished>()) {
        output_.emit("buildFinished", wire(*finished), std::string(tw::displayName(finished->phase)));
        co_return;
      }
      auto following = follow(*id, std::nullopt);
      co_await std::move(following);
    } else if (command == "cancel") {
      auto cancelling = client_->cancelBuild(*id);
      auto reply = co_await std::move(cancelling);
      output_.emit(std::string(tw::rawValue(reply.kind())), {}, "Cancel requested");
    } else {
      auto message = tw::TWMessage::deleteBuildApp(tw::BuildReference{.buildID = *id});
      auto deleting = client_->request(std::move(message), options_.timeout);
      auto reply = co_await std::move(deleting);
      output_.emit(std::string(tw::rawValue(reply.kind())), {}, "Deleted the uploaded app");
    }
  }
}

void Phone::pair(bool remove) {
  tw::PeerRecord own(identity_->publicKeys(), tw::CKSchema::PeerKind::device, options_.name);
  try {
    database()->saveZone(tw::CKSchema::zoneID());
    platform::CloudModifyRequest request;
    if (remove)
      request.recordIDsToDelete.push_back(own.recordID());
    else
      request.recordsToSave.push_back(own.makeRecord());
    request.savePolicy = platform::CloudSavePolicy::allKeys;
    auto result = database()->modifyRecords(request);
    for (const auto& saved : result.saveResults)
      if (saved.error) throw PhoneFailure(std::string("iCloud refused the Peer record: ") + saved.error->what());
  } catch (const PhoneFailure&) {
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
  for (const auto& file : options_.certificateAuthorities) authorities.push_back(readFile(file));
  auto session = tw::makeWebSocketSession({.extraCertificateAuthorities = authorities});
  connection_ = tw::RelayConnection::create(runtime_.background(), options_.relayURL, *identity_, session);
  // The device's channel closes when the link is lost: a phone reconnects with a new one.
  channel_ = std::make_shared<tw::RelayChannel>(connection_, *identity_, mac.keys, key, true, runtime_.background());
  tw::asio::co_spawn(runtime_.background(), route(connection_, channel_, mac.keys.id()), tw::asio::detached);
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
  auto connecting = client_->connect(hello, t / 2);
  auto ack = co_await std::move(connecting);
  output_.emit("helloAck", wire(ack), "Connected to " + ack.hostName + " (" + ack.serverVersion + ")");
}

tw::Task<void> Phone::build() {
  auto projectText = argument(0, "a project");
  auto scheme = argument(1, "a scheme");
  std::string configuration;
  auto mode = tw::RequestedDeployMode::automatic;
  std::optional<std::string> activityToken, udid;
  std::optional<tw::BuildPhase> cancelAfter;
  bool followBuild = true;
  for (std::size_t i = 2; i < options_.arguments.size(); ++i) {
    const auto& a = options_.arguments[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= options_.arguments.size()) throw PhoneFailure(a + " needs a value.", 2);
      return options_.arguments[++i];
    };
    if (a == "--configuration")
      configuration = value();
    else if (a == "--mode") {
      auto text = value();
      auto parsed = tw::fromRawValue<tw::RequestedDeployMode>(text);
      if (!parsed) throw PhoneFailure("Unknown deploy mode " + text + " (auto, local or remote).", 2);
      mode = *parsed;
    } else if (a == "--activity-token")
      activityToken = value();
    else if (a == "--udid")
      udid = value();
    else if (a == "--cancel-after-phase") {
      auto text = value();
      auto parsed = tw::fromRawValue<tw::BuildPhase>(text);
      if (!parsed) throw PhoneFailure("Unknown phase " + text + ".", 2);
      cancelAfter = *parsed;
    } else if (a == "--no-follow")
      followBuild = false;
    else
      throw PhoneFailure("Unknown option " + a + " of build.", 2);
  }

  auto listing = client_->listProjects();
  auto list = co_await std::move(listing);
  auto id = tw::Uuid::parse(projectText);
  const tw::ProjectInfo* project = nullptr;
  for (const auto& p : list.projects)
    if ((id && p.id == *id) || p.name == projectText) project = &p;
  if (!project) throw PhoneFailure("The Mac has no project " + projectText + ".");
  if (std::find(project->schemes.begin(), project->schemes.end(), scheme) == project->schemes.end())
    throw PhoneFailure("The project " + project->name + " has no scheme " + scheme + ".");
  if (configuration.empty())
    configuration = project->configurations.empty() ? "Debug" : project->configurations.front();

  if (mode != tw::RequestedDeployMode::remote) {
    auto resolving = client_->resolveDevice();
    auto resolution = co_await std::move(resolving);
    if (const auto* candidates = std::get_if<tw::DeviceCandidates>(&resolution.value)) {
      std::string chosen = udid ? *udid : (candidates->candidates.empty() ? "" : candidates->candidates.front().udid);
      if (chosen.empty()) throw PhoneFailure("The Mac knows no device for this phone: " + candidates->reason);
      auto selecting = client_->selectDevice(chosen);
      auto resolved = co_await std::move(selecting);
      output_.emit("deviceResolved", wire(resolved), "Device: " + resolved.device.name);
    } else {
      const auto& resolved = std::get<tw::DeviceResolved>(resolution.value);
      output_.emit("deviceResolved", wire(resolved), "Device: " + resolved.device.name);
    }
  }

  tw::StartBuild request{.projectID = project->id,
                         .scheme = scheme,
                         .configuration = configuration,
                         .deployMode = mode,
                         .buildID = std::nullopt};
  auto starting = client_->startBuild(request);
  auto accepted = co_await std::move(starting);
  output_.emit("buildAccepted", wire(accepted), "Build " + accepted.buildID.string() + " accepted");
  if (activityToken) {
    auto message =
        tw::TWMessage::setActivityToken(tw::ActivityToken{.buildID = accepted.buildID, .token = *activityToken});
    auto setting = client_->request(std::move(message), options_.timeout);
    auto reply = co_await std::move(setting);
    output_.emit("activityToken", {{"reply", std::string(tw::rawValue(reply.kind()))}},
                 "Live Activity token handed over");
  }
  if (!followBuild) co_return;
  auto following = follow(accepted.buildID, cancelAfter);
  co_await std::move(following);
}

tw::Task<void> Phone::follow(tw::Uuid buildID, std::optional<tw::BuildPhase> cancelAfter) {
  auto updates = client_->updates();
  bool cancelSent = false;
  for (;;) {
    auto next = updates.next();
    auto waiting = tw::withTimeout(options_.timeout, std::move(next), [&] {
      return PhoneFailure("No news of the build within the time-out.", timedOutStatus);
    });
    auto message = co_await std::move(waiting);
    if (!message) throw PhoneFailure("The connection to the Mac ended before the build finished.");
    if (auto status = message->payloadIf<tw::TWMessage::Kind::buildStatus>()) {
      if (status->buildID != buildID) continue;
      output_.progress(buildID.string(), std::string(tw::displayName(status->phase)), status->progress, status->detail);
      if (cancelAfter && status->phase == *cancelAfter && !cancelSent) {
        cancelSent = true;
        auto cancelling = client_->cancelBuild(buildID);
        auto reply = co_await std::move(cancelling);
        output_.emit("cancelReply", {{"reply", std::string(tw::rawValue(reply.kind()))}}, "Cancel requested");
      }
    } else if (auto result = message->payloadIf<tw::TWMessage::Kind::buildFinished>()) {
      if (result->buildID != buildID) continue;
      std::string text = std::string(tw::displayName(result->phase));
      if (result->error) text += ": " + result->error->summary;
      output_.emit("buildFinished", wire(*result), text);
      if (result->success && result->deployMode == tw::DeployMode::remote) checkArtifact(*result);
      if (!result->success) throw PhoneFailure("The build did not succeed.");
      co_return;
    }
  }
}

void Phone::checkArtifact(const tw::BuildResult& result) {
  auto id = tw::BuildArtifactRecord(result.buildID.string(), tw::CKSchema::ArtifactKind::ipa, "").recordID();
  platform::CloudRecord record;
  try {
    record = database()->fetchRecord(id);
  } catch (const std::exception& error) {
    throw PhoneFailure("The uploaded app is not in iCloud: " + std::string(error.what()));
  }
  auto artifact = tw::BuildArtifactRecord::from(record);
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
    Json push = Json::parse(line, nullptr, false);
    if (!push.is_object() || !push.contains("payload") || !push["payload"].is_object()) continue;
    std::string kind = push.value("kind", "");
    Json fields{{"token", push.value("token", "")}, {"priority", push.value("priority", 0)}, {"kind", kind}};
    if (push.contains("collapseID")) fields["collapseID"] = push["collapseID"];
    if (kind == "alert") {
      auto content = tw::RelayPushPayload::openFinishedAlert(
          push["payload"], identity_->id(), [&](const std::string& macID) -> std::optional<tw::PairKey> {
            if (macID == mac.keys.id()) return key;
            return std::nullopt;
          });
      if (!content) continue;
      fields["content"] = tw::json::encodeValue(*content, tw::json::platformDefaultEncoder().context());
      output_.emit("notification", fields, content->title + " — " + content->body);
    } else if (kind == "liveactivity") {
      const auto& aps = push["payload"].value("aps", Json::object());
      if (!aps.contains("content-state")) continue;
      tw::BuildActivityState placeholder;
      try {
        placeholder = tw::json::platformDefaultDecoder().decodeJson<tw::BuildActivityState>(aps["content-state"]);
      } catch (...) {
        continue;
      }
      auto state = tw::RelayPushPayload::openedActivityState(placeholder, mac.keys.id(), identity_->id(), key);
      if (!state) continue;
      fields["apsEvent"] = aps.value("event", "");
      fields["end"] = aps.value("event", "") == "end";
      fields["phase"] = std::string(tw::rawValue(state->phase));
      output_.emit("liveActivity", fields,
                   std::string(aps.value("event", "")) + " " + std::string(tw::displayName(state->phase)) +
                       " priority " + std::to_string(push.value("priority", 0)));
    }
  }
}

}  // namespace phone
