// Branch heads moved by several processes over one store directory: of two
// writers that read the same head, exactly one moves it and the other is
// told the branch advanced; a third process resolves the winner by name.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildEnd;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kBranchProbe = QUORREL_VORN_PROBE_PATH;
// The head both racers claim to have read. A branch that was just created has it, or neither move
// could succeed.
const std::string kZero(64, '0');

std::string repeated_hash(char digit) { return std::string(64, digit); }

TEST(VornBranchProcess, RacingProcessesOneMovesTheHead) {
  test_support::TempDir root;
  const std::string dir = root.path().string();
  ProcessOptions opts;
  opts.timeout = 60s;
  auto created = run_process({kBranchProbe, "branch-create", dir, "main"}, opts);
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  // The whole id is compared although the folder is a new one on each run, so an id may depend
  // neither on the path nor on chance.
  EXPECT_EQ(created.out, "id e726318bbc3fd75ac8733a7e030cc35b\n");
  // Names that differ only in case are the same branch, and the error repeats the name as it was
  // typed. expecting() serves this one call: `opts` itself goes on expecting status 0, which the
  // later calls rely on.
  auto again = run_process({kBranchProbe, "branch-create", dir, "Main"}, opts.expecting(ChildEnd::exits_with(1)));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "error Branch Main already exists, use switch instead\n");

  // One of the two ends with status 3, either one: checked below.
  const ProcessOptions racing = opts.expecting(ChildEnd::checked_by_caller());
  // std::launch::async is needed for a race: a deferred call would run at get(), one process after
  // the other.
  auto first = std::async(std::launch::async, [&] {
    return run_process({kBranchProbe, "branch-move", dir, "main", kZero, repeated_hash('a')}, racing);
  });
  auto second = std::async(std::launch::async, [&] {
    return run_process({kBranchProbe, "branch-move", dir, "main", kZero, repeated_hash('b')}, racing);
  });
  auto a = first.get();
  auto b = second.get();
  // The inequality of the two tests is true when exactly one process ended with 0; two winners
  // fail it, and so do two losers.
  ASSERT_TRUE((a.exit_code == 0) != (b.exit_code == 0)) << a.out << a.err << b.out << b.err;
  const auto& loser = a.exit_code == 0 ? b : a;
  // Status 3 sets a lost race apart from other errors, which end with 1 as above.
  EXPECT_EQ(loser.exit_code, 3) << loser.err;
  EXPECT_EQ(loser.out, "error Branch has been advanced by another instance, sync and re-stage to commit\n");
  const std::string winner = a.exit_code == 0 ? repeated_hash('a') : repeated_hash('b');

  auto resolved = run_process({kBranchProbe, "revision-resolve", dir, "main@HEAD"}, opts);
  ASSERT_EQ(resolved.exit_code, 0) << resolved.out << resolved.err;
  // The winner's hash must be the head that was stored, so the loser has not overwritten it after
  // its refusal.
  EXPECT_EQ(resolved.out, "revision " + winner + "\nhistory 1\n");
  auto missing =
      run_process({kBranchProbe, "revision-resolve", dir, "abc123"}, opts.expecting(ChildEnd::exits_with(1)));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out,
            "error Operation not supported: partial revision hash signature \"abc123\" - give the whole 64 character "
            "signature, a revision number, or <branch>@<revision number>\n");
}

// Revision numbers and first-parent offsets read the states another process
// wrote: "main@2" and "main@HEAD~3" name the same revision of a five-line.
TEST(VornBranchProcess, NumbersAndOffsetsResolveAcrossProcesses) {
  test_support::TempDir root;
  const std::string dir = root.path().string();
  ProcessOptions opts;
  opts.timeout = 60s;
  ASSERT_EQ(run_process({kBranchProbe, "branch-create", dir, "main"}, opts).exit_code, 0);
  auto line = run_process({kBranchProbe, "branch-line", dir, "main", "5"}, opts);
  ASSERT_EQ(line.exit_code, 0) << line.out << line.err;
  ASSERT_TRUE(line.out.starts_with("head ")) << line.out;
  // The hash follows the five characters of "head " and is 64 long. The check of the prefix comes
  // first, as substr throws when the text is shorter than its start.
  const std::string head = line.out.substr(5, 64);

  auto latest = run_process({kBranchProbe, "revision-resolve", dir, "main@5"}, opts);
  EXPECT_EQ(latest.out, "revision " + head + "\nhistory 1\n");
  auto numbered = run_process({kBranchProbe, "revision-resolve", dir, "main@2"}, opts);
  ASSERT_EQ(numbered.exit_code, 0) << numbered.out << numbered.err;
  // The head is revision 5, and three parents back from it is 5 - 3 = 2.
  auto offset = run_process({kBranchProbe, "revision-resolve", dir, "main@HEAD~3"}, opts);
  EXPECT_EQ(offset.out, numbered.out);
  // Without this, a resolver that gave the head for every name would pass the comparison above.
  EXPECT_NE(numbered.out, latest.out);

  // Names just outside the five revisions: 6 is one past the head, HEAD~5 would be 5 - 5 = 0, one
  // before the first, and 0 itself is no revision, as numbers start at 1. The error repeats the
  // name as given, not the number it comes to.
  struct Case {
    const char* specifier;
    const char* out;
  } failures[] = {
      {"main@6", "error revision not found: main@6\n"},
      {"main@HEAD~5", "error revision not found: main@HEAD~5\n"},
      {"main@0", "error revision not found: main@0\n"},
  };
  for (const auto& c : failures) {
    auto r = run_process({kBranchProbe, "revision-resolve", dir, c.specifier}, opts.expecting(ChildEnd::exits_with(1)));
    EXPECT_EQ(r.exit_code, 1) << c.specifier;
    EXPECT_EQ(r.out, c.out) << c.specifier;
  }
}

}  // namespace
