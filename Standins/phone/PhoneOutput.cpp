#include "Standins/phone/PhoneOutput.hpp"

#include <unistd.h>

#include <cmath>

namespace phone {

PhoneOutput::PhoneOutput(std::optional<Mode> forced, std::FILE* out) : out_(out) {
  mode_ = forced ? *forced : (::isatty(::fileno(out)) ? Mode::terminal : Mode::plain);
}

void PhoneOutput::emit(const std::string& event, nlohmann::json fields, const std::string& text) {
  if (mode_ == Mode::json) {
    if (!fields.is_object()) fields = nlohmann::json::object();
    fields["event"] = event;
    std::fprintf(out_, "%s\n", fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    endProgressLine();
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

std::string PhoneOutput::progressText(const std::string& phase, std::optional<double> fraction,
                                      const std::string& detail) {
  std::string text = phase;
  if (fraction && std::isfinite(*fraction)) {
    double clamped = std::min(1.0, std::max(0.0, *fraction));
    text += " " + std::to_string(static_cast<int>(std::lround(clamped * 100))) + "%";
  }
  if (!detail.empty()) text += " " + detail;
  return text;
}

void PhoneOutput::progress(const std::string& buildID, const std::string& phase, std::optional<double> fraction,
                           const std::string& detail) {
  auto text = progressText(phase, fraction, detail);
  switch (mode_) {
    case Mode::json: {
      nlohmann::json fields{{"buildID", buildID}, {"phase", phase}, {"detail", detail}};
      if (fraction) fields["progress"] = *fraction;
      emit("buildStatus", std::move(fields), text);
      return;
    }
    case Mode::plain: std::fprintf(out_, "%s\n", text.c_str()); break;
    case Mode::terminal:
      // Carriage return and erase to the end of the line: the line is rewritten in place.
      std::fprintf(out_, "\r\033[K%s", text.c_str());
      progressLineOpen_ = true;
      break;
  }
  std::fflush(out_);
}

void PhoneOutput::error(const std::string& text) {
  endProgressLine();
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
  if (!progressLineOpen_) return;
  std::fprintf(out_, "\n");
  progressLineOpen_ = false;
}

}  // namespace phone
