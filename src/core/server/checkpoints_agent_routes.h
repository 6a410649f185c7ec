#pragma once
// The agents' going-back routes of the loopback server: ask for a restore
// (which waits for the user's consent), capture a variation of a change, and
// ask the user a bisect question.
//
//   if (checkpoints_restore_route::matches(r)) co_return co_await checkpoints_restore_route::handle(r, route);
//
// Same callers and conventions as the snapshot and history routes: the web
// interface (an allowed Origin), this process's MCP Blender backend, or a
// local agent holding the connection token; anyone else is refused before the
// body is read.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/types.h"
#include "src/core/server/http_server.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::checkpoints_agent_routes {

struct AgentRouteContext {
  std::filesystem::path root;
  blender::types::SharedBlenderConnection blender;
  bool trusted = false;
  http_server::RecipeBuffer recipe_buffer;
  std::shared_ptr<checkpoints::RestoreCoordinator> restore;
  std::shared_ptr<checkpoints::BisectCoordinator> bisect;
};

// A request body of string members, as an object (other members ignored) or
// an array of the values in member order; the values in member order, or the
// reader's error text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_string_record(
    std::string_view body, const std::vector<std::string>& names, std::string_view record);

}  // namespace app_lib::core::server::checkpoints_agent_routes

namespace app_lib::core::server::checkpoints_restore_route {
bool matches(const http::Request& request);
boost::asio::awaitable<http::Response> handle(http::Request& request,
                                              checkpoints_agent_routes::AgentRouteContext route);
}  // namespace app_lib::core::server::checkpoints_restore_route

namespace app_lib::core::server::checkpoints_variation_route {
bool matches(const http::Request& request);
boost::asio::awaitable<http::Response> handle(http::Request& request,
                                              checkpoints_agent_routes::AgentRouteContext route);
}  // namespace app_lib::core::server::checkpoints_variation_route

namespace app_lib::core::server::checkpoints_bisect_route {
bool matches(const http::Request& request);
boost::asio::awaitable<http::Response> handle(http::Request& request,
                                              checkpoints_agent_routes::AgentRouteContext route);
}  // namespace app_lib::core::server::checkpoints_bisect_route
