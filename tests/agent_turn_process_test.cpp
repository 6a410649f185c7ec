// An agent turn driven from the page of the running application: admission,
// chat binding, the turn's trace and, after Blender work through the loopback
// server, the per-turn checkpoint snapshot with its preview events. Start-up
// sweeps the agent an earlier run left and logs the retain switch it read.
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/helpers/probe_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The fixture's responder and spans() both match on this path, so the marker file and the spans
// read later refer to the same requests.
constexpr const char* kTraces = "/otlp/v1/traces";

// What one probe run left behind: the raw output for searching in the log, the answers by step
// number, the events in the order they were printed, and the orphan's process id if the probe
// reported one.
struct TurnRun {
  test_support::ProcessResult process;
  std::map<int, json> answers;
  std::vector<std::pair<std::string, json>> events;
  std::optional<int> orphan;

  // Moves on by one character after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa". The tests use it to show that a log line appears exactly once or not at all.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = process.out.find(text); at != std::string::npos; at = process.out.find(text, at + 1)) ++n;
    return n;
  }
};

// Called from the fixture's initialiser list to configure the fake before it is built, so it may
// use the home directory's path but not the folders the constructor body creates.
fakes::FakeBlenderExtension::Options scene_model(const fs::path& blend) {
  fakes::FakeBlenderExtension::Options o;
  o.scene_path = blend.string();
  o.process_id = 4242;
  return o;
}

// Builds the text a page can use as an image source, to compare with the preview event. The bytes
// 0x89 'P' 'N' form 0x89504E, which splits into 34, 21, 1 and 14 and is written "iVBO"; missing
// bytes of the last group become '='.
std::string png_data_url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/png;base64,";
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Widened through unsigned char, since a signed 0x89 would turn negative and in a later place
    // spoil the bits already set.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string read_saved_file(const fs::path& p) { return test_support::file_text(p); }

class AgentTurnProcess : public testing::Test {
 protected:
  // Gives each test its own home, fakes and environment. A test may still change env, but has to
  // do so before run(), which passes it to the process.
  AgentTurnProcess() : blender(scene_model(home / "scenes" / "cube.blend")) {
    fs::create_directories(home / "scenes");
    // This text is the scene before the turn; the checkpoint must later hold it followed by the
    // code that was run.
    blender.set_scene("BLENDER-v1");
    fs::create_directories(home / "tmp");
    // The home, data, configuration, cache, state and temporary directories all lie in the test's
    // own folder, so nothing an application run stores there carries over into the next test.
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"XDG_STATE_HOME", (home / "state").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"TMPDIR", (home / "tmp").string()},
           {"PATH", "/usr/bin:/bin"},
           {"NO_PROXY", "localhost,127.0.0.1"},
           {"QUORREL_API_BASE_URL", service.base_url()},
           {"QUORREL_OTLP_INGEST_TOKEN", "ingest-token"},
           {"QUORREL_APPLICATIONS_DIR", (home / "Applications").string()},
           {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(blender.port())},
           {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}};
    // The trace intake marks its first span, so the probe keeps the
    // application running until the background export has arrived.
    service.set_responder([marker = home / "trace-arrived"](const fakes::ReceivedRequest& r) {
      // The file is what the script's last step waits for. The path is captured by value, so the
      // responder does not depend on a local of the constructor.
      if (r.target == kTraces) std::ofstream(marker) << "1";
      // Each request gets the same empty JSON object with status 200, whatever its path.
      return fakes::Reply{200, {}, "{}"};
    });
  }

  // Writes the script to a file, runs the probe on it to the end and sorts its marked output lines
  // into a TurnRun. It does not check the exit code, so each test does that first.
  TurnRun run(json script) {
    const fs::path file = home / "script.json";
    std::ofstream(file) << script.dump();
    TurnRun r;
    r.process = test_support::run_process({QUORREL_TURN_PROBE_PATH, file.string()}, {.timeout = 170s, .env = env});
    // Lines with the "@@probe " mark are the probe's own; the rest is the application's output,
    // which stays in process.out for count().
    for (const auto& [kind, n, rest] : probe::lines_of(r.process.out, "@@probe ")) {
      if (kind == "answer") {
        r.answers[n] = probe::answer_of(rest);
      } else if (kind == "event") {
        // The rest of an event line is a name, a space and the JSON payload. It is split at the
        // first space, since the payload may contain more of them.
        const auto space = rest.find(' ');
        r.events.emplace_back(rest.substr(0, space), json::parse(rest.substr(space + 1)));
      } else if (kind == "orphan") {
        r.orphan = std::stoi(rest);
      }
    }
    return r;
  }

  // Flattens the trace requests received so far into one list of spans. Each is a copy with a
  // "service" member added, because the service name belongs to the resource around the span and
  // would be lost otherwise.
  std::vector<json> spans() const {
    std::vector<json> out;
    for (const auto& r : service.requests()) {
      if (r.target != kTraces) continue;
      json body = json::parse(r.body);
      for (const auto& rs : body["resourceSpans"]) {
        for (const auto& s : rs["scopeSpans"][0]["spans"]) {
          json span = s;
          // Relies on the service name being the resource's first attribute, just as the loop
          // above reads the resource's first scope group.
          span["service"] = rs["resource"]["attributes"][0]["value"]["stringValue"];
          out.push_back(span);
        }
      }
    }
    return out;
  }

  // Members are built in this order, and the blender fake is set up from a path in home, so home
  // has to stay above it. They are destroyed in reverse, so the folder outlasts both fakes.
  test_support::TempDir home;
  fakes::FakeCrashService service;
  fakes::FakeBlenderExtension blender;
  std::map<std::string, std::string> env;
};

TEST_F(AgentTurnProcess, ATurnExportsItsRootSpanAndItsSceneChangeBecomesACheckpoint) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  env["QUORREL_RARUR_RETAIN_PROCESS"] = " Yes ";
  // Handed over when the turn is finished, and expected back unchanged in each of the three
  // preview events.
  const json owner = {{"messageId", "message-0001"}, {"attemptId", "attempt-0001"}, {"generationId", "generation-01"}};
  // The turn must be admitted, bound and traced before the scene is edited, and the edit must come
  // before the finish for a checkpoint to hold it. The two waits at the end keep the application
  // alive until the snapshot and the trace export, which go on after the finish is answered, are
  // through.
  const json steps = json::array({
      {{"invoke", "register_agent_turn_admission"}, {"args", {{"turnId", "turn-1"}}}},                            // 0
      {{"invoke", "register_agent_chat_binding"}, {"args", {{"turnId", "turn-1"}, {"binding", "legacy/th-1"}}}},  // 1
      {{"invoke", "start_turn_trace"}, {"args", {{"turnId", "turn-1"}}}},                                         // 2
      {{"http",
        {{"path", "/v1/blender"},
         {"origin", "app://localhost"},
         {"body", {{"type", "execute_code"}, {"params", {{"code", "cube.color = 'blue'"}}}}}}}},  // 3
      {{"invoke", "finish_turn_trace"},
       {"args",
        {{"input",
          {{"turnId", "turn-1"},
           {"status", "ok"},
           {"events", json::array({{{"name", "first_token"}, {"epochMs", 1735787045500.5}}})},
           {"prompt", "  make the cube blue  "},
           {"chatId", "chat-1"},
           {"previewOwner", owner}}}}}},                   // 4
      {{"wait_event", "checkpoints:updated"}},             // 5
      {{"wait_file", (home / "trace-arrived").string()}},  // 6
  });
  auto r = run({{"orphan", true}, {"steps", steps}});
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;

  EXPECT_EQ(r.answers[0]["body"], json({{"status", "registered"}}));
  EXPECT_EQ(r.answers[1], json({{"ok", true}, {"body", nullptr}}));
  ASSERT_TRUE(r.answers[2]["ok"]);
  EXPECT_EQ(r.answers[2]["body"].get<std::string>().size(), 64u) << "the agent's intake token";
  EXPECT_EQ(r.answers[3]["body"]["status"], 200) << r.answers[3];
  EXPECT_EQ(r.answers[4], json({{"ok", true}, {"body", nullptr}}));
  EXPECT_TRUE(r.answers[5]["ok"]) << r.process.out;
  EXPECT_TRUE(r.answers[6]["ok"]) << "the root span never reached the intake";

  // The root span, once, with the page's milestone.
  auto posted = spans();
  // Exactly one span: neither a lost export nor a second one passes. It is asserted because the
  // checks below index the first element.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["name"], "user.turn");
  EXPECT_EQ(posted[0]["service"], "quorrel-webview");
  EXPECT_EQ(posted[0]["attributes"][0], json({{"key", "turn.id"}, {"value", {{"stringValue", "turn-1"}}}}));
  // Code 1 is OK in the OpenTelemetry protocol and stands for the "ok" the page gave at the
  // finish.
  EXPECT_EQ(posted[0]["status"]["code"], 1);
  ASSERT_EQ(posted[0]["events"].size(), 1u);
  // The page's time is in milliseconds with a fraction. 1735787045500.5 is cut to 1735787045500
  // and then gets six zeros for nanoseconds. The protocol's JSON form writes 64-bit numbers as
  // strings.
  EXPECT_EQ(posted[0]["events"][0]["timeUnixNano"], "1735787045500000000");

  // Pending, preview-ready, committed, then the plain update.
  std::vector<std::string> seen;
  // Preview events share one name, so their phase is listed instead; the whole sequence can then
  // be compared at once.
  for (const auto& [name, payload] : r.events) {
    seen.push_back(name == "checkpoints:preview" ? payload["phase"].get<std::string>() : name);
  }
  ASSERT_EQ(seen, (std::vector<std::string>{"pending", "preview-ready", "committed", "checkpoints:updated"}))
      << r.process.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.events[i].second["owner"], owner);
    EXPECT_EQ(r.events[i].second["chatId"], "chat-1");
    EXPECT_EQ(r.events[i].second["turnId"], "turn-1");
  }
  // The preview is the extension's current-view screenshot; the checkpoint
  // holds the edited scene and the same picture as its thumbnail.
  EXPECT_EQ(r.events[1].second["imageDataUrl"], png_data_url(fakes::FakeBlenderExtension::tiny_png()));
  // Read with a default, so a payload without an id fails the length check and is printed instead
  // of throwing.
  const std::string cid = r.events[2].second.value("checkpointId", std::string());
  ASSERT_EQ(cid.size(), 64u) << r.events[2].second;
  const fs::path thumb = r.events[2].second.value("imagePath", std::string());
  EXPECT_EQ(thumb.filename(), cid + ".png");
  EXPECT_EQ(read_saved_file(thumb), fakes::FakeBlenderExtension::tiny_png());
  // The scene is found from the thumbnail's path: for vorn-checkpoints/a/b/<id>.png it is
  // vorn-checkpoints/a/repo/scene.blend. A change to the folder layout breaks this check and the
  // one on the root's name.
  EXPECT_EQ(read_saved_file(thumb.parent_path().parent_path() / "repo" / "scene.blend"),
            "BLENDER-v1\ncube.color = 'blue'");
  EXPECT_EQ(thumb.parent_path().parent_path().parent_path().filename(), "vorn-checkpoints");
  EXPECT_TRUE(r.events[2].second["ts"].is_number_integer()) << r.events[2].second;
  EXPECT_EQ(r.count("[checkpoints] checkpoint_snapshot_metrics outcome=\"committed\""), 1u) << r.process.out;
  EXPECT_EQ(r.count("[checkpoints] per-turn snapshot committed"), 1u);
  EXPECT_EQ(r.count("scene preview ready: turn_id_hash="), 1u) << r.process.out;
  const std::vector<std::string> sent = blender.received_types();
  // The edit and the finish together lead to a single capture in the extension.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "capture_checkpoint"), 1);

  // Start-up: the base addresses agree, the switch reads " Yes " as on, and
  // the agent an earlier run recorded is gone.
  EXPECT_EQ(r.count("[api-base] broker (compile-time) and chat proxy (runtime) agree: " + service.base_url()), 1u)
      << r.process.out;
  EXPECT_EQ(r.count("[app_lib::core::rarur_process::commands][INFO] [rarur-process] event=retain_flag value=on "
                    "source=env relay_installed=true server_flag_installed=true reaper=true"),
            1u)
      << r.process.out;
  // Asserted because the process id is dereferenced below.
  ASSERT_TRUE(r.orphan) << r.process.out;
  EXPECT_EQ(r.count("[app_lib::core::rarur_process::spawn][INFO] [rarur-process] event=orphan_sweep recorded=1 "
                    "orphans=1 killed=1"),
            1u)
      << r.process.out;
  // Signal 0 sends nothing and just asks whether the process exists. A killed process still counts
  // as existing until it is reaped, so this is polled.
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(*r.orphan, 0) != 0; }))
      << "the recorded sleep outlived the start";
}

// Runs no steps at all: what it checks is logged during start-up. The trailing newline in the
// value shows that space around the word is ignored for "off" as well.
TEST_F(AgentTurnProcess, RetentionSwitchedOffInstallsNothing) {
  env["QUORREL_RARUR_RETAIN_PROCESS"] = "off\n";
  auto r = run({{"steps", json::array()}});
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.count("[app_lib::core::rarur_process::commands][INFO] [rarur-process] event=retain_flag value=off "
                    "source=env relay_installed=false server_flag_installed=false reaper=false"),
            1u)
      << r.process.out;
  EXPECT_EQ(r.count("event=orphan_sweep"), 0u) << "an empty record is not logged";
}

}  // namespace
