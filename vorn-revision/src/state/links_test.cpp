/*
 * Checks the link registry and the link merge state both as raw bytes and through a State that is
 * serialized and loaded again. The byte tests pin the stored record sizes, and the State tests pin
 * which edits change the registry, which fail and what an empty registry stores. The last two
 * tests cover the mount paths gathered from several trees and the probe for a nested repository on
 * a real disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_test_support.h"

namespace vorn_revision::state {
namespace {

using namespace test_support;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_revision::testing::memory_context;

Partition id_of(uint8_t fill) {
  Partition p;
  p.bytes.fill(fill);
  return p;
}

Hash hash_of(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

std::vector<uint32_t> nodes_of(const std::vector<LinkReference>& links) {
  std::vector<uint32_t> out;
  for (const auto& l : links) out.push_back(l.node);
  return out;
}

TEST(StateLinks, RecordsAreSeventySixBytesAndTrailingBytesAreIgnored) {
  LinkReference one{.repository = id_of(1), .branch = id_of(2), .revision = hash_of(3), .node = 7, .flags = 1};
  LinkReference two = one;
  two.node = 9;
  auto bytes = link_list_bytes({one, two});
  ASSERT_EQ(bytes.size(), 152u);
  // Two ids and one revision fill the first 64 bytes, so node starts at 64, flags at 68 and the
  // reserved field at 72, which ends the record at 76.
  EXPECT_EQ(bytes[64], 7);
  EXPECT_EQ(bytes[68], 1);
  // Ten stray bytes after two full records: 162 / 76 still gives two.
  bytes.resize(162, 0xEE);
  EXPECT_EQ(parse_link_list(bytes), (std::vector<LinkReference>{one, two}));
  // One byte short of a record, so nothing is read.
  EXPECT_TRUE(parse_link_list(std::vector<uint8_t>(75, 1)).empty());
}

TEST(StateLinks, RegistryEditsSurviveSerialization) {
  auto context = memory_context();
  auto state = State::new_empty();
  EXPECT_TRUE(block_on(state->link_list(context))->empty());
  // Gives the State a change other than links, so that it is serialized while its registry is
  // still untouched.
  add(state, context, 0, "x");
  auto first = reloaded(state, context);
  EXPECT_TRUE(first->header().link_list_hash.is_zero()) << "no edit, no blob";

  ASSERT_TRUE(block_on(first->link_add(context, id_of(1), id_of(9), hash_of(1), 10, 0)));
  ASSERT_TRUE(block_on(first->link_add(context, id_of(2), id_of(9), hash_of(2), 20, 0)));
  ASSERT_TRUE(block_on(first->link_add(context, id_of(3), id_of(9), hash_of(3), 30, 0)));
  // The same (repository, node) with the same revision keeps its branch and flags.
  ASSERT_TRUE(block_on(first->link_add(context, id_of(2), id_of(8), hash_of(2), 20, 1)));
  auto listed = *block_on(first->link_list(context));
  // Four adds leave three records, because the last one met the pair of repository 2 and node 20
  // again.
  ASSERT_EQ(nodes_of(listed), (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(listed[1].branch, id_of(9));
  EXPECT_EQ(listed[1].flags, 0u);

  ASSERT_TRUE(block_on(first->link_remove(context, id_of(2), 20)));
  EXPECT_EQ(nodes_of(*block_on(first->link_list(context))), (std::vector<uint32_t>{10, 30})) << "order kept";
  auto missing = block_on(first->link_remove(context, id_of(2), 20));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<vorn_base::error::LinkNotFound>());
  // The record is already gone, which link_remove has just reported as an error and this call
  // accepts.
  EXPECT_TRUE(block_on(first->link_remove_if_present(context, id_of(2), 20)));
  EXPECT_FALSE(block_on(first->link_update(context, id_of(5), 1, hash_of(5), id_of(5))));

  // The reload matters here: the list below has to come from the stored blob, not from the copy
  // that first keeps in memory.
  auto second = reloaded(first, context);
  EXPECT_FALSE(second->header().link_list_hash.is_zero());
  EXPECT_EQ(nodes_of(*block_on(second->link_list(context))), (std::vector<uint32_t>{10, 30}));
  auto found = block_on(second->link_find(context, id_of(3), 30));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->revision, hash_of(3));

  // Taking out the last two records leaves a cached list that is present but empty, a different
  // case from a registry that was never edited.
  ASSERT_TRUE(block_on(second->link_remove(context, id_of(1), 10)));
  ASSERT_TRUE(block_on(second->link_remove(context, id_of(3), 30)));
  auto third = reloaded(second, context);
  EXPECT_TRUE(third->header().link_list_hash.is_zero()) << "an empty registry stores no blob";
}

TEST(StateLinks, OneRepositoryPinsOneRevision) {
  auto context = memory_context();
  auto state = State::new_empty();
  ASSERT_TRUE(block_on(state->link_add(context, id_of(1), id_of(9), hash_of(1), 10, 0)));
  ASSERT_TRUE(block_on(state->link_add(context, id_of(1), id_of(9), hash_of(1), 11, 0))) << "another place";
  auto diverged = block_on(state->link_add(context, id_of(1), id_of(9), hash_of(2), 12, 0));
  ASSERT_FALSE(diverged);
  EXPECT_NE(diverged.error().to_string().find("Link divergence"), std::string::npos) << diverged.error().to_string();
  // The refused add must not have left a third record behind.
  EXPECT_EQ(block_on(state->link_list(context))->size(), 2u);

  // An update may leave two revisions; a later add then fails at the first mismatch.
  ASSERT_TRUE(block_on(state->link_update(context, id_of(1), 10, hash_of(3), id_of(9))));
  // Node 10 now pins revision 3 and node 11 still revision 1. The scan meets node 10 first and
  // fails there, before it reaches the record that would match.
  EXPECT_FALSE(block_on(state->link_add(context, id_of(1), id_of(9), hash_of(1), 11, 0)));
}

TEST(StateLinks, MergeStateBlobs) {
  auto context = memory_context();
  auto state = State::new_empty();
  EXPECT_TRUE(block_on(state->deserialize_link_merge_state(context))->empty()) << "zero hash, no read";
  state->clear_link_merge_state();
  EXPECT_FALSE(state->is_dirty()) << "nothing to clear";

  // An empty list is still written and gets a hash, unlike the cleared state above.
  auto empty = block_on(state->serialize_link_merge_state(context, {}));
  ASSERT_TRUE(empty) << empty.error().debug_string();
  EXPECT_EQ(*empty, vorn_storage::hash::hash_slice(std::vector<uint8_t>(8, 0))) << "eight zero bytes";
  EXPECT_EQ(state->link_merge_hash(), *empty);
  EXPECT_TRUE(block_on(state->deserialize_link_merge_state(context))->empty());

  LinkMergeEntry a{.node = 4, .reserved = 0, .link = {.repository = id_of(1), .revision = hash_of(1), .node = 4}};
  LinkMergeEntry b = a;
  // The node id is stored twice, in the entry and in its link, so both are changed together.
  b.node = b.link.node = 5;
  ASSERT_TRUE(block_on(state->serialize_link_merge_state(context, {a, b})));
  EXPECT_EQ(*block_on(state->deserialize_link_merge_state(context)), (std::vector<LinkMergeEntry>{a, b}));

  auto bytes = link_merge_state_bytes({a, b});
  // 8 bytes of head and two entries of 84 bytes.
  ASSERT_EQ(bytes.size(), 176u);
  // Leaves the head and one entry, while the count in the head still says 2.
  bytes.resize(92);
  EXPECT_EQ(parse_link_merge_state(bytes), (std::vector<LinkMergeEntry>{a})) << "count cut to what is there";
  // Seven bytes cannot hold the 8-byte head.
  EXPECT_TRUE(parse_link_merge_state(std::vector<uint8_t>(7, 1)).empty());

  auto clean = reloaded(state, context);
  // Starts from a reloaded State, so the dirty flag checked below comes from the clearing and not
  // from the earlier writes.
  clean->clear_link_merge_state();
  EXPECT_TRUE(clean->link_merge_hash().is_zero());
  EXPECT_TRUE(clean->is_dirty());
}

TEST(StateLinks, MountsAreCollectedOnceAndMatchedWithoutCase) {
  auto context = memory_context();
  std::vector<std::tuple<SharedState, SharedContext, uint32_t>> items;
  // Two separate States carry the same link at the same place, so the second one yields a path
  // that is already in the result.
  for (int i = 0; i < 2; ++i) {
    auto state = State::new_empty();
    const uint32_t assets = add(state, context, 0, "Assets", 0);
    // The registry stores only a node id; the mount path comes from walking up the parents, so the
    // node has to exist in the tree as well.
    const uint32_t lib = add(state, context, assets, "Lib", node::NodeFlags::Link);
    ASSERT_TRUE(block_on(state->link_add(context, id_of(1), id_of(2), hash_of(1), lib, 0)));
    items.emplace_back(state, context, 0);
  }
  auto mounts = block_on(collect_link_mounts(items, {}));
  ASSERT_TRUE(mounts) << mounts.error().debug_string();
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ(mounts->front().path.as_str(), "Assets/Lib");
  using util::path::RelativePath;
  // The root covers every mount, but without mounts there is nothing to find.
  EXPECT_FALSE(LinkMountInfo::any_under({}, RelativePath::make()));
  EXPECT_TRUE(LinkMountInfo::any_under(*mounts, RelativePath::make()));
  EXPECT_TRUE(LinkMountInfo::any_under(*mounts, RelativePath::from_str("assets")));
  // "Assets/Li" is a prefix of the text "Assets/Lib" but not of its components.
  EXPECT_FALSE(LinkMountInfo::any_under(*mounts, RelativePath::from_str("Assets/Li")));
}

TEST(StateLinks, NestedRepositoryRootNeedsADirectory) {
  ::test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real" / ".vorn");
  std::filesystem::create_directories(dir.path() / "file");
  { std::ofstream(dir.path() / "file" / ".vorn") << "x"; }
  std::filesystem::create_directories(dir.path() / "linked");
  // The link named .vorn points at a real directory, and the probe is expected to follow it.
  std::filesystem::create_directory_symlink(dir.path() / "real" / ".vorn", dir.path() / "linked" / ".vorn");
  std::filesystem::path buffer = dir.path();
  EXPECT_TRUE(block_on(is_nested_repository_root(buffer, "real")));
  EXPECT_FALSE(block_on(is_nested_repository_root(buffer, "file")));
  EXPECT_TRUE(block_on(is_nested_repository_root(buffer, "linked")));
  EXPECT_FALSE(block_on(is_nested_repository_root(buffer, "none")));
  // The path is passed by reference and reused for all four probes, so none may leave its own
  // components in it.
  EXPECT_EQ(buffer, dir.path());
}

}  // namespace
}  // namespace vorn_revision::state
