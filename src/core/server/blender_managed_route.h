#pragma once
// `/v1/blender/managed`: managed (ticketed) Blender operations for the web
// interface. One action per request (health, reserve, submit, status, result,
// wait) under the Blender route's connection lock, run through the managed
// admission; a wait lets go of the lock before it waits, so other commands
// run while an operation settles. Every answer after the body was read is 200
// with the admission's or the extension's reply.
//
//   POST /v1/blender/managed {"action":"reserve","key":"k1","command_type":"execute_code","digest":"…"}
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/types.h"
#include "src/core/server/http_server.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::blender_managed_route {

inline constexpr std::string_view kPath = "/v1/blender/managed";
inline constexpr std::string_view kLogTarget = "app_lib::core::server::blender_managed_route";
inline constexpr std::size_t kBodyLimit = 8'392'704;  // 8 MiB and 4 KiB

boost::asio::awaitable<http::Response> handle(http::Request& request, blender::types::SharedBlenderConnection shared,
                                              http_server::SceneTouchedFlag scene_touched,
                                              http_server::RecipeBuffer recipe_buffer);

http::Response response(const nlohmann::json& value, std::optional<std::string_view> origin);

}  // namespace app_lib::core::server::blender_managed_route
