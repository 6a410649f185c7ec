/*
 * Runs the three-way diff on small repositories built for each test and checks the edits and
 * conflicts it streams, and the summary or error it ends with. Most tests build a base, a source
 * and a target revision, call the blocking `diff3` helper and compare the text that `describe`
 * makes of the items. Behind the helper, `collect` holds the receiving end of the channel, drains
 * it while the diff runs as its own task, and joins that task last. Trees come from a branch
 * history, from a merge repository where a node must keep its id over a rename, or from bare
 * states where only the number of changes matters.
 */
#include "vorn-revision/src/revision/diff3.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/branch/test_branch_history.h"
#include "vorn-revision/src/merge/test_merge_repository.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::revision {
namespace {

namespace pa = platform::async;
using branch::test_support::BranchHistory;
using branch::test_support::Files;
using vorn_base::types::BranchPoint;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;

// Settings of one run. `collect` copies the first two over the request's own, so a default Options
// asks for no matches and sets no cap.
struct Options {
  bool include_matched = false;
  std::optional<size_t> source_cap;
  // Destroys the receiving end before the diff starts, so that no item can be delivered.
  bool drop_receiver = false;
};

// What one run left behind. `items` is filled even when `summary` holds an error, which lets a
// test prove that a refused run sent nothing.
struct Outcome {
  std::expected<Diff3Summary, state::StateErrors> summary;
  std::vector<DiffItem> items;
};

boost::asio::awaitable<Outcome> collect(state::SharedContext context, Hash base, Hash source, Hash target,
                                        Options options) {
  auto [tx, rx] = pa::channel<Diff3Message>(256);
  Diff3Request request(context, base, source, target, std::move(tx));
  request.include_matched = options.include_matched;
  request.source_cap = options.source_cap;
  if (options.drop_receiver) {
    // Moving into a local of this block destroys the receiver at the closing brace, before the
    // diff is spawned. Afterwards `rx` is only a moved-from shell, which is why the receive loop
    // below is skipped in this mode.
    pa::Receiver<Diff3Message> dropped = std::move(rx);
  }
  // Spawned rather than awaited in place: the loop below has to take items while the diff is still
  // producing them.
  auto task =
      vorn_base::runtime::core_runtime().spawn(diff3_with_source_cap(std::move(request)), pa::Locals::current());
  Outcome run;
  if (!options.drop_receiver) {
    // The sender went into the request, so nothing on this side holds the channel open; an empty
    // receive means the stream has ended.
    for (;;) {
      auto receiving = rx.recv();
      auto received = co_await std::move(receiving);
      if (!received) break;
      // A message is itself a result. An error in the stream fails the test without leaving the
      // loop, so the rest is still drained and the join below is reached.
      EXPECT_TRUE(*received);
      if (*received) run.items.push_back(std::move(**received));
    }
  }
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  // Two layers come back: the join's own and, inside it, the diff's summary or error, which is the
  // one kept.
  run.summary = std::move(*joined);
  co_return run;
}

Outcome diff3(state::SharedContext context, Hash base, Hash source, Hash target, Options options = {}) {
  return vorn_revision::testing::run_command(collect(std::move(context), base, source, target, options));
}

// "A a.txt" for an edit (its action and path), "C a.txt" for a conflict pair;
// edits first, each group in path order as the engine sends all edits first.
std::vector<std::string> describe(const std::vector<DiffItem>& items) {
  std::vector<std::string> edits, conflicts;
  for (const DiffItem& item : items) {
    if (item.is_edit()) {
      edits.push_back(std::string(change::as_string_short(item.change().action)) + " " +
                      std::string(item.change().path().as_str()));
    } else {
      // Only the first change of a pair is named; a difference between the paths of the two halves
      // would not show here.
      conflicts.push_back("C " + std::string(item.pair().first.path().as_str()));
    }
  }
  // Sorting makes the comparison independent of arrival order within a group. It also hides a
  // conflict sent ahead of an edit, so that rule needs the separate check in
  // `edits_before_conflicts`.
  std::sort(edits.begin(), edits.end());
  std::sort(conflicts.begin(), conflicts.end());
  edits.insert(edits.end(), conflicts.begin(), conflicts.end());
  return edits;
}

// Holds for an empty list and for one without conflicts. For edit, conflict, edit the flag is set
// at the second item and the third returns false.
bool edits_before_conflicts(const std::vector<DiffItem>& items) {
  bool conflict_seen = false;
  for (const DiffItem& item : items) {
    if (!item.is_edit()) conflict_seen = true;
    if (item.is_edit() && conflict_seen) return false;
  }
  return true;
}

// main: base, then the target tree; feature (from base): the source tree.
struct Diverged {
  BranchHistory repo;
  Context main;
  Context feature;
  Hash base, source, target;

  // The branch point is given by hash, so base has to be committed before `feature` can be made.
  // Each Files argument is a whole tree, not a list of changes: committing only k.txt on top of
  // a.txt and k.txt deletes a.txt.
  Diverged(const Files& base_files, const Files& source_files, const Files& target_files) {
    main = repo.make_branch("main");
    base = repo.commit_on(main, base_files);
    feature = repo.make_branch("feature", BranchPoint{main, base});
    source = repo.commit_on(feature, source_files);
    target = repo.commit_on(main, target_files);
  }
};

// k.txt is the same in all three trees wherever a case has it, so it must not turn up in a result.
TEST(ThreeWayDiff, JoinsBothSidesPathByPath) {
  struct Case {
    std::string name;
    Files base, source, target;
    bool include_matched;
    // Written in the order of `describe`: "D d/b.txt" stands before "C d/a.txt", although d/a.txt
    // sorts first, because conflicts follow the edits.
    std::vector<std::string> want;
  };
  // In the last case the source removes the whole directory d while the target has edited d/a.txt.
  // The delete is split by file: d/a.txt becomes a conflict, and the untouched d/b.txt stays a
  // plain delete.
  const std::vector<Case> cases = {
      {"both sides edit one file apart", {{"a.txt", "1"}}, {{"a.txt", "2"}}, {{"a.txt", "3"}}, false, {"C a.txt"}},
      {"identical edits are neither edit nor conflict",
       {{"a.txt", "1"}},
       {{"a.txt", "2"}},
       {{"a.txt", "2"}},
       false,
       {}},
      {"identical edits appear when matches are wanted",
       {{"a.txt", "1"}},
       {{"a.txt", "2"}},
       {{"a.txt", "2"}},
       true,
       {"M a.txt"}},
      {"a source-only edit is an edit; the target's own path is not walked",
       {{"a.txt", "1"}, {"b.txt", "1"}},
       {{"a.txt", "2"}, {"b.txt", "1"}},
       {{"a.txt", "1"}, {"b.txt", "2"}},
       false,
       {"M a.txt"}},
      {"both sides delete one file", {{"a.txt", "1"}, {"k.txt", "k"}}, {{"k.txt", "k"}}, {{"k.txt", "k"}}, false, {}},
      {"a source delete against a target edit",
       {{"a.txt", "1"}, {"k.txt", "k"}},
       {{"k.txt", "k"}},
       {{"a.txt", "3"}, {"k.txt", "k"}},
       false,
       {"C a.txt"}},
      {"both sides add one path apart",
       {{"k.txt", "k"}},
       {{"k.txt", "k"}, {"n.txt", "x"}},
       {{"k.txt", "k"}, {"n.txt", "y"}},
       false,
       {"C n.txt"}},
      {"a directory delete over a conflict below it leaves the edits",
       {{"d/a.txt", "1"}, {"d/b.txt", "1"}, {"k.txt", "k"}},
       {{"k.txt", "k"}},
       {{"d/a.txt", "2"}, {"d/b.txt", "1"}, {"k.txt", "k"}},
       false,
       {"D d/b.txt", "C d/a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diverged d(c.base, c.source, c.target);
    Options options;
    options.include_matched = c.include_matched;
    Outcome run = diff3(d.repo.context, d.base, d.source, d.target, options);
    ASSERT_TRUE(run.summary) << run.summary.error().to_string();
    EXPECT_EQ(describe(run.items), c.want);
    EXPECT_TRUE(edits_before_conflicts(run.items));
    for (const DiffItem& item : run.items) {
      if (item.is_edit()) continue;
      // Compared for equality, not by mask, so neither half may carry another flag beside the
      // conflict one.
      EXPECT_EQ(item.pair().first.flags, change::Flags::Conflict);
      EXPECT_EQ(item.pair().second.flags, change::Flags::Conflict);
    }
  }
}

TEST(ThreeWayDiff, AFileAgainstADirectoryAtOnePathConflicts) {
  Diverged d({{"a", "file"}, {"k.txt", "k"}}, {{"a/b.txt", "now a directory"}, {"k.txt", "k"}},
             {{"a", "edited file"}, {"k.txt", "k"}});
  // Created after the repository is built, so the records start with the diff itself. The low
  // threshold lets other levels through as well, which gives the level check below something to
  // catch.
  vorn_base::testing::LogCapture logs(vorn_base::log::Level::Trace);
  Outcome run = diff3(d.repo.context, d.base, d.source, d.target);
  ASSERT_TRUE(run.summary) << run.summary.error().to_string();
  // The diff's progress lines are told at the library's debug level.
  std::vector<std::string> told;
  for (const auto& r : logs.records()) {
    // Other modules may log at levels of their own; only the diff's target is held to the rule.
    if (r.target != "vorn_revision::revision") continue;
    EXPECT_EQ(r.level, vorn_base::log::Level::Detail) << r.message;
    told.push_back(r.message);
  }
  EXPECT_NE(std::find(told.begin(), told.end(), "Final 1 conflicts"), told.end()) << ::testing::PrintToString(told);
  EXPECT_NE(std::find(told.begin(), told.end(), "Diff target branch revisions (streaming)"), told.end());
  const auto described = describe(run.items);
  // The source reports the file's delete and the directory's add at "a";
  // whichever of the two the join meets (their order follows the walk's
  // tasks) conflicts with the target's edit, and the other stays an edit.
  ASSERT_EQ(described.size(), 3u) << ::testing::PrintToString(described);
  // The slot of "A a/b.txt" depends on which change conflicted. If it was the delete, the edits
  // sort as "A a", "A a/b.txt"; if it was the add, they sort as "A a/b.txt", "D a".
  EXPECT_EQ(described[0] == "A a" ? described[1] : described[0], "A a/b.txt");
  EXPECT_TRUE(described[0] == "A a" || described[1] == "D a") << ::testing::PrintToString(described);
  EXPECT_EQ(described[2], "C a");
}

TEST(ThreeWayDiff, TheSourceCapAcceptsNChangesAndRefusesOneMore) {
  // The source adds a.txt, b.txt and c.txt and leaves k.txt alone, which makes three changes. The
  // target's edit of k.txt would be a fourth, so passing at a cap of 3 also shows that target
  // changes are not counted.
  Diverged d({{"k.txt", "k"}}, {{"k.txt", "k"}, {"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}}, {{"k.txt", "k2"}});
  Options at_cap;
  at_cap.source_cap = 3;
  Outcome passed = diff3(d.repo.context, d.base, d.source, d.target, at_cap);
  ASSERT_TRUE(passed.summary) << passed.summary.error().to_string();
  EXPECT_EQ(describe(passed.items), (std::vector<std::string>{"A a.txt", "A b.txt", "A c.txt"}));

  Options below;
  below.source_cap = 2;
  Outcome refused = diff3(d.repo.context, d.base, d.source, d.target, below);
  ASSERT_FALSE(refused.summary);
  EXPECT_TRUE(refused.summary.error().is<vorn_base::error::Oversized>());
  EXPECT_NE(refused.summary.error().to_string().find("source-side diff change count exceeds configured limit of 2"),
            std::string::npos)
      << refused.summary.error().to_string();
  // The cap has to be checked before the first edit goes out; otherwise a reader would be left
  // holding part of a refused diff.
  EXPECT_TRUE(refused.items.empty());
}

TEST(ThreeWayDiff, ADroppedReceiverEndsTheRun) {
  // The source's edit of a.txt guarantees an item to send. A tree without source changes could
  // finish without noticing that nobody listens.
  Diverged d({{"a.txt", "1"}}, {{"a.txt", "2"}}, {{"a.txt", "1"}, {"t.txt", "t"}});
  Options options;
  options.drop_receiver = true;
  Outcome run = diff3(d.repo.context, d.base, d.source, d.target, options);
  ASSERT_FALSE(run.summary);
  EXPECT_NE(run.summary.error().to_string().find("3-way diff receiver dropped"), std::string::npos)
      << run.summary.error().to_string();
}

TEST(ThreeWayDiff, AConflictMergedIntoTheTargetIsDropped) {
  // base -> feature edits a.txt (source); main edits it too, then merges
  // the source: the source's last change already reached the target.
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"a.txt", "base\n"}, {"k.txt", "k"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash source = repo.commit_on(feature, {{"a.txt", "source\n"}, {"k.txt", "k"}});
  repo.commit_on(main, {{"a.txt", "target\n"}, {"k.txt", "k"}});
  // Naming `source` as the other parent makes this commit a merge. Without it, three different
  // versions of a.txt would be a conflict, as in the path-by-path test.
  const Hash merged = repo.commit_on(main, {{"a.txt", "merged\n"}, {"k.txt", "k"}}, source);

  Outcome run = diff3(repo.context, base, source, merged);
  ASSERT_TRUE(run.summary) << run.summary.error().to_string();
  EXPECT_EQ(describe(run.items), std::vector<std::string>{}) << "the merge settled it";

  // Edited again after that merge: the conflict stands.
  const Hash again = repo.commit_on(feature, {{"a.txt", "source again\n"}, {"k.txt", "k"}});
  // The base stays the first commit even though the merge has already brought `source` into main:
  // the diff works from the base it is given. Only the new commit on feature is unknown to
  // `merged`.
  Outcome after = diff3(repo.context, base, again, merged);
  ASSERT_TRUE(after.summary) << after.summary.error().to_string();
  EXPECT_EQ(describe(after.items), std::vector<std::string>{"C a.txt"});

  // The other way round the target's change (the source branch's edit) is
  // already in the merging side: the merge's version is an edit based on it.
  Outcome reverse = diff3(repo.context, base, merged, source);
  ASSERT_TRUE(reverse.summary) << reverse.summary.error().to_string();
  ASSERT_EQ(describe(reverse.items), std::vector<std::string>{"M a.txt"});
  // The change runs from "source\n" to "merged\n", not from "base\n", so its starting point is
  // what the target side really holds.
  const NodeChange& rebased = reverse.items[0].change();
  EXPECT_EQ(rebased.from.mapping.state->revision(), source) << "based on the target side's version";
}

TEST(ThreeWayDiff, ASourceEditFollowsAFileTheTargetOnlyRenamed) {
  merge::test_support::MergeRepository repo;
  const auto base = repo.version({{"a.txt", "one\n"}});
  const auto source = repo.version({{"a.txt", "two\n"}});
  // The second argument maps a new path to its old one: b.txt is a.txt moved, with its content
  // unchanged.
  const auto target = repo.version({{"b.txt", "one\n"}}, {{"b.txt", "a.txt"}});
  ASSERT_EQ(base.ids.at("a.txt"), target.ids.at("b.txt")) << "the renamed file keeps its node";
  // Matching by path alone would put the edit at a.txt, which the target no longer has. Joined by
  // node, both ends of the change move to b.txt.
  Outcome run = diff3(repo.context, base.state->revision(), source.state->revision(), target.state->revision());
  ASSERT_TRUE(run.summary) << run.summary.error().to_string();
  ASSERT_EQ(run.items.size(), 1u) << ::testing::PrintToString(describe(run.items));
  ASSERT_TRUE(run.items[0].is_edit());
  const NodeChange& edit = run.items[0].change();
  EXPECT_EQ(edit.to.path().as_str(), "b.txt");
  EXPECT_EQ(edit.from.path().as_str(), "b.txt");
  EXPECT_EQ(edit.to.address, repo.side(source, "a.txt").address) << "the source's content at the new place";
}

// Nodes added in one task: the State is built without a runtime round trip per node.
state::StateResult<Hash> build_flat(state::SharedContext context, std::vector<std::pair<std::string, uint8_t>> files) {
  auto s = state::State::new_empty();
  for (const auto& [name, tag] : files) {
    node::Node n = state::test_support::template_for(name, node::NodeFlags::File);
    // The tag fills the hash, then the name overwrites its front, at most 32 bytes. "f00000" with
    // tag 1 gives six name bytes followed by ones, so different names get different addresses,
    // while the same name and tag give the same address in source and target. No content is
    // written for these addresses.
    n.address.hash.bytes.fill(tag);
    std::memcpy(n.address.hash.bytes.data(), name.data(), std::min<size_t>(name.size(), 32));
    n.address.context.bytes.fill(0x11);
    n.size = 1;
    auto adding = s->node_add(context, name, n, 0);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added).error());
  }
  auto writing = s->serialize(context);
  co_return co_await std::move(writing);
}

// `count` files at the root with distinct contents, and the extra ones; no history.
Hash flat_state(const state::SharedContext& context, size_t count, const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, uint8_t>> files;
  // Padding to five digits keeps the names in numeric order, here from f00000 up to f09999.
  for (size_t i = 0; i < count; ++i) files.emplace_back(fmt::format("f{:05}", i), 1);
  for (const std::string& name : extra) files.emplace_back(name, 2);
  auto written = block_on(build_flat(context, std::move(files)));
  EXPECT_TRUE(written) << written.error().to_string();
  return *written;
}

TEST(ThreeWayDiff, TheTargetWalkIsNarrowedBelowTenThousandSourceChanges) {
  merge::test_support::MergeRepository repo;
  // An empty base turns each source file into an add, so the file count is exactly the number of
  // source changes.
  const Hash base = flat_state(repo.context, 0, {});
  struct Case {
    size_t source_changes;
    size_t want_edits;  // the target-only file is seen only by an unnarrowed walk
  };
  // Source and target add the same files with the same addresses, so those match and send nothing.
  // With 9999 changes the target walk looks only where the source changed and misses
  // zz-target-only, giving no items; with 10000 it walks the whole target and reports that file as
  // an edit.
  for (const Case c : {Case{9999, 0}, Case{10000, 1}}) {
    SCOPED_TRACE(c.source_changes);
    const Hash source = flat_state(repo.context, c.source_changes, {});
    const Hash target = flat_state(repo.context, c.source_changes, {"zz-target-only"});
    Outcome run = diff3(repo.context, base, source, target);
    ASSERT_TRUE(run.summary) << run.summary.error().to_string();
    ASSERT_EQ(run.items.size(), c.want_edits);
    if (c.want_edits == 1) {
      EXPECT_EQ(run.items[0].change().path().as_str(), "zz-target-only");
    }
  }
}

TEST(ThreeWayDiff, ItemsBecomeAResultInOrder) {
  merge::test_support::MergeRepository repo;
  const auto a = repo.version({{"a.txt", "1"}});
  const auto b = repo.version({{"a.txt", "2"}});
  std::vector<DiffItem> items;
  items.push_back(DiffItem::edit(repo.change(a, b, "a.txt")));
  // The halves run in opposite directions, so the check on `second` below would fail if they were
  // swapped.
  items.push_back(DiffItem::conflict(repo.change(a, b, "a.txt"), repo.change(b, a, "a.txt")));
  items.push_back(DiffItem::edit(repo.change(b, a, "a.txt")));
  Diff3Summary summary;
  // Any nonzero number would do; it only has to come out again unchanged.
  summary.source_walk.nodes = 7;
  const DiffResult result = diff_result_from_summary_and_items(summary, std::move(items));
  ASSERT_EQ(result.changes.size(), 2u);
  // The two edits stood on either side of the conflict and end at different versions, first b's
  // and then a's, so a change of order would show in the addresses.
  EXPECT_EQ(result.changes[0].to.address, repo.side(b, "a.txt").address);
  EXPECT_EQ(result.changes[1].to.address, repo.side(a, "a.txt").address);
  ASSERT_EQ(result.conflicts.size(), 1u);
  EXPECT_EQ(result.conflicts[0].second.to.address, repo.side(a, "a.txt").address);
  EXPECT_EQ(result.summary.source_walk.nodes, 7u);
}

}  // namespace
}  // namespace vorn_revision::revision
