/*
 * Starts real /bin/sh children through ProcessLayer and follows them to their end. A spawn fills
 * in a Spawned with the pid, a pidfd, an exit watch and the read ends of two pipes. The tests read
 * the pipes, wait on the watch, reap through the pidfd and then close the descriptors themselves.
 */
#include "Platform/ProcessLayer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using platform::ProcessLayer;
using Kind = ProcessLayer::Reaped::Kind;

// Blocks until each write end of the pipe is closed, or until a read fails. The count from read
// sets the length, as the buffer has no terminating zero.
std::string readAll(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
  return out;
}

// Waits on the exit watch, then reaps.
ProcessLayer::Reaped waitAndReap(ProcessLayer& layer, const ProcessLayer::Spawned& child) {
  // At most 100 rounds of 100 ms, so a stuck child costs about ten seconds. The result of poll is
  // ignored because reap decides: running and interrupted both mean another try.
  for (int i = 0; i < 100; ++i) {
    pollfd watch{child.exitWatch, POLLIN, 0};
    ::poll(&watch, 1, 100);
    auto reaped = layer.reap(child.pidfd);
    if (reaped.kind != Kind::running && reaped.kind != Kind::interrupted) return reaped;
  }
  return {};
}

void closeAll(ProcessLayer& layer, const ProcessLayer::Spawned& child) {
  // A descriptor that was never opened is -1 and is skipped.
  for (int fd : {child.pidfd, child.exitWatch, child.stdoutRead, child.stderrRead})
    if (fd >= 0) layer.closeDescriptor(fd);
}

TEST(ProcessLayerIntegration, OutputOnTwoPipesAndTheExitStatus) {
  auto layer = platform::makeProcessLayer();
  // One command checks several settings at once: $GREETING proves the environment arrived, pwd the
  // working directory, >&2 that the two pipes are separate, and 3 the exit status.
  ProcessLayer::SpawnRequest request{.executable = "/bin/sh",
                                     .arguments = {"-c", "echo \"out $GREETING\"; pwd; echo err >&2; exit 3"},
                                     .environment = {"GREETING=hello"},
                                     .workingDirectory = "/"};
  ProcessLayer::Spawned child;
  ASSERT_EQ(layer->spawnWithPipes(request, child), 0);
  EXPECT_GT(child.pid, 0);
  EXPECT_GE(child.exitWatch, 0);
  // Reading stdout to its end first works because the child writes only four bytes to stderr. A
  // child that filled the stderr pipe would block, and this read would never end.
  EXPECT_EQ(readAll(child.stdoutRead), "out hello\n/\n");
  EXPECT_EQ(readAll(child.stderrRead), "err\n");
  const auto reaped = waitAndReap(*layer, child);
  EXPECT_EQ(reaped.kind, Kind::ended);
  EXPECT_EQ(reaped.status, 3);
  // Reaped once: the second waiter finds nothing.
  EXPECT_EQ(layer->reap(child.pidfd).kind, Kind::lost);
  closeAll(*layer, child);
}

TEST(ProcessLayerIntegration, ASignalThroughTheDescriptorEndsTheChild) {
  auto layer = platform::makeProcessLayer();
  // With exec, sleep replaces the shell, so the signal hits the sleeping process itself and no
  // grandchild is left holding the pipes.
  ProcessLayer::SpawnRequest request{.executable = "/bin/sh", .arguments = {"-c", "exec sleep 30"}};
  ProcessLayer::Spawned child;
  ASSERT_EQ(layer->spawnWithPipes(request, child), 0);
  // Reaping a live child must return at once with running, not wait for it.
  EXPECT_EQ(layer->reap(child.pidfd).kind, Kind::running);
  EXPECT_TRUE(layer->signal(child.pidfd, SIGKILL));
  const auto reaped = waitAndReap(*layer, child);
  EXPECT_EQ(reaped.kind, Kind::ended);
  // For a killed child the status is the bare signal number, 9, and not the 137 a shell would
  // report. Kind is ended in both cases.
  EXPECT_EQ(reaped.status, SIGKILL);
  closeAll(*layer, child);
}

TEST(ProcessLayerIntegration, AChildThatCannotStartLeavesNothing) {
  auto layer = platform::makeProcessLayer();
  // An empty path and a missing file both come back as an ENOENT return value, with the fields of
  // child still at -1, so there is nothing to reap or close.
  for (const char* executable : {"", "/nonexistent/tool"}) {
    ProcessLayer::SpawnRequest request{.executable = executable};
    ProcessLayer::Spawned child;
    EXPECT_EQ(layer->spawnWithPipes(request, child), ENOENT) << executable;
    EXPECT_EQ(child.pid, -1);
    EXPECT_EQ(child.stdoutRead, -1);
  }
}

}  // namespace
