#include "vorn-revision/src/state/prefetch.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/immutable.h"

namespace vorn_revision::state {

namespace {

using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Hash;

constexpr std::string_view kLogTarget = "vorn_revision::state";

// How many of the addresses the local store holds after a bulk fetch: all
// when it succeeded, else counted one by one (some may have arrived, or
// been local all along, as without a remote).
boost::asio::awaitable<uint64_t> fetched_locally(SharedContext context, std::vector<Address> addresses) {
  if (addresses.empty()) co_return 0;
  auto caching = immutable::cache(context, addresses, /*descend=*/true);
  auto cached = co_await std::move(caching);
  if (cached) co_return addresses.size();
  VORN_LOG(Level::Detail, kLogTarget, "Prefetch fetch failed: {}", cached.error().to_string());
  uint64_t held = 0;
  for (const Address& address : addresses) {
    auto asking = immutable::is_stored_local(context, address);
    const bool local = co_await std::move(asking);
    if (local) ++held;
  }
  co_return held;
}

}  // namespace

boost::asio::awaitable<PrefetchCounts> prefetch_tree(SharedState state, SharedContext context) {
  PrefetchCounts counts;
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  auto getting = state->tree(context);
  auto got = co_await std::move(getting);
  if (!got) {
    VORN_LOG(Level::Detail, kLogTarget, "Prefetch skipped, the tree is unreadable: {}", got.error().to_string());
    co_return counts;
  }
  const Tree tree = *got;
  counts.block_total = tree.block_count;

  // The stored blocks first, in one bulk fetch, so that the loads below read
  // them locally instead of making one remote get each. An all-zero entry
  // (or a tree without a list) is an empty block with nothing to fetch.
  std::vector<Address> stored;
  auto listing = state->node_block_addresses(context, tree.node_block_list_hash, tree.block_count);
  auto listed = co_await std::move(listing);
  if (listed) {
    for (size_t at = 0; at + Hash::SIZE <= listed->size(); at += Hash::SIZE) {
      const Hash entry = Hash::from_bytes(listed->span().subspan(at, Hash::SIZE));
      if (!entry.is_zero()) stored.push_back(Address{entry, Context::zero()});
    }
  }
  const uint64_t stored_total = stored.size();
  auto fetching = fetched_locally(context, std::move(stored));
  const uint64_t stored_local = co_await std::move(fetching);
  // Loading keeps the blocks in memory for the walk that follows and names their tables.
  auto naming = state->block_name_addresses(context, tree.block_count);
  std::vector<Address> names = co_await std::move(naming);
  counts.blocks = listed ? counts.block_total - (stored_total - stored_local) : 0;
  VORN_LOG(Level::Detail, kLogTarget, "Prefetched {} of {} tree blocks in {:.3f}s", counts.blocks, counts.block_total,
           seconds());

  counts.name_total = names.size();
  auto names_fetching = fetched_locally(context, std::move(names));
  counts.names = co_await std::move(names_fetching);
  VORN_LOG(Level::Detail, kLogTarget, "Prefetched {} of {} name tables in {:.3f}s", counts.names, counts.name_total,
           seconds());
  co_return counts;
}

}  // namespace vorn_revision::state
