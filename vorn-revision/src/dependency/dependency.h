// Declared dependencies between file nodes of one State: the dependency blob
// stored in a file's metadata under "dependencies", the tag filter, and the
// set of files a group of requested files depends on (one level or transitively).
//
//   auto data = DependencyData::deserialize(bytes);             // the ten fixed parse errors
//   auto set = co_await resolve_dependency_file_set(context, state, {"scene.blend"}, {"texture"}, true, 0);
//
// Nothing here locks; the transitive walk runs one task per expanded node.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::dependency {

struct [[nodiscard]] DependencyError
    : vorn_error_set::set::ErrorSetOf<DependencyError, vorn_base::error::RevisionKinds> {
  using ErrorSet::ErrorSet;
};

inline constexpr uint32_t DEPENDENCY_MAGIC = 0x66646570u;  // "pedf"
inline constexpr uint32_t DEPENDENCY_VERSION = 1;
inline constexpr uint64_t DEPENDENCY_BLOB_LIMIT = 67108864;
inline constexpr std::string_view DEPENDENCY_KEY = "dependencies";

struct DependencyEntry {
  uint32_t target = 0;
  std::vector<std::string> tags;

  // An empty filter matches everything; else some tag equals some filter tag, bytewise.
  static bool matches_tags(const std::vector<std::string>& tags, const std::vector<std::string>& filter);
  bool operator==(const DependencyEntry&) const = default;
};

struct DependencyData {
  std::vector<DependencyEntry> entries;

  static std::expected<DependencyData, DependencyError> deserialize(std::span<const uint8_t> bytes);
  bool operator==(const DependencyData&) const = default;
};

template <class T>
using DependencyResult = boost::asio::awaitable<std::expected<T, DependencyError>>;
using NodeSet = std::unordered_set<uint32_t>;

// The declaration of one file node; empty without metadata or without the key.
DependencyResult<DependencyData> load_dependency_data(state::SharedContext context, state::SharedState state,
                                                      uint32_t node, std::string key);
// Event 138 for one entry of `from`, inside a command and when both paths resolve.
boost::asio::awaitable<void> send_entry_event(state::SharedContext context, state::SharedState state, uint32_t from,
                                              const DependencyEntry& entry);
// One expansion step: (target, depth + 1) for each matching entry, duplicates
// kept; with `emit_events` each matching entry is reported (event 138) when
// both paths can be named.
DependencyResult<std::vector<std::pair<uint32_t, uint32_t>>> produce(
    state::SharedContext context, state::SharedState state, uint32_t node, std::shared_ptr<const std::string> key,
    std::shared_ptr<const std::vector<std::string>> filter, uint32_t depth, bool emit_events);
// Every node reachable from the roots (maximum depth 0: no limit); the first error wins.
DependencyResult<NodeSet> transitive_closure(state::SharedContext context, state::SharedState state,
                                             std::vector<uint32_t> roots, std::string key,
                                             std::vector<std::string> filter, uint32_t max_depth, bool emit_events);
// The requested files plus their dependencies.
DependencyResult<NodeSet> resolve_dependency_file_set(state::SharedContext context, state::SharedState state,
                                                      std::vector<std::string> paths, std::vector<std::string> filter,
                                                      bool transitive, uint32_t max_depth);

}  // namespace vorn_revision::dependency
