/*
 * Checks the log snapshot at two levels: the body builder and the tail reader on their own, and
 * whole uploads against a scripted service. The upload tests share one pattern: write files under
 * the temporary data folder, script the service's replies, run the upload, then read back the
 * requests, the log lines and the handled reports. Reports are polled for with a deadline, because
 * they arrive after the upload has returned. The periodic test moves a manual clock instead of
 * waiting.
 */
#include "src/core/logging/bootstrap.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "platform/desktop/app.h"
#include "src/core/logging/test_uploads.h"

namespace app_lib::core::logging::bootstrap {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using upload_test::UploadFixture;

// Repeats `line` while a whole copy still fits, then fills up with 'x', so the result is exactly
// `bytes` long. With the 20-byte "app line" text, 1,500,000 bytes are 75,000 copies and no filler.
// `line` must not be empty, or the loop would never end.
std::string lines_of(std::size_t bytes, std::string_view line) {
  std::string out;
  while (out.size() + line.size() <= bytes) out += line;
  out.append(bytes - out.size(), 'x');
  return out;
}

TEST(BootstrapBody, MembersInKeyOrderAndAbsentTailsAsNull) {
  LogSnapshot s;
  s.app_log = "hello";
  // Comparing the dumped text rather than the parsed object is what checks the member order and
  // that an absent tail is still present as null.
  const std::string body = build_upload_body("linux", "x86_64", "2.3.0", false, s).dump();
  EXPECT_EQ(body, R"({"app_log":"hello","app_version":"2.3.0","arch":"x86_64","blender_ext_log":null,)"
                  R"("metadata":{"diagnostic_schema":"desktop_log_snapshot_v1","source":"desktop-bootstrap",)"
                  R"("tail_bytes_per_file":1500000},"openai_sdk_log":null,"os":"linux","rarur_rollout_log":null})");
  // The default snapshot has no tails at all, and the flag alone switches both the source name and
  // the nominal limit.
  const auto periodic = build_upload_body("linux", "x86_64", "", true, LogSnapshot{});
  EXPECT_EQ(periodic["metadata"]["source"], "desktop-periodic");
  EXPECT_EQ(periodic["metadata"]["tail_bytes_per_file"], 262144);
  EXPECT_TRUE(periodic["app_log"].is_null());
}

// Four equal 1.5 MB tails are above 5 MiB: the rollout tail (last of equals)
// is halved first, then the Blender extension's; the nominal limit stays.
TEST(BootstrapBody, OversizedBodyHalvesTheLongestTailUntilItFits) {
  LogSnapshot s;
  s.app_log = lines_of(1'500'000, "app line 0123456789\n");
  s.openai_sdk_log = lines_of(1'500'000, "sdk line 0123456789\n");
  s.blender_ext_log = lines_of(1'500'000, "ext line 0123456789\n");
  s.rarur_rollout_log = lines_of(1'500'000, "{\"type\":\"event\",\"n\":12}\n");
  // The tails alone are 6,000,000 bytes against a limit of 5,242,880. One halving leaves
  // 5,250,000, still over even before quotes and escapes are counted, so a second tail has to
  // shrink; that brings the text to about 4,500,000.
  const auto body = build_upload_body("linux", "x86_64", "1", false, s);
  EXPECT_LE(body.dump().size(), kMaxBodyBytes);
  EXPECT_EQ(body["app_log"].get<std::string>().size(), 1'500'000u);
  EXPECT_EQ(body["openai_sdk_log"].get<std::string>().size(), 1'500'000u);
  // A range, not an exact size, because a cut may also drop the line it splits. The lower bound
  // rules out a second halving of the same tail, which would leave at most 375,000 bytes.
  EXPECT_LE(body["blender_ext_log"].get<std::string>().size(), 750'000u);
  EXPECT_GT(body["blender_ext_log"].get<std::string>().size(), 700'000u);
  EXPECT_LE(body["rarur_rollout_log"].get<std::string>().size(), 750'000u);
  EXPECT_GT(body["rarur_rollout_log"].get<std::string>().size(), 700'000u);
  EXPECT_EQ(body["metadata"]["tail_bytes_per_file"], 1500000);
}

class BootstrapUpload : public UploadFixture {
 protected:
  // The file name carries the version, so a test that wants this log found passes "2.3.0" to the
  // upload or to `read_snapshot`.
  std::filesystem::path app_log() { return data / "logs" / "app-2.3.0.log"; }
  // Parses the body of the i-th installation-log request of the test, counted from 0. `at` throws
  // when there are fewer requests, which fails the test instead of reading past the end.
  nlohmann::json posted(std::size_t i) {
    return nlohmann::json::parse(service.requests_to("/v1/logs/installation").at(i).body);
  }
};

TEST_F(BootstrapUpload, TailsAreCutRedactedAndBadBytesReplaced) {
  // One unbroken run longer than both limits (1,500,000 and 262,144 bytes), so either cut lands
  // inside it and the mail line after it stays whole.
  std::string log(2'000'000, 'a');
  // The space after \xff matters: a hex escape takes in as many hex digits as follow, and the 'e'
  // of "end" is one.
  log += "\nmail jane.doe@example.com \xff end\n";
  write(app_log(), log);
  // Created but empty, whereas the rollout log is not created at all; both must come out as
  // absent.
  write(data / "logs" / "openai-sdk.log", "");
  const auto startup = read_snapshot(data, "2.3.0", kStartupTailBytes);
  ASSERT_TRUE(startup.app_log);
  EXPECT_LE(startup.app_log->size(), kStartupTailBytes);
  EXPECT_NE(startup.app_log->find("[REDACTED:email]"), std::string::npos);
  EXPECT_EQ(startup.app_log->find("jane.doe@example.com"), std::string::npos);
  // EF BF BD is U+FFFD in UTF-8, the replacement character standing in for the lone FF byte, which
  // is never valid UTF-8.
  EXPECT_NE(startup.app_log->find("\xEF\xBF\xBD end"), std::string::npos);
  EXPECT_FALSE(startup.openai_sdk_log) << "an empty file is absent, not empty";
  EXPECT_FALSE(startup.rarur_rollout_log);
  const auto periodic = read_snapshot(data, "2.3.0", kPeriodicTailBytes);
  EXPECT_LE(periodic.app_log->size(), kPeriodicTailBytes);
  // The line the cut split is not sent: what the cut left of it could be the rest of a secret.
  EXPECT_EQ(*periodic.app_log, "mail [REDACTED:email] \xEF\xBF\xBD end\n");
}

TEST_F(BootstrapUpload, PostsTheSnapshotWithTheInstallIdentifier) {
  write(app_log(), "started\n");
  run(upload_logs_in(data, "id-1", "linux", "x86_64", "2.3.0", false));
  auto requests = service.requests_to("/v1/logs/installation");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/logs/installation") << "one slash between base and path";
  EXPECT_EQ(requests[0].headers["x-install-id"], "id-1");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  auto body = posted(0);
  EXPECT_EQ(body["app_log"], "started\n");
  EXPECT_EQ(body["metadata"]["source"], "desktop-bootstrap");
  // Comparing the whole list also shows that the upload logs a single info line.
  EXPECT_EQ(logger().lines(kLogTarget, log::Level::info),
            std::vector<std::string>{"[logging] desktop-bootstrap logs uploaded (200 OK)"});
}

TEST_F(BootstrapUpload, ServerErrorIsOneWarningLineAndOneHandledWarning) {
  service.script("/v1/logs/installation", {{.status = 500}});
  run(upload_logs_in(data, "id-1", "linux", "x86_64", "2.3.0", true));
  EXPECT_EQ(logger().lines(kLogTarget, log::Level::warn),
            std::vector<std::string>{"[logging] desktop-periodic upload non-2xx: 500 Internal Server Error"});
  // The upload can return before its report has arrived, so the test waits for the first one and
  // then checks that it is alone.
  ASSERT_TRUE(eventually([&] { return !reports("telemetry_upload.periodic_snapshot_post_failed").empty(); }));
  auto report = reports("telemetry_upload.periodic_snapshot_post_failed");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["level"], "warning");
  EXPECT_EQ(report[0]["extra"]["detail"], "non-2xx: 500 Internal Server Error");
  EXPECT_TRUE(posted(0)["app_log"].is_null()) << "no log at all still uploads";
}

TEST_F(BootstrapUpload, OverlappingUploadsSendOneAfterTheOther) {
  service.script("/v1/logs/installation", {{.status = 200, .hold = true}, {.status = 200}});
  // Which task sends first is not fixed, so nothing below depends on it; the two uploads differ
  // only in the periodic flag.
  auto first = async_runtime().spawn(upload_logs_in(data, "id-1", "linux", "x86_64", "1", false));
  auto second = async_runtime().spawn(upload_logs_in(data, "id-1", "linux", "x86_64", "1", true));
  // The first request is kept unanswered until here, which gives the other upload a chance to
  // overlap it. If both were ever open together, the peak count checked at the end would be 2.
  ASSERT_TRUE(service.wait_for_held(1, 10s));
  service.release_held();
  ASSERT_TRUE(service.wait_for_requests_to("/v1/logs/installation", 2, 10s));
  ASSERT_TRUE(eventually([&] { return first.is_finished() && second.is_finished(); }));
  EXPECT_EQ(service.max_in_flight(), 1u);
}

TEST_F(BootstrapUpload, PeriodicUploadsComeEvery900Seconds) {
  spawn_periodic_log_uploads(platform::desktop::AppHandle(), "id-9", "linux", "x86_64", "1");
  // The task must already be asleep before the clock moves; otherwise its 900 s would start from
  // the advanced time and the sums below would not hold.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(899s);
  // After 899 s the task is still sleeping and nothing has been sent; the one further second
  // completes the 900.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(service.requests().empty());
  clock.advance(1s);
  ASSERT_TRUE(service.wait_for_requests(1, 10s));
  EXPECT_EQ(posted(0)["metadata"]["source"], "desktop-periodic");
  EXPECT_EQ(service.requests()[0].headers["x-install-id"], "id-9");
}

// An installer's receipt rides with the upload; the service's final answers
// clear it, "retry" and unknown answers keep it for the next upload.
TEST_F(BootstrapUpload, APlantedReceiptIsSentAndClearedOnAFinalAnswer) {
  namespace receipts = acquisition::receipt_store;
  const std::filesystem::path root = tmp / "data-home" / "com.quorrel.app" / "acquisition";
  struct Case {
    std::optional<std::string> header;
    bool cleared;
  };
  // The three final answers clear the receipt. "later" stands for an unknown answer and the last
  // case for a reply without the header; both keep it, as "retry" does.
  const Case cases[] = {{"accepted", true}, {"already-bound", true}, {"discard", true},
                        {"retry", false},   {"later", false},        {std::nullopt, false}};
  // The service keeps its requests across the cases, so this index picks the one belonging to the
  // current case.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Cases that keep the receipt leave a pending record behind; wiping the folder stops it from
    // leaking into the next case.
    std::filesystem::remove_all(root);
    write(root / "committed" / "ever_installed_v1", "");
    write(receipts::handoff_path(root), "src=newsletter");
    fakes::ScriptedReply reply{.status = 204};
    if (c.header) reply.headers.push_back({"x-acquisition-receipt-status", *c.header});
    service.script("/v1/logs/installation", {reply});
    run(upload_logs_in(data, "id-1", "linux", "x86_64", "2.3.0", false));
    auto body = posted(sent++);
    EXPECT_EQ(body["acquisition_receipt"], "src=newsletter") << c.header.value_or("none");
    EXPECT_EQ(body["acquisition_artifact_version"], "2.3.0");
    // The handoff file is gone whatever the answer. A receipt that is kept lives on at the pending
    // path, which the next check looks at.
    EXPECT_FALSE(std::filesystem::exists(receipts::handoff_path(root)));
    EXPECT_EQ(std::filesystem::exists(receipts::pending_path(root)), !c.cleared) << c.header.value_or("none");
  }
  // A version the record cannot hold is reported, and nothing is sent.
  std::filesystem::remove_all(root);
  write(root / "committed" / "ever_installed_v1", "");
  write(receipts::handoff_path(root), "src=newsletter");
  run(upload_logs_in(data, "id-1", "linux", "x86_64", "2.3", false));
  // `sent` is 6 by now, so this reads the seventh request: the upload itself still goes out, just
  // without the receipt member.
  EXPECT_FALSE(posted(sent).contains("acquisition_receipt"));
  // These are the warnings of all seven uploads together. "retry" is missing from them because it
  // is a recognised answer, although it keeps the receipt just as the unknown ones do.
  const std::vector<std::string> warnings = {
      "[logging] acquisition receipt answer not recognised: status=204 receipt_status=later",
      "[logging] acquisition receipt answer not recognised: status=204 receipt_status=none",
      "[logging] acquisition receipt state failure code=artifact_version_invalid"};
  EXPECT_EQ(logger().lines(kLogTarget, log::Level::warn), warnings);
  ASSERT_TRUE(eventually([&] { return !reports("installation_acquisition").empty(); }));
}

}  // namespace
}  // namespace app_lib::core::logging::bootstrap
