#pragma once
// Putting the open scene back to a checkpoint. The scene as it stands is kept
// first (a "pre-restore" checkpoint, captured from Blender so unsaved edits are
// kept too), the old scene is copied out of the repository through a
// temporary sync, checked against its recorded hash, flushed and renamed over
// the user's file in one step, and only then Blender reloads it.
//
//   auto restoring = restore::run_restore(shared, root, id, cid, notify);
//   auto result = co_await std::move(restoring);   // RestoreResult or a text
//
// Blender is asked three times whether the project is still open (before the
// capture, before the store is touched, before the reload). The store phase
// runs on the blocking pool under repo_op_lock and never waits for Blender.
#include <cstdint>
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

namespace app_lib::core::checkpoints::restore {

inline constexpr std::string_view kProjectChanged = "restore_project_changed";
inline constexpr std::string_view kProjectUnavailable = "restore_project_unavailable";
// The stage of a store phase refused because project.json names a scene of another project.
inline constexpr std::string_view kProjectTargetStage = "project_target";
inline constexpr std::string_view kReloadFailed = "restore_reload_failed";

struct RestoreResult {
  std::string project_id;
  vorn::engine::Checkpoint restored;
  vorn::engine::Checkpoint pre_restore;
  std::string blend_path;
  bool reverted = false;
  std::optional<std::uint64_t> missing_external_images;
  vorn::engine::VerifyOutcome health;
  nlohmann::ordered_json to_json() const;
};

// What the store phase did.
struct RestoreOutcome {
  vorn::engine::Checkpoint pre_restore;
  vorn::engine::Checkpoint restored;
  std::filesystem::path blend_path;
};

// A failed store phase: the engine error the caller sees, with the stage and
// the library error behind it for the crash report.
struct StoreFailure {
  vorn::engine::EngineError error;
  std::optional<std::string> stage;
  std::optional<vorn::VornError> vorn;
};

// The store phase. `current_scene` is the copy of the open scene to keep as
// the pre-restore checkpoint (Blender's capture, or the user's file); a
// capture made for this restore alone is handed over with
// `SceneHandoff::move`, the user's file never. Takes repo_op_lock. Blocks.
[[nodiscard]] std::expected<RestoreOutcome, StoreFailure> restore_store_phase(
    const std::filesystem::path& root, const std::string& project_id, const std::string& checkpoint_id,
    const std::filesystem::path& current_scene, vorn::engine::SceneHandoff handoff = vorn::engine::SceneHandoff::copy);

// Tags of a failed store phase: "restore-stage" and the library's class,
// operation and codes (see `capture_restore_engine_failure`).
std::map<std::string, nlohmann::json> restore_diagnostic_tags(const StoreFailure& failure);

void capture_restore_engine_failure(std::string_view code, std::string_view operation, const StoreFailure& failure,
                                    const std::string& project_id, const std::string& checkpoint_id,
                                    const std::optional<std::string>& extra);
void capture_restore_failure_privacy_minimal(std::string_view code, std::string_view phase,
                                             const std::string& project_id, const std::string& checkpoint_id);

// Nothing, or "restore_project_unavailable" / "restore_project_changed"
// (reported with the phase).
boost::asio::awaitable<std::expected<void, std::string>> ensure_restore_project(
    blender::types::SharedBlenderConnection shared, std::string project_id, std::string checkpoint_id,
    std::string phase);

// "revert_mainfile_if_project": the count of missing images Blender reported.
boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> revert_mainfile_if_project(
    blender::types::SharedBlenderConnection shared, std::string blend_path);

// The whole restore; `updated` tells the web interface "checkpoints:updated".
boost::asio::awaitable<std::expected<RestoreResult, std::string>> run_restore(
    blender::types::SharedBlenderConnection shared, std::filesystem::path root, std::string project_id,
    std::string checkpoint_id, std::function<void()> updated);

// IPC row: {"projectId", "checkpointId"} → the RestoreResult.
void checkpoints_restore_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::checkpoints::restore
