/*
 * Runs one checkpoint attempt for a finished turn and turns its result into a log line, metrics
 * and page events. run_turn_snapshot picks the store call, times it, has metrics_of build the
 * JSON, sends that to telemetry and then hands the same outcome to report_outcome, which logs it
 * and emits the preview and update events. Output goes through the Sinks carried in the job, so
 * the flow itself needs no application handle. The one piece of mutable state shared between tasks
 * is the flag that limits the missing-checkpoint report.
 */
#include "src/core/checkpoints/snapshot_metrics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>

#include "platform/async/time.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/telemetry_buffer.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::snapshot_metrics {

namespace pa = platform::async;
namespace pe = preview_events;
using nlohmann::json;

namespace {

constexpr std::string_view kAppTarget = "app_lib";
// Reasons outside this list become "skipped_other" in outcome_text, so free text from the store
// cannot add new outcome values to the metrics.
constexpr std::array<std::string_view, 5> kKnownSkipReasons = {"unchanged", "unsaved", "project_changed",
                                                               "extension_outdated", "disabled"};

// Set by the first report of a committed snapshot without a checkpoint id.
std::atomic<bool> g_invariant_reported{false};
// Exists for its initializer, which registers the reset at start-up; once report memory is
// forgotten, the missing-checkpoint report can be sent again.
[[maybe_unused]] const bool kSnapshotMetricsReportsForgettable =
    report_memory::on_forget([] { g_invariant_reported = false; });

// dump() keeps the quotes of a string, so the log shows outcome="committed" but capture_ms=12, and
// a missing member shows as null.
std::string json_or_null(const json& metrics, std::string_view key) {
  auto it = metrics.find(key);
  return it == metrics.end() ? std::string("null") : it->dump();
}

// Reads exactly n decimal digits; a sign, a space or text that ends too early gives none. Callers
// ask for at most four digits, so the int cannot overflow.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

void emit_preview(const Sinks& sinks, const pe::CheckpointPreviewEvent& event) {
  pe::emit_checkpoint_preview_with(sinks.preview, event);
}

pe::CheckpointPreviewEvent event_for(const OwnerWithChat& p, const std::string& turn_id, pe::Phase phase) {
  return pe::checkpoint_preview_event(p.owner, p.chat_id, turn_id, phase);
}

void report_missing_checkpoint(const pe::CheckpointPreviewEvent& event) {
  // exchange tests and sets in one step, so of two tasks arriving together just one sends the
  // report.
  if (g_invariant_reported.exchange(true)) return;
  const logging::sentry_init::JsonMap tags{{"diagnostic_schema", "scene_preview_v1"},
                                           {"failure_stage", "snapshot_result"},
                                           {"phase", std::string(pe::phase_text(event.phase))},
                                           {"reason", "missing_checkpoint"}};
  const logging::sentry_init::JsonMap extras{{"turn_id_hash", pe::scene_preview_identifier_hash(event.turn_id)},
                                             {"chat_id_hash", pe::scene_preview_identifier_hash(event.chat_id)},
                                             {"occurred_at_ms", event.occurred_at_ms}};
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(
      "scene_preview", "preview_snapshot_invariant_failed", std::nullopt, &tags, &extras);
}

void report_outcome(const TurnSnapshot& job, const SnapshotOutcome& outcome) {
  const std::string& turn_id = job.request.turn_id;
  if (!outcome) {
    // With a preview owner the error text is left out of the log, and the page gets the fixed
    // reason snapshot_failed.
    if (job.preview) {
      log::warn(kAppTarget, "[checkpoints] per-turn snapshot failed");
      auto event = event_for(*job.preview, turn_id, pe::Phase::failed);
      event.reason = pe::Reason::snapshot_failed;
      emit_preview(job.sinks, event);
    } else {
      log::warn(kAppTarget, "[checkpoints] per-turn snapshot failed: {}", outcome.error());
    }
    return;
  }
  const SnapshotResult& r = *outcome;
  if (r.skipped || r.deduped) {
    log::info(kAppTarget, "[checkpoints] per-turn snapshot skipped: {}", r.reason.value_or("unknown"));
    if (job.preview) {
      auto event = event_for(*job.preview, turn_id, pe::Phase::skipped);
      // deduped is tested first: a deduped result whose reason is "unsaved" is still shown as
      // unchanged. Reasons such as "disabled" have no case here and leave event.reason unset.
      if (r.deduped || r.reason == "unchanged") {
        event.reason = pe::Reason::unchanged;
      } else if (r.reason == "unsaved") {
        event.reason = pe::Reason::unsaved;
      }
      emit_preview(job.sinks, event);
    }
    return;
  }
  log::info(kAppTarget, "[checkpoints] per-turn snapshot committed");
  if (job.preview) {
    // A commit without an id gives the page nothing to refer to, so it is shown as failed. Control
    // still reaches the updated call below, because the store did report a commit.
    if (!r.checkpoint_id) {
      auto event = event_for(*job.preview, turn_id, pe::Phase::failed);
      event.reason = pe::Reason::snapshot_failed;
      report_missing_checkpoint(event);
      emit_preview(job.sinks, event);
    } else {
      auto event = event_for(*job.preview, turn_id, pe::Phase::committed);
      event.checkpoint_id = *r.checkpoint_id;
      if (r.project_id) {
        const auto thumb = job.ops->thumb_path(job.request.root, *r.project_id, *r.checkpoint_id);
        // The error_code overload answers false for a missing or unreadable path instead of
        // throwing, so a commit without a thumbnail still gets its event.
        std::error_code ec;
        // A folder name that is not UTF-8 would make the whole event unsendable.
        if (std::filesystem::is_regular_file(thumb, ec)) event.image_path = utf8::path_text(thumb);
      }
      event.ts = rfc3339_unix_ms(r.created_at);
      emit_preview(job.sinks, event);
    }
  }
  // Failures and skips have returned by now, so this runs for commits, with or without a preview
  // owner. Calling an empty std::function would throw, hence the test.
  if (job.sinks.updated) job.sinks.updated();
}

}  // namespace

// Gives null for an empty handle or when nothing is managed. run_turn_snapshot dereferences ops
// unchecked, so callers must test the result first.
SharedCheckpointOperations checkpoint_operations(const platform::desktop::AppHandle& app) {
  if (!app) return nullptr;
  auto managed = app.try_state<SharedCheckpointOperations>();
  return managed ? *managed : nullptr;
}

// Each lambda holds its own copy of the handle, because the task may outlive the reference passed
// in here.
Sinks app_sinks(const platform::desktop::AppHandle& app) {
  Sinks sinks;
  sinks.telemetry = [app](const json& metrics) {
    telemetry_buffer::emit(app, telemetry_buffer::Channel::blender_perf,
                           telemetry_buffer::PerfEvent{.name = kMetricsName, .properties = metrics});
  };
  sinks.preview = [app](const platform::desktop::JsonText& payload) -> std::expected<void, std::string> {
    auto r = app.emit(pe::kEventName, payload);
    if (!r) return std::unexpected(r.error().message);
    return {};
  };
  sinks.updated = [app] { (void)app.emit(kUpdatedEvent, nullptr); };
  return sinks;
}

std::string blend_size_bucket(std::optional<std::uint64_t> bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (!bytes) return "unsaved";
  // Limits are in MiB and each lower edge belongs to the higher bucket: 10,485,759 bytes is
  // "lt_10mb", 10,485,760 is "10_50mb".
  if (*bytes < 10 * kMiB) return "lt_10mb";
  if (*bytes < 50 * kMiB) return "10_50mb";
  if (*bytes < 200 * kMiB) return "50_200mb";
  if (*bytes < 500 * kMiB) return "200_500mb";
  return "gt_500mb";
}

std::string outcome_text(const SnapshotOutcome& outcome) {
  if (!outcome) return "failed";
  if (outcome->deduped) return "deduped";
  if (!outcome->skipped) return "committed";
  for (auto known : kKnownSkipReasons) {
    if (outcome->reason == known) return "skipped_" + std::string(known);
  }
  return "skipped_other";
}

// The first three members are always present; the rest appear when the outcome has them, so a
// failure yields exactly three.
json metrics_of(const SnapshotOutcome& outcome, std::uint64_t snapshot_ms, bool preview, CheckpointOperations& ops) {
  json m = json::object();
  m["outcome"] = outcome_text(outcome);
  m["snapshot_ms"] = snapshot_ms;
  m["preview"] = preview;
  if (outcome) {
    if (outcome->capture_ms) m["capture_ms"] = *outcome->capture_ms;
    if (outcome->store_ms) m["store_ms"] = *outcome->store_ms;
    // The bucket comes from the store's own method, not from the free function above, and an
    // absent size leaves the member out rather than giving "unsaved".
    if (outcome->blend_size) m["blend_size_bucket"] = ops.blend_size_bucket(*outcome->blend_size);
  }
  return m;
}

// Accepts the whole text or nothing. For 2025-01-02T04:04:05.123456+01:00 the fraction gives 123
// ms and the offset takes off 3600 s, which results in 1735787045123.
std::optional<std::int64_t> rfc3339_unix_ms(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  // Once the seconds have been read the text has at least 19 characters, which keeps the separator
  // indexes below in range.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses dates such as 30 February. Second 60 is allowed for leap seconds and counts as
  // the start of the next minute.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction_ms = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t begin = at;
    // The scale goes 100, 10, 1, 0, so ".5" adds 500 ms and digits after the third are consumed
    // but add nothing.
    int scale = 100;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      fraction_ms += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == begin) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    auto oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    // Reading the offset minutes first proves that the colon's index is inside the text.
    if (!oh || !om || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (t[at] == '+' ? 1 : -1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs =
      static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset_min * 60;
  return secs * 1000 + fraction_ms;
}

// Takes the job by value so that the coroutine frame owns it while the caller goes on without
// waiting.
boost::asio::awaitable<void> run_turn_snapshot(TurnSnapshot job) {
  const auto started = pa::now();
  SnapshotOutcome outcome = std::unexpected(std::string("checkpoints unavailable"));
  if (!job.preview) {
    outcome = co_await job.ops->run_snapshot(job.request);
  } else if (!job.ops->is_enabled(job.request.root)) {
    SnapshotResult skipped;
    skipped.skipped = true;
    skipped.reason = "disabled";
    outcome = std::move(skipped);
  } else {
    // The callback may run on another thread of the store; it holds its own copies.
    auto preview = *job.preview;
    auto sinks = job.sinks;
    auto turn_id = job.request.turn_id;
    PreviewCallback on_preview = [preview, sinks, turn_id](std::string image_data_url) {
      auto event = event_for(preview, turn_id, pe::Phase::preview_ready);
      event.image_data_url = std::move(image_data_url);
      emit_preview(sinks, event);
    };
    outcome = co_await job.ops->run_snapshot_inner(job.request, std::move(on_preview));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(pa::now() - started).count();
  // A negative duration would wrap to a huge number when made unsigned, so it is clamped to zero.
  const std::uint64_t snapshot_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  const json metrics = metrics_of(outcome, snapshot_ms, job.preview.has_value(), *job.ops);
  log::info(kLogTarget, "[checkpoints] {} outcome={} snapshot_ms={} capture_ms={} store_ms={} blend_size_bucket={}",
            kMetricsName, json_or_null(metrics, "outcome"), json_or_null(metrics, "snapshot_ms"),
            json_or_null(metrics, "capture_ms"), json_or_null(metrics, "store_ms"),
            json_or_null(metrics, "blend_size_bucket"));
  if (job.sinks.telemetry) job.sinks.telemetry(metrics);
  report_outcome(job, outcome);
}

}  // namespace app_lib::core::checkpoints::snapshot_metrics
