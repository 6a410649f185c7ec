/*
 * Drives realize_conflicts with one pair at a time and compares the whole working tree, the
 * counters and the staged marks with what is expected. run() turns up to three texts into base,
 * source and target versions, writes the target's files to disk and hands the states to body().
 * body() opens a file system operation, fills the arguments, awaits the realization and finalizes
 * the operation before it gives the result back. Only then does run() read the counters and look
 * up the staged node, so a PairOutcome describes a finished run, failed or not.
 */
#include "vorn-revision/src/fs/realize/conflicts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "vorn-revision/src/merge/test_merge_repository.h"

namespace vorn_revision::fs::realize {
namespace {

using namespace vorn_revision::merge::test_support;

// The path stays "d/f.txt" in the case that uses this, so only the content can tell that the file
// is not text.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels\n";

// path -> content of every file in the working tree (".vorn" left out).
std::map<std::string, std::string> disk(const stdfs::path& root) {
  // Directories are not recorded, so an empty one left behind would not show in a comparison.
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (rel == ".vorn") {
      // Skipping the entry alone would still descend into it; this keeps everything below ".vorn"
      // out of the map too.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = read_text(it->path());
  }
  return out;
}

// What one run left behind. An empty error means success, and the counters are filled after a
// failure as well. staged_flags stays empty when the staged State has no node at the path.
struct PairOutcome {
  std::string error;
  uint64_t resolved = 0, remaining = 0;
  std::optional<uint16_t> staged_flags;  // of the node at the target path
  bool state_conflict = false;
};

class RealizeConflicts : public ::testing::Test {
 protected:
  // base, source and target hold "f.txt" (or not); the working tree holds the
  // target's files and the staged State starts as the target.
  PairOutcome run(const std::optional<std::string>& base, const std::optional<std::string>& source,
                  const std::optional<std::string>& target, bool outcome_only = false, MergeRepository* in = nullptr) {
    // A case that brings its own repository starts from an empty tree, so side files of an earlier
    // case cannot leak into its comparison.
    MergeRepository& r = in ? *in : repo_;
    // An absent text still yields a version with one file, "d/other.txt", so the directory "d"
    // exists on that side while "d/f.txt" is missing from it.
    auto files = [](const std::optional<std::string>& c) {
      return c ? Files{{"d/f.txt", *c}} : Files{{"d/other.txt", "o\n"}};
    };
    const Version b = r.version(files(base)), s = r.version(files(source)), t = r.version(files(target));
    // A separate version with the target's files, so staging marks go into a State other than the
    // one passed as the target.
    const Version staged = r.version(files(target));
    for (const auto& [path, content] : files(target)) write_text(r.tree / path, content);
    auto conflicts = std::make_shared<std::vector<ConflictPair>>();
    // The order matters: the source change comes first, the target change second. Both start from
    // the base, so a missing side becomes a change from the base node to nothing.
    conflicts->emplace_back(r.change(b, s, "d/f.txt"), r.change(b, t, "d/f.txt"));
    auto stats = std::make_shared<revision::sync::SyncRealizeStats>();
    auto done = vorn_revision::testing::run_command(
        body(r.context, staged.state, b.state, s.state, t.state, std::move(conflicts), stats, outcome_only));
    PairOutcome out;
    if (!done) out.error = done.error().to_string();
    out.resolved = stats->files_merged.load();
    out.remaining = stats->files_conflicted.load();
    auto found = state::test_support::block_on(staged.state->find_node_link(r.context, "d/f.txt"));
    if (found && found->node != node::NO_NODE) {
      out.staged_flags = state::test_support::flags_of(staged.state, r.context, found->node);
    }
    out.state_conflict = staged.state->is_conflict();
    return out;
  }

  // Takes its arguments by value, so the coroutine owns them across its suspensions whatever
  // happens to the caller's copies.
  static SyncResult<void> body(SharedContext context, SharedState staged, SharedState base, SharedState source,
                               SharedState target, std::shared_ptr<const std::vector<ConflictPair>> conflicts,
                               SharedStats stats, bool outcome_only) {
    auto begun = co_await filesystem_provider::begin_operation_of(context);
    if (!begun) co_return std::unexpected(revision::sync::from_fs(std::move(begun).error()));
    auto args = std::make_shared<ConflictRealize>();
    args->staged = std::move(staged);
    args->repository = context;
    args->operation = *begun;
    args->base = std::move(base);
    args->source = std::move(source);
    args->target = std::move(target);
    args->conflicts = std::move(conflicts);
    args->stats = std::move(stats);
    args->merge_kind = MergeKind::Merge;
    args->outcome_only = outcome_only;
    auto realizing = realize_conflicts(std::move(args));
    auto done = co_await std::move(realizing);
    // Runs after a failed realization too, and before the result is returned, so the operation is
    // closed by the time the test reads the disk.
    auto finalized = co_await (*begun)->finalize();
    (void)finalized;
    co_return done;
  }

  MergeRepository repo_;
};

// The table compares flags under this mask with StagedMergeConflict as well, so that value has to
// lie within these bits. Including StagedDelete makes an unexpected deletion mark fail a case.
constexpr uint16_t kMergeBits = node::NodeFlags::StagedMergeResolved | node::NodeFlags::StagedDelete;

TEST_F(RealizeConflicts, OutcomeTable) {
  using Disk = std::map<std::string, std::string>;
  // One row: three sides and the full result. "after" lists each regular file expected in the
  // tree, so a side file left behind fails the row just as a missing one does.
  struct Case {
    const char* name;
    std::optional<std::string> base, source, target;
    Disk after;
    bool resolved;
    uint16_t merge_bits;  // of the staged node, within kMergeBits
  } cases[] = {
      {"a clean text merge leaves only the merged file",
       "a\nb\nc\n",
       "X\nb\nc\n",
       "a\nb\nY\n",
       {{"d/f.txt", "X\nb\nY\n"}},
       true,
       node::NodeFlags::StagedMergeResolved},
      {"markers keep the three sides beside the file",
       "a\nb\nc\n",
       "a\nX\nc\n",
       "a\nY\nc\n",
       {{"d/f.txt", "a\n<<<<<<< ours\nY\n||||||| original\nb\n=======\nX\n>>>>>>> theirs\nc\n"},
        {"d/f.txt~mine", "a\nY\nc\n"},
        {"d/f.txt~theirs", "a\nX\nc\n"},
        {"d/f.txt~base", "a\nb\nc\n"}},
       false,
       node::NodeFlags::StagedMergeConflict},
      {"both added: an empty base side file",
       std::nullopt,
       "x\n",
       "y\n",
       {{"d/f.txt", "<<<<<<< ours\ny\n||||||| original\n=======\nx\n>>>>>>> theirs\n"},
        {"d/f.txt~mine", "y\n"},
        {"d/f.txt~theirs", "x\n"},
        {"d/f.txt~base", ""}},
       false,
       node::NodeFlags::StagedMergeConflict},
      // Whether the pair is text is the working file's question.
      {"a binary working file is left as it was, without ~mine",
       "a\n",
       "b\n",
       kPng,
       {{"d/f.txt", kPng}, {"d/f.txt~theirs", "b\n"}, {"d/f.txt~base", "a\n"}},
       false,
       node::NodeFlags::StagedMergeConflict},
      {"the source deleted: no ~theirs, a binary conflict",
       "a\n",
       std::nullopt,
       "b\n",
       {{"d/f.txt", "b\n"}, {"d/f.txt~base", "a\n"}},
       false,
       node::NodeFlags::StagedMergeConflict},
      {"the target deleted: ~theirs written, the file removed",
       "a\n",
       "b\n",
       std::nullopt,
       {{"d/f.txt~theirs", "b\n"}, {"d/other.txt", "o\n"}},
       false,
       node::NodeFlags::StagedMergeConflict | node::NodeFlags::StagedDelete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    const PairOutcome r = run(c.base, c.source, c.target, /*outcome_only=*/false, &repo);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(disk(repo.tree.path()), c.after);
    EXPECT_EQ(r.resolved, c.resolved ? 1u : 0u);
    // With one pair per run, exactly one of the two counters is 1 and the other is 0.
    EXPECT_EQ(r.remaining, c.resolved ? 0u : 1u);
    // Also holds for the row whose target lacks the file: the staged State started without that
    // node and must have gained one to carry the marks.
    ASSERT_TRUE(r.staged_flags.has_value());
    EXPECT_EQ(*r.staged_flags & kMergeBits, c.merge_bits) << std::hex << *r.staged_flags;
    EXPECT_EQ(r.state_conflict, !c.resolved);
  }
}

TEST_F(RealizeConflicts, OutcomeOnlyChangesNoFileYetStagesTheOutcome) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean" : "conflicted");
    MergeRepository repo;
    const PairOutcome r =
        run("a\nb\nc\n", clean ? "X\nb\nc\n" : "a\nX\nc\n", "a\nb\nY\n", /*outcome_only=*/true, &repo);
    EXPECT_EQ(r.error, "");
    // The tree is still the target's in both rounds: neither merged text nor markers in the file,
    // and no side file remains.
    EXPECT_EQ(disk(repo.tree.path()), (std::map<std::string, std::string>{{"d/f.txt", "a\nb\nY\n"}}));
    ASSERT_TRUE(r.staged_flags.has_value());
    EXPECT_EQ(*r.staged_flags & kMergeBits,
              clean ? node::NodeFlags::StagedMergeResolved : node::NodeFlags::StagedMergeConflict);
  }
}

TEST_F(RealizeConflicts, WithoutAWriteHandleTheTextMergeFailsBeforeAnySideFile) {
  MergeRepository read_only(/*write_token=*/false);
  const PairOutcome r = run("a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n", /*outcome_only=*/false, &read_only);
  EXPECT_NE(r.error.find("Operation requires write access"), std::string::npos) << r.error;
  // ~theirs comes first, as the incoming file is written before the text
  // test; ~base and ~mine are not made.
  EXPECT_EQ(disk(read_only.tree.path()),
            (std::map<std::string, std::string>{{"d/f.txt", "a\nY\nc\n"}, {"d/f.txt~theirs", "a\nX\nc\n"}}));
  EXPECT_EQ(r.resolved + r.remaining, 0u) << "a failed pair counts nothing";
}

TEST_F(RealizeConflicts, BothSidesDeletedFailsWithAStagedState) {
  // Base has the file and both sides lack it, so neither change offers a node to stage; the
  // failure is expected because run() always passes a staged State.
  const PairOutcome r = run("a\n", std::nullopt, std::nullopt);
  EXPECT_NE(r.error.find("Invalid change data"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace vorn_revision::fs::realize
