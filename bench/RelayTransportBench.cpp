// A build asked for by a phone, end to end over loopback: the phone's client in this process talks
// through the development relay (TLS) to the relay host, which runs the build service over the
// stand-in toolchain. Over 50 builds it measures, median and 99th percentile:
//   start:  from the phone's startBuild to the start of the stand-in xcodebuild,
//   finish: from the end of xcodebuild to the phone's buildFinished,
// each with the time spent inside the stand-in tools in that window shown apart (what is left is
// the Mac's own share), and a relay round trip (listBuilds to its answer) in the same run.
//
// The tools are timed by a small wrapper around each stand-in that notes when it started and
// ended; the wrapper's own shell start-up before its first note counts to the Mac's share.
#include <benchmark/benchmark.h>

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

// One wrapper per stand-in tool, noting "<start ns> <end ns> <tool> <arguments>" per run.
fs::path makeTimedTools(const fs::path& folder, const fs::path& log) {
  fs::create_directories(folder);
  const auto real = fs::path(LARKSPIRE_SOURCE_DIR) / "Standins" / "toolchain" / "bin";
  for (const char* tool : {"xcrun", "xcode-select", "xcodebuild", "ditto"}) {
    auto path = folder / tool;
    std::ofstream out(path);
    out << "#!/bin/sh\nt0=$(date +%s%N)\n\"" << (real / tool).string() << "\" \"$@\"\nrc=$?\n"
        << "echo \"$t0 $(date +%s%N) " << tool << " $*\" >> \"" << log.string() << "\"\nexit $rc\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
  }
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
  options.toolFolder = makeTimedTools(root / "bin", toolLog);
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

  std::vector<double> startTotal, startTools, startMac, finishTotal, finishTools, finishMac, roundTrips;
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
      startTotal.push_back(ms(xcodebuild->start - asked));
      startTools.push_back(ms(inStart));
      startMac.push_back(ms(xcodebuild->start - asked - inStart));
      finishTotal.push_back(ms(*finishedAt - xcodebuild->end));
      finishTools.push_back(ms(inFinish));
      finishMac.push_back(ms(*finishedAt - xcodebuild->end - inFinish));

      const auto before = Clock::now();
      runOn<tw::TWMessage>(runtime, mac, client->request(tw::TWMessage::listBuilds(), std::chrono::seconds(10)));
      roundTrips.push_back(ms(Clock::now() - before));
    }
  }
  auto report = [&](const std::string& name, const std::vector<double>& values) {
    state.counters[name + "_median_ms"] = percentile(values, 0.5);
    state.counters[name + "_p99_ms"] = percentile(values, 0.99);
  };
  report("start_total", startTotal);
  report("start_tools", startTools);
  report("start_mac", startMac);
  report("finish_total", finishTotal);
  report("finish_tools", finishTools);
  report("finish_mac", finishMac);
  report("relay_round_trip", roundTrips);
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
