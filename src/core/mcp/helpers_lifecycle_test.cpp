// Supervision and stop of the MCP servers on the toolkit's manual clock, with
// sessions the test controls (the connection itself is replaced through the
// test seam): health checks, back-off, the reconnect signal, deactivation,
// the stop's limits and force-kills, and the events the page gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/async/time.h"
#include "platform/desktop/headless.h"
#include "src/core/mcp/commands.h"
#include "src/core/mcp/helpers.h"
#include "src/core/mcp/lockfile.h"
#include "src/core/mcp/test_hooks.h"
#include "src/core/mcp/test_support.h"
#include "src/core/runtime.h"
#include "src/lib/dispatch.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::mcp::helpers {
namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace pa = platform::async;
using nlohmann::json;
using namespace std::chrono_literals;
using test::RecordingLogger;

// One server's behaviour, shared by every session the fake start makes for it.
struct Behaviour {
  std::atomic<bool> broken{false};  // listings fail as a dead connection does
  // While this is set, cancel() sleeps for an hour of the manual clock. No test moves the clock
  // that far, so a stop gets past such a server through its own limit alone.
  std::atomic<bool> cancel_hangs{false};
  std::atomic<int> lists{0};
  std::atomic<int> cancels{0};
  std::atomic<int> kills{0};
};

// The session keeps no state of its own: what it answers and counts lives in the shared Behaviour.
// A session made by a reconnect therefore goes on with the same counters, and a test can break or
// heal a server that is already running.
class FakeSession : public state::McpClientSession {
 public:
  explicit FakeSession(std::shared_ptr<Behaviour> b) : b_(std::move(b)) {}
  boost::asio::awaitable<std::expected<std::vector<json>, std::string>> list_all_tools(
      std::optional<std::chrono::milliseconds>) override {
    // The call is counted before the broken check, so failing listings count as well.
    ++b_->lists;
    if (b_->broken) co_return std::unexpected(std::string("Transport closed: the connection to the MCP server ended"));
    // The tool carries a name and nothing else. The null description and the empty inputSchema in
    // the expected texts further down are thus filled in by the code under test.
    co_return std::vector<json>{json{{"name", "echo"}}};
  }
  boost::asio::awaitable<std::expected<json, std::string>> call_tool(
      std::string, json, std::optional<std::chrono::milliseconds>) override {
    // nlohmann::json sorts the members of an object by key, so this result leaves the session with
    // "_meta" first. The empty braces make structuredContent null, which the page must still
    // receive as a member.
    co_return json{{"content", json::array()}, {"isError", false}, {"_meta", {{"k", 1}}}, {"structuredContent", {}}};
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel() override {
    ++b_->cancels;
    // Stands for a child that ignores the polite end: only the limit ends the wait.
    if (b_->cancel_hangs) co_await pa::sleep(std::chrono::hours(1));
    co_return std::expected<void, std::string>{};
  }
  // A kill is just counted. The pids in the tests' configs are invented numbers, so the handle has
  // no process to end.
  void force_kill() noexcept override { ++b_->kills; }

 private:
  std::shared_ptr<Behaviour> b_;
};

// Each test runs a real headless app with the production start, stop and commands. Two things are
// replaced: the connection, through the start hook, and time, through the manual clock. The app's
// tasks run on the runtime while the test thread moves the clock, so a test first waits until a
// task sleeps or a line is logged, and then goes on.
class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() {
    // The environment is redirected before the app is built, so the data folder it works out later
    // lies in the temporary directory.
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "xdg").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("APP_NAME", "LifecycleTest");
    // The recorder is one instance for the whole process. Lines left by an earlier test would
    // satisfy logged() at once.
    RecordingLogger::instance().clear();
    desktop::Context ctx;
    ctx.config.identifier = "com.example.lifecycle";
    ctx.config.windows = {desktop::WindowConfig{.label = "main"}};
    desktop::Builder builder;
    builder.invoke_handler(dispatch_command);
    builder.manage(state::AppState::create());
    runner = std::move(desktop::headless::Runner::start(std::move(builder), std::move(ctx)).value());
    app = runner->app();
    state = app.try_state<state::AppState>();
    // Events can arrive on another thread than the test's, hence the lock here and the copy in
    // seen_events().
    app.listen("mcp-update", [this](const desktop::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e.payload);
    });
    fs::create_directories(app.app_data_dir());
    // The hook captures this, so the destructor has to take it out again before the fixture's
    // members go.
    test_hooks::set_start([this](StartContext ctx, std::string name,
                                 json config) -> boost::asio::awaitable<std::expected<void, std::string>> {
      // Counted before the failure check: refused attempts are part of starts too.
      ++starts;
      // A refused start returns before it touches the maps, so the server stays missing, as after
      // a real failure.
      if (fail_starts) co_return std::unexpected(std::string("Failed to start MCP server " + name + ": refused"));
      auto b = behaviour(name);
      {
        // The inner scope releases the services lock before the pids lock is taken, so the two are
        // not held together. The assignment replaces a session that is already stored under the
        // same name.
        auto services = co_await ctx.services->lock();
        (*services)[name] = state::RunningServiceEnum{.kind = state::RunningServiceEnum::Kind::plain,
                                                      .session = std::make_shared<FakeSession>(b)};
      }
      // A config without "pid" stands for a server without a child process. The stop treats the
      // two kinds differently, as the force-kill test shows.
      if (config.contains("pid")) {
        auto pids = co_await ctx.pids->lock();
        (*pids)[name] = config["pid"].get<std::uint32_t>();
      }
      co_return std::expected<void, std::string>{};
    });
  }
  ~Lifecycle() override {
    // Monitors end with the stop; nothing of this test keeps running.
    auto stopping = [](std::shared_ptr<state::AppState> state) -> boost::asio::awaitable<void> {
      // The state comes in as a parameter and not as a capture, so the coroutine's own frame keeps
      // it alive across the wait for the lock.
      auto tasks = co_await state->mcp_monitor_tasks->lock();
      for (auto& [name, task] : *tasks) task.abort();
      tasks->clear();
    };
    (void)async_runtime().block_on(stopping(state));
    // This follows the abort of the monitors, because a monitor that reconnects calls the hook.
    // The app is ended after it, while the listener's mutex and event list still exist.
    test_hooks::set_start({});
    runner->app().exit(0);
    runner->wait(10s);
  }

  // The first request for a name creates its behaviour and later ones return the same object,
  // whether the test or the fake start asks first.
  std::shared_ptr<Behaviour> behaviour(const std::string& name) {
    std::lock_guard lock(mu);
    auto& b = behaviours[name];
    if (!b) b = std::make_shared<Behaviour>();
    return b;
  }
  // The start has two layers of result: the outer one tells whether the task ran to its end, the
  // inner one what the start answered. They are folded into one here.
  std::expected<void, std::string> start(const std::string& name, json config = json::object()) {
    auto r = async_runtime().block_on(start_mcp_server(app, state, name, std::move(config)));
    if (!r) return std::unexpected(std::string("join failed"));
    return *r;
  }
  bool running(const std::string& name) {
    auto look = [](std::shared_ptr<state::AppState> s, std::string n) -> boost::asio::awaitable<bool> {
      auto services = co_await s->mcp_running_services->lock();
      co_return services->contains(n);
    };
    return *async_runtime().block_on(look(state, name));
  }
  // Moves the clock once a task sleeps exactly `d` from now.
  bool advance_when_asleep(pa::Duration d) {
    // Both bounds are the same instant, so the helper also checks the length of the sleep: with 2s
    // it fails if the task sleeps for 3s. The wait has to come before the advance. If the clock
    // moved first, a task that falls asleep afterwards would get a later deadline and stay asleep.
    const auto target = clock.now() + d;
    if (!clock.wait_for_deadline(target, target)) return false;
    clock.advance(d);
    return true;
  }
  // The lines come from runtime threads, so the recorder is polled. Part of a line is enough, and
  // everything since the last clear() counts: a test that waits for the same text twice must clear
  // in between.
  bool logged(log::Level level, const std::string& line) {
    return test_support::eventually([&] { return !RecordingLogger::instance().lines(level, line).empty(); });
  }
  std::vector<json> seen_events() {
    std::lock_guard lock(mu);
    return events;
  }

  test_support::TempDir home;
  test_support::EnvOverride env;
  pa::ManualClock clock;
  // The override refers to the clock and is declared after it, so it is destroyed first. The
  // runner comes later still and is gone before either of them.
  pa::ClockOverride use_clock{clock};
  std::unique_ptr<desktop::headless::Runner> runner;
  desktop::AppHandle app;
  std::shared_ptr<state::AppState> state;
  std::atomic<int> starts{0};
  std::atomic<bool> fail_starts{false};
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Behaviour>> behaviours;  // under mu
  std::vector<json> events;                                      // under mu
};

// The delay is base * multiplier^(attempt - 1), limited to the range from 0 to max. With the
// defaults attempt 6 gives 1000 * 32 = 32000, cut to 30000. With -2.0 attempt 2 gives -2000, which
// becomes 0, while attempt 3 is positive again at 4000. A result that is not a number becomes 0,
// and one too large for 64 bits becomes the maximum.
TEST(RestartDelay, FollowsTheSettings) {
  struct Case {
    const char* name;
    std::uint64_t base, max;
    double multiplier;
    std::vector<std::uint64_t> delays;  // attempts 1, 2, ...
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"defaults", 1000, 30000, 2.0, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"constant", 700, 30000, 1.0, {700, 700, 700}},
      {"base above max", 50000, 30000, 2.0, {30000, 30000}},
      {"negative multiplier", 1000, 30000, -2.0, {1000, 0, 4000}},
      {"not a number", 1000, 30000, nan, {1000, 0}},  // anything to the power 0 is 1
      {"beyond the range", 1000, UINT64_MAX, 1e300, {1000, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    const state::McpSettings settings{
        .base_restart_delay_ms = c.base, .max_restart_delay_ms = c.max, .backoff_multiplier = c.multiplier};
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      EXPECT_EQ(restart_delay_ms(settings, static_cast<std::uint32_t>(i + 1)), c.delays[i]) << c.name << " #" << i + 1;
    }
  }
}

TEST_F(Lifecycle, ABrokenServerIsRemovedAnnouncedAndReconnectedAfterOneSecond) {
  ASSERT_TRUE(start("s", {{"pid", 4242}}));
  // The monitor is seen running before the server breaks, so the failure is met by its health
  // check.
  ASSERT_TRUE(logged(log::Level::info, "Monitoring MCP server s health"));
  behaviour("s")->broken = true;
  ASSERT_TRUE(advance_when_asleep(2s));
  // This line is also the sync point for the four checks below, which do not wait. They hold
  // because the monitor cancels the session, clears both maps and sends the event before it
  // announces the attempt.
  ASSERT_TRUE(logged(log::Level::info, "MCP server s reconnect attempt 1 in 1000ms"));
  EXPECT_FALSE(running("s"));
  EXPECT_EQ(behaviour("s")->cancels, 1);
  EXPECT_TRUE((*state->mcp_server_pids->try_lock())->empty());
  EXPECT_EQ(seen_events(), (std::vector<json>{json{{"server", "s"}}}));

  // The server must be healed before the clock moves, since the reconnect runs on another thread
  // as soon as its delay ends.
  behaviour("s")->broken = false;
  ASSERT_TRUE(advance_when_asleep(1000ms));
  ASSERT_TRUE(logged(log::Level::info, "MCP server s reconnected successfully"));
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(running("s"));
  EXPECT_TRUE(test_support::eventually([&] { return seen_events().size() == 2; }));
  EXPECT_EQ(seen_events().back(), json({{"server", "s"}}));
}

TEST_F(Lifecycle, FailedReconnectsBackOffUntilASuccessResetsTheSequence) {
  ASSERT_TRUE(start("s"));
  behaviour("s")->broken = true;
  // Set after the first start, so that one succeeds and only the reconnects are refused.
  fail_starts = true;
  ASSERT_TRUE(advance_when_asleep(2s));
  const std::uint64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  // Each round takes two sleeps: the back-off delay, which ends in a refused start, and then the
  // 2s until the next health check, which announces the following attempt.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const std::string attempt = fmt::format("MCP server s reconnect attempt {} in {}ms", i + 1, expected[i]);
    ASSERT_TRUE(logged(log::Level::info, attempt)) << attempt;
    ASSERT_TRUE(advance_when_asleep(std::chrono::milliseconds(expected[i]))) << attempt;
    ASSERT_TRUE(logged(log::Level::error, fmt::format("MCP server s reconnect attempt {} failed: ", i + 1)));
    // The next check finds it missing but still configured.
    ASSERT_TRUE(advance_when_asleep(2s));
  }
  // Attempt 8 would be 1000 * 128 = 128000 ms and is held at the maximum.
  ASSERT_TRUE(logged(log::Level::info, "MCP server s reconnect attempt 8 in 30000ms"));
  fail_starts = false;
  behaviour("s")->broken = false;
  ASSERT_TRUE(advance_when_asleep(30000ms));
  ASSERT_TRUE(logged(log::Level::info, "MCP server s reconnected successfully"));
  // Attempt 1 was already logged in the first round. Without the clear the last expectation would
  // pass on that old line.
  RecordingLogger::instance().clear();
  behaviour("s")->broken = true;
  ASSERT_TRUE(advance_when_asleep(2s));
  EXPECT_TRUE(logged(log::Level::info, "MCP server s reconnect attempt 1 in 1000ms"));
}

TEST_F(Lifecycle, DeactivatingDuringTheDelayEndsTheMonitor) {
  ASSERT_TRUE(start("s"));
  behaviour("s")->broken = true;
  ASSERT_TRUE(advance_when_asleep(2s));
  ASSERT_TRUE(logged(log::Level::info, "MCP server s reconnect attempt 1 in 1000ms"));
  // The monitor has already removed the broken service, so the command answers an error. It still
  // takes effect: when the delay ends, the monitor stops instead of starting the server again.
  auto answer = async_runtime().block_on(commands::deactivate_mcp_server(app, state, "s"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(std::string("Server s not found")));
  ASSERT_TRUE(advance_when_asleep(1000ms));
  EXPECT_TRUE(logged(log::Level::info, "MCP server s was deactivated, stopping monitor"));
  EXPECT_EQ(starts, 1);
  // With no sleeper left the monitor has really ended, and is not waiting for another check.
  EXPECT_TRUE(test_support::eventually([&] { return clock.sleepers() == 0; }));
}

TEST_F(Lifecycle, TheReconnectSignalWakesAWaitingMonitorAtOnce) {
  ASSERT_TRUE(start("s"));
  const auto target = clock.now() + 2s;
  // The monitor has to be waiting before the signal is sent, as a signal sent earlier could pass
  // it by.
  ASSERT_TRUE(clock.wait_for_deadline(target, target).has_value());
  const int before = behaviour("s")->lists;
  state->mcp_reconnect->notify_waiters();
  EXPECT_TRUE(logged(log::Level::info, "MCP server s monitor received reconnect signal"));
  // The clock has not moved, so the extra listing can come from the signal alone.
  EXPECT_TRUE(test_support::eventually([&] { return behaviour("s")->lists == before + 1; }));
}

TEST_F(Lifecycle, StartingANameAgainReplacesItsMonitor) {
  ASSERT_TRUE(start("s"));
  // The handle is copied out before the second start puts another task under the same name.
  const auto first = (*state->mcp_monitor_tasks->try_lock())->at("s");
  ASSERT_TRUE(start("s"));
  ASSERT_TRUE(test_support::eventually([&] { return first.is_finished(); }));
  ASSERT_TRUE(test_support::eventually([&] { return clock.sleepers() == 1; }));
  state->mcp_reconnect->notify_waiters();
  ASSERT_TRUE(logged(log::Level::info, "MCP server s monitor received reconnect signal"));
  // Once the monitor sleeps again it has handled the signal. A second monitor left over from the
  // first start would have logged the line too, making two.
  ASSERT_TRUE(test_support::eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(RecordingLogger::instance().lines(log::Level::info, "MCP server s monitor received").size(), 1u);
}

TEST_F(Lifecycle, AStopWithNoServiceOnlyEndsTheMonitors) {
  ASSERT_TRUE(start("s"));
  ASSERT_TRUE(async_runtime().block_on(commands::deactivate_mcp_server(app, state, "s")));
  RecordingLogger::instance().clear();
  // The monitor is still waiting for its next check; the stop aborts it.
  auto stop = async_runtime().spawn(stop_mcp_servers_with_context(app, state, ShutdownContext::AppExit));
  // With no service to stop, this is the stop's one sleep: the join succeeds without the 200ms
  // that the stops below also wait.
  ASSERT_TRUE(advance_when_asleep(50ms));
  ASSERT_TRUE(async_runtime().block_on(stop.join()));
  EXPECT_TRUE(RecordingLogger::instance().lines(log::Level::warn).empty());
  EXPECT_FALSE(**state->mcp_shutdown->try_lock());
  EXPECT_TRUE((*state->mcp_monitor_tasks->try_lock())->empty());
  EXPECT_TRUE(test_support::eventually([&] { return clock.sleepers() == 0; }));
}

TEST_F(Lifecycle, AStopInTimeRemovesThePidAndTheBridgeLockAfterAPause) {
  const std::uint16_t port = 17389;
  ASSERT_TRUE(start("Vesk Browser MCP", {{"pid", 5151}, {"env", {{"BRIDGE_PORT", "17389"}}}}));
  // The fake start writes no lock file, so the test makes it. Its port has to equal BRIDGE_PORT in
  // the entry, which is where the stop gets the port from.
  ASSERT_TRUE(lockfile::create_lock_file(app.app_data_dir(), port, "Vesk Browser MCP"));
  auto stop = async_runtime().spawn(stop_mcp_servers_with_context(app, state, ShutdownContext::AppExit));
  // The stop was spawned because it sleeps on the manual clock. Blocking on it here would hang the
  // thread that has to move that clock. It needs 50 + 100 + 200 = 350 ms in three separate steps.
  ASSERT_TRUE(advance_when_asleep(50ms));
  ASSERT_TRUE(advance_when_asleep(100ms));  // the pause after a stop in time
  ASSERT_TRUE(advance_when_asleep(200ms));
  ASSERT_TRUE(async_runtime().block_on(stop.join()));
  EXPECT_FALSE(fs::exists(lockfile::get_lock_file_path(app.app_data_dir(), port)));
  EXPECT_TRUE(RecordingLogger::instance().lines(log::Level::warn).empty());
  EXPECT_EQ(behaviour("Vesk Browser MCP")->kills, 0);
  EXPECT_TRUE((*state->mcp_server_pids->try_lock())->empty());
  EXPECT_FALSE(running("Vesk Browser MCP"));
  EXPECT_FALSE(**state->mcp_shutdown->try_lock());
}

TEST_F(Lifecycle, AnOverrunningServerIsForceKilledThroughItsOwnHandle) {
  ASSERT_TRUE(start("local", {{"pid", 6161}}));
  ASSERT_TRUE(start("remote"));
  behaviour("local")->cancel_hangs = true;
  behaviour("remote")->cancel_hangs = true;
  auto stop = async_runtime().spawn(stop_mcp_servers_with_context(app, state, ShutdownContext::AppExit));
  ASSERT_TRUE(advance_when_asleep(50ms));
  // Both stop tasks wait on their cancel's limit, and the stop on the overall
  // one; each must be asleep before the clock passes the first.
  const auto per_server = clock.now() + 500ms;
  const auto overall = clock.now() + 1500ms;
  // The hanging cancels sleep for an hour and fall outside both exact deadlines, so exactly the
  // two per-server limits and the one overall limit are waited for.
  ASSERT_TRUE(clock.wait_for_deadlines(per_server, per_server, 2));
  ASSERT_TRUE(clock.wait_for_deadlines(overall, overall, 1));
  // This passes the per-server limits and leaves the overall one 1000 ms away. The next sleep is
  // the 200ms one, without the 100ms pause that follows a stop in time.
  clock.advance(500ms);
  ASSERT_TRUE(advance_when_asleep(200ms));
  ASSERT_TRUE(async_runtime().block_on(stop.join()));
  // The whole list of warnings is compared, so it also proves that the server without a pid
  // produced none.
  EXPECT_EQ(RecordingLogger::instance().lines(log::Level::warn),
            (std::vector<std::string>{"Force-killing MCP server local (PID 6161)"}));
  EXPECT_EQ(behaviour("local")->kills, 1);
  EXPECT_EQ(behaviour("remote")->kills, 0) << "a server without a child is only abandoned";
  EXPECT_TRUE((*state->mcp_server_pids->try_lock())->empty());
}

TEST_F(Lifecycle, ASecondStopReturnsAtOnce) {
  ASSERT_TRUE(start("s"));
  auto first = async_runtime().spawn(stop_mcp_servers_with_context(app, state, ShutdownContext::ManualRestart));
  {
    // Once the first stop sleeps here it has begun but has not yet taken the service, which is the
    // moment the second one must meet.
    const auto due = clock.now() + 50ms;
    ASSERT_TRUE(clock.wait_for_deadline(due, due).has_value());
  }
  // The clock stands still during this call. A second stop that slept at all would block the test.
  ASSERT_TRUE(async_runtime().block_on(stop_mcp_servers_with_context(app, state, ShutdownContext::ManualRestart)));
  EXPECT_TRUE(running("s")) << "the second stop stopped nothing";
  ASSERT_TRUE(advance_when_asleep(50ms));
  ASSERT_TRUE(advance_when_asleep(200ms));
  ASSERT_TRUE(async_runtime().block_on(first.join()));
  EXPECT_FALSE(running("s"));
  EXPECT_FALSE(**state->mcp_shutdown->try_lock());
}

TEST_F(Lifecycle, DeactivatingTheBridgeServerDeletesItsLockFile) {
  ASSERT_TRUE(start("Vesk Browser MCP", {{"pid", 7171}, {"env", {{"BRIDGE_PORT", "17389"}}}}));
  ASSERT_TRUE(lockfile::create_lock_file(app.app_data_dir(), 17389, "Vesk Browser MCP"));
  auto answer = async_runtime().block_on(commands::deactivate_mcp_server(app, state, "Vesk Browser MCP"));
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "");
  // The file name is written out here, which fixes the name on disk and not just agreement with
  // get_lock_file_path().
  EXPECT_FALSE(fs::exists(app.app_data_dir() / "mcp_lock_17389.json"));
  EXPECT_EQ(behaviour("Vesk Browser MCP")->cancels, 1);
  EXPECT_TRUE((*state->mcp_server_pids->try_lock())->empty());
  EXPECT_TRUE((*state->mcp_active_server_configs->try_lock())->empty());
  EXPECT_TRUE(test_support::eventually([&] { return !seen_events().empty(); }));
  EXPECT_EQ(seen_events().back(), json({{"server", "Vesk Browser MCP"}}));
}

TEST_F(Lifecycle, RestartStopsAndStartsTheRecordedServers) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(start(name));
  RecordingLogger::instance().clear();
  auto restart = async_runtime().spawn(commands::restart_mcp_servers(app, state));
  ASSERT_TRUE(advance_when_asleep(50ms));
  ASSERT_TRUE(advance_when_asleep(200ms));
  auto answer = async_runtime().block_on(restart.join());
  ASSERT_TRUE(answer && *answer && **answer);
  EXPECT_EQ(RecordingLogger::instance().lines(log::Level::info, "Restarting MCP server: ").size(), 3u);
  // The starts may still be going on when the command has answered, so they are waited for: three
  // from the test and three from the restart.
  EXPECT_TRUE(test_support::eventually([&] { return starts == 6; }));
  EXPECT_TRUE(test_support::eventually([&] { return running("a") && running("b") && running("c"); }));
  auto updated = seen_events();
  // The restart announces itself once for all servers, not once for each.
  EXPECT_EQ(std::count(updated.begin(), updated.end(), json("MCP servers updated")), 1);
}

TEST_F(Lifecycle, TwoFailingListingsRemoveBothWithOneRefreshEvent) {
  // Registered without monitors: the reconnect signal the listing raises
  // would let them remove the broken servers first.
  for (const char* name : {"a", "b", "c"}) {
    auto b = behaviour(name);
    (*state->mcp_running_services->try_lock())
        ->emplace(name, state::RunningServiceEnum{.kind = state::RunningServiceEnum::Kind::plain,
                                                  .session = std::make_shared<FakeSession>(b)});
  }
  behaviour("a")->broken = true;
  behaviour("b")->broken = true;
  // No server names are given, so all three are asked. The two that fail are removed and the third
  // still answers.
  auto tools = async_runtime().block_on(commands::collect_mcp_tools(app, state, std::nullopt));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->dump(), R"([{"name":"echo","description":null,"inputSchema":{},"server":"c"}])");
  EXPECT_FALSE(running("a"));
  EXPECT_FALSE(running("b"));
  EXPECT_TRUE(running("c"));
  const json refresh = {{"server", "tools-refresh"}};
  EXPECT_TRUE(test_support::eventually([&] { return !seen_events().empty(); }));
  auto seen = seen_events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), refresh), 1) << json(seen);
}

// The tool listings, the server summaries and a tool's result reach the page
// with their members in the order the page reads them, not sorted.
TEST_F(Lifecycle, ToolsAndSummariesReachThePageInTheirMemberOrder) {
  // The 3 among the capabilities is not a string and is missing from the summary expected below.
  ASSERT_TRUE(start("a", {{"description", "first"}, {"capabilities", {"tools", 3, "prompts"}}}));
  ASSERT_TRUE(start("b"));
  auto page = desktop::headless::page(app, "main");
  ASSERT_TRUE(page);
  const std::string tools = R"([{"name":"echo","description":null,"inputSchema":{},"server":"a"},)"
                            R"({"name":"echo","description":null,"inputSchema":{},"server":"b"}])";
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  // Naming "b" twice must list its tools once. A server whose entry has neither capabilities nor a
  // description still gets both members, empty.
  const Case cases[] = {
      {"get_tools", json::object(), tools},
      {"get_tools_for_servers",
       {{"serverNames", {"b", "b"}}},
       R"([{"name":"echo","description":null,"inputSchema":{},"server":"b"}])"},
      {"get_server_summaries", json::object(),
       R"([{"name":"a","capabilities":["tools","prompts"],"description":"first"},)"
       R"({"name":"b","capabilities":[],"description":""}])"},
      {"call_tool",
       {{"toolName", "echo"}, {"serverName", "b"}},
       R"({"content":[],"structuredContent":null,"isError":false,"_meta":{"k":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = page->invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << desktop::detail::answer_page_text(r);
    // The texts are compared and not parsed values, because two equal json objects would hide a
    // difference in member order.
    EXPECT_EQ(desktop::detail::answer_page_text(r), c.text);
  }
}

}  // namespace
}  // namespace app_lib::core::mcp::helpers
