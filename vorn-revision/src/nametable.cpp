/*
 * Rebuilds a stored name table and looks names up in it by linear probing. Deserialization reads
 * the root record, takes two hashes from it, fetches the entry and data buffers, and passes them
 * to from_buffers, which pads the entries to a listed capacity. A lookup finds a key in the
 * entries and follows its offset into the data. The slot's get does this work under a mutex and
 * keeps the result, so later callers share one table.
 */
#include "vorn-revision/src/nametable.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"

namespace vorn_revision::nametable {

namespace {

using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

// Copies the bytes because a position in a byte buffer need not be aligned for a u64. The value is
// taken in host byte order.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

boost::asio::awaitable<std::expected<std::vector<uint8_t>, immutable::ImmutableError>> read_blob(
    repository::context::SharedContext context, Hash hash, uint64_t limit) {
  // A zero hash stands for an absent buffer and yields an empty one without a read.
  if (hash.is_zero()) co_return std::vector<uint8_t>();
  auto options = immutable::state_read_options(*context);
  options.max_content_size = limit;
  auto op = immutable::read(context, Address{hash, Context::zero()}, options);
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return std::vector<uint8_t>(got->span().begin(), got->span().end());
}

}  // namespace

NameTable NameTable::empty() { return from_buffers(std::vector<uint8_t>(), std::vector<uint8_t>()); }

NameTable NameTable::from_buffers(std::vector<uint8_t> entries, std::vector<uint8_t> data) {
  NameTable table;
  const uint64_t count = entries.size() / 16;
  // The capacities ascend, so the first that fits is the smallest. For example, 4,000 entries grow
  // to 33,211, or 531,376 bytes. The zero padding reads as empty slots, and the final count
  // matters because load reduces keys modulo it.
  for (uint64_t capacity : NAME_TABLE_CAPACITIES) {
    if (capacity >= count) {
      entries.resize(capacity * 16, 0);
      break;
    }
  }
  table.entries_ = std::move(entries);
  table.data_ = std::move(data);
  return table;
}

boost::asio::awaitable<std::expected<NameTable, NameTableError>> NameTable::deserialize(
    Hash root, repository::context::SharedContext context) {
  // The root record is read whole: a blob of another length is no record.
  std::array<uint8_t, NAME_TABLE_STATE_SIZE> state{};
  // With a zero root the state stays all zero, so both hashes below are zero too and the result is
  // an empty table at the smallest capacity.
  if (!root.is_zero()) {
    auto options = immutable::state_read_options(*context);
    options.max_content_size = NAME_TABLE_STATE_SIZE;
    auto reading_state = immutable::read_into(context, Address{root, Context::zero()}, state, options);
    auto read_state = co_await std::move(reading_state);
    if (!read_state) {
      co_return std::unexpected(
          NameTableError::internal_with_context(std::move(read_state).error(), "deserializing name table"));
    }
  }
  // The entry buffer's hash fills bytes 16 to 47 of the record and the data buffer's hash bytes 64
  // to 95.
  const Hash entries_hash = Hash::from_bytes(std::span<const uint8_t>(state.data() + 16, 32));
  const Hash data_hash = Hash::from_bytes(std::span<const uint8_t>(state.data() + 64, 32));
  auto reading_entries = read_blob(context, entries_hash, NAME_TABLE_ENTRY_LIMIT);
  auto entries = co_await std::move(reading_entries);
  if (!entries) {
    co_return std::unexpected(
        forward_error_any<NameTableError>(std::move(entries).error(), "reading name table entry buffer"));
  }
  auto reading_data = read_blob(context, data_hash, NAME_TABLE_DATA_LIMIT);
  auto data = co_await std::move(reading_data);
  if (!data) {
    co_return std::unexpected(
        forward_error_any<NameTableError>(std::move(data).error(), "reading name table data buffer"));
  }
  co_return from_buffers(std::move(*entries), std::move(*data));
}

// Absence and each kind of bad data give the same empty string, so a caller cannot tell them
// apart.
std::string NameTable::load(uint64_t key) const {
  const uint64_t n = entry_count();
  if (n == 0) return std::string();
  // In a table of 3,943 entries, key 7,890 starts at slot 4 and moves on one slot at a time,
  // wrapping at the end.
  const uint64_t start = key % n;
  uint64_t i = start;
  for (;;) {
    const uint8_t* entry = entries_.data() + i * 16;
    const uint64_t k = load_u64(entry);
    if (k == key) {
      const uint64_t offset = load_u64(entry + 8);
      const uint64_t size = data_.size();
      // Subtracting from size avoids the wrap that offset + 4 could suffer for a huge stored
      // offset. With 10 data bytes and offset 3, the length field fits and leaves room for a name
      // of at most 3 bytes.
      if (offset > size || size - offset < 4) return std::string();
      uint32_t len;
      std::memcpy(&len, data_.data() + offset, 4);
      if (size - offset - 4 < len) return std::string();
      std::string_view name(reinterpret_cast<const char*>(data_.data() + offset + 4), len);
      if (!vorn_base::text::is_valid_utf8(name)) return std::string();
      return std::string(name);
    }
    // An empty slot ends the probe, since an inserted key would have been placed there at the
    // latest.
    if (k == 0) return std::string();
    i = i + 1 == n ? 0 : i + 1;
    // Back at the start, the whole table has been seen. Without this a full table lacking the key
    // would loop forever.
    if (i == start) return std::string();
  }
}

boost::asio::awaitable<std::expected<std::shared_ptr<const NameTable>, errors::StateErrors>> NameTableSlot::get(
    repository::context::SharedContext context) {
  // The guard is held across the load, so a caller arriving meanwhile waits and then finds table_
  // set.
  auto locking = load_mu_.lock();
  auto guard = co_await std::move(locking);
  if (table_) co_return table_;
  if (root_.is_zero()) {
    table_ = std::make_shared<const NameTable>(NameTable::empty());
    co_return table_;
  }
  auto loading = NameTable::deserialize(root_, context);
  auto loaded = co_await std::move(loading);
  // table_ stays null on failure, so the next call tries the load again.
  if (!loaded) {
    co_return std::unexpected(
        forward_error_any<errors::StateErrors>(std::move(loaded).error(), "Failed to deserialize name table"));
  }
  table_ = std::make_shared<const NameTable>(std::move(*loaded));
  co_return table_;
}

}  // namespace vorn_revision::nametable
