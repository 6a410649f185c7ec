#pragma once
// The five signed header values of one request to the release storage: the
// caller's session text, the Unix time, a fresh random request id, the client
// version, and an HMAC-SHA256 token over "session:time:id" under the shared
// request-signing key. A fresh record is built for every request.
//
//   auto headers = SignedRequestHeaders::create(key, nonce_seed, version);
//   if (!headers) return fail(headers.error());
//   for (auto& [name, value] : headers->to_header_pairs()) req.headers.push_back({name, value});
//
// The token is only a hint for the storage: what protects the update itself is
// the signature check of the downloaded archive.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::core::updater::hmac_client {

struct SignedRequestHeaders {
  std::string client_session;
  std::string request_token;
  std::string request_time;
  std::string request_id;
  std::string client_version;

  // Fails with "Time went backwards" when the clock reads before the epoch, or
  // when the secure random source cannot give bytes.
  static std::expected<SignedRequestHeaders, std::string> create(std::string_view key, std::string_view session,
                                                                 std::string_view version);

  // Exactly five pairs: X-Client-Session, X-Request-Token, X-Request-Time,
  // X-Request-Id, X-Client-Version.
  std::vector<std::pair<std::string, std::string>> to_header_pairs() const;
};

// HMAC-SHA256 of `message` under `key` as 64 lower-case hexadecimal characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Lower-case hexadecimal of the SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace app_lib::core::updater::hmac_client
