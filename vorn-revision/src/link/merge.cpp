// Links in a branch merge: the pin and mount each link takes, staging the
// plan, and the two questions a merge asks about a linked repository.
#include "vorn-revision/src/link/merge.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/diff3.h"
#include "vorn-revision/src/link/support.h"

namespace vorn_revision::link {

namespace {

using support::to_link_error;
using util::path::RelativePath;
using vorn_base::log::Level;

// Folds byte by byte. The lambda takes `unsigned char` because `std::tolower` is undefined for a
// negative value other than EOF, which a plain `char` above 0x7f can be.
std::string lower(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Two mounts that differ in letter case only count as the same one, so "a" against "A" is neither
// a moved mount nor a conflict; the later choice is then about the pin alone.
bool same_mount(const RelativePath& a, const RelativePath& b) { return lower(a.as_str()) == lower(b.as_str()); }

std::string printed_path(const RelativePath& path) { return path.is_root() ? "/" : std::string(path.as_str()); }

// The conflict texts name commands of the command-line tool; they are kept
// as that tool prints them.
LinkError mount_conflict(const std::string& path, const RelativePath& ours, const RelativePath& theirs) {
  // `{0}` stands for the link path in all three places, so the commands in the text can be run as
  // printed.
  return LinkError::internal(fmt::format(
      "Link mount conflict at {0}: this branch mounts {1}, the merged branch mounts {2}. Resolving a link mount "
      "conflict in place is not supported yet. Set the mount you want with `vorn link remove {0}` and `vorn link add "
      "{0} <repository> <source path>`, commit, and merge again",
      path, printed_path(ours), printed_path(theirs)));
}

// `reason` goes into the parentheses and tells the two callers apart: "add/add, no common base"
// when the base has no such link, "flag change" when base, ours and theirs hold three different
// pins.
LinkError pin_conflict(const std::string& path, std::string_view reason, const Hash& ours, const Hash& theirs) {
  return LinkError::internal(fmt::format(
      "Link pin conflict at {0} ({1}): this branch pins {2}, the merged branch pins {3}. Resolving a link pin "
      "conflict in place is not supported yet. Set the row you want with `vorn link update {0} --pin <revision>`, "
      "commit, and merge again",
      path, reason, ours.to_string(), theirs.to_string()));
}

// Raised when our pin stays but the merged branch's mount has to be carried over: the path must
// then exist in our revision, and the lookup there gave no node.
LinkError missing_mount_conflict(const std::string& path, const RelativePath& theirs) {
  return LinkError::internal(
      fmt::format("Link mount conflict at {0}: the merged branch mounts {1}, which the revision this branch pins does "
                  "not hold. Pin the link where it does with `vorn link update {0} --pin <revision>`, commit, and "
                  "merge again",
                  path, printed_path(theirs)));
}

// The arguments are taken by value because a coroutine keeps its own copy of them in its frame; a
// reference could outlive what it refers to while the load is suspended.
LinkResult<SharedState> load_pinned(SharedContext linked_context, Hash pin) {
  auto loading = state::State::deserialize(linked_context, pin);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(to_link_error(std::move(loaded).error(), "Failed deserializing state"));
  co_return std::move(*loaded);
}

// Turns the node id a link exposes into its path inside the linked repository. State and id come
// as one pair because `try_join_links` hands a single item to its callable.
LinkResult<RelativePath> exposed_path(SharedContext linked_context, std::pair<SharedState, uint32_t> pinned) {
  auto sourcing = link_source_path(pinned.first, linked_context, pinned.second);
  auto source = co_await std::move(sourcing);
  if (!source)
    co_return std::unexpected(to_link_error(std::move(source).error(), "Failed resolving the subtree a link exposes"));
  co_return std::move(*source);
}

// A mount that differs between the two sides: our pinned State and both
// source paths.
struct MountChange {
  SharedState our_state;
  RelativePath ours;
  RelativePath theirs;
};

// A link stores its mount as a node id of the pinned State, and ids of two different revisions
// cannot be compared. So both pinned States are loaded, each id is resolved to a path, and the
// paths are compared. The answer is empty when they agree.
LinkResult<std::optional<MountChange>> compare_mounts(SharedContext linked_context, const node::Node& our_node,
                                                      const node::Node& their_node) {
  std::vector<Hash> pins{our_node.address.hash};
  // With equal pins one State is loaded, and `front()` and `back()` below are then the same
  // handle. The list holds at least our pin, so neither call meets an empty vector.
  if (their_node.address.hash != our_node.address.hash) pins.push_back(their_node.address.hash);
  auto load = [linked_context](Hash pin) { return load_pinned(linked_context, pin); };
  auto loading = try_join_links(std::move(pins), std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  SharedState ours = loaded->front();
  SharedState theirs = loaded->back();

  // Ours goes first and theirs second. The join returns results in item order, so index 0 of
  // `sources` is our path and index 1 theirs; swapping these lines would swap the sides of every
  // mount decision.
  std::vector<std::pair<SharedState, uint32_t>> roots;
  roots.emplace_back(ours, our_node.child);
  roots.emplace_back(theirs, their_node.child);
  auto source = [linked_context](std::pair<SharedState, uint32_t> root) {
    return exposed_path(linked_context, std::move(root));
  };
  auto sourcing = try_join_links(std::move(roots), std::move(source));
  auto sources = co_await std::move(sourcing);
  if (!sources) co_return std::unexpected(std::move(sources).error());
  if (same_mount((*sources)[0], (*sources)[1])) co_return std::optional<MountChange>();
  // Our State travels with the two paths because the classification may have to find their mount
  // inside it, when our pin is the one that stays.
  MountChange change{std::move(ours), std::move((*sources)[0]), std::move((*sources)[1])};
  co_return std::optional<MountChange>(std::move(change));
}

}  // namespace

// Walks the registry of `ours` only, so a link that exists just on the merged side gets no plan
// here. Each entry is classified on its own, several at a time, and the empty answers are then
// dropped.
LinkResult<std::vector<PlannedLinkPin>> classify_link_pins(SharedContext context, SharedState ours, SharedState theirs,
                                                           std::vector<uint32_t> owned_nodes, SharedState base) {
  auto listing = ours->link_list(context);
  auto links = co_await std::move(listing);
  if (!links) co_return std::unexpected(to_link_error(std::move(links).error(), "Failed to list links"));
  // This is an ordinary function that returns the coroutine's awaitable, with its captures copied
  // into the call. A running classification therefore does not refer back to the closure.
  auto classify = [context, ours, theirs, owned_nodes, base](LinkReference entry) {
    return classify_link_pin(context, ours, theirs, owned_nodes, base, entry);
  };
  auto joining = try_join_links(std::move(*links), std::move(classify));
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(std::move(joined).error());
  std::vector<PlannedLinkPin> plan;
  for (auto& planned : *joined) {
    if (planned) plan.push_back(std::move(*planned));
  }
  co_return plan;
}

// Leaves early where nothing can change, then settles the mount, then the pin, and builds the plan
// from both. The two are independent: a link can take their mount and keep our pin, or the
// reverse.
LinkResult<std::optional<PlannedLinkPin>> classify_link_pin(SharedContext context, SharedState ours, SharedState theirs,
                                                            std::vector<uint32_t> owned_nodes, SharedState base,
                                                            LinkReference entry) {
  using Answer = std::optional<PlannedLinkPin>;
  // Node ids belong to one State, so the link is matched in `theirs` and `base` by its path, not
  // by `entry.node`.
  auto naming = ours->node_path(context, entry.node);
  auto named = co_await std::move(naming);
  if (!named) co_return std::unexpected(to_link_error(std::move(named).error(), "Failed resolving link node path"));
  const std::string path = std::move(*named);
  auto reading = ours->node(context, entry.node);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(to_link_error(std::move(read).error(), "Failed deserializing state"));
  const node::Node link_node = *read;

  auto looking = link_node_at_path(theirs, context, path);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked).error());
  if (!*looked) co_return Answer();
  const uint32_t their_id = (*looked)->first;
  const node::Node their_node = (*looked)->second;
  const Partition partition = partition_of(link_node.address.context);
  if (partition_of(their_node.address.context) != partition) {
    VORN_LOG(Level::Detail, kLogTarget, "Link {} points at another repository on the incoming side", path);
    co_return Answer();
  }
  const Hash our_pin = link_node.address.hash;
  const Hash their_pin = their_node.address.hash;
  const bool both_links = link_node.is_link() && their_node.is_link();
  // The `child` ids are compared only once the pins are equal, as they then name nodes of the same
  // State. With different pins equal ids would prove nothing.
  if (our_pin == their_pin && link_node.is_link() == their_node.is_link() &&
      (!both_links || link_node.child == their_node.child)) {
    co_return Answer();
  }

  // Stays empty in two cases that are treated differently below: without a common base, and with a
  // base that has no link at this path. `base` itself tells them apart.
  std::optional<node::Node> base_node;
  if (base) {
    auto base_looking = link_node_at_path(base, context, path);
    auto base_looked = co_await std::move(base_looking);
    if (!base_looked) co_return std::unexpected(std::move(base_looked).error());
    if (*base_looked) base_node = (*base_looked)->second;
  }
  // The merged branch left the link as the base had it.
  if (base_node && base_node->address == their_node.address && base_node->child == their_node.child) co_return Answer();

  auto deriving = context->to_link_context(partition);
  SharedContext linked_context = co_await std::move(deriving);

  std::optional<MountChange> mount;
  // A child of 0 on both sides exposes the root in either revision, so the mounts agree even when
  // the pins differ and no linked State has to be loaded.
  const bool whole_repositories = both_links && link_node.child == 0 && their_node.child == 0;
  // When the filter turns the repository down, its States are not loaded and `mount` stays empty;
  // the pin is still decided below, from the hashes alone.
  const bool authorized = !context->repository_filter || (*context->repository_filter)(partition);
  if (!whole_repositories && authorized) {
    auto comparing = compare_mounts(linked_context, link_node, their_node);
    auto compared = co_await std::move(comparing);
    if (!compared) co_return std::unexpected(std::move(compared).error());
    mount = std::move(*compared);
  }

  // Three-way choice for the mount. With base a, ours a, theirs b, their b is carried over; with
  // base a, ours b, theirs a, ours stays; with the root as base, ours a and theirs b, both moved
  // it and that is a conflict. Without a base their mount is taken.
  if (base && mount) {
    // A base without this link, or with a link to another repository here, gives no earlier mount
    // to compare with, so neither side can be called the one that moved.
    if (!base_node || partition_of(base_node->address.context) != partition) {
      co_return std::unexpected(mount_conflict(path, mount->ours, mount->theirs));
    }
    auto sourcing = pinned_source_path(linked_context, *base_node);
    auto base_source = co_await std::move(sourcing);
    if (!base_source) {
      co_return std::unexpected(
          to_link_error(std::move(base_source).error(), "Failed resolving the subtree a link exposes"));
    }
    if (same_mount(*base_source, mount->ours)) {
      // The merged branch moved the mount: it is carried over.
    } else if (same_mount(*base_source, mount->theirs)) {
      mount.reset();  // only this branch moved it
    } else {
      co_return std::unexpected(mount_conflict(path, mount->ours, mount->theirs));
    }
  }

  const bool owned = std::find(owned_nodes.begin(), owned_nodes.end(), entry.node) != owned_nodes.end();
  // Ownership covers the pin only. An owned link whose mount moved goes on, and the `!owned` test
  // below keeps its pin as it is.
  if (owned && !mount) {
    VORN_LOG(Level::Detail, kLogTarget, "Link node {} pin is owned by its own merge, leaving it", entry.node);
    co_return Answer();
  }

  // Our own branch is the fallback, kept when the merged side's registry has no entry for its
  // node. The lookup uses `their_id`, as the registry of `theirs` knows its own node ids.
  Partition their_branch = entry.branch;
  auto finding = theirs->link_find(context, partition, their_id);
  auto found = co_await std::move(finding);
  if (found) their_branch = found->branch;

  bool take_theirs = false;
  // Three-way choice for the pin. With base p1, ours p1, theirs p2, their p2 is taken; with base
  // p1, ours p2, theirs p1, no branch matches and ours stays; with p1, p2, p3 it is a conflict.
  if (!owned && our_pin != their_pin) {
    const Hash* base_pin = base_node ? &base_node->address.hash : nullptr;
    if (their_branch.is_zero()) {
      VORN_LOG(Level::Detail, kLogTarget, "Link {} follows the parent branch, leaving its pin to its own merge", path);
    } else if (!base) {
      take_theirs = true;
    } else if (!base_pin) {
      co_return std::unexpected(pin_conflict(path, "add/add, no common base", our_pin, their_pin));
    } else if (*base_pin == our_pin) {
      take_theirs = true;
    } else if (*base_pin != their_pin) {
      co_return std::unexpected(pin_conflict(path, "flag change", our_pin, their_pin));
    }
  }

  PlannedLinkPin plan;
  plan.path = path;
  plan.node = link_node;
  plan.old_pin = our_pin;
  // `their_node.child` is an id in the State at their pin. That is the State being pinned here, so
  // it can serve as `new_root` without a lookup.
  if (take_theirs) {
    plan.new_pin = their_pin;
    plan.branch = their_branch;
    if (mount) {
      plan.source_path = mount->theirs;
      plan.new_root = their_node.child;
    }
    co_return Answer(std::move(plan));
  }
  if (!mount) co_return Answer();
  plan.new_pin = our_pin;
  plan.branch = entry.branch;
  plan.source_path = mount->theirs;
  // Equal pins mean one and the same State, so their node id holds on our side too.
  if (our_pin == their_pin) {
    plan.new_root = their_node.child;
    co_return Answer(std::move(plan));
  }
  // Their mount inside the revision this branch keeps pinned.
  auto rooting = mount->our_state->find_node_link(linked_context, std::string(mount->theirs.as_str()));
  auto rooted = co_await std::move(rooting);
  if (!rooted || rooted->node == node::NO_NODE) co_return std::unexpected(missing_mount_conflict(path, mount->theirs));
  // Their own id belongs to another revision and could name an unrelated node in ours, hence the
  // lookup by path and the id found there.
  plan.new_root = rooted->node;
  co_return Answer(std::move(plan));
}

// Each plan writes to the same `staged_state`, so they run one by one and not through the bounded
// join.
LinkResult<std::vector<CarriedLinkPin>> apply_link_pins(std::vector<PlannedLinkPin> plans, SharedContext context,
                                                        SharedState staged_state, bool no_realize) {
  std::vector<CarriedLinkPin> carried;
  for (PlannedLinkPin& plan : plans) {
    auto parsed = RelativePath::new_from_initial_path(plan.path);
    if (!parsed) co_return std::unexpected(LinkError(leaf::InvalidPath{plan.path}));
    auto deriving = context->to_link_context(partition_of(plan.node.address.context));
    SharedContext linked_context = co_await std::move(deriving);
    if (plan.old_pin != plan.new_pin) {
      VORN_LOG(Level::Info, kLogTarget, "Link {} pin {} -> {} from merged branch", plan.path, plan.old_pin.to_string(),
               plan.new_pin.to_string());
    }
    if (plan.source_path) {
      VORN_LOG(Level::Info, kLogTarget, "Link {} exposes {} from the merged branch", plan.path,
               printed_path(*plan.source_path));
    }
    // The hint must be absent, not 0, when the mount does not change: `new_root` defaults to 0,
    // which would read as the repository root. Without a hint the staging finds the old mount
    // again in the new pin.
    std::optional<uint32_t> root_hint;
    if (plan.source_path) root_hint = plan.new_root;
    auto staging = stage_link_pin(root_hint, context, staged_state, linked_context, std::move(*parsed), plan.node,
                                  plan.old_pin, plan.new_pin, plan.branch, no_realize);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    CarriedLinkPin pin;
    pin.path = plan.path;
    pin.old_pin = plan.old_pin;
    pin.new_pin = plan.new_pin;
    carried.push_back(std::move(pin));
  }
  co_return carried;
}

boost::asio::awaitable<LinkMergeEligibility> check_link_merge_eligible(Context branch, SharedContext linked_context,
                                                                       LinkReference link) {
  // Tested before the remote is asked for, so a link that does not follow its branch costs no
  // network request.
  if ((link.flags & state::LINK_DISABLE_AUTO_FOLLOW) != 0) co_return LinkMergeEligibility::AutoFollowDisabled;
  auto connecting = linked_context->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return LinkMergeEligibility::Unreachable;
  auto asking = branch::load_remote_latest(*connection, linked_context->repository_id, branch);
  auto latest = co_await std::move(asking);
  co_return latest ? LinkMergeEligibility::Eligible : LinkMergeEligibility::Unreachable;
}

boost::asio::awaitable<bool> link_has_content_divergence(SharedContext linked_context, Context source_branch,
                                                         Hash source_revision, Context current_branch,
                                                         Hash current_revision) {
  vorn_base::types::BranchPoint source;
  source.branch = source_branch;
  source.revision = source_revision;
  vorn_base::types::BranchPoint current;
  current.branch = current_branch;
  current.revision = current_revision;
  auto diffing = branch::diff3_collect(linked_context, source, current, std::nullopt, /*include_matched=*/false,
                                       /*auto_resolve=*/false);
  auto diffed = co_await std::move(diffing);
  // Either list alone is enough: a merge in the linked repository is needed for a conflict as much
  // as for a plain change.
  if (diffed) co_return !diffed->changes.empty() || !diffed->conflicts.empty();
  VORN_LOG(Level::Warn, kLogTarget,
           "link_has_content_divergence: diff3 failed for repo {}, source revision {} on branch {}, current revision "
           "{} on branch {}. Assuming divergence. Cause: {}",
           linked_context->repository_id.to_string(), source_revision.to_string(), source_branch.to_string(),
           current_revision.to_string(), current_branch.to_string(), diffed.error().to_string());
  // Answering `false` would claim that both sides agree, which a failed diff has not shown.
  co_return true;
}

}  // namespace vorn_revision::link
