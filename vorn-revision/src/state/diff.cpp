// The State-to-State diff walk and the change emission it shares with the
// working-copy scan.
#include "vorn-revision/src/state/diff.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

namespace pa = platform::async;
using change::FileAction;
using change::NodeChange;
using change::NodeChangeState;
using filter::FilterStates;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using util::path::RelativePath;
using vorn_base::log::Level;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

// Log target shared by the messages of this walk.
constexpr std::string_view kDiffTarget = "vorn_revision::state::diff";
// The one mode bit that grants an exemption instead of naming a filter. It is masked off to ask
// whether the remaining filters exclude a path, and then kept or dropped child by child.
constexpr uint16_t kTracked = filter::FilterMode::Tracked;

using Done = std::expected<void, StateErrors>;

using internal::all;
// A node with neither the file nor the link bit is a directory, so flags of 0 count as one.
bool is_dir(uint16_t flags) { return (flags & (NodeFlags::File | NodeFlags::Link)) == 0; }
// False for the root id 0 as well as for NO_NODE. add_change uses it to find a side with a node of
// its own to read, which a whole-tree diff does not have.
bool has_node(uint32_t id) { return id != 0 && id != NO_NODE; }

using internal::filter_of;

// One semaphore for the process, so the number of subtree tasks is bounded over all diffs running
// at the same time, not per diff.
pa::Semaphore& subtree_permits() {
  static pa::Semaphore permits(SUBTREE_TASK_PERMITS);
  return permits;
}

// Separate from the subtree permits, so reporting a large added or deleted tree does not use up
// those for comparing directories. The size follows the thread budget, or the requested count
// without one, and is at least 1.
pa::Semaphore& hierarchy_permits() {
  static auto& permits = *platform::lifetime::keep_until_exit<pa::Semaphore>(
      std::max<size_t>(1, vorn_base::runtime::budget::budgeted_max_threads().value_or(
                              vorn_base::runtime::budget::requested_max_threads())));
  return permits;
}

// Builds a side from a record the caller has already read, so nothing is loaded. node_change_state
// is the variant that reads the record itself.
NodeChangeState side_of(const SharedContext& context, const SharedState& state, RelativePath path, uint32_t id,
                        const Node& n) {
  NodeChangeState side;
  side.mapping = NodeMapping{.repository = context, .state = state, .path = std::move(path), .node = id};
  side.flags = n.flags;
  side.address = n.address;
  side.mode = n.mode;
  return side;
}

// Not a coroutine: both sides are copied into the change during the call itself, before the result
// is awaited.
StateResult<void> send_change(const ChangeSender& sender, const NodeChangeState& from, const NodeChangeState& to,
                              uint16_t flags, FileAction action) {
  return emit(sender, NodeChange{.action = action, .flags = flags, .from = from, .to = to});
}

// --- hierarchy -----------------------------------------------------------------------------------

StateResult<void> walk_hierarchy(NodeChangeState walked, NodeChangeState other, FileAction action, ChangeSender sender,
                                 uint16_t mode, FilterStates states);

// A directory being listed on the stack of walk_hierarchy. `states` are the filter states of that
// directory, from which those of its children are worked out.
struct HierarchyLevel {
  StateNodeChildrenWithNameIterator children;
  FilterStates states;
  bool pop = false;
};

// A subtree's walk as its own task, holding its permit to the end. A plain
// function: GCC 12 destroyed the by-value parameters of the coroutine lambda
// this used to be twice (a shared path freed twice on a core worker).
boost::asio::awaitable<Done> walk_hierarchy_holding(NodeChangeState walked, NodeChangeState other, FileAction action,
                                                    ChangeSender sender, uint16_t mode, FilterStates states,
                                                    pa::Permit held) {
  auto walking = walk_hierarchy(std::move(walked), std::move(other), action, std::move(sender), mode, states);
  auto walked_result = co_await std::move(walking);
  (void)held;
  co_return walked_result;
}

// Reports everything below `walked`, but not `walked` itself, which add_change has sent already.
// `other` lends its repository and state to the absent side of each change. The tree is taken
// depth first on an explicit stack, and child directories go to tasks of their own while permits
// last. Anything but a directory has nothing below it and succeeds at once.
StateResult<void> walk_hierarchy(NodeChangeState walked, NodeChangeState other, FileAction action, ChangeSender sender,
                                 uint16_t mode, FilterStates states) {
  auto reading = walked.get_node();
  auto root = co_await std::move(reading);
  // A deleted directory whose root cannot be read would leave its files
  // in place after realize while the diff reported success: an error.
  if (!root) co_return std::unexpected(std::move(root).error());
  if (!root->is_directory()) co_return Done{};
  const SharedContext& context = walked.mapping.repository;
  const SharedState& state = walked.mapping.state;
  const filter::Filter& filter = filter_of(context);
  pa::JoinSet<Done> spawned;
  std::optional<StateErrors> failure;
  // A task result has two layers: the join can fail, or the walk inside can return an error. The
  // first failure of either sort is kept and later ones are dropped.
  auto reap = [&](std::expected<Done, pa::JoinError>&& joined) {
    if (!joined) {
      if (!failure) failure.emplace(StateErrors::internal_with_context(std::move(joined).error(), "Task failure"));
    } else if (!*joined && !failure) {
      failure.emplace(std::move(*joined).error());
    }
  };
  std::vector<std::pair<HierarchyLevel, RelativePath>> stack;
  {
    auto opening = StateNodeChildrenWithNameIterator::create(state, context, walked.mapping.node);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    stack.emplace_back(HierarchyLevel{std::move(*opened), states, false}, walked.path());
  }
  while (!stack.empty() && !failure) {
    while (auto done = spawned.try_join_next()) reap(std::move(*done));
    if (failure) break;
    // These are references into the top of the stack. The push at the end of the loop body may
    // move the elements, so they must not be used after it; the next round binds them again.
    auto& [level, dir_path] = stack.back();
    auto stepping = level.children.next();
    auto step = co_await std::move(stepping);
    if (!step) {
      failure.emplace(std::move(step).error());
      break;
    }
    if (!*step) {
      stack.pop_back();
      continue;
    }
    auto [id, child, name] = std::move(**step);
    // The path is built while the name is still held. The name is then moved into a scope that
    // ends at once, so it is not kept across the awaits that follow.
    RelativePath path = dir_path.join(name.text());
    { auto released = std::move(name); }
    const bool child_is_dir = child.is_directory();
    uint16_t child_mode = mode;
    // Tracked survives for this child just when the other filters exclude it and the state reports
    // a tracked change for it. A child they let through needs no exemption, and an excluded one
    // without such a change gets none.
    if ((mode & kTracked) != 0) {
      const bool excluded =
          filter.child_excludes_tree(level.states, path, child_is_dir, static_cast<uint8_t>(mode & ~kTracked)).second;
      if (excluded) {
        auto asking = state->holds_tracked_change(context, id, child.flags);
        auto held = co_await std::move(asking);
        if (!held) {
          failure.emplace(std::move(held).error());
          break;
        }
        if (!*held) child_mode &= static_cast<uint16_t>(~kTracked);
      } else {
        child_mode &= static_cast<uint16_t>(~kTracked);
      }
    }
    // `child_mode` applies to this child alone. A subtree is walked with the caller's `mode`, so
    // each level settles the exemption anew. An excluded child is skipped before any descent,
    // which leaves out everything below it too.
    auto [child_states, excluded] =
        filter.child_emit_excludes(level.states, path, child_is_dir, static_cast<uint8_t>(child_mode));
    if (excluded) continue;
    NodeChangeState child_side = side_of(context, state, path, id, child);
    NodeChangeState other_side = NodeChangeState::invalid(other.mapping.repository, other.mapping.state, path);
    // The walked side is `to` for an Add and `from` for the other actions. An added file goes out
    // as absent, then child; a deleted one as child, then absent.
    auto sending = action == FileAction::Add
                       ? send_change(sender, other_side, child_side, compute_change_flags(child.flags), action)
                       : send_change(sender, child_side, other_side, compute_change_flags(child.flags), action);
    auto sent = co_await std::move(sending);
    if (!sent) {
      failure.emplace(std::move(sent).error());
      break;
    }
    if (!child_is_dir) continue;
    // The permit is tried for and not waited for. A task keeps its permit until its own subtasks
    // have joined, so holders that waited here for more permits could all block each other.
    // Without one, the directory goes on this task's stack.
    if (auto permit = hierarchy_permits().try_acquire()) {
      spawned.spawn(
          vorn_base::runtime::core_runtime(),
          walk_hierarchy_holding(child_side, other_side, action, sender, mode, child_states, std::move(*permit)),
          pa::Locals::current());
      continue;
    }
    auto opening = StateNodeChildrenWithNameIterator::create(state, context, id);
    auto opened = co_await std::move(opening);
    if (!opened) {
      failure.emplace(std::move(opened).error());
      break;
    }
    stack.emplace_back(HierarchyLevel{std::move(*opened), child_states, true}, std::move(path));
  }
  // Failures inside the loop break out instead of returning, so that control arrives here. All
  // spawned walks are awaited even then, and none is left sending changes after this call has
  // returned.
  for (;;) {
    auto joining = spawned.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    reap(std::move(*joined));
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Done{};
}

// Picks the side that has the tree. An Add walks `to`; other actions walk `from` if it exists and
// otherwise `to`. The last case arises for a directory that is a staged delete in the to state and
// unknown to the from state. With no node on either side the result is plain success.
StateResult<void> add_change_hierarchy(const NodeChangeState& from, const NodeChangeState& to, FileAction action,
                                       const ChangeSender& sender, uint16_t mode, FilterStates states) {
  if (action == FileAction::Add) return walk_hierarchy(to, from, action, sender, mode, states);
  if (from.mapping.node != NO_NODE) return walk_hierarchy(from, to, action, sender, mode, states);
  if (to.mapping.node != NO_NODE) return walk_hierarchy(to, to, action, sender, mode, states);
  return []() -> StateResult<void> { co_return Done{}; }();
}

}  // namespace

// Several bits can be set together. A staged delete or move has no bit of its own here: solo_to
// and paired express those through the action.
uint16_t compute_change_flags(uint16_t f) noexcept {
  uint16_t out = 0;
  if ((f & NodeFlags::Staged) != 0) out |= change::Flags::Staged;
  if ((f & NodeFlags::Dirty) != 0) out |= change::Flags::Dirty;
  if (all(f, NodeFlags::StagedMerge)) out |= change::Flags::Merge;
  if (all(f, NodeFlags::StagedMergeConflict)) out |= change::Flags::Conflict;
  if (all(f, NodeFlags::StagedMergeResolved)) out |= change::Flags::ConflictResolved;
  if (all(f, NodeFlags::StagedMergeMine)) out |= change::Flags::ConflictMine;
  if (all(f, NodeFlags::StagedMergeTheirs)) out |= change::Flags::ConflictTheirs;
  return out;
}

// A failed read is not reported from here. The side keeps its id with default flags, address and
// mode, so it does not turn into an absent side, and pair() meets the error when it reads the same
// node.
boost::asio::awaitable<NodeChangeState> node_change_state(SharedContext context, SharedState state, RelativePath path,
                                                          uint32_t id) {
  NodeChangeState side;
  side.mapping = NodeMapping{.repository = context, .state = state, .path = std::move(path), .node = id};
  auto reading = state->node(context, id);
  auto record = co_await std::move(reading);
  if (record) {
    side.flags = record->flags;
    side.address = record->address;
    side.mode = record->mode;
  }
  co_return side;
}

// Sends one change and, for an Add or Delete of a directory, one for everything below it as well.
// The other actions concern the node alone, so a caller that wants its children compared must
// dispatch them. `states` are those of the node itself and matter just for that descent.
StateResult<void> add_change(NodeChangeState from, NodeChangeState to, ChangeSender sender, uint16_t extra_flags,
                             uint16_t filter_mode, FileAction action, FilterStates states) {
  const bool whole = action == FileAction::Add || action == FileAction::Delete;
  // Both sides are roots. The root gets no change of its own; an Add or Delete goes straight to
  // its contents.
  if (from.mapping.node == 0 && to.mapping.node == 0) {
    if (!whole) co_return Done{};
    auto walking = add_change_hierarchy(from, to, action, sender, filter_mode, states);
    co_return co_await std::move(walking);
  }
  // Flags come from the to side when it has a node. For a staged delete found on both sides this
  // takes the flags that carry the staging, not those of the older record.
  const NodeChangeState* source = has_node(to.mapping.node) ? &to : has_node(from.mapping.node) ? &from : nullptr;
  Node flags_node{};
  if (source) {
    auto reading = source->get_node();
    auto record = co_await std::move(reading);
    // Sending nothing here would let realize miss the change while the diff succeeds.
    if (!record) co_return std::unexpected(std::move(record).error());
    flags_node = *record;
  }
  Node kind_node = flags_node;
  // What a Delete removes is the from side's node, so its kind decides about the descent. If
  // `from` is a directory and `to` a file, the flags come from the file and the contents of the
  // directory are still reported.
  if (action == FileAction::Delete && has_node(from.mapping.node) && source != &from) {
    auto reading = from.get_node();
    auto record = co_await std::move(reading);
    if (record) kind_node = *record;
  }
  auto sending = send_change(sender, from, to, compute_change_flags(flags_node.flags) | extra_flags, action);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // The directory's own change has been sent by now, so on this path a parent comes ahead of its
  // contents.
  if (whole && kind_node.is_directory()) {
    auto walking = add_change_hierarchy(from, to, action, sender, filter_mode, states);
    co_return co_await std::move(walking);
  }
  co_return Done{};
}

// --- the walk -----------------------------------------------------------------------------------

namespace {

// One unit of work for a Walker. The two paths are kept apart because a renamed directory gives
// its children different parents: `a/Lib` on one side and `a/lib` on the other. The filter states
// are kept per side because each repository context has its own filter.
struct PendingSubtree {
  NodeChangeState from;
  NodeChangeState to;
  SharedGraftOracle oracle;
  RelativePath from_path;
  RelativePath to_path;
  uint32_t depth = 0;
  FilterStates from_states;
  FilterStates to_states;
};

// Shared by all tasks of one diff. `mode` and `views_differ` are set before the first task starts
// and are just read afterwards, so they need no lock. The counters are atomic because tasks add to
// them at the same time.
struct WalkShared {
  explicit WalkShared(ChangeSender tx) : sender(std::move(tx)) {}
  ChangeSender sender;
  uint16_t mode = 0;
  bool views_differ = false;
  std::atomic<uint64_t> subtrees{0};
  std::atomic<uint64_t> nodes{0};
};
using SharedWalk = std::shared_ptr<WalkShared>;

// A child that has been read and judged. `states` are its own filter states, ready to serve as the
// parent states one level down.
struct Listed {
  uint32_t id = 0;
  Node node;
  RelativePath path;
  FilterStates states;
};

std::string_view parent_text(const RelativePath& path) { return path.parent().value_or(std::string_view()); }

// `a/b/c` gives `c`, and a path without a slash is its own name.
std::string_view name_text(const RelativePath& path) {
  const auto text = path.as_str();
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Counts path components: `a/b/c` has two slashes and depth 3. The root is handled first because
// an empty text would otherwise come out as 1.
uint32_t depth_of(const RelativePath& path) {
  if (path.is_root()) return 0;
  const auto text = path.as_lowercase_str();
  return static_cast<uint32_t>(std::count(text.begin(), text.end(), '/') + 1);
}

// The child's record and its path in the stored spelling; none (with a
// warning) when its name cannot be read.
StateResult<std::optional<std::pair<Node, RelativePath>>> node_and_path(const SharedState& state,
                                                                        const SharedContext& context,
                                                                        const RelativePath& parent, uint32_t id) {
  using Found = std::optional<std::pair<Node, RelativePath>>;
  // The upper bits of an id choose the block and the low nine the slot in it: id 1030 is block 2,
  // slot 6, since 2 * 512 + 6 = 1030.
  auto loading = state->block_with_nametable(id >> 9, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  const Node record = (*loaded)->node(id & 0x1ff);
  auto name = (*loaded)->node_name_ref_or_skip(id & 0x1ff, id);
  if (!name || !*name) {
    VORN_LOG(Level::Warn, kDiffTarget, "Skipping node {} with invalid name: {}", id,
             name ? std::string("no stored name") : name.error().to_string());
    co_return Found();
  }
  co_return Found(std::pair{record, parent.join((*name)->text())});
}

// Step 7: the child's record, path and filter states, or none when it is skipped.
StateResult<std::optional<Listed>> filtered_child(const SharedWalk& walk, const SharedState& state,
                                                  const SharedContext& context, const RelativePath& parent,
                                                  const FilterStates& parent_states, uint32_t id) {
  using Found = std::optional<Listed>;
  // The record and stored name are needed first, because the filter judges the full path. An
  // unreadable name and an excluded path both come back as an empty value; just a failed read is
  // an error.
  auto reading = node_and_path(state, context, parent, id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return Found();
  auto [record, path] = std::move(**read);
  const filter::Filter& filter = filter_of(context);
  uint16_t mode = walk->mode;
  const bool dir = record.is_directory();
  if ((mode & kTracked) != 0) {
    if (filter.child_excludes_tree(parent_states, path, dir, static_cast<uint8_t>(mode & ~kTracked)).second) {
      // A child that is itself dirty or staged keeps the exemption from its flags alone, so the
      // state is asked just for the others.
      bool keep = (record.flags & (NodeFlags::Dirty | NodeFlags::Staged)) != 0;
      if (!keep) {
        auto asking = state->holds_tracked_change(context, id, record.flags);
        auto held = co_await std::move(asking);
        if (!held) co_return std::unexpected(std::move(held).error());
        keep = *held;
      }
      if (!keep) mode &= static_cast<uint16_t>(~kTracked);
    } else {
      mode &= static_cast<uint16_t>(~kTracked);
    }
  }
  // The states are returned with the child so that its own children can be filtered without
  // working through the whole path again.
  auto [states, excluded] = filter.child_emit_excludes(parent_states, path, dir, static_cast<uint8_t>(mode));
  if (excluded) co_return Found();
  co_return Found(Listed{.id = id, .node = record, .path = std::move(path), .states = states});
}

// The state and context travel with the nodes because a followed link lists another state. The ids
// must be read through these two and not through those of the side that was asked for.
struct Listing {
  std::vector<StateNamedNode> nodes;
  SharedState state;
  SharedContext context;
};

// By value: the to side's listing runs as a task of its own.
StateResult<Listing> sorted_children(NodeChangeState side) {
  // An absent side is an empty listing, so the merge treats all entries of the other side as
  // unmatched without a special case.
  if (side.mapping.node == NO_NODE) co_return Listing{{}, side.mapping.state, side.mapping.repository};
  // Staged deletes are included because solo_to and paired turn them into Delete changes. Links
  // are followed so that a dispatched link pair lists what is mounted there.
  auto collecting =
      side.mapping.state->collect_children_unsorted(side.mapping.repository, side.mapping.node, true, true);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(std::move(collected).error());
  named_node_sort(collected->nodes);
  co_return Listing{std::move(collected->nodes), std::move(collected->state), std::move(collected->context)};
}

// Compares directory pairs for one task. Its own pairs are handled one at a time from `work_`;
// spawned tasks get a Walker of their own and share just the WalkShared, so the members here need
// no lock.
class Walker {
 public:
  Walker(SharedWalk walk) : walk_(std::move(walk)) {}

  StateResult<void> run(PendingSubtree first);

 private:
  StateResult<void> pair(PendingSubtree& pending);
  StateResult<void> solo_from(const Listing& from_side, const PendingSubtree& pending, Listed child);
  StateResult<void> solo_to(const Listing& from_side, const Listing& to_side, const PendingSubtree& pending,
                            Listed child);
  StateResult<void> paired(const Listing& from_side, const Listing& to_side, const PendingSubtree& pending, Listed f,
                           Listed t);
  StateResult<void> link_pair(const NodeChangeState& f, const NodeChangeState& t, const PendingSubtree& pending,
                              uint16_t extra, FileAction action, const FilterStates& t_states);
  std::expected<void, StateErrors> dispatch(PendingSubtree sub);
  void reap_finished();

  SharedWalk walk_;
  // Pairs that found no free permit, taken from the back.
  std::vector<PendingSubtree> work_;
  pa::JoinSet<Done> spawned_;
  // First error from a spawned task, held until dispatch() or run() hands it on.
  std::optional<StateErrors> task_error_;
};

// Owns the Walker for as long as the walk lasts. The permit is given back after run() has joined
// its subtasks, so a parent task counts against the limit while it waits for them. The first walk
// of a diff runs in the caller's coroutine and passes no permit.
StateResult<void> run_walk(SharedWalk walk, PendingSubtree first, std::optional<pa::Permit> permit) {
  Walker walker(std::move(walk));
  auto running = walker.run(std::move(first));
  auto result = co_await std::move(running);
  permit.reset();
  co_return result;
}

// Collects tasks that have already ended and does not wait for the rest.
void Walker::reap_finished() {
  while (auto done = spawned_.try_join_next()) {
    if (!*done) {
      if (!task_error_)
        task_error_.emplace(StateErrors::internal_with_context(std::move(*done).error(), "Task failure"));
    } else if (!**done && !task_error_) {
      task_error_.emplace(std::move(**done).error());
    }
  }
}

// Starts the pair as a task if a permit is free and queues it otherwise, so it does not wait. The
// error returned may come from an unrelated subtree that failed earlier; passing it up through
// paired and pair ends this walk early.
std::expected<void, StateErrors> Walker::dispatch(PendingSubtree sub) {
  if (auto permit = subtree_permits().try_acquire()) {
    spawned_.spawn(vorn_base::runtime::core_runtime(), run_walk(walk_, std::move(sub), std::move(*permit)),
                   pa::Locals::current());
  } else {
    work_.push_back(std::move(sub));
  }
  reap_finished();
  if (task_error_) {
    StateErrors first = std::move(*task_error_);
    task_error_.reset();
    return std::unexpected(std::move(first));
  }
  return {};
}

// Works through the queue, where each pair may add more, and then waits for the tasks it started.
// Success means that the whole subtree below `first` has been compared.
StateResult<void> Walker::run(PendingSubtree first) {
  work_.push_back(std::move(first));
  std::optional<StateErrors> own;
  while (!work_.empty()) {
    PendingSubtree next = std::move(work_.back());
    work_.pop_back();
    auto walking = pair(next);
    auto walked = co_await std::move(walking);
    if (!walked) {
      // The error is kept and the loop left, not the method, because spawned tasks may still be
      // running and have to be joined below.
      own.emplace(std::move(walked).error());
      break;
    }
  }
  for (;;) {
    auto joining = spawned_.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      if (!task_error_)
        task_error_.emplace(StateErrors::internal_with_context(std::move(*joined).error(), "Task failure"));
    } else if (!**joined && !task_error_) {
      task_error_.emplace(std::move(**joined).error());
    }
  }
  // This walk's own error goes ahead of one from a task, when both exist.
  if (own) co_return std::unexpected(std::move(*own));
  if (task_error_) co_return std::unexpected(std::move(*task_error_));
  co_return Done{};
}

// One directory pair (or a file at the start of a subtree diff).
StateResult<void> Walker::pair(PendingSubtree& p) {
  // An absent side is not read and leaves its node empty. A node that is named but cannot be read
  // is an error and does not count as absent.
  auto from_reading =
      p.from.mapping.node == NO_NODE ? std::optional<StateResult<Node>>() : std::optional(p.from.get_node());
  std::optional<Node> from_node;
  if (from_reading) {
    auto r = co_await std::move(*from_reading);
    if (!r) co_return std::unexpected(std::move(r).error());
    from_node = *r;
  }
  std::optional<Node> to_node;
  if (p.to.mapping.node != NO_NODE) {
    auto reading = p.to.get_node();
    auto r = co_await std::move(reading);
    if (!r) co_return std::unexpected(std::move(r).error());
    to_node = *r;
  }
  // One file is enough. With a directory on the other side both still become single entries, and
  // paired then sees the change of kind.
  const bool file_pair = (from_node && from_node->is_file()) || (to_node && to_node->is_file());
  Listing from_side;
  Listing to_side;
  RelativePath from_parent = p.from_path;
  RelativePath to_parent = p.to_path;
  FilterStates from_states = p.from_states;
  FilterStates to_states = p.to_states;
  if (file_pair) {
    // Listed as a one-entry listing under the parents.
    from_parent = RelativePath::from_str(parent_text(p.from_path));
    to_parent = RelativePath::from_str(parent_text(p.to_path));
    // The pending states belong to the path itself, but filtered_child starts from the parent's
    // states. They are worked out again for the parent, and joining it with the stored name leads
    // back to the entry.
    from_states = filter_of(p.from.mapping.repository).exclusion_states(from_parent);
    to_states = filter_of(p.to.mapping.repository).exclusion_states(to_parent);
    from_side = Listing{{}, p.from.mapping.state, p.from.mapping.repository};
    to_side = Listing{{}, p.to.mapping.state, p.to.mapping.repository};
    if (from_node)
      from_side.nodes.push_back(StateNamedNode{from_node->name_hash, p.from.mapping.node, from_node->flags});
    if (to_node) to_side.nodes.push_back(StateNamedNode{to_node->name_hash, p.to.mapping.node, to_node->flags});
  } else {
    // Both listings load their blocks at once: the to side's in a task of
    // its own (dropped with the set when the from side fails), the from
    // side's here.
    pa::JoinSet<std::expected<Listing, StateErrors>> to_listing;
    // Started before the from side is listed, so the two overlap. `p.to` is copied into the task,
    // which therefore does not depend on this frame.
    to_listing.spawn(vorn_base::runtime::core_runtime(), sorted_children(p.to), pa::Locals::current());
    auto listing_from = sorted_children(p.from);
    auto listed_from = co_await std::move(listing_from);
    if (!listed_from) co_return std::unexpected(std::move(listed_from).error());
    auto joining = to_listing.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(StateErrors::internal("Task failure"));
    if (!*joined)
      co_return std::unexpected(StateErrors::internal_with_context(std::move(*joined).error(), "Task failure"));
    if (!**joined) co_return std::unexpected(std::move(**joined).error());
    from_side = std::move(*listed_from);
    to_side = std::move(***joined);
  }
  walk_->subtrees.fetch_add(1, std::memory_order_relaxed);

  // The handlers below get this copy as their `p`. For directories it equals the pending pair; for
  // a file pair it carries the parents' paths and states.
  PendingSubtree parents = p;
  parents.from_path = from_parent;
  parents.to_path = to_parent;
  parents.from_states = from_states;
  parents.to_states = to_states;
  size_t index = 0;
  // Handles a to child without a partner, giving solo_to an entry that has passed the filter. The
  // captures live in the lambda object, so that object has to outlast each call; all of them are
  // awaited in this frame.
  auto unmatched_to = [&](size_t at) -> StateResult<void> {
    walk_->nodes.fetch_add(1, std::memory_order_relaxed);
    auto filtering =
        filtered_child(walk_, to_side.state, to_side.context, parents.to_path, parents.to_states, to_side.nodes[at].id);
    auto child = co_await std::move(filtering);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!*child) co_return Done{};
    auto reporting = solo_to(from_side, to_side, parents, std::move(**child));
    co_return co_await std::move(reporting);
  };
  for (const auto& from_child : from_side.nodes) {
    // A merge of two lists sorted by hash. With from hashes 2, 5 and to hashes 1, 2, 7: to 1 is
    // unmatched, the 2s pair up, from 5 finds 7 and is reported alone, and to 7 is left for the
    // loop after this one.
    while (index < to_side.nodes.size() && to_side.nodes[index].name_hash < from_child.name_hash) {
      auto handling = unmatched_to(index++);
      auto handled = co_await std::move(handling);
      if (!handled) co_return handled;
    }
    const bool matched = index < to_side.nodes.size() && to_side.nodes[index].name_hash == from_child.name_hash;
    walk_->nodes.fetch_add(1, std::memory_order_relaxed);
    auto filtering = filtered_child(walk_, from_side.state, from_side.context, parents.from_path, parents.from_states,
                                    from_child.id);
    auto f = co_await std::move(filtering);
    if (!f) co_return std::unexpected(std::move(f).error());
    // `index` has not moved. Unless another from child has the same hash, the to entry is later
    // handled as unmatched and judged by its own filter, so something hidden before and visible
    // now comes out as an Add.
    if (!*f) continue;  // its same-hash partner meets the next from child
    if (!matched) {
      auto reporting = solo_from(from_side, parents, std::move(**f));
      auto reported = co_await std::move(reporting);
      if (!reported) co_return reported;
      continue;
    }
    const uint32_t to_id = to_side.nodes[index++].id;
    auto to_reading = to_side.state->block(to_id >> 9, to_side.context);
    auto to_block = co_await std::move(to_reading);
    if (!to_block) co_return std::unexpected(std::move(to_block).error());
    // Path and states stay empty on purpose: paired reads the name itself, and for a deleted entry
    // it does without.
    Listed t{.id = to_id, .node = (*to_block)->node(to_id & 0x1ff), .path = {}, .states = {}};
    auto reporting = paired(from_side, to_side, parents, std::move(**f), std::move(t));
    auto reported = co_await std::move(reporting);
    if (!reported) co_return reported;
  }
  while (index < to_side.nodes.size()) {
    auto handling = unmatched_to(index++);
    auto handled = co_await std::move(handling);
    if (!handled) co_return handled;
  }
  co_return Done{};
}

StateResult<void> Walker::solo_from(const Listing& from_side, const PendingSubtree& p, Listed child) {
  // A node moved in a staged State is reported at its new place only.
  auto probing = p.to.mapping.state->try_node(p.to.mapping.repository, child.id);
  // Looks for the same node id in the to state. A failed probe is no error and just means that the
  // node is reported as deleted.
  auto moved_node = co_await std::move(probing);
  // The address contexts are compared as well, because an equal id alone does not show that both
  // records stand for the same entry.
  if (moved_node && all(moved_node->flags, NodeFlags::StagedMove) &&
      moved_node->address.context == child.node.address.context) {
    co_return Done{};
  }
  NodeChangeState f = side_of(from_side.context, from_side.state, child.path, child.id, child.node);
  NodeChangeState t = NodeChangeState::invalid(p.to.mapping.repository, p.to.mapping.state, child.path);
  auto adding = add_change(f, t, walk_->sender, 0, walk_->mode, FileAction::Delete, child.states);
  co_return co_await std::move(adding);
}

// Reports an entry found just on the to side. The staged flags choose the action, delete before
// move, and an entry with neither is an Add. A staged delete without a from partner therefore
// comes out as a Delete with an absent from side.
StateResult<void> Walker::solo_to(const Listing& from_side, const Listing& to_side, const PendingSubtree& p,
                                  Listed child) {
  FileAction action = FileAction::Add;
  if (all(child.node.flags, NodeFlags::StagedDelete)) {
    action = FileAction::Delete;
  } else if (all(child.node.flags, NodeFlags::StagedMove)) {
    action = FileAction::Move;
  }
  NodeChangeState t = side_of(to_side.context, to_side.state, child.path, child.id, child.node);
  NodeChangeState f = NodeChangeState::invalid(from_side.context, from_side.state, child.path);
  if (action == FileAction::Move) {
    // For a move, the absent from side carries the earlier path, found by looking up the same id
    // in the from state. When the context is neither the root repository nor a root mount, or the
    // lookup fails, the path stays empty and the Move is sent all the same.
    RelativePath earlier;
    if (from_side.context->repository_id == from_side.context->root_repository_id ||
        from_side.context->mount_kind == repository::context::MountKind::Root) {
      auto locating = from_side.state->node_path(from_side.context, child.id);
      auto located = co_await std::move(locating);
      if (located) earlier = RelativePath::from_str(*located);
    }
    f = NodeChangeState::invalid(from_side.context, from_side.state, std::move(earlier));
  }
  (void)p;
  auto adding = add_change(f, t, walk_->sender, 0, walk_->mode, action, child.states);
  co_return co_await std::move(adding);
}

// Compares two entries with equal name hashes. The order of the tests matters: staged or dirty
// deletes, then a to side its filter hides, then files, then a change of kind, and last two
// directories or two links, which can lead to a further pair.
StateResult<void> Walker::paired(const Listing& from_side, const Listing& to_side, const PendingSubtree& p, Listed fl,
                                 Listed tl) {
  const Node& fn = fl.node;
  const Node& tn = tl.node;
  const bool same_address = fn.address == tn.address;
  // Two links must also mount the same node. Links with equal addresses but `child` 5 and 9 show
  // different directories and count as changed.
  const bool link_equal = !fn.is_link() ? !tn.is_link() : (tn.is_link() && tn.child == fn.child);
  const bool same_mode = fn.mode == tn.mode;
  const bool changed = !(same_address && same_mode && link_equal);
  const uint16_t extra = changed ? change::Flags::Modify : 0;
  const uint16_t tf = tn.flags;
  // A dirty or staged node is not passed over for having an equal address; the skip test further
  // down requires this to be false.
  const bool marked = (tf & NodeFlags::Staged) != 0 || all(tf, NodeFlags::StagedMerge) || (tf & NodeFlags::Dirty) != 0;
  NodeChangeState f = side_of(from_side.context, from_side.state, fl.path, fl.id, fn);
  // Handled before the to name is read, so a deleted entry with an unreadable name is still
  // reported. Path and filter states are taken from the from side, which is the tree being
  // removed.
  if (all(tf, NodeFlags::DirtyDelete) || all(tf, NodeFlags::StagedDelete)) {
    NodeChangeState t = side_of(to_side.context, to_side.state, fl.path, tl.id, tn);
    auto adding = add_change(f, t, walk_->sender, 0, walk_->mode, FileAction::Delete, fl.states);
    co_return co_await std::move(adding);
  }
  auto reading = node_and_path(to_side.state, to_side.context, p.to_path, tl.id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return Done{};
  RelativePath t_path = std::move((*read)->second);
  // The hashes already match, so a difference here is one of spelling, such as letter case. It is
  // reported as a Move even when the content is the same.
  const bool renamed = name_text(fl.path) != name_text(t_path);
  const FileAction action = renamed ? FileAction::Move : FileAction::Keep;
  NodeChangeState t = side_of(to_side.context, to_side.state, t_path, tl.id, tn);

  // The to side's filter.
  const filter::Filter& to_filter = filter_of(to_side.context);
  FilterStates t_states = p.to_states;
  bool excluded = false;
  {
    uint16_t mode = walk_->mode;
    const bool t_dir = !tn.is_file();
    if ((mode & kTracked) != 0) {
      if (to_filter.child_excludes_tree(p.to_states, t_path, t_dir, static_cast<uint8_t>(mode & ~kTracked)).second) {
        bool keep = (tf & (NodeFlags::Dirty | NodeFlags::Staged)) != 0;
        if (!keep) {
          auto asking = to_side.state->holds_tracked_change(to_side.context, tl.id, tf);
          auto held = co_await std::move(asking);
          if (!held) co_return std::unexpected(std::move(held).error());
          keep = *held;
        }
        if (!keep) mode &= static_cast<uint16_t>(~kTracked);
      } else {
        mode &= static_cast<uint16_t>(~kTracked);
      }
    }
    // With equal filters the from child has already passed the same rules, so an exclusion found
    // here is used just when the filters differ. For directories and links the states are still
    // needed, as they go down to the children.
    if (walk_->views_differ || (!fn.is_file() && !tn.is_file())) {
      auto [states, out] = to_filter.child_excludes_tree(p.to_states, t_path, t_dir, static_cast<uint8_t>(mode));
      t_states = states;
      excluded = walk_->views_differ && out;
    }
  }
  // Visible on the from side and hidden on the to side: for the receiver the entry is gone, so a
  // Delete is sent although the node exists in both states.
  if (excluded) {
    auto adding = add_change(f, t, walk_->sender, 0, walk_->mode, FileAction::Delete, fl.states);
    co_return co_await std::move(adding);
  }
  const auto kind = [](const Node& n) { return n.is_file() ? 1 : n.is_link() ? 2 : 0; };
  // Files end here. An unchanged and unmarked file with the same spelling sends nothing. Otherwise
  // Keep or Move is sent, with Modify added if address or mode differ, so a file that is just
  // dirty goes out as Keep without Modify.
  if (fn.is_file() && tn.is_file()) {
    if (!changed && !marked && !renamed) co_return Done{};
    auto adding = add_change(f, t, walk_->sender, extra, walk_->mode, action, {});
    co_return co_await std::move(adding);
  }
  // A directory that became a file compares as 0 against 1. It is sent as a Delete of the old tree
  // followed by an Add of the new entry, in that order, since both can occupy the same path.
  if (kind(fn) != kind(tn)) {
    auto deleting = add_change(f, NodeChangeState::invalid(to_side.context, to_side.state, fl.path), walk_->sender, 0,
                               walk_->mode, FileAction::Delete, fl.states);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return deleted;
    // Tracked is masked off, so the new entry is added just when the ordinary filters let it
    // through. The Delete has been sent either way.
    auto [add_states, out] = to_filter.child_excludes_tree(p.to_states, t_path, tn.is_directory(),
                                                           static_cast<uint8_t>(walk_->mode & ~kTracked));
    if (out) co_return Done{};
    auto adding = add_change(NodeChangeState::invalid(from_side.context, from_side.state, t_path), t, walk_->sender, 0,
                             walk_->mode, FileAction::Add, add_states);
    co_return co_await std::move(adding);
  }
  // Both directories or both links.
  if (fn.is_directory() && (!node::names_node(fn.child) || !node::names_node(tn.child))) {
    // Reached for directories when at least one side has no children. Crossing the filter would
    // otherwise show through the children's changes, and an empty directory has none to send.
    const uint16_t mode = walk_->mode;
    // An exclusion counts just when the mode asks for that filter: a directory outside the view is
    // not hidden if the View bit is off.
    auto hidden = [mode](const FilterStates& s) {
      return ((mode & filter::FilterMode::Ignore) != 0 && s.ignore_excluded) ||
             ((mode & filter::FilterMode::View) != 0 && s.view_excluded);
    };
    const bool was_hidden = hidden(fl.states);
    const bool is_hidden = hidden(t_states);
    // Hidden before and shown now is an Add, the reverse a Delete. It is sent for the directory
    // alone, and the comparison then goes on with the tests below.
    if (was_hidden != is_hidden) {
      auto sending =
          send_change(walk_->sender, f, t, compute_change_flags(tf), was_hidden ? FileAction::Add : FileAction::Delete);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
    }
  }
  // Reports the entry's own change of mode, spelling or conflict. Keep and Move do not descend in
  // add_change, so a directory's children are still to be compared after this.
  if (fn.mode != tn.mode || renamed || (tn.is_directory() && all(tf, NodeFlags::StagedMergeConflict))) {
    auto adding = add_change(f, t, walk_->sender, extra, walk_->mode, action, {});
    auto added = co_await std::move(adding);
    if (!added) co_return added;
  }
  // Equal addresses let a whole subtree be passed over without listing it, which is what keeps a
  // diff of similar states short.
  bool skip = same_address && link_equal && !marked;
  if (skip && walk_->views_differ && (walk_->mode & filter::FilterMode::View) != 0) {
    // Identical content may still enter or leave a view that differs below it.
    walk_->nodes.fetch_add(2, std::memory_order_relaxed);
    // For `a/b` the depth is 2. Each view is asked whether it has inclusions or exclusions below
    // this path. If neither has, the views cannot part further down and the skip stands.
    const auto depth = depth_of(t_path);
    const bool from_below = filter_of(from_side.context).view.exclusions().below(t_path.as_lowercase_str(), 0, depth) ||
                            filter_of(from_side.context).view.inclusions().below(t_path.as_lowercase_str(), 0, depth);
    const bool to_below = to_filter.view.exclusions().below(t_path.as_lowercase_str(), 0, depth) ||
                          to_filter.view.inclusions().below(t_path.as_lowercase_str(), 0, depth);
    skip = !from_below && !to_below;
  }
  if (skip) co_return Done{};
  if (fn.is_directory()) {
    // The oracle is asked just where the content differs. A Graft stands for the whole subtree, so
    // nothing below it is listed or sent.
    if (p.oracle && !same_address) {
      auto asking = p.oracle->adoptable(t_path, t);
      if (co_await std::move(asking)) {
        auto adding = add_change(f, t, walk_->sender, extra, walk_->mode, FileAction::Graft, {});
        co_return co_await std::move(adding);
      }
    }
    // Each side keeps its own path and states for the level below. The states are those of this
    // directory, which is the parent in the next round.
    PendingSubtree sub{.from = f,
                       .to = t,
                       .oracle = p.oracle,
                       .from_path = fl.path,
                       .to_path = t_path,
                       .depth = p.depth + 1,
                       .from_states = fl.states,
                       .to_states = t_states};
    co_return dispatch(std::move(sub));
  }
  auto linking = link_pair(f, t, p, extra, action, t_states);
  co_return co_await std::move(linking);
}

// Decides whether two links are reported as a single change or compared inside. Links with
// differing addresses or mounts come here, as do marked ones and those whose views may part below
// them.
StateResult<void> Walker::link_pair(const NodeChangeState& f, const NodeChangeState& t, const PendingSubtree& p,
                                    uint16_t extra, FileAction action, const FilterStates& t_states) {
  const SharedContext& to_context = t.mapping.repository;
  const Partition linked = partition_of(t.address.context);
  // Without a repository filter every linked repository may be read. If this one may not, the
  // link's own change is sent and the linked state is not loaded.
  const bool allowed = !to_context->repository_filter || (*to_context->repository_filter)(linked);
  if (!allowed) {
    VORN_LOG(Level::Detail, kDiffTarget, "\nDiff node {} not descended: caller not authorized for linked repository {}",
             t.path().as_str(), linked.to_string());
    auto adding = add_change(f, t, walk_->sender, extra, walk_->mode, action, {});
    co_return co_await std::move(adding);
  }
  auto deriving = to_context->to_link_context(linked);
  SharedContext linked_context = co_await std::move(deriving);
  // The to side's linked state is needed in all cases from here on, for the staged check and
  // possibly for the source path, so failing to load it fails the diff.
  auto loading = State::deserialize(linked_context, t.address.hash);
  auto pinned = co_await std::move(loading);
  if (!pinned) co_return std::unexpected(forward_error_any<StateErrors>(std::move(pinned).error(), "Link error"));
  auto to_reading = t.get_node();
  auto t_node = co_await std::move(to_reading);
  if (!t_node) co_return std::unexpected(std::move(t_node).error());
  auto from_reading = f.get_node();
  auto f_node = co_await std::move(from_reading);
  if (!f_node) co_return std::unexpected(std::move(f_node).error());
  auto asking = (*pinned)->node_has_staged_children(linked_context, t_node->child);
  auto staged_below = co_await std::move(asking);
  if (!staged_below) co_return std::unexpected(std::move(staged_below).error());

  // Remounted: another repository, another mounted node, or another source path.
  bool remounted = false;
  // The tests go from cheap to costly. Different address contexts settle it without reading
  // anything.
  if (f.address.context != t.address.context) {
    remounted = true;
  } else if (f.address.hash == t.address.hash) {
    // Both links pin the same revision, so their node ids can be compared directly.
    remounted = f_node->child != t_node->child;
  } else if (!(f_node->child == 0 && t_node->child == 0)) {
    // Across two revisions the ids say little, so the mounted paths are compared instead, which
    // needs the from revision as well. When both mount id 0, the root, there is nothing to look up
    // and the link counts as not remounted.
    auto from_deriving = f.mapping.repository->to_link_context(partition_of(f.address.context));
    SharedContext from_linked = co_await std::move(from_deriving);
    auto from_loading = State::deserialize(from_linked, f.address.hash);
    auto from_pinned = co_await std::move(from_loading);
    if (!from_pinned) {
      co_return std::unexpected(
          forward_error_any<StateErrors>(std::move(from_pinned).error(), "Failed deserializing state"));
    }
    auto from_path = (*from_pinned)->node_path(from_linked, f_node->child);
    auto from_source = co_await std::move(from_path);
    if (!from_source) {
      co_return std::unexpected(
          forward_error_any<StateErrors>(std::move(from_source).error(), "Failed resolving link node"));
    }
    auto to_path = (*pinned)->node_path(linked_context, t_node->child);
    auto to_source = co_await std::move(to_path);
    if (!to_source) {
      co_return std::unexpected(
          forward_error_any<StateErrors>(std::move(to_source).error(), "Failed resolving link node"));
    }
    // Letter case is ignored: `lib/Core` at node 12 and `lib/core` at node 40 are the same source,
    // so a link between them is not remounted.
    remounted = RelativePath::from_str(*from_source).as_lowercase_str() !=
                RelativePath::from_str(*to_source).as_lowercase_str();
  }
  // A staged link with nothing staged below it is sent as one change. It is compared inside if
  // something below is staged or the link itself is not. A remounted link is not compared inside,
  // since its two sides show different directories.
  if ((*staged_below || (t.flags & NodeFlags::Staged) == 0) && !remounted) {
    VORN_LOG(Level::Detail, kDiffTarget, "\nDiff node {} has linked changes, recurse diff", t.path().as_str());
    // Both sides still name the link nodes; sorted_children follows them into the linked states
    // when the pair is taken up. The oracle is not passed on, so no Graft is sent from below the
    // link.
    PendingSubtree sub{.from = f,
                       .to = t,
                       .oracle = nullptr,
                       .from_path = f.path(),
                       .to_path = t.path(),
                       .depth = p.depth + 1,
                       .from_states = {},
                       .to_states = t_states};
    co_return dispatch(std::move(sub));
  }
  VORN_LOG(Level::Detail, kDiffTarget, "\nDiff node {} has no linked changes", t.path().as_str());
  auto adding = add_change(f, t, walk_->sender, extra, walk_->mode, action, {});
  co_return co_await std::move(adding);
}

// The side at `path`: absent only when the path is not there.
StateResult<NodeChangeState> entry_side(SharedContext context, SharedState state, const RelativePath& path) {
  auto finding = state->find_node_link(context, std::string(path.as_str()));
  auto found = co_await std::move(finding);
  if (!found) {
    // Just a missing node turns into an absent side. Other errors are returned, since taking them
    // for absence would report the whole path as added or deleted.
    if (found.error().is<vorn_base::error::NodeNotFound>()) {
      co_return NodeChangeState::invalid(std::move(context), std::move(state), path);
    }
    co_return std::unexpected(std::move(found).error());
  }
  // The path led through a link. Context and state are switched to the linked ones so that the
  // node id is read where it belongs, while `path` keeps its full form as seen from the starting
  // state.
  if (!found->repository.is_zero() && found->repository != context->repository_id) {
    auto deriving = context->to_link_context(found->repository);
    context = co_await std::move(deriving);
    auto loading = State::deserialize(context, found->revision);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    state = std::move(*loaded);
  }
  auto building = node_change_state(context, state, path, found->node);
  co_return co_await std::move(building);
}

}  // namespace

// `stored_path` is set just when the stored spelling differs from the one searched for, so the
// usual case carries no path and joins the given name.
util::path::RelativePath NodeMatch::path(std::string_view name, const RelativePath& parent) const {
  return stored_path ? *stored_path : parent.join(name);
}

// Pairs a name with the node already found for it. An unreadable stored name is not an error: the
// record is filled in and `kind` tells the caller to pass over it. Just a failed block load is
// returned as an error.
StateResult<NodeMatch> get_node_match(const SharedState& state, const SharedContext& context, std::string_view name,
                                      const RelativePath& parent, uint32_t id) {
  auto loading = state->block_with_nametable(id >> 9, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  NodeMatch match;
  match.node = (*loaded)->node(id & 0x1ff);
  auto stored = (*loaded)->node_name_ref(id & 0x1ff);
  if (!stored) {
    VORN_LOG(Level::Warn, kDiffTarget, "Skipping node {} with invalid name: {}", id, stored.error().to_string());
    match.kind = NodeMatch::Kind::InvalidName;
    co_return match;
  }
  // The file on disk may be spelled in another letter case than the stored name.
  if (stored->text() != name) match.stored_path = parent.join(stored->text());
  // With `readme.md` asked for and `README.md` stored, later paths use the stored form.
  co_return match;
}

boost::asio::awaitable<bool> GraftOracle::adoptable(const RelativePath& path, const NodeChangeState& to) const {
  // The root is not offered as a whole, and without a filter nothing can be said about the view.
  // As with each later doubt, the answer is false, which leaves the caller to compare the
  // directory in the ordinary way.
  if (path.is_root() || path.as_str() == ".") co_return false;
  if (!filter) co_return false;
  // Step through the view rules until they settle the subtree.
  const std::string lower(path.as_lowercase_str());
  filter::State rule_state{};
  bool settled = false;
  size_t start = 0;
  uint32_t depth = 0;
  // Goes down one component at a time, since each step starts from the state of the one above. For
  // `a/b` the calls are prefix `a`, name `a`, depth 1, then prefix `a/b`, name `b`, depth 2.
  while (start <= lower.size()) {
    const size_t slash = lower.find('/', start);
    const size_t end = slash == std::string::npos ? lower.size() : slash;
    const std::string_view prefix(lower.data(), end);
    const std::string_view name(lower.data() + start, end - start);
    ++depth;
    rule_state = filter->view.step(rule_state, prefix, name, true, depth);
    // Once the rules settle the subtree of an ancestor, deeper components cannot change the
    // answer, so the loop can stop early.
    if (filter->view.settles_subtree(rule_state, prefix, depth)) {
      settled = true;
      break;
    }
    // Must come before `start` is advanced: npos + 1 wraps to 0 and the loop would begin again at
    // the first component.
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!settled) co_return false;
  auto finding = state->find_node_link(context, std::string(path.as_str()));
  auto found = co_await std::move(finding);
  // A path that leads through a link is found in another repository, where the id does not belong
  // to the state held here.
  if (!found || found->repository != context->repository_id) co_return false;
  auto reading = state->node(context, found->node);
  auto record = co_await std::move(reading);
  // The directory must carry no local change and have exactly the address the to side asks for.
  // Otherwise its content is not what the diff would bring in.
  if (!record || !record->is_directory() || (record->flags & (NodeFlags::Dirty | NodeFlags::Staged)) != 0 ||
      record->address != to.address) {
    co_return false;
  }
  // The directory's own flags do not settle it, so its children are asked about too. An error in
  // that check also gives false.
  auto asking = state->node_has_staged_children(context, found->node);
  auto staged = co_await std::move(asking);
  co_return staged && !*staged;
}

// Prepares the filter mode and starting states and then runs the walk. Both sides are given by the
// caller, and either may be absent. Changes leave through `sender`; the result holds just the
// counts.
StateResult<DiffWalkStats> diff_subtree(NodeChangeState from, NodeChangeState to, RelativePath path,
                                        SharedGraftOracle oracle, ChangeSender sender, uint16_t filter_mode) {
  auto walk = std::make_shared<WalkShared>(std::move(sender));
  // If the filters are the same, paired can rely on the from side's result. If they differ, equal
  // content can still enter or leave the view.
  walk->views_differ = from.mapping.repository->filter != to.mapping.repository->filter;
  // The tracked exemption is kept for a staged, absent or root to side.
  uint16_t mode = filter_mode;
  const bool keep_tracked = (to.flags & NodeFlags::Staged) != 0 || to.mapping.node == 0 || to.mapping.node == NO_NODE;
  if (!keep_tracked) {
    bool kept = false;
    // Any other to side keeps the exemption just when it is dirty, the remaining filters exclude
    // it and it holds a tracked change. A clean path therefore drops Tracked for the whole walk.
    if ((filter_mode & kTracked) != 0 && (to.flags & NodeFlags::Dirty) != 0) {
      const filter::Filter& f = filter_of(to.mapping.repository);
      const auto parent_states = f.parent_exclusion_states(path);
      if (f.child_excludes_tree(parent_states, path, is_dir(to.flags), static_cast<uint8_t>(filter_mode & ~kTracked))
              .second) {
        auto asking = to.mapping.state->holds_tracked_change(to.mapping.repository, to.mapping.node, to.flags);
        auto held = co_await std::move(asking);
        if (!held) co_return std::unexpected(std::move(held).error());
        kept = *held;
      }
    }
    if (!kept) mode &= static_cast<uint16_t>(~kTracked);
  }
  walk->mode = mode;

  // Seeding: both sides from the parent's states, then the path itself.
  const bool from_dir = to.mapping.node == NO_NODE
                            ? is_dir(from.flags)
                            : (from.mapping.node == NO_NODE ? is_dir(to.flags) : is_dir(from.flags));
  // An absent to side takes over the kind of the from side, so a pure addition or removal does not
  // look like a change of kind.
  const bool to_dir = to.mapping.node == NO_NODE ? from_dir : is_dir(to.flags);
  const filter::Filter& from_filter = filter_of(from.mapping.repository);
  const filter::Filter& to_filter = filter_of(to.mapping.repository);
  // These are the states above `path`. The step below moves them on to `path` itself, because
  // pair() uses them as the parent states for the children it lists.
  FilterStates from_states = from_filter.parent_exclusion_states(path);
  FilterStates to_states = to_filter.parent_exclusion_states(path);
  bool to_excluded = false;
  bool from_excluded = false;
  bool skip = false;
  // The root has no name to test and keeps the states it was given.
  if (!path.is_root()) {
    const bool separate = from.mapping.repository->filter != to.mapping.repository->filter || from_dir != to_dir;
    if (separate) {
      auto [fs, fx] = from_filter.child_excludes_tree(from_states, path, from_dir, static_cast<uint8_t>(mode));
      from_states = fs;
      from_excluded = fx;
      // If the from side is already hidden, a visible to side would be reported as new, so it is
      // tested with the emit rules. Otherwise the tree rules apply.
      const bool emit = fx || fs.view_excluded;
      auto [ts, tx] = emit ? to_filter.child_emit_excludes(to_states, path, to_dir, static_cast<uint8_t>(mode))
                           : to_filter.child_excludes_tree(to_states, path, to_dir, static_cast<uint8_t>(mode));
      to_states = ts;
      to_excluded = tx;
      // A from side outside its view has nothing the to side could report
      // against an excluded path, whatever the mode asked of the view.
      skip = to_excluded && (from_excluded || fs.view_excluded);
    } else {
      // Same filter and same kind: one test serves both sides and alone decides about the skip.
      auto [ts, tx] = to_filter.child_emit_excludes(to_states, path, to_dir, static_cast<uint8_t>(mode));
      from_states = to_states = ts;
      skip = tx;
    }
  }
  // An excluded path is a success with zero counts, and nothing is sent for it.
  if (skip) {
    VORN_LOG(Level::Detail, kDiffTarget, "Excluded by filter: {}", path.as_str());
    co_return DiffWalkStats{};
  }
  PendingSubtree first{.from = std::move(from),
                       .to = std::move(to),
                       .oracle = std::move(oracle),
                       .from_path = path,
                       .to_path = path,
                       .depth = depth_of(path),
                       .from_states = from_states,
                       .to_states = to_states};
  // Runs in this coroutine, without a permit, so a diff can go on even when all permits are taken.
  // `walk` is passed as a copy of the pointer and stays readable afterwards.
  auto running = run_walk(walk, std::move(first), std::nullopt);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  // The counts are final, since run() has joined its tasks and each of those has joined its own.
  co_return DiffWalkStats{walk->subtrees.load(), walk->nodes.load()};
}

// Compares two states, either whole or at one path. With a path, each side is looked up on its
// own, so it may exist on just one side or lie behind different links.
StateResult<DiffWalkStats> diff(SharedContext from_context, SharedState from, SharedContext to_context, SharedState to,
                                std::optional<RelativePath> path, SharedGraftOracle oracle, ChangeSender sender,
                                uint16_t filter_mode) {
  // Both sides start at the root id 0 with default flags. That id also makes diff_subtree keep the
  // Tracked exemption for the whole walk.
  if (!path) {
    NodeChangeState f;
    f.mapping = NodeMapping{.repository = from_context, .state = from, .path = RelativePath::make(), .node = 0};
    NodeChangeState t;
    t.mapping = NodeMapping{.repository = to_context, .state = to, .path = RelativePath::make(), .node = 0};
    auto walking = diff_subtree(std::move(f), std::move(t), RelativePath::make(), std::move(oracle), std::move(sender),
                                filter_mode);
    co_return co_await std::move(walking);
  }
  auto from_finding = entry_side(from_context, from, *path);
  auto f = co_await std::move(from_finding);
  if (!f) co_return std::unexpected(std::move(f).error());
  auto to_finding = entry_side(to_context, to, *path);
  auto t = co_await std::move(to_finding);
  if (!t) co_return std::unexpected(std::move(t).error());
  auto walking = diff_subtree(std::move(*f), std::move(*t), *path, std::move(oracle), std::move(sender), filter_mode);
  co_return co_await std::move(walking);
}

// Gathers a whole diff into one list. An error from the walk is returned in place of the list, not
// together with the changes received so far.
StateResult<std::vector<NodeChange>> diff_collect(SharedContext from_context, SharedState from,
                                                  SharedContext to_context, SharedState to, SharedGraftOracle oracle,
                                                  uint16_t filter_mode) {
  // The lambda captures copies, because the stream calls it and the diff must not depend on this
  // function's parameters.
  auto stream = ChangeStream<DiffWalkStats>::spawn([=](ChangeSender tx) {
    return diff(from_context, from, to_context, to, std::nullopt, oracle, std::move(tx), filter_mode);
  });
  auto collecting = ChangeStream<DiffWalkStats>::collect(std::move(stream));
  auto changes = co_await std::move(collecting);
  if (!changes) co_return std::unexpected(std::move(changes).error());
  // Moves are joined on the complete list, since the two halves of one can come from different
  // tasks. Sorting follows, because concurrent tasks send in no fixed order and the joining may
  // alter the list.
  detect_and_coalesce_moves(*changes);
  change::sort_by_path(*changes);
  co_return std::move(*changes);
}

// The same gathering for two sides the caller has already resolved. Moves are joined just within
// this subtree: an entry that left it stays a Delete.
StateResult<std::vector<NodeChange>> diff_collect_subtree(NodeChangeState from, NodeChangeState to, RelativePath path,
                                                          SharedGraftOracle oracle, uint16_t filter_mode) {
  auto stream = ChangeStream<DiffWalkStats>::spawn(
      [=](ChangeSender tx) { return diff_subtree(from, to, path, oracle, std::move(tx), filter_mode); });
  auto collecting = ChangeStream<DiffWalkStats>::collect(std::move(stream));
  auto changes = co_await std::move(collecting);
  if (!changes) co_return std::unexpected(std::move(changes).error());
  // Here too the moves are joined before the sort, so the order by path is that of the final list.
  detect_and_coalesce_moves(*changes);
  change::sort_by_path(*changes);
  co_return std::move(*changes);
}

}  // namespace vorn_revision::state
