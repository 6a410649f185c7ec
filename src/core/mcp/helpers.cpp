/*
 * Starts the configured MCP servers, cleans up leftovers that hold a port, and meters what servers
 * write to the log. run_mcp_commands reads the config and spawns one task per entry not switched
 * off; schedule_mcp_start_task turns a config entry into a connected session over HTTP, SSE or a
 * child process. A started session lands in the shared services map under its name, behind an
 * async lock that is released before any slow wait on a server. A child's standard error flows
 * from its transport through RunRelay into ServerLog, where StderrLines rebuilds lines and
 * StderrWindow limits how many are written. At startup the stale lock sweep must come before the
 * servers are spawned, since a started browser server writes a lock file of its own.
 */
#include "src/core/mcp/helpers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include "platform/async/time.h"
#include "platform/facts/child_environment.h"
#include "platform/facts/facts.h"
#include "platform/json/json_text.h"
#include "platform/mcp/stdio.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/mcp/commands.h"
#include "src/core/mcp/config_file.h"
#include "src/core/mcp/http_transport.h"
#include "src/core/mcp/lockfile.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/core/system/commands.h"
#include "src/core/utf8.h"
#include "src/vesk_utils/network.h"

namespace app_lib::core::mcp::helpers {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace network = vesk_utils::network;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "app_lib::core::mcp::helpers";
// Of a server's initialize result, what its log line shows: the result may
// be as large as any message, and its whole text cost as much again.
constexpr std::size_t kLoggedResultBytes = 4096;

// Zero writes nothing, so callers can pass whatever count a closed window returned. The line goes
// straight to the log and is not charged to a window, otherwise a report of held lines could
// itself be held.
void log_held_stderr(std::string_view name, std::uint64_t held) {
  if (held > 0) log::warn(kTarget, "[mcp-stderr:{}] … and {} more lines", name, held);
}

// One run's standard error, handed to its server's log read by read; the
// run ends when the transport lets go of it, with its output.
class RunRelay {
 public:
  explicit RunRelay(std::shared_ptr<ServerLog> log) : log_(std::move(log)), run_(log_->begin_run()) {}
  ~RunRelay() { log_->end_run(run_); }
  // A copy would end the same run when the first of the two died, and chunks that the survivor
  // still delivers would be dropped, because take ignores a run that has ended.
  RunRelay(const RunRelay&) = delete;
  RunRelay& operator=(const RunRelay&) = delete;
  void take(std::string_view chunk) { log_->take(run_, chunk); }

 private:
  // Declared before run_ on purpose: members are initialised in this order, and run_ gets its
  // number by calling begin_run through log_.
  const std::shared_ptr<ServerLog> log_;
  const std::uint64_t run_;
};

constexpr std::string_view kSetupTarget = "app_lib::core::setup";

// A server entry as the start reads it.
struct Entry {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // An object even when the entry has no headers, so headers_from_entry is handed an object in
  // either case.
  json headers = json::object();
  std::string type;
  std::optional<std::string> url;
  // Whole seconds. start_http uses it as the connect limit; a stdio start does not look at it.
  std::optional<std::uint64_t> timeout;
};

// Strict about shape, lenient about contents. A missing command, a missing args array, or an env
// or headers that is not an object rejects the whole entry, and this holds for http and sse
// entries too. Single values of the wrong type are passed over: args ["a", 5, "b"] becomes "a",
// "b".
std::optional<Entry> read_entry(const json& config) {
  if (!config.is_object()) return std::nullopt;
  Entry e;
  auto command = config.find("command");
  if (command == config.end() || !command->is_string()) return std::nullopt;
  e.command = command->get<std::string>();
  auto args = config.find("args");
  if (args == config.end() || !args->is_array()) return std::nullopt;
  for (const auto& a : *args) {
    if (a.is_string()) e.args.push_back(a.get<std::string>());
  }
  if (auto env = config.find("env"); env != config.end()) {
    if (!env->is_object()) return std::nullopt;
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (it.value().is_string()) e.env.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  if (auto headers = config.find("headers"); headers != config.end()) {
    if (!headers->is_object()) return std::nullopt;
    e.headers = *headers;
  }
  if (auto type = config.find("type"); type != config.end() && type->is_string()) e.type = type->get<std::string>();
  if (auto url = config.find("url"); url != config.end() && url->is_string()) e.url = url->get<std::string>();
  // Only whole numbers from zero up are taken. The signed test runs before the unsigned read,
  // since -1 read as unsigned would turn into a huge limit. A value such as -1, 2.5 or "30" leaves
  // the timeout unset and does not fail the entry.
  if (auto t = config.find("timeout");
      t != config.end() && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0))) {
    e.timeout = t->get<std::uint64_t>();
  }
  return e;
}

// Gives a port only for plain digits up to 65535: "8080" is 8080, while "", "80a", "+80" and
// "65536" give none. With none, start_stdio neither checks the port nor writes a lock file.
std::optional<std::uint16_t> bridge_port(const Entry& e) {
  for (const auto& [k, v] : e.env) {
    if (k != "BRIDGE_PORT") continue;
    // Checking length and digits first means stoul can neither throw nor overflow: five digits are
    // at most 99999, which the next test cuts down to the port range.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    unsigned long n = std::stoul(v);
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

// The servers as the log shows them: every value under "env" and "headers"
// replaced, since those are where keys and tokens live.
json masked_servers(const json& servers) {
  // Works on a copy, because the caller goes on to start servers from the original values. Keys
  // stay readable: an env of {"A": "b"} is logged as {"A": "***"}.
  json out = servers;
  for (auto& [name, entry] : out.items()) {
    if (!entry.is_object()) continue;
    for (const char* member : {"env", "headers"}) {
      auto it = entry.find(member);
      if (it == entry.end() || !it->is_object()) continue;
      for (auto& [key, value] : it->items()) value = "***";
    }
  }
  return out;
}

void emit_update(const platform::desktop::AppHandle& app, const json& payload) {
  if (!app) return;
  auto sent = app.emit("mcp-update", payload);
  if (!sent) log::error(kTarget, "Failed to emit mcp-update event: {}", sent.error().message);
}

// Decides whether npx is swapped for the runtime folder's bun. Off x86 the answer is false, so npx
// is run as the entry names it.
bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The kernel's short name for the process, which Linux cuts to 15 characters, so it suits messages
// but not comparison. A process that has already gone cannot be read and comes back as "unknown".
std::string process_name(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name.empty() ? std::string("unknown") : name;
}

// The whole environment of a stdio child: ours without the program's secrets, then
// the runner's variables, then the entry's (which win, and are passed as the
// user wrote them), then the owner mark (which nothing overrides: it is what
// lets a later run recognise a leftover of ours).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& runner,
                                           const std::vector<std::pair<std::string, std::string>>& entry) {
  std::vector<std::pair<std::string, std::string>> vars;
  // Replaces in place or appends, so each name occurs once in the result and the last call for a
  // name wins. The order of the four steps below is therefore the order of precedence: swapping
  // two of them changes which value the child sees.
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& [key, value] : vars) {
      if (key == k) {
        value = v;
        return;
      }
    }
    vars.emplace_back(k, v);
  };
  for (const std::string& inherited : platform::facts::inherited_environment()) {
    const auto eq = inherited.find('=');
    set(inherited.substr(0, eq), inherited.substr(eq + 1));
  }
  for (const auto& [k, v] : runner) set(k, v);
  for (const auto& [k, v] : entry) set(k, v);
  set(std::string(network::kMcpOwnerEnv), lockfile::owner_token());
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Asks with SIGTERM, then looks every 100 ms for up to 30 rounds, about 3 seconds, before sending
// SIGKILL. Success after SIGKILL means only that the signal was sent, not that the process has
// ended; the port cleanup therefore waits and tests the port again afterwards.
asio::awaitable<std::expected<void, std::string>> kill_held(const network::ProcessHandle& process) {
  const std::uint32_t pid = process.pid();
  if (auto sent = process.signal(SIGTERM); !sent) {
    co_return std::unexpected(fmt::format("Failed to send SIGTERM to PID {}: {}", pid, sent.error().message()));
  }
  for (int probe = 0; probe < 30; ++probe) {
    co_await platform::async::sleep(100ms);
    if (!process.alive()) co_return std::expected<void, std::string>{};
  }
  log::warn(kTarget, "Process {} unresponsive, sending SIGKILL", pid);
  if (auto sent = process.signal(SIGKILL); !sent) {
    co_return std::unexpected(fmt::format("Failed to send SIGKILL to PID {}: {}", pid, sent.error().message()));
  }
  co_return std::expected<void, std::string>{};
}

// Publishes the session first and checks it second. The only failure reported is the name being
// absent from the services after 500 ms. Three unanswered tools/list requests are logged as
// warnings and still count as a start, so a slow server stays registered.
asio::awaitable<std::expected<void, std::string>> register_and_verify(
    const StartContext& ctx, const std::string& name, std::shared_ptr<platform::mcp::ClientSession> client) {
  {
    auto services = co_await ctx.services->lock();
    (*services)[name] = state::RunningServiceEnum{.kind = state::RunningServiceEnum::Kind::plain,
                                                  .session = std::make_shared<ToolkitSession>(std::move(client))};
  }
  ctx.log->info("Server {} started successfully.", name);
  co_await platform::async::sleep(500ms);
  {
    auto services = co_await ctx.services->lock();
    if (!services->contains(name))
      co_return std::unexpected(fmt::format("MCP server {} quit immediately after starting", name));
  }
  // Each attempt waits at most 2 s, with 1 s between attempts and none after the last. A server
  // that never answers thus costs 0.5 + 2 + 1 + 2 + 1 + 2 = 8.5 seconds before the start returns.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    bool verified = false;
    {
      // A copy taken under the lock and used after it is released. The copy shares the session, so
      // the session stays alive during the request even if another task removes the entry
      // meanwhile.
      std::optional<state::RunningServiceEnum> service;
      {
        auto services = co_await ctx.services->lock();
        auto it = services->find(name);
        if (it != services->end()) service = it->second;
      }
      if (!service) {
        // Gone by now means it was taken out after the 500 ms check had passed, for instance by a
        // stop during verification. That is not a failed start, so the result is success.
        ctx.log->info("MCP server {} was removed during tools/list verification; skipping", name);
        co_return std::expected<void, std::string>{};
      }
      // The services stay free while one server is asked: a stuck one stops no other.
      auto listed = co_await platform::async::with_timeout(2s, service->list_all_tools(2s));
      if (!listed) {
        ctx.log->warn("MCP server {} tools/list timed out on attempt {}/{}", name, attempt, 3);
      } else if (!*listed) {
        ctx.log->warn("MCP server {} tools/list failed on attempt {}/{}: {}", name, attempt, 3, listed->error());
      } else {
        ctx.log->info("MCP server {} tools/list verified on attempt {}", name, attempt);
        verified = true;
      }
    }
    if (verified) break;
    if (attempt < 3) co_await platform::async::sleep(1s);
  }
  co_return std::expected<void, std::string>{};
}

// The caller must have checked that e.url is set, as it is dereferenced without a test. Unlike a
// stdio start there is no tools/list check here: a completed initialize is enough to register the
// server and announce it.
asio::awaitable<std::expected<void, std::string>> start_http(const StartContext& ctx, const std::string& name,
                                                             const Entry& e, bool sse) {
  http_transport::HttpOptions options{.headers = http_transport::headers_from_entry(e.headers)};
  if (e.timeout) options.connect_limit = std::chrono::seconds(*e.timeout);
  std::shared_ptr<platform::mcp::Transport> transport;
  platform::mcp::ClientInfo info{.name = "Vesk Streamable Client", .version = "0.0.1"};
  // One limit for the whole handshake: the stream's endpoint and initialize.
  const auto started = platform::async::now();
  if (sse) {
    info.name = "Vesk SSE Client";
    auto opening = http_transport::open_sse(*e.url, options, ctx.initialize_limit);
    auto opened = co_await std::move(opening);
    if (!opened) {
      ctx.log->error("transport error: {:?}", opened.error());
      co_return std::unexpected(fmt::format("Failed to start SSE transport: {}", opened.error()));
    }
    transport = std::move(*opened);
  } else {
    transport = http_transport::streamable(*e.url, std::move(options));
  }
  // What opening the SSE stream used up is taken off the limit for initialize. With a limit of
  // 120000 ms and an opening of 118500 ms, 1500 ms remain. If nothing remains, the max below
  // passes 1 ms, so connect never receives a zero or negative limit.
  const auto left =
      ctx.initialize_limit - std::chrono::duration_cast<std::chrono::milliseconds>(platform::async::now() - started);
  auto connecting =
      platform::mcp::ClientSession::connect(transport, info, std::max(left, std::chrono::milliseconds(1)));
  auto client = co_await std::move(connecting);
  if (!client) {
    ctx.log->error("client error: {:?}", client.error());
    ctx.log->error("Failed to connect to server: {}", client.error());
    co_return std::unexpected(fmt::format("Failed to connect to server: {}", client.error()));
  }
  ctx.log->info("Connected to server: {}",
                platform::json::text_head((*client)->initialize_result(), {.max_bytes = kLoggedResultBytes}));
  {
    auto services = co_await ctx.services->lock();
    (*services)[name] = state::RunningServiceEnum{.kind = state::RunningServiceEnum::Kind::with_client_info,
                                                  .session = std::make_shared<ToolkitSession>(std::move(*client))};
  }
  emit_update(ctx.app, json{{"server", name}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> start_stdio(const StartContext& ctx, const std::string& name,
                                                              const Entry& e) {
  // Only the browser server is tied to a port; for other names BRIDGE_PORT is just another
  // variable passed on to the child.
  const auto port = name == config_file::kBrowserServerName ? bridge_port(e) : std::nullopt;
  if (port && !network::is_port_available(*port)) {
    ctx.log->warn("Port {} occupied, attempting cleanup", *port);
    auto cleaning = kill_orphaned_mcp_process_with_app(ctx.app_dir, *port);
    auto cleaned = co_await std::move(cleaning);
    if (!cleaned) co_return std::unexpected(cleaned.error());
    // False means no leftover was found to kill although the port is busy, for example when the
    // holder's process could not be opened. Starting the child would only run into the occupied
    // port, so the user is told instead.
    if (!*cleaned) {
      co_return std::unexpected(fmt::format(
          "Port {} is already in use. Please close the application using this port or restart Vesk.", *port));
    }
    ctx.log->info("Cleaned up orphaned process on port {}", *port);
  }

  std::string program = e.command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> runner;
  // The swap needs both the exact command name and the runtime file. With it, "npx" and args
  // ["-y", "pkg"] run as bun x -y pkg, and "uvx" with ["pkg"] runs as uv tool run pkg. Otherwise
  // the entry's own command is looked up.
  if (e.command == "npx" && cpu_has_avx2() && is_file(ctx.runtime_dir / "bun")) {
    program = (ctx.runtime_dir / "bun").string();
    args.push_back("x");
    runner.emplace_back("BUN_INSTALL", (ctx.data_folder / ".npx").string());
  } else if (e.command == "uvx" && is_file(ctx.runtime_dir / "uv")) {
    program = (ctx.runtime_dir / "uv").string();
    args.insert(args.end(), {"tool", "run"});
    runner.emplace_back("UV_CACHE_DIR", (ctx.data_folder / ".uvx").string());
  }
  // The entry's arguments go after the runner's own words, since "x" or "tool run" has to come
  // first to be read as the subcommand.
  args.insert(args.end(), e.args.begin(), e.args.end());
  platform::mcp::StdioSpec spec{.args = std::move(args), .env = child_environment(runner, e.env)};
  // The lookup is given the child's finished environment, not ours, so variables set by the entry
  // are in force when the program is searched for. That is why the environment is built before the
  // program is resolved.
  auto found = platform::mcp::find_program(program, spec.env);
  if (!found) {
    const std::string text =
        fmt::format("Failed to run command {}: {}", name, std::error_code(ENOENT, std::generic_category()).message());
    ctx.log->error("{}", text);
    co_return std::unexpected(text);
  }
  spec.program = *found;
  auto runtime = platform::async::Handle::try_current();
  if (!runtime) co_return std::unexpected(std::string("not running on the async runtime"));
  auto started = platform::mcp::StdioTransport::start(spec, *runtime);
  if (!started) {
    const std::string text = fmt::format("Failed to run command {}: {}", name, started.error());
    ctx.log->error("{}", text);
    co_return std::unexpected(text);
  }
  auto transport = *started;
  ctx.log->info("MCP server {} spawned with PID {}", name, transport->pid());
  {
    auto pids = co_await ctx.pids->lock();
    (*pids)[name] = transport->pid();
  }
  platform::mcp::ClientInfo info;
  auto connecting = platform::mcp::ClientSession::connect(transport, info, ctx.initialize_limit);
  auto client = co_await std::move(connecting);
  if (!client) {
    // The failed handshake closed the transport and ended the child's group:
    // its standard error ends soon, and all of it belongs in the answer.
    co_await transport->stderr_closed(2s);
    std::string err = transport->stderr_text();
    // The child's own words usually explain a failed start better than the protocol error does, so
    // the protocol error is used only when standard error is blank.
    if (utf8::trim(err).empty()) err = client.error();
    const std::string text = fmt::format("Failed to start MCP server {}: {}", name, utf8::lossy(err));
    ctx.log->error("{}", text);
    co_return std::unexpected(text);
  }
  // Created only once the handshake has succeeded; until then the text is kept by the transport
  // for the failure message above. Being shared, one relay serves however many copies of the
  // callback exist, and the run ends once, when the last copy goes.
  auto relay = std::make_shared<RunRelay>(ctx.log);
  transport->forward_stderr([relay](std::string_view chunk) { relay->take(chunk); });
  log::trace(kTarget, "Connected to server: {}",
             platform::json::text_head((*client)->initialize_result(), {.max_bytes = kLoggedResultBytes, .indent = 2}));
  auto verifying = register_and_verify(ctx, name, std::move(*client));
  auto verified = co_await std::move(verifying);
  // Returning here skips both the lock file and the update event, so a server that quit at once
  // leaves no lock behind for its port.
  if (!verified) co_return verified;
  if (port) {
    // This file is what later lets kill_orphaned_mcp_process_with_app recognise the server as
    // ours. Without it the server still works, so a failure is only a warning.
    auto locked = lockfile::create_lock_file(ctx.app_dir, *port, name);
    if (!locked) ctx.log->warn("Failed to create lock file for port {}: {}", *port, locked.error());
  }
  emit_update(ctx.app, json{{"server", name}});
  co_return std::expected<void, std::string>{};
}

}  // namespace

// The whole text must be a number from 1 to 86400, one day. "60" gives 60 seconds, while "60s", "
// 60", "0", "86401" and a number too large for 64 bits all fall back to 120.
std::chrono::milliseconds initialize_limit_setting() {
  const std::string text = platform::facts::env_or("QUORREL_MCP_INITIALIZE_TIMEOUT_SECS", "120");
  std::uint64_t secs = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || p != text.data() + text.size() || secs == 0 || secs > 86400) secs = 120;
  return std::chrono::seconds(secs);
}

// A folder set in the environment wins; otherwise it is the folder holding the running executable.
// Reading the link can fail, and the answer is then an empty path.
fs::path runtime_dir_setting() {
  const std::string set = platform::facts::env_or("QUORREL_MCP_RUNTIME_DIR", "");
  if (!set.empty()) return set;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

// Leaves log unset; schedule_mcp_start_task fills it in when the caller has not. The services and
// pids are handles shared with the application state, so a start made with this context is visible
// there.
StartContext StartContext::from_app(const platform::desktop::AppHandle& app, const state::AppState& state) {
  return StartContext{.app = app,
                      .data_folder = app::commands::get_vesk_data_folder_path(),
                      .app_dir = app ? app.app_data_dir() : fs::path(),
                      .runtime_dir = runtime_dir_setting(),
                      .services = state.mcp_running_services,
                      .pids = state.mcp_server_pids,
                      .initialize_limit = initialize_limit_setting()};
}

asio::awaitable<std::expected<std::vector<json>, std::string>> ToolkitSession::list_all_tools(
    std::optional<std::chrono::milliseconds> limit) {
  // The local copy keeps the client alive in the coroutine's frame, so the request can finish even
  // if the session object is destroyed while it waits. The two methods below do the same.
  auto client = client_;
  auto tools = co_await client->list_all_tools(limit);
  co_return tools;
}

asio::awaitable<std::expected<json, std::string>> ToolkitSession::call_tool(
    std::string name, json arguments, std::optional<std::chrono::milliseconds> limit) {
  auto client = client_;
  auto calling = client->call_tool(std::move(name), std::move(arguments), limit);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(called.error().text());
  co_return std::move(*called);
}

asio::awaitable<std::expected<void, std::string>> ToolkitSession::cancel() {
  auto client = client_;
  co_await client->close();
  co_return std::expected<void, std::string>{};
}

// Returns the lines completed by this chunk and keeps an unfinished tail for the next one. After
// "ab", then "c\nd", the first call returns nothing, the second returns "abc", and "d" waits.
// Blank lines are dropped and a trailing carriage return is removed.
std::vector<std::string> StderrLines::feed(std::string_view chunk) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text = utf8::lossy(line);
    if (!utf8::trim(text).empty()) out.push_back(std::move(text));
  };
  while (!chunk.empty()) {
    const auto end = chunk.find('\n');
    const std::string_view part = chunk.substr(0, end);
    chunk = end == std::string_view::npos ? std::string_view() : chunk.substr(end + 1);
    if (!skipping_) carry_.append(part);
    // Tested before the newline is looked at, so a line that never ends cannot grow the buffer
    // without bound. The start is handed out at once, and the rest up to the next newline is
    // discarded.
    if (!skipping_ && carry_.size() > kMaxStderrLineBytes) {
      // Cut on a character boundary: a sequence cut in two would be two U+FFFD.
      std::size_t cut = kMaxStderrLineBytes;
      // carry_[cut] is the first byte left out, and it exists because the buffer is longer than
      // the limit. While it is a continuation byte the cut moves back, at most three steps, since
      // a UTF-8 character has at most four bytes. A three-byte character starting one byte before
      // the limit is thus left out whole.
      for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(carry_[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
      }
      std::string text = utf8::lossy(std::string_view(carry_).substr(0, cut));
      text += kStderrLineCut;
      out.push_back(std::move(text));
      carry_.clear();
      skipping_ = true;
    }
    // No newline yet: the tail and the skipping state must survive to the next chunk, so the
    // resets below are reached only at a real line end.
    if (end == std::string_view::npos) break;
    if (!skipping_) keep(carry_);
    carry_.clear();
    skipping_ = false;
  }
  return out;
}

// The window opens with the first line after the previous one closed, not on the clock's minute. A
// line that arrives after the window has run out closes it, takes its count of held lines, and is
// then judged against a fresh budget.
StderrWindow::Verdict StderrWindow::admit(std::chrono::steady_clock::time_point now, std::size_t bytes) {
  Verdict v;
  if (began_ && now - *began_ >= kStderrWindow) v.closed_held = close();
  if (!began_) began_ = now;
  if (lines_ < kStderrLinesPerMinute && bytes_ + bytes <= kStderrBytesPerMinute) {
    ++lines_;
    bytes_ += bytes;
    v.log = true;
  } else {
    // Once one line is held back the minute's budget is spent, so the log
    // never shows a later line of the minute without the one before it.
    lines_ = kStderrLinesPerMinute;
    // Only the first held line asks for a timed report, so a window yields one report task however
    // many lines it holds back.
    if (held_++ == 0) v.count_at = *began_ + kStderrWindow;
  }
  return v;
}

// Returns the held count and resets it, so no count is reported twice. A caller that passes a
// start time closes only the window which began then: if that window is already closed or
// replaced, the answer is 0 and the current window is untouched.
std::uint64_t StderrWindow::close(std::optional<std::chrono::steady_clock::time_point> began) {
  if (!began_ || (began && *began != *began_)) return 0;
  const std::uint64_t held = held_;
  began_.reset();
  lines_ = bytes_ = 0;
  held_ = 0;
  return held;
}

std::optional<std::string> StderrLines::finish() {
  const bool cut = skipping_;
  // Taken out before feed is called, because feed appends to carry_ and would otherwise see the
  // text twice. The added newline completes the line under the usual rules, so a last line of only
  // spaces gives nothing. The carry holds no newline, so at most one line can result.
  std::string line = std::exchange(carry_, std::string());
  skipping_ = false;
  if (cut) return std::nullopt;  // its start was logged already, cut
  std::vector<std::string> kept = feed(line + "\n");
  if (kept.empty()) return std::nullopt;
  return std::move(kept.front());
}

// --- ServerLog -------------------------------------------------------------------

ServerLog::~ServerLog() { log_held_stderr(name_, window_.close()); }

// Each run gets its own line buffer, so half a line left by an old child is never joined to the
// first output of its successor. All runs of the server still share one window and its budget.
std::uint64_t ServerLog::begin_run() {
  std::lock_guard lock(mu_);
  const std::uint64_t run = next_run_++;
  runs_.try_emplace(run);
  return run;
}

// Call with mu_ held. It only collects what is to be written; write does the logging after the
// lock is released. count_at is set only when this call held back the window's first line, so the
// caller's value survives later calls.
void ServerLog::admit_locked(log::Level level, std::string text, std::vector<Out>& out,
                             std::optional<std::chrono::steady_clock::time_point>& count_at) {
  const StderrWindow::Verdict v = window_.admit(platform::async::now(), text.size());
  // Goes in ahead of the new line, so the log tells what the old window held back before it shows
  // anything from the new one.
  if (v.closed_held > 0) out.push_back(Out{.level = log::Level::warn, .text = {}, .held = v.closed_held});
  if (v.count_at) count_at = v.count_at;
  if (v.log) out.push_back(Out{.level = level, .text = std::move(text), .held = 0});
}

void ServerLog::write(std::vector<Out> out, std::optional<std::chrono::steady_clock::time_point> count_at) {
  for (const auto& o : out) {
    if (o.held > 0) {
      log_held_stderr(name_, o.held);
    } else if (log::enabled(o.level, kTarget)) {
      log::write(o.level, kTarget, o.text);
    }
  }
  // The object must be owned by a shared_ptr: without one the weak pointer is empty and the task
  // would end without writing its count. Being weak, it also does not keep the log alive for the
  // length of a window.
  if (count_at) async_runtime().spawn(count_when_due(weak_from_this(), *count_at));
}

void ServerLog::take(std::uint64_t run, std::string_view chunk) {
  std::vector<Out> out;
  std::optional<std::chrono::steady_clock::time_point> count_at;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(run);
    // A chunk for a run that has ended is dropped, as there is no line buffer left to put it in.
    if (it == runs_.end()) return;
    for (auto& line : it->second.feed(chunk)) {
      admit_locked(log::Level::warn, fmt::format("[mcp-stderr:{}] {}", name_, line), out, count_at);
    }
  }
  write(std::move(out), count_at);
}

void ServerLog::end_run(std::uint64_t run) {
  std::vector<Out> out;
  std::optional<std::chrono::steady_clock::time_point> count_at;
  {
    std::lock_guard lock(mu_);
    // Taking the run out of the map first makes a second call for the same number harmless. The
    // unfinished last line is then flushed through the ordinary budget and may be held like any
    // other.
    auto node = runs_.extract(run);
    if (node.empty()) return;
    if (auto last = node.mapped().finish()) {
      admit_locked(log::Level::warn, fmt::format("[mcp-stderr:{}] {}", name_, *last), out, count_at);
    }
  }
  write(std::move(out), count_at);
}

// For messages about the server itself, such as those of the start functions. They draw on the
// same budget as its standard error, so a noisy child can cause them to be held and counted too.
void ServerLog::line(log::Level level, std::string message) {
  std::vector<Out> out;
  std::optional<std::chrono::steady_clock::time_point> count_at;
  {
    std::lock_guard lock(mu_);
    admit_locked(level, std::move(message), out, count_at);
  }
  write(std::move(out), count_at);
}

void ServerLog::finish_at_exit() {
  // Not held to the minute: nothing else would ever say these.
  std::vector<std::string> last;
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    // The runs stay in the map because their relays may still be alive. finish empties each
    // buffer, so a later end_run does not write the same line again.
    for (auto& [run, lines] : runs_) {
      if (auto line = lines.finish()) last.push_back(std::move(*line));
    }
    held = window_.close();
  }
  for (const auto& line : last) log::warn(kTarget, "[mcp-stderr:{}] {}", name_, line);
  log_held_stderr(name_, held);
}

asio::awaitable<void> ServerLog::count_when_due(std::weak_ptr<ServerLog> weak,
                                                std::chrono::steady_clock::time_point at) {
  co_await platform::async::sleep_until(at);
  auto log = weak.lock();
  if (!log) co_return;  // its end wrote the count
  std::uint64_t held = 0;
  {
    std::lock_guard lock(log->mu_);
    // at was computed as the window's start plus its length, so the subtraction gives back exactly
    // that start. If a later line has already closed the window and reported its count, the starts
    // differ and nothing is written twice.
    held = log->window_.close(at - kStderrWindow);
  }
  log_held_stderr(log->name_, held);
}

void log_server_lines_at_exit(const platform::desktop::AppHandle& app) {
  if (!app) return;
  auto state = app.try_state<state::AppState>();
  if (!state) return;
  // The state is a parameter and not a capture, because a coroutine's frame keeps its parameters
  // while captures live in the lambda object. Copying the logs out frees the lock before any of
  // them is written.
  auto copy = [](std::shared_ptr<state::AppState> state) -> asio::awaitable<std::vector<std::shared_ptr<ServerLog>>> {
    auto logs = co_await state->mcp_server_logs->lock();
    std::vector<std::shared_ptr<ServerLog>> out;
    for (const auto& [name, log] : *logs) out.push_back(log);
    co_return out;
  };
  auto logs = async_runtime().block_on(copy(state));
  if (!logs) return;
  for (const auto& log : *logs) log->finish_at_exit();
}

// Takes its arguments by value so that they live in this frame; the start functions below only
// hold references to them and are awaited before it returns.
asio::awaitable<std::expected<void, std::string>> schedule_mcp_start_task(StartContext ctx, std::string name,
                                                                          json config) {
  if (!ctx.log) ctx.log = std::make_shared<ServerLog>(name);
  auto entry = read_entry(config);
  if (!entry) co_return std::unexpected(fmt::format("Failed to extract command args from config for {}", name));
  // A type counts only together with a url. An entry of type "http" or "sse" without one falls
  // through and is started as a child process from its command and args.
  if (entry->type == "http" && entry->url) {
    auto starting = start_http(ctx, name, *entry, /*sse=*/false);
    auto r = co_await std::move(starting);
    co_return r;
  }
  if (entry->type == "sse" && entry->url) {
    auto starting = start_http(ctx, name, *entry, /*sse=*/true);
    auto r = co_await std::move(starting);
    co_return r;
  }
  auto starting = start_stdio(ctx, name, *entry);
  auto r = co_await std::move(starting);
  co_return r;
}

std::expected<void, std::string> add_server_config(const fs::path& data_folder, std::string_view name,
                                                   const json& entry, ExistingEntry existing) {
  // Held until the function returns, so reading, changing and writing the file form one step.
  // Another holder of this lock cannot write in between and have its change lost.
  auto writing = config_file::writer_lock();
  const fs::path path = config_file::path_in(data_folder);
  auto text = config_file::read(path);
  if (!text) return std::unexpected(fmt::format("Failed to read config file: {}", text.error()));
  auto parsed = strict_json::parse(*text);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse config: {}", parsed.error()));
  if (!parsed->is_object()) return std::unexpected(std::string("Config root is not an object"));
  // Indexing creates a null member when mcpServers is absent, which the next line turns into an
  // empty object. Any other type is an error, so what the user wrote there is not overwritten.
  json& servers = (*parsed)["mcpServers"];
  if (servers.is_null()) servers = json::object();
  if (!servers.is_object()) return std::unexpected(std::string("mcpServers is not an object"));
  // Keeping an existing entry counts as success and leaves the file untouched.
  if (existing == ExistingEntry::keep && servers.contains(std::string(name))) return {};
  servers[std::string(name)] = entry;
  auto written = config_file::write(path, *parsed);
  if (!written) return std::unexpected(fmt::format("Failed to write config file: {}", written.error()));
  return {};
}

// True means leftovers were killed and the port is free again; false means nothing was found to
// kill. An error means the port belongs to something else, or the cleanup itself failed.
asio::awaitable<std::expected<bool, std::string>> kill_orphaned_mcp_process_with_app(fs::path app_dir,
                                                                                     std::uint16_t port) {
  auto lock = lockfile::read_lock_file(app_dir, port);
  if (lock) log::debug(kTarget, "Found lock file for port {}: PID={}", port, lock->pid);
  network::McpLockOwner owner;
  if (lock) {
    owner = network::McpLockOwner{
        .pid = lock->pid, .start_time = lock->owner_start_time.value_or(0), .owner_token = lock->owner_token};
  }
  // Judge every holder before touching any: one holder that is not a leftover
  // of ours is enough to leave them all alone.
  std::vector<network::ProcessHandle> leftovers;
  for (std::uint32_t pid : network::listening_pids(port)) {
    auto handle = network::ProcessHandle::open(pid);
    if (!handle) continue;
    const std::string name = process_name(pid);
    auto cmd = network::get_process_command_line(pid).value_or(std::vector<std::string>{name});
    log::info(kTarget, "Found process on port {}: PID={}, name={}, cmd={}", port, pid, name, cmd);
    // Without a lock file there is nothing to compare a holder with, so it counts as unmarked and
    // the port is refused rather than its holder killed. The handle opened before the judgement is
    // the one later signalled.
    auto verdict = lock ? network::is_orphaned_mcp_process(*handle, port, owner) : network::OrphanVerdict::unmarked;
    if (verdict == network::OrphanVerdict::gone || verdict == network::OrphanVerdict::not_holding_port) continue;
    if (verdict != network::OrphanVerdict::orphan) {
      log::warn(kTarget, "Port {} occupied by non-Vesk process '{}' (PID {})", port, name, pid);
      co_return std::unexpected(fmt::format(
          "Port {} is in use by another application '{}' (PID {}). Please close that application or use a different "
          "port.",
          port, name, pid));
    }
    leftovers.push_back(std::move(*handle));
  }
  if (leftovers.empty()) co_return false;
  for (const auto& process : leftovers) {
    log::info(kTarget, "Killing orphaned MCP process: PID {}", process.pid());
    auto killed = co_await kill_held(process);
    if (!killed) co_return std::unexpected(killed.error());
  }
  // The lock file goes only after every leftover has been dealt with. Were it deleted first, a
  // failed kill would leave a process that the next attempt could no longer recognise.
  auto deleted = lockfile::delete_lock_file(app_dir, port);
  if (!deleted) co_return std::unexpected(deleted.error());
  // Gives the system time to release the port, which matters most after a SIGKILL, where the end
  // of the process was not awaited.
  co_await platform::async::sleep(500ms);
  if (!network::is_port_available(port)) {
    co_return std::unexpected(fmt::format("Port {} still in use after killing process", port));
  }
  log::info(kTarget, "Cleaned up orphaned process on port {}", port);
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> kill_process_by_pid(std::uint32_t pid) {
  auto handle = network::ProcessHandle::open(pid);
  if (!handle)
    co_return std::unexpected(fmt::format("Failed to send SIGTERM to PID {}: {}", pid, handle.error().message()));
  auto killed = co_await kill_held(*handle);
  co_return killed;
}

// Fails only when the config cannot be read, parsed or used. Servers that fail to start are logged
// and counted, and the result is still success, so one bad entry does not hide the others.
asio::awaitable<std::expected<void, std::string>> run_mcp_commands(platform::desktop::AppHandle app,
                                                                   std::shared_ptr<state::AppState> state,
                                                                   fs::path data_folder) {
  const std::string path = data_folder.string() + "/mcp_config.json";
  log::trace(kTarget, "Load MCP configs from {}", path);
  auto text = config_file::read(path);
  if (!text) co_return std::unexpected(fmt::format("Failed to read config file: {}", text.error()));
  auto parsed = strict_json::parse(*text);
  if (!parsed) co_return std::unexpected(fmt::format("Failed to parse config: {}", parsed.error()));
  const json* settings_member =
      parsed->is_object() && parsed->contains("mcpSettings") ? &(*parsed)["mcpSettings"] : nullptr;
  // Stored before mcpServers is examined, so the settings take effect even when the config lists
  // no servers and this returns an error.
  auto settings = commands::parse_mcp_settings(settings_member);
  {
    auto shared = co_await state->mcp_settings->lock();
    *shared = settings;
  }
  if (!parsed->is_object() || !parsed->contains("mcpServers") || !(*parsed)["mcpServers"].is_object()) {
    co_return std::unexpected(std::string("No mcpServers found in config"));
  }
  auto runtime = platform::async::Handle::try_current();
  if (!runtime) co_return std::unexpected(std::string("not running on the async runtime"));
  using Outcome = std::pair<std::string, std::expected<void, std::string>>;
  std::vector<platform::async::JoinHandle<Outcome>> tasks;
  const json& servers = (*parsed)["mcpServers"];
  log::trace(kTarget, "MCP Servers: {}", masked_servers(servers).dump());
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const json& entry = it.value();
    // Only an explicit false switches a server off. With active missing, null or the text "false",
    // the server is started.
    if (entry.is_object() && entry.contains("active") && entry["active"].is_boolean() && !entry["active"].get<bool>()) {
      log::trace(kTarget, "Server {} is not active, skipping.", it.key());
      continue;
    }
    auto one = [](platform::desktop::AppHandle app, std::shared_ptr<state::AppState> state, std::string name,
                  json entry) -> asio::awaitable<Outcome> {
      auto starting = start_mcp_server(app, state, name, std::move(entry));
      auto started = co_await std::move(starting);
      if (!started) log::error(kTarget, "Initial startup failed for MCP server {}: {}", name, started.error());
      co_return Outcome(std::move(name), std::move(started));
    };
    // Each task receives its own copies of the name and the entry. Spawning all of them before the
    // first join lets the servers start side by side, so a slow one delays the final count but not
    // the other starts.
    tasks.push_back(runtime->spawn(one(app, state, it.key(), entry)));
  }
  std::int32_t ok = 0, failed = 0;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    // No result came back, so there is no server name to report either; the task is still counted,
    // and ok and failed together add up to the number of tasks.
    if (!joined) {
      log::error(kTarget, "Failed to join startup task: {}", "the task ended without a result");
      ++failed;
    } else if (joined->second) {
      log::info(kTarget, "MCP server {} initialized successfully", joined->first);
      ++ok;
    } else {
      log::error(kTarget, "MCP server {} failed to initialize: {}", joined->first, joined->second.error());
      ++failed;
    }
  }
  log::info(kTarget, "MCP server initialization complete: {} successful, {} failed", ok, failed);
  co_return std::expected<void, std::string>{};
}

void emit_mcp_update_event(const platform::desktop::AppHandle& app, std::string_view name) {
  emit_update(app, json{{"server", name}});
}

void start_mcp_at_startup(const platform::desktop::AppHandle& app, const fs::path& data_folder) {
  {
    // The lock covers both the check and the write, so another holder cannot create the file in
    // between and have it replaced by the default. The scope ends before anything else starts,
    // which lets later config writers in.
    auto writing = config_file::writer_lock();
    const fs::path path = config_file::path_in(data_folder);
    // Only nothing at the name is "not found": a link, even one that loops,
    // or a file we cannot look at is the user's and is not written over.
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
      log::info(kSetupTarget, "mcp_config.json not found, creating default config");
      if (auto written = config_file::write_text(path, config_file::default_text()); !written) {
        log::error(kSetupTarget, "Failed to create default MCP config: {}", written.error());
      }
    }
  }
  const fs::path app_dir = app ? app.app_data_dir() : fs::path();
  // Without the folder the lock sweep cannot tell a crashed run's leftovers
  // from live servers, so nothing starts and the page hears nothing.
  if (app_dir.empty()) {
    log::error(kSetupTarget, "Failed to get app data dir");
    return;
  }
  // Must run before the task below is spawned, so that it judges only lock files from earlier
  // runs. An error here is noted and does not stop the servers from starting.
  if (auto swept = lockfile::cleanup_all_stale_locks(app_dir); !swept) {
    log::debug(kSetupTarget, "Lock file cleanup error: {}", swept.error());
  }
  auto state = app ? app.try_state<state::AppState>() : nullptr;
  if (!state) return;
  // The hooks capture nothing: each reset finds the application it is given.
  system::commands::set_mcp_reset_hooks(
      {.stop_servers = [](platform::desktop::AppHandle app) -> asio::awaitable<void> {
         auto state = app.try_state<state::AppState>();
         if (!state) co_return;
         co_await stop_mcp_servers_with_context(app, state, ShutdownContext::FactoryReset);
       },
       .cleanup_own_locks = [](const platform::desktop::AppHandle& app) -> std::expected<void, std::string> {
         const fs::path dir = app.app_data_dir();
         if (dir.empty()) return {};
         return lockfile::cleanup_own_locks(dir);
       }});
  auto task = [](platform::desktop::AppHandle app, std::shared_ptr<state::AppState> state,
                 fs::path data_folder) -> asio::awaitable<void> {
    auto running = run_mcp_commands(app, state, std::move(data_folder));
    auto ran = co_await std::move(running);
    if (!ran) log::error(kSetupTarget, "Failed to run mcp commands: {}", ran.error());
    emit_update(app, json("MCP servers updated"));
  };
  // Runs in the background, so startup does not wait for the servers. The closing update is sent
  // whether or not the commands succeeded, which lets the page refresh after a failure as well.
  async_runtime().spawn(task(app, state, app::commands::get_vesk_data_folder_path()));
}

}  // namespace app_lib::core::mcp::helpers
