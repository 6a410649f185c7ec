#pragma once
// `POST /v1/media/image`: one picture made by the product service and saved
// into the caller's workspace as a normalised PNG, and the settlement of a
// charged picture with the service ("delivered" once saved, "undelivered"
// with a reason when anything after the service's answer failed).
//
//   auto answer = co_await media_image_route::handle(request, workspaces_root, store);
//
// Every wait runs on the toolkit's clock from the request's start: 180 s for
// the service's headers, 60 s between body pieces, 195 s for the whole body
// and 200 s for the saved file. A save that misses its deadline is never
// published, so an image reported undelivered leaves no file behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/server/http_types.h"
#include "src/core/server/media_route_files.h"

namespace app_lib::secret_store {
class SecretStore;
}

namespace app_lib::core::server::media_image_route {

inline constexpr std::string_view kRoute = "/v1/media/image";
inline constexpr std::string_view kRouteLogTarget = "app_lib::core::server::media_image_route";
inline constexpr std::size_t kRequestBodyLimit = 16'384;
inline constexpr std::size_t kErrorBodyLimit = 262'144;
inline constexpr std::size_t kSuccessBodyLimit = 20'971'520;
inline constexpr std::size_t kBase64Limit = 16'777'216;
inline constexpr std::size_t kDecodedLimit = 12'582'911;  // 12 MiB less one byte
inline constexpr std::size_t kMaxSourceImages = 3;
inline constexpr std::uint64_t kSourceFileLimit = 12'582'912;
inline constexpr std::uint64_t kSourceTotalLimit = 31'457'280;

struct MediaImageRequest {
  std::string prompt;
  std::string output_dir;
  std::optional<std::string> source_image;
  std::vector<std::string> source_images;
  std::vector<std::string> exclude_source_sha256;
  std::optional<std::string> model, resolution, aspect_ratio, quality;
};
// The nine members (no other, none twice) or the array of the nine values in order.
std::optional<MediaImageRequest> parse_request(std::string_view body);

struct SourceImage {
  std::string base64;
  bool is_png = false;
};
struct SourceImageError {
  enum class Kind { refused, too_large_together, too_many, generated_in_message };
  Kind kind = Kind::refused;
  std::size_t index = 0;  // counted from 1
  bool too_large = false;
};
// Blocking. Pictures over 1.5 MiB are shrunk first (media_image_shrink.h).
std::expected<std::vector<SourceImage>, SourceImageError> load_source_images(
    const media_route::ValidatedOutputDir& folder, const std::vector<std::string>& names,
    const std::vector<std::string>& excluded_sha256);

using Settings = std::vector<std::pair<std::string, std::optional<std::string>>>;
nlohmann::json upstream_request_body(std::string_view prompt, const Settings& settings,
                                     const std::vector<SourceImage>& sources);

// The four generation settings, in the order the service reads them.
Settings settings_of(const MediaImageRequest& request);

// A request checked and ready to send: the trimmed prompt, the settings, the
// source pictures as read, the output folder and the session token.
struct PreparedImageRequest {
  std::string prompt;
  Settings settings;
  std::vector<SourceImage> sources;
  media_route::ValidatedOutputDir folder;
  std::string token;
};
// The body's checks in order (request, prompt, folder, source pictures, sign-in);
// a refusal is the answer to send, already logged and reported under `route`.
boost::asio::awaitable<std::expected<PreparedImageRequest, http::Response>> prepare_request(
    std::string route, std::string body, std::optional<std::filesystem::path> root,
    std::shared_ptr<secret_store::SecretStore> store, std::optional<std::string> origin);

// What a crash report of the image routes carries beside its code and status.
struct CaptureDetails {
  std::optional<unsigned> upstream_status;
  std::optional<std::size_t> image_index;
  std::optional<std::string> job_phase;
  std::optional<std::string> code;
  std::optional<bool> undelivered_reported;
  std::optional<std::string> resolve;
  std::optional<std::string> submit_failure;
  std::optional<std::pair<std::size_t, std::int64_t>> received_and_elapsed;  // a failed body read
};
// A handled report (an error, or a warning when `error` is false) under `route`.
void capture_at(std::string_view route, std::string_view code, unsigned status, const CaptureDetails& details,
                bool error);

// The service's answer to an image request: {"image_base64", "mime_type"}
// (other members ignored); nothing when it is not that object.
struct ServiceImage {
  std::string image_base64;
  std::string mime_type;
};
std::optional<ServiceImage> parse_service_image(std::string_view body);

// {"file", "image_data_url", "sha256"}.
nlohmann::json saved_image_json(std::string_view file, std::string_view png, std::string_view sha256);

// --- Settlement ------------------------------------------------------------------------

struct ApiSession {
  std::string api_base;
  std::shared_ptr<secret_store::SecretStore> store;
  std::string token;      // the token that made the image request
  std::string charge_id;  // lower-case hyphenated UUID
};

// The token for the next settlement attempt: the current session's when it
// belongs to the same account ("sub") as the request's, else the request's.
std::string current_token(const ApiSession& session);

struct SettleAnswer {
  unsigned status = 0;
  std::string body;
};
struct ChargeSettle {
  ApiSession session;
  std::chrono::milliseconds attempt_limit{8'000};
  std::string action;  // "delivered" or "undelivered"
  std::vector<std::chrono::milliseconds> delays;
  std::optional<nlohmann::json> body;
};
boost::asio::awaitable<std::optional<SettleAnswer>> post(ChargeSettle settle);

struct Undelivered {
  enum class Kind { released, rejected, no_answer };
  Kind kind = Kind::no_answer;
  std::optional<std::uint32_t> refunded_prompts;
  unsigned status = 0;
};
boost::asio::awaitable<Undelivered> send_undelivered(ChargeSettle settle, std::string reason);

void spawn_delivered_report(ApiSession session);
void spawn_undelivered_retry(ApiSession session, std::string reason);

// A save that may still be published only while the route waits for it: the
// route's deadline and the worker's publish are decided once, whichever comes first.
class SaveGate {
 public:
  // The worker, before it writes the file under its final name.
  bool begin_publish();
  // The route, when its deadline passed: true when nothing will be published.
  bool expire();

 private:
  enum : int { waiting = 0, publishing = 1, expired = 2 };
  std::atomic<int> state_{waiting};
};

boost::asio::awaitable<http::Response> handle(http::Request& request, std::optional<std::filesystem::path> root,
                                              std::shared_ptr<secret_store::SecretStore> store);

}  // namespace app_lib::core::server::media_image_route
