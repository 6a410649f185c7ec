/*
 * Checks the `/mcp/blender` code layer by layer: the session store, the translation of a tool call
 * into a local call, the shaping of the reply, and last the whole HTTP exchange. Store tests use a
 * store of their own; translation and shaping are plain function calls, mostly fed from tables of
 * cases. Route tests run `handle` to its end on a small runtime, with a fake backend that records
 * each call and echoes its body. They share the process-wide session store and the record of
 * refusals already reported, so their fixture resets both before each test.
 */
#include "src/core/server/mcp_blender_route.h"

#include <gtest/gtest.h>

#include "platform/async/async.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::mcp_blender_route {
namespace {

namespace pa = platform::async;
using nlohmann::json;

// Has exactly the three members that `filter_manifest` keeps, so an entry built here passes
// through a mint unchanged and can be compared with `==`.
json tool(std::string name) {
  return json{{"name", std::move(name)}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}};
}

// Holds the five tools a read-only mint drops as well as the nine it keeps; the order matters,
// because the read-only test expects the survivors in this same order.
std::vector<json> all_tools() {
  std::vector<json> tools;
  for (const char* n :
       {"blender_exec", "blender_scene_info", "blender_info", "blender_installed_addons", "blender_scene_graph",
        "blender_object_info", "blender_mesh_stats", "blender_viewport_screenshot", "blender_render_preview",
        "list_checkpoints", "save_checkpoint", "restore_checkpoint", "save_variation", "bisect_ask"}) {
    tools.push_back(tool(n));
  }
  return tools;
}

class McpBlenderSessionStore : public testing::Test {
 protected:
  McpBlenderSessionStore() { store.clear_for_tests(); }
  McpBlenderSessions store;
};

TEST_F(McpBlenderSessionStore, TheManifestKeepsOneOfEachAllowedToolWithExactlyItsThreeMembers) {
  // Same name as the second entry but with a fourth member: the first of a name wins, and it is
  // rebuilt without `annotations`.
  json extra = tool("blender_exec");
  extra["annotations"] = json::object();
  json no_schema{{"name", "blender_info"}, {"description", "d"}};
  // Five entries go in and one comes out: the second is a duplicate, `rm_rf` is not an allowed
  // name, `no_schema` lacks `inputSchema`, and 3 is not an object. Bad entries are dropped without
  // failing the mint.
  auto key = store.mint_scoped({extra, tool("blender_exec"), tool("rm_rf"), no_schema, json(3)}, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  auto tools = store.authorize(*key);
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, (std::vector<json>{tool("blender_exec")}));
}

TEST_F(McpBlenderSessionStore, AReadOnlyMintDropsTheWritingTools) {
  auto key = store.mint_scoped(all_tools(), true);
  ASSERT_TRUE(key);
  // Of the 14 tools, `blender_exec`, `save_checkpoint`, `restore_checkpoint`, `save_variation` and
  // `bisect_ask` are gone, which leaves nine.
  EXPECT_EQ(*store.tool_names(*key),
            (std::vector<std::string>{"blender_scene_info", "blender_info", "blender_installed_addons",
                                      "blender_scene_graph", "blender_object_info", "blender_mesh_stats",
                                      "blender_viewport_screenshot", "blender_render_preview", "list_checkpoints"}));
  EXPECT_EQ(store.read_only(*key), true);
}

TEST_F(McpBlenderSessionStore, TheSeventeenthLiveMintFailsUntilOneExpiresOrIsRevoked) {
  pa::ManualClock clock;
  // Comes before the first mint so that expiry times are computed from the manual clock and the
  // test can move through a day without waiting.
  pa::ClockOverride use(clock);
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    // An empty manifest still yields a key, so the limit can be tested without any tools.
    auto key = store.mint_scoped({}, false);
    ASSERT_TRUE(key);
    keys.push_back(*key);
    // Spaces the mints an hour apart, so that later exactly one key reaches its end while the
    // others stay live.
    clock.advance(std::chrono::hours(1));
  }
  EXPECT_EQ(store.mint_scoped({}, false), std::unexpected(std::string("mcp_sessions_full")));
  EXPECT_TRUE(store.revoke(keys[5]));
  // The first revoke removed the session, so a second one finds nothing and returns false.
  EXPECT_FALSE(store.revoke(keys[5]));
  EXPECT_TRUE(store.mint_scoped({}, false));
  // The first key was minted 16 h ago: 8 h more and it is exactly 24 h old, no longer live.
  EXPECT_TRUE(store.authorize(keys[0]));
  // The clock goes from 16 h to 24 h. The key minted at 0 h is now at its limit, which counts as
  // expired; the one minted at 1 h has an hour left.
  clock.advance(std::chrono::hours(8));
  EXPECT_FALSE(store.authorize(keys[0]));
  EXPECT_FALSE(store.read_only(keys[0]));
  EXPECT_TRUE(store.mint_scoped({}, false));  // the expired one made room
}

TEST_F(McpBlenderSessionStore, AnUnknownOrMissingKeyAuthorisesNothing) {
  auto key = store.mint_scoped({tool("blender_info")}, false);
  ASSERT_TRUE(key);
  EXPECT_FALSE(store.authorize(std::nullopt));
  EXPECT_FALSE(store.authorize(std::string(64, 'a')));
  // The first 63 of the 64 digits: a prefix of a live key must not match.
  EXPECT_FALSE(store.authorize(key->substr(0, 63)));
  EXPECT_TRUE(store.authorize(*key));
}

// --- Tool calls ----------------------------------------------------------------------------

struct CallCase {
  // Arguments are a JSON value: a braced list of name and value pairs becomes an object, and
  // `nullptr` becomes null, which stands for a call without arguments.
  std::string tool;
  json arguments;
  std::optional<json> body;  // the posted body; none: refused
  // The expected path when `body` is set, otherwise the expected refusal text.
  std::string route_or_reason;
};

class McpBlenderToolCalls : public testing::TestWithParam<CallCase> {};

TEST_P(McpBlenderToolCalls, BuildTheLocalCallOrRefuse) {
  const CallCase& c = GetParam();
  auto call = build_tool_call(c.tool, c.arguments);
  if (c.body) {
    // The streamed `call.error()` is evaluated only when the assertion fails, that is, when an
    // error exists; the `call->body` in the other branch relies on the same rule.
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->path, c.route_or_reason);
    EXPECT_EQ(call->body, *c.body);
  } else {
    ASSERT_FALSE(call) << call->body.dump();
    EXPECT_EQ(call.error(), c.route_or_reason);
  }
}

// The envelope expected on `/v1/blender`. Checkpoint routes take their members directly, so their
// cases spell the body out.
json bridge(std::string type, json params) { return json{{"type", std::move(type)}, {"params", std::move(params)}}; }

// Cases sit on the edges of each rule. Code of 50,000 characters passes and 50,001 has its own
// reason. `max_size` 5000 is lowered to 2000, an omitted one becomes 1536, and 0 is refused rather
// than raised. A string `filepath` is refused as a path, a number as a wrong type, and the body
// that is sent carries null there. Omitted optional members are still sent, as `camera` null or
// `max_objects` 0. An empty checkpoint label falls back to "Saved version" for both label and
// prompt.
INSTANTIATE_TEST_SUITE_P(
    Table, McpBlenderToolCalls,
    testing::Values(
        CallCase{"blender_exec",
                 {{"code", std::string(50'000, 'x')}},
                 bridge("execute_code", {{"code", std::string(50'000, 'x')}}),
                 "/v1/blender"},
        CallCase{"blender_exec", {{"code", std::string(50'001, 'x')}}, std::nullopt, "exec_code_too_large"},
        CallCase{"blender_exec", {{"code", ""}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_exec", {{"code", "x"}, {"other", 1}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_info", nullptr, bridge("get_blender_info", json::object()), "/v1/blender"},
        CallCase{"blender_info", {{"x", 1}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_scene_graph", nullptr, bridge("get_scene_graph", {{"max_objects", 0}}), "/v1/blender"},
        CallCase{"blender_scene_graph", {{"max_objects", -1}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_scene_graph", {{"max_objects", 1.5}}, std::nullopt, "invalid_arguments"},
        CallCase{
            "blender_object_info", {{"name", "Cube"}}, bridge("get_object_info", {{"name", "Cube"}}), "/v1/blender"},
        CallCase{"blender_mesh_stats", {{"name", 3}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_viewport_screenshot",
                 {{"max_size", 5000}},
                 bridge("get_viewport_screenshot", {{"filepath", nullptr}, {"lossless", false}, {"max_size", 2000}}),
                 "/v1/blender"},
        CallCase{"blender_viewport_screenshot", nullptr,
                 bridge("get_viewport_screenshot", {{"filepath", nullptr}, {"lossless", false}, {"max_size", 1536}}),
                 "/v1/blender"},
        CallCase{"blender_viewport_screenshot", {{"max_size", 0}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_viewport_screenshot", {{"filepath", "/tmp/x.png"}}, std::nullopt, "unsafe_screenshot_path"},
        CallCase{"blender_viewport_screenshot", {{"filepath", 7}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_render_preview",
                 {{"frame", 3}, {"quality", "final"}},
                 bridge("render_preview", {{"camera", nullptr}, {"frame", 3}, {"quality", "final"}}),
                 "/v1/blender"},
        CallCase{"blender_render_preview", {{"frame", 2.5}}, std::nullopt, "invalid_arguments"},
        CallCase{"blender_render_preview", {{"camera", "  "}}, std::nullopt, "invalid_arguments"},
        // U+3000 IDEOGRAPHIC SPACE and U+00A0: blank in any script.
        CallCase{"blender_render_preview", {{"camera", "\u3000\u00a0"}}, std::nullopt, "invalid_arguments"},
        CallCase{"save_checkpoint",
                 {{"label", ""}},
                 json{{"label", "Saved version"}, {"prompt", "Saved version"}},
                 "/v1/checkpoints/snapshot"},
        CallCase{"restore_checkpoint", {{"id", "c1"}}, json{{"checkpointId", "c1"}}, "/v1/checkpoints/restore"},
        CallCase{"save_variation",
                 {{"set_label", "A"}, {"variation_name", "B"}},
                 json{{"setLabel", "A"}, {"variationName", "B"}},
                 "/v1/checkpoints/variation"},
        CallCase{"bisect_ask", {{"checkpoint_id", "c"}}, std::nullopt, "invalid_arguments"},
        CallCase{"list_checkpoints", nullptr, json::object(), "/v1/checkpoints/history"}));

struct ErrorCase {
  std::string tool;
  std::string route;
  json reply;
  bool is_error;
};

class McpBlenderIsError : public testing::TestWithParam<ErrorCase> {};

TEST_P(McpBlenderIsError, FollowTheRouteReply) {
  const ErrorCase& c = GetParam();
  // If the result had no `isError`, the lookup would give null, which equals neither true nor
  // false, so the case would fail.
  EXPECT_EQ(shape_result(c.tool, c.route, c.reply)["isError"], c.is_error) << c.reply.dump();
}

// What counts as an error depends on the tool. A skipped checkpoint is one when the reason is
// `failed` but not when it is `unchanged`, while a skipped variation is one without any reason
// given. A cancelled restore is no error, but `restored` must be a real boolean: the string "yes"
// does not count.
INSTANTIATE_TEST_SUITE_P(
    Table, McpBlenderIsError,
    testing::Values(
        ErrorCase{"blender_info", "/v1/blender", {{"status", "error"}}, true},
        ErrorCase{"blender_info", "/v1/blender", {{"status", "success"}}, false},
        ErrorCase{"save_checkpoint", "/v1/checkpoints/snapshot", {{"skipped", true}, {"reason", "failed"}}, true},
        ErrorCase{"save_checkpoint", "/v1/checkpoints/snapshot", {{"skipped", true}, {"reason", "unchanged"}}, false},
        ErrorCase{"restore_checkpoint", "/v1/checkpoints/restore", {{"restored", true}}, false},
        ErrorCase{"restore_checkpoint", "/v1/checkpoints/restore", {{"cancelled", true}}, false},
        ErrorCase{"restore_checkpoint", "/v1/checkpoints/restore", {{"restored", "yes"}}, true},
        ErrorCase{"list_checkpoints", "/v1/checkpoints/history", {{"reason", "no_repository"}}, true},
        ErrorCase{"list_checkpoints", "/v1/checkpoints/history", {{"checkpoints", json::array()}}, false},
        ErrorCase{"save_variation", "/v1/checkpoints/variation", {{"skipped", true}}, true},
        ErrorCase{"save_variation", "/v1/checkpoints/variation", {{"skipped", false}}, false}));

TEST(McpBlenderShaping, AWebpDataUrlIsNotEmbeddedAndIsRemoved) {
  json reply{{"status", "success"}, {"result", {{"image_data_url", "data:image/webp;base64,AAAA"}, {"w", 1}}}};
  json shaped = shape_result("blender_viewport_screenshot", "/v1/blender", reply);
  ASSERT_EQ(shaped["content"].size(), 1u);
  // The text item is itself serialised JSON, so it is parsed again before its members are
  // compared.
  json text = json::parse(shaped["content"][0]["text"].get<std::string>());
  EXPECT_EQ(text["result"],
            (json{{"w", 1}, {"image_embedded", false}, {"image_embed_reason", "invalid_image_data_url"}}));
  // Failing to embed the image does not fail the call; the flag follows the `success` status.
  EXPECT_EQ(shaped["isError"], false);
}

TEST(McpBlenderShaping, APngDataUrlBecomesAnImageItem) {
  json reply{{"status", "success"}, {"result", {{"image_data_url", "data:image/png;base64,iVBO"}}}};
  json shaped = shape_result("blender_render_preview", "/v1/blender", reply);
  ASSERT_EQ(shaped["content"].size(), 2u);
  // The data URL is split into its media type and its payload: `image/png` and `iVBO`. The text
  // item keeps only a flag, so the image data is not sent twice.
  EXPECT_EQ(shaped["content"][1], (json{{"type", "image"}, {"data", "iVBO"}, {"mimeType", "image/png"}}));
  EXPECT_EQ(json::parse(shaped["content"][0]["text"].get<std::string>())["result"], (json{{"image_embedded", true}}));
}

// --- The route -----------------------------------------------------------------------------

class McpBlenderRoute : public testing::Test {
 protected:
  McpBlenderRoute() : rt(pa::Runtime::create({.name = "mcp-blender-test", .worker_threads = 1}).value()) {
    sessions().clear_for_tests();
    // Each reason is reported once per process, so without this reset a count of 1 would depend on
    // which tests ran earlier.
    reset_reported_refusals_for_tests();
    fakes::ReportRecorder::get().clear();
    // Follows the clearing above, which leaves the list empty, so the session limit cannot refuse
    // this mint and the result can be dereferenced unchecked.
    key = *sessions().mint_scoped({tool("blender_info"), tool("blender_exec"), tool("save_checkpoint")}, false);
  }
  ~McpBlenderRoute() override { sessions().clear_for_tests(); }

  struct Answer {
    unsigned status;
    json body;
    // The body before parsing, for telling an empty answer from a JSON one.
    std::string raw;
  };

  // Sends one request through `handle` and waits for the answer. Without `bearer` no Authorization
  // header is added at all, which is the missing-key case.
  Answer send(std::string body, std::optional<std::string> bearer, std::string method = "POST",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = "/mcp/blender";
    if (bearer) r.headers.add("Authorization", "Bearer " + *bearer);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    r.body = http::memory_body(std::move(body));
    // The coroutine reaches `this` through the closure, and `handle` takes the request by
    // reference; both stay alive because `block_on` below returns before this function does.
    Backend backend = [this](BackendCall call) -> boost::asio::awaitable<BackendResult> {
      // Recorded before the failure check, so calls that are made to fail are counted too.
      calls.push_back(call);
      // `next_failure` is not cleared here: once set, it fails every later call in the same test.
      if (next_failure) co_return std::unexpected(*next_failure);
      co_return json{{"status", "success"}, {"result", {{"echo", call.body}}}};
    };
    auto response = rt.handle().block_on(handle(r, sessions(), backend, "9.9.9")).value();
    Answer a{response.status, json(), response.body};
    // With exceptions off, a malformed body gives a discarded value, so the test's own comparisons
    // fail instead of the parse throwing.
    if (!response.body.empty()) a.body = json::parse(response.body, nullptr, false);
    return a;
  }

  json rpc(std::string method, json params = json::object(), json id = 1) {
    return json{
        {"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
  }

  pa::Runtime rt;
  std::string key;
  std::vector<BackendCall> calls;
  std::optional<std::string> next_failure;
};

TEST_F(McpBlenderRoute, RefusedKeysGet401AndEachReasonIsReportedOnce) {
  // Two rounds make two refusals of each kind, yet each reason below is logged once.
  for (int i = 0; i < 2; ++i) {
    auto missing = send(rpc("tools/list").dump(), std::nullopt);
    EXPECT_EQ(missing.status, 401u);
    EXPECT_EQ(missing.body["error"],
              (json{{"code", -32001}, {"message", "Quorrel: this Blender session key is not valid."}}));
    EXPECT_EQ(send(rpc("tools/list").dump(), std::string(64, '0')).status, 401u);
  }
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("[mcp-blender] refused: missing_key"), 1u);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("[mcp-blender] refused: invalid_key"), 1u);
  // The Origin is checked before the key.
  auto origin = send(rpc("tools/list").dump(), key, "POST", {{"Origin", "https://evil.example"}});
  // The key sent is the live one, so it is the Origin header that causes this refusal.
  EXPECT_EQ(origin.status, 403u);
  EXPECT_EQ(origin.body["error"]["code"], -32000);
}

TEST_F(McpBlenderRoute, MethodsBodiesAndEnvelopes) {
  // The requests after this one use the same key and get past the key check, so DELETE answers 204
  // without ending the session.
  EXPECT_EQ(send("", key, "DELETE").status, 204u);
  EXPECT_EQ(send("", key, "GET").status, 405u);
  // One byte above `kBodyLimit`.
  auto big = send(std::string(4'194'305, ' '), key);
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body["error"], (json{{"code", -32600}, {"message", "Request too large or unreadable"}}));
  auto parse = send("{", key);
  EXPECT_EQ(parse.status, 400u);
  EXPECT_EQ(parse.body["error"]["code"], -32700);
  // The version is wrong but the id is a valid one, so the error can still carry it.
  auto invalid = send(json{{"jsonrpc", "1.0"}, {"id", 7}, {"method", "ping"}}.dump(), key);
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(invalid.body["id"], 7);
  // An id JSON-RPC does not allow is not echoed.
  for (const json& id :
       {json{{"a", json::array({1, 2})}}, json::array({1}), json(true), json(std::string(1025, 'i'))}) {
    // An object, an array, a boolean and a string of 1,025 characters: each makes the request
    // invalid, and the answer carries a null id.
    auto refused = send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump(), key);
    EXPECT_EQ(refused.status, 400u) << id;
    EXPECT_EQ(
        refused.body,
        (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}))
        << id;
  }
  // Without an id this is a notification: it gets 202 and no body, even for an unknown method. The
  // unknown method below has an id, so it gets 200 with an error inside.
  auto note = send(json{{"jsonrpc", "2.0"}, {"method", "whatever"}}.dump(), key);
  EXPECT_EQ(note.status, 202u);
  EXPECT_TRUE(note.raw.empty());
  auto unknown = send(rpc("resources/list").dump(), key);
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.body["error"]["code"], -32601);
  // Nothing above was a valid tool call, so the backend must not have been reached.
  EXPECT_TRUE(calls.empty());
}

TEST_F(McpBlenderRoute, InitializeListAndCall) {
  // The version the client asks for comes back in the result, while the server version is the one
  // `send` passes to `handle`.
  auto init = send(rpc("initialize", {{"protocolVersion", "2025-03-26"}}).dump(), key);
  EXPECT_EQ(init.body["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init.body["result"]["serverInfo"], (json{{"name", "quorrel"}, {"version", "9.9.9"}}));
  auto list = send(rpc("tools/list").dump(), key);
  EXPECT_EQ(list.body["result"]["tools"],
            (json::array({tool("blender_info"), tool("blender_exec"), tool("save_checkpoint")})));

  auto call = send(rpc("tools/call", {{"name", "blender_info"}}).dump(), key);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/blender");
  EXPECT_EQ(call.body["result"]["isError"], false);
  EXPECT_FALSE(call.body["result"].contains("resultType"));

  auto modern = send(rpc("tools/call", {{"name", "blender_info"},
                                        {"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}})
                         .dump(),
                     key);
  EXPECT_EQ(modern.body["result"]["resultType"], "complete");

  // Under the flag every object result says it is complete; without it none does.
  const json flag = {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}};
  for (const char* method : {"ping", "initialize", "server/discover", "tools/list"}) {
    auto flagged = send(rpc(method, flag).dump(), key);
    EXPECT_EQ(flagged.body["result"]["resultType"], "complete") << method << " " << flagged.raw;
    auto plain = send(rpc(method).dump(), key);
    EXPECT_FALSE(plain.body["result"].contains("resultType")) << method << " " << plain.raw;
  }
  // Without the flag a ping result has nothing to show; with it, this is its only member.
  EXPECT_EQ(send(rpc("ping", flag).dump(), key).body["result"], (json{{"resultType", "complete"}}));

  // Not this session's tool, though it exists for others.
  auto other = send(rpc("tools/call", {{"name", "blender_scene_info"}}).dump(), key);
  EXPECT_EQ(other.body["result"], refused_result("unknown_tool"));
  // Arguments must not be a string. Like the unknown tool, this comes back as a tool result under
  // `result`, not as a JSON-RPC error.
  auto malformed = send(rpc("tools/call", {{"name", "blender_info"}, {"arguments", "x"}}).dump(), key);
  EXPECT_EQ(malformed.body["result"], refused_result("malformed_params"));

  // Set last, since the fake backend would fail any call that followed.
  next_failure = "unsupported_route";
  auto failed = send(rpc("tools/call", {{"name", "save_checkpoint"}}).dump(), key);
  EXPECT_EQ(failed.body["result"]["content"][0]["text"], "Quorrel refused Blender tool call: unsupported_route");
  EXPECT_EQ(failed.body["result"]["isError"], true);
  // The unknown tool and the malformed arguments above add nothing to this count; only the backend
  // failure is reported under this name.
  EXPECT_EQ(fakes::ReportRecorder::get().count("mcp_blender", "mcp_blender_tool_failed"), 1u);
}

}  // namespace
}  // namespace app_lib::core::server::mcp_blender_route
