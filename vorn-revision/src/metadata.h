// Typed values of the metadata records that revisions, branches and files
// carry: the module's error set and the conversions of one stored value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"

namespace vorn_revision::metadata {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(MetadataError, leaf::InvalidArguments, leaf::FileNotFound, leaf::Oversized, leaf::NodeNotFound,
               leaf::LinkNotFound, leaf::NotFound, leaf::WriteRequired, leaf::InvalidPath, leaf::AddressNotFound,
               leaf::PayloadNotFound, leaf::Disconnected, leaf::SlowDown, leaf::Maintenance, leaf::NoRemote,
               leaf::NotAuthenticated, leaf::NotAuthorized, leaf::NotConnected, leaf::NotSupported);

// The value conversions check the length of the value bytes, not the type
// code they were stored with; a wrong length is Internal "metadata type mismatch".
struct Metadata {
  [[nodiscard]] static std::expected<vorn_base::types::Address, MetadataError> to_address(std::span<const uint8_t> value);
  // Any non-zero byte is true.
  [[nodiscard]] static std::expected<bool, MetadataError> to_bool(std::span<const uint8_t> value);
  [[nodiscard]] static std::expected<vorn_base::types::Context, MetadataError> to_context(std::span<const uint8_t> value);
  [[nodiscard]] static std::expected<vorn_base::types::Hash, MetadataError> to_hash(std::span<const uint8_t> value);
  // Little-endian.
  [[nodiscard]] static std::expected<uint64_t, MetadataError> to_u64(std::span<const uint8_t> value);
  // Valid UTF-8 of any length.
  [[nodiscard]] static std::expected<std::string, MetadataError> to_string(std::span<const uint8_t> value);
};

}  // namespace vorn_revision::metadata
