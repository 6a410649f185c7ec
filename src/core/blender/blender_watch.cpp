/*
 * Watches one Blender process tick by tick and reports main-thread freezes, crawling and exits. In
 * each round observe() does the probing and waiting, and Loop::apply then changes the Watch
 * without waiting. Ended freezes and exits go as Actions to Reporter::act, which handles freezes
 * in place and gives an exit a thread of its own. The Watch and the Reporter belong to one Loop
 * and need no lock; the test clock and crash places share a mutex because the exit thread reads
 * them too. The performance, render power and export steps follow apply in the same tick.
 */
#include "src/core/blender/blender_watch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/crash_evidence.h"
#include "src/core/blender/managed_status.h"
#include "src/core/blender/perf_telemetry.h"
#include "src/core/blender/process.h"
#include "src/core/blender/render_power.h"
#include "src/core/blender/sentry_facts.h"
#include "src/core/blender/types.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/telemetry_buffer.h"

namespace app_lib::core::blender::blender_watch {

namespace async = platform::async;
using boost::asio::awaitable;
using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Length of the sliding window for crawling. The divisor 6000 in stall_action is this length in
// milliseconds over 100, so the two change together.
constexpr seconds kWindow{600};
// Least time between two reports from one RateLimit; freezes in between are added up for the next
// report.
constexpr seconds kRateLimit{900};
// A recovered freeze shorter than this is logged and counted but gets no "stalled" report of its
// own.
constexpr seconds kStalledAtLeast{30};
// An exit without a crash record is reported only when Blender had been frozen at least this long.
constexpr seconds kFrozenAtLeast{10};
constexpr std::size_t kSceneText = 96;

// Counts the exits that qualified for a report over the life of the process, those past the cap
// included.
std::atomic<std::uint32_t> g_exits_reported{0};
// Watch threads may still read the clock while the process ends.
std::mutex& g_clock_mu = *platform::lifetime::keep_until_exit<std::mutex>();
std::function<WallTime()>& g_wall_clock =
    *platform::lifetime::keep_until_exit<std::function<WallTime()>>();  // guarded by g_clock_mu
// guarded by g_clock_mu
std::optional<crash_evidence::Places>& crash_places_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<std::optional<crash_evidence::Places>>();
  return value;
}

// The clock is copied out and called without the lock, so a test clock may take its time or set
// another clock. Without one the system clock answers.
WallTime wall_now() {
  std::function<WallTime()> clock;
  {
    std::lock_guard lock(g_clock_mu);
    clock = g_wall_clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

// Cuts down to whole seconds, 1.9 s to 1. Negative durations become 0, since the cast to unsigned
// would make them huge.
std::uint64_t whole_seconds(Duration d) {
  return d <= Duration::zero() ? 0 : static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
}

std::uint64_t whole_ms(Duration d) {
  return d <= Duration::zero() ? 0 : static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
}

// Takes the earlier time first; swapped or equal times give zero, never a negative duration.
Duration since(MonoTime earlier, MonoTime later) { return later > earlier ? later - earlier : Duration::zero(); }

// An age that reaches back before the clock's epoch cannot be subtracted, so `now` comes back
// unchanged. With the clock at 5,000 ms, an age of 2,000 gives 3,000 and an age of 8,000 gives
// 5,000.
MonoTime minus_ms(MonoTime now, std::uint64_t ms) {
  const auto limit = duration_cast<milliseconds>(now.time_since_epoch()).count();
  if (ms > static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))) return now;
  return now - milliseconds(ms);
}

json opt(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::uint32_t>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A missing reading leaves the peak alone, and the first present one sets it.
template <typename T>
void raise(std::optional<T>& peak, const std::optional<T>& value) {
  if (value && (!peak || *value > *peak)) peak = value;
}

logging::sentry_init::JsonMap to_map(const json& object) {
  logging::sentry_init::JsonMap out;
  for (const auto& [k, v] : object.items()) out[k] = v;
  return out;
}

void report(std::string_view area, std::string_view code, std::string_view message, const json& tags,
            const json& extras) {
  const auto tag_map = to_map(tags);
  const auto extra_map = to_map(extras);
  logging::sentry_init::capture_handled_warning_with_context(area, code, message, &tag_map, &extra_map);
}

void add_held(json& map, std::uint32_t count, std::uint64_t held_seconds) {
  map["stalls_since_last_report"] = count;
  map["blocked_s_since_last_report"] = held_seconds;
}

// Lets only short identifier-like lists into reports and logs, so free text with spaces, dots or
// slashes is dropped. An empty text passes, and BlenderInfo::tags needs that: an empty
// scene_running_jobs means that no job runs.
bool scene_text(const std::string& s) {
  return s.size() <= kSceneText && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',';
         });
}

std::optional<crash_evidence::Places> crash_places() {
  std::lock_guard lock(g_clock_mu);
  return crash_places_slot();
}

// The exit report, on a thread of its own: collecting the evidence waits for
// the crash files and reads them.
void report_exit(ExitFacts exit) {
  const auto places = crash_places();
  const crash_evidence::CrashEvidence evidence =
      crash_evidence::collect(exit.last_alive_at, places ? *places : crash_evidence::Places::system());
  const std::uint64_t frozen_s = exit.frozen ? whole_seconds(exit.frozen->first) : 0;
  const bool frozen_at_exit = exit.frozen && exit.frozen->first >= kFrozenAtLeast;
  json extras = json::object();
  // Extras are written in layers, evidence first, then exit, scene and stall facts; on an equal
  // key the later write wins.
  for (const auto& [k, v] : evidence.extras.items()) extras[k] = json(v);
  extras["blender_pid"] = exit.pid;
  extras["listener_stopped_s"] =
      exit.listener_stopped_for ? json(whole_seconds(*exit.listener_stopped_for)) : json(nullptr);
  // Taken after the evidence was collected, so the time collecting took is part of it. A wall
  // clock set back gives 0.
  const auto alive_gap = wall_now() - exit.last_alive_at;
  extras["seconds_since_alive"] =
      alive_gap <= WallTime::duration::zero() ? 0 : duration_cast<seconds>(alive_gap).count();
  const auto& m = exit.last_sample.memory;
  extras["last_ram_total_mb"] = m.total_mb.value_or(0);
  extras["last_ram_available_mb"] = m.available_mb.value_or(0);
  extras["last_swap_used_mb"] = m.swap_used_mb.value_or(0);
  extras["last_memory_pressure"] = nullptr;
  extras["last_commit_used_mb"] = opt(m.commit_used_mb);
  extras["last_commit_limit_mb"] = opt(m.commit_limit_mb);
  extras["last_vram_used_mb"] = nullptr;
  extras["last_vram_total_mb"] = nullptr;
  extras["last_blender_memory_mb"] = opt(exit.last_sample.blender_memory_mb);
  for (const auto& [k, v] : exit.info.scene.items()) extras[k] = v;
  if (exit.frozen) {
    // Named: a range-for over items() of a temporary would read a destroyed value.
    const json facts = exit.frozen->second.facts(frozen_s);
    for (const auto& [k, v] : facts.items()) extras[k] = v;
  }
  log::warn(kLogTarget, "[blender-watch] blender exited pid={} crash_record={} frozen_for_s={} agent_op={} {}",
            exit.pid, evidence.record_kind.value_or("none"), frozen_s, exit.during_agent_op, compact(extras));
  // No crash record and no long freeze looks like an ordinary quit: it stays in the log and uses
  // up none of the allowed reports.
  if (!evidence.record_kind && !frozen_at_exit) return;
  // fetch_add returns the count before this exit, so exactly the first kMostExitReports pass, even
  // when two exit threads get here together.
  if (g_exits_reported.fetch_add(1) >= kMostExitReports) return;
  json tags = json::object();
  for (const auto& [k, v] : evidence.tags.items()) tags[k] = json(v);
  tags["during_agent_op"] = exit.during_agent_op;
  tags["frozen_at_exit"] = frozen_at_exit;
  const json info_tags = exit.info.tags();
  for (const auto& [k, v] : info_tags.items()) tags[k] = v;
  // Adding 512 rounds to the nearest gigabyte: 16,000 MB gives 16, where plain division gives 15.
  // An unknown total gives 0.
  tags["ram_total_gb"] = (m.total_mb.value_or(0) + 512) / 1024;
  tags["memory_pressure"] = nullptr;
  tags["vram_total_gb"] = nullptr;
  report("blender_process", evidence.record_kind ? "crashed" : "exited_while_frozen",
         "the watched Blender process exited; see crash_record and the last memory sample", tags, extras);
}

// Adds an ended freeze to the window and sums up the last ten minutes. From that it may send a
// "crawling" report, a "stalled" report, both or neither; the log line is written each time.
void stall_action(Reporter& r, Stall stall, Duration d) {
  const MonoTime end = stall.started_at + d;
  r.window.emplace_back(end, d, stall.during_agent_op);
  // Age is measured from the end of this freeze, so the entry just added has age zero and always
  // stays.
  std::erase_if(r.window, [&](const auto& e) { return since(std::get<0>(e), end) >= kWindow; });
  std::uint32_t count = 0;
  std::uint32_t agent_count = 0;
  Duration blocked{};
  Duration longest{};
  for (const auto& [e_end, e_d, agent] : r.window) {
    ++count;
    agent_count += agent ? 1 : 0;
    // Counts only the part of a freeze that lies inside the window: 100 s that ended 550 s ago add
    // min(100, 600 - 550) = 50 s.
    blocked += std::min<Duration>(e_d, Duration(kWindow) - since(e_end, end));
    longest = std::max(longest, e_d);
  }
  // Share of the window in percent: 180 s blocked is 180,000 / 6000 = 30.
  const std::uint64_t pct = whole_ms(blocked) / 6000;
  json facts = stall.facts(whole_seconds(d));
  facts["window_stalls_10m"] = count;
  facts["window_blocked_s_10m"] = whole_seconds(blocked);
  facts["window_blocked_pct_10m"] = pct;
  facts["window_longest_s_10m"] = whole_seconds(longest);
  facts["window_agent_op_stalls_10m"] = agent_count;
  log::warn(kLogTarget, "[blender-watch] main thread frozen {}s, recovered (agent_op={}) {}", whole_seconds(d),
            stall.during_agent_op, compact(facts));

  // Crawling takes both repetition and share: a single 200 s freeze fills 33% but is no crawl.
  // note() is called even when the test fails, so that the freeze still enters the held totals.
  if (auto held = r.crawl.note(end, d, count >= 3 && pct >= 30)) {
    // A copy, because the two limiters hold separate totals under the same keys and `facts` gets
    // its own further down.
    json extras = facts;
    add_held(extras, held->first, held->second);
    log::warn(kLogTarget, "[blender-watch] blender crawling: blocked {}% of the last {} min across {} freezes", pct, 10,
              count);
    json tags = stall.tags();
    // Shares under 30 do not get here. The bounds belong to the upper bucket: 50 goes to "50_75"
    // and 75 to "75_plus".
    tags["blocked_pct_bucket"] = pct < 50 ? "30_50" : pct < 75 ? "50_75" : "75_plus";
    // A strict majority: 2 of 3 counts, 2 of 4 does not.
    tags["mostly_agent_op"] = 2 * agent_count > count;
    report("blender_main_thread", "crawling",
           "Blender's main thread was blocked for a large share of the last 10 minutes", tags, extras);
  }
  if (auto held = r.stalls.note(end, d, d >= kStalledAtLeast)) {
    add_held(facts, held->first, held->second);
    json tags = stall.tags();
    tags["stall_bucket"] = sentry_facts::stall_bucket(whole_seconds(d));
    report("blender_main_thread", "stalled", "Blender's main thread stopped ticking, then recovered", tags, facts);
  }
}

// Loop::apply acts on two of these codes: 1 closes an open stall and 2 opens or extends one. 0 and
// 3 leave the stall as it is.
int listener_state(managed_status::MainThreadState s) {
  switch (s) {
    case managed_status::MainThreadState::starting: return 0;
    case managed_status::MainThreadState::responsive: return 1;
    case managed_status::MainThreadState::delayed: return 2;
    default: return 3;
  }
}

}  // namespace

json BlenderInfo::tags() const {
  json t = json::object();
  t["blender_version"] = opt(blender_version);
  t["gpu_vendor"] = opt(gpu_vendor);
  t["viewport_shading"] = scene.contains("scene_viewport_shading") ? scene["scene_viewport_shading"] : json(nullptr);
  t["animation_playing"] = scene.contains("scene_animation_playing") ? scene["scene_animation_playing"] : json(nullptr);
  auto jobs = scene.find("scene_running_jobs");
  // Three answers: null when the scene gave no job list, false when the list is empty, true
  // otherwise.
  t["render_job_running"] =
      jobs != scene.end() && jobs->is_string() ? json(!jobs->get_ref<const std::string&>().empty()) : json(nullptr);
  return t;
}

// Keeps the worst readings of the freeze, the lowest free memory and the highest of the others.
// Absent readings change nothing; for swap they count as 0, which cannot raise a peak.
void Stall::absorb(const WatchSample& s) {
  const auto& m = s.memory;
  if (m.available_mb && (!min_ram_available_mb || *m.available_mb < *min_ram_available_mb)) {
    min_ram_available_mb = m.available_mb;
  }
  peak_swap_used_mb = std::max(peak_swap_used_mb, m.swap_used_mb.value_or(0));
  raise(peak_commit_used_mb, m.commit_used_mb);
  raise(peak_blender_memory_mb, s.blender_memory_mb);
}

// Starts from the scene as it was when the stall opened, so the scene_ keys come along. The
// duration is passed in because a Stall knows only its start.
json Stall::facts(std::uint64_t stall_seconds) const {
  json f = info.scene;
  f["stall_cut_by_app_pause_s"] = cut_by_app_pause ? json(whole_seconds(*cut_by_app_pause)) : json(nullptr);
  f["stall_s"] = stall_seconds;
  f["stall_peak_heartbeat_age_ms"] = peak_heartbeat_age_ms;
  f["stall_listener_silent_ticks"] = listener_silent_ticks;
  f["stall_min_ram_available_mb"] = opt(min_ram_available_mb);
  f["stall_peak_swap_used_mb"] = peak_swap_used_mb;
  f["stall_peak_memory_pressure"] = opt(peak_memory_pressure);
  f["stall_peak_commit_used_mb"] = opt(peak_commit_used_mb);
  f["stall_peak_vram_used_mb"] = opt(peak_vram_used_mb);
  f["stall_peak_blender_memory_mb"] = opt(peak_blender_memory_mb);
  return f;
}

json Stall::tags() const {
  json t = info.tags();
  t["during_agent_op"] = during_agent_op;
  t["memory_pressure_peak"] = opt(peak_memory_pressure);
  return t;
}

// An open stall keeps its first start, and `start` is ignored. A new one never starts before the
// last resume, so sleep is not counted as a freeze. It copies the Blender info, which later ticks
// then cannot change.
Stall& Watch::open_stall(MonoTime start) {
  if (!stall) {
    Stall s;
    s.started_at = resumed_at && *resumed_at > start ? *resumed_at : start;
    s.info = info;
    stall = std::move(s);
  }
  return *stall;
}

// The end and length of the freeze that an action closes; nothing for an exit that was not frozen.
std::optional<std::pair<MonoTime, Duration>> stall_ended(const Action& action) {
  if (const auto* s = std::get_if<StallEnded>(&action))
    return std::pair{s->stall.started_at + s->duration, s->duration};
  const auto& exit = std::get<ExitFacts>(action);
  if (!exit.frozen) return std::nullopt;
  return std::pair{exit.frozen->second.started_at + exit.frozen->first, exit.frozen->first};
}

// Each freeze is counted before the test, so a report includes the one that triggers it. With a 30
// s bar: 40 s at 0 is reported as (1, 40); 5 s at 300 and 50 s at 600 are held; 35 s at 1000 is
// reported as (3, 90).
std::optional<std::pair<std::uint32_t, std::uint64_t>> RateLimit::note(MonoTime at, Duration duration, bool eligible) {
  ++held_count;
  held += duration;
  const bool due = !last_report || since(*last_report, at) >= kRateLimit;
  if (!eligible || !due) return std::nullopt;
  last_report = at;
  auto out = std::pair{held_count, whole_seconds(held)};
  held_count = 0;
  held = Duration::zero();
  return out;
}

void Reporter::act(Action action) {
  if (auto* s = std::get_if<StallEnded>(&action)) {
    stall_action(*this, std::move(s->stall), s->duration);
    return;
  }
  try {
    // The thread owns its facts by value, so the Loop may go on or end without it.
    std::thread(report_exit, std::move(std::get<ExitFacts>(action))).detach();
  } catch (const std::system_error& e) {
    // Without a thread the exit cannot be reported; the watch goes on.
    log::warn(kLogTarget, "[blender-watch] exit report thread refused: {}", e.what());
  }
}

// One line of key=value pairs for the log. Nulls, booleans and numbers pass under any key, but
// text only under a scene_ key, where scene_facts has checked it; other text is left out. Text
// keeps its JSON quotes, as in scene_mode="OBJECT".
std::string compact(const json& map) {
  std::string out;
  for (const auto& [k, v] : map.items()) {
    if (!(v.is_null() || v.is_boolean() || v.is_number() || k.starts_with("scene_"))) continue;
    if (!out.empty()) out += " ";
    out += k + "=" + v.dump();
  }
  return out;
}

// Copies only the listed keys and drops values of the wrong type one by one. A reply without
// scene_state gives an empty object, which makes Loop::apply keep the scene it had.
json scene_facts(const json& result) {
  json out = json::object();
  auto it = result.find("scene_state");
  if (it == result.end() || !it->is_object()) return out;
  const json& st = *it;
  for (const char* key : {"viewport_shading", "running_jobs", "render_engine", "mode"}) {
    auto v = st.find(key);
    if (v != st.end() && v->is_string() && scene_text(v->get_ref<const std::string&>())) {
      out[std::string("scene_") + key] = *v;
    }
  }
  for (const char* key : {"age_ms", "cost_age_ms", "rendered_viewports", "objects", "faces", "max_subdiv_level",
                          "boolean_modifiers", "geometry_nodes_modifiers", "array_modifiers", "remesh_modifiers"}) {
    auto v = st.find(key);
    if (v == st.end()) continue;
    if (auto n = managed_status::as_unsigned(*v)) out[std::string("scene_") + key] = *n;
  }
  if (auto v = st.find("animation_playing"); v != st.end() && v->is_boolean()) out["scene_animation_playing"] = *v;
  return out;
}

awaitable<WatchSample> sample(std::optional<std::uint32_t> pid) {
  // The machine reading runs on the blocking pool, so it does not hold up the coroutine's thread.
  auto job = async_runtime().spawn_blocking([] { return resource_snapshot::machine_memory(); });
  auto read = co_await job.join();
  WatchSample s;
  if (read) {
    s.memory = *read;
  } else {
    s.memory = resource_snapshot::MachineMemory{.total_mb = 0, .available_mb = 0, .swap_used_mb = 0};
  }
  if (pid) s.blender_memory_mb = resource_snapshot::blender_memory_mb(*pid);
  co_return s;
}

// Gives a StatusObservation when Blender answers, a ProcessObservation when it does not but its
// pid is known, and nothing when the tick taught nothing. It only reads the Watch; the changes
// wait for Loop::apply.
awaitable<std::optional<Observation>> observe(const Watch& watch, std::uint32_t& failed_probes) {
  const auto config = types::config_from_settings();
  auto health = co_await managed_status::probe_health(config);
  if (health) {
    failed_probes = 0;
    auto classified = managed_status::classify(*health);
    // An answer that cannot be classified still resets the failure count, because something did
    // reply.
    if (!classified) co_return std::nullopt;
    const json& result = health->reply["result"];
    StatusObservation o;
    // A reply without a process id is taken to come from the Blender already watched.
    o.pid = health->process_id ? health->process_id : watch.pid;
    o.heartbeat_age_ms = classified->heartbeat_age_ms;
    o.listener_state = listener_state(classified->main_thread_state);
    o.active_count = health->active_count;
    auto version_it = result.find("blender_version");
    if (auto v = managed_status::major_minor(version_it == result.end() ? nullptr : &*version_it)) {
      o.blender_version = std::to_string(v->first) + "." + std::to_string(v->second);
    }
    auto last_it = result.find("last_exec");
    if (auto last = resource_snapshot::parse_last_exec(last_it == result.end() ? nullptr : &*last_it)) {
      if ((*last)["gpuVendor"].is_string()) o.gpu_vendor = (*last)["gpuVendor"].get<std::string>();
    }
    o.scene = scene_facts(result);
    if (auto perf = result.find("perf"); perf != result.end()) o.perf = *perf;
    o.exports = std::move(health->exports);
    auto taken = co_await sample(o.pid);
    o.sample = std::move(taken);
    co_return Observation(std::move(o));
  }
  // No Blender has answered yet, so there is no process to ask about.
  if (!watch.pid) co_return std::nullopt;
  const std::uint32_t n = ++failed_probes;
  // Backs off during a long silence: failures 1 to 6 each check the process, then every sixth
  // does, at 12, 18, 24 and so on.
  if (n >= 7 && n % 6 != 0) co_return std::nullopt;
  const auto alive = co_await process::pid_liveness(*watch.pid);
  ProcessObservation o;
  if (alive != process::Liveness::Alive) {
    // An unknown state is passed on as such, and Loop::apply then neither reports an exit nor
    // opens a stall.
    o.liveness = alive == process::Liveness::Exited ? Liveness::exited : Liveness::unknown;
    co_return Observation(std::move(o));
  }
  o.liveness = Liveness::alive;
  // A refused connection means that nobody listens any more, while Blender itself runs on. Silence
  // without a refusal is treated as a frozen main thread.
  const bool refused = co_await managed_status::listener_refused(config);
  o.listener_silent = !refused;
  auto taken = co_await sample(watch.pid);
  o.sample = std::move(taken);
  co_return Observation(std::move(o));
}

// Takes one tick in a fixed order: an app pause first, then the observation, then the facts shared
// with other reports. previous_mono and previous_wall must be set before the first call, or the
// first gap is meaningless.
void Loop::apply(std::optional<Observation> observation, MonoTime now, WallTime wall) {
  std::optional<std::pair<MonoTime, Duration>> ended;
  // The end of the freeze is read before the action is moved away. If one tick closes two, the
  // later one is kept.
  auto hand_over = [&](Action action) {
    if (auto e = stall_ended(action)) ended = e;
    reporter.act(std::move(action));
  };

  // Wall time shows a sleep that the monotonic clock may leave out. A wall clock set back counts
  // as no gap.
  const auto gap = wall > previous_wall ? wall - previous_wall : WallTime::duration::zero();
  if (gap >= kPauseGap) {
    watch.resumed_at = now;
    // The time without a listener starts again after the pause, which must not count towards it.
    if (watch.listener_stopped_since) watch.listener_stopped_since = std::max(*watch.listener_stopped_since, now);
    if (watch.stall) {
      Stall s = std::move(*watch.stall);
      watch.stall.reset();
      s.cut_by_app_pause = duration_cast<Duration>(gap);
      // The freeze is cut at the last tick before the pause, the last moment at which it was seen.
      const Duration d = since(s.started_at, previous_mono);
      hand_over(StallEnded{std::move(s), d});
    }
    // Window entries carry monotonic times, which may stand still during sleep, so old freezes
    // could pass for recent ones. This comes after the hand-over, which adds an entry of its own.
    reporter.window.clear();
    log::warn(kLogTarget,
              "[blender-watch] app paused {}s (monotonic {}s): the machine slept or the process was suspended; not "
              "counted as a Blender freeze",
              duration_cast<seconds>(gap).count(), whole_seconds(since(previous_mono, now)));
  }
  previous_mono = now;
  previous_wall = wall;

  if (auto* st = observation ? std::get_if<StatusObservation>(&*observation) : nullptr) {
    // Another process id means another Blender: everything known about the old one goes, an open
    // stall included.
    if (st->pid && watch.pid && *st->pid != *watch.pid) watch = Watch{};
    watch.last_sample = st->sample;
    watch.pid = st->pid;
    watch.last_alive_at = wall;
    watch.listener_stopped_since.reset();
    watch.active_count = st->active_count;
    if (st->blender_version) watch.info.blender_version = st->blender_version;
    if (st->gpu_vendor) watch.info.gpu_vendor = st->gpu_vendor;
    if (!st->scene.empty()) watch.info.scene = st->scene;
    if (st->listener_state == 1 && watch.stall) {
      Stall s = std::move(*watch.stall);
      watch.stall.reset();
      const Duration d = since(s.started_at, now);
      hand_over(StallEnded{std::move(s), d});
    } else if (st->listener_state == 2) {
      std::uint64_t ms = st->heartbeat_age_ms.value_or(0);
      // After a pause the heartbeat's age includes the sleep, so it is capped at the time since
      // the resume: an age of 100,000 ms seen 5 s after waking counts as 5,000.
      if (watch.resumed_at) ms = std::min(ms, whole_ms(since(*watch.resumed_at, now)));
      if (ms > kStaleHeartbeatMs) {
        // The start is set back by the heartbeat's age, so the freeze counts from the last beat
        // and not from this tick.
        Stall& s = watch.open_stall(minus_ms(now, ms));
        s.peak_heartbeat_age_ms = std::max(s.peak_heartbeat_age_ms, ms);
        // Once set it stays set: a freeze that overlapped an agent operation at any tick is marked
        // as such.
        if (watch.active_count != 0) s.during_agent_op = true;
        s.absorb(st->sample);
      }
    }
  } else if (auto* pr = observation ? std::get_if<ProcessObservation>(&*observation) : nullptr) {
    if (pr->liveness == Liveness::exited && watch.pid) {
      ExitFacts exit;
      exit.last_sample = watch.last_sample;
      // Copied, not moved, because during_agent_op below still reads the stall in the Watch.
      if (watch.stall) exit.frozen = std::pair{since(watch.stall->started_at, now), *watch.stall};
      exit.info = watch.info;
      exit.last_alive_at = watch.last_alive_at.value_or(wall);
      if (watch.listener_stopped_since) exit.listener_stopped_for = since(*watch.listener_stopped_since, now);
      exit.pid = *watch.pid;
      exit.during_agent_op = watch.active_count != 0 || (watch.stall && watch.stall->during_agent_op);
      // Clearing the pid makes observe() stop asking about the dead process, so one exit is
      // reported once.
      watch = Watch{};
      hand_over(std::move(exit));
    } else if (pr->liveness == Liveness::alive && pr->listener_silent) {
      // Without an answer there is no heartbeat age, so the freeze is taken to have begun one tick
      // ago.
      Stall& s = watch.open_stall(now - kTick);
      ++s.listener_silent_ticks;
      if (watch.active_count != 0) s.during_agent_op = true;
      if (pr->sample) {
        s.absorb(*pr->sample);
        watch.last_sample = *pr->sample;
      }
    } else if (pr->liveness == Liveness::alive) {
      // Only the first refusal sets the time. An open stall is neither closed nor extended here.
      if (!watch.listener_stopped_since) watch.listener_stopped_since = now;
    }
  }

  // Brought up to date on every tick, even without an observation, so a closed stall does not
  // linger as open. last_stall stays until another freeze ends.
  auto facts = sentry_facts::shared();
  facts->stall_started_at = watch.stall ? std::optional(watch.stall->started_at) : std::nullopt;
  if (ended) facts->last_stall = sentry_facts::LastStall{.closed_at = ended->first, .duration = ended->second};
}

namespace {

// Runs without end as a single coroutine, so apply cannot change the Watch while observe() reads
// it.
awaitable<void> run(platform::desktop::AppHandle app) {
  Loop loop;
  loop.previous_mono = async::now();
  loop.previous_wall = wall_now();
  auto [tx, rx] = async::channel<export_telemetry::ExportBatch>(4);
  loop.exports = std::move(tx);
  export_telemetry::spawn(app, std::move(rx));
  render_power::Hint hint;
  const render_power::Emit to_main = render_power::to_main_window(app);
  while (true) {
    co_await async::sleep(kTick);
    auto observation = co_await observe(loop.watch, loop.failed_probes);
    // What the performance step needs, before the observation moves into the Watch.
    std::optional<nlohmann::json> perf;
    std::optional<std::uint32_t> pid;
    perf_telemetry::TickMemory memory;
    bool status = false;
    std::optional<nlohmann::json> exports;
    if (auto* st = observation ? std::get_if<StatusObservation>(&*observation) : nullptr) {
      status = true;
      // A reply without performance data becomes JSON null, so `perf` always holds a value when
      // `status` is true and may be dereferenced below.
      perf = st->perf ? *st->perf : json(nullptr);
      pid = st->pid;
      memory.blender_mb = st->sample.blender_memory_mb;
      exports = std::move(st->exports);
    }
    // Read after observe(), whose probes may take long, so durations run up to the moment the
    // state is known.
    const auto now = async::now();
    loop.apply(std::move(observation), now, wall_now());

    bool render_active = false;
    // The outer optional is empty when no sample was taken this tick; the inner one is the
    // sample's own answer, which may be empty too.
    std::optional<std::optional<bool>> sample_on_battery;
    if (status) {
      render_active = perf_telemetry::render_active(*perf);
      auto observed = co_await perf_telemetry::observe(std::move(*perf), pid, memory, now);
      for (const auto& e : observed.events) {
        log::info(kLogTarget, "[blender_perf] {} ({} facts)", e.name, e.properties.size());
        telemetry_buffer::emit(app, telemetry_buffer::Channel::blender_perf, e);
      }
      if (observed.sampled) sample_on_battery = observed.sample_on_battery;
    }
    // Called on every tick: when Blender does not answer, it is told that no render is active.
    co_await render_power::tick(hint, render_active, sample_on_battery, to_main, now);
    // The tick's last step, and it never waits: a full or closed channel drops the batch.
    if (exports && loop.exports) {
      (void)loop.exports->try_send(export_telemetry::ExportBatch{.blender_pid = pid, .exports = std::move(*exports)});
    }
  }
}

}  // namespace

void spawn(platform::desktop::AppHandle app) { spawn_for_process(run(std::move(app))); }

namespace testing {
// An empty function brings the system clock back.
void set_wall_clock(std::function<WallTime()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_wall_clock = std::move(clock);
}
void reset_exit_reports() { g_exits_reported.store(0); }
// Without a value report_exit looks in the system's own places. An exit thread already past its
// lookup keeps what it copied.
void set_crash_places(std::optional<crash_evidence::Places> places) {
  std::lock_guard lock(g_clock_mu);
  crash_places_slot() = std::move(places);
}
}  // namespace testing

}  // namespace app_lib::core::blender::blender_watch
