// The process-wide result cache and the parallel conversion of one request's images.
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/facts/facts.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/server/webp_transport.h"
#include "src/core/server/webp_transport_internal.h"

namespace app_lib::core::server::webp_transport {

namespace {

// Keeps encoding results in one least-recently-used cache for the whole process and spreads the
// encoding of pending images over a few threads. with_cache hands the cache to a callback, which
// looks digests up and stores results. Recency is a running tick: entries_ holds each entry's tick
// and order_ sorts digests by it, so both must change together. encode_all follows plan_encode and
// does not touch the cache.
constexpr std::uint64_t kEntryOverhead = 64;
constexpr std::size_t kMaxWorkers = 4;

internal::Guarded<Cache>& process_cache() {
  static auto& cache = *platform::lifetime::keep_until_exit<internal::Guarded<Cache>>();
  return cache;
}

}  // namespace

namespace internal {
void reset_cache_for_tests() { process_cache().reset(); }
void make_cache_unusable_for_tests() { process_cache().make_unusable(); }
}  // namespace internal

// A kept reason or a null text is charged the flat 64, so results without text still count toward
// the bound. A text of 1000 bytes is charged 1064.
std::uint64_t Cache::charged_size(const Encoded& result) {
  if (const auto* text = std::get_if<WebpText>(&result)) return (*text ? (*text)->size() : 0) + kEntryOverhead;
  return kEntryOverhead;
}

std::optional<Encoded> Cache::lookup(const Digest& digest) {
  ++tick_;
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  // The old tick's row leaves order_ before the new one goes in, or the digest would be listed
  // twice and evicted on a stale tick.
  order_.erase(it->second.tick);
  it->second.tick = tick_;
  order_.emplace(tick_, digest);
  return it->second.result;
}

void Cache::store(std::span<const std::pair<Digest, Encoded>> results) {
  for (const auto& [digest, result] : results) {
    if (auto it = entries_.find(digest); it != entries_.end()) {
      bytes_ -= it->second.size;
      order_.erase(it->second.tick);
      entries_.erase(it);
    }
    const std::uint64_t size = charged_size(result);
    // Drops the smallest tick first until the newcomer fits. The empty check ends the loop for a
    // result larger than bound_, which then goes in as the only entry.
    while (bytes_ + size > bound_ && !order_.empty()) {
      auto oldest = order_.begin();
      auto victim = entries_.find(oldest->second);
      bytes_ -= victim->second.size;
      entries_.erase(victim);
      order_.erase(oldest);
    }
    ++tick_;
    bytes_ += size;
    order_.emplace(tick_, digest);
    entries_.insert_or_assign(digest, Entry{result, size, tick_});
  }
}

bool with_cache(const std::function<void(Cache&)>& f) { return process_cache().with(f); }

// The processors this process may run on (its affinity), not every one the
// machine has: a process pinned to one core converts on its own thread.
std::optional<std::size_t> available_parallelism() { return platform::facts::available_processors(); }

EncodePlan plan_encode(std::size_t pending, std::optional<std::size_t> parallelism) {
  std::size_t workers = 1;
  if (parallelism && *parallelism > 1) workers = std::min(*parallelism - 1, kMaxWorkers);
  const std::size_t t = std::min(pending, workers);
  if (t < 2) return {};
  // Rounded up, so there may be fewer chunks than t. Five images on eight processors give t = 4
  // and chunk = 2, which encode_all cuts into 2, 2 and 1.
  return {.threads = t, .chunk = (pending + t - 1) / t};
}

std::vector<std::pair<Digest, Encoded>> encode_all(std::span<const std::pair<Digest, std::string_view>> pending,
                                                   const EncodeAllOptions& options) {
  std::vector<std::pair<Digest, Encoded>> results;
  results.reserve(pending.size());
  const EncodePlan plan = plan_encode(pending.size(), options.parallelism ? options.parallelism() : std::nullopt);
  if (plan.threads == 0) {
    for (const auto& [digest, url] : pending) results.emplace_back(digest, options.encode(url));
    return results;
  }

  const std::size_t chunks = (pending.size() + plan.chunk - 1) / plan.chunk;
  // Sized before the first thread starts, because each thread holds references into its own slots
  // and growth would move them.
  std::vector<std::vector<std::pair<Digest, Encoded>>> outputs(chunks);
  std::vector<std::exception_ptr> failures(chunks);
  bool start_failed = false;
  {
    std::vector<std::jthread> threads;
    threads.reserve(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
      auto part = pending.subspan(c * plan.chunk, std::min(plan.chunk, pending.size() - c * plan.chunk));
      try {
        threads.emplace_back([part, &out = outputs[c], &failure = failures[c], &options] {
          try {
            for (const auto& [digest, url] : part) out.emplace_back(digest, options.encode(url));
          } catch (...) {
            // An exception leaving a thread's function would end the process, so it is carried out
            // and rethrown after the joins.
            failure = std::current_exception();
          }
        });
      } catch (...) {
        start_failed = true;
        break;
      }
    }
  }  // every started thread is joined here
  if (start_failed) throw std::runtime_error("could not start an encoder thread");
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // Chunk order keeps the results in the order of pending, whichever thread ended first.
  for (auto& out : outputs) {
    for (auto& r : out) results.push_back(std::move(r));
  }
  return results;
}

}  // namespace app_lib::core::server::webp_transport
