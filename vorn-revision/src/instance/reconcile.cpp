/*
 * Checks the instance registrations in the store against the disk and sorts them into active and
 * stale ones, removing the keys of those it retires. classify judges a registration from its path,
 * dot directory and instance file, and check_external may overturn the two "missing" verdicts.
 * instances_on_branch runs the same pass and filters its active list by branch anchor, and
 * warn_branch_multiple_instances turns that answer into an event. Disk errors other than "not
 * found" lead to Active, so an unreadable disk does not retire an instance.
 */
#include "vorn-revision/src/instance/reconcile.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/global/external_dir.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/dot_dir.h"
#include "vorn-revision/src/store/handles.h"

namespace vorn_revision::instance::reconcile {

namespace {

namespace fs = std::filesystem;
using vorn_base::io_error::ErrorKind;
using vorn_base::log::Level;

// The value of one of the instance's anchor keys; none when absent, zero or unreadable.
boost::asio::awaitable<std::optional<Hash>> anchor_value(const SharedContext& context, std::string_view name,
                                                         const InstanceId& id) {
  auto key = anchor_key(name, id);
  auto loading =
      store::handles::ReadHandle(context->mutable_store).load(context->repository_id, key.hash, key.key_type);
  auto loaded = co_await std::move(loading);
  // Retiring zeroes keys, so a zero hash must read as no value; otherwise a retired instance would
  // seem to follow an all-zero branch.
  if (!loaded || loaded->is_zero()) co_return std::nullopt;
  co_return *loaded;
}

// A PathMissing or CheckoutMissing working copy may be a virtual mount whose
// dot directory lives outside the tree: its configuration decides.
boost::asio::awaitable<InstanceStaleness> check_external(InstanceStaleness found, const InstanceId& id) {
  auto dir = global::external_dir::external_vorn_dir(id.bytes);
  // Without an external directory there is nothing to overturn the verdict, so it stands.
  if (!dir) co_return found;
  auto reading = vorn_io::driver::IoDriver::global().read_file_bytes(*dir / "config.toml");
  auto bytes = co_await std::move(reading);
  // This read only separates a missing config from an unreadable one; its bytes are not used.
  // Missing confirms the verdict, while an error such as denied access might hide a live mount and
  // yields Active.
  if (!bytes) co_return bytes.error().kind() == ErrorKind::NotFound ? found : InstanceStaleness::Active;
  auto loading = repository::config::load_repository_config_from_dot_dir(*dir);
  auto config = co_await std::move(loading);
  if (!config) co_return InstanceStaleness::Active;
  // A config that loads but has no vfs section, or another vfs type, does not rescue the instance.
  if (config->vfs && config->vfs->vfs_type == repository::config::VfsType::Razu) co_return InstanceStaleness::Active;
  co_return found;
}

}  // namespace

// Used for the retirement log line. The return after the switch covers a value outside the enum.
std::string_view to_string(InstanceStaleness staleness) noexcept {
  switch (staleness) {
    case InstanceStaleness::Active: return "Active";
    case InstanceStaleness::PathMissing: return "PathMissing";
    case InstanceStaleness::Superseded: return "Superseded";
    case InstanceStaleness::CheckoutMissing: return "CheckoutMissing";
  }
  return "Active";
}

// Draws the line between "gone" and "could not be read": only NotFound counts as evidence of
// staleness.
bool is_absent(const IoError& error) noexcept { return error.kind() == ErrorKind::NotFound; }

boost::asio::awaitable<InstanceStaleness> classify(InstanceMetadata registration) {
  // With no path there is nothing to look up on disk, so the registration is kept.
  if (registration.path.empty()) co_return InstanceStaleness::Active;
  const fs::path path = registration.path;
  auto& io = vorn_io::driver::IoDriver::global();
  auto status_op = io.metadata(path);
  auto status = co_await std::move(status_op);
  InstanceStaleness found = InstanceStaleness::Active;
  if (!status) {
    if (!is_absent(status.error())) co_return InstanceStaleness::Active;
    found = InstanceStaleness::PathMissing;
  } else {
    auto dot = repository::dot_dir::get_dot_vorn_path(path);
    if (!dot) co_return InstanceStaleness::Active;
    auto reading = io.read_file_bytes(*dot / kInstanceFile);
    auto bytes = co_await std::move(reading);
    if (!bytes) {
      if (!is_absent(bytes.error())) co_return InstanceStaleness::Active;
      found = InstanceStaleness::CheckoutMissing;
    } else if (bytes->size() < 16) {
      // An id takes 16 bytes, so a 15-byte file holds none and is treated like an absent one. This
      // test also keeps the comparison below inside the buffer.
      found = InstanceStaleness::CheckoutMissing;
    } else if (registration.instance_id.is_zero() || std::equal(registration.instance_id.bytes.begin(),
                                                                registration.instance_id.bytes.end(), bytes->begin())) {
      // A zero registered id cannot be compared, so a long enough file suffices. Otherwise the
      // first 16 bytes decide, and a 20-byte file that starts with the id still matches.
      co_return InstanceStaleness::Active;
    } else {
      // Another id in the tree shows that a different checkout lives there, so check_external is
      // not asked.
      co_return InstanceStaleness::Superseded;
    }
  }
  auto checking = check_external(found, registration.instance_id);
  co_return co_await std::move(checking);
}

// The one error returned is that of the listing. Without retire_all just Superseded instances lose
// their keys, since a missing path may come back; with it, each stale one does.
InstanceResult<Reconciled> reconcile_instances(SharedContext context, bool retire_all, bool with_details) {
  auto listing = list_instances(context);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  Reconciled out;
  bool removed_any = false;
  for (InstanceMetadata& registration : *listed) {
    // classify takes its own copy, so the registration is still whole when it is moved into a
    // result list below.
    auto classifying = classify(registration);
    const InstanceStaleness staleness = co_await std::move(classifying);
    if (staleness == InstanceStaleness::Active) {
      out.active.push_back(std::move(registration));
      continue;
    }
    std::optional<InstanceAnchorState> anchor_state;
    if (retire_all || staleness == InstanceStaleness::Superseded) {
      if (with_details) {
        // Has to run before remove_instance_keys: once the anchors are zeroed, branch and revision
        // would read as none.
        auto reading = instance_anchor_state(context, registration.instance_id);
        anchor_state = co_await std::move(reading);
      }
      VORN_LOG(Level::Detail, kLogTarget, "Retiring {} instance {} registered at {}", to_string(staleness),
               registration.instance_id.to_string(), registration.path);
      auto removing = remove_instance_keys(context, registration.instance_id);
      removed_any |= co_await std::move(removing);
    }
    // Without details the stale list stays empty even when stale instances were found or retired.
    if (with_details) {
      StaleInstance stale;
      stale.metadata = std::move(registration);
      stale.anchor_state = std::move(anchor_state);
      stale.staleness = staleness;
      out.stale.push_back(std::move(stale));
    }
  }
  // One flush after the loop covers all removals. Its result is dropped, so a failed flush does
  // not fail the pass.
  if (removed_any) {
    auto flushing = context->flush(false);
    (void)co_await std::move(flushing);
  }
  co_return out;
}

boost::asio::awaitable<InstanceAnchorState> instance_anchor_state(SharedContext context, InstanceId id) {
  InstanceAnchorState state;
  auto branch_op = anchor_value(context, kAnchorCurrentBranch, id);
  auto branch_value = co_await std::move(branch_op);
  if (branch_value) {
    // The branch id occupies the leading Context::SIZE bytes of a hash-sized value; the rest is
    // padding.
    std::copy_n(branch_value->bytes.begin(), Context::SIZE, state.branch.bytes.begin());
    auto reading = branch::metadata(context, state.branch);
    auto metadata = co_await std::move(reading);
    if (metadata) {
      auto name = branch::name(*metadata);
      // The name is optional extra: if the metadata or name cannot be read, the branch id is still
      // reported.
      if (name) state.branch_name = std::move(*name);
    }
  }
  auto revision_op = anchor_value(context, kAnchorCurrent, id);
  auto revision = co_await std::move(revision_op);
  if (revision) state.revision = *revision;
  co_return state;
}

// Though it reads like a query, this can retire superseded instances, because it goes through
// reconcile_instances.
InstanceResult<std::vector<InstanceMetadata>> instances_on_branch(SharedContext context, Context branch) {
  auto reconciling = reconcile_instances(context, false, false);
  auto reconciled = co_await std::move(reconciling);
  if (!reconciled) co_return std::unexpected(std::move(reconciled).error());
  const InstanceId own{context->instance_id};
  std::vector<InstanceMetadata> out;
  for (InstanceMetadata& active : reconciled->active) {
    if (active.instance_id == own) continue;
    auto reading = anchor_value(context, kAnchorCurrentBranch, active.instance_id);
    auto value = co_await std::move(reading);
    if (!value || !std::equal(branch.bytes.begin(), branch.bytes.end(), value->bytes.begin())) continue;
    out.push_back(std::move(active));
  }
  co_return out;
}

boost::asio::awaitable<void> warn_branch_multiple_instances(SharedContext context, Context branch) {
  auto finding = instances_on_branch(context, branch);
  auto found = co_await std::move(finding);
  // A failed lookup ends the same way as finding nobody, so the caller's work is not disturbed.
  if (!found || found->empty()) co_return;
  std::vector<event::Id16> ids;
  std::vector<interface::VornString> paths;
  // Both vectors grow in step: entry i of each describes the same instance.
  for (const auto& other : *found) {
    event::Id16 id;
    id.bytes = other.instance_id.bytes;
    ids.push_back(id);
    paths.push_back(interface::VornString::from_bytes(other.path));
  }
  event::Id16 branch_id;
  branch_id.bytes = branch.bytes;
  event::VornBranchMultipleInstanceEventData payload;
  payload.f0 = branch_id;
  payload.f1 = interface::VornArray<event::Id16>::from_vec(std::move(ids));
  payload.f2 = interface::VornArray<interface::VornString>::from_vec(std::move(paths));
  event::VornEvent::make<12>(std::move(payload)).send();
}

}  // namespace vorn_revision::instance::reconcile
