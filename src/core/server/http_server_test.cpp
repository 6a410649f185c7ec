/*
 * Sends hand-built requests straight to the dispatcher, the origin gate and the in-process Blender
 * backend, and checks both the answer and what was logged or reported. No socket is involved
 * there: each call gets its own io_context and runs it until the coroutine is done. The sets of
 * reported routes and denied origins, the refusals' minute, the report recorder and the backend
 * hook outlive a single call, so a test that counts lines or reports resets those it relies on
 * first. The flood tests swap in a manual clock to move past that minute. The start-up tests bind
 * real listeners and must turn the loop themselves, because the bind alert is sent from a task.
 */
#include "src/core/server/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/async/time.h"
#include "src/core/server/cors.h"
#include "src/core/server/http_server_test_hooks.h"
#include "src/core/server/refused_requests.h"
#include "src/lib/context.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::http_server {
namespace {

namespace asio = boost::asio;

// The coroutine holds `r` and `ctx` by reference, which works because io.run() finishes it before
// this function returns. Every call gets a fresh context, so anything one call remembers of an
// earlier one is kept outside the context. An exception from the dispatcher comes out of fut.get()
// and fails the test.
http::Response dispatch(std::string method, std::string target, http::Headers headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = http::memory_body("");
  LocalServerContext ctx = minimal_context();
  asio::io_context io;
  auto fut = asio::co_spawn(io, dispatch_with_connection(r, ctx), asio::use_future);
  io.run();
  return fut.get();
}

// Runs the loop a little at a time until `done` holds; false after 30 s. A
// bind report goes out only once the port owner's lookup has answered.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  return test_support::eventually(
      [&] {
        // run_for leaves the loop stopped once it runs out of work; without the restart every
        // later turn would return at once and handlers posted since would never run.
        io.restart();
        io.run_for(std::chrono::milliseconds(1));
        return done();
      },
      std::chrono::seconds(30));
}

http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> items) {
  http::Headers h;
  for (auto [k, v] : items) h.add(k, v);
  return h;
}

TEST(RouteTable, HealthAnswersWithoutChecks) {
  // The second target shows that the row is matched on the path alone, with the query left out.
  for (const char* target : {"/health", "/health?x=1"}) {
    auto r = dispatch("GET", target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, R"({"status":"ok","service":"quorrel-local"})");
    EXPECT_EQ(r.find_header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.find_header("access-control-allow-methods"), "GET");
    EXPECT_EQ(r.find_header("content-type"), "application/json");
  }
  // The method is part of the match: a POST finds no row and falls through to the common 404.
  EXPECT_EQ(dispatch("POST", "/health").status, 404u);
}

TEST(RouteTable, UnmatchedRoutesAreReportedOncePerKey) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  // Keys left by earlier tests would make a route count as already reported, and the expected
  // single line would be missing.
  reset_reported_routes_for_tests();
  // Most rows are near misses: a PUT or GET where the route is a POST, /v1/responses without the
  // upgrade headers, and "/chatgpt-unsupportedX", which shares the prefix's letters but not the
  // slash after it and so gets the general code.
  struct Case {
    const char* method;
    std::string target;
    const char* code;  // nullptr: an expected probe, not reported
  } cases[] = {
      {"PUT", "/v1/media/image", "unmatched_route"},
      {"GET", "/v1/plugins/foo", "unmatched_route"},
      {"GET", "/v1/responses", "unmatched_route"},
      {"GET", "/chatgpt-unsupported/api/rarur/accounts/check", nullptr},
      {"GET", "/chatgpt-unsupported/other", "unmatched_rarur_chatgpt_route"},
      {"GET", "/chatgpt-unsupportedX", "unmatched_route"},
  };
  for (const auto& c : cases) {
    rec.clear();
    refused_requests::reset_for_tests();  // each case's report is the first of its minute
    // The second round finds the key already held: it gets the same 404 but adds no line and no
    // report, which is why the counts below are 1 and not 2.
    for (int i = 0; i < 2; ++i) {
      auto r = dispatch(c.method, c.target);
      EXPECT_EQ(r.status, 404u) << c.target;
      EXPECT_EQ(r.body, "Not Found");
      EXPECT_TRUE(r.headers.empty());
    }
    if (c.code) {
      EXPECT_EQ(rec.count("local_server", c.code), 1u) << c.target;
      EXPECT_EQ(rec.log_count("[local-server] unmatched route: " + std::string(c.method) + " " + c.target), 1u);
    } else {
      EXPECT_EQ(rec.reports().size(), 0u);
      // The expected probe is held back like the others: two requests, one line, and no report of
      // any kind.
      EXPECT_EQ(rec.log_count("expected rarur chatgpt probe answered 404"), 1u);
    }
  }
  // Keys are cut at 120 bytes: two paths that differ later count once.
  rec.clear();
  refused_requests::reset_for_tests();
  reset_reported_routes_for_tests();
  // The path is 133 bytes before its last digit, so a cut at 120 falls inside the run of "a" and
  // both requests end up with the same key.
  std::string base = "/x/" + std::string(130, 'a');
  dispatch("GET", base + "1");
  dispatch("GET", base + "2");
  EXPECT_EQ(reported_route_count_for_tests(), 1u);
  EXPECT_EQ(rec.log_count("[local-server] unmatched route: GET /x/"), 1u);
  EXPECT_EQ(rec.count("local_server", "unmatched_route"), 1u);
}

// Any page can ask for new paths without end: the set keeps the newest 256,
// one report goes out a minute, and ten lines, then one that counts the rest.
TEST(RouteTable, AFloodOfUnmatchedPathsKeepsTheNewestAndIsSummedUp) {
  // The clock is declared before its override so that it is destroyed after it; the other way
  // round the override would outlive the clock it was given.
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  refused_requests::reset_for_tests();
  reset_reported_routes_for_tests();
  constexpr int kPaths = 100'000;
  for (int i = 0; i < kPaths; ++i) {
    auto r = dispatch("GET", "/flood/" + std::to_string(i));
    ASSERT_EQ(r.status, 404u);
  }
  // Only the newest 256 of the 100,000 paths remain, /flood/99744 to /flood/99999.
  EXPECT_EQ(reported_route_count_for_tests(), kReportedRouteCapacity);
  EXPECT_EQ(rec.count("local_server", "unmatched_route"), 1u);
  // log_count matches part of a line, so this one text counts the lines of all flood paths
  // together. They are the first ten, /flood/0 to /flood/9.
  EXPECT_EQ(rec.log_count("[local-server] unmatched route: GET /flood/"), refused_requests::kLinesPerWindow);
  // The summary's timer must already be sleeping on the manual clock when it is advanced; a sleep
  // that began afterwards would wait for a minute that never passes.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(refused_requests::kWindow);
  // No loop of this test runs the summary task, so its line can appear a little after the advance
  // and is polled for. The number in it is 100,000 - 10 = 99,990.
  EXPECT_TRUE(test_support::eventually([&] {
    return rec.log_count(fmt::format("[local-server] … and {} more refused requests",
                                     kPaths - refused_requests::kLinesPerWindow)) == 1;
  }));

  // The newest path is still held; the first one was let go, so it is new again.
  const std::string newest = "/flood/" + std::to_string(kPaths - 1);
  dispatch("GET", newest);
  // Zero, because this path was only counted in the first minute and is still held now. Had it
  // been dropped, the new minute would have had room for its line.
  EXPECT_EQ(rec.log_count("[local-server] unmatched route: GET " + newest), 0u);
  dispatch("GET", "/flood/0");
  // One line from the very start of the flood and one from now, since the path had been pushed out
  // of the set in between.
  EXPECT_EQ(rec.log_count("[local-server] unmatched route: GET /flood/0"), 2u);
  // The second report needs both conditions: a path that is new to the set, and a minute later
  // than that of the first report.
  EXPECT_EQ(rec.count("local_server", "unmatched_route"), 2u);
  EXPECT_EQ(reported_route_count_for_tests(), kReportedRouteCapacity);
}

TEST(RouteTable, RoutesAreMatchedInTableOrder) {
  // Upgrade is compared without regard to case, and Connection is searched as a comma-separated
  // list. The two requests after it fail for one reason each: no Connection header, and an upgrade
  // to another protocol.
  EXPECT_TRUE(is_websocket_upgrade(http::Request{
      "GET", "/v1/responses", headers({{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}})}));
  EXPECT_FALSE(is_websocket_upgrade(http::Request{"GET", "/v1/responses", headers({{"Upgrade", "websocket"}})}));
  EXPECT_FALSE(is_websocket_upgrade(
      http::Request{"GET", "/v1/responses", headers({{"Upgrade", "h2c"}, {"Connection", "upgrade"}})}));

  // The Blender row answers with its own origin gate (a browser preflight).
  auto pre = dispatch("OPTIONS", "/v1/blender", headers({{"Origin", "app://localhost"}}));
  EXPECT_EQ(pre.status, 204u);
  // The caller's own origin is echoed here, unlike /health, which answers "*" to everyone.
  EXPECT_EQ(pre.find_header("access-control-allow-origin"), "app://localhost");
  EXPECT_EQ(pre.find_header("access-control-allow-methods"), "POST, OPTIONS");
  EXPECT_EQ(pre.find_header("access-control-allow-headers"), "content-type");
}

// The media routes spend the user's quota: a caller shows an Origin, comes
// from inside the process, or holds the connection token.
TEST(RouteTable, MediaRoutesRefuseUnknownCallers) {
  test_support::TempDir tmp;
  const auto token_file = tmp / "token";
  // The temporary stream closes at the end of this statement, so the token is on disk before any
  // request reads the file.
  std::ofstream(token_file) << "secret-token";
  auto call = [&](http::Headers h, bool in_process) {
    http::Request r;
    r.method = "POST";
    r.target = "/v1/media/video/status";
    r.headers = std::move(h);
    r.in_process = in_process;
    r.body = http::memory_body("{}");
    LocalServerContext ctx = minimal_context();
    ctx.connection_token_path = token_file;
    asio::io_context io;
    auto fut = asio::co_spawn(io, dispatch_with_connection(r, ctx), asio::use_future);
    io.run();
    return fut.get();
  };
  const std::string refused =
      R"({"code":"origin_or_token_required","message":"Origin or token required","status":"error"})";
  // With no Origin, no token and not in process, none of the three ways in applies. The later 503s
  // come from behind the gate, so in this test 403 means refused and 503 means admitted.
  EXPECT_EQ(call({}, false).status, 403u);
  EXPECT_EQ(call({}, false).body, refused);
  EXPECT_EQ(call(headers({{"Authorization", "Bearer wrong"}}), false).body, refused);
  // Past the gate the route itself answers: no workspaces folder in this context.
  EXPECT_EQ(call(headers({{"Authorization", "Bearer secret-token"}}), false).status, 503u);
  EXPECT_EQ(call({}, true).status, 503u);
  EXPECT_EQ(call(headers({{"Origin", "app://localhost"}}), false).status, 503u);
  // A readable Origin that is not on the list is refused; merely sending the header is not enough.
  EXPECT_EQ(call(headers({{"Origin", "http://evil.example"}}), false).status, 403u);
  // A page on loopback port 80 names itself so; the window's pages use that
  // form only where the framework serves it.
  EXPECT_EQ(call(headers({{"Origin", "http://app.localhost"}}), false).status, context::kPageOriginHttp ? 503u : 403u);
  EXPECT_EQ(call(headers({{"Origin", "app://localhost\x01"}}), false).body, refused) << "unreadable: no Origin";
}

// The image and plugin rows sit behind the same gate; past it each route
// answers for itself (no body, no plugins root here).
TEST(RouteTable, AgentToolRoutesRefuseUnknownCallers) {
  test_support::TempDir tmp;
  const auto token_file = tmp / "token";
  std::ofstream(token_file) << "secret-token";
  auto call = [&](std::string path, http::Headers h) {
    http::Request r;
    r.method = "POST";
    r.target = std::move(path);
    r.headers = std::move(h);
    r.body = http::memory_body("{}");
    LocalServerContext ctx = minimal_context();
    ctx.connection_token_path = token_file;
    asio::io_context io;
    auto fut = asio::co_spawn(io, dispatch_with_connection(r, ctx), asio::use_future);
    io.run();
    return fut.get();
  };
  // `refused` is kept per row because the two families word the same refusal differently: the
  // media routes carry a `code`, the plugin routes repeat the message under `error`.
  struct Case {
    std::string path;
    std::string refused;
    unsigned admitted;  // the route's own answer to "{}"
  } cases[] = {
      {"/v1/media/image",
       R"({"code":"origin_or_token_required","message":"Origin or token required","status":"error"})", 400},
      {"/v1/media/image/jobs",
       R"({"code":"origin_or_token_required","message":"Origin or token required","status":"error"})", 400},
      {"/v1/media/image/jobs/status",
       R"({"code":"origin_or_token_required","message":"Origin or token required","status":"error"})", 400},
      {"/v1/plugins/p", R"({"status":"error","message":"Origin or token required","error":"Origin or token required"})",
       400},
      {"/v1/plugins/p/managed",
       R"({"status":"error","message":"Origin or token required","error":"Origin or token required"})", 400},
  };
  for (const auto& c : cases) {
    auto refused = call(c.path, {});
    EXPECT_EQ(refused.status, 403u) << c.path;
    EXPECT_EQ(refused.body, c.refused) << c.path;
    EXPECT_EQ(call(c.path, headers({{"Authorization", "Bearer wrong"}})).status, 403u) << c.path;
    // The route rejects "{}" with 400, so getting 400 instead of 403 shows that the gate let the
    // caller through.
    EXPECT_EQ(call(c.path, headers({{"Authorization", "Bearer secret-token"}})).status, c.admitted) << c.path;
    EXPECT_EQ(call(c.path, headers({{"Origin", "app://localhost"}})).status, c.admitted) << c.path;
    EXPECT_EQ(call(c.path, headers({{"Origin", "http://app.localhost"}})).status,
              context::kPageOriginHttp ? c.admitted : 403u)
        << c.path;
  }
}

TEST(Cors, AllowListAndPreflights) {
  EXPECT_EQ(cors::allowed_cors_origin("app://localhost"), "app://localhost");
  // The http form passes only where the window framework serves the pages
  // under it; on Linux any page on loopback port 80 could send it.
  EXPECT_EQ(cors::allowed_cors_origin("http://app.localhost").has_value(), context::kPageOriginHttp.has_value());
#if defined(__linux__)
  EXPECT_FALSE(context::kPageOriginHttp);
#endif
  // The development server's pages are ours only in a development build.
  for (const char* o :
       {"http://127.0.0.1:1420", "http://localhost:1420", "http://127.0.0.1:1421", "http://localhost:1421"}) {
    EXPECT_EQ(cors::allowed_cors_origin(o).has_value(), context::development_build()) << o;
  }
  // Origins are compared whole and by exact case: a trailing slash, an upper-case scheme, a
  // neighbouring port and the empty string each miss, in a development build too.
  for (const char* o : {"http://localhost:1420/", "HTTP://localhost:1420", "http://localhost:1422", ""}) {
    EXPECT_FALSE(cors::allowed_cors_origin(o)) << o;
  }
  // The gate returns one of two things: a finished response to send back, or the optional origin
  // with which the request may go on to its route.
  auto gate = [](const char* method, std::optional<std::string> origin, cors::MissingOrigin missing) {
    http::Request r{method, "/v1/blender"};
    if (origin) r.headers.add("origin", *origin);
    return cors::origin_gate(r, missing, nullptr);
  };
  // std::get throws when the gate let the request through, so a wrongly admitted caller fails the
  // test instead of being read as some status.
  auto status = [](const cors::GateResult& g) { return std::get<http::Response>(g).status; };
  EXPECT_EQ(status(gate("OPTIONS", "app://localhost", cors::MissingOrigin::allow)), 204u);
  EXPECT_EQ(status(gate("OPTIONS", "http://evil", cors::MissingOrigin::allow)), 403u);
  // `allow` does not extend to preflights: an OPTIONS request without an Origin is refused, while
  // the POST further down passes with the same setting.
  EXPECT_EQ(status(gate("OPTIONS", std::nullopt, cors::MissingOrigin::allow)), 403u);
  EXPECT_EQ(status(gate("POST", "http://evil", cors::MissingOrigin::allow)), 403u);
  EXPECT_EQ(status(gate("POST", std::nullopt, cors::MissingOrigin::refuse)), 403u);
  // The escape ends at "o" because that is no hex digit; a word starting with a letter from a to f
  // would be drawn into it and change the byte.
  EXPECT_EQ(status(gate("POST", "bad\x01origin", cors::MissingOrigin::refuse)), 403u);
  auto through = gate("POST", std::nullopt, cors::MissingOrigin::allow);
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(through));
  // Admitted, but with no origin: there was none to allow, and so none to echo in the answer.
  EXPECT_FALSE(std::get<std::optional<std::string>>(through));
}

// Any page can invent origins: each is logged once while it is held, the
// lines count against the refusals' ten a minute, and the report goes out
// once a minute.
TEST(Cors, RefusedOriginsAreLoggedOnceWithinABoundedSetAndReportedOnceAMinute) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  cors::reset_denied_origins_for_tests();
  refused_requests::reset_for_tests();
  const std::string prefix = "WARN app_lib::core::server::cors [blender] denied CORS origin for /v1/blender: ";
  auto lines_with = [&](const std::string& needle) {
    const auto lines = rec.targeted_log_lines();
    return std::count(lines.begin(), lines.end(), needle);
  };
  auto lines_starting = [&](const std::string& head) {
    const auto lines = rec.targeted_log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); });
  };
  const std::string summary =
      "WARN app_lib::core::server::refused_requests [local-server] … and 247 more refused requests";

  for (int i = 0; i < 257; ++i) cors::capture_denied_cors_origin("http://o" + std::to_string(i));
  // If this repeat were counted, the summary would say 248 and the exact match below would fail.
  cors::capture_denied_cors_origin("http://o256");  // still held: neither logged nor counted
  EXPECT_EQ(rec.count("blender_bridge", "cors_origin_denied"), 1u);
  EXPECT_EQ(lines_starting(prefix), 10);
  EXPECT_EQ(lines_with(prefix + "http://o9"), 1);
  EXPECT_EQ(lines_with(prefix + "http://o10"), 0);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(refused_requests::kWindow);
  EXPECT_TRUE(test_support::eventually([&] { return lines_with(summary) == 1; }))
      << fmt::format("{}", fmt::join(rec.targeted_log_lines(), "\n"));

  // The next minute: the evicted first origin is refused anew, and two
  // origins that differ only past the cut are one.
  cors::capture_denied_cors_origin("http://o0");
  cors::capture_denied_cors_origin(std::string(130, 'z') + "1");
  // Both origins begin with 130 times "z", so at the cut of 120 the second equals the first, is
  // already held and adds no line.
  cors::capture_denied_cors_origin(std::string(130, 'z') + "2");
  EXPECT_EQ(rec.count("blender_bridge", "cors_origin_denied"), 2u);
  EXPECT_EQ(lines_with(prefix + "http://o0"), 2);
  EXPECT_EQ(lines_with(prefix + std::string(120, 'z')), 1);
  EXPECT_EQ(lines_with(summary), 1);
}

TEST(LocalServerStart, FallsBackWhenThePreferredPortIsTaken) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. `taken` keeps listening on it for the whole test, so
  // the preferred bind is certain to find it in use.
  auto taken = bind_addr(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  StartOptions options;
  options.preferred_address = "127.0.0.1:" + std::to_string(taken->port);
  options.port_owner = [](std::uint16_t) -> asio::awaitable<std::optional<std::string>> { co_return "squatter"; };
  // The port is known as soon as this returns, before the loop has run; only the alert still waits
  // for the loop.
  auto outcome = start_local_server(minimal_context(), io.get_executor(), options);
  ASSERT_TRUE(outcome.port);
  EXPECT_NE(*outcome.port, taken->port);
  EXPECT_EQ(outcome.server->bound_address(), "127.0.0.1:" + std::to_string(*outcome.port));
  ASSERT_TRUE(run_until(io, [&] { return rec.count("local_server", "bind_fallback") > 0; }));
  auto reports = rec.reports();
  ASSERT_EQ(rec.count("local_server", "bind_fallback"), 1u);
  for (const auto& r : reports) {
    // Other reports may have been recorded too and are passed over. The count checked just before
    // guarantees that at least one report is really examined.
    if (!r.message.ends_with("bind_fallback")) continue;
    std::string detail = r.extra.value("detail", std::string());
    EXPECT_NE(detail.find("; fallback port: " + std::to_string(*outcome.port) + "; port owner: squatter"),
              std::string::npos)
        << detail;
  }
  // No client ever connected, so there is no request to wait for and the half second is only an
  // upper limit.
  outcome.server->shutdown(std::chrono::milliseconds(500));
}

TEST(LocalServerStart, BothBindsFailing) {
  asio::io_context io;
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  StartOptions options;
  // The fallback changes the port and keeps the host, which is why a foreign address defeats the
  // second bind as well as the first.
  options.preferred_address = "192.0.2.1:1337";  // not an address of this machine: both binds fail
  auto outcome = start_local_server(minimal_context(), io.get_executor(), options);
  EXPECT_FALSE(outcome.port);
  EXPECT_FALSE(outcome.server);
  EXPECT_TRUE(run_until(io, [&] { return rec.count("local_server", "bind_failed") > 0; }));
  EXPECT_EQ(rec.count("local_server", "bind_failed"), 1u);
}

// `ctx` is used by reference until io.run() returns. A temporary passed by the caller is fine,
// since it lives to the end of the whole call expression.
mcp_blender_route::BackendResult backend_call(const LocalServerContext& ctx, std::string path, nlohmann::json body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, mcp_blender_backend(ctx, {std::move(path), std::move(body)}), asio::use_future);
  io.run();
  return fut.get();
}

// An agent's Blender tool call reaches six local routes by their path, a
// query dropped, and nothing else; the backend's own failures are codes.
TEST(McpBlenderBackend, SixPathsAndItsOwnFailureCodes) {
  test_support::TempDir root;
  LocalServerContext ctx = minimal_context();
  ctx.checkpoints_root = root.path();
  // A command type that the Blender route turns down itself. The backend reports such an answer as
  // bridge_http_error, which tells a route that was reached and refused from a path that matched
  // none.
  const nlohmann::json refused = {{"type", "plugin_call"}, {"params", nlohmann::json::object()}};
  struct Case {
    std::string name;
    std::string path;
    nlohmann::json body;
    std::optional<std::string> code;  // none: the history route's answer
  };
  // The history route's own answer when no Blender answers: no checkpoints, and why.
  auto history = backend_call(ctx, "/v1/checkpoints/history", nlohmann::json::object());
  ASSERT_TRUE(history) << history.error();
  ASSERT_TRUE(history->is_object()) << history->dump();
  // Exactly two keys, `checkpoints` and `reason`; a further field in the reply would fail here.
  EXPECT_EQ(history->size(), 2u) << history->dump();
  EXPECT_EQ(history->value("checkpoints", nlohmann::json()), nlohmann::json::array()) << history->dump();
  ASSERT_TRUE(history->contains("reason") && (*history)["reason"].is_string()) << history->dump();
  EXPECT_FALSE((*history)["reason"].get<std::string>().empty()) << history->dump();
  // The query rows would give unsupported_route if the query took part in the match. The path
  // beneath history would give the history answer if a prefix were enough.
  const Case cases[] = {
      {"a command the Blender route refuses", "/v1/blender", refused, "bridge_http_error"},
      {"a query after the Blender path", "/v1/blender?x=1", refused, "bridge_http_error"},
      {"the managed Blender route", "/v1/blender/managed", refused, "unsupported_route"},
      {"a query after the history path", "/v1/checkpoints/history?limit=5", nlohmann::json::object(), std::nullopt},
      {"another checkpoint path", "/v1/checkpoints/labels", nlohmann::json::object(), "unsupported_route"},
      {"a path beneath history", "/v1/checkpoints/history/x", nlohmann::json::object(), "unsupported_route"},
      {"a route outside the six", "/v1/media/image", nlohmann::json::object(), "unsupported_route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend_call(ctx, c.path, c.body);
    if (c.code) {
      // The message is evaluated only when the assertion fails, that is when `r` does hold a
      // value, so r->dump() never touches an empty result.
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), *c.code);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *history) << "the query is dropped, the history route answers";
    }
  }
}

TEST(McpBlenderBackend, ARouteThatThrowsIsABackendNotAvailable) {
  std::vector<std::string> reached;
  // The handler keeps a reference to `reached`, so it may stay installed only as long as this
  // test's vector exists.
  test_hooks::set_backend_handler([&reached](http::Request& request) -> asio::awaitable<http::Response> {
    reached.push_back(std::string(request.path()));
    throw std::runtime_error("route fault");
    // Never reached, but without a co_return the lambda would be an ordinary function that throws
    // when called, not a coroutine that throws when awaited.
    co_return http::Response{};
  });
  auto r = backend_call(minimal_context(), "/v1/checkpoints/snapshot", nlohmann::json::object());
  auto outside = backend_call(minimal_context(), "/v1/checkpoints/other", nlohmann::json::object());
  // Removed before the first ASSERT, which returns from the test on failure and would otherwise
  // leave later tests a handler that refers to a destroyed vector.
  test_hooks::set_backend_handler(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge_unavailable");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "unsupported_route");
  // Only the snapshot path is recorded: the other one was turned away by its path before the
  // handler was asked.
  EXPECT_EQ(reached, std::vector<std::string>{"/v1/checkpoints/snapshot"}) << "an unknown path reaches no route";
}
}  // namespace
}  // namespace app_lib::core::server::http_server
