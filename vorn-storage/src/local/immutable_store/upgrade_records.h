// The records the older-layout upgrade keeps beside the old pack files (see
// upgrade.cpp): which buckets it has rewritten, and the entries whose payload
// it could not move, with their old location.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-storage/src/local/immutable_store/entry.h"

namespace vorn_storage::local::immutable_store {

inline constexpr std::string_view kGroupDoneName = "done";

// <store>/pack/upgraded/<gg>
std::filesystem::path upgrade_records_dir(const std::filesystem::path& store_root, uint32_t group);
// "<bb>": the bucket was rewritten.
std::string bucket_marker_name(uint32_t bucket);
// "<bb>.retry": entries left behind.
std::string retry_file_name(uint32_t bucket);

// The entries as they lie in memory (96 bytes each, the bucket file's form).
std::vector<uint8_t> encode_retry_records(std::span<const ImmutableStoreEntry> entries);
// None unless the bytes are whole entries.
std::optional<std::vector<ImmutableStoreEntry>> decode_retry_records(std::span<const uint8_t> bytes);

}  // namespace vorn_storage::local::immutable_store
