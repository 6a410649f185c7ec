#include "vorn-base/src/log.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/lifetime/keep_until_exit.h"

namespace vorn_base::log {

namespace {
std::atomic<uint8_t> g_filter{0};

struct SinkSlot {
  std::shared_mutex lock;
  std::shared_ptr<const Sink> sink;
};
// Never destroyed: runtime workers log until the process ends, after the
// exit handlers have run.
SinkSlot& sink_slot() {
  static SinkSlot& slot = *platform::lifetime::keep_until_exit<SinkSlot>();
  return slot;
}
}  // namespace

void set_sink(std::shared_ptr<const Sink> sink) {
  SinkSlot& slot = sink_slot();
  std::unique_lock guard(slot.lock);
  slot.sink.swap(sink);
  // The old sink is released after the lock, in case it logs on its way out.
  guard.unlock();
}

std::shared_ptr<const Sink> sink() {
  SinkSlot& slot = sink_slot();
  std::shared_lock guard(slot.lock);
  return slot.sink;
}

void set_filter(Level level) noexcept { g_filter.store(static_cast<uint8_t>(level), std::memory_order_relaxed); }

Level filter() noexcept { return static_cast<Level>(g_filter.load(std::memory_order_relaxed)); }

bool enabled(Level level) noexcept { return static_cast<uint8_t>(level) >= g_filter.load(std::memory_order_relaxed); }

void dispatch_log(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    SinkSlot& slot = sink_slot();
    std::shared_lock guard(slot.lock);
    sink = slot.sink;
  }
  if (sink && *sink) (*sink)(level, target, message);
}

}  // namespace vorn_base::log
