#pragma once
// What the page and the agents see of a project: its checkpoints newest first,
// each with its thumbnail, its objects, what changed since the one before and
// the variation it belongs to.
//
//   auto list = history::history_for(commands::checkpoints_root(), id);
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/blender/types.h"
#include "src/core/checkpoints/changes.h"
#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::history {

struct VariationDto {
  std::string set_id, set_label, name;
  bool resolved = false;
  std::optional<std::string> kept_id;
};

struct CheckpointDto {
  vorn::engine::Checkpoint checkpoint;
  std::optional<std::string> screenshot_path;
  std::optional<changes::CheckpointChanges> changes;
  std::vector<std::string> objects;
  std::optional<VariationDto> variation;
  // A turn the project's retention counts, while that retention is lost
  // with a damaged project record and no turn is pruned: when the record
  // was written again.
  std::optional<std::string> retention_lost;
  nlohmann::ordered_json to_json() const;
};

[[nodiscard]] std::expected<std::vector<CheckpointDto>, vorn::engine::EngineError> history_for(
    const std::filesystem::path& root, const std::string& id);

// The open scene's newest 30 entries in the agents' short form:
// {"id", "objects" (first 8), "time", "title"}; or an error text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> history_list_items(
    blender::types::SharedBlenderConnection shared, std::filesystem::path root);

struct LiveThumb {
  std::string id;
  std::string screenshot_path;
};
// The thumbnails that exist for the asked checkpoint ids (64 hex digits; at
// most the first 200 valid ones), searched project by project in listing
// order; each id answered once. A missing store is an empty answer; any other
// listing failure is "read_dir failed: " and the error kind.
[[nodiscard]] std::expected<std::vector<LiveThumb>, std::string> live_thumbs(const std::filesystem::path& root,
                                                                             const std::vector<std::string>& ids);

// IPC row: {"checkpointIds"} → [{"id", "screenshot_path"}].
void checkpoints_live_thumbs_command(platform::desktop::Invoke inv);

// IPC row: {"projectId"?} → the listing; without an id, the open scene's.
void checkpoints_history_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::checkpoints::history
