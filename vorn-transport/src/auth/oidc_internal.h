// Shared by the form post and discovery: one request sent through the shared
// client under the redirect policy (same origin only, at most 10) and the
// body cap, a stated oversize length refused before reading.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/http/http_client.h"

namespace vorn_transport::auth::oidc::detail {

struct SendFailure {
  enum class Kind { Client, TooManyRedirects, TooLarge } kind = Kind::Client;
  platform::http::Failure failure;  // with Kind::Client
};

// `body` empty and method "GET", or a form body with method "POST". A 3xx
// whose target leaves the first URL's origin comes back as the answer.
boost::asio::awaitable<std::expected<platform::http::Response, SendFailure>> send(
    std::shared_ptr<platform::http::Client> client, std::string method, std::string url, std::string body,
    std::optional<std::string> authorization);

std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn_transport::auth::oidc::detail
