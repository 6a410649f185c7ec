/*
 * Checks the comparison on small hand-made graphs: first one cube with a single field varied per
 * case, then names that are added, removed or repeated.
 */
#include "src/core/checkpoints/changes.h"

#include <gtest/gtest.h>

namespace app_lib::core::checkpoints::changes {
namespace {

using nlohmann::json;

json graph(json objects) { return json{{"objects", std::move(objects)}}; }

TEST(CheckpointChanges, ComparesObjectsWithTheirTolerance) {
  const json cube{{"name", "Cube"}, {"location", {0.0, 0.0, 0.0}}, {"mesh", "m"}, {"collections", {"A", "B"}}};
  // Copies the cube and replaces one member, so a case differs from the original in that member
  // alone.
  auto with = [&](const char* key, json value) {
    json c = cube;
    c[key] = std::move(value);
    return c;
  };
  json without_mesh = cube;
  without_mesh.erase("mesh");
  struct Case {
    const char* name;
    json after;
    bool changed;
  };
  const std::vector<Case> cases{
      {"same", cube, false},
      {"moved within tolerance", with("location", {0.00005, 0.0, 0.0}), false},
      {"moved beyond tolerance", with("location", {0.0002, 0.0, 0.0}), true},
      {"one axis fewer", with("location", {0.0, 0.0}), true},
      {"collections reordered", with("collections", {"B", "A"}), false},
      {"a collection twice", with("collections", {"A", "B", "A"}), true},
      {"mesh lost", without_mesh, true},
      {"visible on one side", with("visible", true), true},
  };
  // The object keeps its name in every case, so a difference can show only in changed.
  for (const auto& c : cases) {
    const auto summary = summarize(graph({cube}), graph({c.after}));
    EXPECT_TRUE(summary.added.empty() && summary.removed.empty()) << c.name;
    EXPECT_EQ(summary.changed.size(), c.changed ? 1u : 0u) << c.name;
  }
}

TEST(CheckpointChanges, AddedRemovedAndDuplicateNames) {
  // The names are out of order on purpose: the expected lists are sorted whatever the input order.
  // Cube's scale equals that of the later duplicate; if the first one won, 1 against 2 would list
  // Cube as changed.
  const json before = graph({{{"name", "b"}}, {{"name", "a"}}, {{"name", "Cube"}, {"scale", {1}}}});
  // "Cube" twice: the later one counts.
  const json after = graph({{{"name", "Cube"}, {"scale", {2}}}, {{"name", "Cube"}, {"scale", {1}}}, {{"name", "c"}}});
  const auto summary = summarize(before, after);
  // Comparing the dumped text also fixes the order of the three keys.
  EXPECT_EQ(summary.to_json().dump(), R"({"added":["c"],"changed":[],"removed":["a","b"]})");
  // Objects that are not an array: everything before is removed.
  EXPECT_EQ(summarize(before, json{{"objects", {{"name", "x"}}}}).removed,
            (std::vector<std::string>{"Cube", "a", "b"}));
}

}  // namespace
}  // namespace app_lib::core::checkpoints::changes
