/*
 * Checks what PhoneOutput writes by giving it a temporary file and comparing the exact bytes. In
 * terminal mode, progress redraws a single line, which is ended before a log line or result; in
 * plain mode, each new text gets its own line. The helpers fitted and progressText, which cut and
 * compose those texts, are tested directly.
 */
#include "Standins/phone/PhoneOutput.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <cstdio>
#include <memory>
#include <string>

namespace phone {
namespace {

// What was written to a PhoneOutput's file.
class Written {
 public:
  // The system deletes a tmpfile when it is closed, which the pointer's deleter does.
  Written() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* file() const { return file_.get(); }
  std::string text() const {
    std::fflush(file_.get());
    std::string all;
    std::rewind(file_.get());
    // Reading right up to EOF leaves the position at the end, so PhoneOutput can go on appending
    // after a check. C allows output directly after input only once EOF was met.
    for (int c; (c = std::fgetc(file_.get())) != EOF;) all.push_back(static_cast<char>(c));
    return all;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

TEST(PhoneOutputTest, TextsFitTheTerminalCountingCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string fitted;
  };
  // The limit is one less than the columns, and the ellipsis counts towards it. The first text has
  // 22 characters: 23 columns hold it whole, while 22 columns leave room for 21, which is 20
  // characters and "…". With one column the limit would be 0, yet the ellipsis still appears.
  const std::vector<Case> cases{
      {"Building 42% Compiling", 80, "Building 42% Compiling"},
      {"Building 42% Compiling", 23, "Building 42% Compiling"},  // one column stays free
      {"Building 42% Compiling", 22, "Building 42% Compili…"},
      {"Building 42% Compiling", 10, "Building…"},
      {"Starting xcodebuild…", 21, "Starting xcodebuild…"},  // "…" is one character of three bytes
      {"Starting xcodebuild…", 20, "Starting xcodebuil…"},
      {"Signing", 1, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhoneOutput::fitted(c.text, c.columns), c.fitted) << c.columns;
}

TEST(PhoneOutputTest, AProgressTextLeavesOutADetailThatOnlyRepeatsThePhase) {
  // A detail equal to the phase is dropped, 0.421 is shown as 42%, and an empty detail leaves no
  // trailing space.
  EXPECT_EQ(PhoneOutput::progressText("Cancelled", std::nullopt, "Cancelled"), "Cancelled");
  EXPECT_EQ(PhoneOutput::progressText("Building", 0.421, "Compiling"), "Building 42% Compiling");
  EXPECT_EQ(PhoneOutput::progressText("Queued", std::nullopt, ""), "Queued");
}

TEST(PhoneOutputTest, TheTerminalLineIsCutToItsWidthAndEndedBeforeAnythingElse) {
  Written out;
  // Sixteen columns leave 15 characters, which is exactly the length of "Building 50% C…".
  PhoneOutput output(PhoneOutput::Mode::terminal, out.file(), 16);
  output.progress("B", "Building", 0.5, "Compiling ContentView.swift");
  output.progress("B", "Linking", 0.8, "");
  // \r returns to the first column and \033[K erases to the end of the line, so nothing of a
  // longer text remains behind a shorter one.
  EXPECT_EQ(out.text(), "\r\033[KBuilding 50% C…\r\033[KLinking 80%");
  // A log line from another thread, then a result: each begins on a line of its own.
  output.progressLineEnder()->log(spdlog::details::log_msg("relay", spdlog::level::err, "lost"));
  // The line is already ended, so the second message adds no blank line. The line ender writes
  // only the newline, not the message.
  output.progressLineEnder()->log(spdlog::details::log_msg("relay", spdlog::level::err, "again"));
  EXPECT_EQ(out.text(), "\r\033[KBuilding 50% C…\r\033[KLinking 80%\n");
  output.progress("B", "Signing", 0.9, "");
  // The open progress line gets its newline first, then the result follows on its own line.
  output.emit("buildFinished", {}, "Succeeded");
  EXPECT_EQ(out.text(), "\r\033[KBuilding 50% C…\r\033[KLinking 80%\n\r\033[KSigning 90%\nSucceeded\n");
}

TEST(PhoneOutputTest, PlainOutputNeverWritesTheSameLineTwiceInARow) {
  Written out;
  PhoneOutput output(PhoneOutput::Mode::plain, out.file());
  // Six equal calls give one line, as only a text that differs from the line before it is written.
  for (int i = 0; i < 6; ++i) output.progress("B", "Building", std::nullopt, "Starting xcodebuild…");
  output.progress("B", "Building", std::nullopt, "Compiling ContentView.swift (App)");
  output.progress("B", "Building", std::nullopt, "Compiling ContentView.swift (App)");
  output.emit("buildFinished", {}, "Succeeded");
  // The long line is not cut: plain output goes to files and pipes.
  EXPECT_EQ(out.text(), "Building Starting xcodebuild…\nBuilding Compiling ContentView.swift (App)\nSucceeded\n");
}

}  // namespace
}  // namespace phone
