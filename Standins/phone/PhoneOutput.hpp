#pragma once
// What the phone stand-in prints: JSON lines for tests (--json), plain lines when the output is
// not a terminal (or --plain), and on a terminal a live progress line that is rewritten in place.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace phone {

class PhoneOutput {
 public:
  enum class Mode { json, plain, terminal };

  // `forced` empty: terminal when standard output is one, else plain.
  explicit PhoneOutput(std::optional<Mode> forced = std::nullopt, std::FILE* out = stdout);

  Mode mode() const { return mode_; }

  // One result or event. JSON: the object with "event" set to `event`; plain and terminal: `text`.
  void emit(const std::string& event, nlohmann::json fields, const std::string& text);
  // A build's progress: JSON and plain print one line each; a terminal rewrites one line.
  void progress(const std::string& buildID, const std::string& phase, std::optional<double> fraction,
                const std::string& detail);
  // The one-line error of a failed command, on standard error (and as a JSON line in JSON mode).
  void error(const std::string& text);

  // "Building 42% Compiling…": the progress line's text.
  static std::string progressText(const std::string& phase, std::optional<double> fraction, const std::string& detail);

 private:
  void endProgressLine();

  Mode mode_;
  std::FILE* out_;
  bool progressLineOpen_ = false;
};

}  // namespace phone
