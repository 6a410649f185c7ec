// Staging: what goes into the next commit, written into the staged State.
// This header holds what every staging operation shares (the error set, the
// per-call options, the atomic counters) and the operations on one node that
// need no working tree: copy a record into the staged tree, stage the
// deletion of a subtree, stage a vanished subtree while keeping what the
// filter hides, and the tests whether an uncommitted node can just be dropped.
//
//   auto stats = std::make_shared<StageStats>();
//   auto done = co_await stage_delete(context, staged, path, id, *stats, 0);
//   auto link = co_await stage_single_node(context, staged, path, record, FilterMode::View, *stats);
//
// Everything runs in the caller's task, one node after another; the marks go
// through the State's own operations, so concurrent stagings of different
// paths may share one State.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::link {
class LinkTracker;
}

namespace vorn_revision::stage {

namespace leaf = vorn_base::error;
using state::SharedContext;
using state::SharedState;
using util::path::RelativePath;

// The 44 shared kinds and Internal, as the State's set.
struct [[nodiscard]] StageError : vorn_error_set::set::ErrorSetOf<StageError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
};
static_assert(StageError::kind_count == 44);

template <class T>
using StageResult = boost::asio::awaitable<std::expected<T, StageError>>;

// A working-tree name that differs from the stored one only by letter case.
enum class StageCaseChange : uint32_t { Error = 0, Keep = 1, Rename = 2 };

struct StageOptions {
  StageCaseChange case_change = StageCaseChange::Error;
  uint16_t node_flags = 0;                           // or-ed into every staged mark; StagedMerge changes the rules
  std::optional<vorn_base::types::Context> file_id;  // none: a fresh version 7 UUID per added file
  bool no_children = false;
  bool scan = false;
};

// Sixteen counters, each atomic; shared by a command and all its tasks.
class StageStats {
 public:
  enum Counter : size_t {
    DirectoriesKept = 0,
    DirectoriesAdded = 1,
    DirectoriesDeleted = 2,
    DirectoriesMoved = 3,
    DirectoriesCopied = 4,
    FilesKept = 5,
    FilesAdded = 6,
    FilesDeleted = 7,
    FilesMoved = 8,
    FilesCopied = 9,
    LinksDeleted = 12,
    DirectoryNodes = 13,
    FileNodes = 14,
    DirectoriesInProgress = 15,
  };
  static constexpr size_t kCount = 16;

  // Keep, Add, Delete, Move and Copy; a Graft is never counted.
  void record_action(change::FileAction action, bool is_directory) noexcept;
  void add(size_t counter, uint64_t n = 1) noexcept { counters_[counter].fetch_add(n); }
  void sub(size_t counter, uint64_t n = 1) noexcept { counters_[counter].fetch_sub(n); }
  uint64_t get(size_t counter) const noexcept { return counters_[counter].load(); }
  std::array<uint64_t, kCount> snapshot() const noexcept;

 private:
  std::array<std::atomic<uint64_t>, kCount> counters_{};
};

// The operations below report every node they stage to `tracker` when one
// is given, so that a stage command learns which linked repositories it
// changed (a stage command's tracker; other callers pass none).

// Copies `record` into the staged tree at `path` (its parent must exist):
// the content of a node of the same kind, else a delete of the old node and a
// new one. Node id NO_NODE when the filter hides the path.
StageResult<node::NodeLink> stage_single_node(SharedContext context, SharedState state, RelativePath path,
                                              node::Node record, uint16_t filter_mode, StageStats& stats,
                                              link::LinkTracker* tracker = nullptr);

// Stages the deletion of the node and, for a directory, of everything below.
StageResult<void> stage_delete(SharedContext context, SharedState state, RelativePath path, uint32_t id,
                               StageStats& stats, uint16_t node_flags, link::LinkTracker* tracker = nullptr);
// The node alone; its record, or none when its delete was staged already.
StageResult<std::optional<node::Node>> stage_delete_node(SharedContext context, SharedState state,
                                                         const RelativePath& path, uint32_t id, StageStats& stats,
                                                         uint16_t node_flags, link::LinkTracker* tracker = nullptr);
// A tracked node whose working-tree entry is gone: deleted, except what the
// filter excludes and links, which stay with their ancestors. Whether
// anything stayed.
StageResult<bool> stage_absent_delete(SharedContext context, SharedState state, RelativePath path, uint32_t id,
                                      uint16_t flags, uint16_t node_flags, StageStats& stats,
                                      filter::FilterStates parent_states, bool force,
                                      link::LinkTracker* tracker = nullptr);

// Whether the committed State holds a node of the same kind at that id.
StageResult<bool> is_committed(SharedState committed, SharedContext context, const node::Node& record, uint32_t id);
// Neither merge-staged nor a link, and not committed.
StageResult<bool> drops_alone(SharedState committed, SharedContext context, const node::Node& record, uint32_t id);
// The node and every node below it (in the staged State) drop alone.
StageResult<bool> drops_cleanly(SharedState committed, SharedState staged, SharedContext context,
                                const node::Node& record, uint32_t id);
// The dirty marks of a staging step; none while merging.
StageResult<void> mark_staged_node_dirty(SharedContext context, SharedState state, uint32_t id, uint16_t dirty_flags,
                                         uint16_t node_flags);

}  // namespace vorn_revision::stage
