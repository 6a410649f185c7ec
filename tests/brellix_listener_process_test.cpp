// The scoped-token listener in the whole application, run as a process: the
// page prepares an endpoint and starts a listener for an agent stand-in
// (/bin/sh started by the application), which runs the built brellix. The
// launch's relay key reaches only that brellix; every other caller is refused
// before a byte is read.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/helpers/probe_lines.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What one probe run printed, sorted by kind and keyed by step number. A step has an entry only in
// the map of its own kind, and `operator[]` quietly adds an empty entry for a number that was
// never printed.
struct ListenerProbeRun {
  test_support::ProcessResult process;
  std::map<int, json> answers;
  std::map<int, json> ran;
  std::map<int, long> raw;

  // Counts occurrences in the probe's standard output, where the application's log lines are
  // looked for too. The search resumes one character after each hit, so overlapping hits would
  // count; the log texts used here cannot overlap themselves.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = process.out.find(text); at != std::string::npos; at = process.out.find(text, at + 1)) ++n;
    return n;
  }
};

class BrellixListenerProcess : public testing::Test {
 protected:
  // Builds a private home and two extra copies of the helper. One copy differs from the built file
  // in name, the other only in its folder, so a check that compared just the file name would
  // wrongly let the second through.
  BrellixListenerProcess() {
    fs::create_directories(home / "agent");
    fs::create_directories(home / "tmp");
    // `replace` sets the mode to exactly 0700, whatever the umask left. The endpoint's folder is
    // created under this one.
    fs::permissions(home / "tmp", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(copies / "renamed");
    fs::create_directories(copies / "elsewhere");
    fs::copy_file(QUORREL_BRELLIX_PATH, copies / "renamed" / "brellix-copy");
    fs::copy_file(QUORREL_BRELLIX_PATH, copies / "elsewhere" / "brellix");
    // The variables keep the run's files under `home`. Two of them are relied on by the tests:
    // `TMPDIR` decides where the endpoint appears, and `XDG_DATA_HOME` with `APP_NAME` makes up
    // the path of the agent homes that the relay key's check reads.
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"TMPDIR", (home / "tmp").string()},
           {"APP_NAME", "BrellixTest"},
           {"PATH", "/usr/bin:/bin"}};
  }

  // Writes the steps as a script, runs the probe on it and sorts the marked lines of its output.
  // Each call starts a new process on the same home and overwrites `script.json`, so a test may
  // call it repeatedly, but files made by an earlier run are still there.
  ListenerProbeRun run(const json& steps) {
    json script{{"steps", steps}, {"session", {{"sub", "alice"}, {"session_id", "s1"}}}};
    const fs::path file = home / "script.json";
    // The temporary stream closes here, which puts the whole script on disk before the probe opens
    // it.
    std::ofstream(file) << script.dump();
    ListenerProbeRun r;
    r.process = test_support::run_process({QUORREL_BRELLIX_PROBE_PATH, file.string()}, {.timeout = 110s, .env = env});
    // Only lines that carry the probe's marker are parsed; the application's own log shares the
    // same output and stays in `process.out` for `count`.
    for (const auto& [kind, n, rest] : probe::lines_of(r.process.out, "@@probe ")) {
      if (kind == "answer") {
        r.answers[n] = probe::answer_of(rest);
      } else if (kind == "ran") {
        r.ran[n] = json::parse(rest);
      } else if (kind == "raw") {
        r.raw[n] = std::stol(rest);
      } else if (kind == "timeout") {
        // Recorded without stopping, so the answers that did arrive are still returned and can
        // explain where the run got stuck.
        ADD_FAILURE() << "the probe ran out of time";
      }
    }
    return r;
  }

  // Arguments may hold placeholders such as `$ANSWER4.listenerId`, which stand for an earlier
  // step's answer. They refer to steps by number, so inserting a step means renumbering them along
  // with the checks.
  static json invoke(std::string name, json args) { return {{"invoke", std::move(name)}, {"args", std::move(args)}}; }
  static json agent_run(const std::string& command) { return {{"agent_run", command}}; }

  test_support::TempDir home;
  test_support::TempDir copies;
  std::map<std::string, std::string> env;
};

TEST_F(BrellixListenerProcess, TheAgentsBrellixGetsTheLaunchKeyAndNoOtherCallerDoes) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  const std::string brellix = QUORREL_BRELLIX_PATH;
  // Switching to another user takes root. Otherwise step 10 runs `:`, which does nothing and exits
  // with 0, so the numbers of the later steps stay the same.
  const bool as_root = ::geteuid() == 0;
  // The quotes are part of the text, so the shell takes the endpoint's path as one word.
  const std::string sock = "\"$ANSWER1\"";
  // The order carries the test. The agent has to run before step 4 can name its process, and the
  // refused callers come while the key is live, so their refusal cannot be put down to an ended
  // key. Step 14 then revokes what step 5 printed, which lets step 15 repeat step 5's command with
  // only the key's state changed. The second stop shows that stopping twice gives the same answer.
  const json steps = json::array({
      invoke("begin_rarur_launch", json::object()),        // 0
      invoke("prepare_brellix_endpoint", json::object()),  // 1
      {{"config", (home / "agent").string()}},             // 2
      {{"agent", true}},                                   // 3
      invoke("start_brellix_listener",
             {{"rarurHome", (home / "agent").string()},
              {"rarurPid", "$AGENT"},
              {"scopedTokenCommand", {{"command", brellix}, {"args", {"$ANSWER1"}}, {"timeoutMs", 30000}}},
              {"launch", "$ANSWER0.launch"}}),    // 4
      agent_run(brellix + " " + sock + " 2>&1"),  // 5: the key
      {{"run", brellix + " " + sock + " 2>&1"}},  // 6: outside the agent's family
      agent_run((copies / "renamed" / "brellix-copy").string() + " " + sock + " 2>&1"),  // 7
      agent_run((copies / "elsewhere" / "brellix").string() + " " + sock + " 2>&1"),     // 8
      agent_run("setsid " + brellix + " " + sock + " 2>&1"),                             // 9: a new login session
      // Only root can start a child under another user.
      agent_run(as_root ? "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
                          "--ambient-caps=+dac_override " +
                              brellix + " " + sock + " 2>&1"
                        : std::string(":")),                                       // 10: another user
      {{"raw", {{"path", "$ANSWER1"}, {"send", "{\"method\":\"MINT\"}\n"}}}},      // 11
      {{"raw", {{"path", "$ANSWER1"}, {"send", "{\"method\":\"mint\"}\nmore"}}}},  // 12
      {{"raw", {{"path", "$ANSWER1"}, {"send", ""}}}},                             // 13: silence
      invoke("revoke_relay_key", {{"key", "$ANSWER5.out"}}),                     // 14: the broker knew the key as live
      agent_run(brellix + " " + sock + " 2>&1"),                                 // 15: after the key ended
      invoke("stop_brellix_listener", {{"listenerId", "$ANSWER4.listenerId"}}),  // 16
      invoke("stop_brellix_listener", {{"listenerId", "$ANSWER4.listenerId"}}),  // 17
      {{"agent_exit", true}},
  });
  auto r = run(steps);
  ASSERT_FALSE(r.process.timed_out) << r.process.out << r.process.err;

  ASSERT_TRUE(r.answers[0]["body"]["ok"]) << r.answers[0];
  const std::string endpoint = r.answers[1]["body"].get<std::string>();
  // `regex_match` has to cover the whole path, so the folder is `qvr-` and exactly eight letters
  // or digits, with the socket directly inside.
  EXPECT_TRUE(std::regex_match(endpoint, std::regex(".*/tmp/qvr-[A-Za-z0-9]{8}/brellix\\.sock"))) << endpoint;
  const json started = r.answers[4]["body"];
  ASSERT_TRUE(started["ok"]) << started << r.process.out;
  // The tail is a version 4 UUID: the third group starts with 4, and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      started["listenerId"].get<std::string>(),
      std::regex("rarur-listener-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  ASSERT_EQ(r.ran[5]["rc"], 0) << r.ran[5] << r.process.out;
  // The helper prints the key followed by a line feed, so the captured text ends with one. As
  // stderr is merged in, a failure message would land here as well, which is why the exit code is
  // checked first.
  const std::string key = r.ran[5]["out"].get<std::string>();
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(r.answers[14]["body"], true) << "the broker did not hold the served key as live";

  // The listener closes before reading, so the request's bytes meet a reset:
  // on the read as a rule, on the write when the close came first.
  std::vector<int> refused_runs{6, 7, 8, 9};
  // Without root, step 10 ran only `:` and exited with 0, so it must not be held to the exit code
  // 1 of a refusal.
  if (as_root) refused_runs.push_back(10);
  for (int refused : refused_runs) {
    EXPECT_EQ(r.ran[refused]["rc"], 1) << refused;
    const std::string out = r.ran[refused]["out"].get<std::string>();
    EXPECT_TRUE(out == "brellix failed: ReadFailed\n" || out == "brellix failed: WriteFailed\n") << refused << out;
  }
  EXPECT_EQ(r.count("[brellix-listener] helper connection rejected: InvalidRarurProcessBinding"), 4u)
      << r.process.out;  // the outside run and the three raw clients
  EXPECT_EQ(r.count("[brellix-listener] helper connection rejected: InvalidBrokerCaller"), 3u);
  // As root, step 10 adds one more refusal of this kind, hence 2 instead of 1. The counts are
  // exact so that a caller refused for a different reason than before shows up, even though its
  // own output would look the same.
  EXPECT_EQ(r.count("[brellix-listener] helper connection rejected: InvalidPeer"), as_root ? 2u : 1u);
  // The three clients send a wrong method, a valid request with extra bytes, and nothing at all.
  // They are treated alike because the refusal rests on who connects, not on what is sent.
  for (int raw : {11, 12, 13}) {
    // `operator[]` would add a missing entry as 0, which is the very value expected next, so
    // presence has to be checked first.
    ASSERT_TRUE(r.raw.contains(raw)) << raw;
    EXPECT_EQ(r.raw[raw], 0) << raw;
  }

  // The same caller that was served in step 5 now gets no key. The log line must appear exactly
  // once, so none of the refused callers got as far as asking for a credential.
  EXPECT_EQ(r.ran[15]["rc"], 1);
  EXPECT_EQ(r.count("[brellix] no credential: mint_no_session"), 1u);

  EXPECT_EQ(r.answers[16]["body"], json({{"error", nullptr}, {"ok", true}}));
  EXPECT_EQ(r.answers[17]["body"], json({{"error", nullptr}, {"ok", true}}));
  // `symlink_status` does not follow links, so even a dangling link left under that name would
  // count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint))) << "the stopped listener left its socket";
  struct stat st {};
  // Only the socket goes away on stop. Its folder stays, and must still be closed to other users
  // and belong to the user who ran the application.
  ASSERT_EQ(::stat(fs::path(endpoint).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// The kernel names the running helper by its resolved path: a build folder
// reached through a link holds the same helper, while a helper file that is
// itself a link names another file and is refused.
TEST_F(BrellixListenerProcess, AHelperInALinkedFolderGetsTheKeyAndAHelperThatIsALinkDoesNot) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  const fs::path built = QUORREL_BRELLIX_PATH;
  // With the folder linked, `linked-build/brellix` resolves to the built helper under its own file
  // name. In the second case the last component is the link. Both paths lead to the same file, so
  // only the place of the link differs.
  fs::create_directory_symlink(built.parent_path(), copies / "linked-build");
  fs::create_directories(copies / "link");
  fs::create_symlink(built, copies / "link" / "brellix");
  struct Case {
    const char* name;
    fs::path helper;
    bool served;
  };
  const Case cases[] = {
      {"a linked build folder", copies / "linked-build" / "brellix", true},
      {"a helper file that is a link", copies / "link" / "brellix", false},
  };
  // Each case is a whole application run of its own with a new launch, endpoint and agent. The
  // port is held across both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string helper = c.helper.string();
    // The path given as the command and the path the agent runs are the same text, so the outcome
    // depends on how that path resolves and not on a mismatch between the two.
    const json steps = json::array({
        invoke("begin_rarur_launch", json::object()),        // 0
        invoke("prepare_brellix_endpoint", json::object()),  // 1
        {{"config", (home / "agent").string()}},             // 2
        {{"agent", true}},                                   // 3
        invoke("start_brellix_listener",
               {{"rarurHome", (home / "agent").string()},
                {"rarurPid", "$AGENT"},
                {"scopedTokenCommand", {{"command", helper}, {"args", {"$ANSWER1"}}, {"timeoutMs", 30000}}},
                {"launch", "$ANSWER0.launch"}}),                                   // 4
        agent_run(helper + " \"$ANSWER1\" 2>&1"),                                  // 5
        invoke("stop_brellix_listener", {{"listenerId", "$ANSWER4.listenerId"}}),  // 6
        {{"agent_exit", true}},
    });
    auto r = run(steps);
    ASSERT_FALSE(r.process.timed_out) << r.process.out << r.process.err;
    // The start has to succeed in both cases: a linked helper is refused only when it connects,
    // not when the listener is set up.
    ASSERT_TRUE(r.answers[4]["body"]["ok"]) << r.answers[4] << r.process.out;
    if (c.served) {
      EXPECT_EQ(r.ran[5]["rc"], 0) << r.ran[5] << r.process.out;
      const std::string key = r.ran[5]["out"].get<std::string>();
      // A lone line feed is no key, so at least one character must stand before it.
      EXPECT_TRUE(key.size() > 1 && key.back() == '\n') << key;
      EXPECT_EQ(r.count("[brellix-listener] helper connection rejected"), 0u) << r.process.out;
    } else {
      EXPECT_EQ(r.ran[5]["rc"], 1) << r.ran[5];
      // Exactly one refusal, for the single connection of step 5. This also shows that the helper
      // reached the listener and did not fail earlier by itself.
      EXPECT_EQ(r.count("[brellix-listener] helper connection rejected: InvalidBrokerCaller"), 1u) << r.process.out;
    }
    EXPECT_EQ(r.answers[6]["body"], json({{"error", nullptr}, {"ok", true}}));
  }
}

// The agent's config.toml that another program replaced with a FIFO or a
// device is refused at once, as a missing one is, by the listener's start and
// by the relay key's check of the agent homes; with the file written again,
// the next start answers with a listener and the next key request passes the
// check (and is refused only for want of a process).
TEST_F(BrellixListenerProcess, AConfigThatIsAFifoOrADeviceIsRefusedAsAMissingOneAndTheNextCommandAnswers) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  const fs::path agent_home = home / "agent";
  // An agent home below the application's data folder, as `XDG_DATA_HOME` and `APP_NAME` place it.
  // It is created here so that the relay key's check has a config to find.
  const fs::path gate_home = home / "xdg" / "BrellixTest" / "data" / "rarur-app-server" / "a" / "b";
  fs::create_directories(gate_home);
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> make;  // a shell command that leaves the name as the case has it
  };
  // Opening a FIFO for reading waits until a writer comes, and reading `/dev/zero` to its end
  // never finishes, so code that simply read the file would hang in these two cases. The plain
  // missing file is the yardstick for their answers.
  const Case cases[] = {
      {"missing", [](const fs::path&) { return std::string(":"); }},
      {"fifo", [](const fs::path& p) { return "mkfifo '" + p.string() + "'"; }},
      {"link to a device", [](const fs::path& p) { return "ln -s /dev/zero '" + p.string() + "'"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built once and used for steps 5 and 11. The two starts are therefore identical, and only the
    // config files can make their answers differ.
    const json start = invoke("start_brellix_listener",
                              {{"rarurHome", agent_home.string()},
                               {"rarurPid", "$AGENT"},
                               {"scopedTokenCommand", {{"command", QUORREL_BRELLIX_PATH}, {"args", {"$ANSWER1"}}}},
                               {"launch", "$ANSWER0.launch"}});
    const json key = invoke("issue_relay_key", {{"launch", "$ANSWER0.launch"}});
    // The name is cleared first because `mkfifo` and `ln -s` fail if it exists, and the previous
    // case ends with regular configs written in steps 9 and 10.
    const auto replace = [&](const fs::path& folder) {
      const fs::path file = folder / "config.toml";
      return json{{"run", "rm -f '" + file.string() + "' && " + c.make(file)}};
    };
    // Takes the FIFO or link away before the config is written again; writing through the old name
    // could wait for a reader or go to the device.
    const auto remove = [](const fs::path& folder) {
      return json{{"run", "rm -f '" + (folder / "config.toml").string() + "'"}};
    };
    // Both homes are spoiled before the agent starts, then refused, repaired and tried again
    // within one launch. Steps 11 and 12 reuse the launch and endpoint of the refused attempts, so
    // a refusal must not use them up or leave the application stuck.
    const json steps = json::array({
        invoke("begin_rarur_launch", json::object()),                               // 0
        invoke("prepare_brellix_endpoint", json::object()),                         // 1
        replace(agent_home),                                                        // 2
        replace(gate_home),                                                         // 3
        {{"agent", true}},                                                          // 4
        start,                                                                      // 5
        key,                                                                        // 6
        remove(agent_home),                                                         // 7
        remove(gate_home),                                                          // 8
        {{"config", agent_home.string()}},                                          // 9
        {{"config", gate_home.string()}},                                           // 10
        start,                                                                      // 11
        key,                                                                        // 12
        invoke("stop_brellix_listener", {{"listenerId", "$ANSWER11.listenerId"}}),  // 13
        {{"agent_exit", true}},
    });
    auto r = run(steps);
    ASSERT_FALSE(r.process.timed_out) << r.process.out << r.process.err;
    EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
    // The shell steps must have worked. If `mkfifo` failed, the file would just be missing and, as
    // all cases expect the same answers, the test would pass without having tried a FIFO.
    for (int ran : {2, 3, 7, 8}) EXPECT_EQ(r.ran[ran]["rc"], 0) << ran << r.ran[ran];
    // The body is the same for all three cases, so the caller cannot tell a FIFO or a device from
    // a missing file.
    EXPECT_EQ(r.answers[5]["body"],
              (json{{"error", "invalid_provider_destination"}, {"listenerId", nullptr}, {"ok", false}}))
        << r.answers[5];
    EXPECT_EQ(r.answers[6]["body"], (json{{"ok", false},
                                          {"key", nullptr},
                                          {"error", "Rarur is not connected to this Quorrel process."},
                                          {"error_code", "invalid_provider_destination"}}))
        << r.answers[6];
    ASSERT_TRUE(r.answers[11]["body"]["ok"]) << r.answers[11] << r.process.out;
    // `no_process` lies behind the config check: in step 6 the same request stopped at
    // `invalid_provider_destination`, so this code shows that the check is now passed.
    EXPECT_EQ(r.answers[12]["body"]["error_code"], "no_process") << r.answers[12];
    EXPECT_EQ(r.answers[13]["body"], json({{"error", nullptr}, {"ok", true}}));
  }
}

}  // namespace
