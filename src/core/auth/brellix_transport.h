#pragma once
// The wire and identity rules of the scoped-token socket, shared by the
// listener, the helper observation and the start check: the refusal codes a
// connection can end with, the identity texts of a user and a login session,
// the clean-absolute-path rule and the one request line brellix sends.
//
//   auto method = brellix_transport::parse_helper_request(line);   // "mint", or InvalidRequest
//   if (!brellix_transport::is_identity_component(key)) refuse();
//
// Plain functions without state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::auth::brellix_transport {

// Printed in log lines and crash reports by name.
enum class BrellixTransportErrorCode : std::uint8_t {
  InvalidRequest,
  InvalidEndpoint,
  InvalidRuntimeDir,
  InvalidPeer,
  InvalidRarurProcessBinding,
  InvalidBrokerCaller,
  TransportIo,
};
std::string_view code_name(BrellixTransportErrorCode code);

inline constexpr std::size_t kMaxDiagnosticBytes = 600;
inline constexpr std::size_t kMaxRequestBytes = 1024;

struct BrellixTransportError {
  BrellixTransportErrorCode code;
  std::optional<std::string> diagnostic;

  // Cut at the first character boundary at or after byte 600.
  BrellixTransportError with_diagnostic(std::string_view text) const;
};

// "uid-<id>" and "sid-<id>".
std::string unix_user_id_key(std::uint32_t uid);
std::string unix_session_id_key(std::int64_t sid);

// A character in U+0000..U+001F or U+007F..U+009F.
bool has_control(std::string_view text);
// 1 to 128 bytes, no surrounding white space, no control character.
bool is_identity_component(std::string_view text);
// Absolute, no ".." component, not blank, no "://", no control character.
bool is_clean_absolute_path(std::string_view path);
// True when `path` (absolute) has a ".." component; "." and repeated slashes are not components.
bool has_dot_dot_component(std::string_view path);

// The request line without its line feed: at most 1024 bytes, a JSON object
// with exactly the string member "method". Gives the method.
[[nodiscard]] std::expected<std::string, BrellixTransportErrorCode> parse_helper_request_json(std::string_view text);

}  // namespace app_lib::core::auth::brellix_transport
