#include "src/core/server/turn_admission.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/core/server/turn_admission_commands.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::turn_admission {
namespace {

namespace commands = turn_admission_commands;
using Headers = std::vector<::app_lib::core::http::Header>;

std::string receipt(std::string_view period = "2025-05-01", std::string_view extra = "", std::string_view version = "1",
                    std::string_view index = "1") {
  return fmt::format(
      R"({{"version":{},"kind":"admitted","period_start":"{}","profile":"orvex_high_v1","decision":"reserved",)"
      R"("model_call_index":{},"reservation_generation":7{}}})",
      version, period, index, extra);
}

std::string denial(std::string_view period = "2025-05-01", std::string_view profile = "orvex_high_v1",
                   std::string_view reason = "profile_request_mismatch", std::string_view site = "fresh",
                   std::string_view rollback = "fresh_row_only") {
  return fmt::format(
      R"({{"version":1,"kind":"denied","period_start":"{}","profile":"{}","reason":"{}","site":"{}","rollback":"{}"}})",
      period, profile, reason, site, rollback);
}

TreatmentDenialReceipt denial_of(std::string_view text) {
  auto d = TreatmentDenialReceipt::parse(text);
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return *d;
}

Period period(std::string_view text) { return *parse_period(text); }

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    registry().reset();
    fakes::ReportRecorder::get().clear();
  }
  void TearDown() override { registry().reset(); }
  RegisteredTurnContext registered(std::string id = "turn-1") {
    EXPECT_TRUE(commands::register_agent_turn_admission(id));
    return RegisteredTurnContext(std::move(id));
  }
  static std::size_t failures(std::string_view stage, std::string_view transport = "http") {
    return fakes::ReportRecorder::get().log_count(
        fmt::format("[agent-messages] turn admission protocol failure: stage={} transport={}", stage, transport));
  }
};

TEST(TurnIds, Rule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false}, {"-turn", false}, {"turn 1", false},
      {"tur\xc3\xa9", false},        {"a/b:c_d.e-f9", true},         {"9", true}, {"_x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_turn_id(c.id), c.valid) << c.id;
}

TEST(Periods, OnlyRealDatesInTheOneForm) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {{"2024-02-29", true},        {"2025-02-29", false}, {"2000-02-29", true},
                        {"1900-02-29", false},       {"0000-01-01", false}, {"2025-5-01", false},
                        {"2025-05-01T00:00", false}, {"2025-13-01", false}, {"2025-04-31", false},
                        {"2025-00-10", false},       {"2025/05/01", false}, {"0001-01-01", true}};
  for (const auto& c : cases) {
    auto p = parse_period(c.text);
    EXPECT_EQ(p.has_value(), c.valid) << c.text;
    if (!p) {
      EXPECT_EQ(p.error(), "invalid turn admission period") << c.text;
    }
  }
  EXPECT_EQ(commands::format_period_start(period("0001-02-03")), "0001-02-03");
}

TEST(Receipts, StrictFormats) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // none: valid
  };
  const Case cases[] = {
      {"valid", receipt(), std::nullopt},
      {"trailing blanks", receipt() + " \n", std::nullopt},
      {"version 2", receipt("2025-05-01", "", "2"), "unsupported turn admission version"},
      {"version 256", receipt("2025-05-01", "", "256"), "invalid type: integer `256`, expected u8"},
      {"eighth field", receipt("2025-05-01", R"(,"x":1)"), "unknown field `x`"},
      {"version twice", receipt("2025-05-01", R"(,"version":1)"), "duplicate field `version`"},
      {"leap day of another year", receipt("2025-02-29"), "invalid turn admission period"},
      {"negative index", receipt("2025-05-01", "", "1", "-1"), "invalid type: integer `-1`, expected u64"},
      {"trailing text", receipt() + "x", "parse error"},
      {"wrong kind",
       R"({"version":1,"kind":"denied","period_start":"2025-05-01","profile":"legacy",)"
       R"("decision":"reserved","model_call_index":1,"reservation_generation":1})",
       "unknown variant `denied`"},
      {"missing field", R"({"version":1})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    auto r = AdmissionReceipt::parse(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->period_start, period("2025-05-01"));
      EXPECT_EQ(r->profile, AdmissionProfile::orvex_high_v1);
      EXPECT_EQ(r->reservation_generation, 7u);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(*c.error), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_EQ(AdmissionReceipt::parse(R"({"version":1,"kind":"admitted"})").error(), "missing field `period_start`");
  EXPECT_TRUE(TreatmentDenialReceipt::parse(denial()));
  EXPECT_FALSE(TreatmentDenialReceipt::parse(denial("2025-05-01", "orvex_high_v2")));
}

TEST(Denials, ValidFor) {
  struct Case {
    const char* name;
    std::string denial;
    std::uint16_t status;
    std::string_view code;
    bool valid;
  };
  const Case cases[] = {
      {"unavailable", denial("2025-05-01", "unknown", "unknown_profile", "unbound", "none"), 503,
       "turn_treatment_unavailable", true},
      {"unavailable with a rollback", denial("2025-05-01", "unknown", "unknown_profile", "unbound", "fresh_row_only"),
       503, "turn_treatment_unavailable", false},
      {"mismatch at fresh", denial(), 409, "turn_treatment_mismatch", true},
      {"mismatch released needs none", denial("2025-05-01", "orvex_high_v1", "profile_request_mismatch", "released"),
       409, "turn_treatment_mismatch", false},
      {"mismatch released", denial("2025-05-01", "orvex62_high_v1", "profile_request_required", "released", "none"),
       409, "turn_treatment_mismatch", true},
      {"legacy without profile", denial("2025-05-01", "legacy", "protected_model_without_profile", "frozen", "none"),
       409, "turn_treatment_mismatch", true},
      {"legacy with a profile request", denial("2025-05-01", "legacy", "profile_request_required", "frozen", "none"),
       409, "turn_treatment_mismatch", false},
      {"other status", denial(), 400, "turn_treatment_mismatch", false},
      {"other code", denial(), 409, "turn_treatment_unavailable", false},
  };
  for (const auto& c : cases) EXPECT_EQ(denial_of(c.denial).valid_for(c.status, c.code), c.valid) << c.name;
}

TEST_F(Admission, RecordingFollowsTheFirstPeriod) {
  auto ctx = registered();
  EXPECT_EQ(ctx.record_denied(denial_of(denial())), RecordOutcome::recorded);
  EXPECT_EQ(ctx.record_denied(denial_of(denial("2025-05-01", "legacy"))), RecordOutcome::recorded);
  EXPECT_EQ(commands::take_agent_turn_admission_denial("turn-1")["profile"], "orvex_high_v1");  // the first stays
  EXPECT_EQ(ctx.record_admitted(period("2025-05-01")), RecordOutcome::recorded);
  EXPECT_EQ(commands::get_agent_turn_admission_status("turn-1")["status"], "admitted");
  EXPECT_EQ(ctx.record_denied(denial_of(denial("2025-06-01"))), RecordOutcome::conflict);
  EXPECT_EQ(commands::get_agent_turn_admission_status("turn-1")["status"], "poisoned");
  EXPECT_EQ(ctx.record_admitted(period("2025-05-01")), RecordOutcome::not_recorded);

  auto other = registered("turn-2");
  EXPECT_EQ(other.record_admitted(period("2025-05-01")), RecordOutcome::recorded);
  EXPECT_EQ(other.record_admitted(period("2025-06-01")), RecordOutcome::conflict);
  EXPECT_EQ(RegisteredTurnContext("never").record_admitted(period("2025-05-01")), RecordOutcome::not_recorded);
  EXPECT_EQ(RegisteredTurnContext("never").transport_snapshot().error(), SnapshotError::turn_not_registered);
}

TEST_F(Admission, AnArmedFreshPeriodIsClearedOnlyByItsOwnAdmission) {
  for (std::string_view admitted : {"2025-05-01", "2025-06-01"}) {
    registry().reset();
    auto ctx = registered();
    ASSERT_EQ(ctx.record_denied(denial_of(denial())), RecordOutcome::recorded);
    ASSERT_FALSE(commands::take_agent_turn_admission_denial("turn-1").is_null());
    ASSERT_TRUE(commands::arm_agent_turn_admission_recovery("turn-1"));
    EXPECT_EQ(ctx.transport_snapshot().value(), period("2025-05-01"));
    auto outcome = ctx.record_admitted(period(admitted));
    if (admitted == "2025-05-01") {
      EXPECT_EQ(outcome, RecordOutcome::recorded);
      EXPECT_EQ(ctx.transport_snapshot().value(), std::nullopt);
    } else {
      EXPECT_EQ(outcome, RecordOutcome::conflict);
      EXPECT_EQ(commands::get_agent_turn_admission_status("turn-1")["status"], "poisoned");
    }
  }
}

TEST_F(Admission, TheFinalAnswersAdmissionHeader) {
  struct Case {
    const char* name;
    long status;
    Headers headers;
    std::optional<std::string_view> failure;  // none: recorded (or nothing happened)
    std::string_view status_after;
  };
  const std::string ok = receipt();
  const Case cases[] = {
      {"none", 200, {{"content-type", "text/plain"}}, std::nullopt, "unknown"},
      {"recorded", 200, {{"X-Quorrel-Turn-Admission", ok}}, std::nullopt, "admitted"},
      {"on a 400", 400, {{"x-quorrel-turn-admission", ok}}, std::nullopt, "admitted"},
      {"twice, identical",
       200,
       {{"x-quorrel-turn-admission", ok}, {"x-quorrel-turn-admission", ok}},
       "http_admission_header_multiple",
       "poisoned"},
      {"on a 500", 500, {{"x-quorrel-turn-admission", ok}}, "http_admission_header_wrong_status", "poisoned"},
      {"call index 0",
       200,
       {{"x-quorrel-turn-admission", receipt("2025-05-01", "", "1", "0")}},
       "http_admission_header_invalid",
       "poisoned"},
      {"too long",
       200,
       {{"x-quorrel-turn-admission", ok + std::string(kMaxReceiptBytes, ' ')}},
       "http_admission_header_invalid",
       "poisoned"},
      {"not json", 200, {{"x-quorrel-turn-admission", "yes"}}, "http_admission_header_invalid", "poisoned"},
  };
  for (const auto& c : cases) {
    registry().reset();
    fakes::ReportRecorder::get().clear();
    auto ctx = registered();
    inspect_final_http_admission_header(&ctx, c.status, c.headers);
    EXPECT_EQ(commands::get_agent_turn_admission_status("turn-1")["status"], c.status_after) << c.name;
    if (c.failure) {
      EXPECT_EQ(failures(*c.failure), 1u) << c.name;
      EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "turn_admission_protocol_failure"), 1u) << c.name;
    }
  }
  // Without a context nothing happens; a conflicting period is an unrecorded admission.
  inspect_final_http_admission_header(nullptr, 500, Headers{{"x-quorrel-turn-admission", ok}});
  registry().reset();
  auto ctx = registered();
  ASSERT_EQ(ctx.record_denied(denial_of(denial("2025-06-01"))), RecordOutcome::recorded);
  inspect_final_http_admission_header(&ctx, 200, Headers{{"x-quorrel-turn-admission", ok}});
  EXPECT_EQ(failures("http_admission_record"), 1u);
}

TEST_F(Admission, AnUnusableRegistryRefusesEveryOperation) {
  auto ctx = registered();
  registry().fail_next_operation();
  EXPECT_EQ(ctx.record_admitted(period("2025-05-01")), RecordOutcome::not_recorded);  // fails under the lock
  EXPECT_EQ(ctx.transport_snapshot().error(), SnapshotError::registry_unavailable);
  EXPECT_EQ(ctx.record_denied(denial_of(denial())), RecordOutcome::not_recorded);
  ctx.poison();
  EXPECT_EQ(commands::register_agent_turn_admission("turn-2").error()["code"], "registry_unavailable");
  // The turn id is judged first, as the other commands do.
  EXPECT_EQ(commands::register_agent_turn_admission("bad id").error()["code"], "invalid_turn_id");
  EXPECT_EQ(commands::release_pristine_agent_turn_admission("turn-1").error()["code"], "registry_unavailable");
  EXPECT_EQ(commands::release_pristine_agent_turn_admission("bad id").error()["code"], "invalid_turn_id");
  EXPECT_EQ(commands::arm_agent_turn_admission_recovery("turn-1").error()["code"], "registry_unavailable");
  EXPECT_EQ(commands::get_agent_turn_admission_status("turn-1")["status"], "poisoned");
  EXPECT_EQ(commands::get_agent_turn_admission_status("bad id")["status"], "unknown");
  EXPECT_TRUE(commands::take_agent_turn_admission_denial("turn-1").is_null());
  EXPECT_EQ(failures("ipc_registration", "ipc"), 2u);
  EXPECT_EQ(failures("ipc_pristine_release", "ipc"), 2u);
  EXPECT_EQ(failures("ipc_recovery_arm", "ipc"), 1u);
}

TEST(Proof, FormComparisonAndSearch) {
  const std::string text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(AdmissionProof::parse(text));
  EXPECT_FALSE(AdmissionProof::parse(text.substr(1)));
  std::string upper = text;
  upper[10] = 'A';
  EXPECT_FALSE(AdmissionProof::parse(upper));
  auto proof = *AdmissionProof::parse(text);
  EXPECT_TRUE(proof.equals(text));
  EXPECT_FALSE(proof.equals(text.substr(0, 63)));
  EXPECT_FALSE(proof.equals(text.substr(0, 63) + "0"));

  EXPECT_EQ(AdmissionProof::from_headers(Headers{{"X-Quorrel-Turn-Admission-Proof", text}})->text(), text);
  EXPECT_FALSE(AdmissionProof::from_headers(Headers{{kProofHeader.data(), text}, {kProofHeader.data(), text}}));
  EXPECT_FALSE(AdmissionProof::from_headers(Headers{}));

  // "a" is 0x61: as an escape "\u0061", with either case of hex digits.
  std::string escaped = text;
  escaped.replace(10, 1, "\\u0061");
  std::string capital_u = text;
  capital_u.replace(10, 1, "\\U0061");
  std::string two_escapes = text;
  two_escapes.replace(0, 1, "\\u0030");
  two_escapes.replace(two_escapes.size() - 1, 1, "\\u0066");
  struct Case {
    const char* name;
    std::string payload;
    bool found;
  };
  const Case cases[] = {
      {"plain", R"({"proof":")" + text + "\"}", true},
      {"escaped", "xx" + escaped + "yy", true},
      {"escape at both ends", two_escapes, true},
      {"capital U is no escape", capital_u, false},
      {"prefix only", text.substr(0, 63), false},
      {"repeated prefix then proof", "0123" + text, true},
      {"escape of 128 or more",
       [&] {
         std::string s = text;
         s.replace(10, 1, "\\u00e1");
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(proof.occurs_in_payload(c.payload), c.found) << c.name;
  EXPECT_TRUE(byte_slice_contains("abc", ""));
  EXPECT_TRUE(byte_slice_contains("abc", "bc"));
  EXPECT_FALSE(byte_slice_contains("abc", "cd"));
}

TEST(Envelopes, RepeatedFieldsAndShapes) {
  const std::string proof(64, 'a');
  const std::string control =
      R"({"type":"quorrel.turn_admission","turn_admission":)" + receipt() + R"(,"proof":")" + proof + "\"}";
  auto c = AdmissionControlEnvelope::parse(control);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->proof, proof);
  EXPECT_FALSE(AdmissionControlEnvelope::parse(control.substr(0, control.size() - 1) + R"(,"extra":1})"));
  EXPECT_FALSE(
      AdmissionControlEnvelope::parse(R"({"type":"other","turn_admission":)" + receipt() + R"(,"proof":"p"})"));

  auto frame = [&](std::string_view extra, std::string_view error) {
    return fmt::format(R"({{"type":"error","status":409,"error":{},"turn_admission":{},"proof":"{}"{}}})", error,
                       denial(), proof, extra);
  };
  const std::string error_ok = R"({"error_code":"turn_treatment_mismatch","profile":"orvex_high_v1","other":[1]})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"valid", frame(R"(,"ignored":{"a":1,"a":2})", error_ok), std::nullopt},
      {"status twice", frame(R"(,"status":409)", error_ok), "duplicate websocket denial field"},
      {"ignored field twice", frame(R"(,"x":1,"x":2)", error_ok), "duplicate websocket denial field"},
      {"error field twice", frame("", R"({"reason":"unknown_profile","reason":"unknown_profile"})"),
       "duplicate websocket error field"},
      {"ignored error field twice", frame("", R"({"o":1,"o":1})"), "duplicate websocket error field"},
      {"the receipt twice after a repeat in an ignored member",
       frame(R"(,"ignored":{"a":1,"a":2},"turn_admission":)" + denial(), error_ok), "duplicate websocket denial field"},
      {"an error field twice after a repeat in an ignored error member",
       frame("", R"({"o":{"a":1,"a":1},"reason":"unknown_profile","reason":"unknown_profile"})"),
       "duplicate websocket error field"},
      {"a receipt field twice after a repeat in an ignored member",
       fmt::format(
           R"({{"type":"e","status":409,"ignored":{{"a":1,"a":2}},"error":{{}},"turn_admission":{},"proof":"p"}})",
           denial().substr(0, denial().size() - 1) + R"(,"site":"fresh"})"),
       "duplicate field `site`"},
      {"status out of range",
       fmt::format(R"({{"type":"e","status":70000,"error":{{}},"turn_admission":{},"proof":"p"}})", denial()),
       "expected u16"},
  };
  for (const auto& k : cases) {
    auto r = WsDenialEnvelope::parse(k.text);
    if (!k.error) {
      ASSERT_TRUE(r) << k.name << ": " << r.error();
      EXPECT_EQ(r->status, 409);
      EXPECT_EQ(r->error.error_code, "turn_treatment_mismatch");
      EXPECT_EQ(r->error.profile, DenialProfile::orvex_high_v1);
      EXPECT_FALSE(r->error.reason);
      EXPECT_EQ(r->turn_admission.site, AdmissionSite::fresh);
      continue;
    }
    ASSERT_FALSE(r) << k.name;
    EXPECT_NE(r.error().find(*k.error), std::string::npos) << k.name << ": " << r.error();
  }

  auto probe = WsTopLevelProbe::parse(R"({"type":"response.created","nested":{"proof":1,"proof":2}})");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->type, "response.created");
  EXPECT_FALSE(probe->proof);
  EXPECT_EQ(WsTopLevelProbe::parse(R"({"x":1,"x":1})").error(), "duplicate websocket field");
  EXPECT_EQ(WsTopLevelProbe::parse(R"({"nested":{"a":1,"a":2},"proof":"p","proof":"q"})").error(),
            "duplicate websocket field");
}

}  // namespace
}  // namespace app_lib::core::server::turn_admission
