/*
 * Scrubs a private copy of the body first and only then measures and cuts it, so a secret lying
 * across the cut cannot leave its first half in the excerpt.
 */
#include "src/core/reply_excerpt.h"

#include <nlohmann/json.hpp>

#include "platform/json/json_text.h"
#include "src/core/utf8.h"

namespace app_lib::core::reply_excerpt {

std::string of(std::string_view body, std::span<const std::string_view> secrets) {
  std::string text(body);
  auto scrub = [&text](std::string_view secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  };
  for (std::string_view secret : secrets) {
    scrub(secret);
    // A secret holding a quote or backslash stands differently in JSON: a"b is echoed as a\"b,
    // which the plain pass misses. The outer quotes are left out of the search.
    const std::string quoted = platform::json::text(nlohmann::json(std::string(secret)));
    if (quoted.size() >= 2 && quoted.compare(1, quoted.size() - 2, secret) != 0) {
      scrub(std::string_view(quoted).substr(1, quoted.size() - 2));
    }
  }
  if (text.size() <= kExcerptBytes) return utf8::lossy(text);
  // Steps back over UTF-8 continuation bytes: a character filling bytes 255 to 257 is dropped
  // whole, the cut landing at 255.
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return utf8::lossy(std::string_view(text).substr(0, cut)) + "…";
}

std::string of(std::string_view body, std::initializer_list<std::string_view> secrets) {
  return of(body, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

}  // namespace app_lib::core::reply_excerpt
