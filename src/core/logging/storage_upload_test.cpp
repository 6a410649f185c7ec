/*
 * Exercises the storage upload at two levels. The plain tests call the pure helpers directly:
 * reason cleaning, throttling, redaction, address building and the expired-token check. The
 * fixture tests write logs into a temporary folder, script the fake service's answers, run an
 * upload and then compare the requests received, the log lines and the captured crash reports.
 * Answers have to be scripted before the upload starts. An upload that must pause or be held is
 * spawned instead of run to its end, because the test itself has to move the clock or release the
 * answer.
 */
#include "src/core/logging/storage_upload.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/test_uploads.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging::storage_upload {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using upload_test::UploadFixture;

// Builds a three-part token in which only the middle part, the encoded claims, depends on the
// argument. The first and last parts are fixed text, so the e-mail claim is the one thing a test
// varies.
std::string jwt_with_email(std::string_view email) {
  const std::string payload = nlohmann::json{{"email", email}, {"sub", "u1"}}.dump();
  // sodium's length macro counts the terminating NUL as well: 3 payload bytes need 4 characters,
  // and the macro gives 5.
  std::string encoded(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                    payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts the NUL and anything after it; left in, it would sit between the claims and the last dot
  // and spoil the token.
  encoded.resize(std::strlen(encoded.c_str()));
  return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2ln";
}

TEST(StorageUploadReason, SanitisedToLettersDigitsUnderscoreAndDash) {
  // Disallowed characters are dropped, not replaced, so the space in the first case leaves no gap.
  // When nothing remains the reason becomes "webview", 40 letters are cut to 32, and both bytes of
  // a non-ASCII letter go.
  const std::pair<std::string, std::string> cases[] = {
      {"crash report!", "crashreport"}, {"?!. ,", "webview"},       {std::string(40, 'q'), std::string(32, 'q')},
      {"app_close", "app_close"},       {"a-b_c\xc3\xa9", "a-b_c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_reason(in), out) << in;
}

TEST(StorageUploadThrottle, FortyFiveWholeSecondsUnlessForced) {
  const auto t0 = platform::async::TimePoint{} + 1000s;
  struct Case {
    std::optional<platform::async::TimePoint> last;
    platform::async::TimePoint now;
    bool force;
    bool go;
  };
  // The limit is inclusive: 44.999 s after the last upload is refused and 45 s is let through. No
  // earlier upload means go, force wins at 30 s, and a last instant 10 s ahead of now still counts
  // as too recent.
  const Case cases[] = {
      {std::nullopt, t0, false, true},   {t0, t0 + 30s, false, false}, {t0, t0 + 30s, true, true},
      {t0, t0 + 44'999ms, false, false}, {t0, t0 + 45s, false, true},  {t0 + 10s, t0, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(throttle_decision(c.last, c.now, c.force), c.go);
}

TEST(StorageUploadText, RedactedCutTo160CharactersOnOneLine) {
  std::string html = "<html>\r\n<body>write to jane@example.com</body>\n";
  // Takes the text well past 160 characters, while the address stands near the start, so its whole
  // marker fits inside the cut.
  html += std::string(400, 'h');
  const std::string out = redact_and_truncate(html);
  EXPECT_EQ(utf8::char_count(out), 160u);
  EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(out.find("[REDACTED:email]"), std::string::npos);
  // Two spaces here show that CR and LF are each replaced by one space, not removed or merged.
  EXPECT_TRUE(out.starts_with("<html>  <body>"));
}

TEST(StorageUploadText, PlusSignEncodedOnlyInTheUrl) {
  // The base ends in a slash and the result still has just one there. In the address "+" becomes
  // %2B and "@" becomes %40, while the object key below keeps both as they are.
  EXPECT_EQ(object_url("https://x.example/", "a+b@ex.com", "app-1.log"),
            "https://x.example/storage/v1/object/user-logs/a%2Bb%40ex.com/app-1.log");
  EXPECT_EQ(storage_log_object_keys("a+b@ex.com", {"app-1.log"})[0], "user-logs/a+b@ex.com/app-1.log");
}

TEST(StorageUploadText, ExpiredTokenBodyIsRecognisedExactly) {
  EXPECT_TRUE(is_expired_token_body(R"({"statusCode":"403","message":"\"exp\" claim timestamp check failed"})"));
  // Differs from the accepted body only in the type of statusCode: the number 403 does not match,
  // the string "403" does.
  EXPECT_FALSE(is_expired_token_body(R"({"statusCode":403,"message":"\"exp\" claim timestamp check failed"})"));
  EXPECT_FALSE(is_expired_token_body(R"({"statusCode":"403","message":"other"})"));
  // A body that is not JSON has to give false, not an exception, since an error page can be
  // anything.
  EXPECT_FALSE(is_expired_token_body("not json"));
}

// Supplies the upload with this fixture's folder and token through callbacks, so a test can change
// the token between two uploads and the next one sees it.
class StorageUpload : public UploadFixture {
 protected:
  static constexpr std::string_view kVersion = "2.3.0";
  static constexpr std::string_view kObjects = "/storage/v1/object/user-logs/a%2Bb%40example.com/";

  // The callbacks capture the fixture itself, so a test that spawns an upload has to see it finish
  // before the fixture goes away.
  UploadSource source() {
    UploadSource s;
    s.data_folder = [this] { return data; };
    s.session_token = [this] { return token; };
    return s;
  }
  // Blocks until the upload has ended. It suits only runs that need no clock movement or release
  // from the test while they are under way.
  void upload(std::string reason, bool force) {
    run(upload_version_log_with(source(), std::string(kVersion), std::move(reason), force));
  }
  std::filesystem::path app_log() { return data / "logs" / "app-2.3.0.log"; }
  std::vector<std::string> sent_names() {
    std::vector<std::string> out;
    for (const auto& r : service.requests_to(std::string(kObjects))) out.push_back(r.target.substr(kObjects.size()));
    // Sorted so that comparisons do not depend on the order in which the requests reached the
    // service.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> debug_lines() { return logger().lines(kLogTarget, log::Level::debug); }
  // Five files: the app log, the SDK log, the Blender extension log, a rollout and a thread map.
  void write_five() {
    write(app_log(), "app\n");
    write(data / "logs" / "openai-sdk.log", "sdk\n");
    // This log lives under the state home, which the fixture's environment points into the
    // temporary folder, and not under the data folder.
    write(tmp / "state" / "Quorrel" / "logs" / "blender-extension.log", "ext\n");
    write(data / "rarur-app-server" / "a" / "b" / "sessions" / "2026" / "01" / "02" / "rollout-1.jsonl",
          "{\"type\":\"x\"}\n");
    // Stored under another name: the upload sends it as 2.3.0.thread-map-corrupt.json.
    write(data / "rarur-app-server" / "thread-map.v3.json.corrupt-1-2", "{}");
  }

  // The padding and capitals are deliberate input, so every request path also checks how the
  // address is normalised. An empty optional stands for nobody signed in.
  std::optional<std::string> token = jwt_with_email(" A+B@Example.com ");
};

TEST_F(StorageUpload, ForcedUploadSendsEveryFileWithTheSessionHeaders) {
  write(app_log(), "contact jane@example.com at /home/jane\n");
  write(data / "logs" / "openai-sdk.log", "sdk\n");
  upload("startup", true);
  // Both object names carry the version, so openai-sdk.log is stored as app-2.3.0.openai-sdk.log.
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"app-2.3.0.log", "app-2.3.0.openai-sdk.log"}));
  auto r = service.requests_to(std::string(kObjects) + "app-2.3.0.log").at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers["apikey"], "anon-key");
  EXPECT_EQ(r.headers["authorization"], "Bearer " + *token);
  EXPECT_EQ(r.headers["x-upsert"], "true");
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_EQ(r.body, "contact [REDACTED:email] at /home/jane\n") << "home paths stay in stored logs";
  EXPECT_EQ(logger().lines(kLogTarget, log::Level::info, "[logging] storage log uploaded (startup, app-2.3.0.log, "),
            std::vector<std::string>{"[logging] storage log uploaded (startup, app-2.3.0.log, 200 OK)"});
}

// Both uploads are forced, so the throttle cannot be what stops them. Without a token the upload
// ends silently; with a token that lacks the claim it leaves one debug line.
TEST_F(StorageUpload, NotSignedInOrNoEmailSendsNothing) {
  write(app_log(), "x\n");
  token.reset();
  upload("startup", true);
  EXPECT_TRUE(debug_lines().empty());
  token = "eyJhbGciOiJIUzI1NiJ9.e30.c2ln";  // no e-mail claim
  upload("startup", true);
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"[logging] storage upload skipped (startup): no email claim"});
  EXPECT_TRUE(service.requests().empty());
}

// The app log decides for the whole set: without it the readable SDK log is not sent either.
TEST_F(StorageUpload, MissingAppLogSendsNothingEvenWithOtherLogs) {
  write(data / "logs" / "openai-sdk.log", "sdk\n");
  upload("startup", true);
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"[logging] storage upload skipped (startup): app log unreadable"});
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(StorageUpload, UnchangedFilesAreSkippedAndAGrownOneIsSent) {
  write(app_log(), "one\n");
  write(data / "logs" / "openai-sdk.log", "sdk\n");
  upload("startup", false);
  ASSERT_EQ(service.requests().size(), 2u);
  // 60 s is beyond the 45 s throttle, so only the comparison with the remembered uploads can stop
  // the next run.
  clock.advance(60s);
  upload("webview", false);
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"[logging] storage upload skipped (webview): logs unchanged"});
  EXPECT_EQ(service.requests().size(), 2u);
  // One added byte is enough to make the app log count as changed; the SDK log stays as it was and
  // must not be sent again.
  std::ofstream(app_log(), std::ios::app) << "!";
  clock.advance(60s);
  upload("webview", false);
  ASSERT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(service.requests()[2].target, std::string(kObjects) + "app-2.3.0.log");
}

TEST_F(StorageUpload, ThrottleStopsANonForcedUploadSilently) {
  write(app_log(), "one\n");
  upload("startup", false);
  ASSERT_EQ(service.requests().size(), 1u);
  clock.advance(30s);
  // The file has grown, so the missing request can only be due to the throttle, 30 s being less
  // than 45 s.
  std::ofstream(app_log(), std::ios::app) << "more\n";
  upload("webview", false);
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(debug_lines().empty());
  // Passes at the same instant at which the unforced upload was refused.
  upload("app_close", true);
  EXPECT_EQ(service.requests().size(), 2u);
}

// Keeps the first upload open on a held answer, then starts one unforced and one forced upload
// against it. The unforced one gives up at once with a debug line; the forced one sends its
// request after the first has ended.
TEST_F(StorageUpload, OnlyAForcedUploadWaitsForOneInFlight) {
  write(app_log(), "one\n");
  service.script(std::string(kObjects), {{.status = 200, .hold = true}, {.status = 200}});
  auto running = async_runtime().spawn(upload_version_log_with(source(), std::string(kVersion), "startup", true));
  // Without this wait the next upload could start before the first has a request open, and the
  // order under test would be left to chance.
  ASSERT_TRUE(service.wait_for_held(1, 10s));
  // The throttle is forgotten rather than waited out: its 45 s on the clock
  // would pass the held request's own limits too and end that request.
  test_hooks::reset_storage_upload_state();
  upload("webview", false);
  EXPECT_EQ(debug_lines(),
            std::vector<std::string>{"[logging] storage upload skipped (webview): upload already in flight"});
  // Spawned, because a blocking call would wait for the held answer that only the next line
  // releases.
  auto forced = async_runtime().spawn(upload_version_log_with(source(), std::string(kVersion), "app_close", true));
  service.release_held();
  ASSERT_TRUE(eventually([&] { return running.is_finished() && forced.is_finished(); }));
  // The two requests are the held one and the forced one. The forced upload sends the same
  // unchanged file again, and the peak of one shows that they did not overlap.
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.max_in_flight(), 1u);
}

TEST_F(StorageUpload, ConflictIsRetriedOnceAfter300To700Milliseconds) {
  write(app_log(), "one\n");
  service.script(std::string(kObjects), {{.status = 409}, {.status = 200}});
  // Read before the spawn; the clock stands still until the test moves it, so the deadline found
  // below minus this instant is the exact pause.
  const auto start = clock.now();
  auto running = async_runtime().spawn(upload_version_log_with(source(), std::string(kVersion), "startup", true));
  // The requests' own limits sleep on this clock too; the pause is the sleeper
  // due within 300-700 ms, and only it is passed.
  const auto pause = clock.wait_for_deadline(start + 300ms, start + 700ms);
  ASSERT_TRUE(pause) << "no retry pause of 300-700 ms";
  EXPECT_EQ(service.requests().size(), 1u);
  // Moves just to the end of the pause: one due at start + 450 ms takes an advance of 450 ms,
  // which leaves the requests' longer limits unexpired.
  clock.advance(*pause - start);
  ASSERT_TRUE(eventually([&] { return running.is_finished(); }));
  EXPECT_EQ(service.requests().size(), 2u);
  // A successful retry leaves two lines, the retry notice first and then the ordinary success
  // line.
  EXPECT_EQ(logger().lines(kLogTarget, log::Level::info),
            (std::vector<std::string>{"[logging] storage log uploaded after conflict retry (startup, app-2.3.0.log)",
                                      "[logging] storage log uploaded (startup, app-2.3.0.log, 200 OK)"}));
  EXPECT_TRUE(reports("storage_log_upload_failed").empty());
}

// The HTTP status is 400 and the expiry shows only in the body. The upload still tries once more
// after the usual pause, then ends with an info line in place of a warning and a report.
TEST_F(StorageUpload, ExpiredTokenIsNotReported) {
  write(app_log(), "one\n");
  service.script(std::string(kObjects),
                 {{.status = 400, .body = R"({"statusCode":"403","message":"\"exp\" claim timestamp check failed"})"}});
  const auto start = clock.now();
  auto running = async_runtime().spawn(upload_version_log_with(source(), std::string(kVersion), "startup", true));
  const auto pause = clock.wait_for_deadline(start + 300ms, start + 700ms);
  ASSERT_TRUE(pause) << "no retry pause of 300-700 ms";
  clock.advance(*pause - start);
  ASSERT_TRUE(eventually([&] { return running.is_finished(); }));
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(
      logger().lines(kLogTarget, log::Level::info),
      std::vector<std::string>{"[logging] storage upload skipped (startup, app-2.3.0.log): session token expired"});
  EXPECT_TRUE(logger().lines(kLogTarget, log::Level::warn).empty());
  EXPECT_TRUE(reports("storage_log_upload_failed").empty());
}

TEST_F(StorageUpload, LongErrorBodyIsOneShortLineAndOneReport) {
  write(app_log(), "one\n");
  service.script(std::string(kObjects), {{.status = 500, .body = "<html>\n" + std::string(5000, 'e') + "</html>"}});
  // Returns without any clock movement, so a 500 takes no retry pause, unlike a 409 or an expired
  // token.
  upload("startup", true);
  auto warnings = logger().lines(kLogTarget, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  const std::string head = "[logging] storage upload non-2xx (startup, app-2.3.0.log): 500 Internal Server Error ";
  ASSERT_TRUE(warnings[0].starts_with(head)) << warnings[0];
  // The limit of 160 applies to the quoted body alone; the fixed beginning of the line comes on
  // top of it.
  EXPECT_EQ(utf8::char_count(warnings[0].substr(head.size())), 160u);
  EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
  // Polled for, so the test does not rely on the report having reached the transport when the
  // upload returns.
  ASSERT_TRUE(eventually([&] { return !reports("telemetry_upload.storage_log_upload_failed").empty(); }));
  auto report = reports("telemetry_upload.storage_log_upload_failed").at(0);
  EXPECT_EQ(report["level"], "warning");
  EXPECT_EQ(report["tags"]["upload_error_kind"], "http");
  EXPECT_EQ(report["tags"]["upload_error_status"], "500");
  EXPECT_FALSE(report.contains("user")) << "privacy-minimal";
}

// The storage service's answer counts by its status however long its body is.
TEST_F(StorageUpload, AnAnswerLongerThanWhatIsKeptCountsByItsStatus) {
  struct Case {
    std::string_view name;
    unsigned status;
    bool uploaded;
  };
  for (const Case& c :
       {Case{"a long 200 is an upload", 200, true}, Case{"a long 500 is an HTTP failure", 500, false}}) {
    SCOPED_TRACE(c.name);
    test_hooks::reset_storage_upload_state();
    // Both cases share one fixture and logger. Without this the success line of the first case
    // would still be found in the second, which expects none.
    logger().clear();
    write(app_log(), "one\n");
    // 200 * 1024 gives a body of 204800 bytes.
    service.script(std::string(kObjects), {{.status = c.status, .body = std::string(200 * 1024, 'e')}});
    upload("startup", true);
    const auto uploaded =
        logger().lines(kLogTarget, log::Level::info, "[logging] storage log uploaded (startup, app-2.3.0.log, ");
    const auto warnings = logger().lines(kLogTarget, log::Level::warn);
    if (c.uploaded) {
      EXPECT_EQ(uploaded.size(), 1u);
      // The message part is evaluated only when the check fails, so at(0) is not reached on an
      // empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.at(0);
    } else {
      EXPECT_TRUE(uploaded.empty());
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(
          "[logging] storage upload non-2xx (startup, app-2.3.0.log): 500 Internal Server Error eeee"))
          << warnings[0];
    }
  }
}

TEST_F(StorageUpload, TwoOfFiveFailingMakeOneReport) {
  write_five();
  // Each script names a full object, so the other three files keep the service's ordinary answer.
  // All five requests are still expected: one failure does not stop the rest.
  service.script(std::string(kObjects) + "app-2.3.0.openai-sdk.log", {{.status = 503}});
  service.script(std::string(kObjects) + "2.3.0.thread-map-corrupt.json", {{.status = 502}});
  upload("startup", true);
  EXPECT_EQ(service.requests().size(), 5u);
  ASSERT_TRUE(eventually([&] { return !reports("telemetry_upload.storage_log_upload_failed").empty(); }));
  auto all = reports("telemetry_upload.storage_log_upload_failed");
  ASSERT_EQ(all.size(), 1u);
  // Both failures share one report, listed with the SDK log first; the status tag and the detail
  // text are taken from that first one.
  EXPECT_EQ(all[0]["extra"]["failed_objects"], "app-2.3.0.openai-sdk.log,2.3.0.thread-map-corrupt.json");
  // Searches the dumped value, so the count may be held as a number or as a string.
  EXPECT_EQ(all[0]["extra"]["failed_object_count"].dump().find('2') != std::string::npos, true)
      << all[0]["extra"].dump();
  EXPECT_EQ(all[0]["tags"]["upload_error_status"], "503");
  EXPECT_NE(all[0]["extra"]["detail"].get<std::string>().find("startup: app-2.3.0.openai-sdk.log: non-2xx 503"),
            std::string::npos);
}

}  // namespace
}  // namespace app_lib::core::logging::storage_upload
