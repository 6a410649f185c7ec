// Discards: nodes that turned out to be gone leave the State with their
// whole subtree, their slots go back to their blocks, and the Dirty and
// Staged marks they left on their ancestors are cleared where nothing below
// needs them any more.
//
//   auto discards = std::make_shared<WalkDiscards>();
//   discards->queue(state, context, {id});          // from any scan task
//   auto applied = co_await discards->apply();      // once the scan succeeded
//
// A subtree is freed in parallel (one task per child, in the caller's
// execution context); unlinking and mark clearing run one id after another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn-revision/src/state/state.h"

namespace vorn_revision::state {

struct DiscardCounts {
  uint64_t file_count = 0;  // File or Link nodes
  uint64_t directory_count = 0;
  DiscardCounts& operator+=(const DiscardCounts& other) noexcept {
    file_count += other.file_count;
    directory_count += other.directory_count;
    return *this;
  }
  bool operator==(const DiscardCounts&) const = default;
};

struct DiscardBatch {
  SharedState state;
  SharedContext repository;
  std::vector<uint32_t> nodes;
};

// Filled by the tasks of one scan, applied once after it succeeded.
class WalkDiscards {
 public:
  // An empty list queues nothing.
  void queue(SharedState state, SharedContext repository, std::vector<uint32_t> nodes);
  bool is_empty() const;
  // Takes every batch queued so far and applies them in order; the first
  // error drops the batches after it.
  StateResult<void> apply();

 private:
  mutable std::mutex mu_;
  std::vector<DiscardBatch> batches_;  // guarded by mu_
};

// Each node with its subtree (ascending ids, each once); a node that is
// already discarded is skipped, one that cannot be read is an error.
StateResult<void> apply_pending_discards(SharedState state, SharedContext repository, std::vector<uint32_t> nodes);
// The subtrees of the children from `first` on, one task each.
StateResult<DiscardCounts> node_discard_children(SharedState state, SharedContext repository, uint32_t parent,
                                                 uint32_t first, bool discard);
// One node of a removed subtree (its parent's links stay as they are).
StateResult<DiscardCounts> node_discard_nopatch(SharedState state, SharedContext repository, uint32_t id, bool recurse,
                                                bool discard);
// Unlinks the node from its parent's child chain and frees its slot;
// "Discard hierarchy broken" when the chain does not hold it.
StateResult<void> node_discard_patch(SharedState state, SharedContext repository, uint32_t id);
// Clears Dirty and Staged upward from `start` while no child below needs them.
StateResult<void> clear_propagation(SharedState state, SharedContext repository, uint32_t start);

}  // namespace vorn_revision::state
