// Fragment compression: one plain payload (at most 256 KiB) into a zstd or
// LZ4 payload when that pays, and back by the header's compression flag.
// zstd contexts are reused through two process-wide pools (at most 32 each),
// each compression context sized once for the largest fragment at the level
// in force, so zstd never allocates inside a call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"

namespace vorn_storage::compress {

using vorn_base::types::Bytes;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;

enum class CompressionMode : uint32_t {
  NotSpecified = 0,  // zstd
  NoCompression = 1,
  Lz4 = 2,
  Ebrel = 3,  // named by old peers, refused
  Zstd = 4,
};

// `InefficientCompression` only says that compressing did not pay.
VORN_ERROR_SET(CompressFragmentError, vorn_base::error::NotSupported, vorn_base::error::InefficientCompression);
VORN_ERROR_SET(FragmentError, vorn_base::error::NotSupported);

// A plain header and payload (only the first size_payload bytes are read)
// into the compressed pair. The caller keeps the plain payload on any error.
[[nodiscard]] std::expected<FragmentWithPayload, CompressFragmentError> compress(const Fragment& fragment,
                                                                                 std::span<const uint8_t> payload,
                                                                                 CompressionMode mode);

// A compressed header and payload into the plain header and a new buffer of
// size_content bytes.
[[nodiscard]] std::expected<FragmentWithPayload, FragmentError> decompress(const Fragment& fragment,
                                                                           std::span<const uint8_t> payload);

// The same, written into the front of `destination`; only the plain header
// comes back.
[[nodiscard]] std::expected<Fragment, FragmentError> decompress_into_slice(const Fragment& fragment,
                                                                           std::span<const uint8_t> payload,
                                                                           std::span<uint8_t> destination);

// The zstd level in force: VORN_COMPRESSION_LEVEL (1 to 22), read once; 6 otherwise.
int32_t zstd_compression_level();

// The level a VORN_COMPRESSION_LEVEL value gives: a signed decimal with an
// optional leading sign and nothing else, from 1 to 22; else 6.
int32_t compression_level_from(std::optional<std::string_view> value) noexcept;

}  // namespace vorn_storage::compress
