/*
 * Exercises the video route at two levels against a fake media service and a temporary workspace.
 * The first fixture calls check_video_job directly, so a test sees the variant or the error with
 * its log code; the second sends whole HTTP requests through handle and reads the JSON answers. A
 * test scripts the fake's job states, content or replies, runs the code on the shared async
 * runtime, then checks the answer, the requests the fake counted and the files left in the output
 * folder. The saved-video table and the report recorder outlive a single test, so job ids must be
 * fresh and the recorder cleared before use.
 */
#include "src/core/server/media_video_route.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/keychain/memory.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::media_video_route {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Directory order is unspecified, so callers rely on the number of names and not on their
// sequence. Temporary files are listed too, which lets a test see a download in progress or one
// left behind.
std::vector<std::string> file_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are initialised in declaration order: root and out derive from tmp, so tmp must stay
// first. The constructor body runs after them and creates both folder levels.
class VideoJobCheckTest : public testing::Test {
 protected:
  VideoJobCheckTest() { fs::create_directories(out); }

  // Validates the folder afresh on each call, then blocks until the poll and any download are
  // done. The outer value() unwraps the runtime's own result, so the returned expected is the one
  // from check_video_job. The coroutine takes the folder by reference; the local dir outlives it
  // because block_on waits.
  std::expected<VideoJobCheck, VideoJobCheckError> check(const std::string& job) {
    auto dir = media_route::validate_output_dir(root, out.string());
    EXPECT_TRUE(dir);
    return async_runtime().block_on(check_video_job(*dir, "session", media.base_url(), job)).value();
  }

  test_support::TempDir tmp;
  fs::path root = tmp.path() / "sdk-workspaces";
  fs::path out = root / "chat";
  fakes::FakeMediaService media;
  // A fresh id per test: the saved-video table lives for the process.
  std::string job = parse_uuid(fmt::format("{:08x}-0000-4000-8000-{:012x}", ::getpid(), ++counter())).value();

  // Incremented before use, so the first id of a process ends in 000000000001. The process id
  // fills the first group, which keeps ids of different test processes apart as well.
  static std::uint64_t& counter() {
    static std::uint64_t n = 0;
    return n;
  }
};

// The failed record shows three tolerances at once: an upper-case id is lowered, an unknown key is
// ignored, and a refund of 0, being below the range of 1 to 100000, is dropped without losing the
// record. An unknown status, a malformed id or text after the closing brace refuses the whole
// record.
TEST(VideoRecords, ParseApiJobAndUuid) {
  auto job = parse_api_job(R"({"job_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","status":"failed","error":"x",
                              "refunded_prompts":0,"other":true})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(job->status, VideoStatus::failed);
  EXPECT_EQ(job->refunded_prompts, std::nullopt);
  EXPECT_FALSE(parse_api_job(R"({"job_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"done"})"));
  EXPECT_FALSE(parse_api_job(R"({"job_id":"nope","status":"queued"})"));
  EXPECT_FALSE(parse_api_job(R"({"job_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"queued"} x)"));
  EXPECT_EQ(parse_uuid("{6f9619ff-8b86-d011-b42d-00c04fc964ff}"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(parse_uuid("6f9619ff8b86d011b42d00c04fc964ff"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_FALSE(parse_uuid(" 6f9619ff-8b86-d011-b42d-00c04fc964ff"));
}

// RIFF is a container shared by WAV and WebP, so the tag at bytes 8 to 11 decides. For raw MPEG
// audio the second byte must have its top three bits set: 0xFB is 11111011 and passes, 0xDF is
// 11011111 and does not.
TEST(VideoRecords, AudioSniff) {
  struct Case {
    std::string bytes;
    bool audio;
  };
  // The explicit length of 12 keeps the four zero bytes; built from the bare literal, the string
  // would end after "RIFF".
  const Case cases[] = {{std::string("RIFF\0\0\0\0WAVE", 12), true},
                        {"ID3\x04", true},
                        {"\xFF\xFB\x90", true},
                        {"\xFF\xDF", false},
                        {"OggS\0\x02", false},
                        {std::string("RIFF\0\0\0\0WEBP", 12), false}};
  for (const Case& c : cases) EXPECT_EQ(is_workspace_audio(c.bytes), c.audio) << c.bytes;
}

// Follows one job through four checks: still running, downloaded, answered from the saved file,
// and downloaded again after that file is gone.
TEST_F(VideoJobCheckTest, PendingThenSavedOnce) {
  media.set_states({"running", "succeeded"});
  // The codecs parameter after the media type must not get the content refused; only the type in
  // front of it counts.
  media.set_content({.body = std::string(100'000, 'v'), .content_type = "video/mp4; codecs=\"avc1\""});
  auto pending = check(job);
  ASSERT_TRUE(pending);
  EXPECT_EQ(std::get<Pending>(*pending).status, VideoStatus::running);
  auto saved = check(job);
  ASSERT_TRUE(saved) << saved.error().log_code;
  const auto& s = std::get<Saved>(*saved);
  EXPECT_EQ(s.path, (out / s.file).string());
  EXPECT_EQ(read_file(s.path), std::string(100'000, 'v'));
  // The fake keeps answering succeeded, yet the content count stays at one because the table still
  // points to an existing file.
  auto again = check(job);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Saved>(*again).file, s.file);
  EXPECT_EQ(media.count("GET", "/v1/media/video/", "/content"), 1u);
  const auto requests = media.requests();
  EXPECT_EQ(requests.front().headers.at("authorization"), "Bearer session");

  // With the file deleted, the table entry is no longer usable, so the next check must fetch the
  // content again. The new file gets a different name from the first.
  fs::remove(s.path);
  auto redownloaded = check(job);
  ASSERT_TRUE(redownloaded);
  EXPECT_NE(std::get<Saved>(*redownloaded).file, s.file);
  EXPECT_EQ(media.count("GET", "/v1/media/video/", "/content"), 2u);
}

// All cases share one job id. That works because a refused download saves nothing, so each check
// starts a new one.
TEST_F(VideoJobCheckTest, RefusedContent) {
  media.set_states({"succeeded"});
  struct Case {
    std::string name;
    fakes::MediaContent content;
    std::string log_code;
    unsigned status;
  };
  // The size case only declares 67,108,865 bytes, one more than 64 × 1,048,576, and is answered
  // with 413. The last case breaks off during the body, when part of it may already have been
  // received.
  const Case cases[] = {
      {"quicktime", {.content_type = "video/quicktime"}, "content_type_invalid", 502},
      {"no content type", {.content_type = std::nullopt}, "content_type_invalid", 502},
      {"declared 64 MiB + 1", {.declared_length = 67'108'865}, "content_too_large", 413},
      {"content 500", {.status = 500}, "content_http_failed", 502},
      {"dropped halfway", {.body = std::string(200'000, 'x'), .drop_halfway = true}, "content_stream_failed", 502},
  };
  for (const Case& c : cases) {
    media.set_content(c.content);
    auto r = check(job);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().log_code, c.log_code) << c.name;
    EXPECT_EQ(r.error().http_status, c.status) << c.name;
    // The job itself succeeded and only fetching its file failed; job_state lets a caller tell
    // this from a failed job.
    EXPECT_EQ(r.error().job_state, "succeeded") << c.name;
    // Checked after each case, so neither a partial nor a temporary file may remain.
    EXPECT_TRUE(file_names_in(out).empty()) << c.name;
  }
}

// The accepting side of the size limit: 64 × 1,048,576 = 67,108,864 bytes is still saved, while
// one byte more is refused in RefusedContent.
TEST_F(VideoJobCheckTest, ExactlySixtyFourMebibytesIsSaved) {
  media.set_states({"succeeded"});
  media.set_content({.body = std::string(67'108'864, 'm'), .piece = 1 << 20});
  auto r = check(job);
  ASSERT_TRUE(r) << r.error().log_code;
  EXPECT_EQ(fs::file_size(std::get<Saved>(*r).path), 67'108'864u);
}

TEST_F(VideoJobCheckTest, StatusAnswers) {
  // The id under test starts with this process's id, so it cannot equal this one. A record about
  // another job is treated as an invalid payload, even if its status is well formed.
  media.set_reported_job_id("00000000-0000-4000-8000-000000000001");
  auto other = check(job);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "video_status_failed");
  EXPECT_EQ(other.error().log_code, "upstream_payload_invalid");
  // Without this reset the later polls would also be refused for the foreign id.
  media.set_reported_job_id(std::nullopt);

  media.set_states({"failed"});
  auto failed = check(job);
  // A failed job is a normal result, held in the Failed alternative; the error side is for checks
  // that could not be completed.
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<Failed>(*failed).error, "video_sensitive_output");
  EXPECT_EQ(std::get<Failed>(*failed).refunded_prompts, 1u);

  // The service's own error code is not passed on: a 404 becomes video_job_not_found, with the
  // original status kept in upstream_status.
  media.set_status_reply(fakes::MediaReply{.status = 404, .body = R"({"error_code":"draft_not_found"})"});
  auto missing = check(job);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "video_job_not_found");
  EXPECT_EQ(missing.error().upstream_status, 404u);
}

// Two checks of the same job overlap while the content is held back. The per-job lock makes the
// second wait and then reuse the file that the first one saved.
TEST_F(VideoJobCheckTest, ConcurrentChecksDownloadOnce) {
  media.set_states({"succeeded"});
  media.set_content({.body = std::string(300'000, 'c'), .hold_after_first_piece = true});
  // Both coroutines refer to this one validated folder, so it must live until both are joined. The
  // string arguments are taken by value and need no such care.
  auto dir = media_route::validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  auto first = async_runtime().spawn(check_video_job(*dir, "session", media.base_url(), job));
  // The first check must own the download before the second starts; otherwise either of them could
  // be the one that fetches.
  ASSERT_TRUE(media.wait_for_content_started(1, 10s));
  auto second = async_runtime().spawn(check_video_job(*dir, "session", media.base_url(), job));
  ASSERT_TRUE(test_support::eventually([&] { return media.count("GET", "/v1/media/video/" + job) >= 2; }));
  media.release_content();
  // Three layers are unwrapped here: the blocking call, the joined task and the check's own
  // expected.
  auto a = async_runtime().block_on(first.join()).value().value().value();
  auto b = async_runtime().block_on(second.join()).value().value().value();
  EXPECT_EQ(std::get<Saved>(a).file, std::get<Saved>(b).file);
  EXPECT_EQ(media.count("GET", "/v1/media/video/", "/content"), 1u);
  EXPECT_EQ(file_names_in(out).size(), 1u);
}

// A rename while the body is arriving must end in an error, not in a video saved at a place the
// caller did not name.
TEST_F(VideoJobCheckTest, FolderRenamedMidDownloadLeavesNothing) {
  media.set_states({"succeeded"});
  media.set_content({.body = std::string(300'000, 'r'), .hold_after_first_piece = true});
  auto dir = media_route::validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  auto task = async_runtime().spawn(check_video_job(*dir, "session", media.base_url(), job));
  ASSERT_TRUE(media.wait_for_content_started(1, 10s));
  // The server has sent its first piece, but the download is under way only
  // once its temporary file is open in the folder; renamed before that, the
  // folder is simply missing when the file is made.
  ASSERT_TRUE(test_support::eventually([&] { return file_names_in(out).size() == 1; }));
  // An open file follows its folder through a rename, but the validated path no longer exists. The
  // check made after the download notices this.
  fs::rename(out, root / "renamed");
  media.release_content();
  auto r = async_runtime().block_on(task.join()).value().value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The video output folder changed while the video was downloading.");
  EXPECT_EQ(r.error().log_code, "output_dir_recheck_failed");
  // Cleanup has to reach the temporary file in the moved folder, although its old path is gone.
  EXPECT_TRUE(file_names_in(root / "renamed").empty());
}

}  // namespace
}  // namespace app_lib::core::server::media_video_route

// --- The route -------------------------------------------------------------------------

namespace app_lib::core::server::media_video_route {
namespace {

using nlohmann::json;

// Drives handle as the app's page would, with an origin header and a JSON body. The environment
// variable sends the route to the fake service, here with a trailing slash on the base URL, and
// the secret store uses a memory backend instead of the system keychain.
class VideoRoute : public testing::Test {
 protected:
  VideoRoute() {
    fs::create_directories(out);
    env.set("QUORREL_API_BASE_URL", media.base_url() + "/");
    store = secret_store::SecretStore::open(tmp.path() / "vault", std::make_shared<platform::keychain::MemoryBackend>())
                .value();
  }
  // The spaces around the token are deliberate input: the service must receive "Bearer jwt"
  // without them. A test that skips this call gets 401 on submission.
  void sign_in() { ASSERT_TRUE(store->set("session_token", secret_store::to_bytes(" jwt "))); }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next line uses it.
  void write(const std::string& name, std::string bytes) { std::ofstream(out / name, std::ios::binary) << bytes; }

  // A null body is sent as empty text, not as the word null. The request is taken by reference,
  // which is fine here because block_on finishes before r goes out of scope.
  http::Response post(std::string_view path, const json& body, std::string method = "POST") {
    http::Request r;
    r.method = std::move(method);
    r.target = std::string(path);
    r.headers.add("origin", "app://localhost");
    r.body = http::memory_body(body.is_null() ? std::string() : body.dump());
    return async_runtime().block_on(handle(r, root, store)).value();
  }
  // Keys in extra replace the defaults of the same name, so a case can spoil just the prompt or
  // the folder and keep the rest valid.
  json submit_body(json extra = json::object()) {
    json body{{"prompt", "a cat"}, {"output_dir", out.string()}};
    body.update(extra);
    return body;
  }

  test_support::TempDir tmp;
  fs::path root = tmp.path() / "sdk-workspaces";
  fs::path out = root / "chat";
  fakes::FakeMediaService media;
  test_support::EnvOverride env;
  std::shared_ptr<secret_store::SecretStore> store;
};

// For sizes of 8 and up, size is the full length: the signature overwrites the first eight filler
// bytes. Only the signature is real, which is enough for a check of the file type.
std::string png_bytes(std::size_t size) {
  std::string b(size, 'p');
  b.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
  return b;
}

// Each case breaks one rule of an otherwise valid request. Signing in first keeps a missing
// session from being the reason for a refusal.
TEST_F(VideoRoute, SubmitRefusals) {
  sign_in();
  // 7 << 20 is 7,340,032 bytes. Four such images make 29,360,128 and stay within the joint limit
  // of 31,457,280; the fifth brings the sum to 36,700,160.
  write("a.png", png_bytes(7 << 20));
  for (int i = 1; i <= 5; ++i) fs::copy_file(out / "a.png", out / fmt::format("i{}.png", i));
  write("pic.gif", "GIF89a" + std::string(100, 'g'));
  write("song.ogg", std::string("OggS\0\x02", 6));
  struct Case {
    std::string name;
    json extra;
    unsigned status;
    std::string code;
    std::string message;  // empty: not checked
  };
  // The six image names do not exist, so the answer about too many images shows that the count is
  // checked before any file is read. In the GIF case, the image number in the message counts from
  // one.
  const Case cases[] = {
      {"an eighteenth key", {{"quality", "high"}}, 400, "invalid_request", "Invalid video generation request."},
      {"blank prompt", {{"prompt", "   "}}, 400, "invalid_request", ""},
      {"2,001 characters", {{"prompt", std::string(2001, 'p')}}, 400, "invalid_request", ""},
      {"folder outside",
       {{"output_dir", tmp.path().string()}},
       400,
       "invalid_output_dir",
       "The video output folder is invalid."},
      {"six images",
       {{"reference_images", {"x1", "x2", "x3", "x4", "x5", "x6"}}},
       400,
       "invalid_reference_images",
       "Too many reference images."},
      {"five of 7 MiB",
       {{"reference_images", {"i1.png", "i2.png", "i3.png", "i4.png", "i5.png"}}},
       413,
       "reference_images_too_large",
       "The reference images are too large together."},
      {"a GIF second",
       {{"reference_images", {"i1.png", "pic.gif"}}},
       400,
       "invalid_reference_image",
       "Reference image 2 must be a PNG, JPEG or WebP file in the current workspace."},
      {"Ogg audio", {{"reference_audio", "song.ogg"}}, 400, "reference_audio_invalid", ""},
      {"missing frame", {{"first_frame", "none.png"}}, 400, "invalid_first_frame", ""},
  };
  for (const Case& c : cases) {
    auto r = post(kSubmitPath, submit_body(c.extra));
    EXPECT_EQ(r.status, c.status) << c.name;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["code"], c.code) << c.name;
    EXPECT_EQ(body["status"], "error") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message) << c.name;
    }
    // Errors need this header too: a browser page cannot read a cross-origin answer without it.
    EXPECT_EQ(r.find_header("access-control-allow-origin"), "app://localhost") << c.name;
  }
  // The fake is not reset between cases, so this single count covers all of them.
  EXPECT_EQ(media.count("POST", "/v1/media/video"), 0u) << "nothing reached the service";
}

TEST_F(VideoRoute, SubmitSendsTheJobAndStatusSavesIt) {
  auto unsigned_in = post(kSubmitPath, submit_body());
  EXPECT_EQ(unsigned_in.status, 401);
  sign_in();
  write("ref.png", png_bytes(100));
  write("voice.wav", std::string("RIFF\0\0\0\0WAVEfmt ", 16));
  // A blank model falls back to the default and a null draft counts as absent, while seed is
  // passed through unchanged.
  auto r = post(kSubmitPath, submit_body({{"model", "  "},
                                          {"reference_images", {"ref.png"}},
                                          {"reference_audio", "voice.wav"},
                                          {"seed", 7},
                                          {"draft", nullptr}}));
  ASSERT_EQ(r.status, 202) << r.body;
  auto answer = json::parse(r.body);
  // Comparing the whole object also proves that the answer has no further fields.
  EXPECT_EQ(answer, (json{{"job_id", media.last_job_id()}, {"status", "queued"}}));
  // Index 0 is this submission, so the earlier 401 was answered without contacting the service.
  auto sent = json::parse(media.requests().at(0).body);
  EXPECT_EQ(sent["model"], kDefaultModel);
  EXPECT_EQ(sent["prompt"], "a cat");
  EXPECT_EQ(sent["seed"], 7);
  // The service gets file contents as base64 under different key names; the local output folder is
  // not sent.
  EXPECT_EQ(sent["reference_images_base64"].size(), 1u);
  EXPECT_TRUE(sent.contains("reference_audio_base64"));
  EXPECT_FALSE(sent.contains("draft"));
  EXPECT_FALSE(sent.contains("output_dir"));
  EXPECT_EQ(media.requests().at(0).headers.at("authorization"), "Bearer jwt");

  // Set after the submission, so the two polls below see running first and succeeded second.
  media.set_states({"running", "succeeded"});
  json status{{"job_id", answer["job_id"]}, {"output_dir", out.string()}};
  EXPECT_EQ(json::parse(post(kStatusPath, status).body)["status"], "running");
  auto saved = post(kStatusPath, status);
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto file = json::parse(saved.body);
  EXPECT_EQ(file["status"], "succeeded");
  EXPECT_EQ(file["path"], (out / file["file"].get<std::string>()).string());
  EXPECT_TRUE(fs::is_regular_file(file["path"].get<std::string>()));

  auto bad_id = post(kStatusPath, json{{"job_id", "nope"}, {"output_dir", out.string()}});
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(json::parse(bad_id.body)["code"], "invalid_job_id");
}

// The known error code is kept and the refund carried over, but the service's message "x" is
// replaced by the route's own text. The body is compared as text, so key order and spacing count.
TEST_F(VideoRoute, MappedRefusalKeepsTheRefund) {
  sign_in();
  media.set_submit_reply(fakes::MediaReply{
      .status = 400, .body = R"({"error_code":"video_copyright","message":"x","refunded_prompts":2})"});
  auto r = post(kSubmitPath, submit_body());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"code":"video_copyright","message":"Seedance can't use protected characters or brands. Describe the scene in your own words.","refunded_prompts":2,"status":"error"})");
  // A success status alone is not enough: "x" is no UUID, so the answer becomes a failure instead
  // of handing out an id that could not be polled.
  media.set_submit_reply(fakes::MediaReply{.status = 200, .body = R"({"job_id":"x","status":"queued"})"});
  EXPECT_EQ(json::parse(post(kSubmitPath, submit_body()).body)["code"], "video_generation_failed");
}

TEST_F(VideoRoute, FailuresAreLoggedAndReportedWithTheirContext) {
  // The recorder is shared by the process, so it is cleared to keep earlier failures out of the
  // counts.
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  sign_in();
  write("a.png", png_bytes(7 << 20));
  for (int i = 1; i <= 5; ++i) fs::copy_file(out / "a.png", out / fmt::format("i{}.png", i));
  auto r = post(kSubmitPath, submit_body({{"reference_images", {"i1.png", "i2.png", "i3.png", "i4.png", "i5.png"}}}));
  EXPECT_EQ(r.status, 413);
  // "upstream None" is expected because the request was refused before anything was sent.
  EXPECT_EQ(recorder.log_count("[media] /v1/media/video failed: reference_images_too_large (http 413, upstream None)"),
            1u);
  ASSERT_EQ(recorder.count("media_video_bridge", "reference_images_too_large"), 1u);
  // Without the count asserted above, this loop would pass on an empty recorder without checking a
  // single tag.
  for (const auto& report : recorder.reports()) {
    if (!report.message.ends_with("reference_images_too_large")) continue;
    const auto& tags = report.tags;
    EXPECT_EQ(tags.at("diagnostic_schema"), "desktop_media_video_v1");
    // The tags name the image that crossed the limit, counted from one, and the sum reached with
    // it: 5 × 7,340,032 = 36,700,160 against 31,457,280.
    EXPECT_EQ(tags.at("image_index"), "5");
    EXPECT_EQ(tags.at("bytes"), std::to_string(5 * (7 << 20)));
    EXPECT_EQ(tags.at("limit"), "31457280");
  }

  // The service's refusal of a setting is logged, not reported.
  recorder.clear();
  media.set_submit_reply(fakes::MediaReply{.status = 400, .body = R"({"error_code":"unsupported_video_duration"})"});
  EXPECT_EQ(post(kSubmitPath, submit_body()).status, 400);
  EXPECT_EQ(recorder.log_count("failed: upstream_unsupported_duration (http 400, upstream Some(400))"), 1u);
  EXPECT_EQ(recorder.reports().size(), 0u);
}

TEST_F(VideoRoute, EntryChecks) {
  http::Request r;
  r.method = "OPTIONS";
  r.target = std::string(kSubmitPath);
  r.body = http::memory_body("");
  // The same preflight is refused without an origin and accepted once the header is added below.
  EXPECT_EQ(async_runtime().block_on(handle(r, root, store)).value().status, 403u);
  r.headers.add("origin", "app://localhost");
  auto preflight = async_runtime().block_on(handle(r, root, store)).value();
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.find_header("access-control-allow-methods"), "POST, OPTIONS");

  // dump() adds two quotes, so 16,382 characters make a body of exactly 16,384 bytes. It passes
  // the size check and fails only because it is not an object; one more character gives 413.
  auto exact = post(kSubmitPath, json(std::string(16'384 - 2, 'x')));
  EXPECT_EQ(json::parse(exact.body)["code"], "invalid_request");
  EXPECT_EQ(exact.status, 400);
  auto over = post(kSubmitPath, json(std::string(16'384 - 1, 'x')));
  EXPECT_EQ(over.status, 413);
  auto no_root_request = [&] {
    http::Request q;
    q.method = "POST";
    q.target = std::string(kStatusPath);
    q.body = http::memory_body("{}");
    return async_runtime().block_on(handle(q, std::nullopt, store)).value();
  };
  // The body also lacks its fields, yet the answer is 503 and not 400: the missing workspaces root
  // is reported first.
  EXPECT_EQ(no_root_request().status, 503u);
}

}  // namespace
}  // namespace app_lib::core::server::media_video_route
