/*
 * Turns identifiers and fragment headers into hexadecimal text and fixed byte layouts, and back.
 * Digits are decoded in one place, decode_hex, whose FromHexError is passed up unchanged through
 * Hash, Context and Address. Raw bytes take a more lenient path: from_bytes yields zero for a
 * short buffer where parse returns an error. Fragment headers are packed by the little-endian
 * helpers. Nothing here keeps state between calls.
 */
#include "vorn-base/src/types.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "vorn-error-set/src/location.h"

namespace vorn_base::types {

namespace {

// Gives -1 for anything that is not a digit, bytes above 0x7f included, so callers test for a
// negative result; 'F' gives 15.
int hex_value(char ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool all_zero(std::span<const uint8_t> bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Copies N bytes or none: a 31-byte buffer leaves a 32-byte out as it was, which for the callers
// here means all zeros, because Hash and Context start zeroed.
template <size_t N>
void copy_if_long_enough(std::array<uint8_t, N>& out, std::span<const uint8_t> buf) noexcept {
  if (buf.size() >= N) std::memcpy(out.data(), buf.data(), N);
}

// Shifting puts the lowest byte first whatever the machine's byte order: 0x40000 is stored as 00
// 00 04 00.
void put_u32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) noexcept {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// --- hexadecimal -------------------------------------------------------------

void FromHexError::display(std::string& out) const {
  switch (kind) {
    case Kind::InvalidHexCharacter:
      out += "Invalid character ";
      vorn_error_set::location::append_debug_char(out, c);
      out += " at position ";
      vorn_error_set::location::append_decimal(out, index);
      return;
    case Kind::OddLength: out += "Odd number of digits"; return;
    case Kind::InvalidStringLength: out += "Invalid string length"; return;
  }
}

std::string FromHexError::to_string() const {
  std::string out;
  display(out);
  return out;
}

void FromHexError::debug(std::string& out) const {
  switch (kind) {
    case Kind::InvalidHexCharacter:
      out += "InvalidHexCharacter { c: ";
      vorn_error_set::location::append_debug_char(out, c);
      out += ", index: ";
      vorn_error_set::location::append_decimal(out, index);
      out += " }";
      return;
    case Kind::OddLength: out += "OddLength"; return;
    case Kind::InvalidStringLength: out += "InvalidStringLength"; return;
  }
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  size_t at = out.size();
  // Grows once and then writes by index after whatever out already held. A byte 0x0f becomes "0f",
  // so leading zeros survive.
  out.resize(at + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out[at++] = digits[b >> 4];
    out[at++] = digits[b & 15];
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

// Writes into out as it goes, so a bad digit at position 10 leaves the first five bytes already
// written. Use out only on success.
std::expected<void, FromHexError> decode_hex(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return std::unexpected(FromHexError::odd_length());
  if (text.size() / 2 != out.size()) return std::unexpected(FromHexError::invalid_length());
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    // The cast to uint8_t comes before widening to char32_t; where char is signed, byte 0xC3 would
    // otherwise turn into 0xFFFFFFC3 in the error.
    if (hi < 0) return std::unexpected(FromHexError::invalid_character(static_cast<uint8_t>(text[2 * i]), 2 * i));
    int lo = hex_value(text[2 * i + 1]);
    if (lo < 0)
      return std::unexpected(FromHexError::invalid_character(static_cast<uint8_t>(text[2 * i + 1]), 2 * i + 1));
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return {};
}

// --- identifiers -----------------------------------------------------------------

bool Hash::is_zero() const noexcept { return all_zero(bytes); }

Hash Hash::from_bytes(std::span<const uint8_t> buf) noexcept {
  Hash h;
  copy_if_long_enough(h.bytes, buf);
  return h;
}

std::expected<Hash, FromHexError> Hash::parse(std::string_view text) {
  // Checked ahead of decode_hex, so 63 digits are reported as an invalid length and not as an odd
  // one. The local is dropped on error, so no half-decoded hash gets out.
  if (text.size() != 2 * SIZE) return std::unexpected(FromHexError::invalid_length());
  Hash h;
  if (auto r = decode_hex(text, h.bytes); !r) return std::unexpected(r.error());
  return h;
}

Bytes Hash::to_bytes() const { return Bytes::copy_from(bytes); }

bool Context::is_zero() const noexcept { return all_zero(bytes); }

Context Context::from_bytes(std::span<const uint8_t> buf) noexcept {
  Context c;
  copy_if_long_enough(c.bytes, buf);
  return c;
}

std::expected<Context, FromHexError> Context::parse(std::string_view text) {
  if (text.size() != 2 * SIZE) return std::unexpected(FromHexError::invalid_length());
  Context c;
  if (auto r = decode_hex(text, c.bytes); !r) return std::unexpected(r.error());
  return c;
}

bool Partition::is_zero() const noexcept { return all_zero(bytes); }

// With no dash the whole text must be a hash. With one dash both pieces must be full length, so a
// trailing dash fails on the empty context. A bad digit's index counts from the start of its own
// piece: the first context digit is position 0, not 65.
std::expected<Address, FromHexError> Address::parse(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto hash = Hash::parse(text);
    if (!hash) return std::unexpected(hash.error());
    return Address{*hash, Context::zero()};
  }
  std::string_view hash_text = text.substr(0, dash);
  std::string_view context_text = text.substr(dash + 1);
  // Three or more pieces: refused without looking at them.
  if (context_text.find('-') != std::string_view::npos) return std::unexpected(FromHexError::invalid_length());
  auto hash = Hash::parse(hash_text);
  if (!hash) return std::unexpected(hash.error());
  auto context = Context::parse(context_text);
  if (!context) return std::unexpected(context.error());
  return Address{*hash, *context};
}

Address Address::from_parts(std::span<const uint8_t> hash_bytes, std::span<const uint8_t> context_bytes) noexcept {
  return Address{Hash::from_bytes(hash_bytes), Context::from_bytes(context_bytes)};
}

std::array<uint8_t, Address::SIZE> Address::to_record() const noexcept {
  // Left uninitialised because the two copies fill it exactly: 32 hash bytes, then 16 context
  // bytes.
  std::array<uint8_t, SIZE> out;
  std::memcpy(out.data(), hash.bytes.data(), Hash::SIZE);
  std::memcpy(out.data() + Hash::SIZE, context.bytes.data(), Context::SIZE);
  return out;
}

Address Address::from_record(std::span<const uint8_t, SIZE> record) noexcept {
  Address a;
  std::memcpy(a.hash.bytes.data(), record.data(), Hash::SIZE);
  std::memcpy(a.context.bytes.data(), record.data() + Hash::SIZE, Context::SIZE);
  return a;
}

void Address::display(std::string& out) const {
  append_hex(out, hash.bytes);
  out += '-';
  append_hex(out, context.bytes);
}

std::string Address::to_string() const {
  std::string out;
  out.reserve(2 * SIZE + 1);
  display(out);
  return out;
}

void BranchPoint::debug(std::string& out) const {
  out += "BranchPoint { branch: ";
  branch.display(out);
  out += ", revision: ";
  revision.display(out);
  out += " }";
}

std::string BranchPoint::debug_string() const {
  std::string out;
  debug(out);
  return out;
}

// XXH3 without a seed, so equal bytes hash alike in every run. It spreads table keys and is not a
// cryptographic digest.
size_t hash_id_bytes(const void* data, size_t size) noexcept { return static_cast<size_t>(XXH3_64bits(data, size)); }

// --- fragments -------------------------------------------------------------------

std::array<uint8_t, Fragment::RAW_SIZE> Fragment::to_raw() const noexcept {
  std::array<uint8_t, RAW_SIZE> raw;
  put_u32(raw.data(), flags);
  put_u32(raw.data() + 4, size_payload);
  put_u64(raw.data() + 8, size_content);
  return raw;
}

Fragment Fragment::from_raw(std::span<const uint8_t, RAW_SIZE> raw) noexcept {
  return Fragment{get_u32(raw.data()), get_u32(raw.data() + 4), get_u64(raw.data() + 8)};
}

void Fragment::debug(std::string& out) const {
  using vorn_error_set::location::append_decimal;
  out += "Fragment { flags: ";
  append_decimal(out, flags);
  out += ", size_payload: ";
  append_decimal(out, size_payload);
  out += ", size_content: ";
  append_decimal(out, size_content);
  out += " }";
}

std::string Fragment::debug_string() const {
  std::string out;
  debug(out);
  return out;
}

// The messages are string literals, so the returned view stays valid. Limits are inclusive: a
// payload of 0x40000 bytes passes and 0x40001 fails, and size_content may equal size_payload.
std::expected<void, std::string_view> validate_fragment_response(const Fragment& f) noexcept {
  if (f.size_payload == 0) return std::unexpected("fragment response has size_payload == 0");
  if (f.size_payload > FRAGMENT_SIZE_THRESHOLD)
    return std::unexpected("fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD");
  if (f.size_content < f.size_payload) return std::unexpected("fragment response size_payload exceeds size_content");
  // Bit 0 lies outside COMPRESSION_MASK, so a plain list (0x1) passes while a list marked as ZSTD
  // (0x9) is refused. Only a list may stand for more than 0x40000 content bytes, since its payload
  // holds references and not the content itself.
  bool list = (f.flags & Fragment::FLAG_LIST) != 0;
  if (list && (f.flags & Fragment::COMPRESSION_MASK) != 0)
    return std::unexpected("fragment response has both fragmented and compressed flags set");
  if (!list && f.size_content > FRAGMENT_SIZE_THRESHOLD)
    return std::unexpected("non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD");
  return {};
}

std::pair<uint64_t, uint64_t> fragment_entry_window(std::span<const FragmentReference> entries, size_t i,
                                                    uint64_t size_content) noexcept {
  // With offsets 0 and 100 and a size_content of 250, entry 0 covers [0, 100) and entry 1 covers
  // [100, 250). The caller must pass a valid i and ascending offsets.
  uint64_t end = i + 1 < entries.size() ? entries[i + 1].offset_content : size_content;
  return {entries[i].offset_content, end};
}

}  // namespace vorn_base::types
