// The three-way diff of two revisions against their base: what the source
// side changed, joined path by path with what the target side changed at the
// same places, moves paired, conflicts that a merge already settled dropped,
// and replaced mounts collapsed into one conflict each.
//
//   auto [tx, rx] = platform::async::channel<Diff3Message>(256);
//   Diff3Request request(context, base, source, target, std::move(tx));
//   auto running = diff3_with_source_cap(std::move(request));   // all Edits, then all ConflictPairs
//   ... receive from rx while it runs ...
//   auto summary = co_await std::move(running);
//
// The source side is collected whole (up to an optional cap) and narrows the
// target side's walk to its own paths; both walks stream through channels of
// 1,000 changes. Log target "vorn_revision::revision".
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/channel.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/revision/merged_change.h"
#include "vorn-revision/src/revision/move_pairing.h"
#include "vorn-revision/src/state/diff.h"

namespace vorn_revision::revision {

// Source-side changes above which the target walk is no longer narrowed to their paths.
inline constexpr size_t kNarrowedTargetLimit = 10000;
inline constexpr size_t kDefaultHistoryWalkPermits = 24;

// One item of a three-way diff: an edit, or a conflict pair (source-side change first).
class DiffItem {
 public:
  using Pair = std::pair<NodeChange, NodeChange>;

  static DiffItem edit(NodeChange change) { return DiffItem(std::move(change)); }
  static DiffItem conflict(NodeChange source, NodeChange target) {
    return DiffItem(std::make_unique<Pair>(std::move(source), std::move(target)));
  }

  bool is_edit() const noexcept { return value_.index() == 0; }
  const NodeChange& change() const { return std::get<0>(value_); }
  NodeChange& change() { return std::get<0>(value_); }
  const Pair& pair() const { return *std::get<1>(value_); }
  Pair take_pair() && { return std::move(*std::get<1>(value_)); }

 private:
  explicit DiffItem(NodeChange change) : value_(std::move(change)) {}
  explicit DiffItem(std::unique_ptr<Pair> pair) : value_(std::move(pair)) {}
  std::variant<NodeChange, std::unique_ptr<Pair>> value_;
};

// What the engine's output channel carries.
using Diff3Message = std::expected<DiffItem, state::StateErrors>;
using Diff3Sender = platform::async::Sender<Diff3Message>;

struct Diff3Summary {
  state::DiffWalkStats source_walk;
  state::DiffWalkStats target_walk;
  // The revisions diffed: the base and the two sides.
  vorn_base::types::Hash base;
  vorn_base::types::Hash source;
  vorn_base::types::Hash target;
};

struct DiffResult {
  std::vector<NodeChange> changes;
  ConflictList conflicts;
  Diff3Summary summary;
  vorn_base::types::Hash base;
  vorn_base::types::Hash source;
  vorn_base::types::Hash target;
};

struct Diff3Request {
  Diff3Request(state::SharedContext context, vorn_base::types::Hash base, vorn_base::types::Hash source,
               vorn_base::types::Hash target, Diff3Sender sender)
      : context(std::move(context)), base(base), source(source), target(target), sender(std::move(sender)) {}

  state::SharedContext context;
  vorn_base::types::Hash base;
  vorn_base::types::Hash source;
  vorn_base::types::Hash target;
  std::optional<util::path::RelativePath> scope;
  // The view deciding which out-of-view subtrees the source side reports as grafts.
  std::shared_ptr<const filter::Filter> graft_source;
  std::optional<size_t> source_cap;
  std::optional<size_t> history_walk_permits;
  bool include_matched = false;
  Diff3Sender sender;
};

// Streams the items to the request's sender and returns the walk statistics
// once every item was handed over.
state::StateResult<Diff3Summary> diff3_with_source_cap(Diff3Request request);

// Edits to `changes`, pairs to `conflicts`, in item order.
DiffResult diff_result_from_summary_and_items(Diff3Summary summary, std::vector<DiffItem> items);

// The node at `path` of `state` as a side; zero fields when there is none or it cannot be read.
boost::asio::awaitable<NodeChangeState> mount_node_change_state(state::SharedContext repository,
                                                                state::SharedState state,
                                                                util::path::RelativePath path);

// A change that only renews a file's identity: same content hash, not a
// Delete, not relocated.
bool is_file_id_only_churn(const NodeChange& change) noexcept;

}  // namespace vorn_revision::revision
