/*
 * Reads xcodebuild's output one line at a time and keeps a running picture of the build: phase,
 * detail text, outcome, errors and counts. consume tries its checks in a fixed order (result line,
 * indentation, diagnostic, package resolution, preparation, task), and the first one that claims a
 * line ends its handling. The state adds up over the calls and some checks depend on the phase
 * reached so far, so the lines must come in output order. Two sets, seenIssues_ and
 * compiledFiles_, keep a repeated error or source file from counting twice.
 */
#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "TidewellKit/Support/UnicodeText.hpp"

namespace lark {

namespace {

using tw::unicode::hasCharacterPrefix;

// The first three kinds count as tasks even on a line that names no target. A quiet task needs a
// target to count, and it does not replace the detail text, except for Validate.
enum class TaskKind { compile, link, sign, quiet };

struct ViewHash {
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Built once for the whole process, on first use.
const std::unordered_map<std::string_view, TaskKind, ViewHash>& taskKinds() {
  // The keys are views of string literals, which live as long as the process, so the table needs
  // no copies of them.
  static const auto table = [] {
    std::unordered_map<std::string_view, TaskKind, ViewHash> t;
    for (auto n : {"SwiftCompile", "CompileSwift", "CompileC", "CompileSwiftSources", "CompileMetalFile"})
      t.emplace(n, TaskKind::compile);
    for (auto n : {"Ld", "Libtool", "CreateUniversalBinary"}) t.emplace(n, TaskKind::link);
    t.emplace("CodeSign", TaskKind::sign);
    for (auto n : {"Validate", "Touch", "RegisterExecutionPolicyException", "ExtractAppIntentsMetadata",
                   "AppIntentsSSUTraining", "GenerateDSYMFile", "CopySwiftLibs", "ConstructStubExecutorLinkFileList",
                   "Copy", "CpResource", "ProcessProductPackaging", "ProcessProductPackagingDER", "MkDir",
                   "WriteAuxiliaryFile", "CreateBuildDirectory", "SymLink", "Strip", "SwiftDriverJobDiscovery"})
      t.emplace(n, TaskKind::quiet);
    return t;
  }();
  return table;
}

bool isSourceExtension(std::string_view ext) {
  // Lower-cased comparison against: swift m mm c cc cpp cxx metal s.
  if (ext.empty() || ext.size() > 5) return false;
  // Five bytes hold the longest entries, "swift" and "metal". A longer extension such as
  // "swiftmodule" has been turned away above, before anything is written here.
  char buf[5];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view e(buf, ext.size());
  static constexpr std::array<std::string_view, 9> set{"swift", "m", "mm", "c", "cc", "cpp", "cxx", "metal", "s"};
  for (auto s : set)
    if (s == e) return true;
  return false;
}

// The last component of a path: trailing "/" dropped, "/" for the root, "" for "".
std::string_view lastPathComponent(std::string_view path) {
  if (path.empty()) return path;
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Looks at the last component only, so a dot in a folder name does not count: "/a.b/Foo" has no
// extension. A name whose only dot comes first, such as ".swift", has none either.
std::string_view pathExtension(std::string_view path) {
  auto name = lastPathComponent(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Narrows the view from both ends without copying. ASCII bytes are decided directly; other bytes
// are decoded first, since a space separator may take several bytes.
std::string_view trimBlanks(std::string_view s) {
  // Space separators and tab; line ends stay.
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      if (b != ' ' && b != '\t') break;
      s.remove_prefix(1);
      continue;
    }
    std::size_t len = 1;
    char32_t c = tw::unicode::decodeAt(s, 0, &len);
    if (!tw::unicode::isSpaceSeparatorOrTab(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.back());
    if (b < 0x80) {
      if (b != ' ' && b != '\t') break;
      s.remove_suffix(1);
      continue;
    }
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    char32_t c = tw::unicode::decodeAt(s, start, &len);
    // The decoded code point must end exactly where the text ends. Otherwise the tail is not one
    // whole character, and trimming stops rather than cutting into it.
    if (start + len != s.size() || !tw::unicode::isSpaceSeparatorOrTab(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

constexpr std::string_view kTargetMarker = "(in target '";

// `name` points into the line that was searched and is valid only as long as that line. `present`
// tells a line without a target from one whose target name is empty.
struct Target {
  std::string_view name;
  bool present = false;
};

// "(in target 'App' from project 'Demo')" gives App. A marker that is closed directly, as in "(in
// target 'App')", is found by the second search; with neither ending the line counts as having no
// target.
Target findTarget(std::string_view line) {
  auto at = line.find(kTargetMarker);
  if (at == std::string_view::npos) return {};
  auto rest = line.substr(at + kTargetMarker.size());
  auto end = rest.find("' from project");
  if (end == std::string_view::npos) end = rest.find("')");
  if (end == std::string_view::npos) return {};
  return {rest.substr(0, end), true};
}

}  // namespace

XcodebuildOutputParser::XcodebuildOutputParser() : detail_("Starting xcodebuild\u2026") {}

// Accepts an optional sign followed by ASCII digits and nothing else. Empty text, a lone sign and
// a value outside the 64-bit range all give nothing.
std::optional<std::int64_t> XcodebuildOutputParser::parseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse as unsigned magnitude so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is INT64_MAX + 1. Subtracting it from 0 in unsigned
    // arithmetic wraps without overflow, and the cast gives the smallest 64-bit value.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> XcodebuildOutputParser::tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ' ') {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Returns changed_, which is reset for each non-empty line. The result lines set outcome_ but
// return false, so a caller cannot learn of the outcome from the return value.
bool XcodebuildOutputParser::consume(std::string_view line) {
  if (line.empty()) return false;
  changed_ = false;

  const char first = line[0];
  if (first == '*') {
    if (hasCharacterPrefix(line, "** BUILD SUCCEEDED")) {
      outcome_ = Outcome::succeeded;
      return false;
    }
    if (hasCharacterPrefix(line, "** BUILD FAILED")) {
      outcome_ = Outcome::failed;
      return false;
    }
    if (hasCharacterPrefix(line, "** BUILD INTERRUPTED")) {
      outcome_ = Outcome::interrupted;
      return false;
    }
  }
  if (tw::unicode::firstCharacterIsWhitespace(line)) return false;
  // Runs before the prefix checks, so a line with an error or warning marker is never taken for a
  // task. Diagnostics leave changed_ alone, and such a line therefore returns false.
  if (parseDiagnosticLine(line)) return changed_;

  // Package resolution.
  static constexpr std::array<std::string_view, 10> packagePrefixes{
      "Resolve Package Graph", "Resolved source packages", "Fetching from ", "Cloning ",  "Computing version for ",
      "Updating from ",        "Creating working copy",    "Checking out ",  "Fetching ", "Updating https://"};
  // The first letter spares most lines the prefix comparisons. A new prefix that starts with
  // another letter must be added to this test too, or it is never reached.
  if (first == 'R' || first == 'F' || first == 'C' || first == 'U') {
    for (auto p : packagePrefixes) {
      if (p[0] == first && hasCharacterPrefix(line, p)) {
        setPhase(tw::BuildPhase::resolvingPackages);
        scratch_ = tw::unicode::clipped(line, detailLimit);
        commitDetail();
        return changed_;
      }
    }
  }

  // Build preparation: only moves a build out of package resolution.
  static constexpr std::array<std::string_view, 6> preparationPrefixes{"ComputePackagePrebuildTargetDependencyGraph",
                                                                       "Prepare packages",
                                                                       "CreateBuildRequest",
                                                                       "ComputeTargetDependencyGraph",
                                                                       "CreateBuildDescription",
                                                                       "Build description signature"};
  if (first == 'C' || first == 'P' || first == 'B') {
    for (auto p : preparationPrefixes) {
      if (p[0] == first && hasCharacterPrefix(line, p)) {
        // Once the build has moved on, such a line changes neither phase nor detail. It is still
        // claimed here and does not reach parseTaskLine.
        if (phase_ == tw::BuildPhase::preparing || phase_ == tw::BuildPhase::resolvingPackages) {
          setPhase(tw::BuildPhase::building);
          setDetail("Preparing build\u2026");
        }
        return changed_;
      }
    }
  }

  if (tw::unicode::firstCharacterIsASCIICapital(line)) parseTaskLine(line);
  return changed_;
}

// Returns true when the line is a diagnostic, even if nothing gets recorded, as for a repeated
// error. This keeps consume from reading it as something else.
bool XcodebuildOutputParser::parseDiagnosticLine(std::string_view line) {
  static constexpr std::string_view errorMarker = ": error: ";
  static constexpr std::string_view warningMarker = ": warning: ";
  // One pass over the colons: the first error marker wins, else the first warning marker.
  std::size_t errorAt = std::string_view::npos;
  std::size_t warningAt = std::string_view::npos;
  const char* data = line.data();
  std::size_t pos = 0;
  while (pos < line.size()) {
    const void* hit = std::memchr(data + pos, ':', line.size() - pos);
    if (!hit) break;
    std::size_t at = static_cast<const char*>(hit) - data;
    auto tail = line.substr(at);
    if (tail.starts_with(errorMarker)) {
      errorAt = at;
      break;
    }
    // The scan goes on after a warning marker, because an error marker further along takes
    // precedence.
    if (warningAt == std::string_view::npos && tail.starts_with(warningMarker)) warningAt = at;
    pos = at + 1;
  }

  bool isError = errorAt != std::string_view::npos;
  if (!isError && warningAt == std::string_view::npos) {
    // An "error: " at the very start has no colon before it, so the scan above cannot find it. The
    // 7 is the length of that prefix.
    if (line[0] == 'e' && hasCharacterPrefix(line, "error: ")) {
      recordGenericError(line.substr(7));
      return true;
    }
    return false;
  }
  std::size_t markerAt = isError ? errorAt : warningAt;
  auto location = line.substr(0, markerAt);
  auto message = line.substr(markerAt + (isError ? errorMarker.size() : warningMarker.size()));

  // Without an absolute path there is no source location: "xcodebuild: error: message" becomes a
  // generic error. A warning of this form is claimed but not counted.
  if (!hasCharacterPrefix(location, "/")) {
    if (isError) recordGenericError(message);
    return true;
  }
  if (!isError) {
    ++warningCount_;
    return true;
  }

  // file[:line[:column]]; the pieces are split at every ":" and empty pieces count.
  std::optional<std::int64_t> lineNumber, column;
  std::string_view file = location;
  auto lastColon = location.rfind(':');
  if (lastColon != std::string_view::npos) {
    auto last = location.substr(lastColon + 1);
    auto beforeLast = location.substr(0, lastColon);
    auto secondColon = beforeLast.rfind(':');
    std::optional<std::int64_t> lastNumber = parseInteger(last);
    if (secondColon != std::string_view::npos && lastNumber) {
      // At least three pieces.
      if (auto secondNumber = parseInteger(beforeLast.substr(secondColon + 1))) {
        lineNumber = secondNumber;
        column = lastNumber;
        file = location.substr(0, secondColon);
      }
    }
    if (!lineNumber && lastNumber) {
      lineNumber = lastNumber;
      file = beforeLast;
    }
  }

  // The key joins file, line, column and message, with 0 for a missing number. An error printed
  // again for the same place is stored once.
  std::string key;
  key.reserve(file.size() + message.size() + 24);
  key.append(file).append(":").append(std::to_string(lineNumber.value_or(0))).append(":");
  key.append(std::to_string(column.value_or(0))).append(":").append(message);
  if (seenIssues_.insert(std::move(key)).second) {
    tw::CompilerIssue issue;
    issue.severity = tw::CompilerIssue::Severity::error;
    issue.file = std::string(file);
    issue.line = lineNumber;
    issue.column = column;
    issue.message = std::string(message);
    errors_.push_back(std::move(issue));
  }
  return true;
}

void XcodebuildOutputParser::recordGenericError(std::string_view message) {
  auto trimmed = trimBlanks(message);
  if (trimmed.empty()) return;
  // Located errors share this set, but their keys begin with the "/" of the path, so the prefix
  // rules out a clash between the two kinds.
  std::string key = "generic:";
  key.append(trimmed);
  if (seenIssues_.insert(std::move(key)).second) genericErrors_.emplace_back(trimmed);
}

// Searches backwards for a token with a source extension. In "CompileC /b/Foo.o /a/Foo.m normal
// arm64" the last two tokens have no extension, and /a/Foo.m is the result. The target part is cut
// off first, so a target name with a dot cannot be mistaken for a file.
std::optional<std::string> XcodebuildOutputParser::compiledSourceFile(std::string_view line) const {
  auto cut = line.find(" (in target '");
  auto text = cut == std::string_view::npos ? line : line.substr(0, cut);
  if (text.find('\\') == std::string_view::npos) {
    // No escapes: the tokens are the runs between spaces; walk them from the end.
    std::size_t end = text.size();
    while (end > 0) {
      while (end > 0 && text[end - 1] == ' ') --end;
      if (end == 0) break;
      auto space = text.rfind(' ', end - 1);
      std::size_t start = space == std::string_view::npos ? 0 : space + 1;
      auto token = text.substr(start, end - start);
      if (isSourceExtension(pathExtension(token))) return std::string(token);
      // The character before `start` is a space, which the inner loop skips on the next round; a
      // start of 0 ends the walk.
      end = start;
    }
    return std::nullopt;
  }
  auto tokens = tokenize(text);
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
    if (isSourceExtension(pathExtension(*it))) return std::move(*it);
  return std::nullopt;
}

std::optional<std::string> XcodebuildOutputParser::signedProductPath(std::string_view line) {
  auto tokens = tokenize(line);
  // Token 0 is the task's name, so the search for the first absolute path begins after it.
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (hasCharacterPrefix(tokens[i], "/")) return std::move(tokens[i]);
  return std::nullopt;
}

void XcodebuildOutputParser::parseTaskLine(std::string_view line) {
  auto space = line.find(' ');
  std::string_view name = space == std::string_view::npos ? line : line.substr(0, space);

  const auto& kinds = taskKinds();
  auto found = kinds.find(name);
  // Stays empty for a name that is not in the table; an empty value equals none of the kinds
  // compared below.
  std::optional<TaskKind> kind;
  if (found != kinds.end()) kind = found->second;

  Target target = findTarget(line);
  if (target.present) {
    ++taskCount_;
  } else if (kind == TaskKind::compile || kind == TaskKind::link || kind == TaskKind::sign) {
    ++taskCount_;
  } else {
    return;  // not a task line
  }
  // For the target App this adds " (App)", and appendSpacedTarget adds " App". Both add nothing
  // when the line names no target.
  auto appendSuffix = [&] {
    if (target.present) scratch_.append(" (").append(target.name).append(")");
  };
  auto appendSpacedTarget = [&] {
    if (target.present) scratch_.append(" ").append(target.name);
  };
  // Asks for the building phase only from the two early phases, so a quiet task during linking or
  // signing leaves the phase as it is.
  auto movesOutOfPreparation = [&] {
    if (phase_ == tw::BuildPhase::preparing || phase_ == tw::BuildPhase::resolvingPackages)
      setPhase(tw::BuildPhase::building);
  };

  if (kind) {
    switch (*kind) {
      case TaskKind::compile: {
        setPhase(tw::BuildPhase::building);
        if (auto file = compiledSourceFile(line)) {
          scratch_.assign("Compiling ").append(lastPathComponent(*file));
          appendSuffix();
          // Counts distinct paths. The file name is already copied into scratch_, so the path can
          // be moved into the set.
          if (compiledFiles_.find(std::string_view(*file)) == compiledFiles_.end()) {
            compiledFiles_.insert(std::move(*file));
            ++compiledFileCount_;
          }
        } else {
          scratch_.assign("Compiling");
          appendSpacedTarget();
          scratch_.append("\u2026");
        }
        commitDetail();
        return;
      }
      case TaskKind::link:
        setPhase(tw::BuildPhase::linking);
        scratch_.assign("Linking");
        appendSpacedTarget();
        commitDetail();
        return;
      case TaskKind::sign:
        setPhase(tw::BuildPhase::signing);
        if (auto path = signedProductPath(line)) {
          scratch_.assign("Signing ").append(lastPathComponent(*path));
        } else {
          scratch_.assign("Signing ").append(target.present ? target.name : std::string_view());
        }
        commitDetail();
        return;
      case TaskKind::quiet:
        movesOutOfPreparation();
        if (name == "Validate") {
          scratch_.assign("Validating");
          appendSpacedTarget();
          commitDetail();
        }
        return;
    }
  }

  // Only a line that names a target but whose task is not in the table gets here; others have
  // returned above.
  setPhase(tw::BuildPhase::building);
  if (name == "PhaseScriptExecution") {
    auto tokens = tokenize(line);
    scratch_.assign("Running script \u2018").append(tokens.size() >= 2 ? tokens[1] : std::string("script"));
    scratch_.append("\u2019");
  } else if (hasCharacterPrefix(name, "CompileAssetCatalog")) {
    scratch_.assign("Compiling asset catalog");
  } else if (name == "CompileStoryboard" || name == "CompileXIB" || name == "LinkStoryboards") {
    scratch_.assign("Compiling interface files");
  } else if (name == "ProcessInfoPlistFile") {
    scratch_.assign("Processing Info.plist");
  } else if (name == "SwiftEmitModule") {
    scratch_.assign("Emitting Swift module");
  } else {
    scratch_.assign("Building");
    appendSpacedTarget();
    commitDetail();
    return;
  }
  // The general "Building" text returned earlier because it already includes the target.
  appendSuffix();
  commitDetail();
}

}  // namespace lark
