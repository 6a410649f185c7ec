/*
 * Checks that the process list leaves out processes that have exited but still hold a pid, first
 * with a made-up proc folder and then with a real unreaped child.
 */
#include "platform/facts/process_list.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/facts/process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace platform::facts {
namespace {

using namespace std::chrono_literals;

void fake_process(const std::filesystem::path& root, int pid, char state, const std::string& comm) {
  std::filesystem::create_directories(root / std::to_string(pid));
  // Laid out so that the parent is 1, the group is the pid, and 250, 1000 and 77 land on fields 22
  // to 24. No `exe` link is made, so the list falls back to `comm`.
  std::ofstream(root / std::to_string(pid) / "stat") << pid << " (" << comm << ") " << state << " 1 " << pid << " "
                                                     << pid << " 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 250 1000 77\n";
  std::ofstream(root / std::to_string(pid) / "comm") << comm << "\n";
}

TEST(ProcessList, LeavesOutProcessesThatHaveEndedButAreNotReaped) {
  test_support::TempDir root;
  fake_process(root.path(), 50, 'S', "Blender");
  fake_process(root.path(), 51, 'Z', "Blender");
  fake_process(root.path(), 52, 'X', "Blender");
  fake_process(root.path(), 53, 'R', "blender");
  auto text = process_list_in(root.path(), ::geteuid());
  ASSERT_TRUE(text);
  // Folder order is not fixed, so lines are compared without order; a multiset still shows a line
  // listed twice.
  std::multiset<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::multiset<std::string>{"50 1 Blender", "53 1 blender"}));
}

TEST(ProcessList, AnUnreapedChildIsNotListed) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Reaps on every way out, a failed ASSERT included, but not before the list has been taken,
  // since reaping would remove the zombie under test.
  struct Reap {
    pid_t pid;
    ~Reap() { ::waitpid(pid, nullptr, 0); }
  } reap{child};
  // The blank keeps pid 12 from matching "123 ", and the check below looks only at line starts, so
  // "512 " does not match either.
  const std::string prefix = std::to_string(child) + " ";
  // Until it is reaped the child stays in the table as a zombie.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // fork may return before the child has exited, so the table is polled until its row is
        // marked ended.
        auto table = process_table();
        if (!table) return false;
        for (const auto& row : *table) {
          if (row.pid == static_cast<std::uint32_t>(child)) return row.ended;
        }
        return false;
      },
      30s));
  auto text = own_process_list();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->starts_with(prefix) || text->find("\n" + prefix) != std::string::npos) << *text;
}

}  // namespace
}  // namespace platform::facts
