// The working state at repository scale: a State of (by default) 1,000,000
// file nodes in 10,000 directories is built and serialized into an on-disk
// store, then loaded cold in a new process that lists every path and looks
// up 100,000 of them; beside it `git ls-tree -r HEAD` and `git ls-files` on
// a git repository of the same shape. Each reports its peak RSS.
//
// VORN_STATE_BENCH_FILES sets the number of files (100 per directory).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include "bench/bench_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace {

namespace fs = std::filesystem;
namespace state = vorn_revision::state;
using vorn_base::types::Address;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;
using StateClock = std::chrono::steady_clock;

// build_tree, the git index and the child's lookup range all derive their directories from this
// one value, so the two repositories keep the same shape and each path looked up was built.
constexpr int kStateFilesPerDir = 100;
constexpr int kLookups = 100000;
// Carries the benchmark's root directory from parent to child. Its presence is also what tells
// BM_StateColdLoadChild that it runs as a child.
constexpr const char* kChildVar = "VORN_STATE_BENCH_CHILD_DIR";

// atoi yields 0 for text that is not a number, so a bad value falls to the floor of 100, one full
// directory. The child inherits the variable and so computes the same count as its parent.
int state_file_count() {
  const char* text = std::getenv("VORN_STATE_BENCH_FILES");
  const int n = text ? std::atoi(text) : 1000000;
  return n >= kStateFilesPerDir ? n : kStateFilesPerDir;
}

std::string dir_name(int d) { return "dir" + std::to_string(d); }
std::string file_name(int f) { return "file" + std::to_string(f) + ".bin"; }

// Declared ahead of its definition because run_measured keeps its result file there.
fs::path state_bench_root();

double seconds_since(StateClock::time_point start) {
  return std::chrono::duration<double>(StateClock::now() - start).count();
}

// ru_maxrss is a high-water mark in kilobytes on Linux, so it covers everything the process has
// done so far and never falls again.
double state_peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// This process's own peak RSS since its exec, in MB (VmHWM).
double own_peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix only. The 6 skips "VmHWM:", and atof passes over
    // the blanks and stops at the unit, so "VmHWM:   2048 kB" gives 2.0.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Runs a program with its output discarded: (wall seconds, its peak RSS in
// MB), none on failure. The peak comes from /usr/bin/time when there is one:
// a child spawned straight from this large process would count this
// process's pages in its own peak.
std::optional<std::pair<double, double>> run_measured(std::vector<std::string> args) {
  const fs::path rss_file = state_bench_root() / "rss";
  const bool timed = ::access("/usr/bin/time", X_OK) == 0;
  // "%M" is the peak in kilobytes, and -o sends it to a file so that it can't mix with the
  // program's own error output. The inserted words come first, which makes time the program that
  // is spawned.
  if (timed) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file.string()});
  std::vector<char*> argv;
  // These pointers go into the strings of args, so args must not change from here until the spawn.
  // That is why the time prefix is inserted earlier.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is dropped; the program's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = StateClock::now();
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself. Passing environ is what hands
  // kChildVar and the file count to the child.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // time exits with the status of the program it ran, so this check sees a failure of the measured
  // program with or without the wrapper.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  double peak_kb = static_cast<double>(usage.ru_maxrss);
  if (timed) std::ifstream(rss_file) >> peak_kb;
  return std::pair<double, double>(seconds_since(start), peak_kb / 1024.0);
}

fs::path state_bench_root() {
  // The directory is made on the first call and then shared by the store, the git repository and
  // the small result files. The child learns the path from kChildVar and does not call this.
  static const fs::path root = bench_support::fresh_dir("vorn_state_bench");
  return root;
}

std::shared_ptr<vorn_storage::local::immutable_store::LocalImmutableStore> open_store(const fs::path& root) {
  vorn_storage::local::immutable_store::ImmutableStoreOptions options;
  // The delay is an hour, and built() asks for its flush itself, inside the serialize timing.
  options.flush_delay_secs = 3600;
  auto opened =
      block_on(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(root, options, false));
  if (!opened) return nullptr;
  // The second half of the pair is released here; callers receive the store alone, or null when
  // opening failed.
  opened->second.reset();
  return opened->first;
}

vorn_revision::repository::context::SharedContext context_over(
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> store) {
  vorn_base::types::Partition id;
  // Parent and child each make their own context. The fixed fill gives both the same partition id,
  // so the child looks under the id that the parent wrote with.
  id.bytes.fill(7);
  return std::make_shared<const vorn_revision::repository::context::RepositoryContext>(
      vorn_revision::repository::context::RepositoryContext::new_with_state(
          std::nullopt, std::move(store), std::make_shared<vorn_revision::testing::NullMutableStore>(), id, {},
          vorn_revision::repository::context::RemoteState::no_remote(), nullptr, nullptr));
}

// Each directory is added under node 0, and the id that node_add returns becomes the parent of its
// files, so a directory must come before its files. The first failed add ends the build with
// false.
boost::asio::awaitable<bool> build_tree(state::SharedState s, state::SharedContext context, int files) {
  // A started directory is always filled: a count of 250 runs d = 0, 1, 2 and builds 300 files.
  for (int d = 0; d * kStateFilesPerDir < files; ++d) {
    vorn_revision::node::Node dir;
    const std::string name = dir_name(d);
    dir.name_hash = vorn_storage::hash::hash_string(name);
    // name and dir are locals of the coroutine, so they stay alive while the add is suspended.
    auto adding = s->node_add(context, name, dir, 0);
    auto added = co_await std::move(adding);
    if (!added) co_return false;
    for (int f = 0; f < kStateFilesPerDir; ++f) {
      vorn_revision::node::Node file;
      const std::string file_text = file_name(f);
      file.flags = vorn_revision::node::NodeFlags::File;
      file.size = static_cast<uint64_t>(f);
      file.name_hash = vorn_storage::hash::hash_string(file_text);
      auto file_adding = s->node_add(context, file_text, file, *added);
      auto file_added = co_await std::move(file_adding);
      if (!file_added) co_return false;
    }
  }
  co_return true;
}

// The stored State of the benchmark's shape, built once per process.
struct Built {
  fs::path store;
  Hash address;
  double build_s = 0, serialize_s = 0, rss_mb = 0;
  // Set last, so any early return leaves it false and the figures must then not be used.
  bool ok = false;
};

// The static makes the first caller pay for the build; later callers get the same result, a
// failure included, without a retry. The State and its store handle go away when the lambda
// returns, so only the path, the address and the figures remain.
const Built& built() {
  static const Built b = [] {
    Built out;
    out.store = state_bench_root() / "vorn";
    auto store = open_store(out.store);
    if (!store) return out;
    auto context = context_over(store);
    auto s = state::State::new_empty();
    auto start = StateClock::now();
    if (!block_on(build_tree(s, context, state_file_count()))) return out;
    out.build_s = seconds_since(start);
    // The clock restarts here, so serialize_s covers both serializing and the flush, but not the
    // build.
    start = StateClock::now();
    auto written = block_on(s->serialize(context));
    if (!written || !block_on(store->flush(store, true))) return out;
    out.serialize_s = seconds_since(start);
    out.address = *written;
    out.rss_mb = state_peak_rss_mb();
    out.ok = true;
    return out;
  }();
  return b;
}

void BM_StateBuildAndSerialize(benchmark::State& bench) {
  for (auto _ : bench) {
    const Built& b = built();
    if (!b.ok) {
      bench.SkipWithError("building the State failed");
      return;
    }
    bench.counters["files"] = state_file_count();
    bench.counters["build_s"] = b.build_s;
    bench.counters["serialize_s"] = b.serialize_s;
    bench.counters["peak_rss_mb"] = b.rss_mb;
  }
}
// One iteration, because built() does its work only once per process and a second pass would time
// a cached result.
BENCHMARK(BM_StateBuildAndSerialize)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Every file's path, in one task: (number listed), 0 on any failure.
boost::asio::awaitable<size_t> list_every_path(state::SharedState s, state::SharedContext context) {
  // Zero can stand for failure because state_file_count never goes below 100, so a good listing is
  // never empty.
  size_t listed = 0;
  auto collecting = s->collect_children_unsorted(context, 0, false, false);
  auto dirs = co_await std::move(collecting);
  if (!dirs) co_return 0;
  for (const auto& d : dirs->nodes) {
    auto listing = s->node_children(context, d.id);
    auto files = co_await std::move(listing);
    if (!files) co_return 0;
    for (uint32_t id : *files) {
      auto naming = s->node_path(context, id);
      auto path = co_await std::move(naming);
      if (!path || path->empty()) co_return 0;
      ++listed;
    }
  }
  co_return listed;
}

boost::asio::awaitable<bool> look_up(state::SharedState s, state::SharedContext context, int dir_count) {
  for (int i = 0; i < kLookups; ++i) {
    // The stride makes neighbouring lookups jump between directories: with 10,000 of them, i = 1
    // asks for dir7919/file1.bin and i = 2 for dir5838/file2.bin. The pattern repeats after 10,000
    // steps, so the default run asks for each of 10,000 paths ten times. The largest product,
    // 99,999 * 7919, fits an int; kLookups beyond about 271,000 would overflow it.
    const std::string path = dir_name((i * 7919) % dir_count) + "/" + file_name(i % kStateFilesPerDir);
    auto finding = s->find_node(context, path);
    auto found = co_await std::move(finding);
    if (!found) co_return false;
  }
  co_return true;
}

// The cold side, run by BM_StateColdLoadInNewProcess as a process of its own.
void BM_StateColdLoadChild(benchmark::State& bench) {
  // In an ordinary run the variable is unset, so this benchmark reports itself skipped instead of
  // measuring a warm process.
  const char* dir = std::getenv(kChildVar);
  if (!dir) {
    bench.SkipWithError("runs only as the child of BM_StateColdLoadInNewProcess");
    return;
  }
  for (auto _ : bench) {
    std::ifstream in(fs::path(dir) / "address");
    std::string text;
    in >> text;
    auto store = open_store(fs::path(dir) / "vorn");
    auto context = context_over(store);
    // The clock starts after the store is open, so load_s covers deserializing the State and
    // fetching its tree.
    auto start = StateClock::now();
    auto loaded = block_on(state::State::deserialize(context, Address::parse(text).value().hash));
    // The exits here and below use a different code for each stage. The parent only needs a
    // non-zero status, which run_measured turns into no result.
    if (!loaded) std::exit(2);
    auto s = *loaded;
    if (!block_on(s->tree(context))) std::exit(2);
    const double load_s = seconds_since(start);

    start = StateClock::now();
    auto listing = list_every_path(s, context);
    const size_t listed = block_on(std::move(listing));
    if (listed == 0) std::exit(3);
    const double list_s = seconds_since(start);

    start = StateClock::now();
    // The division rounds down, so with 250 files only dir0 and dir1 are asked for, and both
    // exist.
    auto looking = look_up(s, context, state_file_count() / kStateFilesPerDir);
    if (!block_on(std::move(looking))) std::exit(4);
    const double lookup_s = seconds_since(start);
    // Five numbers separated by blanks; the parent reads them back by position, so the order must
    // match on both sides.
    std::ofstream(fs::path(dir) / "child")
        << load_s << " " << list_s << " " << lookup_s << " " << listed << " " << own_peak_rss_mb() << "\n";
  }
}
BENCHMARK(BM_StateColdLoadChild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StateColdLoadInNewProcess(benchmark::State& bench) {
  const Built& b = built();
  if (!b.ok) {
    bench.SkipWithError("building the State failed");
    return;
  }
  // The temporary stream is closed at the end of the statement, so the address is complete on disk
  // before the child starts.
  std::ofstream(state_bench_root() / "address") << b.address.to_string();
  ::setenv(kChildVar, state_bench_root().c_str(), 1);
  for (auto _ : bench) {
    // The child is this same executable. The library appends "/iterations:1/real_time" to the
    // name, so the filter's trailing slash matches the child benchmark alone, and the child can't
    // start another child.
    auto ran =
        run_measured({fs::read_symlink("/proc/self/exe").string(), "--benchmark_filter=^BM_StateColdLoadChild/"});
    if (!ran) {
      bench.SkipWithError("the child failed");
      // Leaves the loop rather than the function, so that the variable is still unset below.
      break;
    }
    std::ifstream in(state_bench_root() / "child");
    double load_s = 0, list_s = 0, lookup_s = 0, listed = 0, child_rss = 0;
    in >> load_s >> list_s >> lookup_s >> listed >> child_rss;
    bench.counters["load_s"] = load_s;
    bench.counters["list_every_path_s"] = list_s;
    bench.counters["lookup_100k_s"] = lookup_s;
    bench.counters["paths"] = listed;
    // The child's own reading is used here, not the peak that run_measured returns.
    bench.counters["child_peak_rss_mb"] = child_rss;
  }
  ::unsetenv(kChildVar);
}
BENCHMARK(BM_StateColdLoadInNewProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A git repository of the same shape: every file the empty blob, committed
// through the index without a working tree.
std::optional<fs::path> state_git_repo() {
  // Runs once; a missing tool or failed script is remembered as none, and both git benchmarks then
  // skip.
  static const std::optional<fs::path> repo = []() -> std::optional<fs::path> {
    if (!bench_tools::on_path("git") || !bench_tools::on_path("sh")) return std::nullopt;
    const fs::path r = state_bench_root() / "git";
    const std::string empty_blob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
    {
      // The inner block closes the stream, so the list is fully written before the shell reads it.
      std::ofstream info(state_bench_root() / "index-info");
      for (int d = 0; d * kStateFilesPerDir < state_file_count(); ++d) {
        for (int f = 0; f < kStateFilesPerDir; ++f)
          info << "100644 " << empty_blob << " 0\t" << dir_name(d) << "/" << file_name(f) << "\n";
      }
    }
    // With set -e any failing step fails the whole script. The blob is stored first because
    // write-tree needs the objects that the index names. The identity is given on the command
    // line, so no git configuration is required, and update-ref is needed because commit-tree
    // moves no branch. The index stays in place for ls-files.
    const std::string script = "set -e; git init -q '" + r.string() + "'; cd '" + r.string() +
                               "'; git hash-object -w /dev/null >/dev/null; git update-index --index-info < '" +
                               (state_bench_root() / "index-info").string() +
                               "'; t=$(git write-tree); c=$(git -c user.name=b -c user.email=b@b commit-tree $t -m b); "
                               "git update-ref HEAD $c";
    if (!bench_tools::run_tool({"sh", "-c", script})) return std::nullopt;
    return r;
  }();
  return repo;
}

void run_git(benchmark::State& bench, std::vector<std::string> args) {
  auto repo = state_git_repo();
  if (!repo) {
    bench.SkipWithError("git not available");
    return;
  }
  std::vector<std::string> argv = {"git", "-C", repo->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto _ : bench) {
    // The time includes starting git, since each iteration is a whole process.
    auto ran = run_measured(argv);
    if (!ran) {
      bench.SkipWithError("git failed");
      break;
    }
    bench.counters["wall_s"] = ran->first;
    bench.counters["peak_rss_mb"] = ran->second;
  }
}

// Walks the tree objects of the commit, while ls-files below answers from the index.
void BM_GitLsTreeRecursive(benchmark::State& bench) { run_git(bench, {"ls-tree", "-r", "HEAD"}); }
BENCHMARK(BM_GitLsTreeRecursive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GitLsFiles(benchmark::State& bench) { run_git(bench, {"ls-files"}); }
BENCHMARK(BM_GitLsFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
