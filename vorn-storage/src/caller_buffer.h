// A destination allocation that concurrent reads fill in place. The whole
// allocation is held by one shared `Hold`; each `CallerBuffer` is a window of
// it, and windows split off each other cover disjoint bytes, so tasks fill
// their own windows without a lock. Once every window but the whole one is
// gone, `assembled` turns the allocation into a shared buffer without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "vorn-base/src/types.h"
#include "vorn-storage/src/error.h"

namespace vorn_storage::caller_buffer {

using error::StorageError;
using vorn_base::types::Bytes;
using vorn_base::types::BytesMut;

class Hold {
 public:
  explicit Hold(size_t length);
  uint8_t* data() noexcept { return buffer_.data(); }
  size_t size() const noexcept { return buffer_.size(); }

 private:
  friend std::expected<Bytes, StorageError> assembled(class CallerBuffer buffer);
  BytesMut buffer_;
};

class CallerBuffer {
 public:
  // A window over a new allocation of `length` bytes (not initialised).
  static CallerBuffer allocate(size_t length);

  CallerBuffer(CallerBuffer&&) noexcept = default;
  CallerBuffer& operator=(CallerBuffer&&) noexcept = default;
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;

  // A second window over the same bytes, for an owner that hands the work
  // out and reclaims the allocation once it is done.
  CallerBuffer alias() const { return CallerBuffer(hold_, start_, len_); }

  // A new window for bytes [at, len) of this one; this one keeps [0, at).
  CallerBuffer split_off(size_t at);

  uint8_t* data() const noexcept { return start_; }
  size_t size() const noexcept { return len_; }
  std::span<uint8_t> span() const noexcept { return {start_, len_}; }

 private:
  friend std::expected<Bytes, StorageError> assembled(CallerBuffer buffer);
  CallerBuffer(std::shared_ptr<Hold> hold, uint8_t* start, size_t len) noexcept
      : hold_(std::move(hold)), start_(start), len_(len) {}

  std::shared_ptr<Hold> hold_;
  uint8_t* start_ = nullptr;
  size_t len_ = 0;
};

// The allocation as a shared buffer, when this is the last window and covers
// it whole; otherwise "failed to reclaim buffer after defragmenting".
[[nodiscard]] std::expected<Bytes, StorageError> assembled(CallerBuffer buffer);

}  // namespace vorn_storage::caller_buffer
