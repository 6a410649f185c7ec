/*
 * Exercises the scan cache, the scan limits, the liveness answer and the listener lookup, partly
 * against a replaced process list and a hand-moved clock, partly against real children and a real
 * socket. The cache outlives a single test, so the scan tests reset it before they start and after
 * they end. Those that replace the process list also put the real source back, since a later test
 * would otherwise read the replacement.
 */
#include "src/core/blender/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/facts/child_process.h"
#include "src/core/runtime.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Drives one coroutine to its end on an io_context of its own; an exception thrown in the
// coroutine comes out of get.
template <class T>
T run_lookup(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

TEST(ProcessList, KeepsBlendersOfTheUser) {
  const std::string text =
      "  10 1 /Applications/Blender.app/Contents/MacOS/Blender\n"
      "11 1 /Applications/Blender.app/Contents/MacOS/BlenderHelper\n"
      "12   1   /opt/blender 4.2/blender  \n"
      "13 500 /opt/blender/blender\n"  // our own child for internal work
      "14 500 /opt/blender/blender\n"  // our child started for the user
      "15 1 C:/Blender/BLENDER.EXE\n"
      "x 1 /opt/blender/blender\n"
      "16 -1 /opt/blender/blender\n"
      "17\n"
      "18 1\n";
  auto listed = parse_process_list(text, 500, {14});
  std::vector<std::pair<std::uint32_t, std::string>> want{{10, "/Applications/Blender.app/Contents/MacOS/Blender"},
                                                          {12, "/opt/blender 4.2/blender"},
                                                          {14, "/opt/blender/blender"},
                                                          {15, "C:/Blender/BLENDER.EXE"}};
  EXPECT_EQ(listed, want);
}

// Puts a hand-moved clock and a countable process list under the scan. The clock is declared
// before the override built on it, so it also outlives it. The list callback holds this object's
// address, so the object must stay in place until its destructor takes the callback out.
struct Source {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use{clock};
  int runs = 0;
  std::optional<std::string> list = std::string("4242 1 /nonexistent/blender\n");
  Source() {
    testing::reset();
    testing::set_process_list_source([this]() -> std::optional<std::string> {
      ++runs;
      return list;
    });
  }
  ~Source() {
    testing::set_process_list_source(nullptr);
    testing::reset();
  }
};

TEST(ProcessScan, CacheWindowInvalidationAndStaleFallback) {
  Source s;
  auto first = run_lookup(find_running_blender());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].pid, 4242u);
  EXPECT_FALSE((*first)[0].version);
  s.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(run_lookup(find_running_blender()), first);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(blender_processes_tag(platform::async::now()), "1");

  invalidate_process_scan();
  run_lookup(find_running_blender());
  // The clock has not moved since the call before, so only the invalidation can cause this second
  // read.
  EXPECT_EQ(s.runs, 2);

  // A failed scan: the plain call answers "unavailable", diagnosis the last good list.
  s.clock.advance(std::chrono::seconds(5));
  s.list.reset();
  EXPECT_FALSE(run_lookup(find_running_blender()));
  EXPECT_EQ(s.runs, 3);
  // The failure is remembered for its window, so no fourth read happens; the last good list is 5
  // seconds old here, within the 15 allowed.
  auto stale = run_lookup(find_running_blender_for_diagnosis());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->size(), 1u);
  EXPECT_EQ(s.runs, 3);
  s.clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(blender_processes_tag(platform::async::now()), "unknown");
}

// The limit a scan puts on a process-table read that ends only when the test
// lets it; none when the scan set no limit.
std::optional<platform::async::Duration> limit_of_scan(bool diagnosis) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  testing::reset();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::set_process_list_source([released]() -> std::optional<std::string> {
    released.wait();
    // An empty text is a successful read that lists no process, unlike none, which means the table
    // could not be read.
    return std::string();
  });
  auto scan = async_runtime().spawn(diagnosis ? find_running_blender_for_diagnosis() : find_running_blender());
  std::optional<platform::async::Duration> limit;
  // The manual clock stands still, so the scan's timer does not fire; its deadline minus the
  // current time is exactly the limit.
  if (clock.wait_for_sleepers(1)) limit = *clock.next_deadline() - clock.now();
  // The read must be let go before the join, or the join would wait for a read that never ends.
  release.set_value();
  auto ended = async_runtime().block_on(scan.join());
  EXPECT_TRUE(ended && *ended && **ended) << "the read ended within the limit";
  testing::set_process_list_source(nullptr);
  testing::reset();
  return limit;
}

TEST(ProcessScan, LimitIsTheScansOwnUnlessTheEnvironmentSetsOne) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::string> value;
    platform::async::Duration plain;
    platform::async::Duration diagnosis;
  };
  const Case cases[] = {{"unset", std::nullopt, 2s, 4s},
                        {"whole seconds", "30", 30s, 30s},
                        {"shorter", "1", 1s, 1s},
                        {"zero", "0", 2s, 4s},
                        {"over an hour", "3601", 2s, 4s},
                        {"with a unit", "30s", 2s, 4s},
                        {"empty", "", 2s, 4s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable changes from case to case within one process, so a limit read once and then
    // kept would fail here.
    test_support::EnvOverride env(kScanTimeoutVariable, c.value);
    EXPECT_EQ(limit_of_scan(/*diagnosis=*/false), c.plain);
    EXPECT_EQ(limit_of_scan(/*diagnosis=*/true), c.diagnosis);
  }
}

TEST(ProcessLiveness, RangeAndExit) {
  EXPECT_EQ(pid_liveness_blocking(0), Liveness::Unknown);
  // One past the largest signed 32-bit value, so it cannot be a process id.
  EXPECT_EQ(pid_liveness_blocking(0x80000000u), Liveness::Unknown);
  EXPECT_EQ(pid_liveness_blocking(static_cast<std::uint32_t>(::getpid())), Liveness::Alive);
  platform::facts::ChildSpec spec{.program = "/bin/true"};
  auto child = platform::facts::start_child(spec);
  ASSERT_TRUE(child);
  platform::facts::wait_child(child->pidfd.get());
  EXPECT_EQ(pid_liveness_blocking(child->pid), Liveness::Exited);
}

TEST(ProcessScan, RealProcessTableListsABlenderStartedForTheUser) {
  testing::reset();
  test_support::TempDir dir;
  // The scan goes by the executable's file name, so a copy of sleep under this name passes for a
  // Blender.
  fs::copy_file("/bin/sleep", dir / "blender");
  platform::facts::ChildSpec spec{.program = dir / "blender", .args = {"60"}};
  auto child = platform::facts::start_child(spec);
  ASSERT_TRUE(child) << child.error();
  auto listed = [&] {
    invalidate_process_scan();
    auto found = run_lookup(find_running_blender());
    EXPECT_TRUE(found);
    return found &&
           std::any_of(found->begin(), found->end(), [&](const RunningBlender& b) { return b.pid == child->pid; });
  };
  EXPECT_FALSE(listed()) << "a child of ours is not the user's Blender";
  note_user_launched_blender(child->pid, (dir / "blender").string());
  // No invalidation here: the scan stored by the lambda lacks the child, so the note alone must
  // make this lookup show it.
  auto found = run_lookup(find_running_blender());
  ASSERT_TRUE(found);
  auto it = std::find_if(found->begin(), found->end(), [&](const RunningBlender& b) { return b.pid == child->pid; });
  ASSERT_NE(it, found->end());
  EXPECT_EQ(it->exe, (dir / "blender").string());
  ::kill(static_cast<pid_t>(child->pid), SIGKILL);
  platform::facts::wait_child(child->pidfd.get());
  testing::reset();
}

TEST(PortListener, LsofNamesTheListener) {
  EXPECT_EQ(parse_lsof_name("p42\ncblender\n"), "blender");
  EXPECT_EQ(parse_lsof_name("p42\nc\n"), std::nullopt);
  EXPECT_EQ(parse_lsof_name(""), std::nullopt);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The bind asked for port 0, so the system chose a free one; this reads it back for the lookup.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto name = run_lookup(find_port_listener_name(ntohs(addr.sin_port)));
  ::close(fd);
  // The lookup above runs even without lsof; only its answer goes unchecked then.
  if (::access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "lsof is not installed (scripts/bootstrap adds it)";
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace app_lib::core::blender::process
