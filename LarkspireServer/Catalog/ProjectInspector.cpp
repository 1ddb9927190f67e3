/*
 * Finds out what a project or workspace offers by running xcodebuild and reading its JSON listing.
 * A project needs one run; a workspace needs one for its schemes and then one per member project,
 * whose configurations are merged. The members come from the workspace's XML contents file, where
 * each reference is resolved against the groups around it. A failing member is passed over,
 * whereas failure of the main listing or a cancellation ends the whole inspection.
 */
#include "LarkspireServer/Catalog/ProjectInspector.hpp"

#include <pugixml.hpp>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "LarkspireServer/Catalog/Project.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace lark::ProjectInspector {

namespace fs = std::filesystem;

namespace {

// "kind:path" split at the first colon, empty pieces dropped; nothing unless both pieces remain.
std::optional<std::pair<std::string, std::string>> splitLocation(const std::string& location) {
  // Only the first colon separates, so "group:a:b" gives "group" and "a:b". A location such as
  // "group:" has no path and gives nothing.
  auto colon = location.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto kind = location.substr(0, colon);
  auto path = location.substr(colon + 1);
  if (kind.empty() || path.empty()) return std::nullopt;
  return std::make_pair(kind, path);
}

fs::path appendStandardized(const fs::path& base, const std::string& path) {
  // relative_path() drops a leading slash; without that, joining an absolute path would replace
  // base altogether.
  return standardizedFileURL(base / fs::path(path).relative_path());
}

// The folder a group's "group:" references start from: its own location applied to its parent's.
fs::path groupFolder(const pugi::xml_node& fileRef, const fs::path& container, const fs::path& workspace) {
  std::vector<pugi::xml_node> groups;
  for (auto node = fileRef.parent(); node && node.type() == pugi::node_element; node = node.parent())
    if (std::string_view(node.name()) == "Group") groups.push_back(node);
  fs::path folder = container;
  // Groups were collected from the innermost outwards, so they are applied in reverse. With the
  // container at /w, "group:Libs" around "group:Core" gives /w/Libs and then /w/Libs/Core. A group
  // with no usable location leaves the folder as it is.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    auto parts = splitLocation(it->attribute("location").as_string());
    if (!parts) continue;
    const auto& [kind, path] = *parts;
    if (kind == "group")
      folder = appendStandardized(folder, path);
    else if (kind == "container")
      folder = appendStandardized(container, path);
    else if (kind == "absolute")
      folder = standardizedFileURL(path);
    else if (kind == "self")
      folder = appendStandardized(workspace, path);
  }
  return folder;
}

// The first `count` user-perceived characters of a text.
std::string firstCharacters(const std::string& text, int count) {
  auto unicode = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text.substr(0, std::size_t(count));
  characters->setText(unicode);
  // Boundaries are UTF-16 offsets, the same unit tempSubString takes. When the text has fewer than
  // count characters, end stays at its last boundary and the whole text is returned.
  int32_t end = characters->first();
  for (int i = 0; i < count; ++i) {
    auto next = characters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  std::string out;
  unicode.tempSubString(0, end).toUTF8String(out);
  return out;
}

// An array of strings only, else nothing (an empty list).
std::vector<std::string> stringList(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *it) {
    // One element of another type discards the whole list, including the strings already gathered.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The result refers either into object or to the shared empty one, so the caller must keep the
// document alive while using it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Setting start to end + 1 moves it past the size after the last piece, which ends the loop.
  // "a\n\nb" gives "a" and "b".
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void removeAll(std::string& text, const std::string& what) {
  // The search resumes at the cut, so text joined by an erasure is not matched across it. what
  // must not be empty, or the loop would not end.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's own frame across the
// suspension.
tw::Task<nlohmann::json> listJSON(ProcessRunner runner, std::vector<std::string> arguments, Settings settings) {
  Command command{.executable = settings.xcrun, .arguments = {"xcodebuild", "-list", "-json"}};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  auto result = co_await runner.run(std::move(command), settings.timeout);

  if (result.exitCode != 0) {
    std::optional<std::string> message;
    // The first stderr line containing "error:" becomes the message, and its tool prefix is cut:
    // "xcodebuild: error: No such project." is reported as "No such project."
    for (const auto& line : nonEmptyLines(result.stdErr))
      if (line.find("error:") != std::string::npos) {
        message = line;
        break;
      }
    if (!message) message = "xcodebuild -list failed (exit code " + std::to_string(result.exitCode) + ").";
    removeAll(*message, "xcodebuild: error: ");
    throw ProjectInspectionError::xcodebuildFailed(*message);
  }

  // Tools may print a line or two before the document; it starts at the first brace.
  auto brace = result.stdOut.find('{');
  if (brace != std::string::npos) {
    auto document = tw::json::parseOrDiscarded(std::string_view(result.stdOut).substr(brace));
    if (document.is_object()) co_return document;
  }
  // Reached when there is no brace or what follows does not parse to an object. The excerpt starts
  // at the beginning of the output, including any lines before the brace.
  throw ProjectInspectionError::invalidOutput(firstCharacters(result.stdOut, 200));
}

tw::Task<Inspection> inspectProject(ProcessRunner runner, fs::path project, Settings settings) {
  std::vector<std::string> arguments{"-project", project.string()};
  nlohmann::json document;
  document = co_await listJSON(std::move(runner), std::move(arguments), settings);
  // A document without a "project" object leads to empty lists, not to an error.
  const auto& listing = member(document, "project");
  Inspection found{stringList(listing, "schemes"), stringList(listing, "configurations")};
  co_return found;
}

namespace {
// A member's listing, or nothing when it fails for any reason but cancellation.
tw::Task<std::optional<Inspection>> memberListing(ProcessRunner runner, fs::path project, Settings settings) {
  std::exception_ptr failure;
  try {
    co_return co_await inspectProject(std::move(runner), std::move(project), std::move(settings));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation has to reach the caller, or the workspace loop would carry on with the next
  // member; any other failure costs only this member's configurations.
  if (tw::isCancellation(failure)) std::rethrow_exception(failure);
  co_return std::nullopt;
}
}  // namespace

namespace {
tw::Task<Inspection> inspectWorkspace(ProcessRunner runner, std::string path, Settings settings) {
  // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
  std::vector<std::string> arguments{"-workspace", path};
  nlohmann::json document;
  // The runner is copied here, not moved, because the member listings below use it again.
  document = co_await listJSON(runner, std::move(arguments), settings);
  Inspection result;
  result.schemes = stringList(member(document, "workspace"), "schemes");
  // A workspace listing names no configurations: gather them from the member projects.
  const auto members = workspaceMemberProjects(path);
  // Members are listed one after another, and each run gets the full timeout, so a large workspace
  // can take many times settings.timeout.
  for (const auto& memberProject : members) {
    if (memberProject.filename() == "Pods.xcodeproj") continue;
    std::optional<Inspection> found;
    found = co_await memberListing(runner, memberProject, settings);
    if (!found) continue;
    // Names keep the order in which they first appear: {Debug, Release} followed by {Debug, Beta}
    // gives Debug, Release, Beta.
    for (auto& configuration : found->configurations)
      if (std::find(result.configurations.begin(), result.configurations.end(), configuration) ==
          result.configurations.end())
        result.configurations.push_back(std::move(configuration));
  }
  // Covers a workspace with no members, or one whose member listings all failed or named no
  // configurations.
  if (result.configurations.empty()) result.configurations = {"Debug", "Release"};
  co_return result;
}
}  // namespace

tw::Task<Inspection> inspect(ProcessRunner runner, Project project, Settings settings) {
  std::error_code ec;
  // With an error code passed, exists() returns false when the check itself fails, so an
  // unreachable path is reported as missing too.
  if (!fs::exists(project.path, ec))
    throw ProjectInspectionError::xcodebuildFailed("The file no longer exists at " + project.path + ".");
  if (project.kind == ProjectKind::project)
    co_return co_await inspectProject(std::move(runner), fs::path(project.path), std::move(settings));
  co_return co_await inspectWorkspace(std::move(runner), project.path, std::move(settings));
}

std::optional<fs::path> memberProjectURL(const std::string& location, const fs::path& relativeTo,
                                         const std::optional<fs::path>& container) {
  auto parts = splitLocation(location);
  if (!parts) return std::nullopt;
  const auto& [kind, path] = *parts;
  // The match is case-sensitive and needs the suffix at the very end, so references to plain
  // files, folders and packages drop out here.
  if (!path.ends_with(".xcodeproj")) return std::nullopt;
  // An absolute path is returned as written, while the other two kinds come back standardized.
  if (kind == "absolute") return fs::path(path);
  if (kind == "group") return appendStandardized(relativeTo, path);
  if (kind == "container") return appendStandardized(container.value_or(relativeTo), path);
  return std::nullopt;
}

std::vector<fs::path> workspaceMemberProjects(const fs::path& workspace) {
  pugi::xml_document document;
  if (!document.load_file((workspace / "contents.xcworkspacedata").c_str())) return {};
  pugi::xpath_node_set locations;
  try {
    locations = document.select_nodes("//FileRef/@location");
  } catch (const std::exception&) {
    return {};
  }
  // Standardizing first removes a trailing slash, so that parent_path() steps out of the bundle:
  // /w/App.xcworkspace/ gives /w.
  const auto container = standardizedFileURL(workspace).parent_path();
  std::vector<fs::path> members;
  for (const auto& node : locations) {
    // The query selects attributes, and for such a result parent() is the FileRef element that
    // carries it, from which groupFolder climbs.
    auto attribute = node.attribute();
    if (!attribute) continue;
    // A reference inside a group that has a location of its own is relative to that group.
    auto base = groupFolder(node.parent(), container, workspace);
    if (auto url = memberProjectURL(attribute.as_string(), base, container)) members.push_back(*url);
  }
  return members;
}

}  // namespace lark::ProjectInspector
