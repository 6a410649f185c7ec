#include "src/lib/app.h"

#include <gtest/gtest.h>

#include "platform/desktop/headless.h"
#include "platform/desktop/plugin.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/state.h"
#include "src/lib/context.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
using namespace std::chrono_literals;

TEST(PluginsInOrder, TheElevenSlotsInRegistrationOrder) {
  std::vector<std::string_view> names;
  for (const auto& slot : plugins_in_order()) {
    names.push_back(slot.name);
    if (slot.plugin) {
      EXPECT_EQ(slot.plugin->name(), slot.name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"app-exit-flag", "single-instance", "os", "opener", "dialog", "http",
                                                  "store", "shell", "rag", "deep-link", "hardware"}));
}

TEST(Builder, ManagesTheStateRegistersThePluginsAndRaisesTheExitFlagOnExit) {
  test_support::TempDir home;
  test_support::EnvOverride env("XDG_DATA_HOME", home.path().string());
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  auto runner = desktop::headless::Runner::start(make_builder(), std::move(*context));
  ASSERT_TRUE(runner) << runner.error().message;
  desktop::AppHandle app = (*runner)->app();
  auto state = app.try_state<core::state::AppState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->app_token);
  EXPECT_EQ(state->app_token->size(), 32u);
  EXPECT_TRUE(app.find_plugin("app-exit-flag"));
  EXPECT_TRUE(app.find_plugin("store"));
  EXPECT_TRUE(app.get_webview_window("main"));

  // Another application of this test process may have exited already.
  core::server::agent_messages_route::APP_EXITING.store(false);
  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
  EXPECT_TRUE(core::server::agent_messages_route::APP_EXITING.load());
}

TEST(ContextThread, BuildsTheCompiledInContext) {
  auto context = create_context_on_thread();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Quorrel");
  EXPECT_EQ(context->config.version, context->package.version);
}

}  // namespace
}  // namespace app_lib
