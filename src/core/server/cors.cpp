#include "src/core/server/cors.h"

#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/refused_requests.h"
#include "src/lib/context.h"

namespace app_lib::core::server::cors {

namespace {

constexpr std::string_view kCorsLogTarget = "app_lib::core::server::cors";

// The web interface: the application window, whose pages come from the
// framework's own "app" scheme (the http form of it only where the framework
// serves that form, see `context::kPageOriginHttp`), and in a development
// build the development server on ports 1420 and 1421. A release build serves
// no page from those ports, and any page another program serves there must
// not pass for ours.
constexpr std::string_view kAllowedCustomScheme = platform::desktop::kAppOrigin;
constexpr std::string_view kDevelopmentAllowed[] = {
    "http://127.0.0.1:1420",
    "http://localhost:1420",
    "http://127.0.0.1:1421",
    "http://localhost:1421",
};

struct DeniedCache {
  std::mutex mu;
  std::set<std::string> set;
  std::deque<std::string> order;
};

DeniedCache& denied_cache() {
  static auto& cache = *platform::lifetime::keep_until_exit<DeniedCache>();
  return cache;
}

std::string_view clip_to(std::string_view s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> allowed_cors_origin(std::optional<std::string_view> origin) {
  if (!origin) return std::nullopt;
  if (*origin == kAllowedCustomScheme) return kAllowedCustomScheme;
  if (context::kPageOriginHttp && *origin == *context::kPageOriginHttp) return *context::kPageOriginHttp;
  if (!context::development_build()) return std::nullopt;
  for (auto allowed : kDevelopmentAllowed) {
    if (*origin == allowed) return allowed;
  }
  return std::nullopt;
}

std::optional<std::string> origin_header(const http::Request& request) {
  auto value = request.headers.get("origin");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

http::Response cors_empty_response(unsigned status, std::optional<std::string_view> allowed_origin) {
  http::Response r;
  r.status = status;
  r.header("access-control-allow-methods", "POST, OPTIONS");
  r.header("access-control-allow-headers", "content-type");
  if (allowed_origin) r.header("access-control-allow-origin", std::string(*allowed_origin));
  return r;
}

void capture_denied_cors_origin(std::string_view origin_text) {
  std::string origin(clip_to(origin_text, kOriginCut));
  {
    DeniedCache& cache = denied_cache();
    std::lock_guard lock(cache.mu);
    if (!cache.set.insert(origin).second) return;
    cache.order.push_back(origin);
    while (cache.set.size() > kDeniedOriginCapacity) {
      cache.set.erase(cache.order.front());
      cache.order.pop_front();
    }
  }
  // Any web page can invent origins without end: the line joins the other
  // refusals' per-minute bound, and the report leaves the log tail home.
  refused_requests::log_line(log::Level::warn, kCorsLogTarget,
                             fmt::format("[blender] denied CORS origin for /v1/blender: {}", origin));
  if (refused_requests::report_due("blender_bridge", "cors_origin_denied")) {
    logging::sentry_init::capture_handled_warning_with_context_privacy_minimal("blender_bridge", "cors_origin_denied",
                                                                               origin, nullptr, nullptr);
  }
}

GateResult origin_gate(const http::Request& request, MissingOrigin missing, DeniedReporter report) {
  std::optional<std::string> origin = origin_header(request);
  auto allowed = allowed_cors_origin(origin);
  if (origin && !allowed) {
    if (report) report(*origin);
    return cors_empty_response(403, std::nullopt);
  }
  if (request.method == "OPTIONS") {
    if (allowed) return cors_empty_response(204, allowed);
    return cors_empty_response(403, std::nullopt);
  }
  if (!origin && missing == MissingOrigin::refuse && !request.in_process) {
    if (report) report(kNoOrigin);
    return cors_empty_response(403, std::nullopt);
  }
  if (allowed) return std::optional<std::string>(std::string(*allowed));
  return std::optional<std::string>();
}

void reset_denied_origins_for_tests() {
  DeniedCache& cache = denied_cache();
  std::lock_guard lock(cache.mu);
  cache.set.clear();
  cache.order.clear();
}

}  // namespace app_lib::core::server::cors
