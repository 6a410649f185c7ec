// The State-to-State diff: both trees' children in name-hash order side by
// side, one `NodeChange` per difference sent into a change stream. Whole
// added or deleted directories are reported with their hierarchy; changed
// directories and links are descended into, subtrees spread over tasks.
//
//   auto changes = co_await diff_collect(from_context, from, to_context, to, nullptr, filter::FilterMode::View);
//
// Filter mode bits: 0x1 ignore rules, 0x2 view, 0x8 tracked exemption (an
// excluded subtree that holds a tracked change is still walked).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/state/stream.h"

namespace vorn_revision::state {

inline constexpr size_t SUBTREE_TASK_PERMITS = 1000;

struct DiffWalkStats {
  uint64_t subtrees = 0;  // directory pairs listed
  uint64_t nodes = 0;     // nodes examined
};

// Which changed directories a branch merge may take over whole from the target side.
struct GraftOracle {
  SharedContext context;
  SharedState state;
  std::shared_ptr<const filter::Filter> filter;  // its view names what may be grafted

  // Any failing step answers false.
  boost::asio::awaitable<bool> adoptable(const util::path::RelativePath& path, const change::NodeChangeState& to) const;
};
using SharedGraftOracle = std::shared_ptr<const GraftOracle>;

// The change flags a node's flags give.
uint16_t compute_change_flags(uint16_t node_flags) noexcept;

// One side read from a State; an unreadable node gives zero address, flags and mode.
boost::asio::awaitable<change::NodeChangeState> node_change_state(SharedContext context, SharedState state,
                                                                  util::path::RelativePath path, uint32_t id);

// Sends one change (and, for a whole added or deleted directory, every node below it).
// The sides and the sender are taken by value: the returned task starts only
// when awaited, and callers pass sides built in the call itself.
StateResult<void> add_change(change::NodeChangeState from, change::NodeChangeState to, ChangeSender sender,
                             uint16_t extra_flags, uint16_t filter_mode, change::FileAction action,
                             filter::FilterStates states);

// The walk; the whole tree without a path.
StateResult<DiffWalkStats> diff(SharedContext from_context, SharedState from, SharedContext to_context, SharedState to,
                                std::optional<util::path::RelativePath> path, SharedGraftOracle oracle,
                                ChangeSender sender, uint16_t filter_mode);
StateResult<DiffWalkStats> diff_subtree(change::NodeChangeState from, change::NodeChangeState to,
                                        util::path::RelativePath path, SharedGraftOracle oracle, ChangeSender sender,
                                        uint16_t filter_mode);

// A node met by a directory walk of the working tree.
struct NodeMatch {
  enum class Kind { Matched, InvalidName };
  Kind kind = Kind::Matched;
  node::Node node;
  // The path in the stored spelling when it differs from the name asked for.
  std::optional<util::path::RelativePath> stored_path;

  util::path::RelativePath path(std::string_view name, const util::path::RelativePath& parent) const;
};
// The node and how its stored name compares with `name`; a block read error is an error.
StateResult<NodeMatch> get_node_match(const SharedState& state, const SharedContext& context, std::string_view name,
                                      const util::path::RelativePath& parent, uint32_t id);

// The whole diff collected, moves coalesced, sorted by path.
StateResult<std::vector<change::NodeChange>> diff_collect(SharedContext from_context, SharedState from,
                                                          SharedContext to_context, SharedState to,
                                                          SharedGraftOracle oracle, uint16_t filter_mode);
StateResult<std::vector<change::NodeChange>> diff_collect_subtree(change::NodeChangeState from,
                                                                  change::NodeChangeState to,
                                                                  util::path::RelativePath path,
                                                                  SharedGraftOracle oracle, uint16_t filter_mode);

// The working-copy scan as a stream; its body comes with the scan.
struct FilesystemDiffContext;
struct FilesystemDiffStats;
ChangeStream<FilesystemDiffStats> diff_with(std::shared_ptr<FilesystemDiffContext> context);

}  // namespace vorn_revision::state
