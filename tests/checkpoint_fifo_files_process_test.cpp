// A FIFO put in place of a file that the revision library reads whole on
// every snapshot (the working copy's layer list, its ignore rules, its view)
// between two runs of the whole application. Opened the waiting way, such a
// file holds the snapshot until some writer comes; the program answers at
// once instead, naming what is wrong, and once the FIFO is gone the next
// snapshot goes through. The program runs as another account, so that file
// modes bind it even when the tests run as root.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/temp_dir.h"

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

}  // namespace
}  // namespace fifo_files
