// The server commands of the MCP host: activation, deactivation and restart,
// and the web interface's view of the running servers: their tools, tool
// calls with a time-out and cancellation, and the browser-extension probe.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/mcp/commands.h"
#include "src/core/mcp/config_file.h"
#include "src/core/mcp/helpers.h"
#include "src/core/mcp/lockfile.h"
#include "src/core/runtime.h"

namespace app_lib::core::mcp::commands {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace asio = boost::asio;
namespace pa = platform::async;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServersLogTarget = "app_lib::core::mcp::commands";
// These three limits belong to the browser-extension probe alone; ordinary calls and listings use
// the configured time-out. The probe's steps run one after another, so its awaited requests take
// at most about 2 + 3 + 20 = 25 seconds together.
constexpr auto kProbeListLimit = 2s;
constexpr auto kPingLimit = 3s;
constexpr auto kSnapshotLimit = 20s;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Best effort: a null app handle makes this a no-op, and a failed emit is only logged, so a
// caller's work never fails because the page could not be told. restart_mcp_servers emits for
// itself because there the failure is part of its answer.
void emit(const desktop::AppHandle& app, const json& payload) {
  if (!app) return;
  auto sent = app.emit("mcp-update", payload);
  if (!sent) log::error(kServersLogTarget, "Failed to emit mcp-update event: {}", sent.error().message);
}

// Reads the limit under the settings lock and gives the lock back on return. The caller works with
// that number to its end, so a settings change made meanwhile counts only from the next call or
// listing.
asio::awaitable<std::chrono::seconds> current_timeout(const std::shared_ptr<state::AppState>& state) {
  auto settings = co_await state->mcp_settings->lock();
  co_return tool_call_timeout(*settings);
}

// Removes the call's own registration only: a later call that reused the
// token has its own entry, which this call's end must not take away.
asio::awaitable<void> cleanup_cancellation_token(const std::shared_ptr<state::AppState>& state,
                                                 const std::optional<std::string>& token,
                                                 const pa::CancellationToken& mine) {
  // A call without a token registered nothing, so there is no entry to look for and no need to
  // take the lock.
  if (!token) co_return;
  auto cancels = co_await state->mcp_tool_call_cancels->lock();
  // The entry may be gone, because cancel_tool_call takes it out of the map when it cancels, or it
  // may hold a later call's token. Both cases leave the map as it is.
  auto it = cancels->find(*token);
  if (it != cancels->end() && it->second == mine) cancels->erase(it);
}

using CallOutcome = std::expected<json, std::string>;

// The call bounded by the time-out, and raced against the cancellation when
// the call has a token.
asio::awaitable<CallOutcome> bounded_call(const state::RunningServiceEnum& service, const CallToolRequest& request,
                                          std::chrono::seconds limit, const pa::CancellationToken* cancel) {
  // The lambda captures nothing and gets all it needs as parameters. A coroutine keeps its
  // parameters in its own frame but not the closure it was started from, so a capture could dangle
  // once this awaitable is moved into the race. The service is still passed by reference and must
  // outlive the call; call_tool's candidate list sees to that.
  auto timed = [](const state::RunningServiceEnum& service, std::string name, json arguments,
                  std::chrono::seconds limit) -> asio::awaitable<CallOutcome> {
    // The session holds the request to the same limit, so whichever of the two
    // ends it first, a call that ran out its time is told as the time-out.
    const auto started = pa::now();
    auto calling = service.call_tool(name, std::move(arguments), limit);
    auto called = co_await pa::with_timeout(limit, std::move(calling));
    // Two endings count as the time-out: the outer timer fired, or the session gave an error at or
    // after the limit. With a limit of 30 seconds, an error after 2 seconds keeps its own text,
    // while one after 30 becomes the time-out message. A success is passed on however late it
    // came.
    if (!called || (!*called && pa::now() - started >= limit))
      co_return std::unexpected(fmt::format("Tool call '{}' timed out after {} seconds", name, limit.count()));
    co_return std::move(*called);
  };
  auto call = timed(service, request.tool_name, request.arguments, limit);
  if (!cancel) {
    auto outcome = co_await std::move(call);
    co_return outcome;
  }
  auto waiting = cancel->cancelled();
  // Index 0 is the call's own outcome and index 1 the cancellation, in the order of the arguments.
  // Swapping them would swap the meaning of the test below.
  auto first = co_await pa::race(std::move(call), std::move(waiting));
  if (first.index() == 1) co_return std::unexpected(fmt::format("Tool call '{}' was cancelled", request.tool_name));
  co_return std::move(std::get<0>(first));
}

// Bridges a coroutine to the page: the command function returns at once, and the spawned task
// answers later. The resolver and the body are moved into the task's frame because the Invoke they
// came from may be gone by then. The body does not start until the task awaits it.
void run(desktop::Resolver resolver, asio::awaitable<std::expected<json, std::string>> body) {
  auto task = [](desktop::Resolver resolver,
                 asio::awaitable<std::expected<json, std::string>> body) -> asio::awaitable<void> {
    auto answer = co_await std::move(body);
    if (answer) {
      resolver.resolve(std::move(*answer));
    } else {
      resolver.reject(answer.error());
    }
  };
  async_runtime().spawn(task(std::move(resolver), std::move(body)));
}

// Gives an operation that has no error of its own the shape run() takes. A bool becomes JSON true
// or false, and a JSON value passes through unchanged, so the page's request is never rejected on
// this path.
template <class T>
asio::awaitable<std::expected<json, std::string>> as_answer(asio::awaitable<T> body) {
  auto value = co_await std::move(body);
  co_return json(std::move(value));
}

// An answer whose member order is part of its form: a JSON value would reach
// the page with its members sorted.
void run_in_order(desktop::Resolver resolver,
                  asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> body) {
  auto task = [](desktop::Resolver resolver,
                 asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> body) -> asio::awaitable<void> {
    auto answer = co_await std::move(body);
    if (answer) {
      // Serialised here, while the value is still an ordered_json, and handed over as finished
      // text. Turning it into a plain json first would sort the members and undo the purpose of
      // this function.
      resolver.resolve_text(desktop::JsonText{answer->dump()});
    } else {
      resolver.reject(answer.error());
    }
  };
  async_runtime().spawn(task(std::move(resolver), std::move(body)));
}

// For bodies that cannot fail: the value is wrapped as a success and goes through the overload
// above, so both kinds share one way of answering.
void run_in_order(desktop::Resolver resolver, asio::awaitable<nlohmann::ordered_json> body) {
  auto always = [](asio::awaitable<nlohmann::ordered_json> body)
      -> asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> { co_return co_await std::move(body); };
  run_in_order(std::move(resolver), always(std::move(body)));
}

// For operations with nothing to return: success reaches the page as JSON null, and an error text
// becomes the rejection.
asio::awaitable<std::expected<json, std::string>> null_or_error(
    asio::awaitable<std::expected<void, std::string>> body) {
  auto done = co_await std::move(body);
  if (!done) co_return std::unexpected(done.error());
  co_return json(nullptr);
}

}  // namespace

// Decides whether a failure means a lost connection, which makes callers wake the reconnect
// waiters. The match is by substring on lower-cased text, so "Broken pipe (os error 32)" counts
// twice over. Each number needs its own phrase: "os error 54" is not contained in "os error
// 10054". The time-out text for a listing holds none of these phrases, so a slow server is not
// taken for a broken one.
bool is_transport_error(std::string_view text) {
  const std::string t = platform::text::to_ascii_lower(text);
  for (std::string_view phrase :
       {"transport closed", "broken pipe", "connection reset", "channel closed", "transport error", "os error 10053",
        "os error 10054", "os error 10057", "os error 32", "os error 104", "os error 54"}) {
    if (has(t, phrase)) return true;
  }
  return false;
}

bool is_extension_not_connected_error(std::string_view text) {
  const std::string t = platform::text::to_ascii_lower(text);
  if (has(t, "not connected to bridge") || has(t, "not responding to ping") || has(t, "extension not connected")) {
    return true;
  }
  // Looser pairs, whose words may stand anywhere in the text: "Browser is not connected" matches,
  // and so does "Tool ping not found". The last pair makes a missing tool count as no browser, so
  // this test suits the probe's answers and is too broad for tool errors in general.
  return (has(t, "browser") && has(t, "not connected")) || (has(t, "browser") && has(t, "not responding")) ||
         (has(t, "tool") && has(t, "not found"));
}

// Looks at the first item only: an image followed by a text item gives no text. Anything of
// another shape, such as a non-object result or an empty content array, also gives nullopt.
std::optional<std::string> get_result_text(const json& result) {
  if (!result.is_object()) return std::nullopt;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return std::nullopt;
  const json& first = content->front();
  if (!first.is_object() || first.value("type", "") != "text") return std::nullopt;
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

std::chrono::seconds tool_call_timeout(const state::McpSettings& settings) {
  // The floor of 1 keeps a stored 0 from ending each call at once. The ceiling is 365 days, or
  // 31,536,000 seconds. So 0 gives 1, 30 stays 30, and 40,000,000 becomes 31,536,000.
  const std::uint64_t secs = std::max<std::uint64_t>(settings.tool_call_timeout_seconds, 1);
  // Far beyond any wait anyone means; keeps the duration from overflowing.
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 365ull * 24 * 3600));
}

// Copies by name, so members outside this list are dropped. "content" is set first and always
// exists: a raw value that is not an object gives {"content": []}. Only the top level keeps this
// chosen order; objects nested inside come from a sorted json and stay sorted.
nlohmann::ordered_json call_tool_result(const json& raw) {
  auto out = nlohmann::ordered_json::object();
  auto content = raw.is_object() ? raw.find("content") : raw.end();
  out["content"] = raw.is_object() && content != raw.end() ? *content : json::array();
  if (raw.is_object()) {
    for (const char* member : {"structuredContent", "isError", "_meta"}) {
      if (auto it = raw.find(member); it != raw.end()) out[member] = *it;
    }
  }
  return out;
}

// Registers the token, copies the matching sessions, asks each in turn for its tools and calls the
// first one that offers the name. The services lock is held only for the copy, so several tool
// calls can be under way together. Once the token is registered, each co_return must be preceded
// by cleanup_cancellation_token, or a stale entry would stay in the map.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> call_tool(std::shared_ptr<state::AppState> state,
                                                                              CallToolRequest request) {
  const std::chrono::seconds limit = co_await current_timeout(state);
  pa::CancellationToken mine;
  if (request.cancellation_token) {
    auto cancels = co_await state->mcp_tool_call_cancels->lock();
    // The token is registered before the search, so cancel_tool_call finds it from here on. The
    // search itself does not watch it; only bounded_call does.
    auto [it, inserted] = cancels->try_emplace(*request.cancellation_token, mine);
    if (!inserted) {
      // The earlier call of this token loses its registration, and with it
      // the call: it ends as cancelled.
      it->second.cancel();
      it->second = mine;
    }
  }
  // A copy of the sessions: the services stay free while the servers are
  // asked, so that one that never answers holds up no other.
  std::vector<std::pair<std::string, state::RunningServiceEnum>> candidates;
  {
    auto services = co_await state->mcp_running_services->lock();
    for (const auto& [name, service] : *services) {
      if (!request.server_name || name == *request.server_name) candidates.emplace_back(name, service);
    }
  }
  // Empty when nothing is running or when the named server is not among the running ones. The two
  // cases get different messages, since in the second other servers may well be running.
  if (candidates.empty()) {
    co_await cleanup_cancellation_token(state, request.cancellation_token, mine);
    if (request.server_name) co_return std::unexpected(fmt::format("Server '{}' not found", *request.server_name));
    co_return std::unexpected(fmt::format("Tool {} not found — no MCP servers connected", request.tool_name));
  }
  std::vector<std::string> disconnected;
  for (const auto& [name, service] : candidates) {
    auto listing = service.list_all_tools(limit);
    // The limit applies to each server's listing anew, and again to the call itself. With 30
    // seconds and two servers that never answer, the third is asked only after about 60 seconds.
    auto listed = co_await pa::with_timeout(limit, std::move(listing));
    std::expected<std::vector<json>, std::string> tools;
    if (listed) {
      tools = std::move(*listed);
    } else {
      // How long the search may wait for one server is ours to choose; an
      // unbounded wait would hold every other user of the services forever.
      tools = std::unexpected(fmt::format("listing tools timed out after {} seconds", limit.count()));
    }
    if (!tools) {
      log::warn(kServersLogTarget, "MCP server {} failed to list tools during call_tool: {}", name, tools.error());
      // Only lost connections are remembered. A server that timed out or failed in another way is
      // just passed over, and if nobody else offers the tool, the answer is a plain "not found".
      if (is_transport_error(tools.error())) disconnected.push_back(name);
      continue;
    }
    const bool offered = std::any_of(tools->begin(), tools->end(), [&](const json& t) {
      return t.is_object() && t.value("name", "") == request.tool_name;
    });
    if (!offered) continue;
    log::info(kServersLogTarget, "Found tool {} in server {}", request.tool_name, name);
    // Passing null when the request has no token lets bounded_call skip the race, since nobody
    // could cancel such a call.
    auto calling = bounded_call(service, request, limit, request.cancellation_token ? &mine : nullptr);
    auto outcome = co_await std::move(calling);
    // Wakes whoever waits to reconnect, but neither repeats the call nor removes the server: the
    // tool may already have done its work before the connection broke, so the caller gets the
    // error and decides.
    if (!outcome && is_transport_error(outcome.error())) {
      log::warn(kServersLogTarget, "MCP server {} transport error during tool call: {}", name, outcome.error());
      state->mcp_reconnect->notify_waiters();
    }
    co_await cleanup_cancellation_token(state, request.cancellation_token, mine);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return call_tool_result(*outcome);
  }
  // Reached only when no server that answered offers the tool. One of the lost servers may have
  // it, so the caller is told to retry instead of hearing that the tool does not exist.
  if (!disconnected.empty()) {
    state->mcp_reconnect->notify_waiters();
    co_await cleanup_cancellation_token(state, request.cancellation_token, mine);
    co_return std::unexpected(
        fmt::format("MCP server(s) [{}] disconnected while looking for tool '{}'. Reconnecting — please retry.",
                    fmt::join(disconnected, ", "), request.tool_name));
  }
  co_await cleanup_cancellation_token(state, request.cancellation_token, mine);
  co_return std::unexpected(fmt::format("Tool {} not found", request.tool_name));
}

asio::awaitable<std::expected<void, std::string>> cancel_tool_call(std::shared_ptr<state::AppState> state,
                                                                   std::string token) {
  // Taking the entry out and cancelling it happen under one lock, so a token can be cancelled
  // once: a second request, or one that comes after the call's cleanup, gets "not found". The call
  // ends with its own "was cancelled" error, separately from this answer.
  auto cancels = co_await state->mcp_tool_call_cancels->lock();
  auto node = cancels->extract(token);
  if (node.empty()) co_return std::unexpected(fmt::format("Cancellation token {} not found", token));
  node.mapped().cancel();
  // Said while the lock is held, so the writer must never wait: it does not.
  log::standard_output(fmt::format("Tool call with token {} cancelled", token));
  co_return std::expected<void, std::string>{};
}

// Works in two steps: it takes a snapshot of the names, then looks up and asks each server with
// the lock released in between. Servers can therefore come and go during the pass, which is why
// each is looked up again. No names means all running servers, while an empty list means none. The
// result follows the order of the visited names.
asio::awaitable<nlohmann::ordered_json> collect_mcp_tools(desktop::AppHandle app,
                                                          std::shared_ptr<state::AppState> state,
                                                          std::optional<std::vector<std::string>> names) {
  const std::chrono::seconds limit = co_await current_timeout(state);
  std::vector<std::string> visit;
  {
    auto services = co_await state->mcp_running_services->lock();
    if (names) {
      for (const auto& name : *names) {
        if (services->contains(name)) {
          visit.push_back(name);
        } else {
          log::debug(kServersLogTarget,
                     "collect_mcp_tools: requested server {:?} is not connected (removed or never started); skipping",
                     name);
        }
      }
    } else {
      for (const auto& [name, service] : *services) visit.push_back(name);
    }
  }
  auto out = nlohmann::ordered_json::array();
  bool removed_any = false;
  for (const auto& name : visit) {
    std::optional<std::string> failure;
    std::shared_ptr<state::McpClientSession> seen;
    {
      std::optional<state::RunningServiceEnum> service;
      {
        auto services = co_await state->mcp_running_services->lock();
        auto it = services->find(name);
        // A copy keeps the session usable after the lock is released, even if another task takes
        // the server out of the map during the listing.
        if (it != services->end()) service = it->second;
      }
      if (!service) {
        log::debug(kServersLogTarget, "collect_mcp_tools: server {:?} disappeared before list_tools; skipping", name);
        continue;
      }
      // Remembered to tell this session from a later one under the same name when a failed server
      // is removed below.
      seen = service->session;
      auto listing = service->list_all_tools(limit);
      auto listed = co_await pa::with_timeout(limit, std::move(listing));
      // A time-out costs the server its tools in this answer only. It stays in the map, unlike a
      // server whose listing returns an error.
      if (!listed) {
        log::warn(kServersLogTarget, "MCP server {}: listing tools timed out after {} seconds", name, limit.count());
        continue;
      }
      if (*listed) {
        for (const auto& tool : **listed) {
          if (!tool.is_object()) continue;
          auto entry = nlohmann::ordered_json::object();
          // Each entry always has the same four members, in this order. A missing or non-text
          // description becomes null, and a missing or non-object schema becomes {}, so the page
          // need not test whether a member exists.
          entry["name"] = tool.value("name", "");
          auto description = tool.find("description");
          entry["description"] = description != tool.end() && description->is_string() ? *description : json(nullptr);
          auto schema = tool.find("inputSchema");
          entry["inputSchema"] = schema != tool.end() && schema->is_object() ? *schema : json::object();
          entry["server"] = name;
          out.push_back(std::move(entry));
        }
        continue;
      }
      failure = listed->error();
    }
    log::warn(kServersLogTarget, "MCP server {} failed to list tools: {}", name, *failure);
    // Any listing error leads to the removal below, but only a lost connection wakes the reconnect
    // waiters.
    if (is_transport_error(*failure)) state->mcp_reconnect->notify_waiters();
    std::optional<state::RunningServiceEnum> removed;
    {
      // Only the session that failed: one put in its place meanwhile stays.
      auto services = co_await state->mcp_running_services->lock();
      auto it = services->find(name);
      if (it != services->end() && it->second.session == seen) {
        // Moved out before the erase so that the session can be cancelled after the lock is
        // released. Awaiting the cancel inside this block would hold up everyone who needs the
        // services.
        removed = std::move(it->second);
        services->erase(it);
      }
    }
    if (removed) {
      log::warn(kServersLogTarget, "Removing MCP server {} from connected servers", name);
      auto cancelling = removed->cancel();
      auto cancelled = co_await std::move(cancelling);
      (void)cancelled;
      removed_any = true;
    }
  }
  // Sent once for the whole pass, however many servers were removed, and not at all when none was.
  if (removed_any) emit(app, json{{"server", "tools-refresh"}});
  co_return out;
}

asio::awaitable<json> get_connected_servers(std::shared_ptr<state::AppState> state) {
  auto services = co_await state->mcp_running_services->lock();
  json out = json::array();
  for (const auto& [name, service] : *services) out.push_back(name);
  co_return out;
}

asio::awaitable<nlohmann::ordered_json> get_server_summaries(std::shared_ptr<state::AppState> state) {
  std::vector<std::string> names;
  {
    auto services = co_await state->mcp_running_services->lock();
    for (const auto& [name, service] : *services) names.push_back(name);
  }
  // The services lock is already released here, so the two locks are never held together and
  // cannot deadlock with code that takes them in the other order. The names may be slightly out of
  // date by now; one without a stored config gets an empty capability list and an empty
  // description.
  auto configs = co_await state->mcp_active_server_configs->lock();
  auto out = nlohmann::ordered_json::array();
  for (const auto& name : names) {
    json capabilities = json::array();
    std::string description;
    auto it = configs->find(name);
    if (it != configs->end() && it->second.is_object()) {
      if (auto caps = it->second.find("capabilities"); caps != it->second.end() && caps->is_array()) {
        for (const auto& c : *caps) {
          // Entries that are not strings are left out one by one: ["web", 3] gives ["web"].
          if (c.is_string()) capabilities.push_back(c);
        }
      }
      if (auto d = it->second.find("description"); d != it->second.end() && d->is_string()) {
        description = d->get<std::string>();
      }
    }
    auto summary = nlohmann::ordered_json::object();
    summary["name"] = name;
    summary["capabilities"] = std::move(capabilities);
    summary["description"] = std::move(description);
    out.push_back(std::move(summary));
  }
  co_return out;
}

// Goes from cheap to costly: the server must be running, then list at least one tool, then answer
// "ping" if it offers it, and only then is a snapshot tried. Each step works on a copied session,
// without the services lock.
asio::awaitable<bool> check_vesk_browser_extension_connected(std::shared_ptr<state::AppState> state) {
  state::RunningServiceEnum service;
  {
    auto services = co_await state->mcp_running_services->lock();
    auto it = services->find(std::string(config_file::kBrowserServerName));
    if (it == services->end()) co_return false;
    service = it->second;
  }
  auto listing = service.list_all_tools(kProbeListLimit);
  auto listed = co_await pa::with_timeout(kProbeListLimit, std::move(listing));
  if (!listed || !*listed || (*listed)->empty()) co_return false;
  const bool has_ping = std::any_of((*listed)->begin(), (*listed)->end(),
                                    [](const json& t) { return t.is_object() && t.value("name", "") == "ping"; });
  if (has_ping) {
    auto pinging = service.call_tool("ping", json(), kPingLimit);
    auto pinged = co_await pa::with_timeout(kPingLimit, std::move(pinging));
    if (!pinged) co_return false;
    if (*pinged) {
      const json& result = **pinged;
      auto text = get_result_text(result);
      // "pong" settles it. Any other answer still counts as connected, unless it is flagged as an
      // error or its text says that no browser is there.
      if (text && *text == "pong") co_return true;
      const bool is_error = result.is_object() && result.value("isError", false) == true;
      if (is_error || (text && is_extension_not_connected_error(*text))) co_return false;
      co_return true;
    }
    // The ping failed for a reason that says nothing about the browser, so the snapshot below
    // decides.
    if (is_extension_not_connected_error(pinged->error())) co_return false;
    log::debug(kServersLogTarget, "ping unavailable, trying browser_snapshot");
  }
  auto snapping = service.call_tool("browser_snapshot", json(), kSnapshotLimit);
  auto snapped = co_await pa::with_timeout(kSnapshotLimit, std::move(snapping));
  if (!snapped || !*snapped) co_return false;
  const json& result = **snapped;
  const bool is_error = result.is_object() && result.value("isError", false) == true;
  auto text = get_result_text(result);
  // An error result alone does not mean there is no browser: a snapshot can fail for reasons of
  // its own. Only an error whose text also matches gives false; a time-out or a failed request has
  // already given false above.
  if (is_error && text && is_extension_not_connected_error(*text)) co_return false;
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> deactivate_mcp_server(desktop::AppHandle app,
                                                                        std::shared_ptr<state::AppState> state,
                                                                        std::string name) {
  log::info(kServersLogTarget, "Deactivating MCP server: {}", name);
  std::optional<std::uint16_t> bridge_port;
  if (name == config_file::kBrowserServerName) {
    auto configs = co_await state->mcp_active_server_configs->lock();
    // Must come before the erase below: the port is derived from the stored config and is needed
    // at the very end to delete the lock file.
    if (auto it = configs->find(name); it != configs->end()) bridge_port = helpers::bridge_port_of(it->second);
  }
  {
    auto configs = co_await state->mcp_active_server_configs->lock();
    // Happens before the check that the server is running, so a name with no running service still
    // loses its active config, even though the answer is then an error.
    configs->erase(name);
    log::info(kServersLogTarget, "Removed MCP server {} from active servers list", name);
  }
  std::optional<state::RunningServiceEnum> service;
  {
    auto services = co_await state->mcp_running_services->lock();
    // Taken out under the lock and stopped outside it. From here on, no tool call or listing that
    // starts anew can find the server while it shuts down.
    auto node = services->extract(name);
    if (!node.empty()) service = std::move(node.mapped());
  }
  if (!service) co_return std::unexpected(fmt::format("Server {} not found", name));
  if (service->kind == state::RunningServiceEnum::Kind::with_client_info) {
    log::info(kServersLogTarget, "Stopping server {} with initialization...", name);
  } else {
    log::info(kServersLogTarget, "Stopping server {}...", name);
  }
  auto cancelling = service->cancel();
  auto cancelled = co_await std::move(cancelling);
  // A failed stop returns here, so the process entry, the lock file and the event are dealt with
  // only after a successful one.
  if (!cancelled) co_return std::unexpected(cancelled.error());
  {
    auto pids = co_await state->mcp_server_pids->lock();
    pids->erase(name);
  }
  if (bridge_port) {
    // Without an app handle the path stays empty and the lock file step is skipped. A failed
    // delete is only logged, since the server itself has already stopped.
    const fs::path app_dir = app ? app.app_data_dir() : fs::path();
    if (!app_dir.empty()) {
      if (auto deleted = lockfile::delete_lock_file(app_dir, *bridge_port); !deleted) {
        log::warn(kServersLogTarget, "Failed to delete lock file for port {}: {}", *bridge_port, deleted.error());
      }
    }
  }
  log::info(kServersLogTarget, "Server {} stopped successfully and marked as deactivated.", name);
  emit(app, json{{"server", name}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> restart_mcp_servers(desktop::AppHandle app,
                                                                      std::shared_ptr<state::AppState> state) {
  // The order matters: the stop must be complete before the restart begins, so that old and new
  // sessions do not overlap.
  co_await helpers::stop_mcp_servers_with_context(app, state, helpers::ShutdownContext::ManualRestart);
  co_await helpers::restart_active_mcp_servers(app, state);
  if (app) {
    // The payload here is a plain string, while the other "mcp-update" events in this code carry
    // an object with a "server" member; a listener has to accept both. A failed emit is returned
    // as an error, although the restart has been carried out by then.
    auto sent = app.emit("mcp-update", json("MCP servers updated"));
    if (!sent) co_return std::unexpected(fmt::format("Failed to emit event: {}", sent.error().message));
  }
  co_return std::expected<void, std::string>{};
}

// --- IPC bodies ----------------------------------------------------------------------

void activate_mcp_server_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto name = desktop::arg<std::string>(inv, "name");
  if (!name) return inv.resolver.reject(name.error());
  auto config = desktop::arg<json>(inv, "config");
  if (!config) return inv.resolver.reject(config.error());
  // All arguments are checked before anything is spawned, so a bad one rejects the request with no
  // server touched. The other commands follow the same pattern.
  run(inv.resolver, null_or_error(helpers::start_mcp_server(inv.app(), *state, std::move(*name), std::move(*config))));
}

void restart_mcp_servers_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  run(inv.resolver, null_or_error(restart_mcp_servers(inv.app(), *state)));
}

void deactivate_mcp_server_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto name = desktop::arg<std::string>(inv, "name");
  if (!name) return inv.resolver.reject(name.error());
  run(inv.resolver, null_or_error(deactivate_mcp_server(inv.app(), *state, std::move(*name))));
}

void call_tool_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto tool = desktop::arg<std::string>(inv, "toolName");
  if (!tool) return inv.resolver.reject(tool.error());
  auto server = desktop::arg<std::optional<std::string>>(inv, "serverName");
  if (!server) return inv.resolver.reject(server.error());
  auto arguments = desktop::arg<std::optional<json>>(inv, "arguments");
  if (!arguments) return inv.resolver.reject(arguments.error());
  // Absent arguments are accepted and become a null JSON value in the request. Anything present
  // must be an object: {"a": 1} passes, while [1] is rejected before a server is asked.
  if (*arguments && !(*arguments)->is_object()) {
    return inv.resolver.reject(
        desktop::detail::invalid_args(inv, "arguments", desktop::detail::invalid_type(**arguments, "a map")));
  }
  auto token = desktop::arg<std::optional<std::string>>(inv, "cancellationToken");
  if (!token) return inv.resolver.reject(token.error());
  CallToolRequest request{.tool_name = std::move(*tool),
                          .server_name = std::move(*server),
                          .arguments = *arguments ? std::move(**arguments) : json(),
                          .cancellation_token = std::move(*token)};
  run_in_order(inv.resolver, call_tool(*state, std::move(request)));
}

void cancel_tool_call_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto token = desktop::arg<std::string>(inv, "cancellationToken");
  if (!token) return inv.resolver.reject(token.error());
  run(inv.resolver, null_or_error(cancel_tool_call(*state, std::move(*token))));
}

void get_tools_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  run_in_order(inv.resolver, collect_mcp_tools(inv.app(), *state, std::nullopt));
}

void get_tools_for_servers_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto names = desktop::arg<std::vector<std::string>>(inv, "serverNames");
  if (!names) return inv.resolver.reject(names.error());
  std::vector<std::string> unique;
  for (auto& name : *names) {
    // Keeps the first of each name and the order asked for: ["a", "b", "a"] becomes ["a", "b"].
    // Without this a repeated server would be listed twice and its tools would appear twice in the
    // answer.
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(std::move(name));
  }
  // Nothing to ask, so the answer is given at once without a task. The empty list must not be
  // turned into nullopt, which would mean every running server.
  if (unique.empty()) return inv.resolver.resolve(json::array());
  run_in_order(inv.resolver, collect_mcp_tools(inv.app(), *state, std::move(unique)));
}

void get_server_summaries_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  run_in_order(inv.resolver, get_server_summaries(*state));
}

void get_connected_servers_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  run(inv.resolver, as_answer(get_connected_servers(*state)));
}

void check_vesk_browser_extension_connected_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  run(inv.resolver, as_answer(check_vesk_browser_extension_connected(*state)));
}

}  // namespace app_lib::core::mcp::commands
