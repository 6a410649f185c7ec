/*
 * Marks working-tree paths as modified, added or deleted in the staged state by comparing the disk
 * with the base and staged trees. The operation entry point filters and routes the paths; the
 * masked one resolves each to a pair of node ids, marks it and what lies below, re-pins the links
 * it crossed and serializes the staged state. What one repository needs travels in a `DirtyWalk`;
 * crossing a link opens a further walk that shares the counters and the filesystem operation. The
 * resulting hash becomes the staged anchor only as the last step.
 */
#include "vorn-revision/src/file/dirty.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/layer.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/path.h"
#include "vorn-revision/src/repository.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/discard.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::file::dirty {

namespace {

using fs::filesystem_provider::FileInfo;
using fs::filesystem_provider::SharedOperation;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using state::SharedContext;
using state::SharedState;
using vorn_base::log::Level;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error;
using vorn_error_set::ext::forward_error_any;
using Kind = FileInfo::Kind;
namespace FilterMode = filter::FilterMode;

constexpr std::string_view kTarget = "vorn_revision::file::dirty";
constexpr uint8_t kIgnoreAndView = FilterMode::Ignore | FilterMode::View;
// The three marks share bit 0x08 and differ in one bit each (0x20, 0x40, 0x80), so a test for one
// of them has to compare the whole mask. A node marked modified gives 0x28 & 0x48 = 0x08, which is
// non-zero although the node is not marked added.
constexpr uint16_t kDirtyModify = 0x28;
constexpr uint16_t kDirtyAdd = 0x48;
constexpr uint16_t kDirtyDelete = 0x88;

bool all(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }
// A walk starts at node 0, yet 0 in a child or sibling field ends the chain just as `NO_NODE`
// does, so neither value counts as naming a node here.
bool names(uint32_t id) { return id != 0 && id != NO_NODE; }

// Read from the running command at each call; with no command running it is false, so exclusions
// apply.
bool force_flag() {
  const auto command = runtime::try_execution_context();
  return command && command->global_args.force;
}
bool dry_run() {
  const auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

// The result refers either to the context's own filter or to one default filter that lives until
// exit, so a caller may hold it only as long as the context keeps its filter.
const filter::Filter& filter_of(const SharedContext& context) {
  static auto& kNone = *platform::lifetime::keep_until_exit<const filter::Filter>();
  return context->filter ? *context->filter : kNone;
}

template <class T>
std::expected<T, DirtyError> fwd(std::expected<T, state::StateErrors>&& r, std::string_view context) {
  if (r) return std::move(*r);
  return std::unexpected(forward_error<DirtyError>(std::move(r).error(), context));
}

// A child of the root gets no leading slash: `a.c` below the root stays `a.c`, below `src` it
// becomes `src/a.c`.
std::string join(const RelativePath& path, std::string_view name) {
  return path.is_root() ? std::string(name) : fmt::format("{}/{}", path.as_str(), name);
}

// One place seen in both trees. Either id is `NO_NODE` when that tree lacks the place; the default
// pair 0, 0 is where the walk of the main repository starts.
struct DirtyNodes {
  uint32_t base = 0;
  uint32_t staged = 0;
};

enum class TrackKind : uint8_t { Any, File, Directory };

class DirtyWalk;

// The linked repositories a walk crossed into, each opened once, in the
// order they were opened; their links are re-pinned when the walk ends.
struct LinkedWalks {
  // Held only for lookups and list changes, never across a `co_await`, so a suspended walk cannot
  // block another one.
  std::mutex mu;
  std::vector<std::pair<state::LinkReference, std::shared_ptr<DirtyWalk>>> opened;  // guarded by mu
};

// What a walk needs in one repository. The coroutines below take it by reference and suspend, so
// whoever starts one keeps the walk alive until it has finished. `base` and `staged` may be the
// same object when nothing is staged yet; marks go to `staged` and then show through `base` too.
class DirtyWalk {
 public:
  SharedOperation operation;
  SharedContext context;
  SharedState base;
  SharedState staged;
  std::shared_ptr<DirtyStats> stats;
  std::shared_ptr<const std::vector<std::string>> mask;
  std::vector<state::LinkReference> links;  // the base State's registry, read once
  std::shared_ptr<LinkedWalks> linked = std::make_shared<LinkedWalks>();

  // Callers pass the staged id although the registry was read from the base, which relies on a
  // link having the same node id in both states.
  std::optional<state::LinkReference> link_reference(uint32_t id) const {
    auto found = std::find_if(links.begin(), links.end(), [id](const state::LinkReference& l) { return l.node == id; });
    if (found == links.end()) return std::nullopt;
    return *found;
  }
};

// Only "not found" is absent; another failure is an error, never a missing node.
DirtyResult<uint32_t> subnode(const SharedState& state, const SharedContext& context, uint32_t parent, uint64_t hash) {
  if (parent == NO_NODE) co_return NO_NODE;
  auto finding = state->find_subnode(context, parent, hash);
  auto found = co_await std::move(finding);
  if (found) co_return *found;
  if (found.error().is<leaf::NodeNotFound>()) co_return NO_NODE;
  co_return std::unexpected(forward_error<DirtyError>(std::move(found).error(), "Failed to find subnode"));
}

DirtyResult<DirtyNodes> child_nodes(const DirtyWalk& walk, DirtyNodes nodes, uint64_t hash) {
  auto finding_base = subnode(walk.base, walk.context, nodes.base, hash);
  auto base = co_await std::move(finding_base);
  if (!base) co_return std::unexpected(std::move(base).error());
  // One lookup serves both sides only if the ids and the state objects agree, since equal ids in
  // two states can have different children. Once the ids part, as below a directory just added
  // that has no base node, the staged side is looked up on its own.
  if (nodes.base == nodes.staged && walk.base == walk.staged) co_return DirtyNodes{*base, *base};
  auto finding_staged = subnode(walk.staged, walk.context, nodes.staged, hash);
  auto staged = co_await std::move(finding_staged);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  co_return DirtyNodes{*base, *staged};
}

DirtyResult<std::optional<Node>> staged_node(const DirtyWalk& walk, DirtyNodes nodes) {
  if (nodes.staged == NO_NODE) co_return std::optional<Node>();
  auto reading = walk.staged->node(walk.context, nodes.staged);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(forward_error<DirtyError>(std::move(record).error(), "Failed to read the staged node"));
  co_return std::optional<Node>(*record);
}

DirtyResult<std::shared_ptr<DirtyWalk>> new_walk(SharedOperation operation, SharedContext context, SharedState base,
                                                 SharedState staged, std::shared_ptr<DirtyStats> stats,
                                                 std::shared_ptr<const std::vector<std::string>> mask) {
  auto walk = std::make_shared<DirtyWalk>();
  walk->operation = std::move(operation);
  walk->context = context;
  walk->base = base;
  walk->staged = std::move(staged);
  walk->stats = std::move(stats);
  walk->mask = std::move(mask);
  auto listing = base->link_list(context);
  auto links = co_await std::move(listing);
  if (!links)
    co_return std::unexpected(forward_error<DirtyError>(std::move(links).error(), "Failed to read link registry"));
  walk->links = std::move(*links);
  co_return walk;
}

// The walk of the repository behind a link, opened on the first path that
// crosses it; every later path reuses it, so that all marks of one linked
// repository land in one staged State.
DirtyResult<std::shared_ptr<DirtyWalk>> linked_walk(const DirtyWalk& walk, const state::LinkReference& entry,
                                                    const Node& link, uint32_t mount) {
  {
    std::lock_guard lock(walk.linked->mu);
    for (const auto& [opened_entry, opened] : walk.linked->opened) {
      if (opened_entry.node == entry.node) co_return opened;
    }
  }
  node::NodeLink pinned;
  pinned.node = mount;
  std::memcpy(pinned.repository.bytes.data(), link.address.context.bytes.data(), pinned.repository.bytes.size());
  pinned.revision = link.address.hash;
  auto opening = node::NodeLink::open(pinned, walk.context);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(
        forward_error<DirtyError>(std::move(opened).error(), "Failed to deserialize linked staged state"));
  auto [linked_context, staged] = std::move(*opened);
  // The opened state doubles as the base while it was built on the revision that the registry
  // pins. Otherwise the base is loaded at that revision, so that whether a path is tracked is
  // judged by the registry's pin and not by the staged one.
  SharedState base = staged;
  if (staged->committed_revision() != entry.revision) {
    auto loading = state::State::deserialize(linked_context, entry.revision);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(
          forward_error<DirtyError>(std::move(loaded).error(), "Failed to deserialize linked state"));
    base = *loaded;
  }
  // The counters are handed on so that marks in linked repositories enter the same totals. The
  // mask is not, as it lists mount paths of the outer repository's layers.
  auto making = new_walk(walk.operation, linked_context, base, staged, walk.stats, nullptr);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made).error());
  std::lock_guard lock(walk.linked->mu);
  // Another path may have opened it meanwhile: the first one stays.
  for (const auto& [opened_entry, other] : walk.linked->opened) {
    if (opened_entry.node == entry.node) co_return other;
  }
  walk.linked->opened.emplace_back(entry, *made);
  co_return *made;
}

// Innermost first: a linked repository's own links are re-pinned before it
// is written and its link re-pinned in turn.
DirtyResult<void> repin_dirty_links(const DirtyWalk& walk) {
  std::vector<std::pair<state::LinkReference, std::shared_ptr<DirtyWalk>>> opened;
  {
    std::lock_guard lock(walk.linked->mu);
    // Taking the list out leaves it empty and lets the lock go before the first await below; the
    // shared pointers in `opened` keep the linked walks alive meanwhile.
    opened = std::exchange(walk.linked->opened, {});
  }
  for (auto& [entry, linked] : opened) {
    auto nesting = repin_dirty_links(*linked);
    auto nested = co_await std::move(nesting);
    if (!nested) co_return nested;
    // Asked only after the nested links are settled, because settling them works on this very
    // staged state. A repository that was crossed but got no mark is skipped, so its pin stays as
    // it was.
    if (!linked->staged->is_dirty()) continue;
    std::pair<SharedContext, SharedState> settled(linked->context, linked->staged);
    auto settling =
        link::settle_linked_staged_state(entry.branch, walk.staged, walk.context, std::move(settled), entry.node);
    auto done = co_await std::move(settling);
    if (!done)
      co_return std::unexpected(forward_error<DirtyError>(std::move(done).error(), "Failed to update link pin"));
  }
  co_return std::expected<void, DirtyError>{};
}

bool kind_matches(TrackKind kind, uint16_t flags) {
  if (kind == TrackKind::Any) return true;
  const bool dir = (flags & NodeFlags::File) == 0;
  return (kind == TrackKind::Directory) == dir;
}

// Says whether the base or the staged tree already knows this place as the wanted kind. A base
// node of that kind settles it; if there is none, or one of the other kind, the staged node
// decides through the state's own `tracks`. With a file `a` in the base and a directory `a` on
// disk, the base record does not match `Directory`, so the answer comes from the staged side.
DirtyResult<bool> tracks(const DirtyWalk& walk, DirtyNodes nodes, TrackKind kind) {
  if (names(nodes.base)) {
    if (kind == TrackKind::Any) co_return true;
    auto reading = walk.base->node(walk.context, nodes.base);
    auto record = co_await std::move(reading);
    if (!record)
      co_return std::unexpected(forward_error<DirtyError>(std::move(record).error(), "Failed to read the base node"));
    if (kind_matches(kind, record->flags)) co_return true;
  }
  auto reading = staged_node(walk, nodes);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (!*record || !kind_matches(kind, (*record)->flags)) co_return false;
  auto asking = walk.staged->tracks(walk.context, nodes.staged, (*record)->flags);
  auto tracked = co_await std::move(asking);
  co_return fwd(std::move(tracked), "Failed to read the revision the staged tree was built on");
}

// Where a node that has to be created hangs: below `start`, along `parent`.
struct StagedParent {
  std::string parent;  // relative to `start`; empty: `start` itself
  uint32_t start = 0;
};

// Creates a node, then marks it as a dirty add. The name hash is set here because `subnode` finds
// children by the hash of their name. The two context strings let a caller's error tell which step
// failed. Counting is left to the caller, so parents created along the way do not raise the total.
DirtyResult<uint32_t> add_marked(const DirtyWalk& walk, uint32_t parent, std::string_view name, uint16_t flags,
                                 std::string_view add_context, std::string_view mark_context) {
  Node fresh;
  fresh.flags = flags;
  fresh.name_hash = vorn_storage::hash::hash_string(name);
  auto adding = walk.staged->node_add(walk.context, std::string(name), fresh, parent);
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(forward_error<DirtyError>(std::move(added).error(), add_context));
  auto marking = walk.staged->node_mark_dirty(walk.context, *added, kDirtyAdd, true);
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(forward_error<DirtyError>(std::move(marked).error(), mark_context));
  co_return *added;
}

// Descends component by component and creates only what is missing. With `start` 0, parent `a/b/c`
// and `a` already staged, it steps into `a`, adds `b` below it and `c` below `b`, then returns the
// id of `c`. An empty parent returns `start`.
DirtyResult<uint32_t> resolve_parent(const DirtyWalk& walk, const StagedParent& p) {
  uint32_t current = p.start;
  std::string_view rest = p.parent;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled slashes yield empty components, which stand for no node: `a//b` is walked as `a`,
    // then `b`.
    if (name.empty()) continue;
    auto finding = subnode(walk.staged, walk.context, current, vorn_storage::hash::hash_string(name));
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found != NO_NODE) {
      current = *found;
      continue;
    }
    auto adding = add_marked(walk, current, name, 0, "Failed to create parent directory for dirty add",
                             "Failed to mark created parent directory dirty");
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added).error());
    current = *added;
  }
  co_return current;
}

DirtyResult<void> dirty_delete(SharedContext context, SharedState staged, RelativePath path, DirtyStats& stats,
                               uint32_t id, filter::FilterStates states) {
  auto reading = staged->node(context, id);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(
        forward_error<DirtyError>(std::move(record).error(), "Failed deserializing state node block"));
  // For a node already marked deleted, neither does the count rise again nor is the subtree walked
  // a second time.
  if (all(record->flags, kDirtyDelete)) co_return std::expected<void, DirtyError>{};
  stats.deleted.fetch_add(1);
  auto marking = staged->node_mark_dirty(context, id, kDirtyDelete, true);
  auto marked = co_await std::move(marking);
  if (!marked)
    co_return std::unexpected(
        forward_error<DirtyError>(std::move(marked).error(), "Failed to mark node as dirty delete"));
  // A file has nothing below it. A link's `child` is the mount node in the linked repository, so
  // following it would look up an id of another repository in this state.
  if (record->is_file() || record->is_link()) co_return std::expected<void, DirtyError>{};
  const bool force = force_flag();
  const filter::Filter& filter = filter_of(context);
  auto guard = node::SiblingCycleGuard::for_parent(id);
  for (uint32_t child = record->child; names(child);) {
    auto child_reading = staged->node(context, child);
    auto child_record = co_await std::move(child_reading);
    if (!child_record)
      co_return std::unexpected(
          forward_error<DirtyError>(std::move(child_record).error(), "Failed deserializing state node block"));
    // Each step is checked against the parent id and the guard before the sibling is followed, so
    // a damaged chain ends as an error rather than as an endless loop.
    auto step = Node::walk_step(child_record->parent, child, id, guard);
    if (!step)
      co_return std::unexpected(
          forward_error<DirtyError>(std::move(step).error(), "Invalid node hierarchy in dirty delete walk"));
    const uint32_t next = child_record->sibling;
    auto naming = staged->node_name_clone_or_skip(context, child);
    auto name = co_await std::move(naming);
    if (!name)
      co_return std::unexpected(forward_error<DirtyError>(std::move(name).error(), "Failed to get child name"));
    if (*name) {
      const RelativePath child_path = RelativePath::from_str(join(path, **name));
      const bool is_dir = !child_record->is_file() && !child_record->is_link();
      auto [child_states, excluded] =
          filter.child_excludes_tree_unless_forced(force, states, child_path, is_dir, FilterMode::View);
      // An excluded child is left unmarked together with everything below it, even though its
      // parent is now marked deleted.
      if (!excluded) {
        auto recursing = dirty_delete(context, staged, child_path, stats, child, child_states);
        auto recursed = co_await std::move(recursing);
        if (!recursed) co_return recursed;
      }
    }
    child = next;
  }
  co_return std::expected<void, DirtyError>{};
}

// Undoes an add whose file or directory has vanished again. The parent id is copied while the node
// is still linked, because the next step takes it out of the tree; the marks above are cleared
// last, starting at that saved parent.
DirtyResult<void> revert_dirty_add(const DirtyWalk& walk, uint32_t id) {
  uint32_t parent = NO_NODE;
  auto updating = walk.staged->node_update(walk.context, id, [&parent](Node& n) {
    // The mask keeps bits 0 to 2 and bit 15 and clears the rest, the three dirty marks included:
    // 0x48 & 0x8007 is 0, and 0x49 & 0x8007 is 0x01.
    n.flags &= 0x8007;
    parent = n.parent;
  });
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(forward_error<DirtyError>(std::move(updated).error(), "Failed to get block"));
  auto unlinking = state::node_discard_patch(walk.staged, walk.context, id);
  auto unlinked = co_await std::move(unlinking);
  if (!unlinked)
    co_return std::unexpected(
        forward_error<DirtyError>(std::move(unlinked).error(), "Failed to discard reverted dirty add node"));
  auto clearing = state::clear_propagation(walk.staged, walk.context, parent);
  auto cleared = co_await std::move(clearing);
  if (!cleared)
    co_return std::unexpected(
        forward_error<DirtyError>(std::move(cleared).error(), "Failed to clear the marks above a reverted add"));
  co_return std::expected<void, DirtyError>{};
}

DirtyResult<void> dirty_directory(const DirtyWalk& walk, uint32_t base_id, uint32_t staged_id, RelativePath path,
                                  filter::FilterStates states);

// Chooses the mark for one place from what `info` says is on disk, the base id and the staged
// record. What is on disk but in neither tree is added, a tracked file is marked modified, a
// tracked place gone from disk is marked deleted, and a dirty add gone from disk is taken out
// again. Mask and link come first because they decide whether this repository is the one to mark
// at all.
DirtyResult<void> dirty_path(const DirtyWalk& walk, DirtyNodes nodes, std::optional<Node> staged, FileInfo info,
                             RelativePath path, StagedParent parent, filter::FilterStates states) {
  using R = std::expected<void, DirtyError>;
  if (walk.mask && stage::is_path_under_layer_mask(path.as_str(), *walk.mask)) co_return R{};
  // A link hands the work to its own repository. The mount node stands on both sides as the
  // starting pair, while `path` stays the working-tree path. A link that is gone from disk gets no
  // mark here.
  if (auto entry = staged ? walk.link_reference(nodes.staged) : std::nullopt) {
    if (info.kind == Kind::NotExist) co_return R{};
    auto opening = linked_walk(walk, *entry, *staged, staged->child);
    auto linked = co_await std::move(opening);
    if (!linked) co_return std::unexpected(std::move(linked).error());
    const DirtyNodes mount{staged->child, staged->child};
    auto reading = staged_node(**linked, mount);
    auto at_mount = co_await std::move(reading);
    if (!at_mount) co_return std::unexpected(std::move(at_mount).error());
    StagedParent none;
    none.start = staged->child;
    auto marking = dirty_path(**linked, mount, *at_mount, info, std::move(path), std::move(none), states);
    co_return co_await std::move(marking);
  }
  const bool tracked = nodes.base != NO_NODE;
  // Tested before `tracked` is used: when base and staged are one object, a node added earlier is
  // found through the base as well and would otherwise be handled as a tracked one. An added file
  // that is still on disk is not counted again.
  if (staged && all(staged->flags, kDirtyAdd)) {
    if (info.kind == Kind::NotExist) {
      auto reverting = revert_dirty_add(walk, nodes.staged);
      co_return co_await std::move(reverting);
    }
    if (info.kind == Kind::Directory) {
      auto walking = dirty_directory(walk, nodes.base, nodes.staged, path, states);
      co_return co_await std::move(walking);
    }
    co_return R{};
  }
  // A directory already in the staged tree gets no mark of its own; only its contents are
  // compared. One that the base has but the staged tree lacks is left alone.
  if (info.kind == Kind::Directory) {
    if (nodes.staged != NO_NODE) {
      auto walking = dirty_directory(walk, nodes.base, nodes.staged, path, states);
      co_return co_await std::move(walking);
    }
    if (tracked) co_return R{};
    auto resolving = resolve_parent(walk, parent);
    auto under = co_await std::move(resolving);
    if (!under) co_return std::unexpected(std::move(under).error());
    const std::string_view name = path.name();
    auto adding = add_marked(walk, *under, name, 0, "Failed to add dirty directory node",
                             "Failed to mark dirty add directory and propagate to parents");
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added).error());
    walk.stats->added.fetch_add(1);
    // `nodes.base` is `NO_NODE` here, so the entries inside count as untracked as well, and the
    // search for children missing from disk is left out.
    auto walking = dirty_directory(walk, nodes.base, *added, path, states);
    co_return co_await std::move(walking);
  }
  if (info.kind != Kind::NotExist) {
    if (tracked) {
      // Nothing here compares content: a tracked file that is on disk is marked modified just for
      // being named or found. The base id stands in when there is no staged node, which relies on
      // base ids being valid in the staged state.
      const uint32_t id = nodes.staged != NO_NODE ? nodes.staged : nodes.base;
      auto marking = walk.staged->node_mark_dirty(walk.context, id, kDirtyModify, true);
      auto marked = co_await std::move(marking);
      if (!marked)
        co_return std::unexpected(forward_error<DirtyError>(std::move(marked).error(), "Failed to mark node as dirty"));
      walk.stats->modified.fetch_add(1);
      co_return R{};
    }
    // An untracked file that has a staged node without the dirty add mark is already in the staged
    // tree and needs no new node.
    if (nodes.staged != NO_NODE) co_return R{};
    auto resolving = resolve_parent(walk, parent);
    auto under = co_await std::move(resolving);
    if (!under) co_return std::unexpected(std::move(under).error());
    auto adding = add_marked(walk, *under, path.name(), NodeFlags::File, "Failed to add dirty node",
                             "Failed to mark dirty add and propagate to parents");
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added).error());
    walk.stats->added.fetch_add(1);
    co_return R{};
  }
  if (tracked) {
    const uint32_t id = nodes.staged != NO_NODE ? nodes.staged : nodes.base;
    auto deleting = dirty_delete(walk.context, walk.staged, path, *walk.stats, id, states);
    co_return co_await std::move(deleting);
  }
  if (nodes.staged == NO_NODE) co_return R{};
  auto reading = walk.staged->node(walk.context, nodes.staged);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(forward_error<DirtyError>(std::move(record).error(), "Failed to get staged node"));
  if (!all(record->flags, kDirtyAdd)) co_return R{};
  auto reverting = revert_dirty_add(walk, nodes.staged);
  co_return co_await std::move(reverting);
}

// Works in two passes: first the entries found on disk, then the base children that were not among
// them, which go to `dirty_path` as not existing. `staged_id` must name a node; `base_id` may be
// `NO_NODE`, and the second pass is then left out.
DirtyResult<void> dirty_directory(const DirtyWalk& walk, uint32_t base_id, uint32_t staged_id, RelativePath path,
                                  filter::FilterStates states) {
  using R = std::expected<void, DirtyError>;
  auto listing_op = walk.operation->read_directory(path);
  auto listing = co_await std::move(listing_op);
  if (!listing)
    co_return std::unexpected(forward_error_any<DirtyError>(std::move(listing).error(),
                                                            fmt::format("Failed to read directory {}", path.as_str())));
  const bool force = force_flag();
  const filter::Filter& filter = filter_of(walk.context);
  const DirtyNodes here{base_id, staged_id};
  std::vector<uint64_t> on_disk;
  for (;;) {
    auto reading = listing->next();
    auto entry = co_await std::move(reading);
    if (!entry)
      co_return std::unexpected(
          forward_error_any<DirtyError>(std::move(entry).error(), "Failed to read directory entry"));
    if (!*entry) break;
    const auto& e = **entry;
    if (repository::is_reserved_node_name(e.name)) continue;
    const uint64_t hash = vorn_storage::hash::hash_string(e.name);
    // Recorded before any filtering, so an ignored file that is on disk is not mistaken for a
    // deleted one in the second pass.
    if (base_id != NO_NODE) on_disk.push_back(hash);
    const RelativePath child_path = RelativePath::from_str(join(path, e.name));
    auto stepping = child_nodes(walk, here, hash);
    auto nodes = co_await std::move(stepping);
    if (!nodes) co_return std::unexpected(std::move(nodes).error());
    const bool is_dir = e.info.kind == Kind::Directory;
    uint8_t mode = kIgnoreAndView;
    // This first filter call only finds out whether tracking matters. Just an entry that it would
    // exclude costs the lookups in `tracks`, and if the entry is tracked, the `Tracked` bit joins
    // `mode` for the deciding call below.
    if (!force && filter.child_excludes_tree(states, child_path, is_dir, kIgnoreAndView).second) {
      auto asking = tracks(walk, *nodes, is_dir ? TrackKind::Directory : TrackKind::File);
      auto tracked = co_await std::move(asking);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      if (*tracked) mode |= FilterMode::Tracked;
    }
    auto [child_states, suppressed] = filter.child_emit_excludes_unless_forced(force, states, child_path, is_dir, mode);
    if (suppressed) continue;
    auto node_reading = staged_node(walk, *nodes);
    auto staged = co_await std::move(node_reading);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    auto marking = dirty_path(walk, *nodes, *staged, e.info, child_path, StagedParent{"", staged_id}, child_states);
    auto marked = co_await std::move(marking);
    if (!marked) co_return marked;
  }
  if (base_id == NO_NODE) co_return R{};
  auto listing_children = walk.base->node_children(walk.context, base_id);
  auto children = co_await std::move(listing_children);
  if (!children)
    co_return std::unexpected(
        forward_error<DirtyError>(std::move(children).error(), "Failed to get directory children"));
  // Sorted once so that each base child costs a binary search; both sides are compared by the hash
  // of the name. With `a` and `b` in the base and only `b` on disk, `a` is the one that goes on.
  std::sort(on_disk.begin(), on_disk.end());
  for (uint32_t child : *children) {
    auto naming = walk.base->node_and_name_or_skip(walk.context, child);
    auto named = co_await std::move(naming);
    if (!named)
      co_return std::unexpected(forward_error<DirtyError>(std::move(named).error(), "Failed to get child name"));
    if (!*named) continue;
    // Record and name are copied because `reset` lets go of what was read before the awaits that
    // follow.
    const Node record = (*named)->first;
    const std::string name((*named)->second.text());
    named->reset();
    const uint64_t hash = vorn_storage::hash::hash_string(name);
    if (std::binary_search(on_disk.begin(), on_disk.end(), hash)) continue;
    const RelativePath child_path = RelativePath::from_str(join(path, name));
    const bool is_dir = !record.is_file();
    if (filter.child_excludes_tree_unless_forced(force, states, child_path, is_dir, FilterMode::View).second) continue;
    // These states are worked out without regard to the force flag, so a child outside the view is
    // passed over even in a forced run: its absence from disk is not taken as a deletion.
    auto [child_states, excluded] = filter.child_excludes_tree(states, child_path, is_dir, kIgnoreAndView);
    (void)excluded;
    if (child_states.view_excluded) continue;
    auto finding = subnode(walk.staged, walk.context, staged_id, hash);
    auto staged_child = co_await std::move(finding);
    if (!staged_child) co_return std::unexpected(std::move(staged_child).error());
    const DirtyNodes nodes{child, *staged_child};
    auto node_reading = staged_node(walk, nodes);
    auto staged = co_await std::move(node_reading);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    auto marking =
        dirty_path(walk, nodes, *staged, FileInfo::not_exist(), child_path, StagedParent{"", staged_id}, child_states);
    auto marked = co_await std::move(marking);
    if (!marked) co_return marked;
  }
  co_return R{};
}

// `path` is what is left to walk below `start` in the walk's repository;
// `filesystem_path` names the same place in the working tree, and is what
// the filter, the provider and the marks below read.
DirtyResult<void> dirty_resolved_path(const DirtyWalk& walk, RelativePath path, RelativePath filesystem_path,
                                      DirtyNodes start, filter::FilterStates states, bool excluded) {
  using R = std::expected<void, DirtyError>;
  const bool force = force_flag();
  const filter::Filter& filter = filter_of(walk.context);
  DirtyNodes nodes = start;
  std::string_view rest = path.as_str();
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    auto stepping = child_nodes(walk, nodes, vorn_storage::hash::hash_string(name));
    auto stepped = co_await std::move(stepping);
    if (!stepped) co_return std::unexpected(std::move(stepped).error());
    nodes = *stepped;
    // A link that is the last component is not entered here; `dirty_path` deals with it once it is
    // known what is on disk.
    if (rest.empty()) break;
    auto entry = walk.link_reference(nodes.staged);
    if (!entry) continue;
    auto reading = staged_node(walk, nodes);
    auto link = co_await std::move(reading);
    if (!link) co_return std::unexpected(std::move(link).error());
    if (!*link) continue;
    // The rest of the path lies in the linked repository.
    auto opening = linked_walk(walk, *entry, **link, (*link)->child);
    auto linked = co_await std::move(opening);
    if (!linked) co_return std::unexpected(std::move(linked).error());
    const DirtyNodes mount{(*link)->child, (*link)->child};
    // Only the walked path shrinks. With a link at `deps/lib` and the path `deps/lib/src/a.c`, the
    // recursion walks `src/a.c` from the mount node, while `filesystem_path` still names the full
    // path.
    auto resolving = dirty_resolved_path(**linked, RelativePath::from_str(rest), std::move(filesystem_path), mount,
                                         states, excluded);
    co_return co_await std::move(resolving);
  }
  if (excluded) {
    // `Any` is asked because the kind on disk is not known yet. An excluded path that is not
    // tracked ends here before the disk is read; a tracked one goes on to the filter call below.
    auto asking = tracks(walk, nodes, TrackKind::Any);
    auto tracked = co_await std::move(asking);
    if (!tracked) co_return std::unexpected(std::move(tracked).error());
    if (!*tracked) co_return R{};
  }
  auto querying = walk.operation->file_info(filesystem_path);
  auto info = co_await std::move(querying);
  // Only a path that is not there counts as nothing on disk.
  if (!info)
    co_return std::unexpected(forward_error_any<DirtyError>(
        std::move(info).error(), fmt::format("Failed to read what is on disk at {}", filesystem_path.as_str())));
  auto reading = staged_node(walk, nodes);
  auto staged = co_await std::move(reading);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  // With nothing on disk the kind comes from the staged record, and a path without a staged file
  // record is put to the filter as a directory.
  const bool is_dir = info->kind == Kind::Directory ||
                      (info->kind == Kind::NotExist && !(*staged && ((*staged)->flags & NodeFlags::File) != 0));
  uint8_t mode = kIgnoreAndView;
  if (!force && filter.child_excludes_tree(states, filesystem_path, is_dir, kIgnoreAndView).second) {
    auto asking = tracks(walk, nodes, is_dir ? TrackKind::Directory : TrackKind::File);
    auto tracked = co_await std::move(asking);
    if (!tracked)
      co_return std::unexpected(forward_error<DirtyError>(std::move(tracked).error(),
                                                          "Failed to read the revision the staged tree was built on"));
    if (*tracked) mode |= FilterMode::Tracked;
  }
  auto [child_states, suppressed] =
      filter.child_emit_excludes_unless_forced(force, states, filesystem_path, is_dir, mode);
  if (suppressed) co_return R{};
  // Taken from `path`, not from `filesystem_path`, because it is resolved from `start.staged`: for
  // `src/a.c` it is `src`, and for a single name it is empty, so a new node hangs at the start
  // node.
  std::string parent(path.parent().value_or(std::string_view()));
  StagedParent under{std::move(parent), start.staged};
  auto marking = dirty_path(walk, nodes, *staged, *info, std::move(filesystem_path), std::move(under), child_states);
  co_return co_await std::move(marking);
}

DirtyResult<void> dirty_named_path(const DirtyWalk& walk, RelativePath path, RelativePath filesystem_path,
                                   DirtyNodes start) {
  const filter::Filter& filter = filter_of(walk.context);
  // Worked out once from the whole working-tree path, before any link is crossed, and passed on
  // unchanged into linked repositories.
  const filter::FilterStates states = filter.parent_exclusion_states(filesystem_path);
  const bool excluded = !force_flag() && filter.excludes_any_kind(states, filesystem_path, kIgnoreAndView);
  auto resolving = dirty_resolved_path(walk, std::move(path), std::move(filesystem_path), start, states, excluded);
  co_return co_await std::move(resolving);
}

}  // namespace

// Returns the hash of the staged state after marking. The first path that fails ends the call
// before this state is serialized. `stats` may be null; a caller that passes one can read the
// counts afterwards, and counts already in it add to `total`.
DirtyResult<Hash> dirty_relative_paths_in_masked(std::vector<RelativePath> paths, SharedOperation operation,
                                                 SharedContext context, SharedState base, SharedState staged,
                                                 std::shared_ptr<const std::vector<std::string>> mask,
                                                 std::shared_ptr<DirtyStats> stats) {
  // Read before the first mark, because `staged` may be this same object.
  const Hash base_revision = base->revision();
  if (!stats) stats = std::make_shared<DirtyStats>();
  auto making = new_walk(std::move(operation), context, base, staged, stats, std::move(mask));
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made).error());
  const DirtyWalk& walk = **made;
  for (const auto& p : paths) {
    auto marking = dirty_named_path(walk, p, p, DirtyNodes{0, 0});
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  // Has to come before serializing: settling a link works on this repository's staged state, so a
  // later pin would be absent from the written revision.
  auto repinning = repin_dirty_links(walk);
  auto repinned = co_await std::move(repinning);
  if (!repinned) co_return std::unexpected(std::move(repinned).error());
  // Linked walks share these counters, so a mark made only in a linked repository also makes the
  // total non-zero and gets this state written with the new pin.
  const uint64_t total = walk.stats->total();
  VORN_LOG(Level::Detail, kTarget, "Dirtied {} paths: {} modified, {} added, {} deleted", total,
           walk.stats->modified.load(), walk.stats->added.load(), walk.stats->deleted.load());
  if (total == 0) co_return staged->revision();
  staged->reparent_onto(base_revision);
  auto serializing = staged->serialize(context);
  auto serialized = co_await std::move(serializing);
  co_return fwd(std::move(serialized), "Failed to serialize staged revision state");
}

DirtyResult<Hash> dirty_relative_paths_in_operation(std::vector<RelativePath> paths, SharedOperation operation,
                                                    SharedContext context) {
  std::vector<RelativePath> kept;
  for (auto& p : paths) {
    bool reserved = false;
    std::string_view rest = p.as_str();
    // Each component is tested, not just the first, so a reserved name deep in a path drops it
    // too. A dropped path is reported and the others still go through.
    while (!rest.empty() && !reserved) {
      const size_t slash = rest.find('/');
      reserved = repository::is_reserved_node_name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (reserved) {
      co_await path::emit_path_ignore(p.to_string());
      VORN_LOG(Level::Detail, kTarget, "Ignore dot directory {}", p.as_str());
      continue;
    }
    kept.push_back(std::move(p));
  }
  auto loading = state::State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(
        forward_error<DirtyError>(std::move(loaded).error(), "Failed to deserialize revision state"));
  SharedState current = std::get<0>(*loaded);
  SharedState staged = std::get<1>(*loaded) ? std::get<1>(*loaded) : current;
  // Both revisions are kept from before the marking, to tell afterwards whether it led to a new
  // one.
  const Hash base_revision = current->revision();
  const Hash staged_revision = staged->revision();
  auto listing = layer::list(context);
  auto layers = co_await std::move(listing);
  if (!layers) co_return std::unexpected(forward_error<DirtyError>(std::move(layers).error(), "Failed to list layers"));
  const std::vector<std::string> targets = layer::mount_paths(*layers);
  stage::LayerPaths routed = stage::route_layer_paths(targets, kept);
  std::shared_ptr<const std::vector<std::string>> mask;
  if (!layers->empty()) mask = std::make_shared<const std::vector<std::string>>(targets);
  auto marking = dirty_relative_paths_in_masked(std::move(routed.main), operation, context, current, staged, mask);
  auto main_hash = co_await std::move(marking);
  if (!main_hash) co_return std::unexpected(std::move(main_hash).error());
  // Only the main repository is marked: a path routed into a layer is
  // refused rather than left unmarked.
  if (!routed.layers.empty()) co_return std::unexpected(DirtyError::internal("layers are not available in this build"));
  // A dry run writes no anchor: the staged anchor follows the layers' records.
  if (*main_hash != base_revision && *main_hash != staged_revision && !dry_run()) {
    // The anchor moves only for a hash that differs from both earlier revisions. A call with paths
    // routed into layers has returned by now, so a refused command leaves the anchor where it was.
    auto anchoring = instance::store_staged_anchor(context, *main_hash);
    auto anchored = co_await std::move(anchoring);
    if (!anchored)
      co_return std::unexpected(
          forward_error_any<DirtyError>(std::move(anchored).error(), "Failed to serialize staged anchor"));
  }
  co_return *main_hash;
}

}  // namespace vorn_revision::file::dirty
