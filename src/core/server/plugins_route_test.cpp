/*
 * Tests plugin calls in three layers, from pure functions up to the whole HTTP route. The first
 * tests cover tool names and request bodies. The `Preparation` fixture then checks how a manifest
 * and its stored credentials become a `plugin_call` command or a refusal. The last group sends
 * requests through `Route` to a fake Blender extension and looks both at the HTTP reply and at
 * what the extension received. `Plugins` writes the manifests and `reader` stands in for the
 * secret store in both of the later groups.
 */
#include "src/core/server/plugins_route.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/time.h"
#include "platform/keychain/memory.h"
#include "src/core/plugins/connection.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::plugins_route {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The two long names sit on either side of the length limit: 48 characters pass and 49 fail. The
// other refusals cover the empty name, an upper-case letter, a leading digit, a hyphen and a
// leading underscore.
TEST(PluginsRoute, ToolNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(48, 'a'), true},
      {"get_2", true},
      {"", false},
      {std::string(49, 'a'), false},
      {"Get", false},
      {"2get", false},
      {"get-x", false},
      {"_a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_tool_name(c.name), c.valid) << c.name;
}

// A body may be an object with named fields or an array holding the tool and its params in that
// order. Unknown object fields are ignored, but text after the closing brace, a missing field and
// params that are not an object are refused.
TEST(PluginsRoute, RequestBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> tool;  // none: refused
    // Only a part of the parser's message, so the rest of the wording may change. It is empty for
    // accepted bodies, where it is not looked at.
    std::string error_part;
  } cases[] = {
      {R"({"tool":"run","params":{"a":1},"other":true})", "run", ""},
      {R"(["run",{}])", "run", ""},
      {R"({"tool":"run"})", std::nullopt, "missing field `params`"},
      {R"({"tool":"run","params":{}} x)", std::nullopt, "parse error"},
      {R"({"tool":"run","params":[1]})", std::nullopt, "params"},
      {R"(["run"])", std::nullopt, "expected 2"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_plugin_call_request(c.body);
    // This has to be fatal: the branches below dereference `c.tool` or read the error on the
    // strength of the two sides agreeing.
    ASSERT_EQ(parsed.has_value(), c.tool.has_value()) << c.body;
    if (parsed) {
      EXPECT_EQ(parsed->tool, *c.tool);
    } else {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
}

// A plugins root with one plugin whose manifest declares what the test asks.
struct Plugins {
  // Owns the directory for the life of the struct. The `plugins` folder inside it does not exist
  // until the first `add`.
  test_support::TempDir dir;
  fs::path root() const { return dir.path() / "plugins"; }
  void add(const std::string& id, json declarations) {
    fs::create_directories(root() / id);
    json manifest = {{"id", id}, {"name", id}, {"description", "d"}, {"handler", "handler.py"}};
    // Merges at the top level, so a declaration adds its key beside the defaults or replaces a
    // default of the same name. An empty object leaves a plugin that declares no credentials.
    manifest.update(declarations);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(root() / id / "plugin.json") << manifest.dump();
    std::ofstream(root() / id / "handler.py") << "def run(): pass\n";
  }
};

using Stored = std::map<std::string, std::expected<std::optional<std::string>, std::monostate>>;
// Builds a secret reader over a fixed map. An entry can hold a value, an empty optional or an
// error, so a test can tell "nothing stored" from "could not be read".
std::shared_ptr<const http_server::PluginSecretReader> reader(Stored stored) {
  return std::make_shared<const http_server::PluginSecretReader>(
      [stored](std::string_view key) -> std::expected<std::optional<std::string>, std::monostate> {
        auto it = stored.find(std::string(key));
        // An unknown key is a successful read that found nothing, not an error. That is why
        // `reader({})` leads to `required_secret_missing` and not to `secret_read_failed`.
        return it == stored.end() ? std::optional<std::string>() : it->second;
      });
}

// Gives each test four plugins that cover the combinations: no credentials, a secret, a secret
// with a connection, and a connection alone. Members are destroyed in reverse order, so the
// fixture lets go of `store_` before the temporary directory that the store was opened in.
class Preparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // `sodium_init` returns 1 when the library is already initialised, which happens from the
    // second test on, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    auto s = secret_store::SecretStore::open(plugins_.dir.path() / "data",
                                             std::make_shared<platform::keychain::MemoryBackend>());
    ASSERT_TRUE(s.has_value());
    store_ = *s;
    plugins_.add("plain", json::object());
    plugins_.add("keyed", {{"secret", {{"name", "API_KEY"}}}});
    plugins_.add("linked", {{"secret", {{"name", "API_KEY"}}},
                            {"connection", {{"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}}}});
    plugins_.add("account", {{"connection", {{"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}}}});
  }
  // Stores an account for the plugin whose access token stays current for another hour. A fatal
  // assertion in here only leaves this helper; the calling test goes on.
  void connect(const std::string& id) {
    plugins::connection::StoredConnection c{.provider = "roblox",
                                            .access_token = "access-1",
                                            .refresh_token = "refresh-1",
                                            .expires_at = plugins::connection::unix_now() + 3600,
                                            .scopes = {"openid"},
                                            .account_id = "7",
                                            .account_name = "bob"};
    // The account shares the store's key scheme with the plugin's secrets: for `linked` the key is
    // `plugin:linked:__connection`, next to a secret such as `plugin:linked:API_KEY`.
    ASSERT_TRUE(store_->set("plugin:" + id + ":__connection",
                            secret_store::to_bytes(plugins::connection::serialize_stored_connection(c))));
  }
  // Runs the coroutine to its end on the shared runtime and blocks until then. The dereference
  // unwraps what `block_on` returns; a refusal stays in the returned `expected` for the test to
  // inspect. Tool and arguments are fixed, since only the plugin and its credentials vary.
  std::expected<PreparedCall, PluginRouteFailure> prepare(const std::string& id, Credentials credentials) {
    return *async_runtime().block_on(prepare_plugin_call(id, "run", json{{"x", 1}}, std::move(credentials)));
  }

  Plugins plugins_;
  std::shared_ptr<secret_store::SecretStore> store_;
  // Points the OAuth base URL at the local machine while the fixture lives, so a test does not
  // depend on the public service.
  test_support::EnvOverride oauth_{"QUORREL_ROBLOX_OAUTH_URL", "http://127.0.0.1:9/"};
};

TEST_F(Preparation, CommandCarriesTheDeclaredCredentialsOnly) {
  auto plain = prepare("plain", {plugins_.root(), reader({}), store_});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->carries_secrets);
  EXPECT_EQ(plain->command.type, "plugin_call");
  const json& p = plain->command.params;
  EXPECT_EQ(p["args"], json({{"x", 1}}));
  EXPECT_EQ(p["plugin_id"], "plain");
  EXPECT_EQ(p["tool"], "run");
  // Compared in canonical form because the temporary directory may itself be reached through a
  // symbolic link.
  EXPECT_EQ(p["handler_path"], fs::canonical(plugins_.root() / "plain" / "handler.py").string());
  // Without credentials the key is absent altogether, not present with an empty object.
  EXPECT_FALSE(p.contains("secrets"));

  auto keyed = prepare("keyed", {plugins_.root(), reader({{"plugin:keyed:API_KEY", std::string("k-1")}}), store_});
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->carries_secrets);
  EXPECT_EQ(keyed->command.params["secrets"], json({{"API_KEY", "k-1"}}));

  // Connected only now, and only for this plugin; the calls above ran with no account in the
  // store.
  connect("linked");
  auto linked = prepare("linked", {plugins_.root(), reader({{"plugin:linked:API_KEY", std::string("k-2")}}), store_});
  ASSERT_TRUE(linked.has_value());
  // The stored secret and the account's access token end up in one flat object, each under the
  // name its manifest declares. The refresh token is not part of it.
  EXPECT_EQ(linked->command.params["secrets"], json({{"API_KEY", "k-2"}, {"ROBLOX_TOKEN", "access-1"}}));

  // The account token alone is enough for a plugin that also declares a secret.
  auto token_only = prepare("linked", {plugins_.root(), reader({}), store_});
  ASSERT_TRUE(token_only.has_value());
  // The secret that was not found is left out instead of being sent as null.
  EXPECT_EQ(token_only->command.params["secrets"], json({{"ROBLOX_TOKEN", "access-1"}}));
}

// Each row breaks one thing and expects the full failure: status, message, code and the plugin id
// as detail. No row calls `connect`, so the store holds no account in this test.
TEST_F(Preparation, Refusals) {
  struct Case {
    std::string id;
    Credentials credentials;
    std::uint16_t status;
    std::string message;
    std::string code;
  };
  // The `keyed` rows separate four states of one secret: not stored gives 400, no reader at all
  // gives 503, a failed read gives 500, and bytes that are not valid UTF-8 give 500 with a code of
  // their own. A missing plugins root is answered just like an unknown plugin.
  const Case cases[] = {
      {"missing", {plugins_.root(), reader({}), store_}, 400, "plugin_not_installed", "plugin_not_installed"},
      {"plain", {std::nullopt, reader({}), store_}, 400, "plugin_not_installed", "plugin_not_installed"},
      {"keyed",
       {plugins_.root(), reader({}), store_},
       400,
       "Required secret API_KEY is not configured",
       "required_secret_missing"},
      {"keyed",
       {plugins_.root(), nullptr, store_},
       503,
       "Secure plugin storage is unavailable",
       "secret_store_unavailable"},
      {"keyed",
       {plugins_.root(), reader({{"plugin:keyed:API_KEY", std::unexpected(std::monostate{})}}), store_},
       500,
       "Stored plugin secret could not be read",
       "secret_read_failed"},
      {"keyed",
       {plugins_.root(), reader({{"plugin:keyed:API_KEY", std::string("\xff\xfe")}}), store_},
       500,
       "Stored plugin secret has invalid encoding",
       "secret_encoding_invalid"},
      // No account connected and no secret: the connection decides.
      {"account",
       {plugins_.root(), reader({}), store_},
       400,
       "Plugin connection needs setup",
       "connection_needs_setup"},
      {"account",
       {plugins_.root(), reader({}), nullptr},
       503,
       "Secure plugin storage is unavailable",
       "connection_store_unavailable"},
  };
  for (const auto& c : cases) {
    // The table is const and `prepare` takes its credentials by value, so each call works on a
    // copy.
    auto r = prepare(c.id, c.credentials);
    ASSERT_FALSE(r.has_value()) << c.id << " " << c.message;
    EXPECT_EQ(r.error().status, c.status) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, c.code) << c.message;
    EXPECT_EQ(r.error().detail, c.id);
  }
}

// The flag tells `redact` whether the call carried secrets. With false the text passes through;
// with true an error's text is replaced by a fixed sentence, since a plugin may quote its
// credentials in it.
TEST(PluginsRoute, RedactionKeepsOnlyTheDeliveryLabel) {
  auto plugin_error = BlenderResponse::error_reply("token sk-123 rejected");
  EXPECT_EQ(redact(plugin_error, false).message, "token sk-123 rejected");
  EXPECT_EQ(redact(plugin_error, true).to_json(), BlenderResponse::error_reply("Plugin call failed").to_json());
  // The caller still has to learn that the command may have run, so the delivery label survives
  // while the text around it goes.
  auto uncertain = BlenderResponse::uncertain_delivery("broke after sk-123", "possibly_submitted");
  EXPECT_EQ(redact(uncertain, true).to_json(),
            BlenderResponse::uncertain_delivery("Plugin call failed", "possibly_submitted").to_json());
  // A success is left alone even when the call carried secrets: its result is what the plugin
  // chose to return.
  BlenderResponse ok{"success", json{{"secret", "shown by the plugin itself"}}, {}, {}, {}};
  EXPECT_EQ(redact(ok, true).to_json(), ok.to_json());
}

// --- The route against the stand-in extension -----------------------------------------

bool refuse_peer(int) { return false; }

// Drives the route in process, without an HTTP server, over a connection to the given port. Add
// plugins through `plugins` before calling, as the context reads them from that root.
struct Route {
  asio::io_context io;
  Plugins plugins;
  RouteContext context;
  explicit Route(std::uint16_t port, Stored secrets = {}) {
    blender::types::BlenderConfig c;
    c.port = port;
    c.read_timeout_secs = 5;
    context.blender = blender::types::make_shared_connection(c);
    // Starts false so that a test can see whether a call got far enough to mark the scene as
    // touched.
    context.scene_touched = std::make_shared<std::atomic<bool>>(false);
    // The connection store is null, which is enough here because the plugins used with `Route`
    // declare a secret at most.
    context.credentials = {plugins.root(), reader(std::move(secrets)), nullptr};
  }
  // Sends one POST and returns when the reply is complete. It runs the `io_context` on the calling
  // thread, so calls on one `Route` must not overlap.
  http::Response call(std::string path, std::string body, std::optional<std::string> origin = std::nullopt) {
    http::Request r;
    r.method = "POST";
    r.target = std::move(path);
    if (origin) r.headers.add("Origin", *origin);
    r.body = http::memory_body(std::move(body));
    // The coroutine refers to the local request by reference. That holds because `io.run()` below
    // does not return before the coroutine has finished.
    auto fut = asio::co_spawn(
        io, [&]() -> asio::awaitable<http::Response> { co_return co_await handle_with_connection(r, context); },
        asio::use_future);
    // An `io_context` that ran out of work stays stopped, and a second `run` would return at once
    // with the future never filled. Restarting allows several calls on one `Route`.
    io.restart();
    io.run();
    return fut.get();
  }
};

json body_of(const http::Response& r) { return json::parse(r.body); }

// Covers a missing or nested id, an id with a capital, a body over the limit, a bad tool name and
// a plugin that is not installed. The oversized body has one byte too many, 4194305 spaces, so it
// must be refused for its size before anyone tries to parse it.
TEST(PluginsRoute, RefusedRequestsReachNoBlender) {
  fakes::FakeBlenderExtension fake;
  Route route(fake.port());
  route.plugins.add("plain", json::object());
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string message;
  } cases[] = {
      {"/v1/plugins/", R"({"tool":"run","params":{}})", 404, "not_found"},
      {"/v1/plugins/plain/x", R"({"tool":"run","params":{}})", 404, "not_found"},
      {"/v1/plugins/Plain", R"({"tool":"run","params":{}})", 400, "invalid_plugin_id"},
      {"/v1/plugins/plain", std::string(kBodyLimit + 1, ' '), 413, "Request body exceeds 4194304 bytes"},
      {"/v1/plugins/plain", R"({"tool":"Run","params":{}})", 400, "invalid_tool_name"},
      {"/v1/plugins/gone", R"({"tool":"run","params":{}})", 400, "plugin_not_installed"},
  };
  for (const auto& c : cases) {
    auto reply = route.call(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(body_of(reply)["message"], c.message) << c.path;
  }
  EXPECT_FALSE(route.context.scene_touched->load());
  // Rules out `plugin_call` alone, so other command types on the connection would not fail the
  // test.
  for (const auto& type : fake.received_types()) EXPECT_NE(type, "plugin_call");
}

TEST(PluginsRoute, ACallRunsInBlenderAndSecretBearingErrorsAreRedacted) {
  fakes::FakeBlenderExtension fake;
  Route route(fake.port(), {{"plugin:keyed:API_KEY", std::string("sk-live")}});
  route.plugins.add("keyed", {{"secret", {{"name", "API_KEY"}}}});
  route.plugins.add("plain", json::object());

  auto ok = route.call("/v1/plugins/keyed", R"({"tool":"run","params":{"n":2}})", "app://localhost");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.find_header("access-control-allow-origin"), "app://localhost");
  EXPECT_EQ(body_of(ok)["status"], "success");
  EXPECT_TRUE(route.context.scene_touched->load());
  // Stays null if no `plugin_call` arrived, in which case the comparisons below fail instead of
  // passing by accident.
  json sent;
  for (const auto& c : fake.received())
    if (c["type"] == "plugin_call") sent = c;
  EXPECT_EQ(sent["params"]["secrets"], json({{"API_KEY", "sk-live"}}));
  EXPECT_EQ(sent["params"]["args"], json({{"n", 2}}));

  // The scripted error quotes the secret in both text fields, so each of them has to be replaced
  // in the reply.
  const json plugin_error = {{"status", "error"}, {"message", "bad key sk-live"}, {"error", "bad key sk-live"}};
  fake.script("plugin_call", fakes::BlenderAction::reply(plugin_error));
  EXPECT_EQ(body_of(route.call("/v1/plugins/keyed", R"({"tool":"run","params":{}})")),
            json({{"status", "error"}, {"message", "Plugin call failed"}, {"error", "Plugin call failed"}}));
  // The same error for a plugin without secrets comes back word for word, which shows that
  // redaction depends on the call and not on the reply.
  fake.script("plugin_call", fakes::BlenderAction::reply(plugin_error));
  EXPECT_EQ(body_of(route.call("/v1/plugins/plain", R"({"tool":"run","params":{}})"))["message"], "bad key sk-live");
}

TEST(PluginsRoute, ACommandLostAfterWritingIsUncertainAndNotRepeated) {
  fakes::FakeBlenderExtension fake;
  Route route(fake.port(), {{"plugin:keyed:API_KEY", std::string("sk-live")}});
  route.plugins.add("keyed", {{"secret", {{"name", "API_KEY"}}}});
  // The extension takes the command and then drops the connection, so the route cannot know
  // whether the plugin ran.
  fake.script("plugin_call", fakes::BlenderAction::drop());
  auto reply = body_of(route.call("/v1/plugins/keyed", R"({"tool":"run","params":{}})"));
  EXPECT_EQ(reply["message"], "Plugin call failed");
  EXPECT_EQ(reply["result"]["code"], "blender_delivery_uncertain");
  EXPECT_EQ(reply["result"]["outcome"], "unknown");
  const auto types = fake.received_types();
  // Exactly one: the command did arrive, and it was not sent again after the loss. A repeat could
  // run the plugin twice.
  EXPECT_EQ(std::count(types.begin(), types.end(), "plugin_call"), 1);
}

TEST(PluginsRoute, SecretsAreNeverWrittenToAnotherUsersListener) {
  fakes::FakeBlenderExtension fake;
  Route route(fake.port(), {{"plugin:keyed:API_KEY", std::string("sk-live")}});
  route.plugins.add("keyed", {{"secret", {{"name", "API_KEY"}}}});
  route.plugins.add("plain", json::object());
  // Replaces the check on who owns the other end of the connection with one that refuses
  // everybody.
  route.context.peer_check = &refuse_peer;
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  // Clears the route's memory of warnings already given, so that the count below does not depend
  // on which tests ran before.
  reset_route_warnings_for_tests();
  // Both calls must fail in the same way, but together they may produce only one report.
  for (int i = 0; i < 2; ++i) {
    auto reply = body_of(route.call("/v1/plugins/keyed", R"({"tool":"run","params":{}})"));
    EXPECT_EQ(reply, json({{"status", "error"}, {"message", "Plugin call failed"}, {"error", "Plugin call failed"}}));
  }
  for (const auto& type : fake.received_types()) EXPECT_NE(type, "plugin_call");
  EXPECT_EQ(rec.count("plugin_bridge", "bridge_peer_untrusted"), 1u);
  // A call without secrets is not held back by the check.
  EXPECT_EQ(body_of(route.call("/v1/plugins/plain", R"({"tool":"run","params":{}})"))["status"], "success");
}

// The server deadline counts the wait for the connection lock: a call queued
// behind a long one answers when its own 210 s are over, having sent nothing.
TEST(PluginsRoute, AQueuedCallSpendsItsOwnBudgetWaiting) {
  fakes::FakeBlenderExtension fake;
  Route route(fake.port());
  route.plugins.add("plain", json::object());
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  reset_route_warnings_for_tests();
  // Holding the connection lock for the whole test keeps the call queued, as a long call ahead of
  // it would.
  auto held = route.context.blender->conn.try_lock();
  ASSERT_TRUE(held.has_value());
  platform::async::ManualClock clock;
  // Installed before the call starts, so that its deadline is set on the manual clock and the test
  // need not wait in real time.
  platform::async::ClockOverride use(clock);
  // `call` blocks its thread until there is a reply, so it runs on another one while this thread
  // moves the clock.
  auto answer =
      std::async(std::launch::async, [&] { return route.call("/v1/plugins/plain", R"({"tool":"run","params":{}})"); });
  // The clock may only move once the call is asleep on it. Otherwise the deadline could be set
  // after the jump, and the 209 seconds would not count towards it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(209));
  // A zero wait only asks whether the reply is ready. At 209 seconds it must not be; one more
  // second makes 210 and ends the call.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto reply = body_of(answer.get());
  EXPECT_EQ(reply, json({{"status", "error"},
                         {"message", "Plugin call timed out after 210 seconds"},
                         {"error", "Plugin call timed out after 210 seconds"}}));
  EXPECT_EQ(rec.count("plugin_bridge", "server_deadline_exceeded"), 1u);
  for (const auto& type : fake.received_types()) EXPECT_NE(type, "plugin_call");
}

}  // namespace
}  // namespace app_lib::core::server::plugins_route
