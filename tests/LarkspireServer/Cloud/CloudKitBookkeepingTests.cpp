// The upload bookkeeping in cloudkit-state.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "LarkspireServer/Cloud/CloudKitBookkeeping.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using lark::CloudKitBookkeeping;
using namespace std::chrono_literals;

// A whole second, written to the file as 2026-12-21T18:00:00Z, so dates in the JSON can be
// compared as exact text.
const tw::Date t0 = std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) + 18h;
constexpr const char* B = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

class CloudKitBookkeepingTest : public ::testing::Test {
 protected:
  // Each call makes a new object on the same path. A test that rewrites the file by hand opens
  // another one afterwards, so that the result depends on the file and not on what an earlier
  // object holds.
  std::shared_ptr<CloudKitBookkeeping> open() { return CloudKitBookkeeping::create(runtime.background(), file); }
  template <class T>
  T run(tw::Task<T> task) {
    return larktest::runAsync(runtime.mainLoop(), std::move(task));
  }
  nlohmann::json onDisk() const { return nlohmann::json::parse(larktest::readText(file)); }
  // Changes whenever the file is written (a new inode from the atomic rename).
  ino_t inode() const {
    // A file that cannot be examined gives 0, so two calls made while it is missing compare equal.
    struct stat s {};
    return ::stat(file.c_str(), &s) == 0 ? s.st_ino : 0;
  }

  // Declaration order matters: file is built from dir, and since members are destroyed in reverse,
  // the runtime is gone before the directory is.
  larktest::TempDir dir;
  fs::path file = dir / "cloudkit-state.json";
  tw::Runtime runtime{2};
};

TEST_F(CloudKitBookkeepingTest, RecordKeepsTheFirstDateAndWritesOnce) {
  auto b = open();
  run(b->recordArtifact("artifact-A-ipa", t0));
  const auto written = inode();
  // The later date is dropped, so the entry stays at 18:00:00 instead of moving to 18:01:00, and
  // the unchanged inode shows that the file was not rewritten either.
  run(b->recordArtifact("artifact-A-ipa", t0 + 60s));
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(onDisk(), nlohmann::json::parse(R"({"artifacts": {"artifact-A-ipa": "2026-12-21T18:00:00Z"}})"));
}

TEST_F(CloudKitBookkeepingTest, TouchAddsOrReplacesAndAlwaysWrites) {
  auto b = open();
  run(b->touchArtifact("artifact-A-ipa", t0));
  auto first = inode();
  // Same name and same date leave the text identical, so only the inode can show that a write took
  // place. Compare across a single write: the old file still exists when its replacement is made,
  // so the two numbers must differ.
  run(b->touchArtifact("artifact-A-ipa", t0));
  EXPECT_NE(inode(), first);
  run(b->touchArtifact("artifact-A-ipa", t0 + 90s));
  EXPECT_EQ(onDisk()["artifacts"]["artifact-A-ipa"], "2026-12-21T18:01:30Z");
}

TEST_F(CloudKitBookkeepingTest, NamesOlderThanACutoffLeaveOutTheCutoffItself) {
  auto b = open();
  // C is dated exactly at the cutoff of t0 + 10s and is left out, while A at t0 and B at t0 + 5s
  // are returned. With t0 itself as the cutoff, even the oldest entry is not older, so the list is
  // empty.
  run(b->recordArtifact("artifact-C-ipa", t0 + 10s));
  run(b->recordArtifact("artifact-A-ipa", t0));
  run(b->recordArtifact("artifact-B-ipa", t0 + 5s));
  EXPECT_EQ(run(b->artifactNames(t0 + 10s)), (std::vector<std::string>{"artifact-A-ipa", "artifact-B-ipa"}));
  EXPECT_TRUE(run(b->artifactNames(t0)).empty());
}

TEST_F(CloudKitBookkeepingTest, ForgettingPrunesRequestProjectsNoNoteRefersTo) {
  const std::string ipa = std::string("artifact-") + B + "-ipa";
  const std::string manifest = std::string("artifact-") + B + "-manifest";
  // Both artifact names carry the identifier B, while OTHER has no artifact at all. The projects
  // are put in by hand because recording an artifact does not add one.
  larktest::writeText(file,
                      nlohmann::json{{"artifacts", {{ipa, "2026-12-21T18:00:00Z"}, {manifest, "2026-12-21T18:00:00Z"}}},
                                     {"requestProjects", {{B, "P1"}, {"OTHER", "P2"}}}}
                          .dump());
  auto b = open();
  run(b->forgetArtifacts({ipa}));
  EXPECT_EQ(onDisk()["requestProjects"].size(), 2u);  // the manifest still refers to B
  run(b->forgetArtifacts({manifest}));
  // OTHER survives although no artifact refers to it: pruning looks only at the identifiers of the
  // names being forgotten.
  EXPECT_EQ(onDisk()["requestProjects"], nlohmann::json({{"OTHER", "P2"}}));
  EXPECT_TRUE(onDisk()["artifacts"].empty());

  // Lower-case identifiers prune the upper-case key; both names at once.
  larktest::writeText(
      file, nlohmann::json{{"artifacts", nlohmann::json::object()}, {"requestProjects", {{"ABC-D", "P"}}}}.dump());
  auto again = open();
  // This name was never in the artifacts map, yet its project still goes: abc-d is taken from the
  // name, raised to ABC-D and matched against the key.
  run(again->forgetArtifacts({"artifact-abc-d-ipa"}));
  EXPECT_TRUE(onDisk()["requestProjects"].empty());
}

TEST_F(CloudKitBookkeepingTest, ForgettingNothingWritesNothing) {
  auto b = open();
  run(b->forgetArtifacts({"artifact-X-ipa"}));
  EXPECT_FALSE(fs::exists(file));
  larktest::writeText(file, R"({"artifacts": {}, "requestProjects": {"ABC": "P"}})");
  const auto before = inode();
  auto withProjects = open();
  // None of these names yields an identifier: the first has no second dash, the second has nothing
  // between its dashes, and the third has the wrong prefix even though ABC is a key. With nothing
  // to remove, the file is left alone.
  run(withProjects->forgetArtifacts({"artifact-nodash", "artifact--ipa", "other-ABC-ipa"}));
  EXPECT_EQ(inode(), before);
}

TEST_F(CloudKitBookkeepingTest, RequestIDsOfRecordNames) {
  // The identifier runs from the prefix to the last dash, because it contains dashes itself. It
  // comes back in upper case, and the part after the last dash may be empty, as in artifact-x-.
  EXPECT_EQ(lark::artifactRequestID(std::string("artifact-") + B + "-ipa"), B);
  EXPECT_EQ(lark::artifactRequestID("artifact-abc-ipa"), "ABC");
  EXPECT_EQ(lark::artifactRequestID("artifact-x-"), "X");
  EXPECT_EQ(lark::artifactRequestID("artifact-nodash"), std::nullopt);
  EXPECT_EQ(lark::artifactRequestID("artifact--ipa"), std::nullopt);
  EXPECT_EQ(lark::artifactRequestID("peer-abc-ipa"), std::nullopt);
}

TEST_F(CloudKitBookkeepingTest, LegacyRecordNames) {
  auto b = open();
  EXPECT_TRUE(run(b->legacyRecordNames("HOST")).empty());

  // Request projects alone do not mark the file as legacy.
  larktest::writeText(file, R"({"artifacts": {}, "requestProjects": {"R": "P"}})");
  EXPECT_TRUE(run(open()->legacyRecordNames("HOST")).empty());

  // The presence of a legacy map counts, not its contents: an empty finishedRequests is enough to
  // name the host and presence records.
  larktest::writeText(file, R"({"artifacts": {}, "finishedRequests": {}})");
  EXPECT_EQ(run(open()->legacyRecordNames("HOST")), (std::vector<std::string>{"host-HOST", "presence-HOST"}));

  larktest::writeText(file, R"({"artifacts": {}, "uploadedIcons": {"i2": "x", "i1": "y"},
                                "finishedRequests": {"R2": "2026-12-21T18:00:00Z", "R1": "2026-12-21T18:00:00Z"}})");
  auto legacy = open();
  // Icons and requests come out sorted by key, i1 before i2 despite the order in the file, and the
  // notice names follow after all the plain request names.
  EXPECT_EQ(run(legacy->legacyRecordNames("HOST")),
            (std::vector<std::string>{"host-HOST", "presence-HOST", "icon-HOST-i1", "icon-HOST-i2", "R1", "R2",
                                      "notice-R1", "notice-R2"}));
  // The keys have to disappear rather than become empty maps, since an empty map would still count
  // as legacy.
  run(legacy->clearLegacyRecords());
  EXPECT_EQ(onDisk(), nlohmann::json::parse(R"({"artifacts": {}})"));
  EXPECT_TRUE(run(legacy->legacyRecordNames("HOST")).empty());
}

TEST_F(CloudKitBookkeepingTest, TheFileRoundTripsAsWritten) {
  // Only artifacts: read with the legacy maps absent and written back without their keys; the
  // fraction of a second is not kept.
  auto b = open();
  run(b->recordArtifact("artifact-A-ipa", t0 + 250ms));
  // Compared byte for byte: two-space indent, sorted keys and no newline at the end.
  EXPECT_EQ(larktest::readText(file),
            "{\n  \"artifacts\": {\n    \"artifact-A-ipa\": \"2026-12-21T18:00:00Z\"\n  }\n}");
  auto reopened = open();
  auto state = run(reopened->snapshot());
  EXPECT_EQ(state.artifacts.at("artifact-A-ipa"), t0);
  EXPECT_FALSE(state.requestProjects || state.finishedRequests || state.uploadedIcons);

  // An empty requestProjects was present and so is written back, while the unknown key is lost in
  // the rewrite.
  larktest::writeText(file, R"({"artifacts": {}, "requestProjects": {}, "unknown": 1})");
  run(open()->clearLegacyRecords());
  EXPECT_EQ(onDisk(), nlohmann::json::parse(R"({"artifacts": {}, "requestProjects": {}})"));
}

TEST_F(CloudKitBookkeepingTest, AnUndecodableFileIsSetAsideNotOverwritten) {
  // In turn: the artifacts map is missing, a date is not text, an optional map has the wrong type,
  // and the text is not JSON.
  for (const auto* text : {R"({"requestProjects": {}})", R"({"artifacts": {"a": 3}})",
                           R"({"artifacts": {}, "uploadedIcons": []})", "not json"}) {
    SCOPED_TRACE(text);
    // The directory is emptied for each text, so exactly one set-aside file can be found per
    // round.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    larktest::writeText(file, text);
    auto b = open();
    EXPECT_TRUE(run(b->snapshot()).artifacts.empty());
    // The object starts out empty and can still save: the new entry goes to the usual path, while
    // the old text is kept unchanged under the corrupt name.
    run(b->recordArtifact("artifact-A-ipa", t0));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("cloudkit-state.json.corrupt-"))
        aside.push_back(larktest::readText(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{text});
    EXPECT_EQ(onDisk()["artifacts"].size(), 1u);
  }
}

}  // namespace
