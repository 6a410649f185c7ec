/*
 * Runs the checkpoint store commands against real folders in temporary directories and checks both
 * what they return and what they leave on disk. Tests build a store through the engine or by
 * writing files straight into it, call a command body with the store root, then read the result
 * back through the engine, the file bytes or the returned JSON. Store state is not carried from
 * test to test, since each makes its own directory; the report recorder is shared, so its test
 * clears it first. The last test needs its steps in order: commit, flush, damage, verify, commit
 * again, verify again.
 */
#include "src/core/checkpoints/commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "src/core/checkpoints/vorn/engine.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::commands {
namespace {

namespace fs = std::filesystem;
namespace engine = vorn::engine;

// Reads in binary so that the bytes compare exactly on every platform. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first, so a test can write deep into a store that does not exist yet.
// An existing file is replaced, and the temporary stream closes at the end of its statement, so
// the bytes can be read back at once.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every path below the root with its bytes, to show nothing was touched.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is keyed by path, so two snapshots compare equal whatever order the directory walk
  // takes. Folders get an entry too, which makes an added or removed empty folder show up as a
  // difference.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? file_bytes(e.path()) : "<dir>";
  }
  return out;
}

// Writes just the project file, with no repository and no checkpoints, which is enough for the
// commands that work on metadata. It returns void because a fatal assertion can only be used in a
// void function.
void put_meta(const fs::path& root, const std::string& id, std::string blend, std::optional<std::uint64_t> keep) {
  engine::ProjectMeta meta{.project_id = id,
                           .blend_path = std::move(blend),
                           .blender_version = std::nullopt,
                           .created_at = "2025-01-01T00:00:00+00:00",
                           .retention_keep = keep};
  ASSERT_OK(engine::write_json_atomic(engine::paths::project_meta_path(root, id), meta.to_json()));
}

TEST(CheckpointProjectIds, OnlyIdsTheStoreMakesAreAccepted) {
  EXPECT_OK(validate_project_id(std::string(32, 'a')));
  EXPECT_OK(validate_project_id(engine::project_id("/x.blend")));
  // Pairs each refused id with the quoted form expected in the error. Quoting escapes special
  // characters: the three characters a, backslash, b come back with the backslash doubled, and a
  // newline comes back as backslash and n. The last three entries miss the rule by case alone or
  // by one digit in length.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", R"("")"},
      {".", R"(".")"},
      {"..", R"("..")"},
      {".quarantine", R"(".quarantine")"},
      {"settings.json", R"("settings.json")"},
      {"a/b", R"("a/b")"},
      {"a\\b", R"("a\\b")"},
      {"a\"b\n", R"("a\"b\n")"},
      {std::string(32, 'A'), "\"" + std::string(32, 'A') + "\""},
      {std::string(31, 'a'), "\"" + std::string(31, 'a') + "\""},
      {std::string(33, 'a'), "\"" + std::string(33, 'a') + "\""},
  };
  for (const auto& [id, quoted] : refused) {
    SCOPED_TRACE(id);
    auto r = validate_project_id(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid project id: " + quoted);
  }
}

TEST(CheckpointCaptureTags, HexIdsAreExactLengthsOfHexDigits) {
  struct Case {
    std::string text;
    std::size_t length;
    bool hex;
  };
  // Length and alphabet are tested apart: five and seven digits fail for length 6, while "abcdeg"
  // has the right length but a g. Empty text passes for length 0, as there is no digit to reject.
  const Case cases[] = {
      {"0123456789abcdef", 16, true}, {"ABCDEF", 6, true},  {"abcde", 6, false},
      {"abcdef0", 6, false},          {"abcdeg", 6, false}, {"", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hex_id(c.text, c.length), c.hex) << c.text << "/" << c.length;
}

TEST(CheckpointCaptureTags, OnlyStoreMadeIdsReachAPrivacyMinimalReport) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const std::string project = engine::project_id("/scenes/tags.blend");
  const std::string cid(64, 'a');
  const auto project_tags = engine::VornEngine(root).project_tags(project);
  // Without this tag, a project that was kept and one that was dropped could yield the same tags,
  // and the cases below would prove nothing.
  ASSERT_TRUE(project_tags.contains("project-hash"));

  EXPECT_EQ(checkpoint_capture_tags(root, std::nullopt, std::nullopt, std::nullopt),
            (CaptureTags{{"vorn-version", "v0.13.0"}}));
  auto full = checkpoint_capture_tags(root, project, cid, "4.2.0");
  auto want = project_tags;
  want["checkpoint-id"] = cid;
  want["blender-version"] = "4.2.0";
  EXPECT_EQ(full, want);

  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> checkpoint;
    std::optional<std::string> third;
    bool project_kept;
    bool checkpoint_kept;
  };
  // The project check here is looser than validate_project_id: 32 upper-case hex digits keep their
  // project tags although the commands refuse such an id. For checkpoints, "0042" passes as
  // exactly four decimal digits, while "00042" fits neither accepted form.
  const Case cases[] = {
      {"both store-made", project, cid, std::nullopt, true, true},
      {"a path is no project id", "/home/me/scene.blend", std::nullopt, "4.2.0", false, false},
      {"31 digits", project.substr(1), std::nullopt, std::nullopt, false, false},
      {"upper case is hex", "ABCDEF0123456789ABCDEF0123456789", std::nullopt, std::nullopt, true, false},
      {"four decimal digits", "x", "0042", std::nullopt, false, true},
      {"five decimal digits", "x", "00042", std::nullopt, false, false},
      {"63 hex digits", "x", std::string(63, 'a'), std::nullopt, false, false},
      {"a label is no checkpoint id", "x", "my label", "4.1", false, false},
  };
  for (const auto& c : cases) {
    auto tags = privacy_minimal_checkpoint_tags(root, c.project, c.checkpoint, c.third);
    CaptureTags expected =
        c.project_kept ? engine::VornEngine(root).project_tags(c.project) : CaptureTags{{"vorn-version", "v0.13.0"}};
    if (c.checkpoint_kept) expected["checkpoint-id"] = *c.checkpoint;
    // The third value is expected unfiltered, even where the project and checkpoint beside it are
    // dropped.
    if (c.third) expected["blender-version"] = *c.third;
    EXPECT_EQ(tags, expected) << c.name;
  }
}

TEST(CheckpointCaptureReports, WarningsAndErrorsCarryTheCheckpointTags) {
  auto& recorder = fakes::ReportRecorder::get();
  // The recorder is reached through a shared instance, so it is emptied first; the count of two
  // and the positions below rely on it.
  recorder.clear();
  test_support::TempDir dir;

  // An extra tag replaces the one built from the checkpoint id.
  capture_warning(dir.path(), "snapshot_project_changed", "Blender changed project", std::nullopt, "0001", "4.2.0",
                  {{"checkpoint-id", "0002"}, {"phase", "capture"}});
  capture_error(dir.path(), "prune_failed", "io error: disk full", std::nullopt, "0003", std::nullopt);
  const auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 2u);
  const auto& warning = reports[0];
  EXPECT_EQ(warning.level, "warning");
  EXPECT_EQ(warning.message, "handled warning: checkpoints.snapshot_project_changed");
  EXPECT_EQ(warning.tags.at("checkpoint-id"), "0002");
  EXPECT_EQ(warning.tags.at("phase"), "capture");
  // Tag values reach the report with their dots as underscores.
  EXPECT_EQ(warning.tags.at("blender-version"), "4_2_0");
  EXPECT_EQ(warning.tags.at("vorn-version"), "v0_13_0");
  const auto& error = reports[1];
  EXPECT_EQ(error.level, "error");
  EXPECT_EQ(error.message, "handled error: checkpoints.prune_failed");
  EXPECT_EQ(error.tags.at("checkpoint-id"), "0003");
  // An absent version leaves the tag out altogether instead of sending an empty one.
  EXPECT_FALSE(error.tags.contains("blender-version"));
}

TEST(CheckpointStoreCommands, RefusedIdsLeaveTheStoreUntouched) {
  test_support::TempDir dir;
  const fs::path root = dir / "vorn-checkpoints";
  const std::string id = engine::project_id("/a.blend");
  put_meta(root, id, "/a.blend", 4);
  write_bytes(engine::paths::settings_path(root), R"({"enabled": true})");
  // Taken after the setup and before the first refused call, so any difference later comes from
  // the commands.
  const auto before = snapshot(root);
  // Joined to the root, an empty id or "." would name the store itself and ".." its parent, so a
  // deletion that skipped the check would reach far beyond one project. The last id is a real one
  // short of its first digit.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", ".quarantine", "settings.json", id.substr(1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(set_retention(root, bad, 2));
    EXPECT_FALSE(delete_project(root, bad));
    EXPECT_FALSE(reclaim(root, bad));
    EXPECT_FALSE(verify(root, bad));
  }
  EXPECT_EQ(snapshot(root), before);
}

TEST(CheckpointStoreCommands, RetentionIsStoredRaisedToOneAndNeedsAProject) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const std::string id = engine::project_id("/a.blend");
  put_meta(root, id, "/a.blend", std::nullopt);
  // Zero is raised to 1, and 500 is stored unchanged, so a large value is not cut down at that
  // size. Each result is loaded through a new engine object.
  for (const auto& [keep, stored] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {500, 500}}) {
    ASSERT_OK(set_retention(root, id, keep));
    auto meta = engine::VornEngine(root).load_project_meta(id);
    ASSERT_OK(meta);
    EXPECT_EQ(meta->retention_keep, stored);
  }
  // This id is well formed, so it passes the id check and fails later, at the project lookup, with
  // a different error.
  const std::string missing(32, 'b');
  auto r = set_retention(root, missing, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "project not found: " + missing);
}

TEST(CheckpointStoreCommands, DeletingAMissingProjectSucceedsAndAPresentOneGoes) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  EXPECT_OK(delete_project(root, std::string(32, 'c')));
  const std::string id = engine::project_id("/a.blend");
  put_meta(root, id, "/a.blend", std::nullopt);
  // Puts a file inside the repository folder, so the deletion has to remove a filled tree and not
  // just the project file.
  write_bytes(engine::paths::repo_dir(root, id) / "scene.blend", "bytes");
  ASSERT_OK(delete_project(root, id));
  EXPECT_FALSE(fs::exists(engine::paths::project_dir(root, id)));
}

TEST(CheckpointStoreCommands, TheSwitchIsWrittenWholeAndReadBack) {
  test_support::TempDir dir;
  // Neither folder level exists yet: reading must fall back to enabled, and the first write must
  // create the path.
  const fs::path root = dir / "fresh" / "vorn-checkpoints";
  EXPECT_EQ(get_enabled(root), true);
  ASSERT_OK(set_enabled(root, false));
  EXPECT_EQ(file_bytes(engine::paths::settings_path(root)), "{\n  \"enabled\": false\n}");
  EXPECT_EQ(get_enabled(root), false);
  // No temporary file may stay beside the settings once the write has succeeded.
  EXPECT_FALSE(fs::exists(engine::paths::atomic_temp_path(engine::paths::settings_path(root))));
}

TEST(CheckpointStoreCommands, OnlyFoldersWithAProjectFileAreListedAndCounted) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  EXPECT_TRUE(scan_projects(root / "absent").empty());
  // The inner dot shows that only the last extension is taken off for the display name:
  // "alpha.v2.blend" is listed as "alpha.v2".
  const std::string a = engine::project_id("/scenes/alpha.v2.blend");
  const std::string b = engine::project_id("/scenes/beta.blend");
  put_meta(root, a, "/scenes/alpha.v2.blend", 7);
  write_bytes(engine::paths::project_dir(root, a) / "pad", std::string(10, 'x'));
  put_meta(root, b, "/scenes/beta.blend", std::nullopt);
  // Three folders that must be skipped, each for its own reason: a set-aside copy under the
  // quarantine folder, a folder without a project file, and a valid 32-digit name whose project
  // file does not parse.
  write_bytes(root / ".quarantine" / (a + "-20250101T000000000") / "project.json", "{}");
  write_bytes(root / "no-project" / "file", "x");
  write_bytes(root / std::string(32, 'd') / "project.json", "not json");

  const auto list = scan_projects(root);
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, nlohmann::ordered_json> by_id;
  // Neither project has a checkpoint to order it by, so the entries are looked up by id instead of
  // by position.
  for (const auto& p : list) by_id[p["project_id"].get<std::string>()] = p;
  EXPECT_EQ(by_id.at(a)["name"], "alpha.v2");
  EXPECT_EQ(by_id.at(a)["retention_keep"], 7);
  EXPECT_TRUE(by_id.at(a)["last_edited"].is_null());
  EXPECT_FALSE(by_id.at(b).contains("retention_keep"));
  // Position 1 is right after the opening brace, so this pins "project_id" as the first key of the
  // ordered object.
  EXPECT_EQ(by_id.at(b).dump().find(R"("project_id")"), 1u);
  const auto total = by_id.at(a)["size_bytes"].get<std::uint64_t>() + by_id.at(b)["size_bytes"].get<std::uint64_t>();
  // The size counts every file in the project folder: the bytes of project.json plus the 10 bytes
  // of padding.
  EXPECT_EQ(by_id.at(a)["size_bytes"].get<std::uint64_t>(),
            file_bytes(engine::paths::project_meta_path(root, a)).size() + 10);
  EXPECT_EQ(storage_summary(root).dump(), R"({"totalBytes":)" + std::to_string(total) + R"(,"projectCount":2})");
}

// A folder whose name no command accepts is neither listed nor counted, even
// with a project file: an upper-case copy beside its project.
TEST(CheckpointStoreCommands, AFolderNoCommandAcceptsIsNeitherListedNorCounted) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const std::string id = engine::project_id("/scenes/hero.blend");
  put_meta(root, id, "/scenes/hero.blend", std::nullopt);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made only of decimal digits would have no upper-case form, and the copy below would then
  // not be a second folder.
  ASSERT_NE(upper, id);
  fs::copy(engine::paths::project_dir(root, id), root / upper, fs::copy_options::recursive);
  ASSERT_FALSE(validate_project_id(upper));

  const auto list = scan_projects(root);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_id"], id);
  // The total must equal this one size; counting the upper-case copy as well would raise both the
  // total and the project count.
  const auto size = list[0]["size_bytes"].get<std::uint64_t>();
  EXPECT_EQ(storage_summary(root).dump(), R"({"totalBytes":)" + std::to_string(size) + R"(,"projectCount":1})");
}

// Local healing has no second copy to repair from: a flipped content byte
// leaves the checkpoint unrestorable, and the verify command says which and
// where, and sets nothing aside: the history stays as it is.
TEST(CheckpointStoreCommands, AFlippedContentByteIsToldAndNothingIsSetAside) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  engine::VornEngine eng(root);
  const std::string id = engine::project_id("/scenes/damaged.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/damaged.blend", std::string("4.2.0")));
  write_bytes(root / "source.blend", "flip-me content");
  auto message = engine::commit_message(engine::CheckpointKind::turn, "p", std::nullopt, std::nullopt, 1, "ts");
  ASSERT_OK(message);
  auto committed = eng.commit_scene(id, root / "source.blend", *message);
  ASSERT_OK(committed);
  // The content has to be on disk before the search below, which reads the store's files directly.
  ASSERT_OK(engine::VornEngine::flush_vorn_runtime());

  // Flip one byte of the stored content.
  fs::path pack;
  for (const auto& e : fs::recursive_directory_iterator(eng.vorn_dir(id) / "immutable")) {
    if (!e.is_regular_file()) continue;
    std::string bytes = file_bytes(e.path());
    // The scene text is searched for as raw bytes. Flipping the lowest bit turns the leading f
    // (0x66) into g (0x67), so the file keeps its length and only the content hash stops matching.
    if (auto at = bytes.find("flip-me content"); at != std::string::npos) {
      bytes[at] ^= 0x01;
      write_bytes(e.path(), bytes);
      pack = e.path();
    }
  }
  // Guards the rest of the test: if the text was not found in any stored file, nothing was damaged
  // and verify would have nothing to report.
  ASSERT_FALSE(pack.empty());

  auto outcome = verify(root, id);
  ASSERT_OK(outcome);
  // The three flags are independent: the store is not in order, its index was healed, and yet the
  // project does not count as unrecoverable.
  EXPECT_EQ((*outcome)["ok"], false);
  // Healing dropped the damaged entry from the store's index, and says so.
  EXPECT_EQ((*outcome)["healed"], true);
  EXPECT_EQ((*outcome)["unrecoverable"], false);
  const std::string detail = (*outcome)["detail"];
  // The working copy still holds the scene, which a restore takes from it.
  EXPECT_TRUE(
      detail.starts_with("1 checkpoint can be restored only while the working copy holds its content, which "
                         "the store lost: " +
                         committed->id + " (hash mismatch: expected "))
      << detail;
  // The pack path and the index folder are known here, but the hashes and the index file's own
  // name are not, so the detail is matched in pieces.
  EXPECT_NE(detail.find("(pack file " + pack.string() + ")). Healing rewrote the store index file " +
                        (eng.vorn_dir(id) / "immutable" / "index").string() + "/"),
            std::string::npos)
      << detail;
  // The quarantine folder may be absent or empty; both mean that nothing was set aside.
  EXPECT_FALSE(fs::exists(engine::paths::quarantine_dir(root)) && !fs::is_empty(engine::paths::quarantine_dir(root)));
  EXPECT_EQ(file_bytes(eng.repo_scene_path(id)), "flip-me content");
  auto history = eng.history_checkpoints(id);
  ASSERT_OK(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().id, committed->id);

  // Once the working copy holds another scene, the content is gone.
  write_bytes(root / "source.blend", "another scene");
  auto next = engine::commit_message(engine::CheckpointKind::turn, "q", std::nullopt, std::nullopt, 2, "ts");
  ASSERT_OK(next);
  ASSERT_OK(eng.commit_scene(id, root / "source.blend", *next));
  auto moved = verify(root, id);
  ASSERT_OK(moved);
  EXPECT_EQ((*moved)["ok"], false);
  EXPECT_EQ((*moved)["unrecoverable"], false);
  const std::string told = (*moved)["detail"];
  EXPECT_TRUE(told.starts_with("1 checkpoint cannot be restored: " + committed->id + " (")) << told;
  EXPECT_EQ(told.find("only while the working copy holds"), std::string::npos) << told;
  // Verify leaves the working copy at the newest scene and does not bring back the damaged one.
  EXPECT_EQ(file_bytes(eng.repo_scene_path(id)), "another scene");
}

}  // namespace
}  // namespace app_lib::core::checkpoints::commands
