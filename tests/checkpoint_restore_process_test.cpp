// Going back in the whole application, run as a process against the fake
// extension's scene model: the page's restore keeps unsaved edits in the
// pre-restore checkpoint and replaces the user's file; an agent's restore waits
// for the page's consent (confirmed, then declined); a bisect question is
// answered from the page; two variations are captured and one is kept.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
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

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::saving;
using namespace std::chrono_literals;

const std::string kRestoreOrigin = "app://localhost";

json restore_request(std::string path, json body, std::optional<std::string> origin = kRestoreOrigin,
                     std::string method = "POST") {
  json spec{{"path", std::move(path)}, {"body", std::move(body)}, {"method", std::move(method)}};
  if (origin) spec["origin"] = *origin;
  return {{"http", spec}};
}
json restore_invocation(std::string name, json args = json::object()) {
  return {{"invoke", std::move(name)}, {"args", std::move(args)}};
}

TEST(CheckpointRestoreProcess, RestoreAgentConsentBisectAndVariations) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "house.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 777;
  options.unsaved_edits = true;
  fakes::FakeBlenderExtension ext(options);
  ext.set_scene("HOUSE");
  const std::string id = project_id_of(blend.string());

  const json steps = json::array({
      edit("walls = 1"),  // 0
      saving(restore_invocation("checkpoints_snapshot", {{"prompt", "walls"}, {"executedCode", json::array()}}),
             "c1",  // 1
             "/checkpoint/id"),
      edit("roof = 1"),  // 2
      saving(restore_invocation("checkpoints_snapshot", {{"prompt", "roof"}, {"executedCode", json::array()}}),
             "c2",  // 3
             "/checkpoint/id"),
      edit("door = 'unsaved'"),  // 4: never saved in Blender
      restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),  // 5
      {{"events", "checkpoints:updated"}, {"until_count", 1}},                                  // 6
      // An agent asks to restore turn 2; the page confirms.
      {{"http_async",
        {{"path", "/v1/checkpoints/restore"}, {"body", {{"checkpointId", "$c2"}}}, {"origin", kRestoreOrigin}}},
       {"name", "agent"}},                                                                              // 7
      saving({{"events", "checkpoints:confirm-restore"}, {"until_count", 1}}, "rid", "/0/requestId"),   // 8
      restore_request("/v1/checkpoints/restore", {{"checkpointId", "$c1"}}),                            // 9: busy
      restore_invocation("checkpoints_resolve_restore", {{"requestId", "$rid"}, {"confirmed", true}}),  // 10
      {{"await", "agent"}},                                                                             // 11
      // A second request, declined.
      {{"http_async",
        {{"path", "/v1/checkpoints/restore"}, {"body", {{"checkpointId", "$c1"}}}, {"origin", kRestoreOrigin}}},
       {"name", "declined"}},                                                                             // 12
      saving({{"events", "checkpoints:confirm-restore"}, {"until_count", 2}}, "rid2", "/1/requestId"),    // 13
      restore_invocation("checkpoints_resolve_restore", {{"requestId", "$rid2"}, {"confirmed", false}}),  // 14
      {{"await", "declined"}},                                                                            // 15
      restore_invocation("checkpoints_resolve_restore", {{"requestId", "$rid2"}, {"confirmed", true}}),   // 16
      // A bisect question answered from the page.
      {{"http_async",
        {{"path", "/v1/checkpoints/bisect"},
         {"body", {{"checkpointId", "$c1"}, {"question", "Is the roof broken here?"}}},
         {"origin", kRestoreOrigin}}},
       {"name", "bisect"}},                                                                                 // 17
      saving({{"events", "checkpoints:ask-bisect"}, {"until_count", 1}}, "bid", "/0/requestId"),            // 18
      {{"invoke", "checkpoints_resolve_bisect"}, {"args", {{"requestId", "$bid"}, {"answer", "broken"}}}},  // 19
      {{"await", "bisect"}},                                                                                // 20
      // The restored scene is kept first, so it is the set's base.
      restore_invocation("checkpoints_snapshot", {{"prompt", "restored"}, {"executedCode", json::array()}}),  // 21
      // The turn ends: the scene code sent so far is no variation's recipe.
      {{"invoke", "finish_turn_trace"},
       {"args",
        {{"input",
          {{"turnId", "t"},
           {"status", "ok"},
           {"events", json::array()},
           {"chatId", "chat-1"},
           {"previewOwner",
            {{"messageId", "message-0001"},
             {"attemptId", "attempt-0001"},
             {"generationId", "generation-01"}}}}}}}},  // 22
      // Its snapshot runs in the background: the variations' edits wait for its end.
      {{"events", "checkpoints:preview"},
       {"until_count", 1},
       {"where", {{"phase", {"committed", "skipped", "failed"}}}}},  // 23
      // Two variations of the roof; the first is kept.
      edit("roof = 'red'"),  // 24
      saving(restore_request("/v1/checkpoints/variation", {{"setLabel", "roof"}, {"variationName", "Red"}}), "red",
             "/body/variationId"),  // 25
      edit("roof = 'blue'"),        // 26
      saving(restore_request("/v1/checkpoints/variation", {{"setLabel", "roof"}, {"variationName", "Blue"}}), "set",
             "/body/setId"),                                                                      // 27
      restore_invocation("checkpoints_keep_variation", {{"setId", "$set"}, {"keptId", "$red"}}),  // 28
      restore_invocation("checkpoints_history", {{"projectId", id}}),                             // 29
      // Refusals.
      restore_request("/v1/checkpoints/restore", json::object(), kRestoreOrigin, "GET"),  // 30
      restore_request("/v1/checkpoints/restore", json::object()),                         // 31
      restore_request("/v1/checkpoints/bisect", {{"checkpointId", "x"}}, std::nullopt),   // 32
      restore_request("/v1/checkpoints/variation", {{"setLabel", "x"}}),                  // 33
  });
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  const auto body = [&](int i) { return answers.at(i)["body"]; };
  const std::string c1 = body(1)["checkpoint"]["id"];
  const std::string c2 = body(3)["checkpoint"]["id"];

  // The page's restore: the unsaved edit is kept, the file is turn 1's scene.
  ASSERT_TRUE(answers.at(5)["ok"]) << answers.at(5);
  const json restored = body(5);
  EXPECT_EQ(restored["restored"]["id"], c1);
  EXPECT_EQ(restored["pre_restore"]["kind"], "pre_restore");
  EXPECT_EQ(restored["pre_restore"]["restored_target"], c1);
  EXPECT_EQ(restored["reverted"], true);
  EXPECT_EQ(restored["health"]["ok"], true);
  EXPECT_EQ(body(6), json::array({nullptr}));

  // The agent's restore after consent.
  ASSERT_EQ(body(8)[0]["requestId"], "restore-1") << body(8);
  EXPECT_EQ(body(8)[0]["checkpointId"], c2);
  EXPECT_EQ(body(8)[0]["projectId"], id);
  EXPECT_EQ(body(8)[0]["title"], "roof");
  EXPECT_EQ(body(9)["body"], (json{{"reason", "restore_in_progress"}, {"restored", false}}));
  ASSERT_TRUE(answers.at(10)["ok"]) << answers.at(10);
  EXPECT_EQ(body(10)["restored"]["id"], c2);
  EXPECT_EQ(body(11)["status"], 200);
  EXPECT_EQ(body(11)["body"]["restored"], true) << body(11);
  EXPECT_EQ(body(11)["body"]["id"], c2);
  EXPECT_EQ(body(11)["body"]["project_id"], id);
  EXPECT_EQ(body(11)["body"]["reverted"], true);

  // Declined, then too late.
  EXPECT_EQ(body(13)[1]["requestId"], "restore-2");
  EXPECT_TRUE(answers.at(14)["ok"]);
  EXPECT_EQ(body(14), nullptr);
  EXPECT_EQ(body(15)["body"], (json{{"cancelled", true}, {"restored", false}}));
  EXPECT_FALSE(answers.at(16)["ok"]);
  EXPECT_EQ(body(16), "restore_request_expired");

  // Bisect.
  EXPECT_EQ(body(18)[0],
            (json{{"requestId", "bisect-1"}, {"checkpointId", c1}, {"question", "Is the roof broken here?"}}));
  EXPECT_TRUE(answers.at(19)["ok"]);
  EXPECT_EQ(body(20)["body"], (json{{"answer", "broken"}}));

  // Variations and keeping one.
  EXPECT_TRUE(answers.at(22)["ok"]) << answers.at(22);
  EXPECT_EQ(body(25)["body"]["skipped"], false) << body(25);
  EXPECT_EQ(body(27)["body"]["skipped"], false) << body(27);
  ASSERT_TRUE(answers.at(28)["ok"]) << answers.at(28);
  EXPECT_EQ(body(28)["keptId"], body(25)["body"]["variationId"]);
  bool resolved_listed = false;
  for (const auto& entry : body(29))
    if (entry.contains("variation") && entry["id"] == body(25)["body"]["variationId"])
      resolved_listed = entry["variation"].value("resolved", false);
  EXPECT_TRUE(resolved_listed) << body(29);

  // Refusals.
  EXPECT_EQ(body(30)["status"], 405);
  EXPECT_EQ(body(30)["body"]["reason"], "Use POST /v1/checkpoints/restore");
  EXPECT_EQ(body(31)["status"], 400);
  EXPECT_TRUE(body(31)["body"]["reason"].get<std::string>().starts_with("Invalid restore request JSON: ")) << body(31);
  EXPECT_EQ(body(32)["status"], 403);
  EXPECT_EQ(body(33)["status"], 400);
  EXPECT_EQ(body(33)["body"]["skipped"], true);

  // The user's file: turn 2's scene restored by the agent, then the kept
  // variation replayed on it and saved.
  EXPECT_EQ(read_all(blend), "HOUSE\nwalls = 1\nroof = 1\nroof = 'red'");
}

// The user's own Vorn global configuration asks for a shared store and for
// the outside service: the checkpoint store keeps its own local store, runs
// every command in process, and snapshots, history and restore work.
TEST(CheckpointRestoreProcess, TheUsersVornSwitchesDoNotReachTheCheckpointStore) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "shed.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 781;
  options.unsaved_edits = true;
  fakes::FakeBlenderExtension ext(options);
  ext.set_scene("SHED");
  const std::string id = project_id_of(blend.string());
  // A service executable that only leaves a mark that it was started.
  const fs::path service = home / "service.sh";
  const fs::path started = home / "service-started";
  std::ofstream(service) << "#!/bin/sh\ntouch '" << started.string() << "'\nexit 1\n";
  fs::permissions(service, fs::perms::owner_all);
  fs::create_directories(home / "vorn-global" / "config");
  std::ofstream(home / "vorn-global" / "config" / "config.toml")
      << "use_shared_store_automatically = true\n\n[service]\nexecutable = \"" << service.string()
      << "\"\nuse_automatically = true\n";

  const json steps = json::array({
      edit("walls = 1"),  // 0
      saving(restore_invocation("checkpoints_snapshot", {{"prompt", "walls"}, {"executedCode", json::array()}}),
             "c1",  // 1
             "/checkpoint/id"),
      edit("roof = 1"),                                                                                   // 2
      restore_invocation("checkpoints_snapshot", {{"prompt", "roof"}, {"executedCode", json::array()}}),  // 3
      restore_invocation("checkpoints_history", {{"projectId", id}}),                                     // 4
      restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),            // 5
      restore_invocation("checkpoints_history", {{"projectId", id}}),                                     // 6
  });
  const auto env =
      test_support::extension_probe_env(home, ext.port(), {{"VORN_GLOBAL_PATH", (home / "vorn-global").string()}});
  const auto probe = test_support::run_probe(home, steps, env, {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  for (int i : {1, 3, 4, 5, 6}) ASSERT_TRUE(answers.at(i)["ok"]) << i << ": " << answers.at(i);
  const auto body = [&](int i) { return answers.at(i)["body"]; };
  EXPECT_EQ(body(4).size(), 2u) << body(4);
  EXPECT_EQ(body(5)["restored"]["id"], body(1)["checkpoint"]["id"]);
  EXPECT_EQ(body(5)["health"]["ok"], true) << body(5);
  EXPECT_GE(body(6).size(), 2u) << body(6);
  EXPECT_EQ(read_all(blend), "SHED\nwalls = 1");
  EXPECT_FALSE(fs::exists(started)) << "no outside executable was started";
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    if (entry.path().filename() == ".quarantine") {
      EXPECT_TRUE(fs::is_empty(entry.path())) << "nothing was set aside";
    }
}

// Another program puts a FIFO or a device at the user's scene: the page's
// restore fails at once with an error that names the scene, the store is not
// left locked (the project's next commands answer), and with the scene gone
// the next restore makes it again.
TEST(CheckpointRestoreProcess, AFifoOrADeviceAtTheScenesNameFailsTheRestoreAndTheNextCommandsAnswer) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  struct Case {
    const char* name;
    std::vector<std::string> make;  // run with the scene's path appended
  };
  const Case cases[] = {
      {"fifo", {"/usr/bin/mkfifo"}},
      {"link to a device", {"/bin/ln", "-s", "/dev/zero"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir home;
    const fs::path blend = home / "scenes" / "barn.blend";
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 783;
    // The capture hands over the scene Blender holds, not the file at the name.
    options.unsaved_edits = true;
    fakes::FakeBlenderExtension ext(options);
    ext.set_scene("BARN");
    const std::string id = project_id_of(blend.string());
    json make{{"run", c.make}};
    make["run"].push_back(blend.string());
    const json steps = json::array({
        edit("walls = 1"),  // 0
        saving(restore_invocation("checkpoints_snapshot", {{"prompt", "walls"}, {"executedCode", json::array()}}),
               "c1",  // 1
               "/checkpoint/id"),
        {{"run", {"/bin/rm", blend.string()}}},                                                   // 2
        make,                                                                                     // 3
        restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),  // 4
        restore_invocation("checkpoints_history", {{"projectId", id}}),                           // 5
        restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),  // 6: again
        {{"run", {"/bin/rm", blend.string()}}},                                                   // 7
        restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),  // 8
    });
    const auto probe =
        test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
    ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
    auto answers = probe.tagged();
    ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
    const auto body = [&](int i) { return answers.at(i)["body"]; };
    for (int i : {1, 2, 3, 5, 7, 8}) ASSERT_TRUE(answers.at(i)["ok"]) << i << ": " << answers.at(i);
    const std::string refusal = "io error: the scene " + blend.string() + " is not a regular file";
    for (int i : {4, 6}) {
      EXPECT_FALSE(answers.at(i)["ok"]) << i << ": " << answers.at(i);
      EXPECT_EQ(body(i), refusal) << i;
    }
    EXPECT_EQ(body(5).size(), 1u) << "no pre-restore checkpoint was left: " << body(5);
    EXPECT_EQ(body(8)["restored"]["id"], body(1)["checkpoint"]["id"]) << body(8);
    EXPECT_EQ(read_all(blend), "BARN\nwalls = 1");
  }
}

// A variation whose edits outran the recipe's capacity cannot be replayed:
// keeping it is refused and the user's scene file stays as it was.
TEST(CheckpointRestoreProcess, KeepingAVariationWithACutRecipeChangesNothing) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "tower.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 783;
  options.unsaved_edits = true;
  fakes::FakeBlenderExtension ext(options);
  ext.set_scene("TOWER");

  const std::string id = project_id_of(blend.string());
  std::string set_bytes = id;
  set_bytes.push_back('\0');
  set_bytes += "floors";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(set_bytes.data()), set_bytes.size());
  std::string set;
  for (int i = 0; i < 12; ++i) set += fmt::format("{:02x}", digest[i]);

  json steps =
      json::array({restore_invocation("checkpoints_snapshot", {{"prompt", "base"}, {"executedCode", json::array()}})});
  for (int i = 0; i < 300; ++i) steps.push_back(edit("floor = " + std::to_string(i)));
  const int captured = static_cast<int>(steps.size());
  steps.push_back(
      saving(restore_request("/v1/checkpoints/variation", {{"setLabel", "floors"}, {"variationName", "Tall"}}), "tall",
             "/body/variationId"));
  steps.push_back(restore_invocation("checkpoints_history", {{"projectId", id}}));
  steps.push_back(restore_invocation("checkpoints_keep_variation", {{"setId", set}, {"keptId", "$tall"}}));
  steps.push_back(restore_invocation("checkpoints_history", {{"projectId", id}}));
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  const json variation = answers.at(captured)["body"]["body"];
  ASSERT_EQ(variation["skipped"], false) << variation;
  EXPECT_EQ(variation["setId"], set);
  const json keep = answers.at(captured + 2);
  EXPECT_EQ(keep["ok"], false) << keep;
  EXPECT_TRUE(keep["body"].get<std::string>().starts_with("variation_recipe_truncated: ")) << keep;
  EXPECT_EQ(answers.at(captured + 3)["body"], answers.at(captured + 1)["body"]) << "no checkpoint was added";
  EXPECT_EQ(read_all(blend), "TOWER") << "the scene file stays at the set's base";
}

// The store damaged from Blender's reload until the next command: the
// restore's own check sets the record aside and tells it in its health, and
// the store goes on.
// Each save right after a restore lands after its pre-restore checkpoint, even
// one equal to it (the same checkpoint restored twice).
TEST(CheckpointRestoreProcess, AFailedCheckAfterARestoreAndTheSavesAfterIt) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "barn.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 779;
  options.unsaved_edits = true;
  fakes::FakeBlenderExtension ext(options);
  ext.set_scene("BARN");
  const std::string id = project_id_of(blend.string());
  // An unreadable record of an interrupted sync appears while Blender
  // reloads after the first restore; by the time the next scene code
  // arrives it has been set aside.
  fs::path record;
  bool damaged = false, mended = false;
  ext.before_answering("revert_mainfile_if_project", [&] {
    for (const auto& e : fs::recursive_directory_iterator(home / "data"))
      if (e.path().filename() == id && fs::is_directory(e.path() / "repo")) record = e.path() / "sync-anchor.json";
    if (record.empty()) return;
    std::ofstream(record) << "{\"anchorId\":";
    damaged = true;
    ext.before_answering("execute_code",
                         [&] { mended = !fs::exists(record) && fs::exists(record.string() + ".damaged"); });
  });

  const auto snapshot = [](std::string prompt, std::string name) {
    return saving(
        restore_invocation("checkpoints_snapshot", {{"prompt", std::move(prompt)}, {"executedCode", json::array()}}),
        std::move(name), "/checkpoint/id");
  };
  const json steps = json::array({
      edit("walls = 1"),                                                                        // 0
      snapshot("walls", "c1"),                                                                  // 1
      edit("roof = 1"),                                                                         // 2
      snapshot("roof", "c2"),                                                                   // 3
      edit("door = 1"),                                                                         // 4
      restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),  // 5: the check mends
      edit("fence = 1"),                                                                        // 6: the store is back
      restore_invocation("checkpoints_snapshot", {{"prompt", "fence"}, {"executedCode", json::array()}}),  // 7
      restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),             // 8
      restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),             // 9
      restore_invocation("checkpoints_snapshot", {{"prompt", "same"}, {"executedCode", json::array()}}),   // 10
      restore_invocation("checkpoints_verify", {{"projectId", id}}),                                       // 11
      restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c2"}}),             // 12
  });
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 120s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  for (const auto& [i, a] : answers) ASSERT_TRUE(a["ok"]) << i << " " << a;
  const auto body = [&](int i) { return answers.at(i)["body"]; };
  ASSERT_TRUE(damaged && mended);

  const json first = body(5);
  EXPECT_EQ(first["restored"]["id"], body(1)["checkpoint"]["id"]);
  EXPECT_EQ(first["reverted"], true);
  EXPECT_EQ(first["health"],
            (json{{"ok", true},
                  {"healed", true},
                  {"unrecoverable", false},
                  {"detail", "Repaired 1 integrity issue. unreadable sync anchor record " + record.string() +
                                 "; the working copy was put back on the newest checkpoint (the damaged record is "
                                 "kept as " +
                                 record.string() + ".damaged)"}}));
  EXPECT_EQ(body(7)["checkpoint"]["seq"], first["pre_restore"]["seq"].get<int>() + 1) << body(7);
  EXPECT_FALSE(body(7).contains("deduped"));
  EXPECT_EQ(body(8)["pre_restore"]["id"], body(7)["checkpoint"]["id"]) << "the open scene is the head";
  EXPECT_EQ(body(9)["pre_restore"]["kind"], "pre_restore");
  EXPECT_EQ(body(9)["health"]["ok"], true);
  // The scene equals the pre-restore checkpoint, yet the save is its own.
  EXPECT_EQ(body(10)["checkpoint"]["seq"], body(9)["pre_restore"]["seq"].get<int>() + 1) << body(10);
  EXPECT_EQ(body(10)["checkpoint"]["kind"], "turn");
  EXPECT_FALSE(body(10).contains("deduped"));
  EXPECT_EQ(body(11)["ok"], true) << body(11);
  EXPECT_EQ(body(11)["unrecoverable"], false);
  EXPECT_EQ(body(12)["restored"]["id"], body(3)["checkpoint"]["id"]);
  EXPECT_EQ(read_all(blend), "BARN\nwalls = 1\nroof = 1");
}

// A scene rewritten in place with its size and file times kept (by a copy
// that keeps them, or on a file system whose clock ticks coarsely) looks
// unchanged to a stat. A restore keeps it in the pre-restore checkpoint and
// writes the checkpoint's bytes over it: no part of the rewritten file is
// taken for the checkpoint's content unchecked.
TEST(CheckpointRestoreProcess, ASceneRewrittenWithItsSizeAndTimesKeptIsRestoredByteForByte) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "silo.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 781;
  options.capture_keeps_times = true;
  fakes::FakeBlenderExtension ext(options);
  // Larger than one stored fragment, so that most of its parts are shared
  // by the checkpoints and by the rewritten file.
  std::string first = "SILO\n";
  for (int i = 0; first.size() < (3 << 20); ++i) first += fmt::format("# line {:08x} of the silo\n", i * 2654435761u);
  ext.set_scene(first);
  const std::string id = project_id_of(blend.string());
  const auto env = test_support::extension_probe_env(home, ext.port());
  const auto snapshot = [](std::string prompt) {
    return restore_invocation("checkpoints_snapshot", {{"prompt", std::move(prompt)}, {"executedCode", json::array()}});
  };

  const json kept_steps = json::array({snapshot("walls"), edit("roof = 1"), snapshot("roof")});
  const auto kept = test_support::run_probe(home, kept_steps, env, {.timeout = 120s, .name = "kept"});
  ASSERT_EQ(kept.process.exit_code, 0) << kept.diagnostics();
  auto made = kept.tagged();
  ASSERT_EQ(made.size(), kept_steps.size()) << kept.diagnostics();
  for (const auto& [i, a] : made) ASSERT_TRUE(a["ok"]) << i << " " << a;
  const std::string walls = made.at(0)["body"]["checkpoint"]["id"];
  const std::string roof = made.at(2)["body"]["checkpoint"]["id"];

  // The scene rewritten in place: a stretch in the middle changed, the size
  // and the file times as they were.
  struct stat before {};
  ASSERT_EQ(::stat(blend.c_str(), &before), 0);
  std::string rewritten = read_all(blend);
  ASSERT_EQ(rewritten, first + "\nroof = 1");
  for (std::size_t i = rewritten.size() / 2; i < rewritten.size() / 2 + 4096; ++i)
    rewritten[i] = static_cast<char>(rewritten[i] ^ 0x20);
  {
    std::fstream f(blend, std::ios::in | std::ios::out | std::ios::binary);
    f.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, blend.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(blend.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  const auto restore = [&](const std::string& checkpoint) {
    return restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", checkpoint}});
  };
  // A scene the user keeps from others keeps its mode through every restore.
  ASSERT_EQ(::chmod(blend.c_str(), 0640), 0);
  const auto restored =
      test_support::run_probe(home, json::array({restore(walls)}), env, {.timeout = 120s, .name = "restored"});
  ASSERT_EQ(restored.process.exit_code, 0) << restored.diagnostics();
  auto answer = restored.tagged();
  ASSERT_EQ(answer.size(), 1u) << restored.diagnostics();
  ASSERT_TRUE(answer.at(0)["ok"]) << answer.at(0);
  EXPECT_EQ(answer.at(0)["body"]["restored"]["id"], walls);
  EXPECT_EQ(answer.at(0)["body"]["health"]["ok"], true) << answer.at(0);
  EXPECT_TRUE(read_all(blend) == first) << "the user's file holds the checkpoint's bytes";
  const auto mode_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(blend.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(), 0640u);
  ASSERT_EQ(::chmod(blend.c_str(), 0600), 0);

  // The rewritten scene was kept before it was replaced, byte for byte.
  const std::string pre = answer.at(0)["body"]["pre_restore"]["id"];
  EXPECT_NE(pre, roof) << "the rewritten scene is not the newest checkpoint";
  const auto back = test_support::run_probe(home, json::array({restore(pre)}), env, {.timeout = 120s, .name = "back"});
  ASSERT_EQ(back.process.exit_code, 0) << back.diagnostics();
  auto again = back.tagged();
  ASSERT_EQ(again.size(), 1u) << back.diagnostics();
  ASSERT_TRUE(again.at(0)["ok"]) << again.at(0);
  EXPECT_TRUE(read_all(blend) == rewritten) << "the pre-restore checkpoint keeps the rewritten scene";
  EXPECT_EQ(mode_of(), 0600u);

  // A variation puts the scene back on its base with the scene's mode too,
  // and leaves nothing beside it.
  for (mode_t mode : {0640u, 0600u}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    ASSERT_EQ(::chmod(blend.c_str(), mode), 0);
    // The set's base is the newest checkpoint, the one the last restore
    // kept first: the scene restored to the walls.
    const std::string& base = first;
    const json tried =
        json::array({edit(fmt::format("tile_{:o} = 1", mode)),
                     restore_request("/v1/checkpoints/variation",
                                     {{"setLabel", "tiles"}, {"variationName", fmt::format("{:o}", mode)}})});
    const auto varied = test_support::run_probe(home, tried, env, {.timeout = 120s, .name = "varied"});
    ASSERT_EQ(varied.process.exit_code, 0) << varied.diagnostics();
    auto reply = varied.tagged();
    ASSERT_EQ(reply.size(), tried.size()) << varied.diagnostics();
    ASSERT_EQ(reply.at(1)["body"]["status"], 200) << reply.at(1);
    EXPECT_EQ(reply.at(1)["body"]["body"]["skipped"], false) << reply.at(1);
    EXPECT_TRUE(read_all(blend) == base) << "the scene is back on the set's base";
    EXPECT_EQ(mode_of(), mode);
    for (const auto& entry : fs::directory_iterator(blend.parent_path()))
      EXPECT_EQ(entry.path(), blend) << "nothing is left beside the scene";
  }
}

// The program held at its first opening of a file whose path begins with
// `prefix` in `folder` (the system's open permission check: root only), so
// that a test looks at the restore's copy while the restore waits; every
// other opening there goes on at once.
class HeldOpen {
 public:
  HeldOpen(const fs::path& folder, std::string prefix) : prefix_(std::move(prefix)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fan_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
        ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
      why_ = std::string("no open permission events: ") + std::strerror(errno);
      return;
    }
    listener_ = std::thread([this] { listen(); });
  }
  ~HeldOpen() {
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (listener_.joinable()) listener_.join();
    release();
    for (int fd : {fan_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  const std::string& why() const { return why_; }

  // The path the program was held at opening, once it is (empty after the
  // limit, which only a program that never gets there reaches).
  std::string wait_held(std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return held_ >= 0; });
    return held_path_;
  }
  // Lets the held opening go on.
  void release() {
    std::lock_guard lock(mu_);
    if (held_ < 0) return;
    answer(held_);
    held_ = -1;
  }

 private:
  void answer(int fd) {
    const fanotify_response response{.fd = fd, .response = FAN_ALLOW};
    (void)::write(fan_, &response, sizeof response);
    ::close(fd);
  }
  void listen() {
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{.fd = fan_, .events = POLLIN}, {.fd = wake_[0], .events = POLLIN}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(fan_, buffer, sizeof buffer);
      if (got <= 0) continue;
      ssize_t left = got;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
           event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        char path[4096] = {};
        const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", event->fd).c_str(), path, sizeof path - 1);
        std::lock_guard lock(mu_);
        if (!taken_ && event->pid != ::getpid() && n > 0 && std::string_view(path, n).starts_with(prefix_)) {
          taken_ = true;
          held_ = event->fd;
          held_path_.assign(path, n);
          changed_.notify_all();
          continue;
        }
        answer(event->fd);
      }
    }
  }

  std::string prefix_;
  std::string why_;
  int fan_ = -1;
  int wake_[2] = {-1, -1};
  std::thread listener_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool taken_ = false;     // guarded by mu_
  int held_ = -1;          // guarded by mu_
  std::string held_path_;  // guarded by mu_
};

// A private scene's copy, read by another account while the restore holds
// it beside the scene, is refused; the restore then goes through with the
// scene's mode kept, or, killed while it holds the copy, leaves nothing
// beside the scene once the program starts again, and the scene as it was.
TEST(CheckpointRestoreProcess, AnotherAccountCannotReadTheCopyAndAKilledRestoreLeavesNothingBesideTheScene) {
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "vault.blend";
  fs::create_directories(blend.parent_path());
  // Every account may go into the folders: only the files' modes keep them out.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(blend.parent_path().c_str(), 0755), 0);
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 783;
  fakes::FakeBlenderExtension ext(options);
  std::string first = "VAULT\n";
  while (first.size() < (1 << 20)) first += fmt::format("# vault line {:08x}\n", first.size() * 2654435761u);
  ext.set_scene(first);
  const std::string id = project_id_of(blend.string());
  const auto env = test_support::extension_probe_env(home, ext.port());
  const json made_steps =
      json::array({restore_invocation("checkpoints_snapshot", {{"prompt", "vault"}, {"executedCode", json::array()}}),
                   edit("door = 1"),
                   restore_invocation("checkpoints_snapshot", {{"prompt", "door"}, {"executedCode", json::array()}})});
  const auto made = test_support::run_probe(home, made_steps, env, {.timeout = 120s, .name = "made"});
  ASSERT_EQ(made.process.exit_code, 0) << made.diagnostics();
  const auto checkpoints = made.tagged();
  ASSERT_EQ(checkpoints.size(), made_steps.size()) << made.diagnostics();
  for (const auto& [i, a] : checkpoints) ASSERT_TRUE(a["ok"]) << i << " " << a;
  const std::string vault = checkpoints.at(0)["body"]["checkpoint"]["id"];
  const std::string before = read_all(blend);
  ASSERT_EQ(before, first + "\ndoor = 1");

  const auto read_as_other = [](const std::string& path) {
    return test_support::run_as_other_user([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return std::string(errno == EACCES ? "refused" : std::strerror(errno));
      ::close(fd);
      return std::string("read");
    });
  };
  const auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  struct Row {
    std::string name;
    mode_t mode;
    bool killed;
  };
  const Row rows[] = {
      {"a 0600 scene, restored", 0600, false},
      {"a 0640 scene, restored", 0640, false},
      {"a 0600 scene, killed while the restore holds its copy", 0600, true},
  };
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ext.set_scene(before);
    { std::ofstream(blend, std::ios::binary | std::ios::trunc) << before; }
    ASSERT_EQ(::chmod(blend.c_str(), row.mode), 0);
    ASSERT_EQ(read_as_other(blend.string()), std::optional<std::string>("refused"));
    std::optional<HeldOpen> held;
    held.emplace(blend.parent_path(), blend.string() + ".restore-tmp");
    ASSERT_EQ(held->why(), "");
    std::atomic<bool> stop{false};
    test_support::ProbeRun restored;
    std::thread restoring([&] {
      restored = test_support::run_probe(
          home, json::array({restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", vault}})}),
          env,
          {.timeout = 150s,
           .stop = &stop,
           .expect = row.killed ? test_support::ChildEnd::runs_until_stopped() : test_support::ChildEnd::exits_with(0),
           .name = "restore-" + std::to_string(run++)});
    });
    const std::string copy = held->wait_held();
    EXPECT_NE(copy, "") << "the restore made its copy beside the scene";
    if (!copy.empty()) {
      EXPECT_EQ(mode_of(copy), 0600u) << copy;
      EXPECT_EQ(read_as_other(copy), std::optional<std::string>("refused")) << copy;
    }
    if (row.killed) {
      stop = true;
      restoring.join();
      held.reset();
    } else {
      held->release();
      restoring.join();
      held.reset();
      ASSERT_EQ(restored.process.exit_code, 0) << restored.diagnostics();
      const auto answer = restored.tagged();
      ASSERT_EQ(answer.size(), 1u) << restored.diagnostics();
      EXPECT_TRUE(answer.at(0)["ok"]) << answer.at(0);
      EXPECT_TRUE(read_all(blend) == first) << "the scene is the checkpoint byte for byte";
      for (const auto& entry : fs::directory_iterator(blend.parent_path()))
        EXPECT_EQ(entry.path(), blend) << "nothing is left beside the scene";
      EXPECT_EQ(mode_of(blend.string()), row.mode);
      continue;
    }
    EXPECT_TRUE(restored.process.stopped) << restored.diagnostics();
    EXPECT_EQ(mode_of(copy), 0600u) << "the killed run left its copy, the owner's alone";
    // The next start sweeps what the killed run left.
    const auto next = test_support::run_probe(home, json::array({restore_invocation("local_server_port")}), env,
                                              {.timeout = 120s, .name = "next-" + std::to_string(run++)});
    ASSERT_EQ(next.process.exit_code, 0) << next.diagnostics();
    for (const auto& entry : fs::directory_iterator(blend.parent_path()))
      EXPECT_EQ(entry.path(), blend) << "nothing is left beside the scene";
    EXPECT_TRUE(read_all(blend) == before) << "the killed restore put nothing in place";
    EXPECT_EQ(mode_of(blend.string()), row.mode);
  }
}

// The headline: twenty agent turns over a scene of a few MB, each
// checkpointed; turn 5 restored byte for byte; then an agent bisects with the
// history and bisect routes against a page that answers from the turn known to
// have broken the scene, and restores the last good turn after the page's
// consent.
TEST(CheckpointRestoreProcess, TwentyTurnsRestoreAndAnAgentsBisect) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "big.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 778;
  fakes::FakeBlenderExtension ext(options);
  // A few MB of scene: a header and blocks of pseudo-random bytes, the way
  // packed textures fill a .blend.
  std::string base = "BLENDER-v402";
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  base.reserve(4u << 20);
  while (base.size() < (4u << 20)) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    base.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  ext.set_scene(base);
  constexpr int kTurns = 20;
  constexpr int kBreaking = 13;
  auto scene_at = [&](int turn) {
    std::string s = base;
    for (int k = 1; k <= turn; ++k) s += "\nturn " + std::to_string(k);
    return s;
  };
  std::ofstream(home / "turn5.blend", std::ios::binary) << scene_at(5);

  json steps = json::array();
  for (int k = 1; k <= kTurns; ++k) {
    steps.push_back(edit("turn " + std::to_string(k)));
    steps.push_back(saving(restore_invocation("checkpoints_snapshot", {{"prompt", "turn " + std::to_string(k)},
                                                                       {"executedCode", json::array()}}),
                           "c" + std::to_string(k), "/checkpoint/id"));
  }
  const int restore_step = static_cast<int>(steps.size());
  steps.push_back(restore_invocation("checkpoints_restore",
                                     {{"projectId", project_id_of(blend.string())}, {"checkpointId", "$c5"}}));
  steps.push_back({{"run", {"cmp", blend.string(), (home / "turn5.blend").string()}}});
  json broken = json::array();
  for (int k = kBreaking; k <= kTurns; ++k) broken.push_back("$c" + std::to_string(k));
  steps.push_back({{"page_answers", {{"broken", broken}}}});
  const fs::path agent = fs::path(QUORREL_OIDC_PEER_DIR).parent_path().parent_path() / "helpers" / "bisect_agent.py";
  const int agent_step = static_cast<int>(steps.size());
  steps.push_back({{"run", {"/usr/bin/python3", agent.string(), "$port", kRestoreOrigin}}});

  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 300s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  std::vector<std::string> ids;
  for (int k = 1; k <= kTurns; ++k) {
    const json snap = answers.at(2 * k - 1)["body"];
    ASSERT_EQ(snap.value("skipped", true), false) << k << ": " << snap;
    ids.push_back(snap["checkpoint"]["id"]);
  }
  ASSERT_TRUE(answers.at(restore_step)["ok"]) << answers.at(restore_step);
  EXPECT_EQ(answers.at(restore_step)["body"]["restored"]["id"], ids[4]);
  EXPECT_TRUE(answers.at(restore_step + 1)["ok"]) << "the user's file is turn 5's scene byte for byte";

  ASSERT_TRUE(answers.at(agent_step)["ok"]) << answers.at(agent_step);
  // Not const: a missing member then reads as null instead of past the object.
  json found = json::parse(answers.at(agent_step)["body"]["out"].get<std::string>());
  EXPECT_EQ(found["last_good"], ids[kBreaking - 2]) << found;
  EXPECT_LE(found["asked"].size(), 5u) << found;
  EXPECT_EQ(found["restore"]["restored"], true) << found;
  EXPECT_EQ(found["restore"]["id"], ids[kBreaking - 2]);
  EXPECT_TRUE(read_all(blend) == scene_at(kBreaking - 1)) << "the user's file is the last good turn's scene";
}

// Kill rounds (25 in all, in two tests so that each stays within the suite's
// per-test limit on a busy machine): a changed scene, a snapshot, and the
// program killed with SIGKILL at a point of its own progress: up and not yet
// asked, after each step of the snapshot's store phase, at a write of the
// revision library's files within a step, or once the answer is out; the
// restarted program then restores the previous checkpoint byte for byte, its
// verification is never unrecoverable, and its next snapshot commits. Every
// restarted run finishing proves that no repository open waits on a lock the
// dead process held.
struct KillRound {
  json at;  // the probe's "kill_at"
};

json store_step(const std::string& step, int writes = 0) {
  json at{{"store_step", step}};
  if (writes > 0) at["writes"] = writes;
  return at;
}

void kill_rounds(const std::vector<KillRound>& rounds) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "crash.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 779;
  fakes::FakeBlenderExtension ext(options);
  const std::string id = project_id_of(blend.string());
  const std::string base(256 * 1024, 'k');
  const auto env = test_support::extension_probe_env(home, ext.port());
  int runs = 0;
  // Runs one script; with `kill_at`, the program ends itself there.
  auto run_script = [&](const json& steps, const json& kill_at) {
    auto probe = test_support::run_probe(home, steps, env,
                                         {.timeout = 150s,
                                          .expect = kill_at.is_null() ? test_support::ChildEnd::exits_with(0)
                                                                      : test_support::ChildEnd::killed_by(SIGKILL),
                                          .name = "script-" + std::to_string(runs++),
                                          .kill_at = kill_at});
    return std::pair{probe.process, probe.tagged()};
  };

  ext.set_scene(base + "round start");
  auto [first_run, first] = run_script(
      json::array({restore_invocation("checkpoints_snapshot", {{"prompt", "start"}, {"executedCode", json::array()}})}),
      json());
  ASSERT_EQ(first_run.exit_code, 0) << first_run.err;
  std::string previous_id = first.at(0)["body"]["checkpoint"]["id"];
  std::string previous_scene = base + "round start";

  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const json& at = rounds[round].at;
    SCOPED_TRACE(fmt::format("round {}: killed at {}", round, at.dump()));
    ext.set_scene(base + "killed " + std::to_string(round));
    auto [killed, ignored] = run_script(
        json::array(
            {restore_invocation("checkpoints_snapshot", {{"prompt", "killed"}, {"executedCode", json::array()}})}),
        at);
    (void)ignored;
    ASSERT_NE(killed.out.find("killed at " + at.dump()), std::string::npos)
        << "the run to kill " << test_support::describe_end(killed) << " before its point\n"
        << killed.err;

    const std::string scene = base + "after " + std::to_string(round);
    ext.set_scene(scene);
    std::ofstream(home / "previous.blend", std::ios::binary | std::ios::trunc) << previous_scene;
    auto [after, answers] = run_script(
        json::array({
            restore_invocation("checkpoints_verify", {{"projectId", id}}),                                       // 0
            restore_invocation("checkpoints_snapshot", {{"prompt", "after"}, {"executedCode", json::array()}}),  // 1
            restore_invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", previous_id}}),       // 2
            {{"run", {"cmp", blend.string(), (home / "previous.blend").string()}}},                              // 3
        }),
        json());
    ASSERT_EQ(after.exit_code, 0) << after.err;
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(answers.at(0)["ok"]) << answers.at(0);
    EXPECT_NE(answers.at(0)["body"].value("unrecoverable", false), true) << answers.at(0);
    ASSERT_TRUE(answers.at(1)["ok"]) << answers.at(1);
    const json next = answers.at(1)["body"];
    ASSERT_EQ(next.value("skipped", true), false) << next;
    ASSERT_TRUE(answers.at(2)["ok"]) << answers.at(2);
    EXPECT_TRUE(answers.at(3)["ok"]) << "the previous checkpoint restored byte for byte";
    previous_id = next["checkpoint"]["id"];
    previous_scene = scene;
  }
}

// Between the program's own steps and the store phase's, and at the first
// writes after the compare and the copy.
TEST(CheckpointRestoreProcess, KilledBetweenStepsTheStoreStaysUsable) {
  kill_rounds({
      {json{{"before_step", 0}}},
      {store_step("compare")},
      {store_step("copy")},
      {store_step("stage")},
      {store_step("stage landed")},
      {store_step("commit")},
      {store_step("side files")},
      {store_step("prune")},
      {json{{"after_step", 0}}},
      {store_step("compare", 1)},
      {store_step("compare", 4)},
      {store_step("compare", 16)},
      {store_step("copy", 1)},
  });
}

// Within the stage and the commit, at writes of the revision library's files.
// A snapshot makes fewer of them after the stage has landed as the store
// grows: about 110 on a fresh store, at least 65 after five rounds, as few as
// 24 after eleven. So the rounds that kill at a later write come first; the
// stage itself makes at least 16 in every round.
TEST(CheckpointRestoreProcess, KilledWithinStepsTheStoreStaysUsable) {
  kill_rounds({
      {store_step("stage landed", 48)},
      {store_step("stage landed", 40)},
      {store_step("stage landed", 32)},
      {store_step("stage landed", 24)},
      {store_step("stage landed", 16)},
      {store_step("stage landed", 8)},
      {store_step("stage landed", 3)},
      {store_step("stage landed", 1)},
      {store_step("stage", 1)},
      {store_step("stage", 2)},
      {store_step("stage", 4)},
      {store_step("stage", 8)},
  });
}

}  // namespace
