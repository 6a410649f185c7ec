/*
 * Keeps a store within its limits by evicting down to a capacity and compacting down to a maximum
 * size, either in background loops or in one-off runs. The loops hold the store weakly, take a
 * strong reference for one pass at a time and end once the store is gone. One-off runs start when
 * load counters pass a threshold, and own the store until they finish. The counters can start a
 * run only after a store has been registered with them.
 */
#include "vorn-storage/src/maintenance.h"

#include <algorithm>

#include <fmt/format.h>
#include "platform/async/time.h"

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/gc_event.h"
#include "vorn-storage/src/immutable_store.h"

namespace vorn_storage::maintenance {

using vorn_base::log::Level;
using vorn_storage::immutable_store::ImmutableStore;

namespace {

constexpr std::string_view kMaintenanceLogTarget = "vorn_storage::maintenance";

// A zero or negative delay returns at once without touching the timer, so a loop given such an
// interval runs its passes back to back.
boost::asio::awaitable<void> pause(std::chrono::nanoseconds delay) {
  if (delay.count() <= 0) co_return;
  auto sleeping = platform::async::sleep(std::chrono::duration_cast<platform::async::Duration>(delay));
  co_await std::move(sleeping);
}

boost::asio::awaitable<void> evictor(std::weak_ptr<ImmutableStore> weak, uint64_t capacity,
                                     std::chrono::nanoseconds interval) {
  // Raises small requests to the minimum, so the periodic loop works with at least that capacity;
  // gc passes its capacity on unchanged.
  capacity = std::max(capacity, MIN_EVICTION_CAPACITY);
  VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store evictor enforcing max capacity of {}", capacity);
  for (;;) {
    auto sleeping = pause(interval);
    co_await std::move(sleeping);
    std::shared_ptr<ImmutableStore> store = weak.lock();
    if (!store) {
      VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store evictor exiting");
      co_return;
    }
    auto evicting = store->evict(store, capacity, false, nullptr);
    auto evicted = co_await std::move(evicting);
    store.reset();
    if (!evicted)
      VORN_LOG(Level::Error, kMaintenanceLogTarget, "Store evictor failed: {}", evicted.error().to_string());
  }
}

boost::asio::awaitable<void> compactor(std::weak_ptr<ImmutableStore> weak, uint64_t limit,
                                       std::chrono::nanoseconds interval) {
  VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store compactor enforcing max size of {}", limit);
  std::optional<uint64_t> resume;
  // A resume point left in the store lets the first pass start without waiting for the interval.
  // The scope ends before the loop, so no strong reference is held during the first pause.
  if (std::shared_ptr<ImmutableStore> store = weak.lock()) {
    auto reading = store->compact_resume_at(store);
    resume = co_await std::move(reading);
  }
  for (;;) {
    // The pause applies only between full compactions. While a resume point is set, the next step
    // follows immediately.
    if (!resume) {
      auto sleeping = pause(interval);
      co_await std::move(sleeping);
    }
    std::shared_ptr<ImmutableStore> store = weak.lock();
    if (!store) {
      VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store compactor exiting");
      co_return;
    }
    if (!resume) {
      auto reading = store->compact_resume_at(store);
      resume = co_await std::move(reading);
    }
    auto compacting = store->compact(store, limit, resume, false, nullptr);
    auto step = co_await std::move(compacting);
    store.reset();
    if (!step) {
      VORN_LOG(Level::Error, kMaintenanceLogTarget, "Store compactor failed: {}", step.error().to_string());
      // Clearing the position after a failure forces a pause, then a fresh read of the resume
      // point from the store, rather than an immediate retry.
      resume.reset();
    } else if (*step) {
      resume = **step;
      VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store compactor completed a step, now at {}", **step);
    } else {
      resume.reset();
      VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store compactor finished");
    }
  }
}

void spawn_in_context(boost::asio::awaitable<void> body) {
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  (void)vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
}

}  // namespace

void GcCounters::add_loaded_size(uint64_t bytes) {
  const uint64_t threshold = size_threshold.load(std::memory_order_relaxed);
  if (bytes == 0 || threshold == 0) return;
  // fetch_add returns the old value, so bytes is added again to get the total including this call.
  // With a threshold of 100 and 90 loaded, adding 10 gives 100 and does nothing; adding 1 more
  // gives 101 and goes on to the latch.
  const uint64_t total = loaded_size.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total <= threshold) return;
  bool expected = false;
  // Several threads can be past the threshold together; the exchange lets just one of them turn
  // the latch from false to true and fire.
  if (!size_fired.compare_exchange_strong(expected, true)) return;
  fire(shared_from_this(), true);
}

// Works like the size counter but with its own threshold and latch, and it triggers eviction
// instead of compaction. A zero threshold turns counting off.
void GcCounters::add_loaded_fragments(uint64_t count) {
  const uint64_t threshold = fragment_threshold.load(std::memory_order_relaxed);
  if (count == 0 || threshold == 0) return;
  const uint64_t total = loaded_fragments.fetch_add(count, std::memory_order_relaxed) + count;
  if (total <= threshold) return;
  bool expected = false;
  if (!fragments_fired.compare_exchange_strong(expected, true)) return;
  fire(shared_from_this(), false);
}

// The first call wins and later ones are ignored. The release store pairs with the acquire load in
// fire, so a thread that sees the flag set also sees the finished store_.
void GcCounters::set_store(std::weak_ptr<ImmutableStore> store) {
  std::call_once(store_once_, [&] {
    store_ = std::move(store);
    store_set_.store(true, std::memory_order_release);
  });
}

void GcCounters::fire(std::shared_ptr<GcCounters> counters, bool size_trigger) {
  if (!counters->store_set_.load(std::memory_order_acquire)) return;
  std::shared_ptr<ImmutableStore> store = counters->store_.lock();
  if (!store) return;
  // Zero makes gc skip that half: a size trigger only compacts, a fragment trigger only evicts.
  const uint64_t capacity = size_trigger ? 0 : counters->fragment_threshold.load();
  const uint64_t max_size = size_trigger ? counters->size_threshold.load() : 0;
  spawn_in_context(gc(std::move(store), capacity, max_size, counters->flag.load(), gc_event::gc_event_sink()));
}

void spawn_gc(std::shared_ptr<ImmutableStore> store, GcOptions options) {
  std::weak_ptr<ImmutableStore> weak = store;
  // Drops this function's own reference, leaving the loops with weak ones that cannot prolong the
  // store's life.
  store.reset();
  if (options.max_capacity.value_or(0) != 0) {
    spawn_in_context(evictor(weak, *options.max_capacity, options.eviction_delay.value_or(DEFAULT_EVICTION_DELAY)));
  }
  if (options.max_size.value_or(0) != 0) {
    spawn_in_context(compactor(weak, *options.max_size, options.compaction_delay.value_or(DEFAULT_COMPACTION_DELAY)));
  }
}

boost::asio::awaitable<void> gc(std::shared_ptr<ImmutableStore> store, uint64_t capacity, uint64_t max_size, bool flag,
                                std::shared_ptr<GcEventSink> sink) {
  if (capacity != 0) {
    auto evicting = store->evict(store, capacity, flag, sink);
    (void)co_await std::move(evicting);
    VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store evictor done");
  }
  if (max_size != 0) {
    auto reading = store->compact_resume_at(store);
    std::optional<uint64_t> resume = co_await std::move(reading);
    // Steps run without pauses, each starting where the last one stopped, until a step returns no
    // position or fails.
    for (;;) {
      auto compacting = store->compact(store, max_size, resume, flag, sink);
      auto step = co_await std::move(compacting);
      if (!step) {
        VORN_LOG(Level::Error, kMaintenanceLogTarget, "Store compactor failed: {}", step.error().to_string());
        break;
      }
      if (!*step) {
        VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store compactor finished");
        break;
      }
      VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store compactor completed a step, now at {}", **step);
      resume = **step;
    }
    VORN_LOG(Level::Detail, kMaintenanceLogTarget, "Store compactor done");
  }
}

}  // namespace vorn_storage::maintenance
