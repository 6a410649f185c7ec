#include "src/core/server/turn_admission_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::turn_admission_commands {
namespace {

namespace ta = turn_admission;
namespace pa = platform::async;
using nlohmann::json;
using namespace std::chrono_literals;

ta::TreatmentDenialReceipt denial_receipt(std::string_view profile, std::string_view reason, std::string_view site,
                                          std::string_view rollback, std::string_view period = "2025-05-01") {
  auto d = ta::TreatmentDenialReceipt::parse(fmt::format(
      R"({{"version":1,"kind":"denied","period_start":"{}","profile":"{}","reason":"{}","site":"{}","rollback":"{}"}})",
      period, profile, reason, site, rollback));
  EXPECT_TRUE(d) << d.error();
  return *d;
}

const ta::TreatmentDenialReceipt kMismatch =
    denial_receipt("orvex_high_v1", "profile_request_mismatch", "fresh", "fresh_row_only");
const ta::TreatmentDenialReceipt kUnavailable = denial_receipt("unknown", "unknown_profile", "unbound", "none");

std::string code_of(const Answer& a) { return a ? std::string("ok") : a.error()["code"].get<std::string>(); }

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ta::registry().reset();
    fakes::ReportRecorder::get().clear();
  }
  void TearDown() override { ta::registry().reset(); }
  ta::RegisteredTurnContext turn(std::string id) { return ta::RegisteredTurnContext(std::move(id)); }

  pa::ManualClock clock;
  pa::ClockOverride use_clock{clock};
};

TEST_F(Commands, RegistrationAndRelease) {
  EXPECT_EQ(*register_agent_turn_admission("t1"), json({{"status", "registered"}}));
  ASSERT_EQ(turn("t1").record_denied(kMismatch), ta::RecordOutcome::recorded);
  EXPECT_EQ(*register_agent_turn_admission("t1"), json({{"status", "already_registered"}}));
  EXPECT_EQ(get_agent_turn_admission_status("t1")["status"], "denied");  // not reset
  EXPECT_EQ(code_of(register_agent_turn_admission("-t")), "invalid_turn_id");

  EXPECT_EQ(*release_pristine_agent_turn_admission("unknown-turn"), json({{"status", "released"}}));
  EXPECT_EQ(*release_pristine_agent_turn_admission("t1"), json({{"status", "retained"}}));
  EXPECT_EQ(*register_agent_turn_admission("t1"), json({{"status", "already_registered"}}));
  ASSERT_TRUE(register_agent_turn_admission("t2"));
  EXPECT_EQ(get_agent_turn_admission_status("t2").dump(), R"({"status":"unknown"})");
  EXPECT_EQ(*release_pristine_agent_turn_admission("t2"), json({{"status", "released"}}));
  EXPECT_EQ(*register_agent_turn_admission("t2"), json({{"status", "registered"}}));
  EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "turn_admission_protocol_failure"), 1u);
}

TEST_F(Commands, StatusReadsTheEntry) {
  ASSERT_TRUE(register_agent_turn_admission("t1"));
  ASSERT_EQ(turn("t1").record_denied(kMismatch), ta::RecordOutcome::recorded);
  EXPECT_EQ(get_agent_turn_admission_status("t1").dump(),
            R"({"status":"denied","period_start":"2025-05-01","rollback":"fresh_row_only"})");
  ASSERT_EQ(turn("t1").record_admitted(*ta::parse_period("2025-05-01")), ta::RecordOutcome::recorded);
  EXPECT_EQ(get_agent_turn_admission_status("t1").dump(), R"({"status":"admitted","period_start":"2025-05-01"})");
  EXPECT_EQ(get_agent_turn_admission_status("nobody").dump(), R"({"status":"unknown"})");
  EXPECT_EQ(get_agent_turn_admission_status("").dump(), R"({"status":"unknown"})");
}

TEST_F(Commands, TakeOnceThenArmOnce) {
  ASSERT_TRUE(register_agent_turn_admission("t1"));
  auto t1 = turn("t1");
  EXPECT_EQ(code_of(arm_agent_turn_admission_recovery("t1")), "missing_denial");
  ASSERT_EQ(t1.record_denied(kMismatch), ta::RecordOutcome::recorded);
  EXPECT_EQ(code_of(arm_agent_turn_admission_recovery("t1")), "denial_not_taken");
  EXPECT_EQ(take_agent_turn_admission_denial("t1").dump(),
            R"({"period_start":"2025-05-01","profile":"orvex_high_v1","reason":"profile_request_mismatch",)"
            R"("site":"fresh","rollback":"fresh_row_only"})");
  EXPECT_TRUE(take_agent_turn_admission_denial("t1").is_null());
  EXPECT_EQ(*arm_agent_turn_admission_recovery("t1"), json({{"period_start", "2025-05-01"}}));
  EXPECT_EQ(code_of(arm_agent_turn_admission_recovery("t1")), "already_armed");
  ASSERT_EQ(t1.record_admitted(*ta::parse_period("2025-05-01")), ta::RecordOutcome::recorded);
  EXPECT_EQ(code_of(arm_agent_turn_admission_recovery("t1")), "already_attempted");
}

TEST_F(Commands, ArmingRefusals) {
  struct Case {
    const char* name;
    std::optional<ta::TreatmentDenialReceipt> denial;
    bool take;
    bool admit;
    bool poison;
    std::string code;
  };
  const Case cases[] = {
      {"unavailable denial", kUnavailable, true, false, false, "ineligible_denial"},
      {"mismatch released", denial_receipt("orvex62_high_v1", "profile_request_required", "released", "none"), true,
       false, false, "ineligible_denial"},
      {"legacy pair at fresh", denial_receipt("legacy", "protected_model_without_profile", "fresh", "fresh_row_only"),
       true, false, false, "ok"},
      {"admitted", kMismatch, true, true, false, "already_admitted"},
      {"poisoned", kMismatch, true, false, true, "poisoned"},
      {"not registered", std::nullopt, false, false, false, "not_registered"},
  };
  for (const auto& c : cases) {
    ta::registry().reset();
    if (c.denial) {
      ASSERT_TRUE(register_agent_turn_admission("t1"));
      ASSERT_EQ(turn("t1").record_denied(*c.denial), ta::RecordOutcome::recorded);
      if (c.take) {
        EXPECT_FALSE(take_agent_turn_admission_denial("t1").is_null()) << c.name;
      }
      if (c.admit) {
        ASSERT_EQ(turn("t1").record_admitted(c.denial->period_start), ta::RecordOutcome::recorded);
      }
      if (c.poison) turn("t1").poison();
    }
    EXPECT_EQ(code_of(arm_agent_turn_admission_recovery("t1")), c.code) << c.name;
  }
  EXPECT_EQ(code_of(arm_agent_turn_admission_recovery("not valid")), "invalid_turn_id");
}

TEST_F(Commands, AFullRegistryMakesRoomOnlyFromEntriesIdleHalfAnHour) {
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(register_agent_turn_admission(fmt::format("t{}", i)));
    ASSERT_EQ(turn(fmt::format("t{}", i)).record_admitted(*ta::parse_period("2025-05-01")),
              ta::RecordOutcome::recorded);
    clock.advance(1s);
  }
  EXPECT_EQ(code_of(register_agent_turn_admission("new")), "capacity_exhausted");
  EXPECT_EQ(*register_agent_turn_admission("t5"), json({{"status", "already_registered"}}));  // touches t5
  clock.advance(30min - 64s);  // t0 has been idle 30 minutes now, t1 not yet
  EXPECT_EQ(*register_agent_turn_admission("new"), json({{"status", "registered"}}));
  EXPECT_EQ(code_of(register_agent_turn_admission("newer")), "capacity_exhausted");
  clock.advance(1s);  // t1 qualifies; t5 was touched since
  EXPECT_EQ(*register_agent_turn_admission("newer"), json({{"status", "registered"}}));
  // Reads touch entries too, so they come last.
  EXPECT_EQ(get_agent_turn_admission_status("t0")["status"], "unknown");
  EXPECT_EQ(get_agent_turn_admission_status("t1")["status"], "unknown");
  EXPECT_EQ(get_agent_turn_admission_status("t2")["status"], "admitted");
  EXPECT_EQ(get_agent_turn_admission_status("t5")["status"], "admitted");
  EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "turn_admission_protocol_failure"), 2u);
}

}  // namespace
}  // namespace app_lib::core::server::turn_admission_commands
