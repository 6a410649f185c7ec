#pragma once
// `POST /v1/plugins/<id>/managed`: a plugin call run as a managed (ticketed)
// operation. The caller reserves it under an idempotency key with its public
// invocation (plugin id, tool, arguments) and that invocation's SHA-256, then
// submits and observes it by ticket. The private command, with the plugin's
// secrets, is built here and handed to the managed layer; the caller never
// sees it.
//
//   {"action":"reserve","key":"k1","command_json":"{...}","digest":"<sha256>"}
//   {"action":"submit","ticket":"..."}   {"action":"status","ticket":"..."}
//
// The bridge connection lock is never waited for longer than 250 ms: a busy
// connection answers "managed_operation_busy" at once, and a reserve lets the
// lock go while the plugin's secrets are read.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/server/http_types.h"
#include "src/core/server/plugins_route.h"

namespace app_lib::core::server::plugins_managed_route {

inline constexpr std::size_t kBodyLimit = 8'392'704;
inline constexpr std::size_t kCommandLimit = 4'194'304;
inline constexpr std::size_t kKeyLimit = 200;
inline constexpr std::chrono::milliseconds kLockWait{250};

// The id between "/v1/plugins/" and "/managed": non-empty, no "/".
std::optional<std::string> route_plugin_id(std::string_view path);

struct Reserve {
  std::string key, command_json, digest;
};
struct Ticketed {
  enum class Kind { submit, status, result };
  Kind kind = Kind::status;
  std::string ticket;
};
using PluginManagedAction = std::variant<Reserve, Ticketed>;
// Strict: the action's own members only, none twice, nothing after the object.
std::optional<PluginManagedAction> parse_action(std::string_view body);

struct PublicInvocation {
  std::string type;
  std::string plugin_id;
  std::string tool;
  nlohmann::json params;
};
// Exactly {"type","params":{"plugin_id","tool","params"}} (or their array forms).
std::optional<PublicInvocation> parse_public_invocation(std::string_view text);

boost::asio::awaitable<http::Response> handle(http::Request& request, plugins_route::RouteContext context);

}  // namespace app_lib::core::server::plugins_managed_route
