/*
 * Lets a drain wait for the holds taken before it while new ones keep coming. Holds are counted in
 * two slots, chosen by the parity of an epoch. A drain advances the epoch, which sends new holds
 * to the other slot, then waits for the old slot to empty. Drains run one at a time under a lock,
 * and the release that empties a slot the epoch has left wakes them.
 */
#include "vorn-storage/src/local/immutable_store/payload_gate.h"

#include <cstdlib>

namespace vorn_storage::local::immutable_store::payload_gate {

// The current hold is given up before the other is taken over, and the source is left empty, so
// each hold is released once.
PayloadHold& PayloadHold::operator=(PayloadHold&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::exchange(o.gate_, nullptr);
    slot_ = o.slot_;
  }
  return *this;
}

void PayloadHold::release() noexcept {
  if (PayloadGate* gate = std::exchange(gate_, nullptr)) gate->release(slot_);
}

PayloadHold PayloadGate::hold() noexcept {
  for (;;) {
    const uint64_t e = epoch_.load();
    const auto slot = static_cast<uint32_t>(e % 2);
    counts_[slot].fetch_add(1);
    // A drain that advanced the epoch meanwhile may already be waiting on
    // this slot; count in the new one instead.
    if (epoch_.load() == e) return PayloadHold(this, slot);
    release(slot);
  }
}

void PayloadGate::release(uint32_t slot) noexcept {
  if (slot > 1) std::abort();
  const uint64_t left = counts_[slot].fetch_sub(1) - 1;
  if (left == 0 && slot != epoch_.load() % 2) notifier_.notify_waiters();
}

boost::asio::awaitable<void> PayloadGate::emptied(uint32_t slot) {
  for (;;) {
    auto woken = notifier_.notified();  // registered before the count is read
    if (counts_[slot].load() == 0) co_return;
    co_await woken.wait();
  }
}

boost::asio::awaitable<void> PayloadGate::drain() {
  auto guard = co_await drain_lock_.lock();
  const auto previous = static_cast<uint32_t>(1 - epoch_.load() % 2);
  // The slot about to become current must be empty first, or leftover holds would mix with new
  // ones. With epoch 4 this waits on slot 1, moves to epoch 5, then waits on slot 0.
  co_await emptied(previous);
  const uint64_t old = epoch_.fetch_add(1);
  co_await emptied(static_cast<uint32_t>(old % 2));
}

}  // namespace vorn_storage::local::immutable_store::payload_gate
