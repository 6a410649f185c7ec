// The node clone: a subtree of a State written into the working tree, one
// task per child (directories, files, nested links), used when a realize
// adds a Link node and the linked tree must appear below it.
//
//   CloneContext context{repository, state, operation, options, CloneStats::make()};
//   auto done = co_await clone_node(context, session, path, node_id, states);
//
// At most 100 file tasks run for the whole clone (nested links included);
// past 10,000 directories in progress the walk clones the next directory in
// place. A file already holding the node's content is not rewritten, only
// its executable bit is corrected. Log lines use the target
// "vorn_revision::repository::clone".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_revision::repository::clone {

using fs::filesystem_provider::SharedOperation;
using state::SharedContext;
using state::SharedState;
using util::path::RelativePath;

struct [[nodiscard]] CloneError : vorn_error_set::set::ErrorSetOf<CloneError, vorn_base::error::RevisionKinds> {
  using ErrorSet::ErrorSet;
};

template <class T>
using CloneResult = boost::asio::awaitable<std::expected<T, CloneError>>;

inline constexpr size_t FILE_TASK_PERMITS = 100;
inline constexpr uint64_t DIRECTORY_TASK_LIMIT = 10000;

// Nothing to choose yet: an added link's clone runs with the defaults.
struct CloneOptions {};

// The limits of one clone, shared by every task and nested link.
struct CloneStats {
  platform::async::Semaphore file_inflight{FILE_TASK_PERMITS};
  std::atomic<uint64_t> directories_in_progress{0};

  static std::shared_ptr<CloneStats> make() { return std::make_shared<CloneStats>(); }
  // Whether the parent (by the hash of its path text) is known to exist; records it.
  bool parent_ensured(uint64_t hash) const;
  void ensure_parent(uint64_t hash);

 private:
  mutable std::mutex mu_;
  std::unordered_set<uint64_t> ensured_parents_;  // guarded by mu_
};

struct CloneContext {
  SharedContext repository;
  SharedState state;
  SharedOperation operation;
  std::shared_ptr<const CloneOptions> options;
  std::shared_ptr<CloneStats> stats;
};

using SharedSession = vorn_storage::store_access::SharedSession;

// The children of `node` below `path` (which exists or is the caller's to create).
CloneResult<void> clone_node(CloneContext context, SharedSession session, RelativePath path, uint32_t node,
                             filter::FilterStates states);
// The directory task: creates the directory (unless the view excludes it) and clones below it.
CloneResult<void> spawn_clone_directory(CloneContext context, RelativePath path, uint32_t node,
                                        filter::FilterStates states, SharedSession session);
// The link task: the linked repository's pinned tree below `path`.
CloneResult<void> clone_link(CloneContext context, RelativePath path, node::Node link, SharedSession session);
// The file task: writes the node unless an identical file is there.
CloneResult<void> clone_file(CloneContext context, node::Node file, RelativePath path, platform::async::Permit permit);
// The file's parent directory exists afterwards.
CloneResult<void> ensure_parent_dir(SharedOperation operation, std::shared_ptr<CloneStats> stats, RelativePath path);

}  // namespace vorn_revision::repository::clone
