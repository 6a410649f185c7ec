// The relay route of the HTTP leg: intake, the upstream request with its one
// authorisation retry, the hand-back of the service's answer, and the models
// route.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/agent_messages_leg.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/agent_messages_ws.h"
#include "src/core/server/chat_binding.h"
#include "src/core/server/header_text.h"
#include "src/core/server/media_route.h"
#include "src/core/server/otel_export.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/refused_requests.h"
#include "src/core/server/turn_admission.h"
#include "src/core/server/webp_transport.h"

namespace app_lib::core::server::agent_messages_route {

namespace asio = boost::asio;
using asio::awaitable;
namespace sentry = logging::sentry_init;
using otel_export::ProxySpanRecorder;
using turn_admission::Period;
using turn_admission::RegisteredTurnContext;

namespace {

constexpr std::string_view kMissingToken = "Missing scoped token. Expected x-api-key or Authorization: Bearer.";
// Two texts, chosen by how far the exchange got: this one when no usable answer arrived (no token
// could be minted for the moment, or the send failed), the next one when the head had come but
// reading the body failed.
constexpr std::string_view kModelsRequestFailed =
    "AI server model metadata request failed before a response was received.";
constexpr std::string_view kModelsResponseFailed = "AI server model metadata response failed before completion.";
// Far above a real service's list of models, which the route relays whole.
constexpr std::size_t kModelsBodyLimit = 8 * 1024 * 1024;
// Below this a body is freed in place: a hand-off to another thread costs more than the free.
constexpr std::size_t kReleaseOffThreadBytes = 4 * 1024 * 1024;

// Paths appended later begin with a slash, so every trailing slash of the base has to go: "host//"
// becomes "host", and "host" plus "/v1/models" joins with exactly one. A base of slashes alone
// ends up empty.
std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string format_period(const Period& p) { return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day); }

// The relay's requests wait as long as the service streams: only the
// connection has a limit, and redirects are never followed.
core::http::Timeouts relay_timeouts() {
  // Redirects are not part of the timeouts. Both request builders switch them off themselves, and
  // a new builder has to do the same.
  core::http::Timeouts t;
  t.headers = std::chrono::milliseconds(0);
  t.idle = std::chrono::milliseconds(0);
  t.total = std::chrono::milliseconds(0);
  return t;
}

// The trace span of one request, or nothing when its turn has no trace. Callers finish it and add
// events without testing which case holds, because ptr() turns the empty case into null. Once
// hand_back has moved the recorder into a relayed stream, this object is empty and the stream has
// the span.
struct Span {
  std::optional<ProxySpanRecorder> rec;
  const ProxySpanRecorder* ptr() const { return rec ? &*rec : nullptr; }
  void finish(unsigned status) const { otel_export::finish_opt(ptr(), static_cast<std::uint16_t>(status)); }
  void event(std::string_view name) const { otel_export::add_event_opt(ptr(), name); }
};

// Wraps the answers that are complete when they leave the relay, so the span closes with the very
// status the agent gets. A streamed answer must not pass through here: its recorder travels with
// the stream.
http::Response finished(const Span& span, http::Response r) {
  span.finish(r.status);
  return r;
}

// The span tells what the relay refused, even when an event-stream agent is
// answered with 200 and an error event.
http::Response over_ceiling(const Span& span, const http::Request& request, const std::optional<std::string>& turn_id,
                            std::uint64_t limit, std::uint64_t body_bytes) {
  // With a turn id the span says 400, without one 413. The answer itself is chosen separately by
  // body_over_ceiling_response.
  span.finish(turn_id ? 400 : 413);
  return body_over_ceiling_response(request, turn_id, limit, body_bytes);
}

// One send failure report per minute across all requests.
bool upstream_failure_capture_due() {
  // The time moves only when a report is granted, so a steady run of failures still gets through
  // once a minute: failures at 0, 30, 59 and 61 seconds give reports at 0 and 61. The mutex makes
  // the test and the update one step, so two requests failing together cannot both be granted.
  static std::mutex mu;
  static std::optional<platform::async::TimePoint> last;
  std::lock_guard lock(mu);
  auto now = platform::async::now();
  if (last && now - *last < std::chrono::seconds(60)) return false;
  last = now;
  return true;
}

struct Credential {
  std::string token;
};

// The presented scoped token, or none (refused).
std::optional<std::string> presented_token(const http::Headers& headers) {
  // A token may come in either header. Each header that is present must be valid on its own, so a
  // malformed one refuses the request even beside a good one, and when both are present they must
  // carry the same token.
  std::optional<std::string> from_key;
  std::optional<std::string> from_auth;
  if (auto key = headers.get("x-api-key")) {
    if (!is_valid_scoped_token(*key)) return std::nullopt;
    from_key = std::string(*key);
  }
  if (auto auth = headers.get("authorization")) {
    std::string_view v = *auth;
    if (v.starts_with("Bearer ")) {
      v.remove_prefix(7);
    } else if (v.starts_with("bearer ")) {
      v.remove_prefix(7);
    } else {
      // Only the two spellings "Bearer " and "bearer " are taken. Another scheme refuses the
      // request even if x-api-key was valid.
      return std::nullopt;
    }
    if (!is_valid_scoped_token(v)) return std::nullopt;
    from_auth = std::string(v);
  }
  // Two different valid tokens are refused, not ranked, so there is no doubt about which
  // credential the request runs under.
  if (from_key && from_auth && *from_key != *from_auth) return std::nullopt;
  if (from_key) return from_key;
  return from_auth;
}

// Refuses a leg whose process was bound again since the request was stamped.
std::optional<http::Response> refuse_stale_retained_send(const std::optional<RetainedLeg>& leg,
                                                         const http::Headers& headers) {
  // Without a leg there is nothing to compare. Otherwise the generation noted at intake must still
  // be the bound one: a leg stamped at generation 4 is refused once the cell says 5. Waiting for a
  // token leaves time for a new binding, so callers run this after that wait, just before the
  // send.
  if (!leg || leg->cell->bound_generation() == leg->generation) return std::nullopt;
  leg->refuse(agent_messages_retained::RefusalStage::http_send);
  return refusal_response(false, &headers);
}

// Everything one POST "/v1/responses" carries from intake to hand-back.
struct Exchange {
  // The request and the dependencies are borrowed, not owned. The Exchange lives in the intake
  // coroutine's frame, and the coroutines below take it by reference, so it must stay in place
  // until forward has ended or been cancelled. Intake fills the identity, the body and the span;
  // forward adds what it learns before the send.
  const http::Request* request = nullptr;
  const RelayDeps* deps = nullptr;
  std::shared_ptr<core::http::Client> client;
  UpstreamAuth auth;
  std::optional<RetainedLeg> leg;
  std::optional<std::string> turn_id;
  std::optional<RegisteredTurnContext> context;
  std::optional<std::string> chat_key;
  // True when the agent sent a content-encoding header. The relay then treats the body as opaque:
  // no image rewrite, no payload wall key, no root size recorded for the turn, and the lower size
  // ceiling at intake.
  bool content_encoding = false;
  Span span;
  std::shared_ptr<const std::string> original;  // as the agent sent it
  // Shares the buffer of the original until a rewrite replaces it, so an unchanged body exists
  // once in memory.
  std::shared_ptr<const std::string> to_send;
  // Set when the rewrite returned a result, even one that swapped nothing. Only a swapped count
  // above zero makes a resend of the original possible.
  std::optional<webp_transport::RewriteStats> rewrite;
  // When set, it changes both the URL path and the admission headers. The two are built by
  // different functions, so it has to be settled before either one runs.
  std::optional<Period> fresh_period;
  // Given to the relayed stream only when the service answers 200; for other statuses the stream
  // gets none.
  std::optional<std::string> payload_wall_key;
  std::optional<std::string> traceparent;
  std::string path;
  // The request's place among the relay requests in flight; the relayed stream keeps it.
  std::shared_ptr<const void> slot;
};

// Builds one attempt from scratch. The first send, the authorisation retry and the resend of the
// original body each call it, because a request is moved away when it is sent. The body is a
// shared pointer, so a further attempt does not copy it.
core::http::Request build_responses_request(const Exchange& ex, const std::string& url, const AttemptBearer& bearer,
                                            std::shared_ptr<const std::string> body) {
  core::http::Request req;
  req.method = "POST";
  req.url = url;
  req.shared_body = std::move(body);
  req.follow_redirects = false;
  req.accept_encoding = false;  // the agent's own "accept-encoding" is not ours to answer
  req.timeouts = relay_timeouts();
  // The bearer is a parameter, not read from the exchange, so that a retry carries the newly
  // minted token and not the refused one.
  req.headers.push_back({"authorization", "Bearer " + std::string(bearer.value())});
  req.headers.push_back({"content-type", "application/json"});
  const http::Headers& in = ex.request->headers;
  for (auto& [name, value] : forwarded_request_headers(in)) {
    // A span of the relay's own is the parent the service sees: one
    // traceparent, never the agent's beside it.
    if (ex.traceparent && name == "traceparent") continue;
    // A value with characters outside visible ASCII goes out as an empty string: the header stays,
    // its content does not. The test reads the value before the move empties it.
    req.headers.push_back({std::move(name), header_text::visible_ascii(value) ? std::move(value) : std::string()});
  }
  // A body sent as it was received keeps its encoding.
  if (ex.content_encoding) {
    // Unlike the forwarded headers above, a content-encoding value that fails its check is left
    // out altogether and not sent empty.
    if (auto ce = in.get("content-encoding"); ce && header_text::value_ok(*ce)) {
      req.headers.push_back({"content-encoding", std::string(*ce)});
    }
  }
  // The admission headers go only with a registered turn. The protocol header is sent in either
  // case, the period only when the snapshot held one, as zero-padded year-month-day: month 3 is
  // written "03".
  if (ex.context) {
    req.headers.push_back({"x-quorrel-turn-admission-protocol", "1"});
    if (ex.fresh_period)
      req.headers.push_back({"x-quorrel-turn-admission-fresh-period", format_period(*ex.fresh_period)});
  }
  if (auto binding = chat_binding::chat_binding_for_request(in, false)) {
    req.headers.push_back({"x-quorrel-chat-binding", *binding});
  }
  if (ex.traceparent) req.headers.push_back({"traceparent", *ex.traceparent});
  return req;
}

// Depends on the fresh period at the moment of the call. The forward path calls it after taking
// the admission snapshot, and the image resend calls it again because its new snapshot may have
// set or cleared the period.
std::string responses_url(const Exchange& ex) {
  return trimmed_base(ex.deps->api_base) + (ex.fresh_period ? std::string("/v1/responses/fresh") : ex.path);
}

// The send raced against revocation: the response, a send failure, or Revoked.
using SendOutcome = std::expected<std::expected<UpstreamResponse, core::http::Failure>, Revoked>;

// Callers must test the outer result first. Empty means the relay key was revoked while the send
// was pending; only a filled one may be dereferenced to ask whether the send itself failed.
awaitable<SendOutcome> guarded_send(const Exchange& ex, core::http::Request req) {
  // The relay stream is forwarded chunk by chunk, of any length; what the relay keeps of it is bounded where kept.
  co_return co_await ex.auth.guard(send_upstream(ex.client, std::move(req), core::http::BodyLimit::passed_through()));
}

// The line shared by the logs and reports of an authorisation retry. It parses the whole body
// again, so it is made only after a 401. A body that cannot be read still gives every field, with
// placeholders, so the lines keep one shape.
std::string summary_text(const Exchange& ex) {
  bool turn = ex.turn_id.has_value();
  if (auto s = responses_request_summary_from_body(*ex.to_send)) {
    return fmt::format("path={} body_bytes={} turn_id_present={} model={} reasoning_effort={} input_items={} tools={}",
                       ex.path, ex.to_send->size(), turn, project_internal_identifier_for_log(s->model),
                       s->reasoning_effort, s->input_items, s->tools);
  }
  return fmt::format(
      "path={} body_bytes={} turn_id_present={} model=(unparseable) reasoning_effort=(unparseable) input_items=0 "
      "tools=0",
      ex.path, ex.to_send->size(), turn);
}

// Model names a report may carry as they are: the service's own, a setting of the build.
bool reported_model(std::string_view model) {
#ifdef QUORREL_REPORTED_MODELS
  std::string_view rest = QUORREL_REPORTED_MODELS;
  // Walks a list separated by semicolons and compares whole names. With "a;b" the first pass tests
  // "a" and drops two characters, the second tests "b". The break on the last name is needed: npos
  // plus one wraps to zero, nothing would be removed, and the loop would not end.
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    if (rest.substr(0, semi) == model) return true;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
#endif
  // Without the build setting, only these two placeholders pass, and mint_failed_context reports
  // any other model as "(other)".
  return model == "(missing)" || model == "(unparseable)";
}

// The report context of a retry whose new token could not be minted: closed
// vocabularies only, so that no request text reaches the report.
sentry::JsonMap mint_failed_context(const Exchange& ex, const relay_auth::MintFailure& failure) {
  // These values stand when the body cannot be parsed. A parsed body replaces both, but only with
  // listed words: an effort of "ultra" is reported as "(other)".
  std::string model = "(unparseable)", effort = "(unparseable)";
  if (auto s = responses_request_summary_from_body(*ex.to_send)) {
    model = reported_model(s->model) ? s->model : "(other)";
    static constexpr std::string_view kEfforts[] = {"none", "minimal", "low",       "medium",
                                                    "high", "xhigh",   "(missing)", "(unparseable)"};
    effort = std::find(std::begin(kEfforts), std::end(kEfforts), s->reasoning_effort) != std::end(kEfforts)
                 ? s->reasoning_effort
                 : "(other)";
  }
  // The status and the attempt number are fixed text because forward calls this in one situation
  // only: the first answer was 401, and the single retry could not get a token.
  return {{"diagnostic_schema", "agent_proxy_auth_retry_v2"},
          {"auth_retry_reason", "mint_failed"},
          {"mint_failure", failure.reason},
          {"mint_failure_class", failure.cls == relay_auth::MintClass::transient ? "transient" : "unauthorized"},
          {"initial_upstream_status", "401"},
          {"retry_attempt", "1"},
          {"route", ex.path},
          {"turn_id_present", ex.turn_id.has_value()},
          {"model", model},
          {"reasoning_effort", effort}};
}

awaitable<http::Response> hand_back(Exchange& ex, UpstreamResponse response);

// --- Denial check of an admission interruption ---------------------------------------------

// The body to relay, or none: the context is poisoned and 502 answered.
std::optional<std::string> checked_denial_body(const Exchange& ex, long status, std::string buffer) {
  // Needs a context. The caller ensures this, since it calls only for an interruption and that
  // test includes the context. Every refusal goes through this lambda, so none can leave the
  // context usable after a denial that failed its check.
  auto refuse = [&]() -> std::optional<std::string> {
    ex.context->poison();
    turn_admission::report_protocol_failure("http_denial_invalid", "http");
    return std::nullopt;
  };
  auto body = turn_admission::parse_http_denial_body(buffer);
  if (!body) {
    if (buffer.find("turn_admission") != std::string::npos || buffer.find("\\u") != std::string::npos) return refuse();
    return buffer;
  }
  nlohmann::json& parsed = *body;
  // A denial without a receipt goes back as the bytes received, not as a new dump, so its spacing
  // and key order stay the service's own.
  if (!parsed.contains("turn_admission")) return buffer;
  auto receipt = turn_admission::TreatmentDenialReceipt::from_json(parsed["turn_admission"]);
  // The presence tests must come before the reads below: indexing a missing key of a JSON object
  // adds a null there, and get as a string would then throw.
  if (!receipt || !parsed.contains("error_code") || !parsed.contains("profile") || !parsed.contains("reason")) {
    return refuse();
  }
  // The outer fields and the receipt must tell the same story. Profile and reason have to match
  // word for word, and the receipt must be valid for the HTTP status and the error code that came
  // with it. One mismatch refuses the whole denial.
  if (parsed["profile"].get<std::string>() != turn_admission::as_str(receipt->profile) ||
      parsed["reason"].get<std::string>() != turn_admission::as_str(receipt->reason) ||
      !receipt->valid_for(static_cast<std::uint16_t>(status), parsed["error_code"].get<std::string>())) {
    return refuse();
  }
  // The agent gets the denial without the receipt and the profile; error_code and reason stay.
  // This happens only after all checks, since they read the fields erased here.
  parsed.erase("turn_admission");
  parsed.erase("profile");
  // The outcome of the recording is reported but does not change the answer: a valid denial is
  // relayed either way.
  auto outcome = ex.context->record_denied(*receipt);
  turn_admission::report_record_outcome(*ex.context, outcome, "http_denial_record");
  return parsed.dump();
}

// --- Hand-back ----------------------------------------------------------------------------------

awaitable<http::Response> hand_back(Exchange& ex, UpstreamResponse response) {
  // Takes the service's final answer for the request. It is either streamed on at once or, for the
  // statuses picked out below, first read up to the eager buffer limit, because the turn's stop
  // and the admission context depend on the body's content.
  const long status = response.status;
  // Runs for each answer handed back. The image resend runs the same inspection itself on the
  // refused first answer, which never reaches this function.
  turn_admission::inspect_final_http_admission_header(ex.context ? &*ex.context : nullptr, status, response.headers);
  webp_transport::observe_api_capability(ex.deps->api_base, static_cast<std::uint16_t>(status),
                                         response.header("x-quorrel-relay-image-encoding"));
  auto content_type = response.header("content-type");
  log::info(kLogTarget, "[agent-messages] upstream responses status={} path={} content_type={}", status, ex.path,
            content_type ? fmt::format("Some(\"{}\")", *content_type) : std::string("None"));
  // Besides success, the statuses 402, 409 and 429 are logged above but not reported as upstream
  // errors.
  if ((status < 200 || status > 299) && status != 402 && status != 409 && status != 429) {
    std::string detail = fmt::format("status={} content_type={} path={}", status,
                                     content_type ? std::string(*content_type) : std::string("(none)"), ex.path);
    // The service's answer to any local caller: one report per status and window.
    if (relay_auth::once_per_window("upstream_error_status", std::to_string(status), platform::async::now())) {
      sentry::capture_handled_warning("agent_proxy", "upstream_error_status", detail);
    }
  }
  http::Response head;
  // A status that is not three digits cannot be sent on. Zero, for example, becomes 502.
  head.status = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502;
  for (const auto& h : response.headers) {
    if (should_return_header(h.name) && header_text::value_ok(h.value)) head.header(h.name, h.value);
  }
  bool json = is_json_content_type(content_type);
  // Two reasons to read the body first: a 409 or 429 of a known turn, whose text may hold the
  // turn's stop, and a 400 with a JSON body.
  bool stop_buffering = (ex.turn_id && (status == 409 || status == 429)) || (status == 400 && json);
  // An interruption needs all three: a registered context, a JSON body, and 409 or 503. So a JSON
  // 503 without a context is streamed straight through, while a 429 with a turn id is buffered but
  // does not go through the denial check.
  bool interruption = ex.context && json && (status == 409 || status == 503);
  auto executor = co_await asio::this_coro::executor;
  // May be called once per exchange: it moves the span's recorder into the stream and leaves the
  // span empty, so nothing here can finish it a second time. The chunks passed in are those
  // already taken from the body, and the stream needs them to give the agent the whole answer.
  auto streamed = [&](std::vector<std::string> head_chunks) {
    return response_from_upstream_stream(executor, head, response.body, std::move(head_chunks), ex.turn_id,
                                         status == 200 ? ex.payload_wall_key : std::nullopt, status, ex.auth,
                                         std::exchange(ex.span.rec, std::nullopt), ex.slot);
  };
  if (!stop_buffering && !interruption) co_return streamed({});

  std::string buffer;
  for (;;) {
    // The result has two layers, as with a send: an empty outer one is a revoked key, an empty
    // inner one a failed read. An empty string inside both marks the end of the body.
    auto chunk = co_await ex.auth.guard(response.body->next_chunk());
    if (!chunk) {
      ex.auth.report_identity_changed(RefusalSite{"http_error_body", ex.path, "http"});
      // The denial was cut off before it could be checked, so the context is poisoned, as it is on
      // each other path where an interruption's body stays unverified.
      if (interruption) ex.context->poison();
      co_return finished(ex.span, relay_session_ended_response());
    }
    if (!*chunk) {
      // A 400 whose body breaks off is still worth passing on: the agent gets the real status with
      // the bytes that arrived. For the other buffered statuses a part of a body is not relayed,
      // and the answer is 502.
      if (status == 400) {
        log::warn(kLogTarget, "[agent-messages] upstream 400 body read failed after {} bytes: {}", buffer.size(),
                  chunk->error());
        head.body = std::move(buffer);
        co_return finished(ex.span, std::move(head));
      }
      log::warn(kLogTarget, "[agent-messages] upstream interruption body read failed: {}", chunk->error());
      sentry::capture_handled_error("agent_proxy", "interruption_body_read_failed", chunk->error());
      if (interruption) {
        ex.context->poison();
        turn_admission::report_protocol_failure("http_denial_body_incomplete", "http");
      }
      co_return finished(ex.span, text_response(502, "AI server interruption response failed before completion."));
    }
    std::string& got = **chunk;
    if (got.empty()) break;
    // The buffer is filled exactly to the limit and the rest of the chunk kept apart. With 10
    // bytes of room and a chunk of 25, 10 are appended and 15 are left. The remainder is never
    // empty, because this branch is taken only when the chunk does not fit.
    if (buffer.size() + got.size() > kEagerBufferBytes) {
      std::size_t fits = kEagerBufferBytes - buffer.size();
      buffer.append(got, 0, fits);
      // The turn's stop is looked for in the buffered part alone, since the rest will not be held.
      if (ex.turn_id) record_turn_stop_from_body(*ex.turn_id, buffer);
      if (interruption) {
        // An interruption cannot fall back to streaming: its receipt would reach the agent
        // unchecked. It ends here with the unavailable answer.
        ex.context->poison();
        turn_admission::report_protocol_failure("http_denial_body_oversized", "http");
        co_return finished(ex.span, turn_admission_unavailable_response());
      }
      log::warn(kLogTarget,
                "[agent-messages] upstream interruption body exceeded eager buffer: relaying stream after {} buffered "
                "bytes",
                kEagerBufferBytes);
      // The buffered part goes first, then the remainder of the chunk, then whatever is still
      // unread, so the agent gets each byte once and in order.
      co_return streamed({std::move(buffer), got.substr(fits)});
    }
    buffer += got;
  }
  // Must come before the denial check, which takes the buffer and gives back a body with fields
  // removed.
  if (ex.turn_id) record_turn_stop_from_body(*ex.turn_id, buffer);
  if (interruption) {
    auto checked = checked_denial_body(ex, status, std::move(buffer));
    if (!checked) co_return finished(ex.span, turn_admission_unavailable_response());
    buffer = std::move(*checked);
  }
  log::info(kLogTarget,
            "[agent-messages] upstream interruption body buffered before relay: path={} bytes={} turn_id_present={}",
            ex.path, buffer.size(), ex.turn_id.has_value());
  head.body = std::move(buffer);
  co_return finished(ex.span, std::move(head));
}

// A provider refusal of re-encoded images: one resend of the body as the agent sent it.
awaitable<std::optional<http::Response>> maybe_resend_as_sent(Exchange& ex, UpstreamResponse& response) {
  // An empty result means that this function did not answer and that the response is still whole
  // for hand_back. A resend is considered only if at least one image was really swapped; otherwise
  // the body as sent had no re-encoded image to blame for the 400.
  if (!ex.rewrite || ex.rewrite->swapped == 0 || response.status != 400) co_return std::nullopt;
  auto peeked = co_await peek_invalid_image(std::move(response), ex.auth);
  if (!peeked) {
    ex.auth.report_identity_changed(RefusalSite{"http_webp_rejection_body", ex.path, "http"});
    co_return finished(ex.span, relay_session_ended_response());
  }
  // The peek took the response over and gives back one that can still be read in full. It has to
  // be put back before any return without an answer, or the caller would hand back an emptied
  // response.
  response = std::move(peeked->response);
  if (!peeked->image_refused) co_return std::nullopt;
  // The original can be larger than the service's limit: intake accepts up to the higher ceiling
  // when images may be rewritten, and only the rewritten body had to fit.
  bool resendable = ex.original->size() <= kBodyCeiling;
  log::warn(kLogTarget, "[agent-messages] webp_refused transport=http swapped={} chat_hash={}; {}", ex.rewrite->swapped,
            webp_transport::chat_hash(ex.chat_key),
            resendable ? "resending the original" : "the original is past the sent limit, not resent");
  // From here the first answer is never handed back, so its admission header has to be looked at
  // now.
  turn_admission::inspect_final_http_admission_header(ex.context ? &*ex.context : nullptr, response.status,
                                                      response.headers);
  if (!resendable) {
    // Without a resend there is no proof that the re-encoding caused the refusal, so it is
    // recorded as unproven. The agent is told the size of its own body, not that of the rewritten
    // one.
    webp_transport::record_refusal_unproven(ex.chat_key, true, 400);
    co_return over_ceiling(ex.span, *ex.request, ex.turn_id, kBodyCeiling, ex.original->size());
  }
  // Time has passed since the first send, so the period is read again. A good snapshot may set or
  // clear it. A failed one keeps the earlier value and does not end the request, unlike the
  // snapshot in forward.
  if (ex.context) {
    if (auto snapshot = ex.context->transport_snapshot()) ex.fresh_period = *snapshot;
  }
  auto bearer = co_await ex.auth.bearer();
  if (!bearer) co_return finished(ex.span, mint_failure_response(bearer.error()));
  // The body is the original and the URL is computed anew, since the fresh period may have changed
  // just above.
  auto req = build_responses_request(ex, responses_url(ex), *bearer, ex.original);
  if (auto r = refuse_stale_retained_send(ex.leg, ex.request->headers)) co_return finished(ex.span, std::move(*r));
  if (auto r = refuse_revoked_send(ex.auth, ex.path, "http_webp_resend")) co_return finished(ex.span, std::move(*r));
  auto sent_at = platform::async::now();
  auto sent = co_await guarded_send(ex, std::move(req));
  if (!sent) {
    ex.auth.report_identity_changed(RefusalSite{"http_webp_resend", ex.path, "http"});
    co_return finished(ex.span, relay_session_ended_response());
  }
  if (!*sent) {
    const auto& f = sent->error();
    log::warn(kLogTarget, "[agent-messages] webp resend failed: {}", f.message);
    // The report gets one of three fixed words, while the full failure text stays in the log. The
    // agent then gets a 502, not the 400 that led to the resend.
    std::string_view kind = f.code == core::http::HttpError::Timeout   ? "timeout"
                            : f.code == core::http::HttpError::Connect ? "connect"
                                                                       : "other";
    sentry::capture_handled_warning("agent_proxy", "webp_resend_failed",
                                    fmt::format("transport=http error_kind={}", kind));
    co_return finished(ex.span, text_response(502, kUnreachableText));
  }
  UpstreamResponse resent = std::move(**sent);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::async::now() - sent_at).count();
  log::info(kLogTarget, "[agent-messages] webp_resend transport=http status={} bytes={} ms={}", resent.status,
            ex.original->size(), ms);
  // The same request with the original images was accepted, which shows that the re-encoded ones
  // were the cause. For a root chat the turn's replay size becomes that of the original, the body
  // the service really took; the digests of the swapped images are recorded as refused.
  if (resent.status >= 200 && resent.status <= 299) {
    if (ex.turn_id && turn_admission::is_valid_turn_id(*ex.turn_id) &&
        payload_wall::is_root_chat_request(ex.request->headers)) {
      recorded_turn_request_sizes().with(
          [&](RecordedTurnRequestSizes& t) { t.entry(*ex.turn_id).replay_bytes = ex.original->size(); });
    }
    webp_transport::record_provider_rejection(ex.chat_key, ex.rewrite->digests, "http");
  } else if (resent.status == 400) {
    // A second 400 needs a second look. If the images are refused again, re-encoding was not the
    // cause. If the 400 is about something else, nothing is proven either way. The peek consumes
    // the response here too, hence the assignment after it.
    auto again = co_await peek_invalid_image(std::move(resent), ex.auth);
    if (!again) {
      ex.auth.report_identity_changed(RefusalSite{"http_webp_resend", ex.path, "http"});
      co_return finished(ex.span, relay_session_ended_response());
    }
    resent = std::move(again->response);
    if (again->image_refused) {
      webp_transport::record_png_also_refused(ex.chat_key, "http");
    } else {
      webp_transport::record_refusal_unproven(ex.chat_key, false, 400);
    }
  } else {
    // A status that is neither success nor 400, such as 429 or 500, says nothing about the images,
    // so the refusal stays unproven.
    webp_transport::record_refusal_unproven(ex.chat_key, false, static_cast<std::uint16_t>(resent.status));
  }
  // Goes straight to hand_back and not through after_send, which keeps the resends at one.
  co_return co_await hand_back(ex, std::move(resent));
}

// The way out for every service answer that forward passes on, whether the first one, the retry's,
// or a 401 that could not be retried. The image check comes first because it may replace the
// answer with that of another request.
awaitable<http::Response> after_send(Exchange& ex, UpstreamResponse response) {
  if (auto answered = co_await maybe_resend_as_sent(ex, response)) co_return std::move(*answered);
  co_return co_await hand_back(ex, std::move(response));
}

// --- Upstream request and authorisation retry ---------------------------------------------------------

awaitable<http::Response> forward(Exchange& ex) {
  // Runs one exchange in a fixed order: rewrite, size check, bookkeeping, admission snapshot,
  // token, checks, send. A 401 under a relay key leads to one more send with a new token. Each
  // early return closes the span through finished or over_ceiling; the answers of the service are
  // left to after_send.
  const http::Request& request = *ex.request;
  // Rewrite.
  if (!ex.content_encoding &&
      webp_transport::webp_enabled_for(ex.turn_id, ex.chat_key, ex.deps->api_base, *ex.original)) {
    if (auto rewritten = co_await webp_transport::rewrite_bytes_off_thread(ex.original, ex.turn_id)) {
      // Only the body to send changes. The original is kept for the case where the provider
      // refuses the re-encoded images.
      ex.to_send = rewritten->first;
      ex.rewrite = rewritten->second;
    }
    if (ex.rewrite && ex.rewrite->images > 0) {
      log::info(kLogTarget, "[agent-messages] webp_transport transport={} turn_id={} capability={} {}", "http",
                ex.turn_id.value_or("-"), "advertised", ex.rewrite->log_fields());
      for (std::size_t i = 0; i < ex.rewrite->swapped_images.size(); ++i) {
        const auto& image = ex.rewrite->swapped_images[i];
        log::info(kLogTarget,
                  "[agent-messages] webp_transport_digest transport={} turn_id={} image_index={} png_sha16={} "
                  "webp_sha16={} webp_base64_bytes={}",
                  "http", ex.turn_id.value_or("-"), i, image.png_sha16, image.webp_sha16, image.webp_base64_bytes);
      }
    }
  }
  // Checked after the rewrite, not before. A body that intake let in under the higher ceiling
  // passes if its images shrank enough, and is refused here if they did not or if no rewrite took
  // place.
  if (ex.to_send->size() > kBodyCeiling) {
    co_return over_ceiling(ex.span, request, ex.turn_id, kBodyCeiling, ex.to_send->size());
  }
  auto started = unix_millis();
  log::info(kLogTarget, "[agent-messages] forwarding responses request: path={} body_bytes={} turn_id_present={}",
            ex.path, ex.to_send->size(), ex.turn_id.has_value());
  if (ex.turn_id) {
    // The size counts toward the root figure only for a root chat whose body is not encoded; other
    // requests of the turn record their size without it.
    bool root = !ex.content_encoding && payload_wall::is_root_chat_request(request.headers);
    record_turn_request(*ex.turn_id, ex.to_send->size(),
                        root ? std::optional<std::uint64_t>(ex.to_send->size()) : std::nullopt);
  }
  if (!ex.content_encoding) {
    if (auto key = payload_wall::thread_key_from_headers(request.headers)) {
      auto wall = payload_wall::live_payload_wall(*key);
      // The key is kept only if the wall rests on evidence other than a frame resource limit, its
      // size is known, and this body is smaller than both that size and the fixed small size. With
      // a wall at 900 bytes and a small size of 500, a body of 300 qualifies and one of 600 does
      // not.
      if (wall && wall->evidence != payload_wall::WallEvidence::frame_resource_limit && wall->bytes &&
          ex.to_send->size() < *wall->bytes && ex.to_send->size() < kPayloadWallSmallBytes) {
        ex.payload_wall_key = *key;
      }
    }
  }
  auto summary = request_summary_of(*ex.to_send);
  // A body that does not parse is logged and forwarded all the same; judging it is left to the
  // service. Its image and item attributes on the span are then zero.
  if (!summary.summary) {
    log::warn(kLogTarget, "[agent-messages] request body is not valid JSON ({} bytes)", ex.to_send->size());
  } else {
    log_request_summary_json(summary.top, *summary.summary, *ex.to_send, ex.to_send->size(), "http");
    if (ex.turn_id)
      log_turn_first_request(*ex.turn_id, summary.summary->generate, "http", static_cast<std::uint64_t>(started));
  }
  otel_export::add_attribute_opt(ex.span.ptr(), "req.body_bytes", std::to_string(ex.to_send->size()));
  otel_export::add_attribute_opt(ex.span.ptr(), "req.image_count",
                                 std::to_string(summary.summary ? summary.summary->image_count : 0));
  otel_export::add_attribute_opt(ex.span.ptr(), "req.image_bytes",
                                 std::to_string(summary.summary ? summary.summary->image_bytes : 0));
  otel_export::add_attribute_opt(ex.span.ptr(), "req.largest_item_bytes",
                                 std::to_string(summary.summary ? summary.summary->largest_item_bytes : 0));
  if (ex.context) {
    auto snapshot = ex.context->transport_snapshot();
    // A missing snapshot ends the request before anything is sent. This differs from a snapshot
    // without a period, which is normal and leaves the usual path in use.
    if (!snapshot) {
      turn_admission::report_protocol_failure("transport_snapshot", "http");
      co_return finished(ex.span, turn_admission_unavailable_response());
    }
    ex.fresh_period = *snapshot;
  }
  // Computed after the snapshot and kept for the authorisation retry, so both attempts go to the
  // same path.
  std::string url = responses_url(ex);
  if (ex.span.rec) ex.traceparent = ex.span.rec->traceparent();
  // The last look for a process key in the headers. It comes before a token is fetched and before
  // the outgoing headers are built, so a key found here does not reach the service.
  if (forwards_unrewritten_key(request.headers, "http"))
    co_return finished(ex.span, refusal_response(false, &request.headers));
  auto bearer = co_await ex.auth.bearer();
  if (!bearer) {
    log::warn(kLogTarget, "[agent-messages] no upstream token: reason={} path={}", bearer.error().reason, ex.path);
    co_return finished(ex.span, mint_failure_response(bearer.error()));
  }
  auto req = build_responses_request(ex, url, *bearer, ex.to_send);
  // Both checks come after the wait for the token, during which the process can be bound again or
  // the relay key revoked. Keep them directly before the send: a wait placed in between would make
  // their result stale.
  if (auto r = refuse_stale_retained_send(ex.leg, request.headers)) co_return finished(ex.span, std::move(*r));
  if (auto r = refuse_revoked_send(ex.auth, ex.path, "http_send")) co_return finished(ex.span, std::move(*r));
  auto sent = co_await guarded_send(ex, std::move(req));
  if (!sent) {
    ex.auth.report_identity_changed(RefusalSite{"http_pending_send", ex.path, "http"});
    co_return finished(ex.span, relay_session_ended_response());
  }
  if (!*sent) {
    log::warn(kLogTarget, "[agent-messages] upstream request failed: {}", sent->error().message);
    if (upstream_failure_capture_due()) {
      sentry::capture_handled_error("agent_proxy", "upstream_request_failed", sent->error().message);
    }
    co_return finished(ex.span, text_response(502, kUnreachableText));
  }
  UpstreamResponse first = std::move(**sent);
  // Every status but 401 leaves here, errors included. What follows deals with a refused token
  // only.
  if (first.status != 401) co_return co_await after_send(ex, std::move(first));

  // The service refused the upstream token.
  log::info(kLogTarget, "[agent-messages] services/api refused the upstream token: route={} transport=http relay={}",
            ex.path, ex.auth.is_relay_key());
  ex.span.event("auth_retry");
  std::string summary_line = summary_text(ex);
  // A pass-through bearer is the agent's own, and the relay has no means to renew it. The 401 goes
  // back so that the agent can deal with it.
  if (!ex.auth.is_relay_key()) {
    log::warn(kLogTarget, "[agent-messages] auth_retry_skipped reason=pass_through_bearer {}", summary_line);
    co_return co_await after_send(ex, std::move(first));
  }
  // The token must be rejected before the next one is asked for; in the other order the second
  // call could hand out the refused one again.
  ex.auth.reject(*bearer);
  log::warn(kLogTarget, "[agent-messages] auth_retry_attempted {}", summary_line);
  sentry::capture_handled_warning("agent_proxy", "auth_retry_attempted", summary_line);
  auto retry_bearer = co_await ex.auth.bearer();
  if (!retry_bearer) {
    const auto& failure = retry_bearer.error();
    std::string detail = fmt::format("reason=mint_failed mint_failure={} {}", failure.reason, summary_line);
    log::warn(kLogTarget, "[agent-messages] auth_retry_failed {}", detail);
    const sentry::JsonMap context = mint_failed_context(ex, failure);
    sentry::capture_handled_error_with_context("agent_proxy", "auth_retry_failed", detail, nullptr, &context);
    // A transient failure gets the mint failure answer. Otherwise the service's own 401 is
    // relayed, which is why the first answer must still be held at this point and is released only
    // further down.
    if (failure.cls == relay_auth::MintClass::transient) co_return finished(ex.span, mint_failure_response(failure));
    co_return co_await after_send(ex, std::move(first));
  }
  // The first answer is not relayed: its transfer ends here.
  first.body.reset();
  // Same URL, same body and same fresh period as the first attempt; only the bearer differs.
  auto retry = build_responses_request(ex, url, *retry_bearer, ex.to_send);
  if (auto r = refuse_stale_retained_send(ex.leg, request.headers)) co_return finished(ex.span, std::move(*r));
  if (auto r = refuse_revoked_send(ex.auth, ex.path, "http_retry_send")) co_return finished(ex.span, std::move(*r));
  auto resent = co_await guarded_send(ex, std::move(retry));
  if (!resent) {
    ex.auth.report_identity_changed(RefusalSite{"http_retry_pending_send", ex.path, "http"});
    co_return finished(ex.span, relay_session_ended_response());
  }
  if (!*resent) {
    std::string detail = fmt::format("reason=retry_request_failed error={} {}", resent->error().message, summary_line);
    log::warn(kLogTarget, "[agent-messages] auth_retry_failed {}", detail);
    sentry::capture_handled_error("agent_proxy", "auth_retry_failed", detail);
    co_return finished(ex.span, text_response(502, kUnreachableText));
  }
  UpstreamResponse second = std::move(**resent);
  if (second.status < 200 || second.status > 299) {
    // A second 401 condemns the new token too, and there is no third attempt.
    if (second.status == 401) ex.auth.reject_retry(*retry_bearer);
    // Anything outside 2xx counts as a failed retry in the reports, even a 429 that the new token
    // had no part in. The answer is still relayed like any other.
    std::string detail = fmt::format("reason=retry_upstream_status status={} {}", second.status, summary_line);
    log::warn(kLogTarget, "[agent-messages] auth_retry_failed {}", detail);
    sentry::capture_handled_error("agent_proxy", "auth_retry_failed", detail);
  } else {
    std::string detail = fmt::format("status={} {}", second.status, summary_line);
    log::info(kLogTarget, "[agent-messages] auth_retry_succeeded {}", detail);
    sentry::capture_handled_warning("agent_proxy", "auth_retry_succeeded", detail);
  }
  co_return co_await after_send(ex, std::move(second));
}

// Gives a large body's memory back to the system on the blocking pool:
// unmapping 100 MiB took 10 to 40 ms, and in the handler that came before
// the answer's head went out. Small bodies are freed where they are.
void release_bodies_off_thread(Exchange& ex) {
  // Only the original's size is tested; the body to send goes along whatever its own size. After a
  // hand-off both pointers in the exchange are empty, so this may run only once forward is over
  // and nobody reads them any more.
  if (!ex.original || ex.original->size() < kReleaseOffThreadBytes) return;
  auto runtime = platform::async::Handle::try_current();
  // Without a current runtime nothing is moved, and the bodies are freed together with the
  // exchange.
  if (!runtime) return;
  (void)runtime->spawn_blocking([original = std::move(ex.original), to_send = std::move(ex.to_send)]() mutable {
    // When no image was rewritten, both pointers share one buffer, and it can go only when the
    // second is reset. The lambda is mutable because resetting changes its captures.
    to_send.reset();
    original.reset();
  });
}

// --- Models route ---------------------------------------------------------------------------------------

core::http::Request build_models_request(const http::Request& request, const std::string& url,
                                         const AttemptBearer& bearer) {
  // Unlike the responses request, this copies from a short fixed list and drops every other header
  // of the agent.
  core::http::Request req;
  req.method = "GET";
  req.url = url;
  req.follow_redirects = false;
  req.timeouts = relay_timeouts();
  req.headers.push_back({"authorization", "Bearer " + std::string(bearer.value())});
  // Names are compared without regard to case and sent in lower case. A header that occurs twice
  // is copied twice, and a value outside visible ASCII is sent empty.
  for (const auto& [name, value] : request.headers.items()) {
    for (std::string_view copied :
         {"accept", "user-agent", "openai-beta", "traceparent", "tracestate", "x-request-id"}) {
      if (http::iequals(name, copied))
        req.headers.push_back({std::string(copied), header_text::visible_ascii(value) ? value : std::string()});
    }
  }
  return req;
}

}  // namespace

void RetainedLeg::latch(agent_messages_retained::LatchEvent event) const {
  // The log gets hashes of the key and the turn id, while the bindings need the key itself.
  log::info(agent_messages_retained::kLogTarget,
            "[agent-messages] retained_latch event={} key_hash={} turn_id_hash={} generation={}", event.as_str(),
            payload_wall::hash12(key), payload_wall::hash12(turn_id), generation);
  agent_messages_retained::retained_bindings()->latch(key, event);
}

// Every stale leg, HTTP or WebSocket, ends here: the turn gets its stop and
// the refusal is reported once per process key and stage.
void RetainedLeg::refuse(agent_messages_retained::RefusalStage stage) const {
  const std::string_view code = agent_messages_retained::as_str(stage);
  std::string detail =
      fmt::format("stage={} key_hash={} turn_id_hash={} generation={} bound_generation={}", code,
                  payload_wall::hash12(key), payload_wall::hash12(turn_id), generation, current_generation());
  log::warn(agent_messages_retained::kLogTarget, "[agent-messages] retained_generation_mismatch {}", detail);
  // A stop is recorded only under a well-formed turn id. It is marked retryable, since it was the
  // process binding that changed and not the request that failed.
  if (turn_admission::is_valid_turn_id(turn_id)) {
    recorded_turn_stops().with([&](RecordedTurnStops& t) {
      t.record_unless_verdict(
          turn_id,
          RecordedTurnStop{
              .code = "retained_process_unbound", .reason = valid_turn_stop_reason(code), .retryable = true},
          platform::async::now());
    });
  }
  // The log line and the stop above happen on every refusal; only the report depends on what the
  // bindings answer.
  if (agent_messages_retained::retained_bindings()->refuse(key, stage)) {
    sentry::capture_handled_warning("agent_proxy", "retained_process_generation_mismatch", detail);
  }
}

void RetainedLeg::log_leg_close(std::string_view label) const {
  log::info(agent_messages_retained::kLogTarget,
            "[agent-messages] retained_leg_close reason={} key_hash={} turn_id_hash={} generation={}", label,
            payload_wall::hash12(key), payload_wall::hash12(turn_id), generation);
}

awaitable<void> RetainedLeg::ended() const {
  // Completes when the process is bound to another generation, and at once if there is no cell.
  // The loop is needed because a wake-up alone proves nothing: a leg of generation 4 woken while
  // the cell still says 4 waits again, and ends when it says 5.
  if (!cell) co_return;
  for (;;) {
    // Registered before the check, so a change between the two still wakes it.
    auto changed = cell->changed();
    if (cell->bound_generation() != generation) co_return;
    co_await changed.wait();
  }
}

bool forwards_unrewritten_key(const http::Headers& headers, std::string_view transport) {
  auto key = process_key_in(headers);
  // No key is the normal case and has no side effects. A key found here is more than a failed
  // test: it is logged, reported and trips the bindings before true is returned, so call this only
  // where a request is about to be forwarded.
  if (!key) return false;
  std::string detail = fmt::format("transport={} key_hash={}", transport, payload_wall::hash12(*key));
  log::error(agent_messages_retained::kLogTarget, "[agent-messages] retained_unrewritten_key {}", detail);
  sentry::capture_handled_error("agent_proxy", "retained_process_unrewritten_key", detail);
  agent_messages_retained::retained_bindings()->auto_trip();
  return true;
}

// What reading the models body ended on besides its bytes: the relay key's
// revocation, or the transport's failure text.
struct ModelsBodyEnd {
  // The body reader knows only one kind of failure, so the reason is kept here beside it. The
  // chunk source writes it and handle_models_request reads it once the reading is over.
  bool revoked = false;
  std::string failure;
};

awaitable<std::expected<std::string, core::http::Failure>> next_models_chunk(const UpstreamAuth& auth,
                                                                             UpstreamBody& body, ModelsBodyEnd& end) {
  // Flattens the two layers, revocation and read failure, into the single failure that the reader
  // accepts. The text of the Aborted failure is not what the caller goes by; the revoked flag is.
  auto chunk = co_await auth.guard(body.next_chunk());
  if (!chunk) {
    end.revoked = true;
    co_return std::unexpected(core::http::Failure{core::http::HttpError::Aborted, "relay key revoked"});
  }
  if (!*chunk) {
    end.failure = chunk->error();
    co_return std::unexpected(core::http::Failure{core::http::HttpError::Receive, chunk->error()});
  }
  co_return std::move(**chunk);
}

awaitable<http::Response> handle_models_request(const http::Request& request, const RelayDeps& deps,
                                                const UpstreamAuth& auth) {
  auto client = deps.client ? deps.client : auth::http_client();
  // The target is used whole, so a query string reaches the service; an empty one falls back to
  // the plain path.
  std::string_view target = request.target.empty() ? std::string_view("/v1/models") : request.target;
  log::info(kLogTarget, "[agent-messages] forwarding models request: path={} has_token=true", target);
  std::string url = trimmed_base(deps.api_base) + std::string(target);
  auto bearer = co_await auth.bearer();
  if (!bearer) {
    // An unauthorized mint means the relay session is over and the agent is told so. A transient
    // one is answered as a failed request.
    if (bearer.error().cls == relay_auth::MintClass::unauthorized) co_return relay_session_ended_response();
    co_return text_response(502, kModelsRequestFailed);
  }
  if (auto r = refuse_revoked_send(auth, "/v1/models", "models_send")) co_return std::move(*r);
  auto sent = co_await auth.guard(send_upstream(client, build_models_request(request, url, *bearer),
                                                core::http::BodyLimit::kept(kModelsBodyLimit)));
  if (!sent) {
    auth.report_identity_changed(RefusalSite{"models_pending_send", "/v1/models", "http"});
    co_return relay_session_ended_response();
  }
  if (!*sent) {
    log::warn(kLogTarget, "[agent-messages] upstream models request failed: {}", sent->error().message);
    sentry::capture_handled_error("agent_proxy", "models_request_failed", sent->error().message);
    co_return text_response(502, kModelsRequestFailed);
  }
  UpstreamResponse response = std::move(**sent);
  // As on the responses route, only a relay key can be renewed. A pass-through token's 401 falls
  // through and is relayed.
  if (response.status == 401 && auth.is_relay_key()) {
    auth.reject(*bearer);
    auto again = co_await auth.bearer();
    if (!again) {
      log::warn(kLogTarget, "[agent-messages] models_auth_retry_failed reason={}", again.error().reason);
      sentry::capture_handled_warning("agent_proxy", "models_auth_retry_failed",
                                      fmt::format("reason={}", again.error().reason));
      // Only a transient failure is answered here. With an unauthorized one the first response is
      // still in place, and the code below relays its 401 and body.
      if (again.error().cls == relay_auth::MintClass::transient) co_return text_response(502, kModelsRequestFailed);
    } else if (auto r = refuse_revoked_send(auth, "/v1/models", "models_retry_send")) {
      co_return relay_session_ended_response();
    } else {
      auto retried = co_await auth.guard(send_upstream(client, build_models_request(request, url, *again),
                                                       core::http::BodyLimit::kept(kModelsBodyLimit)));
      if (!retried) {
        auth.report_identity_changed(RefusalSite{"models_retry_pending_send", "/v1/models", "http"});
        co_return relay_session_ended_response();
      }
      if (!*retried) {
        log::warn(kLogTarget, "[agent-messages] models_auth_retry_failed reason={}", "retry_request_failed");
        sentry::capture_handled_warning("agent_proxy", "models_auth_retry_failed", "reason=retry_request_failed");
        co_return text_response(502, kModelsRequestFailed);
      }
      // Replaces the first answer, so everything below, from the headers to the body, works on the
      // retried one. A second 401 is noted and relayed without another attempt.
      response = std::move(**retried);
      log::info(kLogTarget, "[agent-messages] models_auth_retry status={}", response.status);
      if (response.status == 401) auth.reject_retry(*again);
    }
  }
  webp_transport::observe_api_capability(deps.api_base, static_cast<std::uint16_t>(response.status),
                                         response.header("x-quorrel-relay-image-encoding"));
  auto content_type = response.header("content-type");
  log::info(kLogTarget, "[agent-messages] upstream models status={} path={} content_type={}", response.status, target,
            content_type ? fmt::format("Some(\"{}\")", *content_type) : std::string("None"));
  http::Response answer;
  answer.status = response.status >= 100 && response.status <= 999 ? static_cast<unsigned>(response.status) : 502;
  for (const auto& h : response.headers) {
    if (should_return_header(h.name) && header_text::value_ok(h.value)) answer.header(h.name, h.value);
  }
  ModelsBodyEnd end;
  // The closure holds its own share of the body, because next_models_chunk only borrows it. The
  // end record is captured by reference and has to live until the reading is finished.
  media_route::ChunkSource next = [&auth, &end, upstream = response.body]() {
    return next_models_chunk(auth, *upstream, end);
  };
  auto reading = media_route::read_bounded_body(media_route::declared_length(response.header("content-length")),
                                                std::move(next), std::nullopt, kModelsBodyLimit);
  auto read = co_await std::move(reading);
  // Must be tested before the read result: a revocation also shows up there as a failed read and
  // would otherwise be answered with 502 in place of the ended session.
  if (end.revoked) {
    auth.report_identity_changed(RefusalSite{"models_body", "/v1/models", "http"});
    co_return relay_session_ended_response();
  }
  // The limit is named only if the reader stopped for size and the transport gave no text of its
  // own; the line then reads "response body above 8388608 bytes". In every other case the
  // transport's text is used.
  if (!read) {
    // The transfer fails past the limit as well: both name it.
    const std::string why = read.error().kind == media_route::BodyReadKind::too_large && end.failure.empty()
                                ? fmt::format("response body above {} bytes", kModelsBodyLimit)
                                : end.failure;
    log::warn(kLogTarget, "[agent-messages] upstream models body read failed: {}", why);
    sentry::capture_handled_error("agent_proxy", "models_body_read_failed", why);
    co_return text_response(502, kModelsResponseFailed);
  }
  // The answer is sent only after the whole list was read, so a body that breaks off gives a clean
  // 502 and not half a list under a 200.
  std::string body = std::move(*read);
  log::info(kLogTarget, "[agent-messages] upstream models body relayed: path={} bytes={}", target, body.size());
  answer.body = std::move(body);
  co_return answer;
}

// --- Intake ---------------------------------------------------------------------------------------------------

std::optional<bool> registered_context(const std::string& turn_id) {
  // True if the map holds the turn, false if not. Intake tells both apart from an empty lookup
  // result, which it takes as a registry that could not answer.
  return turn_admission::registry().with(
      [&](turn_admission::TurnAdmissionRegistry::Map& m) { return m.contains(turn_id); });
}

// Takes a request through its gates, from the cheap ones to the costly ones: token, relay key,
// process binding, route, slot, admission, and only then the body. Refusals come back as ordinary
// responses; the error string is used in one case alone, when the agent's body cannot be read.
awaitable<std::expected<http::Response, std::string>> handle_with_api_base_url_and_context_lookup(
    http::Request& request, const RelayDeps& deps) {
  const std::string path(request.path());
  const http::Headers* headers = &request.headers;
  const bool upgrade = is_websocket_upgrade(*headers);
  auto token = presented_token(*headers);
  if (!token) {
    // Any local caller can send these without end: the refused requests' ten a minute.
    refused_requests::log_line(
        log::Level::warn, kLogTarget,
        fmt::format("[agent-messages] rejecting request with missing/invalid scoped token: method={} path={}",
                    request.method, path));
    co_return text_response(401, kMissingToken);
  }
  // Tells only whether the credentials and the turn id are present, not what they contain.
  log::info(
      kLogTarget,
      "[agent-messages] inbound request: method={} path={} content_length={} has_x_api_key={} has_authorization={} "
      "turn_id_present={}",
      request.method, path, headers->get("content-length").value_or("(none)"), headers->get("x-api-key").has_value(),
      headers->get("authorization").has_value(), headers->get("x-quorrel-turn-id").has_value());

  // Relay key or pass-through.
  std::optional<UpstreamAuth> auth;
  // The part before the first dot decides the kind of token: "abc.def" gives "abc", and a token
  // without a dot is compared whole. One that carries the relay key's segment but fails its check
  // is refused below and never tried as a pass-through token.
  std::string_view first_segment = std::string_view(*token).substr(0, token->find('.'));
  if (first_segment == relay_auth::relay_key_header_segment()) {
    // Starts as a rejection, so a relay key is refused when no relay upstream is set up to check
    // it.
    std::expected<RelayGrant, relay_auth::KeyRejection> grant = std::unexpected(relay_auth::KeyRejection{});
    if (deps.relay_upstream && deps.relay_upstream->auth) {
      auto broker = deps.relay_upstream->auth;
      auto digest = relay_auth::sha256(*token);
      // The check and the note of a refusal happen within one access to the state. Keys are looked
      // up by digest, and the grant keeps that digest, not the presented key.
      grant = broker->with_state([&](relay_auth::State& state) -> std::expected<RelayGrant, relay_auth::KeyRejection> {
        auto checked = state.check(digest);
        if (checked) return RelayGrant{(*checked)->identity, (*checked)->token, digest};
        state.note_refusal(digest, broker->now().instant);
        return std::unexpected(checked.error());
      });
    }
    if (!grant) {
      std::string_view kind = relay_auth::as_str(grant.error().kind);
      relay_auth::report_refusal(
          "relay_key_rejected", kind, "relay key rejected",
          fmt::format("reason={} route={} transport={}", kind, path, upgrade ? "websocket" : "http"),
          std::unexpected(grant.error()), platform::async::now());
      co_return relay_session_ended_response();
    }
    auth = UpstreamAuth::relay_key(std::move(*grant), *deps.relay_upstream);
  } else {
    auth = UpstreamAuth::pass_through(*token);
  }

  // Retained process.
  std::optional<RetainedLeg> leg;
  // A models request belongs to no turn, so a process key in it is not resolved and needs no
  // binding.
  bool models = request.method == "GET" && path == "/v1/models";
  if (auto key = process_key_in(*headers); key && !models) {
    auto bindings = agent_messages_retained::retained_bindings();
    std::optional<std::string> bound;
    std::shared_ptr<agent_messages_retained::BoundGeneration> cell;
    std::uint64_t generation = 0;
    // More than one turn id header is ambiguous. The lookup is skipped and the request is refused
    // below as unbound.
    if (headers->get_all("x-quorrel-turn-id").size() <= 1) {
      if (auto found = bindings->cell(*key)) {
        cell = *found;
        // The turn id and the generation are copied under one lock, so they come from the same
        // binding. Read apart, a new binding in between could pair an old turn with a new
        // generation, and the staleness checks would then compare the wrong number.
        auto lock = cell->lock_guard();
        const auto& binding = cell->binding();
        if (binding.turn_id && header_text::visible_ascii(*binding.turn_id)) {
          bound = binding.turn_id;
          generation = binding.generation;
        }
      }
    }
    std::string transport = upgrade ? "ws" : "http";
    // Covers all ways to have no usable turn: an unknown key, a repeated header, a binding without
    // a turn, and a bound id that cannot stand in a header.
    if (!bound) {
      std::string detail = fmt::format("stage=unbound transport={} key_hash={}", transport, payload_wall::hash12(*key));
      // Any local caller can make this happen: the refused requests' lines, one report per window.
      refused_requests::log_line(log::Level::warn, agent_messages_retained::kLogTarget,
                                 fmt::format("[agent-messages] retained_unbound_request {}", detail));
      if (bindings->refuse(*key, agent_messages_retained::RefusalStage::unbound) &&
          relay_auth::once_per_window("retained_process_unbound_request", "unbound", platform::async::now())) {
        sentry::capture_handled_warning("agent_proxy", "retained_process_unbound_request", detail);
      }
      co_return refusal_response(upgrade, nullptr);
    }
    http::Headers stamped;
    // Only the turn id header changes, from the process key to the bound turn; the other headers
    // keep their order and values. The turn id is read from the request after this step, so the
    // rest of the route sees the real turn.
    for (const auto& [name, value] : headers->items()) {
      stamped.add(name, http::iequals(name, "x-quorrel-turn-id") ? *bound : value);
    }
    request.headers = std::move(stamped);
    log::info(kLogTarget, "[agent-messages] retained_stamp transport={} key_hash={} turn_id_hash={} generation={}",
              transport, payload_wall::hash12(*key), payload_wall::hash12(*bound), generation);
    leg = RetainedLeg{*key, cell, generation, *bound};
  }
  auto turn_id = turn_id_from_headers(request.headers);

  // Route choice.
  bool websocket = request.method == "GET" && path == "/v1/responses" && upgrade;
  bool post = request.method == "POST" && path == "/v1/responses";
  // A GET of the responses path without an upgrade is none of the three and gets 404.
  if (!models && !websocket && !post) co_return text_response(404, "not found");
  std::shared_ptr<const void> slot;
  // Taken before the body is read, so a request refused as busy costs no buffer. A WebSocket leg
  // takes no slot here.
  if (models || post) {
    slot = take_relay_slot();
    if (!slot) {
      refused_requests::log_line(
          log::Level::warn, kLogTarget,
          fmt::format("[agent-messages] refusing a relay request past {} in flight: method={} path={}",
                      kRelayRequestsInFlight, request.method, path));
      co_return relay_busy_response();
    }
  }
  if (models) {
    // The slot stays in this frame until the models answer is complete; if the agent leaves, the
    // upstream request is given up.
    auto answer = co_await http::unless_peer_left(request, "its upstream models request was cancelled",
                                                  handle_models_request(request, deps, *auth));
    if (!answer) co_return http::peer_left_response();
    co_return std::move(*answer);
  }

  // Only a relay key requires a turn. A pass-through request without one goes on, with no context,
  // span or turn records.
  if (auth->is_relay_key() && !turn_id) {
    log::warn(kLogTarget, "[agent-messages] relay key without a turn id refused: path={} websocket={}", path,
              websocket);
    co_return text_response(400,
                            "Missing x-quorrel-turn-id: relay-authenticated Responses calls must belong to a turn.");
  }
  std::optional<RegisteredTurnContext> context;
  if (turn_id) {
    // Three outcomes: no result means the registry failed, and the request is refused; false means
    // the turn is not registered, and the request goes on without a context; true gives it one.
    auto registered = deps.lookup(*turn_id);
    if (!registered) {
      turn_admission::report_protocol_failure("registry_lookup", websocket ? "ws" : "http");
      if (leg) {
        using Kind = agent_messages_retained::LatchEvent::Kind;
        // The leg is told of the attempt even though it ends here, under the kind that fits its
        // transport.
        leg->latch({websocket ? Kind::relay_non_101 : Kind::http_post, std::nullopt});
      }
      co_return turn_admission_unavailable_response();
    }
    if (*registered) context.emplace(*turn_id);
  }
  if (websocket) {
    log::info(kLogTarget,
              "[agent-messages] responses websocket requested; relaying to services/api (turn_id_present={})",
              turn_id.has_value());
    agent_messages_ws::WsLegInput input{
        .api_base = deps.api_base, .auth = auth, .turn_id = turn_id, .context = context, .leg = leg};
    auto answer =
        co_await http::unless_peer_left(request, "its upstream WebSocket handshake was cancelled",
                                        agent_messages_ws::handle_responses_websocket(request, std::move(input)));
    if (!answer) co_return http::peer_left_response();
    co_return std::move(*answer);
  }

  Exchange ex{.request = &request, .deps = &deps, .auth = *auth};
  // From here the exchange owns the slot and can share it with a relayed stream, which may outlast
  // this function.
  ex.slot = std::move(slot);
  ex.client = deps.client ? deps.client : auth::http_client();
  ex.leg = leg;
  ex.turn_id = turn_id;
  ex.context = context;
  ex.path = path;
  if (leg) {
    leg->latch(
        {agent_messages_retained::LatchEvent::Kind::http_post, payload_wall::thread_key_from_headers(request.headers)});
  }
  if (turn_id) {
    if (auto trace = otel_export::lookup(*turn_id)) {
      ex.span.rec = ProxySpanRecorder::start_named(*trace, deps.api_base, "app.proxy /v1/responses");
    }
    // A summary of an earlier WebSocket leg of the same turn means the agent has changed
    // transport. It is logged and reported, with no effect on how the request is handled.
    if (auto summary = consume_ws_relay_summary(*turn_id)) {
      auto now = unix_millis();
      // Held at zero if the clock has stepped back: an end at 1000 and a now of 990 give 0 and not
      // a wrapped difference.
      auto gap = now > summary->ended_at ? now - summary->ended_at : 0;
      ex.span.event("transport_fallback");
      std::string detail = fmt::format(
          "diagnostic_schema=app_proxy_transport_v1 turn_id={} prev_ws_outcome={} prev_ws_close_code_rarur={} "
          "prev_ws_close_code_api={} prev_ws_frames_down={} gap_ms={}",
          *turn_id, summary->outcome, format_optional(summary->close_code_rarur),
          format_optional(summary->close_code_api), summary->frames_down, static_cast<std::uint64_t>(gap));
      log::info(kLogTarget, "[agent-messages] transport_fallback {}", detail);
      sentry::capture_handled_warning("agent_proxy", "agent transport fell back from websocket to http", detail);
    }
  }
  ex.chat_key = webp_chat_key(request.headers);
  ex.content_encoding = request.headers.get("content-encoding").has_value();
  // The higher ceiling is for bodies that a rewrite may still shrink, which rules out an encoded
  // one. It is a provisional pass: forward measures the body to be sent against the lower ceiling.
  std::uint64_t ceiling = !ex.content_encoding && webp_transport::webp_enabled(turn_id, ex.chat_key, deps.api_base)
                              ? kWebpBodyCeiling
                              : kBodyCeiling;

  // The body, raced against revocation. A declared length within the
  // ceiling is reserved at once: growing by doubling copied a large body
  // several times and held the old and the new buffer at once; pages the
  // body never fills are never touched.
  std::string body;
  if (auto declared = request.headers.get("content-length")) {
    // The whole header must be a number, so "12x" is not accepted. A bad or too large value only
    // loses the reservation; it is the loop below, counting real bytes, that refuses a body.
    std::uint64_t length = 0;
    auto [end, err] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (err == std::errc() && end == declared->data() + declared->size() && length <= ceiling) {
      body.reserve(static_cast<std::size_t>(length));
    }
  }
  // With a ceiling of 100 and 98 bytes held, the room is 3; with 100 held it is 1. The body
  // therefore stops at 101 at the most. The inner minimum keeps the unsigned subtraction from
  // wrapping.
  for (;;) {
    // One byte past the ceiling is enough to refuse the body.
    const std::size_t room = static_cast<std::size_t>(ceiling - std::min<std::uint64_t>(ceiling, body.size())) + 1;
    // Three results in one: empty outside for a revoked key, empty inside for a failed read, and
    // otherwise the count of bytes added, where zero means the end.
    auto got = co_await ex.auth.guard(request.body->append_to(body, room));
    if (!got) {
      ex.auth.report_identity_changed(RefusalSite{"http_request_body", path, "http"});
      co_return finished(ex.span, relay_session_ended_response());
    }
    if (!*got) co_return std::unexpected(got->error());
    if (**got == 0) break;
    if (body.size() > ceiling) {
      // The true size is unknown, since reading stopped early, so the answer names the smallest
      // size that is too large.
      co_return over_ceiling(ex.span, request, turn_id, ceiling, ceiling + 1);
    }
  }
  if (body.empty()) {
    log::warn(kLogTarget, "[agent-messages] rejecting empty responses body: path={}", path);
    co_return finished(ex.span, text_response(400, "empty body"));
  }
  ex.original = std::make_shared<const std::string>(std::move(body));
  // Both names share one buffer from the start; forward separates them only if it rewrites images.
  ex.to_send = ex.original;
  // Everything the request waits for from here on (a token, the rewrite, the
  // service's answer head, an error body) ends when its agent leaves.
  auto answer = co_await http::unless_peer_left(request, "its upstream request was cancelled", forward(ex));
  // By now forward has returned or been cancelled and needs the bodies no more. Code added after
  // this line must not read them, as the pointers may be empty.
  release_bodies_off_thread(ex);
  // A cancelled forward did not close the span, so it is closed here with the status of the
  // peer-left answer.
  if (!answer) co_return finished(ex.span, http::peer_left_response());
  co_return std::move(*answer);
}

awaitable<std::expected<http::Response, std::string>> handle_with_relay(
    http::Request& request, std::shared_ptr<const RelayUpstream> relay_upstream,
    std::shared_ptr<core::http::Client> client) {
  // The base URL is resolved anew for each request. The dependencies live in this frame and are
  // lent to the handler by reference, so the call has to be awaited here and not started on its
  // own.
  RelayDeps deps{
      .api_base = resolved_api_base_url(), .relay_upstream = std::move(relay_upstream), .client = std::move(client)};
  co_return co_await handle_with_api_base_url_and_context_lookup(request, deps);
}

}  // namespace app_lib::core::server::agent_messages_route
