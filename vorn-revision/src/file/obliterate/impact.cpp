#include "vorn-revision/src/file/obliterate/impact.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/store/remote.h"
#include "vorn-storage/src/defragment.h"

namespace vorn_revision::file::obliterate::impact {

namespace {

namespace pa = platform::async;
using repository::context::SharedContext;
using state::SharedState;
using state::State;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::FragmentReference;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

template <class T>
using Result = std::expected<T, ObliterateError>;

void warning(std::string_view text) { vorn_base::log::dispatch_log(Level::Warn, kLogTarget, text); }

template <class E>
ObliterateError impact_error(E&& error, std::string_view context) {
  return forward_error_any<ObliterateError>(std::forward<E>(error), context);
}

struct ImpactBudget {
  uint64_t snapshot_steps = kSnapshotSteps;
  uint64_t fragment_steps = kFragmentSteps;
};

Result<void> spend(uint64_t& counter) {
  if (counter == 0) return std::unexpected(ObliterateError::internal("obliteration impact check limit reached"));
  counter -= 1;
  return {};
}

using AddressSet = std::set<Address>;

// The target and everything its fragment lists reach; what was built stays in `set` on failure.
boost::asio::awaitable<Result<void>> deletion_set(SharedContext context, Address target, ImpactBudget& budget,
                                                  AddressSet& set) {
  std::vector<std::pair<Address, uint32_t>> stack{{target, 0}};
  while (!stack.empty()) {
    auto [address, depth] = stack.back();
    stack.pop_back();
    if (set.count(address) != 0) continue;
    set.insert(address);
    auto spent = spend(budget.fragment_steps);
    if (!spent) co_return std::unexpected(std::move(spent).error());
    if (depth >= kDepthLimit)
      co_return std::unexpected(ObliterateError::internal("fragment dependency depth limit reached"));
    auto listing = children(context, address);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    for (const Address& child : *listed) {
      if (stack.size() >= budget.fragment_steps) {
        co_return std::unexpected(ObliterateError::internal("fragment dependency limit reached"));
      }
      stack.emplace_back(child, depth + 1);
    }
  }
  co_return Result<void>{};
}

// Whether the content reaches anything of the deletion set.
boost::asio::awaitable<Result<bool>> content_affected(SharedContext context, Address start, const AddressSet& deletion,
                                                      ImpactBudget& budget) {
  std::vector<std::pair<Address, uint32_t>> stack{{start, 0}};
  AddressSet visited;
  while (!stack.empty()) {
    auto [address, depth] = stack.back();
    stack.pop_back();
    if (deletion.count(address) != 0) co_return true;
    if (visited.count(address) != 0) continue;
    visited.insert(address);
    auto spent = spend(budget.fragment_steps);
    if (!spent) co_return std::unexpected(std::move(spent).error());
    if (depth >= kDepthLimit)
      co_return std::unexpected(ObliterateError::internal("fragment dependency depth limit reached"));
    auto listing = children(context, address);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    for (const Address& child : *listed) {
      if (stack.size() >= budget.fragment_steps) {
        co_return std::unexpected(ObliterateError::internal("fragment dependency limit reached"));
      }
      stack.emplace_back(child, depth + 1);
    }
  }
  co_return false;
}

struct WalkItem {
  SharedContext context;
  SharedState state;
  uint32_t node = 0;
};

// Whether the revision's tree (links followed) needs content of the deletion set.
boost::asio::awaitable<Result<bool>> snapshot_affected(SharedContext side, Hash revision, Address target,
                                                       const AddressSet& deletion, ImpactBudget& budget) {
  auto loading = State::deserialize(side, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(impact_error(std::move(loaded).error(), "reading latest revision"));
  std::vector<WalkItem> stack;
  stack.push_back(WalkItem{side, std::move(*loaded), 0});
  std::set<std::tuple<vorn_base::types::Partition, Hash, uint32_t>> seen;
  std::map<Address, bool> content_cache;
  while (!stack.empty()) {
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    auto spent = spend(budget.snapshot_steps);
    if (!spent) co_return std::unexpected(std::move(spent).error());
    if (!seen.emplace(item.context->repository_id, item.state->revision(), item.node).second) continue;
    auto reading = item.state->node(item.context, item.node);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(impact_error(std::move(record).error(), "reading latest node"));
    const node::NodeFlags flags = record->node_flags();
    if (flags.contains(node::NodeFlags::Discarded) || flags.contains(node::NodeFlags::StagedDelete)) continue;
    if (record->is_file()) {
      if (!(item.context->repository_id == side->repository_id) || !(record->address.context == target.context) ||
          record->address.hash.is_zero()) {
        continue;
      }
      if (auto known = content_cache.find(record->address); known != content_cache.end()) {
        if (known->second) co_return true;
        continue;
      }
      auto walking = content_affected(item.context, record->address, deletion, budget);
      auto walked = co_await std::move(walking);
      if (!walked) co_return std::unexpected(std::move(walked).error());
      content_cache.emplace(record->address, *walked);
      if (*walked) co_return true;
      continue;
    }
    if (record->is_link()) {
      vorn_base::types::Partition linked_id;
      linked_id.bytes = record->address.context.bytes;
      auto linking = item.context->to_link_context(linked_id);
      SharedContext linked = co_await std::move(linking);
      auto opening = State::deserialize(linked, record->address.hash);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(impact_error(std::move(opened).error(), "reading linked revision"));
      stack.push_back(WalkItem{linked, std::move(*opened), record->child});
      continue;
    }
    auto iterating = state::StateNodeChildrenIterator::from_parent(item.state, item.context, *record, item.node);
    auto iterator = co_await std::move(iterating);
    if (!iterator) co_return std::unexpected(impact_error(std::move(iterator).error(), "reading latest children"));
    for (;;) {
      auto stepping = iterator->next();
      auto step = co_await std::move(stepping);
      if (!step) co_return std::unexpected(impact_error(std::move(step).error(), "reading latest child"));
      if (!*step) break;
      if (stack.size() >= budget.snapshot_steps) {
        co_return std::unexpected(ObliterateError::internal("snapshot dependency limit reached"));
      }
      stack.push_back(WalkItem{item.context, item.state, (*step)->first});
    }
  }
  co_return false;
}

// The remote stores reach the server through the repository's own
// connection, and through modules of it for the partitions of linked
// repositories.
boost::asio::awaitable<protocol::ConnectResult> connection_for(protocol::SharedConnection connection,
                                                               vorn_base::types::Partition own,
                                                               vorn_base::types::Partition partition) {
  if (partition == own) co_return connection;
  auto connecting = connection->connect_module(partition);
  co_return co_await std::move(connecting);
}

// What the remote stores' failure texts name as the server they reached.
constexpr const char* kServerLabel = "the repository's remote";

// A context without working tree whose stores are the remote's.
SharedContext server_context(const SharedContext& context, const protocol::SharedConnection& connection) {
  const vorn_base::types::Partition own = context->repository_id;
  protocol::RemoteConnections::PartitionConnector connector = [connection, own](std::string, std::string,
                                                                                vorn_base::types::Partition partition) {
    return connection_for(connection, own, partition);
  };
  auto immutable = std::make_shared<store::remote::RemoteImmutableStore>(kServerLabel, std::nullopt, connector);
  auto mutable_store = std::make_shared<store::remote::RemoteMutableStore>(kServerLabel, std::nullopt, connector);
  return std::make_shared<const repository::context::RepositoryContext>(
      repository::context::RepositoryContext::new_server_context(std::move(immutable), std::move(mutable_store), own));
}

boost::asio::awaitable<void> check_remote(SharedContext context, Address target, std::optional<TargetSet> exact) {
  auto connecting = context->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) {
    warning(fmt::format("Remote obliteration impact is unknown: {}. Only local branches can be checked.",
                        connection.error().to_string()));
    co_return;
  }
  auto listing = branch::list_remote_bounded(*connection, kBranchLimit);
  auto listed = co_await std::move(listing);
  if (!listed) {
    warning(fmt::format(
        "Could not list remote branches for obliteration impact: {}. Cloning or syncing affected revisions may fail "
        "after deletion.",
        listed.error().to_string()));
    co_return;
  }
  if (!*listed) {
    warning(
        "Remote branch impact check exceeded its limit; cloning or syncing affected revisions may fail after "
        "deletion.");
    co_return;
  }
  warning("Remote branch listing may omit unreadable branches. Obliteration impact for omitted branches is unknown.");
  BranchList branches;
  branches.reserve((*listed)->size());
  for (const auto& remote_branch : **listed) {
    if (remote_branch.latest.is_zero()) {
      warning(fmt::format(
          "Remote branch {} has no latest revision or its latest could not be read. Its obliteration impact is "
          "unknown.",
          remote_branch.id.to_string()));
    }
    branches.emplace_back(remote_branch.id, remote_branch.latest);
  }
  auto checking = check_branches_against(server_context(context, *connection), std::move(branches), target,
                                         std::move(exact), "remote");
  co_await std::move(checking);
}

boost::asio::awaitable<void> check_local(SharedContext context, Address target, std::optional<TargetSet> exact) {
  BranchList branches;
  auto listing =
      store::handles::ReadHandle(context->mutable_store).list(context->repository_id, branch::mutable_key_type("id"));
  auto listed = co_await std::move(listing);
  if (!listed) {
    auto error =
        forward_error_any<branch::BranchError>(std::move(listed).error(), "Failed to list branches from store");
    warning(fmt::format("Could not list local branches: {}. Local obliteration impact is unknown.", error.to_string()));
  } else {
    for (;;) {
      auto receiving = listed->recv();
      auto received = co_await std::move(receiving);
      if (!received) break;
      Context id;
      std::copy_n(received->second.bytes.begin(), Context::SIZE, id.bytes.begin());
      if (id.is_zero()) continue;
      if (branches.size() >= kBranchLimit) {
        warning("Local branch impact check exceeded its limit; syncing affected revisions may fail after deletion.");
        break;
      }
      auto loading = branch::load_latest(context, id);
      auto latest = co_await std::move(loading);
      if (!latest) {
        warning(fmt::format("Could not check local branch {}: {}. Its obliteration impact is unknown.", id.to_string(),
                            latest.error().to_string()));
        continue;
      }
      branches.emplace_back(id, *latest);
    }
  }
  auto checking = check_branches_against(context, std::move(branches), target, std::move(exact), "local");
  co_await std::move(checking);
}

}  // namespace

ObliterateResult<std::vector<Address>> children(SharedContext context, Address address) {
  auto asking = context->immutable_store->get_metadata(context->immutable_store, context->repository_id, address);
  auto asked = co_await std::move(asking);
  if (!asked) co_return std::unexpected(impact_error(std::move(asked).error(), "checking fragment metadata"));
  if (asked->matched != vorn_storage::store_types::StoreMatch::MatchFull) {
    co_return std::unexpected(ObliterateError::internal("fragment metadata is unavailable"));
  }
  std::vector<Address> out;
  if ((asked->fragment.flags & vorn_base::types::Fragment::FLAG_LIST) == 0) co_return out;
  if (asked->fragment.size_payload > kFragmentListLimit) {
    co_return std::unexpected(ObliterateError::internal("fragment list size limit reached"));
  }
  auto options = immutable::read_options_from_repository(*context);
  options.expand = false;
  auto loading = immutable::load_raw(context, address, options);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(impact_error(std::move(loaded).error(), "reading fragment dependencies"));
  const std::span<const uint8_t> payload = loaded->second.span();
  if (payload.size() > kFragmentListLimit) {
    co_return std::unexpected(ObliterateError::internal("fragment list size limit reached"));
  }
  if (payload.size() % sizeof(FragmentReference) != 0) {
    co_return std::unexpected(ObliterateError::internal("invalid fragment list length"));
  }
  const std::vector<FragmentReference> entries = vorn_storage::defragment::list_entries(payload);
  if (entries.empty()) co_return std::unexpected(ObliterateError::internal("fragment dependency list is empty"));
  const uint64_t first = entries.front().offset_content;
  const uint64_t size = loaded->first.size_content;
  if (first > UINT64_MAX - size) {
    co_return std::unexpected(ObliterateError::internal("fragment dependency content offset overflow"));
  }
  auto valid = vorn_storage::defragment::wanted_entries(entries, first + size, first, first + size);
  if (!valid) co_return std::unexpected(impact_error(std::move(valid).error(), "validating fragment dependencies"));
  out.reserve(entries.size());
  for (const FragmentReference& entry : entries) out.push_back(Address{entry.hash, address.context});
  co_return out;
}

boost::asio::awaitable<void> check_branches(SharedContext context, BranchList branches, Address target,
                                            std::string side) {
  auto checking =
      check_branches_against(std::move(context), std::move(branches), target, std::nullopt, std::move(side));
  co_await std::move(checking);
}

boost::asio::awaitable<void> check_branches_against(SharedContext context, BranchList branches, Address target,
                                                    std::optional<TargetSet> exact, std::string side) {
  ImpactBudget budget;
  AddressSet deletion;
  std::string label = target.to_string();
  if (exact) {
    deletion.insert(exact->addresses.begin(), exact->addresses.end());
    label = exact->label;
  } else {
    auto building = deletion_set(context, target, budget, deletion);
    auto built = co_await std::move(building);
    if (!built) {
      warning(fmt::format(
          "Could not fully check {} obliteration impact: {}. Cloning or syncing affected revisions may fail after "
          "deletion.",
          side, built.error().to_string()));
    }
  }
  std::map<Hash, bool> revision_cache;
  for (const auto& [id, revision] : branches) {
    if (revision.is_zero()) continue;
    bool affected = false;
    if (auto known = revision_cache.find(revision); known != revision_cache.end()) {
      affected = known->second;
    } else {
      auto walking = snapshot_affected(context, revision, target, deletion, budget);
      auto walked = co_await std::move(walking);
      if (!walked) {
        warning(fmt::format(
            "Could not check {} branch {} for obliteration impact: {}. Cloning or syncing affected revisions may fail "
            "after deletion.",
            side, id.to_string(), walked.error().to_string()));
        if (budget.snapshot_steps > 0 && budget.fragment_steps > 0) continue;
        co_return;
      }
      affected = *walked;
      revision_cache.emplace(revision, affected);
    }
    if (affected) {
      warning(fmt::format(
          "Obliterating {} removes content required by {} branch {} at latest revision {}. Cloning or syncing files "
          "that require this content will fail after deletion.",
          label, side, id.to_string(), revision.to_string()));
    }
  }
}

boost::asio::awaitable<void> check(SharedContext context, Address target) {
  auto checking = check_against(std::move(context), target, std::nullopt);
  co_await std::move(checking);
}

boost::asio::awaitable<void> check_against(SharedContext context, Address target, std::optional<TargetSet> exact) {
  if (target.context.is_zero()) {
    warning(
        "Cannot check branch impact for a zero-context address. Obliteration may remove revision metadata and prevent "
        "cloning or syncing.");
    co_return;
  }
  auto remote_side = check_remote(context, target, exact);
  co_await std::move(remote_side);
  auto local_side = check_local(context, target, std::move(exact));
  co_await std::move(local_side);
}

boost::asio::awaitable<void> warn_set(SharedContext context, TargetSet targets) {
  if (targets.addresses.empty()) co_return;
  const Address first = targets.addresses.front();
  auto checking = pa::with_timeout(kDeadline, check_against(std::move(context), first, std::move(targets)));
  auto checked = co_await std::move(checking);
  if (!checked) {
    warning("Obliteration impact check timed out. Cloning or syncing affected revisions may fail after deletion.");
  }
}

boost::asio::awaitable<void> warn(SharedContext context, Address target) {
  auto checking = pa::with_timeout(kDeadline, check(std::move(context), target));
  auto checked = co_await std::move(checking);
  if (!checked) {
    warning("Obliteration impact check timed out. Cloning or syncing affected revisions may fail after deletion.");
  }
}

}  // namespace vorn_revision::file::obliterate::impact
