#pragma once
// The front half every checkpoint route of the loopback server runs before its
// own work: the origin check and the preflight answer, the method, the caller,
// then the body.
//
//   auto admitting = checkpoint_admission::admit_post(request, {.path = kPath, .trusted = t, .error = my_error});
//   auto admitted = co_await std::move(admitting);
//   if (!admitted) co_return std::move(admitted.error());
//
// A request of another method is told to use POST whoever sends it; a POST
// from no allowed Origin and without the connection token is refused before
// its body is read, because the routes read prompts and change the user's
// scenes.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/server/http_types.h"

namespace app_lib::core::server::checkpoint_admission {

inline constexpr std::size_t kBodyLimit = 262144;
inline constexpr std::string_view kCallerRefusedText = "Origin or token required";

// The route's error answer: status, error text, the allowed origin to echo.
using ErrorAnswer =
    std::function<http::Response(unsigned status, std::string_view text, std::optional<std::string_view> origin)>;

struct Route {
  std::string_view path;  // "/v1/checkpoints/snapshot", ...: named in the 405 text
  bool trusted = false;   // this process, or a holder of the connection token
  ErrorAnswer error;      // the route's own error body
};

struct AdmittedPost {
  std::string body;
  std::optional<std::string_view> origin;  // the allowed origin, none when the request had none
};

// The body of an admitted POST, or the answer to send now.
boost::asio::awaitable<std::expected<AdmittedPost, http::Response>> admit_post(http::Request& request, Route route);

}  // namespace app_lib::core::server::checkpoint_admission
