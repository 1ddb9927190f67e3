#include "LarkspireServer/Host/ProcessRunner.hpp"

#include <signal.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>

#include "TidewellKit/Support/LineDecoding.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"

extern char** environ;

namespace lark {

namespace asio = boost::asio;

namespace {

// One run's shared state: the two pipe readers, the exit watch and the grace timer. The asio
// objects are used only on the run's strand; `state` is behind its mutex as well, since the
// producer end of the stream is handed events outside it.
struct RunState {
  struct State {
    ProcessRunner::LineSplitter stdoutLines;
    ProcessRunner::LineSplitter stderrLines;
    int openPipes = 2;
    std::optional<std::int32_t> exitCode;
    bool finished = false;
  };

  RunState(const tw::Executor& executor, std::chrono::nanoseconds grace)
      : strand(asio::make_strand(executor)),
        out(strand),
        err(strand),
        exitWatch(strand),
        graceTimer(strand),
        grace(grace) {}

  std::mutex mutex;
  State state;
  tw::AsyncStream<ProcessEvent> continuation;

  asio::strand<tw::Executor> strand;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor exitWatch;
  asio::steady_timer graceTimer;
  std::chrono::nanoseconds grace;
  std::shared_ptr<ChildProcess> child;

  static constexpr std::size_t chunkSize = 64 * 1024;
  std::array<std::uint8_t, chunkSize> outChunk;
  std::array<std::uint8_t, chunkSize> errChunk;
};

enum class Pipe { out, err };


void finishIfDone(const std::shared_ptr<RunState>& st, bool forced) {
  std::optional<std::string> lastOut, lastErr;
  std::int32_t exitCode = 0;
  {
    std::lock_guard lock(st->mutex);
    auto& s = st->state;
    if (s.finished || !s.exitCode || (!forced && s.openPipes > 0)) return;
    s.finished = true;
    exitCode = *s.exitCode;
    lastOut = s.stdoutLines.finish();
    lastErr = s.stderrLines.finish();
  }
  if (lastOut) st->continuation.yield(ProcessEvent::stdOut(std::move(*lastOut)));
  if (lastErr) st->continuation.yield(ProcessEvent::stdErr(std::move(*lastErr)));
  st->continuation.yield(ProcessEvent::exited(exitCode));
  st->continuation.finish();
  // Nothing is left for the grace timer to do; let it go so the run's state is freed now.
  if (!forced) st->graceTimer.cancel();
}

void readPipe(std::shared_ptr<RunState> st, Pipe pipe) {
  auto& descriptor = pipe == Pipe::out ? st->out : st->err;
  auto& chunk = pipe == Pipe::out ? st->outChunk : st->errChunk;
  descriptor.async_read_some(
      asio::buffer(chunk), [st = std::move(st), pipe](boost::system::error_code ec, std::size_t n) mutable {
        auto& descriptor = pipe == Pipe::out ? st->out : st->err;
        if (ec == asio::error::operation_aborted) return;  // removed by the grace timer
        if (ec || n == 0) {
          // End of file (or a read error, which ends the pipe the same way).
          boost::system::error_code ignored;
          descriptor.close(ignored);
          {
            std::lock_guard lock(st->mutex);
            --st->state.openPipes;
          }
          finishIfDone(st, false);
          return;
        }
        std::vector<ProcessEvent> events;
        {
          std::lock_guard lock(st->mutex);
          if (!st->state.finished) {
            auto& lines = pipe == Pipe::out ? st->state.stdoutLines : st->state.stderrLines;
            auto& chunk = pipe == Pipe::out ? st->outChunk : st->errChunk;
            const auto kind = pipe == Pipe::out ? ProcessEvent::Kind::stdOut : ProcessEvent::Kind::stdErr;
            lines.feed(std::span<const std::uint8_t>(chunk.data(), n), kind, events);
          }
        }
        // In order, and outside the lock.
        st->continuation.yieldAll(std::move(events));
        readPipe(std::move(st), pipe);
      });
}

void terminated(const std::shared_ptr<RunState>& st, std::int32_t status) {
  {
    std::lock_guard lock(st->mutex);
    st->state.exitCode = status;
  }
  finishIfDone(st, false);
  bool finished;
  {
    std::lock_guard lock(st->mutex);
    finished = st->state.finished;
  }
  if (finished) return;  // the timer would find nothing to do
  st->graceTimer.expires_after(st->grace);
  st->graceTimer.async_wait([st](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    st->out.close(ignored);
    st->err.close(ignored);
    finishIfDone(st, true);
  });
}

void watchExit(std::shared_ptr<RunState> st) {
  st->exitWatch.async_wait(asio::posix::stream_descriptor::wait_read,
                           [st = std::move(st)](boost::system::error_code ec) mutable {
                             if (ec == asio::error::operation_aborted) return;
                             if (auto status = st->child->reap()) {
                               boost::system::error_code ignored;
                               st->exitWatch.close(ignored);
                               terminated(st, *status);
                               return;
                             }
                             watchExit(std::move(st));
                           });
}

std::vector<std::string> environmentFor(const Command& command) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  env["NSUnbufferedIO"] = "YES";
  for (const auto& [k, v] : command.environment) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ProcessRunner::ProcessRunner(tw::Executor executor) : ProcessRunner(std::move(executor), Timing{}) {}

ProcessRunner::ProcessRunner(tw::Executor executor, Timing timing)
    : executor_(std::move(executor)), timing_(timing), processes_(platform::makeProcessLayer()) {}

tw::AsyncStream<ProcessEvent> ProcessRunner::stream(const Command& command,
                                                    std::shared_ptr<ProcessHandle> handle) const {
  auto st = std::make_shared<RunState>(executor_, timing_.exitGrace);
  auto stream = st->continuation;
  auto child = std::make_shared<ChildProcess>(executor_, timing_.stop, processes_);
  st->child = child;

  // A consumer that stops listening stops the process; any other end of the stream does nothing
  // (the process has ended by then, so the stop finds nothing to do).
  stream.setOnCancel([child] { ProcessRunner::stopProcess(child); });

  if (handle) {
    std::lock_guard lock(handle->mutex_);
    if (handle->state_.stopRequested) {
      stream.finish(std::make_exception_ptr(tw::Cancelled()));
      return stream;
    }
  }

  platform::ProcessLayer::SpawnRequest request{.executable = command.executable.string(),
                                               .arguments = command.arguments,
                                               .environment = environmentFor(command),
                                               .workingDirectory = std::nullopt};
  if (command.workingDirectory) request.workingDirectory = command.workingDirectory->string();
  platform::ProcessLayer::Spawned spawned;
  if (int rc = processes_->spawnWithPipes(request, spawned); rc != 0) {
    stream.finish(std::make_exception_ptr(ProcessRunnerError::launchFailed(command.description(), std::strerror(rc))));
    return stream;
  }
  const int watchFd = spawned.exitWatch;
  child->started(spawned.pid, spawned.pidfd);

  st->out.assign(spawned.stdoutRead);
  st->err.assign(spawned.stderrRead);
  readPipe(st, Pipe::out);
  readPipe(st, Pipe::err);
  if (watchFd >= 0) {
    st->exitWatch.assign(watchFd);
    watchExit(st);
  }

  if (handle) {
    bool stopNow;
    {
      std::lock_guard lock(handle->mutex_);
      handle->state_.process = child;
      stopNow = handle->state_.stopRequested;
    }
    // A stop requested while the process was being started is not lost.
    if (stopNow) stopProcess(child);
  }
  return stream;
}

void ProcessRunner::stopProcess(const std::shared_ptr<ChildProcess>& process) {
  if (!process || !process->signal(SIGINT)) return;
  const auto& stages = process->stopStages();
  auto terminate = std::make_shared<asio::steady_timer>(process->executor(), stages.terminateAfter);
  terminate->async_wait([terminate, process](boost::system::error_code ec) {
    if (!ec) process->signal(SIGTERM);
  });
  auto kill = std::make_shared<asio::steady_timer>(process->executor(), stages.killAfter);
  kill->async_wait([kill, process](boost::system::error_code ec) {
    if (!ec) process->signal(SIGKILL);
  });
}

tw::Task<ProcessResult> ProcessRunner::run(Command command) const {
  auto events = stream(command);
  ProcessStreamGuard guard(events);
  ProcessResult result;
  std::vector<std::string> out, err;
  while (auto event = co_await events.next()) {
    switch (event->kind) {
      case ProcessEvent::Kind::stdOut: out.push_back(std::move(event->line)); break;
      case ProcessEvent::Kind::stdErr: err.push_back(std::move(event->line)); break;
      case ProcessEvent::Kind::exited: result.exitCode = event->status; break;
    }
  }
  // A cancelled task may still see a normal end; it never gets a partial result.
  co_await tw::checkCancellation();
  auto join = [](const std::vector<std::string>& lines) {
    std::string s;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) s += '\n';
      s += lines[i];
    }
    return s;
  };
  result.stdOut = join(out);
  result.stdErr = join(err);
  co_return result;
}

tw::Task<ProcessResult> ProcessRunner::run(Command command, std::chrono::nanoseconds timeout) const {
  auto description = command.description();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
  auto makeError = [description, seconds] { return ProcessRunnerError::timedOut(description, seconds); };
  auto operation = run(std::move(command));
  auto result = co_await tw::withTimeout(timeout, std::move(operation), makeError);
  co_return result;
}


void ProcessRunner::LineSplitter::feed(std::span<const std::uint8_t> chunk, ProcessEvent::Kind kind,
                                       std::vector<ProcessEvent>& events) {
  const std::uint8_t* data = chunk.data();
  const std::size_t size = chunk.size();
  std::size_t pos = 0;
  if (!pending_.empty()) {
    auto* lf = static_cast<const std::uint8_t*>(std::memchr(data, '\n', size));
    if (!lf) {
      pending_.insert(pending_.end(), data, data + size);
      return;
    }
    pos = static_cast<std::size_t>(lf - data);
    pending_.insert(pending_.end(), data, data + pos);
    events.push_back({kind, tw::decodeLine(pending_), 0});
    pending_.clear();
    ++pos;
  }
  // Room for as many lines as the last read had (no more than this read can hold): one
  // allocation, no growth, most of the time.
  const std::size_t firstEvent = events.size();
  events.reserve(firstEvent + std::min(lastLineCount_, size - pos) + 1);
  // One ASCII check for the whole read: lines inside the ASCII run need no decoding.
  const std::size_t asciiEnd = pos + tw::asciiPrefix(data + pos, size - pos);
  while (pos < size) {
    auto* lf = static_cast<const std::uint8_t*>(std::memchr(data + pos, '\n', size - pos));
    if (!lf) break;
    auto end = static_cast<std::size_t>(lf - data);
    auto& event = events.emplace_back();
    event.kind = kind;
    if (end <= asciiEnd) {
      std::size_t len = end > pos && data[end - 1] == '\r' ? end - pos - 1 : end - pos;
      event.line = std::string(reinterpret_cast<const char*>(data + pos), len);
    } else {
      event.line = tw::decodeLine(std::span<const std::uint8_t>(data + pos, end - pos));
    }
    pos = end + 1;
  }
  lastLineCount_ = events.size() - firstEvent;
  pending_.assign(data + pos, data + size);
}

std::optional<std::string> ProcessRunner::LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  auto line = tw::decodeLine(pending_);
  pending_.clear();
  return line;
}

}  // namespace lark
