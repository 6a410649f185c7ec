#include "src/core/checkpoints/variations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
  known.checkpoints["v-old"] = engine::VariationRecord{"s0", "l", "n", "a", "variation", json::array()};
  const std::vector<engine::Checkpoint> listed{cp("a", 1), cp("b", 2), cp("v-old", 3), cp("v-new", 4)};
  EXPECT_EQ(choose_base(listed, known, "v-new"), "b");
  EXPECT_EQ(choose_base({cp("v-new", 1)}, engine::Variations{}, "v-new"), "v-new") << "its own base";
  EXPECT_EQ(choose_base({cp("x", 2), cp("y", 2), cp("v", 3)}, engine::Variations{}, "v"), "y")
      << "equal seq: the later one in the list";
}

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
          o.scene_path = blend.string();
          o.process_id = 4242;
          o.unsaved_edits = true;
          return o;
        }()) {
    ext.set_scene("BASE");
    blender::types::BlenderConfig c;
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
    server::blender_route::buffer_variation_recipe_command(buffer, command);
    auto reply = async_runtime().block_on(server::blender_route::forward(shared, command));
    ASSERT_TRUE(reply.has_value());
  }
  VariationResult capture(std::string label, std::string name) {
    std::function<void()> notify = [this] { ++notified; };
    auto done = async_runtime().block_on(run_variation(label, name, shared, buffer, root, notify));
    EXPECT_TRUE(done.has_value());
    return done ? *done : VariationResult::skip("runtime");
  }
  std::string base_snapshot() {
    snapshot::SnapshotInputs in;
    in.prompt = "base";
    auto done = async_runtime().block_on(snapshot::run_snapshot(in, shared, root));
    return done && *done && (*done)->checkpoint ? (*done)->checkpoint->id : std::string();
  }
  engine::Variations variations() {
    auto v = engine::VornEngine(root).read_variations(id());
    EXPECT_TRUE(v.has_value());
    return v.value_or(engine::Variations{});
  }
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
  EXPECT_EQ(v.checkpoints.at(blue.variation_id).base_id, base);
  EXPECT_EQ(v.checkpoints.at(blue.variation_id).recipe,
            json::array({{{"type", "execute_code"}, {"params", {{"code", "roof = 'blue'"}}}}}));
  EXPECT_FALSE(v.sets.at(red.set_id).resolved);

  auto kept = s.keep(red.set_id, red.variation_id);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->kept_id, red.variation_id);
  EXPECT_EQ(blend_bytes(s.blend), "BASE\nroof = 'red'") << "replayed and saved";
  v = s.variations();
  EXPECT_TRUE(v.sets.at(red.set_id).resolved);
  EXPECT_EQ(v.sets.at(red.set_id).kept_id, red.variation_id);

  auto wrong = s.keep("000000000000000000000000", blue.variation_id);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "checkpoint " + blue.variation_id + " is not a variation in set 000000000000000000000000");
}

TEST(Variations, TheRecipeKeepsTheNewest256Commands) {
  VariationScene s;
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
  EXPECT_EQ(record.recipe[0]["params"]["code"], "step 45");
  EXPECT_EQ(record.recipe[255]["params"]["code"], "final");
  const auto types = s.ext.received_types();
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
  for (int i = 0; i < 300; ++i) s.edit("step " + std::to_string(i));
  auto made = s.capture("set", "long");
  ASSERT_FALSE(made.skipped) << made.reason;
  const fs::path sidecar = engine::VornEngine(s.root).variations_path(s.id());
  std::ifstream in(sidecar);
  EXPECT_EQ(json::parse(in)["checkpoints"][made.variation_id]["recipeTruncated"], true) << "stored with the record";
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
  s.ext.script("execute_code", fakes::BlenderAction::reply({{"status", "error"}, {"message", "NameError: a"}}));
  auto kept = s.keep(made.set_id, made.variation_id);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), "variation_replay_incomplete: 1 of 2 recipe steps failed");
  EXPECT_FALSE(s.variations().sets.at(made.set_id).resolved);
  auto list = engine::VornEngine(s.root).history_checkpoints(s.id());
  ASSERT_OK(list);
  EXPECT_EQ(list->back().prompt, "Before using variation " + made.variation_id) << "the safety checkpoint stays";

  auto again = s.keep(made.set_id, made.variation_id);
  ASSERT_OK(again) << "keeping again replays every step";
  EXPECT_TRUE(s.variations().sets.at(made.set_id).resolved);
}

}  // namespace
}  // namespace app_lib::core::checkpoints::variations
