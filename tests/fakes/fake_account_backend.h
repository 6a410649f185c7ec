#pragma once
// Fakes of the account side, all on 127.0.0.1:
//   - FakeOidcProvider: an OpenID Connect provider (discovery, authorize,
//     token, JWKS) whose ID tokens are ES256 JWTs signed with OpenSSL;
//   - FakeAccountBackend: the account backend's auth routes (password,
//     signup, recover, refresh, pkce, logout, authorize and its callback),
//     issuing ES256 session JWTs; its pkce grant checks S256;
//   - FakeServiceApi: the product service's revoke-session route;
//   - StallingListener: a port whose full accept queue makes connects hang;
//   - follow_redirects: a browser stand-in that GETs a URL and follows its
//     redirects (loopback only), recording every hop.
// Each records the requests it got; a test may script any reply instead.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_crash_service.h"

namespace fakes {

// An EC P-256 key that signs compact JWTs with ES256.
class Es256Key {
 public:
  Es256Key();
  ~Es256Key();
  Es256Key(const Es256Key&) = delete;
  Es256Key& operator=(const Es256Key&) = delete;
  std::string sign(const nlohmann::json& claims, const std::string& kid) const;
  bool verify(const std::string& jwt) const;
  nlohmann::json jwk(const std::string& kid) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string base64url(std::string_view bytes);
std::string sha256_base64url(std::string_view text);

// A JWT payload with the claims of an account session.
std::string make_session_jwt(const Es256Key& key, const std::string& sub, const std::string& session_id,
                             std::int64_t exp, const std::string& email = "user@example.com");

class FakeOidcProvider {
 public:
  FakeOidcProvider();
  std::string base_url() const { return http_.base_url(); }
  // The ID token for a code it issued (once); none for an unknown code.
  std::optional<std::string> redeem(const std::string& code);
  const Es256Key& key() const { return key_; }
  std::vector<ReceivedRequest> requests() const { return http_.requests(); }

 private:
  Reply answer(const ReceivedRequest& r);
  mutable std::mutex mu_;
  std::map<std::string, std::string> codes_;  // code -> redirect state
  int next_ = 1;
  Es256Key key_;
  FakeCrashService http_;
};

class FakeAccountBackend {
 public:
  // With a TLS identity it serves HTTPS (the "tls" failure kind against an
  // untrusting client).
  explicit FakeAccountBackend(FakeOidcProvider* provider = nullptr, std::optional<TlsIdentity> tls = std::nullopt);

  std::string base_url() const { return http_.base_url(); }
  std::uint16_t port() const { return http_.port(); }
  void add_user(const std::string& email, const std::string& password);
  // Registrations answer a user without a session (e-mail confirmation pending).
  void set_confirm_email(bool on);
  // Replaces the routes for requests whose path starts with `prefix`.
  void script(const std::string& prefix, std::function<Reply(const ReceivedRequest&)> reply);
  // Issues a session for the user directly (as if signed in elsewhere).
  struct Session {
    std::string access_token;
    std::string refresh_token;
  };
  Session issue_session(const std::string& email, std::int64_t lifetime_secs = 3600);
  const Es256Key& key() const { return key_; }

  std::vector<ReceivedRequest> requests() const { return http_.requests(); }
  // Requests whose target starts with `prefix`.
  std::vector<ReceivedRequest> requests_to(const std::string& prefix) const;
  // Every access and refresh token handed out so far.
  std::vector<std::string> issued_tokens() const;

 private:
  Reply answer(const ReceivedRequest& r);
  // A refresh keeps the session; every other grant starts a new one.
  Reply token_reply(const std::string& email, const std::string& sub, std::string session = {});

  mutable std::mutex mu_;
  std::map<std::string, std::string> users_;                            // email -> password
  std::map<std::string, std::pair<std::string, std::string>> refresh_;  // refresh token -> (email, session)
  std::map<std::string, std::pair<std::string, std::string>> flows_;    // state -> (redirect_to, challenge)
  std::map<std::string, std::pair<std::string, std::string>> codes_;    // auth code -> (email, challenge)
  std::vector<std::pair<std::string, std::function<Reply(const ReceivedRequest&)>>> scripts_;
  std::vector<std::string> issued_;
  bool confirm_email_ = false;
  int next_ = 1;
  FakeOidcProvider* provider_;
  Es256Key key_;
  FakeCrashService http_;
};

class FakeServiceApi {
 public:
  FakeServiceApi();
  std::string base_url() const { return http_.base_url(); }
  // The status answered to a bearer credential (200 when not set).
  void set_status_for(const std::string& bearer, unsigned status);
  void set_default_status(unsigned status);
  void set_delay(std::chrono::milliseconds delay);
  std::vector<ReceivedRequest> requests() const { return http_.requests(); }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    return http_.wait_for_requests(n, limit);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, unsigned> statuses_;
  unsigned default_status_ = 200;
  std::chrono::milliseconds delay_{0};
  FakeCrashService http_;
};

// A loopback port that accepts no connection and whose accept queue is full,
// so a new connect neither succeeds nor is refused.
class StallingListener {
 public:
  StallingListener();
  ~StallingListener();
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// GETs `url` and follows 3xx Location headers (http://127.0.0.1 only, at
// most 10 hops). Answers the hops visited, each "status url".
std::vector<std::string> follow_redirects(const std::string& url);

}  // namespace fakes
