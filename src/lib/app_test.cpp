/*
 * Starts whole applications inside the test process on the headless backend and checks what
 * windows, pages, the log and the crash service see of them. A fixture first points the home
 * folders at a temporary directory; then create_context_on_thread supplies the context,
 * make_builder the builder, and Runner::start runs both. Tests act through the application handle
 * or a headless page, then call exit and wait for status 0. The exit flag, the telemetry queues
 * and the report recorder belong to the process, so the tests that read them reset them first.
 */
#include "src/lib/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/async/test_util.h"

#include "platform/desktop/headless.h"
#include "platform/desktop/plugin.h"
#include "platform/desktop/plugins/deep_link.h"
#include "platform/desktop/plugins/single_instance.h"
#include "src/core/app/commands.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/setup.h"
#include "src/core/state.h"
#include "src/core/telemetry_buffer.h"
#include "src/lib/context.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
using namespace std::chrono_literals;

// A whole application in this process: its folders, its single-instance lock
// and its scheme registration stay inside a temporary home.
class AppHome : public testing::Test {
 protected:
  // Done in the constructor, so the variables are in place before a derived SetUp or a test body
  // builds a context. The runtime directory is the home itself, and the single-instance socket is
  // therefore expected directly in it.
  AppHome() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string());
  }
  // Declared before the overrides, which take their paths from it; it is also destroyed after
  // them.
  test_support::TempDir home;
  test_support::EnvOverride env;
};

// Looks at the slots alone, without starting an application.
TEST(PluginsInOrder, TheElevenSlotsInRegistrationOrder) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> missing;
  for (const auto& slot : plugins_in_order()) {
    names.push_back(slot.name);
    if (slot.plugin) {
      // Other tests look plugins up by the slot's name, which works only while the plugin goes by
      // the same name.
      EXPECT_EQ(slot.plugin->name(), slot.name);
    } else {
      // Empty slots are collected rather than failed on the spot, so that one failure can show
      // them all.
      missing.push_back(slot.name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"app-exit-flag", "single-instance", "os", "opener", "dialog", "http",
                                                  "store", "shell", "rag", "deep-link", "hardware"}));
  // Every slot holds its plugin.
  EXPECT_TRUE(missing.empty());
}

using Builder = AppHome;

// Follows one application from its start to its exit: managed state, plugins, main window, link
// schemes, and last the exit flag.
TEST_F(Builder, ManagesTheStateRegistersThePluginsAndRaisesTheExitFlagOnExit) {
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  auto runner = desktop::headless::Runner::start(make_builder(), std::move(*context));
  ASSERT_TRUE(runner) << runner.error().message;
  desktop::AppHandle app = (*runner)->app();
  auto state = app.try_state<core::state::AppState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->app_token);
  EXPECT_EQ(state->app_token->size(), 32u);
  // This call makes a second set of plugins, of which only the names are used; the lookup goes to
  // the set that make_builder registered.
  for (const auto& slot : plugins_in_order()) {
    if (slot.plugin) {
      EXPECT_TRUE(app.find_plugin(slot.name)) << slot.name;
    }
  }
  EXPECT_TRUE(app.get_webview_window("main"));
  // The deep-link plugin took the schemes of the configuration record.
  auto deep = app.plugin_as<desktop::plugins::DeepLinkPlugin>("deep-link");
  ASSERT_TRUE(deep);
  // The same scheme is expected twice, so a list with duplicates merged would fail here.
  EXPECT_EQ(deep->schemes(), (std::vector<std::string>{"quorrel", "quorrel"}));

  // Another application of this test process may have exited already.
  core::server::agent_messages_route::APP_EXITING.store(false);
  // The flag is raised on the final exit event, so it is read only after the wait has seen the
  // loop end.
  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
  EXPECT_TRUE(core::server::agent_messages_route::APP_EXITING.load());
}

// Three calls go through the permission table: one it grants, one it does not grant, and the
// granted one again from a remote address.
TEST_F(Builder, PluginCommandsFromTheMainWindowPassThePermissionTable) {
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  auto runner = desktop::headless::Runner::start(make_builder(), std::move(*context));
  ASSERT_TRUE(runner) << runner.error().message;
  auto page = desktop::headless::page((*runner)->app(), "main");
  ASSERT_TRUE(page);
  auto os = page->invoke("plugin:os|platform");
  ASSERT_TRUE(os.ok) << std::get<nlohmann::json>(os.body).dump();
  EXPECT_EQ(std::get<nlohmann::json>(os.body), "linux");
  // Refused by the table although the plugin is registered.
  auto dialog = page->invoke("plugin:dialog|open", {{"options", nlohmann::json::object()}});
  // The exact text matters: it shows that the table refused the call, not the dialog plugin.
  EXPECT_FALSE(dialog.ok);
  EXPECT_EQ(std::get<nlohmann::json>(dialog.body), "Command plugin:dialog|open not allowed by ACL");
  // A page that navigated away to a remote site gets nothing.
  page->navigate("http://example.com/");
  // The navigation is posted to the loop; wait until calls come from the new page.
  auto remote = page->invoke("plugin:os|platform");
  // The first answer may still belong to the old page, so the call is repeated until it is
  // refused. The last answer stays in remote for the checks after the loop.
  EXPECT_TRUE(test_support::eventually([&] {
    remote = page->invoke("plugin:os|platform");
    return !remote.ok;
  }));
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(std::get<nlohmann::json>(remote.body), "Command plugin:os|platform not allowed by ACL");
  (*runner)->app().exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

using SecondInstance = AppHome;

// Plays a second start against the running application's own socket and checks that only the
// window's state changes.
TEST_F(SecondInstance, BringsTheMainWindowForwardAndIgnoresItsArguments) {
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  auto runner = desktop::headless::Runner::start(make_builder(), std::move(*context));
  ASSERT_TRUE(runner) << runner.error().message;
  desktop::AppHandle app = (*runner)->app();
  auto window = app.get_webview_window("main");
  ASSERT_TRUE(window);
  // The window starts out minimized, hidden and without focus, so each of the three later
  // expectations needs a real change.
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(window->hide());
  ASSERT_EQ(window->is_minimized(), true);
  ASSERT_EQ(window->is_visible(), false);
  ASSERT_EQ(window->is_focused(), false);

  auto single = app.plugin_as<desktop::plugins::SingleInstancePlugin>("single-instance");
  ASSERT_TRUE(single);
  // The hand-over below writes to this plugin's socket, so this application must be the one that
  // holds the instance.
  ASSERT_TRUE(single->primary());
  EXPECT_EQ(single->socket_path(), home / "com.quorrel.app.single-instance.sock");
  // What a second start of the program sends before it ends.
  auto sent = desktop::plugins::hand_over(single->socket_path(), {"/opt/quorrel", "--whatever", "file.blend"}, "/tmp");
  ASSERT_TRUE(sent) << sent.error();

  // The callback runs on the event loop's thread after the acknowledgement.
  EXPECT_TRUE(test_support::eventually([&] { return window->is_focused() == true; }));
  EXPECT_EQ(window->is_minimized(), false);
  EXPECT_EQ(window->is_visible(), true);
  EXPECT_EQ(window->is_focused(), true);
  // The second start's arguments changed nothing else: no other window, no page load.
  EXPECT_EQ(app.webview_windows().size(), 1u);

  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

// Uses a plain builder and a context with only an identifier, so no main window exists and
// bringing it forward must fail.
TEST(FocusMainWindow, WithoutAMainWindowTheFailureIsLoggedAndReportedOnce) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  desktop::Context ctx;
  ctx.config.identifier = "com.example.focus";
  auto runner = desktop::headless::Runner::start(desktop::Builder(), std::move(ctx));
  ASSERT_TRUE(runner) << runner.error().message;
  core::setup::focus_main_window((*runner)->app(), "deep_link");

  const std::string line =
      "WARN [window] failed to surface main window (source=deep_link, operation=get_webview_window): main window "
      "not found";
  // The report is waited for first, and only then are the log line and the report counted to be
  // exactly one each.
  EXPECT_TRUE(
      test_support::eventually([&] { return recorder.count("desktop_window", "focus_main_window_failed") > 0; }));
  EXPECT_EQ(recorder.log_count(line), 1u);
  ASSERT_EQ(recorder.count("desktop_window", "focus_main_window_failed"), 1u);
  for (const auto& r : recorder.reports()) {
    // The recorder may hold reports from other causes, so only the one ending in this area and
    // name is examined.
    if (!r.message.ends_with("desktop_window.focus_main_window_failed")) continue;
    EXPECT_EQ(r.level, "warning");
    EXPECT_EQ(r.tags.at("source"), "deep_link");
    EXPECT_EQ(r.tags.at("operation"), "get_webview_window");
  }
  (*runner)->app().exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

// Only a list of links is a link being opened: any other payload of the
// notification leaves the window alone. Handlers run in order, so once the
// link's failure is in, the others would have been too.
TEST(FocusMainWindow, OnlyAListOfLinksBringsTheWindowForward) {
  // The recorder is shared by the process, and the previous test may have logged the very line
  // counted here.
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  desktop::Context ctx;
  ctx.config.identifier = "com.example.deeplink";
  auto runner = desktop::headless::Runner::start(desktop::Builder(), std::move(ctx));
  ASSERT_TRUE(runner) << runner.error().message;
  auto app = (*runner)->app();
  // Installs the same link handling on an application without a main window, so that each accepted
  // payload shows as one failure line.
  const auto listener = core::setup::install_deep_link_handling(app);
  // In turn: a link outside a list, a list with a number in it, a list without a link, and a list
  // where one entry is no link. One bad entry is enough to have the whole list ignored.
  const nlohmann::json ignored[] = {
      nlohmann::json("quorrel://thread/42"),
      nlohmann::json::array({"quorrel://thread/42", 5}),
      nlohmann::json::array({"not a link"}),
      nlohmann::json::array({"quorrel://thread/42", "thread/42"}),
  };
  for (const auto& payload : ignored) ASSERT_TRUE(app.emit(desktop::plugins::kDeepLinkEvent, payload)) << payload;
  // Sent last on purpose: its failure line marks the point by which the four earlier payloads have
  // been handled.
  ASSERT_TRUE(app.emit(desktop::plugins::kDeepLinkEvent, nlohmann::json::array({"quorrel://thread/42?x=1"})));

  const std::string line =
      "WARN [window] failed to surface main window (source=deep_link, operation=get_webview_window): main window "
      "not found";
  EXPECT_TRUE(test_support::eventually([&] { return recorder.log_count(line) > 0; }));
  // A count of two or more would mean that one of the ignored payloads had been taken for a link.
  EXPECT_EQ(recorder.log_count(line), 1u);
  app.unlisten(listener);
  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

// Joins the text of each file under the home whose name starts with app and ends in .log. The
// directory order is unspecified, so the result is good for searching but not for comparing the
// order of lines across files. Without such a file it is empty.
std::string app_log(const test_support::TempDir& home) {
  std::string text;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("app") && name.ends_with(".log")) {
      std::ifstream in(e.path());
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return text;
}

// The whole application, built as the program builds it, on the headless backend.
class RunningApp : public AppHome {
 protected:
  // An ASSERT that fails here makes GoogleTest skip the test body but still call TearDown, which
  // must therefore cope with a half-built fixture.
  void SetUp() override {
    // The queues belong to the process and could still hold events, or a listening page, from an
    // earlier test; they are reset before the application starts.
    core::telemetry_buffer::reset_for_tests();
    auto context = create_context_on_thread();
    ASSERT_TRUE(context) << context.error();
    auto started = desktop::headless::Runner::start(make_builder(), std::move(*context));
    ASSERT_TRUE(started) << started.error().message;
    runner = std::move(*started);
    app = runner->app();
    main = desktop::headless::page(app, "main");
    ASSERT_TRUE(main);
  }
  void TearDown() override {
    // Null when SetUp stopped before the runner was stored; then there is no application to end.
    if (!runner) return;
    app.exit(0);
    // Waits for the loop to end, so that no application is still running when the fixture's
    // members go.
    EXPECT_EQ(runner->wait(10s), 0);
  }
  // Opens a window as the web interface does, through the main page.
  desktop::headless::Page open_window(const std::string& label) {
    // The call passes the permission table like any other plugin command, so it also relies on the
    // main window being allowed to create windows.
    auto r = main->invoke("plugin:webview|create_webview_window", {{"options", {{"label", label}}}});
    EXPECT_TRUE(r.ok) << std::get<nlohmann::json>(r.body).dump();
    auto page = desktop::headless::page(app, label);
    EXPECT_TRUE(page) << label;
    return *page;
  }
  // Calls from a page that navigated are answered for the new page once the
  // navigation, posted to the loop, has run; a call queued behind it sees it.
  void navigate(const desktop::headless::Page& page, const std::string& url) {
    // Only posts the navigation. The call after it is queued behind, so its return means that the
    // new page is in place.
    page.navigate(url);
    (void)page.invoke("plugin:app|version");
  }

  // The application's own log file: a whole application installs the
  // process logger itself, so its lines are read where it writes them.
  std::string log_text() const { return app_log(home); }

  // The handle and the page are declared after the runner, so they are destroyed before it.
  std::unique_ptr<desktop::headless::Runner> runner;
  desktop::AppHandle app;
  std::optional<desktop::headless::Page> main;
};

// Empty for a success, the bare text for a string error, and the JSON text for anything else. A
// success can therefore never equal an expected refusal.
std::string error_of(const desktop::InvokeResponse& r) {
  if (r.ok) return {};
  return std::get<nlohmann::json>(r.body).is_string() ? std::get<nlohmann::json>(r.body).get<std::string>()
                                                      : std::get<nlohmann::json>(r.body).dump();
}

using Permissions = RunningApp;

// Runs one table of commands over five windows, then checks the two rules beside it: application
// commands are open to every window, and a remote page gets no plugin command.
TEST_F(Permissions, EachWindowReachesExactlyThePluginCommandsItsCapabilityGrants) {
  std::map<std::string, desktop::headless::Page> pages{{"main", *main}};
  // The label decides what a window may call. For settings, both plugin commands tried below are
  // refused.
  for (const char* label : {"system-monitor-window", "logs-app-window", "logs-window-local-api-server", "settings"}) {
    pages.emplace(label, open_window(label));
  }
  struct Case {
    const char* window;
    const char* command;
    bool passes;  // the table admits it (the plugin may still refuse its arguments)
  };
  const Case cases[] = {
      {"main", "plugin:shell|spawn", true},
      {"main", "plugin:shell|execute", true},
      {"main", "plugin:store|get", true},
      {"main", "plugin:window|toggle_maximize", true},
      {"main", "plugin:updater|check", true},
      {"main", "plugin:os|platform", true},
      {"system-monitor-window", "plugin:store|get", false},
      {"system-monitor-window", "plugin:hardware|get_system_usage", true},
      {"system-monitor-window", "plugin:http|fetch_cancel", true},
      {"system-monitor-window", "plugin:window|close", false},
      {"system-monitor-window", "plugin:shell|execute", false},
      {"logs-app-window", "plugin:http|fetch", false},
      {"logs-app-window", "plugin:window|get_all_windows", true},
      {"logs-app-window", "plugin:hardware|get_system_info", false},
      {"logs-window-local-api-server", "plugin:log|log", true},
      {"logs-window-local-api-server", "plugin:window|close", false},
      {"settings", "plugin:event|listen", false},
      {"settings", "plugin:app|version", false},
      {"main", "plugin:dialog|open", false},
      {"system-monitor-window", "plugin:dialog|message", false},
      {"main", "plugin:hardware|refresh_system_info", false},
      {"main", "plugin:single-instance|anything", false},
  };
  for (const auto& c : cases) {
    // Every command gets the same argument whether it fits or not, because only the table's
    // decision is of interest.
    auto r = pages.at(c.window).invoke(c.command, {{"rid", 0}});
    // Only this exact text counts as refused. If plugin:updater|check fails for some other reason,
    // it has still passed the table, as its row expects.
    const bool refused = error_of(r) == std::string("Command ") + c.command + " not allowed by ACL";
    EXPECT_EQ(!refused, c.passes) << c.command << " from " << c.window << ": " << error_of(r);
  }
  // Application commands are not in the table: every window gets them.
  for (auto& [label, page] : pages) {
    // The settings window is among them: it is refused the plugin commands tried above but must
    // still get this answer.
    auto port = page.invoke("local_server_port");
    EXPECT_TRUE(port.ok) << label << ": " << error_of(port);
  }
  // A secondary window that shows a remote page gets no plugin command.
  navigate(pages.at("system-monitor-window"), "http://127.0.0.1:9/");
  // The same command from the same window passed in the table above, so the refusal can only come
  // from the page's new address.
  EXPECT_EQ(error_of(pages.at("system-monitor-window").invoke("plugin:hardware|get_system_usage")),
            "Command plugin:hardware|get_system_usage not allowed by ACL");
}

using HandOff = RunningApp;

// With the loopback port bound, each question's answer command finds its
// coordinator; an answer to a question nobody asked changes nothing.
TEST_F(HandOff, TheAnswerCommandsReachTheirCoordinatorsOnceAPortIsBound) {
  // No question with the id none was ever asked, so the commands have nothing to settle and may
  // well answer with an error.
  const std::pair<std::string, nlohmann::json> answers[] = {
      {"checkpoints_resolve_restore", {{"requestId", "none"}, {"confirmed", true}}},
      {"checkpoints_resolve_bisect", {{"requestId", "none"}, {"answer", "good"}}},
      {"external_agent_reject", {{"requestId", "none"}, {"reason", "declined"}}},
  };
  for (const auto& [command, args] : answers) {
    auto r = main->invoke(command, args);
    // Only one error is ruled out: the one saying that the coordinator's state was never managed.
    // Other errors are accepted.
    EXPECT_EQ(error_of(r).find("state not managed"), std::string::npos) << command << ": " << error_of(r);
  }
}

using WindowEvents = RunningApp;

// Unlike the tests with a bare builder, this relies on the application's own setup having
// installed the link handling.
TEST_F(WindowEvents, ADeepLinkBringsTheMainWindowForward) {
  auto window = app.get_webview_window("main");
  ASSERT_TRUE(window);
  // Minimized and hidden first, so that the later checks cannot pass on a window that was never
  // touched.
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(window->hide());
  ASSERT_EQ(window->is_focused(), false);
  // What the deep-link plugin announces for links handed over by a later start.
  ASSERT_TRUE(app.emit(desktop::plugins::kDeepLinkEvent, nlohmann::json::array({"quorrel://thread/42?x=1"})));
  EXPECT_TRUE(platform::async::testing::eventually([&] { return window->is_focused() == true; }));
  EXPECT_EQ(window->is_minimized(), false);
  EXPECT_EQ(window->is_visible(), true);
  EXPECT_EQ(app.webview_windows().size(), 1u);  // the link opened nothing else
  // The failure line would be in the application's own log file, as a whole application does its
  // own logging.
  EXPECT_EQ(log_text().find("failed to surface main window"), std::string::npos);
}

// Switches the theme twice and follows each change to the page as an event and to the log as a
// line.
TEST_F(WindowEvents, AThemeChangeReachesThePageAndTheLog) {
  main->user_theme(desktop::Theme::dark);
  auto event = main->wait_for_event("theme-changed", 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, "dark");
  main->user_theme(desktop::Theme::light);
  ASSERT_TRUE(main->wait_for_event("theme-changed", 10s));
  // The line may reach the file after the event reaches the page, so the file is read again until
  // it is there.
  EXPECT_TRUE(platform::async::testing::eventually([&] {
    return log_text().find("[app_lib::core::setup][INFO] System theme changed to: light for window: main") !=
           std::string::npos;
  }));
  // The dark line was written before the light one, so a single read is enough here.
  EXPECT_NE(log_text().find("[app_lib::core::setup][INFO] System theme changed to: dark for window: main"),
            std::string::npos);
}

using Telemetry = RunningApp;

// Follows one queue through its states: holding from the start, delivering live once the main page
// is ready, and holding again after a reload.
TEST_F(Telemetry, TheMainPageTakesHeldEventsAndAReloadHoldsThemAgain) {
  namespace tb = core::telemetry_buffer;
  // No page has called telemetry_ready yet, so the event is held.
  tb::emit(app, tb::Channel::blender_perf, tb::PerfEvent{"scene_stats", {{"objects", 3}}});
  auto monitor = open_window("system-monitor-window");
  // Another window takes nothing and leaves the queue as it is.
  auto other = monitor.invoke("telemetry_ready", {{"channel", "blender-perf"}});
  ASSERT_TRUE(other.ok) << error_of(other);
  // An empty list, not an error. The next call shows that the held event is still there for the
  // main page.
  EXPECT_EQ(std::get<nlohmann::json>(other.body), nlohmann::json::array());

  // Hands over what was held and switches the channel to live delivery, so the next event arrives
  // without being asked for.
  auto held = main->invoke("telemetry_ready", {{"channel", "blender-perf"}});
  ASSERT_TRUE(held.ok) << error_of(held);
  EXPECT_EQ(std::get<nlohmann::json>(held.body),
            nlohmann::json::parse(R"([{"name":"scene_stats","properties":{"objects":3}}])"));
  tb::emit(app, tb::Channel::blender_perf, tb::PerfEvent{"frame", {}});
  auto live = main->wait_for_event("blender-perf", 10s);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->payload["name"], "frame");

  // The page reloads: the page-load hook makes the queue hold again.
  navigate(*main, "app://localhost/index.html");
  // The helper returned only after the new page was in place, so the queue is already holding when
  // this event comes.
  tb::emit(app, tb::Channel::blender_perf, tb::PerfEvent{"after_reload", {}});
  // The channel may also be given as an object with the name as its key and null as its value.
  auto again = main->invoke("telemetry_ready", {{"channel", {{"blender-perf", nullptr}}}});
  ASSERT_TRUE(again.ok) << error_of(again);
  // Exactly one: the frame event was delivered live and must not be handed over again.
  EXPECT_EQ(std::get<nlohmann::json>(again.body).size(), 1u);
  EXPECT_EQ(std::get<nlohmann::json>(again.body)[0]["name"], "after_reload");

  // The spelling with an underscore is refused, and the error lists both accepted names.
  auto bad = main->invoke("telemetry_ready", {{"channel", "blender_perf"}});
  EXPECT_EQ(error_of(bad),
            "invalid args `channel` for command `telemetry_ready`: unknown variant `blender_perf`, expected "
            "`blender-perf` or `game-telemetry`");
}

using VersionChange = AppHome;

// Starts the application over a store left by version 2.2.14 and checks what the first start of
// 2.2.15 does: the tool runs, the history probe, and the version it stores.
TEST_F(VersionChange, AnUpdatedStartRepairsProbesAndStoresTheRunningVersion) {
  fakes::FakeCrashService crash;
  // Set before the context and the builder exist, so the start already reports to the fake
  // service.
  env.set("QUORREL_SENTRY_DSN", crash.dsn());
  // Fake system tools that note their runs; the Dock domain has nothing to rewrite.
  const auto calls = home / "calls.log";
  for (const char* tool : {"lsregister", "defaults", "killall"}) {
    // Each script appends its name and arguments to one shared file, which records the order of
    // the runs as well. When the first argument is export it also prints an empty property list.
    // The closing exit 0 is needed because the test for export fails on other arguments and would
    // otherwise give the script's status.
    std::ofstream(home / tool) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << calls.string()
                               << "\n[ \"$1\" = export ] && echo '<plist version=\"1.0\"><dict/></plist>'\nexit 0\n";
    // A file written by a stream is not executable, so the scripts could not be run without this.
    std::filesystem::permissions(home / tool, std::filesystem::perms::owner_all);
  }
  env.set("QUORREL_LSREGISTER_PATH", (home / "lsregister").string())
      .set("QUORREL_DEFAULTS_PATH", (home / "defaults").string())
      .set("QUORREL_KILLALL_PATH", (home / "killall").string());
  const auto data = core::app::commands::get_vesk_data_folder_path();
  std::filesystem::create_directories(data);
  // Holds only the old version. The missing install_id lets the check at the end show that the
  // start adds one.
  std::ofstream(data / "store.json") << R"({"version": "2.2.14"})";

  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  auto runner = desktop::headless::Runner::start(make_builder(), std::move(*context));
  ASSERT_TRUE(runner) << runner.error().message;
  auto app = (*runner)->app();

  // Read once without waiting: the tools must have run by the time Runner::start returns.
  std::ifstream in(calls);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "lsregister -f /Applications/Quorrel.app\ndefaults export com.apple.dock -\nkillall Dock\n");
  EXPECT_NE(app_log(home).find("[app_lib][WARN] post-upgrade history probe: 0 threads after 2.2.14 -> 2.2.15"),
            std::string::npos);
  // Searches the whole event text of each envelope received so far, as the probe's report need not
  // be the first.
  auto probe_reported = [&] {
    for (const auto& e : crash.envelopes()) {
      if (e.event().dump().find("chat_history.empty_after_upgrade") != std::string::npos) return true;
    }
    return false;
  };
  // Waits for one more envelope on each pass and looks again. It stops at the report, after ten
  // envelopes, or when a wait of ten seconds brings nothing.
  for (std::size_t n = 1; n <= 10 && !probe_reported(); ++n) {
    if (!crash.wait_for_envelopes(n, 10s)) break;
  }
  EXPECT_TRUE(probe_reported());
  // The version before the update stays available as managed state, although the file already
  // holds the new one.
  auto previous = app.try_state<core::setup::PreviousLaunchVersion>();
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->value, "2.2.14");
  // The file seeded above must have been rewritten by now with the running version.
  auto stored = nlohmann::json::parse(std::ifstream(data / "store.json"));
  EXPECT_EQ(stored["version"], "2.2.15");
  EXPECT_TRUE(stored["install_id"].is_string());
  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

// Builds the context alone, without an application, and checks that the configuration and the
// package record agree on the version.
TEST(ContextThread, BuildsTheCompiledInContext) {
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Quorrel");
  EXPECT_EQ(context->config.version, context->package.version);
}

}  // namespace
}  // namespace app_lib
