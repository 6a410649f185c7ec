/*
 * Searches and grows a mutable store bucket in memory and converts it from and to its file.
 * Entries stay in the order they were added, while the index holds their numbers sorted by key and
 * context; a lookup that misses gives the position insert_at needs. deserialize reads the file,
 * has its head parsed and checked, and fills the bucket only when everything holds; a corrupt file
 * is either refused or renamed aside. bucket_segments goes the other way and lends out the
 * bucket's own memory for writing. Loads take the bucket's file lock in addition to the exclusive
 * hold their caller has.
 */
#include "vorn-storage/src/local/mutable_store/bucket.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/fs_util.h"

namespace vorn_storage::local::mutable_store {

namespace fs = std::filesystem;
using vorn_base::allocator::growvec::SliceReader;
using vorn_base::io_error::ErrorKind;
using vorn_io::driver::IoDriver;

const char* version_name(MutableStoreVersion version) noexcept {
  switch (version) {
    case MutableStoreVersion::Initial: return "Initial";
    case MutableStoreVersion::TypedItems: return "TypedItems";
    case MutableStoreVersion::LazyFanOut: return "LazyFanOut";
  }
  // Reached when a number outside the enumerators was cast to the enum, such as 7.
  return "Initial";
}

// Only the low byte of the type counts, so 0x0102 and 0x02 give the same key. Bytes 0 and 1 are
// left alone, which keeps the key in its group and bucket.
Hash typed_key(Hash key, uint32_t item_type) noexcept {
  key.bytes[2] = static_cast<uint8_t>(item_type & 0xff);
  return key;
}

namespace {

// (key, context) of the entry against the searched pair: <0, 0, >0.
int compare_entry(const MutableStoreEntry& e, const Context& context, const Hash& key) noexcept {
  // The key decides and the context only breaks ties. Index files are stored in this order, so
  // changing it would make lookups miss entries in files already written.
  int c = std::memcmp(key.bytes.data(), e.key.bytes.data(), Hash::SIZE);
  if (c != 0) return c;
  return std::memcmp(context.bytes.data(), e.context.bytes.data(), Context::SIZE);
}

// Copies the bytes because the span need not be aligned for a uint32_t. There is no bounds check:
// the caller makes sure that offset + 4 lies within the span.
uint32_t read_u32(std::span<const uint8_t> bytes, size_t offset) noexcept {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

// Binary search over the half-open range [lo, hi): positions before lo sort below the searched
// pair, those from hi on sort above it. With keys 10, 20, 30 and a search for 25, mid 1 moves lo
// to 2, mid 2 moves hi to 2, and the miss reports position 2. An empty bucket reports 0 without
// reading an entry.
MutableStoreBucket::Found MutableStoreBucket::lookup(const Context& context, const Hash& key) const noexcept {
  size_t lo = 0;
  size_t hi = index.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const MutableStoreEntry& e = at_position(mid);
    const int c = compare_entry(e, context, key);
    if (c == 0) return Found{true, e.value, mid};
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return Found{false, Hash{}, lo};
}

void MutableStoreBucket::insert_at(size_t position, const MutableStoreEntry& entry) {
  // Taken before the push, because the new entry will sit at the current size. With three entries
  // and index [2, 0, 1], inserting at position 1 gives [2, 3, 0, 1]; the entries themselves do not
  // move.
  const auto number = static_cast<uint32_t>(entries.size());
  index.insert(position, number);
  entries.push(entry);
}

// Leaves file_lock in place, so a load or write that holds it still keeps others out. With loaded
// false, the next deserialize goes to the file again.
void MutableStoreBucket::clear() noexcept {
  entries = Entries();
  index = Index();
  file_version = static_cast<uint32_t>(MutableStoreVersion::LazyFanOut);
  loaded = false;
}

// at_position reads without bounds checks, so an index from a file has to pass this before it
// reaches a bucket.
bool index_in_range(const MutableStoreBucket::Entries& entries, const MutableStoreBucket::Index& index) noexcept {
  const size_t n = entries.size();
  for (uint32_t i : index) {
    if (i >= n) return false;
  }
  return true;
}

// The checks build on each other: the header must be complete before its fields are read, and the
// count must agree with the file size before it is used to read records.
ParsedBucket parse_bucket_head(std::span<const uint8_t> head, uint64_t file_size) {
  ParsedBucket out;
  if (file_size < BUCKET_HEADER_SIZE || head.size() < BUCKET_HEADER_SIZE) {
    out.kind = ParsedBucket::Kind::Corrupt;
    out.corruption = fmt::format("file size {} smaller than header size {}", file_size, BUCKET_HEADER_SIZE);
    return out;
  }
  // A file of 190 bytes gives 174 / 84 = 2 records, and the 6 bytes left over are ignored.
  const uint64_t expected = (file_size - BUCKET_HEADER_SIZE) / BUCKET_RECORD_SIZE;
  out.expected = expected;
  const uint32_t version = read_u32(head, 0);
  out.version = version;
  // A file without one whole record (16 to 99 bytes) is a valid empty bucket, whatever version and
  // count its header holds.
  if (expected == 0) return out;
  // Versions up to 3 are this layout; 65,535 and above were never a layout
  // and pass as well, as they always have.
  if (version > 3 && version < 65535) {
    // Kept apart from Corrupt so that a file from a newer layout is never renamed aside.
    out.kind = ParsedBucket::Kind::Incompatible;
    return out;
  }
  const uint32_t count = read_u32(head, 8);
  if (count != static_cast<uint32_t>(expected)) {
    out.kind = ParsedBucket::Kind::Corrupt;
    out.corruption = fmt::format("mutable store bucket header has invalid count {} when expecting {}", count,
                                 static_cast<uint32_t>(expected));
    return out;
  }
  // In whole records the limit falls at 3120: they take 262,096 bytes, while 3121 take 262,180 and
  // need a second read.
  if (file_size > BUCKET_HEAD_READ) {
    out.kind = ParsedBucket::Kind::NeedsRead;
    return out;
  }
  // One reader serves both calls and moves on as it goes, so the index must be read before the
  // entries, as in the file.
  SliceReader reader{head.subspan(BUCKET_HEADER_SIZE)};
  auto index = MutableStoreBucket::Index::read_from(reader, expected);
  if (!index) {
    out.kind = ParsedBucket::Kind::Corrupt;
    out.corruption = fmt::format("read sorted index: {}", index.error().to_string());
    return out;
  }
  auto entries = MutableStoreBucket::Entries::read_from(reader, expected);
  if (!entries) {
    out.kind = ParsedBucket::Kind::Corrupt;
    out.corruption = fmt::format("read entries: {}", entries.error().to_string());
    return out;
  }
  out.index = std::move(*index);
  out.entries = std::move(*entries);
  return out;
}

// The expected value is the corruption text, the error any other I/O failure. Keeping them apart
// means a passing read failure fails the load and does not cause the file to be set aside.
std::expected<std::string, IoError> bucket_read_error(std::string_view context, IoError error) {
  if (error.kind() == ErrorKind::UnexpectedEof) return fmt::format("{}: {}", context, error.to_string());
  return std::unexpected(std::move(error));
}

fs::path format_bucket_path(const fs::path& root, uint32_t group, uint32_t bucket) {
  return fan_out::bucket_path(fan_out::root_group_dir(root, group), bucket);
}

namespace {

// The index and entry chunks of a bucket being read, index first.
struct BucketReadList {
  MutableStoreBucket::Index index;
  MutableStoreBucket::Entries entries;
  // The spans point into the chunks of both vectors, so the list has to live as long as the read.
  // deserialize therefore moves it into the read and takes it back from the result.
  std::vector<std::span<uint8_t>> byte_segments_mut() {
    auto out = index.byte_segments_mut();
    auto more = entries.byte_segments_mut();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

using LoadResult = std::expected<void, LocalMutableStoreError>;

// The first "<path>.corrupt", "<path>.corrupt.1", ... that does not exist.
boost::asio::awaitable<std::expected<fs::path, IoError>> free_aside_path(fs::path path) {
  // Ends at the first free name or at a failed probe. If "x.corrupt" and "x.corrupt.1" exist, the
  // third round returns "x.corrupt.2".
  for (unsigned n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", n);
    auto probe = vorn_storage::fs_util::exists(aside);
    auto there = co_await std::move(probe);
    if (!there) co_return std::unexpected(std::move(there).error());
    if (!*there) co_return aside;
  }
}

// A corrupt file is never removed: it may hold the only copy of a branch
// head. Refused, it stays in place; otherwise it is renamed out of the way,
// beside any copy an earlier load set aside, and the bucket starts empty, as
// when its file is missing: its records are written again where the store's
// other records give them, and one they do not give is told as lost.
boost::asio::awaitable<LoadResult> set_aside_corrupt(MutableStoreBucket& b, fs::path path, std::string corruption,
                                                     bool refuse_corrupt_buckets) {
  // Decided before anything on disk is touched.
  if (refuse_corrupt_buckets) {
    co_return std::unexpected(LocalMutableStoreError::internal(
        fmt::format("corrupt mutable store bucket {}: {}", path.string(), corruption)));
  }
  auto find = free_aside_path(path);
  auto aside = co_await std::move(find);
  if (!aside) {
    co_return std::unexpected(LocalMutableStoreError::internal_with_context(
        std::move(aside).error(), "Failed to set aside corrupt mutable store bucket"));
  }
  auto rename = IoDriver::global().rename(path, *aside);
  auto moved = co_await std::move(rename);
  if (!moved) {
    co_return std::unexpected(LocalMutableStoreError::internal_with_context(
        std::move(moved).error(), "Failed to set aside corrupt mutable store bucket"));
  }
  VORN_LOG(vorn_base::log::Level::Error, LOG_TARGET,
           "Set aside corrupt mutable bucket {} as {} after deserialize failure: {}. The bucket starts empty, as "
           "when its file is missing.",
           path.string(), aside->string(), corruption);
  // The bucket changes only now that the rename has succeeded; each earlier exit leaves it
  // unloaded, so a later call tries again.
  b.entries = MutableStoreBucket::Entries();
  b.index = MutableStoreBucket::Index();
  b.file_version = static_cast<uint32_t>(MutableStoreVersion::LazyFanOut);
  b.loaded = true;
  co_return LoadResult{};
}

}  // namespace

boost::asio::awaitable<LoadResult> deserialize(SharedBucket cell, fs::path root, uint32_t group, uint32_t bucket,
                                               bool refuse_corrupt_buckets) {
  MutableStoreBucket& b = cell->bucket;
  if (b.loaded) co_return LoadResult{};
  // This copy of the pointer keeps the mutex alive while it is held. Locals are destroyed in
  // reverse order, so held goes before file_lock.
  auto file_lock = b.file_lock;
  auto locking = file_lock->lock();
  auto held = co_await std::move(locking);
  // Checked again because another load may have filled the bucket while this one waited for the
  // lock.
  if (b.loaded) co_return LoadResult{};

  const fs::path path = format_bucket_path(root, group, bucket);
  auto open = IoDriver::global().open_read_head(path, vorn_io::file::OpenOptions::reading(), BUCKET_HEAD_READ);
  auto opened = co_await std::move(open);
  if (!opened) {
    // Only a missing file means an empty bucket. Any other failure to open is returned, since the
    // records may well be there.
    if (opened.error().kind() == ErrorKind::NotFound) {
      // A copy an earlier load set aside is no part of the bucket.
      b.entries = MutableStoreBucket::Entries();
      b.index = MutableStoreBucket::Index();
      b.file_version = static_cast<uint32_t>(MutableStoreVersion::LazyFanOut);
      b.loaded = true;
      co_return LoadResult{};
    }
    co_return std::unexpected(LocalMutableStoreError::internal_with_context(
        std::move(opened).error(), fmt::format("opening mutable store bucket file {}", path.string())));
  }
  const auto file_size = static_cast<uint64_t>(opened->status.st_size);
  ParsedBucket parsed = parse_bucket_head(opened->head.span(), file_size);

  if (parsed.kind == ParsedBucket::Kind::NeedsRead) {
    // The memory is not zeroed, as the exact read has to fill all of it; if it fails, the list is
    // not used.
    BucketReadList list{MutableStoreBucket::Index::new_unzeroed_with_size(parsed.expected),
                        MutableStoreBucket::Entries::new_unzeroed_with_size(parsed.expected)};
    auto reading = opened->file.read_exact_vectored_at(BUCKET_HEADER_SIZE, std::move(list));
    auto read = co_await std::move(reading);
    if (read) {
      parsed.kind = ParsedBucket::Kind::Content;
      parsed.index = std::move(read->index);
      parsed.entries = std::move(read->entries);
    } else {
      auto text = bucket_read_error("read bucket data", std::move(read).error());
      if (!text) {
        co_return std::unexpected(LocalMutableStoreError::internal_with_context(
            std::move(text).error(), fmt::format("reading mutable store bucket {}", path.string())));
      }
      parsed.kind = ParsedBucket::Kind::Corrupt;
      parsed.corruption = std::move(*text);
    }
  }
  // Covers both ways in, the parsed head and the separate read, and has to come before the bucket
  // takes the index over.
  if (parsed.kind == ParsedBucket::Kind::Content && !index_in_range(parsed.entries, parsed.index)) {
    parsed.kind = ParsedBucket::Kind::Corrupt;
    parsed.corruption = "mutable store bucket index names an entry past its entry count";
  }

  switch (parsed.kind) {
    case ParsedBucket::Kind::Content:
      b.entries = std::move(parsed.entries);
      b.index = std::move(parsed.index);
      b.file_version = parsed.version;
      b.loaded = true;
      co_return LoadResult{};
    // Fails the load even when corrupt buckets are not refused, and the file stays where it is.
    case ParsedBucket::Kind::Incompatible:
      co_return std::unexpected(LocalMutableStoreError::internal_with_context(
          IoError::other("Incompatible store version encountered, please update your client to the latest version"),
          "Failed to deserialize storage bucket"));
    case ParsedBucket::Kind::Corrupt:
    // NeedsRead cannot get here, because the read above turned it into Content or Corrupt or
    // returned.
    case ParsedBucket::Kind::NeedsRead: break;
  }
  // The open file is closed before the rename.
  { auto closing = std::move(opened); }
  auto refusing = set_aside_corrupt(b, path, std::move(parsed.corruption), refuse_corrupt_buckets);
  auto refused = co_await std::move(refusing);
  co_return refused;
}

// Header, then index, then entries: the order the parser expects. The spans own nothing and are
// valid only while header and keep hold their memory.
std::vector<std::span<const uint8_t>> BucketSegments::byte_segments() const {
  std::vector<std::span<const uint8_t>> out;
  out.reserve(body.size() + 1);
  out.emplace_back(header->data(), header->size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<BucketSegments, LocalMutableStoreError> bucket_segments(SharedBucket cell, uint32_t version) {
  const MutableStoreBucket& b = cell->bucket;
  // The file has one count for both parts, so unequal sizes could not be written in a form that
  // reads back.
  if (b.entries.size() != b.index.size()) {
    return std::unexpected(LocalMutableStoreError::internal("mutable store bucket entry and index count mismatch"));
  }
  // On the heap, so that spans into the header stay valid when the BucketSegments object is moved.
  auto header = std::make_shared<std::array<uint8_t, BUCKET_HEADER_SIZE>>();
  // Zeroes the two reserved fields, which are not written below.
  header->fill(0);
  const auto count = static_cast<uint32_t>(b.entries.size());
  std::memcpy(header->data(), &version, sizeof version);
  std::memcpy(header->data() + 8, &count, sizeof count);
  BucketSegments out;
  out.header = std::move(header);
  out.body = b.index.byte_segments();
  auto entries = b.entries.byte_segments();
  out.body.insert(out.body.end(), entries.begin(), entries.end());
  // Handing over the cell leaves the bucket where it is in memory, so the spans in body remain
  // valid. Two entries come to 16 + 8 + 160 = 184 bytes, from which the parser works out 2 again.
  out.keep = std::move(cell);
  return out;
}

}  // namespace vorn_storage::local::mutable_store
