#include "vorn-storage/src/gc_event.h"

#include <mutex>

#include "platform/lifetime/keep_until_exit.h"

namespace vorn_storage::gc_event {

namespace {

struct Slot {
  std::once_flag once;
  GcEventSinkProvider provider;  // set at most once, through `once`
  std::atomic<bool> set{false};
};

// Lives to the end of the process: background passes may ask for the sink
// while static objects are being destroyed.
Slot& slot() {
  static Slot* s = platform::lifetime::keep_until_exit<Slot>();
  return *s;
}

}  // namespace

void set_gc_event_sink_provider(GcEventSinkProvider provider) {
  Slot& s = slot();
  std::call_once(s.once, [&] {
    s.provider = std::move(provider);
    s.set.store(true, std::memory_order_release);
  });
}

std::shared_ptr<maintenance::GcEventSink> gc_event_sink() {
  Slot& s = slot();
  if (!s.set.load(std::memory_order_acquire) || !s.provider) return nullptr;
  return s.provider();
}

}  // namespace vorn_storage::gc_event
