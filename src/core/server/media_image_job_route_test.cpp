/*
 * Runs image jobs from submit to saved picture against a fake media service. A test first scripts
 * the fake's replies, then either calls the job check directly or sends a request through the
 * route handler, and finally compares the answer with the files in the output folder, the requests
 * the fake received and the reports recorded. The saved-picture table, the reported set and the
 * report recorder outlive a single test, so tests draw new job ids and clear the recorder before
 * counting. Where two calls must overlap, the fake holds a download open or a manual clock holds a
 * timer, so the order does not depend on timing.
 */
#include "src/core/server/media_image_job_route.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/keychain/memory.h"
#include "src/core/runtime.h"
#include "src/core/server/media_image_request.h"
#include "src/core/server/media_image_route.h"
#include "src/core/server/media_video_route.h"
#include "src/secret_store.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::media_image_job_route {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using nlohmann::json;
using namespace std::chrono_literals;

// A fresh id per use: the saved-image table and the reported set live for the process.
std::string fresh_job() {
  // Static, so the count runs on across the tests of one process. With process id 4660 (hex 1234)
  // the first id is 00001234-0000-4000-9000-000000000001 and the next ends in 2. The process id
  // keeps ids of test processes running side by side apart.
  static std::uint64_t n = 0;
  return fmt::format("{:08x}-0000-4000-9000-{:012x}", ::getpid(), ++n);
}

// Pins how strictly a service reply is read. An upper-case id comes back in lower case and an
// unknown member is ignored, but a repeated member, text after the object, an unknown status, a
// non-string error or an id that is not a UUID refuses the whole object. The refund count has to
// fit 32 bits: 4294967295 is read, 4294967296 refuses the object. The narrower 1..=100000 range is
// not applied here but when a failure is built.
TEST(ImageJobRecords, ParseApiJob) {
  const std::string id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  struct Case {
    std::string body;
    std::optional<ImageJobStatus> status;  // none: not a job object
  } cases[] = {
      {R"({"job_id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","status":"submitting","other":1})", ImageJobStatus::running},
      {R"({"job_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","status":"succeeded","error":null})",
       ImageJobStatus::succeeded},
      {R"({"job_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","status":"expired","refunded_prompts":4294967295})",
       ImageJobStatus::expired},
      {R"({"job_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","status":"queued"})", std::nullopt},
      {R"({"job_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","status":"running","status":"failed"})", std::nullopt},
      {R"({"job_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","status":"running"} x)", std::nullopt},
      {R"({"job_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","status":"failed","refunded_prompts":4294967296})",
       std::nullopt},
      {R"({"job_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","status":"failed","error":7})", std::nullopt},
      {R"({"job_id":"job-1","status":"running"})", std::nullopt},
      {R"(["6f9619ff-8b86-4011-b42d-00c04fc964ff","running"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto job = parse_api_job(c.body);
    ASSERT_EQ(job.has_value(), c.status.has_value()) << c.body;
    // A refused body yields no record, so there are no fields left to compare.
    if (!job) continue;
    EXPECT_EQ(job->job_id, id);
    EXPECT_EQ(job->status, *c.status) << c.body;
  }
}

// Maps the service's error code for an ended job to the answer's status and codes. The refund
// count survives only within 1..=100000: 1 and 100000 are kept, while 0 and 100001 become no count
// at all, without changing the rest of the failure.
TEST(ImageJobRecords, EndedJobFailures) {
  struct Case {
    std::optional<std::string> error;
    std::optional<std::uint32_t> refunded;
    unsigned status;
    std::string code;
    std::string detail;
    std::optional<std::uint32_t> kept;
  } cases[] = {
      {"job_interrupted", 3, 502, "image_job_interrupted", "job_interrupted", 3},
      {"submission_interrupted", 100'000, 502, "image_job_interrupted", "job_interrupted", 100'000},
      {"result_window_expired", 0, 410, "image_generation_expired", "job_expired", std::nullopt},
      {"result_window_expired", 100'001, 410, "image_generation_expired", "job_expired", std::nullopt},
      {"image_insufficient_credit", 1, 402, "", "", 1},
      {"Not-Safe", std::nullopt, 502, "", "", std::nullopt},
      {std::nullopt, std::nullopt, 502, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    JobFailure f = ended_job_failure(c.error, c.refunded);
    SCOPED_TRACE(c.error.value_or("(none)"));
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.stage, "job");
    EXPECT_EQ(f.refunded_prompts, c.kept);
    // The job ended by the service's own account, not through a failed HTTP exchange, so there is
    // no upstream status to carry.
    EXPECT_EQ(f.upstream_status, std::nullopt);
    // An empty code in a row means that the table pins only the status and the refund for it.
    if (!c.code.empty()) {
      EXPECT_EQ(f.code, c.code);
      EXPECT_EQ(f.detail, c.detail);
    }
  }
  // A refused code and no code are the same failure.
  EXPECT_EQ(ended_job_failure("Not-Safe", std::nullopt).code, ended_job_failure(std::nullopt, std::nullopt).code);
  EXPECT_EQ(expired_job_failure(7).refunded_prompts, 7u);
}

// Shared set-up: a fake service, a session token in a secret store, and an output folder below the
// workspaces root. check() skips the route and shows the raw outcome, including whether a failure
// is an Ended job or an error of the check itself; submit() and status() go through handle() and
// show what a client would see.
class ImageJobs : public testing::Test {
 protected:
  ImageJobs() {
    fs::create_directories(out);
    // The slash at the end is deliberate: the route must join paths without doubling it, since
    // tests compare request targets exactly, for example "/v1/media/image/jobs/<id>/resolve".
    // check() passes the base without a slash.
    env.set("QUORREL_API_BASE_URL", media.base_url() + "/");
    store = secret_store::SecretStore::open(tmp.path() / "vault", std::make_shared<platform::keychain::MemoryBackend>())
                .value();
    // handle() has to find this token in the store; it comes back as "Bearer jwt" in the submit's
    // authorization header. check() passes the same token by hand.
    EXPECT_TRUE(store->set("session_token", secret_store::to_bytes("jwt")));
    media.set_content({.body = png, .content_type = "image/png"});
  }

  // The value() here unwraps only the runtime's result. The check's own expected is returned
  // untouched, so callers can tell a failed check from a job that ended.
  std::expected<ImageJobCheck, JobFailure> check(const std::string& job) {
    auto dir = media_route::validate_output_dir(root, out.string());
    EXPECT_TRUE(dir);
    return async_runtime().block_on(check_image_job(job, *dir, media.base_url(), "jwt")).value();
  }
  http::Response post(std::string_view path, std::string body) {
    http::Request r;
    r.method = "POST";
    r.target = std::string(path);
    r.headers.add("origin", "app://localhost");
    r.body = http::memory_body(std::move(body));
    // handle() takes the request by reference, so it must stay alive until the coroutine is done;
    // block_on returns only then.
    return async_runtime().block_on(handle(r, root, store)).value();
  }
  http::Response submit(json extra = json::object()) {
    json body{{"prompt", "a cat"}, {"output_dir", out.string()}};
    // Members in extra are added to the default body, and one with the same name replaces the
    // default.
    body.update(extra);
    return post(kSubmitPath, body.dump());
  }
  http::Response status(const std::string& job) {
    return post(kStatusPath, json{{"job_id", job}, {"output_dir", out.string()}}.dump());
  }
  // Picks the job requests the fake has received so far by method and end of path: "/jobs" for
  // submits, "/resolve" for recoveries, "/content" for downloads. The list grows through a test,
  // so later counts include earlier requests.
  std::vector<fakes::ReceivedRequest> sent(const std::string& method, const std::string& path_end) {
    std::vector<fakes::ReceivedRequest> found;
    for (const auto& r : media.requests()) {
      if (r.method == method && r.target.starts_with("/v1/media/image/jobs") && r.target.ends_with(path_end))
        found.push_back(r);
    }
    return found;
  }

  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  // Declaration order matters from here on. root is built from tmp and out from root, and the
  // constructor body uses them all. Members are destroyed in reverse, so the environment override
  // goes before the fake service whose address it holds, and the temporary folder outlasts both.
  test_support::TempDir tmp;
  fs::path root = tmp.path() / "sdk-workspaces";
  fs::path out = root / "chat";
  fakes::FakeMediaService media;
  test_support::EnvOverride env;
  std::shared_ptr<secret_store::SecretStore> store;
  // One recorder shared by the whole process, so a test that counts reports clears it first.
  fakes::ReportRecorder& recorder = fakes::ReportRecorder::get();
};

TEST_F(ImageJobs, ASucceededJobIsSavedOnceAndAgainWhenItsFileIsGone) {
  const std::string job = fresh_job();
  // The first poll reads "submitting", which counts as running; the polls after it read
  // "succeeded".
  media.set_states({"submitting", "succeeded"});
  auto running = check(job);
  ASSERT_TRUE(running);
  EXPECT_TRUE(std::holds_alternative<Running>(*running));

  auto saved = check(job);
  ASSERT_TRUE(saved) << saved.error().detail;
  const Saved first = std::get<Saved>(*saved);
  ASSERT_TRUE(first.png.has_value());
  ASSERT_TRUE(fs::exists(out / first.file));
  // The hash covers the PNG handed back by the check, which need not be byte for byte what the
  // service sent.
  EXPECT_EQ(first.sha256, media_image_route::sha256_hex(*first.png));

  auto again = check(job);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Saved>(*again).file, first.file);
  EXPECT_EQ(std::get<Saved>(*again).png, std::nullopt) << "found saved, not downloaded";
  EXPECT_EQ(sent("GET", "/content").size(), 1u);
  EXPECT_EQ(sent("GET", "/content").front().headers.at("accept"), "image/png, image/jpeg");

  // The table still names this file, but a record counts only while its file exists, so the next
  // check has to download again.
  fs::remove(out / first.file);
  auto redone = check(job);
  ASSERT_TRUE(redone);
  // The second save gets a name of its own. A caller must take the name from the latest answer and
  // not keep an older one.
  EXPECT_NE(std::get<Saved>(*redone).file, first.file);
  EXPECT_EQ(sent("GET", "/content").size(), 2u);
}

TEST_F(ImageJobs, TwoChecksOfOneJobDownloadOnce) {
  const std::string job = fresh_job();
  media.set_states({"succeeded"});
  // The fake sends one 16-byte piece and then stalls until release_content(), which keeps the
  // first check in the middle of its download.
  media.set_content({.body = png, .content_type = "image/png", .hold_after_first_piece = true, .piece = 16});
  auto dir = media_route::validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  auto a = async_runtime().spawn(check_image_job(job, *dir, media.base_url(), "jwt"));
  // Once the download has started, the first check holds the per-job lock. Without this wait the
  // second check could take the lock first, and the two expectations about png below would be
  // swapped.
  ASSERT_TRUE(media.wait_for_content_started(1, 10s));
  auto b = async_runtime().spawn(check_image_job(job, *dir, media.base_url(), "jwt"));
  media.release_content();
  auto ra = async_runtime().block_on(a.join()).value().value();
  auto rb = async_runtime().block_on(b.join()).value().value();
  ASSERT_TRUE(ra && rb);
  // Both name the same file, but only the check that downloaded carries the PNG bytes; the one
  // that waited finds the record and returns none.
  EXPECT_EQ(std::get<Saved>(*ra).file, std::get<Saved>(*rb).file);
  EXPECT_TRUE(std::get<Saved>(*ra).png.has_value());
  EXPECT_FALSE(std::get<Saved>(*rb).png.has_value());
  EXPECT_EQ(sent("GET", "/content").size(), 1u);
}

// The table of saved pictures forgets idle jobs once it holds more than 255 and
// a new job arrives, but never a job whose check is still running: a second
// check of that job waits for the first and downloads nothing.
TEST_F(ImageJobs, PruningForgetsIdleJobsAndKeepsARunningOne) {
  media.set_states({"succeeded"});
  const std::string idle = fresh_job();
  ASSERT_TRUE(check(idle));

  const std::string running = fresh_job();
  media.set_content({.body = png, .content_type = "image/png", .hold_after_first_piece = true, .piece = 16});
  auto dir = media_route::validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  auto first = async_runtime().spawn(check_image_job(running, *dir, media.base_url(), "jwt"));
  // Waits for two downloads because the idle job's check already made the first.
  ASSERT_TRUE(media.wait_for_content_started(2, 10s));

  // Lets the downloads of the loop below finish. With the hold still set, the first of them would
  // block this thread, which is also the one that has to release it.
  media.set_content({.body = png, .content_type = "image/png"});
  // Runs 256 new jobs. Together with the idle and the running one, the table holds 256 entries
  // after 254 of them, so the next arrival finds more than 255 and prunes. Entries left by earlier
  // tests can only bring that forward.
  for (std::size_t i = 0; i <= kSavedImagesPruneAfter; ++i) ASSERT_TRUE(check(fresh_job())) << i;

  auto second = async_runtime().spawn(check_image_job(running, *dir, media.base_url(), "jwt"));
  media.release_content();
  auto a = async_runtime().block_on(first.join()).value().value();
  auto b = async_runtime().block_on(second.join()).value().value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<Saved>(*b).file, std::get<Saved>(*a).file);
  EXPECT_FALSE(std::get<Saved>(*b).png.has_value()) << "the running job's record was kept";
  // Counts downloads per job by looking for the id in the request target, since the total also
  // includes the 256 filler jobs.
  auto downloads_of = [&](const std::string& job) {
    std::size_t n = 0;
    for (const auto& r : sent("GET", "/content")) n += r.target.find(job) != std::string::npos;
    return n;
  };
  EXPECT_EQ(downloads_of(running), 1u);

  auto again = check(idle);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::get<Saved>(*again).png.has_value()) << "the idle job was forgotten and downloads again";
  EXPECT_EQ(downloads_of(idle), 2u);
}

// Covers what can go wrong between a "succeeded" status and a saved file. The content type is
// judged without its parameters, so "image/png; q=1" passes, and the declared type alone is not
// enough: words sent as image/jpeg pass that test and fail when the picture is normalised.
TEST_F(ImageJobs, ContentOutcomes) {
  media.set_states({"succeeded"});
  media.set_job_failure(std::nullopt, std::nullopt);
  struct Case {
    std::string name;
    fakes::MediaContent content;
    unsigned status;  // 0: saved
    std::string detail;
  } cases[] = {
      {"png with a parameter", {.body = png, .content_type = "image/png; q=1"}, 0, ""},
      {"webp", {.body = png, .content_type = "image/webp"}, 502, "content_type_invalid"},
      {"no type", {.body = png, .content_type = std::nullopt}, 502, "content_type_invalid"},
      {"empty", {.body = "", .content_type = "image/png"}, 502, "content_empty"},
      {"not found", {.body = "{}", .status = 404, .content_type = "application/json"}, 502, "content_http_failed"},
      {"one byte too many",
       {.body = std::string(kContentLimit + 1, 'x'), .content_type = "image/png"},
       413,
       "content_too_large"},
      {"not a picture", {.body = "plain words", .content_type = "image/jpeg"}, 502, "image_normalize_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media.set_content(c.content);
    // A new job for each row, because a job with a saved picture would be answered from the table
    // and never reach the content under test.
    auto checked = check(fresh_job());
    if (c.status == 0) {
      ASSERT_TRUE(checked) << checked.error().detail;
      EXPECT_TRUE(std::holds_alternative<Saved>(*checked));
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().status, c.status);
    EXPECT_EQ(checked.error().detail, c.detail);
  }
  // Exactly the limit is read (and then fails only as a picture).
  media.set_content({.body = std::string(kContentLimit, 'x'), .content_type = "image/png"});
  // The limit is inclusive: 20,971,520 bytes (20 × 1024 × 1024) are read in full and get as far as
  // normalising, while one byte more was refused above with 413.
  auto at_limit = check(fresh_job());
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().detail, "image_normalize_failed");

  // Gone after "succeeded": the job ended expired, with the status reply's count.
  media.set_status_reply(fakes::MediaReply{200, ""});
  // The id is drawn before the reply is written because a status reply naming another job is
  // refused as an invalid payload.
  const std::string job = fresh_job();
  media.set_status_reply(
      fakes::MediaReply{200, json{{"job_id", job}, {"status", "succeeded"}, {"refunded_prompts", 2}}.dump()});
  media.set_content({.body = "{}", .status = 410, .content_type = "application/json"});
  auto gone = check(job);
  // A 410 on the content is an outcome of the job, so the check succeeds with Ended. The 404 row
  // above is a failure of the check instead. The refund of 2 comes from the status reply, not from
  // the 410 body.
  ASSERT_TRUE(gone);
  const auto& ended = std::get<Ended>(*gone);
  EXPECT_EQ(ended.state, ImageJobStatus::expired);
  EXPECT_EQ(ended.failure.code, "image_generation_expired");
  EXPECT_EQ(ended.failure.refunded_prompts, 2u);
  // Counts every entry in the folder, so a partial or temporary file left behind by a failed
  // download would show up here too.
  EXPECT_EQ(std::count_if(fs::directory_iterator(out), fs::directory_iterator(), [](const auto&) { return true; }), 1)
      << "only the one picture that was saved";
}

// Separates two kinds of failure. When the status cannot be learnt (an HTTP error, an unreadable
// reply, a reply about another job) the check itself fails; when the service says the job is over,
// the check succeeds with Ended. For an expired job the error code decides the answer:
// "submission_interrupted" gives 502 job_interrupted, though the state stays expired, and any
// other text gives 410.
TEST_F(ImageJobs, StatusOutcomes) {
  struct Case {
    std::string name;
    std::optional<fakes::MediaReply> reply;  // none: the fake's record for the asked id
    std::vector<std::string> states;
    std::optional<std::string> error;
    bool other_id;
    unsigned status;
    std::string detail;
    std::optional<ImageJobStatus> ended;
  } cases[] = {
      {"503", fakes::MediaReply{503, "{}"}, {"running"}, {}, false, 502, "upstream_http_failed", {}},
      {"404", fakes::MediaReply{404, "{}"}, {"running"}, {}, false, 404, "job_not_found", {}},
      {"not json", fakes::MediaReply{200, "<html>"}, {"running"}, {}, false, 502, "upstream_payload_invalid", {}},
      {"another job", std::nullopt, {"running"}, {}, true, 502, "upstream_payload_invalid", {}},
      {"interrupted",
       std::nullopt,
       {"failed"},
       "job_interrupted",
       false,
       502,
       "job_interrupted",
       ImageJobStatus::failed},
      {"expired while submitting",
       std::nullopt,
       {"expired"},
       "submission_interrupted",
       false,
       502,
       "job_interrupted",
       ImageJobStatus::expired},
      {"expired", std::nullopt, {"expired"}, "anything_else", false, 410, "job_expired", ImageJobStatus::expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media.set_status_reply(c.reply);
    media.set_states(c.states);
    media.set_job_failure(c.error, 3);
    // Makes the fake answer with an id that was not asked for, which must not be taken as news of
    // this job.
    media.set_reported_job_id(c.other_id ? std::optional<std::string>(fresh_job()) : std::nullopt);
    auto checked = check(fresh_job());
    const JobFailure* f = nullptr;
    if (c.ended) {
      ASSERT_TRUE(checked);
      const auto& ended = std::get<Ended>(*checked);
      EXPECT_EQ(ended.state, *c.ended);
      EXPECT_EQ(ended.failure.refunded_prompts, 3u);
      f = &ended.failure;
    } else {
      ASSERT_FALSE(checked);
      f = &checked.error();
      // Carries the HTTP status the service really sent. The reply about another job has no canned
      // status and arrived as 200, yet it still fails on its content.
      EXPECT_EQ(f->upstream_status, c.reply ? c.reply->status : 200u);
    }
    EXPECT_EQ(f->status, c.status);
    EXPECT_EQ(f->detail, c.detail);
  }
  // Nothing but "succeeded" may lead to a download.
  EXPECT_EQ(sent("GET", "/content").size(), 0u);
}

TEST_F(ImageJobs, ASubmitIsAcceptedAndItsStatusSavesThePicture) {
  media.set_states({"running", "succeeded"});
  auto accepted = submit({{"model", "m1"}});
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const json body = json::parse(accepted.body);
  EXPECT_EQ(body["status"], "running");
  const std::string job = body["job_id"];
  auto submits = sent("POST", "/jobs");
  ASSERT_EQ(submits.size(), 1u);
  // The id the client gets is the one this side drew and sent in the header. That is what makes it
  // possible to ask about a submit whose answer was lost.
  EXPECT_EQ(submits[0].headers.at("x-quorrel-media-job-id"), job);
  // parse_uuid gives back the normal form, so getting the same text proves that the id was already
  // in that form.
  EXPECT_EQ(media_video_route::parse_uuid(job), job) << "lower-case hyphenated";
  EXPECT_EQ(submits[0].headers.at("authorization"), "Bearer jwt");
  // output_dir is used on this side only and is not sent to the service.
  EXPECT_EQ(json::parse(submits[0].body), json({{"prompt", "a cat"}, {"model", "m1"}}));

  auto running = status(job);
  EXPECT_EQ(running.status, 200u);
  EXPECT_EQ(json::parse(running.body), json({{"job_id", job}, {"status", "running"}}));
  const std::pair<std::string, std::string> echoed{"access-control-allow-origin", "app://localhost"};
  EXPECT_NE(std::find(running.headers.begin(), running.headers.end(), echoed), running.headers.end());

  auto saved = status(job);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const json picture = json::parse(saved.body);
  EXPECT_EQ(picture["job_id"], job);
  EXPECT_EQ(picture["status"], "succeeded");
  ASSERT_TRUE(fs::exists(out / picture["file"].get<std::string>()));
  EXPECT_TRUE(picture["image_data_url"].get<std::string>().starts_with("data:image/"));

  // Asked again: the saved file is read back, not downloaded again.
  auto again = json::parse(status(job).body);
  EXPECT_EQ(again["file"], picture["file"]);
  EXPECT_EQ(again["sha256"], picture["sha256"]);
  EXPECT_EQ(sent("GET", "/content").size(), 1u);

  // Replaced by something that is not a PNG: the saved file cannot be answered.
  std::ofstream(out / picture["file"].get<std::string>(), std::ios::trunc) << "not a png";
  // A missing file would be downloaded again. This one exists, so the record stands, but its
  // content cannot be answered as a picture, and the failure is a local 500 instead of an upstream
  // 502.
  auto broken = status(job);
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(json::parse(broken.body)["code"], "image_save_failed");
}

// These replies settle the matter: the service does not offer the job, so nothing can have
// started. That is why no resolve request follows and the answer is 501, which a client can tell
// from a failed generation.
TEST_F(ImageJobs, UnavailableJobsAnswer501WithoutAReport) {
  const fakes::MediaReply replies[] = {
      {404, "{}"}, {405, ""}, {400, R"({"error_code":"image_job_unsupported_model","message":"no"})"}};
  recorder.clear();
  for (const auto& r : replies) {
    media.set_image_submit_reply(r);
    auto answer = submit();
    EXPECT_EQ(answer.status, 501u) << r.body;
    EXPECT_EQ(
        json::parse(answer.body),
        json({{"code", "image_jobs_unavailable"}, {"message", "Image jobs are unavailable."}, {"status", "error"}}));
  }
  EXPECT_EQ(recorder.count("media_image_bridge", "image_jobs_unavailable"), 0u);
  EXPECT_TRUE(sent("POST", "/resolve").empty());
}

// An empty 503 leaves open whether the job started, so each submit is followed by a resolve
// request for its id. All the replies here end the recovery after one attempt; a 500 does not, as
// the clock test below shows. The word for the outcome travels as the "resolve" tag of the report
// and not in the answer.
TEST_F(ImageJobs, AnAmbiguousSubmitIsResolved) {
  struct Case {
    std::string name;
    fakes::MediaReply resolve;  // "$id": the asked (client) job id
    unsigned status;
    std::string word;
  } cases[] = {
      {"unsupported", {404, "{}"}, 502, "unsupported"},
      {"limited", {429, "{}"}, 502, "limited"},
      {"another job", {200, json{{"job_id", fresh_job()}, {"status", "running"}}.dump()}, 502, "unavailable"},
      {"abandoned", {200, R"({"job_id":"$id","status":"failed","error":"submission_abandoned"})"}, 502, "abandoned"},
      {"recovered in any status", {200, R"({"job_id":"$id","status":"expired"})"}, 202, "recovered"},
  };
  media.set_image_submit_reply(fakes::MediaReply{503, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    media.queue_resolve_reply(c.resolve);
    // Resolve requests from earlier rows stay in the fake's list, so each row compares with the
    // count before its own submit.
    const std::size_t before = sent("POST", "/resolve").size();
    auto answer = submit();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    auto resolves = sent("POST", "/resolve");
    ASSERT_EQ(resolves.size(), before + 1) << "one attempt";
    const std::string client = sent("POST", "/jobs").back().headers.at("x-quorrel-media-job-id");
    EXPECT_EQ(resolves.back().target, fmt::format("/v1/media/image/jobs/{}/resolve", client));
    // The request named no model, and the resolve body says so with an explicit null instead of
    // leaving the member out.
    EXPECT_EQ(json::parse(resolves.back().body), json({{"model", nullptr}}));
    // Recovery only proves that the job exists. Even one resolved as "expired" is answered 202
    // with "running", and the client learns the real state from its next status request.
    if (c.status == 202) {
      EXPECT_EQ(json::parse(answer.body), json({{"job_id", client}, {"status", "running"}}));
      EXPECT_EQ(recorder.count("media_image_bridge", "submit_recovered"), 1u);
      continue;
    }
    EXPECT_EQ(json::parse(answer.body)["code"], "image_generation_failed");
    bool tagged = false;
    for (const auto& r : recorder.reports()) {
      auto word = r.tags.find("resolve");
      tagged = tagged || (word != r.tags.end() && word->second == c.word);
    }
    EXPECT_TRUE(tagged) << c.word;
  }
}

// The same 503 as above, but with an error code in the body. That is a definite answer from the
// service, so the submit fails directly without a resolve request.
TEST_F(ImageJobs, ACodedGatewayErrorIsNotResolved) {
  media.set_image_submit_reply(fakes::MediaReply{503, R"({"error_code":"image_provider_throttled"})"});
  auto answer = submit();
  EXPECT_NE(answer.status, 202u);
  EXPECT_TRUE(sent("POST", "/resolve").empty());
}

TEST_F(ImageJobs, RecoveryWaitsOnTheToolkitClock) {
  pa::ManualClock clock;
  // Must be in place before the task starts, so that its wait is measured on the manual clock and
  // the test does not really sleep for 2 s.
  pa::ClockOverride use(clock);
  const pa::TimePoint start = clock.now();
  media.set_image_submit_reply(fakes::MediaReply{503, ""});
  // Only the first attempt gets this 500. The second finds the queue empty and gets the fake's
  // ordinary answer, which recovers the job.
  media.queue_resolve_reply({500, "{}"});
  // Built by hand because submit() blocks until the answer is there, and that would never come
  // while the clock stands still. The request is passed by reference, so it has to outlive the
  // task, which is joined below.
  http::Request r;
  r.method = "POST";
  r.target = std::string(kSubmitPath);
  r.headers.add("origin", "app://localhost");
  r.body = http::memory_body(json{{"prompt", "a cat"}, {"output_dir", out.string()}}.dump());
  auto task = async_runtime().spawn(handle(r, root, store));
  // The second attempt waits 2 s after the first.
  ASSERT_TRUE(clock.wait_for_deadline(start + 2s, start + 2s).has_value());
  EXPECT_EQ(sent("POST", "/resolve").size(), 1u);
  clock.advance(2s);
  auto answer = async_runtime().block_on(task.join()).value().value();
  EXPECT_EQ(answer.status, 202u) << answer.body;
  EXPECT_EQ(sent("POST", "/resolve").size(), 2u);
}

// The first part pins which bodies are refused: an extra member, a missing one, a wrong type, a
// malformed id, a folder outside the workspaces root, and one byte above the limit, which is the
// only 413.
TEST_F(ImageJobs, StatusRequestRefusalsAndReportsOncePerJob) {
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
  } cases[] = {
      {json{{"job_id", fresh_job()}, {"output_dir", out.string()}, {"x", 1}}.dump(), 400, "invalid_request"},
      {json{{"job_id", fresh_job()}}.dump(), 400, "invalid_request"},
      {json{{"job_id", 7}, {"output_dir", out.string()}}.dump(), 400, "invalid_request"},
      {json{{"job_id", "nope"}, {"output_dir", out.string()}}.dump(), 400, "invalid_job_id"},
      {json{{"job_id", fresh_job()}, {"output_dir", (tmp / "elsewhere").string()}}.dump(), 400, "invalid_output_dir"},
      {std::string(media_image_route::kRequestBodyLimit + 1, ' '), 413, "invalid_request"},
  };
  for (const auto& c : cases) {
    auto answer = post(kStatusPath, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(json::parse(answer.body)["code"], c.code) << c.body;
  }
  // Every refusal was made before the service was contacted.
  EXPECT_EQ(media.requests().size(), 0u);
  // Exactly the body limit is read.
  std::string padded = json{{"job_id", "nope"}, {"output_dir", out.string()}}.dump();
  // Spaces after the object are allowed in JSON, so this body fills the limit exactly and is still
  // parsed. Reaching the invalid_job_id refusal proves that it was read.
  padded.resize(media_image_route::kRequestBodyLimit, ' ');
  EXPECT_EQ(json::parse(post(kStatusPath, padded).body)["code"], "invalid_job_id");

  // A failed job polled twice is reported once.
  media.set_states({"failed"});
  media.set_job_failure("job_interrupted", 2);
  recorder.clear();
  const std::string job = fresh_job();
  // Both polls get the full answer, refund included; only the report is held back the second time.
  for (int i = 0; i < 2; ++i) {
    auto answer = status(job);
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(json::parse(answer.body),
              json({{"code", "image_job_interrupted"},
                    {"message", "The image service restarted before the image was ready. Please try again."},
                    {"refunded_prompts", 2},
                    {"status", "error"}}));
  }
  EXPECT_EQ(recorder.count("media_image_bridge", "job_interrupted"), 1u);
  status(fresh_job());
  EXPECT_EQ(recorder.count("media_image_bridge", "job_interrupted"), 2u) << "another job is its own pair";
}

TEST_F(ImageJobs, ReportsResumeOnceTheReportedSetIsFull) {
  // Failures recorded by earlier tests would count towards the 512 and make the set fill up sooner
  // than the arithmetic below expects.
  reset_reported_for_tests();
  recorder.clear();
  media.set_status_reply(fakes::MediaReply{404, "{}"});
  const std::string first = fresh_job();
  status(first);
  status(first);
  EXPECT_EQ(recorder.count("media_image_bridge", "job_not_found"), 1u);
  // Starts at 1 because the first job already takes one place: 1 + 511 = 512 reports, and the set
  // is exactly full.
  for (std::size_t i = 1; i < kReportedLimit; ++i) status(fresh_job());
  EXPECT_EQ(recorder.count("media_image_bridge", "job_not_found"), kReportedLimit);
  // The set holds 512 pairs: the next one empties it, so the first job is reported again.
  status(first);
  // The first job was still in the set when it was asked about again. It is reported all the same,
  // so a full set is emptied before the lookup and not after it.
  EXPECT_EQ(recorder.count("media_image_bridge", "job_not_found"), kReportedLimit + 1);
}

}  // namespace
}  // namespace app_lib::core::server::media_image_job_route
