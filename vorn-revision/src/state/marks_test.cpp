/*
 * Exercises the mark walks, the children queries and the delta lookup on small in-memory States,
 * and races clearing against marking on the runtime. The flag tests build a short chain of nodes,
 * run State operations to their end with block_on and compare raw flag values. Those values
 * combine 0x01 for File, 0x08 for Dirty, 0x10 for Staged and kind bits above them, so 0x51 is a
 * file staged with the add kind 0x40.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/async/join_set.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_test_support.h"

namespace vorn_revision::state {
namespace {

using namespace test_support;
using node::NO_NODE;
using node::NodeFlags;
using vorn_revision::testing::memory_context;

// A chain of root, a, b and f, where f is a file. The State is reloaded once built, so a test
// begins with nothing modified, and a dirty State or a block count then shows the work of the
// operation under test.
struct Tree3 {
  SharedContext context = memory_context();
  SharedState state;
  uint32_t a = 0, b = 0, f = 0;
  Tree3() {
    auto fresh = State::new_empty();
    a = add(fresh, context, 0, "a", 0);
    b = add(fresh, context, a, "b", 0);
    f = add(fresh, context, b, "f");
    state = reloaded(fresh, context);
  }
};

TEST(StateMarks, StagedMarkReachesAncestorsAndRecordsTheirBlocks) {
  Tree3 t;
  EXPECT_FALSE(t.state->is_dirty());
  ASSERT_TRUE(block_on(t.state->node_mark(t.context, t.f, NodeFlags::StagedAdd, false)));
  EXPECT_EQ(flags_of(t.state, t.context, t.f), 0x51) << "StagedAdd on a file";
  EXPECT_EQ(flags_of(t.state, t.context, t.b), 0x10);
  EXPECT_EQ(flags_of(t.state, t.context, t.a), 0x10);
  EXPECT_EQ(flags_of(t.state, t.context, 0), 0);
  EXPECT_TRUE(t.state->is_dirty());
  // The root and the three nodes share block 0, so a walk that touches all four still counts one
  // modified block.
  EXPECT_EQ(t.state->block_counts().second, 1u);

  // Again without force: nothing changes and no block is touched.
  auto clean = reloaded(t.state, t.context);
  // Every bit of StagedAdd, 0x50, is already in 0x51, so the walk returns at f, before the step
  // that marks the root's block.
  ASSERT_TRUE(block_on(clean->node_mark(t.context, t.f, NodeFlags::StagedAdd, false)));
  EXPECT_FALSE(clean->is_dirty());
  EXPECT_EQ(clean->block_counts().second, 0u);
  // With force f is written again and the walk stops at b, which is staged.
  ASSERT_TRUE(block_on(clean->node_mark(t.context, t.f, NodeFlags::StagedAdd, true)));
  EXPECT_TRUE(clean->is_dirty());
  EXPECT_EQ(flags_of(clean, t.context, t.f), 0x51);
}

TEST(StateMarks, MarksKeepAndReplaceTheirBits) {
  struct Case {
    bool dirty;
    uint16_t before, mark, after;
  };
  // In the first row the merge bits survive because mark_walk copies them into the mark. In the
  // second, 0x28 keeps only Dirty, 0x08, and 0x30 joins it to give 0x38. In the last, the kept
  // merge bits 0x2410 join DirtyDelete, 0x88, to give 0x2498, while the old add kind 0x40 is
  // dropped.
  const Case cases[] = {
      {false, NodeFlags::StagedMergeConflict, NodeFlags::StagedModify, 0xC30},
      {false, NodeFlags::DirtyModify, NodeFlags::StagedModify, 0x38},
      {false, NodeFlags::StagedAdd | NodeFlags::Discarded | NodeFlags::File, NodeFlags::StagedDelete, 0x8091},
      {true, NodeFlags::StagedAdd, NodeFlags::DirtyModify, 0x38},
      {true, NodeFlags::DirtyAdd | NodeFlags::StagedMergeMine, NodeFlags::DirtyDelete, 0x2498},
  };
  for (const auto& c : cases) {
    Tree3 t;
    set_flags(t.state, t.context, t.f, c.before);
    auto marking = c.dirty ? t.state->node_mark_dirty(t.context, t.f, c.mark, false)
                           : t.state->node_mark(t.context, t.f, c.mark, false);
    ASSERT_TRUE(block_on(std::move(marking)));
    EXPECT_EQ(flags_of(t.state, t.context, t.f), c.after) << std::hex << c.before << " + " << c.mark;
  }
}

TEST(StateMarks, DirtyMarkStopsAtTheFirstDirtyAncestor) {
  Tree3 t;
  set_flags(t.state, t.context, t.b, NodeFlags::StagedAdd);
  set_flags(t.state, t.context, t.a, NodeFlags::DirtyModify);
  ASSERT_TRUE(block_on(t.state->node_mark_dirty(t.context, t.f, NodeFlags::DirtyModify, false)));
  EXPECT_EQ(flags_of(t.state, t.context, t.f), 0x29);
  // b held 0x50. The plain Dirty mark keeps Staged, 0x10, but replaces the kind bits, so 0x40 goes
  // and 0x18 is left.
  EXPECT_EQ(flags_of(t.state, t.context, t.b), 0x18);
  // a already carried Dirty: the walk stopped there and kept its kind bit.
  EXPECT_EQ(flags_of(t.state, t.context, t.a), 0x28);
}

TEST(StateMarks, ClearingWalksUpUntilAnAncestorKeepsADirtyChild) {
  Tree3 t;
  const uint32_t g = add(t.state, t.context, t.a, "g");
  ASSERT_TRUE(block_on(t.state->node_mark_dirty(t.context, t.f, NodeFlags::DirtyModify, false)));
  ASSERT_TRUE(block_on(t.state->node_mark_dirty(t.context, g, NodeFlags::DirtyAdd, false)));
  // Makes f staged and dirty at once, with one kind for both, so that clearing takes the staged
  // path: 0x38 & 0xFFF7 is 0x30.
  set_flags(t.state, t.context, t.f, 0x38);

  ASSERT_TRUE(block_on(t.state->node_clear_dirty(t.context, t.f)));
  EXPECT_EQ(flags_of(t.state, t.context, t.f), 0x30) << "a staged node keeps its kind";
  EXPECT_EQ(flags_of(t.state, t.context, t.b), 0x0);
  EXPECT_EQ(flags_of(t.state, t.context, t.a), NodeFlags::Dirty) << "g is still dirty";

  ASSERT_TRUE(block_on(t.state->node_clear_dirty(t.context, g)));
  EXPECT_EQ(flags_of(t.state, t.context, g), NodeFlags::File) << "DirtyAdd gone with its kind";
  EXPECT_EQ(flags_of(t.state, t.context, t.a), 0x0);

  for (uint32_t id : {0u, NO_NODE}) EXPECT_TRUE(block_on(t.state->node_clear_dirty(t.context, id)));
}

TEST(StateMarks, ClearingOnLoopingParentsStops) {
  Tree3 t;
  set_flags(t.state, t.context, t.f, NodeFlags::DirtyModify);
  // f -> b -> a -> b: damaged parents.
  rewrite_node(t.state, t.context, t.a, [&](node::Node& n) { n.parent = t.b; });
  rewrite_node(t.state, t.context, t.b, [&](node::Node& n) { n.child = 0; });
  // The walk clears f, b and a once each. The parent of a is then b, which was already visited, so
  // the walk ends with an error instead of circling.
  auto cleared = block_on(t.state->node_clear_dirty(t.context, t.f));
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().is<vorn_base::error::InvalidNodeHierarchy>()) << cleared.error().debug_string();
}

TEST(StateMarks, ChildrenQueriesLookOneLevelDown) {
  Tree3 t;
  set_flags(t.state, t.context, t.f, NodeFlags::DirtyModify);
  EXPECT_FALSE(*block_on(t.state->node_has_dirty_children(t.context, t.a))) << "only a grandchild is dirty";
  EXPECT_TRUE(*block_on(t.state->node_has_dirty_children(t.context, t.b)));
  EXPECT_FALSE(*block_on(t.state->node_has_staged_children(t.context, t.b)));
  EXPECT_TRUE(*block_on(t.state->node_has_staged_or_dirty_children(t.context, t.b)));
  EXPECT_FALSE(*block_on(t.state->node_has_staged_children(t.context, t.f))) << "a file";
  const uint32_t empty = add(t.state, t.context, 0, "empty", 0);
  EXPECT_FALSE(*block_on(t.state->node_has_staged_children(t.context, empty)));
  set_flags(t.state, t.context, t.f, NodeFlags::StagedAdd);
  EXPECT_TRUE(*block_on(t.state->node_has_staged_children(t.context, t.b)));
}

TEST(StateMarks, DeltaRecordsAreFoundFromTheStart) {
  auto context = memory_context();
  auto state = State::new_empty();
  EXPECT_FALSE(*block_on(state->node_delta(context, 5))) << "no delta block";

  // Three 12-byte records, each a four-byte id followed by data, and five stray bytes that the
  // scan must leave out. The two records for id 5 differ in their first data byte, 0xA1 and 0xA2,
  // which tells them apart in the result.
  std::vector<uint8_t> bytes(12 * 3 + 5, 0);
  const uint32_t ids[] = {4, 5, 5};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(bytes.data() + 12 * i, &ids[i], 4);
    bytes[12 * i + 4] = static_cast<uint8_t>(0xA0 + i);
  }
  ASSERT_TRUE(block_on(state->tree(context)));
  ASSERT_TRUE(state->set_delta_block(store_blob(context, bytes), 3));
  auto found = block_on(state->node_delta(context, 5));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->data[0], 0xA1) << "the first of two records of one id";
  EXPECT_FALSE(*block_on(state->node_delta(context, 9)));

  // All bytes are zero, so a partial record would match id 0 if the scan read one.
  std::vector<uint8_t> short_bytes(11, 0);
  ASSERT_TRUE(state->set_delta_block(store_blob(context, short_bytes), 0));
  EXPECT_FALSE(*block_on(state->node_delta(context, 0))) << "11 bytes hold no record";
}

// A child becomes dirty while its sibling's mark is cleared: whatever the
// interleaving, a dirty child leaves its parent dirty. Run it under
// ThreadSanitizer to check the block locking as well.
TEST(StateMarks, ClearingRacingAMarkNeverLosesIt) {
  namespace pa = platform::async;
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t dir = add(state, context, 0, "dir", 0);
  std::vector<uint32_t> children;
  // Enough children to spread the directory's chain over two blocks.
  for (int i = 0; i < 600; ++i) children.push_back(add(state, context, dir, "c" + std::to_string(i)));
  const auto runtime = vorn_base::runtime::core_runtime();
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // The two factors vary the pair from round to round: round 0 clears child 0 and marks child 1,
    // round 1 clears child 7 and marks child 14.
    const uint32_t clearing = children[(round * 7) % children.size()];
    const uint32_t marking = children[(round * 13 + 1) % children.size()];
    if (clearing == marking) continue;
    for (uint32_t c : {clearing, marking}) set_flags(state, context, c, c == clearing ? NodeFlags::DirtyModify : 0);
    // The round starts from a consistent tree, with one dirty child below a dirty directory and
    // the other child clean.
    set_flags(state, context, dir, NodeFlags::Dirty);
    pa::JoinSet<std::expected<void, StateErrors>> tasks;
    tasks.spawn(runtime, state->node_clear_dirty(context, clearing));
    tasks.spawn(runtime, state->node_mark_dirty(context, marking, NodeFlags::DirtyModify, false));
    for (;;) {
      auto joined = block_on(tasks.join_next());
      if (!joined) break;
      // This checks that the task itself finished; the next line checks the result of the State
      // operation it ran.
      ASSERT_TRUE(*joined);
      ASSERT_TRUE(**joined) << (**joined).error().debug_string();
    }
    ASSERT_EQ(flags_of(state, context, marking), NodeFlags::DirtyModify);
    // The mark is taken back so that this child does not stay dirty into later rounds, where it
    // would keep the directory dirty and hide a lost mark.
    set_flags(state, context, marking, 0);
    ASSERT_EQ(flags_of(state, context, dir) & NodeFlags::Dirty, NodeFlags::Dirty) << "round " << round;
  }
}

}  // namespace
}  // namespace vorn_revision::state
