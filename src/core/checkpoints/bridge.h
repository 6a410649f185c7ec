#pragma once
// The checkpoint code's one road to the user's Blender. Each call is one
// exchange over the shared connection: it waits for the connection lock as
// long as it takes (a capture must not be dropped because an agent command is
// running), asks the managed-operation guard, reuses the cached socket while
// it is healthy, and repeats a command at most once, on a fresh connection,
// when the reused socket was stale and the command is safe to repeat. Every
// failure is sorted into a cause for the crash reports.
//
//   auto info = co_await bridge::get_blender_info(shared);
//   if (info && info->is_saved == true) use(info->blend_path);
//
//   auto cause = bridge::CaptureFailureCause::other;
//   auto reply = co_await bridge::send_with_diagnostics(shared, "capture_checkpoint", params, cause);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/connection.h"
#include "src/core/blender/types.h"

namespace app_lib::core::checkpoints::bridge {

inline constexpr std::string_view kLogTarget = "app_lib::core::checkpoints::bridge";

// Why an exchange failed; "other" is also the starting value.
enum class CaptureFailureCause : std::uint8_t { delivery_uncertain, blender_error, connect_failed, timeout, other };
std::string_view cause_tag(CaptureFailureCause cause);
// "blender_delivery_uncertain" is delivery_uncertain; the connect, write and
// reply time-out texts are timeout; anything else the fallback.
CaptureFailureCause classify_capture_failure(std::string_view message, CaptureFailureCause fallback);
// delivery_uncertain once the write started, else classified by its text.
CaptureFailureCause cause_from_delivery(const blender::connection::DeliveryError& error);
// Reports a delivery whose effect in Blender cannot be known (a warning line
// and a handled error); returns the delivery error's text either way.
std::string terminal_error(const blender::types::BlenderCommand& command,
                           const blender::connection::DeliveryError& error);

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

// One exchange; on failure `cause` is set, on success it is left alone. The
// caller keeps `cause` alive until the exchange ends.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_with_diagnostics(
    blender::types::SharedBlenderConnection shared, std::string type, nlohmann::json params,
    CaptureFailureCause& cause);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send(blender::types::SharedBlenderConnection shared,
                                                                        std::string type, nlohmann::json params);

boost::asio::awaitable<std::expected<BlenderInfo, std::string>> get_blender_info(
    blender::types::SharedBlenderConnection shared);
boost::asio::awaitable<std::expected<void, std::string>> save_mainfile(blender::types::SharedBlenderConnection shared);
boost::asio::awaitable<std::expected<void, std::string>> save_as_mainfile(
    blender::types::SharedBlenderConnection shared, std::filesystem::path target);

// Reloads the project's scene file in Blender when it is still the open one:
// the count of missing external images, when the extension reports one.
// "restore_project_unavailable" for an empty or non-UTF-8 path (nothing
// sent), "restore_reload_failed" unless the reply says "reverted": true.
boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> revert_mainfile_if_project(
    blender::types::SharedBlenderConnection shared, std::filesystem::path expected);

struct CaptureParams {
  std::string expected_path;  // "" when Blender reported none
  std::optional<std::uint64_t> expected_process_id;
  std::optional<std::string> managed_path;
  std::filesystem::path staged_path;
  std::filesystem::path scene_graph_path;
  std::filesystem::path thumbnail_path;
  bool current_view = false;
};
nlohmann::json capture_params_json(const CaptureParams& p);

// "capture_checkpoint": the extension writes a copy of the open scene, its
// scene graph and a thumbnail where the parameters say; the reply unchanged.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture_checkpoint_with_diagnostics(
    blender::types::SharedBlenderConnection shared, CaptureParams params, CaptureFailureCause& cause);

// Where an untitled scene is saved: <Documents, else home>/Quorrel/"Untitled
// Scene[ n].blend", the first name that is free; none without either folder.
std::optional<std::filesystem::path> managed_untitled_blend_path();

}  // namespace app_lib::core::checkpoints::bridge
