#include "src/core/setup.h"

#include <gtest/gtest.h>

#include "tests/fakes/report_recorder.h"

namespace app_lib::core::setup {
namespace {

TEST(SetupSteps, RunInTableOrderAndStopAtTheFirstFatalError) {
  struct Case {
    std::string failing;  // empty: none fails
    std::vector<std::string> ran;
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
    for (std::string_view name :
         {"log writer", "updater plugin", "secret store", "launch version", "store running version", "loopback server"}) {
      if (name == "updater plugin") {
        steps.push_back({name, {}});  // not part of the build: skipped in place
        continue;
      }
      steps.push_back({name, [&ran, &c, name](Startup&) -> std::expected<void, std::string> {
                         ran.emplace_back(name);
                         if (c.failing == name) return std::unexpected(c.error);
                         return {};
                       }});
    }
    Startup startup;
    auto result = run_steps(steps, startup);
    EXPECT_EQ(ran, c.ran) << c.failing;
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
  }
}

TEST(SetupSteps, FixedOrderOfTheBuiltSteps) {
  std::vector<std::string_view> built;
  auto steps = setup_steps();
  for (const auto& s : steps) {
    if (s.run) built.push_back(s.name);
  }
  // The secret store opens after the log writer, its reports wait for crash
  // reporting, and the loopback server comes after the Blender connection it serves.
  std::vector<std::string_view> expected = {"log writer",
                                            "service base-address check",
                                            "updater plugin",
                                            "secret store",
                                            "sign-in and plugin-connection cancel handles",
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
                                            "store running version",
                                            "account-link coordinator",
                                            "log, storage and device-event uploads",
                                            "Blender connection and turn-trace state",
                                            "outside-agent connection registry",
                                            "loopback server",
                                            "deep-link handling",
                                            "MCP servers",
                                            "main-window listener",
                                            "bring-your-own agent leftovers"};
  EXPECT_EQ(built, expected);
  EXPECT_EQ(steps.front().name, "log writer");
  EXPECT_EQ(steps.back().name, "bring-your-own agent leftovers");
}

TEST(ExitSequence, StepsRunInOrderAndEveryOneRuns) {
  std::vector<std::string> ran;
  std::vector<ExitStep> steps;
  for (std::string_view name : {"coding agents", "byo", "drain", "announce", "mcp", "done"}) {
    steps.push_back({name, [&ran, name](const platform::desktop::AppHandle&) { ran.emplace_back(name); }});
  }
  steps[1].run = {};  // a subsystem not in the build does not stop the rest
  run_exit_sequence(platform::desktop::AppHandle(), steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"coding agents", "drain", "announce", "mcp", "done"}));

  auto real = exit_steps();
  ASSERT_EQ(real.size(), 6u);
  EXPECT_EQ(real[2].name, "pending chat messages");
  EXPECT_EQ(real[3].name, "web interface and main window");
}

TEST(ExitSequence, FailedDrainIsLoggedAndReportedOnce) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  drain_pending_thread_writes([] { return std::expected<void, std::string>(); });
  EXPECT_EQ(recorder.log_count("Failed to drain pending thread writes on exit"), 0u);

  drain_pending_thread_writes([]() -> std::expected<void, std::string> {
    return std::unexpected(std::string("/data/threads/t1/messages.json: Permission denied"));
  });
  EXPECT_EQ(recorder.log_count("Failed to drain pending thread writes on exit: /data/threads/t1/messages.json: "
                               "Permission denied"),
            1u);
  EXPECT_EQ(recorder.count("thread_persistence", "exit_message_write_failed"), 1u);
}

TEST(ExitSequence, NoMainWindowIsNotAnError) {
  announce_shutdown(platform::desktop::AppHandle());
}

}  // namespace
}  // namespace app_lib::core::setup
