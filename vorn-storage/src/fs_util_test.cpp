/*
 * Tests the file-system helpers against real files, links and permission bits, and the retry loop
 * against scripted answers. Coroutines are driven to completion with run_async, so each
 * expectation looks at a finished operation. The FsUtilUnprivileged tests need permission bits
 * that are enforced, so they begin with ran_as_nobody. When that returns true, a child process has
 * already run the same test as another user and the parent skips the body; when it returns false,
 * the body runs in this process.
 */
#include "vorn-storage/src/fs_util.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage::fs_util;
using vorn_base::io_error::ErrorKind;
using vorn_base::testing::run_async;

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits: a directory with st_mode 040550 gives 0550. If
// lstat fails, the zeroed struct yields 0 next to the recorded failure.
mode_t mode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FsUtil, IsTransient) {
  const std::pair<ErrorKind, bool> cases[] = {
      {ErrorKind::WouldBlock, true}, {ErrorKind::TimedOut, true},          {ErrorKind::Interrupted, true},
      {ErrorKind::NotFound, false},  {ErrorKind::PermissionDenied, false}, {ErrorKind::UnexpectedEof, false},
      {ErrorKind::Other, false},     {ErrorKind::Uncategorized, false},
  };
  for (const auto& [kind, transient] : cases) {
    EXPECT_EQ(is_transient(IoError::custom(kind, "x")), transient) << vorn_base::io_error::kind_name(kind);
  }
  // These two start from errno values, so the mapping from errno to error kind is covered as well.
  EXPECT_TRUE(is_transient(IoError::from_raw_os_error(EAGAIN)));
  EXPECT_TRUE(is_transient(IoError::from_raw_os_error(EINTR)));
}

TEST(FsUtil, Exists) {
  test_support::TempDir dir;
  touch(dir / "file");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A link answers for what it points at: "to-file" is true, while "dangling" is false although
  // the link itself is on disk.
  const std::pair<fs::path, bool> cases[] = {
      {dir / "file", true},      {dir / "sub", true},      {dir / "to-file", true},
      {dir / "dangling", false}, {dir / "missing", false},
  };
  for (const auto& [path, want] : cases) {
    auto r = run_async(vorn_storage::fs_util::exists(path));
    ASSERT_TRUE(r) << path << ": " << r.error().to_string();
    EXPECT_EQ(*r, want) << path;
  }
  // A file used as a directory is an error, not "absent".
  auto r = run_async(vorn_storage::fs_util::exists(dir / "file" / "inner"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotADirectory);
}

TEST(FsUtil, UnlinkRecursiveRemovesFilesTreesAndLinks) {
  test_support::TempDir dir;
  touch(dir / "file");
  fs::create_directories(dir / "tree" / "a" / "b");
  touch(dir / "tree" / "a" / "b" / "leaf");
  touch(dir / "tree" / "top");
  fs::create_directories(dir / "target");
  touch(dir / "target" / "keep");
  fs::create_directory_symlink(dir / "target", dir / "link-to-dir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // "missing" was never created: removing a path that is not there counts as success.
  for (const char* name : {"file", "tree", "link-to-dir", "dangling", "missing"}) {
    auto r = run_async(unlink_recursive(dir / name));
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    // symlink_status does not follow links. fs::exists would report a dangling link as gone even
    // if it had been left behind.
    EXPECT_FALSE(fs::symlink_status(dir / name).type() != fs::file_type::not_found) << name << " still there";
  }
  // The link went, what it pointed at stayed.
  EXPECT_TRUE(fs::exists(dir / "target" / "keep"));
}

TEST(FsUtil, RetryTransientRunsUntilSuccessOrAHardFailure) {
  struct Case {
    const char* name;
    std::vector<std::optional<ErrorKind>> answers;  // one per attempt; nullopt is success
    // The last answer listed is the one that must come back to the caller, as a value or as an
    // error.
    uint64_t waits;
    // Waits fall between attempts, so a schedule of 3 waits allows at most 4 calls. "schedule used
    // up" makes all 4 and returns the last error.
    size_t want_calls;
    std::optional<ErrorKind> want_error;
  };
  const Case cases[] = {
      {"success at once", {std::nullopt}, 3, 1, std::nullopt},
      {"transient then success",
       {ErrorKind::WouldBlock, ErrorKind::Interrupted, ErrorKind::TimedOut, std::nullopt},
       3,
       4,
       std::nullopt},
      {"hard failure at once", {ErrorKind::PermissionDenied}, 3, 1, ErrorKind::PermissionDenied},
      {"transient then hard", {ErrorKind::WouldBlock, ErrorKind::NotFound}, 3, 2, ErrorKind::NotFound},
      {"schedule used up",
       {ErrorKind::TimedOut, ErrorKind::TimedOut, ErrorKind::TimedOut, ErrorKind::TimedOut},
       3,
       4,
       ErrorKind::TimedOut},
  };
  for (const auto& c : cases) {
    size_t calls = 0;
    auto op = [&]() -> boost::asio::awaitable<std::expected<int, IoError>> {
      // at() throws when the loop asks for more attempts than the case lists, so a surplus retry
      // cannot read past the end.
      auto answer = c.answers.at(calls++);
      if (answer) co_return std::unexpected(IoError::custom(*answer, "attempt"));
      co_return 42;
    };
    auto r = run_async(retry_transient(Retry::make(1, 1, c.waits, 0.0f), op));
    EXPECT_EQ(calls, c.want_calls) << c.name;
    if (c.want_error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.want_error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, 42) << c.name;
    }
  }
}

// Permission repair needs a user that permissions apply to. As root each
// case runs again as nobody, in a new process of this test program: the
// removals go through the file-system pool, whose threads a forked child
// would not have. True when the case ran there; its outcome is judged here,
// and a child that skipped, failed, or ended by a signal fails the case.
bool ran_as_nobody() {
  // The child reaches this line too, after the exec. It has to get false here, or it would fork
  // again instead of running the test body.
  if (!test_support::can_switch_user()) return false;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The path and filter are built before the fork. A child forked from a threaded process should
  // not allocate before it execs, because another thread may have held the allocator's lock at
  // that moment.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    if (!test_support::detail::become_nobody()) ::_exit(3);
    const char* argv[] = {self.c_str(), filter.c_str(), nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buf[4096];
  // Reads to end of file before waiting for the child: a child that fills the pipe blocks until
  // someone reads, so waiting first could hang both. End of file only arrives because the parent
  // has closed its own write end above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(child > 0 ? ::waitpid(child, &status, 0) : -1, child);
  // The printed status is the raw wait value. On Linux, exit code 3 (the user switch failed) shows
  // as 768 and 127 (the exec failed) as 32512.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << seen;
  // Exit status 0 alone is not proof, since a filter that matches no test also ends with 0 by
  // default. A failed fork is caught here as well, because nothing was read.
  EXPECT_NE(seen.find("[  PASSED  ] 1 test."), std::string::npos) << seen;
  EXPECT_EQ(seen.find("SKIPPED"), std::string::npos) << seen;
  // True even when an expectation above failed: the failure is already recorded, and the body must
  // not run in the parent, whose user bypasses permission bits.
  return true;
}

TEST(FsUtilUnprivileged, RepairsAMissingOwnerWriteBit) {
  if (ran_as_nobody()) return;
  test_support::TempDir dir;
  fs::path locked = dir / "locked";
  fs::create_directories(locked / "inner");
  touch(locked / "a");
  touch(locked / "inner" / "b");
  // Without the write bit on "locked", neither "a" nor "inner" can be unlinked from it. "inner"
  // keeps its own write bit, so widening the top alone is enough.
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

  namespace log = vorn_base::log;
  // Saves the level on construction, so it must be declared before set_filter is called. The
  // destructor puts it back even when an ASSERT leaves the test early.
  struct Restore {
    log::Level before = log::filter();
    ~Restore() { log::set_filter(before); }
  } restore;
  log::set_filter(log::Level::Detail);
  vorn_base::testing::LogCapture capture;

  auto r = run_async(unlink_recursive(locked));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(locked));
  auto records = capture.records();
  // A single record shows that the repair was made and logged once for the whole tree.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Detail);
  EXPECT_EQ(records[0].target, "vorn_storage::fs_util");
  EXPECT_EQ(records[0].message, "Error deleting directory " + locked.string() +
                                    ": Permission denied (os error 13) - retry after setting write permission");
}

TEST(FsUtilUnprivileged, OnlyTheTopIsWidenedAndItsModeComesBackOnFailure) {
  if (ran_as_nobody()) return;
  test_support::TempDir dir;
  fs::path top = dir / "top";
  fs::path inner = top / "inner";
  fs::create_directories(inner);
  touch(inner / "b");
  // With "inner" locked too, widening the top cannot free "b", so the removal still fails after
  // the repair. That is the path on which the old mode has to be restored.
  ASSERT_EQ(::chmod(inner.c_str(), 0550), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0550), 0);

  auto r = run_async(unlink_recursive(top));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(mode_of(top), 0550u) << "the old mode is put back";
  EXPECT_EQ(mode_of(inner), 0550u) << "nothing below the top is changed";
  EXPECT_TRUE(fs::exists(inner / "b"));

  ::chmod(top.c_str(), 0700);
  ::chmod(inner.c_str(), 0700);
}

TEST(FsUtilUnprivileged, AFailedLinkRemovalLeavesTheTargetAlone) {
  if (ran_as_nobody()) return;
  test_support::TempDir dir;
  fs::path parent = dir / "parent";
  fs::path target = dir / "target";
  fs::create_directories(parent);
  fs::create_directories(target);
  // chmod follows links, so a repair applied to the link's path would change this directory. Its
  // mode would then differ from 0500 at the end.
  ASSERT_EQ(::chmod(target.c_str(), 0500), 0);
  fs::create_directory_symlink(target, parent / "link");
  ASSERT_EQ(::chmod(parent.c_str(), 0500), 0);  // the link cannot be removed

  auto r = run_async(unlink_recursive(parent / "link"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(mode_of(target), 0500u) << "a link's target keeps its mode";
  EXPECT_TRUE(fs::is_symlink(parent / "link"));

  ::chmod(parent.c_str(), 0700);
  ::chmod(target.c_str(), 0700);
}

}  // namespace
