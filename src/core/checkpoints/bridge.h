#pragma once
// The scene calls the Blender restart needs from the checkpoint road to
// Blender: the open file's facts, save in place and save under a new path.
// Each goes through the loopback route's forwarding (connection lock, managed
// guard, delivery with retries), so it queues behind any running command.
//
//   auto info = co_await bridge::get_blender_info(shared);
//   if (info && info->is_saved == true) use(info->blend_path);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/types.h"

namespace app_lib::core::checkpoints::bridge {

inline constexpr std::string_view kLogTarget = "app_lib::core::checkpoints::bridge";

struct BlenderInfo {
  std::optional<std::uint64_t> process_id;
  std::optional<std::string> blend_path;
  std::optional<std::string> blender_version;
  bool has_blend_path = false;
  std::optional<bool> is_saved;
};

// The "result" of a success reply (null when absent); otherwise the reply's
// message, else its error, else "Blender command failed".
std::expected<nlohmann::json, std::string> unwrap_response(const blender::types::BlenderResponse& reply);
BlenderInfo info_from_result(const nlohmann::json& result);

boost::asio::awaitable<std::expected<BlenderInfo, std::string>> get_blender_info(
    blender::types::SharedBlenderConnection shared);
boost::asio::awaitable<std::expected<void, std::string>> save_mainfile(blender::types::SharedBlenderConnection shared);
boost::asio::awaitable<std::expected<void, std::string>> save_as_mainfile(
    blender::types::SharedBlenderConnection shared, std::filesystem::path target);

// "capture_checkpoint": the extension writes a copy of the open scene, its
// scene graph and a thumbnail where the parameters say; the result object.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture_checkpoint(
    blender::types::SharedBlenderConnection shared, nlohmann::json params);

// Where an untitled scene is saved: <Documents, else home>/Quorrel/"Untitled
// Scene[ n].blend", the first name that is free; none without either folder.
std::optional<std::filesystem::path> managed_untitled_blend_path();

}  // namespace app_lib::core::checkpoints::bridge
