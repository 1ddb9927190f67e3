/*
 * Pins how a catalog project turns a path into a kind, a record into xcodebuild arguments, an icon
 * name and the info devices see, and how it is stored as JSON. The JSON tests go through encoded()
 * and decoded(), which wrap the storage coders around a list of projects, so a stored text is an
 * array. Each test that needs a record takes a fresh one from sample() and changes its own copy;
 * the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/Host/JSONFile.hpp"
#include "TidewellKit/Support/Iso8601.hpp"

using namespace lark;
namespace fs = std::filesystem;

namespace {

// The id is given in lower case, while the icon name and the stored JSON are expected with "AB",
// so upper-case output is pinned too. The refresh time, the error and the icon hash stay unset,
// which the checks on omitted keys rely on.
Project sample() {
  return Project{
      .id = *tw::Uuid::parse("00000000-0000-0000-0000-0000000000ab"),
      .path = "/Users/a/App/App.xcworkspace",
      .displayName = "App",
      .kind = ProjectKind::workspace,
      .schemes = {"App", "AppTests"},
      .configurations = {"Debug", "Release"},
  };
}

std::string encoded(const Project& p) { return makeStorageEncoder().encode(std::vector<Project>{p}); }

std::vector<Project> decoded(const std::string& text) {
  return makeStorageDecoder().decode<std::vector<Project>>(text);
}

}  // namespace

// Only the ending of the last path component counts: "MyApp.xcodeproj.zip" is no project, nor is a
// file inside the bundle. A name that is nothing but ".xcodeproj" has no extension, as
// std::filesystem also sees it.
TEST(ProjectKindFromURL, LooksOnlyAtTheExtensionInAnyLetterCase) {
  struct Case {
    const char* path;
    std::optional<ProjectKind> kind;
  } cases[] = {
      {"/a/MyApp.xcodeproj", ProjectKind::project},
      {"/a/MyApp.XcodeProj", ProjectKind::project},
      {"/a/MyApp.XCWORKSPACE", ProjectKind::workspace},
      {"/a/MyApp.xcworkspace", ProjectKind::workspace},
      {"/a/MyApp.xcodeproj.zip", std::nullopt},
      {"/a/MyApp.xcodeproj/project.pbxproj", std::nullopt},
      {"/a/Folder", std::nullopt},
      {"/a/.xcodeproj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(projectKind(c.path), c.kind) << c.path;
}

TEST(ProjectModel, ArgumentsInfoAndIconFileName) {
  auto p = sample();
  EXPECT_EQ(p.xcodebuildArguments(), (std::vector<std::string>{"-workspace", "/Users/a/App/App.xcworkspace"}));
  p.kind = ProjectKind::project;
  p.path = "/Users/a/App/App.xcodeproj";
  EXPECT_EQ(p.xcodebuildArguments(), (std::vector<std::string>{"-project", "/Users/a/App/App.xcodeproj"}));
  EXPECT_EQ(p.iconFileName(), "00000000-0000-0000-0000-0000000000AB.png");

  p.iconHash = std::string(64, 'a');
  auto info = p.info();
  EXPECT_EQ(info.id, p.id);
  EXPECT_EQ(info.name, "App");
  EXPECT_EQ(info.kind, ProjectKind::project);
  EXPECT_EQ(info.schemes, p.schemes);
  EXPECT_EQ(info.configurations, p.configurations);
  EXPECT_EQ(info.iconHash, p.iconHash);

  // Equality sees every field; what devices see does not hold the refresh time or the error.
  auto later = p;
  later.lastRefreshed = std::chrono::system_clock::now();
  later.lastError = "failed";
  EXPECT_NE(later, p);
  // Stricter than C++ demands, since unequal values may share a hash: this fails if the hash
  // leaves out both the refresh time and the error.
  EXPECT_NE(std::hash<Project>{}(later), std::hash<Project>{}(p));
  EXPECT_EQ(later.info(), p.info());
}

TEST(ProjectJSON, NewProjectsOmitAbsentKeysAndKeysComeSorted) {
  auto text = encoded(sample());
  EXPECT_EQ(text.find("lastRefreshed"), std::string::npos);
  EXPECT_EQ(text.find("lastError"), std::string::npos);
  EXPECT_EQ(text.find("iconHash"), std::string::npos);
  // Searches the whole text, which works because no value in the sample contains these letters.
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.find(R"("path": "\/Users\/a\/App\/App.xcworkspace")"), std::string::npos) << text;

  auto p = sample();
  p.schemes.clear();
  p.configurations.clear();
  p.lastRefreshed = *tw::iso8601::parse("2026-12-21T18:45:09.750Z");
  p.lastError = "boom";
  p.iconHash = std::string(64, 'f');
  text = encoded(p);
  std::vector<std::size_t> positions;
  // The names are listed in alphabetical order, so rising positions mean sorted keys. A missing
  // key gives npos, the largest value, which breaks the order for all but the last one; the check
  // for "schemes" below covers that.
  for (auto key :
       {"configurations", "displayName", "iconHash", "id", "kind", "lastError", "lastRefreshed", "path", "schemes"})
    positions.push_back(text.find("\"" + std::string(key) + "\""));
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
  EXPECT_NE(text.find(R"("schemes": [])"), std::string::npos) << text;
  // The fraction is cut, not rounded: 09.750 is stored as 09, where rounding would give 10.
  EXPECT_NE(text.find(R"("lastRefreshed": "2026-12-21T18:45:09Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id": "00000000-0000-0000-0000-0000000000AB")"), std::string::npos) << text;

  // Reloaded, the refresh time keeps whole seconds only.
  auto back = decoded(text).at(0);
  EXPECT_EQ(back.lastRefreshed, *tw::iso8601::parse("2026-12-21T18:45:09Z"));
  // With the lost fraction put back, the comparison covers all the other fields.
  back.lastRefreshed = p.lastRefreshed;
  EXPECT_EQ(back, p);
}

TEST(ProjectJSON, RequiredKeysAndStrictKinds) {
  // Also shows what is tolerated: an optional key that is null and a key the decoder does not
  // know.
  const std::string good =
      R"({"id": "00000000-0000-0000-0000-0000000000ab", "path": "/p/App.xcodeproj", "displayName": "App",
          "kind": "project", "schemes": [], "configurations": [], "lastError": null, "extra": 1})";
  auto ok = decoded("[" + good + "]").at(0);
  EXPECT_EQ(ok.lastError, std::nullopt);
  EXPECT_EQ(ok.kind, ProjectKind::project);

  auto without = [&](const std::string& key) {
    auto j = nlohmann::json::parse(good);
    j.erase(key);
    return "[" + j.dump() + "]";
  };
  auto with = [&](const std::string& key, const nlohmann::json& value) {
    auto j = nlohmann::json::parse(good);
    j[key] = value;
    return "[" + j.dump() + "]";
  };
  std::vector<std::string> bad;
  // Six keys, each once absent and once null, give twelve texts; the six below make eighteen.
  for (auto key : {"id", "path", "displayName", "kind", "schemes", "configurations"}) {
    bad.push_back(without(key));
    bad.push_back(with(key, nullptr));
  }
  // Unlike a path's extension, a stored kind must match in letter case.
  bad.push_back(with("kind", "Workspace"));
  bad.push_back(with("kind", "package"));
  bad.push_back(with("schemes", "App"));
  bad.push_back(with("schemes", nlohmann::json::array({1})));
  bad.push_back(with("id", "not-a-uuid"));
  bad.push_back(with("lastRefreshed", 12));
  for (const auto& text : bad) EXPECT_THROW(decoded(text), std::exception) << text;
}

TEST(StandardizedFileURL, RemovesDotsAndTrailingSeparators) {
  EXPECT_EQ(standardizedFileURL("/Users/a/Code/../App/App.xcodeproj"), fs::path("/Users/a/App/App.xcodeproj"));
  EXPECT_EQ(standardizedFileURL("/Users/a/./App/App.xcodeproj/"), fs::path("/Users/a/App/App.xcodeproj"));
  // Going up from the root stays at the root.
  EXPECT_EQ(standardizedFileURL("/../x"), fs::path("/x"));
  // The root is itself a separator, so stripping trailing ones must stop here.
  EXPECT_EQ(standardizedFileURL("/"), fs::path("/"));
  EXPECT_TRUE(standardizedFileURL("relative/App.xcodeproj").is_absolute());
}
