#pragma once
// Scene preview events: while a finished turn's checkpoint snapshot runs, the
// web interface shows a preview next to the message that caused it. Each
// event names its owner (message, attempt, generation), the chat, the turn and
// a phase; it goes to every webview as "checkpoints:preview". A lost event is
// logged with hashed ids and reported once per process, never retried.
//
//   auto owner = owner_from_json(input["previewOwner"]);      // none: no events
//   auto event = checkpoint_preview_event(*owner, chat_id, turn_id, Phase::pending);
//   emit_checkpoint_preview(app, event);
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"

namespace app_lib::core::checkpoints::preview_events {

inline constexpr std::string_view kEventName = "checkpoints:preview";
inline constexpr int kVersion = 1;

struct CheckpointPreviewOwner {
  std::string message_id;
  std::string attempt_id;
  std::string generation_id;
};

enum class Phase { pending, preview_ready, committed, failed, skipped };
enum class Reason { unchanged, unsaved, snapshot_failed };

std::string_view phase_text(Phase phase);
std::string_view reason_text(Reason reason);

struct CheckpointPreviewEvent {
  CheckpointPreviewOwner owner;
  std::string chat_id;
  std::string turn_id;
  Phase phase = Phase::pending;
  std::uint64_t occurred_at_ms = 0;
  std::optional<std::string> image_data_url;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> image_path;
  std::optional<std::int64_t> ts;
  std::optional<Reason> reason;
};

// The member's text when it is a string of 8 to 64 bytes of ASCII letters,
// digits, "-" and "_".
std::optional<std::string> validate_checkpoint_preview_owner(const nlohmann::json& object, std::string_view key);
// An owner only from an object of exactly the three valid members.
std::optional<CheckpointPreviewOwner> owner_from_json(const nlohmann::json& value);

// Version 1, the phase and the wall clock now; no optional member set.
CheckpointPreviewEvent checkpoint_preview_event(const CheckpointPreviewOwner& owner, std::string chat_id,
                                                std::string turn_id, Phase phase);
// Members in the event's fixed order; absent optional members are left out.
nlohmann::ordered_json to_json(const CheckpointPreviewEvent& event);

// First 32 lower-case hex digits of the text's SHA-256.
std::string scene_preview_identifier_hash(std::string_view text);

// Sends one event payload, written in its members' order; an error text when
// it did not go out.
using PreviewSender = std::function<std::expected<void, std::string>(const platform::desktop::JsonText& payload)>;

// Sends the event to every webview; a failure is logged and reported once per
// process. Never fails to its caller.
void emit_checkpoint_preview(const platform::desktop::AppHandle& app, const CheckpointPreviewEvent& event);
void emit_checkpoint_preview_with(const PreviewSender& send, const CheckpointPreviewEvent& event);

}  // namespace app_lib::core::checkpoints::preview_events
