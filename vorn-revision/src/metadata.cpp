#include "vorn-revision/src/metadata.h"

#include <cstring>
#include <string_view>

#include "vorn-base/src/text.h"

namespace vorn_revision::metadata {

namespace {

MetadataError mismatch(std::source_location at = std::source_location::current()) {
  return MetadataError::internal("metadata type mismatch", at);
}

}  // namespace

std::expected<vorn_base::types::Address, MetadataError> Metadata::to_address(std::span<const uint8_t> value) {
  if (value.size() != vorn_base::types::Address::SIZE) return std::unexpected(mismatch());
  return vorn_base::types::Address::from_record(value.first<vorn_base::types::Address::SIZE>());
}

std::expected<bool, MetadataError> Metadata::to_bool(std::span<const uint8_t> value) {
  if (value.size() != 1) return std::unexpected(mismatch());
  return value[0] != 0;
}

std::expected<vorn_base::types::Context, MetadataError> Metadata::to_context(std::span<const uint8_t> value) {
  if (value.size() != vorn_base::types::Context::SIZE) return std::unexpected(mismatch());
  return vorn_base::types::Context::from_bytes(value);
}

std::expected<vorn_base::types::Hash, MetadataError> Metadata::to_hash(std::span<const uint8_t> value) {
  if (value.size() != vorn_base::types::Hash::SIZE) return std::unexpected(mismatch());
  return vorn_base::types::Hash::from_bytes(value);
}

std::expected<uint64_t, MetadataError> Metadata::to_u64(std::span<const uint8_t> value) {
  if (value.size() != 8) return std::unexpected(mismatch());
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(value[i]) << (8 * i);
  return v;
}

std::expected<std::string, MetadataError> Metadata::to_string(std::span<const uint8_t> value) {
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!vorn_base::text::is_valid_utf8(text)) return std::unexpected(mismatch());
  return std::string(text);
}

}  // namespace vorn_revision::metadata
