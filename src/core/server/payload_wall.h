#pragma once
// Payload walls: when a chat thread's request is refused for its size, the
// relay remembers a wall for that thread for six hours, so the WebSocket leg
// sends the thread's requests over HTTP, until a small HTTP request of the
// thread completes and clears it. Threads are named by the thread key the
// agent sends in "x-client-request-id".
//
//   record_payload_wall(thread_key, turn_id, body.size(), WallEvidence::relay_ceiling);
//   if (auto wall = live_payload_wall(thread_key)) fall_back(size_bucket(wall->bytes));
//
// One process-wide table of at most 128 walls behind its guard; re-recording a
// thread moves it to the newest end and keeps whether its fallback was reported.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/server/bounded_table.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::payload_wall {

inline constexpr std::size_t kWallsBound = 128;
inline constexpr std::chrono::seconds kWallLife{21600};

enum class WallEvidence : std::uint8_t { payload_close = 0, frame_resource_limit = 1, relay_ceiling = 2 };
std::string_view evidence_code(WallEvidence evidence);

struct PayloadWall {
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> turn_id;
  std::chrono::system_clock::time_point recorded_at;
  bool fallback_reported = false;
  WallEvidence evidence = WallEvidence::payload_close;
};

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":", "_".
bool is_valid_thread_key(std::string_view key);
// The first value of the header that is visible ASCII and a valid thread key.
std::optional<std::string_view> rarur_session_header(const http::Headers& headers, std::string_view name);
std::optional<std::string> thread_key_from_headers(const http::Headers& headers);
// False only when "session-id" and "x-client-request-id" both hold thread keys that differ.
bool is_root_chat_request(const http::Headers& headers);
// "unknown", "lt16", "16to32", "32to64", "gt64".
std::string_view size_bucket(std::optional<std::uint64_t> bytes);

class PayloadWalls {
 public:
  std::optional<PayloadWall> remove(const std::string& key) { return walls_.take(key); }
  void record(const std::string& key, PayloadWall wall);
  // A copy of the live wall; a wall found expired is removed.
  std::optional<PayloadWall> live(const std::string& key, std::chrono::system_clock::time_point now);
  PayloadWall* find(const std::string& key) { return walls_.find(key); }
  const bounded_table::BoundedTable<std::string, PayloadWall>& table() const { return walls_; }

 private:
  bounded_table::BoundedTable<std::string, PayloadWall> walls_{kWallsBound};
};

bounded_table::Guarded<PayloadWalls>& payload_walls();

void record_payload_wall(std::string_view thread_key, std::optional<std::string> turn_id,
                         std::optional<std::uint64_t> bytes, WallEvidence evidence);
std::optional<PayloadWall> live_payload_wall(std::string_view thread_key);

// The first 12 lower-case hex digits of the text's SHA-256.
std::string hash12(std::string_view text);

}  // namespace app_lib::core::server::payload_wall
