// Keeps payload bytes readable while readers use them. A reader holds its
// group's gate from before it looks an entry up until it has read the bytes;
// whoever is about to reuse or delete pack file bytes (compaction,
// obliteration) first changes the entries, then drains the gate: once
// `drain` returns, every hold taken before it began has been released, so no
// reader still uses a location the old entries named. Holds never wait.
//
//   auto hold = group.payload_gate.hold();   // released when `hold` goes
//   ... find, then read the payload ...
//
//   co_await group.payload_gate.drain();     // after the entries changed
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"

namespace vorn_storage::local::immutable_store::payload_gate {

class PayloadGate;

// One hold on a gate; released when destroyed (or by `release`).
class PayloadHold {
 public:
  PayloadHold() = default;
  PayloadHold(PayloadGate* gate, uint32_t slot) noexcept : gate_(gate), slot_(slot) {}
  PayloadHold(PayloadHold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), slot_(o.slot_) {}
  PayloadHold& operator=(PayloadHold&& o) noexcept;
  PayloadHold(const PayloadHold&) = delete;
  PayloadHold& operator=(const PayloadHold&) = delete;
  ~PayloadHold() { release(); }

  uint32_t slot() const noexcept { return slot_; }
  void release() noexcept;

 private:
  PayloadGate* gate_ = nullptr;
  uint32_t slot_ = 0;
};

class PayloadGate {
 public:
  PayloadGate() = default;
  PayloadGate(const PayloadGate&) = delete;
  PayloadGate& operator=(const PayloadGate&) = delete;

  PayloadHold hold() noexcept;
  // `slot` is 0 or 1.
  void release(uint32_t slot) noexcept;
  // Completes once no hold is counted in `slot`.
  boost::asio::awaitable<void> emptied(uint32_t slot);
  // Completes once every hold taken before the call has been released.
  boost::asio::awaitable<void> drain();

  uint64_t epoch() const noexcept { return epoch_.load(); }
  uint64_t count(uint32_t slot) const noexcept { return counts_[slot].load(); }

 private:
  platform::async::Notify notifier_;
  std::array<std::atomic<uint64_t>, 2> counts_{};
  std::atomic<uint64_t> epoch_{0};
  platform::async::Mutex drain_lock_;
};

}  // namespace vorn_storage::local::immutable_store::payload_gate
