/*
 * Checks how batches of render, viewport, config and GPU setup data turn into events, first on a
 * bare Telemetry, then through observe, which also sends reports. The Ingest fixture holds one
 * Telemetry, one event list and a hand-moved clock; feed empties the list before each batch, so a
 * test sees only what the latest batch produced. Feeds within a test depend on their order, since
 * each works against the baselines and samples left by earlier ones. State behind observe outlives
 * a test, so the PerfObserve tests reset it and the report recorder first.
 */
#include "src/core/blender/perf_telemetry.h"

#include <gtest/gtest.h>

#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::blender::perf_telemetry {
namespace {

using nlohmann::json;
using perf_os::OsSample;
using namespace std::chrono_literals;

// Keeps the seqs in the order given, so a test can pass them unsorted. Without `finished` the key
// is missing altogether, which is not the same as a count of zero.
json renders(std::initializer_list<std::uint64_t> seqs, std::optional<std::uint64_t> finished = std::nullopt) {
  json list = json::array();
  for (auto s : seqs) list.push_back({{"seq", s}, {"engine", "CYCLES"}});
  json perf = {{"renders", list}};
  if (finished) perf["renders_finished"] = *finished;
  return perf;
}

// Gives "name:seq", or the bare name for an event without a seq, so one comparison covers names,
// seqs, count and order.
std::vector<std::string> names_and_seqs(const std::vector<PerfEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(std::string(e.name) + (e.properties.contains("seq") ? ":" + e.properties["seq"].dump() : ""));
  }
  return out;
}

class Ingest : public ::testing::Test {
 protected:
  // Returns the problem code from ingest, so EXPECT_FALSE(feed(...)) means the batch raised no
  // problem. The clock moves first: the first batch of a test arrives at 1005 s, the second at
  // 1010 s.
  std::optional<std::string_view> feed(const json& perf, std::optional<OsSample> sample = std::nullopt,
                                       TickMemory memory = {}) {
    events.clear();
    now += 5s;
    return t.ingest(perf, std::move(sample), memory, now, events);
  }
  Telemetry t;
  std::vector<PerfEvent> events;
  MonoTime now = MonoTime{} + 1000s;
};

TEST_F(Ingest, TheFirstBatchOnlySetsTheBaseline) {
  // None of the five records becomes an event, but they move the last seen seq to 5. The next
  // batch repeats them, and only 6 lies above that mark.
  EXPECT_FALSE(feed(renders({1, 2, 3, 4, 5})));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(feed(renders({1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(names_and_seqs(events), (std::vector<std::string>{"blender_render_metrics:6"}));
  EXPECT_EQ(events[0].properties["engine"], "CYCLES");
}

TEST_F(Ingest, DroppedRecordsAndTheAggregatesGoToTheLastEventOfTheBatch) {
  // Baseline for the arithmetic below: the last seq is 5 and 6 renders have finished.
  ASSERT_FALSE(feed(renders({5}, 6)));
  json active = {{"render_active", json::object()}};
  // Two samples during the render: on battery, then on mains.
  feed(active, OsSample{.cpu_mhz = 2400, .on_battery = true}, {.blender_mb = 900});
  feed(active, OsSample{.cpu_mhz = 3000, .on_battery = false, .blender_foreground = true}, {.blender_mb = 1200});
  // The records arrive as 9, 7 and are expected as events 7, 9, so "the last event" means the
  // highest seq, not the last element of the list. Finished renders rise from 6 to 10, four in
  // all, and two records came: 4 - 2 = 2 dropped.
  json perf = renders({9, 7}, 10);
  perf["render_active"] = json::object();
  // No OS sample comes with this batch, so os_samples stays at 2. Its 1000 MB does not lower the
  // maximum of 1200 seen earlier.
  ASSERT_FALSE(feed(perf, std::nullopt, {.blender_mb = 1000}));
  ASSERT_EQ(names_and_seqs(events), (std::vector<std::string>{"blender_render_metrics:7", "blender_render_metrics:9"}));
  EXPECT_FALSE(events[0].properties.contains("renders_dropped"));
  EXPECT_FALSE(events[0].properties.contains("os_samples"));
  const json& last = events[1].properties;
  EXPECT_EQ(last["renders_dropped"], 2);
  EXPECT_EQ(last["os_samples"], 2);
  // One sample on battery is enough for true, even though the later one was on mains.
  EXPECT_EQ(last["on_battery"], true);
  EXPECT_EQ(last["plugged_in_during_render"], true);
  EXPECT_EQ(last["cpu_mhz_min"], 2400);
  EXPECT_EQ(last["cpu_mhz_max"], 3000);
  // Only the second sample says whether Blender was in the foreground, so the share is 1 of 1; the
  // silent first sample does not pull it down to 50.
  EXPECT_EQ(last["blender_foreground_pct"], 100);
  EXPECT_EQ(last["blender_memory_max_mb"], 1200);
  // Neither sample held this fact, so the key is missing rather than false.
  EXPECT_FALSE(last.contains("low_power_mode"));
  // The samples were spent: the next event carries none.
  ASSERT_FALSE(feed(renders({10})));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].properties.contains("os_samples"));
}

TEST_F(Ingest, MalformedPartsCostOnlyThemselves) {
  // A well-formed reading, with six buckets, placed beside the broken render list in the first
  // case.
  const json viewport = {{"buckets", {0, 0, 0, 0, 0, 0}}, {"frames", 10}, {"total_ms", 100}};
  const struct {
    const char* name;
    json perf;
    std::optional<std::string_view> problem;
  } cases[] = {
      {"renders an object", {{"renders", json::object()}, {"viewport", viewport}}, "renders_not_a_list"},
      {"a render without seq", {{"renders", {{{"seq", 3}}, {{"engine", "x"}}}}}, "render_without_seq"},
      {"five buckets",
       {{"viewport", {{"buckets", {0, 0, 0, 0, 0}}, {"frames", 1}, {"total_ms", 1}}}},
       "viewport_malformed"},
      {"frames negative",
       {{"viewport", {{"buckets", {0, 0, 0, 0, 0, 0}}, {"frames", -1}, {"total_ms", 1}}}},
       "viewport_malformed"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh Telemetry, so no baseline from the case before can change its
    // outcome.
    t = Telemetry{};
    EXPECT_EQ(feed(c.perf), c.problem) << c.name;
  }
  // The viewport beside a broken render list still set its baseline.
  t = Telemetry{};
  feed(cases[0].perf);
  EXPECT_TRUE(t.viewport_baseline);
  // A batch with an element lacking "seq" reports nothing and keeps last_seq.
  t = Telemetry{};
  feed(renders({1}));
  // The batch also holds a good record with seq 3. It is held back with its broken neighbour, and
  // because last_seq stays at 1, seq 3 still counts as new later.
  feed(cases[1].perf);
  EXPECT_EQ(t.last_seq, 1u);
  EXPECT_TRUE(events.empty());
}

TEST_F(Ingest, ViewportWindowsCloseAfterTenMinutesWithFramesOrAShaderCompile) {
  // The counters are running totals, not amounts per window. Slow frames go to the fourth bucket,
  // reported as frames_50_100ms, and the rest to the first, so the buckets always add up to
  // `frames`.
  auto reading = [](std::uint64_t frames, std::uint64_t total_ms, std::uint64_t slow, std::uint64_t shader) {
    return json{{"viewport",
                 {{"buckets", {frames - slow, 0, 0, slow, 0, 0}},
                  {"frames", frames},
                  {"total_ms", total_ms},
                  {"shader_compile_ms", shader},
                  {"context", {{"shading", "RENDERED"}}}}}};
  };
  // Sets the baseline at 1005 s: 100 frames and 1000 ms in total.
  feed(reading(100, 1000, 0, 0));
  now += 590s;  // 595 s in all: the window stays open
  feed(reading(250, 5500, 30, 0));
  EXPECT_TRUE(events.empty());
  // The same totals as before, so it is the 600 s passed that close the window, not new frames.
  feed(reading(250, 5500, 30, 0));  // 600 s
  ASSERT_EQ(events.size(), 1u);
  const json& p = events[0].properties;
  // Values are differences from the baseline: 250 - 100 = 150 frames, (5500 - 1000) / 150 = 30 ms
  // on average, and 30 / 150 = 20 percent slow.
  EXPECT_EQ(p["frames"], 150);
  EXPECT_EQ(p["mean_frame_ms"], 30);
  EXPECT_EQ(p["slow_frame_pct"], 20);
  EXPECT_EQ(p["window_s"], 600);
  EXPECT_EQ(p["frames_50_100ms"], 30);
  EXPECT_EQ(p["shading"], "RENDERED");
  // 50 frames in the next ten minutes, but a shader compile of 1.5 s.
  now += 595s;
  feed(reading(300, 6000, 30, 1500));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties["frames"], 50);
  EXPECT_EQ(events[0].properties["shader_compile_ms"], 1500);
  // This window is reported for its compile time. It carries no mean, although (6000 - 5500) / 50
  // would give 10 ms.
  EXPECT_FALSE(events[0].properties.contains("mean_frame_ms"));
  // A counter that went backwards starts a new baseline.
  now += 700s;
  // `frames` falls from 300 to 10, so a difference from the old baseline would mean nothing. No
  // event is sent, though 705 s have passed.
  feed(reading(10, 10, 0, 0));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(t.viewport_baseline->second.frames, 10u);
}

TEST_F(Ingest, ConfigEventsOnlyWhenTheConfigChanges) {
  const json a = {{"config", {{"device", "GPU"}}}};
  const json b = {{"config", {{"device", "CPU"}}}};
  std::vector<std::size_t> counts;
  // The comparison is with the config seen last, not with every config seen: the final `a` follows
  // `b` and so makes an event again.
  for (const json& p : {a, a, b, a}) {
    feed(p);
    counts.push_back(events.size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0, 1, 1}));
  EXPECT_EQ(events[0].name, "blender_perf_config");
  // The config fed in has no cpu_threads, so the key is added on the way to the event.
  EXPECT_TRUE(events[0].properties.contains("cpu_threads"));
}

TEST(GpuAuto, OnlyRecentRecordsOnFirstSightThenEveryNewOne) {
  Telemetry t;
  auto batch = [](json records) { return json{{"gpu_auto", {{"events", records}}}}; };
  // On first sight the record aged 100 s is taken and the one aged 500 s is left out, but both
  // count as seen.
  auto got = t.gpu_auto_events(batch({{{"seq", 1}, {"age_s", 100}}, {{"seq", 2}, {"age_s", 500}}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["seq"], 1);
  // Seq 2 is not made up for later. Seq 3 comes through at 900 s, because age matters only on
  // first sight.
  got = t.gpu_auto_events(batch({{{"seq", 2}, {"age_s", 500}}, {{"seq", 3}, {"age_s", 900}}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["seq"], 3);
  // A gpu_auto that is no object yields nothing and leaves the last seq at 3.
  EXPECT_TRUE(t.gpu_auto_events(json{{"gpu_auto", 5}}).empty());
  EXPECT_EQ(t.gpu_auto_seq, 3u);
}

TEST(OsAggregates, AbsentFactsStayAbsent) {
  const auto mains = os_aggregates({OsSample{.on_battery = false}, OsSample{.on_battery = false}});
  // False here is a known fact, both samples being on mains; a missing key would mean no sample
  // could tell.
  EXPECT_EQ(mains["on_battery"], false);
  EXPECT_FALSE(mains.contains("plugged_in_during_render"));
  EXPECT_FALSE(mains.contains("gpu_throttled_thermal"));
  perf_os::GpuLiveState gpu{
      .throttle_reasons = {"hw_thermal"}, .util_pct = 50, .graphics_clock_mhz = 900, .max_graphics_clock_mhz = 1800};
  const auto with_gpu = os_aggregates({OsSample{.gpu = gpu}, OsSample{}});
  // Averaged over the one sample with GPU data: 50, not 25. The clock share is 900 / 1800 = 50
  // percent.
  EXPECT_EQ(with_gpu["gpu_util_avg_pct"], 50);
  EXPECT_EQ(with_gpu["gpu_clock_min_pct"], 50);
  EXPECT_EQ(with_gpu["gpu_throttled_thermal"], true);
  // Present and false because a GPU was read and gave only a thermal reason.
  EXPECT_EQ(with_gpu["gpu_throttled_power"], false);
  EXPECT_FALSE(with_gpu.contains("on_battery"));
}

// The whole step: a new pid resets everything, problems and extension
// failures are reported (throttle codes once, GPU setup records each).
TEST(PerfObserve, ReportsAndResets) {
  testing::reset();
  fakes::ReportRecorder::get().clear();
  // Blocks until observe is done. A failed result fails the test but yields an empty Observed, so
  // the later steps still run.
  auto step = [](json perf, std::uint32_t pid, MonoTime now) {
    auto r = async_runtime().block_on(observe(std::move(perf), pid, {}, now));
    EXPECT_TRUE(r);
    return r ? *r : Observed{};
  };
  MonoTime now = MonoTime{} + 1000s;
  json perf = renders({1});
  perf["config"] = {{"device", "GPU"}};
  // The one event is the config; render 1 only sets the baseline.
  EXPECT_EQ(step(perf, 7, now).events.size(), 1u);
  json next = renders({1, 2, 3});
  next["renders"][1]["throttle_optout"] = "failed";
  next["renders"][1]["throttle_error"] = "denied";
  next["renders"][2]["throttle_optout"] = "failed";
  next["gpu_auto"] = {{"events", {{{"seq", 4}, {"kind", "enable_failed"}, {"age_s", 3}, {"backend", "OPTIX"}}}}};
  // Renders 2 and 3 make the two events. Both failed the opt-out, yet the report below is counted
  // once.
  EXPECT_EQ(step(next, 7, now + 5s).events.size(), 2u);
  EXPECT_EQ(fakes::ReportRecorder::get().count("blender_perf", "render_throttle_optout_failed"), 1u);
  EXPECT_EQ(fakes::ReportRecorder::get().count("blender_gpu_auto", "enable_failed"), 1u);
  step(json{{"renders", json::object()}}, 7, now + 10s);
  // The same problem in a second batch must not add a second report.
  step(json{{"renders", json::object()}}, 7, now + 15s);
  EXPECT_EQ(fakes::ReportRecorder::get().count("blender_perf", "renders_not_a_list"), 1u);
  // Another Blender: the config is reported again, the render baseline starts over.
  auto other = step(perf, 8, now + 20s);
  EXPECT_EQ(names_and_seqs(other.events), (std::vector<std::string>{"blender_perf_config"}));
  // A batch that is not an object gives no events and no failure.
  EXPECT_TRUE(step(42, 8, now + 25s).events.empty());
}

// The report's context carries only what the render record held.
TEST(PerfObserve, AThrottleReportCarriesNoErrorTheRecordLacks) {
  testing::reset();
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  MonoTime now = MonoTime{} + 1000s;
  // Sets the baseline, so that seq 2 in the next batch counts as a new render.
  ASSERT_TRUE(async_runtime().block_on(observe(renders({1}), 7, {}, now)));
  json next = renders({2});
  next["renders"][0]["throttle_optout"] = "failed";
  next["renders"][0]["windows_build"] = "22631";
  ASSERT_TRUE(async_runtime().block_on(observe(next, 7, {}, now + 5s)));
  ASSERT_EQ(recorder.count("blender_perf", "render_throttle_optout_failed"), 1u);
  for (const auto& r : recorder.reports()) {
    // Other reports are passed over. The count asserted above makes sure the checks below run for
    // one report.
    if (!r.message.ends_with("render_throttle_optout_failed")) continue;
    EXPECT_EQ(r.extra.value("windows_build", ""), "22631") << r.extra;
    EXPECT_FALSE(r.extra.contains("throttle_error")) << r.extra;
  }
}

}  // namespace
}  // namespace app_lib::core::blender::perf_telemetry
