/*
 * Feeds export records to the telemetry state and checks the events and counters that come out.
 * The first tests cover the pure parts: which records of a batch are new, which values may be
 * sent, and how engine versions are read. The ExportWatches tests then build small engine projects
 * in a temporary directory, ingest an export, write what an engine would leave behind, and step a
 * made-up clock until the watch closes. File times come from the real clock, while the age of a
 * watch comes from the Times value handed in, so no test has to sleep.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "src/core/blender/export_telemetry.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::export_telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Creates the missing parent folders and replaces an existing file; binary mode keeps line ends
// and sizes exactly as given.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Leaves the existing bytes in place, as a running editor does with its log, so a reader that
// remembers its position sees only the addition.
void append_to(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

double seconds_of(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

TEST(ExportRecords, FreshRecordsAfterTheBaseline) {
  game_engines::testing::reset();
  Exports s;
  auto seqs = [](const std::vector<std::pair<std::uint64_t, json>>& r) {
    std::vector<std::uint64_t> out;
    for (auto& [seq, rec] : r) out.push_back(seq);
    return out;
  };
  auto batch = [](std::optional<std::uint32_t> pid, std::vector<int> seqs) {
    json list = json::array();
    // The size is taken before the push, so "k" is the record's index in the batch: {10, 10} gives
    // k 0 and k 1.
    for (int n : seqs) list.push_back({{"seq", n}, {"k", list.size()}});
    return ExportBatch{pid, list};
  };
  // The first batch only sets the baseline: nothing is returned, but last_seq moves to 5, so in
  // the next batch only 6 counts as new.
  EXPECT_TRUE(s.fresh(batch(7, {1, 2, 3, 4, 5})).empty());
  EXPECT_EQ(s.last_seq, 5u);
  EXPECT_EQ(seqs(s.fresh(batch(7, {1, 2, 3, 4, 5, 6}))), (std::vector<std::uint64_t>{6}));
  // Records come back sorted by seq, whatever their order in the batch.
  EXPECT_EQ(seqs(s.fresh(batch(7, {9, 7, 8}))), (std::vector<std::uint64_t>{7, 8, 9}));
  // Both are above the last seq, 9, and both are returned: a seq is compared with the earlier
  // batches, not with its neighbours.
  auto twins = s.fresh(batch(7, {10, 10}));
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0].second["k"], 0);                // array order kept for equal seqs
  EXPECT_TRUE(s.fresh(batch(8, {11, 12})).empty());  // another Blender: a new baseline
  // A missing pid after pid 8 is a change too, so 13 becomes the baseline and is not returned.
  EXPECT_TRUE(s.fresh(batch(std::nullopt, {13})).empty());
  EXPECT_EQ(s.last_seq, 13u);

  // The recorder is shared, so it is cleared before the counts below are taken.
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  EXPECT_TRUE(s.fresh(ExportBatch{std::nullopt, json::object()}).empty());
  // The same problem a second time adds no second report; the count stays at 1.
  EXPECT_TRUE(s.fresh(ExportBatch{std::nullopt, json::object()}).empty());
  EXPECT_EQ(recorder.count("game_telemetry", "exports_not_a_list"), 1u);
  // The pid is still missing, so this is no new baseline. One bad seq rejects the good record with
  // seq 20 as well, otherwise last_seq would have moved to 20.
  EXPECT_TRUE(s.fresh(ExportBatch{std::nullopt, json::parse(R"([{"seq":20},{"seq":-1}])")}).empty());
  EXPECT_EQ(recorder.count("game_telemetry", "export_without_seq"), 1u);
  EXPECT_EQ(s.last_seq, 13u);  // the whole batch was dropped
}

TEST(ExportRecords, ReportEventKeepsAllowListedPlainValues) {
  json record = {{"seq", 3},
                 {"format", "fbx"},
                 {"path", "/secret/hero.fbx"},
                 {"settings_global_scale", 1.0},
                 {"settings_unknown", 1},
                 {"report_tris", 1.0e16},
                 {"report_objects", 4},
                 {"operator", "export_scene.fbx with spaces"},
                 {"exec_error", nullptr},
                 {"call_sites", json::array()}};
  // An explicit null survives, while the path, the unknown setting, the 1.0e16 count, the operator
  // text with spaces and the array are left out.
  EXPECT_EQ(report_event(record), json::parse(R"({"exec_error":null,"format":"fbx","report_objects":4,"seq":3,
      "settings_global_scale":1.0})"));
}

TEST(ExportRecords, ProjectVersions) {
  // Only the first two parts are kept, so 6000.0.23f1 becomes 6000.0.
  EXPECT_EQ(unity_version_of("m_EditorVersion: 6000.0.23f1\nm_EditorVersionWithRevision: x"), "6000.0");
  // The three leading bytes are a UTF-8 byte order mark, which must not stop the JSON from being
  // read.
  EXPECT_EQ(unreal_version_of("\xEF\xBB\xBF{\"EngineAssociation\":\"5.3\"}"), "5.3");
  // Unlike the Unity version, a third part is not cut off here: the whole value is refused, and so
  // is one with a leading space.
  EXPECT_EQ(unreal_version_of(R"({"EngineAssociation":"5.3.2"})"), std::nullopt);
  EXPECT_EQ(unreal_version_of(R"({"EngineAssociation":" 5.3"})"), std::nullopt);
  EXPECT_EQ(godot_version_of("[application]\nconfig/features=PackedStringArray(\"4.2\", \"Forward Plus\")\n"), "4.2");
}

// Exports into fixture projects, with the clock of the records ten seconds
// before the files the engines "write" now.
class ExportWatches : public ::testing::Test {
 protected:
  // The homes point into the temporary directory, so the editor logs are looked up there and not
  // in the real home of whoever runs the test.
  ExportWatches() {
    game_engines::testing::reset();
    testing::set_homes(Homes{.home = dir / "home", .config_home = dir / "config"});
  }
  // Runs before the members are destroyed, so the override is gone before the directory it points
  // to.
  ~ExportWatches() override { testing::set_homes(std::nullopt); }
  json record(std::uint64_t seq, const fs::path& path, double t) {
    return {{"seq", seq}, {"format", "fbx"}, {"path", path.string()}, {"file_written", true}, {"t", t}};
  }
  // Goes straight to the state without fresh(), so no baseline batch is needed. The export time is
  // taken from the exported member, which a test can move before the call.
  std::vector<Event> ingest(std::uint64_t seq, const fs::path& path, game_engines::Running running = {}) {
    std::vector<Event> events;
    state.ingest(seq, record(seq, path, seconds_of(exported)), running, now, events);
    return events;
  }
  // Moves both clocks by the same step and runs one check. Files written later still get the real
  // time, not this one.
  std::vector<Event> after(std::chrono::seconds d, bool budget = true) {
    now.mono += d;
    now.wall += d;
    return state.check(budget, now);
  }
  test_support::TempDir dir;
  Exports state;
  WallTime exported = std::chrono::system_clock::now() - 10s;
  Times now{.wall = std::chrono::system_clock::now(), .mono = platform::async::TimePoint{} + 1000s};
};

TEST_F(ExportWatches, UnitySidecarAndEditorLogLines) {
  const fs::path project = dir / "p";
  write(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.10f1\n");
  const fs::path hero = project / "Assets/Models/Hero.fbx";
  write(hero, "fbx");
  const fs::path editor_log = dir / "config/unity3d/Editor.log";
  // Already in the log when the export is ingested, so it says nothing about this import.
  write(editor_log, "old line mentioning assets/models/hero.fbx\n");

  auto events = ingest(1, hero);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "blender_export_report");
  EXPECT_EQ(events[0].properties["engine_project"], "unity");
  EXPECT_EQ(events[0].properties["engine_project_version"], "2022.3");
  // No engine is running, yet a watch opens, because the file lies inside a Unity project.
  EXPECT_EQ(events[0].properties["unity_running"], false);
  ASSERT_EQ(state.watches.size(), 1u);

  // The first line names the asset by its path, which gives the path match. Of all five lines only
  // the mesh line under the warnings heading is counted, as one warning about tangents.
  append_to(editor_log,
            "Start importing Assets/Models/Hero.fbx using Guid(abc)\n"
            "ImportFBX Warnings:\n"
            "Mesh 'hero' has degenerate tangents\n"
            "  -> (artifact id: 'ff') in 0.2 seconds\n"
            "another hero.fbx.meta line\n");
  // Unity writes a .meta file beside each asset it takes in, so a new one shows that the engine
  // has reached the export.
  write(project / "Assets/Models/Hero.fbx.meta", "guid: abc");
  EXPECT_TRUE(after(15s).empty());
  // This reference is good only until the next check: closing the watch removes the element it
  // points to.
  const Watch& w = state.watches[0];
  ASSERT_TRUE(w.reached_at);
  EXPECT_EQ(w.reach_engine, Engine::unity);
  EXPECT_EQ(w.log_match, LogMatch::path);
  EXPECT_EQ(w.log_warnings, 1u);
  EXPECT_EQ(w.category_counts[static_cast<std::size_t>(Category::normals_tangents)], 1u);

  // 15 s and 90 s add up to the 105 s expected in watched_s. The first check found the import but
  // left the watch open for later log lines.
  auto done = after(90s);
  ASSERT_EQ(done.size(), 1u);
  const json& p = done[0].properties;
  EXPECT_EQ(p["outcome"], "imported_with_warnings");
  EXPECT_EQ(p["engine_seen"], "unity");
  EXPECT_EQ(p["log_source"], "unity_editor_log");
  EXPECT_EQ(p["log_match"], "path");
  EXPECT_EQ(p["log_normals_tangents"], 1);
  EXPECT_EQ(p["watched_s"], 105);
  EXPECT_TRUE(state.watches.empty());
  // With the last watch gone, no log is followed any more.
  EXPECT_TRUE(state.tails.empty());
}

TEST_F(ExportWatches, GodotImportFileWithValidFalse) {
  const fs::path project = dir / "g";
  write(project / "project.godot", "config/features=PackedStringArray(\"4.2\")\n");
  const fs::path hero = project / "models/hero.glb";
  write(hero, "glb");
  auto events = ingest(1, hero);
  EXPECT_EQ(events[0].properties["engine_project_version"], "4.2");
  // Godot keeps the import result in this sidecar. valid=false counts as one failed import without
  // any log, and the spaces around the line must not hide it.
  write(project / "models/hero.glb.import", "[remap]\n  valid=false  \n");
  after(15s);
  auto done = after(90s);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].properties["outcome"], "import_errors");
  EXPECT_EQ(done[0].properties["log_import_failed"], 1);
  EXPECT_EQ(done[0].properties["engine_seen"], "godot");
}

TEST_F(ExportWatches, UnrealAssetScanWithinTheBudget) {
  const fs::path project = dir / "u";
  write(project / "Game.uproject", R"({"EngineAssociation":"5.4"})");
  const fs::path hero = project / "Exports/Hero.fbx";
  write(hero, "fbx");
  ingest(1, hero);
  // The asset may sit deep below Content and carry a suffix after the export's name.
  write(project / "Content/Meshes/Deep/Hero_Skeleton.uasset", "x");
  write(project / "Content/.hidden/Hero.uasset", "x");
  after(15s, /*budget=*/false);
  EXPECT_FALSE(state.watches[0].reached_at);  // no budget, no scan
  after(15s, /*budget=*/true);
  ASSERT_TRUE(state.watches[0].reached_at);
  EXPECT_EQ(state.watches[0].reach_engine, Engine::unreal);
}

TEST_F(ExportWatches, AnAssetOlderThanTheExportIsIgnored) {
  const fs::path project = dir / "u";
  write(project / "Game.uproject", "{}");
  write(project / "Content/Hero.uasset", "x");
  const fs::path hero = project / "Hero.fbx";
  write(hero, "fbx");
  // Puts the export a minute after the asset just written, so Hero.uasset counts as older. The
  // scan has its budget here, so only the time can rule the asset out.
  exported = std::chrono::system_clock::now() + 60s;
  ingest(1, hero);
  after(15s);
  EXPECT_FALSE(state.watches[0].reached_at);
}

TEST_F(ExportWatches, NotSeenAfterHalfAnHourAndRotatedLogs) {
  const fs::path hero = dir / "desktop/hero.fbx";
  write(hero, "fbx");
  game_engines::Running unity;
  // The desktop file belongs to no project; the running Unity is what makes it worth watching, and
  // only its bare name can be looked for in the log.
  unity.tools = {game_engines::Tool::unity};
  const fs::path editor_log = dir / "home/Library/Logs/Unity/Editor.log";
  write(editor_log, "before the export, a long first line\n");
  ingest(1, hero, unity);
  ASSERT_EQ(state.watches.size(), 1u);
  EXPECT_TRUE(state.watches[0].bare_name_matching);
  // The log is rotated: the new file is read from its start.
  fs::remove(editor_log);
  // The new file has 39 bytes and the old one had 37, so a check for a shrunken file would not
  // notice the rotation and would start reading at byte 37.
  write(editor_log, "Texture for hero.fbx could not be read\n");
  after(15s);
  EXPECT_EQ(state.watches[0].log_match, LogMatch::none);  // a mention outside an import is counted only
  EXPECT_EQ(state.watches[0].log_errors, 1u);
  // 15 s + 1770 s is 1785 s, still short of the 1800 s limit; the next 15 s reach it.
  EXPECT_TRUE(after(1770s).empty());
  auto done = after(15s);
  ASSERT_EQ(done.size(), 1u);
  // The error in the log decides the outcome even though no import was seen.
  EXPECT_EQ(done[0].properties["outcome"], "import_errors");
  EXPECT_EQ(done[0].properties["reached_engine"], false);
  EXPECT_EQ(done[0].properties["log_textures"], 1);
}

TEST_F(ExportWatches, UnwatchableRecordsAndTheCapOfTwenty) {
  std::vector<Event> events;
  state.ingest(1, {{"seq", 1}, {"path", "relative/hero.fbx"}, {"file_written", true}, {"t", 5.0}}, {}, now, events);
  // The report and the closing event come together, since no watch is opened. reached_engine is
  // null rather than false because nobody looked.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].properties, json::parse(R"({"seq":1,"format":"unknown","engine_project":"none",
      "outcome":"not_watchable","engine_seen":"none","reached_engine":null,"reexported":false,"log_source":"none",
      "log_seen":false,"log_match":"none"})"));
  // No project, no engine running: nothing can see it.
  write(dir / "desktop/a.fbx", "x");
  EXPECT_EQ(ingest(2, dir / "desktop/a.fbx")[1].properties["outcome"], "not_watchable");

  game_engines::Running unity;
  unity.tools = {game_engines::Tool::unity};
  // Different names, so none counts as a re-export of another. The files do not exist on disk, and
  // the watches open all the same.
  for (int i = 0; i < 20; ++i) ingest(10 + i, dir / ("desktop/f" + std::to_string(i) + ".fbx"), unity);
  EXPECT_EQ(state.watches.size(), 20u);
  auto capped = ingest(40, dir / "desktop/g.fbx", unity);
  // The twenty-first export is still reported, but its closing event follows at once.
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_EQ(capped[1].properties["watch_cap_reached"], true);
}

TEST_F(ExportWatches, AReexportClosesTheOldWatchFirst) {
  game_engines::Running unity;
  unity.tools = {game_engines::Tool::unity};
  const fs::path hero = dir / "desktop/hero.fbx";
  ingest(1, hero, unity);
  // Only the time in the record moves, not the clock, so the 30 s below are the distance between
  // the two exports.
  exported += 30s;
  auto events = ingest(2, hero, unity);
  ASSERT_EQ(events.size(), 2u);
  // The report of the new export comes first and the closing event of the old watch second; the
  // new watch then takes its place.
  EXPECT_EQ(events[0].name, "blender_export_report");
  EXPECT_EQ(events[1].properties["outcome"], "reexported_before_import");
  EXPECT_EQ(events[1].properties["seconds_to_reexport"], 30);
  ASSERT_EQ(state.watches.size(), 1u);
  EXPECT_EQ(state.watches[0].seq, 2u);
}

}  // namespace
}  // namespace app_lib::core::blender::export_telemetry
