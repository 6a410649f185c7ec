#pragma once
// Connecting MCP servers: one server entry of mcp_config.json becomes a
// running MCP client session in `running_mcp_services` (the AppState field
// mcp_running_services), over stdio, streamable HTTP or SSE; the bridge port
// of the browser-extension server is freed from a leftover of ours first, and
// guarded by a lock file once the server runs.
//
//   auto ctx = helpers::StartContext::from_app(app, state);
//   auto started = co_await helpers::schedule_mcp_start_task(ctx, "filesystem", entry);
//
// Keeping them running (helpers_lifecycle.cpp): `start_mcp_server` connects a
// server and puts one monitor task on it, which lists its tools every 2 s
// and reconnects it with growing back-off; `stop_mcp_servers_with_context`
// ends them all within the limits of the reason for stopping.
//
//   auto started = co_await helpers::start_mcp_server(app, state, "filesystem", entry);
//   co_await helpers::stop_mcp_servers_with_context(app, state, helpers::ShutdownContext::AppExit);
//
// Lock order of the MCP host: running services before the server configs,
// never the reverse; every other MCP field is held for one map operation or
// one copy with no other lock held. Monitors and stop tasks hold the
// application only weakly, so no task of ours keeps it alive after exit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "platform/mcp/client.h"
#include "src/core/log.h"
#include "src/core/state.h"

namespace app_lib::core::mcp::helpers {

class ServerLog;

struct StartContext {
  platform::desktop::AppHandle app;   // for "mcp-update"; empty: no events
  std::filesystem::path data_folder;  // the user data folder (caches ".npx", ".uvx")
  std::filesystem::path app_dir;      // the application's own data folder (lock files)
  std::filesystem::path runtime_dir;  // where the shipped "bun" and "uv" are looked for
  state::Shared<std::map<std::string, state::RunningServiceEnum>> services;
  state::Shared<std::map<std::string, std::uint32_t>> pids;
  std::chrono::milliseconds initialize_limit{120'000};
  // The server's lines in the log; null: the start makes one for itself.
  std::shared_ptr<ServerLog> log;

  // Everything from the running application and its settings.
  static StartContext from_app(const platform::desktop::AppHandle& app, const state::AppState& state);
};

// The bound of the initialize handshake: QUORREL_MCP_INITIALIZE_TIMEOUT_SECS,
// default 120 seconds (room for a first npx download).
std::chrono::milliseconds initialize_limit_setting();
// QUORREL_MCP_RUNTIME_DIR, else the folder of the running executable.
std::filesystem::path runtime_dir_setting();

// A running session as AppState holds it; releasing it ends the connection
// (a stdio server's whole process group with it).
class ToolkitSession : public state::McpClientSession {
 public:
  explicit ToolkitSession(std::shared_ptr<platform::mcp::ClientSession> client) : client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> list_all_tools(
      std::optional<std::chrono::milliseconds> limit) override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(
      std::string name, nlohmann::json arguments, std::optional<std::chrono::milliseconds> limit) override;
  boost::asio::awaitable<std::expected<void, std::string>> cancel() override;
  void force_kill() noexcept override { client_->abort(); }
  const std::shared_ptr<platform::mcp::ClientSession>& client() const { return client_; }

 private:
  std::shared_ptr<platform::mcp::ClientSession> client_;
};

// Connects one server and registers it under its name; the error is one of
// the start texts ("Failed to extract command args from config for {}", ...).
boost::asio::awaitable<std::expected<void, std::string>> schedule_mcp_start_task(StartContext ctx, std::string name,
                                                                                 nlohmann::json config);

// What add_server_config does when the name already has an entry.
enum class ExistingEntry : std::uint8_t { replace, keep };

// Puts one entry under `mcpServers`; the file must exist. An entry of that
// name is replaced, or with ExistingEntry::keep left as it is (the file is
// then not written at all).
std::expected<void, std::string> add_server_config(const std::filesystem::path& data_folder, std::string_view name,
                                                   const nlohmann::json& entry,
                                                   ExistingEntry existing = ExistingEntry::replace);

// Frees the bridge port from a leftover server of ours. True when one was
// ended and the port is free now; false when no process holding the port was
// found; an error when the holder may not be touched or would not go.
boost::asio::awaitable<std::expected<bool, std::string>> kill_orphaned_mcp_process_with_app(
    std::filesystem::path app_dir, std::uint16_t port);

// SIGTERM, then up to 30 probes 100 ms apart, then SIGKILL; the process is
// held by a pidfd from before the first signal.
boost::asio::awaitable<std::expected<void, std::string>> kill_process_by_pid(std::uint32_t pid);

// The start-up sweep: reads the file, publishes its settings and starts
// (start_mcp_server) every entry not marked inactive, concurrently. The
// error is "Failed to read config file: {}", "Failed to parse config: {}" or
// "No mcpServers found in config".
boost::asio::awaitable<std::expected<void, std::string>> run_mcp_commands(platform::desktop::AppHandle app,
                                                                          std::shared_ptr<state::AppState> state,
                                                                          std::filesystem::path data_folder);

// The start-up MCP step: writes the default file when missing, sweeps stale
// lock files, hands the factory reset its MCP hooks, then starts the
// configured servers on a task of their own.
void start_mcp_at_startup(const platform::desktop::AppHandle& app, const std::filesystem::path& data_folder);

// --- Supervision, stop, restart ------------------------------------------------

// The bridge port of a server entry: env.BRIDGE_PORT when it is text that
// reads as a port number.
std::optional<std::uint16_t> bridge_port_of(const nlohmann::json& config);

// Emits "mcp-update" with {"server": name}; a failed emit is logged.
void emit_mcp_update_event(const platform::desktop::AppHandle& app, std::string_view name);

// The delay before reconnection attempt `failures` (1 for the first):
// base x multiplier^(failures-1), truncated to an unsigned 64-bit count of
// milliseconds (negative or not-a-number: 0; too large: the maximum), at
// most maxRestartDelayMs.
std::uint64_t restart_delay_ms(const state::McpSettings& settings, std::uint32_t failures);

// Records the configuration, connects the server and, once it runs, puts a
// monitor on it (aborting an earlier monitor of the name). The error is the
// connection's start text, unchanged; the configuration stays recorded.
boost::asio::awaitable<std::expected<void, std::string>> start_mcp_server(platform::desktop::AppHandle app,
                                                                          std::shared_ptr<state::AppState> state,
                                                                          std::string name, nlohmann::json config);

// The reason for a stop; it selects the time limits.
enum class ShutdownContext : std::uint8_t { AppExit = 0, ManualRestart = 1, FactoryReset = 2 };
struct ShutdownLimits {
  std::chrono::milliseconds per_server;  // for one service's cancel
  std::chrono::milliseconds overall;     // for all of them together
};
ShutdownLimits shutdown_limits(ShutdownContext context);

// Aborts every monitor and stops every running server side by side within
// the context's limits; a server that overruns is force-killed through its
// own child handle. A stop that finds another under way returns at once.
boost::asio::awaitable<void> stop_mcp_servers_with_context(platform::desktop::AppHandle app,
                                                           std::shared_ptr<state::AppState> state,
                                                           ShutdownContext context);
// Starts every recorded server again, each on a task of its own; does not wait.
boost::asio::awaitable<void> restart_active_mcp_servers(platform::desktop::AppHandle app,
                                                        std::shared_ptr<state::AppState> state);
// The exit clean-up: stop (AppExit), forget the configurations, remove this
// process's lock files.
boost::asio::awaitable<void> background_cleanup_mcp_servers(platform::desktop::AppHandle app,
                                                            std::shared_ptr<state::AppState> state);
// The exit step: the clean-up under its 10-second limit, with its log lines.
void cleanup_mcp_at_exit(const platform::desktop::AppHandle& app);

// A server's standard-error line is one record up to this many bytes.
inline constexpr std::size_t kMaxStderrLineBytes = 4096;

// One server's standard error, read by read, as the lines that are logged
// ("[mcp-stderr:{}] {}"): a line (and so a UTF-8 sequence) that a read cut
// waits for the rest; bytes that are not UTF-8 become U+FFFD; blank lines are
// dropped; a line past kMaxStderrLineBytes is one record ending in
// kStderrLineCut, and the rest of it is skipped.
inline constexpr std::string_view kStderrLineCut = " [line cut]";
class StderrLines {
 public:
  std::vector<std::string> feed(std::string_view chunk);
  // The line begun and never ended (the output is gone), as feed would have
  // given it; none when there is none or it is blank.
  std::optional<std::string> finish();

 private:
  std::string carry_;      // the line begun, not yet ended
  bool skipping_ = false;  // inside a line already logged cut
};

// One server's lines in the log, per minute: a server that writes without
// end, or dies and is started again without end, cannot rotate away what
// the log holds of the rest, so each minute (begun by its first line) logs
// at most kStderrLinesPerMinute lines and kStderrBytesPerMinute bytes of
// them, and the rest are counted in one line when the minute ends
// ("[mcp-stderr:{}] … and N more lines"). ServerLog holds one per server.
inline constexpr std::chrono::minutes kStderrWindow{1};
inline constexpr std::size_t kStderrLinesPerMinute = 500;
inline constexpr std::size_t kStderrBytesPerMinute = 64 * 1024;
class StderrWindow {
 public:
  struct Verdict {
    bool log = false;                                               // the line goes to the log
    std::uint64_t closed_held = 0;                                  // the minute this line closed held back so many
    std::optional<std::chrono::steady_clock::time_point> count_at;  // the first held back: count at this time
  };
  Verdict admit(std::chrono::steady_clock::time_point now, std::size_t bytes);
  // Ends the minute if it is the one begun at `began` (or any, for nullopt);
  // answers how many lines it held back.
  std::uint64_t close(std::optional<std::chrono::steady_clock::time_point> began = std::nullopt);

 private:
  std::optional<std::chrono::steady_clock::time_point> began_;
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t held_ = 0;
};

// One MCP server's lines in the log across all of its runs: its standard
// error and the lines of its starts, health checks and reconnections. A
// server that dies and is started again without end would otherwise bring a
// new minute's allowance with each run, so the lines of every run share one
// StderrWindow. The last line a run's standard error did not end (often why
// it died) is logged when that output ends, and at exit.
//
// Kept in AppState's mcp_server_logs under the server's name, so that each
// monitor of that name, and every start it makes, writes through the same one.
//
//   auto run = server_log->begin_run();
//   server_log->take(run, chunk);   // from the transport's reader
//   server_log->end_run(run);       // its standard error is gone
//   server_log->info("MCP server {} reconnect attempt {} in {}ms", name, n, ms);
//
// Lines are logged outside the lock that guards the window and the runs.
class ServerLog : public std::enable_shared_from_this<ServerLog> {
 public:
  explicit ServerLog(std::string name) : name_(std::move(name)) {}
  // The count of a minute still open.
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  const std::string& name() const { return name_; }

  std::uint64_t begin_run();
  void take(std::uint64_t run, std::string_view chunk);
  void end_run(std::uint64_t run);
  // A line of the server's own start, check or reconnection, within the same minute's allowance.
  void line(log::Level level, std::string message);
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) {
    line(log::Level::info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) {
    line(log::Level::warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) {
    line(log::Level::error, fmt::format(f, std::forward<A>(a)...));
  }
  // The exit: each run's unended line, then the count of the minute held back.
  void finish_at_exit();

 private:
  // Each queued line goes out in order; the minute's count comes first when
  // the line closed a minute.
  struct Out {
    log::Level level;
    std::string text;
    std::uint64_t held = 0;  // a count line instead
  };
  void admit_locked(log::Level level, std::string text, std::vector<Out>& out,
                    std::optional<std::chrono::steady_clock::time_point>& count_at);
  void write(std::vector<Out> out, std::optional<std::chrono::steady_clock::time_point> count_at);
  static boost::asio::awaitable<void> count_when_due(std::weak_ptr<ServerLog> weak,
                                                     std::chrono::steady_clock::time_point at);

  const std::string name_;
  std::mutex mu_;
  StderrWindow window_;                        // guarded by mu_
  std::map<std::uint64_t, StderrLines> runs_;  // guarded by mu_: each run's line begun
  std::uint64_t next_run_ = 0;                 // guarded by mu_
};

// The exit's lines of every MCP server (ServerLog::finish_at_exit).
void log_server_lines_at_exit(const platform::desktop::AppHandle& app);

}  // namespace app_lib::core::mcp::helpers
