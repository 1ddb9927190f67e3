// One million lines of output read through ProcessRunner::stream, beside a plain blocking read loop
// over the same output. The producer is cat of a prepared file, so both sides measure the reading,
// not the writing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "LarkspireServer/Host/ProcessRunner.hpp"

namespace {

constexpr std::size_t lineCount = 1'000'000;

const std::filesystem::path& outputFile() {
  static const std::filesystem::path path = [] {
    char pattern[] = "/tmp/larkspire-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    auto file = dir / "output.txt";
    std::ofstream out(file, std::ios::binary);
    char line[96];
    for (std::size_t i = 0; i < lineCount; ++i) {
      int n = std::snprintf(line, sizeof line,
                            "CompileC /tmp/Build/Objects/File%07zu.o File%07zu.swift (in target 'App')\n", i, i);
      out.write(line, n);
    }
    return file;
  }();
  return path;
}

void cleanUp() {
  std::error_code ec;
  std::filesystem::remove_all(outputFile().parent_path(), ec);
}

tw::Task<std::size_t> drain(tw::AsyncStream<lark::ProcessEvent> stream) {
  std::size_t lines = 0;
  while (auto e = co_await stream.next())
    if (e->kind != lark::ProcessEvent::Kind::exited) {
      benchmark::DoNotOptimize(e->line.data());
      ++lines;
    }
  co_return lines;
}

tw::Task<std::size_t> drainBatches(tw::AsyncStream<lark::ProcessEvent> stream) {
  std::size_t lines = 0;
  for (;;) {
    auto batch = co_await stream.nextBatch();
    if (batch.empty()) break;
    for (auto& e : batch)
      if (e.kind != lark::ProcessEvent::Kind::exited) {
        benchmark::DoNotOptimize(e.line.data());
        ++lines;
      }
  }
  co_return lines;
}

template <bool batched>
void ProcessRunnerStreamImpl(benchmark::State& state) {
  const auto& file = outputFile();
  std::size_t total = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    lark::ProcessRunner runner(io.get_executor());
    std::size_t lines = 0;
    auto stream = runner.stream(lark::Command{"/bin/cat", {file.string()}});
    boost::asio::co_spawn(io, batched ? drainBatches(stream) : drain(stream),
                          [&](std::exception_ptr, std::size_t n) { lines = n; });
    io.run();
    if (lines != lineCount) state.SkipWithError("lines lost");
    total += lines;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void ProcessRunnerStream(benchmark::State& state) { ProcessRunnerStreamImpl<false>(state); }
// The consumer takes every event buffered at once: one suspension per read instead of per line.
// The main figure against BlockingReadLoop, since consumers that care about speed read this way.
void ProcessRunnerStreamBatched(benchmark::State& state) { ProcessRunnerStreamImpl<true>(state); }

// The same output read with blocking read() into lines, the least a line reader must do.
void BlockingReadLoop(benchmark::State& state) {
  const auto& file = outputFile();
  std::size_t total = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string path = file.string();
    char cat[] = "/bin/cat";
    char* argv[] = {cat, path.data(), nullptr};
    pid_t pid;
    ::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    std::size_t lines = 0;
    std::string pending;
    static char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      const char* p = buffer;
      const char* end = buffer + n;
      while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
        pending.append(p, lf);
        std::string line = std::move(pending);
        benchmark::DoNotOptimize(line.data());
        pending.clear();
        ++lines;
        p = lf + 1;
      }
      pending.append(p, end);
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (lines != lineCount) state.SkipWithError("lines lost");
    total += lines;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// The consumer's share: the same number of line events taken from an already filled stream.
void AsyncStreamNextOnly(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tw::AsyncStream<lark::ProcessEvent> stream;
    for (std::size_t i = 0; i < lineCount; ++i) stream.yield(lark::ProcessEvent::stdOut("x"));
    stream.yield(lark::ProcessEvent::exited(0));
    stream.finish();
    state.ResumeTiming();
    boost::asio::io_context io;
    std::size_t lines = 0;
    boost::asio::co_spawn(io, drain(stream), [&](std::exception_ptr, std::size_t n) { lines = n; });
    io.run();
    total += lines;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK(AsyncStreamNextOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BlockingReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ProcessRunnerStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ProcessRunnerStreamBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Makes the file first, so that its path (a function's static) is destroyed after this runs;
// otherwise the clean-up reads a destroyed path and the file stays behind in /tmp.
struct CleanUpAtExit {
  CleanUpAtExit() { outputFile(); }
  ~CleanUpAtExit() { cleanUp(); }
} cleanUpAtExit;

}  // namespace
