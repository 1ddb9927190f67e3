/*
 * Checks how a display name is parsed from machine-info text, how it is read from a file, and that
 * some name is found whenever the kernel has one.
 */
#include "Platform/ComputerName.hpp"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.hpp"

namespace {

using platform::prettyHostnameFromMachineInfo;

TEST(ComputerNameTests, ReadsPrettyHostnameFromMachineInfo) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // The rows fix the parsing rules: quotes of either kind are stripped, an escaped quote loses its
  // backslash, a commented line does not count, an empty value is no name, and of two assignments
  // the last wins.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's Laptop\"\nDEPLOYMENT=production\n", "Anna's Laptop"},
      {"PRETTY_HOSTNAME='Büro \"Nord\"'\n", "Büro \"Nord\""},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
      {"# PRETTY_HOSTNAME=Commented\nICON_NAME=computer\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyHostnameFromMachineInfo(c.text), c.expected) << c.text;
}

TEST(ComputerNameTests, FileAndFallback) {
  larktest::TempDir dir;
  larktest::writeText(dir / "machine-info", "PRETTY_HOSTNAME=\"Build Box\"\n");
  EXPECT_EQ(platform::prettyHostnameFromFile(dir / "machine-info"), "Build Box");
  // A file that is not there reads like one without the key: no value and no exception.
  EXPECT_EQ(platform::prettyHostnameFromFile(dir / "missing"), std::nullopt);
  // Whatever this machine is called, the name is never empty when the kernel has a host name.
  if (!platform::kernelHostname().empty()) {
    EXPECT_FALSE(platform::computerName().empty());
  }
}

}  // namespace
