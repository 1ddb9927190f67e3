// The local cloud database through the CloudKit service: a 100 MB .ipa upload next to a plain
// read/write copy of the same file (the upload should stay within twice the copy's time), and a
// 450-record delete (three batches). Wall-clock times; compare the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "LarkspireServer/Cloud/CloudKitService.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Models/BuildArtifactRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t uploadSize = 100'000'000;

// Shared by the three benchmarks: one .ipa file on disk, a runtime whose main loop the calling
// thread drives, and a service made at the first cloud() call.
struct Fixture {
  Fixture() {
    folder = fs::temp_directory_path() / ("larkspire-cloud-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    ipa = folder / "App.ipa";
    std::ofstream out(ipa, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The pattern repeats every 251 bytes and goes through the values 0 to 250.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7919 % 251);
    // The last block is cut to fit: 95 full blocks make 99,614,720 bytes and 385,280 remain.
    for (std::size_t written = 0; written < uploadSize; written += block.size())
      out.write(block.data(), std::streamsize(std::min(block.size(), uploadSize - written)));
  }
  ~Fixture() {
    // The service goes before the folder its database is in.
    service.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  lark::CloudKitService& cloud() {
    if (!service)
      service = lark::CloudKitService::create(runtime.background(), "iCloud.bench",
                                              platform::LocalCloudDatabase::create(folder / "cloud", "iCloud.bench"));
    return *service;
  }
  // Runs one task to its end on the calling thread and rethrows what it threw. The handler writes
  // to locals by reference, which holds because run() does not return normally before done is set;
  // its auto... takes the result of a task that has one.
  template <class T>
  void run(tw::Task<T> task) {
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(runtime.mainLoop(), std::move(task), [&](std::exception_ptr e, auto...) {
      error = e;
      done = true;
    });
    // The loop may have stopped for lack of work after the previous task; run_one() would then
    // return at once.
    runtime.mainLoop().restart();
    while (!done) runtime.mainLoop().run_one();
    if (error) std::rethrow_exception(error);
  }

  fs::path folder;
  fs::path ipa;
  // Declared before service, so it is destroyed later.
  tw::Runtime runtime{2};
  std::shared_ptr<lark::CloudKitService> service;
};

Fixture& fixture() {
  // Made at first use and destroyed at exit, which removes the folder.
  static Fixture f;
  return f;
}

void BM_Upload100MB(benchmark::State& state) {
  auto& f = fixture();
  // Built once, outside the timing; each iteration uploads this same record.
  const auto record =
      tw::BuildArtifactRecord("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", tw::CKSchema::ArtifactKind::ipa, "HOST")
          .makeRecord(f.ipa);
  for (auto _ : state) f.run(f.cloud().upload(record, [](double) {}));
  state.SetBytesProcessed(std::int64_t(state.iterations() * uploadSize));
}
BENCHMARK(BM_Upload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The yardstick: the same bytes copied with a plain read/write loop into a new file.
void BM_PlainCopy100MB(benchmark::State& state) {
  auto& f = fixture();
  const auto target = f.folder / "copy.ipa";
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    int in = ::open(f.ipa.c_str(), O_RDONLY);
    // The file is unlinked at the end of each iteration, so every copy creates it anew.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as a failure.
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
      if (::write(out, buffer.data(), std::size_t(n)) != n) state.SkipWithError("write failed");
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * uploadSize));
}
BENCHMARK(BM_PlainCopy100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Delete450Records(benchmark::State& state) {
  auto& f = fixture();
  std::vector<platform::CloudRecord> records;
  std::vector<platform::CloudRecordID> ids;
  for (int i = 0; i < 450; ++i) {
    ids.push_back(tw::CKSchema::peerRecordID("bench-" + std::to_string(i)));
    platform::CloudRecord r("Peer", ids.back());
    r.set("name", std::string("Device ") + std::to_string(i));
    records.push_back(std::move(r));
  }
  // A delete needs records to remove, so each round saves the 450 again with the timer paused.
  for (auto _ : state) {
    state.PauseTiming();
    f.run(f.cloud().save(records, platform::CloudSavePolicy::allKeys));
    state.ResumeTiming();
    f.run(f.cloud().deleteRecords(ids));
  }
}
BENCHMARK(BM_Delete450Records)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
