// The typed key/value record that revisions, branches, repositories,
// instances and files carry. The value is one byte buffer that is also its
// stored form: an empty buffer, or the header ("atem", version 1) followed by
// entries (u32 key length, u32 value length, u32 type, key, value) in
// insertion order. Lookups scan the buffer; nothing is indexed.
//
//   Metadata m;
//   m.set_string("message", "first");
//   auto hash = co_await Metadata::serialize(m, context);    // zero hash when empty
//   auto back = co_await Metadata::deserialize(*hash, context);
//   auto text = back->get_string("message");
//
// A value is a plain object: one owner, no locking.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"

namespace vorn_revision::repository::context {
class RepositoryContext;
}
namespace vorn_revision::interface {
enum class VornMetadataType : uint32_t;
}
namespace vorn_storage::write_tracker {
class WriteTracker;
}

namespace vorn_revision::metadata {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(MetadataError, leaf::InvalidArguments, leaf::FileNotFound, leaf::Oversized, leaf::NodeNotFound,
               leaf::LinkNotFound, leaf::NotFound, leaf::WriteRequired, leaf::InvalidPath, leaf::AddressNotFound,
               leaf::PayloadNotFound, leaf::Disconnected, leaf::SlowDown, leaf::Maintenance, leaf::NoRemote,
               leaf::NotAuthenticated, leaf::NotAuthorized, leaf::NotConnected, leaf::NotSupported);

inline constexpr uint32_t METADATA_MAGIC = 0x6D657461;  // "atem" in stored byte order
inline constexpr uint32_t METADATA_VERSION = 1;
// The largest stored value, and the largest entry with the header.
inline constexpr size_t METADATA_MAX_SIZE = 1048576;

class Metadata {
 public:
  using SharedContext = std::shared_ptr<const repository::context::RepositoryContext>;

  // Empty, with room for 65,536 bytes.
  Metadata();
  // Takes a buffer that passed check_buffer.
  static Metadata from_checked(std::vector<uint8_t> bytes) { return Metadata(std::move(bytes)); }

  // One entry per key: a value of the same length is rewritten in place, one
  // of another length moves the entry to the end. A failed set changes nothing.
  [[nodiscard]] std::expected<void, MetadataError> set(std::string_view key, std::span<const uint8_t> value,
                                                       uint32_t type);
  [[nodiscard]] std::expected<void, MetadataError> set_address(std::string_view key,
                                                               const vorn_base::types::Address& value);
  [[nodiscard]] std::expected<void, MetadataError> set_bool(std::string_view key, bool value);
  [[nodiscard]] std::expected<void, MetadataError> set_context(std::string_view key,
                                                               const vorn_base::types::Context& value);
  [[nodiscard]] std::expected<void, MetadataError> set_hash(std::string_view key, const vorn_base::types::Hash& value);
  [[nodiscard]] std::expected<void, MetadataError> set_u64(std::string_view key, uint64_t value);
  [[nodiscard]] std::expected<void, MetadataError> set_string(std::string_view key, std::string_view value);
  [[nodiscard]] std::expected<void, MetadataError> set_binary(std::string_view key, std::span<const uint8_t> value);
  [[nodiscard]] std::expected<void, MetadataError> set_branch(const vorn_base::types::Context& branch);

  // The value bytes, whatever their stored type; FileNotFound "metadata key" when absent.
  [[nodiscard]] std::expected<std::span<const uint8_t>, MetadataError> get(std::string_view key) const;
  [[nodiscard]] std::expected<std::pair<std::span<const uint8_t>, interface::VornMetadataType>, MetadataError>
  get_typed(std::string_view key) const;
  [[nodiscard]] std::expected<uint64_t, MetadataError> get_u64(std::string_view key) const;
  [[nodiscard]] std::expected<std::string, MetadataError> get_string(std::string_view key) const;
  [[nodiscard]] std::expected<vorn_base::types::Context, MetadataError> get_context(std::string_view key) const;
  [[nodiscard]] std::expected<bool, MetadataError> get_bool(std::string_view key) const;
  [[nodiscard]] std::expected<vorn_base::types::Hash, MetadataError> get_hash(std::string_view key) const;
  [[nodiscard]] std::expected<uint64_t, MetadataError> get_timestamp() const { return get_u64("timestamp"); }
  [[nodiscard]] std::expected<vorn_base::types::Context, MetadataError> get_branch() const {
    return get_context("branch");
  }

  // Drops the entries a record must not inherit (message, timestamp, branch
  // and the history marks) and, with a list, every key not on it; the number dropped.
  size_t retain_inherited(const std::optional<std::vector<std::string>>& allowed);

  // The structural check of a stored blob.
  [[nodiscard]] static std::expected<void, MetadataError> check_buffer(std::span<const uint8_t> bytes);
  // Reads the blob (at most 1 MiB) and checks it. Callers treat a zero hash as no metadata.
  static boost::asio::awaitable<std::expected<Metadata, MetadataError>> deserialize(vorn_base::types::Hash hash,
                                                                                    SharedContext context);
  // The zero hash for an empty value, without writing.
  static boost::asio::awaitable<std::expected<vorn_base::types::Hash, MetadataError>> serialize(const Metadata& value,
                                                                                                SharedContext context);
  static boost::asio::awaitable<std::expected<vorn_base::types::Hash, MetadataError>> serialize_with_tracker(
      const Metadata& value, SharedContext context, std::shared_ptr<vorn_storage::write_tracker::WriteTracker> tracker);

  std::span<const uint8_t> bytes() const noexcept { return buffer_; }
  bool empty() const noexcept { return buffer_.empty(); }

  // The value conversions check the length of the value bytes, not the type
  // code they were stored with; a wrong length is Internal "metadata type mismatch".
  [[nodiscard]] static std::expected<vorn_base::types::Address, MetadataError> to_address(
      std::span<const uint8_t> value);
  // Any non-zero byte is true.
  [[nodiscard]] static std::expected<bool, MetadataError> to_bool(std::span<const uint8_t> value);
  [[nodiscard]] static std::expected<vorn_base::types::Context, MetadataError> to_context(
      std::span<const uint8_t> value);
  [[nodiscard]] static std::expected<vorn_base::types::Hash, MetadataError> to_hash(std::span<const uint8_t> value);
  // Little-endian.
  [[nodiscard]] static std::expected<uint64_t, MetadataError> to_u64(std::span<const uint8_t> value);
  // Valid UTF-8 of any length.
  [[nodiscard]] static std::expected<std::string, MetadataError> to_string(std::span<const uint8_t> value);

 private:
  explicit Metadata(std::vector<uint8_t> bytes) : buffer_(std::move(bytes)) {}
  // The offset of the entry holding `key`, if any.
  std::optional<size_t> find(std::string_view key) const;

  std::vector<uint8_t> buffer_;
};

}  // namespace vorn_revision::metadata
