// The realize engine: deletes (deepest first), then every other change in
// list order through a bounded queue from a discover task to an execute
// task, which does the directory, move, link and staging work of each item
// in order and hands file contents to concurrent write tasks.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/join_set.h"
#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/stage/stage.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/util/fs.h"

namespace vorn_revision::fs::realize {

namespace {

namespace pa = platform::async;
using change::FileAction;
using node::NodeFlags;
using revision::sync::forwarded;
using revision::sync::from_fs;
using vorn_base::log::Level;

constexpr const char* kTarget = "vorn_revision::fs::realize";
using WriteResult = std::expected<FileInfo, SyncError>;
using WriteTasks = pa::JoinSet<WriteResult>;

// A change with its target node already loaded by discover, so that execute need not load it
// again.
struct SyncWorkItem {
  node::Node node;
  NodeChange change;
};

// Without an execution context the answer is false, so the cautious path is taken.
bool command_forces() {
  auto context = runtime::try_execution_context();
  return context && context->global_args.force;
}

// The next wait of the policy on the toolkit's clock; false once used up.
boost::asio::awaitable<bool> retry_wait(vorn_base::retry::Retry& retry) {
  auto interval = retry.next_interval();
  if (!interval) co_return false;
  auto pending2 = pa::sleep(std::chrono::milliseconds(*interval));
  co_await std::move(pending2);
  co_return true;
}

// Names only the path; the last underlying failure is not part of this error.
SyncError cannot_remove(const RelativePath& path) {
  return SyncError::internal(
      fmt::format("Failed to remove file or directory from local file system {}", path.as_str()));
}

// The state of one realize_changes call, shared by its two tasks. The staged State is changed by
// one coroutine at a time: first delete_phase, then prestage_ancestors, then execute. discover and
// the spawned file writes are not given that work, which keeps staging in list order.
struct Engine {
  SharedState staged;
  SharedContext repository;
  SharedOperation operation;
  SharedChanges changes;
  SharedStats stats;
  // Skips removals, renames, directory creation and file writes; counters, events and staging
  // still take place.
  bool dry_run = false;
  // Marks staged nodes with StagedMerge.
  bool merging = false;

  // --- deletes ---

  SyncResult<void> remove_with_retry(const RelativePath& path, bool link) {
    // A link is removed with everything below it, a file by a plain remove. Each failure asks the
    // policy for another wait; once it grants none, the loop ends with the error from
    // cannot_remove.
    auto retry = util::fs::file_unlink_retry();
    for (;;) {
      auto removing = link ? operation->remove_recursive(path) : operation->remove(path);
      auto removed = co_await std::move(removing);
      if (removed) co_return std::expected<void, SyncError>();
      // Only a failure the policy still grants a wait for is told, so the
      // count never runs past the policy's maximum.
      if (link && retry.attempt < retry.max_attempts) {
        VORN_LOG(Level::Detail, kTarget, "Unable to unlink linked repository files at {}: {} (attempt {} of {})",
                 path.as_str(), removed.error().to_string(), retry.attempt + 1, retry.max_attempts);
      }
      auto pending3 = retry_wait(retry);
      const bool waited = co_await std::move(pending3);
      if (!waited) co_return std::unexpected(cannot_remove(path));
    }
  }

  // Removes and stages the Delete changes. Returns the directories that could not be removed yet,
  // which realize_changes tries again after the moves; links and files never land there, as their
  // failure ends the phase with an error.
  SyncResult<std::vector<NodeChange>> delete_phase() {
    std::vector<NodeChange> deletes;
    for (const auto& c : *changes) {
      if (c.action == FileAction::Delete) deletes.push_back(c);
    }
    change::sort_by_path(deletes);
    std::vector<const NodeChange*> sorted;
    sorted.reserve(deletes.size());
    // Points into deletes, which must not grow or be reordered from here on.
    for (const auto& c : deletes) sorted.push_back(&c);
    const bool folds_case = false;  // this system's working trees keep the case of names
    std::vector<NodeChange> deferred;
    // Backwards through the sorted list puts children before their parent: with "d" and "d/a",
    // "d/a" goes first and "d" is empty when its turn comes.
    for (auto it = deletes.rbegin(); it != deletes.rend(); ++it) {
      const NodeChange& c = *it;
      const RelativePath& path = c.path();
      if (auto checked = check_path(path); !checked) co_return std::unexpected(std::move(checked).error());
      const bool link = (c.from.flags & NodeFlags::Link) != 0;
      bool is_file = false;
      if (!link) {
        // A change without a node cannot say what it was, so the disk is asked. A link is not
        // examined at all: is_file stays false and it takes the recursive removal.
        if (!c.from.has_node()) {
          auto probing = probe_path(operation, path);
          auto info = co_await std::move(probing);
          if (!info) co_return std::unexpected(std::move(info).error());
          is_file = info->kind == FileInfo::Kind::File;
        } else {
          auto loading = c.from.get_node();
          auto source = co_await std::move(loading);
          if (!source)
            co_return std::unexpected(forwarded(std::move(source).error(), "Failed deserializing state node block"));
          is_file = source->is_file();
        }
      }
      bool applied = true;
      if (!dry_run) {
        if (link || is_file) {
          auto removing = remove_with_retry(path, link);
          if (auto removed = co_await std::move(removing); !removed)
            co_return std::unexpected(std::move(removed).error());
        } else {
          auto removing = operation->remove(path);
          auto removed = co_await std::move(removing);
          if (!removed) {
            // A directory that refuses removal is no error here; the result decides whether it is
            // reported now or deferred.
            auto pending4 = remove_directory_of_case_variants(operation, path, sorted, folds_case);
            applied = co_await std::move(pending4);
          }
        }
        auto pending5 = state::file_modified_time_store(*repository, path, 0);
        co_await std::move(pending5);
      }
      stats->entries_removed.fetch_add(1);
      // A deferred directory sends no event at this point, yet it is already counted above and
      // staged as deleted below.
      if (applied) revision::sync::send_file_event(c, 0, is_file);
      if (staged) {
        // The path is looked up through the repository its old node came from, which may be a
        // linked one, rather than through the engine's own.
        const SharedContext& side = c.from.mapping.repository;
        auto finding = staged->find_node_link(side, path.to_string());
        auto found = co_await std::move(finding);
        if (!found) co_return std::unexpected(forwarded(std::move(found).error(), "Failed to stage change"));
        // Both 0 and NO_NODE mean that the staged State has nothing at this path, so there is
        // nothing to mark as deleted.
        if (found->node != 0 && found->node != node::NO_NODE) {
          stage::StageStats stage_stats;
          auto staging = stage::stage_delete(side, staged, path, found->node, stage_stats,
                                             merging ? NodeFlags::StagedMerge : uint16_t{0});
          if (auto done = co_await std::move(staging); !done) {
            co_return std::unexpected(forwarded(std::move(done).error(), "Failed to stage change"));
          }
          // The registry entry is keyed by the staged node's number, which is why it is removed
          // here, where that number is known.
          if (link) {
            auto unregistering =
                staged->link_remove_if_present(side, partition_of(c.from.address.context), found->node);
            if (auto done = co_await std::move(unregistering); !done) {
              co_return std::unexpected(
                  forwarded(std::move(done).error(), "Failed to remove link from the link registry"));
            }
          }
        }
      }
      if (!applied) deferred.push_back(c);
    }
    if (!dry_run && repository->mount_kind != repository::context::MountKind::Layer) {
      auto pending6 = remove_emptied_excluded_directories(sorted, operation, repository, RelativePath(), stats);
      co_await std::move(pending6);
    }
    co_return deferred;
  }

  // --- ancestors of what arrives, staged first ---

  SyncResult<void> prestage_ancestors() {
    // Stages the parent directories of added, moved and copied paths before any item is staged. An
    // add of "a/b/c.txt" contributes "a/b"; a file at the top level contributes nothing, because
    // its parent is the root.
    std::vector<RelativePath> parents;
    for (const auto& c : *changes) {
      if (c.action != FileAction::Add && c.action != FileAction::Move && c.action != FileAction::Copy) continue;
      RelativePath parent = c.path();
      if (parent.is_root()) continue;
      parent.pop();
      if (!parent.is_root()) parents.push_back(parent);
    }
    // std::unique drops only neighbouring duplicates, so the list has to be sorted first. Ten
    // files added to one directory then leave a single entry.
    std::sort(parents.begin(), parents.end(),
              [](const RelativePath& a, const RelativePath& b) { return a.as_str() < b.as_str(); });
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    auto ancestors = util::path::expand_path_ancestors(std::move(parents));
    node::Node empty;
    empty.flags = merging ? NodeFlags::StagedMerge : uint16_t{0};
    while (auto dir = ancestors.next()) {
      stage::StageStats stage_stats;
      auto staging = stage::stage_single_node(repository, staged, *dir, empty, 0, stage_stats);
      if (auto done = co_await std::move(staging); !done) {
        co_return std::unexpected(forwarded(std::move(done).error(), "Failed to stage change"));
      }
    }
    co_return std::expected<void, SyncError>();
  }

  // --- the discover task ---

  SyncResult<void> discover(pa::Sender<SyncWorkItem> sender) {
    // Loads nodes ahead of execute, held back by the queue's capacity. An error stops the walk,
    // but items already sent are still realized. The sender is closed on the way out; without
    // that, execute would wait for another item forever.
    std::expected<void, SyncError> outcome;
    for (const auto& c : *changes) {
      // Deletes were finished by delete_phase before this task started.
      if (c.action == FileAction::Delete) continue;
      auto loading = c.to.get_node();
      auto node = co_await std::move(loading);
      if (!node) {
        outcome = std::unexpected(forwarded(std::move(node).error(), "Failed deserializing state node block"));
        break;
      }
      // Counted before the send, so the totals run ahead of the work that execute reports.
      if (node->is_file()) {
        stats->files_total.fetch_add(1);
        stats->bytes_total.fetch_add(node->size);
      }
      auto sending = sender.send(SyncWorkItem{*node, c});
      // A send fails when the receiving end is gone, so going on with the list would be pointless.
      if (auto sent = co_await std::move(sending); !sent) {
        outcome = std::unexpected(SyncError::internal("Recursion task failed"));
        break;
      }
    }
    { auto closing = std::move(sender); }
    // Set after an error too; the totals then cover only the changes reached before it.
    stats->totals_final.store(true);
    revision::sync::send_progress_event(*stats);
    co_return outcome;
  }

  // --- one item ---

  SyncResult<node::Node> node_with_a_local_mode(const NodeChange& c, node::Node node) {
    // Returns the node with the mode the local file has, where the change asks for that. A file at
    // the target path wins; for a move, the file at the old path is the fallback. With neither,
    // the node's own mode stays.
    if ((c.flags & KEEP_LOCAL_MODE) == 0) co_return node;
    auto probing = probe_path(operation, c.path());
    auto info = co_await std::move(probing);
    if (!info) co_return std::unexpected(std::move(info).error());
    std::optional<FileInfo> found;
    if (info->kind == FileInfo::Kind::File) {
      found = *info;
    } else if (c.action == FileAction::Move && !c.from.path().is_root()) {
      auto source_probing = probe_path(operation, c.from.path());
      auto source = co_await std::move(source_probing);
      if (!source) co_return std::unexpected(std::move(source).error());
      if (source->kind == FileInfo::Kind::File) found = *source;
    }
    if (found) {
      // A known executable state gives a mode of exactly 1 or 0. Where the file system does not
      // report one, only the lowest bit of the repository's mode remains: 5 becomes 1, 4 becomes
      // 0.
      if (found->executable)
        node.mode = *found->executable ? 1 : 0;
      else
        node.mode = node.mode & 1;
    }
    co_return node;
  }

  // A move whose rename failed: what stands at the target goes, unless it is
  // a directory (local work may live there) and the command does not force.
  SyncResult<void> clear_move_target(const RelativePath& path) {
    auto probing = probe_path(operation, path);
    auto info = co_await std::move(probing);
    if (!info) co_return std::unexpected(forwarded(std::move(info).error(), "Failed to realize move/rename"));
    // Nothing in the way is a success, although the rename failed: the caller goes on without the
    // move and writes the content at the target path.
    if (info->kind == FileInfo::Kind::NotExist) co_return std::expected<void, SyncError>();
    if (info->kind == FileInfo::Kind::Directory && !command_forces()) {
      VORN_LOG(Level::Error, kTarget, "A directory stands where a move arrives: {}", path.as_str());
      SyncError error(vorn_base::error::LocalModifications{});
      error.push_trace(vorn_error_set::location::Location::with_context("Failed to realize move/rename"));
      co_return std::unexpected(std::move(error));
    }
    // A directory gets here only when the command forces, and is then removed with its contents.
    auto removing = info->kind == FileInfo::Kind::File ? operation->remove(path) : operation->remove_recursive(path);
    if (auto removed = co_await std::move(removing); !removed) {
      co_return std::unexpected(forwarded(std::move(removed).error(), "Failed to realize move/rename"));
    }
    co_return std::expected<void, SyncError>();
  }

  // Brings the subtree behind an existing link to its new state. Another linked repository means
  // removing the old subtree and cloning the new one. The same repository at another revision is
  // changed in place, from the old hash to the new. A change whose old side was no link returns at
  // once.
  SyncResult<void> realize_moved_mount(const NodeChange& c, const node::Node& node) {
    if ((c.from.flags & NodeFlags::Link) == 0) co_return std::expected<void, SyncError>();
    const SharedContext& target = c.to.mapping.repository;
    if (c.from.address.context != node.address.context) {
      auto removing = operation->remove_recursive(c.path());
      if (auto done = co_await std::move(removing); !done) {
        co_return std::unexpected(forwarded(std::move(done).error(), "Failed removing the subtree the link exposed"));
      }
      // The removal took the mount point with it, so it has to exist again before the clone fills
      // it.
      auto creating = operation->create_dir_all(c.path());
      if (auto done = co_await std::move(creating); !done) {
        co_return std::unexpected(forwarded(std::move(done).error(), "Failed recreating the link directory"));
      }
      auto pending7 = clone_added_link(target, operation, node, c.path());
      co_return co_await std::move(pending7);
    }
    auto reading = c.from.get_node();
    auto old = co_await std::move(reading);
    if (!old)
      co_return std::unexpected(forwarded(std::move(old).error(), "Failed reading the link node the mount stands at"));
    // The subtree can stay as it is only if the address is unchanged and the link still has the
    // same child; an equal address alone is not enough.
    const bool same_kind =
        (old->is_link() && node.is_link() && old->child == node.child) || (!old->is_link() && !node.is_link());
    if (same_kind && c.from.address == node.address) co_return std::expected<void, SyncError>();
    // The linked repository's identifier is the context part of the node's address, copied at the
    // length of a Partition.
    vorn_base::types::Partition linked_id;
    std::memcpy(linked_id.bytes.data(), node.address.context.bytes.data(), linked_id.bytes.size());
    auto deriving = target->to_link_context(linked_id);
    SharedContext linked = co_await std::move(deriving);
    auto realizing = link::realize_link_pin_change_in_operation(
        node.child, c.path(), c.from.address.hash, node.address.hash, old->child, operation, target, std::move(linked));
    auto realized = co_await std::move(realizing);
    if (!realized) {
      co_return std::unexpected(forwarded(std::move(realized).error(), "Failed realizing the subtree a link exposes"));
    }
    co_return std::expected<void, SyncError>();
  }

  // A move with a known source relinks the node already staged at the old path. Every other item
  // is staged as a record at its own path, including a move whose source path is the root.
  SyncResult<void> stage_item(const NodeChange& c, const node::Node& incoming) {
    const SharedContext& target = c.to.mapping.repository;
    const bool has_source = c.action == FileAction::Move && !c.from.path().is_root();
    if (has_source) {
      auto finding = staged->find_node_link(target, c.from.path().to_string());
      auto found = co_await std::move(finding);
      if (!found) co_return std::unexpected(forwarded(std::move(found).error(), "Failed to stage change"));
      auto relinking = relink_moved_node(staged, target, c, c.from.path(), found->node, merging);
      if (auto done = co_await std::move(relinking); !done) co_return std::unexpected(std::move(done).error());
      co_return std::expected<void, SyncError>();
    }
    // A copy, because the flags set below belong to the staged record and not to the incoming
    // node.
    node::Node record = incoming;
    if (merging) {
      record.flags |= NodeFlags::StagedMerge;
      if (c.action == FileAction::Add && record.is_directory())
        record.flags |= NodeFlags::StagedMerge | NodeFlags::StagedAdd;
    }
    if (c.action == FileAction::Move) {
      // Clears the bits 0x100, 0x40 and 0x10 before StagedMove goes in: flags of 0x151 become
      // 0x001, then gain the move mark.
      record.flags &= static_cast<uint16_t>(~0x150);
      record.flags |= NodeFlags::StagedMove;
    }
    stage::StageStats stage_stats;
    auto staging = stage::stage_single_node(target, staged, c.path(), record, 2, stage_stats);
    auto link = co_await std::move(staging);
    if (!link) co_return std::unexpected(forwarded(std::move(link).error(), "Failed to stage change"));
    // The registry entry needs the number of the staged node, so it can only follow the staging.
    if (link->node != 0 && link->node != node::NO_NODE && incoming.is_link()) {
      auto pending8 = stage_link_registry_entry(incoming, link->node, target, staged, c);
      co_return co_await std::move(pending8);
    }
    co_return std::expected<void, SyncError>();
  }

  // Does one item's work in a fixed order: checks, local mode, rename, directory or link, content,
  // staging. An error on the way returns before the item is staged. File content is only started
  // here; its failure shows up later, when execute joins the write.
  SyncResult<void> realize_change_modify_add(const SyncWorkItem& item, WriteTasks& writes) {
    const NodeChange& c = item.change;
    const node::Node& node = item.node;
    const RelativePath& path = c.path();
    // Sent before any work, so an item that fails afterwards has been announced too.
    revision::sync::send_file_event(c, node.size, node.is_file());
    if (auto checked = check_path(path); !checked) co_return std::unexpected(std::move(checked).error());
    const bool has_source = c.action == FileAction::Move && !c.from.path().is_root();
    if (has_source) {
      if (auto checked = check_path(c.from.path()); !checked) co_return std::unexpected(std::move(checked).error());
    }
    // A link counts as a directory even if its node also says file, since its subtree is mounted
    // below the path.
    const bool is_dir_like = !node.is_file() || node.is_link();
    const auto& filter = repository->filter;
    // Governs the directory and content steps only; an excluded path is still staged at the end.
    // Without a filter everything is included.
    const bool included = !filter || !filter->excludes(path, node.is_directory());

    // Has to come before the rename: for a move it may read the mode of the file still standing at
    // the old path.
    auto adjusting = node_with_a_local_mode(c, node);
    auto adjusted = co_await std::move(adjusting);
    if (!adjusted) co_return std::unexpected(std::move(adjusted).error());

    bool moved = false;
    if (!dry_run && has_source) {
      auto renaming = operation->rename(c.from.path(), path);
      auto renamed = co_await std::move(renaming);
      if (renamed) {
        moved = true;
      } else {
        // The rename is not tried again. With moved still false, the file steps below write the
        // content in full.
        auto clearing = clear_move_target(path);
        if (auto cleared = co_await std::move(clearing); !cleared)
          co_return std::unexpected(std::move(cleared).error());
      }
    }

    if (is_dir_like && included) {
      if (!dry_run) {
        auto creating = operation->create_dir_all(path);
        if (auto created = co_await std::move(creating); !created) {
          // A failed creation is accepted when a directory stands at the path anyway.
          auto probing = operation->file_info(path);
          auto info = co_await std::move(probing);
          if (info && info->kind != FileInfo::Kind::Directory) {
            co_return std::unexpected(SyncError::internal(fmt::format("Failed to create directory {}", path.as_str())));
          }
        }
      }
      if (node.is_link()) {
        // An added link has no earlier subtree and is cloned; any other change to a link goes
        // through realize_moved_mount, which compares it with the old side.
        if (c.action == FileAction::Add) {
          auto cloning = clone_added_link(c.to.mapping.repository, operation, node, path);
          if (auto done = co_await std::move(cloning); !done) co_return std::unexpected(std::move(done).error());
        } else if (!dry_run) {
          auto mounting = realize_moved_mount(c, node);
          if (auto done = co_await std::move(mounting); !done) co_return std::unexpected(std::move(done).error());
        }
      }
    }

    if (node.is_file() && !node.is_link() && included && !dry_run) {
      // The rename already brought the right bytes when both hashes agree, so at most the mode is
      // adjusted. A move that also changes content takes the other branch and is written at the
      // new path.
      if (moved && c.from.address.hash == c.to.address.hash) {
        if ((c.flags & KEEP_LOCAL_MODE) == 0) {
          auto carrying = carry_file_mode(operation, path, c.from.mode, adjusted->mode);
          if (auto done = co_await std::move(carrying); !done) co_return std::unexpected(std::move(done).error());
        }
      } else {
        std::optional<change::NodeChangeState> start;
        // Passed on only for a Keep change flagged HOLDS_START; otherwise realize_file gets no
        // starting state.
        if ((c.flags & HOLDS_START) != 0 && c.action == FileAction::Keep) start = c.from;
        writes.spawn(vorn_base::runtime::core_runtime(),
                     realize_file(c.to.mapping.repository, operation, path, *adjusted, stats, std::move(start)),
                     pa::Locals::current());
      }
    }

    if (staged) {
      // Does not wait for the content write, and stages the repository's node rather than the one
      // with the local mode.
      auto staging = stage_item(c, node);
      if (auto done = co_await std::move(staging); !done) co_return std::unexpected(std::move(done).error());
    }
    co_return std::expected<void, SyncError>();
  }

  // --- the execute task ---

  static void keep(std::optional<SyncError>& first, SyncError error) {
    // Each error is logged, but only the first is kept for the caller; later ones can be found in
    // the log alone.
    VORN_LOG(Level::Warn, kTarget, "Sync could not materialize content: {}\n{}", error.to_string(),
             error.trace().to_string());
    if (!first) first.emplace(std::move(error));
  }

  // Sorts out the two ways a write can fail: the task itself did not finish, or it finished with
  // an error. A successful write's FileInfo is dropped.
  static void take(std::optional<SyncError>& first, std::expected<WriteResult, pa::JoinError>&& joined) {
    if (!joined) {
      keep(first, SyncError::internal_with_context(std::move(joined).error(), "Recursion task failed"));
      return;
    }
    if (!*joined) keep(first, std::move(*joined).error());
  }

  // Keeps receiving after an error instead of returning, so one bad item does not stop the others
  // and discover is not left waiting on a full queue.
  SyncResult<void> execute(pa::Receiver<SyncWorkItem> receiver) {
    WriteTasks writes;
    std::optional<SyncError> first;
    for (;;) {
      auto receiving = receiver.recv();
      auto item = co_await std::move(receiving);
      if (!item) break;
      auto realizing = realize_change_modify_add(*item, writes);
      if (auto done = co_await std::move(realizing); !done) keep(first, std::move(done).error());
      while (auto finished = writes.try_join_next()) take(first, std::move(*finished));
      // An item spawns at most one write and this loop runs after each item, so the number of
      // writes never exceeds OUTSTANDING_WRITES; on reaching it, the next item waits for one to
      // finish.
      while (writes.size() >= OUTSTANDING_WRITES) {
        auto joining = writes.join_next();
        auto joined = co_await std::move(joining);
        if (!joined) break;
        take(first, std::move(*joined));
      }
    }
    // The queue is closed, but writes may still run. Waiting for them all lets the result include
    // their errors and keeps the caller's directory cleanup from running beside them.
    for (;;) {
      auto joining = writes.join_next();
      auto joined = co_await std::move(joining);
      if (!joined) break;
      take(first, std::move(*joined));
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return std::expected<void, SyncError>();
  }
};

// Holds its own reference to the engine, because the member coroutine works through a bare this
// pointer and must not outlive it. run_execute does the same.
SyncResult<void> run_discover(std::shared_ptr<Engine> engine, pa::Sender<SyncWorkItem> sender) {
  auto discovering = engine->discover(std::move(sender));
  co_return co_await std::move(discovering);
}

SyncResult<void> run_execute(std::shared_ptr<Engine> engine, pa::Receiver<SyncWorkItem> receiver) {
  auto executing = engine->execute(std::move(receiver));
  co_return co_await std::move(executing);
}

// The first tick has gone out already; ticks that fall behind come in a burst.
boost::asio::awaitable<void> tick(SharedStats stats) {
  // Each deadline is computed from the previous one and not from the current time, so delays do
  // not add up. The loop has no end of its own; the task stops when its ProgressTicker is
  // destroyed.
  auto next = pa::now();
  for (;;) {
    next += PROGRESS_PERIOD;
    auto pending9 = pa::sleep_until(next);
    co_await std::move(pending9);
    revision::sync::send_progress_event(*stats);
  }
}

}  // namespace

// The only end of the ticking task, whose loop would otherwise run on after the sync.
ProgressTicker::~ProgressTicker() { task_.abort(); }

// The first event goes out before the task exists, so even a very short sync reports once.
// Building the ticker in the return statement leaves no temporary whose destructor would abort the
// task.
ProgressTicker progress_ticker(SharedStats stats) {
  revision::sync::send_progress_event(*stats);
  return ProgressTicker(vorn_base::runtime::core_runtime().spawn(tick(std::move(stats)), pa::Locals::current()));
}

// Runs the phases in order and returns the first failure. An error in the deletes or in staging
// the ancestors ends the call before either task is spawned.
SyncResult<void> realize_changes(SharedState staged, SharedContext repository, SharedOperation operation,
                                 SharedChanges changes, SharedStats stats, bool dry_run, bool merging) {
  // Must stay a named local: it ticks until the function returns on whichever path, and a
  // discarded result would stop at once.
  auto ticker = progress_ticker(stats);
  VORN_LOG(Level::Detail, kTarget, "Realize {} changes", changes->size());
  auto engine = std::make_shared<Engine>(Engine{staged, repository, operation, changes, stats, dry_run, merging});

  auto deleting = engine->delete_phase();
  auto deferred = co_await std::move(deleting);
  if (!deferred) co_return std::unexpected(std::move(deferred).error());
  VORN_LOG(Level::Detail, kTarget, "Deleted paths realized");

  if (staged) {
    auto prestaging = engine->prestage_ancestors();
    if (auto done = co_await std::move(prestaging); !done) co_return std::unexpected(std::move(done).error());
  }

  // The bounded queue limits how many loaded nodes wait in memory when discover is faster than
  // execute.
  auto [sender, receiver] = pa::channel<SyncWorkItem>(WORK_QUEUE_CAPACITY);
  const auto runtime = vorn_base::runtime::core_runtime();
  auto discovering = runtime.spawn(run_discover(engine, std::move(sender)), pa::Locals::current());
  auto executing = runtime.spawn(run_execute(engine, std::move(receiver)), pa::Locals::current());
  // Both tasks are joined before either result is looked at, so an early return leaves neither
  // running. Waiting for discover first cannot block the pair, as execute drains the queue on its
  // own task.
  auto discover_joining = discovering.join();
  auto discovered = co_await std::move(discover_joining);
  auto execute_joining = executing.join();
  auto executed = co_await std::move(execute_joining);

  VORN_LOG(Level::Detail, kTarget, "Modified/added paths realized");
  revision::sync::send_progress_event(*stats);
  if (!discovered)
    co_return std::unexpected(SyncError::internal_with_context(std::move(discovered).error(), "Recursion task failed"));
  if (!executed)
    co_return std::unexpected(SyncError::internal_with_context(std::move(executed).error(), "Recursion task failed"));
  // When both failed, the error from execute is the one returned.
  if (!*executed) co_return std::unexpected(std::move(*executed).error());
  if (!*discovered) co_return std::unexpected(std::move(*discovered).error());

  // Comes last because the deferred directories may have been holding files that the moves have
  // since taken away. After any error above they are left alone.
  if (!dry_run) {
    auto pending10 = remove_directories_moved_out_of(operation, *deferred, *changes);
    co_await std::move(pending10);
  }
  co_return std::expected<void, SyncError>();
}

}  // namespace vorn_revision::fs::realize
