#include "src/core/telemetry_buffer.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"

namespace app_lib::core::telemetry_buffer {

namespace {

namespace async = platform::async;
namespace desktop = platform::desktop;
namespace sentry_init = logging::sentry_init;
using nlohmann::json;

constexpr std::string_view kTarget = "app_lib::core::telemetry_buffer";

struct Slot {
  std::mutex mu;
  Buffer buffer;  // guarded by mu
};

std::array<Slot, 2>& slots() {
  // Kept until exit: runtime threads may still report while statics are destroyed.
  static auto& table = *platform::lifetime::keep_until_exit<std::array<Slot, 2>>();
  return table;
}

Slot& slot(Channel channel) { return slots()[static_cast<std::size_t>(channel)]; }

void report(Channel channel, std::string_view code, std::string_view message, std::string_view key,
            std::uint64_t value) {
  sentry_init::JsonMap tags{{"channel", std::string(report_name(channel))}};
  sentry_init::JsonMap extras{{std::string(key), value}};
  sentry_init::capture_handled_warning_with_context("telemetry_buffer", code, message, &tags, &extras);
}

std::string unknown_variant(std::string_view what) {
  return fmt::format("unknown variant `{}`, expected `blender-perf` or `game-telemetry`", what);
}

std::expected<Channel, std::string> channel_named(std::string_view name) {
  for (Channel c : kChannels) {
    if (event_name(c) == name) return c;
  }
  return std::unexpected(unknown_variant(name));
}

}  // namespace

std::string_view event_name(Channel channel) {
  return channel == Channel::blender_perf ? "blender-perf" : "game-telemetry";
}

std::string_view report_name(Channel channel) {
  return channel == Channel::blender_perf ? "blender_perf" : "game_telemetry";
}

std::expected<Channel, std::string> channel_from_json(const json& value) {
  if (value.is_string()) return channel_named(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) return channel_named(value.begin().key());
  return std::unexpected(fmt::format("invalid type: {}, expected `blender-perf` or `game-telemetry`",
                                     value.is_object() ? "map" : value.type_name()));
}

json to_json(const PerfEvent& event) { return json{{"name", event.name}, {"properties", event.properties}}; }

ExpireOutcome Buffer::expire(async::TimePoint now) {
  ExpireOutcome out;
  std::erase_if(queue, [&](const Held& h) {
    const bool old = std::chrono::duration_cast<std::chrono::seconds>(now - h.queued_at) >= kExpiryAge;
    out.removed += old ? 1 : 0;
    return old;
  });
  if (out.removed > 0 && !expiry_reported) {
    expiry_reported = true;
    out.first = true;
  }
  return out;
}

void emit(const desktop::AppHandle& app, Channel channel, const PerfEvent& event) {
  bool first_overflow = false;
  {
    Slot& s = slot(channel);
    std::lock_guard lock(s.mu);
    const auto now = async::now();
    Buffer& b = s.buffer;
    if (b.listening) {
      if (app) (void)app.emit(event_name(channel), to_json(event));
      return;
    }
    if (b.queue.size() >= kCapacity) {
      b.queue.pop_front();
      ++b.dropped;
      if (!b.overflow_reported) {
        b.overflow_reported = true;
        first_overflow = true;
      }
    }
    b.queue.push_back(Held{to_json(event), now});
  }
  if (first_overflow) {
    report(channel, "overflow",
           "A full telemetry queue dropped its oldest event before the webview listened (RUN-1522)", "capacity",
           kCapacity);
  }
}

json ready(Channel channel) {
  ExpireOutcome expired;
  json taken = json::array();
  std::uint64_t dropped = 0;
  {
    Slot& s = slot(channel);
    std::lock_guard lock(s.mu);
    Buffer& b = s.buffer;
    expired = b.expire(async::now());
    b.listening = true;
    for (auto& h : b.queue) taken.push_back(std::move(h.event));
    b.queue.clear();
    dropped = std::exchange(b.dropped, 0);
  }
  report_expired(channel, expired.removed, expired.first);
  log::info(kTarget, "[telemetry_buffer] {} ready: {} held, {} dropped", event_name(channel), taken.size(), dropped);
  return taken;
}

void stop_listening(Channel channel) {
  Slot& s = slot(channel);
  std::lock_guard lock(s.mu);
  s.buffer.listening = false;
}

void report_expired(Channel channel, std::uint64_t count, bool first) {
  if (count == 0) return;
  log::warn(kTarget, "[telemetry_buffer] {}: {} events dropped, never taken", event_name(channel), count);
  if (first) {
    report(channel, "undelivered", "The webview never took queued telemetry within 10 minutes (RUN-1522)", "count",
           count);
  }
}

void expire_all() {
  for (Channel c : kChannels) {
    ExpireOutcome out;
    {
      Slot& s = slot(c);
      std::lock_guard lock(s.mu);
      out = s.buffer.expire(async::now());
    }
    report_expired(c, out.removed, out.first);
  }
}

void spawn_expiry() {
  spawn_for_process([]() -> boost::asio::awaitable<void> {
    while (true) {
      co_await async::sleep(kExpiryTick);
      expire_all();
    }
  }());
}

desktop::CommandResult telemetry_ready_command(desktop::Invoke& inv) {
  auto value = desktop::arg<json>(inv, "channel");
  if (!value) return std::unexpected(json(value.error()));
  auto channel = channel_from_json(*value);
  if (!channel) return std::unexpected(json(desktop::detail::invalid_args(inv, "channel", channel.error())));
  // Only the main page drains the queues; another window must not take its events.
  if (inv.webview.label() != "main") return json::array();
  return ready(*channel);
}

void reset_for_tests() {
  for (Channel c : kChannels) {
    Slot& s = slot(c);
    std::lock_guard lock(s.mu);
    s.buffer = Buffer{};
  }
}

nlohmann::json take_held_for_tests(Channel channel) {
  Slot& s = slot(channel);
  std::lock_guard lock(s.mu);
  nlohmann::json out = nlohmann::json::array();
  for (auto& held : s.buffer.queue) out.push_back(std::move(held.event));
  s.buffer.queue.clear();
  return out;
}

}  // namespace app_lib::core::telemetry_buffer
