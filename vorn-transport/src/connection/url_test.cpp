#include "vorn-transport/src/connection/url.h"

#include <gtest/gtest.h>

#include "tests/support/env_override.h"
#include "vorn-transport/src/connection/protocols.h"
#include "vorn-transport/src/grpc/connection.h"

namespace vorn_transport::connection {
namespace {

namespace leaf = vorn_base::error;

TEST(RemoteUrl, ParseGivesTheSerialisedUrlAndTheSchemesProtocol) {
  const struct {
    const char* remote;
    const char* text;
    bool grpc;
    bool tls;
  } kCases[] = {
      {"store.test:8443", "vorns://store.test:8443", false, true},
      {"vorns://store.test", "vorns://store.test", false, true},
      {"vorn://127.0.0.1:4000/team/project", "vorn://127.0.0.1:4000/team/project", false, false},
      {"wyvs://store.test", "wyvs://store.test", false, true},
      {"grpc://store.test:9", "grpc://store.test:9", true, false},
      {"GRPC://store.test", "grpc://store.test", true, false},
      {"grpcs://store.test:8443", "grpcs://store.test:8443", true, true},
  };
  for (const auto& c : kCases) {
    auto parsed = parse(c.remote);
    ASSERT_TRUE(parsed) << c.remote << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->url.text, c.text);
    EXPECT_EQ(dynamic_cast<GRPCProtocol*>(parsed->protocol.get()) != nullptr, c.grpc) << c.remote;
    EXPECT_EQ(dynamic_cast<VornProtocol*>(parsed->protocol.get()) != nullptr, !c.grpc) << c.remote;
    EXPECT_EQ(authenticates_server(parsed->url), c.tls) << c.remote;
  }
}

TEST(RemoteUrl, ParseFailuresAndTheirTexts) {
  auto empty = parse("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<leaf::NoRemote>());
  EXPECT_EQ(empty.error().to_string(), "No remote configured");

  auto http = parse("http://x.test");
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().is_internal());
  EXPECT_EQ(http.error().to_string(), "remote http://x.test is invalid: protocol http was not recognized");

  // "://" after a host and a slash: no prefix, and no URL either.
  auto odd = parse("store.test/x://y");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().to_string().starts_with("remote store.test/x://y is invalid: ")) << odd.error().to_string();
}

TEST(RemoteUrl, AddReplacesAndTheBuiltInEntriesWinTheFirstLookup) {
  auto mine = std::make_shared<GRPCProtocol>();
  ASSERT_TRUE(add("grpcx", std::make_shared<GRPCProtocol>()));
  ASSERT_TRUE(add("grpcx", mine));
  auto found = find("grpcx");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), mine.get());
  EXPECT_FALSE(find("GRPCX")) << "schemes are matched byte for byte";
}

TEST(RemoteUrl, CredentialStoreIsTheAuthPathOrEmpty) {
  {
    test_support::EnvOverride env("VORN_AUTH_PATH", std::nullopt);
    EXPECT_EQ(credential_store(), "");
  }
  test_support::EnvOverride env("VORN_AUTH_PATH", "/tmp/tokens");
  EXPECT_EQ(credential_store(), "/tmp/tokens");
}

TEST(GrpcEndpoint, SchemePortAndTheGrpcPortOverride) {
  const struct {
    const char* remote;
    std::optional<std::string> grpc_port;
    const char* endpoint;
  } kCases[] = {
      {"vorns://store.test", std::nullopt, "https://store.test/"},
      {"vorns://store.test:443", std::nullopt, "https://store.test/"},
      {"vorn://store.test", std::nullopt, "http://store.test:41337/"},
      {"grpc://store.test", std::nullopt, "http://store.test:41337/"},
      {"vorns://store.test:8443", std::nullopt, "https://store.test:8443/"},
      {"grpcs://store.test:8443/team/x", std::nullopt, "https://store.test:8443/"},
      {"vorns://store.test:8443", "9000", "https://store.test:9000/"},
      {"vorn://127.0.0.1:4000", "9000", "http://127.0.0.1:9000/"},
  };
  for (const auto& c : kCases) {
    test_support::EnvOverride env("VORN_GRPC_PORT", c.grpc_port);
    auto endpoint = grpc::endpoint_url(c.remote);
    ASSERT_TRUE(endpoint) << c.remote << ": " << endpoint.error().to_string();
    EXPECT_EQ(endpoint->text, c.endpoint) << c.remote;
  }
  // A bare host and port is read as "vorns" first.
  auto bare = parse("store.test:8443");
  ASSERT_TRUE(bare);
  auto endpoint = grpc::endpoint_url(bare->url.text);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->text, "https://store.test:8443/");
}

TEST(GrpcEndpoint, InvalidRemotesFailBeforeAnyConnect) {
  {
    test_support::EnvOverride env("VORN_GRPC_PORT", "x");
    auto endpoint = grpc::endpoint_url("vorns://store.test");
    ASSERT_FALSE(endpoint) << endpoint->text;
    EXPECT_TRUE(endpoint.error().to_string().starts_with("remote vorns://store.test is invalid"))
        << endpoint.error().to_string();
  }
  test_support::EnvOverride env("VORN_GRPC_PORT", std::nullopt);
  auto no_host = grpc::endpoint_url("vorns:///team/project");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().to_string(), "remote vorns:///team/project is invalid");
}

TEST(GrpcEndpoint, KeepAliveSecondsFallBackWhenUnreadable) {
  const struct {
    std::optional<std::string> value;
    uint64_t seconds;
  } kCases[] = {{std::nullopt, 30}, {"x", 30}, {"0", 0}, {"45", 45}, {"-1", 30}};
  for (const auto& c : kCases) {
    test_support::EnvOverride env("VORN_HTTP2_KEEP_ALIVE_INTERVAL", c.value);
    EXPECT_EQ(grpc::keep_alive_interval_seconds(), c.seconds) << c.value.value_or("unset");
  }
  test_support::EnvOverride env("VORN_HTTP2_KEEP_ALIVE_TIMEOUT", "7");
  EXPECT_EQ(grpc::keep_alive_timeout_seconds(), 7u);
}

}  // namespace
}  // namespace vorn_transport::connection
