/*
 * Tests process_lookup on live processes, then process_lookup_in on a hand-written table. The live
 * cases can check only plausible values and stability, while the made-up table pins exact numbers
 * and each of the three possible answers.
 */
#include "platform/facts/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace platform::facts {
namespace {

TEST(ProcessLookup, FindsItselfWithAStartTimeAndMemory) {
  auto info = process_lookup(static_cast<std::uint32_t>(::getpid()));
  auto* found = std::get_if<ProcessFound>(&info);
  ASSERT_NE(found, nullptr);
  // A bound in the year 2017 tells seconds since the epoch from seconds or ticks since boot, which
  // would be far smaller.
  EXPECT_GT(found->start_time, 1'500'000'000u);
  EXPECT_GT(found->resident_bytes, 0u);
  // Asking twice gives the same start time: it names this process.
  auto again = process_lookup(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(std::get<ProcessFound>(again).start_time, found->start_time);
}

TEST(ProcessLookup, AReapedChildIsNotFound) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  // Only after waitpid does the child's entry leave the table; as a zombie it could still be
  // found.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(std::holds_alternative<ProcessNotFound>(process_lookup(static_cast<std::uint32_t>(child))));
  EXPECT_TRUE(std::holds_alternative<ProcessNotFound>(process_lookup(0)));
}

TEST(ProcessLookup, ReadsTheTableFields) {
  test_support::TempDir root;
  std::ofstream(root / "stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n";
  std::filesystem::create_directories(root / "42");
  // A command name with blanks and a parenthesis; start ticks 250 at field 22.
  std::ofstream(root / "42" / "stat")
      << "42 (a) b) S 1 42 42 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 1 0 250 1000 77 18446744073709551615\n";
  std::ofstream(root / "42" / "statm") << "1000 77 10 1 0 50 0\n";
  // The name is "a) b", so parsing must go on from the last ')'; stopping at the first would shift
  // each later field by one.
  auto info = process_lookup_in(root.path(), 42);
  auto* found = std::get_if<ProcessFound>(&info);
  ASSERT_NE(found, nullptr);
  // With 100 ticks per second this is 1700000000 + 2, the half second being dropped.
  EXPECT_EQ(found->start_time, 1700000000u + 250u / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(found->resident_bytes, 77u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

  std::filesystem::create_directories(root / "43");
  // The entry exists but has no ')', so the answer is ProcessNoAnswer; 44 has no folder at all and
  // is ProcessNotFound.
  std::ofstream(root / "43" / "stat") << "43 (broken\n";
  EXPECT_TRUE(std::holds_alternative<ProcessNoAnswer>(process_lookup_in(root.path(), 43)));
  EXPECT_TRUE(std::holds_alternative<ProcessNotFound>(process_lookup_in(root.path(), 44)));
  // A stat past what the kernel writes is not read (sparse, so it costs no disk).
  std::filesystem::create_directories(root / "45");
  std::filesystem::copy_file(root / "42" / "stat", root / "45" / "stat");
  std::filesystem::copy_file(root / "42" / "statm", root / "45" / "statm");
  // One byte over the 4 MiB limit. The valid fields copied from 42 still stand at the front, so
  // size alone decides the result.
  std::filesystem::resize_file(root / "45" / "stat", (4u << 20) + 1);
  EXPECT_TRUE(std::holds_alternative<ProcessNoAnswer>(process_lookup_in(root.path(), 45)));
}

}  // namespace
}  // namespace platform::facts
