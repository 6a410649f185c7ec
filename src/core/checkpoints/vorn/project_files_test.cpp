#include "src/core/checkpoints/vorn/project_files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Every shape of the pruned checkpoints' record reads as the JSON it is:
// the plain array the program writes, and anything else another program or
// damage leaves.
TEST(PrunedCheckpointsRecord, ReadsAsTheJsonItIs) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::set<std::string>> ids;  // none: it does not read
  };
  const Case cases[] = {
      {"as written", fmt::format("[\n  \"{}\",\n  \"{}\"\n]", a, b), std::set<std::string>{a, b}},
      {"compact, twice the same", fmt::format("[\"{}\",\"{}\",\"{}\"]", b, a, b), std::set<std::string>{a, b}},
      {"empty", " [ ] ", std::set<std::string>{}},
      {"an escape", fmt::format("[\"a\\u0062\", \"{}\"]", a), std::set<std::string>{"ab", a}},
      {"past ASCII", "[\"caf\xc3\xa9\"]", std::set<std::string>{"caf\xc3\xa9"}},
      {"not UTF-8", "[\"\xff\"]", std::nullopt},
      {"a number", fmt::format("[1, \"{}\"]", a), std::nullopt},
      {"an object", "{\"ids\": []}", std::nullopt},
      {"unclosed", fmt::format("[\"{}\"", a), std::nullopt},
      {"unclosed text", "[\"abc", std::nullopt},
      {"trailing bytes", fmt::format("[\"{}\"] x", a), std::nullopt},
      {"a missing comma", fmt::format("[\"{}\" \"{}\"]", a, b), std::nullopt},
      {"a trailing comma", fmt::format("[\"{}\",]", a), std::nullopt},
      {"a control byte", "[\"a\tb\"]", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_id_set(c.text);
    ASSERT_EQ(read.has_value(), c.ids.has_value()) << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(*read, *c.ids);
    } else {
      EXPECT_FALSE(read.error().empty());
    }
  }
  // A month of pruning, as the program writes it.
  nlohmann::ordered_json many = nlohmann::ordered_json::array();
  for (int i = 0; i < 5000; ++i) many.push_back(fmt::format("{:064x}", i));
  const auto read = parse_id_set(many.dump(2));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 5000u);
  EXPECT_TRUE(read->contains(fmt::format("{:064x}", 4999)));
}

TEST(CheckpointSideFiles, ReadersAndTheSwitchFollowTheFileRules) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id(32, 'a');
  auto labels = eng.read_checkpoint_labels(id);
  ASSERT_OK(labels);
  EXPECT_TRUE(labels->empty());
  // A file that does not read as what it holds is set aside, kept as it
  // was, and reads as a missing one does.
  put(eng.labels_path(id), "[]");
  auto unread = eng.read_checkpoint_labels(id);
  ASSERT_OK(unread);
  EXPECT_TRUE(unread->empty());
  EXPECT_EQ(read_bytes(fs::path(eng.labels_path(id).string() + ".damaged")), "[]");
  EXPECT_FALSE(fs::exists(eng.labels_path(id)));
  put(eng.variations_path(id), "{}");
  ASSERT_OK(eng.read_variations(id));
  const std::string unknown_role =
      R"({"checkpoints":{"c":{"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"Variation"}}})";
  put(eng.variations_path(id), unknown_role);
  // Written again from the tries the store's commits record: none here.
  auto rebuilt = eng.read_variations(id);
  ASSERT_OK(rebuilt);
  EXPECT_TRUE(rebuilt->checkpoints.empty());
  EXPECT_EQ(read_bytes(fs::path(eng.variations_path(id).string() + ".damaged")), unknown_role);
  // So is a record that gives one of its members twice.
  const std::string repeated_role =
      R"({"checkpoints":{"c":{"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"internal","role":"variation"}}})";
  fs::remove(fs::path(eng.variations_path(id).string() + ".damaged"));
  put(eng.variations_path(id), repeated_role);
  auto reread = eng.read_variations(id);
  ASSERT_OK(reread);
  EXPECT_TRUE(reread->checkpoints.empty());
  EXPECT_EQ(read_bytes(fs::path(eng.variations_path(id).string() + ".damaged")), repeated_role);
  put(eng.variations_path(id),
      R"({"checkpoints":{"c":{"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"internal"}},"sets":{"s":{"resolved":true}}})");
  auto vars = eng.read_variations(id);
  ASSERT_OK(vars);
  EXPECT_TRUE(vars->checkpoints.at("c").recipe.empty());
  EXPECT_FALSE(vars->sets.at("s").kept_id.has_value());
  EXPECT_NE(vars->to_json().dump().find(R"("keptId":null)"), std::string::npos);

  const std::vector<std::pair<std::string, bool>> switches = {
      {R"({"enabled": false, "x": 1})", false}, {R"({"enabled": "false"})", true}, {"{}", true}, {"", true},
      {R"({"enabled": false} x)", true},        {R"({"enabled": true})", true}};
  EXPECT_TRUE(is_enabled(dir.path()));  // no file
  for (const auto& [text, expected] : switches) {
    SCOPED_TRACE(text);
    put(paths::settings_path(dir.path()), text);
    EXPECT_EQ(is_enabled(dir.path()), expected);
  }
}

TEST(CheckpointSideFiles, TheScratchSweepDropsOnlyEntriesBornADayAgo) {
  test_support::TempDir dir;
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(1'000'000));
  const fs::path tmp = paths::tmp_dir(dir.path());
  put(tmp / "old.png", "x");
  put(tmp / "young.png", "x");
  put(tmp / "old-folder" / "inner", "x");
  put(tmp / "unknown", "x");
  // A scene kept aside for the user stays however old.
  put(tmp / "kept-scene-p-1.blend", "x");
  const std::map<std::string, std::chrono::hours> ages = {{"old.png", std::chrono::hours(25)},
                                                          {"young.png", std::chrono::hours(23)},
                                                          {"old-folder", std::chrono::hours(25)},
                                                          {"kept-scene-p-1.blend", std::chrono::hours(25 * 365)}};
  sweep_tmp_dir(dir.path(), now, [&](const fs::path& p) -> std::optional<std::chrono::system_clock::time_point> {
    auto it = ages.find(p.filename().string());
    if (it == ages.end()) return std::nullopt;  // no birth time: kept
    return now - it->second;
  });
  EXPECT_FALSE(fs::exists(tmp / "old.png"));
  EXPECT_FALSE(fs::exists(tmp / "old-folder"));
  EXPECT_TRUE(fs::exists(tmp / "young.png"));
  EXPECT_TRUE(fs::exists(tmp / "unknown"));
  EXPECT_TRUE(fs::exists(tmp / "kept-scene-p-1.blend"));
}

// A scratch file names the process that made it: the sweep removes one whose
// maker is gone (no such process, or another process under its id) however
// young, keeps this process's own, and leaves every other name to the
// day's rule.
TEST(CheckpointSideFiles, TheScratchSweepDropsWhatAProcessThatIsGoneLeft) {
  test_support::TempDir dir;
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(1'000'000));
  const fs::path tmp = paths::tmp_dir(dir.path());
  const fs::path own = paths::scratch_path(dir.path(), "restore_scene_p_1", ".blend");
  const auto maker = paths::scratch_maker(own.filename().string());
  ASSERT_TRUE(maker);
  EXPECT_EQ(maker->pid, static_cast<std::uint32_t>(::getpid()));
  put(own, "x");
  // This process's id with another start: a later process given a dead one's id.
  const std::string reused = fmt::format("restore_scene_p_2.by-{}-{}.blend", maker->pid, maker->start_ticks + 1);
  put(tmp / reused, "x");
  put(tmp / fmt::format("{}.check-0123456789abcdef", reused), "x");
  // An id above any the system gives.
  put(tmp / "checkpoint_shot_p_3.by-4294967295-77.png", "x");
  const std::vector<std::string> other_names = {"young.blend",        "scene.by-12.blend",   "scene.by--1-2.blend",
                                                "scene.by-0-5.blend", "scene.by-12-0.blend", "scene.by-12-3x.blend"};
  for (const auto& name : other_names) put(tmp / name, "x");
  sweep_tmp_dir(dir.path(), now, [&](const fs::path&) { return now - std::chrono::hours(1); });
  EXPECT_TRUE(fs::exists(own)) << "its maker runs";
  EXPECT_FALSE(fs::exists(tmp / reused));
  EXPECT_FALSE(fs::exists(tmp / fmt::format("{}.check-0123456789abcdef", reused)));
  EXPECT_FALSE(fs::exists(tmp / "checkpoint_shot_p_3.by-4294967295-77.png"));
  for (const auto& name : other_names) EXPECT_TRUE(fs::exists(tmp / name)) << name;
}

// A scratch name beside a scene fits a file name's 255 bytes whatever the
// scene is called, cuts no UTF-8 character in two, and tells two long names
// that share their first bytes apart.
TEST(ScratchBeside, EveryScratchNameFitsTheFileNameLimit) {
  struct Case {
    const char* name;
    std::string scene;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes
  const Case cases[] = {
      {"a short name", "scene.blend"},
      {"236 bytes", std::string(230, 's') + ".blend"},
      {"one that just fits", std::string(255 - 20, 'f')},
      {"244 bytes", std::string(238, 's') + ".blend"},
      {"255 bytes", std::string(249, 's') + ".blend"},
      {"255 bytes of two-byte characters and one more", "x" +
                                                            [&] {
                                                              std::string t;
                                                              for (int i = 0; i < 127; ++i) t += e_acute;
                                                              return t;
                                                            }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scene = fs::path("/scenes") / c.scene;
    for (std::string_view suffix : {paths::kRestoreSuffix, paths::kVariationResetSuffix, std::string_view(".apart")}) {
      const fs::path scratch = paths::scratch_beside(scene, suffix);
      const std::string name = scratch.filename().string();
      EXPECT_EQ(scratch.parent_path(), scene.parent_path());
      EXPECT_LE(name.size(), 255u) << suffix;
      EXPECT_TRUE(name.ends_with(suffix));
      EXPECT_EQ(scratch, paths::scratch_beside(scene, suffix)) << "the same name every time";
      if (c.scene.size() + suffix.size() <= 255) {
        EXPECT_EQ(name, c.scene + std::string(suffix));
        continue;
      }
      const std::string stem = name.substr(0, name.size() - suffix.size() - 17);
      EXPECT_TRUE(c.scene.starts_with(stem));
      EXPECT_NE((static_cast<unsigned char>(c.scene[stem.size()]) & 0xC0), 0x80) << "cut between characters";
      // A name with the same first bytes and another end gets another scratch name.
      std::string twin = c.scene;
      twin.back() = twin.back() == 'q' ? 'r' : 'q';
      EXPECT_NE(paths::scratch_beside(fs::path("/scenes") / twin, suffix), scratch);
    }
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
