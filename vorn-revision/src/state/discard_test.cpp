/*
 * Builds small trees in memory, discards nodes or clears marks in them, and reads the flags,
 * counts and child lists back. The discard tests go from counting a subtree to queueing and
 * applying it, then to broken input that has to end in an error. The last test covers the upward
 * clearing of marks by itself.
 */
#include "vorn-revision/src/state/discard.h"

#include <gtest/gtest.h>

#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::state {
namespace {

using namespace test_support;
using node::NodeFlags;
using vorn_revision::testing::memory_context;

TEST(Discard, ASubtreeLeavesItsParentAndItsMarksGo) {
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t a = add(state, context, 0, "a", NodeFlags::Dirty);
  const uint32_t keep = add(state, context, a, "keep");
  const uint32_t d = add(state, context, a, "d", NodeFlags::DirtyAdd);
  for (const char* name : {"1", "2", "3"}) add(state, context, d, name);
  const uint32_t sub = add(state, context, d, "sub", 0);
  add(state, context, sub, "4");
  add(state, context, sub, "5");
  // The count starts at d's first child, so d itself is not in it: the leaves 1 to 5 make the
  // five, sub makes the one.
  auto counted =
      block_on(node_discard_children(state, context, d, block_on(state->node(context, d)).value().child, false));
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, (DiscardCounts{5, 1}));

  WalkDiscards discards;
  discards.queue(state, context, {});
  EXPECT_TRUE(discards.is_empty());
  // The same id is queued twice on purpose: a repeated id must not make apply fail on a node that
  // has already left the chain.
  discards.queue(state, context, {d, d});
  auto applied = block_on(discards.apply());
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(*block_on(state->node_children(context, a)), std::vector<uint32_t>{keep});
  EXPECT_TRUE((flags_of(state, context, d) & NodeFlags::Discarded) != 0);
  EXPECT_TRUE((flags_of(state, context, sub) & NodeFlags::Discarded) != 0);
  EXPECT_EQ(flags_of(state, context, a) & NodeFlags::Dirty, 0) << "no dirty child is left below a";
}

TEST(Discard, ADamagedChainIsAnErrorNotAHang) {
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t a = add(state, context, 0, "a", 0);
  const uint32_t x = add(state, context, a, "x");
  const uint32_t y = add(state, context, a, "y");  // chain: y -> x
  const uint32_t z = add(state, context, a, "z");  // chain: z -> y -> x
  // x is cut out of the chain, which now loops between z and y.
  rewrite_node(state, context, y, [z](node::Node& n) { n.sibling = z; });
  // The walk from a now goes z, y, z and so on without meeting x, though x still names a as its
  // parent.
  auto applied = block_on(apply_pending_discards(state, context, {x}));
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().to_string().find("Discard hierarchy broken: node " + std::to_string(x)), std::string::npos)
      << applied.error().to_string();
}

TEST(Discard, AnUnreadableNodeIsAnError) {
  auto context = memory_context();
  auto state = State::new_empty();
  // Nothing was added to this State, so id 3587 has no block to load.
  auto applied = block_on(apply_pending_discards(state, context, {512 * 7 + 3}));
  EXPECT_FALSE(applied);
}

TEST(ClearPropagation, StopsWhereAChildStillNeedsTheMark) {
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t a = add(state, context, 0, "a", NodeFlags::Dirty | NodeFlags::Staged);
  add(state, context, a, "dirty", NodeFlags::File | NodeFlags::DirtyModify);
  add(state, context, a, "staged", NodeFlags::File | NodeFlags::StagedModify);
  // One child still needs Dirty and the other Staged, so neither mark may go.
  ASSERT_TRUE(block_on(clear_propagation(state, context, a)));
  EXPECT_EQ(flags_of(state, context, a), NodeFlags::Dirty | NodeFlags::Staged);

  auto clean = State::new_empty();
  const uint32_t b = add(clean, context, 0, "b", NodeFlags::StagedModify | NodeFlags::Dirty);
  // b has no children, so Dirty stands for nothing and goes, while StagedModify is b's own.
  ASSERT_TRUE(block_on(clear_propagation(clean, context, b)));
  EXPECT_EQ(flags_of(clean, context, b), NodeFlags::StagedModify) << "its own staged action keeps Staged";
}

}  // namespace
}  // namespace vorn_revision::state
