/*
 * Carries out the conflicting pairs of a merge, each an incoming source change and a target
 * change, on disk and in the staged State. When there is a staged State, the parent directories
 * are staged first, then every pair runs as its own task. Pairs with one path are merged as text
 * where possible, with ~base, ~mine and ~theirs files beside the target; pairs with different
 * paths are only staged as conflicts, apart from the incoming file a divergent move may write. The
 * tasks share the arguments, the staged State and the counters. The first error stops new tasks
 * from starting, and those already running are awaited before it is returned.
 */
#include "vorn-revision/src/fs/realize/conflicts.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/infer/infer.h"
#include "vorn-revision/src/merge/merge3.h"
#include "vorn-revision/src/stage/stage.h"

namespace vorn_revision::fs::realize {

namespace {

namespace pa = platform::async;
using change::FileAction;
using change::NodeChangeState;
using node::NodeFlags;
using revision::sync::forwarded;
using revision::sync::from_fs;
using vorn_base::log::Level;

constexpr std::string_view kConflictsTarget = "vorn_revision::fs::realize";
constexpr std::string_view kInvalidChange = "Invalid change data";
constexpr std::string_view kBothDeleted = "Unexpected merge conflict of deleted file in both incoming revisions";

// `size` is that of the incoming file, not of the merge result, and stays 0 when there is no
// incoming file. `resolved` becomes true only when the text merge ends without conflicts.
struct MergedFile {
  uint64_t size = 0;
  bool resolved = false;
};

RelativePath side_file(const RelativePath& path, std::string_view suffix) {
  return path.append_into_buf(suffix).freeze();
}

// The node a side names, read through the State given.
SyncResult<node::Node> node_of(const SharedState& state, const NodeChangeState& side, std::string_view context) {
  auto reading = state->node(side.mapping.repository, side.mapping.node);
  auto node = co_await std::move(reading);
  if (!node) co_return std::unexpected(forwarded(std::move(node).error(), context));
  co_return *node;
}

// Reads through the State in the side's own mapping, whereas the merge of file contents names the
// source or base State itself.
SyncResult<node::Node> resolve_node(const NodeChangeState& side) {
  auto reading = node_of(side.mapping.state, side, "Failed to resolve node in merge revisions");
  co_return co_await std::move(reading);
}

// Side files are removed base, theirs, mine; results ignored.
boost::asio::awaitable<void> remove_side_files(SharedOperation operation, RelativePath path) {
  for (std::string_view suffix : {"~base", "~theirs", "~mine"}) {
    auto removing = operation->remove(side_file(path, suffix));
    (void)co_await std::move(removing);
  }
}

// Marks the State as a whole, in addition to the flag on the conflicting node. MergeKind::None has
// no mark of its own and is returned as an error.
std::expected<void, SyncError> mark_conflict(const SharedState& staged, MergeKind kind) {
  switch (kind) {
    case MergeKind::Merge: staged->set_merge_conflict(); break;
    case MergeKind::CherryPick: staged->set_cherry_pick_conflict(); break;
    case MergeKind::Revert: staged->set_revert_conflict(); break;
    case MergeKind::None: return std::unexpected(SyncError::internal(kInvalidChange));
  }
  return {};
}

// Stages one record at the path. The counters staging fills are local and dropped, so the caller's
// statistics do not change.
SyncResult<void> stage_node(SharedContext context, SharedState staged, RelativePath path, node::Node record) {
  stage::StageStats stats;
  // Conflicts are staged whatever the view shows, as the pair's counters say.
  auto staging = stage::stage_single_node(std::move(context), std::move(staged), std::move(path), record, 0, stats);
  auto staged_link = co_await std::move(staging);
  if (!staged_link) co_return std::unexpected(forwarded(std::move(staged_link).error(), "Failed to stage change"));
  co_return std::expected<void, SyncError>();
}

// Handles one pair. The two changes are references into the conflict list, which the shared
// arguments keep alive. `args_` has to stay declared before them, because members are initialized
// in declaration order and both references are taken through it.
class PairMerge {
 public:
  PairMerge(std::shared_ptr<const ConflictRealize> args, size_t index)
      : args_(std::move(args)), source_((*args_->conflicts)[index].first), target_((*args_->conflicts)[index].second) {}

  SyncResult<void> run() {
    const ConflictRealize& a = *args_;
    const RelativePath& target_path = target_.path();
    const RelativePath& source_path = source_.path();
    // A pair counts as conflicted unless something settles it: the target path lies outside the
    // view, or the text merge succeeds. Pairs with different paths inside the view therefore
    // always end up in files_conflicted.
    bool remaining = true;
    uint64_t size = 0;
    // Outside the view a pair with one path touches no file contents: the incoming side is staged
    // instead, and the event's size comes from that staged node.
    const bool outside = a.repository->filter &&
                         a.repository->filter->excludes_tree(target_path, /*is_dir=*/false, filter::FilterMode::View);
    if (outside) remaining = false;
    if (source_path == target_path) {
      bool resolved = false;
      if (!outside) {
        auto merging = merge_file_in_view();
        auto merged = co_await std::move(merging);
        if (!merged) co_return std::unexpected(std::move(merged).error());
        size = merged->size;
        resolved = merged->resolved;
        remaining = !resolved;
      }
      if (a.staged) {
        auto staging = stage_merged_file(outside, remaining, resolved);
        auto staged_size = co_await std::move(staging);
        if (!staged_size) co_return std::unexpected(std::move(staged_size).error());
        if (outside) size = *staged_size;
      }
    } else if (!source_path.overlaps(target_path)) {
      VORN_LOG(Level::Detail, kConflictsTarget, "Merge divergent move conflict: source {} vs target {}",
               source_path.as_str(), target_path.as_str());
      if (a.staged) {
        auto staging = stage_divergent_move();
        auto staged = co_await std::move(staging);
        if (!staged) co_return std::unexpected(std::move(staged).error());
      }
    } else {
      VORN_LOG(Level::Info, kConflictsTarget, "Merge overlapping paths {} and {}", source_path.as_str(),
               target_path.as_str());
      if (a.staged) {
        auto staging = stage_overlap();
        auto staged = co_await std::move(staging);
        if (!staged) co_return std::unexpected(std::move(staged).error());
      }
    }
    (remaining ? a.stats->files_conflicted : a.stats->files_merged).fetch_add(1);
    revision::sync::send_file_event(target_path, target_.action, size, /*is_file=*/true);
    co_return std::expected<void, SyncError>();
  }

 private:
  SyncResult<MergedFile> merge_file_in_view() {
    const ConflictRealize& a = *args_;
    const RelativePath path = target_.path();
    const RelativePath theirs = side_file(path, "~theirs"), base = side_file(path, "~base"),
                       mine = side_file(path, "~mine");
    MergedFile out;
    bool theirs_written = false;
    // The incoming side is written first, because the merge needs it as input. If it is missing or
    // not a file, `theirs_written` stays false and the pair is later treated like a binary
    // conflict.
    if (source_.to.has_node()) {
      auto reading = node_of(a.source, source_.to, "Failed deserializing state node block");
      auto incoming = co_await std::move(reading);
      if (!incoming) co_return std::unexpected(std::move(incoming).error());
      if (incoming->is_file()) {
        // Side files get their own throwaway statistics; with the shared ones they would be
        // counted as files written by the merge.
        auto writing = realize_sidecar_file(a.repository, a.operation, theirs, *incoming,
                                            std::make_shared<revision::sync::SyncRealizeStats>());
        auto written = co_await std::move(writing);
        if (!written) co_return std::unexpected(std::move(written).error());
        theirs_written = true;
        out.size = incoming->size;
      }
    }
    // Without a target node there is nothing to merge with: ~theirs stays as the only side file
    // and the pair remains unresolved.
    if (target_.to.has_node()) {
      auto merging = merge_present_file(path, theirs_written, out);
      auto merged = co_await std::move(merging);
      if (!merged) co_return std::unexpected(std::move(merged).error());
    }
    // When only the outcome is wanted, the side files go even if the conflict is unresolved.
    // Otherwise an unresolved pair keeps them.
    if (a.outcome_only) co_await remove_side_files(a.operation, path);
    co_return out;
  }

  // Steps 3 to 7 of a file both sides still hold on the target side.
  SyncResult<void> merge_present_file(RelativePath path, bool theirs_written, MergedFile& out) {
    const ConflictRealize& a = *args_;
    // The absolute path serves only the log lines, yet a repository without a path, or a path that
    // cannot be placed below it, ends the merge here, before ~base or ~mine is written.
    auto root = a.repository->require_path();
    if (!root) co_return std::unexpected(SyncError(vorn_base::error::InvalidArguments{std::move(root).error()}));
    auto placed = path.to_absolute_path(*root);
    if (!placed)
      co_return std::unexpected(forwarded(std::move(placed).error(), "placing the merged file below the root"));
    const std::string shown = placed->native();

    bool text = false;
    // Text needs both an incoming file and a working file that tests as diffable. A missing
    // working file or a failed test means binary; any other error in opening it ends the merge.
    if (theirs_written) {
      auto sourcing = a.operation->content_source(path);
      auto source = co_await std::move(sourcing);
      if (!source) {
        if (!source.error().is<vorn_base::error::FileNotFound>())
          co_return std::unexpected(from_fs(std::move(source).error()));
      } else {
        auto testing = infer::infer_is_diffable(std::move(*source));
        auto diffable = co_await std::move(testing);
        text = diffable.value_or(false);
      }
    }
    const RelativePath base = side_file(path, "~base"), mine = side_file(path, "~mine"),
                       theirs = side_file(path, "~theirs");
    // A binary conflict leaves the working file as it is and puts ~base next to it. No ~mine is
    // needed, since the file at the path is still the local version. Returning success is right
    // here: an unresolved conflict is a result and not an error.
    if (!text) {
      VORN_LOG(Level::Detail, kConflictsTarget, "Merge identified binary file for unresolved conflict: {}", shown);
      if (source_.from.has_node()) {
        auto reading = node_of(a.base, source_.from, "Failed deserializing state node block");
        auto original = co_await std::move(reading);
        if (!original) co_return std::unexpected(std::move(original).error());
        if (original->is_file()) {
          auto writing = realize_sidecar_file(a.repository, a.operation, base, *original,
                                              std::make_shared<revision::sync::SyncRealizeStats>());
          auto written = co_await std::move(writing);
          if (!written) co_return std::unexpected(std::move(written).error());
        }
      }
      co_return std::expected<void, SyncError>();
    }

    // The write handle is checked before any side file exists, so a refused
    // merge leaves nothing behind.
    if (!a.outcome_only && !a.repository->write_token) {
      co_return std::unexpected(SyncError(vorn_base::error::WriteRequired{}));
    }
    // With no original, as when both sides added the file, an empty base stands in so that the
    // merge still has three inputs.
    if (!source_.from.has_node()) {
      auto writing = a.operation->write_file(base, vorn_base::types::Bytes());
      (void)co_await std::move(writing);
    } else {
      auto reading = node_of(a.base, source_.from, "Failed deserializing state node block");
      auto original = co_await std::move(reading);
      if (!original) co_return std::unexpected(std::move(original).error());
      auto writing = realize_sidecar_file(a.repository, a.operation, base, *original,
                                          std::make_shared<revision::sync::SyncRealizeStats>());
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(std::move(written).error());
    }
    // The merge may write its result to `path`, so the local content is copied first. ~mine is
    // then both the input of the merge and the copy left for the user if conflicts remain.
    auto copying = a.operation->copy_file(path, mine);
    auto copied = co_await std::move(copying);
    if (!copied) {
      co_return std::unexpected(
          forwarded(std::move(copied).error(), fmt::format("Failed to sync file {}", mine.as_str())));
    }

    auto merging = merge_sides(path, base, mine, theirs);
    auto merged = co_await std::move(merging);
    // Three outcomes: an error is logged and leaves an unresolved conflict with its side files,
    // false means no conflicts and removes them, and true means the text now carries conflict
    // markers. None of them fails the pair.
    if (!merged) {
      VORN_LOG(Level::Detail, kConflictsTarget,
               "Merge as text failed base {}, mine {}, theirs {} - fallback to binary file conflict to {}: {}",
               base.as_str(), path.as_str(), theirs.as_str(), shown, merged.error().to_string());
    } else if (!*merged) {
      out.resolved = true;
      co_await remove_side_files(a.operation, path);
    } else {
      VORN_LOG(Level::Detail, kConflictsTarget, "Merged as text with conflict markers, base {}, mine {}, theirs {}: {}",
               base.as_str(), path.as_str(), theirs.as_str(), shown);
    }
    co_return std::expected<void, SyncError>();
  }

  boost::asio::awaitable<std::expected<bool, filesystem_provider::FsError>> merge_sides(RelativePath path,
                                                                                        RelativePath base,
                                                                                        RelativePath mine,
                                                                                        RelativePath theirs) {
    const ConflictRealize& a = *args_;
    // The empty sources are placeholders, each replaced in the loop before use.
    std::array<vorn_storage::content::ContentSource, 3> sources{vorn_storage::content::ContentSource::file({}),
                                                                vorn_storage::content::ContentSource::file({}),
                                                                vorn_storage::content::ContentSource::file({})};
    // The order base, mine, theirs is the order in which the sources are handed to the merge
    // below; the two have to change together.
    const std::array<const RelativePath*, 3> sides{&base, &mine, &theirs};
    for (size_t i = 0; i < sides.size(); ++i) {
      auto sourcing = a.operation->content_source(*sides[i]);
      auto source = co_await std::move(sourcing);
      if (!source) {
        co_return std::unexpected(vorn_error_set::ext::forward_error_any<filesystem_provider::FsError>(
            std::move(source).error(), "naming the sides of the merge"));
      }
      sources[i] = std::move(*source);
    }
    // When only the outcome is wanted, the merge runs without writing to the working file.
    const auto target = a.outcome_only ? merge::WriteTarget::None : merge::WriteTarget::Present;
    auto merging = merge::merge3_text_in_operation(a.operation, std::move(path), std::move(sources[0]),
                                                   std::move(sources[1]), std::move(sources[2]), target);
    co_return co_await std::move(merging);
  }

  // The staged node of a same-path pair; its size.
  SyncResult<uint64_t> stage_merged_file(bool theirs, bool conflicted, bool resolved) {
    const ConflictRealize& a = *args_;
    const NodeChangeState* side = &target_.to;
    if ((theirs && source_.to.has_node()) || !target_.to.has_node()) side = &source_.to;
    if (!side->has_node()) {
      VORN_LOG(Level::Error, kConflictsTarget, "{}", kBothDeleted);
      co_return std::unexpected(SyncError::internal(kInvalidChange));
    }
    auto resolving = resolve_node(*side);
    auto node = co_await std::move(resolving);
    if (!node) co_return std::unexpected(std::move(node).error());

    // Example: the target deleted a file the source changed. The pair is conflicted, so the
    // source's node is staged with StagedMerge, StagedDelete and StagedMergeConflict, and the path
    // is removed from disk. Outside the view with the source deleted, the target's node is staged
    // with StagedMergeTheirs and StagedDelete, and the disk is not touched.
    const bool target_deleted = conflicted && !target_.to.has_node();
    const bool deleted = (theirs && !source_.to.has_node()) || target_deleted;
    if (target_deleted) {
      auto removing = a.operation->remove(target_.path());
      auto removed = co_await std::move(removing);
      if (!removed) co_return std::unexpected(from_fs(std::move(removed).error()));
    }
    // Only the kind of the node is carried over; marks from earlier staging are dropped before the
    // new ones are set.
    uint16_t flags = static_cast<uint16_t>(node->flags & (NodeFlags::File | NodeFlags::Link));
    flags |= theirs ? NodeFlags::StagedMergeTheirs : NodeFlags::StagedMerge;
    if (deleted) flags |= NodeFlags::StagedDelete;
    if (conflicted) flags |= NodeFlags::StagedMergeConflict;
    if (resolved) flags |= NodeFlags::StagedMergeResolved;
    if (target_.action == FileAction::Move) flags = static_cast<uint16_t>((flags & 0x7eaf) | NodeFlags::StagedMove);
    node::Node record = *node;
    record.flags = flags;
    SharedContext context = theirs ? target_.to.mapping.repository : a.repository;
    auto staging = stage_node(std::move(context), a.staged, target_.path(), record);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    if (conflicted) {
      if (auto marked = mark_conflict(a.staged, a.merge_kind); !marked)
        co_return std::unexpected(std::move(marked).error());
    }
    co_return node->size;
  }

  // Both sides ended at separate paths, say b.txt for the source and c.txt for the target. The
  // incoming node is staged at b.txt as a conflict and, if it is a file and more than the outcome
  // is wanted, written there too. Nothing is done to c.txt here.
  SyncResult<void> stage_divergent_move() {
    const ConflictRealize& a = *args_;
    if (!source_.to.has_node()) {
      VORN_LOG(Level::Detail, kConflictsTarget, "Divergent move conflict with no valid source node");
      co_return std::unexpected(SyncError::internal(kInvalidChange));
    }
    auto resolving = resolve_node(source_.to);
    auto node = co_await std::move(resolving);
    if (!node) co_return std::unexpected(std::move(node).error());
    if (!a.outcome_only && node->is_file()) {
      // Unlike a side file, this file belongs to the staged State, so it is written by the call
      // that also records its time for the next scan.
      auto writing = realize_file(a.repository, a.operation, source_.path(), *node,
                                  std::make_shared<revision::sync::SyncRealizeStats>());
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(std::move(written).error());
    }
    node::Node record = *node;
    record.flags =
        static_cast<uint16_t>((node->flags & (NodeFlags::File | NodeFlags::Link)) | NodeFlags::StagedMergeConflict);
    auto staging = stage_node(a.repository, a.staged, source_.path(), record);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    co_return mark_conflict(a.staged, a.merge_kind);
  }

  // Only the staged State changes, no file is written. The target's node is preferred, with the
  // source's as fallback, and it is staged at the target path either way.
  SyncResult<void> stage_overlap() {
    const ConflictRealize& a = *args_;
    const NodeChangeState* side = target_.to.has_node() ? &target_.to : &source_.to;
    if (!side->has_node()) {
      VORN_LOG(Level::Error, kConflictsTarget, "{}", kBothDeleted);
      co_return std::unexpected(SyncError::internal(kInvalidChange));
    }
    auto resolving = resolve_node(*side);
    auto node = co_await std::move(resolving);
    if (!node) co_return std::unexpected(std::move(node).error());
    node::Node record = *node;
    // The node keeps all its flags here and gains the conflict mark, whereas the other two cases
    // reduce them to the kind first.
    record.flags = static_cast<uint16_t>(node->flags | NodeFlags::StagedMergeConflict);
    auto staging = stage_node(a.repository, a.staged, target_.path(), record);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    co_return mark_conflict(a.staged, a.merge_kind);
  }

  std::shared_ptr<const ConflictRealize> args_;
  const NodeChange& source_;
  const NodeChange& target_;
};

// Stages the directories above both paths of each pair, one after another and before any pair task
// starts. For a/b/x and a/c/y the parents are a/b and a/c; a path directly below the root adds
// none.
SyncResult<void> stage_conflict_ancestors(const ConflictRealize& a) {
  std::vector<RelativePath> parents;
  auto parent_of = [&](const RelativePath& path) {
    RelativePath parent = path;
    if (parent.is_root()) return;
    parent.pop();
    if (!parent.is_root()) parents.push_back(std::move(parent));
  };
  for (const auto& [source, target] : *a.conflicts) {
    parent_of(target.path());
    if (source.path() != target.path()) parent_of(source.path());
  }
  std::sort(parents.begin(), parents.end(),
            [](const RelativePath& x, const RelativePath& y) { return x.as_str() < y.as_str(); });
  // Removing duplicates relies on the sort above, since it only drops equal neighbours.
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  auto ancestors = util::path::expand_path_ancestors(std::move(parents));
  node::Node directory;
  directory.flags = NodeFlags::StagedMerge;
  while (auto dir = ancestors.next()) {
    auto staging = stage_node(a.repository, a.staged, *dir, directory);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
  }
  co_return std::expected<void, SyncError>();
}

// The pair object lives in this coroutine's frame, because run() uses it across every suspension
// and must not outlast it.
SyncResult<void> realize_file_merge(std::shared_ptr<const ConflictRealize> args, size_t index) {
  auto pair = std::make_unique<PairMerge>(std::move(args), index);
  auto running = pair->run();
  co_return co_await std::move(running);
}

}  // namespace

SyncResult<void> realize_conflicts(std::shared_ptr<const ConflictRealize> args) {
  const ConflictRealize& a = *args;
  ProgressTicker ticker = progress_ticker(a.stats);
  if (a.staged) {
    auto staging = stage_conflict_ancestors(a);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
  }
  VORN_LOG(Level::Detail, kConflictsTarget, "Realize {} conflicts", a.conflicts->size());

  pa::JoinSet<std::expected<void, SyncError>> tasks;
  std::optional<SyncError> first;
  // Keeps the first error and drops later ones. A task that could not be joined is reported as an
  // internal error, one that returned an error passes it on unchanged.
  auto take = [&first](std::expected<std::expected<void, SyncError>, pa::JoinError>&& joined) {
    if (first) return;
    if (!joined) {
      first.emplace(SyncError::internal_with_context(std::move(joined).error(), "Recursion task failed"));
    } else if (!*joined) {
      first.emplace(std::move(*joined).error());
    }
  };
  const auto runtime = vorn_base::runtime::core_runtime();
  // After a first error no further pair is started.
  for (size_t i = 0; i < a.conflicts->size() && !first; ++i) {
    tasks.spawn(runtime, realize_file_merge(args, i), pa::Locals::current());
    // Holds the number of tasks at the limit: the spawn that goes one above it has to wait until a
    // task has finished. Errors are picked up here as well, which ends the outer loop early.
    while (tasks.size() > kConflictTasksInFlight) {
      auto joining = tasks.join_next();
      auto joined = co_await std::move(joining);
      if (!joined) break;
      take(std::move(*joined));
    }
  }
  // The remaining tasks are awaited even after an error, so that none still writes to the tree or
  // the staged State once this returns.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    take(std::move(*joined));
  }
  if (first) co_return std::unexpected(std::move(*first));
  VORN_LOG(Level::Detail, kConflictsTarget, "Merged paths realized");
  // Sent after the last task, so it carries the final counts; after an error it is left out.
  revision::sync::send_progress_event(*a.stats);
  co_return std::expected<void, SyncError>();
}

}  // namespace vorn_revision::fs::realize
