// The bring-your-own Claude engine in the whole application, run as a
// process: the page drives the "byo_*" commands against the real Claude Code
// CLI (when installed) and the fake one, and the exit step and the start-up
// recovery are seen from outside.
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

#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/test_ca.h"
#include "tests/helpers/probe_lines.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An account name the commands accept: the letter a and 32 hex digits. A short one with a capital,
// "A0123", is answered with invalid_account further down. login_pid() also looks for this text in
// file paths, so it has to stay distinctive enough not to turn up in another folder's name.
const std::string kAccount = "a0123456789abcdef0123456789abcdef";

// What one run of the probe printed, sorted by kind. The key is the number on the printed line:
// the step's index for answers, files and waits, the number in "$STDIO1" for channels. Tests read
// with operator[], so a line that never came reads as null, empty or false and fails the
// comparison.
struct ClaudeProbeRun {
  test_support::ProcessResult process;
  std::map<int, json> answers;
  std::map<int, std::string> answer_texts;  // as the page received them
  std::map<int, std::string> files;
  std::map<int, json> channels;
  std::map<int, json> channel_texts;  // the same messages as the page received them
  std::map<int, bool> waited;
};

using test_support::gone_within;

class ByoClaudeProcess : public testing::Test {
 protected:
  // HOME and the XDG folders point into the temporary folder, so a run neither sees nor changes
  // the developer's own sign-in. The CLI goes to ~/.local/bin, which is not on this PATH, so the
  // program has to find it through HOME.
  ByoClaudeProcess() {
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"APP_NAME", "ByoTest"},
           {"PATH", "/usr/bin:/bin"}};
  }

  // Puts the fake CLI where a real one would be, with its settings beside it. A second call
  // replaces both, so settings do not add up between calls.
  void place_fake(const std::string& conf) {
    fs::create_directories(home / ".local" / "bin");
    // copy_file keeps the permissions, so the copy can still be executed; without
    // overwrite_existing a second call would fail on the file already there.
    fs::copy_file(QUORREL_FAKE_CLAUDE_PATH, home / ".local" / "bin" / "claude", fs::copy_options::overwrite_existing);
    std::ofstream(home / ".local" / "bin" / "claude.conf") << conf;
  }

  // Writes the steps to a script file, runs the probe on it and sorts what it prints into the
  // maps. A caller that makes the program die on purpose must say so in expect, since the default
  // is a normal exit with 0.
  ClaudeProbeRun run(const json& steps, bool exit = true,
                     test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) {
    json script{{"steps", steps}, {"exit", exit}};
    // Counting up first names the files script1.json, script2.json and so on, so a second run in
    // the same test leaves the first script in place.
    const fs::path file = home / ("script" + std::to_string(++runs_) + ".json");
    // The stream is a temporary: it is closed, and the text written out, at the end of this
    // statement and so before the process starts.
    std::ofstream(file) << script.dump();
    ClaudeProbeRun r;
    r.process = test_support::run_process({QUORREL_RARUR_PROBE_PATH, file.string()},
                                          {.timeout = 120s, .env = env, .expect = expect});
    // Kinds not named below are passed over. If a kind and number are printed twice, the later
    // line replaces the earlier one.
    for (const auto& [kind, n, rest] : probe::lines_of(r.process.out)) {
      if (kind == "answer") {
        r.answers[n] = probe::answer_of(rest);
      } else if (kind == "answer_text") {
        r.answer_texts[n] = rest;
      } else if (kind == "channel") {
        r.channels[n] = json::parse(rest);
      } else if (kind == "channel_texts") {
        r.channel_texts[n] = json::parse(rest);
      } else if (kind == "file") {
        r.files[n] = rest;
      } else if (kind == "waited") {
        // Anything but the exact text "true" counts as a wait that was not met.
        r.waited[n] = rest == "true";
      }
    }
    return r;
  }

  // The sign-in child's pid, which the fake CLI leaves in the account's folder.
  std::uint32_t login_pid() const {
    // Searches the whole home, so the test need not know where the program keeps its account
    // folders.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      if (e.path().filename() == "login.pid" && e.path().string().find(kAccount) != std::string::npos) {
        std::ifstream in(e.path());
        // Stays 0 when the file holds no number, the same value as for no file at all.
        std::uint32_t pid = 0;
        in >> pid;
        return pid;
      }
    }
    // Callers must rule out 0 before they pass the result to gone_within(), because 0 stands for
    // "not found" and not for a process.
    return 0;
  }

  // One script step. The position of the step in the array is the number its answer comes back
  // under, which the trailing numbers in the tests keep track of.
  static json invoke(std::string name, json args = json::object()) {
    return {{"invoke", std::move(name)}, {"args", std::move(args)}};
  }
  // A step the script does not wait for: later steps run while the command is still busy, and
  // {"await", n} with this step's index collects its end.
  static json invoke_async(std::string name, json args) {
    return {{"invoke", std::move(name)}, {"args", std::move(args)}, {"async", true}};
  }
  // The two shapes an answer can have, so that one comparison checks both success and body. A
  // command that returns nothing is ok(nullptr), with a null body.
  static json ok(json body) { return {{"ok", true}, {"body", std::move(body)}}; }
  static json err(json body) { return {{"ok", false}, {"body", std::move(body)}}; }

  test_support::TempDir home;
  std::map<std::string, std::string> env;
  int runs_ = 0;
};

TEST_F(ByoClaudeProcess, TheRealCliIsDetectedAsUnsupported) {
  if (!fs::exists(QUORREL_CLAUDE_PEER_PATH))
    GTEST_SKIP() << "the real Claude Code CLI is not installed (scripts/bootstrap)";
  fs::create_directories(home / ".local" / "bin");
  // A link and not a copy, unlike the fake: the installed CLI stays where it is.
  fs::create_symlink(QUORREL_CLAUDE_PEER_PATH, home / ".local" / "bin" / "claude");
  auto r = run({
      invoke("byo_claude_detect"),                                                       // 0
      invoke("byo_claude_auth_status", {{"account", kAccount}}),                         // 1
      invoke("byo_claude_auth_login", {{"account", kAccount}, {"onEvent", "$STDIO1"}}),  // 2
      invoke("byo_claude_auth_logout", {{"account", kAccount}}),                         // 3
      invoke("byo_claude_auth_status", {{"account", "A0123"}}),                          // 4
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  // Detection itself succeeds and reports the version; it is the commands that use the CLI which
  // refuse. Here 2.1.328 is unsupported while the fake's 2.1.330 is supported, so the lowest
  // accepted version lies above the first and not above the second.
  EXPECT_EQ(r.answers[0], ok({{"installed", true}, {"supported", false}, {"version", "2.1.328"}}));
  EXPECT_EQ(r.answers[1], err("unsupported_version"));
  EXPECT_EQ(r.answers[2], err("unsupported_version"));
  EXPECT_EQ(r.answers[3], err("unsupported_version"));
  // The account name is judged before the version: the same CLI gives unsupported_version for a
  // well-formed name.
  EXPECT_EQ(r.answers[4], err("invalid_account"));
}

TEST_F(ByoClaudeProcess, TheFakeCliSignsInThroughTheCommands) {
  place_fake("LOGIN_URL=https://claude.ai/oauth/authorize?state=7");
  // The order matters. The login has to run in the background, because the code can be handed over
  // only while it is under way; the wait for the URL event shows that it is. After the await the
  // login is over, which is what the cancel and the second code then meet.
  auto r = run({
      invoke("byo_claude_detect"),                                                             // 0
      invoke("byo_claude_auth_status", {{"account", kAccount}}),                               // 1
      invoke_async("byo_claude_auth_login", {{"account", kAccount}, {"onEvent", "$STDIO1"}}),  // 2
      {{"wait", {{"channel", 1}, {"count", 1}}}},                                              // 3
      invoke("byo_claude_auth_login_code", {{"code", " letmein "}}),                           // 4
      {{"await", 2}},                                                                          // 5
      invoke("byo_claude_auth_cancel"),                                                        // 6
      invoke("byo_claude_auth_login_code", {{"code", "letmein"}}),                             // 7
      invoke("byo_claude_auth_logout", {{"account", kAccount}}),                               // 8
      invoke("byo_claude_auth_status", {{"account", kAccount}}),                               // 9
      invoke("byo_chatgpt_computer_login", {{"segment", kAccount}, {"operation", "status"}}),  // 10
      invoke("byo_chatgpt_computer_login", {{"segment", kAccount}, {"operation", "bogus"}}),   // 11
      {{"file", "byo-engines/processes.json"}},                                                // 12
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[0], ok({{"installed", true}, {"supported", true}, {"version", "2.1.330"}}));
  EXPECT_EQ(r.answers[1], ok({{"loggedIn", false}, {"plan", "unknown"}, {"authMethod", "other"}}));
  EXPECT_TRUE(r.waited[3]);
  // The channel holds the list of its messages, so this also fails if the URL was sent twice.
  EXPECT_EQ(r.channels[1], (json{{{"kind", "url"}, {"url", "https://claude.ai/oauth/authorize?state=7"}}}));
  EXPECT_EQ(r.answers[4], ok(nullptr));
  // The code went in as " letmein ", so blanks around a pasted code do not spoil the sign-in.
  EXPECT_EQ(r.answers[2], ok({{"status", "connected"},
                              {"account", {{"loggedIn", true}, {"plan", "max"}, {"authMethod", "claude.ai"}}}}));
  // Cancelling when no login runs is no error, just false; sending a code then is one.
  EXPECT_EQ(r.answers[6], ok(false));
  EXPECT_EQ(r.answers[7], err("login_not_running"));
  EXPECT_EQ(r.answers[8], ok(nullptr));
  EXPECT_EQ(r.answers[9], ok({{"loggedIn", false}, {"plan", "unknown"}, {"authMethod", "other"}}));
  // The page reads the status's and the outcome's members in their order.
  EXPECT_EQ(r.answer_texts[1], R"({"loggedIn":false,"plan":"unknown","authMethod":"other"})");
  // Compared as text, since json objects compare equal whatever order their members came in.
  EXPECT_EQ(r.answer_texts[2],
            R"({"status":"connected","account":{"loggedIn":true,"plan":"max","authMethod":"claude.ai"}})");
  EXPECT_EQ(r.answers[10], ok("absent"));
  ASSERT_FALSE(r.answers[11]["ok"].get<bool>());
  // The refusal has to name the argument at fault; the rest of its wording is left open.
  EXPECT_NE(r.answers[11]["body"].get<std::string>().find("operation"), std::string::npos);
  // The finished login has been taken off the list again. An empty list "[]" differs from "null",
  // which stands for no file.
  EXPECT_EQ(r.files[12], "[]");
}

TEST_F(ByoClaudeProcess, TheInstallCommandRunsOnlyAVerifiedScript) {
  // Touched by the script's last command, and the script stops at its first error, so the marker
  // means it ran to the end.
  const fs::path marker = home / "installer-ran";
  // Before the vendor: its server thread reads the script until the vendor is gone.
  const std::string script = "#!/bin/sh\nset -e\nmkdir -p \"$HOME/.local/bin\"\ncp '" +
                             std::string(QUORREL_FAKE_CLAUDE_PATH) + "' \"$HOME/.local/bin/claude\"\ntouch '" +
                             marker.string() + "'\n";
  auto ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Test Vendor CA"}});
  fakes::FakeCrashService vendor(fakes::issue_identity(ca));
  vendor.set_responder([&](const fakes::ReceivedRequest& r) {
    if (r.target == "/install.sh") return fakes::Reply{.status = 200, .headers = {}, .body = script};
    // Any other path redirects to the good script under the name localhost. It is the same server,
    // but the program compares host names and counts this as another host.
    return fakes::Reply{.status = 302,
                        .headers = {{"Location", "https://localhost:" + std::to_string(vendor.port()) + "/install.sh"}},
                        .body = ""};
  });
  std::ofstream(home / "ca.pem") << ca.cert_pem;
  // OpenSSL reads its trusted roots from this file, so the test vendor's certificate is accepted
  // and the refusal below comes from the redirect, not from TLS.
  env["SSL_CERT_FILE"] = (home / "ca.pem").string();

  env["QUORREL_CLAUDE_INSTALLER_URL"] = vendor.base_url() + "/elsewhere.sh";
  auto refused = run(json::array({invoke("byo_claude_install", {{"onProgress", "$STDIO1"}})}));
  ASSERT_EQ(refused.process.exit_code, 0) << refused.process.out << refused.process.err;
  EXPECT_EQ(refused.answers[0], err("install_download_failed"));
  // The braces make a list of one string, not a string. The progress ends at "download": "install"
  // was never announced, in line with the missing marker.
  EXPECT_EQ(refused.channels[1], (json{"download"}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE((refused.process.out + refused.process.err)
                .find("[byo-claude] installer script not verified (redirect to another host)"),
            std::string::npos);

  // The same home and vendor with the direct address, so the redirect is the one difference
  // between the two runs.
  env["QUORREL_CLAUDE_INSTALLER_URL"] = vendor.base_url() + "/install.sh";
  auto installed = run(json::array({invoke("byo_claude_install", {{"onProgress", "$STDIO1"}})}));
  ASSERT_EQ(installed.process.exit_code, 0) << installed.process.out << installed.process.err;
  // No CLI was placed beforehand: the version comes from the fake that the script copied into
  // ~/.local/bin.
  EXPECT_EQ(installed.answers[0], ok({{"installed", true}, {"supported", true}, {"version", "2.1.330"}}));
  EXPECT_EQ(installed.channels[1], (json{"download", "install"}));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ByoClaudeProcess, QuittingKillsALiveCliGroup) {
  place_fake("LOGIN_HANG=1");
  // The login is never awaited, so it is still running when the script ends and the program quits.
  // The wait makes sure the child has started; without it the quit could come before there was
  // anything to kill.
  auto r = run({
      invoke_async("byo_claude_auth_login", {{"account", kAccount}, {"onEvent", "$STDIO1"}}),  // 0
      {{"wait", {{"channel", 1}, {"count", 1}}}},                                              // 1
      {{"file", "byo-engines/processes.json"}},                                                // 2
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  ASSERT_TRUE(r.waited[1]) << r.process.out;
  const auto pid = login_pid();
  ASSERT_NE(pid, 0u);
  // The comma closes the number: pid 41 must not be found in "pid":412.
  EXPECT_NE(r.files[2].find("\"pid\":" + std::to_string(pid) + ","), std::string::npos) << r.files[2];
  // The fake ignores SIGTERM: only the exit step's group kill ends it.
  EXPECT_TRUE(gone_within(pid, 10s));
}

TEST_F(ByoClaudeProcess, AfterACrashTheNextStartKillsTheRecordedGroupAndSweeps) {
  place_fake("LOGIN_HANG=1");
  // The crash step ends the program by SIGKILL, so no exit step runs and the CLI stays on record.
  // That end has to be announced, as the default expects an exit with 0.
  auto crashed = run(
      {
          invoke_async("byo_claude_auth_login", {{"account", kAccount}, {"onEvent", "$STDIO1"}}),  // 0
          {{"wait", {{"channel", 1}, {"count", 1}}}},                                              // 1
          {{"crash", true}},                                                                       // 2
      },
      true, test_support::ChildEnd::killed_by(SIGKILL));

  ASSERT_TRUE(crashed.waited[1]) << crashed.process.out << crashed.process.err;
  const auto pid = login_pid();
  // Fatal, because the checks on the process that follow mean nothing without a pid.
  ASSERT_NE(pid, 0u);
  // The crashed run's CLI outlived it (it ignores the SIGTERM its parent's death sends).
  ASSERT_FALSE(gone_within(pid, 0ms));
  // Found by name, so that the leftover below lands in the folder the program really uses.
  fs::path engines;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.path().filename() == "byo-engines") engines = e.path();
  }
  ASSERT_FALSE(engines.empty());
  // Stands for an installer folder that a crash left behind; the next start has to sweep it away.
  const fs::path leftover = engines / "installer-123e4567-e89b-12d3-a456-426614174000";
  fs::create_directories(leftover);
  std::ofstream(leftover / "install.sh") << "#!/bin/sh\n";

  // The script just reads a file and gives no command for the CLI, so the kill and the sweep can
  // only come from the start-up.
  auto next = run({{{"file", "byo-engines/processes.json"}}});
  ASSERT_EQ(next.process.exit_code, 0) << next.process.out << next.process.err;
  EXPECT_TRUE(gone_within(pid, 10s));
  EXPECT_EQ(next.files[0], "null");  // removed at start, not rewritten before a change
  EXPECT_FALSE(fs::exists(leftover));
}

// --- Chat turns on the user's own CLI ------------------------------------------------

json manifest() {
  json schema{{"type", "object"}};
  // These are the names the CLI is offered. Blender knows the first one as get_scene_info, which
  // is what the turn test looks for on the fake's side.
  return json::array({{{"name", "blender_scene_info"}, {"description", "Scene facts"}, {"inputSchema", schema}},
                      {{"name", "blender_exec"}, {"description", "Run Python"}, {"inputSchema", schema}}});
}

// Whatever a turn has left under root: its tool configuration, its system prompt file and its
// plugin folder. Matched by prefix because the turn's id follows in the name. Tests expect an
// empty result once the run is over.
std::vector<fs::path> turn_files(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("quorrel-mcp-") || name.starts_with("quorrel-system-prompt-") ||
        name.starts_with("quorrel-plugin-")) {
      found.push_back(e.path());
    }
  }
  return found;
}

class ByoClaudeTurnProcess : public ByoClaudeProcess {
 protected:
  // The base class has filled env and the fake Blender is already listening when this body runs,
  // so its port is known here.
  ByoClaudeTurnProcess() { env["QUORREL_BLENDER_BRIDGE_PORT"] = std::to_string(blender.port()); }

  void place_turn_fake(const std::string& conf) {
    // place_fake() copies just the CLI, so the settings must point back to turn.py by its full
    // path beside the original.
    const fs::path turn_py = fs::path(QUORREL_FAKE_CLAUDE_PATH).parent_path() / "turn.py";
    place_fake("TURN_PY='" + turn_py.string() + "'\n" + conf);
  }

  // "$KEY0" is replaced with the answer of step 0, so a script that uses these arguments must mint
  // its key as the very first step.
  json start_args(json extra = json::object()) {
    json request{{"account", kAccount},
                 {"cwd", home.path().string()},
                 {"mcpKey", "$KEY0"},
                 {"systemPrompt", "Be brief."},
                 {"content", "Make a cube"}};
    // Members in extra are added or replace those of the same name: {"planMode", true} leaves the
    // account and the content as they are.
    request.update(extra);
    return {{"request", request}, {"onEvent", "$STDIO1"}};
  }

  // Declared before the fake Blender and so built first: the port is held before the fake opens
  // its own. Members are built in the order of declaration, so the two must not change places.
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  fakes::FakeBlenderExtension blender;
};

TEST_F(ByoClaudeTurnProcess, ATurnStreamsItsLinesReachesBlenderAndCleansUp) {
  ASSERT_TRUE(holder.taken());
  place_turn_fake("TURN_ARGS_FILE='" + (home / "args.txt").string() + "'");
  // The await on step 1 brings the turn's id, not its end; the turn goes on, and the wait for six
  // events is what sees it through. The revoke and the stop after it therefore meet a finished
  // turn.
  auto r = run({
      invoke("byo_claude_mcp_mint_key", {{"tools", manifest()}}),                            // 0
      invoke_async("byo_claude_turn_start", start_args()),                                   // 1
      {{"await", 1}},                                                                        // 2
      {{"wait", {{"channel", 1}, {"count", 6}}}},                                            // 3
      invoke("byo_claude_mcp_revoke_key", {{"key", "$KEY0"}}),                               // 4
      invoke("byo_claude_turn_stop", {{"turnId", "00000000-0000-4000-8000-000000000000"}}),  // 5
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  ASSERT_TRUE(r.answers[0]["ok"].get<bool>()) << r.process.out;
  ASSERT_TRUE(r.answers[1]["ok"].get<bool>()) << r.process.out << r.process.err;
  const std::string turn_id = r.answers[1]["body"].get<std::string>();
  ASSERT_TRUE(r.waited[3]) << r.process.out << r.process.err;
  const json& events = r.channels[1];
  ASSERT_EQ(events.size(), 6u) << events.dump(1);
  // The start-up line, the indented line kept as it was (the blank one never
  // relayed), the echoed message, the tool result from Blender, the end.
  EXPECT_EQ(json::parse(events[0]["line"].get<std::string>())["subtype"], "init");
  EXPECT_EQ(events[1], (json{{"event", "line"}, {"line", "  indented"}}));
  // The plain text of the request reaches the CLI as a list of one text part.
  EXPECT_EQ(json::parse(events[2]["line"].get<std::string>())["content"],
            (json::array({{{"text", "Make a cube"}, {"type", "text"}}})));
  const json tool = json::parse(events[3]["line"].get<std::string>());
  EXPECT_EQ(tool["result"]["isError"], false) << tool.dump();
  EXPECT_NE(tool["result"]["content"][0]["text"].get<std::string>().find("get_scene_info"), std::string::npos);
  EXPECT_EQ(events[5], (json{{"event", "exit"}, {"code", 0}, {"stopped", false}, {"reason", nullptr}}));
  // Each event names its kind first, and the exit its members in their order.
  ASSERT_EQ(r.channel_texts[1].size(), 6u);
  EXPECT_EQ(r.channel_texts[1][1], R"({"event":"line","line":"  indented"})");
  EXPECT_EQ(r.channel_texts[1][5], R"({"event":"exit","code":0,"stopped":false,"reason":null})");
  EXPECT_TRUE(blender.wait_for("get_scene_info", 1, 1s));
  // Files gone, key revoked by the turn itself.
  EXPECT_TRUE(turn_files(home.path()).empty());
  // False means there was no such key left to revoke. The stop below answers false too, as its id
  // belongs to no turn.
  EXPECT_EQ(r.answers[4], ok(false));
  EXPECT_EQ(r.answers[5], ok(false));
  // The command line, as the CLI saw it.
  std::ifstream in(home / "args.txt");
  std::vector<std::string> args;
  // One argument a line. An empty argument gives an empty line and is kept, so the positions
  // checked below hold.
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 24u);  // without --resume the system prompt file is last
  EXPECT_EQ(args[7], "--strict-mcp-config");
  EXPECT_TRUE(args[9].ends_with("quorrel-mcp-" + turn_id + ".json")) << args[9];
  EXPECT_EQ(args[15], "dontAsk");
  EXPECT_EQ(args[17], "");
  EXPECT_TRUE(args[19].ends_with("quorrel-plugin-" + turn_id)) << args[19];
  EXPECT_EQ(args[21],
            R"({"disableAllHooks":true,"skillOverrides":{"design":"off","doctor":"off","plugin-authoring":"off"}})");
  EXPECT_EQ(args[22], "--append-system-prompt-file");
  EXPECT_TRUE(args[23].ends_with("quorrel-system-prompt-" + turn_id + ".md")) << args[23];
}

TEST_F(ByoClaudeTurnProcess, AStopEndsAHangingTurnAndASecondStopAnswersFalse) {
  ASSERT_TRUE(holder.taken());
  place_turn_fake("TURN_HANG=1");
  // Two events first, so that the stop hits a turn that is running; then the third, the exit, so
  // that the second stop comes after its end. "$KEY1" is the answer of step 1, the turn's id.
  auto r = run({
      invoke("byo_claude_mcp_mint_key", {{"tools", manifest()}, {"readOnly", true}}),  // 0
      invoke_async("byo_claude_turn_start", start_args({{"planMode", true}})),         // 1
      {{"await", 1}},                                                                  // 2
      {{"wait", {{"channel", 1}, {"count", 2}}}},                                      // 3
      invoke("byo_claude_turn_stop", {{"turnId", "$KEY1"}}),                           // 4
      {{"wait", {{"channel", 1}, {"count", 3}}}},                                      // 5
      invoke("byo_claude_turn_stop", {{"turnId", "$KEY1"}}),                           // 6
      invoke("byo_claude_turn_start", start_args()),                                   // 7: the key is gone
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  ASSERT_TRUE(r.answers[1]["ok"].get<bool>()) << r.process.out << r.process.err;
  ASSERT_TRUE(r.waited[3]) << r.process.out;
  EXPECT_EQ(r.answers[4], ok(true));
  ASSERT_TRUE(r.waited[5]) << r.process.out;
  const json& events = r.channels[1];
  ASSERT_EQ(events.size(), 3u) << events.dump(1);
  // A stopped turn has no exit code of its own: code is null and stopped true, where the finished
  // turn has 0 and false.
  EXPECT_EQ(events[2], (json{{"event", "exit"}, {"code", nullptr}, {"stopped", true}, {"reason", nullptr}}));
  EXPECT_EQ(r.answers[6], ok(false));
  // The request is the same as before apart from the plan mode, but the key ended with the turn it
  // was used for; another turn needs a newly minted one.
  EXPECT_EQ(r.answers[7], err("mcp_key_invalid"));
  EXPECT_TRUE(turn_files(home.path()).empty());
}

TEST_F(ByoClaudeTurnProcess, TheRealCliIsBelowTheGateForTurns) {
  if (!fs::exists(QUORREL_CLAUDE_PEER_PATH))
    GTEST_SKIP() << "the real Claude Code CLI is not installed (scripts/bootstrap)";
  ASSERT_TRUE(holder.taken());
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(QUORREL_CLAUDE_PEER_PATH, home / ".local" / "bin" / "claude");
  auto r = run({
      invoke("byo_claude_mcp_mint_key", {{"tools", manifest()}}),  // 0
      invoke("byo_claude_turn_start", start_args()),               // 1
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  // The turn start applies the same version check as the sign-in commands.
  EXPECT_EQ(r.answers[1], err("unsupported_version"));
  // A refused turn must not leave its files behind either.
  EXPECT_TRUE(turn_files(home.path()).empty());
}

}  // namespace
