// The inspection and the project store's refresh against the stand-in toolchain.
#include <gtest/gtest.h>

#include "LarkspireServer/Catalog/ProjectInspector.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "tests/LarkspireServer/Catalog/CatalogTestSupport.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

using namespace lark;
using namespace catalogtest;
using larktest::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

class CatalogStandinIntegration : public ::testing::Test {
 protected:
  tw::Runtime runtime{2};
  asio::io_context& io = runtime.mainLoop();
  larktest::StandinToolchain toolchain;
  TempDir dir;
  ProcessRunner runner{runtime.background()};
  ProjectInspector::Settings settings{.xcrun = toolchain.paths().xcrun};

  // The path is put in standard form before use, because the tests compare its text with the
  // command lines and messages the inspector produces.
  fs::path folder(const std::string& relative) {
    auto path = standardizedFileURL(dir / relative);
    fs::create_directories(path);
    return path;
  }
  // Writes one FileRef for each location, in the given order and with duplicates kept. The
  // projects named are not created, which lets a test refer to a missing one. Locations go into
  // the XML unescaped, so they must hold no quotes, ampersands or angle brackets.
  fs::path workspace(const std::string& name, const std::vector<std::string>& locations) {
    auto path = folder(name);
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><Workspace version="1.0">)";
    for (const auto& l : locations) xml += "<FileRef location=\"" + l + "\"></FileRef>";
    writeFile(path / "contents.xcworkspacedata", xml + "</Workspace>\n");
    return path;
  }
  // The path must be one that projectKind recognises, since its result is dereferenced here.
  Project project(const fs::path& path) {
    return Project{.id = tw::Uuid::random(),
                   .path = path.string(),
                   .displayName = path.stem().string(),
                   .kind = *projectKind(path)};
  }
  ProjectInspector::Inspection inspect(const fs::path& path) {
    return larktest::runAsync(io, ProjectInspector::inspect(runner, project(path), settings));
  }
  // A successful inspection returns a text of its own, so an error test whose inspection
  // unexpectedly succeeds fails its comparison instead of passing.
  std::string failure(const fs::path& path) {
    try {
      inspect(path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

}  // namespace

TEST_F(CatalogStandinIntegration, ProjectListing) {
  auto app = folder("App/App.xcodeproj");
  auto listing = inspect(app);
  EXPECT_EQ(listing.schemes, std::vector<std::string>{"App"});
  EXPECT_EQ(listing.configurations, (std::vector<std::string>{"Debug", "Release"}));
  EXPECT_EQ(toolchain.commandLines(),
            std::vector<std::string>{"xcrun xcodebuild -list -json -project " + app.string()});

  // Text before the document, and a listing without configurations: no defaults for a project.
  toolchain.set("lists", {{"App.xcodeproj",
                           {{"preamble", {"Command line invocation:", "    xcodebuild -list"}},
                            {"schemes", {"App", "App UI"}},
                            {"configurations", json::array()}}}});
  listing = inspect(app);
  EXPECT_EQ(listing.schemes, (std::vector<std::string>{"App", "App UI"}));
  EXPECT_TRUE(listing.configurations.empty());
}

TEST_F(CatalogStandinIntegration, ProjectErrors) {
  auto app = folder("App/App.xcodeproj");
  // The note arrives on stderr together with the error, yet the expected message is the error
  // alone.
  toolchain.set("lists", {{"App.xcodeproj",
                           {{"stderr", {"2026-12-21 12:00:00.000 xcodebuild[1:2] note: Using new build system"}},
                            {"error", "The project 'App' is damaged and cannot be opened due to a parse error."}}}});
  EXPECT_EQ(failure(app), "The project 'App' is damaged and cannot be opened due to a parse error.");

  // With just a warning there is no error text to quote, so the message falls back to the exit
  // code. The non-zero exit also outweighs the scheme list that came with it.
  toolchain.set("lists",
                {{"App.xcodeproj", {{"stderr", {"warning: only a warning"}}, {"exit", 1}, {"schemes", {"App"}}}}});
  EXPECT_EQ(failure(app), "xcodebuild -list failed (exit code 1).");

  // The canned reply prints nothing. The message ends with the output received, so nothing follows
  // its colon.
  toolchain.setScenario({{"responses", {{{"tool", "xcodebuild"}, {"argsPrefix", {"-list"}}, {"stdout", ""}}}}});
  EXPECT_EQ(failure(app), "Unexpected xcodebuild output: ");

  toolchain.setScenario({{"missingTools", {"xcodebuild"}}});
  EXPECT_EQ(failure(app), "xcrun: error: unable to find utility \"xcodebuild\", not a developer tool or in PATH");

  // Resetting the scenario and the log lets the last check prove that a missing bundle is reported
  // without starting a tool.
  toolchain.setScenario(json::object());
  toolchain.clearLog();
  EXPECT_EQ(failure(dir / "Gone/Gone.xcodeproj"),
            "The file no longer exists at " + (dir / "Gone/Gone.xcodeproj").string() + ".");
  EXPECT_TRUE(toolchain.commandLines().empty());
}

TEST_F(CatalogStandinIntegration, WorkspaceGathersMemberConfigurations) {
  folder("W/A.xcodeproj");
  folder("W/B.xcodeproj");
  folder("W/Pods/Pods.xcodeproj");
  // A.xcodeproj appears twice, Broken.xcodeproj has no folder and a Pods project sits among the
  // rest, so one inspection shows how each is treated.
  auto ws = workspace("W/App.xcworkspace", {"group:A.xcodeproj", "container:Pods/Pods.xcodeproj",
                                            "group:Broken.xcodeproj", "group:B.xcodeproj", "group:A.xcodeproj"});
  toolchain.set("lists", {{"App.xcworkspace", {{"schemes", {"App", "B"}}}},
                          {"A.xcodeproj", {{"configurations", {"Debug", "Release", "Staging"}}}},
                          {"B.xcodeproj", {{"configurations", {"Debug", "Beta"}}}},
                          {"Pods.xcodeproj", {{"configurations", {"PodsOnly"}}}}});
  auto listing = inspect(ws);
  EXPECT_EQ(listing.schemes, (std::vector<std::string>{"App", "B"}));
  // The union keeps the order of first appearance: A gives Debug, Release and Staging, B repeats
  // Debug and adds Beta, and the second A adds nothing. PodsOnly is absent because the Pods
  // project is left out.
  EXPECT_EQ(listing.configurations, (std::vector<std::string>{"Debug", "Release", "Staging", "Beta"}));
  auto root = standardizedFileURL(dir / "W");
  // The workspace is listed first, then its members in file order. Pods gets no call, Broken is
  // still tried without stopping B after it, and the repeated A runs again, which makes five
  // calls.
  EXPECT_EQ(toolchain.commandLines(),
            (std::vector<std::string>{
                "xcrun xcodebuild -list -json -workspace " + ws.string(),
                "xcrun xcodebuild -list -json -project " + (root / "A.xcodeproj").string(),
                "xcrun xcodebuild -list -json -project " + (root / "Broken.xcodeproj").string(),
                "xcrun xcodebuild -list -json -project " + (root / "B.xcodeproj").string(),
                "xcrun xcodebuild -list -json -project " + (root / "A.xcodeproj").string(),
            }));
}

TEST_F(CatalogStandinIntegration, WorkspaceDefaultsAndFailures) {
  folder("P/Pods/Pods.xcodeproj");
  toolchain.set("lists", {{"Pods.xcodeproj", {{"configurations", {"PodsOnly"}}}},
                          {"Failing.xcodeproj", {{"error", "Unable to read project"}}}});
  // Once Pods is left out no member remains to supply configurations, so a workspace gets Debug
  // and Release, unlike a project with an empty list.
  auto podsOnly = workspace("P/App.xcworkspace", {"group:Pods/Pods.xcodeproj"});
  EXPECT_EQ(inspect(podsOnly).configurations, (std::vector<std::string>{"Debug", "Release"}));

  folder("F/Failing.xcodeproj");
  // One member exists but reports an error, the other has no folder. Neither supplies a
  // configuration, so the defaults apply and the inspection still succeeds.
  auto failing = workspace("F/App.xcworkspace", {"group:Failing.xcodeproj", "group:Missing.xcodeproj"});
  auto listing = inspect(failing);
  EXPECT_EQ(listing.configurations, (std::vector<std::string>{"Debug", "Release"}));
  EXPECT_EQ(listing.schemes, (std::vector<std::string>{"Failing", "Missing"}));

  // Only the workspace listing itself fails the inspection.
  toolchain.set("lists", {{"App.xcworkspace", {{"error", "The workspace file is damaged."}, {"exit", 65}}}});
  EXPECT_EQ(failure(failing), "The workspace file is damaged.");
}

// ---- the store's refresh through the stand-in ----

namespace {

class StoreStandinIntegration : public CatalogStandinIntegration {
 protected:
  int catalogChanges = 0;
  std::unique_ptr<ProjectStore> makeStore() {
    fs::create_directories(dir / "support");
    auto store = std::make_unique<ProjectStore>(
        runtime.main(), runtime.background(),
        ProjectStore::Options{
            .file = dir / "support/projects.json", .iconsFolder = dir / "support/Icons", .inspector = settings});
    // The callback captures the fixture. The tests keep the store in a local variable, so it is
    // gone before the counter is.
    store->onCatalogChange = [this] { ++catalogChanges; };
    return store;
  }
  bool runUntil(const std::function<bool()>& condition) { return larktest::runUntil(io, condition); }
};

}  // namespace

TEST_F(StoreStandinIntegration, RefreshesJoinAndRunXcodebuildOnce) {
  auto app = folder("App/App.xcodeproj");
  // The delay keeps the first listing running while the two refreshes below are started, so they
  // have something to join.
  toolchain.set("lists", {{"App.xcodeproj", {{"delay", 0.3}, {"schemes", {"App"}}}}});
  auto store = makeStore();
  ASSERT_EQ(store->add({app}), 1);  // starts the first refresh
  auto id = store->projects->front().id;
  int ended = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, store->refresh(id), [&](std::exception_ptr) {
      // Checked at the moment a joined refresh ends: its caller must already find the new schemes
      // in the store.
      EXPECT_EQ(store->project(id)->schemes, std::vector<std::string>{"App"});
      ++ended;
    });
  // The icon search is awaited too, because a late catalog change would otherwise escape the count
  // below.
  ASSERT_TRUE(runUntil([&] { return ended == 2 && store->pendingIconSearches() == 0; }));
  // Three refreshes were asked for, one by add and two in the loop, but the tool ran once.
  EXPECT_EQ(toolchain.commandLines().size(), 1u);
  EXPECT_EQ(catalogChanges, 1);  // the project entered the catalog; it has no icon to find
  EXPECT_EQ(store->project(id)->lastError, std::nullopt);
  EXPECT_TRUE(store->project(id)->lastRefreshed);
}

TEST_F(StoreStandinIntegration, AMovedBundleKeepsItsSchemes) {
  auto app = folder("App/App.xcodeproj");
  auto store = makeStore();
  store->add({app});
  auto id = store->projects->front().id;
  // The first refresh has to store its schemes before the folder is renamed, or there would be
  // nothing to keep.
  ASSERT_TRUE(
      runUntil([&] { return store->project(id)->lastRefreshed.has_value() && store->pendingIconSearches() == 0; }));
  fs::rename(dir / "App", dir / "Moved");
  toolchain.clearLog();
  // The refresh ends normally although the bundle is gone; the failure is recorded in lastError
  // and the older schemes stay.
  larktest::runAsync(io, store->refresh(id));
  auto p = *store->project(id);
  EXPECT_EQ(p.schemes, std::vector<std::string>{"App"});
  EXPECT_EQ(p.lastError, "The file no longer exists at " + app.string() + ".");
  EXPECT_TRUE(toolchain.commandLines().empty());
  EXPECT_EQ(store->catalog().size(), 1u);
}

TEST_F(StoreStandinIntegration, RemovingDuringTheListingStopsIt) {
  auto app = folder("App/App.xcodeproj");
  // The delay is far above the two seconds allowed below, so a quick end can only come from
  // stopping the listing.
  toolchain.set("lists", {{"App.xcodeproj", {{"delay", 30}}}});
  auto store = makeStore();
  store->add({app});
  auto id = store->projects->front().id;
  // Waits until the tool has logged its call, so that the removal meets a running listing and not
  // one still to start.
  ASSERT_TRUE(runUntil([&] { return toolchain.commandLines().size() == 1; }));
  auto started = std::chrono::steady_clock::now();
  store->remove(id);
  ASSERT_TRUE(runUntil([&] { return store->refreshing->empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(store->projects->empty());
  // The removal must have reached the disk as well: the saved file holds an empty array, not the
  // removed project.
  auto saved = larktest::readText(dir / "support/projects.json");
  EXPECT_EQ(nlohmann::json::parse(saved), json::array()) << saved;
}
