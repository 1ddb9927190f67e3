// Times one run of a stand-in tool for the benchmarks: started under a tool's name (a link named
// xcrun, xcodebuild, ...), it runs the tool of that name in $TOOL_TIMER_TOOLS with the same
// arguments and appends "<start ns> <end ns> <tool> <arguments>" to $TOOL_TIMER_LOG, the times on
// the wall clock. Compiled, not a shell script: what it adds to every launch is the measurement's
// own cost, and it must stay small against what is measured.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long wallNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const long long started = wallNanoseconds();
  const char* tools = std::getenv("TOOL_TIMER_TOOLS");
  const char* log = std::getenv("TOOL_TIMER_LOG");
  if (!tools || !log) {
    std::fprintf(stderr, "tool-timer: TOOL_TIMER_TOOLS and TOOL_TIMER_LOG must be set\n");
    return 127;
  }
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash ? slash + 1 : argv[0];
  const std::string real = std::string(tools) + "/" + name;

  const pid_t child = fork();
  if (child < 0) {
    std::perror("tool-timer: fork");
    return 127;
  }
  if (child == 0) {
    argv[0] = const_cast<char*>(real.c_str());
    execv(real.c_str(), argv);
    std::perror(("tool-timer: " + real).c_str());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const long long ended = wallNanoseconds();

  std::string line = std::to_string(started) + " " + std::to_string(ended) + " " + name;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  if (FILE* out = std::fopen(log, "a")) {
    std::fputs(line.c_str(), out);
    std::fclose(out);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
