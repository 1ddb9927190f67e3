/*
 * Runs devicectl through xcrun and turns its JSON document into device records or a
 * DevicectlError. A run collects the output lines while the tool works, then reads the document
 * from a file of its own and judges its outcome. Listing feeds that document through a tolerant
 * parser, which reads two layouts of a device entry and sorts the result by name. Small lookup
 * helpers treat missing or mistyped members as empty, so the parser needs few checks.
 */
#include "LarkspireServer/Catalog/Devicectl.hpp"

#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "LarkspireServer/Catalog/FinderCollator.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

using tw::json::Json;

namespace {

// Removes the output file when the run ends, whichever way it ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  // The error_code overload keeps a failed removal from throwing out of the destructor, which may
  // run while another exception unwinds. A file the tool never wrote is no error here.
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

// Blank: nothing but tabs and space separators (U+0020, U+00A0, U+2000..., U+3000); line breaks
// are not blanks.
bool isBlank(const std::string& line) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  auto length = static_cast<std::int32_t>(line.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Ill-formed UTF-8 makes c negative, and the check below then counts the line as text, so
    // damaged tool output is kept for the error message.
    U8_NEXT(s, i, length, c);
    if (c == '\t') continue;
    if (c < 0 || u_charType(c) != U_SPACE_SEPARATOR) return false;
  }
  return true;
}

const Json& emptyObject() {
  // Static because the lookups hand out references, which must stay valid after the call.
  static const Json empty = Json::object();
  return empty;
}

// A member that must be an object; missing or of another type counts as empty.
const Json& object(const Json& parent, const char* key) {
  if (!parent.is_object()) return emptyObject();
  auto it = parent.find(key);
  return (it != parent.end() && it->is_object()) ? *it : emptyObject();
}

std::optional<std::string> stringAt(const Json& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The newer place wins whenever it has the key at all; a value that is no string is no value.
std::optional<std::string> field(const Json& newer, const char* newerKey, const Json& older, const char* olderKey) {
  // A newer key holding a number or null gives no value, even if the older place has a string; it
  // does not fall through.
  if (newer.contains(newerKey)) return stringAt(newer, newerKey);
  return stringAt(older, olderKey);
}

// Secondary strength: letter case is ignored, accents are not.
const icu::Collator* nameCollator() {
  // Built once, on first use, and shared by later sorts. It can be null, which the sort has to
  // handle.
  static const std::unique_ptr<icu::Collator> collator = makeFinderCollator(icu::Collator::SECONDARY);
  return collator.get();
}

}  // namespace

Devicectl::Devicectl(ProcessRunner runner) : Devicectl(std::move(runner), Settings{}) {}

Devicectl::Devicectl(ProcessRunner runner, Settings settings)
    : runner_(std::move(runner)), settings_(std::move(settings)) {}

std::vector<std::string> Devicectl::installArguments(const std::string& udid, const std::filesystem::path& app) {
  return {"device", "install", "app", "--device", udid, app.string()};
}

std::vector<std::string> Devicectl::launchArguments(const std::string& udid, const std::string& bundleID) {
  return {"device", "process", "launch", "--device", udid, "--terminate-existing", bundleID};
}

// Error output goes first and the last five non-blank lines are kept. With three lines of stdErr
// and four of stdOut, the first two of stdErr are dropped. The fallback text ensures the error has
// at least one line.
DevicectlError Devicectl::failureFromOutput(const std::vector<std::string>& stdErr,
                                            const std::vector<std::string>& stdOut) {
  constexpr std::size_t keep = 5;
  std::vector<std::string> lines;
  for (const auto* list : {&stdErr, &stdOut})
    for (const auto& line : *list)
      if (!isBlank(line)) lines.push_back(line);
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - keep);
  if (lines.empty()) lines.push_back("devicectl produced no result.");
  return DevicectlError(std::move(lines));
}

tw::Task<Json> Devicectl::run(std::vector<std::string> arguments, int timeout) const {
  // The random UUID keeps overlapping runs from writing to the same file.
  const auto output = settings_.workFolder / ("devicectl-" + tw::Uuid::random().string() + ".json");
  // Set up before the tool starts, so each later throw or cancellation still removes the file.
  RemoveOnExit removeOutput(output);

  Command command;
  command.executable = settings_.xcrun;
  // The five extras are the leading "devicectl", two option names and their two values.
  command.arguments.reserve(arguments.size() + 5);
  command.arguments.push_back("devicectl");
  for (auto& a : arguments) command.arguments.push_back(std::move(a));
  command.arguments.push_back("--timeout");
  command.arguments.push_back(std::to_string(timeout));
  command.arguments.push_back("--json-output");
  command.arguments.push_back(output.string());

  // No time-out of our own: --timeout bounds the tool. Leaving early (cancellation) stops it.
  std::vector<std::string> stdOut, stdErr;
  {
    // The inner scope ends the guard and the stream before the output file is read.
    auto events = runner_.stream(command);
    ProcessStreamGuard guard(events);
    while (auto event = co_await events.next()) {
      if (event->kind == ProcessEvent::Kind::stdOut)
        stdOut.push_back(std::move(event->line));
      else if (event->kind == ProcessEvent::Kind::stdErr)
        stdErr.push_back(std::move(event->line));
    }
  }
  // Checked before the file is read: a cancelled run may leave no document, and would otherwise be
  // reported as a failure of the tool.
  co_await tw::checkCancellation();

  auto text = platform::readFile(output);
  Json document = text ? tw::json::parseOrDiscarded(*text) : Json();
  // Only here do the captured lines matter. A parsed array or bare value is refused too, because
  // the code below looks up members.
  if (!text || document.is_discarded() || !document.is_object()) throw failureFromOutput(stdErr, stdOut);

  const Json& info = object(document, "info");
  auto outcome = stringAt(info, "outcome");
  // An absent outcome is an empty optional, which never equals "success", so it counts as failure.
  if (outcome == "success") co_return document;

  auto error = document.find("error");
  if (error != document.end() && error->is_object()) {
    // The tool's own error object is preferred; if it cannot be decoded, the general message below
    // is thrown instead.
    if (auto decoded = DevicectlError::fromJSON(&*error)) throw std::move(*decoded);
  }
  // Gives, for example, "devicectl failed (no outcome)." when the document names none.
  std::vector<std::string> message{"devicectl failed (" + outcome.value_or("no outcome") + ")."};
  throw DevicectlError(std::move(message));
}

tw::Task<std::vector<tw::DeviceInfo>> Devicectl::listDevices() const {
  // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
  std::vector<std::string> arguments{"list", "devices"};
  auto document = co_await run(std::move(arguments), listTimeout);
  co_return devices(document);
}

std::vector<tw::DeviceInfo> Devicectl::devices(const Json& document) {
  std::vector<tw::DeviceInfo> out;
  const Json& result = object(document, "result");
  auto list = result.find("devices");
  if (list == result.end() || !list->is_array()) return out;
  // All or nothing: one entry that is not an object makes the whole list count as malformed.
  if (!std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); })) return out;
  for (const auto& entry : *list)
    if (auto device = deviceInfo(entry)) out.push_back(std::move(*device));
  sortByName(out);
  return out;
}

std::optional<tw::DeviceInfo> Devicectl::deviceInfo(const Json& entry) {
  // Each group below is looked up in both layouts. Whichever the entry lacks becomes an empty
  // object, so the field calls need no case distinction.
  const Json& properties = object(entry, "properties");
  const Json& hardware = object(properties, "hardware");
  const Json& state = object(properties, "state");
  const Json& software = object(properties, "software");
  const Json& connection = object(properties, "connection");
  const Json& hardwareProperties = object(entry, "hardwareProperties");
  const Json& deviceProperties = object(entry, "deviceProperties");
  const Json& connectionProperties = object(entry, "connectionProperties");

  // A missing "reality" does not equal "simulated", so such an entry stays in.
  if (field(hardware, "reality", hardwareProperties, "reality") == "simulated") return std::nullopt;
  auto platform = field(hardware, "platform", hardwareProperties, "platform");
  // A missing platform differs from each of the three names and is therefore dropped.
  if (platform != "iOS" && platform != "visionOS" && platform != "xrOS") return std::nullopt;
  auto udid = field(hardware, "udid", hardwareProperties, "udid");
  if (!udid) return std::nullopt;

  tw::DeviceInfo device;
  device.udid = std::move(*udid);
  device.name = field(state, "name", deviceProperties, "name").value_or("Unknown device");
  device.model = field(hardware, "productType", hardwareProperties, "productType").value_or("unknown");
  device.marketingName = field(hardware, "marketingName", hardwareProperties, "marketingName");
  device.deviceType = field(hardware, "deviceType", hardwareProperties, "deviceType");

  // The version is the one field whose newer place falls back whenever it holds no usable text.
  const Json& versionNumber = object(software, "osVersionNumber");
  device.osVersion = stringAt(versionNumber, "stringValue");
  if (!device.osVersion) device.osVersion = stringAt(deviceProperties, "osVersionNumber");

  auto tunnel = field(connection, "state", connectionProperties, "tunnelState");
  // Any reported state other than "unavailable" counts as reachable, "disconnected" included; no
  // state at all means unreachable.
  device.isReachable = tunnel && *tunnel != "unavailable";
  // An unreachable device is reported as not wired, whatever transport the entry names.
  device.isWired =
      device.isReachable && field(connection, "transportType", connectionProperties, "transportType") == "wired";
  device.isPaired = field(connection, "pairingState", connectionProperties, "pairingState") == "paired";

  auto status = state.find("developerModeStatus");
  // The newer layout tells the state by which key is present, not by its value. With neither key
  // the setting stays unknown, and the older text is not consulted.
  if (status != state.end() && status->is_object()) {
    if (status->contains("enabled"))
      device.developerModeEnabled = true;
    else if (status->contains("disabled"))
      device.developerModeEnabled = false;
  } else if (auto text = stringAt(deviceProperties, "developerModeStatus")) {
    // Here any text but "enabled" means off.
    device.developerModeEnabled = *text == "enabled";
  }
  return device;
}

void Devicectl::sortByName(std::vector<tw::DeviceInfo>& devices) {
  const icu::Collator* collator = nameCollator();
  // Without a collator the names sort by bytes, so "Zoe" comes before "anna", but the list is
  // still complete.
  if (!collator) {
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return;
  }
  // Names are converted to UTF-16 once per device rather than in each comparison. The devices move
  // along with their keys and are moved back in sorted order.
  std::vector<std::pair<icu::UnicodeString, tw::DeviceInfo>> keyed;
  keyed.reserve(devices.size());
  for (auto& d : devices) keyed.emplace_back(icu::UnicodeString::fromUTF8(d.name), std::move(d));
  // Names the collator finds equal, such as "iPhone" and "iphone", keep the order in which the
  // tool listed them.
  std::stable_sort(keyed.begin(), keyed.end(), [collator](const auto& a, const auto& b) {
    UErrorCode status = U_ZERO_ERROR;
    return collator->compare(a.first, b.first, status) == UCOL_LESS;
  });
  // Drops the moved-from records before the sorted ones are put back.
  devices.clear();
  for (auto& [name, d] : keyed) devices.push_back(std::move(d));
}

}  // namespace lark
