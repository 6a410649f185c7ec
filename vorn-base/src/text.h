// UTF-8 checks for text that arrives as raw bytes (environment values, file
// stamps), on ICU.
#pragma once

#include <string>
#include <string_view>

namespace vorn_base::text {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Valid UTF-8 text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace vorn_base::text
