// The mutable store's buckets: the 80-byte entry record, the in-memory
// bucket with its sorted index, where a key lives, and the bucket file.
//
// Bucket file index/<gg>/index_<bb>, little-endian:
//   0  u32 version (2 or 3)   4  u32 reserved (0)
//   8  u32 count N            12 u32 reserved (0)
//   16 N x u32 index, then N x 80-byte entries
// A file is 16 + 84 x N bytes; bytes past the last whole record are ignored.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/allocator/growvec.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/error.h"

namespace vorn_storage::local::mutable_store {

using vorn_base::io_error::IoError;
using vorn_base::types::Context;
using vorn_base::types::Hash;

inline constexpr char LOG_TARGET[] = "vorn_storage::local::mutable_store";

// The layouts a store directory or a bucket file can be at.
enum class MutableStoreVersion : uint32_t {
  Initial = 1,     // untyped items; must be migrated before use
  TypedItems = 2,  // typed items; without level markers every group has 256 buckets
  LazyFanOut = 3,  // groups start small and fan out as they grow
};

// "Initial", "TypedItems", "LazyFanOut"
const char* version_name(MutableStoreVersion version) noexcept;

// One key/value record, the same in memory and in the file.
struct MutableStoreEntry {
  Context context;
  Hash key;  // typed: byte 0 the group, byte 1 the bucket, byte 2 the item type
  Hash value;
};
static_assert(sizeof(MutableStoreEntry) == 80 && alignof(MutableStoreEntry) == 1);

inline constexpr size_t BUCKET_HEADER_SIZE = 16;
inline constexpr size_t BUCKET_RECORD_SIZE = sizeof(uint32_t) + sizeof(MutableStoreEntry);
// A file up to this size is parsed from the first read alone.
inline constexpr size_t BUCKET_HEAD_READ = 262144;

// `key` with byte 2 replaced by the low byte of the item type.
Hash typed_key(Hash key, uint32_t item_type) noexcept;
using fan_out::bucket_of;

struct MutableStoreBucket {
  using Entries = vorn_base::allocator::growvec::GrowVec<MutableStoreEntry, 8>;
  using Index = vorn_base::allocator::growvec::GrowVec<uint32_t, 32>;

  Entries entries;  // in the order they were added
  Index index;      // entry numbers ordered by (key, context)
  // Keeps a load and a write of the bucket's file apart.
  std::shared_ptr<platform::async::Mutex> file_lock = std::make_shared<platform::async::Mutex>();
  bool loaded = false;
  // The layout number in the header of the file it was loaded from; a
  // bucket without a file (or never loaded) counts as the current layout.
  uint32_t file_version = static_cast<uint32_t>(MutableStoreVersion::LazyFanOut);

  struct Found {
    bool found = false;
    Hash value;           // when found
    size_t position = 0;  // the index position: of the entry, or where it belongs
  };

  size_t len() const noexcept { return entries.size(); }
  Found lookup(const Context& context, const Hash& key) const noexcept;
  const MutableStoreEntry& at_position(size_t position) const noexcept {
    return entries.get_unchecked(index.get_unchecked(position));
  }
  MutableStoreEntry& at_position_mut(size_t position) noexcept {
    return entries.get_unchecked_mut(index.get_unchecked(position));
  }
  // Appends the entry and puts its number at `position` of the index (from
  // a lookup that did not find it).
  void insert_at(size_t position, const MutableStoreEntry& entry);
  // No entries, not loaded.
  void clear() noexcept;
};

// A bucket with its lock: shared (read) for searches and writes of its file,
// exclusive for changes and loads.
struct BucketCell {
  platform::async::RwLock lock;
  MutableStoreBucket bucket;
};
using SharedBucket = std::shared_ptr<BucketCell>;

// What the bytes of a bucket file say.
struct ParsedBucket {
  enum class Kind {
    Content,       // entries and index filled
    Corrupt,       // `corruption` says why
    Incompatible,  // written by a newer layout
    NeedsRead,     // larger than the head: `expected` records lie at offset 16
  };
  Kind kind = Kind::Content;
  std::string corruption;
  uint64_t expected = 0;
  uint32_t version = static_cast<uint32_t>(MutableStoreVersion::LazyFanOut);  // from the header
  MutableStoreBucket::Entries entries;
  MutableStoreBucket::Index index;
};

// Parses the head of a file of `file_size` bytes (the head is its first
// min(file_size, BUCKET_HEAD_READ) bytes).
ParsedBucket parse_bucket_head(std::span<const uint8_t> head, uint64_t file_size);
// Index elements past the entry count would read outside the entries.
bool index_in_range(const MutableStoreBucket::Entries& entries, const MutableStoreBucket::Index& index) noexcept;

// "{context}: {error}" when the error is an early end of file (a corruption
// text), else the error itself.
[[nodiscard]] std::expected<std::string, IoError> bucket_read_error(std::string_view context, IoError error);

// index/<gg>/index_<bb> below the store root.
std::filesystem::path format_bucket_path(const std::filesystem::path& root, uint32_t group, uint32_t bucket);

// Reads bucket file `bucket` of group `group` into the bucket, which the
// caller holds exclusively. A missing file loads empty. A corrupt file, with
// `refuse_corrupt_buckets`, fails the load and stays where it is; without,
// it is moved aside (renamed, never removed, beside any earlier set-aside
// copy) and the bucket loads empty, as for a missing file. After a failure
// the bucket is unchanged and unloaded.
boost::asio::awaitable<std::expected<void, LocalMutableStoreError>> deserialize(SharedBucket cell,
                                                                                std::filesystem::path root,
                                                                                uint32_t group, uint32_t bucket,
                                                                                bool refuse_corrupt_buckets);

// The file's bytes for a bucket: header with `version`, index, entries. The
// segments point into the bucket, which must not change until written.
struct BucketSegments {
  std::shared_ptr<const std::array<uint8_t, BUCKET_HEADER_SIZE>> header;
  std::vector<std::span<const uint8_t>> body;
  SharedBucket keep;  // keeps the chunks allocated while a write job owns this
  std::vector<std::span<const uint8_t>> byte_segments() const;
};
[[nodiscard]] std::expected<BucketSegments, LocalMutableStoreError> bucket_segments(SharedBucket cell,
                                                                                    uint32_t version);

}  // namespace vorn_storage::local::mutable_store
