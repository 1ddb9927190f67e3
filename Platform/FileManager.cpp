/*
 * Reveals a path in the desktop's file manager, or opens a target with the configured opener.
 * showItem first sends a percent-encoded URI over the session bus and, if that is switched off or
 * fails, falls back to open, which spawns the opener as a child process. The methods only read the
 * options, so calls share no changing state.
 */
#include "Platform/FileManager.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace platform {

std::string FileManager::fileURI(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15: a space (0x20) becomes %20,
  // and é in UTF-8 (0xC3 0xA9) becomes %C3%A9.
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

bool FileManager::showItemsOnBus(const std::string& uri) const {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  // sd-bus counts in microseconds, so 5000 ms become 5,000,000; the cast comes first to multiply
  // in 64 bits.
  sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(options_.busTimeoutMilliseconds) * 1000);
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The chain stops at the first failing step, leaving call or reply null, which the unref
  // functions accept.
  bool ok = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems") >= 0 &&
            sd_bus_message_append_strv(call, std::vector<char*>{const_cast<char*>(uri.c_str()), nullptr}.data()) >= 0 &&
            sd_bus_message_append(call, "s", "") >= 0 && sd_bus_call(bus, call, 0, &error, &reply) >= 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return ok;
}

bool FileManager::showItem(const std::filesystem::path& path) const {
  if (options_.useSessionBus && showItemsOnBus(fileURI(path))) return true;
  std::filesystem::path parent = path.parent_path();
  return open(parent.empty() ? path.string() : parent.string());
}

bool FileManager::open(const std::string& target) const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child keeps only descriptors 0 to 2, so it cannot hold the caller's files or sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv{const_cast<char*>(options_.opener.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, options_.opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only a failed start is reported; the opener's own exit status is dropped.
  if (rc != 0) return false;
  // The opener hands over to the application and ends; reap it without making the caller wait.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform
