#pragma once
#include <spawn.h>

namespace platform {

// Initialises the attributes every child process starts with: no blocked signals and default
// dispositions, whatever this process ignores (SIGPIPE, for one) or blocks; `extraFlags` adds
// further POSIX_SPAWN_* flags (POSIX_SPAWN_SETSID for a detached child). The caller destroys it.
void initSpawnAttributes(posix_spawnattr_t& attributes, short extraFlags = 0);

}  // namespace platform
