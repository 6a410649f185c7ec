/*
 * Drives the telemetry queue through its public calls and checks what the ready call answers, what
 * is logged and what is reported. The queue belongs to the whole process, so the Queue fixture
 * empties it and the report record before each test and puts in a clock that moves only when a
 * test advances it. Events can be emitted with an empty app handle as long as the channel is not
 * listening, since they are then only held. One test starts a headless application to watch an
 * event arrive at a page, and the channel name decoding is tested without the fixture.
 */
#include "src/core/telemetry_buffer.h"

#include <gtest/gtest.h>

#include "platform/async/test_util.h"
#include "platform/desktop/headless.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::telemetry_buffer {
namespace {

namespace async = platform::async;
namespace desktop = platform::desktop;
using nlohmann::json;
using namespace std::chrono_literals;

// An extra field as text, whichever way the report carried it.
std::string extra_text(const fakes::RecordedReport& r, const std::string& key) {
  // An absent key gives a marker text instead of a failure here, so the comparison in the test
  // shows what was missing. The number 64 and the string "64" both come out as 64.
  if (!r.extra.contains(key)) return "<absent>";
  const json& v = r.extra[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Each test starts with empty queues, no marks, a clock that stands still and
// an empty report record.
class Queue : public testing::Test {
 protected:
  Queue() : use_clock(clock) {
    reset_for_tests();
    recorder.clear();
  }
  void emit_numbered(Channel channel, int from, int to) {
    // The index goes into the properties, so a test can tell which events were kept and in what
    // order.
    for (int i = from; i < to; ++i) emit({}, channel, PerfEvent{"frame", {{"i", i}}});
  }
  std::vector<fakes::RecordedReport> reports_of(const std::string& code) {
    std::vector<fakes::RecordedReport> out;
    for (auto& r : recorder.reports()) {
      // Only the end of the message is compared, so text in front of the code does not matter.
      if (r.message.ends_with("telemetry_buffer." + code)) out.push_back(r);
    }
    return out;
  }
  fakes::ReportRecorder& recorder = fakes::ReportRecorder::get();
  // Declared before use_clock, which is built from it and is destroyed first, so the override
  // never outlives the clock it refers to.
  async::ManualClock clock;
  async::ClockOverride use_clock;
};

TEST_F(Queue, SeventyEventsBeforeTheReadyCallKeepTheNewestSixtyFourAndReportTheOverflowOnce) {
  emit_numbered(Channel::blender_perf, 0, 64);
  EXPECT_TRUE(reports_of("overflow").empty());
  emit_numbered(Channel::blender_perf, 64, 65);  // the 65th pushes the first out
  EXPECT_EQ(reports_of("overflow").size(), 1u);
  emit_numbered(Channel::blender_perf, 65, 70);

  json held = ready(Channel::blender_perf);
  ASSERT_EQ(held.size(), 64u);
  // Of the events 0 to 69 the first six were pushed out, so place k holds event 6 + k, from 6 up
  // to 69.
  for (std::size_t k = 0; k < held.size(); ++k) {
    EXPECT_EQ(held[k], (json{{"name", "frame"}, {"properties", {{"i", 6 + k}}}})) << k;
  }
  EXPECT_EQ(recorder.log_count("INFO [telemetry_buffer] blender-perf ready: 64 held, 6 dropped"), 1u);
  auto overflow = reports_of("overflow");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].level, "warning");
  EXPECT_EQ(overflow[0].tags.at("channel"), "blender_perf");
  EXPECT_EQ(extra_text(overflow[0], "capacity"), "64");
  // The other channel was not touched.
  EXPECT_EQ(ready(Channel::game_telemetry), json::array());
}

TEST_F(Queue, AnOverflowOnTheSecondChannelIsReportedForThatChannel) {
  emit_numbered(Channel::blender_perf, 0, 66);
  emit_numbered(Channel::game_telemetry, 0, 66);
  // The channel has now had 132 events and keeps 64, so 68 are counted as dropped, while the
  // overflow report stays at one.
  emit_numbered(Channel::game_telemetry, 0, 66);  // later overflows are only counted
  auto overflow = reports_of("overflow");
  ASSERT_EQ(overflow.size(), 2u);
  EXPECT_EQ(overflow[0].tags.at("channel"), "blender_perf");
  EXPECT_EQ(overflow[1].tags.at("channel"), "game_telemetry");
  (void)ready(Channel::game_telemetry);
  EXPECT_EQ(recorder.log_count("[telemetry_buffer] game-telemetry ready: 64 held, 68 dropped"), 1u);
}

struct AgeCase {
  const char* name;
  bool by_ready_call;  // else by the expiry pass
};

TEST_F(Queue, AnEventOfSixHundredSecondsExpiresAndOneOfFiveHundredNinetyNineStays) {
  for (const AgeCase c : {AgeCase{"ready call", true}, AgeCase{"expiry pass", false}}) {
    SCOPED_TRACE(c.name);
    // The mark of a reported expiry outlasts a ready call, so without this reset the second case
    // would find no "undelivered" report.
    reset_for_tests();
    recorder.clear();
    emit({}, Channel::blender_perf, PerfEvent{"old", {}});
    clock.advance(1s);
    emit({}, Channel::blender_perf, PerfEvent{"young", {}});
    clock.advance(599s);  // "old" is 600 s old now, "young" 599 s
    // In the other case nothing has expired "old" yet, and the ready call has to do it before it
    // answers.
    if (!c.by_ready_call) expire_all();
    json held = ready(Channel::blender_perf);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["name"], "young");
    EXPECT_EQ(recorder.log_count("WARN [telemetry_buffer] blender-perf: 1 events dropped, never taken"), 1u);
    auto undelivered = reports_of("undelivered");
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(undelivered[0].tags.at("channel"), "blender_perf");
    EXPECT_EQ(extra_text(undelivered[0], "count"), "1");
  }
}

TEST_F(Queue, OnlyTheFirstExpiryOfAChannelIsReported) {
  for (int round = 0; round < 2; ++round) {
    emit({}, Channel::game_telemetry, PerfEvent{"presence", {}});
    // Exactly 600 seconds is enough, because an event stays only while its age is below the limit.
    clock.advance(kExpiryAge);
    expire_all();
  }
  // Both rounds are logged but only the first is reported.
  EXPECT_EQ(recorder.log_count("[telemetry_buffer] game-telemetry: 1 events dropped, never taken"), 2u);
  EXPECT_EQ(reports_of("undelivered").size(), 1u);
}

TEST_F(Queue, TheExpiryTaskRunsAPassEverySixtySeconds) {
  emit({}, Channel::blender_perf, PerfEvent{"old", {}});
  spawn_expiry();
  // The task has to be asleep before the clock moves, or its wait would begin after the advance.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kExpiryAge - kExpiryTick);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(recorder.log_count("events dropped"), 0u);  // 540 s: still held
  clock.advance(kExpiryTick);
  // The pass runs in a detached task, so its log line is waited for rather than expected at once.
  EXPECT_TRUE(async::testing::eventually([&] { return recorder.log_count("blender-perf: 1 events dropped") == 1; }));
}

TEST_F(Queue, AReadyCallOnAnEmptyChannelAnswersAnEmptyList) {
  EXPECT_EQ(ready(Channel::game_telemetry), json::array());
  EXPECT_EQ(recorder.log_count("INFO [telemetry_buffer] game-telemetry ready: 0 held, 0 dropped"), 1u);
}

TEST_F(Queue, AListeningChannelDeliversAtOnceUntilTheNextPageLoad) {
  desktop::Context ctx;
  ctx.config.identifier = "com.example.telemetry";
  ctx.config.windows = {desktop::WindowConfig{}};
  auto runner = desktop::headless::Runner::start(desktop::Builder(), std::move(ctx));
  ASSERT_TRUE(runner) << runner.error().message;
  auto app = (*runner)->app();
  auto page = desktop::headless::page(app, "main");
  ASSERT_TRUE(page);

  // This leaves six drops on the counter, which makes the "0 dropped" after the reload a real
  // check that the ready call cleared it.
  emit_numbered(Channel::blender_perf, 0, 70);
  EXPECT_EQ(ready(Channel::blender_perf).size(), 64u);
  emit(app, Channel::blender_perf, PerfEvent{"live", {{"fps", 60}}});
  auto live = page->wait_for_event("blender-perf", 5s);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->payload, (json{{"name", "live"}, {"properties", {{"fps", 60}}}}));

  // A reload: held again, and the next ready call counts drops from 0.
  stop_listening(Channel::blender_perf);
  emit(app, Channel::blender_perf, PerfEvent{"held", {}});
  json held = ready(Channel::blender_perf);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["name"], "held");
  EXPECT_EQ(recorder.log_count("blender-perf ready: 1 held, 0 dropped"), 1u);
  // The held events came back as answers of the ready calls, so "live" is the only one the page
  // got as an event.
  std::size_t delivered = 0;
  for (const auto& e : page->events()) delivered += e.name == "blender-perf";
  EXPECT_EQ(delivered, 1u);
  app.exit(0);
  EXPECT_EQ((*runner)->wait(10s), 0);
}

TEST(ChannelFromJson, AcceptsTheNameAsTextOrAsTheOnlyKey) {
  struct Case {
    json value;
    std::optional<Channel> channel;
  };
  // The refused values include the crash report spelling with an underscore, a different letter
  // case, an object with two keys and one with none.
  const Case cases[] = {
      {"blender-perf", Channel::blender_perf},
      {"game-telemetry", Channel::game_telemetry},
      {json{{"game-telemetry", nullptr}}, Channel::game_telemetry},
      {"blender_perf", std::nullopt},
      {"Blender-Perf", std::nullopt},
      {json{{"blender-perf", nullptr}, {"game-telemetry", nullptr}}, std::nullopt},
      {json::object(), std::nullopt},
      {3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = channel_from_json(c.value);
    ASSERT_EQ(decoded.has_value(), c.channel.has_value()) << c.value.dump();
    if (decoded) {
      EXPECT_EQ(*decoded, *c.channel);
    } else {
      EXPECT_NE(decoded.error().find("`blender-perf` or `game-telemetry`"), std::string::npos) << decoded.error();
    }
  }
  EXPECT_EQ(channel_from_json("x").error(), "unknown variant `x`, expected `blender-perf` or `game-telemetry`");
}

}  // namespace
}  // namespace app_lib::core::telemetry_buffer
