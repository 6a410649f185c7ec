// The WebSocket leg after the 101: frames both ways one at a time, liveness
// pings, turn admission frames, and the close bookkeeping of both sides.
//
// Each socket has its own reader task that reads one message ahead and waits
// for the relay to take it before reading the next, so no message is lost
// when several sources are ready at once; the relay takes the ready sources in
// a fixed order (retained turn end, revocation, agent, service, tick). All of
// them run on the leg's strand, as one TLS stream's reads and writes must.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/json/json_reader.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/agent_messages_ws_internal.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/relay_auth.h"
#include "src/core/server/webp_transport.h"
#include "src/core/utf8.h"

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
using ws_codec::CloseFrame;
using ws_codec::Kind;
using ws_codec::Message;

namespace {

// With the values below, a service that goes silent just after t=0 is cleared by the tick at 15 s,
// pinged at 30 s and given up at the tick at 90 s. As the ping is stamped after its write, that
// can slip to the tick at 105 s.
constexpr auto kLivenessPeriod = std::chrono::seconds(15);
constexpr auto kUnansweredAfter = std::chrono::seconds(60);
// Text above this size is not parsed as an admission frame; check_admission_frame then just
// searches it for the proof. A frame of exactly 65,536 bytes is still parsed.
constexpr std::size_t kAdmissionParseLimit = 65'536;

// Reads one message whenever the relay hands a credit.
awaitable<void> pump(std::shared_ptr<ws_codec::WebSocket> ws, Source source, pa::UnboundedSender<Event> tx,
                     pa::Receiver<char> credit) {
  for (;;) {
    // The receive yields nothing once the sending end is gone, and the pump then parks like one
    // whose socket has ended.
    auto c = co_await credit.recv();
    if (!c) break;
    auto got = co_await ws->read();
    // An error and an end of stream both stop the reading, but they are still posted first, since
    // the relay picks its outcome from that last result. The flag is taken before got is moved
    // away.
    bool last = !got || !*got;
    post(tx, source, std::move(got));
    if (last) break;
  }
  // Returning here would finish this branch of the race in relay_after_upgrade and take the relay
  // down with it, before the relay had handled the final result or run its teardown. So the task
  // parks until the race drops it.
  co_await forever();
}

awaitable<void> ticker(pa::UnboundedSender<Event> tx) {
  auto next = pa::now() + kLivenessPeriod;
  for (;;) {
    co_await pa::sleep_until(next);
    post(tx, Source::tick);
    // A late tick is delayed, never bursted.
    next += kLivenessPeriod;
    // If the wake for t=30 comes at t=50, adding one period gives 45, which has passed, so the
    // next tick is set to 65 instead of firing at once to catch up.
    if (auto now = pa::now(); next <= now) next = now + kLivenessPeriod;
  }
}

// Without a retained leg there is nothing to wait for, yet the task must stay pending: it runs
// inside a race, and finishing would end the others. The same holds after the event is posted.
awaitable<void> watch_leg(std::optional<RetainedLeg> leg, pa::UnboundedSender<Event> tx) {
  if (leg) {
    co_await leg->ended();
    post(tx, Source::leg_ended);
  }
  co_await forever();
}

// Follows the pattern of watch_leg. Here the event reaches the relay between frames, while the
// guard calls in forward and on_tick deal with a revocation that comes during a write.
awaitable<void> watch_revoked(std::optional<UpstreamAuth> auth, pa::UnboundedSender<Event> tx) {
  if (auth) {
    co_await auth->revoked();
    post(tx, Source::revoked);
  }
  co_await forever();
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  if (utf8::valid(text) && utf8::char_count(text) > n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) utf8::next(text, pos);
    return std::string(text.substr(0, pos));
  }
  return std::string(text.substr(0, std::min(text.size(), n)));
}

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }
template <typename N>
std::string or_dash(const std::optional<N>& v) {
  return v ? fmt::format("{}", *v) : std::string("-");
}

// --- Turn admission frames ------------------------------------------------------------

// --- The relay -------------------------------------------------------------------------

enum class Abandoned { none, api, agent };

// State of one relay leg, used by one coroutine at a time. The on_ handlers return true to go on;
// before they return false an outcome has been set in diag, which teardown reads to choose close
// frames. s and feed refer to objects in the frame of relay_after_upgrade, so a Relay must not
// outlive that call.
struct Relay {
  RelayStart& s;
  std::shared_ptr<ws_codec::WebSocket> agent;
  std::shared_ptr<ws_codec::WebSocket> api;
  WsRelayDiagnostics diag;
  // Set while a liveness ping waits for an answer. A message of whatever kind from the service
  // clears it, not just the matching pong.
  std::optional<pa::TimePoint> ping_sent_at;
  // Tells on_tick whether the service sent something since the tick before; each tick takes the
  // value and sets it back to false.
  bool api_seen = false;
  std::uint64_t generation_at_start = 0;
  // Kept from the last create frame in which images were swapped, so that an image refusal coming
  // later can be tied to those digests. A later create frame without swaps clears it.
  std::optional<webp_transport::RewriteStats> rewrite;
  // Set when a create frame goes up as a PNG retry. The service's next completed or image-refused
  // verdict settles the chat's suspension and clears it.
  bool png_retry_pending = false;
  std::optional<std::uint64_t> last_request_bytes;
  // Running size of the turn's requests: a full request restarts it and a delta adds to it. With
  // full 1000, delta 200, delta 50 it reads 1000, 1200, 1250.
  std::optional<std::uint64_t> turn_request_bytes;
  // The side whose write was given up before it finished. Part of a frame may already be on that
  // wire, and a close frame written after it would be read as the rest of that frame, so teardown
  // sends that side none.
  Abandoned abandoned = Abandoned::none;
  bool first_downstream_seen = false;
  Feed* feed = nullptr;
  std::deque<Message> pending_agent;  // read during a heavy upload, handled before new agent frames

  const std::optional<std::string>& turn() const { return s.turn_id; }

  // True when the retained leg has moved to another generation since this relay began. on_agent
  // asks again after each off-thread step, because the generation can change while it is
  // suspended.
  bool stale() const { return s.retained && s.retained->current_generation() != generation_at_start; }

  // The write to one side, raced against revocation. False when the leg ended.
  awaitable<bool> forward(const std::shared_ptr<ws_codec::WebSocket>& to, const Message& m, bool to_api) {
    // Two layers of result: the outer one fails when the key was revoked during the write, the
    // inner one when the socket write itself failed. Without auth the outer layer holds a value.
    std::expected<std::expected<void, ws_codec::Error>, agent_messages_route::Revoked> written;
    if (s.auth) {
      // The write refers to m instead of copying it, so the callers keep the message in their own
      // frame until this returns.
      written = co_await s.auth->guard(to->write(m));
    } else {
      written = co_await to->write(m);
    }
    if (!written) {
      abandoned = to_api ? Abandoned::api : Abandoned::agent;
      diag.finish(WsRelayOutcome::relay_key_revoked);
      co_return false;
    }
    if (!*written) {
      diag.finish(to_api ? WsRelayOutcome::api_send_failed : WsRelayOutcome::rarur_send_failed);
      co_return false;
    }
    // A close frame is the last thing to relay. It is passed on first, and then the outcome names
    // its sender, which is the side opposite to the one written to.
    if (m.kind == Kind::close) {
      diag.finish(to_api ? WsRelayOutcome::rarur_close_frame : WsRelayOutcome::api_close_frame);
      co_return false;
    }
    co_return true;
  }

  // A text or binary frame on an outdated generation is refused as a request, while a ping, pong
  // or close merely latches the mismatch. Just m.kind is read, so it may be called with a payload
  // that was already moved out.
  void refuse_stale(const Message& m) {
    if (m.kind == Kind::text || m.kind == Kind::binary) {
      s.retained->refuse(RefusalStage::frame);
    } else {
      s.retained->latch(LatchEvent{LatchEvent::Kind::generation_mismatch_close, std::nullopt});
    }
    diag.finish(WsRelayOutcome::retained_generation_mismatch);
  }

  // Other kinds of read error pass through without a record. The size comes from the codec's
  // error, as the message itself was not delivered.
  void record_over_ceiling(const ws_codec::Error& error) {
    if (error.kind != ws_codec::ErrorKind::message_too_large && error.kind != ws_codec::ErrorKind::frame_too_large)
      return;
    agent_messages_route::record_body_over_ceiling(turn(), s.leg.thread_key, error.size, s.leg.root_chat_request);
  }

  // Handles one result from the agent side. The order matters: generation check, image rewrite,
  // counting, size limit, summary, then the write. The size limit thus applies to the rewritten
  // text, and a frame refused for its size is still counted.
  awaitable<bool> on_agent(ReadResult got) {
    if (!got) {
      std::string text = bounded_ws_error_detail(got.error());
      record_over_ceiling(got.error());
      if (ws_recv_error_is_benign_teardown(got.error())) {
        log::info(kLogTarget, "[agent-messages-ws] rarur websocket teardown reset: {}", text);
        diag.finish(WsRelayOutcome::rarur_eof);
      } else {
        log::warn(kLogTarget, "[agent-messages-ws] rarur websocket recv error: {}", text);
        sentry::capture_handled_warning("agent_proxy", "ws_rarur_recv_error", text);
        diag.finish(WsRelayOutcome::rarur_recv_error);
      }
      co_return false;
    }
    if (!*got) {
      diag.finish(WsRelayOutcome::rarur_stream_end);
      co_return false;
    }
    Message m = std::move(**got);
    if (stale()) {
      refuse_stale(m);
      co_return false;
    }
    constexpr std::string_view kCreate = "\"response.create\"";
    // A substring search keeps large frames from being parsed on the strand. It matches wherever
    // the quoted text stands in the payload, so this is a quick filter and no proof of the frame's
    // type.
    bool create = m.kind == Kind::text && m.payload.find(kCreate) != std::string::npos;
    if (create) {
      if (s.leg.chat_key && webp_transport::webp_enabled_for(turn(), s.leg.chat_key, s.leg.api_base, m.payload)) {
        auto rewritten = co_await webp_transport::rewrite_string_off_thread(m.payload, turn());
        if (!rewritten) {
          diag.finish(WsRelayOutcome::rarur_recv_error);
          co_return false;
        }
        // The rewrite suspended this coroutine, so the generation checked above may have changed;
        // forwarding now could put the frame on a leg that has moved on.
        if (stale()) {
          refuse_stale(m);
          co_return false;
        }
        // Replaced before observe and before the length is taken, so byte counts, turn totals and
        // the ceiling all describe the rewritten text.
        m.payload = std::move(rewritten->first);
        if (rewritten->second.swapped > 0) {
          rewrite = std::move(rewritten->second);
        } else {
          rewrite.reset();
        }
      } else {
        rewrite.reset();
        // Looked at just for create frames that are not being rewritten: a retry goes up with its
        // images as the agent sent them.
        if (s.leg.chat_key && webp_transport::is_png_retry(*s.leg.chat_key, m.payload)) png_retry_pending = true;
      }
    }
    diag.observe(WsRelayDiagnostics::Direction::up, m);
    if (m.kind == Kind::text) {
      // Until the first answer the start moves with each text frame. Frames at 0 ms and 400 ms and
      // a first answer at 1000 ms give a ttft_ms of 600, not 1000.
      if (!diag.ttft_ms) diag.request_started_at = pa::now();
      if (create) {
        auto guess = guess_replay_kind(m.payload, s.leg.root_chat_request);
        std::uint64_t len = m.payload.size();
        if (turn()) {
          if (guess == std::optional<std::string_view>("full")) {
            turn_request_bytes = len;
          } else if (guess == std::optional<std::string_view>("delta")) {
            // The sum stops at UINT64_MAX instead of wrapping to a small number. A delta with no
            // earlier total starts the total at its own length.
            turn_request_bytes = turn_request_bytes
                                     ? (*turn_request_bytes > UINT64_MAX - len ? UINT64_MAX : *turn_request_bytes + len)
                                     : len;
          }
          // For a skip frame, or when no guess was made, the running total stays as it is and the
          // turn is recorded without one.
          bool known =
              guess == std::optional<std::string_view>("full") || guess == std::optional<std::string_view>("delta");
          agent_messages_route::record_turn_request(*turn(), len, known ? turn_request_bytes : std::nullopt);
        }
        last_request_bytes = len;
        // A frame of exactly kFrameCeiling bytes still passes. The check is needed beside the
        // socket's own limit because relay_after_upgrade may open the agent socket with
        // kWebpFrameCeiling instead.
        if (len > kFrameCeiling) {
          std::string detail = fmt::format(" transport=websocket limit_bytes={} body_bytes={}", kFrameCeiling, len);
          log::warn(kLogTarget, "[agent-messages] rejecting oversized responses body: {}", detail);
          // Any local caller can send such a frame: one report per window, shared with the HTTP leg.
          if (relay_auth::once_per_window("responses_body_over_ceiling", "body", pa::now())) {
            sentry::capture_handled_warning("agent_proxy", "responses_body_over_ceiling", detail);
          }
          agent_messages_route::record_body_over_ceiling(turn(), s.leg.thread_key, len, false);
          diag.finish(WsRelayOutcome::relay_ceiling);
          co_return false;
        }
        auto received_at = static_cast<std::uint64_t>(agent_messages_route::unix_millis());
        std::optional<std::string> guess_text = guess ? std::optional<std::string>(std::string(*guess)) : std::nullopt;
        // The payload is moved into the job, so m.payload must not be used until the result is put
        // back below. That is why the length was taken beforehand and is handed over separately.
        auto summarized = co_await summarize_off_thread(std::move(m.payload), len, std::move(guess_text), received_at);
        if (!summarized) {
          diag.finish(WsRelayOutcome::rarur_recv_error);
          co_return false;
        }
        m.payload = std::move(*summarized);
        // The summary suspended this coroutine as well, so the generation is checked a last time
        // before the frame goes out.
        if (stale()) {
          refuse_stale(m);
          co_return false;
        }
      }
    }
    // Large data frames take another path when there is an upload counter: send_heavy_frame is
    // given the feed, so agent messages that arrive during the upload can be kept instead of
    // waiting behind it.
    if (s.leg.upload_counter && m.data_bytes() >= kHeavyFrameBytes) co_return co_await forward_heavy(std::move(m));
    co_return co_await forward(api, m, /*to_api=*/true);
  }

  // Sends one large frame and turns the result into a relay outcome. A true return means the frame
  // went out, and whatever the agent sent meanwhile is now queued in pending_agent.
  awaitable<bool> forward_heavy(Message m) {
    HeavyUploadLeg heavy{
        .api = api, .counter = *s.leg.upload_counter, .turn_id = turn(), .root_chat_request = s.leg.root_chat_request};
    HeavyUploadResult r = co_await send_heavy_frame(*feed, std::move(heavy), std::move(m));
    if (r.agent_error) record_over_ceiling(*r.agent_error);
    switch (r.outcome) {
      case HeavyUploadOutcome::sent:
        // Appended in order of arrival; run empties this queue before it looks at the agent slot,
        // so frames keep their sequence.
        for (auto& buffered : r.buffered) pending_agent.push_back(std::move(buffered));
        co_return true;
      case HeavyUploadOutcome::failed: diag.finish(WsRelayOutcome::api_send_failed); break;
      // Here and in the cases below the upload was given up part way, so the api side is marked
      // abandoned. A failed upload is not marked, as its write came to an end with an error.
      case HeavyUploadOutcome::stalled:
        abandoned = Abandoned::api;
        diag.finish(WsRelayOutcome::api_upload_stalled);
        break;
      case HeavyUploadOutcome::rarur_left:
        abandoned = Abandoned::api;
        diag.finish(WsRelayOutcome::rarur_left_during_upload);
        break;
      case HeavyUploadOutcome::turn_ended:
        abandoned = Abandoned::api;
        diag.finish(WsRelayOutcome::retained_turn_end);
        break;
      case HeavyUploadOutcome::key_revoked:
        abandoned = Abandoned::api;
        diag.finish(WsRelayOutcome::relay_key_revoked);
        break;
    }
    co_return false;
  }

  awaitable<std::optional<std::string>> summarize_off_thread(std::string frame, std::uint64_t len,
                                                             std::optional<std::string> guess,
                                                             std::uint64_t received_at) {
    // Without a current runtime there is no blocking pool to use, so the work runs inline and
    // holds the strand for that time.
    auto runtime = pa::Handle::try_current();
    // The job gets its own copies of the turn id and the rest, since it runs on another thread
    // while the relay's state belongs to the strand.
    std::optional<std::string> turn_id = turn();
    auto work = [frame = std::move(frame), len, guess = std::move(guess), turn_id, received_at]() mutable {
      return agent_messages_route::summarize_ws_create_frame(std::move(frame), len, guess, turn_id, received_at).frame;
    };
    if (!runtime) co_return work();
    auto job = runtime->spawn_blocking(std::move(work));
    auto joined = co_await job.join();
    // A job that did not finish gives no frame. The caller then ends the leg, because the payload
    // was moved into the job and can't be sent any more.
    if (!joined) co_return std::nullopt;
    co_return std::move(*joined);
  }

  // Dereferences s.context without a check, so it may be called just where on_api has found both
  // context and proof present.
  void protocol_failure(std::string_view stage) {
    s.context->poison();
    turn_admission::report_protocol_failure(stage, "ws");
    diag.finish(WsRelayOutcome::turn_admission_protocol_failure);
  }

  awaitable<bool> on_api(ReadResult got) {
    if (!got) {
      std::string text = bounded_ws_error_detail(got.error());
      if (ws_recv_error_is_benign_teardown(got.error())) {
        log::info(kLogTarget, "[agent-messages-ws] api websocket teardown reset: {}", text);
      } else {
        log::warn(kLogTarget, "[agent-messages-ws] api websocket recv error: {}", text);
        sentry::capture_handled_warning("agent_proxy", "ws_api_recv_error", text);
      }
      diag.finish(WsRelayOutcome::api_recv_error);
      co_return false;
    }
    if (!*got) {
      diag.finish(WsRelayOutcome::api_stream_end);
      co_return false;
    }
    Message m = std::move(**got);
    // Liveness is noted before the message is examined, so even frames that are swallowed below
    // count as a sign of life.
    ping_sent_at.reset();
    api_seen = true;
    // This pong answers the relay's own ping, which the agent knows nothing about, so it is
    // neither forwarded nor counted. Pongs with another payload go on to the agent.
    if (m.kind == Kind::pong && m.payload == kLivenessPayload) co_return true;
    if (s.context && s.proof) {
      AdmissionChecked checked = check_admission_frame(m, *s.proof);
      switch (checked.verdict) {
        case AdmissionVerdict::plain: break;
        case AdmissionVerdict::admitted:
          // An admission must be newly recorded: every other result ends the leg. A denial below
          // is treated more mildly, where just a conflict does so.
          if (s.context->record_admitted(checked.receipt->period_start) != turn_admission::RecordOutcome::recorded) {
            protocol_failure("ws_admission_record");
            co_return false;
          }
          // The admission frame is meant for the relay and ends here. The agent does not see it,
          // and it adds nothing to the downstream counts or to ttft_ms.
          co_return true;
        case AdmissionVerdict::denied:
          if (s.context->record_denied(*checked.denial) == turn_admission::RecordOutcome::conflict) {
            protocol_failure("ws_denial_record");
            co_return false;
          }
          // The agent gets the denial as a plain error frame with the proof and the admission
          // fields removed. The code below then sees and counts this cleaned text, including its
          // search for an error body.
          m = Message::text(std::move(checked.cleaned));
          break;
        case AdmissionVerdict::violation: protocol_failure("ws_control_invalid"); co_return false;
      }
    }
    if (!diag.ttft_ms && (m.kind == Kind::text || m.kind == Kind::binary) && diag.request_started_at) {
      diag.ttft_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(pa::now() - *diag.request_started_at).count());
    }
    diag.observe(WsRelayDiagnostics::Direction::down, m);
    if (!first_downstream_seen) {
      first_downstream_seen = true;
      otel_export::add_event_opt(s.span.get(), "first_downstream_frame");
    }
    // Payloads are inspected for an image verdict just while swapped images or a PNG retry are in
    // play, which spares ordinary text frames the work.
    if (m.kind == Kind::text && (rewrite || png_retry_pending)) {
      auto verdict = webp_transport::api_frame_verdict(m.payload);
      if (verdict == webp_transport::FrameVerdict::completed) {
        if (png_retry_pending && s.leg.chat_key) webp_transport::settle_suspension(*s.leg.chat_key, true);
        png_retry_pending = false;
      } else if (verdict == webp_transport::FrameVerdict::image_refused && rewrite) {
        if (s.leg.chat_key) webp_transport::suspend_chat(*s.leg.chat_key, rewrite->digests);
        log::warn(kLogTarget, "[agent-messages] webp_refusal_pending transport=websocket swapped={} chat_hash={}",
                  rewrite->swapped, webp_transport::chat_hash(s.leg.chat_key));
        diag.finish(WsRelayOutcome::webp_rejected);
        co_return false;
      } else if (verdict == webp_transport::FrameVerdict::image_refused && png_retry_pending) {
        if (s.leg.chat_key) webp_transport::settle_suspension(*s.leg.chat_key, false);
        png_retry_pending = false;
      }
    }
    // The quoted word is a cheap filter, so that most of the work is left to
    // record_turn_stop_from_body for frames that may hold an error.
    if (m.kind == Kind::text && turn() && m.payload.find("\"error\"") != std::string::npos) {
      agent_messages_route::record_turn_stop_from_body(*turn(), m.payload);
    }
    if (m.kind == Kind::close && m.close) {
      const CloseFrame& f = *m.close;
      bool too_large = api_close_signals_payload_too_large(f);
      if (too_large && turn()) {
        agent_messages_route::record_turn_stop(*turn(),
                                               agent_messages_route::RecordedTurnStop::code_only("payload_too_large"));
      }
      // Close code 1012 stands for a service restart. Its free-text reason is reduced to three
      // fixed classes: empty becomes api_restart, the one known reason keeps its name, and the
      // rest become other.
      if (f.code == 1012) {
        record_restart_class_close(turn(), f.reason.empty()                         ? "api_restart"
                                           : f.reason == "upstream_closed_no_frame" ? "upstream_closed_no_frame"
                                                                                    : "other");
      }
      std::optional<payload_wall::WallEvidence> wall;
      if (too_large) {
        // A too-large signal takes precedence. Close code 1009, message too big, counts as
        // evidence just with this exact reason; with another reason it leaves wall empty.
        wall = payload_wall::WallEvidence::payload_close;
      } else if (f.code == 1009 && f.reason == "client_frame_resource_limit") {
        wall = payload_wall::WallEvidence::frame_resource_limit;
      }
      // The size recorded is that of the last create frame sent up, since a close frame does not
      // say which request it refers to.
      if (wall && s.leg.thread_key)
        payload_wall::record_payload_wall(*s.leg.thread_key, turn(), last_request_bytes, *wall);
    }
    co_return co_await forward(agent, m, /*to_api=*/false);
  }

  // Runs once per period and does one of three things: nothing if the service was heard from, send
  // a ping if none is open, or check how long the open one has waited. While the ping is being
  // written the loop handles no other source.
  awaitable<bool> on_tick() {
    bool seen = std::exchange(api_seen, false);
    if (seen) co_return true;
    if (!ping_sent_at) {
      // The message outlives the write, which holds it by reference.
      const Message liveness = Message::ping(std::string(kLivenessPayload));
      auto ping = api->write(liveness);
      auto bounded = pa::with_timeout(kUnansweredAfter, std::move(ping));
      // Three layers, from the outside in: key revoked, time limit passed, socket write failed.
      // The tests below go through them in that order, as an inner layer may be read just when the
      // outer one holds a value.
      std::expected<std::expected<std::expected<void, ws_codec::Error>, pa::Elapsed>, agent_messages_route::Revoked>
          written;
      if (s.auth) {
        written = co_await s.auth->guard(std::move(bounded));
      } else {
        written = co_await std::move(bounded);
      }
      if (!written) {
        abandoned = Abandoned::api;
        diag.finish(WsRelayOutcome::relay_key_revoked);
        co_return false;
      }
      if (!*written) {
        // The ping's write was cut off by the time limit and may be half on the wire, so the api
        // side must not get a close frame.
        abandoned = Abandoned::api;
        report_api_unresponsive(turn(), "ping_unwritten");
        diag.finish(WsRelayOutcome::api_unresponsive);
        co_return false;
      }
      if (!**written) {
        diag.finish(WsRelayOutcome::api_send_failed);
        co_return false;
      }
      // Stamped after the write, so the time a slow write took does not count against the
      // service's time to answer.
      ping_sent_at = pa::now();
      co_return true;
    }
    // The ping itself was written whole, so the api side is not marked abandoned and teardown
    // still tries an orderly close.
    if (pa::now() - *ping_sent_at >= kUnansweredAfter) {
      report_api_unresponsive(turn(), "ping_unanswered");
      diag.finish(WsRelayOutcome::api_unresponsive);
      co_return false;
    }
    co_return true;
  }

  // Takes one event per pass and then starts again from the top, so an ended turn or a revocation
  // that came in meanwhile is seen before the next frame. A handler is finished before the next
  // one starts.
  awaitable<void> run(Feed& events, pa::Sender<char>& api_credit) {
    for (;;) {
      // Tells pull that something is already waiting. Several events can have arrived together,
      // while one pass handles a single one, so the rest are found here.
      const bool ready = events.ended || events.revoked || !pending_agent.empty() || events.agent_slot ||
                         events.api_slot || events.tick;
      // A false result leaves the loop without an outcome; teardown then fills in api_stream_end.
      if (!co_await events.pull(ready)) co_return;
      if (events.ended) {
        diag.finish(WsRelayOutcome::retained_turn_end);
        co_return;
      }
      if (events.revoked) {
        diag.finish(WsRelayOutcome::relay_key_revoked);
        co_return;
      }
      if (!pending_agent.empty() || events.agent_slot) {
        std::optional<ReadResult> got;
        if (!pending_agent.empty()) {
          got.emplace(std::in_place, std::move(pending_agent.front()));
          pending_agent.pop_front();
        } else {
          got = std::move(events.agent_slot);
          // Moving out of an optional leaves it holding a value, so without the reset the next
          // pass would take the same, emptied result again. The api slot is handled likewise.
          events.agent_slot.reset();
        }
        bool go_on = co_await on_agent(std::move(*got));
        if (!go_on) co_return;
        // A new agent message is asked for just when the backlog is empty, so that the reader does
        // not get ahead of frames still waiting here.
        if (pending_agent.empty()) co_await events.credit_agent();
        continue;
      }
      if (events.api_slot) {
        ReadResult got = std::move(*events.api_slot);
        events.api_slot.reset();
        bool go_on = co_await on_api(std::move(got));
        if (!go_on) co_return;
        // The credit comes after the agent has taken the frame, so a slow agent holds back reading
        // from the service instead of filling memory.
        auto credited = co_await api_credit.send('a');
        (void)credited;
        continue;
      }
      if (events.tick) {
        events.tick = false;
        bool go_on = co_await on_tick();
        if (!go_on) co_return;
      }
    }
  }

  // --- Teardown (after the loop) ---

  static constexpr auto kCloseLimit = std::chrono::seconds(5);

  // A close step with its time limit: when the limit passes first, both
  // connections are dropped, which ends any write still under way.
  awaitable<void> bounded(awaitable<void> op, pa::Duration limit) {
    // Shared, because the function posted by the watchdog may run after this coroutine has ended.
    auto done = std::make_shared<bool>(false);
    // The watchdog is a task of its own, on another strand than the leg's, so
    // it only keeps the time: whether the step has finished is looked at, and
    // the connections dropped, on the leg's strand, where the step writes,
    // shuts down and closes the same sockets and the teardown drops them after.
    auto watchdog = [](asio::any_io_executor leg, std::shared_ptr<bool> finished,
                       std::shared_ptr<ws_codec::WebSocket> a, std::shared_ptr<ws_codec::WebSocket> b,
                       pa::Duration after) -> awaitable<void> {
      co_await pa::sleep(after);
      asio::post(leg, [finished = std::move(finished), a = std::move(a), b = std::move(b)] {
        // The post may already be queued when the step finishes, and stopping the watchdog can't
        // recall it. This check then keeps it from dropping the connections.
        if (*finished) return;
        a->abort();
        b->abort();
      });
    };
    auto leg = co_await asio::this_coro::executor;
    std::optional<pa::JoinHandle<void>> guard;
    // Without a current runtime there is no watchdog, and the step runs without a time limit.
    if (auto runtime = pa::Handle::try_current()) {
      guard.emplace(runtime->spawn(watchdog(std::move(leg), done, agent, api, limit)));
    }
    co_await std::move(op);
    *done = true;
    if (guard) guard->abort();
  }

  awaitable<void> close_pair(std::optional<CloseFrame> agent_frame, bool agent_closes,
                             std::optional<CloseFrame> api_frame, bool api_closes, pa::Duration limit) {
    // The two closes run at the same time: a side slow to take its frame
    // must not hold back the other's inside the shared bound.
    auto both = [](Relay& r, std::optional<CloseFrame> af, bool ac, std::optional<CloseFrame> pf,
                   bool pc) -> awaitable<void> {
      // The lambdas capture nothing and take all they need as parameters. Parameters are kept in
      // the coroutine's frame, whereas captures would live in the lambda object, which can be gone
      // by the time the coroutine resumes.
      auto one = [](std::shared_ptr<ws_codec::WebSocket> socket, std::optional<CloseFrame> frame,
                    bool closes) -> awaitable<void> {
        if (closes) co_await send_close(std::move(socket), std::move(frame));
      };
      auto ex = co_await asio::this_coro::executor;
      auto api_close = one(r.api, std::move(pf), pc);
      auto agent_close = one(r.agent, std::move(af), ac);
      auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(api_close), asio::deferred),
                                                           asio::co_spawn(ex, std::move(agent_close), asio::deferred));
      // Waits for both closes and ignores how they ended: the connections are dropped afterwards
      // in either case.
      auto [order, api_error, agent_error] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      (void)api_error;
      (void)agent_error;
    };
    auto op = both(*this, std::move(agent_frame), agent_closes, std::move(api_frame), api_closes);
    co_await bounded(std::move(op), limit);
  }

  // Runs once after run has returned. It picks the close frames from the outcome, closes within a
  // time limit, drops both sockets, and then writes the log line, the span and the summary.
  awaitable<void> teardown() {
    // Covers the loop ending without an outcome. The outcome is read without a check from here on,
    // also in summarize.
    if (!diag.outcome) diag.finish(WsRelayOutcome::api_stream_end);
    const WsRelayOutcome outcome = *diag.outcome;
    const bool cancelled = agent_messages_route::turn_was_cancelled(turn());
    const bool exiting = agent_messages_route::APP_EXITING.load();
    std::optional<CloseFrame> api_frame;
    switch (outcome) {
      case WsRelayOutcome::retained_turn_end:
      case WsRelayOutcome::retained_generation_mismatch:
      case WsRelayOutcome::rarur_stream_end:
      case WsRelayOutcome::rarur_eof:
      case WsRelayOutcome::rarur_recv_error:
      case WsRelayOutcome::rarur_send_failed:
        // The api side is told the most specific reason: a cancelled turn comes before an app
        // exit, and both before a plain turn end. If none fits, for example when the agent just
        // hung up, it gets no frame with a code.
        if (cancelled) {
          api_frame = CloseFrame{4020, "user_cancelled"};
        } else if (exiting) {
          api_frame = CloseFrame{1001, "app_exit"};
        } else if (outcome == WsRelayOutcome::retained_turn_end ||
                   outcome == WsRelayOutcome::retained_generation_mismatch) {
          api_frame = CloseFrame{1000, "turn_end"};
        }
        break;
      default: break;
    }
    std::optional<std::string_view> retained_label;
    if (outcome == WsRelayOutcome::retained_turn_end) retained_label = "turn_end";
    if (outcome == WsRelayOutcome::retained_generation_mismatch) retained_label = "generation_mismatch";
    const bool api_may_close = abandoned != Abandoned::api;
    const bool agent_may_close = abandoned != Abandoned::agent;
    // Logged just when such a frame is due to be sent; an abandoned api side gets none, so the log
    // would otherwise claim a close that did not go out.
    if (api_may_close && api_frame && (api_frame->code == 1001 || api_frame->code == 4020)) {
      log::info(kLogTarget,
                "[agent-messages-ws] api_leg_close_labelled diagnostic_schema=app_proxy_transport_v1 turn_id={} "
                "close_code_api_sent={} close_reason_api_sent={}",
                or_dash(turn()), api_frame->code, api_frame->reason);
    }
    if (outcome == WsRelayOutcome::relay_key_revoked && s.auth) {
      s.auth->report_identity_changed(RefusalSite{"ws_stream", "/v1/responses", "websocket"});
    }
    bool cut_by_revocation = false;
    if (outcome == WsRelayOutcome::turn_admission_protocol_failure) {
      // Closes both sides regardless of abandoned, since protocol_failure is reached between
      // writes and leaves that field unset. The bound is 250 ms here instead of 5 s.
      auto op = close_pair(turn_admission_close(), true, turn_admission_close(), true, std::chrono::milliseconds(250));
      co_await race_revocation(std::move(op), cut_by_revocation);
    } else if (outcome == WsRelayOutcome::relay_key_revoked) {
      // Not raced against revocation, because the key is already revoked and the race could cut
      // the close before its frames were written.
      auto op = close_pair(CloseFrame{1000, "session_ended"}, agent_may_close, CloseFrame{1000, "session_ended"},
                           api_may_close, std::chrono::seconds(5));
      co_await std::move(op);
    } else if (retained_label) {
      // The two sides can be told different things: the agent gets turn_end, while the api side
      // may get user_cancelled or app_exit from the choice above.
      auto op =
          close_pair(CloseFrame{1000, "turn_end"}, agent_may_close, api_frame, api_may_close, std::chrono::seconds(5));
      co_await race_revocation(std::move(op), cut_by_revocation);
    } else {
      auto op = close_rest(api_frame, api_may_close, agent_may_close);
      co_await race_revocation(std::move(op), cut_by_revocation);
    }
    // Dropped whatever became of the closes, including those cut short by a revocation or left out
    // for an abandoned side.
    agent->abort();
    api->abort();
    if (cut_by_revocation && s.auth) {
      s.auth->report_identity_changed(RefusalSite{"ws_teardown", "/v1/responses", "websocket"});
    }
    if (retained_label && s.retained) s.retained->log_leg_close(*retained_label);
    summarize();
    otel_export::finish_opt(s.span.get(), 101);
  }

  // One side after the other, each with its own limit, so with both sides slow this can take up to
  // 10 seconds. close_pair shares one limit between them.
  awaitable<void> close_rest(std::optional<CloseFrame> api_frame, bool api_may_close, bool agent_may_close) {
    if (api_may_close) {
      auto api_close = send_close(api, std::move(api_frame));
      co_await bounded(std::move(api_close), kCloseLimit);
    }
    if (agent_may_close) {
      // The agent side gets no frame of its own: the codec's code-less close.
      auto agent_close = send_close(agent, std::nullopt);
      co_await bounded(std::move(agent_close), kCloseLimit);
    }
  }

  awaitable<void> race_revocation(awaitable<void> op, bool& cut) {
    if (!s.auth) {
      co_await std::move(op);
      co_return;
    }
    auto raced = co_await s.auth->guard(std::move(op));
    // An empty result means the revocation came first and the close was left unfinished. Without
    // auth the caller's false stays in place.
    cut = !raced.has_value();
  }

  void summarize() {
    const WsRelayOutcome outcome = *diag.outcome;
    // After an admission protocol failure the turn id is held back: the log shows a dash, and no
    // summary is stored under that turn.
    std::optional<std::string> turn_id =
        outcome == WsRelayOutcome::turn_admission_protocol_failure ? std::nullopt : turn();
    const auto* span = s.span.get();
    if (span) {
      otel_export::add_attribute_opt(span, "ws.outcome", std::string(as_str(outcome)));
      auto close_attributes = [&](std::string_view side, const WsSide& rec) {
        if (rec.close_code)
          otel_export::add_attribute_opt(span, fmt::format("ws.close_code_{}", side), std::to_string(*rec.close_code));
        if (rec.close_reason)
          otel_export::add_attribute_opt(span, fmt::format("ws.close_reason_{}", side), *rec.close_reason);
      };
      close_attributes("rarur", diag.up);
      close_attributes("api", diag.down);
      otel_export::add_attribute_opt(span, "ws.frames_up", std::to_string(diag.up.frames));
      otel_export::add_attribute_opt(span, "ws.frames_down", std::to_string(diag.down.frames));
      otel_export::add_attribute_opt(span, "ws.bytes_up", std::to_string(diag.up.bytes));
      otel_export::add_attribute_opt(span, "ws.bytes_down", std::to_string(diag.down.bytes));
      if (diag.ttft_ms) otel_export::add_attribute_opt(span, "ws.ttft_ms", std::to_string(*diag.ttft_ms));
    }
    log::info(
        kLogTarget,
        "[agent-messages-ws] ws_relay_closed diagnostic_schema=app_proxy_transport_v1 turn_id={} outcome={} "
        "close_code_rarur={} close_reason_rarur={} close_code_api={} close_reason_api={} frames_up={} frames_down={} "
        "bytes_up={} bytes_down={} duration_ms={} ttft_ms={}",
        or_dash(turn_id), as_str(outcome), or_dash(diag.up.close_code), or_dash(diag.up.close_reason),
        or_dash(diag.down.close_code), or_dash(diag.down.close_reason), diag.up.frames, diag.down.frames, diag.up.bytes,
        diag.down.bytes, diag.duration_ms, or_dash(diag.ttft_ms));
    if (!turn_id || !turn_admission::is_valid_turn_id(*turn_id)) return;
    agent_messages_route::WsRelaySummary summary{.ended_at = diag.ended_at,
                                                 .outcome = std::string(as_str(outcome)),
                                                 .frames_down = diag.down.frames,
                                                 .close_code_rarur = diag.up.close_code,
                                                 .close_code_api = diag.down.close_code};
    agent_messages_route::recorded_ws_relay_summaries().with([&](agent_messages_route::RecordedWsRelaySummaries& t) {
      // A turn can have several relays. A summary still waiting is replaced by this newer one,
      // whereas an entry already emptied stays empty.
      if (auto* slot = t.find(*turn_id)) {
        // Taken by the HTTP leg already: the turn went on over HTTP.
        if (*slot) *slot = std::move(summary);
        return;
      }
      t.put(*turn_id, std::move(summary));
    });
  }
};

}  // namespace

namespace {
// The proof belongs in a well-formed control frame. Found elsewhere, it makes the frame a
// violation, so that it is not passed on to the agent.
AdmissionChecked violation_if_present(const turn_admission::AdmissionProof& proof, std::string_view payload) {
  return AdmissionChecked{proof.occurs_in_payload(payload) ? AdmissionVerdict::violation : AdmissionVerdict::plain};
}

}  // namespace

// Sorts a frame from the service into plain, admitted, denied or violation. Once the top-level
// proof matches, plain is no longer possible: the frame must be a valid admission or denial in
// full, or it is a violation.
AdmissionChecked check_admission_frame(const Message& m, const turn_admission::AdmissionProof& proof) {
  if (m.kind == Kind::close) return m.close ? violation_if_present(proof, m.close->reason) : AdmissionChecked{};
  if (m.kind != Kind::text || m.payload.size() > kAdmissionParseLimit) return violation_if_present(proof, m.payload);
  auto peek = turn_admission::WsTopLevelProbe::parse(m.payload);
  // Text without a matching top-level proof is ordinary traffic, unless the proof turns up
  // somewhere inside it.
  if (!peek || !peek->proof || !proof.equals(*peek->proof)) return violation_if_present(proof, m.payload);
  if (peek->type == std::optional<std::string>("quorrel.turn_admission")) {
    auto env = turn_admission::AdmissionControlEnvelope::parse(m.payload);
    if (!env || env->type != "quorrel.turn_admission" || !proof.equals(env->proof))
      return AdmissionChecked{AdmissionVerdict::violation};
    return AdmissionChecked{AdmissionVerdict::admitted, env->turn_admission, std::nullopt, {}};
  }
  if (peek->type == std::optional<std::string>("error")) {
    auto env = turn_admission::WsDenialEnvelope::parse(m.payload);
    if (!env || env->type != "error" || !proof.equals(env->proof)) return AdmissionChecked{AdmissionVerdict::violation};
    // The denial states its profile and reason twice, and both copies must agree; otherwise the
    // agent would be told one thing while the relay recorded another.
    if (env->error.profile != env->turn_admission.profile || env->error.reason != env->turn_admission.reason) {
      return AdmissionChecked{AdmissionVerdict::violation};
    }
    if (!env->error.error_code || !env->turn_admission.valid_for(env->status, *env->error.error_code)) {
      return AdmissionChecked{AdmissionVerdict::violation};
    }
    // The text is parsed again into a general JSON value, because the agent's copy must keep the
    // fields that the typed envelope does not carry.
    auto value = platform::json::parse_or_discarded(m.payload);
    if (!value.is_object() || !value.contains("error") || !value["error"].is_object())
      return AdmissionChecked{AdmissionVerdict::violation};
    // erase returns how many keys it removed, so each of the three must have been there. A missing
    // one makes the frame a violation instead of a partly cleaned error.
    if (value["error"].erase("profile") != 1 || value.erase("proof") != 1 || value.erase("turn_admission") != 1) {
      return AdmissionChecked{AdmissionVerdict::violation};
    }
    std::string cleaned = value.dump();
    // Removing the proof field does not remove copies of it, say inside the error's message text,
    // so the cleaned output is searched once more.
    if (proof.occurs_in_payload(cleaned)) return AdmissionChecked{AdmissionVerdict::violation};
    return AdmissionChecked{AdmissionVerdict::denied, std::nullopt, env->turn_admission, std::move(cleaned)};
  }
  return AdmissionChecked{AdmissionVerdict::violation};
}

// Guesses from the text, without a JSON parse, whether a create frame replays the whole input
// (full), continues an earlier response (delta) or asks for no generation (skip). The views
// returned point to literals, so they stay valid after the text is moved.
std::optional<std::string_view> guess_replay_kind(std::string_view text, bool root_chat_request) {
  if (!root_chat_request) return std::nullopt;
  auto input = text.find("\"input\":");
  // The flag is looked for before the input, so that the same characters inside the conversation
  // content do not count.
  std::string_view head = input == std::string_view::npos ? text : text.substr(0, input);
  constexpr std::string_view kGenerateFalse = "\"generate\":false";
  if (auto at = head.rfind(kGenerateFalse); at != std::string_view::npos) {
    // Starts at 1 on the assumption that the flag sits in the outermost object, which the end
    // check tests. In {"generate":false,"input":[{"a":"}"}]} the depth goes 2, 3, 2, 1, and the
    // last brace closes the object with nothing after it: skip.
    int depth = 1;
    bool in_string = false;
    bool escaped = false;
    std::size_t i = at + kGenerateFalse.size();
    for (; i < text.size(); ++i) {
      char c = text[i];
      // Brackets inside strings must not change the depth, and an escaped quote must not end the
      // string. The flag escaped covers just the one character after a backslash.
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 1) break;
        --depth;
      }
    }
    // In {"x":{"generate":false},"input":[]} the walk stops at the inner brace and finds more text
    // behind it. The flag was nested, so the frame is not a skip and is judged by the line below.
    if (i < text.size() && text.find_first_not_of(" \t\r\n", i + 1) == std::string_view::npos) return "skip";
  }
  // The opening quote of the value is part of the search, so a previous_response_id of null counts
  // as full.
  return text.find("\"previous_response_id\":\"") != std::string_view::npos ? "delta" : "full";
}

// --- Close and diagnostics ------------------------------------------------------------------

std::string_view as_str(WsRelayOutcome outcome) {
  // These names go into the log line, the span and the stored summary, so changing one changes
  // what readers of those see. There is no default case, which lets the compiler warn when a new
  // outcome has no name.
  switch (outcome) {
    case WsRelayOutcome::rarur_close_frame: return "rarur_close_frame";
    case WsRelayOutcome::api_close_frame: return "api_close_frame";
    case WsRelayOutcome::rarur_stream_end: return "rarur_stream_end";
    case WsRelayOutcome::api_stream_end: return "api_stream_end";
    case WsRelayOutcome::rarur_eof: return "rarur_eof";
    case WsRelayOutcome::rarur_recv_error: return "rarur_recv_error";
    case WsRelayOutcome::api_recv_error: return "api_recv_error";
    case WsRelayOutcome::api_send_failed: return "api_send_failed";
    case WsRelayOutcome::rarur_send_failed: return "rarur_send_failed";
    case WsRelayOutcome::api_unresponsive: return "api_unresponsive";
    case WsRelayOutcome::turn_admission_protocol_failure: return "turn_admission_protocol_failure";
    case WsRelayOutcome::retained_turn_end: return "retained_turn_end";
    case WsRelayOutcome::retained_generation_mismatch: return "retained_generation_mismatch";
    case WsRelayOutcome::relay_key_revoked: return "relay_key_revoked";
    case WsRelayOutcome::webp_rejected: return "webp_rejected";
    case WsRelayOutcome::relay_ceiling: return "relay_ceiling";
    case WsRelayOutcome::rarur_left_during_upload: return "rarur_left_during_upload";
    case WsRelayOutcome::api_upload_stalled: return "api_upload_stalled";
  }
  return "api_stream_end";
}

WsRelayDiagnostics::WsRelayDiagnostics() : started_at(pa::now()) {}

// Counts frames of all kinds for one direction. A close without a code clears values from an
// earlier close, so the record describes the last one seen.
void WsRelayDiagnostics::observe(Direction direction, const Message& message) {
  WsSide& side = direction == Direction::up ? up : down;
  ++side.frames;
  side.bytes += message.data_bytes();
  if (message.kind == Kind::close) {
    if (message.close) {
      side.close_code = message.close->code;
      side.close_reason = truncate_chars(message.close->reason, 200);
    } else {
      side.close_code.reset();
      side.close_reason.reset();
    }
  }
}

void WsRelayDiagnostics::finish(WsRelayOutcome o) {
  // The first outcome stands and later calls change nothing, so the cause that ended the relay is
  // not overwritten. The end time and duration are fixed here too, which leaves the time spent in
  // teardown out of them.
  if (outcome) return;
  outcome = o;
  ended_at = agent_messages_route::unix_millis();
  duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(pa::now() - started_at).count());
}

std::string bounded_ws_error_detail(const ws_codec::Error& error) { return truncate_chars(error.text(), 200); }

// A connection reset by the peer is a common way for a socket to end, so callers log it at info
// level and do not report it as a warning.
bool ws_recv_error_is_benign_teardown(const ws_codec::Error& error) {
  if (error.kind == ws_codec::ErrorKind::reset) return true;
  return error.kind == ws_codec::ErrorKind::io && error.io == asio::error::connection_reset;
}

bool api_close_signals_payload_too_large(const CloseFrame& frame) {
  // Either sign is enough: the code with another reason, or the reason under another code.
  return frame.code == 4009 || frame.reason == "payload_too_large";
}

void record_restart_class_close(const std::optional<std::string>& turn_id, std::string_view reason_class) {
  log::info(kLogTarget,
            "[agent-messages-ws] api_service_restart_close turn_id={} reason_class={} "
            "diagnostic_schema=app_proxy_transport_v1",
            or_dash(turn_id), reason_class);
  // The log line above is written in any case, but without a valid turn id there is no key to
  // store the stop under.
  if (!turn_id || !turn_admission::is_valid_turn_id(*turn_id)) return;
  agent_messages_route::recorded_turn_stops().with([&](agent_messages_route::RecordedTurnStops& stops) {
    stops.record_unless_verdict(
        *turn_id,
        agent_messages_route::RecordedTurnStop{.code = "service_restart",
                                               .reason = agent_messages_route::valid_turn_stop_reason(reason_class)},
        pa::now());
  });
}

void report_api_unresponsive(const std::optional<std::string>& turn_id, std::string_view stage) {
  log::warn(kLogTarget, "[agent-messages-ws] api websocket unresponsive: {}; closing relay", stage);
  // Silence is handled like a restart: the turn gets the same service_restart code as a 1012
  // close, with api_unresponsive as its reason.
  record_restart_class_close(turn_id, "api_unresponsive");
  sentry::JsonMap tags{{"stage", std::string(stage)}};
  sentry::capture_handled_warning_with_context("agent_proxy", "ws_api_unresponsive", std::nullopt, &tags, nullptr);
}

awaitable<void> send_close(std::shared_ptr<ws_codec::WebSocket> socket, std::optional<CloseFrame> frame) {
  // Skipped when this side has already sent a close, for example one the relay passed on, since
  // the protocol allows no second one. Without a frame the socket's own close is left to do it.
  if (frame && !socket->close_sent()) {
    // Kept in a local because the write refers to the message until it is done.
    const Message closing = Message::closing(std::move(frame));
    auto written = co_await socket->write(closing);
    (void)written;
  }
  co_await socket->close();
}

// Runs a whole leg: waits for the agent's socket, wires up the sources, and races the relay with
// its teardown against them. start lives in this frame, and the relay and its tasks refer to it
// until the race is over.
awaitable<void> relay_after_upgrade(RelayStart start) {
  auto upgrade_wait = [](std::optional<PendingUpgrade>& upgrade) -> awaitable<std::expected<Upgraded, pa::RecvError>> {
    // A missing upgrade is reported like one whose sender has gone, so the caller has a single
    // failure path.
    if (!upgrade) co_return std::unexpected(pa::RecvError::Closed);
    co_return co_await upgrade->recv();
  };
  // Stays empty in just one case, when the key was revoked during the wait. A failed upgrade fills
  // it with an error instead.
  std::optional<std::expected<Upgraded, pa::RecvError>> upgraded;
  if (start.auth) {
    auto guarded = co_await start.auth->guard(upgrade_wait(start.upgrade));
    if (guarded) upgraded.emplace(std::move(*guarded));
  } else {
    auto waited = co_await upgrade_wait(start.upgrade);
    upgraded.emplace(std::move(waited));
  }
  if (!upgraded) {
    // start.auth is present here, as the branch without it always fills upgraded.
    start.auth->report_identity_changed(RefusalSite{"ws_pending_upgrade", "/v1/responses", "websocket"});
    auto closing = send_close(start.api.socket, CloseFrame{1000, "session_ended"});
    auto done = co_await pa::with_timeout(std::chrono::seconds(5), std::move(closing));
    (void)done;
    start.api.socket->abort();
    otel_export::finish_opt(start.span.get(), 101);
    co_return;
  }
  if (!*upgraded) {
    log::warn(kLogTarget, "[agent-messages] websocket upgrade on Rarur side failed: upgrade failed");
    start.api.socket->abort();
    otel_export::finish_opt(start.span.get(), 101);
    co_return;
  }
  // Sets what the agent socket will accept. With images to be swapped another limit applies, and
  // on_agent then holds the rewritten text to kFrameCeiling.
  std::uint64_t ceiling = kFrameCeiling;
  if (start.leg.chat_key && webp_transport::webp_enabled(start.turn_id, start.leg.chat_key, start.leg.api_base)) {
    ceiling = kWebpFrameCeiling;
  }
  Upgraded conn = std::move(**upgraded);
  boost::system::error_code ignored;
  // Turns off the delay that gathers small writes, so short frames go out at once. A failure costs
  // latency alone and is ignored.
  conn.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // already_read carries bytes that came in together with the upgrade request. They may hold the
  // first frame, which would be lost if the codec started from the socket alone.
  auto agent = std::make_shared<ws_codec::WebSocket>(
      ws_codec::make_transport(std::move(conn.socket)), ws_codec::Role::server,
      ws_codec::Limits{.max_message = ceiling, .max_frame = ceiling, .write_buffer = ws_codec::kWriteBufferBytes},
      std::move(conn.already_read));

  Relay relay{.s = start, .agent = agent, .api = start.api.socket};
  relay.generation_at_start = start.retained ? start.retained->current_generation() : 0;
  auto [tx, rx] = pa::unbounded_channel<Event>();
  // One credit allows one read, so a channel of capacity 1 is enough to keep each reader a single
  // message ahead.
  auto [agent_credit, agent_credit_rx] = pa::channel<char>(1);
  auto [api_credit, api_credit_rx] = pa::channel<char>(1);
  Feed feed{.rx = std::move(rx), .tx = tx, .agent_credit = std::move(agent_credit)};
  relay.feed = &feed;
  // Both readers wait for a credit before their first read, so without these two initial ones
  // neither would start.
  co_await feed.credit_agent();
  auto first_api = co_await api_credit.send('a');
  (void)first_api;

  // Teardown belongs to the same branch as the loop, so the race is not over until the closes and
  // the summary are done.
  auto relay_then_teardown = [](Relay& r, Feed& events, pa::Sender<char>& pc) -> awaitable<void> {
    co_await r.run(events, pc);
    co_await r.teardown();
  };
  auto watchers = pa::race(watch_leg(start.retained, tx), watch_revoked(start.auth, tx));
  auto with_tick = pa::race(ticker(tx), std::move(watchers));
  auto with_api = pa::race(pump(relay.api, Source::api, tx, std::move(api_credit_rx)), std::move(with_tick));
  auto sources = pa::race(pump(relay.agent, Source::agent, tx, std::move(agent_credit_rx)), std::move(with_api));
  auto body = relay_then_teardown(relay, feed, api_credit);
  // The sources park instead of returning, so the relay's branch is the one that finishes. Its end
  // drops the readers, the ticker and the watchers while the objects they refer to still exist.
  auto done = co_await pa::race(std::move(body), std::move(sources));
  (void)done;
}

}  // namespace app_lib::core::server::agent_messages_ws
