#pragma once
// The e-mail link coordinator: tells the product service which signed-in
// account uses this installation by posting the installation's registration
// with the account's access token whenever the token changes, and keeps
// trying within a bounded window until the service confirms the link, refuses
// it, or the window runs out. Only the latest token matters: a newer token or
// a sign-out interrupts whatever the coordinator is doing.
//
//   link_email::start_coordinator(install_id, app_version);   // once, at start-up
//   link_email::submit_access_token(session_token);            // sign-in, refresh
//   link_email::clear_access_token();                          // sign-out
//
// The handle side (start, hand-offs, milestone lines, reports) and the task
// side (attempts, pauses, the retry window) share only the single-value watch
// channel of the desired state. The process-wide handle is stored at most once;
// hand-offs before it exists are ignored. Hand-offs never block on the network.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "src/core/http/http_client.h"

namespace app_lib::core::logging::link_email {

inline constexpr std::string_view kLogTarget = "app_lib::core::logging::link_email";
inline constexpr std::string_view kSchema = "install_account_convergence_v1";
inline constexpr std::string_view kArea = "install_account_convergence";
inline constexpr std::string_view kLinkPath = "/v1/logs/link-email";
inline constexpr std::string_view kStatusHeader = "x-install-link-status";

// The session access token; its memory is overwritten with zeros when the last
// holder lets go. Never logged.
class AccessToken {
 public:
  explicit AccessToken(std::string text) : text_(std::move(text)) {}
  ~AccessToken();
  AccessToken(const AccessToken&) = delete;
  AccessToken& operator=(const AccessToken&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
// Null: signed out.
using DesiredState = std::shared_ptr<const AccessToken>;

// Each value made by bounded_registration_value; `os` is written as "platform"
// in milestone lines and reports.
struct Registration {
  std::string os;
  std::string app_version;
  std::string arch;
};

struct CoordinatorConfig {
  std::string endpoint;  // the link URL
  std::string install_id;
  Registration registration;
};

struct RetryPolicy {
  std::chrono::milliseconds initial_delay{1000};
  std::chrono::milliseconds max_delay{120'000};
  std::chrono::milliseconds window{900'000};
  std::chrono::milliseconds last_start_margin{15'000};
};

enum class StartFailure { already_initialized, install_id_unavailable, invalid_services_api_base_url };
std::string_view reason_text(StartFailure failure);

// --- Handle side -----------------------------------------------------------------

// Builds the registration from the running system and `app_version`, stores
// the process-wide handle and starts the task on the application's runtime.
// A failure is logged as a "disabled" milestone and reported; no task starts.
[[nodiscard]] std::expected<void, StartFailure> start_coordinator(std::string_view install_id,
                                                                  std::string_view app_version);
// Hands a new access token to the coordinator; an empty token signs out.
void submit_access_token(std::string token);
// Tells the coordinator that the session was cleared.
void clear_access_token();

// Trimmed ("unknown" when nothing remains), at most 64 characters, control and
// white-space characters as "_".
std::string bounded_registration_value(std::string_view text);
void log_milestone(const Registration& registration, std::string_view event, std::string_view status,
                   std::string_view reason, std::uint32_t attempt);
void capture_coordinator_failure(const Registration& registration, std::string_view code, std::string_view reason,
                                 std::uint32_t attempt, std::optional<std::uint16_t> http_status, bool warning);
void capture_channel_failure(const Registration& registration, std::string_view reason);

// --- Task side -------------------------------------------------------------------

struct AttemptOutcome {
  enum class Kind { success, retry, terminal };
  Kind kind;
  std::string status;  // the status text of milestone lines (a success's link status)
  std::string reason;
  std::optional<std::uint16_t> http_status;  // terminal refusals
};
AttemptOutcome classify_failure(http::HttpError error);
AttemptOutcome classify_response(long status, std::optional<std::string_view> link_status);

enum class WindowEnd { settled, interrupted, sender_gone };

boost::asio::awaitable<void> run_coordinator(CoordinatorConfig config,
                                             platform::async::WatchReceiver<DesiredState> receiver, RetryPolicy policy);
boost::asio::awaitable<WindowEnd> run_retry_window(const CoordinatorConfig& config,
                                                   platform::async::WatchReceiver<DesiredState>& receiver,
                                                   DesiredState token, RetryPolicy policy);
boost::asio::awaitable<AttemptOutcome> send_link_attempt(std::shared_ptr<http::Client> client, CoordinatorConfig config,
                                                         DesiredState token);

}  // namespace app_lib::core::logging::link_email
