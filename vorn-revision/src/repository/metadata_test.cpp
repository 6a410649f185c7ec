/*
 * Tests address lookup and record decoding over in-memory stores and a fake remote. Repo owns the
 * stores and makes contexts over them, stored_blob writes a record and gives its address, and
 * remote_holding prepares a remote that answers with a chosen address. Because contexts from one
 * Repo share its stores, a test can write through a context and then look into the mutable store
 * directly.
 */
#include "vorn-revision/src/repository/metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::repository::metadata {
namespace {

using context::RemoteState;
using context::RepositoryContext;
using context::SharedContext;
using quorrel_fakes::FakeRevisionRemote;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_revision::metadata::Metadata;

// The contexts, the fake remote and the key lookups all use this one id; with differing ids the
// lookups would miss.
Partition repository_id() {
  Partition id;
  id.bytes.fill(0x3c);
  return id;
}

// A repository over real in-memory stores, with or without write access and a remote.
struct Repo {
  // Must stay declared before mutable_store, whose initialiser uses it: members are initialised in
  // declaration order.
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable = testing::memory_immutable_store();
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store =
      testing::block_on(vorn_storage::local::mutable_store::create_claimed(
                            std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}))
          ->first;

  // Each call makes a new context over the same two stores. Write access is nothing more than the
  // presence of a write token.
  SharedContext context(bool writable, RemoteState remote = RemoteState::no_remote()) const {
    auto made = RepositoryContext::new_with_state(std::nullopt, immutable, mutable_store, repository_id(), {},
                                                  std::move(remote), nullptr, nullptr);
    if (writable) made = std::move(made).with_write_token(write_token::RepositoryWriteToken::without_guard());
    return std::make_shared<const RepositoryContext>(std::move(made));
  }
};

// Writes a complete record, or one lacking only "creator". If writing fails, the expectation is
// recorded and the zero hash returned, so the calling test carries on to its own checks.
Hash stored_blob(const SharedContext& context, bool with_creator) {
  Metadata record;
  Context branch;
  branch.bytes.fill(9);
  EXPECT_TRUE(record.set_string("name", "team/scene"));
  EXPECT_TRUE(record.set_string("description", "a scene"));
  EXPECT_TRUE(record.set_context("default-branch", branch));
  EXPECT_TRUE(record.set_string("default-branch-name", "main"));
  if (with_creator) {
    EXPECT_TRUE(record.set_string("creator", "ada"));
  }
  // The digit separators only aid reading; the same value is expected back unchanged after the
  // round trip.
  EXPECT_TRUE(record.set_u64("created", 1'700'000'000'123));
  auto written = testing::run_command(Metadata::serialize(record, context));
  EXPECT_TRUE(written);
  return written ? *written : Hash::zero();
}

// Registers the repository under the shared id, so metadata_hash's query finds it, and hands over
// the finished connect result instead of a pending one.
RemoteState remote_holding(const std::shared_ptr<FakeRevisionRemote>& remote, Hash metadata) {
  remote->hold_repository(repository_id(), "team/scene", metadata);
  auto connected = testing::run_command(
      remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/team/scene", .partition = repository_id()}));
  return RemoteState::from_result(std::move(connected));
}

// The whole round trip: write the blob, store its address, look the address up, decode the blob
// and compare every field through the defaulted equality.
TEST(RepositoryMetadata, StoredAddressLeadsToTheRecord) {
  Repo repo;
  auto context = repo.context(true);
  const Hash blob = stored_blob(context, true);
  ASSERT_TRUE(testing::block_on(create::metadata_store_hash(context, blob)));
  auto address = testing::run_command(metadata_hash(context));
  ASSERT_TRUE(address) << address.error().to_string();
  EXPECT_EQ(*address, blob);
  auto record = testing::run_command(metadata(context, *address));
  ASSERT_TRUE(record) << record.error().to_string();
  Context branch;
  branch.bytes.fill(9);
  EXPECT_EQ(*record, (RepositoryMetadata{"team/scene", "a scene", branch, "main", "ada", 1'700'000'000'123}));
}

TEST(RepositoryMetadata, WithoutALocalRecordOrARemoteTheLocalErrorStands) {
  Repo repo;
  auto address = testing::run_command(metadata_hash(repo.context(true)));
  ASSERT_FALSE(address);
  // The leaf kind survives the forwarding, so callers can still test for AddressNotFound although
  // context text was added.
  EXPECT_TRUE(address.error().is<vorn_base::error::AddressNotFound>()) << address.error().to_string();
  EXPECT_NE(address.error().debug_string().find("Failed to load repository metadata"), std::string::npos);
}

TEST(RepositoryMetadata, TheServerAnswersWhenTheLocalRecordIsMissing) {
  for (bool writable : {false, true}) {
    Repo repo;
    auto remote = std::make_shared<FakeRevisionRemote>();
    // No blob exists under this address. The lookup still succeeds, since metadata_hash deals only
    // in addresses.
    Hash from_server;
    from_server.bytes.fill(0x5a);
    auto context = repo.context(writable, remote_holding(remote, from_server));
    auto address = testing::run_command(metadata_hash(context));
    ASSERT_TRUE(address) << address.error().to_string();
    EXPECT_EQ(*address, from_server);
    // Kept locally only with write access.
    auto key = store::keys::repository_key("repository-metadata", repository_id());
    // Reads the store directly: calling metadata_hash again would ask the server and hide whether
    // anything was kept.
    auto local =
        testing::block_on(store::handles::ReadHandle(repo.mutable_store).load(repository_id(), key.hash, key.key_type));
    // With write access the address is now in the local store; without it the lookup there still
    // fails.
    EXPECT_EQ(local.has_value(), writable);
  }
}

// Separates the two failures by their context text: no blob at the address, and a blob that loads
// but lacks a member.
TEST(RepositoryMetadata, UnreadableBlobsAndMissingMembers) {
  Repo repo;
  auto context = repo.context(true);
  Hash absent;
  absent.bytes.fill(0x77);
  auto missing_blob = testing::run_command(metadata(context, absent));
  ASSERT_FALSE(missing_blob);
  EXPECT_NE(missing_blob.error().debug_string().find("Repository not found"), std::string::npos)
      << missing_blob.error().debug_string();

  // This blob deserialises, so the failure comes from the "creator" member and not from the read.
  auto no_creator = testing::run_command(metadata(context, stored_blob(context, false)));
  ASSERT_FALSE(no_creator);
  EXPECT_NE(no_creator.error().debug_string().find("Failed to deserialize repository metadata"), std::string::npos)
      << no_creator.error().debug_string();
}

}  // namespace
}  // namespace vorn_revision::repository::metadata
