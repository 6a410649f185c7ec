/*
 * Runs the dot directory choice and the filter load against real temporary roots. Each filter test
 * writes rule files, drives load_filter to its end with run_async, and compares the patterns or
 * the error text. Some tests change the files and load the same root again, so they also show that
 * a load reflects the disk as it is at that moment.
 */
#include "vorn-revision/src/repository/dot_dir.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

namespace vorn_revision::repository::dot_dir {
namespace {

namespace fs = std::filesystem;
using vorn_base::testing::run_async;

// Keeps the order of the lines, so comparing the result checks rule order as well as content.
std::vector<std::string> patterns(const filter::FilterInstance& instance) {
  std::vector<std::string> out;
  for (const auto& line : instance.lines()) out.push_back(line.pattern);
  return out;
}

TEST(DotDirectory, WhichNameIsUsed) {
  test_support::TempDir root;
  EXPECT_EQ(*get_dot_vorn_path(root.path()), root / ".vorn");  // neither exists
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next lookup.
  std::ofstream(root / ".wyv") << "a file, not a directory";
  EXPECT_EQ(*get_dot_vorn_path(root.path()), root / ".vorn");
  fs::remove(root / ".wyv");
  fs::create_directory(root / ".vorn");
  fs::create_directory(root / ".wyv");
  EXPECT_EQ(*get_dot_vorn_path(root.path()), root / ".wyv");  // the older name wins
}

TEST(DotDirectory, ARootThatIsNotTextIsRefused) {
  EXPECT_TRUE(require_text_root("/tmp/plain"));
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape, not as a byte and the letter b.
  auto refused = require_text_root(fs::path(std::string("/tmp/a\xff") + "b"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vorn_base::error::InvalidPath>());
  // The single invalid byte 0xff comes back as the three bytes of U+FFFD, and the text around it
  // is unchanged.
  EXPECT_EQ(refused.error().to_string(),
            "invalid path: /tmp/a\xef\xbf\xbd"
            "b");
}

TEST(RepositoryFilter, TheFixedExclusionsComeLastInOrder) {
  test_support::TempDir root;
  auto filter = run_async(load_filter(root.path()));
  ASSERT_TRUE(filter) << filter.error().to_string();
  EXPECT_EQ(patterns((*filter)->ignore),
            (std::vector<std::string>{".wyv", ".vorn", "*~mine", "*~theirs", "*~base", "*.~vorntemp"}));
  // The root has no dot directory at this point, so a missing view file gives an empty view and
  // not an error.
  EXPECT_TRUE((*filter)->view.empty());

  std::ofstream(root / ".vornignore") << "*.log\n";
  fs::create_directory(root / ".vorn");
  std::ofstream(root / ".vorn" / "view") << "/src\n";
  filter = run_async(load_filter(root.path()));
  ASSERT_TRUE(filter) << filter.error().to_string();
  EXPECT_EQ(patterns((*filter)->ignore),
            (std::vector<std::string>{"*.log", ".wyv", ".vorn", "*~mine", "*~theirs", "*~base", "*.~vorntemp"}));
  // The leading slash of "/src" is not part of the stored pattern.
  EXPECT_EQ(patterns((*filter)->view), std::vector<std::string>{"src"});
}

TEST(RepositoryFilter, TheOlderIgnoreFileIsReadOnlyWithoutTheNewOne) {
  test_support::TempDir root;
  std::ofstream(root / ".wyvignore") << "*.old\n";
  auto filter = run_async(load_filter(root.path()));
  ASSERT_TRUE(filter);
  EXPECT_EQ(patterns((*filter)->ignore).front(), "*.old");
  std::ofstream(root / ".vornignore") << "*.new\n";
  filter = run_async(load_filter(root.path()));
  ASSERT_TRUE(filter);
  EXPECT_EQ(patterns((*filter)->ignore).front(), "*.new");
  // One rule from the new file plus the six fixed ones makes 7. Had the older file been merged in
  // as well, there would be 8.
  EXPECT_EQ(patterns((*filter)->ignore).size(), 7u);
  // A directory named like the ignore file is chosen, and has no rules.
  fs::remove(root / ".vornignore");
  fs::create_directory(root / ".vornignore");
  filter = run_async(load_filter(root.path()));
  ASSERT_TRUE(filter) << filter.error().to_string();
  // Only the six fixed rules remain. ".wyvignore" still holds "*.old", so falling back to it would
  // have given 7.
  EXPECT_EQ(patterns((*filter)->ignore).size(), 6u);
}

TEST(RepositoryFilter, AnUnparsableViewFailsTheLoad) {
  test_support::TempDir root;
  fs::create_directory(root / ".vorn");
  std::ofstream(root / ".vorn" / "view") << "x\n!**/a/b\n";
  auto filter = run_async(load_filter(root.path()));
  ASSERT_FALSE(filter);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(filter.error().to_string().rfind("Failed to load repository filter: ", 0), 0u)
      << filter.error().to_string();
}

// Root may read any file whatever its mode bits, so the refusal comes
// through the I/O driver's system-call seam.
TEST(RepositoryFilter, AnIgnoreFileThatCannotBeReadFailsTheLoad) {
  test_support::TempDir root;
  std::ofstream(root / ".vornignore") << "secret/\n";
  // Declared outside the block so that the result outlives the hooks and is examined after they
  // are gone.
  std::expected<std::shared_ptr<filter::Filter>, RepositoryError> filter;
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.open = [](const char* path, int flags, mode_t mode) {
      // Only the ignore file is refused; every other open goes to the real call, so the failure
      // can have just one cause.
      if (std::string_view(path).ends_with(".vornignore")) {
        errno = EACCES;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
    };
    filter = run_async(load_filter(root.path()));
  }
  ASSERT_FALSE(filter);
  const std::string message = filter.error().to_string();
  EXPECT_EQ(message.rfind("Failed to load repository filter: ", 0), 0u) << message;
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
}

}  // namespace
}  // namespace vorn_revision::repository::dot_dir
