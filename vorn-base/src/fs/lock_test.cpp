#include "vorn-base/src/fs/lock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/time.h"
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

// What stands at a lock file's name that is no regular file is refused at
// once: a FIFO with no writer would hold a plain open for good, so each open
// runs in a child that a generous limit ends.
TEST(VornFsLock, NoRegularFileAtTheNameIsRefusedWithoutWaiting) {
  test_support::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  std::ofstream(tmp / "target") << "";
  fs::create_symlink(tmp / "target", tmp / "link");
  fs::create_directory(tmp / "folder");
  for (const char* name : {"fifo", "dangling", "link", "folder"}) {
    const fs::path path = tmp / name;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opened = open_lock_file(path);
      ::_exit(opened ? 1 : 0);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i) {
      ended = ::waitpid(child, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_NE(ended, 0) << name << ": the open waited";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": taken as a lock file";
  }
  EXPECT_FALSE(fs::exists(tmp / "gone")) << "nothing is made through a link";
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

// A wait for a held lock on a thread of its own, its pauses driven by a
// manual clock.
class ClockedWait {
 public:
  explicit ClockedWait(asio::awaitable<std::expected<FSLock, IoError>> wait)
      : got_(asio::co_spawn(ctx_, keep(std::move(wait), lock_), asio::use_future)), runner_([this] { ctx_.run(); }) {}
  ~ClockedWait() {
    // A failed test may leave the waiter asleep; its frame goes with the context.
    ctx_.stop();
    runner_.join();
  }

  // The pause the waiter sleeps now; none when it did not fall asleep.
  std::optional<platform::async::Duration> pause() const {
    if (!clock.wait_for_sleepers(1)) return std::nullopt;
    return *clock.next_deadline() - clock.now();
  }
  // Whether the wait ended with the lock.
  bool acquired() {
    if (got_.wait_for(10s) != std::future_status::ready) return false;
    return got_.get() && lock_.has_value();
  }

  platform::async::ManualClock clock;

 private:
  static asio::awaitable<bool> keep(asio::awaitable<std::expected<FSLock, IoError>> wait, std::optional<FSLock>& out) {
    auto l = co_await std::move(wait);
    if (!l) co_return false;
    out.emplace(std::move(*l));
    co_return true;
  }

  platform::async::ClockOverride use_{clock};
  std::optional<FSLock> lock_;
  asio::io_context ctx_;
  std::future<bool> got_;
  std::thread runner_;
};

TEST(VornFsLock, WaiterGetsTheLockSoonAfterRelease) {
  test_support::TempDir tmp;
  auto held = run_async(acquire_exact_path(tmp / "lock"));
  ASSERT_TRUE(held.has_value());
  ClockedWait waiter(acquire_exact_path(tmp / "lock"));
  // While the lock is held the waiter keeps trying, its pauses doubling from
  // 0.2 ms and never longer than 10 ms.
  std::vector<platform::async::Duration> pauses;
  for (int i = 0; i < 9; ++i) {
    auto pause = waiter.pause();
    ASSERT_TRUE(pause);
    pauses.push_back(*pause);
    if (i < 8) waiter.clock.advance(*pause);
  }
  const std::vector<platform::async::Duration> want{200us, 400us, 800us, 1600us, 3200us, 6400us, 10ms, 10ms, 10ms};
  EXPECT_EQ(pauses, want);
  // Released during a pause: the attempt that ends it takes the lock.
  { FSLock released = std::move(*held); }
  waiter.clock.advance(pauses.back());
  EXPECT_TRUE(waiter.acquired());
  EXPECT_EQ(waiter.clock.sleepers(), 0u);
}

TEST(VornFsLock, LongWaitWarnsExactlyOnce) {
  test_support::TempDir tmp;
  vorn_base::testing::LogCapture capture;
  const fs::path lock_path = tmp / "lock";
  auto held = run_async(acquire_exact_path(lock_path));
  ASSERT_TRUE(held.has_value());
  ClockedWait waiter(detail::acquire_exact_path_warning_after(lock_path, 1s));
  const auto started = waiter.clock.now();
  // No warning before a second has passed, one after it, and no second one
  // however long the wait goes on. Each pause follows a failed attempt, which
  // warns when it comes a second or more after the first.
  std::optional<platform::async::Duration> pause;
  for (;;) {
    pause = waiter.pause();
    ASSERT_TRUE(pause);
    const auto waited = waiter.clock.now() - started;
    EXPECT_EQ(capture.records().size(), waited >= 1s ? 1u : 0u) << std::chrono::duration<double>(waited).count();
    if (waited >= 2300ms) break;
    waiter.clock.advance(*pause);
  }
  { FSLock released = std::move(*held); }
  waiter.clock.advance(*pause);
  EXPECT_TRUE(waiter.acquired());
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
