#pragma once
// The snapshot and history routes of the loopback server: an agent tool takes
// a labelled checkpoint of the open scene, or lists its newest checkpoints.
//
//   if (checkpoints_route::matches_snapshot(r)) co_return co_await checkpoints_route::handle_snapshot(r, route);
//
// Callers: the web interface (an allowed Origin), the MCP Blender backend of
// this process, or a local agent holding the connection token. Anyone else is
// refused before the body is read, because the routes read prompts and write
// the user's scene.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/types.h"
#include "src/core/checkpoints/snapshot.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::checkpoints_route {

inline constexpr std::string_view kSnapshotPath = "/v1/checkpoints/snapshot";
inline constexpr std::string_view kHistoryPath = "/v1/checkpoints/history";

struct RouteContext {
  std::filesystem::path root;
  blender::types::SharedBlenderConnection blender;
  // True when the caller is this process or holds the connection token.
  bool trusted = false;
  // Tells the web interface "checkpoints:updated".
  std::shared_ptr<const std::function<void()>> checkpoints_changed;
};

bool matches_snapshot(const http::Request& request);
bool matches_history(const http::Request& request);

// The snapshot request body: an object (or an array of the five values in
// this order) of "chatId", "turnId", "prompt", "executedCode", "label".
[[nodiscard]] std::expected<checkpoints::snapshot::SnapshotInputs, std::string> parse_snapshot_request(
    std::string_view body);

boost::asio::awaitable<http::Response> handle_snapshot(http::Request& request, RouteContext route);
boost::asio::awaitable<http::Response> handle_history(http::Request& request, RouteContext route);

}  // namespace app_lib::core::server::checkpoints_route
