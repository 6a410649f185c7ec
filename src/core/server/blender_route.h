#pragma once
// `/v1/blender`: one command {type, params} run in the user's Blender. The
// route holds the process-wide connection lock while it delivers, retries
// transient connection failures within a time budget, and answers the
// extension's reply. Everything from the lock on answers HTTP 200: callers
// read "status" in the body (busy, refused and failed deliveries included).
//
// `forward` is the same delivery for in-process callers (checkpoint commands,
// scene objects): lock, managed guard, delivery with retries.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/connection.h"
#include "src/core/blender/types.h"
#include "src/core/server/blender_render.h"
#include "src/core/server/http_server.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::blender_route {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::blender_route";
inline constexpr std::size_t kBodyLimit = 4194304;
inline constexpr std::chrono::milliseconds kLockWait{250};
inline constexpr std::chrono::milliseconds kFirstReconnectDelay{250};
inline constexpr std::chrono::milliseconds kMaxReconnectDelay{2000};

using blender::types::BlenderCommand;
using blender::types::BlenderConnectionState;
using blender::types::BlenderResponse;
using blender::types::SharedBlenderConnection;
using ConnectionGuard = blender::ConnectionLock<BlenderConnectionState>::Guard;

bool matches(const http::Request& request);

boost::asio::awaitable<http::Response> handle(http::Request& request, SharedBlenderConnection shared,
                                              http_server::SceneTouchedFlag scene_touched,
                                              http_server::RecipeBuffer recipe_buffer,
                                              blender_render::TrustedBlenders trusted = {});

boost::asio::awaitable<BlenderResponse> forward(SharedBlenderConnection shared, BlenderCommand command);

// Delivers under a held lock, within the retry budget counted from
// `acquired_at`. Time (budget, back-off, attempt limits) is the toolkit's
// clock, so tests can drive it by hand.
boost::asio::awaitable<BlenderResponse> forward_locked(ConnectionGuard& guard, BlenderCommand command,
                                                       std::chrono::steady_clock::time_point acquired_at);

http::Response json_response(unsigned status, const BlenderResponse& reply, std::optional<std::string_view> origin);
http::Response json_error(unsigned status, std::string message, std::optional<std::string_view> origin);

// The reply when the lock stays taken; reports the first of each contention episode.
BlenderResponse bridge_busy_response(blender::types::SharedBlenderConnectionState& shared);

// The final reply of a failed delivery (reported to crash reporting).
BlenderResponse terminal_bridge_response(std::string_view command_type,
                                         const blender::connection::DeliveryError& error);
// The report code of a failure message.
std::string_view terminal_code(std::string_view message);

void buffer_variation_recipe_command(const http_server::RecipeBuffer& buffer, BlenderCommand command);

// "120.000214s", "250ms": a duration the way the logs show it.
std::string duration_text(std::chrono::steady_clock::duration d);

// Checks the path a screenshot reply names against the path we asked for;
// the first reason it cannot be embedded, or none.
std::optional<std::string_view> screenshot_refusal(const nlohmann::json& result, const nlohmann::json& params);

// Adds the PNG file at `path` to the result as "image_data_url" through the
// screenshot transport, or marks the result not embedded. `resized` is "true",
// "false" or "-".
void embed_png(nlohmann::json& result, const std::string& path, bool lossless, std::string_view provenance,
               std::string_view resized);

// Marks a screenshot result as not embedded (logged and reported).
void mark_screenshot_not_embedded(nlohmann::json& result, std::string_view reason);

// Removes the private folder of generated screenshots, when it is still ours
// (run at exit); the next screenshot would make a new one.
void remove_screenshot_folder();

}  // namespace app_lib::core::server::blender_route
