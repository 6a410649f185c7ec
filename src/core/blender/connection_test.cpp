/*
 * Exercises the Blender bridge client in layers: value types and pure rules without I/O, then
 * delivery over a real socket, then the connection lock and the telemetry facts. Delivery tests
 * start a FakeBlenderExtension, aim a config at its port with config_for(), and drive one
 * coroutine to its end through run(). Whatever belongs to that event loop, such as a delivered
 * stream, has to be gone before run() returns. The report recorder, the facts and the scan cache
 * outlive a single test, so tests that depend on their contents clear them first or put them back
 * afterwards.
 */
#include "src/core/blender/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "src/core/blender/connection_lock.h"
#include "src/core/blender/process.h"
#include "src/core/blender/sentry_facts.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"

namespace app_lib::core::blender::connection {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using types::BlenderCommand;
using types::BlenderConfig;
using types::BlenderResponse;

// Gives each call a fresh event loop and blocks until the loop has no work left, so the future is
// ready by the time get() is called. get() also rethrows an exception that escaped the coroutine,
// which makes it a test failure instead of a lost error. Callers write run([&]() -> ... {...}()),
// where the closure is a temporary that lives to the end of the whole expression, so its captures
// stay valid while the coroutine runs.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// The port has to be read from a fake that is already constructed. The timeout is in whole
// seconds, and five is only an upper bound for tests that expect a prompt reply.
BlenderConfig config_for(const fakes::FakeBlenderExtension& fake, std::uint64_t read_timeout = 5) {
  BlenderConfig c;
  c.port = fake.port();
  c.read_timeout_secs = read_timeout;
  return c;
}

// --- Types ---------------------------------------------------------------------

TEST(BlenderTypes, RepliesEncodeInFixedOrderAndDecodeLeniently) {
  auto ok = BlenderResponse::from_json(json::parse(R"({"status":"success"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_json_text(), R"({"status":"success"})");
  // A status is the one member a reply cannot do without; a result alone is refused.
  EXPECT_FALSE(BlenderResponse::from_json(json::parse(R"({"result":1})")));
  auto extra = BlenderResponse::from_json(json::parse(R"({"status":"x","foo":1})"));
  ASSERT_TRUE(extra);
  // Unknown members are accepted on the way in but dropped on the way out, so "foo" does not
  // survive a round trip.
  EXPECT_EQ(extra->to_json_text(), R"({"status":"x"})");
  // An error reply carries its text twice, under "message" and under "error", so that a reader of
  // either member finds it.
  EXPECT_EQ(BlenderResponse::error_reply("x").to_json_text(), R"({"status":"error","message":"x","error":"x"})");
  EXPECT_EQ(
      BlenderResponse::uncertain_delivery("x", "submitted").to_json_text(),
      R"({"status":"error","result":{"code":"blender_delivery_uncertain","delivery":"submitted","outcome":"unknown"},"message":"x","error":"x"})");
  // The members arrive in the reverse of the expected order, so this passes only if the encoder
  // imposes its own order (status, result, message, error, timing) instead of echoing the input.
  auto full = BlenderResponse::from_json(
      json::parse(R"({"timing":{"ms":3},"error":"e","message":"m","result":[1],"status":"error"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->to_json_text(), R"({"status":"error","result":[1],"message":"m","error":"e","timing":{"ms":3}})");
}

// A command may be an object or a [type, params] pair. Both parts are required, the type must be a
// string, and a repeated key or trailing text after the value makes the whole command invalid.
TEST(BlenderTypes, CommandsParseFromObjectsAndPairs) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"type":"get_scene_info","params":{}})", true},
      {R"({"params":{},"type":"get_scene_info","extra":1})", true},
      {R"(["get_scene_info",{}])", true},
      {R"({"type":"get_scene_info"})", false},
      {R"({"type":1,"params":{}})", false},
      {R"({"type":"a","type":"b","params":{}})", false},
      {R"(["a"])", false},
      {R"({"type":"a","params":{}} x)", false},
  };
  for (const auto& c : cases) {
    auto parsed = BlenderCommand::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!parsed) continue;
    // Each accepted case has empty params, so one expected text fits them all: the pair form comes
    // out as an object, and the "extra" member is gone.
    EXPECT_EQ(parsed->to_json_text(), R"({"type":")" + parsed->type + R"(","params":{}})") << c.text;
  }
}

TEST(BlenderTypes, BridgePortIsASetting) {
  test_support::EnvOverride env(types::kBridgePortVariable, "40123");
  EXPECT_EQ(types::config_from_settings().port, 40123);
  // 70000 does not fit a 16-bit port. It falls back to the default 9875 instead of being cut down
  // to 70000 - 65536 = 4464.
  env.set(types::kBridgePortVariable, "70000");
  EXPECT_EQ(types::config_from_settings().port, 9875);
  env.set(types::kBridgePortVariable, std::nullopt);
  EXPECT_EQ(types::config_from_settings().address(), "127.0.0.1:9875");
}

// --- Pure rules ------------------------------------------------------------------

TEST(BridgeRules, RetryOnlyWhatCannotHaveRunTwice) {
  // Builds an error from only the two fields these cases vary, the message and the phase.
  auto err = [](std::string m, DeliveryPhase p) {
    DeliveryError e;
    e.message = std::move(m);
    e.phase = p;
    return e;
  };
  // The decision depends on how far the command got and on what it does. A failure while
  // connecting means nothing was sent, so even execute_code may go again. Once writing or reading
  // has begun the command may have run, so only reads such as get_scene_info and get_mesh_stats
  // are repeated. The first two rows share "os error 54" and differ in phase, which shows that the
  // message text alone does not decide. A protocol mismatch is not retried even for a read, since
  // a second handshake would get the same answer.
  struct Case {
    const char* type;
    DeliveryError error;
    bool retry;
  } cases[] = {
      {"execute_code", err("Failed to read response: reset (os error 54)", DeliveryPhase::read), false},
      {"execute_code", err("Cannot reach Blender: os error 54", DeliveryPhase::connect), true},
      {"get_scene_info", err("Failed to read response: os error 54", DeliveryPhase::read), true},
      {"execute_code", err("Cannot reach Blender at x: Connection refused", DeliveryPhase::connect), true},
      {"get_scene_info", err("Blender extension protocol mismatch: ...", DeliveryPhase::handshake), false},
      {"save_mainfile", err("Send to Blender timed out", DeliveryPhase::write), false},
      {"get_mesh_stats", err("Send to Blender timed out", DeliveryPhase::write), true},
  };
  for (const auto& c : cases) EXPECT_EQ(may_retry_delivery(c.type, c.error), c.retry) << c.error.message;
}

TEST(BridgeRules, BucketsAndTags) {
  // A bucket includes its lower bound and excludes its upper one: 4 seconds is still "1_5s", while
  // 5 is already "5_15s". The last bucket starts at exactly 120 despite the "gt" in its name.
  const std::pair<std::uint64_t, std::string_view> buckets[] = {
      {0, "lt_1s"}, {4, "1_5s"}, {5, "5_15s"}, {29, "15_30s"}, {59, "30_60s"}, {119, "60_120s"}, {120, "gt_120s"}};
  for (auto [s, b] : buckets) EXPECT_EQ(elapsed_bucket(s), b) << s;

  DeliveryError e;
  e.message = "x";
  e.phase = DeliveryPhase::write;
  e.io_kind = DeliveryIoKind::broken_pipe;
  e.elapsed = std::chrono::seconds(7);
  e.read_timeout_s = 120;
  // A type the bridge does not know is tagged "other", which keeps arbitrary caller text out of
  // the tags and their set of values small.
  auto tags = e.telemetry_tags("my_custom_type");
  EXPECT_EQ(tags["delivery_phase"], "write");
  EXPECT_EQ(tags["command_type"], "other");
  EXPECT_EQ(tags["delivery"], "possibly_submitted");
  EXPECT_EQ(tags["io_error_kind"], "broken_pipe");
  EXPECT_EQ(tags["elapsed_bucket"], "5_15s");
  EXPECT_EQ(tags["read_timeout_s"], 120);
  // With the phase back at connect nothing can have been submitted, so the delivery tag has to be
  // absent, not merely empty. The same goes for the bucket when no elapsed time is known.
  e.phase = DeliveryPhase::connect;
  e.elapsed.reset();
  tags = e.telemetry_tags("get_scene_info");
  EXPECT_FALSE(tags.contains("delivery"));
  EXPECT_FALSE(tags.contains("elapsed_bucket"));
}

TEST(BridgeRules, DecodeWaitsForACompleteValue) {
  EXPECT_TRUE(decode_reply(R"({"status":"success"})"
                           "\n"));
  // The error side is itself optional. An empty one means "not complete yet, keep reading", while
  // one with text means the bytes can never become a good reply. Mixing the two up would either
  // end a slow reply early or wait for the time-out on a broken one.
  EXPECT_EQ(decode_reply("").error(), std::nullopt);
  EXPECT_EQ(decode_reply("  \n").error(), std::nullopt);
  EXPECT_EQ(decode_reply(R"({"status":"succ)").error(), std::nullopt);
  // "tr" could still grow into "true", so a literal cut in the middle counts as incomplete, not as
  // malformed.
  EXPECT_EQ(decode_reply(R"({"status":"success","result":tr)").error(), std::nullopt);
  // Two values back to back are refused outright, since one command gets one reply and the second
  // could otherwise be taken for the answer to a later command.
  auto two = decode_reply(R"({"status":"a"}{"status":"b"})");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().has_value());
  auto dup = decode_reply(R"({"status":"a","status":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().has_value());
}

// The end of a reply's value is found however its bytes are split, with
// brackets and quotes inside strings not counted; an object is decoded only
// once it has ended.
TEST(BridgeRules, TheEndOfAReplyIsFoundAcrossAnySplit) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t ends_after;  // bytes up to and including the value's last one
  };
  // The text member holds both kinds of bracket, an escaped quote, and an escaped backslash right
  // before the closing quote. A scanner that forgets which backslashes are themselves escaped
  // would miss the end of that string.
  const std::string tricky = R"({"status":"success","result":{"text":"}]\"{[\\","list":[1,{"a":"]"}]}})";
  // A value that does not open with a brace or bracket counts as ended at its first byte, so "42"
  // and a stray "]" both give 1. Leading blanks are counted in the position: three of them move
  // the end to 3 + tricky.size().
  const std::vector<Case> cases = {
      {"plain", R"({"status":"success"})", 20},
      {"brackets_and_escapes_in_strings", tricky + "\n", tricky.size()},
      {"leading_whitespace", "  \n" + tricky, 3 + tricky.size()},
      {"top_level_number", "42", 1},
      {"closing_bracket_first", "]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyEnd byte_by_byte;
    std::size_t first_true = 0;
    for (std::size_t i = 0; i < c.bytes.size() && first_true == 0; ++i) {
      if (byte_by_byte.feed(std::string_view(c.bytes).substr(i, 1))) first_true = i + 1;
    }
    EXPECT_EQ(first_true, c.ends_after);
    // Tries each cut point, including an empty first piece (k = 0) and an empty second one. For
    // "plain", k = 19 must answer false and k = 20 true. The second feed is expected to be true
    // throughout, so the answer has to stick once the end was seen, even when only a newline or
    // nothing follows.
    for (std::size_t k = 0; k <= c.bytes.size(); ++k) {
      ReplyEnd two_pieces;
      const bool after_first = two_pieces.feed(std::string_view(c.bytes).substr(0, k));
      const bool after_second = two_pieces.feed(std::string_view(c.bytes).substr(k));
      EXPECT_EQ(after_first, k >= c.ends_after) << k;
      EXPECT_TRUE(after_second) << k;
    }
  }
}

TEST(BridgeRules, ANumberPastADoublesRangeIsARefusedReplyNotACrash) {
  // The overflow is tried both inside an object and as the whole reply. In both places it has to
  // come back as a refusal with text, because an empty error would tell the reader to wait for
  // more bytes.
  for (std::string_view bytes : {R"({"status":"success","result":8E8888888888})", "8E8888888888"}) {
    auto reply = decode_reply(bytes);
    ASSERT_FALSE(reply) << bytes;
    ASSERT_TRUE(reply.error().has_value()) << bytes;
    EXPECT_NE(reply.error()->find("number overflow parsing '8E8888888888'"), std::string::npos) << *reply.error();
  }
}

// --- Over the wire, against the stand-in extension ------------------------------------

TEST(BridgeDelivery, HandshakeThenCommandsOnOneConnection) {
  fakes::FakeBlenderExtension fake;
  auto cfg = config_for(fake);
  const BlenderCommand scene{"get_scene_info", json::object()};
  const BlenderCommand object{"get_object_info", json::object({{"name", "Cube"}})};
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto progress = new_progress();
    auto first = co_await connect_handshake_deliver(cfg, scene, progress);
    std::vector<std::string> statuses;
    if (!first) co_return statuses;
    statuses.push_back(first->response.status);
    // The stream is moved out of the first delivery, as a cache would take it over. A null result
    // means it was judged unfit for reuse; the list then stays short and the comparison below
    // fails.
    auto kept = reusable_cached_stream(std::move(first->stream), "[test]");
    if (!kept) co_return statuses;
    auto second = co_await send_command(*kept, cfg, object);
    if (second) statuses.push_back(second->result->at("params").at("name").get<std::string>());
    co_return statuses;
  }());
  EXPECT_EQ(out, (std::vector<std::string>{"success", "Cube"}));
  // One handshake for two commands on one connection: send_command() relies on the handshake made
  // when the stream was opened and does not repeat it.
  EXPECT_EQ(fake.received_types(), (std::vector<std::string>{"handshake", "get_scene_info", "get_object_info"}));
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_EQ(fake.received()[0].dump(),
            R"({"params":{"bridge_protocol":"1.0.0","client_version":"0.1.0"},"type":"handshake"})");
}

TEST(BridgeDelivery, ACommandNamingAFileThatIsNotUtf8IsRefusedBeforeItIsSent) {
  fakes::FakeBlenderExtension fake;
  auto cfg = config_for(fake);
  // JSON cannot carry these bytes, and a name with replacement characters would be another file.
  const BlenderCommand save{"save_scene_copy", json::object({{"filepath", "/tmp/caf\xe9/scene.blend"}})};
  auto out = run([&]() -> asio::awaitable<std::expected<Delivered, DeliveryError>> {
    co_return co_await connect_handshake_deliver(cfg, save, new_progress());
  }());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("Failed to serialize command: ")) << out.error().message;
  // The handshake went through and only the command could not be encoded, so the phase is
  // serialize, and the fake has seen nothing but the handshake.
  EXPECT_EQ(out.error().phase, DeliveryPhase::serialize);
  EXPECT_EQ(fake.received_types(), (std::vector<std::string>{"handshake"}));
}

TEST(BridgeDelivery, LegacyExtensionsFallBackToTheInfoProbe) {
  struct Case {
    std::string protocol;
    std::string expect;  // empty: success
  } cases[] = {{"1.0.0", ""}, {"0.9.0", "protocol mismatch: bridge expects 1.0.0, extension reports 0.9.0"}};
  for (const auto& c : cases) {
    // This extension does not understand the handshake, so the probe has to learn the protocol
    // version from get_blender_info. The version rule is the same on that path: 1.0.0 passes and
    // 0.9.0 is a mismatch.
    fakes::FakeBlenderExtension fake(
        {.handshake = fakes::FakeBlenderExtension::Handshake::legacy, .protocol = c.protocol});
    auto cfg = config_for(fake);
    auto r = run(
        [&]() -> asio::awaitable<std::expected<void, BridgeProbeFailure>> { co_return co_await probe_bridge(cfg); }());
    if (c.expect.empty()) {
      EXPECT_TRUE(r) << c.protocol;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, BridgeProbeFailure::Kind::protocol_mismatch);
      EXPECT_NE(r.error().text.find(c.expect), std::string::npos) << r.error().text;
    }
    EXPECT_EQ(fake.received_types(), (std::vector<std::string>{"handshake", "get_blender_info"}));
  }
  // facts() takes no connection, so the version noted while probing is still there after each
  // probe's event loop is gone.
  EXPECT_EQ(sentry_facts::facts().tags["blender_addon_version"], "4.2.1");
}

TEST(BridgeDelivery, ReloadFailureIsReportedOncePerProcess) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  fakes::FakeBlenderExtension fake({.reload_failed = true});
  auto cfg = config_for(fake);
  // Both probes must succeed, since a failed reload on the other side is worth a report but does
  // not make the bridge unusable. The report and the log line are still expected once for the two.
  for (int i = 0; i < 2; ++i) {
    auto r = run([&]() -> asio::awaitable<bool> { co_return (co_await probe_bridge(cfg)).has_value(); }());
    EXPECT_TRUE(r);
  }
  EXPECT_EQ(rec.count("blender_bridge", "extension_reload_failed"), 1u);
  EXPECT_EQ(rec.log_count("extension hot-reload failed on the Blender side: unknown"), 1u);
}

// A success reply whose result is a list of `n` zeros, sent in small pieces.
fakes::BlenderAction values_reply(std::size_t n) {
  std::string list;
  // The comma goes before each number but the first, so n = 3 gives 0,0,0 and n = 0 an empty list.
  for (std::size_t i = 0; i < n; ++i) list += i == 0 ? "0" : ",0";
  auto action = fakes::BlenderAction::raw(R"({"status":"success","result":[)" + list + "]}\n");
  action.piece = 4096;
  return action;
}

TEST(BridgeDelivery, ReplyFramingAndLimits) {
  struct Case {
    const char* name;
    fakes::BlenderAction action;
    std::string expect_error;  // empty: success
    DeliveryIoKind kind = DeliveryIoKind::other;
    // Only the case about the timeout has a short one; for the others it only
    // bounds a hang, since a loaded machine can take over a second for 1 MiB.
    std::uint64_t read_timeout = 60;
  };
  // The reply is 44 bytes long, so pieces of 7 make six full ones and a last one of 2. The cuts
  // fall inside member names and strings, and the reader has to put them together across several
  // reads.
  auto split = fakes::BlenderAction::raw(R"({"status":"success","result":"a b c d e f"})"
                                         "\n");
  split.piece = 7;
  split.piece_pause = std::chrono::milliseconds(5);
  // Both limits are tested on each side of the edge. A reply of exactly kMaxReplyBytes passes and
  // one byte more fails. For values, a list of limit - 3 zeros plus the three other values is
  // exactly the limit, and limit - 2 is one too many. The partial reply {"status": is 10 bytes,
  // the number its error message must name. "never completes" leaves the connection open, so only
  // the one-second time-out can end it.
  Case cases[] = {
      {"split", split, ""},
      {"exact limit", fakes::BlenderAction::sized(kMaxReplyBytes), ""},
      {"one over", fakes::BlenderAction::sized(kMaxReplyBytes + 1), "Blender response exceeded 1048576 bytes",
       DeliveryIoKind::frame_decode},
      {"two objects", fakes::BlenderAction::raw(R"({"status":"a"}{"status":"b"})"), "Failed to parse Blender response",
       DeliveryIoKind::frame_decode},
      {"closed at once", fakes::BlenderAction::drop(), "Connection closed by Blender before response",
       DeliveryIoKind::unexpected_eof},
      {"closed mid reply", fakes::BlenderAction::partial_then_close(R"({"status":)"),
       "Connection closed by Blender mid-response after 10 bytes", DeliveryIoKind::unexpected_eof},
      {"never completes", fakes::BlenderAction::raw(R"({"status":)"), "Blender response timed out after 1s",
       DeliveryIoKind::timed_out, 1},
      // The object, "status", the list and its numbers.
      {"values at the limit", values_reply(platform::json::kSmallReplyValues - 3), ""},
      {"values past the limit", values_reply(platform::json::kSmallReplyValues - 2),
       "Failed to parse Blender response: " +
           platform::json::too_many_values_message(platform::json::kSmallReplyValues),
       DeliveryIoKind::frame_decode},
  };
  for (auto& c : cases) {
    fakes::FakeBlenderExtension fake;
    fake.script("get_scene_info", c.action);
    auto cfg = config_for(fake, c.read_timeout);
    auto progress = new_progress();
    const BlenderCommand scene{"get_scene_info", json::object()};
    // The delivered connection belongs to run()'s event loop, so it is closed
    // inside it rather than returned past the loop's end.
    auto r = run([&]() -> asio::awaitable<std::expected<BlenderResponse, DeliveryError>> {
      auto delivered = co_await connect_handshake_deliver(cfg, scene, progress);
      if (!delivered) co_return std::unexpected(std::move(delivered.error()));
      co_return std::move(delivered->response);
    }());
    if (c.expect_error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.expect_error), std::string::npos) << c.name << ": " << r.error().message;
    // However the reply went wrong, the command had already been sent, so each failure belongs to
    // the read phase; may_retry_delivery() builds its answer on that.
    EXPECT_EQ(r.error().phase, DeliveryPhase::read) << c.name;
    EXPECT_EQ(r.error().io_kind, c.kind) << c.name;
    EXPECT_TRUE(r.error().elapsed.has_value()) << c.name;
    // The progress object is shared with the delivery and must still show the phase it stopped in,
    // for a caller who gave up waiting and has no DeliveryError to ask.
    EXPECT_EQ(progress->phase(), DeliveryPhase::read) << c.name;
  }
}

TEST(BridgeDelivery, UnreachableAndStaleStreams) {
  BlenderConfig cfg;
  {
    fakes::FakeBlenderExtension fake;
    // Taking the port from a fake that is then destroyed gives a number that was free a moment
    // ago, which a fixed number could not promise.
    cfg.port = fake.port();
  }  // nothing listens there any more
  auto r = run(
      [&]() -> asio::awaitable<std::expected<void, BridgeProbeFailure>> { co_return co_await probe_bridge(cfg); }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeProbeFailure::Kind::unreachable);
  EXPECT_TRUE(r.error().text.starts_with("Cannot reach Blender at 127.0.0.1:")) << r.error().text;

  fakes::FakeBlenderExtension fake;
  // The reply itself is complete, so the delivery succeeds; only the connection is dead
  // afterwards.
  fake.script("get_scene_info", fakes::BlenderAction::partial_then_close(R"({"status":"success"})"));
  auto cfg2 = config_for(fake);
  const BlenderCommand scene{"get_scene_info", json::object()};
  auto reused = run([&]() -> asio::awaitable<bool> {
    auto d = co_await connect_handshake_deliver(cfg2, scene, new_progress());
    // Giving up here returns true, the value the test rejects, so a failed delivery cannot pass
    // for a stream that was correctly refused. The same holds for the time-out below.
    if (!d) co_return true;
    // Once the extension's close has arrived, however late it comes.
    auto closed = platform::async::with_timeout(
        std::chrono::seconds(10),
        d->stream->socket().async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable));
    // An awaitable does nothing until it is awaited and can only be moved. A socket also becomes
    // readable when the peer closes it, so with the reply already consumed this wait ends at the
    // close.
    auto seen = co_await std::move(closed);
    if (!seen) co_return true;
    // The comparison with null happens inside the coroutine, so a stream that was wrongly kept is
    // still destroyed before the event loop.
    co_return reusable_cached_stream(std::move(d->stream), "[test]") != nullptr;
  }());
  EXPECT_FALSE(reused);
}

// --- Connection lock ---------------------------------------------------------------------

TEST(ConnectionLock, FifoTimedAndNeverLost) {
  ConnectionLock<int> lock(0);
  asio::io_context io;
  std::vector<int> order;
  bool gave_up = false;
  // Keeps the lock while the others queue up. The 10000 rounds of at least a millisecond only stop
  // a broken time-out from hanging the test. 0 is recorded before the guard goes away, so it has
  // to come first in the order.
  auto holder = [&]() -> asio::awaitable<void> {
    auto g = co_await lock.lock();
    // Held until the impatient one has given up, however late its limit passes.
    for (int i = 0; !gave_up && i < 10000; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    order.push_back(0);
  };
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto g = co_await lock.lock();
    order.push_back(id);
    *g += 1;
  };
  auto impatient = [&]() -> asio::awaitable<bool> {
    auto g = co_await lock.lock_for(std::chrono::milliseconds(20));
    gave_up = !g;
    co_return g.has_value();
  };
  // The order of these spawns is the order of the queue: the holder gets the lock, the impatient
  // one waits first in line, and waiters 1 to 3 stand behind it. When the impatient one leaves,
  // the lock must pass over its place and go to waiter 1.
  asio::co_spawn(io, holder(), asio::detached);
  auto got = asio::co_spawn(io, impatient(), asio::use_future);
  for (int i = 1; i <= 3; ++i) asio::co_spawn(io, waiter(i), asio::detached);
  // One thread runs everything, so the order list and the gave_up flag need no protection of their
  // own.
  io.run();
  EXPECT_FALSE(got.get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(ConnectionLock, ManyThreadsRacingTimeouts) {
  ConnectionLock<int> lock(0);
  asio::io_context io;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> acquired{0};
  // Named, so that the captures the coroutines refer to outlive io.run().
  auto contender = [&]() -> asio::awaitable<void> {
    auto g = co_await lock.lock_for(std::chrono::microseconds(200));
    if (!g) co_return;
    // fetch_add() returns the count before the addition, so anything but 0 means another coroutine
    // was inside at the same time.
    if (inside.fetch_add(1) != 0) overlap++;
    acquired++;
    // Has to come before the guard is destroyed at the end of the coroutine. Counting down after
    // the release would report an overlap when the next holder is merely quick.
    inside.fetch_sub(1);
  };
  // A strand for each contender keeps its own steps from running on two threads at once, while
  // different contenders still race across the four threads.
  for (int i = 0; i < 400; ++i) asio::co_spawn(asio::make_strand(io), contender(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  // Without this the test would also pass if all 400 had timed out and the lock had never been
  // taken.
  EXPECT_GT(acquired.load(), 0);
  EXPECT_TRUE(lock.try_lock().has_value()) << "a grant was lost";
}

// --- Facts ---------------------------------------------------------------------------------

TEST(BlenderFacts, VersionsAreSanitisedAndExpire) {
  using sentry_facts::Clock;
  const auto now = Clock::now();
  // The scan record is the process's: an earlier case of the program may have scanned.
  process::with_scan_cache([](process::ProcessScanCache& c) { c.last_good.reset(); });
  // Only digits and dots are kept as they are. The string of 33 ones has nothing but digits and is
  // still refused, so length counts too.
  const std::pair<std::string, std::string> versions[] = {{"4.2.1", "4.2.1"},
                                                          {"v4.2", "unrecognized"},
                                                          {"", "unrecognized"},
                                                          {std::string(33, '1'), "unrecognized"},
                                                          {"4.2-beta", "unrecognized"}};
  for (const auto& [in, out] : versions) {
    json v{{"server_version", in}};
    sentry_facts::note_addon_version(&v, "server_version", now);
    EXPECT_EQ(sentry_facts::facts(now).tags["blender_addon_version"], out) << in;
  }
  json v{{"server_version", "4.3.0"}};
  // An age of exactly 600 seconds still counts and 601 does not. The second note is older than the
  // first and replaces it all the same: the latest call wins, not the latest time.
  sentry_facts::note_addon_version(&v, "server_version", now - std::chrono::seconds(600));
  EXPECT_EQ(sentry_facts::facts(now).tags["blender_addon_version"], "4.3.0");
  sentry_facts::note_addon_version(&v, "server_version", now - std::chrono::seconds(601));
  EXPECT_EQ(sentry_facts::facts(now).tags["blender_addon_version"], "unknown");
  {
    // The braces drop the guard before facts() reads the same shared state.
    auto g = sentry_facts::shared();
    g->stall_started_at = now - std::chrono::seconds(45);
  }
  auto f = sentry_facts::facts(now);
  EXPECT_EQ(f.tags["blender_stall_s"], "30s_1m");
  EXPECT_EQ(f.extras["blender_stall_secs"], 45);
  EXPECT_EQ(f.extras["blender_stall_open"], true);
  // No scan is on record because the cache was cleared at the start, so the process count is
  // unknown rather than zero.
  EXPECT_EQ(f.tags["blender_processes"], "unknown");
  // The stall is shared state and would otherwise show up in the facts of later tests.
  sentry_facts::shared()->stall_started_at.reset();
}

}  // namespace
}  // namespace app_lib::core::blender::connection
