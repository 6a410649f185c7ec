/*
 * Checks the branch diff against small histories built commit by commit in a test repository. One
 * group of tests asks only for the base and compares it with a known commit, or checks which kind
 * of error refuses the request. The other runs the whole diff through the collector, or through a
 * channel whose receiver is gone, and looks at the items or the error that comes out.
 */
#include "vorn-revision/src/branch/diff3.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/branch/test_branch_history.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::branch {
namespace {

namespace pa = platform::async;
using test_support::BranchHistory;
using vorn_revision::testing::run_command;

std::expected<Hash, BranchError> base_of(BranchHistory& repo, BranchPoint source, BranchPoint target) {
  return run_command(resolve_diff3_base(repo.context, source, target));
}

TEST(BranchDiffBase, ChosenFromStacksLinesAndMerges) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash b1 = repo.commit_on(main, {{"a.txt", "1"}});
  // Starting a branch at a point on main is what puts main into its stack. Main then has b1, t2
  // and t3 in that order, with feature leaving at b1 and sibling at t2.
  const Context feature = repo.make_branch("feature", BranchPoint{main, b1});
  const Hash s1 = repo.commit_on(feature, {{"a.txt", "s1"}});
  const Hash t2 = repo.commit_on(main, {{"a.txt", "t2"}});
  const Context sibling = repo.make_branch("sibling", BranchPoint{main, t2});
  const Hash sib1 = repo.commit_on(sibling, {{"a.txt", "sib"}});
  const Hash t3 = repo.commit_on(main, {{"a.txt", "t3"}});

  struct Case {
    const char* name;
    BranchPoint source, target;
    Hash want;
  };
  // The rows cover both directions of the parent match, a third branch shared by two siblings, the
  // single-branch route and equal points. For the siblings the pair is t2 and b1, and b1 wins
  // because it lies behind t2 on main.
  const std::vector<Case> cases = {
      {"a branch against its parent: its start", {feature, s1}, {main, t3}, b1},
      {"the parent against the branch", {main, t3}, {feature, s1}, b1},
      {"two siblings: the older start on the parent's line", {sibling, sib1}, {feature, s1}, b1},
      {"one branch: where the lines meet", {main, t3}, {main, t2}, t2},
      {"the branch point itself", {feature, b1}, {main, b1}, b1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = base_of(repo, c.source, c.target);
    ASSERT_TRUE(base) << base.error().to_string();
    EXPECT_EQ(*base, c.want);
  }

  // After the feature was merged into main, the merged revision is the base.
  const Hash merged = repo.commit_on(main, {{"a.txt", "merged"}}, s1);
  const Hash s2 = repo.commit_on(feature, {{"a.txt", "s2"}});
  // Feature's stack still says b1 after the merge, so the expected s1 can only come from the walk
  // over merges replacing that first candidate.
  auto after_merge = base_of(repo, BranchPoint{feature, s2}, BranchPoint{main, merged});
  ASSERT_TRUE(after_merge) << after_merge.error().to_string();
  EXPECT_EQ(*after_merge, s1);
}

TEST(BranchDiffBase, BranchesWithoutACommonBranchAreRefused) {
  BranchHistory repo;
  const Context one = repo.make_branch("one");
  const Hash r1 = repo.commit_on(one, {{"a.txt", "1"}});
  const Context two = repo.make_branch("two");
  const Hash r2 = repo.commit_on(two, {{"a.txt", "2"}});
  // Neither branch was started from the other or from a common one, so no stack entry can match
  // and the request is refused before histories are compared.
  auto base = base_of(repo, BranchPoint{one, r1}, BranchPoint{two, r2});
  ASSERT_FALSE(base);
  EXPECT_TRUE(base.error().is<leaf::InvalidArguments>());
  EXPECT_NE(base.error().to_string().find(
                fmt::format("source branch {} and target branch {} have no common branch in their branch stacks",
                            one.to_string(), two.to_string())),
            std::string::npos)
      << base.error().to_string();

  // A branch without records at all has an empty stack too.
  const Context unknown = fallback_id("never created");
  auto unknown_base = base_of(repo, BranchPoint{unknown, r1}, BranchPoint{two, r2});
  ASSERT_FALSE(unknown_base);
  EXPECT_TRUE(unknown_base.error().is<leaf::InvalidArguments>());
}

TEST(BranchDiffBase, OneRootBranchWhoseLinesNeverMeetIsDivergent) {
  // Two unrelated root revisions recorded on one branch: the head is cleared
  // between them, so the second commit starts a new history.
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash r1 = repo.commit_on(main, {{"a.txt", "1"}});
  // Without this reset the next commit would have r1 as its parent, the two lines would meet at
  // r1, and the test would find a base.
  ASSERT_TRUE(test_support::block_on(store_latest(repo.context, main, r1, Hash::zero(), false)));
  const Hash unrelated = repo.commit_on(main, {{"a.txt", "2"}});
  ASSERT_NE(unrelated, r1);
  // Both points name main, so the stacks are not matched against each other. The lines do not meet
  // and no fallback entry exists, which leaves the zero base that becomes Divergent.
  auto base = base_of(repo, BranchPoint{main, r1}, BranchPoint{main, unrelated});
  ASSERT_FALSE(base);
  EXPECT_TRUE(base.error().is<leaf::Divergent>()) << base.error().to_string();

  // A revision that cannot be read fails the search with that read failure.
  Hash stranger;
  stranger.bytes.fill(0x42);
  auto unreadable = base_of(repo, BranchPoint{main, r1}, BranchPoint{main, stranger});
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().is<leaf::Divergent>());
}

// Both sides of a branch diff as collected.
struct Collected {
  // Edits keep the order in which they arrived, and edit_flags runs parallel to them, so index 1
  // in one belongs to index 1 in the other. Conflicts are sorted by path and may be compared
  // without regard to order.
  std::vector<std::string> edits;
  std::vector<std::string> conflicts;
  std::vector<uint16_t> edit_flags;
};

Collected collect(BranchHistory& repo, BranchPoint source, BranchPoint target, bool auto_resolve) {
  auto result = run_command(diff3_collect(repo.context, source, target, std::nullopt, false, auto_resolve));
  // A fatal assertion needs a function returning void, so this helper records the failure and
  // returns an empty result instead of reading a missing value.
  EXPECT_TRUE(result) << result.error().to_string();
  Collected out;
  if (!result) return out;
  for (const auto& c : result->changes) {
    out.edits.push_back(std::string(c.path().as_str()));
    out.edit_flags.push_back(c.flags);
  }
  for (const auto& [mine, theirs] : result->conflicts) out.conflicts.push_back(std::string(mine.path().as_str()));
  std::sort(out.conflicts.begin(), out.conflicts.end());
  return out;
}

TEST(BranchDiff, CollectsEditsAndConflictsAndResolvesCleanTextMerges) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"clean.txt", "1\n2\n3\n"}, {"clash.txt", "1\n2\n3\n"}, {"k.txt", "k"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash source = repo.commit_on(
      feature, {{"clean.txt", "X\n2\n3\n"}, {"clash.txt", "1\nmine\n3\n"}, {"k.txt", "k"}, {"new.txt", "n"}});
  const Hash target =
      repo.commit_on(main, {{"clean.txt", "1\n2\nY\n"}, {"clash.txt", "1\ntheirs\n3\n"}, {"k.txt", "k"}});

  const Collected plain = collect(repo, BranchPoint{feature, source}, BranchPoint{main, target}, false);
  EXPECT_EQ(plain.edits, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(plain.conflicts, (std::vector<std::string>{"clash.txt", "clean.txt"}));

  const Collected resolved = collect(repo, BranchPoint{feature, source}, BranchPoint{main, target}, true);
  // The resolved clean.txt comes after new.txt because it keeps the place its conflict had in the
  // stream; only its kind changes from conflict to edit.
  EXPECT_EQ(resolved.edits, (std::vector<std::string>{"new.txt", "clean.txt"}));
  ASSERT_EQ(resolved.edit_flags.size(), 2u);
  EXPECT_EQ(resolved.edit_flags[1], change::Flags::ConflictAutomerged);
  EXPECT_EQ(resolved.conflicts, std::vector<std::string>{"clash.txt"});
}

TEST(BranchDiff, FailuresReachTheCollector) {
  BranchHistory repo;
  const Context one = repo.make_branch("one");
  const Hash r1 = repo.commit_on(one, {{"a.txt", "1"}});
  const Context two = repo.make_branch("two");
  const Hash r2 = repo.commit_on(two, {{"a.txt", "2"}});
  // The base is refused before any item is sent, so the error has to reach the collector through
  // the joined task, not through the channel.
  auto refused =
      run_command(diff3_collect(repo.context, BranchPoint{one, r1}, BranchPoint{two, r2}, std::nullopt, false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::InvalidArguments>());
}

boost::asio::awaitable<std::expected<revision::Diff3Summary, BranchError>> diff_into_dropped_receiver(
    SharedContext context, BranchPoint source, BranchPoint target) {
  // The receiver is destroyed before the diff starts, which makes the very first send fail
  // whatever the timing.
  auto [tx, rx] = pa::channel<BranchDiffMessage>(kBranchDiffChannel);
  { auto dropped = std::move(rx); }
  BranchDiffRequest request(std::move(context), source, target, std::move(tx));
  auto running = diff3(std::move(request));
  co_return co_await std::move(running);
}

TEST(BranchDiff, ACallerThatLeftEndsTheTask) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"a.txt", "1"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash source = repo.commit_on(feature, {{"a.txt", "2"}});
  // Both sides change a.txt, so there is an item to send; with an empty diff the closed channel
  // would go unnoticed.
  const Hash target = repo.commit_on(main, {{"a.txt", "3"}});
  auto ended =
      run_command(diff_into_dropped_receiver(repo.context, BranchPoint{feature, source}, BranchPoint{main, target}));
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().to_string().find("diff3 channel closed"), std::string::npos) << ended.error().to_string();
}

}  // namespace
}  // namespace vorn_revision::branch
