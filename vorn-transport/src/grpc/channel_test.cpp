// The gRPC channel, its authorization and the environment client against the
// fake revision server's gRPC front on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include "platform/async/time.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/grpc/environment_client.h"
#include "vorn-transport/src/grpc_call.h"
#include "vorn-transport/src/transport_test_support.h"

namespace vorn_transport::grpc {
namespace {

using namespace std::chrono_literals;
namespace leaf = vorn_base::error;
namespace rpc = vorn_proto::rpc;
using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::ScriptedGrpcAnswer;
using test_helpers::partition_of;
using test_helpers::run;
using vorn_base::log::Level;

constexpr std::string_view kEnvironmentPath = rpc::environment::EnvironmentGet::path;
constexpr std::string_view kObliteratePath = rpc::admin::Obliterate::path;

// Runs `body` on the core runtime while driving the manual clock: every time
// the body sleeps, the clock jumps to its deadline. The jumps are returned.
template <class T>
std::pair<T, std::vector<std::chrono::milliseconds>> run_on_clock(platform::async::ManualClock& clock,
                                                                  boost::asio::awaitable<T> body) {
  auto handle = vorn_base::runtime::core_runtime().spawn(std::move(body));
  std::vector<std::chrono::milliseconds> jumps;
  while (!handle.is_finished()) {
    if (!clock.wait_for_sleepers(1, 50ms)) continue;
    auto deadline = clock.next_deadline();
    if (!deadline) continue;
    auto jump = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock.now());
    jumps.push_back(jump);
    clock.advance(*deadline - clock.now());
  }
  auto joined = vorn_base::runtime::core_runtime().block_on(handle.join());
  return {std::move(joined.value().value()), std::move(jumps)};
}

std::string environment_answer() {
  vorn::environment::v1::EnvironmentGetResponse answer;
  auto* environment = answer.mutable_environment();
  environment->mutable_endpoint()->set_storage_url("vorn://storage.test:4000");
  environment->mutable_endpoint()->set_lock_url("");
  environment->mutable_config()->set_max_query_batch(0);
  environment->mutable_config()->set_compression_mode(0);
  environment->mutable_oidc()->set_issuer("");
  environment->mutable_oidc()->set_client_id("ignored");
  return answer.SerializeAsString();
}

size_t count_lines(const vorn_base::testing::LogCapture& logs, std::string_view start) {
  size_t n = 0;
  for (const auto& record : logs.records()) n += record.message.starts_with(start) ? 1 : 0;
  return n;
}

boost::asio::awaitable<std::expected<types::EnvironmentConfig, ProtocolError>> environment_of(std::string target) {
  auto made = co_await environment({}, std::move(target));
  if (!made) co_return std::unexpected(std::move(made).error());
  auto config = co_await (*made)->get();
  co_return config;
}

// Whether the environment was read, and the generation its connection ended at.
boost::asio::awaitable<std::pair<bool, uint32_t>> environment_and_generation(std::string target) {
  auto made = co_await environment({}, std::move(target));
  if (!made) co_return std::pair(false, 0u);
  auto* client = dynamic_cast<GRPCEnvironment*>(made->get());
  auto config = co_await (*made)->get();
  co_return std::pair(config.has_value(), client->connection()->generation());
}

// Two shared connects and one unshared.
boost::asio::awaitable<std::vector<std::shared_ptr<GRPCConnection>>> three_connects(std::string target) {
  std::vector<std::shared_ptr<GRPCConnection>> out;
  for (bool shared : {true, true, false}) {
    auto made = co_await connect(target, {}, shared);
    out.push_back(made ? *made : nullptr);
  }
  co_return out;
}

class GrpcChannel : public ::testing::Test {
 protected:
  GrpcChannel() { vorn_base::log::set_filter(Level::Trace); }
  ~GrpcChannel() override { test_hooks::set_exchange(nullptr); }

  std::string remote() const { return "vorn://" + server_.address(); }

  boost::asio::awaitable<std::expected<types::EnvironmentConfig, ProtocolError>> get_environment() {
    return environment_of(remote());
  }

  vorn_base::testing::LogCapture logs_;
  FakeRevisionGrpc server_;
};

TEST_F(GrpcChannel, EnvironmentIsReadWithoutMetadataOfItsOwn) {
  server_.answer(std::string(kEnvironmentPath), {.messages = {environment_answer()}});
  auto config = run(get_environment());
  ASSERT_TRUE(config) << config.error().to_string();
  ASSERT_TRUE(config->endpoint);
  EXPECT_EQ(config->storage_url(remote()), "vorn://storage.test:4000");
  EXPECT_EQ(config->lock_url(remote()), remote()) << "an empty URL falls back to the remote";
  EXPECT_EQ(config->revision_url(remote()), remote());
  ASSERT_TRUE(config->config);
  EXPECT_FALSE(config->config->max_query_batch);
  ASSERT_TRUE(config->config->compression_mode);
  EXPECT_EQ(config->config->compression_mode->value, 0u);
  EXPECT_FALSE(config->oidc) << "an empty issuer means no OpenID Connect";

  auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, kEnvironmentPath);
  EXPECT_EQ(calls[0].metadata.count("authorization"), 0u);
  EXPECT_EQ(calls[0].metadata.count("vorn-partition-bin"), 0u);
  ASSERT_EQ(calls[0].requests.size(), 1u);
  EXPECT_EQ(calls[0].requests[0], "");
  ASSERT_EQ(calls[0].metadata.count("user-agent"), 1u);
  // grpc++ puts its own product first.
  EXPECT_NE(calls[0].metadata.find("user-agent")->second.find(" vorn-transport/"), std::string::npos)
      << calls[0].metadata.find("user-agent")->second;
}

TEST_F(GrpcChannel, EachStatusBecomesItsErrorAfterTheRightNumberOfCalls) {
  const std::string address(48, '\x07');
  const struct {
    ::grpc::Status status;
    size_t variant;
    size_t calls;
  } kCases[] = {
      {::grpc::Status(::grpc::StatusCode::UNKNOWN, "x"), ProtocolError::index_of<leaf::Disconnected>, 3},
      {::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "gone"), ProtocolError::index_of<leaf::Disconnected>, 3},
      {::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down for MAINTENANCE"),
       ProtocolError::index_of<leaf::Maintenance>, 1},
      {::grpc::Status(::grpc::StatusCode::NOT_FOUND, ""), ProtocolError::index_of<leaf::NotFound>, 1},
      {::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, ""), ProtocolError::index_of<leaf::NotAuthorized>, 1},
      {::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "", address),
       ProtocolError::index_of<leaf::AddressNotFound>, 1},
      {::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "", std::string(47, '\x07')),
       ProtocolError::internal_index, 1},
      {::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "", std::string(49, '\x07')),
       ProtocolError::internal_index, 1},
      {::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE, "big"), ProtocolError::index_of<leaf::Oversized>, 1},
      {::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no"), ProtocolError::index_of<leaf::NotSupported>, 1},
      {::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, ""), ProtocolError::internal_index, 1},
  };
  for (const auto& c : kCases) {
    FakeRevisionGrpc server;
    server.answer(std::string(kEnvironmentPath), {.status = c.status});
    const std::string target = "vorn://" + server.address();
    const size_t warnings_before = count_lines(logs_, "Server in maintenance mode: ");
    auto config = run(environment_of(target));
    ASSERT_FALSE(config) << c.status.error_code();
    EXPECT_EQ(config.error().index(), c.variant) << c.status.error_code() << " " << config.error().to_string();
    EXPECT_EQ(server.count(std::string(kEnvironmentPath)), c.calls) << c.status.error_code();
    const size_t warnings = count_lines(logs_, "Server in maintenance mode: ") - warnings_before;
    EXPECT_EQ(warnings, c.variant == ProtocolError::index_of<leaf::Maintenance> ? 1u : 0u);
  }
  EXPECT_EQ(count_lines(logs_, "Server in maintenance mode: down for MAINTENANCE"), 1u);
}

TEST_F(GrpcChannel, SlowDownComesAfterSixtyWaitsOfTheCallsBackOff) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  server_.answer(std::string(kEnvironmentPath),
                 {.status = ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "busy")});
  auto [config, jumps] = run_on_clock(clock, get_environment());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().is<leaf::SlowDown>()) << config.error().to_string();
  EXPECT_EQ(server_.count(std::string(kEnvironmentPath)), 61u);
  ASSERT_EQ(jumps.size(), 60u);
  // 50 ms doubling to 10 s, each within 25 ms (half the first interval) or 100 ms.
  uint64_t base = 50;
  for (size_t i = 0; i < jumps.size(); ++i) {
    const int64_t bound = static_cast<int64_t>(std::min<uint64_t>(base / 2, 100));
    EXPECT_LE(std::abs(jumps[i].count() - static_cast<int64_t>(base)), bound) << "wait " << i;
    base = std::min<uint64_t>(base * 2, 10'000);
  }
}

TEST_F(GrpcChannel, AnAnswerOverTheReceiveLimitIsOversizedAfterOneCall) {
  vorn::environment::v1::EnvironmentGetResponse answer;
  answer.mutable_environment()->mutable_endpoint()->set_storage_url(std::string(5 << 20, 'a'));
  server_.answer(std::string(kEnvironmentPath), {.messages = {answer.SerializeAsString()}});
  auto config = run(get_environment());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().is<leaf::Oversized>()) << config.error().to_string();
  EXPECT_EQ(server_.count(std::string(kEnvironmentPath)), 1u);
}

TEST_F(GrpcChannel, AnAnswerWithoutEnvironmentIsNotRetried) {
  server_.answer(std::string(kEnvironmentPath), {.messages = {std::string()}});
  auto config = run(get_environment());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().to_string(), "get: No environment config data in response");
  EXPECT_EQ(server_.count(std::string(kEnvironmentPath)), 1u);
}

TEST_F(GrpcChannel, ADisconnectedCallReconnectsAndSucceeds) {
  server_.answer_next(std::string(kEnvironmentPath),
                      {{.status = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "reset")}});
  server_.answer(std::string(kEnvironmentPath), {.messages = {environment_answer()}});
  auto [ok, generation] = run(environment_and_generation(remote()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(server_.count(std::string(kEnvironmentPath)), 2u);
  EXPECT_EQ(count_lines(logs_, "Reconnected to http://127.0.0.1:"), 1u);
}

TEST_F(GrpcChannel, SharedConnectsMeetOnOneConnectionUnsharedOnesDoNot) {
  auto made = run(three_connects("grpc://" + server_.address()));
  ASSERT_TRUE(made[0] && made[1] && made[2]);
  EXPECT_EQ(made[0], made[1]);
  EXPECT_NE(made[0], made[2]);
}

TEST_F(GrpcChannel, ManyFailuresOnOneChannelCauseOneReconnect) {
  auto connected = run(connect(remote(), {}, false));
  ASSERT_TRUE(connected);
  auto connection = *connected;
  std::vector<platform::async::JoinHandle<ChannelResult>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(vorn_base::runtime::core_runtime().spawn(connection->reconnect(1)));
  for (auto& handle : waiting) {
    auto joined = vorn_base::runtime::core_runtime().block_on(handle.join());
    ASSERT_TRUE(joined && *joined && **joined);
  }
  EXPECT_EQ(connection->generation(), 2u);
  EXPECT_EQ(count_lines(logs_, "Reconnecting to "), 1u);
  // An older generation takes the current channel without an attempt.
  auto again = run(connection->reconnect(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, connection->channel());
  EXPECT_EQ(count_lines(logs_, "Reconnecting to "), 1u);
}

TEST_F(GrpcChannel, AnUnreachableServerIsGivenUpAfterTenAttempts) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  std::shared_ptr<GRPCConnection> connection;
  auto owner =
      std::make_shared<connection::Connection>(connection::parse(remote()).value().url, auth::AuthEndpoint::none(), "",
                                               std::make_shared<connection::SuppliedCredentials>("", ""),
                                               types::EnvironmentConfig{}, nullptr, auth::mode::AuthMode::Auto);
  {
    FakeRevisionGrpc gone;
    auto connected = run(connect("vorn://" + gone.address(), owner, false));
    ASSERT_TRUE(connected);
    connection = *connected;
  }
  auto [result, jumps] = run_on_clock(clock, connection->reconnect(1));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<leaf::Disconnected>());
  EXPECT_EQ(connection->generation(), 0u);
  EXPECT_TRUE(owner->failed.load());
  const int64_t bases[] = {1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000, 30'000};
  ASSERT_EQ(jumps.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_LE(std::abs(jumps[i].count() - bases[i]), 100) << "wait " << i;
  EXPECT_EQ(count_lines(logs_, "Reconnecting to "), 10u);
  EXPECT_EQ(count_lines(logs_, "Reconnect attempts exhausted, giving up"), 1u);
  // The attempts are told at info, their failures and the giving up at the
  // library's debug level.
  for (const auto& record : logs_.records()) {
    const bool attempt = record.message.starts_with("Reconnecting to ");
    const bool failure = record.message.starts_with("Reconnect attempt failed: ") ||
                         record.message.starts_with("Reconnect attempts exhausted");
    if (attempt || failure) {
      EXPECT_EQ(record.level, attempt ? vorn_base::log::Level::Info : vorn_base::log::Level::Detail) << record.message;
    }
  }
  // Dead: the next reconnect fails at once.
  auto dead = run(connection->reconnect(0));
  ASSERT_FALSE(dead);
  EXPECT_EQ(count_lines(logs_, "Reconnecting to "), 10u);
}

TEST_F(GrpcChannel, ARefusedPortFailsDisconnectedWithTheEndpointInTheTrace) {
  const std::string target = "vorn://127.0.0.1:" + std::to_string(FakeRevisionGrpc::refused_port());
  auto connected = run(connect(target, {}, true));
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().is<leaf::Disconnected>());
  EXPECT_NE(connected.error().trace().to_string().find("gRPC connection to http://127.0.0.1:"), std::string::npos)
      << connected.error().trace().to_string();
}

// --- authorization ---------------------------------------------------------------

struct ExchangeLog {
  std::atomic<int> count{0};
  std::string token = "authz";
};

class GrpcAuthorization : public GrpcChannel {
 protected:
  GrpcAuthorization() {
    server_.answer(std::string(kObliteratePath), {.messages = {std::string()}});
    auto log = log_;
    test_hooks::set_exchange(std::make_shared<const Exchange>(
        [log](auth::AuthEndpoint, std::string, std::string identity, std::string, std::string,
              vorn_base::types::Partition) -> boost::asio::awaitable<auth::exchange::AuthTokens> {
          return exchanged(log, std::move(identity));
        }));
  }

  static boost::asio::awaitable<auth::exchange::AuthTokens> exchanged(std::shared_ptr<ExchangeLog> log,
                                                                      std::string identity) {
    const int n = ++log->count;
    co_return auth::exchange::AuthTokens{.login_token = "login-" + std::to_string(n),
                                         .authorization = log->token + "-" + std::to_string(n),
                                         .user_id = identity};
  }

  static boost::asio::awaitable<std::expected<wyv::model::ObliterateResponse, ProtocolError>> obliterate(
      std::shared_ptr<GRPCConnection> connection, std::shared_ptr<GRPCAuth> auth,
      vorn_base::types::Partition partition) {
    UnaryOptions options;
    options.interceptor = [interceptor = AuthzInterceptor{auth, partition}](Metadata& metadata) {
      return interceptor.intercept(metadata);
    };
    auto slot = std::make_shared<ClientSlot>(connection->channel());
    auto make_call = [options](std::shared_ptr<::grpc::Channel> channel) {
      return unary_call<rpc::admin::Obliterate>(std::move(channel), rpc::admin::Obliterate::Request(), options);
    };
    auto answer = co_await with_reconnect<wyv::model::ObliterateResponse>(connection, slot, make_call);
    co_return answer;
  }

  std::shared_ptr<GRPCConnection> open(std::string target) {
    return run(connect(std::move(target), {}, false)).value();
  }

  std::shared_ptr<ExchangeLog> log_ = std::make_shared<ExchangeLog>();
  std::shared_ptr<connection::SuppliedCredentials> credentials_ =
      std::make_shared<connection::SuppliedCredentials>("", "");
  auth::AuthEndpoint auth_{.url = "zaf-auth://auth.test", .method = nullptr};
};

TEST_F(GrpcAuthorization, MetadataCarriesTheTokenAndThePartitionTwice) {
  auto connection = open(remote());
  const struct {
    std::string token;
    vorn_base::types::Partition partition;
    bool authorization;
    bool partition_keys;
  } kCases[] = {
      {"authz", partition_of(0xab), true, true},
      {"authz", vorn_base::types::Partition{}, true, false},
      {"", partition_of(0xab), false, true},
  };
  for (const auto& c : kCases) {
    log_->token = c.token;
    auto authz = std::make_shared<GRPCAuth>("127.0.0.1", "", c.token, std::nullopt);
    auto answer = run(obliterate(connection, authz, c.partition));
    ASSERT_TRUE(answer) << answer.error().to_string();
    auto call = server_.calls().back();
    if (c.authorization) {
      ASSERT_EQ(call.metadata.count("authorization"), 1u);
      EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer " + c.token);
    } else {
      EXPECT_EQ(call.metadata.count("authorization"), 0u);
    }
    const std::string bytes(16, '\xab');
    for (const char* key : {"vorn-partition-bin", "wyv-repository-id-bin"}) {
      ASSERT_EQ(call.metadata.count(key), c.partition_keys ? 1u : 0u) << key;
      if (c.partition_keys) {
        EXPECT_EQ(call.metadata.find(key)->second, bytes) << key;
      }
    }
  }
  // The request log never shows the token.
  for (const auto& record : logs_.records()) EXPECT_EQ(record.message.find("Bearer"), std::string::npos);
}

TEST_F(GrpcAuthorization, BadTokensAndPlaintextTargetsFailBeforeSending) {
  auto connection = open(remote());
  auto broken = std::make_shared<GRPCAuth>("127.0.0.1", "", "line\nbreak", std::nullopt);
  auto refused = run(obliterate(connection, broken, partition_of(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "remote rejected the request: code: 'The system is not in a state required for the operation's "
            "execution', message: \"failed to parse metadata value\"");

  // A plain-http endpoint that is not this machine: the token is not sent.
  auto far = std::make_shared<GRPCConnection>(*endpoint_url("vorn://store.test:41337"),
                                              std::weak_ptr<connection::Connection>(), connection->channel(), false);
  auto authz = run(far->repository_authz(partition_of(1), "alice", auth_, credentials_));
  auto plain = run(obliterate(far, authz, partition_of(1)));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().to_string().find("refusing to send credentials without TLS to store.test"), std::string::npos)
      << plain.error().to_string();
  EXPECT_EQ(server_.count(std::string(kObliteratePath)), 0u);

  // Unsigned identity tokens of a server without authentication are exempt.
  auto open_authz = run(far->repository_authz(partition_of(1), "alice", auth::AuthEndpoint::none(), credentials_));
  auto sent = run(obliterate(far, open_authz, partition_of(1)));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(server_.count(std::string(kObliteratePath)), 1u);
}

TEST_F(GrpcAuthorization, OneAuthorizationPerKeyAndItsRefresher) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  auto connection = open(remote());
  auto first = run(connection->repository_authz(partition_of(1), "alice", auth_, credentials_));
  auto same = run(connection->repository_authz(partition_of(1), "alice", auth_, credentials_));
  EXPECT_EQ(first, same);
  EXPECT_EQ(log_->count.load(), 1);
  EXPECT_EQ(first->authorization_token(), "authz-1");
  auto other = run(connection->repository_authz(partition_of(2), "alice", auth_, credentials_));
  EXPECT_NE(first, other);
  EXPECT_EQ(log_->count.load(), 2);

  // New credentials: both refreshers exchange at once, without the clock moving.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  credentials_->update("identity-token", "");
  ASSERT_TRUE(test_support::eventually([&] { return log_->count.load() == 4; }));
  EXPECT_EQ(count_lines(logs_, "Credentials replaced, refreshing the authorization now"), 2u);
  EXPECT_EQ(count_lines(logs_, "Adopting the credentials supplied for this call"), 1u);
  // The same tokens again change nothing.
  credentials_->update("identity-token", "");
  EXPECT_EQ(count_lines(logs_, "Adopting the credentials supplied for this call"), 1u);

  // Otherwise every 60 s.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(59s);
  EXPECT_EQ(log_->count.load(), 4);
  clock.advance(1s);
  ASSERT_TRUE(test_support::eventually([&] { return log_->count.load() == 6; }));
  ASSERT_TRUE(test_support::eventually(
      [&] { return first->authorization_token() == "authz-5" || first->authorization_token() == "authz-6"; }));
}

// Nothing listens on the port, so the channel never becomes ready: the call
// is not sent and its status says why, within an explicit limit or without.
TEST(GrpcReadiness, AChannelThatNeverBecomesReadyFailsUnknownWithTheReason) {
  struct Case {
    std::optional<std::chrono::milliseconds> limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0ms, "Service was not ready: no connection within 0 ms"},
      {std::nullopt, "Service was not ready: the connection failed"},
  };
  for (const auto& c : cases) {
    auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", test_support::free_loopback_port()),
                                         ::grpc::InsecureChannelCredentials());
    grpc_call::CallOptions options;
    options.limit = c.limit;
    auto answer = run(grpc_call::unary<rpc::environment::EnvironmentGet>(
        channel, rpc::environment::EnvironmentGet::Request(), std::move(options)));
    ASSERT_FALSE(answer) << c.message;
    auto* status = std::get_if<::grpc::Status>(&answer.error());
    ASSERT_NE(status, nullptr) << c.message;
    EXPECT_EQ(status->error_code(), ::grpc::StatusCode::UNKNOWN) << c.message;
    EXPECT_EQ(status->error_message(), c.message);
  }
}

// A live server: the wait ends at once the connection is up, and the answer comes back.
TEST(GrpcReadiness, AReadyChannelSendsTheCall) {
  FakeRevisionGrpc server;
  server.answer(std::string(kEnvironmentPath), {.messages = {environment_answer()}});
  auto channel = ::grpc::CreateChannel(server.address(), ::grpc::InsecureChannelCredentials());
  grpc_call::CallOptions options;
  options.limit = std::nullopt;
  auto answer = run(grpc_call::unary<rpc::environment::EnvironmentGet>(
      channel, rpc::environment::EnvironmentGet::Request(), std::move(options)));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->has_environment());
  EXPECT_EQ(server.calls().size(), 1u);
}

}  // namespace
}  // namespace vorn_transport::grpc
