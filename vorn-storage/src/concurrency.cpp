/*
 * Hands out semaphore permits that bound fragment memory, parallel file work and compression
 * tasks. Each limiter is process-wide and built on first use; the file and compression limits come
 * from atomics read at that moment. Chunk budgets draw on two semaphores: free permits are taken
 * at once, memory first, and otherwise both are waited on together. A failed acquire surfaces
 * differently by function: as nullopt, as an error or as a default Permit.
 */
#include "vorn-storage/src/concurrency.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"

namespace vorn_storage::concurrency {

namespace {

constexpr std::string_view kConcurrencyLogTarget = "vorn_storage::concurrency";

// Zero means unset: the file limiter then uses its default and the compression limiter does not
// exist. A store after the limiter's first use changes what the getter returns, but not the
// limiter.
std::atomic<uint64_t> FILE_COUNT_LIMIT_CONFIG{0};
std::atomic<uint64_t> COMPRESS_LIMIT_CONFIG{0};

using AcquireResult = std::expected<Permit, platform::async::AcquireError>;

}  // namespace

void set_file_count_limit_config(uint64_t value) noexcept { FILE_COUNT_LIMIT_CONFIG.store(value); }
void set_compress_limit_config(uint64_t value) noexcept { COMPRESS_LIMIT_CONFIG.store(value); }
uint64_t file_count_limit_config() noexcept { return FILE_COUNT_LIMIT_CONFIG.load(); }
uint64_t compress_limit_config() noexcept { return COMPRESS_LIMIT_CONFIG.load(); }

size_t memory_permit_count(uint64_t bytes) noexcept {
  // One permit per started KiB, at least 4 and at most the whole budget: 0 bytes give 4, 4097 give
  // 4 + 1 = 5. Adding the remainder separately avoids the overflow that bytes + 1023 would have
  // near the top of the range.
  uint64_t n = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  if (n < 5) n = 4;
  // Without this cap, a huge request would ask for more permits than the limiter holds and could
  // never be met.
  return static_cast<size_t>(std::min<uint64_t>(n, FRAGMENT_LIMITER_PERMITS));
}

const std::shared_ptr<Semaphore>& fragment_limiter_arc() {
  // Leaked on purpose: permits may be given back during static destruction.
  static const auto* limiter = platform::lifetime::keep_until_exit<std::shared_ptr<Semaphore>>(
      std::make_shared<Semaphore>(FRAGMENT_LIMITER_PERMITS));
  return *limiter;
}

Semaphore& fragment_limiter() { return *fragment_limiter_arc(); }

std::shared_ptr<Semaphore> fragment_limiter_owned() { return fragment_limiter_arc(); }

boost::asio::awaitable<std::optional<Permit>> acquire_fragment_memory_permit(uint64_t bytes) {
  // The copy in the coroutine frame keeps the semaphore alive while the wait is suspended.
  std::shared_ptr<Semaphore> limiter = fragment_limiter_owned();
  auto wait = limiter->acquire_many(memory_permit_count(bytes));
  auto got = co_await std::move(wait);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

Semaphore& file_count_limiter() {
  // Never deleted, so permits released during static destruction still find their semaphore.
  static Semaphore* limiter = [] {
    uint64_t n = FILE_COUNT_LIMIT_CONFIG.load();
    if (n == 0) n = DEFAULT_FILE_COUNT_LIMIT;
    VORN_LOG(vorn_base::log::Level::Info, kConcurrencyLogTarget, "File parallel count limit set to {}", n);
    return new Semaphore(static_cast<size_t>(std::min<uint64_t>(n, Semaphore::kMaxPermits)));
  }();
  return *limiter;
}

boost::asio::awaitable<std::expected<Permit, SemaphoreError>> file_count_limit_acquire() {
  auto wait = file_count_limiter().acquire();
  auto got = co_await std::move(wait);
  if (!got) co_return std::unexpected(SemaphoreError::internal("Failed to acquire file limit permit"));
  co_return std::move(*got);
}

Semaphore* compress_limiter() {
  // A null result is kept as well: once this has run with a limit of 0, compression stays
  // unlimited for the life of the process.
  static Semaphore* limiter = []() -> Semaphore* {
    uint64_t n = COMPRESS_LIMIT_CONFIG.load();
    if (n == 0) return nullptr;
    VORN_LOG(vorn_base::log::Level::Info, kConcurrencyLogTarget, "Compress task limit set to {}", n);
    return new Semaphore(static_cast<size_t>(std::min<uint64_t>(n, Semaphore::kMaxPermits)));
  }();
  return limiter;
}

boost::asio::awaitable<std::optional<Permit>> compress_limit_acquire() {
  Semaphore* limiter = compress_limiter();
  // nullopt here means that no limit applies; a failed acquire below gives the same value.
  if (limiter == nullptr) co_return std::nullopt;
  auto wait = limiter->acquire();
  auto got = co_await std::move(wait);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

boost::asio::awaitable<Permit> acquire_chunk_budget(std::shared_ptr<Semaphore> fallback, uint64_t bytes) {
  auto op = acquire_chunk_budget_from(fragment_limiter_owned(), std::move(fallback), bytes);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

std::optional<Permit> try_acquire_chunk_budget(Semaphore& fallback, uint64_t bytes) {
  return try_acquire_chunk_budget_from(fragment_limiter(), fallback, bytes);
}

std::optional<Permit> try_acquire_chunk_budget_from(Semaphore& memory, Semaphore& fallback, uint64_t bytes) {
  // Free memory is taken even past a larger request waiting for the budget:
  // the chunk is stored and gives it back long before that request could run.
  if (auto now = memory.try_acquire_many_free(memory_permit_count(bytes))) return std::move(*now);
  // One fallback permit covers a chunk of any size, unlike the memory budget, which charges by
  // KiB.
  if (auto now = fallback.try_acquire_many_free(1)) return std::move(*now);
  return std::nullopt;
}

boost::asio::awaitable<Permit> acquire_chunk_budget_from(std::shared_ptr<Semaphore> memory,
                                                         std::shared_ptr<Semaphore> fallback, uint64_t bytes) {
  const size_t n = memory_permit_count(bytes);
  // The fast path avoids suspending when either budget has room.
  if (auto now = try_acquire_chunk_budget_from(*memory, *fallback, bytes)) co_return std::move(*now);
  auto memory_wait = memory->acquire_many(n);
  auto fallback_wait = fallback->acquire();
  auto racing = platform::async::race(std::move(memory_wait), std::move(fallback_wait));
  auto first = co_await std::move(racing);
  // Both alternatives have the same type, so the index alone tells which semaphore answered first.
  AcquireResult won = first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  if (won) co_return std::move(*won);
  // The winner's semaphore was closed: only the other one is left to wait on.
  Semaphore& other = first.index() == 0 ? *fallback : *memory;
  // The earlier waits were moved into the race, so a new one is needed: 1 permit from the
  // fallback, or n from memory.
  auto other_wait = other.acquire_many(first.index() == 0 ? 1 : n);
  auto got = co_await std::move(other_wait);
  if (got) co_return std::move(*got);
  // Reached when both acquires failed; the caller still gets a Permit, but one that holds nothing
  // from either semaphore.
  co_return Permit{};
}

}  // namespace vorn_storage::concurrency
