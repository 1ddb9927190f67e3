/*
 * Runs a ProjectStore on a temporary folder with a fake inspector and a fixed clock, and checks
 * its list, its JSON file, its icon files and its change notices. The store reads the file when it
 * is built, so seed() has to come before makeStore(). Tests of saving delete the file once the
 * store exists; whether it is there again shows if the step under test saved. Holding an
 * inspection lets a test look at the store in the middle of a refresh, and drain() lets background
 * work end before the store is destroyed.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "TidewellKit/Support/Crypto.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "tests/LarkspireServer/Catalog/CatalogTestSupport.hpp"
#include "tests/LarkspireServer/Catalog/FakeInspector.hpp"
#include "tests/support/TestSupport.hpp"

using namespace lark;
using namespace catalogtest;
using larktest::TempDir;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

class ProjectStoreTest : public ::testing::Test {
 protected:
  tw::Runtime runtime{1};
  // Refers into runtime and is passed to inspector, so the order of these members matters. The
  // store is a local of each test and goes before the fixture, whose inspector, now and
  // catalogChanges its callbacks reach through pointers.
  asio::io_context& io = runtime.mainLoop();
  TempDir dir;
  fs::path file = dir / "support/projects.json";
  fs::path icons = dir / "support/Icons";
  FakeInspector inspector{io};
  // The store's clock. It stands still, so lastRefreshed can be compared for equality and an age
  // of exactly 60 seconds can be set up.
  tw::Date now = *tw::iso8601::parse("2026-12-21T12:00:00Z");
  int catalogChanges = 0;

  // Creates the folder but not the file, so a test that does not seed starts with no saved list.
  void SetUp() override { fs::create_directories(file.parent_path()); }

  std::unique_ptr<ProjectStore> makeStore() {
    auto store = std::make_unique<ProjectStore>(
        runtime.main(), runtime.background(),
        ProjectStore::Options{
            .file = file, .iconsFolder = icons, .inspect = inspector.function(), .now = [this] { return now; }});
    // Attached after construction, so catalogChanges covers only what happens once the list is
    // loaded.
    store->onCatalogChange = [this] { ++catalogChanges; };
    return store;
  }

  // Runs the main loop until the condition holds.
  bool runUntil(const std::function<bool()>& condition) { return larktest::runUntil(io, condition); }
  // Waits until no refresh, icon search or held inspection is left, then runs the handlers that
  // are already queued. The restart() is needed because a stopped io_context returns from poll()
  // without running anything. A test that holds inspections must release them first, or the
  // condition cannot come true.
  void drain(ProjectStore& store) {
    runUntil([&] { return store.refreshing->empty() && store.pendingIconSearches() == 0 && inspector.waiting == 0; });
    io.restart();
    io.poll();
  }

  // An empty folder is enough for a bundle here, since the store goes by its name and the fake
  // inspector does not open it.
  fs::path bundle(const std::string& relative) {
    auto path = dir / "code" / relative;
    fs::create_directories(path);
    return path;
  }

  std::vector<std::string> names(const ProjectStore& store) {
    std::vector<std::string> out;
    for (const auto& p : *store.projects) out.push_back(p.displayName);
    return out;
  }

  void seed(const std::vector<Project>& projects) { JSONFile<std::vector<Project>>{file}.save(projects); }

  // Builds only the record and creates nothing at its path. That is enough for a refresh, because
  // the fake inspector looks up its answer by displayName.
  Project stored(const std::string& name, std::optional<tw::Date> lastRefreshed = std::nullopt,
                 std::vector<std::string> schemes = {}) {
    return Project{.id = tw::Uuid::random(),
                   .path = (dir / "code" / (name + ".xcodeproj")).string(),
                   .displayName = name,
                   .kind = ProjectKind::project,
                   .schemes = std::move(schemes),
                   .lastRefreshed = lastRefreshed};
  }
};

}  // namespace

// ---- adding ----

TEST_F(ProjectStoreTest, AddingAFolderTakesItsWorkspaceAndAddsNothingTwice) {
  bundle("Both/App.xcodeproj");
  bundle("Both/App.xcworkspace");
  auto store = makeStore();
  EXPECT_EQ(store->add({dir / "code/Both"}), 1);
  ASSERT_EQ(store->projects->size(), 1u);
  const auto& p = store->projects->front();
  EXPECT_EQ(p.kind, ProjectKind::workspace);
  EXPECT_EQ(p.displayName, "App");
  EXPECT_EQ(p.path, standardizedFileURL(dir / "code/Both/App.xcworkspace").string());
  EXPECT_TRUE(p.schemes.empty());
  // The main loop has not run since add(), so the refresh that add() starts has delivered nothing
  // yet.
  EXPECT_FALSE(p.lastRefreshed || p.lastError || p.iconHash);
  EXPECT_TRUE(fs::exists(file));
  // Without schemes the new project is not in the catalog, so there is nothing to announce.
  EXPECT_EQ(catalogChanges, 0);
  // The refresh started by add() saves its result. It has to end before the file is removed, or a
  // late save would bring the file back and break the last check.
  drain(*store);

  fs::remove(file);
  EXPECT_EQ(store->add({dir / "code/Both", dir / "code/Both/App.xcworkspace"}), 0);
  EXPECT_FALSE(fs::exists(file)) << "nothing new, nothing saved";
}

// A URL with a bundle extension is accepted by its name, in upper case too and without a look at
// the disk. Another folder is searched for a bundle, and the project.xcworkspace inside a
// .xcodeproj leads to the project around it.
TEST_F(ProjectStoreTest, WhatAUrlStandsFor) {
  auto project = bundle("One/App.xcodeproj");
  bundle("One/App.xcodeproj/project.xcworkspace");
  bundle("Upper/App.XCODEPROJ");
  bundle("Empty/Sub");
  writeFile(dir / "code/notes.txt", "x");
  struct Case {
    fs::path url;
    std::optional<fs::path> bundle;
  } cases[] = {
      {project, project},
      {project / "project.xcworkspace", project},
      {dir / "code/One", project},
      {dir / "code/One/", project},
      {dir / "code/Upper", std::nullopt},  // inside a folder the extension must be lower case
      {dir / "code/Upper/App.XCODEPROJ", dir / "code/Upper/App.XCODEPROJ"},
      {dir / "code/Empty", std::nullopt},
      {dir / "code/notes.txt", std::nullopt},
      {dir / "code/missing", std::nullopt},
      {dir / "code/Missing.xcworkspace", dir / "code/Missing.xcworkspace"},  // only the name is looked at
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectStore::projectFileURL(c.url), c.bundle) << c.url;
}

TEST_F(ProjectStoreTest, AddingBundlesPathsAndDuplicates) {
  auto project = bundle("One/App.xcodeproj");
  bundle("One/App.xcodeproj/project.xcworkspace");
  bundle("Upper/App.XCODEPROJ");
  bundle("Code/x");
  auto store = makeStore();
  // Both URLs lead to the same project, so duplicates must be caught within one call as well as
  // against the stored list.
  EXPECT_EQ(store->add({project, project / "project.xcworkspace"}), 1);
  EXPECT_EQ(store->add({dir / "code/Upper"}), 0);
  EXPECT_EQ(store->add({dir / "code/Upper/App.XCODEPROJ"}), 1);
  EXPECT_EQ(store->add({dir / "code/notes.txt", dir / "code/Code"}), 0);
  // The path decides what counts as a duplicate, so two bundles may share a display name. Equal
  // names keep the order in which they were added, which makes back() the upper-case bundle below.
  EXPECT_EQ(names(*store), (std::vector<std::string>{"App", "App"}));
  EXPECT_EQ(store->projects->back().kind, ProjectKind::project);

  // "." and ".." are removed before comparing, so the same bundle by another way is refused.
  EXPECT_EQ(store->add({dir / "code/Code/../One/./App.xcodeproj"}), 0);
  bundle("Two/Tool.xcodeproj");
  EXPECT_EQ(store->add({dir / "code/Code/../Two/Tool.xcodeproj"}), 1);
  EXPECT_EQ(store->add({dir / "code/Two/Tool.xcodeproj"}), 0);
  // Tool sorts after both Apps, so back() is the project just added. It came in through Code/..
  // and is stored without that detour, which is why the plain path was refused as a duplicate.
  EXPECT_EQ(store->project(store->projects->back().id)->path,
            standardizedFileURL(dir / "code/Two/Tool.xcodeproj").string());
  drain(*store);
}

TEST_F(ProjectStoreTest, DisplayOrderIsFinderOrderAndStable) {
  auto first = stored("Zed"), second = stored("Zed");
  seed({stored("app10"), first, stored("app9"), second, stored("Beta"), stored("alpha")});
  auto store = makeStore();
  // Case is ignored and digits compare as numbers: app9 comes before app10, and Beta falls between
  // app10 and Zed. The two equal names keep their order from the file, as the ids below show.
  EXPECT_EQ(names(*store), (std::vector<std::string>{"alpha", "app9", "app10", "Beta", "Zed", "Zed"}));
  EXPECT_EQ((*store->projects)[4].id, first.id);
  EXPECT_EQ((*store->projects)[5].id, second.id);

  // An added project goes to its sorted place, not to the end.
  bundle("New/app2.xcodeproj");
  store->add({dir / "code/New"});
  EXPECT_EQ(names(*store), (std::vector<std::string>{"alpha", "app2", "app9", "app10", "Beta", "Zed", "Zed"}));
  drain(*store);
}

TEST_F(ProjectStoreTest, CatalogListsOnlyProjectsWithSchemes) {
  auto a = stored("A", now, {"A"});
  auto b = stored("B", now);
  // Configurations alone do not bring B into the catalog; only schemes count.
  b.configurations = {"Debug"};
  auto c = stored("C", now, {"C", "CTests"});
  seed({c, b, a});
  auto store = makeStore();
  auto catalog = store->catalog();
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0], a.info());
  EXPECT_EQ(catalog[1], c.info());
}

TEST_F(ProjectStoreTest, AnUndecodableFileStartsEmptyAndIsKeptAside) {
  auto a = nlohmann::json::parse(makeStorageEncoder().encode(stored("A")));
  // The first two entries are valid, but the kind "package" cannot be decoded. One bad entry makes
  // the store refuse the whole list instead of loading the other two.
  auto text = "[" + a.dump() + "," + a.dump() + R"(,{"id": "00000000-0000-0000-0000-000000000001", "path": "/p",
      "displayName": "P", "kind": "package", "schemes": [], "configurations": []}])";
  larktest::writeText(file, text);
  auto store = makeStore();
  EXPECT_TRUE(store->projects->empty());
  store->remove(tw::Uuid::random());  // saves the (empty) list
  // The end of the file name is not fixed, so the folder is searched by prefix. The copy has to
  // match the old text in full.
  bool keptAside = false;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with("projects.json.corrupt-"))
      keptAside = larktest::readText(entry.path()) == text;
  EXPECT_TRUE(keptAside);
  EXPECT_EQ(larktest::readText(file).find("package"), std::string::npos);
}

// ---- icons and removal ----

TEST_F(ProjectStoreTest, SetIconWritesSavesAndNotifiesOnlyForANewHash) {
  auto p = stored("A");  // not in the catalog: no schemes
  seed({p});
  auto store = makeStore();
  tw::Bytes png = *solidImage(4, 4, {1, 2, 3}).encode();
  fs::remove(file);
  store->setIcon(png, p.id);
  auto hash = tw::hexString(tw::crypto::sha256(png));
  EXPECT_EQ(store->project(p.id)->iconHash, hash);
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(platform::readFile(store->iconURL(*store->project(p.id))), tw::toString(png));
  EXPECT_EQ(store->iconURL(p), icons / (p.id.string() + ".png"));
  EXPECT_TRUE(fs::exists(file));
  // A new icon is announced even though this project has no schemes and so is not in the catalog.
  EXPECT_EQ(catalogChanges, 1);

  fs::remove(file);
  // The same bytes give the same hash, and the random id matches no project, so neither call saves
  // or notifies.
  store->setIcon(png, p.id);
  store->setIcon(png, tw::Uuid::random());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(catalogChanges, 1);
}

TEST_F(ProjectStoreTest, AFailedIconWriteChangesNothing) {
  auto p = stored("A");
  seed({p});
  auto store = makeStore();
  // A folder with something in it stands where the PNG should go, so the write fails.
  fs::create_directories(icons / (p.id.string() + ".png") / "in-the-way");
  fs::remove(file);
  store->setIcon(*solidImage(4, 4, {}).encode(), p.id);
  // The hash must be recorded only after the write has succeeded; otherwise the saved record would
  // name an icon that was not written.
  EXPECT_EQ(store->project(p.id)->iconHash, std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(catalogChanges, 0);
}

TEST_F(ProjectStoreTest, RemoveDeletesTheIconAndAlwaysSavesAndNotifies) {
  auto a = stored("A", now, {"A"}), b = stored("B");
  seed({a, b});
  auto store = makeStore();
  store->setIcon(*solidImage(4, 4, {}).encode(), a.id);
  ASSERT_TRUE(fs::exists(store->iconURL(a)));
  // setIcon() has already notified once, so the counter is reset to cover the removal alone.
  catalogChanges = 0;

  store->remove(a.id);
  EXPECT_FALSE(fs::exists(store->iconURL(a)));
  EXPECT_EQ(names(*store), (std::vector<std::string>{"B"}));
  EXPECT_EQ(catalogChanges, 1);
  EXPECT_EQ(JSONFile<std::vector<Project>>{file}.load()->size(), 1u);

  fs::remove(file);
  // Unlike setIcon(), remove() saves and notifies even for an id it does not know, which takes the
  // count from 1 to 2.
  store->remove(tw::Uuid::random());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(catalogChanges, 2);
}

// ---- refresh ----

TEST_F(ProjectStoreTest, ConcurrentRefreshesOfOneProjectShareOneInspection) {
  auto p = stored("A");
  seed({p});
  inspector.results["A"] = {{"A"}, {"Debug", "Release"}};
  inspector.hold = true;
  auto store = makeStore();
  int ended = 0;
  std::vector<std::set<tw::Uuid>> seen;
  auto token = store->refreshing.observe([&](const std::set<tw::Uuid>& ids) { seen.push_back(ids); });
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, store->refresh(p.id), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      // Whoever returns sees the applied result.
      EXPECT_EQ(store->project(p.id)->schemes, std::vector<std::string>{"A"});
      ++ended;
    });
  ASSERT_TRUE(runUntil([&] { return inspector.waiting == 1; }));
  EXPECT_EQ(*store->refreshing, std::set<tw::Uuid>{p.id});
  inspector.release();
  ASSERT_TRUE(runUntil([&] { return ended == 2; }));
  // The wait for one held inspection could end before a second one began. This count is taken
  // after both callers have returned, so it proves that they shared one.
  EXPECT_EQ(inspector.calls.size(), 1u);
  // The set changes twice, once when the id goes in and once when it leaves. The second caller
  // joins without changing it, and observe() does not report the empty set it starts from.
  EXPECT_EQ(seen, (std::vector<std::set<tw::Uuid>>{{p.id}, {}}));

  // Once it has ended, a new refresh inspects again.
  larktest::runAsync(io, store->refresh(p.id));
  EXPECT_EQ(inspector.calls.size(), 2u);
  drain(*store);
}

TEST_F(ProjectStoreTest, RefreshOfAnUnknownIdReturnsAtOnce) {
  auto store = makeStore();
  int notified = 0;
  auto token = store->refreshing.observe([&](const auto&) { ++notified; });
  larktest::runAsync(io, store->refresh(tw::Uuid::random()));
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(inspector.calls.empty());
}

TEST_F(ProjectStoreTest, RefreshStalePicksOldAndNeverRefreshedProjects) {
  using std::chrono::seconds;
  // The limit is exclusive: with 60, Old at 61 seconds is picked, while Edge at exactly 60 and
  // Fresh at 30 are not. Never has no date and counts as stale.
  seed({stored("Old", now - seconds(61)), stored("Never"), stored("Fresh", now - seconds(30)),
        stored("Edge", now - seconds(60))});
  auto store = makeStore();
  larktest::runAsync(io, store->refreshStale(60));
  // Sorted because the test is about which projects are inspected, not in what order.
  std::sort(inspector.calls.begin(), inspector.calls.end());
  EXPECT_EQ(inspector.calls, (std::vector<std::string>{"Never", "Old"}));

  inspector.calls.clear();
  // The call above gave Never a date, so no project is without one, and no age exceeds infinity.
  larktest::runAsync(io, store->refreshStale(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(inspector.calls.empty());

  larktest::runAsync(io, store->refreshAll());
  EXPECT_EQ(inspector.calls.size(), 4u);
  drain(*store);
}

TEST_F(ProjectStoreTest, RefreshAllRunsEveryInspectionAtOnce) {
  seed({stored("A"), stored("B"), stored("C")});
  inspector.hold = true;
  auto store = makeStore();
  bool done = false;
  asio::co_spawn(io, store->refreshAll(), [&](std::exception_ptr) { done = true; });
  // With each inspection held, the count can reach 3 only if none waits for another to end.
  ASSERT_TRUE(runUntil([&] { return inspector.waiting == 3; }));
  EXPECT_EQ(store->refreshing->size(), 3u);
  EXPECT_FALSE(done);
  inspector.release();
  EXPECT_TRUE(runUntil([&] { return done; }));
}

// A batch writes projects.json when its last refresh ends, or once the save delay has passed
// while others still run; what the user adds meanwhile is saved at once.
TEST_F(ProjectStoreTest, ABatchSavesItsRefreshResultsOnce) {
  seed({stored("A"), stored("B"), stored("Slow")});
  bool slowHeld = true;
  // Set to the far end of the clock so that it does not expire during the test; only cancel()
  // wakes the inspection waiting on it.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  auto inspect = [&](Project p) -> tw::Task<ProjectInspector::Inspection> {
    // as_tuple returns the error from cancel() as a value, so the coroutine goes on instead of
    // throwing. The loop then reads slowHeld again, so the flag has to be cleared before
    // gate.cancel(), or Slow would go back to waiting.
    if (p.displayName == "Slow")
      while (slowHeld) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ProjectInspector::Inspection{{p.displayName}, {"Debug"}};
  };
  // Declared after slowHeld, gate and inspect, so it is destroyed before the things its
  // inspections refer to.
  ProjectStore store(runtime.main(), runtime.background(),
                     ProjectStore::Options{.file = file,
                                           .iconsFolder = icons,
                                           .inspect = inspect,
                                           .now = [this] { return now; },
                                           .refreshSaveDelay = std::chrono::milliseconds(300)});
  // Loads the file on each call, so the checks see what is on disk and not what the store holds in
  // memory.
  const auto saved = [&] { return JSONFile<std::vector<Project>>{file}.load().value_or(std::vector<Project>{}); };
  const auto refreshedInFile = [&] {
    int n = 0;
    const auto list = saved();
    for (const auto& p : list) n += p.lastRefreshed.has_value();
    return n;
  };
  bool done = false;
  asio::co_spawn(io, store.refreshAll(), [&](std::exception_ptr) { done = true; });
  // One id left means that A and B have ended and only Slow still runs. The next check relies on
  // getting there before the 300 ms save delay is over.
  ASSERT_TRUE(runUntil([&] { return store.refreshing->size() == 1; }));
  EXPECT_EQ(refreshedInFile(), 0);  // two results in memory, none written yet

  store.add({bundle("New.xcodeproj")});  // saved at once, with whatever the store holds
  EXPECT_EQ(saved().size(), 4u);
  // A and B are the two. Slow is still held, and the refresh that add() began for New has not had
  // a turn on the loop.
  EXPECT_EQ(refreshedInFile(), 2);

  slowHeld = false;
  gate.cancel();
  ASSERT_TRUE(runUntil([&] { return done; }));
  // New has a refresh of its own outside refreshAll(), so it must be waited for before all four
  // can be counted as refreshed.
  drain(store);
  EXPECT_EQ(refreshedInFile(), 4);  // the last refresh wrote the batch before refreshAll returned
  EXPECT_EQ(saved(), *store.projects);
}

TEST_F(ProjectStoreTest, AStalledRefreshDoesNotHoldTheOthersUnsavedPastTheDelay) {
  seed({stored("A"), stored("Stuck")});
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  auto inspect = [&](Project p) -> tw::Task<ProjectInspector::Inspection> {
    // A single wait without a flag, so one gate.cancel() is enough to end it.
    if (p.displayName == "Stuck") co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ProjectInspector::Inspection{{p.displayName}, {"Debug"}};
  };
  ProjectStore store(runtime.main(), runtime.background(),
                     ProjectStore::Options{.file = file,
                                           .iconsFolder = icons,
                                           .inspect = inspect,
                                           .now = [this] { return now; },
                                           .refreshSaveDelay = std::chrono::milliseconds(50)});
  asio::co_spawn(io, store.refreshAll(), asio::detached);
  const auto aSaved = [&] {
    const auto list = JSONFile<std::vector<Project>>{file}.load().value_or(std::vector<Project>{});
    for (const auto& p : list)
      if (p.displayName == "A") return p.lastRefreshed.has_value();
    return false;
  };
  // Stuck is still waiting, so the batch has not ended and the save seen here comes from the 50 ms
  // delay.
  EXPECT_TRUE(runUntil(aSaved));
  // drain() waits for the set of running refreshes to empty, so Stuck has to be woken first.
  gate.cancel();
  drain(store);
}

TEST_F(ProjectStoreTest, AFailedRefreshKeepsTheListsAndTellsNoDevice) {
  auto p = stored("A", std::nullopt, {"Old"});
  p.configurations = {"Debug"};
  auto fresh = stored("B");
  seed({p, fresh});
  inspector.failures["A"] = "The project is damaged.";
  inspector.failures["B"] = "No such scheme.";
  auto store = makeStore();
  fs::remove(file);
  larktest::runAsync(io, store->refreshAll());
  auto a = *store->project(p.id);
  EXPECT_EQ(a.schemes, std::vector<std::string>{"Old"});
  EXPECT_EQ(a.configurations, std::vector<std::string>{"Debug"});
  EXPECT_EQ(a.lastError, "The project is damaged.");
  // A failure sets the date too, so a project that has just failed no longer counts as never
  // refreshed.
  EXPECT_EQ(a.lastRefreshed, now);
  auto b = *store->project(fresh.id);
  EXPECT_TRUE(b.schemes.empty());
  EXPECT_EQ(b.lastError, "No such scheme.");
  EXPECT_EQ(b.lastRefreshed, now);
  EXPECT_EQ(JSONFile<std::vector<Project>>{file}.load(), *store->projects);
  // A keeps its old scheme and B still has none, so the catalog is the same as before and no
  // notice is due.
  EXPECT_EQ(catalogChanges, 0);
  // Neither project has an icon, yet the failed inspections leave no icon search behind.
  EXPECT_EQ(store->pendingIconSearches(), 0);
}

TEST_F(ProjectStoreTest, SuccessNotifiesOnlyWhenWhatDevicesSeeChanged) {
  auto p = stored("A", now - std::chrono::hours(1), {"A"});
  p.configurations = {"Debug", "Release"};
  p.lastError = "earlier failure";
  p.iconHash = std::string(64, '0');  // no icon search
  seed({p});
  inspector.results["A"] = {{"A"}, {"Debug", "Release"}};
  auto store = makeStore();
  fs::remove(file);
  larktest::runAsync(io, store->refresh(p.id));
  EXPECT_EQ(store->project(p.id)->lastError, std::nullopt);
  EXPECT_EQ(store->project(p.id)->lastRefreshed, now);
  EXPECT_TRUE(fs::exists(file));
  // The cleared error and the new date are saved but not announced, because the schemes and
  // configurations came back as they were.
  EXPECT_EQ(catalogChanges, 0);

  inspector.results["A"] = {{"A", "B"}, {"Debug", "Release"}};
  larktest::runAsync(io, store->refresh(p.id));
  EXPECT_EQ(catalogChanges, 1);
  EXPECT_EQ(store->catalog().at(0).schemes, (std::vector<std::string>{"A", "B"}));
}

TEST_F(ProjectStoreTest, TheFirstRefreshOfANewProjectBringsItAndItsIconIntoTheCatalog) {
  // A project folder with an asset catalog: the icon search finds it after the first refresh.
  auto project = bundle("Icon/App.xcodeproj");
  writeFile(dir / "code/Icon/Assets.xcassets/AppIcon.appiconset/Contents.json",
            R"({"images": [{"filename": "i.png", "size": "1024x1024", "idiom": "ios-marketing"}]})");
  writePng(dir / "code/Icon/Assets.xcassets/AppIcon.appiconset/i.png", 1024, 1024, {200, 0, 0});
  inspector.results["App"] = {{"App"}, {"Debug", "Release"}};
  auto store = makeStore();
  ASSERT_EQ(store->add({project}), 1);
  auto id = store->projects->front().id;
  // The first notice comes when the refresh brings in the schemes, the second when the icon that
  // was found is stored.
  ASSERT_TRUE(runUntil([&] { return catalogChanges == 2; }));
  drain(*store);
  // Checked again after draining, so that a late third notice would show up.
  EXPECT_EQ(catalogChanges, 2);
  auto p = *store->project(id);
  ASSERT_TRUE(p.iconHash);
  auto icon = PngImage::decode(tw::toBytes(*platform::readFile(store->iconURL(p))));
  ASSERT_TRUE(icon);
  // The 1024 pixel source is scaled down before it is stored.
  EXPECT_EQ(icon->width, 180u);
  EXPECT_EQ(store->catalog().at(0).iconHash, p.iconHash);

  // With the icon stored, a refresh looks for none.
  larktest::runAsync(io, store->refresh(id));
  EXPECT_EQ(store->pendingIconSearches(), 0);
  EXPECT_EQ(catalogChanges, 2);
}

TEST_F(ProjectStoreTest, RemovingAProjectDuringItsRefreshLeavesNoTrace) {
  auto p = stored("A"), other = stored("B");
  seed({p, other});
  inspector.results["A"] = {{"A"}, {"Debug"}};
  inspector.hold = true;
  auto store = makeStore();
  bool ended = false;
  asio::co_spawn(io, store->refresh(p.id), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ended = true;
  });
  ASSERT_TRUE(runUntil([&] { return inspector.waiting == 1; }));
  store->remove(p.id);
  EXPECT_EQ(catalogChanges, 1);
  auto saved = larktest::readText(file);
  // The inspection is still held at this point, so refresh() returns because of the removal and
  // not because a result arrived. It ends without an exception.
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_TRUE(store->refreshing->empty());
  EXPECT_EQ(store->project(p.id), std::nullopt);
  // Equal text shows that the ended refresh did not write the removed project back.
  EXPECT_EQ(larktest::readText(file), saved);
  EXPECT_EQ(catalogChanges, 1);
  // drain() needs inspector.waiting to be 0, so an inspection that might still be held is let go
  // first.
  inspector.release();
  drain(*store);
}

TEST_F(ProjectStoreTest, ACancelledCallerStillWaitsAndStopsNoInspection) {
  auto p = stored("A");
  seed({p});
  inspector.results["A"] = {{"A"}, {}};
  inspector.hold = true;
  auto store = makeStore();
  asio::cancellation_signal cancel;
  bool ended = false;
  // The slot bound to the completion handler is what carries cancel.emit() into the spawned
  // refreshAll().
  asio::co_spawn(io, store->refreshAll(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  ASSERT_TRUE(runUntil([&] { return inspector.waiting == 1; }));
  cancel.emit(asio::cancellation_type::all);
  io.restart();
  // Gives the loop 20 ms to act on the signal. restart() comes first because a stopped context
  // would return from run_for() at once, and the check below would then prove nothing.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended);
  inspector.release();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  // A cancelled inspection would have thrown tw::Cancelled in the fake, so the stored scheme shows
  // that the signal stopped at the caller.
  EXPECT_EQ(store->project(p.id)->schemes, std::vector<std::string>{"A"});
}
