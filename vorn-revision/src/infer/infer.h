// Two cheap tests the merge code asks before it touches a file's content:
// does it still hold conflict markers at line starts, and is it text that a
// line merge can handle.
//
//   auto conflicted = co_await infer_is_conflicted(ContentSource::file(p));  // false when p is missing
//   auto diffable = co_await infer_is_diffable(ContentSource::file(p));      // IoError when p is missing
//
// The markers are those the text merge writes (merge/merge3.h): lines that
// start "<<<<<<< ", "||||||| " or ">>>>>>> ". The conflict test reads 64 KiB
// windows and stops at the first marker line, or at the first line that is
// not UTF-8 (so bytes that are not text before any marker mean "not
// conflicted"); text with a UTF-16 byte-order mark is read whole and decoded
// first. Markers of UTF-32 text are not found. The diffability test reads at
// most the first 4,096 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/content.h"

namespace vorn_revision::infer {

inline constexpr size_t kConflictScanWindow = 65'536;
inline constexpr size_t kSniffPrefix = 4'096;

// A content that cannot be opened is not conflicted; a failed read is the
// error.
boost::asio::awaitable<std::expected<bool, vorn_base::io_error::IoError>> infer_is_conflicted(
    vorn_storage::content::ContentSource source);
// Some line (split at line feeds, one carriage return before the feed
// dropped) starts with a marker prefix.
bool infer_is_conflicted_by_str(std::string_view text);
// The line's first bytes are a marker prefix; leading white space defeats it.
bool infer_is_conflicted_by_line(std::span<const uint8_t> line);

enum class ScannedLine : uint8_t { NotUtf8, Marker, Ordinary };
// One line without its line feed; a final carriage return is dropped first.
ScannedLine scan_line(std::span<const uint8_t> line);

// Open and read failures are the error.
boost::asio::awaitable<std::expected<bool, vorn_base::io_error::IoError>> infer_is_diffable(
    vorn_storage::content::ContentSource source);
// The first min(length, limit) bytes of the content, read in one pass.
boost::asio::awaitable<std::expected<vorn_base::types::Bytes, vorn_base::io_error::IoError>> infer_into_buffer(
    vorn_storage::content::ContentSource source, size_t limit);
// Not the 32-bit tag 9E 2A 83 C1 in either byte order, not a type the
// sniffer names other than the three text types, and UTF-8 allowing for one
// character cut at the end. An empty prefix is not diffable.
bool infer_is_diffable_by_slice(std::span<const uint8_t> prefix);

}  // namespace vorn_revision::infer
