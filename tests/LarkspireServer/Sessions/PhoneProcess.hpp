/*
 * Starts the phone program as a child process and lets the caller poll it without blocking. The
 * child writes to two files, one for each output stream, which the reading methods open afresh at
 * each call, so they also work while it runs. finished() must be called to learn that it has
 * ended; status() only repeats what that found.
 */
#pragma once
// Runs the phone stand-in (Standins/phone) as a separate process for one command, with its JSON
// lines collected in a file, while the caller keeps its own main loop turning.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace transporttest {

class PhoneProcess {
 public:
  static std::filesystem::path binary() {
    return std::filesystem::path(LARKSPIRE_BINARY_DIR) / "Standins" / "phone" / "tidewell-phone";
  }

  // Starts `tidewell-phone --json <args>`; its standard output goes to `output`.
  PhoneProcess(std::vector<std::string> args, std::filesystem::path output) : output_(std::move(output)) {
    std::vector<std::string> all = {binary().string(), "--json"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into `all`, which must not change before exec; the null ends the list.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Descriptors from 3 up are closed so the phone does not hold the test's sockets open. Exit
    // status 127 means the program could not be started.
    if (pid_ == 0) {
      int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      int err = ::open((output_.string() + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PhoneProcess() {
    // Once the status is collected, the process number may belong to another process and must not
    // be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int s = 0;
      ::waitpid(pid_, &s, 0);
    }
  }
  PhoneProcess(const PhoneProcess&) = delete;
  PhoneProcess& operator=(const PhoneProcess&) = delete;

  // Whether it has ended; collects its status once it has.
  bool finished() {
    if (status_) return true;
    int s = 0;
    // waitpid gives 0 while the child runs. Exit code 3 stays 3; a death by SIGKILL, signal 9,
    // becomes 137.
    if (::waitpid(pid_, &s, WNOHANG) == pid_) status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return status_.has_value();
  }
  int status() const { return status_.value_or(-1); }

  // Its JSON lines so far.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(larktest::readText(output_));
    for (std::string line; std::getline(in, line);) {
      // A last line still being written does not parse and is skipped; a later call picks it up.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& line : lines())
      if (line.value("event", "") == name) out.push_back(line);
    return out;
  }
  bool saw(const std::string& name) const { return !events(name).empty(); }
  std::string errorOutput() const {
    std::error_code ec;
    if (!std::filesystem::exists(output_.string() + ".stderr", ec)) return {};
    return larktest::readText(output_.string() + ".stderr");
  }
  std::string transcript() const { return larktest::readText(output_) + errorOutput(); }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace transporttest
