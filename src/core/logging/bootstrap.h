#pragma once
// Installation log snapshots: the redacted tails of four log files (the
// application log, "openai-sdk.log", the Blender extension's log and the newest
// coding-agent rollout), with the platform, architecture and version, posted as
// one JSON document to the product service's installation-log intake, keyed by
// the install identifier. An installer's attribution receipt rides along
// ("acquisition_receipt", "acquisition_artifact_version") until the service
// answers it for good (acquisition::receipt_store). Once shortly after start-up and then every 900 s;
// fire-and-forget: a failure is logged and reported as a handled warning and
// the next period tries again with fresh tails.
//
//   bootstrap::spawn_periodic_log_uploads(app, id, os, arch, version);
//   async_runtime().spawn(bootstrap::upload_bootstrap_logs(app, id, os, arch, version));
//
// One process-wide asynchronous mutex makes the requests of overlapping
// uploads strictly one after the other; an upload reads its tails and builds
// its body before it waits for it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/acquisition/receipt_store.h"

namespace platform::desktop {
class AppHandle;
}

namespace app_lib::core::logging::bootstrap {

inline constexpr std::string_view kLogTarget = "app_lib::core::logging::bootstrap";
inline constexpr std::string_view kIntakePath = "/v1/logs/installation";
inline constexpr std::string_view kSchema = "desktop_log_snapshot_v1";
inline constexpr std::uint64_t kStartupTailBytes = 1'500'000;
inline constexpr std::uint64_t kPeriodicTailBytes = 262'144;
inline constexpr std::size_t kMaxBodyBytes = 5'242'880;
inline constexpr std::chrono::seconds kPeriodicInterval{900};

// Each the redacted tail of one file; absent when the file is missing,
// unreadable or empty.
struct LogSnapshot {
  std::optional<std::string> app_log;
  std::optional<std::string> openai_sdk_log;
  std::optional<std::string> blender_ext_log;
  std::optional<std::string> rarur_rollout_log;
};

// Starts the endless periodic task (first upload 900 s from now) and returns.
void spawn_periodic_log_uploads(const platform::desktop::AppHandle& app, std::string install_id, std::string os,
                                std::string arch, std::string app_version);
// The start-up upload (1,500,000-byte tails); start it as a task of its own.
boost::asio::awaitable<void> upload_bootstrap_logs(platform::desktop::AppHandle app, std::string install_id,
                                                   std::string os, std::string arch, std::string app_version);
// One complete upload: read the tails, build, post, log and report.
boost::asio::awaitable<void> upload_logs(platform::desktop::AppHandle app, std::string install_id, std::string os,
                                         std::string arch, std::string app_version, bool periodic);
// The same for a given data folder.
boost::asio::awaitable<void> upload_logs_in(std::filesystem::path data_folder, std::string install_id, std::string os,
                                            std::string arch, std::string app_version, bool periodic);

// Logs and reports a failure code of the acquisition receipt store (area
// "installation_acquisition").
void capture_pending_failure(acquisition::receipt_store::PendingFailure failure);

// The four tails of the data folder's diagnostic log set, each cut to `limit`.
LogSnapshot read_snapshot(const std::filesystem::path& data_folder, std::string_view app_version, std::uint64_t limit);

// The body with its members in ascending key order, absent tails as null;
// while its compact form is above 5 MiB the longest tail (the later one among
// equals) is halved.
nlohmann::json build_upload_body(std::string_view os, std::string_view arch, std::string_view app_version,
                                 bool periodic, LogSnapshot snapshot);

std::optional<std::string> read_redacted_tail(const std::filesystem::path& path, std::uint64_t limit);
std::optional<std::string> read_redacted_rarur_rollout_tail(const std::filesystem::path& path, std::uint64_t limit);
// The redacted tail of at most `limit` bytes, or the empty text.
std::string truncate_tail(std::string_view text, std::size_t limit);

}  // namespace app_lib::core::logging::bootstrap
