// The file info command: for each path a caller names, what one revision
// records about it and how the working tree compares with that record (the
// node's content address, kind, mode and size; the working copy's size and
// hash, whether it differs or is missing; on request the summed local and
// filtered sizes of a directory). One event per path (tag 80), followed by
// the file's last-change metadata events; a path only the working tree
// holds is reported as untracked.
//
//   auto paths = std::vector<RelativePath>{RelativePath::from_str("scene.blend")};
//   auto done = co_await file::info::info(context, paths, "main@HEAD", /*local=*/false, /*filtered=*/false);
//
// Every path runs in its own task under the command's execution context, all
// inside one filesystem operation; events of different paths interleave. The
// size walks spread over tasks: the local walk holds one permit of a
// process-wide semaphore of 1000 per spawned subtree task and walks inline
// when none is free, the filtered walk spawns a task per child node. Log
// target "vorn_revision::file::info".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::file::info {

inline constexpr std::string_view kLogTarget = "vorn_revision::file::info";
// The variant of `VornEvent` carrying one path's answer.
inline constexpr uint32_t kFileInfoEvent = 80;
// Spawned local subtree tasks in the whole process at most.
inline constexpr size_t kLocalSizeTaskPermits = 1000;

// The 44 shared kinds and Internal.
struct [[nodiscard]] InfoError : vorn_error_set::set::ErrorSetOf<InfoError, vorn_base::error::RevisionKinds> {
  using ErrorSet::ErrorSet;
};
static_assert(InfoError::kind_count == 44);

template <class T>
using InfoResult = boost::asio::awaitable<std::expected<T, InfoError>>;

using fs::filesystem_provider::SharedOperation;
using util::path::RelativePath;

// `revision`: a specifier, none (or empty) for the current revision. A
// failed path does not stop the others; the first failure collected is the result.
InfoResult<void> info(state::SharedContext context, std::vector<RelativePath> paths,
                      std::optional<std::string> revision, bool local, bool filtered);

// One path's answer; the body of a per-path task.
InfoResult<void> info_path(SharedOperation operation, state::SharedContext context, state::SharedState state,
                           RelativePath path, bool local, bool filtered);

// (status, hash) of the working file against the node: 0 holds (the node's
// hash), 1 differs (the file's freshly computed hash), 2 cannot tell (zero).
InfoResult<std::pair<uint8_t, vorn_base::types::Hash>> compare_to_node(uint64_t size, SharedOperation operation,
                                                                       state::SharedContext context, node::Node node,
                                                                       RelativePath path);

struct SizesAndComparison {
  uint64_t local_size = 0;
  std::optional<std::pair<uint8_t, vorn_base::types::Hash>> comparison;
  uint64_t filtered_size = 0;
};
InfoResult<SizesAndComparison> calculate_local_filtered_size_hash(SharedOperation operation,
                                                                  state::SharedContext context, RelativePath path,
                                                                  state::SharedState state, node::Node node,
                                                                  uint32_t id, bool local, bool filtered);

// --- size walks -------------------------------------------------------------------

// The bytes of the regular files below a working-tree directory that the
// filter keeps; the dot directory never counts and links are never followed.
InfoResult<uint64_t> calculate_local_size_recurse(SharedOperation operation, state::SharedContext context,
                                                  RelativePath path, fs::filesystem_provider::FileInfo entry,
                                                  filter::FilterStates parent_states);
// The recorded sizes of the file nodes below a node that the filter keeps.
InfoResult<uint64_t> calculate_filtered_size_recurse(state::SharedContext context, RelativePath path,
                                                     state::SharedState state, node::Node node, uint32_t id,
                                                     filter::FilterStates parent_states);
// What a non-directory entry adds to the local size.
uint64_t local_file_size(const state::SharedContext& context, const RelativePath& path,
                         fs::filesystem_provider::FileInfo entry, const filter::FilterStates& parent_states);
// The whole path text names the dot directory (or its legacy name).
bool is_dot_directory(const RelativePath& path);
// Made on first use with kLocalSizeTaskPermits permits; never resized.
platform::async::Semaphore& local_size_task_semaphore();

// The command's number for a failure, by kind; -1 for Internal.
int32_t result_code(const InfoError& error);

}  // namespace vorn_revision::file::info
