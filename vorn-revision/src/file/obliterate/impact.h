// The obliteration impact check: before an address is obliterated, warn
// about every branch (on the remote and locally) whose latest revision
// needs the content, directly or through fragment lists; those branches
// can no longer be cloned or synced in full. The check only ever logs
// warnings (target "vorn_revision::file::obliterate::impact"); it never
// refuses and never fails.
//
//   co_await impact::warn(context, address);   // ends within kDeadline on the toolkit's clock
//
// Bounds: kDeadline for the whole check, kBranchLimit branches per side and
// two step budgets per side. Everything runs in the caller's task, one item
// at a time; budgets, sets and caches live for one side.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/file/obliterate.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::file::obliterate::impact {

inline constexpr std::string_view kLogTarget = "vorn_revision::file::obliterate::impact";
inline constexpr std::chrono::seconds kDeadline{30};
inline constexpr size_t kBranchLimit = 10000;
inline constexpr uint64_t kSnapshotSteps = 1000000;
inline constexpr uint64_t kFragmentSteps = 100000;
inline constexpr uint64_t kFragmentListLimit = 4000000;  // bytes
inline constexpr uint32_t kDepthLimit = 9;

using BranchList = std::vector<std::pair<vorn_base::types::Context, vorn_base::types::Hash>>;  // (id, latest)

// Exactly these addresses and nothing their fragment lists name (the
// caller chose every one); `label` stands for them in the warnings.
struct TargetSet {
  std::vector<vorn_base::types::Address> addresses;
  std::string label;
};

// `check` under the deadline; the timeout warning when it passes first.
boost::asio::awaitable<void> warn(repository::context::SharedContext context, vorn_base::types::Address target);
// One check for a whole set of addresses, under the same deadline; nothing
// for an empty set. Addresses of other contexts than the first's are not
// looked for.
boost::asio::awaitable<void> warn_set(repository::context::SharedContext context, TargetSet targets);
// Both sides, remote first.
boost::asio::awaitable<void> check(repository::context::SharedContext context, vorn_base::types::Address target);
// One side's branches; `side` is "remote" or "local".
boost::asio::awaitable<void> check_branches(repository::context::SharedContext context, BranchList branches,
                                            vorn_base::types::Address target, std::string side);
// As check and check_branches; with `exact`, its addresses are the deletion set.
boost::asio::awaitable<void> check_against(repository::context::SharedContext context, vorn_base::types::Address target,
                                           std::optional<TargetSet> exact);
boost::asio::awaitable<void> check_branches_against(repository::context::SharedContext context, BranchList branches,
                                                    vorn_base::types::Address target, std::optional<TargetSet> exact,
                                                    std::string side);
// The addresses a fragment list names, in the parent's context; none for content that is not a list.
ObliterateResult<std::vector<vorn_base::types::Address>> children(repository::context::SharedContext context,
                                                                  vorn_base::types::Address address);

}  // namespace vorn_revision::file::obliterate::impact
