// Wire encoding and decoding of the records devices ask for most: a request's status (one per entry
// of a build list) and the project catalog. Baseline figures; items_per_second counts records.
#include <benchmark/benchmark.h>

#include "TidewellKit/Models/BuildRequestStatus.hpp"
#include "TidewellKit/Models/TWJSON.hpp"
#include "TidewellKit/Protocol/SessionPayloads.hpp"
#include "TidewellKit/Support/Iso8601.hpp"

namespace {

// Two builders make one fixed status and one catalog, and the encode and decode templates time the
// JSON codec over whichever record a BM_ function hands them. Records, codecs and, for decoding,
// the input text are made before the timed loop, so their cost stays out of the figures. The
// samples share this timestamp, which is dereferenced during static initialization, so the literal
// has to parse.
const tw::Date when = *tw::iso8601::parse("2026-12-21T18:45:09.123Z");

tw::BuildRequestStatus sampleStatus() {
  return tw::BuildRequestStatus{
      .phase = tw::BuildPhase::succeeded,
      .progress = 1.0,
      .detail = "Ready to install",
      .deployMode = tw::DeployMode::remote,
      .notes = {"Built for Release.", "Uploaded 24.3 MB to iCloud."},
      .app = tw::BuiltAppInfo{"app.example.Demo", "1.4.2", "318", "Demo", std::vector<std::string>{"demo", "demo-dev"}},
      .finishedAt = when,
  };
}

// Every third project is a workspace, starting at 0: with a count of 50 that is 17 workspaces and
// 33 projects.
tw::ProjectList sampleProjects(int count) {
  tw::ProjectList list{.updatedAt = when};
  for (int i = 0; i < count; ++i)
    list.projects.push_back(tw::ProjectInfo{
        .id = tw::Uuid::random(),
        .name = "Project " + std::to_string(i),
        .kind = i % 3 == 0 ? tw::ProjectKind::workspace : tw::ProjectKind::project,
        .schemes = {"App", "App Widgets", "App Tests"},
        .configurations = {"Debug", "Release"},
        .iconHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    });
  return list;
}

template <class T>
void encode(benchmark::State& state, const T& value) {
  auto encoder = tw::TWJSON::encoder();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encoder.encode(value);
    // The value is const, so each pass gives the same size and the last one can stand for all in
    // the byte rate below. DoNotOptimize keeps the compiler from dropping a result nobody reads.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

template <class T>
void decode(benchmark::State& state, const T& value) {
  // Encoded once and parsed again on each pass, so the byte rate counts JSON text read, not the
  // size of the decoded record.
  auto text = tw::TWJSON::encoder().encode(value);
  auto decoder = tw::TWJSON::decoder();
  for (auto _ : state) {
    auto decoded = decoder.decode<T>(text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_EncodeBuildRequestStatus(benchmark::State& state) { encode(state, sampleStatus()); }
void BM_DecodeBuildRequestStatus(benchmark::State& state) { decode(state, sampleStatus()); }
// One item is one ProjectList of 50 projects.
void BM_EncodeProjectList50(benchmark::State& state) { encode(state, sampleProjects(50)); }
void BM_DecodeProjectList50(benchmark::State& state) { decode(state, sampleProjects(50)); }

}  // namespace

BENCHMARK(BM_EncodeBuildRequestStatus);
BENCHMARK(BM_DecodeBuildRequestStatus);
BENCHMARK(BM_EncodeProjectList50);
BENCHMARK(BM_DecodeProjectList50);
