// Restoring a scene from 10 checkpoints back, one run: the extension's
// capture of the open scene (a file copy here) and the store phase as the app
// runs it, split into its steps by the engine's step hook (the capture moved
// into the repository, stage, commit, the pre-restore hash recorded, the two
// syncs around the copy out, the hash check, flush and rename over the user's
// file), with the processor time and context switches of the whole process;
// beside `restic restore` of the same file from the snapshot 10 versions back,
// and the flush of restic's file after it (restic itself leaves it in memory,
// where the restore puts the user's file on the disk before renaming it in).
//
// Each row runs on 4 cores (the last 4 the process was given) and on all of
// them: the second argument is the core count, 0 for all; the restic row of
// the same count prints the ratios. The library and the application size
// their thread pools from the cores the process is started on, so a row on
// fewer cores than this process was given runs in a child of it started on
// just those cores, as on a machine of that many cores (restic, a process of
// its own started on them, sizes itself the same way); the row's time is the
// restore's, not the child's set-up.
//
// The scene is QUORREL_BENCH_SCENE_MIB MiB (1024 by default) of pseudo-random
// bytes, as the snapshot bench builds it, so that storing and reading it back
// pays for compression as a real .blend does; every version changes its first
// bytes, as a turn changes a few blocks of a .blend.
//
// With QUORREL_BENCH_BACKGROUND_LOAD=half, every row runs with half the
// cores it is given kept busy by processes of the bench's own (one spinning
// process for each two cores, free to run on any of the row's cores, as
// Blender and agents beside a restore are), started just before the row's
// measured part and stopped after it, for Quorrel's rows and restic's alike;
// the rows are then labelled "half load" and count the busy processes.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/checkpoints/restore.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/test_hooks.h"

namespace {

namespace stdfs = std::filesystem;
namespace engine = app_lib::core::checkpoints::vorn::engine;
namespace restore = app_lib::core::checkpoints::restore;
using RestoreClock = std::chrono::steady_clock;

constexpr int kVersions = 11;  // the target and 10 newer ones

std::size_t scene_bytes() {
  const char* mib = std::getenv("QUORREL_BENCH_SCENE_MIB");
  const std::size_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024;
  return (n == 0 ? 1 : n) << 20;
}

// The same pseudo-random bytes for the same size.
std::string mixed_scene(std::size_t bytes) {
  std::string scene(bytes, '\0');
  std::mt19937_64 rng(20241);
  for (std::size_t at = 0; at + 8 <= bytes; at += 8) {
    const std::uint64_t word = rng();
    std::memcpy(scene.data() + at, &word, sizeof word);
  }
  return scene;
}

void write_version(const stdfs::path& path, std::string& scene, int version) {
  const std::string mark = "version " + std::to_string(version) + " ";
  scene.replace(0, mark.size(), mark);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << scene;
}

double ms_since(RestoreClock::time_point start) {
  return std::chrono::duration<double, std::milli>(RestoreClock::now() - start).count();
}

using Usage = bench_support::ProcessUsage;

double usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The cores every thread of the process may run on while this lives (and
// so every thread and child process they start meanwhile): the last `count`
// of those it was given, all of them for 0; given back when it goes away.
class CoreLimit {
 public:
  explicit CoreLimit(int count) {
    CPU_ZERO(&given_);
    if (::sched_getaffinity(0, sizeof given_, &given_) != 0 || count <= 0) return;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = CPU_SETSIZE - 1, left = count; cpu >= 0 && left > 0; --cpu)
      if (CPU_ISSET(cpu, &given_)) {
        CPU_SET(cpu, &narrowed);
        --left;
      }
    limited_ = true;
    apply(narrowed);
  }
  ~CoreLimit() {
    if (limited_) apply(given_);
  }
  CoreLimit(const CoreLimit&) = delete;
  CoreLimit& operator=(const CoreLimit&) = delete;

 private:
  static void apply(const cpu_set_t& set) {
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator("/proc/self/task", ec))
      (void)::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename().string())), sizeof set, &set);
  }
  cpu_set_t given_;
  bool limited_ = false;
};

bool half_load() {
  const char* load = std::getenv("QUORREL_BENCH_BACKGROUND_LOAD");
  return load != nullptr && std::string_view(load) == "half";
}

// Under the half load, half the cores the process may run on now kept busy
// while this lives: the processes inherit the row's cores and share them
// with it as the scheduler sees fit.
class BackgroundLoad {
 public:
  BackgroundLoad() {
    if (!half_load()) return;
    for (int left = static_cast<int>(usable_cores()) / 2; left > 0; --left) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Only what a child of a threaded process may do: it ends with the
        // bench, however the bench ends.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile std::uint64_t spin = 0;; spin = spin + 1) {
        }
      }
      if (pid > 0) busy_.push_back(pid);
    }
  }
  ~BackgroundLoad() {
    for (const pid_t pid : busy_) (void)::kill(pid, SIGKILL);
    for (const pid_t pid : busy_) (void)::waitpid(pid, nullptr, 0);
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;
  int count() const { return static_cast<int>(busy_.size()); }

 private:
  std::vector<pid_t> busy_;
};

// The processor time of the children waited for so far (the busy
// processes, still running, are not among them).
double children_cpu_ms_now() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void name_load(benchmark::State& state, int busy) {
  if (!half_load()) return;
  state.SetLabel("half load");
  state.counters["background_busy_procs"] = busy;
}

// What the process was started on, before any row narrowed it.
const double kStartedCores = usable_cores();

// The Quorrel totals of this run, by case and core count, for the restic
// row's ratios.
double& restore_total_ms(bool unchanged, int cores) {
  static std::map<std::pair<bool, int>, double> totals;
  return totals[{unchanged, cores}];
}

// With QUORREL_BENCH_PERF_FIFO naming the control fifo of
// `perf record --control fifo:<path> -D -1`, only the restore is profiled.
void perf_control(const char* command) {
  const char* fifo = std::getenv("QUORREL_BENCH_PERF_FIFO");
  if (fifo == nullptr) return;
  const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::write(fd, command, std::strlen(command));
  ::close(fd);
}

// When each step of the store phase ended, and the process's processor time
// by then, from the engine's step hook.
struct RestoreMark {
  std::string step;
  RestoreClock::time_point at;
  double cpu_ms;
};
std::vector<RestoreMark>& restore_marks() {
  static std::vector<RestoreMark> m;
  return m;
}

// Runs `row` (its name up to the core count) in a child of this process
// started on the last `cores` cores, and takes the child's counters as the
// row's own.
void run_in_child(benchmark::State& state, const std::string& row, int cores) {
  bench_support::ScratchDir scratch{"checkpoint-restore-child"};
  const stdfs::path out = scratch.path() / "row.json";
  std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> args = {self, "--benchmark_filter=^" + row + "/", "--benchmark_out_format=json",
                                         "--benchmark_out=" + out.string()};
  for (auto _ : state) {
    bool ran_whole = false;
    {
      const CoreLimit limit(cores);
      ran_whole = bench_tools::run_tool(args);
    }
    if (!ran_whole) return state.SkipWithError("the row's child failed");
    const auto text = platform::facts::read_small_file(out, 1 << 20);
    if (!text) return state.SkipWithError("the row's child wrote no row");
    auto doc = platform::json::parse(*text);
    if (!doc || !(*doc)["benchmarks"].is_array() || (*doc)["benchmarks"].size() != 1)
      return state.SkipWithError("the row's child gave no row");
    const auto& ran = (*doc)["benchmarks"][0];
    if (ran.value("error_occurred", false)) {
      const std::string why = ran.value("error_message", std::string("the row's child skipped it"));
      return state.SkipWithError(why.c_str());
    }
    static const char* const kNotCounters[] = {"family_index", "per_family_instance_index",
                                               "repetitions",  "repetition_index",
                                               "threads",      "iterations",
                                               "real_time",    "cpu_time"};
    for (const auto& [key, value] : ran.items())
      if (value.is_number() &&
          std::find(std::begin(kNotCounters), std::end(kNotCounters), key) == std::end(kNotCounters))
        state.counters[key] = value.get<double>();
    state.SetIterationTime(state.counters["total_ms"].value / 1e3);
    if (half_load()) state.SetLabel("half load");
  }
}

// The store phase of a restore (restore_store_phase, as the app runs it),
// after the capture that the extension would write. With `unchanged` the
// open scene equals the newest checkpoint, so the pre-restore commit stages
// nothing and that checkpoint becomes the anchor.
void BM_RestoreTenBack(benchmark::State& state) {
  const bool unchanged = state.range(0) != 0;
  const int cores = static_cast<int>(state.range(1));
  if (cores > 0 && cores < kStartedCores) {
    run_in_child(state, fmt::format("BM_RestoreTenBack/unchanged:{}/cores:{}", unchanged ? 1 : 0, cores), cores);
    restore_total_ms(unchanged, cores) = state.counters["total_ms"].value;
    return;
  }
  bench_support::ScratchDir scratch{"checkpoint-restore-bench"};
  const stdfs::path root = scratch.path() / "vorn-checkpoints";
  const stdfs::path user = scratch.path() / "user.blend";
  engine::VornEngine eng(root);
  const std::string id = engine::project_id(user.string());
  if (!eng.ensure_repo(id, user.string(), std::nullopt)) return state.SkipWithError("no project");
  std::string scene = mixed_scene(scene_bytes());
  std::vector<std::string> ids;
  for (int v = 0; v < kVersions; ++v) {
    write_version(user, scene, v);
    auto message = engine::commit_message(engine::CheckpointKind::turn, "turn", std::nullopt, std::nullopt,
                                          static_cast<std::uint64_t>(v + 1), "2025-01-01T00:00:00+00:00");
    auto committed = eng.commit_scene(id, user, *message);
    if (!committed) return state.SkipWithError(committed.error().text().c_str());
    eng.record_content_hash(id, committed->id, eng.hash_repo_scene(id));
    ids.push_back(committed->id);
  }
  if (!unchanged) write_version(user, scene, kVersions);  // the open scene has moved on again
  engine::prepare_tmp_dir(root);
  const stdfs::path captured = engine::paths::tmp_dir(root) / "restore_scene.blend";

  // The set-up's writes reach the disk first, so that the restore does not
  // pay for writing out the versions it was given.
  ::sync();
  engine::test_hooks::set_store_step_hook([](std::string_view step) {
    restore_marks().push_back({std::string(step), RestoreClock::now(), Usage::now().cpu_ms});
  });
  const CoreLimit limit(cores);
  state.counters["cores"] = usable_cores();
  for (auto _ : state) {
    std::optional<BackgroundLoad> load;
    load.emplace();
    name_load(state, load->count());
    perf_control("enable\n");
    const Usage used = Usage::now();
    const auto start = RestoreClock::now();
    stdfs::copy_file(user, captured, stdfs::copy_options::overwrite_existing);
    restore_marks().clear();
    restore_marks().push_back({"capture", RestoreClock::now(), Usage::now().cpu_ms});
    auto restored = restore::restore_store_phase(root, id, ids.front(), captured, engine::SceneHandoff::move);
    const auto end = RestoreClock::now();
    const Usage after = Usage::now();
    perf_control("disable\n");
    load.reset();
    if (!restored) return state.SkipWithError(restored.error().error.text().c_str());
    if ((restored->pre_restore.id == ids.back()) != unchanged) return state.SkipWithError("unexpected anchor");

    state.counters["total_ms"] = std::chrono::duration<double, std::milli>(end - start).count();
    state.SetIterationTime(state.counters["total_ms"].value / 1e3);
    state.counters["cpu_ms"] = after.cpu_ms - used.cpu_ms;
    state.counters["context_switches"] = after.switches - used.switches;
    // The split, each step from the end of the one before, with the cores
    // it kept busy on average (its processor time over its time).
    RestoreClock::time_point last = start;
    double last_cpu = used.cpu_ms;
    restore_marks().push_back({"end", end, after.cpu_ms});
    for (const auto& [step, at, cpu] : restore_marks()) {
      std::string name = step;
      std::replace(name.begin(), name.end(), ' ', '_');
      const double ms = std::chrono::duration<double, std::milli>(at - last).count();
      state.counters[name + "_ms"] += ms;
      if (ms > 20) state.counters[name + "_busy_cores"] = (cpu - last_cpu) / ms;
      last = at;
      last_cpu = cpu;
    }
  }
  engine::test_hooks::set_store_step_hook(nullptr);
  state.counters["scene_mib"] = static_cast<double>(scene.size() >> 20);
  // Each sync writes the whole scene.
  for (const char* sync : {"target_sync", "anchor_sync"}) {
    const auto ms = state.counters.find(std::string(sync) + "_ms");
    if (ms != state.counters.end() && ms->second.value > 0)
      state.counters[std::string(sync) + "_MBps"] = static_cast<double>(scene.size()) / 1e3 / ms->second.value;
  }
  restore_total_ms(unchanged, cores) = state.counters["total_ms"].value;
}
BENCHMARK(BM_RestoreTenBack)
    ->ArgNames({"unchanged", "cores"})
    ->ArgsProduct({{0, 1}, {4, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ResticRestoreTenBack(benchmark::State& state) {
  if (!bench_tools::on_path("restic")) return state.SkipWithError("restic is not installed");
  const int cores = static_cast<int>(state.range(0));
  bench_support::ScratchDir scratch{"checkpoint-restore-restic"};
  const stdfs::path repo = scratch.path() / "restic";
  const stdfs::path data = scratch.path() / "data";
  stdfs::create_directories(data);
  ::setenv("RESTIC_PASSWORD", "bench", 1);
  if (!bench_tools::run_tool({"restic", "init", "--quiet", "--repo", repo.string()}))
    return state.SkipWithError("restic init failed");
  std::string scene = mixed_scene(scene_bytes());
  for (int v = 0; v < kVersions; ++v) {
    write_version(data / "user.blend", scene, v);
    if (!bench_tools::run_tool(
            {"restic", "backup", "--quiet", "--repo", repo.string(), "--tag", "v" + std::to_string(v), data.string()}))
      return state.SkipWithError("restic backup failed");
  }
  ::sync();
  const CoreLimit limit(cores);
  state.counters["cores"] = usable_cores();
  for (auto _ : state) {
    const BackgroundLoad load;
    name_load(state, load.count());
    const double children_cpu_ms = children_cpu_ms_now();
    const auto start = RestoreClock::now();
    if (!bench_tools::run_tool({"restic", "restore", "--quiet", "--repo", repo.string(), "--tag", "v0", "latest",
                                "--target", (scratch.path() / "out").string()}))
      return state.SkipWithError("restic restore failed");
    state.counters["total_ms"] = ms_since(start);
    // restic's processor time, beside Quorrel's cpu_ms: on a busy machine
    // the one that needs more of it falls behind.
    state.counters["cpu_ms"] = children_cpu_ms_now() - children_cpu_ms;
    // restic leaves its file in memory; what the disk then still needs to
    // hold it, which a restore over the user's file has to wait for.
    const auto flushing = RestoreClock::now();
    for (const auto& entry : stdfs::recursive_directory_iterator(scratch.path() / "out"))
      if (entry.is_regular_file() && entry.path().filename() == "user.blend") {
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          (void)::fsync(fd);
          ::close(fd);
        }
      }
    state.counters["then_flush_ms"] = ms_since(flushing);
  }
  state.counters["scene_mib"] = static_cast<double>(scene.size() >> 20);
  // Above 1 Quorrel is slower; 0 when its row did not run in this process.
  // The flushed ratios set it against restic with its file then on the disk.
  const double restic_ms = state.counters["total_ms"].value;
  const double flushed_ms = restic_ms + state.counters["then_flush_ms"].value;
  for (const bool unchanged : {false, true}) {
    const std::string name = unchanged ? "ratio_unchanged" : "ratio_changed";
    state.counters[name] = restic_ms > 0 ? restore_total_ms(unchanged, cores) / restic_ms : 0;
    state.counters[name + "_flushed"] = restic_ms > 0 ? restore_total_ms(unchanged, cores) / flushed_ms : 0;
  }
}
BENCHMARK(BM_ResticRestoreTenBack)->ArgName("cores")->Arg(4)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
