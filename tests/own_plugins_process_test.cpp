// The application's own plugins in the whole application, run as a process
// and called from its main page through the permission table: the shell
// plugin starts, feeds and kills the (fake) coding agent under its scopes and
// refuses pkill of processes the application did not start; the document
// plugin reads a data-folder document and refuses paths outside it; the
// hardware plugin answers the machine's facts.
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/helpers/probe_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct PluginsProbeRun {
  test_support::ProcessResult process;
  std::map<int, json> answers;
  std::map<int, json> channels;
  std::map<int, bool> waited;
};

class OwnPlugins : public testing::Test {
 protected:
  OwnPlugins() {
    fs::create_directories(resources / "resources" / "rarur-package" / "bin");
    fs::copy_file(QUORREL_FAKE_RARUR_AGENT_PATH, resources / "resources" / "rarur-package" / "bin" / "rarur");
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"APP_NAME", "OwnPluginsTest"},
           {"PATH", "/usr/bin:/bin"},
           {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
           {"QUORREL_RESOURCE_DIR", resources.path().string()}};
  }

  PluginsProbeRun run(const json& steps) {
    const fs::path file = home / "script.json";
    std::ofstream(file) << json{{"steps", steps}, {"exit", true}}.dump();
    PluginsProbeRun r;
    r.process = test_support::run_process({QUORREL_RARUR_PROBE_PATH, file.string()}, {.timeout = 90s, .env = env});
    for (const auto& [kind, n, rest] : probe::lines_of(r.process.out)) {
      if (kind == "answer") r.answers[n] = probe::answer_of(rest);
      if (kind == "channel") r.channels[n] = json::parse(rest);
      if (kind == "waited") r.waited[n] = rest == "true";
    }
    return r;
  }

  static json invoke(std::string name, json args) { return {{"invoke", std::move(name)}, {"args", std::move(args)}}; }
  static json ok(json body) { return {{"ok", true}, {"body", std::move(body)}}; }
  static json err(json body) { return {{"ok", false}, {"body", std::move(body)}}; }

  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  test_support::TempDir resources;
  std::map<std::string, std::string> env;
};

json bytes_of(const std::string& s) {
  json out = json::array();
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

std::string stdout_text(const json& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.value("event", "") != "Stdout") continue;
    for (const auto& b : m["payload"]) out += static_cast<char>(b.get<int>());
  }
  return out;
}

bool gone_or_zombie(pid_t pid) {
  std::string text = test_support::file_text("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(OwnPlugins, ShellRunsFeedsAndKillsTheAgentUnderItsScopes) {
  const json raw = {{"encoding", "raw"}};
  auto r = run({
      invoke("plugin:shell|execute",
             {{"program", "rarur-package"}, {"args", nullptr}, {"options", json::object()}}),  // 0
      invoke("plugin:shell|spawn",
             {{"program", "rarur-package"}, {"args", nullptr}, {"onEvent", "$STDIO1"}, {"options", raw}}),  // 1
      {{"wait", {{"channel", 1}, {"text", "\"pgid\""}}}},                                                   // 2
      invoke("plugin:shell|stdin_write", {{"pid", "$PID0"}, {"buffer", "{\"echo\":\"round trip\"}\n"}}),    // 3
      {{"wait", {{"channel", 1}, {"text", "round trip"}}}},                                                 // 4
      invoke("plugin:shell|stdin_write",
             {{"pid", "$PID0"}, {"buffer", json::array({123, 34, 103, 114, 97,  110, 100, 99,  104, 105, 108, 100,
                                                        34,  58, 34,  103, 114, 111, 117, 112, 34,  125, 10})}}),  // 5
      // The agent's first line names its script, so the wait is for the
      // line only the grandchild's start prints.
      {{"wait", {{"channel", 1}, {"text", "{\"grandchild\":"}}}},  // 6
      invoke("plugin:shell|execute",
             {{"program", "sh"}, {"args", {"-c", "pkill -P 1"}}, {"options", json::object()}}),  // 7
      invoke("plugin:shell|execute",
             {{"program", "sh"}, {"args", {"-c", "pkill -P 424242"}}, {"options", json::object()}}),  // 8
      invoke("plugin:shell|execute",
             {{"program", "sh"}, {"args", {"-c", "pkill -P $PID0"}}, {"options", json::object()}}),  // 9
      invoke("plugin:shell|spawn", {{"program", "rarur-package"},
                                    {"args", nullptr},
                                    {"onEvent", "$STDIO2"},
                                    {"options", {{"encoding", "nope"}}}}),  // 10
      invoke("plugin:shell|spawn",
             {{"program", "bash"}, {"args", nullptr}, {"onEvent", "$STDIO3"}, {"options", raw}}),  // 11
      invoke("plugin:shell|stdin_write", {{"pid", "$PID0"}, {"buffer", json::array({256})}}),      // 12
      invoke("plugin:shell|kill", {{"pid", "$PID0"}}),                                             // 13
      {{"wait", {{"channel", 1}, {"event", "Terminated"}}}},                                       // 14
      invoke("plugin:shell|kill", {{"pid", "$PID0"}}),                                             // 15
      invoke("plugin:shell|stdin_write", {{"pid", "$PID0"}, {"buffer", "late\n"}}),                // 16
      {{"invoke", "plugin:shell|execute"},
       {"args_text",
        R"({"program":"rarur-package","args":null,"options":{"encoding":"raw","encoding":"utf-8"}})"}},  // 17
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[0], ok({{"code", 0}, {"signal", nullptr}, {"stdout", "rarur 0.0.0-fake\n"}, {"stderr", ""}}));
  ASSERT_TRUE(r.answers[1]["ok"].get<bool>()) << r.answers[1];
  EXPECT_TRUE(r.waited[2]);
  EXPECT_EQ(r.answers[3], ok(nullptr));
  EXPECT_TRUE(r.waited[4]) << r.channels[1];
  EXPECT_TRUE(r.waited[6]) << r.channels[1];
  const json refused = err("program not allowed on the configured shell scope: sh");
  EXPECT_EQ(r.answers[7], refused);
  EXPECT_EQ(r.answers[8], refused);
  ASSERT_TRUE(r.answers[9]["ok"].get<bool>()) << r.answers[9];
  EXPECT_EQ(r.answers[9]["body"]["code"], 0) << r.answers[9];
  EXPECT_EQ(r.answers[10], err("unknown encoding nope"));
  EXPECT_EQ(r.answers[11], err("program not allowed on the configured shell scope: bash"));
  EXPECT_FALSE(r.answers[12]["ok"].get<bool>());
  EXPECT_NE(r.answers[12]["body"].get<std::string>().find("untagged enum Buffer"), std::string::npos) << r.answers[12];
  EXPECT_EQ(r.answers[13], ok(nullptr));
  EXPECT_TRUE(r.waited[14]);
  EXPECT_EQ(r.answers[15], ok(nullptr));
  EXPECT_EQ(r.answers[16], ok(nullptr));
  // An option the page wrote twice is refused before anything runs.
  EXPECT_FALSE(r.answers[17]["ok"].get<bool>()) << r.answers[17];
  EXPECT_NE(r.answers[17]["body"].dump().find("duplicate field `encoding`"), std::string::npos) << r.answers[17];

  const json& messages = r.channels[1];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), json({{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", 9}}}}));
  // The grandchild that pkill of the agent's pid ended.
  const std::string out = stdout_text(messages);
  const auto at = out.find("{\"grandchild\":");
  ASSERT_NE(at, std::string::npos) << out;
  const auto grandchild =
      static_cast<pid_t>(json::parse(out.substr(at, out.find('\n', at) - at))["grandchild"].get<int>());
  EXPECT_TRUE(gone_or_zombie(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST_F(OwnPlugins, OutputArrivesWholeAndChildrenEndWithTheApp) {
  fs::create_directories(home / "bin");
  const fs::path opened = home / "opened.txt";
  std::ofstream(home / "bin" / "xdg-open")
      << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + opened.string() + "'\n";
  fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
  env["PATH"] = (home / "bin").string() + ":/usr/bin:/bin";
  const json raw = {{"encoding", "raw"}};
  const std::string burst(20000, 'x');
  auto r = run({
      invoke("plugin:shell|spawn",
             {{"program", "rarur-package"}, {"args", nullptr}, {"onEvent", "$STDIO1"}, {"options", raw}}),  // 0
      invoke("plugin:shell|stdin_write", {{"pid", "$PID0"}, {"buffer", "{\"burst\":20000}\n"}}),            // 1
      {{"wait", {{"channel", 1}, {"text", burst}}}},                                                        // 2
      invoke("plugin:shell|stdin_write", {{"pid", "$PID0"}, {"buffer", "{\"exit\":3}\n"}}),                 // 3
      {{"wait", {{"channel", 1}, {"event", "Terminated"}}}},                                                // 4
      invoke("plugin:shell|spawn",
             {{"program", "rarur-package"}, {"args", nullptr}, {"onEvent", "$STDIO2"}, {"options", raw}}),  // 5
      invoke("plugin:shell|stdin_write", {{"pid", "$PID1"}, {"buffer", "{\"grandchild\":\"group\"}\n"}}),   // 6
      {{"wait", {{"channel", 2}, {"text", "grandchild"}}}},                                                 // 7
      invoke("plugin:shell|open", {{"path", "https://example.com/?q=a b"}}),                                // 8
      invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}}),                                        // 9
      invoke("plugin:shell|open", {{"path", "https://example.com"}, {"with", "Netscape"}}),                 // 10
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_TRUE(r.waited[2]);
  EXPECT_TRUE(r.waited[4]);
  for (const auto& m : r.channels[1]) {
    if (m["event"] == "Stdout") {
      EXPECT_LE(m["payload"].size(), 8192U);
    }
  }
  EXPECT_NE(stdout_text(r.channels[1]).find(burst), std::string::npos);
  EXPECT_EQ(r.channels[1].back(), json({{"event", "Terminated"}, {"payload", {{"code", 3}, {"signal", nullptr}}}}));

  EXPECT_EQ(r.answers[8], ok(nullptr));
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }));
  EXPECT_EQ(test_support::file_text(opened), "https://example.com/?q=a b\n");
  EXPECT_FALSE(r.answers[9]["ok"].get<bool>());
  EXPECT_NE(r.answers[9]["body"].get<std::string>().find("failed regex validation"), std::string::npos);
  EXPECT_FALSE(r.answers[10]["ok"].get<bool>());
  EXPECT_NE(r.answers[10]["body"].get<std::string>().find("unknown program Netscape"), std::string::npos);

  // The agent still running at exit and its own child are gone with the app.
  const std::string out = stdout_text(r.channels[2]);
  const auto hello = json::parse(out.substr(0, out.find('\n')));
  const auto at = out.find("{\"grandchild\":");
  ASSERT_NE(at, std::string::npos) << out;
  const auto grandchild =
      static_cast<pid_t>(json::parse(out.substr(at, out.find('\n', at) - at))["grandchild"].get<int>());
  const auto agent = static_cast<pid_t>(hello["pid"].get<int>());
  EXPECT_TRUE(test_support::eventually([&] { return gone_or_zombie(agent) && gone_or_zombie(grandchild); }));
  ::kill(grandchild, SIGKILL);
  ::kill(agent, SIGKILL);
}

// The text of a channel's output events: bytes or text, in order.
std::vector<json> output_events(const json& messages) {
  std::vector<json> out;
  for (const auto& m : messages) {
    if (m.value("event", "") == "Stdout" || m.value("event", "") == "Error") out.push_back(m);
  }
  return out;
}

// The agent's first line names its environment.
json environment_of(const json& messages) {
  for (const auto& m : messages) {
    if (m.value("event", "") != "Stdout" || !m["payload"].is_string()) continue;
    auto hello = json::parse(m["payload"].get<std::string>(), nullptr, false);
    if (hello.is_object() && hello.contains("env")) return hello["env"];
  }
  return nullptr;
}

// A quit from the terminal (or a crash) skips the exit steps that end the
// shell's children; the crash pass ends each child's group instead, a child
// that ignores SIGTERM and a member of its group among them.
TEST_F(OwnPlugins, AQuitFromTheTerminalLeavesNoChildGroupBehind) {
  const json script = json::array({{{"ignore_term", true}}, {{"ignore_eof", true}}, {{"grandchild", "group"}}});
  const json options = {{"encoding", "raw"}, {"env", {{"FAKE_RARUR_SCRIPT", script.dump()}}}};
  const fs::path file = home / "script.json";
  std::ofstream(file) << json{
      {"steps",
       {invoke("plugin:shell|spawn",
               {{"program", "rarur-package"}, {"args", nullptr}, {"onEvent", "$STDIO1"}, {"options", options}}),
        // The agent's first line names its script, so the wait is for the
        // line only the grandchild's start prints.
        {{"wait", {{"channel", 1}, {"text", "{\"grandchild\":"}}}},
        {{"quit", true}}}},
      {"exit", true}}.dump();
  auto process =
      test_support::run_process({QUORREL_RARUR_PROBE_PATH, file.string()},
                                {.timeout = 90s, .env = env, .expect = test_support::ChildEnd::killed_by(SIGQUIT)});
  PluginsProbeRun r;
  for (const auto& [kind, n, rest] : probe::lines_of(process.out)) {
    if (kind == "answer") r.answers[n] = probe::answer_of(rest);
    if (kind == "channel") r.channels[n] = json::parse(rest);
    if (kind == "waited") r.waited[n] = rest == "true";
  }
  ASSERT_TRUE(r.answers[0]["ok"].get<bool>()) << process.out << process.err;
  ASSERT_TRUE(r.waited[1]) << process.out;
  const pid_t child = r.answers[0]["body"].get<pid_t>();
  const std::string out = stdout_text(r.channels[1]);
  const auto at = out.find("{\"grandchild\":");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t member = json::parse(out.substr(at, out.find('\n', at) - at))["grandchild"].get<pid_t>();
  const auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  EXPECT_TRUE(test_support::eventually([&] { return gone(child); }, 30s)) << "the child outlived the quit";
  EXPECT_TRUE(test_support::eventually([&] { return gone(member); }, 30s)) << "its group outlived the quit";
}

// A write into a child that reads nothing blocks; kill must not wait behind it.
TEST_F(OwnPlugins, KillAnswersWhileAWriteIsBlocked) {
  const json raw = {{"encoding", "raw"}};
  json blocked = invoke("plugin:shell|stdin_write", {{"pid", "$PID0"}, {"buffer", std::string(2 << 20, 'x') + "\n"}});
  blocked["async"] = true;
  auto r = run({
      invoke("plugin:shell|spawn",
             {{"program", "rarur-package"}, {"args", nullptr}, {"onEvent", "$STDIO1"}, {"options", raw}}),  // 0
      invoke("plugin:shell|stdin_write",
             {{"pid", "$PID0"}, {"buffer", "{\"echo\":\"asleep\"}\n{\"sleep_ms\":600000}\n"}}),  // 1
      {{"wait", {{"channel", 1}, {"text", "asleep"}}}},                                          // 2
      blocked,                                                                                   // 3
      invoke("plugin:shell|kill", {{"pid", "$PID0"}}),                                           // 4
      {{"wait", {{"channel", 1}, {"event", "Terminated"}}}},                                     // 5
      {{"await", 3}},                                                                            // 6
  });
  ASSERT_EQ(r.process.exit_code, 0) << "signal " << r.process.term_signal << "\n" << r.process.out << r.process.err;
  EXPECT_TRUE(r.waited[2]);
  EXPECT_EQ(r.answers[4], ok(nullptr));
  EXPECT_TRUE(r.waited[5]);
  EXPECT_EQ(r.channels[1].back(), json({{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", 9}}}}));
  // The write ends with the child, one way or the other: the kill came first
  // and there was nobody to write to, or the child went away under it.
  EXPECT_TRUE(r.answers[3] == ok(nullptr) || r.answers[3] == err("Broken pipe (os error 32)")) << r.process.out;
}

// A write into a child whose input is already gone is an error answer; the
// application lives on.
TEST_F(OwnPlugins, AWriteIntoAChildThatClosedItsInputIsAnErrorAnswer) {
  const json script = json::array({{{"ignore_eof", true}}, {{"close_stdin", true}}, {{"echo", "closed"}}});
  const json options = {{"encoding", "raw"}, {"env", {{"FAKE_RARUR_SCRIPT", script.dump()}}}};
  auto r = run({
      invoke("plugin:shell|spawn",
             {{"program", "rarur-package"}, {"args", nullptr}, {"onEvent", "$STDIO1"}, {"options", options}}),  // 0
      {{"wait", {{"channel", 1}, {"text", "closed"}}}},                                                         // 1
      invoke("plugin:shell|stdin_write", {{"pid", "$PID0"}, {"buffer", "{\"echo\":\"lost\"}\n"}}),              // 2
      invoke("plugin:shell|kill", {{"pid", "$PID0"}}),                                                          // 3
      {{"wait", {{"channel", 1}, {"event", "Terminated"}}}},                                                    // 4
  });
  ASSERT_EQ(r.process.exit_code, 0) << "signal " << r.process.term_signal << "\n" << r.process.out << r.process.err;
  EXPECT_TRUE(r.waited[1]);
  EXPECT_EQ(r.answers[2], err("Broken pipe (os error 32)"));
  EXPECT_EQ(r.answers[3], ok(nullptr));
  EXPECT_TRUE(r.waited[4]);
  EXPECT_EQ(stdout_text(r.channels[1]).find("lost"), std::string::npos);
}

TEST_F(OwnPlugins, OutputEncodingsAndTheEnvironmentPolicy) {
  auto spawn = [](int channel, json options) {
    return invoke("plugin:shell|spawn", {{"program", "rarur-package"},
                                         {"args", nullptr},
                                         {"onEvent", "$STDIO" + std::to_string(channel)},
                                         {"options", std::move(options)}});
  };
  auto write = [](int pid, json command) {
    return invoke("plugin:shell|stdin_write",
                  {{"pid", "$PID" + std::to_string(pid)}, {"buffer", command.dump() + "\n"}});
  };
  auto ended = [](int channel) { return json{{"wait", {{"channel", channel}, {"event", "Terminated"}}}}; };
  const json ff = {{"bytes", {255, 10}}};
  env["LANG"] = "de_DE.UTF-8";
  auto r = run({
      spawn(1, json::object()),                                                             // 0: strict UTF-8
      spawn(2, {{"encoding", "utf-8"}}),                                                    // 1
      spawn(3, {{"encoding", "raw"}}),                                                      // 2
      spawn(4, {{"encoding", " Latin1 "}}),                                                 // 3
      write(0, ff),                                                                         // 4
      write(1, {{"bytes", {0xEF, 0xBB, 0xBF, 'a', 10, 255, 10}}}),                          // 5
      write(2, ff),                                                                         // 6
      write(3, {{"bytes", {0xE9, 10}}}),                                                    // 7
      write(0, {{"exit", 0}}),                                                              // 8
      write(1, {{"exit", 0}}),                                                              // 9
      write(2, {{"exit", 0}}),                                                              // 10
      write(3, {{"exit", 0}}),                                                              // 11
      ended(1),                                                                             // 12
      ended(2),                                                                             // 13
      ended(3),                                                                             // 14
      ended(4),                                                                             // 15
      spawn(5, json::object()),                                                             // 16
      spawn(6, {{"env", nullptr}}),                                                         // 17
      spawn(7, {{"clearEnv", true}, {"preserveEnv", {"PATH", "HOME"}}}),                    // 18
      spawn(8, {{"clearEnv", true}, {"preserveEnv", {"path"}}}),                            // 19
      spawn(9, {{"clearEnv", true}, {"preserveEnv", {"LANG"}}, {"env", {{"LANG", "C"}}}}),  // 20
      spawn(10, {{"env", {{"EXTRA", "1"}}}}),                                               // 21
      spawn(11, {{"env", {{"A", 1}}}}),                                                     // 22
      spawn(12, {{"encoding", "RAW"}}),                                                     // 23
      {{"wait", {{"channel", 5}, {"text", "pgid"}}}},                                       // 24
      {{"wait", {{"channel", 6}, {"text", "pgid"}}}},                                       // 25
      {{"wait", {{"channel", 7}, {"text", "pgid"}}}},                                       // 26
      {{"wait", {{"channel", 8}, {"text", "pgid"}}}},                                       // 27
      {{"wait", {{"channel", 9}, {"text", "pgid"}}}},                                       // 28
      {{"wait", {{"channel", 10}, {"text", "pgid"}}}},                                      // 29
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  for (int step = 12; step <= 15; ++step) EXPECT_TRUE(r.waited[step]) << step;
  for (int step = 24; step <= 29; ++step) EXPECT_TRUE(r.waited[step]) << step;

  // Strict UTF-8: the line with FF is an error event, not text.
  auto strict = output_events(r.channels[1]);
  ASSERT_EQ(strict.size(), 2U) << r.channels[1];
  EXPECT_EQ(strict[1], json({{"event", "Error"}, {"payload", "invalid utf-8 sequence of 1 bytes from index 0"}}));
  // A named encoding: FF is U+FFFD and a leading byte-order mark goes.
  auto utf8 = output_events(r.channels[2]);
  ASSERT_EQ(utf8.size(), 3U) << r.channels[2];
  EXPECT_EQ(utf8[1], json({{"event", "Stdout"}, {"payload", "a\n"}}));
  EXPECT_EQ(utf8[2], json({{"event", "Stdout"}, {"payload", "\xEF\xBF\xBD\n"}}));
  // Raw: the bytes as they are.
  EXPECT_NE(stdout_text(r.channels[3]).find("\xFF\n"), std::string::npos) << r.channels[3];
  // A web label: latin1 is windows-1252.
  auto latin1 = output_events(r.channels[4]);
  ASSERT_EQ(latin1.size(), 2U) << r.channels[4];
  EXPECT_EQ(latin1[1], json({{"event", "Stdout"}, {"payload", "\xC3\xA9\n"}}));
  for (int channel = 1; channel <= 4; ++channel) {
    EXPECT_EQ(r.channels[channel].back(),
              json({{"event", "Terminated"}, {"payload", {{"code", 0}, {"signal", nullptr}}}}))
        << channel;
  }

  // The environment each option set gives the child.
  const json inherited = environment_of(r.channels[5]);
  EXPECT_EQ(inherited.value("HOME", ""), home.path().string()) << inherited;
  EXPECT_EQ(inherited.value("LANG", ""), "de_DE.UTF-8") << inherited;
  EXPECT_EQ(environment_of(r.channels[6]), json::object());
  EXPECT_EQ(environment_of(r.channels[7]), json({{"PATH", "/usr/bin:/bin"}}));
  EXPECT_EQ(environment_of(r.channels[8]), json::object());
  EXPECT_EQ(environment_of(r.channels[9]), json({{"LANG", "C"}}));
  const json extra = environment_of(r.channels[10]);
  EXPECT_EQ(extra.value("EXTRA", ""), "1");
  EXPECT_EQ(extra.value("HOME", ""), home.path().string());
  EXPECT_FALSE(r.answers[22]["ok"].get<bool>()) << r.answers[22];
  EXPECT_NE(r.answers[22].dump().find("options"), std::string::npos) << r.answers[22];
  EXPECT_EQ(r.answers[23], err("unknown encoding RAW"));
}

TEST_F(OwnPlugins, DocumentsAreReadFromTheDataFolderOnly) {
  auto r = run({
      {{"write", "docs/table.csv"}, {"text", "name,qty\r\n\"a, b\",2\n"}},                  // 0
      {{"write", "docs/notes.txt"}, {"text", "caf"}, {"bytes", {0xE9, 0x20, 0x61, 0x75}}},  // 1: windows-1252
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/table.csv"}, {"fileType", "CSV"}}),  // 2
      invoke("plugin:rag|parse_document", {{"filePath", "/etc/hostname"}, {"fileType", "txt"}}),         // 3
      invoke("plugin:rag|parse_document", {{"filePath", "/nowhere/x.doc"}, {"fileType", "doc"}}),        // 4
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/notes.txt"}, {"fileType", ""}}),     // 5
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/missing.md"}, {"fileType", "md"}}),  // 6
      invoke("plugin:hardware|get_system_info", json::object()),                                         // 7
      invoke("plugin:hardware|get_system_usage", json::object()),                                        // 8
      {{"link", "docs/out.txt"}, {"to", "/etc/hostname"}},                                               // 9
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/out.txt"}, {"fileType", "txt"}}),    // 10
      {{"write", "docs/wide.txt"}, {"bytes", {0xFF, 0xFE, 'h', 0, 0xE9, 0, 0x3B, 0x04}}},                // 11
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/wide.txt"}, {"fileType", "txt"}}),   // 12
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[2], ok("name, qty\na, b, 2\n"));
  EXPECT_EQ(r.answers[3],
            err({{"IoError", "path not allowed: choose the file in a dialog or put it in the data folder"}}));
  EXPECT_EQ(r.answers[4],
            err({{"ParseError", "Legacy .doc files are not supported. Save the file as .docx or .md and try again."}}));
  EXPECT_EQ(r.answers[5], ok("caf\xC3\xA9 au"));
  EXPECT_EQ(r.answers[6], err({{"IoError", "No such file or directory (os error 2)"}}));

  ASSERT_TRUE(r.answers[7]["ok"].get<bool>()) << r.answers[7];
  const json& info = r.answers[7]["body"];
  EXPECT_EQ(info["os_type"], "linux");
  EXPECT_GT(info["total_memory"].get<std::uint64_t>(), 0U);
  EXPECT_EQ(info["cpu"]["extensions"][0], "fpu");
  EXPECT_EQ(info["gpus"], json::array());
  ASSERT_TRUE(r.answers[8]["ok"].get<bool>()) << r.answers[8];
  EXPECT_EQ(r.answers[8]["body"]["total_memory"], info["total_memory"]);
  EXPECT_TRUE(r.answers[8]["body"]["cpu"].is_number());

  // A link inside the data folder that points out of it is refused.
  EXPECT_EQ(r.answers[10],
            err({{"IoError", "path not allowed: choose the file in a dialog or put it in the data folder"}}));
  // UTF-16LE with its byte-order mark.
  EXPECT_EQ(r.answers[12], ok("h\xC3\xA9\xD0\xBB"));

  // Every parse is announced before its answer, with the type as sent; a
  // refused or missing file without a size.
  for (const char* line : {"[rag_plugin::commands][INFO] Parsing document (type: CSV, bytes: 19)\n",
                           "[rag_plugin::commands][INFO] Parsing document (type: txt)\n",
                           "[rag_plugin::commands][INFO] Parsing document (type: md)\n",
                           "[rag_plugin::commands][INFO] Parsing document (type: doc)\n"}) {
    EXPECT_NE(r.process.out.find(line), std::string::npos) << line << r.process.out;
  }
}

TEST_F(OwnPlugins, OfficeDocumentsAreReadWithinTheirLimits) {
  const std::string word =
      R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="urn:w"><w:body>)"
      R"(<w:p><w:r><w:t xml:space="preserve">  Quarterly</w:t></w:r><w:r><w:t>report</w:t></w:r></w:p><w:p/>)"
      R"(<w:p><w:r><w:t>Second &amp; last</w:t></w:r></w:p></w:body></w:document>)";
  const auto docx = test_support::make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word}});
  const auto pptx = test_support::make_zip({{"ppt/slides/slide2.xml", "<p:sld><a:t>two</a:t></p:sld>"},
                                            {"ppt/slides/slide1.xml", "<p:sld><a:t>one</a:t></p:sld>"}});
  const auto bomb = test_support::make_zip({{"word/document.xml", word + std::string(4 * 1024 * 1024, ' ')}});
  const auto xlsx = test_support::make_zip(
      {{"xl/workbook.xml", R"(<workbook xmlns:r="urn:r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Target="worksheets/s.xml"/>)"
                                      R"(</Relationships>)"},
       {"xl/sharedStrings.xml", "<sst><si><t>x</t></si></sst>"},
       {"xl/worksheets/s.xml", R"(<worksheet><sheetData><row><c><v>1</v></c><c t="s"><v>0</v></c></row>)"
                               R"(</sheetData></worksheet>)"}});
  const auto ods = test_support::make_zip(
      {{"content.xml", R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body>)"
                       R"(<office:spreadsheet><table:table table:name="Q"><table:table-row><table:table-cell )"
                       R"(office:value-type="float" office:value="2.5"/></table:table-row></table:table>)"
                       R"(</office:spreadsheet></office:body></office:document-content>)"}});
  const json steps = {
      {{"write", "docs/report.docx"}, {"bytes", bytes_of(docx)}},                                           // 0
      {{"write", "docs/deck.pptx"}, {"bytes", bytes_of(pptx)}},                                             // 1
      {{"write", "docs/bomb.docx"}, {"bytes", bytes_of(bomb)}},                                             // 2
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/report.docx"}, {"fileType", "docx"}}),  // 3
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/report.docx"}, {"fileType", ""}}),      // 4
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/deck.pptx"}, {"fileType", "pptx"}}),    // 5
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/bomb.docx"}, {"fileType", "docx"}}),    // 6
      {{"write", "docs/book.xlsx"}, {"bytes", bytes_of(xlsx)}},                                             // 7
      {{"write", "docs/sheet.ods"}, {"bytes", bytes_of(ods)}},                                              // 8
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/book.xlsx"}, {"fileType", ""}}),        // 9
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/sheet.ods"}, {"fileType", "ods"}}),     // 10
  };
  auto r = run(steps);
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.answers[3], ok("Quarterly report\nSecond & last"));
  EXPECT_EQ(r.answers[4], ok("Quarterly report\nSecond & last"));
  EXPECT_EQ(r.answers[5], ok("one \n\ntwo \n\n"));
  EXPECT_EQ(r.answers[6], err({{"ParseError", "Document part too large"}}));
  EXPECT_EQ(r.answers[9], ok("# Sheet: Data\n1\tx\n\n"));
  EXPECT_EQ(r.answers[10], ok("# Sheet: Q\n2.5\n\n"));

  // A parse that runs past its deadline answers so; a deadline of 0 s has
  // passed before the first part is read.
  env["QUORREL_RAG_PARSE_TIMEOUT_S"] = "0";
  auto late = run(steps);
  ASSERT_EQ(late.process.exit_code, 0) << late.process.out << late.process.err;
  EXPECT_EQ(late.answers[3], err({{"ParseError", "Document parsing timed out after 0s"}}));
  EXPECT_EQ(late.answers[5], err({{"ParseError", "Document parsing timed out after 0s"}}));
  EXPECT_EQ(late.answers[9], err({{"ParseError", "Document parsing timed out after 0s"}}));
}

TEST_F(OwnPlugins, LegacyAndBinaryWorkbooksAreRead) {
  auto file = [](const char* name) {
    return test_support::file_text(std::filesystem::path(QUORREL_RAG_TESTDATA) / name);
  };
  const std::string xls = file("two_sheets.xls"), xlsb = file("two_sheets.xlsb");
  ASSERT_FALSE(xls.empty());
  ASSERT_FALSE(xlsb.empty());
  auto r = run({
      {{"write", "docs/old.xls"}, {"bytes", bytes_of(xls)}},                                                // 0
      {{"write", "docs/binary.xlsb"}, {"bytes", bytes_of(xlsb)}},                                           // 1
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/old.xls"}, {"fileType", "xls"}}),       // 2
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/old.xls"}, {"fileType", ""}}),          // 3
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/binary.xlsb"}, {"fileType", ""}}),      // 4
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/binary.xlsb"}, {"fileType", "xlsx"}}),  // 5
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  const std::string sheets =
      "# Sheet: Data\n1\tx\t2.5\ttrue\t45306\n-3\t\xC3\xBCn\xC3\xAF\t\t\t\n\n"
      "# Sheet: Empty\n\n# Sheet: Far\nfar\n\n";
  const std::string binary =
      "# Sheet: Data\n1\tx\t2.5\ttrue\t#DIV/0!\n\xC3\xBCn\xC3\xAF\t3\t\t\t\n\n# Sheet: Empty\n\n";
  EXPECT_EQ(r.answers[2], ok(sheets));
  EXPECT_EQ(r.answers[3], ok(sheets));
  EXPECT_EQ(r.answers[4], ok(binary));
  EXPECT_EQ(r.answers[5], ok(binary));
}

TEST_F(OwnPlugins, WebPagesAndUnlabelledTextAreRead) {
  // A windows-1252 page without a charset label, and Shift_JIS text.
  const std::string page =
      "<!DOCTYPE html><html><head><title>t</title><script>x()</script></head><body>"
      "<h1>Caf\xE9</h1><p>D\xE9j\xE0  <b>pr\xEAt</b>, tr\xE8s "
      "chaud.</p><ul><li>un</li><li>deux</li></ul></body></html>";
  const std::string sjis =
      "\x93\xFA\x96{\x8C\xEA\x82\xCC\x83"
      "e\x83L\x83X\x83g\x82\xC5\x82\xB7\x81"
      "B\x82\xB1\x82\xEA\x82\xCD\x8E\x8E\x8C"
      "\xB1\x82\xCC\x95\xB6\x8F\xCD\x82\xC9\x82\xC8\x82\xE8\x82\xDC\x82\xB7\x81"
      "B";
  auto r = run({
      {{"write", "docs/page.html"}, {"bytes", bytes_of(page)}},                                             // 0
      {{"write", "docs/page"}, {"bytes", bytes_of(page)}},                                                  // 1
      {{"write", "docs/japanese.txt"}, {"bytes", bytes_of(sjis)}},                                          // 2
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/page.html"}, {"fileType", "html"}}),    // 3
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/page"}, {"fileType", ""}}),             // 4
      invoke("plugin:rag|parse_document", {{"filePath", "$DATA/docs/japanese.txt"}, {"fileType", "txt"}}),  // 5
  });
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  const std::string text = "# Caf\xC3\xA9\n\nD\xC3\xA9j\xC3\xA0 pr\xC3\xAAt, tr\xC3\xA8s chaud.\n\n* un\n* deux\n";
  EXPECT_EQ(r.answers[3], ok(text));
  EXPECT_EQ(r.answers[4], ok(text));
  EXPECT_EQ(
      r.answers[5],
      ok("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81"
         "\xA7\xE3\x81\x99\xE3\x80\x82\xE3\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE8\xA9\xA6\xE9\xA8\x93\xE3\x81\xAE\xE6"
         "\x96\x87\xE7\xAB\xA0\xE3\x81\xAB\xE3\x81\xAA\xE3\x82\x8A\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82"));
}

}  // namespace
