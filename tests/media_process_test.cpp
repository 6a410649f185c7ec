// Video generation and the media file commands in the whole application, run
// as a process: a job submitted through the loopback server's
// "/v1/media/video" is polled to a saved MP4 from the fake media service, an
// unknown caller is refused, and the attachment, copy and dialog commands
// answer through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/support/file_text.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_copied_file(const fs::path& p) { return test_support::file_text(p); }

struct Answer {
  bool ok = false;
  json body;
};

TEST(MediaProcess, AVideoJobIsPolledToASavedFileAndTheFileCommandsAnswer) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeMediaService media;
  fakes::FakeCrashService crash;
  const std::string job = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  media.set_next_job_id(job);
  media.set_states({"queued", "succeeded"});
  const std::string video = std::string(200'000, 'v') + "end";
  media.set_content({.body = video});

  const fs::path data = home / "data" / "Vesk" / "data";
  const fs::path workspace = data / "sdk-workspaces" / "chat";
  fs::create_directories(workspace);
  std::ofstream(workspace / "ref.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
  const fs::path copy_to = home / "kept.mp4";
  const std::string origin = "app://localhost";
  const json status_body{{"job_id", job}, {"output_dir", workspace.string()}};

  const json steps = json::array({
      {{"invoke", "get_vesk_data_folder_path"}},
      {{"invoke", "set_session_token"}, {"args", {{"token", "session-jwt"}}}},
      {{"http", {{"path", "/v1/media/video"}, {"body", {{"prompt", "a cat"}, {"output_dir", workspace.string()}}}}}},
      {{"http",
        {{"path", "/v1/media/video"},
         {"origin", origin},
         {"body", {{"prompt", " a cat "}, {"output_dir", workspace.string()}, {"reference_images", {"ref.png"}}}}}}},
      {{"http", {{"path", "/v1/media/video/status"}, {"origin", origin}, {"body", status_body}}}},
      {{"http", {{"path", "/v1/media/video/status"}, {"origin", origin}, {"body", status_body}}},
       {"save_as", "file"},
       {"field", "file"}},
      {{"invoke", "external_agent_rotate_token"}, {"save_as", "token"}},
      {{"http", {{"path", "/v1/media/video/status"}, {"bearer", "$token"}, {"body", status_body}}}},
      {{"invoke", "copy_workspace_media"},
       {"args", {{"workspaceKey", "chat"}, {"fileName", "$file"}, {"destination", copy_to.string()}}}},
      {{"invoke", "copy_workspace_media"},
       {"args", {{"workspaceKey", "chat"}, {"fileName", "$file"}, {"destination", copy_to.string()}}}},
      {{"invoke", "save_image_attachment"},
       {"headers", {{"x-image-extension", "png"}}},
       {"raw", "png bytes"},
       {"save_as", "attachment"}},
      {{"invoke", "resolve_image_attachment"}, {"args", {{"path", "$attachment"}}}},
      {{"invoke", "delete_image_attachment"}, {"args", {{"path", "$attachment"}}}},
      {{"invoke", "resolve_image_attachment"}, {"args", {{"path", "$attachment"}}}},
      {{"invoke", "open_dialog"}, {"args", {{"options", {{"multiple", true}}}}}},
      {{"invoke", "save_dialog"}, {"args", {{"options", {{"defaultPath", copy_to.string()}}}}}},
  });
  const auto probe = test_support::run_probe(home, steps,
                                             test_support::probe_env(home, {{"QUORREL_API_BASE_URL", media.base_url()},
                                                                            {"QUORREL_LANDING_URL", media.base_url()},
                                                                            {"QUORREL_PORTAL_URL", media.base_url()},
                                                                            {"QUORREL_SUPABASE_URL", media.base_url()},
                                                                            {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                                                                            {"QUORREL_SENTRY_DSN", crash.dsn()}}),
                                             {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.answers;
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();

  EXPECT_EQ(answers[0].body, data.string());
  EXPECT_EQ(answers[2].body["status"], 403);
  EXPECT_EQ(answers[2].body["body"],
            (json{{"code", "origin_or_token_required"}, {"message", "Origin or token required"}, {"status", "error"}}));
  EXPECT_EQ(answers[3].body["status"], 202);
  EXPECT_EQ(answers[3].body["body"], (json{{"job_id", job}, {"status", "queued"}}));
  EXPECT_EQ(answers[4].body["body"], (json{{"job_id", job}, {"status", "queued"}}));
  ASSERT_EQ(answers[5].body["status"], 200) << answers[5].body;
  const json saved = answers[5].body["body"];
  EXPECT_EQ(saved["status"], "succeeded");
  const std::string file = saved["file"].get<std::string>();
  EXPECT_TRUE(file.starts_with("generated-") && file.ends_with(".mp4")) << file;
  EXPECT_EQ(saved["path"], (workspace / file).string());
  EXPECT_EQ(read_copied_file(workspace / file), video);
  EXPECT_EQ(answers[7].body["body"]["file"], file) << "a holder of the token checks the same job";

  // What the service saw: one signed submit with the picture, polls, one download.
  // (The application's start-up reports reach the same base address.)
  const auto requests = media.requests();
  auto submit = std::find_if(requests.begin(), requests.end(),
                             [](const auto& r) { return r.method == "POST" && r.target == "/v1/media/video"; });
  ASSERT_NE(submit, requests.end());
  EXPECT_EQ(submit->headers.at("authorization"), "Bearer session-jwt");
  const json sent = json::parse(submit->body);
  EXPECT_EQ(sent["prompt"], "a cat");
  EXPECT_EQ(sent["model"], "bytedance/seedance-2.5");
  EXPECT_EQ(sent["reference_images_base64"].size(), 1u);
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/v1/media/video"; }), 1);
  EXPECT_EQ(media.count("GET", "/v1/media/video/" + job, "/content"), 1u);

  EXPECT_TRUE(answers[8].ok) << answers[8].body;
  EXPECT_EQ(read_copied_file(copy_to), video);
  EXPECT_EQ(answers[9].body, "copy_workspace_media error: destination_exists");
  ASSERT_TRUE(answers[10].ok) << answers[10].body;
  EXPECT_TRUE(answers[10].body.get<std::string>().ends_with(".png"));
  EXPECT_TRUE(answers[11].ok) << answers[11].body;
  EXPECT_EQ(answers[12].body, true);
  EXPECT_EQ(answers[13].body, "resolve_image_attachment error: unavailable");
  EXPECT_TRUE(answers[14].ok && answers[14].body.is_null()) << "headless dialogs are cancelled";
  EXPECT_TRUE(answers[15].ok && answers[15].body.is_null());
}

}  // namespace
