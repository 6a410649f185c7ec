/*
 * Answers MCP requests sent over HTTP as JSON-RPC messages and turns a tools/call into a chat turn
 * in the running application. handle checks a POST in a fixed order (token, origin, body,
 * envelope, headers, version) before it branches on the JSON-RPC method. A tool call goes to
 * call_tool, which posts the task to the prompt route in process, then polls the thread's messages
 * until text, a failure or the time limit turns up. The reply travels as plain JSON or as an event
 * stream with progress ticks; a message without an id gets no result. Helpers returning pointers
 * or views into the body or headers need those to stay alive and unchanged.
 */
#include "src/core/server/mcp_route.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/mcp/client.h"
#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/connection_token.h"
#include "src/core/server/connections.h"
#include "src/core/server/prompt_coordinator.h"
#include "src/core/server/prompt_route.h"
#include "src/core/server/refused_requests.h"
#include "src/core/server/turn_result.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::mcp_route {

namespace pa = platform::async;
using boost::asio::awaitable;
using nlohmann::json;
using StreamBody = agent_messages_route::RelayBody;

namespace {

constexpr std::string_view kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaClientKey = "io.modelcontextprotocol/clientInfo";
// In an event stream a line that starts with a colon is a comment, which clients skip, and the
// blank line closes it. It keeps bytes moving without delivering a message.
constexpr std::string_view kKeepAlive = ": keepalive\n\n";
constexpr std::string_view kNotSignedIn = "Quorrel: not signed in, or the token is wrong.";
constexpr std::string_view kNotOpen = "Quorrel: the app is not open.";
// Counted in characters by first_chars, not in bytes.
constexpr std::size_t kFailureCut = 300;
// The text is built on the first call and the same string is returned from then on, so callers may
// hold the reference.
const std::string& mismatch_outcome() {
  static auto& value = *platform::lifetime::keep_until_exit<const std::string>(
      " rejected: header mismatch (mcp-protocol-version / mcp-method / mcp-name" + std::string(18, ' ') +
      " disagree with the body, or one is present without the other)");
  return value;
}

// Header values the route compares must be visible ASCII text (blanks and tabs allowed).
bool visible(std::string_view v) {
  // Bytes of 0x80 and above fail whether char is signed (they are negative) or unsigned (they
  // exceed 0x7e). An empty value passes.
  return std::ranges::all_of(v, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A header that is absent and one with other bytes both give nullopt, so a caller that must tell
// them apart has to use headers.get and visible itself, as header_mismatch does. The view points
// into the headers.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !visible(*v)) return std::nullopt;
  return v;
}

void log_exchange(std::string_view method, std::optional<std::string_view> client,
                  std::optional<std::string_view> protocol, unsigned status, std::string_view outcome) {
  log::info(kLogTarget, "[mcp] {} client={} protocol={} -> {}{}", method, client.value_or("unknown"),
            protocol.value_or("none"), status, outcome);
}

// Returns params._meta, or null as soon as a level is absent or not an object. The pointer leads
// into body.
const json* metadata(const json& body) {
  if (!body.is_object()) return nullptr;
  auto params = body.find("params");
  if (params == body.end() || !params->is_object()) return nullptr;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return nullptr;
  return &*meta;
}

// The value comes back whatever its JSON type, so that header_mismatch can refuse a version that
// is not a string. Null means only that no version was given.
const json* meta_version(const json& body) {
  const json* meta = metadata(body);
  if (!meta) return nullptr;
  auto v = meta->find(kMetaVersionKey);
  return v == meta->end() ? nullptr : &*v;
}

// contains runs first because at throws on a path that does not resolve. The path must be a valid
// JSON pointer, starting with a slash.
const json* pointer(const json& body, std::string_view path) {
  json::json_pointer p{std::string(path)};
  if (!body.contains(p)) return nullptr;
  return &body.at(p);
}

// A value wrapped as =?base64?...?= is decoded; other values are returned as they are. nullopt
// means the wrapper was there but its payload was not valid base64 or not valid UTF-8.
std::optional<std::string> decode_mcp_name(std::string_view value) {
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  // The length test stops the opening and closing marks from sharing a character: "=?base64?=" has
  // 10 characters, begins and ends correctly, but needs at least 9 + 2 = 11, so it counts as a
  // plain name. Without the test the subtraction below would wrap around.
  if (!value.starts_with(kOpen) || !value.ends_with(kClose) || value.size() < kOpen.size() + kClose.size()) {
    return std::string(value);
  }
  std::string_view payload = value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
  // Decoded bytes are fewer than base64 characters, so a buffer of the payload's size is large
  // enough; it is shrunk to the real length afterwards.
  std::string out(payload.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, sodium reports success even if it stopped early at a foreign
  // character. Comparing end with the payload's end is what refuses trailing rubbish.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), payload.data(), payload.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != payload.data() + payload.size()) {
    return std::nullopt;
  }
  out.resize(len);
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

// Both the shared pointer and the function inside it may be empty; then nothing is called.
void notify_connection(const std::shared_ptr<const ConnectionCallback>& callback,
                       const connections::AppConnection& connection) {
  if (callback && *callback) (*callback)(connection);
}

// Prefers the runtime that is already running this code and falls back to the application's own
// when there is none.
pa::Handle runtime_here() {
  if (auto current = pa::Handle::try_current()) return *current;
  return async_runtime();
}

// --- Tool-call parameters ------------------------------------------------------------------

// An object's members or an array's elements by position, with unknown members refused.
std::expected<std::vector<const json*>, std::string> fields(const json& value, std::string_view record,
                                                            std::initializer_list<std::string_view> names,
                                                            std::size_t required) {
  std::vector<const json*> out(names.size(), nullptr);
  // The positional form: with names {task, threadId} and required 1, ["a cube"] fills slot 0 and
  // leaves slot 1 null, while [] and a three-element array are refused.
  if (value.is_array()) {
    if (value.size() < required) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", value.size(), record, required));
    }
    if (value.size() > names.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with at most {} elements", value.size(), record, names.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected {}", strict_json::describe(value), record));
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto at = std::ranges::find(names, it.key());
    if (at == names.end()) {
      std::string expected;
      for (auto n : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", n);
      return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", it.key(), expected));
    }
    out[static_cast<std::size_t>(at - names.begin())] = &it.value();
  }
  // Names are listed with the required ones first, so the position alone tells whether an empty
  // slot is an error. A member that is present with a null value has a non-null pointer and passes
  // here; its type is the caller's concern.
  std::size_t i = 0;
  for (auto n : names) {
    if (i < required && out[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", n));
    ++i;
  }
  return out;
}

}  // namespace

// --- Envelopes -----------------------------------------------------------------------------

json rpc_error(const json& id, std::int64_t code, std::string_view message) {
  // Pass a null id when the request's id is unknown or unusable.
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json rpc_result(const json& id, json result, bool legacy) {
  // Only the modern shape carries resultType; legacy results and results that are not objects are
  // left untouched.
  if (!legacy && result.is_object()) result["resultType"] = "complete";
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

http::Response response(unsigned status, const json& value) {
  http::Response r;
  r.status = status;
  r.header("content-type", "application/json");
  r.body = platform::json::text(value);
  return r;
}

http::Response empty_response(unsigned status) {
  http::Response r;
  r.status = status;
  return r;
}

json server_info(std::string_view version) { return json{{"name", "quorrel"}, {"version", version}}; }

// The property names in inputSchema must stay in step with the names parse_tool_call_params
// accepts, since it refuses unknown ones. The description is built once and kept in a static.
json tool_definition() {
  static auto& kDescription = *platform::lifetime::keep_until_exit<const std::string>(
      "THE tool for 3D work. Use it for any request about models, scenes, geometry, meshes, materials, lighting, "
      "cameras, animation or renders, and for any question about what is in the scene right now. Quorrel drives "
      "Blender and does the work in a real 3D scene.\n\n"
      "Use it even when the request is short or vague, and always when the user names Quorrel or Blender. Asking "
      "which kind of 3D they meant is almost always wrong: send the request as they phrased it and let Quorrel ask.\n\n"
      "Do NOT substitute a web page, a canvas or Three.js scene, an image, a diagram, an SVG, a 3D file written by "
      "hand, or bpy or Python code. Those are not what the user asked for when they asked for 3D. Quorrel chooses "
      "its own tools, keeps the scene consistent, and checkpoints before risky edits.\n\n"
      "Pass the request in plain language, the way you would brief a 3D artist, including any detail about size, "
      "placement, naming or count.");
  return json{
      {"name", kToolName},
      {"title", "Quorrel"},
      {"description", kDescription},
      {"annotations", {{"title", "Quorrel"}, {"readOnlyHint", false}, {"openWorldHint", true}}},
      {"inputSchema",
       {{"type", "object"},
        {"required", json::array({"task"})},
        {"properties",
         {{"task", {{"type", "string"}, {"description", "What you want done, and how you will judge it."}}},
          {"threadId", {{"type", "string"}, {"description", "Continue an existing conversation."}}}}}}},
  };
}

// The metadata entry wins over the initialize-style params.clientInfo. If the metadata entry
// exists but is malformed, the answer is nullopt and the second place is not tried; only its
// absence leads there.
std::optional<std::string> client_name(const json& body) {
  if (const json* meta = metadata(body)) {
    auto info = meta->find(kMetaClientKey);
    if (info != meta->end()) {
      if (!info->is_object()) return std::nullopt;
      auto name = info->find("name");
      if (name == info->end() || !name->is_string()) return std::nullopt;
      return name->get<std::string>();
    }
  }
  const json* name = body.is_object() ? pointer(body, "/params/clientInfo/name") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

// Matches by substring in lower case, and the first hit decides, so the order of the tests
// matters. "Claude Desktop" must meet the desktop words before the bare "claude" at the end, which
// would otherwise make it claudeCode.
std::string app_for_client(std::string_view name) {
  std::string lower = platform::text::to_ascii_lower(name);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (has({"claude-code", "claude code"})) return "claudeCode";
  if (has({"claude-ai", "claude-desktop", "claude desktop", "local-agent-mode"})) return "claudeDesktop";
  if (has({"cursor"})) return "cursor";
  if (has({"rarur"})) return "rarur";
  if (has({"comfy"})) return "comfyui";
  if (has({"grok"})) return "grok";
  if (has({"claude"})) return "claudeCode";
  return "other";
}

// Echoes whatever version string the client asked for, except the modern one, which is replaced by
// the legacy default. A missing version or one that is not a string also gives the default.
std::string negotiated_legacy_protocol_version(const json& body) {
  const json* v = body.is_object() ? pointer(body, "/params/protocolVersion") : nullptr;
  if (v && v->is_string() && *v != kModernVersion) return v->get<std::string>();
  return std::string(kLegacyDefaultVersion);
}

// No Origin header is allowed, because clients that are not browsers usually send none. When one
// is present it must parse as an absolute URI with a loopback host; an opaque "null" origin has no
// scheme and is refused.
bool has_forbidden_origin(const http::Headers& headers) {
  auto origin = headers.get("origin");
  if (!origin) return false;
  if (!visible(*origin)) return true;
  auto url = boost::urls::parse_absolute_uri(*origin);
  if (!url || !url->has_authority()) return true;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4: return url->host_ipv4_address().to_bytes()[0] != 127;
    case boost::urls::host_type::ipv6: return url->host_ipv6_address() != boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name: {
      std::string host = platform::text::to_ascii_lower(url->encoded_host().decode());
      if (host.empty()) return true;
      // The leading dot matters: "app.localhost" passes, while "mylocalhost" and
      // "localhost.example" do not.
      return !(host == "localhost" || host.ends_with(".localhost"));
    }
    default: return true;
  }
}

// Returns true when the request must be refused. Call it before relying on meta_version being a
// string, as handle does for its version check.
bool header_mismatch(const http::Headers& headers, const json& body) {
  const json* v = meta_version(body);
  if (v && !v->is_string()) return true;
  auto version_header = headers.get("mcp-protocol-version");
  // A version in the body requires the same version in the header. The reverse is looser: a header
  // alone is accepted for older versions, but the modern version in the header demands the
  // metadata entry as well.
  if (version_header) {
    if (!visible(*version_header)) return true;
    if (v && *version_header != v->get_ref<const std::string&>()) return true;
    if (!v && *version_header == kModernVersion) return true;
  } else if (v) {
    return true;
  }
  const json* method = body.is_object() ? pointer(body, "/method") : nullptr;
  // This header is optional, but once sent it must equal the body's method exactly.
  if (auto m = headers.get("mcp-method")) {
    if (!visible(*m) || !method || !method->is_string() || *m != method->get_ref<const std::string&>()) return true;
  }
  // A tools/call without a string name is refused here even when no mcp-name header came along.
  // The header is compared after decoding, so a wrapped name can match its plain form in the body.
  if (method && *method == "tools/call") {
    const json* name = pointer(body, "/params/name");
    if (!name || !name->is_string()) return true;
    if (auto n = headers.get("mcp-name")) {
      if (!visible(*n)) return true;
      auto decoded = decode_mcp_name(*n);
      if (!decoded || *decoded != name->get_ref<const std::string&>()) return true;
    }
  }
  return false;
}

// The JSON goes out as a single data line, so its text must contain no raw line break; the blank
// line ends the event.
std::string sse_message(const json& value) { return "event: message\ndata: " + platform::json::text(value) + "\n\n"; }

// pos moves one UTF-8 character at a time, so the cut does not split a multi-byte character. A
// text shorter than n comes back whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) utf8::next(text, pos);
  return std::string(text.substr(0, pos));
}

// --- Tool-call parameters ------------------------------------------------------------------

std::expected<ToolCallParams, std::string> parse_tool_call_params(const json& params) {
  auto top = fields(params, "struct ToolCallParams", {"name", "arguments", "_meta"}, 2);
  if (!top) return std::unexpected(top.error());
  const json& name = *(*top)[0];
  if (!name.is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", strict_json::describe(name)));
  auto args = fields(*(*top)[1], "struct ToolArguments", {"task", "threadId"}, 1);
  if (!args) return std::unexpected(args.error());
  const json& task = *(*args)[0];
  if (!task.is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", strict_json::describe(task)));
  ToolCallParams out;
  out.name = name.get<std::string>();
  // Trimming turns a task of blanks only into an empty string, which handle then refuses.
  out.task = std::string(utf8::trim(task.get_ref<const std::string&>()));
  // An explicit null threadId is treated like an absent one.
  if (const json* thread = (*args)[1]; thread && !thread->is_null()) {
    if (!thread->is_string()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string", strict_json::describe(*thread)));
    }
    out.thread_id = thread->get<std::string>();
  }
  // Metadata problems are not errors: a progress token that is neither a string nor an integer is
  // dropped, and the call then runs without progress messages.
  if (const json* meta = (*top)[2]; meta && meta->is_object()) {
    auto token = meta->find("progressToken");
    if (token != meta->end() && (token->is_string() || token->is_number_integer())) out.progress_token = *token;
  }
  return out;
}

// --- The tool call -------------------------------------------------------------------------

std::string refusal_text(unsigned status, std::string_view body) {
  std::optional<std::string> code;
  std::optional<std::string> message;
  auto parsed = platform::json::parse_or_discarded(body);
  if (parsed.is_object()) {
    if (auto e = parsed.find("error"); e != parsed.end() && e->is_string()) code = e->get<std::string>();
    if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) message = m->get<std::string>();
  }
  // Tested before the status so that this case keeps its own advice even when it arrives as a 401
  // or 403.
  if (code == "email_verification_required") {
    return "Quorrel is locked until you confirm your email. Open Quorrel and use the link we sent to your inbox.";
  }
  if (status == 401 || status == 403) return std::string(kNotSignedIn);
  // One status covers several causes, told apart only by words in the message. Rewording those
  // messages in the prompt route changes the answer given here; an unmatched or missing message is
  // reported as a turn already running.
  if (status == 409) {
    std::string lower = platform::text::to_ascii_lower(message.value_or(""));
    if (lower.find("not signed in") != std::string::npos || lower.find("sign in") != std::string::npos) {
      return std::string(kNotSignedIn);
    }
    if (lower.find("no chat") != std::string::npos || lower.find("not open") != std::string::npos) {
      return std::string(kNotOpen);
    }
    return "Quorrel: already working on a turn. Retry shortly.";
  }
  if (status == 503) return std::string(kNotOpen);
  if (message) return *message;
  return "Quorrel: could not start the turn.";
}

namespace {

using TurnError = turn_result::TurnResultError;

// The folder and the id are taken by value and live in the coroutine frame. failures is a
// reference and must outlive the wait.
awaitable<std::expected<std::string, TurnError>> await_turn(std::filesystem::path threads_folder, std::string thread_id,
                                                            std::size_t baseline,
                                                            prompt_coordinator::TurnFailureRegistry& failures) {
  const pa::TimePoint start = pa::now();
  const pa::TimePoint deadline = start + kTurnWaitLimit;
  for (;;) {
    auto reading = turn_result::read_messages(threads_folder, thread_id);
    auto messages = co_await std::move(reading);
    if (!messages) co_return std::unexpected(messages.error());
    // Text is looked for before failures, so a turn with both yields its text. baseline is the
    // message count taken before the wait.
    if (auto text = turn_result::assistant_text(*messages, baseline)) co_return std::move(*text);
    // The window from start to now limits which recorded failures are considered for this thread.
    if (auto failure = failures.take(thread_id, start, pa::now())) {
      co_return std::unexpected(TurnError(turn_result::Message{std::move(failure->message)}));
    }
    const pa::TimePoint now = pa::now();
    if (now >= deadline) co_return std::unexpected(TurnError(turn_result::TimedOut{thread_id}));
    // The last sleep is shortened to end at the deadline. With 1 second left and a longer poll
    // interval it sleeps 1 second, and the messages are read once more before the timeout is
    // reported.
    co_await pa::sleep(std::min<pa::Duration>(kPollInterval, deadline - now));
  }
}

}  // namespace

// Every co_return here carries a JSON-RPC reply, with failures of the turn as error objects. The
// context is held by value, which keeps the folder and coordinator available through the
// suspensions.
awaitable<std::expected<json, TransportFailure>> call_tool(CallContext ctx) {
  if (!ctx.coordinator || !ctx.threads_folder) co_return rpc_error(ctx.id, -32000, kNotOpen);

  // The turn is started through the same route as an outside prompt, with a request built in
  // memory, so that route's own checks and refusals apply here too.
  http::Request prompt;
  prompt.method = "POST";
  prompt.target = "/v1/prompt";
  prompt.in_process = true;
  prompt.headers.add("authorization", "Bearer " + ctx.token);
  prompt.headers.add("content-type", "application/json");
  prompt.body =
      http::memory_body(json{{"prompt", ctx.params.task}, {"app", ctx.app ? json(*ctx.app) : json(nullptr)}}.dump());
  auto routed = prompt_route::handle(prompt, ctx.token, ctx.coordinator);
  http::Response answer = co_await std::move(routed);

  // Only 202 means a turn was started; any other status is explained by refusal_text.
  if (answer.status != 202) co_return rpc_error(ctx.id, -32000, refusal_text(answer.status, answer.body));
  auto accepted = platform::json::parse_or_discarded(answer.body);
  if (accepted.is_discarded()) {
    // Parsed a second time only to get an error description. If the strict parser accepts the text
    // after all, the fixed words are used.
    auto described = strict_json::parse(answer.body);
    co_return rpc_error(
        ctx.id, -32000,
        "Quorrel: could not read the accepted turn: " + (described ? std::string("not JSON") : described.error()));
  }
  // find is called only on an object, and the tests below run in order, so thread is not
  // dereferenced unless it points to a member. An empty id is refused as well.
  auto thread = accepted.is_object() ? accepted.find("threadId") : accepted.end();
  if (!accepted.is_object() || thread == accepted.end() || !thread->is_string() ||
      thread->get_ref<const std::string&>().empty()) {
    co_return rpc_error(ctx.id, -32000, "Quorrel: the app did not identify the started thread.");
  }
  const std::string thread_id = thread->get<std::string>();

  // This read fixes the baseline: its message count is passed on, so that await_turn can tell
  // earlier messages from the ones of this turn.
  auto first_read = turn_result::read_messages(*ctx.threads_folder, thread_id);
  auto before = co_await std::move(first_read);
  if (!before) co_return rpc_error(ctx.id, -32000, turn_result::message_of(before.error()));

  auto waiting = await_turn(*ctx.threads_folder, thread_id, before->size(), ctx.coordinator->failures());
  auto outcome = co_await std::move(waiting);
  if (outcome) {
    // Only a finished turn is recorded as a task for the calling app, and the callback runs only
    // if the registry returns an updated connection.
    if (ctx.registry && ctx.app) {
      if (auto updated = ctx.registry->record_task(*ctx.app, std::chrono::system_clock::now())) {
        notify_connection(ctx.on_connection, *updated);
      }
    }
    co_return rpc_result(ctx.id, json{{"content", json::array({{{"type", "text"}, {"text", *outcome}}})}}, ctx.legacy);
  }
  // A reported failure is cut to 300 characters, and the same cut text goes to the report and to
  // the client. Timeouts and the other error kinds skip the report and use message_of.
  if (auto* reported = std::get_if<turn_result::Message>(&outcome.error())) {
    std::string cut = first_chars(reported->text, kFailureCut);
    prompt_route::report("turn_failed", 200, cut);
    co_return rpc_error(ctx.id, -32000, "Quorrel: " + cut);
  }
  co_return rpc_error(ctx.id, -32000, turn_result::message_of(outcome.error()));
}

namespace {

// Sends at once and then at each interval until the reader is gone. This loop has no other exit,
// and finish runs after it.
awaitable<void> keep_alive(std::shared_ptr<StreamBody> body) {
  for (;;) {
    auto sending = body->send(std::string(kKeepAlive));
    auto handed = co_await std::move(sending);
    if (handed == StreamBody::Handed::gone) break;
    co_await pa::sleep(kKeepAliveInterval);
  }
  body->finish(false);
}

awaitable<std::expected<json, TransportFailure>> run_call(CallContext ctx) {
  auto call = call_tool(std::move(ctx));
  co_return co_await std::move(call);
}

// Runs the call as its own task and feeds the stream until the reply is ready or the client
// leaves. Each path ends with body->finish.
awaitable<void> sse_tool_response(CallContext ctx, std::shared_ptr<StreamBody> body) {
  // id and token are copied before ctx is moved into the task below; they are needed for the ticks
  // and the error replies.
  const json id = ctx.id;
  const std::optional<json> token = ctx.params.progress_token;
  const pa::TimePoint start = pa::now();
  pa::TimePoint next_tick = start + kProgressInterval;
  std::int64_t last = 0;
  auto call = runtime_here().spawn(run_call(std::move(ctx)));
  for (;;) {
    auto joining = call.join();
    // When the tick wins, the task itself goes on, and the next round joins it again. Index 0 is
    // the finished call.
    auto woken = co_await pa::race(std::move(joining), pa::sleep_until(next_tick));
    if (woken.index() == 0) {
      auto& joined = std::get<0>(woken);
      json reply;
      // Two layers can fail: the task may not have completed, or it completed with a transport
      // failure. Both become a JSON-RPC error, since the stream has already started with status
      // 200.
      if (!joined) {
        reply = rpc_error(id, -32000, "Quorrel: request failed: " + joined.error().message);
      } else if (!*joined) {
        reply = rpc_error(id, -32000, "Quorrel: request failed: " + joined->error().description);
      } else {
        reply = std::move(**joined);
      }
      auto sending = body->send(sse_message(reply));
      co_await std::move(sending);
      body->finish(false);
      co_return;
    }
    // Counted from the previous tick and not from now, so time spent sending does not shift the
    // schedule.
    next_tick += kProgressInterval;
    std::string event;
    if (!token) {
      event = std::string(kKeepAlive);
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(pa::now() - start).count();
      // Progress must rise with each notification. With last at 5 and 5 seconds elapsed it sends
      // 6; if 15 seconds have elapsed by the next tick it sends 15.
      last = std::max<std::int64_t>(last + 1, elapsed);
      event = sse_message(json{{"jsonrpc", "2.0"},
                               {"method", "notifications/progress"},
                               {"params", {{"progressToken", *token}, {"progress", last}}}});
    }
    auto sending = body->send(std::move(event));
    auto handed = co_await std::move(sending);
    if (handed == StreamBody::Handed::gone) {
      // The client left: the wait stops; the chat turn in the application goes on.
      call.abort();
      body->finish(false);
      co_return;
    }
  }
}

// Holds the context for a call made without an id; the outcome is dropped because there is nobody
// to answer.
awaitable<void> spawn_tool_notification_body(CallContext ctx) {
  auto call = call_tool(std::move(ctx));
  co_await std::move(call);
}

bool accepts_event_stream(const http::Headers& headers) {
  for (std::string_view value : headers.get_all("accept")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (http::iequals(item, "text/event-stream")) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The scheme is matched exactly, including its one blank. The returned view points into the
// headers.
std::optional<std::string_view> bearer(const http::Headers& headers) {
  auto header = visible_header(headers, "authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !header->starts_with(kScheme)) return std::nullopt;
  return header->substr(kScheme.size());
}

// Only attaches the body; a task that writes to it has to be spawned separately.
http::Response event_stream_response(std::shared_ptr<StreamBody> body, std::string_view cache_control) {
  http::Response r;
  r.status = 200;
  r.header("content-type", "text/event-stream");
  r.header("cache-control", std::string(cache_control));
  r.stream = std::move(body);
  return r;
}

}  // namespace

// request is a reference and must live until this coroutine ends. The tasks spawned here own their
// data and do not touch it, so they can run on after the response is returned.
awaitable<std::expected<http::Response, TransportFailure>> handle(http::Request& request, RouteContext ctx) {
  const std::optional<std::string_view> requested_version = visible_header(request.headers, "mcp-protocol-version");

  // 1. The token, for every method.
  if (!ctx.token || !connection_token::verify(*ctx.token, bearer(request.headers))) {
    // Any page can send these without end: the refused requests' ten a minute.
    refused_requests::log_line(log::Level::info, kLogTarget,
                               fmt::format("[mcp] {} client=unknown protocol={} -> 401 rejected: bad or missing token",
                                           request.method, requested_version.value_or("none")));
    // The body has not been read at this point, so the id is unknown and null is sent.
    co_return response(401, rpc_error(nullptr, -32001, kNotSignedIn));
  }
  // 2. Origin.
  if (has_forbidden_origin(request.headers)) co_return response(403, rpc_error(nullptr, -32000, "Forbidden origin"));
  // 3. Method.
  if (request.method == "GET") {
    log_exchange("GET", std::nullopt, requested_version, 200, " ok: server-to-client stream opened");
    auto body = std::make_shared<StreamBody>();
    // The task gets its own share of the body before the response takes the other one. The stream
    // opened by GET carries keep-alives only.
    runtime_here().spawn(keep_alive(body));
    co_return event_stream_response(std::move(body), "no-store");
  }
  if (request.method != "POST") co_return empty_response(405);
  // 4. Body.
  auto read = co_await http::read_body(request, kBodyLimit);
  if (!read) co_return response(read.error().status, rpc_error(nullptr, -32600, "Request too large or unreadable"));
  json body = platform::json::parse_or_discarded(*read);
  if (body.is_discarded()) co_return response(400, rpc_error(nullptr, -32700, "Parse error"));
  // 5. Envelope.
  const bool has_id = body.is_object() && body.contains("id");
  // An id that JSON-RPC does not allow is never copied into the answer.
  if (has_id && !platform::mcp::is_request_id(body["id"]))
    co_return response(400, rpc_error(nullptr, -32600, "Invalid Request"));
  // A missing id and an id of null both end up as null here, so later code asks has_id to tell a
  // request from a notification.
  const json id = has_id ? body["id"] : json(nullptr);
  const json* method_value = body.is_object() ? pointer(body, "/method") : nullptr;
  const json* jsonrpc = body.is_object() ? pointer(body, "/jsonrpc") : nullptr;
  // A batch, being an array, has neither member and is refused here with a null id.
  if (!jsonrpc || *jsonrpc != "2.0" || !method_value || !method_value->is_string()) {
    co_return response(400, rpc_error(id, -32600, "Invalid Request"));
  }
  const std::string method = method_value->get<std::string>();
  const std::optional<std::string> client = client_name(body);
  // 6. Headers against the body.
  if (header_mismatch(request.headers, body)) {
    log_exchange(method, client, requested_version, 400, mismatch_outcome());
    co_return response(400, rpc_error(id, -32020, "Header mismatch"));
  }
  // 7. Version.
  const json* version = meta_version(body);
  // header_mismatch has already refused a version that is not a string, so the value echoed in the
  // error data is a string.
  if (version && *version != kModernVersion) {
    json refused = rpc_error(id, -32022, "Unsupported protocol version");
    refused["error"]["data"] = json{{"supported", json::array({kModernVersion})}, {"requested", *version}};
    co_return response(400, refused);
  }
  // Legacy depends on the metadata alone: a request with just an older version in its header is
  // legacy too.
  const bool legacy = version == nullptr;
  // 8. The calling app is connected.
  std::optional<std::string> app;
  // Runs for each request that names its client and gets this far, whatever its method. Without a
  // registry or a name, app stays empty and the prompt is sent with a null app.
  if (ctx.registry && client) {
    app = app_for_client(*client);
    auto seen = ctx.registry->record_seen(*app, *client, std::chrono::system_clock::now());
    notify_connection(ctx.on_connection, seen);
  }
  // 9. By method.
  if (method == "tools/call") {
    // contains is asked first because operator[] on a mutable object would insert the missing
    // member. The null used instead makes the parser report a wrong type.
    const json params = body.contains("params") ? body["params"] : json(nullptr);
    // A request with an id gets its error inside a 200 answer; without an id the failure can only
    // be seen in the status, hence 400.
    const unsigned refusal_status = has_id ? 200 : 400;
    auto parsed = parse_tool_call_params(params);
    if (!parsed) {
      co_return response(refusal_status, rpc_error(id, -32602, "Quorrel: invalid tool arguments: " + parsed.error()));
    }
    if (parsed->name != kToolName) {
      co_return response(refusal_status, rpc_error(id, -32602,
                                                   fmt::format("Quorrel: unknown tool '{}'. Only {} is available.",
                                                               parsed->name, kToolName)));
    }
    if (parsed->thread_id) {
      co_return response(refusal_status,
                         rpc_error(id, -32602, "Quorrel: continuing a specific thread is not supported yet."));
    }
    if (parsed->task.empty()) {
      co_return response(refusal_status, rpc_error(id, -32602, "Quorrel: task must not be empty."));
    }
    // The call may outlast this coroutine, so the context is handed over by move to whichever task
    // or coroutine runs it.
    CallContext call{.id = id,
                     .params = std::move(*parsed),
                     .token = *ctx.token,
                     .threads_folder = ctx.threads_folder,
                     .coordinator = ctx.coordinator,
                     .registry = ctx.registry,
                     .on_connection = ctx.on_connection,
                     .app = app,
                     .legacy = legacy};
    // Answered immediately with 202 while the turn runs in the background.
    if (!has_id) {
      runtime_here().spawn(spawn_tool_notification_body(std::move(call)));
      co_return empty_response(202);
    }
    if (accepts_event_stream(request.headers)) {
      auto stream = std::make_shared<StreamBody>();
      runtime_here().spawn(sse_tool_response(std::move(call), stream));
      http::Response r = event_stream_response(std::move(stream), "no-cache");
      // Asks proxies such as nginx not to buffer, which would hold back the progress events.
      r.header("x-accel-buffering", "no");
      co_return r;
    }
    // Without an event stream the HTTP answer waits for the whole turn. A failed turn still has
    // status 200, with the error inside the JSON.
    auto calling = call_tool(std::move(call));
    auto reply = co_await std::move(calling);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return response(200, *reply);
  }
  // From here on each message has an id. Other notifications, including ones with an unknown
  // method, are acknowledged and never reach the 404 at the end.
  if (!has_id) co_return empty_response(202);
  const std::string_view shape = legacy ? " ok (legacy shape)" : " ok (modern shape)";
  if (method == "initialize") {
    json result{{"protocolVersion", negotiated_legacy_protocol_version(body)},
                {"serverInfo", server_info(ctx.version)},
                {"capabilities", {{"tools", json::object()}}}};
    // The log line reads result, so it must come before result is moved into the response. It
    // shows the negotiated version, not the one from the header.
    log_exchange(method, client, result["protocolVersion"].get<std::string>(), 200,
                 " ok: handshake accepted, session issued");
    http::Response r = response(200, rpc_result(id, std::move(result), legacy));
    r.header("mcp-session-id", logging::sentry::uuid_v4());
    co_return r;
  }
  if (method == "server/discover") {
    log_exchange(method, client, requested_version, 200, shape);
    co_return response(200, rpc_result(id,
                                       json{{"supportedVersions", json::array({kModernVersion})},
                                            {"serverInfo", server_info(ctx.version)},
                                            {"capabilities", {{"tools", json::object()}}}},
                                       legacy));
  }
  if (method == "tools/list") {
    json result{{"tools", json::array({tool_definition()})}};
    // The caching hints belong to the modern shape only; 60000 ms lets the list be kept for one
    // minute.
    if (!legacy) {
      result["ttlMs"] = 60000;
      result["cacheScope"] = "private";
    }
    log_exchange(method, client, requested_version, 200, shape);
    co_return response(200, rpc_result(id, std::move(result), legacy));
  }
  // MCP requires an empty result for "ping"; clients check liveness with it.
  if (method == "ping") {
    log_exchange(method, client, requested_version, 200, shape);
    co_return response(200, rpc_result(id, json::object(), legacy));
  }
  log_exchange(method, client, requested_version, 404, " rejected: method not implemented");
  co_return response(404, rpc_error(id, -32601, "Method not found"));
}

}  // namespace app_lib::core::server::mcp_route
