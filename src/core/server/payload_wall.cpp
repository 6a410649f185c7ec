#include "src/core/server/payload_wall.h"

#include "platform/lifetime/keep_until_exit.h"

#include <sodium.h>

#include <fmt/format.h>

namespace app_lib::core::server::payload_wall {

namespace {

using SystemClock = std::chrono::system_clock;

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string_view evidence_code(WallEvidence evidence) {
  switch (evidence) {
    case WallEvidence::payload_close: return "payload_close";
    case WallEvidence::frame_resource_limit: return "frame_resource_limit";
    case WallEvidence::relay_ceiling: return "relay_ceiling";
  }
  return "payload_close";
}

bool is_valid_thread_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string_view> rarur_session_header(const http::Headers& headers, std::string_view name) {
  for (std::string_view v : headers.get_all(name)) {
    if (visible_ascii(v) && is_valid_thread_key(v)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> thread_key_from_headers(const http::Headers& headers) {
  auto v = rarur_session_header(headers, "x-client-request-id");
  if (!v) return std::nullopt;
  return std::string(*v);
}

bool is_root_chat_request(const http::Headers& headers) {
  auto session = rarur_session_header(headers, "session-id");
  auto client = rarur_session_header(headers, "x-client-request-id");
  return !(session && client && *session != *client);
}

std::string_view size_bucket(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  if (*bytes < 16777216) return "lt16";
  if (*bytes <= 33554432) return "16to32";
  if (*bytes <= 67108864) return "32to64";
  return "gt64";
}

void PayloadWalls::record(const std::string& key, PayloadWall wall) {
  auto old = walls_.take(key);
  wall.fallback_reported = old ? old->fallback_reported : false;
  walls_.put(key, std::move(wall));
}

std::optional<PayloadWall> PayloadWalls::live(const std::string& key, SystemClock::time_point now) {
  PayloadWall* wall = walls_.find(key);
  if (wall == nullptr) return std::nullopt;
  auto age = now >= wall->recorded_at ? now - wall->recorded_at : wall->recorded_at - now;
  if (std::chrono::duration_cast<std::chrono::seconds>(age) < kWallLife) return *wall;
  walls_.take(key);
  return std::nullopt;
}

bounded_table::Guarded<PayloadWalls>& payload_walls() {
  static auto& walls = *platform::lifetime::keep_until_exit<bounded_table::Guarded<PayloadWalls>>();
  return walls;
}

void record_payload_wall(std::string_view thread_key, std::optional<std::string> turn_id,
                         std::optional<std::uint64_t> bytes, WallEvidence evidence) {
  SystemClock::time_point now = SystemClock::now();
  if (!is_valid_thread_key(thread_key)) return;
  payload_walls().with([&](PayloadWalls& w) {
    w.record(std::string(thread_key), PayloadWall{.bytes = bytes,
                                                  .turn_id = std::move(turn_id),
                                                  .recorded_at = now,
                                                  .fallback_reported = false,
                                                  .evidence = evidence});
  });
}

std::optional<PayloadWall> live_payload_wall(std::string_view thread_key) {
  SystemClock::time_point now = SystemClock::now();
  if (!is_valid_thread_key(thread_key)) return std::nullopt;
  auto r = payload_walls().with([&](PayloadWalls& w) { return w.live(std::string(thread_key), now); });
  return r ? std::move(*r) : std::nullopt;
}

std::string hash12(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace app_lib::core::server::payload_wall
