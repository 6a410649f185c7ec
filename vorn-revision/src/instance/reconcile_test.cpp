/*
 * Tests the classification of registrations and the lookup of other instances on a branch, using
 * real directories under a temporary root. ReconcileRepo supplies both sides: tree lays out a
 * working copy on disk and register_at writes a registration, and a test lets the two agree or
 * differ to reach a given class. Contexts for different instances share the same stores, so each
 * sees the registrations of the others.
 */
#include "vorn-revision/src/instance/reconcile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::instance::reconcile {
namespace {

namespace fs = std::filesystem;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using testing::block_on;

InstanceId filled_instance_id(uint8_t fill) {
  InstanceId id;
  id.bytes.fill(fill);
  return id;
}

// Member order matters: global is built from root, and the constructor body passes immutable on to
// the mutable store.
struct ReconcileRepo {
  test_support::TempDir root;
  test_support::EnvOverride global{"VORN_GLOBAL_PATH", (root / "global").string()};
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable = testing::memory_immutable_store();
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  vorn_base::types::Partition repository_id;

  ReconcileRepo() {
    auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    repository_id.bytes.fill(3);
  }
  // Only the instance id varies between contexts. The write token is attached because retiring
  // keys needs write access.
  SharedContext context(InstanceId own) const {
    auto made = RepositoryContext::new_with_state(std::nullopt, immutable, mutable_store, repository_id, own.bytes,
                                                  RemoteState::no_remote(), nullptr, nullptr)
                    .with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
    return std::make_shared<const RepositoryContext>(std::move(made));
  }
  // A working copy at `name` whose instance file holds `file_id` (none: no file).
  std::string tree(const std::string& name, std::optional<InstanceId> file_id) const {
    const fs::path path = root / name;
    // Created with or without an id, so that a tree lacking its instance file (CheckoutMissing)
    // differs from a path that is gone (PathMissing).
    fs::create_directories(path / ".vorn");
    if (file_id)
      std::ofstream(path / ".vorn" / "instance", std::ios::binary)
          .write(reinterpret_cast<const char*>(file_id->bytes.data()), 16);
    return path.string();
  }
  // Writes the registration by hand instead of through register_instance, so the path need not
  // exist and no other instance is retired on the way. A non-zero branch also gets its anchor key.
  void register_at(InstanceId id, const std::string& path, Context branch = Context{}) const {
    auto ctx = context(id);
    metadata::Metadata blob;
    (void)blob.set_string("instance-id", id.to_string());
    (void)blob.set_string("path", path);
    (void)blob.set_u64("created", 1);
    auto hash = block_on(metadata::Metadata::serialize(blob, ctx));
    // The instance key holds the hash of the serialized blob, so the blob has to be written first.
    auto key = instance_key(id);
    (void)block_on(store::handles::WriteHandle(mutable_store).store(repository_id, key.hash, *hash, key.key_type));
    if (!branch.is_zero()) (void)block_on(store_current_anchor_branch(ctx, branch));
  }
  bool registered(InstanceId id) const {
    auto key = instance_key(id);
    auto r = block_on(store::handles::ReadHandle(mutable_store).load(repository_id, key.hash, key.key_type));
    // A retired key can still load, as zero, so a successful load alone does not prove a
    // registration.
    return r && !r->is_zero();
  }
};

// Sets up one registration per outcome, plus one without a path, then runs two passes over the
// same store. The second pass depends on what the first left behind.
TEST(InstanceReconcile, Classes) {
  ReconcileRepo repo;
  const InstanceId active = filled_instance_id(1), moved = filled_instance_id(2), replaced = filled_instance_id(3),
                   emptied = filled_instance_id(4), no_path = filled_instance_id(5);
  repo.register_at(active, repo.tree("active", active));
  repo.register_at(moved, (repo.root / "gone").string());
  // Registered as id 3 while the file on disk holds id 9, which makes it Superseded.
  repo.register_at(replaced, repo.tree("replaced", filled_instance_id(9)));
  repo.register_at(emptied, repo.tree("emptied", std::nullopt));
  repo.register_at(no_path, "");

  auto r = block_on(reconcile_instances(repo.context(active), /*retire_all=*/false, /*with_details=*/true));
  ASSERT_TRUE(r) << r.error().to_string();
  std::map<InstanceId, InstanceStaleness> found;
  for (const auto& a : r->active) found[a.instance_id] = InstanceStaleness::Active;
  for (const auto& s : r->stale) found[s.metadata.instance_id] = s.staleness;
  EXPECT_EQ(found[active], InstanceStaleness::Active);
  EXPECT_EQ(found[no_path], InstanceStaleness::Active);
  EXPECT_EQ(found[moved], InstanceStaleness::PathMissing);
  EXPECT_EQ(found[replaced], InstanceStaleness::Superseded);
  EXPECT_EQ(found[emptied], InstanceStaleness::CheckoutMissing);
  // Only the superseded one is retired without retire_all.
  EXPECT_FALSE(repo.registered(replaced));
  EXPECT_TRUE(repo.registered(moved));
  EXPECT_TRUE(repo.registered(emptied));

  auto all = block_on(reconcile_instances(repo.context(active), /*retire_all=*/true, /*with_details=*/false));
  ASSERT_TRUE(all);
  // Empty because details are off, not because nothing was stale: the next two checks show that
  // this pass retired the moved and emptied instances.
  EXPECT_TRUE(all->stale.empty());
  EXPECT_FALSE(repo.registered(moved));
  EXPECT_FALSE(repo.registered(emptied));
  EXPECT_TRUE(repo.registered(active));
}

TEST(InstanceReconcile, OthersOnABranchNeverIncludeTheCaller) {
  ReconcileRepo repo;
  Context main;
  main.bytes.fill(0xAA);
  Context other_branch;
  other_branch.bytes.fill(0xBB);
  const InstanceId me = filled_instance_id(1), peer = filled_instance_id(2), elsewhere = filled_instance_id(3);
  // Each tree holds its own registered id, so all three are Active and the result depends on the
  // caller and branch filters alone. Of me and peer on main, only peer may remain.
  repo.register_at(me, repo.tree("me", me), main);
  repo.register_at(peer, repo.tree("peer", peer), main);
  repo.register_at(elsewhere, repo.tree("elsewhere", elsewhere), other_branch);
  auto on_main = block_on(instances_on_branch(repo.context(me), main));
  ASSERT_TRUE(on_main) << on_main.error().to_string();
  ASSERT_EQ(on_main->size(), 1u);
  EXPECT_EQ((*on_main)[0].instance_id, peer);
  // Reads the peer's anchor through the caller's context: the id argument picks the keys.
  // register_at stored a branch but no revision, hence the zero below.
  auto state = block_on(instance_anchor_state(repo.context(me), peer));
  EXPECT_EQ(state.branch, main);
  EXPECT_TRUE(state.revision.is_zero());
  EXPECT_FALSE(state.branch_name);  // no branch record exists
}

}  // namespace
}  // namespace vorn_revision::instance::reconcile
