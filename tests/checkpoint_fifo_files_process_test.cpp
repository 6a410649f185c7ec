// A FIFO put in place of a file that the revision library reads whole on
// every snapshot (the working copy's layer list, its ignore rules, its view)
// between two runs of the whole application. Opened the waiting way, such a
// file holds the snapshot until some writer comes; the program answers at
// once instead, naming what is wrong, and once the FIFO is gone the next
// snapshot goes through. And a FIFO in place of an index file of the store,
// which the deep verify names. The program runs as another account, so that
// file modes bind it even when the tests run as root.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/file_text.h"
#include "tests/support/media_probe.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/store/record_files.h"

namespace fifo_files {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

class CheckpointFifoFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(holder_.taken());
    fs::create_directories(blend_.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend_.string();
    options.process_id = 792;
    // The program trusts only a Blender of its own user: the fake serves on
    // a socket that account opened.
    if (test_support::can_switch_user()) {
      options.listen_fd = test_support::listener_of_other_user();
      ASSERT_GE(options.listen_fd, 0);
    }
    ext_ = std::make_unique<fakes::FakeBlenderExtension>(options);
    ext_->set_scene("BARN");
    id_ = project_id_of(blend_.string());
  }

  test_support::ProbeRun run(const json& steps, const std::string& name) {
    // Root reads past every file mode: the program runs as nobody, over a
    // home that account owns.
    const bool switching = test_support::can_switch_user();
    if (switching) {
      EXPECT_TRUE(test_support::give_to_other_user(home_.path()));
    }
    auto probe = test_support::run_probe(home_, steps, test_support::extension_probe_env(home_, ext_->port()),
                                         {.timeout = 180s, .name = name, .as_other_user = switching});
    EXPECT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
    EXPECT_FALSE(probe.process.timed_out);
    EXPECT_EQ(probe.process.term_signal, 0);
    return probe;
  }

  fs::path repo() const {
    for (const auto& e : fs::recursive_directory_iterator(home_ / "data"))
      if (e.path().filename() == id_ && fs::is_directory(e.path() / "repo")) return e.path() / "repo";
    return {};
  }

  test_support::PreferredPortHolder holder_{test_support::PortHold::unless_taken};
  test_support::TempDir home_;
  fs::path blend_ = home_ / "scenes" / "barn.blend";
  std::unique_ptr<fakes::FakeBlenderExtension> ext_;
  std::string id_;
};

TEST_F(CheckpointFifoFiles, AFifoInPlaceOfALibraryFileFailsTheSnapshotAtOnceAndTheNextOneGoesThrough) {
  const auto built = run(json::array({edit("a = 1"), snapshot("one")}), "build");
  auto made = built.tagged();
  ASSERT_EQ(made.size(), 2u) << built.diagnostics();
  ASSERT_EQ(made.at(1)["ok"], true) << made.at(1);
  const fs::path tree = repo();
  ASSERT_FALSE(tree.empty());
  ASSERT_FALSE(fs::exists(tree / ".vorn" / "layer.toml"));

  struct Row {
    const char* name;
    fs::path file;
    // What the answer names: the file, or the step that read it.
    std::string told;
    // Read when the repository opens, so every command fails, the history too.
    bool opening;
  };
  const std::vector<Row> rows = {
      {"the layer list", tree / ".vorn" / "layer.toml", (tree / ".vorn" / "layer.toml").string(), false},
      {"the ignore rules", tree / ".vornignore", "Failed to load repository filter", true},
      {"the view", tree / ".vorn" / "view", "Failed to load repository filter", true},
  };
  int turn = 1;
  std::vector<std::string> prompts = {"one"};  // the snapshots that went through
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::mkfifo(row.file.c_str(), 0666), 0) << row.file;
    const auto refused = run(json::array({edit(fmt::format("b = {}", ++turn)), snapshot(fmt::format("turn {}", turn)),
                                          invocation("checkpoints_history", {{"projectId", id_}})}),
                             fmt::format("fifo-{}", turn));
    auto answers = refused.tagged();
    ASSERT_EQ(answers.size(), 3u) << refused.diagnostics();
    EXPECT_EQ(answers.at(1)["ok"], false) << answers.at(1);
    const std::string told = answers.at(1).dump();
    EXPECT_NE(told.find("not a regular file"), std::string::npos) << told;
    EXPECT_NE(told.find(row.told), std::string::npos) << told;
    if (row.opening) {
      EXPECT_EQ(answers.at(2)["ok"], false) << answers.at(2);
      EXPECT_NE(answers.at(2).dump().find("not a regular file"), std::string::npos) << answers.at(2);
    } else {
      ASSERT_EQ(answers.at(2)["ok"], true) << answers.at(2);
      for (const auto& entry : answers.at(2)["body"]) EXPECT_NE(entry["prompt"], fmt::format("turn {}", turn));
    }

    fs::remove(row.file);
    const auto next = run(json::array({edit(fmt::format("c = {}", turn)), snapshot(fmt::format("again {}", turn))}),
                          fmt::format("after-{}", turn));
    auto later = next.tagged();
    ASSERT_EQ(later.size(), 2u) << next.diagnostics();
    EXPECT_EQ(later.at(1)["ok"], true) << later.at(1);
    prompts.push_back(fmt::format("again {}", turn));
  }
  const auto listed = run(json::array({invocation("checkpoints_history", {{"projectId", id_}})}), "listed");
  auto history = listed.tagged();
  ASSERT_EQ(history.size(), 1u) << listed.diagnostics();
  ASSERT_EQ(history.at(0)["ok"], true) << history.at(0);
  std::vector<std::string> listed_prompts;
  for (const auto& entry : history.at(0)["body"]) listed_prompts.push_back(entry["prompt"]);
  for (const std::string& prompt : prompts)
    EXPECT_NE(std::find(listed_prompts.begin(), listed_prompts.end(), prompt), listed_prompts.end())
        << prompt << " in " << history.at(0);
}

// A FIFO in place of an index file of either of the store's indexes, in a
// group that holds the checkpoints' entries and in a group of nothing: the
// deep verify answers (the run ends in time), naming the FIFO and setting it
// aside as <name>.damaged; ok: false where the group held entries. With the
// file put back the verify is whole again and every checkpoint
// restores byte for byte.
TEST_F(CheckpointFifoFiles, AFifoAtAnIndexFileOfAnyGroupIsNamedByTheVerify) {
  std::string scene = "BARN";
  std::vector<std::string> scenes;
  json steps = json::array();
  for (const char* line : {"a = 1", "a = 2"}) {
    scene += std::string("\n") + line;
    scenes.push_back(scene);
    steps.push_back(edit(line));
    steps.push_back(snapshot(line));
  }
  const auto built = run(steps, "build");
  auto made = built.tagged();
  ASSERT_EQ(made.size(), 4u) << built.diagnostics();
  std::vector<std::string> ids;
  for (std::size_t i : {1u, 3u}) {
    ASSERT_EQ(made.at(i)["ok"], true) << made.at(i);
    ids.push_back(made.at(i)["body"]["checkpoint"]["id"].get<std::string>());
  }
  const fs::path dot = repo() / ".vorn";
  ASSERT_TRUE(fs::is_directory(dot));
  const auto read = [](const fs::path& p) { return test_support::file_text(p); };
  ASSERT_EQ(read(blend_), scenes.back());

  // What each restore wrote, read as Blender reloads it.
  std::mutex mu;
  std::vector<std::string> reloaded;
  const auto count_reloads = [&] {
    for (std::size_t i = 0; i < ids.size(); ++i)
      ext_->before_answering("revert_mainfile_if_project", [&] {
        std::lock_guard lock(mu);
        reloaded.push_back(read(blend_));
      });
  };

  // A group whose first index file is not there (its folder may be).
  const auto unused_group = [](const fs::path& index) {
    for (int g = 0; g < 256; ++g) {
      const fs::path group = index / fmt::format("{:02x}", g);
      if (!fs::exists(group / "index_00")) return group;
    }
    return fs::path();
  };
  const auto head = vorn_revision::store::record_files::head_revision(dot);
  const auto current = vorn_revision::store::record_files::current_record_file(dot);
  ASSERT_TRUE(head && current);
  // Each round's restores add checkpoints, whose entries may open a group
  // that was empty before: a group of nothing is chosen when its round starts.
  struct Row {
    const char* name;
    std::function<fs::path()> file;
    bool used;
  };
  const std::vector<Row> rows = {
      {"content index, a group in use",
       [&] { return dot / "immutable" / "index" / head->to_string().substr(0, 2) / "index_00"; }, true},
      {"content index, a group of nothing", [&] { return unused_group(dot / "immutable" / "index") / "index_00"; },
       false},
      {"record index, a group in use", [&] { return *current; }, true},
      {"record index, a group of nothing", [&] { return unused_group(dot / "mutable" / "index") / "index_00"; }, false},
  };
  const fs::path kept = home_ / "kept";
  int round = 0;
  for (const Row& entry : rows) {
    SCOPED_TRACE(entry.name);
    ++round;
    const struct {
      fs::path file;
      bool used;
    } row{entry.file(), entry.used};
    ASSERT_EQ(row.file.parent_path().parent_path().filename(), "index") << row.file;
    const bool held = fs::exists(row.file);
    ASSERT_EQ(held, row.used) << row.file;
    std::error_code ec;
    const bool made_group = fs::create_directories(row.file.parent_path(), ec);
    if (held) fs::rename(row.file, kept);
    ASSERT_EQ(::mkfifo(row.file.c_str(), 0666), 0) << row.file;

    const auto told =
        run(json::array({invocation("checkpoints_verify", {{"projectId", id_}})}), fmt::format("index-fifo-{}", round));
    auto verdict = told.tagged();
    ASSERT_EQ(verdict.size(), 1u) << told.diagnostics();
    ASSERT_EQ(verdict.at(0)["ok"], true) << verdict.at(0);
    // Only a group that held entries costs checkpoints their records.
    if (row.used) {
      EXPECT_EQ(verdict.at(0)["body"]["ok"], false) << verdict.at(0);
    }
    EXPECT_NE(verdict.at(0).dump().find(row.file.string()), std::string::npos) << verdict.at(0);
    // Set aside before the store reads, so that the store reads the entry as missing.
    const fs::path aside = row.file.string() + ".damaged";
    ASSERT_TRUE(fs::is_fifo(aside)) << "the FIFO is set aside as " << aside;
    EXPECT_FALSE(fs::is_fifo(row.file)) << row.file;

    fs::remove(aside);
    fs::remove(row.file);
    if (held) fs::rename(kept, row.file);
    if (made_group) fs::remove_all(row.file.parent_path());
    {
      std::lock_guard lock(mu);
      reloaded.clear();
    }
    count_reloads();
    json back = json::array({invocation("checkpoints_verify", {{"projectId", id_}})});
    for (const auto& cid : ids)
      back.push_back(invocation("checkpoints_restore", {{"projectId", id_}, {"checkpointId", cid}}));
    const auto whole = run(back, fmt::format("index-back-{}", round));
    auto answers = whole.tagged();
    ASSERT_EQ(answers.size(), 1 + ids.size()) << whole.diagnostics();
    ASSERT_EQ(answers.at(0)["ok"], true) << answers.at(0);
    EXPECT_EQ(answers.at(0)["body"]["ok"], true) << answers.at(0);
    std::lock_guard lock(mu);
    ASSERT_EQ(reloaded.size(), ids.size()) << whole.diagnostics();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(answers.at(1 + i)["ok"], true) << answers.at(1 + i);
      EXPECT_EQ(reloaded[i], scenes[i]) << ids[i] << " restores other bytes";
    }
  }
}

}  // namespace
}  // namespace fifo_files
