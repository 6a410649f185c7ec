/*
 * Plays the account side for tests: an identity provider, an account backend, a service API, a
 * port that stalls connects, and a client that walks redirects. Each HTTP fake installs a
 * responder that routes by path and keeps its state in maps under its own mutex. In a provider
 * sign-in, the backend's authorize route stores the flow and redirects to the provider, whose code
 * returns to the callback; the callback redeems it in process and issues a code of its own, which
 * the pkce grant swaps for tokens. ES256 signing and base64url underlie the tokens.
 */
#include "tests/fakes/fake_account_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cerrno>

#include <stdexcept>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace fakes {

namespace {

using json = nlohmann::json;

// Decodes form-style values: "a%20b" and "a+b" both give "a b". A '%' with fewer than two
// characters after it is copied as it stands.
std::string percent_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (v[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Leaves only the RFC 3986 unreserved characters as they are, so "a/b c" becomes "a%2Fb%20c".
// Iterating as unsigned char keeps bytes above 0x7F in the range isalnum accepts and formats them
// as two hex digits.
std::string percent_encode(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Without a '?', find gives npos and substr returns the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Splits at '&' and then at the first '=': "/cb?state=a%20b&x&code=1" gives state "a b" and code
// "1". A piece without '=' is dropped, a repeated key keeps its last value, and keys are not
// decoded.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> q;
  auto pos = target.find('?');
  if (pos == std::string::npos) return q;
  std::string_view rest = std::string_view(target).substr(pos + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) q[std::string(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
    // This must come before the next substr: npos + 1 wraps to 0, which would leave rest unchanged
    // and loop forever.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return q;
}

Reply json_reply(unsigned status, const json& body) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

Reply redirect(const std::string& location) { return Reply{.status = 302, .headers = {{"Location", location}}}; }

// Answers an empty string for a missing header or another scheme, so callers need only one check.
// The 7 is the length of "Bearer ", which is matched with its case.
std::string bearer_of(const ReceivedRequest& r) {
  auto it = r.headers.find("authorization");
  if (it == r.headers.end() || !it->second.starts_with("Bearer ")) return {};
  return it->second.substr(7);
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Restores the standard alphabet and the '=' padding that EVP_DecodeBlock requires. An ES256
// signature arrives as 86 characters, is padded to 88, decodes to 66 bytes and is cut to 64.
std::string base64url_decode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // Characters outside the alphabet end up here; the empty result then fails the length check in
  // verify.
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < 2 && !s.empty() && s[s.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock counts the padding as zero bytes in n, so they are taken off again.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// Unpadded base64url, as JWTs, JWKs and S256 challenges use it. 32 bytes encode to 44 characters,
// one of them '=', which leaves 43.
std::string base64url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after them; the resize below drops that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// This is the S256 transform of PKCE: the raw 32-byte digest is encoded, not its hex form.
std::string sha256_base64url(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<char*>(md), len));
}

// --- ES256 ---------------------------------------------------------------------------

struct Es256Key::Impl {
  // Owned: created in the key's constructor and freed in its destructor. Each Es256Key generates a
  // fresh key, so a token from one instance does not verify with another.
  EVP_PKEY* pkey = nullptr;
};

Es256Key::Es256Key() : impl_(std::make_unique<Impl>()) {
  impl_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!impl_->pkey) throw std::runtime_error("EC key generation failed");
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
Es256Key::~Es256Key() { EVP_PKEY_free(impl_->pkey); }

// Builds header.payload.signature. OpenSSL yields a DER signature of varying length, while ES256
// in a JWT requires r and s as two fixed 32-byte big-endian numbers, so the signature is unpacked
// and written out again.
std::string Es256Key::sign(const json& claims, const std::string& kid) const {
  const std::string input =
      base64url(json{{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}}.dump()) + "." + base64url(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t der_len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->pkey);
  // With a null buffer this call only reports the largest possible signature size. The second call
  // signs and sets der_len to the real length, which can be shorter, so the parse below uses
  // der_len and not der.size().
  EVP_DigestSign(ctx, nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string der(der_len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &der_len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  std::string raw(64, '\0');
  // The padded variant fills with leading zeros. A value that happens to need only 31 bytes would
  // otherwise shift and spoil the signature.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return input + "." + base64url(raw);
}

// Checks the signature only: neither exp nor any other claim is read, so an expired token still
// verifies. It reverses sign, turning the raw 64 bytes back into DER for OpenSSL.
bool Es256Key::verify(const std::string& jwt) const {
  auto last = jwt.rfind('.');
  if (last == std::string::npos) return false;
  const std::string input = jwt.substr(0, last);
  const std::string raw = base64url_decode(std::string_view(jwt).substr(last + 1));
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so freeing sig frees them too and they must not be freed
  // separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  // Starting from null makes i2d allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->pkey);
  int ok = EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  // OpenSSL answers 1 for a match, 0 for a mismatch and may answer a negative value on error, so a
  // plain truth test would take errors for success.
  return ok == 1;
}

json Es256Key::jwk(const std::string& kid) const {
  // An uncompressed P-256 point: one format byte, then 32 bytes of x and 32 of y. That is why x is
  // cut at offset 1 and y at offset 33.
  unsigned char pub[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(impl_->pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  std::string_view bytes(reinterpret_cast<char*>(pub), len);
  return json{{"kty", "EC"},
              {"crv", "P-256"},
              {"kid", kid},
              {"alg", "ES256"},
              {"use", "sig"},
              {"x", base64url(bytes.substr(1, 32))},
              {"y", base64url(bytes.substr(33, 32))}};
}

std::string make_session_jwt(const Es256Key& key, const std::string& sub, const std::string& session_id,
                             std::int64_t exp, const std::string& email) {
  return key.sign(
      json{{"sub", sub}, {"session_id", session_id}, {"exp", exp}, {"email", email}, {"role", "authenticated"}},
      "backend-1");
}

// --- OpenID Connect provider ---------------------------------------------------------

FakeOidcProvider::FakeOidcProvider() {
  // The responder uses the mutex, the maps and the key through this. http_ is declared last in the
  // class, so it is destroyed before them; keep that order.
  http_.set_responder([this](const ReceivedRequest& r) { return answer(r); });
}

Reply FakeOidcProvider::answer(const ReceivedRequest& r) {
  const std::string path = path_of(r.target);
  if (path == "/.well-known/openid-configuration") {
    return json_reply(200, json{{"issuer", base_url()},
                                {"authorization_endpoint", base_url() + "/authorize"},
                                {"token_endpoint", base_url() + "/token"},
                                {"jwks_uri", base_url() + "/jwks"},
                                {"id_token_signing_alg_values_supported", {"ES256"}}});
  }
  // The key id must match the one redeem signs with, since a client picks the key by it.
  if (path == "/jwks") return json_reply(200, json{{"keys", {key_.jwk("oidc-1")}}});
  if (path == "/authorize") {
    // The user consents at once.
    auto q = query_of(r.target);
    std::lock_guard lock(mu_);
    // The number makes each code unique within this provider: oidc-code-1, oidc-code-2 and so on.
    const std::string code = fmt::format("oidc-code-{}", next_++);
    codes_[code] = q["state"];
    // query_of has decoded the state, so it is encoded again to reach the callback unchanged. The
    // code consists of unreserved characters and needs no encoding. The redirect address is
    // expected to carry no query of its own.
    return redirect(q["redirect_uri"] + "?code=" + code + "&state=" + percent_encode(q["state"]));
  }
  if (path == "/token") {
    // The form body has the syntax of a query string; the leading '?' lets query_of parse it.
    auto q = query_of("?" + r.body);
    // redeem locks mu_ itself, so this branch must not hold it: std::mutex is not recursive.
    auto id = redeem(q["code"]);
    if (!id) return json_reply(400, json{{"error", "invalid_grant"}});
    return json_reply(200, json{{"id_token", *id}, {"token_type", "Bearer"}});
  }
  return Reply{.status = 404, .body = "not found"};
}

// Serves both the token route and the backend's callback, which calls it directly. Erasing the
// code under the lock makes it single use, even when two requests present it at once.
std::optional<std::string> FakeOidcProvider::redeem(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  codes_.erase(it);
  // Every code yields the same user; only the expiry, ten minutes ahead, changes.
  return key_.sign(json{{"iss", base_url()},
                        {"sub", "oidc-user-1"},
                        {"aud", "account-backend"},
                        {"email", "oidc@example.com"},
                        {"exp", now_secs() + 600}},
                   "oidc-1");
}

// --- Account backend -----------------------------------------------------------------

FakeAccountBackend::FakeAccountBackend(FakeOidcProvider* provider, std::optional<TlsIdentity> tls)
    : provider_(provider), http_(std::move(tls)) {
  http_.set_responder([this](const ReceivedRequest& r) { return answer(r); });
}

// Adding an e-mail address again replaces its password.
void FakeAccountBackend::add_user(const std::string& email, const std::string& password) {
  std::lock_guard lock(mu_);
  users_[email] = password;
}

void FakeAccountBackend::set_confirm_email(bool on) {
  std::lock_guard lock(mu_);
  confirm_email_ = on;
}

void FakeAccountBackend::script(const std::string& prefix, std::function<Reply(const ReceivedRequest&)> reply) {
  std::lock_guard lock(mu_);
  scripts_.emplace_back(prefix, std::move(reply));
}

// Matches the whole target, query included, so a prefix such as "/auth/v1/token?grant_type=pkce"
// picks out one grant.
std::vector<ReceivedRequest> FakeAccountBackend::requests_to(const std::string& prefix) const {
  std::vector<ReceivedRequest> out;
  for (auto& r : http_.requests()) {
    if (r.target.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeAccountBackend::issued_tokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

// Called with mu_ held.
Reply FakeAccountBackend::token_reply(const std::string& email, const std::string& sub, std::string session) {
  // An empty session marks a new grant; the refresh grant passes its old session to keep it.
  // Sessions and refresh tokens share one counter, so a first sign-in uses 1 for the session and 2
  // for the refresh token, and refreshing it uses 3.
  if (session.empty()) session = fmt::format("session-{}", next_++);
  const std::string access = make_session_jwt(key_, sub, session, now_secs() + 3600, email);
  const std::string refresh = fmt::format("refresh-{}-{}", next_++, sub);
  refresh_[refresh] = {email, session};
  // This list only grows: tokens stay in it after they are used up, so a test can look for any of
  // them later.
  issued_.push_back(access);
  issued_.push_back(refresh);
  return json_reply(200, json{{"access_token", access},
                              {"token_type", "bearer"},
                              {"expires_in", 3600},
                              {"refresh_token", refresh},
                              {"user", {{"id", sub}, {"email", email}}}});
}

// Needs no registered user, and a negative lifetime gives a token that has already expired. It
// takes mu_ itself, unlike token_reply, which relies on the caller's lock.
FakeAccountBackend::Session FakeAccountBackend::issue_session(const std::string& email, std::int64_t lifetime_secs) {
  std::lock_guard lock(mu_);
  const std::string session = fmt::format("session-{}", next_++);
  Session s{make_session_jwt(key_, "user-" + email, session, now_secs() + lifetime_secs, email),
            fmt::format("refresh-{}-user-{}", next_++, email)};
  refresh_[s.refresh_token] = {email, session};
  issued_.push_back(s.access_token);
  issued_.push_back(s.refresh_token);
  return s;
}

Reply FakeAccountBackend::answer(const ReceivedRequest& r) {
  {
    // The chosen function is copied out and run after the lock is released, so a scripted reply
    // may call issue_session or other locking methods without deadlock.
    std::function<Reply(const ReceivedRequest&)> scripted;
    {
      std::lock_guard lock(mu_);
      for (auto& [prefix, fn] : scripts_) {
        // There is no break, so the last matching script wins and a test can override an earlier
        // one. Scripts are also consulted before the API key check.
        if (r.target.starts_with(prefix)) scripted = fn;
      }
    }
    if (scripted) return scripted(r);
  }
  const std::string path = path_of(r.target);
  auto q = query_of(r.target);
  // Exceptions are off, so a request without a JSON body gives a discarded value here instead of
  // throwing. Routes that call body.value need a JSON object.
  auto body = json::parse(r.body, nullptr, false);
  // A browser reaches authorize and callback by plain navigation and cannot add the header, so
  // these two are exempt.
  if (r.headers.count("apikey") == 0 && path != "/auth/v1/authorize" && path != "/auth/v1/callback") {
    return json_reply(401, json{{"message", "No API key found in request"}});
  }
  // Held for the rest of the routing, as token_reply requires. The callback also takes the
  // provider's mutex under it; the provider never calls back here, so the order cannot invert.
  std::lock_guard lock(mu_);
  if (path == "/auth/v1/token" && q["grant_type"] == "password") {
    const std::string email = body.value("email", "");
    auto it = users_.find(email);
    // An unknown user and a wrong password get the same answer.
    if (it == users_.end() || it->second != body.value("password", "")) {
      return json_reply(400, json{{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
    }
    return token_reply(email, "user-" + email);
  }
  if (path == "/auth/v1/signup") {
    const std::string email = body.value("email", "");
    if (users_.count(email)) {
      return json_reply(422,
                        json{{"code", 422}, {"error_code", "user_already_exists"}, {"msg", "User already registered"}});
    }
    // Stored before the confirmation switch is looked at, so a password sign-in with the new
    // account works in both modes.
    users_[email] = body.value("password", "");
    if (confirm_email_) return json_reply(200, json{{"id", "user-" + email}, {"email", email}});
    return token_reply(email, "user-" + email);
  }
  if (path == "/auth/v1/recover") return json_reply(200, json::object());
  if (path == "/auth/v1/token" && q["grant_type"] == "refresh_token") {
    auto it = refresh_.find(body.value("refresh_token", ""));
    if (it == refresh_.end()) {
      return json_reply(400, json{{"code", 400},
                                  {"error_code", "refresh_token_not_found"},
                                  {"msg", "Invalid Refresh Token: Refresh Token Not Found"}});
    }
    // Copied by value, because the erase below destroys the entry.
    const auto [email, session] = it->second;
    // Refresh tokens rotate: each works once, and token_reply issues the next one for the same
    // session.
    refresh_.erase(it);
    return token_reply(email, "user-" + email, session);
  }
  if (path == "/auth/v1/token" && q["grant_type"] == "pkce") {
    auto it = codes_.find(body.value("auth_code", ""));
    if (it == codes_.end())
      return json_reply(404, json{{"error_code", "flow_state_not_found"}, {"msg", "invalid flow state"}});
    const auto [email, challenge] = it->second;
    // Erased before the verifier is checked, so a wrong verifier uses up the code as well.
    codes_.erase(it);
    if (sha256_base64url(body.value("code_verifier", "")) != challenge) {
      return json_reply(400, json{{"error_code", "bad_code_verifier"}, {"msg", "code challenge does not match"}});
    }
    return token_reply(email, "user-" + email);
  }
  if (path == "/auth/v1/authorize") {
    // A missing parameter reads as an empty string, so one without a challenge method is refused
    // too.
    if (!provider_ || q["code_challenge_method"] != "S256" || q["code_challenge"].empty()) {
      return json_reply(400, json{{"error_code", "validation_failed"}});
    }
    const std::string state = fmt::format("state-{}", next_++);
    // Keeps where the app wants to be sent and its challenge until the provider comes back with
    // this state.
    flows_[state] = {q["redirect_to"], q["code_challenge"]};
    // The callback address is encoded because it is a value inside another query; the generated
    // state needs no encoding.
    return redirect(provider_->base_url() + "/authorize?response_type=code&client_id=account-backend&redirect_uri=" +
                    percent_encode(base_url() + "/auth/v1/callback") + "&state=" + state);
  }
  if (path == "/auth/v1/callback") {
    auto flow = flows_.find(q["state"]);
    if (flow == flows_.end() || !provider_) return Reply{.status = 400, .body = "unknown state"};
    // A direct call instead of a request to the provider's token route, so the provider records no
    // token request for this step.
    auto id_token = provider_->redeem(q["code"]);
    if (!id_token || !provider_->key().verify(*id_token)) {
      return redirect(flow->second.first + "?error=server_error&error_description=" + percent_encode("bad id token"));
    }
    const std::string code = fmt::format("auth-code-{}", next_++);
    // Carries the challenge over from the flow, so that the pkce grant can compare it with the
    // verifier. The e-mail address is the one the provider puts in its ID tokens.
    codes_[code] = {"oidc@example.com", flow->second.second};
    // Copied because erasing the flow invalidates the iterator.
    const std::string to = flow->second.first;
    flows_.erase(flow);
    return redirect(to + "?code=" + code);
  }
  if (path == "/auth/v1/logout") {
    const std::string bearer = bearer_of(r);
    // Only the signature counts, so an expired token can still log out. Refresh tokens are left in
    // place.
    if (bearer.empty() || !key_.verify(bearer)) return json_reply(401, json{{"msg", "invalid JWT"}});
    return Reply{.status = 204};
  }
  return Reply{.status = 404, .body = "not found"};
}

// --- Service API ---------------------------------------------------------------------

FakeServiceApi::FakeServiceApi() {
  http_.set_responder([this](const ReceivedRequest& r) {
    std::lock_guard lock(mu_);
    // Other paths get their 404 at once, without the configured delay.
    if (path_of(r.target) != "/v1/auth/scoped-token/revoke-session") return Reply{.status = 404, .body = "not found"};
    auto it = statuses_.find(bearer_of(r));
    // A request without a bearer credential looks up the empty string and normally falls to the
    // default status.
    Reply reply{.status = it == statuses_.end() ? default_status_ : it->second};
    // Handed over with the reply instead of sleeping here, where mu_ is held and the setters would
    // block.
    reply.delay_before_headers = delay_;
    return reply;
  });
}

void FakeServiceApi::set_status_for(const std::string& bearer, unsigned status) {
  std::lock_guard lock(mu_);
  statuses_[bearer] = status;
}

void FakeServiceApi::set_default_status(unsigned status) {
  std::lock_guard lock(mu_);
  default_status_ = status;
}

void FakeServiceApi::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

// --- Stalling listener ---------------------------------------------------------------

StallingListener::StallingListener() {
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // smallest backlog keeps the number of connects needed low.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 0) != 0) {
    throw std::runtime_error("stalling listener: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue: connects complete until it is full; the first one
  // that stays pending shows that a further connect will hang.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, since a blocking connect would hang this constructor once the queue is full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Kept open until destruction: these pending connections are what keeps the queue full.
    fillers_.push_back(fd);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      // Zero means that 200 ms passed without the connect finishing. Any other result means it was
      // settled, and the loop goes on with another socket.
      if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
  }
  throw std::runtime_error("stalling listener: the accept queue never filled");
}

StallingListener::~StallingListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// --- Browser stand-in ----------------------------------------------------------------

std::vector<std::string> follow_redirects(const std::string& start) {
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using boost::asio::ip::tcp;
  // One entry per address tried. Failures are recorded as "refused", "unreachable" or "broken" and
  // end the walk, so the last entry tells how it ended.
  std::vector<std::string> hops;
  std::string url = start;
  boost::asio::io_context io;
  for (int hop = 0; hop < 10; ++hop) {
    const std::string prefix = "http://127.0.0.1:";
    // A redirect to an app's own scheme ends here, but its full address is recorded, so a test can
    // read the code from it.
    if (!url.starts_with(prefix)) {
      hops.push_back("refused " + url);
      break;
    }
    std::string rest = url.substr(prefix.size());
    auto slash = rest.find('/');
    const auto port = static_cast<unsigned short>(std::stoi(rest.substr(0, slash)));
    const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    // Each hop opens a new connection, which closes when the socket leaves scope.
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (ec) {
      hops.push_back("unreachable " + url);
      break;
    }
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    bhttp::write(socket, req, ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res, ec);
    if (ec) {
      hops.push_back("broken " + url);
      break;
    }
    hops.push_back(fmt::format("{} {}", res.result_int(), url));
    if (res.result_int() < 300 || res.result_int() > 399) break;
    // A 3xx without a Location gives an empty address, which the next round records as refused.
    // The address must be absolute, as relative ones fail the prefix test.
    url = std::string(res[bhttp::field::location]);
  }
  return hops;
}

}  // namespace fakes
