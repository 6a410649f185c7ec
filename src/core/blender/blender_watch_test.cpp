/*
 * Checks the Blender watch at several levels. WatchLoop feeds hand-made observations to
 * Loop::apply on clocks the test moves, StallReports hands finished stalls straight to a Reporter,
 * and the WatchObserve cases run observe() against a fake extension or a real process id. Reports
 * and log lines are read back from the shared ReportRecorder, so both fixtures clear it first.
 * Exit reports come from a thread of their own, so those cases first release the evidence wait and
 * then poll with eventually().
 */
#include "src/core/blender/blender_watch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/async/time.h"
#include "src/core/blender/sentry_facts.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::blender_watch {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<fakes::RecordedReport> reports(const std::string& area, const std::string& code) {
  std::vector<fakes::RecordedReport> out;
  for (auto& r : fakes::ReportRecorder::get().reports()) {
    if (r.message.ends_with(area + "." + code)) out.push_back(r);
  }
  return out;
}

// An extra as text, whichever way the report carried it.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The loop's judging half on a clock the test moves: ticks 5 s apart, both
// clocks advancing together unless a case says otherwise.
class WatchLoop : public ::testing::Test {
 protected:
  // Both previous times start level with the test's clocks, so the first tick sees a gap of one
  // step and no pause. The count of exit reports outlives a loop and is reset here, or earlier
  // cases would use up this one's twenty.
  WatchLoop() {
    fakes::ReportRecorder::get().clear();
    testing::reset_exit_reports();
    fs::create_directories(crash_dir.path() / "reports");
    testing::set_crash_places(crash_evidence::Places{.crash_text_folders = {crash_dir.path()},
                                                     .report_folders = {crash_dir.path() / "reports"}});
    testing::set_wall_clock([this] { return wall.load(); });
    loop.previous_mono = mono;
    loop.previous_wall = wall.load();
  }
  ~WatchLoop() override {
    // The override captures this, so it has to go before the fixture does.
    testing::set_wall_clock(nullptr);
    testing::set_crash_places(std::nullopt);
  }
  // Lets the exit report that is waiting for crash files go on.
  void release_exit_report() {
    // The report's own wait: a task an earlier case of this process left may
    // sleep on the clock as well.
    const auto due = clock.now() + crash_evidence::kEvidenceWait;
    // If the clock moved before the report thread slept, that thread would set a later deadline
    // and never wake, so the sleeper is awaited first.
    ASSERT_TRUE(clock.wait_for_deadline(due, due));
    clock.advance(crash_evidence::kEvidenceWait);
  }
  // Moves both clocks before applying, so after the call mono is the very time the loop judged
  // with.
  void tick(std::optional<Observation> o, std::chrono::seconds step = 5s) {
    mono += step;
    wall.store(wall.load() + step);
    loop.apply(std::move(o), mono, wall.load());
  }
  static StatusObservation status(std::uint32_t pid, std::optional<std::uint64_t> age) {
    StatusObservation s;
    s.pid = pid;
    s.heartbeat_age_ms = age;
    s.listener_state = !age ? 0 : *age <= 10000 ? 1 : 2;
    s.sample.memory = {.total_mb = 16384, .available_mb = 4000, .swap_used_mb = 0};
    return s;
  }
  MonoTime mono = MonoTime{} + 100000s;
  // Atomic: an exit report reads it on its own thread while the test ticks.
  std::atomic<WallTime> wall{std::chrono::system_clock::now()};
  Loop loop;
  async::ManualClock clock;
  // Declared after clock and so destroyed before it.
  async::ClockOverride use_clock{clock};
  test_support::TempDir crash_dir;
};

// The limit is exclusive: 10000 ms opens nothing, 10001 ms does, with the start put back by the
// full age. At the recovery tick that start is 15.001 s old, logged as 15s. The shared crash facts
// must follow the stall when it opens and when it closes.
TEST_F(WatchLoop, AStaleHeartbeatOpensAStallAboveTenSeconds) {
  tick(status(7, 10000));
  EXPECT_FALSE(loop.watch.stall);
  tick(status(7, 10001));
  ASSERT_TRUE(loop.watch.stall);
  EXPECT_EQ(loop.watch.stall->started_at, mono - 10001ms);
  EXPECT_EQ(sentry_facts::shared()->stall_started_at, mono - 10001ms);
  tick(status(7, 100));
  EXPECT_FALSE(loop.watch.stall);
  EXPECT_FALSE(sentry_facts::shared()->stall_started_at);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("main thread frozen 15s, recovered"), 1u);
}

// The wall clock gains 7200 s plus the 5 s step while the monotonic clock gains 5 s, hence a pause
// of 7205 s. Afterwards the heartbeat age still spans the sleep, so the loop has to limit it to
// the time since the resume.
TEST_F(WatchLoop, ASleepCutsTheOpenStallAndOnlyTimeSinceTheResumeCounts) {
  tick(status(7, 20000));
  ASSERT_TRUE(loop.watch.stall);
  // 59 s of wall clock between ticks is no pause.
  tick(status(7, 25000), 59s);
  ASSERT_TRUE(loop.watch.stall);
  wall.store(wall.load() + 2h);  // the machine slept; the monotonic clock stood still
  tick(status(7, 7'200'000));
  EXPECT_FALSE(loop.watch.stall);  // the cut stall was reported as ended
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("[blender-watch] app paused 7205s"), 1u);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("stall_cut_by_app_pause_s=7205"), 1u);
  tick(status(7, 7'205'000));  // 5 s since the resume: no stall
  EXPECT_FALSE(loop.watch.stall);
  // The reported age is 7215 s, yet the peak is 5 s + 6 s = 11000 ms, which is over the limit and
  // opens a stall.
  tick(status(7, 7'215'000), 6s);  // 11 s since the resume
  ASSERT_TRUE(loop.watch.stall);
  EXPECT_EQ(loop.watch.stall->peak_heartbeat_age_ms, 11000u);
}

// A stall belongs to one process: pid 8 ends that of pid 7 without a recovery line. A refused port
// just marks when the listener stopped, while a silent one opens a stall dated one tick back.
TEST_F(WatchLoop, ANewProcessDropsTheStallAndARefusedPortOpensNone) {
  tick(status(7, 20000));
  ASSERT_TRUE(loop.watch.stall);
  tick(status(8, 100));
  EXPECT_FALSE(loop.watch.stall);
  EXPECT_EQ(loop.watch.pid, 8u);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("main thread frozen"), 0u);
  tick(ProcessObservation{.liveness = Liveness::alive, .listener_silent = false});
  EXPECT_FALSE(loop.watch.stall);
  EXPECT_EQ(loop.watch.listener_stopped_since, mono);
  tick(ProcessObservation{.liveness = Liveness::alive, .listener_silent = true});
  ASSERT_TRUE(loop.watch.stall);
  EXPECT_EQ(loop.watch.stall->listener_silent_ticks, 1u);
  EXPECT_EQ(loop.watch.stall->started_at, mono - 5s);
}

TEST_F(WatchLoop, ExitsWhileFrozenForTenSecondsAreReportedTwentyTimes) {
  // A silent tick opens a stall 5 s before it; the exit comes `frozen` after that start.
  auto exit_after_stall = [&](std::uint32_t pid, std::chrono::seconds frozen) {
    tick(status(pid, 100));
    tick(ProcessObservation{.liveness = Liveness::alive, .listener_silent = true});
    // The stall is already 5 s old here, so the step is 4 s for the 9 s case and 5 s for the 10 s
    // case.
    tick(ProcessObservation{.liveness = Liveness::exited}, frozen - 5s);
    release_exit_report();
  };
  exit_after_stall(1, 9s);  // logged only
  ASSERT_TRUE(test_support::eventually([] {
    return fakes::ReportRecorder::get().log_count("blender exited pid=1 crash_record=none frozen_for_s=9") == 1;
  }));
  EXPECT_TRUE(reports("blender_process", "exited_while_frozen").empty());
  // Pids 2 to 22 make 21 exits, one more than kMostExitReports.
  for (std::uint32_t pid = 2; pid <= 22; ++pid) exit_after_stall(pid, 10s);
  ASSERT_TRUE(test_support::eventually(
      [] { return fakes::ReportRecorder::get().log_count("crash_record=none frozen_for_s=10") == 21; }));
  // The 21st is logged, not sent.
  ASSERT_TRUE(test_support::eventually([] { return reports("blender_process", "exited_while_frozen").size() >= 20; }));
  auto sent = reports("blender_process", "exited_while_frozen");
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(sent[0].tags["frozen_at_exit"], "true");
  EXPECT_EQ(sent[0].tags["ram_total_gb"], "16");
  EXPECT_EQ(text(sent[0].extra["last_ram_total_mb"]), "16384");
  // The frozen stall's facts arrive whole.
  EXPECT_EQ(text(sent[0].extra["stall_s"]), "10");
  EXPECT_EQ(text(sent[0].extra["stall_listener_silent_ticks"]), "1");
  EXPECT_EQ(text(sent[0].extra["stall_peak_heartbeat_age_ms"]), "0");
  EXPECT_EQ(text(sent[0].extra["stall_peak_swap_used_mb"]), "0");
  // The silent tick carried no sample, so the minimum was never set and stays null, whereas the
  // swap and heartbeat peaks start at 0.
  EXPECT_EQ(text(sent[0].extra["stall_min_ram_available_mb"]), "null");
  EXPECT_EQ(sent[0].tags["crash_record"], "none");
}

// Blender's crash file makes an exit worth a report without any stall.
TEST_F(WatchLoop, AnExitWithACrashFileIsReportedAsCrashed) {
  // Frame 0 is the crash handler, so the frame expected on top is the next one, wm_draw_update.
  // The last status was healthy, which leaves the file as the sole ground for a report.
  std::ofstream(crash_dir.path() / "blender.crash.txt") << "# Blender 4.2.1, Commit date\n# backtrace\n"
                                                           "0 Blender 0x1 sig_handle_crash + 1\n"
                                                           "1 Blender 0x2 wm_draw_update + 8\n";
  tick(status(5, 100));
  tick(ProcessObservation{.liveness = Liveness::exited});
  release_exit_report();
  ASSERT_TRUE(test_support::eventually([] { return !reports("blender_process", "crashed").empty(); }));
  auto sent = reports("blender_process", "crashed");
  EXPECT_EQ(sent[0].tags["crash_record"], "blender_crash_file");
  EXPECT_EQ(sent[0].tags["crash_top_frame"], "blender_wm_draw_update");  // tag values are kept in tag form
  EXPECT_EQ(sent[0].tags["frozen_at_exit"], "false");
  EXPECT_EQ(text(sent[0].extra["blender_pid"]), "5");
  EXPECT_EQ(
      fakes::ReportRecorder::get().log_count("blender exited pid=5 crash_record=blender_crash_file frozen_for_s=0"),
      1u);
}

// The reporter's tables, stalls handed over directly.
class StallReports : public ::testing::Test {
 protected:
  StallReports() { fakes::ReportRecorder::get().clear(); }
  // A Stall holds no end time, so started_at and the duration have to agree for the reporter to
  // place it. Reports can be read right after the call, as no other thread is involved.
  void stall_ending_at(MonoTime end, std::chrono::seconds d, bool agent = false) {
    Stall s;
    s.started_at = end - d;
    s.during_agent_op = agent;
    reporter.act(StallEnded{s, d});
  }
  Reporter reporter;
  MonoTime t0 = MonoTime{} + 100000s;
};

// 29 s is under the 30 s limit, so it is held and counted into the next report: 2 stalls, 29 + 30
// = 59 s. The third ends 300 s after that report.
TEST_F(StallReports, AShortStallIsHeldIntoTheNextReport) {
  stall_ending_at(t0, 29s);
  EXPECT_TRUE(reports("blender_main_thread", "stalled").empty());
  stall_ending_at(t0 + 60s, 30s);
  auto sent = reports("blender_main_thread", "stalled");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0].extra["stalls_since_last_report"]), "2");
  EXPECT_EQ(text(sent[0].extra["blocked_s_since_last_report"]), "59");
  EXPECT_EQ(sent[0].tags["stall_bucket"], "30s_1m");
  stall_ending_at(t0 + 360s, 40s);  // within 900 s of the report: held
  EXPECT_EQ(reports("blender_main_thread", "stalled").size(), 1u);
}

// Stalls ending at 0, 120 and 240 s block 180 of 600 s, which is 30 percent; two of them would
// make 20. With two agent stalls 120 of the 180 s are agent time, with one just 60.
TEST_F(StallReports, ThreeMinuteLongStallsInTenMinutesAreCrawling) {
  const struct {
    const char* name;
    int agent_ops;
    const char* mostly;
  } cases[] = {{"two with agents", 2, "true"}, {"one with an agent", 1, "false"}};
  for (const auto& c : cases) {
    fakes::ReportRecorder::get().clear();
    // A new Reporter, as the first case's crawl report would hold back the second one's for 900 s.
    reporter = Reporter{};
    for (int i = 0; i < 3; ++i) stall_ending_at(t0 + std::chrono::seconds(120 * i), 60s, i < c.agent_ops);
    auto sent = reports("blender_main_thread", "crawling");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].tags["blocked_pct_bucket"], "30_50") << c.name;
    EXPECT_EQ(sent[0].tags["mostly_agent_op"], c.mostly) << c.name;
    EXPECT_EQ(text(sent[0].extra["window_blocked_pct_10m"]), "30") << c.name;
  }
}

// At the second end the window runs from t0 - 60 s to t0 + 540 s. The first stall ran from t0 -
// 120 s to t0, so 60 s of it count, plus the 1 s.
TEST_F(StallReports, AStallThatEndedNineMinutesEarlierCountsItsLastMinute) {
  stall_ending_at(t0, 120s);
  stall_ending_at(t0 + 540s, 1s);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("window_blocked_s_10m=61"), 1u);
}

// A value that does not qualify drops its own key and leaves the others: the text with a space,
// the 97 characters and the negative count go, while empty text, false and 12 stay.
TEST(WatchScene, SceneFactsKeepPlainShortValues) {
  json result = {{"scene_state",
                  {{"mode", "OBJECT"},
                   {"viewport_shading", "with space"},
                   {"render_engine", std::string(97, 'a')},
                   {"running_jobs", ""},
                   {"objects", 12},
                   {"faces", -1},
                   {"animation_playing", false}}}};
  EXPECT_EQ(scene_facts(result), json::parse(R"({"scene_animation_playing":false,"scene_mode":"OBJECT",
      "scene_objects":12,"scene_running_jobs":""})"));
  EXPECT_EQ(scene_facts(json::object()), json::object());
}

// The extension falls silent with its port open: the process is probed on the
// first six failing ticks and then every sixth.
TEST(WatchObserve, ASilentListenerIsProbedOnTicksOneToSixThenEverySixth) {
  fakes::FakeBlenderExtension ext({.managed = true});
  test_support::EnvOverride port("QUORREL_BLENDER_BRIDGE_PORT", std::to_string(ext.port()));
  for (int i = 0; i < 18; ++i) ext.script("bridge_health", fakes::BlenderAction::drop());
  Watch watch;
  watch.pid = static_cast<std::uint32_t>(::getpid());
  std::uint32_t failed = 0;
  std::vector<int> probed;
  for (int tick = 1; tick <= 18; ++tick) {
    // failed is passed by reference and carries the count from tick to tick. The outer optional is
    // block_on's; the inner one is observe's, empty on a tick without a probe.
    auto o = async_runtime().block_on(observe(watch, failed));
    ASSERT_TRUE(o);
    if (!*o) continue;
    probed.push_back(tick);
    auto* p = std::get_if<ProcessObservation>(&**o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->liveness, Liveness::alive);
    EXPECT_TRUE(p->listener_silent);
  }
  EXPECT_EQ(probed, (std::vector<int>{1, 2, 3, 4, 5, 6, 12, 18}));
}

TEST(WatchObserve, ExitedProcessAndNoPidNoProbe) {
  test_support::EnvOverride port("QUORREL_BLENDER_BRIDGE_PORT", "9");  // nothing listens
  Watch watch;
  std::uint32_t failed = 0;
  auto none = async_runtime().block_on(observe(watch, failed));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(failed, 0u);
  pid_t child = ::fork();
  // _exit skips the atexit handlers and buffered output the child inherited. The waitpid that
  // follows reaps it; otherwise it would stay a zombie whose pid still exists.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  watch.pid = static_cast<std::uint32_t>(child);
  auto o = async_runtime().block_on(observe(watch, failed));
  ASSERT_TRUE(o && *o);
  EXPECT_EQ(std::get<ProcessObservation>(**o).liveness, Liveness::exited);
}

}  // namespace
}  // namespace app_lib::core::blender::blender_watch
