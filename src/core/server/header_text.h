#pragma once
// The relay's checks of header text, shared by its HTTP and WebSocket paths
// so that both forward, refuse and trim a header value the same way.
//
//   if (header_text::value_ok(h.value)) answer.header(h.name, h.value);
//   if (header_text::visible_ascii(key) && is_valid_thread_key(key)) ...
#include <string_view>

namespace app_lib::core::server::header_text {

// Without leading and trailing spaces, tabs, CRs and LFs.
constexpr std::string_view trim_ascii_ws(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n";
  const auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}

// Only printable ASCII (0x20..0x7E): text a log line or an identifier may
// carry as it is.
constexpr bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// A header value that may be sent on: no control byte but the tab and no DEL,
// so that no value can end its line or start another header. Bytes from 0x80
// up (obs-text) pass.
constexpr bool value_ok(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace app_lib::core::server::header_text
