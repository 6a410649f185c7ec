/*
 * Runs the application's local HTTP server, from binding the port to the closing at shutdown.
 * start_local_server binds the preferred address or, failing that, a free port on the same host,
 * and LocalServer::serve spawns the accept loop, which drops peers of other users and hands the
 * rest to connection::start. Each request then passes the host check and dispatch_with_connection,
 * which picks a handler from the route table. mcp_blender_backend is a second way in: it builds a
 * request in process and uses a shorter table. Records of unmatched routes and refused connections
 * are process-wide, guarded by mutexes and kept until exit.
 */
#include "src/core/server/http_server.h"

#include <unistd.h>

#include <charconv>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"
#include "platform/facts/socket_owner.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/launcher.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/blender_managed_route.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/checkpoints_agent_routes.h"
#include "src/core/server/checkpoints_route.h"
#include "src/core/server/connection_token.h"
#include "src/core/server/cors.h"
#include "src/core/server/http_server_test_hooks.h"
#include "src/core/server/mcp_blender_route.h"
#include "src/core/server/mcp_route.h"
#include "src/core/server/media_image_job_route.h"
#include "src/core/server/media_image_request.h"
#include "src/core/server/media_video_route.h"
#include "src/core/server/plugins_managed_route.h"
#include "src/core/server/plugins_route.h"
#include "src/core/server/prompt_route.h"
#include "src/core/server/rarur_otel_route.h"
#include "src/core/server/refused_requests.h"
#include "src/core/server/server_connection.h"
#include "src/core/utf8.h"
#include "src/secret_store.h"

namespace app_lib::core::server::http_server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Counts bytes of the whole key, method included, so a GET leaves 116 for the path. Two paths that
// differ only beyond that count as one route.
constexpr std::size_t kRouteKeyCut = 120;

// The newest unmatched routes, oldest first out: a page can ask for new paths
// without end, so the set is bounded as the refused origins are.
struct ReportedRoutes {
  std::mutex mu;
  // Holds the same strings as order: the set tells whether a key was seen, the deque which is
  // oldest. Change both together, under mu.
  std::set<std::string> keys;
  std::deque<std::string> order;
};

// The function-local static is initialised once even if several threads arrive together, so they
// all share one object; its contents still need mu.
ReportedRoutes& reported_routes() {
  static auto& routes = *platform::lifetime::keep_until_exit<ReportedRoutes>();
  return routes;
}

// Returns a view into s, so the result must be copied before s goes away.
std::string_view cut(std::string_view s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

http::Response plain_not_found() {
  http::Response r;
  r.status = 404;
  r.body = "Not Found";
  return r;
}

// Built from constants alone, so it says only that the server answers, not that Blender or any
// route is ready. The wildcard origin lets any web page read it.
http::Response health() {
  http::Response r;
  r.status = 200;
  r.header("content-type", "application/json");
  r.header("access-control-allow-origin", "*");
  r.header("access-control-allow-methods", "GET");
  r.body = R"({"status":"ok","service":"quorrel-local"})";
  return r;
}

// Requests expected to arrive although no route serves them. They still get the 404, but are
// logged at info level and not reported. Method and path must both match exactly.
constexpr std::pair<std::string_view, std::string_view> kExpectedProbes[] = {
    {"GET", "/chatgpt-unsupported/api/rarur/accounts/check"},
    {"GET", "/chatgpt-unsupported/api/rarur/settings/user"},
};

http::Response unmatched(const http::Request& request) {
  // The formatted text is a temporary that lives until the end of this statement, so the cut view
  // has to be copied into a string here.
  std::string key(cut(fmt::format("{} {}", request.method, request.path()), kRouteKeyCut));
  bool fresh = false;
  {
    ReportedRoutes& routes = reported_routes();
    std::lock_guard lock(routes.mu);
    // second is true only if the key was not in the set. A repeated path is answered without a new
    // line until newer routes have pushed its key out.
    fresh = routes.keys.insert(key).second;
    if (fresh) {
      routes.order.push_back(key);
      // Drops the same key from both containers. A repeat does not move its key to the back, so
      // the order is that of first sight, not of last use.
      while (routes.keys.size() > kReportedRouteCapacity) {
        routes.keys.erase(routes.order.front());
        routes.order.pop_front();
      }
    }
  }
  // The lock is already released, so logging and reporting do not hold up other unmatched
  // requests.
  if (fresh) {
    std::string_view path = request.path();
    bool probe = false;
    for (const auto& [m, p] : kExpectedProbes) probe = probe || (request.method == m && path == p);
    if (probe) {
      refused_requests::log_line(log::Level::info, kLogTarget,
                                 fmt::format("[local-server] expected rarur chatgpt probe answered 404: {}", key));
    } else {
      constexpr std::string_view kPrefix = "/chatgpt-unsupported";
      // The prefix must end at a segment border: "/chatgpt-unsupported" and
      // "/chatgpt-unsupported/x" count, "/chatgpt-unsupportedx" does not. The size test comes
      // first so that the index stays in range.
      bool chatgpt = path.starts_with(kPrefix) && (path.size() == kPrefix.size() || path[kPrefix.size()] == '/');
      const std::string_view code = chatgpt ? "unmatched_rarur_chatgpt_route" : "unmatched_route";
      refused_requests::log_line(log::Level::warn, kLogTarget, fmt::format("[local-server] unmatched route: {}", key));
      // The log tail stays home: any page can send these.
      if (refused_requests::report_due("local_server", code)) {
        logging::sentry_init::capture_handled_warning_with_context_privacy_minimal("local_server", code, key, nullptr,
                                                                                   nullptr);
      }
    }
  }
  return plain_not_found();
}

// Wraps the plain function in a coroutine so that it fits the Handler signature and can be a row
// like the others.
awaitable<http::Response> unmatched_row(http::Request& request, const LocalServerContext&) {
  co_return unmatched(request);
}

awaitable<http::Response> blender_row(http::Request& request, const LocalServerContext& ctx) {
  // The stored Blender choice is one of the executables a background render may start.
  auto chosen = [store = ctx.secret_store]() -> std::optional<std::string> {
    // No store, a failed read, no stored value, an empty one and bytes that are not UTF-8 all end
    // the same way: no chosen executable. The lambda has its own copy of the store handle and does
    // not refer to ctx.
    if (!store) return std::nullopt;
    auto value = store->get(blender::launcher::kOverrideKey);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    std::string text((*value)->begin(), (*value)->end());
    if (!utf8::valid(text)) return std::nullopt;
    return text;
  };
  co_return co_await blender_route::handle(request, ctx.blender, ctx.scene_touched, ctx.recipe_buffer,
                                           blender_render::default_trusted(std::move(chosen)));
}

// The relay of the agent's model calls. A body that could not be read gets
// no answer: the connection closes.
awaitable<http::Response> relay_row(http::Request& request, const LocalServerContext& ctx) {
  auto answer = co_await agent_messages_route::handle_with_relay(request, ctx.relay_upstream, nullptr);
  if (answer) co_return std::move(*answer);
  log::warn(kLogTarget, "[local-server] relay request body read failed: {}", answer.error());
  http::Response closed;
  closed.close_unanswered = true;
  co_return closed;
}

// Outside agent apps: the token is read afresh for every request, so
// rotating or clearing it takes effect with the next one.
std::optional<std::string> current_token(const LocalServerContext& ctx) {
  // With no path configured there is no token to match, so holds_token and the bearer branch of
  // media_caller_known both answer false.
  if (!ctx.connection_token_path) return std::nullopt;
  return connection_token::read(*ctx.connection_token_path);
}

awaitable<http::Response> mcp_row(http::Request& request, const LocalServerContext& ctx) {
  // Built for each request, so it carries the current token. An empty threads_folder becomes
  // nullopt, which tells the route that there is no folder instead of handing it an empty path.
  mcp_route::RouteContext route{
      .token = current_token(ctx),
      .threads_folder = ctx.threads_folder.empty() ? std::nullopt : std::optional(ctx.threads_folder),
      .coordinator = ctx.prompt_coordinator,
      .registry = ctx.connection_registry,
      .on_connection = ctx.connection_callback,
      .version = ctx.app_version,
  };
  auto answer = co_await mcp_route::handle(request, std::move(route));
  if (answer) co_return std::move(*answer);
  log::warn(kLogTarget, "[local-server] mcp request failed: {}", answer.error().description);
  http::Response closed;
  closed.close_unanswered = true;
  co_return closed;
}

// `/mcp/blender`: the per-turn Blender tools of the user's own agent; every
// tool call runs one of our own local routes in process.
awaitable<http::Response> blender_managed_row(http::Request& request, const LocalServerContext& ctx) {
  co_return co_await blender_managed_route::handle(request, ctx.blender, ctx.scene_touched, ctx.recipe_buffer);
}

awaitable<http::Response> mcp_blender_row(http::Request& request, const LocalServerContext& ctx) {
  // Refers to ctx instead of copying it, so the backend may be used only while this request is
  // handled; the co_await below keeps this frame suspended until then.
  mcp_blender_route::Backend backend = [&ctx](mcp_blender_route::BackendCall call) {
    return mcp_blender_backend(ctx, std::move(call));
  };
  co_return co_await mcp_blender_route::handle(request, mcp_blender_route::sessions(), std::move(backend),
                                               ctx.app_version);
}

awaitable<http::Response> prompt_row(http::Request& request, const LocalServerContext& ctx) {
  // Tested first: with no coordinator to take the prompt, the token file is not read at all.
  if (!ctx.prompt_coordinator) co_return prompt_route::not_ready();
  co_return co_await prompt_route::handle(request, current_token(ctx), ctx.prompt_coordinator);
}

// The media routes spend the user's paid quota: a caller is the web interface
// (an allowed Origin, checked by the route), a route of this process, or a
// local agent that holds the connection token.
bool media_caller_known(const http::Request& r, const LocalServerContext& ctx) {
  // Only an Origin the route can read counts: it then holds it to the allow-list.
  if (r.in_process || cors::origin_header(r)) return true;
  // The scheme is matched in exactly this case and with one space. "Bearer " is seven characters,
  // hence the substr(7) below.
  auto authorization = r.headers.get("authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) return false;
  auto token = current_token(ctx);
  return token && connection_token::verify(*token, authorization->substr(7));
}

// Shared by the three media rows; the plugin rows build their refusal with
// plugins_route::json_error instead.
http::Response media_caller_refused() {
  http::Response r;
  r.status = 403;
  r.body = R"({"code":"origin_or_token_required","message":"Origin or token required","status":"error"})";
  r.header("content-type", "application/json");
  return r;
}

awaitable<http::Response> media_video_row(http::Request& request, const LocalServerContext& ctx) {
  // Comes before the route gets the request, so a refused caller neither spends quota nor gets as
  // far as the secret store.
  if (!media_caller_known(request, ctx)) co_return media_caller_refused();
  co_return co_await media_video_route::handle(request, ctx.workspaces_root, ctx.secret_store);
}

awaitable<http::Response> media_image_row(http::Request& request, const LocalServerContext& ctx) {
  if (!media_caller_known(request, ctx)) co_return media_caller_refused();
  co_return co_await media_image_route::handle(request, ctx.workspaces_root, ctx.secret_store);
}

awaitable<http::Response> media_image_job_row(http::Request& request, const LocalServerContext& ctx) {
  if (!media_caller_known(request, ctx)) co_return media_caller_refused();
  co_return co_await media_image_job_route::handle(request, ctx.workspaces_root, ctx.secret_store);
}

// Plugin tools run with the plugin's secrets: the same callers as the media routes.
awaitable<http::Response> plugins_row(http::Request& request, const LocalServerContext& ctx) {
  if (!media_caller_known(request, ctx))
    co_return plugins_route::json_error(403, "Origin or token required", std::nullopt);
  plugins_route::RouteContext route{
      {ctx.plugins_root, ctx.plugin_secret_reader, ctx.secret_store}, ctx.blender, ctx.scene_touched};
  co_return co_await plugins_route::handle_with_connection(request, std::move(route));
}

// Needs its own caller check: the table sends managed paths straight here, so the one in
// plugins_row is not passed on the way.
awaitable<http::Response> plugins_managed_row(http::Request& request, const LocalServerContext& ctx) {
  if (!media_caller_known(request, ctx))
    co_return plugins_route::json_error(403, "Origin or token required", std::nullopt);
  plugins_route::RouteContext route{
      {ctx.plugins_root, ctx.plugin_secret_reader, ctx.secret_store}, ctx.blender, ctx.scene_touched};
  co_return co_await plugins_managed_route::handle(request, std::move(route));
}

// Stricter than media_caller_known: an Origin header does not count here, only the bearer token.
// Requests of this process carry none, so the callers test in_process before they ask.
bool holds_token(const http::Request& r, const LocalServerContext& ctx) {
  auto authorization = r.headers.get("authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) return false;
  auto token = current_token(ctx);
  return token && connection_token::verify(*token, authorization->substr(7));
}

// The third value tells the route whether the caller is this process or holds the token. Nothing
// is refused here; the flag is passed on and the checkpoint route decides what depends on it.
checkpoints_route::RouteContext checkpoint_route_context(const http::Request& r, const LocalServerContext& ctx) {
  return {ctx.checkpoints_root, ctx.blender, r.in_process || holds_token(r, ctx), ctx.checkpoints_changed};
}

awaitable<http::Response> checkpoints_snapshot_row(http::Request& request, const LocalServerContext& ctx) {
  co_return co_await checkpoints_route::handle_snapshot(request, checkpoint_route_context(request, ctx));
}

awaitable<http::Response> checkpoints_history_row(http::Request& request, const LocalServerContext& ctx) {
  co_return co_await checkpoints_route::handle_history(request, checkpoint_route_context(request, ctx));
}

// One context serves variation, bisect and restore, so both coordinators are filled in whichever
// route was asked. trusted follows the same rule as in checkpoint_route_context; change the two
// together.
checkpoints_agent_routes::AgentRouteContext agent_route_context(const http::Request& r, const LocalServerContext& ctx) {
  checkpoints_agent_routes::AgentRouteContext route;
  route.root = ctx.checkpoints_root;
  route.blender = ctx.blender;
  route.trusted = r.in_process || holds_token(r, ctx);
  route.recipe_buffer = ctx.recipe_buffer;
  route.restore = ctx.restore_coordinator;
  route.bisect = ctx.bisect_coordinator;
  return route;
}

awaitable<http::Response> checkpoints_variation_row(http::Request& request, const LocalServerContext& ctx) {
  auto route = agent_route_context(request, ctx);
  auto handling = checkpoints_variation_route::handle(request, std::move(route));
  // An Asio awaitable can only be moved and is awaited once, hence the std::move on a named one.
  co_return co_await std::move(handling);
}

awaitable<http::Response> checkpoints_bisect_row(http::Request& request, const LocalServerContext& ctx) {
  auto route = agent_route_context(request, ctx);
  auto handling = checkpoints_bisect_route::handle(request, std::move(route));
  co_return co_await std::move(handling);
}

awaitable<http::Response> checkpoints_restore_row(http::Request& request, const LocalServerContext& ctx) {
  auto route = agent_route_context(request, ctx);
  auto handling = checkpoints_restore_route::handle(request, std::move(route));
  co_return co_await std::move(handling);
}

awaitable<http::Response> rarur_otel_row(http::Request& request, const LocalServerContext&) {
  co_return co_await rarur_otel_route::handle(request);
}

// OPTIONS goes to the same handler as POST so that a browser's CORS preflight reaches the route it
// asks about. Other methods fall through to the later rows.
bool is_post_or_options(const http::Request& r) { return r.method == "POST" || r.method == "OPTIONS"; }

// Accepts exactly one non-empty segment between prefix and suffix: "/v1/plugins/foo/managed"
// matches, "/v1/plugins/a/b/managed" does not.
bool plugin_managed_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/plugins/";
  constexpr std::string_view kSuffix = "/managed";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  // Prefix and suffix can share a slash: "/v1/plugins/managed" passes both tests above with 19
  // bytes, where 12 + 8 = 20 are needed. Without this line the length below would wrap round and
  // the id would come out as "managed".
  if (path.size() < kPrefix.size() + kSuffix.size()) return false;
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

using Handler = awaitable<http::Response> (*)(http::Request&, const LocalServerContext&);

// The route table in matching order; the first matching row wins.
Handler route(const http::Request& r) {
  std::string_view p = r.path();
  const std::string& m = r.method;
  if (is_post_or_options(r) && p == "/v1/media/image") return &media_image_row;
  if (is_post_or_options(r) && (p == "/v1/media/image/jobs" || p == "/v1/media/image/jobs/status"))
    return &media_image_job_row;
  if (is_post_or_options(r) && (p == "/v1/media/video" || p == "/v1/media/video/status")) return &media_video_row;
  // The only null in the table. dispatch_with_connection calls the result without a null check, so
  // it must keep testing for this same method and path before it asks for a route.
  if (m == "GET" && p == "/health") return nullptr;  // answered by the dispatcher itself
  // Neither MCP row looks at the method, so each MCP route sees them all and answers for those it
  // does not take.
  if (p == "/mcp/blender") return &mcp_blender_row;
  if (p == "/mcp") return &mcp_row;
  if (m == "POST" && p == "/v1/prompt") return &prompt_row;
  if (p == blender_managed_route::kPath) return &blender_managed_row;
  if (blender_route::matches(r)) return &blender_row;
  // Has to stand above the next row, whose prefix test would match the managed paths as well.
  if (is_post_or_options(r) && plugin_managed_path(p)) return &plugins_managed_row;
  if (is_post_or_options(r) && p.starts_with("/v1/plugins/")) return &plugins_row;
  if (checkpoints_route::matches_snapshot(r)) return &checkpoints_snapshot_row;
  if (checkpoints_route::matches_history(r)) return &checkpoints_history_row;
  if (checkpoints_variation_route::matches(r)) return &checkpoints_variation_row;
  if (checkpoints_bisect_route::matches(r)) return &checkpoints_bisect_row;
  if (checkpoints_restore_route::matches(r)) return &checkpoints_restore_row;
  if (m == "POST" && p == rarur_otel_route::kPath) return &rarur_otel_row;
  // A GET of /v1/responses is relayed only as a WebSocket upgrade; a plain one falls through to
  // the last row.
  if ((m == "POST" && p == "/v1/responses") || (m == "GET" && p == "/v1/responses" && is_websocket_upgrade(r)) ||
      (m == "GET" && p == "/v1/models")) {
    return &relay_row;
  }
  // Ends in a real handler, not null, so the 404 travels through dispatch like any other answer.
  return &unmatched_row;
}

// The routes an agent's Blender tool call may reach, by path alone (a query
// is not part of it): the managed Blender route and every other local route
// stay out of an agent's reach.
struct BackendRow {
  std::string_view path;
  Handler handler;
};
constexpr BackendRow kBackendRows[] = {
    {"/v1/blender", &blender_row},
    {"/v1/checkpoints/history", &checkpoints_history_row},
    {"/v1/checkpoints/snapshot", &checkpoints_snapshot_row},
    {"/v1/checkpoints/restore", &checkpoints_restore_row},
    {"/v1/checkpoints/variation", &checkpoints_variation_row},
    {"/v1/checkpoints/bisect", &checkpoints_bisect_row},
};

// Null means the path is not offered to agent tools, which mcp_blender_backend reports as
// unsupported_route. The method is not looked at because that caller always builds a POST.
Handler backend_route(std::string_view path) {
  for (const auto& row : kBackendRows) {
    if (row.path == path) return row.handler;
  }
  return nullptr;
}

std::mutex g_backend_hook_mu;
// guarded by g_backend_hook_mu
test_hooks::BackendHandler& backend_hook_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<test_hooks::BackendHandler>();
  return value;
}

// Returns a copy, so the lock is not held while the hook's coroutine runs, and a later
// set_backend_handler does not disturb a call already under way.
test_hooks::BackendHandler backend_hook() {
  std::lock_guard lock(g_backend_hook_mu);
  return backend_hook_slot();
}

// --- Who may connect ------------------------------------------------------------------

// 127.0.0.1 is open to every account of this machine; an Origin header keeps
// out only pages in a browser. Every connection is checked for our own user
// before a byte of it is read.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
// Accounts kept apart; past that many, the rest share one window and report.
constexpr std::size_t kMaxRefusalAccounts = 64;

// Each account's refusals have a window and a report of their own, so one
// account's noise never hides another's; whose owner is unknown is a key too.
struct RefusalNote {
  // Empty until the account's first refusal, which is therefore logged at once.
  std::optional<platform::async::TimePoint> logged_at;
  std::size_t suppressed = 0;  // refusals since the last line
  // Unlike the log window this does not reopen with time: it stays set as long as the note exists,
  // so an account is reported once.
  bool reported = false;
  // Whose the last one was, for the exit's count.
  std::expected<uid_t, platform::facts::SocketOwnerFailure> last_owner =
      std::unexpected(platform::facts::SocketOwnerFailure::unknown_owner);
};

struct RefusalNotes {
  std::mutex mu;
  std::map<std::int64_t, RefusalNote> by_account;  // guarded by mu
};

// Real keys are uids widened to 64 bits. uid_t is unsigned on macOS and Linux, so the two negative
// keys cannot meet one.
constexpr std::int64_t kUnknownOwner = -1;
constexpr std::int64_t kOtherAccounts = -2;

// Never destroyed: the server's threads refuse connections while the
// process's exit handlers run.
RefusalNotes& refusal_notes() {
  static auto& notes = *platform::lifetime::keep_until_exit<RefusalNotes>();
  return notes;
}

// What a refusal's line and report say of whose the connection was. Only an
// owner the kernel names is another user: a connection whose far end has
// no owner (most often this user's own client that closed at once) is only
// known to have none that can be told.
struct RefusalWords {
  std::string whose;
  std::string detail;
  std::string_view code;
};

// Does not compare the uid with our own: same_user_peer has done that before it notes a refusal.
// The uid goes into the detail, while the code stays one of two fixed strings.
RefusalWords refusal_words(const std::expected<uid_t, platform::facts::SocketOwnerFailure>& owner) {
  if (owner) return {"from another user", fmt::format("uid {}", *owner), "other_user_connection_refused"};
  return {"whose owner could not be told", std::string(failure_name(owner.error())),
          "unknown_owner_connection_refused"};
}

// Decides under the lock and writes after it, so slow logging does not hold up other refusals. For
// one account refused at 0, 10 and 70 seconds, the first is logged, the second only counted, and
// the third logged with "and 1 more", since 70 seconds have passed since the last line.
void note_refused(const std::expected<uid_t, platform::facts::SocketOwnerFailure>& owner) {
  const auto now = platform::async::now();
  bool log_now = false;
  bool report_now = false;
  std::size_t suppressed = 0;
  {
    RefusalNotes& notes = refusal_notes();
    std::lock_guard lock(notes.mu);
    std::int64_t key = owner ? static_cast<std::int64_t>(*owner) : kUnknownOwner;
    // Accounts already in the map keep their entry; only a new one is moved to the shared key once
    // 64 exist. The shared entry may itself be added then, so the map stops at 65.
    if (!notes.by_account.contains(key) && notes.by_account.size() >= kMaxRefusalAccounts) key = kOtherAccounts;
    RefusalNote& note = notes.by_account[key];
    // In the shared window each refusal overwrites the one before, so the count at exit is worded
    // after the latest of several accounts.
    note.last_owner = owner;
    log_now = !note.logged_at || now - *note.logged_at >= kRefusalLogInterval;
    if (log_now) {
      note.logged_at = now;
      // Reads the count and starts the new window at zero in one step; the refusal being logged
      // now is not part of it.
      suppressed = std::exchange(note.suppressed, 0);
    } else {
      ++note.suppressed;
    }
    // True for the first refusal under this key alone, whatever the log window says.
    report_now = !std::exchange(note.reported, true);
  }
  const RefusalWords words = refusal_words(owner);
  if (log_now && suppressed == 0) {
    log::warn(kLogTarget, "[local-server] refused a connection {} ({})", words.whose, words.detail);
  } else if (log_now) {
    log::warn(kLogTarget, "[local-server] refused a connection {} ({}), and {} more since its last line", words.whose,
              words.detail, suppressed);
  }
  if (report_now) logging::sentry_init::capture_handled_warning("local_server", words.code, words.detail);
}

// A failed lookup refuses the connection just as a foreign uid does, so no peer is let in on a
// guess. The comparison is with the effective uid, not the real one.
bool same_user_peer(tcp::socket& socket) {
  auto owner = platform::facts::tcp_peer_owner(socket.native_handle());
  if (owner && *owner == ::geteuid()) return true;
  note_refused(owner);
  return false;
}

// A page whose name an attacker points at 127.0.0.1 (DNS rebinding) reaches
// the port with its own name as the host; only our own names are served. A
// request without any host (HTTP/1.0) names no other site.
bool host_is_ours(const http::Request& request, std::uint16_t port) {
  // The port must be written out and be the bound one: on port 8976 "localhost:8976" and
  // "[::1]:8976" pass, while "localhost" and "localhost:80" do not.
  const std::string suffix = fmt::format(":{}", port);
  // Goes through all Host headers, so a request with one good name and one foreign name is turned
  // away.
  for (std::string_view host : request.headers.get_all("host")) {
    if (!host.ends_with(suffix)) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    if (name != "127.0.0.1" && name != "[::1]" && !http::iequals(name, "localhost")) return false;
  }
  return true;
}

// A coroutine only so that both branches of the conditional in serve have the same type. 421 is
// HTTP's status for a request sent to a server that does not answer for that host.
awaitable<http::Response> misdirected() {
  http::Response r;
  r.status = 421;
  r.body = "Misdirected Request";
  co_return r;
}

}  // namespace

// Upgrade must be the single word "websocket", but Connection is a comma-separated list, so
// "keep-alive, Upgrade" counts too. Both are compared without regard to case, and a missing header
// means no upgrade.
bool is_websocket_upgrade(const http::Request& request) {
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket")) return false;
  auto connection = request.headers.get("connection");
  if (!connection) return false;
  std::string_view rest = *connection;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // When no comma is left, comma is npos and substr takes all that remains as the last item.
    std::string_view token = rest.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (http::iequals(token, "upgrade")) return true;
    // Needed for the last item: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

awaitable<http::Response> dispatch_with_connection(http::Request& request, const LocalServerContext& ctx) {
  if (request.method == "GET" && request.path() == "/health") co_return health();
  Handler handler = route(request);
  try {
    // The await must sit inside the try. An Asio coroutine starts to run only when awaited, so a
    // route's exception appears here and not at the call.
    co_return co_await handler(request, ctx);
  } catch (const std::exception& e) {
    // A route answers its failures itself; this only keeps a fault in one
    // request from taking the connection down without an answer.
    log::warn(kLogTarget, "[local-server] route failed: {}", e.what());
    http::Response r;
    r.status = 500;
    r.body = "Internal Server Error";
    co_return r;
  }
}

// Runs one tool call as a local request without a socket: the body becomes JSON text, the path
// picks a row of kBackendRows, and the reply is parsed back. Failures come back as short fixed
// strings, with the details only in the log. call is taken by value so that the coroutine frame
// owns it; ctx is a reference and must outlive the call.
awaitable<mcp_blender_route::BackendResult> mcp_blender_backend(const LocalServerContext& ctx,
                                                                mcp_blender_route::BackendCall call) {
  std::string text;
  try {
    // nlohmann's dump throws when a string in the body is not valid UTF-8. That is the tool call's
    // doing, so it gets a code of its own and no route is run.
    text = call.body.dump();
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("bridge_request_invalid"));
  }
  http::Request request;
  request.method = "POST";
  request.target = call.path;
  request.headers.add("content-type", "application/json");
  request.body = http::memory_body(std::move(text));
  // Takes the place of a token: the checkpoint rows treat such a request as trusted. Without it
  // they would look for an Authorization header, which this request does not have.
  request.in_process = true;
  Handler handler = backend_route(request.path());
  if (handler == nullptr) co_return std::unexpected(std::string("unsupported_route"));
  // Fetched after the route lookup, so even under a test hook a path outside kBackendRows is
  // answered with unsupported_route.
  test_hooks::BackendHandler hook = backend_hook();
  // Stays empty when the route throws; the test after the try turns that into bridge_unavailable.
  std::optional<http::Response> answered;
  // The agent's tool call is answered in every case: a route that throws
  // instead of answering is a backend that is not available, not a fault of
  // the whole `/mcp/blender` request. Cancellation still unwinds.
  try {
    if (hook) {
      answered = co_await hook(request);
    } else {
      answered = co_await handler(request, ctx);
    }
  } catch (const boost::system::system_error& e) {
    // This handler must stand before the one for std::exception, its base class, or a cancelled
    // request would be taken for an unavailable backend and carry on.
    if (e.code() == asio::error::operation_aborted) throw;
    log::warn(kLogTarget, "[local-server] mcp blender backend route failed: {}", e.what());
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "[local-server] mcp blender backend route failed: {}", e.what());
  }
  if (!answered) co_return std::unexpected(std::string("bridge_unavailable"));
  http::Response& reply = *answered;
  // Comes before parsing, so an error reply is cut down to one code even if its body is good JSON:
  // a 403 from a route reaches the agent as bridge_http_error.
  if (reply.status < 200 || reply.status > 299) co_return std::unexpected(std::string("bridge_http_error"));
  // Only reply.body is parsed below, so an answer that arrives as a stream cannot be passed on.
  if (reply.stream) co_return std::unexpected(std::string("bridge_unavailable"));
  // Malformed JSON comes back as a discarded value and not as an exception, which is why this
  // stands outside the try.
  auto value = platform::json::parse_or_discarded(reply.body);
  if (value.is_discarded()) co_return std::unexpected(std::string("bridge_invalid_json"));
  co_return value;
}

// Applies to the whole process. An empty handler puts the real routes back, since the backend
// tests the hook before it calls it.
void test_hooks::set_backend_handler(BackendHandler handler) {
  std::lock_guard lock(g_backend_hook_mu);
  backend_hook_slot() = std::move(handler);
}

// Both containers must be emptied: with keys left on one side only, the eviction in unmatched
// would no longer remove matching pairs.
void reset_reported_routes_for_tests() {
  ReportedRoutes& routes = reported_routes();
  std::lock_guard lock(routes.mu);
  routes.keys.clear();
  routes.order.clear();
}

std::size_t reported_route_count_for_tests() {
  ReportedRoutes& routes = reported_routes();
  std::lock_guard lock(routes.mu);
  return routes.keys.size();
}

// Writes the counts that are still waiting for a later refusal to bring them into the log. They
// are collected under the lock and logged after it, and set to zero on the way, so a second call
// does not repeat them.
void log_held_refusals_at_exit() {
  std::vector<std::pair<std::size_t, RefusalWords>> held;
  {
    RefusalNotes& notes = refusal_notes();
    std::lock_guard lock(notes.mu);
    for (auto& [key, note] : notes.by_account) {
      if (note.suppressed == 0) continue;
      held.emplace_back(std::exchange(note.suppressed, 0), refusal_words(note.last_owner));
    }
  }
  for (const auto& [count, words] : held) {
    log::warn(kLogTarget, "[local-server] refused {} more connections {} ({}) since its last line", count, words.whose,
              words.detail);
  }
}

// Also forgets which accounts were reported, so the next refusal logs and reports as if it were
// the first.
void reset_refusal_notes_for_tests() {
  RefusalNotes& notes = refusal_notes();
  std::lock_guard lock(notes.mu);
  notes.by_account.clear();
}

// nullopt plays a peer whose owner lookup failed. Both cases go through the real note_refused,
// with its windows and limits.
void refuse_for_tests(std::optional<uid_t> owner) {
  if (owner) {
    note_refused(*owner);
  } else {
    note_refused(std::unexpected(platform::facts::SocketOwnerFailure::not_found));
  }
}

// --- Context ---------------------------------------------------------------------------

LocalServerContext minimal_context() {
  // Sets up only the Blender connection, the scene flag and the recipe buffer; the other members
  // keep their defaults. The three are shared pointers, so copies of the context still work on the
  // same state.
  LocalServerContext ctx;
  ctx.blender = blender::types::make_shared_connection(blender::types::config_from_settings());
  ctx.scene_touched = std::make_shared<std::atomic<bool>>(false);
  ctx.recipe_buffer = std::make_shared<RecipeBufferState>();
  return ctx;
}

// Hands the root back unchanged. A missing one is logged and reported but is no error here, so the
// caller can carry on with start-up.
std::optional<std::filesystem::path> plugins_root_or_warn(std::optional<std::filesystem::path> plugins_root) {
  if (plugins_root) return plugins_root;
  log::warn(kLogTarget, "[plugins] app data directory is unavailable; plugin HTTP calls will fail closed");
  logging::sentry_init::capture_handled_warning("plugin_store", "root_unavailable", std::nullopt);
  return std::nullopt;
}

// --- Binding ------------------------------------------------------------------------------

// An IPv6 address may be written in brackets ("[::1]:8976").
std::expected<Bound, std::error_code> bind_addr(asio::any_io_executor executor, std::string_view address) {
  // Takes the last colon because an IPv6 address has colons of its own: "[::1]:8976" splits into
  // "[::1]" and "8976".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string host(address.substr(0, colon));
  // make_address expects the bare address, so "[::1]" is passed on as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto port_text = address.substr(colon + 1);
  // from_chars accepts neither spaces nor a plus sign and stops at the first character that is no
  // digit, so the end test rejects "80x"; an empty port is an error as well. Port 0 is valid and
  // asks the system for a free one.
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  tcp::acceptor acceptor(executor);
  // Closes with an error code of its own, so that closing cannot overwrite the error that is about
  // to be returned.
  auto fail = [&](const boost::system::error_code& e) -> std::expected<Bound, std::error_code> {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(std::error_code(e.value(), std::system_category()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  // Must be set before bind to have an effect. It lets a restarted server take its port again
  // while old connections are still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
  // An IPv6 listener takes IPv6 alone: each family's port is bound, and
  // found busy, on its own.
  if (endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail(ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  acceptor.non_blocking(true, ec);
  if (ec) return fail(ec);
  // Asked of the socket and not taken from endpoint: when port 0 was requested, only the system
  // knows the number it chose.
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  return Bound{std::move(acceptor), local.port()};
}

// --- Start-up --------------------------------------------------------------------------------

namespace {

std::uint16_t preferred_port_of(std::string_view address) {
  auto colon = address.rfind(':');
  unsigned port = 0;
  if (colon != std::string_view::npos) {
    auto t = address.substr(colon + 1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (ec == std::errc() && end == t.data() + t.size() && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  // Reached when the address has no colon or no readable port. The number goes only into the bind
  // alert and its owner lookup; bind_addr parses the address for itself and fails on such input.
  return 1337;
}

// The bind lines belong to the application's start-up, whose lines carry the
// application's own target.
constexpr std::string_view kStartupTarget = "app_lib";

StartOutcome start_impl(const platform::desktop::AppHandle* app, LocalServerContext context,
                        asio::any_io_executor executor, StartOptions options) {
  // Runs once on either path, with nullopt when nothing could be bound, so that
  // local_server_port_command finds a state and can answer null. Without an application handle it
  // does nothing.
  auto record = [&](std::optional<std::uint16_t> port) {
    if (app != nullptr) {
      app->manage(LocalServerPort{port});
      app->manage(LocalServerBoundAt{std::chrono::system_clock::now()});
    }
  };
  const std::uint16_t preferred_port = preferred_port_of(options.preferred_address);
  auto first = bind_addr(executor, options.preferred_address);
  std::optional<std::error_code> first_error;
  if (!first) {
    first_error = first.error();
    auto fallback_address = options.preferred_address.substr(0, options.preferred_address.rfind(':')) + ":0";
    auto second = bind_addr(executor, fallback_address);
    if (!second) {
      record(std::nullopt);
      log::warn(kStartupTarget,
                "[blender-server] cannot bind {} or an ephemeral port: {}. The in-app agent and Blender bridge are "
                "unavailable.",
                options.preferred_address, second.error().message());
      spawn_local_server_bind_alert(executor, "bind_failed", second.error().message(), preferred_port,
                                    options.port_owner);
      return StartOutcome{};
    }
    first = std::move(second);
  }
  const std::uint16_t port = first->port;
  // Done before serve starts the accept loop, so the port is on record by the time the first
  // request can be handled.
  record(port);
  if (first_error) {
    log::warn(kStartupTarget, "[blender-server] cannot bind {}: {}. Fell back to ephemeral port {}.",
              options.preferred_address, first_error->message(), port);
    spawn_local_server_bind_alert(executor, "bind_fallback",
                                  fmt::format("{}; fallback port: {}", first_error->message(), port), preferred_port,
                                  options.port_owner);
  }
  auto server = LocalServer::serve(std::move(*first), std::move(context), options.limits);
  return StartOutcome{port, std::move(server)};
}

}  // namespace

StartOutcome start_local_server(const platform::desktop::AppHandle& app, LocalServerContext context,
                                asio::any_io_executor executor, StartOptions options) {
  return start_impl(&app, std::move(context), std::move(executor), std::move(options));
}

StartOutcome start_local_server(LocalServerContext context, asio::any_io_executor executor, StartOptions options) {
  return start_impl(nullptr, std::move(context), std::move(executor), std::move(options));
}

void spawn_local_server_bind_alert(asio::any_io_executor executor, std::string code, std::string detail,
                                   std::uint16_t preferred_port, PortOwnerLookup port_owner) {
  // Runs on its own so that start-up does not wait for the port owner lookup. The strings are
  // moved into the lambda because the caller has usually returned before it is finished.
  asio::co_spawn(
      executor,
      [code = std::move(code), detail = std::move(detail), preferred_port,
       port_owner = std::move(port_owner)]() mutable -> awaitable<void> {
        if (port_owner) {
          try {
            if (auto name = co_await port_owner(preferred_port)) detail += "; port owner: " + *name;
          } catch (const std::exception&) {
            // The owner is a courtesy; the report goes out without it.
          }
        }
        // After a fallback the server still runs on another port, so that is a warning; with any
        // other code the report is an error.
        if (code == "bind_fallback") {
          logging::sentry_init::capture_handled_warning("local_server", code, detail);
        } else {
          logging::sentry_init::capture_handled_error("local_server", code, detail);
        }
      },
      asio::detached);
}

// --- Command -------------------------------------------------------------------------------

std::expected<json, json> local_server_port_command(platform::desktop::Invoke& inv) {
  auto state = platform::desktop::state<LocalServerPort>(inv, "state");
  if (!state) return std::unexpected(json(state.error()));
  // The state exists but no port was bound, so the answer is null. A state that was never managed
  // is an error instead.
  if (!(*state)->port) return json(nullptr);
  return json(*(*state)->port);
}

// --- The server ------------------------------------------------------------------------------

struct LocalServer::Impl : std::enable_shared_from_this<LocalServer::Impl> {
  // Members are initialised in the order of their declaration, so acceptor must stay declared
  // above loop_strand, whose strand is made from its executor.
  Impl(Bound bound, LocalServerContext context, ServerLimits limits, Dispatch dispatch)
      : acceptor(std::move(bound.acceptor)),
        loop_strand(asio::make_strand(acceptor.get_executor())),
        context(std::move(context)),
        limits(limits),
        dispatch(std::move(dispatch)),
        registry(std::make_shared<connection::Registry>()) {}

  awaitable<void> accept_loop() {
    // Keeps this object alive for as long as the loop runs, even if the LocalServer that made it
    // is gone.
    auto self = shared_from_this();
    std::string bound = address_text();
    log::info(kLogTarget, "[blender-server] listening on http://{}", bound);
    for (;;) {
      // Gives each connection a strand of its own: handlers of one socket do not overlap, while
      // different connections can run side by side on the pool.
      tcp::socket socket(asio::make_strand(acceptor.get_executor()));
      auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor ends a pending accept with operation_aborted. The second test catches
      // a close that fell between two accepts, for example during the pause below.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (ec) {
        // One refused, aborted or reset connection is skipped; anything else
        // (too many open files) pauses accepting for a second.
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::connection_refused) {
          continue;
        }
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (!same_user_peer(socket)) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // The loop goes straight back to accepting and does not wait for the connection. The shared
      // registry is what shutdown drains later.
      connection::start(std::move(socket), registry, limits, context, dispatch);
    }
    log::info(kLogTarget, "[blender-server] shut down cleanly");
  }

  std::string address_text() const {
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) return std::string(kPreferredAddress);
    return fmt::format("{}:{}", local.address().to_string(), local.port());
  }

  tcp::acceptor acceptor;
  // The accept loop and the close at shutdown take turns on this strand: the
  // acceptor is shared by the two, and the pool runs handlers on any thread.
  asio::strand<asio::any_io_executor> loop_strand;
  LocalServerContext context;
  ServerLimits limits;
  Dispatch dispatch;
  std::shared_ptr<connection::Registry> registry;
};

std::shared_ptr<LocalServer> LocalServer::serve(Bound listener, LocalServerContext context, ServerLimits limits,
                                                Dispatch dispatch) {
  // An empty dispatch means the normal route table; a caller may pass its own instead.
  if (!dispatch)
    dispatch = [](http::Request& r, const LocalServerContext& c) { return dispatch_with_connection(r, c); };
  const std::uint16_t port = listener.port;
  // Wraps whichever dispatch was chosen, so a handler passed in by the caller is behind the host
  // check too. For a foreign host inner is not called at all.
  dispatch = [inner = std::move(dispatch), port](http::Request& r, const LocalServerContext& c) {
    return host_is_ours(r, port) ? inner(r, c) : misdirected();
  };
  std::shared_ptr<LocalServer> server(new LocalServer());
  // The port must be read before the next line moves listener away.
  server->port_ = listener.port;
  server->impl_ = std::make_shared<Impl>(std::move(listener), std::move(context), limits, std::move(dispatch));
  // Taken from the bound socket, so it shows the real port after a fallback.
  server->bound_address_ = server->impl_->address_text();
  auto impl = server->impl_;
  // Started on loop_strand, the same strand shutdown posts its close to. The handler gets a null
  // pointer when the loop ended normally; otherwise rethrowing is the way to reach the message
  // inside the exception_ptr.
  asio::co_spawn(impl->loop_strand, impl->accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown error";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    log::warn(kLogTarget, "[blender-server] exited with error: {}", what);
    logging::sentry_init::capture_handled_error("local_server", "serve_loop_exited", what);
  });
  return server;
}

// Does not stop the server: accept_loop holds its own reference to Impl and runs on until shutdown
// closes the acceptor.
LocalServer::~LocalServer() = default;

// Closes the acceptor first, then drains the registry, so that new connections do not keep
// arriving during the drain. grace is given to each of the two steps, not split between them.
void LocalServer::shutdown(std::chrono::milliseconds grace) {
  if (!impl_) return;
  auto impl = impl_;
  // Shared: when the loop is not running the wait ends first, and the
  // closing handler may still run later.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl->loop_strand, [impl, closed] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    closed->set_value();
  });
  // Blocks the calling thread, so the posted close needs another thread to run on; called from the
  // executor's only thread, this would just use up the grace. The drain follows even if the wait
  // timed out.
  done.wait_for(grace);
  impl->registry->drain(grace);
}

}  // namespace app_lib::core::server::http_server
