// Linked repositories: a link node of one repository pins a State of another
// (its address names the linked repository and the pinned State record; its
// `child` is the node of that State it exposes at the mount point), and the
// repository's link registry keeps one entry per link with its branch.
//
// This module walks paths across links (`resolve_link_chain`, at most eight
// links deep, no repository entered twice), finds the link at a path, keeps
// pins and registry entries in step (`update_link_pin_by_node` and the
// operations built on it), tracks which linked repositories a stage command
// changed and re-pins them deepest first (`LinkTracker`,
// `drain_link_tracker`).
//
//   auto chain = co_await link::resolve_link_chain(NodeMapping::root(ctx, staged), path, current, branch);
//   for (size_t i = 0; i < chain->levels.size(); ++i) { auto [state, inner] = chain->child_at(i); ... }
//
// Everything here reads or writes the States it is handed; nothing is stored
// in anchors. The tracker is safe to share between the tasks of one stage
// command.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::fs::filesystem_provider {
class InstanceOperationImpl;
}

namespace vorn_revision::link {

namespace leaf = vorn_base::error;
using state::LinkReference;
using state::SharedContext;
using state::SharedState;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

struct [[nodiscard]] LinkError : vorn_error_set::set::ErrorSetOf<LinkError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
  bool is_slow_down() const noexcept { return is<leaf::SlowDown>(); }
};

template <class T>
using LinkResult = boost::asio::awaitable<std::expected<T, LinkError>>;
template <class T>
using StateResult = boost::asio::awaitable<std::expected<T, errors::StateErrors>>;

inline constexpr std::string_view kLogTarget = "vorn_revision::link";
inline constexpr size_t kMaxLinkDepth = 8;

// --- chains -------------------------------------------------------------------------------

// One link a chain walk crossed.
struct LinkChainLevel {
  SharedContext context;  // the repository holding the link node
  SharedState state;      // its walked State
  Partition partition;    // the linked repository
  Partition branch;       // the entry's branch, else the one inherited from above
  Hash signature;         // the pin the companion State's entry names
  uint32_t node = 0;
};

class LinkTracker;

struct ResolvedLinkChain {
  std::vector<LinkChainLevel> levels;  // outermost first
  util::path::RelativePath path;       // what is left below the innermost mount
  SharedContext context;               // innermost repository
  SharedState state;                   // its walked State
  util::path::RelativePath mount_path;
  uint32_t root_node = 0;
  SharedState current_state;  // innermost companion State

  // The repository level i's link leads into.
  std::pair<SharedState, SharedContext> child_at(size_t i) const;
  // Registers every level, outermost first.
  static void record_tracker_contexts(const std::vector<LinkChainLevel>& levels, LinkTracker& tracker,
                                      SharedState innermost_state);
};

// Walks `path` below the starting node, following every link node crossed
// before the last component. `current_state` supplies the pinned signatures;
// `branch` is inherited by a first link without one.
LinkResult<ResolvedLinkChain> resolve_link_chain(state::NodeMapping start, util::path::RelativePath path,
                                                 SharedState current_state, Partition branch);

struct ResolvedLink {
  SharedContext linked_context;
  SharedContext owning_context;
  SharedState owning_state;
  node::Node node;
  LinkReference link;
  uint32_t node_id = 0;
};
// The link whose node stands at `path`, also inside linked repositories.
LinkResult<ResolvedLink> resolve_link_at_path(SharedContext context, SharedState state, std::string path);
// The link node `path` names when it belongs to this very repository.
LinkResult<std::optional<std::pair<uint32_t, node::Node>>> link_node_at_path(SharedState state, SharedContext context,
                                                                             std::string path);

// --- source paths -----------------------------------------------------------------------------

StateResult<util::path::RelativePath> link_source_path(SharedState state, SharedContext context, uint32_t node);
// The source path a link node exposes, read from its pinned State.
StateResult<util::path::RelativePath> pinned_source_path(SharedContext linked_context, node::Node link_node);
// Without regard to case: equal paths do not nest, the root nests with any other.
bool source_paths_nest(const util::path::RelativePath& a, const util::path::RelativePath& b);
// Refuses a source path nesting with that of another link of the same linked repository.
StateResult<void> check_source_path_overlap(SharedState state, SharedContext owning_context,
                                            SharedContext linked_context, util::path::RelativePath source_path,
                                            uint32_t excluded_node);
// Entries grouped by linked repository in first-seen order; links that do
// not follow their branch are left out.
std::vector<std::pair<Partition, std::vector<LinkReference>>> auto_following_mounts(
    const std::vector<LinkReference>& links);

// --- the tracker ------------------------------------------------------------------------------

// One linked repository as seen from the repository holding its link node.
// Equality and hashing leave `state` out.
struct LinkContext {
  SharedState state;  // the linked repository's working State
  Partition partition;
  Partition parent_partition;
  uint32_t node = 0;

  bool operator==(const LinkContext& other) const {
    return partition == other.partition && node == other.node && parent_partition == other.parent_partition;
  }
  size_t hash() const;
};

// Which linked repositories a stage command changed; shared by its tasks.
// Sharded, one reader-writer lock per shard.
class LinkTracker {
 public:
  static std::shared_ptr<LinkTracker> make() { return std::make_shared<LinkTracker>(); }

  // Keeps an existing entry (its State and its mark) untouched.
  void add_link(LinkContext context);
  std::optional<LinkContext> find_link_context(const Partition& partition) const;
  // Marks every entry of the context's repository when it is a linked one.
  void on_node_changed(const repository::context::RepositoryContext& context);
  bool has_modifications() const;
  std::vector<LinkContext> get_links_needing_rehash() const;
  std::vector<LinkContext> all_links() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::vector<std::pair<LinkContext, bool>> entries;  // guarded by mu
  };
  std::array<Shard, kShards> shards_;
};
using SharedTracker = std::shared_ptr<LinkTracker>;

// --- pins -----------------------------------------------------------------------------------

// Writes `pin` into the link node and its registry entry. A missing entry
// (LinkNotFound) is found before anything changes.
StateResult<void> update_link_pin_by_node(SharedState state, SharedContext context, uint32_t node, Hash pin,
                                          Partition partition, Partition branch);
// The same, then marks the node: staged/merge/discard bits plainly, else as dirty.
StateResult<void> repin_link_node(SharedState state, SharedContext context, uint32_t node, Hash pin,
                                  Partition partition, Partition branch, uint16_t flags);
// Moves the linked working State onto its committed revision, writes it and
// re-pins the link node with the Dirty mark.
StateResult<void> settle_linked_staged_state(Partition branch, SharedState parent_state, SharedContext parent_context,
                                             std::pair<SharedContext, SharedState> linked, uint32_t node);
// After staging: every changed linked repository is written and re-pinned,
// deepest first, up to the opened repository.
StateResult<void> drain_link_tracker(SharedContext root_context, SharedState current_state, SharedState staged_state,
                                     const LinkTracker& tracker, bool mark_staged);
// Every key must name a link.
LinkResult<void> validate_link_message_paths(SharedContext context, SharedState state,
                                             std::map<std::string, std::string> messages);

// --- realizing a changed pin --------------------------------------------------------------------

using SharedOperation = std::shared_ptr<fs::filesystem_provider::InstanceOperationImpl>;

// A pin change made ready for diffing: both pinned States and the root of
// the exposed subtree in each.
struct ResolvedLinkPin {
  util::path::RelativePath path;  // the mount path
  SharedState old_state;
  SharedState new_state;
  Hash new_pin;
  uint32_t old_root = 0;
  uint32_t new_root = 0;

  // InvalidPath when the new pin no longer has the old source path.
  static LinkResult<ResolvedLinkPin> resolve(std::optional<uint32_t> root_hint, util::path::RelativePath path,
                                             Hash old_pin, Hash new_pin, uint32_t old_root,
                                             SharedContext linked_context);
};

struct LinkPinDiff {
  std::shared_ptr<const std::vector<change::NodeChange>> changes;
  state::NodeMapping mapping;
};
LinkResult<LinkPinDiff> link_pin_diff(SharedContext linked_context, const ResolvedLinkPin& pin);
// Checks the changes against local work, applies them, then removes the
// directories the new subtree no longer has.
LinkResult<void> realize_link_pin_diff(Hash new_pin, LinkPinDiff diff, SharedOperation operation, SharedContext context,
                                       SharedContext linked_context);
// The same inside a filesystem operation of its own.
LinkResult<void> realize_resolved_link_pin(SharedContext context, SharedContext linked_context, ResolvedLinkPin pin);
// Resolve, diff and realize inside the caller's operation. Nested pin
// changes come back here through realize; the linked repositories already
// entered are carried along, so a cycle or a ninth level is refused.
LinkResult<void> realize_link_pin_change_in_operation(std::optional<uint32_t> root_hint, util::path::RelativePath path,
                                                      Hash old_pin, Hash new_pin, uint32_t old_root,
                                                      SharedOperation operation, SharedContext context,
                                                      SharedContext linked_context);

// Stages the link node at `path` with `new_pin` (a merge's choice) and its
// registry entry; unless `no_realize` or the view hides the path, the
// working copy is changed to the subtree the new pin exposes first.
LinkResult<node::NodeLink> stage_link_pin(std::optional<uint32_t> root_hint, SharedContext context,
                                          SharedState staged_state, SharedContext linked_context,
                                          util::path::RelativePath path, node::Node link_node, Hash old_pin,
                                          Hash new_pin, Partition branch, bool no_realize);

}  // namespace vorn_revision::link
