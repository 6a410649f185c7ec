#pragma once
// Scene thumbnails: the extension's thumbnail report read and checked, the
// standalone capture command, and every capture outcome turned into either a
// captured screenshot (the report plus the PNG it wrote into the store's
// scratch folder) or one of sixteen failure kinds, with the logs and crash
// reports that make fall-throughs and failures visible.
//
//   auto shot = co_await thumbnail::capture_screenshot(shared, root, project_id, /*current_view=*/true);
//   if (shot) engine.store_thumb(id, cid, shot->file.path());   // before `shot` goes
//
// A current-view capture is a screenshot of the user's own viewport and must
// be acknowledged as such; a legacy capture takes whatever strategy of the
// extension produced a usable image.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/types.h"
#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::thumbnail {

inline constexpr std::string_view kLogTarget = "app_lib::core::checkpoints::commands";
inline constexpr std::string_view kCurrentViewPrefix = "current_view capture failed: ";
inline constexpr std::string_view kViewportStrategy = "_thumbnail_viewport_screenshot";

struct ThumbnailAttempt {
  std::string name;
  std::string reason;
};

struct ThumbnailCapture {
  std::vector<ThumbnailAttempt> attempts;
  std::optional<std::string> capture_intent;
  std::optional<std::string> strategy;
  std::optional<bool> color_managed;
  std::optional<std::string> selection_provenance;
  std::optional<std::string> shading_mode;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> view_hash;  // 16 lower-case hex digits
};

enum class ThumbnailCaptureFailure : std::uint8_t {
  ambiguous_viewport,
  viewport_unavailable,
  invalid_viewport_context,
  invalid_output_path,
  capture_target_exists,
  screenshot_failed,
  screenshot_cancelled,
  screenshot_no_output,
  screenshot_invalid_png,
  screenshot_decode_failed,
  screenshot_resize_failed,
  unsupported_addon,
  invalid_acknowledgement,
  not_color_managed,
  transport_failed,
  legacy_capture_failed,
};
std::string_view as_str(ThumbnailCaptureFailure kind);

// The PNG stays on disk only as long as the screenshot lives.
struct CapturedScreenshot {
  ThumbnailCapture capture;
  vorn::engine::paths::TempFileGuard file;
};

// High 64 bits: wall-clock milliseconds since the epoch (0 before it); low 64
// bits: a process-wide counter. Names every scratch file of a capture.
unsigned __int128 capture_temp_nonce();

// Members of the wrong type count as absent; never fails.
ThumbnailCapture parse_thumbnail_capture(const nlohmann::json& report);
// The capture when it is acknowledged as a colour-managed screenshot of the
// current view, else "current_view capture failed: " and the kind.
std::expected<ThumbnailCapture, std::string> validate_current_view_capture(ThumbnailCapture capture);

std::string_view thumbnail_strategy_label(std::string_view strategy);
std::string thumbnail_reason_label(std::string_view reason);
// The known strategies named in a legacy failure text, "label (reason)" each.
std::vector<std::string> thumbnail_failure_context(std::string_view text);

// Logs and reports the outcome; on failure the file is deleted.
std::expected<CapturedScreenshot, ThumbnailCaptureFailure> finish_screenshot_capture(
    vorn::engine::paths::TempFileGuard file, std::expected<ThumbnailCapture, std::string> outcome,
    const std::optional<std::string>& project_id, const std::optional<std::filesystem::path>& root, bool current_view);

// "get_scene_thumbnail" into the store's scratch folder; none after a
// failure, which has been reported.
boost::asio::awaitable<std::optional<CapturedScreenshot>> capture_screenshot(
    blender::types::SharedBlenderConnection shared, std::filesystem::path root, std::optional<std::string> project_id,
    bool current_view);

}  // namespace app_lib::core::checkpoints::thumbnail
