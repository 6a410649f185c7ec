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
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kProbe = QUORREL_VORN_PROBE_PATH;
const std::string kZero(64, '0');

std::string hash_of(char digit) { return std::string(64, digit); }

TEST(VornBranchProcess, RacingProcessesOneMovesTheHead) {
  test_support::TempDir root;
  const std::string dir = root.path().string();
  ProcessOptions opts;
  opts.timeout = 60s;
  auto created = run_process({kProbe, "branch-create", dir, "main"}, opts);
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  EXPECT_EQ(created.out, "id e726318bbc3fd75ac8733a7e030cc35b\n");
  auto again = run_process({kProbe, "branch-create", dir, "Main"}, opts);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "error Branch Main already exists, use switch instead\n");

  auto first = std::async(std::launch::async, [&] {
    return run_process({kProbe, "branch-move", dir, "main", kZero, hash_of('a')}, opts);
  });
  auto second = std::async(std::launch::async, [&] {
    return run_process({kProbe, "branch-move", dir, "main", kZero, hash_of('b')}, opts);
  });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE((a.exit_code == 0) != (b.exit_code == 0)) << a.out << a.err << b.out << b.err;
  const auto& loser = a.exit_code == 0 ? b : a;
  EXPECT_EQ(loser.exit_code, 3) << loser.err;
  EXPECT_EQ(loser.out, "error Branch has been advanced by another instance, sync and re-stage to commit\n");
  const std::string winner = a.exit_code == 0 ? hash_of('a') : hash_of('b');

  auto resolved = run_process({kProbe, "revision-resolve", dir, "main@HEAD"}, opts);
  ASSERT_EQ(resolved.exit_code, 0) << resolved.out << resolved.err;
  EXPECT_EQ(resolved.out, "revision " + winner + "\nhistory 1\n");
  auto missing = run_process({kProbe, "revision-resolve", dir, "abc123"}, opts);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out,
            "error Operation not supported: partial revision hash signature \"abc123\" - give the whole 64 character "
            "signature, a revision number, or <branch>@<revision number>\n");
}

}  // namespace
