#include "src/core/server/blender_managed_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/blender/managed_admission.h"
#include "src/core/server/blender_route.h"
#include "src/core/updater/hmac_client.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/log_forwarding.h"

namespace app_lib::core::server::blender_managed_route {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const std::string kCommand = R"({"type":"execute_code","params":{"code":"x=1"}})";
const std::string kDigest = updater::hmac_client::sha256_hex(kCommand);

http::Request managed_request(std::string body, std::optional<std::string> origin = "app://localhost",
                              std::string method = "POST") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::string(kPath);
  if (origin) r.headers.add("Origin", *origin);
  r.body = http::memory_body(std::move(body));
  return r;
}

struct Route {
  asio::io_context io;
  blender::types::SharedBlenderConnection shared;
  http_server::SceneTouchedFlag flag = std::make_shared<std::atomic<bool>>(false);
  http_server::RecipeBuffer buffer = std::make_shared<http_server::RecipeBufferState>();
  explicit Route(std::uint16_t port) {
    blender::types::BlenderConfig c;
    c.port = port;
    c.retry_budget_secs = 1;
    c.read_timeout_secs = 5;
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
  json act(const json& action) {
    auto r = call(managed_request(action.dump()));
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
};

json error_reply(std::string_view code) { return blender::managed_admission::ManagedAdmission::error(code); }

TEST(BlenderManagedRoute, RequestsRefusedBeforeTheLock) {
  Route route(1);  // nothing may reach a bridge
  struct Case {
    const char* name;
    http::Request request;
    unsigned status;
    std::string message;  // the error reply's message; empty: an empty body
  };
  std::vector<Case> cases;
  cases.push_back({"no Origin", managed_request(R"({"action":"health"})", std::nullopt), 403, ""});
  cases.push_back({"GET", managed_request("", "app://localhost", "GET"), 405, "Use POST"});
  cases.push_back({"an unknown action", managed_request(R"({"action":"ping"})"), 400, "Invalid managed operation"});
  cases.push_back({"a second value after the object", managed_request(R"({"action":"health"} {})"), 400,
                   "Invalid managed operation"});
  cases.push_back({"a member too many", managed_request(R"({"action":"status","ticket":"t","x":1})"), 400,
                   "Invalid managed operation"});
  cases.push_back({"a body over 8 MiB and 4 KiB", managed_request(std::string(kBodyLimit + 1, ' ')), 413,
                   "Request body exceeds 8392704 bytes"});
  for (auto& c : cases) {
    auto r = route.call(std::move(c.request));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(r.body.empty()) << c.name;
    } else {
      EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.name << ": " << r.body;
    }
  }
  // The MCP backend's in-process mark stands in for the Origin.
  auto in_process = managed_request(R"({"action":"health"})", std::nullopt);
  in_process.in_process = true;
  auto r = route.call(std::move(in_process));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(json::parse(r.body)["status"], "error") << r.body;  // no Blender on port 1
}

TEST(BlenderManagedRoute, ReserveSubmitAndObserve) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Route route(fake.port());
  EXPECT_EQ(route.act({{"action", "health"}})["status"], "success");
  json reserved =
      route.act({{"action", "reserve"}, {"key", "k1"}, {"command_type", "execute_code"}, {"digest", kDigest}});
  ASSERT_EQ(reserved["status"], "success") << reserved.dump();
  const std::string ticket = reserved["result"]["ticket"];
  // The same reservation again answers the held ticket's state; another digest conflicts.
  EXPECT_EQ(route.act({{"action", "reserve"}, {"key", "k1"}, {"command_type", "execute_code"}, {"digest", kDigest}}),
            reserved);
  EXPECT_EQ(
      route.act(
          {{"action", "reserve"}, {"key", "k1"}, {"command_type", "execute_code"}, {"digest", std::string(64, 'b')}}),
      error_reply("key_conflict"));

  // Another command type than the reserved one: nothing registered, the scene untouched.
  const std::string other = R"({"type":"get_scene_info","params":{}})";
  EXPECT_EQ(route.act({{"action", "submit"}, {"ticket", ticket}, {"command_json", other}, {"digest", kDigest}}),
            error_reply("managed_reservation_mismatch"));
  EXPECT_EQ(route.act({{"action", "submit"}, {"ticket", "nonsense"}, {"command_json", kCommand}, {"digest", kDigest}}),
            error_reply("bad_request"));
  EXPECT_FALSE(route.flag->load());
  {
    std::lock_guard lock(route.buffer->mu);
    EXPECT_TRUE(route.buffer->commands.empty());
  }

  json done = route.act({{"action", "submit"}, {"ticket", ticket}, {"command_json", kCommand}, {"digest", kDigest}});
  EXPECT_EQ(done["result"]["state"], "terminal") << done.dump();
  EXPECT_TRUE(route.flag->load());
  {
    std::lock_guard lock(route.buffer->mu);
    ASSERT_EQ(route.buffer->commands.size(), 1u);
    EXPECT_EQ(route.buffer->commands[0]["params"]["code"], "x=1");
  }
  EXPECT_EQ(route.act({{"action", "result"}, {"ticket", ticket}})["response"]["status"], "success");
  EXPECT_EQ(route.act({{"action", "status"}, {"ticket", ticket}})["result"]["state"], "terminal");
  // With no reservation left, a submit has nothing to match.
  EXPECT_EQ(route.act({{"action", "submit"}, {"ticket", ticket}, {"command_json", kCommand}, {"digest", kDigest}}),
            error_reply("managed_reservation_missing"));
}

TEST(BlenderManagedRoute, AnExtensionWithoutManagedSupport) {
  fakes::FakeBlenderExtension fake;
  Route route(fake.port());
  json health = route.act({{"action", "health"}});
  // The legacy bridge's health reply of the managed layer ("managed": false).
  EXPECT_EQ(health, json::parse(R"({"result":{"capabilities":[],"managed":false,"op":"health"},"status":"success"})"))
      << health.dump();
  EXPECT_EQ(route.act({{"action", "reserve"}, {"key", "k1"}, {"command_type", "execute_code"}, {"digest", kDigest}}),
            error_reply("managed_operations_unsupported"));
}

// Keeps each warning's target and text.
class Warnings : public log::Logger {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level == log::Level::warn; }
  void log(const log::Record& r) override {
    if (r.level != log::Level::warn) return;
    std::lock_guard lock(mu_);
    seen_.emplace_back(std::string(r.target), std::string(r.message));
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST(BlenderManagedRoute, BusyWhileTheLockIsHeld) {
  auto warnings = std::make_shared<Warnings>();
  fakes::log_forwarding::attach(warnings, log::Level::warn);
  fakes::FakeBlenderExtension fake({.managed = true});
  Route route(fake.port());
  auto held = route.shared->conn.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(route.act({{"action", "health"}}), error_reply("managed_operation_busy"));
  EXPECT_EQ(fake.received_types().size(), 0u);
  const auto seen = warnings->seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      std::pair<std::string, std::string>{
                          "app_lib::core::server::blender_managed_route",
                          "[blender-managed] managed_operation_busy (connection mutex timeout)"}),
            seen.end());
}

// A wait lets go of the connection lock before it waits: a plain command
// sent meanwhile is answered, not refused as busy.
TEST(BlenderManagedRoute, AWaitDoesNotHoldTheLock) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Route route(fake.port());
  json reserved =
      route.act({{"action", "reserve"}, {"key", "k1"}, {"command_type", "execute_code"}, {"digest", kDigest}});
  const std::string ticket = reserved["result"]["ticket"];
  // The extension holds its wait answer until the plain command was answered,
  // however long that takes, so the command always meets a wait in progress.
  json wait_answer = {
      {"status", "success"},
      {"result",
       {{"managed", true}, {"op", "wait"}, {"ticket", ticket}, {"state", "reserved"}, {"outcome", "pending"}}}};
  fake.script("operation_wait", fakes::BlenderAction::reply(wait_answer));
  std::promise<void> answered;
  std::shared_future<void> command_answered = answered.get_future().share();
  fake.before_answering("operation_wait", [command_answered] { command_answered.wait_for(std::chrono::seconds(60)); });

  auto waiting = asio::co_spawn(
      route.io,
      [&]() -> asio::awaitable<http::Response> {
        auto req = managed_request(json{{"action", "wait"}, {"ticket", ticket}, {"timeout_ms", 1000}}.dump());
        co_return co_await handle(req, route.shared, route.flag, route.buffer);
      },
      asio::use_future);
  auto plain = asio::co_spawn(
      route.io,
      [&]() -> asio::awaitable<http::Response> {
        // Sent once the wait reached the extension (it then waits there).
        for (int i = 0; i < 2000 && !fake.wait_for("operation_wait", 1, std::chrono::milliseconds(0)); ++i) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        http::Request req;
        req.method = "POST";
        req.target = "/v1/blender";
        req.headers.add("Origin", "app://localhost");
        req.body = http::memory_body(R"({"type":"get_scene_info","params":{}})");
        auto r = co_await blender_route::handle(req, route.shared, route.flag, route.buffer);
        answered.set_value();
        co_return r;
      },
      asio::use_future);
  route.io.restart();
  route.io.run();
  auto command = plain.get();
  auto waited = waiting.get();
  EXPECT_NE(json::parse(command.body).value("message", json()),
            "Blender bridge is busy with another command; retry after it finishes")
      << command.body;
  EXPECT_EQ(json::parse(waited.body), wait_answer);
}

}  // namespace
}  // namespace app_lib::core::server::blender_managed_route
