/*
 * Searches a branch's history backwards, following parent_self() from a start revision until a
 * match, a reason to stop or the zero hash that ends the history. Both searches settle their start
 * through start_revision and read each state with State::deserialize. When a revision is not
 * stored locally they first call batch_load_history, not for the list it returns but because it
 * writes the remote's states to the local store. That way one request can serve many steps of the
 * walk.
 */
#include "vorn-revision/src/find.h"

#include <fmt/format.h>

#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::find {

namespace {

using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

// An exhausted history, an aborted search and a number that is too high all end in this same
// error; the iteration count goes to the log alone.
FindError no_revision_found(size_t iterations) {
  VORN_LOG(Level::Detail, kLogTarget, "Found NO matching revision after {} iterations", iterations);
  return FindError::internal("no revision found");
}

// A zero start is the branch's latest: the remote's unless the command
// searches locally, else the local head.
FindResult<Hash> start_revision(SharedContext repository, Context branch, Hash start) {
  auto command = runtime::try_execution_context();
  const bool local_only = command && command->global_args.search_location() == 2;
  // A failed connection or request is not an error here: start stays zero and the local head is
  // tried next. Outside a command there are no arguments to forbid the remote, so it is asked.
  if (start.is_zero() && !local_only) {
    auto connecting = repository->remote();
    auto connection = co_await std::move(connecting);
    if (connection) {
      auto asking = branch::load_remote_latest(*connection, repository->repository_id, branch);
      auto asked = co_await std::move(asking);
      if (asked) start = *asked;
    }
  }
  if (start.is_zero()) {
    auto loading = branch::load_latest(repository, branch);
    auto loaded = co_await std::move(loading);
    // SlowDown is the one failure passed on. After any other, start stays zero, and the searches
    // report that no revision was found.
    if (loaded) {
      start = *loaded;
    } else if (loaded.error().is<leaf::SlowDown>()) {
      co_return std::unexpected(forward_error_any<FindError>(std::move(loaded).error(), "loading branch latest"));
    }
  }
  co_return start;
}

}  // namespace

// The limit counts revisions examined: with a limit of 2 the predicate sees two, and a third visit
// returns an error. A limit of 0 fails before the first state is loaded, unless the start is zero,
// which ends the search earlier.
FindResult<Hash> find_revision(SharedContext repository, Context branch, Hash start, std::optional<uint64_t> limit,
                               FindPredicate predicate) {
  auto starting = start_revision(repository, branch, start);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started).error());
  VORN_LOG(Level::Detail, kLogTarget, "Find start revision {}", started->to_string());
  Hash current = *started;
  size_t iterations = 0;
  while (!current.is_zero()) {
    ++iterations;
    if (limit && iterations > *limit) co_return std::unexpected(FindError::internal("search limit reached"));
    auto stored = co_await immutable::is_stored_local(repository, vorn_base::types::Address{current, Context::zero()});
    if (!stored) {
      // As current is not stored, the local part of the batch ends at once and the remote is asked
      // from current on. The result is dropped because deserialize below decides whether the
      // search can go on.
      auto batching = batch_load_history(repository, current);
      (void)co_await std::move(batching);
    }
    auto loading = state::State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(forward_error_any<FindError>(std::move(loaded).error(), "deserializing state"));
    const FindStep step = predicate(**loaded);
    if (step == FindStep::Match) {
      VORN_LOG(Level::Detail, kLogTarget, "Found matching revision {} after {} iterations", current.to_string(),
               iterations);
      co_return current;
    }
    if (step == FindStep::Abort) {
      VORN_LOG(Level::Detail, kLogTarget, "Revision {} does not match, abort search", current.to_string());
      // Leaves the loop for the same error as a history that ran out.
      break;
    }
    current = (*loaded)->parent_self();
  }
  co_return std::unexpected(no_revision_found(iterations));
}

// Relies on revision numbers falling towards the parents. From revision 10, a search for 7 walks
// down to it, while a search for 12 ends after one state, since 10 is already lower. There is no
// iteration limit.
FindResult<Hash> revision_by_number(SharedContext repository, Context branch, Hash start, uint64_t number) {
  VORN_LOG(Level::Detail, kLogTarget, "Find revision {}", number);
  auto starting = start_revision(repository, branch, start);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started).error());
  start = *started;
  VORN_LOG(Level::Detail, kLogTarget, "Find start revision {}", start.to_string());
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
      VORN_LOG(Level::Detail, kLogTarget, "Revision number {} match search number {} for revision {}", n, number,
               (*loaded)->revision().to_string());
      VORN_LOG(Level::Detail, kLogTarget, "Found matching revision {} after {} iterations", current.to_string(),
               iterations);
      co_return current;
    }
    // Going on would only lead to lower numbers, so the search ends without walking the rest of
    // the history.
    if (n < number) {
      VORN_LOG(Level::Detail, kLogTarget, "Revision number {} less than search number {} for revision {}", n, number,
               (*loaded)->revision().to_string());
      VORN_LOG(Level::Detail, kLogTarget, "Revision {} does not match, abort search", current.to_string());
      co_return std::unexpected(no_revision_found(iterations));
    }
    current = (*loaded)->parent_self();
  }
}

// Collects hashes from start towards older revisions, first from the local store, then from one
// page of the remote's history. Failures are not reported: the caller gets what was gathered so
// far, possibly nothing.
boost::asio::awaitable<std::vector<Hash>> batch_load_history(SharedContext repository, Hash start) {
  std::vector<Hash> batch;
  batch.reserve(kBatchLength);
  Hash current = start;
  while (!current.is_zero() && batch.size() < kBatchLength) {
    auto stored = co_await immutable::is_stored_local(repository, vorn_base::types::Address{current, Context::zero()});
    if (!stored) break;
    auto loading = state::State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    // current still names the revision that could not be read, so the remote is asked from exactly
    // that one.
    if (!loaded) break;
    batch.push_back(current);
    current = (*loaded)->parent_self();
  }
  // A complete history or a full batch needs no remote.
  if (current.is_zero() || batch.size() >= kBatchLength) co_return batch;

  // The local part stays: a caller that gets it can go on from its end.
  auto connecting = repository->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return batch;
  auto getting = (*connection)->revision();
  auto service = co_await std::move(getting);
  if (!service) co_return batch;
  VORN_LOG(Level::Detail, kLogTarget, "Query remote for revision state history");
  auto listing = (*service)->revision_list(protocol::RevisionListStart(current));
  auto page = co_await std::move(listing);
  if (!page) {
    VORN_LOG(Level::Detail, kLogTarget, "Remote history from {} failed: {}", current.to_string(),
             page.error().to_string());
    co_return batch;
  }
  VORN_LOG(Level::Detail, kLogTarget, "Got {} revisions", page->items.size());
  // Has to finish before returning: the searches deserialize these states from the local store
  // right afterwards.
  auto caching = cache_revision_list_states(repository, page->items);
  co_await std::move(caching);
  std::vector<vorn_base::types::Address> metadata;
  // These items are added without a check against kBatchLength, so the batch can grow beyond it.
  for (const auto& item : page->items_from(current)) {
    batch.push_back(item.signature);
    // A zero hash means there is no metadata to fetch.
    if (!item.metadata.is_zero()) metadata.push_back(vorn_base::types::Address{item.metadata, Context::zero()});
  }
  if (!metadata.empty()) {
    // The outcome is ignored: the history stays usable without its metadata.
    auto fetching = immutable::cache(repository, std::move(metadata), false);
    (void)co_await std::move(fetching);
  }
  co_return batch;
}

// The items are taken by value so that the coroutine owns them while it is suspended.
boost::asio::awaitable<void> cache_revision_list_states(SharedContext repository,
                                                        std::vector<protocol::RevisionItem> items) {
  auto options = immutable::state_write_options(*repository, /*record=*/true);
  // The records came from the remote: sending them back would gain nothing.
  options.publish = false;
  for (const auto& item : items) {
    // The bytes are stored as a StateData record, so any other size, an empty state included, is
    // skipped.
    if (item.state.size() != sizeof(state::StateData)) continue;
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(item.state.data()), item.state.size());
    // A state is addressed by the hash of its bytes. If that differs from the signature, the write
    // would not put it where a lookup by signature expects it, so the item is skipped.
    if (vorn_storage::hash::hash_slice(bytes) != item.signature) continue;
    auto writing = immutable::write(repository, Context::zero(), vorn_base::types::Bytes::copy_from(bytes), options);
    (void)co_await std::move(writing);
  }
}

}  // namespace vorn_revision::find
