#include "src/core/server/media_video_route.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "src/lib/runtime.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::media_video_route {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VideoJobCheckTest : public testing::Test {
 protected:
  VideoJobCheckTest() { fs::create_directories(out); }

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

  static std::uint64_t& counter() {
    static std::uint64_t n = 0;
    return n;
  }
};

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

TEST(VideoRecords, AudioSniff) {
  struct Case {
    std::string bytes;
    bool audio;
  };
  const Case cases[] = {{std::string("RIFF\0\0\0\0WAVE", 12), true},
                        {"ID3\x04", true},
                        {"\xFF\xFB\x90", true},
                        {"\xFF\xDF", false},
                        {"OggS\0\x02", false},
                        {std::string("RIFF\0\0\0\0WEBP", 12), false}};
  for (const Case& c : cases) EXPECT_EQ(is_workspace_audio(c.bytes), c.audio) << c.bytes;
}

TEST_F(VideoJobCheckTest, PendingThenSavedOnce) {
  media.set_states({"running", "succeeded"});
  media.set_content({.body = std::string(100'000, 'v'), .content_type = "video/mp4; codecs=\"avc1\""});
  auto pending = check(job);
  ASSERT_TRUE(pending);
  EXPECT_EQ(std::get<Pending>(*pending).status, VideoStatus::running);
  auto saved = check(job);
  ASSERT_TRUE(saved) << saved.error().log_code;
  const auto& s = std::get<Saved>(*saved);
  EXPECT_EQ(s.path, (out / s.file).string());
  EXPECT_EQ(read_file(s.path), std::string(100'000, 'v'));
  auto again = check(job);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Saved>(*again).file, s.file);
  EXPECT_EQ(media.count("GET", "/v1/media/video/", "/content"), 1u);
  const auto requests = media.requests();
  EXPECT_EQ(requests.front().headers.at("authorization"), "Bearer session");

  fs::remove(s.path);
  auto redownloaded = check(job);
  ASSERT_TRUE(redownloaded);
  EXPECT_NE(std::get<Saved>(*redownloaded).file, s.file);
  EXPECT_EQ(media.count("GET", "/v1/media/video/", "/content"), 2u);
}

TEST_F(VideoJobCheckTest, RefusedContent) {
  media.set_states({"succeeded"});
  struct Case {
    std::string name;
    fakes::MediaContent content;
    std::string log_code;
    unsigned status;
  };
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
    EXPECT_EQ(r.error().job_state, "succeeded") << c.name;
    EXPECT_TRUE(names_in(out).empty()) << c.name;
  }
}

TEST_F(VideoJobCheckTest, ExactlySixtyFourMebibytesIsSaved) {
  media.set_states({"succeeded"});
  media.set_content({.body = std::string(67'108'864, 'm'), .piece = 1 << 20});
  auto r = check(job);
  ASSERT_TRUE(r) << r.error().log_code;
  EXPECT_EQ(fs::file_size(std::get<Saved>(*r).path), 67'108'864u);
}

TEST_F(VideoJobCheckTest, StatusAnswers) {
  media.set_reported_job_id("00000000-0000-4000-8000-000000000001");
  auto other = check(job);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "video_status_failed");
  EXPECT_EQ(other.error().log_code, "upstream_payload_invalid");
  media.set_reported_job_id(std::nullopt);

  media.set_states({"failed"});
  auto failed = check(job);
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<Failed>(*failed).error, "video_sensitive_output");
  EXPECT_EQ(std::get<Failed>(*failed).refunded_prompts, 1u);

  media.set_status_reply(fakes::MediaReply{.status = 404, .body = R"({"error_code":"draft_not_found"})"});
  auto missing = check(job);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "video_job_not_found");
  EXPECT_EQ(missing.error().upstream_status, 404u);
}

TEST_F(VideoJobCheckTest, ConcurrentChecksDownloadOnce) {
  media.set_states({"succeeded"});
  media.set_content({.body = std::string(300'000, 'c'), .hold_after_first_piece = true});
  auto dir = media_route::validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  auto first = async_runtime().spawn(check_video_job(*dir, "session", media.base_url(), job));
  ASSERT_TRUE(media.wait_for_content_started(1, 10s));
  auto second = async_runtime().spawn(check_video_job(*dir, "session", media.base_url(), job));
  ASSERT_TRUE(test_support::eventually([&] { return media.count("GET", "/v1/media/video/" + job) >= 2; }));
  media.release_content();
  auto a = async_runtime().block_on(first.join()).value().value().value();
  auto b = async_runtime().block_on(second.join()).value().value().value();
  EXPECT_EQ(std::get<Saved>(a).file, std::get<Saved>(b).file);
  EXPECT_EQ(media.count("GET", "/v1/media/video/", "/content"), 1u);
  EXPECT_EQ(names_in(out).size(), 1u);
}

TEST_F(VideoJobCheckTest, FolderRenamedMidDownloadLeavesNothing) {
  media.set_states({"succeeded"});
  media.set_content({.body = std::string(300'000, 'r'), .hold_after_first_piece = true});
  auto dir = media_route::validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  auto task = async_runtime().spawn(check_video_job(*dir, "session", media.base_url(), job));
  ASSERT_TRUE(media.wait_for_content_started(1, 10s));
  fs::rename(out, root / "renamed");
  media.release_content();
  auto r = async_runtime().block_on(task.join()).value().value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The video output folder changed while the video was downloading.");
  EXPECT_EQ(r.error().log_code, "output_dir_recheck_failed");
  EXPECT_TRUE(names_in(root / "renamed").empty());
}

}  // namespace
}  // namespace app_lib::core::server::media_video_route
