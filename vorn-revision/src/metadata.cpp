/*
 * Holds key-value metadata in one flat byte buffer, which is also the form that is stored. After
 * an 8-byte header come the entries, each with key length, value length and type tag followed by
 * the key and value bytes, and lookups walk them from the front. The typed setters funnel into one
 * general setter that keeps keys unique, and the typed getters fetch raw bytes and convert them by
 * length or, for strings, by UTF-8 validity. Reading from the store checks the whole buffer before
 * an object is built from it. An empty buffer means no metadata and is written as the zero hash
 * without touching the store.
 */
#include "vorn-revision/src/metadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/interface.h"

namespace vorn_revision::metadata {

namespace {

// The default argument is evaluated at the call, so the error carries the location of the
// converter that failed rather than of this helper.
MetadataError mismatch(std::source_location at = std::source_location::current()) {
  return MetadataError::internal("metadata type mismatch", at);
}

// The header is magic and version, four bytes each; an entry header is key length, value length
// and type tag at offsets 0, 4 and 8.
constexpr size_t kHeader = 8;
constexpr size_t kEntryHeader = 12;
constexpr size_t kReserveStep = 4000;

// Copies instead of casting the pointer, because keys and values of arbitrary length leave later
// entries unaligned.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

MetadataError missing_key(std::source_location at = std::source_location::current()) {
  return MetadataError(vorn_base::error::FileNotFound{"metadata key"}, at);
}

// The keys a record never takes over from the one it inherits from.
constexpr std::array<std::string_view, 9> kNotInherited{"message",       "timestamp",     "branch",
                                                        "committed-by",  "merged-by",     "cherry-picked-from",
                                                        "reverted-from", "restored-from", "fast-forward-merge"};

}  // namespace

// Reserving changes only the capacity. The buffer still counts as empty, and set writes the header
// when the first entry arrives.
Metadata::Metadata() { buffer_.reserve(65536); }

// Returns the offset of the entry's header, not of its value. The walk is linear and stops with
// nullopt at an entry that runs past the end. With a 5-byte key and a 4-byte value at offset 8,
// the next entry starts at 8 + 12 + 5 + 4 = 29.
std::optional<size_t> Metadata::find(std::string_view key) const {
  if (buffer_.size() < kHeader) return std::nullopt;
  size_t at = kHeader;
  while (at + kEntryHeader <= buffer_.size()) {
    const uint32_t k = load_u32(buffer_.data() + at);
    const uint32_t v = load_u32(buffer_.data() + at + 4);
    // The lengths are widened before adding, since two 32-bit lengths could wrap in 32-bit
    // arithmetic and pass the check below.
    const size_t end = at + kEntryHeader + size_t{k} + size_t{v};
    if (end > buffer_.size()) return std::nullopt;
    if (k == key.size() && std::memcmp(buffer_.data() + at + kEntryHeader, key.data(), k) == 0) return at;
    at = end;
  }
  return std::nullopt;
}

// Replaces the entry of an existing key or appends a new one, so a key occurs once in a buffer
// built by this method. The spans handed out by get point into the same buffer, and a call here
// may overwrite, shift or reallocate what they show.
std::expected<void, MetadataError> Metadata::set(std::string_view key, std::span<const uint8_t> value, uint32_t type) {
  // Counts the file header too, so the test asks whether this entry would fit if it were the only
  // one. The sum of all entries is checked later, in serialize_with_tracker.
  const size_t needed = key.size() + value.size() + kEntryHeader + kHeader;
  if (needed > METADATA_MAX_SIZE) {
    return std::unexpected(MetadataError(vorn_base::error::Oversized{
        "metadata entry needing " + std::to_string(needed) + " bytes exceeds the whole " +
        std::to_string(METADATA_MAX_SIZE) +
        " byte metadata limit; store large values as separate blobs and reference them via hash"}));
  }
  if (buffer_.empty()) {
    buffer_.reserve(buffer_.size() + kReserveStep);
    append_u32(buffer_, METADATA_MAGIC);
    append_u32(buffer_, METADATA_VERSION);
  }
  if (auto at = find(key)) {
    const uint32_t k = load_u32(buffer_.data() + *at);
    const uint32_t v = load_u32(buffer_.data() + *at + 4);
    // A value of the same length is overwritten in place together with its tag, so the entry keeps
    // its position.
    if (v == value.size()) {
      std::memcpy(buffer_.data() + *at + 8, &type, 4);
      if (!value.empty()) std::memcpy(buffer_.data() + *at + kEntryHeader + k, value.data(), value.size());
      return {};
    }
    // A different length removes the old entry, and the code below appends the new one at the end.
    // Changing a 5-byte key from "main" to "feature" erases 12 + 5 + 4 = 21 bytes and appends 12 +
    // 5 + 7 = 24, so the order of entries, and with it the serialized bytes, can change.
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(*at);
    buffer_.erase(first, first + static_cast<std::ptrdiff_t>(kEntryHeader + k + v));
  }
  const size_t entry = key.size() + value.size() + kEntryHeader;
  // Grows by at least kReserveStep so that small entries do not reallocate one by one: a 30-byte
  // entry asks for 4000 more bytes, a 5000-byte entry for 5000.
  if (buffer_.capacity() - buffer_.size() < entry) buffer_.reserve(buffer_.size() + std::max(entry, kReserveStep));
  append_u32(buffer_, static_cast<uint32_t>(key.size()));
  append_u32(buffer_, static_cast<uint32_t>(value.size()));
  append_u32(buffer_, type);
  buffer_.insert(buffer_.end(), key.begin(), key.end());
  buffer_.insert(buffer_.end(), value.begin(), value.end());
  return {};
}

// Tag 1 marks an address. The tags given by these setters are stored with the entry and come back
// through get_typed, so changing one changes how existing records are read.
std::expected<void, MetadataError> Metadata::set_address(std::string_view key, const vorn_base::types::Address& value) {
  const auto record = value.to_record();
  return set(key, record, 1);
}

std::expected<void, MetadataError> Metadata::set_bool(std::string_view key, bool value) {
  const uint8_t b = value ? 1 : 0;
  return set(key, std::span<const uint8_t>(&b, 1), 2);
}

std::expected<void, MetadataError> Metadata::set_context(std::string_view key, const vorn_base::types::Context& value) {
  return set(key, value.bytes, 3);
}

std::expected<void, MetadataError> Metadata::set_hash(std::string_view key, const vorn_base::types::Hash& value) {
  return set(key, value.bytes, 4);
}

// Fixes the byte order to little-endian independent of the host, as to_u64 expects: 258 is stored
// as 02 01 followed by six zero bytes.
std::expected<void, MetadataError> Metadata::set_u64(std::string_view key, uint64_t value) {
  uint8_t b[8];
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return set(key, b, 5);
}

std::expected<void, MetadataError> Metadata::set_string(std::string_view key, std::string_view value) {
  return set(key, as_bytes(value), 6);
}

std::expected<void, MetadataError> Metadata::set_binary(std::string_view key, std::span<const uint8_t> value) {
  return set(key, value, 255);
}

std::expected<void, MetadataError> Metadata::set_branch(const vorn_base::types::Context& branch) {
  return set_context("branch", branch);
}

// The span points into this object's buffer and is valid only while the object lives and is not
// changed. A missing key is an error, whereas a present key with an empty value gives an empty
// span.
std::expected<std::span<const uint8_t>, MetadataError> Metadata::get(std::string_view key) const {
  auto at = find(key);
  if (!at) return std::unexpected(missing_key());
  const uint32_t k = load_u32(buffer_.data() + *at);
  const uint32_t v = load_u32(buffer_.data() + *at + 4);
  return std::span<const uint8_t>(buffer_.data() + *at + kEntryHeader + k, v);
}

// Unlike get, this also fails when the key exists but its stored tag has no matching metadata
// type.
std::expected<std::pair<std::span<const uint8_t>, interface::VornMetadataType>, MetadataError> Metadata::get_typed(
    std::string_view key) const {
  auto at = find(key);
  if (!at) return std::unexpected(missing_key());
  const uint32_t k = load_u32(buffer_.data() + *at);
  const uint32_t v = load_u32(buffer_.data() + *at + 4);
  auto type = interface::metadata_type_from_u32(load_u32(buffer_.data() + *at + 8));
  if (!type) return std::unexpected(std::move(type).error());
  return std::pair{std::span<const uint8_t>(buffer_.data() + *at + kEntryHeader + k, v), *type};
}

// Goes by the value's length and does not look at the stored tag, as do the getters below except
// get_string, which tests for UTF-8. An absent key and a value of the wrong shape give different
// errors.
std::expected<uint64_t, MetadataError> Metadata::get_u64(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(std::move(value).error());
  return to_u64(*value);
}

std::expected<std::string, MetadataError> Metadata::get_string(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(std::move(value).error());
  return to_string(*value);
}

std::expected<vorn_base::types::Context, MetadataError> Metadata::get_context(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(std::move(value).error());
  return to_context(*value);
}

std::expected<bool, MetadataError> Metadata::get_bool(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(std::move(value).error());
  return to_bool(*value);
}

std::expected<vorn_base::types::Hash, MetadataError> Metadata::get_hash(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(std::move(value).error());
  return to_hash(*value);
}

// Filters the entries in place and returns how many were dropped. Without `allowed` only the fixed
// list and invalid keys are removed; with it a key must also be listed, so an empty list drops
// everything. Listing a key that is never inherited does not keep it.
size_t Metadata::retain_inherited(const std::optional<std::vector<std::string>>& allowed) {
  if (buffer_.empty()) return 0;
  size_t removed = 0;
  size_t read = kHeader;
  // `write` trails `read` and marks the end of the kept entries. If the first entry takes 24 bytes
  // and is dropped, `read` goes to 32 while `write` stays at 8, and the next kept entry moves down
  // by 24 bytes.
  size_t write = kHeader;
  while (read < buffer_.size()) {
    if (read + kEntryHeader > buffer_.size()) break;
    const uint32_t k = load_u32(buffer_.data() + read);
    const uint32_t v = load_u32(buffer_.data() + read + 4);
    const size_t size = kEntryHeader + size_t{k} + size_t{v};
    // A trailing entry that runs past the end is dropped with the walk.
    if (read + size > buffer_.size()) break;
    std::string_view key(reinterpret_cast<const char*>(buffer_.data() + read + kEntryHeader), k);
    bool drop = !vorn_base::text::is_valid_utf8(key) ||
                std::find(kNotInherited.begin(), kNotInherited.end(), key) != kNotInherited.end() ||
                (allowed && std::find(allowed->begin(), allowed->end(), key) == allowed->end());
    if (drop) {
      ++removed;
    } else {
      // memmove is required because source and target overlap when an entry is longer than the gap
      // in front of it.
      if (write != read) std::memmove(buffer_.data() + write, buffer_.data() + read, size);
      write += size;
    }
    read += size;
  }
  // With no entry left the header goes as well, so the result is truly empty and serializes to the
  // zero hash.
  buffer_.resize(write == kHeader ? 0 : write);
  return removed;
}

// Accepts an empty buffer, or a valid header followed by entries that end exactly at the last
// byte. It checks the framing only: tags, duplicate keys and the encoding of keys are not looked
// at.
std::expected<void, MetadataError> Metadata::check_buffer(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() < kHeader || load_u32(bytes.data()) != METADATA_MAGIC ||
      load_u32(bytes.data() + 4) != METADATA_VERSION) {
    return std::unexpected(MetadataError::internal("bad metadata header"));
  }
  size_t at = kHeader;
  while (at < bytes.size()) {
    if (bytes.size() - at < kEntryHeader) return std::unexpected(MetadataError::internal("truncated metadata entry"));
    const uint64_t k = load_u32(bytes.data() + at);
    const uint64_t v = load_u32(bytes.data() + at + 4);
    // The 64-bit sum cannot wrap, and the check above ensures the subtraction cannot go below
    // zero. In a 27-byte buffer the first entry may hold 27 - 8 - 12 = 7 bytes of key and value
    // together.
    if (k + v > bytes.size() - at - kEntryHeader) {
      return std::unexpected(MetadataError::internal("metadata entry overruns the buffer"));
    }
    at += kEntryHeader + k + v;
  }
  return {};
}

boost::asio::awaitable<std::expected<Metadata, MetadataError>> Metadata::deserialize(vorn_base::types::Hash hash,
                                                                                     SharedContext context) {
  auto options = immutable::state_read_options(*context);
  // Puts the same limit on reading that serialize_with_tracker enforces on writing.
  options.max_content_size = METADATA_MAX_SIZE;
  auto op = immutable::read(context, vorn_base::types::Address{hash, vorn_base::types::Context::zero()}, options);
  auto got = co_await std::move(op);
  if (!got) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<MetadataError>(std::move(got).error(), "reading metadata"));
  }
  // Must come before the object is built, since retain_inherited and the getters rely on the
  // header being there.
  auto checked = check_buffer(got->span());
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return Metadata(std::vector<uint8_t>(got->span().begin(), got->span().end()));
}

boost::asio::awaitable<std::expected<vorn_base::types::Hash, MetadataError>> Metadata::serialize(
    const Metadata& value, SharedContext context) {
  auto op = serialize_with_tracker(value, std::move(context), nullptr);
  co_return co_await std::move(op);
}

// `value` is a reference and the awaitable starts only when awaited, so the caller must keep the
// object alive until then.
boost::asio::awaitable<std::expected<vorn_base::types::Hash, MetadataError>> Metadata::serialize_with_tracker(
    const Metadata& value, SharedContext context, std::shared_ptr<vorn_storage::write_tracker::WriteTracker> tracker) {
  if (value.buffer_.empty()) co_return vorn_base::types::Hash::zero();
  // set bounds single entries only, so many small ones can add up to more than the limit; this is
  // where the total is tested.
  if (value.buffer_.size() > METADATA_MAX_SIZE) {
    co_return std::unexpected(MetadataError(vorn_base::error::Oversized{
        "metadata size " + std::to_string(value.buffer_.size()) + " exceeds " + std::to_string(METADATA_MAX_SIZE) +
        " byte limit; store large values as separate blobs and reference them via hash"}));
  }
  auto bytes = vorn_base::types::Bytes::copy_from(value.buffer_);
  auto options = immutable::write_options_from_repository(*context);
  auto op = immutable::write_with_tracker(context, vorn_base::types::Context::zero(), std::move(bytes), options,
                                          std::move(tracker));
  auto written = co_await std::move(op);
  if (!written) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<MetadataError>(std::move(written).error(), "writing metadata"));
  }
  co_return written->hash;
}

// The exact size is tested first because the fixed-size first<>() has undefined behaviour on a
// shorter span.
std::expected<vorn_base::types::Address, MetadataError> Metadata::to_address(std::span<const uint8_t> value) {
  if (value.size() != vorn_base::types::Address::SIZE) return std::unexpected(mismatch());
  return vorn_base::types::Address::from_record(value.first<vorn_base::types::Address::SIZE>());
}

// Any nonzero byte counts as true, although set_bool writes only 0 or 1.
std::expected<bool, MetadataError> Metadata::to_bool(std::span<const uint8_t> value) {
  if (value.size() != 1) return std::unexpected(mismatch());
  return value[0] != 0;
}

std::expected<vorn_base::types::Context, MetadataError> Metadata::to_context(std::span<const uint8_t> value) {
  if (value.size() != vorn_base::types::Context::SIZE) return std::unexpected(mismatch());
  return vorn_base::types::Context::from_bytes(value);
}

std::expected<vorn_base::types::Hash, MetadataError> Metadata::to_hash(std::span<const uint8_t> value) {
  if (value.size() != vorn_base::types::Hash::SIZE) return std::unexpected(mismatch());
  return vorn_base::types::Hash::from_bytes(value);
}

// Each byte is widened before the shift, since shifting a promoted int by 32 or more would be
// undefined. The bytes 02 01 and six zeros give 2 + 256 = 258.
std::expected<uint64_t, MetadataError> Metadata::to_u64(std::span<const uint8_t> value) {
  if (value.size() != 8) return std::unexpected(mismatch());
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(value[i]) << (8 * i);
  return v;
}

// Returns an owned copy, so unlike the span from get the result survives later changes to the
// metadata.
std::expected<std::string, MetadataError> Metadata::to_string(std::span<const uint8_t> value) {
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!vorn_base::text::is_valid_utf8(text)) return std::unexpected(mismatch());
  return std::string(text);
}

}  // namespace vorn_revision::metadata
