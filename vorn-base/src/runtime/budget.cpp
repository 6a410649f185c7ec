/*
 * Splits a thread limit over four kinds of threads and holds the published size of the I/O pool.
 * `thread_budget` collects the requests from the processor count and environment variables, then
 * `compute_budget` scales them down if they exceed the limit. The pool size takes a separate path:
 * it is published once through an atomic and read back by `budgeted_max_threads`.
 */
#include "vorn-base/src/runtime/budget.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"

namespace vorn_base::runtime::budget {

namespace {
constexpr size_t kPoolCeiling = 128;
constexpr std::string_view kPoolVariable = "VORN_IO_POOL_THREADS";
constexpr std::string_view kBudgetLogTarget = "vorn_base::runtime::budget";

std::atomic<size_t> g_pool_budget{0};  // 0: not published
}  // namespace

// Accepts a whole positive number with at most one leading plus, which `from_chars` would reject
// itself: "+8" gives 8, while "8x", "-1", "0" and an overflowing number give none.
std::optional<size_t> parse_count(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

Shares compute_budget(const Shares& requests, std::optional<size_t> limit) {
  // Sums in 128 bits: requests come from the environment and may be huge.
  unsigned __int128 sum = 0;
  for (size_t r : requests) sum += r;
  // Requests that fit come back untouched, so a request of 1 stays 1; the minimum of 2 applies
  // only when scaling.
  if (!limit || sum <= *limit) return requests;

  Shares shares{};
  std::array<unsigned __int128, 4> remainders{};
  for (size_t i = 0; i < 4; ++i) {
    unsigned __int128 scaled = static_cast<unsigned __int128>(*limit) * requests[i];
    size_t share = static_cast<size_t>(scaled / sum);
    remainders[i] = scaled % sum;
    // Raising small shares to 2 can push the total above the limit, which the next loop corrects.
    shares[i] = share < 3 ? 2 : share;
  }
  auto total = [&] {
    unsigned __int128 t = 0;
    for (size_t s : shares) t += s;
    return t;
  };
  // Takes threads from the largest share, the later one on a tie. Requests of 8, 3, 2 and 16 with
  // a limit of 12 scale to 3, 2, 2 and 6, one too many, so the 6 becomes 5.
  while (total() > *limit) {
    size_t pick = 4;
    for (size_t i = 0; i < 4; ++i)
      if (shares[i] > 2 && (pick == 4 || shares[i] >= shares[pick])) pick = i;
    if (pick == 4) break;  // a limit below 8 cannot be met
    shares[pick] -= 1;
  }
  // Hands out what rounding down left over, largest remainder first. The same requests with a
  // limit of 24 give 6, 2, 2 and 13 with remainders 18, 14, 19 and 7, so the third share becomes
  // 3. Clearing a used remainder means no share gains more than one.
  while (total() < *limit) {
    size_t pick = 0;
    for (size_t i = 1; i < 4; ++i)
      if (remainders[i] >= remainders[pick]) pick = i;
    if (remainders[pick] == 0) break;
    shares[pick] += 1;
    remainders[pick] = 0;
  }
  return shares;
}

std::optional<size_t> available_parallelism() { return platform::facts::available_processors(); }

Shares requests_from_environment() {
  Shares r{};
  r[CoreWorkers] = std::max<size_t>(available_parallelism().value_or(1), 2);
  r[CoreBlocking] = 3;
  auto net = env::process_var("VORN_NET_THREADS");
  // A value that does not parse counts as unset and gives 2, without a log record.
  r[NetWorkers] = parse_count(net ? std::optional<std::string_view>(*net) : std::nullopt).value_or(2);
  r[IoPool] = std::max<size_t>(requested_max_threads(), 2);
  return r;
}

Shares thread_budget() {
  // Likewise, an unusable limit means no limit.
  auto limit = env::process_var("VORN_MAX_THREADS");
  return compute_budget(requests_from_environment(),
                        parse_count(limit ? std::optional<std::string_view>(*limit) : std::nullopt));
}

size_t default_max_threads() {
  auto n = available_parallelism();
  if (!n) return 4;
  // 4 processors give 8 threads, 7 give 14, and 8 or more give 16.
  return *n >= 8 ? 16 : *n * 2;
}

std::expected<size_t, std::string> parse_pool_threads(std::string_view raw) {
  std::string_view v = text::trim_white_space(raw);
  auto unsupported = [&](std::string_view reason) {
    std::string out = "unsupported ";
    out += kPoolVariable;
    out += " \"";
    out += raw;
    out += "\": ";
    out += reason;
    out += " (expected a whole number of threads)";
    return std::unexpected(std::move(out));
  };
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // A lone plus is reported as a bad digit, not as an empty value.
    if (v.empty()) return unsupported("invalid digit found in string");
  }
  if (v.empty()) return unsupported("cannot parse integer from empty string");
  // Digit by digit, so the first problem met decides the reason.
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return unsupported("invalid digit found in string");
    // Tested before multiplying, since unsigned overflow would wrap unnoticed.
    if (n > (std::numeric_limits<size_t>::max() - static_cast<size_t>(c - '0')) / 10)
      return unsupported("number too large to fit in target type");
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n == 0)
    return std::unexpected(std::string(kPoolVariable) + " must be at least 1; a pool of 0 threads runs nothing");
  if (n > kPoolCeiling) {
    return std::unexpected(std::string(kPoolVariable) + " of " + std::to_string(n) + " exceeds the " +
                           std::to_string(kPoolCeiling) + "-thread ceiling");
  }
  return n;
}

size_t requested_max_threads() {
  auto raw = env::process_var(std::string(kPoolVariable).c_str());
  if (!raw) return default_max_threads();
  auto parsed = parse_pool_threads(*raw);
  if (parsed) return *parsed;
  // Through the library's log: a write of our own to standard error could
  // wait on a pipe nobody reads, on whichever thread opened the first pool.
  VORN_LOG(log::Level::Warn, kBudgetLogTarget, "vorn-io: {}; using the default pool size instead", parsed.error());
  return default_max_threads();
}

// Only the first call replaces the 0 and returns true; later calls return false and leave the size
// as it is. A size of 0 is stored as 1, or it would read as unpublished.
bool publish_pool_budget(size_t threads) noexcept {
  size_t expected = 0;
  return g_pool_budget.compare_exchange_strong(expected, std::max<size_t>(threads, 1), std::memory_order_acq_rel);
}

std::optional<size_t> budgeted_max_threads() noexcept {
  size_t v = g_pool_budget.load(std::memory_order_acquire);
  return v == 0 ? std::nullopt : std::optional<size_t>(v);
}

}  // namespace vorn_base::runtime::budget
