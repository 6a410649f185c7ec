#pragma once
// The relay's process-wide records (payload walls, turn stops, transport
// notices, WebSocket leg summaries, cancels) outlive a test: a case that
// names a fixed thread or turn finds what the same case left in an earlier
// run of the program (--gtest_repeat) or what another case left. A fixture
// that reads them starts from none:
//
//   class Leg : public ::testing::Test {
//     void SetUp() override { relay_records::forget_all(); }
//   };
#include <string>
#include <vector>

#include "platform/async/time.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/payload_wall.h"

namespace app_lib::core::server::relay_records {

inline void forget_all() {
  payload_wall::payload_walls().with([](payload_wall::PayloadWalls& walls) {
    std::vector<std::string> keys;
    for (const auto& [key, wall] : walls.table().items()) keys.push_back(key);
    for (const auto& key : keys) walls.remove(key);
  });
  agent_messages_route::recorded_turn_stops().with([](agent_messages_route::RecordedTurnStops& stops) {
    std::vector<std::string> turns;
    for (const auto& [turn, entry] : stops.table().items()) turns.push_back(turn);
    for (const auto& turn : turns) stops.take(turn, platform::async::now());
  });
  const auto every = [](const auto&, const auto&) { return true; };
  agent_messages_route::recorded_turn_transport_notices().with(
      [&](agent_messages_route::RecordedTurnTransportNotices& notices) { notices.erase_if(every); });
  agent_messages_route::recorded_ws_relay_summaries().with(
      [&](agent_messages_route::RecordedWsRelaySummaries& summaries) { summaries.erase_if(every); });
  agent_messages_route::recorded_turn_cancels().with(
      [&](agent_messages_route::RecordedTurnCancels& cancels) { cancels.erase_if(every); });
}

}  // namespace app_lib::core::server::relay_records
