#include <gtest/gtest.h>

#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/TWJSON.hpp"

using namespace tw;

namespace {
template <class E>
E decodeEnum(const std::string& jsonText) {
  return TWJSON::decoder().decode<E>(std::string_view(jsonText));
}
}  // namespace

TEST(LenientStringEnum, DecodingTable) {
  struct Row {
    std::string json;
    BuildPhase phase;
  };
  const Row rows[] = {
      {R"("resolvingPackages")", BuildPhase::resolvingPackages},
      {R"("ResolvingPackages")", BuildPhase::unknown},
      {R"("resolving_packages")", BuildPhase::unknown},
      {R"("")", BuildPhase::unknown},
      {R"(" queued")", BuildPhase::unknown},
      {R"("unknown")", BuildPhase::unknown},
      {R"("expired")", BuildPhase::expired},
  };
  for (const auto& r : rows) EXPECT_EQ(decodeEnum<BuildPhase>(r.json), r.phase) << r.json;

  EXPECT_EQ(decodeEnum<DeployMode>(R"("unknown")"), DeployMode::unknown);
  EXPECT_EQ(decodeEnum<DeployMode>(R"("cloud")"), DeployMode::unknown);
  EXPECT_EQ(decodeEnum<RequestedDeployMode>(R"("LOCAL")"), RequestedDeployMode::automatic);
  EXPECT_EQ(decodeEnum<RequestedDeployMode>(R"("sideways")"), RequestedDeployMode::automatic);
  EXPECT_EQ(TWJSON::encoder().encode(decodeEnum<RequestedDeployMode>(R"("sideways")")), R"("auto")");
  EXPECT_EQ(TWJSON::encoder().encode(decodeEnum<BuildPhase>(R"("Queued")")), R"("unknown")");
}

TEST(LenientStringEnum, NonStringsFail) {
  for (const char* bad : {"3", "true", "{}", "[]", "null"})
    EXPECT_THROW(decodeEnum<BuildPhase>(bad), json::DecodingError) << bad;
}

TEST(LenientStringEnum, RawValuesNeverGiveTheFallback) {
  EXPECT_EQ(fromRawValue<BuildPhase>("unknown"), BuildPhase::unknown);
  EXPECT_EQ(fromRawValue<BuildPhase>("Unknown"), std::nullopt);
  EXPECT_EQ(fromRawValue<RequestedDeployMode>("auto"), RequestedDeployMode::automatic);
  EXPECT_EQ(rawValue(RequestedDeployMode::automatic), "auto");
}

TEST(BuildPhase, CasesTitlesAndTerminalSet) {
  auto all = allCases<BuildPhase>();
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front(), BuildPhase::submitted);
  EXPECT_EQ(all.back(), BuildPhase::unknown);
  EXPECT_EQ(all[11], BuildPhase::succeeded);
  EXPECT_EQ(displayName(BuildPhase::resolvingPackages), "Resolving packages");
  EXPECT_EQ(displayName(BuildPhase::cancelled), "Cancelled");
  for (auto p : all) {
    bool expected =
        p == BuildPhase::succeeded || p == BuildPhase::failed || p == BuildPhase::cancelled || p == BuildPhase::expired;
    EXPECT_EQ(isTerminal(p), expected) << rawValue(p);
  }
  EXPECT_EQ(allCases<DeployMode>().size(), 3u);
  EXPECT_EQ(allCases<RequestedDeployMode>().size(), 3u);
}

TEST(Tidewell, Constants) {
  EXPECT_EQ(Tidewell::protocolVersion, 5);
  EXPECT_EQ(Tidewell::requestExpiry, 600.0);
}
