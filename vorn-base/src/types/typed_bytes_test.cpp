/*
 * Exercises the shared byte buffers and the typed views laid over them, using FragmentReference as
 * a 40-byte record with 8-byte alignment. Buffers are filled while mutable, frozen by move, then
 * sliced or viewed as records without copying. Pointer comparisons tell shared storage from
 * copies.
 */
#include "vorn-base/src/types/typed_bytes.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "vorn-base/src/types.h"

namespace {

using vorn_base::types::FragmentReference;
using vorn_base::types::bytes::Bytes;
using vorn_base::types::bytes::BytesMut;
using vorn_base::types::typed_bytes::TypedBytes;
using vorn_base::types::typed_bytes::TypedBytesMut;

// Yields 1, 2, 3 and so on, so that at the sizes used here no byte is zero and zero-filled space
// stands out.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{1});
  return v;
}

TEST(Bytes, FreezeAndSliceShareTheStorage) {
  BytesMut m = BytesMut::with_capacity(4);
  m.extend(counting(3));
  m.extend(counting(5));  // grows past the first capacity
  ASSERT_EQ(m.size(), 8u);
  // Taken after the growth, because growing may move the storage; freezing must not.
  const uint8_t* where = m.data();
  Bytes b = std::move(m).freeze();
  EXPECT_EQ(b.data(), where);
  Bytes tail = b.slice(3, 8);
  EXPECT_TRUE(tail.shares_storage_with(b));
  // The second extend wrote 1 to 5 at offsets 3 to 7, and the slice end is exclusive.
  EXPECT_EQ(tail, Bytes::copy_from(counting(5)));
  EXPECT_EQ(tail.data(), where + 3);
  Bytes copy = b;
  EXPECT_EQ(copy.data(), b.data());
}

TEST(Bytes, ResizeZeroFillsAndSetLenDoesNot) {
  BytesMut m;
  m.extend(counting(2));
  m.resize(5);
  EXPECT_EQ(std::vector<uint8_t>(m.span().begin(), m.span().end()), (std::vector<uint8_t>{1, 2, 0, 0, 0}));
  BytesMut u = BytesMut::with_capacity(16);
  u.set_len(16);
  EXPECT_EQ(u.size(), 16u);
  EXPECT_EQ(u.capacity(), 16u);
}

TEST(TypedBytes, ToAlignedCopiesOnlyMisalignedBuffers) {
  // 81 bytes are two records plus one spare, so the slice starting at 1 is still 80 bytes long but
  // misaligned.
  Bytes whole = Bytes::copy_from(counting(81));
  struct Case {
    Bytes input;
    bool same_storage;
  } cases[] = {
      {Bytes(), true},
      {whole.slice(0, 80), true},   // fresh storage is aligned
      {whole.slice(8, 48), true},   // still on an 8-byte boundary
      {whole.slice(1, 81), false},  // misaligned: copied
  };
  for (const auto& c : cases) {
    Bytes aligned = TypedBytes<FragmentReference>::to_aligned(c.input);
    EXPECT_EQ(aligned, c.input);
    EXPECT_EQ(aligned.data() == c.input.data(), c.same_storage);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.data()) % alignof(FragmentReference), 0u);
    EXPECT_EQ(TypedBytes<FragmentReference>::view(aligned).size(), c.input.size() / 40);
  }
}

TEST(TypedBytes, CloneAndResizeZeroed) {
  Bytes old = Bytes::copy_from(counting(40));
  BytesMut grown = TypedBytes<FragmentReference>::clone_and_resize_zeroed(old, 3);
  ASSERT_EQ(grown.size(), 120u);
  EXPECT_TRUE(std::equal(old.begin(), old.end(), grown.data()));
  EXPECT_TRUE(std::all_of(grown.data() + 40, grown.data() + 120, [](uint8_t b) { return b == 0; }));
  auto entries = TypedBytesMut<FragmentReference>::view(grown);
  ASSERT_EQ(entries.size(), 3u);
  entries[2].offset_content = 77;
  // Record 2 starts at byte 80 and its offset follows the 32-byte hash, so the low byte lands at
  // 112 on a little-endian machine.
  EXPECT_EQ(grown.data()[80 + 32], 77);
}

TEST(TypedBytes, WithCountCapacity) {
  BytesMut m = TypedBytesMut<FragmentReference>::with_count_capacity(10);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.capacity(), 400u);
  // The view counts records by length, not capacity, so without this it would be empty.
  m.set_len(2 * 40);
  auto entries = TypedBytesMut<FragmentReference>::view(m);
  entries[0] = FragmentReference{vorn_base::types::Hash{}, 0};
  entries[1] = FragmentReference{vorn_base::types::Hash{}, 512};
  Bytes frozen = std::move(m).freeze();
  EXPECT_EQ(TypedBytes<FragmentReference>::view(frozen)[1].offset_content, 512u);
}

}  // namespace
