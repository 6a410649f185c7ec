#include "vorn-transport/src/auth/oidc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_authentication.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/raw_http_server.h"
#include "tests/support/free_port.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-transport/src/auth/exchange_test_hooks.h"
#include "vorn-transport/src/auth/oidc/discovery.h"
#include "vorn-transport/src/auth/oidc/provider.h"
#include "vorn-transport/src/auth/oidc_test_hooks.h"

namespace vorn_transport::auth::oidc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using traits::LoginToken;
using vorn_base::log::Level;
namespace leaf = vorn_base::error;

// In seconds, as a JWT's exp claim is. Expiry times in the results are in milliseconds, so the
// tests compare them with kLaterS * 1000 = 3,000,000,000,000, which needs the 64-bit type.
constexpr uint64_t kLaterS = 3'000'000'000;  // 2065
// The colon is deliberate: it has to be sent as %3A, or it could be taken for the colon that
// separates id and secret in Basic credentials. The fixture's destructor also searches the log for
// this text.
constexpr std::string_view kSecret = "p:q-very-secret";

// Blocks the test thread until the coroutine has finished on the core runtime. The value() call
// unwraps only the runtime's own result; a protocol failure stays inside T for the test to
// inspect. Since it waits, a route may capture the test's locals by reference.
template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

// Members of `extra` are written after the defaults and so replace them or add to them: {"name":
// "Alice A"} adds a claim, while {"exp": 1} would override the expiry. An empty `user` gives a
// token with an empty sub, which one test needs.
std::string access_jwt(const std::string& user, json extra = json::object()) {
  json claims = {{"iss", "https://id.example.org"}, {"sub", user}, {"aud", "vorn"}, {"exp", kLaterS}};
  for (auto& [k, v] : extra.items()) claims[k] = v;
  return test_fakes::sign_jwt(claims);
}

// The body is serialized here, so it cannot hold repeated members or malformed JSON; tests that
// need those write the body as raw text instead.
fakes::Reply json_reply(unsigned status, const json& body) {
  return fakes::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// Returns the value still form-encoded. The name is matched together with its "=", so "client"
// does not match "client_id=x". A field that is present but empty gives "", which the "<absent>"
// marker keeps apart from a missing one. With repeated names the first one counts.
std::string form_value(const std::string& body, const std::string& name) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "<absent>";
}

// An identity provider on 127.0.0.1: a discovery document naming its own
// endpoints, and per-path replies the test scripts.
class FakeProvider {
 public:
  // A scripted route is looked up first, so a test can replace even the discovery document's
  // answer; after that comes the default document, then a 404. The query is cut off before the
  // lookup.
  FakeProvider() {
    service_.set_responder([this](const fakes::ReceivedRequest& request) {
      std::string path = request.target.substr(0, request.target.find('?'));
      std::function<fakes::Reply(const fakes::ReceivedRequest&)> reply;
      {
        // The reply function is copied out and called after the lock is released. A route may
        // itself call document(), as the concurrent discovery test does, and that takes the same
        // non-recursive mutex; calling it under the lock would deadlock. A slow route would also
        // hold up the others.
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      if (reply) return reply(request);
      if (path == "/.well-known/openid-configuration") return json_reply(200, document());
      return fakes::Reply{.status = 404, .body = "no route"};
    });
    // Every endpoint sits on the fake's own port, so the document names the issuer exactly as the
    // tests pass it to discovery, and the endpoints share its origin. The port comes from
    // service_, which as the last member is already constructed when this body runs.
    document_ = {{"issuer", issuer()},
                 {"token_endpoint", issuer() + "/token"},
                 {"jwks_uri", issuer() + "/jwks"},
                 {"device_authorization_endpoint", issuer() + "/device"},
                 {"revocation_endpoint", issuer() + "/revoke"}};
  }

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }
  std::string endpoint() const { return "oidc+" + issuer(); }
  // Replaces an earlier route for the same path, which lets a test change the answer between two
  // calls. Whatever the function captures by reference must outlive the last request to that path.
  void route(const std::string& path, std::function<fakes::Reply(const fakes::ReceivedRequest&)> reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  // Takes effect for the next fetch only; a document that discovery has already cached for this
  // issuer is not replaced.
  void set_document(json document) {
    std::lock_guard lock(mu_);
    document_ = std::move(document);
  }
  // Returns a copy made under the lock, so that a test can edit it and hand it back through
  // set_document while the server goes on answering.
  json document() const {
    std::lock_guard lock(mu_);
    return document_;
  }
  // Compares the whole request target, query included, whereas the responder ignores the query
  // when it looks up a route. A request sent with an unexpected query is therefore answered but
  // not listed here.
  std::vector<fakes::ReceivedRequest> requests(const std::string& path) const {
    std::vector<fakes::ReceivedRequest> out;
    for (auto& r : service_.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }
  // Sets neither a resource template nor a scope template, nor a separate exchange issuer. With
  // these settings a repository exchange returns the login token itself; tests that want a request
  // sent must set a template.
  types::Oidc settings() const { return types::Oidc{.issuer = issuer(), .client_id = "quorrel-cli"}; }

 private:
  // Mutable so that the const document() can lock it. The responder and the test thread both use
  // the two members below.
  mutable std::mutex mu_;
  json document_;                                                                             // guarded by mu_
  std::map<std::string, std::function<fakes::Reply(const fakes::ReceivedRequest&)>> routes_;  // guarded by mu_
  // Last, so that it stops serving before the routes it reads are destroyed.
  fakes::FakeCrashService service_;
};

// Gives each test an empty discovery cache, a fresh HTTP client, one fake provider and a log
// capture. Tests that count fetches or cached issuers depend on that empty start.
class OidcTest : public ::testing::Test {
 protected:
  OidcTest() {
    // The filter is opened to the lowest level so that the search for secrets in the destructor
    // sees the trace lines too, not just warnings.
    vorn_base::log::set_filter(Level::Trace);
    test_hooks::reset_http_client();
    test_hooks::reset_discovery_cache();
  }
  // Resets again so that short time limits or cached documents do not reach the next test. The
  // body runs before the members are destroyed, so logs_ can still be read.
  ~OidcTest() override {
    test_hooks::reset_http_client();
    test_hooks::reset_discovery_cache();
    // No line of the whole test may carry a secret or a token.
    for (const auto& record : logs_.records()) {
      EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;
      // A JWT begins with the Base64url form of a JSON object's opening brace and quote, which is
      // "eyJ"; searching for it catches any of the signed tokens without knowing their text.
      EXPECT_EQ(record.message.find("eyJ"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("refresh-secret"), std::string::npos) << record.message;
    }
  }

  // The target must match exactly while the text may stand anywhere in the message, so a caller
  // can leave out the varying tail, such as a system error.
  bool logged(std::string_view target, std::string_view text) const {
    for (const auto& record : logs_.records())
      if (record.target == target && record.message.find(text) != std::string::npos) return true;
    return false;
  }

  vorn_base::testing::LogCapture logs_;
  FakeProvider provider_;
};

// --- forms ----------------------------------------------------------------------------------

TEST(OidcForms, EncodingAndBasicCredentials) {
  // This is form encoding, not plain percent encoding: the space turns into "+" and the colon into
  // %3A. Fields keep the order given, which the tests that compare whole bodies rely on.
  EXPECT_EQ(encode_form({{"client_id", "a b"}, {"client_secret", "p:q"}}), "client_id=a+b&client_secret=p%3Aq");
  EXPECT_EQ(encode_form({{"grant_type", std::string(kDeviceCodeGrant)}, {"device_code", "dc"}, {"client_id", "id"}}),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dc&client_id=id");
  // Id and secret are form-encoded before they are joined, so "a b" and "p:q" give a+b:p%3Aq and
  // the one bare colon is the separator. Encoding after joining would lose that.
  EXPECT_EQ(basic_authorization("a b", "p:q"), "Basic YStiOnAlM0Fx");
  // An origin is reduced to a comparable form: scheme and host in lower case, the default port 443
  // dropped, path and query removed. A port that is not the default stays, as the next line shows.
  EXPECT_EQ(origin_of("HTTPS://Id.Example.org:443/x?y"), "https://id.example.org");
  EXPECT_EQ(origin_of("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");

  // Empty scopes are dropped and the rest keep their order. "offline_access" is added at the end
  // only when it is not listed, so the second row has it once and in its own place; an empty list
  // still asks for it.
  const struct {
    std::vector<std::string> scopes;
    std::string expected;
  } kScopes[] = {
      {{"openid", "", "profile"}, "openid profile offline_access"},
      {{"offline_access", "openid"}, "offline_access openid"},
      {{}, "offline_access"},
  };
  for (const auto& c : kScopes) EXPECT_EQ(device_scope(c.scopes), c.expected);
}

TEST(OidcForms, ExcerptAndPermittedUrls) {
  // The limit is 512 characters and includes the 512th; one more brings the cut and the note with
  // the total.
  EXPECT_EQ(body_excerpt(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(body_excerpt(std::string(513, 'a')), std::string(512, 'a') + "\u2026 (513 bytes total)");
  // Each of these characters takes two bytes in UTF-8. The excerpt keeps 512 characters, which is
  // 1024 bytes, while the total in the note counts bytes: 513 * 2 = 1026. A cut by bytes would
  // stop after 256 characters.
  std::string wide;
  for (int i = 0; i < 513; ++i) wide += "\u00e9";
  EXPECT_EQ(body_excerpt(wide), wide.substr(0, 1024) + "\u2026 (1026 bytes total)");

  // The flag opens plain http for loopback hosts only: "localhost" in any letter case and
  // addresses such as 127.0.0.2. It does not help http to another host or another scheme, and
  // credentials inside an https URL rule it out.
  const struct {
    const char* url;
    bool loopback_allowed;
    bool permitted;
  } kUrls[] = {
      {"https://id.example.org/x", false, true}, {"https://user:pw@id.example.org/", false, false},
      {"http://localhost:8080/cb", true, true},  {"http://localhost:8080/cb", false, false},
      {"http://127.0.0.2/", true, true},         {"http://id.example.org/", true, false},
      {"ftp://id.example.org/", true, false},    {"http://LOCALHOST/", true, true},
  };
  for (const auto& c : kUrls) EXPECT_EQ(is_permitted_url(c.url, c.loopback_allowed), c.permitted) << c.url;
}

// Pins what the body parsers refuse or let pass. A repeated member is an error rather than the
// last one winning, a negative lifetime is an error, a null optional member reads as absent, and
// an unknown member is ignored.
TEST(OidcForms, DocumentsAreStrict) {
  EXPECT_FALSE(parse_token_response(R"({"access_token":"a","access_token":"b","token_type":"Bearer"})"));
  EXPECT_FALSE(parse_token_response(R"({"token_type":"Bearer"})"));
  EXPECT_FALSE(parse_token_response(R"({"access_token":"a","token_type":"Bearer","expires_in":-1})"));
  auto ok = parse_token_response(R"({"access_token":"a","token_type":"Bearer","scope":null,"other":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->scope);
  // The array form: every member's value in the listed order.
  auto listed = parse_token_response(R"(["a","Bearer",3600,"r",null,null,"openid",null])");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->refresh_token, "r");
  EXPECT_EQ(listed->expires_in, 3600u);
  // The array form has to carry a place for each member, null where there is no value. This one is
  // refused although both required values are there.
  EXPECT_FALSE(parse_token_response(R"(["a","Bearer"])"));
  // The array has six places for this type, with expires_in as the fifth; the nulls stand for
  // optional members.
  auto device = parse_authorization_response(R"(["dc","UC","https://x.test/v",null,600,null])");
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->expires_in, 600u);
  auto exchanged = parse_exchange_response(R"(["t",null,"Bearer"])");
  ASSERT_TRUE(exchanged) << exchanged.error();
  // Differs from the accepted array above only in its last entry, so the refusal comes from the
  // number standing where a string is required.
  EXPECT_FALSE(parse_exchange_response(R"(["t",null,7])"));
  auto refused = parse_error_response(R"({"error":"invalid_grant","error_description":""})");
  ASSERT_TRUE(refused);
  // An empty description counts as none, so the text is the bare code without a trailing colon.
  EXPECT_EQ(refused->describe(), "invalid_grant");
  const ErrorResponse described{.error = "e", .error_description = "d"};
  EXPECT_EQ(described.describe(), "e: d");
}

// Checks how a token response becomes a login token. Identity, name and access expiry come from
// the JWT's claims; only the refresh expiry is computed from the response and the clock.
TEST(OidcForms, LoginTokenFromTokenResponse) {
  // Fixes the clock at 1,000,000 ms so the refresh expiries can be stated exactly: a lifetime of
  // 3600 s gives 1,000,000 + 3,600,000 ms.
  exchange::test_hooks::set_wall_clock([] { return uint64_t{1'000'000}; });
  const std::string access = access_jwt("alice", {{"name", "Alice A"}});
  // A refresh expiry of 0 comes from a zero lifetime and equally from a missing refresh token,
  // even if a lifetime is given. With both lifetime members set, refresh_token_expires_in wins:
  // 1,000,000 + 10 * 1000 = 1,010,000. A lifetime too large for the sum is held at INT64_MAX
  // instead of wrapping to a small number. The token types also show that "Bearer" is compared
  // without regard to case.
  const struct {
    const char* name;
    TokenResponse response;
    uint64_t refresh_expires;
  } kCases[] = {
      {"zero lifetime",
       {.access_token = access, .token_type = "BEARER", .refresh_token = "r", .refresh_token_expires_in = 0},
       0},
      {"refresh_expires_in",
       {.access_token = access, .token_type = "bearer", .refresh_token = "r", .refresh_expires_in = 3600},
       1'000'000 + 3'600'000},
      {"both: the first wins",
       {.access_token = access,
        .token_type = "Bearer",
        .refresh_token = "r",
        .refresh_token_expires_in = 10,
        .refresh_expires_in = 3600},
       1'010'000},
      {"no refresh token", {.access_token = access, .token_type = "Bearer", .refresh_expires_in = 3600}, 0},
      {"saturates",
       {.access_token = access, .token_type = "Bearer", .refresh_token = "r", .refresh_expires_in = UINT64_MAX},
       uint64_t(INT64_MAX)},
  };
  for (const auto& c : kCases) {
    auto token = authentication_token(c.response);
    ASSERT_TRUE(token) << c.name << ": " << token.error().to_string();
    EXPECT_EQ(token->refresh_expires_at_ms, c.refresh_expires) << c.name;
    EXPECT_EQ(token->identity, "alice");
    EXPECT_EQ(token->name, "Alice A");
    // None of the responses states expires_in, so this value can only come from the token's exp
    // claim, turned into milliseconds.
    EXPECT_EQ(token->expires_at_ms, kLaterS * 1000);
  }
  // Gives the clock back, because the override is not tied to this test's lifetime. The checks
  // below look at names and errors only and do not need a fixed time.
  exchange::test_hooks::set_wall_clock(nullptr);

  // The id token is asked for the name before the access token: its preferred_username "ally" wins
  // over the access token's "Alice A". An id token that cannot be read is passed over, and the
  // access token supplies the name, so a bad one does not fail the login.
  auto id_first = authentication_token({.access_token = access,
                                        .token_type = "Bearer",
                                        .id_token = access_jwt("alice", {{"preferred_username", "ally"}})});
  ASSERT_TRUE(id_first);
  EXPECT_EQ(id_first->name, "ally");
  auto bad_id = authentication_token({.access_token = access, .token_type = "Bearer", .id_token = "not-a-jwt"});
  ASSERT_TRUE(bad_id);
  EXPECT_EQ(bad_id->name, "Alice A");

  // The access token itself is the valid one used above, so the type alone causes this refusal.
  auto dpop = authentication_token({.access_token = access, .token_type = "DPoP"});
  ASSERT_FALSE(dpop);
  EXPECT_EQ(dpop.error().to_string(), "OIDC token endpoint issued a token of type 'DPoP'; only Bearer is supported");
  auto opaque = authentication_token({.access_token = "opaque", .token_type = "Bearer"});
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().to_string(), "OIDC access token is not a JWT carrying the standard claims");
  // The signature and the other claims are in order here, but an empty sub leaves the login
  // without an identity, and that is refused instead of yielding a nameless login.
  auto no_one = authentication_token({.access_token = access_jwt(""), .token_type = "Bearer"});
  ASSERT_FALSE(no_one);
  EXPECT_EQ(no_one.error().to_string(),
            "OIDC access token names no one: its identity claim 'sub' is empty, null or not a string");
}

// --- HTTP policy ------------------------------------------------------------------------------

TEST_F(OidcTest, SameOriginRedirectsUpToTenThenTooMany) {
  for (int i = 0; i < 11; ++i) {
    provider_.route("/hop" + std::to_string(i), [i](const fakes::ReceivedRequest&) {
      return fakes::Reply{.status = 307, .headers = {{"Location", "/hop" + std::to_string(i + 1)}}};
    });
  }
  // Replaces the redirect that the loop set for /hop10, which ends the chain after ten steps.
  provider_.route("/hop10", [](const fakes::ReceivedRequest&) { return json_reply(200, {{"ok", true}}); });
  auto ten = run(post_form("token request", provider_.issuer() + "/hop0", {{"a", "b"}}, std::nullopt));
  ASSERT_TRUE(ten) << ten.error().error.to_string();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(form_value(provider_.requests("/hop10").at(0).body, "a"), "b");  // 307 keeps the form

  provider_.route("/hop11", [](const fakes::ReceivedRequest&) { return json_reply(200, {{"ok", true}}); });
  provider_.route("/hop10", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 307, .headers = {{"Location", "/hop11"}}};
  });
  auto eleven = run(post_form("token request", provider_.issuer() + "/hop0", {}, std::nullopt));
  ASSERT_FALSE(eleven);
  // `sent` tells whether the form may have reached a server. It did here, so the flag is true
  // although no usable answer came back.
  EXPECT_TRUE(eleven.error().sent);
  EXPECT_EQ(eleven.error().error.to_string(), "token request: too many redirects");
}

// The target differs from the first URL only by port and path, and a different port is a different
// origin. The redirect is not followed, so the form does not travel there, and the 302 itself is
// handed back as a successful answer for the caller to judge.
TEST_F(OidcTest, CrossOriginRedirectComesBackAsIs) {
  provider_.route("/away", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 302, .headers = {{"Location", "http://127.0.0.1:9/elsewhere"}}};
  });
  auto answer = run(post_form("token request", provider_.issuer() + "/away", {}, std::nullopt));
  ASSERT_TRUE(answer) << answer.error().error.to_string();
  EXPECT_EQ(answer->status, 302);
}

// The limit is inclusive: 1,048,576 bytes are read in full and one byte more is an error.
TEST_F(OidcTest, BodyCapAtOneMebibyte) {
  provider_.route("/exact",
                  [](const fakes::ReceivedRequest&) { return fakes::Reply{.body = std::string(kBodyLimit, 'x')}; });
  provider_.route("/over",
                  [](const fakes::ReceivedRequest&) { return fakes::Reply{.body = std::string(kBodyLimit + 1, 'x')}; });
  auto exact = run(post_form("token request", provider_.issuer() + "/exact", {}, std::nullopt));
  ASSERT_TRUE(exact) << exact.error().error.to_string();
  EXPECT_EQ(exact->body.size(), kBodyLimit);
  // Stated by its length, and found while streaming a body that states none.
  fakes::RawHttpServer unstated("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kBodyLimit + 1, 'x'));
  for (const std::string& url : {provider_.issuer() + "/over", unstated.url("/token")}) {
    // Both servers give the same error. The first body can be refused from its stated length; the
    // raw reply has no Content-Length and ends when the connection closes, so the excess shows
    // only by counting bytes as they arrive.
    auto over = run(post_form("token request", url, {}, std::nullopt));
    ASSERT_FALSE(over) << url;
    EXPECT_TRUE(over.error().sent);
    EXPECT_EQ(over.error().error.to_string(), "OIDC token request response exceeds 1048576 bytes");
  }
}

// Separates failures after the request went out from those before. The error kind is Disconnected
// for both the stall and the refused connection, so the `sent` flag is what tells them apart.
TEST_F(OidcTest, StallAndRefusedConnection) {
  // Both limits lie far below the 30 s stall, so the request ends by running out of time and the
  // test stays short.
  test_hooks::set_http_limits(2s, 300ms);
  provider_.route("/stall", [](const fakes::ReceivedRequest&) { return fakes::Reply{.delay_before_headers = 30s}; });
  auto stalled = run(post_form("token request", provider_.issuer() + "/stall", {}, std::nullopt));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().error.is<leaf::Disconnected>()) << stalled.error().error.to_string();
  EXPECT_TRUE(stalled.error().sent);

  // A port that was just found free has no listener, so the connection is refused before a byte of
  // the form is written.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/token";
  auto nobody = run(post_form("token request", refused, {}, std::nullopt));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().error.is<leaf::Disconnected>());
  EXPECT_FALSE(nobody.error().sent);
  // The doubled word is expected: the label passed in is "token request", and the log text adds
  // "request failed" after it.
  EXPECT_TRUE(logged(kTarget, "OIDC token request request failed: "));

  // A line break cannot stand in a header value, so the request fails on this side and `sent`
  // stays false, although the server is up.
  auto bad_header = run(post_form("token request", provider_.issuer(), {}, std::string("Bearer a\nb")));
  ASSERT_FALSE(bad_header);
  EXPECT_FALSE(bad_header.error().sent);
}

// Pins how status and body decide the result. A 5xx is reported by its status even when the body
// is a well-formed OAuth error; a 4xx with such a body counts as an answer, returned as
// ErrorResponse inside a successful result; a 4xx with another body falls back to the status; a
// 2xx must parse as the requested type.
TEST_F(OidcTest, TokenRequestStatusesAndBodies) {
  const struct {
    const char* name;
    fakes::Reply reply;
    std::string expected;  // empty: an OAuth error answer
  } kCases[] = {
      {"5xx HTML", {.status = 500, .body = "<html>oops</html>"}, "OIDC token request answered HTTP 500"},
      {"5xx OAuth body", json_reply(503, {{"error", "invalid_grant"}}), "OIDC token request answered HTTP 503"},
      {"4xx HTML", {.status = 400, .body = "<html>bad</html>"}, "OIDC token request answered HTTP 400"},
      {"4xx OAuth body", json_reply(400, {{"error", "invalid_grant"}}), ""},
      {"2xx without access_token", json_reply(200, {{"token_type", "Bearer"}}),
       "reading the identity provider's response: missing field `access_token`"},
      {"2xx with duplicate members",
       {.status = 200, .body = R"({"access_token":"a","token_type":"Bearer","token_type":"DPoP"})"},
       "reading the identity provider's response: "},
  };
  for (const auto& c : kCases) {
    provider_.route("/token", [&](const fakes::ReceivedRequest&) { return c.reply; });
    auto answer = run(request<TokenResponse>("token request", provider_.issuer() + "/token", {}));
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(std::get<ErrorResponse>(*answer).error, "invalid_grant");
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    // Compared as a prefix because the row with repeated members leaves the parser's own wording
    // open.
    EXPECT_TRUE(answer.error().to_string().starts_with(c.expected)) << c.name << ": " << answer.error().to_string();
  }
}

// The same parsing rules as in the direct parser tests, now seen through request(): a refused body
// has to come out as an error that says the provider's response could not be read. Null for
// expires_in reads as absent, while a string or a fraction is refused and not converted.
TEST_F(OidcTest, TheTokenStepReadsBothFormsAndRefusesMalformedAnswers) {
  const struct {
    const char* name;
    fakes::Reply reply;
    bool accepted;
  } kCases[] = {
      {"only the required members", {.status = 200, .body = R"({"access_token":"a","token_type":"Bearer"})"}, true},
      {"array form", {.status = 200, .body = R"(["a","Bearer",60,"r",null,null,"openid",null])"}, true},
      {"array form too short", {.status = 200, .body = R"(["a"])"}, false},
      {"an extra member", {.status = 200, .body = R"({"access_token":"a","token_type":"Bearer","foo":1})"}, true},
      {"expires_in null",
       {.status = 200, .body = R"({"access_token":"a","token_type":"Bearer","expires_in":null})"},
       true},
      {"expires_in a string",
       {.status = 200, .body = R"({"access_token":"a","token_type":"Bearer","expires_in":"60"})"},
       false},
      {"expires_in a fraction",
       {.status = 200, .body = R"({"access_token":"a","token_type":"Bearer","expires_in":1.5})"},
       false},
      {"access_token twice",
       {.status = 200, .body = R"({"access_token":"a","access_token":"b","token_type":"x"})"},
       false},
      {"trailing characters", {.status = 200, .body = R"({"access_token":"a","token_type":"Bearer"} x)"}, false},
  };
  for (const auto& c : kCases) {
    provider_.route("/token", [&](const fakes::ReceivedRequest&) { return c.reply; });
    auto answer = run(request<TokenResponse>("token request", provider_.issuer() + "/token", {}));
    EXPECT_EQ(answer.has_value(), c.accepted) << c.name;
    if (answer) {
      ASSERT_TRUE(std::holds_alternative<TokenResponse>(*answer)) << c.name;
      EXPECT_EQ(std::get<TokenResponse>(*answer).access_token, "a") << c.name;
    } else {
      // The common prefix shows that the failure lies in the body, not in the status, which is 200
      // for every row.
      EXPECT_TRUE(answer.error().to_string().starts_with("reading the identity provider's response: ")) << c.name;
    }
  }

  // A 400 without an OAuth error body is the status, whatever the body.
  provider_.route("/token", [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 400, .body = ""}; });
  auto empty = run(request<TokenResponse>("token request", provider_.issuer() + "/token", {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "OIDC token request answered HTTP 400");

  // A device authorization answer needs expires_in but not interval.
  provider_.route("/device", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{
        .status = 200,
        .body = R"({"device_code":"d","user_code":"U","verification_uri":"https://v.test","expires_in":600})"};
  });
  auto device = run(request<AuthorizationResponse>("device authorization", provider_.issuer() + "/device", {}));
  ASSERT_TRUE(device) << device.error().to_string();
  // The absence is passed on as it is; the default polling interval is filled in later by
  // start_auth_session.
  EXPECT_FALSE(std::get<AuthorizationResponse>(*device).interval);
  provider_.route("/device", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 200,
                        .body = R"({"device_code":"d","user_code":"U","verification_uri":"https://v.test"})"};
  });
  auto no_expiry = run(request<AuthorizationResponse>("device authorization", provider_.issuer() + "/device", {}));
  EXPECT_FALSE(no_expiry);
}

// --- discovery ---------------------------------------------------------------------------------

TEST_F(OidcTest, DiscoveryFetchesTheWellKnownDocumentOnceForConcurrentCallers) {
  // Atomic because the server's side increments it while the test thread reads it.
  std::atomic<int> fetches{0};
  provider_.route("/.well-known/openid-configuration", [&](const fakes::ReceivedRequest&) {
    ++fetches;
    // The delay keeps the first fetch open long enough for the second caller to arrive while it is
    // still running. Without it the second might simply find the finished document in the cache,
    // which would not test the sharing.
    return fakes::Reply{.status = 200, .body = provider_.document().dump(), .delay_before_headers = 200ms};
  });
  // Both calls are spawned before either is joined; awaiting them one after the other would run
  // them in turn. The issuer is taken by value so that the coroutine's own frame keeps it alive.
  auto both = [](std::string issuer) -> boost::asio::awaitable<bool> {
    auto a = discovery::discover(issuer);
    auto b = discovery::discover(issuer);
    auto handle_a = vorn_base::runtime::core_runtime().spawn(std::move(a));
    auto handle_b = vorn_base::runtime::core_runtime().spawn(std::move(b));
    auto first = co_await handle_a.join();
    auto second = co_await handle_b.join();
    // Each join has an outer result from the runtime and an inner one from discovery; both layers
    // must hold a value for both callers before the documents are compared.
    co_return first&& second&&* first&&* second && first->value() == second->value();
  };
  EXPECT_TRUE(run(both(provider_.issuer())));
  EXPECT_EQ(fetches.load(), 1);
  auto again = run(discovery::discover(provider_.issuer()));
  ASSERT_TRUE(again);
  EXPECT_EQ(fetches.load(), 1);
  // The listing matches the exact target, so this also fixes the path that is appended to the
  // issuer.
  EXPECT_EQ(provider_.requests("/.well-known/openid-configuration").size(), 1u);
}

TEST_F(OidcTest, DiscoveryRefusals) {
  // Plain http is refused for this host, while the fakes' issuers are plain http as well and pass
  // because they are on loopback.
  auto insecure = run(discovery::discover("http://id.example.org"));
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().to_string(), "OIDC issuer 'http://id.example.org' does not use https");
  // An issuer with a query, a fragment or credentials is refused as a URL, and the message leaves
  // the URL out, so the password in the third one does not end up in an error text.
  for (const char* bad : {"https://id.example.org/?q=1", "https://id.example.org/#f", "https://u:p@id.example.org/"}) {
    auto refused = run(discovery::discover(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Invalid OIDC issuer URL") << bad;
  }
  // Refused issuers take no place in the cache.
  EXPECT_EQ(discovery::cached_issuers(), 0u);

  json mismatch = provider_.document();
  // The issuer in the document must equal the requested one byte for byte; a trailing slash is
  // enough to fail, even though both point at the same server.
  mismatch["issuer"] = provider_.issuer() + "/";
  provider_.set_document(mismatch);
  auto wrong = run(discovery::discover(provider_.issuer()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "OIDC discovery document from '" + provider_.issuer() + "' names the issuer '" + provider_.issuer() + "/'");
  // A failure is not remembered: the next call asks again.
  provider_.route("/.well-known/openid-configuration",
                  [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 503, .body = "down"}; });
  auto status = run(discovery::discover(provider_.issuer()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "OIDC discovery for '" + provider_.issuer() + "' answered HTTP 503");
  // One request for the mismatched document and one for the 503. Had the first failure been
  // cached, the second call would have sent nothing.
  EXPECT_EQ(provider_.requests("/.well-known/openid-configuration").size(), 2u);
}

// What each member of a discovery document may hold. An optional member that
// is JSON null reads as absent; any other type than its own makes the
// document malformed, as a missing required member or a repeated one does.
TEST(DiscoveryDocument, EachMemberReadsOnlyAsItsOwnType) {
  // The three required members without the surrounding braces. Each row's text starts with a comma
  // and is appended, so raw JSON, including a repeated member, can be built.
  const std::string base = R"("issuer":"https://id.example.org","token_endpoint":"https://id.example.org/t",)"
                           R"("jwks_uri":"https://id.example.org/k")";
  struct Row {
    const char* name;
    std::string members;
    const char* fault;  // empty: the document reads
  };
  const Row rows[] = {
      {"only the required members", "", ""},
      {"an optional endpoint that is null", R"(,"revocation_endpoint":null)", ""},
      {"the auth methods that are null", R"(,"token_endpoint_auth_methods_supported":null)", ""},
      {"an optional endpoint that is a number", R"(,"end_session_endpoint":7)",
       "field `end_session_endpoint` is integer `7`, expected a string"},
      {"an auth method that is a number", R"(,"token_endpoint_auth_methods_supported":["none",1])",
       "an entry of `token_endpoint_auth_methods_supported` is integer `1`, expected a string"},
      {"the auth methods as a string", R"(,"token_endpoint_auth_methods_supported":"none")",
       R"(field `token_endpoint_auth_methods_supported` is string "none", expected an array)"},
      {"a repeated member", R"(,"jwks_uri":"https://id.example.org/k2")", "duplicate field `jwks_uri`"},
  };
  for (const Row& row : rows) {
    auto document = discovery::parse_document("{" + base + row.members + "}");
    if (*row.fault == '\0') {
      ASSERT_TRUE(document) << row.name << ": " << document.error();
      // Holds for each accepted row, since those rows either leave the endpoint out or set it to
      // null; the two must look the same to the caller.
      EXPECT_FALSE(document->revocation_endpoint) << row.name;
      continue;
    }
    ASSERT_FALSE(document) << row.name;
    // Searched for as a part of the message, which may hold more text around the fault.
    EXPECT_NE(document.error().find(row.fault), std::string::npos) << row.name << ": " << document.error();
  }
  auto required_null = discovery::parse_document(R"({"issuer":null,"token_endpoint":"t","jwks_uri":"k"})");
  ASSERT_FALSE(required_null);
  EXPECT_NE(required_null.error().find("field `issuer` is null, expected a string"), std::string::npos)
      << required_null.error();
}

// Where post_form hands a cross-origin redirect back as an answer, discovery turns it into an
// error. The message names the target's origin only, without its path.
TEST_F(OidcTest, DiscoveryRejectsCrossOriginRedirectsAndInsecureEndpoints) {
  provider_.route("/.well-known/openid-configuration", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 302, .headers = {{"Location", "https://elsewhere.example.org/doc"}}};
  });
  auto moved = run(discovery::discover(provider_.issuer()));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), "OIDC discovery for '" + provider_.issuer() +
                                           "' was redirected to another origin, 'https://elsewhere.example.org'");

  // A second fake is needed because the well-known path of provider_ now answers with the
  // redirect, whatever its document says.
  FakeProvider other;
  json document = other.document();
  // On loopback an http endpoint would pass, as the fakes' other endpoints do, so it is the ftp
  // scheme that fails. The error's detail gives the member at fault, even though revocation is an
  // optional endpoint.
  document["revocation_endpoint"] = "ftp://127.0.0.1/revoke";
  other.set_document(document);
  auto insecure = run(discovery::discover(other.issuer()));
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().kind, discovery::DiscoveryError::Kind::InsecureEndpoint);
  EXPECT_EQ(insecure.error().detail, "revocation_endpoint");
}

// The cache holds 16 issuers and drops the one that was used longest ago, where a read from the
// cache counts as use.
TEST_F(OidcTest, SeventeenthIssuerEvictsTheLeastRecentlyUsed) {
  // Held by pointer because a FakeProvider cannot be moved: it owns a mutex, and its responder has
  // captured `this`. Each one has its own port and so is an issuer of its own.
  std::vector<std::unique_ptr<FakeProvider>> providers;
  for (int i = 0; i < 17; ++i) providers.push_back(std::make_unique<FakeProvider>());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(run(discovery::discover(providers[i]->issuer())));
  // This read moves issuer 0 to the recent end. The next new issuer, number 16, then pushes out
  // issuer 1; if only the order of insertion counted, issuer 0 would go.
  ASSERT_TRUE(run(discovery::discover(providers[0]->issuer())));  // now the second is the oldest
  ASSERT_TRUE(run(discovery::discover(providers[16]->issuer())));
  EXPECT_EQ(discovery::cached_issuers(), 16u);
  // Issuer 0 must be checked before issuer 1, because fetching issuer 1 again adds an entry to a
  // full cache and pushes out another.
  ASSERT_TRUE(run(discovery::discover(providers[0]->issuer())));
  EXPECT_EQ(providers[0]->requests("/.well-known/openid-configuration").size(), 1u);
  ASSERT_TRUE(run(discovery::discover(providers[1]->issuer())));
  EXPECT_EQ(providers[1]->requests("/.well-known/openid-configuration").size(), 2u);
}

// --- device login, client credentials, refresh, revocation -------------------------------------------

TEST_F(OidcTest, DeviceLoginForms) {
  types::Oidc settings = provider_.settings();
  // The empty entry must not leave a double blank in the scope field; the body checked below shows
  // it gone and offline_access added.
  settings.scopes = {"openid", "", "profile"};
  OidcAuthentication auth(settings);
  provider_.route("/device", [&](const fakes::ReceivedRequest&) {
    return json_reply(
        200,
        {{"device_code", "dc"}, {"user_code", "ABCD"}, {"verification_uri", "https://x.test/v"}, {"expires_in", 600}});
  });
  auto session = run(auth.start_auth_session(provider_.endpoint(), ""));
  ASSERT_TRUE(session) << session.error().to_string();
  // The scripted answer names no interval, so this is the default of 5 seconds.
  EXPECT_EQ(session->interval_seconds, 5u);
  EXPECT_EQ(session->verification_url, "https://x.test/v");
  EXPECT_EQ(provider_.requests("/device").at(0).body, "client_id=quorrel-cli&scope=openid+profile+offline_access");

  const struct {
    const char* error;
    std::string outcome;
  } kPolls[] = {
      {"authorization_pending", "Pending"},
      {"slow_down", "SlowDown"},
      {"access_denied", "NotAuthenticated"},
      {"expired_token", "Login session expired before it was approved"},
      {"server_error", "OIDC token endpoint refused the device code grant: server_error"},
  };
  for (const auto& c : kPolls) {
    provider_.route("/token", [&](const fakes::ReceivedRequest&) { return json_reply(400, {{"error", c.error}}); });
    auto polled = run(auth.poll_auth_session(provider_.endpoint(), "", "dc"));
    // Turns the result into one text so that the table can state statuses and errors alike: an
    // error gives its message, a success the name of the status it holds.
    std::string outcome = !polled                                                      ? polled.error().to_string()
                          : std::holds_alternative<traits::Pending>(*polled)           ? "Pending"
                          : std::holds_alternative<traits::SlowDownRequested>(*polled) ? "SlowDown"
                                                                                       : "Authenticated";
    // NotAuthenticated is recognized by its type because its message is not fixed here; in that
    // case the row itself must have asked for it. Every other result is compared by text.
    if (polled || !polled.error().is<leaf::NotAuthenticated>())
      EXPECT_EQ(outcome, c.outcome) << c.error;
    else
      EXPECT_EQ(c.outcome, "NotAuthenticated");
  }
  EXPECT_EQ(provider_.requests("/token").at(0).body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dc&client_id=quorrel-cli");

  // A verification page that is not https is refused for an https issuer only.
  provider_.route("/device", [&](const fakes::ReceivedRequest&) {
    return json_reply(200, {{"device_code", "dc"},
                            {"user_code", "A"},
                            {"verification_uri", "http://id.example.org/v"},
                            {"expires_in", 600},
                            {"interval", 0}});
  });
  auto plain = run(auth.start_auth_session(provider_.endpoint(), ""));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "OIDC device authorization answered with a verification URL that is not https");

  // One extra slash makes it another issuer, since the endpoint without its "oidc+" is compared
  // byte for byte. The message quotes both texts so that such a small difference can be seen.
  auto wrong_issuer = run(auth.start_auth_session(provider_.endpoint() + "/", ""));
  ASSERT_FALSE(wrong_issuer);
  EXPECT_EQ(wrong_issuer.error().to_string(), "auth URL names OIDC issuer " + provider_.issuer() +
                                                  "/, but the selected provider is " + provider_.issuer());
}

// The discovery document decides where the secret goes: in the Authorization header or in the
// form, but not in both. The expected header and body of each row are compared in full to show
// that.
TEST_F(OidcTest, ClientCredentialsChoosesHowTheSecretTravels) {
  OidcAuthentication auth(provider_.settings());
  const std::string token = access_jwt("svc");
  provider_.route("/token", [&](const fakes::ReceivedRequest&) {
    return json_reply(200, {{"access_token", token}, {"token_type", "Bearer"}});
  });
  // A missing list means the header. client_secret_basic is preferred wherever it stands in the
  // list, so the second row uses the header although client_secret_post comes first. The form is
  // used when only client_secret_post is offered.
  const struct {
    const char* name;
    json methods;  // null: absent
    std::string authorization;
    std::string body;
  } kCases[] = {
      {"absent", nullptr, "Basic YStiOnAlM0FxLXZlcnktc2VjcmV0", "grant_type=client_credentials"},
      {"basic listed",
       {"private_key_jwt", "client_secret_post", "client_secret_basic"},
       "Basic YStiOnAlM0FxLXZlcnktc2VjcmV0",
       "grant_type=client_credentials"},
      {"post only",
       {"client_secret_post"},
       "",
       "grant_type=client_credentials&client_id=a+b&client_secret=p%3Aq-very-secret"},
  };
  for (const auto& c : kCases) {
    // Each row needs a provider of its own: the document is cached by issuer, so changing it on
    // one shared fake would have no effect after the first login.
    FakeProvider fresh;
    fresh.route("/token", [&](const fakes::ReceivedRequest&) {
      return json_reply(200, {{"access_token", token}, {"token_type", "Bearer"}});
    });
    json document = fresh.document();
    // The member is left out entirely for the first row, so that row tests absence and not a null
    // value.
    if (!c.methods.is_null()) document["token_endpoint_auth_methods_supported"] = c.methods;
    fresh.set_document(document);
    OidcAuthentication client(fresh.settings());
    auto login = run(client.authenticate_client(fresh.endpoint(), "a b", std::string(kSecret)));
    ASSERT_TRUE(login) << c.name << ": " << login.error().to_string();
    EXPECT_EQ(login->identity, "svc");
    auto sent = fresh.requests("/token").at(0);
    EXPECT_EQ(sent.body, c.body) << c.name;
    // The fake lists header names in lower case. A missing header is read as "", which matches the
    // row that expects none.
    EXPECT_EQ(sent.headers.contains("authorization") ? sent.headers.at("authorization") : "", c.authorization)
        << c.name;
  }

  FakeProvider neither;
  json document = neither.document();
  // An empty list is not the same as a missing one: it offers no method at all, so the login fails
  // as NotSupported and does not fall back to the header.
  document["token_endpoint_auth_methods_supported"] = json::array();
  neither.set_document(document);
  auto refused = run(OidcAuthentication(neither.settings()).authenticate_client(neither.endpoint(), "a", "b"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::NotSupported>());

  provider_.route("/token", [](const fakes::ReceivedRequest&) {
    return json_reply(401, {{"error", "invalid_client"}});
  });
  auto wrong = run(auth.authenticate_client(provider_.endpoint(), "a", std::string(kSecret)));
  ASSERT_FALSE(wrong);
  // The provider's invalid_client becomes NotAuthenticated, the same kind a caller gets for other
  // rejected credentials.
  EXPECT_TRUE(wrong.error().is<leaf::NotAuthenticated>());
}

// A caller has to know whether its refresh token may have been used up. Failures before the grant
// is sent give Disconnected, so the token is still unspent; an interruption after sending gives a
// different error, because the provider may have accepted it.
TEST_F(OidcTest, RefreshTellsNotSentFromMaybeSent) {
  OidcAuthentication auth(provider_.settings());
  test_hooks::set_http_limits(2s, 300ms);

  // Not discovered: the grant was never sent.
  OidcAuthentication elsewhere(types::Oidc{
      .issuer = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()), .client_id = "c"});
  auto undiscovered = run(elsewhere.refresh_authentication("oidc+" + elsewhere.settings().issuer, "refresh-secret"));
  ASSERT_FALSE(undiscovered);
  EXPECT_TRUE(undiscovered.error().is<leaf::Disconnected>());
  // The endpoint names another issuer than the settings, so nothing is sent, and this too is
  // reported as Disconnected.
  auto other_issuer = run(auth.refresh_authentication("oidc+https://other.example.org", "refresh-secret"));
  ASSERT_FALSE(other_issuer);
  EXPECT_TRUE(other_issuer.error().is<leaf::Disconnected>());

  json document = provider_.document();
  document["token_endpoint"] = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/token";
  // Discovery succeeds on this fake, but its token endpoint points at a port without a listener.
  // The failure therefore comes at the grant itself, yet before the form is written, and still
  // counts as not sent.
  FakeProvider refusing;
  json refusing_document = refusing.document();
  refusing_document["token_endpoint"] = document["token_endpoint"];
  refusing.set_document(refusing_document);
  auto not_sent =
      run(OidcAuthentication(refusing.settings()).refresh_authentication(refusing.endpoint(), "refresh-secret"));
  ASSERT_FALSE(not_sent);
  EXPECT_TRUE(not_sent.error().is<leaf::Disconnected>());

  // The request arrives and the answer does not come within the short limit, so the grant was sent
  // with an unknown outcome and must not be reported as Disconnected.
  provider_.route("/token", [](const fakes::ReceivedRequest&) { return fakes::Reply{.delay_before_headers = 30s}; });
  auto cut = run(auth.refresh_authentication(provider_.endpoint(), "refresh-secret"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "the refresh token grant was interrupted after it was sent");

  provider_.route("/token", [](const fakes::ReceivedRequest&) {
    return json_reply(400, {{"error", "invalid_grant"}});
  });
  auto spent = run(auth.refresh_authentication(provider_.endpoint(), "refresh-secret"));
  ASSERT_FALSE(spent);
  EXPECT_TRUE(spent.error().is<leaf::NotAuthenticated>());
  // The last request is the one to look at, because the stalled attempt before it was recorded on
  // the same path.
  EXPECT_EQ(form_value(provider_.requests("/token").back().body, "grant_type"), "refresh_token");

  provider_.route("/token",
                  [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 502, .body = "<html/>"}; });
  auto bad_gateway = run(auth.refresh_authentication(provider_.endpoint(), "refresh-secret"));
  ASSERT_FALSE(bad_gateway);
  // The provider did answer here, so the status is reported, neither as a lost connection nor as
  // rejected credentials.
  EXPECT_EQ(bad_gateway.error().to_string(), "OIDC token request answered HTTP 502");
}

// Any body is accepted with a 200, even one that is not JSON, because the status alone means
// success. An OAuth error is reported as a refusal with the issuer and the code, and a 5xx by its
// status.
TEST_F(OidcTest, Revocation) {
  OidcAuthentication auth(provider_.settings());
  const struct {
    fakes::Reply reply;
    std::string expected;  // empty: success
  } kCases[] = {
      {{.status = 200, .body = "whatever"}, ""},
      {json_reply(400, {{"error", "unsupported_token_type"}}),
       "OIDC revocation endpoint at " + provider_.issuer() + " refused the request: unsupported_token_type"},
      {{.status = 503, .body = "<html/>"}, "OIDC revocation request answered HTTP 503"},
  };
  for (const auto& c : kCases) {
    provider_.route("/revoke", [&](const fakes::ReceivedRequest&) { return c.reply; });
    auto revoked = run(auth.revoke_refresh_token(provider_.endpoint(), "refresh-secret"));
    if (c.expected.empty()) {
      EXPECT_TRUE(revoked) << revoked.error().to_string();
    } else {
      ASSERT_FALSE(revoked);
      EXPECT_EQ(revoked.error().to_string(), c.expected);
    }
  }
  // The hint tells the provider which kind of token this is, and client_id names the client, since
  // no secret is sent with the request.
  EXPECT_EQ(provider_.requests("/revoke").at(0).body,
            "token=refresh-secret&token_type_hint=refresh_token&client_id=quorrel-cli");
}

// --- token exchange -------------------------------------------------------------------------------

TEST_F(OidcTest, RepositoryExchangeTargets) {
  vorn_base::types::Partition partition;
  // One byte is set so that the partition's text differs from that of a default partition and can
  // be recognized in the request.
  partition.bytes[15] = 0xab;
  const std::string hex = partition.to_string();
  const std::string login = access_jwt("alice", {{"root_domains", {"example.org"}}});
  const std::string issued = access_jwt("alice-repo");
  provider_.route("/token", [&](const fakes::ReceivedRequest&) {
    return json_reply(
        200,
        {{"access_token", issued}, {"token_type", "Bearer"}, {"issued_token_type", std::string(kAccessTokenType)}});
  });

  // Without a template there is nothing to ask for, so the login token itself becomes the
  // authorization. Every "{id}" is replaced, and the result is form-encoded afterwards, which
  // turns the slash in the second template into %2F. Two templates at once, or one without "{id}",
  // are errors.
  const struct {
    const char* name;
    std::optional<std::string> resource_template;
    std::optional<std::string> scope_template;
    std::string sent;  // the target fields, "" for no request
    std::string error;
  } kCases[] = {
      {"neither", std::nullopt, std::nullopt, "", ""},
      {"resource", "urn:repo:{id}", std::nullopt, "&resource=urn%3Arepo%3A" + hex, ""},
      {"twice", "{id}/{id}", std::nullopt, "&resource=" + hex + "%2F" + hex, ""},
      {"scope", std::nullopt, "repo:{id}", "&scope=repo%3A" + hex, ""},
      {"both", "r{id}", "s{id}", "",
       "the server advertises both resource_template and scope_template; exactly one names a partition"},
      {"no placeholder", "urn:repo", std::nullopt, "",
       "the server advertises a resource_template without {id}, so it names no partition"},
  };
  for (const auto& c : kCases) {
    types::Oidc settings = provider_.settings();
    settings.resource_template = c.resource_template;
    settings.scope_template = c.scope_template;
    OidcAuthentication auth(settings);
    // Requests from earlier rows stay in the fake's list, so the number before the call is kept to
    // show that a row sent nothing.
    const size_t before = provider_.requests("/token").size();
    auto answer = run(auth.exchange_for_repository(provider_.endpoint(), login, partition));
    if (!c.error.empty()) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().to_string(), c.error) << c.name;
      EXPECT_EQ(provider_.requests("/token").size(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().to_string();
    if (c.sent.empty()) {
      EXPECT_EQ(answer->token, login) << c.name;
      EXPECT_EQ(provider_.requests("/token").size(), before) << c.name;
      continue;
    }
    EXPECT_EQ(answer->token, issued);
    EXPECT_EQ(answer->expires_at_ms, kLaterS * 1000);
    const std::string body = provider_.requests("/token").back().body;
    // Only the start and the end of the body are pinned. The target comes last, and the subject
    // token in between varies.
    EXPECT_TRUE(body.ends_with(c.sent)) << c.name << ": " << body;
    EXPECT_TRUE(body.starts_with(
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&client_id=quorrel-cli&subject_token="))
        << body;
  }

  OidcAuthentication plain(provider_.settings());
  // Even when the login token would be handed back unchanged it must be readable as a JWT; an
  // opaque text fails here without a request.
  auto not_jwt = run(plain.exchange_for_repository(provider_.endpoint(), "opaque", partition));
  ASSERT_FALSE(not_jwt);
  EXPECT_TRUE(not_jwt.error().to_string().starts_with("reading the login token")) << not_jwt.error().to_string();

  types::Oidc scoped = provider_.settings();
  scoped.scope_template = "s:{id}";
  // Custom resources are named by the caller, so the scope template plays no part. Each one is
  // sent as a resource field of its own, in the given order, and not as one joined value.
  auto custom = run(OidcAuthentication(scoped).exchange_for_custom_resources(provider_.endpoint(), login, {"a", "b"}));
  ASSERT_TRUE(custom) << custom.error().to_string();
  EXPECT_TRUE(provider_.requests("/token").back().body.ends_with("&resource=a&resource=b"));
}

// The login token goes to an exchange issuer on another host only if its root_domains claim covers
// that host. The check comes before discovery, so a refused host does not even see a request for
// its document.
TEST_F(OidcTest, ExchangeIssuerOutsideTheRootDomainsIsNeverContacted) {
  // The login issuer is named "localhost", the exchange issuer 127.0.0.1: another host.
  FakeProvider exchanger;
  types::Oidc settings = provider_.settings();
  // Keeps the port of provider_ and swaps the host name. The port is taken after the last colon,
  // since the scheme has one too.
  settings.issuer = "http://localhost:" + provider_.issuer().substr(provider_.issuer().rfind(':') + 1);
  settings.resource_template = "{id}";
  settings.token_exchange_issuer = exchanger.issuer();
  // The endpoint must name the login issuer, not the exchange issuer, or check_endpoint would
  // refuse it before the domain guard is reached.
  const std::string endpoint = "oidc+" + settings.issuer;
  const std::string login = access_jwt("alice", {{"root_domains", {"example.org"}}});
  auto refused = run(OidcAuthentication(settings).exchange_for_repository(endpoint, login, {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().to_string().starts_with("The login token may not be sent to token exchange host '127.0.0.1'"))
      << refused.error().to_string();
  // An empty list for the well-known path, not just for /token, shows that the host was left alone
  // altogether.
  EXPECT_TRUE(exchanger.requests("/.well-known/openid-configuration").empty());
  EXPECT_TRUE(logged(kExchangeTarget, "Not sending the login token to token exchange host '127.0.0.1'"));

  // Named by the token's root domains, the exchange goes ahead.
  exchanger.route("/token", [&](const fakes::ReceivedRequest&) {
    return json_reply(200, {{"access_token", access_jwt("x")}, {"token_type", "bearer"}});
  });
  // Only the claim differs from the refused call; the settings and the endpoint are the same.
  const std::string trusted = access_jwt("alice", {{"root_domains", {"127.0.0.1"}}});
  auto allowed = run(OidcAuthentication(settings).exchange_for_repository(endpoint, trusted, {}));
  ASSERT_TRUE(allowed) << allowed.error().to_string();
  EXPECT_EQ(exchanger.requests("/token").size(), 1u);
}

// Checks what is accepted as the answer to an exchange. The issued type may be missing, or be the
// access token or JWT type; the token must be a Bearer token and a readable JWT, because its
// expiry is taken from its claims.
TEST_F(OidcTest, ExchangeAnswerChecks) {
  types::Oidc settings = provider_.settings();
  settings.resource_template = "{id}";
  OidcAuthentication auth(settings);
  const std::string login = access_jwt("alice");
  // Two OAuth errors get a kind of their own: invalid_target means the login may not have this
  // partition (NotAuthorized), invalid_grant that the login itself is not accepted
  // (NotAuthenticated). Other codes keep the provider's code in the message.
  const struct {
    const char* name;
    fakes::Reply reply;
    std::string outcome;
  } kCases[] = {
      {"jwt type",
       json_reply(200, {{"access_token", access_jwt("x")},
                        {"token_type", "Bearer"},
                        {"issued_token_type", std::string(kJwtTokenType)}}),
       "ok"},
      {"no type", json_reply(200, {{"access_token", access_jwt("x")}, {"token_type", "Bearer"}}), "ok"},
      {"id token type",
       json_reply(200, {{"access_token", access_jwt("x")},
                        {"token_type", "Bearer"},
                        {"issued_token_type", "urn:ietf:params:oauth:token-type:id_token"}}),
       "OIDC token exchange issued a token of type 'urn:ietf:params:oauth:token-type:id_token'; an access token was "
       "requested"},
      {"dpop", json_reply(200, {{"access_token", access_jwt("x")}, {"token_type", "DPoP"}}),
       "OIDC token exchange issued a token of type 'DPoP'; only Bearer is supported"},
      {"opaque", json_reply(200, {{"access_token", "opaque"}, {"token_type", "Bearer"}}),
       "OIDC token exchange issued an access token that is not a JWT carrying the standard claims"},
      {"invalid_target", json_reply(400, {{"error", "invalid_target"}}), "NotAuthorized"},
      {"invalid_grant", json_reply(400, {{"error", "invalid_grant"}}), "NotAuthenticated"},
      {"invalid_request", json_reply(400, {{"error", "invalid_request"}}),
       "OIDC token exchange at " + provider_.issuer() + " refused the request: invalid_request"},
  };
  for (const auto& c : kCases) {
    provider_.route("/token", [&](const fakes::ReceivedRequest&) { return c.reply; });
    auto answer = run(auth.exchange_for_repository(provider_.endpoint(), login, {}));
    // The two kinds are recognized by type and everything else by its full message, so a row that
    // gets the wrong kind shows the text it got instead.
    std::string outcome = answer                                        ? "ok"
                          : answer.error().is<leaf::NotAuthorized>()    ? "NotAuthorized"
                          : answer.error().is<leaf::NotAuthenticated>() ? "NotAuthenticated"
                                                                        : answer.error().to_string();
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// The opposite direction: a token from elsewhere is exchanged for a login. The answer is read like
// any other login, with the identity from the sub claim of the issued token.
TEST_F(OidcTest, ExternalTokenExchange) {
  OidcAuthentication auth(provider_.settings());
  provider_.route("/token", [&](const fakes::ReceivedRequest&) {
    return json_reply(200, {{"access_token", access_jwt("bob")}, {"token_type", "Bearer"}, {"refresh_token", "r"}});
  });
  auto login = run(auth.exchange_external_token(provider_.endpoint(), "ext-token", "urn:x:github"));
  ASSERT_TRUE(login) << login.error().to_string();
  EXPECT_EQ(login->identity, "bob");
  // The caller's token type is passed on as given, only form-encoded, and an access token is asked
  // for by name. Neither a resource nor a scope is sent.
  EXPECT_EQ(provider_.requests("/token").at(0).body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&client_id=quorrel-cli&subject_token="
            "ext-token&subject_token_type=urn%3Ax%3Agithub&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-"
            "type%3Aaccess_token");
}

}  // namespace
}  // namespace vorn_transport::auth::oidc
