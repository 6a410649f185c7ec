// The paths of dirty entries below a node, also inside linked repositories.
#include <cstring>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using util::path::RelativePath;
using vorn_error_set::ext::forward_error_any;

// Links nest at most this deep below the outermost repository.
constexpr uint64_t kLinkDepthLimit = 8;
constexpr uint8_t kUntrackedMode = filter::FilterMode::Ignore | filter::FilterMode::View;
constexpr uint8_t kTrackedMode = kUntrackedMode | filter::FilterMode::Tracked;

// Without an execution context this is false, so the filter applies as usual.
bool force_flag() {
  const auto command = runtime::try_execution_context();
  return command && command->global_args.force;
}

using internal::filter_of;

// A directory still to be listed; `states` is its own filter result, from which the checks of its
// children start.
struct WorkItem {
  uint32_t id = 0;
  RelativePath path;
  filter::FilterStates states;
};

}  // namespace

// Uses a stack within one repository and a nested call for each link. Subdirectories wait on the
// stack, last one first: of two dirty directories listed as a, b, the content of b comes out
// before that of a. An error discards all paths found so far.
StateResult<std::vector<RelativePath>> State::collect_dirty_paths_linked(SharedContext context, uint32_t start,
                                                                         RelativePath base, uint64_t depth) {
  const bool force = force_flag();
  const filter::Filter& filter = filter_of(context);
  std::vector<RelativePath> result;
  std::vector<WorkItem> stack;
  stack.push_back(WorkItem{.id = start, .path = base, .states = filter.exclusion_states(base)});
  while (!stack.empty()) {
    WorkItem item = std::move(stack.back());
    stack.pop_back();
    auto listing = node_children(context, item.id);
    auto children = co_await std::move(listing);
    if (!children) {
      co_return std::unexpected(forward_error_any<StateErrors>(std::move(children).error(),
                                                               "Failed to get children for dirty path collection"));
    }
    // Below the start, a new empty directory is reported while its parent's children are read. The
    // start node has had no such pass, and without the id test those directories would be listed
    // twice.
    if (item.id == start && children->empty() && !item.path.is_root()) {
      // Only a new empty directory is reported as a start node.
      auto reading = node(context, item.id);
      auto record = co_await std::move(reading);
      if (!record) co_return std::unexpected(std::move(record).error());
      // Four bits are kept and must equal 0x48: 0x58 passes, while 0x49 stays 0x49 and is dropped.
      if ((record->flags & 0x4B) != 0x48) continue;
      if (force) {
        result.push_back(item.path);
        continue;
      }
      auto asking = tracks(context, item.id, record->flags);
      auto tracked = co_await std::move(asking);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      if (filter.descends(item.states, item.path.as_lowercase_str(), *tracked ? kTrackedMode : kUntrackedMode)) {
        result.push_back(item.path);
      }
      continue;
    }
    for (const uint32_t child_id : *children) {
      auto reading = node(context, child_id);
      auto child = co_await std::move(reading);
      if (!child) co_return std::unexpected(std::move(child).error());
      // An unmarked node is skipped with its whole subtree, so a dirty entry is found only if
      // every ancestor below the start is marked too.
      if ((child->flags & NodeFlags::Dirty) == 0) continue;
      auto naming = node_name_clone_or_skip(context, child_id);
      auto name = co_await std::move(naming);
      if (!name) co_return std::unexpected(std::move(name).error());
      if (!*name) continue;
      RelativePath path = item.path.join(**name);
      const bool is_dir = !child->is_file();
      uint8_t mode = kTrackedMode;
      bool forced = true;
      if (!force) {
        mode = kUntrackedMode;
        forced = false;
        // Tracking is looked up only for entries the plain filter would exclude; a tracked one is
        // then checked again with the Tracked bit added.
        if (filter.child_excludes_tree(item.states, path, is_dir, kUntrackedMode).second) {
          auto asking = tracks(context, child_id, child->flags);
          auto tracked = co_await std::move(asking);
          if (!tracked) co_return std::unexpected(std::move(tracked).error());
          if (*tracked) mode = kTrackedMode;
        }
      }
      auto [states, excluded] = filter.child_excludes_tree_unless_forced(forced, item.states, path, is_dir, mode);
      if (excluded) continue;
      if (child->is_file()) {
        result.push_back(std::move(path));
      } else if (child->is_link()) {
        // In a walk begun at depth 0, links are opened at depths 0 to 7; one met at depth 8 is
        // passed over without an error.
        if (depth >= kLinkDepthLimit) continue;
        node::NodeLink link;
        link.node = child->child;
        std::memcpy(link.repository.bytes.data(), child->address.context.bytes.data(), link.repository.bytes.size());
        link.revision = child->address.hash;
        auto opening = node::NodeLink::open(link, context);
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(std::move(opened).error());
        auto [linked_context, linked_state] = std::move(*opened);
        // The link's path is the base of the nested walk, so its results need no prefix here.
        // `linked_state` must live until the await returns, because the nested coroutine runs as
        // its member.
        auto nesting = linked_state->collect_dirty_paths_linked(linked_context, child->child, path, depth + 1);
        auto nested = co_await std::move(nesting);
        if (!nested) co_return std::unexpected(std::move(nested).error());
        for (auto& found : *nested) result.push_back(std::move(found));
      } else {
        // A new directory with children is left to those children unless it is Staged: 0x48 with a
        // child adds nothing here, 0x58 adds the path.
        if ((child->flags & 0x48) == 0x48 &&
            ((child->flags & NodeFlags::Staged) != 0 || !node::names_node(child->child))) {
          result.push_back(path);
        }
        // With both bits of 0x88 set, the directory's path stands for its subtree and its children
        // are not visited.
        if ((child->flags & 0x88) == 0x88) {
          result.push_back(std::move(path));
        } else {
          stack.push_back(WorkItem{.id = child_id, .path = std::move(path), .states = states});
        }
      }
    }
  }
  co_return result;
}

}  // namespace vorn_revision::state
