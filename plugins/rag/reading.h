#pragma once
// Helpers the document readers share; not part of the plugin's interface.
#include <zip.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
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
RagError parse_error(std::string text);

inline constexpr std::size_t kChunk = 64 * 1024;

// Zip packages read in memory; the bytes must outlive the archive.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;
std::string zip_text(zip_error_t* error);
std::expected<Zip, RagError> open_zip(std::string_view bytes);
std::optional<zip_int64_t> locate(zip_t* archive, const std::string& name);

enum class PartFault { unreadable, too_large, timed_out };
struct PartError {
  PartFault fault;
  std::string text;  // the zip reader's description when unreadable
};
// One part unpacked whole, within the part caps and the deadline.
std::expected<std::string, PartError> read_part(zip_t* archive, zip_uint64_t index, const Deadline& deadline);
RagError part_rag_error(const PartError& e, const Deadline& deadline);

}  // namespace plugins::rag::detail
