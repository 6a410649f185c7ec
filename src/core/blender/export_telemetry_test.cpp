#include "src/core/blender/export_telemetry.h"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/async/time.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::export_telemetry {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The task on a clock that stands still, fed through its channel; its events
// are taken from the "game-telemetry" queue.
class ExportTask : public ::testing::Test {
 protected:
  ExportTask() : use(clock) {
    game_engines::testing::reset(empty_proc.path());
    telemetry_buffer::reset_for_tests();
    fakes::ReportRecorder::get().clear();
    testing::set_homes(Homes{.home = dir / "home", .config_home = dir / "config"});
    testing::set_wall_clock([this] { return wall0 + (clock.now() - mono0); });
    fs::create_directories(dir / "home/Library/Logs/Unity");
    spawn({}, std::move(channel.second));
    // The first interval tick passes at once; then the task waits on both.
    EXPECT_TRUE(clock.wait_for_sleepers(1));
  }
  ~ExportTask() override {
    // The task ends once its channel closes; it must be gone before the next
    // test replaces the clock and the queues it uses.
    { auto gone = std::move(channel.first); }
    EXPECT_TRUE(test_support::eventually([] { return testing::running_tasks() == 0; }));
    testing::set_homes(std::nullopt);
    testing::set_wall_clock(nullptr);
    testing::set_step_hook(nullptr);
    game_engines::testing::reset();
  }
  void send(std::vector<std::uint64_t> seqs, const fs::path& folder = {}) {
    json list = json::array();
    const fs::path into = folder.empty() ? dir / "desktop" : folder;
    const double t = std::chrono::duration<double>(wall0.time_since_epoch()).count() - 5;
    for (auto seq : seqs) {
      list.push_back({{"seq", seq},
                      {"format", "glb"},
                      {"path", (into / ("e" + std::to_string(seq) + ".glb")).string()},
                      {"file_written", true},
                      {"t", t}});
    }
    ASSERT_TRUE(channel.first.try_send(ExportBatch{.blender_pid = 42, .exports = list}));
  }
  // Events taken so far, by name.
  std::vector<std::string> taken() {
    // Not through ready(): while a channel listens, an emitted event goes to
    // the (absent) page instead of the queue.
    json held = telemetry_buffer::take_held_for_tests(telemetry_buffer::Channel::game_telemetry);
    for (auto& e : held) names.push_back(e["name"].get<std::string>() + ":" + e["properties"]["seq"].dump());
    return names;
  }
  std::vector<std::string> names;
  test_support::TempDir dir;
  test_support::TempDir empty_proc;
  async::ManualClock clock;
  async::ClockOverride use;
  async::TimePoint mono0 = clock.now();
  WallTime wall0 = std::chrono::system_clock::now();
  std::pair<async::Sender<ExportBatch>, async::Receiver<ExportBatch>> channel = async::channel<ExportBatch>(4);
};

TEST_F(ExportTask, BaselineThenReportsThenTheOutcomeAfterHalfAnHour) {
  const fs::path project = dir / "p";
  fs::create_directories(project / "ProjectSettings");
  fs::create_directories(project / "Assets");
  std::ofstream(project / "ProjectSettings/ProjectVersion.txt") << "m_EditorVersion: 2022.3.1f1\n";
  send({1, 2}, project / "Assets");
  send({1, 2, 3}, project / "Assets");
  ASSERT_TRUE(test_support::eventually([&] { return taken().size() >= 1; }));
  EXPECT_EQ(names, (std::vector<std::string>{"blender_export_report:3"}));
  // The task ticks on its interval while a watch is open; half an hour on, the
  // watch ends unseen.
  clock.advance(1800s);
  ASSERT_TRUE(test_support::eventually([&] { return taken().size() >= 2; }));
  EXPECT_EQ(names.back(), "blender_export_outcome:3");
}

TEST_F(ExportTask, AnUnwatchableExportIsReportedAtOnce) {
  send({1, 2});
  send({1, 2, 3});
  ASSERT_TRUE(test_support::eventually([&] { return taken().size() >= 2; }));
  // Nothing runs here and the desktop is no project: reported, not watchable.
  EXPECT_EQ(names, (std::vector<std::string>{"blender_export_report:3", "blender_export_outcome:3"}));
}

TEST_F(ExportTask, AFailedStepIsReportedOnceAndTheNextBatchIsABaseline) {
  testing::set_step_hook([] { throw std::runtime_error("step broke"); });
  send({1});
  send({1, 2});
  ASSERT_TRUE(test_support::eventually(
      [] { return fakes::ReportRecorder::get().count("game_telemetry", "export_watch_panicked") == 1; }));
  testing::set_step_hook(nullptr);
  send({1, 2, 3});  // a baseline again: the failed step took the state with it
  send({1, 2, 3, 4});
  ASSERT_TRUE(test_support::eventually([&] { return taken().size() >= 2; }));
  EXPECT_EQ(names, (std::vector<std::string>{"blender_export_report:4", "blender_export_outcome:4"}));
}

TEST_F(ExportTask, ClosingTheChannelEndsTheTask) {
  { auto gone = std::move(channel.first); }
  // The task no longer sleeps on the clock once it has ended.
  EXPECT_TRUE(test_support::eventually([&] { return clock.sleepers() == 0; }));
}

}  // namespace
}  // namespace app_lib::core::blender::export_telemetry
