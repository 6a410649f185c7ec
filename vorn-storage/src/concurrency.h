// The process-wide limiters every content pipeline shares: a memory budget
// for fragment data held in memory (one permit per KiB, 1 GiB in all), a
// limit on files open for content work, an optional limit on concurrent
// compressions, and the per-write chunk budget that lets a file write always
// store one chunk even when the memory budget is spent. Each limiter is made
// on first use and lives until the process ends; none is ever closed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"

namespace vorn_storage::concurrency {

using platform::async::Permit;
using platform::async::Semaphore;

// Only `Internal`: a semaphore that was closed.
VORN_ERROR_SET(SemaphoreError);

inline constexpr size_t FRAGMENT_LIMITER_PERMITS = 1'048'576;
inline constexpr uint64_t DEFAULT_FILE_COUNT_LIMIT = 10'000;

// The settings the limiters read when they are made; a command's set-up
// copies its global arguments here. Values written after a limiter exists
// change nothing.
void set_file_count_limit_config(uint64_t value) noexcept;
void set_compress_limit_config(uint64_t value) noexcept;
uint64_t file_count_limit_config() noexcept;
uint64_t compress_limit_config() noexcept;

// Permits for `bytes` of fragment data: one per started KiB, at least 4, at
// most the whole budget.
size_t memory_permit_count(uint64_t bytes) noexcept;

Semaphore& fragment_limiter();
const std::shared_ptr<Semaphore>& fragment_limiter_arc();
std::shared_ptr<Semaphore> fragment_limiter_owned();
// Waits in arrival order; none only if the semaphore were closed.
boost::asio::awaitable<std::optional<Permit>> acquire_fragment_memory_permit(uint64_t bytes);

Semaphore& file_count_limiter();
boost::asio::awaitable<std::expected<Permit, SemaphoreError>> file_count_limit_acquire();

// Null when no compression limit is configured.
Semaphore* compress_limiter();
// None at once without a limiter.
boost::asio::awaitable<std::optional<Permit>> compress_limit_acquire();

// The budget of one leaf chunk of a file write: memory permits for its
// bytes when free now, else the write's single fallback permit when free
// now, else whichever of the two is granted first.
boost::asio::awaitable<Permit> acquire_chunk_budget(std::shared_ptr<Semaphore> fallback, uint64_t bytes);
// The same budget when one of the two is free now; none without waiting.
std::optional<Permit> try_acquire_chunk_budget(Semaphore& fallback, uint64_t bytes);
std::optional<Permit> try_acquire_chunk_budget_from(Semaphore& memory, Semaphore& fallback, uint64_t bytes);
boost::asio::awaitable<Permit> acquire_chunk_budget_from(std::shared_ptr<Semaphore> memory,
                                                         std::shared_ptr<Semaphore> fallback, uint64_t bytes);

// A process-wide map split into shards, each behind its own reader-writer
// lock; no lock is held while a caller's function runs except the shard's.
template <class K, class V, class Hasher = std::hash<K>, size_t Shards = 64>
class ShardedMap {
 public:
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<K, V, Hasher> map;
  };

  Shard& shard_of(const K& key) noexcept { return shards_[Hasher{}(key) % Shards]; }

 private:
  std::array<Shard, Shards> shards_;
};

}  // namespace vorn_storage::concurrency
