#include "src/core/server/plugins_managed_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/blender/managed_admission.h"
#include "src/core/server/media_image_route.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::plugins_managed_route {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

json error_reply(std::string_view code) { return blender::managed_admission::ManagedAdmission::error(code); }

std::string invocation(std::string id = "keyed", std::string type = "plugin_call") {
  return json{{"type", type}, {"params", {{"plugin_id", id}, {"tool", "run"}, {"params", {{"n", 1}}}}}}.dump();
}

json reserve(std::string key, std::string command) {
  const std::string digest = media_image_route::sha256_hex(command);
  return {{"action", "reserve"}, {"key", std::move(key)}, {"command_json", std::move(command)}, {"digest", digest}};
}

struct Route {
  asio::io_context io;
  test_support::TempDir dir;
  plugins_route::RouteContext context;
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  explicit Route(std::uint16_t port) {
    blender::types::BlenderConfig c;
    c.port = port;
    c.read_timeout_secs = 5;
    context.blender = blender::types::make_shared_connection(c);
    context.scene_touched = std::make_shared<std::atomic<bool>>(false);
    const fs::path root = dir.path() / "plugins";
    for (const auto& [id, declarations] :
         {std::pair<std::string, json>{"keyed", {{"secret", {{"name", "API_KEY"}}}}},
          std::pair<std::string, json>{"unset", {{"secret", {{"name", "OTHER_KEY"}}}}}}) {
      fs::create_directories(root / id);
      json manifest{{"id", id}, {"name", id}, {"description", "d"}, {"handler", "h.py"}};
      manifest.update(declarations);
      std::ofstream(root / id / "plugin.json") << manifest.dump();
      std::ofstream(root / id / "h.py") << "\n";
    }
    auto counter = reads;
    context.credentials = {
        root,
        std::make_shared<const http_server::PluginSecretReader>(
            [counter](std::string_view key) -> std::expected<std::optional<std::string>, std::monostate> {
              ++*counter;
              if (key == "plugin:keyed:API_KEY") return std::optional<std::string>("sk-live");
              return std::optional<std::string>();
            }),
        nullptr};
  }
  http::Response call(std::string path, std::string body) {
    http::Request r;
    r.method = "POST";
    r.target = std::move(path);
    r.body = http::memory_body(std::move(body));
    auto fut = asio::co_spawn(
        io, [&]() -> asio::awaitable<http::Response> { co_return co_await handle(r, context); }, asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }
  json act(const json& action, std::string id = "keyed") {
    auto r = call("/v1/plugins/" + id + "/managed", action.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
};

TEST(PluginsManagedRoute, RequestsRefusedBeforeTheLock) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Route route(fake.port());
  json extra = reserve("k1", invocation());
  extra["ticket"] = "t";
  json capital = reserve("k1", invocation());
  capital["action"] = "Reserve";
  json upper = reserve("k1", invocation());
  std::string digest = upper["digest"];
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["digest"] = digest;
  json extra_member = json::parse(invocation());
  extra_member["more"] = 1;
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {extra.dump(), "Invalid managed plugin operation"},
      {capital.dump(), "Invalid managed plugin operation"},
      {reserve("k1", invocation()).dump() + " x", "Invalid managed plugin operation"},
      {upper.dump(), "invalid_plugin_invocation"},
      {reserve(std::string(201, 'k'), invocation()).dump(), "invalid_plugin_invocation"},
      {reserve("", invocation()).dump(), "invalid_plugin_invocation"},
      {reserve("k1", invocation("other")).dump(), "invalid_plugin_invocation"},
      {reserve("k1", invocation("keyed", "execute_code")).dump(), "invalid_plugin_invocation"},
      {reserve("k1", extra_member.dump()).dump(), "invalid_plugin_invocation"},
  };
  for (const auto& c : cases) {
    auto r = route.call("/v1/plugins/keyed/managed", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.body;
  }
  EXPECT_EQ(route.call("/v1/plugins/Keyed/managed", "{}").status, 400u);
  EXPECT_EQ(route.reads->load(), 0);
  EXPECT_TRUE(fake.received_types().empty());
  // 200 characters is the longest key.
  EXPECT_EQ(route.act(reserve(std::string(200, 'k'), invocation()))["status"], "success");
}

TEST(PluginsManagedRoute, ReserveSubmitAndObserveWithoutShowingTheSecret) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Route route(fake.port());
  json reserved = route.act(reserve("k1", invocation()));
  ASSERT_EQ(reserved["status"], "success") << reserved;
  const std::string ticket = reserved["result"]["ticket"];
  EXPECT_EQ(route.reads->load(), 1);

  // The same reserve again: the held reservation, no second secret read.
  EXPECT_EQ(route.act(reserve("k1", invocation())), reserved);
  EXPECT_EQ(route.reads->load(), 1);
  json other = reserve(
      "k1", json{{"type", "plugin_call"}, {"params", {{"plugin_id", "keyed"}, {"tool", "run"}, {"params", {{"n", 2}}}}}}
                .dump());
  EXPECT_EQ(route.act(other), error_reply("key_conflict"));
  // The same invocation written as arrays is other bytes, so another digest:
  // the reservation is bound to the digest the caller gave, not to a reading of it.
  json as_arrays = reserve("k1", json::array({"plugin_call", json::array({"keyed", "run", {{"n", 1}}})}).dump());
  EXPECT_EQ(route.act(as_arrays), error_reply("key_conflict"));
  EXPECT_EQ(route.reads->load(), 1);

  // A ticket that does not parse is refused by the managed layer; the scene stays untouched.
  EXPECT_EQ(route.act({{"action", "submit"}, {"ticket", "nonsense"}}), error_reply("bad_request"));
  EXPECT_FALSE(route.context.scene_touched->load());

  json done = route.act({{"action", "submit"}, {"ticket", ticket}});
  EXPECT_EQ(done["result"]["state"], "terminal") << done;
  EXPECT_TRUE(route.context.scene_touched->load());
  EXPECT_EQ(done.dump().find("sk-live"), std::string::npos);
  // The extension received the private command, with the secret.
  auto ledger = fake.ledger();
  ASSERT_FALSE(ledger.empty());
  ASSERT_TRUE(ledger.back().command_json.has_value());
  const json command = json::parse(*ledger.back().command_json);
  EXPECT_EQ(command["type"], "plugin_call");
  EXPECT_EQ(command["params"]["secrets"], json({{"API_KEY", "sk-live"}}));
  EXPECT_EQ(route.act({{"action", "status"}, {"ticket", ticket}})["result"]["state"], "terminal");
}

TEST(PluginsManagedRoute, PreparationFailureAndBusy) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Route route(fake.port());
  json failed = route.act(reserve("k1", invocation("unset")), "unset");
  json expected = error_reply("plugin_preparation_failed");
  expected["message"] = "Required secret OTHER_KEY is not configured";
  EXPECT_EQ(failed, expected);

  auto held = route.context.blender->conn.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(route.act(reserve("k2", invocation())), error_reply("managed_operation_busy"));
  EXPECT_EQ(route.act({{"action", "status"}, {"ticket", "t"}}), error_reply("managed_operation_busy"));
  EXPECT_EQ(route.reads->load(), 1) << "only the failed preparation read a secret";
}

}  // namespace
}  // namespace app_lib::core::server::plugins_managed_route
