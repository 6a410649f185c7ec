// Retention pruning over scenes of real size (stored as fragment lists that
// kept checkpoints share with the pruned ones): the whole application keeps
// 30 of 40 snapshots of a 2 MiB scene edited a line at a time, and every
// one it lists restores byte for byte over a ruined open scene; the engine
// in a child killed after each step of a prune leaves every listed
// checkpoint whole, and the next prune finishes; a reclaim reports the bytes
// that left the disk.
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace prune_process {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::saving;
using namespace std::chrono_literals;

// Bytes that do not repeat, so the store cannot fold them into a few fragments.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = (seed * 0x9e3779b97f4a7c15ULL) | 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::uint64_t tree_size(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

TEST(CheckpointPruneProcess, EveryKeptSnapshotOfAnEditedTwoMebibyteSceneRestoresByteForByte) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "tower.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 812;
  fakes::FakeBlenderExtension ext(options);
  const std::string base = noise(2 << 20, 7);
  ext.set_scene(base);
  const std::string id = project_id_of(blend.string());

  constexpr int kSnapshots = 40;
  constexpr int kKept = 30;  // the default retention
  std::vector<std::string> expected{base};
  json steps = json::array();
  for (int i = 1; i <= kSnapshots; ++i) {
    const std::string line = fmt::format("tower.floors = {}", i);
    expected.push_back(expected.back() + "\n" + line);
    steps.push_back(edit(line));
    steps.push_back(saving(
        invocation("checkpoints_snapshot", {{"prompt", fmt::format("floor {}", i)}, {"executedCode", json::array()}}),
        fmt::format("c{}", i), "/checkpoint/id"));
  }
  const std::size_t listing = steps.size();
  steps.push_back(invocation("checkpoints_history", {{"projectId", id}}));
  // Each restore lands over a scene an agent's bad edit ruined; the file is
  // read when the next edit arrives, before it touches the scene.
  std::mutex mu;
  std::vector<std::string> restored_files;
  for (int i = 1; i <= kSnapshots; ++i) ext.before_answering("execute_code", [] {});
  for (int i = kSnapshots - kKept + 1; i <= kSnapshots; ++i) {
    ext.before_answering("execute_code", [&] {
      std::lock_guard lock(mu);
      restored_files.push_back(read_all(blend));
    });
    steps.push_back(edit("raise RuntimeError('ruined')"));
    steps.push_back(invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", fmt::format("$c{}", i)}}));
  }
  ext.before_answering("execute_code", [&] {
    std::lock_guard lock(mu);
    restored_files.push_back(read_all(blend));
  });
  steps.push_back(edit("raise RuntimeError('ruined')"));
  const std::size_t verifying = steps.size();
  steps.push_back(invocation("checkpoints_verify", {{"projectId", id}}));

  const auto probe = test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()),
                                             {.timeout = 600s * test_support::kSanitizerSlowdown});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  std::vector<std::string> ids;
  for (int i = 1; i <= kSnapshots; ++i) {
    const json& answer = answers.at(static_cast<int>(2 * i - 1));
    ASSERT_TRUE(answer["ok"]) << answer;
    ids.push_back(answer["body"]["checkpoint"]["id"]);
  }
  const json history = answers.at(static_cast<int>(listing))["body"];
  std::vector<std::string> listed;
  for (const auto& c : history) listed.push_back(c["id"]);
  std::vector<std::string> newest(ids.end() - kKept, ids.end());
  std::sort(listed.begin(), listed.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(listed, newest) << "the listing holds the 30 newest";

  for (std::size_t k = 0; k < static_cast<std::size_t>(kKept); ++k) {
    const int at = static_cast<int>(listing + 2 + 2 * k);
    EXPECT_TRUE(answers.at(at)["ok"]) << "restore of snapshot " << (kSnapshots - kKept + 1 + k) << ": "
                                      << answers.at(at);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(restored_files.size(), static_cast<std::size_t>(kKept + 1));
  for (std::size_t k = 0; k < static_cast<std::size_t>(kKept); ++k) {
    const std::size_t snapshot = static_cast<std::size_t>(kSnapshots - kKept + 1) + k;
    EXPECT_TRUE(restored_files[k + 1] == expected[snapshot])
        << "snapshot " << snapshot << " came back as " << restored_files[k + 1].size() << " bytes, not "
        << expected[snapshot].size();
  }
  const json verified = answers.at(static_cast<int>(verifying));
  ASSERT_TRUE(verified["ok"]) << verified;
  EXPECT_EQ(verified["body"]["ok"], true) << verified;
}

// The project's folder in the checkpoint store below the home.
fs::path project_dir(const fs::path& home, const std::string& id);

// Eight snapshots of unrelated 2 MiB scenes, then a reclaim down to 3: the
// bytes it reports are the bytes that left the project folder.
TEST(CheckpointPruneProcess, AReclaimReportsTheBytesThatLeftTheDisk) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "yard.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 814;
  fakes::FakeBlenderExtension ext(options);
  ext.set_scene("YARD");
  const std::string id = project_id_of(blend.string());
  const auto env = test_support::extension_probe_env(home, ext.port());
  constexpr int kSnapshots = 8;
  for (int i = 1; i <= kSnapshots; ++i)
    ext.before_answering("execute_code", [&ext, i] { ext.set_scene(noise(2 << 20, 100 + i)); });
  json steps = json::array();
  for (int i = 1; i <= kSnapshots; ++i) {
    steps.push_back(edit(fmt::format("yard.scene = {}", i)));
    steps.push_back(
        invocation("checkpoints_snapshot", {{"prompt", fmt::format("yard {}", i)}, {"executedCode", json::array()}}));
    if (i == 1) steps.push_back(invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", 10}}));
  }
  const auto filled = test_support::run_probe(home, steps, env, {.timeout = 300s, .name = "fill"});
  ASSERT_EQ(filled.process.exit_code, 0) << filled.diagnostics();
  for (const auto& [n, answer] : filled.tagged()) {
    ASSERT_TRUE(answer["ok"]) << n << ": " << answer;
    if (answer["body"].is_object() && answer["body"].contains("skipped")) {
      EXPECT_FALSE(answer["body"]["skipped"].get<bool>()) << n << ": " << answer["body"].dump().substr(0, 300);
    }
  }
  const fs::path project = project_dir(home.path(), id);
  ASSERT_FALSE(project.empty());
  const std::uint64_t before = tree_size(project);

  const json reclaiming = json::array({
      invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", 3}}),  // 0
      invocation("checkpoints_reclaim", {{"projectId", id}}),                     // 1
      invocation("checkpoints_history", {{"projectId", id}}),                     // 2
      invocation("checkpoints_verify", {{"projectId", id}}),                      // 3
  });
  const auto probe = test_support::run_probe(home, reclaiming, env, {.timeout = 300s, .name = "reclaim"});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_TRUE(answers.at(1)["ok"]) << answers.at(1);
  const std::uint64_t after = tree_size(project);
  const json& reclaim = answers.at(1)["body"];
  EXPECT_EQ(reclaim["removed"], kSnapshots - 3);
  ASSERT_GT(before, after);
  const double left = static_cast<double>(before - after);
  const double reported = reclaim["reclaimedBytes"].get<double>();
  EXPECT_GE(left, 5.0 * (2 << 20) * 0.95) << "five unrelated 2 MiB scenes left the disk";
  EXPECT_NEAR(reported, left, left * 0.03) << "reported " << reported << ", left " << left;
  EXPECT_EQ(answers.at(2)["body"].size(), 3u);
  EXPECT_EQ(answers.at(3)["body"]["ok"], true) << answers.at(3);
}

// The project's folder in the checkpoint store below the home.
fs::path project_dir(const fs::path& home, const std::string& id) {
  for (const auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.is_directory() && e.path().filename() == id && e.path().parent_path().filename() == "vorn-checkpoints")
      return e.path();
  return {};
}

// The build's folder for homes that take minutes to grow, named after the
// probe's build, so that a rebuilt engine grows them afresh; only this
// build's are kept.
fs::path grown_home_folder(const std::string& name) {
  const fs::path probe = QUORREL_CHECKPOINT_PROBE_PATH;
  const std::string prefix = name + "-";
  const fs::path cache = QUORREL_TEST_CACHE_DIR;
  const fs::path folder = cache / fmt::format("{}{}-{}", prefix, fs::file_size(probe),
                                              fs::last_write_time(probe).time_since_epoch().count());
  std::error_code ec;
  if (fs::is_directory(cache, ec))
    for (const auto& other : fs::directory_iterator(cache, ec))
      if (other.path().filename().string().starts_with(prefix) && other.path() != folder) fs::remove_all(other.path());
  return folder;
}

// Moves every entry of `from` into `to`.
void move_entries(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
  for (const auto& e : entries) {
    std::error_code ec;
    fs::rename(e, to / e.filename(), ec);
    if (!ec) continue;
    fs::copy(e, to / e.filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(e);
  }
}

// The application keeps its home's absolute path in its settings: each small
// file of a home moved from `was` that names it names the new place instead.
void tell_moved_home(const fs::path& home, const std::string& was) {
  if (was.empty() || was == home.string()) return;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "vorn-checkpoints") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->file_size() > (64u << 10)) continue;
    std::string text = read_all(it->path());
    bool named = false;
    for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at + home.string().size())) {
      text.replace(at, was.size(), home.string());
      named = true;
    }
    if (named) std::ofstream(it->path(), std::ios::binary | std::ios::trunc) << text;
  }
}

// Moves the kept home into `home` and tells it so.
void take_kept_home(const fs::path& folder, const fs::path& home) {
  std::string was;
  std::ifstream(folder / "home-path") >> was;
  move_entries(folder / "home", home);
  tell_moved_home(home, was);
}

// --- a home of 1,501 checkpoints, grown in stages ---------------------------------------------

// The application's first snapshot, then 1,500 turns committed by the engine
// in a child: minutes of growing. The home is grown in stages, each a test of
// its own that ctest runs in order, and kept between them in the build's
// folder, beside a note of the stage it holds; the case that reads it takes
// it, as it changes it. The scene stays in that folder, as its path names the
// project; the home's sockets need a short path, so each stage moves the home
// into a temporary folder (telling its settings) and back, and a stage that
// never moved it back leaves no note, so the next one grows it from the start.
constexpr std::array<int, 5> kLongStageEnds{0, 375, 750, 1125, 1500};
constexpr int kLongStages = static_cast<int>(kLongStageEnds.size()) - 1;
constexpr int kGrown = kLongStageEnds.back();

fs::path long_folder() { return grown_home_folder("fifteen-hundred"); }

const std::string& long_first_scene() {
  static const std::string scene = noise(300 << 10, 11);
  return scene;
}

fakes::FakeBlenderExtension::Options long_extension() {
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = (long_folder() / "long.blend").string();
  options.process_id = 813;
  return options;
}

int long_stage(const fs::path& folder) {
  std::ifstream in(folder / "stage");
  int at = 0;
  return in >> at ? at : 0;
}

// Grows the kept home to `stage` unless it holds it or a later one; false
// when a step failed, which the step reports.
bool grow_long_home(int stage) {
  const fs::path folder = long_folder();
  const int at = long_stage(folder);
  if (at >= stage) return true;
  if (stage > 1 && at != stage - 1 && !grow_long_home(stage - 1)) return false;
  const fs::path kept = folder / "home";
  if (stage == 1) {
    fs::remove_all(folder);
    fs::create_directories(kept);
  }
  test_support::TempDir home;
  fs::remove(folder / "stage");
  take_kept_home(folder, home.path());
  const std::string blend = long_extension().scene_path;
  const std::string id = project_id_of(blend);
  if (stage == 1) {
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    EXPECT_TRUE(holder.taken());
    fakes::FakeBlenderExtension ext(long_extension());
    ext.set_scene(long_first_scene());
    const json first =
        json::array({saving(invocation("checkpoints_snapshot", {{"prompt", "first"}, {"executedCode", json::array()}}),
                            "c", "/checkpoint/id")});
    const auto made = test_support::run_probe(home, first, test_support::extension_probe_env(home, ext.port()),
                                              {.timeout = 180s, .name = "first"});
    EXPECT_EQ(made.process.exit_code, 0) << made.diagnostics();
    if (made.process.exit_code != 0) return false;
    const json answer = made.tagged().at(0);
    EXPECT_TRUE(answer["ok"]) << made.diagnostics();
    if (answer["ok"] != true) return false;
    std::ofstream(folder / "oldest") << answer["body"]["checkpoint"]["id"].get<std::string>();
  }
  const fs::path project = project_dir(home.path(), id);
  EXPECT_FALSE(project.empty());
  if (project.empty()) return false;
  const auto grown =
      test_support::run_process({QUORREL_CHECKPOINT_PROBE_PATH, "grow", project.parent_path().string(), blend,
                                 std::to_string(kLongStageEnds[static_cast<std::size_t>(stage - 1)] + 1),
                                 std::to_string(kLongStageEnds[static_cast<std::size_t>(stage)]), "65536"},
                                {.timeout = 900s * test_support::kSanitizerSlowdown,
                                 .env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
  EXPECT_EQ(grown.exit_code, 0) << grown.err;
  if (grown.exit_code != 0) return false;
  move_entries(home.path(), kept);
  std::ofstream(folder / "home-path") << home.path().string();
  std::ofstream(folder / "stage.part") << stage;
  fs::rename(folder / "stage.part", folder / "stage");
  return true;
}

class CheckpointPruneFifteenHundredTurns : public testing::TestWithParam<int> {};

TEST_P(CheckpointPruneFifteenHundredTurns, AStageOfTheHomeIsGrown) { ASSERT_TRUE(grow_long_home(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Stages, CheckpointPruneFifteenHundredTurns, testing::Range(1, kLongStages + 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return fmt::format("stage_{}_of_{}", info.param, kLongStages);
                         });

// Kept checkpoints past any fixed history length: 1,500 turns committed by
// the engine in a child after one snapshot of the application's own (the
// home grown in stages, above); with the retention raised to keep them all,
// every one is listed and counted, and the oldest restores.
TEST(CheckpointPruneProcess, FifteenHundredKeptCheckpointsAreAllListedAndTheOldestRestores) {
  ASSERT_TRUE(grow_long_home(kLongStages));
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  const fs::path folder = long_folder();
  test_support::TempDir home;
  // The case takes the home: the next run grows it again.
  fs::remove(folder / "stage");
  take_kept_home(folder, home.path());
  const fs::path blend = long_extension().scene_path;
  fakes::FakeBlenderExtension ext(long_extension());
  const std::string& first_scene = long_first_scene();
  ext.set_scene(first_scene);
  const std::string id = project_id_of(blend.string());
  const auto env = test_support::extension_probe_env(home, ext.port());
  std::string oldest;
  std::ifstream(folder / "oldest") >> oldest;
  ASSERT_FALSE(oldest.empty());

  const json steps = json::array({
      invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", kGrown + 1}}),  // 0
      invocation("checkpoints_projects"),                                                  // 1
      invocation("checkpoints_history", {{"projectId", id}}),                              // 2
      edit("raise RuntimeError('ruined')"),                                                // 3
      invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", oldest}}),    // 4
      invocation("checkpoints_history", {{"projectId", id}}),                              // 5
  });
  const auto probe =
      test_support::run_probe(home, steps, env, {.timeout = 300s * test_support::kSanitizerSlowdown, .name = "long"});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  ASSERT_TRUE(answers.at(1)["ok"]);
  ASSERT_EQ(answers.at(1)["body"].size(), 1u);
  EXPECT_EQ(answers.at(1)["body"][0]["checkpoint_count"], kGrown + 1);
  const json& history = answers.at(2)["body"];
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kGrown + 1));
  std::set<std::string> prompts;
  bool oldest_listed = false;
  for (const auto& c : history) {
    prompts.insert(c["prompt"].get<std::string>());
    oldest_listed = oldest_listed || c["id"] == oldest;
  }
  EXPECT_TRUE(oldest_listed);
  EXPECT_TRUE(prompts.contains("turn 1") && prompts.contains(fmt::format("turn {}", kGrown)));
  ASSERT_TRUE(answers.at(4)["ok"]) << answers.at(4);
  EXPECT_TRUE(read_all(blend) == first_scene) << "the oldest of 1,501 checkpoints came back whole";
  EXPECT_EQ(answers.at(5)["body"].size(), static_cast<std::size_t>(kGrown + 2)) << "the pre-restore copy joins them";
}

// An undo of a restore is a restore to the copy the first restore kept, and
// keeps a copy of its own, for that copy: both go when the turn the first
// restore went to is pruned, while a copy kept for a turn that stays stays,
// and so does the copy of that copy. Every kept checkpoint restores byte
// for byte.
TEST(CheckpointPruneProcess, AnUndoneRestoresCopiesGoWithTheirTurnAndTheKeptOnesStay) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "arch.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 816;
  fakes::FakeBlenderExtension ext(options);
  const std::string base = noise(64 << 10, 31);
  ext.set_scene(base);
  const std::string id = project_id_of(blend.string());

  // The open scene as each edit leaves it (an edit appends its line).
  std::string scene = base;
  json steps = json::array();
  int edits = 0;
  const auto edit_scene = [&](const std::string& line) {
    scene += "\n" + line;
    steps.push_back(edit(line));
    ++edits;
  };
  std::map<std::string, std::string> kept_scene;  // "$name" → its scene
  const auto turn = [&](int i) {
    edit_scene(fmt::format("arch.stones = {}", i));
    steps.push_back(saving(
        invocation("checkpoints_snapshot", {{"prompt", fmt::format("stones {}", i)}, {"executedCode", json::array()}}),
        fmt::format("c{}", i), "/checkpoint/id"));
    kept_scene[fmt::format("c{}", i)] = scene;
  };
  // A bad edit, then a restore to `to`, whose copy of the bad scene is
  // saved as `copy`; the open scene becomes `to`'s.
  const auto restore_over_bad = [&](const std::string& to, const std::string& copy) {
    edit_scene(fmt::format("raise RuntimeError('{}')", copy));
    steps.push_back(saving(invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$" + to}}), copy,
                           "/pre_restore/id"));
    kept_scene[copy] = scene;
    scene = kept_scene.at(to);
  };
  turn(1);
  steps.push_back(invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", 3}}));
  turn(2);
  turn(3);
  restore_over_bad("c1", "p1");  // kept for c1
  restore_over_bad("p1", "p2");  // the undo: kept for p1
  turn(4);                       // c1 goes, with p1 and p2
  restore_over_bad("c4", "p3");  // kept for c4, which stays
  restore_over_bad("p3", "p4");  // kept for p3, which stays
  turn(5);                       // c2 goes alone
  const std::size_t listing = steps.size();
  steps.push_back(invocation("checkpoints_history", {{"projectId", id}}));

  std::mutex mu;
  std::vector<std::string> restored_files;
  for (int i = 0; i < edits; ++i) ext.before_answering("execute_code", [] {});
  const std::vector<std::string> listed_names{"c3", "c4", "c5", "p3", "p4"};
  const auto read_scene = [&] {
    std::lock_guard lock(mu);
    restored_files.push_back(read_all(blend));
  };
  for (const auto& name : listed_names) {
    ext.before_answering("execute_code", read_scene);
    steps.push_back(edit("raise RuntimeError('ruined')"));
    steps.push_back(invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$" + name}}));
  }
  ext.before_answering("execute_code", read_scene);
  steps.push_back(edit("raise RuntimeError('ruined')"));
  const std::size_t verifying = steps.size();
  steps.push_back(invocation("checkpoints_verify", {{"projectId", id}}));

  const auto probe = test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()),
                                             {.timeout = 600s * test_support::kSanitizerSlowdown});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  for (const auto& [n, answer] : answers) ASSERT_TRUE(answer["ok"]) << n << ": " << answer;
  // Each name's id, from the answer that made it.
  std::map<std::string, std::string> ids;
  for (std::size_t n = 0; n < listing; ++n) {
    const json& step = steps.at(n);
    if (!step.contains("save_as")) continue;
    const json& body = answers.at(static_cast<int>(n))["body"];
    ids[step["save_as"]] = step["pointer"] == "/checkpoint/id" ? body["checkpoint"]["id"] : body["pre_restore"]["id"];
  }
  ASSERT_EQ(ids.size(), 9u);
  std::set<std::string> listed;
  for (const auto& c : answers.at(static_cast<int>(listing))["body"]) listed.insert(c["id"]);
  std::set<std::string> wanted;
  for (const auto& name : listed_names) wanted.insert(ids.at(name));
  EXPECT_EQ(listed, wanted) << "the three newest turns and the two copies kept for c4, not the undo's " << ids.at("p2")
                            << " nor " << ids.at("p1");

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(restored_files.size(), listed_names.size() + 1);
    for (std::size_t k = 0; k < listed_names.size(); ++k)
      EXPECT_TRUE(restored_files[k + 1] == kept_scene.at(listed_names[k]))
          << listed_names[k] << " came back as " << restored_files[k + 1].size() << " bytes, not "
          << kept_scene.at(listed_names[k]).size();
  }
  const json& verified = answers.at(static_cast<int>(verifying));
  EXPECT_EQ(verified["body"]["ok"], true) << verified;
}

// A variation's try at the retention limit: the try is no turn, so every
// kept turn stays, each listed checkpoint restores byte for byte, and the
// next turn prunes the oldest turn alone.
class CheckpointVariationAtRetention : public testing::TestWithParam<int> {};

TEST_P(CheckpointVariationAtRetention, TheTryTakesNoKeptTurn) {
  const int keep = GetParam();
  const bool default_retention = keep == 30;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "roof.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 815;
  fakes::FakeBlenderExtension ext(options);
  const std::string base = noise(64 << 10, 21);
  ext.set_scene(base);
  const std::string id = project_id_of(blend.string());
  const auto http = [](json body) {
    return json{{"http",
                 {{"path", "/v1/checkpoints/variation"},
                  {"body", std::move(body)},
                  {"method", "POST"},
                  {"origin", std::string(test_support::probe_steps::kPageOrigin)}}}};
  };

  std::vector<std::string> scenes{base};
  json steps = json::array();
  for (int i = 1; i <= keep; ++i) {
    const std::string line = fmt::format("roof.tiles = {}", i);
    scenes.push_back(scenes.back() + "\n" + line);
    steps.push_back(edit(line));
    steps.push_back(saving(
        invocation("checkpoints_snapshot", {{"prompt", fmt::format("tiles {}", i)}, {"executedCode", json::array()}}),
        fmt::format("c{}", i), "/checkpoint/id"));
    if (i == 1 && !default_retention)
      steps.push_back(invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", keep}}));
  }
  const std::string tried = scenes.back() + "\n" + "roof.color = 'red'";
  steps.push_back(edit("roof.color = 'red'"));
  const std::size_t trying = steps.size();
  steps.push_back(saving(http({{"setLabel", "roof"}, {"variationName", "Red"}}), "try", "/body/variationId"));
  const std::size_t listing = steps.size();
  steps.push_back(invocation("checkpoints_history", {{"projectId", id}}));
  // Every listed checkpoint restored over a ruined scene; the file is read
  // when the next edit arrives.
  std::mutex mu;
  std::vector<std::string> restored_files;
  for (int i = 1; i <= keep + 1; ++i) ext.before_answering("execute_code", [] {});
  std::vector<std::string> wanted;
  const auto restore = [&](const std::string& ref, const std::string& scene) {
    ext.before_answering("execute_code", [&] {
      std::lock_guard lock(mu);
      restored_files.push_back(read_all(blend));
    });
    steps.push_back(edit("raise RuntimeError('ruined')"));
    steps.push_back(invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", ref}}));
    wanted.push_back(scene);
  };
  for (int i = 1; i <= keep; ++i) restore(fmt::format("$c{}", i), scenes[static_cast<std::size_t>(i)]);
  restore("$try", tried);
  ext.before_answering("execute_code", [&] {
    std::lock_guard lock(mu);
    restored_files.push_back(read_all(blend));
  });
  steps.push_back(edit("roof.tiles = 'next'"));
  const std::size_t next = steps.size();
  steps.push_back(invocation("checkpoints_snapshot", {{"prompt", "next"}, {"executedCode", json::array()}}));
  const std::size_t relisting = steps.size();
  steps.push_back(invocation("checkpoints_history", {{"projectId", id}}));

  const auto probe = test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()),
                                             {.timeout = 600s * test_support::kSanitizerSlowdown});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  for (const auto& [n, answer] : answers) ASSERT_TRUE(answer["ok"]) << n << ": " << answer;
  std::vector<std::string> turns;
  for (const auto& [n, answer] : answers)
    if (answer["body"].is_object() && answer["body"].contains("checkpoint") && static_cast<std::size_t>(n) < trying)
      turns.push_back(answer["body"]["checkpoint"]["id"]);
  ASSERT_EQ(turns.size(), static_cast<std::size_t>(keep));
  const json& tried_answer = answers.at(static_cast<int>(trying))["body"]["body"];
  ASSERT_EQ(tried_answer["skipped"], false) << tried_answer;
  const std::string try_id = tried_answer["variationId"];

  // Listed: the retention's turns and the try, nothing more.
  // The history lists newest first; these are oldest first, as committed.
  const auto listed_of = [](const json& history, std::vector<std::string>& turn_ids, std::vector<std::string>& tries) {
    for (const auto& c : history) {
      if (c.contains("variation"))
        tries.push_back(c["id"]);
      else if (c["kind"] == "turn")
        turn_ids.push_back(c["id"]);
    }
    std::reverse(turn_ids.begin(), turn_ids.end());
  };
  std::vector<std::string> listed_turns, listed_tries;
  listed_of(answers.at(static_cast<int>(listing))["body"], listed_turns, listed_tries);
  EXPECT_EQ(listed_turns, turns) << answers.at(static_cast<int>(listing))["body"];
  EXPECT_EQ(listed_tries, std::vector<std::string>{try_id});

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(restored_files.size(), wanted.size() + 1);
    for (std::size_t k = 0; k < wanted.size(); ++k)
      EXPECT_TRUE(restored_files[k + 1] == wanted[k])
          << "restore " << k << " came back as " << restored_files[k + 1].size() << " bytes, not " << wanted[k].size();
  }

  // The next turn prunes exactly the oldest turn; the try stays.
  const std::string newest = answers.at(static_cast<int>(next))["body"]["checkpoint"]["id"];
  std::vector<std::string> after_turns, after_tries;
  listed_of(answers.at(static_cast<int>(relisting))["body"], after_turns, after_tries);
  std::vector<std::string> expected_turns(turns.begin() + 1, turns.end());
  expected_turns.push_back(newest);
  EXPECT_EQ(after_turns, expected_turns) << answers.at(static_cast<int>(relisting))["body"];
  EXPECT_EQ(after_tries, std::vector<std::string>{try_id});
}

INSTANTIATE_TEST_SUITE_P(Retentions, CheckpointVariationAtRetention, testing::Values(3, 30),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 30 ? std::string("default") : fmt::format("keep_{}", info.param);
                         });

// --- the engine in a child, killed after a prune step ----------------------------------------

struct Sums {
  std::map<std::string, std::string> scenes;  // id → "<size> <checksum>"
  std::vector<std::string> order;
  std::vector<std::string> broken;
};

Sums sums_of(const std::string& out) {
  Sums s;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ok ")) {
      const std::string rest = line.substr(3);
      const auto space = rest.find(' ');
      s.scenes[rest.substr(0, space)] = rest.substr(space + 1);
      s.order.push_back(rest.substr(0, space));
    } else if (line.starts_with("missing") || line.starts_with("error")) {
      s.broken.push_back(line);
    }
  }
  return s;
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  return found;
}

class ChildEngine {
 public:
  explicit ChildEngine(const test_support::TempDir& home) : ChildEngine(home.path()) {}
  explicit ChildEngine(fs::path home) : home_(std::move(home)), root_((home_ / "vorn-checkpoints").string()) {}

  test_support::ProcessResult run(std::vector<std::string> args,
                                  test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) const {
    args.insert(args.begin() + 1, {root_, blend_});
    args.insert(args.begin(), QUORREL_CHECKPOINT_PROBE_PATH);
    return test_support::run_process(args, {.timeout = 300s * test_support::kSanitizerSlowdown,
                                            .env = std::map<std::string, std::string>{{"HOME", home_.string()}},
                                            .expect = expect});
  }
  const std::string& root() const { return root_; }
  const fs::path& home() const { return home_; }

  // "sums" read by four processes at once, each a quarter of the listing (a
  // case here counts as four of ctest's slots), told in the listing's order.
  test_support::ProcessResult sums() const {
    constexpr std::size_t kParts = 4;
    std::array<test_support::ProcessResult, kParts> parts;
    std::vector<std::thread> readers;
    for (std::size_t p = 0; p < kParts; ++p)
      readers.emplace_back([&, p] { parts[p] = run({"sums", std::to_string(p), std::to_string(kParts)}); });
    for (auto& reader : readers) reader.join();
    std::array<std::vector<std::string>, kParts> lines;
    for (std::size_t p = 0; p < kParts; ++p) {
      std::istringstream in(parts[p].out);
      for (std::string line; std::getline(in, line);) lines[p].push_back(line);
    }
    test_support::ProcessResult merged = parts[0];
    merged.out.clear();
    merged.err.clear();
    for (std::size_t at = 0, told = 1; told != 0; ++at) {
      told = 0;
      for (std::size_t p = 0; p < kParts; ++p) {
        if (at >= lines[p].size()) continue;
        merged.out += lines[p][at] + "\n";
        ++told;
      }
    }
    for (const auto& part : parts) {
      if (part.exit_code != 0) merged.exit_code = part.exit_code;
      merged.err += part.err;
    }
    return merged;
  }

 private:
  fs::path home_;
  std::string root_;
  std::string blend_ = "/scenes/kill.blend";
};

constexpr int kTurns = 6;
constexpr int kKeep = 3;
constexpr const char* kSceneBytes = "1048576";

// The steps of an uninterrupted prune of the grown project, in order.
std::vector<std::string> prune_steps() {
  test_support::TempDir home;
  ChildEngine child(home);
  auto grown = child.run({"grow", "1", std::to_string(kTurns), kSceneBytes});
  EXPECT_EQ(grown.exit_code, 0) << grown.out << grown.err;
  auto pruned = child.run({"prune-at", std::to_string(kKeep), "0"});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.out << pruned.err;
  return lines_starting(pruned.out, "step ");
}

TEST(CheckpointPruneKill, EveryStepKilledLeavesTheListedWholeAndTheNextPruneFinishes) {
  const std::vector<std::string> steps = prune_steps();
  // Each victim's record, at least one removal, the compaction, each
  // victim's clean-up and the collection.
  ASSERT_GE(steps.size(), 2u * (kTurns - kKeep) + 3u) << testing::PrintToString(steps);
  ASSERT_NE(std::find(steps.begin(), steps.end(), "compact"), steps.end()) << testing::PrintToString(steps);
  ASSERT_TRUE(std::any_of(steps.begin(), steps.end(), [](const std::string& s) {
    return s.starts_with("obliterate ");
  })) << testing::PrintToString(steps);
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    const std::string kind = steps[at - 1].substr(0, steps[at - 1].find(' '));
    SCOPED_TRACE(fmt::format("killed after step {} ({})", at, steps[at - 1]));
    test_support::TempDir home;
    ChildEngine child(home);
    auto grown = child.run({"grow", "1", std::to_string(kTurns), kSceneBytes});
    ASSERT_EQ(grown.exit_code, 0) << grown.out << grown.err;
    const std::vector<std::string> ids = lines_starting(grown.out, "id ");
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTurns));
    auto before = child.run({"sums"});
    const Sums whole = sums_of(before.out);
    ASSERT_EQ(whole.order, ids) << before.out;

    child.run({"prune-at", std::to_string(kKeep), std::to_string(at)}, test_support::ChildEnd::killed_by(SIGKILL));

    auto after_kill = child.run({"sums"});
    const Sums listed = sums_of(after_kill.out);
    EXPECT_TRUE(listed.broken.empty()) << after_kill.out;
    for (const auto& [cid, sum] : listed.scenes) EXPECT_EQ(sum, whole.scenes.at(cid)) << cid;
    EXPECT_GE(listed.order.size(), static_cast<std::size_t>(kKeep));

    // The next start finishes what the prune began, and chooses nothing more.
    auto started = child.run({"start"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    auto after_start = child.run({"sums"});
    const Sums finished = sums_of(after_start.out);
    EXPECT_TRUE(finished.broken.empty()) << after_start.out;
    EXPECT_EQ(finished.order, std::vector<std::string>(ids.end() - kKeep, ids.end())) << after_start.out;
    for (const auto& entry : fs::recursive_directory_iterator(child.root()))
      EXPECT_NE(entry.path().filename(), "pruning.json") << "the start finished the prune";

    auto next = child.run({"prune-at", std::to_string(kKeep), "0"});
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    auto last = child.run({"sums"});
    const Sums final_list = sums_of(last.out);
    EXPECT_TRUE(final_list.broken.empty()) << last.out;
    EXPECT_EQ(final_list.order, std::vector<std::string>(ids.end() - kKeep, ids.end())) << last.out;
    for (const auto& [cid, sum] : final_list.scenes) EXPECT_EQ(sum, whole.scenes.at(cid)) << cid;
    for (const auto& entry : fs::recursive_directory_iterator(child.root()))
      EXPECT_NE(entry.path().filename(), "pruning.json") << "a finished prune leaves nothing pending";
    auto verified = child.run({"verify"});
    EXPECT_NE(verified.out.find("\"ok\":true"), std::string::npos) << verified.out;
  }
}

std::vector<std::string> ids_of(const test_support::ProcessResult& r);

// A prune killed after its last removal, before its compaction ended, left
// the freed bytes on disk; a reclaim in a new process, with nothing left to
// remove, compacts them away.
TEST(CheckpointPruneKill, AReclaimAfterAPruneKilledBeforeItsCompactionGivesTheSpaceBack) {
  constexpr int kUnrelated = 6;
  const auto fill = [](const ChildEngine& child) {
    std::vector<std::string> ids;
    for (int turn = 1; turn <= kUnrelated; ++turn) {
      auto one = ids_of(child.run({"commit", std::to_string(turn), kSceneBytes, "unrelated", "-"}));
      EXPECT_EQ(one.size(), 1u);
      ids.insert(ids.end(), one.begin(), one.end());
    }
    return ids;
  };
  // The steps of an uninterrupted prune, and the store it leaves.
  std::vector<std::string> steps;
  std::uint64_t whole_prune_size = 0;
  {
    test_support::TempDir home;
    ChildEngine child(home);
    fill(child);
    auto pruned = child.run({"prune-at", std::to_string(kKeep), "0"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.out << pruned.err;
    steps = lines_starting(pruned.out, "step ");
    whole_prune_size = tree_size(child.root());
  }
  const auto last_removal =
      std::find_if(steps.rbegin(), steps.rend(), [](const std::string& s) { return s.starts_with("obliterate "); });
  ASSERT_NE(last_removal, steps.rend()) << testing::PrintToString(steps);
  const auto at = static_cast<std::size_t>(steps.rend() - last_removal);

  test_support::TempDir home;
  ChildEngine child(home);
  const std::vector<std::string> ids = fill(child);
  child.run({"prune-at", std::to_string(kKeep), std::to_string(at)}, test_support::ChildEnd::killed_by(SIGKILL));
  const std::uint64_t killed_size = tree_size(child.root());
  ASSERT_GT(killed_size, whole_prune_size + 2u * (1 << 20)) << "the removed scenes' bytes are still on disk";

  auto reclaimed = child.run({"reclaim", std::to_string(kKeep)});
  ASSERT_EQ(reclaimed.exit_code, 0) << reclaimed.out << reclaimed.err;
  const std::uint64_t after = tree_size(child.root());
  EXPECT_LE(after, whole_prune_size + (256u << 10))
      << "killed at " << killed_size << ", whole prune " << whole_prune_size;
  const Sums listed = sums_of(child.run({"sums"}).out);
  EXPECT_TRUE(listed.broken.empty());
  EXPECT_EQ(listed.order, std::vector<std::string>(ids.end() - kKeep, ids.end()));
  // A reclaim that finds nothing stopped still compacts, and loses nothing.
  auto again = child.run({"reclaim", std::to_string(kKeep)});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("pruned 0 "), std::string::npos) << again.out;
  EXPECT_EQ(sums_of(child.run({"sums"}).out).order, listed.order);
}

// --- what a pruned checkpoint shares, and with whom -------------------------------------------

constexpr const char* kRowBytes = "262144";

struct Shape {
  std::vector<std::string> staying;  // checkpoints that share the victim's content and must stay whole
  std::string victim;
  std::uint64_t keep = 0;
  bool comes_back = false;  // after the prune, the victim's scene is committed again
  // The scenes as read back before the prune, when the row's home came with
  // them; otherwise the case reads them.
  std::optional<std::string> sums_before;
  // The pruned store's deep verify runs in a case of its own.
  bool verified_apart = false;
};

struct Row {
  std::string name;
  std::function<Shape(const ChildEngine&)> build;
};

std::vector<std::string> ids_of(const test_support::ProcessResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return lines_starting(r.out, "id ");
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// --- a home of more than a thousand turns, grown in stages ------------------------------------

// Two turns, a pre-restore copy of the first one's scene, then turns 3 to
// 1,003: a store that takes minutes to grow. It is grown in stages, each a
// test of its own that ctest runs in order, in a folder of the build that
// outlives the tests and holds only the newest stage grown; a stage is grown
// when neither it nor a later one is there, from the one before. The folder is
// named after the probe's build, so a rebuilt engine grows the home afresh.
// The last stage grows nothing: it reads every scene of the grown home back
// and keeps the sums beside it, for the case that prunes a copy of it.
constexpr std::array<int, 5> kThousandStageEnds{0, 253, 503, 753, 1003};
constexpr int kThousandGrowingStages = static_cast<int>(kThousandStageEnds.size()) - 1;
constexpr int kThousandStages = kThousandGrowingStages + 1;

fs::path thousand_turns_folder() { return grown_home_folder("thousand-turns"); }

// The home grown to `stage` or a later stage, and which stage that is.
std::pair<fs::path, int> grown_thousand_turns(int stage) {
  const fs::path folder = thousand_turns_folder();
  for (int later = kThousandStages; later >= stage; --later) {
    const fs::path home = folder / fmt::format("stage-{}", later);
    if (fs::is_directory(home)) return {home, later};
  }
  const fs::path growing = folder / fmt::format("growing-{}", ::getpid());
  fs::remove_all(growing);
  if (stage == 1) {
    fs::create_directories(growing);
  } else {
    const auto [before, at] = grown_thousand_turns(stage - 1);
    if (at != stage - 1) return {{}, 0};
    fs::rename(before, growing);
  }
  ChildEngine child(growing);
  if (stage == kThousandStages) {
    const auto read = child.sums();
    const Sums sums = sums_of(read.out);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_TRUE(sums.broken.empty()) << read.out;
    EXPECT_EQ(sums.order.size(), 1004u) << read.out;
    std::ofstream(growing / "sums") << read.out;
    if (testing::Test::HasFailure()) {
      fs::remove_all(growing);
      return {{}, 0};
    }
    const fs::path home = folder / fmt::format("stage-{}", stage);
    fs::rename(growing, home);
    return {home, stage};
  }
  std::ofstream ids(growing / "ids", std::ios::app);
  const auto keep = [&](const char* kind, const std::vector<std::string>& got) {
    for (const auto& id : got) ids << kind << ' ' << id << '\n';
    return got;
  };
  const int first_turn = kThousandStageEnds[static_cast<std::size_t>(stage - 1)] + 1;
  const int last_turn = kThousandStageEnds[static_cast<std::size_t>(stage)];
  if (stage == 1) {
    EXPECT_EQ(keep("first", ids_of(child.run({"grow", "1", "2", kRowBytes}))).size(), 2u);
    EXPECT_EQ(keep("copy", ids_of(child.run({"commit", "1", kRowBytes, "pre_restore", "elsewhere"}))).size(), 1u);
  }
  const auto rest =
      keep("rest",
           ids_of(child.run({"grow", std::to_string(std::max(first_turn, 3)), std::to_string(last_turn), kRowBytes})));
  EXPECT_EQ(rest.size(), static_cast<std::size_t>(last_turn - std::max(first_turn, 3) + 1));
  ids.close();
  if (testing::Test::HasFailure()) {
    fs::remove_all(growing);
    return {{}, 0};
  }
  const fs::path home = folder / fmt::format("stage-{}", stage);
  fs::rename(growing, home);
  return {home, stage};
}

// The ids the stages printed, of one kind, oldest first.
std::vector<std::string> thousand_turn_ids(const fs::path& home, const std::string& kind) {
  std::vector<std::string> found;
  std::ifstream in(home / "ids");
  for (std::string k, id; in >> k >> id;)
    if (k == kind) found.push_back(id);
  return found;
}

class CheckpointPruneThousandTurns : public testing::TestWithParam<int> {};

TEST_P(CheckpointPruneThousandTurns, AStageOfTheHomeIsGrown) {
  const auto [home, at] = grown_thousand_turns(GetParam());
  ASSERT_GE(at, GetParam()) << home;
}

INSTANTIATE_TEST_SUITE_P(Stages, CheckpointPruneThousandTurns, testing::Range(1, kThousandStages + 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return fmt::format("stage_{}_of_{}", info.param, kThousandStages);
                         });

// What the row older_than_the_newest_thousand below keeps of the grown home.
constexpr std::uint64_t kThousandKept = 1001;

class CheckpointPruneSharing : public testing::TestWithParam<Row> {};

TEST_P(CheckpointPruneSharing, WhatStaysKeepsEveryFragmentItSharesWithThePruned) {
  test_support::TempDir home;
  ChildEngine child(home);
  const Shape shape = GetParam().build(child);
  ASSERT_FALSE(shape.victim.empty());
  const Sums before = sums_of(shape.sums_before ? *shape.sums_before : child.sums().out);
  ASSERT_TRUE(before.broken.empty());

  auto pruned = child.run({"prune-at", std::to_string(shape.keep), "0"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("pruned "), std::string::npos) << pruned.out;
  auto after = child.sums();
  const Sums listed = sums_of(after.out);
  EXPECT_TRUE(listed.broken.empty()) << after.out;
  EXPECT_EQ(listed.scenes.count(shape.victim), 0u) << "the victim is gone";
  for (const auto& cid : shape.staying) {
    ASSERT_EQ(listed.scenes.count(cid), 1u) << cid << " is listed\n" << after.out;
    EXPECT_EQ(listed.scenes.at(cid), before.scenes.at(cid)) << cid << " reads back whole";
  }
  if (!shape.verified_apart) {
    auto verified = child.run({"verify"});
    EXPECT_NE(verified.out.find("\"ok\":true"), std::string::npos) << verified.out;
  }
  if (!shape.comes_back) return;
  // The pruned scene committed again is stored again, whole.
  auto back = ids_of(child.run({"commit", "1", kRowBytes, "turn", "again"}));
  ASSERT_EQ(back.size(), 1u);
  const Sums again = sums_of(child.sums().out);
  EXPECT_TRUE(again.broken.empty());
  EXPECT_EQ(again.scenes.at(back[0]), before.scenes.at(shape.victim)) << "the victim's content came back whole";
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckpointPruneSharing,
                         testing::Values(
                             // Only the head shares the victims' fragments (all but its last lines).
                             Row{"head_only",
                                 [](const ChildEngine& c) {
                                   auto ids = ids_of(c.run({"grow", "1", "4", kRowBytes}));
                                   return Shape{{ids.back()}, ids.front(), 1};
                                 }},
                             // After the prune the scene comes back to the pruned one's content.
                             Row{"scene_comes_back",
                                 [](const ChildEngine& c) {
                                   auto ids = ids_of(c.run({"grow", "1", "4", kRowBytes}));
                                   return Shape{{ids[1], ids[2], ids[3]}, ids.front(), 3, true};
                                 }},
                             // A pre-restore copy of the first turn's scene, kept, holds exactly the victim's content.
                             Row{"pre_restore_copy",
                                 [](const ChildEngine& c) {
                                   auto ids = ids_of(c.run({"grow", "1", "3", kRowBytes}));
                                   auto copy = ids_of(c.run({"commit", "1", kRowBytes, "pre_restore", ids.back()}));
                                   return Shape{{copy.at(0), ids[1], ids[2]}, ids.front(), 2};
                                 }},
                             // A variation of the newest turn whose scene is the victim's.
                             Row{"variation",
                                 [](const ChildEngine& c) {
                                   auto ids = ids_of(c.run({"grow", "1", "3", kRowBytes}));
                                   auto variation = ids_of(c.run({"commit", "1", kRowBytes, "variation", ids.back()}));
                                   return Shape{{variation.at(0), ids[1], ids[2]}, ids.front(), 2};
                                 }},
                             // A pre-restore copy older than the newest 1,000 revisions.
                             // (The home is grown in stages, above, and copied.)
                             Row{"older_than_the_newest_thousand",
                                 [](const ChildEngine& c) {
                                   const auto [grown, at] = grown_thousand_turns(kThousandStages);
                                   EXPECT_EQ(at, kThousandStages);
                                   if (at != kThousandStages) return Shape{};
                                   fs::copy(grown, c.home(), fs::copy_options::recursive);
                                   auto first = thousand_turn_ids(c.home(), "first");
                                   auto copy = thousand_turn_ids(c.home(), "copy");
                                   auto rest = thousand_turn_ids(c.home(), "rest");
                                   EXPECT_EQ(first.size(), 2u);
                                   EXPECT_EQ(copy.size(), 1u);
                                   EXPECT_EQ(rest.size(), 1001u);
                                   return Shape{{copy.at(0), rest.front(), rest.back()},
                                                first.at(0),
                                                kThousandKept,
                                                false,
                                                read_all(c.home() / "sums"),
                                                /*verified_apart=*/true};
                                 }}),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// The prune of the row older_than_the_newest_thousand, then the deep verify
// of the store it leaves: over a thousand revisions that takes as long as
// the row's reading back of every scene, so it runs beside the row.
TEST(CheckpointPruneThousandTurnsPruned, TheDeepVerifyFindsTheStoreWhole) {
  const auto [grown, at] = grown_thousand_turns(kThousandStages);
  ASSERT_EQ(at, kThousandStages);
  test_support::TempDir home;
  fs::copy(grown, home.path(), fs::copy_options::recursive);
  ChildEngine child(home);
  auto pruned = child.run({"prune-at", std::to_string(kThousandKept), "0"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("pruned "), std::string::npos) << pruned.out;
  auto verified = child.run({"verify"});
  EXPECT_NE(verified.out.find("\"ok\":true"), std::string::npos) << verified.out;
}

}  // namespace
}  // namespace prune_process
