/*
 * Exercises the browser sign-in from query decoding up to the stored account record, over real
 * loopback sockets but with a scripted provider. The plain tests call the parsing, deciding and
 * URL functions directly. The fixture tests build a request, whose browser opener starts a thread
 * that reads the port and state out of the authorization URL and sends callbacks to the listener,
 * while the test thread blocks in `run`. Token and user-information calls end in one shared fake
 * that records them. Browser threads must be joined before their pages are read, and `run` waits
 * for the port to close so that sign-ins can follow one another.
 */
#include "src/core/plugins/connection_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/async/time.h"
#include "platform/keychain/memory.h"
#include "platform/text/ascii.h"
#include "src/core/plugins.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/machine_lock.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins::connection {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using boost::asio::awaitable;
using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

// A status of 0 means no complete reply came, so the tests also use it as the sign that a port no
// longer listens.
struct Fetched {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.1 request to the loopback listener, read to its close.
enum class Family { v4, v6 };

// Blocks the calling thread until the peer closes. A refused connection is a normal result here
// and comes back as a default `Fetched`, not as a test failure.
Fetched fetch(std::uint16_t port, const std::string& method, const std::string& target, Family family = Family::v4) {
  int fd = ::socket(family == Family::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == Family::v4) {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    addr->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  Fetched out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return out;
  }
  // "connection: close" is what ends the read loop below, since the reply's length is not parsed.
  // The four-byte body goes with GET too, so the listener also has to cope with a request that
  // carries one.
  const std::string request = method + " " + target + " HTTP/1.1\r\nhost: localhost:" + std::to_string(port) +
                              "\r\nconnection: close\r\ncontent-length: 4\r\n\r\nbody";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[8192];
  // Ends on 0, the peer's close, or on a negative error; what had arrived by then is still parsed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = reply.find("\r\n\r\n");
  // Without the blank line the head is incomplete, and the status stays 0 as for a refused
  // connection.
  if (end == std::string::npos) return out;
  out.head = reply.substr(0, end);
  out.body = reply.substr(end + 4);
  // The code sits after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" yields
  // 404.
  out.status = std::stoi(out.head.substr(9, 3));
  return out;
}

// The value comes back still percent-encoded, and an absent name gives an empty string. The
// leading "&" keeps a name from matching the tail of a longer one, at the price of missing the
// first parameter, which follows "?".
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  // The 2 covers "&" and "=": for "state" the value starts 7 characters after the match.
  const auto start = at + name.size() + 2;
  // For the last parameter `find` returns npos; the count is then larger than the rest of the
  // string and `substr` stops at the end. The state is such a last parameter.
  return url.substr(start, url.find('&', start) - start);
}

// The redirect URI is itself a parameter value, so its colon appears as "%3A":
// "localhost%3A8977%2Fcallback" yields 8977. Four digits are enough for the fixed ports.
std::uint16_t redirect_port(const std::string& url) {
  const std::string marker = "localhost%3A";
  const auto at = url.find(marker);
  return static_cast<std::uint16_t>(std::stoi(url.substr(at + marker.size(), 4)));
}

// The provider's token and user-information endpoints, answering scripted replies.
class FakeProvider : public ConnectionHttp {
 public:
  // Replies stay in place until a test replaces them, so repeated sign-ins get the same answer.
  // This default has what a connection needs, including the refresh token.
  std::expected<HttpReply, TransportFailure> token_reply =
      HttpReply{200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"scope":"openid profile"})"};
  // The id is a JSON number here, while the status and the record carry it as text, "12345".
  std::expected<HttpReply, TransportFailure> userinfo_reply =
      HttpReply{200, R"({"sub":12345,"preferred_username":"builder"})"};
  // Kept in call order and never cleared, so a count of one proves a single exchange over the
  // whole test.
  std::vector<Form> forms;
  std::vector<std::string> bearers;

  awaitable<std::expected<HttpReply, TransportFailure>> post_form(std::string, Form form) override {
    forms.push_back(std::move(form));
    co_return token_reply;
  }
  awaitable<std::expected<HttpReply, TransportFailure>> get_bearer(std::string, std::string token) override {
    bearers.push_back(std::move(token));
    co_return userinfo_reply;
  }
};

// Gives each test its own plugin folder, secret store, cancel registry and provider. State builds
// up within one test: `opened_`, `pages_` and the provider's records keep growing over repeated
// sign-ins.
class ConnectionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium answers 1 when it was already initialised, as after an earlier test in this
    // process, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    auto s =
        secret_store::SecretStore::open(dir_.path() / "data", std::make_shared<platform::keychain::MemoryBackend>());
    ASSERT_TRUE(s.has_value());
    store_ = *s;
    // Two manifests: "conn" declares a connection, and "plain" lacks one so that the declaration
    // check can be reached with a valid, installed plugin.
    install("conn", json{{"id", "conn"},
                         {"name", "Conn"},
                         {"version", "1"},
                         {"handler", "handler.py"},
                         {"connection", {{"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}}}});
    install("plain", json{{"id", "plain"}, {"name", "Plain"}, {"version", "1"}, {"handler", "handler.py"}});
  }
  void TearDown() override {
    // A thread still joinable when the vector is destroyed would terminate the process. A test
    // that joins earlier must also clear the vector, because joining a thread twice throws.
    for (auto& t : browsers_) t.join();
  }
  void install(const std::string& id, const json& manifest) {
    fs::create_directories(root() / id);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a sign-in can read it.
    std::ofstream(root() / id / "plugin.json") << manifest.dump();
    std::ofstream(root() / id / "handler.py") << "print(1)\n";
  }
  fs::path root() const { return dir_.path() / "plugins"; }

  // A browser that follows the authorization URL to the callback with `query`
  // ("$state" stands for the state the sign-in sent).
  // With `both`, it asks for the icon over IPv4 and then IPv6, and follows
  // the callback over IPv6, as a browser resolving "localhost" to ::1 first.
  BrowserOpener browser(std::string query, bool both = false) { return browser(std::vector{query}, both); }
  // The same with several callbacks, one after the other (the others a page's, say).
  BrowserOpener browser(std::vector<std::string> queries, bool both = false) {
    // The queries are captured by value because the opener outlives the call that made it. The
    // fixture is captured by pointer and must outlive both the opener and its thread.
    return [this, queries, both](const std::string& url) -> std::expected<void, std::string> {
      opened_.push_back(url);
      std::vector<std::string> qs = queries;
      for (auto& q : qs) {
        // Replaces the first "$state" of each query, 6 characters long. The state goes in as it
        // stood in the URL, still encoded, which is the form a query needs.
        if (auto at = q.find("$state"); at != std::string::npos) q.replace(at, 6, query_value(url, "state"));
      }
      const std::uint16_t port = redirect_port(url);
      // `fetch` blocks until it is answered, so the requests get a thread of their own and the
      // opener can return to the sign-in at once.
      browsers_.emplace_back([this, port, qs, both] {
        auto got = fetch(port, "GET", "/favicon.ico");
        std::lock_guard lock(mu_);
        // Page order is what the tests index by: the IPv4 icon first, then the IPv6 icon if
        // `both`, then one page per callback in the order given.
        pages_.push_back(got);
        if (both) pages_.push_back(fetch(port, "GET", "/favicon.ico", Family::v6));
        for (const auto& q : qs) pages_.push_back(fetch(port, "GET", "/callback?" + q, both ? Family::v6 : Family::v4));
      });
      return {};
    };
  }

  // The request points into the fixture, at the registry and the provider, so it must not be used
  // after the test ends. Tests change single fields of the result to break one precondition.
  ConnectionRequest request(std::string id, BrowserOpener open) {
    ConnectionRequest r{.id = std::move(id), .root = root(), .store = store_};
    r.cancel = &cancel_;
    r.open_browser = std::move(open);
    // The sign-in takes ownership of the client it is given, so it gets a small forwarder; the
    // provider stays in the fixture, where its records can be read afterwards.
    r.make_http = [this]() -> std::expected<std::unique_ptr<ConnectionHttp>, ConnectionError> {
      auto http = std::make_unique<Forwarding>();
      http->to = &provider_;
      return http;
    };
    return r;
  }

  // Returns once the sign-in's listener has closed, so the next one finds its port free.
  std::expected<nlohmann::ordered_json, ConnectionFailure> run(ConnectionRequest r) {
    // Openers made by `browser` add to `opened_`. If the count has not grown, the sign-in ended
    // before the browser or used another opener, and there is no recorded URL to take a port from.
    const std::size_t before = opened_.size();
    auto done = *async_runtime().block_on(start_connection(std::move(r)));
    if (opened_.size() > before) {
      const std::uint16_t port = redirect_port(opened_.back());
      // While the listener accepts, even this unknown path is answered with 404; status 0
      // therefore means that the port is closed.
      EXPECT_TRUE(test_support::eventually([&] { return fetch(port, "GET", "/x").status == 0; }));
    }
    return done;
  }

  // Holds no state beyond the pointer, so several sign-ins in one test share the provider's
  // replies and records.
  struct Forwarding : ConnectionHttp {
    FakeProvider* to = nullptr;
    awaitable<std::expected<HttpReply, TransportFailure>> post_form(std::string url, Form form) override {
      return to->post_form(std::move(url), std::move(form));
    }
    awaitable<std::expected<HttpReply, TransportFailure>> get_bearer(std::string url, std::string token) override {
      return to->get_bearer(std::move(url), std::move(token));
    }
  };

  // The callback ports are fixed, so two test processes using them would disturb each other.
  // Declared first, the lock is taken before the other members are built and released after they
  // are gone.
  test_support::MachineLock ports_{"oauth-callback-ports"};
  test_support::TempDir dir_;
  // This base appears in the authorization URL, which the fake browser takes apart without
  // visiting. The token and user-information calls go to `provider_` whatever their address.
  test_support::EnvOverride oauth_{"QUORREL_ROBLOX_OAUTH_URL", "http://127.0.0.1:9"};
  test_support::EnvOverride client_{"QUORREL_ROBLOX_OAUTH_CLIENT_ID", "1234567890123456789"};
  std::shared_ptr<secret_store::SecretStore> store_;
  ConnectionCancel cancel_;
  FakeProvider provider_;
  std::vector<std::string> opened_;
  // Guards `pages_` between browser threads. The tests read it without the lock, which holds only
  // because they join those threads first.
  std::mutex mu_;
  std::vector<Fetched> pages_;
  std::vector<std::thread> browsers_;
};

TEST(CallbackQuery, FormDecodingAndOutcomes) {
  // The order of decoding shows here: the raw "+" becomes a blank first, then "%2B" becomes a
  // plus. The other way round the result would be "a b c".
  EXPECT_EQ(parse_callback_query("code=a%2Bb+c&state=S").code, "a+b c");
  // A lone FF byte is never valid UTF-8 and turns into U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(parse_callback_query("code=%FF").code, "\xEF\xBF\xBD");
  // A "%" without two hex digits after it stays as it is, and neither the empty pair nor the bare
  // "x" disturbs the code.
  EXPECT_EQ(parse_callback_query("code=100%&&x").code, "100%");
  // An empty code counts as a missing one, whether written "code=" or just "code". States are
  // compared by case, so "s" does not match "S", and an error outweighs a code that came with it.
  struct Case {
    const char* query;
    std::string expect;  // the code, or the error's code
  } cases[] = {
      {"code=abc&state=S", "abc"},
      {"code=abc&state=S&error=access_denied", "connection_callback_invalid"},
      {"error_description=x&state=S", "connection_callback_invalid"},
      {"code=abc", "connection_state_mismatch"},
      {"code=abc&state=s", "connection_state_mismatch"},
      // The state first: an error or a missing code of another state is a mismatch.
      {"error=access_denied&state=guess", "connection_state_mismatch"},
      {"error=access_denied", "connection_state_mismatch"},
      {"state=guess", "connection_state_mismatch"},
      {"code=&state=S", "connection_callback_invalid"},
      {"state=S", "connection_callback_invalid"},
      {"code=one&code=two&state=S", "two"},
      {"state=wrong&state=S&code=abc", "abc"},
      {"code&state=S", "connection_callback_invalid"},
      {"&&code=abc&&state=S&", "abc"},
  };
  for (const auto& c : cases) {
    auto outcome = decide_callback(parse_callback_query(c.query), "S");
    // Success and failure share one expected string: the code when there is an outcome, otherwise
    // the error's warning code.
    EXPECT_EQ(outcome ? outcome->code : std::string(outcome.error().warning_code()), c.expect) << c.query;
  }
}

// A callback without the flow's state (any page can send one to the fixed
// ports) gets the failure page and leaves the flow waiting; the flow's first
// own callback reaches it, and a later one is answered but not handed on.
TEST(CallbackQuery, OnlyTheFlowsFirstCallbackReachesItAndOtherPathsAre404) {
  // No listener is needed: the slot holds the sending end, and `try_recv` looks at the receiving
  // end without waiting.
  auto [tx, rx] = pa::oneshot<CallbackOutcome>();
  CallbackSlot slot;
  slot.sender.emplace(std::move(tx));
  // The path must match exactly. A capital letter or a trailing slash gives 404 even with the
  // right code and state, and the sender stays in the slot.
  for (const char* other : {"/favicon.ico", "/Callback?code=abc&state=S", "/callback/?code=abc&state=S"}) {
    auto r = handle_callback(other, slot, "/callback", "S");
    EXPECT_EQ(r.status, 404u) << other;
    EXPECT_EQ(r.body, "Not found");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(slot.sender.has_value());
  }
  // The bare path belongs here too: no query means no state, hence a mismatch and 400, not 404.
  for (const char* foreign : {"/callback?code=x", "/callback?code=x&state=guess", "/callback?error=access_denied",
                              "/callback?error=access_denied&state=guess", "/callback"}) {
    auto bad = handle_callback(foreign, slot, "/callback", "S");
    EXPECT_EQ(bad.status, 400u) << foreign;
    EXPECT_NE(bad.body.find("Connection failed"), std::string::npos) << foreign;
    EXPECT_TRUE(slot.sender.has_value()) << foreign << " ended the flow";
    EXPECT_FALSE(rx.try_recv().has_value()) << foreign;
  }
  auto good = handle_callback("/callback?code=abc&state=S", slot, "/callback", "S");
  EXPECT_EQ(good.status, 200u);
  EXPECT_NE(good.body.find("Account connected \xC2\xB7 Quorrel"), std::string::npos);
  // Taking the sender out of the slot is what makes the hand-over happen once; the next callback
  // finds nothing to send with.
  EXPECT_FALSE(slot.sender.has_value());
  auto later = handle_callback("/callback?code=second&state=S", slot, "/callback", "S");
  EXPECT_EQ(later.status, 200u);  // its own outcome's page, though the flow heard the first
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().warning_code();
  // The second callback must not have replaced the value: "abc" arrives, not "second".
  EXPECT_EQ((*got)->code, "abc");
}

TEST(AuthorizationUrl, EveryValueIsPercentEncoded) {
  test_support::EnvOverride base("QUORREL_ROBLOX_OAUTH_URL", "https://auth.example/");
  test_support::EnvOverride client("QUORREL_ROBLOX_OAUTH_CLIENT_ID", "1234567890123456789");
  auto provider = provider_config("roblox");
  ASSERT_TRUE(provider.has_value());
  // The base's trailing slash is not doubled before "oauth". Blanks become "%20", not "+", and
  // "st+/" becomes "st%2B%2F", while "_-.~" in the challenge pass unchanged.
  EXPECT_EQ(authorization_url(*provider, "http://localhost:8977/callback", "ch_-.~", "st+/"),
            "https://auth.example/oauth/v1/authorize?response_type=code&client_id=1234567890123456789"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8977%2Fcallback&scope=openid%20profile%20asset%3Aread%20"
            "asset%3Awrite&code_challenge=ch_-.~&code_challenge_method=S256&state=st%2B%2F");
}

TEST_F(ConnectionFlow, ConnectsOnTheNextFreePortWithTheDecodedCode) {
  // Held until the test ends, so the sign-in finds 8976 busy and must move on to 8977, in the
  // listener as well as in the redirect URI.
  auto busy = server::http_server::bind_addr(async_runtime().executor(), "127.0.0.1:8976");
  ASSERT_TRUE(busy.has_value()) << "port 8976 is taken by something outside the test";
  auto status = run(request("conn", browser("code=a%2Bb+c&state=$state")));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // The status is an ordered object, so comparing its text also fixes the order of the keys.
  EXPECT_EQ(status->dump(), R"({"name":"ROBLOX_TOKEN","label":"Roblox","provider":"roblox","connected":true,)"
                            R"("account":{"id":"12345","name":"builder"}})");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_NE(opened_[0].find("redirect_uri=http%3A%2F%2Flocalhost%3A8977%2Fcallback"), std::string::npos);
  const std::string challenge = query_value(opened_[0], "code_challenge");
  // A SHA-256 digest has 32 bytes, which make 43 base64 characters without padding.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(query_value(opened_[0], "state").size(), 43u);

  ASSERT_EQ(provider_.forms.size(), 1u);
  const Form& form = provider_.forms[0];
  // The fields are checked by position, so the order in which the exchange builds its form matters
  // to this test.
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].second, "1234567890123456789");
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"code", "a+b c"}));
  EXPECT_EQ(form[3].first, "code_verifier");
  // Rebuilds the challenge from the verifier in the form. The two travel separately, one in the
  // URL and one in the exchange, and the provider would refuse a pair that does not match.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(form[3].second.data()), form[3].second.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  EXPECT_EQ(challenge, b64);  // S256 of the verifier the exchange proves
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"redirect_uri", "http://localhost:8977/callback"}));
  EXPECT_EQ(provider_.bearers, std::vector<std::string>{"at"});

  // Read back from the store, not from the status: the refresh token is in the record, and the
  // reply's "openid profile" has been split at the blank.
  auto stored = read_stored_connection_sync("conn", *store_);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->refresh_token, "rt");
  EXPECT_EQ((*stored)->scopes, (std::vector<std::string>{"openid", "profile"}));
  EXPECT_TRUE(cancel_.empty());
  // After the join both pages are complete and can be read without the lock; the clear keeps
  // `TearDown` from joining again.
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  ASSERT_EQ(pages_.size(), 2u);
  EXPECT_EQ(pages_[0].status, 404);
  EXPECT_EQ(pages_[0].body, "Not found");
  std::string head = pages_[0].head;
  // Header names are case-insensitive, so the head is lowered before the search.
  platform::text::make_ascii_lower(head);
  EXPECT_EQ(head.find("content-type"), std::string::npos);
  EXPECT_EQ(pages_[1].status, 200);
}

TEST_F(ConnectionFlow, AnIpv6HolderOfThePortMovesTheSignInToAPortHeldOnBothFamilies) {
  auto busy = server::http_server::bind_addr(async_runtime().executor(), "[::1]:8976");
  // Just these two errors mean that the host lacks IPv6 loopback and skip the test. Another one,
  // such as a busy port, must fail it below.
  if (!busy &&
      (busy.error() == std::errc::address_not_available || busy.error() == std::errc::address_family_not_supported)) {
    GTEST_SKIP() << "this host has no IPv6 loopback";
  }
  ASSERT_TRUE(busy.has_value()) << "[::1]:8976 is taken by something outside the test";
  auto status = run(request("conn", browser("code=c6&state=$state", /*both=*/true)));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ((*status)["connected"], true);
  ASSERT_EQ(opened_.size(), 1u);
  // Port 8976 was free on IPv4, yet the sign-in went to 8977: one family alone does not make a
  // port usable.
  EXPECT_NE(opened_[0].find("redirect_uri=http%3A%2F%2Flocalhost%3A8977%2Fcallback"), std::string::npos);
  ASSERT_EQ(provider_.forms.size(), 1u);
  EXPECT_EQ(provider_.forms[0][2], (std::pair<std::string, std::string>{"code", "c6"}));
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  // The sign-in's own listener answered on both families of that port.
  ASSERT_EQ(pages_.size(), 3u);
  EXPECT_EQ(pages_[0].status, 404);
  EXPECT_EQ(pages_[1].status, 404);
  EXPECT_EQ(pages_[1].body, "Not found");
  EXPECT_EQ(pages_[2].status, 200);
}

TEST_F(ConnectionFlow, AllPortsTakenFailsNamingThem) {
  std::vector<server::http_server::Bound> held;
  // Holding IPv4 alone is enough, since a port busy on either family is given up.
  for (int port = 8976; port <= 8979; ++port) {
    auto b = server::http_server::bind_addr(async_runtime().executor(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(b.has_value()) << port;
    held.push_back(std::move(*b));
  }
  auto r = run(request("conn", browser("")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "connection_loopback_bind_failed");
  EXPECT_EQ(r.error().message, "Plugin connection could not bind callback ports: 8976, 8977, 8978, 8979");
  // The ports are tried before the browser is opened, so the user is not sent to a page whose
  // redirect could not be received.
  EXPECT_TRUE(opened_.empty());
}

// Each failure leaves any earlier record as it was and the registry empty.
TEST_F(ConnectionFlow, FailuresKeepTheEarlierRecord) {
  const StoredConnection earlier{.provider = "roblox", .access_token = "old", .refresh_token = "oldr", .expires_at = 1};
  // Written under the key that `read_stored_connection_sync` reads for "conn", so each failing
  // sign-in starts with a record it could damage.
  ASSERT_TRUE(store_->set("plugin:conn:__connection", secret_store::to_bytes(serialize_stored_connection(earlier))));
  // The first case fails at the callback, before a code could be exchanged, so its empty token
  // reply plays no part. The other three pass the callback and fail at the exchange.
  struct Case {
    const char* name;
    std::string callback;
    std::expected<HttpReply, TransportFailure> token;
    std::string code;
  } cases[] = {
      {"provider_error", "error=access_denied&state=$state", {}, "connection_callback_invalid"},
      {"no_refresh_token", "code=abc&state=$state", HttpReply{200, R"({"access_token":"a","expires_in":5})"},
       "connection_token_exchange_failed"},
      {"empty_refresh_token", "code=abc&state=$state",
       HttpReply{200, R"({"access_token":"a","refresh_token":"","expires_in":5})"}, "connection_token_exchange_failed"},
      {"exchange_unreachable", "code=abc&state=$state", std::unexpected(TransportFailure{}),
       "connection_temporarily_unavailable"},
  };
  // The cases share one store: the record written above must survive all four sign-ins in turn.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.token_reply = c.token;
    auto r = run(request("conn", browser(c.callback)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(cancel_.empty());
    auto stored = read_stored_connection_sync("conn", *store_);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(**stored, earlier);
  }
}

// Callbacks another page sends first, without the flow's state (one with no
// state, one guessing it, a guessed refusal), each get the failure page; the
// flow keeps waiting and connects with its own.
TEST_F(ConnectionFlow, ForeignCallbacksDoNotEndTheFlowAndItsOwnConnects) {
  auto r = run(
      request("conn", browser(std::vector<std::string>{"code=abc", "code=x&state=guess",
                                                       "error=access_denied&state=guess", "code=c7&state=$state"})));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["connected"], true);
  // One exchange, with the flow's own code: "abc" and "x" from the foreign callbacks never reached
  // the provider.
  ASSERT_EQ(provider_.forms.size(), 1u);
  EXPECT_EQ(provider_.forms[0][2], (std::pair<std::string, std::string>{"code", "c7"}));
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  ASSERT_EQ(pages_.size(), 5u);
  // Page 0 is the icon's 404, pages 1 to 3 answer the foreign callbacks, and page 4 is the flow's
  // own.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(pages_[i].status, 400) << i;
    EXPECT_NE(pages_[i].body.find("Connection failed"), std::string::npos) << i;
  }
  EXPECT_EQ(pages_[4].status, 200);
}

TEST_F(ConnectionFlow, UserinfoFailureStillConnectsWithoutAccount) {
  // Three ways to fail: a refusing status, a body that is not JSON, and no reply. None may undo
  // the connection, because the tokens have already been obtained.
  for (auto reply : {std::expected<HttpReply, TransportFailure>(HttpReply{401, "{}"}),
                     std::expected<HttpReply, TransportFailure>(HttpReply{200, "not json"}),
                     std::expected<HttpReply, TransportFailure>(std::unexpected(TransportFailure{}))}) {
    provider_.userinfo_reply = reply;
    provider_.token_reply = HttpReply{200, R"({"access_token":"a","refresh_token":"r","expires_in":5})"};
    auto r = run(request("conn", browser("code=abc&state=$state")));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["connected"], true);
    EXPECT_FALSE(r->contains("account"));
    auto stored = read_stored_connection_sync("conn", *store_);
    EXPECT_TRUE((*stored)->scopes.empty());  // no scopes in the reply: none substituted
  }
}

// An account id or name far past a real one is left out, as one the
// provider did not send: it reaches neither the page nor the vault, and the
// account connects with what else it named.
TEST_F(ConnectionFlow, AnAccountIdOrNameFarPastARealOneIsLeftOut) {
  // One byte past the bound is the shortest text that must be dropped; the first case below has an
  // id of exactly the bound, which must be kept.
  const std::string long_text(kAccountTextBytes + 1, 'n');
  struct Case {
    const char* name;
    std::string userinfo;
    // Chooses the check: null expects no account, the words "id and name" stand for an id too long
    // to spell out, and other text is the exact JSON expected.
    const char* account;  // the page's "account", or none
  };
  const Case cases[] = {
      {"both at the bound",
       R"({"sub":")" + std::string(kAccountTextBytes, 'i') + R"(","preferred_username":"builder"})", "id and name"},
      {"a name past it", R"({"sub":12345,"preferred_username":")" + long_text + R"("})", R"({"id":"12345"})"},
      {"both past it", R"({"sub":")" + long_text + R"(","preferred_username":")" + long_text + R"("})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.userinfo_reply = HttpReply{200, c.userinfo};
    provider_.token_reply = HttpReply{200, R"({"access_token":"a","refresh_token":"r","expires_in":5})"};
    auto r = run(request("conn", browser("code=abc&state=$state")));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["connected"], true);
    auto stored = read_stored_connection_sync("conn", *store_);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    if (c.account == nullptr) {
      EXPECT_FALSE(r->contains("account"));
      EXPECT_FALSE((*stored)->account_id || (*stored)->account_name);
    } else if (std::string_view(c.account) == "id and name") {
      EXPECT_EQ((*r)["account"]["id"].get<std::string>().size(), kAccountTextBytes);
      EXPECT_EQ((*stored)->account_name, "builder");
    } else {
      EXPECT_EQ((*r)["account"].dump(), c.account);
      EXPECT_FALSE((*stored)->account_name);
    }
  }
}

TEST_F(ConnectionFlow, PreconditionsAnswerTheirTextWithoutWarning) {
  // The counter may already hold warnings from earlier tests in this process, so the difference is
  // checked and not the value.
  const auto before = reported_warning_count();
  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {"Conn", "invalid plugin id"},
      {"absent", "Plugin is not installed or its manifest is invalid"},
      {"plain", "Plugin does not declare a connection"},
  };
  // Each id gets one check further than the one before: "Conn" fails as an id, "absent" is well
  // formed but not installed, and "plain" is installed but declares no connection.
  for (const auto& c : cases) {
    auto r = run(request(c.id, browser("")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "connection_precondition_failed");
    EXPECT_EQ(r.error().message, c.message);
  }
  auto no_store = request("conn", browser(""));
  // The store is judged last, so its text can only surface with a plugin that passes the earlier
  // checks.
  no_store.store = std::unexpected(std::string("The secret store is locked."));
  auto r = run(std::move(no_store));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The secret store is locked.");
  EXPECT_EQ(reported_warning_count(), before);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ConnectionFlow, CancelAndTimeOutEndTheWaitAndStopTheListener) {
  // Time stands still under this clock until `advance`, so the five-minute limit is tested without
  // waiting for it.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  std::uint16_t port = 0;
  // Opens nothing and sends no callback, so the flow has to end by time or by cancel. It keeps the
  // port for the check that the listener closed.
  auto silent = [&](const std::string& url) -> std::expected<void, std::string> {
    port = redirect_port(url);
    return {};
  };
  // The flow's own wait: a task an earlier case of this process left may
  // sleep on the clock as well.
  const auto timeout_at = clock.now() + kCallbackWait;
  // Spawned, not passed to `run`: the test thread must stay free to move the clock while the flow
  // waits.
  auto timing = async_runtime().spawn(start_connection(request("conn", silent)));
  // The flow must be asleep on its deadline before the clock moves. Advanced earlier, it would
  // compute its limit from the later time and outlast the 300 seconds.
  ASSERT_TRUE(clock.wait_for_deadline(timeout_at, timeout_at));
  // 299 seconds leave the flow waiting and one more makes exactly 300, which pins the limit from
  // both sides.
  clock.advance(std::chrono::seconds(299));
  EXPECT_FALSE(timing.is_finished());
  clock.advance(std::chrono::seconds(1));
  auto timed = async_runtime().block_on(timing.join());
  // The outer layers say that the runtime and the task finished; the innermost value is the
  // sign-in's own result, which must be the failure.
  ASSERT_TRUE(timed.has_value() && timed->has_value());
  ASSERT_FALSE(timed->value().has_value());
  EXPECT_EQ(timed->value().error().code, "connection_timeout");
  EXPECT_EQ(timed->value().error().message, "Plugin connection flow timed out after 5 minutes");
  EXPECT_TRUE(cancel_.empty());

  // Computed anew, because the clock now stands 300 seconds later than at the first deadline.
  const auto second_timeout_at = clock.now() + kCallbackWait;
  auto waiting = async_runtime().spawn(start_connection(request("conn", silent)));
  ASSERT_TRUE(clock.wait_for_deadline(second_timeout_at, second_timeout_at));
  cancel_.cancel();
  auto cancelled = async_runtime().block_on(waiting.join());
  ASSERT_TRUE(cancelled.has_value() && cancelled->has_value());
  ASSERT_FALSE(cancelled->value().has_value());
  EXPECT_EQ(cancelled->value().error().code, "connection_cancelled");
  // Polled, since the listener may close slightly after the sign-in has returned its result.
  EXPECT_TRUE(test_support::eventually([&] { return fetch(port, "GET", "/callback").status == 0; }));

  // A cancel before the sign-in waits is kept: it ends as cancelled at once.
  auto early = request("conn", [&](const std::string&) -> std::expected<void, std::string> {
    // Runs inside the opener, before the flow has begun to wait for a callback.
    cancel_.cancel();
    return {};
  });
  // This opener does not add to `opened_`, so `run` returns without probing the port.
  auto r = run(std::move(early));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "connection_cancelled");
}

}  // namespace
}  // namespace app_lib::core::plugins::connection
