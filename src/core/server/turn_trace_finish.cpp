/*
 * Parses what the page sends when a turn ends and sets off the closing work. input_from_json turns
 * the argument into a FinishTurnTraceInput and context_of collects what the application has on
 * hand; finish_turn_trace then retires the agent's token, starts a snapshot if the scene was
 * touched, and exports the root span. Parts of the context may be absent, and the step that needs
 * them is then skipped. The command answers null whether or not a snapshot or a span came of it.
 */
#include "src/core/server/turn_trace_finish.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/desktop/invoke.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/rarur_otel_route.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::turn_trace_finish {

namespace desktop = platform::desktop;
namespace pa = platform::async;
namespace sm = checkpoints::snapshot_metrics;
namespace pe = checkpoints::preview_events;
using nlohmann::json;

namespace {

constexpr std::string_view kAppTarget = "app_lib";
// The order is part of the input format: input_from_json gives element i of an array the name
// kMembers[i]. ["t1","done",[]] therefore means turnId, status and events, and reordering the
// names would assign values to the wrong members.
constexpr const char* kMembers[] = {"turnId", "status", "events", "prompt", "chatId", "previewOwner"};

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// An event may be {"name":"a","epochMs":5} or the pair ["a",5]. The first malformed event rejects
// the whole list, so no partial list gets through.
std::expected<std::vector<TurnTraceEventInput>, std::string> events_from(const json& value) {
  if (!value.is_array()) return std::unexpected(desktop::detail::invalid_type(value, "a sequence"));
  std::vector<TurnTraceEventInput> out;
  for (const auto& e : value) {
    TurnTraceEventInput event;
    if (e.is_object()) {
      auto name = e.find("name");
      auto at = e.find("epochMs");
      // Both members are checked for presence before either is checked for type, so an absent
      // epochMs is reported ahead of a name of the wrong type.
      if (name == e.end()) return std::unexpected(missing("name"));
      if (at == e.end()) return std::unexpected(missing("epochMs"));
      if (!name->is_string()) return std::unexpected(desktop::detail::invalid_type(*name, "a string"));
      if (!at->is_number()) return std::unexpected(desktop::detail::invalid_type(*at, "f64"));
      event.name = name->get<std::string>();
      event.epoch_ms = at->get<double>();
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_number()) {
      event.name = e[0].get<std::string>();
      event.epoch_ms = e[1].get<double>();
    } else {
      return std::unexpected(desktop::detail::invalid_type(e, "struct TurnTraceEventInput"));
    }
    out.push_back(std::move(event));
  }
  return out;
}

// One span event per page milestone, in the page's order.
std::vector<otel_export::SpanEvent> span_events(const std::vector<TurnTraceEventInput>& events) {
  std::vector<otel_export::SpanEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back({event_time_nanos(e.epoch_ms), e.name});
  return out;
}

// The page's turn has an owner for its preview only when every part is valid.
std::optional<sm::OwnerWithChat> preview_owner_of(const FinishTurnTraceInput& input) {
  // Trimming serves only to reject a blank chat id; the id that goes into the owner keeps its
  // spaces.
  if (!input.chat_id || utf8::trim(*input.chat_id).empty()) return std::nullopt;
  auto owner = pe::owner_from_json(input.preview_owner);
  if (!owner) return std::nullopt;
  return sm::OwnerWithChat{std::move(*owner), *input.chat_id};
}

void start_snapshot(const FinishContext& ctx, const FinishTurnTraceInput& input, const std::string& summary) {
  // The buffer is emptied before the checks below, so its commands don't carry over to the next
  // turn even when no snapshot is taken. The lock ends with this block and is not held during the
  // checkpoint calls.
  if (ctx.recipe_buffer) {
    std::lock_guard lock(ctx.recipe_buffer->mu);
    ctx.recipe_buffer->commands.clear();
    ctx.recipe_buffer->truncated = false;
  }
  if (!ctx.checkpoint_ops) return;
  auto root = ctx.checkpoint_ops->checkpoints_root();
  if (!root) return;
  if (!ctx.checkpoint_ops->is_enabled(*root)) {
    log::info(kAppTarget, "[checkpoints] per-turn snapshot skipped: disabled");
    return;
  }
  // The pending event goes out before the job is spawned, so the page hears of it ahead of
  // anything the job reports. It also has to be built before `preview` is moved into the job.
  auto preview = preview_owner_of(input);
  if (preview) {
    pe::emit_checkpoint_preview_with(
        ctx.sinks.preview,
        pe::checkpoint_preview_event(preview->owner, preview->chat_id, input.turn_id, pe::Phase::pending));
  }
  // The task can run on after this function has returned, so the job gets its own values instead
  // of references to `ctx`, `input` or `summary`.
  sm::TurnSnapshot job{.ops = ctx.checkpoint_ops,
                       .sinks = ctx.sinks,
                       .request = sm::SnapshotRequest{.root = std::move(*root),
                                                      .turn_id = input.turn_id,
                                                      .prompt_summary = summary,
                                                      .chat_id = input.chat_id,
                                                      .blender = ctx.blender},
                       .preview = std::move(preview)};
  if (ctx.spawn) ctx.spawn(sm::run_turn_snapshot(std::move(job)));
}

}  // namespace

std::expected<FinishTurnTraceInput, std::string> input_from_json(const json& value) {
  // An array carries the members in their declared order.
  json object = json::object();
  if (value.is_array()) {
    // Only arrays that are too long fail here: seven elements give "invalid length 7". A short one
    // passes and is caught by the member checks, so ["t1","done"] ends as "missing field
    // `events`".
    if (value.size() > std::size(kMembers)) {
      return std::unexpected(fmt::format("invalid length {}, expected struct FinishTurnTraceInput", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) object[kMembers[i]] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return std::unexpected(desktop::detail::invalid_type(value, "struct FinishTurnTraceInput"));
  }
  // turnId, status and events are required and checked in that order, and the first problem is the
  // one returned.
  FinishTurnTraceInput input;
  auto turn_id = object.find("turnId");
  if (turn_id == object.end()) return std::unexpected(missing("turnId"));
  if (!turn_id->is_string()) return std::unexpected(desktop::detail::invalid_type(*turn_id, "a string"));
  input.turn_id = turn_id->get<std::string>();
  auto status = object.find("status");
  if (status == object.end()) return std::unexpected(missing("status"));
  if (!status->is_string()) return std::unexpected(desktop::detail::invalid_type(*status, "a string"));
  input.status = status->get<std::string>();
  auto events = object.find("events");
  if (events == object.end()) return std::unexpected(missing("events"));
  auto parsed = events_from(*events);
  if (!parsed) return std::unexpected(parsed.error());
  input.events = std::move(*parsed);
  // For the optional members null means the same as absent: the prompt stays empty and the chat id
  // unset. Another type is still an error.
  if (auto prompt = object.find("prompt"); prompt != object.end() && !prompt->is_null()) {
    if (!prompt->is_string()) return std::unexpected(desktop::detail::invalid_type(*prompt, "a string"));
    input.prompt = prompt->get<std::string>();
  }
  if (auto chat = object.find("chatId"); chat != object.end() && !chat->is_null()) {
    if (!chat->is_string()) return std::unexpected(desktop::detail::invalid_type(*chat, "a string"));
    input.chat_id = chat->get<std::string>();
  }
  // The owner is stored in whatever shape it came. preview_owner_of checks it later, so a
  // malformed owner costs the turn its preview but doesn't fail the command.
  if (auto owner = object.find("previewOwner"); owner != object.end()) input.preview_owner = *owner;
  return input;
}

// State that the application doesn't hold leaves its member empty, which finish_turn_trace and
// start_snapshot treat as a step to skip.
FinishContext context_of(const desktop::AppHandle& app) {
  FinishContext ctx;
  if (auto flag = app.try_state<http_server::SceneTouchedFlag>()) ctx.scene_touched = *flag;
  if (auto buffer = app.try_state<http_server::RecipeBuffer>()) ctx.recipe_buffer = *buffer;
  if (auto blender = app.try_state<blender::types::SharedBlenderConnection>()) ctx.blender = *blender;
  ctx.checkpoint_ops = sm::checkpoint_operations(app);
  ctx.sinks = sm::app_sinks(app);
  ctx.spawn = [](boost::asio::awaitable<void> task) { async_runtime().spawn(std::move(task)); };
  ctx.api_base = agent_messages_route::resolved_api_base_url();
  return ctx;
}

std::string prompt_summary(std::string_view prompt) {
  const std::string_view trimmed = utf8::trim(prompt);
  std::size_t pos = 0;
  // Counts characters, not bytes: `pos` moves past one whole character a time, so the cut can't
  // split one. A prompt of 250 two-byte characters keeps 200 of them, which is 400 bytes.
  for (std::size_t n = 0; n < kPromptSummaryChars && pos < trimmed.size(); ++n) (void)utf8::next(trimmed, pos);
  return std::string(trimmed.substr(0, pos));
}

otel_export::UnixNanos event_time_nanos(double epoch_ms) {
  constexpr auto kMax = std::numeric_limits<otel_export::UnixNanos>::max();
  // NaN needs its own test because every comparison with it is false and it would slip past `<=
  // 0`.
  if (std::isnan(epoch_ms) || epoch_ms <= 0) return 0;
  const double whole = std::floor(epoch_ms);
  // Beyond 2^128 milliseconds the count saturates; any such value saturates the product too.
  if (whole >= 3.4e38) return kMax;
  // Converting a double that doesn't fit the integer type is undefined, so the cast must stay
  // below the earlier returns, which have taken out NaN, negative values and infinity. 1500.9
  // arrives here as 1500 and ends as 1,500,000,000.
  const auto ms = static_cast<otel_export::UnixNanos>(whole);
  // Dividing the limit keeps the test itself from overflowing, which multiplying first would not.
  if (ms > kMax / 1'000'000) return kMax;
  return ms * 1'000'000;
}

// Start time and ids come from the registration, so the span keeps the identity set when the turn
// began; the name, the turn's attribute, the events and the error state are filled in here.
otel_export::SpanData root_span(const otel_export::RegisteredTurn& turn, const FinishTurnTraceInput& input,
                                otel_export::UnixNanos end) {
  otel_export::SpanData span;
  span.start_unix_nanos = turn.started_unix_nanos;
  span.end_unix_nanos = end;
  span.trace_id = turn.trace_id;
  span.span_id = turn.span_id;
  span.name = std::string(kRootSpanName);
  span.events = span_events(input.events);
  span.attributes = {{std::string(kTurnAttribute), input.turn_id}};
  span.kind = 1;
  // Only the exact word "error" marks the span as failed; any other status, known or not, leaves
  // it unmarked.
  span.is_error = input.status == "error";
  return span;
}

void finish_turn_trace(const FinishContext& ctx, FinishTurnTraceInput input) {
  // The agent may still post this turn's traces for two seconds.
  rarur_otel_route::retire_turn(input.turn_id);
  // Computed on each call, though only the snapshot uses it.
  const std::string summary = prompt_summary(input.prompt);
  // One exchange: Blender work arriving now either belongs to this turn's
  // snapshot or sets the flag for the next turn.
  if (ctx.scene_touched && ctx.scene_touched->exchange(false, std::memory_order_acq_rel)) {
    start_snapshot(ctx, input, summary);
  }
  // This comes after the snapshot on purpose of order: a turn without a registration returns here
  // and exports no span, but its snapshot has already been started.
  auto turn = otel_export::take(input.turn_id);
  if (!turn) return;
  std::vector<otel_export::SpanData> spans;
  // The span ends at the moment of this call, not at the page's last event.
  spans.push_back(root_span(*turn, input, otel_export::now_unix_nanos()));
  otel_export::export_spans(ctx.api_base, kServiceName, std::move(spans));
}

desktop::CommandResult finish_turn_trace_command(desktop::Invoke& inv) {
  // The argument is first taken as raw json so that both the object and the array form reach
  // input_from_json. Its bare reason, such as a missing field, is then wrapped by invalid_args
  // with the argument's name.
  auto raw = desktop::arg<json>(inv, "input");
  if (!raw) return std::unexpected(json(raw.error()));
  auto input = input_from_json(*raw);
  if (!input) return std::unexpected(json(desktop::detail::invalid_args(inv, "input", input.error())));
  finish_turn_trace(context_of(inv.app()), std::move(*input));
  return json(nullptr);
}

}  // namespace app_lib::core::server::turn_trace_finish
