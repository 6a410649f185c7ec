#include "src/core/server/payload_wall.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace app_lib::core::server::payload_wall {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SystemClock = std::chrono::system_clock;

http::Headers headers(std::initializer_list<std::pair<const char*, std::string>> items) {
  http::Headers h;
  for (const auto& [k, v] : items) h.add(k, v);
  return h;
}

TEST(PayloadWall, ThreadKeysAndHeaders) {
  EXPECT_TRUE(is_valid_thread_key(std::string(128, 'a')));
  for (std::string bad :
       {std::string(129, 'a'), std::string(), std::string("a/b"), std::string("a b"), std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(is_valid_thread_key(bad)) << bad;
  }
  EXPECT_EQ(thread_key_from_headers(headers({{"x-client-request-id", "bad key"}, {"X-Client-Request-Id", "good"}})),
            "good");
  EXPECT_EQ(thread_key_from_headers(headers({})), std::nullopt);
  EXPECT_TRUE(is_root_chat_request(headers({{"x-client-request-id", "a"}})));
  EXPECT_TRUE(is_root_chat_request(headers({{"session-id", "a"}, {"x-client-request-id", "a"}})));
  EXPECT_FALSE(is_root_chat_request(headers({{"session-id", "a"}, {"x-client-request-id", "b"}})));
  EXPECT_TRUE(is_root_chat_request(headers({{"session-id", "a b"}, {"x-client-request-id", "b"}})));
}

TEST(PayloadWall, SizeBuckets) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    const char* label;
  } cases[] = {{16777215, "lt16"},   {16777216, "16to32"}, {33554432, "16to32"},     {33554433, "32to64"},
               {67108864, "32to64"}, {67108865, "gt64"},   {std::nullopt, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(size_bucket(c.bytes), c.label);
}

TEST(PayloadWall, BoundKeepsTheMostRecentlyRecorded) {
  PayloadWalls walls;
  auto t0 = SystemClock::now();
  for (int i = 0; i < 128; ++i) walls.record(fmt::format("k{}", i), PayloadWall{.recorded_at = t0});
  walls.record("k0", PayloadWall{.recorded_at = t0});  // re-recorded: now the newest
  walls.record("k128", PayloadWall{.recorded_at = t0});
  EXPECT_TRUE(walls.live("k0", t0));
  EXPECT_FALSE(walls.live("k1", t0));
  EXPECT_EQ(walls.table().size(), 128u);
}

TEST(PayloadWall, LifeOfSixHours) {
  PayloadWalls walls;
  auto t0 = SystemClock::now();
  walls.record("a", PayloadWall{.bytes = 20000000, .recorded_at = t0});
  EXPECT_TRUE(walls.live("a", t0 + seconds(21599) + milliseconds(999)));
  EXPECT_FALSE(walls.live("a", t0 + seconds(21600)));
  EXPECT_FALSE(walls.find("a")) << "an expired wall is removed by the lookup";
  // After the clock went back, the distance counts.
  walls.record("b", PayloadWall{.recorded_at = t0});
  EXPECT_TRUE(walls.live("b", t0 - seconds(21599)));
  EXPECT_FALSE(walls.live("b", t0 - seconds(21600)));
}

TEST(PayloadWall, ReRecordingKeepsTheReportedFlag) {
  PayloadWalls walls;
  auto t0 = SystemClock::now();
  walls.record("a", PayloadWall{.recorded_at = t0});
  walls.find("a")->fallback_reported = true;
  walls.record("a", PayloadWall{.bytes = 5, .recorded_at = t0 + seconds(1)});
  EXPECT_TRUE(walls.find("a")->fallback_reported);
  EXPECT_EQ(walls.find("a")->bytes, 5u);
  walls.remove("a");
  walls.record("a", PayloadWall{.recorded_at = t0});
  EXPECT_FALSE(walls.find("a")->fallback_reported);
}

TEST(PayloadWall, ProcessWideTableIgnoresInvalidKeys) {
  record_payload_wall("a/b", "turn", 1, WallEvidence::relay_ceiling);
  EXPECT_FALSE(live_payload_wall("a/b"));
  record_payload_wall("wall-thread", "turn", 1, WallEvidence::relay_ceiling);
  auto wall = live_payload_wall("wall-thread");
  ASSERT_TRUE(wall);
  EXPECT_EQ(evidence_code(wall->evidence), "relay_ceiling");
  EXPECT_EQ(hash12("abc"), "ba7816bf8f01");
  payload_walls().with([](PayloadWalls& w) { w.remove("wall-thread"); });
}

}  // namespace
}  // namespace app_lib::core::server::payload_wall
