#pragma once
// What changed between two scene graphs: objects added, changed (moved,
// rotated, scaled beyond 0.0001, or another mesh, visibility, parent or set of
// collections) and removed, each list sorted.
//
//   auto summary = changes::summarize(previous_graph, current_graph);
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::checkpoints::changes {

struct CheckpointChanges {
  std::vector<std::string> added, changed, removed;
  nlohmann::ordered_json to_json() const;
};

// Object name → its value; the last of several with one name wins.
std::map<std::string, nlohmann::json> index_objects(const nlohmann::json& graph);
std::vector<double> as_f64_vec(const nlohmann::json* value);
std::vector<std::string> as_string_vec(const nlohmann::json* value);
CheckpointChanges summarize(const nlohmann::json& previous, const nlohmann::json& current);

}  // namespace app_lib::core::checkpoints::changes
