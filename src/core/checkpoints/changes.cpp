/*
 * Compares two scene graphs by object name and sorts the names into added, changed and removed.
 * summarize indexes both graphs, walks the newer for added and changed names and the older for
 * removed ones, and leaves the comparison of fields to differs. Malformed input is no error: a
 * graph without an objects array counts as empty, and entries of the wrong type are skipped.
 */
#include "src/core/checkpoints/changes.h"

#include <algorithm>
#include <cmath>

namespace app_lib::core::checkpoints::changes {

using json = nlohmann::json;

namespace {

// Applies to each component separately: 0 against 0.00005 is unchanged, 0 against 0.0002 is a
// change.
constexpr double kTolerance = 0.0001;

// Null means the key is missing; a key holding JSON null gives a valid pointer. The pointer lives
// only as long as obj.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool differs(const json& before, const json& after) {
  for (const char* key : {"location", "rotation_euler", "scale"}) {
    const auto a = as_f64_vec(member(before, key)), b = as_f64_vec(member(after, key));
    // A missing vector reads as empty, so it equals another missing one and differs from any
    // filled one.
    if (a.size() != b.size()) return true;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::fabs(a[i] - b[i]) > kTolerance) return true;
  }
  for (const char* key : {"mesh", "visible", "parent"}) {
    const json *a = member(before, key), *b = member(after, key);
    if ((a == nullptr) != (b == nullptr)) return true;
    if (a != nullptr && *a != *b) return true;
  }
  // Sorting makes order irrelevant, but a repeated name still counts.
  auto a = as_string_vec(member(before, "collections")), b = as_string_vec(member(after, "collections"));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a != b;
}

}  // namespace

nlohmann::ordered_json CheckpointChanges::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["added"] = added;
  out["changed"] = changed;
  out["removed"] = removed;
  return out;
}

std::map<std::string, json> index_objects(const json& graph) {
  std::map<std::string, json> index;
  const json* objects = member(graph, "objects");
  if (objects == nullptr || !objects->is_array()) return index;
  for (const auto& o : *objects) {
    const json* name = member(o, "name");
    if (name != nullptr && name->is_string()) index[name->get<std::string>()] = o;
  }
  return index;
}

std::vector<double> as_f64_vec(const json* value) {
  std::vector<double> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& v : *value)
    if (v.is_number()) out.push_back(v.get<double>());
  return out;
}

std::vector<std::string> as_string_vec(const json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& v : *value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Names are the only identity, so a renamed object appears as one removed and one added.
CheckpointChanges summarize(const json& previous, const json& current) {
  const auto before = index_objects(previous), after = index_objects(current);
  CheckpointChanges c;
  for (const auto& [name, obj] : after) {
    auto it = before.find(name);
    if (it == before.end())
      c.added.push_back(name);
    else if (differs(it->second, obj))
      c.changed.push_back(name);
  }
  for (const auto& [name, obj] : before)
    if (!after.contains(name)) c.removed.push_back(name);
  return c;  // map order is byte order already
}

}  // namespace app_lib::core::checkpoints::changes
