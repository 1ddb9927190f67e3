/*
 * Runs the pair key store against in-memory secret stores that each test installs first, then
 * looks into the primary store to see what was written. Failures are injected there to show which
 * ones load hides as "no key" and which ones save and remove throw.
 */
#include "TidewellKit/Relay/PairKeyStore.hpp"

#include <gtest/gtest.h>

#include "tests/TidewellKit/Relay/KeychainTestSupport.hpp"
#include "tests/TidewellKit/Relay/RelayPeers.hpp"

using namespace tw;
using relaytest::Peers;
namespace st = platform::secret_status;

TEST(PairKeyStore, SaveLoadReplaceAndRemove) {
  larktest::ScopedMemoryKeychain keychain;
  Peers p, q;
  auto peer = p.device.id();
  EXPECT_EQ(PairKeyStore::load(peer), std::nullopt);
  PairKeyStore::save(p.key, peer);
  PairKeyStore::save(q.key, peer);
  // The second save replaced the first key: a peer has one item, filed under its id.
  EXPECT_EQ(keychain.primary->count(), 1u);
  EXPECT_EQ(PairKeyStore::load(peer), q.key);
  auto item = keychain.primary->item({.service = "app.larkspire.Larkspire.pair-keys", .account = peer});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->label, "Larkspire pair key");
  PairKeyStore::remove(peer);
  EXPECT_EQ(PairKeyStore::load(peer), std::nullopt);
  EXPECT_NO_THROW(PairKeyStore::remove(peer));
}

TEST(PairKeyStore, DamagedItemsLoadAsNothingAndRemoveFailuresAreReported) {
  larktest::ScopedMemoryKeychain keychain;
  platform::SecretQuery q{.service = "app.larkspire.Larkspire.pair-keys", .account = "peer"};
  // Sixteen bytes cannot be a pair key, which takes 32, so load returns nothing instead of
  // throwing.
  keychain.primary->add(q, Bytes(16, 1), std::nullopt);
  EXPECT_EQ(PairKeyStore::load("peer"), std::nullopt);
  keychain.primary->failFind = st::collectionLocked;
  EXPECT_EQ(PairKeyStore::load("peer"), std::nullopt);
  keychain.primary->failRemove = st::collectionLocked;
  EXPECT_THROW(PairKeyStore::remove("peer"), TWKeychain::KeychainError);
  keychain.primary->failAdd = st::writeFailed;
  // Update finds no item and add fails, so save has no way left to write the key and must throw.
  keychain.primary->failUpdate = st::itemNotFound;
  Peers p;
  EXPECT_THROW(PairKeyStore::save(p.key, "other"), TWKeychain::KeychainError);
}
