/*
 * Runs the automatic conflict merge on small repository versions and checks its answer, its log
 * lines and what it leaves on disk. Each table row builds a base, a source and a target version,
 * turns them into two conflicting changes of one path and passes both to the resolver, while the
 * temporary folder points to a directory owned by the test.
 */
#include "vorn-revision/src/branch/auto_resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/expected.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/merge/test_merge_repository.h"

namespace vorn_revision::branch {
namespace {

using namespace vorn_revision::merge::test_support;
using vorn_base::testing::LogCapture;

// Plain lines follow the image signature, so a line merge of this source with the target's edit
// would be clean. Only the check of theirs for text can turn it down.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "a\nb\nc\n";

// Counts records, not occurrences: a message that holds the part twice adds one.
size_t count_containing(const std::vector<vorn_base::testing::LogRecord>& records, std::string_view part) {
  size_t n = 0;
  for (const auto& r : records) n += r.message.find(part) != std::string::npos;
  return n;
}

// Members are built in declaration order and destroyed in reverse. The override reads scratch_'s
// path, so it must come after it, and after repo_ to keep the repository's folders out of the
// directory that has to end up empty.
class AutoResolve : public ::testing::Test {
 protected:
  // Scratch files go to a folder of the test's own, which must be empty again.
  // The repository's own folders are made before the override.
  AutoResolve() : tmp_override_("TMPDIR", scratch_.path().string()) {}
  // A leftover empty subfolder also makes this false, so it covers the private folder as well as
  // the files in it.
  bool scratch_is_empty() const { return stdfs::is_empty(scratch_.path()); }

  ::test_support::TempDir scratch_;
  MergeRepository repo_;
  ::test_support::EnvOverride tmp_override_;
};

TEST_F(AutoResolve, OutcomeTable) {
  struct Case {
    const char* name;
    std::optional<std::string> base, source, target;  // none: the version lacks the file
    bool resolved;
    size_t marker_logs;  // "Auto resolved with conflict markers" lines
  } cases[] = {
      {"edits of different lines merge", "a\nb\nc\n", "X\nb\nc\n", "a\nb\nY\n", true, 0},
      {"edits of one line stay", "a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n", false, 1},
      {"theirs is an image", "a\nb\nc\n", kPng, "a\nb\nY\n", false, 0},
      {"the target deleted, the source edited", "a\nb\nc\n", "X\nb\nc\n", std::nullopt, false, 1},
      {"the source deleted: empty theirs is no text", "a\nb\nc\n", std::nullopt, "a\nb\nY\n", false, 0},
      {"both added different files", std::nullopt, "x\n", "y\n", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A version without the file still gets another one in the same folder, so `dir` exists on
    // both sides and only f.txt differs.
    auto files = [](const std::optional<std::string>& content) {
      return content ? Files{{"dir/f.txt", *content}} : Files{{"dir/keep.txt", "k\n"}};
    };
    const Version base = repo_.version(files(c.base));
    const Version source = repo_.version(files(c.source));
    const Version target = repo_.version(files(c.target));
    // As the three-way diff hands conflict pairs over.
    NodeChange s = repo_.change(base, source, "dir/f.txt");
    NodeChange t = repo_.change(base, target, "dir/f.txt");
    s.flags = t.flags = change::Flags::Conflict;
    LogCapture log;
    auto answer = vorn_revision::testing::run_command(try_auto_resolve_conflict(s, t));
    ASSERT_OK(answer);
    EXPECT_EQ(answer->has_value(), c.resolved);
    if (*answer) {
      // The resolver adds its flag to a copy that already carries Conflict, so this equality holds
      // only because ConflictAutomerged includes that bit.
      EXPECT_EQ((*answer)->flags, change::Flags::ConflictAutomerged);
      EXPECT_EQ((*answer)->to.mapping.node, t.to.mapping.node) << "the target side's change";
      EXPECT_EQ((*answer)->to.mapping.state, t.to.mapping.state);
      EXPECT_EQ((*answer)->action, t.action);
    }
    // The count shows how far a refused row came: 1 means the merge ran and met overlapping edits,
    // 0 that theirs was rejected before it.
    EXPECT_EQ(count_containing(log.records(), "Auto resolved with conflict markers"), c.marker_logs);
    EXPECT_EQ(count_containing(log.records(), "Auto resolve failed"), 0u);
    EXPECT_TRUE(scratch_is_empty()) << "no scratch file or folder remains";
  }
}

// The resolver compares the paths before it creates anything, so the changes need no conflict
// flags here.
TEST_F(AutoResolve, ChangesAtDifferentPathsStayWithoutAScratchFile) {
  const Version base = repo_.version({{"a.txt", "1\n"}});
  const Version moved = repo_.version({{"b.txt", "1\n"}});
  const Version edited = repo_.version({{"a.txt", "2\n"}});
  const NodeChange s = repo_.change(base, moved, "b.txt");
  const NodeChange t = repo_.change(base, edited, "a.txt");
  auto answer = vorn_revision::testing::run_command(try_auto_resolve_conflict(s, t));
  ASSERT_OK(answer);
  EXPECT_FALSE(answer->has_value());
  EXPECT_TRUE(scratch_is_empty());
}

}  // namespace
}  // namespace vorn_revision::branch
