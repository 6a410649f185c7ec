/*
 * Covers the fixed-size identifiers and the fragment records: their text forms, byte forms,
 * ordering and validation. Text parsing reports errors, whereas building from raw bytes falls back
 * to zero when the input is too short. Records are also read in place through typed views, which
 * ties their memory layout to the serialized bytes. Expected strings are exact, so a change in
 * wording or in the order of checks shows up here.
 */
#include "vorn-base/src/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorn-base/src/types/typed_bytes.h"

namespace {

using namespace vorn_base::types;

const std::string kHashHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
const std::string kContextHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Parentheses matter: with braces this would be a two-character string, code 32 followed by '0'.
const std::string kZeros32(32, '0');

// The "error: " prefix keeps a refusal from being confused with a parsed address.
std::string parse_result(std::string_view text) {
  auto a = Address::parse(text);
  return a ? a->to_string() : "error: " + a.error().to_string();
}

TEST(Hash, ZeroAndDisplay) {
  EXPECT_EQ(Hash::zero().to_string(), std::string(64, '0'));
  EXPECT_TRUE(Hash::zero().is_zero());
  // First, middle and last byte, so a test for zero that looks at only part of the hash would
  // fail.
  for (size_t i : {0u, 17u, 31u}) {
    Hash h;
    h.bytes[i] = 1;
    EXPECT_FALSE(h.is_zero()) << i;
  }
  auto h = Hash::parse(kHashHex);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bytes[0], 0x00);
  EXPECT_EQ(h->bytes[1], 0x11);
  EXPECT_EQ(h->bytes[31], 0x10);
  EXPECT_EQ(h->to_string(), kHashHex);
}

TEST(Hash, ParseErrors) {
  std::string upper = kHashHex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string g_at_5 = kHashHex;
  g_at_5[5] = 'g';
  // Length is checked before digits, so 63 digits are a length error here rather than an odd
  // count. The newline case has exactly 64 characters and so gets as far as the character check:
  // trailing whitespace is not trimmed, and it is escaped in the message.
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {upper, kHashHex},  // either case in, lower case out
      {kHashHex.substr(0, 63), "Invalid string length"},
      {kHashHex + "0", "Invalid string length"},
      {"", "Invalid string length"},
      {g_at_5, "Invalid character 'g' at position 5"},
      {std::string(63, '0') + "\n", "Invalid character '\\n' at position 63"},
  };
  for (const auto& c : cases) {
    auto h = Hash::parse(c.text);
    EXPECT_EQ(h ? h->to_string() : h.error().to_string(), c.result) << c.text;
  }
  // Calls the decoder directly, because Hash::parse refuses a wrong length first. Oddness wins
  // even though the empty output doesn't fit either.
  auto odd = decode_hex("abc", std::span<uint8_t>());
  EXPECT_EQ(odd.error().to_string(), "Odd number of digits");
  std::string debug;
  FromHexError::invalid_character(U'g', 5).debug(debug);
  EXPECT_EQ(debug, "InvalidHexCharacter { c: 'g', index: 5 }");
}

TEST(Context, ParseAndBytes) {
  auto c = Context::parse(kContextHex);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->to_string(), kContextHex);
  EXPECT_EQ(Context::parse(kHashHex).error().to_string(), "Invalid string length");
  // One byte short gives the zero context; one byte too many is accepted and the excess ignored.
  std::vector<uint8_t> fifteen(15, 7), seventeen(17, 7);
  EXPECT_TRUE(Context::from_bytes(fifteen).is_zero());
  EXPECT_EQ(Context::from_bytes(seventeen).bytes[15], 7);
}

TEST(Address, Parse) {
  std::string bad_context = kContextHex;
  bad_context[3] = 'z';
  std::string bad_hash = kHashHex;
  bad_hash[0] = 'x';
  // A trailing dash is not the same as a bare hash: it announces a context, and the empty piece
  // then fails on length. A second context is refused as well, not dropped.
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {kHashHex + "-" + kContextHex, kHashHex + "-" + kContextHex},
      {kHashHex, kHashHex + "-" + kZeros32},  // a bare hash is the unscoped address
      {kHashHex + "-" + kContextHex + "-" + kContextHex, "error: Invalid string length"},
      {kHashHex + "--", "error: Invalid string length"},
      {kHashHex + "-", "error: Invalid string length"},  // the empty context piece
      {"", "error: Invalid string length"},
      {"-" + kContextHex, "error: Invalid string length"},
      {kHashHex + "-" + bad_context, "error: Invalid character 'z' at position 3"},  // counted within the piece
      {bad_hash + "-" + bad_context, "error: Invalid character 'x' at position 0"},  // the hash fails first
  };
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.text), c.result) << c.text;
}

TEST(Hash, FromBytesNeverFails) {
  // 31 bytes are one too few for a hash, and 40 leave 8 to ignore. Numbering the long buffer by
  // index shows which bytes were taken.
  std::vector<uint8_t> short_buf(31, 9), long_buf(40);
  for (size_t i = 0; i < long_buf.size(); ++i) long_buf[i] = static_cast<uint8_t>(i);
  EXPECT_TRUE(Hash::from_bytes(short_buf).is_zero());
  Hash h = Hash::from_bytes(long_buf);
  EXPECT_EQ(h.bytes[0], 0);
  EXPECT_EQ(h.bytes[31], 31);
  EXPECT_EQ(h.to_bytes().size(), 32u);

  // The context takes its 16 bytes from index 20 on, so its first byte is 20.
  Address a = Address::from_parts(long_buf, std::span<const uint8_t>(long_buf).subspan(20));
  EXPECT_EQ(a.hash, h);
  EXPECT_EQ(a.context.bytes[0], 20);
  // The two parts are judged separately: a short hash becomes zero without making the call fail.
  EXPECT_TRUE(Address::from_parts(short_buf, long_buf).hash.is_zero());
}

TEST(Address, OrderingIsUnsignedHashThenContext) {
  auto make = [](uint8_t hash0, uint8_t ctx0) {
    Address a;
    a.hash.bytes[0] = hash0;
    a.context.bytes[0] = ctx0;
    return a;
  };
  // 0x80 against 0x7f catches a signed comparison, which would put 0x80 first. Context 0xff under
  // hash 0x01 shows that the context only decides between equal hashes.
  std::vector<Address> list = {make(0x80, 2), make(0x01, 0xff), make(0x80, 0x00), make(0x7f, 9), make(0x80, 2)};
  std::sort(list.begin(), list.end());
  // unique drops adjacent duplicates only, so it depends on the sort; five entries become four.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::vector<Address> want = {make(0x01, 0xff), make(0x7f, 9), make(0x80, 0), make(0x80, 2)};
  EXPECT_EQ(list, want);

  std::unordered_set<Address> set(list.begin(), list.end());
  set.insert(make(0x80, 2));
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(make(0x80, 0)));
  EXPECT_FALSE(set.contains(make(0x80, 1)));
}

TEST(Address, RecordsReadInPlace) {
  Address a = *Address::parse(kHashHex + "-" + kContextHex);
  Address b = *Address::parse(kHashHex);
  BytesMut buf;
  // Each record is 48 bytes, 32 of hash and 16 of context, so the second starts at offset 48. The
  // view points into `frozen`, which must stay alive while the list is used.
  buf.extend(a.to_record());
  buf.extend(b.to_record());
  Bytes frozen = std::move(buf).freeze();
  auto list = typed_bytes::TypedBytes<Address>::view(frozen);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  EXPECT_EQ(Address::from_record(std::span<const uint8_t, 48>(frozen.data() + 48, 48)), b);
}

TEST(BranchPoint, DebugForm) {
  BranchPoint bp{*Context::parse(kContextHex), *Hash::parse(kHashHex)};
  EXPECT_EQ(bp.debug_string(), "BranchPoint { branch: " + kContextHex + ", revision: " + kHashHex + " }");
}

TEST(Fragment, RawFormIsLittleEndian) {
  // Each field has its own byte order: 0x00100001 becomes 01 00 10 00, and the eight-byte size
  // runs from 08 down to 01. The fields take 4, 4 and 8 bytes.
  Fragment f{0x00100001, 0x28, 0x0102030405060708ull};
  auto raw = f.to_raw();
  const uint8_t want[16] = {0x01, 0x00, 0x10, 0x00, 0x28, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), want));
  EXPECT_EQ(Fragment::from_raw(raw), f);
  EXPECT_EQ(f.debug_string(), "Fragment { flags: 1048577, size_payload: 40, size_content: 72623859790382856 }");
}

TEST(Fragment, ValidateResponse) {
  const std::string ok = "ok";
  // The limit is 0x40000, inclusive. It binds the payload in every case, but the content size only
  // when flag 0x1 is absent, so a fragmented response may announce 2^40 bytes. Both 0x8 and 0x80
  // count as compressed and clash with 0x1. When payload and content are both too large, the
  // payload is named.
  struct Case {
    Fragment f;
    std::string result;
  } cases[] = {
      {{0, 0x40000, 0x40000}, ok},
      {{0, 0x40001, 0x40001}, "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{0, 0x40000, 0x40001}, "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{0x8, 100, 0x40001}, "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{0, 0, 0}, "fragment response has size_payload == 0"},
      {{0x1, 0, 1}, "fragment response has size_payload == 0"},
      {{0x1, 400, 1ull << 40}, ok},
      {{0x9, 400, 1ull << 40}, "fragment response has both fragmented and compressed flags set"},
      {{0x1 | 0x80, 400, 500}, "fragment response has both fragmented and compressed flags set"},
      {{0x1 | 0x100, 400, 1ull << 40}, ok},  // server bits are not this check's concern
      {{0x200000 | 0x10000, 10, 10}, ok},
      {{0, 10, 9}, "fragment response size_payload exceeds size_content"},
      {{0x8, 10, 9}, "fragment response size_payload exceeds size_content"},
  };
  for (const auto& c : cases) {
    auto r = validate_fragment_response(c.f);
    EXPECT_EQ(r ? ok : std::string(r.error()), c.result) << c.f.debug_string();
  }
}

TEST(FragmentReference, ListEntriesAndWindows) {
  // A payload of 0x40000 bytes, 262144, holds 6553 whole 40-byte entries with 24 bytes left over.
  EXPECT_EQ(FRAGMENT_LIST_MAX_ENTRIES, 6553u);
  // One 40-byte entry: its window runs to the list's content size.
  BytesMut one = typed_bytes::TypedBytesMut<FragmentReference>::with_count_capacity(1);
  std::vector<uint8_t> raw(40, 0xab);
  const uint8_t offset[8] = {0x10, 0x27, 0, 0, 0, 0, 0, 0};  // 10000, little-endian
  // The offset sits right after the 32 hash bytes; filling the rest with 0xab lets the check of
  // hash byte 31 catch a shifted boundary.
  std::copy(std::begin(offset), std::end(offset), raw.begin() + 32);
  one.extend(raw);
  Bytes frozen = std::move(one).freeze();
  auto entries = typed_bytes::TypedBytes<FragmentReference>::view(frozen);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].hash.bytes[31], 0xab);
  EXPECT_EQ(entries[0].offset_content, 10000u);
  EXPECT_EQ(fragment_entry_window(entries, 0, 30000), std::make_pair(uint64_t{10000}, uint64_t{30000}));

  // A window starts at its entry's offset and ends at the next one's: entry 1 covers 100 to 250.
  // The last entry has no successor and ends at the content size, 400.
  std::vector<FragmentReference> three = {{Hash{}, 0}, {Hash{}, 100}, {Hash{}, 250}};
  EXPECT_EQ(fragment_entry_window(three, 0, 400), std::make_pair(uint64_t{0}, uint64_t{100}));
  EXPECT_EQ(fragment_entry_window(three, 1, 400), std::make_pair(uint64_t{100}, uint64_t{250}));
  EXPECT_EQ(fragment_entry_window(three, 2, 400), std::make_pair(uint64_t{250}, uint64_t{400}));
}

}  // namespace
