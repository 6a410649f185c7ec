/*
 * Feeds hand-written JSON and meminfo text to the parsers and to build_snapshot, so no Blender has
 * to run. The cases pin the edges of what is accepted: the longest text kept, which wrong field
 * drops a whole record and which becomes null, and the order of the keys in the output. One case
 * uses the test process's own pid to read a real resident memory figure from /proc.
 */
#include "src/core/blender/resource_snapshot.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace app_lib::core::blender::resource_snapshot {
namespace {

using nlohmann::json;

TEST(ResourceSnapshot, BlenderFieldsFromTheHealthResult) {
  MachineMemory memory{.total_mb = 16000, .available_mb = 8000, .swap_used_mb = 0};
  // The version cases sit on both sides of the limit: 32 characters are kept, 33 give null. In the
  // guard, a `held` of the wrong type drops the whole record, while an overlong `last_error` turns
  // only that field into null.
  struct Case {
    const char* name;
    json result;
    json version;
    json guard;
  } cases[] = {
      {"33-byte version, no guard", {{"blender_version", std::string(33, '4')}}, nullptr, nullptr},
      {"32-byte version", {{"blender_version", std::string(32, '4')}}, std::string(32, '4'), nullptr},
      {"held not a boolean",
       {{"memory_guard", {{"held", "yes"}, {"auto_restores", 0}, {"auto_failures", 0}}}},
       nullptr,
       nullptr},
      {"guard with its optional fields",
       {{"memory_guard",
         {{"held", true},
          {"auto_restores", 1},
          {"auto_failures", 2},
          {"last_cap", 5},
          {"last_error", std::string(33, 'e')}}}},
       nullptr,
       json::parse(
           R"({"held":true,"autoRestores":1,"autoFailures":2,"lastCap":5,"lastHeldMs":null,"lastError":null})")},
  };
  for (const auto& c : cases) {
    // Going through text turns the ordered object into a plain json value, so the comparison with
    // the expected guard does not depend on key order.
    auto snap = json::parse(build_snapshot(&c.result, memory, 4, 0).dump());
    EXPECT_EQ(snap["blenderVersion"], c.version) << c.name;
    EXPECT_EQ(snap["memoryGuard"], c.guard) << c.name;
    EXPECT_EQ(snap["bridgeResponding"], true) << c.name;
  }
}

TEST(ResourceSnapshot, KeysInOrderWithoutAnAnswer) {
  // With no figures at hand the RAM and swap fields are 0, while commit figures and engine flags
  // are null. Comparing the dumped text pins the key order as well.
  auto snap = build_snapshot(nullptr, {}, 2, 0);
  EXPECT_EQ(snap.dump(),
            R"({"os":"linux","cpuCores":2,"ramTotalMb":0,"ramAvailableMb":0,"swapUsedMb":0,)"
            R"("memoryPressure":null,"commitUsedMb":null,"commitLimitMb":null,"vramUsedMb":null,"vramTotalMb":null,)"
            R"("blenderVersion":null,"bridgeResponding":false,"heartbeatAgeMs":null,"blenderMemoryMb":null,)"
            R"("lastExec":null,"memoryGuard":null,"unityRunning":null,"unrealRunning":null,"godotRunning":null,)"
            R"("robloxStudioRunning":null})");
  // A remembered process still gives its memory when Blender does not answer.
  auto remembered = build_snapshot(nullptr, {}, 2, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(remembered["blenderMemoryMb"].is_number());
}

TEST(ResourceSnapshot, MeminfoCommitFiguresOnlyUnderStrictOvercommit) {
  // Figures are kB divided by 1024: 16384000 gives 16000, and swap used is (2048000 - 1024000) /
  // 1024 = 1000.
  const std::string text =
      "MemTotal:       16384000 kB\nMemAvailable:    8192000 kB\nSwapTotal:       2048000 kB\n"
      "SwapFree:        1024000 kB\nCommitLimit:    10240000 kB\nCommitted_AS:    5120000 kB\n";
  auto loose = parse_meminfo(text, false);
  EXPECT_EQ(loose.total_mb, 16000u);
  EXPECT_EQ(loose.available_mb, 8000u);
  EXPECT_EQ(loose.swap_used_mb, 1000u);
  EXPECT_FALSE(loose.commit_used_mb);
  auto strict = parse_meminfo(text, true);
  EXPECT_EQ(strict.commit_used_mb, 5000u);
  EXPECT_EQ(strict.commit_limit_mb, 10000u);
}

TEST(ResourceSnapshot, LastExecNeedsSeqAndExecMs) {
  json without{{"seq", 1}};
  EXPECT_FALSE(parse_last_exec(&without));
  json with{{"seq", 1}, {"exec_ms", 2}, {"detail", {{"a", 1}, {"b", "x"}}}, {"gpu_vendor", std::string(33, 'v')}};
  auto last = parse_last_exec(&with);
  ASSERT_TRUE(last);
  // A detail entry whose value is text is dropped on its own; the numeric one stays.
  EXPECT_EQ((*last)["detail"].dump(), R"({"a":1})");
  EXPECT_TRUE((*last)["gpuVendor"].is_null());
  json no_detail{{"seq", 1}, {"exec_ms", 2}};
  // A missing detail gives an empty object, not null.
  EXPECT_EQ((*parse_last_exec(&no_detail))["detail"], nlohmann::ordered_json::object());
}

TEST(ResourceSnapshot, LastExecDetailKeepsTheSixtyFourSmallestWellFormedKeys) {
  json detail = json::object();
  // The keys run from k00 to k69, more than the 64 that are kept. The empty key sorts first and
  // takes one place, so k00 to k62 fill the other 63 and k63 is the first left out. Had a rejected
  // key such as "Upper" or "k00_text" used up a place, k62 would be missing.
  for (int i = 0; i < 70; ++i) detail[fmt::format("k{:02}", i)] = i;
  detail["Upper"] = 1;
  detail["with-hyphen"] = 1;
  detail[""] = 5;
  detail[std::string(33, 'a')] = 1;
  detail["k00_text"] = "x";
  json last{{"seq", 1}, {"exec_ms", 2}, {"detail", detail}, {"ops_hook", std::string(33, 'h')}};
  auto parsed = parse_last_exec(&last);
  ASSERT_TRUE(parsed);
  const auto& kept = (*parsed)["detail"];
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept[""], 5);
  EXPECT_TRUE(kept.contains("k62"));
  EXPECT_FALSE(kept.contains("k63"));
  EXPECT_FALSE(kept.contains("Upper"));
  EXPECT_TRUE((*parsed)["opsHook"].is_null());
  // "opsHook" comes before "detail", the record's field order.
  EXPECT_EQ(std::prev(parsed->end()).key(), "detail");
}

TEST(ResourceSnapshot, EngineFlagsFromTheRunningEngines) {
  // Once a scan result is given, an engine not in it reads false; null is kept for no scan at all.
  game_engines::Running running;
  running.tools = {game_engines::Tool::unity, game_engines::Tool::roblox_studio};
  auto snap = build_snapshot(nullptr, {}, 2, 0, running);
  EXPECT_EQ(snap["unityRunning"], true);
  EXPECT_EQ(snap["unrealRunning"], false);
  EXPECT_EQ(snap["godotRunning"], false);
  EXPECT_EQ(snap["robloxStudioRunning"], true);
}

}  // namespace
}  // namespace app_lib::core::blender::resource_snapshot
