#pragma once
// Log storage uploads: the redacted tails of the diagnostic log set of the
// signed-in user, copied into the account backend's object storage (bucket
// "user-logs", folder named after the user's e-mail), one object per file,
// replacing the object of the same name. Crash reports of the same user point
// to these objects by their keys.
//
//   storage_upload::spawn_upload(app, version, "app_close", /*force=*/true);
//   async_runtime().spawn(storage_upload::spawn_periodic_storage_uploads(app, version));
//
// Process-wide state, created on first use and kept for the process:
//   - last_upload_at (std::mutex): the instant of the last upload that passed
//     the throttle; checked before the in-flight lock is taken and again, and
//     then set, just before sending;
//   - upload_in_flight (asynchronous mutex): held for a whole upload; a forced
//     upload waits for it, any other one gives up;
//   - SUCCESSFUL_UPLOADS (std::mutex): path -> (creation time, size) of the
//     last successful upload of each file; never persisted.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"

namespace platform::desktop {
class AppHandle;
}

namespace app_lib::core::logging::storage_upload {

inline constexpr std::string_view kLogTarget = "app_lib::core::logging::storage_upload";
inline constexpr std::chrono::seconds kThrottle{45};
inline constexpr std::chrono::seconds kPeriodicInterval{900};
inline constexpr std::uint64_t kLogTailBytes = 262'144;
inline constexpr std::uint64_t kThreadMapTailBytes = 8'000'000;
inline constexpr std::size_t kErrorTextChars = 160;
inline constexpr std::size_t kReasonChars = 32;
inline constexpr std::chrono::milliseconds kConflictRetryBase{300};
inline constexpr std::chrono::milliseconds kConflictRetryJitter{400};
inline constexpr std::string_view kExpiredClaimMessage = "\"exp\" claim timestamp check failed";

using WallTime = std::chrono::system_clock::time_point;

struct UploadBody {
  std::string name;  // the diagnostic file's name
  std::filesystem::path path;
  std::string text;  // the redacted tail to send
  std::optional<WallTime> created;
  std::uint64_t size = 0;
};

struct Uploaded {
  std::filesystem::path path;
  std::optional<WallTime> created;
  std::uint64_t size = 0;
};
struct Failed {
  std::string name;
  std::string detail;
  nlohmann::json tags;
};
// The backend refused the session token as expired.
struct TokenExpired {};
using UploadOutcome = std::variant<Uploaded, Failed, TokenExpired>;

// What an upload reads from the running application.
struct UploadSource {
  std::function<std::filesystem::path()> data_folder;
  // The stored session token; absent when the secret store is unavailable or
  // the entry cannot be read, is missing, is not UTF-8 or is empty.
  std::function<std::optional<std::string>()> session_token;
};
// The data folder and the secret store's "session_token" of the application.
UploadSource source_of(const platform::desktop::AppHandle& app);

// Sanitises the reason and starts one upload as a detached task.
void spawn_upload(const platform::desktop::AppHandle& app, std::string app_version, std::string_view reason,
                  bool force);
// The endless periodic task: every 900 s a non-forced "periodic" upload.
boost::asio::awaitable<void> spawn_periodic_storage_uploads(platform::desktop::AppHandle app, std::string app_version);
// One upload run.
boost::asio::awaitable<void> upload_version_log(platform::desktop::AppHandle app, std::string app_version,
                                                std::string reason, bool force);
boost::asio::awaitable<void> upload_version_log_with(UploadSource source, std::string app_version, std::string reason,
                                                     bool force);
boost::asio::awaitable<UploadOutcome> upload_object(UploadBody body, std::string token, std::string email,
                                                    std::string reason);

// ASCII letters, digits, "_" and "-", at most 32; "webview" when none remain.
std::string sanitize_reason(std::string_view reason);
bool throttle_decision(std::optional<platform::async::TimePoint> last, platform::async::TimePoint now, bool force);
// Redacted, at most 160 characters, line breaks written as blanks.
std::string redact_and_truncate(std::string_view text);
nlohmann::json failure_tags(std::string_view kind, std::optional<std::uint16_t> status);
// Whether a 400 answer's body says the session token's expiry check failed.
bool is_expired_token_body(std::string_view body);
// The object URL: the e-mail percent-encoded (unreserved bytes kept).
std::string object_url(std::string_view base_url, std::string_view email, std::string_view name);

}  // namespace app_lib::core::logging::storage_upload
