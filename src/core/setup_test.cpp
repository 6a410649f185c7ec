/*
 * Checks the runner for start-up steps, the table of those steps and the sequence of steps at
 * exit. Made-up step lists, whose functions append their names to a local vector, show how both
 * runners treat order, empty functions and errors; the built tables are compared by name and
 * position. Two tests start headless applications: one runs three of the real start-up steps again
 * and counts what reaches the fake services, the other looks at what each window received. Work
 * that finishes in the background is awaited with a time limit before anything is counted.
 */
#include "src/core/setup.h"

#include <gtest/gtest.h>

#include "platform/desktop/headless.h"
#include "src/lib/app.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_product_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::setup {
namespace {

// Each case gives the step that fails, the names that must have run by then and the error that
// must come back. With "launch version" failing, three names are recorded and neither "store
// running version" nor "loopback server" is reached.
TEST(SetupSteps, RunInTableOrderAndStopAtTheFirstFatalError) {
  struct Case {
    std::string failing;  // empty: none fails
    std::vector<std::string> ran;
    // Serves twice: the failing step returns it, and run_steps must hand it back unchanged. Empty
    // stands for success.
    std::string error;
  } cases[] = {
      {"", {"log writer", "secret store", "launch version", "store running version", "loopback server"}, ""},
      {"log writer", {"log writer"}, "attempted to set a logger twice"},
      {"launch version", {"log writer", "secret store", "launch version"}, "Store not initialized"},
      {"store running version",
       {"log writer", "secret store", "launch version", "store running version"},
       "Failed to save store"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    std::vector<Step> steps;
    // The views refer to string literals, so the copies kept in the steps stay valid after the
    // loop.
    for (std::string_view name : {"log writer", "updater plugin", "secret store", "launch version",
                                  "store running version", "loopback server"}) {
      // No case expects this name among those that ran, so an empty function must neither be
      // called nor end the run.
      if (name == "updater plugin") {
        steps.push_back({name, {}});  // not part of the build: skipped in place
        continue;
      }
      // The vector and the case are captured by reference, which holds because the steps run
      // within the same pass of the outer loop; the name is copied because the inner loop's
      // variable is gone by then.
      steps.push_back({name, [&ran, &c, name](Startup&) -> std::expected<void, std::string> {
                         // Recorded before the failure is returned, so the failing step itself is
                         // part of the expected list.
                         ran.emplace_back(name);
                         if (c.failing == name) return std::unexpected(c.error);
                         return {};
                       }});
    }
    Startup startup;
    auto result = run_steps(steps, startup);
    EXPECT_EQ(ran, c.ran) << c.failing;
    // A success becomes an empty string, so both outcomes are compared in one line.
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
  }
}

// The names are compared as one list, so adding, removing, renaming or moving a step that has a
// function needs the same change here. Steps with an empty function are left out of the
// comparison.
TEST(SetupSteps, FixedOrderOfTheBuiltSteps) {
  std::vector<std::string_view> built;
  auto steps = setup_steps();
  for (const auto& s : steps) {
    if (s.run) built.push_back(s.name);
  }
  // The secret store opens after the log writer, its reports wait for crash
  // reporting, and the loopback server comes after the Blender connection it serves.
  std::vector<std::string_view> expected = {"log writer",
                                            "private folders",
                                            "service base-address check",
                                            "updater plugin",
                                            "secret store",
                                            "sign-in and plugin-connection cancel handles",
                                            "refresh of the shipped plugins",
                                            "interrupted-work leftovers",
                                            "scoped-token listener state",
                                            "install identifier, crash reporting and allocator report",
                                            "account-backend configuration check",
                                            "coding-agent registry",
                                            "deferred reports",
                                            "launch version",
                                            "Blender watch, game-engine presence and telemetry-queue expiry",
                                            "post-update repair",
                                            "chat-history probe",
                                            "attachment sweep",
                                            "web extensions",
                                            "MCP configuration migrations",
                                            "store running version",
                                            "account-link coordinator",
                                            "log, storage and device-event uploads",
                                            "Blender connection and turn-trace state",
                                            "outside-agent connection registry",
                                            "loopback server",
                                            "Blender set-up",
                                            "deep-link handling",
                                            "MCP servers",
                                            "main-window listener",
                                            "bring-your-own agent leftovers"};
  EXPECT_EQ(built, expected);
  // Unlike the list above, these two look at the whole table, so not even a step with an empty
  // function may stand before the first or after the last.
  EXPECT_EQ(steps.front().name, "log writer");
  EXPECT_EQ(steps.back().name, "bring-your-own agent leftovers");
}

// The account link and the log snapshots need the install identifier; the
// storage uploads and the "app_start" event go out without it.
TEST(SetupSteps, WithoutAnInstallIdentifierTheSnapshotsStayOffAndOneCaptureSaysWhy) {
  using namespace std::chrono_literals;
  // Locals are destroyed in reverse order, so the runner declared further down goes first, while
  // the fake services and the temporary folder still exist.
  fakes::FakeProductService service;
  fakes::FakeCrashService crash;
  test_support::TempDir home;
  test_support::EnvOverride env;
  // Set before the context is created and the application starts, so that whatever they read from
  // these variables leads to the temporary folder and the fakes.
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .set("XDG_STATE_HOME", (home / "state").string())
      .set("XDG_RUNTIME_DIR", home.path().string())
      .set("QUORREL_API_BASE_URL", service.base_url())
      .set("QUORREL_SENTRY_DSN", crash.dsn());
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  auto runner = platform::desktop::headless::Runner::start(make_builder(), std::move(*context));
  ASSERT_TRUE(runner) << runner.error().message;
  // The application's own start had its identifier.
  ASSERT_TRUE(service.wait_for_requests_to("/v1/logs/installation", 1, 60s));
  // Both kinds of request have now been seen once. The checks below build on this: device events
  // must grow to 2, while installation logs must still stand at 1.
  ASSERT_TRUE(service.wait_for_requests_to("/v1/device-events", 1, 60s));

  // A second start-up state, filled by hand: it carries the error text for the install identifier
  // but no identifier, and it uses the application that is already running.
  Startup startup;
  startup.app = (*runner)->app();
  startup.version = "0.0.0-test";
  startup.install_id_error = "Failed to save store";
  std::vector<Step> steps;
  // Picking steps out of the real table keeps their order there, so the deferred reports run
  // before the two steps that do without the identifier.
  for (auto& step : setup_steps()) {
    if (step.name == "deferred reports" || step.name == "account-link coordinator" ||
        step.name == "log, storage and device-event uploads") {
      steps.push_back(step);
    }
  }
  // Catches a renamed step, which the filter would otherwise drop without notice, leaving the rest
  // of the test to check less.
  ASSERT_EQ(steps.size(), 3u);
  ASSERT_TRUE(run_steps(steps, startup));

  // The second event shows that the uploads step did its work without an identifier. Counting the
  // installation logs before that could pass merely because nothing had been sent yet.
  ASSERT_TRUE(service.wait_for_requests_to("/v1/device-events", 2, 60s));
  EXPECT_EQ(service.requests_to("/v1/logs/installation").size(), 1u);
  // Reads the received envelopes afresh on each call, so it can be polled. The message is searched
  // in its serialized form, which works whether it is a string or an object; an event without one
  // gives "null" and does not match.
  auto unavailable = [&] {
    std::size_t n = 0;
    for (const auto& e : crash.envelopes()) {
      auto event = e.event();
      if (event.is_object() &&
          event.value("message", nlohmann::json()).dump().find("desktop_logging.install_id_unavailable") !=
              std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  // Waits for the first report, then asks for exactly one, so a duplicate that has arrived by then
  // fails the test.
  ASSERT_TRUE(test_support::eventually([&] { return unavailable() >= 1; }, 30s));
  EXPECT_EQ(unavailable(), 1u);
  (*runner)->app().exit(0);
  (*runner)->wait(10s);
}

TEST(ExitSequence, StepsRunInOrderAndEveryOneRuns) {
  std::vector<std::string> ran;
  std::vector<ExitStep> steps;
  // Six names go in and five must come out, in the same order, because "byo" loses its function
  // below.
  for (std::string_view name : {"coding agents", "byo", "drain", "announce", "mcp", "done"}) {
    steps.push_back({name, [&ran, name](const platform::desktop::AppHandle&) { ran.emplace_back(name); }});
  }
  steps[1].run = {};  // a subsystem not in the build does not stop the rest
  // An empty application handle is enough, since these steps ignore their argument.
  run_exit_sequence(platform::desktop::AppHandle(), steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"coding agents", "drain", "announce", "mcp", "done"}));

  auto real = exit_steps();
  // Has to stop the test on a mismatch, because the reads below index up to 9. Entries 0, 1 and 4
  // are not compared, so renaming one of them passes here.
  ASSERT_EQ(real.size(), 10u);
  EXPECT_EQ(real[2].name, "pending chat messages");
  EXPECT_EQ(real[3].name, "web interface and main window");
  EXPECT_EQ(real[5].name, "checkpoint store flush");
  EXPECT_EQ(real[6].name, "interrupted-work leftovers");
  EXPECT_EQ(real[7].name, "screenshot folder");
  EXPECT_EQ(real[8].name, "held log lines");
  EXPECT_EQ(real[9].name, "done");
}

TEST(ExitSequence, FailedDrainIsLoggedAndReportedOnce) {
  auto& recorder = fakes::ReportRecorder::get();
  // The counts below are exact, so anything recorded earlier has to go first.
  recorder.clear();
  // A drain that succeeds must leave no such line in the log.
  drain_pending_thread_writes([] { return std::expected<void, std::string>(); });
  EXPECT_EQ(recorder.log_count("Failed to drain pending thread writes on exit"), 0u);

  drain_pending_thread_writes([]() -> std::expected<void, std::string> {
    return std::unexpected(std::string("/data/threads/t1/messages.json: Permission denied"));
  });
  // The drain's own error text follows the fixed wording after a colon, so the log tells which
  // path failed.
  EXPECT_EQ(recorder.log_count("Failed to drain pending thread writes on exit: /data/threads/t1/messages.json: "
                               "Permission denied"),
            1u);
  EXPECT_EQ(recorder.count("thread_persistence", "exit_message_write_failed"), 1u);
}

TEST(ExitSequence, NoMainWindowIsNotAnError) {
  namespace desktop = platform::desktop;
  // No application at all: nothing to tell, and the step returns.
  announce_shutdown(desktop::AppHandle());
  // Each pass starts an application with a single window. "other" must end with 0 events and stay
  // visible; "main" must end with 1 event and be hidden.
  for (const std::string label : {"other", "main"}) {
    desktop::Context c;
    c.config.product_name = "Test";
    c.config.identifier = "com.example.test";
    c.config.windows = {desktop::WindowConfig{.label = label}};
    auto runner = desktop::headless::Runner::start(desktop::Builder{}, std::move(c));
    ASSERT_TRUE(runner) << runner.error().message;
    desktop::AppHandle app = (*runner)->app();
    // The page is examined right after this call without waiting, so the event and the hiding must
    // have taken effect when it returns.
    announce_shutdown(app);
    auto page = desktop::headless::page(app, label);
    ASSERT_TRUE(page);
    const bool main = label == "main";
    // Only a main window hears the announcement and is hidden; without one
    // the other windows are left alone.
    EXPECT_EQ(page->events().size(), main ? 1u : 0u) << label;
    if (main) {
      EXPECT_EQ(page->events().at(0).name, "app-shutting-down");
    }
    EXPECT_EQ(app.get_webview_window(label)->is_visible().value(), !main) << label;
    // Ends this application and waits for it, so the next pass does not start while it is still
    // running.
    app.exit(0);
    EXPECT_TRUE((*runner)->wait(std::chrono::seconds(30)).has_value());
  }
}

}  // namespace
}  // namespace app_lib::core::setup
