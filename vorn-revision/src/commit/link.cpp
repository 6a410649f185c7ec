// The nested commit of a staged Link node: what was staged inside the linked
// repository becomes a revision on the link's branch there, and the Link
// node is re-pinned to that revision. Links inside the linked repository are
// met by the nested walk and committed the same way.
#include <cstring>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/commit/commit_internal.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"

namespace vorn_revision::commit {

namespace {

using node::Node;
using node::NodeFlags;
using state::State;
using util::path::RelativePath;
using vorn_base::log::Level;
using vorn_base::types::Partition;

constexpr char kFailed[] = "Commit of link node failed";

// Everything one nested commit needs, held by value or shared pointer. path is the link's place as
// seen from the outer root, while linked_node is a node id inside the linked repository's State.
struct NestedCommit {
  FilePhase parent;
  SharedContext linked;
  SharedState state;
  Context branch;
  std::shared_ptr<const metadata::Metadata> metadata;
  bool merge = false;
  RelativePath path;
  uint32_t linked_node = 0;
};

// The revision the linked repository now stands on, and whether it is new.
CommitResult<std::pair<Hash, bool>> commit_link(NestedCommit in) {
  // Stores the nested files, then metadata, history and State, and moves the branch head last. If
  // nothing changed it answers the revision the State already stands on, paired with false.
  auto command = runtime::try_execution_context();
  // Outside a command there are no global arguments, and both switches count as off.
  const bool force = command && command->global_args.force;
  const bool dry_run = command && command->global_args.dry_run;
  // The nested writes report their fragments wherever the parent's do.
  auto tracker = immutable::commit_write_tracker(false);
  if (in.parent.tracker) tracker->set_observer(in.parent.tracker->observer());
  VORN_LOG(Level::Detail, kLogTarget, "Committing link node {} at {:?}", in.linked_node, in.path.to_string());
  auto pruning = prune_dirty_for_commit(in.state, in.linked);
  auto pruned = co_await std::move(pruning);
  if (!pruned) co_return std::unexpected(std::move(pruned).error());
  auto flooring = in.parent.operation->clock_floor(in.linked);
  const uint64_t floor = co_await std::move(flooring);
  auto recorded = std::make_shared<state::RecordedModifiedTimes>(floor);

  // The head may move only from the revision the linked work was staged on
  // (or from nothing): another instance's revisions are never dropped.
  auto heading = head_or_zero(in.linked, in.branch);
  auto head_read = co_await std::move(heading);
  if (!head_read) co_return std::unexpected(std::move(head_read).error());
  const Hash head = *head_read;
  const Hash base = in.state->committed_revision();
  // With head B and work staged on A the commit stops here, before the nested walk stores any
  // file. A zero head, a head equal to A, or force lets it go on.
  if (!force && !head.is_zero() && head != base) co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));

  // A copy of the parent's phase in which the fields belonging to the linked repository are
  // replaced. The operation, the counters and the link messages stay the parent's, so nested files
  // show up in the same progress totals.
  FilePhase phase = in.parent;
  phase.repository = in.linked;
  phase.state = in.state;
  phase.metadata = in.metadata;
  phase.branch = in.branch;
  phase.tracker = tracker;
  phase.recorded = recorded;
  // Nested paths continue the outer path: with a link at "libs/x", its file "a.c" is handled as
  // "libs/x/a.c".
  phase.root_path = in.path;
  phase.root_node = in.linked_node;
  auto delta = std::make_shared<DeltaBuffer>();

  std::optional<Hash> revision;
  // From here on errors are stored and not returned, so that each path reaches the wait for the
  // background uploads below.
  std::optional<CommitError> failed;
  auto committing = commit_nested_files(std::move(phase), delta);
  auto changed = co_await std::move(committing);
  if (!changed) {
    failed = std::move(changed).error();
  } else if (*changed) {
    auto writing = metadata::Metadata::serialize_with_tracker(*in.metadata, in.linked, tracker);
    auto written = co_await std::move(writing);
    if (!written) failed = fwd(std::move(written).error(), "Failed to write commit metadata");
    if (!failed) {
      // The metadata hash and the history have to be in the State before it is serialized, since
      // the serialized State is the revision.
      in.state->set_metadata_hash(*written);
      auto weaving = weave_history(in.linked, in.state, in.merge);
      auto woven = co_await std::move(weaving);
      if (!woven) failed = std::move(woven).error();
    }
    if (!failed) {
      // Cleared before serializing, so that the new revision does not carry the merge's working
      // state.
      in.state->reset_merge_conflict_flags();
      in.state->clear_link_merge_state();
      auto serializing = in.state->serialize(in.linked);
      auto serialized = co_await std::move(serializing);
      if (!serialized) failed = fwd(std::move(serialized).error(), "Failed to serialize revision state");
      if (serialized) revision = *serialized;
    }
    // A dry run still builds the revision and returns its hash, but the branch keeps its old head.
    if (!failed && !dry_run) {
      auto moving = branch::store_latest(in.linked, in.branch, head, *revision, /*synced=*/false);
      auto moved = co_await std::move(moving);
      if (!moved) failed = fwd(std::move(moved).error(), "Failed to store current branch latest");
    }
  }
  // The uploads are awaited after a failure too. An earlier error then takes precedence over a
  // failed upload.
  auto awaiting = vorn_storage::write_tracker::WriteTracker::await_all(std::move(tracker));
  auto uploaded = co_await std::move(awaiting);
  if (failed) co_return std::unexpected(std::move(*failed));
  if (!uploaded) {
    co_return std::unexpected(fwd(std::move(uploaded).error(), "Background fragment upload task failed during commit"));
  }
  // Without a new revision there is no event to send, and the recorded times are not stored.
  if (!revision) co_return std::pair(in.state->committed_revision(), false);
  send_revision_event(revision_data(in.linked->repository_id, in.branch, *revision, in.state->revision_number(),
                                    in.state->parent_self(), in.state->parent_other()));
  auto storing = recorded->store(in.linked);
  co_await std::move(storing);
  co_return std::pair(*revision, true);
}

// Whether the pinned State is the merge of the revision a branch merge recorded for this link.
CommitResult<bool> link_based_on(const FilePhase& parent, const SharedState& pinned, uint32_t node_id) {
  if (!pinned->is_merge()) co_return false;
  auto reading = parent.state->deserialize_link_merge_state(parent.repository);
  auto entries = co_await std::move(reading);
  if (!entries) co_return std::unexpected(fwd(std::move(entries).error(), "Failed reading link merge state"));
  for (const auto& entry : *entries) {
    if (entry.node == node_id) co_return entry.link.revision == pinned->parent_other();
  }
  co_return false;
}

}  // namespace

// Runs as a task of the parent's walk. A newly added link that already points at a numbered
// revision merely has its flags reduced. Any other link gets a nested commit, after which its node
// is pinned to the revision that came out.
CommitResult<void> commit_link_node(FilePhase parent, SharedDelta parent_delta, RelativePath path, uint32_t node_id) {
  auto reading = parent.state->node(parent.repository, node_id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fwd(std::move(read).error(), "Failed deserializing state block"));
  const Node n = *read;
  // A link node uses its fields in its own way: the address context names the linked partition,
  // the address hash is the pinned revision, and child is the node inside the linked repository.
  const Partition linked_partition = partition_of(n.address.context);
  node::NodeLink view;
  view.node = n.child;
  view.repository = linked_partition;
  view.revision = n.address.hash;
  auto opening = node::NodeLink::open(view, parent.repository);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fwd(std::move(opened).error(), "Failed to deserialize link state"));
  auto [linked, pinned] = std::move(*opened);

  // The pin is already a complete revision, so there is nothing to commit on the other side. An
  // added link whose State has revision number 0 goes on to the nested commit, which gives it a
  // first revision.
  if (NodeFlags{n.flags}.contains(NodeFlags::StagedAdd) && pinned->revision_number() != 0) {
    parent_delta->add(node_id, n.flags);
    auto reducing = parent.state->node_update(parent.repository, node_id,
                                              [](Node& m) { m.flags = static_cast<uint16_t>(m.flags & 0x8007); });
    auto reduced = co_await std::move(reducing);
    if (!reduced) co_return std::unexpected(fwd(std::move(reduced).error(), "Failed deserializing state block"));
    co_return std::expected<void, CommitError>{};
  }

  auto finding = parent.state->link_find(parent.repository, linked_partition, node_id);
  auto entry = co_await std::move(finding);
  if (!entry) co_return std::unexpected(fwd(std::move(entry).error(), kFailed));
  // A zero branch in the entry means that the link follows the branch of the repository it sits
  // in.
  const Context branch = entry->branch.is_zero() ? parent.branch : context_of(entry->branch);
  auto basing = link_based_on(parent, pinned, entry->node);
  auto merge = co_await std::move(basing);
  if (!merge) co_return std::unexpected(std::move(merge).error());

  std::shared_ptr<const metadata::Metadata> metadata = parent.metadata;
  if (parent.link_messages) {
    // Messages are looked up by the exact path string of the link. A link without an entry shares
    // the parent's metadata object.
    auto message = parent.link_messages->find(std::string(path.as_str()));
    if (message != parent.link_messages->end()) {
      // Changed on a copy, because the parent's metadata is shared with the other tasks of the
      // commit. Keys other than the message are carried over.
      auto copy = std::make_shared<metadata::Metadata>(*parent.metadata);
      auto set = copy->set_string("message", message->second);
      if (!set) co_return std::unexpected(fwd(std::move(set).error(), "Failed to set metadata"));
      metadata = std::move(copy);
    }
  }

  NestedCommit nested;
  // Copied and not moved: the parent's State and repository are needed again below to rewrite the
  // link node.
  nested.parent = parent;
  nested.linked = linked;
  nested.state = pinned;
  nested.branch = branch;
  nested.metadata = std::move(metadata);
  nested.merge = *merge;
  nested.path = path;
  nested.linked_node = n.child;
  auto committing = commit_link(std::move(nested));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  const Hash revision = committed->first;
  // A link cannot be pinned to a zero revision. The check comes before the parent's delta and node
  // are touched.
  if (revision.is_zero()) {
    VORN_LOG(Level::Error, kLogTarget, "Link head is zero");
    co_return std::unexpected(CommitError::internal(kFailed));
  }
  VORN_LOG(Level::Detail, kLogTarget, "Link node revision was {} nodeId {}, new revision {} nodeId {}",
           n.address.hash.to_string(), n.child, revision.to_string(), n.child);
  if (revision == n.address.hash) VORN_LOG(Level::Detail, kLogTarget, "Link hash is unchanged");
  // Done even when the revision did not change: the link was staged, so its flags still have to be
  // reduced in the parent.
  parent_delta->add(node_id, n.flags);
  auto reducing = parent.state->node_update(parent.repository, node_id,
                                            [](Node& m) { m.flags = static_cast<uint16_t>(m.flags & 0x800F); });
  auto reduced = co_await std::move(reducing);
  if (!reduced) co_return std::unexpected(fwd(std::move(reduced).error(), "Failed deserializing state block"));
  // Gets the branch as it is recorded in the entry, not the one worked out above, so a link that
  // follows its parent's branch goes on doing so.
  auto pinning = link::update_link_pin_by_node(parent.state, parent.repository, node_id, revision, linked_partition,
                                               entry->branch);
  auto repinned = co_await std::move(pinning);
  if (!repinned) co_return std::unexpected(fwd(std::move(repinned).error(), kFailed));
  co_return std::expected<void, CommitError>{};
}

namespace {

// Names the revision in the error, which matters because commit_link_only loads several States
// through it.
CommitResult<SharedState> load_state(SharedContext context, Hash revision) {
  auto loading = State::deserialize(context, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(
        fwd(std::move(loaded).error(), fmt::format("Failed to deserialize revision state {}", revision.to_string())));
  }
  co_return std::move(*loaded);
}

// A linked repository's staged State becomes a revision and its head moves.
struct LinkedRevision {
  RepositoryWriteToken write_token;
  CommitReporting reporting;
  SharedOperation operation;
  SharedContext context;
  // The State the new revision is measured from; staged is the one that becomes the revision.
  SharedState current;
  SharedState staged;
  RelativePath root_path;
  uint32_t root_node = 0;
  std::shared_ptr<const metadata::Metadata> metadata;
  Context branch;
  // The branch head as the caller read it for its own check, handed on to finalize_commit.
  Hash head;
};

// Three steps in a fixed order: build the revision, finalize it on the branch, then store the file
// times. If finalizing fails, the times are not stored.
CommitResult<Hash> commit_linked_revision(LinkedRevision in) {
  StagedRevision input{in.write_token, in.reporting,
                       in.operation,   in.context,
                       in.current,     in.staged,
                       in.root_path,   in.root_node,
                       in.metadata,    std::make_shared<const std::map<std::string, std::string>>(),
                       in.branch};
  auto committing = commit_staged_revision(std::move(input));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  Finalize finalize{in.context, in.current, in.staged, in.head, committed->revision, in.branch, nullptr};
  auto finalizing = finalize_commit(std::move(finalize));
  auto finalized = co_await std::move(finalizing);
  if (!finalized) co_return std::unexpected(std::move(finalized).error());
  auto storing = committed->recorded->store(in.context);
  co_await std::move(storing);
  co_return committed->revision;
}

}  // namespace

CommitResult<Hash> commit_link_only(CommitOptions options, TypedMetadata typed, SharedContext repository,
                                    RepositoryWriteToken write_token, SharedOperation operation,
                                    CommitReporting reporting) {
  auto command = runtime::try_execution_context();
  const bool force = command && command->global_args.force;
  const bool dry_run = command && command->global_args.dry_run;
  const std::string path = *options.link;

  auto anchoring = instance::load_current_anchor(repository);
  auto anchor = co_await std::move(anchoring);
  if (!anchor) co_return std::unexpected(fwd(std::move(anchor).error(), "Failed to deserialize current anchor"));
  const Hash current_revision = anchor->first;
  const Context root_branch = anchor->second;
  auto current_loading = load_state(repository, current_revision);
  auto current = co_await std::move(current_loading);
  if (!current) co_return std::unexpected(std::move(current).error());
  auto staged_reading = instance::load_staged_revision(repository);
  auto staged_anchor = co_await std::move(staged_reading);
  if (!staged_anchor)
    co_return std::unexpected(fwd(std::move(staged_anchor).error(), "Failed to deserialize staged revision anchor"));
  // No staged State, or one equal to the current revision, leaves nothing to commit.
  if (!*staged_anchor || **staged_anchor == current_revision) {
    co_return std::unexpected(CommitError(leaf::NothingStaged{}));
  }
  auto staged_loading = load_state(repository, **staged_anchor);
  auto staged = co_await std::move(staged_loading);
  if (!staged) co_return std::unexpected(std::move(staged).error());

  auto staged_resolving = link::resolve_link_at_path(repository, *staged, path);
  auto staged_link = co_await std::move(staged_resolving);
  if (!staged_link) {
    // The one error kept apart is that the path exists but is not a link; the other failures are
    // reported as a path that was not found.
    if (staged_link.error().is<leaf::NotALink>()) co_return std::unexpected(CommitError(leaf::NotALink{path}));
    co_return std::unexpected(CommitError(leaf::LinkPathNotFound{path}));
  }
  // The link has to exist in the current State as well, so one that was added but not yet
  // committed cannot be committed by this route.
  auto current_resolving = link::resolve_link_at_path(repository, *current, path);
  auto current_link = co_await std::move(current_resolving);
  if (!current_link) {
    // The link layer's trace says where the current State lost the link.
    vorn_error_set::traced::Traced<leaf::LinkPathNotFound> missing(leaf::LinkPathNotFound{path});
    missing.trace = current_link.error().trace();
    CommitError error(std::move(missing));
    error.push_trace(vorn_error_set::location::Location::with_context("resolving link at path"));
    co_return std::unexpected(std::move(error));
  }
  const Hash staged_pin = staged_link->node.address.hash;
  // Compares the two pins and nothing else, so staged changes elsewhere in the outer repository do
  // not count as work for this link.
  if (staged_pin == current_link->node.address.hash) co_return std::unexpected(CommitError(leaf::NothingStaged{}));
  const Context link_branch = staged_link->link.branch.is_zero() ? root_branch : context_of(staged_link->link.branch);
  const SharedContext linked = staged_link->linked_context;

  auto heading = head_or_zero(linked, link_branch);
  auto head_read = co_await std::move(heading);
  if (!head_read) co_return std::unexpected(std::move(head_read).error());
  const Hash head = *head_read;
  // On a branch without a head, the revision the outer repository currently pins serves as the
  // starting point.
  const Hash parent_revision = head.is_zero() ? current_link->node.address.hash : head;
  auto parent_loading = load_state(linked, parent_revision);
  auto parent = co_await std::move(parent_loading);
  if (!parent) co_return std::unexpected(std::move(parent).error());
  auto work_loading = load_state(linked, staged_pin);
  auto work = co_await std::move(work_loading);
  if (!work) co_return std::unexpected(std::move(work).error());
  // If the work was staged on A and the head is now B, it is refused; with force its parent
  // becomes B, so that B stays in the branch's history. A zero head skips the check.
  if (!head.is_zero() && (*work)->parent_self() != head) {
    // Another instance moved the branch since this work was staged; its
    // revisions would drop off the branch.
    if (!force) co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));
    (*work)->reparent_onto(head);
  }
  // The typed metadata is moved into this revision. The enclosing levels below share the message
  // but get empty typed metadata.
  auto building = build_commit_metadata(options.message, linked, *work, link_branch, std::move(typed));
  auto metadata = co_await std::move(building);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  VORN_LOG(Level::Detail, kLogTarget, "Link-scoped commit: current {} staged {}", (*parent)->revision().to_string(),
           (*work)->revision().to_string());
  LinkedRevision linked_input{write_token,
                              reporting,
                              operation,
                              linked,
                              *parent,
                              *work,
                              RelativePath::from_str(path),
                              staged_link->node.child,
                              *metadata,
                              link_branch,
                              head};
  auto committing = commit_linked_revision(std::move(linked_input));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  const Hash revision = *committed;

  // Starts from the staged State loaded above, which is also the one serialized at the end. The
  // chain gives the State that directly owns the link and the levels of links between that and the
  // outer repository.
  auto chaining = link::resolve_link_chain(state::NodeMapping::root(repository, *staged), RelativePath::from_str(path),
                                           *current, partition_of(root_branch));
  auto chain = co_await std::move(chaining);
  if (!chain) co_return std::unexpected(fwd(std::move(chain).error(), "Failed to resolve link chain"));
  auto finding = chain->state->find_relative(chain->context, std::string(chain->path.as_str()), chain->root_node);
  auto found = co_await std::move(finding);
  if (!found) {
    co_return std::unexpected(fwd(std::move(found).error(), "Failed to resolve link node in owning repository"));
  }
  // Marked Staged so that a later walk finds the link, since a walk skips children without a
  // staged bit. Partition and branch are passed on as they were recorded.
  auto repinning = link::repin_link_node(chain->state, chain->context, found->first.node, revision,
                                         staged_link->link.repository, staged_link->link.branch, NodeFlags::Staged);
  auto repinned = co_await std::move(repinning);
  if (!repinned) co_return std::unexpected(fwd(std::move(repinned).error(), "Failed to update link pin"));

  // Goes from the last level to the first, because each level's new hash is what the level above
  // it must pin. With two levels i is 1 and then 0; with none the body is skipped.
  for (size_t i = chain->levels.size(); i-- > 0;) {
    const link::LinkChainLevel& level = chain->levels[i];
    auto [inner_state, inner_context] = chain->child_at(i);
    // signature is the revision this level was pinned to, and its State serves as the base of the
    // new one.
    auto pinned_loading = State::deserialize(inner_context, level.signature);
    auto pinned = co_await std::move(pinned_loading);
    if (!pinned) {
      co_return std::unexpected(
          fwd(std::move(pinned).error(), "Failed to deserialize intermediate link current state"));
    }
    const Context level_branch = context_of(level.branch);
    auto level_heading = head_or_zero(inner_context, level_branch);
    auto level_read = co_await std::move(level_heading);
    if (!level_read) co_return std::unexpected(std::move(level_read).error());
    const Hash level_head = *level_read;
    // A level passes if its branch has no head yet or the head is still the pinned revision. Force
    // skips the test.
    if (!force && !level_head.is_zero() && level_head != level.signature) {
      co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));
    }
    // Set before the metadata is built and the State is committed, so that the new revision
    // follows the pinned one.
    inner_state->reparent_onto(level.signature);
    auto level_building =
        build_commit_metadata(options.message, inner_context, inner_state, level_branch, TypedMetadata{});
    auto level_metadata = co_await std::move(level_building);
    if (!level_metadata) co_return std::unexpected(std::move(level_metadata).error());
    // A level is committed from its root, node 0 with an empty path, whereas the link itself
    // started at the node it points to.
    LinkedRevision level_input{write_token,          reporting, operation,       inner_context, *pinned,   inner_state,
                               RelativePath::make(), 0,         *level_metadata, level_branch,  level_head};
    auto level_committing = commit_linked_revision(std::move(level_input));
    auto level_committed = co_await std::move(level_committing);
    if (!level_committed) co_return std::unexpected(std::move(level_committed).error());
    // Writes the new hash into the State one step further out. The next turn commits that State,
    // so this must be finished before the turn ends.
    auto level_pinning = link::update_link_pin_by_node(level.state, level.context, level.node, *level_committed,
                                                       level.partition, level.branch);
    auto level_pinned = co_await std::move(level_pinning);
    if (!level_pinned)
      co_return std::unexpected(fwd(std::move(level_pinned).error(), "Failed to update intermediate link pin"));
    // Without the staged mark the next level's walk would pass over this link node.
    auto marking = level.state->node_mark(level.context, level.node, NodeFlags::Staged, false);
    auto marked = co_await std::move(marking);
    if (!marked)
      co_return std::unexpected(fwd(std::move(marked).error(), "Failed to mark intermediate link node staged"));
  }
  // A dry run leaves the staged anchor as it was. Otherwise the State is serialized first, because
  // the anchor stores the hash that this produces.
  if (!dry_run) {
    auto serializing = (*staged)->serialize(repository);
    auto serialized = co_await std::move(serializing);
    if (!serialized) co_return std::unexpected(fwd(std::move(serialized).error(), "Failed to serialize parent state"));
    auto storing = instance::store_staged_anchor(repository, *serialized);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(fwd(std::move(stored).error(), "Failed to store staged anchor"));
  }
  // The revision of the requested link, not that of an enclosing level.
  co_return revision;
}

}  // namespace vorn_revision::commit
