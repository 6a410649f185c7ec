// The stage command: the paths a user (or a checkpoint snapshot) names are
// compared with the working tree and the result is written into the
// instance's staged State, which is then stored as the staged anchor.
//
//   auto staged = co_await file::stage::stage(context, {"scene/a.blend"}, /*scan=*/true, StageCaseChange::Error);
//   auto args = file::stage::checkpoint_stage_args(repository_root);       // what every checkpoint passes
//
// The command runs under the command's execution context and holding the
// repository's write token. It loads the current and staged States, opens one
// filesystem operation, routes the paths to the main repository or to the
// layers, stages every target in its own task (at most 1001 at a time),
// reports progress every 500 ms on the toolkit's clock, discards what no
// commit holds and stores what changed. Nothing is stored before every
// staging task has ended; a dry run computes and reports everything and
// writes no anchor and no layer record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/layer.h"
#include "vorn-revision/src/stage/stage.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/fs.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::file::stage {

// --- the command ----------------------------------------------------------------

// The arguments of the library command file stage.
struct VornFileStageArgs {
  std::vector<std::string> paths;  // relative to the working tree, or absolute inside it
  bool scan = false;
  uint32_t case_change = 0;  // 1 Keep, 2 Rename, anything else Error
};

vorn_revision::stage::StageCaseChange case_change_from(uint32_t value) noexcept;

// What a checkpoint snapshot passes: the whole tree by its absolute root,
// scanned, letter-case changes refused.
VornFileStageArgs checkpoint_stage_args(const std::filesystem::path& repository_root);

// The staged revision the instance points to afterwards.
vorn_revision::stage::StageResult<vorn_base::types::Hash> stage(state::SharedContext context,
                                                                std::vector<std::string> paths, bool scan,
                                                                vorn_revision::stage::StageCaseChange case_change);
// The same from the command's arguments.
vorn_revision::stage::StageResult<vorn_base::types::Hash> run_file_stage(state::SharedContext context,
                                                                         VornFileStageArgs args);

// The count event's payload: directories and files modified, added,
// deleted, moved, then the total of the eight.
event::VornFileStageCountData stage_count_data(const vorn_revision::stage::StageStats& stats);

// The progress timer's ticks until cancelled: the first at `start`, then
// every interval; ticks missed meanwhile come back to back.
boost::asio::awaitable<void> report_progress(std::shared_ptr<const vorn_revision::stage::StageStats> stats,
                                             platform::async::TimePoint start);

// How often progress is reported while the staging tasks run.
inline constexpr auto kProgressInterval = std::chrono::milliseconds(500);
// Staging tasks in flight at most (the command waits while more exist).
inline constexpr size_t kMaxWalksInFlight = 1000;

// --- routing ----------------------------------------------------------------------

struct LayerRoute {
  enum class Kind : uint8_t { InLayer, CoversLayers, Main };
  Kind kind = Kind::Main;
  size_t layer = 0;                 // InLayer
  util::path::RelativePath inside;  // InLayer: the path inside the layer (empty: its root)
  std::vector<size_t> covered;      // CoversLayers, ascending
};

// Byte-exact comparisons; the first layer whose target holds the path wins.
LayerRoute classify_stage_path(const util::path::RelativePath& path, const std::vector<std::string>& targets);
// Whether a non-empty mask equals the path or is one of its ancestors.
bool is_path_under_layer_mask(std::string_view path, const std::vector<std::string>& masks);

struct LayerPaths {
  std::vector<util::path::RelativePath> main;
  std::vector<std::pair<size_t, std::vector<util::path::RelativePath>>> layers;  // index order; sorted, unique
};
LayerPaths route_layer_paths(const std::vector<std::string>& targets,
                             const std::vector<util::path::RelativePath>& paths);

// None when there is no working tree or the path lies outside it (then a
// path-ignored event is sent for the user's text).
boost::asio::awaitable<std::optional<util::path::RelativePath>> normalize_stage_path(state::SharedContext context,
                                                                                     std::string user_path);

struct RoutedTargets {
  std::vector<util::path::RelativePath> main;                       // completion order
  std::vector<std::pair<size_t, util::path::RelativePath>> layers;  // input order
  std::vector<size_t> touched_layers;                               // ascending, distinct
};
vorn_revision::stage::StageResult<RoutedTargets> route_and_resolve_targets(std::vector<std::string> user_paths,
                                                                           std::vector<std::string> targets,
                                                                           state::SharedContext context,
                                                                           state::SharedState staged,
                                                                           vorn_revision::stage::StageOptions options);
// The path itself, or (without a scan) the dirty paths recorded below a directory.
vorn_revision::stage::StageResult<std::vector<util::path::RelativePath>> resolve_stage_target(
    state::SharedContext context, state::SharedState staged, util::path::RelativePath path,
    vorn_revision::stage::StageOptions options);
// The on-disk spelling of the directories several main targets share
// (relative to the working tree), resolved once for every walk from the root;
// InvalidArguments without a working tree.
vorn_revision::stage::StageResult<std::shared_ptr<const util::fs::ResolvedPrefixes>> resolve_shared_prefixes(
    state::SharedContext context, fs::filesystem_provider::SharedOperation operation,
    std::vector<util::path::DepthPath> prefixes);
// The root alone when it is among the targets, else the targets no other covers.
std::expected<std::vector<util::path::RelativePath>, vorn_revision::stage::StageError> prepare_main_targets(
    std::vector<util::path::RelativePath> targets);

// --- provider-diff marking ---------------------------------------------------------

struct StageLayer {
  layer::Layer layer;
  layer::LayerState state;
};

// With a provider that tracks changes itself: the status scan of the named
// paths marks what it finds in the staged State. Whether stale entries were
// discarded.
vorn_revision::stage::StageResult<bool> mark_through_provider_diff(
    const std::vector<StageLayer>& layers, const std::vector<std::string>& layer_targets,
    fs::filesystem_provider::SharedOperation operation, state::SharedContext context, state::SharedState current,
    state::SharedState staged, const std::vector<std::string>& user_paths);

}  // namespace vorn_revision::file::stage
