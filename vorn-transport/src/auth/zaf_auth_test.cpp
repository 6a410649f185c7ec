/*
 * Checks the gRPC auth client from URL mapping to full exchanges. The cases that need a server
 * script an answer per RPC path on a fake one, run an operation to its end on the core runtime,
 * and compare the result and, in places, the requests the server recorded. Plaintext cases use
 * loopback http; the TLS exchange trusts the fake's CA through SSL_CERT_FILE. The limits are
 * process-wide, so the case that shortens them restores 5 s and 10 s before it asserts.
 */
#include "vorn-transport/src/auth/zaf_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-proto/gen/tolv_wyv/auth.pb.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/auth/zaf_auth_test_hooks.h"
#include "vorn-transport/src/tls.h"

namespace vorn_transport::auth::zaf_auth {
namespace {

using namespace std::chrono_literals;
namespace leaf = vorn_base::error;
namespace rpc = vorn_proto::rpc;

// Blocks the test thread until the coroutine ends. value() unwraps only the outer result of
// block_on; the operation's own expected comes back for the test to inspect.
template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

// The fake takes messages as serialized bytes. expires_at is in seconds, while the client answers
// in milliseconds.
std::string user_token_answer(const std::string& token, int64_t expires_at) {
  tolv_wyv::ExchangeUserTokenForMultiresourceTokenResponse answer;
  answer.mutable_token()->set_user_token(token);
  answer.mutable_token()->set_expires_at(expires_at);
  return answer.SerializeAsString();
}

TEST(ZafAuth, ServiceUrlIsTlsExceptLoopbackHttp) {
  // The rows cover a foreign scheme, no scheme, https kept as it is, http to a remote host raised
  // to https with its port, and loopback http kept by name and by a 127.x address, path included.
  const struct {
    const char* endpoint;
    const char* url;
  } kCases[] = {
      {"zaf-auth://auth.example.org:8443", "https://auth.example.org:8443"},
      {"auth.example.org:8443", "https://auth.example.org:8443"},
      {"https://auth.example.org", "https://auth.example.org"},
      {"http://auth.example.org:80", "https://auth.example.org:80"},
      {"http://localhost:1234", "http://localhost:1234"},
      {"http://127.0.0.5:1234/x", "http://127.0.0.5:1234/x"},
  };
  for (const auto& c : kCases) EXPECT_EQ(service_url(c.endpoint), c.url) << c.endpoint;
  EXPECT_EQ(resource_id({}), "wyv-00000000000000000000000000000000");
}

TEST(ZafAuth, OperationsItDoesNotOfferFailWithoutTraffic) {
  ZafAuthentication auth;
  // No fake server is started: an attempt to connect would show up as a connect error in place of
  // the texts compared below.
  auto client = run(auth.authenticate_client("zaf-auth://127.0.0.1:9", "id", "secret"));
  auto refresh = run(auth.refresh_authentication("zaf-auth://127.0.0.1:9", "r"));
  auto revoke = run(auth.revoke_refresh_token("zaf-auth://127.0.0.1:9", "r"));
  ASSERT_FALSE(client);
  ASSERT_FALSE(refresh);
  ASSERT_FALSE(revoke);
  EXPECT_EQ(client.error().to_string(),
            "Operation not supported: client credentials login against the gRPC auth service");
  EXPECT_EQ(refresh.error().to_string(), "Operation not supported: refresh_authentication");
  EXPECT_EQ(revoke.error().to_string(), "Operation not supported: token revocation at the gRPC auth service");
}

TEST(ZafAuth, RepositoryExchangeOverPlaintextLoopback) {
  quorrel_fakes::FakeRevisionGrpc server;
  server.answer(std::string(rpc::auth::ExchangeUserTokenForMultiresourceToken::path),
                {.messages = {user_token_answer("repo-token", 1'700'000'000)}});
  // Only the port of the server's address is used; with "localhost" in front, the URL passes the
  // loopback rule by name and stays plaintext.
  const std::string endpoint = "http://localhost:" + server.address().substr(server.address().find(':') + 1);
  vorn_base::types::Partition partition;
  // Setting only the first byte shows the digit order: the resource ID must begin with "12",
  // followed by 30 zeros.
  partition.bytes[0] = 0x12;
  auto answer = run(ZafAuthentication().exchange_for_repository(endpoint, "login-token", partition));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->token, "repo-token");
  EXPECT_EQ(answer->expires_at_ms, 1'700'000'000'000u);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer login-token");
  tolv_wyv::ExchangeUserTokenForMultiresourceTokenRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls[0].requests.at(0)));
  ASSERT_EQ(sent.resources_size(), 1);
  EXPECT_EQ(sent.resources(0), "wyv-12000000000000000000000000000000");
}

TEST(ZafAuth, ExchangesOverTlsWithTheTestCa) {
  quorrel_fakes::FakeRevisionGrpc server({.tls = true});
  test_support::TempDir dir;
  const auto ca_file = dir.path() / "ca.pem";
  std::ofstream(ca_file) << server.ca_pem();
  // The override must be set before the first operation and last to the end of the test, since
  // each of the three operations opens its own channel and reads the roots again.
  test_support::EnvOverride env("SSL_CERT_FILE", ca_file.string());

  tolv_wyv::StartAuthSessionResponse started;
  started.set_session_code("code-1");
  started.set_login_url("https://auth.example.org/login");
  server.answer(std::string(rpc::auth::StartAuthSession::path), {.messages = {started.SerializeAsString()}});
  // Left without a user token on purpose: this is the answer poll_auth_session reports as Pending.
  tolv_wyv::GetAuthSessionResponse pending;
  server.answer(std::string(rpc::auth::GetAuthSession::path), {.messages = {pending.SerializeAsString()}});

  const std::string endpoint = "zaf-auth://" + server.address();
  ZafAuthentication auth;
  auto session = run(auth.start_auth_session(endpoint, "ctx"));
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(session->device_code, "code-1");
  EXPECT_EQ(session->verification_url, "https://auth.example.org/login");
  EXPECT_EQ(session->interval_seconds, 5u);
  EXPECT_EQ(session->expires_in_seconds, 150u);
  auto polled = run(auth.poll_auth_session(endpoint, "ctx", "code-1"));
  ASSERT_TRUE(polled) << polled.error().to_string();
  EXPECT_TRUE(std::holds_alternative<traits::Pending>(*polled));

  tolv_wyv::GetAuthSessionResponse done;
  done.mutable_user_token()->set_user_token("user-token");
  done.mutable_user_token()->set_user_id("alice");
  done.mutable_user_token()->set_user_name("Alice");
  // A negative expiry must come out as 0; converted straight to the unsigned field it would be a
  // time in the far future.
  done.mutable_user_token()->set_expires_at(-5);
  // From here on the same path answers with a finished login, so an identical poll now yields
  // Authenticated.
  server.answer(std::string(rpc::auth::GetAuthSession::path), {.messages = {done.SerializeAsString()}});
  auto authenticated = run(auth.poll_auth_session(endpoint, "ctx", "code-1"));
  ASSERT_TRUE(authenticated) << authenticated.error().to_string();
  const auto& token = std::get<traits::Authenticated>(*authenticated).token;
  EXPECT_EQ(token.identity, "alice");
  EXPECT_EQ(token.name, "Alice");
  EXPECT_EQ(token.expires_at_ms, 0u);

  tolv_wyv::GetAuthSessionRequest poll;
  // Calls are recorded in order: 0 is the session start, 1 the first poll, 2 the second.
  ASSERT_TRUE(poll.ParseFromString(server.calls().at(1).requests.at(0)));
  EXPECT_EQ(poll.session_code(), "code-1");
  EXPECT_EQ(poll.client_context(), "ctx");
}

// The auth channel reads its roots at each connect (the TLS test above
// trusts its CA so): the public roots built into the library stay trusted
// beside the system file, also when that file is missing.
TEST(ZafAuth, TheAuthChannelsRootsAreTheBuiltInOnesAndTheSystemFile) {
  quorrel_fakes::FakeRevisionGrpc server({.tls = true});
  test_support::TempDir dir;
  const auto ca_file = dir.path() / "ca.pem";
  std::ofstream(ca_file) << server.ca_pem();
  struct Case {
    std::string file;
    size_t system;
  };
  for (const Case& c : {Case{ca_file.string(), 1}, Case{(dir.path() / "missing.pem").string(), 0}}) {
    // The override lives for one pass of the loop, so each case reads its own file.
    test_support::EnvOverride env("SSL_CERT_FILE", c.file);
    auto roots = tls::read_root_store();
    EXPECT_EQ(roots->system_count, c.system) << c.file;
    EXPECT_GE(roots->builtin_count, 100u) << "the compiled-in web roots";
    // A slice of 64 characters from offset 100 identifies the CA: it lies past the PEM header
    // line, which is the same in every certificate, and inside the encoded body.
    EXPECT_EQ(roots->pem.find(server.ca_pem().substr(100, 64)) != std::string::npos, c.system == 1) << c.file;
  }
}

TEST(ZafAuth, LineBreakInTokenFailsBeforeTheCall) {
  quorrel_fakes::FakeRevisionGrpc server;
  const std::string endpoint = "http://127.0.0.1:" + server.address().substr(server.address().find(':') + 1);
  // The line break is at index 3 of the token and is reported at offset 10, because the seven
  // characters of "Bearer " come first.
  auto answer = run(ZafAuthentication().exchange_for_custom_resources(endpoint, "bad\ntoken", {"r"}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "invalid metadata value: byte 0x0a at offset 10 is not printable ASCII");
  EXPECT_TRUE(server.calls().empty());

  // One empty ID is enough to refuse the list, even beside a valid one.
  auto empty = run(ZafAuthentication().exchange_for_custom_resources(endpoint, "t", {"r", ""}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "a custom resource exchange needs at least one non-empty resource ID");
}

TEST(ZafAuth, StatusesAndLimits) {
  quorrel_fakes::FakeRevisionGrpc server;
  const std::string endpoint = "http://127.0.0.1:" + server.address().substr(server.address().find(':') + 1);
  const auto path = std::string(rpc::auth::ExchangeExternalTokenForUserToken::path);

  server.answer(path, {.status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  auto denied = run(ZafAuthentication().exchange_external_token(endpoint, "ext", "github"));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is<leaf::NotAuthorized>());

  tolv_wyv::ExchangeExternalTokenForUserTokenResponse empty;
  // The call succeeds but carries no token, which must be an error here and not an empty login.
  server.answer(path, {.messages = {empty.SerializeAsString()}});
  auto no_token = run(ZafAuthentication().exchange_external_token(endpoint, "ext", "github"));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().to_string(), "empty user token in exchange response");

  // The connect limit stays well above the call limit, so that the silent server runs into the 300
  // ms of the call, which gRPC reports as Deadline Exceeded.
  test_hooks::set_limits(1s, 300ms);
  server.answer(path, {.silent = true});
  auto stalled = run(ZafAuthentication().exchange_external_token(endpoint, "ext", "github"));
  // Restored before the assertion: a failing ASSERT leaves the test at once, and the short limits
  // would stay for the tests that follow.
  test_hooks::set_limits(5s, 10s);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().to_string().find("Deadline Exceeded") != std::string::npos)
      << stalled.error().to_string();

  // gRPC keeps retrying a refused connection until the deadline, so the short connect limit
  // decides how long this takes. Only the start of the message is compared.
  test_hooks::set_limits(300ms, 300ms);
  auto refused = run(ZafAuthentication().start_auth_session("http://127.0.0.1:9", "ctx"));
  test_hooks::set_limits(5s, 10s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("failed to connect to auth endpoint: "))
      << refused.error().to_string();
}

}  // namespace
}  // namespace vorn_transport::auth::zaf_auth
