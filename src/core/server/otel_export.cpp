/*
 * Records trace spans for proxied requests and posts them as OTLP JSON to the API base's trace
 * endpoint. Registering a turn creates its trace and span ids in a process-wide table; a lookup
 * hands them out as the context under which a recorder starts a child span. Events and attributes
 * gather in state shared by the recorder's copies until the first finish takes it, stamps the end
 * time and starts the export. Tracing must not disturb the request it watches, so failures here
 * end in a debug log line and the spans are dropped.
 */
#include "src/core/server/otel_export.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/report_memory.h"

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/system/commands.h"

#ifndef QUORREL_OTLP_INGEST_TOKEN
// Used when the build defines no token of its own; otlp_ingest_token passes it as the fallback for
// the environment variable of the same name.
#define QUORREL_OTLP_INGEST_TOKEN ""
#endif

namespace app_lib::core::server::otel_export {

using nlohmann::json;

namespace {

// Applied to each phase and to the total, so a whole export is over within five seconds.
constexpr std::chrono::seconds kExportLimit{5};

// Keeps the destination next to the span, so finishing a recorder needs no argument but the
// status.
struct ProxySpanState {
  SpanData span;
  std::string api_base;
};

// Values are sent as text whatever they mean, so a status of 200 becomes {"stringValue": "200"}.
json attribute(std::string_view key, std::string_view value) {
  return json{{"key", key}, {"value", {{"stringValue", value}}}};
}

// One generator per thread, so drawing ids needs no lock. It is seeded once, on the thread's first
// use, from eight random_device draws.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return rng;
}

// Limits the missing-token message to one per process, until report_memory forgets and the flag is
// cleared.
std::atomic<bool> g_no_token_logged{false};
// The variable exists for its initialiser, which registers the reset during static initialisation;
// its value is not read.
[[maybe_unused]] const bool kOtelExportReportsForgettable = report_memory::on_forget([] { g_no_token_logged = false; });

}  // namespace

// Copies of a recorder point to the same object. An empty state means the span is finished, and
// the functions below then do nothing.
struct ProxySpanRecorder::Shared {
  std::mutex mu;
  std::optional<ProxySpanState> state;  // guarded by mu; taken by the first finish
};

UnixNanos now_unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
  if (since.count() < 0) return 0;
  // Whole seconds and the remainder are converted apart, and the multiplication is done in
  // UnixNanos. For 1.5 s: 1 × 1,000,000,000 + 500,000,000 = 1,500,000,000.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<UnixNanos>(secs.count()) * 1'000'000'000u + static_cast<UnixNanos>(nanos.count());
}

// Collects digits from the lowest up and returns them reversed: 120 yields 0, 2, 1 and so "120".
// Zero needs its own line because the loop would produce no digit.
std::string to_decimal(UnixNanos value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {out.rbegin(), out.rend()};
}

// Returns two lower-case hex digits per byte, so 16 bytes give a 32-character trace id and 8 bytes
// a 16-character span id.
std::string random_hex_id(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  auto& rng = thread_rng();
  // Trace context treats an id of all zeros as invalid, so such a draw is repeated. The test for
  // bytes > 0 is needed because all_of holds for an empty vector and the loop would not end.
  do {
    for (auto& x : b) x = static_cast<unsigned char>(rng() & 0xff);
  } while (bytes > 0 && std::ranges::all_of(b, [](unsigned char x) { return x == 0; }));
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

std::string new_span_id() { return random_hex_id(8); }

// --- Registry ------------------------------------------------------------------------------

void TurnTraceRegistry::register_turn(const std::string& turn_id, UnixNanos now) {
  // Old turns are swept only here, on each registration. If the clock has moved back, the age
  // counts as 0, as the unsigned subtraction would wrap and drop a fresh turn.
  std::erase_if(turns_, [&](const auto& kv) {
    UnixNanos age = now > kv.second.started_unix_nanos ? now - kv.second.started_unix_nanos : 0;
    return age >= kRegistrationLifeNanos;
  });
  // Registering the same turn again replaces its ids, so spans started from an earlier lookup stay
  // in the old trace.
  turns_[turn_id] = RegisteredTurn{now, random_hex_id(16), new_span_id()};
}

// Leaves the entry in place and does not look at its age. The turn's own span id is returned as
// the parent for spans started under it.
std::optional<TurnContext> TurnTraceRegistry::lookup(const std::string& turn_id) const {
  if (turns_.empty()) return std::nullopt;
  auto it = turns_.find(turn_id);
  if (it == turns_.end()) return std::nullopt;
  return TurnContext{it->second.trace_id, it->second.span_id};
}

// Removes the entry while handing it over, so a second take of the same turn finds nothing.
std::optional<RegisteredTurn> TurnTraceRegistry::take(const std::string& turn_id) {
  auto node = turns_.extract(turn_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Built on first use and kept until the process exits, so late callers do not meet a destroyed
// table.
bounded_table::Guarded<TurnTraceRegistry>& registry() {
  static auto& r = *platform::lifetime::keep_until_exit<bounded_table::Guarded<TurnTraceRegistry>>();
  return r;
}

void register_turn(std::string_view turn_id) {
  UnixNanos now = now_unix_nanos();
  // A false result means the guarded table is unusable; the turn then simply goes untraced.
  if (!registry().with([&](TurnTraceRegistry& r) { r.register_turn(std::string(turn_id), now); })) {
    log::debug(kLogTarget, "[otel_export] registry mutex poisoned on register");
  }
}

// The outer optional tells whether the table could be used, the inner one whether the turn is
// known. Callers get nullopt for both and differ only in the log line.
std::optional<TurnContext> lookup(std::string_view turn_id) {
  auto r = registry().with([&](TurnTraceRegistry& reg) { return reg.lookup(std::string(turn_id)); });
  if (!r) {
    log::debug(kLogTarget, "[otel_export] registry mutex poisoned on lookup: {}", "registry unusable");
    return std::nullopt;
  }
  return std::move(*r);
}

std::optional<RegisteredTurn> take(std::string_view turn_id) {
  auto r = registry().with([&](TurnTraceRegistry& reg) { return reg.take(std::string(turn_id)); });
  if (!r) {
    log::debug(kLogTarget, "[otel_export] registry mutex poisoned on take: {}", "registry unusable");
    return std::nullopt;
  }
  return std::move(*r);
}

// --- Recorder -------------------------------------------------------------------------------

ProxySpanRecorder ProxySpanRecorder::start_named(const TurnContext& context, std::string api_base, std::string name) {
  ProxySpanRecorder rec;
  rec.shared = std::make_shared<Shared>();
  SpanData span;
  span.span_id = new_span_id();
  span.trace_id = context.trace_id;
  span.parent_span_id = context.parent_span_id;
  span.name = std::move(name);
  // In OTLP, kind 3 is a client span: the caller's side of an outgoing request.
  span.kind = 3;
  span.start_unix_nanos = now_unix_nanos();
  rec.shared->state = ProxySpanState{std::move(span), std::move(api_base)};
  return rec;
}

// Builds the W3C header value: version 00, trace id, this span's id as the parent for the
// receiver, and flag 01 for sampled. It must be read before the finish, after which there is
// nothing to return.
std::optional<std::string> ProxySpanRecorder::traceparent() const {
  if (!shared) return std::nullopt;
  std::lock_guard lock(shared->mu);
  if (!shared->state) return std::nullopt;
  return fmt::format("00-{}-{}-01", shared->state->span.trace_id, shared->state->span.span_id);
}

// A null, empty or finished recorder is ignored, so callers need no check of their own. The time
// is taken before the lock, so waiting for it does not shift the event.
void add_event_opt(const ProxySpanRecorder* recorder, std::string_view name) {
  if (recorder == nullptr || !recorder->shared) return;
  UnixNanos now = now_unix_nanos();
  std::lock_guard lock(recorder->shared->mu);
  if (recorder->shared->state) recorder->shared->state->span.events.push_back(SpanEvent{now, std::string(name)});
}

// Appends without looking for the key, so adding the same key twice sends two entries.
void add_attribute_opt(const ProxySpanRecorder* recorder, std::string_view key, std::string value) {
  if (recorder == nullptr || !recorder->shared) return;
  std::lock_guard lock(recorder->shared->mu);
  if (recorder->shared->state)
    recorder->shared->state->span.attributes.emplace_back(std::string(key), std::move(value));
}

void finish_opt(const ProxySpanRecorder* recorder, std::uint16_t status) {
  if (recorder == nullptr || !recorder->shared) return;
  std::lock_guard lock(recorder->shared->mu);
  // Taking the state out makes the export happen once: a second finish, also through another copy,
  // finds it empty and returns.
  std::optional<ProxySpanState> state = std::exchange(recorder->shared->state, std::nullopt);
  if (!state) return;
  state->span.end_unix_nanos = now_unix_nanos();
  // Only server errors mark the span as failed: 500 does, 499 does not.
  state->span.is_error = status >= 500;
  state->span.attributes.emplace_back("http.response.status_code", std::to_string(status));
  std::vector<SpanData> spans;
  spans.push_back(std::move(state->span));
  export_spans(state->api_base, "quorrel-app", std::move(spans));
}

// --- Export ------------------------------------------------------------------------------------

json otlp_payload(std::string_view service_name, const std::vector<SpanData>& spans) {
  json out_spans = json::array();
  for (const SpanData& s : spans) {
    json events = json::array();
    for (const SpanEvent& e : s.events)
      events.push_back({{"timeUnixNano", to_decimal(e.time_unix_nanos)}, {"name", e.name}});
    json attributes = json::array();
    for (const auto& [k, v] : s.attributes) attributes.push_back(attribute(k, v));
    // Times go out as decimal strings, since OTLP's JSON form writes 64-bit integers that way and
    // JSON numbers may lose digits. Status code 2 means error and 1 means ok.
    json span = {{"traceId", s.trace_id},
                 {"spanId", s.span_id},
                 {"name", s.name},
                 {"kind", s.kind},
                 {"startTimeUnixNano", to_decimal(s.start_unix_nanos)},
                 {"endTimeUnixNano", to_decimal(s.end_unix_nanos)},
                 {"events", std::move(events)},
                 {"attributes", std::move(attributes)},
                 {"status", {{"code", s.is_error ? 2 : 1}}}};
    // The key is left out for a span without a parent, which marks it as the root of its trace.
    if (s.parent_span_id) span["parentSpanId"] = *s.parent_span_id;
    out_spans.push_back(std::move(span));
  }
  json resource = {{"attributes", json::array({attribute("service.name", service_name),
                                               attribute("platform", platform::facts::os_name()),
                                               attribute("app_version", system::commands::kAppVersion)})}};
  json scope_spans = json::array({{{"scope", {{"name", "quorrel-client"}}}, {"spans", std::move(out_spans)}}});
  return json{
      {"resourceSpans", json::array({{{"resource", std::move(resource)}, {"scopeSpans", std::move(scope_spans)}}})}};
}

// Strips all trailing slashes first, so a base ending in "//" still gives a single slash before
// the path.
std::string export_url(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return std::string(api_base) + "/otlp/v1/traces";
}

std::string otlp_ingest_token() {
  return platform::facts::env_or("QUORREL_OTLP_INGEST_TOKEN", QUORREL_OTLP_INGEST_TOKEN);
}

void export_spans(std::string_view api_base, std::string_view service_name, std::vector<SpanData> spans) {
  if (spans.empty()) return;
  std::string token = otlp_ingest_token();
  if (token.empty()) {
    // exchange returns the previous value, so only the first caller logs, even when several
    // threads arrive together.
    if (!g_no_token_logged.exchange(true))
      log::debug(kLogTarget, "[otel_export] no ingest token; spans are not exported");
    return;
  }
  std::shared_ptr<core::http::Client> client = auth::http_client();
  if (!client) {
    log::debug(kLogTarget, "[otel_export] failed to build http client: {}", "no client");
    return;
  }
  core::http::Request req;
  req.method = "POST";
  req.url = export_url(api_base);
  req.body = platform::json::text(otlp_payload(service_name, spans));
  req.headers.push_back({"content-type", "application/json"});
  req.headers.push_back({"x-quorrel-otlp", std::move(token)});
  req.timeouts = core::http::Timeouts{
      .connect = kExportLimit, .headers = kExportLimit, .idle = kExportLimit, .total = kExportLimit};
  // The client runs the request on its own strand; the caller never waits for
  // it. Its status is the answer: the body is read and dropped.
  client->start(std::move(req), core::http::BodyLimit::passed_through(), [](core::http::Result r) {
    // A transport error and a status outside 200 to 299 are logged apart; neither leads to a
    // retry. The callback captures nothing, so it does not depend on the recorder still being
    // alive.
    if (!r) {
      log::debug(kLogTarget, "[otel_export] export request failed: {}", r.error().message);
    } else if (r->status < 200 || r->status > 299) {
      log::debug(kLogTarget, "[otel_export] export non-success status: {}", r->status);
    }
  });
}

}  // namespace app_lib::core::server::otel_export
