// An agent turn's commands as the page calls them through the command table:
// rejections arrive as {"code"} objects, failures are reported, an unusable
// secret store is a negative answer and finish_turn_trace answers null at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/desktop/headless.h"
#include "src/core/server/turn_admission.h"
#include "src/lib/context.h"
#include "src/lib/dispatch.h"
#include "src/secret_store.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
using nlohmann::json;

// Starts a headless application with just the command table and a secret store that is
// unavailable, then calls commands through its main page.
class AgentTurnDispatch : public testing::Test {
 protected:
  AgentTurnDispatch() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        .set("QUORREL_API_BASE_URL", "http://127.0.0.1:9");
    // The registry and the recorder outlive a single test: turns left by an earlier one would use
    // up capacity, and old reports would spoil the counts.
    core::server::turn_admission::registry().reset();
    fakes::ReportRecorder::get().clear();
    auto c = context::make_context();
    EXPECT_TRUE(c) << c.error();
    desktop::Builder builder;
    builder.invoke_handler(dispatch_command);
    // Managed before the start, so the commands find a store that answers with its reason instead
    // of a real keyring.
    builder.manage(secret_store::SecretStoreState::unavailable("keyring locked"));
    auto r = desktop::headless::Runner::start(std::move(builder), *c);
    EXPECT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }
  // Runs before the members are destroyed, so the registry is emptied while the application still
  // exists.
  ~AgentTurnDispatch() override { core::server::turn_admission::registry().reset(); }

  desktop::InvokeResponse call(std::string command, json args) { return page->invoke(std::move(command), args); }
  // Throws when the response does not hold JSON, which fails the test.
  static const json& body(const desktop::InvokeResponse& r) { return std::get<json>(r.body); }

  // Members are destroyed in reverse order: the page goes first, then the runner, while the
  // overrides and the temporary home still exist.
  test_support::TempDir home;
  test_support::EnvOverride env;
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(AgentTurnDispatch, TheSixtyFifthAdmissionIsRefusedWithACodeAndOneReport) {
  // turn-0 to turn-63 fill the registry exactly; each must be new, which the status registered
  // shows.
  for (int i = 0; i < 64; ++i) {
    auto r = call("register_agent_turn_admission", {{"turnId", fmt::format("turn-{}", i)}});
    ASSERT_TRUE(r.ok) << body(r);
    ASSERT_EQ(body(r), json({{"status", "registered"}}));
  }
  // With the registry full, a known turn still gets its ordinary answer: a repeat needs no place
  // of its own. Only the new turn-64 meets the limit.
  auto again = call("register_agent_turn_admission", {{"turnId", "turn-0"}});
  EXPECT_EQ(body(again), json({{"status", "already_registered"}}));
  auto full = call("register_agent_turn_admission", {{"turnId", "turn-64"}});
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(body(full), json({{"code", "capacity_exhausted"}}));
  // Counted after 64 admissions, one repeat and one refusal, so only the refusal may have
  // reported.
  EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "turn_admission_protocol_failure"), 1u);

  auto binding = call("register_agent_chat_binding", {{"turnId", "turn-0"}, {"binding", "legacy/"}});
  EXPECT_FALSE(binding.ok);
  EXPECT_EQ(body(binding), json({{"code", "invalid_binding"}}));
  // turn-0 was admitted but has no denial recorded, and the refused binding gave it none.
  EXPECT_EQ(body(call("get_agent_turn_admission_status", {{"turnId", "turn-0"}})), json({{"status", "unknown"}}));
}

// The status and the denial reach the page with their members in the order
// the page reads them.
TEST_F(AgentTurnDispatch, TheStatusAndTheDenialKeepTheirMemberOrder) {
  namespace ta = core::server::turn_admission;
  ASSERT_TRUE(call("register_agent_turn_admission", {{"turnId", "turn-1"}}).ok);
  auto receipt = ta::TreatmentDenialReceipt::parse(
      R"({"version":1,"kind":"denied","period_start":"2025-05-01","profile":"orvex_high_v1",)"
      R"("reason":"profile_request_mismatch","site":"fresh","rollback":"fresh_row_only"})");
  ASSERT_TRUE(receipt) << receipt.error();
  // The denial is recorded directly on the registry, not through a command, for the turn the page
  // has just registered.
  ASSERT_EQ(ta::RegisteredTurnContext("turn-1").record_denied(*receipt), ta::RecordOutcome::recorded);
  struct Case {
    const char* command;
    const char* text;
  };
  // The rows run in this order on one turn: reading the status must leave the denial in place for
  // the first take, and the second take finds nothing.
  const Case cases[] = {
      {"get_agent_turn_admission_status",
       R"({"status":"denied","period_start":"2025-05-01","rollback":"fresh_row_only"})"},
      {"take_agent_turn_admission_denial",
       R"({"period_start":"2025-05-01","profile":"orvex_high_v1","reason":"profile_request_mismatch",)"
       R"("site":"fresh","rollback":"fresh_row_only"})"},
      {"take_agent_turn_admission_denial", "null"},  // taken once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, {{"turnId", "turn-1"}});
    ASSERT_TRUE(r.ok) << body(r);
    // The text is compared, not the parsed value: nlohmann's json sorts object members by key, so
    // its equality would hide a changed order.
    EXPECT_EQ(desktop::detail::answer_page_text(r), c.text);
  }
  // A number in place of the turn's name is refused with plain text, not with a code object.
  auto refused = call("get_agent_turn_admission_status", {{"turnId", 5}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(body(refused).is_string()) << body(refused);
}

TEST_F(AgentTurnDispatch, AnUnavailableStoreRefusesALaunchTicketWithoutAnError) {
  // The call itself succeeds; the unavailable store shows only in the answer's ok and error_code
  // members.
  auto r = call("begin_rarur_launch", json::object());
  ASSERT_TRUE(r.ok) << body(r);
  EXPECT_EQ(desktop::detail::answer_page_text(r), R"({"ok":false,"launch":null,"error_code":"store_unavailable"})");
  // Here too the call succeeds, and false says that nothing was revoked.
  auto revoked = call("revoke_relay_key", {{"key", "k"}});
  EXPECT_TRUE(revoked.ok);
  EXPECT_EQ(body(revoked), false);
}

TEST_F(AgentTurnDispatch, FinishTurnTraceAnswersNullOrNamesItsArgument) {
  auto started = call("start_turn_trace", {{"turnId", "turn-1"}});
  ASSERT_TRUE(started.ok);
  // The started trace is answered as a string of 64 characters.
  EXPECT_EQ(body(started).get<std::string>().size(), 64u);
  auto finished =
      call("finish_turn_trace", {{"input", {{"turnId", "turn-1"}, {"status", "ok"}, {"events", json::array()}}}});
  EXPECT_TRUE(finished.ok) << body(finished);
  EXPECT_EQ(body(finished), nullptr);
  // The same input without events: the error must name the argument, the command and the missing
  // field.
  auto refused = call("finish_turn_trace", {{"input", {{"turnId", "turn-1"}, {"status", "ok"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(body(refused), "invalid args `input` for command `finish_turn_trace`: missing field `events`");
}

}  // namespace
}  // namespace app_lib
