// Keeping the MCP servers running: the start with its monitor, the monitor's
// health checks and back-off, and the stop, restart and exit clean-up.
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/mcp/config_file.h"
#include "src/core/mcp/helpers.h"
#include "src/core/mcp/lockfile.h"
#include "src/core/mcp/test_hooks.h"
#include "src/core/runtime.h"

namespace app_lib::core::mcp {

namespace {

struct StartCell {
  std::mutex mu;
  test_hooks::StartFn start;  // under mu; empty: the real connection
};

StartCell& start_cell() {
  static auto& cell = *platform::lifetime::keep_until_exit<StartCell>();
  return cell;
}

}  // namespace

void test_hooks::set_start(StartFn start) {
  std::lock_guard lock(start_cell().mu);
  start_cell().start = std::move(start);
}

namespace helpers {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace pa = platform::async;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLifecycleTarget = "app_lib::core::mcp::helpers";
constexpr std::string_view kExitTarget = "app_lib";
constexpr auto kCheckPeriod = 2s;
constexpr auto kCheckLimit = 2s;
constexpr auto kDropLimit = 3s;
constexpr auto kExitLimit = 10s;

using Services = state::Shared<std::map<std::string, state::RunningServiceEnum>>;
using Configs = state::Shared<std::map<std::string, json>>;
using WeakApp = std::weak_ptr<platform::desktop::detail::AppCore>;

asio::awaitable<std::expected<void, std::string>> connect_server(StartContext ctx, std::string name, json config) {
  test_hooks::StartFn start;
  {
    std::lock_guard lock(start_cell().mu);
    start = start_cell().start;
  }
  if (start) {
    auto starting = start(std::move(ctx), std::move(name), std::move(config));
    auto started = co_await std::move(starting);
    co_return started;
  }
  auto starting = schedule_mcp_start_task(std::move(ctx), std::move(name), std::move(config));
  auto started = co_await std::move(starting);
  co_return started;
}

platform::desktop::AppHandle upgrade(const WeakApp& app) {
  auto core = app.lock();
  return core ? platform::desktop::AppHandle(std::move(core)) : platform::desktop::AppHandle();
}

// What a monitor keeps: the fields it reads, the configuration as it was
// started, and the application only weakly (an AppState field holds the
// monitor's handle, so a strong one would keep the application alive).
struct Monitor {
  WeakApp app;
  bool had_app = false;  // the server was started for an application (not a bare runtime)
  std::string name;
  json config;
  StartContext start;  // its app member stays empty between reconnects
  Configs configs;
  state::Shared<state::McpSettings> settings;
  state::Shared<bool> shutdown;
  std::shared_ptr<pa::Notify> reconnect;
};

asio::awaitable<bool> shutting_down(const state::Shared<bool>& flag) {
  auto guard = co_await flag->lock();
  co_return *guard;
}

asio::awaitable<bool> still_configured(const Configs& configs, const std::string& name) {
  auto guard = co_await configs->lock();
  co_return guard->contains(name);
}

// Waits out the check period; true when the reconnect signal cut it short.
asio::awaitable<bool> wait_for_check(const std::shared_ptr<pa::Notify>& reconnect) {
  auto signalled = reconnect->notified();
  auto waking = signalled.wait();
  auto first = co_await pa::race(pa::sleep(kCheckPeriod), std::move(waking));
  co_return first.index() == 1;
}

enum class Health { healthy, unhealthy, gone };

asio::awaitable<Health> check(const Monitor& m) {
  std::optional<state::RunningServiceEnum> service;
  {
    auto services = co_await m.start.services->lock();
    auto it = services->find(m.name);
    if (it == services->end()) {
      // Still holding the services: the configs come second in the lock order.
      const bool configured = co_await still_configured(m.configs, m.name);
      if (!configured) {
        m.start.log->info("MCP server {} removed and deactivated, stopping monitor", m.name);
        co_return Health::gone;
      }
      m.start.log->info("MCP server {} entry missing but still active, will reconnect", m.name);
      co_return Health::unhealthy;
    }
    service = it->second;
  }
  // Asked with the services free: a server that never answers holds up no
  // other server's commands.
  auto listing = service->list_all_tools(kCheckLimit);
  auto listed = co_await pa::with_timeout(kCheckLimit, std::move(listing));
  if (!listed) {
    m.start.log->warn("MCP server {} health check timed out", m.name);
    co_return Health::unhealthy;
  }
  if (!*listed) {
    m.start.log->warn("MCP server {} health check failed: {}", m.name, listed->error());
    co_return Health::unhealthy;
  }
  co_return Health::healthy;
}

asio::awaitable<void> drop_broken(const Monitor& m) {
  std::optional<state::RunningServiceEnum> service;
  {
    auto services = co_await m.start.services->lock();
    auto node = services->extract(m.name);
    if (!node.empty()) service = std::move(node.mapped());
  }
  if (service) {
    // A connection that will not close in time is ended through its own handle.
    auto cancelling = service->cancel();
    auto ended = co_await pa::with_timeout(kDropLimit, std::move(cancelling));
    if (!ended && service->session) service->session->force_kill();
  }
  {
    auto pids = co_await m.start.pids->lock();
    pids->erase(m.name);
  }
  emit_mcp_update_event(upgrade(m.app), m.name);
}

asio::awaitable<void> monitor_mcp_server_handle(Monitor m) {
  m.start.log->info("Monitoring MCP server {} health", m.name);
  std::uint32_t failures = 0;
  for (;;) {
    const bool signalled = co_await wait_for_check(m.reconnect);
    if (signalled) m.start.log->info("MCP server {} monitor received reconnect signal", m.name);
    const bool stopping = co_await shutting_down(m.shutdown);
    if (stopping) {
      m.start.log->info("MCP server {} monitor shutting down (shutdown flag)", m.name);
      co_return;
    }
    const Health health = co_await check(m);
    if (health == Health::gone) co_return;
    if (health == Health::healthy) {
      failures = 0;
      continue;
    }
    m.start.log->error("MCP server {} failed health check, attempting auto-reconnect", m.name);
    co_await drop_broken(m);

    ++failures;
    state::McpSettings settings;
    {
      auto shared = co_await m.settings->lock();
      settings = *shared;
    }
    const std::uint64_t delay = restart_delay_ms(settings, failures);
    m.start.log->info("MCP server {} reconnect attempt {} in {}ms", m.name, failures, delay);
    co_await pa::sleep(std::chrono::milliseconds(
        std::min<std::uint64_t>(delay, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))));

    const bool stopping_now = co_await shutting_down(m.shutdown);
    if (stopping_now) {
      m.start.log->info("MCP server {} monitor shutting down before reconnect", m.name);
      co_return;
    }
    const bool configured = co_await still_configured(m.configs, m.name);
    if (!configured) {
      m.start.log->info("MCP server {} was deactivated, stopping monitor", m.name);
      co_return;
    }
    auto app = upgrade(m.app);
    // The application has ended: nothing is left to keep running for.
    if (m.had_app && !app) co_return;
    StartContext ctx = m.start;
    ctx.app = app;
    auto reconnecting = connect_server(std::move(ctx), m.name, m.config);
    auto reconnected = co_await std::move(reconnecting);
    if (reconnected) {
      m.start.log->info("MCP server {} reconnected successfully", m.name);
      failures = 0;
      emit_mcp_update_event(app, m.name);
    } else {
      m.start.log->error("MCP server {} reconnect attempt {} failed: {}", m.name, failures, reconnected.error());
    }
  }
}

StartContext start_context(const platform::desktop::AppHandle& app, const state::AppState& state) {
  if (app) return StartContext::from_app(app, state);
  return StartContext{.app = {},
                      .data_folder = {},
                      .app_dir = {},
                      .runtime_dir = runtime_dir_setting(),
                      .services = state.mcp_running_services,
                      .pids = state.mcp_server_pids,
                      .initialize_limit = initialize_limit_setting()};
}

// Resets the shutdown flag however the stop ends, also when it is dropped
// midway (an outer limit ran out): at once when the flag's lock is free, else
// from a task of its own.
class ShutdownGuard {
 public:
  explicit ShutdownGuard(state::Shared<bool> flag) : flag_(std::move(flag)) {}
  ShutdownGuard(const ShutdownGuard&) = delete;
  ShutdownGuard& operator=(const ShutdownGuard&) = delete;
  ~ShutdownGuard() {
    if (auto guard = flag_->try_lock()) {
      **guard = false;
      return;
    }
    auto reset = [](state::Shared<bool> flag) -> asio::awaitable<void> {
      auto guard = co_await flag->lock();
      *guard = false;
    };
    if (auto runtime = pa::Handle::try_current()) {
      runtime->spawn(reset(flag_));
    } else {
      async_runtime().spawn(reset(flag_));
    }
  }

 private:
  state::Shared<bool> flag_;
};

struct Stopped {
  std::string name;
  state::RunningServiceEnum service;
  std::optional<std::uint16_t> bridge_port;
};

using StopOutcome = std::pair<std::string, bool>;

asio::awaitable<StopOutcome> stop_one(Stopped record, fs::path app_dir, std::chrono::milliseconds per_server) {
  auto cancelling = record.service.cancel();
  auto cancelled = co_await pa::with_timeout(per_server, std::move(cancelling));
  const bool in_time = cancelled.has_value() && cancelled->has_value();
  if (record.bridge_port) {
    if (in_time) co_await pa::sleep(100ms);
    if (!app_dir.empty()) (void)lockfile::delete_lock_file(app_dir, *record.bridge_port);
  }
  co_return StopOutcome(std::move(record.name), in_time);
}

// Every stop task's outcome in order; a task that ended without one is left out.
asio::awaitable<std::vector<StopOutcome>> join_all(std::vector<pa::JoinHandle<StopOutcome>> tasks) {
  std::vector<StopOutcome> out;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (joined) out.push_back(std::move(*joined));
  }
  co_return out;
}

}  // namespace

std::optional<std::uint16_t> bridge_port_of(const json& config) {
  if (!config.is_object()) return std::nullopt;
  auto env = config.find("env");
  if (env == config.end() || !env->is_object()) return std::nullopt;
  auto port = env->find("BRIDGE_PORT");
  if (port == env->end() || !port->is_string()) return std::nullopt;
  const std::string text = port->get<std::string>();
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long n = std::stoul(text);
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::uint64_t restart_delay_ms(const state::McpSettings& settings, std::uint32_t failures) {
  const int exponent = failures == 0 ? 0 : static_cast<int>(std::min<std::uint32_t>(failures - 1, 1u << 20));
  const double raw =
      static_cast<double>(settings.base_restart_delay_ms) * std::pow(settings.backoff_multiplier, exponent);
  std::uint64_t delay = 0;
  if (std::isnan(raw) || raw <= 0) {
    delay = 0;
  } else if (raw >= 18446744073709551616.0) {
    delay = std::numeric_limits<std::uint64_t>::max();
  } else {
    delay = static_cast<std::uint64_t>(raw);
  }
  return std::min(delay, settings.max_restart_delay_ms);
}

asio::awaitable<std::expected<void, std::string>> start_mcp_server(platform::desktop::AppHandle app,
                                                                   std::shared_ptr<state::AppState> state,
                                                                   std::string name, json config) {
  {
    auto configs = co_await state->mcp_active_server_configs->lock();
    (*configs)[name] = config;
  }
  StartContext ctx = start_context(app, *state);
  {
    // One per name for the life of the application: a new start of the name
    // (a restart, an activation) keeps the minute its lines are counted in.
    auto logs = co_await state->mcp_server_logs->lock();
    auto& kept = (*logs)[name];
    if (!kept) kept = std::make_shared<ServerLog>(name);
    ctx.log = kept;
  }
  ctx.log->info("Starting MCP server {} (Initial attempt)", name);
  auto starting = connect_server(ctx, name, config);
  auto started = co_await std::move(starting);
  if (!started) {
    ctx.log->error("Failed to start MCP server {} on first attempt: {}", name, started.error());
    co_return started;
  }
  ctx.log->info("MCP server {} started successfully", name);
  ctx.app = {};
  Monitor monitor{.app = app ? WeakApp(app.core()) : WeakApp(),
                  .had_app = static_cast<bool>(app),
                  .name = name,
                  .config = std::move(config),
                  .start = std::move(ctx),
                  .configs = state->mcp_active_server_configs,
                  .settings = state->mcp_settings,
                  .shutdown = state->mcp_shutdown,
                  .reconnect = state->mcp_reconnect};
  auto runtime = pa::Handle::try_current();
  if (!runtime) co_return std::unexpected(std::string("not running on the async runtime"));
  auto task = runtime->spawn(monitor_mcp_server_handle(std::move(monitor)));
  {
    auto tasks = co_await state->mcp_monitor_tasks->lock();
    auto [it, inserted] = tasks->try_emplace(name, task.abort_handle());
    // Two monitors on one server would both reconnect it.
    if (!inserted) {
      it->second.abort();
      it->second = task.abort_handle();
    }
  }
  co_return std::expected<void, std::string>{};
}

ShutdownLimits shutdown_limits(ShutdownContext context) {
  switch (context) {
    case ShutdownContext::AppExit: return {.per_server = 500ms, .overall = 1500ms};
    case ShutdownContext::ManualRestart: return {.per_server = 2s, .overall = 5s};
    case ShutdownContext::FactoryReset: return {.per_server = 5s, .overall = 10s};
  }
  return {.per_server = 500ms, .overall = 1500ms};
}

asio::awaitable<void> stop_mcp_servers_with_context(platform::desktop::AppHandle app,
                                                    std::shared_ptr<state::AppState> state, ShutdownContext context) {
  {
    auto flag = co_await state->mcp_shutdown->lock();
    if (*flag) co_return;
    *flag = true;
  }
  ShutdownGuard guard(state->mcp_shutdown);
  {
    auto tasks = co_await state->mcp_monitor_tasks->lock();
    for (auto& [name, task] : *tasks) task.abort();
    tasks->clear();
  }
  co_await pa::sleep(50ms);
  std::map<std::string, std::uint32_t> pids;
  {
    auto shared = co_await state->mcp_server_pids->lock();
    pids = *shared;
  }
  std::vector<Stopped> stopped;
  {
    auto services = co_await state->mcp_running_services->lock();
    std::vector<std::string> names;
    for (const auto& [name, service] : *services) names.push_back(name);
    for (auto& name : names) {
      auto node = services->extract(name);
      Stopped record{.name = name, .service = std::move(node.mapped()), .bridge_port = std::nullopt};
      if (name == config_file::kBrowserServerName) {
        auto configs = co_await state->mcp_active_server_configs->lock();
        if (auto it = configs->find(name); it != configs->end()) record.bridge_port = bridge_port_of(it->second);
      }
      stopped.push_back(std::move(record));
    }
  }
  if (stopped.empty()) co_return;

  const ShutdownLimits limits = shutdown_limits(context);
  const fs::path app_dir = app ? app.app_data_dir() : fs::path();
  auto runtime = pa::Handle::try_current();
  if (!runtime) co_return;  // never: every caller runs on the runtime
  std::vector<pa::JoinHandle<StopOutcome>> tasks;
  for (const auto& record : stopped) tasks.push_back(runtime->spawn(stop_one(record, app_dir, limits.per_server)));
  auto joining = join_all(std::move(tasks));
  auto joined = co_await pa::with_timeout(limits.overall, std::move(joining));
  std::vector<std::string> to_kill;
  if (joined) {
    for (const auto& [name, in_time] : *joined) {
      if (!in_time) to_kill.push_back(name);
    }
  } else {
    log::warn(kLifecycleTarget, "MCP shutdown timed out, will force-kill remaining processes");
    for (const auto& record : stopped) to_kill.push_back(record.name);
  }
  for (const auto& record : stopped) {
    if (std::find(to_kill.begin(), to_kill.end(), record.name) == to_kill.end()) continue;
    auto pid = pids.find(record.name);
    if (pid == pids.end()) continue;
    log::warn(kLifecycleTarget, "Force-killing MCP server {} (PID {})", record.name, pid->second);
    // Through the session's own handle on its child, never the bare pid: the
    // number may already name another process.
    if (record.service.session) record.service.session->force_kill();
  }
  {
    auto shared = co_await state->mcp_server_pids->lock();
    for (const auto& record : stopped) shared->erase(record.name);
  }
  co_await pa::sleep(200ms);
}

asio::awaitable<void> restart_active_mcp_servers(platform::desktop::AppHandle app,
                                                 std::shared_ptr<state::AppState> state) {
  auto runtime = pa::Handle::try_current();
  if (!runtime) co_return;  // never: every caller runs on the runtime
  auto configs = co_await state->mcp_active_server_configs->lock();
  log::info(kLifecycleTarget, "Restarting {} previously active MCP servers", configs->size());
  for (const auto& [name, config] : *configs) {
    log::info(kLifecycleTarget, "Restarting MCP server: {}", name);
    auto one = [](platform::desktop::AppHandle app, std::shared_ptr<state::AppState> state, std::string name,
                  json config) -> asio::awaitable<void> {
      auto starting = start_mcp_server(std::move(app), std::move(state), std::move(name), std::move(config));
      auto started = co_await std::move(starting);
      (void)started;
    };
    runtime->spawn(one(app, state, name, config));
  }
}

asio::awaitable<void> background_cleanup_mcp_servers(platform::desktop::AppHandle app,
                                                     std::shared_ptr<state::AppState> state) {
  co_await stop_mcp_servers_with_context(app, state, ShutdownContext::AppExit);
  {
    auto configs = co_await state->mcp_active_server_configs->lock();
    configs->clear();
  }
  const fs::path app_dir = app ? app.app_data_dir() : fs::path();
  if (!app_dir.empty()) (void)lockfile::cleanup_own_locks(app_dir);
}

void cleanup_mcp_at_exit(const platform::desktop::AppHandle& app) {
  if (!app) return;
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  auto cleanup = [](platform::desktop::AppHandle app, std::shared_ptr<state::AppState> state) -> asio::awaitable<bool> {
    auto body = background_cleanup_mcp_servers(std::move(app), std::move(state));
    auto done = co_await pa::with_timeout(kExitLimit, std::move(body));
    co_return done.has_value();
  };
  auto finished = async_runtime().block_on(cleanup(app, state));
  if (finished && *finished) {
    log::info(kExitTarget, "MCP cleanup completed successfully");
  } else {
    log::warn(kExitTarget, "MCP cleanup timed out after 10 seconds");
  }
}

}  // namespace helpers
}  // namespace app_lib::core::mcp
