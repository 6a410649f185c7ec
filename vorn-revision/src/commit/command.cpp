// The commit command: the main commit with its layers, the commit of one
// layer alone, and the frame of one filesystem operation around them.
#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/commit/commit_internal.h"
#include "vorn-revision/src/event/metadata.h"
#include "vorn-revision/src/file/dirty.h"
#include "vorn-revision/src/find.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/fs/hold.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/layer.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/merge_carry.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/dirty_walk.h"
#include "vorn-revision/src/state/modified_time.h"

namespace vorn_revision::commit {

// Turns a missing branch into the zero hash, so callers can treat a first commit as moving the
// head from nothing. Any other load error is passed on, because reading it as zero would switch
// off the moved-head checks.
CommitResult<Hash> head_or_zero(SharedContext repository, Context branch) {
  auto loading = branch::load_latest(std::move(repository), branch);
  auto loaded = co_await std::move(loading);
  if (loaded) co_return *loaded;
  if (loaded.error().is<leaf::BranchNotFound>()) co_return Hash::zero();
  co_return std::unexpected(fwd(std::move(loaded).error(), "Failed to load branch latest"));
}

namespace {

using util::path::RelativePath;
using vorn_base::log::Level;

struct Flags {
  bool force = false;
  bool dry_run = false;
};

// Reads the switches from the running command. Called outside a command, both stay false, which
// means a real, unforced commit.
Flags command_flags() {
  auto command = runtime::try_execution_context();
  if (!command) return {};
  return Flags{command->global_args.force, command->global_args.dry_run};
}

std::string refused(std::string_view action) { return fs::hold::refused(action); }

// The revision a merge of the working copy's own branch took in: a staged
// merge whose other parent is the current revision stands on the head it
// merged. None for anything else.
std::optional<Hash> merged_in_revision(const state::State& staged, const Hash& current) {
  if (current.is_zero() || !staged.reconciles_divergent_history(current)) return std::nullopt;
  // Example: the working copy stands on A, the branch head is B, and the staged merge has B as its
  // own parent and A as the other. `current` is A and the result is B. A zero parent, or one equal
  // to `current`, gives none, so the plain head check applies.
  const Hash taken = staged.parent_self();
  if (taken.is_zero() || taken == current) return std::nullopt;
  return taken;
}

// Whether the branch head is the revision a merge took in or lies in that
// revision's history; the merge's commit then moves the head forward
// without dropping anything the head held.
boost::asio::awaitable<bool> head_taken_in(SharedContext repository, Context branch, Hash merged_in, Hash head) {
  // The common case: nobody moved the branch after the merge, so no history has to be read.
  if (head == merged_in) co_return true;
  auto loading = state::State::deserialize(repository, head);
  auto head_state = co_await std::move(loading);
  // An unreadable head counts as not taken in; the caller then reports an advanced branch instead
  // of moving the head over something it could not examine.
  if (!head_state) co_return false;
  const uint64_t number = (*head_state)->revision_number();
  // Walks back from the merged revision. Testing `parent_other` too finds a head that came in as
  // the second parent of a merge. The number bounds the walk, relying on older revisions having
  // lower numbers: with the head at 7 and the merge at 9, it goes on through 9, 8 and 7 and aborts
  // at 6. The match is tested first, so the bound cannot hide a hit on the same revision.
  find::FindPredicate predicate = [head, number](const state::State& walked) {
    if (walked.revision() == head || walked.parent_other() == head) return find::FindStep::Match;
    return walked.revision_number() >= number ? find::FindStep::Continue : find::FindStep::Abort;
  };
  auto finding = find::find_revision(std::move(repository), branch, merged_in, std::nullopt, std::move(predicate));
  auto found = co_await std::move(finding);
  co_return found.has_value();
}

// A layer's branch head may move only from the revision the layer stands on
// (or from nothing); another instance's layer revision is never dropped.
bool layer_head_moved(const Hash& head, const Hash& layer_current) { return !head.is_zero() && head != layer_current; }

// Commits one layer's staged State and records it; the new revision, or
// none when the layer had nothing to commit.
CommitResult<std::optional<Hash>> commit_one_layer(const layer::Layer& l, SharedContext repository,
                                                   RepositoryWriteToken write_token, SharedOperation operation,
                                                   CommitReporting reporting,
                                                   std::shared_ptr<const metadata::Metadata> metadata, Context branch,
                                                   Flags flags) {
  // Runs for each layer after the main commit and mirrors its steps inside the layer's repository:
  // open the states, check the head, commit, move the head, then rewrite the layer entry in the
  // main repository.
  auto opening = layer::deserialize_current_and_staged(l, repository);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fwd(std::move(opened).error(), "Failed to deserialize layer states"));
  VORN_LOG(Level::Detail, kLogTarget, "Committing layer revision, current revision {}, staged revision {}",
           l.current.to_string(), l.staged.to_string());
  auto heading = head_or_zero(opened->context, branch);
  auto head_read = co_await std::move(heading);
  if (!head_read) co_return std::unexpected(std::move(head_read).error());
  const Hash head = *head_read;
  // Checked before anything is committed. A zero head passes, as does a head equal to the layer's
  // current revision; any other head needs force.
  if (!flags.force && layer_head_moved(head, l.current)) co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));

  auto rooting = layer_commit_root(l.target_path, l.source_path, opened->context, opened->staged);
  auto root = co_await std::move(rooting);
  if (!root) co_return std::unexpected(std::move(root).error());
  // The layer's own context and states go in, while the write token and the operation are those of
  // the main commit. There are no link messages for a layer, hence the empty map.
  StagedRevision input{write_token,     reporting,
                       operation,       opened->context,
                       opened->current, opened->staged,
                       root->first,     root->second,
                       metadata,        std::make_shared<const std::map<std::string, std::string>>(),
                       branch};
  auto committing = commit_staged_revision(std::move(input));
  auto committed = co_await std::move(committing);
  if (!committed) {
    // Finding nothing to commit is a normal outcome here, unlike in `commit_layer_only`, which
    // returns it as an error.
    if (!committed.error().is<leaf::NothingStaged>()) co_return std::unexpected(std::move(committed).error());
    VORN_LOG(Level::Warn, kLogTarget, "Layer at {} had nothing to commit, clearing its staged state", l.target_path);
    // Without clearing the staged hash, the entry would still differ from the current one and the
    // next commit would pick this layer up again. A dry run leaves the entry as it is.
    if (!flags.dry_run) {
      auto clearing = layer::store_layer_staged(repository, l.target_path, l.repository, Hash::zero());
      auto cleared = co_await std::move(clearing);
      if (!cleared) co_return std::unexpected(fwd(std::move(cleared).error(), "Failed to clear layer staged state"));
    }
    co_return std::optional<Hash>();
  }
  // Taken from the state the layer stood on before this commit; it goes into the event only. The
  // head that moves is the one of `branch`, which may be another branch.
  auto branching = opened->current->branch(opened->context);
  const Context recorded_branch = co_await std::move(branching);
  if (!flags.dry_run) {
    // The head moves first, from the value read before the commit. If that store fails, the
    // function returns and the layer entry keeps its old current and staged revisions.
    auto moving = branch::store_latest(opened->context, branch, head, committed->revision, /*synced=*/false);
    auto moved = co_await std::move(moving);
    if (!moved) co_return std::unexpected(fwd(std::move(moved).error(), "Failed to store layer branch latest"));
    // Makes the new revision current and, with the zero hash, marks the layer as having nothing
    // staged.
    auto recording = layer::store_layer_current(repository, write_token, l.target_path, l.repository,
                                                committed->revision, Hash::zero());
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(fwd(std::move(recorded).error(), "Failed to store layer configuration"));
  }
  auto storing = committed->recorded->store(opened->context);
  co_await std::move(storing);
  send_revision_event(revision_data(opened->context->repository_id, recorded_branch, committed->revision,
                                    opened->staged->revision_number(), opened->staged->parent_self(),
                                    opened->staged->parent_other()));
  co_return std::optional<Hash>(committed->revision);
}

// Commits a single layer and leaves the main repository without a new revision. `options.layer` is
// dereferenced unchecked, so the caller must have tested it, as
// `commit_with_metadata_in_operation` does.
CommitResult<Hash> commit_layer_only(CommitOptions options, TypedMetadata typed, SharedContext repository,
                                     RepositoryWriteToken write_token, SharedOperation operation,
                                     CommitReporting reporting) {
  const Flags flags = command_flags();
  const std::string target = *options.layer;
  std::string message = options.message;
  // A message given for this layer's path wins over the general one: with "fix" as the general
  // message and "bump" under the target path, the layer gets "bump".
  if (auto found = options.layer_messages.find(target); found != options.layer_messages.end()) message = found->second;
  auto listing = layer::list(repository);
  auto layers = co_await std::move(listing);
  if (!layers) co_return std::unexpected(fwd(std::move(layers).error(), "Failed to load layer configuration"));
  // The path has to equal the configured target path exactly as written; nothing is normalized
  // here, so another spelling of the same place ends in NotALayer.
  auto entry =
      std::find_if(layers->begin(), layers->end(), [&](const layer::Layer& l) { return l.target_path == target; });
  if (entry == layers->end()) co_return std::unexpected(CommitError(leaf::NotALayer{target}));
  const layer::Layer l = *entry;
  auto opening = layer::deserialize_current_and_staged(l, repository);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fwd(std::move(opened).error(), "Failed to deserialize layer states"));
  // Force lets a staged revision equal to the current one through, but a zero staged hash is
  // refused even then.
  if (l.staged.is_zero() || (!flags.force && l.staged == l.current)) {
    co_return std::unexpected(CommitError(leaf::NothingStaged{}));
  }
  auto anchoring = instance::load_current_anchor(repository);
  auto anchor = co_await std::move(anchoring);
  if (!anchor)
    co_return std::unexpected(fwd(std::move(anchor).error(), "Failed to deserialize current revision anchor"));
  // The branch of the working copy in the main repository. The new layer revision is committed to
  // it, even when the layer's current revision sits on another branch.
  const Context branch = anchor->second;
  // Whether another instance moved the layer on is read on the branch the
  // layer's own current revision was committed to.
  auto own_branching = opened->current->branch(opened->context);
  // Example: the layer's current revision L was committed on "main" and the working copy is now on
  // "topic". The check compares L with the layer's head of "main"; the head of "topic" may differ
  // from L without this being an advance.
  const Context own_branch = co_await std::move(own_branching);
  auto heading = head_or_zero(opened->context, own_branch);
  auto head_read = co_await std::move(heading);
  if (!head_read) co_return std::unexpected(std::move(head_read).error());
  if (!flags.force && layer_head_moved(*head_read, l.current)) {
    co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));
  }

  // Metadata is built from the layer's own context and staged state, whereas a commit of
  // everything reuses the metadata of the main commit for its layers.
  auto building = build_commit_metadata(message, opened->context, opened->staged, branch, std::move(typed));
  auto metadata = co_await std::move(building);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto rooting = layer_commit_root(l.target_path, l.source_path, opened->context, opened->staged);
  auto root = co_await std::move(rooting);
  if (!root) co_return std::unexpected(std::move(root).error());
  StagedRevision input{write_token,     reporting,
                       operation,       opened->context,
                       opened->current, opened->staged,
                       root->first,     root->second,
                       *metadata,       std::make_shared<const std::map<std::string, std::string>>(),
                       branch};
  auto committing = commit_staged_revision(std::move(input));
  auto committed = co_await std::move(committing);
  // NothingStaged is passed on like any other error, and the staged entry is left alone.
  if (!committed) co_return std::unexpected(std::move(committed).error());
  auto branching = opened->current->branch(opened->context);
  const Context recorded_branch = co_await std::move(branching);
  if (!flags.dry_run) {
    // The new revision becomes the head of the working copy's branch in the
    // layer repository, moved from whatever that head is now.
    auto main_heading = head_or_zero(opened->context, branch);
    // A second head read, on the working copy's branch this time; the earlier one was for the
    // layer's own branch. It is zero when the layer repository does not have that branch yet.
    auto main_head = co_await std::move(main_heading);
    if (!main_head) co_return std::unexpected(std::move(main_head).error());
    auto moving = branch::store_latest(opened->context, branch, *main_head, committed->revision, /*synced=*/false);
    auto moved = co_await std::move(moving);
    if (!moved) co_return std::unexpected(fwd(std::move(moved).error(), "Failed to store layer branch latest"));
    // Follows the head store, so a failure there leaves the entry still staged. The zero hash
    // clears the staged revision.
    auto recording = layer::store_layer_current(repository, write_token, l.target_path, l.repository,
                                                committed->revision, Hash::zero());
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(fwd(std::move(recorded).error(), "Failed to store layer configuration"));
  }
  auto storing = committed->recorded->store(opened->context);
  co_await std::move(storing);
  send_revision_event(revision_data(opened->context->repository_id, recorded_branch, committed->revision,
                                    opened->staged->revision_number(), opened->staged->parent_self(),
                                    opened->staged->parent_other()));
  co_return committed->revision;
}

}  // namespace

// Yields where the layer sits in the working copy and which node of the layer's tree the commit
// starts at. The strings are taken by value, so they live in the coroutine's frame across the
// suspension below.
CommitResult<std::pair<RelativePath, uint32_t>> layer_commit_root(std::string target_path, std::string source_path,
                                                                  SharedContext layer_repository, SharedState staged) {
  using Root = std::pair<RelativePath, uint32_t>;
  auto target = RelativePath::new_from_initial_path(target_path);
  if (!target) {
    co_return std::unexpected(fwd(CommitError(leaf::InvalidPath{target_path}), "Invalid layer target path"));
  }
  // With no source path the start node is 0, the same value the main commit passes for its own
  // tree.
  if (source_path.empty()) co_return Root(*target, 0);
  auto finding = staged->find_node_link(layer_repository, source_path);
  auto found = co_await std::move(finding);
  // A failed lookup is folded into 0 and rejected together with NO_NODE. Returning it would be
  // mistaken for the case above and would start the commit at the whole tree instead of the
  // subpath.
  const uint32_t id = found ? found->node : 0;
  if (id == 0 || id == node::NO_NODE) co_return std::unexpected(CommitError::internal("Invalid subpath"));
  // The lookup can end in another repository. Its node id would then be paired with the layer's
  // context and states by the callers, so such a source path is refused.
  if (found->repository != layer_repository->repository_id)
    co_return std::unexpected(CommitError::internal("Not supported"));
  co_return Root(*target, id);
}

// Commits the main repository first and then each layer with staged work. The checks come first,
// so most refusals happen before anything is recorded. The result is the main revision, or the
// current one when only layers were committed.
CommitResult<Hash> commit_staged_with_layers(CommitOptions options, TypedMetadata typed, SharedContext repository,
                                             RepositoryWriteToken write_token, SharedOperation operation,
                                             CommitReporting reporting) {
  const Flags flags = command_flags();
  auto listing = layer::list(repository);
  auto listed = co_await std::move(listing);
  // An unreadable "layer.toml" must not make staged layer work vanish while
  // the commit reports success; a missing file already reads as no layers.
  if (!listed) co_return std::unexpected(fwd(std::move(listed).error(), "Failed to load layer configuration"));
  const std::vector<layer::Layer> layers = std::move(*listed);
  // Lets the commit go on when the main tree has nothing staged but a layer has.
  bool staged_layers = false;
  for (const auto& l : layers) {
    VORN_LOG(Level::Detail, kLogTarget, "Layer status: {}", layer::debug_string(layer::LayerConfig{{l}}));
    if (!l.nothing_staged()) staged_layers = true;
  }
  // Refused up front, on the same condition that selects layers in the loop at the end; otherwise
  // the main commit could already be recorded when the first layer is turned down.
  if (operation->holds_whole_revisions()) {
    for (const auto& l : layers) {
      if (!l.staged.is_zero() && (flags.force || l.staged != l.current)) {
        co_return std::unexpected(CommitError(leaf::InvalidArguments{refused("commit a layer")}));
      }
    }
  }
  auto anchoring = instance::load_current_anchor(repository);
  auto anchor = co_await std::move(anchoring);
  if (!anchor)
    co_return std::unexpected(fwd(std::move(anchor).error(), "Failed to deserialize current revision anchor"));
  const Hash current_revision = anchor->first;
  const Context branch_id = anchor->second;
  auto staged_loading = instance::load_staged_revision(repository);
  auto staged_anchor = co_await std::move(staged_loading);
  if (!staged_anchor)
    co_return std::unexpected(fwd(std::move(staged_anchor).error(), "Failed to deserialize staged revision anchor"));
  Hash staged_revision;
  if (*staged_anchor) {
    staged_revision = **staged_anchor;
  } else if (flags.force || staged_layers) {
    // Stands in for a missing staged revision. Being equal to the current one, it makes the main
    // commit below be skipped, and only the layers are processed.
    staged_revision = current_revision;
  } else {
    co_return std::unexpected(CommitError(leaf::NothingStaged{}));
  }
  // Covers a staged anchor that exists but names the current revision; the missing anchor was
  // handled above.
  if (!flags.force && staged_revision == current_revision && !staged_layers) {
    co_return std::unexpected(CommitError(leaf::NothingStaged{}));
  }
  VORN_LOG(Level::Detail, kLogTarget, "Commit staged revision: {}", staged_revision.to_string());
  auto heading = head_or_zero(repository, branch_id);
  auto head_read = co_await std::move(heading);
  if (!head_read) co_return std::unexpected(std::move(head_read).error());
  const Hash expected_head = *head_read;
  // A zero head means the branch has no revision yet and does not count as moved.
  const bool head_moved = !flags.force && !expected_head.is_zero() && expected_head != current_revision;
  auto staged_reading = state::State::deserialize(repository, staged_revision);
  auto staged = co_await std::move(staged_reading);
  if (!staged) {
    // The tree is read first only to tell a merge of the own branch; without
    // it, a moved head is still what the user is told.
    if (head_moved) co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));
    co_return std::unexpected(fwd(std::move(staged).error(),
                                  fmt::format("Failed to deserialize revision state {}", staged_revision.to_string())));
  }
  // Example: the working copy is on A, the branch moved to B, and B was merged in. The head
  // differs from A, yet the commit may go on because the merge contains B. If C lands on top of B
  // afterwards, the head is C, which is not in B's history, and the commit ends in BranchAdvanced.
  const std::optional<Hash> merged_in = merged_in_revision(**staged, current_revision);
  if (head_moved) {
    if (!merged_in) co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));
    auto testing = head_taken_in(repository, branch_id, *merged_in, expected_head);
    const bool taken_in = co_await std::move(testing);
    if (!taken_in) co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));
  }
  auto current_reading = state::State::deserialize(repository, current_revision);
  auto current = co_await std::move(current_reading);
  if (!current) {
    co_return std::unexpected(fwd(std::move(current).error(), fmt::format("Failed to deserialize revision state {}",
                                                                          current_revision.to_string())));
  }
  // Built once and shared by the main commit and the layers; a layer with its own message works on
  // a copy.
  auto building = build_commit_metadata(options.message, repository, *staged, branch_id, std::move(typed));
  auto metadata = co_await std::move(building);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());

  // Gathered before the pruning below, while the staged state still holds the dirty marks; the
  // list is what they are restored from once the commit is done.
  std::vector<RelativePath> dirty_paths;
  {
    util::path::RelativePathBuf root;
    auto collecting = state::collect_dirty_paths_inner(*staged, repository, root, dirty_paths, 0,
                                                       state::DirtyWalkOptions::from_context(true));
    auto collected = co_await std::move(collecting);
    if (!collected) {
      co_return std::unexpected(fwd(std::move(collected).error(), "Failed collecting dirty paths from staged state"));
    }
  }
  VORN_LOG(Level::Detail, kLogTarget, "Collected {} dirty paths", dirty_paths.size());
  // Kept for the lookup of the merge carry after the commit, and read before the staged state is
  // pruned and handed over.
  const auto [first_parent, second_parent] = (*staged)->parents();
  auto pruning = prune_dirty_for_commit(*staged, repository);
  auto pruned = co_await std::move(pruning);
  if (!pruned) co_return std::unexpected(std::move(pruned).error());

  // Stays at the current revision unless the main commit succeeds.
  Hash result = current_revision;
  bool main_committed = false;
  if (staged_revision != current_revision) {
    VORN_LOG(Level::Detail, kLogTarget, "Committing revision, current revision {}, staged revision {}",
             current_revision.to_string(), staged_revision.to_string());
    // The empty path and node 0 start the commit at the top of the main tree. Link messages are
    // copied into a shared map, leaving `options` intact for the layer messages read later.
    StagedRevision input{
        write_token,    reporting,
        operation,      repository,
        *current,       *staged,
        RelativePath(), 0,
        *metadata,      std::make_shared<const std::map<std::string, std::string>>(options.link_messages),
        branch_id};
    auto committing = commit_staged_revision(std::move(input));
    auto committed = co_await std::move(committing);
    // An empty main commit is tolerated only if a layer has staged work. `main_committed` then
    // stays false: no finalizing, no event, and the dirty paths are not marked again.
    if (!committed && !(committed.error().is<leaf::NothingStaged>() && staged_layers)) {
      co_return std::unexpected(std::move(committed).error());
    }
    if (committed) {
      // Gets the head read at the start as well as the merged revision, so the head is moved on
      // the basis of the value that was checked above.
      auto finalizing = finalize_commit_over(
          Finalize{repository, *current, *staged, expected_head, committed->revision, branch_id, operation}, merged_in);
      auto finalized = co_await std::move(finalizing);
      if (!finalized) co_return std::unexpected(std::move(finalized).error());
      auto storing = committed->recorded->store(repository);
      co_await std::move(storing);
      // Tied to an execution context, so a commit run outside a command sends no metadata event.
      if (runtime::try_execution_context()) event::metadata::send((*metadata)->bytes());
      result = committed->revision;
      main_committed = true;
    }
  }

  if (!flags.dry_run) {
    // Puts back the marks that pruning removed, so files that were modified but not staged still
    // show as dirty on the new revision.
    if (main_committed && !dirty_paths.empty()) {
      auto marking = file::dirty::dirty_relative_paths_in_operation(dirty_paths, operation, repository);
      auto marked = co_await std::move(marking);
      if (!marked)
        co_return std::unexpected(fwd(std::move(marked).error(), "Failed to re-apply dirty paths after commit"));
    }
    // Looked up by the parents saved earlier. Both an absent carry and an empty one are skipped.
    auto taking = merge_carry::take_matching(repository, first_parent, second_parent);
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::unexpected(fwd(std::move(taken).error(), "Failed reading merge dirty-tracking carry"));
    if (*taken && !(*taken)->empty()) {
      auto marking = file::dirty::dirty_relative_paths_in_operation(**taken, operation, repository);
      auto marked = co_await std::move(marking);
      if (!marked)
        co_return std::unexpected(fwd(std::move(marked).error(), "Failed to apply merge dirty-tracking carry"));
    }
  }

  for (const auto& l : layers) {
    // Force includes a layer whose staged revision equals its current one, but a zero hash is
    // skipped regardless. The first layer that fails ends the loop with its error; the main commit
    // and the layers before it stay recorded.
    if (l.staged.is_zero() || (!flags.force && l.staged == l.current)) continue;
    std::shared_ptr<const metadata::Metadata> layer_metadata = *metadata;
    if (auto found = options.layer_messages.find(l.target_path); found != options.layer_messages.end()) {
      // The shared metadata is copied before its message is replaced, so the override reaches this
      // layer alone and the next one starts from the main message again.
      metadata::Metadata copy = **metadata;
      auto set = copy.set_string("message", found->second);
      if (!set) co_return std::unexpected(fwd(std::move(set).error(), "Failed to set layer commit message"));
      layer_metadata = std::make_shared<const metadata::Metadata>(std::move(copy));
    }
    auto committing =
        commit_one_layer(l, repository, write_token, operation, reporting, layer_metadata, branch_id, flags);
    auto committed = co_await std::move(committing);
    // The returned optional is not looked at: a layer with nothing to commit does not stop the
    // others.
    if (!committed) co_return std::unexpected(std::move(committed).error());
  }
  co_return result;
}

// Picks one of three commits: a link alone, a layer alone, or the staged tree with its layers. If
// both a link and a layer are given, the link wins. Beginning and finalizing the operation is left
// to the caller.
CommitResult<Hash> commit_with_metadata_in_operation(CommitOptions options, SharedOperation operation,
                                                     SharedContext repository, RepositoryWriteToken write_token,
                                                     TypedMetadata typed) {
  // Tested before any state is read. Staged layers in a full commit are refused separately, in
  // `commit_staged_with_layers`.
  if (operation->holds_whole_revisions()) {
    if (options.link) co_return std::unexpected(CommitError(leaf::InvalidArguments{refused("commit a link alone")}));
    if (options.layer) co_return std::unexpected(CommitError(leaf::InvalidArguments{refused("commit a layer")}));
  }
  CommitReporting reporting = CommitReporting::from_context();
  // Lives in this frame, which is why the commits below are awaited here: the report lasts until
  // the chosen commit has ended.
  std::optional<CommitStatsReport> report;
  if (reporting.enabled) report.emplace(reporting);
  if (!options.link_messages.empty()) {
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      co_return std::unexpected(fwd(std::move(loaded).error(), "Failed to deserialize current and staged state"));
    }
    auto [current, staged, anchor_branch] = std::move(*loaded);
    // Paths are checked against the staged tree, or the current one when nothing is staged, so a
    // wrong path fails before any revision is made.
    auto validating = link::validate_link_message_paths(repository, staged ? staged : current, options.link_messages);
    auto validated = co_await std::move(validating);
    if (!validated) co_return std::unexpected(fwd(std::move(validated).error(), "validating link message paths"));
  }
  if (options.link) {
    // The moves empty `options` and the handles, but this branch returns at once, so the tests
    // below never see them moved from.
    auto committing = commit_link_only(std::move(options), std::move(typed), std::move(repository),
                                       std::move(write_token), std::move(operation), reporting);
    co_return co_await std::move(committing);
  }
  if (options.layer) {
    auto committing = commit_layer_only(std::move(options), std::move(typed), std::move(repository),
                                        std::move(write_token), std::move(operation), reporting);
    co_return co_await std::move(committing);
  }
  auto committing = commit_staged_with_layers(std::move(options), std::move(typed), std::move(repository),
                                              std::move(write_token), std::move(operation), reporting);
  co_return co_await std::move(committing);
}

// Wraps the whole commit in one filesystem operation. The operation is passed on as a copy of the
// handle, because it is needed again here to finalize it.
CommitResult<Hash> commit_with_metadata(SharedContext repository, RepositoryWriteToken write_token,
                                        CommitOptions options, TypedMetadata typed) {
  auto beginning = fs::filesystem_provider::begin_operation_of(repository);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(fwd(std::move(begun).error(), "Failed to start filesystem operation"));
  SharedOperation operation = *begun;
  auto running = commit_with_metadata_in_operation(std::move(options), operation, repository, std::move(write_token),
                                                   std::move(typed));
  auto ran = co_await std::move(running);
  // Runs whether or not the commit succeeded, so the result of the commit may be examined only
  // afterwards; an early return on failure would leave the operation open.
  auto finalizing = operation->finalize();
  auto finalized = co_await std::move(finalizing);
  // The commit's error takes precedence over one from finalizing. If only finalizing failed, the
  // caller gets that error although the commit itself went through.
  if (!ran) co_return std::unexpected(std::move(ran).error());
  if (!finalized) co_return std::unexpected(fwd(std::move(finalized).error(), "Failed to finish filesystem operation"));
  co_return *ran;
}

// The same commit with empty typed metadata, for callers that have only options to give.
CommitResult<Hash> commit_boxed(SharedContext repository, RepositoryWriteToken write_token, CommitOptions options) {
  auto committing =
      commit_with_metadata(std::move(repository), std::move(write_token), std::move(options), TypedMetadata{});
  co_return co_await std::move(committing);
}

}  // namespace vorn_revision::commit
