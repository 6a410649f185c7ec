// The status scan: a set of working-tree paths (or the whole tree) compared
// with the staged State, whose marks record what changed; the nodes the
// scans found stale are discarded at the end.
//
//   auto discarded = co_await scan_paths({std::nullopt}, op, context, current, staged, mounts, nullptr);
//
// Targets resolve in tasks (at most 1000 in flight); directories that
// several untracked targets share are created in the staged State first,
// level by level, so the scans (one task per target, at most 1001 in
// flight) never race to create them. With summary counters every change is
// reported as a status-file event. The first error wins; tasks already
// running finish first and the discards are applied all the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/state/os_diff.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::repository::status {

namespace leaf = vorn_base::error;
using util::path::RelativePath;

struct [[nodiscard]] StatusError : vorn_error_set::set::ErrorSetOf<StatusError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
};

template <class T>
using StatusResult = boost::asio::awaitable<std::expected<T, StatusError>>;

struct ScanTarget {
  std::optional<RelativePath> path;  // none: the whole repository
  bool untracked = false;            // names no staged node, exists, not excluded by the filter
};

struct StatusSummaryStats {
  std::atomic<uint64_t> added{0};
  std::atomic<uint64_t> deleted{0};
  std::atomic<uint64_t> modified{0};
  std::atomic<uint64_t> moved{0};
  std::atomic<uint64_t> copied{0};
  std::atomic<uint64_t> content_checks{0};
  std::atomic<uint64_t> time_checks{0};
  void classify(change::FileAction action) noexcept;
};

using LayerMounts = std::shared_ptr<const std::vector<state::LayerMountInfo>>;

// Whether stale entries were found and discarded.
StatusResult<bool> scan_paths(std::vector<std::optional<RelativePath>> paths,
                              fs::filesystem_provider::SharedOperation operation, state::SharedContext context,
                              state::SharedState current, state::SharedState staged, LayerMounts layer_mounts,
                              std::shared_ptr<StatusSummaryStats> summary);

// In the order of the paths; a path that exists nowhere gives no target.
StatusResult<std::vector<ScanTarget>> resolve_scan_targets(std::vector<std::optional<RelativePath>> paths,
                                                           fs::filesystem_provider::SharedOperation operation,
                                                           state::SharedContext context, state::SharedState staged,
                                                           bool report_ignored);
StatusResult<void> create_shared_untracked_ancestors(const std::vector<ScanTarget>& targets,
                                                     state::SharedContext context, state::SharedState staged);

event::VornRepositoryStatusFileEventData status_file_event(const change::NodeChange& change, uint64_t size);

}  // namespace vorn_revision::repository::status
