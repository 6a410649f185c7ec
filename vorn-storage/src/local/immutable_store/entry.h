// One entry of an immutable store bucket: the fragment's address, its
// partition and where its payload lies. The record is also the entry's file
// form (96 bytes, little-endian, fields in order), so a bucket's entry table
// is read and written as it lies in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "vorn-base/src/types.h"

namespace vorn_storage::local::immutable_store {

using vorn_base::types::Address;
using vorn_base::types::Partition;

// Store bits of an entry's flags, beside the fragment flags in the low byte.
inline constexpr uint32_t FLAG_TOMBSTONE = 0x100;         // obliterated; never served
inline constexpr uint32_t FLAG_COPIED = 0x40000;          // another store holds the content too
inline constexpr uint32_t FLAG_LOCAL_PAYLOAD = 0x100000;  // set exactly when pack_file is not 0
// Bits that belong to the entry itself and never come from an entry it shares a payload with.
inline constexpr uint32_t ENTRY_OWN_BITS = 0xC0000;
// Bits that travel with a payload to the entries that share it.
inline constexpr uint32_t PAYLOAD_BITS = 0x2303FF;

struct ImmutableData {
  uint32_t flags = 0;
  uint32_t size_payload = 0;
  uint64_t size_content = 0;
  uint32_t pack_offset = 0;
  uint32_t pack_file = 0;    // 0: no payload held locally
  uint64_t last_access = 0;  // whole seconds since the Unix epoch

  bool is_obliterated() const noexcept { return (flags & FLAG_TOMBSTONE) != 0; }
  bool has_local_payload() const noexcept { return pack_file != 0; }

  // Points this entry at `source`'s payload; its own bits, size_content and
  // last_access stay.
  void assign_deduplicated_payload(const ImmutableData& source) noexcept;
  // Takes over the content size and the payload of a copy source; with
  // `mark_copied` the entry is flagged as copied.
  void merge_from_copy_source(const ImmutableData& source, bool mark_copied) noexcept;

  // ImmutableData { flags: 1, size_payload: 2, size_content: 3, pack_offset: 4, pack_file: 5, last_access: 6 }
  void debug(std::string& out) const;
  std::string debug_string() const;
  bool operator==(const ImmutableData&) const = default;
};

// Readers stamp `last_access` while they share a bucket's lock, so anyone else
// reading it under that shared lock loads it atomically.
inline uint64_t shared_last_access(const ImmutableData& data) noexcept {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(data.last_access)).load(std::memory_order_relaxed);
}

struct ImmutableStoreEntry {
  Address address;
  Partition partition;
  ImmutableData data;

  // ImmutableStoreEntry { address: <hash>-<context>, partition: <32 digits>, data: ImmutableData { … } }
  void debug(std::string& out) const;
  bool operator==(const ImmutableStoreEntry&) const = default;
};

static_assert(sizeof(ImmutableData) == 32 && offsetof(ImmutableData, last_access) == 24);
static_assert(sizeof(ImmutableStoreEntry) == 96 && offsetof(ImmutableStoreEntry, data) == 64);
static_assert(std::is_trivially_copyable_v<ImmutableStoreEntry>);

}  // namespace vorn_storage::local::immutable_store
