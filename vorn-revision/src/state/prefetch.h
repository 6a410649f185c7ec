// Tree prefetch: the node blocks of a State and the name tables they name,
// brought into the local store in bulk before a command walks the whole
// tree (a sync asks for it when the repository's configuration does).
//
//   auto counts = co_await state::prefetch_tree(target, context);   // logs both counts
//
// Failures only shorten the counts; nothing here fails.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/state/state.h"

namespace vorn_revision::state {

// What the prefetch left local, each of how many.
struct PrefetchCounts {
  uint64_t blocks = 0;
  uint64_t block_total = 0;
  uint64_t names = 0;
  uint64_t name_total = 0;
};

// One bulk fetch of the stored blocks, then every block loaded (at most 256
// loads in flight, which keeps them in the State's retention ring), then one
// bulk fetch of their name tables.
boost::asio::awaitable<PrefetchCounts> prefetch_tree(SharedState state, SharedContext context);

}  // namespace vorn_revision::state
