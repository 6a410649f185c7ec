#pragma once
// Video generation on the loopback server: "/v1/media/video" submits a job to
// the product service with reference files read from the chat's workspace,
// "/v1/media/video/status" polls one job and, once it has succeeded, streams
// the MP4 into the output folder (check_video_job, shared with the
// video_job_status command).
//
//   auto response = co_await media_video_route::handle(request, workspaces_root, secret_store);
//
// Process-wide state: the table of saved videos (job id → per-job lock and the
// file last saved). Lock order: the table's blocking mutex is held only for
// map operations; a per-job async lock is taken after it is released.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "src/core/server/http_types.h"
#include "src/core/server/media_route_files.h"

namespace app_lib::secret_store {
class SecretStore;
}

namespace app_lib::core::server::media_video_route {

inline constexpr std::string_view kSubmitPath = "/v1/media/video";
inline constexpr std::string_view kStatusPath = "/v1/media/video/status";
inline constexpr std::string_view kDefaultModel = "bytedance/seedance-2.5";

enum class VideoStatus { submitting, queued, running, succeeded, failed, expired };
std::string_view as_str(VideoStatus status);

struct ApiVideoJob {
  std::optional<std::string> created_at;
  std::optional<std::string> error;
  std::optional<std::uint32_t> refunded_prompts;  // 1..=100000 only
  std::string job_id;                             // lower-case hyphenated
  VideoStatus status = VideoStatus::submitting;
};

// The service's job record; nothing on any reading error or unknown status.
std::optional<ApiVideoJob> parse_api_job(std::string_view bytes);

// A UUID in any standard text form, as lower-case hyphenated text.
std::optional<std::string> parse_uuid(std::string_view text);

// Holds for WAV, ID3-tagged audio and raw MPEG audio frames.
bool is_workspace_audio(std::string_view bytes);

struct Pending {
  VideoStatus status;
  std::optional<std::string> created_at;
};
struct Saved {
  std::string file;
  std::string path;
  std::optional<std::string> created_at;
};
struct Failed {
  std::optional<std::string> error;
  std::optional<std::uint32_t> refunded_prompts;
};
struct Expired {
  std::optional<std::uint32_t> refunded_prompts;
};
using VideoJobCheck = std::variant<Pending, Saved, Failed, Expired>;

struct VideoJobCheckError {
  std::string message;
  std::string code;
  std::string log_code;
  std::optional<std::string> job_state;  // "succeeded" once the job had succeeded
  std::optional<unsigned> upstream_status;
  unsigned http_status = 502;
};

// One status poll and, for a succeeded job without a usable saved file, one
// download into `folder`. Writes nothing outside the folder.
boost::asio::awaitable<std::expected<VideoJobCheck, VideoJobCheckError>> check_video_job(
    const media_route::ValidatedOutputDir& folder, std::string session_token, std::string api_base, std::string job_id);

boost::asio::awaitable<http::Response> handle(http::Request& request,
                                              std::optional<std::filesystem::path> workspaces_root,
                                              std::shared_ptr<secret_store::SecretStore> store);

// Test support: entries of the saved-video table.
std::size_t saved_video_entries_for_tests();

}  // namespace app_lib::core::server::media_video_route
