/*
 * Turns each performance payload into events and keeps what has to be remembered between payloads.
 * observe decides under the lock whether a machine sample is due, takes it unlocked, then locks
 * again to run ingest and gpu_auto_events on the shared Telemetry. Inside ingest the finished
 * renders are handled before the sample and memory peaks are updated, because a finished batch
 * takes those gathered so far. Counters in the payload are running totals, so viewport figures are
 * differences from a stored baseline. Problems and failures are reported after the second unlock.
 */
#include "src/core/blender/perf_telemetry.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/managed_status.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::blender::perf_telemetry {

using boost::asio::awaitable;
using nlohmann::json;
using perf_os::OsSample;

namespace {

// The shortest gap between two samples. With kMostSamples at 360, a batch can hold about one hour
// of them.
constexpr std::chrono::seconds kSampleEvery{10};
// A viewport window closes after this time at the earliest, and then only with kViewportFrames
// frames or kShaderCompileMs of shader compilation in it.
constexpr std::chrono::seconds kViewportWindow{600};
constexpr std::uint64_t kViewportFrames = 120;
constexpr std::uint64_t kShaderCompileMs = 1000;
// Matched by index with the payload's six buckets. viewport() counts index 3 and up, 50 ms or
// more, as slow, so the order matters.
constexpr const char* kBucketNames[6] = {"frames_lt_17ms",  "frames_17_33ms",   "frames_33_50ms",
                                         "frames_50_100ms", "frames_100_250ms", "frames_ge_250ms"};

struct Shared {
  std::mutex mu;
  Telemetry telemetry;  // guarded by mu
  std::mutex codes_mu;
  std::set<std::string, std::less<>> reported;  // guarded by codes_mu
};

Shared& shared() {
  static Shared* s = platform::lifetime::keep_until_exit<Shared>();  // the watch task may still run at exit
  return *s;
}

std::optional<std::uint64_t> unsigned_of(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return managed_status::as_unsigned(*it);
}

// Gives 0 when the clock values are out of order, and cuts fractions: 9.9 s counts as 9, so a
// sample due every 10 s has to wait.
std::uint64_t whole_seconds(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Stops at 0, since unsigned 3 - 5 would wrap to a huge number.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void raise(std::optional<std::uint64_t>& peak, const std::optional<std::uint64_t>& value) {
  if (value && (!peak || *value > *peak)) peak = value;
}

void add_topology(json& properties, bool all) {
  const auto t = perf_os::cpu_topology();
  if (t.threads) properties["cpu_threads"] = *t.threads;
  if (!all) return;
  if (t.p_cores) properties["cpu_p_cores"] = *t.p_cores;
  if (t.e_cores) properties["cpu_e_cores"] = *t.e_cores;
}

// "true if any, false if some and none true, absent if none has it".
void any_of(json& out, const char* key, const std::vector<OsSample>& samples, std::optional<bool> OsSample::*field) {
  std::optional<bool> v;
  for (const auto& s : samples) {
    if (!(s.*field)) continue;
    v = v.value_or(false) || *(s.*field);
  }
  if (v) out[key] = *v;
}

void latest_text(json& out, const char* key, const std::vector<OsSample>& samples,
                 std::optional<std::string_view> OsSample::*field) {
  // Searches from the newest sample back, so samples without a text at the end do not hide an
  // earlier one.
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    if (auto v = (*it).*field) {
      out[key] = std::string(*v);
      return;
    }
  }
}

// Samples for which `get` has no value are skipped, and without any value the key is left out, so
// a reader can tell "unknown" from 0.
template <typename T, typename Get>
void extreme(json& out, const char* key, const std::vector<OsSample>& samples, Get get, bool highest) {
  std::optional<T> best;
  for (const auto& s : samples) {
    std::optional<T> v = get(s);
    if (!v) continue;
    if (!best || (highest ? *v > *best : *v < *best)) best = v;
  }
  if (best) out[key] = *best;
}

// All or nothing for the six buckets, `frames` and `total_ms`: one unreadable value rejects the
// reading, so the differences taken later have no gaps.
std::optional<Viewport> parse_viewport(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto buckets = v.find("buckets");
  if (buckets == v.end() || !buckets->is_array() || buckets->size() != 6) return std::nullopt;
  Viewport out;
  for (std::size_t i = 0; i < 6; ++i) {
    auto n = managed_status::as_unsigned((*buckets)[i]);
    if (!n) return std::nullopt;
    out.buckets[i] = *n;
  }
  auto frames = unsigned_of(v, "frames");
  auto total = unsigned_of(v, "total_ms");
  if (!frames || !total) return std::nullopt;
  out.frames = *frames;
  out.total_ms = *total;
  // Any other key with an unsigned value becomes a counter, so a new counter in the payload needs
  // no change here. Other values are skipped.
  for (const auto& [k, value] : v.items()) {
    if (k == "frames" || k == "total_ms") continue;
    if (auto n = managed_status::as_unsigned(value)) out.counters[k] = *n;
  }
  return out;
}

// Emits one event per render record above the last sequence number seen. The caller must have
// checked that "renders" exists, because operator[] on a const json does not allow a missing key.
std::optional<std::string_view> renders(Telemetry& t, const json& perf, std::vector<PerfEvent>& out) {
  const std::optional<std::uint64_t> new_finished = unsigned_of(perf, "renders_finished");
  const std::optional<std::uint64_t> old_finished = t.renders_finished;
  t.renders_finished = new_finished;
  const json& list = perf["renders"];
  if (!list.is_array()) return "renders_not_a_list";
  std::vector<std::pair<std::uint64_t, const json*>> pairs;
  for (const auto& record : list) {
    auto seq = unsigned_of(record, "seq");
    // Rejects the whole list before an event is made or last_seq moves, so its good records still
    // count as new if a later payload carries them.
    if (!seq) return "render_without_seq";
    pairs.emplace_back(*seq, &record);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint64_t max_seq = pairs.empty() ? 0 : pairs.back().first;
  // The first list only sets the mark, since its renders finished before watching began. An empty
  // list sets 0, so a later record with seq 1 is new.
  if (!t.has_last_seq) {
    t.has_last_seq = true;
    t.last_seq = max_seq;
    return std::nullopt;
  }
  std::vector<PerfEvent> events;
  for (const auto& [seq, record] : pairs) {
    if (seq <= t.last_seq) continue;
    PerfEvent e = event("blender_render_metrics", *record);
    add_topology(e.properties, /*all=*/false);
    events.push_back(std::move(e));
  }
  const std::uint64_t n = events.size();
  std::uint64_t dropped = 0;
  // The finished count grows even for records no longer in the list. From 10 to 15 with 3 new
  // records, 2 were dropped. A count that went down gives no figure.
  if (old_finished && new_finished && *new_finished >= *old_finished) {
    const std::uint64_t diff = *new_finished - *old_finished;
    dropped = diff > n ? diff - n : 0;
  }
  if (dropped > 0) log::warn(kLogTarget, "[blender_perf] {} render records dropped by the add-on's short log", dropped);
  // Samples and peaks go to the last event and are then used up. Without a new record they stay
  // and keep growing.
  if (n > 0) {
    json& last = events.back().properties;
    std::vector<OsSample> samples = std::move(t.os_samples);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
    // batch.
    t.os_samples.clear();
    if (!samples.empty()) {
      const json aggregates = os_aggregates(samples);
      for (const auto& [k, v] : aggregates.items()) last[k] = v;
    }
    if (t.blender_memory_max_mb) last["blender_memory_max_mb"] = *t.blender_memory_max_mb;
    if (t.vram_used_max_mb) last["vram_used_max_mb"] = *t.vram_used_max_mb;
    if (t.vram_total_mb) last["vram_total_mb"] = *t.vram_total_mb;
    t.blender_memory_max_mb.reset();
    t.vram_used_max_mb.reset();
    t.vram_total_mb.reset();
    if (dropped > 0) last["renders_dropped"] = dropped;
  }
  for (auto& e : events) out.push_back(std::move(e));
  t.has_last_seq = true;
  // An empty list has max_seq 0; taking the larger value keeps the mark from falling and old
  // records from being sent again.
  t.last_seq = std::max(t.last_seq, max_seq);
  return std::nullopt;
}

// Compares the running totals with the baseline and emits one event when the window is ripe. Until
// then the baseline stays, so a quiet window grows longer instead of being thrown away.
std::optional<std::string_view> viewport(Telemetry& t, const json& perf, MonoTime now, std::vector<PerfEvent>& out) {
  auto reading = parse_viewport(perf["viewport"]);
  if (!reading) return "viewport_malformed";
  // Fewer frames than the baseline means the count started over. A new baseline is taken, as the
  // subtraction below would wrap.
  if (!t.viewport_baseline || reading->frames < t.viewport_baseline->second.frames) {
    t.viewport_baseline = std::pair{now, std::move(*reading)};
    return std::nullopt;
  }
  // These refer into the stored baseline, and `delta` reads them too, so the baseline may be
  // replaced only as the last step.
  const auto& [since, base] = *t.viewport_baseline;
  const std::uint64_t elapsed = whole_seconds(since, now);
  const std::uint64_t d = reading->frames - base.frames;
  // Empty when the reading lacks the counter. One that is missing from the baseline counts from 0,
  // so a first value of 1500 gives 1500.
  auto delta = [&](const std::string& key) {
    auto now_v = reading->counters.find(key);
    if (now_v == reading->counters.end()) return std::optional<std::uint64_t>();
    auto was = base.counters.find(key);
    return std::optional(minus(now_v->second, was == base.counters.end() ? 0 : was->second));
  };
  bool compiled = false;
  for (const char* key : {"shader_compile_ms", "shader_compile_stuck_ms"}) {
    if (auto v = delta(key); v && *v >= kShaderCompileMs) compiled = true;
  }
  // After 700 s, 40 frames with 1200 ms of compilation close the window; 40 frames with 300 ms
  // leave it open.
  if (elapsed < static_cast<std::uint64_t>(kViewportWindow.count()) || !(d >= kViewportFrames || compiled)) {
    return std::nullopt;
  }
  json p = json::object();
  const json& vp = perf["viewport"];
  // Copied first, so a measured figure below replaces a context entry of the same name.
  if (auto ctx = vp.find("context"); ctx != vp.end() && ctx->is_object()) {
    for (const auto& [k, v] : ctx->items()) p[k] = v;
  }
  for (const auto& [k, _] : reading->counters) p[k] = *delta(k);
  std::uint64_t slow = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::uint64_t b = minus(reading->buckets[i], base.buckets[i]);
    p[kBucketNames[i]] = b;
    if (i >= 3) slow += b;
  }
  p["frames"] = d;
  // A window closed by shader compilation can have few frames or none. Leaving these figures out
  // avoids a division by zero and averages over a handful of frames. With 30 slow frames of 200
  // the share is 15.
  if (d >= kViewportFrames) {
    p["mean_frame_ms"] = minus(reading->total_ms, base.total_ms) / d;
    p["slow_frame_pct"] = slow * 100 / d;
  }
  p["window_s"] = elapsed;
  out.push_back(PerfEvent{.name = "blender_viewport_metrics", .properties = std::move(p)});
  t.viewport_baseline = std::pair{now, std::move(*reading)};
  return std::nullopt;
}

}  // namespace

json os_aggregates(const std::vector<OsSample>& samples) {
  json out = json::object();
  out["os_samples"] = samples.size();
  any_of(out, "on_battery", samples, &OsSample::on_battery);
  // Asks whether mains power came after battery power. Battery, unknown, mains gives true; mains,
  // then battery gives false. Without a battery sample the key is left out. An absent reading
  // equals neither true nor false.
  auto first_battery =
      std::find_if(samples.begin(), samples.end(), [](const OsSample& s) { return s.on_battery == true; });
  if (first_battery != samples.end()) {
    out["plugged_in_during_render"] =
        std::any_of(first_battery, samples.end(), [](const OsSample& s) { return s.on_battery == false; });
  }
  any_of(out, "low_power_mode", samples, &OsSample::low_power_mode);
  any_of(out, "battery_saver", samples, &OsSample::battery_saver);
  latest_text(out, "power_mode", samples, &OsSample::power_mode);
  extreme<std::uint64_t>(
      out, "thermal_pressure_max", samples, [](const OsSample& s) { return s.thermal_pressure; }, true);
  any_of(out, "blender_minimized", samples, &OsSample::blender_minimized);
  std::uint64_t fg_true = 0;
  std::uint64_t fg_known = 0;
  for (const auto& s : samples) {
    if (!s.blender_foreground) continue;
    ++fg_known;
    fg_true += *s.blender_foreground ? 1 : 0;
  }
  // A share of the samples that know the answer, rounded down: 2 of 3 gives 66, however many
  // others lack it.
  if (fg_known > 0) out["blender_foreground_pct"] = fg_true * 100 / fg_known;
  latest_text(out, "power_plan", samples, &OsSample::power_plan);
  latest_text(out, "priority", samples, &OsSample::priority);
  latest_text(out, "power_throttling", samples, &OsSample::power_throttling);
  extreme<std::uint64_t>(
      out, "cpu_speed_limit_min_pct", samples, [](const OsSample& s) { return s.cpu_speed_limit_pct; }, false);
  extreme<std::uint64_t>(
      out, "cpu_mhz_min", samples, [](const OsSample& s) { return s.cpu_mhz; }, false);
  extreme<std::uint64_t>(
      out, "cpu_mhz_max", samples, [](const OsSample& s) { return s.cpu_mhz; }, true);
  std::uint32_t util_sum = 0;
  std::uint32_t util_n = 0;
  bool any_gpu = false;
  bool thermal = false;
  bool power = false;
  bool hw = false;
  for (const auto& s : samples) {
    if (!s.gpu) continue;
    any_gpu = true;
    if (s.gpu->util_pct) {
      util_sum += *s.gpu->util_pct;  // 32-bit arithmetic, as the record's figures are
      ++util_n;
    }
    for (const auto& r : s.gpu->throttle_reasons) {
      thermal = thermal || r == "sw_thermal" || r == "hw_thermal";
      power = power || r == "power_cap" || r == "power_brake";
      hw = hw || r == "hw_slowdown";
    }
  }
  if (util_n > 0) out["gpu_util_avg_pct"] = util_sum / util_n;
  // Makes a getter for `extreme` that is empty for samples without GPU data. The member pointer is
  // captured by copy because the getter is called after this lambda has returned.
  auto gpu_field = [](std::optional<std::uint32_t> perf_os::GpuLiveState::*f) {
    return [f](const OsSample& s) { return s.gpu ? (*s.gpu).*f : std::optional<std::uint32_t>(); };
  };
  extreme<std::uint32_t>(out, "gpu_util_max_pct", samples, gpu_field(&perf_os::GpuLiveState::util_pct), true);
  extreme<std::uint32_t>(out, "gpu_temp_max_c", samples, gpu_field(&perf_os::GpuLiveState::temp_c), true);
  extreme<std::uint32_t>(out, "gpu_power_max_w", samples, gpu_field(&perf_os::GpuLiveState::power_w), true);
  extreme<std::uint32_t>(
      out, "gpu_clock_min_pct", samples,
      [](const OsSample& s) -> std::optional<std::uint32_t> {
        // The share needs both clocks and a non-zero maximum to divide by: 1500 of 2000 MHz gives
        // 75.
        if (!s.gpu || !s.gpu->graphics_clock_mhz || !s.gpu->max_graphics_clock_mhz ||
            *s.gpu->max_graphics_clock_mhz == 0) {
          return std::nullopt;
        }
        return static_cast<std::uint32_t>(*s.gpu->graphics_clock_mhz * 100u) / *s.gpu->max_graphics_clock_mhz;
      },
      false);
  // Written even when false, so "read and not throttled" differs from "no GPU reading", where the
  // keys are absent.
  if (any_gpu) {
    out["gpu_throttled_thermal"] = thermal;
    out["gpu_throttled_power"] = power;
    out["gpu_throttled_hw"] = hw;
  }
  return out;
}

std::optional<std::string_view> Telemetry::ingest(const json& perf, std::optional<OsSample> sample,
                                                  const TickMemory& memory, MonoTime now,
                                                  std::vector<PerfEvent>& events) {
  // An empty last_config differs from any object, so the first configuration is sent too.
  if (auto config = perf.find("config"); config != perf.end() && config->is_object() && last_config != *config) {
    last_config = *config;
    PerfEvent e = event("blender_perf_config", *config);
    add_topology(e.properties, /*all=*/true);
    events.push_back(std::move(e));
  }
  std::optional<std::string_view> render_problem;
  // Must run before the check below: a render's record can arrive when no render is active any
  // more, and the else branch would already have cleared its samples and peaks.
  if (perf.contains("renders")) render_problem = renders(*this, perf, events);
  if (render_active(perf)) {
    raise(blender_memory_max_mb, memory.blender_mb);
    raise(vram_used_max_mb, memory.vram_used_mb);
    raise(vram_total_mb, memory.vram_total_mb);
  } else {
    // Nothing measured before an idle payload may count towards the next render.
    os_samples.clear();
    blender_memory_max_mb.reset();
    vram_used_max_mb.reset();
    vram_total_mb.reset();
  }
  // Added after the batch was closed, so it belongs to the next one. The time is noted even when
  // the list is full, which keeps the sampling interval.
  if (sample) {
    last_sample_at = now;
    if (os_samples.size() < kMostSamples) os_samples.push_back(std::move(*sample));
  }
  std::optional<std::string_view> viewport_problem;
  if (perf.contains("viewport")) viewport_problem = viewport(*this, perf, now, events);
  // One code is returned, the render one first, but a bad render list does not keep the viewport
  // from being handled.
  return render_problem ? render_problem : viewport_problem;
}

std::vector<json> Telemetry::gpu_auto_events(const json& perf) {
  const json* list = nullptr;
  if (auto g = perf.find("gpu_auto"); g != perf.end() && g->is_object()) {
    if (auto ev = g->find("events"); ev != g->end() && ev->is_array()) list = &*ev;
  }
  if (!list) return {};
  const std::uint64_t last = gpu_auto_seq.value_or(0);
  const bool first_sight = !gpu_auto_seq;
  std::vector<std::pair<std::uint64_t, const json*>> kept;
  for (const auto& r : *list) {
    auto seq = unsigned_of(r, "seq");
    if (seq && *seq > last) kept.emplace_back(*seq, &r);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Set even when nothing is new, so first sight ends with the first event list, also an empty
  // one. It covers records filtered out below, which are therefore not looked at again.
  gpu_auto_seq = kept.empty() ? last : kept.back().first;
  std::vector<json> out;
  for (const auto& [seq, r] : kept) {
    // At first sight the list may hold old failures. Of two records aged 40 s and 900 s only the
    // first is returned; one without an age is left out.
    if (first_sight) {
      auto age = unsigned_of(*r, "age_s");
      if (!age || *age > 300) continue;
    }
    out.push_back(*r);
  }
  return out;
}

// Only an object counts as a running render; null or a plain true does not.
bool render_active(const json& perf) {
  if (!perf.is_object()) return false;
  auto it = perf.find("render_active");
  return it != perf.end() && it->is_object();
}

PerfEvent event(std::string_view name, const json& value) {
  PerfEvent e{.name = name};
  if (value.is_object()) e.properties = value;
  return e;
}

void report_once_with(std::string_view code, std::string_view message, const std::optional<json>& context) {
  {
    auto& s = shared();
    std::lock_guard lock(s.codes_mu);
    // The insert both tests and marks the code, so of two simultaneous callers one goes on.
    // Logging and reporting happen after the lock is released; a later context for the same code
    // is dropped.
    if (!s.reported.emplace(code).second) return;
  }
  log::warn(kLogTarget, "[blender_perf] {}", code);
  logging::sentry_init::JsonMap extras;
  if (context && context->is_object()) {
    for (const auto& [k, v] : context->items()) extras[k] = v;
  }
  logging::sentry_init::capture_handled_warning_with_context("blender_perf", code, message, nullptr,
                                                             context ? &extras : nullptr);
}

// Copies the listed keys whose values are strings or unsigned numbers, and leaves out the rest
// without a trace.
json gpu_auto_facts(const json& record, std::initializer_list<const char*> keys) {
  json out = json::object();
  if (!record.is_object()) return out;
  for (const char* key : keys) {
    auto it = record.find(key);
    if (it == record.end()) continue;
    if (it->is_string() || managed_status::as_unsigned(*it)) out[key] = *it;
  }
  return out;
}

json throttle_failures(const json& record, const json* error) {
  json out = json::object();
  if (error != nullptr) out["throttle_error"] = *error;
  for (const char* key : {"windows_build", "addon_version"}) {
    if (auto it = record.find(key); it != record.end()) out[key] = *it;
  }
  return out;
}

// The arguments are taken by value because the coroutine still needs them after it has been
// suspended for the sample.
awaitable<Observed> observe(json perf, std::optional<std::uint32_t> blender_pid, TickMemory memory, MonoTime now) {
  Observed out;
  if (!perf.is_object()) co_return out;
  auto& s = shared();
  bool take_sample = false;
  {
    // This lock ends before the co_await: a std::mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another.
    std::lock_guard lock(s.mu);
    take_sample = render_active(perf) &&
                  (!s.telemetry.last_sample_at ||
                   whole_seconds(*s.telemetry.last_sample_at, now) >= static_cast<std::uint64_t>(kSampleEvery.count()));
  }
  std::optional<OsSample> sample;
  if (take_sample) {
    auto taken = co_await perf_os::sample(blender_pid);
    sample = std::move(taken);
    out.sampled = true;
    // Read here because the sample is moved into ingest below.
    out.sample_on_battery = sample->on_battery;
  }
  std::optional<std::string_view> problem;
  std::vector<json> gpu_records;
  {
    std::lock_guard lock(s.mu);
    // Sequence numbers and totals belong to one Blender process. After a last_seq of 40, records 1
    // to 40 of a new process would otherwise be taken as already sent.
    if (s.telemetry.blender_pid != blender_pid) {
      s.telemetry = Telemetry{};
      s.telemetry.blender_pid = blender_pid;
    }
    problem = s.telemetry.ingest(perf, std::move(sample), memory, now, out.events);
    gpu_records = s.telemetry.gpu_auto_events(perf);
  }
  if (problem) report_once_with(*problem, "Blender performance telemetry dropped data; see RUN-1372");

  std::vector<std::pair<std::string_view, json>> throttles;
  for (const auto& e : out.events) {
    const json& p = e.properties;
    // Both checks run for each event, so one render can yield both reports. The contexts are
    // copies and do not refer to the events.
    if (auto it = p.find("throttle_optout"); it != p.end() && *it == "failed") {
      auto err = p.find("throttle_error");
      throttles.emplace_back("render_throttle_optout_failed", throttle_failures(p, err == p.end() ? nullptr : &*err));
    }
    if (auto it = p.find("throttle_restore_error"); it != p.end()) {
      throttles.emplace_back("render_throttle_restore_failed", throttle_failures(p, &*it));
    }
  }
  for (const auto& [code, context] : throttles) {
    report_once_with(code, "Blender's render could not opt out of Windows power throttling; see RUN-1569", context);
  }

  // Not limited to once per code: each new record is sent, and gpu_auto_seq keeps the same record
  // from coming back on the next tick.
  for (const auto& r : gpu_records) {
    auto kind_it = r.find("kind");
    const std::string kind = kind_it != r.end() && kind_it->is_string() ? kind_it->get<std::string>() : "unknown";
    const json tags =
        gpu_auto_facts(r, {"backend", "error_class", "gpu_model", "blender_version", "addon_version", "where"});
    const json context = gpu_auto_facts(r, {"gpu_model", "blender_version", "exception", "crashes", "age_s"});
    log::warn(kLogTarget, "[blender_perf] gpu_auto {} {}", kind, tags.dump());
    logging::sentry_init::JsonMap tag_map;
    for (const auto& [k, v] : tags.items()) tag_map[k] = v;
    logging::sentry_init::JsonMap extra_map;
    for (const auto& [k, v] : context.items()) extra_map[k] = v;
    logging::sentry_init::capture_handled_warning_with_context(
        "blender_gpu_auto", kind, "The add-on's automatic Cycles GPU setup reported a failure; see RUN-1567", &tag_map,
        &extra_map);
  }
  co_return out;
}

namespace testing {
// Takes the two locks one after the other, not nested, so no lock order between them arises.
void reset() {
  auto& s = shared();
  {
    std::lock_guard lock(s.mu);
    s.telemetry = Telemetry{};
  }
  std::lock_guard lock(s.codes_mu);
  s.reported.clear();
}
}  // namespace testing

}  // namespace app_lib::core::blender::perf_telemetry
