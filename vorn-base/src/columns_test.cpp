/*
 * These tests compare written columns with exact byte sequences and then read them back, because a
 * round trip alone would miss a change made to both sides at once. Many also check that the input
 * is used up, which matters when columns follow one another without separators. Other cases hand
 * the readers hand-built bytes: a form the writers do not choose, truncated or invalid columns,
 * and counts far beyond the input.
 */
#include "vorn-base/src/columns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vorn_base::columns;

using Bytes = std::vector<uint8_t>;

struct ByteCase {
  const char* name;
  Bytes values;
  Bytes wire;
};

TEST(Columns, ByteColumnsPackAsTheFormFixes) {
  // The bits case has header 10 for code 5, then 1 + 0 + 4 + 8 = 0x0D. In the offset case 200 is
  // subtracted first, and the digits give 0 + 1 * 6 + 2 * 36 = 0x4E and 3 + 4 * 6 + 5 * 36 = 0xCF.
  // Three values from 200 up stay plain because the offset form starts at six.
  const ByteCase cases[] = {
      {"single", {7}, {0x07}},
      {"two raw", {9, 200}, {9, 200}},
      {"bits", {1, 0, 1, 1}, {0x0A, 0x0D}},
      {"base 16", {3, 9, 12}, {0x02, 0x93, 0x0C}},
      {"offset base 6", {200, 201, 202, 203, 204, 205}, {0x03, 0xC8, 0x4E, 0xCF}},
      {"unpacked", {16, 17, 255}, {0x00, 16, 17, 255}},
      {"short offset list stays plain", {200, 201, 202}, {0x00, 200, 201, 202}},
  };
  for (const auto& c : cases) {
    Out out;
    write_bytes(c.values, out);
    EXPECT_EQ(out, c.wire) << c.name;
    Input in{out};
    auto back = read_bytes(in, c.values.size());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.values) << c.name;
    EXPECT_TRUE(in.rest.empty()) << c.name;
  }
}

struct IntCase {
  const char* name;
  IntWidth width;
  std::vector<uint64_t> values;
  Bytes wire;
};

TEST(Columns, IntegerColumnsNarrowAsTheFormFixes) {
  // The same narrowed size has different headers in different widths, since the header counts
  // halvings: two bytes is 2 for U32 but 4 for U64. A value narrowed to one byte follows as a
  // one-value byte column, which is raw. In the last case the spread of 70000 reaches 65536, so
  // even 0 and 1 take four bytes.
  const IntCase cases[] = {
      {"u32 zero", IntWidth::U32, {0}, {0x04, 0x00}},
      {"u32 two bytes", IntWidth::U32, {300}, {0x02, 0x2C, 0x01}},
      {"u32 full", IntWidth::U32, {70000}, {0x00, 0x70, 0x11, 0x01, 0x00}},
      {"i32 minus one", IntWidth::U32, {0xFFFFFFFFu}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"u64 one byte", IntWidth::U64, {5}, {0x06, 0x05}},
      {"u64 two bytes", IntWidth::U64, {1000}, {0x04, 0xE8, 0x03}},
      {"u64 eight bytes", IntWidth::U64, {uint64_t(1) << 40}, {0x00, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"u16 single has no header", IntWidth::U16, {0x1234}, {0x34, 0x12}},
      {"u32 wide spread early", IntWidth::U32, {0, 70000, 1}, {0x00, 0, 0, 0, 0, 0x70, 0x11, 0x01, 0x00, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Out out;
    write_ints(c.values, c.width, out);
    EXPECT_EQ(out, c.wire) << c.name;
    Input in{out};
    auto back = read_ints(in, c.values.size(), c.width);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.values) << c.name;
    EXPECT_TRUE(in.rest.empty()) << c.name;
  }
}

// Two 16-bit values are the smallest 16-bit column with a header: a spread of
// 256 or more keeps both values whole, otherwise the header names the
// narrowest width of the larger value (the offset form needs six values).
TEST(Columns, SixteenBitColumnsOfTwoValues) {
  // With header 2 the values form a two-value byte column, which has no header of its own. The
  // "close but wide" pair differs by only 1 but stays at two bytes, because its maximum exceeds
  // 255 and two values are too few for an offset.
  const IntCase cases[] = {
      {"both small", IntWidth::U16, {3, 7}, {0x02, 0x03, 0x07}},
      {"byte-sized maximum", IntWidth::U16, {0, 255}, {0x02, 0x00, 0xFF}},
      {"close but wide", IntWidth::U16, {0x1234, 0x1235}, {0x00, 0x34, 0x12, 0x35, 0x12}},
      {"spread of 256", IntWidth::U16, {1, 257}, {0x00, 0x01, 0x00, 0x01, 0x01}},
      {"extremes", IntWidth::U16, {0xFFFF, 0}, {0x00, 0xFF, 0xFF, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Out out;
    write_ints(c.values, c.width, out);
    EXPECT_EQ(out, c.wire) << c.name;
    Input in{out};
    auto back = read_ints(in, 2, c.width);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.values) << c.name;
    EXPECT_TRUE(in.rest.empty()) << c.name;
  }
  // No writer makes the offset form for two values, but a reader takes it:
  // header 1, the minimum in two bytes, then the two offsets.
  const Bytes offset = {0x01, 0x00, 0x10, 0x02, 0x05};
  // Header 1 selects one-byte offsets, and the minimum 0x1000 turns 2 and 5 into 0x1002 and
  // 0x1005.
  Input in{offset};
  auto back = read_ints(in, 2, IntWidth::U16);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<uint64_t>{0x1002, 0x1005}));
  // A two-value column cut inside its second value is refused whole.
  const Bytes cut = {0x00, 0x34, 0x12, 0x35};
  // After the header the reader asks for four bytes at once and finds three, so it returns no
  // first value on its own.
  Input short_in{cut};
  auto refused = read_ints(short_in, 2, IntWidth::U16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ColumnError::Truncated);
}

TEST(Columns, OffsetIntegerColumnHeadsItsNarrowedBytes) {
  Out out;
  // Six values is the smallest count that allows the offset form. The maximum 70005 needs four
  // bytes while the range of 5 fits in one.
  write_ints(std::vector<uint64_t>{70000, 70001, 70002, 70003, 70004, 70005}, IntWidth::U32, out);
  // Header 2*(4-2)-1 = 3, the minimum in 4 bytes, then the offsets 0..5 as a
  // byte column (offset-free, base 6: header 4).
  const Bytes want = {0x03, 0x70, 0x11, 0x01, 0x00, 0x04, 0 + 1 * 6 + 2 * 36, 3 + 4 * 6 + 5 * 36};
  EXPECT_EQ(out, want);
}

TEST(Columns, LongLengthGoesToTheWideColumn) {
  LengthWriter lengths;
  lengths.push(300);
  Out out;
  lengths.collect_into(out);
  // 0xFF is the lone marker, written raw as a one-value byte column. The wide column follows with
  // header 4, for two bytes out of eight, and 300 in little-endian order.
  EXPECT_EQ(out, (Bytes{0xFF, 0x04, 0x2C, 0x01}));
  Input in{out};
  LengthReader reader;
  uint64_t total = 0;
  ASSERT_TRUE(reader.populate(in, 1, &total));
  // The marker's own 255 must not enter the total; only the wide value counts.
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(reader.next(), 300u);
}

TEST(Columns, VariantColumnsPackByVariantCount) {
  struct Case {
    uint32_t variants;
    Bytes indexes;
    Bytes wire;
  };
  // For 3 variants the first five indexes give 2 + 3 + 0 + 0 + 162 = 167 and the sixth starts a
  // new byte. Five variants use base 6, so the third index weighs 36. A single variant writes
  // nothing, and the reader still returns two zeros from the count alone.
  const Case cases[] = {
      {2, {1, 0}, {0x01}},          {3, {2, 1, 0, 0, 2, 1}, {2 + 1 * 3 + 2 * 81, 1}},
      {5, {4, 0, 1}, {4 + 0 + 36}}, {16, {15, 1, 7}, {0x1F, 7}},
      {243, {242, 0}, {242, 0}},    {1, {0, 0}, {}},
  };
  for (const auto& c : cases) {
    Out out;
    write_variants(c.indexes, c.variants, out);
    EXPECT_EQ(out, c.wire) << c.variants;
    Input in{out};
    auto back = read_variants(in, c.indexes.size(), c.variants);
    ASSERT_TRUE(back) << c.variants;
    EXPECT_EQ(*back, c.indexes) << c.variants;
  }
}

TEST(Columns, ReadersRefuseWhatNoWriterProduces) {
  struct Case {
    const char* name;
    Bytes wire;
    ColumnError error;
    std::function<std::expected<void, ColumnError>(Input&)> read;
  };
  // The readers return different value types, so these wrappers keep only success or the error and
  // let one table drive them all.
  auto bytes3 = [](Input& in) -> std::expected<void, ColumnError> {
    auto r = read_bytes(in, 3);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto ints = [](IntWidth w) {
    return [w](Input& in) -> std::expected<void, ColumnError> {
      auto r = read_ints(in, 1, w);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  auto variants = [](uint32_t count) {
    return [count](Input& in) -> std::expected<void, ColumnError> {
      auto r = read_variants(in, 1, count);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  // The header cases sit just past each limit: byte header 11 would mean code 6, and U64 header 7
  // a width below one byte. The U16 case needs two values because a single one is read without a
  // header. The last case needs five values, since only the fifth digit of 243 in base 3 comes out
  // as 3.
  const Case cases[] = {
      {"byte header 11", {11, 0, 0, 0, 0}, ColumnError::InvalidHeader, bytes3},
      {"byte column cut", {0x00, 1, 2}, ColumnError::Truncated, bytes3},
      {"u64 header 7", {7, 0}, ColumnError::InvalidHeader, ints(IntWidth::U64)},
      {"u32 header 5", {5, 0}, ColumnError::InvalidHeader, ints(IntWidth::U32)},
      {"u16 header 3 (two values)",
       {3, 0, 0, 0},
       ColumnError::InvalidHeader,
       [](Input& in) -> std::expected<void, ColumnError> {
         auto r = read_ints(in, 2, IntWidth::U16);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"u32 cut", {0, 1, 2}, ColumnError::Truncated, ints(IntWidth::U32)},
      {"variant 243 of 243", {243}, ColumnError::InvalidVariant, variants(243)},
      {"variant digit 5 of 5", {5}, ColumnError::InvalidVariant, variants(5)},
      {"variant 3 of 3 in the top digit",
       {243},
       ColumnError::InvalidVariant,
       [](Input& in) -> std::expected<void, ColumnError> {
         auto r = read_variants(in, 5, 3);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    Input in{c.wire};
    auto r = c.read(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Columns, HugeCountsFailBeforeAllocating) {
  const Bytes wire = {0x0A, 0x01};
  Input in{wire};
  // Header 10 packs eight values per byte, so this count would need 2^57 bytes where one is left.
  // The refusal has to come before a vector of that length is made.
  auto r = read_bytes(in, size_t(1) << 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ColumnError::Truncated);
  const Bytes full_width = {0x00, 0x01};
  Input again{full_width};
  // Here the byte count itself overflows, since 2^62 * 8 does not fit in 64 bits, so the error
  // must come from the check made before the multiplication.
  auto wide = read_ints(again, size_t(1) << 62, IntWidth::U64);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), ColumnError::Truncated);
}

}  // namespace
