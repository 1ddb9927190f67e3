#pragma once
// Starts the development relay as a child process for tests and benchmarks, and ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace relay {

class RelayProcess {
 public:
  static std::filesystem::path binary() {
    return std::filesystem::path(LARKSPIRE_BINARY_DIR) / "Standins" / "relay" / "tidewell-relay";
  }

  // Runs the relay on loopback with the extra options; port 0 picks a free one. Returns once the
  // relay accepts connections. Its standard error goes to `errorLog` when one is given.
  explicit RelayProcess(std::vector<std::string> options = {}, std::uint16_t port = 0,
                        std::filesystem::path errorLog = {})
      : errorLog_(std::move(errorLog)) {
    launch(options, port);
  }
  ~RelayProcess() { stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Ends it at once, like a crash.
  void kill() { end(SIGKILL); }
  void stop() { end(SIGTERM); }

  // Starts it again on the same port with the same options.
  void restart() {
    end(SIGKILL);
    launch(options_, port_);
  }

 private:
  void launch(const std::vector<std::string>& options, std::uint16_t port) {
    options_ = options;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {binary().string(), "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      if (!errorLog_.empty()) {
        int err = ::open(errorLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err >= 0) {
          ::dup2(err, STDERR_FILENO);
          ::close(err);
        }
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const std::string marker = "listening on ";
    auto at = out.find(marker);
    if (at == std::string::npos) {
      end(SIGKILL);
      throw std::runtime_error("the relay did not start: " + out);
    }
    url_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }

  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::vector<std::string> options_;
  std::filesystem::path errorLog_;
  pid_t pid_ = -1;
  std::string url_;
  std::uint16_t port_ = 0;
};

}  // namespace relay
