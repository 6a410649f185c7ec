/*
 * Checks version parsing and path order as plain tables, then runs the search against small
 * executables placed in a temporary folder. The Search fixture owns a runtime with two workers and
 * drives each coroutine to its end with block_on(). The timeout case replaces the clock, so it
 * needs no real waiting.
 */
#include "src/core/byo_claude/detect.h"

#include <gtest/gtest.h>

#include "platform/async/async.h"
#include "src/core/byo_claude/test_cli.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_claude::detect {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using json = nlohmann::json;

// The table covers both sides of the 2.1.330 boundary, a suffix after the patch, missing or
// non-numeric parts, empty output and an overflowing first word that must not hide the valid
// second one.
TEST(ParseVersion, FirstWordThatReadsAsAVersion) {
  struct Case {
    std::string output;
    std::optional<Version> expected;
  } cases[] = {
      {"2.1.330 (Claude Code)\n", Version{2, 1, 330}},
      {"2.1.329 (Claude Code)", Version{2, 1, 329}},
      {"vvv3.0.0", Version{3, 0, 0}},
      {"claude 2.1.330-beta.1", Version{2, 1, 330}},
      {"2.1", std::nullopt},
      {"2.1.x", std::nullopt},
      {"", std::nullopt},
      {"99999999999.1.1 2.1.400", Version{2, 1, 400}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.output), c.expected) << c.output;
}

// In the first case "relative/bin" and the empty entry are dropped, and both spellings of
// /usr/local/bin fall together with the fixed place, so only /opt/x adds something new.
TEST(CandidatePaths, FixedPlacesFirstThenPathWithoutRepeats) {
  struct Case {
    std::string name;
    std::optional<fs::path> home;
    std::optional<std::string> path;
    std::vector<fs::path> expected;
  } cases[] = {
      {"home and path",
       fs::path("/home/u"),
       "/usr/local/bin:relative/bin::/usr//local/bin:/opt/x",
       {"/home/u/.local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/opt/x/claude"}},
      {"no home, no path", std::nullopt, std::nullopt, {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}},
      {"home repeated on path",
       fs::path("/h"),
       "/h/.local/bin:/bin",
       {"/h/.local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/bin/claude"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_paths(c.home, c.path), c.expected) << c.name;
}

class Search : public testing::Test {
 protected:
  // Blocks the test's own thread until the coroutine has finished on the runtime, so the cases
  // read as synchronous code.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt.handle().block_on(std::move(body)).value();
  }
  std::optional<FoundCli> search(std::vector<fs::path> candidates) {
    return run(find_claude_among(std::move(candidates)));
  }

  pa::Runtime rt = pa::Runtime::create({.name = "byo-detect-test", .worker_threads = 2}).value();
  test_support::TempDir dir;
};

TEST_F(Search, FirstSupportedWinsElseTheFirstThatAnswered) {
  auto old_home = test_cli::place_fake(dir / "home", "VERSION=2.1.329");
  auto old_other = test_cli::place_fake(dir / "other", "VERSION=1.0.0");
  auto current = test_cli::place_fake(dir / "brew", "VERSION=2.1.330");
  // The walk goes: 2.1.329 answers and becomes the fallback, the missing file is passed over,
  // 1.0.0 does not replace the fallback, and 2.1.330 is supported and ends the search.
  auto found = search({old_home, dir / "missing" / "claude", old_other, current});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, current);
  // The extra parentheses are needed: the preprocessor would split the macro's arguments at the
  // commas inside the braces.
  EXPECT_EQ(detection_of(found), (json{{"installed", true}, {"supported", true}, {"version", "2.1.330"}}));

  // With no supported candidate left, the fallback comes back, and detection reports it as
  // installed but not supported.
  found = search({old_home, old_other});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, old_home);
  EXPECT_EQ(detection_of(found), (json{{"installed", true}, {"supported", false}, {"version", "2.1.329"}}));
  EXPECT_EQ(detection_of(std::nullopt), (json{{"installed", false}, {"supported", false}, {"version", nullptr}}));
}

TEST_F(Search, CandidatesThatDoNotAnswerWellAreSkipped) {
  const auto good = test_cli::place_fake(dir / "good", "VERSION=2.2.0");
  // A right version is not enough. The second script prints it to stderr, which the probe does not
  // parse; the third prints it to stdout but exits with 1; the fourth succeeds without any word
  // that reads as a version.
  const fs::path skipped[] = {
      test_cli::place_fake(dir / "flood", "FLOOD=1"),
      test_cli::place_script(dir / "stderr" / "claude", "echo 2.1.330 >&2"),
      test_cli::place_script(dir / "failing" / "claude", "echo 2.1.330; exit 1"),
      test_cli::place_script(dir / "wordless" / "claude", "echo Claude Code"),
  };
  for (const auto& p : skipped) {
    // The bad candidate stands first, so finding `good` shows that the search went on past it.
    auto found = search({p, good});
    ASSERT_TRUE(found) << p;
    EXPECT_EQ(found->path, good) << p;
  }
  EXPECT_FALSE(search({dir / "nothing" / "claude", skipped[0]}));
  // A symbolic link to the executable counts.
  fs::create_directories(dir / "linked");
  fs::create_symlink(good, dir / "linked" / "claude");
  auto found = search({dir / "linked" / "claude"});
  ASSERT_TRUE(found);
  // The path reported is the link as it was searched, not its target.
  EXPECT_EQ(found->path, dir / "linked" / "claude");
}

TEST_F(Search, BoundedOutputEndsAHangingChildAtItsLimit) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  // exec replaces the shell, so the sleeping process is the child itself and no grandchild is left
  // holding the output pipes.
  auto hang = test_cli::place_script(dir / "hang" / "claude", "exec sleep 600");
  Command cmd = base_command(hang, {{"PATH", "/usr/bin:/bin"}}, std::nullopt);
  // Computed before the spawn and while the manual clock stands still, so it equals the deadline
  // the task will set. The clock may be advanced only after that deadline is registered; otherwise
  // the task would start its 15 seconds from the later time and the join would hang.
  const auto limit = clock.now() + std::chrono::seconds(15);
  auto pending = rt.handle().spawn(bounded_output(cmd, std::chrono::seconds(15)));
  // Its own limit: a task an earlier case of this process left may sleep on
  // the clock as well.
  ASSERT_TRUE(clock.wait_for_deadline(limit, limit));
  clock.advance(std::chrono::seconds(15));
  auto ended = rt.handle().block_on(pending.join());
  ASSERT_TRUE(ended && *ended);
  // Three layers are unwrapped: the block_on() result, the join, and then the Outcome, which must
  // hold the error.
  ASSERT_FALSE(**ended);
  EXPECT_EQ(code((*ended)->error()), "timeout");
}

TEST_F(Search, TheRealCliIsFoundButTooOld) {
  if (!test_cli::real_cli_present()) GTEST_SKIP() << "the real Claude Code CLI is not installed (scripts/bootstrap)";
  fs::create_directories(dir / "bin");
  fs::create_symlink(QUORREL_CLAUDE_PEER_PATH, dir / "bin" / "claude");
  auto found = search({dir / "bin" / "claude"});
  // The expected version is that of the CLI the link points to, so this line has to change when
  // that CLI does.
  EXPECT_EQ(detection_of(found), (json{{"installed", true}, {"supported", false}, {"version", "2.1.328"}}));
}

}  // namespace
}  // namespace app_lib::core::byo_claude::detect
