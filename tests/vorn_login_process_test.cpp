// Logins in a child process: device login and client credentials at a real
// OpenID Connect provider (the oidc-provider package, run by Node), a
// refresh, and a repository exchange over each authentication path (the
// provider, and the fake revision server's gRPC auth service), the
// authorization landing in the token store.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/hmac.h>
#include <sodium.h>

#include "tests/fakes/fake_authentication.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-proto/gen/tolv_wyv/auth.pb.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;

const std::string kLoginProbe = QUORREL_VORN_LOGIN_PROBE_PATH;
const fs::path kPeer = QUORREL_OIDC_PEER_DIR;

std::string read_login_file(const fs::path& path) { return test_support::file_text(path); }

// Finds the key only at the start of a line, so "code" does not match inside "user_code=". In
// "a=1\nuser_code=XY\n" the newline is at 3, the key at 4, the value at 14 and the line's end at
// 16, which leaves 16-4-9-1 = 2 characters. A missing key and an empty value both give an empty
// string.
std::string login_value_of(const std::string& out, const std::string& key) {
  size_t at = out.starts_with(key + "=") ? 0 : out.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// The Node executable on PATH; empty when there is none.
fs::path node_executable() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  // `at` moves past each colon. For "/a:/b" it takes 0, then 3, then 6, which ends the loop. The
  // <= admits the empty folder after a trailing colon, where substr is still valid.
  for (size_t at = 0; at <= folders.size();) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    fs::path candidate = fs::path(folders.substr(at, end - at)) / "node";
    // An empty PATH entry gives plain "node", which has no parent path. Skipping it avoids running
    // something from the current folder.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Keeps one provider process running for the length of a test and talks to it through files in
// dir_/peer: it announces its issuer there, and approve() leaves requests and picks up answers.
// Each probe is a separate process, so what one login leaves for the next has to pass through the
// store folder or the command line.
class VornLoginProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path node = node_executable();
    // Skipping here returns before the thread is started. TearDown still runs after a skip, which
    // is why it checks joinable().
    if (node.empty() || !fs::exists(kPeer / "node_modules/oidc-provider"))
      GTEST_SKIP() << "Node or the OpenID Connect provider is not installed (scripts/bootstrap)";
    fs::create_directories(dir_ / "peer");
    // run_process blocks until the provider ends, hence the thread. `node` is captured by value
    // because SetUp's local is gone while the thread still runs.
    provider_ = std::thread([this, node] {
      ProcessOptions opts;
      opts.stop = &stop_;
      opts.timeout = std::chrono::minutes(5);
      opts.expect = test_support::ChildEnd::runs_until_stopped();

      run_process({node.string(), (kPeer / "provider.mjs").string(), (dir_ / "peer").string()}, opts);
    });
    // The issuer's address is known only once the provider has written this file, and every probe
    // in these tests needs it.
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(dir_ / "peer/issuer"); }, std::chrono::seconds(60)));
    issuer_ = read_login_file(dir_ / "peer/issuer");
  }
  void TearDown() override {
    // Must come before the join: the provider runs until stopped, so joining first would wait for
    // its five-minute limit.
    stop_ = true;
    if (provider_.joinable()) provider_.join();
  }

  ProcessResult probe(const std::vector<std::string>& args,
                      const test_support::ChildEnd& expect = test_support::ChildEnd::exits_with(0)) const {
    ProcessOptions opts;
    // Home, data and store folders lie inside dir_, so the probes of one test share a token store
    // and the developer's own is left alone.
    opts.env = std::map<std::string, std::string>{
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "home/data").string()},
        {"VORN_AUTH_PATH", (dir_ / "store").string()},
        {"VORN_AUTH_STORE", "fallback"},
        {"PATH", "/usr/bin:/bin"},
    };
    std::vector<std::string> argv = {kLoginProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.expect = expect;
    return run_process(argv, opts);
  }

  // Approves the device login as `login` through the provider's own pages.
  bool approve(const std::string& user_code, const std::string& login) {
    // The temporary stream closes at the end of this statement, so the login name is flushed
    // before the wait for the answer begins.
    std::ofstream(dir_ / "peer" / ("approve-" + user_code)) << login;
    const fs::path answer = dir_ / "peer" / ("approved-" + user_code);
    // No answer within 60 seconds gives false, the same as any answer other than exactly "ok".
    if (!test_support::eventually([&] { return fs::exists(answer); }, std::chrono::seconds(60))) return false;
    return read_login_file(answer) == "ok";
  }

  test_support::TempDir dir_;
  std::atomic<bool> stop_{false};
  std::thread provider_;
  std::string issuer_;
};

TEST_F(VornLoginProcess, DeviceLoginRefreshAndRepositoryExchangeAtARealProvider) {
  auto started = probe({"device-start", issuer_, "quorrel-cli"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  const std::string device_code = login_value_of(started.out, "device_code");
  const std::string user_code = login_value_of(started.out, "user_code");
  EXPECT_TRUE(login_value_of(started.out, "verification_url").starts_with(issuer_ + "/device"));

  // Polled before the approval on purpose: waiting for the user is a normal result with exit
  // status 0, not an error.
  auto pending = probe({"device-poll", issuer_, "quorrel-cli", device_code});
  ASSERT_EQ(pending.exit_code, 0) << pending.out << pending.err;
  EXPECT_NE(pending.out.find("pending"), std::string::npos) << pending.out;

  // The same device code is polled again after this, and only the approval in between turns
  // "pending" into tokens.
  ASSERT_TRUE(approve(user_code, "alice"));
  auto polled = probe({"device-poll", issuer_, "quorrel-cli", device_code});
  ASSERT_EQ(polled.exit_code, 0) << polled.out << polled.err;
  EXPECT_EQ(login_value_of(polled.out, "identity"), "alice");
  const std::string refresh_token = login_value_of(polled.out, "refresh_token");
  ASSERT_FALSE(refresh_token.empty()) << polled.out;

  // This spends refresh_token, and the next probe depends on that when it sends the same token
  // again.
  auto refreshed = probe({"refresh", issuer_, "quorrel-cli", refresh_token});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.out << refreshed.err;
  EXPECT_EQ(login_value_of(refreshed.out, "identity"), "alice");
  // The provider rotates refresh tokens: the spent one is refused.
  auto spent = probe({"refresh", issuer_, "quorrel-cli", refresh_token}, test_support::ChildEnd::exits_with(1));
  EXPECT_EQ(login_value_of(spent.out, "error"), "Not authenticated") << spent.out << spent.err;

  // The selection takes the provider (the server advertises only an issuer);
  // without templates the login token is the repository's authorization.
  auto selected = probe({"select", "auto", "-", issuer_, "0"});
  EXPECT_EQ(login_value_of(selected.out, "path"), "Oidc") << selected.out << selected.err;
  EXPECT_EQ(login_value_of(selected.out, "url"), "oidc+" + issuer_);
  // Only the issuer and the identity are passed. No token is on the command line, so the exchange
  // depends on the logins made earlier in this test.
  auto exchanged = probe({"exchange", "oidc", "-", issuer_, "alice"});
  ASSERT_EQ(exchanged.exit_code, 0) << exchanged.out << exchanged.err;
  EXPECT_EQ(login_value_of(exchanged.out, "stored"), "yes") << exchanged.out << exchanged.err;
  // An empty authorization would be found at position 0 and fail this check too, so it cannot pass
  // for want of a token.
  EXPECT_EQ(exchanged.err.find(login_value_of(exchanged.out, "authorization")), std::string::npos)
      << "a token reached the log";
}

TEST_F(VornLoginProcess, ClientCredentialsByBasicAndByForm) {
  for (const char* client : {"svc-basic", "svc-post"}) {
    // The secret has a colon, which separates id and secret in Basic credentials, and a space,
    // which form encoding changes. Each client succeeds only if its path carries both intact.
    auto login = probe({"client", issuer_, client, "p:q secret"});
    ASSERT_EQ(login.exit_code, 0) << client << login.out << login.err;
    EXPECT_EQ(login_value_of(login.out, "identity"), client);
    EXPECT_EQ(login.err.find("p:q secret"), std::string::npos);
  }
  auto wrong = probe({"client", issuer_, "svc-basic", "wrong"}, test_support::ChildEnd::exits_with(1));

  EXPECT_EQ(login_value_of(wrong.out, "error"), "Not authenticated") << wrong.out << wrong.err;
}

// Needs neither Node nor the fixture: the server holds a canned answer for each method before the
// first probe starts. GetAuthSession already carries the user token, so the login finishes on its
// first question.
TEST(VornLoginGrpcProcess, RepositoryExchangeOverTheGrpcAuthService) {
  quorrel_fakes::FakeRevisionGrpc server;
  test_support::TempDir dir;
  const std::string login_token = test_fakes::user_jwt("carol", 4'000'000'000);
  tolv_wyv::StartAuthSessionResponse started;
  started.set_session_code("s1");
  started.set_login_url("https://auth.example.org/login");
  server.answer("/tolv_wyv.WyvAuthApi/StartAuthSession", {.messages = {started.SerializeAsString()}});
  tolv_wyv::GetAuthSessionResponse done;
  done.mutable_user_token()->set_user_token(login_token);
  done.mutable_user_token()->set_user_id("carol");
  done.mutable_user_token()->set_expires_at(4'000'000'000);
  server.answer("/tolv_wyv.WyvAuthApi/GetAuthSession", {.messages = {done.SerializeAsString()}});
  tolv_wyv::ExchangeUserTokenForMultiresourceTokenResponse repo;
  // A different subject from the login token, so the two tokens cannot be mistaken for each other
  // when the bearer value is checked below.
  repo.mutable_token()->set_user_token(test_fakes::user_jwt("carol-repo", 4'000'000'000));
  repo.mutable_token()->set_expires_at(4'000'000'000);
  server.answer("/tolv_wyv.WyvAuthApi/ExchangeUserTokenForMultiresourceToken",
                {.messages = {repo.SerializeAsString()}});

  ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_HOME", (dir / "home/data").string()},
      {"VORN_AUTH_PATH", (dir / "store").string()},
      {"VORN_AUTH_STORE", "fallback"},
      {"PATH", "/usr/bin:/bin"},
  };
  const std::string auth_url = "http://127.0.0.1:" + server.address().substr(server.address().find(':') + 1);
  auto selected = run_process({kLoginProbe, "select", "auto", auth_url, "-", "0"}, opts);
  EXPECT_EQ(login_value_of(selected.out, "path"), "Grpc") << selected.out << selected.err;
  auto login = run_process({kLoginProbe, "grpc-login", auth_url}, opts);
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  EXPECT_EQ(login_value_of(login.out, "identity"), "carol");
  auto exchanged = run_process({kLoginProbe, "exchange", "grpc", auth_url, "-", "carol"}, opts);
  ASSERT_EQ(exchanged.exit_code, 0) << exchanged.out << exchanged.err;
  EXPECT_EQ(login_value_of(exchanged.out, "stored"), "yes") << exchanged.out << exchanged.err;

  const auto calls = server.calls();
  // Start, get and exchange, one call each over three processes, so selecting the path made no
  // call of its own. The ASSERT also protects the index 2 used below.
  ASSERT_EQ(calls.size(), 3u);
  // The exchange was told only "carol", so the login token it presents was left behind by the
  // earlier login process.
  EXPECT_EQ(calls[2].metadata.find("authorization")->second, "Bearer " + login_token);
  tolv_wyv::ExchangeUserTokenForMultiresourceTokenRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls[2].requests.at(0)));
  EXPECT_EQ(sent.resources(0), "wyv-5e000000000000000000000000000000");
}

}  // namespace
