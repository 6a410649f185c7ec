/*
 * Runs variation captures and keeps from end to end against a fake Blender extension and a
 * temporary checkpoint store, and checks set ids and the choice of a base as plain functions. The
 * flow tests share one fixture, which holds the scene file, the fake, the connection and the
 * recipe buffer. An edit goes into the buffer and to the fake; a capture then takes the buffer as
 * the try's recipe, so edits must come before the capture meant to record them. Keeping a try
 * replays that recipe, and the tests read the scene file, variations.json and the history to see
 * what changed.
 */
#include "src/core/checkpoints/variations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/history.h"
#include "src/core/checkpoints/snapshot.h"
#include "src/core/runtime.h"
#include "src/core/server/blender_route.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::variations {
namespace {

namespace fs = std::filesystem;
namespace engine = vorn::engine;
using nlohmann::json;

std::string blend_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Variations, SetIdsAreTheFirstTwelveBytesOfTheDigest) {
  const std::string a = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(set_id(a, "roof colour"), "f785986aa6d9f00873ffb68d");
  EXPECT_EQ(set_id(a, ""), "d66a1cf445ba646ab92da0b4") << "an empty label hashes the id and the zero byte";
  // The same label under another project id gives another set.
  EXPECT_EQ(set_id("fedcba9876543210fedcba9876543210", "roof colour"), "18f577e481ea2f913c6bfa2f");
}

TEST(Variations, ANewSetsBaseIsTheNewestCheckpointThatIsNoMember) {
  auto cp = [](std::string id, std::uint64_t seq) {
    engine::Checkpoint c;
    c.id = std::move(id);
    c.seq = seq;
    return c;
  };
  engine::Variations known;
  // The fields are positional: set id, label, name, base id, role, recipe. This makes "v-old" a
  // member of set "s0" with base "a".
  known.checkpoints["v-old"] = engine::VariationRecord{"s0", "l", "n", "a", "variation", json::array()};
  const std::vector<engine::Checkpoint> listed{cp("a", 1), cp("b", 2), cp("v-old", 3), cp("v-new", 4)};
  // "v-new" (seq 4) is the variation itself and "v-old" (seq 3) is a member, so the newest one
  // left is "b" with seq 2, ahead of "a" with seq 1.
  EXPECT_EQ(choose_base(listed, known, "v-new"), "b");
  EXPECT_EQ(choose_base({cp("v-new", 1)}, engine::Variations{}, "v-new"), "v-new") << "its own base";
  EXPECT_EQ(choose_base({cp("x", 2), cp("y", 2), cp("v", 3)}, engine::Variations{}, "v"), "y")
      << "equal seq: the later one in the list";
}

// The member order matters: root and blend are built from home, and ext's options read blend.
// Destruction runs the other way, so the connection and the fake are gone before the temporary
// folder is.
struct VariationScene {
  test_support::TempDir home;
  fs::path root = home.path() / "vorn-checkpoints";
  fs::path blend = home.path() / "scene.blend";
  fakes::FakeBlenderExtension ext;
  blender::types::SharedBlenderConnection shared;
  server::http_server::RecipeBuffer buffer = std::make_shared<server::http_server::RecipeBufferState>();
  int notified = 0;

  VariationScene()
      : ext([&] {
          fakes::FakeBlenderExtension::Options o;
          // id() hashes this same path string, so the project the tests look up is the one the
          // captures record under.
          o.scene_path = blend.string();
          o.process_id = 4242;
          o.unsaved_edits = true;
          return o;
        }()) {
    // The scene is plain text here, and executed code shows up as a further line: "BASE" after one
    // edit reads "BASE\nroof = 'red'".
    ext.set_scene("BASE");
    blender::types::BlenderConfig c;
    // The port comes from the running fake, so the connection can be configured only once ext is
    // built.
    c.port = ext.port();
    c.retry_budget_secs = 5;
    c.read_timeout_secs = 5;
    shared = blender::types::make_shared_connection(c);
  }
  std::string id() const { return engine::project_id(blend.string()); }
  // An agent's edit: buffered as the Blender route does, then sent.
  void edit(const std::string& code) {
    json params = json::object();
    params["code"] = code;
    blender::types::BlenderCommand command{"execute_code", params};
    // Forgetting this step would still change the scene, but the next capture would have no recipe
    // for the change.
    server::blender_route::buffer_variation_recipe_command(buffer, command);
    auto reply = async_runtime().block_on(server::blender_route::forward(shared, command));
    // An ASSERT leaves this helper only, and the calling test runs on; it also needs the helper to
    // return void.
    ASSERT_TRUE(reply.has_value());
  }
  VariationResult capture(std::string label, std::string name) {
    std::function<void()> notify = [this] { ++notified; };
    // block_on wraps the coroutine's own result in an outer one that tells whether it ran to its
    // end. Blocking also means notified is up to date when this returns.
    auto done = async_runtime().block_on(run_variation(label, name, shared, buffer, root, notify));
    EXPECT_TRUE(done.has_value());
    // A failed run becomes a skipped result with the reason "runtime", so the caller's check of
    // skipped stops the test and prints why.
    return done ? *done : VariationResult::skip("runtime");
  }
  std::string base_snapshot() {
    snapshot::SnapshotInputs in;
    in.prompt = "base";
    auto done = async_runtime().block_on(snapshot::run_snapshot(in, shared, root));
    // Three layers can each be missing: the run, the snapshot's result and the checkpoint in it.
    // An empty id stands for all three, so callers that need the base check for it.
    return done && *done && (*done)->checkpoint ? (*done)->checkpoint->id : std::string();
  }
  engine::Variations variations() {
    auto v = engine::VornEngine(root).read_variations(id());
    EXPECT_TRUE(v.has_value());
    return v.value_or(engine::Variations{});
  }
  // Folds the two layers of failure into one: a run that did not finish answers "runtime",
  // otherwise the switch's own result or error passes through.
  std::expected<VariationSwitchResult, std::string> keep(const std::string& set, const std::string& kept) {
    auto done = async_runtime().block_on(run_variation_switch(root, shared, id(), set, kept));
    if (!done) return std::unexpected(std::string("runtime"));
    return std::move(*done);
  }
};

TEST(Variations, CapturesResetToTheBaseAndKeepReplaysTheRecipe) {
  VariationScene s;
  const std::string base = s.base_snapshot();
  ASSERT_FALSE(base.empty());
  s.edit("roof = 'red'");
  auto red = s.capture("roof", "Red roof");
  ASSERT_FALSE(red.skipped) << red.reason;
  EXPECT_EQ(red.set_id, set_id(s.id(), "roof"));
  EXPECT_EQ(blend_bytes(s.blend), "BASE") << "the scene file is back at the base";
  EXPECT_EQ(s.ext.open_scene(), "BASE") << "and Blender reloaded it";
  EXPECT_EQ(s.notified, 1);

  s.edit("roof = 'blue'");
  auto blue = s.capture("roof", "Blue roof");
  ASSERT_FALSE(blue.skipped) << blue.reason;
  auto v = s.variations();
  ASSERT_EQ(v.checkpoints.size(), 2u);
  EXPECT_EQ(v.checkpoints.at(red.variation_id).base_id, base);
  // By now the red try is newer than the base, yet the blue one still gets the same base, because
  // both belong to one set.
  EXPECT_EQ(v.checkpoints.at(blue.variation_id).base_id, base);
  // Only blue's own step is in it: the capture of red had already emptied the buffer.
  EXPECT_EQ(v.checkpoints.at(blue.variation_id).recipe,
            json::array({{{"type", "execute_code"}, {"params", {{"code", "roof = 'blue'"}}}}}));
  EXPECT_FALSE(v.sets.at(red.set_id).resolved);

  auto kept = s.keep(red.set_id, red.variation_id);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->kept_id, red.variation_id);
  // Nothing of the blue try is left: its edit was undone by the reset, and only red's recipe was
  // replayed.
  EXPECT_EQ(blend_bytes(s.blend), "BASE\nroof = 'red'") << "replayed and saved";
  v = s.variations();
  EXPECT_TRUE(v.sets.at(red.set_id).resolved);
  EXPECT_EQ(v.sets.at(red.set_id).kept_id, red.variation_id);

  // The set id has the right form, 24 hex digits, but the checkpoint is no member of it, so the
  // pairing is refused even though the checkpoint exists.
  auto wrong = s.keep("000000000000000000000000", blue.variation_id);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "checkpoint " + blue.variation_id + " is not a variation in set 000000000000000000000000");
}

TEST(Variations, TheRecipeKeepsTheNewest256Commands) {
  VariationScene s;
  // These go into the buffer alone and never reach the fake, since only the buffer's limit is
  // being tested here.
  for (int i = 0; i < 300; ++i) {
    json params = json::object();
    params["code"] = "step " + std::to_string(i);
    server::blender_route::buffer_variation_recipe_command(s.buffer,
                                                           blender::types::BlenderCommand{"execute_code", params});
  }
  s.edit("final");
  auto first = s.capture("set", "one");  // the project's first checkpoint: its own base
  ASSERT_FALSE(first.skipped) << first.reason;
  auto v = s.variations();
  const auto& record = v.checkpoints.at(first.variation_id);
  EXPECT_EQ(record.base_id, first.variation_id);
  ASSERT_EQ(record.recipe.size(), 256u);
  // 300 steps and "final" make 301 commands; keeping 256 drops the oldest 45, steps 0 to 44, so
  // the recipe starts at step 45.
  EXPECT_EQ(record.recipe[0]["params"]["code"], "step 45");
  EXPECT_EQ(record.recipe[255]["params"]["code"], "final");
  const auto types = s.ext.received_types();
  // A try that is its own base has no earlier scene to go back to, so Blender is not asked to
  // reload.
  EXPECT_EQ(std::count(types.begin(), types.end(), "revert_mainfile"), 0);
  s.edit("again");
  auto second = s.capture("set", "two");
  ASSERT_FALSE(second.skipped) << second.reason;
  EXPECT_EQ(s.variations().checkpoints.at(second.variation_id).recipe.size(), 1u) << "the buffer was taken";
  EXPECT_TRUE(s.variations().checkpoints.at(first.variation_id).recipe_truncated);
  EXPECT_FALSE(s.variations().checkpoints.at(second.variation_id).recipe_truncated) << "the mark went with it";
}

TEST(Variations, KeepingACutRecipeIsRefusedAndChangesNothing) {
  VariationScene s;
  (void)s.base_snapshot();
  // Here the edits are really sent, so the scene holds all 300 steps while the recipe holds the
  // last 256, from step 44 on. A replay onto the base would give a different scene.
  for (int i = 0; i < 300; ++i) s.edit("step " + std::to_string(i));
  auto made = s.capture("set", "long");
  ASSERT_FALSE(made.skipped) << made.reason;
  const fs::path sidecar = engine::VornEngine(s.root).variations_path(s.id());
  std::ifstream in(sidecar);
  EXPECT_EQ(json::parse(in)["checkpoints"][made.variation_id]["recipeTruncated"], true) << "stored with the record";
  // The scene, the variations file, the history and the count of commands are all noted before the
  // keep, so a refusal that came too late would show in one of them.
  const std::string scene = blend_bytes(s.blend);
  const std::string sidecar_bytes = blend_bytes(sidecar);
  auto before = engine::VornEngine(s.root).history_checkpoints(s.id());
  ASSERT_OK(before);
  const auto sent = s.ext.received_types().size();

  auto kept = s.keep(made.set_id, made.variation_id);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().starts_with("variation_recipe_truncated: variation \"long\"")) << kept.error();
  EXPECT_NE(kept.error().find("Restore its checkpoint " + made.variation_id + " instead"), std::string::npos);
  EXPECT_EQ(blend_bytes(s.blend), scene);
  EXPECT_EQ(blend_bytes(sidecar), sidecar_bytes) << "the set stays open";
  auto after = engine::VornEngine(s.root).history_checkpoints(s.id());
  ASSERT_OK(after);
  EXPECT_EQ(after->size(), before->size()) << "no safety checkpoint either";
  EXPECT_EQ(s.ext.received_types().size(), sent) << "nothing was sent to Blender";
}

TEST(Variations, AKeepWhoseReplayFailsLeavesTheSetOpen) {
  VariationScene s;
  (void)s.base_snapshot();
  s.edit("a = 1");
  s.edit("b = 2");
  auto made = s.capture("set", "two steps");
  ASSERT_FALSE(made.skipped) << made.reason;
  // Set only after the capture, so the error meets the replay and not the edits. It answers one
  // request: the second keep below meets none.
  s.ext.script("execute_code", fakes::BlenderAction::reply({{"status", "error"}, {"message", "NameError: a"}}));
  auto kept = s.keep(made.set_id, made.variation_id);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), "variation_replay_incomplete: 1 of 2 recipe steps failed");
  EXPECT_FALSE(s.variations().sets.at(made.set_id).resolved);
  auto list = engine::VornEngine(s.root).history_checkpoints(s.id());
  ASSERT_OK(list);
  // history_checkpoints lists oldest first, so back() is the newest. The listing for the page,
  // used in the next test, runs the other way.
  EXPECT_EQ(list->back().prompt, "Before using variation " + made.variation_id) << "the safety checkpoint stays";

  auto again = s.keep(made.set_id, made.variation_id);
  ASSERT_OK(again) << "keeping again replays every step";
  EXPECT_TRUE(s.variations().sets.at(made.set_id).resolved);
}

// No flow of this program records a checkpoint as "internal", but the
// variations file admits the role, and a store written elsewhere may hold
// one: such a checkpoint is left out of the history the page and the agents
// read and of the project's count, the one after it says what changed since
// the one before it, every other entry is as it was, and keeping it is
// refused. A record of an id the history does not hold leaves out nothing.
TEST(Variations, ACheckpointRecordedAsInternalIsLeftOutOfTheHistory) {
  using ojson = nlohmann::ordered_json;
  // The objects are all meshes at the origin and differ only by name, so two graphs can differ in
  // what was added or removed, never in what was changed.
  const auto graph = [](std::vector<std::string> names) {
    json objects = json::array();
    for (auto& n : names) objects.push_back({{"name", std::move(n)}, {"type", "MESH"}, {"location", {0, 0, 0}}});
    return json{{"objects", std::move(objects)}}.dump();
  };
  const auto changes = [](std::vector<std::string> added, std::vector<std::string> removed) {
    ojson out = ojson::object();
    // Equality of ordered_json takes key order into account, so the keys go in as the history
    // writes them.
    out["added"] = std::move(added);
    out["changed"] = json::array();
    out["removed"] = std::move(removed);
    return out;
  };
  enum class Marked { blue_try, safety_turn, unknown_id };
  struct Row {
    const char* name;
    Marked marked;
    // The entries listed, newest first, by prompt; the one after the
    // internal checkpoint, and what it says changed.
    std::vector<std::string> prompts;
    std::string neighbour;
    ojson neighbour_changes;
  };
  // Object names by checkpoint, oldest first: base {Cube}, red {Cube, Roof}, blue {Cube, Chimney},
  // safety {Cube}, using {Cube, Roof}. With blue hidden, safety is compared with red and Roof is
  // removed, not Chimney. With safety hidden, using is compared with blue: Roof is added and
  // Chimney removed. An unknown id hides nothing, so no neighbour is named.
  const Row rows[] = {
      {"a variation's try",
       Marked::blue_try,
       {"Using Red roof", "Before using variation", "Red roof", "base"},
       "Before using variation",
       changes({}, {"Roof"})},
      {"a turn without a record",
       Marked::safety_turn,
       {"Using Red roof", "Blue roof", "Red roof", "base"},
       "Using Red roof",
       changes({"Roof"}, {"Chimney"})},
      {"an id the history does not hold",
       Marked::unknown_id,
       {"Using Red roof", "Before using variation", "Blue roof", "Red roof", "base"},
       "",
       ojson()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VariationScene s;
    s.ext.set_graph_bytes(graph({"Cube"}));
    const std::string base = s.base_snapshot();
    ASSERT_FALSE(base.empty());
    s.ext.set_graph_bytes(graph({"Cube", "Roof"}));
    s.edit("roof = 'red'");
    auto red = s.capture("roof", "Red roof");
    ASSERT_FALSE(red.skipped) << red.reason;
    s.ext.set_graph_bytes(graph({"Cube", "Chimney"}));
    s.edit("chimney = 1");
    auto blue = s.capture("roof", "Blue roof");
    ASSERT_FALSE(blue.skipped) << blue.reason;
    // The safety checkpoint holds the base scene the tries were reset to;
    // the replay gives back the red try's.
    s.ext.set_graph_bytes(graph({"Cube"}));
    // The graph changes on the save request because one keep call makes both checkpoints: the
    // safety one must still read {Cube}, and the one after the replay {Cube, Roof}.
    s.ext.before_answering("save_mainfile", [&] { s.ext.set_graph_bytes(graph({"Cube", "Roof"})); });
    auto kept = s.keep(red.set_id, red.variation_id);
    ASSERT_OK(kept);

    const auto listing = [&] {
      auto list = history::history_for(s.root, s.id());
      EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().text());
      std::vector<ojson> out;
      if (list)
        for (const auto& dto : *list) out.push_back(dto.to_json());
      return out;
    };
    // Taken before any record is marked, this is the listing the later one is compared with, entry
    // by entry.
    const std::vector<ojson> whole = listing();
    ASSERT_EQ(whole.size(), 5u);
    std::map<std::string, ojson> by_prompt;
    for (const auto& entry : whole) {
      std::string prompt = entry["prompt"];
      // The full prompt ends in a checkpoint id, which the rows cannot know beforehand, so it is
      // cut to its fixed part.
      if (prompt.starts_with("Before using variation")) prompt = "Before using variation";
      by_prompt[prompt] = entry;
    }
    // Five keys for five entries: no prompt overwrote another in the map.
    ASSERT_EQ(by_prompt.size(), 5u);
    ASSERT_EQ(by_prompt.at("Blue roof")["id"], blue.variation_id);
    const std::string safety = by_prompt.at("Before using variation")["id"];

    engine::VornEngine eng(s.root);
    auto v = eng.read_variations(s.id());
    ASSERT_OK(v);
    std::string internal;
    switch (row.marked) {
      case Marked::blue_try:
        internal = blue.variation_id;
        v->checkpoints.at(internal).role = "internal";
        break;
      case Marked::safety_turn:
        internal = safety;
        // A safety checkpoint has no variation record of its own, so this case adds one, where the
        // case above changes the role in an existing one.
        ASSERT_FALSE(v->checkpoints.contains(internal));
        v->checkpoints[internal] =
            engine::VariationRecord{red.set_id, "roof", "safety", base, "internal", json::array()};
        break;
      case Marked::unknown_id:
        // 64 hex digits that match no checkpoint in this history.
        internal = std::string(64, 'f');
        v->checkpoints[internal] = engine::VariationRecord{red.set_id, "roof", "gone", base, "internal", json::array()};
        break;
    }
    ASSERT_OK(engine::write_json_atomic(eng.variations_path(s.id()), v->to_json()));

    const std::vector<ojson> shown = listing();
    std::vector<std::string> prompts;
    for (const auto& entry : shown) {
      std::string prompt = entry["prompt"];
      prompts.push_back(prompt.starts_with("Before using variation") ? "Before using variation" : prompt);
    }
    // An ASSERT, because the loop below looks entries up by these prompts and relies on them
    // matching the row.
    ASSERT_EQ(prompts, row.prompts);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(prompts[i]);
      ojson want = by_prompt.at(prompts[i]);
      if (prompts[i] == row.neighbour) {
        // Makes sure the case proves something: if hiding the checkpoint left the neighbour's
        // changes the same, the comparison below would pass either way.
        EXPECT_NE(want["changes"], row.neighbour_changes) << "the internal checkpoint changed what it says";
        want["changes"] = row.neighbour_changes;
      }
      EXPECT_EQ(shown[i], want);
    }
    // The kept set still says which try was kept.
    const ojson& red_entry = shown[shown.size() - 2];
    ASSERT_TRUE(red_entry.contains("variation")) << red_entry;
    // Compared as text, so the order of the keys is checked too. The red entry sits second from
    // the end in each row, as the listing is newest first and base comes last.
    EXPECT_EQ(red_entry["variation"].dump(), ojson({{"setId", red.set_id},
                                                    {"setLabel", "roof"},
                                                    {"name", "Red roof"},
                                                    {"resolved", true},
                                                    {"keptId", red.variation_id}})
                                                 .dump());

    // The agents' short form lists the same entries.
    auto items = async_runtime().block_on(history::history_list_items(s.shared, s.root));
    ASSERT_TRUE(items.has_value());
    ASSERT_OK(*items);
    std::vector<std::string> item_ids, shown_ids;
    for (const auto& item : **items) item_ids.push_back(item["id"].get<std::string>());
    for (const auto& entry : shown) shown_ids.push_back(entry["id"].get<std::string>());
    EXPECT_EQ(item_ids, shown_ids);

    auto summary = commands::project_summary(s.root, s.id());
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["checkpoint_count"], shown.size()) << "every checkpoint listed is a turn";

    if (row.marked == Marked::blue_try) {
      // This checkpoint belongs to the set, so it is the role alone that refuses it, with the same
      // words as for a checkpoint of another set.
      auto refused = s.keep(red.set_id, internal);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "checkpoint " + internal + " is not a variation in set " + red.set_id);
    }
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::variations
