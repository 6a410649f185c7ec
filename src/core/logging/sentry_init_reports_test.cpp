/*
 * Exercises the fact builder, bucket lookup, signal parser and once-only reports. The pure
 * functions are called directly, while the fixture tests start reporting with an in-memory
 * transport, fire captures and compare the parsed events in the order they were sent. The
 * once-only sets last for the whole process and are not reset between tests, so each fixture test
 * needs values that no earlier test in the same run has reported. A new test that reuses a spent
 * value would see no event.
 */
#include "src/core/logging/sentry_init_reports.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "src/core/logging/prompt_facts.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging::sentry_init {
namespace {
using nlohmann::json;

// Stands in for the network by keeping each envelope in memory. The mutex guards the list, so a
// send on one thread cannot collide with a read on another.
class KeepingTransport : public sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(envelope));
  }
  // Sending stores the envelope at once, so nothing is ever pending and the timeout does not
  // matter.
  bool flush(std::chrono::milliseconds) override { return true; }
  // Parses the envelopes anew on each call and returns copies, so a test can go on using them
  // without the lock.
  std::vector<json> events() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& s : sent) out.push_back(fakes::parse_envelope(s)->event());
    return out;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// --- Facts and buckets ------------------------------------------------------------

TEST(ReportFacts, SettersReplaceAndExtendLetsTheOtherWin) {
  ReportFacts a;
  a.tag("k", "one").tag("k", "two").extra("n", std::uint64_t{7}).extra("f", true);
  ReportFacts b;
  b.tag("k", "theirs").tag("other", "x").extra("n", std::uint64_t{9});
  // The key "k" has gone from "one" to "two" within the first object and now becomes "theirs"; "n"
  // goes from 7 to 9. The flag "f" has no counterpart in the other object and stays.
  a.extend(b);
  EXPECT_EQ(a.tags, (std::map<std::string, json>{{"k", "theirs"}, {"other", "x"}}));
  EXPECT_EQ(a.extras, (std::map<std::string, json>{{"f", true}, {"n", 9}}));
}

TEST(Bucket, MemoryLabelsAtTheirBoundaries) {
  // Limits are exclusive: 511 still belongs to the lowest label and 512 starts the next, just as
  // 8191 and 8192 fall on two sides of the last limit.
  const std::pair<std::uint64_t, std::string> cases[] = {{0, "under-512m"}, {511, "under-512m"},  {512, "512m-1g"},
                                                         {2047, "1-2g"},    {4096, "4-8g"},       {8191, "4-8g"},
                                                         {8192, "8g-plus"}, {1u << 30, "8g-plus"}};
  for (const auto& [mb, label] : cases) EXPECT_EQ(prompt_facts::memory_bucket(mb), label) << mb;
  EXPECT_EQ(bucket(0, {}, "dflt"), "dflt");
  // The value 5 is not below the limit 5, so "low" is passed over and 10 is the first limit above
  // it.
  EXPECT_EQ(bucket(5, {{5, "low"}, {10, "mid"}}, "high"), "mid");
}

TEST(PromptFacts, ExitLineTexts) {
  // One byte short of 1 MiB (1048576) gives 0, so the division rounds down instead of to the
  // nearest megabyte.
  EXPECT_EQ(prompt_facts::megabyte_text(1048575), "0");
  EXPECT_EQ(prompt_facts::megabyte_text(3u << 20), "3");
  EXPECT_EQ(prompt_facts::megabyte_text(std::nullopt), "unknown");
  EXPECT_EQ(prompt_facts::number_text(42), "42");
  EXPECT_EQ(prompt_facts::number_text(std::nullopt), "unknown");
  std::map<std::string, json> facts{{"s", "Blender Busy"}, {"n", 3}};
  EXPECT_EQ(prompt_facts::tag_text(facts, "s"), "blender_busy");
  // A fact that exists but holds a number is treated like an absent one; tag text is made from
  // strings alone.
  EXPECT_EQ(prompt_facts::tag_text(facts, "n"), "none");
  EXPECT_EQ(prompt_facts::tag_text(facts, "missing"), "none");
}

// --- Signal parsing ---------------------------------------------------------------------

TEST(RouteInvariantSignal, ParsesObjectsAndArraysAndNamesWhatIsWrong) {
  // The object form uses camel-case keys, unlike the snake-case struct members, and tolerates the
  // unknown fifth key.
  const json ok = {{"methodClass", "turn_start"},
                   {"modelClass", "legacy_trusted"},
                   {"providerClass", "expected"},
                   {"requestKind", "fresh"},
                   {"extra", "ignored"}};
  auto s = parse_route_invariant_signal(ok);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->method_class, "turn_start");
  EXPECT_EQ(s->model_class, "legacy_trusted");
  auto a =
      parse_route_invariant_signal(json::array({"thread_start", "missing", "blank", "trusted_legacy_resume_fallback"}));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->request_kind, "trusted_legacy_resume_fallback");

  json no_kind = ok;
  no_kind.erase("requestKind");
  json other_model = ok;
  other_model["modelClass"] = "other";
  // The error texts are compared in full, so rewording one in the parser breaks this table. The
  // last entry has a number for methodClass and also lacks three fields; the wrong type is
  // reported, not the missing fields.
  const std::pair<json, std::string> bad[] = {
      {no_kind, "missing field `requestKind`"},
      {other_model,
       "unknown variant `other`, expected one of `active`, `legacy_trusted`, `legacy_untrusted`, `missing` or "
       "`unsupported`"},
      {json::array({"thread_start", "active", "blank"}),
       "invalid length 3, expected struct RarurRouteInvariantSignal with 4 elements"},
      {json("x"), "invalid type: string \"x\", expected struct RarurRouteInvariantSignal"},
      {json{{"methodClass", 1}}, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [in, text] : bad) {
    auto r = parse_route_invariant_signal(in);
    ASSERT_FALSE(r) << in.dump();
    EXPECT_EQ(r.error(), text);
  }
}

// --- Captures -------------------------------------------------------------------------------

class Reports : public ::testing::Test {
 protected:
  // Sets up a full scope (user e-mail, log path and breadcrumb) so that the tests can tell a
  // report that drops the scope from one that keeps it. The address must be in the environment
  // before init_sentry reads it, and the scope is filled once reporting is active.
  void SetUp() override {
    env.set("QUORREL_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@127.0.0.1/7").set("HOME", "/home/tester");
    // Reporting may still be on from an earlier test (the shared recorder's).
    shutdown_sentry(std::chrono::milliseconds(100));
    init_sentry("inst-1", SentryInitOptions{.transport = transport});
    ASSERT_TRUE(sentry_active());
    set_user_email("jane@example.com");
    set_app_log_path(tmp / "app-2.2.15.log");
    sentry::add_breadcrumb(sentry::Breadcrumb{.category = "log", .message = "before"});
  }
  // The log path outlives the fixture unless it is reset, and would point into a temporary folder
  // of a finished test.
  void TearDown() override {
    shutdown_sentry(std::chrono::milliseconds(100));
    set_app_log_path({});
  }
  test_support::EnvOverride env;
  test_support::TempDir tmp;
  // Shared, so the fixture can still read the envelopes after handing the transport to
  // init_sentry.
  std::shared_ptr<KeepingTransport> transport = std::make_shared<KeepingTransport>();
};

// Four calls give three events. The second repeats a class within its family and is dropped; the
// third has the same class but another family with its own set; the fourth is a new class in the
// first family.
TEST_F(Reports, RouteDestinationOncePerFamilyAndClass) {
  capture_rarur_route_destination_family(RarurRouteDestinationClass::NonLoopback, kRouteDestinationFamily);
  capture_rarur_route_destination_family(RarurRouteDestinationClass::NonLoopback, kRouteDestinationFamily);
  capture_rarur_route_destination_family(RarurRouteDestinationClass::NonLoopback, kMintRouteDestinationFamily);
  capture_rarur_route_destination_family(RarurRouteDestinationClass::LoopbackExpected, kRouteDestinationFamily);
  auto events = transport->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["message"], "rarur route destination classified");
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["tags"]["destination_class"], "non_loopback");
  EXPECT_EQ(events[0]["fingerprint"], json({"rarur_route_destination_v1", "rarur_route_destination", "non_loopback"}));
  EXPECT_EQ(events[1]["message"], "rarur mint route destination refused");
  EXPECT_EQ(events[1]["tags"]["area"], "rarur_mint_route_destination");
  // The level follows the destination class: loopback_expected is merely informative, whereas
  // non_loopback above is an error.
  EXPECT_EQ(events[2]["level"], "info");
  for (const auto& e : events) {
    EXPECT_FALSE(e.contains("user"));
    // Both a missing breadcrumb list and an empty one count as no breadcrumbs.
    EXPECT_TRUE(!e.contains("breadcrumbs") || e["breadcrumbs"].empty());
  }
  EXPECT_EQ(debug_name(RarurRouteDestinationClass::MultipleProviders), "MultipleProviders");
}

// The second signal differs from the first in all four members and is still dropped, because the
// limit here is one report per run, not one per distinct value.
TEST_F(Reports, RouteInvariantOnlyTheFirstOfTheRun) {
  capture_rarur_route_invariant_rejection({"turn_start", "active", "unexpected", "fresh"});
  capture_rarur_route_invariant_rejection({"thread_start", "missing", "blank", "trusted_legacy_resume_fallback"});
  auto events = transport->events();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e["message"], "rarur route invariant rejected");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["tags"]["provider_class"], "unexpected");
  EXPECT_EQ(e["tags"]["failure_stage"], "pre_transport");
  EXPECT_EQ(e["tags"]["transport_write"], "false");
  EXPECT_FALSE(e.contains("user"));
  EXPECT_TRUE(!e.contains("breadcrumbs") || e["breadcrumbs"].empty());
  // SetUp did set a log path, so the absent tag shows that this report does not point to logs.
  EXPECT_FALSE(e["tags"].contains("diagnostic_logs"));
}

TEST_F(Reports, IntegrityOncePerTripleAndPromotionKeepsTheScope) {
  ExtensionIntegrityEvent pending{.failure = "verify_installed",
                                  .reason = "modified_file",
                                  .action = "quarantine_and_repair",
                                  .marker_state = ExtensionIntegrityMarkerState::valid_but_previous,
                                  .repair_outcome = "pending",
                                  .expected_entry_count = 12,
                                  .observed_entry_count = 11};
  capture_extension_integrity_event(pending);
  capture_extension_integrity_event(pending);
  // Only the repair outcome changes, which is enough to make a new triple and a second event.
  ExtensionIntegrityEvent succeeded = pending;
  succeeded.repair_outcome = "succeeded";
  capture_extension_integrity_event(succeeded);
  // The one event here with promotion details. Its failure "promote" is what lets user and
  // breadcrumbs through, as the checks on the third event show.
  ExtensionIntegrityEvent promote{.failure = "promote",
                                  .reason = "io",
                                  .action = "withhold",
                                  .exact_manifest_proof = true,
                                  .repair_outcome = "failed",
                                  .promotion = PromotionDetails{"access_denied", 3, -5}};
  capture_extension_integrity_event(promote);
  auto events = transport->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["message"], "desktop extension integrity anomaly detected");
  EXPECT_EQ(events[0]["level"], "warning");
  EXPECT_EQ(events[0]["tags"]["marker_state"], "valid_but_previous");
  EXPECT_EQ(events[0]["tags"]["proof"], "none");
  EXPECT_EQ(events[0]["extra"]["expected_entry_count"], 12);
  // Without promotion details the keys are left out altogether instead of being sent empty or as
  // zero.
  EXPECT_FALSE(events[0]["tags"].contains("promotion_error_kind"));
  EXPECT_FALSE(events[0]["extra"].contains("promotion_attempt_count"));
  EXPECT_FALSE(events[0].contains("user"));
  EXPECT_EQ(events[1]["message"], "desktop extension integrity repair succeeded");
  const json& p = events[2];
  EXPECT_EQ(p["message"], "desktop extension integrity failure");
  EXPECT_EQ(p["level"], "error");
  EXPECT_EQ(p["tags"]["promotion_error_kind"], "access_denied");
  EXPECT_EQ(p["extra"]["promotion_attempt_count"], 3);
  EXPECT_EQ(p["tags"]["proof"], "exact_manifest");
  // The install id given to init_sentry and the breadcrumb from SetUp both survive in a promote
  // report.
  EXPECT_EQ(p["user"]["id"], "inst-1");
  EXPECT_FALSE(p["breadcrumbs"].empty());
}

}  // namespace
}  // namespace app_lib::core::logging::sentry_init
