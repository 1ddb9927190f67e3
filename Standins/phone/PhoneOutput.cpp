/*
 * Writes a command's results, progress and errors in one of three forms, chosen once in the
 * constructor. The calls share two pieces of state: whether a terminal progress line is still
 * open, and what the last plain line was. Text output and errors first close the open line, and
 * plain progress is compared with the last line to skip repeats. One mutex covers this state and
 * the writing, because log messages arrive through a sink from other threads. A method ending in
 * Locked expects the mutex to be held already.
 */
#include "Standins/phone/PhoneOutput.hpp"

#include <spdlog/sinks/base_sink.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace phone {

namespace {

// Writes nothing of the message itself; it only closes the progress line. It keeps a plain
// reference, so it has to be taken out of the log before the PhoneOutput goes, as main does.
class ProgressLineEnder : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ProgressLineEnder(PhoneOutput& output) : output_(output) {}

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { output_.endProgressLine(); }
  void flush_() override {}

 private:
  PhoneOutput& output_;
};

// UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts characters instead of
// bytes.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

PhoneOutput::PhoneOutput(std::optional<Mode> forced, std::FILE* out, std::optional<std::size_t> columns)
    : out_(out), columns_(columns) {
  mode_ = forced ? *forced : (::isatty(::fileno(out)) ? Mode::terminal : Mode::plain);
}

void PhoneOutput::emit(const std::string& event, nlohmann::json fields, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::json) {
    if (!fields.is_object()) fields = nlohmann::json::object();
    fields["event"] = event;
    // The replace handler puts U+FFFD where a text is not valid UTF-8; the default one would
    // throw.
    std::fprintf(out_, "%s\n", fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    endProgressLineLocked();
    std::fprintf(out_, "%s\n", text.c_str());
    lastLine_ = text;
  }
  std::fflush(out_);
}

std::string PhoneOutput::progressText(const std::string& phase, std::optional<double> fraction,
                                      const std::string& detail) {
  std::string text = phase;
  // A fraction of 0.426 shows as 43% and 1.7 as 100%; NaN and infinity show no percentage.
  if (fraction && std::isfinite(*fraction)) {
    double clamped = std::min(1.0, std::max(0.0, *fraction));
    text += " " + std::to_string(static_cast<int>(std::lround(clamped * 100))) + "%";
  }
  if (!detail.empty() && detail != phase) text += " " + detail;
  return text;
}

std::string PhoneOutput::fitted(const std::string& text, std::size_t columns) {
  // With 6 columns the room is 5: "Building" is cut after 4 characters to "Buil…", while "Build"
  // fits whole. With 0 or 1 columns the room is 1, and a longer text shrinks to "…" alone.
  const std::size_t room = columns > 1 ? columns - 1 : 1;
  std::size_t characters = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isContinuationByte(text[i])) continue;
    // The place after room - 1 characters, where "…" goes should the text not fit.
    if (characters == room - 1) cut = i;
    if (++characters > room) return text.substr(0, cut) + "…";
  }
  return text;
}

std::size_t PhoneOutput::columns() const {
  if (columns_) return *columns_;
  winsize size{};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    auto n = std::strtoul(env, &end, 10);
    if (end != env && n > 0) return n;
  }
  return 80;
}

void PhoneOutput::progress(const std::string& buildID, const std::string& phase, std::optional<double> fraction,
                           const std::string& detail) {
  auto text = progressText(phase, fraction, detail);
  // emit takes the mutex itself and std::mutex is not recursive, so the JSON case has to be
  // finished before the lock below.
  if (mode_ == Mode::json) {
    nlohmann::json fields{{"buildID", buildID}, {"phase", phase}, {"detail", detail}};
    if (fraction) fields["progress"] = *fraction;
    emit("buildStatus", std::move(fields), text);
    return;
  }
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::plain) {
    if (text == lastLine_) return;
    std::fprintf(out_, "%s\n", text.c_str());
    lastLine_ = text;
  } else {
    // Carriage return and erase to the end of the line: the line is rewritten in place. It never
    // reaches the terminal's last column, so it never wraps.
    std::fprintf(out_, "\r\033[K%s", fitted(text, columns()).c_str());
    progressLineOpen_ = true;
  }
  std::fflush(out_);
}

void PhoneOutput::error(const std::string& text) {
  std::lock_guard lock(mutex_);
  endProgressLineLocked();
  if (mode_ == Mode::json) {
    std::fprintf(out_, "%s\n",
                 nlohmann::json{{"event", "error"}, {"message", text}}
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     .c_str());
    std::fflush(out_);
  }
  std::fprintf(stderr, "tidewell-phone: %s\n", text.c_str());
}

void PhoneOutput::endProgressLine() {
  std::lock_guard lock(mutex_);
  endProgressLineLocked();
}

void PhoneOutput::endProgressLineLocked() {
  if (!progressLineOpen_) return;
  std::fprintf(out_, "\n");
  std::fflush(out_);
  progressLineOpen_ = false;
}

std::shared_ptr<spdlog::sinks::sink> PhoneOutput::progressLineEnder() {
  return std::make_shared<ProgressLineEnder>(*this);
}

}  // namespace phone
