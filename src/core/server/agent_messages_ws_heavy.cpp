// The watched upload of one large agent frame: the write goes on while the
// relay measures progress on the connection's upload counter, keeps reading
// (and buffering) the agent, and watches the retained leg and the revocation.
// An upload that sends nothing for two minutes is given up.
#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "platform/async/sync.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/agent_messages_ws_internal.h"

namespace app_lib::core::server::agent_messages_ws {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace sentry = logging::sentry_init;
using agent_messages_route::kLogTarget;
using asio::awaitable;
using ws_codec::Kind;
using ws_codec::Message;

// --- The feed ------------------------------------------------------------------------------

void post(pa::UnboundedSender<Event>& tx, Source source, std::optional<ReadResult> got) {
  Event event;
  event.source = source;
  event.got = std::move(got);
  auto sent = tx.send(std::move(event));
  (void)sent;  // the relay is gone
}

void Feed::take(Event e) {
  switch (e.source) {
    case Source::leg_ended: ended = true; break;
    case Source::revoked: revoked = true; break;
    case Source::agent:
      agent_slot = std::move(e.got);
      agent_reading = false;
      break;
    case Source::api: api_slot = std::move(e.got); break;
    case Source::tick: tick = true; break;
    case Source::written:
      if (upload != 0 && e.upload == upload) written = std::move(e.written);
      break;
    case Source::progress:
      if (upload != 0 && e.upload == upload) progress = true;
      break;
  }
}

awaitable<bool> Feed::pull(bool ready) {
  if (!ready) {
    auto first = co_await rx.recv();
    if (!first) co_return false;
    take(std::move(*first));
  }
  while (auto more = rx.try_recv()) take(std::move(*more));
  co_return true;
}

awaitable<void> Feed::credit_agent() {
  if (agent_reading) co_return;
  auto sent = co_await agent_credit.send('a');
  // A reader that ended takes no more credits; its last message was its end.
  agent_reading = sent.has_value();
}

// --- Heavy uploads -------------------------------------------------------------------------

std::string_view as_str(HeavyUploadOutcome outcome) {
  switch (outcome) {
    case HeavyUploadOutcome::sent: return "sent";
    case HeavyUploadOutcome::failed: return "failed";
    case HeavyUploadOutcome::stalled: return "stalled";
    case HeavyUploadOutcome::rarur_left: return "rarur_left";
    case HeavyUploadOutcome::turn_ended: return "turn_ended";
    case HeavyUploadOutcome::key_revoked: return "key_revoked";
  }
  return "failed";
}

namespace {

std::uint64_t whole_seconds(pa::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t whole_millis(pa::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The write of the frame; its end goes into the feed like any other source.
awaitable<void> write_frame(std::shared_ptr<ws_codec::WebSocket> api, std::shared_ptr<const Message> frame,
                            pa::UnboundedSender<Event> tx, std::uint64_t upload) {
  auto written = co_await api->write(*frame);
  Event event;
  event.source = Source::written;
  event.written = std::move(written);
  event.upload = upload;
  auto sent = tx.send(std::move(event));
  (void)sent;
  co_await forever();
}

// A tick waits until the upload has looked at the previous one: a slow
// relay gets later ticks, never a burst of them.
awaitable<void> progress_ticks(pa::UnboundedSender<Event> tx, std::uint64_t upload, std::shared_ptr<pa::Notify> seen) {
  auto next = pa::now() + kHeavyProgressPeriod;
  for (;;) {
    co_await pa::sleep_until(next);
    auto looked = seen->notified();
    Event event;
    event.source = Source::progress;
    event.upload = upload;
    auto sent = tx.send(std::move(event));
    (void)sent;
    co_await looked.wait();
    next += kHeavyProgressPeriod;
    if (auto now = pa::now(); next <= now) next = now + kHeavyProgressPeriod;
  }
}

struct Watch {
  Feed& feed;
  const upload_progress::UploadProgress& counter;
  HeavyUploadResult& result;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t last_value = 0;
  pa::TimePoint last_at;
  std::shared_ptr<pa::Notify> tick_seen = std::make_shared<pa::Notify>();
};

// The selection of one upload, in its fixed order.
awaitable<HeavyUploadOutcome> watch_upload(Watch& w) {
  Feed& feed = w.feed;
  for (;;) {
    const bool agent_armed = w.result.buffered.size() < kHeavyBufferedFrames && w.buffered_bytes < kHeavyBufferedBytes;
    if (agent_armed) co_await feed.credit_agent();
    const bool ready = feed.ended || feed.revoked || feed.written || (agent_armed && feed.agent_slot) || feed.progress;
    if (!co_await feed.pull(ready)) co_return HeavyUploadOutcome::failed;
    if (feed.ended) co_return HeavyUploadOutcome::turn_ended;
    if (feed.revoked) co_return HeavyUploadOutcome::key_revoked;
    if (feed.written) {
      const bool ok = feed.written->has_value();
      feed.written.reset();
      co_return ok ? HeavyUploadOutcome::sent : HeavyUploadOutcome::failed;
    }
    if (agent_armed && feed.agent_slot) {
      ReadResult got = std::move(*feed.agent_slot);
      feed.agent_slot.reset();
      if (!got) {
        w.result.agent_error = std::move(got.error());
        co_return HeavyUploadOutcome::rarur_left;
      }
      if (!*got || (*got)->kind == Kind::close) co_return HeavyUploadOutcome::rarur_left;
      w.buffered_bytes = saturating_add(w.buffered_bytes, (*got)->payload.size());
      w.result.buffered.push_back(std::move(**got));
      continue;
    }
    if (feed.progress) {
      feed.progress = false;
      const std::uint64_t value = w.counter.load();
      const auto now = pa::now();
      bool stalled = false;
      if (value > w.last_value) {
        w.last_value = value;
        w.last_at = now;
      } else {
        stalled = whole_seconds(now - w.last_at) > 119;
      }
      w.tick_seen->notify_one();
      if (stalled) co_return HeavyUploadOutcome::stalled;
    }
  }
}

std::string frame_bucket(std::uint64_t bytes) {
  if (bytes < 4'194'304) return "1-4m";
  if (bytes < 16'777'216) return "4-16m";
  if (bytes < 67'108'864) return "16-64m";
  return "64m-plus";
}

std::string sent_bucket(std::uint64_t percent) {
  if (percent < 25) return "lt25";
  if (percent < 50) return "25to50";
  if (percent < 75) return "50to75";
  return "75plus";
}

std::string elapsed_bucket(std::uint64_t seconds) {
  if (seconds < 60) return "lt60s";
  if (seconds < 300) return "60to300s";
  if (seconds < 600) return "300to600s";
  if (seconds < 1200) return "600to1200s";
  return "1200s_plus";
}

std::string bytes_bucket(std::uint64_t bytes) {
  if (bytes < 33'554'432) return "16-32m";
  if (bytes < 67'108'864) return "32-64m";
  if (bytes < 134'217'728) return "64-128m";
  return "128m-plus";
}

std::string seconds_bucket(std::uint64_t seconds) {
  if (seconds < 5) return "lt5s";
  if (seconds < 15) return "5to15s";
  if (seconds < 30) return "15to30s";
  if (seconds < 60) return "30to60s";
  if (seconds < 120) return "60to120s";
  if (seconds < 300) return "120to300s";
  if (seconds < 600) return "300to600s";
  return "600s_plus";
}

void send_report(const HeavyUploadReport& report, std::string_view detail, bool privacy_minimal) {
  sentry::JsonMap tags;
  for (const auto& [k, v] : report.tags) tags.emplace(k, v);
  sentry::JsonMap extras;
  for (const auto& [k, v] : report.extras) extras.emplace(k, v);
  if (privacy_minimal) {
    sentry::capture_handled_warning_with_context_privacy_minimal("agent_proxy", report.code, detail, &tags, &extras);
  } else {
    sentry::capture_handled_warning_with_context("agent_proxy", report.code, detail, &tags, &extras);
  }
}

}  // namespace

std::optional<HeavyUploadReport> heavy_upload_report(HeavyUploadOutcome outcome, std::uint64_t frame_bytes,
                                                     std::uint64_t sent_bytes, pa::Duration elapsed, bool cancelled,
                                                     bool exiting) {
  const std::uint64_t seconds = whole_seconds(elapsed);
  std::optional<std::string> code;
  if (outcome == HeavyUploadOutcome::failed && seconds >= 30) {
    code = "heavy_upload_failed";
  } else if (outcome == HeavyUploadOutcome::stalled) {
    code = "heavy_upload_stalled";
  } else if (outcome == HeavyUploadOutcome::rarur_left && seconds >= 30 && !cancelled && !exiting) {
    code = "heavy_upload_abandoned";
  }
  if (!code) return std::nullopt;
  const std::uint64_t scaled = sent_bytes > std::numeric_limits<std::uint64_t>::max() / 100
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : sent_bytes * 100;
  const std::uint64_t percent = std::min<std::uint64_t>(100, scaled / std::max<std::uint64_t>(frame_bytes, 1));
  HeavyUploadReport report;
  report.code = std::move(*code);
  report.tags = {{"frame_bucket", frame_bucket(frame_bytes)},
                 {"sent_bucket", sent_bucket(percent)},
                 {"elapsed_bucket", elapsed_bucket(seconds)}};
  report.extras = {{"frame_bytes", frame_bytes}, {"percent_sent", percent}, {"elapsed_s", seconds}};
  return report;
}

HeavyUploadReport heavy_first_send_report(HeavyUploadOutcome outcome, std::uint64_t frame_bytes, pa::Duration elapsed,
                                          bool cancelled) {
  const bool stopped =
      (outcome == HeavyUploadOutcome::rarur_left || outcome == HeavyUploadOutcome::turn_ended) && cancelled;
  HeavyUploadReport report;
  report.code = "heavy_first_send";
  report.tags = {{"bytes_bucket", bytes_bucket(frame_bytes)},
                 {"seconds_bucket", seconds_bucket(whole_seconds(elapsed))},
                 {"outcome", stopped ? std::string("stopped") : std::string(as_str(outcome))}};
  report.extras = {{"frame_bytes", frame_bytes}, {"elapsed_ms", whole_millis(elapsed)}};
  return report;
}

awaitable<HeavyUploadResult> send_heavy_frame(Feed& feed, HeavyUploadLeg leg, Message frame) {
  static std::atomic<std::uint64_t> next_upload{1};
  const std::uint64_t frame_bytes = frame.payload.size();
  const auto started = pa::now();
  const std::uint64_t counter_at_start = leg.counter.load();
  std::optional<std::pair<upload_progress::TrackedTurnSend, bool>> tracked;
  if (leg.turn_id && leg.root_chat_request)
    tracked.emplace(upload_progress::track_turn_send(*leg.turn_id, leg.counter, frame_bytes));
  const bool first_heavy = tracked && tracked->second;

  HeavyUploadResult result;
  feed.upload = next_upload.fetch_add(1);
  feed.written.reset();
  feed.progress = false;
  Watch watch{
      .feed = feed, .counter = leg.counter, .result = result, .last_value = counter_at_start, .last_at = started};
  auto message = std::make_shared<const Message>(std::move(frame));
  auto background = pa::race(write_frame(leg.api, message, feed.tx, feed.upload),
                             progress_ticks(feed.tx, feed.upload, watch.tick_seen));
  auto raced = co_await pa::race(watch_upload(watch), std::move(background));
  // The background never ends first: the write posts its end and waits.
  result.outcome = raced.index() == 0 ? std::get<0>(raced) : HeavyUploadOutcome::failed;
  feed.upload = 0;
  feed.written.reset();
  feed.progress = false;

  const std::uint64_t now_count = leg.counter.load();
  result.sent_bytes = now_count > counter_at_start ? now_count - counter_at_start : 0;
  result.elapsed = pa::now() - started;
  tracked.reset();

  const bool cancelled = agent_messages_route::turn_was_cancelled(leg.turn_id);
  if (result.outcome != HeavyUploadOutcome::sent || result.elapsed >= std::chrono::seconds(5)) {
    log::info(kLogTarget,
              "[agent-messages-ws] heavy_upload outcome={} frame_bytes={} sent_bytes={} elapsed_ms={} "
              "diagnostic_schema=app_proxy_transport_v1 turn_id={}",
              as_str(result.outcome), frame_bytes, result.sent_bytes, whole_millis(result.elapsed),
              leg.turn_id ? *leg.turn_id : std::string("-"));
    if (auto report = heavy_upload_report(result.outcome, frame_bytes, result.sent_bytes, result.elapsed, cancelled,
                                          agent_messages_route::APP_EXITING.load())) {
      send_report(*report, fmt::format("route=/v1/responses transport=websocket outcome={}", as_str(result.outcome)),
                  false);
    }
  }
  if (first_heavy) {
    send_report(heavy_first_send_report(result.outcome, frame_bytes, result.elapsed, cancelled),
                "route=/v1/responses transport=websocket", true);
  }
  co_return result;
}

}  // namespace app_lib::core::server::agent_messages_ws
