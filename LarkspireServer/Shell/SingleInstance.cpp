#include "LarkspireServer/Shell/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "LarkspireServer/Host/Logger.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Crypto.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

namespace fs = std::filesystem;

namespace {

constexpr const char* lockName = "instance.lock";
constexpr const char* showRequest = "show\n";
constexpr std::size_t socketPathLimit = 4096;

bool socketAddress(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Copies on other data folders may share the scratch folder: each data folder has a socket name
// of its own.
fs::path socketPathFor(const fs::path& dataFolder, const fs::path& socketFolder) {
  auto digest = tw::crypto::sha256(tw::toBytes(dataFolder.string()));
  return socketFolder / ("instance-" + tw::hexString(std::span<const std::uint8_t>(digest).first(8)) + ".sock");
}

SingleInstance::LockFailed lockFailed(const fs::path& path, const std::string& reason) {
  return SingleInstance::LockFailed("Larkspire cannot make sure that it runs only once: could not lock " +
                                    path.string() + ": " + reason + ".");
}

}  // namespace

SingleInstance::SingleInstance(int lockFD, fs::path socketPath) : lockFD_(lockFD), socketPath_(std::move(socketPath)) {}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : lockFD_(std::exchange(other.lockFD_, -1)),
      listenFD_(std::exchange(other.listenFD_, -1)),
      socketPath_(std::move(other.socketPath_)),
      listener_(std::move(other.listener_)) {
  wakeFD_[0] = std::exchange(other.wakeFD_[0], -1);
  wakeFD_[1] = std::exchange(other.wakeFD_[1], -1);
}

std::optional<SingleInstance> SingleInstance::acquire(const fs::path& dataFolder, const fs::path& socketFolder) {
  const auto path = dataFolder / lockName;
  std::error_code ec;
  if (!platform::createDirectories(dataFolder, 0700, ec)) throw lockFailed(path, ec.message());
  // Never through a link, and never anything but a plain file of ours: a planted name must not
  // decide whether two copies share the data.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    int error = errno;
    throw lockFailed(path, std::strerror(error));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    throw lockFailed(path, "it is not a plain file of this user");
  }
  int rc = 0;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw lockFailed(path, std::strerror(error));
  }
  // Whatever a dead copy wrote there (its socket) is stale now.
  if (::ftruncate(fd, 0) != 0) {
  }
  return SingleInstance(fd, socketPathFor(dataFolder, socketFolder));
}

bool SingleInstance::tellRunningCopy(const fs::path& dataFolder) {
  // The running copy wrote its socket's path into the lock file.
  int lock = ::open((dataFolder / lockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (lock < 0) return false;
  std::string text(socketPathLimit, '\0');
  auto n = ::pread(lock, text.data(), text.size(), 0);
  ::close(lock);
  if (n <= 0) return false;
  text.resize(static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\n'));
  const fs::path socketPath = text;
  sockaddr_un address;
  if (!socketPath.is_absolute() || !socketAddress(socketPath, address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool told =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, showRequest, std::strlen(showRequest), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(showRequest));
  ::close(fd);
  return told;
}

void SingleInstance::listen(std::function<void()> onShow) {
  if (listener_ || lockFD_ < 0) return;
  const auto& path = socketPath_;
  sockaddr_un address;
  if (!socketAddress(path, address)) {
    Logger::app().error("Could not listen on {}: the path is too long", path.string());
    return;
  }
  // The lock is ours, and only copies on this data folder use this name: a socket file left there
  // is a dead copy's.
  ::unlink(path.c_str());
  listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0 || ::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFD_, 4) != 0 || ::pipe2(wakeFD_, O_CLOEXEC) != 0) {
    int error = errno;
    Logger::app().error("Could not listen on {}: {}", path.string(), std::strerror(error));
    return;
  }
  const auto line = path.string() + "\n";
  if (::pwrite(lockFD_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    int error = errno;
    Logger::app().error("Could not note the show socket in the lock file: {}", std::strerror(error));
  }
  listener_ = std::make_unique<std::thread>([fd = listenFD_, wake = wakeFD_[0], onShow = std::move(onShow), path] {
    constexpr auto kFirstPause = std::chrono::milliseconds(10), kLongestPause = std::chrono::milliseconds(1000);
    auto pause = kFirstPause;
    std::size_t failures = 0;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        int error = errno;
        if (error == EINTR) continue;
        // The waiting connection stays in the backlog, so the next accept fails at once as well:
        // pause (still woken by the end), doubling up to the limit, and log once per run.
        if (failures++ == 0)
          Logger::app().error("Could not accept on {}: {}; retrying with a pause", path.string(), std::strerror(error));
        pollfd ending{wake, POLLIN, 0};
        if (::poll(&ending, 1, static_cast<int>(pause.count())) > 0) return;
        pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      if (failures > 0) {
        Logger::app().info("Accepting on {} again after {} failed accepts", path.string(), failures);
        failures = 0;
        pause = kFirstPause;
      }
      // Only the same user can reach the private folder; read one short request.
      pollfd in{client, POLLIN, 0};
      char buffer[16] = {};
      if (::poll(&in, 1, 1000) > 0 && ::recv(client, buffer, sizeof buffer - 1, 0) > 0 &&
          std::strncmp(buffer, showRequest, std::strlen(showRequest)) == 0)
        onShow();
      ::close(client);
    }
  });
}

SingleInstance::~SingleInstance() {
  if (listener_) {
    char byte = 0;
    if (::write(wakeFD_[1], &byte, 1) < 0) {
    }
    listener_->join();
    ::unlink(socketPath_.c_str());
  }
  for (int fd : {listenFD_, wakeFD_[0], wakeFD_[1], lockFD_})
    if (fd >= 0) ::close(fd);
}

}  // namespace lark
