/*
 * Tests crash reporting at three levels: text helpers called directly, whole captures that run
 * from init_sentry to a recorded envelope, and prepare_event_for_send applied to hand-built events
 * without any initialisation. The capture tests work on process-wide state (environment variables,
 * active reporting, user and log path), so the fixture sets the environment first, lets each test
 * initialise when it needs to, and shuts reporting down afterwards. Expected texts are spelled out
 * exactly, so a change to a redaction marker, limit or vocabulary shows up here.
 */
#include "src/core/logging/sentry_init.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fstream>

#include "src/core/logging/sentry.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging::sentry_init {
namespace {
using nlohmann::json;

// Records envelopes in memory under a lock. It returns whole envelopes, not just events, because
// some tests also look at the attachments.
class GuardedRecordingTransport : public sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<fakes::Envelope> envelopes() {
    std::lock_guard lock(mu);
    std::vector<fakes::Envelope> out;
    for (const auto& s : sent) out.push_back(*fakes::parse_envelope(s));
    return out;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// --- Pure helpers --------------------------------------------------------------

TEST(StableTag, NormalisesToTagSafeText) {
  // Runs of unsuitable characters become one underscore, and underscores at the ends are trimmed;
  // text with nothing left becomes "unknown". Underscores already in the input are not merged,
  // hence "a__b" stays while two spaces give one underscore. The literal with the two escaped
  // bytes is split because "BC" would otherwise be read as more hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"Relay Auth/Key!!", "relay_auth_key"},
      {"", "unknown"},
      {"!?*", "unknown"},
      {"__x__", "x"},
      {"\xC3\x84"
       "BC",
       "bc"},
      {"a__b", "a__b"},
      {"a  b", "a_b"},
      {std::string(100, 'q'), std::string(64, 'q')},
      {std::string(63, 'q') + "!z", std::string(63, 'q')},
  };
  // The last case fixes the order of the steps: 63 letters plus "_z" is 65 characters, the cut at
  // 64 leaves a trailing underscore, and trimming after the cut brings it to 63.
  for (const auto& [in, out] : cases) EXPECT_EQ(stable_tag(in), out) << in;
}

TEST(Bounded, CutsOnCharacterBoundary) {
  // The limit applies to the kept text; the marker is added on top, so the result is longer than
  // 1000 bytes.
  EXPECT_EQ(bounded(std::string(5000, 'a'), 1000), std::string(1000, 'a') + "...[truncated]");
  // The two-byte character occupies bytes 999 and 1000, so a cut at 1000 would split it. The cut
  // moves back to 999 and drops the character whole.
  std::string s = std::string(999, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(bounded(s, 1000), std::string(999, 'a') + "...[truncated]");
  EXPECT_EQ(bounded("short", 1000), "short");
}

TEST(ExtraHelpers, RawPayloadKeysAndValueText) {
  for (auto k : {"raw_block_headers_json", "raw_block_page_dump", "raw_network_block_json", "raw_x_dump"}) {
    EXPECT_TRUE(is_raw_payload_extra(k)) << k;
  }
  // A raw key needs a non-empty middle part between "raw_" and "_json" or "_dump". "raw_json" has
  // none, and in "raw__dump" it is empty.
  for (auto k : {"raw_json", "raw__dump", "raw_dump", "block_json", "raw_x_jso"})
    EXPECT_FALSE(is_raw_payload_extra(k)) << k;
  EXPECT_EQ(extra_value_text(json(nullptr)), "null");
  EXPECT_EQ(extra_value_text(json(true)), "true");
  EXPECT_EQ(extra_value_text(json(42)), "42");
  // Strings come out bare, without JSON quotes; other values are written as compact JSON.
  EXPECT_EQ(extra_value_text(json("s")), "s");
  EXPECT_EQ(extra_value_text(json{{"a", 1}}), "{\"a\":1}");
}

// Builds a three-part token around the payload, with fixed text for the first and last parts, so
// that only the middle part varies between cases.
std::string jwt_with_payload(const std::string& payload, bool padded = false) {
  // The size is computed for the padded variant and includes the terminating zero, so it is large
  // enough for the unpadded variant too.
  std::string out(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_URLSAFE), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                    padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts the string at the terminating zero, which would otherwise end up inside the token.
  out.resize(std::strlen(out.c_str()));
  return "eyJhbGciOiJIUzI1NiJ9." + out + ".sig";
}

TEST(EmailFromJwt, ReadsTrimmedLowerCaseClaim) {
  EXPECT_EQ(email_from_jwt(jwt_with_payload(R"({"email":"  Jane.Doe@Example.COM "})")), "jane.doe@example.com");
  // The escape stands for a capital O with umlaut, and the expected bytes are its lower-case form
  // in UTF-8: lower-casing is not limited to ASCII.
  EXPECT_EQ(email_from_jwt(jwt_with_payload(R"({"email":"J\u00d6RG@x.de"})")), "j\xC3\xB6rg@x.de");
  EXPECT_FALSE(email_from_jwt(jwt_with_payload(R"({"email":7})")).has_value());
  // An address that is empty after trimming counts as no address.
  EXPECT_FALSE(email_from_jwt(jwt_with_payload(R"({"email":"  "})")).has_value());
  EXPECT_FALSE(email_from_jwt("no-dots").has_value());
  // Here the middle part is not valid base64; in the next check it decodes, but not to JSON. Both
  // end in an empty result instead of an exception.
  EXPECT_FALSE(email_from_jwt("a.!!!.c").has_value());
  EXPECT_FALSE(email_from_jwt(jwt_with_payload("not json")).has_value());
  // Two segments, padding characters on the second.
  std::string padded = jwt_with_payload(R"({"email":"ab@cd.io"})", true);
  // Dropping the last part leaves just two, which is still accepted. The payload has 20 bytes, two
  // more than a multiple of three, so its encoding ends in one padding character and really tests
  // that path.
  padded = padded.substr(0, padded.rfind('.'));
  EXPECT_EQ(email_from_jwt(padded), "ab@cd.io");
}

TEST(Settings, DsnAndEnvironmentFromTheEnvironment) {
  test_support::EnvOverride env;
  // Values made only of spaces count as unset: there is no address, and the environment falls back
  // to its default.
  env.set("QUORREL_SENTRY_DSN", "   ").set("QUORREL_SENTRY_ENVIRONMENT", "  ");
  EXPECT_FALSE(resolve_dsn().has_value());  // no built-in address in this build
  EXPECT_EQ(sentry_environment(), "production");
  // Surrounding spaces are trimmed from an address before it is used.
  env.set("QUORREL_SENTRY_DSN", " https://k@h/1 ").set("QUORREL_SENTRY_ENVIRONMENT", "staging");
  EXPECT_EQ(resolve_dsn(), "https://k@h/1");
  EXPECT_EQ(sentry_environment(), "staging");
  EXPECT_EQ(sentry_release(), "quorrel@2.2.15");
}

// --- Initialised crash reporting ---------------------------------------------

class Capture : public ::testing::Test {
 protected:
  // Prepares the environment but does not initialise, because some tests need to see reporting
  // while it is off or change the address first. Unsetting the environment name makes the
  // "production" default apply.
  void SetUp() override {
    env.set("QUORREL_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@127.0.0.1/7")
        .set("HOME", "/home/tester")
        .set("QUORREL_SENTRY_ENVIRONMENT", std::nullopt);
  }
  // Runs before the members are destroyed, so the log path is cleared while the temporary folder
  // still exists.
  void TearDown() override {
    shutdown_sentry(std::chrono::milliseconds(100));
    set_app_log_path({});
  }
  // Passing std::nullopt starts reporting without an install id. The manifest text is the source
  // of the rarur_version tag. A failed assertion in this helper ends the helper only, not the
  // calling test.
  void init(std::optional<std::string> id = "inst-1") {
    init_sentry(id, SentryInitOptions{.transport = transport, .rarur_manifest = R"({"version":"0.9.1"})"});
    ASSERT_TRUE(sentry_active());
  }
  // A wrong envelope count fails the test but does not stop it, so the empty case returns a null
  // value instead of reading the last element of an empty list.
  json only_event() {
    auto envs = transport->envelopes();
    EXPECT_EQ(envs.size(), 1u);
    return envs.empty() ? json() : envs.back().event();
  }

  test_support::EnvOverride env;
  test_support::TempDir tmp;
  std::shared_ptr<GuardedRecordingTransport> transport = std::make_shared<GuardedRecordingTransport>();
};

// Captures and user changes before initialisation do nothing, and initialising without an address
// leaves reporting off, so the second capture is dropped as well.
TEST_F(Capture, NothingBeforeInitialisationOrWithoutAddress) {
  capture_handled_error("a", "b", "c");
  set_user_email("x@y.io");
  env.set("QUORREL_SENTRY_DSN", std::nullopt);
  init_sentry("id", SentryInitOptions{.transport = transport});
  EXPECT_FALSE(sentry_active());
  capture_handled_error("a", "b", "c");
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(Capture, InvalidAddressLeavesReportingOff) {
  // Unlike a blank address this one is present but cannot be parsed; initialisation must cope with
  // it and stay inactive.
  env.set("QUORREL_SENTRY_DSN", "not-a-dsn");
  init_sentry("id", SentryInitOptions{.transport = transport});
  EXPECT_FALSE(sentry_active());
}

TEST_F(Capture, HandledWarningShape) {
  init();
  capture_handled_warning("telemetry_upload", "storage_log_upload_failed", std::string(5000, 'd'));
  json e = only_event();
  EXPECT_EQ(e["message"], "handled warning: telemetry_upload.storage_log_upload_failed");
  EXPECT_EQ(e["level"], "warning");
  EXPECT_EQ(e["fingerprint"], json({"handled", "telemetry_upload", "storage_log_upload_failed"}));
  // Tag values are text, so the flag is the string "true" and not a JSON boolean.
  EXPECT_EQ(e["tags"]["handled"], "true");
  EXPECT_EQ(e["tags"]["area"], "telemetry_upload");
  EXPECT_EQ(e["tags"]["failure"], "storage_log_upload_failed");
  EXPECT_EQ(e["tags"]["runtime"], "asio");
  EXPECT_EQ(e["tags"]["rarur_version"], "0.9.1");
  // The allocator depends on the build, so either name passes.
  EXPECT_TRUE(e["tags"]["allocator"] == "system" || e["tags"]["allocator"] == "rpmalloc");
  EXPECT_TRUE(e["tags"].contains("allocator_source"));
  EXPECT_EQ(e["extra"]["detail"], std::string(1000, 'd') + "...[truncated]");
  EXPECT_EQ(e["user"], json({{"id", "inst-1"}}));
  EXPECT_EQ(e["release"], "quorrel@2.2.15");
  EXPECT_EQ(e["environment"], "production");
  EXPECT_FALSE(e.contains("server_name"));
}

TEST_F(Capture, ContextMapsAreNormalisedScrubbedAndBounded) {
  init();
  // Keys and values are both normalised: "Kind Of" becomes kind_of, and the object is first
  // written as {"a":"b"}, whose punctuation then shrinks to a_b. The caller's "area" replaces the
  // one derived from the first argument.
  JsonMap tags{{"Kind Of", json(42)}, {"obj", json{{"a", "b"}}}, {"area", json("override")}};
  // The key "!!!" normalises to "unknown" and its entry is dropped. The "detail" entry wins over
  // the detail text passed in the same call.
  JsonMap extras{{"!!!", json("dropped")},
                 {"path", json("/home/bob/secret sk-abc")},
                 {"raw_network_block_json", json(std::string(20000, 'x') + " /home/bob/x a@bb.io")},
                 {"detail", json("replaced")}};
  capture_handled_error_with_context("Network", "Probe Failed", "at /Users/alice/x mail a@bb.io", &tags, &extras);
  json e = only_event();
  EXPECT_EQ(e["message"], "handled error: network.probe_failed");
  EXPECT_EQ(e["tags"]["kind_of"], "42");
  EXPECT_EQ(e["tags"]["obj"], "a_b");
  EXPECT_EQ(e["tags"]["area"], "override");
  EXPECT_FALSE(e["extra"].contains("unknown"));
  EXPECT_EQ(e["extra"]["path"], "[home]/secret [REDACTED:openai-legacy]");
  EXPECT_EQ(e["extra"]["detail"], "replaced");
  std::string raw = e["extra"]["raw_network_block_json"];
  // The marker is 14 characters long, so a cut raw payload has 16384 + 14 of them. The 20000
  // filler characters push the path and the address beyond the cut, which is why a short payload
  // is sent next.
  EXPECT_EQ(raw.size(), 16384u + 14u);
  EXPECT_TRUE(raw.ends_with("...[truncated]"));
  // In raw payloads e-mail addresses are redacted but home paths stay as they are, the opposite of
  // what nested values in ordinary extras get.
  JsonMap raw_only{{"raw_network_block_json", json("/home/bob/x a@bb.io")}};
  capture_handled_error_with_context("n", "c", std::nullopt, nullptr, &raw_only);
  EXPECT_EQ(transport->envelopes().back().event()["extra"]["raw_network_block_json"], "/home/bob/x [REDACTED:email]");
}

// Fills the scope with a user, a log path and a breadcrumb first, so that their absence proves
// they were held back. Tags that come from the call itself, such as the area, remain.
TEST_F(Capture, PrivacyMinimalCarriesNoScope) {
  init();
  set_user_email("jane@example.com");
  set_app_log_path(tmp / "logs" / "app-2.2.15.log");
  sentry::add_breadcrumb(sentry::Breadcrumb{.category = "log", .message = "before"});
  capture_handled_error_with_context_privacy_minimal("a", "b", std::nullopt, nullptr, nullptr);
  json e = only_event();
  EXPECT_FALSE(e.contains("user"));
  EXPECT_FALSE(e.contains("breadcrumbs"));
  EXPECT_FALSE(e["tags"].contains("runtime"));
  EXPECT_FALSE(e["tags"].contains("diagnostic_logs"));
  EXPECT_EQ(e["tags"]["area"], "a");
}

TEST_F(Capture, SignedInUserGetsTheKeysTheirLogsAreStoredUnder) {
  init();
  set_user_email("jane+logs@example.com");
  // No file is created at this path. For a signed-in user the storage keys are derived from the
  // file name and the e-mail address, without needing the log to exist.
  set_app_log_path(tmp / "logs" / "app-2.2.15.log");
  capture_handled_error("a", "b", std::nullopt);
  auto envs = transport->envelopes();
  json e = envs.at(0).event();
  EXPECT_TRUE(envs[0].attachments().empty());
  EXPECT_EQ(e["tags"]["diagnostic_logs"], "storage");
  EXPECT_EQ(e["extra"]["storage_log_bucket"], "user-logs");
  // The first three keys reuse the log's base name "app-2.2.15", while the last two carry only the
  // version.
  EXPECT_EQ(e["extra"]["storage_log_objects"],
            json({"user-logs/jane+logs@example.com/app-2.2.15.log",
                  "user-logs/jane+logs@example.com/app-2.2.15.openai-sdk.log",
                  "user-logs/jane+logs@example.com/app-2.2.15.blender-extension.log",
                  "user-logs/jane+logs@example.com/2.2.15.rarur-rollout.jsonl",
                  "user-logs/jane+logs@example.com/2.2.15.thread-map-corrupt.json"}));
  EXPECT_EQ(e["user"], json({{"email", "jane+logs@example.com"}, {"id", "inst-1"}}));
  // Clearing the user removes the e-mail address but leaves the install id from initialisation in
  // place.
  set_scope_user(std::nullopt);
  capture_handled_error("a", "b", std::nullopt);
  EXPECT_EQ(transport->envelopes().back().event()["user"], json({{"id", "inst-1"}}));
}

// Neither install id nor e-mail address is set, so there is no place in storage to refer to and
// the end of the log travels with the event instead.
TEST_F(Capture, WithoutUserTheRedactedLogTailIsAttached) {
  init(std::nullopt);
  std::filesystem::create_directories(tmp / "logs");
  std::string log = "cut line\n";
  while (log.size() < 140000) log += "line with a@bb.io and /home/bob/x and sk-secret\n";
  std::ofstream(tmp / "logs" / "app-2.2.15.log") << log;
  set_app_log_path(tmp / "logs" / "app-2.2.15.log");
  capture_handled_error("a", "b", std::nullopt);
  auto envs = transport->envelopes();
  ASSERT_EQ(envs.at(0).attachments().size(), 1u);
  auto att = envs[0].attachments()[0];
  EXPECT_EQ(att.header["filename"], "app-2.2.15.log");
  EXPECT_EQ(att.header["content_type"], "text/plain");
  // The limit of 128 KiB holds after redaction. That matters because redacting lengthens the text
  // here: each 48-byte line grows to 69 bytes.
  EXPECT_LE(att.payload.size(), 131072u);
  // The tail begins on a whole line; a line cut at the front could hold half a secret that no
  // pattern recognises.
  EXPECT_TRUE(att.payload.starts_with("line with [REDACTED:email] and [home]/x and [REDACTED:openai-legacy]\n"));
  EXPECT_EQ(att.payload.find("a@bb.io"), std::string::npos);
  json e = envs[0].event();
  EXPECT_EQ(e["tags"]["diagnostic_logs"], "attached");
  EXPECT_EQ(e["extra"]["diagnostic_log_files"], "app-2.2.15.log");
  EXPECT_FALSE(e.contains("user"));  // no install id, no e-mail
}

// An unreadable log must not cost the event: it is still sent, just without the tag that announces
// a log.
TEST_F(Capture, MissingLogMeansNoAttachment) {
  init();
  set_app_log_path(tmp / "nope.log");
  capture_handled_warning("a", "b", std::nullopt);
  EXPECT_FALSE(only_event()["tags"].contains("diagnostic_logs"));
}

TEST_F(Capture, OwnHomeFolderIsScrubbedFromEveryEvent) {
  init();
  sentry::Event ev;
  // The upper-case spelling shows that home folders are matched regardless of case.
  ev.message = "failed at /HOME/tester/project";
  ev.exceptions.push_back(json{{"type", "E"}, {"value", "open /home/tester/x"}});
  // Goes through the general capture call instead of the helpers for handled errors, so the
  // scrubbing must apply to events from other callers too.
  sentry::capture_event(ev);
  json e = only_event();
  EXPECT_EQ(e["message"], "failed at [home]/project");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "open [home]/x");
  EXPECT_EQ(e["tags"]["home_scrubbed"], "true");
}

// --- Event preparation ---------------------------------------------------------

sentry::Event diagnostic_event(std::map<std::string, std::string> tags) {
  // Builds an event overloaded with user, breadcrumb, host name and unlisted tags, so that each
  // test can see what its schema lets through. The caller's tags decide which schema applies.
  sentry::Event e;
  e.event_id = "abc";
  e.release = "quorrel@1";
  e.level = sentry::Level::Warning;
  e.message = "original /home/bob";
  e.user = sentry::User{.id = "i", .email = "a@b.io"};
  e.breadcrumbs.push_back(sentry::Breadcrumb{.message = "crumb"});
  e.server_name = "host";
  e.tags = std::move(tags);
  e.tags["allocator"] = "system";
  e.tags["secret"] = "x";
  // The value 70000 does not fit a 16-bit count, whereas 65535 on the next line is the largest
  // that does. The integrity test below keeps only the latter.
  e.extra["expected_entry_count"] = 70000;
  e.extra["observed_entry_count"] = 65535;
  e.extra["promotion_attempt_count"] = "12";
  e.extra["promotion_os_error_code"] = -1;
  return e;
}

TEST(PrepareEvent, RouteInvariantKeepsOnlyTheVocabulary) {
  // The model class is outside the vocabulary, so its tag is left out instead of being replaced.
  // The method class is known and stays, and the fixed tags are added even though the input lacks
  // them.
  auto out = prepare_event_for_send(diagnostic_event({{"diagnostic_schema", "rarur_route_invariant_v1"},
                                                      {"model_class", "gpt-secret"},
                                                      {"method_class", "turn_start"}}));
  EXPECT_EQ(out.tags, (TagMap{{"allocator", "system"},
                              {"area", "rarur_route_invariant"},
                              {"diagnostic_schema", "rarur_route_invariant_v1"},
                              {"failure", "rejected"},
                              {"failure_stage", "pre_transport"},
                              {"handled", "true"},
                              {"method_class", "turn_start"},
                              {"transport_write", "false"}}));
  // The input was a warning; this schema sets its own level and message whatever the event brought
  // along.
  EXPECT_EQ(out.level, sentry::Level::Error);
  EXPECT_EQ(out.message, "rarur route invariant rejected");
  EXPECT_FALSE(out.user.has_value());
  EXPECT_TRUE(out.breadcrumbs.empty());
  EXPECT_TRUE(out.extra.empty());
  // The event id and release pass through, unlike the host name.
  EXPECT_EQ(out.event_id, "abc");
  EXPECT_EQ(out.release, "quorrel@1");
  EXPECT_FALSE(out.server_name.has_value());
}

TEST(PrepareEvent, IntegrityReportMessagesCountsAndFingerprint) {
  auto in = diagnostic_event({{"diagnostic_schema", "desktop_extension_integrity_v1"},
                              {"repair_outcome", "succeeded"},
                              {"failure", "unpack"},
                              {"reason", "io"},
                              {"exe_kind", "somewhere"}});
  auto out = prepare_event_for_send(in);
  EXPECT_EQ(out.level, sentry::Level::Warning);
  EXPECT_EQ(out.message, "desktop extension integrity repair succeeded");
  // The fingerprint is made of schema, area, failure, reason and repair outcome, so reports that
  // agree in these are grouped together.
  EXPECT_EQ(out.fingerprint, (std::vector<std::string>{"desktop_extension_integrity_v1", "desktop_extension_integrity",
                                                       "unpack", "io", "succeeded"}));
  EXPECT_EQ(out.extra, (JsonMap{{"observed_entry_count", 65535}}));
  EXPECT_FALSE(out.tags.contains("exe_kind"));
  EXPECT_EQ(out.tags["package"], "rarur_agent");
  in.tags.erase("reason");
  // With one part missing the fingerprint is empty, not shortened, so incomplete reports do not
  // form groups of their own.
  EXPECT_TRUE(prepare_event_for_send(in).fingerprint.empty());
  in.tags.erase("repair_outcome");
  auto no_outcome = prepare_event_for_send(in);
  // The message is chosen by the repair outcome; without one there is none, and the original text
  // is not let through either.
  EXPECT_FALSE(no_outcome.message.has_value());
  EXPECT_EQ(no_outcome.level, sentry::Level::Warning);
}

// A promote failure leaves the strict vocabulary path and gets the general scrubbing: user,
// breadcrumb and original message stay, with home paths replaced.
TEST(PrepareEvent, IntegrityPromoteIsScrubbedWhole) {
  auto out = prepare_event_for_send(
      diagnostic_event({{"diagnostic_schema", "desktop_extension_integrity_v1"}, {"failure", "promote"}}));
  EXPECT_TRUE(out.user.has_value());
  EXPECT_EQ(out.breadcrumbs.size(), 1u);
  EXPECT_EQ(out.message, "original [home]");
  EXPECT_EQ(out.tags["home_scrubbed"], "true");
}

TEST(PrepareEvent, RouteDestinationFamilies) {
  // Without a destination class the fingerprint falls back to "unparseable" and the level to
  // error, but no tag is invented for it.
  auto out = prepare_event_for_send(diagnostic_event({{"diagnostic_schema", "rarur_route_destination_v1"}}));
  EXPECT_EQ(out.level, sentry::Level::Error);
  EXPECT_EQ(out.fingerprint,
            (std::vector<std::string>{"rarur_route_destination_v1", "rarur_route_destination", "unparseable"}));
  EXPECT_FALSE(out.tags.contains("destination_class"));
  EXPECT_EQ(out.message, "rarur route destination classified");
  out = prepare_event_for_send(diagnostic_event(
      {{"diagnostic_schema", "rarur_mint_route_destination_v1"}, {"destination_class", "loopback_expected"}}));
  EXPECT_EQ(out.level, sentry::Level::Info);
  EXPECT_EQ(out.tags["destination_class"], "loopback_expected");
  EXPECT_EQ(out.message, "rarur mint route destination refused");
}

TEST(PrepareEvent, GeneralScrubOfEveryText) {
  // Most texts hold both a home path and an e-mail address, because the fields differ in which of
  // the two gets replaced.
  sentry::Event e;
  e.message = "mail a@bb.io token sk-x";
  e.logentry = sentry::LogEntry{"at /home/bob/x a@bb.io", {json("/Users/carol/y")}};
  e.culprit = "/home/bob/c";
  e.fingerprint = {"/home/bob/f"};
  e.tags["t"] = "/home/bob/t a@bb.io";
  e.extra["s"] = "/home/bob/s a@bb.io";
  e.extra["o"] = json{{"k", "/home/bob/o a@bb.io"}};
  e.extra["raw_page_dump"] = json{{"k", "/home/bob/r a@bb.io"}};
  e.breadcrumbs.push_back(
      sentry::Breadcrumb{.message = "/home/bob/b a@bb.io", .data = json{{"v", json{{"p", "/home/bob/d a@bb.io"}}}}});
  e.contexts["os"] = json{{"type", "os"}, {"name", "/home/bob/os"}};
  e.contexts["custom"] = json{{"path", "/home/bob/ctx"}};
  e.stacktrace =
      json{{"frames", json::array({json{{"abs_path", "/home/bob/a.cpp"}, {"vars", json{{"v", "/home/bob/v"}}}}})}};
  e.request = json{{"url", "http://h.io/home/bob/x"}, {"method", "GET"}};
  e.debug_meta = json{{"images", json::array({json{{"type", "elf"}, {"code_file", "/home/bob/lib.so"}}})}};
  e.user = sentry::User{.email = "keep@me.io"};
  auto out = prepare_event_for_send(e);
  EXPECT_EQ(out.message, "mail [REDACTED:email] token [REDACTED:openai-legacy]");
  EXPECT_EQ(out.logentry->message, "at [home]/x a@bb.io");  // home paths only
  EXPECT_EQ(out.logentry->params[0], "[home]/y");
  EXPECT_EQ(out.culprit, "[home]/c");
  EXPECT_EQ(out.fingerprint[0], "[home]/f");
  EXPECT_EQ(out.tags["t"], "[home]/t [REDACTED:email]");
  EXPECT_EQ(out.extra["s"], "[home]/s [REDACTED:email]");
  // Strings nested in an object lose only home paths, while the plain string extra above loses
  // e-mail addresses too.
  EXPECT_EQ(out.extra["o"]["k"], "[home]/o a@bb.io");
  EXPECT_EQ(out.extra["raw_page_dump"]["k"], "/home/bob/r [REDACTED:email]");
  EXPECT_EQ(out.breadcrumbs[0].message, "[home]/b [REDACTED:email]");
  EXPECT_EQ(out.breadcrumbs[0].data["v"]["p"], "[home]/d a@bb.io");
  // The standard "os" context is left alone; only the custom one is scrubbed.
  EXPECT_EQ(out.contexts["os"]["name"], "/home/bob/os");
  EXPECT_EQ(out.contexts["custom"]["path"], "[home]/ctx");
  EXPECT_EQ((*out.stacktrace)["frames"][0]["abs_path"], "[home]/a.cpp");
  EXPECT_EQ((*out.stacktrace)["frames"][0]["vars"]["v"], "[home]/v");
  EXPECT_EQ((*out.request)["url"], "http://h.io/home/bob/x");  // follows a letter: not a home path
  EXPECT_EQ((*out.debug_meta)["images"][0]["code_file"], "[home]/lib.so");
  // The user's own address is deliberate content of the event, so the e-mail redaction does not
  // reach it.
  EXPECT_EQ(out.user->email, "keep@me.io");
  EXPECT_EQ(out.tags["home_scrubbed"], "true");

  sentry::Event plain;
  plain.message = "nothing private";
  plain.request = json{{"url", "http://h.io/x?p=/home/bob/y"}};
  auto p = prepare_event_for_send(plain);
  // After an equals sign the path does count as a home path, unlike after the letter that ends a
  // host name.
  EXPECT_EQ((*p.request)["url"], "http://h.io/x?p=[home]/y");
  plain.request = json{{"url", "file:///home/bob/x"}};  // scrubbed into a host that no longer parses
  p = prepare_event_for_send(plain);
  EXPECT_FALSE(p.request->contains("url"));
  sentry::Event clean;
  clean.message = "clean";
  // The tag marks events in which a home path was replaced, so it must be absent when nothing
  // changed.
  EXPECT_FALSE(prepare_event_for_send(clean).tags.contains("home_scrubbed"));
}

}  // namespace
}  // namespace app_lib::core::logging::sentry_init
