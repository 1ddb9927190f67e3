/*
 * Prepares spawn attributes that give a child process a fresh signal state.
 */
#include "Platform/SpawnAttributes.hpp"

#include <csignal>

namespace platform {

void initSpawnAttributes(posix_spawnattr_t& attributes, short extraFlags) {
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these two flags posix_spawn ignores both sets; setflags replaces, so extraFlags joins
  // here.
  posix_spawnattr_setflags(&attributes,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

}  // namespace platform
