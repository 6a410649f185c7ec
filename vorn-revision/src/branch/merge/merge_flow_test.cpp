// A branch merge's building blocks end to end on committed branches: the
// branch diff collected, grafts applied to the State being staged and the
// conflicts realized into the working tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-revision/src/branch/diff3.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/branch/test_branch_history.h"
#include "vorn-revision/src/fs/realize/conflicts.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::branch::merge {
namespace {

using test_support::BranchHistory;
using vorn_revision::testing::block_on;
using vorn_revision::testing::run_command;

// Binary mode keeps line endings as they are on disk, so the exact comparisons below hold. A file
// that cannot be opened yields an empty string rather than an error, so a missing file shows up as
// a text mismatch.
std::string read_worktree_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the conflict realization inside its own filesystem operation: begin, realize, finalize,
// then hand back the realization's result. The parameters are taken by value because a coroutine
// keeps its own copies across suspension, whereas references to the caller's temporaries could
// dangle.
fs::realize::SyncResult<void> realize(SharedContext context, SharedState staged, SharedState base, SharedState source,
                                      SharedState target, std::vector<fs::realize::ConflictPair> pairs,
                                      fs::realize::SharedStats stats) {
  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  // Nothing has been opened at this point, so the early return has no operation to finalize; the
  // filesystem error is only converted to the sync error type.
  if (!begun) co_return std::unexpected(revision::sync::from_fs(std::move(begun).error()));
  auto args = std::make_shared<fs::realize::ConflictRealize>();
  args->staged = std::move(staged);
  args->repository = context;
  // Copied rather than moved out, because `begun` is used again to finalize the operation.
  args->operation = *begun;
  args->base = std::move(base);
  args->source = std::move(source);
  args->target = std::move(target);
  args->conflicts = std::make_shared<const std::vector<fs::realize::ConflictPair>>(std::move(pairs));
  args->stats = std::move(stats);
  args->merge_kind = fs::realize::MergeKind::Merge;
  auto realizing = fs::realize::realize_conflicts(std::move(args));
  auto done = co_await std::move(realizing);
  // Finalizing comes before anyone looks at `done`, so the operation is ended after a failed
  // realization too. Its own result is dropped, and the caller sees only how the realization went.
  auto finalizing = (*begun)->finalize();
  (void)co_await std::move(finalizing);
  co_return done;
}

SharedState load_state(BranchHistory& repo, const Hash& revision) {
  auto loaded = block_on(state::State::deserialize(repo.context, revision));
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return *loaded;
}

// Takes two files changed on both branches from collection through to disk: one whose edits can be
// combined and one whose edits collide.
TEST(MergeFlow, CollectedConflictsLandInTheWorkingTree) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"clean.txt", "1\n2\n3\n"}, {"clash.txt", "1\n2\n3\n"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash source =
      repo.commit_on(feature, {{"clean.txt", "X\n2\n3\n"}, {"clash.txt", "1\nmine\n3\n"}, {"new.txt", "n\n"}});
  // The working tree is left at the target, main's head.
  const Hash target = repo.commit_on(main, {{"clean.txt", "1\n2\nY\n"}, {"clash.txt", "1\ntheirs\n3\n"}});

  auto collected = run_command(
      diff3_collect(repo.context, BranchPoint{feature, source}, BranchPoint{main, target}, std::nullopt, false, false));
  ASSERT_TRUE(collected) << collected.error().to_string();
  // `new.txt` is the one path that only the source touched, so it needs no merging and is a plain
  // change.
  ASSERT_EQ(collected->changes.size(), 1u);
  EXPECT_EQ(collected->changes[0].path().as_str(), "new.txt");
  // Both files count as conflicts here, even `clean.txt`: collection pairs up paths changed on
  // both sides, and whether their texts combine is found out during realization.
  ASSERT_EQ(collected->conflicts.size(), 2u);

  // The staged State starts from the target revision and is loaded apart from the `target`
  // argument below, which serves as the comparison side while this one receives the outcome.
  const SharedState staged = load_state(repo, target);
  auto stats = std::make_shared<revision::sync::SyncRealizeStats>();
  auto done = run_command(realize(repo.context, staged, load_state(repo, base), load_state(repo, source),
                                  load_state(repo, target), collected->conflicts, stats));
  ASSERT_TRUE(done) << done.error().to_string();
  // The two collected pairs split into one of each: `clean.txt` merged, `clash.txt` conflicted.
  EXPECT_EQ(stats->files_merged.load(), 1u);
  EXPECT_EQ(stats->files_conflicted.load(), 1u);
  EXPECT_EQ(read_worktree_text(repo.dir / "clean.txt"), "X\n2\nY\n") << "a clean text merge";
  EXPECT_FALSE(std::filesystem::exists(repo.dir / "clean.txt~theirs"));
  // The working tree holds the target's text ("ours"); the merged branch's
  // text comes in as "theirs".
  EXPECT_EQ(read_worktree_text(repo.dir / "clash.txt"),
            "1\n<<<<<<< ours\ntheirs\n||||||| original\n2\n=======\nmine\n>>>>>>> theirs\n3\n");
  EXPECT_TRUE(std::filesystem::exists(repo.dir / "clash.txt~theirs"));
  EXPECT_TRUE(std::filesystem::exists(repo.dir / "clash.txt~base"));
  // Realization got a copy of the shared pointer, so the conflict mark it left is visible through
  // this one.
  EXPECT_TRUE(staged->is_conflict());
}

TEST(MergeFlow, OutOfViewSubtreesArriveAsGraftsForTheStagedState) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"assets/a.txt", "1\n"}, {"k.txt", "k\n"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  // Both branches make the same edit to `assets/a.txt`, from "1" to "2", while `k.txt` changes
  // only here. The first fact explains the zero touched nodes at the end, the second the plain
  // edit of `k.txt`.
  const Hash source = repo.commit_on(feature, {{"assets/a.txt", "2\n"}, {"k.txt", "k2\n"}});
  const Hash target = repo.commit_on(main, {{"assets/a.txt", "2\n"}, {"k.txt", "k\n"}});

  // The merge's view leaves "assets" out of the working tree.
  auto view = std::make_shared<filter::Filter>();
  ASSERT_TRUE(view->view.add_exclusion("assets"));
  auto collected =
      run_command(diff3_collect_with_graft(repo.context, BranchPoint{feature, source}, BranchPoint{main, target},
                                           std::nullopt, std::shared_ptr<const filter::Filter>(view), true, false));
  ASSERT_TRUE(collected) << collected.error().to_string();
  std::vector<std::string> seen;
  for (const auto& c : collected->changes) {
    seen.push_back(std::string(change::as_string_short(c.action)) + " " + std::string(c.path().as_str()));
  }
  // Sorting makes the comparison independent of the order in which the diff reports its changes.
  std::sort(seen.begin(), seen.end());
  // The target's own change below the graft comes back as an edit: the
  // source side did not report that path.
  EXPECT_EQ(seen, (std::vector<std::string>{"G assets", "M assets/a.txt", "M k.txt"}));
  EXPECT_TRUE(collected->conflicts.empty());

  // This removes the "G assets" entry from `changes` and leaves the two edits there; only the
  // graft goes on to the staged State.
  auto grafts = take_grafts(collected->changes);
  ASSERT_EQ(grafts.size(), 1u);
  const SharedState staged = load_state(repo, target);
  auto touched = run_command(apply_diff_grafts(repo.context, staged, std::move(grafts)));
  ASSERT_TRUE(touched) << touched.error().to_string();
  EXPECT_EQ(*touched, 0u) << "the target already holds the adopted subtree";
}

}  // namespace
}  // namespace vorn_revision::branch::merge
