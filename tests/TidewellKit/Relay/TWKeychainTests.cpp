/*
 * Checks TWKeychain's load, save and remove over a pair of stores, a primary one and an optional
 * legacy one. A load asks the primary store first and, when the item is missing there, takes it
 * from the legacy store and moves it across, label included. Most tests run on in-memory stores
 * whose fail fields force a chosen status, and they look into each store directly to see what a
 * call left behind. The last two swap in the file store alone, then a real Secret Service with the
 * file store as legacy, and put the default stores back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/FileSecretStore.hpp"
#include "Platform/SecretServiceStore.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "tests/TidewellKit/Relay/KeychainTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

using namespace tw;
namespace st = platform::secret_status;

namespace {

const std::string service = "app.larkspire.Tests.keychain";
// The same address under two names: this one looks into the primary store, legacyQ into the legacy
// one. Neither sets an access group, matching calls that leave the group out.
const platform::SecretQuery baseNoGroup{.service = service, .account = "acct"};
const platform::SecretQuery legacyQ{.service = service, .account = "acct"};

class KeychainTest : public ::testing::Test {
 protected:
  larktest::ScopedMemoryKeychain keychain;
};

}  // namespace

TEST_F(KeychainTest, LoadOfMissingItemGivesNothingAndChangesNothing) {
  EXPECT_EQ(TWKeychain::load(service, "acct"), std::nullopt);
  EXPECT_EQ(keychain.primary->count(), 0u);
  EXPECT_EQ(keychain.legacy->count(), 0u);
}

// The second save finds the item and replaces only its data, so the label given at creation stays:
// "First label" with data "two".
TEST_F(KeychainTest, SaveAddsWithLabelThenUpdatesOnlyTheData) {
  TWKeychain::save(toBytes("one"), service, "acct", std::nullopt, "First label");
  TWKeychain::save(toBytes("two"), service, "acct", std::nullopt, "Second label");
  auto item = keychain.primary->item(baseNoGroup);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, toBytes("two"));
  EXPECT_EQ(item->label, "First label");
  EXPECT_EQ(TWKeychain::load(service, "acct"), toBytes("two"));

  TWKeychain::save(toBytes("x"), service, "nolabel");
  // A save without a label stores none at all, not an empty string.
  EXPECT_EQ(keychain.primary->item({.service = service, .account = "nolabel"})->label, std::nullopt);
}

TEST_F(KeychainTest, AccessGroupIsPartOfTheAddress) {
  TWKeychain::save(toBytes("grouped"), service, "acct", "group.a");
  // The group is not ignored when it is left out: an ungrouped load doesn't fall back to the item
  // in group.a.
  EXPECT_EQ(TWKeychain::load(service, "acct"), std::nullopt);
  EXPECT_EQ(TWKeychain::load(service, "acct", "group.a"), toBytes("grouped"));
}

TEST_F(KeychainTest, LegacyItemMovesAcrossKeepingItsLabel) {
  keychain.legacy->add(legacyQ, toBytes("old secret"), "Old label");
  EXPECT_EQ(TWKeychain::load(service, "acct"), toBytes("old secret"));
  auto moved = keychain.primary->item(baseNoGroup);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->data, toBytes("old secret"));
  EXPECT_EQ(moved->label, "Old label");
  EXPECT_FALSE(keychain.legacy->item(legacyQ));
  // The second load finds it in the primary store at once.
  keychain.legacy->failFind = st::readFailed;
  // The legacy store now fails every find, so this load would throw if it still went there.
  EXPECT_EQ(TWKeychain::load(service, "acct"), toBytes("old secret"));
}

// The move must add to the primary store before it deletes from the legacy one. In the other
// order, a failed add would lose the only copy of the secret.
TEST_F(KeychainTest, FailedMoveKeepsTheLegacyItemAndReportsTheFailure) {
  keychain.legacy->add(legacyQ, toBytes("old secret"), "Old label");
  keychain.primary->failAdd = st::writeFailed;
  try {
    TWKeychain::load(service, "acct");
    FAIL() << "expected a keychain error";
  } catch (const TWKeychain::KeychainError& e) {
    EXPECT_EQ(e.status(), st::writeFailed);
  }
  auto legacy = keychain.legacy->item(legacyQ);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->data, toBytes("old secret"));
  EXPECT_EQ(legacy->label, "Old label");
  EXPECT_EQ(keychain.primary->count(), 0u);
  // Once the primary store works again, the next load moves it.
  keychain.primary->failAdd = st::success;
  EXPECT_EQ(TWKeychain::load(service, "acct"), toBytes("old secret"));
  EXPECT_FALSE(keychain.legacy->item(legacyQ));
}

// Only a missing item sends a load on to the legacy store. A locked primary store throws instead,
// and the legacy item is not moved.
TEST_F(KeychainTest, ReadFailuresPassOnWithoutConsultingTheOtherStore) {
  keychain.legacy->add(legacyQ, toBytes("old"), std::nullopt);
  keychain.primary->failFind = st::collectionLocked;
  EXPECT_THROW(TWKeychain::load(service, "acct"), TWKeychain::KeychainError);
  EXPECT_TRUE(keychain.legacy->item(legacyQ));
  keychain.primary->failFind = st::success;
  // The primary store now answers that it has no such item, so the load reaches the legacy store
  // and its failure is thrown rather than read as a missing item.
  keychain.legacy->failFind = st::readFailed;
  EXPECT_THROW(TWKeychain::load(service, "acct"), TWKeychain::KeychainError);
}

TEST_F(KeychainTest, DeleteRemovesBothAndMissingIsNoFailure) {
  EXPECT_NO_THROW(TWKeychain::remove(service, "acct"));
  TWKeychain::save(toBytes("new"), service, "acct");
  keychain.legacy->add(legacyQ, toBytes("old"), std::nullopt);
  TWKeychain::remove(service, "acct");
  EXPECT_EQ(keychain.primary->count(), 0u);
  EXPECT_EQ(keychain.legacy->count(), 0u);
}

// The primary store is deleted from first, and its failure ends the call before the legacy store
// is touched.
TEST_F(KeychainTest, DeleteFailureLeavesTheLegacyItemAlone) {
  keychain.legacy->add(legacyQ, toBytes("old"), std::nullopt);
  keychain.primary->failRemove = st::deleteFailed;
  EXPECT_THROW(TWKeychain::remove(service, "acct"), TWKeychain::KeychainError);
  EXPECT_TRUE(keychain.legacy->item(legacyQ));
}

TEST_F(KeychainTest, SaveFailuresCarryTheirStatus) {
  // A save tries the update first even though the store is empty, so this status surfaces before
  // any add.
  keychain.primary->failUpdate = st::collectionLocked;
  try {
    TWKeychain::save(toBytes("x"), service, "acct");
    FAIL();
  } catch (const TWKeychain::KeychainError& e) {
    EXPECT_EQ(e.status(), st::collectionLocked);
  }
  keychain.primary->failUpdate = st::success;
  // With updates working again, the update finds no item and the save goes on to the add, which
  // now fails.
  keychain.primary->failAdd = st::writeFailed;
  EXPECT_THROW(TWKeychain::save(toBytes("x"), service, "acct"), TWKeychain::KeychainError);
}

TEST(KeychainError, TextNamesTheStatusAndItsMessage) {
  EXPECT_STREQ(TWKeychain::KeychainError(st::itemNotFound).what(),
               "Keychain error -25300: The specified item could not be found in the keychain.");
  EXPECT_STREQ(TWKeychain::KeychainError(st::collectionLocked).what(), "Keychain error -26102: The keyring is locked.");
  // A status without a known message still gives its number, followed by "unknown".
  EXPECT_STREQ(TWKeychain::KeychainError(-1).what(), "Keychain error -1: unknown");
}

// The whole keychain over the file store alone, as on a machine without a Secret Service.
TEST(KeychainFileStore, RoundTripWithoutSecretService) {
  larktest::TempDir dir;
  TWKeychain::useStores({.primary = std::make_shared<platform::FileSecretStore>(dir / "Keychain"), .legacy = nullptr});
  TWKeychain::save(toBytes("k"), service, "acct", std::nullopt, "Label");
  EXPECT_EQ(TWKeychain::load(service, "acct"), toBytes("k"));
  TWKeychain::remove(service, "acct");
  // With no legacy store set, a missing item must simply give nothing; the load may not reach for
  // the null store.
  EXPECT_EQ(TWKeychain::load(service, "acct"), std::nullopt);
  // The stores are shared by all static TWKeychain calls, so the default ones go back before the
  // temporary directory is removed.
  TWKeychain::useStores(platform::makeDefaultSecretStore());
}

// Against a real Secret Service (scripts/test starts a private bus with gnome-keyring).
TEST(KeychainSecretService, MovesFileStoreItemsIntoTheSecretService) {
  if (!std::getenv("LARKSPIRE_SECRET_SERVICE_TEST"))
    GTEST_SKIP() << "LARKSPIRE_SECRET_SERVICE_TEST is not set (run under scripts/with-session-bus); "
                    "a user's own keyring is never touched";
  auto secretService = platform::SecretServiceStore::connect();
  if (!secretService) GTEST_SKIP() << "no Secret Service answers on the session bus";
  larktest::TempDir dir;
  auto files = std::make_shared<platform::FileSecretStore>(dir / "Keychain");
  TWKeychain::useStores({.primary = secretService, .legacy = files});
  // The process id keeps the account apart from those of other test processes using the same
  // keyring.
  std::string account = "migrate-" + std::to_string(::getpid());

  // Added straight to the file store, past TWKeychain, so that the load below can find it only by
  // way of the legacy store.
  ASSERT_EQ(files->add({.service = service, .account = account}, toBytes("from the file store"), "Legacy label"),
            st::success);
  EXPECT_EQ(TWKeychain::load(service, account), toBytes("from the file store"));
  platform::SecretItem item;
  ASSERT_EQ(secretService->find({.service = service, .account = account}, item), st::success);
  EXPECT_EQ(item.label, "Legacy label");
  EXPECT_EQ(files->find({.service = service, .account = account}, item), st::itemNotFound);

  TWKeychain::save(toBytes("replaced"), service, account, std::nullopt, "Ignored label");
  EXPECT_EQ(TWKeychain::load(service, account), toBytes("replaced"));
  TWKeychain::remove(service, account);
  // Nothing comes back from the file store either, since the move already took its copy away.
  EXPECT_EQ(TWKeychain::load(service, account), std::nullopt);
  TWKeychain::useStores(platform::makeDefaultSecretStore());
}
