/*
 * Runs commits on real folders below a temporary directory and checks the outcome on disk as well
 * as the returned value. A small "version" file marks each tree as "old", "new" or "newer", so its
 * content tells which tree ended up at which path. Most failures are provoked by arranging the
 * disk beforehand; a failed backup removal is provoked by swapping in failing_remove. The fixture
 * prepares the staged tree, and tests that need an earlier installation call old_tree first.
 */
#include "src/core/fs_staged_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace app_lib::core::fs_staged_dir {
namespace {

namespace fs = std::filesystem;
using Kind = CommitStagedDirErrorKind;

// A file that cannot be opened reads as empty text, so a missing version file shows up as a failed
// comparison.
std::string file_contents(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Staged : public testing::Test {
 public:
  Staged() {
    fs::create_directories(staged);
    std::ofstream(staged / "version") << "new";
  }
  void old_tree() {
    fs::create_directories(destination / "sub");
    std::ofstream(destination / "version") << "old";
  }
  std::expected<CommitStagedDirOk, CommitStagedDirError> commit(bool rollback_flag,
                                                                const StagedDirOps& ops = default_ops()) {
    return commit_staged_dir_with(staged, destination, backup, rollback_flag, ops);
  }
  // Declared before the paths because members are initialised in this order and the paths are
  // built from it.
  test_support::TempDir tmp;
  const fs::path staged = tmp / "staged";
  const fs::path destination = tmp / "dest";
  const fs::path backup = tmp / "dest.bak";
};

// Deletes nothing, so the backup is still whole when a rollback or a check looks at it.
std::expected<void, std::error_code> failing_remove(const fs::path&) {
  return std::unexpected(std::make_error_code(std::errc::permission_denied));
}

TEST_F(Staged, FirstInstallAndReplacement) {
  auto first = commit(false);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->warning);
  EXPECT_EQ(file_contents(destination / "version"), "new");
  EXPECT_FALSE(fs::exists(staged));

  // The first commit moved the staged folder away, so a new one is needed. This time the
  // destination exists and the commit takes the route through the backup.
  fs::create_directories(staged);
  std::ofstream(staged / "version") << "newer";
  auto second = commit(false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->warning);
  EXPECT_EQ(file_contents(destination / "version"), "newer");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Staged, FailureKinds) {
  struct Case {
    const char* name;
    void (*arrange)(Staged&);
    bool flag;
    StagedDirOps ops;
    Kind kind;
    std::errc error;
    const char* destination_version;  // what the destination holds afterwards; null: nothing there
    bool staged_left;
  };
  const Case cases[] = {
      {"destination_is_a_file", [](Staged& s) { std::ofstream(s.destination) << "file"; }, false, default_ops(),
       Kind::InvalidDestination, std::errc::invalid_argument, nullptr, true},
      {"destination_links_to_a_folder",
       [](Staged& s) {
         // The link leads to a real folder, yet must be refused, which shows that the destination
         // itself is inspected and not what it points to.
         fs::create_directories(s.tmp / "real");
         fs::create_directory_symlink(s.tmp / "real", s.destination);
       },
       false, default_ops(), Kind::InvalidDestination, std::errc::invalid_argument, nullptr, true},
      {"destination_below_a_file", [](Staged& s) { std::ofstream(s.tmp / "plain") << "x"; }, false, default_ops(),
       Kind::InspectDestination, std::errc::not_a_directory, nullptr, true},
      {"backup_occupied",
       [](Staged& s) {
         s.old_tree();
         // A folder with something in it cannot be replaced by a rename, so moving the old tree
         // aside fails and it stays at the destination.
         fs::create_directories(s.backup / "full");
       },
       false, default_ops(), Kind::PrepareBackup, std::errc::directory_not_empty, "old", true},
      {"staged_missing",
       [](Staged& s) {
         s.old_tree();
         // The old tree is moved to the backup before the missing staged folder is noticed, so
         // finding "old" at the destination proves that the rollback ran.
         fs::remove_all(s.staged);
       },
       false, default_ops(), Kind::Publish, std::errc::no_such_file_or_directory, "old", false},
      {"cleanup_fails_with_rollback", [](Staged& s) { s.old_tree(); }, true,
       StagedDirOps{.move = default_ops().move, .remove_tree = &failing_remove}, Kind::BackupCleanup,
       std::errc::permission_denied, "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture object, so each starts from an emptied directory with a fresh
    // staged tree.
    fs::remove_all(tmp.path());
    fs::create_directories(staged);
    std::ofstream(staged / "version") << "new";
    c.arrange(*this);
    // "plain" is a file, so looking up a path below it gives ENOTDIR, an inspection error and not
    // a missing destination.
    const fs::path dest = c.kind == Kind::InspectDestination ? tmp / "plain" / "dest" : destination;
    auto r = commit_staged_dir_with(staged, dest, backup, c.flag, c.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << kind_name(r.error().kind);
    EXPECT_TRUE(r.error().error == c.error) << r.error().error.message();
    // Where a case rolls back, the rollback itself must succeed.
    EXPECT_FALSE(r.error().rollback_error);
    if (c.kind == Kind::InvalidDestination) {
      EXPECT_EQ(r.error().error.message(), kNotADirectoryText);
    }
    // A null version skips this check.
    if (c.destination_version != nullptr) {
      EXPECT_EQ(file_contents(destination / "version"), c.destination_version);
    }
    // After the failed cleanup this also shows that the rollback returned the new tree to the
    // staged path.
    EXPECT_EQ(fs::exists(staged / "version"), c.staged_left);
    if (c.staged_left) {
      EXPECT_EQ(file_contents(staged / "version"), "new");
    }
  }
}

// The same failing removal as in the table, with the flag off: the new tree stays published and
// the old one remains in the backup.
TEST_F(Staged, CleanupFailureWithoutRollbackIsAWarning) {
  old_tree();
  auto r = commit(false, StagedDirOps{.move = default_ops().move, .remove_tree = &failing_remove});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->warning);
  EXPECT_EQ(*r->warning, std::errc::permission_denied);
  EXPECT_EQ(file_contents(destination / "version"), "new");
  EXPECT_EQ(file_contents(backup / "version"), "old");
}

TEST_F(Staged, RemoveDirTolerant) {
  EXPECT_TRUE(remove_dir_tolerant(tmp / "missing"));
  fs::create_directories(tmp / "tree/a");
  fs::create_directories(tmp / "keep");
  std::ofstream(tmp / "keep/file") << "k";
  // The link inside the tree points to a folder outside it. That folder's file must survive, so
  // the removal has to delete the link and not follow it.
  fs::create_directory_symlink(tmp / "keep", tmp / "tree/a/link");
  EXPECT_TRUE(remove_dir_tolerant(tmp / "tree"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_EQ(file_contents(tmp / "keep/file"), "k");
}

}  // namespace
}  // namespace app_lib::core::fs_staged_dir
