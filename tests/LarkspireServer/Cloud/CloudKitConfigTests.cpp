// Whether the build can use iCloud: the configured container against the entitlements.
#include <gtest/gtest.h>

#include "BuildConfig.hpp"
#include "LarkspireServer/Cloud/CloudKitConfig.hpp"

namespace {

using lark::CloudKitConfig;

const std::string noContainer =
    "No CloudKit container is configured (CLOUDKIT_CONTAINER_ID in Config/Tidewell.xcconfig).";
std::string notEntitled(const std::string& id) {
  return "This build is not signed with the iCloud (CloudKit) entitlement for " + id +
         ". Enable the iCloud capability and sign with your team.";
}

// Both arguments are pasted in as complete key and value pairs, so an empty string leaves that key
// out and a hand-written fragment can give it the wrong type.
std::string entitlements(const std::string& services, const std::string& containers) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + services + containers +
         "</dict></plist>";
}
// Builds one key followed by an array of strings. Values are not escaped, so they must not contain
// XML markup.
std::string list(const std::string& key, std::initializer_list<const char*> values) {
  std::string s = "<key>" + key + "</key><array>";
  for (auto* v : values) s += std::string("<string>") + v + "</string>";
  return s + "</array>";
}
std::string services(std::initializer_list<const char*> v) { return list("com.apple.developer.icloud-services", v); }
std::string containers(std::initializer_list<const char*> v) {
  return list("com.apple.developer.icloud-container-identifiers", v);
}

TEST(CloudKitConfig, TheContainerIDIsTrimmedOfSpacesAndTabsOnly) {
  EXPECT_EQ(CloudKitConfig(lark::InfoDictionary{{"TWCloudKitContainerID", " \tiCloud.a.b \t"}}).containerID,
            "iCloud.a.b");
  // A trailing newline stays part of the identifier, and a missing key gives an empty one.
  EXPECT_EQ(CloudKitConfig(lark::InfoDictionary{{"TWCloudKitContainerID", "iCloud.a.b\n"}}).containerID,
            "iCloud.a.b\n");
  EXPECT_EQ(CloudKitConfig(lark::InfoDictionary{}).containerID, "");
}

TEST(CloudKitConfig, EntitledContainers) {
  struct Case {
    const char* name;
    std::string plist;
    std::vector<std::string> expected;
  };
  // Containers count only when the services array names CloudKit or CloudKit-Anonymous and the
  // container array holds text. Anything else, including input that cannot be parsed, gives an
  // empty list and not an error.
  const std::vector<Case> cases{
      {"CloudKit", entitlements(services({"CloudKit"}), containers({"iCloud.a", "iCloud.b"})), {"iCloud.a", "iCloud.b"}},
      {"CloudKit-Anonymous", entitlements(services({"CloudKit-Anonymous"}), containers({"iCloud.a"})), {"iCloud.a"}},
      {"other services only", entitlements(services({"CloudDocuments"}), containers({"iCloud.a"})), {}},
      {"no services", entitlements("", containers({"iCloud.a"})), {}},
      {"services not a list",
       entitlements("<key>com.apple.developer.icloud-services</key><string>CloudKit</string>",
                    containers({"iCloud.a"})),
       {}},
      {"containers not all text",
       entitlements(services({"CloudKit"}),
                    "<key>com.apple.developer.icloud-container-identifiers</key><array><integer>3</integer></array>"),
       {}},
      {"no container list", entitlements(services({"CloudKit"}), ""), {}},
      {"not a property list", "garbage", {}},
      {"unsigned (empty)", "", {}},
  };
  // The case name is printed on failure, since the property lists are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(CloudKitConfig::entitledContainers(c.plist), c.expected) << c.name;
}

TEST(CloudKitConfig, ConfigurationProblem) {
  struct Case {
    std::string containerID;
    std::vector<std::string> entitled;
    std::optional<std::string> expected;
  };
  // An empty identifier or an unexpanded build setting counts as not configured, and that is
  // decided before the entitlements matter: the $(...) text is refused even though the entitled
  // list contains the very same text. Otherwise the match is exact, so a different letter case or
  // a trailing newline makes it fail, and the position in the list is irrelevant.
  const std::vector<Case> cases{
      {"iCloud.a", {"iCloud.b", "iCloud.a"}, std::nullopt},
      {"", {"iCloud.a"}, noContainer},
      {"$(CLOUDKIT_CONTAINER_ID)", {"$(CLOUDKIT_CONTAINER_ID)"}, noContainer},
      {"iCloud.a", {}, notEntitled("iCloud.a")},
      {"iCloud.A", {"iCloud.a"}, notEntitled("iCloud.A")},
      {"iCloud.a\n", {"iCloud.a"}, notEntitled("iCloud.a\n")},
  };
  for (const auto& c : cases) {
    CloudKitConfig config;
    // Set directly, which bypasses the trimming done when the identifier is read from an info
    // dictionary.
    config.containerID = c.containerID;
    EXPECT_EQ(config.configurationProblem(c.entitled), c.expected) << c.containerID;
  }
}

TEST(CloudKitConfig, TheDefaultBuildIsEntitledToItsConfiguredContainer) {
  // Unlike the cases above, this uses the values of the running test program. It fails if the
  // configured container and the entitlements drift apart, or if the build gains a second
  // container.
  const auto entitled = CloudKitConfig::entitledContainers();
  EXPECT_EQ(entitled, std::vector<std::string>{std::string(build_config::cloudKitContainerID)});
  EXPECT_EQ(CloudKitConfig(lark::Bundle::main().info()).configurationProblem(), std::nullopt);
}

}  // namespace
