/*
 * Runs both remote stores against one fake server and checks results, error kinds and the requests
 * that were made. A test first sets what the fake holds or how it fails, then runs a store
 * coroutine to its end inside a command, and finally reads the result and the fake's counters. The
 * stores get an injected connector, so the url is only passed along.
 */
#include "vorn-revision/src/store/remote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::store::remote {
namespace {

namespace leaf = vorn_base::error;
using quorrel_fakes::FakeRevisionRemote;
using quorrel_fakes::ProtocolFailure;
using vorn_revision::testing::run_command;
using vorn_storage::store_types::StoreMatch;

const std::string kUrl = "vorns://fake:4000/repo";

Partition partition() {
  Partition p;
  p.bytes.fill(3);
  return p;
}

// The lambda captures the shared_ptr by value, so the fake stays alive for as long as a store's
// table holds the connector.
protocol::RemoteConnections::PartitionConnector connector_of(const std::shared_ptr<FakeRevisionRemote>& remote) {
  return [remote](std::string url, std::string identity, Partition p) {
    return remote->connect(protocol::ConnectRequest{.remote_url = url, .identity = identity, .partition = p});
  };
}

struct Held {
  Address address;
  Fragment header;
  Bytes payload;
};

// Builds a fragment that passes the receipt check: the hash is taken over the text's own bytes,
// and both sizes equal its length. "scene contents" gives 14 for each.
Held content(std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  Held h;
  h.address.hash = vorn_storage::hash::hash_slice(bytes);
  h.header.size_payload = static_cast<uint32_t>(bytes.size());
  h.header.size_content = bytes.size();
  h.payload = Bytes::copy_from(bytes);
  return h;
}

class RemoteStoreTest : public ::testing::Test {
 protected:
  // Must stay the first member, because the initializers of both stores below read it. Each test
  // gets a new fixture, so counters start afresh.
  std::shared_ptr<FakeRevisionRemote> remote = std::make_shared<FakeRevisionRemote>();
  std::shared_ptr<RemoteImmutableStore> immutable =
      std::make_shared<RemoteImmutableStore>(kUrl, std::nullopt, connector_of(remote));
  std::shared_ptr<RemoteMutableStore> mutable_store =
      std::make_shared<RemoteMutableStore>(kUrl, std::nullopt, connector_of(remote));
};

TEST_F(RemoteStoreTest, CorruptPayloadIsHealedOnceAndFetchedAgain) {
  Held h = content("scene contents");
  remote->hold_fragment(h.address, h.header, h.payload);
  // The stored bytes are right, but the fake serves bad ones until it is asked to heal.
  remote->corrupt_until_healed(h.address);
  auto got = run_command(immutable->get(immutable, partition(), h.address));
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(got->matched, StoreMatch::MatchFull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->payload->data()), got->payload->size()), "scene contents");
  // First get, failed check, heal, second get, good check: two gets and one heal.
  EXPECT_EQ(remote->gets(), 2);
  EXPECT_EQ(remote->heals(), 1);
}

TEST_F(RemoteStoreTest, PayloadStillWrongAfterHealFailsAfterTheSecondGet) {
  Held h = content("right");
  // Stored under the hash of "right". Both words have five bytes, so the size agrees with the
  // header and only the hash can reveal the difference, even after the heal.
  remote->hold_fragment(h.address, h.header, Bytes::copy_from(std::vector<uint8_t>{'w', 'r', 'o', 'n', 'g'}));
  remote->corrupt_until_healed(h.address);
  auto got = run_command(immutable->get(immutable, partition(), h.address));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_internal());
  EXPECT_NE(got.error().debug_string().find("checking a remote payload"), std::string::npos);
  // The second failed check finds repeated already set, so no third get follows.
  EXPECT_EQ(remote->gets(), 2);
}

// The same absence is a successful MatchNone from get_metadata but an AddressNotFound error from
// obliterate.
TEST_F(RemoteStoreTest, MissingFragmentReadsPerOperation) {
  Held h = content("absent");
  auto meta = run_command(immutable->get_metadata(immutable, partition(), h.address));
  ASSERT_TRUE(meta) << meta.error().debug_string();
  EXPECT_EQ(meta->matched, StoreMatch::MatchNone);
  auto gone = run_command(immutable->obliterate(immutable, partition(), h.address, nullptr));
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().is<leaf::AddressNotFound>());
  EXPECT_EQ(gone.error().get_if<leaf::AddressNotFound>()->address, h.address);
  remote->hold_fragment(h.address, h.header, h.payload);
  // The same call succeeds once the fragment is held, which shows that the earlier error came from
  // its absence.
  EXPECT_TRUE(run_command(immutable->obliterate(immutable, partition(), h.address, nullptr)));
  EXPECT_FALSE(remote->holds_fragment(h.address));
}

TEST_F(RemoteStoreTest, TransportKindsReachTheCaller) {
  Held h = content("x");
  remote->fail_next_session_calls(ProtocolFailure::SlowDown);
  auto got = run_command(immutable->get(immutable, partition(), h.address));
  ASSERT_FALSE(got);
  // The kind survives the conversion while the step text is added to the trace, so a caller can
  // still react to SlowDown.
  EXPECT_TRUE(got.error().is<leaf::SlowDown>());
  EXPECT_NE(got.error().debug_string().find("Remote store get failed"), std::string::npos);

  remote->fail_next_session_calls(ProtocolFailure::NotAuthorized, 2);  // ensure, then the call itself
  auto stored =
      run_command(mutable_store->store(mutable_store, partition(), h.address.hash, h.address.hash, KeyType{}));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<leaf::NotAuthorized>());
  EXPECT_NE(stored.error().debug_string().find("Remote mutable store failed"), std::string::npos);

  remote->fail_next_session_calls(ProtocolFailure::SlowDown);
  auto loaded = run_command(mutable_store->load(mutable_store, partition(), h.address.hash, KeyType{}));
  ASSERT_FALSE(loaded);
  // The same SlowDown that get passed through becomes Internal here, because load keeps only
  // NotFound apart.
  EXPECT_TRUE(loaded.error().is_internal());
  EXPECT_NE(loaded.error().debug_string().find("Remote mutable load failed"), std::string::npos);
}

TEST_F(RemoteStoreTest, EverySessionCarriesTheCommandsId) {
  Held h = content("named");
  remote->hold_fragment(h.address, h.header, h.payload);
  interface::VornGlobalArgs args;
  args.command_id = interface::VornString::from_bytes("obliterate-3");
  auto got = vorn_revision::testing::run_command_with(args, immutable->get(immutable, partition(), h.address));
  ASSERT_TRUE(got) << got.error().debug_string();
  auto stored = vorn_revision::testing::run_command_with(
      args, mutable_store->store(mutable_store, partition(), h.address.hash, h.address.hash, KeyType{}));
  ASSERT_TRUE(stored) << stored.error().debug_string();
  // One entry per store: each has its own connection table, so the content read and the key/value
  // write do not share a session.
  EXPECT_EQ(remote->session_names(), (std::vector<std::string>{"obliterate-3", "obliterate-3"}));
}

TEST_F(RemoteStoreTest, MutableRecordsRoundTripAndAMissingKeyIsAddressNotFound) {
  Hash key, value;
  // Key and value are filled with different bytes, so returning the wrong one of them would be
  // noticed.
  key.bytes.fill(1);
  value.bytes.fill(2);
  auto absent = run_command(mutable_store->load(mutable_store, partition(), key, KeyType{}));
  ASSERT_FALSE(absent);
  ASSERT_TRUE(absent.error().is<leaf::AddressNotFound>());
  EXPECT_EQ(absent.error().get_if<leaf::AddressNotFound>()->address, (Address{key, Context::zero()}));
  ASSERT_TRUE(run_command(mutable_store->store(mutable_store, partition(), key, value, KeyType{})));
  auto back = run_command(mutable_store->load(mutable_store, partition(), key, KeyType{}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  // Expects the stored value and swaps in the key's bytes. The answer is the record's earlier
  // content, not the new one.
  auto swapped = run_command(mutable_store->compare_and_swap(mutable_store, partition(), key, value, key, KeyType{}));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, value);
}

TEST_F(RemoteStoreTest, ListAndMaintenanceNeverTouchTheNetwork) {
  auto listed = run_command(mutable_store->list(mutable_store, partition(), KeyType{}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "Store does not support operation");
  EXPECT_TRUE(run_command(immutable->verify(immutable, true)));
  EXPECT_TRUE(run_command(immutable->flush(immutable, true)));
  EXPECT_EQ(*run_command(immutable->evict(immutable, 0, false, nullptr)), 0u);
  EXPECT_TRUE(run_command(mutable_store->flush(mutable_store, true)));
  // The fixture has already constructed both stores, so zero connects also shows that construction
  // alone does not open a connection.
  EXPECT_EQ(remote->connects(), 0);
  EXPECT_EQ(remote->session_calls(), 0);
}

TEST_F(RemoteStoreTest, QueryWithTooFewStatusBytesWritesNothing) {
  Held a = content("a"), b = content("b"), c = content("c");
  remote->hold_fragment(a.address, a.header, a.payload);
  remote->answer_short_queries(true);
  const std::vector<Address> asked = {a.address, b.address, c.address};
  std::vector<StoreMatchResult> results(3);
  auto r = run_command(immutable->query(immutable, partition(), asked, results));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Remote store failed");
  // The first address is held, yet its slot is untouched: the count is checked before any result
  // is written.
  EXPECT_EQ(results[0].matched, StoreMatch::MatchNone);
  remote->answer_short_queries(false);
  Address other = a.address;
  // The second address has the same hash but a different context.
  other.context.bytes.fill(9);
  const std::vector<Address> two = {a.address, other};
  // Two addresses but one slot: the second status must be dropped instead of written past the end.
  std::vector<StoreMatchResult> one_slot(1);
  ASSERT_TRUE(run_command(immutable->query(immutable, partition(), two, one_slot)));
  EXPECT_EQ(one_slot[0].matched, StoreMatch::MatchFull);
}

TEST_F(RemoteStoreTest, PutMasksServerBitsAndChecksTheHeaderFirst) {
  Held h = content("put me");
  // Contains the mark bit 0x200000, so put applies its mask, and only the lowest bit reaches the
  // server.
  h.header.flags = 0x00200001;
  ASSERT_TRUE(run_command(immutable->put(immutable, partition(), h.address, h.header, h.payload, false)));
  EXPECT_EQ(remote->last_put_header()->flags, 0x1u);
  Fragment big;
  // 0x40001 is 262145 bytes. No payload is passed, so the refusal comes from the header's size
  // alone.
  big.size_payload = 0x40001;
  auto refused = run_command(immutable->put(immutable, partition(), h.address, big, std::nullopt, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::Oversized>());
}

}  // namespace
}  // namespace vorn_revision::store::remote
