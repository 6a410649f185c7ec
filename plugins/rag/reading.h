#pragma once
// Helpers the document readers share; not part of the plugin's interface.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "plugins/rag/rag.h"

namespace plugins::rag::detail {

std::string io_text(int err);
std::expected<std::uintmax_t, RagError> stat_size(const std::filesystem::path& path);
// The whole file, refused with `too_large` (a ParseError) when over `cap` bytes.
std::expected<std::string, RagError> read_capped(const std::filesystem::path& path, std::uintmax_t cap,
                                                 std::string_view too_large);
bool valid_utf8(std::string_view s);
bool is_unicode_space(char32_t c);

}  // namespace plugins::rag::detail
