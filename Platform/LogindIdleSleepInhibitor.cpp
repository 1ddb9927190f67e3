/*
 * Holds off sleep through logind: acquire asks for a lock over the system bus and hands back a
 * file descriptor, and the inhibition lasts until release closes it. The bus connection serves one
 * call only and is dropped before acquire returns.
 */
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/IdleSleepInhibitor.hpp"

namespace platform {

int LogindIdleSleepInhibitor::acquire(const Request& request, LockID& lock) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return r;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", request.what.c_str(), request.who.c_str(),
                         request.why.c_str(), request.mode.c_str());
  if (r >= 0) {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0) {
      // The reply owns its descriptor; the lock lives in our own copy.
      int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      // Being close-on-exec, the copy cannot pass to an executed child and keep the lock alive
      // there.
      if (own < 0)
        r = -errno;
      else
        lock = own, r = 0;
    }
  }
  // Failed calls arrive here too; these three accept a null reply and an unset error.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r;
}

void LogindIdleSleepInhibitor::release(LockID lock) {
  if (lock >= 0) ::close(lock);
}

std::shared_ptr<IdleSleepInhibitor> makeIdleSleepInhibitor() { return std::make_shared<LogindIdleSleepInhibitor>(); }

}  // namespace platform
