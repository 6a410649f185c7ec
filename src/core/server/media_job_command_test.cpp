/*
 * Runs the bodies of the two job status commands against a fake media service, a temporary data
 * folder and a secret store with an in-memory keychain. The fixture sets up a signed-in user with
 * one workspace, "chat"; each test scripts the service's replies and compares the JSON or the
 * failure that comes back. The script is consumed call by call, so the order of the calls within a
 * test matters.
 */
#include "src/core/server/media_job_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/keychain/memory.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::media_job_command {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The process id fills the first group and a counter the last, so ids differ within a run and
// between test processes running side by side. Process 4660 starts with
// 00001234-0000-4000-a000-000000000001.
std::string fresh_job_id() {
  static std::uint64_t n = 0;
  return fmt::format("{:08x}-0000-4000-a000-{:012x}", ::getpid(), ++n);
}

class JobStatusCommands : public testing::Test {
 protected:
  JobStatusCommands() {
    // The workspace folder must exist beforehand, or each request for "chat" would end in
    // invalid_output_dir.
    fs::create_directories(data / "sdk-workspaces" / "chat");
    store = secret_store::SecretStore::open(tmp.path() / "vault", std::make_shared<platform::keychain::MemoryBackend>())
                .value();
    EXPECT_TRUE(store->set("session_token", secret_store::to_bytes("jwt")));
  }
  // The answers' values; the page's own test reads their member order.
  static std::expected<json, MediaJobStatusFailure> values(
      std::expected<nlohmann::ordered_json, MediaJobStatusFailure> answer) {
    if (!answer) return std::unexpected(answer.error());
    // Plain json sorts its members, so the comparisons in the tests do not depend on their order.
    return json(*answer);
  }
  std::expected<json, MediaJobStatusFailure> image(std::string key, std::string job,
                                                   std::shared_ptr<secret_store::SecretStore> s) {
    // The outer value() unwraps what block_on returns. The command's own failure is the inner
    // expected and reaches the test intact.
    return values(
        async_runtime()
            .block_on(image_job_status_in(data, std::move(s), std::move(key), std::move(job), media.base_url()))
            .value());
  }
  std::expected<json, MediaJobStatusFailure> image(std::string job) { return image("chat", std::move(job), store); }
  std::expected<json, MediaJobStatusFailure> video(std::string job) {
    return values(
        async_runtime().block_on(video_job_status_in(data, store, "chat", std::move(job), media.base_url())).value());
  }

  // Declaration order matters: data takes its path from tmp, and destruction in reverse drops the
  // store and the service before the folder.
  test_support::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fakes::FakeMediaService media;
  std::shared_ptr<secret_store::SecretStore> store;
};

TEST_F(JobStatusCommands, InputsAreCheckedBeforeTheService) {
  // Each case breaks one input and keeps the others valid. "missing" is an acceptable key without
  // a folder, so it gets past the key check and fails at the folder.
  struct Case {
    std::string key;
    std::string job;
    bool signed_in;
    MediaJobStatusFailure failure;
  } cases[] = {
      {"a/b", fresh_job_id(), true, {"invalid_chat_id", 400}},
      {" chat", fresh_job_id(), true, {"invalid_chat_id", 400}},
      {"chat", "not-a-uuid", true, {"invalid_job_id", 400}},
      {"missing", fresh_job_id(), true, {"invalid_output_dir", 400}},
      {"chat", fresh_job_id(), false, {"sign_in_required", 401}},
  };
  for (const auto& c : cases) {
    auto answer = image(c.key, c.job, c.signed_in ? store : nullptr);
    ASSERT_FALSE(answer) << c.key << " " << c.job;
    EXPECT_EQ(answer.error(), c.failure);
  }
  EXPECT_EQ(MediaJobStatusFailure({"sign_in_required", 401}).to_json(),
            json({{"code", "sign_in_required"}, {"httpStatus", 401}}));
  // None of the five refusals may have caused a request.
  EXPECT_TRUE(media.requests().empty());
}

TEST_F(JobStatusCommands, ImageViews) {
  const std::string job = fresh_job_id();
  // The ids contain the hex digit a, so the upper-case form really differs. The answer must still
  // carry the lower-case id.
  std::string upper = job;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One state is used per status check: the first call sees "running", the second "succeeded".
  media.set_states({"running", "succeeded"});
  media.set_content({.body = fakes::FakeBlenderExtension::tiny_png(), .content_type = "image/png"});
  EXPECT_EQ(image(upper), json({{"jobId", job}, {"status", "running"}}));
  auto saved = image(job);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["status"], "succeeded");
  const std::string file = (*saved)["file"];
  EXPECT_TRUE(fs::exists(data / "sdk-workspaces" / "chat" / file));
  EXPECT_EQ(saved->size(), 3u) << "no hash and no picture data";
  EXPECT_EQ(image(job), saved) << "found again without a download";
  EXPECT_EQ(media.count("GET", "/v1/media/image/jobs/", "/content"), 1u);

  // The same job now reports a failure although its file is saved, which shows that the state is
  // asked for on each call.
  media.set_states({"failed"});
  media.set_job_failure("job_interrupted", 3);
  // The service's job_interrupted reaches the page as image_job_interrupted.
  EXPECT_EQ(image(job),
            json({{"jobId", job}, {"status", "failed"}, {"reason", "image_job_interrupted"}, {"refundedPrompts", 3}}));
  media.set_states({"expired"});
  // Without a code from the service the reason falls back to a fixed one, and without a count
  // refundedPrompts is absent.
  media.set_job_failure(std::nullopt, std::nullopt);
  EXPECT_EQ(image(job), json({{"jobId", job}, {"status", "expired"}, {"reason", "image_generation_expired"}}));

  media.set_status_reply(fakes::MediaReply{503, "{}"});
  auto failed = image(job);
  ASSERT_FALSE(failed);
  // Here the check itself failed, so the command rejects, and the service's 503 becomes a 502.
  EXPECT_EQ(failed.error(), MediaJobStatusFailure({"image_status_failed", 502}));
}

TEST_F(JobStatusCommands, VideoViews) {
  const std::string job = fresh_job_id();
  media.set_states({"queued", "failed"});
  media.set_job_failure("Sensitive_Output", 2);
  EXPECT_EQ(video(job), json({{"jobId", job}, {"status", "queued"}, {"createdAt", "2026-12-17T04:00:00Z"}}));
  EXPECT_EQ(video(job), json({{"jobId", job}, {"status", "failed"}, {"refundedPrompts", 2}}))
      << "a reason that is not a safe code is left out";
  // No new states are set: the last one, "failed", keeps being served once the list has run out.
  media.set_job_failure("video_sensitive_output", std::nullopt);
  EXPECT_EQ(video(job), json({{"jobId", job}, {"status", "failed"}, {"reason", "video_sensitive_output"}}));

  const std::string done = fresh_job_id();
  media.set_states({"succeeded"});
  media.set_content({.body = "fake mp4 bytes"});
  auto saved = video(done);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["status"], "succeeded");
  EXPECT_EQ((*saved)["path"], (data / "sdk-workspaces" / "chat" / (*saved)["file"].get<std::string>()).string());
}

}  // namespace
}  // namespace app_lib::core::server::media_job_command
