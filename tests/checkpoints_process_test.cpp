// The checkpoint store commands in the whole application, run as a process:
// the probe commits scenes through the checkpoint engine (as the per-turn
// snapshot does), then the page drives the store rows through the dispatcher.
// A second run proves the first one's exit left every checkpoint on disk.
#include <signal.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/helpers/probe_lines.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Computes the id expected for a scene: the path's bytes are hashed as given, with no normalising,
// so a test must pass the same string here as to `commit`. The assertions on the checkpoint lines
// show that the application arrives at the same id.
std::string checkpoints_project_id(std::string_view path) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(path.data()), path.size());
  std::string out;
  // Half of the 32-byte digest is used, two hex digits a byte, giving 32 lowercase characters. The
  // zero padding keeps the length fixed: a byte of 10 becomes "0a", not "a".
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

json checkpoint_invocation(std::string name, json args = json::object()) {
  return {{"invoke", std::move(name)}, {"args", std::move(args)}};
}
// The caller chooses the time, so the order of edits and the `last_edited` values can be asserted
// exactly instead of depending on the clock.
json commit(std::string blend, std::string scene, std::string ts) {
  return {
      {"checkpoint", {{"blend", std::move(blend)}, {"scene", std::move(scene)}, {"prompt", "p " + ts}, {"ts", ts}}}};
}

// What one run printed, keyed by the step's index in the script. `answers` holds parsed replies to
// invocations and `lines` the raw text of file, events and checkpoint steps, so `at(n)` throws
// when step n printed nothing of that kind.
struct CheckpointsProbeRun {
  std::map<int, json> answers;
  std::map<int, std::string> lines;
  std::string out;
};

// `extra` adds variables to the sandbox's environment, or overrides them.
CheckpointsProbeRun run_checkpoints_probe(const test_support::TempDir& home, const json& steps,
                                          const std::map<std::string, std::string>& extra = {}) {
  // Home, data, config and runtime folders point into the temporary folder, so a run leaves the
  // user's own store alone, and two runs given the same `home` share one store.
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home / "xdg").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_RUNTIME_DIR", home.path().string()},
                                            {"APP_NAME", "CheckpointsTest"},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                            {"QUORREL_BLENDER_BRIDGE_PORT", "9"},
                                            {"QUORREL_RESOURCE_DIR", home.path().string()}};
  // Assignment rather than `insert`, because `insert` would keep the default when `extra` names a
  // variable already in the map.
  for (const auto& [name, value] : extra) env[name] = value;
  const fs::path script = home / "script.json";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before the process starts. A later run with the same `home` overwrites it.
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 180s, .env = env});
  // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
  // function that returns one. Callers therefore still get whatever was printed before a failure.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  CheckpointsProbeRun r;
  r.out = run.out;
  // A line of another kind is dropped here, but stays visible in `out`, which the assertions print
  // on failure.
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") r.answers[n] = probe::answer_of(rest);
    if (kind == "file" || kind == "events" || kind == "checkpoint") r.lines[n] = rest;
  }
  return r;
}

std::string probe_text(const fs::path& p) { return test_support::file_text(p); }

// `ok` and `err` build the whole reply, so one comparison checks the success flag and the body
// together. A command with nothing to return is expected as `ok(nullptr)`, a null body.
json ok(json body) { return {{"ok", true}, {"body", std::move(body)}}; }
json err(std::string text) { return {{"ok", false}, {"body", std::move(text)}}; }

TEST(CheckpointsProcess, StoreRowsAnswerOverAStoreTheEngineBuilt) {
  test_support::TempDir home;
  const std::string alpha_path = (home / "scenes" / "alpha.blend").string();
  const std::string beta_path = (home / "scenes" / "beta.blend").string();
  const std::string alpha = checkpoints_project_id(alpha_path);
  const std::string beta = checkpoints_project_id(beta_path);
  // Well formed, as 'e' is a hex digit and the length is 32, so it passes the id check that steps
  // 15 to 18 fail and reaches the deletion of a project that does not exist.
  const std::string missing(32, 'e');
  // The answers are looked up by position, so a step inserted in the middle shifts the numbers
  // used below. The order carries state too: the list at 4 sees both projects before retention,
  // reclaim and deletion change them, and the list at 22 sees the result.
  const json steps = {
      commit(alpha_path, "alpha one", "2025-01-01T00:00:01+00:00"),                              // 0
      commit(alpha_path, "alpha two", "2025-01-01T00:00:02+00:00"),                              // 1
      commit(alpha_path, "alpha three", "2025-01-01T00:00:03+00:00"),                            // 2
      commit(beta_path, "beta one", "2025-01-02T00:00:00+00:00"),                                // 3
      checkpoint_invocation("checkpoints_projects"),                                             // 4
      checkpoint_invocation("checkpoints_storage_summary"),                                      // 5
      checkpoint_invocation("checkpoints_get_enabled"),                                          // 6
      checkpoint_invocation("checkpoints_set_enabled", {{"enabled", false}}),                    // 7
      {{"file", "vorn-checkpoints/settings.json"}, {"quoted", true}},                            // 8
      {{"events", "checkpoints:settings-changed"}},                                              // 9
      checkpoint_invocation("checkpoints_get_enabled"),                                          // 10
      checkpoint_invocation("checkpoints_set_retention", {{"projectId", alpha}, {"keep", 0}}),   // 11
      checkpoint_invocation("checkpoints_reclaim", {{"projectId", alpha}}),                      // 12
      checkpoint_invocation("checkpoints_verify", {{"projectId", alpha}}),                       // 13
      checkpoint_invocation("checkpoints_current_project"),                                      // 14
      checkpoint_invocation("checkpoints_delete_project", {{"projectId", "."}}),                 // 15
      checkpoint_invocation("checkpoints_delete_project", {{"projectId", "../x"}}),              // 16
      checkpoint_invocation("checkpoints_set_retention", {{"projectId", ""}, {"keep", 3}}),      // 17
      checkpoint_invocation("checkpoints_reclaim", {{"projectId", alpha.substr(0, 31) + "G"}}),  // 18
      checkpoint_invocation("checkpoints_delete_project", {{"projectId", beta}}),                // 19
      checkpoint_invocation("checkpoints_delete_project", {{"projectId", missing}}),             // 20
      {{"events", "checkpoints:updated"}},                                                       // 21
      checkpoint_invocation("checkpoints_projects"),                                             // 22
  };
  const CheckpointsProbeRun first = run_checkpoints_probe(home, steps);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(first.lines.contains(i)) << first.out;
  EXPECT_TRUE(first.lines.at(0).starts_with(alpha + " ")) << first.lines.at(0);
  EXPECT_TRUE(first.lines.at(3).starts_with(beta + " ")) << first.lines.at(3);

  // The list, newest edit first, with counts and stored paths.
  const json projects = first.answers.at(4)["body"];
  // Beta comes first because its one commit, on 2 January, is later than alpha's last on 1
  // January; the number of checkpoints plays no part.
  ASSERT_EQ(projects.size(), 2u) << first.answers.at(4);
  EXPECT_EQ(projects[0]["project_id"], beta);
  EXPECT_EQ(projects[0]["name"], "beta");
  EXPECT_EQ(projects[0]["checkpoint_count"], 1);
  EXPECT_EQ(projects[0]["last_edited"], "2025-01-02T00:00:00+00:00");
  EXPECT_EQ(projects[1]["project_id"], alpha);
  EXPECT_EQ(projects[1]["blend_path"], alpha_path);
  EXPECT_EQ(projects[1]["checkpoint_count"], 3);
  // The key is absent, not null or zero, until a retention is set. Step 11 sets it, and the list
  // at step 22 then shows 1.
  EXPECT_FALSE(projects[1].contains("retention_keep"));
  const json summary = first.answers.at(5)["body"];
  EXPECT_EQ(summary["projectCount"], 2);
  // Sizes move while the library flushes its stores after each command, so
  // the sum itself is checked where nothing runs in the background.
  EXPECT_GT(summary["totalBytes"].get<std::uint64_t>(), 0u);

  // The switch.
  EXPECT_EQ(first.answers.at(6), ok(true));
  EXPECT_EQ(first.answers.at(7), ok(nullptr));
  // The quoted form carries the file as a JSON string on one output line, so its line breaks
  // survive. Parsing undoes that, and the comparison pins the two-space indent and the lack of a
  // final newline.
  EXPECT_EQ(json::parse(first.lines.at(8)).get<std::string>(), "{\n  \"enabled\": false\n}");
  // One payload is listed per event, so this says that the switch was announced once, with a null
  // payload.
  EXPECT_EQ(first.lines.at(9), "[null]");
  EXPECT_EQ(first.answers.at(10), ok(false));

  // Retention 0 is stored as 1; reclaim keeps the newest turn.
  EXPECT_EQ(first.answers.at(11), ok(nullptr));
  ASSERT_TRUE(first.answers.at(12)["ok"]) << first.answers.at(12);
  EXPECT_EQ(first.answers.at(12)["body"]["projectId"], alpha);
  // Alpha had three checkpoints and keeps one, so 3 - 1 = 2 go. Had the requested 0 been taken
  // literally, the count would be 3.
  EXPECT_EQ(first.answers.at(12)["body"]["removed"], 2);
  EXPECT_EQ(first.answers.at(13), ok({{"ok", true}, {"healed", false}, {"unrecoverable", false}, {"detail", nullptr}}));
  EXPECT_EQ(first.answers.at(14), ok(nullptr));  // no Blender answers

  // Ids the store did not make are refused before anything is touched.
  EXPECT_EQ(first.answers.at(15), err("Invalid project id: \".\""));
  EXPECT_EQ(first.answers.at(16), err("Invalid project id: \"../x\""));
  EXPECT_EQ(first.answers.at(17), err("Invalid project id: \"\""));
  // The length is right and the first 31 characters are valid, so the refusal can come only from
  // the "G", which is no hex digit.
  EXPECT_EQ(first.answers.at(18), err("Invalid project id: \"" + alpha.substr(0, 31) + "G\""));
  EXPECT_EQ(first.answers.at(19), ok(nullptr));
  EXPECT_EQ(first.answers.at(20), ok(nullptr));       // already gone
  // Deleting the missing project at step 20 still announces an update, while the commits, the
  // retention change and the refused ids add nothing to the list.
  EXPECT_EQ(first.lines.at(21), "[null,null,null]");  // reclaim and the two deletions
  const json after = first.answers.at(22)["body"];
  ASSERT_EQ(after.size(), 1u) << after;
  EXPECT_EQ(after[0]["checkpoint_count"], 1);
  EXPECT_EQ(after[0]["retention_keep"], 1);

  // The folder follows from XDG_DATA_HOME and APP_NAME as set in `run_checkpoints_probe`, and must
  // change along with them.
  const fs::path root = home / "xdg" / "CheckpointsTest" / "data" / "vorn-checkpoints";
  EXPECT_FALSE(fs::exists(root / beta));
  EXPECT_TRUE(fs::exists(root / alpha / "repo" / ".vorn"));
  EXPECT_TRUE(fs::exists(root / "settings.json"));

  // A fresh process reads what the first one left at its exit.
  const CheckpointsProbeRun second = run_checkpoints_probe(
      home, {checkpoint_invocation("checkpoints_projects"), checkpoint_invocation("checkpoints_get_enabled")});
  const json again = second.answers.at(0)["body"];
  ASSERT_EQ(again.size(), 1u) << second.out;
  EXPECT_EQ(again[0]["project_id"], alpha);
  EXPECT_EQ(again[0]["checkpoint_count"], 1);
  // This is the time of alpha's third commit, which shows that the checkpoint left after the
  // reclaim is the newest one and not merely some one of the three.
  EXPECT_EQ(again[0]["last_edited"], "2025-01-01T00:00:03+00:00");
  EXPECT_EQ(second.answers.at(1), ok(false));
}

// A store index file the library set aside as corrupt is named by the
// verify command, and the project is not moved aside for it.
TEST(CheckpointsProcess, VerifyNamesASetAsideIndexFile) {
  test_support::TempDir home;
  const std::string path = (home / "scenes" / "aside.blend").string();
  const std::string id = checkpoints_project_id(path);
  // `json::array` keeps a one-step script a list. Plain braces round a single json value may be
  // taken as a copy of that value, depending on the compiler.
  const CheckpointsProbeRun first =
      run_checkpoints_probe(home, json::array({commit(path, "scene", "2025-01-01T00:00:01+00:00")}));
  ASSERT_TRUE(first.lines.contains(0)) << first.out;
  const fs::path root = home / "xdg" / "CheckpointsTest" / "data" / "vorn-checkpoints";
  std::vector<fs::path> buckets;
  for (const auto& e : fs::recursive_directory_iterator(root / id / "repo" / ".vorn")) {
    const std::string name = e.path().filename().string();
    // Accepts "index_" plus two characters, two levels below a folder named "index". The exact
    // length keeps out longer names such as one ending in ".corrupt".
    if (e.is_regular_file() && name.size() == 8 && name.starts_with("index_") &&
        e.path().parent_path().parent_path().filename() == "index")
      buckets.push_back(e.path());
  }
  ASSERT_FALSE(buckets.empty());
  // Directory iteration has no defined order, so sorting makes the choice of file repeatable.
  std::sort(buckets.begin(), buckets.end());
  const std::string aside = buckets.front().string() + ".corrupt";
  // A copy, not a rename: the live index file stays in place and the store remains readable, so
  // the extra ".corrupt" name is the one thing that verify has to report.
  fs::copy_file(buckets.front(), aside);

  const CheckpointsProbeRun second =
      run_checkpoints_probe(home, {checkpoint_invocation("checkpoints_verify", {{"projectId", id}}),
                                   checkpoint_invocation("checkpoints_projects")});
  const json verified = second.answers.at(0);
  ASSERT_EQ(verified["ok"], true) << second.out;
  // For a healthy store `detail` is null, as the first test checks. Here it ends with the full
  // path of the set-aside file.
  EXPECT_EQ(verified["body"]["detail"],
            "A store index file is set aside as corrupt; its entries are unavailable until it is repaired and put "
            "back: " +
                aside);
  EXPECT_EQ(second.answers.at(1)["body"].size(), 1u) << "the project stays";
  EXPECT_TRUE(fs::exists(aside));
}

// The engine in a child killed right after each prune step: the next process
// finds every listed checkpoint whole, the shared content of the pruned first
// turn included, and a later prune finishes the job.
TEST(CheckpointsProcess, AKilledPruneLeavesNoListedCheckpointWithoutContent) {
  for (const std::string step : {"record", "obliterate", "gc"}) {
    SCOPED_TRACE(step);
    test_support::TempDir home;
    const std::string root = (home / "vorn-checkpoints").string();
    const std::string blend = "/scenes/crash.blend";
    // Runs a different executable from `run_checkpoints_probe`: it takes a command and the store's
    // folder as arguments instead of a script. A normal exit is expected unless the caller says
    // otherwise.
    auto probe = [&](std::vector<std::string> args,
                     test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) {
      args.insert(args.begin(), QUORREL_CHECKPOINT_PROBE_PATH);
      return test_support::run_process(args, {.timeout = 120s,
                                              .env = std::map<std::string, std::string>{{"HOME", home.path().string()}},
                                              .expect = expect});
    };
    auto built = probe({"build", root, blend, "4"});
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    std::vector<std::string> ids;
    std::istringstream lines(built.out);
    // Reads the output as pairs of words and keeps the second of each pair that starts with "id".
    // The ids stay in build order, which the final comparison relies on.
    for (std::string word, id; lines >> word >> id;) {
      if (word == "id") ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 5u) << built.out;  // t1..t4, then the pre-restore copy of t1's scene

    auto killed = probe({"prune", root, blend, "2", step}, test_support::ChildEnd::killed_by(SIGKILL));

    EXPECT_NE(killed.exit_code, 0) << killed.out;
    // The marker proves that the child died at the step under test. A crash before reaching it
    // would also end the process, but would leave this case untested.
    EXPECT_NE(killed.out.find("killed " + step), std::string::npos) << killed.out << killed.err;

    // Fails on a line reporting missing content or an error, and returns the good ones without
    // their "ok " prefix, so "ok ID scene 3" becomes "ID scene 3".
    auto whole = [&](const std::string& out) {
      std::vector<std::string> listed;
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        EXPECT_FALSE(line.starts_with("missing") || line.starts_with("error")) << line;
        if (line.starts_with("ok ")) listed.push_back(line.substr(3));
      }
      return listed;
    };
    auto after_kill = probe({"check", root, blend});
    ASSERT_EQ(after_kill.exit_code, 0) << after_kill.out << after_kill.err;
    // A completed prune leaves three of the five checkpoints. A killed one may not have dropped
    // the others yet, so three is the lower bound and more is allowed.
    EXPECT_GE(whole(after_kill.out).size(), 3u) << after_kill.out;

    // "never" matches none of the steps in the loop, so this prune runs to its end and exits
    // normally on the store the killed one left.
    auto finished = probe({"prune", root, blend, "2", "never"});
    ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
    auto final_check = probe({"check", root, blend});
    ASSERT_EQ(final_check.exit_code, 0) << final_check.out << final_check.err;
    // Keeping two turns leaves t3 and t4, and the pre-restore copy stays beside them. That copy
    // holds scene 1, so its content must survive although t1, which shared it, is gone.
    EXPECT_EQ(whole(final_check.out),
              (std::vector<std::string>{ids[2] + " scene 3", ids[3] + " scene 4", ids[4] + " scene 1"}));
  }
}

// The checkpoint stores are the application's own: a user's setting that sends
// the revision library's commands to an outside service executable, by the
// environment or by the library's global configuration, never reaches them.
// The stand-in service only records that it was started; a command sent its
// way would fail, as nothing ever listens.
TEST(CheckpointsProcess, CommandsStayInProcessWhateverTheServiceSettingsAsk) {
  for (const bool by_environment : {true, false}) {
    SCOPED_TRACE(by_environment ? "VORN_USE_SERVICE" : "[service] use_automatically");
    test_support::TempDir home;
    const fs::path started = home / "service-started";
    const fs::path service = home / "vorn-service";
    std::ofstream(service) << "#!/bin/sh\necho \"$@\" >> '" << started.string() << "'\n";
    fs::permissions(service, fs::perms::owner_all);
    const fs::path global = home / "vorn-global";
    // Set in both cases, so that the library's global configuration is looked for in the temporary
    // folder. In the environment case nothing is written there, which leaves the variables as the
    // one source of the setting.
    std::map<std::string, std::string> extra = {{"VORN_GLOBAL_PATH", global.string()}};
    if (by_environment) {
      extra["VORN_USE_SERVICE"] = "1";
      extra["VORN_SERVICE_EXECUTABLE"] = service.string();
    } else {
      // The folder must exist first, since opening an output stream does not create it and the
      // configuration would silently not be written.
      fs::create_directories(global / "config");
      std::ofstream(global / "config" / "config.toml")
          << "[service]\nexecutable = \"" << service.string() << "\"\nuse_automatically = true\n";
    }
    const std::string path = (home / "scenes" / "kept.blend").string();
    const std::string id = checkpoints_project_id(path);
    const CheckpointsProbeRun run = run_checkpoints_probe(
        home,
        {commit(path, "kept one", "2025-01-01T00:00:01+00:00"), commit(path, "kept two", "2025-01-01T00:00:02+00:00"),
         checkpoint_invocation("checkpoints_projects")},
        extra);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(run.lines.contains(i)) << run.out;
      EXPECT_TRUE(run.lines.at(i).starts_with(id + " ")) << run.lines.at(i);
    }
    const json projects = run.answers.at(2)["body"];
    ASSERT_EQ(projects.size(), 1u) << run.answers.at(2);
    EXPECT_EQ(projects[0]["checkpoint_count"], 2);
    EXPECT_FALSE(fs::exists(started)) << probe_text(started);
  }
}

}  // namespace
