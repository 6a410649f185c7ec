// Creating a repository in one process the way the checkpoint store does
// (offline, a 32-digit project id as its name) and opening it in others:
// the files on disk, and the repository lock between processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;

// Creates a repository through a probe process, then opens it from other processes to check what
// is on disk and who may hold it. Created does the setup for each test. The two lock tests run
// blocking children on threads and coordinate through files beside a marker path: ".held" and
// ".waiter" tell the test how far a child has come, and ".release" lets the holder finish. Results
// written by a thread are read only after it is joined.
const std::string kRepositoryProbe = QUORREL_VORN_PROBE_PATH;
const std::string kProjectId = "0123456789abcdef0123456789abcdef";
// Compared literally with the branch the probe reports on opening, so a change in how the initial
// branch gets its id shows up as a failure.
const std::string kMainBranch = "e726318bbc3fd75ac8733a7e030cc35b";

std::string read_repository_file(const fs::path& path) { return test_support::file_text(path); }

std::string repository_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a negative char shifted right would index before the table. The
  // byte 0xe7 gives 14 and 7, hence "e7".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

ProcessOptions options_for(const test_support::TempDir& root) {
  ProcessOptions opts;
  opts.timeout = 120s;
  std::map<std::string, std::string> env;
  // Each run in a test gets the same options, so creator, holder and waiter share one global
  // directory under the temporary root.
  env["VORN_GLOBAL_PATH"] = (root / "global").string();
  env["HOME"] = root.path().string();
  env["PATH"] = "/usr/bin:/bin";
  opts.env = env;
  return opts;
}

// Whether the process has one of the repository's lock files open: the
// stores' locks (claimed first) or the dot directory's own "lock".
bool waits_on_repository(pid_t pid, const fs::path& dot) {
  std::error_code ec;
  // The links under /proc show resolved paths, so the dot directory is resolved as well; otherwise
  // a temporary directory reached through a symlink would never match.
  const fs::path root = fs::canonical(dot, ec);
  // If the process has already gone, opening the listing sets ec and leaves nothing to iterate, so
  // the result is false and the caller's polling goes on.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor can close between being listed and being read. The link then resolves to an
    // empty path, which the filename test skips.
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (target.filename() != "lock") continue;
    // Full paths are compared, because the process may have unrelated files named "lock" open.
    if (target == root / "lock" || target == root / "immutable" / "lock" || target == root / "mutable" / "lock")
      return true;
  }
  return false;
}

// A file that is missing or not yet written gives 0, and with no /proc/0 to list, the waiting
// check simply answers false and tries again.
pid_t read_pid(const fs::path& path) {
  pid_t pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

// Members are initialized in declaration order, so root must stay ahead of tree and opts, which
// are built from it. The outcome of the creation is only stored; each test asserts on it first.
struct Created {
  test_support::TempDir root;
  fs::path tree;
  ProcessOptions opts;
  ProcessResult create;
  Created() : tree(root / "scene.v2"), opts(options_for(root)) {
    fs::create_directories(tree);
    create = run_process({kRepositoryProbe, "repo-create", tree.string(), kProjectId, "--offline"}, opts);
  }
};

TEST(VornRepositoryProcess, OfflineCreateLeavesTheExactFilesAndAnotherProcessOpensIt) {
  Created c;
  ASSERT_EQ(c.create.exit_code, 0) << c.create.out << c.create.err;
  const fs::path dot = c.tree / ".vorn";
  const std::string id = read_repository_file(dot / "id");
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(c.create.out, "created " + repository_hex(id) + " " + kProjectId + " " + c.tree.string() + "\nok\n");
  const std::string instance = read_repository_file(dot / "instance");
  ASSERT_EQ(instance.size(), 16u);
  // The high four bits of byte 6 hold a UUID's version and the top two bits of byte 8 its variant.
  // A byte 0x7a gives 7 and 0x9c gives 2, so this accepts a version 7 UUID.
  EXPECT_EQ(static_cast<unsigned char>(instance[6]) >> 4, 7);
  EXPECT_EQ(static_cast<unsigned char>(instance[8]) >> 6, 2);
  // The whole text is compared, so a changed default, a reordered key or a lost blank line fails.
  EXPECT_EQ(read_repository_file(dot / "config.toml"),
            "[store]\n"
            "max_capacity = 2000000\n"
            "eviction_delay = 30\n"
            "max_size = 10737418240\n"
            "compaction_delay = 50\n"
            "\n"
            "[file]\n"
            "direct_write = false\n"
            "flush_write = false\n"
            "\n"
            "[vfs]\n"
            "vfs_type = \"None\"\n");
  EXPECT_TRUE(fs::is_directory(dot / "immutable"));
  EXPECT_TRUE(fs::is_directory(dot / "mutable"));
  EXPECT_FALSE(fs::exists(dot / "id.tmp"));

  for (const char* access : {"2", "1"}) {
    SCOPED_TRACE(access);
    auto opened = run_process({kRepositoryProbe, "repo-open", c.tree.string(), access}, c.opts);
    ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
    EXPECT_EQ(opened.out, "opening\nopened id=" + repository_hex(id) + " instance=" + repository_hex(instance) +
                              " branch=" + kMainBranch + "\n");
  }
  // Opening twice must not have issued a new instance id.
  EXPECT_EQ(read_repository_file(dot / "instance"), instance);

  auto again = run_process({kRepositoryProbe, "repo-create", c.tree.string(), kProjectId, "--offline"},
                           c.opts.expecting(test_support::ChildEnd::exits_with(1)));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "error Repository already exist in path " + c.tree.string() + "\n");
}

TEST(VornRepositoryProcess, SecondOpenWaitsForTheFirstToLetGo) {
  Created c;
  ASSERT_EQ(c.create.exit_code, 0) << c.create.out << c.create.err;
  const fs::path marker = c.root / "marker";
  ProcessResult holder, waiter;
  std::thread hold([&] {
    holder = run_process({kRepositoryProbe, "repo-open", c.tree.string(), "2", "hold", marker.string()}, c.opts);
  });
  // The waiter starts only once the holder reports that it has the repository; started together,
  // either could win.
  const bool held = test_support::eventually([&] { return fs::exists(marker.string() + ".held"); }, 60s);
  std::thread wait([&] {
    waiter = run_process({kRepositoryProbe, "repo-open", c.tree.string(), "1", "check", marker.string()}, c.opts);
  });
  // The waiter is known to wait once it has one of the repository's lock files open.
  const bool announced = test_support::eventually([&] { return fs::exists(marker.string() + ".waiter"); }, 60s);
  const bool waiting =
      announced &&
      test_support::eventually(
          [&] { return waits_on_repository(read_pid(marker.string() + ".waiter"), c.tree / ".vorn"); }, 60s);
  // Written even if an earlier wait timed out, so that the holder can finish and be joined. The
  // fatal assertions come after both joins because returning with a joinable std::thread ends the
  // whole program.
  std::ofstream(marker.string() + ".release") << "go\n";
  hold.join();
  wait.join();
  ASSERT_TRUE(held) << holder.out << holder.err;
  EXPECT_TRUE(waiting) << waiter.out << waiter.err;
  EXPECT_EQ(holder.exit_code, 0) << holder.out << holder.err;
  ASSERT_EQ(waiter.exit_code, 0) << waiter.out << waiter.err;
  // The waiter got the repository only after the holder had written its marker.
  EXPECT_NE(waiter.out.find(" marker=1 "), std::string::npos) << waiter.out;
}

TEST(VornRepositoryProcess, KilledHolderReleasesTheRepository) {
  Created c;
  ASSERT_EQ(c.create.exit_code, 0) << c.create.out << c.create.err;
  const fs::path marker = c.root / "marker";
  ProcessResult holder;
  std::thread hold([&] {
    holder = run_process({kRepositoryProbe, "repo-open", c.tree.string(), "2", "hold", marker.string()},
                         c.opts.expecting(test_support::ChildEnd::killed_by(SIGKILL)));
  });
  const bool held = test_support::eventually([&] { return fs::exists(marker.string() + ".held"); }, 60s);
  // SIGKILL cannot be caught, so the holder runs no cleanup of its own and the repository is freed
  // only by the kernel closing its descriptors.
  if (held) ::kill(read_pid(marker.string() + ".held"), SIGKILL);
  hold.join();
  ASSERT_TRUE(held) << holder.out << holder.err;
  EXPECT_EQ(holder.term_signal, SIGKILL);
  auto opened = run_process({kRepositoryProbe, "repo-open", c.tree.string(), "2", "check", marker.string()}, c.opts);
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  // The holder was never released, so it died before writing its marker, and the new process opens
  // the repository and finds none.
  EXPECT_NE(opened.out.find(" marker=0 "), std::string::npos) << opened.out;
}

}  // namespace
