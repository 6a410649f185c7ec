/*
 * Checks the ancestor searches on small histories made of bare revision records, so that each
 * expected meeting point follows from plain index arithmetic. The fixture stores records parent
 * first, because a child holds its parent's hash, and chains them into lines; the tests hand the
 * resulting hashes to the coroutines and block until they finish. Lines built here run oldest
 * first while the searches return newest first, and in a line numbered from 1 entry i carries
 * number i + 1.
 */
#include "vorn-revision/src/branch/ancestor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/branch/diff3.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::branch {
namespace {

using vorn_revision::testing::block_on;

// Revision records only (parents and numbers): what the searches read.
class Histories : public ::testing::Test {
 public:
  // A zero `other` gives an ordinary revision, any other value a merge with that second parent.
  // Nothing here checks the parents or the number, which lets tests name a parent that is not
  // stored or give a second parent a higher number than its child.
  Hash revision(const Hash& parent, uint64_t number, const Hash& other = Hash::zero()) {
    auto s = state::State::new_empty();
    s->set_parent_self(parent);
    s->set_parent_other(other);
    s->set_revision_number(number);
    Hash tag;  // keeps revisions with equal parents and numbers apart
    ++made_;
    // Only uniqueness counts, so the counter's bytes go in as the machine stores them. Two roots
    // both have a zero parent and number 1; the tag is what makes them different revisions.
    std::memcpy(tag.bytes.data(), &made_, sizeof(made_));
    s->set_metadata_hash(tag);
    s->mark_dirty();
    auto written = block_on(s->serialize(context));
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  }

  // `count` revisions on one first-parent line from `parent` (numbered on
  // from `first_number`); oldest first.
  std::vector<Hash> line(const Hash& parent, uint64_t first_number, size_t count) {
    std::vector<Hash> out;
    Hash at = parent;
    for (size_t i = 0; i < count; ++i) {
      // The hash just stored is the parent of the next one: line(main[3], 5, 3) hangs number 5 on
      // main[3], then 6 and 7 on top. The caller must pass the number that follows the parent's,
      // as it is not read from the parent.
      at = revision(at, first_number + i);
      out.push_back(at);
    }
    return out;
  }

  static Hash missing() {
    Hash h;
    h.bytes.fill(0xEE);
    return h;
  }

  // GoogleTest builds a new fixture object for each test, so stored revisions and the tag counter
  // do not carry over between tests.
  SharedContext context = vorn_revision::testing::memory_context();

 private:
  uint64_t made_ = 0;
};

TEST_F(Histories, ALineGrowsInPagesUntilItHoldsFiveHundred) {
  const auto revisions = line(Hash::zero(), 1, 700);
  std::vector<Hash> grown = block_on(load_history_line(context, revisions.back()));
  std::vector<size_t> sizes{grown.size()};
  while (grown.size() < kMaxHistoryDepth) {
    // Numbers start at 1, so a floor of 0 is not reached by any revision here and only the page
    // contents and the depth decide whether the line grows.
    EXPECT_FALSE(block_on(load_additional_history(context, grown, 0)));
    sizes.push_back(grown.size());
  }
  // A further page starts at the revision the line already ends with, so 100 entries bring 99 new
  // ones. At 496 the line is still shorter than 500 and takes one more page, which is why it ends
  // at 595 and not at 500.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 199, 298, 397, 496, 595}));
  for (size_t i = 0; i < grown.size(); ++i) ASSERT_EQ(grown[i], revisions[699 - i]) << i;

  std::vector<Hash> empty;
  EXPECT_TRUE(block_on(load_additional_history(context, empty, 0)));
  EXPECT_TRUE(empty.empty());
  // The page read from a root holds just that root, which the line already has; the call must
  // report the end instead of growing by a duplicate.
  std::vector<Hash> root_only{revisions.front()};
  EXPECT_TRUE(block_on(load_additional_history(context, root_only, 0))) << "a page repeating the end adds nothing";
  EXPECT_EQ(root_only.size(), 1u);
}

TEST_F(Histories, ARevisionOnTheLineOfANewerOne) {
  const auto main = line(Hash::zero(), 1, 700);
  const auto side = line(main[3], 5, 3);  // branches off revision 4, numbered 5..7
  struct Case {
    const char* name;
    Hash newer, older;
    LineSearchOutcome want;
  };
  // With 595 entries loaded from main[699], main[200] sits at index 499 and is found, while
  // main[99] would need index 600, so the search stops undecided. side[0] has number 5, but the
  // main line holds main[4] under that number, so the search can tell that it went past.
  const std::vector<Case> cases = {
      {"the same revision", main[10], main[10], LineSearchOutcome::OnLine},
      {"499 first-parent steps back", main[699], main[200], LineSearchOutcome::OnLine},
      {"600 steps back is past the depth", main[699], main[99], LineSearchOutcome::DepthReached},
      {"a revision on a side branch is passed", main[9], side[0], LineSearchOutcome::Passed},
      {"the root of a short line", main[9], main[0], LineSearchOutcome::OnLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t newer_number = block_on(revision_number_or_zero(context, c.newer));
    const uint64_t older_number = block_on(revision_number_or_zero(context, c.older));
    EXPECT_EQ(block_on(find_revision_in_history_line(context, c.newer, newer_number, c.older, older_number)), c.want);
  }
  EXPECT_EQ(block_on(revision_number_or_zero(context, missing())), 0u);
}

TEST_F(Histories, WhereTwoLinesMeet) {
  const auto main = line(Hash::zero(), 1, 10);
  const auto side = line(main[3], 5, 4);
  // Built like the start of `main`, with the same numbers and a zero parent, so a search that
  // compared numbers instead of hashes would report a false meeting.
  const auto other_root = line(Hash::zero(), 1, 5);
  const auto long_a = line(Hash::zero(), 1, 600);
  const auto long_b = line(Hash::zero(), 1, 600);
  struct Case {
    const char* name;
    Hash first, second;
    std::optional<Hash> want;
  };
  // The two long lines have 600 revisions each and loading stops at 595, five short of their
  // roots. Their result therefore comes from the depth limit, whereas the row with different roots
  // reads both lines to the end.
  const std::vector<Case> cases = {
      {"a side branch meets its start", main[9], side[3], main[3]},
      {"the other order", side[3], main[9], main[3]},
      {"an ancestor is the meeting point", main[9], main[5], main[5]},
      {"different roots never meet", main[9], other_root[4], std::nullopt},
      {"two lines still growing at the depth", long_a[599], long_b[599], std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block_on(find_common_revision_in_history_lines(context, c.first, c.second)), c.want);
  }
}

TEST_F(Histories, AnUnreadableStartGivesNothingAndALineEndsAtAMissingParent) {
  EXPECT_TRUE(block_on(load_history_line(context, missing())).empty());
  // A line whose oldest revision names a parent that is not stored.
  const auto broken = line(missing(), 2, 3);
  // The missing parent is left out of the line and causes no error; the three readable revisions
  // come back newest first.
  EXPECT_EQ(block_on(load_history_line(context, broken[2])), (std::vector<Hash>{broken[2], broken[1], broken[0]}));
}

TEST_F(Histories, TheMergeWalkFindsTheNewestRevisionBothSidesReach) {
  const auto main = line(Hash::zero(), 1, 4);  // base: main[3], number 4
  const Hash base = main[3];
  const auto source = line(base, 5, 2);  // s5, s6
  // The target merged s5 at t6, then went on.
  const Hash t5 = revision(base, 5);
  // Second parent s5 is the only link from the target to the source above the base. A walk along
  // first parents alone would go t7, t6, t5 and meet the source no earlier than the base, number
  // 4.
  const Hash t6 = revision(t5, 6, source[0]);
  const Hash t7 = revision(t6, 7);
  const Context source_branch = fallback_id("source");
  const Context target_branch = fallback_id("target");
  auto found = block_on(find_common_ancestor_from_merges(context, BranchPoint{source_branch, source[1]},
                                                         BranchPoint{target_branch, t7}, base));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, source[0]) << "reached through the merge's second parent";

  // Without merges both walks come down to the base and meet there.
  const auto plain = line(base, 5, 3);
  auto at_base = block_on(find_common_ancestor_from_merges(context, BranchPoint{source_branch, source[1]},
                                                           BranchPoint{target_branch, plain[2]}, base));
  ASSERT_TRUE(at_base) << at_base.error().to_string();
  EXPECT_EQ(*at_base, base);

  // A side already at or below the base's number stops at once: no meeting.
  auto nothing = block_on(find_common_ancestor_from_merges(context, BranchPoint{source_branch, source[1]},
                                                           BranchPoint{target_branch, main[1]}, base));
  // Two layers are checked: the walk itself succeeded, and the optional inside it is empty. The
  // target is number 2, below the base's 4.
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_FALSE(*nothing);

  // A walker that cannot read a revision fails the walk when nothing was found.
  const Hash broken = revision(missing(), 9);
  auto failed = block_on(find_common_ancestor_from_merges(context, BranchPoint{source_branch, broken},
                                                          BranchPoint{target_branch, plain[2]}, base));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is_internal()) << "the read failure keeps its kind: " << failed.error().debug_string();

  // ... but not when a meeting point was found anyway.
  const Hash merge_with_hole = revision(t7, 8, broken);
  auto kept = block_on(find_common_ancestor_from_merges(context, BranchPoint{source_branch, source[1]},
                                                        BranchPoint{target_branch, merge_with_hole}, base));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(*kept, source[0]);
}

TEST_F(Histories, AnUnreadableBaseFailsTheWalksThatReachIt) {
  // The base's number reads as 0, so nothing prunes the walks above it; both
  // come down to the base, cannot read it, and found nothing else.
  const Hash base = missing();
  const auto source = line(base, 5, 2);
  const auto target = line(base, 5, 2);
  auto found = block_on(find_common_ancestor_from_merges(context, BranchPoint{fallback_id("s"), source[1]},
                                                         BranchPoint{fallback_id("t"), target[1]}, base));
  ASSERT_FALSE(found);
}

TEST_F(Histories, BranchPointsOfTwoStacks) {
  const auto main = line(Hash::zero(), 1, 700);
  const auto left = line(main[49], 51, 3);   // two siblings from revision 50,
  const auto right = line(main[49], 51, 3);  // numbered alike
  const Context trunk = fallback_id("trunk");
  const Context a = fallback_id("a");
  const Context b = fallback_id("b");
  struct Case {
    const char* name;
    std::vector<BranchPoint> source_stack, target_stack;
    std::optional<Hash> want;
  };
  // Points pair up by branch before revisions are compared: a and b both stand at main[1] and
  // still give nothing. The pair 400 steps apart is found on the line; at 600 steps the depth runs
  // out and the older point is taken as it is. left[2] and right[2] are both number 53, so neither
  // can be the older one.
  const std::vector<Case> cases = {
      {"both at one point", {{trunk, main[9]}}, {{trunk, main[9]}}, main[9]},
      {"the older point on the newer one's line", {{trunk, main[599]}}, {{trunk, main[199]}}, main[199]},
      {"600 steps apart: the older point, without a lines-meet search",
       {{trunk, main[699]}},
       {{trunk, main[99]}},
       main[99]},
      {"equal numbers: straight to where the lines meet", {{trunk, left[2]}}, {{trunk, right[2]}}, main[49]},
      {"no shared branch", {{a, main[1]}}, {{b, main[1]}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither s nor t occurs in the stacks of the table, so the two heads at main[0] cannot pair
    // and each result comes from the stacks.
    auto found = block_on(find_common_ancestor_from_branch_points(context, BranchPoint{fallback_id("s"), main[0]},
                                                                  BranchPoint{fallback_id("t"), main[0]},
                                                                  c.source_stack, c.target_stack));
    EXPECT_EQ(found, c.want);
  }
  // The source branch itself named in the target's stack pairs with the source revision.
  const Context source_branch = fallback_id("s");
  // The source stack is empty, so the only pair is the source head main[300] with the target's
  // entry for that branch, main[100], which lies 200 steps back on the same line.
  auto direct = block_on(find_common_ancestor_from_branch_points(
      context, BranchPoint{source_branch, main[300]}, BranchPoint{b, main[0]}, {}, {{source_branch, main[100]}}));
  EXPECT_EQ(direct, main[100]);
}

// The bytes count up from 1, so byte 0 lands in the lowest place and any other order gives a
// different number. Bytes 8 to 31 must have no effect.
TEST(RevisionHasher, UsesTheFirstEightBytesLittleEndian) {
  Hash h;
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(RevisionHasher{}(h), size_t{0x0807060504030201});
}

}  // namespace
}  // namespace vorn_revision::branch
