// The Blender commands in the whole application, run as a process and called
// from its page: status and readiness against the fake extension (managed
// health, handshake only, a foreign web server on the bridge port), the
// diagnostics checklist, scene objects and the resource snapshot, the stored
// path, opening Blender and the restart, against fake Blender executables
// that the process scan sees as this user's Blender.
//
// The process scan sees every Blender of this user, so every case whose
// answer depends on the scan is one sequential test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/free_port.h"
#include "tests/support/machine_lock.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_blender_file(const fs::path& p) { return test_support::file_text(p); }

// Whether any process of this machine runs with `exe` on its command line.
bool process_runs(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string cmdline = read_blender_file(entry.path() / "cmdline");
    // The arguments in cmdline are separated by zero bytes, which the string keeps, so the path is
    // found in whichever argument it stands. A process that merely names the path as an argument
    // counts as well.
    if (cmdline.find(exe.string()) != std::string::npos) return true;
  }
  return false;
}

// Reads the record of starts kept beside the executable, one JSON object a line, of which the
// tests use "pid" and "args". The record belongs to the folder, so two fakes in one folder would
// share it. Order is file order: back() is the latest start.
std::vector<json> launches(const fs::path& exe) {
  std::vector<json> out;
  std::istringstream lines(read_blender_file(exe.parent_path() / "launches.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// What one run of the probe left behind. The key in `answers` counts invocations, not steps: ten
// steps with a "signal" and a "wait_for" among them give the eight answers 0 to 7.
struct BlenderProbeRun {
  test_support::ProcessResult process;
  std::map<int, json> answers;             // {"ok": bool, "body": json}
  std::vector<json> installs;              // the "blender-install-status" events, in order
  std::vector<std::string> install_texts;  // the same, as the page received them
  std::vector<json> events;                // the telemetry events, in order
  std::vector<json> powers;                // the "blender-render-power" events, in order
};

// Gives a test its own home folder, bridge port and environment, runs the probe in them and keeps
// account of the Blenders involved. Those the test forks go through reap() and are judged in the
// destructor; those the application launches are ended by end_launched(). The lock is the first
// member, so it is taken before anything else is set up and released after everything else is
// gone.
class BlenderProcess : public testing::Test {
 protected:
  // Every Blender of this user counts in a status, also other tests' ones.
  test_support::MachineLock blenders_{"blenders"};

  BlenderProcess() {
    // Blenders the application starts outlive it; they come to us when it
    // exits, so we can end and reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The member initialisers have run by now, so `home`, `apps`, `open_record` and `port` can be
    // used here.
    fs::create_directories(home / "bin");
    fs::create_directories(apps);
    // "open" records its arguments, one per line, with an empty line after each run.
    std::ofstream(home / "bin" / "open") << fmt::format(
        "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '{}'\necho >> '{}'\n", open_record.string(),
        open_record.string());
    // A file written through a stream has no execute permission, and without it the search through
    // PATH would pass this script over.
    fs::permissions(home / "bin" / "open", fs::perms::owner_all);
    // The script folder comes first in PATH, so the recording "open" wins over a system one.
    // XDG_DATA_HOME and APP_NAME together fix where log_text() and the tests look for the
    // application's data ("xdg/BlenderTest/data"), so a change here has to be made there too. A
    // test may add entries until it calls run().
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"XDG_DOCUMENTS_DIR", (home / "Documents").string()},
           {"APP_NAME", "BlenderTest"},
           {"PATH", (home / "bin").string() + ":/usr/bin:/bin"},
           {"QUORREL_APPLICATIONS_DIR", apps.string()},
           {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(port)},
           // A scan runs ps and probes the version of each running Blender
           // (three fakes at once here); on a loaded machine that can take
           // longer than the program's own 2 seconds.
           {"QUORREL_BLENDER_SCAN_TIMEOUT_SECS", "30"},
           // Debian's real Blender takes about a second to print its version
           // on a quiet machine, against the program's own 2 seconds.
           {"QUORREL_BLENDER_VERSION_TIMEOUT_SECS", "30"},
           {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR},
           // Our own secrets, which no Blender the program starts may inherit.
           {"QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours"},
           {"QUORREL_OTLP_INGEST_TOKEN", "ingest-token-of-ours"}};
  }

  ~BlenderProcess() override {
    // One still running is ended here; one that ended before was asked to
    // quit (SIGTERM, which the fakes answer by exiting) and must have quit
    // cleanly.
    std::vector<bool> killed;
    // An entry is true only if the child was still there and the signal went out, and that decides
    // below between "killed by SIGKILL" and "exit status 0". This has to come before the joins,
    // because a reaper waits up to an hour for a child that keeps running.
    for (pid_t pid : started) killed.push_back(!test_support::gone_within(pid, 0ms) && ::kill(pid, SIGKILL) == 0);
    // The reapers write the results in `ends`, so those may be read only after the joins.
    for (auto& t : reapers) t.join();
    for (std::size_t i = 0; i < started.size(); ++i) {
      const auto expected =
          killed[i] ? test_support::ChildEnd::killed_by(SIGKILL) : test_support::ChildEnd::exits_with(0);
      EXPECT_TRUE(test_support::ended_as(*ends[i], expected))
          << "the Blender this test started as pid " << started[i] << " " << test_support::describe_end(*ends[i]);
    }
    end_launched();
    // Every start recorded under the home folder is looked at, so each test of this fixture checks
    // the secrets without asking for it. The comparison is with the bare variable name as a whole
    // list element.
    for (const json& start : blender_environments()) {
      for (const char* secret : {"QUORREL_UPDATER_SIGNING_KEY", "QUORREL_OTLP_INGEST_TOKEN"}) {
        EXPECT_FALSE(std::ranges::count(start["env"], json(secret))) << secret << " reached " << start["args"];
      }
    }
    // The adoption is the process's: left on, the orphans of later cases
    // would come to this program, not to init, and stay unreaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Reaps a child this test started as soon as it ends (until then it still
  // answers kill(pid, 0)); how it ended is checked once the test is over.
  void reap(pid_t pid, const fs::path& program) {
    started.push_back(pid);
    // Held by pointer because the thread keeps the address: a later reap() may make the vector
    // move its elements, while the result itself stays where it is.
    ends.push_back(std::make_unique<test_support::ProcessResult>());
    reapers.emplace_back([pid, program, end = ends.back().get()] {
      *end = test_support::await_child(pid, program.string(), test_support::ChildEnd::checked_by_caller(),
                                       std::chrono::hours(1));
    });
  }

  // Writes the steps and the name of an answer file into a script, runs the probe on it to its
  // end, and sorts the lines of the answer file by their first word. Home folder and environment
  // are the same for all runs of a test, so stored paths, installed extensions and logs carry over
  // from one run to the next.
  BlenderProbeRun run(const std::vector<json>& steps) {
    // The number gives each run its own script and answer file, so a later run cannot pick up the
    // answers of an earlier one.
    const int n = runs++;
    const fs::path file = home / fmt::format("script{}.json", n);
    const fs::path answers = home / fmt::format("answers{}.txt", n);
    std::ofstream(file) << json{{"steps", json(steps)}, {"answers", answers.string()}}.dump();
    BlenderProbeRun r;
    r.process = test_support::run_process({QUORREL_BLENDER_PROBE_PATH, file.string()}, {.timeout = 180s, .env = env});
    std::istringstream lines(read_blender_file(answers));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("install ")) {
        // Kept twice: parsed for comparing values, and as text because parsing loses the order of
        // the members.
        r.installs.push_back(json::parse(line.substr(8)));
        r.install_texts.push_back(line.substr(8));
      }
      if (line.starts_with("event ")) r.events.push_back(json::parse(line.substr(6)));
      if (line.starts_with("power ")) r.powers.push_back(json::parse(line.substr(6)));
      if (!line.starts_with("answer ")) continue;
      // "answer 2 ok true" gives index 2, verdict "ok" and the rest " true"; the JSON parser skips
      // the leading blank. Any verdict other than "ok" is stored as false, with the error as the
      // body.
      std::istringstream words(line.substr(7));
      int index = 0;
      std::string verdict;
      words >> index >> verdict;
      std::string rest;
      std::getline(words, rest);
      r.answers[index] = json{{"ok", verdict == "ok"}, {"body", json::parse(rest)}};
    }
    // Only now that the application has exited are its Blenders children of this process, which
    // waitpid needs. It also keeps the recorded ones from being counted by the next run's process
    // scan.
    end_launched();
    return r;
  }

  // What every fake Blender of this test was started with (environments.jsonl beside each copy).
  std::vector<json> blender_environments() const {
    std::vector<json> out;
    std::error_code ec;
    // The whole home folder is searched, so fakes that a test did not put in `fakes` are covered
    // too.
    for (auto it = fs::recursive_directory_iterator(home.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() != "environments.jsonl") continue;
      std::istringstream lines(read_blender_file(it->path()));
      for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    }
    return out;
  }

  // A copy of the fake Blender under `relative` (its last name is what the scan sees).
  fs::path fake_blender(const fs::path& relative, const json& config) {
    const fs::path exe = home / relative;
    fs::create_directories(exe.parent_path());
    fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    // The configuration lies beside the executable, so each fake needs a folder of its own. A
    // second call for the same path replaces program and configuration but leaves the record of
    // earlier starts.
    std::ofstream(exe.parent_path() / "fake_blender.json") << config.dump();
    return exe;
  }

  // Starts a fake as this test's child and waits until it runs as itself.
  pid_t start(const fs::path& exe) {
    // Taken before the fork: the same fake may have been started earlier, so only a growing count
    // shows that this start got through.
    const std::size_t before = launches(exe).size();
    // Prepared before the fork because reaper threads may be running. In a child forked from a
    // process with several threads, only async-signal-safe calls are allowed until exec, which
    // rules out building strings there.
    const test_support::ChildProgram fake({exe.string()});
    pid_t pid = ::fork();
    // The child gets a process group of its own, so a signal meant for the test program's group
    // does not reach it.
    if (pid == 0) {
      ::setpgid(0, 0);
      fake.exec();
    }
    reap(pid, exe);
    EXPECT_TRUE(test_support::eventually([&] { return launches(exe).size() > before; }));
    return pid;
  }

  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
  // waited for still exists in that sense, so this becomes true only once the child has been
  // reaped.
  bool gone(pid_t pid) {
    return test_support::eventually([&] { return ::kill(pid, 0) != 0; }, 30s);
  }

  // Ends the fakes the application started (ours since it exited) and reaps them.
  void end_launched() {
    for (const auto& exe : fakes) {
      for (const auto& l : launches(exe)) {
        pid_t pid = l["pid"].get<pid_t>();
        // Fakes started by the test itself write to the same record. Their reaper thread waits for
        // them, and a waitpid here could take the exit status away from it.
        if (std::find(started.begin(), started.end(), pid) != started.end()) continue;
        // The record also holds the pids of earlier runs. For one that has been reaped kill fails
        // and the entry is passed over; for one that ended but was not waited for it succeeds, and
        // waitpid clears it away.
        if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // Joins all log files into one text. The logs of a test's earlier runs are still in it, so a
  // test that asks what a later run did compares counts before and after. The order of the files
  // is whatever the directory gives.
  std::string log_text() {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home / "xdg" / "BlenderTest" / "data" / "logs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) all += read_blender_file(it->path());
    }
    return all;
  }

  static std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  // The order of these members matters, as they are initialised from top to bottom: `apps` and
  // `open_record` are built from `home`, and `address` from `port`.
  test_support::TempDir home;
  fs::path apps = home / "Applications";
  fs::path open_record = home / "open-record.txt";
  std::uint16_t port = test_support::free_loopback_port();
  std::string address = fmt::format("127.0.0.1:{}", port);
  std::map<std::string, std::string> env;
  // This and the next two vectors run in parallel: reap() adds one element to each, so index i
  // means the same child in all three.
  std::vector<pid_t> started;
  std::vector<std::unique_ptr<test_support::ProcessResult>> ends;
  std::vector<std::thread> reapers;

  // The executables whose recorded starts end_launched() ends. A test that lets the application
  // launch a fake has to list it here before the run.
  std::vector<fs::path> fakes;
  int runs = 0;
};

// One probe step that calls a command of the application. A command without arguments still
// carries an empty object, not null.
json blender_invocation(std::string name, json args = json::object()) {
  return {{"invoke", std::move(name)}, {"args", std::move(args)}};
}

TEST_F(BlenderProcess, ConnectedExtensionAnswersStatusSceneObjectsSnapshotAndDiagnostics) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  // The fake reports this test program as the Blender process. The snapshot thus has a living
  // process to measure, and it goes on living after the extension is stopped, which the last
  // snapshot relies on.
  fakes::FakeBlenderExtension ext(
      {.port = port,
       .version = "4.2.1",
       .managed = true,
       .process_id = static_cast<std::uint32_t>(::getpid()),
       .health_extra = {{"heartbeat_seen", true},
                        {"heartbeat_age_ms", 120},
                        {"counts", {{"queued", 1}, {"running", 0}}},
                        {"last_exec", {{"seq", 7}, {"exec_ms", 12}, {"gpu_vendor", "ACME"}}},
                        {"memory_guard", {{"held", false}, {"auto_restores", 2}, {"auto_failures", 0}}}}});
  const fs::path go = home / "go";
  const fs::path asked = home / "asked";
  // Two files keep the probe and this thread in step. The probe writes `asked` after its first
  // five commands, this thread stops the extension and writes `go`, and only then do the last
  // three commands run. `go` is written even if `asked` does not come in time, so the probe is not
  // left waiting.
  std::thread quit([&] {
    // Blender quits between the two snapshots.
    if (test_support::eventually([&] { return fs::exists(asked); }, 120s)) ext.stop();
    std::ofstream(go) << "1";
  });
  auto r = run({blender_invocation("is_blender_connected"),
                blender_invocation("get_blender_status"),
                blender_invocation("get_blender_scene_objects"),
                blender_invocation("blender_resource_snapshot"),
                blender_invocation("run_blender_diagnostics"),
                {{"signal", asked.string()}},
                {{"wait_for", go.string()}},
                blender_invocation("blender_resource_snapshot"),
                blender_invocation("is_blender_connected"),
                blender_invocation("get_blender_scene_objects")});
  // Joined before the first ASSERT, as a failed one leaves the test at once and the thread must
  // not be joinable by then.
  quit.join();
  ASSERT_EQ(r.answers.size(), 8u) << r.process.out << r.process.err;

  EXPECT_EQ(r.answers[0], json({{"ok", true}, {"body", true}}));
  // Detected is true with no version: the answering extension is enough for that, although no
  // Blender stands in the applications folder. The checklist further down goes by the installation
  // and reports that no Blender was detected.
  EXPECT_EQ(r.answers[1]["body"], json::parse(R"({"connected":true,"restartRequired":false,"detected":true,
      "version":null,"compatible":true,"diagnosis":"connected","runningVersion":null,"portOwner":null,
      "health":{"listenerResponding":true,"heartbeatSeen":true,"heartbeatAgeMs":120,"activeOperationCount":0,
      "queuedCount":1,"runningCount":0,"mainThreadState":"responsive"}})"));
  EXPECT_EQ(r.answers[2]["body"], json::parse(R"({"connected":true,"response":{"status":"success",
      "result":{"type":"get_scene_graph","params":{"max_objects":0}}}})"));

  const json snap = r.answers[3]["body"];
  EXPECT_EQ(snap["os"], "linux");
  EXPECT_GT(snap["cpuCores"].get<int>(), 0);
  EXPECT_TRUE(snap["ramTotalMb"].is_number());
  EXPECT_EQ(snap["bridgeResponding"], true);
  EXPECT_EQ(snap["blenderVersion"], "4.2.1");
  EXPECT_EQ(snap["heartbeatAgeMs"], 120);
  EXPECT_TRUE(snap["blenderMemoryMb"].is_number()) << snap;
  EXPECT_EQ(snap["lastExec"]["seq"], 7);
  EXPECT_EQ(snap["lastExec"]["gpuVendor"], "ACME");
  // The extension sent three members under names such as "auto_restores". They come back in camel
  // case, and the three it did not send are null instead of missing.
  EXPECT_EQ(snap["memoryGuard"], json::parse(R"({"held":false,"autoRestores":2,"autoFailures":0,"lastCap":null,
      "lastHeldMs":null,"lastError":null})"));
  // Null stands for "not known". The engine flags become true or false only after the engine scan,
  // which the next test waits for.
  for (auto key : {"memoryPressure", "vramUsedMb", "vramTotalMb", "unityRunning", "unrealRunning", "godotRunning",
                   "robloxStudioRunning"}) {
    EXPECT_TRUE(snap[key].is_null()) << key;
  }

  const json rows = r.answers[4]["body"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << r.answers[4];
  EXPECT_EQ(rows[0], json::parse(R"({"id":"blender_version","label":"Blender version is supported","status":"fail",
      "detail":"Blender was not detected on this machine",
      "remedy":"Install Blender 4.2+ from blender.org or set a custom path in Settings."})"));
  EXPECT_EQ(rows[1], json({{"id", "bridge_running"},
                           {"label", "Blender bridge is running"},
                           {"status", "pass"},
                           {"detail", "Connected to " + address},
                           {"remedy", nullptr}}));
  EXPECT_EQ(rows[2], json({{"id", "firewall"},
                           {"label", "Localhost port is not blocked"},
                           {"status", "pass"},
                           {"detail", "Loopback to " + address + " reachable"},
                           {"remedy", nullptr}}));
  // One failing row is enough: the version row fails while the other two pass.
  EXPECT_EQ(r.answers[4]["body"]["all_pass"], false);

  // After Blender quit: the remembered process still gives its memory.
  const json after = r.answers[5]["body"];
  EXPECT_EQ(after["bridgeResponding"], false);
  EXPECT_TRUE(after["blenderVersion"].is_null());
  EXPECT_TRUE(after["heartbeatAgeMs"].is_null());
  EXPECT_TRUE(after["lastExec"].is_null());
  EXPECT_TRUE(after["memoryGuard"].is_null());
  EXPECT_TRUE(after["blenderMemoryMb"].is_number()) << after;
  EXPECT_EQ(r.answers[6], json({{"ok", true}, {"body", false}}));
  EXPECT_EQ(r.answers[7]["body"], json::parse(R"({"connected":false,"response":null})"));
}

// Half a minute after start the page learns the installed and running game
// engines; the resource snapshot then reads the running ones from the cache
// that scan filled.
TEST_F(BlenderProcess, GameEnginePresenceReachesThePageAndTheSnapshotHasEngineFlags) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  fs::create_directories(apps / "Unity/Hub/Editor/2022.3.10f1");
  fs::create_directories(apps / "Unity/Hub/Editor/6000.0.23f1");
  fs::create_directories(apps / "Unity Hub.app");
  fs::create_directories(home / "config/godot");
  std::ofstream(home / "config/godot/editor_settings-4.3.tres") << "";
  // Has to be set before run(), which hands the environment to the probe when it starts it.
  env["QUORREL_UNREAL_SHARED_DIR"] = (home / "Shared/Epic Games").string();
  fs::create_directories(home / "Shared/Epic Games/UE_5.4");
  // A Unity editor of this user, with a project.
  const fs::path unity = home / "engines/Unity";
  fs::create_directories(unity.parent_path());
  fs::copy_file(QUORREL_ENGINE_SLEEPER_PATH, unity);
  fs::permissions(unity, fs::perms::owner_all);
  // Built before the fork, so that the child has nothing to do but exec.
  const test_support::ChildProgram editor({unity.string(), "-projectPath", "/work/game"});
  pid_t pid = ::fork();
  if (pid == 0) editor.exec();
  reap(pid, unity);
  // Until exec the child is still a copy of this test program, and its "exe" link says so. Without
  // the wait the application might scan before there is a Unity editor to find.
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) == unity;
  }));

  // The page announces itself for the channel first and gets an empty list, as no event has come
  // up yet. The 90 seconds leave room for the scan, which comes about half a minute after the
  // start.
  auto r = run({blender_invocation("telemetry_ready", {{"channel", "game-telemetry"}}),
                {{"await_event", "game-telemetry"}, {"seconds", 90}},
                blender_invocation("blender_resource_snapshot")});
  ASSERT_EQ(r.answers.size(), 2u) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[0]["body"], json::array());
  ASSERT_EQ(r.events.size(), 1u) << r.process.out;
  const json& presence = r.events[0];
  EXPECT_EQ(presence["name"], "game_engine_presence");
  const json& p = presence["properties"];
  // The folder names are cut to their first two parts and listed newest first: 6000.0.23f1 and
  // 2022.3.10f1 become "6000.0,2022.3". The others come from "UE_5.4" and
  // "editor_settings-4.3.tres".
  EXPECT_EQ(p["unity_versions"], "6000.0,2022.3");
  EXPECT_EQ(p["unity_version_count"], 2);
  EXPECT_EQ(p["unreal_versions"], "5.4");
  EXPECT_EQ(p["godot_versions"], "4.3");
  EXPECT_EQ(p["unity_hub_installed"], true);
  EXPECT_EQ(p["unity_running"], true);
  EXPECT_EQ(p["maya_running"], false);
  EXPECT_TRUE(p["detect_ms"].is_number_unsigned());
  // The exact number makes the test fail when a property is added or dropped, also one that is not
  // checked by name.
  EXPECT_EQ(p.size(), 25u) << p;

  const json snap = r.answers[1]["body"];
  // After the scan the engines that do not run are false, where a snapshot taken before it gives
  // null.
  EXPECT_EQ(snap["unityRunning"], true) << snap;
  EXPECT_EQ(snap["unrealRunning"], false);
  EXPECT_EQ(snap["godotRunning"], false);
  EXPECT_EQ(snap["robloxStudioRunning"], false);
}

// The running application asks the extension every 5 seconds; the first
// reply's exports are the baseline, a later reply's new export reaches the
// page as a report and (it cannot be watched) an outcome.
TEST_F(BlenderProcess, TheWatchHandsNewExportsToTheExportTelemetry) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  // The second list repeats export 1 and adds export 2. A report for sequence number 1 would mean
  // that the baseline was taken for news.
  const json first = json::array({{{"seq", 1}, {"format", "fbx"}, {"path", "/x/a.fbx"}, {"file_written", true}}});
  json second = first;
  second.push_back({{"seq", 2}, {"format", "glb"}, {"path", "relative.glb"}, {"file_written", true}, {"t", 5.0}});
  auto health = [](const json& exports) {
    return json{{"heartbeat_seen", true}, {"heartbeat_age_ms", 100}, {"exports", exports}};
  };
  fakes::FakeBlenderExtension ext({.port = port,
                                   .managed = true,
                                   .process_id = static_cast<std::uint32_t>(::getpid()),
                                   .health_extra = health(first)});
  const fs::path go = home / "go";
  // Changing the reply before the application has asked for the first time would put export 2 into
  // the baseline, and nothing would be reported. `go` is written in either case, so the probe's
  // wait ends.
  std::thread later([&] {
    // Two ticks have seen the baseline.
    if (ext.wait_for("bridge_health", 2, 60s)) ext.set_health_extra(health(second));
    std::ofstream(go) << "1";
  });
  auto r = run({blender_invocation("telemetry_ready", {{"channel", "game-telemetry"}}),
                {{"wait_for", go.string()}},
                {{"await_event", "game-telemetry"}, {"seconds", 30}, {"count", 2}}});
  later.join();
  ASSERT_EQ(r.answers.size(), 1u) << r.process.out << r.process.err;
  std::vector<std::string> exports;
  // The engine presence event travels on the same channel and may arrive while the test waits,
  // depending on the time since the start. It is left out so that it cannot upset the comparison.
  for (const auto& e : r.events) {
    if (e["name"] != "game_engine_presence")
      exports.push_back(e["name"].get<std::string>() + ":" + e["properties"]["seq"].dump());
  }
  // Each entry is the event's name and its sequence number, so the list checks three things: the
  // report comes before the outcome, both are about export 2, and neither is sent twice.
  EXPECT_EQ(exports, (std::vector<std::string>{"blender_export_report:2", "blender_export_outcome:2"}))
      << r.process.out;
}

// A render on battery: the performance records reach the page on
// "blender-perf", the plug-in hint goes to the main window every tick, turns
// "plugged" once the (fake) power tool reports mains and "none" a tick later.
TEST_F(BlenderProcess, RenderRecordsAndThePlugInHintReachThePage) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  const fs::path power = home / "power";
  // The power tool below reads this file on each call, so rewriting it switches the power source
  // while the application runs.
  std::ofstream(power) << "Battery";
  const fs::path pmset = home / "bin" / "pmset";
  // With "Battery" in the file, "-g batt" prints: Now drawing from 'Battery Power'. With other
  // arguments the script prints nothing and ends with a failure status.
  std::ofstream(pmset) << fmt::format(
      "#!/bin/sh\n[ \"$1 $2\" = '-g batt' ] && echo \"Now drawing from '$(cat '{}') Power'\"\n", power.string());
  fs::permissions(pmset, fs::perms::owner_all);
  env["QUORREL_PMSET_PATH"] = pmset.string();
  // The number of finished renders follows the length of the list, so the two cannot contradict
  // each other when a render is added.
  auto perf = [](json renders) {
    return json{{"heartbeat_seen", true},
                {"heartbeat_age_ms", 100},
                {"perf",
                 {{"config", {{"engine", "CYCLES"}, {"device", "GPU"}}},
                  {"renders", renders},
                  {"renders_finished", renders.size()},
                  {"render_active", {{"frame", 1}}}}}};
  };
  fakes::FakeBlenderExtension ext({.port = port,
                                   .managed = true,
                                   .process_id = static_cast<std::uint32_t>(::getpid()),
                                   .health_extra = perf(json::array({{{"seq", 1}}}))});
  const fs::path go = home / "go";
  std::thread later([&] {
    // Two ticks on battery, then a finished render, then mains.
    if (ext.wait_for("bridge_health", 2, 60s)) {
      // The finished render is in place before the file says mains, so the tick that first sees
      // mains can also see the new render.
      ext.set_health_extra(perf(json::array({{{"seq", 1}}, {{"seq", 2}, {"samples", 64}}})));
      std::ofstream(power) << "AC";
    }
    // The fifth request leaves further ticks after the change at the second, which the hint needs:
    // one to turn "plugged" and one more to turn "none".
    ext.wait_for("bridge_health", 5, 60s);
    std::ofstream(go) << "1";
  });
  auto r = run({blender_invocation("telemetry_ready", {{"channel", "blender-perf"}}),
                {{"wait_for", go.string()}},
                {{"await_event", "blender-render-power"}, {"seconds", 30}, {"count", 3}}});
  later.join();
  ASSERT_EQ(r.answers.size(), 1u) << r.process.out << r.process.err;
  std::vector<std::string> names;
  for (const auto& e : r.events) names.push_back(e["name"].get<std::string>());
  // The configuration is in each reply but is reported once. Render 1 was already there in the
  // first reply and gives no record, so the only metrics are those of render 2.
  EXPECT_EQ(names, (std::vector<std::string>{"blender_perf_config", "blender_render_metrics"})) << r.process.out;
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]["properties"]["device"], "GPU");
  EXPECT_EQ(r.events[1]["properties"]["seq"], 2);
  EXPECT_EQ(r.events[1]["properties"]["samples"], 64);
  std::vector<std::string> powers;
  for (const auto& p : r.powers) powers.push_back(p["power"].get<std::string>());
  // The shortest valid sequence is battery, plugged, none. How many battery entries there are
  // depends on timing, so only a lower limit is checked.
  ASSERT_GE(powers.size(), 3u) << r.process.out;
  EXPECT_EQ(powers.front(), "battery");
  // Battery on every tick until mains, then plugged once and none once.
  const auto plugged = std::find(powers.begin(), powers.end(), "plugged");
  ASSERT_NE(plugged, powers.end());
  EXPECT_TRUE(std::all_of(powers.begin(), plugged, [](const std::string& p) { return p == "battery"; }));
  // Compares everything from "plugged" to the end, so a second "plugged" or anything after "none"
  // fails.
  EXPECT_EQ(std::vector<std::string>(plugged, powers.end()), (std::vector<std::string>{"plugged", "none"}));
}

TEST_F(BlenderProcess, HandshakeOnlyExtensionIsConnectedWithoutHealth) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  // Without `managed`, the fake does not offer the health report that the first test reads.
  fakes::FakeBlenderExtension ext({.port = port});
  auto r = run({blender_invocation("get_blender_status"), blender_invocation("is_blender_connected")});
  ASSERT_EQ(r.answers.size(), 2u) << r.process.out << r.process.err;
  // The same answer as with a managed extension except for the health, which is null: being
  // connected does not depend on it.
  EXPECT_EQ(r.answers[0]["body"], json::parse(R"({"connected":true,"restartRequired":false,"detected":true,
      "version":null,"compatible":true,"diagnosis":"connected","runningVersion":null,"portOwner":null,
      "health":null})"));
  EXPECT_EQ(r.answers[1]["body"], true);
  EXPECT_NE(log_text().find("blender_status transition: initial -> connected after 0s (detected=true version=none "
                            "running_version=none port_owner=none)"),
            std::string::npos);
}

TEST_F(BlenderProcess, PathOverrideStoresTheBundleExecutableRefusesMissingPathsAndClears) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  // The suffix in capitals checks that a bundle is recognised whatever the case of its ending. The
  // file inside is one letter without execute permission, so accepting the path cannot rest on
  // running it.
  const fs::path bundle = home / "Blender.APP";
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/MacOS/Blender") << "x";
  // This folder exists but holds no Blender. It must be refused with the same message as a path
  // that is not there.
  fs::create_directories(home / "plain-folder");
  const std::string missing = (home / "nowhere" / "blender").string();
  auto r =
      run({blender_invocation("get_blender_path"), blender_invocation("set_blender_path", {{"path", bundle.string()}}),
           blender_invocation("get_blender_path"), blender_invocation("set_blender_path", {{"path", missing}}),
           blender_invocation("set_blender_path", {{"path", (home / "plain-folder").string()}}),
           blender_invocation("get_blender_path"), blender_invocation("set_blender_path", {{"path", ""}}),
           blender_invocation("get_blender_path")});
  ASSERT_EQ(r.answers.size(), 8u) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[0], json({{"ok", true}, {"body", nullptr}}));
  EXPECT_EQ(r.answers[1], json({{"ok", true}, {"body", nullptr}}));
  EXPECT_EQ(r.answers[2]["body"], (bundle / "Contents/MacOS/Blender").string());
  EXPECT_EQ(r.answers[3], json({{"ok", false}, {"body", "Path does not resolve to a Blender executable: " + missing}}));
  EXPECT_EQ(r.answers[4],
            json({{"ok", false},
                  {"body", "Path does not resolve to a Blender executable: " + (home / "plain-folder").string()}}));
  EXPECT_EQ(r.answers[5]["body"], (bundle / "Contents/MacOS/Blender").string()) << "a refused path changes nothing";
  // An empty path is no error but clears the setting, so the last query gives null again, as the
  // first did.
  EXPECT_EQ(r.answers[6], json({{"ok", true}, {"body", nullptr}}));
  EXPECT_EQ(r.answers[7], json({{"ok", true}, {"body", nullptr}}));
}

// The extension installer in the running application: a chosen Blender path
// installs, verifies and auto-enables the extension through the fake's
// extension command line, recovers into another local repository, and refuses
// the real Blender 3.4 of the distribution without running its install step.
// No Blender of this test runs as the user's, so it can run beside the others.
TEST_F(BlenderProcess, SetBlenderPathInstallsTheExtension) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  const fs::path b42 = fake_blender("b42/blender", {{"version_line", "Blender 4.2.1"}});
  // Blender's settings folder goes by the first two parts of the version, so 4.2.1 uses "4.2".
  const fs::path config = home / "config" / "blender" / "4.2";
  // The first wait lets the install attempt made at start-up finish, so its events cannot mix with
  // those set off by the new path. The number counts finished attempts since the start of the run.
  auto r = run({{{"await_install", 1}},
                blender_invocation("set_blender_path", {{"path", b42.string()}}),
                {{"await_install", 2}},
                blender_invocation("get_last_blender_install_status")});
  ASSERT_EQ(r.answers.size(), 2u) << r.process.out << r.process.err;
  const json installed = {{"status", "installed"}, {"version", "0.2.23"}};
  EXPECT_EQ(r.answers[1], json({{"ok", true}, {"body", installed}}));
  // Each attempt gives two events, "pending" and a result. Events 0 and 1 belong to the start-up,
  // 2 and 3 to the chosen path.
  ASSERT_EQ(r.installs.size(), 4u) << r.process.out;
  EXPECT_EQ(r.installs[2], json({{"status", "pending"}}));
  EXPECT_EQ(r.installs[3], installed);
  EXPECT_TRUE(fs::is_regular_file(config / "extensions/user_default/quorrel_addon/blender_manifest.toml"));
  const std::string script = read_blender_file(config / "scripts/startup/quorrel_addon_startup.py");
  EXPECT_NE(script.find("\n# Quorrel auto-enable, managed by the Quorrel desktop app"), std::string::npos) << script;
  const std::string runs = read_blender_file(b42.parent_path() / "extension-runs.jsonl");
  // Only the beginning of the command is compared, because the file to install follows it.
  EXPECT_NE(runs.find("[\"--command\",\"extension\",\"install-file\",\"-r\",\"user_default\",\"--enable\","),
            std::string::npos)
      << runs;

  SCOPED_TRACE("the stock repository is gone: recovery installs into my_repo and remembers it");
  // This Blender's only repository is "my_repo", so the usual target "user_default" does not exist
  // in it and the installer has to look for another local one.
  const fs::path mine =
      fake_blender("mine/blender", {{"version_line", "Blender 4.4.0"},
                                    {"repos", {{{"module", "my_repo"}, {"name", "My Repo"}, {"source", "USER"}}}}});
  auto rec = run({{{"await_install", 1}},
                  blender_invocation("set_blender_path", {{"path", mine.string()}}),
                  {{"await_install", 2}}});
  ASSERT_EQ(rec.installs.size(), 4u) << rec.process.out;
  EXPECT_EQ(rec.installs[3], installed) << rec.process.out;
  const fs::path repo = home / "config/blender/4.4/extensions/my_repo";
  EXPECT_TRUE(fs::is_regular_file(repo / "quorrel_addon/managed_operations.py"));
  // Compared as text, so the indentation by two blanks and the missing newline at the end are part
  // of what is checked.
  EXPECT_EQ(read_blender_file(home / "xdg/BlenderTest/data/blender-extension-targets.json"),
            "{\n  \"4.4\": {\n    \"module\": \"my_repo\",\n    \"directory\": \"" + repo.string() + "\"\n  }\n}");
  EXPECT_FALSE(fs::exists(config / "scripts/startup/quorrel_addon_startup.py")) << "the 4.2 copy is reconciled away";
  EXPECT_TRUE(fs::exists(home / "config/blender/4.4/scripts/startup/quorrel_addon_startup.py"));
  // Kept as the baseline: the later runs add to the same logs, and what they did shows in the
  // difference from this text.
  const std::string rec_log = log_text();
  EXPECT_NE(rec_log.find("[blender-installer] quorrel_addon 0.2.23 installed into repository my_repo after recovery "
                         "(other_local)"),
            std::string::npos);

  {
    SCOPED_TRACE("a remembered target with a repeated member of its own is still read: my_repo is looked at first");
    const fs::path targets = home / "xdg/BlenderTest/data/blender-extension-targets.json";
    // Written by hand because a JSON object of the library cannot hold the member "note" twice.
    // The path alone goes through the library, which quotes and escapes it.
    std::ofstream(targets) << R"({"4.4": {"module": "my_repo", "directory": )" << json(repo.string()).dump()
                           << R"(, "note": "a", "note": "b"}})";
    auto again = run({{{"await_install", 1}},
                      blender_invocation("set_blender_path", {{"path", mine.string()}}),
                      {{"await_install", 2}}});
    ASSERT_EQ(again.installs.size(), 4u) << again.process.out;
    EXPECT_EQ(again.installs[3], installed) << again.process.out;
    const std::string again_log = log_text();
    EXPECT_EQ(count_of(again_log, "ignoring unreadable install targets"), 0u);
    // This count must grow while the one for the install step stays the same: together they show
    // that the remembered target was used and the work was skipped.
    EXPECT_GT(count_of(again_log, "already installed for selected Blender; skipping"),
              count_of(rec_log, "already installed for selected Blender; skipping"));
    EXPECT_EQ(count_of(again_log, "install-file child status"), count_of(rec_log, "install-file child status"))
        << "nothing was installed again";
  }

  const fs::path real = "/usr/bin/blender";
  // Skipping ends the test here; all that comes before has been checked by then.
  if (!fs::exists(real)) GTEST_SKIP() << "Debian's blender is not installed (scripts/bootstrap)";
  SCOPED_TRACE("the real Blender 3.4");
  auto old = run({{{"await_install", 1}},
                  blender_invocation("set_blender_path", {{"path", real.string()}}),
                  {{"await_install", 2}}});
  ASSERT_EQ(old.installs.size(), 4u) << old.process.out;
  EXPECT_EQ(old.installs[3], json({{"status", "failed"},
                                   {"reason",
                                    "Blender 3.4 found but 4.2+ is required to install the extension; "
                                    "please update Blender."},
                                   {"code", "blender_too_old"}}));
  EXPECT_EQ(count_of(log_text(), "install-file child status"), count_of(rec_log, "install-file child status"))
      << "no install step ran for the real Blender";
}

TEST_F(BlenderProcess, StatusDiagnosticsOpenAndRestartAgainstRunningFakeBlenders) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  // Installed: Blender 4.1 in the applications folder (bundle layout).
  fake_blender("Applications/Blender 4.1.app/Contents/MacOS/Blender", {{"version_line", "Blender 4.1.0"}});
  // Three fakes in separate folders, as each keeps its configuration and its record of starts
  // beside itself. The 3.6 one is set up with a delay of 1500 ms for the quit request, so that a
  // restart also meets a Blender that does not end at once.
  const fs::path b41 = fake_blender("b41/blender", {{"version_line", "Blender 4.1.0"}});
  const fs::path b36 = fake_blender("b36/blender", {{"version_line", "Blender 3.6.5"}, {"term_delay_ms", 1500}});
  const fs::path b42 = fake_blender("b42/blender", {{"version_line", "Blender 4.2.3"}});
  // Listed before the first run, because run() itself ends whatever the application launched from
  // these.
  fakes = {b41, b36, b42};
  const fs::path scene = home / "scenes" / "castle.blend";
  fs::create_directories(scene.parent_path());
  std::ofstream(scene) << "BLENDER";
  fs::create_directories(home / "config/blender/4.2/config");
  // The empty line and the blanks around the path have to be stripped. With no extension to ask,
  // this list is what names the scene that the restart reports and reopens further down.
  std::ofstream(home / "config/blender/4.2/config/recent-files.txt") << "\n  " << scene.string() << "  \n";

  SCOPED_TRACE("nothing runs, nothing listens");
  // The status is asked twice with other commands between, so that the log can show that an
  // unchanged status is not logged again.
  auto idle = run({{{"await_install", 1}},
                   blender_invocation("get_blender_status"),
                   blender_invocation("get_blender_diagnostics"),
                   blender_invocation("run_blender_diagnostics"),
                   blender_invocation("get_blender_status")});
  ASSERT_EQ(idle.answers.size(), 4u) << idle.process.out << idle.process.err;
  const json not_running = json::parse(R"({"connected":false,"restartRequired":false,"detected":true,"version":"4.1",
      "compatible":false,"diagnosis":"not_running","runningVersion":null,"portOwner":null,"health":null})");
  EXPECT_EQ(idle.answers[0]["body"], not_running);
  EXPECT_EQ(idle.answers[3]["body"], not_running);
  EXPECT_EQ(idle.answers[1]["body"], json::parse(R"({"installed":["4.1"],"running":[],"connected":false})"));
  const json rows = idle.answers[2]["body"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << idle.answers[2];
  EXPECT_EQ(rows[0]["status"], "fail");
  EXPECT_EQ(rows[0]["detail"], "Detected Blender 4.1");
  EXPECT_EQ(rows[0]["remedy"], "Install Blender 4.2+ from blender.org.");
  EXPECT_EQ(rows[1], json({{"id", "bridge_running"},
                           {"label", "Blender bridge is running"},
                           {"status", "fail"},
                           {"detail", "Nothing listening on " + address},
                           {"remedy",
                            "Start Blender and enable the quorrel_addon extension (Edit \u25b8 Preferences "
                            "\u25b8 Add-ons)."}}));
  // A refused connection passes this row: the refusal came back over the loopback, so nothing
  // filters the port. That nothing listens there is the matter of the row before.
  EXPECT_EQ(rows[2]["status"], "pass");
  EXPECT_EQ(rows[2]["detail"], "Loopback to " + address + " reachable (connection refused, not filtered)");
  EXPECT_EQ(idle.answers[2]["body"]["all_pass"], false);
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "blender_status transition:"), 1u) << log;
  EXPECT_NE(log.find("blender_status transition: initial -> not_running after 0s (detected=true version=4.1 "
                     "running_version=none port_owner=none)"),
            std::string::npos);
  // Start-up's install attempt already handled the Blender the status command finds.
  EXPECT_EQ(count_of(log, "[blender-installer] admitted trigger="), 0u);
  ASSERT_EQ(idle.installs.size(), 2u);
  EXPECT_EQ(idle.installs[0], json({{"status", "pending"}}));
  EXPECT_EQ(idle.installs[1], json({{"status", "failed"},
                                    {"reason",
                                     "Blender 4.1 found but 4.2+ is required to install the extension; "
                                     "please update Blender."},
                                    {"code", "blender_too_old"}}));
  // Status first, then the reason, then the code.
  EXPECT_EQ(idle.install_texts[1],
            R"({"status":"failed","reason":"Blender 4.1 found but 4.2+ is required to install the extension; )"
            R"(please update Blender.","code":"blender_too_old"})");

  {
    SCOPED_TRACE("a web server holds the bridge port");
    const test_support::ChildProgram web_server(
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)});
    pid_t server = ::fork();
    if (server == 0) {
      ::setpgid(0, 0);
      // The child's two output streams go to /dev/null, so the server's request log does not mix
      // with the test's output.
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      web_server.exec();
    }
    // It serves until this test ends it.
    struct Stop {
      pid_t pid;
      // Runs on every way out of this block, also after a failed ASSERT. The negative pid
      // addresses the process group that the child made for itself, and the wait checks that the
      // server ended by this signal and not earlier by itself.
      ~Stop() {
        ::kill(-pid, SIGKILL);
        test_support::await_child(pid, "python3 -m http.server", test_support::ChildEnd::killed_by(SIGKILL));
      }
    } stop{server};

    // The interpreter takes a while to start, so the port is tried until a connection succeeds.
    // Each try uses a new socket and closes it.
    ASSERT_TRUE(test_support::eventually(
        [&] {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return up;
        },
        30s));
    auto r = run({blender_invocation("get_blender_status")});
    ASSERT_EQ(r.answers.size(), 1u) << r.process.out << r.process.err;
    json body = r.answers[0]["body"];
    ASSERT_TRUE(body["portOwner"].is_string()) << body;
    EXPECT_TRUE(body["portOwner"].get<std::string>().starts_with("python")) << body;
    // The owner's name depends on the installed Python, so only its beginning is checked. With
    // that member gone, the rest can be compared as a whole.
    body.erase("portOwner");
    EXPECT_EQ(body, json::parse(R"({"connected":false,"restartRequired":false,"detected":true,"version":"4.1",
        "compatible":false,"diagnosis":"port_conflict","runningVersion":null,"health":null})"));
  }

  SCOPED_TRACE("open and launched restart with nothing running; the override wins until its file is gone");
  fake_blender("Applications/Blender 4.2.app/Contents/MacOS/Blender", {{"version_line", "Blender 4.2.0"}});
  // Needed only as an existing file: the path is stored while it is there, and the file is removed
  // before the next run.
  const fs::path stale = fake_blender("stale/blender", {});
  auto launch = run({blender_invocation("set_blender_path", {{"path", b42.string()}}),
                     blender_invocation("restart_blender", {{"confirmed", false}}),
                     blender_invocation("set_blender_path", {{"path", stale.string()}})});
  ASSERT_EQ(launch.answers.size(), 3u) << launch.process.out << launch.process.err;
  // With nothing running there is nothing to lose, so even an unconfirmed restart starts Blender
  // at once, and without a scene.
  EXPECT_EQ(launch.answers[1], json({{"ok", true}, {"body", {{"outcome", "launched"}}}}));
  ASSERT_EQ(launches(b42).size(), 1u);
  EXPECT_EQ(launches(b42)[0]["args"], json::array());
  fs::remove(stale);
  auto open = run({blender_invocation("open_blender"), blender_invocation("restart_blender")});
  ASSERT_EQ(open.answers.size(), 2u) << open.process.out << open.process.err;
  EXPECT_EQ(open.answers[0], json({{"ok", true}, {"body", nullptr}}));
  // The record is one argument and the empty line that closes a run. With the override's file
  // gone, the choice fell on the 4.2 bundle and not on the 4.1 one beside it.
  EXPECT_EQ(read_blender_file(open_record), (apps / "Blender 4.2.app").string() + "\n\n")
      << "the stale override is ignored";
  EXPECT_FALSE(open.answers[1]["ok"]);
  // The call without arguments is refused with a message naming the missing member; it is not
  // taken for an unconfirmed restart.
  EXPECT_NE(open.answers[1]["body"].dump().find("confirmed"), std::string::npos) << open.answers[1];

  SCOPED_TRACE("Blender 4.1 and 3.6 run");
  // The 4.2 the restart launched records its start and exits, but a loaded
  // machine may not have ended it yet, and this step counts what runs.
  ASSERT_TRUE(test_support::eventually([&] { return !process_runs(b42); }, 30s));
  start(b41);
  start(b36);
  auto old = run({blender_invocation("get_blender_status"), blender_invocation("get_blender_diagnostics")});
  ASSERT_EQ(old.answers.size(), 2u) << old.process.out << old.process.err;
  // "version" is the installed 4.2, "runningVersion" the higher of the two that run, 4.1 and not
  // 3.6. Since neither running one reaches 4.2, the diagnosis is about them and not about the
  // installation.
  EXPECT_EQ(old.answers[0]["body"], json::parse(R"({"connected":false,"restartRequired":false,"detected":true,
      "version":"4.2","compatible":true,"diagnosis":"incompatible_blender_running","runningVersion":"4.1",
      "portOwner":null,"health":null})"));
  const json running = old.answers[1]["body"]["running"];
  // Compared as sets, because the order in which the scan meets the processes is not fixed.
  EXPECT_EQ(std::set<json>(running.begin(), running.end()), (std::set<json>{"4.1", "3.6"})) << old.answers[1];

  SCOPED_TRACE("a 4.2 runs as well; the restart asks first, then quits all three and relaunches with the scene");
  // reap() adds pids in the order of the starts, so 0 is the 4.1 and 1 the 3.6 started above.
  const pid_t p41 = started[0];
  const pid_t p36 = started[1];
  const pid_t p42 = start(b42);
  // Installing into a Blender 4.2 that is open leaves a restart mark (an
  // extension found already installed leaves none, so the earlier runs' copy goes).
  fs::remove_all(home / "config/blender/4.2/extensions");
  // The last two steps belong in this order: the unconfirmed restart must leave all three running,
  // or the confirmed one would have nothing to quit.
  auto restart = run({blender_invocation("get_blender_status"),
                      blender_invocation("set_blender_path", {{"path", b42.string()}}),
                      {{"await_install_status", {{"status", "installed"}, {"version", "0.2.23"}}}},
                      blender_invocation("get_blender_status"),
                      blender_invocation("restart_blender", {{"confirmed", false}}),
                      blender_invocation("restart_blender", {{"confirmed", true}})});
  ASSERT_EQ(restart.answers.size(), 5u) << restart.process.out << restart.process.err;
  EXPECT_EQ(restart.answers[2]["body"]["restartRequired"], true) << restart.answers[2];
  // Takes out the status just checked and moves the rest up by one. Answers 3 and 4, the two
  // restarts, become 2 and 3; the old entry 4 stays behind and is not used.
  restart.answers.erase(2);
  restart.answers[2] = restart.answers[3];
  restart.answers[3] = restart.answers[4];
  EXPECT_EQ(restart.answers[0]["body"]["diagnosis"], "extension_not_enabled");
  EXPECT_EQ(restart.answers[0]["body"]["runningVersion"], "4.2");
  EXPECT_EQ(restart.answers[2],
            json({{"ok", true}, {"body", {{"outcome", "needs_confirmation"}, {"scene_path", scene.string()}}}}));
  // Nothing listens on the bridge port, so the scene could not be saved first: "saved" is false,
  // and the log below gives the refused connection as the reason.
  EXPECT_EQ(
      restart.answers[3],
      json({{"ok", true}, {"body", {{"outcome", "restarted"}, {"scene_path", scene.string()}, {"saved", false}}}}))
      << restart.process.out;
  EXPECT_TRUE(gone(p41) && gone(p36) && gone(p42)) << "every running Blender was asked to quit and did";
  auto relaunched = launches(b42);
  // The three starts of this fake are the launch by the first restart, the start by this test, and
  // the relaunch, which alone carries the scene as its argument.
  ASSERT_EQ(relaunched.size(), 3u);
  EXPECT_EQ(relaunched.back()["args"], json::array({scene.string()}));
  const std::string restart_log = log_text();
  EXPECT_NE(restart_log.find("[blender-installer] restart required: extension installed while Blender 4.2 is open"),
            std::string::npos);
  EXPECT_NE(restart_log.find("[blender-restart] save_skipped_reason=listener_refused"), std::string::npos);
  EXPECT_NE(restart_log.find("[blender-restart] requesting quit: forced_quit=true"), std::string::npos);
  EXPECT_NE(restart_log.find("[blender-restart] relaunching blender with scene castle.blend"), std::string::npos);

  {
    SCOPED_TRACE("the extension listens: a titled dirty scene is saved in place, an untitled one under Documents");
    start(b42);
    fakes::FakeBlenderExtension ext({.port = port, .write_saved_files = true});
    // One reply for each of the two restarts. The first names a file with unsaved changes; the
    // second has no file name, so a place for the scene must be chosen.
    ext.script("get_blender_info",
               fakes::BlenderAction::reply(
                   {{"status", "success"}, {"result", {{"blend_filepath", scene.string()}, {"is_saved", false}}}}));
    ext.script("get_blender_info",
               fakes::BlenderAction::reply({{"status", "success"}, {"result", {{"is_saved", false}}}}));
    auto saved = run({blender_invocation("restart_blender", {{"confirmed", false}}),
                      blender_invocation("restart_blender", {{"confirmed", false}})});
    ASSERT_EQ(saved.answers.size(), 2u) << saved.process.out << saved.process.err;
    EXPECT_EQ(
        saved.answers[0],
        json({{"ok", true}, {"body", {{"outcome", "restarted"}, {"scene_path", scene.string()}, {"saved", true}}}}))
        << saved.process.out;
    const fs::path untitled = home / "Documents" / "Quorrel" / "Untitled Scene.blend";
    EXPECT_EQ(
        saved.answers[1],
        json({{"ok", true}, {"body", {{"outcome", "restarted"}, {"scene_path", untitled.string()}, {"saved", true}}}}))
        << saved.process.out;
    EXPECT_TRUE(fs::exists(untitled));
    auto types = ext.received_types();
    // Each way of saving is used exactly once: the titled scene is written to its own file, the
    // untitled one under a new name.
    EXPECT_EQ(std::count(types.begin(), types.end(), "save_mainfile"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "save_as_mainfile"), 1);
    EXPECT_EQ(launches(b42).back()["args"], json::array({untitled.string()}));
  }

  // Last, as every Blender of this user counts: the real Blender of the
  // distribution, in background mode, is seen and its version read from it.
  const fs::path real = "/usr/bin/blender";
  if (!fs::exists(real)) GTEST_SKIP() << "Debian's blender is not installed (scripts/bootstrap)";
  SCOPED_TRACE("the real Blender 3.4 runs in the background");
  end_launched();
  // Covers the fakes started by this test as well as the launched ones. A 4.2 that still ran would
  // be reported as the running version in place of 3.4.
  for (const auto& exe : fakes) {
    for (const auto& l : launches(exe)) ASSERT_TRUE(gone(l["pid"].get<pid_t>()));
  }
  // The endless loop keeps Blender alive in background mode, where it would otherwise end after
  // its work. The destructor later finds it running and kills it.
  const test_support::ChildProgram blender(
      {real.string(), "-b", "--factory-startup", "--python-expr", "import time\nwhile True: time.sleep(1)"});
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    blender.exec();
  }
  reap(pid, real);
  // Until the child has exec'd it is still this test program; a busy machine
  // can hold it there for a while.
  const fs::path real_exe = fs::canonical(real);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::error_code ec;
        return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == real_exe;
      },
      120s));
  auto seen = run({blender_invocation("get_blender_status")});
  ASSERT_EQ(seen.answers.size(), 1u) << seen.process.out << seen.process.err;
  EXPECT_EQ(seen.answers[0]["body"]["diagnosis"], "incompatible_blender_running") << seen.answers[0];
  EXPECT_EQ(seen.answers[0]["body"]["runningVersion"], "3.4") << seen.answers[0];
}

}  // namespace
