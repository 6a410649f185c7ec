// An entry of another kind where a checkpoint project keeps a file of its
// own, made between two runs of the whole application: an index file of the
// content store made a folder or a FIFO, and the project's project.json made
// a symbolic link to another project's project.json. One store is made once
// per test binary (a 3 MiB scene, six turns at a retention of three, and a
// second project of two turns on a scene of its own) and copied back before
// each row. Whatever the entry, the deep verify names the file at fault as
// it is on disk, the entry is set aside beside it as "<name>.damaged" and
// never read as the file, and the whole check of tests/support/
// restore_check.h holds: every listed checkpoint restores through the
// program or is named by the verify, a snapshot of an edited scene is listed
// above all with the next sequence number, and a second start agrees.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/restore_check.h"
#include "tests/support/sanitizer.h"
#include "tests/support/temp_dir.h"

namespace {
namespace index_entry_kind {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;
namespace restore_check = test_support::restore_check;

constexpr int kKeep = 3;
constexpr int kTurns = 6;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

fs::path project_dir(const fs::path& home, const std::string& id) {
  for (const auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.is_directory() && e.path().filename() == id && e.path().parent_path().filename() == "vorn-checkpoints")
      return e.path();
  return {};
}

// The store every row starts from, made once.
struct Template {
  Template() {
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 6120;
    ext = std::make_unique<fakes::FakeBlenderExtension>(options);
    std::string scene = "TOWER\n";
    for (unsigned i = 0; scene.size() < (3u << 20); ++i)
      scene += fmt::format("# storey {:08x} of the tower\n", i * 2654435761u);
    ext->set_scene(scene);
    env = test_support::extension_probe_env(home, ext->port());

    json steps = json::array();
    std::vector<std::string> turn_scenes;
    std::vector<std::size_t> turn_steps;
    for (int i = 1; i <= kTurns; ++i) {
      const std::string line = fmt::format("tower.floors = {}", i);
      scene += "\n" + line;
      turn_scenes.push_back(scene);
      steps.push_back(edit(line));
      turn_steps.push_back(steps.size());
      steps.push_back(snapshot(fmt::format("floors {}", i)));
      if (i == 1) steps.push_back(invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", kKeep}}));
    }
    steps.push_back(invocation("checkpoints_history", {{"projectId", id}}));
    const auto made = run(steps, "made");
    EXPECT_EQ(made.process.exit_code, 0) << made.diagnostics();
    auto a = made.tagged();
    std::vector<std::string> turns;
    for (int i = 0; i < kTurns; ++i) {
      const json& answer = a[static_cast<int>(turn_steps[static_cast<std::size_t>(i)])];
      EXPECT_EQ(answer["ok"], true) << answer;
      turns.push_back(answer["body"]["checkpoint"]["id"].get<std::string>());
      scenes[turns.back()] = turn_scenes[static_cast<std::size_t>(i)];
      given.push_back(turn_scenes[static_cast<std::size_t>(i)]);
    }
    kept.assign(turns.begin() + (kTurns - kKeep), turns.end());
    EXPECT_EQ(restore_check::listed_ids(a[static_cast<int>(steps.size() - 1)]["body"]).size(),
              static_cast<std::size_t>(kKeep));
    project = project_dir(home.path(), id);
    EXPECT_FALSE(project.empty());
    working = scene;

    // Two turns of another scene, in another Blender.
    fakes::FakeBlenderExtension::Options annex_options;
    annex_options.scene_path = annex.string();
    annex_options.process_id = 6121;
    fakes::FakeBlenderExtension other(annex_options);
    other.set_scene("ANNEX\n" + std::string(64u << 10, 'a'));
    const auto own_env = env;
    env = test_support::extension_probe_env(home, other.port());
    const auto annexed =
        run(json::array({snapshot("annex 1"), edit("annex.floors = 2"), snapshot("annex 2")}), "annex");
    env = own_env;
    EXPECT_EQ(annexed.process.exit_code, 0) << annexed.diagnostics();
    for (const auto& [step, answer] : annexed.tagged()) EXPECT_EQ(answer["ok"], true) << answer;
    other_project = project_dir(home.path(), project_id_of(annex.string()));
    EXPECT_FALSE(other_project.empty());
    fs::copy(home / "data", pristine, fs::copy_options::recursive);
  }

  test_support::ProbeRun run(const json& steps, const std::string& name) {
    return test_support::run_probe(home, steps, env,
                                   {.timeout = 300s * test_support::kSanitizerSlowdown, .name = name});
  }

  // The home as the template left it, with Blender's scene as the newest turn's.
  void reset() {
    fs::remove_all(home / "data");
    fs::copy(pristine, home / "data", fs::copy_options::recursive);
    ext->set_scene(working);
    write_bytes(blend, working);
  }

  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  fs::path blend = home / "scenes" / "tower.blend";
  fs::path annex = home / "scenes" / "annex.blend";
  fs::path pristine = home / "pristine";
  std::unique_ptr<fakes::FakeBlenderExtension> ext;
  std::string id = project_id_of(blend.string());
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> scenes;  // checkpoint id → its scene
  std::vector<std::string> given;             // every scene a checkpoint may hold
  std::vector<std::string> kept;              // oldest first
  std::string working;
  fs::path project, other_project;
  int edits = 0;
};

// The index file of the content store's group that holds the most pack
// bytes and no checkpoint's own record: the fragments every turn's scene
// shares, so that the checkpoints that need them are the file's own.
fs::path shared_index_file(const Template& t) {
  const fs::path index = t.project / "repo" / ".vorn" / "immutable" / "index";
  std::optional<fs::path> best;
  std::uintmax_t most = 0;
  for (const auto& g : fs::directory_iterator(index)) {
    const std::string name = g.path().filename().string();
    if (std::any_of(t.scenes.begin(), t.scenes.end(), [&](const auto& s) { return s.first.starts_with(name); }))
      continue;
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(g.path() / "pack", ec))
      if (f.is_regular_file()) bytes += f.file_size();
    if (bytes > most) most = bytes, best = g.path();
  }
  if (!best) return {};
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(*best)) {
    const std::string name = f.path().filename().string();
    if (name.size() == 8 && name.starts_with("index_") && f.is_regular_file()) files.push_back(f.path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  return files.empty() ? fs::path() : files.front();
}

enum class Entry { index_folder, index_fifo, project_link };

struct Row {
  Entry entry;
  const char* name;
};

constexpr Row kRows[] = {
    {Entry::index_folder, "content_index_a_folder"},
    {Entry::index_fifo, "content_index_a_fifo"},
    {Entry::project_link, "project_json_a_link_to_another_projects_file"},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CheckpointIndexEntryKind : public testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { made_ = new Template(); }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  static inline Template* made_ = nullptr;
};

TEST_P(CheckpointIndexEntryKind, TheEntryIsSetAsideNamedAndTheUserGoesOn) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  ASSERT_EQ(t.kept.size(), static_cast<std::size_t>(kKeep));
  const Row& row = GetParam();
  t.reset();
  const fs::path file = row.entry == Entry::project_link ? t.project / "project.json" : shared_index_file(t);
  ASSERT_FALSE(file.empty()) << "no group of the store holds only shared fragments";
  const fs::path other_record = t.other_project / "project.json";
  const std::string other_bytes = read_all(other_record);
  fs::remove(file);
  switch (row.entry) {
    case Entry::index_folder: fs::create_directories(file / "inner"); break;
    case Entry::index_fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file; break;
    case Entry::project_link: fs::create_symlink(other_record, file); break;
  }

  const json steps = json::array({invocation("checkpoints_verify", {{"projectId", t.id}}),
                                  invocation("checkpoints_history", {{"projectId", t.id}})});
  const auto ran = t.run(steps, fmt::format("{}-damaged", row.name));
  ASSERT_EQ(ran.process.exit_code, 0) << ran.diagnostics();
  const auto a = ran.tagged();
  ASSERT_EQ(a.size(), steps.size()) << ran.diagnostics();
  restore_check::Told told;
  told.text = ran.answers_text + ran.process.err + ran.process.out;
  if (a.at(0)["ok"] == true)
    told.verify = a.at(0)["body"];
  else
    told.verify_error = a.at(0)["body"].dump();
  if (a.at(1)["ok"] == true)
    told.history = a.at(1)["body"];
  else
    told.history_error = a.at(1)["body"].dump();
  ASSERT_TRUE(told.verify.has_value()) << told.verify_error;
  ASSERT_TRUE(told.history.has_value()) << told.history_error;
  const std::string detail = (*told.verify)["detail"].is_string() ? (*told.verify)["detail"].get<std::string>() : "";
  EXPECT_EQ((*told.verify)["ok"], false) << detail;
  EXPECT_NE(detail.find(file.string()), std::string::npos) << "the file is not named: " << file << ": " << detail;

  // The entry is kept beside, as it was, and the file at its name is a
  // file of the program's or the store's again, or none.
  const fs::path aside = fs::path(file.string() + ".damaged");
  const auto kept_aside = [&] {
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0) return false;
    switch (row.entry) {
      case Entry::index_folder: return S_ISDIR(st.st_mode);
      case Entry::index_fifo: return S_ISFIFO(st.st_mode);
      case Entry::project_link: return S_ISLNK(st.st_mode) && fs::read_symlink(aside) == other_record;
    }
    return false;
  };

  restore_check::Expectations before;
  before.home = t.home.path();
  before.root = t.project.parent_path();
  before.scene = t.blend;
  before.project_id = t.id;
  before.scene_may_hold = {t.working};
  // The checkpoints that need the index file's fragments are its own: they
  // restore, or the verify names them. Every one restores with project.json
  // alone damaged.
  if (row.entry == Entry::project_link)
    for (const auto& cid : t.kept) before.restorable[cid] = t.scenes.at(cid);
  // The whole check's snapshot takes the oldest kept turn.
  before.victims = {t.kept.front()};
  before.scenes_given = t.given;
  restore_check::NextRuns go_on;
  int runs = 0;
  go_on.run = [&](const json& more) { return t.run(more, fmt::format("{}-next-{}", row.name, runs++)); };
  go_on.edit_scene = [&] {
    const std::string scene = t.working + fmt::format("\ntower.edited = {}", ++t.edits);
    t.given.push_back(scene);
    t.ext->set_scene(scene);
    return scene;
  };
  const auto verdict = restore_check::check_whole(before, told, go_on);
  EXPECT_TRUE(verdict.held) << verdict.summary();

  EXPECT_TRUE(kept_aside()) << aside << " does not hold the entry that was at " << file;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file << " was not written again";
  EXPECT_TRUE(S_ISREG(st.st_mode)) << file << " is not a regular file";
  // The other project's record is never written through the link.
  EXPECT_EQ(read_all(other_record), other_bytes);
  if (row.entry == Entry::project_link) {
    const json record = json::parse(read_all(file), nullptr, false);
    ASSERT_TRUE(record.is_object()) << read_all(file);
    EXPECT_EQ(record.value("project_id", ""), t.id) << record;
    EXPECT_EQ(record.value("blend_path", ""), t.blend.string()) << record;
  }
}

INSTANTIATE_TEST_SUITE_P(EachEntry, CheckpointIndexEntryKind, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace index_entry_kind
}  // namespace
