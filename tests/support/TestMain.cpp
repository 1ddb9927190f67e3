// Every test process runs with HOME and the XDG folders in a fresh temporary folder, so no test
// touches the real ones. The folder is removed at the end.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.hpp"

int main(int argc, char** argv) {
  auto root = larktest::useTemporaryHome("larkspire-test-home");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
