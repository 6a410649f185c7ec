/*
 * Builds scene preview events, turns them into JSON and hands them to the desktop app, and checks
 * the owner ids that tie an event to its message. An owner is parsed from JSON first, an event is
 * then built around it and stamped with the time, and the emit functions serialise and send it. A
 * failed serialisation or send comes back to the caller as nothing at all: it ends in a log line
 * and, for the first loss, an error report. The flag that limits those reports is the one piece of
 * state shared between calls.
 */
#include "src/core/checkpoints/preview_events.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>

#include "platform/json/json_text.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"

namespace app_lib::core::checkpoints::preview_events {

using nlohmann::json;

namespace {

constexpr std::string_view kAppTarget = "app_lib";

// Both length bounds are inclusive: "abc-123" has 7 characters and fails, "abc-1234" has 8 and
// passes. The ranges are plain ASCII, so the locale has no say and each byte of a multi-byte UTF-8
// character fails.
bool valid_owner_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A clock set before 1970 gives a negative count, which becomes 0 here; the bare cast would wrap
// it to a huge value.
std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Set by the first report of a lost event; later losses are only logged.
std::atomic<bool> g_emit_failure_reported{false};
// Registered during static initialisation. When the callback runs, the next lost event is reported
// again.
[[maybe_unused]] const bool kPreviewEventsReportsForgettable =
    report_memory::on_forget([] { g_emit_failure_reported = false; });

// The ids leave here only as hashes. These are plain hex, so an event whose raw ids broke the
// serialiser can still be logged and reported.
void report_emit_failure(const CheckpointPreviewEvent& event, std::string_view why) {
  const std::string turn_hash = scene_preview_identifier_hash(event.turn_id);
  const std::string chat_hash = scene_preview_identifier_hash(event.chat_id);
  log::warn(kAppTarget,
            "[checkpoints] diagnostic_schema=scene_preview_v1 scene preview event emit failed: phase={} "
            "turn_id_hash={} chat_id_hash={} occurred_at_ms={}",
            phase_text(event.phase), turn_hash, chat_hash, event.occurred_at_ms);
  // The error's own text goes to the debug log alone and is not put in the report below.
  log::debug(kAppTarget, "[checkpoints] scene preview emit error: {}", why);
  // Reading and setting in one atomic step lets just one of several threads failing together go on
  // to report.
  if (g_emit_failure_reported.exchange(true)) return;
  const logging::sentry_init::JsonMap tags{{"diagnostic_schema", "scene_preview_v1"},
                                           {"failure_stage", "event_emit"},
                                           {"phase", std::string(phase_text(event.phase))}};
  const logging::sentry_init::JsonMap extras{
      {"turn_id_hash", turn_hash}, {"chat_id_hash", chat_hash}, {"occurred_at_ms", event.occurred_at_ms}};
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal("scene_preview", "preview_event_emit_failed",
                                                                           std::nullopt, &tags, &extras);
}

}  // namespace

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::pending: return "pending";
    case Phase::preview_ready: return "preview-ready";
    case Phase::committed: return "committed";
    case Phase::failed: return "failed";
    case Phase::skipped: return "skipped";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new phase lacks a case.
  return "failed";
}

std::string_view reason_text(Reason reason) {
  switch (reason) {
    case Reason::unchanged: return "unchanged";
    case Reason::unsaved: return "unsaved";
    case Reason::snapshot_failed: return "snapshot_failed";
  }
  return "snapshot_failed";
}

std::optional<std::string> validate_checkpoint_preview_owner(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // get_ref throws on a type mismatch, so the is_string check has to come first.
  const auto& text = it->get_ref<const std::string&>();
  if (!valid_owner_id(text)) return std::nullopt;
  return text;
}

std::optional<CheckpointPreviewOwner> owner_from_json(const json& value) {
  // With exactly three members and three distinct keys required below, an object carrying an extra
  // key is refused even when its ids are valid.
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  auto message = validate_checkpoint_preview_owner(value, "messageId");
  auto attempt = validate_checkpoint_preview_owner(value, "attemptId");
  auto generation = validate_checkpoint_preview_owner(value, "generationId");
  if (!message || !attempt || !generation) return std::nullopt;
  return CheckpointPreviewOwner{std::move(*message), std::move(*attempt), std::move(*generation)};
}

CheckpointPreviewEvent checkpoint_preview_event(const CheckpointPreviewOwner& owner, std::string chat_id,
                                                std::string turn_id, Phase phase) {
  CheckpointPreviewEvent event;
  event.owner = owner;
  event.chat_id = std::move(chat_id);
  event.turn_id = std::move(turn_id);
  event.phase = phase;
  // The time is that of building the event, so a later send does not change it.
  event.occurred_at_ms = wall_clock_ms();
  return event;
}

// Keys keep the order they are inserted in. An unset optional field leaves its key out instead of
// writing null.
nlohmann::ordered_json to_json(const CheckpointPreviewEvent& event) {
  nlohmann::ordered_json owner;
  owner["messageId"] = event.owner.message_id;
  owner["attemptId"] = event.owner.attempt_id;
  owner["generationId"] = event.owner.generation_id;
  nlohmann::ordered_json out;
  out["version"] = kVersion;
  out["owner"] = std::move(owner);
  out["chatId"] = event.chat_id;
  out["turnId"] = event.turn_id;
  out["phase"] = phase_text(event.phase);
  out["occurredAt"] = event.occurred_at_ms;
  if (event.image_data_url) out["imageDataUrl"] = *event.image_data_url;
  if (event.checkpoint_id) out["checkpointId"] = *event.checkpoint_id;
  if (event.image_path) out["imagePath"] = *event.image_path;
  if (event.ts) out["ts"] = *event.ts;
  if (event.reason) out["reason"] = reason_text(*event.reason);
  return out;
}

std::string scene_preview_identifier_hash(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Half of the 32-byte digest is kept, giving 32 digits. The high half of a byte comes first:
  // 0xAF gives "a" (10), then "f" (15).
  for (std::size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

void emit_checkpoint_preview_with(const PreviewSender& send, const CheckpointPreviewEvent& event) {
  // The ids come from the page and the checkpoint store; text that is not
  // UTF-8 makes the serialiser throw, which is a failed emission here.
  std::optional<platform::desktop::JsonText> payload;
  try {
    payload = platform::desktop::JsonText{platform::json::text(to_json(event))};
  } catch (const json::exception& e) {
    report_emit_failure(event, e.what());
    return;
  }
  // This call is outside the try, so an exception thrown by the sender reaches the caller; only a
  // returned error is reported.
  if (auto sent = send(*payload); !sent) report_emit_failure(event, sent.error());
}

void emit_checkpoint_preview(const platform::desktop::AppHandle& app, const CheckpointPreviewEvent& event) {
  // Capturing the app by reference is enough because the sender is called before this function
  // returns.
  emit_checkpoint_preview_with(
      [&app](const platform::desktop::JsonText& payload) -> std::expected<void, std::string> {
        auto r = app.emit(kEventName, payload);
        if (!r) return std::unexpected(r.error().message);
        return {};
      },
      event);
}

}  // namespace app_lib::core::checkpoints::preview_events
