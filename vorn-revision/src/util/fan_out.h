// Lets parallel workers create shared ancestor directories once: which
// directories two neighbouring paths share, the map of what was created, and
// the nearest created ancestor of a path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn-revision/src/util/path.h"

namespace vorn_revision::util::fan_out {

using util::path::DepthPath;
using util::path::RelativePath;

template <class T>
using FanOutMap = std::unordered_map<std::string, T>;

// Once each, shallow first: the proper ancestors shared by two neighbouring
// paths of a list in which paths under one directory stand together.
std::vector<DepthPath> shared_ancestors(const std::vector<RelativePath>& paths);

// The worker for ancestors[index] finished: an error is returned, nothing
// leaves the map alone, a value replaces the map's entry for that path.
template <class T, class E>
[[nodiscard]] std::expected<void, E> record_created(const std::vector<DepthPath>& ancestors, size_t index,
                                                    std::expected<std::optional<T>, E> result, FanOutMap<T>& map) {
  if (!result) return std::unexpected(std::move(result).error());
  if (*result) map.insert_or_assign(ancestors[index].path, std::move(**result));
  return {};
}

// The longest proper ancestor of the path held in the map, with its value.
template <class T>
std::optional<std::pair<std::string_view, const T*>> longest_ancestor(std::string_view path, const FanOutMap<T>& map) {
  if (map.empty()) return std::nullopt;
  std::string key;
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
    key.assign(path.substr(0, slash));
    if (auto it = map.find(key); it != map.end()) return std::pair{path.substr(0, slash), &it->second};
    if (slash == 0) break;
  }
  return std::nullopt;
}

}  // namespace vorn_revision::util::fan_out
