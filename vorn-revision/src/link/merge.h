// Links in a branch merge: which pin and mount each link of the merged
// state takes (`classify_link_pins`, then `apply_link_pins` stages the plan),
// whether a linked repository can or needs to merge on its own
// (`check_link_merge_eligible`, `link_has_content_divergence`), and the
// branches a merge or a branch creation makes in the linked repositories that
// follow the branch (`create_branches_for_merged_links`, `create_branch`).
//
//   auto plans = co_await link::classify_link_pins(ctx, staged, theirs, owned, base);
//   auto carried = co_await link::apply_link_pins(std::move(*plans), ctx, staged, /*no_realize=*/false);
//   auto made = co_await link::create_branches_for_merged_links(ctx, staged, current, into, merged);
//
// Per-link work runs through `try_join_links`: at most 24 futures at once,
// all inside the calling task (children share its strand and its task-local
// values, so the command's context, dry-run flag and events reach them);
// results keep the items' order and the first failure in that order ends the
// join, cancelling what is still running. States are shared handles; the
// staged State changes only through `stage_link_pin`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/sync.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/protocol.h"

namespace vorn_revision::link {

// How many per-link futures a join keeps running at once.
inline constexpr size_t kMaxLinksInFlight = 24;
// The event variant `report_branch_outcome` sends.
inline constexpr uint32_t kLinkBranchCreateEvent = 118;

// --- pins in a merge ---------------------------------------------------------------------------

// One link whose pin or mount the merge changes.
struct PlannedLinkPin {
  std::string path;  // of the link node in this branch's state
  node::Node node;   // the link node as this branch's state holds it
  Hash old_pin;      // this branch's pin
  Hash new_pin;      // the pin to stage
  Partition branch;  // recorded in the registry entry
  // The merged branch's mount, present only when the mount changes; then
  // `new_root` is the node, in the State at `new_pin`, that it names.
  std::optional<util::path::RelativePath> source_path;
  uint32_t new_root = 0;
};

struct CarriedLinkPin {
  std::string path;
  Hash old_pin;
  Hash new_pin;
};

enum class LinkMergeEligibility : uint8_t { Eligible = 0, Unreachable = 1, AutoFollowDisabled = 2 };

// The plan for every link of `ours`' registry, in registry order; a conflict
// or an error in any link fails the whole classification. `owned_nodes` are
// links whose pins their own merges decide; a null `base` means no common
// base.
LinkResult<std::vector<PlannedLinkPin>> classify_link_pins(SharedContext context, SharedState ours, SharedState theirs,
                                                           std::vector<uint32_t> owned_nodes, SharedState base);
// One registry entry; none when the link stays as this branch has it.
LinkResult<std::optional<PlannedLinkPin>> classify_link_pin(SharedContext context, SharedState ours, SharedState theirs,
                                                            std::vector<uint32_t> owned_nodes, SharedState base,
                                                            LinkReference entry);
// Stages the plans one after the other; the first failure ends it, the
// plans applied before it stay staged.
LinkResult<std::vector<CarriedLinkPin>> apply_link_pins(std::vector<PlannedLinkPin> plans, SharedContext context,
                                                        SharedState staged_state, bool no_realize);
// Never fails: an unreachable remote or an unknown branch is Unreachable.
boost::asio::awaitable<LinkMergeEligibility> check_link_merge_eligible(Context branch, SharedContext linked_context,
                                                                       LinkReference link);
// Whether a three-way diff inside the linked repository finds a change or a
// conflict; a failing diff counts as divergence.
boost::asio::awaitable<bool> link_has_content_divergence(SharedContext linked_context, Context source_branch,
                                                         Hash source_revision, Context current_branch,
                                                         Hash current_revision);

// --- branches in linked repositories ----------------------------------------------------------

enum class LinkBranchOutcomeKind : uint8_t {
  Created = 0,  // in a dry run: would be created; nothing was sent
  Existed = 1,  // the linked repository already had a branch with this id
};
struct LinkBranchOutcome {
  LinkBranchOutcomeKind kind = LinkBranchOutcomeKind::Created;
  Hash hash;  // the new branch's (in a dry run the pinned revision), or the existing one's
};

// One linked repository of a merge and what creating the branch there gave.
struct MergedLinkBranch {
  Partition partition;
  std::vector<LinkReference> links;
  std::expected<std::pair<protocol::SharedConnection, LinkBranchOutcome>, LinkError> result;
};

// Creates `branch` (with its name and category, starting at the pinned
// revision) in every linked repository that a link new to `merged_state`
// follows the branch into. When one repository fails, the branches this run
// created in the others are deleted again and the first failure is returned;
// otherwise one link-branch event is sent per link. `parent_branch` is the
// parent recorded for links that follow no branch of their own. Without a
// `current_state` every link that follows the branch counts as new.
LinkResult<void> create_branches_for_merged_links(SharedContext context, SharedState merged_state,
                                                  SharedState current_state, Context branch, Context parent_branch);
// The creation for one group of `auto_following_mounts`; its failure is part
// of the answer.
boost::asio::awaitable<MergedLinkBranch> create_merged_link_branch(
    SharedContext context, std::pair<Partition, std::vector<LinkReference>> group, std::string name,
    std::string category, Context branch, Context parent_branch);
// Creates the branch in one linked repository through its remote; a branch
// the remote already has with this id is left as it is. A taken name gets
// "-<branch id>" appended.
LinkResult<LinkBranchOutcome> create_branch(std::string name, std::string category, SharedContext linked_context,
                                            protocol::SharedConnection connection, Context branch,
                                            Context parent_branch, Hash revision);
// Sends the link-branch event of the running command.
void report_branch_outcome(std::string_view link_path, Partition repository, Context branch, Hash hash, uint8_t kind);
// The path, or "/" for the root.
interface::VornString event_link_path(std::string_view link_path);

// --- the bounded join --------------------------------------------------------------------------

namespace join_detail {

template <class Expected>
struct Slots {
  explicit Slots(size_t n)
      : results(n), failures(n), done(n, false), signals(new boost::asio::cancellation_signal[n]) {}
  std::vector<std::optional<Expected>> results;
  std::vector<std::exception_ptr> failures;
  std::vector<bool> done;
  std::unique_ptr<boost::asio::cancellation_signal[]> signals;
  platform::async::Notify finished;
};

template <class Expected>
boost::asio::awaitable<void> fill(std::shared_ptr<Slots<Expected>> slots, size_t index,
                                  boost::asio::awaitable<Expected> future) {
  auto result = co_await std::move(future);
  slots->results[index].emplace(std::move(result));
}

// Starts item `index` on the caller's executor, cancellable through its signal.
template <class Expected, class Executor>
void start(const Executor& executor, std::shared_ptr<Slots<Expected>> slots, size_t index,
           boost::asio::awaitable<Expected> future) {
  boost::asio::cancellation_slot slot = slots->signals[index].slot();
  auto finished = [slots, index](std::exception_ptr failure) {
    slots->failures[index] = failure;
    slots->done[index] = true;
    slots->finished.notify_waiters();
  };
  boost::asio::co_spawn(executor, fill(slots, index, std::move(future)),
                        boost::asio::bind_cancellation_slot(slot, std::move(finished)));
}

// Cancels what is still running when the join ends, however it ends.
template <class Expected>
class CancelUnfinished {
 public:
  explicit CancelUnfinished(std::shared_ptr<Slots<Expected>> slots) : slots_(std::move(slots)) {}
  CancelUnfinished(const CancelUnfinished&) = delete;
  CancelUnfinished& operator=(const CancelUnfinished&) = delete;
  ~CancelUnfinished() {
    for (size_t i = 0; i < started; ++i) {
      if (!slots_->done[i]) slots_->signals[i].emit(boost::asio::cancellation_type::terminal);
    }
  }
  size_t started = 0;

 private:
  std::shared_ptr<Slots<Expected>> slots_;
};

}  // namespace join_detail

// Runs `make(item)` for every item, at most 24 at once, inside the calling
// task; the outputs in item order, or the first error in item order (the
// futures still running are then cancelled). `make` returns
// LinkResult<T> and takes the item by value.
template <class Item, class Make>
auto try_join_links(std::vector<Item> items, Make make) -> boost::asio::awaitable<
    std::expected<std::vector<typename std::invoke_result_t<Make&, Item>::value_type::value_type>, LinkError>> {
  using Expected = typename std::invoke_result_t<Make&, Item>::value_type;
  using T = typename Expected::value_type;
  const size_t n = items.size();
  std::vector<T> outputs;
  outputs.reserve(n);
  if (n == 0) co_return outputs;
  auto executor = co_await boost::asio::this_coro::executor;
  auto slots = std::make_shared<join_detail::Slots<Expected>>(n);
  join_detail::CancelUnfinished<Expected> guard(slots);
  for (size_t next = 0; next < n; ++next) {
    while (guard.started < n && guard.started - next < kMaxLinksInFlight) {
      const size_t index = guard.started;
      join_detail::start(executor, slots, index, make(std::move(items[index])));
      ++guard.started;
    }
    for (;;) {
      // Registered before the test, so a child finishing in between is seen.
      auto waiter = slots->finished.notified();
      if (slots->done[next]) break;
      co_await waiter.wait();
    }
    if (slots->failures[next]) std::rethrow_exception(slots->failures[next]);
    Expected& result = *slots->results[next];
    if (!result) co_return std::unexpected(std::move(result).error());
    outputs.push_back(std::move(*result));
  }
  co_return outputs;
}

}  // namespace vorn_revision::link
