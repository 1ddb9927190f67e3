// Every test executable is linked with --wrap for the calls that start a process, so a test that
// starts one outside an integration suite fails and says so: CTest labels tests "integration" by
// their suite's name, and this keeps the names honest about what the tests start.
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

extern "C" {
int __real_posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                       char* const[]);
int __real_posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                        char* const[]);
pid_t __real_fork();
}

namespace {

void noteProcessStart(const char* what) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return;  // outside a test: listing, global set-up
  if (std::string(test->test_suite_name()).find("Integration") != std::string::npos) return;
  ADD_FAILURE() << test->test_suite_name() << "." << test->name() << " starts a process (" << what
                << "); a test that starts a process belongs to a suite whose name contains \"Integration\", "
                   "which carries the label integration";
}

}  // namespace

extern "C" {

int __wrap_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  noteProcessStart(path != nullptr ? path : "posix_spawn");
  return __real_posix_spawn(pid, path, actions, attr, argv, envp);
}

int __wrap_posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  noteProcessStart(file != nullptr ? file : "posix_spawnp");
  return __real_posix_spawnp(pid, file, actions, attr, argv, envp);
}

pid_t __wrap_fork() {
  noteProcessStart("fork");
  return __real_fork();
}
}
