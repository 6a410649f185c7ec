/*
 * Checks the initial state, the separate locks, the JSON text of settings and provider records,
 * and the provider readers. Plain test bodies reach the fields with try_lock, while coroutines go
 * through a helper that blocks on the application's runtime.
 */
#include "src/core/state.h"

#include <gtest/gtest.h>

#include "src/core/runtime.h"

namespace app_lib::core::state {
namespace {

template <class T>
T run(boost::asio::awaitable<T> body) {
  // The block_on result wraps the coroutine's own value, so it is checked and then unwrapped for
  // the caller.
  auto r = async_runtime().block_on(std::move(body));
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(AppState, TwoStartsGetDifferentTokensOfLettersAndDigits) {
  AppState a = AppState::create(), b = AppState::create();
  ASSERT_TRUE(a.app_token && b.app_token);
  EXPECT_NE(*a.app_token, *b.app_token);
  for (const auto& t : {*a.app_token, *b.app_token}) {
    EXPECT_EQ(t.size(), 32u);
    for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
  }
}

TEST(AppState, InitialValues) {
  AppState s = AppState::create();
  // The first star opens the optional and the second reaches the guarded value. The guard is a
  // temporary, so the lock is free again after the statement, which later reads need.
  EXPECT_EQ(**s.mcp_settings->try_lock(), McpSettings{});
  EXPECT_EQ(
      to_json(McpSettings{}).dump(),
      R"({"toolCallTimeoutSeconds":30,"baseRestartDelayMs":1000,"maxRestartDelayMs":30000,"backoffMultiplier":2.0,"enableSmartToolRouting":true,"useLightweightRouterModel":false,"routerModelProvider":"","routerModelId":""})");
  EXPECT_FALSE(**s.mcp_shutdown->try_lock());
  EXPECT_TRUE(s.mcp_running_services->try_lock().value()->empty());
  EXPECT_TRUE(run(s.list_provider_configs()).empty());
  EXPECT_TRUE(s.mcp_reconnect);
}

TEST(AppState, EachFieldHasItsOwnLock) {
  AppState s = AppState::create();
  auto held = s.mcp_server_pids->try_lock();
  ASSERT_TRUE(held);
  // The lock is not recursive: a second attempt fails even on the thread that holds it.
  EXPECT_FALSE(s.mcp_server_pids->try_lock());
  EXPECT_TRUE(s.provider_configs->try_lock());
  // Destroying the guard is what releases the lock; there is no separate unlock call.
  held.reset();
  EXPECT_TRUE(s.mcp_server_pids->try_lock());
}

TEST(ProviderConfig, JsonFormWithNullsAndEmptyLists) {
  EXPECT_EQ(to_json(ProviderConfig{.provider = "p"}).dump(),
            R"({"provider":"p","api_key":null,"api_keys":[],"base_url":null,"custom_headers":[],"models":[]})");
  // Filled by position, so the values depend on the order in which the fields are declared.
  ProviderConfig full{"p", "k", {"k2"}, "https://x", {{"X-A", "1"}}, {"m"}};
  EXPECT_EQ(
      to_json(full).dump(),
      R"({"provider":"p","api_key":"k","api_keys":["k2"],"base_url":"https://x","custom_headers":[{"header":"X-A","value":"1"}],"models":["m"]})");
}

TEST(ProviderConfig, ListingReturnsIndependentCopies) {
  AppState s = AppState::create();
  (*s.provider_configs->try_lock().value())["p"] = ProviderConfig{.provider = "p", .models = {"a"}};
  auto listed = run(s.list_provider_configs());
  ASSERT_EQ(listed.size(), 1u);
  // Alters the listed copy only; the stored provider must still have the single model "a".
  listed[0].models.push_back("b");
  EXPECT_EQ(run(s.get_provider_config("p"))->models, std::vector<std::string>{"a"});
  EXPECT_FALSE(run(s.get_provider_config("q")));
}

}  // namespace
}  // namespace app_lib::core::state
