// Reconciling instance registrations with the disk: a working copy can be
// deleted, moved away or replaced by a checkout with another instance id.
// Each registration is classified, and those that can no longer be reached
// are retired (their per-instance keys zeroed) so they stop counting. On
// top: another instance's anchor for reports, and the list (and warning
// event) of other live instances that follow a branch.
//
//   auto [active, stale] = *co_await reconcile_instances(context, /*retire_all=*/false, /*with_details=*/true);
//   co_await warn_branch_multiple_instances(context, branch);
//
// The classification leans towards Active whenever the disk cannot be read;
// keys are removed only through a context that holds the write token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-revision/src/instance.h"

namespace vorn_revision::instance::reconcile {

enum class InstanceStaleness : uint8_t { Active = 0, PathMissing = 1, Superseded = 2, CheckoutMissing = 3 };
std::string_view to_string(InstanceStaleness staleness) noexcept;

struct InstanceAnchorState {
  std::optional<std::string> branch_name;
  Context branch;  // zero when none
  Hash revision;   // zero when none
};

struct StaleInstance {
  InstanceMetadata metadata;
  std::optional<InstanceAnchorState> anchor_state;  // only when read before retiring
  InstanceStaleness staleness = InstanceStaleness::Active;
};

struct Reconciled {
  std::vector<InstanceMetadata> active;
  std::vector<StaleInstance> stale;
};

// The staleness of one registration as the disk shows it now.
boost::asio::awaitable<InstanceStaleness> classify(InstanceMetadata registration);

InstanceResult<Reconciled> reconcile_instances(SharedContext context, bool retire_all, bool with_details);
// Never fails.
boost::asio::awaitable<InstanceAnchorState> instance_anchor_state(SharedContext context, InstanceId id);
// Other active instances whose current branch is `branch`; never the caller's own.
InstanceResult<std::vector<InstanceMetadata>> instances_on_branch(SharedContext context, Context branch);
// Sends the branch-multiple-instance event when others follow the branch; never fails.
boost::asio::awaitable<void> warn_branch_multiple_instances(SharedContext context, Context branch);

bool is_absent(const IoError& error) noexcept;

}  // namespace vorn_revision::instance::reconcile
