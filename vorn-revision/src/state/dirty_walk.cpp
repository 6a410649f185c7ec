/*
 * Walks the marked part of a node tree with an explicit stack of levels, one per open directory,
 * and one path buffer that all levels share. Each marked child is tested twice, for reporting its
 * own path and for being entered, and then has to pass the filter. A link starts a nested walk in
 * its own repository that appends to the same buffer and list. Each name pushed on the buffer must
 * be popped once, either at the end of the loop body or when the level it opened runs out. The
 * staged rebase feeds the resulting list to the marking code inside a filesystem operation.
 */
#include "vorn-revision/src/state/dirty_walk.h"

#include <cstring>
#include <utility>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/file/dirty.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using util::path::RelativePath;
using util::path::RelativePathBuf;
using vorn_error_set::ext::forward_error_any;
namespace FilterMode = filter::FilterMode;

constexpr uint8_t kIgnoreAndView = FilterMode::Ignore | FilterMode::View;

using internal::all;

using internal::filter_of;

// One directory being walked: the next child to visit and whether the
// directory's name was pushed by this level.
struct DirtyWalkLevel {
  // Empty once the child chain is used up, which makes the walk close this level.
  std::optional<uint32_t> next;
  uint32_t directory = 0;
  filter::FilterStates states;
  bool pushed = false;
  node::SiblingCycleGuard guard;
};

// A file, a link, or a directory whose child is 0 or NO_NODE gives a level with nothing to visit,
// not an error. NO_NODE as the id itself is an error.
StateResult<DirtyWalkLevel> dirty_walk_level(const SharedState& state, const SharedContext& context, uint32_t id,
                                             filter::FilterStates states, bool pushed) {
  if (id == NO_NODE) co_return std::unexpected(StateErrors::internal("Invalid node"));
  auto reading = state->node(context, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  DirtyWalkLevel level{std::nullopt, id, states, pushed, node::SiblingCycleGuard::for_parent(id)};
  if (!record->is_file() && !record->is_link() && record->child != 0 && record->child != NO_NODE) {
    level.next = record->child;
  }
  co_return level;
}

}  // namespace

DirtyWalkOptions DirtyWalkOptions::from_context(bool skip_staged) {
  const auto command = runtime::try_execution_context();
  return DirtyWalkOptions{.skip_staged = skip_staged, .forced = command && command->global_args.force};
}

// A link is refused because its child id belongs to the linked repository and would name an
// unrelated node in this State.
bool dirty_path_descends(uint16_t flags) noexcept {
  if ((flags & (NodeFlags::File | NodeFlags::Link)) != 0) return false;
  return !all(flags, 0x88) && !all(flags, 0x108);
}

// A directory marked only for its content has none of the 0x3E0 bits and is not reported. In the
// last test 0x48 with a child gives false and without one true, whereas 0x58 stays 0x58 under the
// mask and is reported either way, unless staged nodes are skipped.
bool dirty_path_contributes(uint16_t flags, uint32_t first_child, bool skip_staged) noexcept {
  if ((flags & 0x3E0) == 0) return false;
  if (skip_staged && (flags & NodeFlags::Staged) != 0) return false;
  if ((flags & 0x5B) == 0x48) return first_child == 0 || first_child == NO_NODE;
  return true;
}

StateResult<void> collect_dirty_paths_inner(SharedState state, SharedContext context, RelativePathBuf& path,
                                            std::vector<RelativePath>& found, uint32_t start,
                                            DirtyWalkOptions options) {
  // `path` must already hold the path of `start`: the filter states are computed from it and child
  // names are appended to it. This has to happen before `context` is moved away below.
  const filter::FilterStates states = filter_of(context).exclusion_states(path);
  auto walking =
      collect_dirty_paths_linked(std::move(state), std::move(context), path, found, start, states, options, 0);
  co_return co_await std::move(walking);
}

// On success `path` is back to what it was on entry; on an error, names pushed so far may remain
// in it. Both references must outlive the coroutine.
StateResult<void> collect_dirty_paths_linked(SharedState state, SharedContext context, RelativePathBuf& path,
                                             std::vector<RelativePath>& found, uint32_t start,
                                             filter::FilterStates states, DirtyWalkOptions options,
                                             uint64_t link_nesting) {
  const filter::Filter& filter = filter_of(context);
  std::vector<DirtyWalkLevel> levels;
  {
    // The caller's path already includes the start node, so this level must not pop a name when it
    // ends.
    auto opening = dirty_walk_level(state, context, start, states, false);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    levels.push_back(std::move(*opened));
  }
  while (!levels.empty()) {
    DirtyWalkLevel& top = levels.back();
    if (!top.next) {
      if (top.pushed) path.pop();
      levels.pop_back();
      continue;
    }
    const uint32_t id = *top.next;
    auto reading = state->node(context, id);
    auto child = co_await std::move(reading);
    if (!child) co_return std::unexpected(std::move(child).error());
    DirtyWalkLevel& level = levels.back();
    // The level moves on to the sibling before anything can `continue`; otherwise a skipped child
    // would be read again forever. After a descent the walk also resumes at this sibling.
    level.next =
        (child->sibling != 0 && child->sibling != NO_NODE) ? std::optional<uint32_t>(child->sibling) : std::nullopt;
    // Checked before the child's flags are used: the parent the child records, the directory being
    // walked and the level's guard go in, and a failure ends the walk.
    auto step = Node::walk_step(child->parent, id, level.directory, level.guard);
    if (!step) co_return std::unexpected(std::move(step).error());
    if ((child->flags & NodeFlags::Dirty) == 0) continue;
    const bool contributes = dirty_path_contributes(child->flags, child->child, options.skip_staged);
    const bool descends = dirty_path_descends(child->flags);
    const bool follow = child->is_link() && link_nesting < kDirtyLinkNestingLimit;
    // Nodes that would yield nothing are dropped before the name lookup. A link beyond the nesting
    // limit still gets past this point if its own path is to be reported.
    if (!contributes && !descends && !follow) continue;
    auto naming = state->node_name_clone_or_skip(context, id);
    auto name = co_await std::move(naming);
    if (!name) co_return std::unexpected(std::move(name).error());
    if (!*name) continue;
    path.push(**name);
    const bool is_dir = !child->is_file();
    const filter::FilterStates parent_states = levels.back().states;
    uint8_t mode = kIgnoreAndView;
    // Only an entry that the plain filter excludes needs the tracking lookup, whose answer may
    // change the result of the second check.
    if (filter.child_excludes_tree(parent_states, path, is_dir, kIgnoreAndView).second) {
      auto asking = state->tracks(context, id, child->flags);
      auto tracked = co_await std::move(asking);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      if (*tracked) mode |= FilterMode::Tracked;
    }
    auto [child_states, excluded] =
        filter.child_excludes_tree_unless_forced(options.forced, parent_states, path, is_dir, mode);
    // Exclusion drops the entry's own path and everything below it, including a link's content.
    if (excluded) {
      path.pop();
      continue;
    }
    // Reported before the descent, so a directory precedes its content.
    if (contributes) found.push_back(path.to_path());
    if (descends) {
      auto opening = dirty_walk_level(state, context, id, child_states, true);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      levels.push_back(std::move(*opened));
      // The name stays on the buffer for the children; the new level pops it when it is finished.
      continue;
    }
    if (follow) {
      node::NodeLink link;
      link.node = child->child;
      std::memcpy(link.repository.bytes.data(), child->address.context.bytes.data(), link.repository.bytes.size());
      link.revision = child->address.hash;
      auto opening = node::NodeLink::open(link, context);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      // The buffer now ends with the link's name, so nested paths stay relative to the outermost
      // walk. The link's filter states carry over as the starting states.
      auto nesting = collect_dirty_paths_linked(opened->second, opened->first, path, found, child->child, child_states,
                                                options, link_nesting + 1);
      auto nested = co_await std::move(nesting);
      if (!nested) co_return nested;
    }
    path.pop();
  }
  co_return std::expected<void, StateErrors>{};
}

// An empty result covers three cases: no dirty children, no path left after the walk, or marking
// that gives back `new_current`. The current State is loaded only once there are paths to apply.
StateResult<std::optional<vorn_base::types::Hash>> rebase_staged_state(vorn_base::types::Hash old_staged,
                                                                       vorn_base::types::Hash new_current,
                                                                       SharedContext context, bool forced) {
  using Out = std::optional<vorn_base::types::Hash>;
  auto loading = State::deserialize(context, old_staged);
  auto staged = co_await std::move(loading);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  auto asking = (*staged)->node_has_dirty_children(context, 0);
  auto dirty = co_await std::move(asking);
  if (!dirty) co_return std::unexpected(std::move(dirty).error());
  if (!*dirty) co_return Out();
  std::vector<RelativePath> paths;
  RelativePathBuf buf;
  // Staged nodes are kept here, since a change in the old staged State may carry both marks.
  auto walking = collect_dirty_paths_inner(*staged, context, buf, paths, 0,
                                           DirtyWalkOptions{.skip_staged = false, .forced = forced});
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  if (paths.empty()) co_return Out();
  auto loading_current = State::deserialize(context, new_current);
  auto current = co_await std::move(loading_current);
  if (!current) co_return std::unexpected(std::move(current).error());
  constexpr std::string_view kRebase = "Failed to apply dirty paths during staged rebase";
  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  if (!begun) {
    auto e = forward_error_any<StateErrors>(std::move(begun).error(), "Failed to start filesystem operation");
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(e), kRebase));
  }
  auto marking =
      file::dirty::dirty_relative_paths_in_masked(std::move(paths), *begun, context, *current, *current, nullptr);
  auto marked = co_await std::move(marking);
  // The operation is finalized even if marking failed. The marking error is returned first, and a
  // failed finalize also withholds the new hash.
  auto finalizing = (*begun)->finalize();
  auto finalized = co_await std::move(finalizing);
  if (!marked) co_return std::unexpected(forward_error_any<StateErrors>(std::move(marked).error(), kRebase));
  if (!finalized) {
    auto e = forward_error_any<StateErrors>(std::move(finalized).error(), "Failed to finish filesystem operation");
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(e), kRebase));
  }
  if (*marked == new_current) co_return Out();
  co_return Out(*marked);
}

}  // namespace vorn_revision::state
