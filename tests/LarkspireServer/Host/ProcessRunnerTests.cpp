/*
 * Runs real child processes through ProcessRunner and checks the lines, exit codes and errors that
 * come back, as single events, as batches of text or as one collected result. The splitting and
 * cutting tests need no process: they feed bytes straight to the line splitter. The other tests
 * drive an io_context by hand, so pipes are read and timers fire only while runAsync or runUntil
 * is running it. Many of them rely on the short times of quickTiming and on marker files that a
 * script creates to show how far it got.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "TidewellKit/Support/LineDecoding.hpp"
#include "tests/support/TestSupport.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using lark::Command;
using lark::ProcessEvent;
using lark::ProcessResult;
using lark::ProcessRunner;
using lark::ProcessRunnerError;
using larktest::runAsync;

namespace {

using Events = std::vector<ProcessEvent>;

Command sh(const std::string& script, std::map<std::string, std::string> env = {}) {
  return Command{.executable = "/bin/sh", .arguments = {"-c", script}, .environment = std::move(env)};
}

// What a stream gave before it ended, and the exception it ended with, null after a normal end.
struct Outcome {
  Events events;
  std::exception_ptr error;
};

// Catching the exception here keeps the events that came before it; letting it escape would lose
// them.
tw::Task<Outcome> collect(tw::AsyncStream<ProcessEvent> stream) {
  Outcome o;
  try {
    while (auto e = co_await stream.next()) o.events.push_back(std::move(*e));
  } catch (...) {
    o.error = std::current_exception();
  }
  co_return o;
}

// Runs the io_context until `done` holds or the limit passes.
template <class Pred>
bool runUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit = larktest::kWaitLimit) {
  // With a predicate that is always false this simply lets the io_context work for the length of
  // the limit, which several tests use as a pause.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A context that ran out of work earlier stays stopped, and run_for would return at once without
  // this.
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Short slices, so that done is looked at again about every 5 ms.
    io.run_for(5ms);
    if (io.stopped()) io.restart();
  }
  // Asked once more, so a condition that came true in the last slice still counts.
  return done();
}

// Short stages keep the tests quick. The elapsed times checked further down, such as 200 ms for
// the grace and 300 ms for the kill, are taken from these values and must change with them.
ProcessRunner::Timing quickTiming() {
  ProcessRunner::Timing t;
  t.exitGrace = 200ms;
  t.stop.terminateAfter = 150ms;
  t.stop.killAfter = 300ms;
  return t;
}

class ProcessRunnerIntegration : public ::testing::Test {
 protected:
  // Must stay above runner, which takes its executor, so that it is also destroyed after it.
  asio::io_context io;
  ProcessRunner runner{io.get_executor(), quickTiming()};
  larktest::TempDir dir;

  Outcome streamAll(const Command& c, std::shared_ptr<lark::ProcessHandle> h = nullptr) {
    return runAsync(io, collect(runner.stream(c, std::move(h))));
  }
};

}  // namespace

// --- Line splitting and decoding ---------------------------------------------------------------

struct SplitCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in its suite.
  const char* name;
  std::vector<std::string> reads;  // bytes as they arrive, read by read
  std::vector<std::string> lines;  // the lines, the last one made from the remainder at the end
};

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, TakesLinesAtLineFeedsAndDecodesEachOnce) {
  const auto& c = GetParam();
  tw::Bytes buffer;
  std::vector<std::string> lines;
  for (const auto& read : c.reads) {
    // Taken before the read is appended, so it marks where the new bytes begin. With the reads
    // "ab", "cd", "e\nf" it is 4 at the third: the buffer becomes "abcde\nf", gives the line
    // "abcde" and keeps "f".
    auto from = buffer.size();
    buffer.insert(buffer.end(), read.begin(), read.end());
    for (auto& l : tw::splitLines(buffer, from)) lines.push_back(l);
  }
  // The remainder is decoded like any other line, so a lone carriage return after the last line
  // feed gives one empty line.
  if (!buffer.empty()) lines.push_back(tw::decodeLine(buffer));
  EXPECT_EQ(lines, c.lines);
}

// The runner's own path: lines cut straight out of each read, only the partial line kept.
TEST_P(LineSplitting, TheStreamsSplitterGivesTheSameLines) {
  const auto& c = GetParam();
  ProcessRunner::LineSplitter splitter;
  std::vector<ProcessEvent> events;
  for (const auto& read : c.reads)
    splitter.feed(std::span(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()),
                  ProcessEvent::Kind::stdErr, events);
  std::vector<std::string> lines;
  for (auto& e : events) {
    // Each event carries the kind that was passed to feed.
    EXPECT_EQ(e.kind, ProcessEvent::Kind::stdErr);
    lines.push_back(e.line);
  }
  if (auto rest = splitter.finish()) lines.push_back(*rest);
  EXPECT_EQ(lines, c.lines);
  // The remainder is handed out once; asking again gives nothing.
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

// The batch form: each read's complete lines as one text, lines ended by a line feed.
TEST_P(LineSplitting, TheBatchFormGivesTheSameLines) {
  const auto& c = GetParam();
  ProcessRunner::LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& read : c.reads) {
    std::string text;
    splitter.feed(std::span(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()), text);
    // A read that completes no line leaves the text empty, and its bytes wait in the splitter for
    // a later read.
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n') << "a batch ends with a whole line";
    }
    tw::forEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  }
  if (auto rest = splitter.finish()) lines.push_back(*rest);
  EXPECT_EQ(lines, c.lines);
}

// At most one carriage return is removed, directly before the line feed, so "x\r\r\n" keeps one.
// Invalid bytes become U+FFFD, the bytes EF BF BD. E2 82 is the start of a valid character and
// gives a single replacement; in ED A0 80, a surrogate, and C0 80, an overlong form, no two bytes
// begin a valid character, so they give three and two.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(
        SplitCase{"LastLineWithoutLineFeed", {"a\nb"}, {"a", "b"}}, SplitCase{"CrLfThenCrLf", {"a\r\n\r\n"}, {"a", ""}},
        SplitCase{"OnlyOneTrailingCrRemoved", {"x\r\r\n"}, {"x\r"}}, SplitCase{"TwoLineFeeds", {"\n\n"}, {"", ""}},
        SplitCase{"RemainderIsOneCr", {"a\n\r"}, {"a", ""}},
        SplitCase{"CrInsideALineStays", {"10%\r20%\r30%\n"}, {"10%\r20%\r30%"}},
        SplitCase{"InvalidByteReplaced",
                  {"a\xFF"
                   "b\n"},
                  {"a\xEF\xBF\xBD"
                   "b"}},
        SplitCase{"TwoByteCharacterSplitAcrossReads", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
        SplitCase{"FourByteCharacterInThreeReads", {"\xF0\x9F", "\x98", "\x80!\n"}, {"\xF0\x9F\x98\x80!"}},
        SplitCase{"TruncatedSequenceIsOneReplacement", {"\xE2\x82\n"}, {"\xEF\xBF\xBD"}},
        SplitCase{"TruncatedSequenceBeforeAscii",
                  {"\xE2\x82"
                   "a\n"},
                  {"\xEF\xBF\xBD"
                   "a"}},
        SplitCase{"SurrogateBytesEachReplaced", {"\xED\xA0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        SplitCase{"OverlongNulEachReplaced", {"\xC0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        SplitCase{"LineFeedSplitOverManyReads", {"ab", "cd", "e\nf", "g\n"}, {"abcde", "fg"}},
        SplitCase{"CrLfSplitAcrossReads", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
        SplitCase{"AsciiLinesAroundOneThatIsNot",
                  {"ok\r\ncaf\xC3\xA9\xFF\nend\r\n"},
                  {"ok", "caf\xC3\xA9\xEF\xBF\xBD", "end"}},
        SplitCase{"LongAsciiLinesThenInvalidByteLate",
                  {std::string(40, 'a') + "\n" + std::string(40, 'b') + "\x80\n"},
                  {std::string(40, 'a'), std::string(40, 'b') + "\xEF\xBF\xBD"}},
        SplitCase{"EmptyReadBetween", {"a", "", "b\n"}, {"ab"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Overlong lines -----------------------------------------------------------------------------

// With a limit of 8 bytes: a longer line is handed on with its first 8 bytes (not splitting a
// character) and the mark, its rest is dropped, and the lines after it are whole.
struct CutCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
};

// Builds the expected form of a cut line: the part that was kept, then the runner's mark.
std::string cut(const std::string& head) { return head + std::string(ProcessRunner::cutLineMark); }

class LineCutting : public ::testing::TestWithParam<CutCase> {
 protected:
  // Small enough to count the cases by hand: "01234567" just fits, "012345678" is cut.
  static constexpr std::size_t limit = 8;
  // Only a view of the string's bytes, so the string must outlive it; the test parameters do.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
};

TEST_P(LineCutting, InTheEventForm) {
  // One splitter takes all reads of a case, because it has to remember between reads that the rest
  // of a cut line is still being dropped.
  ProcessRunner::LineSplitter splitter(limit);
  std::vector<ProcessEvent> events;
  for (const auto& read : GetParam().reads) splitter.feed(bytes(read), ProcessEvent::Kind::stdOut, events);
  std::vector<std::string> lines;
  for (auto& e : events) lines.push_back(e.line);
  if (auto rest = splitter.finish()) lines.push_back(*rest);
  EXPECT_EQ(lines, GetParam().lines);
}

TEST_P(LineCutting, InTheBatchForm) {
  ProcessRunner::LineSplitter splitter(limit);
  std::vector<std::string> lines;
  for (const auto& read : GetParam().reads) {
    std::string text;
    splitter.feed(bytes(read), text);
    tw::forEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  }
  if (auto rest = splitter.finish()) lines.push_back(*rest);
  EXPECT_EQ(lines, GetParam().lines);
}

// A line is cut only once a byte beyond the limit arrives: "0123" and "4567" fill it exactly, and
// "89" makes the cut. In "0123456\xC3\xA9zz" the eighth byte is the first half of a character, so
// only seven are kept; with a three-byte character from the seventh byte on, six are kept. In
// "012345\xC3\xA9zz" the character ends exactly at byte eight and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineCutting,
    ::testing::Values(
        CutCase{"ExactlyTheLimitStaysWhole", {"01234567\n", "01234567"}, {"01234567", "01234567"}},
        CutCase{"OneByteMoreIsCut", {"012345678\nnext\n"}, {cut("01234567"), "next"}},
        CutCase{"AmongShortLinesInOneRead", {"a\n0123456789\nb\n"}, {"a", cut("01234567"), "b"}},
        CutCase{"GrowingOverManyReads", {"0123", "4567", "89", "ab", "c\nnext\n"}, {cut("01234567"), "next"}},
        CutCase{"APendingStartThenALongRead", {"012", "3456789\nx\n"}, {cut("01234567"), "x"}},
        CutCase{"ALongTailOfARead", {"a\n0123456789", "zz\nb"}, {"a", cut("01234567"), "b"}},
        CutCase{"CutAtTheEndWithoutLineFeed", {"0123456789"}, {cut("01234567")}},
        CutCase{"TheTailDroppedUpToItsLineFeedOnly", {"0123456789", "\r\nok\r\n"}, {cut("01234567"), "ok"}},
        CutCase{
            "NotThroughACharacter", {"0123456\xC3\xA9zz\n", "012345\xE2\x82\xACzz\n"}, {cut("0123456"), cut("012345")}},
        CutCase{"AWholeCharacterAtTheCutStays", {"012345\xC3\xA9zz\n"}, {cut("012345\xC3\xA9")}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Command description ------------------------------------------------------------------------

TEST(CommandDescription, QuotesOnlyPartsWithABlank) {
  // Only a space leads to quotes. A tab, a single quote and an empty argument go in as they are,
  // the empty one leaving just a trailing space, so the text cannot always be split back into the
  // same arguments.
  struct Case {
    Command command;
    std::string text;
  } cases[] = {
      {{"/usr/bin/xcrun", {"--find", "xcodebuild"}}, "/usr/bin/xcrun --find xcodebuild"},
      {{"/Applications/My Tools/xcrun", {"-project", "/Users/me/My App.xcodeproj"}},
       "'/Applications/My Tools/xcrun' -project '/Users/me/My App.xcodeproj'"},
      {{"/bin/tool", {"it's", "say \"hi\"", "a\tb", ""}}, "/bin/tool it's 'say \"hi\"' a\tb "},
      {{"/bin/tool", {}}, "/bin/tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command.description(), c.text);
}

TEST(ProcessRunnerErrorText, LaunchFailedAndTimedOut) {
  // Both factories take the finished description of the command, which goes into the message
  // unchanged.
  EXPECT_STREQ(ProcessRunnerError::launchFailed("/bin/x -a", "No such file or directory").what(),
               "Could not run /bin/x -a: No such file or directory");
  EXPECT_STREQ(ProcessRunnerError::timedOut("/usr/bin/xcrun xcodebuild -list", 180).what(),
               "/usr/bin/xcrun xcodebuild -list did not finish within 180 seconds.");
}

// --- Streaming ----------------------------------------------------------------------------------

TEST_F(ProcessRunnerIntegration, StreamsLinesThenTheExit) {
  // The shell kills itself in the last case, and the event holds plain 9, not the 137 a shell
  // would report for it.
  struct Case {
    const char* script;
    Events events;
  } cases[] = {
      {"printf 'a\\nb'", {ProcessEvent::stdOut("a"), ProcessEvent::stdOut("b"), ProcessEvent::exited(0)}},
      // Both remainders come at the end: standard output first, then standard error, then the exit.
      {"printf o; printf e >&2; exit 4",
       {ProcessEvent::stdOut("o"), ProcessEvent::stdErr("e"), ProcessEvent::exited(4)}},
      {"exit 3", {ProcessEvent::exited(3)}},
      // An end by a signal reports the signal's number.
      {"kill -9 $$", {ProcessEvent::exited(9)}},
  };
  for (const auto& c : cases) {
    auto o = streamAll(sh(c.script));
    EXPECT_FALSE(o.error) << c.script;
    EXPECT_EQ(o.events, c.events) << c.script;
  }
}

// Order is promised only within each pipe. Two separate counters therefore check the lines, and
// the two kinds may interleave in any way.
TEST_F(ProcessRunnerIntegration, EveryLineOfALongRunComesInOrderBeforeTheExit) {
  auto o = streamAll(sh("seq 1 20000; seq 1 500 >&2"));
  ASSERT_FALSE(o.error);
  // 20000 lines of output, 500 of standard error and one exit.
  ASSERT_EQ(o.events.size(), 20501u);
  EXPECT_EQ(o.events.back(), ProcessEvent::exited(0));
  int nextOut = 1, nextErr = 1;
  // Stops before the last event, the exit, which was checked above.
  for (std::size_t i = 0; i + 1 < o.events.size(); ++i) {
    const auto& e = o.events[i];
    if (e.kind == ProcessEvent::Kind::stdOut)
      EXPECT_EQ(e.line, std::to_string(nextOut++));
    else
      EXPECT_EQ(e.line, std::to_string(nextErr++));
  }
  EXPECT_EQ(nextOut, 20001);
  EXPECT_EQ(nextErr, 501);
}

// The batch stream: a line split over two writes, a carriage return apart from its line feed, a
// remainder that is one carriage return, and standard error kept apart, then the exit.
TEST_F(ProcessRunnerIntegration, TheOutputStreamGivesTheSameLinesInBatches) {
  // The pauses are there so that the parts arrive in separate reads: "a\r", then "\nb\nc", then
  // "d\r\n\r".
  auto command =
      sh("printf 'a\\r'; sleep 0.05; printf '\\nb\\nc'; sleep 0.05; printf 'd\\r\\n\\r'; printf 'e1\\ne2' >&2; "
         "exit 5");
  // The stream is taken by value so that it lives in the coroutine's frame across suspensions. The
  // lambda captures nothing, since captures would stay in the lambda object and not in that frame.
  auto collectOutput = [](tw::AsyncStream<lark::ProcessOutput> stream) -> tw::Task<std::vector<lark::ProcessOutput>> {
    std::vector<lark::ProcessOutput> all;
    while (auto o = co_await stream.next()) all.push_back(std::move(*o));
    co_return all;
  };
  auto batches = runAsync(io, collectOutput(runner.streamOutput(command)));
  ASSERT_FALSE(batches.empty());
  // The exit comes as a batch of its own, with empty text and the exit code.
  EXPECT_EQ(batches.back(), (lark::ProcessOutput{ProcessEvent::Kind::exited, {}, 5}));
  batches.pop_back();
  std::string out, err;
  for (const auto& b : batches) {
    ASSERT_NE(b.kind, ProcessEvent::Kind::exited);
    ASSERT_FALSE(b.text.empty());
    EXPECT_EQ(b.text.back(), '\n');
    (b.kind == ProcessEvent::Kind::stdOut ? out : err) += b.text;
  }
  // The c and d from two writes join into one line, and the final lone carriage return becomes an
  // empty line. A remainder gets a line feed too, here as in the "e2\n" of standard error.
  EXPECT_EQ(out, "a\nb\ncd\n\n");
  EXPECT_EQ(err, "e1\ne2\n");
  // The line form of the same run.
  auto o = streamAll(command);
  Events lines;
  for (auto& e : o.events)
    if (e.kind == ProcessEvent::Kind::stdOut) lines.push_back(e);
  EXPECT_EQ(lines, (Events{ProcessEvent::stdOut("a"), ProcessEvent::stdOut("b"), ProcessEvent::stdOut("cd"),
                           ProcessEvent::stdOut("")}));
}

// A line without end costs no more than the limit: its first MiB comes marked as cut, and the
// stream and the lines after it go on as usual, in both forms of the stream.
TEST_F(ProcessRunnerIntegration, AnOverlongLineIsCutAndTheLinesAfterItAreWhole) {
  // Five million letters without a line feed, ended by the first echo. The "tail" on standard
  // error has no line feed, so it is a remainder and comes after all standard output, which fixes
  // the order expected below.
  auto command = sh("head -c 5000000 /dev/zero | tr '\\0' a; echo; echo next; printf 'tail' >&2");
  const std::string first = cut(std::string(ProcessRunner::lineLimit, 'a'));
  auto o = streamAll(command);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.events, (Events{ProcessEvent::stdOut(first), ProcessEvent::stdOut("next"), ProcessEvent::stdErr("tail"),
                              ProcessEvent::exited(0)}));

  auto collectText = [](tw::AsyncStream<lark::ProcessOutput> stream) -> tw::Task<std::string> {
    std::string out;
    while (auto o = co_await stream.next())
      if (o->kind == ProcessEvent::Kind::stdOut) out += o->text;
    co_return out;
  };
  EXPECT_EQ(runAsync(io, collectText(runner.streamOutput(command))), first + "\nnext\n");
}

// A consumer that falls behind stops the reading: the child waits in its writes (it has not got
// to its last command), and once the consumer goes on every byte arrives, in order.
TEST_F(ProcessRunnerIntegration, AConsumerThatFallsBehindMakesTheChildWaitAndLosesNothing) {
  // Created by the script only after the whole pipeline has ended, so its absence shows that the
  // child is still held up in its writes.
  const auto marker = dir / "written";
  // 999 characters and a line feed make 1000 bytes, so 32,000,000 bytes are exactly 32,000 whole
  // lines.
  const std::string line = std::string(999, '0');
  auto command = sh("yes " + line + " | head -c 32000000; touch '" + marker.string() + "'");
  auto handle = std::make_shared<lark::ProcessHandle>();
  auto stream = runner.streamOutput(command, handle);
  // The io_context runs for half a second, so the runner may read, but nobody takes anything from
  // the stream.
  runUntil(
      io, [] { return false; }, 500ms);
  EXPECT_FALSE(fs::exists(marker)) << "the child wrote everything while nobody took it";
  EXPECT_TRUE(handle->process()->isRunning());

  // Both parameters are taken by value, because the coroutine outlives the call that starts it.
  auto drain = [](tw::AsyncStream<lark::ProcessOutput> stream, std::string line) -> tw::Task<std::size_t> {
    std::size_t lines = 0;
    while (auto o = co_await stream.next())
      tw::forEachLine(o->text, [&](std::string_view l) {
        EXPECT_EQ(l, line);
        ++lines;
      });
    co_return lines;
  };
  EXPECT_EQ(runAsync(io, drain(stream, line)), 32'000u);
  EXPECT_TRUE(fs::exists(marker));
}

// Both pipes held back at once by one lagging consumer: each is read again once it takes, and
// every byte of both arrives.
TEST_F(ProcessRunnerIntegration, BothPipesHeldBackAtOnceAreBothReadAgain) {
  // Three times the backlog limit for each pipe, so neither can be taken in whole before the
  // consumer starts. It must also be a multiple of 4, the length of "out\n" and "err\n": a partial
  // last line would get a line feed added and the byte counts would no longer match.
  const std::size_t each = 3 * ProcessRunner::backlogLimit;
  const auto count = std::to_string(each);
  // The wait keeps the shell alive until both writers are done, so the grace after the exit cannot
  // begin while they are still writing.
  auto stream =
      runner.streamOutput(sh("(yes out | head -c " + count + ") & (yes err | head -c " + count + " >&2); wait"));
  runUntil(
      io, [] { return false; }, 500ms);
  auto drain = [](tw::AsyncStream<lark::ProcessOutput> stream) -> tw::Task<std::pair<std::size_t, std::size_t>> {
    std::pair<std::size_t, std::size_t> bytes;
    while (auto o = co_await stream.next()) {
      if (o->kind == ProcessEvent::Kind::stdOut) bytes.first += o->text.size();
      if (o->kind == ProcessEvent::Kind::stdErr) bytes.second += o->text.size();
    }
    co_return bytes;
  };
  EXPECT_EQ(runAsync(io, drain(stream)), std::make_pair(each, each));
}

// The grace after the exit counts only while the pipes are read: output that waits for a consumer
// that lags past the grace is still delivered, while a descendant that writes without end still
// cannot hold the stream open.
TEST_F(ProcessRunnerIntegration, TheGraceAfterTheExitCountsOnlyWhileThePipesAreRead) {
  auto drainBytes = [](tw::AsyncStream<lark::ProcessOutput> stream) -> tw::Task<std::size_t> {
    std::size_t bytes = 0;
    while (auto o = co_await stream.next()) bytes += o->text.size();
    co_return bytes;
  };
  // Past the backlog limit by half of what the runner's pipe holds: the child ends while its
  // output still waits in the pipe.
  const std::size_t written = 11 * ((ProcessRunner::backlogLimit + 512 * 1024) / 11);
  auto handle = std::make_shared<lark::ProcessHandle>();
  // The count is a multiple of 11, the length of "0123456789\n", so the output ends with a whole
  // line and no added line feed changes the number of bytes.
  auto stream = runner.streamOutput(sh("yes 0123456789 | head -c " + std::to_string(written)), handle);
  // Waits for the child's end without taking anything from the stream.
  ASSERT_TRUE(runUntil(io, [&] { return !handle->process()->isRunning(); }));
  // Three times the grace, 600 ms, passes with the consumer still idle; a grace that counted
  // regardless would drop the waiting output.
  runUntil(
      io, [] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(3 * quickTiming().exitGrace));
  EXPECT_EQ(runAsync(io, drainBytes(stream)), written);

  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once while yes keeps the pipe open and full, so only the grace can end this
  // stream.
  auto endless = runAsync(io, drainBytes(runner.streamOutput(sh("yes & exit 0"))));
  EXPECT_GT(endless, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ProcessRunnerIntegration, ACharacterSplitAcrossTwoWritesArrivesWhole) {
  // \303 and \251 are octal for C3 and A9, the two bytes of one character, with a pause to keep
  // the writes apart.
  auto o = streamAll(sh("printf 'caf\\303'; sleep 0.1; printf '\\251\\n'"));
  EXPECT_EQ(o.events, (Events{ProcessEvent::stdOut("caf\xC3\xA9"), ProcessEvent::exited(0)}));
}

TEST_F(ProcessRunnerIntegration, EnvironmentWorkingDirectoryAndStandardInput) {
  // The first line is YES although the command does not set that variable: the runner adds it. The
  // cat gives no line and ends, so the child's standard input is already at its end.
  auto o = streamAll(Command{.executable = "/bin/sh",
                             .arguments = {"-c", "echo $NSUnbufferedIO; echo $EXTRA; pwd; cat; echo end"},
                             .workingDirectory = dir.path(),
                             .environment = {{"EXTRA", "x y"}}});
  // The folder is made canonical because pwd may print it with symbolic links resolved.
  EXPECT_EQ(o.events, (Events{ProcessEvent::stdOut("YES"), ProcessEvent::stdOut("x y"),
                              ProcessEvent::stdOut(fs::canonical(dir.path()).string()), ProcessEvent::stdOut("end"),
                              ProcessEvent::exited(0)}));
  // A value given by the command wins over the one the runner adds.
  auto overridden = streamAll(sh("echo $NSUnbufferedIO", {{"NSUnbufferedIO", "NO"}}));
  EXPECT_EQ(overridden.events, (Events{ProcessEvent::stdOut("NO"), ProcessEvent::exited(0)}));
}

TEST_F(ProcessRunnerIntegration, ADescendantHoldingThePipeCannotHoldTheStreamPastTheGrace) {
  auto start = std::chrono::steady_clock::now();
  // The subshell in the background inherits the pipe and holds it for three seconds after the
  // shell has exited.
  auto o = streamAll(sh("(sleep 3; echo late) & echo early"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.events, (Events{ProcessEvent::stdOut("early"), ProcessEvent::exited(0)}));
  // At least the grace of 200 ms, yet well before the subshell would write "late", which is never
  // delivered.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(ProcessRunnerIntegration, LaunchFailuresEndTheStreamWithoutAnEvent) {
  // The last case fails because of its working directory, yet the message still names the command.
  struct Case {
    Command command;
    std::string prefix;
  } cases[] = {
      {{"/nonexistent/tool", {"-p"}}, "Could not run /nonexistent/tool -p: "},
      {{"/etc/hostname", {}}, "Could not run /etc/hostname: "},  // not executable
      {{.executable = "/bin/true", .workingDirectory = dir / "missing"}, "Could not run /bin/true: "},
  };
  for (const auto& c : cases) {
    // The failure has to come through the stream: an exception thrown by the call to stream itself
    // would not be caught by collect.
    auto o = streamAll(c.command);
    EXPECT_TRUE(o.events.empty());
    ASSERT_TRUE(o.error);
    try {
      std::rethrow_exception(o.error);
    } catch (const ProcessRunnerError& e) {
      EXPECT_EQ(e.kind(), ProcessRunnerError::Case::launchFailed);
      // rfind from position 0 tests for the prefix; the size check below then asks for a reason
      // after it.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      EXPECT_GT(std::string(e.what()).size(), c.prefix.size());
    }
  }
}

// --- Stopping -----------------------------------------------------------------------------------

TEST_F(ProcessRunnerIntegration, StopBeforeTheStartNeverStartsTheProcess) {
  auto handle = std::make_shared<lark::ProcessHandle>();
  // The handle remembers a stop made before it has a process, and the run that is given it later
  // ends as cancelled.
  handle->stop();
  auto marker = dir / "started";
  auto o = streamAll(sh("touch '" + marker.string() + "'"), handle);
  EXPECT_TRUE(o.events.empty());
  EXPECT_TRUE(tw::isCancellation(o.error));
  EXPECT_EQ(handle->process(), nullptr);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessRunnerIntegration, StopInterruptsARunningProcess) {
  auto handle = std::make_shared<lark::ProcessHandle>();
  auto stream = runner.stream(Command{"/bin/sleep", {"5"}}, handle);
  // The process exists before the io_context has run at all, so the launch happens inside the call
  // to stream.
  ASSERT_NE(handle->process(), nullptr);
  EXPECT_TRUE(handle->process()->isRunning());
  handle->stop();
  auto o = runAsync(io, collect(stream));
  // The exit event holds the number of the signal that ended the process, here the interrupt, the
  // first stage of a stop.
  EXPECT_EQ(o.events, (Events{ProcessEvent::exited(SIGINT)}));
  EXPECT_FALSE(handle->process()->isRunning());
  // After the end there is nothing to signal.
  EXPECT_FALSE(handle->process()->signal(0));
  // Stopping again after the end must do no harm.
  handle->stop();
}

TEST_F(ProcessRunnerIntegration, AProcessIgnoringInterruptAndTerminateIsKilledAtTheLastStage) {
  auto handle = std::make_shared<lark::ProcessHandle>();
  // "ready" is printed after the trap is set, so waiting for it makes sure the stop cannot come
  // too early. The loop uses only shell builtins, so no other process is there to be hit by the
  // signals.
  auto stream = runner.stream(sh("trap '' INT TERM; echo ready; while :; do :; done"), handle);
  auto first = runAsync(io, stream.next());
  ASSERT_EQ(first, ProcessEvent::stdOut("ready"));
  auto stoppedAt = std::chrono::steady_clock::now();
  handle->stop();
  // Past the terminate stage it still runs.
  runUntil(
      io, [] { return false; }, 200ms);
  // 200 ms lie between the terminate stage at 150 ms and the kill, which comes no earlier than 300
  // ms.
  EXPECT_TRUE(handle->process()->isRunning());
  auto o = runAsync(io, collect(stream));
  EXPECT_GE(std::chrono::steady_clock::now() - stoppedAt, 300ms);
  EXPECT_EQ(o.events, (Events{ProcessEvent::exited(SIGKILL)}));
}

TEST_F(ProcessRunnerIntegration, AConsumerThatCancelsStopsTheProcess) {
  auto handle = std::make_shared<lark::ProcessHandle>();  // only to watch the process
  auto stream = runner.stream(Command{"/bin/sleep", {"5"}}, handle);
  // Cancelling the stream is enough to stop the process, without a call to the handle. The next
  // read then gives a plain end, not an error.
  stream.cancel();
  EXPECT_EQ(runAsync(io, stream.next()), std::nullopt);
  // The end of the process is noticed only while the io_context runs, so it has to go on after the
  // stream is finished.
  ASSERT_TRUE(runUntil(io, [&] { return !handle->process()->isRunning(); }));
  EXPECT_EQ(handle->process()->terminationStatus(), SIGINT);
}

// --- Running to completion ----------------------------------------------------------------------

TEST_F(ProcessRunnerIntegration, TheChildStartsWithOnlyDescriptorsZeroOneAndTwo) {
  // Descriptors this process holds without close-on-exec, as a library or a socket may leave them.
  int inherited = ::open("/dev/null", O_RDONLY);
  // The lowest free descriptor from 200 up, so the test also covers one far above the usual range;
  // F_DUPFD leaves close-on-exec off.
  int high = ::fcntl(inherited, F_DUPFD, 200);
  ASSERT_GE(inherited, 0);
  ASSERT_GE(high, 0);
  // /proc/self is the ls process itself, so the listing shows what reached it through the shell.
  auto listing = runAsync(io, runner.run(sh("ls /proc/self/fd"), 5s));
  ::close(inherited);
  ::close(high);
  // ls itself opens one more to read the folder, the highest, which it lists too.
  std::set<int> fds;
  std::istringstream lines(listing.stdOut);
  for (std::string line; std::getline(lines, line);) fds.insert(std::stoi(line));
  // The set is sorted, so its last element is the highest descriptor, the one ls opened.
  if (!fds.empty()) fds.erase(std::prev(fds.end()));
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << listing.stdOut;
}

TEST_F(ProcessRunnerIntegration, RunCollectsBothStreamsApart) {
  struct Case {
    const char* script;
    // The lines are joined by line feeds with none after the last: "a\nb\n" becomes "a\nb", and
    // "a\n\n", the lines "a" and "", becomes "a\n". An exit code other than 0 is part of the
    // result and throws nothing.
    ProcessResult result;
  } cases[] = {
      {"exit 3", {3, "", ""}},
      {"echo a; echo b", {0, "a\nb", ""}},
      {"printf 'a\\n\\n'", {0, "a\n", ""}},
      {"echo a; printf b; echo e >&2; exit 1", {1, "a\nb", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(runAsync(io, runner.run(sh(c.script), 2s)), c.result) << c.script;
}

TEST_F(ProcessRunnerIntegration, RunFailsAtOnceWhenTheCommandCannotStart) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runAsync(io, runner.run(Command{"/nonexistent/tool", {}}, 30s)), ProcessRunnerError);
  // Far below the limit of 30 seconds, so a failed launch is not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ProcessRunnerIntegration, TimeOutGivesWholeSecondsAndInterruptsTheProcess) {
  auto marker = dir / "interrupted";
  // The marker proves that the interrupt arrived. The shell runs its trap only once the command in
  // the foreground has ended, so the sleeps are kept very short.
  auto command = sh("trap 'touch \"" + marker.string() + "\"; exit 130' INT; while :; do sleep 0.02; done");
  try {
    runAsync(io, runner.run(command, 1200ms));
    ADD_FAILURE() << "expected a time-out";
  } catch (const ProcessRunnerError& e) {
    EXPECT_EQ(e.kind(), ProcessRunnerError::Case::timedOut);
    // 1200 ms are given as 1 second, the fraction being cut off.
    EXPECT_EQ(e.seconds(), 1);
    EXPECT_EQ(std::string(e.what()), command.description() + " did not finish within 1 seconds.");
  }
  // The error may arrive before the script has run its trap, so the io_context goes on until the
  // marker is there.
  EXPECT_TRUE(runUntil(io, [&] { return fs::exists(marker); }));
}

TEST_F(ProcessRunnerIntegration, CancellingTheCallerGivesCancelledAndStopsTheProcess) {
  auto marker = dir / "interrupted";
  auto command = sh("trap 'touch \"" + marker.string() + "\"; exit 130' INT; while :; do sleep 0.02; done");
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  // The completion handler writes to error and done by reference, so the test has to keep them
  // alive until it has been called.
  asio::co_spawn(io, runner.run(command, 30s),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, ProcessResult) {
                   error = e;
                   done = true;
                 }));
  // Time for the shell to start and set its trap; an interrupt before that would end it without a
  // marker.
  runUntil(
      io, [] { return false; }, 100ms);
  // Terminal is the type of cancellation that a coroutine started by co_spawn reacts to by
  // default.
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(io, [&] { return done; }));
  EXPECT_TRUE(tw::isCancellation(error));
  EXPECT_TRUE(runUntil(io, [&] { return fs::exists(marker); }));
}
