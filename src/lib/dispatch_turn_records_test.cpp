// The turn record commands through the running application's dispatcher.
#include <gtest/gtest.h>

#include <regex>

#include "platform/async/time.h"
#include "platform/desktop/headless.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/chat_binding.h"
#include "src/core/server/otel_export.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/rarur_otel_route.h"
#include "src/core/server/upload_progress.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
namespace pa = platform::async;
namespace amr = core::server::agent_messages_route;
namespace upload = core::server::upload_progress;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;

// The turn records live outside the fixture, in the server modules, and would carry over from one
// test to the next in the same process. They are emptied before the application starts and again
// at the end, so tests can reuse ids such as "turn-1".
class TurnRecordCommands : public testing::Test {
 protected:
  TurnRecordCommands() {
    // The session bus address names a path in the temporary home where the fixture creates no
    // socket, which keeps the application away from the desktop session of the machine running the
    // tests.
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
    reset();
    auto c = context::make_context();
    EXPECT_TRUE(c) << c.error();
    auto r = desktop::headless::Runner::start(make_builder(), *c);
    EXPECT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }
  // The destructor's body runs before the members are destroyed, so the runner still exists during
  // this reset.
  ~TurnRecordCommands() override { reset(); }
  static void reset() {
    amr::reset_turn_records_for_tests();
    core::server::chat_binding::reset_for_tests();
    core::server::rarur_otel_route::reset_for_tests();
    upload::reset_for_tests();
  }

  // A refusal comes back wrapped under "rejected", which keeps it apart from a successful answer.
  // A comparison with nullptr therefore means that the command succeeded and answered null.
  json call(std::string command, json args) {
    auto r = page->invoke(std::move(command), std::move(args));
    const json& body = std::get<json>(r.body);
    return r.ok ? body : json{{"rejected", body}};
  }

  TempDir home;
  EnvOverride env;
  pa::ManualClock clock;
  // Declared after the clock it refers to and before the runner, so the override is in place when
  // the application starts and outlasts it. Time then moves only by clock.advance().
  pa::ClockOverride use{clock};
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(TurnRecordCommands, StartTurnTraceIssuesTokens) {
  json first = call("start_turn_trace", {{"turnId", "turn 1 (any text)"}});
  ASSERT_TRUE(first.is_string());
  EXPECT_TRUE(std::regex_match(first.get<std::string>(), std::regex("[0-9a-f]{64}"))) << first;
  // The same turn id gets a new token on each call, not the earlier one again.
  json second = call("start_turn_trace", {{"turnId", "turn 1 (any text)"}});
  EXPECT_NE(first, second);
  // lookup leaves the entry in place, since take still finds it on the next line.
  EXPECT_TRUE(core::server::otel_export::lookup("turn 1 (any text)"));
  EXPECT_EQ(core::server::otel_export::take("turn 1 (any text)").has_value(), true);

  // A failure in the token registry does not reject the command; the answer is still a plain
  // string without the "rejected" wrapper.
  core::server::rarur_otel_route::token_registry().fail_next_use();
  EXPECT_EQ(call("start_turn_trace", {{"turnId", "t"}}), "");
  EXPECT_EQ(call("start_turn_trace", json::object())["rejected"],
            "command start_turn_trace missing required key turnId");
}

TEST_F(TurnRecordCommands, TakesAnswerOnce) {
  amr::record_turn_stop_from_body("turn-1",
                                  R"({"error":{"error_code":"turn_expired","reason":"wall_clock","retryable":false}})");
  EXPECT_EQ(call("take_recorded_agent_turn_stop", {{"turnId", "turn-1"}}).dump(),
            R"({"code":"turn_expired","reason":"wall_clock","retryable":false})");
  // Taking removes the record, so the second call finds none. The malformed id after it also
  // answers null instead of being rejected.
  EXPECT_EQ(call("take_recorded_agent_turn_stop", {{"turnId", "turn-1"}}), nullptr);
  EXPECT_EQ(call("take_recorded_agent_turn_stop", {{"turnId", "-bad"}}), nullptr);

  // The larger request is kept: 10000 followed by 4000 still answers 10000. Either take command
  // uses up the whole record, so after the bytes are taken the sizes are gone, and turn-2 shows
  // the same in the opposite order.
  amr::record_turn_request("turn-1", 10000, 9000);
  amr::record_turn_request("turn-1", 4000, std::nullopt);
  EXPECT_EQ(call("take_recorded_agent_turn_request_bytes", {{"turnId", "turn-1"}}), 10000);
  EXPECT_EQ(call("take_recorded_agent_turn_request_sizes", {{"turnId", "turn-1"}}), nullptr);
  amr::record_turn_request("turn-2", 10, 20);
  EXPECT_EQ(call("take_recorded_agent_turn_request_sizes", {{"turnId", "turn-2"}}).dump(),
            R"({"maxBytes":10,"replayBytes":20})");
  EXPECT_EQ(call("take_recorded_agent_turn_request_bytes", {{"turnId", "turn-2"}}), nullptr);
}

TEST_F(TurnRecordCommands, TransportNoticeThenTheWallsFallback) {
  // 20000000 bytes is about 19 MiB, which gives the bucket "16to32" once the answer comes from the
  // thread's wall.
  core::server::payload_wall::record_payload_wall("thread-a", "turn-1", 20000000,
                                                  core::server::payload_wall::WallEvidence::payload_close);
  amr::record_turn_transport_notice("turn-1", {.scope = "turn", .size_bucket = "16to32"});
  json args = {{"turnId", "turn-1"}, {"threadId", "thread-a"}};
  EXPECT_EQ(call("take_recorded_agent_turn_transport_notice", args).dump(),
            R"({"kind":"payload_http_fallback","scope":"turn","sizeBucket":"16to32"})");
  // The turn's own notice was used up by the first call, so this answer is built from the thread's
  // wall and its scope changes from "turn" to "thread".
  EXPECT_EQ(call("take_recorded_agent_turn_transport_notice", args).dump(),
            R"({"kind":"payload_http_fallback","scope":"thread","sizeBucket":"16to32"})");
  EXPECT_EQ(call("take_recorded_agent_turn_transport_notice", {{"turnId", "-bad"}, {"threadId", "thread-a"}}), nullptr);
  // Without a thread there is no wall to fall back on; a null threadId and an absent one are
  // treated alike.
  EXPECT_EQ(call("take_recorded_agent_turn_transport_notice", {{"turnId", "turn-1"}, {"threadId", nullptr}}), nullptr);
  EXPECT_EQ(call("take_recorded_agent_turn_transport_notice", {{"turnId", "turn-1"}}), nullptr);
  // The fixture's reset() makes no call into payload_wall, so the test takes out its own entry.
  core::server::payload_wall::payload_walls().with([](auto& w) { w.remove("thread-a"); });
}

TEST_F(TurnRecordCommands, UploadProgress) {
  upload::UploadProgress counter;
  auto small = upload::track_turn_send("small", counter, 500 * 1024);
  auto big = upload::track_turn_send("big", counter, 10 * 1048576);
  clock.advance(std::chrono::milliseconds(1500));
  // Progress is withheld at first: nothing after 1.5 seconds, an answer for the big send after 3.
  // The small one, 512000 bytes, still has none by then.
  EXPECT_EQ(call("read_agent_turn_upload_progress", {{"turnId", "big"}}), nullptr);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(call("read_agent_turn_upload_progress", {{"turnId", "small"}}), nullptr);
  json p = call("read_agent_turn_upload_progress", {{"turnId", "big"}});
  // No byte has been sent, yet the percentage is 1 and not 0, while sentBytes keeps the true
  // count.
  EXPECT_EQ(p["percent"], 1);
  EXPECT_EQ(p["sentBytes"], 0);
  EXPECT_EQ(p["totalBytes"], 10 * 1048576);
  EXPECT_EQ(p["sendId"], big.first.send_id());
}

TEST_F(TurnRecordCommands, ChatBindingsAndCancels) {
  EXPECT_EQ(call("register_agent_chat_binding", {{"turnId", "turn-1"}, {"binding", "new/42/thread-a"}}), nullptr);
  // A second binding for the same turn replaces the first, as the lookup by request header below
  // shows.
  EXPECT_EQ(call("register_agent_chat_binding", {{"turnId", "turn-1"}, {"binding", "legacy/thread-a"}}), nullptr);
  // The number in a "new/" binding may not begin with a zero, and the 17 digits of the next case
  // are refused too.
  EXPECT_EQ(call("register_agent_chat_binding", {{"turnId", "turn-1"}, {"binding", "new/042/thread-a"}}),
            json({{"rejected", {{"code", "invalid_binding"}}}}));
  EXPECT_EQ(call("register_agent_chat_binding", {{"turnId", "turn-1"}, {"binding", "new/12345678901234567/t"}}),
            json({{"rejected", {{"code", "invalid_binding"}}}}));
  // Here a malformed turn id is rejected with a code, unlike in the take commands, which answer
  // null.
  EXPECT_EQ(call("register_agent_chat_binding", {{"turnId", "-x"}, {"binding", "legacy/t"}}),
            json({{"rejected", {{"code", "invalid_turn_id"}}}}));
  core::server::http::Headers h;
  h.add("x-quorrel-turn-id", "turn-1");
  EXPECT_EQ(core::server::chat_binding::chat_binding_for_request(h, false), "legacy/thread-a");

  EXPECT_EQ(call("record_agent_turn_cancel", {{"turnId", "turn-1"}}), nullptr);
  clock.advance(std::chrono::seconds(50));
  EXPECT_EQ(call("record_agent_turn_cancel", {{"turnId", "turn-1"}}), nullptr);
  clock.advance(std::chrono::seconds(50));
  // At this point the first cancel is 100 seconds old and the second 50. The second replaced the
  // first, so one entry remains.
  EXPECT_TRUE(amr::turn_was_cancelled("turn-1")) << "the later cancel counts";
  amr::recorded_turn_cancels().with([](auto& t) { EXPECT_EQ(t.size(), 1u); });
}

}  // namespace
}  // namespace app_lib
