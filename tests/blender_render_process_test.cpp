// Background renders and screenshot images in the whole application, run as a
// process: the page's `/v1/blender` requests and the user's own agent's
// `/mcp/blender` tool calls against the fake extension, whose scene copies
// name a fake Blender that acts as the render worker.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/file_text.h"
#include "tests/support/machine_lock.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_render_file(const fs::path& p) { return test_support::file_text(p); }

// Reads a JSON Lines log, one value per line, in the order the fake Blender wrote it. Blank lines
// are skipped, because `json::parse` throws on empty text; a half-written line throws too and so
// fails the test.
std::vector<json> json_lines(const fs::path& p) {
  std::vector<json> out;
  std::istringstream lines(read_render_file(p));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

const std::string kRenderOrigin = "app://localhost";

// The origin is left out on request, so the same body can show that the page's route answers 403
// to a caller that names none.
json render_request(const json& body, bool with_origin = true) {
  json spec{{"path", "/v1/blender"}, {"body", body}};
  if (with_origin) spec["origin"] = kRenderOrigin;
  return {{"http", spec}};
}

// `$key` is a placeholder that the probe fills with the answer saved under that name, so a step
// built here has to come after the one that mints with `save_as` set to `key`.
json mcp_call(const std::string& tool, const json& arguments) {
  return {{"http",
           {{"path", "/mcp/blender"},
            {"bearer", "$key"},
            {"body",
             {{"jsonrpc", "2.0"},
              {"id", 7},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}}}}};
}

TEST(BlenderRenderProcess, RenderPreviewAndScreenshotsComeBackAsImages) {
  // Its render worker is a Blender other tests' status scans would see. Taken
  // before the port, as every test that takes both does.
  test_support::MachineLock blenders("blenders");
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;

  // The fake Blender the user chose; a render starts it as the worker.
  const fs::path exe = home / "b" / "blender";
  fs::create_directories(exe.parent_path());
  // The binary is copied so that its config and logs, which are looked up beside the executable,
  // belong to this test alone.
  fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
  fs::permissions(exe, fs::perms::owner_all);
  // The temporary stream is closed at the end of the statement, so the config is on disk before
  // the probe can start the fake.
  std::ofstream(exe.parent_path() / "fake_blender.json") << json{{"render", "ok"}}.dump();
  // A second working copy that the user did not choose. It can be executed too, so a refusal to
  // start it must come from its path and not from its mode.
  const fs::path stranger = home / "elsewhere" / "blender";
  fs::create_directories(stranger.parent_path());
  fs::copy_file(QUORREL_FAKE_BLENDER_PATH, stranger);
  fs::permissions(stranger, fs::perms::owner_all);

  fakes::FakeBlenderExtension::Options options;
  // The standing answer for scene copies, used once the scripted one below is spent. The numbers
  // reappear in the render's answer: 1234 ms of copying becomes a pause of 1.23 s, and the 2
  // unsaved images are passed on.
  options.scene_copy = json{{"copy_ms", 1234},
                            {"file_bytes", 4096},
                            {"binary_path", exe.string()},
                            {"engine", "CYCLES"},
                            {"unsaved_images", 2}};
  options.write_screenshots = true;
  fakes::FakeBlenderExtension ext(options);
  // Scripted for one call only, so the first render request gets a scene copy that names the
  // stranger. This ties the order of the steps: a render placed before step 1 would use up this
  // reply and step 1 would then succeed.
  ext.script("save_scene_copy", fakes::BlenderAction::reply({{"status", "success"},
                                                             {"result",
                                                              {{"copy_ms", 5},
                                                               {"file_bytes", 1},
                                                               {"binary_path", stranger.string()},
                                                               {"engine", "CYCLES"},
                                                               {"unsaved_images", 0}}}}));

  // The tools the minted key is asked for. The schemas are bare objects, since the calls below
  // need only the names; `blender_scene_info` is listed but not called.
  json manifest = json::array();
  for (const char* name : {"blender_render_preview", "blender_viewport_screenshot", "blender_scene_info"}) {
    manifest.push_back({{"name", name}, {"description", name}, {"inputSchema", {{"type", "object"}}}});
  }
  // Each step's position is its index in `answers`, which is why the entries are numbered. The
  // invokes fill a slot too, so a step added in the middle shifts all the checks after it.
  const json steps = json::array({
      {{"invoke", "set_blender_path"}, {"args", {{"path", exe.string()}}}},                 // 0
      render_request({{"type", "render_preview"}, {"params", {{"quality", "final"}}}}),     // 1: the stranger's copy
      render_request({{"type", "render_preview"}, {"params", {{"frame", 3}}}}),             // 2
      render_request({{"type", "render_preview"}, {"params", {{"frame", 2.5}}}}),           // 3
      render_request({{"type", "render_preview"}, {"params", {}}}, /*with_origin=*/false),  // 4
      render_request({{"type", "get_viewport_screenshot"}, {"params", {}}}),                // 5
      {{"invoke", "byo_claude_mcp_mint_key"}, {"args", {{"tools", manifest}}}, {"save_as", "key"}},  // 6
      mcp_call("blender_render_preview", {{"quality", "preview"}}),                                  // 7
      mcp_call("blender_viewport_screenshot", json::object()),                                       // 8
  });
  // The two secrets are planted in the application's own environment; without them, the later
  // check that the worker lacks them would prove nothing. The timeout has to cover the whole
  // application run, both renders included.
  const auto probe = test_support::run_probe(
      home, steps,
      test_support::extension_probe_env(home, ext.port(),
                                        {{"QUORREL_APPLICATIONS_DIR", (home / "Applications").string()},
                                         // Our own secrets, which the render worker may not inherit.
                                         {"QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours"},
                                         {"QUORREL_OTLP_INGEST_TOKEN", "ingest-token-of-ours"}}),
      {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.bodies();
  // One answer per step is required before any is picked by index, as a missing one would shift
  // the rest or be read past the end.
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();

  // An executable we did not find ourselves is never started.
  EXPECT_EQ(answers[1]["body"], (json{{"status", "error"},
                                      {"result", {{"code", "background_render_unavailable"}}},
                                      {"message", "Could not start the background Blender."},
                                      {"error", "Could not start the background Blender."}}));

  // The render: the worker got the exact arguments, nice 10, null streams and the job.
  ASSERT_EQ(answers[2]["status"], 200);
  const json rendered = answers[2]["body"];
  ASSERT_EQ(rendered["status"], "success") << rendered;
  const json& result = rendered["result"];
  EXPECT_EQ(result["quality"], "preview");
  EXPECT_EQ(result["frame"], 3);
  EXPECT_EQ(result["engine"], "CYCLES");
  EXPECT_EQ(result["render_s"], 1.24);
  EXPECT_EQ(result["user_blender_paused_s"], 1.23);
  EXPECT_EQ(result["unsaved_images"], 2);
  // The image travels inside the answer as a data URL, and `path` also names the file on disk. The
  // flag `image_embedded` must not reach the page.
  EXPECT_TRUE(result["image_data_url"].get<std::string>().starts_with("data:image/")) << result;
  EXPECT_FALSE(result.contains("image_embedded"));
  const fs::path png = result["path"].get<std::string>();
  // The image lies two levels below the temporary folder, as in `tmp/quorrel_render_.../<image>`,
  // so each parent step strips one level.
  EXPECT_EQ(png.parent_path().parent_path(), home / "tmp");
  EXPECT_TRUE(png.parent_path().filename().string().starts_with("quorrel_render_"));
  EXPECT_TRUE(fs::exists(png));
  // The scene copy and the job file are gone once the answer is out, while the folder and the
  // image stay for the user.
  EXPECT_FALSE(fs::exists(png.parent_path() / "scene.blend"));
  EXPECT_FALSE(fs::exists(png.parent_path() / "job.json"));
  // The mask drops bits such as set-group-ID, which a parent folder can pass on, and leaves the
  // nine access bits to compare with 0700.
  EXPECT_EQ(fs::status(png.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto renders = json_lines(exe.parent_path() / "renders.jsonl");
  // Steps 2 and 7 make the two lines. Steps 3 and 4, the bad frame and the missing origin, must
  // leave none here, so they are refused without a worker being started.
  ASSERT_EQ(renders.size(), 2u);  // this render and the agent's
  const json& first = renders[0];
  const fs::path folder = png.parent_path();
  // Blender acts on its arguments in order, so the scene has to stand before `--python` for the
  // script to find it loaded, and what follows `--` is left to the script. Index 3, the value
  // given to `-t`, is not compared.
  EXPECT_EQ(first["args"][0], "-b");
  EXPECT_EQ(first["args"][1], "--factory-startup");
  EXPECT_EQ(first["args"][2], "-t");
  EXPECT_EQ(first["args"][4], (folder / "scene.blend").string());
  EXPECT_EQ(first["args"][5], "--python");
  EXPECT_EQ(first["args"][6], (folder / "render_worker.py").string());
  EXPECT_EQ(first["args"][7], "--");
  EXPECT_EQ(first["args"][8], (folder / "job.json").string());
  // Ten steps nicer than the application, which runs at this test's own niceness.
  EXPECT_EQ(first["nice"], std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19));
  for (const json& start : json_lines(exe.parent_path() / "environments.jsonl")) {
    // The log can also hold starts that are not renders; only those with `-b` first are workers.
    // The empty check comes first because `start` is const, and indexing a const array past its
    // end is undefined.
    if (start["args"].empty() || start["args"][0] != "-b") continue;
    // `HOME` must be there, which shows that the environment was really recorded. With an empty
    // list, the checks for the secrets would pass without testing anything.
    EXPECT_TRUE(std::ranges::count(start["env"], json("HOME"))) << start;
    for (const char* secret : {"QUORREL_UPDATER_SIGNING_KEY", "QUORREL_OTLP_INGEST_TOKEN"}) {
      EXPECT_FALSE(std::ranges::count(start["env"], json(secret))) << secret << " reached the render worker";
    }
  }
  EXPECT_EQ(first["stdin"], "/dev/null");
  EXPECT_EQ(first["stderr"], "/dev/null");
  // The texts are compared rather than the values because nlohmann's `==` takes 3 and 3.0 as
  // equal, while `dump` tells them apart. Keys are sorted in a default `json`, so their order here
  // does not matter. Preview quality shows up as 16 samples at half the resolution.
  EXPECT_EQ(first["job"].dump(), json({{"camera", nullptr},
                                       {"cycles_device", nullptr},
                                       {"frame", 3},
                                       {"max_samples", 16},
                                       {"output", png.string()},
                                       {"resolution_scale", 0.5}})
                                     .dump());

  // Frame 2.5 is refused rather than rounded. The extra parentheses keep the comma inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(answers[3]["body"]["result"], (json{{"code", "invalid_frame"}}));
  EXPECT_EQ(answers[4]["status"], 403);

  // A viewport screenshot is embedded.
  const json shot = answers[5]["body"];
  ASSERT_EQ(shot["status"], "success") << shot;
  EXPECT_TRUE(shot["result"]["image_data_url"].get<std::string>().starts_with("data:image/")) << shot;

  // The user's own agent gets the same through `/mcp/blender`: text plus an image item.
  for (int step : {7, 8}) {
    ASSERT_EQ(answers[step]["status"], 200) << answers[step];
    const json& content = answers[step]["body"]["result"]["content"];
    ASSERT_EQ(content.size(), 2u) << answers[step];
    EXPECT_EQ(content[0]["type"], "text");
    EXPECT_EQ(content[1]["type"], "image");
    // The field may be absent from a successful answer, so a missing `isError` counts as false.
    EXPECT_FALSE(answers[step]["body"]["result"].value("isError", false));
  }
}

}  // namespace
