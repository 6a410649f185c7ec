/*
 * Checks and formats the small values that a local transport exchanges: identity keys, paths,
 * diagnostics and the helper's JSON request. The functions share no state and do no input or
 * output; a path is judged by its text alone, never looked up. The text predicates build on
 * has_control, and a bad request is reported as an error code rather than thrown.
 */
#include "src/core/auth/brellix_transport.h"

#include <nlohmann/json.hpp>

#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::brellix_transport {

std::string_view code_name(BrellixTransportErrorCode code) {
  switch (code) {
    case BrellixTransportErrorCode::InvalidRequest: return "InvalidRequest";
    case BrellixTransportErrorCode::InvalidEndpoint: return "InvalidEndpoint";
    case BrellixTransportErrorCode::InvalidRuntimeDir: return "InvalidRuntimeDir";
    case BrellixTransportErrorCode::InvalidPeer: return "InvalidPeer";
    case BrellixTransportErrorCode::InvalidRarurProcessBinding: return "InvalidRarurProcessBinding";
    case BrellixTransportErrorCode::InvalidBrokerCaller: return "InvalidBrokerCaller";
    case BrellixTransportErrorCode::TransportIo: return "TransportIo";
  }
  return "TransportIo";
}

// Returns a new error with the same code and leaves this one unchanged. The limit may be exceeded
// by up to three bytes in valid UTF-8: a three-byte character starting one byte before the limit
// is kept whole, so the cut moves two bytes on.
BrellixTransportError BrellixTransportError::with_diagnostic(std::string_view text) const {
  std::size_t cut = text.size();
  if (cut > kMaxDiagnosticBytes) {
    cut = kMaxDiagnosticBytes;
    // Continuation bytes belong to the character that started before the cut.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  return BrellixTransportError{code, std::string(text.substr(0, cut))};
}

// The prefixes keep equal numbers apart: user 5 is "uid-5" and session 5 is "sid-5".
std::string unix_user_id_key(std::uint32_t uid) { return "uid-" + std::to_string(uid); }
std::string unix_session_id_key(std::int64_t sid) { return "sid-" + std::to_string(sid); }

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The limit counts bytes, not characters. Spaces inside are allowed, so "a b" passes while " a"
// does not.
bool is_identity_component(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  if (is_space(static_cast<unsigned char>(text.front())) || is_space(static_cast<unsigned char>(text.back()))) {
    return false;
  }
  return utf8::trim(text).size() == text.size() && !has_control(text);
}

// Matches whole components only: "/a/../b" and "/a/.." are found, "/a/..b" is not.
bool has_dot_dot_component(std::string_view path) {
  std::size_t pos = 0;
  // The bound includes size because a trailing slash leaves an empty last component there, for
  // which substr is still valid.
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

bool is_clean_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (has_dot_dot_component(path)) return false;
  // Invalid UTF-8 does not refuse a path by itself; the text checks below then run on a converted
  // copy.
  const std::string lossy = utf8::valid(path) ? std::string(path) : utf8::lossy(path);
  if (utf8::trim(lossy).empty()) return false;
  if (lossy.find("://") != std::string::npos) return false;
  return !has_control(lossy);
}

// Accepts exactly one member, a string named method: {"method":"x"} gives x, while a number or a
// second member is refused. The value itself is not checked, so the caller must handle unknown or
// empty methods.
std::expected<std::string, BrellixTransportErrorCode> parse_helper_request_json(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parser work.
  if (text.size() > kMaxRequestBytes) return std::unexpected(BrellixTransportErrorCode::InvalidRequest);
  auto parsed = strict_json::parse(text, {"method"});
  if (!parsed || !parsed->is_object() || parsed->size() != 1) {
    return std::unexpected(BrellixTransportErrorCode::InvalidRequest);
  }
  auto method = parsed->find("method");
  if (method == parsed->end() || !method->is_string())
    return std::unexpected(BrellixTransportErrorCode::InvalidRequest);
  return method->get<std::string>();
}

}  // namespace app_lib::core::auth::brellix_transport
