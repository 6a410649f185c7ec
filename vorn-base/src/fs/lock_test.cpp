#include "vorn-base/src/fs/lock.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn_base::fs::lock;
using vorn_base::testing::run_async;
using namespace std::chrono_literals;

size_t open_descriptors() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(VornFileLockPath, CreatesAndResolvesTheParent) {
  test_support::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  auto p = file_lock_path(tmp / "link/a/b/config.toml", true);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(*p, fs::canonical(tmp.path()) / "real/a/b/config.toml.lock");
  EXPECT_TRUE(fs::is_directory(tmp / "real/a/b"));
}

TEST(VornFileLockPath, Failures) {
  test_support::TempDir tmp;
  for (const char* no_file : {"/", "/a/..", ".", ""}) {
    auto p = file_lock_path(no_file, true);
    ASSERT_FALSE(p.has_value()) << no_file;
    EXPECT_EQ(p.error().to_string(), "Acquiring file lock on path with no file");
    EXPECT_FALSE(p.error().raw_os_error().has_value());
  }
  auto missing = file_lock_path(tmp / "missing/config.toml", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
  EXPECT_FALSE(fs::exists(tmp / "missing"));

  // Trailing slashes and inner "." do not hide the file name.
  auto trailing = file_lock_path((tmp / "./x.toml/").string(), true);
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->filename(), "x.toml.lock");
}

TEST(VornFsLock, FileLockCreatesTheLockFileAndHoldsIt) {
  test_support::TempDir tmp;
  auto lock = run_async(acquire_file_lock(tmp / "cfg/config.toml", true));
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_TRUE(fs::exists(tmp / "cfg/config.toml.lock"));
  auto again = run_async(try_acquire_exact_path(fs::canonical(tmp.path()) / "cfg/config.toml.lock"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());  // flocks of two descriptors exclude each other, also in one process
}

TEST(VornFsLock, TryAcquireOnAHeldLockGivesNoneAndLeavesNoDescriptor) {
  test_support::TempDir tmp;
  auto held = run_async(acquire_exact_path(tmp / "lock"));
  ASSERT_TRUE(held.has_value());
  const size_t before = open_descriptors();
  auto second = run_async(try_acquire_exact_path(tmp / "lock"));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(open_descriptors(), before);
  { FSLock released = std::move(*held); }
  auto third = run_async(try_acquire_exact_path(tmp / "lock"));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

TEST(VornFsLock, WaiterGetsTheLockSoonAfterRelease) {
  test_support::TempDir tmp;
  asio::io_context ctx;
  std::optional<FSLock> first;
  std::chrono::steady_clock::time_point released_at, acquired_at;
  bool second_ok = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto l = co_await acquire_exact_path(tmp / "lock");
        first.emplace(std::move(*l));
        co_await sleep_for(150ms);
        released_at = std::chrono::steady_clock::now();
        first.reset();
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        auto l = co_await acquire_exact_path(tmp / "lock");
        acquired_at = std::chrono::steady_clock::now();
        second_ok = l.has_value();
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(second_ok);
  EXPECT_GE(acquired_at, released_at);
  EXPECT_LT(acquired_at - released_at, 1s);  // pauses are at most 10 ms; generous against slow machines
}

TEST(VornFsLock, LongWaitWarnsExactlyOnce) {
  test_support::TempDir tmp;
  vorn_base::testing::LogCapture capture;
  const fs::path lock_path = tmp / "lock";
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto l = co_await acquire_exact_path(lock_path);
        co_await sleep_for(2300ms);
      },
      asio::detached);
  auto waiter = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<bool> {
        co_await sleep_for(10ms);
        auto l = co_await detail::acquire_exact_path_warning_after(lock_path, 1s);
        co_return l.has_value();
      },
      asio::use_future);
  ctx.run();
  EXPECT_TRUE(waiter.get());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vorn_base::log::Level::Warn);
  EXPECT_EQ(records[0].target, "vorn_base::fs::lock");
  EXPECT_EQ(records[0].message,
            "Still waiting for lock \"" + lock_path.string() + "\" held by another process after 1 seconds");
}

TEST(VornFsLock, DirectoryLock) {
  test_support::TempDir tmp;
  auto missing = run_async(acquire_directory_lock(tmp / "nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
  EXPECT_FALSE(fs::exists(tmp / "nope"));

  fs::create_directory(tmp / "repo");
  auto held = run_async(acquire_directory_lock(tmp / "repo/"));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(fs::exists(tmp / "repo/lock"));
}

TEST(VornFsLock, OpenFailuresAreReported) {
  test_support::TempDir tmp;
  auto exact = run_async(acquire_exact_path(tmp / "missing/lock"));
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().raw_os_error(), ENOENT);

  // The file lock names the lock path and drops the system error: here the
  // lock file is a link into a missing folder, so neither open can succeed.
  fs::create_directory(tmp / "cfg");
  fs::create_symlink(tmp / "missing/target", tmp / "cfg/other.toml.lock");
  auto file = run_async(acquire_file_lock(tmp / "cfg/other.toml", false));
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(file.error().raw_os_error().has_value());
  EXPECT_EQ(file.error().to_string(),
            "Failed to acquire lock file \"" + (fs::canonical(tmp.path()) / "cfg/other.toml.lock").string() + "\"");
}

}  // namespace
