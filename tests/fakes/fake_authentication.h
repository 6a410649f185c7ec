/*
 * Builds signed tokens and plugs test functions into the transport layer's authentication
 * interface. user_jwt fills in a claim set and passes it to sign_jwt, which encodes header and
 * claims with base64url, signs that text and appends the signature. In the provider, refresh and
 * repository exchange count the call and then hand over to on_refresh or on_exchange. The
 * remaining overrides, and those two while their function is unset, give the error from
 * unscripted().
 */
#pragma once
// A scripted authentication provider: each slot answers from a queue of
// results the test sets (or from a function), and counts its calls. Plus JWTs
// signed HS256 with any key, for tokens the real servers would issue.
//
//   auto fake = std::make_shared<test_fakes::FakeAuthentication>();
//   fake->refresh_answers.push_back(login_token("alice", exp));
//   AuthEndpoint endpoint{.url = "https://auth.example.org", .method = fake};
#include <openssl/hmac.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn-base/src/error.h"
#include "vorn-transport/src/traits.h"

namespace test_fakes {

// Encodes with the URL-safe alphabet and no '=' padding, the form a compact JWS needs for its
// three parts.
inline std::string base64url(std::string_view bytes) {
  // The length macro counts the terminating NUL: one input byte needs 3 chars here, two digits and
  // the NUL. The resize below cuts the string back to the 2 digits, as a NUL left inside would end
  // up in the token.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A compact JWS over `claims` with the header {"alg":alg,"typ":"JWT"}.
inline std::string sign_jwt(const nlohmann::json& claims, std::string_view key = "secret",
                            std::string_view alg = "HS256") {
  // `alg` goes into the header and nowhere else. The signature below is HMAC-SHA256 whatever it
  // names, so another value gives a token whose header and signature disagree.
  std::string input = base64url(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  static const unsigned char kZero[1] = {0};
  // An empty view may hold a null data pointer, so HMAC gets the address of kZero instead; the
  // length stays 0 and that byte is no part of the key.
  HMAC(EVP_sha256(), key.empty() ? kZero : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  // The MAC is raw binary, so its length comes from `size`: 32 bytes for SHA-256, which become 43
  // base64url digits.
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// A token naming `user` that may go to `root_domains`, expiring at `exp` (seconds).
inline std::string user_jwt(const std::string& user, uint64_t exp,
                            std::vector<std::string> root_domains = {"example.org"}) {
  // Signs with the default key and algorithm of sign_jwt. A test that needs another key or other
  // claims calls sign_jwt itself.
  return sign_jwt({{"iss", "https://auth.example.org"},
                   {"sub", user},
                   {"aud", "vorn"},
                   {"exp", exp},
                   {"root_domains", root_domains}});
}

class FakeAuthentication final : public vorn_transport::traits::Authentication {
 public:
  using ProtocolError = vorn_transport::traits::ProtocolError;
  template <class T>
  using Answer = std::expected<T, ProtocolError>;
  using LoginToken = vorn_transport::traits::LoginToken;
  using AuthorizationToken = vorn_transport::types::AuthorizationToken;

  // Called at each refresh grant, before it answers (e.g. to look at the store file).
  std::function<Answer<LoginToken>(const std::string& refresh_token)> on_refresh;
  // Gets the login token and the partition of the repository exchange. Like on_refresh it may
  // return an error in place of a token, which the caller then receives as the result.
  std::function<Answer<AuthorizationToken>(const std::string& login_token, vorn_base::types::Partition)> on_exchange;

  // Atomic, so a test may read the counters while another thread is making calls.
  std::atomic<int> refresh_calls{0};
  std::atomic<int> exchange_calls{0};

  static ProtocolError unscripted() { return ProtocolError::internal("the fake has no answer for this call"); }

  vorn_transport::traits::ProtocolResult<vorn_transport::traits::AuthSession> start_auth_session(std::string,
                                                                                                 std::string) override {
    // co_return makes the body a coroutine, so the error reaches the caller through the awaited
    // result, as a provider's own error would.
    co_return std::unexpected(unscripted());
  }
  vorn_transport::traits::ProtocolResult<vorn_transport::traits::AuthSessionStatus> poll_auth_session(
      std::string, std::string, std::string) override {
    co_return std::unexpected(unscripted());
  }
  vorn_transport::traits::ProtocolResult<LoginToken> exchange_external_token(std::string, std::string,
                                                                             std::string) override {
    co_return std::unexpected(unscripted());
  }
  vorn_transport::traits::ProtocolResult<LoginToken> authenticate_client(std::string, std::string,
                                                                         std::string) override {
    co_return std::unexpected(unscripted());
  }
  vorn_transport::traits::ProtocolResult<LoginToken> refresh_authentication(std::string,
                                                                            std::string refresh_token) override {
    // Counted before the function is looked up, so a call that ends in the unscripted error is
    // included.
    ++refresh_calls;
    if (!on_refresh) co_return std::unexpected(unscripted());
    co_return on_refresh(refresh_token);
  }
  vorn_transport::traits::ProtocolResult<void> revoke_refresh_token(std::string, std::string) override {
    co_return std::unexpected(unscripted());
  }
  vorn_transport::traits::ProtocolResult<AuthorizationToken> exchange_for_repository(
      std::string, std::string login_token, vorn_base::types::Partition partition) override {
    ++exchange_calls;
    if (!on_exchange) co_return std::unexpected(unscripted());
    co_return on_exchange(login_token, partition);
  }
  vorn_transport::traits::ProtocolResult<AuthorizationToken> exchange_for_custom_resources(
      std::string, std::string, std::vector<std::string>) override {
    co_return std::unexpected(unscripted());
  }
};

}  // namespace test_fakes
