/*
 * Lists the user's running Blenders, tells whether a pid is alive, and names the process listening
 * on a port. A lookup first tries the shared scan cache, then runs a scan on a blocking thread
 * under a time limit and stores the result, unless the cache was invalidated or a newer scan was
 * stored meanwhile. Launching a Blender for the user records its pid, so later scans keep it, and
 * invalidates the cache. Each piece of shared state has its own mutex, and none is held while a
 * scan, probe or child process runs.
 */
#include "src/core/blender/process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/facts/child_environment.h"
#include "platform/facts/child_process.h"
#include "platform/facts/facts.h"
#include "platform/facts/process_list.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/blender/locator.h"
#include "src/core/log.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::process {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using platform::async::TimePoint;

namespace {

// Past this many the oldest pid is forgotten, and scans then treat that child as self-spawned
// again.
constexpr std::size_t kUserLaunchedLimit = 32;
// 4 MiB: 4 shifted left by 20 bits is 4,194,304 bytes.
constexpr std::size_t kCapturedBytes = 4u << 20;

// All kept until exit: a scan left running past its time limit may finish
// while the process ends and statics are destroyed.
std::mutex& g_cache_mu = *platform::lifetime::keep_until_exit<std::mutex>();
// created on first use, under g_cache_mu
std::optional<ProcessScanCache>& g_cache = *platform::lifetime::keep_until_exit<std::optional<ProcessScanCache>>();

// Guards the pids of Blenders launched for the user, oldest at the front.
std::mutex& g_launched_mu = *platform::lifetime::keep_until_exit<std::mutex>();
std::optional<std::deque<std::uint32_t>>& g_launched =
    *platform::lifetime::keep_until_exit<std::optional<std::deque<std::uint32_t>>>();

// True while a background refresh runs, so that a second one is not started beside it.
std::atomic<bool> g_in_flight{false};

// Only the pid probed last is remembered, so asking about two pids in turn probes each time.
struct LivenessEntry {
  TimePoint at;
  std::uint32_t pid;
  Liveness verdict;
};
std::mutex& g_liveness_mu = *platform::lifetime::keep_until_exit<std::mutex>();
std::optional<LivenessEntry>& g_liveness = *platform::lifetime::keep_until_exit<std::optional<LivenessEntry>>();

// Guards a replacement for the system's process list; an empty function means the real list is
// read.
std::mutex& g_source_mu = *platform::lifetime::keep_until_exit<std::mutex>();
std::function<std::optional<std::string>()>& g_source =
    *platform::lifetime::keep_until_exit<std::function<std::optional<std::string>()>>();

std::optional<std::string> read_process_list() {
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard lock(g_source_mu);
    // Copied out so that the source runs without the lock. A slow source then blocks nobody, and
    // one that sets a new source does not deadlock.
    source = g_source;
  }
  if (source) return source();
  return platform::facts::own_process_list();
}

// The whole text must be one number that fits T: "12a", an empty string and, for unsigned types,
// "-1" all fail. `out` may have been changed even when the result is false.
template <class T>
bool number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::uint32_t> user_launched_copy() {
  std::lock_guard lock(g_launched_mu);
  if (!g_launched) return {};
  return {g_launched->begin(), g_launched->end()};
}

// A Blender started only to print its version or run one extension
// command-line step (by this or another application) is a short job, never a
// Blender the user works in.
bool is_command_line_job(std::uint32_t pid) {
  // Arguments in this file end with a NUL byte. A process without a first argument, or one that
  // has already ended, fails a read here and so does not count as a job.
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string program, first;
  if (!in || !std::getline(in, program, '\0') || !std::getline(in, first, '\0')) return false;
  return first == "--version" || first == "--command";
}

// The list of this user's Blenders with their versions; none when the process
// table could not be read.
std::optional<std::vector<RunningBlender>> scan_running_blender() {
  auto text = read_process_list();
  if (!text) return std::nullopt;
  auto listed = parse_process_list(*text, static_cast<std::uint32_t>(::getpid()), user_launched_copy());
  std::vector<RunningBlender> out;
  for (auto& [pid, path] : listed) {
    // Checked before the version probe, so no probe is spent on a short job.
    if (is_command_line_job(pid)) continue;
    RunningBlender b{path, std::nullopt, pid};
    auto probed = locator::probe_blender_exe_version(path);
    if (probed) {
      b.version = *probed;
    } else {
      fs::path p(path);
      // Walks the path from the executable upwards and stops at the first name that yields a
      // version, so the nearest folder wins. The inferred version goes to the log only;
      // `b.version` stays empty.
      for (auto it = p.end(); it != p.begin();) {
        --it;
        if (auto inferred = locator::version_from_dir_name(it->string())) {
          log::warn(kLogTarget,
                    "[blender-status] version {}.{} inferred from running-process path {} is unverified because the "
                    "executable version probe failed",
                    inferred->first, inferred->second, path);
          break;
        }
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

// `own` unless the environment sets the limit of every scan.
std::chrono::milliseconds scan_limit(std::chrono::seconds own) {
  return limit_from_environment(kScanTimeoutVariable, own);
}

// Serves both a scan that ran too long and one that could not read the process table. The age
// counts from the start of the last good scan, and nothing is returned once it reaches
// kStaleFallback.
std::optional<std::vector<RunningBlender>> select_last_good(const std::optional<LastGood>& last_good, TimePoint now) {
  if (last_good && now - last_good->at < kStaleFallback) {
    log::debug(kLogTarget, "[blender-status] process scan timed out; using last successful scan");
    return last_good->blenders;
  }
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds limit_from_environment(const char* variable, std::chrono::milliseconds own) {
  const std::string text = platform::facts::env_or(variable, "");
  unsigned secs = 0;
  // Takes whole seconds from 1 to 3600: "10" gives 10 s, while an unset variable, "0", "3601" or
  // "5s" keeps the caller's own limit.
  if (!number(std::string_view(text), secs) || secs == 0 || secs > 3600) return own;
  return std::chrono::seconds(secs);
}

std::string_view liveness_text(Liveness l) {
  switch (l) {
    case Liveness::Alive: return "alive";
    case Liveness::Exited: return "exited";
    case Liveness::Unknown: return "unknown";
  }
  return "unknown";
}

// --- Process list ----------------------------------------------------------------

std::optional<ListedProcess> parse_process_line(std::string_view line) {
  line = trim(line);
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  ListedProcess p;
  if (!number(line.substr(0, blank), p.pid)) return std::nullopt;
  std::string_view rest = trim(line.substr(blank + 1));
  blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  if (!number(rest.substr(0, blank), p.ppid)) return std::nullopt;
  p.path = std::string(trim(rest.substr(blank + 1)));
  if (p.path.empty()) return std::nullopt;
  return p;
}

std::vector<std::pair<std::uint32_t, std::string>> parse_process_list(std::string_view text, std::uint32_t self_pid,
                                                                      const std::vector<std::uint32_t>& launched) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // For a last line without a newline `nl` is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto p = parse_process_line(line);
    if (!p) continue;
    std::string name = platform::text::to_ascii_lower(file_name(p->path));
    // The name must match in full, so a helper such as "blender-launcher" is left out, while
    // "Blender" passes after lowering.
    if (name != "blender" && name != "blender.exe") continue;
    // Direct children are dropped, as this application also starts Blender for its own errands.
    // Those recorded by note_user_launched_blender stay, and so does a Blender with any other
    // parent.
    if (p->ppid == self_pid && std::find(launched.begin(), launched.end(), p->pid) == launched.end()) {
      log::info(kLogTarget, "[blender-status] ignoring self-spawned Blender child in process scan: {}", p->path);
      continue;
    }
    out.emplace_back(p->pid, std::move(p->path));
  }
  return out;
}

// --- Children ----------------------------------------------------------------------

CapturedRun run_capture_blocking(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  // A version line, a port's owner: the output kept is far past a real one.
  return platform::facts::run_captured(program, args, {.keep_bytes = kCapturedBytes, .limit = limit});
}

std::optional<std::string> run_with_timeout_blocking(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
  auto run = run_capture_blocking(program, args, limit);
  // Output gathered before a run ended badly or ran out of time is thrown away, not returned in
  // part.
  if (run.end != CapturedRun::End::ok) return std::nullopt;
  return utf8::lossy(run.output);
}

awaitable<std::optional<std::string>> run_with_timeout(std::string program, std::vector<std::string> args,
                                                       std::chrono::milliseconds limit) {
  // Inside a runtime the wait moves to a blocking thread, so other coroutines keep running.
  // Without one, the caller's own thread waits for the child.
  if (auto rt = platform::async::Handle::try_current()) {
    auto job = rt->spawn_blocking([program, args, limit] { return run_with_timeout_blocking(program, args, limit); });
    auto done = co_await job.join();
    if (done) co_return std::move(*done);
    co_return std::nullopt;
  }
  co_return run_with_timeout_blocking(program, args, limit);
}

// --- Scan cache --------------------------------------------------------------------

awaitable<std::optional<std::vector<RunningBlender>>> find_running_blender_with_timeout(std::chrono::milliseconds limit,
                                                                                        bool allow_stale) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(g_cache_mu);
    if (!g_cache) g_cache.emplace();
    auto now = platform::async::now();
    // A recent scan is reused whether it worked or not, so a failing process table is not read
    // again at every call.
    if (g_cache->last_started && now - *g_cache->last_started < kReuseWindow) {
      if (!g_cache->last_good) co_return std::nullopt;
      // Both times are set to the same start when a scan succeeds. An older last_good therefore
      // means the latest scan failed, and its list goes only to callers that accept stale data.
      if (g_cache->last_good->at >= *g_cache->last_started) co_return g_cache->last_good->blenders;
      if (allow_stale) co_return select_last_good(g_cache->last_good, now);
      co_return std::nullopt;
    }
    // Remembered so that an invalidation during the scan can be noticed afterwards.
    generation = g_cache->generation;
  }
  // Taken before the scan: a Blender started while it runs may be missing from the list, so the
  // result is dated by its start.
  const TimePoint started = platform::async::now();
  std::optional<std::vector<RunningBlender>> outcome;
  bool in_time = true;
  if (auto rt = platform::async::Handle::try_current()) {
    auto job = rt->spawn_blocking([] { return scan_running_blender(); });
    // When the limit passes, only the waiting ends. The scan may run on, and its late result is
    // not used.
    auto done = co_await platform::async::with_timeout(limit, job.join());
    if (done && *done) {
      outcome = std::move(**done);
    } else {
      in_time = false;
    }
  } else {
    outcome = scan_running_blender();
  }
  if (!in_time) outcome.reset();

  std::lock_guard lock(g_cache_mu);
  // The cache was invalidated while scanning, so the list may be out of date. This caller still
  // gets it, but it is not stored for others.
  if (g_cache->generation != generation) co_return outcome;
  // A scan that started later has already stored its outcome, and this older one must not
  // overwrite it.
  if (g_cache->last_started && *g_cache->last_started > started) co_return outcome;
  // Set for failed scans too, which starts the reuse window, while last_good keeps the earlier
  // list.
  g_cache->last_started = started;
  if (outcome) {
    g_cache->last_good = LastGood{started, *outcome};
    co_return outcome;
  }
  if (allow_stale) co_return select_last_good(g_cache->last_good, platform::async::now());
  co_return std::nullopt;
}

// Waits 2 s by default and returns nothing rather than an old list.
awaitable<std::optional<std::vector<RunningBlender>>> find_running_blender() {
  co_return co_await find_running_blender_with_timeout(scan_limit(std::chrono::seconds(2)), false);
}

// Waits longer, 4 s by default, and accepts the last good list when the scan fails.
awaitable<std::optional<std::vector<RunningBlender>>> find_running_blender_for_diagnosis() {
  co_return co_await find_running_blender_with_timeout(scan_limit(std::chrono::seconds(4)), true);
}

// Returns at once; the outcome reaches callers only through the cache. Outside a runtime it does
// nothing.
void refresh_scan_in_background() {
  auto rt = platform::async::Handle::try_current();
  if (!rt) return;
  // The exchange tests and sets in one step, so of several callers at once only the one that saw
  // false starts a scan.
  if (g_in_flight.exchange(true, std::memory_order_acq_rel)) return;
  rt->spawn([]() -> awaitable<void> {
    auto ignored = co_await find_running_blender_with_timeout(scan_limit(std::chrono::seconds(4)), false);
    (void)ignored;
    g_in_flight.store(false, std::memory_order_release);
  }());
}

// The pointer leads into `cache` itself, so use it only while the lock is held, as inside
// with_scan_cache. There is no snapshot if the latest scan failed or the cache was invalidated.
std::optional<std::pair<TimePoint, const std::vector<RunningBlender>*>> fresh_snapshot(const ProcessScanCache& cache,
                                                                                       std::uint64_t max_age_secs) {
  if (!cache.last_started || !cache.last_good || cache.last_good->at < *cache.last_started) return std::nullopt;
  auto age = platform::async::now() - cache.last_good->at;
  // Parts of a second are cut off: an age of 5.9 s counts as 5 and still passes a limit of 5.
  if (std::chrono::duration_cast<std::chrono::seconds>(age).count() > static_cast<std::int64_t>(max_age_secs)) {
    return std::nullopt;
  }
  return std::pair{cache.last_good->at, &cache.last_good->blenders};
}

// `f` runs under g_cache_mu, which is not recursive, so it must not call invalidate_process_scan
// or anything else that takes this lock. Returns false, without calling `f`, until a lookup has
// created the cache.
bool with_scan_cache(const std::function<void(ProcessScanCache&)>& f) {
  std::lock_guard lock(g_cache_mu);
  if (!g_cache) return false;
  f(*g_cache);
  return true;
}

void invalidate_process_scan() {
  std::lock_guard lock(g_cache_mu);
  if (!g_cache) return;
  // The new generation keeps a scan already under way from storing its list. Clearing last_started
  // makes the next lookup scan at once, while last_good stays as a fallback.
  ++g_cache->generation;
  g_cache->last_started.reset();
}

void note_user_launched_blender(std::uint32_t pid, std::string_view executable) {
  {
    // This lock is released before invalidate_process_scan takes the cache lock, so the two are
    // never held together.
    std::lock_guard lock(g_launched_mu);
    if (!g_launched) g_launched.emplace();
    // A pid already recorded changes nothing, so the cache stays valid.
    if (std::find(g_launched->begin(), g_launched->end(), pid) != g_launched->end()) return;
    g_launched->push_back(pid);
    while (g_launched->size() > kUserLaunchedLimit) g_launched->pop_front();
  }
  invalidate_process_scan();
  log::info(kLogTarget, "[blender-status] counting self-launched Blender (pid {}) as the user's Blender: {}", pid,
            executable);
}

// Gives "0", "1" or "2", then "3_plus" from three on. Without a good scan in the last 60 s it
// stays "unknown", which keeps no data apart from no Blender.
std::string blender_processes_tag(TimePoint now) {
  std::string tag = "unknown";
  with_scan_cache([&](ProcessScanCache& c) {
    if (!c.last_good || now - c.last_good->at > std::chrono::seconds(60)) return;
    auto n = c.last_good->blenders.size();
    tag = n >= 3 ? "3_plus" : std::to_string(n);
  });
  return tag;
}

// --- Liveness ----------------------------------------------------------------------

Liveness pid_liveness_blocking(std::uint32_t pid) {
  auto signed_pid = static_cast<std::int32_t>(pid);
  // kill treats 0 and negative numbers as groups of processes, so such a pid would get an answer
  // about others. A pid of 4294967295 becomes -1 in the cast and is refused here.
  if (signed_pid < 1) {
    log::warn(kLogTarget, "[process-liveness] refusing to probe out-of-range pid {}", signed_pid);
    return Liveness::Unknown;
  }
  // Signal 0 delivers nothing and only checks whether the process could be signalled.
  if (::kill(signed_pid, 0) == 0) return Liveness::Alive;
  // Saved at once, because later calls such as logging may change errno.
  int err = errno;
  if (err == ESRCH) return Liveness::Exited;
  // Any error but ESRCH ends here, for example EPERM for another user's process, and is not taken
  // as an exit.
  log::warn(kLogTarget, "[process-liveness] liveness check for pid {} was unanswerable: {}", pid, std::strerror(err));
  return Liveness::Unknown;
}

awaitable<Liveness> pid_liveness(std::uint32_t pid) { co_return pid_liveness_blocking(pid); }

Liveness cached_pid_liveness(std::uint32_t pid) {
  auto now = platform::async::now();
  {
    std::lock_guard lock(g_liveness_mu);
    if (g_liveness && g_liveness->pid == pid && now - g_liveness->at < std::chrono::seconds(5)) {
      return g_liveness->verdict;
    }
  }
  // Probed without the lock, so two callers may probe at the same time and the later store wins.
  // Unknown is kept for 5 s like any other verdict.
  Liveness verdict = pid_liveness_blocking(pid);
  std::lock_guard lock(g_liveness_mu);
  g_liveness = LivenessEntry{now, pid, verdict};
  return verdict;
}

// --- Port listener -----------------------------------------------------------------

std::optional<std::string> parse_lsof_name(std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    // With -Fc each line starts with a letter for its field: from "p42" and "cblender" this
    // returns "blender". Only the first command line counts, even if more processes listen.
    if (line.starts_with('c')) {
      line.remove_prefix(1);
      if (line.empty()) return std::nullopt;
      return std::string(line);
    }
  }
  return std::nullopt;
}

namespace {
std::vector<std::string> lsof_args(std::uint16_t port) {
  // -n and -P keep lsof from looking up host and port names, which could take up much of the time
  // limit.
  return {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fc"};
}
}  // namespace

awaitable<std::optional<std::string>> find_port_listener_name(std::uint16_t port) {
  auto run = run_with_timeout("lsof", lsof_args(port), std::chrono::seconds(2));
  auto out = co_await std::move(run);
  // Covers lsof not being installed, failing or taking over 2 s: the caller learns only that no
  // name was found.
  if (!out) co_return std::nullopt;
  co_return parse_lsof_name(*out);
}

namespace testing {

// Passing an empty function brings back the system's process list.
void set_process_list_source(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

// Clears the scan cache, the launched pids and the liveness verdict. A process list source set by
// a test stays in place and must be removed separately.
void reset() {
  {
    std::lock_guard lock(g_cache_mu);
    g_cache.reset();
  }
  {
    std::lock_guard lock(g_launched_mu);
    g_launched.reset();
  }
  std::lock_guard lock(g_liveness_mu);
  g_liveness.reset();
}

}  // namespace testing

}  // namespace app_lib::core::blender::process
