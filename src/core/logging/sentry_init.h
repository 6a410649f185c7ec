#pragma once
// Crash reporting of the native back end: start-up of the crash-report client,
// the process-wide user scope, handled-failure capture for every subsystem, and
// the before-send step that every event passes.
//
// Capturing a handled failure (never fails, does nothing until initialised):
//   sentry_init::capture_handled_warning("telemetry_upload", "storage_log_upload_failed", err.message);
// With context maps (build them with the report facts helper):
//   sentry_init::capture_handled_error_with_context("network", "probe_failed", detail, &tags, &extras);
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::http {
class Client;
}
namespace app_lib::core {
namespace http = ::platform::http;
}
namespace app_lib::core::logging::sentry {
class Scope;
struct Event;
class Transport;
enum class Level;
}  // namespace app_lib::core::logging::sentry

namespace app_lib::core::logging::sentry_init {

inline constexpr std::string_view kLogTarget = "app_lib::core::logging::sentry_init";
inline constexpr std::string_view kRuntimeName = "asio";
inline constexpr std::size_t kDetailLimit = 1000;
inline constexpr std::size_t kRawPayloadLimit = 16384;
inline constexpr std::size_t kLogTailLimit = 131072;

using JsonMap = std::map<std::string, nlohmann::json>;

// --- Initialisation and user scope -------------------------------------------

// QUORREL_SENTRY_DSN when set and not blank, else the build's built-in address.
std::optional<std::string> resolve_dsn();
// "quorrel@" + the application version.
std::string sentry_release();
// QUORREL_SENTRY_ENVIRONMENT when set and not blank, else "production".
std::string sentry_environment();
// The text trimmed of white space; absent when that is empty.
std::optional<std::string> non_empty_static(std::string_view text);

struct SentryInitOptions {
  // Carries the envelopes (the application's shared HTTP client).
  std::shared_ptr<http::Client> http;
  // Replaces the HTTP transport when set.
  std::shared_ptr<sentry::Transport> transport;
  // The coding-agent package manifest shipped with the application (JSON).
  std::string rarur_manifest;
};

// Starts crash reporting once; without an address (or with an address that
// is not a DSN) it stays off.
void init_sentry(const std::optional<std::string>& install_id, const SentryInitOptions& options);
// Whether initialisation completed (the log bridge reads it without locking).
bool sentry_active();
// Flushes pending reports (bounded) and closes the client; for the exit sequence.
void shutdown_sentry(std::chrono::milliseconds timeout);

std::optional<std::string> install_id();
void set_user_email(std::string email);
void set_scope_user(std::optional<std::string> email);
// The lower-cased "email" claim of a session token's payload (not verified).
std::optional<std::string> email_from_jwt(std::string_view token);

// The application log file whose tail is attached to reports; set once by start-up.
void set_app_log_path(std::filesystem::path path);

// --- Handled-failure capture --------------------------------------------------

void capture_handled_warning(std::string_view area, std::string_view code, std::optional<std::string_view> detail);
void capture_handled_error(std::string_view area, std::string_view code, std::optional<std::string_view> detail);
void capture_handled_warning_with_context(std::string_view area, std::string_view code,
                                          std::optional<std::string_view> detail, const JsonMap* tags,
                                          const JsonMap* extras);
void capture_handled_error_with_context(std::string_view area, std::string_view code,
                                        std::optional<std::string_view> detail, const JsonMap* tags,
                                        const JsonMap* extras);
// Without the user, the start-up tags, breadcrumbs and the log.
void capture_handled_warning_with_context_privacy_minimal(std::string_view area, std::string_view code,
                                                          std::optional<std::string_view> detail, const JsonMap* tags,
                                                          const JsonMap* extras);
void capture_handled_error_with_context_privacy_minimal(std::string_view area, std::string_view code,
                                                        std::optional<std::string_view> detail, const JsonMap* tags,
                                                        const JsonMap* extras);

void capture_handled(std::string_view area, std::string_view code, std::optional<std::string_view> detail,
                     const JsonMap* tags, const JsonMap* extras, bool privacy_minimal, sentry::Level level,
                     std::string_view label);

namespace windows_events {
using CaptureFn = void (*)(std::string_view, std::string_view, std::optional<std::string_view>, const JsonMap*,
                           const JsonMap*);
void capture_with_event_context(CaptureFn capture, std::string_view area, std::string code,
                                std::optional<std::string> detail);
void capture_warning_with_event_context(std::string_view area, std::string code, std::optional<std::string> detail);
void capture_error_with_event_context(std::string_view area, std::string code, std::optional<std::string> detail);
}  // namespace windows_events

// Tag-safe text: [a-z0-9_-], runs of anything else as one "_", at most 64
// characters, never empty ("unknown").
std::string stable_tag(std::string_view text);
// The text, or its prefix of at most `limit` bytes (cut on a character
// boundary) followed by "...[truncated]".
std::string bounded(std::string_view text, std::size_t limit);
// Credentials, e-mail and home paths removed, bounded to 1,000 bytes.
std::string scrub_detail(std::string_view text);
// Credentials and e-mail removed (home paths kept), bounded to 1,000 bytes.
std::string redact_detail(std::string_view text);
std::string extra_value_text(const nlohmann::json& value);
// "raw_" + something + "_dump" or "_json".
bool is_raw_payload_extra(std::string_view key);
// The storage keys of the user's uploaded logs, or the redacted log tail.
void attach_diagnostic_logs_to_scope(sentry::Scope& scope);

// --- Event preparation before send ----------------------------------------------

sentry::Event prepare_event_for_send(sentry::Event event);

using TagMap = std::map<std::string, std::string>;
std::optional<std::string> insert_closed_tag(TagMap& rebuilt, const TagMap& incoming, std::string_view key,
                                             std::span<const std::string_view> allowed);
void insert_allocator_tags(TagMap& rebuilt, const TagMap& incoming);
void insert_bounded_count(JsonMap& rebuilt, const JsonMap& incoming, std::string_view key);
sentry::Event sanitize_rarur_route_destination_family(const sentry::Event& incoming, std::string_view schema,
                                                      std::string_view area, std::string_view message);

// Home-path scrubbing of event texts, remembering whether anything was scrubbed.
class HomeScrub {
 public:
  std::string text(std::string_view s);
  void string(std::string& s);
  void redacted(std::string& s);
  void option(std::optional<std::string>& s);
  void json(nlohmann::json& v);
  void stacktrace(nlohmann::json* stacktrace);
  bool changed() const { return changed_; }

 private:
  bool changed_ = false;
};

}  // namespace app_lib::core::logging::sentry_init
