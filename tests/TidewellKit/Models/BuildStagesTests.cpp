#include "TidewellKit/Models/BuildStages.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tw;

TEST(BuildStages, ProgressRules) {
  BuildStages stages{.buildShare = 0.75, .uploadShare = 0.125, .uploadStartProgress = 0.5};
  struct Case {
    double raw;
    BuildPhase phase;
    double expected;
  } cases[] = {
      {0.25, BuildPhase::building, 0.375}, {0.75, BuildPhase::building, 0.75}, {0.75, BuildPhase::uploading, 0.8125},
      {0.25, BuildPhase::uploading, 0.75}, {1, BuildPhase::succeeded, 0.75},   {-1, BuildPhase::building, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_DOUBLE_EQ(stages.progress(c.raw, c.phase), c.expected);
  }
  BuildStages zero{.buildShare = 0.8, .uploadShare = 0.2, .uploadStartProgress = 0};
  EXPECT_DOUBLE_EQ(zero.progress(0.005, BuildPhase::building), 0.4);
  BuildStages one{.buildShare = 0.8, .uploadShare = 0.2, .uploadStartProgress = 1};
  EXPECT_DOUBLE_EQ(one.progress(1, BuildPhase::uploading), 1.0);
  BuildStages over{.buildShare = 0.9, .uploadShare = 0.9, .uploadStartProgress = 0.5};
  EXPECT_DOUBLE_EQ(over.progress(1, BuildPhase::uploading), 1.8);
  EXPECT_TRUE(std::isnan(stages.progress(std::nan(""), BuildPhase::building)));
}

TEST(BuildStages, AllKeysRequired) {
  auto decoder = json::platformDefaultDecoder();
  EXPECT_EQ(decoder.decode<BuildStages>(R"({"buildShare":0.7,"uploadShare":0.2,"uploadStartProgress":0.6})"),
            (BuildStages{0.7, 0.2, 0.6}));
  EXPECT_THROW(decoder.decode<BuildStages>(R"({"buildShare":0.7,"uploadShare":0.2})"), json::DecodingError);
  EXPECT_THROW(decoder.decode<BuildStages>(R"({"buildShare":"0.7","uploadShare":0.2,"uploadStartProgress":0.6})"),
               json::DecodingError);
}
