#pragma once
// Image generation as a job on the loopback server: "/v1/media/image/jobs"
// submits the same request as "/v1/media/image" under a job id this side
// draws, and answers 202 at once; "/v1/media/image/jobs/status" checks the job
// and, once it has succeeded, saves the picture into the output folder as a
// normalised PNG (check_image_job, shared with the image_job_status command).
//
//   auto response = co_await media_image_job_route::handle(request, workspaces_root, secret_store);
//   auto check = co_await media_image_job_route::check_image_job(job_id, folder, api_base, token);
//
// A submit whose outcome is unknown (no answer, an unreadable one, a bare
// 502/503/504) asks the service to resolve the job id before it gives up, so
// a job that did start is not reported failed. No charge is settled here.
//
// Process-wide state: the table of saved pictures (job id → per-job lock and
// the file last saved) and the set of failures already reported from the
// status route. Both sit behind blocking mutexes held only for map work; the
// per-job async lock is taken after the table's mutex is released.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "src/core/server/http_types.h"
#include "src/core/server/media_route.h"
#include "src/core/server/media_route_files.h"

namespace app_lib::secret_store {
class SecretStore;
}

namespace app_lib::core::server::media_image_job_route {

inline constexpr std::string_view kSubmitPath = "/v1/media/image/jobs";
inline constexpr std::string_view kStatusPath = "/v1/media/image/jobs/status";
inline constexpr std::size_t kJobBodyLimit = 262'144;
inline constexpr std::size_t kContentLimit = 20'971'520;
inline constexpr std::size_t kReportedLimit = 512;
inline constexpr std::size_t kSavedImagesPruneAfter = 255;

// Every failure of the job routes and of the check, turned into an answer late.
struct JobFailure {
  std::string message;
  std::optional<std::uint32_t> refunded_prompts;  // 1..=100000 only
  std::string code;
  std::string detail;  // the log and report code
  std::string stage;   // "submit", "status", "job", "content" or "save"
  std::optional<std::string> recovery;
  std::optional<unsigned> upstream_status;
  std::uint16_t status = 502;

  static JobFailure make(std::string_view stage, std::uint16_t status, std::string_view code, std::string_view message,
                         std::string_view detail, std::optional<unsigned> upstream_status);
  static JobFailure status_unavailable(std::string_view detail, std::optional<unsigned> upstream_status);
  static JobFailure download_failed(std::string_view detail, std::optional<unsigned> upstream_status);
  static JobFailure save_failed(std::uint16_t status, std::string_view detail);
  static JobFailure from_mapped(std::string_view stage, const media_route::MappedError& mapped,
                                std::optional<unsigned> upstream_status);

  // Logged, reported when `capture` (account-state failures never are), and
  // answered as the media error body.
  http::Response reply(std::string_view route, std::optional<std::string_view> origin, bool capture) const;
};

enum class ImageJobStatus { running, succeeded, failed, expired };
// "submitting" and "running" are both running; any other text is no status.
std::optional<ImageJobStatus> parse_image_job_status(std::string_view text);
std::string_view as_str(ImageJobStatus status);

struct ApiImageJob {
  std::string job_id;  // lower-case hyphenated
  ImageJobStatus status = ImageJobStatus::running;
  std::optional<std::string> error;
  std::optional<std::uint32_t> refunded_prompts;
};
// The service's job object (other members ignored, none repeated); nothing
// when it does not read as one.
std::optional<ApiImageJob> parse_api_job(std::string_view bytes);

JobFailure ended_job_failure(std::optional<std::string> error, std::optional<std::uint32_t> refunded_prompts);
JobFailure expired_job_failure(std::optional<std::uint32_t> refunded_prompts);

struct Running {};
struct Saved {
  std::string file;
  std::string sha256;
  std::optional<std::string> png;  // none when an earlier check had saved it
};
struct Ended {
  JobFailure failure;
  ImageJobStatus state = ImageJobStatus::failed;  // failed or expired
};
using ImageJobCheck = std::variant<Running, Saved, Ended>;

// One status poll and, for a succeeded job whose picture is not saved in
// `folder` yet, one download, normalised and written atomically there.
// Concurrent checks of one job download once.
boost::asio::awaitable<std::expected<ImageJobCheck, JobFailure>> check_image_job(std::string job_id,
                                                                                 media_route::ValidatedOutputDir folder,
                                                                                 std::string api_base,
                                                                                 std::string session_token);

boost::asio::awaitable<http::Response> handle(http::Request& request,
                                              std::optional<std::filesystem::path> workspaces_root,
                                              std::shared_ptr<secret_store::SecretStore> store);

// Test support.
std::size_t saved_image_entries_for_tests();
void reset_reported_for_tests();

}  // namespace app_lib::core::server::media_image_job_route
