// Merging a branch's latest revision into one State of one repository: the
// revision to merge, the three-way diff, its application, the events.
#include <fmt/format.h>

#include <source_location>
#include <string>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/diff3.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/branch/merge/support.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/find.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::branch::merge {

namespace {

using change::FileAction;
using node::NodeFlags;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

using support::load_state;
using support::to_merge_error;

// Without an execution context a merge still runs in full; the events behind this check are simply
// not sent.
bool in_command() { return runtime::try_execution_context() != nullptr; }

// Copies the raw bytes of a Context into the id type that event fields take; nothing is converted
// or checked.
event::Id16 id16(const Context& c) {
  event::Id16 id;
  id.bytes = c.bytes;
  return id;
}

// Whether `sought` lies on the first-parent line from `start`, or was merged
// into it; the walk stops below the sought revision's number.
find::FindResult<Hash> search_history(SharedContext context, Context branch, Hash start, SharedState sought,
                                      std::string_view found_text, std::string_view missing_text) {
  // Hash and number are taken out of `sought` here and captured by value, as are the two log
  // texts: the predicate is moved into the find and must not refer to the caller's string views.
  const Hash target = sought->revision();
  const uint64_t number = sought->revision_number();
  const std::string found_log(found_text);
  const std::string missing_log(missing_text);
  find::FindPredicate predicate = [target, number, found_log, missing_log](const state::State& walked) {
    // A revision that merged the target in as its second parent counts as a match too. The callers
    // use only whether the search succeeded and then return a hash they already hold, so it does
    // not matter which of the two revisions matched.
    if (walked.revision() == target || walked.parent_other() == target) {
      VORN_LOG(Level::Detail, kLogTarget, "{}", found_log);
      return find::FindStep::Match;
    }
    // For a target numbered 7 and a start at 10, the walk goes on through 10, 9, 8 and any other
    // revision numbered 7, and gives up at 6. The match above is tested first, so even that last
    // revision may still match through its second parent.
    if (walked.revision_number() >= number) return find::FindStep::Continue;
    VORN_LOG(Level::Detail, kLogTarget, "{}", missing_log);
    return find::FindStep::Abort;
  };
  auto finding = find::find_revision(std::move(context), branch, start, std::nullopt, std::move(predicate));
  co_return co_await std::move(finding);
}

// Which revision of the branch the merge takes: the local latest, the
// remote's when it is ahead, a refusal when the two diverged.
MergeResult<Hash> merge_revision(const SharedContext& context, const Context& source_branch) {
  auto loading_local = branch::load_latest(context, source_branch);
  auto local_loaded = co_await std::move(loading_local);
  std::optional<Hash> local;
  // A failed load and a zero hash both count as having no local latest; neither ends the merge
  // yet, as the remote may still know the branch.
  if (local_loaded && !local_loaded->is_zero()) local = *local_loaded;
  VORN_LOG(Level::Detail, kLogTarget, "Local latest {}", local ? local->to_string() : std::string("None"));

  std::optional<Hash> remote;
  auto command = runtime::try_execution_context();
  // With no execution context there is no offline flag to read, so the remote is asked.
  const bool offline = command && command->global_args.offline;
  if (!offline) {
    auto connecting = context->remote();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(to_merge_error(std::move(connection).error(), "acquiring remote"));
    auto asking = branch::load_remote_latest(*connection, context->repository_id, source_branch);
    auto asked = co_await std::move(asking);
    // A remote that does not know the branch is no failure: the branch may exist only locally, and
    // `remote` stays empty. Any other error stops the merge, since going on could take an outdated
    // local revision.
    if (asked) {
      if (!asked->is_zero()) remote = *asked;
    } else if (!asked.error().is<leaf::BranchNotFound>()) {
      co_return std::unexpected(to_merge_error(std::move(asked).error(), "loading remote branch latest"));
    }
    VORN_LOG(Level::Detail, kLogTarget, "Remote latest {}", remote ? remote->to_string() : std::string("None"));
  }
  // Neither side has a revision. The local lookup only picks the message, telling a branch whose
  // latest could not be read from one that does not exist.
  if (!local && !remote) {
    auto checking = branch::exist_local(context, source_branch);
    const bool exists = co_await std::move(checking);
    co_return std::unexpected(MergeError::internal(exists ? "Unable to load latest revision" : "Branch not found"));
  }
  // `*local` holds a value in both cases: with no remote, the check above has proved there is a
  // local one, and with a remote, equality means local is set as well.
  if (!remote || remote == local) co_return *local;

  // A branch known only to the remote goes on with the zero hash as its local side. If the remote
  // line does not match that revision, the merge is refused further down, since there is no local
  // line to search.
  const Hash local_hash = local ? *local : Hash::zero();
  auto loading_local_state = load_state(context, local_hash, "deserializing local latest state");
  auto local_state = co_await std::move(loading_local_state);
  if (!local_state) co_return std::unexpected(std::move(local_state).error());
  auto loading_remote_state = load_state(context, *remote, "deserializing remote latest state");
  auto remote_state = co_await std::move(loading_remote_state);
  if (!remote_state) co_return std::unexpected(std::move(remote_state).error());

  // Finding the local latest on the remote line means the remote is ahead. With the local latest
  // at 8 and the remote at 10, the walk from 10 meets 8 and the remote's hash is returned.
  auto in_remote = search_history(context, source_branch, *remote, *local_state,
                                  "Local LATEST found when iterating remote branch revisions",
                                  "Local LATEST is not found when iterating remote branch revisions");
  auto found_in_remote = co_await std::move(in_remote);
  // The error of a failed search is dropped on purpose: not found here only means that the
  // opposite direction has to be tried.
  if (found_in_remote) co_return *remote;
  // The remote may be behind instead: look for its latest on the local line.
  if (local_hash.is_zero())
    co_return std::unexpected(
        to_merge_error(find::FindError::internal("no revision found"), "locating divergent source revision"));
  // The same search with the sides swapped. With the remote latest at 8 and the local one at 10,
  // the walk from 10 meets 8 and the local hash is returned.
  auto in_local = search_history(context, source_branch, local_hash, *remote_state,
                                 "Remote LATEST found when iterating local branch revisions",
                                 "Remote LATEST is not found when iterating local branch revisions");
  auto found_in_local = co_await std::move(in_local);
  // Neither latest contains the other, so the branch has diverged and no single revision can stand
  // for it; the error of this second search is what the caller sees.
  if (!found_in_local)
    co_return std::unexpected(to_merge_error(std::move(found_in_local).error(), "locating divergent source revision"));
  co_return local_hash;
}

}  // namespace

MergeResult<MergeRepositoryResult> merge_repository(Hash current, Context source_branch, Context current_branch,
                                                    SharedContext context, SharedState state,
                                                    std::optional<std::vector<std::string>> paths) {
  // The revision is settled before anything else, because the events, the self-merge check and the
  // diff all need its hash.
  auto choosing = merge_revision(context, source_branch);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  const Hash merged = *chosen;
  auto loading = load_state(context, merged, "deserializing merge revision state");
  auto merged_state = co_await std::move(loading);
  if (!merged_state) co_return std::unexpected(std::move(merged_state).error());
  const uint64_t merged_number = (*merged_state)->revision_number();
  VORN_LOG(Level::Info, kLogTarget, "Starting merge of branch {} revision {}", source_branch.to_string(),
           merged.to_string());
  // Sent before the diff runs, so a merge that is refused or fails after this point has a start
  // event but no end event.
  if (in_command()) {
    event::VornEvent44Data start;
    start.f0 = id16(source_branch);
    start.f1 = merged;
    start.f2 = merged_number;
    event::VornEvent::make<44>(std::move(start)).send();
  }
  // Both must be equal to refuse. The same branch with another revision passes, for instance when
  // its remote latest is ahead of the current revision; `apply_diff` is told of that case by its
  // own flag.
  if (source_branch == current_branch && merged == current)
    co_return std::unexpected(MergeError::internal("Cannot merge a branch with itself"));

  // The diff walks the context made by `full_tree_context`, while the filter still comes from the
  // caller's context and is passed separately.
  const SharedContext full = full_tree_context(context);
  auto diffing =
      diff3_collect_with_graft(full, BranchPoint{source_branch, merged}, BranchPoint{current_branch, current},
                               std::nullopt, context->filter, false, false);
  auto diff = co_await std::move(diffing);
  if (!diff) co_return std::unexpected(to_merge_error(std::move(diff).error(), "running diff3 for merge"));
  // These three hashes are copied out now because the diff is moved into `apply_diff` below and
  // must not be read after that.
  const Hash base = diff->base;
  const Hash source = diff->source;
  const Hash target = diff->target;

  auto applying = apply_diff(std::move(*diff), context, state, std::move(paths), current_branch,
                             source_branch == current_branch, kMergeKindMerge);
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  // Conflicts do not fail the merge: the staged state carries them, and the caller decides from
  // `out.conflicts` whether it may commit.
  const bool conflicted = applied->staged->is_conflict();
  if (in_command()) {
    event::VornBranchMergeStartEndEventData end;
    end.f0 = revision::sync::progress_event(*applied->stats);
    end.f1 = applied->address;
    end.f2 = conflicted ? 1 : 0;
    event::VornEvent::make<45>(std::move(end)).send();
  }
  MergeRepositoryResult out;
  out.state = applied->staged;
  out.address = applied->address;
  out.base = base;
  out.source = source;
  out.conflicts = conflicted;
  // The conflict details and the three states are loaded only here; a clean merge leaves
  // `conflict_realize` unassigned. A state that fails to load fails the call, although the diff
  // has been applied by then.
  if (conflicted) {
    auto emitting = emit_conflict_events(applied->conflicts, context, applied->staged, kMergeKindMerge);
    co_await std::move(emitting);
    auto loading_base = load_state(context, base, "deserializing diff base state");
    auto base_state = co_await std::move(loading_base);
    if (!base_state) co_return std::unexpected(std::move(base_state).error());
    auto loading_source = load_state(context, source, "deserializing diff source state");
    auto source_state = co_await std::move(loading_source);
    if (!source_state) co_return std::unexpected(std::move(source_state).error());
    auto loading_target = load_state(context, target, "deserializing diff target state");
    auto target_state = co_await std::move(loading_target);
    if (!target_state) co_return std::unexpected(std::move(target_state).error());
    ConflictRealizeContext realize;
    realize.base = *base_state;
    realize.source = *source_state;
    realize.target = *target_state;
    realize.conflicts = applied->conflicts;
    out.conflict_realize = std::move(realize);
  }
  co_return out;
}

boost::asio::awaitable<void> emit_conflict_events(std::shared_ptr<const std::vector<ConflictPair>> conflicts,
                                                  SharedContext context, SharedState staged, uint8_t kind) {
  // A kind of 0 means that no conflict events are wanted. The command check comes before the loop,
  // so no node lookups are made when nothing could be sent.
  if (kind == 0 || !conflicts || !in_command()) co_return;
  for (const ConflictPair& pair : *conflicts) {
    // A deleted file has no usable path on the `to` side, so its `from` path is reported; for
    // other actions, a move included, it is the `to` path.
    const RelativePath& path = pair.first.action == FileAction::Delete ? pair.first.from.path() : pair.first.to.path();
    auto finding = staged->find_node(context, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    // A path that cannot be found in the staged state counts as unresolved. A found node is
    // unresolved only with the conflict flag set and the resolved flag clear: with both set, or
    // with neither, it is skipped. Comparing with the whole mask also holds for a flag of more
    // than one bit.
    const bool unresolved =
        !found || ((found->flags & NodeFlags::StagedMergeConflict) == NodeFlags::StagedMergeConflict &&
                   (found->flags & NodeFlags::StagedMergeResolved) != NodeFlags::StagedMergeResolved);
    if (!unresolved) continue;
    const auto text = event::VornString::from_bytes(std::string(path.as_str()));
    // The same path text goes out under a different event for each kind of merge; a kind not named
    // here sends nothing.
    if (kind == kMergeKindMerge) {
      event::VornEvent29Data data;
      data.f0 = text;
      event::VornEvent::make<29>(std::move(data)).send();
    } else if (kind == kMergeKindCherryPick) {
      event::VornEvent50Data data;
      data.f0 = text;
      event::VornEvent::make<50>(std::move(data)).send();
    } else if (kind == kMergeKindRevert) {
      event::VornEvent61Data data;
      data.f0 = text;
      event::VornEvent::make<61>(std::move(data)).send();
    }
  }
}

boost::asio::awaitable<std::optional<RelativePath>> mounted_node_path(state::NodeMapping mapping, RelativePath exposed,
                                                                      RelativePath link_path) {
  // Node 0 is kept when the whole tree is exposed. For that reason a lookup of a named path that
  // comes back as 0 counts as not found, or a missing directory would pass as the root.
  uint32_t exposed_node = 0;
  if (!exposed.is_root()) {
    auto finding = mapping.state->find_node_link(mapping.repository, std::string(exposed.as_str()));
    auto found = co_await std::move(finding);
    if (!found || found->node == 0 || found->node == node::NO_NODE) co_return std::nullopt;
    exposed_node = found->node;
  }
  // Yields the node's path relative to the exposed directory, which is then put behind the link
  // path. With `lib` exposed at `ext/lib`, a node at `lib/a/b.txt` becomes `ext/lib/a/b.txt`.
  auto relating = mapping.state->node_path_below(mapping.repository, mapping.node, exposed_node);
  auto related = co_await std::move(relating);
  // A failed lookup and a node that is not below the exposed directory both end as no path, so
  // callers cannot tell them apart.
  if (!related || !*related) co_return std::nullopt;
  co_return RelativePath::new_from_clean_parts(link_path.as_str(), (*related)->as_str());
}

boost::asio::awaitable<std::optional<NodeChange>> mount_conflict_change(NodeChange change, RelativePath exposed,
                                                                        RelativePath link_path) {
  // With no node on the `to` side, as after a deletion, the `from` side is the one that still has
  // a node to look up.
  const bool from_side = change.to.mapping.node == node::NO_NODE;
  const state::NodeMapping side = from_side ? change.from.mapping : change.to.mapping;
  auto mounting = mounted_node_path(side, exposed, link_path);
  auto mounted = co_await std::move(mounting);
  // A change with no path below the exposed directory has no place under the link, and the whole
  // change is dropped.
  if (!mounted) co_return std::nullopt;
  NodeChange out = change;
  // Only a move has two different paths. Its source may lie outside the exposed directory; it then
  // gets an empty path and the move is kept.
  if (change.action == FileAction::Move) {
    auto mounting_from = mounted_node_path(change.from.mapping, exposed, link_path);
    auto from = co_await std::move(mounting_from);
    out.from.mapping.path = from ? *from : RelativePath::make();
    out.to.mapping.path = *mounted;
  } else {
    // Without a move the file has one path, so both sides get it, including a side that has no
    // node of its own.
    out.from.mapping.path = *mounted;
    out.to.mapping.path = *mounted;
  }
  co_return out;
}

}  // namespace vorn_revision::branch::merge
