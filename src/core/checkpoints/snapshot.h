#pragma once
// The open scene becomes a checkpoint: Blender writes a copy of it (with a
// scene graph and a thumbnail) into the store's scratch folder, the copy is
// compared with the newest checkpoint, then copied into the project's
// repository and committed with the turn's prompt and code.
//
//   auto result = co_await snapshot::run_snapshot(inputs, shared, commands::checkpoints_root());
//   if (result && !result->skipped) emit("checkpoints:updated");
//
// The capture half waits for Blender; the store half runs on the blocking
// pool under repo_op_lock and never waits for Blender.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/blender/types.h"
#include "src/core/checkpoints/snapshot_metrics.h"
#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::snapshot {

struct SnapshotResult {
  std::optional<std::uint64_t> capture_ms;
  std::optional<std::uint64_t> store_ms;
  std::optional<std::uint64_t> staged_size;
  std::optional<std::string> reason;
  std::optional<vorn::engine::Checkpoint> checkpoint;
  std::optional<std::string> project_id;
  bool skipped = false;
  bool deduped = false;

  static SnapshotResult skip(std::string reason);
  // skipped, reason, checkpoint, project_id, deduped; absent members left out.
  nlohmann::ordered_json to_json() const;
};

// The turn's scene preview: the screenshot as a data URL, its short hash and size.
struct ScenePreviewImage {
  std::string data_url;  // "data:image/png;base64,..."
  std::string image_hash;
  std::uint64_t byte_count = 0;
};
using PreviewCallback = std::function<void(ScenePreviewImage)>;

inline constexpr std::uint64_t kPreviewLimit = 8ull * 1024 * 1024;

struct SnapshotInputs {
  std::string prompt;
  std::vector<std::string> executed_code;
  std::optional<std::string> label;  // empty counts as absent
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  bool dedup = true;
  // A variation's try: the label of its set, recorded with the set's base in
  // the try's own commit.
  std::optional<std::string> variation_label;
  // Per-turn snapshots with a preview owner: asks for a current-view
  // screenshot and hands it here once, before the store half runs.
  PreviewCallback on_preview;
};

// What the capture half hands to the store half.
struct Capture {
  std::string blend_path;
  std::optional<std::string> blender_version;
  std::filesystem::path staged;                    // the scene copy Blender wrote
  bool staged_disposable = false;                  // the store may move `staged` into the repository
  std::optional<std::filesystem::path> thumbnail;  // a PNG, when captured
  std::optional<std::filesystem::path> graph;      // the scene-graph summary, when captured
  std::uint64_t capture_ms = 0;
};

// "{seq}-{%Y%m%dT%H%M%S}-{slug}.py" slug: lower-case ASCII letters and digits,
// one "-" per run of anything else, at most 40 characters, "turn" when empty.
std::string turn_slug(std::string_view prompt);

// Checks that the capture reply names the scene and process we asked about
// and the staged copy we asked for (which must exist): nothing, or
// "snapshot_project_changed" / "snapshot_staging_missing" (a failed exchange
// keeps its own text).
[[nodiscard]] std::expected<void, std::string> check_capture_reply(
    const std::expected<nlohmann::json, std::string>& reply, const std::string& expected,
    const std::optional<std::uint64_t>& process_id, const std::filesystem::path& staged);

// Dedup, copy in, stage, commit, side files and retention. Blocks.
[[nodiscard]] std::expected<SnapshotResult, std::string> store_capture(const std::filesystem::path& root,
                                                                       const SnapshotInputs& in,
                                                                       const Capture& capture);

// The whole operation; "disabled" without asking Blender when the store is off.
boost::asio::awaitable<std::expected<SnapshotResult, std::string>> run_snapshot(
    SnapshotInputs in, blender::types::SharedBlenderConnection shared, std::filesystem::path root);

// What the turn end calls: snapshots through run_snapshot over the store root.
checkpoints::snapshot_metrics::SharedCheckpointOperations turn_snapshot_operations();

// IPC row: {"prompt", "turnId"?, "chatId"?, "executedCode"} → the result.
void checkpoints_snapshot_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::checkpoints::snapshot
