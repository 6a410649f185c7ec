// ASCII case folding and case-insensitive comparison for protocol text:
// header names, URL schemes and hosts, file extensions, setting values. Only
// 'A'..'Z' fold; every other byte (UTF-8 included) compares as itself, and no
// locale is consulted. Text a person wrote needs Unicode case rules instead
// (`vorn-base/src/text.h`, `src/core/utf8.h`).
//
//   if (platform::text::eq_ignore_ascii_case(name, "Content-Type")) ...
//   std::string scheme = platform::text::to_ascii_lower(url.substr(0, colon));
//   platform::text::make_ascii_lower(ext);
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::text {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline void make_ascii_lower(std::string& text) noexcept {
  for (char& c : text) c = ascii_lower(c);
}

[[nodiscard]] inline std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  make_ascii_lower(out);
  return out;
}

constexpr bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

constexpr bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform::text
