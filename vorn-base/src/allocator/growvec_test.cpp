/*
 * Checks GrowVec at the edges of its chunks, with lengths such as 256 and 257 for chunks of 256.
 * Contents are compared with a plain std::vector built the same way. The byte counter is shared by
 * the whole process, so it is compared with an earlier reading and not with zero.
 */
#include "vorn-base/src/allocator/growvec.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace vorn_base::allocator::growvec;

using Index = GrowVec<uint32_t, 256>;

struct alignas(8) Entry {  // a 96-byte record, as the immutable buckets keep
  uint8_t hash[32];
  uint64_t fields[8];
};
static_assert(sizeof(Entry) == 96);

template <class V>
std::vector<uint32_t> values(const V& v) {
  return std::vector<uint32_t>(v.begin(), v.end());
}

TEST(VornGrowVec, PushMakesChunksOfN) {
  const uint64_t before = GROWVEC_MEMORY_USED.load();
  {
    Index v;
    v.push(1);
    EXPECT_EQ(v.chunk_count(), 1u);
    EXPECT_EQ(v.last_len(), 1);
    // One chunk is 256 * 4 = 1024 bytes, counted whole at the first push although one slot is in
    // use.
    EXPECT_EQ(GROWVEC_MEMORY_USED.load(), before + 1024);
    for (uint32_t i = 2; i <= 257; ++i) v.push(i);
    EXPECT_EQ(v.size(), 257u);
    EXPECT_EQ(v.chunk_count(), 2u);
    EXPECT_EQ(v.last_len(), 1);
    EXPECT_EQ(v.get_unchecked(256), 257u);
    EXPECT_EQ(GROWVEC_MEMORY_USED.load(), before + 2048);
  }
  EXPECT_EQ(GROWVEC_MEMORY_USED.load(), before);
}

TEST(VornGrowVec, InsertShiftsAcrossChunks) {
  // 600 elements fill chunks of 256, 256 and 88. Index 300 lands in slot 44 of the second chunk,
  // 511 in its last slot, where nothing shifts inside the chunk, and 512 in the first slot of the
  // third. An index equal to the length is a plain append.
  struct Case {
    size_t len;
    size_t index;
  } cases[] = {{256, 0}, {256, 255}, {256, 256}, {0, 0}, {600, 300}, {600, 511}, {600, 512}, {5, 2}};
  for (const Case& c : cases) {
    GrowVec<uint32_t, 256> v;
    std::vector<uint32_t> want(c.len);
    std::iota(want.begin(), want.end(), 1);
    for (uint32_t x : want) v.push(x);
    v.insert(c.index, 9999);
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(c.index), 9999);
    EXPECT_EQ(values(v), want) << c.len << " at " << c.index;
    EXPECT_EQ(v.to_vec(), want);
    EXPECT_EQ(v.chunk_count(), (want.size() + 255) / 256);
  }
}

TEST(VornGrowVec, InsertIntoFullChunkCarriesTheLastElementOn) {
  Index v;
  for (uint32_t i = 0; i < 256; ++i) v.push(i);
  // The push inside insert opens the second chunk, and the carried 255 then overwrites the copy of
  // 7777 it put there.
  v.insert(0, 7777);
  EXPECT_EQ(v.size(), 257u);
  EXPECT_EQ(v.chunk_count(), 2u);
  EXPECT_EQ(v.get_unchecked(0), 7777u);
  EXPECT_EQ(v.get_unchecked(256), 255u);
}

TEST(VornGrowVec, UnzeroedSizes) {
  // A non-zero multiple of 256 leaves the last chunk full, so last_len is 256 and not 0.
  struct Case {
    size_t n;
    size_t chunks;
    uint16_t last_len;
  } cases[] = {{0, 0, 0}, {256, 1, 256}, {257, 2, 1}, {512, 2, 256}, {10, 1, 10}};
  for (const Case& c : cases) {
    auto v = Index::new_unzeroed_with_size(c.n);
    EXPECT_EQ(v.size(), c.n);
    EXPECT_EQ(v.chunk_count(), c.chunks);
    EXPECT_EQ(v.last_len(), c.last_len);
  }
  auto v = Index::new_unzeroed_with_size(257);
  auto segs = v.byte_segments_mut();
  ASSERT_EQ(segs.size(), 2u);
  // The partly used last chunk is zeroed, unused slots included.
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(reinterpret_cast<const uint32_t*>(segs[1].data())[i], 0u);
}

TEST(VornGrowVec, ReadFromRawBytes) {
  std::vector<uint32_t> src(300);
  std::iota(src.begin(), src.end(), 100);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(src.data()), src.size() * 4);
  SliceReader exact{bytes};
  auto v = Index::read_from(exact, 300);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(values(*v), src);

  // Taken while v still holds its two chunks. The short read fills the first 1024 bytes, then
  // finds 175 of the 176 it needs, and the chunks made so far are freed on return.
  const uint64_t before = GROWVEC_MEMORY_USED.load();
  SliceReader short_by_one{bytes.first(bytes.size() - 1)};
  auto bad = Index::read_from(short_by_one, 300);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), vorn_base::io_error::ErrorKind::UnexpectedEof);
  EXPECT_EQ(bad.error().to_string(), "failed to fill whole buffer");
  EXPECT_EQ(GROWVEC_MEMORY_USED.load(), before);
}

TEST(VornGrowVec, ByteSegmentsCoverTheElements) {
  GrowVec<uint32_t, 32> v;
  EXPECT_TRUE(v.byte_segments().empty());
  for (uint32_t i = 0; i < 33; ++i) v.push(i);
  auto segs = v.byte_segments();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].size(), 128u);
  EXPECT_EQ(segs[1].size(), 4u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(segs[1].data()), 32u);

  // 40 records are 32 in a full chunk and 8 in the next. The full chunk is uninitialised, so only
  // sizes and an address are looked at.
  GrowVec<Entry, 32> entries = GrowVec<Entry, 32>::new_unzeroed_with_size(40);
  auto esegs = entries.byte_segments();
  ASSERT_EQ(esegs.size(), 2u);
  EXPECT_EQ(esegs[0].size(), 3072u);
  EXPECT_EQ(esegs[1].size(), 8u * 96);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(esegs[0].data()) % 8, 0u);
}

TEST(VornGrowVec, IterMutWritesInPlace) {
  GrowVec<uint32_t, 4> v;
  for (uint32_t i = 0; i < 10; ++i) v.push(i);
  for (uint32_t& x : v.iter_mut()) x *= 2;
  EXPECT_EQ(values(v), (std::vector<uint32_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_TRUE((GrowVec<uint32_t, 4>().to_vec().empty()));
}

TEST(VornGrowVecDeathTest, InsertBeyondTheEnd) {
  GrowVec<uint32_t, 4> v;
  for (uint32_t i = 0; i < 3; ++i) v.push(i);
  EXPECT_DEATH(v.insert(5, 1), "insertion index \\(is 5\\) should be <= len \\(is 3\\)");
}

}  // namespace
