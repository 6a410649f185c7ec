// An issuer's endpoints from its discovery document
// ("<issuer>/.well-known/openid-configuration"), checked so that no answer can
// lead the library's credentials to a plain-text or foreign place, and kept
// per issuer for the life of the process (at most 16 issuers; the least
// recently used complete one goes first). One fetch per issuer at a time;
// concurrent callers share it; a failure is not remembered.
//
//   auto document = co_await discover("https://id.example.org");
//   if (document) post_to((*document)->token_endpoint);
//
// Lock order: a slot's fetch permit (an async mutex, held across the fetch),
// then the cache's mutex (never held across a wait).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-transport/src/traits.h"

namespace vorn_transport::auth::oidc::discovery {

inline constexpr std::string_view kTarget = "vorn_transport::auth::oidc::discovery";
inline constexpr size_t kCacheCapacity = 16;

struct DiscoveryDocument {
  std::string issuer;
  std::string token_endpoint;
  std::string jwks_uri;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::vector<std::string>> token_endpoint_auth_methods_supported;
};

struct DiscoveryError {
  enum class Kind {
    InvalidIssuer,
    InsecureIssuer,
    CrossOriginRedirect,
    Oversized,
    IssuerMismatch,
    InsecureEndpoint,
    Status,
    Malformed,
    Request,
    Task,
  };
  static constexpr std::string_view name = "DiscoveryError";

  Kind kind = Kind::InvalidIssuer;
  std::string issuer;  // `expected` for IssuerMismatch
  // target_origin, actual issuer, field, or the source error's text.
  std::string detail;
  uint16_t status = 0;
  // A Request failure that is a connection failure or a time-out.
  bool connect_or_timeout = false;

  std::string to_string() const;
  void display(std::string& out) const { out += to_string(); }
  void debug(std::string& out) const;
};

// Every document member read; other members are ignored, a listed one
// twice, missing or of the wrong type is malformed.
std::expected<DiscoveryDocument, std::string> parse_document(std::string_view body);

boost::asio::awaitable<std::expected<std::shared_ptr<const DiscoveryDocument>, DiscoveryError>> discover(
    std::string issuer);

// Downloads and checks one document, without the cache.
boost::asio::awaitable<std::expected<DiscoveryDocument, DiscoveryError>> fetch(std::string issuer,
                                                                               bool allow_loopback_http);

// A connection failure or time-out becomes Disconnected (after a warning);
// everything else Internal, context "discovering the provider's endpoints".
traits::ProtocolError to_protocol_error(DiscoveryError error);

// How many issuers the cache holds now.
size_t cached_issuers();

}  // namespace vorn_transport::auth::oidc::discovery
