// A side record of a checkpoint project that still reads but holds the wrong
// thing, or a record the store keeps beside its index, damaged between two
// runs of the whole application: the scene's path in project.json, one
// checkpoint's content hash, a pruning.json that does not parse, a label's
// key, obliterated.json made a link to nothing, and a lost level marker of
// the store's index. One store is made once per test binary (a 3 MiB scene,
// six turns at a retention of three, so three pruned, one turn labelled) and
// copied back before each row. Whatever the damage, the deep verify names
// the file at fault as it is on disk, each record the store can give again
// is mended from the store, and the whole check of tests/support/
// restore_check.h holds: every listed checkpoint restores through the
// program, a snapshot of an edited scene is listed above all with the next
// sequence number, and a second start agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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
#include "vorn-revision/src/store/record_files.h"

namespace {
namespace record_mend {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::kPageOrigin;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;
namespace record_files = vorn_revision::store::record_files;
namespace restore_check = test_support::restore_check;

constexpr int kKeep = 3;
constexpr int kTurns = 6;

json route(std::string path, json body) {
  return {
      {"http", {{"path", std::move(path)}, {"body", std::move(body)}, {"method", "POST"}, {"origin", kPageOrigin}}}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The first hex digit of `text` from `from` on, flipped in its lowest bit to
// another hex digit ('0'-'9', 'b'-'e'), or with `letters` a lower-case letter
// to its neighbour: the record still reads as what it holds.
std::string one_bit(std::string text, std::size_t from = 0, bool letters = false) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'b' && c <= 'e') || (letters && c >= 'g' && c <= 'y')) {
      text[i] = static_cast<char>(c ^ 0x01);
      return text;
    }
  }
  ADD_FAILURE() << "nothing to flip in " << text;
  return text;
}

// The store every row starts from, made once.
struct Template {
  Template() {
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 5150;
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
      // The page's label for the scene just kept lands on that turn.
      if (i == kTurns - 1) steps.push_back(route("/v1/checkpoints/snapshot", {{"label", "Balcony"}}));
      if (i == 1) steps.push_back(invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", kKeep}}));
    }
    steps.push_back(invocation("checkpoints_history", {{"projectId", id}}));
    const auto made = run(steps, "made");
    EXPECT_EQ(made.process.exit_code, 0) << made.diagnostics();
    auto a = made.tagged();
    for (int i = 0; i < kTurns; ++i) {
      const json& answer = a[static_cast<int>(turn_steps[static_cast<std::size_t>(i)])];
      EXPECT_EQ(answer["ok"], true) << answer;
      turns.push_back(answer["body"]["checkpoint"]["id"].get<std::string>());
      scenes[turns.back()] = turn_scenes[static_cast<std::size_t>(i)];
      given.push_back(turn_scenes[static_cast<std::size_t>(i)]);
    }
    pruned.assign(turns.begin(), turns.begin() + (kTurns - kKeep));
    kept.assign(turns.begin() + (kTurns - kKeep), turns.end());
    labelled = turns[kTurns - 2];
    const json& listed = a[static_cast<int>(steps.size() - 1)];
    EXPECT_EQ(restore_check::listed_ids(listed["body"]).size(), static_cast<std::size_t>(kKeep)) << listed;
    for (const auto& entry : fs::recursive_directory_iterator(home / "data"))
      if (entry.is_directory() && entry.path().filename() == id &&
          entry.path().parent_path().filename() == "vorn-checkpoints")
        project = entry.path();
    EXPECT_FALSE(project.empty());
    EXPECT_TRUE(fs::is_regular_file(project / "labels.json"));
    EXPECT_TRUE(fs::is_regular_file(project / "obliterated.json"));
    working = scene;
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
  fs::path pristine = home / "pristine";
  std::unique_ptr<fakes::FakeBlenderExtension> ext;
  std::string id = project_id_of(blend.string());
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> scenes;     // checkpoint id → its scene
  std::vector<std::string> given;                // every scene a checkpoint may hold
  std::vector<std::string> turns, pruned, kept;  // oldest first
  std::string labelled, working;
  fs::path project;
  int edits = 0;
};

enum class Record { scene_path, content_hash, pruning, label_key, obliterated_link, immutable_level, mutable_level };

struct Row {
  Record record;
  const char* name;
  // Set aside beside itself under its ".damaged" name, and read no more.
  bool set_aside;
  // A restore of the labelled turn meets the damage before any verify does.
  bool restored_first = false;
};

constexpr Row kRows[] = {
    {Record::scene_path, "scene_path", false},
    {Record::content_hash, "content_hash", false},
    {Record::content_hash, "content_hash_met_by_a_restore", false, true},
    {Record::pruning, "pruning_unparsed", true},
    {Record::label_key, "label_key", false},
    {Record::obliterated_link, "obliterated_link", true},
    {Record::immutable_level, "immutable_level_lost", false},
    {Record::mutable_level, "mutable_level_lost", false},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Every index bucket file a text names by its path, as it is written there.
std::set<std::string> bucket_files_named(const std::string& text) {
  static const std::regex bucket(R"((/[^\s"'(),;]*/index/[0-9a-f]{2}/index_[0-9a-f]{2})(?![0-9a-z._]))");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), bucket), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

// The sentences of a text that mention `what`.
std::vector<std::string> sentences_naming(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find(". ", from);
    if (end == std::string::npos) end = text.size();
    const std::string sentence = text.substr(from, end - from);
    if (sentence.find(what) != std::string::npos) out.push_back(sentence);
    from = end + 2;
  }
  return out;
}

class CheckpointRecordMend : public testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { made_ = new Template(); }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  static inline Template* made_ = nullptr;
};

TEST_P(CheckpointRecordMend, TheRecordIsNamedMendedFromTheStoreAndTheUserGoesOn) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  ASSERT_EQ(t.turns.size(), static_cast<std::size_t>(kTurns));
  const Row& row = GetParam();
  t.reset();
  const fs::path dot = t.project / "repo" / ".vorn";
  fs::path file;
  std::string stray;  // the label's key as damaged
  const auto edit_json = [&](const fs::path& path, const std::function<void(nlohmann::ordered_json&)>& change) {
    file = path;
    auto j = nlohmann::ordered_json::parse(read_all(path));
    change(j);
    write_bytes(path, j.dump(2));
  };
  switch (row.record) {
    case Record::scene_path:
      // "tower.blend" read as "uower.blend".
      edit_json(t.project / "project.json", [&](auto& j) {
        const std::string path = j["blend_path"];
        j["blend_path"] = one_bit(path, path.rfind('/') + 1, /*letters=*/true);
        EXPECT_NE(j["blend_path"].template get<std::string>().find("/uower.blend"), std::string::npos) << j;
      });
      break;
    case Record::content_hash:
      edit_json(t.project / "content-hashes.json", [&](auto& j) { j[t.labelled] = one_bit(j[t.labelled]); });
      break;
    case Record::pruning:
      // A prune's list of victims cut short as it was written: it does not parse.
      file = t.project / "pruning.json";
      write_bytes(file, fmt::format("[\n  \"{}\",\n  \"", t.kept.front()));
      break;
    case Record::label_key:
      edit_json(t.project / "labels.json", [&](auto& j) {
        stray = one_bit(t.labelled);
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = j.begin(); it != j.end(); ++it) out[it.key() == t.labelled ? stray : it.key()] = it.value();
        j = std::move(out);
      });
      ASSERT_FALSE(t.scenes.contains(stray));
      break;
    case Record::obliterated_link:
      file = t.project / "obliterated.json";
      fs::remove(file);
      fs::create_symlink(t.project / "nowhere" / "obliterated.json", file);
      break;
    case Record::immutable_level:
    case Record::mutable_level: {
      if (row.record == Record::immutable_level) {
        const auto head = record_files::head_revision(dot);
        ASSERT_TRUE(head.has_value());
        file = dot / "immutable" / "index" / head->to_string().substr(0, 2) / "level";
      } else {
        const auto record = record_files::current_record_file(dot);
        ASSERT_TRUE(record.has_value());
        file = record->parent_path() / "level";
      }
      ASSERT_TRUE(fs::is_regular_file(file)) << file;
      fs::remove(file);
      break;
    }
  }

  json steps = json::array();
  if (row.restored_first)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", t.labelled}}));
  const int verify_at = static_cast<int>(steps.size());
  steps.push_back(invocation("checkpoints_verify", {{"projectId", t.id}}));
  steps.push_back(invocation("checkpoints_history", {{"projectId", t.id}}));
  const auto ran = t.run(steps, fmt::format("{}-damaged", row.name));
  ASSERT_EQ(ran.process.exit_code, 0) << ran.diagnostics();
  const auto a = ran.tagged();
  ASSERT_EQ(a.size(), steps.size()) << ran.diagnostics();
  restore_check::Told told;
  told.text = ran.answers_text + ran.process.err + ran.process.out;
  if (row.restored_first) told.restores.emplace_back(t.labelled, a.at(0));
  if (a.at(verify_at)["ok"] == true)
    told.verify = a.at(verify_at)["body"];
  else
    told.verify_error = a.at(verify_at)["body"].dump();
  if (a.at(verify_at + 1)["ok"] == true)
    told.history = a.at(verify_at + 1)["body"];
  else
    told.history_error = a.at(verify_at + 1)["body"].dump();
  ASSERT_TRUE(told.verify.has_value()) << told.verify_error;
  const std::string detail = (*told.verify)["detail"].is_string() ? (*told.verify)["detail"].get<std::string>() : "";

  // The file at fault is named by the verify, as it is on disk; a mend a
  // restore made first is named in that restore's answer (its check of the
  // store after it) instead.
  const std::string named = row.restored_first ? a.at(0).dump() : detail;
  EXPECT_NE(named.find(file.string()), std::string::npos) << "the file is not named: " << file << ": " << named;
  // Every index file a text names is one the store has.
  for (const auto& named : bucket_files_named(ran.answers_text)) {
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(named, ec))) << "an answer names " << named << ", which is not there";
  }
  if (row.set_aside) {
    std::error_code ec;
    const fs::path aside = fs::path(file.string() + ".damaged");
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside, ec))) << aside << " holds no copy of the damaged file";
  }
  if (row.record == Record::label_key) {
    // A key of no checkpoint is told as a label of none, never as a
    // checkpoint the store lost.
    const auto naming = sentences_naming(detail, stray);
    EXPECT_FALSE(naming.empty()) << "the verify does not name the label of no checkpoint: " << detail;
    for (const auto& sentence : naming)
      EXPECT_NE(sentence.find((t.project / "labels.json").string()), std::string::npos)
          << "the verify tells the label's key as something else: " << sentence;
  }
  if (told.history) {
    const auto listed = restore_check::listed_ids(*told.history);
    for (const auto& cid : t.pruned)
      EXPECT_EQ(std::find(listed.begin(), listed.end(), cid), listed.end()) << "a pruned checkpoint is back: " << cid;
  }

  restore_check::Expectations before;
  before.home = t.home.path();
  before.root = t.project.parent_path();
  before.scene = t.blend;
  before.project_id = t.id;
  before.scene_may_hold = {t.working};
  if (row.restored_first) before.scene_may_hold.push_back(t.scenes.at(t.labelled));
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

  // Every later prune keeps the retention's turns.
  const auto last =
      t.run(json::array({invocation("checkpoints_history", {{"projectId", t.id}})}), fmt::format("{}-last", row.name));
  ASSERT_EQ(last.process.exit_code, 0) << last.diagnostics();
  const json after = last.tagged().at(0);
  ASSERT_EQ(after["ok"], true) << after;
  std::size_t turns = 0;
  for (const auto& entry : after["body"]) turns += entry.value("kind", "") == "turn" ? 1 : 0;
  EXPECT_EQ(turns, static_cast<std::size_t>(kKeep)) << after;
}

INSTANTIATE_TEST_SUITE_P(EachRecord, CheckpointRecordMend, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace record_mend
}  // namespace
