// Load counters of an immutable store: how many pack file bytes and bucket
// entries its loaders have brought into memory since it was opened or last
// refreshed. Shared by reference count between the store, its groups' pack
// stores and its bucket loads.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn_storage::maintenance {

class GcCounters {
 public:
  // Bytes of pack files loaded.
  std::atomic<uint64_t> loaded_size{0};
  // Bucket entries loaded.
  std::atomic<uint64_t> loaded_fragments{0};

  void add_loaded_size(uint64_t bytes) noexcept { loaded_size.fetch_add(bytes, std::memory_order_relaxed); }
  void add_loaded_fragments(uint64_t count) noexcept { loaded_fragments.fetch_add(count, std::memory_order_relaxed); }
};

}  // namespace vorn_storage::maintenance
