// The whole application, run as a process against the fake extension's scene
// model, at the edges of the machine: scene names at the file name limit,
// a hard limit of 256 open files, a variation whose scene cannot be reset or
// resets around a folder at its copy's name,
// the leftovers of a killed run swept at start-up, and a data folder the
// program may not write.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Batched with the other process tests: its helpers keep to a namespace of their own.
namespace {
namespace machine_limits {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::saving;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

const std::string kOrigin = "app://localhost";
// Relative to the test's home: the data folder and the settings folder the
// default settings name.
constexpr std::string_view kData = "data/Vesk/data";
constexpr std::string_view kSettingsFolder = "data/Vesk";

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The scratch name the program gives a copy beside `scene`: the name and the
// suffix, or, past 255 bytes, the name's first bytes, "~", 16 hex digits of
// the name's hash and the suffix.
fs::path scratch_beside(const fs::path& scene, std::string_view suffix) {
  const std::string name = scene.filename().string();
  if (name.size() + suffix.size() <= 255) return fs::path(scene.string() + std::string(suffix));
  std::size_t keep = 255 - suffix.size() - 17;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return scene.parent_path() / (name.substr(0, keep) + "~" + project_id_of(name).substr(0, 16) + std::string(suffix));
}

json request(std::string path, json body) {
  return {{"http", {{"path", std::move(path)}, {"body", std::move(body)}, {"method", "POST"}, {"origin", kOrigin}}}};
}

// A real scene is megabytes: stored as a list of fragments, not one.
std::string scene_bytes(char fill) {
  std::string out(2u << 20, fill);
  for (std::size_t i = 0; i < out.size(); i += 4096) out[i] = static_cast<char>('a' + (i / 4096) % 26);
  return out;
}

struct SceneRun {
  test_support::ProbeRun probe;
  std::map<int, json> answers;
};

// A turn checkpoint of the base, an edit, a variation of it (which resets
// the scene to the base), then a restore of the variation.
const json& vary_and_restore_steps() {
  static const json steps = json::array({
      saving(snapshot("base"), "base", "/checkpoint/id"),  // 0
      edit("roof = 'red'"),                                // 1
      saving(request("/v1/checkpoints/variation", {{"setLabel", "roof"}, {"variationName", "Red"}}), "red",
             "/body/variationId"),                                                          // 2
      invocation("checkpoints_restore", {{"projectId", "$id"}, {"checkpointId", "$red"}}),  // 3
  });
  return steps;
}

// Scene names from the shortest that no longer leaves room for the
// variation's scratch suffix to the longest a file system takes: each is
// varied and restored, and nothing is left beside it.
TEST(CheckpointMachineLimits, SceneNamesUpToTheFileNameLimitAreVariedAndRestored) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  for (std::size_t length : {236u, 244u, 255u}) {
    SCOPED_TRACE(fmt::format("a name of {} bytes", length));
    test_support::TempDir home;
    const std::string name = std::string(length - 6, 'n') + ".blend";
    const fs::path blend = home / "scenes" / name;
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 800 + static_cast<int>(length);
    options.unsaved_edits = true;
    fakes::FakeBlenderExtension ext(options);
    const std::string base = scene_bytes('B');
    ext.set_scene(base);
    json steps = vary_and_restore_steps();
    steps[3]["args"]["projectId"] = project_id_of(blend.string());
    const auto probe =
        test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
    ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
    auto answers = probe.tagged();
    ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
    ASSERT_TRUE(answers.at(0)["ok"]) << answers.at(0);
    const json variation = answers.at(2)["body"]["body"];
    EXPECT_EQ(variation["skipped"], false) << variation;
    EXPECT_FALSE(variation.contains("resetError")) << variation;
    ASSERT_TRUE(answers.at(3)["ok"]) << answers.at(3);
    EXPECT_EQ(answers.at(3)["body"]["restored"]["id"], variation["variationId"]) << answers.at(3);
    EXPECT_EQ(read_all(blend), base + "\nroof = 'red'") << "the variation, restored byte for byte";
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(blend.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{name}) << "no scratch copy is left";
  }
}

// Under a hard limit of 256 open files, which the program cannot raise, the
// store keeps only a bounded number of its 256 index groups' pack files open:
// every checkpoint command does its work, and the restore gives the first
// checkpoint back byte for byte.
TEST(CheckpointMachineLimits, AHardLimitOf256OpenFilesStopsNoCheckpointCommand) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "limits.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 790;
  options.unsaved_edits = true;
  fakes::FakeBlenderExtension ext(options);
  // Megabytes, so the scene is a fragment list spread over every group.
  const std::string base = scene_bytes('L');
  ASSERT_GE(base.size(), 1u << 20);
  ext.set_scene(base);
  const std::string id = project_id_of(blend.string());
  const json steps = json::array({
      saving(snapshot("first"), "first", "/checkpoint/id"),                                // 0
      edit("walls = 2"),                                                                   // 1
      snapshot("second"),                                                                  // 2
      invocation("checkpoints_history", {{"projectId", id}}),                              // 3
      edit("walls = 3"),                                                                   // 4
      invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$first"}}),  // 5
      invocation("checkpoints_verify", {{"projectId", id}}),                               // 6
  });
  const auto probe = test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()),
                                             {.timeout = 180s, .open_file_limit = 256});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(answers.at(i)["ok"], true) << i << ": " << answers.at(i);
  EXPECT_EQ(answers.at(3)["body"].size(), 2u) << answers.at(3);
  EXPECT_EQ(answers.at(6)["body"]["ok"], true) << answers.at(6);
  EXPECT_EQ(read_all(blend), base) << "the first checkpoint, restored byte for byte";
}

// A folder of the user's where the reset's copy would go does not stop the
// reset: the copy takes a name of its own beside it, the try is kept and
// listed, the scene file holds the base again and the folder stays.
TEST(CheckpointMachineLimits, AVariationResetsAroundAFolderAtItsCopysName) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "stuck.blend";
  fs::create_directories(blend.parent_path());
  write(scratch_beside(blend, ".variation-reset-tmp") / "kept.txt", "the user's");
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 791;
  options.unsaved_edits = true;
  fakes::FakeBlenderExtension ext(options);
  const std::string base = scene_bytes('S');
  ext.set_scene(base);
  const std::string id = project_id_of(blend.string());
  const json steps = json::array({
      snapshot("base"),                                                                         // 0
      edit("roof = 'blue'"),                                                                    // 1
      request("/v1/checkpoints/variation", {{"setLabel", "roof"}, {"variationName", "Blue"}}),  // 2
      invocation("checkpoints_history", {{"projectId", id}}),                                   // 3
  });
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  const json variation = answers.at(2)["body"]["body"];
  EXPECT_EQ(answers.at(2)["body"]["status"], 200);
  EXPECT_EQ(variation["skipped"], false) << variation;
  EXPECT_EQ(variation["name"], "Blue");
  EXPECT_FALSE(variation.contains("resetError")) << variation;
  bool listed = false;
  for (const auto& c : answers.at(3)["body"]) listed = listed || c["id"] == variation["variationId"];
  EXPECT_TRUE(listed) << "the try is a checkpoint: " << answers.at(3);
  EXPECT_TRUE(read_all(blend) == base) << "the scene file holds the base again";
  EXPECT_EQ(read_all(scratch_beside(blend, ".variation-reset-tmp") / "kept.txt"), "the user's") << "not ours: it stays";
}

// A variation whose base's recorded hash no longer matches the scene the
// store holds whole: the record is what is wrong, so the reset writes it
// again from the store and puts the base back; the try stays a checkpoint.
TEST(CheckpointMachineLimits, AVariationWhoseBaseHashRecordIsWrongMendsItAndResets) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "stuck.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 792;
  options.unsaved_edits = true;
  fakes::FakeBlenderExtension ext(options);
  const std::string base = scene_bytes('S');
  ext.set_scene(base);
  const std::string id = project_id_of(blend.string());
  const fs::path hashes = home / kData / "vorn-checkpoints" / id / "content-hashes.json";
  const std::string zeros(64, '0');
  const json steps = json::array({
      snapshot("base"),                                                                              // 0
      {{"run", {"sed", "-i", "-E", "s/: \"[0-9a-f]{64}\"/: \"" + zeros + "\"/", hashes.string()}}},  // 1
      edit("roof = 'blue'"),                                                                         // 2
      request("/v1/checkpoints/variation", {{"setLabel", "roof"}, {"variationName", "Blue"}}),       // 3
      invocation("checkpoints_history", {{"projectId", id}}),                                        // 4
  });
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  ASSERT_EQ(answers.at(1)["body"]["exit"], 0) << answers.at(1);
  const json variation = answers.at(3)["body"]["body"];
  EXPECT_EQ(answers.at(3)["body"]["status"], 200);
  EXPECT_EQ(variation["skipped"], false) << variation;
  EXPECT_EQ(variation["name"], "Blue");
  EXPECT_FALSE(variation.contains("resetError")) << variation << read_all(hashes);
  bool listed = false;
  for (const auto& c : answers.at(4)["body"]) listed = listed || c["id"] == variation["variationId"];
  EXPECT_TRUE(listed) << "the try is a checkpoint: " << answers.at(4);
  EXPECT_TRUE(read_all(blend) == base) << "the scene file holds the base again";
  EXPECT_EQ(read_all(hashes).find(zeros), std::string::npos)
      << "the base's record is written again: " << read_all(hashes);
  for (const auto& entry : fs::directory_iterator(blend.parent_path()))
    EXPECT_EQ(entry.path(), blend) << "nothing is left beside the scene";
}

// What a killed run left goes at the next start, one log line each: the
// scratch copies beside a project's own scene (a long name's shortened one
// too, the unique names a copy takes beside what it leaves alone, and a copy
// being taken apart from the store's working scene) and
// the state files' temporary siblings. A project.json that names a scene
// whose path does not give its folder's id, a folder at a scratch name,
// names that only look like a unique copy's, another account's file at
// one, and an unrelated file stay.
TEST(CheckpointMachineLimits, TheStartRemovesWhatAKilledRunLeftAndNothingElse) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path data = home / kData;
  const fs::path root = data / "vorn-checkpoints";
  const fs::path own = home / "scenes" / (std::string(249, 'o') + ".blend");
  const fs::path other = home / "scenes" / "users-own.blend";
  const fs::path folder_scene = home / "scenes" / "folder.blend";
  for (const auto& scene : {own, other, folder_scene}) write(scene, "SCENE");
  const auto meta = [](const fs::path& scene) {
    return json{{"project_id", project_id_of(scene.string())},
                {"blend_path", scene.string()},
                {"created_at", "2026-01-01T00:00:00+00:00"}}
        .dump();
  };
  write(root / project_id_of(own.string()) / "project.json", meta(own));
  write(root / project_id_of(folder_scene.string()) / "project.json", meta(folder_scene));
  write(root / std::string(32, 'f') / "project.json", meta(other));  // names a scene not of its id
  const std::string checkpoints = "[app_lib::core::checkpoints::leftovers][INFO] ";
  const std::string state_files = "[app_lib::core::leftover_files][INFO] ";
  std::vector<std::pair<fs::path, std::string>> removed = {
      {scratch_beside(own, ".restore-tmp"), checkpoints + "[checkpoints] removed an interrupted restore's copy "},
      {scratch_beside(own, ".variation-reset-tmp"),
       checkpoints + "[checkpoints] removed an interrupted variation's copy "},
      {root / project_id_of(own.string()) / "project.json.tmp",
       checkpoints + "[checkpoints] removed an interrupted write's temporary file "},
      {root / "settings.json.tmp", checkpoints + "[checkpoints] removed an interrupted write's temporary file "},
      {data / "secrets.vault.tmp", state_files + "[startup] removed an interrupted write's temporary file "},
      {home / kSettingsFolder / "settings.json.tmp",
       state_files + "[startup] removed an interrupted write's temporary file "},
  };
  // The unique names a copy takes beside what it leaves alone.
  const std::vector<std::pair<fs::path, std::string>> removed_unique = {
      {scratch_beside(own, ".restore-tmp-0123456789abcdef"),
       checkpoints + "[checkpoints] removed an interrupted restore's copy "},
      {scratch_beside(own, ".variation-reset-tmp-fedcba9876543210"),
       checkpoints + "[checkpoints] removed an interrupted variation's copy "},
  };
  removed.insert(removed.end(), removed_unique.begin(), removed_unique.end());
  // A copy stopped while it was taken apart from the store's working scene,
  // under its usual name and under a unique one.
  removed.push_back({scratch_beside(scratch_beside(own, ".restore-tmp"), ".apart"),
                     checkpoints + "[checkpoints] removed an interrupted restore's copy "});
  removed.push_back({scratch_beside(scratch_beside(own, ".variation-reset-tmp"), ".apart-0123456789abcdef"),
                     checkpoints + "[checkpoints] removed an interrupted variation's copy "});
  for (const auto& [p, line] : removed) write(p, "left by a killed run");
  // Settings that need no rewrite at start-up, so the leftover beside them is
  // the sweep's to remove.
  write(home / kSettingsFolder / "settings.json", json{{"data_folder", data.string()}}.dump());
  const std::vector<fs::path> kept_files = {
      scratch_beside(other, ".restore-tmp"),
      scratch_beside(other, ".variation-reset-tmp"),
      data / "notes.tmp",
  };
  for (const auto& p : kept_files) write(p, "the user's");
  fs::create_directories(scratch_beside(folder_scene, ".restore-tmp"));
  // Names that only look like a unique copy's, a folder at one, and another
  // account's file at one, which the sweep leaves as they are.
  const std::vector<fs::path> kept_lookalikes = {
      scratch_beside(folder_scene, ".restore-tmp-0123456789abcdeg"),
      scratch_beside(folder_scene, ".restore-tmp-0123456789ABCDEF"),
      scratch_beside(folder_scene, ".restore-tmp-0123456789abcde"),
      scratch_beside(other, ".restore-tmp-0123456789abcdef"),
  };
  for (const auto& p : kept_lookalikes) write(p, "the user's");
  fs::create_directories(scratch_beside(folder_scene, ".variation-reset-tmp-0123456789abcdef"));
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  const fs::path others = scratch_beside(folder_scene, ".restore-tmp-00000000000000aa");
  ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(others.parent_path().c_str(), 01777), 0);
  ASSERT_EQ(test_support::run_as_other_user([&] {
              std::ofstream(others, std::ios::binary) << "another account's";
              return fs::exists(others) ? "ok" : "failed";
            }),
            std::optional<std::string>("ok"));

  const json steps = json::array({invocation("local_server_port")});
  const auto probe = test_support::run_probe(home, steps, test_support::probe_env(home));
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  const std::string& out = probe.process.out;
  for (const auto& [p, line] : removed) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    std::size_t lines = 0;
    for (std::size_t at = out.find(line + p.string() + "\n"); at != std::string::npos;
         at = out.find(line + p.string() + "\n", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << "one log line for " << p << "\n" << out.substr(0, 6000);
  }
  for (const auto& p : kept_files) EXPECT_EQ(read_all(p), "the user's") << p;
  for (const auto& p : kept_lookalikes) EXPECT_EQ(read_all(p), "the user's") << p;
  EXPECT_TRUE(fs::is_directory(scratch_beside(folder_scene, ".variation-reset-tmp-0123456789abcdef")));
  EXPECT_EQ(read_all(others), "another account's");
  EXPECT_TRUE(fs::is_directory(scratch_beside(folder_scene, ".restore-tmp")));
  for (const auto& scene : {own, other, folder_scene}) EXPECT_EQ(read_all(scene), "SCENE") << scene;
}

// A data folder the program may not write: start-up stops with a status of
// its own and says on standard error which file it could not write and why.
TEST(CheckpointMachineLimits, AReadOnlyDataFolderStopsTheStartWithItsCause) {
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  test_support::TempDir home;
  const fs::path data = home / kData;
  // The log folder exists and is the program's; the data folder is not.
  fs::create_directories(data / "logs");
  write(home / "login-shell", "#!/bin/sh\necho /usr/bin:/bin\n");
  ::chmod((home / "login-shell").c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(home.path()))
    ::lchown(e.path().c_str(), test_support::kNobody, test_support::kNobody);
  ::chown(home.path().c_str(), test_support::kNobody, test_support::kNobody);
  ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);

  const std::string nobody = std::to_string(test_support::kNobody);
  const auto result = test_support::run_process(
      {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", "--", QUORREL_APP_PATH},
      {.timeout = 120s,
       .env = std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"XDG_STATE_HOME", (home / "state").string()},
                                                 {"XDG_CACHE_HOME", (home / "cache").string()},
                                                 {"XDG_RUNTIME_DIR", home.path().string()},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"NO_PROXY", "localhost,127.0.0.1"},
                                                 {"SHELL", (home / "login-shell").string()}},
       .expect = test_support::ChildEnd::exits_with(102)});
  const std::string store = (data / "store.json.tmp").string();
  EXPECT_NE(result.err.find("Failed to save store: failed to write " + store + ": Permission denied"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Failed to save store"), std::string::npos) << "said on standard error";
}

}  // namespace machine_limits
}  // namespace
