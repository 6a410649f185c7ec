#include "vorn-revision/src/branch/merge/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-revision/src/merge/test_merge_repository.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::branch::merge {
namespace {

using vorn_revision::merge::test_support::Files;
using vorn_revision::merge::test_support::MergeRepository;
using vorn_revision::merge::test_support::Version;
using vorn_revision::testing::block_on;
using vorn_revision::testing::run_command;

node::NodeFileMetadata record_of(const SharedContext& context, const SharedState& state, uint32_t id) {
  auto block = block_on(state->block_file_metadata(id >> 9, context));
  EXPECT_TRUE(block);
  return (*block)->node(id & 0x1FF);
}

void set_record(const SharedContext& context, const SharedState& state, uint32_t id, uint8_t fill) {
  auto block = block_on(state->block_file_metadata(id >> 9, context));
  ASSERT_TRUE(block);
  const bool was_modified = (*block)->modified();
  {
    auto writer = (*block)->writer();
    node::NodeFileMetadata& r = writer.node(id & 0x1FF);
    r.metadata.bytes.fill(fill);
    r.revision[0].bytes.fill(fill);
    r.node[0] = fill;
  }
  if (!was_modified) state->block_file_metadata_modified(*block, id >> 9);
}

uint32_t id_at(const SharedContext& context, const SharedState& state, const std::string& path) {
  auto found = block_on(state->find_node_link(context, path));
  return found ? found->node : node::NO_NODE;
}

TEST(MergeMetadata, OnlyTheMetadataReferenceIsCarriedOver) {
  MergeRepository repo;
  const Version merged = repo.version({{"a.txt", "theirs"}});
  const Version staged = repo.version({{"a.txt", "mine"}, {"only-staged.txt", "s"}});
  set_record(repo.context, merged.state, merged.ids.at("a.txt"), 0xAA);
  set_record(repo.context, staged.state, staged.ids.at("a.txt"), 0x11);

  auto done = run_command(
      merge_metadata_task(merged.state, repo.context, util::path::RelativePath::from_str("a.txt"), staged.state));
  ASSERT_TRUE(done) << done.error().to_string();
  const node::NodeFileMetadata after = record_of(repo.context, staged.state, staged.ids.at("a.txt"));
  vorn_base::types::Hash theirs;
  theirs.bytes.fill(0xAA);
  vorn_base::types::Hash mine;
  mine.bytes.fill(0x11);
  EXPECT_EQ(after.metadata, theirs);
  EXPECT_EQ(after.revision[0], mine) << "the rest of the record stays";
  EXPECT_EQ(after.node[0], 0x11u);
  EXPECT_TRUE(staged.state->is_dirty());

  // A path the merged branch lacks, or the staged State lacks, is skipped.
  for (const char* path : {"only-staged.txt", "nowhere.txt"}) {
    SCOPED_TRACE(path);
    auto skipped = run_command(
        merge_metadata_task(merged.state, repo.context, util::path::RelativePath::from_str(path), staged.state));
    EXPECT_TRUE(skipped);
  }
}

NodeChange graft_of(MergeRepository& repo, const Version& adopted, const std::string& path) {
  NodeChange c;
  c.action = change::FileAction::Graft;
  c.from = repo.side(adopted, path);
  c.to = repo.side(adopted, path);
  return c;
}

TEST(MergeGrafts, AdoptTheMergedSubtreeNodeByNode) {
  MergeRepository repo;
  const Version staged =
      repo.version({{"assets/a.txt", "1"}, {"assets/old.txt", "old"}, {"assets/same.txt", "s"}, {"k.txt", "k"}});
  const Version adopted =
      repo.version({{"assets/a.txt", "2, longer"}, {"assets/new.txt", "n"}, {"assets/same.txt", "s"}, {"k.txt", "k"}});
  set_record(repo.context, adopted.state, adopted.ids.at("assets/a.txt"), 0x5A);

  auto touched = run_command(apply_diff_grafts(repo.context, staged.state, {graft_of(repo, adopted, "assets")}));
  ASSERT_TRUE(touched) << touched.error().to_string();
  EXPECT_EQ(*touched, 3u) << "one overwritten, one added, one deleted";

  const auto overwritten = block_on(staged.state->node(repo.context, staged.ids.at("assets/a.txt")));
  ASSERT_TRUE(overwritten);
  EXPECT_EQ(overwritten->address, repo.side(adopted, "assets/a.txt").address);
  EXPECT_EQ(overwritten->size, 9u);
  EXPECT_EQ(overwritten->flags & node::NodeFlags::StagedMerge, node::NodeFlags::StagedMerge);
  vorn_base::types::Hash reference;
  reference.bytes.fill(0x5A);
  EXPECT_EQ(record_of(repo.context, staged.state, staged.ids.at("assets/a.txt")).metadata, reference);

  const uint32_t added = id_at(repo.context, staged.state, "assets/new.txt");
  ASSERT_NE(added, node::NO_NODE);
  const auto fresh = block_on(staged.state->node(repo.context, added));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->flags & 0xFFFF, (node::NodeFlags::File & 0x8007) | 0x450);
  EXPECT_EQ(fresh->address, repo.side(adopted, "assets/new.txt").address);

  const auto gone = block_on(staged.state->node(repo.context, staged.ids.at("assets/old.txt")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->flags & 0x490, 0x490);

  const auto untouched = block_on(staged.state->node(repo.context, staged.ids.at("k.txt")));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->flags & node::NodeFlags::Staged, 0) << "outside the graft nothing changes";
}

TEST(MergeGrafts, EmptyEqualAndMissingSubtrees) {
  MergeRepository repo;
  const Version staged = repo.version({{"assets/a.txt", "1"}, {"k.txt", "k"}});
  const Version same = repo.version({{"assets/a.txt", "1"}, {"k.txt", "k"}});
  const Version elsewhere = repo.version({{"props/a.txt", "1"}, {"textures/b.txt", "2"}});

  auto none = run_command(apply_diff_grafts(repo.context, staged.state, {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  auto equal = run_command(apply_diff_grafts(repo.context, staged.state, {graft_of(repo, same, "assets")}));
  ASSERT_TRUE(equal) << equal.error().to_string();
  EXPECT_EQ(*equal, 0u);

  // Two grafts whose roots the staged State lacks: one failure is reported.
  auto missing = run_command(apply_diff_grafts(
      repo.context, staged.state, {graft_of(repo, elsewhere, "props"), graft_of(repo, elsewhere, "textures")}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_internal());
  EXPECT_EQ(missing.error().to_string(), "Invalid graft path");
}

TEST(MergeSelection, GraftsDirectoryDeletesMovesAndRepositories) {
  MergeRepository repo;
  const Version before = repo.version({{"d/a.txt", "1"}, {"m.txt", "m"}});
  const Version after = repo.version({{"n.txt", "m"}});

  revision::DiffResult result;
  NodeChange graft = repo.change(before, after, "m.txt");
  graft.action = change::FileAction::Graft;
  result.changes.push_back(repo.change(before, after, "m.txt"));
  result.changes.push_back(graft);
  result.changes.push_back(repo.move(before, "m.txt", after, "n.txt"));
  const auto grafts = take_grafts(result.changes);
  ASSERT_EQ(grafts.size(), 1u);
  ASSERT_EQ(result.changes.size(), 2u);
  EXPECT_EQ(result.changes[0].action, change::FileAction::Delete);
  EXPECT_EQ(result.changes[1].action, change::FileAction::Move);

  EXPECT_FALSE(deletes_directory(result));
  EXPECT_TRUE(incoming_moves(result).empty()) << "moves are handed over only when a directory goes";
  NodeChange directory_delete = repo.change(before, after, "d");
  ASSERT_EQ(directory_delete.action, change::FileAction::Delete);
  result.conflicts.emplace_back(repo.change(before, after, "d/a.txt"), directory_delete);
  EXPECT_TRUE(deletes_directory(result));
  ASSERT_EQ(incoming_moves(result).size(), 1u);

  // Changes landing in another repository are dropped outside a link context.
  NodeChange foreign = repo.change(before, after, "m.txt");
  auto other = vorn_revision::testing::memory_context();
  foreign.to.mapping.repository = other;
  result.changes.push_back(foreign);
  result.conflicts.emplace_back(foreign, foreign);
  keep_same_repository(result, *repo.context);
  EXPECT_EQ(result.changes.size(), 2u);
  EXPECT_EQ(result.conflicts.size(), 1u);
}

}  // namespace
}  // namespace vorn_revision::branch::merge
