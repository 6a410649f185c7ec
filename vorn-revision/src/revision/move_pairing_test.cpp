/*
 * Checks the path lookups over a sorted change list and the pairing of moves between a source and
 * a target side. The tests build small versions in a merge repository, turn differences between
 * them into changes and hand these to `pair`, which sorts the lists, runs `pair_moved_nodes` and
 * returns what is left of them with the conflicts. A change that disappears from `edits` or
 * `unmatched` counts as settled, so the expectations look at both the conflicts and the remaining
 * lists.
 */
#include "vorn-revision/src/revision/move_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "vorn-revision/src/merge/test_merge_repository.h"

namespace vorn_revision::revision {
namespace {

using namespace vorn_revision::merge::test_support;

// Yields one change per path by comparing an empty version with one that holds all the paths. The
// result is sorted because the lookups are binary searches.
std::vector<NodeChange> at_paths(MergeRepository& repo, const std::vector<std::string>& paths) {
  Files files;
  for (const auto& p : paths) files[p] = "x\n";
  const Version v = repo.version(files);
  const Version empty = repo.version({});
  std::vector<NodeChange> out;
  for (const auto& p : paths) out.push_back(repo.change(empty, v, p));
  change::sort_by_path(out);
  return out;
}

TEST(PathJoins, LookupsOverAPathSortedList) {
  MergeRepository repo;
  // Byte order puts "a.txt" ('.' < '/') before the subtree and "a0" after it.
  const auto changes = at_paths(repo, {"a.txt", "a/b", "a/c/d", "a0", "b"});
  std::vector<std::string> order;
  for (const auto& c : changes) order.emplace_back(c.path().as_str());
  ASSERT_EQ(order, (std::vector<std::string>{"a.txt", "a/b", "a/c/d", "a0", "b"}));

  // The sorted list is a.txt (0), a/b (1), a/c/d (2), a0 (3), b (4). The range [1, 3) leaves out
  // both neighbours that merely begin with "a".
  EXPECT_EQ(indices_below(changes, "a"), (std::pair<size_t, size_t>{1, 3}));
  EXPECT_EQ(indices_below(changes, "a/c"), (std::pair<size_t, size_t>{2, 3}));
  // A path is not below itself: "b" sits at 4, and its empty range starts after it, at 5.
  EXPECT_EQ(indices_below(changes, "b"), (std::pair<size_t, size_t>{5, 5}));
  EXPECT_EQ(indices_below({}, "a"), (std::pair<size_t, size_t>{0, 0}));

  EXPECT_TRUE(index_at(changes, "a0").found);
  EXPECT_EQ(index_at(changes, "a0").index, 3u);
  // "a/bb" sorts after "a/b" and before "a/c/d", which gives 2.
  const IndexAt missing = index_at(changes, "a/bb");
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.index, 2u) << "the insertion point";
  // A directory that has changes below it but none of its own is not found.
  EXPECT_FALSE(index_at(changes, "a").found);
  EXPECT_EQ(index_at_joined(changes, "a/", "c/d").index, 2u);
  EXPECT_TRUE(index_at_joined(changes, "a/", "c/d").found);
  EXPECT_FALSE(index_at_joined(changes, "a/c/", "").found);
  // The two parts are joined as they stand, with no separator added: "a" and ".txt" find "a.txt".
  // A caller who wants a child has to put the slash in the prefix.
  EXPECT_TRUE(index_at_joined(changes, "a", ".txt").found);

  using util::path::RelativePath;
  EXPECT_TRUE(is_below(RelativePath::from_str("a"), RelativePath::from_str("a/b")));
  EXPECT_FALSE(is_below(RelativePath::from_str("a"), RelativePath::from_str("a")));
  EXPECT_FALSE(is_below(RelativePath::from_str("a"), RelativePath::from_str("ab")));
  std::vector<RelativePath> paths;
  push_unique_path(paths, RelativePath::from_str("m"));
  push_unique_path(paths, RelativePath::from_str("m"));
  EXPECT_EQ(paths.size(), 1u);

  NodeChangeState side = changes[2].to;  // a/c/d
  move_below(side, "a/c", "z");
  EXPECT_EQ(side.path().as_str(), "z/d");
  // The first move already took the side to "z/d", so "a" no longer covers it and the call leaves
  // it alone.
  move_below(side, "a", "q");
  EXPECT_EQ(side.path().as_str(), "z/d") << "not below the old folder";
}

struct Pairing {
  std::vector<NodeChange> edits, unmatched;
  ConflictList conflicts;
};

// Sorts both lists first, as `pair_moved_nodes` requires. The moves are passed on as given, so a
// test with several has to sort them itself.
Pairing pair(std::vector<NodeChange> edits, std::vector<NodeChange> unmatched, std::vector<NodeChange> moves,
             bool include_matched = false) {
  Pairing p{std::move(edits), std::move(unmatched), {}};
  change::sort_by_path(p.edits);
  change::sort_by_path(p.unmatched);
  auto done = vorn_revision::testing::run_command(
      pair_moved_nodes(p.edits, p.unmatched, std::move(moves), p.conflicts, include_matched));
  EXPECT_OK(done);
  return p;
}

// Renders each pair as "source | target" and checks the Conflict flag on both changes along the
// way, so tests that compare these strings check the flags too.
std::vector<std::string> conflict_paths(const ConflictList& conflicts) {
  std::vector<std::string> out;
  for (const auto& [s, t] : conflicts) {
    out.push_back(std::string(s.path().as_str()) + " | " + std::string(t.path().as_str()));
    EXPECT_EQ(s.flags, change::Flags::Conflict);
    EXPECT_EQ(t.flags, change::Flags::Conflict);
  }
  return out;
}

class MovePairingTest : public ::testing::Test {
 protected:
  MergeRepository repo_;
  // Has to stay below `repo_`: members are initialized in declaration order, and this one calls
  // into the repository.
  const Version base_ = repo_.version({{"a.txt", "1\n"}});
};

TEST_F(MovePairingTest, BothSidesMoveOneFileToDifferentPlaces) {
  const Version source = repo_.version({{"b.txt", "1\n"}}, {{"b.txt", "a.txt"}});
  const Version target = repo_.version({{"c.txt", "1\n"}}, {{"c.txt", "a.txt"}});
  const Pairing p =
      pair({repo_.move(base_, "a.txt", source, "b.txt")}, {}, {repo_.move(base_, "a.txt", target, "c.txt")});
  // One conflict stands for both moves, and the source move leaves `edits` with it.
  EXPECT_EQ(conflict_paths(p.conflicts), (std::vector<std::string>{"b.txt | c.txt"}));
  EXPECT_TRUE(p.edits.empty());
}

TEST_F(MovePairingTest, AnUnchangedSourceMoveCarriesTheTargetEdit) {
  const Version source = repo_.version({{"b.txt", "1\n"}}, {{"b.txt", "a.txt"}});
  const Version target = repo_.version({{"a.txt", "2\n"}});
  const NodeChange target_edit = repo_.change(base_, target, "a.txt");
  // There are no target moves here; the relocated source edit is enough to start the pairing.
  const Pairing p = pair({repo_.move(base_, "a.txt", source, "b.txt")}, {target_edit}, {});
  EXPECT_TRUE(p.conflicts.empty());
  EXPECT_TRUE(p.unmatched.empty()) << "the target edit is consumed";
  ASSERT_EQ(p.edits.size(), 1u);
  EXPECT_EQ(p.edits[0].from.path().as_str(), "a.txt");
  EXPECT_EQ(p.edits[0].to.path().as_str(), "b.txt");
  EXPECT_EQ(p.edits[0].to.address, target_edit.to.address) << "the target's edited content moves";
}

TEST_F(MovePairingTest, ASourceMoveConflictsWithDivergentEditsAndDeletes) {
  const Version source = repo_.version({{"b.txt", "3\n"}}, {{"b.txt", "a.txt"}});
  const Version edited = repo_.version({{"a.txt", "2\n"}});
  // Holds just an unrelated file, so a.txt counts as deleted against the base.
  const Version deleted = repo_.version({{"other.txt", "o\n"}});
  struct Case {
    const char* name;
    NodeChange target;
  } cases[] = {
      {"edited differently in place", repo_.change(base_, edited, "a.txt")},
      {"deleted", repo_.change(base_, deleted, "a.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairing p = pair({repo_.move(base_, "a.txt", source, "b.txt")}, {c.target}, {});
    // The source is shown at its new path and the target at the old one, which is also the path a
    // delete reports.
    EXPECT_EQ(conflict_paths(p.conflicts), (std::vector<std::string>{"b.txt | a.txt"}));
    EXPECT_TRUE(p.edits.empty());
    EXPECT_TRUE(p.unmatched.empty());
  }
}

TEST_F(MovePairingTest, ASourceEditFollowsAnUnchangedTargetMove) {
  const Version source = repo_.version({{"a.txt", "2\n"}});
  const Version target = repo_.version({{"c.txt", "1\n"}}, {{"c.txt", "a.txt"}});
  const NodeChange move = repo_.move(base_, "a.txt", target, "c.txt");
  const Pairing p = pair({repo_.change(base_, source, "a.txt")}, {}, {move});
  EXPECT_TRUE(p.conflicts.empty());
  ASSERT_EQ(p.edits.size(), 1u);
  EXPECT_EQ(p.edits[0].path().as_str(), "c.txt");
  // The edit now starts from the file where the target put it, so it applies at c.txt and not at
  // a.txt.
  EXPECT_EQ(p.edits[0].from.address, move.to.address);
}

TEST_F(MovePairingTest, ASourceDeleteOfATargetMoveConflictsAtTheNewPlace) {
  const Version source = repo_.version({{"other.txt", "o\n"}});
  const Version target = repo_.version({{"c.txt", "1\n"}}, {{"c.txt", "a.txt"}});
  const Pairing p = pair({repo_.change(base_, source, "a.txt")}, {}, {repo_.move(base_, "a.txt", target, "c.txt")});
  ASSERT_EQ(p.conflicts.size(), 1u);
  EXPECT_EQ(p.conflicts[0].first.action, change::FileAction::Delete);
  // The delete is re-rooted to c.txt, since a.txt no longer exists on the target side.
  EXPECT_EQ(p.conflicts[0].first.from.path().as_str(), "c.txt");
  EXPECT_EQ(p.conflicts[0].second.path().as_str(), "c.txt");
  EXPECT_TRUE(p.edits.empty());
}

TEST_F(MovePairingTest, WithoutMovesNothingChanges) {
  const Version source = repo_.version({{"a.txt", "2\n"}});
  const Version target = repo_.version({{"a.txt", "3\n"}});
  // Both sides edit the same path differently, yet no conflict is recorded: without a move or a
  // relocated edit, both lists come back whole.
  const Pairing p = pair({repo_.change(base_, source, "a.txt")}, {repo_.change(base_, target, "a.txt")}, {});
  EXPECT_EQ(p.edits.size(), 1u);
  EXPECT_EQ(p.unmatched.size(), 1u);
  EXPECT_TRUE(p.conflicts.empty());
}

}  // namespace
}  // namespace vorn_revision::revision
