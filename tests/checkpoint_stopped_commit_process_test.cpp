// A commit killed (SIGKILL) once its stage is on disk, in a snapshot or in a
// restore's pre-restore checkpoint, leaves a staged state that the store
// refuses every later sync over. The next locked operation settles it: the
// scene the stopped commit held is kept as a checkpoint of its own, a
// staged state holding nothing new is cleared, and restores, the history,
// the verify and the next snapshot all answer.
#include <signal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace stopped_commit_process {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Row {
  std::string name;
  // "snapshot": a snapshot of "scene 3" is killed; "restore": a restore to
  // the first checkpoint over an open "scene 3" is killed.
  std::string killed;
  // The open scene of the restore that follows: "scene 2" is the newest
  // checkpoint's (the user reopened the saved file).
  std::string open_scene;
  // The working copy put back to the newest checkpoint with the sync record
  // the earlier program left beside it, before anything runs.
  bool left_refusing = false;
  bool verify_first = false;
};

struct Listed {
  std::vector<std::string> ids;
  std::map<std::string, std::string> scenes;
  std::vector<std::string> broken;
};

Listed listed(const std::string& out) {
  Listed l;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ok ")) {
      const std::string rest = line.substr(3);
      const auto space = rest.find(' ');
      l.ids.push_back(rest.substr(0, space));
      l.scenes[rest.substr(0, space)] = rest.substr(space + 1);
    } else if (line.starts_with("missing") || line.starts_with("error")) {
      l.broken.push_back(line);
    }
  }
  return l;
}

std::string word_after(const std::string& out, const std::string& lead) {
  std::istringstream in(out);
  for (std::string word, value; in >> word;)
    if (word == lead && in >> value) return value;
  return {};
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json outcome_of(const std::string& out) {
  const auto at = out.find("outcome ");
  if (at == std::string::npos) return nullptr;
  const auto end = out.find('\n', at);
  return nlohmann::json::parse(out.substr(at + 8, end - at - 8), nullptr, false);
}

class CheckpointStoppedCommit : public testing::TestWithParam<Row> {};

TEST_P(CheckpointStoppedCommit, TheNextOperationSettlesItAndEveryCheckpointAnswers) {
  const Row& row = GetParam();
  test_support::TempDir home;
  const std::string root = (home / "vorn-checkpoints").string();
  const fs::path blend = home / "scene.blend";
  auto probe = [&](std::vector<std::string> args,
                   test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) {
    args.insert(args.begin() + 1, {root, blend.string()});
    args.insert(args.begin(), QUORREL_CHECKPOINT_PROBE_PATH);
    return test_support::run_process(args, {.timeout = 120s * test_support::kSanitizerSlowdown,
                                            .env = std::map<std::string, std::string>{{"HOME", home.path().string()}},
                                            .expect = expect});
  };
  auto first = probe({"snapshot", "scene 1", "10", "never"});
  auto second = probe({"snapshot", "scene 2", "10", "never"});
  const std::string id1 = word_after(first.out, "committed"), id2 = word_after(second.out, "committed");
  ASSERT_FALSE(id1.empty() || id2.empty()) << first.out << first.err << second.out << second.err;

  auto killed = row.killed == "snapshot"
                    ? probe({"snapshot", "scene 3", "10", "stage landed"}, test_support::ChildEnd::killed_by(SIGKILL))
                    : probe({"restore", "scene 3", id1, "stage landed"}, test_support::ChildEnd::killed_by(SIGKILL));
  ASSERT_NE(killed.out.find("killed stage landed"), std::string::npos) << killed.out << killed.err;

  std::string project;
  for (const auto& entry : fs::directory_iterator(root))
    if (fs::is_directory(entry.path() / "repo")) project = entry.path().string();
  ASSERT_FALSE(project.empty());
  // What the earlier program left after a restore over the saved scene: the
  // working copy on the newest checkpoint's scene, and a sync record whose
  // sync back the staged state refused.
  if (row.left_refusing) {
    std::ofstream(fs::path(project) / "repo" / "scene.blend", std::ios::binary | std::ios::trunc) << "scene 2";
    std::ofstream(fs::path(project) / "sync-anchor.json", std::ios::binary | std::ios::trunc)
        << nlohmann::json{{"anchorId", id2}, {"targetId", id1}}.dump();
  }

  if (row.verify_first) {
    auto verified = probe({"verify"});
    const auto outcome = outcome_of(verified.out);
    ASSERT_TRUE(outcome.is_object()) << verified.out << verified.err;
    EXPECT_EQ(outcome["ok"], true) << verified.out;
    EXPECT_EQ(outcome["healed"], true) << verified.out;
    ASSERT_TRUE(outcome["detail"].is_string()) << verified.out;
    EXPECT_NE(outcome["detail"].get<std::string>().find("stopped by an interruption"), std::string::npos)
        << verified.out;
  }

  auto restored = probe({"restore", row.open_scene, id1, "never"});
  const std::string pre = word_after(restored.out, "restored");
  ASSERT_FALSE(pre.empty()) << restored.out << restored.err;
  EXPECT_EQ(read_all(blend), "scene 1");

  // The stopped commit's scene is a checkpoint of its own, unless the
  // working copy held nothing the newest checkpoint did not.
  auto history = probe({"history"});
  auto check = probe({"check"});
  const Listed l = listed(check.out);
  EXPECT_TRUE(l.broken.empty()) << check.out;
  std::vector<std::string> expected_scenes = {"scene 1", "scene 2"};
  if (!row.left_refusing) expected_scenes.push_back("scene 3");
  // The scene rewritten by hand over the cleared stage is taken as an edit
  // by its file time: the restore keeps it as its pre-restore checkpoint,
  // a copy of the newest one's scene.
  if (row.open_scene != expected_scenes.back() || row.left_refusing) expected_scenes.push_back(row.open_scene);
  std::vector<std::string> scenes;
  for (const auto& cid : l.ids) scenes.push_back(l.scenes.at(cid));
  EXPECT_EQ(scenes, expected_scenes) << check.out << history.out;
  if (!row.left_refusing) {
    ASSERT_GE(l.ids.size(), 3u);
    EXPECT_NE(history.out.find("cp " + l.ids[2] + " turn Scene recovered after an interruption"), std::string::npos)
        << history.out;
  }
  EXPECT_EQ(l.ids.back(), pre) << "the restore's own pre-restore checkpoint, or the newest it equals";

  auto verified = probe({"verify"});
  const auto outcome = outcome_of(verified.out);
  ASSERT_TRUE(outcome.is_object()) << verified.out << verified.err;
  EXPECT_EQ(outcome, nlohmann::json::parse(R"({"ok":true,"healed":false,"unrecoverable":false,"detail":null})"))
      << verified.out;

  // Every scene kept restores byte for byte, the changed open one too.
  for (std::size_t i = 0; i < l.ids.size(); ++i) {
    auto again = probe({"restore", scenes.back(), l.ids[i], "never"});
    ASSERT_FALSE(word_after(again.out, "restored").empty()) << again.out << again.err;
    EXPECT_EQ(read_all(blend), scenes[i]) << l.ids[i];
  }

  auto next = probe({"snapshot", "scene 5", "10", "never"});
  const std::string id5 = word_after(next.out, "committed");
  ASSERT_FALSE(id5.empty()) << next.out << next.err;
  EXPECT_EQ(listed(probe({"check"}).out).ids.back(), id5);
  EXPECT_FALSE(fs::exists(fs::path(project) / "sync-anchor.json"));
}

// A restore killed once the stage of its pre-restore checkpoint landed: the
// next snapshot keeps that scene as a checkpoint of its own, which is no
// turn the user or an agent took. The retention of two that snapshot prunes
// to keeps the two newest turns besides it, and so does the next one; the
// recovered scene stays, and every listed checkpoint restores byte for byte.
TEST(CheckpointStoppedCommitRetention, ARecoveredSceneIsNoTurnTheRetentionKeepsOrPrunes) {
  test_support::TempDir home;
  const std::string root = (home / "vorn-checkpoints").string();
  const fs::path blend = home / "scene.blend";
  auto probe = [&](std::vector<std::string> args,
                   test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) {
    args.insert(args.begin() + 1, {root, blend.string()});
    args.insert(args.begin(), QUORREL_CHECKPOINT_PROBE_PATH);
    return test_support::run_process(args, {.timeout = 120s * test_support::kSanitizerSlowdown,
                                            .env = std::map<std::string, std::string>{{"HOME", home.path().string()}},
                                            .expect = expect});
  };
  const std::string id1 = word_after(probe({"snapshot", "scene 1", "10", "never"}).out, "committed");
  const std::string id2 = word_after(probe({"snapshot", "scene 2", "10", "never"}).out, "committed");
  ASSERT_FALSE(id1.empty() || id2.empty());
  auto killed = probe({"restore", "scene 3", id1, "stage landed"}, test_support::ChildEnd::killed_by(SIGKILL));
  ASSERT_NE(killed.out.find("killed stage landed"), std::string::npos) << killed.out << killed.err;

  auto fourth = probe({"snapshot", "scene 4", "2", "never"});
  const std::string id4 = word_after(fourth.out, "committed");
  ASSERT_FALSE(id4.empty()) << fourth.out << fourth.err;
  Listed l = listed(probe({"check"}).out);
  EXPECT_TRUE(l.broken.empty());
  std::vector<std::string> scenes;
  for (const auto& cid : l.ids) scenes.push_back(l.scenes.at(cid));
  EXPECT_EQ(scenes, (std::vector<std::string>{"scene 2", "scene 3", "scene 4"}));
  ASSERT_EQ(l.ids.size(), 3u);
  EXPECT_EQ(l.ids[0], id2);
  const std::string recovered = l.ids[1];
  auto history = probe({"history"});
  EXPECT_NE(history.out.find("cp " + recovered + " turn Scene recovered after an interruption"), std::string::npos)
      << history.out;

  auto fifth = probe({"snapshot", "scene 5", "2", "never"});
  ASSERT_FALSE(word_after(fifth.out, "committed").empty()) << fifth.out << fifth.err;
  l = listed(probe({"check"}).out);
  EXPECT_TRUE(l.broken.empty());
  scenes.clear();
  for (const auto& cid : l.ids) scenes.push_back(l.scenes.at(cid));
  EXPECT_EQ(scenes, (std::vector<std::string>{"scene 3", "scene 4", "scene 5"}));
  for (std::size_t i = 0; i < l.ids.size(); ++i) {
    auto again = probe({"restore", "scene 5", l.ids[i], "never"});
    ASSERT_FALSE(word_after(again.out, "restored").empty()) << again.out << again.err;
    EXPECT_EQ(read_all(blend), scenes[i]) << l.ids[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckpointStoppedCommit,
                         testing::Values(Row{"snapshot_then_saved_scene", "snapshot", "scene 2"},
                                         Row{"snapshot_then_changed_scene", "snapshot", "scene 4"},
                                         Row{"restore_then_saved_scene", "restore", "scene 2"},
                                         Row{"restore_then_changed_scene", "restore", "scene 4"},
                                         Row{"snapshot_told_by_verify", "snapshot", "scene 2", false, true},
                                         Row{"left_refusing_by_an_earlier_restore", "snapshot", "scene 2", true}),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace stopped_commit_process
