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
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"

namespace vorn_revision::commit {

namespace {

using node::Node;
using node::NodeFlags;
using util::path::RelativePath;
using vorn_base::log::Level;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

constexpr char kFailed[] = "Commit of link node failed";

template <class E>
CommitError fwd(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return forward_error_any<CommitError>(std::forward<E>(error), context, at);
}

Partition partition_of(const Context& context) {
  Partition p;
  std::memcpy(p.bytes.data(), context.bytes.data(), Partition::SIZE);
  return p;
}

Context context_of(const Partition& partition) {
  Context c;
  std::memcpy(c.bytes.data(), partition.bytes.data(), Partition::SIZE);
  return c;
}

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
  auto command = runtime::try_execution_context();
  const bool force = command && command->global_args.force;
  const bool dry_run = command && command->global_args.dry_run;
  auto tracker = immutable::commit_write_tracker(false);
  VORN_LOG(Level::Debug, kLogTarget, "Committing link node {} at {:?}", in.linked_node, in.path.to_string());
  auto pruning = prune_dirty_for_commit(in.state, in.linked);
  auto pruned = co_await std::move(pruning);
  if (!pruned) co_return std::unexpected(std::move(pruned).error());
  auto flooring = in.parent.operation->clock_floor(in.linked);
  const uint64_t floor = co_await std::move(flooring);
  auto recorded = std::make_shared<state::RecordedModifiedTimes>(floor);

  // The head may move only from the revision the linked work was staged on
  // (or from nothing): another instance's revisions are never dropped.
  auto heading = branch::load_latest(in.linked, in.branch);
  auto head_read = co_await std::move(heading);
  const Hash head = head_read ? *head_read : Hash::zero();
  const Hash base = in.state->committed_revision();
  if (!force && !head.is_zero() && head != base) co_return std::unexpected(CommitError(leaf::BranchAdvanced{}));

  FilePhase phase = in.parent;
  phase.repository = in.linked;
  phase.state = in.state;
  phase.metadata = in.metadata;
  phase.branch = in.branch;
  phase.tracker = tracker;
  phase.recorded = recorded;
  phase.root_path = in.path;
  phase.root_node = in.linked_node;
  auto delta = std::make_shared<DeltaBuffer>();

  std::optional<Hash> revision;
  std::optional<CommitError> failed;
  auto committing = commit_nested_files(phase, delta);
  auto changed = co_await std::move(committing);
  if (!changed) {
    failed = std::move(changed).error();
  } else if (*changed) {
    auto writing = metadata::Metadata::serialize_with_tracker(*in.metadata, in.linked, tracker);
    auto written = co_await std::move(writing);
    if (!written) failed = fwd(std::move(written).error(), "Failed to write commit metadata");
    if (!failed) {
      in.state->set_metadata_hash(*written);
      auto weaving = weave_history(in.linked, in.state, in.merge);
      auto woven = co_await std::move(weaving);
      if (!woven) failed = std::move(woven).error();
    }
    if (!failed) {
      in.state->reset_merge_conflict_flags();
      in.state->clear_link_merge_state();
      auto serializing = in.state->serialize(in.linked);
      auto serialized = co_await std::move(serializing);
      if (!serialized) failed = fwd(std::move(serialized).error(), "Failed to serialize revision state");
      if (serialized) revision = *serialized;
    }
    if (!failed && !dry_run) {
      auto moving = branch::store_latest(in.linked, in.branch, head, *revision, /*synced=*/false);
      auto moved = co_await std::move(moving);
      if (!moved) failed = fwd(std::move(moved).error(), "Failed to store current branch latest");
    }
  }
  auto awaiting = vorn_storage::write_tracker::WriteTracker::await_all(std::move(tracker));
  auto uploaded = co_await std::move(awaiting);
  if (failed) co_return std::unexpected(std::move(*failed));
  if (!uploaded) {
    co_return std::unexpected(fwd(std::move(uploaded).error(), "Background fragment upload task failed during commit"));
  }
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

CommitResult<void> commit_link_node(FilePhase parent, SharedDelta parent_delta, RelativePath path, uint32_t node_id) {
  auto reading = parent.state->node(parent.repository, node_id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fwd(std::move(read).error(), "Failed deserializing state block"));
  const Node n = *read;
  const Partition linked_partition = partition_of(n.address.context);
  node::NodeLink view;
  view.node = n.child;
  view.repository = linked_partition;
  view.revision = n.address.hash;
  auto opening = node::NodeLink::open(view, parent.repository);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fwd(std::move(opened).error(), "Failed to deserialize link state"));
  auto [linked, pinned] = std::move(*opened);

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
  const Context branch = entry->branch.is_zero() ? parent.branch : context_of(entry->branch);
  auto basing = link_based_on(parent, pinned, entry->node);
  auto merge = co_await std::move(basing);
  if (!merge) co_return std::unexpected(std::move(merge).error());

  std::shared_ptr<const metadata::Metadata> metadata = parent.metadata;
  if (parent.link_messages) {
    auto message = parent.link_messages->find(std::string(path.as_str()));
    if (message != parent.link_messages->end()) {
      auto copy = std::make_shared<metadata::Metadata>(*parent.metadata);
      auto set = copy->set_string("message", message->second);
      if (!set) co_return std::unexpected(fwd(std::move(set).error(), "Failed to set metadata"));
      metadata = std::move(copy);
    }
  }

  NestedCommit nested;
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
  if (revision.is_zero()) {
    VORN_LOG(Level::Error, kLogTarget, "Link head is zero");
    co_return std::unexpected(CommitError::internal(kFailed));
  }
  VORN_LOG(Level::Debug, kLogTarget, "Link node revision was {} nodeId {}, new revision {} nodeId {}",
           n.address.hash.to_string(), n.child, revision.to_string(), n.child);
  if (revision == n.address.hash) VORN_LOG(Level::Debug, kLogTarget, "Link hash is unchanged");
  parent_delta->add(node_id, n.flags);
  auto reducing = parent.state->node_update(parent.repository, node_id,
                                            [](Node& m) { m.flags = static_cast<uint16_t>(m.flags & 0x800F); });
  auto reduced = co_await std::move(reducing);
  if (!reduced) co_return std::unexpected(fwd(std::move(reduced).error(), "Failed deserializing state block"));
  auto pinning = link::update_link_pin_by_node(parent.state, parent.repository, node_id, revision, linked_partition,
                                               entry->branch);
  auto repinned = co_await std::move(pinning);
  if (!repinned) co_return std::unexpected(fwd(std::move(repinned).error(), kFailed));
  co_return std::expected<void, CommitError>{};
}

}  // namespace vorn_revision::commit
