// The revision library's file lock, atomic writes, runtimes, I/O settings and
// allocator switch, seen from outside: each case runs the vorn_probe helper
// as a separate process.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Runs the probe executable in child processes and checks how each one ends, what it prints and
// which files it leaves. Cases reach it through run_io_probe, whose environment comes from
// env_with, or, where the working directory matters, through a shell handed to run_process. The
// lock cases contend for one file with RawLock in this process, so their order of taking, starting
// and releasing decides what the child sees. The atomic write cases end the child part way and
// compare the file with kOld and kNew. The settings and allocator cases vary environment variables
// and compare the printed lines, so a change in the probe's wording shows up here as a failure.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildEnd;
using test_support::ProcessOptions;

using test_support::ProcessResult;
using test_support::run_process;

const std::string kIoProbe = QUORREL_VORN_PROBE_PATH;

// Our environment without the library's variables, plus `set`.
std::map<std::string, std::string> env_with(const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // The rfind at position 0 is a prefix test. Dropping these names keeps settings in the
    // developer's own shell from changing what a case observes.
    if (eq == std::string::npos || kv.rfind("VORN_", 0) == 0) continue;
    // Only the first '=' splits the entry: "A=b=c" gives the name A and the value "b=c".
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Named but empty: the library's own ceiling (none), not the one
  // run_process gives a child that names none.
  env["VORN_MAX_THREADS"] = "";
  // Applied last, so a case can replace the empty VORN_MAX_THREADS above with a limit of its own.
  for (const auto& [k, v] : set) env[k] = v;
  return env;
}

// `args` follow the probe's path on the command line. A case whose child is meant to be killed, or
// to run past `timeout`, has to pass its own `expect`, since the default is a normal exit with
// status 0.
ProcessResult run_io_probe(const std::vector<std::string>& args, const std::map<std::string, std::string>& set = {},
                           std::chrono::milliseconds timeout = 30s, const ChildEnd& expect = ChildEnd::exits_with(0)) {
  std::vector<std::string> argv{kIoProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.env = env_with(set);
  opts.timeout = timeout;
  opts.expect = expect;
  return run_process(argv, opts);
}

std::string read_io_file(const fs::path& p) { return test_support::file_text(p); }

// A flock of our own on the lock file, through its own open file description.
class RawLock {
 public:
  // O_CREAT lets a test open the file before any probe has made it. O_CLOEXEC keeps the descriptor
  // out of the probes: an inherited copy would share this open file description, and with it the
  // lock.
  explicit RawLock(const fs::path& p) : fd_(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
  ~RawLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // LOCK_NB makes a held lock return at once instead of blocking the test. The result is also
  // false when the constructor's open failed.
  bool try_lock() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  void unlock() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

// --- advisory lock ------------------------------------------------------------------------

TEST(VornLockAcrossProcesses, SingleAttemptSeesAnotherProcessHoldingIt) {
  test_support::TempDir tmp;
  RawLock ours(tmp / "lock");
  // Taken before the probe starts, so the child's single attempt has only one possible answer.
  ASSERT_TRUE(ours.try_lock());
  auto held = run_io_probe({"lock-try", (tmp / "lock").string()});
  EXPECT_EQ(held.exit_code, 0);
  EXPECT_EQ(held.out, "held-elsewhere\n");
  // The file stays in place after this. The second probe shows that it is the flock that counts,
  // not the presence of the file.
  ours.unlock();
  auto free = run_io_probe({"lock-try", (tmp / "lock").string()});
  EXPECT_EQ(free.out, "acquired\n");
}

TEST(VornLockAcrossProcesses, WaiterGetsItWhenTheHolderLetsGo) {
  test_support::TempDir tmp;
  RawLock ours(tmp / "lock");
  ASSERT_TRUE(ours.try_lock());
  // Ordering, not elapsed time: the lock is let go only once the child has
  // found it held and says it waits, and the child must never report the
  // lock before that.
  std::atomic<std::int64_t> unlocked_at{0};
  // Written by the releaser thread and checked after the join, so a wait that ran out of time is
  // told apart from one that saw the marker file.
  std::atomic<bool> saw_waiting{false};
  // The release needs its own thread because run_io_probe returns only when the child has ended,
  // and the child ends only once the lock is free.
  std::thread releaser([&] {
    saw_waiting = test_support::eventually([&] { return fs::exists(tmp / "lock.waiting"); }, 30s);
    // Stamped before the unlock. Stamped after it, the child could take the lock and exit first,
    // and the comparison at the end would fail although the order was right.
    unlocked_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ours.unlock();
  });
  auto waited = run_io_probe({"lock-wait", (tmp / "lock").string()});
  const auto returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  releaser.join();
  ASSERT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_TRUE(saw_waiting.load()) << waited.out;
  // Only the start is compared, since the time printed after "acquired after " differs from run to
  // run. The order of the two lines shows that the child first found the lock held.
  ASSERT_EQ(waited.out.rfind("held-elsewhere\nacquired after ", 0), 0u) << waited.out;
  ASSERT_NE(unlocked_at.load(), 0);
  EXPECT_GE(returned_at, unlocked_at.load());
}

TEST(VornLockAcrossProcesses, AKilledHolderReleasesTheLock) {
  test_support::TempDir tmp;
  ProcessResult holder;
  // `holder` is filled in by this thread and read only after the join.
  std::thread run([&] {
    holder = run_io_probe({"lock-hold", (tmp / "lock").string(), "60000"}, {}, 30s, ChildEnd::killed_by(SIGKILL));
  });
  // The holder writes its process id beside the lock once it holds it.
  const bool announced = test_support::eventually([&] { return fs::exists(tmp / "lock.held"); }, 30s);
  pid_t pid = 0;
  if (announced) std::ifstream(tmp / "lock.held") >> pid;
  RawLock ours(tmp / "lock");
  // A false try_lock could also mean a failed open. The successful try_lock on the same object at
  // the end rules that out.
  const bool saw_held = announced && !ours.try_lock();
  // The pid is still 0 when none was read, and kill with 0 would signal the test's own process
  // group.
  if (pid > 0) ::kill(pid, SIGKILL);
  run.join();
  ASSERT_TRUE(announced) << holder.err;
  EXPECT_TRUE(saw_held);
  EXPECT_EQ(holder.term_signal, SIGKILL);
  EXPECT_TRUE(ours.try_lock());  // the system dropped the lock with the process
}

// --- atomic writes --------------------------------------------------------------------------

const std::string kOld(256 * 1024, 'A');
// Same length as kOld but with no byte in common, so neither size nor a partial overlap can hide a
// mix: 128 KiB of 'A' followed by 128 KiB of 'B' equals neither string.
const std::string kNew(256 * 1024, 'B');

// The rename is the turning point. A child killed at any step listed before it must leave the old
// content under the final name, and one killed after it the new content, even when the folder has
// not been synced yet.
TEST(VornAtomicWriteCrash, KilledBetweenStepsLeavesOldOrNew) {
  struct Case {
    std::string step;
    const std::string* want;
  } cases[] = {
      {"opened", &kOld},        {"mid-write", &kOld},    {"file-sync", &kOld},
      {"before-rename", &kOld}, {"after-rename", &kNew}, {"dir-sync", &kNew},
  };
  for (const Case& c : cases) {
    test_support::TempDir tmp;
    // The test sends no signal itself. The child has to end by SIGKILL at the step named in its
    // arguments.
    auto r = run_io_probe({"atomic-kill", tmp.path().string(), c.step}, {}, 30s, ChildEnd::killed_by(SIGKILL));
    EXPECT_EQ(r.term_signal, SIGKILL) << c.step << ": " << r.out << r.err;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 256 KiB.
    EXPECT_TRUE(read_io_file(tmp / "bucket") == *c.want) << c.step;
  }
}

TEST(VornAtomicWriteCrash, KilledAtAnyMomentLeavesAWholeFile) {
  // Each value is the child's time limit and so the moment it is stopped. The spread lets the end
  // fall at different points of the write loop.
  for (int ms : {25, 45, 70, 100, 140, 190, 250}) {
    test_support::TempDir tmp;
    auto r = run_io_probe({"atomic-loop", tmp.path().string()}, {}, std::chrono::milliseconds(ms),
                          ChildEnd::runs_past_its_limit());
    EXPECT_TRUE(r.timed_out) << ms;
    if (!fs::exists(tmp / "bucket")) continue;  // killed before the first rename
    const std::string content = read_io_file(tmp / "bucket");
    EXPECT_TRUE(content == kOld || content == kNew)
        << "mixed or partial file after " << ms << " ms: " << content.size() << " bytes";
  }
}

// --- settings read at start-up -----------------------------------------------------------------

// The warnings go to the library's log, never straight to standard error.
TEST(VornIoSettings, BackendWarnings) {
  // An unset variable (nullopt) and one set to an empty string are separate rows. The rows also
  // pin letter case: "AUTO" and "Psync" are accepted, and "Uring" is reported in lower case.
  struct Case {
    std::optional<std::string> value;
    std::string logged;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"auto", ""},
      {"AUTO", ""},
      {"Psync", ""},
      {"Uring",
       "log vorn_io::driver: vorn-io: unsupported VORN_IO_BACKEND \"uring\" (supported: auto, psync); using the "
       "probed backend instead\n"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value) env["VORN_IO_BACKEND"] = *c.value;
    auto r = run_io_probe({"io-env"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "") << c.value.value_or("<unset>");
    // The expected log text must be followed directly by "pool_max=". With an empty `logged` the
    // output has to begin with "pool_max=", which also proves that no warning came first.
    EXPECT_TRUE(r.out.starts_with(c.logged + "pool_max=")) << c.value.value_or("<unset>") << ": " << r.out;
    EXPECT_NE(r.out.find(" ok"), std::string::npos) << r.out;
  }
}

TEST(VornIoSettings, PoolSizeWarnings) {
  // Asked of a probe with no setting rather than written down as a number. It is the complete
  // output, so it can be appended to a warning as it stands.
  const std::string default_size = run_io_probe({"io-env"}).out;
  auto line = [](const std::string& text) {
    return "log vorn_base::runtime::budget: vorn-io: " + text + "; using the default pool size instead\n";
  };
  struct Case {
    std::string value;
    std::string out;  // "" for the default size
    std::string logged;
  } cases[] = {
      {" 8 ", "pool_max=8 ok\n", ""},
      {"+8", "pool_max=8 ok\n", ""},
      {"128", "pool_max=128 ok\n", ""},
      {"129", "", line("VORN_IO_POOL_THREADS of 129 exceeds the 128-thread ceiling")},
      {"0", "", line("VORN_IO_POOL_THREADS must be at least 1; a pool of 0 threads runs nothing")},
      {"abc", "",
       line("unsupported VORN_IO_POOL_THREADS \"abc\": invalid digit found in string (expected a whole number of "
            "threads)")},
      {"  ", "",
       line("unsupported VORN_IO_POOL_THREADS \"  \": cannot parse integer from empty string (expected a whole "
            "number of threads)")},
  };
  for (const Case& c : cases) {
    auto r = run_io_probe({"io-env"}, {{"VORN_IO_POOL_THREADS", c.value}});
    EXPECT_EQ(r.err, "") << "'" << c.value << "'";
    // For "129" this is the warning followed by the whole default output; for "+8" it is just
    // "pool_max=8 ok\n". Exact equality also catches an unexpected extra warning.
    EXPECT_EQ(r.out, c.logged + (c.out.empty() ? default_size : c.out)) << "'" << c.value << "'";
  }
}

TEST(VornRuntimes, BudgetAndObsoleteVariables) {
  // A limit of 8 leaves every pool its floor of 2, on any machine.
  auto r = run_io_probe({"runtime"}, {{"VORN_MAX_THREADS", "8"}, {"VORN_WORKER_THREADS", "4"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "log vorn_base::runtime: VORN_WORKER_THREADS is no longer used, size the runtime with VORN_MAX_THREADS\n"
            "core_workers=2 net_workers=2 pool_max=2\n");

  auto net = run_io_probe({"runtime"}, {{"VORN_NET_THREADS", "1"}});
  // The spaces on both sides keep a count such as 10 or 12 from matching.
  EXPECT_NE(net.out.find(" net_workers=1 "), std::string::npos) << net.out;
  EXPECT_EQ(net.out.find("log "), std::string::npos) << net.out;

  // VORN_NET_THREADS matches the run above, so the limit is the only difference: "0" here, empty
  // there.
  auto invalid = run_io_probe({"runtime"}, {{"VORN_MAX_THREADS", "0"}, {"VORN_NET_THREADS", "1"}});
  EXPECT_EQ(invalid.out, net.out);  // "0" is no limit
}

// --- allocator switch -------------------------------------------------------------------------

// Under a sanitizer operator new is the sanitizer's whatever the choice, so
// only the choice itself is checked there.
std::string kit_new(std::string line) {
  // 12 is the length of "new_in_kit=1". The line must contain that text, since replace throws when
  // find returns npos.
  if (test_support::kSanitizerBuild) line.replace(line.find("new_in_kit=1"), 12, "new_in_kit=0");
  return line;
}

// With no VORN_ALLOCATOR a sanitizer build takes the system allocator, the only
// one the sanitizers can watch.
std::string default_choice(std::string line) {
  // Replaces 16 characters, the allocator's name included: "kit new_in_kit=1 tracking=0 stats=0"
  // becomes "system new_in_kit=0 tracking=0 stats=0".
  if (test_support::kSanitizerBuild) line.replace(line.find("kit new_in_kit=1"), 16, "system new_in_kit=0");
  return line;
}

TEST(VornAllocator, SelectionFromTheEnvironment) {
  // The rows fix how values are read. "system" is matched with its letter case and anywhere in the
  // value, so "System" keeps the kit while "nosystemhere" leaves it. Statistics stay off for an
  // empty value and for exactly "0", but "00" turns them on.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, default_choice("kit new_in_kit=1 tracking=0 stats=0\n")},
      {{{"VORN_ALLOCATOR", "system"}}, "system new_in_kit=0 tracking=0 stats=0\n"},
      {{{"VORN_ALLOCATOR", "System"}}, kit_new("kit new_in_kit=1 tracking=0 stats=0\n")},
      {{{"VORN_ALLOCATOR", "nosystemhere"}}, "system new_in_kit=0 tracking=0 stats=0\n"},
      {{{"VORN_MEMORY_STATS", "00"}}, default_choice("kit new_in_kit=1 tracking=0 stats=1\n")},
      {{{"VORN_MEMORY_STATS", "0"}}, default_choice("kit new_in_kit=1 tracking=0 stats=0\n")},
      {{{"VORN_MEMORY_STATS", ""}}, default_choice("kit new_in_kit=1 tracking=0 stats=0\n")},
  };
  for (const Case& c : cases) {
    auto r = run_io_probe({"alloc-select"}, c.env);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(VornAllocator, StatisticsCountLiveAndPeakBytes) {
  auto r = run_io_probe({"alloc-stats"}, {{"VORN_MEMORY_STATS", "1"}, {"VORN_ALLOCATOR", "system"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "delta=100 back=1 peak_ok=1");
  EXPECT_NE(r.out.find("\nmemory: held "), std::string::npos);
}

struct DumpRecord {
  uint64_t timestamp, address, size, slots;
  uint64_t stack[8];
};
// Twelve 64-bit words, 4 fields and 8 stack entries, make 96 bytes. read_dump copies file bytes
// straight over the struct, so a changed layout must stop the build.
static_assert(sizeof(DumpRecord) == 96);

std::vector<DumpRecord> read_dump(const fs::path& p) {
  std::string bytes = read_io_file(p);
  // Whole records only: 200 bytes give 2 records, and the 8 left over fail the check below without
  // stopping the caller.
  std::vector<DumpRecord> out(bytes.size() / sizeof(DumpRecord));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(DumpRecord));
  EXPECT_EQ(bytes.size() % sizeof(DumpRecord), 0u);
  return out;
}

TEST(VornAllocator, TrackingWritesTheDumpFile) {
  test_support::TempDir tmp;
  ProcessOptions opts;
  opts.env = env_with({{"VORN_ALLOCATOR", "system+tracking"},
                       // The probe asks for 2^62 bytes to see the failure; a
                       // sanitizer's malloc answers null then only when told to.
                       {"ASAN_OPTIONS", "allocator_may_return_null=1"},
                       {"TSAN_OPTIONS", "allocator_may_return_null=1"}});
  // ... and then it says so.
  opts.expected_report = "failed to allocate 0x4000000000000000 bytes";
  // The shell receives the folder as $0 and the probe as $1. The cd makes the dump land in the
  // temporary folder, and exec puts the probe in the shell's place, so the exit status is the
  // probe's own.
  auto r = run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" alloc-track", tmp.path().string(), kIoProbe}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  uint64_t p = 0, q = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "p=%lu q=%lu failed=1", &p, &q), 2) << r.out;

  auto records = read_dump(tmp / "allocations.dmp");
  ASSERT_FALSE(records.empty());
  for (const auto& rec : records) EXPECT_EQ(rec.slots, 8u);
  const DumpRecord* first = nullptr;
  const DumpRecord* grown = nullptr;
  const DumpRecord* grown_release = nullptr;
  const DumpRecord* last_release = nullptr;
  size_t grown_index = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& rec = records[i];
    if (rec.size == 123457 && rec.address == p) first = &rec;
    if (rec.size == 223457 && rec.address == q) {
      grown = &rec;
      grown_index = i;
    }
    // A size with all bits set marks a release. Requiring `grown` first skips an earlier release
    // at the same address, since allocators reuse addresses.
    if (rec.size == ~uint64_t{0} && rec.address == q && grown) last_release = &rec;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(grown, nullptr);
  // Guards the index below: with 0, subtracting 1 would wrap around to the largest size_t.
  ASSERT_GT(grown_index, 0u);
  grown_release = &records[grown_index - 1];  // the release of the old block comes right before
  EXPECT_EQ(grown_release->address, p);
  EXPECT_EQ(grown_release->size, ~uint64_t{0});
  EXPECT_EQ(std::memcmp(grown_release->stack, grown->stack, sizeof grown->stack), 0);
  // Two stacks of zeros would also compare equal above, so the first entry must hold something.
  EXPECT_NE(grown->stack[0], 0u);
  ASSERT_NE(last_release, nullptr);
  // The reallocation that could not be served wrote nothing: nothing asks for 2^62 bytes.
  for (const auto& rec : records) EXPECT_NE(rec.size, uint64_t{1} << 62);
}

TEST(VornAllocator, TrackingWithoutAWritableFolderStillRuns) {
  ProcessOptions opts;
  opts.env = env_with({{"VORN_ALLOCATOR", "tracking"}});
  // New files cannot be created in /proc, so the dump has nowhere to go. The probe must still exit
  // with 0 and report tracking=1. "tracking" alone leaves the kit as the allocator.
  auto r = run_process({"/bin/sh", "-c", "cd /proc && exec \"$0\" alloc-select", kIoProbe}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kit_new("kit new_in_kit=1 tracking=1 stats=0\n"));
}

}  // namespace
