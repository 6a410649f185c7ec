// Added links: the linked repository's pinned tree cloned below the link,
// and the staged State's link registry kept in step with staged links.
#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/clone.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::fs::realize {

namespace {

using revision::sync::forwarded;
using vorn_base::log::Level;

constexpr const char* kLinkTarget = "vorn_revision::fs::realize";

}  // namespace

// Runs in three stages: connect the linked repository, load the State that the link pins, then
// clone from node.child downwards. The node's address serves two purposes: partition_of turns its
// context into the linked repository's id, and its hash is the revision to load. A failure in one
// stage returns before the next begins, so no cloning starts until the pinned State has loaded.
SyncResult<void> clone_added_link(SharedContext repository, SharedOperation operation, node::Node node,
                                  RelativePath path) {
  // Checked first, so a refused path costs neither a repository context nor a connection.
  if (auto checked = check_path(path); !checked) co_return std::unexpected(std::move(checked).error());
  const auto linked_id = partition_of(node.address.context);
  auto deriving = repository->to_link_context(linked_id);
  SharedContext linked = co_await std::move(deriving);
  // A linked repository without a remote is cloned from the local stores; a
  // remote that is configured but refuses ends the clone.
  auto connecting = linked->remote();
  auto connected = co_await std::move(connecting);
  if (!connected && !connected.error().is<vorn_base::error::NoRemote>()) {
    co_return std::unexpected(forwarded(std::move(connected).error(), "Failed to connect to link remote"));
  }
  // After a NoRemote error there is no value in connected, so the dereference has to stay behind
  // this test.
  if (connected) {
    auto pending11 = (*connected)->ensure_storage_connected();
    auto storage = co_await std::move(pending11);
    if (!storage) co_return std::unexpected(forwarded(std::move(storage).error(), "Failed to connect to link remote"));
  }
  // The hash is a revision of the linked repository, hence the load through linked and not through
  // repository.
  auto loading = state::State::deserialize(linked, node.address.hash);
  auto pinned = co_await std::move(loading);
  if (!pinned) {
    co_return std::unexpected(forwarded(std::move(pinned).error(),
                                        fmt::format("Failed to deserialize state {}", node.address.hash.to_string())));
  }
  repository::clone::CloneContext context{linked, *pinned, operation,
                                          std::make_shared<const repository::clone::CloneOptions>(),
                                          repository::clone::CloneStats::make()};
  // Without a filter the states keep their default value. With one, they are worked out for the
  // link's own path, where the cloned tree begins.
  filter::FilterStates states;
  if (linked->filter) states = linked->filter->exclusion_states(path);
  auto cloning = repository::clone::clone_node(context, immutable::resolve_session(linked), path, node.child, states);
  auto cloned = co_await std::move(cloning);
  if (!cloned) co_return std::unexpected(forwarded(std::move(cloned).error(), "Failed to sync link"));
  co_return std::expected<void, SyncError>();
}

// Brings the staged registry to one of three results for this link: left alone, updated, or added.
// Entries are looked up by linked repository and staged node id together, and the order matters:
// an entry under a former repository goes first, then the current one is sought, and only a
// missing or outdated entry leads to the incoming State being consulted.
SyncResult<void> stage_link_registry_entry(node::Node node, uint32_t id, SharedContext repository, SharedState staged,
                                           const NodeChange& change) {
  const auto linked = partition_of(node.address.context);
  const auto revision = node.address.hash;
  const std::string path = change.path().to_string();
  // Applies only if the node was a link before the change. When a link moves from repository A to
  // B, the lookup below asks for B and would not find A's entry, which would then stay in the
  // registry beside the new one.
  if ((change.from.flags & node::NodeFlags::Link) != 0) {
    const auto old = partition_of(change.from.address.context);
    if (old != linked) {
      VORN_LOG(Level::Detail, kLinkTarget, "Link at {} moves from repository {} to {}", path, old.to_string(),
               linked.to_string());
      auto removing = staged->link_remove(repository, old, id);
      (void)co_await std::move(removing);
    }
  }
  auto finding = staged->link_find(repository, linked, id);
  auto existing = co_await std::move(finding);
  // An entry already at the wanted revision is kept as it stands, branch and flags included, so
  // staging the same link twice changes nothing the second time.
  if (existing && existing->revision == revision) co_return std::expected<void, SyncError>();
  std::optional<state::LinkReference> incoming;
  std::string incoming_error;
  // The incoming State is searched with its own node id, change.to.mapping.node, because id
  // belongs to the staged State. A failed search is not fatal: its text is kept for the warning
  // further down.
  if (change.to.mapping.state) {
    auto looking = change.to.mapping.state->link_find(change.to.mapping.repository, linked, change.to.mapping.node);
    auto found = co_await std::move(looking);
    if (found)
      incoming = *found;
    else
      incoming_error = found.error().to_string();
  }
  if (existing) {
    // The incoming branch wins. Without one the entry keeps the branch it has, and only its
    // revision moves.
    const auto branch = incoming ? incoming->branch : existing->branch;
    VORN_LOG(Level::Detail, kLinkTarget, "Moving link {} at {} to revision {} branch {}", linked.to_string(), path,
             revision.to_string(), branch.to_string());
    auto updating = staged->link_update(repository, linked, id, revision, branch);
    if (auto done = co_await std::move(updating); !done) {
      co_return std::unexpected(
          forwarded(std::move(done).error(),
                    fmt::format("Failed to update link {} at {} in the link registry", linked.to_string(), path)));
    }
    co_return std::expected<void, SyncError>();
  }
  // These defaults are what gets stored when there is no incoming entry; the link is still added,
  // with a warning.
  vorn_base::types::Partition branch;
  uint32_t flags = 0;
  if (!incoming) {
    VORN_LOG(Level::Warn, kLinkTarget,
             "Incoming state has no link registry entry for link {} at {}: {}. Tracking the parent branch",
             linked.to_string(), path, incoming_error);
  } else {
    branch = incoming->branch;
    flags = incoming->flags;
  }
  VORN_LOG(Level::Detail, kLinkTarget, "Adding link {} at {} to the link registry, node {} revision {} branch {}",
           linked.to_string(), path, id, revision.to_string(), branch.to_string());
  auto adding = staged->link_add(repository, linked, branch, revision, id, flags);
  if (auto done = co_await std::move(adding); !done) {
    co_return std::unexpected(
        forwarded(std::move(done).error(),
                  fmt::format("Failed to add link {} at {} to the link registry", linked.to_string(), path)));
  }
  co_return std::expected<void, SyncError>();
}

}  // namespace vorn_revision::fs::realize
