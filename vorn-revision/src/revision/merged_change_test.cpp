/*
 * Builds small branch histories, takes the change of one path between two loaded States, and
 * checks what the merge search answers for it. `load` turns a revision hash into a State,
 * `change_of` calls `side` for both ends of a change, and the tests pass such changes to
 * `is_last_change_merged` or `check_conflict_pair`. The cases cover a merge from an unrelated
 * branch, a deletion, the traced log lines, and the pair task with its permit. Commit order
 * matters in each history, as later commits build on the branch's earlier ones.
 */
#include "vorn-revision/src/revision/merged_change.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/branch/test_branch_history.h"
#include "vorn-revision/src/state/diff.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::revision {
namespace {

using branch::test_support::BranchHistory;
using state::SharedState;
using util::path::RelativePath;
using vorn_base::types::BranchPoint;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;
using vorn_revision::testing::run_command;

SharedState load(BranchHistory& repo, const Hash& revision) {
  auto loaded = block_on(state::State::deserialize(repo.context, revision));
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return *loaded;
}

// A path missing from the State still yields a side that carries that State. A deletion therefore
// keeps the revision it was seen in, which the deletion test relies on when it swaps in another
// State.
change::NodeChangeState side(BranchHistory& repo, const SharedState& s, const std::string& path) {
  auto found = block_on(s->find_node_link(repo.context, path));
  if (!found || found->node == node::NO_NODE)
    return change::NodeChangeState::invalid(repo.context, s, RelativePath::from_str(path));
  return block_on(state::node_change_state(repo.context, s, RelativePath::from_str(path), found->node));
}

// The change of `path` from one revision's State to another's.
change::NodeChange change_of(BranchHistory& repo, const SharedState& from, const SharedState& to,
                             const std::string& path) {
  change::NodeChange c;
  c.from = side(repo, from, path);
  c.to = side(repo, to, path);
  // The action depends on presence alone: a.txt in both States gives Keep even when its text
  // changed from "base\n" to "feature\n". The from side is tested first, so a path absent from
  // both States would be an Add.
  c.action = !c.from.has_node() ? change::FileAction::Add
             : !c.to.has_node() ? change::FileAction::Delete
                                : change::FileAction::Keep;
  return c;
}

// Feature and other both fork from main at base, and main merges other first and feature second.
// At `merged_third` main does hold a merge, but not one from feature, so the expected answer is
// false. Only `merged_source` takes feature's commit as its merged revision.
TEST(MergedChange, AMergeFromAThirdBranchIsNotAMergeOfTheSource) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"a.txt", "base\n"}, {"k.txt", "k"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash source = repo.commit_on(feature, {{"a.txt", "feature\n"}, {"k.txt", "k"}});
  const Context other = repo.make_branch("other", BranchPoint{main, base});
  const Hash third = repo.commit_on(other, {{"a.txt", "other\n"}, {"k.txt", "k"}});
  const Hash merged_third = repo.commit_on(main, {{"a.txt", "other\n"}, {"k.txt", "k"}}, third);
  const Hash merged_source = repo.commit_on(main, {{"a.txt", "both\n"}, {"k.txt", "k"}}, source);

  const SharedState b = load(repo, base);
  const auto own = change_of(repo, b, load(repo, source), "a.txt");
  struct Case {
    const char* name;
    Hash target;
    bool want;
  };
  // Both rows share the base and the own change and differ only in the target State. Main already
  // holds both merges when the loop runs, so the first row also shows that commits after the given
  // target revision do not count.
  const Case cases[] = {
      {"a merge from a third branch", merged_third, false},
      {"a later merge of the source", merged_source, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto theirs = change_of(repo, b, load(repo, c.target), "a.txt");
    auto merged = run_command(is_last_change_merged(feature, main, b, own, theirs));
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(*merged, c.want);
  }
}

// Feature drops a.txt in `deleted` and then changes only k.txt in `later`. The own change is taken
// from `later`, so the State it starts from is not the one in which the file went away.
TEST(MergedChange, ADeletionIsDatedByTheFirstRevisionWithoutTheFile) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"a.txt", "base\n"}, {"k.txt", "k"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash deleted = repo.commit_on(feature, {{"k.txt", "k"}});
  const Hash later = repo.commit_on(feature, {{"k.txt", "k2"}});
  const Hash target = repo.commit_on(main, {{"a.txt", "edited\n"}, {"k.txt", "k"}});
  const SharedState b = load(repo, base);
  const auto own = change_of(repo, b, load(repo, later), "a.txt");
  ASSERT_EQ(own.action, change::FileAction::Delete);
  const auto theirs = change_of(repo, b, load(repo, target), "a.txt");
  auto merged = run_command(is_last_change_merged(feature, main, b, own, theirs));
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_FALSE(*merged) << "main never merged the feature";
  (void)deleted;

  // A revision on the deletion's line that cannot be read fails the check.
  auto broken = state::State::new_empty();
  // This hash belongs to no commit of the test. It becomes the parent of a State that is itself
  // written and can be loaded, so the failure has to come from following the line further back.
  Hash missing;
  missing.bytes.fill(0xEE);
  broken->set_parent_self(missing);
  broken->set_revision_number(50);
  broken->mark_dirty();
  auto written = block_on(broken->serialize(repo.context));
  ASSERT_TRUE(written);
  // The copy keeps the readable from side and the Delete action, and only the State on the deleted
  // side is replaced.
  auto gone = own;
  gone.to = change::NodeChangeState::invalid(repo.context, load(repo, *written), RelativePath::from_str("a.txt"));
  auto failed = run_command(is_last_change_merged(feature, main, b, gone, theirs));
  // This tests the result and not the answer inside it: the call must end in an error, whereas
  // `EXPECT_FALSE(*merged)` above accepts a successful "no".
  EXPECT_FALSE(failed);
}

// The search for the last merged revision walks the other change's line, and
// its lines name the own change's path.
TEST(MergedChange, TheMergedSearchsLinesNameTheOwnPath) {
  // The roles are turned round here: main's edit of a.txt is the own change and feature is the
  // other branch, so the search runs on feature's line, where a.txt was deleted and k.txt edited.
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"a.txt", "base\n"}, {"k.txt", "k"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  (void)repo.commit_on(feature, {{"k.txt", "k"}});
  const Hash later = repo.commit_on(feature, {{"k.txt", "k2"}});
  const Hash target = repo.commit_on(main, {{"a.txt", "edited\n"}, {"k.txt", "k"}});
  const SharedState b = load(repo, base);
  const SharedState l = load(repo, later);
  const auto own = change_of(repo, b, load(repo, target), "a.txt");
  struct Row {
    const char* name;
    change::NodeChange other;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"the other side deleted the file", change_of(repo, b, l, "a.txt"),
       fmt::format("Found a.txt existing in revision {} - {} for last merged", b->revision_number(), base.to_string())},
      {"the other change is at another path", change_of(repo, b, l, "k.txt"),
       fmt::format("a.txt find last merged source {} -> target {} revision", main.to_string(), feature.to_string())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new capture, started after the States are loaded, so a line logged for the
    // first row cannot satisfy the second.
    vorn_base::testing::LogCapture logs(vorn_base::log::Level::Trace);
    auto merged = run_command(is_last_change_merged(main, feature, b, own, row.other));
    ASSERT_TRUE(merged) << merged.error().to_string();
    std::vector<std::string> told;
    for (const auto& r : logs.records())
      if (r.target == "vorn_revision::revision") told.push_back(r.message);
    // The wanted line may stand anywhere among the messages of the revision target, but its text
    // must match exactly.
    EXPECT_NE(std::find(told.begin(), told.end(), row.line), told.end()) << ::testing::PrintToString(told);
  }
}

TEST(MergedChange, ThePairTaskAsksBothWaysAndGivesThePermitBack) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"a.txt", "base\n"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash source = repo.commit_on(feature, {{"a.txt", "feature\n"}});
  repo.commit_on(main, {{"a.txt", "main\n"}});
  // Main has its own edit before it merges feature, so the two directions differ: feature's change
  // is in main's line, while nothing of main was merged back into feature. That gives {7, true,
  // false}, with 7 being the index passed in.
  const Hash merged = repo.commit_on(main, {{"a.txt", "both\n"}}, source);
  const SharedState b = load(repo, base);
  const auto source_change = change_of(repo, b, load(repo, source), "a.txt");
  const auto target_change = change_of(repo, b, load(repo, merged), "a.txt");

  // With a single permit, now held by the task, the last `try_acquire` can succeed only once
  // `check_conflict_pair` has released it.
  platform::async::Semaphore permits(1);
  auto permit = permits.try_acquire();
  ASSERT_TRUE(permit);
  auto outcome =
      run_command(check_conflict_pair(std::move(*permit), 7, feature, main, b, source_change, target_change));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (HistoryWalkOutcome{7, true, false}));
  EXPECT_TRUE(permits.try_acquire()) << "the permit came back";
}

}  // namespace
}  // namespace vorn_revision::revision
