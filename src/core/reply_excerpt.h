#pragma once
// The head of a peer's error reply, for a failure text the user or the log
// sees: whatever secrets the request carried are replaced first, then the text
// is cut short, so a reply of megabytes or one that echoes the request costs
// the text no more than a line.
//
//   auto text = fmt::format("returned {}: {}", status, reply_excerpt::of(body, {token}));
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::core::reply_excerpt {

// Enough to show the peer's message, too few to carry whatever it echoed.
inline constexpr std::size_t kExcerptBytes = 256;
inline constexpr std::string_view kRedacted = "[redacted]";

// Every one of `secrets` is replaced by kRedacted, as written and as JSON
// escapes it; then the text is cut to kExcerptBytes at a character boundary,
// "…" marking the cut, and made valid UTF-8.
std::string of(std::string_view body, std::span<const std::string_view> secrets);
std::string of(std::string_view body, std::initializer_list<std::string_view> secrets = {});

}  // namespace app_lib::core::reply_excerpt
