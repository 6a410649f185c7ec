#pragma once
// What every media route shares when it talks to the product service: a
// signed-in request, a capped read of the answer, the service's error object
// and its mapping to the local error answer, the failure log line, and the
// JSON helpers. The workspace file layer of the same routes is in
// media_route_files.h.
//
//   auto req = media_route::authenticated_api_request("POST", base, "/v1/media/video", token, 180s);
//   auto transfer = media_route::api_client()->open(std::move(req), core::http::BodyLimit::kept(262'144));
//   auto head = co_await transfer->head();
//   auto body = co_await media_route::bounded_response_body(*transfer, *head, 262'144);
//   auto mapped = media_route::map_upstream_error(MediaOperation::video_submit, head->status,
//                                                 UpstreamError::parse(*body));
//
// Nothing here keeps state; the HTTP client is the account module's shared one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/http/http_client.h"
#include "src/core/server/http_types.h"

namespace app_lib::secret_store {
class SecretStore;
}

namespace app_lib::core::server::media_route {

// The service's error object; every member optional.
struct UpstreamError {
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  std::optional<std::uint32_t> refunded_prompts;

  // An object with these keys (others ignored) or an array of the three in
  // order; anything else, a wrong type included, gives all three absent.
  static UpstreamError parse(std::string_view bytes);
  // The message trimmed; absent when blank, over 200 characters or holding a
  // control character.
  std::optional<std::string> bounded_message() const;
};

enum class MediaOperation { image_generation, video_submit, video_status_check };

struct MappedError {
  std::uint16_t status = 502;
  std::string code;
  std::string message;
  std::string log_code;
  std::optional<std::uint32_t> refunded_prompts;  // 1..=100000 only
};

MappedError map_upstream_error(MediaOperation operation, unsigned upstream_status, const UpstreamError& error);

// The e-mail confirmation refusal, which is the account's state, not a fault.
bool is_account_state_failure(std::string_view log_code);

// 1 to 64 bytes of "a"-"z" and "_".
bool is_safe_code(std::string_view text);

// Compact JSON with "content-type: application/json" and the origin echoed
// when given.
http::Response json_response(unsigned status, const nlohmann::json& value, std::optional<std::string_view> origin);

// {"code","message","refunded_prompts" when given,"status":"error"}, keys sorted.
http::Response media_error_json(unsigned status, std::string_view code, std::string_view message,
                                std::optional<std::uint32_t> refunded_prompts, std::optional<std::string_view> origin);

// "[media] <route> failed: <log code> (http <status>, upstream Some(<n>)|None)" at warning level.
void log_failure(std::string_view route, std::string_view log_code, unsigned status,
                 std::optional<unsigned> upstream_status);
std::string failure_line(std::string_view route, std::string_view log_code, unsigned status,
                         std::optional<unsigned> upstream_status);

// {"prompt": prompt} plus each present value as a string; a later key wins.
nlohmann::json prompt_request_json(std::string_view prompt,
                                   std::span<const std::pair<std::string, std::optional<std::string>>> settings);

// The process-wide client the media calls go through.
std::shared_ptr<core::http::Client> api_client();

// `base` without its trailing "/" followed by `path`, the bearer header, and
// `limit` as the whole-request limit.
core::http::Request authenticated_api_request(std::string method, std::string_view base, std::string_view path,
                                              std::string_view session_token, std::chrono::milliseconds limit);

// The signed-in session's token; absent without a store or a readable token.
std::optional<std::string> session_jwt(const secret_store::SecretStore* store);

// --- Capped body reads ---------------------------------------------------------------

enum class BodyReadKind { too_large, interrupted, timed_out };

struct BodyReadFailure {
  BodyReadKind kind;
  std::chrono::steady_clock::duration elapsed{};
  std::size_t received = 0;
};

struct BodyTimeLimits {
  std::chrono::steady_clock::duration idle;   // longest wait for the next piece
  std::chrono::steady_clock::duration total;  // longest time for the whole body
};

// The next piece of a body: an empty string at its end, or the transport's failure.
using ChunkSource = std::function<boost::asio::awaitable<std::expected<std::string, core::http::Failure>>()>;

// The declared Content-Length of a response head, when it is a plain number.
std::optional<std::uint64_t> declared_length(const core::http::Response& head);
// The same of a Content-Length value.
std::optional<std::uint64_t> declared_length(std::optional<std::string_view> content_length);

// All of the body, never holding more than `limit` bytes (exactly `limit` is
// accepted). Waits run on the toolkit's clock.
boost::asio::awaitable<std::expected<std::string, BodyReadFailure>> read_bounded_body(
    std::optional<std::uint64_t> content_length, ChunkSource next, std::optional<BodyTimeLimits> limits,
    std::size_t limit);

// The same over a pulled transfer whose head has arrived.
boost::asio::awaitable<std::expected<std::string, BodyReadFailure>> read_bounded_body(
    std::shared_ptr<core::http::PulledTransfer> transfer, const core::http::Response& head,
    std::optional<BodyTimeLimits> limits, std::size_t limit);

// Without time limits (the request's own limit still ends it), reduced to the kind.
boost::asio::awaitable<std::expected<std::string, BodyReadKind>> bounded_response_body(
    std::shared_ptr<core::http::PulledTransfer> transfer, const core::http::Response& head, std::size_t limit);

}  // namespace app_lib::core::server::media_route
