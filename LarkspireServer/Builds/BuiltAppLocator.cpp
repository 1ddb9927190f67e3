/*
 * Turns the build settings printed by xcodebuild into the path of the built .app, and a bundle's
 * Info.plist into a BuiltAppInfo. locate runs the settings command and hands its result to
 * appFromBuildSettings, which reduces the JSON entries to app candidates, picks one and checks
 * that its path exists. readAppInfo is a separate entry point that takes a bundle path, parses the
 * plist with libplist and lets appInfoOf fill in the fields. Unusable output or plists end as
 * BuildErrors in the caller's phase, while errors thrown by the runner pass through locate
 * unchanged.
 */
#include "LarkspireServer/Builds/BuiltAppLocator.hpp"

#include <plist/plist.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "LarkspireServer/Builds/XcodebuildCommand.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace lark {

namespace fs = std::filesystem;
using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;

namespace {

// The last non-empty line of a text.
std::optional<std::string> lastLine(const std::string& text) {
  std::optional<std::string> last;
  std::size_t start = 0;
  // `<=` lets start reach the end of the text, where the piece is empty and the next start ends
  // the loop. "a\nb\n\n" gives "b"; an empty text gives nullopt.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) last = text.substr(start, end - start);
    start = end + 1;
  }
  return last;
}

// One settings entry that builds an app. target stays empty when the entry names none, and such an
// entry can still be chosen by its product type or position.
struct Candidate {
  std::string target;
  std::map<std::string, std::string> settings;
};

// Returns nullopt for an entry that is not an app, and also when a single setting is not a string.
// A returned candidate has both TARGET_BUILD_DIR and FULL_PRODUCT_NAME, which appFromBuildSettings
// relies on.
std::optional<Candidate> candidate(const nlohmann::json& entry) {
  Candidate c;
  if (auto t = entry.find("target"); t != entry.end() && t->is_string()) c.target = t->get<std::string>();
  auto s = entry.find("buildSettings");
  if (s == entry.end() || !s->is_object()) return std::nullopt;
  for (const auto& [key, value] : s->items()) {
    if (!value.is_string()) return std::nullopt;
    c.settings.emplace(key, value.get<std::string>());
  }
  auto has = [&](const char* key) { return c.settings.count(key) > 0; };
  if (!has("WRAPPER_EXTENSION") || c.settings["WRAPPER_EXTENSION"] != "app") return std::nullopt;
  if (!has("TARGET_BUILD_DIR") || !has("FULL_PRODUCT_NAME")) return std::nullopt;
  return c;
}

// Frees a whole plist tree, so it belongs on the root alone: the nodes got from dictionaries and
// arrays here are borrowed from that root.
struct PlistDeleter {
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// A string with an embedded NUL byte, which no property-list writer of a build produces.
struct EmbeddedNul {};

// Read by pointer and length: libplist's copying accessor aborts the process on an embedded NUL.
std::optional<std::string> stringValue(plist_t node) {
  // A missing key arrives as a null node, so an absent value and one of another type look the same
  // to callers and get the same fallback.
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value) return std::nullopt;
  std::string out(value, length);
  if (out.find('\0') != std::string::npos) throw EmbeddedNul{};
  return out;
}

std::optional<std::string> stringFor(plist_t dict, const char* key) {
  return stringValue(plist_dict_get_item(dict, key));
}

// Throws EmbeddedNul when a string it reads has one.
tw::BuiltAppInfo appInfoOf(plist_t raw, std::string bundleID, const fs::path& bundleName) {
  // The fallbacks cover missing or mistyped values; an empty string in the plist is kept as it is.
  // With neither name key, "Demo.app" gives the name "Demo".
  tw::BuiltAppInfo info;
  info.bundleID = std::move(bundleID);
  info.version = stringFor(raw, "CFBundleShortVersionString").value_or("1.0");
  info.build = stringFor(raw, "CFBundleVersion").value_or("1");
  if (auto name = stringFor(raw, "CFBundleDisplayName"))
    info.name = *name;
  else if (auto bundle = stringFor(raw, "CFBundleName"))
    info.name = *bundle;
  else
    info.name = bundleName.stem().string();

  // Typed as a whole, as a property-list cast would: an array with one entry of another type
  // counts as missing.
  auto typedArray = [](plist_t node, plist_type type) {
    std::vector<plist_t> items;
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return items;
    const auto n = plist_array_get_size(node);
    for (std::uint32_t i = 0; i < n; ++i) {
      plist_t item = plist_array_get_item(node, i);
      if (!item || plist_get_node_type(item) != type) return std::vector<plist_t>();
      items.push_back(item);
    }
    return items;
  };
  // Flattens the schemes of all URL types in file order and keeps duplicates. A URL type whose
  // scheme array is mistyped adds nothing, but the other types still count.
  std::vector<std::string> schemes;
  for (plist_t type : typedArray(plist_dict_get_item(raw, "CFBundleURLTypes"), PLIST_DICT))
    for (plist_t scheme : typedArray(plist_dict_get_item(type, "CFBundleURLSchemes"), PLIST_STRING))
      if (auto s = stringValue(scheme); s && !s->empty()) schemes.push_back(*s);
  if (!schemes.empty()) info.urlSchemes = std::move(schemes);
  return info;
}

}  // namespace

BuiltAppLocator::BuiltAppLocator(const BuildPlan& plan, ProcessRunner runner, ToolPaths tools)
    : plan_(plan), runner_(std::move(runner)), tools_(std::move(tools)) {}

fs::path BuiltAppLocator::appFromBuildSettings(const ProcessResult& result, const std::string& scheme,
                                               BuildPhase phase) {
  // Builds the error without throwing it, so each check below throws it itself. The last non-empty
  // stderr line is quoted as the likeliest cause.
  auto unreadable = [&] {
    return BuildError(phase, BuildErrorCode::internalError,
                      "Could not read build settings: " + lastLine(result.stdErr).value_or("no output"));
  };
  if (result.exitCode != 0) throw unreadable();
  // Skips any text printed ahead of the JSON: for "note\n[{}]" parsing starts at the bracket.
  const auto bracket = result.stdOut.find('[');
  if (bracket == std::string::npos) throw unreadable();
  auto doc = tw::json::parseOrDiscarded(std::string_view(result.stdOut).substr(bracket));
  if (doc.is_discarded() || !doc.is_array()) throw unreadable();
  // An entry that is no object makes the whole output unreadable, whereas an object that is not an
  // app is merely left out below.
  for (const auto& entry : doc)
    if (!entry.is_object()) throw unreadable();

  std::vector<Candidate> candidates;
  for (const auto& entry : doc)
    if (auto c = candidate(entry)) candidates.push_back(std::move(*c));
  if (candidates.empty())
    throw BuildError(phase, BuildErrorCode::buildFailed,
                     "The scheme " + scheme + " does not build an app for this device.",
                     "Choose a scheme whose target is an iOS or visionOS application.");

  // The target named like the scheme wins, then the first one with the application product type,
  // then the first candidate. For the scheme "Demo" with apps "Clip" of another type and "DemoApp"
  // of the application type, "DemoApp" is chosen. The pointer refers into candidates, which must
  // not change from here on.
  const Candidate* chosen = nullptr;
  for (const auto& c : candidates)
    if (c.target == scheme) {
      chosen = &c;
      break;
    }
  if (!chosen)
    for (const auto& c : candidates) {
      auto type = c.settings.find("PRODUCT_TYPE");
      if (type != c.settings.end() && type->second == "com.apple.product-type.application") {
        chosen = &c;
        break;
      }
    }
  if (!chosen) chosen = &candidates.front();

  const auto app = fs::path(chosen->settings.at("TARGET_BUILD_DIR")) / chosen->settings.at("FULL_PRODUCT_NAME");
  // With the error code, a path that cannot be examined counts as not existing and ends as a
  // BuildError instead of a filesystem exception.
  std::error_code ec;
  if (!fs::exists(app, ec))
    throw BuildError(phase, BuildErrorCode::internalError, "The built app was not found at " + app.string() + ".");
  return app;
}

// destination is taken by value so that the coroutine owns it while suspended. A non-zero exit
// code is not handled here but in appFromBuildSettings.
tw::Task<fs::path> BuiltAppLocator::locate(std::string destination, BuildPhase phase) {
  auto command = XcodebuildCommand::showBuildSettings(tools_, plan_, destination, true);
  const auto result = co_await runner_.run(std::move(command), XcodebuildCommand::settingsTimeout);
  co_return appFromBuildSettings(result, plan_.scheme, phase);
}

tw::BuiltAppInfo BuiltAppLocator::readAppInfo(const fs::path& app, BuildPhase phase) {
  // A path with a trailing slash has an empty filename: "/out/Demo.app/" takes "Demo.app" from its
  // parent path instead.
  auto bundleName = app.filename().empty() ? app.parent_path().filename() : app.filename();
  auto unreadable = [&] {
    return BuildError(phase, BuildErrorCode::internalError,
                      "Could not read Info.plist of " + bundleName.string() + ".");
  };
  auto data = platform::readFile(app / "Info.plist");
  // The parser takes a 32-bit length, so a larger file is refused before the cast below could cut
  // its size short.
  if (!data || data->empty() || data->size() > UINT32_MAX) throw unreadable();
  plist_t raw = nullptr;
  plist_from_memory(data->data(), std::uint32_t(data->size()), &raw);
  // Takes ownership before the checks, so the tree is freed on every throw below; raw stays usable
  // as long as root lives.
  PlistPtr root(raw);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) throw unreadable();
  try {
    // The identifier is the one required value, as nothing could stand in for it. The BuildError
    // thrown here passes the handler below, which turns just an embedded NUL into the same error.
    auto bundleID = stringFor(raw, "CFBundleIdentifier");
    if (!bundleID) throw unreadable();
    return appInfoOf(raw, *bundleID, bundleName);
  } catch (const EmbeddedNul&) {
    throw unreadable();
  }
}

}  // namespace lark
