#include "src/core/server/upload_progress.h"

#include <algorithm>
#include <limits>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/server/turn_admission.h"

namespace app_lib::core::server::upload_progress {

namespace pa = platform::async;

namespace {

std::atomic<std::uint64_t> g_next_send_id{1};

}  // namespace

bounded_table::Guarded<TurnSends>& turn_sends() {
  static auto& sends = *platform::lifetime::keep_until_exit<bounded_table::Guarded<TurnSends>>();
  return sends;
}

TrackedTurnSend::~TrackedTurnSend() {
  if (send_id_ == 0) return;
  turn_sends().with([&](TurnSends& s) {
    auto it = s.sends.find(turn_id_);
    if (it != s.sends.end() && it->second.send_id == send_id_) s.sends.erase(it);
  });
}

std::pair<TrackedTurnSend, bool> track_turn_send(std::string_view turn_id, const UploadProgress& counter,
                                                 std::uint64_t frame_bytes) {
  std::uint64_t send_id = g_next_send_id.fetch_add(1);
  pa::TimePoint now = pa::now();
  auto first_heavy = turn_sends().with([&](TurnSends& s) {
    bool first = false;
    if (frame_bytes >= kHeavyMinBytes && std::ranges::find(s.heavy_turns, turn_id) == s.heavy_turns.end()) {
      s.heavy_turns.emplace_back(turn_id);
      first = true;
      if (s.heavy_turns.size() > kHeavyTurnsBound) s.heavy_turns.pop_front();
    }
    s.sends[std::string(turn_id)] = TrackedSend{send_id, counter.load(), frame_bytes, 0, counter, now};
    return first;
  });
  return {TrackedTurnSend(std::string(turn_id), send_id), first_heavy.value_or(false)};
}

nlohmann::ordered_json TurnUploadProgress::to_json() const {
  nlohmann::ordered_json j;
  j["sendId"] = send_id;
  j["sentBytes"] = sent_bytes;
  j["totalBytes"] = total_bytes;
  j["percent"] = percent;
  return j;
}

std::optional<TurnUploadProgress> turn_upload_progress(std::string_view turn_id) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return std::nullopt;
  pa::TimePoint now = pa::now();
  auto r = turn_sends().with([&](TurnSends& s) -> std::optional<TurnUploadProgress> {
    auto it = s.sends.find(std::string(turn_id));
    if (it == s.sends.end()) return std::nullopt;
    TrackedSend& send = it->second;
    if (send.total_bytes < kTrackedMinBytes || now - send.started < kShowAfter) return std::nullopt;
    std::uint64_t counted = send.counter.load();
    std::uint64_t sent = counted > send.counter_at_start ? counted - send.counter_at_start : 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t scaled = sent > kMax / 100 ? kMax : sent * 100;
    std::uint64_t percent = std::clamp<std::uint64_t>(scaled / send.total_bytes, 1, 99);
    percent = std::max(percent, send.highest_percent);
    send.highest_percent = percent;
    return TurnUploadProgress{send.send_id, sent, send.total_bytes, percent};
  });
  return r ? std::move(*r) : std::nullopt;
}

void reset_for_tests() { turn_sends().reset_for_tests(TurnSends{}); }

}  // namespace app_lib::core::server::upload_progress
