// Whether a node is tracked: known to the revision the State stands on.
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using vorn_base::types::Hash;

// The File bit wins over Link, and a node with neither counts as a directory (0).
constexpr uint32_t kind_of(uint16_t flags) noexcept {
  if ((flags & NodeFlags::File) != 0) return 1;
  if ((flags & NodeFlags::Link) != 0) return 2;
  return 0;
}

}  // namespace

StateResult<bool> State::tracks(SharedContext context, uint32_t id, uint16_t flags) {
  // The root and staged nodes are answered without loading the base. A node that is merely dirty
  // still has to be found there.
  if (id == 0 || (flags & NodeFlags::Staged) != 0) co_return true;
  auto asking = base_holds(std::move(context), id, kind_of(flags));
  co_return co_await std::move(asking);
}

// A staged node counts even when it is not dirty. A dirty one counts only if tracked, so a new
// unstaged file gives false.
StateResult<bool> State::holds_tracked_change(SharedContext context, uint32_t id, uint16_t flags) {
  if ((flags & NodeFlags::Staged) != 0) co_return true;
  if ((flags & NodeFlags::Dirty) == 0) co_return false;
  auto asking = tracks(std::move(context), id, flags);
  co_return co_await std::move(asking);
}

StateResult<bool> State::tracks_as(SharedContext context, uint32_t id, uint16_t flags, bool directory_wanted) {
  // Equality means the wrong kind: a File bit when a directory is wanted, or none when a file is.
  // Anything without the File bit passes as a directory.
  if (((flags & NodeFlags::File) != 0) == directory_wanted) co_return false;
  auto asking = tracks(std::move(context), id, flags);
  co_return co_await std::move(asking);
}

// The cache is keyed by the committed revision, so once that changes the hashes differ and the
// next call loads the new base.
StateResult<SharedState> State::base_state(SharedContext context) {
  const Hash base = committed_revision();
  {
    // The inner scope frees the mutex before the co_await below; a coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(base_mu_);
    if (base_cache_ && base_cache_->first == base) co_return base_cache_->second;
  }
  // Loaded without the lock; two racing loads both succeed and the later one stays.
  auto loading = deserialize(std::move(context), base);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // Counts successful loads, so two racing ones add 2 and a cache hit adds nothing.
  base_loads_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(base_mu_);
  base_cache_.emplace(base, *loaded);
  co_return std::move(*loaded);
}

StateResult<bool> State::base_holds(SharedContext context, uint32_t id, uint32_t kind) {
  auto loading = base_state(context);
  auto base = co_await std::move(loading);
  if (!base) co_return std::unexpected(std::move(base).error());
  if (id == 0) co_return true;
  auto getting = (*base)->tree(context);
  auto tree = co_await std::move(getting);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  // Ids come from the working State and may lie past the end of the base, so the range is checked
  // before a block is asked for. With one block in the base, id 1537 gives block 3 and the answer
  // is false.
  if (id == NO_NODE || (id >> 9) >= tree->block_count) co_return false;
  auto block_loading = (*base)->block(id >> 9, context);
  auto block = co_await std::move(block_loading);
  if (!block) co_return std::unexpected(std::move(block).error());
  const auto reader = (*block)->reader();
  const uint32_t slot = id & 0x1ff;
  // The low nine bits pick one of 512 slots. An id in use is not enough: a file in the base that
  // is now a link has another kind and counts as untracked.
  co_return reader.is_node_in_use(slot) && kind_of(reader.node(slot).flags) == kind;
}

// Three answers: true for a tracked node that is not a file, false for a tracked file, empty for
// the root, an unknown path or an untracked node. A failed lookup or node read also gives empty,
// whereas a failure while asking the base is returned as an error.
StateResult<std::optional<bool>> State::relative_path_tracked_as(SharedContext context, std::string path,
                                                                 uint32_t start) {
  using Answer = std::optional<bool>;
  auto resolving = find_relative(context, std::move(path), start);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Answer();
  const uint32_t id = resolved->first.node;
  if (id == 0 || id == NO_NODE) co_return Answer();
  SharedContext holder_context = context;
  SharedState holder = shared_from_this();
  // When the lookup ends in another State, the id is valid there and not here, so both the node
  // read and the tracking question must use that State with its own context.
  if (resolved->second) {
    holder_context = resolved->second->first;
    holder = resolved->second->second;
  }
  auto reading = holder->node(holder_context, id);
  auto record = co_await std::move(reading);
  if (!record) co_return Answer();
  auto asking = holder->tracks(holder_context, id, record->flags);
  auto tracked = co_await std::move(asking);
  if (!tracked) co_return std::unexpected(std::move(tracked).error());
  if (!*tracked) co_return Answer();
  co_return Answer(!record->is_file());
}

}  // namespace vorn_revision::state
