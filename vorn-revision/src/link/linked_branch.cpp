// Branches made in linked repositories: after a merge brings links that
// follow the branch they sit on, and when a branch is created with its links.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/link/merge.h"
#include "vorn-revision/src/link/support.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::link {

namespace {

using support::to_link_error;
using vorn_base::log::Level;
using vorn_base::types::BranchPoint;

// The bytes are copied unchanged, so repositories and branches go into the event payload as the
// same plain id type.
event::Id16 id16(const std::array<uint8_t, 16>& bytes) {
  event::Id16 id;
  id.bytes = bytes;
  return id;
}

// Without an execution context this answers false, so the run counts as a real one.
bool dry_run() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

// A link new to the merged state: its entry and its path there.
using Candidate = std::pair<LinkReference, std::string>;

// Resolves the entry's path in the merged state and answers empty when the current state already
// had a link to the same repository at that path. With a null current state there is nothing to
// compare, so the entry counts as new.
LinkResult<std::optional<Candidate>> new_link(SharedContext context, SharedState merged_state,
                                              SharedState current_state, LinkReference entry) {
  auto naming = merged_state->node_path(context, entry.node);
  auto named = co_await std::move(naming);
  if (!named) co_return std::unexpected(to_link_error(std::move(named).error(), "Failed resolving link node path"));
  std::string path = std::move(*named);
  if (!current_state) co_return std::optional<Candidate>(std::pair(entry, std::move(path)));
  auto looking = link_node_at_path(current_state, context, path);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked).error());
  // Only the repository is compared, not the pin. A link whose pin went from 0xa0 to 0xa1 is not
  // new, but one whose path held repository 0x33 and now holds 0x32 is.
  if (*looked && partition_of((*looked)->second.address.context) == entry.repository) {
    co_return std::optional<Candidate>();
  }
  co_return std::optional<Candidate>(std::pair(entry, std::move(path)));
}

// The join wants a result it can fail with; a group's own failure is part
// of its value, so this never does.
LinkResult<MergedLinkBranch> merged_link_branch(SharedContext context,
                                                std::pair<Partition, std::vector<LinkReference>> group,
                                                std::string name, std::string category, Context branch,
                                                Context parent_branch) {
  auto creating = create_merged_link_branch(std::move(context), std::move(group), std::move(name), std::move(category),
                                            branch, parent_branch);
  co_return co_await std::move(creating);
}

// The rollback's deletion; a failure is only logged.
boost::asio::awaitable<void> remove_created_branch(const MergedLinkBranch& group, Context branch) {
  // The group must hold a result, since it is dereferenced unchecked; the rollback skips failed
  // groups before calling this. The connection kept from the creation is used again here.
  auto deleting = branch::delete_remote_branch(group.result->first, branch);
  auto deleted = co_await std::move(deleting);
  if (deleted) co_return;
  VORN_LOG(Level::Warn, kLogTarget, "Failed to remove branch {} from linked repository {}: {}", branch.to_string(),
           group.partition.to_string(), deleted.error().to_string());
}

}  // namespace

// Gives the branch to each linked repository that the merge newly brought in, as one unit: links
// are filtered, grouped by repository, and one branch is made per group. If a group fails, the
// branches made for the others are removed and no event is sent.
LinkResult<void> create_branches_for_merged_links(SharedContext context, SharedState merged_state,
                                                  SharedState current_state, Context branch, Context parent_branch) {
  auto listing = merged_state->link_list(context);
  auto links = co_await std::move(listing);
  if (!links) co_return std::unexpected(to_link_error(std::move(links).error(), "Failed to list links"));
  std::vector<LinkReference> following;
  for (const LinkReference& entry : *links) {
    // A zero branch marks a link that follows the branch it sits on. A link with a branch of its
    // own drops out here, before its path is resolved.
    if (entry.branch.is_zero()) following.push_back(entry);
  }
  auto check = [context, merged_state, current_state](LinkReference entry) {
    return new_link(context, merged_state, current_state, entry);
  };
  auto checking = try_join_links(std::move(following), std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  std::vector<Candidate> candidates;
  for (auto& found : *checked) {
    if (found) candidates.push_back(std::move(*found));
  }
  // Returning before the metadata is read means a merge without new links needs neither the
  // branch's name nor a connection.
  if (candidates.empty()) co_return std::expected<void, LinkError>{};

  auto describing = branch::metadata(context, branch);
  auto described = co_await std::move(describing);
  if (!described)
    co_return std::unexpected(to_link_error(std::move(described).error(), "Failed getting branch metadata"));
  auto named = branch::name(*described);
  if (!named) co_return std::unexpected(to_link_error(std::move(named).error(), "Failed getting branch metadata"));
  // The category is optional and becomes empty when absent, while a missing name above ends the
  // run.
  auto kind = branch::category(*described);
  std::string category = kind ? std::move(*kind) : std::string();

  std::vector<LinkReference> entries;
  for (const auto& candidate : candidates) entries.push_back(candidate.first);
  // The groups can leave out a candidate: a link with LINK_DISABLE_AUTO_FOLLOW and no branch of
  // its own passes the filters above, yet the tests expect no branch for it. With no groups left,
  // nothing is created and the run succeeds.
  auto groups = auto_following_mounts(entries);
  std::string name = std::move(*named);
  // Name and category are copied for each group, because every creation needs its own.
  auto create = [context, name, category, branch, parent_branch](std::pair<Partition, std::vector<LinkReference>> g) {
    return merged_link_branch(context, std::move(g), name, category, branch, parent_branch);
  };
  auto creating = try_join_links(std::move(groups), std::move(create));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created).error());

  // A group's failure arrives here as a value, so the outcomes of the other groups are still at
  // hand. Had it failed the join, the rollback would not know what to delete.
  auto failed = std::find_if(created->begin(), created->end(), [](const MergedLinkBranch& g) { return !g.result; });
  if (failed != created->end()) {
    // Only what this run created goes; a dry run created nothing.
    if (!dry_run()) {
      for (const MergedLinkBranch& group : *created) {
        if (!group.result || group.result->second.kind != LinkBranchOutcomeKind::Created) continue;
        auto removing = remove_created_branch(group, branch);
        co_await std::move(removing);
      }
    }
    // When several groups failed, the caller gets the error of the first in the list.
    co_return std::unexpected(std::move(failed->result).error());
  }

  // Every group has a result from here on. Events wait until this point so that a run which is
  // rolled back reports nothing.
  for (const MergedLinkBranch& group : *created) {
    const LinkBranchOutcome& outcome = group.result->second;
    for (const auto& [entry, path] : candidates) {
      // The event needs the path, which only the candidates hold, so each is matched to its group
      // by node and repository. Two links into one repository give two events with the same hash
      // and kind.
      const bool in_group = std::any_of(group.links.begin(), group.links.end(), [&](const LinkReference& link) {
        return link.node == entry.node && link.repository == entry.repository;
      });
      if (!in_group) continue;
      report_branch_outcome(path, group.partition, branch, outcome.hash, static_cast<uint8_t>(outcome.kind));
    }
  }
  co_return std::expected<void, LinkError>{};
}

// Failures are stored in the answer's result instead of being returned as errors. On success the
// connection is kept beside the outcome, so that a rollback can reach the same repository.
boost::asio::awaitable<MergedLinkBranch> create_merged_link_branch(
    SharedContext context, std::pair<Partition, std::vector<LinkReference>> group, std::string name,
    std::string category, Context branch, Context parent_branch) {
  // This error is a placeholder; each return below replaces it first.
  MergedLinkBranch answer{group.first, std::move(group.second), std::unexpected(LinkError::internal("not run"))};
  auto deriving = context->to_link_context(answer.partition);
  SharedContext linked_context = co_await std::move(deriving);
  auto connecting = linked_context->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) {
    answer.result =
        std::unexpected(to_link_error(std::move(connection).error(), "Failed to connect to link repository"));
    co_return answer;
  }
  // The group must not be empty. Its first link decides the start for the whole repository: with
  // pins 0xa1 and 0xa3 in that order, the branch starts at 0xa1.
  const LinkReference& first = answer.links.front();
  const Context parent = first.branch.is_zero() ? parent_branch : context_of(first.branch);
  auto creating =
      create_branch(std::move(name), std::move(category), linked_context, *connection, branch, parent, first.revision);
  auto created = co_await std::move(creating);
  if (!created) {
    answer.result = std::unexpected(std::move(created).error());
    co_return answer;
  }
  answer.result = std::pair(std::move(*connection), *created);
  co_return answer;
}

// Looks for the branch by id first, then checks whether the name is free, and only then creates.
// An id already present is a success of kind Existed, so a repeated run does not fail on it.
LinkResult<LinkBranchOutcome> create_branch(std::string name, std::string category, SharedContext linked_context,
                                            protocol::SharedConnection connection, Context branch,
                                            Context parent_branch, Hash revision) {
  VORN_LOG(Level::Detail, kLogTarget, "Creating link branch {} for link id {} at revision {}", name,
           linked_context->repository_id.to_string(), revision.to_string());
  auto asking = runtime::execution_context()->user_id();
  std::string creator = co_await std::move(asking);
  // The new branch has a single branch point: the given revision on the parent branch.
  std::vector<BranchPoint> points(1);
  points[0].branch = parent_branch;
  points[0].revision = revision;

  // This comes before the lookup, so a lost connection fails a dry run as well.
  auto getting = connection->revision();
  auto service = co_await std::move(getting);
  if (!service) co_return std::unexpected(to_link_error(std::move(service).error(), "Not connected"));

  // A lookup that fails, or a deleted branch, counts as no branch.
  auto querying = branch::load_remote(connection, linked_context->repository_id, branch);
  auto existing = co_await std::move(querying);
  if (existing && !existing->deleted) {
    LinkBranchOutcome outcome;
    outcome.kind = LinkBranchOutcomeKind::Existed;
    // The hash is the branch's own head, which can differ from the link's pin.
    outcome.hash = existing->latest;
    co_return outcome;
  }

  std::string final_name = name;
  // Names are checked apart from ids, since another branch may hold this one. "feature" then
  // becomes "feature-" plus the branch id; a lookup that fails counts as a free name.
  auto resolving = branch::load_name_to_id(linked_context, name);
  auto taken = co_await std::move(resolving);
  if (taken) {
    VORN_LOG(Level::Detail, kLogTarget, "Link branch with name {} already exists, appending branch ID", name);
    final_name = fmt::format("{}-{}", name, branch.to_string());
  }

  LinkBranchOutcome outcome;
  outcome.kind = LinkBranchOutcomeKind::Created;
  // A dry run does the same lookups and stops just before the write. It reports the pin, where the
  // new branch would have started.
  if (dry_run()) {
    outcome.hash = revision;
    co_return outcome;
  }
  auto creating = (*service)->branch_create(branch, std::move(final_name), std::move(category), std::move(creator),
                                            std::move(points));
  auto created = co_await std::move(creating);
  if (!created)
    co_return std::unexpected(
        to_link_error(std::move(created).error(), "Failed to create branch in linked repository"));
  outcome.hash = *created;
  co_return outcome;
}

// The kind travels as a plain number; the tests expect 0 for a created branch and 1 for one that
// existed.
void report_branch_outcome(std::string_view link_path, Partition repository, Context branch, Hash hash, uint8_t kind) {
  event::VornLinkBranchCreateEventData payload;
  payload.f0 = event_link_path(link_path);
  payload.f1 = id16(repository.bytes);
  payload.f2 = id16(branch.bytes);
  payload.f3 = hash;
  payload.f4 = kind;
  event::VornEvent::make<kLinkBranchCreateEvent>(std::move(payload)).send();
}

// An empty path means the root and is sent as "/"; others go out unchanged.
interface::VornString event_link_path(std::string_view link_path) {
  return interface::VornString::from_bytes(link_path.empty() ? std::string_view("/") : link_path);
}

}  // namespace vorn_revision::link
