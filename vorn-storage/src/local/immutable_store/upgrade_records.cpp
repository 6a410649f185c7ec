/*
 * Names the files of the upgrade's records and turns left-behind entries into bytes and back by a
 * plain memory copy, so a record is only readable by code whose ImmutableStoreEntry has the same
 * size and layout.
 */
#include "vorn-storage/src/local/immutable_store/upgrade_records.h"

#include <cstring>

#include <fmt/format.h>

namespace vorn_storage::local::immutable_store {

// Group 77 gives pack/upgraded/4d; the mask keeps the name to two digits.
std::filesystem::path upgrade_records_dir(const std::filesystem::path& store_root, uint32_t group) {
  return store_root / "pack" / "upgraded" / fmt::format("{:02x}", group & 0xFF);
}

std::string bucket_marker_name(uint32_t bucket) { return fmt::format("{:02x}", bucket & 0xFF); }

std::string retry_file_name(uint32_t bucket) { return fmt::format("{:02x}.retry", bucket & 0xFF); }

std::vector<uint8_t> encode_retry_records(std::span<const ImmutableStoreEntry> entries) {
  std::vector<uint8_t> out(entries.size() * sizeof(ImmutableStoreEntry));
  if (!out.empty()) std::memcpy(out.data(), entries.data(), out.size());
  return out;
}

std::optional<std::vector<ImmutableStoreEntry>> decode_retry_records(std::span<const uint8_t> bytes) {
  // A file cut off inside an entry is refused whole, while an empty one decodes to an empty list.
  if (bytes.size() % sizeof(ImmutableStoreEntry) != 0) return std::nullopt;
  std::vector<ImmutableStoreEntry> out(bytes.size() / sizeof(ImmutableStoreEntry));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace vorn_storage::local::immutable_store
