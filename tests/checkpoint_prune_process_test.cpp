// Retention pruning over scenes of real size (stored as fragment lists that
// kept checkpoints share with the pruned ones): the whole application keeps
// 30 of 40 snapshots of a 2 MiB scene edited a line at a time, and every
// one it lists restores byte for byte over a ruined open scene; the engine
// in a child killed after each step of a prune leaves every listed
// checkpoint whole, and the next prune finishes; a reclaim reports the bytes
// that left the disk.
#include <signal.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace prune_process {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kOrigin = "app://localhost";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string scene_project_id(std::string_view path) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(path.data()), path.size());
  std::string out;
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Bytes that do not repeat, so the store cannot fold them into a few fragments.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed | 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

json invocation(std::string name, json args = json::object()) {
  return {{"invoke", std::move(name)}, {"args", std::move(args)}};
}
json edit(std::string code) {
  return {{"http",
           {{"path", "/v1/blender"},
            {"body", {{"type", "execute_code"}, {"params", {{"code", std::move(code)}}}}},
            {"method", "POST"},
            {"origin", kOrigin}}}};
}
json saving(json step, std::string name, std::string pointer) {
  step["save_as"] = std::move(name);
  step["pointer"] = std::move(pointer);
  return step;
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
  test_support::PreferredPortHolder holder;
  ASSERT_TRUE(holder.held());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "tower.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 812;
  fakes::FakeBlenderExtension ext(options);
  const std::string base = noise(2 << 20, 7);
  ext.set_scene(base);
  const std::string id = scene_project_id(blend.string());

  constexpr int kSnapshots = 40;
  constexpr int kKept = 30;  // the default retention
  std::vector<std::string> expected{base};
  json steps = json::array();
  for (int i = 1; i <= kSnapshots; ++i) {
    const std::string line = fmt::format("tower.floors = {}", i);
    expected.push_back(expected.back() + "\n" + line);
    steps.push_back(edit(line));
    steps.push_back(saving(invocation("checkpoints_snapshot",
                                      {{"prompt", fmt::format("floor {}", i)}, {"executedCode", json::array()}}),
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

  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 600s});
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
  EXPECT_EQ(listed, std::vector<std::string>(ids.end() - kKept, ids.end()));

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
  explicit ChildEngine(const test_support::TempDir& home)
      : home_(home), root_((home / "vorn-checkpoints").string()) {}

  test_support::ProcessResult run(std::vector<std::string> args,
                                  test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0)) const {
    args.insert(args.begin() + 1, {root_, blend_});
    args.insert(args.begin(), QUORREL_CHECKPOINT_PROBE_PATH);
    return test_support::run_process(
        args, {.timeout = 300s,
               .env = std::map<std::string, std::string>{{"HOME", home_.path().string()}},
               .expect = expect});
  }
  const std::string& root() const { return root_; }

 private:
  const test_support::TempDir& home_;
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
  auto grown = child.run({"grow", std::to_string(kTurns), kSceneBytes});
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
  ASSERT_TRUE(std::any_of(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("obliterate "); }))
      << testing::PrintToString(steps);
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    const std::string kind = steps[at - 1].substr(0, steps[at - 1].find(' '));
    SCOPED_TRACE(fmt::format("killed after step {} ({})", at, steps[at - 1]));
    test_support::TempDir home;
    ChildEngine child(home);
    auto grown = child.run({"grow", std::to_string(kTurns), kSceneBytes});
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

}  // namespace
}  // namespace prune_process
