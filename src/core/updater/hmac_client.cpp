#include "src/core/updater/hmac_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>

namespace app_lib::core::updater::hmac_client {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &len);
  return to_hex(mac.data(), len);
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return to_hex(digest.data(), digest.size());
}

std::expected<SignedRequestHeaders, std::string> SignedRequestHeaders::create(std::string_view key,
                                                                              std::string_view session,
                                                                              std::string_view version) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected("Time went backwards");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  std::array<unsigned char, 32> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return std::unexpected("the secure random source gave no bytes");
  }
  SignedRequestHeaders h;
  h.request_time = std::to_string(seconds);
  h.request_id = to_hex(id.data(), id.size());
  std::string message;
  message.append(session).append(":").append(h.request_time).append(":").append(h.request_id);
  h.request_token = hmac_sha256_hex(key, message);
  h.client_session = std::string(session);
  h.client_version = std::string(version);
  return h;
}

std::vector<std::pair<std::string, std::string>> SignedRequestHeaders::to_header_pairs() const {
  return {{"X-Client-Session", client_session},
          {"X-Request-Token", request_token},
          {"X-Request-Time", request_time},
          {"X-Request-Id", request_id},
          {"X-Client-Version", client_version}};
}

}  // namespace app_lib::core::updater::hmac_client
