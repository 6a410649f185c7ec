#include "src/core/server/blender_route.h"
#include "src/core/server/png_fixtures_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/time.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/other_user.h"

namespace app_lib::core::server::blender_route {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

http::Request post(std::string body, std::optional<std::string> origin = "app://localhost") {
  http::Request r;
  r.method = "POST";
  r.target = "/v1/blender";
  if (origin) r.headers.add("Origin", *origin);
  r.body = http::memory_body(std::move(body));
  return r;
}

struct Route {
  // One event loop for the route's life: the cached bridge connection belongs to it.
  asio::io_context io;
  blender::types::SharedBlenderConnection shared;
  http_server::SceneTouchedFlag flag = std::make_shared<std::atomic<bool>>(false);
  http_server::RecipeBuffer buffer = std::make_shared<http_server::RecipeBufferState>();
  explicit Route(std::uint16_t port, std::uint64_t budget = 120, std::uint64_t read_timeout = 5) {
    blender::types::BlenderConfig c;
    c.port = port;
    c.retry_budget_secs = budget;
    c.read_timeout_secs = read_timeout;
    shared = blender::types::make_shared_connection(c);
  }
  http::Response call(http::Request req) {
    auto fut = asio::co_spawn(
        io, [&]() -> asio::awaitable<http::Response> { co_return co_await handle(req, shared, flag, buffer); },
        asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }
};

json body_of(const http::Response& r) { return json::parse(r.body); }

TEST(BlenderRoute, ForwardsACommandAndReusesTheConnection) {
  fakes::FakeBlenderExtension fake;
  Route route(fake.port());
  auto first = route.call(post(R"({"type":"execute_code","params":{"code":"x=1"}})"));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.find_header("access-control-allow-origin"), "app://localhost");
  EXPECT_EQ(body_of(first)["result"]["params"]["code"], "x=1");
  auto second = route.call(post(R"(["get_scene_info",{}])"));
  EXPECT_EQ(body_of(second)["status"], "success");
  // Each command first passes the managed guard (a health frame, then the
  // plain handshake that shows a bridge without managed operations, each on a
  // connection of its own); the command itself reuses the kept connection.
  EXPECT_EQ(fake.connections(), 5u);
  EXPECT_EQ(fake.received_types(), (std::vector<std::string>{"bridge_health", "handshake", "handshake", "execute_code",
                                                             "bridge_health", "handshake", "get_scene_info"}));
  EXPECT_TRUE(route.flag->load());
  std::lock_guard lock(route.buffer->mu);
  ASSERT_EQ(route.buffer->commands.size(), 1u);
  EXPECT_EQ(route.buffer->commands[0]["params"]["code"], "x=1");
}

TEST(BlenderRoute, RequestChecksComeBeforeTheBridge) {
  Route route(1);  // nothing must reach the bridge
  struct Case {
    const char* name;
    http::Request request;
    unsigned status;
    std::string message;  // empty: no body expected
  };
  auto get = post("");
  get.method = "GET";
  auto preflight = post("");
  preflight.method = "OPTIONS";
  auto foreign = post("{}", "http://evil.example");
  auto bare = post(R"({"type":"get_scene_info","params":{}})", std::nullopt);
  Case cases[] = {
      {"preflight", preflight, 204, ""},
      {"foreign origin", foreign, 403, ""},
      {"no origin", bare, 403, ""},
      {"get", get, 405, "Use POST /v1/blender"},
      {"bad json", post("{"), 400, "Invalid command JSON: "},
      {"no params", post(R"({"type":"x"})"), 400, "Invalid command JSON: missing field `params`"},
      {"plugin call", post(R"({"type":"plugin_call","params":{}})"), 400, "plugin_call must use POST /v1/plugins/<id>"},
      {"too large", post(std::string(kBodyLimit + 1, ' ')), 413, "Request body exceeds 4194304 bytes"},
  };
  for (auto& c : cases) {
    auto r = route.call(std::move(c.request));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(r.body.empty()) << c.name;
    } else {
      EXPECT_TRUE(body_of(r)["message"].get<std::string>().starts_with(c.message)) << c.name << ": " << r.body;
    }
  }
  // Exactly the limit is read (and then refused as JSON, not as too large).
  auto exact = route.call(post(std::string(kBodyLimit, ' ')));
  EXPECT_EQ(exact.status, 400u);
  EXPECT_FALSE(route.flag->load());
}

TEST(BlenderRoute, RetriesAnAbsentBlenderWithBackOffUntilTheBudgetEnds) {
  std::uint16_t port;
  {
    fakes::FakeBlenderExtension gone;
    port = gone.port();
  }
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  Route route(port, 12);
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  asio::io_context& io = route.io;
  // The delivery itself: with no extension at all the route's managed guard
  // answers first (see GuardAnswersWhenNoExtensionListens).
  BlenderCommand command{"execute_code", json::object()};
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<http::Response> {
        auto guard = co_await route.shared->conn.lock();
        auto op = forward_locked(guard, command, platform::async::now());
        auto reply = co_await std::move(op);
        co_return json_response(200, reply, std::nullopt);
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  // The clock moves only when the earliest sleeper is the announced back-off,
  // so a refused connect that comes back late (a loaded machine) never eats
  // into the budget. Nothing listens on the port, so every connect is
  // refused; a long real-time wait without an announcement fails the test,
  // and the clock is then moved on only so that the route can finish.
  auto retries_logged = [&] {
    std::vector<std::string> delays;
    for (const auto& line : rec.log_lines()) {
      auto at = line.find("retrying in ");
      if (at != std::string::npos) delays.push_back(line.substr(at + 12, line.find(':', at) - at - 12));
    }
    return delays;
  };
  auto parse_delay = [](const std::string& d) -> platform::async::Duration {
    if (d.ends_with("ms")) return std::chrono::milliseconds(std::stoi(d.substr(0, d.size() - 2)));
    return std::chrono::seconds(std::stoi(d.substr(0, d.size() - 1)));
  };
  std::size_t consumed = 0;
  auto idle_since = Clock::now();
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;
    auto delays = retries_logged();
    auto next = clock.next_deadline();
    if (delays.size() > consumed && next && *next == clock.now() + parse_delay(delays[consumed])) {
      clock.advance(parse_delay(delays[consumed++]));
      idle_since = Clock::now();
    } else if (Clock::now() - idle_since > std::chrono::seconds(60)) {
      ADD_FAILURE() << "the route sleeps without the back-off it announced";
      clock.advance(std::chrono::hours(1));
      idle_since = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  runner.join();
  auto reply = body_of(fut.get());
  EXPECT_EQ(reply["status"], "error");
  EXPECT_FALSE(reply.contains("result")) << "nothing was written, so delivery is not uncertain";
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with("Cannot reach Blender at 127.0.0.1:")) << reply;
  std::vector<std::string> delays;
  for (const auto& line : rec.log_lines()) {
    auto at = line.find("retrying in ");
    if (at == std::string::npos) continue;
    delays.push_back(line.substr(at + 12, line.find(':', at) - at - 12));
  }
  ASSERT_GE(delays.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5),
            (std::vector<std::string>{"250ms", "500ms", "1s", "2s", "2s"}));
  for (std::size_t i = 4; i < delays.size(); ++i) EXPECT_EQ(delays[i], "2s");
  // 12 s of budget: 0.25 + 0.5 + 1 + 2 * 5 = 11.75 s of back-off at most before less than 2 s remain.
  EXPECT_LE(delays.size(), 8u);
  EXPECT_EQ(rec.log_count("[blender] terminal bridge failure: Cannot reach Blender"), 1u);
  EXPECT_EQ(rec.count("blender_bridge", "unreachable"), 1u);
}

TEST(BlenderRoute, GuardAnswersWhenNoExtensionListens) {
  std::uint16_t port;
  {
    fakes::FakeBlenderExtension gone;
    port = gone.port();
  }
  Route route(port, 12);
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  asio::io_context& io = route.io;
  auto req = post(R"({"type":"execute_code","params":{}})");
  auto fut = asio::co_spawn(io, handle(req, route.shared, route.flag, route.buffer), asio::use_future);
  std::thread runner([&] { io.run(); });
  // Moves the clock to the guard's pause between health attempts each time it
  // sleeps. Only a pause that short counts: a task of an earlier case of the
  // program may keep a longer time limit on the clock.
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const auto now = clock.now();
    auto next = clock.wait_for_deadline(now + std::chrono::nanoseconds(1), now + std::chrono::milliseconds(250),
                                        std::chrono::milliseconds(20));
    if (next) clock.advance(*next - now);
  }
  runner.join();
  auto reply = body_of(fut.get());
  EXPECT_EQ(reply, json::parse(R"({"status":"error","message":"managed_owner_unobservable",
    "error":"managed_owner_unobservable","result":{"code":"managed_owner_unobservable","delivery":"not_submitted",
    "managed":true}})"));
  EXPECT_FALSE(route.flag->load()) << "nothing reached Blender";
}

TEST(BlenderRoute, GuardRefusesWhileManagedWorkHoldsBlender) {
  fakes::FakeBlenderExtension fake({.managed = true});
  fake.set_foreign_active(1);
  Route route(fake.port());
  auto reply = body_of(route.call(post(R"({"type":"execute_code","params":{"code":"x=1"}})")));
  EXPECT_EQ(reply["result"]["delivery"], "not_submitted") << reply;
  EXPECT_EQ(reply["result"]["code"], "managed_operation_busy");
  EXPECT_EQ(fake.received_types(), std::vector<std::string>{"bridge_health"});
  fake.set_foreign_active(0);
  auto ok = body_of(route.call(post(R"({"type":"execute_code","params":{"code":"x=1"}})")));
  EXPECT_EQ(ok["status"], "success") << ok;
}

constexpr std::string_view kExecuteBody = R"({"type":"execute_code","params":{"code":"x=1"}})";

asio::awaitable<json> execute_through_route(Route& route) {
  http::Request req = post(std::string(kExecuteBody));
  auto answering = handle(req, route.shared, route.flag, route.buffer);
  http::Response r = co_await std::move(answering);
  co_return body_of(r);
}

BlenderCommand execute_command() { return BlenderCommand{"execute_code", json{{"code", "x=1"}}}; }

asio::awaitable<json> execute_through_forward(Route& route) {
  BlenderCommand command = execute_command();
  auto forwarding = forward(route.shared, std::move(command));
  BlenderResponse reply = co_await std::move(forwarding);
  co_return body_of(json_response(200, reply, std::nullopt));
}

// The budget bounds how long one delivery holds the connection lock: the
// managed guard's wait comes out of it, through the route and through the
// forwarding step the other callers use alike.
TEST(BlenderRoute, TheBudgetCountsFromTheLockSoTheGuardsWaitIsInsideIt) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    asio::awaitable<json> (*send)(Route&);
  };
  const Case cases[] = {{"route", &execute_through_route}, {"forward", &execute_through_forward}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeBlenderExtension fake;
    // Reads never time out here: only the budget ends the delivery.
    Route route(fake.port(), /*budget=*/12, /*read_timeout=*/600);
    platform::async::ManualClock clock;
    platform::async::ClockOverride use(clock);
    const auto locked_at = clock.now();
    // The guard's health check takes 1.9 s, within its own 2 s limit.
    fake.before_answering("bridge_health", [&clock] { clock.advance(1900ms); });
    // Blender takes the command and never answers it until the test is done.
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    fake.before_answering("execute_code", [finished] { finished.wait_for(60s); });
    fake.script("execute_code", fakes::BlenderAction::drop());

    auto fut = asio::co_spawn(route.io, c.send(route), asio::use_future);
    std::thread runner([&] { route.io.run(); });
    // Once the command reached Blender, the delivery's own limit is the sleeper to find.
    const bool sent = fake.wait_for("execute_code", 1, 30s);
    EXPECT_TRUE(sent) << "the guard never let the command through";
    auto deadline = sent ? clock.wait_for_deadline(locked_at + 11s, locked_at + 20s) : std::nullopt;
    if (deadline) {
      EXPECT_EQ(*deadline - locked_at, 12s);
      clock.advance(*deadline - clock.now());
    } else {
      ADD_FAILURE() << "the delivery never waited for the bridge";
      clock.advance(1h);  // only so that the route ends
    }
    const json reply = fut.get();
    done.set_value();
    runner.join();
    EXPECT_EQ(reply["message"], "Blender bridge retry budget exhausted after 12s") << reply;
    EXPECT_EQ(reply["result"]["delivery"], "submitted") << reply;
  }
}

TEST(BlenderRoute, DroppedAfterTheLineMeansUncertainDelivery) {
  fakes::FakeBlenderExtension fake;
  fake.script("execute_code", fakes::BlenderAction::drop());
  fake.script("save_mainfile", fakes::BlenderAction::partial_then_close(R"({"status":)"));
  Route route(fake.port());
  auto reply = body_of(route.call(post(R"({"type":"execute_code","params":{"code":"boom"}})")));
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["result"],
            json::parse(R"({"code":"blender_delivery_uncertain","delivery":"submitted","outcome":"unknown"})"));
  EXPECT_EQ(reply["message"], "Connection closed by Blender before response");
  // A scene-changing command is never sent twice.
  EXPECT_EQ(fake.received_types(),
            (std::vector<std::string>{"bridge_health", "handshake", "handshake", "execute_code"}));

  auto second = body_of(route.call(post(R"({"type":"save_mainfile","params":{}})")));
  EXPECT_EQ(second["result"]["delivery"], "submitted");
}

TEST(BlenderRoute, ReadOnlyCommandsRetryOnAFreshConnection) {
  fakes::FakeBlenderExtension fake;
  fake.script("get_scene_info", fakes::BlenderAction::drop());
  Route route(fake.port());
  auto reply = body_of(route.call(post(R"({"type":"get_scene_info","params":{}})")));
  EXPECT_EQ(reply["status"], "success") << reply;
  EXPECT_EQ(fake.received_types(), (std::vector<std::string>{"bridge_health", "handshake", "handshake",
                                                             "get_scene_info", "handshake", "get_scene_info"}));
}

TEST(BlenderRoute, BusyWhileAnotherCommandHoldsTheLock) {
  fakes::FakeBlenderExtension fake;
  fake.script("execute_code", fakes::BlenderAction::reply({{"status", "success"}}));
  // The command holding the lock is answered only once both others were
  // refused, however long their waits for the lock took.
  std::promise<void> refused;
  std::shared_future<void> both_refused = refused.get_future().share();
  fake.before_answering("execute_code", [both_refused] { both_refused.wait_for(std::chrono::seconds(60)); });
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  Route route(fake.port());
  // The route's own loop: the bridge connection it caches must not outlive it.
  asio::io_context& io = route.io;
  int answered = 0;
  auto call = [&](std::string body, bool once_held) {
    return asio::co_spawn(
        io,
        [&, body = std::move(body), once_held]() -> asio::awaitable<http::Response> {
          // Sent once the first command reached the extension, so holds the lock.
          for (int i = 0; once_held && i < 60000 && !fake.wait_for("execute_code", 1, std::chrono::milliseconds(0));
               ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
          }
          auto req = post(body);
          auto r = co_await handle(req, route.shared, route.flag, route.buffer);
          if (once_held && ++answered == 2) refused.set_value();
          co_return r;
        },
        asio::use_future);
  };
  auto slow = call(R"({"type":"execute_code","params":{}})", /*once_held=*/false);
  auto busy1 = call(R"({"type":"get_scene_info","params":{}})", /*once_held=*/true);
  auto busy2 = call(R"({"type":"get_scene_info","params":{}})", /*once_held=*/true);
  io.run();
  EXPECT_EQ(body_of(slow.get())["status"], "success");
  for (auto* f : {&busy1, &busy2}) {
    auto r = f->get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r)["message"], "Blender bridge is busy with another command; retry after it finishes");
  }
  EXPECT_EQ(rec.count("blender_bridge", "bridge_busy"), 1u);
  EXPECT_EQ(rec.log_count("event=connection_lock_contention_settled"), 1u);
  EXPECT_FALSE(route.shared->contention_reported.load());
}

TEST(BlenderRoute, RecipeBufferKeepsTheNewest256) {
  auto buffer = std::make_shared<http_server::RecipeBufferState>();
  for (int i = 0; i < 257; ++i)
    buffer_variation_recipe_command(buffer, BlenderCommand{"execute_code", json::object({{"i", i}})});
  buffer_variation_recipe_command(buffer, BlenderCommand{"get_scene_info", json::object()});
  ASSERT_EQ(buffer->commands.size(), 256u);
  EXPECT_EQ(buffer->commands.front()["params"]["i"], 1);
  EXPECT_EQ(buffer->commands.back()["params"]["i"], 256);
}

TEST(BlenderRoute, TerminalCodesAndDurations) {
  const std::pair<const char*, const char*> codes[] = {
      {"Blender bridge retry budget exhausted after 1s", "retry_budget_exhausted"},
      {"Blender legacy compatibility probe returned no protocol_version — ...", "extension_stale"},
      {"Blender extension protocol mismatch: ...", "protocol_mismatch"},
      {"Send to Blender timed out", "timeout"},
      {"Cannot reach Blender at 127.0.0.1:9875: Connection refused", "unreachable"},
      {"Blender extension handshake failed: x", "handshake_failed"},
      {"Failed to parse Blender response: x", "parse_failed"},
      {"Connection closed by Blender before response", "connection_closed"},
      {"something else", "unknown"},
  };
  for (auto [m, c] : codes) EXPECT_EQ(terminal_code(m), c) << m;
  using namespace std::chrono;
  EXPECT_EQ(duration_text(nanoseconds(120'000'214'000)), "120.000214s");
  EXPECT_EQ(duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(seconds(2)), "2s");
}

TEST(BlenderRoute, ScreenshotPathsAreCheckedBeforeEmbedding) {
  namespace fs = std::filesystem;
  fs::path tmp = fs::temp_directory_path();
  fs::path good = tmp / ("blender_viewport_test_" + std::to_string(::getpid()) + ".png");
  std::ofstream(good) << "png";
  fs::path link = tmp / ("blender_viewport_link_" + std::to_string(::getpid()) + ".png");
  fs::remove(link);
  fs::create_symlink(good, link);
  auto check = [](std::string path, json filepath) {
    return screenshot_refusal(json{{"path", path}}, json{{"filepath", filepath}});
  };
  EXPECT_EQ(screenshot_refusal(json::object(), json{{"filepath", "x"}}), "path_missing");
  EXPECT_EQ(check("/a", nullptr), "filepath_missing");
  EXPECT_EQ(check("/a", "/b"), "path_mismatch");
  EXPECT_EQ(check("a.png", "a.png"), "path_not_absolute");
  EXPECT_EQ(check((tmp / "../etc/blender_viewport_1.png").string(), (tmp / "../etc/blender_viewport_1.png").string()),
            "path_has_relative_component");
  EXPECT_EQ(check("/etc/blender_viewport_1.png", "/etc/blender_viewport_1.png"), "path_outside_temp");
  EXPECT_EQ(check((tmp / "other.png").string(), (tmp / "other.png").string()), "path_not_generated");
  EXPECT_EQ(check((tmp / "blender_viewport_missing.png").string(), (tmp / "blender_viewport_missing.png").string()),
            "metadata_error");
  EXPECT_EQ(check(link.string(), link.string()), "path_symlink");
  EXPECT_EQ(check(good.string(), good.string()), std::nullopt);
  EXPECT_EQ(check(tmp.string() + "//./" + good.filename().string(), tmp.string() + "//./" + good.filename().string()),
            std::nullopt);
  fs::remove(link);
  fs::remove(good);
}

TEST(BlenderRoute, ScreenshotsGetAGeneratedPathAndAMarkWhenRefused) {
  fakes::FakeBlenderExtension fake;
  fake.script("get_viewport_screenshot",
              fakes::BlenderAction::reply(
                  {{"status", "success"},
                   {"result", {{"path", "/etc/blender_viewport_1.png"}, {"resized", true}, {"file_bytes", 3}}}}));
  Route route(fake.port());
  auto reply = body_of(route.call(post(R"({"type":"get_viewport_screenshot","params":null})")));
  auto sent = fake.received().back();
  ASSERT_TRUE(sent["params"]["filepath"].is_string());
  std::string path = sent["params"]["filepath"];
  EXPECT_TRUE(path.starts_with(std::filesystem::temp_directory_path().string())) << path;
  EXPECT_NE(path.find("blender_viewport_"), std::string::npos);
  EXPECT_EQ(sent["params"].size(), 1u);
  EXPECT_EQ(reply["result"]["image_embedded"], false);
  EXPECT_EQ(reply["result"]["image_embed_reason"], "path_mismatch");
  EXPECT_FALSE(reply["result"].contains("resized"));
  EXPECT_FALSE(reply["result"].contains("file_bytes"));
}

TEST(BlenderRoute, ScreenshotsAreEmbeddedAsTransportImages) {
  namespace fs = std::filesystem;
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  const fs::path file = fs::temp_directory_path() / ("blender_viewport_embed_" + std::to_string(::getpid()) + ".png");
  const std::string png = png_fixtures::make_png({.width = 160, .height = 90, .noisy = true});
  std::ofstream(file, std::ios::binary) << png;
  struct Case {
    bool lossless;
    std::string prefix;
    std::string log;
  };
  const Case cases[] = {
      {false, "data:image/jpeg;base64,", "transport_format=jpeg"},
      {true, "data:image/png;base64,", "png_kept_reason=lossless_requested"},
  };
  for (const auto& c : cases) {
    fakes::FakeBlenderExtension fake;
    fake.script(
        "get_viewport_screenshot",
        fakes::BlenderAction::reply({{"status", "success"}, {"result", {{"path", file.string()}, {"width", 160}}}}));
    Route route(fake.port());
    json request = {{"type", "get_viewport_screenshot"},
                    {"params", {{"filepath", file.string()}, {"lossless", c.lossless}}}};
    auto reply = body_of(route.call(post(request.dump())));
    ASSERT_TRUE(reply["result"]["image_data_url"].is_string()) << reply.dump();
    EXPECT_TRUE(reply["result"]["image_data_url"].get<std::string>().starts_with(c.prefix));
    EXPECT_FALSE(reply["result"].contains("image_embedded"));
    EXPECT_EQ(
        rec.log_count("[blender] screenshot_embedded diagnostic_schema=payload_bytes_v1 provenance=tool_screenshot"),
        c.lossless ? 2u : 1u);
    EXPECT_EQ(rec.log_count(c.log), 1u);
    EXPECT_TRUE(fs::exists(file));  // the caller's own file is left in place
  }
  EXPECT_EQ(rec.count("blender_bridge", "screenshot_transcode_failed"), 0u);
  fs::remove(file);
}

TEST(BlenderRoute, GeneratedScreenshotsArePrivateAndRemovedAfterEveryOutcome) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string written;
    const char* status;
    std::optional<std::string> reason;  // none: embedded (on success)
  };
  const Case cases[] = {
      {"embedded", fakes::FakeBlenderExtension::tiny_png(), "success", std::nullopt},
      {"too large", std::string(8'388'609, 'x'), "success", "screenshot_too_large"},
      {"not a PNG", "GIF89a", "success", "not_png"},
      {"Blender failed after writing", fakes::FakeBlenderExtension::tiny_png(), "error", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeBlenderExtension fake;
    std::string path;
    fake.before_answering("get_viewport_screenshot", [&] {
      path = fake.received().back()["params"]["filepath"].get<std::string>();
      std::ofstream(path, std::ios::binary) << c.written;
      json reply = std::string_view(c.status) == "success"
                       ? json{{"status", "success"}, {"result", {{"path", path}, {"width", 2}, {"height", 2}}}}
                       : json{{"status", "error"}, {"message", "Blender failed"}};
      fake.script("get_viewport_screenshot", fakes::BlenderAction::reply(reply));
    });
    Route route(fake.port());
    auto reply = body_of(route.call(post(R"({"type":"get_viewport_screenshot","params":{"filepath":"  "}})")));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(reply["status"], c.status);
    if (std::string_view(c.status) == "success") {
      if (c.reason) {
        EXPECT_EQ(reply["result"]["image_embed_reason"], *c.reason);
        EXPECT_FALSE(reply["result"].contains("image_data_url"));
      } else {
        EXPECT_TRUE(reply["result"]["image_data_url"].is_string()) << reply.dump();
      }
    }
    // Inside a folder of ours alone, in the temporary folder but not the shared folder itself.
    const fs::path folder = fs::path(path).parent_path();
    EXPECT_NE(folder, fs::temp_directory_path());
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("blender_viewport_")) << path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
}

TEST(BlenderRoute, AScreenshotFileOfAnotherAccountIsNeverEmbedded) {
  namespace fs = std::filesystem;
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  const fs::path planted =
      fs::temp_directory_path() / ("blender_viewport_planted_" + std::to_string(::getpid()) + ".png");
  fs::remove(planted);
  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  // Planted in advance by another account, as the next name a screenshot would take.
  pid_t child = ::fork();
  if (child == 0) {
    if (!test_support::detail::become_nobody()) ::_exit(3);
    int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) ::_exit(1);
    test_support::detail::write_all(fd, png.data(), png.size());
    ::_exit(::close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  fakes::FakeBlenderExtension fake;
  fake.script("get_viewport_screenshot",
              fakes::BlenderAction::reply({{"status", "success"}, {"result", {{"path", planted.string()}}}}));
  Route route(fake.port());
  json request = {{"type", "get_viewport_screenshot"}, {"params", {{"filepath", planted.string()}}}};
  auto reply = body_of(route.call(post(request.dump())));
  EXPECT_EQ(reply["result"]["image_embedded"], false);
  EXPECT_EQ(reply["result"]["image_embed_reason"], "read_error");
  EXPECT_FALSE(reply["result"].contains("image_data_url"));
  // A caller's own path stays where the caller put it.
  EXPECT_TRUE(fs::exists(planted));
  fs::remove(planted);
}

}  // namespace
}  // namespace app_lib::core::server::blender_route
