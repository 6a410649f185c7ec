#include "vorn-transport/src/connection/registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/env_override.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-transport/src/transport_test_support.h"

namespace vorn_transport::connection {
namespace {

namespace leaf = vorn_base::error;
using auth::mode::AuthMode;
using test_helpers::run;

SharedConnection make(const std::string& remote, const std::string& identity, AuthMode mode = AuthMode::Auto) {
  return std::make_shared<Connection>(parse(remote).value().url, auth::AuthEndpoint::none(), identity,
                                      std::make_shared<SuppliedCredentials>("", ""), types::EnvironmentConfig{},
                                      nullptr, mode);
}

// The registry is the process's: each run of a case in the program (as
// --gtest_repeat runs it) names a remote of its own, so that it never meets
// what an earlier run registered.
std::string remote_of_run(const std::string& name) {
  static int runs = 0;
  return name + "-" + std::to_string(++runs) + ".test";
}

TEST(ConnectionRegistry, TheRemoteTextLeavesOutAPasswordWrittenInTheAddress) {
  const struct {
    const char* remote;
    const char* text;
  } cases[] = {
      {"vorns://store.test:8443", "vorns://store.test:8443"},
      {"vorns://ann@store.test", "vorns://ann@store.test"},
      {"vorns://ann:s3cret@store.test:8443", "vorns://ann@store.test:8443"},
      {"vorns://ann:s3cret@store.test/path@x", "vorns://ann@store.test/path@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto parsed = parse(c.remote);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(make(c.remote, "")->remote_text(), c.text);
  }
}

TEST(ConnectionRegistry, KeysAndTheAnyIdentityFallback) {
  test_support::EnvOverride env("VORN_AUTH_PATH", std::nullopt);
  const std::string url = "vorns://" + remote_of_run("registry-keys");
  auto alice = make(url, "alice");
  register_connection(alice, /*tokens_supplied=*/false);

  const struct {
    const char* what;
    std::string identity;
    bool tokens;
    AuthMode mode;
    std::optional<std::string> auth_path;
    bool found;
  } kCases[] = {
      {"exact key", "alice", false, AuthMode::Auto, std::nullopt, true},
      {"other identity", "bob", false, AuthMode::Auto, std::nullopt, false},
      {"tokens where none were", "alice", true, AuthMode::Auto, std::nullopt, false},
      {"other mode", "alice", false, AuthMode::Oidc, std::nullopt, false},
      {"other credential store", "alice", false, AuthMode::Auto, "/elsewhere", false},
      {"no identity, no tokens", "", false, AuthMode::Auto, std::nullopt, true},
      {"no identity, a token", "", true, AuthMode::Auto, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    test_support::EnvOverride path("VORN_AUTH_PATH", c.auth_path);
    auto found = find_connection(url, c.identity, c.tokens, c.mode);
    EXPECT_EQ(found != nullptr, c.found) << c.what;
    if (found) {
      EXPECT_EQ(found, alice) << c.what;
    }
  }

  // With two identities registered, a caller naming none gets neither.
  register_connection(make(url, "bob"), false);
  EXPECT_EQ(find_connection(url, "", false, AuthMode::Auto), nullptr);

  // A failed connection is no longer handed out, and its entry goes.
  alice->failed.store(true);
  EXPECT_EQ(find_connection(url, "alice", false, AuthMode::Auto), nullptr);
  EXPECT_NE(find_connection(url, "", false, AuthMode::Auto), nullptr) << "bob is now the only live one";
}

boost::asio::awaitable<ConnectResult> establish_counted(std::shared_ptr<std::atomic<int>> established,
                                                        Establish request) {
  ++*established;
  const bool tokens = !request.identity_token.empty() || !request.access_token.empty();
  auto credentials = std::make_shared<SuppliedCredentials>(request.identity_token, request.access_token);
  auto made = std::make_shared<Connection>(request.remote.url, auth::AuthEndpoint::none(), request.identity,
                                           std::move(credentials), types::EnvironmentConfig{}, request.remote.protocol,
                                           request.auth_mode);
  register_connection(made, tokens);
  co_return made;
}

TEST(ConnectionRegistry, ConnectReusesARegisteredConnectionAndAdoptsNewTokens) {
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  vorn_base::testing::LogCapture logs;
  auto established = std::make_shared<std::atomic<int>>(0);
  set_establishment(std::make_shared<const Establishment>(
      [established](Establish request) { return establish_counted(established, std::move(request)); }));

  const std::string remote = remote_of_run("connect-reuse");
  auto first = run(connect(remote, "alice", "", "", {}, 1, AuthMode::Auto));
  auto second = run(connect("vorns://" + remote, "alice", "", "", {}, 1, AuthMode::Auto));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(established->load(), 1);

  auto with_token = run(connect(remote, "carol", "id-1", "", {}, 1, AuthMode::Auto));
  auto again = run(connect(remote, "carol", "id-2", "", {}, 1, AuthMode::Auto));
  ASSERT_TRUE(with_token && again);
  EXPECT_EQ(*with_token, *again);
  EXPECT_EQ((*again)->supplied_credentials->tokens().first, "id-2");
  size_t adopted = 0;
  for (const auto& record : logs.records())
    adopted += record.message == "Adopting the credentials supplied for this call" ? 1 : 0;
  EXPECT_EQ(adopted, 1u);

  auto empty = run(connect("", "alice", "", "", {}, 1, AuthMode::Auto));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<leaf::NoRemote>());

  set_establishment(nullptr);
  auto unbuilt = run(connect("vorns://not-registered.test", "", "", "", {}, 1, AuthMode::Auto));
  ASSERT_FALSE(unbuilt);
  EXPECT_TRUE(unbuilt.error().is<leaf::NotSupported>());
}

TEST(ServiceReady, TheFirstOutcomeWinsForEveryWaiter) {
  auto ready = std::make_shared<ServiceReady>();
  auto early = vorn_base::runtime::core_runtime().spawn(ready->wait());
  ready->complete(std::unexpected(ProtocolError(leaf::SlowDown{})));
  ready->complete(ServiceReady::Outcome{});
  auto late = run(ready->wait());
  auto joined = vorn_base::runtime::core_runtime().block_on(early.join());
  ASSERT_TRUE(joined && *joined);
  ASSERT_FALSE(**joined);
  EXPECT_TRUE((*joined)->error().is<leaf::SlowDown>());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<leaf::SlowDown>());
}

}  // namespace
}  // namespace vorn_transport::connection
