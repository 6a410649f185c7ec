// A snapshot's store phase in a child process killed (SIGKILL) right after
// each of its durable steps: the next process reads every earlier checkpoint
// back byte for byte, and the next snapshot commits.
#include <signal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Listed {
  std::map<std::string, std::string> scenes;  // id → bytes
  std::vector<std::string> order;
  std::vector<std::string> broken;  // "missing" and "error" lines
};

Listed listed(const std::string& out) {
  Listed l;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ok ")) {
      const std::string rest = line.substr(3);
      const auto space = rest.find(' ');
      l.scenes[rest.substr(0, space)] = rest.substr(space + 1);
      l.order.push_back(rest.substr(0, space));
    } else if (line.starts_with("missing") || line.starts_with("error")) {
      l.broken.push_back(line);
    }
  }
  return l;
}

std::string committed_id(const std::string& out) {
  std::istringstream in(out);
  for (std::string word, id; in >> word;) {
    if (word == "committed" && in >> id) return id;
  }
  return {};
}

struct KillCase {
  std::string step;
  std::string keep;  // the retention set before the killed snapshot
};

class CheckpointSnapshotKill : public testing::TestWithParam<KillCase> {};

TEST_P(CheckpointSnapshotKill, EveryEarlierCheckpointSurvivesAKilledStoreStep) {
  const KillCase& c = GetParam();
  test_support::TempDir home;
  const std::string root = (home / "vorn-checkpoints").string();
  const std::string blend = "/scenes/kill.blend";
  auto probe = [&](std::vector<std::string> args,
                   test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) {
    args.insert(args.begin(), QUORREL_CHECKPOINT_PROBE_PATH);
    return test_support::run_process(
        args,
        {.timeout = 120s, .env = std::map<std::string, std::string>{{"HOME", home.path().string()}}, .expect = expect});
  };
  auto first = probe({"snapshot", root, blend, "scene 1", "10", "never"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto second = probe({"snapshot", root, blend, "scene 2", "10", "never"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  const std::string id1 = committed_id(first.out), id2 = committed_id(second.out);
  ASSERT_FALSE(id1.empty() || id2.empty()) << first.out << second.out;

  auto killed = probe({"snapshot", root, blend, "scene 3", c.keep, c.step}, test_support::ChildEnd::killed_by(SIGKILL));

  EXPECT_NE(killed.exit_code, 0) << killed.out;
  ASSERT_NE(killed.out.find("killed " + c.step), std::string::npos) << killed.out << killed.err;

  // Listed oldest first. A commit the library had not flushed when the
  // process died may be gone; nothing earlier may be.
  auto after = probe({"check", root, blend});
  ASSERT_EQ(after.exit_code, 0) << after.out << after.err;
  const Listed l = listed(after.out);
  EXPECT_TRUE(l.broken.empty()) << after.out;
  EXPECT_EQ(l.scenes.at(id2), "scene 2") << after.out;
  if (c.step == "prune") {
    EXPECT_EQ(l.scenes.count(id1), 0u) << "retention 2 pruned the first";
    EXPECT_EQ(l.scenes.at(l.order.back()), "scene 3") << after.out;
  } else {
    EXPECT_EQ(l.scenes.at(id1), "scene 1") << after.out;
    const bool may_hold_third = c.step == "commit" || c.step == "side files";
    EXPECT_EQ(l.scenes.at(l.order.back()), l.order.size() == 3 ? "scene 3" : "scene 2") << after.out;
    if (l.order.size() == 3) {
      EXPECT_TRUE(may_hold_third) << "a snapshot killed before its commit listed: " << after.out;
    }
    EXPECT_LE(l.order.size(), 3u) << after.out;
  }

  auto next = probe({"snapshot", root, blend, "scene 4", "10", "never"});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  const std::string id4 = committed_id(next.out);
  ASSERT_FALSE(id4.empty()) << next.out;
  auto last = probe({"check", root, blend});
  const Listed final_list = listed(last.out);
  EXPECT_TRUE(final_list.broken.empty()) << last.out;
  EXPECT_EQ(final_list.scenes.at(id4), "scene 4") << last.out;
  EXPECT_EQ(final_list.scenes.at(id2), "scene 2") << last.out;
  EXPECT_EQ(final_list.order.back(), id4);
}

INSTANTIATE_TEST_SUITE_P(StoreSteps, CheckpointSnapshotKill,
                         testing::Values(KillCase{"copy", "10"}, KillCase{"stage", "10"}, KillCase{"commit", "10"},
                                         KillCase{"side files", "10"}, KillCase{"prune", "2"}),
                         [](const testing::TestParamInfo<KillCase>& info) {
                           std::string name = info.param.step;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

}  // namespace
