// The decisions of the sync command that read no store, kept apart so the
// rule tables can be checked case by case: which branch latest becomes the
// target, and when a remote target is ahead of the local branch.
//
//   auto first = choose_target(TargetInputs{.local_latest = l, .remote_latest = r, .divergent = d});
//   if (first.needs_branch_point) choice = choose_after_branch_point(inputs, sides);
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/history.h"
#include "vorn-revision/src/layer.h"
#include "vorn-revision/src/revision/sync.h"

namespace vorn_revision::revision::sync {

inline constexpr std::string_view kLogTarget = "vorn_revision::revision::sync";

struct TargetInputs {
  vorn_base::types::Hash local_latest = vorn_base::types::Hash::zero();   // zero: none
  vorn_base::types::Hash remote_latest = vorn_base::types::Hash::zero();  // zero: none
  bool divergent = false;                                                 // the branch's head-status record says so
  bool force = false;
  vorn_base::types::Hash current = vorn_base::types::Hash::zero();
};

struct TargetChoice {
  bool needs_branch_point = false;  // the two lines must be compared first
  bool no_remote = false;           // nothing to sync to: NoRemote
  vorn_base::types::Hash target = vorn_base::types::Hash::zero();
  VornBranchLocation location = VornBranchLocation::Local;
  bool divergent = false;  // as the apply step reads it afterwards
  std::string_view log;    // the debug line of the rule taken, empty for none
};

// What the branch point search found: whether either side holds revisions
// the other lacks.
struct BranchPointSides {
  bool remote_only = false;
  bool local_only = false;
};

// The rules before any history is read. The remote head is taken on a
// "not diverged" status only while the local branch holds nothing of its
// own (no local latest, or the same one): a status that is absent or was
// never written must not drop local commits.
TargetChoice choose_target(const TargetInputs& in);
// What each line holds that the other lacks: the branch point search walks
// both first-parent lines, locally while the store holds them and then one
// remote history page per line and pass.
boost::asio::awaitable<std::expected<BranchPointSides, vorn_revision::history::HistoryError>> branch_point_sides(
    SharedContext context, vorn_base::types::Hash remote, vorn_base::types::Hash local);
// The branch point table; divergence is taken as set on entry.
TargetChoice choose_after_branch_point(const TargetInputs& in, BranchPointSides sides);

// --- layers -------------------------------------------------------------------------------

// A layer to move, and the layer revision it moves to.
struct SyncLayer {
  layer::Layer layer;
  SharedContext context;  // the layer repository's
  vorn_base::types::Hash revision;
};

struct LayerMatch {
  std::vector<SyncLayer> layers;                     // in "layer.toml" order, only those to sync
  std::optional<vorn_base::types::Hash> main_match;  // the main revision the layers agree on
};

// For each layer the revision that belongs to `target`; `push_all` lists
// layers that stay where they are as well.
SyncResult<LayerMatch> sync_load_layer_list(SharedContext repository, state::SharedState current,
                                            vorn_base::types::Hash target, vorn_base::types::Context target_branch,
                                            bool push_all);
// Moves each layer's files to its revision, carries its staged work over and
// records it in "layer.toml", one layer after the other.
SyncResult<void> sync_layers(std::vector<SyncLayer> layers, SyncOptions options, SharedContext previous_context,
                             SharedContext context, repository::write_token::RepositoryWriteToken write_token);
// The revision becomes the branch's local latest, marked as not diverged.
SyncResult<void> sync_store_branch_latest(SharedContext context, vorn_base::types::Context branch,
                                          vorn_base::types::Hash revision);

}  // namespace vorn_revision::revision::sync
