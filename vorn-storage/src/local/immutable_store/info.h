// The info file of an immutable store, <root>/info: 12 bytes, little-endian,
// the magic "IS_I", version 0 and a third word (written as 0xFFFFFFFF). The
// store writes it once, when it finds none while opening.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"

namespace vorn_storage::local::immutable_store::info {

using vorn_base::io_error::IoError;

inline constexpr uint32_t INFO_MAGIC = 0x495F5349;  // "IS_I"
inline constexpr uint32_t INFO_VERSION = 0;
inline constexpr uint32_t INFO_THIRD_WORD = 0xFFFFFFFF;
inline constexpr size_t INFO_FILE_SIZE = 12;

struct StoreInfo {
  uint32_t magic = INFO_MAGIC;
  uint32_t version = INFO_VERSION;
  uint32_t third_word = INFO_THIRD_WORD;
  bool operator==(const StoreInfo&) const = default;
};

// The 12-byte block of the info write.
struct ImmutableStoreInfoSegment {
  std::array<uint8_t, INFO_FILE_SIZE> bytes;

  static ImmutableStoreInfoSegment of(const StoreInfo& info) noexcept;
  std::vector<std::span<const uint8_t>> byte_segments() const { return {std::span<const uint8_t>(bytes)}; }
};

// <root>/info.
std::filesystem::path info_path_for_store_root(const std::filesystem::path& root);

// Absent when the file does not exist. A short file is UnexpectedEof; a
// wrong magic or version is InvalidData.
boost::asio::awaitable<std::expected<std::optional<StoreInfo>, IoError>> read_info_file(std::filesystem::path path);

// Replaces the file atomically (through "info.tmp"), synced when asked.
boost::asio::awaitable<std::expected<void, IoError>> write_info_file(std::filesystem::path path, StoreInfo info,
                                                                     bool sync);

}  // namespace vorn_storage::local::immutable_store::info
