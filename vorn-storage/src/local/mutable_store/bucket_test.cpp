/*
 * Builds bucket file images byte by byte and checks how the mutable store orders entries, parses a
 * file's head and loads a bucket from disk. The helpers make keys, contexts and values, file_of
 * lays them out as a file, and several tests then patch one header or index field to get a defect.
 * The plain tests work in memory, while the fixture's tests go through a temporary root and load
 * into a BucketCell whose write lock they hold.
 */
#include "vorn-storage/src/local/mutable_store/bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"

namespace vorn_storage::local::mutable_store {
namespace {

namespace fs = std::filesystem;
using vorn_base::testing::run_async;

Hash bucket_key(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t tail = 0) {
  Hash h;
  h.bytes[0] = b0;
  h.bytes[1] = b1;
  h.bytes[2] = b2;
  h.bytes[31] = tail;
  return h;
}

Context bucket_context(uint8_t b) {
  Context c;
  c.bytes[15] = b;
  return c;
}

// The number goes into bytes 4 to 7, and the 0xAA in byte 0 keeps even bucket_value(0) from being
// an all-zero hash.
Hash bucket_value(uint32_t n) {
  Hash h;
  std::memcpy(h.bytes.data() + 4, &n, sizeof n);
  h.bytes[0] = 0xAA;
  return h;
}

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// A bucket file of `entries` (any order): header, sorted index, entries.
std::vector<uint8_t> file_of(const std::vector<MutableStoreEntry>& entries, uint32_t version = 3) {
  // A real bucket does the sorting: lookup gives the position where a missing entry belongs, and
  // insert_at puts it there. The found flag is ignored, so callers must pass distinct pairs of
  // context and key.
  MutableStoreBucket b;
  for (const auto& e : entries) {
    auto f = b.lookup(e.context, e.key);
    b.insert_at(f.position, e);
  }
  std::vector<uint8_t> out(BUCKET_HEADER_SIZE + BUCKET_RECORD_SIZE * entries.size());
  // The version sits at byte 0 and the entry count at byte 8, each as four bytes in host order.
  // The other header bytes stay zero, and the index starts right after the header.
  put_u32(out, 0, version);
  put_u32(out, 8, static_cast<uint32_t>(entries.size()));
  size_t at = BUCKET_HEADER_SIZE;
  for (uint32_t i : b.index) {
    put_u32(out, at, i);
    at += 4;
  }
  // The entries go out in the bucket's own storage order, because the index numbers written above
  // refer to that order and not to the sorted one.
  for (const auto& e : b.entries) {
    std::memcpy(out.data() + at, &e, sizeof e);
    at += sizeof e;
  }
  return out;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(VornMutableBucket, BucketOfKeyByte1PerLevel) {
  // Key byte 1 is scaled down to the level. 0x9F is 159, so level 32 gives 159 * 32 / 256 = 19
  // after rounding down, level 1 gives 0, and level 256 gives the byte itself.
  const std::pair<uint64_t, uint32_t> cases[] = {{1, 0}, {32, 19}, {64, 39}, {128, 79}, {256, 159}};
  for (auto [level, want] : cases) EXPECT_EQ(bucket_of(level, 0x9F), want) << level;
  // Only the low byte of 0x105 fits, so byte 2 changes from 3 to 0x05.
  EXPECT_EQ(typed_key(bucket_key(1, 2, 3), 0x105).bytes[2], 0x05);
}

TEST(VornMutableBucket, LookupOrdersByKeyThenContext) {
  MutableStoreBucket b;
  const Hash k = bucket_key(1, 2, 3);
  // Context 2 goes in before context 1, so the order checked below can only come from the
  // positions that lookup returned, not from the order of insertion.
  for (auto c : {bucket_context(2), bucket_context(1)}) {
    auto f = b.lookup(c, k);
    ASSERT_FALSE(f.found);
    b.insert_at(f.position, MutableStoreEntry{c, k, bucket_value(c.bytes[15])});
  }
  EXPECT_EQ(b.at_position(0).context, bucket_context(1));
  EXPECT_EQ(b.at_position(1).context, bucket_context(2));
  auto f = b.lookup(bucket_context(2), k);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.position, 1u);
  EXPECT_EQ(f.value, bucket_value(2));
  EXPECT_FALSE(b.lookup(bucket_context(3), k).found);
}

TEST(VornMutableBucket, ParseHead) {
  const MutableStoreEntry one{bucket_context(1), bucket_key(0, 1, 2), bucket_value(7)};
  auto good = file_of({one});
  // Each variant patches a copy, so good stays valid for the later cases and for the shrunk read
  // at the end.
  auto with_count = [&](uint32_t count) {
    auto f = good;
    put_u32(f, 8, count);
    return f;
  };
  auto with_version = [&](uint32_t v) {
    auto f = good;
    put_u32(f, 0, v);
    return f;
  };
  auto trailing = file_of({one, {bucket_context(2), bucket_key(0, 1, 3), bucket_value(8)}});
  // Five extra bytes are too few for another record, so the file must still parse as two entries.
  trailing.resize(trailing.size() + 5, 0xEE);
  // With every header byte 0xFF the version and count are nonsense. The parser must still report
  // an empty bucket, since a file too short for one record has its header ignored.
  std::vector<uint8_t> header_only(16, 0xFF);
  std::vector<uint8_t> almost(99, 0xFF);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ParsedBucket::Kind kind;
    size_t entries;
    std::string corruption;
  };
  // The count that the header must match is worked out from the file size: an image sized for one
  // record with a count of 2 is corrupt. Versions 4 and 65534 are incompatible, while 0 and 65535
  // are accepted beside the usual 3.
  const Case cases[] = {
      {"short", std::vector<uint8_t>(15, 0), ParsedBucket::Kind::Corrupt, 0,
       "file size 15 smaller than header size 16"},
      {"header only, any header", header_only, ParsedBucket::Kind::Content, 0, ""},
      {"99 bytes, any header", almost, ParsedBucket::Kind::Content, 0, ""},
      {"one entry", good, ParsedBucket::Kind::Content, 1, ""},
      {"count 2 for 1", with_count(2), ParsedBucket::Kind::Corrupt, 0,
       "mutable store bucket header has invalid count 2 when expecting 1"},
      {"version 4", with_version(4), ParsedBucket::Kind::Incompatible, 0, ""},
      {"version 65534", with_version(65534), ParsedBucket::Kind::Incompatible, 0, ""},
      {"version 65535", with_version(65535), ParsedBucket::Kind::Content, 1, ""},
      {"version 0", with_version(0), ParsedBucket::Kind::Content, 1, ""},
      {"trailing bytes", trailing, ParsedBucket::Kind::Content, 2, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bucket_head(c.bytes, c.bytes.size());
    EXPECT_EQ(parsed.kind, c.kind) << c.name;
    EXPECT_EQ(parsed.entries.size(), c.entries) << c.name;
    EXPECT_EQ(parsed.corruption, c.corruption) << c.name;
  }
  auto parsed = parse_bucket_head(good, good.size());
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries.get_unchecked(0).value, bucket_value(7));
  // A file that shrank after its size was taken reads short.
  auto shrunk = parse_bucket_head(std::span(good).first(good.size() - 10), good.size());
  // The size still promises one whole record but the span is 10 bytes short, so this must be
  // reported as corruption and not as an empty bucket.
  EXPECT_EQ(shrunk.kind, ParsedBucket::Kind::Corrupt);
  EXPECT_EQ(shrunk.corruption.rfind("read entries: ", 0), 0u) << shrunk.corruption;
}

TEST(VornMutableBucket, ReadErrorText) {
  // An early end of file says something about the file's content, so it comes back as a corruption
  // text. Other I/O errors, such as EIO below, stay errors and keep their OS code.
  auto eof = bucket_read_error("read bucket data", IoError::custom(vorn_base::io_error::ErrorKind::UnexpectedEof,
                                                                   "file ended before the requested read length"));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, "read bucket data: file ended before the requested read length");
  auto other = bucket_read_error("read bucket data", IoError::from_raw_os_error(EIO));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().raw_os_error(), EIO);
}

// Gives each test its own temporary root and the path of group 0x3c, bucket 0x05. The members
// depend on their order: root is taken from dir, and path is built from root.
class VornMutableBucketFile : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path root = dir.path();
  fs::path path = format_bucket_path(root, 0x3c, 0x05);

  // The cell's write lock is held across the whole of deserialize, as the in-memory fan-out also
  // does when it loads a bucket. With refuse set, a corrupt file is an error; without it, the file
  // is set aside.
  std::expected<void, LocalMutableStoreError> load(SharedBucket cell, bool refuse) {
    auto guard = run_async(cell->lock.write());
    return run_async(deserialize(cell, root, 0x3c, 0x05, refuse));
  }
};

TEST_F(VornMutableBucketFile, PathIsLowerCaseHex) { EXPECT_EQ(path, root / "index" / "3c" / "index_05"); }

TEST_F(VornMutableBucketFile, MissingFileLoadsEmpty) {
  auto cell = std::make_shared<BucketCell>();
  ASSERT_TRUE(load(cell, false));
  EXPECT_TRUE(cell->bucket.loaded);
  EXPECT_EQ(cell->bucket.len(), 0u);
}

TEST_F(VornMutableBucketFile, LargeFileIsReadWhole) {
  // Past the first read, so the rest comes from one vectored read.
  std::vector<MutableStoreEntry> entries;
  // Byte 1 takes the low eight bits of i and the tail takes the rest, so all keys differ: 300
  // gives byte 44 with tail 1, while 44 gives byte 44 with tail 0.
  for (uint32_t i = 0; i < 4000; ++i) {
    entries.push_back({bucket_context(static_cast<uint8_t>(i % 3)),
                       bucket_key(0x3c, static_cast<uint8_t>(i), 1, static_cast<uint8_t>(i >> 8)), bucket_value(i)});
  }
  write_file(path, file_of(entries));
  // Guards the test itself: if the first read grew past this file, the second read would no longer
  // be exercised.
  ASSERT_GT(fs::file_size(path), BUCKET_HEAD_READ);
  auto cell = std::make_shared<BucketCell>();
  ASSERT_TRUE(load(cell, false));
  ASSERT_EQ(cell->bucket.len(), 4000u);
  // A stride of 397 samples entries across the whole range, from 0 to 3970, so both the first read
  // and the later one are covered.
  for (uint32_t i = 0; i < 4000; i += 397) {
    auto f = cell->bucket.lookup(entries[i].context, entries[i].key);
    ASSERT_TRUE(f.found) << i;
    EXPECT_EQ(f.value, bucket_value(i));
  }
}

TEST_F(VornMutableBucketFile, IncompatibleVersionFailsEvenWhenNotRefusing) {
  auto bytes = file_of({{bucket_context(1), bucket_key(0x3c, 5, 1), bucket_value(1)}}, 4);
  write_file(path, bytes);
  auto cell = std::make_shared<BucketCell>();
  auto r = load(cell, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Failed to deserialize storage bucket: Incompatible store version encountered, please update your client "
            "to the latest version");
  // The bucket must not count as loaded, or its empty content could stand in for entries that are
  // still in the file.
  EXPECT_FALSE(cell->bucket.loaded);
  EXPECT_TRUE(fs::exists(path));
}

// A corrupt file is never removed. Refused, it stays in place and every
// load fails again; otherwise it is renamed aside (never over an earlier
// one), logged with both paths, and the bucket loads empty.
TEST_F(VornMutableBucketFile, CorruptFileIsKept) {
  auto bytes = file_of({{bucket_context(1), bucket_key(0x3c, 5, 1), bucket_value(1)}});
  // Byte 8 is the entry count, so the header now claims 9 entries while the file has room for one.
  put_u32(bytes, 8, 9);
  const std::string defect = "mutable store bucket header has invalid count 9 when expecting 1";

  write_file(path, bytes);
  auto cell = std::make_shared<BucketCell>();
  // The second attempt shows that a refusal leaves neither the file nor the cell in a state that
  // would let the next load succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = load(cell, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "corrupt mutable store bucket " + path.string() + ": " + defect);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(cell->bucket.loaded);
  }

  // The capture has to exist before the load below, which is what writes the record.
  vorn_base::testing::LogCapture logs;
  fs::path aside = path;
  aside += ".corrupt";
  // Set aside, the bucket starts empty, as when its file is missing.
  auto r = load(cell, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(aside), bytes.size());
  EXPECT_TRUE(cell->bucket.loaded);
  EXPECT_EQ(cell->bucket.entries.size(), 0u);
  bool logged = false;
  for (const auto& rec : logs.records()) {
    // One single record must carry the level, the target, the new path and the defect; matches
    // spread over several records do not count.
    logged |= rec.level == vorn_base::log::Level::Error && rec.target == LOG_TARGET &&
              rec.message.find(aside.string()) != std::string::npos && rec.message.find(defect) != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // A second corrupt file goes beside the first instead of over it.
  write_file(path, bytes);
  auto again = std::make_shared<BucketCell>();
  ASSERT_TRUE(load(again, false));
  fs::path second = path;
  second += ".corrupt.1";
  EXPECT_EQ(fs::file_size(aside), bytes.size());
  EXPECT_EQ(fs::file_size(second), bytes.size());
  EXPECT_TRUE(again->bucket.loaded);

  // Only the set-aside copies there, a later load starts the bucket empty
  // instead of refusing it for good; refused, it still loads as missing.
  for (bool refuse : {false, true}) {
    auto later = std::make_shared<BucketCell>();
    auto loaded = load(later, refuse);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(later->bucket.loaded);
    EXPECT_EQ(later->bucket.entries.size(), 0u);
  }
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(VornMutableBucketFile, IndexPastEntriesIsCorrupt) {
  auto bytes = file_of({{bucket_context(1), bucket_key(0x3c, 5, 1), bucket_value(1)}});
  // Byte 16 is the first index slot. With a single entry only index 0 is valid, so 1 points just
  // past the end while the header itself stays correct.
  put_u32(bytes, 16, 1);
  write_file(path, bytes);
  auto cell = std::make_shared<BucketCell>();
  auto r = load(cell, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("index names an entry past its entry count"), std::string::npos);
}

}  // namespace
}  // namespace vorn_storage::local::mutable_store
