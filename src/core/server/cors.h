#pragma once
// Origin checks of the browser-facing loopback routes: the allow-list of the
// web interface's origins, the empty preflight answer, the gate every such
// route runs first, and the once-per-origin report of refused origins.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/core/server/http_types.h"

namespace app_lib::core::server::cors {

inline constexpr std::size_t kOriginCut = 120;
inline constexpr std::size_t kDeniedOriginCapacity = 256;

// The matching allowed origin (compared byte for byte with the whole value),
// or none.
std::optional<std::string_view> allowed_cors_origin(std::optional<std::string_view> origin);

// The Origin header, absent when missing or not visible ASCII.
std::optional<std::string> origin_header(const http::Request& request);

// Status, "access-control-allow-methods: POST, OPTIONS",
// "access-control-allow-headers: content-type", the allowed origin when given,
// and no body.
http::Response cors_empty_response(unsigned status, std::optional<std::string_view> allowed_origin);

// Logs a refused Origin of the Blender routes once (a bounded set of the
// newest 256 origins, each cut to 120 bytes), within the per-minute bound of
// refused requests, and reports it privacy-minimal at most once a minute.
void capture_denied_cors_origin(std::string_view origin);

// What a route does with a request that carries no Origin at all. Browsers
// always send one on these cross-origin calls; a caller without one is a
// local program, which may only come through a route that checks its token.
enum class MissingOrigin { allow, refuse };

// The text a refused origin-less request is reported under.
inline constexpr std::string_view kNoOrigin = "(none)";

// The gate's outcome: either the answer to send now, or the allowed origin
// (none when the request had none) that later answers echo.
using GateResult = std::variant<http::Response, std::optional<std::string>>;
using DeniedReporter = void (*)(std::string_view origin);

GateResult origin_gate(const http::Request& request, MissingOrigin missing, DeniedReporter report);

// Test support: forgets the reported origins.
void reset_denied_origins_for_tests();

}  // namespace app_lib::core::server::cors
