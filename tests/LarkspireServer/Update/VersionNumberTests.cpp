// The version rules: dotted parts, their order, and when a release is newer.
#include "LarkspireServer/Update/VersionNumber.hpp"

#include <gtest/gtest.h>

#include "LarkspireServer/Update/AppRelease.hpp"

using lark::AppRelease;
namespace VersionNumber = lark::VersionNumber;
using Order = VersionNumber::Order;

TEST(VersionNumber, Parts) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> parts;
  };
  const std::vector<Case> cases = {
      {"2.4.1", {2, 4, 1}},
      {"2.0b3", {2, 0}},
      {"1..2", {1, 2}},
      {"b.3", {0, 3}},
      {"", {}},
      {"10.x7", {10, 0}},
      {"\u0661\u0662.3", {0, 3}},          // Arabic-Indic digits count as numbers but do not read
      {"2\u00B2.1", {0, 1}},               // a superscript two joins the run, which then does not read
      {"99999999999999999999.1", {0, 1}},  // beyond 64 bits
      {"7 .1", {7, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionNumber::parts(c.text), c.parts) << c.text;
}

// The comparison of dotted versions, and the newer test built on it.
TEST(VersionNumber, CompareAndNewerTable) {
  struct Case {
    std::string a, b;
    Order order;
  };
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", Order::same},         {"1.10", "1.9", Order::descending}, {"1.2", "1.2.1", Order::ascending},
      {"2.0b3", "2.0", Order::same},         {"2", "10", Order::ascending},      {"", "0.0", Order::same},
      {"3.0", "2.99.99", Order::descending}, {"12", "9", Order::descending},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionNumber::compare(c.a, c.b), c.order) << c.a << " vs " << c.b;

  struct NewerCase {
    std::string version;
    std::optional<std::string> build;
    std::string runningVersion;
    std::optional<std::string> runningBuild;
    bool newer;
  };
  const std::vector<NewerCase> newer = {
      {"1.1", std::nullopt, "1.0", std::nullopt, true},
      {"1.0", std::nullopt, "1.1", "99", false},
      {"1.0", "12", "1.0", "9", true},
      {"1.0", std::nullopt, "1.0", "1", false},
      {"1.0", "3", "1.0", "3", false},
      {"1.0", "1", "1.0", std::nullopt, true},
      {"1.0.0", "2", "1.0", "1", true},
  };
  for (const auto& c : newer) {
    AppRelease release;
    release.version = c.version;
    release.build = c.build;
    EXPECT_EQ(release.isNewer(c.runningVersion, c.runningBuild), c.newer)
        << c.version << "/" << c.build.value_or("-") << " vs " << c.runningVersion << "/"
        << c.runningBuild.value_or("-");
  }
}
