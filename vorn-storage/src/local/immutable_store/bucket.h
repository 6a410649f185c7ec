// The immutable store's bucket files: index/<gg>/index_<bb> below the store
// root, one per bucket of a group, each listing the bucket's entries with a
// sorted index over them and, since version 4, the sizes of the group's pack
// files that were not yet synced when it was written.
//
//   offset 0   u32 version (1 to 5)
//          4   u32 sizes: bit 31 = sizes recorded, bits 24..30 = record count,
//                  bits 0..23 = pack file id of the first record
//          8   u32 count of entries
//         12   u32 size of the first record
//         16   count x u32: entry numbers sorted by (hash, partition, context)
//              count x entry: 96 bytes (versions 4, 5) or 88 (versions 1 to 3)
//              records 2..n, 8 bytes each {u32 id, u32 size} (versions 4, 5)
//
// A file is always replaced whole. A file that cannot be read as a bucket is
// never deleted: it is renamed aside (index_<bb>.corrupt, .corrupt.1, ...),
// the load fails with an error naming it, and its group stays out of
// compaction, because its entries may be the only references to payloads in
// the group's pack files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/allocator/growvec.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/local/immutable_store/entry.h"
#include "vorn-storage/src/local/immutable_store/error.h"
#include "vorn-storage/src/packstore.h"

namespace vorn_storage::maintenance {
class GcCounters;
}

namespace vorn_storage::local::immutable_store {

class ImmutableStoreGroup;
class BucketReadGuard;
struct BucketCell;
using SharedBucket = std::shared_ptr<BucketCell>;

using packstore::PackfileSize;
using vorn_base::io_error::IoError;

inline constexpr size_t BUCKET_HEADER_SIZE = 16;
// The first bytes of a bucket file are read with one call.
inline constexpr size_t BUCKET_HEAD_READ = 262144;
// Pack file sizes one bucket file can record.
inline constexpr size_t MAX_RECORDED_SIZES = 13;
inline constexpr uint32_t SIZES_RECORDED = 0x80000000u;
// Bucket formats this code reads; it writes 4 or 5.
inline constexpr uint32_t OLDEST_BUCKET_VERSION = 1;
inline constexpr uint32_t NEWEST_BUCKET_VERSION = 5;

struct ImmutableStoreHeader {
  uint32_t version = 0;
  uint32_t sizes = 0;
  uint32_t count = 0;
  uint32_t first_size = 0;

  static ImmutableStoreHeader from_bytes(std::span<const uint8_t, BUCKET_HEADER_SIZE> bytes) noexcept;
  std::array<uint8_t, BUCKET_HEADER_SIZE> to_bytes() const noexcept;
  // What `sizes`, `first_size` and the bytes after the entries record.
  static struct RecordedSizes recorded_sizes(uint32_t sizes, uint32_t first_size, std::span<const uint8_t> tail);
};
static_assert(sizeof(ImmutableStoreHeader) == BUCKET_HEADER_SIZE);

// The entry of versions 1 to 3: the current entry without `last_access`.
struct ImmutableStoreEntryBeforeLastAccess {
  Address address;
  Partition partition;
  uint32_t flags = 0;
  uint32_t size_payload = 0;
  uint64_t size_content = 0;
  uint32_t pack_offset = 0;
  uint32_t pack_file = 0;

  // The current entry, `last_access` 0.
  ImmutableStoreEntry convert() const noexcept;
};
static_assert(sizeof(ImmutableStoreEntryBeforeLastAccess) == 88);

// What a header's `sizes` word and the file's tail say about the pack files.
struct RecordedSizes {
  enum class Kind : uint8_t { None, Some, Invalid };
  Kind kind = Kind::None;
  std::vector<PackfileSize> records;  // Some: in file order

  bool operator==(const RecordedSizes&) const = default;
};
RecordedSizes recorded_sizes(uint32_t sizes, uint32_t first_size, std::span<const uint8_t> tail);

// Bytes of an entry and the stride that derives the entry count from the
// file length, by version; none for a version this code does not read.
struct BucketStrides {
  size_t entry;
  size_t stride;
};
std::optional<BucketStrides> bucket_strides(uint32_t version) noexcept;

using BucketEntries = vorn_base::allocator::growvec::GrowVec<ImmutableStoreEntry, 32>;
using BucketIndex = vorn_base::allocator::growvec::GrowVec<uint32_t, 256>;

// Ordering of the index: hash, then partition, then context, as unsigned bytes.
int compare_entry_key(const ImmutableStoreEntry& entry, const Address& address, const Partition& partition) noexcept;

struct ImmutableStoreBucket {
  BucketEntries entries;  // in the order they were added
  BucketIndex index;      // entry numbers in key order
  // Serialises reading and writing this bucket's file.
  std::shared_ptr<platform::async::Mutex> file_lock = std::make_shared<platform::async::Mutex>();
  bool loaded = false;  // read from its file, or found missing
  bool legacy = false;  // the file read had version 1 or 2

  // Index position of the full key, or where it would be inserted.
  std::pair<size_t, bool> find(const Address& address, const Partition& partition) const noexcept;
  // Appends the entry and puts its number into the index at its key's place.
  void insert(const ImmutableStoreEntry& entry);
  // All entries in file order, and the index, as plain lists.
  static std::pair<std::vector<ImmutableStoreEntry>, std::vector<uint32_t>> clone_for_compaction(
      const ImmutableStoreBucket& bucket);

  // Loads the bucket from its file unless it is loaded. The caller holds the
  // bucket exclusively. A missing file loads empty; a corrupt one is set
  // aside and the load fails (the bucket stays unloaded, so the next load
  // starts empty).
  static boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> deserialize(
      std::filesystem::path root, uint32_t group_number, uint32_t bucket_number, SharedBucket cell,
      std::shared_ptr<ImmutableStoreGroup> group, std::shared_ptr<maintenance::GcCounters> counters);

  // Which mark made a bucket due for writing.
  enum class DirtyKind : uint8_t { Entries, Access };
  // Writes index_<bb> when the bucket is marked, clearing its marks first
  // and marking it again on failure. Refused while the group's fan-out is
  // uncommitted. The caller holds the bucket shared.
  static boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> serialize(
      std::filesystem::path root, std::shared_ptr<ImmutableStoreGroup> group, uint32_t group_number,
      uint32_t bucket_number, BucketReadGuard guard, bool durable);
  // The write itself, to `target` (through target + ".tmp"). Without
  // `durable` the sizes of the pack files not yet settled are recorded;
  // with it (or when they do not fit) the pack files are synced first. On
  // failure the mark `which` is set again.
  static boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> serialize_files(
      std::filesystem::path target, BucketReadGuard guard, std::shared_ptr<ImmutableStoreGroup> group,
      uint32_t bucket_number, DirtyKind which, bool durable);
};

// A bucket with its lock: shared for searches and file writes, exclusive
// for changes and loads.
struct BucketCell {
  platform::async::RwLock lock;
  ImmutableStoreBucket bucket;
};

// A held lock of a bucket that keeps the bucket alive.
class BucketReadGuard {
 public:
  BucketReadGuard(SharedBucket cell, platform::async::ReadGuard guard) noexcept
      : cell_(std::move(cell)), guard_(std::move(guard)) {}
  const ImmutableStoreBucket& operator*() const noexcept { return cell_->bucket; }
  const ImmutableStoreBucket* operator->() const noexcept { return &cell_->bucket; }
  void unlock() noexcept { guard_.unlock(); }

 private:
  SharedBucket cell_;
  platform::async::ReadGuard guard_;
};

class BucketWriteGuard {
 public:
  BucketWriteGuard(SharedBucket cell, platform::async::WriteGuard guard) noexcept
      : cell_(std::move(cell)), guard_(std::move(guard)) {}
  ImmutableStoreBucket& operator*() const noexcept { return cell_->bucket; }
  ImmutableStoreBucket* operator->() const noexcept { return &cell_->bucket; }
  void unlock() noexcept { guard_.unlock(); }

 private:
  SharedBucket cell_;
  platform::async::WriteGuard guard_;
};

boost::asio::awaitable<BucketReadGuard> read_bucket(SharedBucket cell);
boost::asio::awaitable<BucketWriteGuard> write_bucket(SharedBucket cell);

// <root>/index/<gg>/index_<bb>.
std::filesystem::path format_bucket_path(const std::filesystem::path& root, uint32_t group, uint32_t bucket);

// A read that ran out of bytes is a corrupt file: `what` + ": " + the error.
// Any other failure stays an I/O error.
[[nodiscard]] std::expected<std::string, IoError> bucket_read_error(IoError error, std::string_view what);

// What the bytes of a bucket file say.
struct ParsedBucket {
  enum class Kind : uint8_t {
    Loaded,        // entries, index and recorded sizes filled (possibly empty)
    Corrupt,       // `corruption` says why
    Incompatible,  // a newer format: `version`
    NeedsRead,     // larger than the head: `count` records lie at offset 16
  };
  Kind kind = Kind::Loaded;
  uint32_t version = 0;
  uint32_t count = 0;
  ImmutableStoreHeader header;
  std::string corruption;
  BucketEntries entries;
  BucketIndex index;
  RecordedSizes sizes;
  bool converted = false;  // read from a legacy version
  bool legacy = false;     // version 1 or 2
};
// Parses the head (the first min(file_length, BUCKET_HEAD_READ) bytes) of a
// file of `file_length` bytes. `path` names the file in messages.
ParsedBucket parse_bucket_head(std::span<const uint8_t> head, uint64_t file_length, const std::filesystem::path& path);

// The byte image of a bucket file being written: one buffer, the only
// segment of the atomic write.
class ImmutableBucketWrite {
 public:
  // 16 zero bytes, then the index, then the entries.
  static ImmutableBucketWrite copy(const ImmutableStoreBucket& bucket);
  // Fills the header (with the records' sizes word) and appends records 2..n.
  static void finish(ImmutableBucketWrite& image, ImmutableStoreHeader header, std::span<const PackfileSize> records,
                     size_t record_count);

  std::span<const uint8_t> bytes() const noexcept { return {bytes_.data(), bytes_.size()}; }
  std::vector<std::span<const uint8_t>> byte_segments() const { return {bytes()}; }

 private:
  std::vector<uint8_t> bytes_;
};

// Whether some group directory's first bucket file has a version below 4.
// Blocking file calls.
bool detect_any_older_immutable_bucket(const std::filesystem::path& index_dir);

// The first "<path>.corrupt", "<path>.corrupt.1", ... that does not exist.
boost::asio::awaitable<std::expected<std::filesystem::path, IoError>> free_aside_path(std::filesystem::path path);

// "index_<bb>.corrupt..." names a bucket file set aside.
bool is_set_aside_bucket_name(std::string_view name) noexcept;

// Corrupt bucket files set aside in a group directory.
boost::asio::awaitable<std::expected<std::vector<std::string>, IoError>> corrupt_buckets_in(
    std::filesystem::path group_dir);

}  // namespace vorn_storage::local::immutable_store
