// Writing a changed State: the modified blocks, the two address lists, the
// link list, the tree and always the record; the record's hash is the
// State's new address.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::state {

namespace {

using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

using BlockWritten = std::expected<std::pair<Hash, uint32_t>, StateErrors>;

// Up to a million block tasks would otherwise be spawned at once; a window
// of a few tasks per thread keeps memory flat and the store just as busy.
// The processors the process may run on, not the machine's: the runtime's
// workers are sized the same way.
size_t task_window() { return 4 * vorn_base::runtime::budget::available_parallelism().value_or(1); }

// Runs make(i) for i below count as tasks, at most a window in flight, and
// hands every outcome to take in completion order.
template <class T>
boost::asio::awaitable<void> run_windowed(
    size_t count, const std::function<boost::asio::awaitable<T>(size_t)>& make,
    const std::function<void(std::expected<T, platform::async::JoinError>)>& take) {
  // This coroutine holds make and take by reference, so the caller must keep both alive until it
  // finishes. The callers here do so by naming them as locals and awaiting the run in the same
  // scope.
  platform::async::JoinSet<T> tasks;
  const size_t window = task_window();
  for (size_t i = 0; i < count; ++i) {
    // Once the window is full, one task has to finish before the next starts. With 8 processors
    // the window is 32, so the task for i = 32 waits for a join; if the processor count is
    // unavailable, the window is 4.
    if (tasks.size() >= window) {
      auto joining = tasks.join_next();
      auto done = co_await std::move(joining);
      // take runs here, between joins, and not inside the tasks. Callers can therefore collect
      // results in plain locals without a lock.
      if (done) take(std::move(*done));
    }
    auto body = make(i);
    tasks.spawn(vorn_base::runtime::runtime(), std::move(body));
  }
  // The tasks still in flight are drained before returning, so every outcome has reached take by
  // the time the caller looks at its results. An error does not stop the run early.
  while (!tasks.empty()) {
    auto joining = tasks.join_next();
    auto done = co_await std::move(joining);
    if (done) take(std::move(*done));
  }
}

// Collects block task outcomes: the written addresses by block index, the
// latest task error and the latest join error; a task error wins.
struct ListCollector {
  std::vector<std::pair<Hash, uint32_t>> written;
  std::optional<StateErrors> task_error;
  std::optional<StateErrors> join_error;
  std::string_view join_context;

  // The outer expected tells whether the task could be joined, the inner one whether its write
  // succeeded. Outcomes come in completion order, which does no harm because each written hash
  // carries its block index.
  void take(std::expected<BlockWritten, platform::async::JoinError> done) {
    if (!done) {
      join_error.emplace(StateErrors::internal_with_context(std::move(done).error(), join_context));
      return;
    }
    if (!*done) {
      task_error.emplace(std::move(*done).error());
      return;
    }
    written.push_back(**done);
  }
  // Moves the error out, so it is meant to be called once, after the run has ended.
  std::optional<StateErrors> error() {
    if (task_error) return std::move(task_error);
    return std::move(join_error);
  }
  // The address list of `count` entries: the stored one, then what was written.
  std::vector<uint8_t> list(const Bytes& stored, uint32_t count) const {
    // The list starts as zeros, so a block with neither a stored nor a new address keeps a zero
    // entry, the mark of an empty block. A stored list longer than count is cut off, a shorter one
    // leaves zeros behind it.
    std::vector<uint8_t> out(size_t{count} * Hash::SIZE, 0);
    // A state without a stored list has none: memcpy must not see its null pointer.
    if (const size_t n = std::min(stored.size(), out.size()); n > 0) std::memcpy(out.data(), stored.data(), n);
    for (const auto& [hash, index] : written) {
      // Each index must be below count, as nothing checks it here. With count 3, index 2 fills the
      // last entry and replaces the stored address copied there before.
      std::memcpy(out.data() + size_t{index} * Hash::SIZE, hash.bytes.data(), Hash::SIZE);
    }
    return out;
  }
};

boost::asio::awaitable<std::expected<Hash, StateErrors>> write_blob(SharedContext context, Bytes bytes, bool record,
                                                                    std::string_view failure) {
  auto writing =
      immutable::write(context, Context::zero(), std::move(bytes), immutable::state_write_options(*context, record));
  auto written = co_await std::move(writing);
  // The failure text tells the callers' writes apart: node list, file metadata list, links, tree
  // and record all go through here.
  if (!written) co_return std::unexpected(forward_error_any<StateErrors>(std::move(written).error(), failure));
  co_return written->hash;
}

}  // namespace

// Marks every block of the tree as modified without writing any of them. The writing is left to
// serialize, which takes its snapshot of modified blocks after this returns.
StateResult<void> State::rewrite_all_blocks(SharedContext context) {
  VORN_LOG(Level::Warn, internal::kLogTarget, "Updating all state block name hashes");
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  using Done = std::expected<void, StateErrors>;
  std::optional<StateErrors> kept;
  auto self = shared_from_this();
  std::function<boost::asio::awaitable<Done>(size_t)> make = [&](size_t i) {
    // The inner lambda captures nothing and takes its values as parameters, which are copied into
    // the coroutine's frame. Captures would live in the lambda object, which is gone by the time
    // the task runs.
    return [](SharedState state, SharedContext ctx, uint32_t index) -> boost::asio::awaitable<Done> {
      auto loading = state->block(index, ctx);
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      bool was_modified = false;
      {
        // The flag is read before it is set, so that only blocks which were clean until now are
        // reported to block_modified. The scope ends the writer before that call is handed the
        // same block.
        auto writer = (*loaded)->writer();
        was_modified = writer.modified();
        writer.mark_modified();
      }
      if (!was_modified) state->block_modified(*loaded, index);
      co_return Done{};
    }(self, context, static_cast<uint32_t>(i));
  };
  std::function<void(std::expected<Done, platform::async::JoinError>)> take = [&](auto done) {
    if (!done) {
      // A join error replaces whatever was kept, while a block's own error is kept only if nothing
      // was held before it.
      kept.emplace(StateErrors::internal_with_context(std::move(done).error(), "Task failure"));
    } else if (!*done && !kept) {
      kept.emplace(std::move(*done).error());
    }
  };
  auto running = run_windowed<Done>(got->block_count, make, take);
  co_await std::move(running);
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return Done{};
}

// Writes the given blocks and then a complete new address list. It returns the list's hash
// together with its bytes, so that serialize can put both into the State at once.
StateResult<std::pair<Hash, Bytes>> State::write_node_blocks(SharedContext context,
                                                             std::vector<std::pair<BlockHandle, uint32_t>> blocks,
                                                             Tree tree_now) {
  VORN_LOG(Level::Info, internal::kLogTarget, "Serializing {} dirty blocks", blocks.size());
  const uint32_t count = tree_now.block_count;
  ListCollector collector;
  collector.join_context = "Failed to serialize node block task";
  std::function<boost::asio::awaitable<BlockWritten>(size_t)> make = [&](size_t i) {
    return [](BlockHandle block, SharedContext ctx, uint32_t index) -> boost::asio::awaitable<BlockWritten> {
      auto writing = block->write(ctx);
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(std::move(written).error());
      co_return std::pair<Hash, uint32_t>(written->hash, index);
    }(blocks[i].first, context, blocks[i].second);
  };
  std::function<void(std::expected<BlockWritten, platform::async::JoinError>)> take = [&](auto done) {
    collector.take(std::move(done));
  };
  // The blocks are started first; the stored list is read while they run.
  auto running = run_windowed<BlockWritten>(blocks.size(), make, take);
  co_await std::move(running);
  // Blocks that were not modified keep their stored addresses, so the old list is needed as a
  // base. If only block 1 of 3 changed, entries 0 and 2 come from here and entry 1 from the
  // collector.
  auto listing = node_block_addresses(context, tree_now.node_block_list_hash, count);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  if (auto error = collector.error()) co_return std::unexpected(std::move(*error));
  Bytes bytes = Bytes::copy_from(collector.list(*listed, count));
  // bytes is passed as a copy because it is still needed for the result below.
  auto writing = write_blob(context, bytes, false, "Failed to serialize node block list");
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return std::pair<Hash, Bytes>(*written, std::move(bytes));
}

StateResult<std::pair<Hash, Bytes>> State::write_file_metadata_blocks(
    SharedContext context, std::vector<std::pair<FileMetadataHandle, uint32_t>> blocks, uint32_t count) {
  ListCollector collector;
  collector.join_context = "Failed to serialize file metadata block task";
  Bytes cached;
  {
    // The lock covers just the copy of the list and is released before the first co_await, so it
    // is not held while the block writes run.
    std::shared_lock lock(runtime_mu_);
    cached = runtime_.file_metadata_list;
  }
  std::function<boost::asio::awaitable<BlockWritten>(size_t)> make = [&](size_t i) {
    return [](FileMetadataHandle block, SharedContext ctx, uint32_t index) -> boost::asio::awaitable<BlockWritten> {
      auto writing = block->write(ctx);
      auto written = co_await std::move(writing);
      if (!written) {
        co_return std::unexpected(
            forward_error_any<StateErrors>(std::move(written).error(), "Failed to serialize file metadata block"));
      }
      co_return std::pair<Hash, uint32_t>(written->hash, index);
    }(blocks[i].first, context, blocks[i].second);
  };
  std::function<void(std::expected<BlockWritten, platform::async::JoinError>)> take = [&](auto done) {
    collector.take(std::move(done));
  };
  auto running = run_windowed<BlockWritten>(blocks.size(), make, take);
  co_await std::move(running);
  // Any failed block ends the method before a list is written, so no list goes out that lacks the
  // address of a changed block.
  if (auto error = collector.error()) co_return std::unexpected(std::move(*error));
  Bytes bytes = Bytes::copy_from(collector.list(cached, count));
  auto writing = write_blob(context, bytes, false, "Failed to serialize file metadata block list");
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return std::pair<Hash, Bytes>(*written, std::move(bytes));
}

void State::release_serialized_blocks(const std::vector<std::pair<BlockHandle, uint32_t>>& nodes,
                                      const std::vector<std::pair<FileMetadataHandle, uint32_t>>& files) {
  // The flags are cleared first because the erasing below goes by them. Blocks that joined the
  // modified lists after the snapshot are still flagged, so they stay listed for the next
  // serialize; emptying the lists outright would lose them.
  for (const auto& [block, index] : nodes) block->writer().clear_modified();
  for (const auto& [block, index] : files) block->clear_modified();
  std::unique_lock lock(runtime_mu_);
  std::erase_if(runtime_.modified_node_blocks, [](const auto& entry) { return !entry.first->modified(); });
  std::erase_if(runtime_.modified_file_metadata_blocks, [](const auto& entry) { return !entry.first->modified(); });
}

// Works from the bottom up, because each level stores the hash of the one below: blocks, then
// their lists, then the tree, then the record. A State that isn't dirty answers its current
// revision and writes nothing.
StateResult<Hash> State::serialize(SharedContext context) {
  if (!is_dirty()) co_return revision();
  bool rewrite = false;
  {
    std::shared_lock lock(runtime_mu_);
    rewrite = runtime_.rewrite_loaded_blocks;
  }
  // This has to come before the snapshots, or the blocks it marks as modified would be missing
  // from them and stay unwritten.
  if (rewrite) {
    auto rewriting = rewrite_all_blocks(context);
    auto rewritten = co_await std::move(rewriting);
    if (!rewritten) co_return std::unexpected(std::move(rewritten).error());
  }
  std::vector<std::pair<BlockHandle, uint32_t>> node_snapshot;
  std::vector<std::pair<FileMetadataHandle, uint32_t>> file_snapshot;
  {
    std::shared_lock lock(runtime_mu_);
    // The lists are copied so that the writes run without the lock. The same copies go to
    // release_serialized_blocks at the end, which then clears just the blocks handled in this
    // call.
    node_snapshot = runtime_.modified_node_blocks;
    file_snapshot = runtime_.modified_file_metadata_blocks;
  }
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  const uint32_t count = got->block_count;

  if (!node_snapshot.empty()) {
    auto current = tree_readonly();
    if (!current) co_return std::unexpected(std::move(current).error());
    auto writing = write_node_blocks(context, node_snapshot, *current);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
    // The lock is taken after the writes have finished. The list's hash and its cached bytes
    // change together under it, so a reader holding the lock never sees one without the other.
    // TREE_CHANGED makes the tree itself be written further down.
    std::unique_lock lock(runtime_mu_);
    runtime_.tree->node_block_list_hash = written->first;
    runtime_.tree->flags |= TREE_CHANGED;
    runtime_.node_block_list = std::move(written->second);
  }
  if (!file_snapshot.empty()) {
    auto writing = write_file_metadata_blocks(context, file_snapshot, count);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
    std::unique_lock lock(runtime_mu_);
    runtime_.tree->file_metadata_list_hash = written->first;
    runtime_.tree->flags |= TREE_CHANGED;
    runtime_.file_metadata_list = std::move(written->second);
  }

  // An absent list and an empty one differ: absent means there is nothing to write and the header
  // keeps its hash, while a present but empty list can still replace that hash.
  std::optional<std::vector<uint8_t>> links;
  {
    std::shared_lock lock(runtime_mu_);
    links = runtime_.link_list;
  }
  // Comparing hashes skips the write when the list matches what the header already names.
  if (links && vorn_storage::hash::hash_slice(*links) != header().link_list_hash) {
    Hash link_hash;
    if (links->empty()) {
      VORN_LOG(Level::Detail, internal::kLogTarget, "Link list empty, write default hash");
    } else {
      auto writing = write_blob(context, Bytes::copy_from(*links), false, "Failed to serialize link list");
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(std::move(written).error());
      link_hash = *written;
    }
    VORN_LOG(Level::Detail, internal::kLogTarget, "Serialized link list to {}", link_hash.to_string());
    std::unique_lock lock(header_mu_);
    // The link list hangs off the header and not the tree, so a change in links alone doesn't
    // cause the tree to be written again.
    header_.link_list_hash = link_hash;
    header_.flags |= STATE_MODIFIED;
  }

  Tree tree_copy;
  {
    std::shared_lock lock(runtime_mu_);
    tree_copy = runtime_.tree ? *runtime_.tree : Tree{};
  }
  // Without this flag the header keeps its old tree hash. A tree changed above gets a new hash,
  // which must be in the header before the record is built from it.
  if ((tree_copy.flags & TREE_CHANGED) != 0) {
    const auto bytes = tree_copy.to_bytes();
    auto writing = write_blob(context, Bytes::copy_from(bytes), false, "Failed to serialize tree");
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
    std::unique_lock lock(header_mu_);
    header_.tree_hash = *written;
    header_.flags |= STATE_MODIFIED;
  }

  std::array<uint8_t, 320> record;
  {
    std::unique_lock lock(header_mu_);
    // Flags outside STATE_STORED_FLAGS are dropped before the header is turned into bytes, so they
    // don't enter the record or affect its hash. The bytes are taken under the same lock, so no
    // other change to the header can slip in between.
    header_.flags &= STATE_STORED_FLAGS;
    header_.magic = STATE_DATA_MAGIC;
    header_.version = STATE_DATA_VERSION;
    record = header_.to_bytes();
  }
  auto writing = write_blob(context, Bytes::copy_from(record), true, "Failed to serialize state");
  auto written = co_await std::move(writing);
  if (!written) {
    // Left clean, the State would answer its old address from the next
    // serialize as if this record had been written.
    mark_dirty();
    co_return std::unexpected(std::move(written).error());
  }
  {
    std::unique_lock lock(runtime_mu_);
    // The new address is set only after the record has been written, so revision never names a
    // record whose write failed.
    runtime_.revision = *written;
  }
  // Comes last on purpose: every earlier error return leaves the snapshot's blocks marked as
  // modified, so a repeated serialize writes them again.
  release_serialized_blocks(node_snapshot, file_snapshot);
  co_return *written;
}

}  // namespace vorn_revision::state
