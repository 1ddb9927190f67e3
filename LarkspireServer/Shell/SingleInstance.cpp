#include "LarkspireServer/Shell/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "LarkspireServer/Host/Logger.hpp"

namespace lark {

namespace fs = std::filesystem;

namespace {

constexpr const char* lockName = "instance.lock";
constexpr const char* socketName = "instance.sock";
constexpr const char* showRequest = "show\n";

bool socketAddress(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

SingleInstance::SingleInstance(int lockFD, fs::path folder) : lockFD_(lockFD), folder_(std::move(folder)) {}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : lockFD_(std::exchange(other.lockFD_, -1)),
      listenFD_(std::exchange(other.listenFD_, -1)),
      folder_(std::move(other.folder_)),
      listener_(std::move(other.listener_)) {
  wakeFD_[0] = std::exchange(other.wakeFD_[0], -1);
  wakeFD_[1] = std::exchange(other.wakeFD_[1], -1);
}

std::optional<SingleInstance> SingleInstance::acquire(const fs::path& folder) {
  const auto path = folder / lockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Logger::app().error("Could not open {}: {}", path.string(), std::strerror(errno));
    // Without a lock file nothing can be checked; run rather than refuse.
    return SingleInstance(-1, folder);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SingleInstance(fd, folder);
}

bool SingleInstance::tellRunningCopy(const fs::path& folder) {
  sockaddr_un address;
  if (!socketAddress(folder / socketName, address)) return false;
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
  const auto path = folder_ / socketName;
  sockaddr_un address;
  if (!socketAddress(path, address)) return;
  // The lock is ours, so a socket file left there is a dead copy's.
  ::unlink(path.c_str());
  listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0 || ::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFD_, 4) != 0 || ::pipe2(wakeFD_, O_CLOEXEC) != 0) {
    Logger::app().error("Could not listen on {}: {}", path.string(), std::strerror(errno));
    return;
  }
  listener_ = std::make_unique<std::thread>([fd = listenFD_, wake = wakeFD_[0], onShow = std::move(onShow)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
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
    ::unlink((folder_ / socketName).c_str());
  }
  for (int fd : {listenFD_, wakeFD_[0], wakeFD_[1], lockFD_})
    if (fd >= 0) ::close(fd);
}

}  // namespace lark
