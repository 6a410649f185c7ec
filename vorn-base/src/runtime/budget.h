// The library's thread budget: one limit (VORN_MAX_THREADS) shared by the core
// runtime's workers, its blocking share, the network runtime's workers and the
// syscall pool of vorn-io. The pool's own size request and its budgeted share
// live here too, because the core runtime publishes that share when it is
// built and the pool, one layer up, reads it.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_base::runtime::budget {

// Request indexes; ties in the budget go to the higher index.
enum Request : size_t { CoreWorkers = 0, CoreBlocking = 1, NetWorkers = 2, IoPool = 3 };
using Shares = std::array<size_t, 4>;

// A decimal count above 0, optionally with a leading "+"; anything else
// (blanks, 0, too large) is none.
std::optional<size_t> parse_count(std::optional<std::string_view> value);

// The requests scaled down to `limit`, each keeping at least 2 threads.
Shares compute_budget(const Shares& requests, std::optional<size_t> limit);

// Processors this process may run on; none when the system cannot tell.
std::optional<size_t> available_parallelism();

// The four requests from the environment and the machine.
Shares requests_from_environment();
// The shares for the current environment.
Shares thread_budget();

// --- the syscall pool's size ------------------------------------------------

// Twice the processors available, at most 16; 4 when unknown.
size_t default_max_threads();
// VORN_IO_POOL_THREADS as a pool size; the error text when it is not one.
[[nodiscard]] std::expected<size_t, std::string> parse_pool_threads(std::string_view raw);
// The size asked for by the environment: a bad value writes one line to
// standard error and gives the default.
size_t requested_max_threads();

// Write-once share of the budget for the pool. Answers false when it was set.
bool publish_pool_budget(size_t threads) noexcept;
std::optional<size_t> budgeted_max_threads() noexcept;

}  // namespace vorn_base::runtime::budget
