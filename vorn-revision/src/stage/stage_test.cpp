/*
 * Exercises the staging functions on small trees built node by node, without files on disk. The
 * tree tests add nodes to a State, run a staging coroutine to its end and then read the nodes
 * back, so they check both the returned result and what happened to the State. Node ids returned
 * while building are the handles used for the later checks. The last two tests need no tree and
 * cover how actions are counted and how errors are carried over from the state layer.
 */
#include "vorn-revision/src/stage/stage.h"

#include <gtest/gtest.h>

#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::stage {
namespace {

using namespace state::test_support;
using change::FileAction;
using node::NodeFlags;
using state::State;
using vorn_revision::testing::memory_context;
using vorn_revision::testing::run_command;

// True only if every bit of the mask is set. An EXPECT_FALSE on a mask of several bits would
// therefore still pass with some of them set.
bool has_flags(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }

TEST(StageDelete, MarksTheWholeSubtreeAndCountsIt) {
  auto context = memory_context();
  auto state = State::new_empty();
  // Parent 0 is the root, flags 0 make a directory, and leaving the flags out makes a file. The
  // result is d with the file f, the link l and the directory sub, which holds g.
  const uint32_t d = add(state, context, 0, "d", 0);
  const uint32_t sub = add(state, context, d, "sub", 0);
  const uint32_t f = add(state, context, d, "f");
  const uint32_t g = add(state, context, sub, "g");
  const uint32_t link = add(state, context, d, "l", NodeFlags::Link);
  StageStats stats;
  auto done = run_command(stage_delete(context, state, util::path::RelativePath::from_str("d"), d, stats, 0));
  ASSERT_TRUE(done) << done.error().to_string();
  for (uint32_t id : {d, sub, f, g, link}) {
    EXPECT_TRUE(has_flags(flags_of(state, context, id), NodeFlags::StagedDelete | NodeFlags::DirtyDelete)) << id;
  }
  EXPECT_EQ(stats.get(StageStats::DirectoriesDeleted), 2u);
  EXPECT_EQ(stats.get(StageStats::FilesDeleted), 2u);
  EXPECT_EQ(stats.get(StageStats::LinksDeleted), 1u);
  // The link counts as a directory node, so d, sub and l make three, while f and g are the two
  // file nodes.
  EXPECT_EQ(stats.get(StageStats::DirectoryNodes), 3u);
  EXPECT_EQ(stats.get(StageStats::FileNodes), 2u);

  // A second delete changes and counts nothing.
  StageStats again;
  // The fresh record must still equal a default one, which shows that nodes already marked are not
  // counted twice.
  ASSERT_TRUE(run_command(stage_delete(context, state, util::path::RelativePath::from_str("d"), d, again, 0)));
  EXPECT_EQ(again.snapshot(), StageStats().snapshot());
}

// stage_absent_delete returns true when something at the path has to stay, and false when all of
// it was marked deleted.
TEST(StageAbsentDelete, KeepsWhatTheFilterExcludesAndLinks) {
  auto rules = std::string_view("*.keep\n");
  auto parsed = filter::parse_filter(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rules.data()), rules.size()), "rules");
  ASSERT_TRUE(parsed);
  auto base = memory_context();
  auto context = std::make_shared<const repository::context::RepositoryContext>(
      base->to_filter_context(std::make_shared<filter::Filter>(std::move(*parsed), filter::FilterInstance())));
  auto state = State::new_empty();
  // One directory mixes a file matching the *.keep rule with one that doesn't; the other holds
  // only a file outside the rule.
  const uint32_t kept_dir = add(state, context, 0, "kept", 0);
  const uint32_t hidden = add(state, context, kept_dir, "x.keep");
  const uint32_t gone = add(state, context, kept_dir, "y.txt");
  const uint32_t empty_dir = add(state, context, 0, "plain", 0);
  const uint32_t plain_file = add(state, context, empty_dir, "z.txt");
  const uint32_t link = add(state, context, 0, "mount", NodeFlags::Link);
  StageStats stats;
  struct Case {
    const char* path;
    uint32_t id;
    uint16_t flags;
    bool kept;
  };
  // The flags repeat those each node was added with. "kept" stays because of x.keep, "plain" goes
  // completely, and "mount" stays because it is a link.
  for (const Case& c : {Case{"kept", kept_dir, 0, true}, Case{"plain", empty_dir, 0, false},
                        Case{"mount", link, NodeFlags::Link, true}}) {
    auto result = run_command(stage_absent_delete(context, state, util::path::RelativePath::from_str(c.path), c.id,
                                                  c.flags, 0, stats, filter::FilterStates{}, false));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, c.kept) << c.path;
  }
  // A directory with a surviving child is not marked, yet its other child y.txt is: the decision
  // is made per node, not for the subtree as a whole.
  EXPECT_FALSE(has_flags(flags_of(state, context, kept_dir), NodeFlags::StagedDelete));
  EXPECT_FALSE(has_flags(flags_of(state, context, hidden), NodeFlags::StagedDelete));
  EXPECT_TRUE(has_flags(flags_of(state, context, gone), NodeFlags::StagedDelete));
  EXPECT_TRUE(has_flags(flags_of(state, context, empty_dir), NodeFlags::StagedDelete));
  EXPECT_TRUE(has_flags(flags_of(state, context, plain_file), NodeFlags::StagedDelete));
  EXPECT_FALSE(has_flags(flags_of(state, context, link), NodeFlags::StagedDelete));
}

TEST(StageDrops, AloneAndCleanlyTables) {
  auto context = memory_context();
  auto committed = State::new_empty();
  const uint32_t old_file = add(committed, context, 0, "old");
  committed = reloaded(committed, context);
  // staged starts from the committed tree, so old_file names the same node in both. The nodes
  // added afterwards exist only on the staged side.
  auto staged = reloaded(committed, context);
  const uint32_t new_dir = add(staged, context, 0, "new", NodeFlags::DirtyAdd);
  const uint32_t new_file = add(staged, context, new_dir, "n", NodeFlags::File | NodeFlags::DirtyAdd);
  const uint32_t merged = add(staged, context, 0, "m", NodeFlags::File | NodeFlags::StagedMerge);
  const uint32_t linked = add(staged, context, 0, "k", NodeFlags::Link);
  const uint32_t mixed = add(staged, context, 0, "mixed", 0);
  add(staged, context, mixed, "inner", NodeFlags::Link);
  struct Case {
    uint32_t id;
    bool alone, cleanly;
  };
  // drops_alone judges the node by itself, drops_cleanly also what lies below it. "mixed"
  // separates the two: nothing speaks against the directory, but the link inside it does. A
  // committed node, a merged one and a link fail both.
  for (const Case& c : {Case{old_file, false, false}, Case{new_file, true, true}, Case{new_dir, true, true},
                        Case{merged, false, false}, Case{linked, false, false}, Case{mixed, true, false}}) {
    auto record = *block_on(staged->node(context, c.id));
    auto alone = run_command(drops_alone(committed, context, record, c.id));
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, c.alone) << c.id;
    auto cleanly = run_command(drops_cleanly(committed, staged, context, record, c.id));
    ASSERT_TRUE(cleanly);
    EXPECT_EQ(*cleanly, c.cleanly) << c.id;
  }
}

TEST(StageSingleNode, CopiesARecordAddsOrReplaces) {
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t d = add(state, context, 0, "d", 0);
  const uint32_t f = add(state, context, d, "f");
  StageStats stats;
  node::Node record = template_for("f", NodeFlags::File);
  record.size = 42;
  // The path exists, so the node keeps its id and takes over the record; the size of 42 proves the
  // copy.
  auto same = run_command(stage_single_node(context, state, util::path::RelativePath::from_str("d/f"), record,
                                            filter::FilterMode::View, stats));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->node, f);
  EXPECT_EQ(block_on(state->node(context, f))->size, 42u);

  // Nothing is at d/g, so a node is created. It gets StagedAdd although the record came with File
  // alone.
  auto fresh = run_command(stage_single_node(context, state, util::path::RelativePath::from_str("d/g"), record,
                                             filter::FilterMode::View, stats));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(has_flags(flags_of(state, context, fresh->node), NodeFlags::StagedAdd));

  // A record that already carries a staged bit keeps it. Comparing under StagedBits also proves
  // that StagedAdd was not set on top.
  node::Node moved = template_for("h", NodeFlags::File | NodeFlags::StagedMove);
  auto move = run_command(stage_single_node(context, state, util::path::RelativePath::from_str("d/h"), moved,
                                            filter::FilterMode::View, stats));
  ASSERT_TRUE(move);
  EXPECT_EQ(flags_of(state, context, move->node) & NodeFlags::StagedBits, NodeFlags::StagedMove);

  // The parent directory is not created on the way; a missing one fails the call.
  auto orphan = run_command(stage_single_node(context, state, util::path::RelativePath::from_str("nope/x"), record,
                                              filter::FilterMode::View, stats));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is<vorn_base::error::NodeNotFound>());
  // debug_string escapes the quotes around the path, hence the backslashes in the raw literal.
  EXPECT_NE(orphan.error().debug_string().find(R"(Invalid path \"nope\")"), std::string::npos)
      << orphan.error().debug_string();
}

TEST(StageStatsRecord, ActionsLandInTheirCounters) {
  StageStats stats;
  stats.record_action(FileAction::Add, true);
  stats.record_action(FileAction::Add, false);
  stats.record_action(FileAction::Keep, false);
  stats.record_action(FileAction::Graft, false);
  // Plain indices pin the numeric positions of the counters, not just their names.
  EXPECT_EQ(stats.get(1), 1u);
  EXPECT_EQ(stats.get(6), 1u);
  EXPECT_EQ(stats.get(5), 1u);
  // Four actions were recorded but the sum is three, so one of them lands in no counter and none
  // is counted twice.
  uint64_t total = 0;
  for (uint64_t v : stats.snapshot()) total += v;
  EXPECT_EQ(total, 3u);
}

TEST(StageErrorForward, KeepsTheKindOrBecomesInternal) {
  // A specific kind must survive the change of error type, so that callers can still test for it.
  state::StateErrors missing(vorn_base::error::NodeNotFound{});
  auto kept = vorn_error_set::ext::forward_error<StageError>(std::move(missing), "Failed to find subnode");
  EXPECT_TRUE(kept.is<vorn_base::error::NodeNotFound>());
  // An internal error has no such kind to keep, but its text must still be found in the forwarded
  // one.
  auto internal = vorn_error_set::ext::forward_error<StageError>(state::StateErrors::internal("boom"), "ctx");
  EXPECT_NE(internal.to_string().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace vorn_revision::stage
