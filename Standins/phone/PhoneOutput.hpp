#pragma once
// What the phone stand-in prints: JSON lines for tests (--json), plain lines when the output is
// not a terminal (or --plain), and on a terminal a live progress line that is rewritten in place.
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <spdlog/sinks/sink.h>
#include <string>

namespace phone {

class PhoneOutput {
 public:
  enum class Mode { json, plain, terminal };

  // `forced` empty: terminal when standard output is one, else plain. `columns` empty: the
  // terminal's width, asked anew for every progress line.
  explicit PhoneOutput(std::optional<Mode> forced = std::nullopt, std::FILE* out = stdout,
                       std::optional<std::size_t> columns = std::nullopt);

  Mode mode() const { return mode_; }

  // One result or event. JSON: the object with "event" set to `event`; plain and terminal: `text`.
  void emit(const std::string& event, nlohmann::json fields, const std::string& text);
  // A build's progress: JSON prints one line each, plain one line for each change (never the same
  // line twice in a row), a terminal rewrites one line cut to the terminal's width.
  void progress(const std::string& buildID, const std::string& phase, std::optional<double> fraction,
                const std::string& detail);
  // The one-line error of a failed command, on standard error (and as a JSON line in JSON mode).
  void error(const std::string& text);
  // Ends an open progress line, so that whatever else is written starts on a line of its own.
  void endProgressLine();

  // A log sink that ends the progress line before a log message is written (any thread). Added
  // ahead of the log's own sinks.
  std::shared_ptr<spdlog::sinks::sink> progressLineEnder();

  // "Building 42% Compiling…": the progress line's text. A detail that only repeats the phase is
  // left out.
  static std::string progressText(const std::string& phase, std::optional<double> fraction, const std::string& detail);
  // The text cut to fit into `columns` characters less one (a line as wide as the terminal wraps
  // on some), with "…" where it was cut.
  static std::string fitted(const std::string& text, std::size_t columns);

 private:
  void endProgressLineLocked();
  std::size_t columns() const;

  Mode mode_;
  std::FILE* out_;
  std::optional<std::size_t> columns_;
  std::mutex mutex_;  // the log writes from other threads
  bool progressLineOpen_ = false;
  std::string lastLine_;  // the last line of plain output
};

}  // namespace phone
