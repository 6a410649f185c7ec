/*
 * Checks the column codecs against hand-built bytes, against input they must refuse, and through
 * full round trips. A two-way test pushes values, drains them with collect_into, then has populate
 * take the whole column before next hands the values out in push order. For whole batches, fill
 * and fill_value call each other down through a payload's fields to derive its contents from a
 * seed, and every_variant does this once per event variant. An empty in.rest after populate shows
 * that a decoder consumed exactly what its encoder wrote.
 */
#include "vorn-revision/src/interface/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace vorn_revision::interface::encoding {
namespace {

using event::VornEvent;

std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies the number in the host's byte order, which equals the wire's little-endian length on a
// little-endian host.
Out le64(uint64_t v) {
  Out out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Two strings give 16 bytes of lengths (2, then 0) and then the two bytes of "ab"; the empty
// string is told by its zero length alone.
TEST(EncodingBytes, LengthsFirstThenData) {
  Encoder<VornString> enc;
  enc.push(VornString::from_bytes(std::string_view("ab")));
  enc.push(VornString());
  Out out;
  enc.collect_into(out);
  Out want = le64(2);
  Out zero = le64(0);
  want.insert(want.end(), zero.begin(), zero.end());
  want.push_back('a');
  want.push_back('b');
  EXPECT_EQ(out, want);

  Decoder<VornString> dec;
  Input in{out};
  // A byte string column does not hold its own count, so the caller has to pass the number of
  // values pushed.
  ASSERT_TRUE(dec.populate(in, 2));
  EXPECT_TRUE(in.rest.empty());
  const VornString ab = dec.next();
  EXPECT_EQ(ab.as_bytes(), "ab");
  // The wire carries no terminator; this zero is added when the VornString is built.
  EXPECT_EQ(ab.data()[2], '\0');
  const VornString empty = dec.next();
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
}

// The length claims 5 bytes but one follows. The error has to come from populate, before any value
// is built.
TEST(EncodingBytes, LengthPastTheInputIsTruncated) {
  Out column = le64(5);
  column.push_back('x');
  Decoder<VornString> dec;
  Input in{column};
  auto r = dec.populate(in, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeError::Truncated);
  // Ties truncated(), which the array, string and fixed-size decoders return from their own size
  // checks, to the error the column reader reports.
  EXPECT_EQ(r.error(), truncated());
}

// UINT64_MAX + 1 wraps to 0 in 64 bits, and a sum of 0 would fit the empty data that follows the
// lengths. The overflow itself must therefore be noticed.
TEST(EncodingBytes, OverflowingLengthSumIsTruncated) {
  Out column = le64(UINT64_MAX);
  Out one = le64(1);
  column.insert(column.end(), one.begin(), one.end());
  Decoder<VornString> dec;
  Input in{column};
  auto r = dec.populate(in, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeError::Truncated);
}

VornArray<VornString> strings(size_t n) {
  std::vector<VornString> items;
  for (size_t i = 0; i < n; ++i) items.push_back(VornString::from_bytes(std::string_view("s")));
  return VornArray<VornString>::from_vec(std::move(items));
}

TEST(EncodingArray, LongLengthFrom255) {
  for (size_t n : {size_t(254), size_t(255)}) {
    Encoder<VornArray<VornString>> enc;
    enc.push(strings(n));
    Out out;
    enc.collect_into(out);
    if (n == 254) {
      EXPECT_EQ(out[0], 254);
      // For 254 strings: 1 byte of array length, 254 * 8 = 2032 bytes of item lengths and 254
      // bytes of text, 2287 in all.
      EXPECT_EQ(out.size(), 1 + n * 8 + n);
    } else {
      // The long length in the 64-bit column: one value below 256 is 06 and the byte.
      EXPECT_EQ(Out(out.begin(), out.begin() + 3), (Out{255, 0x06, 255}));
      EXPECT_EQ(out.size(), 3 + n * 8 + n);
    }
    Decoder<VornArray<VornString>> dec;
    Input in{out};
    ASSERT_TRUE(dec.populate(in, 1));
    EXPECT_TRUE(in.rest.empty());
    EXPECT_EQ(dec.next(), strings(n));
  }
}

// Binary is 255 but travels as index 6, and Address as 0. The first index takes the low digit, so
// the byte is 6 + 0 * 16 = 0x06.
TEST(EncodingArray, MetadataTypesTravelAsTheirPositions) {
  Encoder<VornArray<VornMetadataType>> enc;
  enc.push(VornArray<VornMetadataType>::from_vec({VornMetadataType::Binary, VornMetadataType::Address}));
  Out out;
  enc.collect_into(out);
  // The count, then two indexes of seven variants packed as base-16 digits.
  EXPECT_EQ(out, (Out{2, 0x06}));
}

TEST(EncodingColumns, OptionalStringsInAFixedArray) {
  using Env = std::array<std::optional<std::string>, 2>;
  Encoder<Env> enc;
  enc.push(Env{std::string("/g"), std::nullopt});
  Out out;
  enc.collect_into(out);
  // One array adds two optionals: present and absent pack into 0x01, the first in the lowest bit.
  // Only the present string reaches the next columns, as length 2 and the bytes of "/g".
  EXPECT_EQ(out, (Out{0x01, 0x02, 0x2F, 0x67}));
  Decoder<Env> dec;
  Input in{out};
  ASSERT_TRUE(dec.populate(in, 1));
  EXPECT_TRUE(in.rest.empty());
  EXPECT_EQ(dec.next(), (Env{std::string("/g"), std::nullopt}));
}

TEST(EncodingColumns, FlagsAboveOneAreRefused) {
  const Out wire{0x02};
  Decoder<bool> dec;
  Input in{wire};
  auto r = dec.populate(in, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeError::InvalidValue);
}

// --- Every event variant --------------------------------------------------------------

template <class T>
void fill(T& v, int seed);

// Picks a value by type; the order of the branches matters. bool is also an integral type, so it
// must be caught first, and class types with their own rule must come before the last branch,
// which treats what is left as a record and walks its fields.
template <class T>
void fill_value(T& v, int seed) {
  if constexpr (std::is_same_v<T, bool>) {
    v = (seed & 1) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    // Computed in 32-bit unsigned arithmetic, so it wraps without overflow and is then cut to T:
    // seed 1 gives 0x9E3779B8, or 0xB8 in an 8-bit field.
    v = T(seed * 2654435761u + 7);
  } else if constexpr (FixedBytes<T>) {
    for (size_t i = 0; i < v.bytes.size(); ++i) v.bytes[i] = uint8_t(seed + i);
  } else if constexpr (std::is_same_v<T, VornString>) {
    v = VornString::from_bytes("text-" + std::to_string(seed));
  } else if constexpr (std::is_same_v<T, VornBinary>) {
    const std::string b = "bin\0" + std::to_string(seed);
    v = VornBinary::from_bytes(text_bytes(b));
  } else if constexpr (std::is_same_v<T, event::VornLogLevel>) {
    v = event::VornLogLevel(seed % 6);
  } else if constexpr (std::is_same_v<T, VornMetadataType>) {
    // Goes through the position, since the enumeration's values have a gap between 6 and 255.
    v = metadata_type_at(uint8_t(seed % 7));
  } else if constexpr (std::is_same_v<T, event::VornMetadata>) {
    switch (seed % 7) {
      case 0: {
        vorn_base::types::Address a;
        fill_value(a.hash, seed);
        v = event::VornMetadata::address(a);
        break;
      }
      case 1: v = event::VornMetadata::boolean(true); break;
      case 2: v = event::VornMetadata::context(vorn_base::types::Context{}); break;
      case 3: v = event::VornMetadata::hash(vorn_base::types::Hash{}); break;
      // The shift puts the seed above bit 32, so a column that kept only 32 bits would lose it.
      case 4: v = event::VornMetadata::u64(uint64_t(seed) << 40); break;
      case 5: v = event::VornMetadata::string(VornString::from_bytes(std::string_view("meta"))); break;
      default: v = event::VornMetadata::binary(VornBinary::from_bytes(text_bytes("\x01\x02"))); break;
    }
  } else if constexpr (std::is_same_v<T, event::VornErrorDetail>) {
    // A negative code checks the trip through the unsigned column: -1 travels as 0xFFFFFFFF and
    // must come back as -1.
    v.code = -seed;
    fill_value(v.message, seed);
    event::VornTraceLocation at;
    fill(at, seed);
    std::vector<event::VornTraceLocation> trace;
    trace.push_back(std::move(at));
    v.trace = VornArray<event::VornTraceLocation>::from_vec(std::move(trace));
  } else if constexpr (requires { T::count; }) {
    v.value = uint32_t(seed) % T::count;
  } else if constexpr (requires {
                         v.as_span();
                         v.begin();
                       }) {
    using E = std::remove_cvref_t<decltype(*v.begin())>;
    // Gives one to three elements, never none: seed 5 makes 5 % 3 + 1 = 3 items, filled from seeds
    // 5, 6 and 7.
    std::vector<E> items(size_t(seed % 3 + 1));
    for (size_t i = 0; i < items.size(); ++i) fill_value(items[i], seed + int(i));
    v = T::from_vec(std::move(items));
  } else if constexpr (std::is_same_v<T, vorn_base::types::Address>) {
    fill_value(v.hash, seed);
    fill_value(v.context, seed + 1);
  } else if constexpr (std::is_same_v<T, vorn_base::types::Fragment>) {
    v = {.flags = uint32_t(seed), .size_payload = uint32_t(seed) * 3, .size_content = uint64_t(seed) << 35};
  } else if constexpr (std::is_same_v<T, vorn_base::types::BranchPoint>) {
    fill_value(v.branch, seed);
    fill_value(v.revision, seed + 2);
  } else {
    fill(v, seed);
  }
}

template <class T>
void fill(T& v, int seed) {
  // Each field gets its own seed, so two swapped columns of one type show up as a difference: with
  // seed 2 the first fields get 62, 63 and 64.
  boost::pfr::for_each_field(v, [&](auto& f, auto i) { fill_value(f, seed * 31 + int(decltype(i)::value)); });
}

template <size_t... I>
std::vector<VornEvent> every_variant(int seed, std::index_sequence<I...>) {
  std::vector<VornEvent> out;
  (
      [&] {
        typename event::VornEventVariant<I>::type payload{};
        fill(payload, seed + int(I));
        out.push_back(VornEvent::make<I>(std::move(payload)));
      }(),
      ...);
  return out;
}

// Compares payloads only once the indexes agree, so both get_if calls in the matching step refer
// to the variant held; the other steps dereference nothing.
template <size_t... I>
bool same(const VornEvent& a, const VornEvent& b, std::index_sequence<I...>) {
  if (a.index() != b.index()) return false;
  bool equal = false;
  ((a.index() == I ? (equal = *a.get_if<I>() == *b.get_if<I>(), 0) : 0), ...);
  return equal;
}

TEST(EncodingEvents, EveryVariantRoundTrips) {
  constexpr auto kAll = std::make_index_sequence<VornEvent::kVariantCount>();
  // Two of each, interleaved, so that every column holds more than one value.
  std::vector<VornEvent> events = every_variant(1, kAll);
  // Seeds from 1000 up do not meet the first set's 1 to 243, so the two events of a variant start
  // from different seeds, and handing them back in the wrong order can be seen.
  auto more = every_variant(1000, kAll);
  for (auto& e : more) events.push_back(std::move(e));
  ASSERT_EQ(events.size(), 2 * VornEvent::kVariantCount);

  const Out wire = encode_events(events);
  auto back = decode_events(wire);
  ASSERT_TRUE(back) << to_string(back.error());
  ASSERT_EQ(back->size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(same(events[i], (*back)[i], kAll)) << "event " << i << " variant " << events[i].index();
  }
}

// A batch of one event whose index byte is 243, the first value past the valid 0 to 242.
TEST(EncodingEvents, VariantIndex243IsRejected) {
  Out batch{1, 243};
  auto r = decode_events(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeError::InvalidVariant);
}

TEST(EncodingEvents, NoPartialResults) {
  std::vector<VornEvent> events;
  events.push_back(VornEvent::make<0>(event::VornEvent0Data{.f0 = 7}));
  events.push_back(VornEvent::make<0>(event::VornEvent0Data{.f0 = 8}));
  Out wire = encode_events(events);
  ASSERT_TRUE(decode_events(wire));
  wire.pop_back();
  auto cut = decode_events(wire);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), DecodeError::Truncated);
  // The first zero fills the place of the byte removed above; the second is one more than the
  // batch needs, which must fail as well.
  wire.push_back(0);
  wire.push_back(0);
  auto longer = decode_events(wire);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), DecodeError::TrailingBytes);
}

}  // namespace
}  // namespace vorn_revision::interface::encoding
