/*
 * Drives the bucket file code of the immutable store through real files in temporary directories,
 * comparing exact bytes, exact error texts and exact log records. Most bucket cases build an image
 * with raw_bucket or ImmutableBucketWrite, put it at the path from format_bucket_path, then run
 * deserialize against a cell taken from a group. The outcome is read from three places: the cell's
 * entries and index, the group's flags (dirty, set aside), and what is left on disk. Asynchronous
 * calls pass through run_bucket, which blocks until they finish, so steps within a test run
 * strictly in order. The last tests cover the scan for older buckets and the store's info file.
 */
#include "vorn-storage/src/local/immutable_store/bucket.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-storage/src/local/immutable_store/group.h"
#include "vorn-storage/src/local/immutable_store/info.h"
#include "vorn-storage/src/maintenance.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage::local::immutable_store;
using vorn_base::io_error::ErrorKind;

// Blocks the test thread on the core runtime until the coroutine ends. An empty result becomes an
// exception, so a task that never finished fails the test instead of handing back a made-up value.
template <class T>
T run_bucket(boost::asio::awaitable<T> body) {
  auto done = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!done) throw std::runtime_error("task did not finish");
  // A void coroutine has no value to unwrap; for it the function simply ends here.
  if constexpr (!std::is_void_v<T>) return std::move(*done);
}

std::vector<uint8_t> read_bucket_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Creates the missing parent directories first, since an ofstream does not create them. An
// existing file is truncated, so a test can replace a bucket file by writing it again.
void write_bucket_bytes(const fs::path& p, std::span<const uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// The caller must make sure that at + 4 lies within the vector, as nothing is checked here. memcpy
// is used because the offset need not be aligned for a uint32_t.
uint32_t le32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  b.insert(b.end(), raw, raw + 4);
}
// Appends the object's bytes as they lie in memory, so T has to be trivially copyable and its
// in-memory layout has to equal the layout in the file.
template <class T>
void put_record(std::vector<uint8_t>& b, const T& record) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&record);
  b.insert(b.end(), raw, raw + sizeof(T));
}

// Builds an entry whose key differs only in the first two hash bytes; context and partition are
// fixed. Two calls with the same first and second therefore give the same key, and sorting within
// a test follows second when first is equal.
ImmutableStoreEntry entry_with(uint8_t first, uint8_t second, uint32_t pack_file = 0, uint32_t offset = 0,
                               uint32_t size = 0) {
  ImmutableStoreEntry e{};
  e.address.hash.bytes[0] = first;
  e.address.hash.bytes[1] = second;
  e.address.context.bytes[3] = 9;
  e.partition.bytes[0] = 1;
  // Pack file 0 stands for "no payload here", so the local payload flag is set only together with
  // a real pack file number.
  e.data.flags = pack_file != 0 ? FLAG_LOCAL_PAYLOAD | 0x8 : 0x8;
  e.data.size_payload = size;
  e.data.size_content = size * 2ull;
  e.data.pack_offset = offset;
  e.data.pack_file = pack_file;
  // A nonzero time that differs per entry, so a load that drops or mixes up the access time shows
  // in a comparison.
  e.data.last_access = 1700000000 + second;
  return e;
}

// Raw bucket file: header, index, entries, extra tail bytes.
std::vector<uint8_t> raw_bucket(uint32_t version, uint32_t sizes, uint32_t count, uint32_t first_size,
                                const std::vector<uint32_t>& index, const std::vector<ImmutableStoreEntry>& entries,
                                const std::vector<uint8_t>& tail = {}) {
  // Nothing is checked for consistency: count, index and entries are written as given, which lets
  // the tests state a count that disagrees with the length or an index that points past the
  // entries.
  std::vector<uint8_t> b;
  put32(b, version);
  put32(b, sizes);
  put32(b, count);
  put32(b, first_size);
  for (uint32_t n : index) put32(b, n);
  for (const auto& e : entries) {
    if (version >= 4) {
      put_record(b, e);
    } else {
      // Before version 4 an entry takes 88 bytes on disk. Writing the first 88 of the 96 bytes
      // leaves out the end of the record, and a load of such a file is expected to give a
      // last_access of 0.
      b.insert(b.end(), reinterpret_cast<const uint8_t*>(&e), reinterpret_cast<const uint8_t*>(&e) + 88);
    }
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Holds a temporary store root and one group in it. The group's directory "index/03" has to agree
// with kGroup = 3, because path() and deserialize derive the file from the number while the group
// is built from the directory.
class BucketFileTest : public ::testing::Test {
 protected:
  // Declared before the group, whose initializer uses it; members are initialized in the order of
  // declaration.
  test_support::TempDir tmp;
  static constexpr uint32_t kGroup = 3;
  std::shared_ptr<ImmutableStoreGroup> group =
      std::make_shared<ImmutableStoreGroup>(tmp / "index" / "03", 256, 0, 1000, 5);

  fs::path path(uint32_t bucket = 0) const { return format_bucket_path(tmp.path(), kGroup, bucket); }

  // Loads into the cell it is given and returns the result unexamined, so a test can expect either
  // success or an error. The cell should be the one the group holds for the same bucket number.
  std::expected<void, LocalImmutableStoreError> load(
      const SharedBucket& cell, uint32_t bucket = 0,
      std::shared_ptr<vorn_storage::maintenance::GcCounters> counters = nullptr) {
    return run_bucket(ImmutableStoreBucket::deserialize(tmp.path(), kGroup, bucket, cell, group, counters));
  }
};

// Both numbers are padded to two lower-case digits: bucket 0x0F becomes "0f" and group 0 becomes
// "00".
TEST(BucketPaths, GroupsAndBucketsAreLowerCaseHex) {
  EXPECT_EQ(format_bucket_path("/s", 0xAB, 0x0F), fs::path("/s/index/ab/index_0f"));
  EXPECT_EQ(format_bucket_path("/s", 0, 255), fs::path("/s/index/00/index_ff"));
  // The text is the one `/` steps give, whatever the root ends with.
  for (const char* root : {"/s", "/s/", "/", "", "rel", "rel/dir"}) {
    SCOPED_TRACE(root);
    const fs::path stepped = fs::path(root) / "index" / "ab" / "index_0f";
    // Compares the native strings, because operator== on paths goes by element and would take
    // "/s//index" and "/s/index" for equal.
    EXPECT_EQ(format_bucket_path(root, 0xAB, 0x0F).native(), stepped.native());
  }
}

// The sizes word packs three things: the top bit says that sizes were recorded, the low 24 bits
// name the first pack file, and the bits between hold the number of records. The first file's size
// has its own header word; further records of 8 bytes follow in the tail.
TEST(BucketRecords, RecordedSizesFollowTheSizesWordAndTail) {
  std::vector<uint8_t> one_record;
  put32(one_record, 9);
  put32(one_record, 12);
  struct Case {
    uint32_t sizes, first_size;
    std::vector<uint8_t> tail;
    RecordedSizes want;
  };
  // In the fourth case the count is 2 and the first file is 7 with 4096 bytes, so one record must
  // remain in the tail: {9, 12}. The same word with an empty tail is invalid, and so is a count of
  // 0 with a record left over.
  const Case cases[] = {
      {0, 0, {}, {RecordedSizes::Kind::None, {}}},
      {0, 0, one_record, {RecordedSizes::Kind::None, {}}},  // nothing recorded: the tail is dropped
      {0x80000000u, 0, {}, {RecordedSizes::Kind::Some, {}}},
      {0x80000000u | (2u << 24) | 7, 4096, one_record, {RecordedSizes::Kind::Some, {{7, 4096}, {9, 12}}}},
      {0x80000000u | (2u << 24) | 7, 4096, {}, {RecordedSizes::Kind::Invalid, {}}},
      {0x80000000u | (1u << 24) | 0xFFFFFF, 5, {}, {RecordedSizes::Kind::Some, {{0xFFFFFF, 5}}}},
      {0x80000000u, 0, one_record, {RecordedSizes::Kind::Invalid, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recorded_sizes(c.sizes, c.first_size, c.tail), c.want) << std::hex << c.sizes;
  }
}

// The stride is what one entry adds to the file's length, index word included. For versions 4 and
// 5 that is 96 + 4 = 100; versions 2 and 3 take 96 for an 88-byte entry.
TEST(BucketRecords, StridesByVersion) {
  struct Case {
    uint32_t version;
    size_t entry, stride;
  };
  const Case cases[] = {{1, 88, 100}, {2, 88, 96}, {3, 88, 96}, {4, 96, 100}, {5, 96, 100}};
  for (const Case& c : cases) {
    auto s = bucket_strides(c.version);
    ASSERT_TRUE(s) << c.version;
    EXPECT_EQ(s->entry, c.entry);
    EXPECT_EQ(s->stride, c.stride);
  }
  // Versions on either side of the known range 1 to 5 give no strides, so a caller must test the
  // result before it divides by one.
  EXPECT_FALSE(bucket_strides(0));
  EXPECT_FALSE(bucket_strides(6));
}

TEST_F(BucketFileTest, WrittenImageHasTheExactLayoutAndReadsBack) {
  ImmutableStoreBucket bucket;
  const ImmutableStoreEntry entries[] = {entry_with(3, 0x50, 1, 0, 10), entry_with(3, 0x10, 1, 10, 20),
                                         entry_with(3, 0x30)};
  for (const auto& e : entries) bucket.insert(e);
  // The index lists entry slots in key order while the entries stay in order of insertion. The
  // second bytes are 0x50, 0x10, 0x30, so the sorted order is slot 1, slot 2, slot 0.
  EXPECT_EQ(bucket.index.to_vec(), (std::vector<uint32_t>{1, 2, 0}));
  ImmutableBucketWrite image = ImmutableBucketWrite::copy(bucket);
  const PackfileSize records[] = {{7, 4096}, {9, 12}};
  // The header goes in with zeros for the sizes word and the first size; finish fills both from
  // the records. The first record ends up in the header and the second after the entries.
  ImmutableBucketWrite::finish(image, ImmutableStoreHeader{5, 0, 3, 0}, records, 2);

  const auto bytes = std::vector<uint8_t>(image.bytes().begin(), image.bytes().end());
  // 16 header bytes, three entries at 100 bytes with their index words, and 8 bytes for the second
  // size record: 324 in total.
  ASSERT_EQ(bytes.size(), 16u + 3 * 100 + 8);
  EXPECT_EQ(le32_at(bytes, 0), 5u);
  EXPECT_EQ(le32_at(bytes, 4), 0x80000000u | (2u << 24) | 7u);
  EXPECT_EQ(le32_at(bytes, 8), 3u);
  EXPECT_EQ(le32_at(bytes, 12), 4096u);
  // The index starts right behind the 16-byte header and takes 3 * 4 bytes, which puts the first
  // entry at offset 28.
  EXPECT_EQ(le32_at(bytes, 16), 1u);
  EXPECT_EQ(le32_at(bytes, 20), 2u);
  EXPECT_EQ(le32_at(bytes, 24), 0u);
  // Entries in the order they were added, 96 bytes each: address, partition, data.
  EXPECT_EQ(bytes[28], 3u);
  EXPECT_EQ(bytes[29], 0x50u);
  EXPECT_EQ(le32_at(bytes, 28 + 64), FLAG_LOCAL_PAYLOAD | 0x8);
  EXPECT_EQ(le32_at(bytes, 28 + 96 + 64 + 16), 10u);  // second entry's pack_offset
  EXPECT_EQ(le32_at(bytes, 28 + 96 + 64 + 20), 1u);   // and pack_file
  // The tail starts at 16 + 12 + 3 * 96 = 316 and holds the pack file number followed by its size.
  EXPECT_EQ(le32_at(bytes, 16 + 12 + 288), 9u);
  EXPECT_EQ(le32_at(bytes, 16 + 12 + 292), 12u);

  // Recorded sizes that the pack files still cover leave every entry alone.
  fs::create_directories(tmp / "index" / "03" / "pack");
  // Both files have exactly their recorded lengths, 4096 and 12, so the load sees no pack file
  // that has become shorter. Pack file 1, which two entries point into, has no size record and is
  // not created here.
  write_bucket_bytes(tmp / "index" / "03" / "pack" / "7", std::vector<uint8_t>(4096, 1));
  write_bucket_bytes(tmp / "index" / "03" / "pack" / "9", std::vector<uint8_t>(12, 1));
  write_bucket_bytes(path(), bytes);
  auto cell = group->bucket(0);
  auto counters = std::make_shared<vorn_storage::maintenance::GcCounters>();
  counters->fragment_threshold.store(1000);  // loads are counted only while a threshold is set
  auto loaded = load(cell, 0, counters);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(cell->bucket.loaded);
  // A load that changed nothing must not mark the bucket dirty, or plain reading would cause it to
  // be written again.
  EXPECT_FALSE(group->dirty[0].load());
  EXPECT_EQ(cell->bucket.entries.to_vec(), std::vector<ImmutableStoreEntry>(std::begin(entries), std::end(entries)));
  EXPECT_EQ(cell->bucket.index.to_vec(), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(counters->loaded_fragments.load(), 3u);
  // find answers with a position in the sorted index, not with an entry slot. The entry with 0x30
  // sits in slot 2 but is second in key order, hence 1.
  auto [at, found] = cell->bucket.find(entries[2].address, entries[2].partition);
  EXPECT_TRUE(found);
  EXPECT_EQ(at, 1u);
}

// 4000 entries at 100 bytes plus the header make 400016 bytes, more than the first read of a
// bucket file takes in, so the rest has to come from further reads.
TEST_F(BucketFileTest, LargeBucketIsReadByVectoredReads) {
  ImmutableStoreBucket bucket;
  for (uint32_t i = 0; i < 4000; ++i) {
    ImmutableStoreEntry e = entry_with(3, static_cast<uint8_t>(i), 0, 0, 0);
    // The second hash byte repeats after 256 entries. Putting the whole counter into bytes 2 to 5
    // keeps the keys distinct, so that no insert meets a key already present.
    std::memcpy(e.address.hash.bytes.data() + 2, &i, 4);
    bucket.insert(e);
  }
  ImmutableBucketWrite image = ImmutableBucketWrite::copy(bucket);
  ImmutableBucketWrite::finish(image, ImmutableStoreHeader{4, 0, 4000, 0}, {}, 0);
  // Guards the point of the test: if the head read ever grew past this image, the further reads
  // would silently go untested.
  ASSERT_GT(image.bytes().size(), BUCKET_HEAD_READ);
  write_bucket_bytes(path(), image.bytes());
  auto cell = group->bucket(0);
  ASSERT_TRUE(load(cell));
  EXPECT_EQ(cell->bucket.entries.to_vec(), bucket.entries.to_vec());
  EXPECT_EQ(cell->bucket.index.to_vec(), bucket.index.to_vec());
}

// A bucket that was never written is not an error. The cell must still be marked loaded, which
// tells an empty bucket from one that has not been read.
TEST_F(BucketFileTest, MissingFileIsAnEmptyBucket) {
  auto cell = group->bucket(5);
  ASSERT_TRUE(load(cell, 5));
  EXPECT_TRUE(cell->bucket.loaded);
  EXPECT_TRUE(cell->bucket.entries.empty());
}

TEST_F(BucketFileTest, CorruptFilesAreSetAsideAndReported) {
  const auto e = entry_with(3, 1);
  std::vector<uint8_t> bad_tail_v4 = raw_bucket(4, 0, 3, 0, {0, 1, 2}, {e, e, e});
  // The length is now 16 + 400, room for (416 - 16) / 100 = 4 entries, while the header still says
  // 3.
  bad_tail_v4.resize(bad_tail_v4.size() + 100);  // holds 4 entries by length
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string why;
  };
  // The expected count comes from the length: a 20-byte file gives (20 - 16) / 100 = 0, and the
  // file cut by one byte gives 199 / 100 = 1. The '@' marks where the loop below puts the quoted
  // file path, which is not known yet.
  const std::vector<Case> cases = {
      {"truncated header", std::vector<uint8_t>(10, 5), "file size 10 smaller than header size 16"},
      {"version 0", raw_bucket(0, 0, 0, 0, {}, {}), "invalid store version 0"},
      {"version 65535", raw_bucket(65535, 0, 0, 0, {}, {}), "invalid store version 65535"},
      {"count beyond length", bad_tail_v4, "bad index file, unexpected count 3 when expecting 4 for index file @"},
      // A header that counts entries a short file cannot hold is corrupt too.
      {"count in a short file", raw_bucket(5, 0, 2, 0, {0}, {}),
       "bad index file, unexpected count 2 when expecting 0 for index file @"},
      {"truncated entries",
       [&] {
         auto b = raw_bucket(5, 0, 2, 0, {0, 1}, {e, e});
         b.resize(b.size() - 1);
         return b;
       }(),
       "bad index file, unexpected count 2 when expecting 1 for index file @"},
      {"index past the entries", raw_bucket(5, 0, 2, 0, {0, 7}, {e, e}),
       "bad index file, entry number 7 at index position 1 is not below count 2"},
  };
  for (const Case& c : cases) {
    // A new directory and group per case keep the ".corrupt" name free and the group's flags
    // unset, so one case cannot pass on what another left behind.
    test_support::TempDir dir;
    auto g = std::make_shared<ImmutableStoreGroup>(dir / "index" / "03", 256, 0, 1000, 5);
    const fs::path file = format_bucket_path(dir.path(), kGroup, 0);
    write_bucket_bytes(file, c.bytes);
    // Has to exist before the load, since the records under test are written while the load runs.
    vorn_base::testing::LogCapture logs;
    auto cell = g->bucket(0);
    auto r = run_bucket(ImmutableStoreBucket::deserialize(dir.path(), kGroup, 0, cell, g, nullptr));
    ASSERT_FALSE(r) << c.name;
    std::string why = c.why;
    if (auto at = why.find('@'); at != std::string::npos) why.replace(at, 1, "\"" + file.string() + "\"");
    EXPECT_EQ(r.error().to_string(), "corrupt storage bucket " + file.string() + ": " + why +
                                         "; the file was set aside as " + file.string() + ".corrupt")
        << c.name;
    // Nothing is deleted: the bytes sit beside, the group is kept out of compaction.
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(read_bucket_bytes(file.string() + ".corrupt"), c.bytes) << c.name;
    EXPECT_TRUE(g->corrupt_bucket_set_aside.load()) << c.name;
    // The failed load leaves the cell unloaded, and that is what lets the load further down read
    // the bucket again.
    EXPECT_FALSE(cell->bucket.loaded) << c.name;
    auto records = logs.records();
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[0].level, vorn_base::log::Level::Warn);
    EXPECT_EQ(records[0].target, "vorn_storage::local::immutable_store");
    EXPECT_EQ(records[1].level, vorn_base::log::Level::Error);
    EXPECT_EQ(records[1].target, "vorn_storage::local::immutable_store");
    EXPECT_EQ(records[1].message, "[vorn] bucket index_00 of " + (dir / "index" / "03").string() +
                                      " is set aside as corrupt; its entries are unavailable until it is repaired");
    EXPECT_TRUE(g->bucket_set_aside[0].load()) << c.name;
    // The set-aside files can also be found from the directory alone, without the group object and
    // its flags.
    auto found = run_bucket(corrupt_buckets_in(dir / "index" / "03"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<std::string>{"index_00.corrupt"});
    // The next load starts the bucket empty.
    ASSERT_TRUE(run_bucket(ImmutableStoreBucket::deserialize(dir.path(), kGroup, 0, cell, g, nullptr))) << c.name;
    EXPECT_TRUE(cell->bucket.loaded);
    EXPECT_TRUE(cell->bucket.entries.empty());
    EXPECT_EQ(logs.records().size(), 2u) << "said once per process: " << c.name;
  }
}

// Both files are shorter than the 16-byte header and so count as corrupt. Their different lengths
// and fill bytes show which one got which name: the first keeps ".corrupt" and the second gets
// ".corrupt.1".
TEST_F(BucketFileTest, ASecondCorruptFileKeepsTheFirst) {
  write_bucket_bytes(path(), std::vector<uint8_t>(3, 1));
  EXPECT_FALSE(load(group->bucket(0)));
  write_bucket_bytes(path(), std::vector<uint8_t>(4, 2));
  auto again = load(group->bucket(0));
  ASSERT_FALSE(again);
  EXPECT_EQ(read_bucket_bytes(path().string() + ".corrupt"), std::vector<uint8_t>(3, 1));
  EXPECT_EQ(read_bucket_bytes(path().string() + ".corrupt.1"), std::vector<uint8_t>(4, 2));
}

// Version 7 is above the newest known version but is not treated as damage: the file stays under
// its own name with its bytes unchanged, and the group is not kept out of compaction.
TEST_F(BucketFileTest, NewerVersionIsRefusedAndStays) {
  const auto bytes = raw_bucket(7, 0, 0, 0, {}, {});
  write_bucket_bytes(path(), bytes);
  auto r = load(group->bucket(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Failed to deserialize storage bucket: Incompatible store version 7 encountered, please update your "
            "client to the latest version");
  EXPECT_EQ(read_bucket_bytes(path()), bytes);
  EXPECT_FALSE(group->corrupt_bucket_set_aside.load());
}

// Versions 2 and 3 both hold 88-byte entries, and after loading both leave the bucket dirty so
// that it is written in the current form. Only version 2 also sets the legacy mark.
TEST_F(BucketFileTest, LegacyEntriesAreConvertedAndMarkedForRewrite) {
  struct Case {
    uint32_t version;
    bool legacy;
  };
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    test_support::TempDir dir;
    auto g = std::make_shared<ImmutableStoreGroup>(dir / "index" / "03", 256, 0, 1000, 5);
    const auto a = entry_with(3, 2, 0, 0, 0);
    const auto b = entry_with(3, 1, 0, 0, 0);
    // Entry b has the smaller key, so the index is {1, 0}. The 8 extra bytes bring the file to the
    // 96-byte stride of these versions: 8 index bytes, 176 entry bytes and 8 of tail make 2 * 96.
    auto bytes = raw_bucket(c.version, 0, 2, 0, {1, 0}, {a, b}, std::vector<uint8_t>(8, 0xAA));
    ASSERT_EQ(bytes.size(), 16u + 96 * 2);
    write_bucket_bytes(format_bucket_path(dir.path(), kGroup, 0), bytes);
    auto cell = g->bucket(0);
    ASSERT_TRUE(run_bucket(ImmutableStoreBucket::deserialize(dir.path(), kGroup, 0, cell, g, nullptr)));
    auto got = cell->bucket.entries.to_vec();
    ASSERT_EQ(got.size(), 2u);
    auto want_a = a;
    // The access time is not part of an 88-byte record, so the loaded entry has 0 there; the other
    // fields must survive the conversion.
    want_a.data.last_access = 0;
    EXPECT_EQ(got[0], want_a);
    EXPECT_EQ(got[1].data.last_access, 0u);
    EXPECT_EQ(cell->bucket.legacy, c.legacy);
    EXPECT_TRUE(g->dirty[0].load());
  }
}

// Pack file 2 is 1200 bytes long. The lost payload would end at 1000 + 500 = 1500, past that end;
// the kept one ends at 1000, and the one in pack file 1 ends exactly at its length of 100, which
// still counts as covered.
TEST_F(BucketFileTest, PayloadsPastAShortenedPackFileAreCleared) {
  fs::create_directories(tmp / "index" / "03" / "pack");
  write_bucket_bytes(tmp / "index" / "03" / "pack" / "1", std::vector<uint8_t>(100, 1));
  write_bucket_bytes(tmp / "index" / "03" / "pack" / "2", std::vector<uint8_t>(1200, 2));
  const auto lost = entry_with(3, 1, 2, 1000, 500);
  const auto kept = entry_with(3, 2, 2, 0, 1000);
  const auto other = entry_with(3, 3, 1, 0, 100);
  struct Case {
    const char* name;
    uint32_t sizes, first_size;
    std::vector<uint8_t> tail;
    size_t cleared;
  };
  // Payload ends are compared only when there is reason to: a recorded size of 2000 against 1200
  // now, or records that cannot be read. With a matching size or no records, the lost entry stays
  // although it reaches past the file's end.
  const Case cases[] = {
      {"recorded longer than now", 0x80000000u | (1u << 24) | 2, 2000, {}, 1},
      {"recorded and still there", 0x80000000u | (1u << 24) | 2, 1200, {}, 0},
      {"nothing recorded", 0, 0, {}, 0},
      {"records that do not fit their tail", 0x80000000u | (3u << 24) | 2, 1200, {}, 1},
  };
  for (const Case& c : cases) {
    vorn_base::testing::LogCapture logs;
    // The directory is shared by the cases, but a new group gives an unloaded cell and a clear
    // dirty flag. The bucket file is rewritten for each case as well.
    auto g = std::make_shared<ImmutableStoreGroup>(tmp / "index" / "03", 256, 0, 1000, 5);
    write_bucket_bytes(path(), raw_bucket(5, c.sizes, 3, c.first_size, {0, 1, 2}, {lost, kept, other}, c.tail));
    auto cell = g->bucket(0);
    ASSERT_TRUE(run_bucket(ImmutableStoreBucket::deserialize(tmp.path(), kGroup, 0, cell, g, nullptr))) << c.name;
    auto got = cell->bucket.entries.to_vec();
    EXPECT_EQ(got[1], kept) << c.name;
    EXPECT_EQ(got[2], other) << c.name;
    EXPECT_EQ(g->dirty[0].load(), c.cleared > 0) << c.name;
    if (c.cleared == 0) {
      EXPECT_EQ(got[0], lost) << c.name;
      EXPECT_TRUE(logs.records().empty()) << c.name;
      continue;
    }
    // Only the location and the local payload flag are cleared. The entry itself stays, so the
    // content is still known and just has to be fetched again.
    EXPECT_EQ(got[0].data.pack_file, 0u);
    EXPECT_EQ(got[0].data.pack_offset, 0u);
    EXPECT_EQ(got[0].data.flags, 0x8u);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, vorn_base::log::Level::Error);
    EXPECT_EQ(records[0].message,
              "Cleared 1 payload locations past the end of their packfile in group 3 bucket 0, as left by a crash; "
              "the payloads are stored again when next fetched");
  }
}

// Versions 4 and 5 count as current here and version 3 as older. Names that do not follow the
// bucket pattern are ignored even when their first word would look old.
TEST(BucketScan, OlderBucketsAreFoundByTheFirstBucketFileOfAGroup) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> files;  // group/file -> version
    bool want;
  };
  const Case cases[] = {
      {"no groups", {}, false},
      {"current", {{"00/index_00", 5}, {"01/index_00", 4}}, false},
      {"older", {{"00/index_00", 5}, {"7f/index_3a", 3}}, true},
      {"not a bucket name", {{"00/index_00.new", 2}, {"00/level", 1}}, false},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    fs::create_directories(dir / "index");
    for (const auto& [name, version] : c.files) {
      std::vector<uint8_t> b;
      // The file holds nothing but the version word, which shows that the scan needs no complete
      // header.
      put32(b, version);
      write_bucket_bytes(dir / "index" / name, b);
    }
    EXPECT_EQ(detect_any_older_immutable_bucket(dir / "index"), c.want) << c.name;
  }
  // A missing index directory is answered with false rather than an exception, as for a store that
  // has no buckets yet.
  EXPECT_FALSE(detect_any_older_immutable_bucket("/nonexistent/index"));
}

// A FIFO under a bucket's name tells nothing and is not waited on.
TEST(BucketScan, AFifoUnderABucketsNameIsPassedOverWithoutWaiting) {
  test_support::TempDir dir;
  fs::create_directories(dir / "index" / "00");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // scan that waited would hang the test.
  ASSERT_EQ(::mkfifo((dir / "index" / "00" / "index_00").c_str(), 0600), 0);
  std::vector<uint8_t> b;
  put32(b, 3);
  write_bucket_bytes(dir / "index" / "7f" / "index_3a", b);
  // The FIFO in group 00 must not end the search either: the version 3 bucket in group 7f still
  // has to be found.
  EXPECT_TRUE(detect_any_older_immutable_bucket(dir / "index"));
  fs::remove_all(dir / "index" / "7f");
  EXPECT_FALSE(detect_any_older_immutable_bucket(dir / "index"));
}

TEST(InfoFile, WrittenBytesAndReadChecks) {
  test_support::TempDir dir;
  const fs::path path = info::info_path_for_store_root(dir.path());
  EXPECT_EQ(path, dir / "info");
  auto missing = run_bucket(info::read_info_file(path));
  ASSERT_TRUE(missing);
  // No info file is a success with an empty value, which callers can tell apart from a file that
  // is there but unreadable.
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(run_bucket(info::write_info_file(path, info::StoreInfo{}, true)));
  // Four magic bytes, a version word of 0 and a third word with every bit set, 12 bytes in total.
  const std::vector<uint8_t> want = {'I', 'S', '_', 'I', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(read_bucket_bytes(path), want);
  // The temporary name must be gone after a successful write, or a leftover would stay beside the
  // real file.
  EXPECT_FALSE(fs::exists(dir / "info.tmp"));
  auto read = run_bucket(info::read_info_file(path));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, info::StoreInfo{});

  struct Case {
    std::vector<uint8_t> bytes;
    ErrorKind kind;
    std::string text;
  };
  // Each case breaks one check: 8 bytes instead of 12, a wrong magic, and version 1 behind a good
  // magic. The magic in the text is the four bytes read as a little-endian word, so "IS_I" appears
  // as 0x495f5349.
  const Case cases[] = {
      {{'I', 'S', '_', 'I', 0, 0, 0, 0}, ErrorKind::UnexpectedEof, "Info file is 8 bytes, expected 12"},
      {{'A', 'A', 'A', 'A', 0, 0, 0, 0, 0, 0, 0, 0},
       ErrorKind::InvalidData,
       "Info file has invalid magic 0x41414141, expected 0x495f5349"},
      {{'I', 'S', '_', 'I', 1, 0, 0, 0, 0, 0, 0, 0},
       ErrorKind::InvalidData,
       "Info file has unsupported version 1, expected 0"},
  };
  for (const Case& c : cases) {
    write_bucket_bytes(path, c.bytes);
    auto r = run_bucket(info::read_info_file(path));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Only a file that is too short is refused. A thirteenth byte is ignored and the first 12 are
  // read as usual.
  std::vector<uint8_t> longer = want;
  longer.push_back(7);
  write_bucket_bytes(path, longer);
  auto accepted = run_bucket(info::read_info_file(path));
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->third_word, 0xFFFFFFFFu);
}

}  // namespace
