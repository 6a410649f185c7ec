// Tool calls and the browser-extension probe against real MCP servers
// (tests/fakes/mcp, installed by scripts/bootstrap): results passed through
// unchanged, the time-out, cancellation by token, the not-found texts and a
// server that died before the search.
#include "src/core/mcp/commands.h"

#include <signal.h>
#include <gtest/gtest.h>

#include "platform/async/sync.h"
#include "platform/mcp/stdio.h"
#include "src/core/mcp/helpers.h"
#include "src/core/mcp/test_support.h"
#include "src/core/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program. node_path() walks the array up to its closing null
// pointer.
extern char** environ;

namespace app_lib::core::mcp::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Looks node up through the program's own find_program(), handing it this process's environment as
// a list of strings. When nothing is found the bare name is returned, so the failure shows up
// later, when a server is started.
std::string node_path() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto found = platform::mcp::find_program("node", env);
  return found ? found->string() : "node";
}

// The classifiers work on message text alone, so the table pins close pairs: "os error 104" counts
// as a transport error and "os error 3" does not. "Extension NOT connected" shows that letter case
// is ignored, and a missing ping tool counts as an extension that is not connected.
TEST(McpTexts, TransportAndNotConnectedPhrases) {
  struct Case {
    const char* text;
    bool transport;
    bool not_connected;
  };
  const Case cases[] = {
      {"Transport closed: the connection to the MCP server ended", true, false},
      {"write failed: Broken pipe", true, false},
      {"IO error: os error 104", true, false},
      {"os error 3", false, false},
      {"Mcp error: -32602: invalid arguments", false, false},
      {"Extension NOT connected", false, true},
      {"the browser is not responding", false, true},
      {"Tool ping not found", false, true},
      {"browser ready", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transport_error(c.text), c.transport) << c.text;
    EXPECT_EQ(is_extension_not_connected_error(c.text), c.not_connected) << c.text;
  }
  // Zero is raised to one second rather than meaning no limit or an instant time-out.
  EXPECT_EQ(tool_call_timeout(state::McpSettings{.tool_call_timeout_seconds = 0}), 1s);
  // An image in first place gives nullopt even though a text item follows it, so the text is not
  // searched for further down the list.
  EXPECT_EQ(get_result_text(json::parse(R"({"content":[{"type":"image","data":""},{"type":"text","text":"x"}]})")),
            std::nullopt);
}

// Each test gets its own state and starts real server processes through ctx, then calls tools
// through state.
class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORREL_REQUIRE_MCP_PEERS();
    state = std::make_shared<state::AppState>(state::AppState::create());
    ctx.data_folder = data.path();
    ctx.app_dir = app_dir.path();
    ctx.runtime_dir = data / "no-runtime";
    // The start step fills the same service and pid maps that call_tool() reads from state. With
    // separate maps a started server would not be found.
    ctx.services = state->mcp_running_services;
    ctx.pids = state->mcp_server_pids;
    ctx.initialize_limit = 60s;
  }
  void TearDown() override {
    // The state is still null when SetUp() ended before creating it.
    if (!state) return;
    // The state comes in as a parameter, not a capture: a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object.
    auto drop = [](std::shared_ptr<state::AppState> s) -> boost::asio::awaitable<void> {
      auto services = co_await s->mcp_running_services->lock();
      services->clear();
    };
    (void)async_runtime().block_on(drop(state));
  }
  // Blocks until the start task has ended. The outer result tells whether the task could be
  // joined, the inner one whether the server started. A failed ASSERT here leaves only this
  // helper, so the test body goes on.
  void start(const std::string& name, const json& config) {
    auto r = async_runtime().block_on(helpers::schedule_mcp_start_task(ctx, name, config));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "join failed");
  }
  void start_everything(const std::string& name) {
    start(name, {{"command", node_path()}, {"args", {test::everything_js().string(), "stdio"}}});
  }
  // Folds the two layers into one: a failed join becomes an ordinary error text, and otherwise the
  // tool call's own result is returned as it is.
  std::expected<nlohmann::ordered_json, std::string> call(CallToolRequest request) {
    auto r = async_runtime().block_on(call_tool(state, std::move(request)));
    if (!r) return std::unexpected(std::string("join failed"));
    return *r;
  }
  // Set this while no tool call is running: the result of try_lock() is used at once, so nothing
  // else may hold the settings.
  void set_timeout(std::uint64_t secs) { (*state->mcp_settings->try_lock())->tool_call_timeout_seconds = secs; }

  // Members are destroyed in reverse order, so the folders outlive the state and the start context
  // that refer to them.
  test_support::TempDir data, app_dir;
  std::shared_ptr<state::AppState> state;
  helpers::StartContext ctx;
};

TEST_F(ToolCalls, ResultsPassThroughUnchanged) {
  start_everything("everything");
  // No server is named, so the call has to find the one that offers the tool.
  auto sum = call({.tool_name = "get-sum", .arguments = {{"a", 2}, {"b", 3}}});
  ASSERT_TRUE(sum) << sum.error();
  // The answer is an ordered_json. Dumping and parsing it again gives a plain json, so the
  // comparison does not depend on member order.
  EXPECT_EQ(json::parse(sum->dump()),
            json::parse(R"({"content":[{"type":"text","text":"The sum of 2 and 3 is 5."}]})"));

  test::write_all(data / "hello.txt", "hi");
  // The data folder is the one directory this server may read, which is why hello.txt is served
  // and /etc/hostname is refused below.
  start("files", {{"command", node_path()}, {"args", {test::filesystem_js().string(), data.path().string()}}});
  auto read = call(
      {.tool_name = "read_text_file", .server_name = "files", .arguments = {{"path", (data / "hello.txt").string()}}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(json::parse(read->dump()),
            json::parse(R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"content":"hi"}})"));
  auto refused =
      call({.tool_name = "read_text_file", .server_name = "files", .arguments = {{"path", "/etc/hostname"}}});
  ASSERT_TRUE(refused) << "a tool's own failure is a result, not an error";
  EXPECT_EQ((*refused)["isError"], true);
  EXPECT_NE((*refused)["content"][0]["text"].get<std::string>().find("denied"), std::string::npos) << *refused;
}

TEST_F(ToolCalls, ATimeOutOfZeroMeansOneSecond) {
  start_everything("everything");
  set_timeout(0);
  // The operation takes 3 seconds and the limit of 0 becomes 1, so the time-out comes first.
  auto r = call({.tool_name = "trigger-long-running-operation", .arguments = {{"duration", 3}, {"steps", 3}}});
  EXPECT_EQ(r, std::unexpected(std::string("Tool call 'trigger-long-running-operation' timed out after 1 seconds")));
}

TEST_F(ToolCalls, CancelByTokenAndATokenReused) {
  start_everything("everything");
  // Spawns the call without waiting for it. At 20 seconds the operation is still running when the
  // test cancels it.
  auto long_call = [&](std::string token) {
    return async_runtime().spawn(call_tool(state, {.tool_name = "trigger-long-running-operation",
                                                   .arguments = {{"duration", 20}, {"steps", 2}},
                                                   .cancellation_token = std::move(token)}));
  };
  // Polls until the token is in the cancel map; a lock held by someone else just counts as not
  // yet.
  auto registered = [&](const std::string& token) {
    return test_support::eventually([&] {
      auto cancels = state->mcp_tool_call_cancels->try_lock();
      return cancels && (*cancels)->contains(token);
    });
  };
  auto cancel = [&](const std::string& token) { return *async_runtime().block_on(cancel_tool_call(state, token)); };

  auto first = long_call("t1");
  // Without this wait the cancel could run before the spawned call has registered, and would
  // answer that the token is not found.
  ASSERT_TRUE(registered("t1"));
  EXPECT_TRUE(cancel("t1"));
  auto ended = async_runtime().block_on(first.join());
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, std::unexpected(std::string("Tool call 'trigger-long-running-operation' was cancelled")));
  // The ended call has taken its token out of the map, so a second cancel finds nothing.
  EXPECT_EQ(cancel("t1"), std::unexpected(std::string("Cancellation token t1 not found")));

  // The second registration of a token ends the first call; the first call's
  // end leaves the second call's registration in place, so it can be cancelled.
  auto a = long_call("t");
  ASSERT_TRUE(registered("t"));
  auto b = long_call("t");
  auto a_ended = async_runtime().block_on(a.join());
  ASSERT_TRUE(a_ended && *a_ended);
  EXPECT_EQ(**a_ended, std::unexpected(std::string("Tool call 'trigger-long-running-operation' was cancelled")));
  // Both calls used the same key. If the end of the first call erased it by name alone, the second
  // could no longer be cancelled.
  ASSERT_TRUE(registered("t"));
  EXPECT_TRUE(cancel("t"));
  auto b_ended = async_runtime().block_on(b.join());
  ASSERT_TRUE(b_ended && *b_ended);
  EXPECT_EQ(**b_ended, std::unexpected(std::string("Tool call 'trigger-long-running-operation' was cancelled")));
}

TEST_F(ToolCalls, NotFoundTexts) {
  // This must come before any server is started: an empty service map has its own text, different
  // from a tool that no running server offers.
  EXPECT_EQ(call({.tool_name = "echo"}),
            std::unexpected(std::string("Tool echo not found — no MCP servers connected")));
  start_everything("everything");
  EXPECT_EQ(call({.tool_name = "echo", .server_name = "nope"}),
            std::unexpected(std::string("Server 'nope' not found")));
  EXPECT_EQ(call({.tool_name = "nope"}), std::unexpected(std::string("Tool nope not found")));
  // Calls that fail in the search leave no cancel registration behind.
  EXPECT_TRUE((*state->mcp_tool_call_cancels->try_lock())->empty());
}

TEST_F(ToolCalls, AServerThatDiedIsReportedAndTheMonitorsWoken) {
  start_everything("x");
  const std::uint32_t pid = (*state->mcp_server_pids->try_lock())->at("x");
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // The map holds the session under a general type. The cast is unchecked and holds only as long
  // as the start step stores a ToolkitSession there.
  auto session =
      std::static_pointer_cast<helpers::ToolkitSession>((*state->mcp_running_services->try_lock())->at("x").session);
  // The kill is noticed asynchronously. A call made before the client sees the closed connection
  // could take another path than the one tested.
  ASSERT_TRUE(test_support::eventually([&] { return !session->client()->connected(); }, 20s));
  // Taken before the call, so that a wake-up sent while the call runs is not missed.
  auto woken = state->mcp_reconnect->notified();
  auto r = call({.tool_name = "y"});
  EXPECT_EQ(r, std::unexpected(std::string(
                   "MCP server(s) [x] disconnected while looking for tool 'y'. Reconnecting — please retry.")));
  EXPECT_TRUE(woken.is_notified());
}

TEST_F(ToolCalls, BrowserExtensionProbe) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool connected;
  };
  const Case cases[] = {
      {"pong", {}, true},
      {"extension not connected", {{"PING_ANSWER", "Error: extension not connected"}}, false},
      {"no ping, working snapshot", {{"NO_PING", "1"}}, true},
  };
  for (const auto& c : cases) {
    // A fresh port for each case keeps the fake clear of other listeners on the machine.
    const std::uint16_t port = test_support::free_loopback_port();
    json env = {{"BRIDGE_HOST", "127.0.0.1"}, {"BRIDGE_PORT", std::to_string(port)}};
    for (const auto& [k, v] : c.env) env[k] = v;
    // The probe is given no server name, so the fake has to run under the browser server's name.
    start("Vesk Browser MCP",
          {{"command", node_path()}, {"args", {(test::peers_dir() / "browser_fake.mjs").string()}}, {"env", env}});
    auto probed = async_runtime().block_on(check_vesk_browser_extension_connected(state));
    ASSERT_TRUE(probed);
    EXPECT_EQ(*probed, c.connected) << c.name;
    // Drops the running server so that the next case can start one under the same name. The state
    // itself stays, and clearing an empty map again at the end does no harm.
    TearDown();
  }
  // With no browser server running the probe still succeeds, with the value false rather than an
  // error.
  auto none = async_runtime().block_on(check_vesk_browser_extension_connected(state));
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace app_lib::core::mcp::commands
