// Text files that may start with a byte-order mark: finding the mark, strict
// decoding for rule files and lossy decoding for display.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorn_revision::util::encoding {

enum class Bom : uint8_t { Utf16Le, Utf16Be, Utf8, Utf32 };

// The mark at the start of the bytes (four-byte marks tested first) and the
// bytes after it.
std::pair<std::optional<Bom>, std::span<const uint8_t>> split_bom(std::span<const uint8_t> bytes);
bool is_utf16_bom(std::span<const uint8_t> bytes);

// Never fails: UTF-8 or UTF-16 by the mark, else the whole input as UTF-8;
// invalid sequences and unpaired surrogates become U+FFFD.
std::string decode_text_for_display(std::span<const uint8_t> bytes);

// The text itself, or "not valid UTF-8: <why>".
[[nodiscard]] std::expected<std::string_view, std::string> decode_utf8(std::span<const uint8_t> bytes);
// "UTF-16 LE ends mid code unit", "not valid UTF-16 BE: unpaired surrogate found: d800".
[[nodiscard]] std::expected<std::string, std::string> decode_utf16(std::span<const uint8_t> bytes, bool big_endian);
// "UTF-32 is not a supported encoding".
std::string refuse_utf32();

// Strict UTF-8 validation: none when valid, else the standard text
// ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7").
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes);
// Invalid sequences replaced by U+FFFD, one per maximal invalid part.
std::string lossy_utf8(std::span<const uint8_t> bytes);

}  // namespace vorn_revision::util::encoding
