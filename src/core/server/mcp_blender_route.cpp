/*
 * Answers JSON-RPC requests over HTTP that let an MCP client run Blender tools, with a session key
 * deciding what each client may reach. Minting a key stores a filtered list of tool descriptions
 * beside it; that stored list both answers tools/list and limits tools/call. A call goes from
 * handle to call_tool, becomes a backend path and body in build_tool_call, is awaited through the
 * supplied Backend, and returns as MCP content from shape_result. The session store and the set of
 * already reported refusals are shared across requests, each behind its own mutex. A key must be
 * minted before any request can succeed.
 */
#include "src/core/server/mcp_blender_route.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/mcp/client.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/connection_token.h"
#include "src/core/server/mcp_route.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::mcp_blender_route {

namespace pa = platform::async;
namespace desktop = platform::desktop;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

// The array size has to equal the number of names. A larger size would pad the array with empty
// views, and in_allow_list would then accept an empty tool name. A new tool also needs a branch in
// build_tool_call, which otherwise ends in unknown_tool.
constexpr std::array<std::string_view, 14> kAllowList = {
    "blender_exec",           "blender_scene_info",  "blender_info",       "blender_installed_addons",
    "blender_scene_graph",    "blender_object_info", "blender_mesh_stats", "blender_viewport_screenshot",
    "blender_render_preview", "list_checkpoints",    "save_checkpoint",    "restore_checkpoint",
    "save_variation",         "bisect_ask"};

// Applied only when a read-only session is minted: names outside this list are dropped from the
// tools it stores. Calls are later checked against that stored list, so a change here does not
// reach sessions that already exist.
constexpr std::array<std::string_view, 9> kReadOnly = {
    "blender_scene_info",          "blender_info",           "blender_installed_addons",
    "blender_scene_graph",         "blender_object_info",    "blender_mesh_stats",
    "blender_viewport_screenshot", "blender_render_preview", "list_checkpoints"};

constexpr std::string_view kRefusedPrefix = "Quorrel refused Blender tool call: ";
constexpr std::string_view kInvalidKey = "Quorrel: this Blender session key is not valid.";
constexpr std::int64_t kMaxScreenshotSize = 2000;

// Turns 32 random bytes into 64 lowercase hex characters, high half first, so the byte 0xA7
// becomes "a7". Hex keeps the key free of characters that would need escaping in an Authorization
// header.
std::string random_key() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Every report carries the engine entry; a pair with the same key would replace it, since the
// pairs are written afterwards.
void capture(std::string_view code, std::vector<std::pair<std::string, std::string>> pairs) {
  logging::sentry_init::JsonMap extras{{"engine", "byo-claude"}};
  for (auto& [k, v] : pairs) extras[k] = v;
  logging::sentry_init::capture_handled_warning_with_context("mcp_blender", code, std::nullopt, nullptr, &extras);
}

// Holds each refusal reason already reported in this process. The transparent comparator
// std::less<> allows lookups by string_view.
struct ReportedRefusals {
  std::mutex mu;
  std::set<std::string, std::less<>> reasons;
};

ReportedRefusals& reported_refusals() {
  static auto& reported = *platform::lifetime::keep_until_exit<ReportedRefusals>();
  return reported;
}

http::Response json_response(unsigned status, const json& value) { return mcp_route::response(status, value); }
http::Response empty_response(unsigned status) { return mcp_route::empty_response(status); }

// The scheme is matched exactly, including case and the single space, so "bearer abc" counts as no
// key at all. "Bearer " with nothing after it gives an empty token, which handle reports as
// invalid_key and not as missing_key.
std::optional<std::string_view> bearer_token(const http::Headers& headers) {
  auto header = headers.get("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !header->starts_with(kScheme)) return std::nullopt;
  return header->substr(kScheme.size());
}

// --- Argument readers ------------------------------------------------------------------

using Check = std::expected<void, std::string>;
const std::string& invalid_arguments_code() {
  static auto& value = *platform::lifetime::keep_until_exit<const std::string>("invalid_arguments");
  return value;
}

// Refuses the whole call when one argument name is unknown, so a misspelled option is not silently
// dropped. Null stands for omitted arguments and passes; an empty allowed list accepts only null
// or an empty object.
Check only_keys(const json& args, std::initializer_list<std::string_view> allowed) {
  if (args.is_null()) return {};
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (std::ranges::find(allowed, std::string_view(it.key())) == allowed.end()) {
      return std::unexpected(invalid_arguments_code());
    }
  }
  return {};
}

// Returns null both for a missing member and for a value that is not an object, so callers can
// probe untrusted JSON without checking its type first. A member that is present but holds JSON
// null gives a non-null pointer, which is why some callers also test is_null. The pointer is valid
// only while args lives unchanged.
const json* json_member(const json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// Missing, non-string and empty values share one error code. Whitespace is not trimmed, so " " is
// accepted here, unlike the camera name in blender_render_preview.
std::expected<std::string, std::string> non_empty_str(const json& args, std::string_view name) {
  const json* v = json_member(args, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    return std::unexpected(invalid_arguments_code());
  return v->get<std::string>();
}

// Goes by the stored JSON type, not the numeric value: 10 passes, while 10.0 is parsed as a float
// and does not.
bool is_integer(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

BackendCall build_call(std::string_view type, json params) {
  return BackendCall{"/v1/blender", json{{"type", type}, {"params", std::move(params)}}};
}

bool is_bridge_error(const json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("status");
  return it != reply.end() && it->is_string() && *it == "error";
}

// Reads a boolean member, keeping "absent or not a boolean" apart from false. Callers compare the
// result with true, and an empty optional makes that comparison false.
std::optional<bool> tool_failed(const json& reply, std::string_view name) {
  const json* v = json_member(reply, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Decides isError from the backend's own reply, because each route signals failure in its own
// shape. A bridge error counts on every route, and routes without a rule below have no other
// failure signal.
bool is_error_for(std::string_view route, const json& r) {
  if (is_bridge_error(r)) return true;
  if (route == "/v1/checkpoints/snapshot") {
    const json* reason = json_member(r, "reason");
    // A skipped snapshot is an error only when its reason is "failed"; a skip for another reason
    // is passed on as a normal result.
    return tool_failed(r, "skipped") == true && reason && reason->is_string() && *reason == "failed";
  }
  if (route == "/v1/checkpoints/restore") {
    // Restore has to confirm its outcome. A reply of {} is an error, while {"cancelled": true} is
    // not, because a cancelled restore is a valid ending.
    return !(tool_failed(r, "restored") == true || tool_failed(r, "cancelled") == true);
  }
  if (route == "/v1/checkpoints/history") {
    const json* reason = json_member(r, "reason");
    return reason && reason->is_string();
  }
  if (route == "/v1/checkpoints/variation") return tool_failed(r, "skipped") == true;
  return false;
}

}  // namespace

// --- Sessions ------------------------------------------------------------------------------

bool in_allow_list(std::string_view name) { return std::ranges::find(kAllowList, name) != kAllowList.end(); }
bool in_read_only_subset(std::string_view name) { return std::ranges::find(kReadOnly, name) != kReadOnly.end(); }

// Builds each kept entry from just name, description and inputSchema, so extra fields in the
// caller's manifest never reach the client. Malformed or unlisted entries are skipped without an
// error, and the result may be empty.
std::vector<json> filter_manifest(const std::vector<json>& manifest) {
  std::vector<json> kept;
  std::set<std::string, std::less<>> seen;
  for (const json& entry : manifest) {
    if (!entry.is_object()) continue;
    const json* name = json_member(entry, "name");
    const json* description = json_member(entry, "description");
    const json* schema = json_member(entry, "inputSchema");
    if (!name || !name->is_string() || !in_allow_list(name->get_ref<const std::string&>())) continue;
    if (!description || !description->is_string() || !schema || !schema->is_object()) continue;
    // This comes after the shape checks, so a malformed entry does not use up its name: a later
    // well-formed entry with that name is still kept. Among well-formed duplicates the first wins.
    if (!seen.insert(name->get<std::string>()).second) continue;
    kept.push_back(json{{"name", *name}, {"description", *description}, {"inputSchema", *schema}});
  }
  return kept;
}

// Creates a session and returns its key. The tool list is fixed here for the life of the session,
// and a manifest with no usable entries still yields a key, with no tools behind it.
std::expected<std::string, std::string> McpBlenderSessions::mint_scoped(const std::vector<json>& manifest,
                                                                        bool read_only) {
  std::lock_guard lock(mu_);
  const auto now = pa::now();
  // Expired sessions are removed before the limit is tested, otherwise dead keys could block new
  // ones. A session whose expiry equals now is dropped, matching live_match, which requires an
  // expiry later than now.
  std::erase_if(sessions_, [&](const Session& s) { return s.expires_at <= now; });
  if (sessions_.size() >= kMaxLiveSessions) return std::unexpected(std::string(kSessionsFull));
  std::vector<json> tools = filter_manifest(manifest);
  if (read_only) {
    // Reading name as a string reference relies on filter_manifest having kept only entries with a
    // string name.
    std::erase_if(tools, [](const json& t) { return !in_read_only_subset(t["name"].get_ref<const std::string&>()); });
  }
  Session session{random_key(), std::move(tools), now + kSessionLife, read_only};
  std::string key = session.key;
  sessions_.push_back(std::move(session));
  return key;
}

// The caller must hold mu_ and finish with the result before releasing it: the pointer refers to
// an element of sessions_, which minting or revoking can move or destroy.
const Session* McpBlenderSessions::live_match(std::string_view key, pa::TimePoint now) const {
  const Session* found = nullptr;
  // Every key is compared, so the time taken does not tell which one matched.
  for (const Session& s : sessions_) {
    if (connection_token::verify(s.key, key) && s.expires_at > now) found = &s;
  }
  return found;
}

// Returns a copy of the tools, so a request can go on using its list after the lock is released. A
// key revoked during a request therefore blocks the next request, not the one already under way.
std::optional<std::vector<json>> McpBlenderSessions::authorize(std::optional<std::string_view> key) const {
  if (!key) return std::nullopt;
  std::lock_guard lock(mu_);
  const Session* s = live_match(*key, pa::now());
  if (!s) return std::nullopt;
  return s->tools;
}

std::optional<std::vector<std::string>> McpBlenderSessions::tool_names(std::string_view key) const {
  // No lock is taken here because authorize locks mu_ itself; holding it across this call would
  // lock it twice on one thread.
  auto tools = authorize(key);
  if (!tools) return std::nullopt;
  std::vector<std::string> names;
  for (const json& t : *tools) {
    if (const json* n = json_member(t, "name"); n && n->is_string()) names.push_back(n->get<std::string>());
  }
  return names;
}

std::optional<bool> McpBlenderSessions::read_only(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Session* s = live_match(key, pa::now());
  if (!s) return std::nullopt;
  return s->read_only;
}

// Ignores expiry, so an expired session that has not yet been cleared out still counts as revoked
// and gives true. A second call with the same key gives false.
bool McpBlenderSessions::revoke(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto before = sessions_.size();
  std::erase_if(sessions_, [&](const Session& s) { return connection_token::verify(s.key, key); });
  return sessions_.size() != before;
}

// Counts stored sessions, including expired ones that stay until the next mint removes them.
std::size_t McpBlenderSessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void McpBlenderSessions::clear_for_tests() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

McpBlenderSessions& sessions() {
  static auto& store = *platform::lifetime::keep_until_exit<McpBlenderSessions>();
  return store;
}

// --- Refusals ------------------------------------------------------------------------------

json refused_result(std::string_view reason) {
  return json{
      {"content", json::array({{{"type", "text"}, {"text", std::string(kRefusedPrefix) + std::string(reason)}}})},
      {"isError", true}};
}

// Logs and reports a reason only the first time it occurs in the process, so repeated bad requests
// cannot flood the log. The inner block releases the mutex before the logging and reporting calls
// run.
void capture_refusal(std::string_view reason) {
  {
    ReportedRefusals& reported = reported_refusals();
    std::lock_guard lock(reported.mu);
    if (!reported.reasons.emplace(reason).second) return;
  }
  log::warn(kLogTarget, "[mcp-blender] refused: {}", reason);
  capture("mcp_blender_refused", {{"reason", std::string(reason)}});
}

void reset_reported_refusals_for_tests() {
  ReportedRefusals& reported = reported_refusals();
  std::lock_guard lock(reported.mu);
  reported.reasons.clear();
}

// --- Tool calls ----------------------------------------------------------------------------

std::expected<BackendCall, std::string> build_tool_call(std::string_view tool, const json& args) {
  auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
  auto keys = [&](std::initializer_list<std::string_view> allowed) { return only_keys(args, allowed); };
  if (tool == "blender_exec") {
    if (auto k = keys({"code"}); !k) return fail(k.error());
    auto code = non_empty_str(args, "code");
    if (!code) return fail(code.error());
    // The size is counted in bytes of UTF-8, not characters, and code of exactly kExecCodeLimit
    // bytes is still accepted.
    if (code->size() > kExecCodeLimit) return fail("exec_code_too_large");
    return build_call("execute_code", json{{"code", *code}});
  }
  static constexpr std::pair<std::string_view, std::string_view> kNoArgs[] = {
      {"blender_scene_info", "get_scene_info"},
      {"blender_info", "get_blender_info"},
      {"blender_installed_addons", "get_installed_addons"}};
  for (const auto& [name, type] : kNoArgs) {
    if (tool != name) continue;
    if (auto k = keys({}); !k) return fail(k.error());
    return build_call(type, json::object());
  }
  if (tool == "blender_scene_graph") {
    if (auto k = keys({"max_objects"}); !k) return fail(k.error());
    // An omitted max_objects is sent as 0. A supplied value is forwarded unclamped once it is
    // known to be a non-negative integer.
    json max = 0;
    if (const json* v = json_member(args, "max_objects")) {
      if (!is_integer(*v) || (v->is_number_integer() && v->get<std::int64_t>() < 0))
        return fail(invalid_arguments_code());
      max = *v;
    }
    return build_call("get_scene_graph", json{{"max_objects", max}});
  }
  if (tool == "blender_object_info" || tool == "blender_mesh_stats") {
    if (auto k = keys({"name"}); !k) return fail(k.error());
    auto name = non_empty_str(args, "name");
    if (!name) return fail(name.error());
    return build_call(tool == "blender_object_info" ? "get_object_info" : "get_mesh_stats", json{{"name", *name}});
  }
  if (tool == "blender_viewport_screenshot") {
    if (auto k = keys({"filepath", "lossless", "max_size"}); !k) return fail(k.error());
    // The client may not choose where the screenshot is written: a string gets its own reason
    // code, another non-null type is an argument error, and null passes as if omitted. The request
    // below always sends null.
    if (const json* v = json_member(args, "filepath"); v && !v->is_null()) {
      return fail(v->is_string() ? "unsafe_screenshot_path" : invalid_arguments_code());
    }
    bool lossless = false;
    if (const json* v = json_member(args, "lossless")) {
      if (!v->is_boolean()) return fail(invalid_arguments_code());
      lossless = v->get<bool>();
    }
    std::int64_t size = 1536;
    if (const json* v = json_member(args, "max_size")) {
      // The unsigned case is tested first and clamped before the cast, since a value above the
      // int64 range would turn negative if converted directly. For example 5000 becomes 2000, 800
      // stays 800, and 0 is refused by the check after these branches.
      if (v->is_number_unsigned()) {
        size = v->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxScreenshotSize)
                   ? kMaxScreenshotSize
                   : static_cast<std::int64_t>(v->get<std::uint64_t>());
      } else if (v->is_number_integer()) {
        size = v->get<std::int64_t>();
      } else {
        return fail(invalid_arguments_code());
      }
      if (size <= 0) return fail(invalid_arguments_code());
    }
    return build_call(
        "get_viewport_screenshot",
        json{{"filepath", nullptr}, {"lossless", lossless}, {"max_size", std::min(size, kMaxScreenshotSize)}});
  }
  if (tool == "blender_render_preview") {
    if (auto k = keys({"camera", "frame", "quality"}); !k) return fail(k.error());
    json camera = nullptr;
    if (const json* v = json_member(args, "camera"); v && !v->is_null()) {
      // A blank camera name is refused, but an accepted one is forwarded untrimmed.
      if (!v->is_string() || utf8::trim(v->get_ref<const std::string&>()).empty())
        return fail(invalid_arguments_code());
      camera = *v;
    }
    json frame = nullptr;
    if (const json* v = json_member(args, "frame"); v && !v->is_null()) {
      // Negative frame numbers pass, because only the integer type is checked.
      if (!is_integer(*v)) return fail(invalid_arguments_code());
      frame = *v;
    }
    std::string quality = "preview";
    if (const json* v = json_member(args, "quality")) {
      if (!v->is_string() || (*v != "preview" && *v != "final")) return fail(invalid_arguments_code());
      quality = v->get<std::string>();
    }
    return build_call("render_preview", json{{"camera", camera}, {"frame", frame}, {"quality", quality}});
  }
  if (tool == "list_checkpoints") {
    if (auto k = keys({}); !k) return fail(k.error());
    return BackendCall{"/v1/checkpoints/history", json::object()};
  }
  if (tool == "save_checkpoint") {
    if (auto k = keys({"label"}); !k) return fail(k.error());
    std::string label;
    if (const json* v = json_member(args, "label")) {
      if (!v->is_string()) return fail(invalid_arguments_code());
      label = v->get<std::string>();
    }
    // An omitted label and an empty one both become this default, and the final text is sent as
    // both label and prompt.
    if (label.empty()) label = "Saved version";
    return BackendCall{"/v1/checkpoints/snapshot", json{{"label", label}, {"prompt", label}}};
  }
  if (tool == "restore_checkpoint") {
    if (auto k = keys({"id"}); !k) return fail(k.error());
    auto id = non_empty_str(args, "id");
    if (!id) return fail(id.error());
    return BackendCall{"/v1/checkpoints/restore", json{{"checkpointId", *id}}};
  }
  if (tool == "save_variation") {
    if (auto k = keys({"set_label", "variation_name"}); !k) return fail(k.error());
    auto set_label = non_empty_str(args, "set_label");
    auto name = non_empty_str(args, "variation_name");
    // Both fields are read before either is judged, which is fine because every failure here
    // carries the same code.
    if (!set_label || !name) return fail(invalid_arguments_code());
    return BackendCall{"/v1/checkpoints/variation", json{{"setLabel", *set_label}, {"variationName", *name}}};
  }
  if (tool == "bisect_ask") {
    if (auto k = keys({"checkpoint_id", "question"}); !k) return fail(k.error());
    auto id = non_empty_str(args, "checkpoint_id");
    auto question = non_empty_str(args, "question");
    if (!id || !question) return fail(invalid_arguments_code());
    return BackendCall{"/v1/checkpoints/bisect", json{{"checkpointId", *id}, {"question", *question}}};
  }
  return fail("unknown_tool");
}

// Converts a backend reply to MCP content: the reply as JSON text first, then an image block if
// one could be extracted. The error flag is computed from the untouched reply, not from the edited
// copy.
json shape_result(std::string_view tool, std::string_view route, const json& reply) {
  std::optional<json> edited;
  std::optional<json> image;
  if ((tool == "blender_viewport_screenshot" || tool == "blender_render_preview") && !is_bridge_error(reply)) {
    const json* result = json_member(reply, "result");
    const json* url = result ? json_member(*result, "image_data_url") : nullptr;
    if (url && url->is_string()) {
      const std::string& text = url->get_ref<const std::string&>();
      static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
          {"data:image/png;base64,", "image/png"}, {"data:image/jpeg;base64,", "image/jpeg"}};
      for (const auto& [prefix, mime] : kPrefixes) {
        // The size test rejects a URL that has a prefix but no data. "data:image/png;base64,AAAA"
        // yields data "AAAA" with type image/png; the base64 itself is not decoded or checked.
        if (text.starts_with(prefix) && text.size() > prefix.size()) {
          image = json{{"type", "image"}, {"data", text.substr(prefix.size())}, {"mimeType", mime}};
          break;
        }
      }
      // The data URL is taken out of a copy so that a large image is not sent twice, once as text
      // and once as an image block. It is removed even when no image could be embedded, and
      // image_embed_reason then explains the absence.
      edited = reply;
      json& r = (*edited)["result"];
      r.erase("image_data_url");
      r["image_embedded"] = image.has_value();
      if (!image) r["image_embed_reason"] = "invalid_image_data_url";
    }
  }
  json content = json::array({{{"type", "text"}, {"text", (edited ? *edited : reply).dump()}}});
  if (image) content.push_back(std::move(*image));
  return json{{"content", std::move(content)}, {"isError", is_error_for(route, reply)}};
}

awaitable<json> call_tool(const json& params, const std::vector<json>& tools, Backend backend) {
  const json* name_value = json_member(params, "name");
  if (!name_value || !name_value->is_string()) co_return refused_result("malformed_params");
  const std::string name = name_value->get<std::string>();
  // The session's own list is the permission check. This is what stops a read-only key from
  // running blender_exec, since build_tool_call knows nothing of sessions.
  const bool held = std::ranges::any_of(tools, [&](const json& t) {
    const json* n = json_member(t, "name");
    return n && n->is_string() && *n == name;
  });
  if (!held) co_return refused_result("unknown_tool");
  json args = nullptr;
  if (const json* a = json_member(params, "arguments"); a && !a->is_null()) {
    if (!a->is_object()) co_return refused_result("malformed_params");
    args = *a;
  }
  auto call = build_tool_call(name, args);
  if (!call) co_return refused_result(call.error());
  // The path is copied before the call is moved into the backend, because shape_result needs it
  // afterwards to pick the error rule.
  const std::string route = call->path;
  auto reply = co_await backend(std::move(*call));
  // This covers a call that produced no reply at all. A reply that describes a failure takes the
  // path below and is judged by is_error_for.
  if (!reply) {
    capture("mcp_blender_tool_failed", {{"tool", name}, {"reason", reply.error()}});
    co_return refused_result(reply.error());
  }
  co_return shape_result(name, route, *reply);
}

// --- The route -----------------------------------------------------------------------------

awaitable<http::Response> handle(http::Request& request, McpBlenderSessions& store, Backend backend,
                                 std::string_view version) {
  // 1. Origin: only the loopback pages may call, as on /mcp.
  if (mcp_route::has_forbidden_origin(request.headers)) {
    capture_refusal("forbidden_origin");
    co_return json_response(403, mcp_route::rpc_error(nullptr, -32000, "Forbidden origin"));
  }
  // 2. The session key.
  const std::optional<std::string_view> presented = bearer_token(request.headers);
  auto tools = store.authorize(presented);
  if (!tools) {
    // The log tells a missing key from a wrong one, but the client gets the same 401 for both. An
    // expired key is reported as invalid_key.
    capture_refusal(presented ? "invalid_key" : "missing_key");
    co_return json_response(401, mcp_route::rpc_error(nullptr, -32001, kInvalidKey));
  }
  // 3. Method.
  if (request.method == "DELETE") co_return empty_response(204);
  if (request.method != "POST") co_return empty_response(405);
  // 4. Body.
  auto read = co_await http::read_body(request, kBodyLimit);
  if (!read) {
    co_return json_response(read.error().status,
                            mcp_route::rpc_error(nullptr, -32600, "Request too large or unreadable"));
  }
  // 5. JSON.
  json body = platform::json::parse_or_discarded(*read);
  if (body.is_discarded()) co_return json_response(400, mcp_route::rpc_error(nullptr, -32700, "Parse error"));
  // 6. Envelope.
  const bool has_id = body.is_object() && body.contains("id");
  // An id that JSON-RPC does not allow is never copied into the answer.
  if (has_id && !platform::mcp::is_request_id(body["id"]))
    co_return json_response(400, mcp_route::rpc_error(nullptr, -32600, "Invalid Request"));
  const json id = has_id ? body["id"] : json(nullptr);
  const json* jsonrpc = json_member(body, "jsonrpc");
  const json* method_value = json_member(body, "method");
  if (!jsonrpc || *jsonrpc != "2.0" || !method_value || !method_value->is_string()) {
    co_return json_response(400, mcp_route::rpc_error(id, -32600, "Invalid Request"));
  }
  // 7. Notifications get no answer.
  if (!has_id) co_return empty_response(202);
  // 8. By method.
  const std::string& method = method_value->get_ref<const std::string&>();
  const json* params_value = json_member(body, "params");
  const json* meta = params_value ? json_member(*params_value, "_meta") : nullptr;
  const json* protocol = meta ? json_member(*meta, "io.modelcontextprotocol/protocolVersion") : nullptr;
  // The newer protocol is recognized per request from params._meta, so nothing has to be
  // remembered between requests. It only affects whether ok adds resultType to the result.
  const bool modern = protocol && *protocol == mcp_route::kModernVersion;
  auto ok = [&](json result) {
    if (modern && result.is_object()) result["resultType"] = "complete";
    return json_response(200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  };
  if (method == "initialize") {
    co_return ok(json{{"protocolVersion", mcp_route::negotiated_legacy_protocol_version(body)},
                      {"serverInfo", mcp_route::server_info(version)},
                      {"capabilities", {{"tools", json::object()}}}});
  }
  if (method == "server/discover") {
    co_return ok(json{{"supportedVersions", json::array({mcp_route::kModernVersion})},
                      {"serverInfo", mcp_route::server_info(version)},
                      {"capabilities", {{"tools", json::object()}}}});
  }
  if (method == "ping") co_return ok(json::object());
  // Sends the list stored at minting, so a client sees exactly the names that call_tool will
  // accept for this key.
  if (method == "tools/list") co_return ok(json{{"tools", *tools}});
  if (method == "tools/call") {
    const json params = body.contains("params") ? body["params"] : json(nullptr);
    json result = co_await call_tool(params, *tools, std::move(backend));
    co_return ok(std::move(result));
  }
  co_return json_response(200, mcp_route::rpc_error(id, -32601, "Method not found"));
}

// --- Commands ------------------------------------------------------------------------------

desktop::CommandResult byo_claude_mcp_mint_key_command(desktop::Invoke& inv) {
  auto tools = desktop::arg<std::vector<json>>(inv, "tools");
  if (!tools) return std::unexpected(json(tools.error()));
  auto read_only = desktop::arg<std::optional<bool>>(inv, "readOnly");
  if (!read_only) return std::unexpected(json(read_only.error()));
  auto key = sessions().mint_scoped(*tools, read_only->value_or(false));
  if (!key) return std::unexpected(json(key.error()));
  return json(*key);
}

// Revoking an unknown key is not an error; the command succeeds and returns false.
desktop::CommandResult byo_claude_mcp_revoke_key_command(desktop::Invoke& inv) {
  auto key = desktop::arg<std::string>(inv, "key");
  if (!key) return std::unexpected(json(key.error()));
  return json(sessions().revoke(*key));
}

}  // namespace app_lib::core::server::mcp_blender_route
