// The file phase of a commit: a walk over the staged directories (one task
// per directory while one of 10,000 permits is free, else in place with a
// stack of frames) queues every staged file on a bounded channel; one
// executor turns each message into a file task that stores the content and
// rewrites the node. Then the staged deletes leave the tree, the
// directories are rehashed and the delta block is stored.
#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/commit/commit_internal.h"
#include "vorn-revision/src/commit/test_hooks.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/fs/infer_door.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/util/uuid.h"

namespace vorn_revision::commit {

namespace {

namespace pa = platform::async;
using fs::filesystem_provider::FileInfo;
using node::Node;
using node::NodeFlags;
using util::path::RelativePath;
using vorn_base::log::Level;

// Attached both to failed reads of a node and to failed rewrites in commit_file, so the text alone
// does not tell which of the two went wrong.
constexpr char kBlock[] = "Failed deserializing state block";
constexpr size_t kDirectoryPermits = 10'000;
constexpr size_t kFileChannelCapacity = 200'000;
// One above the default permit count. keep_bounded waits while a set holds this many or more, so a
// set it leaves has at most 10,000 tasks still running.
constexpr size_t kTaskCeiling = 10'001;

using Done = std::expected<void, CommitError>;
using Tasks = pa::JoinSet<Done>;

// Carries the id and not the node itself: commit_file reads the node again when its task runs, so
// it works from the flags stored at that moment.
struct FileToCommit {
  RelativePath path;
  uint32_t node_id = 0;
};

// What every directory task of one walk shares; the last holder's release
// closes the file channel, which ends the executor.
struct CommitWalk {
  FilePhase phase;
  SharedDelta delta;
  // Ids of nodes staged for deletion. The walk just records them; the tree is changed by
  // commit_discard after both the walk and the executor have been joined, so no iterator runs over
  // a tree that is losing nodes.
  std::shared_ptr<IdList> deletions;
  // Filled by the tasks that visit_child starts for deleted directories, and consumed before the
  // deletions list.
  std::shared_ptr<IdList> subnodes;
  pa::Sender<FileToCommit> files;
  // Taken with try_acquire and never waited for, so a parent that holds a permit while it waits
  // for its children cannot deadlock with them.
  std::shared_ptr<pa::Semaphore> permits;
};
using SharedWalk = std::shared_ptr<CommitWalk>;

// A joined task has two layers of failure: the task itself did not finish, or it finished with a
// CommitError. Whichever comes first is kept and later ones are dropped, so the caller sees one
// error however many tasks fail.
void collect(std::optional<CommitError>& first, std::expected<Done, pa::JoinError> joined) {
  if (!joined) {
    if (!first) first = CommitError::internal("Recursion task failed");
    return;
  }
  if (!*joined && !first) first = std::move(*joined).error();
}

// Folds the finished tasks in without waiting, then waits while too many run.
boost::asio::awaitable<void> keep_bounded(Tasks& tasks, std::optional<CommitError>& first) {
  while (auto done = tasks.try_join_next()) collect(first, std::move(*done));
  // An error folded in here does not end the wait. The caller notices it through its own loop
  // condition on first and then stops taking new work.
  while (tasks.size() >= kTaskCeiling) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    collect(first, std::move(*joined));
  }
}

// Waits until the set is empty, also when an error is already known. Tasks that were started run
// to their end, so none is still writing nodes or the delta when the owner returns.
boost::asio::awaitable<void> drain(Tasks& tasks, std::optional<CommitError>& first) {
  while (!tasks.empty()) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    collect(first, std::move(*joined));
  }
}

// One open directory of the walk. children is engaged by enter, and commit_directory dereferences
// it without a check, so a default-built frame must not reach the loop.
struct CommitFrame {
  std::optional<state::StateNodeChildrenWithNameIterator> children;
  RelativePath path;
  uint32_t node_id = 0;
  // Set when a file directly in this directory is queued or a subdirectory of it is deleted.
  // Staged subdirectories, links and deleted files leave it false.
  bool has_work = false;

  // Adds to done and seen together, when the directory's iterator is exhausted. A directory that
  // merely leads to staged work deeper down has has_work false and is not counted.
  void leave(CommitStats& stats) const {
    if (!has_work) return;
    stats.directories_done.fetch_add(1);
    stats.directories_seen.fetch_add(1);
  }
};

// Opens a directory for the walk: records it in the delta if it is staged, then builds the
// iterator over its children. The root of the walk passes through here too, so a staged root alone
// makes the delta non-empty.
CommitResult<CommitFrame> enter(const SharedWalk& walk, RelativePath path, uint32_t node_id) {
  const auto& state = walk->phase.state;
  const auto& repository = walk->phase.repository;
  // A node id is a block index followed by nine bits of position. Id 1030 gives block 1030 >> 9 =
  // 2 and slot 1030 & 0x1FF = 6.
  auto loading = state->block_with_nametable(node_id >> 9, repository);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(fwd(std::move(loaded).error(), kBlock));
  const Node n = (*loaded)->node(node_id & 0x1FF);
  // The delta gets the flags as they stand before anything in this phase rewrites them.
  if ((n.flags & NodeFlags::Staged) != 0) walk->delta->add(node_id, n.flags);
  auto opening = state::StateNodeChildrenWithNameIterator::create(state, repository, node_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fwd(std::move(opened).error(), kBlock));
  CommitFrame frame;
  frame.children.emplace(std::move(*opened));
  frame.path = std::move(path);
  frame.node_id = node_id;
  co_return frame;
}

// Declared ahead because visit_child spawns this coroutine and this coroutine calls visit_child.
// The permit is empty for the root of a walk, which runs without one.
boost::asio::awaitable<Done> commit_directory(SharedWalk walk, RelativePath path, uint32_t node_id,
                                              std::optional<pa::Permit> permit);

// One staged child of the current frame; may push the frame and descend.
boost::asio::awaitable<Done> visit_child(const SharedWalk& walk, Tasks& tasks, std::vector<CommitFrame>& stack,
                                         CommitFrame& frame, uint32_t id, Node n, std::string name) {
  auto& stats = *walk->phase.stats;
  const RelativePath child_path = frame.path.join(name);
  // Directories and links with an open conflict are refused here, since no later step looks at
  // theirs. A queued file gets the same check in commit_file.
  if (!n.is_file()) {
    auto refused = reject_unresolved_conflict(n.flags, child_path.to_string());
    if (!refused) co_return std::unexpected(std::move(refused).error());
  }
  // Tested before the kind of the node, so a deleted directory is not descended into and a deleted
  // link gets no nested commit.
  if (NodeFlags{n.flags}.contains(NodeFlags::StagedDelete)) {
    if (n.is_directory()) {
      // The contents of a deleted directory are gathered by a task of their own, as the walk
      // itself will not visit them.
      tasks.spawn(vorn_base::runtime::core_runtime(),
                  collect_discard_subnodes(walk->phase.repository, walk->phase.state, id, walk->delta, walk->subnodes,
                                           walk->phase.stats),
                  pa::Locals::current());
      frame.has_work = true;
    }
    walk->deletions->push(id);
    (n.is_file() ? stats.files_seen : stats.directories_seen).fetch_add(1);
    co_return Done{};
  }
  if (n.is_directory()) {
    // With a permit the child becomes a task with its own stack and task set. Without one it is
    // walked by the current task, which keeps the walk moving however many directories there are.
    auto permit = walk->permits->try_acquire();
    if (permit) {
      tasks.spawn(vorn_base::runtime::core_runtime(),
                  commit_directory(walk, child_path, id, std::optional<pa::Permit>(std::move(*permit))),
                  pa::Locals::current());
      co_return Done{};
    }
    auto entering = enter(walk, child_path, id);
    auto entered = co_await std::move(entering);
    if (!entered) co_return std::unexpected(std::move(entered).error());
    // frame is a reference to the caller's current frame. The parent is saved with its iterator
    // where it stands and the child takes its place, so the caller's next step reads the child's
    // first entry.
    stack.push_back(std::move(frame));
    frame = std::move(*entered);
    co_return Done{};
  }
  if (n.is_link()) {
    VORN_LOG(Level::Detail, kLogTarget, "Before committing link node, parent node {}", frame.node_id);
    // The nested commit gets this walk's delta because it also rewrites the link node in this
    // tree. commit_directory joins the task before it returns.
    tasks.spawn(vorn_base::runtime::core_runtime(), commit_link_node(walk->phase, walk->delta, child_path, id),
                pa::Locals::current());
    co_return Done{};
  }
  // Counted before the send, which may wait for room in the channel. bytes_total uses the size in
  // the node while bytes_done adds the size really stored, so the two can differ at the end.
  stats.files_queued.fetch_add(1);
  stats.bytes_total.fetch_add(n.size);
  stats.files_seen.fetch_add(1);
  auto sending = walk->files.send(FileToCommit{child_path, id});
  auto sent = co_await std::move(sending);
  // The receiver is gone, which happens after commit_execute has ended on an error. Callers look
  // at the executor's result before the walk's, so this general text does not hide the cause.
  if (!sent) co_return std::unexpected(CommitError::internal("Recursion task failed"));
  frame.has_work = true;
  co_return Done{};
}

// Walks one directory depth first. Subdirectories that got no permit share this coroutine's stack,
// task set and permit. The first error stops the walk, but the tasks already started are still
// awaited.
boost::asio::awaitable<Done> commit_directory(SharedWalk walk, RelativePath path, uint32_t node_id,
                                              std::optional<pa::Permit> permit) {
  Tasks tasks;
  std::optional<CommitError> first;
  std::vector<CommitFrame> stack;
  auto entering = enter(walk, std::move(path), node_id);
  auto entered = co_await std::move(entering);
  // Returning without a drain is fine at this point because no task has been started yet.
  if (!entered) co_return std::unexpected(std::move(entered).error());
  CommitFrame frame = std::move(*entered);
  while (!first) {
    auto stepping = frame.children->next();
    auto step = co_await std::move(stepping);
    if (!step) {
      first = fwd(std::move(step).error(), kBlock);
      break;
    }
    // The directory is exhausted. If "a" was entered in place from the root, the stack holds the
    // root; popping it resumes the root's iterator at the entry after "a". An empty stack means
    // this coroutine's own directory is done.
    if (!*step) {
      frame.leave(*walk->phase.stats);
      if (stack.empty()) break;
      frame = std::move(stack.back());
      stack.pop_back();
      continue;
    }
    // Id, node and name are copied out first, because the entry they come from is released two
    // steps further on.
    const uint32_t id = std::get<0>(**step);
    const Node n = std::get<1>(**step);
    std::string name = std::get<2>(**step).to_string();
    step->reset();  // the name's lock goes before anything else reads the block
    // An unstaged child is skipped with its whole subtree. A staged node is therefore reached only
    // if each directory above it, up to the root of the walk, carries a staged bit too.
    if ((n.flags & NodeFlags::Staged) == 0) continue;
    auto visiting = visit_child(walk, tasks, stack, frame, id, n, std::move(name));
    auto visited = co_await std::move(visiting);
    if (!visited) {
      first = std::move(visited).error();
      break;
    }
    // A visit starts at most one task, so checking after each visit keeps the set from ever
    // growing past kTaskCeiling.
    auto bounding = keep_bounded(tasks, first);
    co_await std::move(bounding);
  }
  auto draining = drain(tasks, first);
  co_await std::move(draining);
  // Given back only after the drain, so a directory counts against the limit for as long as its
  // children run.
  permit.reset();
  if (first) co_return std::unexpected(std::move(*first));
  co_return Done{};
}

// The side files of a resolved merge, except one that is itself a node of
// the commit. A side file whose lookup fails may be tracked: it stays, and
// the commit answers the lookup's error. A failed removal is not an error.
boost::asio::awaitable<Done> remove_side_files(const FilePhase& phase, const RelativePath& path) {
  // The names are handled in this order and a failed lookup ends the loop: if "~theirs" cannot be
  // looked up, "~mine" may already be gone while "~base" has not been touched.
  for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
    const RelativePath side = path.append_into_buf(suffix).freeze();
    std::expected<std::optional<uint32_t>, errors::StateErrors> found;
    // A test can put an error in place of the lookup; it then takes the same path as a real one.
    if (auto injected = testing::SideFileLookupFault::for_path(side.as_str())) {
      found = std::unexpected(std::move(*injected));
    } else {
      auto finding = node_at_path(phase.repository, phase.state, side.to_string());
      found = co_await std::move(finding);
    }
    if (!found) {
      co_return std::unexpected(
          fwd(std::move(found).error(), fmt::format("looking up the merge side file {:?}", side.to_string())));
    }
    if (*found) continue;
    auto removing = phase.operation->remove(side);
    (void)co_await std::move(removing);
  }
  co_return Done{};
}

// Brings one staged file into the store and its node up to date. The parameters are values because
// the task outlives the loop turn, and the message, that started it. A file ends in one of three
// ways: node rewritten and in the delta, flags reduced and nothing else, or node left alone.
boost::asio::awaitable<Done> commit_file(FilePhase phase, SharedDelta delta, RelativePath path, uint32_t node_id) {
  auto& stats = *phase.stats;
  auto reading = phase.state->node(phase.repository, node_id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fwd(std::move(read).error(), kBlock));
  const Node n = *read;
  const auto& filter = phase.repository->filter;
  // Without a filter everything is in view. A file outside the view is not read from disk: it
  // keeps the address, size and mode its node already has.
  const bool outside_view = filter && filter->excludes_tree(path, false, filter::FilterMode::View);

  if (NodeFlags{n.flags}.contains(NodeFlags::StagedMergeConflict)) {
    auto refused = reject_unresolved_conflict(n.flags, path.to_string());
    if (!refused) co_return std::unexpected(std::move(refused).error());
    if (!outside_view) {
      // Being marked as resolved is not enough: the content is examined as well, and a file that
      // still looks conflicted is refused.
      auto checking = fs::filesystem_provider::infer_is_conflicted(*phase.operation, path);
      auto checked = co_await std::move(checking);
      if (!checked) {
        co_return std::unexpected(
            fwd(std::move(checked).error(), fmt::format("checking {:?} for conflict markers", path.to_string())));
      }
      if (*checked) co_return std::unexpected(CommitError(leaf::Conflict{path.to_string()}));
    }
    // A dry run leaves the side files in the working directory.
    if (!phase.operation->dry_run()) {
      auto removing = remove_side_files(phase, path);
      auto removed = co_await std::move(removing);
      if (!removed) co_return std::unexpected(std::move(removed).error());
    }
  }

  // Starting from the node's own values is what lets a file outside the view pass through the code
  // below unchanged.
  vorn_base::types::Address address = n.address;
  uint64_t size = n.size;
  uint16_t mode = n.mode;
  uint64_t mtime = 0;
  if (!outside_view) {
    // A file without a context gets a fresh one; a file that has one passes it on to the store.
    if (address.context.is_zero()) address.context.bytes = util::uuid::new_v7();
    auto stating = phase.operation->file_info(path);
    auto info = co_await std::move(stating);
    if (!info) {
      co_return std::unexpected(
          fwd(std::move(info).error(), fmt::format("Failed to get metadata for file {}", path.to_string())));
    }
    // A staged file that has vanished from disk is an error. It is not turned into a delete.
    if (info->kind == FileInfo::Kind::NotExist)
      co_return std::unexpected(CommitError(leaf::FileNotFound{path.to_string()}));
    auto naming = phase.operation->content_source(path);
    auto named = co_await std::move(naming);
    if (!named) {
      co_return std::unexpected(
          fwd(std::move(named).error(), fmt::format("naming the content of {:?}", path.to_string())));
    }
    // The store routine below reads from a path, so a content source of another kind cannot be
    // committed here.
    if (named->path() == nullptr) co_return std::unexpected(CommitError::internal("working file without a path"));
    auto options = immutable::write_options_from_repository(*phase.repository);
    auto writing = immutable::write_from_file_with_tracker(phase.repository, *named->path(), address.context, options,
                                                           phase.tracker);
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(
          fwd(std::move(written).error(), fmt::format("Failed writing file {} to immutable store", path.to_string())));
    }
    address = written->address;
    // What was stored, not what the status read before it saw: a file
    // written to in between is committed as the bytes read.
    size = written->size;
    stats.bytes_done.fetch_add(size);
    if (stats.detailed) stats.files_read.fetch_add(1);
    if (info->kind == FileInfo::Kind::File) {
      // Where the executable state is unknown the lowest bit of the old mode stays: an old mode of
      // 1 gives 1. Where it is known it decides, so an old mode of 1 and a file that is not
      // executable give 0.
      mode = info->executable ? (*info->executable ? 1 : 0) : static_cast<uint16_t>(n.mode & 1);
      mtime = info->mtime;
    } else {
      mode = 0;
    }
  }

  // Just the hash part of the address is compared, so a newly made context does not by itself
  // count as a change. Mode is compared on its lowest bit: an old mode of 1 against a new 0 is a
  // change even with equal bytes.
  bool changed = n.address.hash != address.hash;
  if (!outside_view) changed = changed || (n.mode & 1) != mode || n.size != size;
  const NodeFlags flags{n.flags};
  if (!changed) {
    // These four kinds enter the delta even if content, size and mode are equal. For a file
    // outside the view they are the sole way to count as changed, since its hash is compared with
    // itself.
    changed = flags.contains(NodeFlags::StagedMerge) || flags.contains(NodeFlags::StagedCopy) ||
              flags.contains(NodeFlags::StagedAdd) || flags.contains(NodeFlags::StagedMove);
  }
  if (changed) {
    stats.files_changed.fetch_add(1);
    stats.record_file_action(n.flags, size);
    // Recorded with the flags read at the start, because the update that follows clears most of
    // them.
    delta->add(node_id, n.flags);
    auto writing = phase.state->node_update(phase.repository, node_id, [address, size, mode](Node& m) {
      m.address = address;
      m.size = size;
      m.mode = mode;
      m.child = 0;
      // The mask keeps bits 0 to 2 and bit 15 and clears the other twelve. It works on the flags
      // stored at the time of the update, not on the earlier copy.
      m.flags = static_cast<uint16_t>(m.flags & 0x8007);
    });
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(fwd(std::move(written).error(), kBlock));
  } else if ((n.flags & NodeFlags::Staged) != 0) {
    auto writing = phase.state->node_update(phase.repository, node_id,
                                            [](Node& m) { m.flags = static_cast<uint16_t>(m.flags & 0x8007); });
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(fwd(std::move(written).error(), kBlock));
  }
  // Reached for unchanged files too, as long as they are in view. What is collected here is
  // written out later by whoever owns recorded.
  if (!outside_view) phase.recorded->record(*phase.repository, path, mtime);
  stats.files_done.fetch_add(1);
  co_return Done{};
}

// Turns queued messages into file tasks. While its set is full it stops receiving, so the channel
// fills and visit_child's sends wait; that holds the walk back when storing is slower than
// walking.
boost::asio::awaitable<Done> commit_execute(FilePhase phase, SharedDelta delta, pa::Receiver<FileToCommit> receiver) {
  Tasks tasks;
  std::optional<CommitError> first;
  while (!first) {
    auto receiving = receiver.recv();
    auto message = co_await std::move(receiving);
    // No message means the channel is closed and empty: the last holder of the CommitWalk has let
    // go of it.
    if (!message) break;
    tasks.spawn(vorn_base::runtime::core_runtime(), commit_file(phase, delta, message->path, message->node_id),
                pa::Locals::current());
    auto bounding = keep_bounded(tasks, first);
    co_await std::move(bounding);
  }
  auto draining = drain(tasks, first);
  co_await std::move(draining);
  if (first) co_return std::unexpected(std::move(*first));
  co_return Done{};
}

boost::asio::awaitable<Done> walk_root(SharedWalk walk) {
  // A separate hold on the counters, needed because walk is empty by the time they are used again.
  const SharedStats stats = walk->phase.stats;
  // The coroutine must be created before the reset, as it takes its own copy of the shared pointer
  // at the call.
  auto walking = commit_directory(walk, walk->phase.root_path, walk->phase.root_node, std::nullopt);
  walk.reset();  // the directory tasks hold the walk from here on
  auto walked = co_await std::move(walking);
  // Set after a failed walk as well: it says that the walk has ended, not that it succeeded.
  stats->walk_complete.store(true);
  if (runtime::try_execution_context()) event::VornEvent::make<159>(count_data(*stats)).send();
  co_return walked;
}

// Sends progress at once and then at each interval. The loop has no exit of its own; the caller
// has to abort the task.
boost::asio::awaitable<void> tick(SharedStats stats, std::chrono::milliseconds interval) {
  auto next = pa::now();
  for (;;) {
    if (runtime::try_execution_context()) event::VornEvent::make<159>(count_data(*stats)).send();
    // Counted from the previous deadline and not from the current time, so the work of a turn does
    // not shift the rhythm: with 100 ms the deadlines stay at 100, 200 and 300 ms from the start.
    next += interval;
    auto sleeping = pa::sleep_until(next);
    co_await std::move(sleeping);
  }
}

}  // namespace

// A conflict without the resolved mark is an error; a resolved conflict and a node without
// conflict both pass.
std::expected<void, CommitError> reject_unresolved_conflict(uint16_t flags, const std::string& path) {
  const NodeFlags f{flags};
  if (f.contains(NodeFlags::StagedMergeConflict) && !f.contains(NodeFlags::StagedMergeResolved)) {
    return std::unexpected(CommitError(leaf::Conflict{path}));
  }
  return {};
}

CommitResult<void> commit_files_and_rehash(FilePhase phase) {
  auto committing = commit_files_and_rehash_with_permits(std::move(phase), kDirectoryPermits);
  co_return co_await std::move(committing);
}

// Takes the permit count as a parameter. With 0 every subdirectory is walked in place by a single
// task. Hashes are recomputed after the deletes, and an error in any earlier step ends the commit
// before them.
CommitResult<void> commit_files_and_rehash_with_permits(FilePhase phase, size_t directory_permits) {
  VORN_LOG(Level::Info, kLogTarget, "Fragmenting files and updating tree hashes");
  auto delta = std::make_shared<DeltaBuffer>();
  auto deletions = std::make_shared<IdList>();
  auto subnodes = std::make_shared<IdList>();
  const bool in_command = runtime::try_execution_context() != nullptr;
  if (in_command) event::VornEvent::make<158>(event::VornEvent158Data{0}).send();
  auto [sender, receiver] = pa::channel<FileToCommit>(kFileChannelCapacity);
  const auto core = vorn_base::runtime::core_runtime();
  auto ticker = core.spawn(tick(phase.stats, phase.event_interval), pa::Locals::current());

  // The sender is moved in so that the walk owns the one sending end. A copy kept here would hold
  // the channel open, and commit_execute would wait for messages without end.
  auto walk = std::make_shared<CommitWalk>(CommitWalk{phase, delta, deletions, subnodes, std::move(sender),
                                                      std::make_shared<pa::Semaphore>(directory_permits)});
  auto walking = core.spawn(walk_root(std::move(walk)), pa::Locals::current());
  auto executing = core.spawn(commit_execute(phase, delta, std::move(receiver)), pa::Locals::current());
  // Both tasks are joined before either result is judged. Each can end when the other fails: a
  // finished walk closes the channel, and a finished executor makes the walk's sends fail.
  auto walk_joining = walking.join();
  auto walked = co_await std::move(walk_joining);
  auto execute_joining = executing.join();
  auto executed = co_await std::move(execute_joining);

  std::optional<CommitError> failed;
  if (!walked || !executed) {
    failed = CommitError::internal("Recursion task failed");
  } else if (!*executed) {
    failed = std::move(*executed).error();
  } else if (!*walked) {
    failed = std::move(*walked).error();
  }
  if (!failed) {
    // What lay beneath deleted directories is handled first, then the deleted nodes themselves.
    auto freeing = commit_discard_subnodes(phase.repository, phase.state, subnodes, phase.stats);
    auto freed = co_await std::move(freeing);
    if (!freed) failed = std::move(freed).error();
  }
  if (!failed) {
    auto discarding = commit_discard(phase.repository, phase.state, delta, deletions, phase.stats);
    auto discarded = co_await std::move(discarding);
    if (!discarded) failed = std::move(discarded).error();
  }
  // Placed before the error return so that the ticker stops on success and on failure alike.
  ticker.abort();
  if (failed) co_return std::unexpected(std::move(*failed));
  if (in_command) event::VornEvent::make<160>(count_data(*phase.stats)).send();

  // Starts at node 0, the root of the tree, even if the walk began at a deeper phase.root_node.
  // The root hash that follows is taken from these results, so the two must stay in this order.
  auto rehashing = rehash_directory(phase.repository, phase.state, 0);
  auto rehashed = co_await std::move(rehashing);
  if (!rehashed) co_return std::unexpected(std::move(rehashed).error());
  auto rooting = phase.state->update_tree_root_hash(phase.repository);
  auto rooted = co_await std::move(rooting);
  if (!rooted) co_return std::unexpected(fwd(std::move(rooted).error(), "Failed to update tree root hash"));
  VORN_LOG(Level::Detail, kLogTarget, "Rehashed merkle tree");
  auto generating = generate_delta_block(phase.repository, phase.state, delta, phase.tracker);
  co_return co_await std::move(generating);
}

// The same sequence for a linked repository, with a delta owned by the caller and without ticker,
// progress events or the walk_complete mark. The answer tells whether anything changed and so
// whether a new revision is needed.
CommitResult<bool> commit_nested_files(FilePhase phase, SharedDelta delta) {
  auto deletions = std::make_shared<IdList>();
  auto subnodes = std::make_shared<IdList>();
  auto [sender, receiver] = pa::channel<FileToCommit>(kFileChannelCapacity);
  const auto core = vorn_base::runtime::core_runtime();
  auto walk = std::make_shared<CommitWalk>(CommitWalk{phase, delta, deletions, subnodes, std::move(sender),
                                                      std::make_shared<pa::Semaphore>(kDirectoryPermits)});
  // Created before the reset so that the coroutine already has its copy of walk. If this function
  // kept its own, joining the executor below would never finish.
  auto directory = commit_directory(walk, phase.root_path, phase.root_node, std::nullopt);
  walk.reset();  // the directory tasks hold the walk, and with it the channel, from here on
  auto walking = core.spawn(std::move(directory), pa::Locals::current());
  auto executing = core.spawn(commit_execute(phase, delta, std::move(receiver)), pa::Locals::current());
  auto walk_joining = walking.join();
  auto walked = co_await std::move(walk_joining);
  auto execute_joining = executing.join();
  auto executed = co_await std::move(execute_joining);
  if (!walked || !executed) co_return std::unexpected(CommitError::internal("Recursion task failed"));
  if (!*executed) co_return std::unexpected(std::move(*executed).error());
  if (!*walked) co_return std::unexpected(std::move(*walked).error());
  auto freeing = commit_discard_subnodes(phase.repository, phase.state, subnodes, phase.stats);
  auto freed = co_await std::move(freeing);
  if (!freed) co_return std::unexpected(std::move(freed).error());
  auto discarding = commit_discard(phase.repository, phase.state, delta, deletions, phase.stats);
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return std::unexpected(std::move(discarded).error());
  // Staged directories, changed files and committed links add themselves to the delta. If none
  // did, hashes and delta block are left as they are and the caller keeps the existing revision.
  if (delta->empty()) {
    VORN_LOG(Level::Detail, kLogTarget, "Link is unchanged, skipping rehash");
    co_return false;
  }
  auto rehashing = rehash_directory(phase.repository, phase.state, 0);
  auto rehashed = co_await std::move(rehashing);
  if (!rehashed) co_return std::unexpected(std::move(rehashed).error());
  auto rooting = phase.state->update_tree_root_hash(phase.repository);
  auto rooted = co_await std::move(rooting);
  if (!rooted) co_return std::unexpected(fwd(std::move(rooted).error(), "Failed to update tree root hash"));
  auto generating = generate_delta_block(phase.repository, phase.state, delta, phase.tracker);
  auto generated = co_await std::move(generating);
  if (!generated) co_return std::unexpected(std::move(generated).error());
  co_return true;
}

}  // namespace vorn_revision::commit
