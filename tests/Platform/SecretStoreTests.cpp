/*
 * Holds different SecretStore backends to one contract by running the same tests on each. Every
 * test gets a store from its Backend's factory in SetUp, works on three fixed queries and removes
 * them in TearDown. A factory that returns null skips the test with the reason it left in
 * skipReason.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "Platform/FileSecretStore.hpp"
#include "Platform/MemorySecretStore.hpp"
#include "Platform/SecretServiceStore.hpp"
#include "tests/Platform/SecretBytes.hpp"
#include "tests/support/TestSupport.hpp"

using namespace platform;
namespace st = platform::secret_status;

namespace {

using platformtest::bytes;

// The factory gets a path inside the test's temporary folder, which only the file backend uses.
// Null means the backend can't be reached here.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<SecretStore>(const std::filesystem::path&)> make;
};

// GoogleTest finds this by argument type and prints the name in place of the object's raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class KeychainBackendTest : public ::testing::TestWithParam<Backend> {
 public:
  // Static because the factories are plain lambdas that have no fixture object to write to.
  static inline std::string skipReason;

 protected:
  void SetUp() override {
    store = GetParam().make(dir.path() / "Keychain");
    if (!store) GTEST_SKIP() << skipReason;
  }
  void TearDown() override {
    // TearDown also runs after a skip, when store is null. Results are ignored since a test may
    // have removed its items already; a Secret Service would otherwise keep them after the run.
    if (store)
      for (const auto& q : {a, b, grouped}) store->remove(q);
  }
  // Declared before store, so the store is destroyed first, while its folder still exists.
  larktest::TempDir dir;
  std::shared_ptr<SecretStore> store;
  // Unique per process so that parallel runs against one Secret Service never meet.
  std::string service = "app.larkspire.Tests.backend-" + std::to_string(::getpid());
  SecretQuery a{.service = service, .account = "a"};
  // The slashes and dots would lead out of the folder if a backend used the account as a file name
  // unchanged.
  SecretQuery b{.service = service, .account = "b/../../x"};
  // Differs from the first query only in its access group, so a backend that ignored the group
  // would report a duplicate.
  SecretQuery grouped{.service = service, .account = "a", .accessGroup = "group.one"};
};

}  // namespace

TEST_P(KeychainBackendTest, AddFindUpdateRemove) {
  SecretItem item;
  EXPECT_EQ(store->find(a, item), st::itemNotFound);
  EXPECT_EQ(store->update(a, bytes("x")), st::itemNotFound);
  EXPECT_EQ(store->remove(a), st::itemNotFound);

  // The zero bytes inside and at the end would be lost if a backend treated the secret as a C
  // string.
  std::vector<std::uint8_t> secret{0, 1, 2, 255, 0};  // binary, with zero bytes
  ASSERT_EQ(store->add(a, secret, "My label"), st::success);
  // A refused add must leave the first secret and label in place, which the next find checks.
  EXPECT_EQ(store->add(a, bytes("other"), std::nullopt), st::duplicateItem);
  ASSERT_EQ(store->find(a, item), st::success);
  EXPECT_EQ(item.data, secret);
  EXPECT_EQ(item.label, "My label");

  // An update replaces the data and keeps the label.
  ASSERT_EQ(store->update(a, bytes("new")), st::success);
  ASSERT_EQ(store->find(a, item), st::success);
  EXPECT_EQ(item.data, bytes("new"));
  EXPECT_EQ(item.label, "My label");

  EXPECT_EQ(store->remove(a), st::success);
  EXPECT_EQ(store->find(a, item), st::itemNotFound);
}

TEST_P(KeychainBackendTest, AddressesAreDistinct) {
  ASSERT_EQ(store->add(a, bytes("plain"), std::nullopt), st::success);
  ASSERT_EQ(store->add(grouped, bytes("grouped"), std::nullopt), st::success);
  ASSERT_EQ(store->add(b, bytes("odd account"), std::nullopt), st::success);
  SecretItem item;
  ASSERT_EQ(store->find(a, item), st::success);
  EXPECT_EQ(item.data, bytes("plain"));
  EXPECT_EQ(item.label, std::nullopt);
  ASSERT_EQ(store->find(grouped, item), st::success);
  EXPECT_EQ(item.data, bytes("grouped"));
  ASSERT_EQ(store->find(b, item), st::success);
  EXPECT_EQ(item.data, bytes("odd account"));
  EXPECT_EQ(store->remove(grouped), st::success);
  // Removing the grouped item must not take the ungrouped one with it.
  EXPECT_EQ(store->find(a, item), st::success);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, KeychainBackendTest,
    ::testing::Values(
        Backend{"Memory", [](const std::filesystem::path&) { return std::make_shared<MemorySecretStore>(); }},
        Backend{"File", [](const std::filesystem::path& p) { return std::make_shared<FileSecretStore>(p); }},
        Backend{"SecretService",
                [](const std::filesystem::path&) -> std::shared_ptr<SecretStore> {
                  // Opt-in through the environment, so an ordinary run doesn't touch the user's
                  // own Secret Service.
                  if (!std::getenv("LARKSPIRE_SECRET_SERVICE_TEST")) {
                    KeychainBackendTest::skipReason =
                        "LARKSPIRE_SECRET_SERVICE_TEST is not set (run under scripts/with-session-bus)";
                    return nullptr;
                  }
                  auto s = SecretServiceStore::connect();
                  if (!s) KeychainBackendTest::skipReason = "no Secret Service answers on the session bus";
                  return s;
                }}),
    [](const auto& info) { return info.param.name; });
