// A build asked for by a phone, end to end over loopback: the phone's client in this process talks
// through the development relay (TLS) to the relay host, which runs the build service over the
// stand-in toolchain. Over 50 builds it measures, median and 99th percentile:
//   start:  from the phone's startBuild to the start of the stand-in xcodebuild,
//   finish: from the end of xcodebuild to the phone's buildFinished,
// each with the time spent inside the stand-in tools in that window shown apart (what is left is
// the Mac's own share), and a relay round trip (listBuilds to its answer) in the same run.
//
// The tools are timed by a small compiled wrapper (bench/tool-timer) that notes when each run
// started and ended. Its own start-up and exit are the measurement's cost, not the Mac's: they are
// measured alone (timer_*) and shown apart for each window (*_timer); the Mac's share is what is
// left of the window after the tools and the timer.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "Standins/phone/Phone.hpp"
#include "TidewellKit/Relay/WebSocketTask.hpp"
#include "tests/LarkspireServer/Sessions/EndToEnd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct ToolRun {
  Clock::time_point start, end;
  std::string command;
};

// The stand-in tools as the build service finds them: links to the tool timer, which runs the
// stand-in of its name and notes "<start ns> <end ns> <tool> <arguments>" per run in `log`.
fs::path makeTimedTools(const fs::path& folder, const fs::path& real, const fs::path& log) {
  fs::create_directories(folder);
  for (const char* tool : {"xcrun", "xcode-select", "xcodebuild", "ditto"})
    fs::create_symlink(TOOL_TIMER_PATH, folder / tool);
  ::setenv("TOOL_TIMER_TOOLS", real.c_str(), 1);
  ::setenv("TOOL_TIMER_LOG", log.c_str(), 1);
  return folder;
}

std::vector<ToolRun> readToolRuns(const fs::path& log) {
  std::vector<ToolRun> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    long long a = 0, b = 0;
    words >> a >> b;
    ToolRun run{Clock::time_point(std::chrono::nanoseconds(a)), Clock::time_point(std::chrono::nanoseconds(b)), {}};
    std::getline(words >> std::ws, run.command);
    runs.push_back(std::move(run));
  }
  return runs;
}

// The time inside tool runs within [from, to] (overlaps counted once).
Clock::duration toolTime(const std::vector<ToolRun>& runs, Clock::time_point from, Clock::time_point to) {
  std::vector<std::pair<Clock::time_point, Clock::time_point>> parts;
  for (const auto& r : runs) {
    auto a = std::max(r.start, from), b = std::min(r.end, to);
    if (a < b) parts.emplace_back(a, b);
  }
  std::sort(parts.begin(), parts.end());
  Clock::duration total{};
  Clock::time_point reached = from;
  for (auto [a, b] : parts) {
    a = std::max(a, reached);
    if (a < b) total += b - a;
    reached = std::max(reached, b);
  }
  return total;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// What the tool timer adds to the Mac's share of a launch, measured alone over 50 launches of a
// no-op tool (medians): before its start note, the time from the spawn to the note less a plain
// launch of the same tool (the Mac's own cost of starting a tool stays its share); after its end
// note, the time to the reap.
struct TimerCost {
  double beforeStart = 0, afterEnd = 0;
};

TimerCost timerCost(const fs::path& folder) {
  fs::create_directories(folder);
  const auto timed = folder / "true";
  fs::create_symlink(TOOL_TIMER_PATH, timed);
  const auto log = folder / "calibration.log";
  const std::string toolsEntry = "TOOL_TIMER_TOOLS=/usr/bin", logEntry = "TOOL_TIMER_LOG=" + log.string();
  char* environment[] = {const_cast<char*>(toolsEntry.c_str()), const_cast<char*>(logEntry.c_str()), nullptr};
  auto launch = [&](const fs::path& program) {
    char* arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environment) != 0)
      throw std::runtime_error("could not start " + program.string());
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  std::vector<double> beforeStart, afterEnd, plainLaunches;
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    fs::remove(log, ec);
    const auto before = Clock::now();
    launch(timed);
    const auto after = Clock::now();
    const auto runs = readToolRuns(log);
    if (runs.size() != 1) throw std::runtime_error("the tool timer noted no run");
    beforeStart.push_back(ms(runs[0].start - before));
    afterEnd.push_back(ms(after - runs[0].end));
    const auto plainStart = Clock::now();
    launch("/usr/bin/true");
    plainLaunches.push_back(ms(Clock::now() - plainStart));
  }
  return {std::max(0.0, percentile(beforeStart, 0.5) - percentile(plainLaunches, 0.5)), percentile(afterEnd, 0.5)};
}

template <class T>
T runOn(tw::Runtime& runtime, transporttest::EndToEnd& mac, tw::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  tw::asio::co_spawn(runtime.main(), std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  mac.runUntil([&] { return done; }, std::chrono::seconds(60));
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("timed out");
  return std::move(*result);
}

void BM_BuildFromThePhone(benchmark::State& state) {
  const int builds = 50;
  auto root = fs::temp_directory_path() / ("relay-transport-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const auto toolLog = root / "tools.log";
  transporttest::EndToEndOptions options;
  options.lineDelay = 0;
  const auto real = fs::path(LARKSPIRE_SOURCE_DIR) / "Standins" / "toolchain" / "bin";
  options.toolFolder = makeTimedTools(root / "bin", real, toolLog);
  const auto timer = timerCost(root / "calibration");
  // The timer's part of the window [from, to]: its start-up for every tool started in it, its
  // exit for every tool that ended in it.
  auto timerTime = [&](const std::vector<ToolRun>& runs, Clock::time_point from, Clock::time_point to) {
    double total = 0;
    for (const auto& r : runs) {
      if (r.start > from && r.start <= to) total += timer.beforeStart;
      if (r.end >= from && r.end < to) total += timer.afterEnd;
    }
    return total;
  };
  transporttest::EndToEnd mac(options);
  auto& runtime = mac.runtime;

  // The phone, in this process: its Peer record in iCloud, a relay connection, a channel, a client.
  tw::RelayIdentity phoneIdentity;
  platform::CloudModifyRequest pairing;
  pairing.recordsToSave.push_back(
      tw::PeerRecord(phoneIdentity.publicKeys(), tw::CKSchema::PeerKind::device, "Bench iPhone").makeRecord());
  pairing.savePolicy = platform::CloudSavePolicy::allKeys;
  mac.database->saveZone(tw::CKSchema::zoneID());
  mac.database->modifyRecords(pairing);
  auto macKeys = mac.transport->identity()->publicKeys();
  auto session = tw::makeWebSocketSession({.extraCertificateAuthorities = {mac.authorityPem()}});
  auto connection = tw::RelayConnection::create(runtime.background(), mac.relayURL(), phoneIdentity, session);
  auto channel = std::make_shared<tw::RelayChannel>(connection, phoneIdentity, macKeys,
                                                    tw::PairKey(phoneIdentity, macKeys), true, runtime.background());
  tw::asio::co_spawn(runtime.background(), phone::Phone::route(connection, channel, macKeys.id()), tw::asio::detached);
  runOn<int>(runtime, mac, [&]() -> tw::Task<int> {
    auto starting = connection->start();
    co_await std::move(starting);
    co_return 0;
  }());
  auto client = tw::TWClient::create(channel, runtime.background());
  tw::Hello hello{.installationID = "BENCH-INSTALLATION",
                  .model = "iPhone15,4",
                  .osVersion = "17.5",
                  .appVersion = "1.0 (1)",
                  .protocolVersion = 5,
                  .deviceName = "Bench iPhone"};
  runOn<tw::HelloAck>(runtime, mac, client->connect(hello, std::chrono::seconds(10)));
  auto resolution = runOn<tw::TWClient::DeviceResolution>(runtime, mac, client->resolveDevice());
  if (resolution.kind() != tw::TWClient::DeviceResolution::Case::resolved)
    runOn<tw::DeviceResolved>(runtime, mac, client->selectDevice(transporttest::EndToEnd::udid));

  std::vector<double> startTotal, startTools, startTimer, startMac, finishTotal, finishTools, finishTimer, finishMac,
      roundTrips;
  for (auto _ : state) {
    for (int i = 0; i < builds; ++i) {
      std::error_code ec;
      fs::remove(toolLog, ec);
      auto updates = client->updates();
      const auto asked = Clock::now();
      tw::StartBuild request{.projectID = mac.projectID(),
                             .scheme = "App",
                             .configuration = "Debug",
                             .deployMode = tw::RequestedDeployMode::local};
      auto accepted = runOn<tw::BuildAccepted>(runtime, mac, client->startBuild(request));
      std::optional<Clock::time_point> finishedAt;
      runOn<int>(runtime, mac, [&]() -> tw::Task<int> {
        for (;;) {
          auto next = updates.next();
          auto message = co_await std::move(next);
          if (!message) throw std::runtime_error("the client closed");
          if (auto r = message->payloadIf<tw::TWMessage::Kind::buildFinished>(); r && r->buildID == accepted.buildID) {
            finishedAt = Clock::now();
            if (!r->success) throw std::runtime_error("the build failed");
            co_return 0;
          }
        }
      }());
      const auto runs = readToolRuns(toolLog);
      auto xcodebuild = std::find_if(runs.begin(), runs.end(), [](const ToolRun& r) {
        return r.command.rfind("xcrun xcodebuild", 0) == 0 &&
               r.command.find("-showBuildSettings") == std::string::npos &&
               r.command.find(" build") != std::string::npos;
      });
      if (xcodebuild == runs.end()) throw std::runtime_error("no xcodebuild run was noted");
      const auto inStart = toolTime(runs, asked, xcodebuild->start);
      const auto inFinish = toolTime(runs, xcodebuild->end, *finishedAt);
      const double timerInStart = timerTime(runs, asked, xcodebuild->start);
      const double timerInFinish = timerTime(runs, xcodebuild->end, *finishedAt);
      startTotal.push_back(ms(xcodebuild->start - asked));
      startTools.push_back(ms(inStart));
      startTimer.push_back(timerInStart);
      startMac.push_back(ms(xcodebuild->start - asked - inStart) - timerInStart);
      finishTotal.push_back(ms(*finishedAt - xcodebuild->end));
      finishTools.push_back(ms(inFinish));
      finishTimer.push_back(timerInFinish);
      finishMac.push_back(ms(*finishedAt - xcodebuild->end - inFinish) - timerInFinish);

      // Timed where the answer arrives: the wait around it turns the loop in slices.
      const auto before = Clock::now();
      const auto answered = runOn<Clock::time_point>(runtime, mac, [&]() -> tw::Task<Clock::time_point> {
        auto asking = client->request(tw::TWMessage::listBuilds(), std::chrono::seconds(10));
        co_await std::move(asking);
        co_return Clock::now();
      }());
      roundTrips.push_back(ms(answered - before));
    }
  }
  auto report = [&](const std::string& name, const std::vector<double>& values) {
    state.counters[name + "_median_ms"] = percentile(values, 0.5);
    state.counters[name + "_p99_ms"] = percentile(values, 0.99);
  };
  report("start_total", startTotal);
  report("start_tools", startTools);
  report("start_timer", startTimer);
  report("start_mac", startMac);
  report("finish_total", finishTotal);
  report("finish_tools", finishTools);
  report("finish_timer", finishTimer);
  report("finish_mac", finishMac);
  report("relay_round_trip", roundTrips);
  state.counters["timer_before_start_ms"] = timer.beforeStart;
  state.counters["timer_after_end_ms"] = timer.afterEnd;
  client->disconnect();
  runOn<int>(runtime, mac, [&]() -> tw::Task<int> {
    auto stopping = connection->stop();
    co_await std::move(stopping);
    co_return 0;
  }());
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_BuildFromThePhone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
