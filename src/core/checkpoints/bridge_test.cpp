/*
 * Drives the bridge's exchanges against a scripted fake extension and checks the text, the cause
 * and the traffic each one leaves behind. connection_to builds a connection to a fake's port,
 * send_once runs one exchange to its end, and the fake's record of commands and connections then
 * shows whether something was repeated or reconnected. Scripted actions have to be queued before
 * the exchange that uses them. The tests of classification and reply parsing need no connection at
 * all.
 */
#include "src/core/checkpoints/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "src/core/blender/managed_admission.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"

namespace app_lib::core::checkpoints::bridge {
namespace {

using nlohmann::json;
using Cause = CaptureFailureCause;
namespace conn = blender::connection;

// The connection is new and nobody else knows it, so try_lock succeeds and its result is used
// unchecked. The local guard gives the lock back on return; an exchange started while it was held
// would wait for it without end.
blender::types::SharedBlenderConnection connection_to(std::uint16_t port) {
  blender::types::BlenderConfig c;
  c.port = port;
  c.retry_budget_secs = 5;
  c.read_timeout_secs = 30;
  auto shared = blender::types::make_shared_connection(c);
  // The managed-operation guard probes on connections of its own; these tests
  // count the exchange's own connections, so the guard stands aside.
  auto guard = shared->conn.try_lock();
  (*guard)->admission->enabled = false;
  return shared;
}

// The outcome of one exchange next to the cause it left behind, since the two are reported
// separately.
struct Sent {
  std::expected<json, std::string> result;
  Cause cause = Cause::other;
};

// The start value is placed in the cause before the exchange, so a test can tell a cause that was
// left alone from one that was set.
Sent send_once(blender::types::SharedBlenderConnection shared, std::string type, Cause start = Cause::other) {
  Sent out;
  out.cause = start;
  // Blocking here keeps out alive while the coroutine writes through its reference to out.cause.
  auto done =
      async_runtime().block_on(send_with_diagnostics(std::move(shared), std::move(type), json::object(), out.cause));
  // The outer expected is the runtime's failure, the inner one the exchange's. Turning the first
  // into the text "runtime" makes it show up in a test's comparisons.
  if (!done) {
    out.result = std::unexpected(std::string("runtime"));
    return out;
  }
  out.result = std::move(*done);
  return out;
}

// Counts sends rather than answers: a command the fake received and then dropped is included.
std::size_t count_of(const std::vector<std::string>& types, const std::string& type) {
  return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

TEST(CheckpointBridge, RepliesBecomeResultsOrTexts) {
  fakes::FakeBlenderExtension ext;
  auto shared = connection_to(ext.port());
  // Replies queued for one command are used up in order, so the four sends below meet them one by
  // one: success without a result, error without any text, error with an error text, error with a
  // message.
  ext.script("save_mainfile", fakes::BlenderAction::reply({{"status", "success"}}));
  ext.script("save_mainfile", fakes::BlenderAction::reply({{"status", "error"}}));
  ext.script("save_mainfile", fakes::BlenderAction::reply({{"status", "error"}, {"error", "disk full"}}));
  ext.script("save_mainfile",
             fakes::BlenderAction::reply({{"status", "error"}, {"message", "blender_delivery_uncertain"}}));

  // The cause starts at timeout, which no part of this exchange produces, so finding it afterwards
  // proves that nothing was written.
  auto no_result = send_once(shared, "save_mainfile", Cause::timeout);
  ASSERT_OK(no_result.result);
  EXPECT_EQ(*no_result.result, json(nullptr));
  EXPECT_EQ(no_result.cause, Cause::timeout) << "a success leaves the cause alone";

  auto bare = send_once(shared, "save_mainfile");
  EXPECT_EQ(bare.result.error(), "Blender command failed");
  EXPECT_EQ(bare.cause, Cause::blender_error);
  auto with_error = send_once(shared, "save_mainfile");
  EXPECT_EQ(with_error.result.error(), "disk full");
  // The text arrives in a well-formed error reply, yet it decides the cause: blender_error is only
  // the fallback for error replies with an unknown text.
  auto uncertain = send_once(shared, "save_mainfile");
  EXPECT_EQ(uncertain.cause, Cause::delivery_uncertain);
  EXPECT_EQ(ext.connections(), 1u) << "error replies keep the socket";
}

// A reused socket that turns out stale is repeated once on a fresh
// connection for a read-only command; a save is never repeated.
TEST(CheckpointBridge, AStaleSocketIsRepeatedOnlyForReadOnlyCommands) {
  // The recorder is shared by the whole process, so reports of earlier tests are cleared before
  // anything is counted.
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  fakes::FakeBlenderExtension ext;
  auto shared = connection_to(ext.port());
  // This exchange opens and caches the socket. Without it the drop below would hit a fresh
  // connection, which is not repeated.
  ASSERT_OK(send_once(shared, "get_scene_info").result);
  ASSERT_EQ(ext.connections(), 1u);

  // Only one drop is queued. The first send uses it up on the old socket and the repeat gets an
  // ordinary answer on a new one: two sends, two connections.
  ext.script("get_blender_info", fakes::BlenderAction::drop());
  auto repeated = send_once(shared, "get_blender_info");
  ASSERT_OK(repeated.result);
  EXPECT_EQ(count_of(ext.received_types(), "get_blender_info"), 2u);
  EXPECT_EQ(ext.connections(), 2u);
  // A loss that the repeat made good leaves nothing uncertain, so no report is made.
  EXPECT_EQ(recorder.count("checkpoints_bridge", "delivery_uncertain"), 0u);

  // The repeat left its socket in the cache, so the save also starts on a reused one. The command
  // is the only difference from the case above.
  ext.script("save_mainfile", fakes::BlenderAction::drop());
  auto lost = send_once(shared, "save_mainfile");
  ASSERT_FALSE(lost.result.has_value());
  EXPECT_EQ(lost.result.error(), "Connection closed by Blender before response");
  EXPECT_EQ(lost.cause, Cause::delivery_uncertain);
  EXPECT_EQ(count_of(ext.received_types(), "save_mainfile"), 1u) << "never sent twice";
  EXPECT_EQ(recorder.count("checkpoints_bridge", "delivery_uncertain"), 1u);
  EXPECT_EQ(recorder.log_count("[checkpoints-bridge] delivery_uncertain command=save_mainfile phase=Read"), 1u);

  // The failure emptied the cache: the next exchange opens a new connection.
  ASSERT_OK(send_once(shared, "get_scene_info").result);
  EXPECT_EQ(ext.connections(), 3u);
}

// Same command and same drop as in the stale case, but the connection was opened for this very
// exchange. The loss then cannot be put down to an old socket, so there is one send and the
// delivery counts as uncertain even for a read-only command.
TEST(CheckpointBridge, AFreshConnectionIsNeverRepeated) {
  fakes::FakeBlenderExtension ext;
  auto shared = connection_to(ext.port());
  ext.script("get_blender_info", fakes::BlenderAction::drop());
  auto lost = send_once(shared, "get_blender_info");
  EXPECT_FALSE(lost.result.has_value());
  EXPECT_EQ(lost.cause, Cause::delivery_uncertain);
  EXPECT_EQ(count_of(ext.received_types(), "get_blender_info"), 1u);
}

TEST(CheckpointBridge, ConnectAndHandshakeFailuresHaveTheirCauses) {
  std::uint16_t closed_port = 0;
  {
    // Starting and stopping a fake yields a port number on which nothing listens any more.
    fakes::FakeBlenderExtension gone;
    closed_port = gone.port();
    gone.stop();
  }
  auto unreachable = send_once(connection_to(closed_port), "get_blender_info");
  ASSERT_FALSE(unreachable.result.has_value());
  EXPECT_TRUE(unreachable.result.error().starts_with("Cannot reach Blender at ")) << unreachable.result.error();
  EXPECT_EQ(unreachable.cause, Cause::connect_failed);

  fakes::FakeBlenderExtension::Options o;
  // The connection succeeds here and the handshake refuses the announced protocol, so the cause is
  // neither connect_failed nor delivery_uncertain.
  o.protocol = "9.0.0";
  fakes::FakeBlenderExtension mismatched(o);
  auto refused = send_once(connection_to(mismatched.port()), "get_blender_info");
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.cause, Cause::other) << refused.result.error();
}

// With nothing listening on the bridge port the managed guard has nothing to
// keep apart: the exchange answers the connect failure at once. A reservation
// of managed work still goes through the guard, which cannot see its fate.
TEST(CheckpointBridge, NothingListeningAnswersTheConnectFailureUnlessManagedWorkIsHeld) {
  std::uint16_t closed_port = 0;
  {
    fakes::FakeBlenderExtension gone;
    closed_port = gone.port();
    gone.stop();
  }
  // Builds a connection to the closed port with the guard switched on again and, on request, a
  // reservation already in place.
  auto guarded = [&](bool reserved) {
    auto shared = connection_to(closed_port);
    auto guard = shared->conn.try_lock();
    auto& admission = *(*guard)->admission;
    admission.enabled = true;
    if (reserved) {
      // The literal is a well-formed id, so the parsed value is used unchecked.
      auto instance = blender::managed_transport::Uuid::parse("6f9619ff-8b86-4011-b42d-00c04fc964ff");
      admission.reservation =
          blender::managed_admission::Reservation{.ticket = blender::managed_transport::ManagedTicket{*instance, 1},
                                                  .key = "k",
                                                  .command_type = "execute_code"};
    }
    // The exchange takes this same lock, so it is given back before the connection is handed out.
    // admission refers into the locked state and is not used past this point.
    guard.reset();
    return shared;
  };
  // The text is checked at its beginning and its end; the system's own wording between them
  // differs by platform.
  auto unreachable = send_once(guarded(false), "get_blender_info");
  ASSERT_FALSE(unreachable.result.has_value());
  EXPECT_TRUE(
      unreachable.result.error().starts_with(fmt::format("Cannot reach Blender at 127.0.0.1:{}: ", closed_port)))
      << unreachable.result.error();
  EXPECT_TRUE(unreachable.result.error().ends_with(". Start Blender 4.2+ with the quorrel_addon extension enabled."))
      << unreachable.result.error();
  EXPECT_EQ(unreachable.cause, Cause::connect_failed);

  // The port is just as closed, but the held reservation puts the guard's text in place of the
  // connect failure. That text matches no known cause, hence other.
  auto held = send_once(guarded(true), "get_blender_info");
  ASSERT_FALSE(held.result.has_value());
  EXPECT_EQ(held.result.error(), "managed_operation_uncertain");
  EXPECT_EQ(held.cause, Cause::other);
}

// With the managed guard on, a Blender that listens sees the guard's own
// questions and then one connection for the exchange: nothing is opened
// before it only to be closed unused.
TEST(CheckpointBridge, AnExchangeOpensOneConnectionAndNoEmptyOne) {
  fakes::FakeBlenderExtension::Options o;
  o.managed = true;
  fakes::FakeBlenderExtension ext(o);
  auto shared = connection_to(ext.port());
  {
    // connection_to leaves the guard switched off. The braces end the lock before the exchange
    // asks for it.
    auto guard = shared->conn.try_lock();
    (*guard)->admission->enabled = true;
  }
  auto sent = send_once(shared, "get_blender_info");
  ASSERT_OK(sent.result);
  const auto types = ext.received_types();
  // The single handshake belongs to the exchange's own connection; the guard's questions do not
  // add another.
  EXPECT_EQ(count_of(types, "handshake"), 1u) << ::testing::PrintToString(types);
  EXPECT_EQ(count_of(types, "get_blender_info"), 1u);
  EXPECT_GE(count_of(types, "bridge_health"), 1u) << "the guard asked first";
  EXPECT_EQ(ext.silent_connections(), 0u) << "a connection was opened and closed unused";
}

TEST(CheckpointBridge, FailureTextsAndPhasesClassify) {
  struct Case {
    std::string_view text;
    Cause fallback;
    Cause expected;
  };
  // Where the text decides, the fallback differs from the expected cause; where the text is
  // unknown, the two are equal. The send text has to match whole: one added "!" and the fallback
  // is used.
  const std::vector<Case> cases{
      {"blender_delivery_uncertain", Cause::other, Cause::delivery_uncertain},
      {"Connection to Blender at 127.0.0.1:9876 timed out after 5s", Cause::connect_failed, Cause::timeout},
      {"Blender response timed out after 120s", Cause::blender_error, Cause::timeout},
      {"Send to Blender timed out", Cause::other, Cause::timeout},
      {"Send to Blender timed out!", Cause::other, Cause::other},
      {"Cannot reach Blender at 127.0.0.1:1", Cause::connect_failed, Cause::connect_failed},
      {"disk full", Cause::blender_error, Cause::blender_error},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_capture_failure(c.text, c.fallback), c.expected) << c.text;

  // One error is carried through the phases. At connect and handshake its text decides, so a
  // time-out text gives timeout and an unknown one gives other.
  conn::DeliveryError e;
  e.message = "Connection to Blender at x timed out after 5s";
  e.phase = conn::DeliveryPhase::connect;
  EXPECT_EQ(cause_from_delivery(e), Cause::timeout);
  e.phase = conn::DeliveryPhase::handshake;
  e.message = "handshake failed";
  EXPECT_EQ(cause_from_delivery(e), Cause::other);
  // The message is still "handshake failed", but from the write phase on the phase outranks the
  // text.
  e.phase = conn::DeliveryPhase::write;
  EXPECT_EQ(cause_from_delivery(e), Cause::delivery_uncertain);
  e.phase = conn::DeliveryPhase::read;
  EXPECT_EQ(cause_from_delivery(e), Cause::delivery_uncertain);
  EXPECT_EQ(cause_tag(Cause::connect_failed), "connect_failed");
}

TEST(CheckpointBridge, BlenderInfoFromTheReply) {
  const auto info = [](json r) { return info_from_result(r); };
  // Paths are trimmed first, so one of blanks only counts as no path.
  EXPECT_FALSE(info({{"blend_filepath", "   "}}).has_blend_path);
  EXPECT_EQ(info({{"filepath", " /a.blend "}}).blend_path, "/a.blend");
  // A blend_filepath that is present but null still hides filepath; the second key is read only
  // when the first is missing.
  EXPECT_FALSE(info({{"blend_filepath", nullptr}, {"filepath", "/a.blend"}}).blend_path.has_value());
  // Only a whole, non-negative number is taken. -1 and 3.5 give no id instead of a wrapped or cut
  // one, 12 gives 12.
  EXPECT_FALSE(info({{"process_id", -1}}).process_id.has_value());
  EXPECT_FALSE(info({{"process_id", 3.5}}).process_id.has_value());
  EXPECT_EQ(info({{"process_id", 12}}).process_id, 12u);
  EXPECT_FALSE(info({{"is_saved", "yes"}}).is_saved.has_value());
  EXPECT_EQ(info({{"blender_version_string", ""}}).blender_version, std::nullopt);
}

TEST(CheckpointBridge, RevertOnlyWhenTheReplySaysReverted) {
  fakes::FakeBlenderExtension ext;
  auto shared = connection_to(ext.port());
  const auto revert = [&](std::filesystem::path p) {
    auto done = async_runtime().block_on(revert_mainfile_if_project(shared, std::move(p)));
    return done ? std::move(*done) : std::unexpected(std::string("runtime"));
  };
  // Two blanks count as an empty path, and the refusal comes before anything is sent.
  EXPECT_EQ(revert("  ").error(), "restore_project_unavailable");
  EXPECT_TRUE(ext.received_types().empty()) << "nothing sent for an empty path";
  // The reply carries the string "true", not the boolean, and that is not accepted as a reload.
  ext.script("revert_mainfile_if_project",
             fakes::BlenderAction::reply({{"status", "success"}, {"result", {{"reverted", "true"}}}}));
  EXPECT_EQ(revert("/s.blend").error(), "restore_reload_failed");
  ext.script("revert_mainfile_if_project",
             fakes::BlenderAction::reply(
                 {{"status", "success"}, {"result", {{"reverted", true}, {"missing_external_images", 3}}}}));
  auto ok = revert("/s.blend");
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, std::optional<std::uint64_t>(3));
  // The path travels with the command, so the extension can compare it with the file it has open.
  EXPECT_EQ(ext.received().back()["params"]["expected_filepath"], "/s.blend");
}

}  // namespace
}  // namespace app_lib::core::checkpoints::bridge
