/*
 * Tests the exit wait against real child processes, and the scene lookup against files in a
 * temporary folder. The wait runs on a manual clock that drive() moves one poll at a time, so
 * fifteen seconds pass on that clock without being slept through. Child stands in for a Blender
 * that obeys or ignores SIGTERM. The remaining cases pin the log text and the JSON sent for
 * outcomes and errors.
 */
#include "src/core/blender/restart.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/core/runtime.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::restart {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using namespace std::chrono_literals;

// A child that waits for signals; with `ignore_term` SIGTERM does nothing.
// A thread reaps it, so an ended child does not linger as a zombie.
struct Child {
  explicit Child(bool ignore_term) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      // Must come before the byte is written: a SIGTERM sent by the test before this took effect
      // would end a child meant to survive it.
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      // The child stays in this loop until a signal ends it, so it never returns into the test
      // program.
      for (;;) ::pause();
    }
    // Only once its signal handling is set up.
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The pid is copied into the thread, which then does not touch the object's own field.
    reaper = std::thread([p = pid] { ::waitpid(p, nullptr, 0); });
  }
  // SIGKILL cannot be ignored, so a child still waiting ends here too and the reaper's waitpid
  // returns. Without it the join would block.
  ~Child() {
    ::kill(pid, SIGKILL);
    reaper.join();
  }
  // Signal 0 only tests whether the pid exists. It still succeeds on a zombie, so this turns true
  // only after the reaper has collected the child.
  bool gone() const {
    return test_support::eventually([&] { return ::kill(pid, 0) != 0; });
  }
  pid_t pid = 0;
  std::thread reaper;
};

// Moves the clock a poll interval at a time until the wait ends; answers
// the wait's result and how far the clock moved. Each step waits for the
// wait's own poll: a task of an earlier case of the program may sleep on the
// clock too.
std::pair<bool, pa::Duration> drive(pa::ManualClock& clock, pa::JoinHandle<bool>& wait,
                                    const std::function<void(pa::Duration)>& at = {}) {
  const auto start = clock.now();
  while (!wait.is_finished()) {
    const auto poll = clock.now() + kPollInterval;
    // On a timeout the loop looks again at whether the wait has finished, instead of moving the
    // clock with no poll asleep.
    if (!clock.wait_for_deadline(poll, poll, 2s)) continue;
    clock.advance(kPollInterval);
    // Runs after the clock has moved, so the woken poll may already be under way beside it.
    if (at) at(clock.now() - start);
  }
  auto r = async_runtime().block_on(wait.join());
  // A failed join or a missing result counts as not exited, the same as a false answer.
  return {r && *r && **r, clock.now() - start};
}

TEST(BlenderRestartWait, BlenderIgnoringSigtermIsLeftRunningAfterFifteenSeconds) {
  Child stubborn(/*ignore_term=*/true);
  // The test sends the signal itself, as wait_for_exit only watches.
  ASSERT_EQ(::kill(stubborn.pid, SIGTERM), 0);
  pa::ManualClock clock;
  // In place before the wait is spawned, so its deadline and its sleeps use the same manual clock.
  pa::ClockOverride use(clock);
  auto wait = async_runtime().spawn(wait_for_exit({static_cast<std::uint32_t>(stubborn.pid)}, clock.now() + kExitWait));
  auto [exited, moved] = drive(clock, wait);
  EXPECT_FALSE(exited);
  // Exactly 60 steps of 250 ms: one poll fewer or more would change the sum.
  EXPECT_EQ(moved, kExitWait);
  EXPECT_EQ(::kill(stubborn.pid, 0), 0) << "never killed";
}

TEST(BlenderRestartWait, TwoBlendersExitingAtDifferentTimesAreBothAwaited) {
  Child quick(/*ignore_term=*/false);
  // Ignores SIGTERM so that nothing but the SIGKILL below can end it.
  Child slow(/*ignore_term=*/true);
  ::kill(quick.pid, SIGTERM);
  // Already reaped when the wait starts, so its first check drops it and only the slow one
  // remains.
  ASSERT_TRUE(quick.gone());
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  auto wait = async_runtime().spawn(wait_for_exit(
      {static_cast<std::uint32_t>(quick.pid), static_cast<std::uint32_t>(slow.pid)}, clock.now() + kExitWait));
  bool ended_slow = false;
  auto [exited, moved] = drive(clock, wait, [&](pa::Duration elapsed) {
    // First true on the twelfth step, 12 x 250 ms. The flag keeps later steps from signalling a
    // pid that has been reaped.
    if (elapsed >= 3s && !ended_slow) {
      ended_slow = true;
      ::kill(slow.pid, SIGKILL);
      ASSERT_TRUE(slow.gone());
    }
  });
  EXPECT_TRUE(exited);
  // Only bounds are checked, because the poll woken at 3 s may run before or after the kill and so
  // may need another round.
  EXPECT_GE(moved, 3s);
  EXPECT_LT(moved, kExitWait);
}

TEST(BlenderRestartScene, RecentFilesFallback) {
  test_support::TempDir home;
  const fs::path scene = home / "a.blend";
  std::ofstream(scene) << "x";
  const fs::path gone = home / "deleted.blend";
  fs::create_directories(home / "config/blender/4.2/config");
  fs::create_directories(home / "config/blender/4.10/config");
  fs::create_directories(home / "config/blender/notes");
  // Blank lines come first here to show that they are skipped.
  std::ofstream(home / "config/blender/4.2/config/recent-files.txt") << "\n   \n" << scene.string() << "\n";
  // The first entry is missing and the second exists, so a lookup that read on past the first
  // would wrongly find a scene.
  std::ofstream(home / "config/blender/4.10/config/recent-files.txt") << gone.string() << "\n"
                                                                      << scene.string() << "\n";
  test_support::EnvOverride env;
  // An empty variable counts as unset, which sends the lookup to the version folders.
  env.set("XDG_CONFIG_HOME", (home / "config").string()).set(kUserConfigVariable, "");

  EXPECT_EQ(highest_version_dir(home / "config/blender"), home / "config/blender/4.10");
  EXPECT_EQ(recent_scene(std::pair{4u, 2u}), scene) << "the running version's folder first";
  EXPECT_EQ(recent_scene(std::nullopt), std::nullopt) << "a deleted first line gives no scene";
  // There is no 3.6 folder, so 4.10 is used, and its deleted first entry gives none.
  EXPECT_EQ(recent_scene(std::pair{3u, 6u}), std::nullopt) << "a missing version folder falls back to the highest";

  env.set(kUserConfigVariable, (home / "config/blender/4.2/config").string());
  EXPECT_EQ(recent_scene(std::nullopt), scene);

  // The list is read up to 1 MiB: a file of that size still gives its first
  // path, one byte more gives none (nor is it held whole).
  const std::string head = scene.string() + "\n";
  for (const auto& [size, expected] : {std::pair{std::size_t{1} << 20, std::optional<fs::path>(scene)},
                                       std::pair{(std::size_t{1} << 20) + 1, std::optional<fs::path>()}}) {
    fs::create_directories(home / "large");
    // Newlines pad the file to the exact size. They read as blank lines, so the two files differ
    // in nothing but length.
    std::ofstream(home / "large" / "recent-files.txt", std::ios::trunc)
        << head << std::string(size - head.size(), '\n');
    env.set(kUserConfigVariable, (home / "large").string());
    EXPECT_EQ(recent_scene(std::nullopt), expected) << size;
  }
}

TEST(BlenderRestartLog, PathsShowFileNamesOnly) {
  EXPECT_EQ(log_path(std::nullopt), "<none>");
  EXPECT_EQ(log_path(fs::path("/home/u/secret/castle.blend")), "castle.blend");
  EXPECT_EQ(log_path(fs::path("/home/u/")), "<unnamed>");
}

TEST(BlenderRestartJson, OutcomesAndErrors) {
  EXPECT_EQ(RestartOutcome{RestartOutcome::Kind::launched}.to_json().dump(), R"({"outcome":"launched"})");
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ((RestartOutcome{RestartOutcome::Kind::needs_confirmation, std::nullopt}.to_json().dump()),
            R"({"outcome":"needs_confirmation","scene_path":null})");
  EXPECT_EQ((RestartOutcome{RestartOutcome::Kind::restarted, "/s.blend", true}.to_json().dump()),
            R"({"outcome":"restarted","scene_path":"/s.blend","saved":true})");
  EXPECT_EQ(RestartOutcome{RestartOutcome::Kind::still_running}.to_json().dump(), R"({"outcome":"still_running"})");
  EXPECT_EQ((RestartError{RestartError::Code::scan_unavailable, "m"}.to_json().dump()),
            R"({"code":"scan_unavailable","message":"m"})");
}

}  // namespace
}  // namespace app_lib::core::blender::restart
