/*
 * Checks the version parser on a table of texts, then the whole detection on a made-up disk. The
 * InstalledPlaces fixture points each place below a temporary folder, and a test creates just the
 * files and folders it needs before it calls detect_installed and compares versions and problem
 * codes. GoogleTest builds a new fixture for each test, so nothing written by one is seen by the
 * next.
 */
#include "src/core/game_engines/installed.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::game_engines {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Codes = std::vector<std::string_view>;

// The rows mark the parser's limits: four digits before the dot pass and five do not, two after it
// pass and three do not. Text after the second number is allowed, text before the first is not.
TEST(InstalledEngines, ParseMajorMinor) {
  const struct {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pair;
  } cases[] = {
      {"2022.3.10f1", std::pair{2022u, 3u}},
      {"6000.0.23f1", std::pair{6000u, 0u}},
      {" 5.4 ", std::pair{5u, 4u}},
      {"4.2.1.stable", std::pair{4u, 2u}},
      {"5.10", std::pair{5u, 10u}},
      {"4", std::nullopt},
      {"10000.1", std::nullopt},
      {"5.123", std::nullopt},
      {"5.x", std::nullopt},
      {"UE_5.3", std::nullopt},
      {"", std::nullopt},
  };
  // The text is printed on failure, which tells the rows apart.
  for (const auto& c : cases) EXPECT_EQ(parse_major_minor(c.text), c.pair) << c.text;
  EXPECT_EQ(major_minor("2022.03"), "2022.3");
  // Covers three rules at once: "x" is dropped, the second 5.3 is merged and the newer version
  // leads.
  EXPECT_EQ(versions({"5.3", "5.4", "5.3", "x"}), (Strings{"5.4", "5.3"}));
}

// Every place under one fixture root; only what a case writes exists.
class InstalledPlaces : public ::testing::Test {
 protected:
  // The body runs once all members exist, so it can use root although root is declared further
  // down.
  InstalledPlaces() {
    places.unity_editor_roots = {root / "Unity/Hub/Editor"};
    places.unity_secondary_install_file = root / "support/UnityHub/secondaryInstallPath.json";
    places.unity_hub_apps = {root / "Unity Hub.app"};
    places.unreal_launcher_manifests = {root / "support/Epic/LauncherInstalled.dat"};
    places.unreal_install_roots = {root / "Shared/Epic Games"};
    places.godot_config_dirs = {root / "support/Godot"};
    places.roblox_studio_apps = {root / "RobloxStudio.app"};
    // Two candidates, so that a test can show that either one is enough.
    places.substance_painter_apps = {root / "Painter/Painter.app", root / "Painter.app"};
  }
  // Replaces earlier content, which lets a loop write the same file again. Binary mode keeps the
  // bytes as given, and the temporary stream closes at the end of the statement, before any
  // detection reads the file.
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void folder(const fs::path& p) { fs::create_directories(p); }
  test_support::TempDir root;
  Places places;
};

// Missing files and folders are absent, not problems, so an empty disk must give no codes at all.
TEST_F(InstalledPlaces, NothingThereIsSilent) {
  auto d = detect_installed(places);
  EXPECT_TRUE(d.problems.empty());
  EXPECT_TRUE(d.installed.unity_versions.empty());
  EXPECT_FALSE(d.installed.godot_installed);
  EXPECT_FALSE(d.installed.unity_hub_installed);
}

// The default folder holds three editors of two versions. 2021.3 lies outside it, so it can appear
// only through the secondary install file.
TEST_F(InstalledPlaces, UnityEditorsAndTheSecondaryInstall) {
  for (auto name : {"2022.3.10f1", "2022.3.21f1", "6000.0.23f1"}) folder(root / "Unity/Hub/Editor" / name);
  // A stray file whose name is no version must leave the result unchanged.
  write(root / "Unity/Hub/Editor/.DS_Store", "x");
  folder(root / "Data/Unity/2021.3.5f1");
  // Valid JSON that names no folder is silent, while text that is not JSON is malformed. Bad UTF-8
  // is refused before JSON is parsed, so that row expects the "unreadable" code. The row with two
  // byte-order marks needs the skipping to repeat.
  const struct {
    const char* name;
    std::optional<std::string> file;
    Strings versions;
    Codes problems;
  } cases[] = {
      {"no file", std::nullopt, {"6000.0", "2022.3"}, {}},
      {"a folder", "\"" + (root / "Data/Unity").string() + "\"", {"6000.0", "2022.3", "2021.3"}, {}},
      {"with byte-order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF\"" + (root / "Data/Unity").string() + "\"",
       {"6000.0", "2022.3", "2021.3"},
       {}},
      {"empty string", "\"\"", {"6000.0", "2022.3"}, {}},
      {"a number", "42", {"6000.0", "2022.3"}, {}},
      {"not JSON", "/Volumes/Data", {"6000.0", "2022.3"}, {"unity_secondary_install_malformed"}},
      {"not UTF-8", "\"\xff\"", {"6000.0", "2022.3"}, {"unity_secondary_install_unreadable"}},
  };
  for (const auto& c : cases) {
    // Clears what the row before left, so that "no file" holds whatever the order of the rows.
    // Removing a file that does not exist is no error.
    fs::remove(*places.unity_secondary_install_file);
    if (c.file) write(*places.unity_secondary_install_file, *c.file);
    auto d = detect_installed(places);
    EXPECT_EQ(d.installed.unity_versions, c.versions) << c.name;
    EXPECT_EQ(d.problems, c.problems) << c.name;
  }
}

// The shared folder gives 5.4 and 5.3 in every row, so a row shows what its manifest adds, and
// that a broken manifest does not cost the versions found elsewhere.
TEST_F(InstalledPlaces, UnrealFromTheManifestAndTheSharedFolder) {
  folder(root / "Shared/Epic Games/UE_5.4");
  folder(root / "Shared/Epic Games/UE_5.3");
  // In the first row 5.3 comes from the manifest twice and from the folder once, and is expected
  // once. "ue_5.9" is ignored because the prefix is matched with its case.
  const struct {
    const char* name;
    std::string manifest;
    Strings versions;
    Codes problems;
  } cases[] = {
      {"listed twice and a foreign app",
       R"({"InstallationList":[{"AppName":"UE_5.3"},{"AppName":"UE_5.3"},{"AppName":"Fortnite"},{"AppName":"ue_5.9"}]})",
       {"5.4", "5.3"},
       {}},
      {"with a byte-order mark",
       "\xEF\xBB\xBF"
       R"({"InstallationList":[{"AppName":"UE_5.1"}]})",
       {"5.4", "5.3", "5.1"},
       {}},
      {"no list", R"({"Other":[]})", {"5.4", "5.3"}, {"unreal_launcher_manifest_malformed"}},
      {"not JSON", "{", {"5.4", "5.3"}, {"unreal_launcher_manifest_malformed"}},
  };
  for (const auto& c : cases) {
    write(places.unreal_launcher_manifests[0], c.manifest);
    auto d = detect_installed(places);
    EXPECT_EQ(d.installed.unreal_versions, c.versions) << c.name;
    EXPECT_EQ(d.problems, c.problems) << c.name;
  }
}

// Godot counts as installed through any settings file of the right name, even when the name holds
// no full version.
TEST_F(InstalledPlaces, GodotSettingsFilesAndBundles) {
  write(root / "support/Godot/editor_settings-4.tres", "");
  auto only_major = detect_installed(places);
  EXPECT_TRUE(only_major.installed.godot_installed);
  EXPECT_TRUE(only_major.installed.godot_versions.empty());
  // The file for "4" is still there, so the list checked below also shows that it adds no version.
  write(root / "support/Godot/editor_settings-4.3.tres", "");
  folder(root / "Unity Hub.app");
  // A plain file will do, since the check is for existence alone. The first candidate path stays
  // missing, so the second one has to match.
  write(root / "Painter.app", "");
  auto d = detect_installed(places);
  EXPECT_EQ(d.installed.godot_versions, (Strings{"4.3"}));
  EXPECT_TRUE(d.installed.unity_hub_installed);
  EXPECT_TRUE(d.installed.substance_painter_installed);
  EXPECT_FALSE(d.installed.roblox_studio_installed);
}

// Here the places exist but are of the wrong kind, which is a problem rather than an absence.
TEST_F(InstalledPlaces, UnreadablePlacesGiveTheirCodes) {
  // Files where folders are expected.
  write(root / "Unity/Hub/Editor", "x");
  write(root / "Shared/Epic Games", "x");
  write(root / "support/Godot", "x");
  // A manifest that is a folder cannot be read as text.
  folder(places.unreal_launcher_manifests[0]);
  auto d = detect_installed(places);
  // The codes come in the order of the scan: Unity, the manifest, the Unreal folder, Godot. The
  // secondary install file is missing and so adds none.
  EXPECT_EQ(d.problems, (Codes{"unity_editors_unreadable", "unreal_launcher_manifest_unreadable",
                               "unreal_installs_unreadable", "godot_config_unreadable"}));
}

TEST_F(InstalledPlaces, PermissionRefusedIsAbsent) {
  folder(root / "Unity/Hub/Editor/2022.3.1f1");
  // The editor inside must stay hidden: with no permissions on the folder, its entries cannot be
  // listed.
  fs::permissions(root / "Unity/Hub/Editor", fs::perms::none);
  // One string carries both counts, so both ways of running it below end in the same comparison.
  auto detect = [&] {
    auto d = detect_installed(places);
    return std::to_string(d.problems.size()) + " problems, " + std::to_string(d.installed.unity_versions.size()) +
           " unity versions";
  };
  // Root reads every folder: the detection runs as an account the mode stops.
  std::optional<std::string> seen;
  if (test_support::can_switch_user()) {
    ASSERT_TRUE(test_support::give_to_other_user(root.path()));
    seen = test_support::run_as_other_user(detect);
  } else {
    seen = detect();
  }
  // Access is given back first, as the contents of a closed folder could not be listed or removed.
  fs::permissions(root / "Unity/Hub/Editor", fs::perms::owner_all);
  EXPECT_EQ(seen, "0 problems, 0 unity versions");
}

// Calls entries directly, because names such as "x0" give no version and would not show in a
// detection. Stopping at the bound is not a problem, so no code is expected for the 44 entries
// left out.
TEST_F(InstalledPlaces, OnlyTheFirst256EntriesCount) {
  for (int i = 0; i < 300; ++i) folder(root / "Unity/Hub/Editor" / ("x" + std::to_string(i)));
  std::vector<std::string_view> problems;
  EXPECT_EQ(entries(root / "Unity/Hub/Editor", problems, "unity_editors_unreadable").size(), 256u);
  EXPECT_TRUE(problems.empty());
}

}  // namespace
}  // namespace app_lib::core::game_engines
