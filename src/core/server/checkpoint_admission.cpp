#include "src/core/server/checkpoint_admission.h"

#include "src/core/server/cors.h"

namespace app_lib::core::server::checkpoint_admission {

using boost::asio::awaitable;

awaitable<std::expected<AdmittedPost, http::Response>> admit_post(http::Request& request, Route route) {
  const auto header = cors::origin_header(request);
  const auto origin = cors::allowed_cors_origin(header ? std::optional<std::string_view>(*header) : std::nullopt);
  if (header && !origin) co_return std::unexpected(cors::cors_empty_response(403, std::nullopt));
  // A preflight is answered by CORS alone, and a wrong method by its 405: only
  // a POST meets the caller check, which guards what the routes read and change.
  if (request.method == "OPTIONS") co_return std::unexpected(cors::cors_empty_response(origin ? 204 : 403, origin));
  if (request.method != "POST")
    co_return std::unexpected(route.error(405, "Use POST " + std::string(route.path), origin));
  if (!origin && !route.trusted) co_return std::unexpected(route.error(403, kCallerRefusedText, std::nullopt));
  auto reading = http::read_body(request, kBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(route.error(body.error().status, body.error().message, origin));
  co_return AdmittedPost{std::move(*body), origin};
}

}  // namespace app_lib::core::server::checkpoint_admission
