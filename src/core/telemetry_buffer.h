#pragma once
// The telemetry queue between background producers and the main page.
// Performance and telemetry events reach the page at once when it has said it
// is ready for their channel; until then they wait, at most 64 per channel and
// at most ten minutes, so a page that never listens costs a bounded amount.
//
//   telemetry_buffer::emit(app, Channel::blender_perf, {"frame_time", {{"ms", 16}}});
//   auto held = telemetry_buffer::ready(Channel::blender_perf);  // the page's ready call
//   telemetry_buffer::stop_listening(Channel::blender_perf);     // a new page is loading
//
// Locks: one per channel, held for the whole of one emit, one ready call or one
// expiry pass, never while the other channel's lock is held. Emission to the
// page of a listening channel happens under the lock, so nothing emitted after
// a ready call reaches the page before the events that call returned; crash
// reports are sent after the lock is released. Times come from the async
// toolkit's clock (platform::async::now), which tests replace.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"

namespace app_lib::core::telemetry_buffer {

enum class Channel : std::uint8_t { blender_perf = 0, game_telemetry = 1 };
inline constexpr Channel kChannels[] = {Channel::blender_perf, Channel::game_telemetry};

// "blender-perf" / "game-telemetry": the event name, also the name the page uses.
std::string_view event_name(Channel channel);
// "blender_perf" / "game_telemetry": the name in crash reports.
std::string_view report_name(Channel channel);
// The channel's name as a JSON string, or an object whose only key is the
// name; anything else is an "unknown variant" error naming the two names.
std::expected<Channel, std::string> channel_from_json(const nlohmann::json& value);

struct PerfEvent {
  std::string_view name;  // static text of the producer
  nlohmann::json properties = nlohmann::json::object();
};
// {"name": ..., "properties": {...}}
nlohmann::json to_json(const PerfEvent& event);

inline constexpr std::size_t kCapacity = 64;
// An event stays while the whole seconds since it was queued are fewer than this.
inline constexpr std::chrono::seconds kExpiryAge{600};
inline constexpr std::chrono::seconds kExpiryTick{60};

struct Held {
  nlohmann::json event;
  platform::async::TimePoint queued_at;
};

struct ExpireOutcome {
  std::uint64_t removed = 0;
  bool first = false;  // the channel's first expiry in this process
};

// One channel's queue. Not locked itself: the process-wide table guards it.
class Buffer {
 public:
  // Removes held events of kExpiryAge or more.
  ExpireOutcome expire(platform::async::TimePoint now);

  std::deque<Held> queue;
  std::uint64_t dropped = 0;  // since the last ready call
  bool listening = false;
  bool overflow_reported = false;  // never cleared
  bool expiry_reported = false;    // never cleared
};

// Delivers the event to every webview when the channel is listening, else
// holds it. Never fails towards the caller; a failed emission is dropped.
void emit(const platform::desktop::AppHandle& app, Channel channel, const PerfEvent& event);

// The page is ready for the channel: expires old events, marks the channel
// listening and answers the held events oldest first (a JSON array).
nlohmann::json ready(Channel channel);

// A new page is loading: events are held again until its ready call.
void stop_listening(Channel channel);

// One expiry pass over both channels, "blender-perf" first.
void expire_all();

// Starts the detached task that runs an expiry pass every kExpiryTick.
void spawn_expiry();

// Logs an expiry and reports the channel's first one.
void report_expired(Channel channel, std::uint64_t count, bool first);

// The command `telemetry_ready`: only the main window's page takes the held
// events; any other webview gets [] and the queue stays as it is.
platform::desktop::CommandResult telemetry_ready_command(platform::desktop::Invoke& inv);

// Test support: empties both buffers and clears their marks.
void reset_for_tests();
// Test support: takes the held events, oldest first, without marking the
// channel listening (so nothing emitted meanwhile goes past the queue).
nlohmann::json take_held_for_tests(Channel channel);

}  // namespace app_lib::core::telemetry_buffer
