// The MCP host in the whole application, run as a process: start-up writes the
// default configuration and sweeps stale lock files, the configuration and
// provider commands answer from the page, configured servers connect over
// stdio, streamable HTTP and SSE (real servers from tests/fakes/mcp), the
// browser-extension server gets its lock file, and exit ends the servers and
// removes the lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/helpers/probe_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/free_port.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The directory comes from a macro the build must define; the tests start the scripts below it as
// real server processes.
const fs::path kPeers = QUORREL_MCP_PEERS_DIR;
// Exists once the node packages are installed. The tests that start it check for the file first
// and skip when it is absent.
const fs::path kEverything = kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::string read_mcp_file(const fs::path& p) { return test_support::file_text(p); }

// Forks a child that exits at once and reaps it, so the returned number names no running process.
// `_exit` keeps the child from flushing stdio buffers or running exit handlers copied from the
// test program. The kernel may hand the number out again later, so take it right before use.
std::uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  test_support::await_child(pid, "a child that exits at once");
  return static_cast<std::uint32_t>(pid);
}

// What one probe run printed, sorted by the kind of line. `run` fills it from standard output;
// `process` keeps the exit code and raw text for the failure messages.
struct McpProbeRun {
  test_support::ProcessResult process;
  // Stays an empty array when no `servers` line is printed, so it can be compared with
  // `json::array()` directly.
  json servers = json::array();
  // Keyed by server name; the value is that server's tool list as JSON.
  std::map<std::string, json> tools;
  // Keyed by file name; the value is the text the lock file held while the probe ran, which can be
  // examined after the file itself is gone.
  std::map<std::string, std::string> lockfiles;
  // Keyed by the step's position in the script, counted from 0. Reading a missing index with `[]`
  // inserts a null instead of failing, so check the size first where a missing answer matters.
  std::map<int, json> answers;
};

// Gives each test a temporary home of its own, since GoogleTest builds a new fixture object for
// every test. Tests put files into `data` or `app_dir` and adjust `env` first, then start a
// program, because start-up already reads them.
class McpProcess : public testing::Test {
 protected:
  McpProcess() {
    // Every directory variable points below the temporary home, so a run neither reads nor changes
    // the real user's files. `xdg` and `McpTest` have to match the paths spelled out in `data` and
    // `app_dir`.
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"APP_NAME", "McpTest"},
           {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
           {"QUORREL_EXA_MCP_URL", "https://search.invalid/mcp"},
           // No shipped runners beside the test program: npx and uvx stay as they are.
           {"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()}};
    // Made up front because `std::ofstream` does not create missing directories: a test's write to
    // `mcp_config.json` would otherwise fail silently.
    fs::create_directories(data);
    fs::create_directories(app_dir);
  }

  // Writes the script to a file, runs the probe to its end and sorts its output lines by their
  // first word. Lines of other kinds, such as log lines, are passed over. Text that is not valid
  // JSON where JSON is expected throws and so fails the test.
  McpProbeRun run(const json& script) {
    const fs::path file = home / "script.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // probe opens it.
    std::ofstream(file) << script.dump();
    McpProbeRun r;
    r.process = test_support::run_process({QUORREL_MCP_PROBE_PATH, file.string()}, {.timeout = 180s, .env = env});
    std::istringstream lines(r.process.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind, key;
      // Splits a line into kind, key and the rest. `answer 3 ok null` gives `answer`, `3` and,
      // once the single separating blank is dropped, `ok null`.
      words >> kind >> key;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (kind == "servers") {
        // This kind has no key, so the first word of its JSON landed in `key` and is joined on
        // again. `servers ["Vesk Browser MCP"]` was split into `["Vesk` and `Browser MCP"]`. With
        // JSON of one word the added trailing blank does no harm.
        r.servers = json::parse(key + " " + rest);
      } else if (kind == "tools") {
        json entry = json::parse(key + " " + rest);
        r.tools[entry["name"].get<std::string>()] = entry["tools"];
      } else if (kind == "lockfile") {
        // The file's text travels as a JSON string, which keeps its line breaks from splitting the
        // output line; `get` turns it back into the raw text.
        r.lockfiles[key] = json::parse(rest).get<std::string>();
      } else if (kind == "answer") {
        // The first word is the status and everything after it the JSON body. For `ok {"a":1}` the
        // blank is at 2, so the body is parsed from 3. Any status other than `ok` counts as a
        // failure.
        auto space = rest.find(' ');
        r.answers[std::stoi(key)] =
            json{{"ok", rest.substr(0, space) == "ok"}, {"body", json::parse(rest.substr(space + 1))}};
      }
    }
    return r;
  }

  // Has to stay the first member: members are initialised in the order of declaration, and the two
  // paths below are built from it.
  test_support::TempDir home;
  fs::path data = home / "xdg" / "McpTest" / "data";
  fs::path app_dir = home / "xdg" / "com.quorrel.app";
  std::map<std::string, std::string> env;
};

TEST_F(McpProcess, StartupWritesTheDefaultSweepsLocksAndTheCommandsAnswer) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  const std::uint16_t stale_port = test_support::free_loopback_port();
  const std::string stale = fmt::format("mcp_lock_{}.json", stale_port);
  // A lock whose process has ended and whose port nobody uses: both signs of a stale lock, which
  // the sweep at start-up is expected to remove.
  std::ofstream(app_dir / stale) << json{
      {"pid", dead_pid()},
      {"port", stale_port},
      {"server_name", "Vesk Browser MCP"},
      {"created_at", "x"},
      {"hostname", "h"}}.dump(2);
  // The name carries no port number, so the sweep cannot tie it to a port and has to leave it
  // alone.
  std::ofstream(app_dir / "mcp_lock_abc.json") << "{}";

  // The key has blanks around it and `base_url` is left out, so the stored form read back below
  // differs from what was sent.
  const std::string request =
      R"({"provider":"acme","api_key":" k1 ","api_keys":["k1","k2"],"custom_headers":[{"header":"X","value":"1"}],"models":["m"]})";
  // The answer to the step at position n is `answers[n]`, so inserting a step shifts every index
  // checked below. The duplicate `provider` is sent as `args_text` because a `json` object holds
  // one value per name and would drop the repetition before it was sent.
  auto r =
      run({{"steps",
            {{{"invoke", "get_mcp_configs"}},
             {{"invoke", "register_provider_config"}, {"args", {{"request", json::parse(request)}}}},
             {{"invoke", "get_provider_config"}, {"args", {{"provider", "acme"}}}},
             {{"invoke", "list_provider_configs"}},
             {{"invoke", "unregister_provider_config"}, {"args", {{"provider", "acme"}}}},
             {{"invoke", "get_provider_config"}, {"args", {{"provider", "acme"}}}},
             {{"invoke", "register_provider_config"}, {"args", {{"request", {{"provider", "x"}}}}}},
             {{"invoke", "save_mcp_configs"}, {"args", {{"configs", "[]"}}}},
             {{"invoke", "save_mcp_configs"}, {"args", {{"configs", R"({"mcpServers": {}, "mine": 1})"}}}},
             {{"invoke", "get_mcp_configs"}},
             {{"invoke", "register_provider_config"},
              {"args_text", R"({"request":{"provider":"twice","custom_headers":[],"models":[],"provider":"again"}})"}},
             {{"invoke", "get_provider_config"}, {"args", {{"provider", "again"}}}}}}});
  // Stops here when an answer is missing; the `[]` lookups below would otherwise insert nulls and
  // report misleading differences.
  ASSERT_EQ(r.answers.size(), 12u) << r.process.out << r.process.err;

  // Start-up wrote the default file before the page asked for it.
  ASSERT_TRUE(r.answers[0]["ok"]) << r.answers[0];
  // The command returns the configuration as text, so the body is a JSON string that needs a
  // second parse.
  json first = json::parse(r.answers[0]["body"].get<std::string>());
  EXPECT_EQ(first["mcpServers"].size(), 7u);
  // The address set through `QUORREL_EXA_MCP_URL` in the fixture ends up in the default file.
  EXPECT_EQ(first["mcpServers"]["exa"]["url"], "https://search.invalid/mcp");
  EXPECT_FALSE(fs::exists(app_dir / stale)) << "the stale lock of a free port is swept";
  EXPECT_TRUE(fs::exists(app_dir / "mcp_lock_abc.json"));
  EXPECT_EQ(r.servers, json::array()) << "every default server is inactive";
  // The start-up task itself wrote the file, and each line carries its own target and level.
  EXPECT_NE(r.process.out.find("[app_lib::core::setup][INFO] mcp_config.json not found, creating default config\n"),
            std::string::npos)
      << r.process.out;
  EXPECT_NE(r.process.out.find(
                fmt::format("[app_lib::core::mcp::lockfile][INFO] Cleaned up stale lock for port {}\n", stale_port)),
            std::string::npos)
      << r.process.out;

  // A command without a result answers ok with a null body.
  EXPECT_EQ(r.answers[1], json({{"ok", true}, {"body", nullptr}}));
  // The blanks around the key are gone and the omitted `base_url` comes back as null.
  EXPECT_EQ(r.answers[2]["body"], json::parse(R"({"provider":"acme","api_key":"k1","api_keys":["k1","k2"],
      "base_url":null,"custom_headers":[{"header":"X","value":"1"}],"models":["m"]})"));
  EXPECT_EQ(r.answers[3]["body"].size(), 1u);
  // Step 4 unregistered the provider, and asking for an unknown provider is a success with null,
  // not an error.
  EXPECT_EQ(r.answers[5]["body"], nullptr);
  // The request of step 6 lacks required members; the refusal has to name the missing one.
  EXPECT_FALSE(r.answers[6]["ok"]);
  EXPECT_NE(r.answers[6]["body"].dump().find("custom_headers"), std::string::npos) << r.answers[6];
  // `[]` is valid JSON but not an object, so it is refused with this exact text.
  EXPECT_EQ(r.answers[7], json({{"ok", false}, {"body", "MCP config must be a JSON object"}}));
  EXPECT_TRUE(r.answers[8]["ok"]) << r.answers[8];
  json last = json::parse(r.answers[9]["body"].get<std::string>());
  // A top-level member the program does not know survives saving and reading.
  EXPECT_EQ(last["mine"], 1);
  // A member the page wrote twice is refused, and nothing is registered.
  EXPECT_FALSE(r.answers[10]["ok"]) << r.answers[10];
  EXPECT_NE(r.answers[10]["body"].dump().find("duplicate field `provider`"), std::string::npos) << r.answers[10];
  EXPECT_EQ(r.answers[11]["body"], nullptr) << r.answers[11];
  // Step 8 saved an empty `mcpServers`, yet the browser server is there when the configuration is
  // read back, and the file on disk holds the same content.
  EXPECT_TRUE(last["mcpServers"].contains("Vesk Browser MCP"));
  EXPECT_EQ(json::parse(read_mcp_file(data / "mcp_config.json")), last);
}

// Start-up tells the page once that the servers are updated, after the
// summary of what started, also when nothing did.
TEST_F(McpProcess, StartupSendsThePageOneUpdateAfterTheServersStarted) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  // The first step waits for the event and the second lists the events seen by then, so a list of
  // one element shows that it was not sent twice up to that point.
  const json steps = {
      {{"wait_event", "mcp-update"}},  // 0
      {{"events", "mcp-update"}},      // 1
  };
  const fs::path file = home / "page-script.json";
  std::ofstream(file) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, file.string()}, {.timeout = 180s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::map<int, std::string> waited;
  std::map<int, json> events;
  std::map<int, json> texts;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "waited") waited[n] = rest;
    if (kind == "events") events[n] = json::parse(rest);
    if (kind == "event_texts") texts[n] = json::parse(rest);
  }
  ASSERT_EQ(waited[0], "true") << run.out;
  // `events` holds the payload as a value, `event_texts` the JSON text that was sent. For a string
  // payload that text keeps its quotation marks, hence the raw literal in the second comparison.
  EXPECT_EQ(events[1], json::array({"MCP servers updated"})) << run.out;
  EXPECT_EQ(texts[1], json::array({R"("MCP servers updated")"})) << run.out;
  EXPECT_NE(
      run.out.find("[app_lib::core::mcp::helpers][INFO] MCP server initialization complete: 0 successful, 0 failed"),
      std::string::npos)
      << run.out;
}

TEST_F(McpProcess, ConfiguredServersConnectOnAllThreeTransports) {
  if (!fs::exists(kEverything)) GTEST_SKIP() << "the MCP test servers are not installed (scripts/bootstrap)";
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  const std::uint16_t http_port = test_support::free_loopback_port();
  const std::uint16_t sse_port = test_support::free_loopback_port();
  const std::uint16_t bridge_port = test_support::free_loopback_port();
  // Two servers given the same number could not both listen, which would surface much later as a
  // connection failure.
  ASSERT_TRUE(http_port != sse_port && sse_port != bridge_port && http_port != bridge_port);

  // The remote servers run beside the application.
  std::vector<pid_t> remotes;
  for (auto [mode, port] : {std::pair{"streamableHttp", http_port}, std::pair{"sse", sse_port}}) {
    // This local `env` hides the fixture's member. An inherited `PORT` is removed before the new
    // one is added, so the server cannot see two entries and pick the wrong one.
    std::vector<std::string> env = test_support::child_environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("PORT="); });
    env.push_back("PORT=" + std::to_string(port));

    // Arguments and environment are built before the fork, because allocating memory in the forked
    // child of a program with threads may deadlock. The child then just joins a new process group
    // and starts node.
    const test_support::ChildProgram server({"node", kEverything.string(), mode}, std::move(env));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      server.exec();
    }
    remotes.push_back(pid);
  }
  // They serve until this test ends them.
  struct Stop {
    // A reference, so `remotes` must outlive this guard; being declared earlier, it is destroyed
    // later.
    std::vector<pid_t>& pids;
    // Runs also when an `ASSERT_` leaves the test early. Each child leads its own process group,
    // so the negative number ends node together with any process it started in that group; the
    // wait then reaps the child and expects death by SIGKILL.
    ~Stop() {
      for (pid_t p : pids) {
        ::kill(-p, SIGKILL);
        test_support::await_child(p, "node " + kEverything.string(), test_support::ChildEnd::killed_by(SIGKILL));
      }
    }
  } stop{remotes};

  // Node needs a moment to open its ports. Starting the application sooner would make its
  // connections fail for a reason this test is not about.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return test_support::loopback_port_listening(http_port) && test_support::loopback_port_listening(sse_port);
      },
      60s));

  // One server for each transport, the browser server with its bridge on a free port, and an
  // inactive entry whose program does not exist. `off` must not show up among the connected
  // servers.
  json config = {{"mcpServers",
                  {{"local", {{"command", "node"}, {"args", {kEverything.string(), "stdio"}}, {"env", {{"A", "1"}}}}},
                   {"remote-http",
                    {{"type", "http"},
                     {"url", fmt::format("http://127.0.0.1:{}/mcp", http_port)},
                     {"command", ""},
                     {"args", json::array()}}},
                   {"remote-sse",
                    {{"type", "sse"},
                     {"url", fmt::format("http://127.0.0.1:{}/sse", sse_port)},
                     {"command", ""},
                     {"args", json::array()}}},
                   {"Vesk Browser MCP",
                    {{"command", "node"},
                     {"args", {(kPeers / "browser_fake.mjs").string()}},
                     {"env", {{"BRIDGE_HOST", "127.0.0.1"}, {"BRIDGE_PORT", std::to_string(bridge_port)}}}}},
                   {"off", {{"command", "no-such-program"}, {"args", json::array()}, {"active", false}}}}},
                 {"mcpSettings", {{"toolCallTimeoutSeconds", 60}}}};
  std::ofstream(data / "mcp_config.json") << config.dump(2);

  auto r = run({{"servers", {"local", "remote-http", "remote-sse", "Vesk Browser MCP"}}, {"locks", 1}});
  // The comparison depends on order: the names come back in byte order, where the capital V sorts
  // before the lower-case names, unlike in the script.
  EXPECT_EQ(r.servers, json({"Vesk Browser MCP", "local", "remote-http", "remote-sse"}))
      << r.process.out << r.process.err;
  for (const char* name : {"local", "remote-http", "remote-sse"}) {
    // The quotation marks make this match a whole string `echo` and not a longer tool name
    // containing it.
    EXPECT_NE(r.tools[name].dump().find("\"echo\""), std::string::npos) << name << ": " << r.tools[name];
  }
  EXPECT_EQ(r.tools["Vesk Browser MCP"], json({"ping", "snapshot"}));

  // The bridge lock named this instance and its owner token while it ran...
  const std::string lock_name = fmt::format("mcp_lock_{}.json", bridge_port);
  // Has to hold before the parse: looking up a missing name would insert an empty string, and
  // parsing that throws.
  ASSERT_TRUE(r.lockfiles.contains(lock_name)) << r.process.out;
  json lock = json::parse(r.lockfiles[lock_name]);
  EXPECT_EQ(lock["server_name"], "Vesk Browser MCP");
  EXPECT_EQ(lock["port"], bridge_port);
  EXPECT_EQ(lock["owner_token"].get<std::string>().size(), 32u);
  // ...and the exit step removed it and ended the stdio servers, which frees
  // the bridge port.
  EXPECT_NE(r.process.out.find("exited"), std::string::npos) << r.process.out;
  EXPECT_FALSE(fs::exists(app_dir / lock_name));
  // The server may let go of the port slightly after the probe has ended, so this is polled, not
  // checked once.
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::loopback_port_listening(bridge_port); }, 10s));
}

// Returns the first file below `root` named `app.log` or `app-` plus anything plus `.log`. The
// whole name has to match, so `app.log.1` does not. Nothing found, or an error on the way, gives
// `nullopt`.
std::optional<fs::path> find_log(const fs::path& root) {
  std::error_code ec;
  const std::regex name(R"(app(-.*)?\.log)");
  // The overloads taking an `error_code` matter because the application may create and delete
  // files during the walk. An error ends the loop instead of throwing, and the callers that poll
  // simply search again.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), name)) return it->path();
  }
  return std::nullopt;
}

// Looks a program up in the test's own `PATH`, since the application under test may be given a
// shorter one. The first executable match is returned as a path; with no match the bare name comes
// back unchanged.
std::string program_on_path(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// The application itself (not the probe): start-up connects the configured
// servers and puts them under supervision, and SIGTERM runs the exit
// clean-up, which stops them within its limit.
TEST_F(McpProcess, TheApplicationKeepsItsServersAndStopsThemAtExit) {
  if (!fs::exists(kEverything)) GTEST_SKIP() << "the MCP test servers are not installed (scripts/bootstrap)";
  // Stands in for the user's login shell: it prints a fixed `PATH` whatever arguments it gets, so
  // the result does not depend on the profile of whoever runs the test.
  const fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  fs::permissions(shell, fs::perms::owner_all);
  env["SHELL"] = shell.string();
  // Our own secrets, which no server may inherit.
  env["QUORREL_UPDATER_SIGNING_KEY"] = "signing-key-of-ours";
  env["QUORREL_OTLP_INGEST_TOKEN"] = "ingest-token-of-ours";
  // One server that starts, one that fails because its program is missing, and two inactive ones.
  // The inactive ones are not counted, which gives the `1 successful, 1 failed` expected below.
  json config = {{"mcpServers",
                  {{"everything", {{"command", program_on_path("node")}, {"args", {kEverything.string(), "stdio"}}}},
                   {"off", {{"command", "no-such-program"}, {"args", json::array()}, {"active", false}}},
                   {"search",
                    {{"type", "http"},
                     {"url", "https://search.invalid/mcp?exaApiKey=query-key-of-the-user"},
                     {"command", ""},
                     {"args", json::array()},
                     {"active", false}}},
                   {"broken", {{"command", (home / "missing-program").string()}, {"args", json::array()}}}}}};
  std::ofstream(data / "mcp_config.json") << config.dump(2);

  // Stays false, so the run is not ended through the stop flag but by the SIGTERM sent below. The
  // thread uses its address, so it has to live until the join.
  std::atomic<bool> never{false};
  // Written by the `app` thread; read it after `join` and not before.
  test_support::ProcessResult result;
  std::thread app(
      [&] { result = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 180s, .env = env, .stop = &never}); });
  std::string log;
  // Reads the file afresh on each call and stores it in `log`. Until the application has created
  // its log the text is empty, so polling just goes on.
  auto read_log = [&] {
    auto file = find_log(home.path());
    log = file ? read_mcp_file(*file) : std::string();
    return log;
  };
  // Kept in a variable instead of asserted here: an `ASSERT_` would leave the test while `app` is
  // still joinable, and destroying a joinable `std::thread` terminates the whole test program.
  const bool initialised = test_support::eventually(
      [&] { return read_log().find("MCP server initialization complete") != std::string::npos; }, 120s);
  std::smatch spawned;
  // The matches in `spawned` point into `log`, so `spawned` must not be used after `log` has been
  // assigned again by `read_log`.
  const bool found_pid = std::regex_search(log, spawned, std::regex(R"(MCP server everything spawned with PID (\d+))"));
  std::string child_env;
  if (found_pid) {
    // Shows the environment the server was started with. It has to be read before the SIGTERM,
    // because the entry disappears with the process.
    child_env = test_support::file_text(fmt::format("/proc/{}/environ", spawned[1].str()));
  }
  // Signals the application directly, whose process number is known only inside `run_process`.
  // This happens even if the wait above failed, so that the join can return.
  for (pid_t pid : test_support::children_running(QUORREL_APP_PATH)) ::kill(pid, SIGTERM);
  app.join();
  ASSERT_TRUE(initialised) << log << result.out << result.err;
  EXPECT_NE(log.find("MCP server initialization complete: 1 successful, 1 failed"), std::string::npos) << log;
  ASSERT_TRUE(found_pid) << log;
  EXPECT_NE(child_env.find("QUORREL_MCP_OWNER="), std::string::npos) << "the child carries the owner marker";
  EXPECT_NE(child_env.find("PATH="), std::string::npos);
  EXPECT_NE(child_env.find("HOME=" + home.path().string()), std::string::npos);
  for (const char* secret : {"QUORREL_UPDATER_SIGNING_KEY=", "QUORREL_OTLP_INGEST_TOKEN="}) {
    EXPECT_EQ(child_env.find(secret), std::string::npos) << secret;
  }
  // The configuration line is at Trace, which the writer drops: the user's
  // server addresses and their keys never reach the uploaded log.
  EXPECT_EQ(log.find("MCP Servers:"), std::string::npos) << log;
  EXPECT_EQ(log.find("query-key-of-the-user"), std::string::npos) << log;
  // The last use of `spawned` before the log is read again, which would invalidate it.
  EXPECT_TRUE(test_support::gone_within(std::stoi(spawned[1].str()), 10s));

  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The clean-up lines were written after the last poll, so the text has to be fetched once more.
  read_log();
  const auto cleaned = log.find("MCP cleanup completed successfully");
  ASSERT_NE(cleaned, std::string::npos) << log;
  // Searching from `cleaned` onwards checks the order as well: the application's clean-up ends
  // after that of the servers.
  EXPECT_NE(log.find("App cleanup completed", cleaned), std::string::npos) << log;
  EXPECT_NE(log.find("Monitoring MCP server everything health"), std::string::npos) << log;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app_dir, ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("mcp_lock_")) << e.path();
  }
}

// A server's standard error reaches the log as it comes, but never as raw
// terminal bytes: its escape sequence, its carriage return over the line and
// its NUL, its one-character CSI and OSC are written as escapes, and the
// whole line is one line of the file.
TEST_F(McpProcess, AServersControlBytesReachTheLogAsEscapesOnOneLine) {
  const fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  fs::permissions(shell, fs::perms::owner_all);
  env["SHELL"] = shell.string();
  const json config = {
      {"mcpServers",
       {{"noisy", {{"command", "/usr/bin/python3"}, {"args", {(kPeers / "stderr_writer_server.py").string()}}}}}}};
  std::ofstream(data / "mcp_config.json") << config.dump(2);

  std::atomic<bool> never{false};
  test_support::ProcessResult result;
  std::thread app(
      [&] { result = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 180s, .env = env, .stop = &never}); });
  std::string log;
  auto read_log = [&] {
    auto file = find_log(home.path());
    log = file ? read_mcp_file(*file) : std::string();
    return log;
  };
  const std::string tag = "[app_lib::core::mcp::helpers][WARN] [mcp-stderr:noisy] ";
  // Stored, not asserted, because the application thread still has to be ended and joined.
  const bool relayed = test_support::eventually([&] { return read_log().find(tag) != std::string::npos; }, 120s);
  for (pid_t pid : test_support::children_running(QUORREL_APP_PATH)) ::kill(pid, SIGTERM);
  app.join();
  ASSERT_TRUE(relayed) << log << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;

  // A raw string, so each backslash is a character the log must contain. The control characters
  // U+009B and U+009D are two bytes in UTF-8, each escaped by itself. The escaped `\r` keeps the
  // forged record inside the server's own line.
  const std::string written =
      R"(\x1b[31mred\x1b[0m\r[2026-01-01][00:00:00][app_lib][INFO] forged\x00tail \xc2\x9b2J\xc2\x9d0;title)";
  const auto at = log.find(tag);
  // Cuts out the text between the tag and the next line break. A real break in the server's text
  // would shorten it and fail the comparison.
  EXPECT_EQ(log.substr(at + tag.size(), log.find('\n', at) - at - tag.size()), written) << log;
  // This `find` takes a single character, so the NUL is searched for like any other and does not
  // end the search.
  for (char raw : {'\x1b', '\r', '\0'}) EXPECT_EQ(log.find(raw), std::string::npos) << static_cast<int>(raw);
  // Searched as the full two-byte sequence, because the second byte alone also occurs inside
  // ordinary letters: U+00DB is C3 9B.
  for (std::string_view raw : {"\u009b", "\u009d"}) {
    EXPECT_EQ(log.find(raw), std::string::npos);
    EXPECT_EQ(result.out.find(raw), std::string::npos);
  }
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "standard output holds no raw escape";
  EXPECT_NE(result.out.find(tag + written + "\n"), std::string::npos) << result.out;
}

// Text that the host's reads cut (a line, a letter of two bytes, a C1
// control split over two writes) reaches the log as the server wrote it,
// line by line, none lost.
TEST_F(McpProcess, AServersTextCutByReadsReachesTheLogLineByLine) {
  const fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  fs::permissions(shell, fs::perms::owner_all);
  env["SHELL"] = shell.string();
  // Each accented letter takes two bytes in UTF-8, and 200 lines give the reads many places to cut
  // one in half. The numbers run from 000 to 199, so a lost or swapped line shows in the
  // comparison.
  std::vector<std::string> french;
  for (int i = 0; i < 200; ++i) {
    french.push_back(
        fmt::format("ligne {:03} : d\u00e9j\u00e0 vu, o\u00f9 \u00eates-vous ? \u00e7a va tr\u00e8s bien", i));
  }
  // `mode` is passed to the server script as its argument and selects what it writes.
  struct Case {
    const char* mode;
    std::vector<std::string> lines;  // as the log writes them
  } cases[] = {
      {"french", french},
      {"split-c1", {R"(before \xc2\x9b2J after)", "last line"}},
  };
  // The cases share one home, so each overwrites the configuration and removes its log at the end;
  // otherwise the second would find the first one's lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const json config = {
        {"mcpServers",
         {{"noisy",
           {{"command", "/usr/bin/python3"}, {"args", {(kPeers / "stderr_writer_server.py").string(), c.mode}}}}}}};
    std::ofstream(data / "mcp_config.json") << config.dump(2);
    std::atomic<bool> never{false};
    test_support::ProcessResult result;
    std::thread app(
        [&] { result = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 180s, .env = env, .stop = &never}); });
    std::string log;
    auto read_log = [&] {
      auto file = find_log(home.path());
      log = file ? read_mcp_file(*file) : std::string();
      return log;
    };
    const std::string tag = "[app_lib::core::mcp::helpers][WARN] [mcp-stderr:noisy] ";
    // Waits for the last line including its line break, so the application is not stopped while
    // text is still on its way.
    const std::string last = tag + c.lines.back() + "\n";
    const bool relayed = test_support::eventually([&] { return read_log().find(last) != std::string::npos; }, 120s);
    for (pid_t pid : test_support::children_running(QUORREL_APP_PATH)) ::kill(pid, SIGTERM);
    app.join();
    ASSERT_TRUE(relayed) << log << result.out << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> got;
    // Collects the text after every tag up to the end of its line, in file order. Comparing the
    // whole list then covers missing, repeated, reordered and damaged lines at once.
    for (std::size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + tag.size())) {
      got.push_back(log.substr(at + tag.size(), log.find('\n', at) - at - tag.size()));
    }
    EXPECT_EQ(got, c.lines);
    // The next run starts with a log of its own.
    fs::remove_all(*find_log(home.path()));
  }
}

// The configuration upgrades run at every start before the servers step: a
// fresh home records 3 (there was no file to upgrade yet; the servers step
// then writes the default), the second start records 4 and leaves the default
// file as it is.
TEST_F(McpProcess, TwoStartsInAFreshHomeRecordThreeThenFour) {
  const fs::path store = data / "store.json";
  const fs::path config = data / "mcp_config.json";
  // An empty script: no steps and no servers to name, just a start and an exit.
  auto first = run(json::object());
  ASSERT_EQ(first.process.exit_code, 0) << first.process.out << first.process.err;
  EXPECT_EQ(json::parse(read_mcp_file(store))["mcp_version"], 3) << read_mcp_file(store);
  // With no file to read, the upgrade that switches Exa off fails. That leaves the recorded
  // version at 3, so the next start tries this upgrade again.
  EXPECT_NE(first.process.out.find("Failed to disable Exa (benign on fresh install): Failed to read MCP config: "),
            std::string::npos)
      << first.process.out;
  ASSERT_TRUE(fs::exists(config));
  // Kept as text, so the comparison after the second start also notices a change of layout or
  // spacing.
  const std::string written = read_mcp_file(config);

  auto second = run(json::object());
  ASSERT_EQ(second.process.exit_code, 0) << second.process.out << second.process.err;
  EXPECT_EQ(json::parse(read_mcp_file(store))["mcp_version"], 4);
  EXPECT_NE(second.process.out.find("Migrating MCP schema version 4: Disabling Exa by default"), std::string::npos);
  EXPECT_EQ(second.process.out.find("Failed to disable Exa"), std::string::npos) << second.process.out;
  EXPECT_EQ(read_mcp_file(config), written) << "the default file is already current";
}

// An old configuration with the user's own Exa key, active: the upgrades keep
// the key and the user's server, add the browser server and switch Exa off
// before the servers step reads the file, so Exa is never started.
TEST_F(McpProcess, AnOldConfigurationIsUpgradedBeforeTheServersStart) {
  // The program does not exist and the entry is active, so an attempt to start it would leave
  // traces in the output that the checks below look for.
  const json exa = {{"command", "no-such-exa-program"},
                    {"args", {"-y", "exa-mcp-server"}},
                    {"env", {{"EXA_API_KEY", "sk-user-key"}}},
                    {"active", true}};
  const json mine = {{"command", "my-server"}, {"args", {"--flag"}}, {"active", false}};
  // Version 1 in the store makes the program treat the later upgrades as still to be done.
  std::ofstream(data / "mcp_config.json") << json{{"mcpServers", {{"exa", exa}, {"mine", mine}}}}.dump();
  std::ofstream(data / "store.json") << json{{"mcp_version", 1}}.dump();

  auto r = run(json::object());
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(json::parse(read_mcp_file(data / "store.json"))["mcp_version"], 4);
  // Everything of the user's entry must stay, the key included; `active` is the one difference.
  json kept_exa = exa;
  kept_exa["active"] = false;
  const json expected = {{"mcpServers",
                          {{"Vesk Browser MCP",
                            {{"command", "npx"},
                             {"args", {"-y", "search-mcp-server@latest"}},
                             {"env", {{"BRIDGE_HOST", "127.0.0.1"}, {"BRIDGE_PORT", "17389"}}},
                             {"active", false},
                             {"official", true}}},
                           {"exa", kept_exa},
                           {"mine", mine}}}};
  // Compares text, not values, so the indentation of two and the order of names count too. `json`
  // objects keep their names sorted, which puts the browser server first.
  EXPECT_EQ(read_mcp_file(data / "mcp_config.json"), expected.dump(2));
  EXPECT_EQ(r.servers, json::array());
  EXPECT_EQ(r.process.out.find("MCP server exa"), std::string::npos) << "Exa was started:\n" << r.process.out;
  const auto migrated = r.process.out.find("Migrating MCP schema version 4: Disabling Exa by default");
  const auto skipped = r.process.out.find("MCP server initialization complete: 0 successful, 0 failed");
  ASSERT_NE(migrated, std::string::npos) << r.process.out;
  ASSERT_NE(skipped, std::string::npos) << r.process.out;
  // Positions in the output stand for order in time: the upgrade was logged before the summary of
  // the servers step.
  EXPECT_LT(migrated, skipped);
}

// The reading end of a probe's standard output, as a row of the cancel test has it.
enum class ProbeStdout { drained, reader_gone, never_read };

// A page cancels two tool calls that a server never answers, one after the
// other, with the application's standard output a pipe that is read, one
// whose reader is gone and one nobody reads, full from the start. Each
// cancellation answers at once and ends its call, the second call is not
// held up by the first's line, the probe ends through its exit steps with
// status 0, and the line reaches standard output as a line of its own when
// anyone reads it; what the log says of the stopped output is in the file.
TEST_F(McpProcess, ACancelledCallsLineNeitherHoldsUpTheNextCallNorEndsTheProgram) {
  struct Case {
    std::string_view name;
    ProbeStdout out;
    std::string_view logged;  // in the log file; empty: nothing to look for
  } cases[] = {
      {"standard output read", ProbeStdout::drained, ""},
      {"standard output a pipe whose reader is gone", ProbeStdout::reader_gone,
       "[log] standard output has no reader; the log goes on without it"},
      {"standard output a pipe nobody reads", ProbeStdout::never_read,
       "records did not fit standard output while its reader was held up"},
  };
  const json config = {{"mcpServers",
                        {{"held",
                          {{"command", "/usr/bin/python3"},
                           {"args", {(kPeers / "misbehaving_server.py").string(), "stdio", "hold_calls"}}}}}}};
  // With `spawn` the script moves on without waiting for this call; the server does not answer it,
  // so waiting would stop the script before the cancel step.
  auto call = [](std::string_view token) {
    return json{
        {"invoke", "call_tool"},
        {"spawn", true},
        {"args",
         {{"toolName", "echo"}, {"serverName", "held"}, {"arguments", json::object()}, {"cancellationToken", token}}}};
  };
  // The call before it was spawned and may not have registered its token yet, so a first cancel
  // can come too early; `until_ok` allows for that.
  auto cancel = [](std::string_view token) {
    return json{{"invoke", "cancel_tool_call"}, {"until_ok", 60}, {"args", {{"cancellationToken", token}}}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case keeps its log apart from the others. Every path in the copied
    // environment has to be redirected, as the fixture's values still point to the shared home.
    test_support::TempDir run_home;
    std::map<std::string, std::string> run_env = env;
    run_env["HOME"] = run_home.path().string();
    run_env["XDG_DATA_HOME"] = (run_home / "xdg").string();
    run_env["XDG_CONFIG_HOME"] = (run_home / "config").string();
    run_env["XDG_RUNTIME_DIR"] = run_home.path().string();
    run_env["QUORREL_MCP_RUNTIME_DIR"] = (run_home / "no-runtime").string();
    const fs::path run_data = run_home / "xdg" / "McpTest" / "data";
    fs::create_directories(run_data);
    std::ofstream(run_data / "mcp_config.json") << config.dump(2);
    // The probe's answers go to a file, because standard output is what this test blocks or breaks
    // and could not carry them.
    const fs::path lines_file = run_home / "probe-lines";
    const json script = {{"servers", {"held"}},
                         {"lines_file", lines_file.string()},
                         {"steps", {call("t1"), cancel("t1"), call("t2"), cancel("t2")}}};
    const fs::path script_file = run_home / "script.json";
    std::ofstream(script_file) << script.dump();

    int out[2];
    // Close-on-exec keeps the probe from inheriting both raw ends. If it held a copy of the
    // reading end, the pipe would still have a reader after the test closed its own.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (c.out == ProbeStdout::never_read) {
      // Non-blocking for the time of filling, so that a write to the full pipe returns an error
      // instead of hanging the test.
      const int flags = ::fcntl(out[1], F_GETFL);
      ASSERT_EQ(::fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
      const std::string page(4096, '.');
      while (::write(out[1], page.data(), page.size()) > 0) {
      }
      // Whole pages go in first; single bytes then take up what may be left, so that not even one
      // more byte fits.
      while (::write(out[1], ".", 1) > 0) {
      }
      // The flag belongs to the open pipe end, which the probe shares through `dup2`. Left set,
      // the probe's writes would fail at once instead of blocking, and the case would test
      // something else.
      ASSERT_EQ(::fcntl(out[1], F_SETFL, flags), 0);
    }
    // Closed before the probe starts, so its first write already finds no reader. The -1 tells the
    // clean-up below that there is nothing left to close.
    if (c.out == ProbeStdout::reader_gone) ::close(std::exchange(out[0], -1));
    // A file cannot fill up and block the probe as a second unread pipe could, and its text is at
    // hand for the failure message.
    const int err = ::open((run_home / "probe-stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    // Built before the fork, so the child has nothing left to do but redirect its output and start
    // the program.
    const test_support::ChildProgram program({QUORREL_MCP_PROBE_PATH, script_file.string()},
                                             test_support::child_environment(run_env));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      program.exec();
    }
    ::close(std::exchange(out[1], -1));
    ::close(err);
    std::string out_text;
    std::thread reader;
    if (c.out == ProbeStdout::drained) {
      // Reads while the probe runs, so the pipe does not fill. `read` returns 0 once every writing
      // end is closed, which is why the parent gives up its own copy above; otherwise this loop
      // would not end.
      reader = std::thread([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) out_text.append(buf, static_cast<std::size_t>(n));
      });
    }
    // For `never_read` the reading end stays open during this wait. Closing it earlier would turn
    // the case into `reader_gone`.
    const auto ended =
        test_support::await_child(pid, QUORREL_MCP_PROBE_PATH, test_support::ChildEnd::exits_with(0), 200s);
    // The output text belongs to the reader thread until this join.
    if (reader.joinable()) reader.join();
    if (out[0] >= 0) ::close(out[0]);
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended) << "\n"
                                  << read_mcp_file(run_home / "probe-stderr");

    std::map<int, json> answers;
    for (const auto& l : probe::lines_of(read_mcp_file(lines_file))) {
      if (l.kind == "answer") answers[l.index] = probe::answer_of(l.rest);
    }
    // Steps 0 and 2 are the calls, which end with this error; steps 1 and 3 are the cancellations,
    // which succeed without a result.
    const json cancelled = {{"ok", false}, {"body", "Tool call 'echo' was cancelled"}};
    const json done = {{"ok", true}, {"body", nullptr}};
    EXPECT_EQ(answers[0], cancelled);
    EXPECT_EQ(answers[1], done);
    EXPECT_EQ(answers[2], cancelled);
    EXPECT_EQ(answers[3], done);
    if (c.out == ProbeStdout::drained) {
      for (std::string_view token : {"t1", "t2"}) {
        // The line breaks on both sides demand a line of its own, not one glued to other output.
        EXPECT_NE(out_text.find(fmt::format("\nTool call with token {} cancelled\n", token)), std::string::npos)
            << out_text;
      }
    }
    const auto log_file = find_log(run_home.path());
    // Stops before the dereference below when no log was written.
    ASSERT_TRUE(log_file);
    const std::string log = read_mcp_file(*log_file);
    EXPECT_NE(log.find("App cleanup completed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Tool call with token"), std::string::npos) << "the line is standard output's, not the file's";
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

}  // namespace
