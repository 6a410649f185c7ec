// Background maintenance of an immutable store: the evictor and the
// compactor that `spawn_gc` starts (each a sleep-and-step loop holding only a
// weak reference, ending once the store is gone), one complete maintenance
// pass `gc` (evict, then compact until done) reporting to a `GcEventSink`, and
// the load counters whose thresholds start such a pass.
//
//   maintenance::spawn_gc(store, GcOptions{.max_capacity = 2'000'000, .max_size = 8ull << 30});
//   co_await maintenance::gc(store, capacity, max_size, /*flag=*/true, sink);
//
// The loops sleep on the toolkit's clock, so tests drive them with a
// ManualClock. The store serialises the loops, passes and explicit calls
// (one eviction and one compaction step at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace vorn_storage::immutable_store {
class ImmutableStore;
}

namespace vorn_storage::maintenance {

// Receives the progress of evictions and compactions; implemented by whoever
// runs the command that maintains the store.
class GcEventSink {
 public:
  virtual ~GcEventSink() = default;
  // The capacity of a count eviction that found work.
  virtual void eviction_begin(uint64_t capacity) = 0;
  // Entries removed from one bucket.
  virtual void eviction_progress(uint64_t removed) = 0;
  // Entries removed in total.
  virtual void eviction_end(uint64_t removed) = 0;
  // The size limit of a compaction step.
  virtual void compaction_begin(uint64_t max_size) = 0;
  // Dead bytes a group compaction gave back.
  virtual void compaction_progress(uint64_t reclaimed) = 0;
  // The step's progress count at its end.
  virtual void compaction_end(uint64_t progress) = 0;
};

struct GcOptions {
  std::optional<uint64_t> max_capacity;                      // fragments; absent or 0: no evictor
  std::optional<uint64_t> max_size;                          // pack file bytes; absent or 0: no compactor
  std::optional<std::chrono::nanoseconds> eviction_delay;    // absent: 10 s
  std::optional<std::chrono::nanoseconds> compaction_delay;  // absent: one day
};

// The evictor never works towards fewer fragments than this.
inline constexpr uint64_t MIN_EVICTION_CAPACITY = 1048576;
inline constexpr std::chrono::seconds DEFAULT_EVICTION_DELAY{10};
inline constexpr std::chrono::seconds DEFAULT_COMPACTION_DELAY{86400};

// Load counters of an immutable store: how many pack file bytes and bucket
// entries its loaders have brought into memory since it was opened or last
// refreshed. Shared by reference count between the store, its groups' pack
// stores and its bucket loads. Crossing a threshold starts one maintenance
// pass; each trigger fires at most once in the life of the counters.
class GcCounters : public std::enable_shared_from_this<GcCounters> {
 public:
  // Bytes of pack files loaded.
  std::atomic<uint64_t> loaded_size{0};
  // Bucket entries loaded.
  std::atomic<uint64_t> loaded_fragments{0};
  // 0 turns a trigger off (and loads reported to it are not counted).
  std::atomic<uint64_t> size_threshold{0};
  std::atomic<uint64_t> fragment_threshold{0};
  // Handed to the pass as its flag.
  std::atomic<bool> flag{false};
  std::atomic<bool> size_fired{false};
  std::atomic<bool> fragments_fired{false};

  void add_loaded_size(uint64_t bytes);
  void add_loaded_fragments(uint64_t count);
  // Sets the store the triggers maintain, once.
  void set_store(std::weak_ptr<immutable_store::ImmutableStore> store);
  // Starts one pass in the background: the size trigger compacts to the size
  // threshold, the fragment trigger evicts to the fragment threshold.
  static void fire(std::shared_ptr<GcCounters> counters, bool size_trigger);

 private:
  std::once_flag store_once_;
  std::weak_ptr<immutable_store::ImmutableStore> store_;  // set at most once, through store_once_
  std::atomic<bool> store_set_{false};
};

// Starts the evictor (max_capacity present and not 0) and the compactor
// (max_size present and not 0) on the shared runtime, in the caller's context.
void spawn_gc(std::shared_ptr<immutable_store::ImmutableStore> store, GcOptions options);

// One maintenance pass: evict to `capacity` (0: no eviction), then compact
// towards `max_size` (0: no compaction) step by step until done or failed.
// `flag` forces the pass's writes to stable storage.
boost::asio::awaitable<void> gc(std::shared_ptr<immutable_store::ImmutableStore> store, uint64_t capacity,
                                uint64_t max_size, bool flag, std::shared_ptr<GcEventSink> sink);

}  // namespace vorn_storage::maintenance
