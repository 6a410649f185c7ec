#pragma once
// The web interface's own look at a background media job, without the
// loopback server: image_job_status and video_job_status take a workspace key
// and a job id, run the same check as the status routes (saving a finished
// result into the workspace's folder) and answer a small status object.
//
//   {"video_job_status", CommandKind::async, nullptr, &media_job_command::video_job_status_command},
//   // → {"jobId":"…","status":"succeeded","file":"generated-….mp4","path":"…"}
//   // or rejected with {"code":"invalid_job_id","httpStatus":400}
//
// A job that ended unsuccessfully is an answer with a reason; only a failure
// of the check itself rejects. The commands log and report nothing themselves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/server/media_image_job_route.h"
#include "src/core/server/media_route_files.h"
#include "src/core/server/media_video_route.h"

namespace app_lib::secret_store {
class SecretStore;
}

namespace app_lib::core::server::media_job_command {

struct MediaJobStatusFailure {
  std::string code;
  std::uint16_t http_status = 400;
  nlohmann::json to_json() const;  // {"code","httpStatus"}
  bool operator==(const MediaJobStatusFailure&) const = default;
};

struct JobCommandInputs {
  media_route::ValidatedOutputDir folder;  // the workspace's own folder
  std::string job_id;                      // lower-case hyphenated
  std::string session_token;
};
// The checks in order: workspace key, job id, folder, sign-in.
std::expected<JobCommandInputs, MediaJobStatusFailure> job_command_inputs(const std::filesystem::path& workspaces_root,
                                                                          const secret_store::SecretStore* store,
                                                                          std::string_view workspace_key,
                                                                          std::string_view job_id);

// The answers for one check's result, members in the order the page reads.
std::expected<nlohmann::ordered_json, MediaJobStatusFailure> image_job_status_view(
    std::string_view job_id,
    const std::expected<media_image_job_route::ImageJobCheck, media_image_job_route::JobFailure>& checked);
std::expected<nlohmann::ordered_json, MediaJobStatusFailure> video_job_status_view(
    std::string_view job_id,
    const std::expected<media_video_route::VideoJobCheck, media_video_route::VideoJobCheckError>& checked);

// The command bodies over the data folder, the store (none when it did not
// open) and the service base.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, MediaJobStatusFailure>> image_job_status_in(
    std::filesystem::path data_folder, std::shared_ptr<secret_store::SecretStore> store, std::string workspace_key,
    std::string job_id, std::string api_base);
boost::asio::awaitable<std::expected<nlohmann::ordered_json, MediaJobStatusFailure>> video_job_status_in(
    std::filesystem::path data_folder, std::shared_ptr<secret_store::SecretStore> store, std::string workspace_key,
    std::string job_id, std::string api_base);

void image_job_status_command(platform::desktop::Invoke inv);
void video_job_status_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::server::media_job_command
