// The MCP host against real MCP servers (tests/fakes/mcp, installed by
// scripts/bootstrap): all three transports, the stdio runners, failing and
// silent children, and the bridge port clean-up against real processes.
#include "src/core/mcp/helpers.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/facts/child_process.h"
#include "platform/mcp/stdio.h"
#include "src/core/mcp/config_file.h"
#include "src/core/mcp/http_transport.h"
#include "src/core/mcp/lockfile.h"
#include "src/core/mcp/test_support.h"
#include "src/vesk_utils/network.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace app_lib::core::mcp::helpers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::RecordingLogger;

// The extra entries go after the inherited ones and nothing is replaced: a name that is already
// set appears twice in the list.
std::vector<std::string> our_environment(std::vector<std::string> extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// If the search finds nothing, the bare name is returned, so the start that uses it reports the
// failure.
std::string node_path() {
  auto found = platform::mcp::find_program("node", our_environment());
  return found ? found->string() : "node";
}

// A program of the test in its own process group, ended with the test.
class Background {
 public:
  // The child's program is node with the given arguments. A failed start is recorded as a test
  // failure but does not leave the constructor. The object then holds no process, and the
  // destructor has to cope with that.
  explicit Background(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    platform::facts::ChildSpec spec{
        .program = node_path(), .args = std::move(args), .env = our_environment(std::move(extra_env))};
    auto child = platform::facts::start_child(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_ = std::move(*child);
  }
  ~Background() {
    // The guard matters: with a pid of 0 the negated value would address the test's own process
    // group. The negative pid reaches the whole group, so helpers started by the child end too.
    if (child_.pid > 0) {
      ::kill(-static_cast<pid_t>(child_.pid), SIGKILL);
      // The child is reaped after the kill, so it is not left behind as a zombie.
      platform::facts::wait_child(child_.pidfd.get());
    }
  }
  std::uint32_t pid() const { return child_.pid; }
  // Signal 0 only asks whether the pid exists. It succeeds for a zombie as well, so ended() has to
  // be asked too.
  bool alive() const { return ::kill(static_cast<pid_t>(child_.pid), 0) == 0 && !ended(); }
  // A process has ended when its stat file is gone or its state is Z, an exited child that nobody
  // has reaped yet. The state letter follows the last ')' because the program name in parentheses
  // may contain spaces and parentheses itself. In "123 (node) Z" the last ')' is at index 9 and
  // the letter at 11, which is close + 2.
  bool ended() const {
    std::ifstream in(fmt::format("/proc/{}/stat", child_.pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z');
  }

 private:
  platform::facts::StartedChild child_;
};

bool listening(std::uint16_t port) { return test_support::loopback_port_listening(port); }

// The tests call the start task directly with a context of their own, so no app and no health
// monitors run beside them. The servers are real processes and the time is real, hence the
// generous limits.
class McpServers : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingLogger::instance().clear();
    auto runtime = platform::async::Runtime::create({.name = "mcp-test", .worker_threads = 2});
    ASSERT_TRUE(runtime);
    rt.emplace(std::move(*runtime));
    fs::create_directories(runtime_dir);
    ctx.data_folder = data.path();
    ctx.app_dir = app_dir.path();
    ctx.runtime_dir = runtime_dir;
    // The context shares the two maps with the test's state, so client() and pid_of() see what a
    // start has stored.
    ctx.services = state.mcp_running_services;
    ctx.pids = state.mcp_server_pids;
    ctx.initialize_limit = 60s;
  }
  // This runs even when SetUp stopped at its assertion, so the runtime may be missing. The
  // sessions are dropped while the runtime still works, because ending them and their children
  // needs it. The state is passed by value but shares the map, so clearing it through the copy is
  // enough.
  void TearDown() override {
    if (rt) {
      auto drop = [](state::AppState s) -> boost::asio::awaitable<void> {
        auto services = co_await s.mcp_running_services->lock();
        services->clear();
      };
      (void)rt->block_on(drop(state));
      rt->shutdown();
    }
  }

  // A task that failed to finish and a server that failed to start both come back as one error
  // text.
  std::expected<void, std::string> start(const std::string& name, const json& config) {
    auto r = rt->block_on(schedule_mcp_start_task(ctx, name, config));
    if (!r) return std::unexpected(r.error().message);
    return *r;
  }
  std::shared_ptr<platform::mcp::ClientSession> client(const std::string& name) {
    auto find = [](state::AppState s,
                   std::string name) -> boost::asio::awaitable<std::shared_ptr<platform::mcp::ClientSession>> {
      auto services = co_await s.mcp_running_services->lock();
      auto it = services->find(name);
      if (it == services->end()) co_return nullptr;
      // The cast is unchecked. It holds because the sessions in this fixture's map come from the
      // real start, which stores a ToolkitSession.
      co_return std::static_pointer_cast<ToolkitSession>(it->second.session)->client();
    };
    return *rt->block_on(find(state, name));
  }
  // A missing session and a failed listing both give an empty list, so a test that looks for a
  // tool name fails in either case.
  std::vector<std::string> tool_names(const std::string& name) {
    auto session = client(name);
    if (!session) return {};
    auto tools = rt->block_on(session->list_all_tools());
    std::vector<std::string> out;
    if (!tools || !*tools) return out;
    for (const auto& t : **tools) out.push_back(t.value("name", ""));
    return out;
  }
  // Failures are returned as text, so a comparison with the expected answer fails and shows the
  // reason. The text parts of the content are joined, and parts without text add nothing.
  std::string call_text(const std::string& name, const std::string& tool, json args) {
    auto session = client(name);
    if (!session) return "no session";
    auto r = rt->block_on(session->call_tool(tool, std::move(args)));
    if (!r) return "join failed";
    if (!*r) return "error: " + r->error().text();
    std::string out;
    for (const auto& c : (**r)["content"]) out += c.value("text", "");
    return out;
  }
  std::optional<std::uint32_t> pid_of(const std::string& name) {
    auto find = [](state::AppState s, std::string name) -> boost::asio::awaitable<std::optional<std::uint32_t>> {
      auto pids = co_await s.mcp_server_pids->lock();
      auto it = pids->find(name);
      if (it == pids->end()) co_return std::nullopt;
      co_return it->second;
    };
    return *rt->block_on(find(state, name));
  }
  // This removes the session and leaves the recorded pid in its map. Giving up the session is what
  // ends the server.
  void drop(const std::string& name) {
    auto erase = [](state::AppState s, std::string name) -> boost::asio::awaitable<void> {
      auto services = co_await s.mcp_running_services->lock();
      services->erase(name);
    };
    (void)rt->block_on(erase(state, name));
  }
  // The script must be executable, since it is started as a program through its first line.
  void write_script(const std::string& file, const std::string& body) {
    test::write_all(runtime_dir / file, "#!/bin/sh\n" + body);
    ::chmod((runtime_dir / file).c_str(), 0755);
  }

  test_support::TempDir data, app_dir, tmp;
  // Built from tmp, so it has to be declared after it.
  fs::path runtime_dir = tmp / "runtime";
  state::AppState state = state::AppState::create();
  std::optional<platform::async::Runtime> rt;
  StartContext ctx;
};

TEST_F(McpServers, StdioServerGetsItsEnvironmentAndTheOwnerMark) {
  QUORREL_REQUIRE_MCP_PEERS();
  // The 5 among the arguments and the 3 in the environment are not strings. They must not stop the
  // start, and the variable with the number must not reach the server.
  auto started = start("everything", {{"command", node_path()},
                                      {"args", {test::everything_js().string(), "stdio", 5}},
                                      {"env", {{"MY_SETTING", "on"}, {"IGNORED", 3}}}});
  ASSERT_TRUE(started) << started.error();
  // The tool answers with the server's whole environment as JSON text, which is searched as text
  // here.
  const std::string env = call_text("everything", "get-env", json::object());
  EXPECT_NE(env.find("\"MY_SETTING\": \"on\""), std::string::npos) << env;
  EXPECT_EQ(env.find("IGNORED"), std::string::npos);
  // The mark is this instance's owner token. The port clean-up compares such a mark with the token
  // in a lock file to recognise a leftover.
  EXPECT_NE(env.find(fmt::format("\"QUORREL_MCP_OWNER\": \"{}\"", lockfile::owner_token())), std::string::npos);
  auto tools = tool_names("everything");
  EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end());
  EXPECT_EQ(call_text("everything", "echo", {{"message", "hi"}}), "Echo: hi");
  // What the server wrote to standard error during the handshake is logged after it.
  EXPECT_TRUE(test_support::eventually(
      [] { return !RecordingLogger::instance().lines(log::Level::warn, "[mcp-stderr:everything] ").empty(); }));
  for (const auto& line : RecordingLogger::instance().lines(log::Level::warn, "[mcp-stderr:everything] ")) {
    EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos);
  }
  EXPECT_FALSE(
      RecordingLogger::instance().lines(log::Level::info, "MCP server everything tools/list verified").empty());
  ASSERT_TRUE(pid_of("everything"));
}

// What a server inherits is ours without our own secrets; the entry's own
// variables still arrive and still win over what is inherited.
TEST_F(McpServers, AStdioServerInheritsNoneOfOurSecrets) {
  QUORREL_REQUIRE_MCP_PEERS();
  // These values are put into the test's own environment until the test ends, so the server would
  // inherit each of them if nothing were held back.
  test_support::EnvOverride secrets;
  secrets.set("QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours")
      .set("QUORREL_OTLP_INGEST_TOKEN", "ingest-token-of-ours")
      .set("HOME", (tmp / "home").string())
      .set("MY_OVERRIDDEN", "inherited");
  auto started = start("everything", {{"command", node_path()},
                                      {"args", {test::everything_js().string(), "stdio", 5}},
                                      {"env", {{"MY_SETTING", "on"}, {"MY_OVERRIDDEN", "from-entry"}}}});
  ASSERT_TRUE(started) << started.error();
  // Text that is not JSON gives a value that is not an object instead of an exception, and the
  // next check then shows what the tool really answered.
  const json env = json::parse(call_text("everything", "get-env", json::object()), nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(env.is_object()) << call_text("everything", "get-env", json::object());
  EXPECT_FALSE(env.contains("QUORREL_UPDATER_SIGNING_KEY")) << env.dump();
  EXPECT_FALSE(env.contains("QUORREL_OTLP_INGEST_TOKEN")) << env.dump();
  // PATH and HOME show that the rest is still passed on. A start that cleared the whole
  // environment would pass the two checks above and fail here.
  EXPECT_EQ(env.value("PATH", ""), std::getenv("PATH"));
  EXPECT_EQ(env.value("HOME", ""), (tmp / "home").string());
  EXPECT_EQ(env.value("MY_SETTING", ""), "on");
  EXPECT_EQ(env.value("MY_OVERRIDDEN", ""), "from-entry");
}

TEST_F(McpServers, ReleasingAStdioServerEndsItsWholeProcessGroup) {
  QUORREL_REQUIRE_MCP_PEERS();
  // A launcher in front of the server, as npx is: the group holds both.
  write_script("launcher", fmt::format("\"{}\" \"{}\" stdio\n", node_path(), test::everything_js().string()));
  // The launcher runs node without exec, so the shell stays alive as its parent and both are in
  // the group. Ending just the recorded process would leave the server running.
  ASSERT_TRUE(start("launched", {{"command", (runtime_dir / "launcher").string()}, {"args", json::array()}}));
  // The pid is read and kept before the drop, to ask about the group afterwards.
  auto pid = pid_of("launched");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(platform::facts::group_alive(*pid));
  drop("launched");
  EXPECT_TRUE(test_support::eventually([&] { return !platform::facts::group_alive(*pid); }, 20s));
}

TEST_F(McpServers, ShippedRunnersTakeOverNpxAndUvx) {
  QUORREL_REQUIRE_MCP_PEERS();
  const std::string run_server = fmt::format("exec \"{}\" \"{}\" stdio\n", node_path(), test::everything_js().string());
  // Each script first writes its arguments, one per line, to a file beside itself. The test can
  // then see how the command was rewritten, and the start still meets a working server.
  write_script("bun", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/bun-args\"\n" + run_server);
  write_script("uv", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/uv-args\"\n" + run_server);

  ASSERT_TRUE(
      start("via-uvx", {{"command", "uvx"}, {"args", {"mcp-server-fetch"}}, {"env", {{"UV_CACHE_DIR", "/mine"}}}}));
  // "uvx X" has become "uv tool run X". The cache folder set in the entry is kept, as the next
  // check shows.
  EXPECT_EQ(test::read_all(runtime_dir / "uv-args"), "tool\nrun\nmcp-server-fetch\n");
  EXPECT_NE(call_text("via-uvx", "get-env", json::object()).find("\"UV_CACHE_DIR\": \"/mine\""), std::string::npos);

  // The uvx half has been checked by now, so a processor without AVX2 skips just the npx half.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "without AVX2 npx runs unchanged";
  ASSERT_TRUE(start("via-npx", {{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-everything"}}}));
  // "npx ..." has become "bun x ..." with the arguments unchanged and in their order, including
  // -y.
  EXPECT_EQ(test::read_all(runtime_dir / "bun-args"), "x\n-y\n@modelcontextprotocol/server-everything\n");
  const std::string env = call_text("via-npx", "get-env", json::object());
  EXPECT_NE(env.find(fmt::format("\"BUN_INSTALL\": \"{}\"", (data / ".npx").string())), std::string::npos) << env;
}

TEST_F(McpServers, StreamableHttpAndSseServersConnect) {
  QUORREL_REQUIRE_MCP_PEERS();
  const std::uint16_t http_port = test_support::free_loopback_port();
  const std::uint16_t sse_port = test_support::free_loopback_port();
  // Both ports are looked up before either server takes one, so the two lookups could return the
  // same port.
  ASSERT_NE(http_port, sse_port);
  Background http({test::everything_js().string(), "streamableHttp"}, {fmt::format("PORT={}", http_port)});
  Background sse({test::everything_js().string(), "sse"}, {fmt::format("PORT={}", sse_port)});
  // The servers open their ports some time after they start. Connecting earlier would be refused.
  ASSERT_TRUE(test_support::eventually([&] { return listening(http_port) && listening(sse_port); }, 60s));

  // The empty command and args are needed although nothing is run: an entry without a command is
  // refused for this type as well, as the first failure case below shows. The header with a space
  // in its name and the one with a number must not prevent the connection.
  auto h = start("remote-http", {{"type", "http"},
                                 {"url", fmt::format("http://127.0.0.1:{}/mcp", http_port)},
                                 {"command", ""},
                                 {"args", json::array()},
                                 {"headers", {{"X-Good", "1"}, {"Bad Name", "x"}, {"X-Number", 5}}},
                                 {"timeout", 10}});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(call_text("remote-http", "echo", {{"message", "over http"}}), "Echo: over http");
  EXPECT_GT(tool_names("remote-http").size(), 5u);

  auto s = start("remote-sse", {{"type", "sse"},
                                {"url", fmt::format("http://127.0.0.1:{}/sse", sse_port)},
                                {"command", ""},
                                {"args", json::array()}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(call_text("remote-sse", "echo", {{"message", "over sse"}}), "Echo: over sse");
  EXPECT_FALSE(RecordingLogger::instance().lines(log::Level::info, "Connected to server: ").empty());
}

TEST_F(McpServers, FilesystemServerServesItsFolder) {
  QUORREL_REQUIRE_MCP_PEERS();
  // Written before the start, in the folder that the server is given as its argument.
  test::write_all(tmp / "hello.txt", "hi");
  ASSERT_TRUE(
      start("files", {{"command", node_path()}, {"args", {test::filesystem_js().string(), tmp.path().string()}}}));
  const std::string listing = call_text("files", "list_directory", {{"path", tmp.path().string()}});
  EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
}

TEST_F(McpServers, StartFailuresAnswerTheirTexts) {
  struct Case {
    const char* name;
    json config;
    std::string error_prefix;
  };
  // The command, args and env are checked before the transport is chosen, so an http entry without
  // a command fails with the extraction text. An http entry without a url is run as a command
  // instead. For a child that ends early the error carries what it wrote to standard error. The
  // refused addresses use ports that were just found free, so nobody should be listening.
  const Case cases[] = {
      {"http-without-command",
       {{"type", "http"}, {"url", "http://127.0.0.1:1/mcp"}, {"args", json::array()}},
       "Failed to extract command args from config for http-without-command"},
      {"args-not-array",
       {{"command", "x"}, {"args", "y"}},
       "Failed to extract command args from config for args-not-array"},
      {"env-not-object",
       {{"command", "x"}, {"args", json::array()}, {"env", 1}},
       "Failed to extract command args from config for env-not-object"},
      {"missing-program",
       {{"command", "no-such-program-quorrel"}, {"args", json::array()}},
       "Failed to run command missing-program: "},
      {"http-type-without-url",
       {{"type", "http"}, {"command", "no-such-program-quorrel"}, {"args", json::array()}},
       "Failed to run command http-type-without-url: "},
      {"dies-early",
       {{"command", "sh"}, {"args", {"-c", "echo 'boom: bad flag' >&2; exit 1"}}},
       "Failed to start MCP server dies-early: boom: bad flag"},
      {"http-refused",
       {{"type", "http"},
        {"url", fmt::format("http://127.0.0.1:{}/mcp", test_support::free_loopback_port())},
        {"command", ""},
        {"args", json::array()}},
       "Failed to connect to server: "},
      {"sse-refused",
       {{"type", "sse"},
        {"url", fmt::format("http://127.0.0.1:{}/sse", test_support::free_loopback_port())},
        {"command", ""},
        {"args", json::array()}},
       "Failed to start SSE transport: "},
  };
  for (const auto& c : cases) {
    auto r = start(c.name, c.config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    // A failed start leaves no session under the name.
    EXPECT_FALSE(client(c.name)) << c.name;
  }
}

TEST_F(McpServers, ASilentChildHitsTheHandshakeBoundAndIsEnded) {
  // One second replaces the fixture's 60. The child stays silent for 600 seconds, so it is the
  // bound that ends the handshake.
  ctx.initialize_limit = 1s;
  auto r = start("silent", {{"command", "sh"}, {"args", {"-c", "echo waiting >&2; exec sleep 600"}}});
  ASSERT_FALSE(r);
  // The error carries what the child had written to standard error by then, with its line end
  // kept.
  EXPECT_EQ(r.error(), "Failed to start MCP server silent: waiting\n");
  // The pid is recorded even though the start failed. The group is checked without waiting, so the
  // child must have ended before the start answered.
  auto pid = pid_of("silent");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(platform::facts::group_alive(*pid));
}

TEST(McpHttpHeaders, OnlyValidStringHeadersAreSent) {
  // The parsed object is ordered by key, upper case first: "X-Good" comes before "x-good". Header
  // names ignore case, so the later one replaces the earlier and the value 2 remains. The bad
  // name, the number and the value with a line break are left out.
  auto headers = http_transport::headers_from_entry(
      json::parse(R"({"X-Good": "1", "Bad Name": "x", "X-Number": 5, "X-Newline": "a\nb", "Authorization": "Bearer t",
                      "x-good": "2"})"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : headers) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer t"}, {"x-good", "2"}}));
}

TEST(McpHttpHeaders, SseEndpointsResolveAgainstTheStreamAddress) {
  // A path with a leading slash replaces the whole path of the stream address. Without one, as in
  // the next check, it replaces the last segment: /a/sse with "messages" gives /a/messages.
  EXPECT_EQ(http_transport::resolve_endpoint("http://127.0.0.1:5/sse", "/message?sessionId=a"),
            "http://127.0.0.1:5/message?sessionId=a");
  EXPECT_EQ(http_transport::resolve_endpoint("http://127.0.0.1:5/a/sse", "messages"), "http://127.0.0.1:5/a/messages");
  EXPECT_EQ(http_transport::resolve_endpoint("http://127.0.0.1:5/sse", "http://127.0.0.1:5/m"), "http://127.0.0.1:5/m");
  // Host names ignore case and 443 is the default port of https, so this is the same origin. The
  // endpoint is returned as it was written, not in a normalised form.
  EXPECT_EQ(http_transport::resolve_endpoint("https://h.example/sse", "https://H.example:443/m"),
            "https://H.example:443/m");
  EXPECT_FALSE(http_transport::resolve_endpoint("http://127.0.0.1:5/sse", "file:///etc/passwd"));
}

TEST(McpHttpHeaders, AnSseEndpointOfAnotherOriginIsRefused) {
  // The entry's credentials would go wherever the endpoint names.
  const char* const other[] = {
      "https://other.example/m",  // host and scheme
      "http://127.0.0.1:6/m",     // port
      "http://localhost:5/m",     // host by another name
      "https://127.0.0.1:5/m",    // scheme
      "//evil.example:5/m",       // host, in a network-path reference
  };
  // Scheme, host and port must all match. "localhost" counts as another host even where it leads
  // to the same machine, because the names are compared and not what they resolve to.
  for (const char* endpoint : other) {
    EXPECT_FALSE(http_transport::resolve_endpoint("http://127.0.0.1:5/sse", endpoint)) << endpoint;
  }
  // The host is the same, but the step from https to http would send the requests unencrypted.
  EXPECT_FALSE(http_transport::resolve_endpoint("https://h.example/sse", "http://h.example/m"));
}

// What a server writes to its standard error, however its reads cut it, is
// its lines: blank ones dropped, a line or a sequence cut by a read joined
// again, bytes that are not UTF-8 replaced, and a line past the bound one
// record marked cut.
TEST(McpStderr, ChunksBecomeLinesWithoutBlanksAndKeepTheirText) {
  // Ten bytes past the bound: the record keeps the first kMaxStderrLineBytes, the cut mark
  // follows, and the ten are dropped.
  const std::string long_line(kMaxStderrLineBytes + 10, 'x');
  // A two-byte letter across the bound: the cut keeps it whole, or leaves it out.
  const std::string letter_at_bound = std::string(kMaxStderrLineBytes - 1, 'y') + "\u00e9" + "rest";
  struct Case {
    std::string_view name;
    // Each chunk is one read. A letter such as the bytes c3 a9 may be split between two of them,
    // so a chunk cannot be judged as UTF-8 by itself: c3 at the end of one waits for the next.
    std::vector<std::string> chunks;
    // The expected records have no line end, neither LF nor CR LF. In the last case the letter
    // would take the bytes from kMaxStderrLineBytes - 1 to one past the bound, so it is left out
    // whole and the record is one byte shorter than the bound.
    std::vector<std::string> lines;
  } cases[] = {
      {"blank lines and CR LF", {"one\n\n  \ntwo\r\nthree\n"}, {"one", "two", "three"}},
      {"only blanks", {" \t\n"}, {}},
      {"a line cut by a read", {"first half, ", "second half\nnext\n"}, {"first half, second half", "next"}},
      {"an unfinished line waits", {"no end yet"}, {}},
      {"French text cut inside a letter", {"d\xc3", "\xa9j\xc3\xa0 vu\n"}, {"d\u00e9j\u00e0 vu"}},
      {"a C1 control cut in two",
       {"a\xc2",
        "\x9b"
        "2J\n"},
       {"a\u009b2J"}},
      {"a lone bad byte hides nothing else", {"ok\n\x9b\nafter \xff end\n"}, {"ok", "\ufffd", "after \ufffd end"}},
      {"a line past the bound",
       {long_line + "\nnext\n"},
       {std::string(kMaxStderrLineBytes, 'x') + std::string(kStderrLineCut), "next"}},
      {"the bound over several reads",
       {long_line.substr(0, 3000), long_line.substr(3000), "\nnext\n"},
       {std::string(kMaxStderrLineBytes, 'x') + std::string(kStderrLineCut), "next"}},
      {"a letter across the bound",
       {letter_at_bound + "\n"},
       {std::string(kMaxStderrLineBytes - 1, 'y') + std::string(kStderrLineCut)}},
  };
  for (const auto& c : cases) {
    // A new object for each case, since it keeps the unfinished rest of a line between calls and
    // would carry it into the next case.
    StderrLines lines;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      for (auto& line : lines.feed(chunk)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

// A server's lines per minute: within the budget each line is logged; past
// it (in lines or in bytes) the rest of the minute is held back and counted
// once, when the minute ends or when a line after its end closes it.
TEST(McpStderr, EachMinuteLogsItsBudgetAndCountsTheRest) {
  using std::chrono::seconds;
  // A fixed start makes the times exact without real waiting. The hour leaves room for the instant
  // before t0 that is used further down.
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  struct Line {
    seconds at;
    std::size_t bytes;
  };
  struct Case {
    std::string_view name;
    std::vector<Line> lines;
    std::size_t logged;
    std::vector<std::uint64_t> closed_by_lines;  // the counts lines after a minute's end reported
    std::uint64_t left_at_the_end;               // what close() still counts
    std::size_t count_tasks;                     // how many times a count was asked for
  };
  // Seven lines more than the budget, all at second 1, so seven are held back.
  std::vector<Line> flood(kStderrLinesPerMinute + 7, Line{seconds(1), 32});
  std::vector<Line> next_minute = flood;
  // The minute starts with its first line, at second 1, and so ends at 61. This line belongs to
  // the next one: it is logged itself and reports the seven held before it.
  next_minute.push_back({seconds(61), 32});
  // As many 4096-byte lines as the byte budget holds, and one more. That one and the short line
  // after it are held back, which makes the 2 expected below.
  std::vector<Line> big(kStderrBytesPerMinute / 4096 + 1, Line{seconds(2), 4096});
  big.push_back({seconds(3), 10});  // fits the bytes left, but the minute is spent
  // In the last case the line at second 60 opens a new minute. The one before held nothing back,
  // so there is no count to report or to ask for.
  const std::vector<Case> cases = {
      {"within the budget",
       std::vector<Line>(kStderrLinesPerMinute, Line{seconds(5), 32}),
       kStderrLinesPerMinute,
       {},
       0,
       0},
      {"past the lines", flood, kStderrLinesPerMinute, {}, 7, 1},
      {"past the lines, then a line next minute", next_minute, kStderrLinesPerMinute + 1, {7}, 0, 1},
      {"past the bytes", big, kStderrBytesPerMinute / 4096, {}, 2, 1},
      {"a quiet minute after a full one", {{seconds(0), 32}, {seconds(59), 32}, {seconds(60), 32}}, 3, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrWindow window;
    std::size_t logged = 0, tasks = 0;
    std::vector<std::uint64_t> closed;
    for (const auto& line : c.lines) {
      const auto v = window.admit(t0 + line.at, line.bytes);
      logged += v.log ? 1 : 0;
      if (v.closed_held > 0) closed.push_back(v.closed_held);
      // The window asks for a count task once in a minute, at the first line it holds back, and
      // names the minute's end as its time. For the flood that is 1 + 60 = 61 seconds after t0.
      if (v.count_at) {
        ++tasks;
        EXPECT_EQ(*v.count_at - t0, seconds(c.lines.front().at) + kStderrWindow);
      }
    }
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(closed, c.closed_by_lines);
    EXPECT_EQ(tasks, c.count_tasks);
    // This has to come before the plain close(): it shows that a close meant for another minute
    // returns nothing and also leaves the held count in place for the next call.
    EXPECT_EQ(window.close(t0 - seconds(1)), 0u) << "a count task of another minute closes nothing";
    EXPECT_EQ(window.close(), c.left_at_the_end);
    EXPECT_EQ(window.close(), 0u) << "counted once";
  }
}

// --- Bridge port clean-up against real processes -------------------------------

constexpr const char* kListen =
    "const net=require('net');const s=net.createServer();s.listen(Number(process.env.PORT),'127.0.0.1');"
    "if(process.env.IGNORE_TERM)process.on('SIGTERM',()=>{});";

// The child exits at once through _exit, which skips the exit handlers and buffered output it
// copied from the test. Waiting for it reaps it, so the returned pid belongs to no process until
// the system uses it again.
std::uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

class PortCleanup : public McpServers {
 protected:
  // The lock is written by hand and not through create_lock_file(), so a test can choose the
  // writer's pid, start time and token and play another instance.
  void lock(std::uint32_t pid, std::optional<std::uint64_t> start_time, std::string token) {
    lockfile::McpLockFile l{.pid = pid,
                            .port = port,
                            .server_name = "Vesk Browser MCP",
                            .created_at = "x",
                            .hostname = "h",
                            .owner_token = std::move(token),
                            .owner_start_time = start_time};
    test::write_all(lockfile::get_lock_file_path(app_dir.path(), port), lockfile::lock_text(l));
  }
  // True means that a leftover was ended and false that nothing was found. An error means that the
  // port is held by a process that must be left alone.
  std::expected<bool, std::string> clean() {
    auto r = rt->block_on(kill_orphaned_mcp_process_with_app(app_dir.path(), port));
    if (!r) return std::unexpected(r.error().message);
    return *r;
  }
  std::uint16_t port = test_support::free_loopback_port();
  // The same token goes into the lock file and into the process's environment. The match of the
  // two marks the process as a leftover.
  const std::string token = "0123456789abcdef0123456789abcdef";
};

TEST_F(PortCleanup, AMarkedLeftoverOfADeadInstanceIsEnded) {
  for (bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "ignores SIGTERM" : "ends on SIGTERM");
    std::vector<std::string> env = {fmt::format("PORT={}", port), "QUORREL_MCP_OWNER=" + token};
    if (ignores_term) env.push_back("IGNORE_TERM=1");
    Background leftover({"-e", kListen}, env);
    ASSERT_TRUE(test_support::eventually([&] { return listening(port); }, 30s));
    // The writer is dead, so the invented start time has no process it could match.
    lock(dead_pid(), 12345, token);
    auto r = clean();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    // The process has not been reaped yet at this point. ended() accepts the zombie state, so the
    // check does not depend on the destructor.
    EXPECT_TRUE(leftover.ended());
    EXPECT_FALSE(fs::exists(lockfile::get_lock_file_path(app_dir.path(), port)));
    // The warning is expected just for the process that ignores SIGTERM. The log is not cleared
    // between the rounds, so the one that ends politely has to come first.
    EXPECT_EQ(RecordingLogger::instance().lines(log::Level::warn, "Process ").empty(), !ignores_term);
  }
}

TEST_F(PortCleanup, HoldersThatAreNotProvablyOursAreNeverSignalled) {
  struct Case {
    const char* name;
    bool marked;
    bool with_lock;
    bool writer_alive;
  };
  // Each case lacks one part of the proof: the mark in the environment, a lock file, or a writer
  // that is dead. All three are needed before a process is ended.
  const Case cases[] = {
      {"unmarked node", false, true, false},
      {"the process of a live instance", true, true, true},
      {"a holder without a lock", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {fmt::format("PORT={}", port)};
    if (c.marked) env.push_back("QUORREL_MCP_OWNER=" + token);
    Background holder({"-e", kListen}, env);
    ASSERT_TRUE(test_support::eventually([&] { return listening(port); }, 30s));
    // The port and the lock path are the same in each round, so a file left by the round before
    // has to go first.
    fs::remove(lockfile::get_lock_file_path(app_dir.path(), port));
    if (c.with_lock) {
      if (c.writer_alive) {
        // The test itself plays the live instance: its own pid together with its real start time.
        lock(static_cast<std::uint32_t>(::getpid()), vesk_utils::network::process_start_time(::getpid()), token);
      } else {
        lock(dead_pid(), 1, token);
      }
    }
    // The warnings are compared as a whole list, so those of the round before must be gone.
    RecordingLogger::instance().clear();
    auto r = clean();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Port {} is in use by another application 'node' (PID {}). Please close that "
                                     "application or use a different port.",
                                     port, holder.pid()));
    EXPECT_EQ(RecordingLogger::instance().lines(log::Level::warn, "Port "),
              std::vector<std::string>{
                  fmt::format("Port {} occupied by non-Vesk process 'node' (PID {})", port, holder.pid())});
    // The error alone would not prove that no signal was sent, so the holder has to be still
    // running.
    EXPECT_TRUE(holder.alive());
  }
}

TEST_F(PortCleanup, AFreePortOrAnUnseenHolderFindsNothing) {
  // With neither a holder nor a lock file the clean-up succeeds and answers false, not an error.
  auto r = clean();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

// Without the application's data folder the start-up step cannot tell a
// crashed run's locks from live servers: it starts nothing and says why at
// error level; the default file is still written.
TEST(McpStartup, WithoutAnAppDataFolderNothingStartsAndTheErrorIsLogged) {
  test_support::TempDir data;
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  // The handle is default-constructed and belongs to no app, so it has no data folder to give.
  start_mcp_at_startup(platform::desktop::AppHandle(), data.path());
  std::size_t told = 0;
  for (const auto& line : recorder.targeted_log_lines()) {
    told += line == "ERROR app_lib::core::setup Failed to get app data dir";
  }
  // Exactly one such line: the failure is neither silent nor told twice.
  EXPECT_EQ(told, 1u) << ::testing::PrintToString(recorder.targeted_log_lines());
  // Read as binary, so the file is compared with the default text byte for byte.
  std::ifstream in(config_file::path_in(data.path()), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), config_file::default_text());
}

}  // namespace
}  // namespace app_lib::core::mcp::helpers
