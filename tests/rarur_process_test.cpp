// The coding-agent runtime in the whole application, run as a process: the
// headless page drives the "rarur_process_*" commands against a fake agent,
// and the start-up sweep and the exit step are seen from outside.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_model_service.h"
#include "tests/helpers/probe_lines.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What one run of the probe printed.
struct RarurProbeRun {
  // Holds the exit status, the signal and the raw output; run() fills the maps below from that
  // output. A crashed probe still leaves the lines it printed before.
  test_support::ProcessResult process;
  // Keyed by the step's position in the script. Tests read it with [], so a step that printed
  // nothing gives null and fails the comparison instead of throwing.
  std::map<int, json> answers;
  // Kept as raw text; the word null, not an empty string, stands for no pid file.
  std::map<int, std::string> pidfiles;
  // Keyed by the channel number given to spawn_args, not by the step. Each value is an array of
  // objects with event and payload, in the order they were printed.
  std::map<int, json> channels;
  std::map<int, bool> waited;
  std::map<int, json> ws;

  // The bytes of every Stdout event on the channel, joined.
  std::string stdout_text(int channel) const {
    std::string out;
    // at() throws when nothing was printed for the channel, so a missing channel ends the test
    // here and is not taken for empty output.
    for (const auto& m : channels.at(channel)) {
      if (m["event"] != "Stdout") continue;
      for (const auto& b : m["payload"]) out += static_cast<char>(b.get<int>());
    }
    return out;
  }
  std::vector<json> events(int channel, std::string_view name) const {
    std::vector<json> out;
    for (const auto& m : channels.at(channel)) {
      if (m["event"] == name) out.push_back(m);
    }
    return out;
  }
};

// The agent's first line: pid, group, descriptors and environment.
json hello(const std::string& text) { return json::parse(text.substr(0, text.find('\n'))); }

using test_support::gone_within;

// Each test gets a new fixture and so a new home. Runs within one test share that home, and the
// stored session and the agents' pid file pass from one run to the next; the crash and
// remembered-choice tests rely on this.
class RarurProcess : public testing::Test {
 protected:
  RarurProcess() {
    fs::create_directories(resources / "resources" / "rarur-package" / "bin");
    // The application looks for its agent at this path below the resource folder, so the fake
    // takes the agent's place without a setting of its own.
    fs::copy_file(QUORREL_FAKE_RARUR_AGENT_PATH, resources / "resources" / "rarur-package" / "bin" / "rarur");
    fs::create_directories(home / "agent");
    // With the keep-alive variable at 1, agent processes are on without an answer from the
    // service. PATH and HOME have values that the spawned agent must not inherit; the first test
    // compares them with what the agent reports.
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"APP_NAME", "RarurTest"},
           {"PATH", "/usr/bin:/bin"},
           {"QUORREL_RARUR_RETAIN_PROCESS", "1"},
           {"QUORREL_RESOURCE_DIR", resources.path().string()}};
  }

  // $STDIO1 is a placeholder for channel 1, which the probe fills in when it runs the step. The
  // agent's script travels as JSON text in its environment; with the default empty array the agent
  // greets and then reacts to its input.
  json spawn_args(int channel, const json& script = json::array(), const std::string& epoch = "e1") {
    return {
        {"env",
         {{"RARUR_HOME", (home / "agent").string()}, {"PATH", "/opt/agent/bin"}, {"FAKE_RARUR_SCRIPT", script.dump()}}},
        {"stdio", "$STDIO" + std::to_string(channel)},
        {"epoch", epoch}};
  }

  // Writes the steps to a file, runs the probe on it and sorts the printed lines into the maps.
  // $KEY0 in a step means the key from the first spawn of this run and $KEY1 that from the second,
  // while the test picks the channel numbers itself. A run that is to crash must say so in expect,
  // since the default is an exit with 0.
  RarurProbeRun run(const json& steps, bool signed_in = true, bool exit = true,
                    test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) {
    json script{{"steps", steps}, {"exit", exit}};
    // Leaving the session out does not sign anybody out: one stored by an earlier run in the same
    // home stays. In a test's first run there is then none at all.
    if (signed_in) script["session"] = {{"sub", "alice"}, {"session_id", "s1"}};
    const fs::path file = home / ("script" + std::to_string(++runs_) + ".json");
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete when the probe starts.
    std::ofstream(file) << script.dump();
    RarurProbeRun r;
    r.process = test_support::run_process({QUORREL_RARUR_PROBE_PATH, file.string()},
                                          {.timeout = 90s, .env = env, .expect = expect});
    for (const auto& [kind, n, rest] : probe::lines_of(r.process.out)) {
      if (kind == "answer") {
        r.answers[n] = probe::answer_of(rest);
      } else if (kind == "channel") {
        r.channels[n] = json::parse(rest);
      } else if (kind == "pidfile") {
        r.pidfiles[n] = rest;
      } else if (kind == "waited") {
        r.waited[n] = rest == "true";
      } else if (kind == "ws") {
        r.ws[n] = json::parse(rest);
      }
    }
    return r;
  }

  static json invoke(std::string name, json args) { return {{"invoke", std::move(name)}, {"args", std::move(args)}}; }
  // Placed after a kill or a check-in that ends the process: the event comes over the channel and
  // not with the answer, so the script could otherwise finish before it.
  static json wait_terminated(int channel) { return {{"wait", {{"channel", channel}, {"event", "Terminated"}}}}; }

  test_support::TempDir home;
  test_support::TempDir resources;
  std::map<std::string, std::string> env;
  int runs_ = 0;
};

// One process serves two turns: turn-1 is bound and unbound, the process is checked in and out,
// then turn-2 is bound under the same key and the process is killed. The numbers beside the steps
// are the indexes used in the checks.
TEST_F(RarurProcess, ATurnRunsFromSpawnToKillWithReuse) {
  const fs::path rollout = home / "rollout.jsonl";
  std::ofstream(rollout) << "{}\n";
  auto r = run({
      invoke("rarur_process_heartbeat", {{"epoch", "e1"}}),                                         // 0
      invoke("rarur_process_spawn", spawn_args(1)),                                                 // 1
      {{"pidfile", true}},                                                                          // 2
      invoke("rarur_process_bind_turn", {{"processKey", "$KEY0"}, {"turnId", "turn-1"}}),           // 3
      invoke("rarur_process_write", {{"processKey", "$KEY0"}, {"data", "{\"echo\":\"pong\"}\n"}}),  // 4
      invoke("rarur_process_unbind_turn", {{"processKey", "$KEY0"}}),                               // 5
      invoke("rarur_process_checkin", {{"processKey", "$KEY0"},
                                       {"threadKey", "thread-1"},
                                       {"clientVerdict", {{"retain", true}}},
                                       {"rollout", rollout.string()}}),                            // 6
      invoke("rarur_process_checkout", {{"processKey", "$KEY0"}, {"rollout", rollout.string()}}),  // 7
      invoke("rarur_process_bind_turn", {{"processKey", "$KEY0"}, {"turnId", "turn-2"}}),          // 8
      invoke("rarur_process_set_awaiting_input", {{"processKey", "$KEY0"}, {"awaiting", true}}),   // 9
      invoke("rarur_process_kill", {{"processKey", "$KEY0"}, {"reason", "user_cancel"}}),          // 10
      wait_terminated(1),                                                                          // 11
      {{"pidfile", true}},                                                                         // 12
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[0]["body"], (json{{"enabled", true}, {"reason", nullptr}}));
  const json spawned = r.answers[1]["body"];
  ASSERT_EQ(spawned["ok"], true) << spawned;
  const std::string key = spawned["processKey"];
  EXPECT_TRUE(key.starts_with("~rp."));
  // Four characters of prefix and 32 after it.
  EXPECT_EQ(key.size(), 36u);
  EXPECT_NE(r.pidfiles[2].find("\"pid\":" + spawned["pid"].dump()), std::string::npos) << r.pidfiles[2];
  // The generation counts the turns bound to this process: 1 here and 2 after the reuse, which
  // shows that the check-out gave back the same process with its state.
  EXPECT_EQ(r.answers[3]["body"]["generation"], 1);
  EXPECT_EQ(r.answers[4]["body"], nullptr);
  EXPECT_EQ(r.answers[6]["body"], (json{{"retain", true}, {"reason", "retained"}, {"latchEvents", 0}}));
  EXPECT_EQ(r.answers[7]["body"]["ok"], true) << r.answers[7];
  EXPECT_EQ(r.answers[7]["body"]["retainedTurnIndex"], 1);
  EXPECT_EQ(r.answers[8]["body"]["generation"], 2);
  EXPECT_EQ(r.answers[9]["body"]["ok"], true);
  EXPECT_EQ(r.answers[10]["body"]["exited"], true);
  EXPECT_TRUE(r.waited[11]);
  EXPECT_EQ(r.pidfiles[12], "null");

  // The child's environment and descriptors, as the agent saw them.
  const std::string out = r.stdout_text(1);
  const json self = hello(out);
  EXPECT_EQ(self["pid"], spawned["pid"]);
  // The agent leads its own process group, so its pid is also the group id. Killing the whole
  // group depends on this; in the application's own group such a kill would reach the application
  // too.
  EXPECT_EQ(self["pgid"], spawned["pid"]);
  EXPECT_EQ(self["fds"], (json{0, 1, 2}));
  // The variable carries the process key and not turn-1, as the environment is fixed at the spawn
  // while the process goes on to serve further turns.
  EXPECT_EQ(self["env"]["QUORREL_RARUR_TURN_ID"], key);
  EXPECT_EQ(self["env"]["PATH"], "/opt/agent/bin");
  EXPECT_FALSE(self["env"].contains("HOME"));
  EXPECT_FALSE(self["env"].contains("QUORREL_RARUR_RETAIN_PROCESS"));
  EXPECT_NE(out.find("pong\n"), std::string::npos);
  auto ended = r.events(1, "Terminated");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["payload"], (json{{"code", nullptr}, {"signal", SIGTERM}, {"killReason", "user_cancel"}}));
}

// The relay's payload walls decide check-in: a process whose thread is walled
// is not kept, unless the relay already sent that thread's requests over HTTP
// for it, and then it is kept for HTTP.
TEST_F(RarurProcess, PayloadWallsDecideCheckIn) {
  const fs::path rollout = home / "rollout.jsonl";
  std::ofstream(rollout) << "{}\n";
  // The client's verdict is always to retain, so a refusal can come only from the application's
  // own decision.
  auto checkin = [&](const std::string& key, const std::string& thread) {
    return invoke("rarur_process_checkin", {{"processKey", key},
                                            {"threadKey", thread},
                                            {"clientVerdict", {{"retain", true}}},
                                            {"rollout", rollout.string()}});
  };
  // Both threads are walled while a turn is bound. The difference is step 10, which records for
  // the second process that its requests went over HTTP; without it the second check-in would be
  // refused like the first.
  auto r = run({
      invoke("rarur_process_heartbeat", {{"epoch", "e1"}}),                                // 0
      invoke("rarur_process_spawn", spawn_args(1)),                                        // 1
      invoke("rarur_process_bind_turn", {{"processKey", "$KEY0"}, {"turnId", "turn-1"}}),  // 2
      {{"payload_wall", "thread-1"}},                                                      // 3
      invoke("rarur_process_unbind_turn", {{"processKey", "$KEY0"}}),                      // 4
      checkin("$KEY0", "thread-1"),                                                        // 5
      wait_terminated(1),                                                                  // 6
      invoke("rarur_process_spawn", spawn_args(2)),                                        // 7
      invoke("rarur_process_bind_turn", {{"processKey", "$KEY1"}, {"turnId", "turn-2"}}),  // 8
      {{"payload_wall", "thread-2"}},                                                      // 9
      {{"wall_fallback", {{"processKey", "$KEY1"}, {"thread", "thread-2"}}}},              // 10
      invoke("rarur_process_unbind_turn", {{"processKey", "$KEY1"}}),                      // 11
      checkin("$KEY1", "thread-2"),                                                        // 12
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  ASSERT_EQ(r.answers[1]["body"]["ok"], true) << r.answers[1];
  EXPECT_EQ(r.answers[5]["body"], (json{{"retain", false}, {"reason", "payload_wall"}, {"latchEvents", 0}}));
  EXPECT_TRUE(r.waited[6]) << "the walled process is ended";
  auto ended = r.events(1, "Terminated");
  ASSERT_EQ(ended.size(), 1u);
  // The reason for the refused check-in is also the reason reported for the kill: refusing ends
  // the process by itself, as no step here kills it.
  EXPECT_EQ(ended[0]["payload"]["killReason"], "payload_wall");
  ASSERT_EQ(r.answers[7]["body"]["ok"], true) << r.answers[7];
  // latchEvents is 1 for the single fallback recorded at step 10, and 0 for the process that had
  // none.
  EXPECT_EQ(r.answers[12]["body"], (json{{"retain", true}, {"reason", "retained_wall_http"}, {"latchEvents", 1}}));
}

// The same through a real walled turn: the model service closes the agent's
// WebSocket turn with 4009 (its payload is too large), so the relay walls the
// chat's thread. The process whose turn hit the wall is not kept; the relay
// sends the next process's turn of that chat to HTTP, and that process is kept
// for HTTP.
TEST_F(RarurProcess, AWalledTurnThroughTheRelayDecidesCheckIn) {
  fakes::FakeModelService service;
  fakes::WsReply walled;
  walled.answers = {{{.kind = fakes::WsOut::Kind::close, .code = 4009, .reason = "payload_too_large"}}};
  service.script_ws("/v1/responses", {walled});
  env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
  const fs::path rollout = home / "rollout.jsonl";
  std::ofstream(rollout) << "{}\n";
  // The turn header carries the process key, which is what the agent finds in its environment. The
  // request id is the chat's thread: both turns send thread-1, so the wall met by the first
  // process applies to the second.
  auto turn = [](const std::string& key) {
    return json{
        {"ws_turn",
         {{"headers",
           {{"authorization", "Bearer pt-token-1"}, {"x-quorrel-turn-id", key}, {"x-client-request-id", "thread-1"}}},
          {"send", R"({"type":"response.create","model":"m","input":[]})"}}}};
  };
  auto checkin = [&](const std::string& key) {
    return invoke("rarur_process_checkin", {{"processKey", key},
                                            {"threadKey", "thread-1"},
                                            {"clientVerdict", {{"retain", true}}},
                                            {"rollout", rollout.string()}});
  };
  auto r = run({
      invoke("rarur_process_heartbeat", {{"epoch", "e1"}}),                                // 0
      invoke("rarur_process_spawn", spawn_args(1)),                                        // 1
      invoke("rarur_process_bind_turn", {{"processKey", "$KEY0"}, {"turnId", "turn-1"}}),  // 2
      turn("$KEY0"),                                                                       // 3
      invoke("rarur_process_unbind_turn", {{"processKey", "$KEY0"}}),                      // 4
      checkin("$KEY0"),                                                                    // 5
      wait_terminated(1),                                                                  // 6
      invoke("rarur_process_spawn", spawn_args(2)),                                        // 7
      invoke("rarur_process_bind_turn", {{"processKey", "$KEY1"}, {"turnId", "turn-2"}}),  // 8
      turn("$KEY1"),                                                                       // 9
      invoke("rarur_process_unbind_turn", {{"processKey", "$KEY1"}}),                      // 10
      checkin("$KEY1"),                                                                    // 11
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  ASSERT_EQ(r.answers[1]["body"]["ok"], true) << r.answers[1];
  // 101 and then 4009: the upgrade goes through and the refusal comes as a close, so the relay has
  // to notice the wall on a socket that is already open.
  EXPECT_EQ(r.ws[3]["status"], 101) << r.ws[3];
  EXPECT_EQ(r.ws[3]["close"], 4009) << r.ws[3];
  EXPECT_EQ(r.answers[5]["body"], (json{{"retain", false}, {"reason", "payload_wall"}, {"latchEvents", 0}}));
  EXPECT_TRUE(r.waited[6]) << "the walled process is ended";
  auto ended = r.events(1, "Terminated");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["payload"]["killReason"], "payload_wall");
  ASSERT_EQ(r.answers[7]["body"]["ok"], true) << r.answers[7];
  // 426 comes in place of the upgrade, so no socket opens and the turn has to go over HTTP. This
  // is the fallback that the next check-in counts as latchEvents 1.
  EXPECT_EQ(r.ws[9]["status"], 426) << "the walled chat is sent to HTTP: " << r.ws[9];
  EXPECT_EQ(r.answers[11]["body"], (json{{"retain", true}, {"reason", "retained_wall_http"}, {"latchEvents", 1}}));
  auto upgrades = service.requests_to("/v1/responses");
  ASSERT_EQ(upgrades.size(), 1u) << "only the first turn reached the service";
  // The relay swaps the key for the id of the turn bound at that moment, so the bind has to come
  // before the turn.
  EXPECT_EQ(upgrades[0].headers["x-quorrel-turn-id"], "turn-1") << "the process key is not what went upstream";
}

TEST_F(RarurProcess, OutputComesInChunksAndTheExitStatusIsReported) {
  auto r =
      run({invoke("rarur_process_spawn", spawn_args(1, json{{{"burst", 100000}}, {{"stderr", "warn"}}, {{"exit", 3}}})),
           wait_terminated(1)});
  ASSERT_EQ(r.answers[0]["body"]["ok"], true) << r.process.out;
  auto chunks = r.events(1, "Stdout");
  // 100000 bytes against a limit of 65536 a chunk need at least two, such as 65536 and 34464. The
  // exact split is left open, as a read from a pipe may return less.
  EXPECT_GE(chunks.size(), 2u);
  for (const auto& c : chunks) EXPECT_LE(c["payload"].size(), 65536u);
  EXPECT_EQ(r.events(1, "Stderr").size(), 1u);
  auto ended = r.events(1, "Terminated");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["payload"], (json{{"code", 3}, {"signal", nullptr}, {"killReason", nullptr}}));
}

TEST_F(RarurProcess, AKillReachesTheGroupAndATermIgnoringAgent) {
  // The agent works through its script in order, so the seven x show that TERM is already ignored
  // and both grandchildren are started. A kill sent sooner could end the agent before that.
  auto r = run({invoke("rarur_process_spawn", spawn_args(1, json{{{"ignore_term", true}},
                                                                 {{"grandchild", "group"}},
                                                                 {{"grandchild", "session"}},
                                                                 {{"burst", 7}}})),
                {{"wait", {{"channel", 1}, {"text", "xxxxxxx"}}}},
                invoke("rarur_process_kill", {{"processKey", "$KEY0"}}),
                wait_terminated(1)});
  ASSERT_EQ(r.answers[0]["body"]["ok"], true) << r.process.out;
  // The count takes in the grandchild in the group, but not the agent itself nor the one in a
  // session of its own.
  EXPECT_EQ(r.answers[2]["body"], (json{{"exited", true}, {"killedDescendants", 1}}));
  const std::string out = r.stdout_text(1);
  std::vector<int> grandchildren;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("grandchild")) grandchildren.push_back(j["grandchild"]);
  }
  ASSERT_EQ(grandchildren.size(), 2u) << out;
  // The order follows the script: index 0 is the group member and index 1 the one with its own
  // session. The application leaves the latter running, so the test has to end it.
  EXPECT_TRUE(gone_within(grandchildren[0], 5s));
  // The one in a session of its own was neither counted nor signalled.
  EXPECT_EQ(::kill(grandchildren[1], 0), 0);
  ::kill(grandchildren[1], SIGKILL);
  auto ended = r.events(1, "Terminated");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["payload"], (json{{"code", nullptr}, {"signal", SIGKILL}, {"killReason", "client_kill"}}));
}

TEST_F(RarurProcess, AGrandchildHoldingTheOutputDoesNotHoldTheExitReport) {
  // The grandchild keeps the write end of the output open, so the end of the output does not come
  // when the agent exits. The report must follow the exit itself; waiting for the output to close
  // would leave the wait step hanging.
  auto r = run(
      {invoke("rarur_process_spawn", spawn_args(1, json{{{"hold_stdout", true}}, {{"exit", 0}}})), wait_terminated(1)});
  ASSERT_EQ(r.answers[0]["body"]["ok"], true) << r.process.out;
  EXPECT_TRUE(r.waited[1]);
  const std::string out = r.stdout_text(1);
  // The holder outlives the run, so its pid is taken from its line in the output and the test ends
  // it. The assertion comes first because substr throws at npos.
  auto at = out.find("{\"holder\":");
  ASSERT_NE(at, std::string::npos) << out;
  ::kill(json::parse(out.substr(at, out.find('\n', at) - at))["holder"].get<int>(), SIGKILL);
}

TEST_F(RarurProcess, RefusalsAreAnswersNotFailures) {
  const json bad_home = {{"env", {{"RARUR_HOME", "relative/home"}}}, {"stdio", "$STDIO1"}};
  auto r =
      run({invoke("rarur_process_spawn", spawn_args(1, json::array(), "bad/epoch")),
           invoke("rarur_process_spawn", bad_home), invoke("rarur_process_checkout", {{"processKey", "~rp.unknown"}}),
           invoke("rarur_process_write", {{"processKey", "~rp.unknown"}, {"data", "x"}}),
           invoke("rarur_process_write", {{"processKey", "~rp.unknown"}, {"data", {{"not", "bytes"}}}})});
  EXPECT_EQ(r.answers[0]["body"]["reason"], "invalid_epoch");
  EXPECT_EQ(r.answers[1]["body"]["reason"], "invalid_rarur_home");
  // A refused check-out is still a successful call with a full body, its numbers at zero. The
  // write below differs: there the call itself fails, and the body is just the reason.
  EXPECT_EQ(r.answers[2]["body"], (json{{"ok", false},
                                        {"reason", "unknown_process"},
                                        {"retainedTurnIndex", 0},
                                        {"idleGapMs", 0},
                                        {"processAgeS", 0}}));
  EXPECT_EQ(r.answers[3], (json{{"ok", false}, {"body", "unknown_process"}}));
  EXPECT_EQ(r.answers[4]["ok"], false);
  EXPECT_NE(r.answers[4]["body"].dump().find("data"), std::string::npos);
}

// As the program ships, with no agent under the resource folder and a product
// service that never answers: the spawn is refused while agent processes are
// off, and once the setting turns them on it names the missing agent.
TEST_F(RarurProcess, WithoutTheAgentTheSpawnAnswersWhyByTheKeepAliveSetting) {
  struct Case {
    const char* name;
    // Empty means that the variable is removed, which is not the same as 0: the choice is then
    // left to the service.
    std::optional<std::string> retain;
    std::string reason;
  };
  const Case cases[] = {
      {"unset, left to the service", std::nullopt, "flag_off"},
      {"turned off", "0", "flag_off"},
      {"turned on", "1", "rarur_binary_missing"},
  };
  test_support::TempDir shipped;  // the resource folder of this build: no agent package
  env["QUORREL_RESOURCE_DIR"] = shipped.path().string();
  env["QUORREL_API_BASE_URL"] = "http://127.0.0.1:9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.retain) {
      env["QUORREL_RARUR_RETAIN_PROCESS"] = *c.retain;
    } else {
      env.erase("QUORREL_RARUR_RETAIN_PROCESS");
    }
    // A lone step is wrapped with json::array, because braces around a single json value may copy
    // it instead of making a list of one.
    auto r = run(json::array({invoke("rarur_process_spawn", spawn_args(1))}));
    ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
    EXPECT_EQ(
        r.answers[0]["body"],
        (json{{"ok", false}, {"processKey", nullptr}, {"pid", nullptr}, {"launch", nullptr}, {"reason", c.reason}}))
        << r.answers[0];
  }
}

TEST_F(RarurProcess, WithoutASessionTheSpawnIsRefused) {
  auto r = run(json::array({invoke("rarur_process_spawn", spawn_args(1))}), /*signed_in=*/false);
  EXPECT_EQ(r.answers[0]["body"]["reason"], "no_session") << r.process.out << r.process.err;
}

TEST_F(RarurProcess, TheExitStepLeavesNoAgentAndNoPidfile) {
  // With no kill step, the exit of the application alone must end an agent that ignores both TERM
  // and the end of its input.
  auto r = run({invoke("rarur_process_spawn",
                       spawn_args(1, json{{{"ignore_term", true}}, {{"ignore_eof", true}}, {{"grandchild", "group"}}})),
                {{"pidfile", true}}});
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  ASSERT_EQ(r.answers[0]["body"]["ok"], true);
  const int pid = r.answers[0]["body"]["pid"];
  EXPECT_NE(r.pidfiles[1], "null");
  // Killed by the exit step (TERM is ignored: KILL follows), within the window.
  EXPECT_TRUE(gone_within(pid, 5s));
  for (const auto& f : fs::recursive_directory_iterator(home.path())) {
    EXPECT_NE(f.path().filename(), "rarur-retained-processes.json") << f.path();
  }
}

TEST_F(RarurProcess, ACrashedRunsAgentEndsOrIsSweptWithItsGroupNextTime) {
  // A plain agent ends on its own when the application dies.
  auto first = run({invoke("rarur_process_spawn", spawn_args(1)), {{"crash", true}}}, true, true,
                   test_support::ChildEnd::killed_by(SIGKILL));
  EXPECT_EQ(first.process.term_signal, SIGKILL);
  ASSERT_EQ(first.answers[0]["body"]["ok"], true) << first.process.out;
  EXPECT_TRUE(gone_within(first.answers[0]["body"]["pid"], 10s));

  // One that ignores both the death signal and the end of its input stays,
  // with a member of its group, until the next start sweeps them.
  auto second = run(
      {invoke("rarur_process_spawn",
              spawn_args(
                  1, json{{{"ignore_term", true}}, {{"ignore_eof", true}}, {{"grandchild", "group"}}, {{"burst", 7}}})),
       {{"wait", {{"channel", 1}, {"text", "xxxxxxx"}}}},
       {{"crash", true}}},
      true, true, test_support::ChildEnd::killed_by(SIGKILL));
  ASSERT_EQ(second.answers[0]["body"]["ok"], true) << second.process.out;

  const int pid = second.answers[0]["body"]["pid"];
  EXPECT_TRUE(second.waited[1]);
  // Signal 0 sends nothing and reports just whether the process exists. Without this check the one
  // after the sweep would also pass for an agent that had died with the application.
  EXPECT_EQ(::kill(pid, 0), 0);
  // There are no steps: start-up alone has to find the agent, from what the second run left in the
  // shared home.
  auto third = run(json::array());
  EXPECT_EQ(third.process.exit_code, 0) << third.process.out;
  EXPECT_TRUE(gone_within(pid, 10s)) << third.process.out;
  const std::string out = second.stdout_text(1);
  auto at = out.find("{\"grandchild\":");
  ASSERT_NE(at, std::string::npos) << out;
  const int member = json::parse(out.substr(at, out.find('\n', at) - at))["grandchild"];
  EXPECT_TRUE(gone_within(member, 10s)) << "the agent's group outlived the sweep\n" << third.process.out;
}

// The switches the web interface reads before it starts an agent come from
// this process's environment on every call; the tidy-net switch stays off
// until the service has sent its values, whatever the variable says.
// The keep-alive choice remembered for the signed-in account is applied when
// the application starts; a choice remembered for another account is not.
TEST_F(RarurProcess, TheRememberedKeepAliveChoiceIsAppliedAtStartForItsAccountOnly) {
  // The choice is the service's, not the environment's.
  env.erase("QUORREL_RARUR_RETAIN_PROCESS");
  ASSERT_EQ(run(json::array()).process.exit_code, 0);  // stores alice's session
  const std::string applied =
      "[app_lib::core::rarur_process::registry][INFO] [rarur-process] event=retain_flag value=on source=remembered";
  struct Case {
    const char* name;
    const char* account;  // the record's account: the hash of the subject
    bool applied;
  };
  const Case cases[] = {
      {"alice's choice", "8c022e285c22f03a27ca11e51d19312550405183f27ea75a70fdd365495f21cf", true},
      {"bob's choice", "0da71b8652407e41d6185fd541771bd7d0b8ef1671b75e0ed34e204d166c1a39", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = home / "xdg" / "com.quorrel.app";
    fs::create_directories(folder);
    // Opening the stream truncates the file, so the second case replaces the record of the first.
    std::ofstream(folder / "rarur-keep-alive.json")
        << json{{"version", 1}, {"account", c.account}, {"keepAlive", true}}.dump();
    // No new session is given, so the application starts with alice's from the first run, and the
    // record's account is judged against hers.
    auto r = run(json::array(), /*signed_in=*/false);
    ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
    const std::string logs = r.process.out + r.process.err;
    EXPECT_EQ(logs.find(applied) != std::string::npos, c.applied) << logs;
  }
}

TEST_F(RarurProcess, LaunchSwitchesComeFromTheEnvironment) {
  // Nothing answers there, so the service's values never arrive and the tidy-net switch has to
  // stay off in spite of its variable.
  env["QUORREL_API_BASE_URL"] = "http://127.0.0.1:9";
  // The value is trimmed: this one is answered as v2, and the blank one below as null.
  env["QUORREL_RARUR_APP_SERVER"] = "  v2 ";
  env["QUORREL_RARUR_RESPONSES_WEBSOCKETS"] = "   ";
  env["QUORREL_RARUR_REASONING_SUMMARY"] = "detailed";
  env["QUORREL_TIDY_NET"] = "yes";
  auto r = run({
      invoke("get_rarur_app_server_runtime_flag", json::object()),                   // 0
      invoke("get_rarur_responses_websockets_flag", json::object()),                 // 1
      invoke("get_rarur_reasoning_summary_flag", json::object()),                    // 2
      invoke("get_tidy_net_switch", {{"attachmentPaths", json::array({"a.png"})}}),  // 3
      invoke("get_tidy_net_switch", {{"attachmentPaths", 5}}),                       // 4
      invoke("checkpoints_preview_version", json::object()),                         // 5
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[0]["body"], "v2");
  EXPECT_EQ(r.answers[1]["body"], nullptr);
  EXPECT_EQ(r.answers[2]["body"], "detailed");
  EXPECT_EQ(r.answers[3]["body"], (json{{"enabled", false}}));
  // A number in place of the list is refused with the argument, the command and the found type
  // named. The text is compared whole, so a new wording needs a change here.
  EXPECT_EQ(r.answers[4]["body"],
            "invalid args `attachmentPaths` for command `get_tidy_net_switch`: invalid type: integer `5`, expected a "
            "sequence");
  EXPECT_EQ(r.answers[5]["body"], 1);
}

}  // namespace
