/*
 * Loads immutable store bucket files into memory and builds the byte image for writing them back.
 * `deserialize` holds the bucket's file lock while it reads the head; `parse_bucket_head` judges
 * it by header and file length, and `read_large_bucket` fetches the rest when the file is longer
 * than its head. A corrupt file is renamed aside and fails the load; otherwise entries and index
 * move into the bucket. `find` and `insert` keep the index sorted over entries that are only
 * appended. For a write, `copy` must run before `finish`, which fills the header space `copy`
 * left.
 */
#include "vorn-storage/src/local/immutable_store/bucket.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-error-set/src/location.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/fs_util.h"
#include "vorn-storage/src/local/immutable_store/group.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

namespace {

namespace fs = std::filesystem;
using vorn_base::allocator::growvec::GrowVec;
using vorn_base::allocator::growvec::SliceReader;
using vorn_base::io_error::ErrorKind;
using vorn_base::log::Level;
using vorn_io::driver::IoDriver;
using vorn_io::file::OpenOptions;

constexpr std::string_view kBucketLogTarget = "vorn_storage::local::immutable_store";

using LoadResult = std::expected<void, LocalImmutableStoreError>;

// Copies the four bytes in the host's byte order. `memcpy` works at any alignment, so `p` may
// point anywhere into a file buffer.
uint32_t le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put_le32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// Only `kind` and `corruption` are set; version, count and entries keep their defaults, so callers
// must look at `kind` before using anything else.
ParsedBucket corrupt(std::string why) {
  ParsedBucket out;
  out.kind = ParsedBucket::Kind::Corrupt;
  out.corruption = std::move(why);
  return out;
}

// `found` is the count the header claims, `expected` the one derived from the file length.
std::string count_mismatch(uint32_t found, uint64_t expected, const fs::path& path) {
  std::string text =
      fmt::format("bad index file, unexpected count {} when expecting {} for index file ", found, expected);
  vorn_error_set::location::append_debug_str(text, path.string());
  return text;
}

// An index element naming no entry would send lookups outside the entries.
std::optional<std::string> index_out_of_range(const BucketIndex& index, size_t count) {
  size_t position = 0;
  for (uint32_t n : index) {
    // `find` reads entries through unchecked access, so this test is what keeps a loaded index
    // inside the entry list. With a count of 3 the numbers 0, 1 and 2 pass, and a 3 is reported
    // with its position.
    if (n >= count)
      return fmt::format("bad index file, entry number {} at index position {} is not below count {}", n, position,
                         count);
    ++position;
  }
  return std::nullopt;
}

// The index and entry chunks of a large bucket file, filled by vectored reads.
struct BucketSegments {
  BucketIndex index;
  BucketEntries entries;
  std::vector<std::span<uint8_t>> byte_segments_mut() {
    // Index chunks come before entry chunks because the file stores them in that order and one
    // vectored read fills the segments in sequence.
    auto out = index.byte_segments_mut();
    auto more = entries.byte_segments_mut();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

// Gives a plain byte vector the `byte_segments_mut` interface the vectored read works with.
struct TailBuffer {
  std::vector<uint8_t> bytes;
  std::vector<std::span<uint8_t>> byte_segments_mut() { return {std::span<uint8_t>(bytes)}; }
};

// Reads the records of a file larger than its head. Corruption comes back
// as a corrupt parse, other failures as the I/O error.
boost::asio::awaitable<std::expected<ParsedBucket, IoError>> read_large_bucket(vorn_io::file::IoFile file,
                                                                               ParsedBucket parsed,
                                                                               uint64_t file_length) {
  const uint64_t count = parsed.count;
  if (parsed.version >= 4) {
    // The memory is left uninitialised because the exact read fills all of it; when the read
    // fails, the segments are dropped unused.
    BucketSegments segments{BucketIndex::new_unzeroed_with_size(count), BucketEntries::new_unzeroed_with_size(count)};
    // The segments move into the read, so the filled ones are taken from `*read` afterwards and
    // the local `segments` must not be used again.
    auto read_op = file.read_exact_vectored_at(BUCKET_HEADER_SIZE, std::move(segments));
    auto read = co_await std::move(read_op);
    if (!read) {
      auto why = bucket_read_error(std::move(read.error()), "read bucket data");
      if (!why) co_return std::unexpected(std::move(why.error()));
      co_return corrupt(std::move(*why));
    }
    // The index takes 4 bytes and the entry 96 per record, so 3000 entries end at 16 + 3000 * 100
    // = 300016. What follows is the tail of size records.
    const uint64_t end = BUCKET_HEADER_SIZE + count * (4 + sizeof(ImmutableStoreEntry));
    TailBuffer tail;
    // The tail stays empty when no sizes were recorded or nothing follows the entries. With a
    // single record that is right, since the first one lives in the header; with more,
    // `recorded_sizes` answers Invalid.
    if ((parsed.header.sizes & SIZES_RECORDED) != 0 && file_length > end) {
      tail.bytes.resize(static_cast<size_t>(file_length - end));
      auto tail_op = file.read_exact_vectored_at(end, std::move(tail));
      auto tail_read = co_await std::move(tail_op);
      if (!tail_read) {
        auto why = bucket_read_error(std::move(tail_read.error()), "read packfile sizes");
        if (!why) co_return std::unexpected(std::move(why.error()));
        co_return corrupt(std::move(*why));
      }
      tail = std::move(*tail_read);
    }
    // `parsed` is filled only after both reads succeeded, so no half-read bucket is returned.
    parsed.index = std::move(read->index);
    parsed.entries = std::move(read->entries);
    parsed.sizes = recorded_sizes(parsed.header.sizes, parsed.header.first_size, tail.bytes);
  } else {
    // Versions 1 to 3 are read as one block up to the end of the file, then decoded in file order:
    // the index first, then the entries.
    auto read_op = file.read_exact_at(BUCKET_HEADER_SIZE, static_cast<size_t>(file_length - BUCKET_HEADER_SIZE));
    auto read = co_await std::move(read_op);
    if (!read) {
      auto why = bucket_read_error(std::move(read.error()), "read bucket data");
      if (!why) co_return std::unexpected(std::move(why.error()));
      co_return corrupt(std::move(*why));
    }
    SliceReader reader{read->span()};
    auto index = BucketIndex::read_from(reader, count);
    if (!index) co_return corrupt("read sorted index: " + index.error().to_string());
    auto legacy = GrowVec<ImmutableStoreEntryBeforeLastAccess, 32>::read_from(reader, count);
    if (!legacy) co_return corrupt("read legacy entries: " + legacy.error().to_string());
    parsed.index = std::move(*index);
    // Entries are converted in their stored order, because the index refers to them by position.
    for (const auto& old : *legacy) parsed.entries.push(old.convert());
    parsed.converted = true;
    parsed.legacy = parsed.version < 3;
  }
  // Runs for both layouts before the result is declared Loaded; until here `kind` is still
  // NeedsRead.
  if (auto bad = index_out_of_range(parsed.index, count)) co_return corrupt(std::move(*bad));
  parsed.kind = ParsedBucket::Kind::Loaded;
  co_return std::move(parsed);
}

// Reading a bucket whose file lies set aside finds no entries where there
// were some: said once per process for each such file, so a store read
// often does not fill the log.
struct SetAsideReports {
  std::mutex mu;
  std::set<std::string> paths;  // guarded by mu
};

void report_set_aside_read(const fs::path& path) {
  // One set for the whole process, created on the first report and shared by all groups and
  // stores, which is why full path strings are the keys.
  static SetAsideReports* reports = platform::lifetime::keep_until_exit<SetAsideReports>();
  {
    std::lock_guard lock(reports->mu);
    // A failed insertion means the path was reported before. The lock covers only the set and is
    // released before logging.
    if (!reports->paths.insert(path.string()).second) return;
  }
  VORN_LOG(Level::Error, kBucketLogTarget,
           "[vorn] bucket {} of {} is set aside as corrupt; its entries are unavailable until it is repaired",
           path.filename().string(), path.parent_path().string());
}

// Renames a corrupt file aside and reports it; nothing is deleted.
boost::asio::awaitable<LoadResult> set_aside(fs::path path, std::string corruption,
                                             std::shared_ptr<ImmutableStoreGroup> group, uint32_t bucket_number) {
  // The caller holds the bucket's file lock across both the search for a free name and the rename.
  // Every return from here on is an error, so a corrupt file never counts as loaded.
  auto find = free_aside_path(path);
  auto aside = co_await std::move(find);
  if (!aside) {
    co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
        std::move(aside.error()), "Failed to set aside corrupt storage bucket"));
  }
  auto rename = IoDriver::global().rename(path, *aside);
  auto moved = co_await std::move(rename);
  // When the rename fails, neither flag is set and the file stays under its own name, so a later
  // load parses it again.
  if (!moved) {
    co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
        std::move(moved.error()), "Failed to set aside corrupt storage bucket"));
  }
  // Its entries may be the only references to payloads in the pack files.
  group->bucket_set_aside[bucket_number & 0xFF].store(true);
  group->corrupt_bucket_set_aside.store(true);
  VORN_LOG(Level::Warn, kBucketLogTarget,
           "Set aside corrupt immutable bucket {} as {} after deserialize failure: {}. Its entries are not used and "
           "the group is kept out of compaction until the file is repaired and put back.",
           path.string(), aside->string(), corruption);
  // An error even though the rename worked: this load reports the lost bucket. The next one finds
  // no file and loads empty.
  co_return std::unexpected(LocalImmutableStoreError::internal(fmt::format(
      "corrupt storage bucket {}: {}; the file was set aside as {}", path.string(), corruption, aside->string())));
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

ImmutableStoreHeader ImmutableStoreHeader::from_bytes(std::span<const uint8_t, BUCKET_HEADER_SIZE> bytes) noexcept {
  return ImmutableStoreHeader{le32(bytes.data()), le32(bytes.data() + 4), le32(bytes.data() + 8),
                              le32(bytes.data() + 12)};
}

// Writes the fields at the offsets `from_bytes` reads them from; the two must change together.
std::array<uint8_t, BUCKET_HEADER_SIZE> ImmutableStoreHeader::to_bytes() const noexcept {
  std::array<uint8_t, BUCKET_HEADER_SIZE> out{};
  put_le32(out.data(), version);
  put_le32(out.data() + 4, sizes);
  put_le32(out.data() + 8, count);
  put_le32(out.data() + 12, first_size);
  return out;
}

RecordedSizes ImmutableStoreHeader::recorded_sizes(uint32_t sizes, uint32_t first_size, std::span<const uint8_t> tail) {
  // The namespace qualifier is needed: an unqualified call would find this member itself and
  // recurse without end.
  return immutable_store::recorded_sizes(sizes, first_size, tail);
}

ImmutableStoreEntry ImmutableStoreEntryBeforeLastAccess::convert() const noexcept {
  ImmutableStoreEntry entry;
  entry.address = address;
  entry.partition = partition;
  // The values are matched by position, so their order must follow the fields of `ImmutableData`.
  // The last one is `last_access`, which older formats did not store.
  entry.data = ImmutableData{flags, size_payload, size_content, pack_offset, pack_file, 0};
  return entry;
}

// Undoes the packing done by `ImmutableBucketWrite::finish`. For `sizes` 0x83000005 the top bit is
// set, bits 24 to 30 give 3 records and the low bits give pack file 5 for the first. Its size is
// `first_size`, and the other two must fill a tail of exactly 16 bytes.
RecordedSizes recorded_sizes(uint32_t sizes, uint32_t first_size, std::span<const uint8_t> tail) {
  RecordedSizes out;
  // Without the marker bit the result is None, and the tail is not looked at.
  if ((sizes & SIZES_RECORDED) == 0) return out;
  const uint32_t records = (sizes >> 24) & 0x7F;
  const size_t tail_records = records > 0 ? records - 1 : 0;
  // Any other tail length makes the whole set Invalid instead of giving a partial list. For zero
  // or one record the tail must be empty.
  if (tail.size() != tail_records * sizeof(PackfileSize)) {
    out.kind = RecordedSizes::Kind::Invalid;
    return out;
  }
  out.kind = RecordedSizes::Kind::Some;
  // Some with an empty list differs from None: the writer recorded that it had no sizes to list.
  if (records == 0) return out;
  out.records.reserve(records);
  // The first record is split over two header words, which leaves its pack file id 24 bits;
  // records in the tail have a full 32 bits for it.
  out.records.push_back(PackfileSize{sizes & 0xFFFFFF, first_size});
  for (size_t i = 0; i < tail_records; ++i) {
    out.records.push_back(PackfileSize{le32(tail.data() + 8 * i), le32(tail.data() + 8 * i + 4)});
  }
  return out;
}

std::optional<BucketStrides> bucket_strides(uint32_t version) noexcept {
  switch (version) {
    case 1: return BucketStrides{88, 100};
    case 2:
    case 3: return BucketStrides{88, 96};
    case 4:
    // 96 bytes of entry and 4 of index make the stride of 100. A written file has at most 12
    // records of 8 bytes after the entries, 96 bytes in all, so the tail never counts as another
    // entry. A limit of 14 recorded sizes would give 104 bytes and break that.
    case 5: return BucketStrides{96, 100};
    default: return std::nullopt;
  }
}

// Later fields only break ties, so entries sharing hash and partition lie side by side in the
// index. Existing files are sorted this way: with another order, the binary search would miss
// entries in them.
int compare_entry_key(const ImmutableStoreEntry& entry, const Address& address, const Partition& partition) noexcept {
  if (int c = std::memcmp(entry.address.hash.bytes.data(), address.hash.bytes.data(), 32); c != 0) return c;
  if (int c = std::memcmp(entry.partition.bytes.data(), partition.bytes.data(), 16); c != 0) return c;
  return std::memcmp(entry.address.context.bytes.data(), address.context.bytes.data(), 16);
}

// Binary search over the half-open range [low, high). With keys A, C, E, G and D sought, mid 2 (E)
// moves `high` to 2, mid 1 (C) moves `low` to 2, and {2, false} is the place where D belongs. An
// empty index gives {0, false}.
std::pair<size_t, bool> ImmutableStoreBucket::find(const Address& address, const Partition& partition) const noexcept {
  size_t low = 0;
  size_t high = index.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const int c = compare_entry_key(entries.get_unchecked(index.get_unchecked(mid)), address, partition);
    if (c == 0) return {mid, true};
    // Negative means the entry at `mid` sorts before the wanted key, so the search goes on to its
    // right.
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return {low, false};
}

// Does not refuse a key that is already present: a second entry is appended and its number goes in
// front of the one found. A caller that needs keys to be unique has to call `find` first.
void ImmutableStoreBucket::insert(const ImmutableStoreEntry& entry) {
  const auto [position, found] = find(entry.address, entry.partition);
  (void)found;
  // Taken before the push, when the size equals the position the new entry will get. With 5
  // entries stored the new one is number 5. Numbers already in the index stay valid because
  // nothing moves in `entries`.
  const auto number = static_cast<uint32_t>(entries.size());
  entries.push(entry);
  index.insert(position, number);
}

std::pair<std::vector<ImmutableStoreEntry>, std::vector<uint32_t>> ImmutableStoreBucket::clone_for_compaction(
    const ImmutableStoreBucket& bucket) {
  // The numbers in the second list are positions in the first, so the two belong together.
  return {bucket.entries.to_vec(), bucket.index.to_vec()};
}

boost::asio::awaitable<BucketReadGuard> read_bucket(SharedBucket cell) {
  // The `cell` parameter keeps the bucket alive while this waits for the lock. It moves into the
  // guard only once the lock is held, and the guard class releases the lock before its reference
  // to the cell.
  auto op = cell->lock.read();
  auto guard = co_await std::move(op);
  co_return BucketReadGuard(std::move(cell), std::move(guard));
}

boost::asio::awaitable<BucketWriteGuard> write_bucket(SharedBucket cell) {
  // Same order as in `read_bucket`: lock first, then hand over the cell. A load needs this
  // exclusive form, since it replaces the bucket's contents.
  auto op = cell->lock.write();
  auto guard = co_await std::move(op);
  co_return BucketWriteGuard(std::move(cell), std::move(guard));
}

// The text of root / "index" / gg / "index_bb", made in one string: every
// `/` step copies the whole path and splits it into components again, and a
// cold read makes this path for every bucket it loads.
fs::path format_bucket_path(const fs::path& root, uint32_t group, uint32_t bucket) {
  std::string text;
  text.reserve(root.native().size() + 16);
  text = root.native();
  // A root ending in a slash has no filename, so no second slash is added. Root "/s", group 16 and
  // bucket 3 give "/s/index/10/index_03".
  if (root.has_filename()) text += '/';
  text += "index/";
  // Only the low byte of the number reaches the name, matching the `& 0xFF` used for the group's
  // per-bucket flags.
  fan_out::write_hex_byte(text, static_cast<uint8_t>(group));
  text += "/index_";
  fan_out::write_hex_byte(text, static_cast<uint8_t>(bucket));
  return fs::path(std::move(text));
}

std::expected<std::string, IoError> bucket_read_error(IoError error, std::string_view what) {
  // The result reads the other way round from usual: a value is the corruption text, the error
  // side is a genuine I/O failure. Callers therefore pass the error on when `!why` and otherwise
  // build a corrupt result.
  if (error.kind() == ErrorKind::UnexpectedEof) return std::string(what) + ": " + error.to_string();
  return std::unexpected(std::move(error));
}

// ---------------------------------------------------------------------------
// Parsing

ParsedBucket parse_bucket_head(std::span<const uint8_t> head, uint64_t file_length, const fs::path& path) {
  if (head.size() < BUCKET_HEADER_SIZE) {
    return corrupt(fmt::format("file size {} smaller than header size {}", file_length, BUCKET_HEADER_SIZE));
  }
  // The size check above makes `first` valid here, and it also keeps the subtraction from
  // `file_length` below from wrapping.
  const ImmutableStoreHeader header = ImmutableStoreHeader::from_bytes(head.first<BUCKET_HEADER_SIZE>());
  const uint32_t version = header.version;
  // Versions outside 1 to 65534 are taken as damage, and the file will be set aside. 6 to 65534
  // are taken as a newer format instead, and such a file stays where it is.
  if (version == 0 || version >= 65535) return corrupt(fmt::format("invalid store version {}", version));
  ParsedBucket out;
  out.version = version;
  out.header = header;
  // Returns before any length check, because the layout of a newer format is not known here.
  if (version > NEWEST_BUCKET_VERSION) {
    out.kind = ParsedBucket::Kind::Incompatible;
    return out;
  }
  // The dereference relies on the checks above having left only versions 1 to 5, all of which have
  // strides. A raised `NEWEST_BUCKET_VERSION` needs a case in `bucket_strides` too.
  const BucketStrides strides = *bucket_strides(version);
  // The division drops the remainder, which is where the tail records lie. A version 5 file with 2
  // entries and 3 recorded sizes is 16 + 200 + 16 = 232 bytes long, and 216 / 100 gives 2.
  const uint64_t count = (file_length - BUCKET_HEADER_SIZE) / strides.stride;
  // A header that counts more entries than the file can hold is as corrupt
  // as any other count mismatch, however short the file.
  if (header.count != count) return corrupt(count_mismatch(header.count, count, path));
  out.count = header.count;
  // An empty bucket is complete at this point and returns as Loaded. Its recorded sizes are not
  // decoded, and an empty file of an old version is not flagged as converted.
  if (count == 0) return out;
  // Header and count are already checked for the second read. In version 5, 2621 entries end at
  // byte 262116 and fit the head if the tail is 28 bytes or less; 2622 entries end at 262216 and
  // always need the read.
  if (file_length > head.size()) {
    out.kind = ParsedBucket::Kind::NeedsRead;
    return out;
  }

  // The reader advances with each call, so the reads must follow the file order: index, entries,
  // tail.
  SliceReader reader{head.subspan(BUCKET_HEADER_SIZE)};
  auto index = BucketIndex::read_from(reader, count);
  if (!index) return corrupt("read sorted index: " + index.error().to_string());
  if (version >= 4) {
    auto entries = BucketEntries::read_from(reader, count);
    if (!entries) return corrupt("read entries: " + entries.error().to_string());
    out.entries = std::move(*entries);
    // The whole file is in the head here, so what the reader has left after the entries is exactly
    // the tail.
    out.sizes = recorded_sizes(header.sizes, header.first_size, reader.rest);
  } else {
    auto legacy = GrowVec<ImmutableStoreEntryBeforeLastAccess, 32>::read_from(reader, count);
    if (!legacy) return corrupt("read legacy entries: " + legacy.error().to_string());
    for (const auto& old : *legacy) out.entries.push(old.convert());
    out.converted = true;
    out.legacy = version < 3;
  }
  out.index = std::move(*index);
  if (auto bad = index_out_of_range(out.index, count)) return corrupt(std::move(*bad));
  return out;
}

// ---------------------------------------------------------------------------
// Loading

boost::asio::awaitable<LoadResult> ImmutableStoreBucket::deserialize(
    fs::path root, uint32_t group_number, uint32_t bucket_number, SharedBucket cell,
    std::shared_ptr<ImmutableStoreGroup> group, std::shared_ptr<maintenance::GcCounters> counters) {
  ImmutableStoreBucket& bucket = cell->bucket;
  // A loaded bucket returns without touching the file lock.
  if (bucket.loaded) co_return LoadResult();
  // An own reference keeps the mutex alive for as long as the guard below holds it.
  std::shared_ptr<platform::async::Mutex> file_lock = bucket.file_lock;
  auto lock_op = file_lock->lock();
  auto file_guard = co_await std::move(lock_op);
  // Checked again because the state may have changed while this waited for the file lock; loading
  // twice would replace entries added since.
  if (bucket.loaded) co_return LoadResult();

  const fs::path path = format_bucket_path(root, group_number, bucket_number);
  ParsedBucket parsed;
  bool from_file = false;
  auto open_op = IoDriver::global().read_head(path, OpenOptions::reading(), BUCKET_HEAD_READ);
  auto opened = co_await std::move(open_op);
  // Only a missing file counts as an empty bucket. Other failures leave `loaded` false, so the
  // next call tries again.
  if (!opened) {
    if (opened.error().kind() != ErrorKind::NotFound) {
      co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
          std::move(opened.error()), "Failed to deserialize storage bucket"));
    }
    // `parsed` keeps its defaults here: kind Loaded with no entries. The flag tells a bucket that
    // lost its file to corruption from one that never had a file.
    if (group->bucket_set_aside[bucket_number & 0xFF].load()) report_set_aside_read(path);
  } else {
    from_file = true;
    const uint64_t file_length = opened->size;
    parsed = parse_bucket_head(opened->head.span(), file_length, path);
    // The file is neither renamed nor marked; the bucket stays unloaded, so each later load fails
    // in the same way.
    if (parsed.kind == ParsedBucket::Kind::Incompatible) {
      co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
          IoError::other(
              fmt::format("Incompatible store version {} encountered, please update your client to the latest version",
                          parsed.version)),
          "Failed to deserialize storage bucket"));
    }
    if (parsed.kind == ParsedBucket::Kind::NeedsRead) {
      // A file longer than its head comes with its descriptor.
      auto read_op = read_large_bucket(*opened->file, std::move(parsed), file_length);
      auto read = co_await std::move(read_op);
      if (!read) {
        co_return std::unexpected(
            LocalImmutableStoreError::internal_with_context(std::move(read.error()), "Failed to read storage bucket"));
      }
      parsed = std::move(*read);
    }
    // Covers corruption found in the head as well as in the second read.
    if (parsed.kind == ParsedBucket::Kind::Corrupt) {
      auto aside_op = set_aside(path, std::move(parsed.corruption), group, bucket_number);
      auto aside = co_await std::move(aside_op);
      if (group->bucket_set_aside[bucket_number & 0xFF].load()) report_set_aside_read(path);
      co_return aside;
    }
  }

  size_t cleared = 0;
  // Entries are checked against the pack files only when a file was read; a missing one has
  // nothing to check. An error here returns before the bucket is touched.
  if (from_file) {
    auto clear_op = group->clear_lost_payloads(parsed.entries, parsed.sizes, group_number, bucket_number);
    auto cleared_count = co_await std::move(clear_op);
    if (!cleared_count) co_return std::unexpected(std::move(cleared_count.error()));
    cleared = *cleared_count;
  }

  // No wait and no failure return follows from here on, so the bucket changes from unloaded to
  // fully loaded in one step.
  bucket.entries = std::move(parsed.entries);
  bucket.index = std::move(parsed.index);
  bucket.legacy = parsed.legacy;
  bucket.loaded = true;
  // Counts from the bucket, since `parsed.entries` has been moved from.
  if (counters) counters->add_loaded_fragments(bucket.entries.size());
  // What is now in memory differs from the file, so the bucket is marked for writing. A converted
  // one is thereby due to be stored in a current format.
  if (parsed.converted || cleared > 0) group->dirty[bucket_number & 0xFF].store(true);
  co_return LoadResult();
}

// ---------------------------------------------------------------------------
// Writing

ImmutableBucketWrite ImmutableBucketWrite::copy(const ImmutableStoreBucket& bucket) {
  ImmutableBucketWrite image;
  const size_t length =
      BUCKET_HEADER_SIZE + bucket.index.size() * sizeof(uint32_t) + bucket.entries.size() * sizeof(ImmutableStoreEntry);
  // Leaves room for the 12 records (96 bytes) that `finish` may append, so the buffer need not
  // grow and copy the image again.
  image.bytes_.reserve(length + (MAX_RECORDED_SIZES - 1) * sizeof(PackfileSize));
  // Placeholder for the header, which `finish` overwrites once the pack file sizes are known.
  image.bytes_.resize(BUCKET_HEADER_SIZE);
  for (auto segment : bucket.index.byte_segments())
    image.bytes_.insert(image.bytes_.end(), segment.begin(), segment.end());
  // Entry by entry: readers under the same shared lock stamp `last_access`
  // atomically, so that field is loaded atomically and the rest copied plainly.
  constexpr size_t stamp_at = offsetof(ImmutableStoreEntry, data) + offsetof(ImmutableData, last_access);
  // The loop copies the bytes before `last_access` and then the stamp. That makes a whole entry
  // only while the stamp is the last field; a field added after it would be missing from the file.
  static_assert(stamp_at + sizeof(uint64_t) == sizeof(ImmutableStoreEntry));
  // Entries are written in stored order, so the index numbers copied above stay right.
  for (const ImmutableStoreEntry& entry : bucket.entries.iter()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    image.bytes_.insert(image.bytes_.end(), bytes, bytes + stamp_at);
    const uint64_t stamp = shared_last_access(entry.data);
    const auto* stamp_bytes = reinterpret_cast<const uint8_t*>(&stamp);
    image.bytes_.insert(image.bytes_.end(), stamp_bytes, stamp_bytes + sizeof stamp);
  }
  return image;
}

void ImmutableBucketWrite::finish(ImmutableBucketWrite& image, ImmutableStoreHeader header,
                                  std::span<const PackfileSize> records, size_t record_count) {
  // The caller's values for `sizes` and `first_size` are replaced; only `version` and `count` are
  // kept from the header passed in. With no records the marker bit alone is written, which reads
  // back as Some with an empty list.
  header.sizes = SIZES_RECORDED;
  header.first_size = 0;
  // The remainder keeps the count within bits 24 to 30, clear of the marker bit. Three records
  // starting with pack file 5 give 0x83000005.
  header.sizes |= static_cast<uint32_t>(record_count % 128) << 24;
  if (record_count > 0) {
    header.sizes |= records[0].packfile & 0xFFFFFF;
    header.first_size = records[0].size;
  }
  const auto bytes = header.to_bytes();
  std::copy(bytes.begin(), bytes.end(), image.bytes_.begin());
  // Starts at 1 because record 0 is already in the header. Each call appends, so an image must be
  // finished only once, and `records` must hold at least `record_count` items.
  for (size_t i = 1; i < record_count; ++i) {
    uint8_t record[8];
    put_le32(record, records[i].packfile);
    put_le32(record + 4, records[i].size);
    image.bytes_.insert(image.bytes_.end(), record, record + 8);
  }
}

// ---------------------------------------------------------------------------
// Scans

bool detect_any_older_immutable_bucket(const fs::path& index_dir) {
  std::error_code ec;
  fs::directory_iterator groups(index_dir, ec);
  // A store without an index directory has no older buckets. Group directories that cannot be
  // listed are skipped in the same way.
  if (ec) return false;
  for (const auto& group : groups) {
    std::error_code kind_ec;
    if (!group.is_directory(kind_ec)) continue;
    std::error_code list_ec;
    fs::directory_iterator entries(group.path(), list_ec);
    if (list_ec) continue;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      // "index_" plus two characters is 8 long, which leaves out files set aside, such as
      // "index_03.corrupt".
      if (name.size() != 8 || !name.starts_with("index_")) continue;
      // Only the first bucket file of a group is looked at.
      // Opened without waiting: a FIFO under a bucket's name would hold the
      // store's opening until some writer came.
      auto opened = platform::facts::open_regular_file(entry.path());
      auto head = opened ? platform::facts::read_opened_head(*opened, 4)
                         : std::expected<std::string, std::error_code>(std::unexpected(opened.error()));
      // The version is the first word of the file, so 4 bytes are enough. A file that cannot be
      // opened or is shorter does not count as older, and the scan goes on with the next group.
      if (head && head->size() == 4 && le32(reinterpret_cast<const uint8_t*>(head->data())) < 4) return true;
      break;
    }
  }
  return false;
}

// Probes ".corrupt", then ".corrupt.1", ".corrupt.2" and so on, so earlier damaged copies keep
// their names. The name found is not reserved: the caller must keep others from taking it until
// the rename.
boost::asio::awaitable<std::expected<fs::path, IoError>> free_aside_path(fs::path path) {
  for (unsigned n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", n);
    auto probe = fs_util::exists(aside);
    auto there = co_await std::move(probe);
    // A failed probe ends the search; treating it as a free name could lead the rename onto an
    // existing file.
    if (!there) co_return std::unexpected(std::move(there.error()));
    if (!*there) co_return aside;
  }
}

bool is_set_aside_bucket_name(std::string_view name) noexcept {
  // Position 8 means exactly two characters stand between "index_" and ".corrupt".
  // "index_07.corrupt.2" matches, "index_7.corrupt" does not. The two characters are not checked
  // to be hex digits.
  return name.starts_with("index_") && name.find(".corrupt") == 8;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, IoError>> corrupt_buckets_in(fs::path group_dir) {
  std::vector<std::string> found;
  auto list_op = IoDriver::global().read_dir(group_dir);
  auto listing = co_await std::move(list_op);
  if (!listing) {
    // A group directory that does not exist has nothing set aside, so the list is empty and not an
    // error.
    if (listing.error().kind() == ErrorKind::NotFound) co_return found;
    co_return std::unexpected(std::move(listing.error()));
  }
  vorn_io::dir::DirStream stream = std::move(*listing);
  for (;;) {
    auto next_op = stream.next();
    auto next = co_await std::move(next_op);
    // An empty result marks the end of the listing; an error within it discards the names found so
    // far, so a returned list is never partial.
    if (!next) break;
    if (!*next) co_return std::unexpected(std::move(next->error()));
    const std::string& name = (*next)->name;
    if (is_set_aside_bucket_name(name)) found.push_back(name);
  }
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(found.begin(), found.end());
  co_return found;
}

}  // namespace vorn_storage::local::immutable_store
