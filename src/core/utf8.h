#pragma once
// Small UTF-8 helpers for text that arrives as raw bytes (process output, file
// names, arguments) and for counting and slicing text by Unicode scalar value.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::core::utf8 {

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD
// (the same substitution rule the web platform uses).
std::string lossy(std::string_view bytes);

// A path's text wherever only UTF-8 may go (JSON above all): Linux names are
// bytes, and a folder name in another encoding would otherwise make the whole
// answer or event unsendable. Not for opening the path again.
std::string path_text(const std::filesystem::path& path);

bool valid(std::string_view bytes);

// Decodes the scalar value that starts at `pos` of valid UTF-8 text and
// advances `pos` past it.
char32_t next(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t c);

// Number of scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Byte offset at which the last `n` scalar values of valid text begin.
std::size_t offset_of_last_chars(std::string_view text, std::size_t n);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Unicode letters (general category L) and decimal digits (Nd), in any script.
bool is_letter_or_digit(char32_t c);

// Text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// The text in lower case by Unicode's default mapping (no locale's rules);
// ill-formed bytes come out as U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace app_lib::core::utf8
