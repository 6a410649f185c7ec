/*
 * Checks the background render from its small rules up to whole runs. The first tests call the
 * parsing, arithmetic, path and sweep functions directly. The middle ones go through
 * render_preview with the Render fixture, which joins a fake extension to a copied fake Blender
 * whose behaviour is picked by a mode name. The last one runs the real worker script in an
 * installed Blender and is skipped without one. Tests that start workers first take the "blenders"
 * machine lock.
 */
#include "src/core/server/blender_render.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/time.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/machine_lock.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::blender_render {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(BlenderRender, ReadsTheArguments) {
  struct Case {
    json params;
    // Decides which half of the loop applies: with a code the arguments must be refused, without
    // one the remaining members are compared.
    std::optional<std::string> refused;  // the code
    Quality quality = Quality::preview;
    std::optional<std::string> camera;
    std::optional<std::int64_t> frame;
  };
  // The pairs mark where leniency ends: a number as quality is ignored but an unknown word is
  // refused, and an array as params counts as no arguments. " Cam " must come back with its
  // spaces.
  const std::vector<Case> cases{
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
      {{{"quality", "draft"}}, "invalid_quality"},
      {{{"quality", 5}}, std::nullopt},
      {{{"quality", "final"}}, std::nullopt, Quality::final},
      {{{"frame", 2.5}}, "invalid_frame"},
      {{{"frame", "3"}}, "invalid_frame"},
      {{{"frame", -4}}, std::nullopt, Quality::preview, std::nullopt, -4},
      {{{"camera", "  "}}, "invalid_camera"},
      {{{"camera", 3}}, "invalid_camera"},
      {{{"camera", nullptr}}, std::nullopt},
      {{{"camera", " Cam "}}, std::nullopt, Quality::preview, " Cam "},
      // Quality is read first.
      {{{"quality", "x"}, {"camera", " "}}, "invalid_quality"},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.params);
    if (c.refused) {
      // An assert, not an expect, because reading error() below is valid only when there is no
      // value.
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().to_json()["result"], (json{{"code", *c.refused}})) << c.params;
      EXPECT_EQ(got.error().message, "render_preview arguments are invalid.");
      continue;
    }
    ASSERT_TRUE(got) << c.params;
    EXPECT_EQ(got->quality, c.quality) << c.params;
    EXPECT_EQ(got->camera, c.camera) << c.params;
    EXPECT_EQ(got->frame, c.frame) << c.params;
  }
}

// Values are chosen on both sides of each rule: the largest file size must saturate instead of
// wrapping, and 2 processors must still give one thread.
TEST(BlenderRender, MemoryTimeAndThreadRules) {
  EXPECT_EQ(needed_mb(2ULL * 1024 * 1024 * 1024), 6656u);
  EXPECT_EQ(needed_mb(0), 512u);
  EXPECT_EQ(needed_mb(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
  // Exact comparison works here because 124 / 100.0 gives the same double as the literal 1.24.
  EXPECT_EQ(secs(1235), 1.24);
  EXPECT_EQ(secs(1234), 1.23);
  EXPECT_EQ(secs(0), 0.0);
  EXPECT_EQ(worker_threads(std::nullopt), 1u);
  EXPECT_EQ(worker_threads(2), 1u);
  EXPECT_EQ(worker_threads(8), 6u);
  EXPECT_EQ(time_limit(Quality::preview), std::chrono::seconds(180));
  EXPECT_EQ(time_limit(Quality::final), std::chrono::seconds(300));
}

// Compares text rather than parsed JSON, so a change in member order, or 1.0 written as 1, fails
// the test.
TEST(BlenderRender, JobFileHasExactlyItsMembersInOrder) {
  SceneCopy copy;
  copy.cycles_device = {{"compute_device_type", "CUDA"}, {"device_ids", json::array()}};
  EXPECT_EQ(job_json(RenderArgs{Quality::preview, "Cam", 7}, copy, "/tmp/j/render.png"),
            R"({"camera":"Cam","cycles_device":{"compute_device_type":"CUDA","device_ids":[]},"frame":7,)"
            R"("max_samples":16,"output":"/tmp/j/render.png","resolution_scale":0.5})");
  // A default SceneCopy holds a null cycles_device, and a final render without arguments writes
  // null for camera, frame and max_samples.
  EXPECT_EQ(
      job_json(RenderArgs{Quality::final, std::nullopt, std::nullopt}, SceneCopy{}, "/o.png"),
      R"({"camera":null,"cycles_device":null,"frame":null,"max_samples":null,"output":"/o.png","resolution_scale":1.0})");
}

TEST(BlenderRender, ResultLineRules) {
  EXPECT_EQ(read_result("RENDER_WORKER_RESULT {\"a\":1}\n"), (json{{"a", 1}}));
  // The last prefixed line wins, even when it is not JSON.
  EXPECT_EQ(read_result("RENDER_WORKER_RESULT {\"a\":1}\nRENDER_WORKER_RESULT {\"a\":2}\nbye\n"), (json{{"a", 2}}));
  // The broken last line must give none even though a good line stands before it; its leading
  // spaces do not hide it.
  EXPECT_EQ(read_result("RENDER_WORKER_RESULT {\"a\":1}\n  RENDER_WORKER_RESULT {oops\n"), std::nullopt);
  EXPECT_EQ(read_result("  RENDER_WORKER_RESULT {\"a\":3}  \r\n"), (json{{"a", 3}}));
  // The prefix ends in a space, so a line where the JSON follows directly is not a result.
  EXPECT_EQ(read_result("no result here\nRENDER_WORKER_RESULT{}\n"), std::nullopt);
  EXPECT_EQ(read_result(""), std::nullopt);
  // The single byte 0xff is not valid UTF-8 and comes back as the replacement character. The line
  // also has no newline at its end and must still be found.
  EXPECT_EQ(read_result("RENDER_WORKER_RESULT {\"p\":\"\xff\"}"), (json{{"p", "\xEF\xBF\xBD"}}));
}

// The list holds just a symbolic link, so a match shows that both sides are resolved before
// comparing. The files are plain text, as nothing is started here.
TEST(BlenderRender, TrustsOnlyTheSameCanonicalExecutable) {
  test_support::TempDir dir;
  fs::create_directories(dir / "a");
  std::ofstream(dir / "a" / "blender") << "x";
  std::ofstream(dir / "other") << "x";
  fs::create_symlink(dir / "a" / "blender", dir / "link");
  const std::vector<fs::path> trusted{dir / "link"};
  EXPECT_TRUE(is_trusted(dir / "a" / "blender", trusted));
  EXPECT_TRUE(is_trusted(dir / "a" / ".." / "a" / "blender", trusted));
  EXPECT_FALSE(is_trusted(dir / "other", trusted));
  // Refused for being relative, whatever the working directory is.
  EXPECT_FALSE(is_trusted("a/blender", trusted));
  EXPECT_FALSE(is_trusted(dir / "missing", trusted));
  EXPECT_FALSE(is_trusted(dir / "a" / "blender", {}));
}

// Only this account's own job folders older than a day go; the temporary
// folder is shared, so a folder of that name another account made stays.
TEST(BlenderRender, SweepsOnlyItsOwnJobFoldersOlderThanADay) {
  test_support::TempDir dir;
  // The same moment serves for setting the ages and for the sweep, so the 23 and 25 hour cases do
  // not depend on how long the test takes.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    int age_hours;
    bool other_account;
    bool kept;
  };
  // Each row that must stay breaks a different condition: too young, wrong name, wrong owner.
  const std::vector<Case> cases{
      {"quorrel_render_old", 25, false, false},
      {"quorrel_render_new", 23, false, true},
      {"someone_else_old", 25, false, true},
      {"quorrel_render_of_another_account", 25, true, true},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir / c.name / "inside");
    if (c.other_account) {
      // CI runs as root, which may give the folder to another uid.
      ASSERT_EQ(::lchown((dir / c.name / "inside").c_str(), 65534, 65534), 0) << std::strerror(errno);
      ASSERT_EQ(::lchown((dir / c.name).c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    // Set after the inner folder is made, because creating an entry updates the parent's change
    // time.
    fs::last_write_time(dir / c.name, now - std::chrono::hours(c.age_hours));
  }
  sweep_stale_jobs(dir.path(), now);
  // Looks for the inner folder, so a folder that was emptied but not removed would also show up.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name / "inside"), c.kept) << c.name;
}

// Renders against the fake extension with a fake Blender in `mode` as the worker.
struct Render {
  // Before the connection: its socket must be destroyed while its I/O context lives.
  asio::io_context io;
  // Holds the fake executable, its settings and its log. It is declared before ext because the
  // options built for ext already need the path.
  test_support::TempDir home;
  fs::path exe = home / "blender";
  fakes::FakeBlenderExtension ext;
  blender::types::SharedBlenderConnection shared;

  // The options come in by value and are completed here with a scene copy that names this
  // fixture's own executable; a scene_copy set by the caller is overwritten.
  explicit Render(const std::string& mode, fakes::FakeBlenderExtension::Options options = {})
      : ext([&] {
          options.scene_copy = json{{"copy_ms", 10},
                                    {"file_bytes", 100},
                                    {"binary_path", (home / "blender").string()},
                                    {"engine", "CYCLES"},
                                    {"unsaved_images", 0}};
          return options;
        }()) {
    // Each fixture gets its own copy, so the mode file and the render log beside it are not shared
    // with other fixtures.
    fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::ofstream(home / "fake_blender.json") << json{{"render", mode}}.dump();
    blender::types::BlenderConfig c;
    c.port = ext.port();
    c.retry_budget_secs = 20;
    c.read_timeout_secs = 5;
    shared = blender::types::make_shared_connection(c);
  }
  TrustedBlenders trusted() {
    // Captures a copy of the path, so the function does not refer back to the fixture.
    return [exe = exe]() -> asio::awaitable<std::vector<fs::path>> { co_return std::vector<fs::path>{exe}; };
  }
  asio::awaitable<BlenderResponse> start(json params) {
    return render_preview(BlenderCommand{"render_preview", std::move(params)}, shared, trusted());
  }
  json run(json params = json::object()) {
    // An io_context that has run out of work stays stopped until restarted, so this lets one
    // fixture run more than once.
    io.restart();
    auto fut = asio::co_spawn(io, start(std::move(params)), asio::use_future);
    io.run();
    // run returns when the work is finished, so the future is ready and get does not wait; it
    // rethrows if the coroutine threw.
    return fut.get().to_json();
  }
  // Counts the lines in the log beside the executable. A missing file gives 0, which is how a test
  // sees that no worker ran.
  std::size_t renders() {
    std::ifstream in(home / "renders.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
};

// Looks in the same temporary folder the renderer uses, so a TMPDIR override applies to both.
std::vector<fs::path> job_folders() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("quorrel_render_")) out.push_back(e.path());
  }
  return out;
}

TEST(BlenderRender, WorkerOutcomes) {
  // Its workers are Blenders other tests' status scans would see.
  test_support::MachineLock blenders("blenders");
  struct Case {
    std::string mode;
    std::optional<std::string> code;  // none: success
    std::string message;
  };
  // exit1_after_result must succeed, since the result line and the image decide and not the exit
  // code. bad_last_line and no_output both lack a usable result and share the general code.
  const std::vector<Case> cases{
      {"ok", std::nullopt, ""},
      {"exit1_after_result", std::nullopt, ""},
      {"no_camera", "background_render_no_camera", "The scene has no camera to render from; add one or pass camera."},
      {"exception", "background_render_worker_exception",
       "The background render failed; the user's Blender was not affected."},
      {"two_lines", "background_render_no_camera", "The scene has no camera to render from; add one or pass camera."},
      {"bad_last_line", "background_render_worker_failed",
       "The background render failed; the user's Blender was not affected."},
      {"no_output", "background_render_worker_failed",
       "The background render failed; the user's Blender was not affected."},
  };
  // A temporary folder of this test's own: other tests render in parallel.
  test_support::TempDir tmp;
  test_support::EnvOverride private_tmp("TMPDIR", tmp.path().string());
  for (const auto& c : cases) {
    Render r(c.mode);
    // Taken before the run so that the failure branch can show nothing was left behind.
    const auto before = job_folders();
    json reply = r.run({{"camera", "Cam"}});
    if (!c.code) {
      ASSERT_EQ(reply["status"], "success") << c.mode << reply;
      // The request asks for "Cam" but the reply says "Camera": the member comes from the worker's
      // result, not from the arguments.
      EXPECT_EQ(reply["result"]["camera"], "Camera");
      EXPECT_TRUE(reply["result"]["image_data_url"].get<std::string>().starts_with("data:image/"));
      // A successful job keeps its folder, so the test removes it through the path in the reply.
      fs::remove_all(fs::path(reply["result"]["path"].get<std::string>()).parent_path());
      continue;
    }
    EXPECT_EQ(reply["result"], (json{{"code", *c.code}})) << c.mode;
    EXPECT_EQ(reply["message"], c.message) << c.mode;
    EXPECT_EQ(job_folders(), before) << c.mode << ": the failed job's folder is removed";
  }
}

TEST(BlenderRender, AnOldExtensionAndAnUnknownExecutable) {
  // Its workers are Blenders other tests' status scans would see.
  test_support::MachineLock blenders("blenders");
  {
    Render r("ok");
    // Stands in for an add-on that does not know the command, which must lead to the advice to
    // restart Blender.
    r.ext.script("save_scene_copy", fakes::BlenderAction::reply(
                                        {{"status", "error"}, {"error", "Unknown command type: save_scene_copy"}}));
    json reply = r.run();
    EXPECT_EQ(reply["result"], (json{{"code", "background_render_unavailable"}}));
    EXPECT_EQ(reply["message"],
              "Blender's Quorrel add-on is too old for background renders; restart Blender to update it.");
  }
  {
    Render r("ok");
    // A success that lacks most of the required members is treated like an add-on that is too old.
    r.ext.script("save_scene_copy", fakes::BlenderAction::reply({{"status", "success"}, {"result", {{"copy_ms", 1}}}}));
    EXPECT_EQ(r.run()["result"], (json{{"code", "background_render_unavailable"}}));
  }
  {
    Render r("ok");
    test_support::TempDir elsewhere;
    // The same bytes at a path that is not on the list: what counts is the location, not the
    // content.
    fs::copy_file(r.exe, elsewhere / "blender");
    r.ext.script("save_scene_copy", fakes::BlenderAction::reply({{"status", "success"},
                                                                 {"result",
                                                                  {{"copy_ms", 1},
                                                                   {"file_bytes", 1},
                                                                   {"binary_path", (elsewhere / "blender").string()},
                                                                   {"engine", "CYCLES"},
                                                                   {"unsaved_images", 0}}}}));
    json reply = r.run();
    EXPECT_EQ(reply["message"], "Could not start the background Blender.");
    // Neither executable may have run, so both possible logs are checked.
    EXPECT_EQ(r.renders(), 0u);
    EXPECT_FALSE(fs::exists(elsewhere / "renders.jsonl"));
  }
}

TEST(BlenderRender, APreviewPastItsLimitIsStopped) {
  // Its workers are Blenders other tests' status scans would see.
  test_support::MachineLock blenders("blenders");
  Render r("hang");
  // With a clock moved by hand, the three minutes pass without waiting.
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  auto fut = asio::co_spawn(r.io, r.start(json::object()), asio::use_future);
  // The I/O loop needs a thread of its own because this one advances the clock and watches the
  // worker in the meantime.
  std::thread runner([&] { r.io.run(); });
  // The pid is read from the log below, so the worker must have written its line first.
  ASSERT_TRUE(test_support::eventually([&] { return r.renders() == 1; }));
  std::ifstream in(r.home / "renders.jsonl");
  std::string line;
  std::getline(in, line);
  const auto pid = json::parse(line)["pid"].get<pid_t>();
  // The timeout has to be registered before the clock moves, or the advance would not count
  // towards it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(179));
  // Signal 0 delivers nothing and just tells whether the process exists. At 179 of 180 seconds it
  // must still be there; one more second reaches the limit.
  EXPECT_EQ(::kill(pid, 0), 0);
  clock.advance(std::chrono::seconds(1));
  json reply = fut.get().to_json();
  runner.join();
  EXPECT_EQ(reply["result"], (json{{"code", "background_render_timeout"}}));
  EXPECT_EQ(
      reply["message"],
      "The background render passed its 180 s limit and was stopped. Try quality \"preview\" or a lighter scene.");
  // Polled, because a killed child still answers signal 0 until it is reaped, and a detached
  // thread does that some time after the reply.
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(BACKGROUND_RENDERS.load(), 0);
}

// The worker script in Debian's Blender on a tiny generated Cycles scene.
TEST(BlenderRender, TheWorkerScriptRendersInARealBlender) {
  // Its workers are Blenders other tests' status scans would see.
  test_support::MachineLock blenders("blenders");
  if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "Debian's blender is not installed (scripts/bootstrap)";
  test_support::TempDir dir;
  // Debian's build has no denoiser, so the generated scene turns denoising off.
  std::ofstream(dir / "gen.py") << R"(import bpy, sys
scene = bpy.context.scene
scene.render.engine = "CYCLES"
scene.render.resolution_x = 64
scene.render.resolution_y = 48
scene.cycles.samples = 64
scene.cycles.use_denoising = False
side = bpy.data.objects.new("Side", bpy.data.cameras.new("Side"))
scene.collection.objects.link(side)
bpy.ops.wm.save_as_mainfile(filepath=sys.argv[-1] + "/scene.blend")
scene.camera = None
for o in list(bpy.data.objects):
    if o.type == "CAMERA":
        bpy.data.objects.remove(o)
bpy.ops.wm.save_as_mainfile(filepath=sys.argv[-1] + "/nocam.blend")
)";
  // The generator receives the folder as its last argument and saves two scenes there: one with
  // the default camera plus "Side", and one with no camera left.
  ASSERT_EQ(std::system(("/usr/bin/blender -b --factory-startup --python '" + (dir / "gen.py").string() + "' -- '" +
                         dir.path().string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(dir / "render_worker.py") << worker_script();
  struct Case {
    const char* scene;
    RenderArgs args;
    int exit;
    // Compared member by member, so values that vary between runs, such as setup_ms and render_ms,
    // are left out.
    json expected;  // members of the result compared
  };
  // In the preview row 64 x 48 at half scale gives 32 x 24, and min(64, 16) gives 16 samples. The
  // final row keeps 64 for both width and samples. The default SceneCopy names no compute device,
  // so Cycles must report the CPU.
  const std::vector<Case> cases{
      {"scene.blend",
       {Quality::preview, std::nullopt, 5},
       0,
       {{"camera", "Camera"}, {"frame", 5}, {"width", 32}, {"height", 24}, {"samples", 16}, {"device", "CPU"}}},
      {"scene.blend",
       {Quality::final, "Side", std::nullopt},
       0,
       {{"camera", "Side"}, {"frame", 1}, {"width", 64}, {"samples", 64}}},
      {"scene.blend", {Quality::final, "Nope", std::nullopt}, 3, {{"error", "camera_not_found"}}},
      {"nocam.blend", {Quality::final, std::nullopt, std::nullopt}, 3, {{"error", "no_camera"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path job = dir / ("job" + std::to_string(n) + ".json");
    // Has no extension on purpose of the check below: the script turns off Blender's added file
    // extension, so the image must appear under exactly this name.
    const fs::path out = dir / ("out" + std::to_string(n++));
    std::ofstream(job) << job_json(c.args, SceneCopy{}, out);
    const fs::path printed = dir / "stdout.txt";
    const int status = std::system(("/usr/bin/blender -b --factory-startup -t 1 '" + (dir / c.scene).string() +
                                    "' --python '" + (dir / "render_worker.py").string() + "' -- '" + job.string() +
                                    "' >'" + printed.string() + "' 2>/dev/null")
                                       .c_str());
    // std::system returns a wait status, so the script's own exit code has to be extracted from
    // it.
    EXPECT_EQ(WEXITSTATUS(status), c.exit) << c.scene;
    std::ifstream in(printed);
    std::stringstream text;
    text << in.rdbuf();
    auto result = read_result(text.str());
    ASSERT_TRUE(result) << text.str();
    for (const auto& [name, value] : c.expected.items()) EXPECT_EQ((*result)[name], value) << name << " " << *result;
    // A run that failed on its camera must not leave an image behind.
    EXPECT_EQ(fs::exists(out), c.exit == 0);
  }
}

}  // namespace
}  // namespace app_lib::core::server::blender_render
