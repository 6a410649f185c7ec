/*
 * Drives the install hold through its public functions while a manual clock stands in for real
 * time, so an hour on hold passes at once. The hold set, the restart flag, the recorded logs and
 * the breadcrumbs outlive a single test, so the fixture resets them around each one. A typical
 * test sets a hold, spawns the wait on the runtime, lets it reach its timer, advances the clock,
 * releases the hold and joins before it checks what was reported.
 */
#include "src/core/updater/install_hold.h"

#include <gtest/gtest.h>

#include "platform/async/time.h"
#include "src/core/logging/sentry.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::updater::install_hold {
namespace {

namespace async = platform::async;
using namespace std::chrono_literals;

// Copies the breadcrumbs out of the scope, so the result stays valid after the callback ends;
// other categories are left out because the application may add its own.
std::vector<logging::sentry::Breadcrumb> updater_breadcrumbs() {
  std::vector<logging::sentry::Breadcrumb> out;
  logging::sentry::configure_scope([&](logging::sentry::Scope& scope) {
    for (const auto& b : scope.breadcrumbs) {
      if (b.category == "updater") out.push_back(b);
    }
  });
  return out;
}

class InstallHold : public testing::Test {
 protected:
  InstallHold() : override_(clock_) {
    fakes::ReportRecorder::get().clear();
    logging::sentry::configure_scope([](logging::sentry::Scope& scope) { scope.breadcrumbs.clear(); });
    set_restart_waits_for_person(false);
  }
  ~InstallHold() override {
    for (const auto& key : hold_state().borrow()) set_hold(key, false);
    set_restart_waits_for_person(false);
  }

  // The wait as the install step runs it; finished() tells whether it returned.
  struct Wait {
    async::JoinHandle<void> handle;
    bool finished() const { return handle.state()->is_finished(); }
    // Blocks the test thread until the coroutine ends, so the last hold has to be released before
    // this is called.
    void join() const { handle.state()->wait_blocking(); }
  };
  Wait start_wait() { return Wait{async_runtime().spawn(wait_for_install_window())}; }

  std::size_t logs(const std::string& needle) { return fakes::ReportRecorder::get().log_count(needle); }

  // Declared before override_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the clock outlives its override.
  async::ManualClock clock_;
  async::ClockOverride override_;
};

TEST_F(InstallHold, NoHoldReturnsAtOnceWithoutLogOrBreadcrumb) {
  auto wait = start_wait();
  wait.join();
  EXPECT_EQ(logs("holding the install"), 0u);
  EXPECT_TRUE(updater_breadcrumbs().empty());
}

TEST_F(InstallHold, ReleaseAfter90SecondsReportsTheWaitedSeconds) {
  set_hold("main", true);
  auto wait = start_wait();
  // The wait runs on another thread. Once it sleeps on its one-hour timer it has already logged
  // and taken its start time; advancing earlier could make the 90 seconds count as 0.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(logs("[updater] update downloaded; holding the install until the running answer ends"), 1u);
  clock_.advance(90s);
  EXPECT_FALSE(wait.finished());
  set_hold("main", false);
  wait.join();
  EXPECT_EQ(logs("[updater] answer ended after 90s on hold; installing now"), 1u);
  auto crumbs = updater_breadcrumbs();
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].message, "update_install_waiting_for_answer");
  EXPECT_EQ(crumbs[1].message, "update_install_hold_released");
  EXPECT_EQ(crumbs[1].data, (nlohmann::json{{"waited_s", 90}}));
}

TEST_F(InstallHold, TwoPagesBothRelease) {
  set_hold("main", true);
  set_hold("second", true);
  auto wait = start_wait();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  set_hold("main", false);
  // The set changed but is not empty: the wait is still on its hour.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(wait.finished());
  set_hold("second", false);
  wait.join();
}

TEST_F(InstallHold, OnlyRealChangesRaiseTheVersion) {
  // Versions are compared with a starting value because earlier tests have already moved the
  // shared channel.
  const auto before = hold_state().subscribe().version();
  set_hold("main", true);
  set_hold("main", true);
  set_hold("absent", false);
  // Of the three calls only the first changes the set: the second adds a label already there and
  // the third removes one that is not.
  EXPECT_EQ(hold_state().subscribe().version(), before + 1);
  set_hold("main", false);
  EXPECT_EQ(hold_state().subscribe().version(), before + 2);
}

TEST_F(InstallHold, AnHourOnHoldIsReportedOnceByTheFlag) {
  struct Case {
    bool person_put_it_off;
    std::size_t warnings;
    std::size_t over_hour_crumbs;
  };
  for (const Case c : {Case{false, 1, 0}, Case{true, 0, 1}}) {
    fakes::ReportRecorder::get().clear();
    logging::sentry::configure_scope([](logging::sentry::Scope& scope) { scope.breadcrumbs.clear(); });
    set_restart_waits_for_person(c.person_put_it_off);
    set_hold("main", true);
    auto wait = start_wait();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(3600s);
    // Together the two steps make 3600 + 7200 = 10800 seconds, the figure expected in the log
    // below. The second step gives a repeated report the chance to show up, and the counts prove
    // there is none.
    clock_.advance(7200s);
    EXPECT_FALSE(wait.finished());
    set_hold("main", false);
    wait.join();
    EXPECT_EQ(fakes::ReportRecorder::get().count("updater", "update_install_hold_over_1h"), c.warnings);
    std::size_t over = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& b : updater_breadcrumbs()) over += b.message == "update_install_waiting_for_person_over_1h";
    EXPECT_EQ(over, c.over_hour_crumbs);
    EXPECT_EQ(logs("[updater] answer ended after 10800s on hold; installing now"), 1u);
  }
}

TEST_F(InstallHold, AClosedWindowKeepsItsHoldOnlyWhenThePersonPutItOffAndTheAppExits) {
  struct Case {
    const char* name;
    bool waits;
    bool exiting;
    bool held_after;
  };
  const Case cases[] = {
      {"flag false", false, false, false},
      {"flag false while exiting", false, true, false},
      {"flag true, not exiting", true, false, false},
      {"flag true while exiting", true, true, true},
  };
  for (const auto& c : cases) {
    // Clears the log of the previous case, since the count below must be 0 or 1 for this case
    // alone.
    fakes::ReportRecorder::get().clear();
    set_restart_waits_for_person(c.waits);
    set_hold("main", true);
    // The exit state is passed as an argument, so the process-wide exiting flag stays untouched.
    window_destroyed("main", c.exiting);
    EXPECT_EQ(hold_state().borrow().contains("main"), c.held_after) << c.name;
    EXPECT_EQ(logs("[updater] window main closed with a restart the person put off; not installing during shutdown"),
              c.held_after ? 1u : 0u)
        << c.name;
    // The last case keeps its hold by design, so it is released here; for the others this call
    // changes nothing.
    set_hold("main", false);
  }
}

}  // namespace
}  // namespace app_lib::core::updater::install_hold
