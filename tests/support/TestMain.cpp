// Every test process runs with HOME and the XDG folders in a fresh temporary folder, so no test
// touches the real ones. The folder is removed at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/DefaultSecretStore.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "tests/support/TestSupport.hpp"

int main(int argc, char** argv) {
  auto root = larktest::makeTempDir("larkspire-test-home");
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("LARKSPIRE_LOG_STDERR", "1", 1);
  // No test may write into a real keyring of the user; Secret Service tests make their own store.
  setenv("LARKSPIRE_KEYCHAIN", "file", 1);
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  // As the program does: the composition root gives the kit its stores.
  tw::TWKeychain::useStores(platform::makeDefaultSecretStore());
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
