// A new branch in the linked repositories its links follow it into, and
// the deletion of such a branch on a linked repository's remote.
#include <cstring>

#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/merge.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::branch {

namespace {

namespace pa = platform::async;
using state::LinkReference;
using state::SharedState;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

// The default argument is evaluated where fwd is called, so the recorded location is that of the
// failing step and not of this helper.
template <class E>
BranchError fwd(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return forward_error_any<BranchError>(std::forward<E>(error), context, at);
}

// What one linked repository's task is given.
struct LinkedGroup {
  SharedContext repository;
  // The same State object goes into each group, so the pins set by the separate tasks all land in
  // the one state that is later tested for changes and committed.
  SharedState state;
  Partition partition;
  // Must not be empty, as the first entry supplies the parent branch and start revision for the
  // whole repository.
  std::vector<LinkReference> links;
  SharedContext linked_context;
  protocol::SharedConnection connection;
  std::string name;
  std::string category;
  Context id;
  Context current_branch;
};

// Creates the branch once per linked repository, then goes through the links that mount it. The
// group is taken by value, so references into it stay valid across the suspensions.
BranchResult<void> create_in_linked_repository(LinkedGroup group) {
  const LinkReference& first = group.links.front();
  // A zero branch means the link has none of its own and goes with the current branch, so that one
  // becomes the parent.
  const Context parent = first.branch.is_zero() ? group.current_branch : context_of(first.branch);
  auto creating = link::create_branch(group.name, group.category, group.linked_context, group.connection, group.id,
                                      parent, first.revision);
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(fwd(std::move(created).error(), fmt::format("Failed to create branch for link "
                                                                          "repository {}",
                                                                          group.partition.to_string())));
  }
  for (const LinkReference& entry : group.links) {
    auto naming = group.state->node_path(group.repository, entry.node);
    auto named = co_await std::move(naming);
    // The path is used only for the report; a failed lookup leaves it empty and does not stop the
    // branch creation from being recorded.
    const std::string path = named ? std::move(*named) : std::string();
    link::report_branch_outcome(path, group.partition, group.id, created->hash, static_cast<uint8_t>(created->kind));
    // A link following a branch of its own now follows the new one.
    if (entry.branch.is_zero()) continue;
    // The pin stores a branch as a Partition, so the new branch's id is copied over byte by byte.
    // Links with a zero branch were skipped above and keep their pin.
    Partition followed;
    std::memcpy(followed.bytes.data(), group.id.bytes.data(), Partition::SIZE);
    auto pinning = link::update_link_pin_by_node(group.state, group.repository, entry.node, created->hash,
                                                 group.partition, followed);
    auto pinned = co_await std::move(pinning);
    if (!pinned) {
      co_return std::unexpected(fwd(std::move(pinned).error(), fmt::format("Failed to update link reference for link "
                                                                           "repository {}",
                                                                           group.partition.to_string())));
    }
  }
  co_return std::expected<void, BranchError>{};
}

// The re-pinned State as a revision on top of `start`, made the staged anchor.
BranchResult<Hash> commit_repinned(SharedContext repository, SharedState state, Context id, Hash start) {
  // The address must be taken before set_metadata_hash replaces it below, because the old metadata
  // supplies the message and the starting values for the new revision.
  const Hash metadata_address = state->metadata_hash();
  if (metadata_address.is_zero())
    co_return std::unexpected(BranchError::internal("Failed to deserialize revision metadata"));
  auto reading = Metadata::deserialize(metadata_address, repository);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fwd(std::move(read).error(), "Failed to deserialize revision metadata"));
  // The message is taken out first, since the metadata object itself is moved into the preparation
  // call that follows.
  auto message = read->get_string("message");
  if (!message) co_return std::unexpected(fwd(std::move(message).error(), "Failed to deserialize revision metadata"));
  auto preparing = commit::prepare_commit_metadata(std::move(*message), repository, std::move(*read), id, std::nullopt);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(fwd(std::move(prepared).error(), "Failed setting revision metadata"));
  // Clearing the other parent makes this a plain revision with start as its single parent,
  // whatever the state carried before.
  state->set_parent_other(Hash::zero());
  state->set_parent_self(start);
  auto writing = Metadata::serialize(**prepared, repository);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(fwd(std::move(written).error(), "Failed to write revision metadata"));
  // The state refers to its metadata by hash, so the metadata is written first and the state
  // serialized afterwards. Weaving comes in between, so that what it changes in the state is part
  // of the serialized revision.
  state->set_metadata_hash(*written);
  auto weaving = commit::weave_history(repository, state, false);
  auto woven = co_await std::move(weaving);
  if (!woven) co_return std::unexpected(fwd(std::move(woven).error(), "Failed to weave history"));
  auto serializing = state->serialize(repository);
  auto revision = co_await std::move(serializing);
  if (!revision) co_return std::unexpected(fwd(std::move(revision).error(), "Failed to serialize revision state"));
  // The anchor moves last: a failure in any step above returns before it is stored, and it is not
  // pointed at a revision that was never written.
  auto anchoring = instance::store_staged_anchor(repository, *revision);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return std::unexpected(fwd(std::move(anchored).error(), "Failed to serialize anchor"));
  co_return *revision;
}

}  // namespace

// Returns the revision the new branch should begin at. That is start itself when there are no
// links or the state is unchanged, and otherwise a new revision on top of start that holds the
// moved pins.
BranchResult<Hash> create_linked_branches(SharedContext repository, std::shared_ptr<state::State> state,
                                          Context current_branch, std::string name, std::string category, Context id,
                                          Hash start) {
  auto listing = state->link_list(repository);
  auto links = co_await std::move(listing);
  if (!links) co_return std::unexpected(fwd(std::move(links).error(), "Failed to list links"));
  if (links->empty()) co_return start;

  // Dropped on an early return, which cancels the tasks started so far.
  pa::JoinSet<std::expected<void, BranchError>> tasks;
  // Links are grouped by repository, so each one gets a single task and a single new branch.
  // Connections are made one after another in this loop; only the creation itself runs side by
  // side.
  for (auto& [partition, entries] : link::auto_following_mounts(*links)) {
    auto deriving = repository->to_link_context(partition);
    SharedContext linked_context = co_await std::move(deriving);
    auto connecting = linked_context->remote();
    auto connection = co_await std::move(connecting);
    if (!connection) {
      co_return std::unexpected(fwd(std::move(connection).error(),
                                    fmt::format("Failed to connect to link repository {}", partition.to_string())));
    }
    LinkedGroup group;
    group.repository = repository;
    group.state = state;
    group.partition = partition;
    group.links = std::move(entries);
    group.linked_context = std::move(linked_context);
    group.connection = std::move(*connection);
    group.name = name;
    group.category = category;
    group.id = id;
    group.current_branch = current_branch;
    tasks.spawn(vorn_base::runtime::runtime(), create_in_linked_repository(std::move(group)), pa::Locals::current());
  }
  std::optional<BranchError> failure;
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    // Only the first failure in order of completion is kept. The loop still joins the rest, so no
    // task is working on the shared state when it is examined or committed below.
    if (failure) continue;
    if (!*joined) {
      failure = BranchError::internal("Task failed");
    } else if (!**joined) {
      failure = std::move(**joined).error();
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // Links without a branch of their own move no pin. If nothing else has marked the state dirty,
  // there is nothing to commit and start stands.
  if (!state->is_dirty()) co_return start;
  auto committing = commit_repinned(repository, state, id, start);
  co_return co_await std::move(committing);
}

// Connects to the revision service first, so a failed connection is reported apart from a failed
// deletion.
BranchResult<void> delete_remote_branch(protocol::SharedConnection connection, Context branch_id) {
  auto getting = connection->revision();
  auto service = co_await std::move(getting);
  if (!service)
    co_return std::unexpected(fwd(std::move(service).error(), "Failed to connect to remote revision service"));
  auto deleting = (*service)->branch_delete(branch_id);
  auto deleted = co_await std::move(deleting);
  if (deleted) co_return std::expected<void, BranchError>{};
  // A general NotFound is replaced by BranchNotFound carrying the id, which lets callers tell an
  // absent branch from other failures; those are passed on with their own error and added context.
  if (deleted.error().is<leaf::NotFound>()) {
    co_return std::unexpected(
        fwd(BranchError(leaf::BranchNotFound{branch_id.to_string()}), "branch missing on remote"));
  }
  co_return std::unexpected(fwd(std::move(deleted).error(), "Failed to delete branch on remote"));
}

}  // namespace vorn_revision::branch
