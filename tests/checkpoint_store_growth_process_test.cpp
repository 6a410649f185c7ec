// A project used for long, run as the whole application: what another
// program leaves beside the user's scene is never taken for the store's own,
// and the records a prune keeps stay bounded however many prunes it made.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/temp_dir.h"

namespace store_growth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::saving;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

std::string text_of(const json& answer) { return answer["body"].is_string() ? answer["body"].get<std::string>() : ""; }

// Another program renames its file over the name of the restore's copy
// while the restore installs it. The restore says so, naming that file and
// where it was set aside, not a checkpoint whose content is wrong; the exit
// sweep, which removes a copy a stopped restore left at that name, leaves
// the other program's file; and the next restore of the same checkpoint
// gives back its scene byte for byte.
TEST(CheckpointStoreGrowthProcess, AFileRenamedOverTheRestoresCopyIsSetAsideAndTheCheckpointStillRestores) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "mill.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 811;
  fakes::FakeBlenderExtension ext(options);
  const std::string id = project_id_of(blend.string());
  const auto env = test_support::extension_probe_env(home, ext.port());
  const std::string first(96 * 1024, 'm');
  const fs::path copy = blend.string() + ".restore-tmp";
  const fs::path theirs = home / "theirs.blend";
  std::ofstream(theirs, std::ios::binary) << "ANOTHER PROGRAM'S FILE";

  ext.set_scene(first + "turn 1");
  auto taken = test_support::run_probe(home, json::array({saving(snapshot("turn 1"), "c1", "/checkpoint/id")}), env,
                                       {.timeout = 120s, .name = "first"});
  ASSERT_EQ(taken.process.exit_code, 0) << taken.diagnostics();
  const std::string c1 = taken.tagged().at(0)["body"]["checkpoint"]["id"];
  ext.set_scene(first + "turn 2");
  auto refused = test_support::run_probe(
      home,
      json::array({snapshot("turn 2"), invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", c1}})}),
      env,
      {.timeout = 120s,
       .name = "refused",
       .rename_at = {{"store_step", "scene fsync"}, {"from", theirs.string()}, {"to", copy.string()}}});
  ASSERT_EQ(refused.process.exit_code, 0) << refused.diagnostics();
  ASSERT_NE(refused.process.out.find("renamed at scene fsync"), std::string::npos) << refused.diagnostics();
  const json answer = refused.tagged().at(1);
  EXPECT_FALSE(answer["ok"]) << answer;
  const std::string said = text_of(answer);
  EXPECT_EQ(said.find("checkpoint_content_mismatch"), std::string::npos) << said;
  EXPECT_NE(said.find(fmt::format("another program put a file at the name of the checkpoint's copy ({}); it was set "
                                  "aside as {}.damaged",
                                  copy.string(), copy.string())),
            std::string::npos)
      << said;
  // After the run's exit, and so after its sweep.
  struct stat st {};
  EXPECT_NE(::lstat(copy.c_str(), &st), 0) << "nothing is left at the copy's name";
  EXPECT_EQ(read_all(copy.string() + ".damaged"), "ANOTHER PROGRAM'S FILE");

  auto again = test_support::run_probe(
      home, json::array({invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", c1}})}), env,
      {.timeout = 120s, .name = "again"});
  ASSERT_EQ(again.process.exit_code, 0) << again.diagnostics();
  EXPECT_TRUE(again.tagged().at(0)["ok"]) << again.tagged().at(0);
  EXPECT_TRUE(read_all(blend) == first + "turn 1") << "the checkpoint's scene byte for byte";
  EXPECT_EQ(read_all(copy.string() + ".damaged"), "ANOTHER PROGRAM'S FILE");
}

}  // namespace
}  // namespace store_growth
