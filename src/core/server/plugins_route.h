#pragma once
// `POST /v1/plugins/<id>`: one tool of an installed plugin, run inside the
// user's Blender. The route resolves the plugin's handler in the store, adds
// the credentials the plugin declared (its stored secret and a fresh access
// token of its account connection) and delivers one "plugin_call" bridge
// command within 210 s, retrying only while nothing can have been written.
//
//   auto prepared = co_await plugins_route::prepare_plugin_call(id, tool, params, credentials);
//   auto answer = co_await plugins_route::forward_with_deadline(shared, prepared->command, ...);
//
// A command that carries secrets is written only to a bridge peer that runs
// as this user, and any error answer to it is replaced by "Plugin call failed"
// so that no secret-bearing text leaves through the answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/connection.h"
#include "src/core/blender/types.h"
#include "src/core/server/http_server.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::plugins_route {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::plugins_route";
inline constexpr std::string_view kPathPrefix = "/v1/plugins/";
inline constexpr std::size_t kBodyLimit = 4194304;
inline constexpr std::chrono::seconds kServerDeadline{210};
inline constexpr std::chrono::seconds kRetryBudget{210};
inline constexpr std::uint64_t kReplyWaitSecs = 210;
inline constexpr std::chrono::milliseconds kFirstDelay{250};
inline constexpr std::chrono::milliseconds kMaxDelay{2000};
inline constexpr std::size_t kRouteWarningCapacity = 256;

using blender::types::BlenderCommand;
using blender::types::BlenderResponse;
using blender::types::SharedBlenderConnection;

bool is_valid_tool_name(std::string_view name);

struct PluginCallRequest {
  std::string tool;
  nlohmann::json params;
};
// An object with "tool" and "params" (unknown members ignored) or the array
// [tool, params]; nothing but white space after it. The error is the parser's text.
[[nodiscard]] std::expected<PluginCallRequest, std::string> parse_plugin_call_request(std::string_view body);

struct PluginRouteFailure {
  std::string message;                // what the caller sees
  std::optional<std::string> detail;  // the plugin id
  std::string_view code;              // for crash reporting only
  std::uint16_t status = 400;
};

struct PreparedCall {
  BlenderCommand command;
  bool carries_secrets = false;
};

// Where a preparation finds the plugin and its credentials.
struct Credentials {
  std::optional<std::filesystem::path> plugins_root;
  std::shared_ptr<const http_server::PluginSecretReader> secret_reader;
  std::shared_ptr<secret_store::SecretStore> secret_store;
};

// May refresh an access token over the network.
boost::asio::awaitable<std::expected<PreparedCall, PluginRouteFailure>> prepare_plugin_call(std::string id,
                                                                                            std::string tool,
                                                                                            nlohmann::json params,
                                                                                            Credentials credentials);

// Reported once per run for each code (and context), at most 256 keys.
void capture_route_warning(std::string_view code, std::optional<std::string_view> context);
void capture_route_warning_context(const PluginRouteFailure& failure);
void capture_plugin_runtime_failure(std::string_view status, std::string_view plugin_id);
void capture_denied_origin();
void reset_route_warnings_for_tests();

http::Response json_error(unsigned status, std::string message, std::optional<std::string_view> origin);

BlenderResponse terminal_forward_error(const BlenderCommand& command, const blender::connection::DeliveryError& error);

// Step 10 of a call: an error answer to a secret-bearing call keeps only its
// delivery label.
BlenderResponse redact(BlenderResponse answer, bool carries_secrets);

// Whether the bridge peer on this socket is a process of this user.
using PeerCheck = bool (*)(int socket_fd);

struct Delivery {
  BlenderCommand command;
  bool carries_secrets = false;
  std::string plugin_id;
  PeerCheck peer_check = nullptr;  // none: the process-table check
};

// The whole delivery (lock wait included) under the server deadline; every
// clock is the toolkit's.
boost::asio::awaitable<BlenderResponse> forward_with_deadline(SharedBlenderConnection shared, Delivery delivery);

struct RouteContext {
  Credentials credentials;
  SharedBlenderConnection blender;
  http_server::SceneTouchedFlag scene_touched;
  PeerCheck peer_check = nullptr;
};

boost::asio::awaitable<http::Response> handle_with_connection(http::Request& request, RouteContext context);

}  // namespace app_lib::core::server::plugins_route
