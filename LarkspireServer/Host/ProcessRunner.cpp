#include "LarkspireServer/Host/ProcessRunner.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <type_traits>

#include "TidewellKit/Support/LineDecoding.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"

extern char** environ;

namespace lark {

namespace asio = boost::asio;

namespace {

// What a value of each kind of stream weighs against the backlog limit: its text and itself.
std::size_t weightOf(const ProcessEvent& event) { return sizeof(ProcessEvent) + event.line.size(); }
std::size_t weightOf(const ProcessOutput& output) { return sizeof(ProcessOutput) + output.text.size(); }

// One run's shared state: the two pipe readers, the exit watch and the grace timer. The asio
// objects (and the fields of the grace) are used only on the run's strand; `state` is behind its
// mutex as well, since the producer end of the stream is handed events outside it. `Output` is
// what the stream carries: one ProcessEvent per line, or one ProcessOutput per read.
template <class Output>
struct RunState {
  struct State {
    ProcessRunner::LineSplitter stdoutLines;
    ProcessRunner::LineSplitter stderrLines;
    int openPipes = 2;
    std::optional<std::int32_t> exitCode;
    bool finished = false;
  };

  RunState(const tw::Executor& executor, std::chrono::nanoseconds grace)
      : continuation(ProcessRunner::backlogLimit, [](const Output& value) { return weightOf(value); }),
        strand(asio::make_strand(executor)),
        out(strand),
        err(strand),
        exitWatch(strand),
        graceTimer(strand),
        grace(grace) {}

  std::mutex mutex;
  State state;
  tw::AsyncStream<Output> continuation;

  asio::strand<tw::Executor> strand;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor exitWatch;
  asio::steady_timer graceTimer;
  std::chrono::nanoseconds grace;
  std::shared_ptr<ChildProcess> child;

  // The grace after the exit counts only while the pipes are read: output that waits for the
  // consumer is not lost to it. `graceLeft` is set at the exit; `graceRound` tells a timer that
  // was paused (or is done) from the running one.
  int heldBack = 0;  // pipes not read until the consumer has taken some
  std::optional<std::chrono::nanoseconds> graceLeft;
  std::chrono::steady_clock::time_point graceFrom;
  bool graceRunning = false;
  unsigned graceRound = 0;

  // A batch consumer takes what a whole (enlarged) pipe holds in one read; a line consumer gets
  // its lines one by one anyway.
  static constexpr bool batched = std::is_same_v<Output, ProcessOutput>;
  static constexpr std::size_t pipeCapacity = batched ? 1024 * 1024 : 0;
  static constexpr std::size_t chunkSize = batched ? pipeCapacity : 64 * 1024;
  std::array<std::uint8_t, chunkSize> outChunk;
  std::array<std::uint8_t, chunkSize> errChunk;
};

enum class Pipe { out, err };

// How the lines of one read and the last ones reach each kind of stream.
void takeOutput(ProcessRunner::LineSplitter& lines, std::span<const std::uint8_t> chunk, ProcessEvent::Kind kind,
                std::vector<ProcessEvent>& events) {
  lines.feed(chunk, kind, events);
}
void takeOutput(ProcessRunner::LineSplitter& lines, std::span<const std::uint8_t> chunk, ProcessEvent::Kind kind,
                std::vector<ProcessOutput>& batches) {
  std::string text;
  lines.feed(chunk, text);
  if (!text.empty()) batches.push_back({kind, std::move(text), 0});
}
ProcessEvent lastLine(ProcessEvent::Kind kind, std::string line, ProcessEvent*) { return {kind, std::move(line), 0}; }
ProcessOutput lastLine(ProcessEvent::Kind kind, std::string line, ProcessOutput*) {
  line += '\n';
  return {kind, std::move(line), 0};
}
ProcessEvent exitOf(std::int32_t status, ProcessEvent*) { return ProcessEvent::exited(status); }
ProcessOutput exitOf(std::int32_t status, ProcessOutput*) { return {ProcessEvent::Kind::exited, {}, status}; }


template <class Output>
void finishIfDone(const std::shared_ptr<RunState<Output>>& st, bool forced) {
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
  constexpr Output* tag = nullptr;
  if (lastOut) st->continuation.yield(lastLine(ProcessEvent::Kind::stdOut, std::move(*lastOut), tag));
  if (lastErr) st->continuation.yield(lastLine(ProcessEvent::Kind::stdErr, std::move(*lastErr), tag));
  st->continuation.yield(exitOf(exitCode, tag));
  st->continuation.finish();
  // Nothing is left for the grace timer to do; let it go so the run's state is freed now.
  st->graceLeft.reset();
  if (!forced) st->graceTimer.cancel();
}

// Runs the grace timer for what is left of the grace, unless a pipe waits for the consumer.
template <class Output>
void startGrace(const std::shared_ptr<RunState<Output>>& st) {
  if (!st->graceLeft || st->graceRunning || st->heldBack > 0) return;
  st->graceRunning = true;
  st->graceFrom = std::chrono::steady_clock::now();
  const unsigned round = ++st->graceRound;
  st->graceTimer.expires_after(*st->graceLeft);
  st->graceTimer.async_wait([st, round](boost::system::error_code ec) {
    if (ec || round != st->graceRound) return;
    st->graceRunning = false;
    boost::system::error_code ignored;
    st->out.close(ignored);
    st->err.close(ignored);
    finishIfDone(st, true);
  });
}

// A pipe stops being read until the consumer has taken some: the grace stops counting.
template <class Output>
void holdBack(const std::shared_ptr<RunState<Output>>& st) {
  ++st->heldBack;
  if (!st->graceRunning) return;
  const auto spent = std::chrono::steady_clock::now() - st->graceFrom;
  st->graceLeft = std::max(std::chrono::nanoseconds(0), *st->graceLeft - spent);
  st->graceRunning = false;
  ++st->graceRound;
  st->graceTimer.cancel();
}

template <class Output>
void release(const std::shared_ptr<RunState<Output>>& st) {
  --st->heldBack;
  startGrace(st);
}

template <class Output>
void readPipe(std::shared_ptr<RunState<Output>> st, Pipe pipe) {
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
        std::vector<Output> output;
        {
          std::lock_guard lock(st->mutex);
          if (!st->state.finished) {
            auto& lines = pipe == Pipe::out ? st->state.stdoutLines : st->state.stderrLines;
            auto& chunk = pipe == Pipe::out ? st->outChunk : st->errChunk;
            const auto kind = pipe == Pipe::out ? ProcessEvent::Kind::stdOut : ProcessEvent::Kind::stdErr;
            takeOutput(lines, std::span<const std::uint8_t>(chunk.data(), n), kind, output);
          }
        }
        // In order, and outside the lock.
        st->continuation.yieldAll(std::move(output));
        if (st->continuation.hasRoom()) {
          readPipe(std::move(st), pipe);
          return;
        }
        holdBack(st);
        auto resume = [st, pipe] {
          asio::post(st->strand, [st, pipe] {
            release(st);
            readPipe(st, pipe);
          });
        };
        st->continuation.whenRoom(std::move(resume));
      });
}

template <class Output>
void terminated(const std::shared_ptr<RunState<Output>>& st, std::int32_t status) {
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
  st->graceLeft = st->grace;
  startGrace(st);
}

template <class Output>
void watchExit(std::shared_ptr<RunState<Output>> st) {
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

template <class Output>
tw::AsyncStream<Output> ProcessRunner::start(const Command& command, std::shared_ptr<ProcessHandle> handle) const {
  auto st = std::make_shared<RunState<Output>>(executor_, timing_.exitGrace);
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
                                               .workingDirectory = std::nullopt,
                                               .pipeCapacity = RunState<Output>::pipeCapacity};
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

tw::AsyncStream<ProcessEvent> ProcessRunner::stream(const Command& command,
                                                    std::shared_ptr<ProcessHandle> handle) const {
  return start<ProcessEvent>(command, std::move(handle));
}

tw::AsyncStream<ProcessOutput> ProcessRunner::streamOutput(const Command& command,
                                                           std::shared_ptr<ProcessHandle> handle) const {
  return start<ProcessOutput>(command, std::move(handle));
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


void ProcessRunner::LineSplitter::feed(std::span<const std::uint8_t> chunk, std::string& text) {
  const std::uint8_t* data = chunk.data();
  const std::size_t size = chunk.size();
  std::size_t pos = 0;
  if (dropping_ || !pending_.empty()) {
    auto* lf = static_cast<const std::uint8_t*>(std::memchr(data, '\n', size));
    const std::size_t head = lf ? static_cast<std::size_t>(lf - data) : size;
    if (dropping_) {
      // The tail of a cut line goes up to its line feed.
    } else if (pending_.size() + head > limit_) {
      pending_.insert(pending_.end(), data, data + (limit_ - pending_.size()));
      appendCut(pending_.data(), pending_.size(), text);
      pending_.clear();
      dropping_ = true;
    } else {
      pending_.insert(pending_.end(), data, data + head);
      if (lf) {
        tw::appendDecodedLine(pending_, text);
        text += '\n';
        pending_.clear();
      }
    }
    if (!lf) return;
    dropping_ = false;
    pos = head + 1;
  }
  // The complete lines end at the read's last line feed; what follows it waits for the next read.
  auto* last = static_cast<const std::uint8_t*>(::memrchr(data + pos, '\n', size - pos));
  const std::size_t end = last ? static_cast<std::size_t>(last - data) + 1 : pos;
  appendLines(data + pos, end - pos, text);
  if (size - end > limit_) {
    appendCut(data + end, limit_, text);
    dropping_ = true;
  } else {
    pending_.assign(data + end, data + size);
  }
}

void ProcessRunner::LineSplitter::appendLines(const std::uint8_t* data, std::size_t size, std::string& text) const {
  // A read no longer than the limit holds no line to cut: the usual case, as the runner reads.
  if (size <= limit_) {
    tw::appendDecodedLines(std::span<const std::uint8_t>(data, size), text);
    return;
  }
  std::size_t pos = 0;
  while (pos < size) {
    auto* lf = static_cast<const std::uint8_t*>(std::memchr(data + pos, '\n', size - pos));
    const std::size_t length = static_cast<std::size_t>(lf - data) - pos;
    if (length > limit_) {
      appendCut(data + pos, limit_, text);
    } else {
      tw::appendDecodedLine(std::span<const std::uint8_t>(data + pos, length), text);
      text += '\n';
    }
    pos += length + 1;
  }
}

void ProcessRunner::LineSplitter::appendCut(const std::uint8_t* data, std::size_t size, std::string& text) const {
  // Cut before a character whose bytes the limit splits, not through it.
  std::size_t start = size;
  while (start > 0 && size - start < 4 && (data[start - 1] & 0xC0) == 0x80) --start;
  if (start > 0) {
    const std::uint8_t lead = data[start - 1];
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > size - (start - 1)) size = start - 1;
  }
  tw::appendDecodedLine(std::span<const std::uint8_t>(data, size), text);
  text += cutLineMark;
  text += '\n';
}

void ProcessRunner::LineSplitter::feed(std::span<const std::uint8_t> chunk, ProcessEvent::Kind kind,
                                       std::vector<ProcessEvent>& events) {
  scratch_.clear();
  feed(chunk, scratch_);
  // Room for as many lines as the last read had: one allocation, no growth, most of the time.
  const std::size_t firstEvent = events.size();
  events.reserve(firstEvent + lastLineCount_ + 1);
  tw::forEachLine(scratch_, [&](std::string_view line) { events.push_back({kind, std::string(line), 0}); });
  lastLineCount_ = events.size() - firstEvent;
}

std::optional<std::string> ProcessRunner::LineSplitter::finish() {
  dropping_ = false;  // a cut line was handed on when it passed the limit
  if (pending_.empty()) return std::nullopt;
  auto line = tw::decodeLine(pending_);
  pending_.clear();
  return line;
}

}  // namespace lark
