#include "src/lib/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop/headless.h"
#include "platform/desktop/plugin.h"
#include "platform/desktop/plugins/single_instance.h"
#include "platform/desktop/plugins/deep_link.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/setup.h"
#include "src/core/state.h"
#include "src/lib/context.h"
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
  AppHome() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string());
  }
  test_support::TempDir home;
  test_support::EnvOverride env;
};

TEST(PluginsInOrder, TheElevenSlotsInRegistrationOrder) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> missing;
  for (const auto& slot : plugins_in_order()) {
    names.push_back(slot.name);
    if (slot.plugin) {
      EXPECT_EQ(slot.plugin->name(), slot.name);
    } else {
      missing.push_back(slot.name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"app-exit-flag", "single-instance", "os", "opener", "dialog", "http",
                                                  "store", "shell", "rag", "deep-link", "hardware"}));
  // The program's own shell, document and hardware plugins are not part of
  // this build yet; every other slot holds its plugin.
  EXPECT_EQ(missing, (std::vector<std::string_view>{"shell", "rag", "hardware"}));
}

using Builder = AppHome;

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
  for (const auto& slot : plugins_in_order()) {
    if (slot.plugin) {
      EXPECT_TRUE(app.find_plugin(slot.name)) << slot.name;
    }
  }
  EXPECT_TRUE(app.get_webview_window("main"));
  // The deep-link plugin took the schemes of the configuration record.
  auto deep = app.plugin_as<desktop::plugins::DeepLinkPlugin>("deep-link");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->schemes(), (std::vector<std::string>{"quorrel", "quorrel"}));

  // Another application of this test process may have exited already.
  core::server::agent_messages_route::APP_EXITING.store(false);
  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
  EXPECT_TRUE(core::server::agent_messages_route::APP_EXITING.load());
}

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
  EXPECT_FALSE(dialog.ok);
  EXPECT_EQ(std::get<nlohmann::json>(dialog.body), "Command plugin:dialog|open not allowed by ACL");
  // A page that navigated away to a remote site gets nothing.
  page->navigate("http://example.com/");
  // The navigation is posted to the loop; wait until calls come from the new page.
  auto remote = page->invoke("plugin:os|platform");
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

TEST_F(SecondInstance, BringsTheMainWindowForwardAndIgnoresItsArguments) {
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  auto runner = desktop::headless::Runner::start(make_builder(), std::move(*context));
  ASSERT_TRUE(runner) << runner.error().message;
  desktop::AppHandle app = (*runner)->app();
  auto window = app.get_webview_window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(window->hide());
  ASSERT_EQ(window->is_minimized(), true);
  ASSERT_EQ(window->is_visible(), false);
  ASSERT_EQ(window->is_focused(), false);

  auto single = app.plugin_as<desktop::plugins::SingleInstancePlugin>("single-instance");
  ASSERT_TRUE(single);
  ASSERT_TRUE(single->primary());
  EXPECT_EQ(single->socket_path(), home / "com.quorrel.app.single-instance.sock");
  // What a second start of the program sends before it ends.
  auto sent = desktop::plugins::hand_over(single->socket_path(), {"/opt/quorrel", "--whatever", "file.blend"}, "/tmp");
  ASSERT_TRUE(sent) << sent.error();

  // The callback runs on the event loop's thread after the acknowledgement.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (window->is_focused() != true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(window->is_minimized(), false);
  EXPECT_EQ(window->is_visible(), true);
  EXPECT_EQ(window->is_focused(), true);
  // The second start's arguments changed nothing else: no other window, no page load.
  EXPECT_EQ(app.webview_windows().size(), 1u);

  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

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
  for (int i = 0; i < 1000 && recorder.count("desktop_window", "focus_main_window_failed") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recorder.log_count(line), 1u);
  ASSERT_EQ(recorder.count("desktop_window", "focus_main_window_failed"), 1u);
  for (const auto& r : recorder.reports()) {
    if (!r.message.ends_with("desktop_window.focus_main_window_failed")) continue;
    EXPECT_EQ(r.level, "warning");
    EXPECT_EQ(r.tags.at("source"), "deep_link");
    EXPECT_EQ(r.tags.at("operation"), "get_webview_window");
  }
  (*runner)->app().exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

TEST(ContextThread, BuildsTheCompiledInContext) {
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Quorrel");
  EXPECT_EQ(context->config.version, context->package.version);
}

}  // namespace
}  // namespace app_lib
