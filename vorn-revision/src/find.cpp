#include "vorn-revision/src/find.h"

#include <fmt/format.h>

#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::find {

namespace {

using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

FindError no_revision_found(size_t iterations) {
  VORN_LOG(Level::Debug, kLogTarget, "Found NO matching revision after {} iterations", iterations);
  return FindError::internal("no revision found");
}

}  // namespace

FindResult<Hash> revision_by_number(SharedContext repository, Context branch, Hash start, uint64_t number) {
  VORN_LOG(Level::Debug, kLogTarget, "Find revision {}", number);
  if (start.is_zero()) {
    // No remote serves branch heads through the seam yet, so the local
    // latest is the only start a zero argument can name.
    auto loading = branch::load_latest(repository, branch);
    auto loaded = co_await std::move(loading);
    if (loaded) {
      start = *loaded;
    } else if (loaded.error().is<leaf::SlowDown>()) {
      co_return std::unexpected(forward_error_any<FindError>(std::move(loaded).error(), "loading branch latest"));
    }
  }
  VORN_LOG(Level::Debug, kLogTarget, "Find start revision {}", start.to_string());
  Hash current = start;
  size_t iterations = 0;
  while (true) {
    if (current.is_zero()) co_return std::unexpected(no_revision_found(iterations));
    ++iterations;
    auto stored = co_await immutable::is_stored_local(repository, vorn_base::types::Address{current, Context::zero()});
    if (!stored) {
      auto batching = batch_load_history(repository, current);
      (void)co_await std::move(batching);
    }
    auto loading = state::State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(forward_error_any<FindError>(std::move(loaded).error(), "deserializing state"));
    const uint64_t n = (*loaded)->revision_number();
    if (n == number) {
      VORN_LOG(Level::Debug, kLogTarget, "Revision number {} match search number {} for revision {}", n, number,
               (*loaded)->revision().to_string());
      VORN_LOG(Level::Debug, kLogTarget, "Found matching revision {} after {} iterations", current.to_string(),
               iterations);
      co_return current;
    }
    if (n < number) {
      VORN_LOG(Level::Debug, kLogTarget, "Revision number {} less than search number {} for revision {}", n, number,
               (*loaded)->revision().to_string());
      VORN_LOG(Level::Debug, kLogTarget, "Revision {} does not match, abort search", current.to_string());
      co_return std::unexpected(no_revision_found(iterations));
    }
    current = (*loaded)->parent_self();
  }
}

boost::asio::awaitable<std::vector<Hash>> batch_load_history(SharedContext repository, Hash start) {
  std::vector<Hash> batch;
  batch.reserve(kBatchLength);
  Hash current = start;
  while (!current.is_zero() && batch.size() < kBatchLength) {
    auto stored = co_await immutable::is_stored_local(repository, vorn_base::types::Address{current, Context::zero()});
    if (!stored) break;
    auto loading = state::State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded) break;
    batch.push_back(current);
    current = (*loaded)->parent_self();
  }
  if (!current.is_zero() && batch.size() < kBatchLength)
    VORN_LOG(Level::Debug, kLogTarget, "Revision {} is not held locally and no remote serves revision lists",
             current.to_string());
  co_return batch;
}

}  // namespace vorn_revision::find
