#include "src/core/blender/installer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "src/core/blender/installer_archive.h"
#include "src/core/blender/installer_recovery.h"
#include "src/core/blender/installer_startup.h"
#include "src/core/blender/installer_text.h"
#include "src/core/blender/locator.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::installer {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using namespace std::chrono_literals;

TEST(InstallCoordinator, DeclinesStatusSetups) {
  const auto now = pa::now();
  const fs::path exe = "/opt/blender/blender";
  struct Case {
    const char* name;
    InstallCoordinatorState state;
    bool declines;
  } cases[] = {
      {"fresh", {}, false},
      {"in flight", {.in_flight = true}, true},
      {"rerun pending", {.pending_rerun = platform::desktop::AppHandle{}}, true},
      {"four attempts", {.last_attempt = now - 61s, .attempt_count = 4}, false},
      {"five attempts", {.last_attempt = now - 61s, .attempt_count = 5}, true},
      {"exactly 60 s ago", {.last_attempt = now - 60s, .attempt_count = 1}, true},
      {"61 s ago", {.last_attempt = now - 61s, .attempt_count = 1}, false},
      {"handled", {.handled_executables = {exe}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.declines_status(exe, now), c.declines) << c.name;
}

TEST(PendingRestart, ClearedOnlyByItsOwnToken) {
  testing::reset();
  const auto first = record_pending_restart(4, 2);
  const auto second = record_pending_restart(4, 3);
  clear_pending_restart_if(first);
  ASSERT_TRUE(pending_restart());
  EXPECT_EQ(*pending_restart(), (PendingRestart{4, 3, second}));
  clear_pending_restart_if(second);
  EXPECT_FALSE(pending_restart());
}

TEST(PendingRestart, MarkedOnlyForTheRunningInstalledVersion) {
  testing::reset();
  record_restart_required(MajorMinor{4, 2}, {{4, 1}});
  EXPECT_FALSE(pending_restart()) << "another version runs";
  record_restart_required(std::nullopt, {{4, 2}});
  EXPECT_FALSE(pending_restart());
  record_restart_required(MajorMinor{4, 2}, {{4, 1}, {4, 2}});
  ASSERT_TRUE(pending_restart());
  EXPECT_EQ(pending_restart()->major, 4u);
  EXPECT_EQ(pending_restart()->minor, 2u);
  const auto first = pending_restart()->token;
  record_restart_required(MajorMinor{4, 2}, {{4, 2}});
  EXPECT_GT(pending_restart()->token, first);
  clear_pending_restart_if(first);
  EXPECT_TRUE(pending_restart()) << "a clear with the older number leaves the newer mark";
}

TEST(InstallStatus, JsonAndLastStatus) {
  testing::reset();
  EXPECT_FALSE(last_status());
  EXPECT_EQ(InstallStatus::pending().to_json().dump(), R"({"status":"pending"})");
  EXPECT_EQ(InstallStatus::installed("0.2.23").to_json().dump(), R"({"status":"installed","version":"0.2.23"})");
  const auto failed = InstallStatus::failed("why", InstallFailureCode::repo_unavailable);
  EXPECT_EQ(failed.to_json().dump(), R"({"status":"failed","reason":"why","code":"repo_unavailable"})");
  emit({}, failed);
  EXPECT_EQ(last_status(), failed);
}

// An attempt stand-in that runs until the test releases it.
struct HeldAttempts {
  std::array<std::atomic<bool>, 8> released{};
  std::atomic<int> started{0};

  HeldAttempts() {
    testing::set_attempt([this](platform::desktop::AppHandle) -> boost::asio::awaitable<void> {
      const int n = started.fetch_add(1);
      while (!released[static_cast<std::size_t>(n)]) co_await pa::sleep(1ms);
    });
  }
  ~HeldAttempts() { testing::set_attempt({}); }
  bool idle() {
    bool busy = true;
    with_coordinator([&](InstallCoordinatorState& s) { busy = s.in_flight; });
    return !busy;
  }
};

TEST(InstallCoordinator, RequestsDuringAnAttemptCoalesceIntoAtMostTwoReruns) {
  testing::reset();
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  HeldAttempts held;
  const platform::desktop::AppHandle app;
  auto chain = async_runtime().spawn(ensure_extension_installed(app));
  ASSERT_TRUE(test_support::eventually([&] { return held.started == 1; }));
  auto second = async_runtime().block_on(ensure_extension_installed(app));
  auto third = async_runtime().block_on(ensure_extension_installed(app));
  ASSERT_TRUE(second && third) << "coalesced requests end at once";
  auto busy = begin_remote_extension_install();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Another Blender extension install is already in progress; retry after it finishes.");
  held.released[0] = true;
  ASSERT_TRUE(test_support::eventually([&] { return held.started == 2; })) << "one re-run for two requests";
  auto queued = async_runtime().block_on(ensure_extension_installed(app));
  ASSERT_TRUE(queued);
  held.released[1] = true;
  ASSERT_TRUE(test_support::eventually([&] { return held.started == 3; }));
  auto dropped = async_runtime().block_on(ensure_extension_installed(app));
  ASSERT_TRUE(dropped);
  held.released[2] = true;
  ASSERT_TRUE(async_runtime().block_on(chain.join()));
  EXPECT_EQ(held.started, 3) << "a chain ends after three attempts";
  EXPECT_TRUE(held.idle());
  // Each request that found an attempt under way says so, the dropped one too;
  // each re-run says what it runs.
  std::size_t coalesced = 0, reruns = 0;
  for (const auto& line : recorder.targeted_log_lines()) {
    coalesced += line ==
                 "INFO app_lib::core::blender::installer [blender-installer] setup already in flight; coalesced one "
                 "pending rerun";
    reruns += line == "INFO app_lib::core::blender::installer [blender-installer] running a coalesced setup request";
  }
  EXPECT_EQ(coalesced, 4u) << ::testing::PrintToString(recorder.targeted_log_lines());
  EXPECT_EQ(reruns, 2u) << ::testing::PrintToString(recorder.targeted_log_lines());
  auto guard = begin_remote_extension_install();
  ASSERT_TRUE(guard) << "idle again";
}

TEST(InstallCoordinator, StatusTriggerAdmitsAfterSixtySecondsAndAtMostFiveTimes) {
  testing::reset();
  HeldAttempts held;
  for (auto& r : held.released) r = true;
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  const platform::desktop::AppHandle app;
  const fs::path exe = "/nowhere/blender";
  auto count = [] {
    std::uint8_t n = 0;
    with_coordinator([&](InstallCoordinatorState& s) { n = s.attempt_count; });
    return n;
  };
  offer_status_extension_setup(app, exe);
  ASSERT_TRUE(test_support::eventually([&] { return held.idle() && held.started == 1; }));
  for (int admitted = 2; admitted <= 5; ++admitted) {
    clock.advance(60s);
    offer_status_extension_setup(app, exe);
    EXPECT_EQ(count(), admitted - 1) << "exactly 60 s later still declines";
    clock.advance(1ms);
    offer_status_extension_setup(app, exe);
    EXPECT_EQ(count(), admitted);
    ASSERT_TRUE(test_support::eventually([&] { return held.idle() && held.started == admitted; }));
  }
  clock.advance(1h);
  offer_status_extension_setup(app, exe);
  EXPECT_EQ(count(), 5) << "after five admissions, never again";
}

TEST(InstallCoordinator, AHandledBlenderReachedThroughALinkIsDeclined) {
  testing::reset();
  test_support::TempDir dir;
  std::ofstream(dir / "blender") << "";
  fs::create_symlink(dir / "blender", dir / "link");
  with_coordinator([&](InstallCoordinatorState& s) { s.handled_executables.insert(fs::canonical(dir / "blender")); });
  offer_status_extension_setup({}, dir / "link");
  with_coordinator([&](InstallCoordinatorState& s) {
    EXPECT_EQ(s.attempt_count, 0);
    EXPECT_TRUE(s.handled_executables.contains(dir / "link"));
  });
}

// The attempt against a resolver stand-in and the fake Blender, under a
// HOME / XDG fixture; statuses are read through the test listener.
class Attempt : public ::testing::Test {
 protected:
  Attempt() {
    testing::reset();
    env.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR);
    testing::set_status_listener([this](const InstallStatus& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
    });
  }
  ~Attempt() override {
    testing::set_status_listener({});
    testing::set_resolver({});
  }

  void resolve_to(std::optional<locator::BlenderInstall> found, std::optional<fs::path> store = std::nullopt) {
    testing::set_resolver(
        [found, store](std::optional<std::string>) -> boost::asio::awaitable<locator::InstallResolution> {
          locator::InstallResolution r;
          r.found = found;
          r.skipped_store_path = store;
          r.source = "override";
          co_return r;
        });
  }

  fs::path fake(const nlohmann::json& config) {
    const fs::path exe = home / "b" / "blender";
    fs::create_directories(exe.parent_path());
    fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    std::ofstream(exe.parent_path() / "fake_blender.json") << config.dump();
    return exe;
  }

  std::vector<InstallStatus> run() {
    auto done = async_runtime().block_on(ensure_extension_install_attempt({}));
    EXPECT_TRUE(done);
    std::lock_guard lock(mu);
    return statuses;
  }

  // An attempt that reaches the recovery: its settle pause passes on a manual clock.
  std::vector<InstallStatus> run_past_the_settle_pause() {
    pa::ManualClock clock;
    pa::ClockOverride use(clock);
    const auto settled = clock.now() + kSettlePause;
    auto job = async_runtime().spawn(ensure_extension_install_attempt({}));
    EXPECT_TRUE(clock.wait_for_deadline(settled, settled, 60s).has_value()) << "the settle pause";
    clock.advance(kSettlePause);
    EXPECT_TRUE(async_runtime().block_on(job.join()));
    std::lock_guard lock(mu);
    return statuses;
  }

  std::vector<nlohmann::json> extension_runs(const fs::path& exe) const {
    std::vector<nlohmann::json> runs;
    std::ifstream in(exe.parent_path() / "extension-runs.jsonl");
    for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line)["args"]);
    return runs;
  }

  test_support::TempDir home;
  test_support::EnvOverride env;
  std::mutex mu;
  std::vector<InstallStatus> statuses;  // under mu
};

TEST_F(Attempt, NoBlenderAndTheStoreBlender) {
  resolve_to(std::nullopt);
  auto none = run();
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0], InstallStatus::pending());
  EXPECT_EQ(none[1], InstallStatus::failed("Quorrel could not find Blender in the usual install folders.",
                                           InstallFailureCode::blender_not_found));
  statuses.clear();
  resolve_to(std::nullopt, fs::path("C:\\Program Files\\WindowsApps\\BlenderFoundation.Blender\\blender.exe"));
  auto store = run();
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[1], InstallStatus::failed(std::string(kStoreMessage), InstallFailureCode::store_blender_unsupported));
}

TEST_F(Attempt, BlenderOlderThanFourTwoIsNeverStarted) {
  resolve_to(locator::BlenderInstall{home / "missing" / "blender", MajorMinor{4, 1}});
  auto s = run();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], InstallStatus::failed(
                      "Blender 4.1 found but 4.2+ is required to install the extension; please update Blender.",
                      InstallFailureCode::blender_too_old));
}

TEST_F(Attempt, InstallsVerifiesAndWritesTheStartupScript) {
  const fs::path exe = fake({{"version_line", "Blender 4.2.1"}, {"install", {"exit1_after_install", "ok"}}});
  resolve_to(locator::BlenderInstall{exe, MajorMinor{4, 2}});
  auto s = run();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], InstallStatus::installed("0.2.23")) << "exit 1, but the folder verifies";
  const fs::path repo = home / "config/blender/4.2/extensions/user_default";
  EXPECT_TRUE(fs::exists(repo / "quorrel_addon/managed_operations.py"));
  EXPECT_TRUE(fs::exists(startup_script_path(home / "config/blender", 4, 2)));

  statuses.clear();
  auto again = run();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], InstallStatus::installed("0.2.23"));
  std::ifstream runs(exe.parent_path() / "extension-runs.jsonl");
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(runs), {}, '\n'), 1) << "already installed: Blender not started";
}

TEST_F(Attempt, AStagedCopyBlenderCannotOpenIsRetriedFromTheShippedArchive) {
  const fs::path exe = fake({{"install", {"staged_unreadable"}}});
  resolve_to(locator::BlenderInstall{exe, MajorMinor{4, 2}});
  auto s = run();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], InstallStatus::installed("0.2.23"));
}

TEST_F(Attempt, FailingAndHangingInstallsFail) {
  const fs::path exe = fake({{"install", {"fail"}}});
  resolve_to(locator::BlenderInstall{exe, MajorMinor{4, 2}});
  auto failed = run();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1],
            InstallStatus::failed(
                "Extension install failed (exit exit status: 1): ERROR Something went wrong installing the extension",
                InstallFailureCode::install_failed));

  statuses.clear();
  fake({{"install", {"hang"}}});
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  auto job = async_runtime().spawn(ensure_extension_install_attempt({}));
  {
    const auto due = clock.now() + 60s;
    ASSERT_TRUE(clock.wait_for_deadline(due, due, 60s).has_value());
  }
  clock.advance(60s);
  ASSERT_TRUE(async_runtime().block_on(job.join()));
  std::lock_guard lock(mu);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1],
            InstallStatus::failed("Extension install timed out after 60s", InstallFailureCode::install_failed));
}

fakes::RecordedReport only_report(const std::string& code) {
  std::vector<fakes::RecordedReport> found;
  for (auto& r : fakes::ReportRecorder::get().reports()) {
    if (r.message.ends_with("blender_extension_install." + code)) found.push_back(r);
  }
  EXPECT_EQ(found.size(), 1u) << code;
  return found.empty() ? fakes::RecordedReport{} : found.front();
}

// Blender says it installed, nothing is on disk, and the recovery's retry
// cannot open the staged copy: the shipped archive is installed by its own
// path, and the install succeeds with one report, of the first attempt.
TEST_F(Attempt, AMissingExtensionIsReportedThenInstalledFromTheShippedArchivesOwnPath) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  const fs::path exe = fake({{"install", {"silent", "staged_unreadable", "ok"}}});
  resolve_to(locator::BlenderInstall{exe, MajorMinor{4, 2}});
  auto s = run_past_the_settle_pause();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], InstallStatus::installed("0.2.23"));
  EXPECT_TRUE(fs::exists(home / "config/blender/4.2/extensions/user_default/quorrel_addon/managed_operations.py"));

  auto runs = extension_runs(exe);
  ASSERT_EQ(runs.size(), 4u) << "install-file, repo-list, install-file, install-file";
  EXPECT_EQ(runs[1][2], "repo-list");
  const std::string staged = runs[2].back();
  const std::string shipped = runs[3].back();
  EXPECT_NE(staged.find("quorrel-blender-"), std::string::npos) << staged;
  EXPECT_EQ(fs::path(shipped), fs::path(QUORREL_RESOURCE_BUILD_DIR) / std::string(kArchiveResource));
  EXPECT_EQ(runs[3][4], "user_default");

  EXPECT_EQ(recorder.log_count("[blender-installer] original-path recovery install exit status: exit status: 0"), 1u);
  EXPECT_EQ(recorder.log_count("[blender-installer] quorrel_addon 0.2.23 installed into repository user_default "
                               "after recovery (user_default)"),
            1u);
  auto first = only_report("install_verify_missing_first_attempt");
  EXPECT_EQ(first.level, "warning");
  EXPECT_EQ(first.tags["install_stage"], "install_file");
  EXPECT_EQ(first.tags["attempt"], "1");
  EXPECT_EQ(first.tags["repo_choice"], "user_default");
  EXPECT_EQ(first.tags["install_id_hash"], "8ac61a0ecf40");  // of the recorder's installation id, "test-install"
  EXPECT_EQ(recorder.count("blender_extension_install", "install_verify_missing"), 0u);
}

// Still missing after the recovery: the failure report carries the retried
// step's time and the probe of the chosen folder, which Blender never made.
TEST_F(Attempt, AnExtensionStillMissingAfterTheRecoveryIsReportedWithTheFolderProbe) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  const fs::path exe = fake({{"install", {"silent"}}});
  resolve_to(locator::BlenderInstall{exe, MajorMinor{4, 2}});
  auto s = run_past_the_settle_pause();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].code, InstallFailureCode::install_verify_missing);
  EXPECT_EQ(only_report("install_verify_missing_first_attempt").level, "warning");
  auto last = only_report("install_verify_missing");
  EXPECT_EQ(last.level, "error");
  EXPECT_EQ(last.tags["attempt"], "2");
  EXPECT_EQ(last.tags["install_stage"], "verify");
  EXPECT_EQ(last.tags["install_id_hash"], "8ac61a0ecf40");
  // Extras arrive as text.
  EXPECT_EQ(last.extra["cli_duration_ms"], "0") << "the manual clock did not move during the step";
  EXPECT_EQ(last.extra["repo_dir_writable"], "missing");
  EXPECT_EQ(last.extra["temp_dir_present"], "false");
  EXPECT_EQ(last.extra["dir_matches_default"], "true");
  EXPECT_EQ(last.extra["dir_fallback"], "false");
  EXPECT_TRUE(last.extra["recovery_failure"].get<std::string>().starts_with("still missing after retry: "))
      << last.extra.dump();
}

}  // namespace
}  // namespace app_lib::core::blender::installer
