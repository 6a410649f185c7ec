#pragma once
// Variations: an agent tries several versions of one change. Each try is
// committed as a checkpoint, recorded in the project's variations.json as a
// member of the set its label names (with the scene code that produced it,
// its recipe), and the scene goes back to the set's base so the next try
// starts from the same scene. Keeping one replays its recipe on the open
// scene and marks the set resolved.
//
//   auto capturing = variations::run_variation(label, name, shared, buffer, root, notify);
//   auto kept = co_await variations::run_variation_switch(root, shared, id, set_id, kept_id);
//
// repo_op_lock is held only around the read-modify-write of variations.json
// and around the scene reset, never across a Blender request.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/blender/types.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/server/http_server.h"

namespace app_lib::core::checkpoints::variations {

// 24 lower-case hex digits: the first 12 bytes of SHA-256 over the project
// id, one zero byte and the label.
std::string set_id(std::string_view project_id, std::string_view label);

struct VariationResult {
  bool skipped = false;
  std::string reason;  // skipped
  std::string set_id, variation_id, name;
  // Captured and recorded, but the scene could not be reset to the set's
  // base: the try stays a checkpoint, and the scene is as the try left it.
  std::optional<std::string> reset_error;
  nlohmann::json to_json() const;
  static VariationResult skip(std::string reason);
};

boost::asio::awaitable<VariationResult> run_variation(std::string set_label, std::string variation_name,
                                                      blender::types::SharedBlenderConnection shared,
                                                      server::http_server::RecipeBuffer buffer,
                                                      std::filesystem::path root, std::function<void()> notify);

// The base of a new set among the listed checkpoints: the newest one that is
// neither the variation itself nor any set's member; else the variation.
std::string choose_base(const std::vector<vorn::engine::Checkpoint>& listed, const vorn::engine::Variations& known,
                        const std::string& variation_id);

// Puts the project's scene file back to the base checkpoint through a
// temporary sync. Takes repo_op_lock. Blocks.
[[nodiscard]] std::expected<void, vorn::engine::EngineError> reset_scene_to_base(const std::filesystem::path& root,
                                                                                 const std::string& project_id,
                                                                                 const std::string& base_id);

struct VariationSwitchResult {
  std::string project_id, safety_checkpoint_id, kept_id;
  nlohmann::ordered_json to_json() const;
};

boost::asio::awaitable<std::expected<VariationSwitchResult, std::string>> run_variation_switch(
    std::filesystem::path root, blender::types::SharedBlenderConnection shared, std::string project_id,
    std::string set_id, std::string kept_id);

// IPC row: {"projectId"?, "setId", "keptId"} → the switch's result.
void checkpoints_keep_variation_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::checkpoints::variations
