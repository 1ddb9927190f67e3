#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "LarkspireServer/Builds/TextHash.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"

namespace lark {

// Turns the lines of one xcodebuild run into the phase and detail the user sees, the task and
// file counts behind the progress estimate, the compiler errors, the warning count, the tool
// errors without a location and the closing outcome. A plain value: no threads, no I/O, never
// fails. Every line is handled in time linear in its length: the line's start picks the rule.
class XcodebuildOutputParser {
 public:
  enum class Outcome { succeeded, failed, interrupted };

  using StringSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  XcodebuildOutputParser();

  // One line without its line end. True when phase or detail differ from before the call.
  bool consume(std::string_view line);

  tw::BuildPhase phase() const { return phase_; }
  const std::string& detail() const { return detail_; }
  std::int64_t taskCount() const { return taskCount_; }
  std::int64_t compiledFileCount() const { return compiledFileCount_; }
  const std::vector<tw::CompilerIssue>& errors() const { return errors_; }
  std::int64_t warningCount() const { return warningCount_; }
  const std::vector<std::string>& genericErrors() const { return genericErrors_; }
  std::optional<Outcome> outcome() const { return outcome_; }
  const StringSet& compiledFiles() const { return compiledFiles_; }
  const StringSet& seenIssues() const { return seenIssues_; }

  // Splits at spaces; a backslash makes the next character literal and is dropped; empty
  // tokens are skipped.
  static std::vector<std::string> tokenize(std::string_view text);
  // Integers as the tool prints them: an optional sign and decimal digits, 64-bit.
  static std::optional<std::int64_t> parseInteger(std::string_view text);
  // Package-resolution details are clipped to this many characters.
  static constexpr std::size_t detailLimit = 120;

 private:
  bool parseDiagnosticLine(std::string_view line);
  void recordGenericError(std::string_view message);
  void parseTaskLine(std::string_view line);
  std::optional<std::string> compiledSourceFile(std::string_view line) const;
  static std::optional<std::string> signedProductPath(std::string_view line);

  void setPhase(tw::BuildPhase phase) {
    if (phase != phase_) {
      phase_ = phase;
      changed_ = true;
    }
  }
  // Takes the text from scratch_, keeping both buffers' storage for the next line.
  void commitDetail() {
    if (scratch_ != detail_) {
      detail_.swap(scratch_);
      changed_ = true;
    }
  }
  void setDetail(std::string_view text) {
    scratch_.assign(text);
    commitDetail();
  }

  tw::BuildPhase phase_ = tw::BuildPhase::building;
  std::string detail_;
  std::int64_t taskCount_ = 0;
  std::int64_t compiledFileCount_ = 0;
  std::vector<tw::CompilerIssue> errors_;
  std::int64_t warningCount_ = 0;
  std::vector<std::string> genericErrors_;
  std::optional<Outcome> outcome_;
  StringSet compiledFiles_;
  StringSet seenIssues_;

  bool changed_ = false;
  std::string scratch_;
};

}  // namespace lark
