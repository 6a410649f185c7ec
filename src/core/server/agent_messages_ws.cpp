// The WebSocket leg's handshake: every refusal is an HTTP answer to the agent,
// 426 where the agent should repeat the request over HTTP.
#include "src/core/server/agent_messages_ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/agent_messages_ws_internal.h"
#include "src/core/server/chat_binding.h"
#include "src/core/server/header_text.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/webp_transport.h"

namespace app_lib::core::server::agent_messages_ws {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace sentry = logging::sentry_init;
using agent_messages_retained::LatchEvent;
using agent_messages_retained::RefusalStage;
using agent_messages_route::kLogTarget;
using agent_messages_route::RefusalSite;
using agent_messages_route::RetainedLeg;
using agent_messages_route::UpstreamAuth;
using asio::awaitable;
using otel_export::ProxySpanRecorder;

namespace {

using LatchKind = LatchEvent::Kind;

// Hands the connection the server takes over after the 101 to the relay task.
class PendingUpgradeHandler final : public http::UpgradeHandler {
 public:
  explicit PendingUpgradeHandler(pa::OneshotSender<Upgraded> tx) : tx_(std::move(tx)) {}
  awaitable<void> run(asio::ip::tcp::socket socket, std::string already_read) override {
    auto sent = tx_.send(Upgraded{std::move(socket), std::move(already_read)});
    (void)sent;  // a relay task that is gone drops the connection with the value
    co_return;
  }

 private:
  pa::OneshotSender<Upgraded> tx_;
};

enum class GuardEnd { value, leg_ended, deadline, revoked };

template <typename T>
struct Guarded {
  GuardEnd end = GuardEnd::value;
  std::optional<T> value;
};

awaitable<void> leg_end_or_never(const std::optional<RetainedLeg>& leg) {
  if (leg) {
    co_await leg->ended();
  } else {
    co_await forever();
  }
}

awaitable<void> revoked_or_never(const std::optional<UpstreamAuth>& auth) {
  if (auth) {
    co_await auth->revoked();
  } else {
    co_await forever();
  }
}

awaitable<void> deadline_or_never(std::optional<pa::TimePoint> deadline) {
  if (deadline) {
    co_await pa::sleep_until(*deadline);
  } else {
    co_await forever();
  }
}

// The guarded wait: the retained leg's end, then revocation, then the value,
// then the deadline; a leg end or revocation seen at the same time wins.
template <typename T>
awaitable<Guarded<T>> under_auth_retry_guards(awaitable<T> inner, std::optional<pa::TimePoint> deadline,
                                              const std::optional<UpstreamAuth>& auth,
                                              const std::optional<RetainedLeg>& leg) {
  auto value_or_deadline = pa::race(std::move(inner), deadline_or_never(deadline));
  auto revoked_first = pa::race(revoked_or_never(auth), std::move(value_or_deadline));
  auto raced = co_await pa::race(leg_end_or_never(leg), std::move(revoked_first));
  if (leg && leg->current_generation() != leg->generation) co_return Guarded<T>{GuardEnd::leg_ended, std::nullopt};
  if (raced.index() == 0) co_return Guarded<T>{GuardEnd::leg_ended, std::nullopt};
  auto& second = std::get<1>(raced);
  if (second.index() == 0) co_return Guarded<T>{GuardEnd::revoked, std::nullopt};
  auto& third = std::get<1>(second);
  if (third.index() == 1) co_return Guarded<T>{GuardEnd::deadline, std::nullopt};
  co_return Guarded<T>{GuardEnd::value, std::move(std::get<0>(third))};
}

void log_handshake_auth_retry(std::string_view outcome, std::string_view reason,
                              const std::optional<std::string>& turn_id, bool retained) {
  log::info(
      kLogTarget,
      "[agent-messages] handshake_auth_retry outcome={} reason={} route=/v1/responses transport=websocket retained={} "
      "diagnostic_schema=app_proxy_transport_v1 turn_id={}",
      outcome, reason, retained, turn_id.value_or("-"));
  logging::sentry::Breadcrumb crumb;
  crumb.category = "agent_proxy.handshake_auth_retry";
  crumb.level = logging::sentry::Level::Info;
  crumb.data = {{"outcome", outcome},       {"reason", reason},     {"route", "/v1/responses"},
                {"transport", "websocket"}, {"retained", retained}, {"turn_id_present", turn_id.has_value()}};
  logging::sentry::add_breadcrumb(std::move(crumb));
}

struct Handshake {
  const http::Request* request = nullptr;
  WsLegInput in;
  std::shared_ptr<ProxySpanRecorder> span;

  void latch(LatchKind kind, std::optional<std::string> thread_key = std::nullopt) const {
    if (in.leg) in.leg->latch(LatchEvent{kind, std::move(thread_key)});
  }
  void finish_span(unsigned status) const { otel_export::finish_opt(span.get(), static_cast<std::uint16_t>(status)); }

  http::Response fallback() const {
    latch(LatchKind::relay_426);
    finish_span(426);
    return agent_messages_route::responses_websocket_upgrade_required_response();
  }

  // A missing or refused upstream token.
  http::Response refuse_without_token(bool refused, std::string_view reason) const {
    if (refused) {
      latch(LatchKind::relay_non_101);
      finish_span(401);
      return relay_upstream_status(401);
    }
    sentry::capture_handled_warning(
        "agent_proxy", "responses_websocket_upstream_unreachable",
        fmt::format("route=/v1/responses transport=websocket status=426 reason={}", reason));
    latch(LatchKind::relay_426);
    finish_span(426);
    return agent_messages_route::responses_websocket_upgrade_required_response();
  }

  http::Response abandon_for_ended_leg() const {
    if (in.leg) {
      in.leg->refuse(RefusalStage::handshake);
      in.leg->log_leg_close("handshake_abandoned");
    }
    finish_span(503);
    return agent_messages_route::refusal_response(/*upgrade=*/true, nullptr);
  }
};

std::string format_period(const turn_admission::Period& p) {
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

void set_header(std::vector<core::http::Header>& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const core::http::Header& h) { return http::iequals(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::expected<UpstreamRequest, std::string> build_upstream_request(const http::Request& request, const WsLegInput& in,
                                                                   bool admission,
                                                                   const std::optional<turn_admission::Period>& fresh,
                                                                   std::string_view token,
                                                                   const std::optional<std::string>& traceparent) {
  auto url = upstream_ws_url(in.api_base, admission && fresh.has_value(), request.target);
  if (!url) return std::unexpected(url.error());
  auto parsed = boost::urls::parse_uri(*url);
  if (!parsed || parsed->encoded_host().empty()) return std::unexpected(std::string("upstream ws url has no host"));
  std::string host(parsed->encoded_host_and_port());
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  UpstreamRequest out;
  out.url = *url;
  out.headers = {{"Host", host},
                 {"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", ws_codec::fresh_client_key()}};
  std::string bearer = "Bearer " + std::string(token);
  if (header_text::value_ok(bearer)) out.headers.push_back({"authorization", std::move(bearer)});
  const http::Headers& h = request.headers;
  for (auto& [name, value] : agent_messages_route::forwarded_request_headers(h)) {
    if (header_text::value_ok(value)) out.headers.push_back({std::move(name), std::move(value)});
  }
  set_header(out.headers, "x-quorrel-payload-fallback", "v1");
  set_header(out.headers, "x-quorrel-upload-keepalive", "v1");
  if (admission) {
    set_header(out.headers, "x-quorrel-turn-admission-protocol", "1");
    if (fresh) set_header(out.headers, "x-quorrel-turn-admission-fresh-period", format_period(*fresh));
  }
  if (traceparent) set_header(out.headers, "traceparent", *traceparent);
  if (auto binding = chat_binding::chat_binding_for_request(h, /*websocket=*/true)) {
    set_header(out.headers, "x-quorrel-chat-binding", *binding);
  }
  return out;
}

// Step 4: a thread whose payloads are known to be too large for this path.
std::optional<http::Response> payload_wall_fallback(const Handshake& hs, const std::optional<std::string>& thread_key) {
  if (!thread_key) return std::nullopt;
  auto wall = payload_wall::live_payload_wall(*thread_key);
  if (!wall) return std::nullopt;
  const auto& turn_id = hs.in.turn_id;
  std::string scope = turn_id && wall->turn_id == turn_id ? "turn" : "thread";
  std::string bucket(payload_wall::size_bucket(wall->bytes));
  if (turn_id && turn_admission::is_valid_turn_id(*turn_id)) {
    if (scope == "turn") {
      agent_messages_route::recorded_turn_stops().with([&](agent_messages_route::RecordedTurnStops& stops) {
        const auto& items = stops.table().items();
        auto it = items.find(*turn_id);
        if (it != items.end() && it->second.stop.code == "payload_too_large" &&
            it->second.stop.reason != std::optional<std::string>("http_body_limit")) {
          stops.take(*turn_id, pa::now());
        }
      });
    }
    agent_messages_route::record_turn_transport_notice(
        *turn_id, agent_messages_route::TurnTransportNotice{
                      .kind = "payload_http_fallback", .scope = scope, .size_bucket = bucket});
  }
  std::string detail = fmt::format(
      "route=/v1/responses transport=ws->http stage=handshake status=426 scope={} size_bucket={} wall_evidence={} "
      "thread_hash={}",
      scope, bucket, payload_wall::evidence_code(wall->evidence), payload_wall::hash12(*thread_key));
  bool first = payload_wall::payload_walls()
                   .with([&](payload_wall::PayloadWalls& walls) {
                     auto* w = walls.find(*thread_key);
                     if (!w || w->fallback_reported) return false;
                     w->fallback_reported = true;
                     return true;
                   })
                   .value_or(false);
  if (first) {
    log::warn(kLogTarget, "[agent-messages-ws] payload_wall_http_fallback {}", detail);
    sentry::capture_handled_warning("agent_proxy", "payload_wall_http_fallback", detail);
  } else {
    log::info(kLogTarget, "[agent-messages-ws] payload_wall_http_fallback {}", detail);
  }
  hs.latch(LatchKind::payload_wall_fallback, thread_key);
  hs.finish_span(426);
  return agent_messages_route::responses_websocket_upgrade_required_response();
}

// Closes a connection the agent will not get, within `limit`.
awaitable<void> close_unused(const ApiConnection& api, ws_codec::CloseFrame frame, pa::Duration limit) {
  auto closing = send_close(api.socket, std::move(frame));
  auto bounded = co_await pa::with_timeout(limit, std::move(closing));
  if (!bounded) api.socket->abort();
}

}  // namespace

http::Response relay_upstream_status(unsigned status) {
  if (status == 426) return agent_messages_route::responses_websocket_upgrade_required_response();
  unsigned shown = status >= 100 && status <= 999 ? status : 502;
  return agent_messages_route::text_response(shown, "api websocket handshake rejected");
}

awaitable<http::Response> handle_responses_websocket(const http::Request& request, WsLegInput input) {
  Handshake hs{.request = &request, .in = std::move(input)};
  const WsLegInput& in = hs.in;
  const http::Headers& headers = request.headers;
  if (!in.attempt) hs.in.attempt = connect_counted;

  // 1. The agent's key.
  auto key = headers.get("sec-websocket-key");
  if (!key || !header_text::value_ok(*key)) {
    log::warn(kLogTarget, "[agent-messages] websocket upgrade missing Sec-WebSocket-Key; 426 fallback");
    co_return hs.fallback();
  }
  const std::string accept = ws_codec::accept_key(*key);

  // 2. Span.
  std::optional<std::string> traceparent;
  if (in.turn_id) {
    if (auto trace = otel_export::lookup(*in.turn_id)) {
      hs.span = std::make_shared<ProxySpanRecorder>(
          ProxySpanRecorder::start_named(*trace, in.api_base, "app.proxy.ws /v1/responses"));
      traceparent = hs.span->traceparent();
    }
  }

  // 3. Leg facts.
  WsLeg leg{.api_base = in.api_base,
            .thread_key = payload_wall::thread_key_from_headers(headers),
            .chat_key = agent_messages_route::webp_chat_key(headers),
            .upload_counter = std::nullopt,
            .root_chat_request = payload_wall::is_root_chat_request(headers)};

  // 4. Payload wall.
  if (auto answer = payload_wall_fallback(hs, leg.thread_key)) co_return std::move(*answer);

  // 5. Turn admission snapshot.
  bool admission = false;
  std::optional<turn_admission::Period> fresh;
  if (in.context) {
    auto snapshot = in.context->transport_snapshot();
    if (!snapshot) {
      turn_admission::report_protocol_failure("transport_snapshot", "ws");
      hs.latch(LatchKind::relay_non_101);
      hs.finish_span(502);
      co_return agent_messages_route::turn_admission_unavailable_response();
    }
    admission = true;
    fresh = *snapshot;
  }

  // 6. A process key that was not rewritten to its turn.
  if (agent_messages_route::forwards_unrewritten_key(headers, "ws")) {
    hs.finish_span(503);
    co_return agent_messages_route::refusal_response(/*upgrade=*/true, nullptr);
  }

  // 7. The upstream token.
  if (!in.auth) co_return hs.refuse_without_token(false, "no_upstream_auth");
  auto minting = under_auth_retry_guards(in.auth->bearer(), std::nullopt, in.auth, in.leg);
  auto minted = co_await std::move(minting);
  if (minted.end == GuardEnd::leg_ended) co_return hs.abandon_for_ended_leg();
  if (minted.end == GuardEnd::revoked) {
    in.auth->report_identity_changed(RefusalSite{"ws_token", "/v1/responses", "websocket"});
    co_return hs.refuse_without_token(true, "key_revoked");
  }
  if (!*minted.value) {
    const auto& failure = minted.value->error();
    log::warn(kLogTarget, "[agent-messages] websocket handshake has no upstream token: reason={}", failure.reason);
    co_return hs.refuse_without_token(failure.cls == relay_auth::MintClass::unauthorized, failure.reason);
  }
  agent_messages_route::AttemptBearer bearer = std::move(**minted.value);
  enum class Retry { none, retried, remint_failed } retry = Retry::none;
  std::optional<pa::TimePoint> retry_deadline;
  const bool retained = in.leg.has_value();

  std::optional<ApiConnection> connected;
  std::optional<ConnectError> refused_with;
  for (;;) {
    // 8. The upstream request.
    auto built = build_upstream_request(request, in, admission, fresh, bearer.value(), traceparent);
    if (!built) {
      log::warn(kLogTarget, "[agent-messages] websocket upstream request build failed: {}; 426", built.error());
      co_return hs.fallback();
    }
    // 9. The key still good.
    if (auto live = in.auth->check(); !live) {
      std::string_view code = relay_auth::as_str(live.error().kind);
      log::warn(kLogTarget, "[agent-messages] relay key no longer authorized before the handshake: reason={}", code);
      in.auth->report_refused(RefusalSite{"ws_handshake", "/v1/responses", "websocket"}, live.error());
      co_return hs.refuse_without_token(true, code);
    }
    // 10. Connect.
    auto connecting = connect_api_ws_with_schedule(in.attempt, std::move(*built), in.schedule, in.turn_id);
    auto guarded = co_await under_auth_retry_guards(std::move(connecting), retry_deadline, in.auth, in.leg);
    if (guarded.end == GuardEnd::leg_ended) {
      if (retry == Retry::retried) log_handshake_auth_retry("failed_again", "generation_ended", in.turn_id, retained);
      co_return hs.abandon_for_ended_leg();
    }
    if (guarded.end == GuardEnd::deadline) {
      log_handshake_auth_retry("failed_again", "retry_deadline", in.turn_id, retained);
      co_return hs.refuse_without_token(false, "retry_deadline");
    }
    if (guarded.end == GuardEnd::revoked) {
      in.auth->report_identity_changed(RefusalSite{"ws_pending_handshake", "/v1/responses", "websocket"});
      co_return hs.refuse_without_token(true, "key_revoked");
    }
    auto& result = *guarded.value;
    if (std::holds_alternative<ConnectTimedOut>(result)) {
      if (retry == Retry::retried) log_handshake_auth_retry("failed_again", "handshake_timeout", in.turn_id, retained);
      log::warn(kLogTarget, "[agent-messages] api websocket handshake timed out; 426 so Rarur falls back to HTTP");
      co_return hs.refuse_without_token(false, "handshake_timeout");
    }
    if (auto* ok = std::get_if<ApiConnection>(&result)) {
      if (retry == Retry::retried) log_handshake_auth_retry("recovered", "none", in.turn_id, retained);
      connected.emplace(std::move(*ok));
      break;
    }
    auto& error = std::get<ConnectError>(result);
    bool status_401 = error.kind == ConnectErrorKind::http && error.answer && error.answer->status == 401;
    // 11. One re-mint after a 401.
    if (status_401 && retry == Retry::none) {
      retry_deadline = pa::now() + std::chrono::seconds(20);
      in.auth->reject(bearer);
      auto reminting = under_auth_retry_guards(in.auth->bearer(), retry_deadline, in.auth, in.leg);
      auto again = co_await std::move(reminting);
      if (again.end == GuardEnd::leg_ended) {
        log_handshake_auth_retry("mint_failed", "generation_ended", in.turn_id, true);
        co_return hs.abandon_for_ended_leg();
      }
      if (again.end == GuardEnd::deadline) {
        log_handshake_auth_retry("mint_failed", "mint_deadline", in.turn_id, retained);
        co_return hs.refuse_without_token(false, "mint_deadline");
      }
      if (again.end == GuardEnd::revoked) {
        log_handshake_auth_retry("mint_failed", "key_revoked", in.turn_id, retained);
        in.auth->report_identity_changed(RefusalSite{"ws_retry_token", "/v1/responses", "websocket"});
        co_return hs.refuse_without_token(true, "key_revoked");
      }
      if (*again.value) {
        retry = Retry::retried;
        bearer = std::move(**again.value);
        continue;
      }
      const auto& failure = again.value->error();
      log_handshake_auth_retry("mint_failed", failure.reason, in.turn_id, retained);
      if (failure.cls != relay_auth::MintClass::unauthorized) co_return hs.refuse_without_token(false, failure.reason);
      retry = Retry::remint_failed;
    } else if (retry == Retry::retried) {
      // 12. The outcome of the second connect.
      std::string reason = error.kind == ConnectErrorKind::http && error.answer
                               ? fmt::format("status_{}", error.answer->status)
                               : std::string("unreachable");
      log_handshake_auth_retry("failed_again", reason, in.turn_id, retained);
    }
    refused_with.emplace(std::move(error));
    break;
  }

  if (refused_with) {
    if (refused_with->kind == ConnectErrorKind::http && refused_with->answer) {
      // 13. The service refused the upgrade with a status.
      unsigned status = refused_with->answer->status;
      if (status == 401 && retry == Retry::retried) in.auth->reject_retry(bearer);
      log::warn(kLogTarget, "[agent-messages] api websocket handshake returned status={}; relaying to Rarur", status);
      sentry::capture_handled_warning("agent_proxy", "responses_websocket_upstream_status",
                                      fmt::format("route=/v1/responses transport=websocket status={}", status));
      hs.latch(LatchKind::upstream_non_101);
      hs.finish_span(status);
      co_return relay_upstream_status(status);
    }
    // 14. Unreachable.
    log::warn(kLogTarget, "[agent-messages] api websocket unreachable ({}); 426 so Rarur falls back to HTTP",
              refused_with->text());
    sentry::capture_handled_warning("agent_proxy", "responses_websocket_upstream_unreachable",
                                    "route=/v1/responses transport=websocket status=426");
    co_return hs.fallback();
  }

  // 15. Connected.
  ApiConnection api = std::move(*connected);
  webp_transport::observe_api_capability(in.api_base, static_cast<std::uint16_t>(api.answer.status),
                                         api.answer.header("x-quorrel-relay-image-encoding"));
  std::optional<std::string> subprotocol;
  if (auto p = api.answer.header("sec-websocket-protocol")) subprotocol = std::string(*p);
  std::optional<turn_admission::AdmissionProof> proof;
  if (in.context) {
    proof = turn_admission::AdmissionProof::from_headers(api.answer.headers);
    if (!proof) {
      in.context->poison();
      turn_admission::report_protocol_failure("ws_accept_proof_invalid", "ws");
      auto closing = close_unused(api, turn_admission_close(), std::chrono::milliseconds(250));
      co_await std::move(closing);
      co_return hs.fallback();
    }
  }
  if (in.leg && in.leg->current_generation() != in.leg->generation) {
    in.leg->refuse(RefusalStage::handshake);
    auto closing = close_unused(api, ws_codec::CloseFrame{1000, "turn_end"}, std::chrono::seconds(5));
    co_await std::move(closing);
    in.leg->log_leg_close("generation_mismatch_handshake");
    hs.finish_span(503);
    co_return agent_messages_route::refusal_response(/*upgrade=*/true, nullptr);
  }
  if (auto live = in.auth->check(); !live) {
    std::string_view code = relay_auth::as_str(live.error().kind);
    log::warn(kLogTarget, "[agent-messages] relay key revoked during the handshake: reason={}", code);
    in.auth->report_refused(RefusalSite{"ws_before_101", "/v1/responses", "websocket"}, live.error());
    auto closing = close_unused(api, ws_codec::CloseFrame{1000, "session_ended"}, std::chrono::seconds(5));
    co_await std::move(closing);
    co_return hs.refuse_without_token(true, code);
  }
  leg.upload_counter = api.counter;

  auto [tx, rx] = pa::oneshot<Upgraded>();
  RelayStart start{.upgrade = std::move(rx),
                   .api = std::move(api),
                   .turn_id = in.turn_id,
                   .leg = std::move(leg),
                   .span = hs.span,
                   .context = in.context,
                   .proof = std::move(proof),
                   .retained = in.leg,
                   .auth = in.auth};
  // A task of the runtime, detached: the handshake does not wait for it.
  if (auto runtime = pa::Handle::try_current()) {
    auto task = runtime->spawn(relay_after_upgrade(std::move(start)));
    (void)task;
  } else {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor), relay_after_upgrade(std::move(start)), asio::detached);
  }

  http::Response answer;
  answer.status = 101;
  answer.header("connection", "Upgrade");
  answer.header("upgrade", "websocket");
  answer.header("sec-websocket-accept", accept);
  if (subprotocol && header_text::value_ok(*subprotocol)) answer.header("sec-websocket-protocol", *subprotocol);
  answer.upgrade = std::make_shared<PendingUpgradeHandler>(std::move(tx));
  co_return answer;
}

}  // namespace app_lib::core::server::agent_messages_ws
