// The identifiers every stored byte is addressed by, and the header of every
// stored fragment.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn-base/src/types/bytes.h"

namespace vorn_base::types {

using bytes::Bytes;
using bytes::BytesMut;

static_assert(std::endian::native == std::endian::little, "records are read in place as little-endian");

// ---------------------------------------------------------------------------
// Hexadecimal text

// Why a text is not the hexadecimal form of a value.
struct FromHexError {
  enum class Kind : uint8_t { InvalidHexCharacter, OddLength, InvalidStringLength };

  Kind kind = Kind::InvalidStringLength;
  char32_t c = 0;    // InvalidHexCharacter: the offending byte, read as one character
  size_t index = 0;  // InvalidHexCharacter: its zero-based byte position

  static constexpr FromHexError invalid_character(char32_t c, size_t index) noexcept {
    return {Kind::InvalidHexCharacter, c, index};
  }
  static constexpr FromHexError odd_length() noexcept { return {Kind::OddLength, 0, 0}; }
  static constexpr FromHexError invalid_length() noexcept { return {Kind::InvalidStringLength, 0, 0}; }

  // "Invalid character 'g' at position 5", "Odd number of digits", "Invalid string length"
  void display(std::string& out) const;
  std::string to_string() const;
  void debug(std::string& out) const;
  bool operator==(const FromHexError&) const = default;
};

// Lower-case digits, two per byte, high nibble first.
void append_hex(std::string& out, std::span<const uint8_t> bytes);
std::string to_hex(std::span<const uint8_t> bytes);
// Decodes exactly out.size() bytes. Checks, in order: odd length, length, then
// every character (either case accepted).
[[nodiscard]] std::expected<void, FromHexError> decode_hex(std::string_view text, std::span<uint8_t> out);

// ---------------------------------------------------------------------------
// Identifiers

// A 32-byte content digest. The zero hash means "no content".
struct Hash {
  static constexpr size_t SIZE = 32;
  std::array<uint8_t, SIZE> bytes{};

  static constexpr Hash zero() noexcept { return {}; }
  bool is_zero() const noexcept;

  // The first 32 bytes of `buf`; the zero hash when it holds fewer. Never fails.
  static Hash from_bytes(std::span<const uint8_t> buf) noexcept;
  // Exactly 64 hexadecimal digits.
  [[nodiscard]] static std::expected<Hash, FromHexError> parse(std::string_view text);

  std::span<const uint8_t, SIZE> as_bytes() const noexcept { return bytes; }
  Bytes to_bytes() const;

  // 64 lower-case digits; the debug form is the same.
  void display(std::string& out) const { append_hex(out, bytes); }
  std::string to_string() const { return to_hex(bytes); }

  friend auto operator<=>(const Hash&, const Hash&) = default;
};

// A 16-byte scope. The zero context is the unscoped one.
struct Context {
  static constexpr size_t SIZE = 16;
  std::array<uint8_t, SIZE> bytes{};

  static constexpr Context zero() noexcept { return {}; }
  bool is_zero() const noexcept;

  // The first 16 bytes of `buf`; the zero context when it holds fewer.
  static Context from_bytes(std::span<const uint8_t> buf) noexcept;
  // Exactly 32 hexadecimal digits.
  [[nodiscard]] static std::expected<Context, FromHexError> parse(std::string_view text);

  std::span<const uint8_t, SIZE> as_bytes() const noexcept { return bytes; }

  void display(std::string& out) const { append_hex(out, bytes); }
  std::string to_string() const { return to_hex(bytes); }

  friend auto operator<=>(const Context&, const Context&) = default;
};

// The 16-byte identifier of a remote storage partition.
struct Partition {
  static constexpr size_t SIZE = 16;
  std::array<uint8_t, SIZE> bytes{};

  bool is_zero() const noexcept;
  std::span<const uint8_t, SIZE> as_bytes() const noexcept { return bytes; }

  void display(std::string& out) const { append_hex(out, bytes); }
  std::string to_string() const { return to_hex(bytes); }

  friend auto operator<=>(const Partition&, const Partition&) = default;
};

// A repository's context and its remote partition are the same 16 bytes.
constexpr Partition partition_of(const Context& context) noexcept { return Partition{context.bytes}; }
constexpr Context context_of(const Partition& partition) noexcept { return Context{partition.bytes}; }

// A hash with its context; 48 bytes, the hash first. Ordered by hash, then context.
struct Address {
  static constexpr size_t SIZE = 48;
  Hash hash;
  Context context;

  // "<hash>" or "<hash>-<context>"; a bare hash names the unscoped address.
  [[nodiscard]] static std::expected<Address, FromHexError> parse(std::string_view text);
  // From the two byte fields of a protocol message, each by the rules of
  // Hash::from_bytes and Context::from_bytes.
  static Address from_parts(std::span<const uint8_t> hash_bytes, std::span<const uint8_t> context_bytes) noexcept;

  // The raw 48-byte record.
  std::array<uint8_t, SIZE> to_record() const noexcept;
  static Address from_record(std::span<const uint8_t, SIZE> record) noexcept;

  // "<64 digits>-<32 digits>"; the context is always written.
  void display(std::string& out) const;
  std::string to_string() const;

  friend auto operator<=>(const Address&, const Address&) = default;
};

static_assert(sizeof(Hash) == 32 && sizeof(Context) == 16 && sizeof(Partition) == 16);
static_assert(sizeof(Address) == 48 && alignof(Address) == 1, "an address list is read in place from 48-byte records");
static_assert(std::is_trivially_copyable_v<Address> && std::is_standard_layout_v<Address>);

// A branch with a revision of it.
struct BranchPoint {
  Context branch;
  Hash revision;

  // BranchPoint { branch: <32 digits>, revision: <64 digits> }
  void debug(std::string& out) const;
  std::string debug_string() const;

  bool operator==(const BranchPoint&) const = default;
};

// The kind tag of a mutable-store key.
enum class KeyType : uint8_t {
  Untyped = 0,
  BranchMetadata = 1,
  BranchId = 2,
  BranchHead = 3,
  RepositoryMetadata = 4,
  RepositoryId = 5,
  InstanceMetadata = 6,
};
inline constexpr uint32_t KEY_TYPE_COUNT = 7;

// ---------------------------------------------------------------------------
// Fragments

// The largest payload a fragment may hold, and the largest content an unlisted
// fragment may stand for.
inline constexpr uint32_t FRAGMENT_SIZE_THRESHOLD = 0x40000;

// The header of one stored payload. Raw form: 16 bytes, little-endian, fields in order.
struct Fragment {
  static constexpr uint32_t FLAG_LIST = 0x1;  // payload is an array of FragmentReference
  static constexpr uint32_t FLAG_LZ4 = 0x2;
  static constexpr uint32_t FLAG_EBREL = 0x4;  // a codec this system refuses
  static constexpr uint32_t FLAG_ZSTD = 0x8;
  static constexpr uint32_t COMPRESSION_MASK = 0xfe;  // at most one of these bits is set
  static constexpr uint32_t SERVER_MANAGED_MASK = 0x100 | 0x200 | 0x200000;
  static constexpr uint32_t FLAG_PACKED = 0x100000;  // local store: payload held in a pack file
  static constexpr size_t RAW_SIZE = 16;

  uint32_t flags = 0;
  uint32_t size_payload = 0;  // payload bytes held (after compression)
  uint64_t size_content = 0;  // content bytes stood for (before compression; a list: all of it)

  std::array<uint8_t, RAW_SIZE> to_raw() const noexcept;
  static Fragment from_raw(std::span<const uint8_t, RAW_SIZE> raw) noexcept;

  // Fragment { flags: 1, size_payload: 40, size_content: 300000 }
  void debug(std::string& out) const;
  std::string debug_string() const;

  bool operator==(const Fragment&) const = default;
};

// A header travels with its payload; copying the pair shares the payload bytes.
using FragmentWithPayload = std::pair<Fragment, Bytes>;

// The check a remote storage client applies to every header a server sends:
// nothing when acceptable, else the first failing check's message.
[[nodiscard]] std::expected<void, std::string_view> validate_fragment_response(const Fragment& fragment) noexcept;

// One entry of a fragment list: the child's hash and where its content starts.
struct alignas(8) FragmentReference {
  static constexpr size_t SIZE = 40;
  Hash hash;
  uint64_t offset_content = 0;

  bool operator==(const FragmentReference&) const = default;
};
static_assert(sizeof(FragmentReference) == 40 && offsetof(FragmentReference, offset_content) == 32);
static_assert(std::is_trivially_copyable_v<FragmentReference> && std::is_standard_layout_v<FragmentReference>);

// The largest number of entries one list payload holds.
inline constexpr uint32_t FRAGMENT_LIST_MAX_ENTRIES = FRAGMENT_SIZE_THRESHOLD / FragmentReference::SIZE;

// The content bytes [first, second) that entry `i` covers: up to the next
// entry's offset, the last one up to the list's `size_content`.
std::pair<uint64_t, uint64_t> fragment_entry_window(std::span<const FragmentReference> entries, size_t i,
                                                    uint64_t size_content) noexcept;

// ---------------------------------------------------------------------------
// Binary message form
//
// The order in which the library's binary messages carry these values. A codec
// passes a visitor offering fixed_bytes(array&), variant_index(enum&, count),
// u32(uint32_t&) and u64(uint64_t&); the value is const when encoding.

template <class V, class T>
requires std::is_same_v<std::remove_const_t<T>, Hash> || std::is_same_v<std::remove_const_t<T>, Context> ||
    std::is_same_v<std::remove_const_t<T>, Partition>
void wire_fields(V& visitor, T& id) { visitor.fixed_bytes(id.bytes); }

template <class V, class T>
requires std::is_same_v<std::remove_const_t<T>, Address>
void wire_fields(V& visitor, T& address) {
  visitor.fixed_bytes(address.hash.bytes);
  visitor.fixed_bytes(address.context.bytes);
}

template <class V, class T>
requires std::is_same_v<std::remove_const_t<T>, KeyType>
void wire_fields(V& visitor, T& key_type) { visitor.variant_index(key_type, KEY_TYPE_COUNT); }

template <class V, class T>
requires std::is_same_v<std::remove_const_t<T>, Fragment>
void wire_fields(V& visitor, T& fragment) {
  visitor.u32(fragment.flags);
  visitor.u32(fragment.size_payload);
  visitor.u64(fragment.size_content);
}

// Hash maps key identifiers by all of their bytes.
size_t hash_id_bytes(const void* data, size_t size) noexcept;

}  // namespace vorn_base::types

template <>
struct std::hash<vorn_base::types::Hash> {
  size_t operator()(const vorn_base::types::Hash& h) const noexcept {
    return vorn_base::types::hash_id_bytes(h.bytes.data(), h.bytes.size());
  }
};
template <>
struct std::hash<vorn_base::types::Context> {
  size_t operator()(const vorn_base::types::Context& c) const noexcept {
    return vorn_base::types::hash_id_bytes(c.bytes.data(), c.bytes.size());
  }
};
template <>
struct std::hash<vorn_base::types::Partition> {
  size_t operator()(const vorn_base::types::Partition& p) const noexcept {
    return vorn_base::types::hash_id_bytes(p.bytes.data(), p.bytes.size());
  }
};
template <>
struct std::hash<vorn_base::types::Address> {
  size_t operator()(const vorn_base::types::Address& a) const noexcept {
    return vorn_base::types::hash_id_bytes(&a, sizeof a);
  }
};
