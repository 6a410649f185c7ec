#pragma once
// The per-turn checkpoint snapshot: when a finished agent turn touched the
// scene, one task asks the checkpoint operations to snapshot the open scene,
// measures it (a log line and a "blender-perf" telemetry event), and tells the
// page the outcome: "checkpoints:updated" after a commit and, for a turn with
// a preview owner, its preview events.
//
//   auto ops = checkpoint_operations(app);                  // none: no snapshot
//   auto root = ops->checkpoints_root();
//   async_runtime().spawn(run_turn_snapshot(TurnSnapshot{...}));
//
// The checkpoint store fills CheckpointOperations and manages it as
// SharedCheckpointOperations; without one, checkpoints_root fails and no
// snapshot starts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "src/core/blender/types.h"
#include "src/core/checkpoints/preview_events.h"

namespace app_lib::core::checkpoints::snapshot_metrics {

inline constexpr std::string_view kLogTarget = "app_lib::core::checkpoints::snapshot_metrics";
inline constexpr std::string_view kMetricsName = "checkpoint_snapshot_metrics";
inline constexpr std::string_view kUpdatedEvent = "checkpoints:updated";

struct SnapshotResult {
  bool skipped = false;
  bool deduped = false;
  std::optional<std::string> reason;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> project_id;
  std::string created_at;  // RFC 3339
  std::optional<std::uint64_t> capture_ms;
  std::optional<std::uint64_t> store_ms;
  std::optional<std::uint64_t> blend_size;
};
using SnapshotOutcome = std::expected<SnapshotResult, std::string>;

struct SnapshotRequest {
  std::filesystem::path root;
  std::string turn_id;
  std::string prompt_summary;
  std::optional<std::string> chat_id;
  blender::types::SharedBlenderConnection blender;
};

// Called at most once, with the captured scene preview as a data URL.
using PreviewCallback = std::function<void(std::string image_data_url)>;

// What the checkpoint store offers the turn snapshot.
class CheckpointOperations {
 public:
  virtual ~CheckpointOperations() = default;
  virtual std::expected<std::filesystem::path, std::string> checkpoints_root() = 0;
  virtual bool is_enabled(const std::filesystem::path& root) = 0;
  virtual boost::asio::awaitable<SnapshotOutcome> run_snapshot(SnapshotRequest request) = 0;
  virtual boost::asio::awaitable<SnapshotOutcome> run_snapshot_inner(SnapshotRequest request,
                                                                     PreviewCallback on_preview) = 0;
  virtual std::filesystem::path thumb_path(const std::filesystem::path& root, std::string_view project_id,
                                           std::string_view checkpoint_id) = 0;
  virtual std::string blend_size_bucket(std::uint64_t bytes) = 0;
};
using SharedCheckpointOperations = std::shared_ptr<CheckpointOperations>;

// The managed operations, or none when the checkpoint store is not in the build.
SharedCheckpointOperations checkpoint_operations(const platform::desktop::AppHandle& app);

// Where the task sends its events; the application by default.
struct Sinks {
  std::function<void(const nlohmann::json& metrics)> telemetry;
  preview_events::PreviewSender preview;
  std::function<void()> updated;
};
Sinks app_sinks(const platform::desktop::AppHandle& app);

struct OwnerWithChat {
  preview_events::CheckpointPreviewOwner owner;
  std::string chat_id;
};

struct TurnSnapshot {
  SharedCheckpointOperations ops;
  Sinks sinks;
  SnapshotRequest request;
  std::optional<OwnerWithChat> preview;
};

// "unsaved" without a size; then "lt_10mb", "10_50mb", "50_200mb", "200_500mb", "gt_500mb".
std::string blend_size_bucket(std::optional<std::uint64_t> bytes);

// "failed", "deduped", "committed", "skipped_<known reason>" or "skipped_other".
std::string outcome_text(const SnapshotOutcome& outcome);
nlohmann::json metrics_of(const SnapshotOutcome& outcome, std::uint64_t snapshot_ms, bool preview,
                          CheckpointOperations& ops);
// Unix milliseconds of an RFC 3339 date-time, or none.
std::optional<std::int64_t> rfc3339_unix_ms(std::string_view text);

// The whole task; nobody waits for it.
boost::asio::awaitable<void> run_turn_snapshot(TurnSnapshot job);

}  // namespace app_lib::core::checkpoints::snapshot_metrics
