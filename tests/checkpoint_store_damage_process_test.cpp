// The checkpoint store damaged between two runs of the whole application, as
// disks, backups and slips damage files: three turns are kept in a first run
// against the fake extension's scene model; the store is then damaged; a
// second run answers the history, the deep verify, a restore and the next
// snapshot. Whatever the damage, the verify moves nothing aside while a
// checkpoint can still be restored, and tells the damaged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/file_text.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/store/record_files.h"

namespace {
namespace store_damage {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

// The project's folder in the checkpoint store below the home.
fs::path project_dir(const fs::path& home, const std::string& id) {
  for (const auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.is_directory() && e.path().filename() == id && e.path().parent_path().filename() == "vorn-checkpoints")
      return e.path();
  return {};
}

std::vector<fs::path> files_where(const fs::path& below, const std::function<bool(const fs::path&)>& wanted) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(below))
    if (e.is_regular_file() && wanted(e.path())) out.push_back(e.path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a) != fs::file_size(b) ? fs::file_size(a) > fs::file_size(b) : a < b;
  });
  return out;
}

// The largest pack file of the project's immutable store.
fs::path largest_pack(const fs::path& project) {
  auto packs = files_where(project / "repo" / ".vorn", [](const fs::path& p) {
    return p.parent_path().filename() == "pack" && p.string().find("/immutable/") != std::string::npos;
  });
  return packs.empty() ? fs::path() : packs.front();
}

// The largest index file of the project's immutable store.
fs::path largest_bucket(const fs::path& project) {
  auto buckets = files_where(project / "repo" / ".vorn", [](const fs::path& p) {
    const std::string name = p.filename().string();
    return name.size() == 8 && name.starts_with("index_") && p.string().find("/immutable/") != std::string::npos;
  });
  return buckets.empty() ? fs::path() : buckets.front();
}

void flip_middle(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(fs::file_size(file) / 2);
  f.seekg(at);
  char c = 0;
  f.read(&c, 1);
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x5a));
}

void truncate_half(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

std::string read_bytes(const fs::path& file) { return test_support::file_text(file); }

// What one damage does to one file; the damaged file, for the answers to name.
using Damage = std::function<fs::path(const fs::path& project)>;

struct Yard;
struct Outcome;

struct Row {
  std::string name;
  Damage damage;
  // The damage is to the project's own records, which the next snapshot
  // sets aside with the store; nothing else moves anything.
  bool snapshot_sets_aside = false;
  // Checks of the project's files once the second run is done.
  std::function<void(const fs::path& project)> after = {};
  // Instead of `damage`: a damage aimed at what the newest kept turn needs.
  std::function<fs::path(const fs::path& project, const std::string& newest)> damage_at_head = {};
  // Instead of `damage`: a damage aimed at what the oldest kept turn needs.
  std::function<fs::path(const fs::path& project, const std::string& oldest)> damage_at_oldest = {};
  // Runs after the second run's checks, on the same home.
  std::function<void(const Yard& yard, const Outcome& o)> then = {};
  // The layout of the store the row needs, where the turns' random ids
  // decide it (which index group holds a turn's own record): the yard is
  // made again until it holds.
  std::function<bool(const fs::path& project, const std::vector<std::string>& turns)> layout = {};
};

struct Answers {
  json history, verify, restore, next_snapshot, history_after, verify_again;
};

// Three kept turns, the damage, then the second run's answers.
struct Outcome {
  std::vector<std::string> turns;  // newest last
  fs::path damaged;
  fs::path project;
  Answers answers;
  std::string diagnostics;
  // The stores set aside by the second run, each still holding its identity file.
  std::vector<fs::path> set_aside;
  // With `restore_restorable`: the answer of a restore of each turn that the
  // first verify does not name, in a third run.
  std::map<std::string, json> restores;
  // The scene each of those restores put in place, as the user's file held
  // it then, and each kept turn's scene.
  std::map<std::string, std::string> restored, scenes;
};

// A home with the fake extension's scene of 1 MiB, larger than one stored
// fragment so that its content is a tree, and three turns kept of it.
struct Yard {
  Yard() {
    EXPECT_TRUE(holder.taken());
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 791;
    ext = std::make_unique<fakes::FakeBlenderExtension>(options);
    std::string scene = "YARD\n";
    for (int i = 0; scene.size() < (1 << 20); ++i) scene += fmt::format("# line {:08x} of the yard\n", i * 2654435761u);
    ext->set_scene(scene);
    env = test_support::extension_probe_env(home, ext->port());
    const json first = json::array(
        {edit("walls = 1"), snapshot("walls"), edit("roof = 1"), snapshot("roof"), edit("door = 1"), snapshot("door")});
    const auto kept = test_support::run_probe(home, first, env, {.timeout = 180s, .name = "first"});
    EXPECT_EQ(kept.process.exit_code, 0) << kept.diagnostics();
    auto tagged = kept.tagged();
    for (int i : {1, 3, 5}) {
      EXPECT_EQ(tagged[i]["ok"], true) << tagged[i];
      turns.push_back(tagged[i]["body"]["checkpoint"]["id"].get<std::string>());
    }
  }

  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  fs::path blend = home / "scenes" / "yard.blend";
  std::unique_ptr<fakes::FakeBlenderExtension> ext;
  std::string id = project_id_of(blend.string());
  std::map<std::string, std::string> env;
  std::vector<std::string> turns;  // newest last
};

Outcome run_row(const Row& row, bool restore_restorable = false) {
  Outcome out;
  std::optional<Yard> made;
  for (int tries = 0; tries < 8; ++tries) {
    made.reset();  // its port and fake are let go before the next yard takes them
    made.emplace();
    if (!row.layout || row.layout(project_dir(made->home.path(), made->id), made->turns)) break;
  }
  const Yard& yard = *made;
  if (row.layout) {
    EXPECT_TRUE(row.layout(project_dir(yard.home.path(), yard.id), yard.turns))
        << "no yard made had the layout the row needs";
  }
  const auto& home = yard.home;
  const auto& env = yard.env;
  const std::string& id = yard.id;
  out.turns = yard.turns;
  // Each turn's scene: the newest, without the edits that came after.
  if (out.turns.size() == 3) {
    const std::string newest = yard.ext->scene();
    out.scenes = {{out.turns[0], newest.substr(0, newest.size() - std::string("\nroof = 1\ndoor = 1").size())},
                  {out.turns[1], newest.substr(0, newest.size() - std::string("\ndoor = 1").size())},
                  {out.turns[2], newest}};
  }
  out.project = project_dir(home.path(), id);
  EXPECT_FALSE(out.project.empty());
  out.damaged = row.damage_at_head     ? row.damage_at_head(out.project, out.turns.back())
                : row.damage_at_oldest ? row.damage_at_oldest(out.project, out.turns.front())
                                       : row.damage(out.project);

  const json second = json::array({
      invocation("checkpoints_history", {{"projectId", id}}),                                  // 0
      invocation("checkpoints_verify", {{"projectId", id}}),                                   // 1
      invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", out.turns[0]}}),  // 2
      edit("fence = 1"),                                                                       // 3
      snapshot("fence"),                                                                       // 4
      invocation("checkpoints_history", {{"projectId", id}}),                                  // 5
      invocation("checkpoints_verify", {{"projectId", id}}),                                   // 6
  });
  const auto later = test_support::run_probe(home, second, env, {.timeout = 180s, .name = "second"});
  EXPECT_EQ(later.process.exit_code, 0) << later.diagnostics();
  out.diagnostics = later.answers_text + later.process.err + later.process.out;
  auto tagged = later.tagged();
  out.answers = {tagged[0], tagged[1], tagged[2], tagged[4], tagged[5], tagged[6]};
  if (!row.snapshot_sets_aside) {
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
      if (e.path().filename() == ".quarantine") {
        EXPECT_TRUE(fs::is_empty(e.path())) << row.name << ": nothing was set aside";
      }
  }
  const fs::path quarantine = out.project.parent_path() / ".quarantine";
  if (fs::is_directory(quarantine))
    for (const auto& e : fs::directory_iterator(quarantine))
      if (e.path().filename().string().starts_with(id) && fs::is_regular_file(e.path() / "repo" / ".vorn" / "id"))
        out.set_aside.push_back(e.path());
  EXPECT_TRUE(fs::is_directory(out.project / "repo" / ".vorn")) << row.name;
  if (row.after) row.after(out.project);
  if (restore_restorable && out.answers.verify["ok"] == true) {
    const std::string said = out.answers.verify["body"]["detail"].is_string()
                                 ? out.answers.verify["body"]["detail"].get<std::string>()
                                 : std::string();
    // One run each, so that each restored scene is read from the user's file.
    for (const auto& turn : out.turns) {
      if (said.find(turn) != std::string::npos) continue;
      const json third = json::array({invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", turn}})});
      const auto restored = test_support::run_probe(home, third, env, {.timeout = 180s, .name = "third"});
      EXPECT_EQ(restored.process.exit_code, 0) << restored.diagnostics();
      auto answers = restored.tagged();
      out.restores[turn] = answers.count(0) ? answers[0] : json();
      if (out.restores[turn]["ok"] == true) out.restored[turn] = read_bytes(yard.blend);
    }
  }
  if (row.then) row.then(yard, out);
  return out;
}

std::vector<std::string> listed_ids(const json& history) {
  std::vector<std::string> ids;
  if (history.is_array())
    for (const auto& entry : history) ids.push_back(entry.value("id", ""));
  return ids;
}

bool lists(const json& history, const std::vector<std::string>& turns) {
  const auto ids = listed_ids(history);
  return std::all_of(turns.begin(), turns.end(),
                     [&](const std::string& t) { return std::find(ids.begin(), ids.end(), t) != ids.end(); });
}

std::string text_of(const json& answer) { return answer["body"].is_string() ? answer["body"].get<std::string>() : ""; }

void print(const std::string& name, const Answers& a) {
  std::cout << name << "\n history " << a.history.dump().substr(0, 300) << "\n verify " << a.verify.dump()
            << "\n restore " << a.restore.dump().substr(0, 600) << "\n snapshot " << a.next_snapshot.dump()
            << "\n verify again " << a.verify_again.dump() << "\n";
}

// The answers of a store where an older turn's own record cannot be read:
// that turn alone is not listed; the history lists the others, the next
// snapshot is taken, and the verify answers it as its verdict, naming that
// checkpoint and the store file its record lies in, the same after the
// snapshot. Whether they said so.
bool turn_record_lost(const Answers& a, const Outcome& o) {
  const auto ids = listed_ids(a.history["body"]);
  std::vector<std::string> unlisted;
  for (const auto& turn : o.turns)
    if (std::find(ids.begin(), ids.end(), turn) == ids.end()) unlisted.push_back(turn);
  if (a.history["ok"] != true || unlisted.empty() || unlisted.back() == o.turns.back()) return false;
  const auto tells = [&](const json& verify) {
    const json& verdict = verify["body"];
    if (verify["ok"] != true || !verdict.is_object() || verdict["ok"] != false || !verdict["detail"].is_string())
      return false;
    const std::string detail = verdict["detail"];
    return std::all_of(unlisted.begin(), unlisted.end(), [&](const std::string& turn) {
      const std::string group = (o.project / "repo" / ".vorn" / "immutable" / "index" / turn.substr(0, 2)).string();
      return detail.find("The checkpoint") != std::string::npos && detail.find(turn) != std::string::npos &&
             detail.find("own record cannot be read") != std::string::npos && detail.find(group) != std::string::npos;
    });
  };
  const bool held = tells(a.verify) && a.next_snapshot["ok"] == true && tells(a.verify_again) &&
                    lists(a.history_after["body"], std::vector<std::string>(ids.begin(), ids.end()));
  EXPECT_TRUE(held) << a.history << "\n" << a.verify << "\n" << a.next_snapshot << "\n" << a.verify_again;
  return held;
}

// The checkpoints a verdict names as lost, as restorable only while the
// working copy holds their content, and as coming back only where the user's
// scene, stored again first, holds what the store lost.
struct Told {
  std::vector<std::string> lost, held, open;
};

// The checkpoints of one list of a verdict, from `at` on: "a, b (problem);
// c (problem)", each problem in balanced parentheses; the list ends where no
// "; " follows a problem. Checkpoints named in the verdict's other sentences
// are no part of it.
std::vector<std::string> listed_in(const std::string& detail, std::size_t at) {
  std::vector<std::string> out;
  while (at < detail.size()) {
    const std::size_t open = detail.find(" (", at);
    if (open == std::string::npos) break;
    for (std::size_t from = at; from < open;) {
      const std::size_t comma = std::min(detail.find(", ", from), open);
      out.push_back(detail.substr(from, comma - from));
      from = comma + 2;
    }
    int depth = 0;
    std::size_t end = open + 1;
    for (; end < detail.size(); ++end) {
      if (detail[end] == '(') ++depth;
      if (detail[end] == ')' && --depth == 0) break;
    }
    if (end + 3 > detail.size() || detail.compare(end + 1, 2, "; ") != 0) break;
    at = end + 3;
  }
  return out;
}

Told told_in(const std::string& detail, const std::vector<std::string>& ids) {
  const std::string lost_told = " cannot be restored: ";
  const std::string held_told = " can be restored only while the working copy holds ";
  const std::string open_told = " lost content the store held: a restore first stores the user's scene again";
  Told out;
  if (const std::size_t at = detail.find(lost_told); at != std::string::npos)
    out.lost = listed_in(detail, at + lost_told.size());
  if (const std::size_t at = detail.find(held_told); at != std::string::npos) {
    const std::size_t list = detail.find(" lost: ", at);
    if (list != std::string::npos) out.held = listed_in(detail, list + std::string(" lost: ").size());
  }
  if (const std::size_t at = detail.find(open_told); at != std::string::npos) {
    const std::size_t list = detail.find(" what the store lost: ", at);
    if (list != std::string::npos) out.open = listed_in(detail, list + std::string(" what the store lost: ").size());
  }
  for (auto* told : {&out.lost, &out.held, &out.open})
    std::erase_if(*told, [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) == ids.end(); });
  return out;
}

// A damaged pack file: the history keeps every turn; the deep verify answers
// ok false, naming the checkpoints that cannot be restored and the file,
// sets no unrecoverable flag and moves nothing. The three turns share most
// of their fragments, so one damaged pack usually takes all of them. The
// pack is of a group that holds no turn's own record (the cases below damage
// those).
TEST(CheckpointStoreDamageProcess, ADamagedPackIsToldAndNothingMovesAside) {
  std::vector<Row> rows = {
      {"pack truncated",
       [](const fs::path& p) {
         auto f = largest_pack(p);
         truncate_half(f);
         return f;
       }},
      {"pack bit-flipped",
       [](const fs::path& p) {
         auto f = largest_pack(p);
         flip_middle(f);
         return f;
       }},
      {"pack deleted",
       [](const fs::path& p) {
         auto f = largest_pack(p);
         fs::remove(f);
         return f;
       }},
  };
  for (Row& row : rows) {
    // Which group holds a turn's own record follows from its revision's hash.
    row.layout = [](const fs::path& project, const std::vector<std::string>& turns) {
      const std::string group = largest_pack(project).parent_path().parent_path().filename().string();
      return std::none_of(turns.begin(), turns.end(),
                          [&](const std::string& turn) { return turn.substr(0, 2) == group; });
    };
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = run_row(row);
    ASSERT_FALSE(o.damaged.empty());
    const Answers& a = o.answers;
    print(row.name, a);
    EXPECT_TRUE(a.history["ok"]) << a.history;
    EXPECT_TRUE(lists(a.history["body"], o.turns)) << a.history;
    ASSERT_TRUE(a.verify["ok"]) << a.verify << o.diagnostics;
    const json& verdict = a.verify["body"];
    EXPECT_EQ(verdict["ok"], false) << verdict;
    EXPECT_EQ(verdict["unrecoverable"], false) << verdict;
    ASSERT_TRUE(verdict["detail"].is_string()) << verdict;
    const std::string detail = verdict["detail"];
    // Healing that dropped the damaged entries from the store's index says so
    // and names the files it rewrote; one that would lose more is undone.
    EXPECT_EQ(verdict["healed"], detail.find("Healing rewrote the store index file") != std::string::npos) << detail;
    // Content that the working copy still holds restores from it, and is
    // told so; where the pack held the newest checkpoint's file record, a
    // restore first stores the user's scene again, and what comes back
    // depends on that scene.
    const Told told = told_in(detail, o.turns);
    EXPECT_FALSE(told.lost.empty() && told.held.empty() && told.open.empty()) << detail;
    EXPECT_NE(detail.find((o.damaged.parent_path().parent_path() / "index_").string()), std::string::npos) << detail;
    // The restore takes the leaves the scene on disk holds from it, each
    // checked against its hash; one that fails names the damage.
    if (a.restore["ok"] == false) {
      EXPECT_NE(text_of(a.restore).find("stored content damaged: "), std::string::npos) << a.restore;
    }
    EXPECT_TRUE(lists(a.history_after["body"], o.turns)) << a.history_after;
    if (a.verify_again["ok"] == true) {
      EXPECT_EQ(a.verify_again["body"]["unrecoverable"], false) << a.verify_again;
    }
  }
}

// Where a flip of the middle of a file lands, read before anything else is
// written to it: a pack only grows, so those bytes stay the ones of the
// content stored first.
struct Spot {
  fs::path file;
  std::streamoff at = 0;
};

void flip_at(const Spot& spot) {
  std::fstream f(spot.file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(spot.at);
  char c = 0;
  f.read(&c, 1);
  f.seekp(spot.at);
  f.put(static_cast<char>(c ^ 0x5a));
}

// After damage to a pack or an index file, the deep verify names as lost
// exactly the checkpoints that then fail to restore byte for byte, each
// restored from the store as the verify left it, with the user's scene the
// working copy's; the ones whose lost content the working copy still holds
// restore from it and are told so, never as whole. Once a restore's
// pre-restore checkpoint has moved the working copy to another scene before
// the damage, that content is gone, and told so.
TEST(CheckpointStoreDamageProcess, TheVerdictOnDamagedContentIsWhatRestores) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& project, const Spot& spot)> damage;
    // The working copy moved to another scene before the damage.
    bool moved = false;
  };
  const std::vector<Case> cases = {
      {"pack bit-flipped", [](const fs::path&, const Spot& spot) { flip_at(spot); }},
      {"pack truncated", [](const fs::path& p, const Spot&) { truncate_half(largest_pack(p)); }},
      {"index bit-flipped", [](const fs::path& p, const Spot&) { flip_middle(largest_bucket(p)); }},
      {"index truncated", [](const fs::path& p, const Spot&) { truncate_half(largest_bucket(p)); }},
      {"pack bit-flipped, working copy moved", [](const fs::path&, const Spot& spot) { flip_at(spot); }, true},
  };
  // One case on a yard; whether the yard had the layout the case needs.
  const auto check = [&](const Case& c, bool& layout_held) {
    Yard yard;
    ASSERT_EQ(yard.turns.size(), 3u);
    const auto& home = yard.home;
    const auto& env = yard.env;
    const std::string& id = yard.id;
    const fs::path project = project_dir(home.path(), id);
    ASSERT_FALSE(project.empty());
    // Each turn's scene: the newest, without the edits that came after.
    const std::string newest = yard.ext->scene();
    std::map<std::string, std::string> scenes = {
        {yard.turns[0], newest.substr(0, newest.size() - std::string("\nroof = 1\ndoor = 1").size())},
        {yard.turns[1], newest.substr(0, newest.size() - std::string("\ndoor = 1").size())},
        {yard.turns[2], newest}};
    const fs::path pack = largest_pack(project);
    ASSERT_FALSE(pack.empty());
    const Spot spot{pack, static_cast<std::streamoff>(fs::file_size(pack) / 2)};
    if (c.moved) {
      std::string other = "OTHER\n";
      for (int i = 0; other.size() < (1 << 20); ++i) other += fmt::format("{:08x} another scene\n", i * 40503u);
      yard.ext->set_scene(other);
      const auto moving = test_support::run_probe(
          home, json::array({invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", yard.turns[1]}})}),
          env, {.timeout = 180s, .name = "move"});
      ASSERT_EQ(moving.process.exit_code, 0) << moving.diagnostics();
      auto moved = moving.tagged();
      ASSERT_EQ(moved[0]["ok"], true) << moved[0];
      ASSERT_EQ(read_bytes(project / "repo" / "scene.blend"), other);
      scenes[moved[0]["body"]["pre_restore"]["id"].get<std::string>()] = other;
    }
    // The file the damage goes to, as a failed restore names it.
    const fs::path damaged_file = c.name.starts_with("index") ? largest_bucket(project) : largest_pack(project);
    c.damage(project, spot);

    const json steps = json::array({invocation("checkpoints_history", {{"projectId", id}}),
                                    invocation("checkpoints_verify", {{"projectId", id}})});
    const auto verified = test_support::run_probe(home, steps, env, {.timeout = 180s, .name = "verify"});
    ASSERT_EQ(verified.process.exit_code, 0) << verified.diagnostics();
    auto a = verified.tagged();
    std::cout << c.name << "\n history " << a[0].dump().substr(0, 300) << "\n verify " << a[1].dump() << "\n";
    // A turn's own record in the damaged file is the business of the tests
    // above: nothing is listed, or every restore stands on it.
    if (a[0]["ok"] != true) {
      layout_held = true;
      return;
    }
    ASSERT_EQ(a[1]["ok"], true) << a[1];
    const json& verdict = a[1]["body"];
    EXPECT_EQ(verdict["unrecoverable"], false) << verdict;
    const std::string detail = verdict["detail"].is_string() ? verdict["detail"].get<std::string>() : "";
    if (detail.find("every restore and every new checkpoint stands on it") != std::string::npos) {
      layout_held = true;
      return;
    }
    const std::vector<std::string> listed = listed_ids(a[0]["body"]);
    const Told told = told_in(detail, listed);
    // Which group a turn's file record lands in follows from its random id.
    // Where the damage takes the newest checkpoint's file record, the verify
    // tells it as what every restore stands on, and a restore first stores
    // the user's scene again: the verdict still holds for what it calls lost
    // and restorable, and leaves open what depends on that scene.
    const bool newest_told = detail.find("The newest checkpoint ") != std::string::npos;
    layout_held = true;
    if (!told.lost.empty() || !told.held.empty()) {
      EXPECT_EQ(verdict["ok"], false) << verdict;
    }

    // Each listed checkpoint restored from the store as the verify left it.
    const fs::path data = home / "data";
    const fs::path kept = home / "kept";
    fs::copy(data, kept, fs::copy_options::recursive);
    const std::string working = read_bytes(project / "repo" / "scene.blend");
    std::vector<std::string> failed;
    std::map<std::string, json> answers;
    // What the program's log says past the kept copy's end.
    const auto log_of = [&](const fs::path& root) {
      std::string all;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().filename().string().starts_with("app") && e.path().extension() == ".log")
          all += read_bytes(e.path());
      return all;
    };
    const std::size_t kept_log = log_of(kept).size();
    // The checkpoints whose restore first stored again what the store lost
    // of the user's scene.
    std::vector<std::string> stored_again;
    int run = 0;
    for (const auto& checkpoint : listed) {
      SCOPED_TRACE(checkpoint);
      fs::remove_all(data);
      fs::copy(kept, data, fs::copy_options::recursive);
      yard.ext->set_scene(working);
      const auto restoring = test_support::run_probe(
          home, json::array({invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", checkpoint}})}),
          env, {.timeout = 180s, .name = fmt::format("restore{}", run++)});
      ASSERT_EQ(restoring.process.exit_code, 0) << restoring.diagnostics();
      auto r = restoring.tagged();
      ASSERT_TRUE(scenes.contains(checkpoint)) << a[0];
      const bool whole = r[0]["ok"] == true && read_bytes(yard.blend) == scenes[checkpoint];
      if (!whole) failed.push_back(checkpoint);
      if (log_of(data)
              .substr(std::min(kept_log, log_of(data).size()))
              .find("The store lost part of the content of scene.blend; storing it again from the file") !=
          std::string::npos)
        stored_again.push_back(checkpoint);
      answers[checkpoint] = r[0];
      // A failed restore names the damage: the content, or, where the newest
      // checkpoint blocks every restore, the index entry its own stage could
      // not read, with the damaged file.
      if (r[0]["ok"] == false) {
        const std::string said = r[0].dump();
        EXPECT_TRUE(said.find("stored content damaged: ") != std::string::npos ||
                    (newest_told && said.find("(the index entry of ") != std::string::npos &&
                     said.find(damaged_file.string()) != std::string::npos))
            << r[0];
      }
    }
    fs::remove_all(kept);
    // What depends on the user's scene may go either way; the rest is what
    // the verdict said.
    std::erase_if(failed, [&](const std::string& checkpoint) {
      return std::find(told.open.begin(), told.open.end(), checkpoint) != told.open.end();
    });
    // A restore stores the user's scene first, and with it again whatever of
    // that scene the store lost: a checkpoint sharing that content then comes
    // back though the store, as the verify read it, could not give it. The
    // verdict reads the store as it is, so such a checkpoint may be told lost;
    // only the restore's own line says it came back so.
    std::vector<std::string> lost;
    for (const auto& checkpoint : told.lost)
      if (std::count(failed.begin(), failed.end(), checkpoint) > 0 ||
          std::count(stored_again.begin(), stored_again.end(), checkpoint) == 0)
        lost.push_back(checkpoint);
    // A newest checkpoint that blocks every restore fails the ones its
    // damage reaches, each named above, beside what the verdict lists.
    if (newest_told)
      std::erase_if(failed, [&](const std::string& checkpoint) {
        return std::find(told.lost.begin(), told.lost.end(), checkpoint) == told.lost.end() &&
               std::find(told.held.begin(), told.held.end(), checkpoint) == told.held.end();
      });
    std::sort(failed.begin(), failed.end());
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ(lost, failed) << detail << "\n" << json(answers).dump();
    for (const auto& held : told.held)
      EXPECT_EQ(std::count(failed.begin(), failed.end(), held), 0)
          << held << " restores while the working copy holds it";
    if (c.name == "pack bit-flipped" && !newest_told) {
      // The turns share most of their content, which the working copy holds.
      EXPECT_FALSE(told.held.empty()) << detail;
    }
    if (c.moved) {
      // The other scene shares nothing with the turns.
      EXPECT_TRUE(told.held.empty()) << detail;
      EXPECT_FALSE(told.lost.empty()) << detail;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool layout_held = false;
    for (int attempt = 0; attempt < 6 && !layout_held && !::testing::Test::HasFatalFailure(); ++attempt) {
      SCOPED_TRACE(attempt);
      check(c, layout_held);
    }
    EXPECT_TRUE(layout_held) << "every yard made had the newest checkpoint's file record in the damaged file";
  }
}

// Deletes the index files of the group that a turn's hash places its own
// record in; the group's folder.
fs::path delete_index_of(const fs::path& project, const std::string& turn) {
  const fs::path group = project / "repo" / ".vorn" / "immutable" / "index" / turn.substr(0, 2);
  std::vector<fs::path> index;
  for (const auto& e : fs::directory_iterator(group))
    if (e.path().filename().string().starts_with("index_")) index.push_back(e.path());
  for (const auto& f : index) fs::remove(f);
  return group;
}

// Whether a turn's own record is the only entry of its index group: one
// index file of a 16-byte header and one 100-byte entry. Which group a record
// or a content fragment falls in follows from its hash, so a group may also
// hold another turn's record or a fragment of some turn's scene; damage to it
// then costs more than that turn.
bool alone_in_its_group(const fs::path& project, const std::string& turn) {
  const fs::path group = project / "repo" / ".vorn" / "immutable" / "index" / turn.substr(0, 2);
  std::error_code ec;
  std::size_t index_files = 0;
  for (const auto& e : fs::directory_iterator(group, ec))
    if (e.path().filename().string().starts_with("index_")) ++index_files;
  return index_files == 1 && fs::file_size(group / "index_00", ec) == 116;
}

// The answers of a store whose newest turn's own record cannot be read: that
// turn alone is lost. The history lists every turn whose own record lies in
// another index group, and not the newest; the verify names the newest
// checkpoint and the store file of its record, before and after the next
// snapshot, which is taken on the newest turn whose record reads and listed;
// the restore of the oldest turn is taken unless the verify named it as
// lost, and every turn the verify does not name restores in a third run, byte
// for byte. Whether they said so.
bool head_record_lost(const Outcome& o, const std::map<std::string, std::string>& scenes) {
  const Answers& a = o.answers;
  const std::string head = o.turns.back();
  const std::string group = (o.project / "repo" / ".vorn" / "immutable" / "index" / head.substr(0, 2)).string();
  const auto tells = [&](const json& verify) {
    const json& verdict = verify["body"];
    return verify["ok"] == true && verdict.is_object() && verdict["ok"] == false && verdict["unrecoverable"] == false &&
           verdict["detail"].is_string() && verdict["detail"].get<std::string>().find(head) != std::string::npos &&
           verdict["detail"].get<std::string>().find("own record cannot be read") != std::string::npos &&
           verdict["detail"].get<std::string>().find(group) != std::string::npos;
  };
  std::vector<std::string> others;
  for (const auto& turn : o.turns)
    if (turn.substr(0, 2) != head.substr(0, 2)) others.push_back(turn);
  const auto listed = listed_ids(a.history["body"]);
  const std::string detail =
      a.verify["body"]["detail"].is_string() ? a.verify["body"]["detail"].get<std::string>() : "";
  const Told told = told_in(detail, o.turns);
  const bool oldest_lost = std::find(others.begin(), others.end(), o.turns.front()) == others.end() ||
                           std::find(told.lost.begin(), told.lost.end(), o.turns.front()) != told.lost.end();
  const std::string taken = a.next_snapshot["body"].is_object()
                                ? a.next_snapshot["body"]["checkpoint"].value("id", std::string("-"))
                                : std::string("-");
  std::vector<std::pair<bool, json>> checks = {
      {a.history["ok"] == true && lists(a.history["body"], others) &&
           std::find(listed.begin(), listed.end(), head) == listed.end(),
       a.history},
      {tells(a.verify) &&
           a.verify["body"]["detail"].get<std::string>().find(
               "The newest checkpoint " + head + " is damaged: its own record cannot be read") != std::string::npos,
       a.verify},
      // One the verdict leaves to the user's scene comes back, or its
      // restore names the damage.
      {std::find(told.open.begin(), told.open.end(), o.turns.front()) != told.open.end()
           ? a.restore["ok"] == true || text_of(a.restore).find("stored content damaged: ") != std::string::npos
           : a.restore["ok"] == !oldest_lost,
       a.restore},
      {a.next_snapshot["ok"] == true, a.next_snapshot},
      {a.history_after["ok"] == true && lists(a.history_after["body"], others) &&
           lists(a.history_after["body"], {taken}),
       a.history_after},
      {tells(a.verify_again), a.verify_again},
  };
  for (const auto& turn : others) {
    if (detail.find(turn) != std::string::npos) continue;
    const auto answer = o.restores.find(turn);
    checks.push_back({answer != o.restores.end() && answer->second["ok"] == true,
                      json{{turn, answer != o.restores.end() ? answer->second : json()}}});
  }
  for (const auto& [turn, bytes] : o.restored)
    checks.push_back(
        {scenes.contains(turn) && scenes.at(turn) == bytes, json{{"restored", turn}, {"bytes", bytes.size()}}});
  bool all = true;
  for (const auto& [held, answer] : checks) {
    EXPECT_TRUE(held) << answer;
    all = all && held;
  }
  return all;
}

// The packs that hold the newest turn's own record, truncated or gone, or
// the index files that find it, deleted: that turn alone is lost
// (head_record_lost); nothing moves.
TEST(CheckpointStoreDamageProcess, ALostRecordOfTheNewestTurnCostsThatTurnOnly) {
  // The packs of the index group that the newest turn's hash places its
  // record in.
  const auto damage_with = [](std::function<void(const fs::path&)> damage) {
    return [=](const fs::path& project, const std::string& newest) {
      const fs::path packs = project / "repo" / ".vorn" / "immutable" / "index" / newest.substr(0, 2) / "pack";
      for (const auto& e : fs::directory_iterator(packs)) damage(e.path());
      return packs;
    };
  };
  std::vector<Row> rows = {
      {"packs of the newest turn's record truncated", nullptr, false, {}, damage_with(truncate_half)},
      {"packs of the newest turn's record deleted", nullptr, false, {}, damage_with([](const fs::path& f) {
         fs::remove(f);
       })},
      // The index files of that group gone: the head record still names the
      // turn, and so does the current-revision record, so the index lost it.
      {"index files of the newest turn's record deleted", nullptr, false, {}, delete_index_of},
  };
  // The newest turn's record alone in its group, so that the loss is its
  // alone: a fragment of an older turn's scene beside it would be lost too.
  for (Row& row : rows)
    row.layout = [](const fs::path& project, const std::vector<std::string>& turns) {
      return turns.size() == 3 && alone_in_its_group(project, turns.back());
    };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = run_row(row, /*restore_restorable=*/true);
    ASSERT_FALSE(o.damaged.empty());
    print(row.name, o.answers);
    EXPECT_TRUE(head_record_lost(o, o.scenes));
  }
}

// The index files that find the oldest turn's own record deleted: that
// turn alone is lost. The history lists the others, the restore of the lost
// one is refused, the next snapshot is taken, and the deep verify's verdict
// names the turn and the group's index file, before and after it; nothing
// moves aside.
TEST(CheckpointStoreDamageProcess, ALostRecordOfAnOlderTurnIsNamed) {
  Row row{"index files of the oldest turn's record deleted", nullptr, false, {}, {}, delete_index_of};
  // The oldest turn's record alone in its group, so that the loss is its
  // alone: neither another turn's record nor a fragment of a scene beside it.
  row.layout = [](const fs::path& project, const std::vector<std::string>& turns) {
    return turns.size() == 3 && alone_in_its_group(project, turns.front());
  };
  const Outcome o = run_row(row);
  ASSERT_FALSE(o.damaged.empty());
  const Answers& a = o.answers;
  print(row.name, a);
  ASSERT_EQ(a.history["ok"], true) << a.history;
  const auto ids = listed_ids(a.history["body"]);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), o.turns.front()), ids.end()) << a.history;
  EXPECT_NE(std::find(ids.begin(), ids.end(), o.turns.back()), ids.end()) << a.history;
  EXPECT_NE(std::find(ids.begin(), ids.end(), o.turns[1]), ids.end()) << a.history;
  EXPECT_EQ(a.restore["ok"], false) << a.restore;
  EXPECT_TRUE(turn_record_lost(a, o));
  const std::string detail =
      a.verify["body"]["detail"].is_string() ? a.verify["body"]["detail"].get<std::string>() : "";
  EXPECT_EQ(a.verify["body"]["unrecoverable"], false) << a.verify;
  EXPECT_NE(detail.find(o.damaged.string() + "/index_"), std::string::npos) << a.verify;
  EXPECT_EQ(a.next_snapshot["ok"], true) << a.next_snapshot;
  EXPECT_EQ(a.history_after["ok"], true) << a.history_after;
  EXPECT_EQ(listed_ids(a.history_after["body"]).size(), ids.size() + 1) << a.history_after;
}

// Each index file of the immutable store deleted in turn, over one store of
// three turns put back between deletions: the deep verify answers a
// verdict that names the deleted file's group, or, when the history itself
// cannot be listed, fails with a text that names it; a verify that finds
// nothing lost lists every turn. Never a file record told without its file.
TEST(CheckpointStoreDamageProcess, EachDeletedIndexFileIsNamed) {
  Yard yard;
  ASSERT_EQ(yard.turns.size(), 3u);
  const auto& home = yard.home;
  const auto& env = yard.env;
  const std::string& id = yard.id;
  const std::vector<std::string>& turns = yard.turns;
  const fs::path project = project_dir(home.path(), id);
  ASSERT_FALSE(project.empty());
  const fs::path data = home / "data";
  const fs::path pristine = home / "pristine";
  fs::copy(data, pristine, fs::copy_options::recursive);
  const fs::path index_root = project / "repo" / ".vorn" / "immutable" / "index";
  const auto index_files = files_where(index_root, [](const fs::path& p) {
    const std::string name = p.filename().string();
    return name.size() == 8 && name.starts_with("index_");
  });
  ASSERT_GT(index_files.size(), 8u);

  const json steps = json::array(
      {invocation("checkpoints_history", {{"projectId", id}}), invocation("checkpoints_verify", {{"projectId", id}})});
  int run = 0;
  for (const fs::path& file : index_files) {
    SCOPED_TRACE(file.string());
    fs::remove_all(data);
    fs::copy(pristine, data, fs::copy_options::recursive);
    fs::remove(file);
    const auto answered =
        test_support::run_probe(home, steps, env, {.timeout = 180s, .name = fmt::format("d{}", run++)});
    ASSERT_EQ(answered.process.exit_code, 0) << answered.diagnostics();
    auto a = answered.tagged();
    ASSERT_EQ(a.size(), steps.size()) << answered.diagnostics();
    const std::string group = file.parent_path().string() + "/";
    const json& verify = a[1];
    if (verify["ok"] == false) {
      EXPECT_NE(text_of(verify).find(group), std::string::npos) << verify;
      continue;
    }
    const json& verdict = verify["body"];
    EXPECT_EQ(verdict["unrecoverable"], false) << verify;
    if (verdict["ok"] == true) {
      EXPECT_TRUE(lists(a[0]["body"], turns)) << "nothing lost: " << a[0];
      continue;
    }
    const std::string detail = verdict["detail"].is_string() ? verdict["detail"].get<std::string>() : "";
    EXPECT_NE(detail.find(group), std::string::npos) << verify;
    EXPECT_EQ(detail.find("gives no content address"), std::string::npos) << verify;
    EXPECT_EQ(detail.find("fragment " + std::string(64, '0')), std::string::npos) << verify;
  }
}

// A damaged or missing index file of the immutable store, or one set aside,
// the largest or the one alone holding the newest turn's record: whatever the
// history answers, the verify moves nothing and never says unrecoverable; a
// set-aside index is not ok until it is put back, and is named.
TEST(CheckpointStoreDamageProcess, ADamagedIndexFileMovesNothingAside) {
  std::vector<Row> rows = {
      {"bucket truncated",
       [](const fs::path& p) {
         auto f = largest_bucket(p);
         truncate_half(f);
         return f;
       }},
      {"bucket bit-flipped",
       [](const fs::path& p) {
         auto f = largest_bucket(p);
         flip_middle(f);
         return f;
       }},
      {"bucket deleted",
       [](const fs::path& p) {
         auto f = largest_bucket(p);
         fs::remove(f);
         return f;
       }},
      {"bucket set aside",
       [](const fs::path& p) {
         auto f = largest_bucket(p);
         fs::rename(f, f.string() + ".corrupt");
         return fs::path(f.string() + ".corrupt");
       }},
      // Whether the largest index file holds the newest turn's record, on
      // which every restore stands, follows from random ids: this one always
      // does, and holds nothing else.
      {"bucket of the newest turn's record set aside",
       nullptr,
       false,
       {},
       [](const fs::path& p, const std::string& newest) {
         const fs::path f = p / "repo" / ".vorn" / "immutable" / "index" / newest.substr(0, 2) / "index_00";
         fs::rename(f, f.string() + ".corrupt");
         return fs::path(f.string() + ".corrupt");
       }},
  };
  rows.back().layout = [](const fs::path& project, const std::vector<std::string>& turns) {
    return turns.size() == 3 && alone_in_its_group(project, turns.back());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = run_row(row, /*restore_restorable=*/true);
    ASSERT_FALSE(o.damaged.empty());
    const Answers& a = o.answers;
    print(row.name, a);
    if (a.verify["ok"] == true) {
      EXPECT_EQ(a.verify["body"]["unrecoverable"], false) << a.verify;
    }
    // What the verify does not name as damaged restores, unless it says that
    // the newest checkpoint, on which every restore stands, blocks them all,
    // or that the history cannot be listed past a lost record: then each
    // restore names the damage.
    const std::string verdict = a.verify["ok"] == true && a.verify["body"]["detail"].is_string()
                                    ? a.verify["body"]["detail"].get<std::string>()
                                    : std::string();
    // "stands on it", or "on them" where the lost records are more than one.
    const bool unlisted = verdict.find(" and cannot be listed until it is repaired") != std::string::npos;
    const bool blocked =
        unlisted ||
        verdict.find("every restore and new checkpoint stands on it, going through only where") != std::string::npos;
    for (const auto& [turn, answer] : o.restores) {
      if (!blocked) {
        EXPECT_EQ(answer["ok"], true) << turn << ": " << answer;
        continue;
      }
      // A restore's own checkpoint of the working scene stores again what
      // the store lost of it, and the restore then goes through; otherwise
      // it is refused, naming the damage.
      if (answer["ok"] == true) {
        EXPECT_TRUE(answer["body"]["pre_restore"].is_object()) << turn << ": " << answer;
        continue;
      }
      // The damage is the newest checkpoint's content, or its own record,
      // which the index lost; or an index entry a flip changed (one the
      // listing or the restore's own checkpoint reads), which the answer
      // names with its file.
      EXPECT_TRUE(answer.dump().find("stored content damaged: ") != std::string::npos ||
                  answer.dump().find("The newest checkpoint " + o.turns.back() + " is damaged") != std::string::npos ||
                  (unlisted && answer.dump().find("cannot be listed until it is repaired") != std::string::npos) ||
                  (answer.dump().find("(the index entry of ") != std::string::npos &&
                   answer.dump().find(o.damaged.string()) != std::string::npos))
          << turn << ": " << answer;
    }
    // A verify that finds damage names the damaged file, or for a changed
    // entry the file of its group that the entry now points into, or says
    // that a file record is gone; never a file of a group the damage did
    // not touch.
    if (a.verify["ok"] == true && a.verify["body"]["ok"] == false) {
      const std::string detail = a.verify["body"]["detail"];
      EXPECT_TRUE(detail.find(o.damaged.parent_path().string() + "/") != std::string::npos ||
                  detail.find("its file record is not in the store") != std::string::npos)
          << a.verify;
      EXPECT_EQ(detail.find("fragment " + std::string(64, '0')), std::string::npos) << a.verify;
    }
    // The largest index file may hold the store's own records, which the
    // listing needs: then the verify fails as the listing does.
    if (a.verify["ok"] == false) {
      EXPECT_EQ(text_of(a.verify), text_of(a.history));
    }
    if (row.name.ends_with("set aside") && a.verify["ok"] == true) {
      EXPECT_EQ(a.verify["body"]["ok"], false) << a.verify;
      EXPECT_NE(a.verify["body"]["detail"].get<std::string>().find(o.damaged.string()), std::string::npos) << a.verify;
    }
  }
}

// Failures that are not damage to the stored content: a refused rule file
// fails every command with the file and the reason and moves nothing.
TEST(CheckpointStoreDamageProcess, OtherStoreFailuresAreToldWithTheirFile) {
  const std::vector<Row> rows = {
      {"rule file in UTF-32",
       [](const fs::path& p) {
         std::ofstream(p / "repo" / ".vornignore", std::ios::binary) << std::string("\xFF\xFE\0\0*\0\0\0", 8);
         return p / "repo" / ".vornignore";
       }},
  };
  const std::vector<std::string> reasons = {".vornignore: UTF-32 is not a supported encoding"};
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    const Outcome o = run_row(row);
    const Answers& a = o.answers;
    if (!reasons[r].empty()) {
      for (const json* answer :
           {&a.history, &a.verify, &a.restore, &a.next_snapshot, &a.history_after, &a.verify_again}) {
        EXPECT_EQ((*answer)["ok"], false) << *answer;
        ASSERT_TRUE((*answer)["body"].is_string()) << *answer;
        EXPECT_NE((*answer)["body"].get<std::string>().find(o.damaged.string()), std::string::npos) << *answer;
        EXPECT_NE((*answer)["body"].get<std::string>().find(reasons[r]), std::string::npos) << *answer;
      }
    }
  }
}

// Small records that the store or the request can give back, damaged: the
// project record truncated, the store's identity and its info record with a
// changed bit. The first command that cannot read the store over it (the
// history) writes the record again, as the snapshot would, logs that, and
// goes on over the whole history, which nothing sets aside; the verify after
// it names what was written. A project record written again
// holds no retention, and the damaged copy is kept beside it.
TEST(CheckpointStoreDamageProcess, ARecordTheStoreCanGiveBackIsWrittenAgainAndTheHistoryStays) {
  // When the project record written again was written, as it says.
  static std::string held_since;
  struct Case {
    Row row;
    bool refuses_reading;  // the history cannot read the store over it, so it writes the record again
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{"project file truncated",
        [](const fs::path& p) {
          truncate_half(p / "project.json");
          return p / "project.json";
        },
        false,
        [](const fs::path& p) {
          EXPECT_TRUE(fs::is_regular_file(p / "project.json.damaged")) << "the damaged copy is kept";
          const json meta = json::parse(read_bytes(p / "project.json"));
          EXPECT_TRUE(meta["retention_keep"].is_null()) << meta;
          // Four turns, within the default retention, do not end the hold.
          EXPECT_TRUE(meta.contains("recovered_at")) << meta;
          held_since = meta.value("recovered_at", "");
          EXPECT_TRUE(meta["blend_path"].get<std::string>().ends_with("yard.blend")) << meta;
        }},
       false,
       "written again from the scene path and the store"},
      {{"identity bytes changed",
        [](const fs::path& p) {
          flip_middle(p / "repo" / ".vorn" / "id");
          return p / "repo" / ".vorn" / "id";
        },
        false,
        [](const fs::path& p) {
          const fs::path id = p / "repo" / ".vorn" / "id";
          EXPECT_TRUE(fs::is_regular_file(id.string() + ".damaged")) << "the damaged copy is kept";
          EXPECT_EQ(fs::file_size(id), 16u);
          EXPECT_NE(read_bytes(id), read_bytes(id.string() + ".damaged"));
        }},
       true,
       "it was written again with the id the store records for this project"},
      {{"identity emptied",
        [](const fs::path& p) {
          fs::resize_file(p / "repo" / ".vorn" / "id", 0);
          return p / "repo" / ".vorn" / "id";
        },
        false,
        [](const fs::path& p) {
          const fs::path id = p / "repo" / ".vorn" / "id";
          EXPECT_EQ(fs::file_size(id.string() + ".damaged"), 0u) << "the damaged copy is kept";
          EXPECT_EQ(fs::file_size(id), 16u);
        }},
       true,
       "it was written again with the id the store records for this project"},
      {{"identity halved",
        [](const fs::path& p) {
          truncate_half(p / "repo" / ".vorn" / "id");
          return p / "repo" / ".vorn" / "id";
        },
        false,
        [](const fs::path& p) {
          const fs::path id = p / "repo" / ".vorn" / "id";
          EXPECT_EQ(fs::file_size(id.string() + ".damaged"), 8u) << "the damaged copy is kept";
          EXPECT_EQ(read_bytes(id).substr(0, 8), read_bytes(id.string() + ".damaged"));
        }},
       true,
       "it was written again with the id the store records for this project"},
      {{"bad line in the store's config",
        [](const fs::path& p) {
          std::ofstream(p / "repo" / ".vorn" / "config.toml", std::ios::app) << "\nthis is = = not toml\n";
          return p / "repo" / ".vorn" / "config.toml";
        },
        false,
        [](const fs::path& p) {
          const fs::path config = p / "repo" / ".vorn" / "config.toml";
          EXPECT_NE(read_bytes(config.string() + ".damaged").find("this is = = not toml"), std::string::npos)
              << "the damaged copy is kept";
          EXPECT_EQ(read_bytes(config).find("not toml"), std::string::npos);
          EXPECT_NE(read_bytes(config).find("[store]"), std::string::npos);
        }},
       true,
       "was written again as the store is made"},
      {{"store info record bit-flipped",
        [](const fs::path& p) {
          const fs::path info = p / "repo" / ".vorn" / "immutable" / "info";
          std::string bytes = read_bytes(info);
          bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
          std::ofstream(info, std::ios::binary | std::ios::trunc) << bytes;
          return info;
        },
        false,
        [](const fs::path& p) {
          const fs::path info = p / "repo" / ".vorn" / "immutable" / "info";
          EXPECT_TRUE(fs::is_regular_file(info.string() + ".damaged")) << "the damaged copy is kept";
          EXPECT_EQ(read_bytes(info), std::string("IS_I\0\0\0\0\xff\xff\xff\xff", 12));
        }},
       false,
       "was damaged and was written again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    const Outcome o = run_row(c.row);
    const Answers& a = o.answers;
    print(c.row.name, a);
    if (c.refuses_reading) {
      ASSERT_EQ(a.history["ok"], true) << a.history;
      EXPECT_TRUE(lists(a.history["body"], o.turns)) << a.history;
      ASSERT_EQ(a.verify["ok"], true) << a.verify;
      EXPECT_EQ(a.verify["body"]["healed"], true) << a.verify;
      const json& detail = a.verify["body"]["detail"];
      const std::string said = detail.is_string() ? detail.get<std::string>() : std::string();
      EXPECT_NE(said.find(o.damaged.string()), std::string::npos) << a.verify;
      EXPECT_NE(said.find(c.logged), std::string::npos) << a.verify;
      EXPECT_EQ(a.restore["ok"], true) << a.restore;
    }
    if (a.restore["ok"] == false) {
      EXPECT_NE(text_of(a.restore).find(o.damaged.string()), std::string::npos) << a.restore;
    }
    ASSERT_EQ(a.next_snapshot["ok"], true) << a.next_snapshot << o.diagnostics;
    ASSERT_TRUE(a.next_snapshot["body"].contains("checkpoint")) << a.next_snapshot;
    EXPECT_NE(o.diagnostics.find(c.logged), std::string::npos) << o.diagnostics;
    EXPECT_NE(o.diagnostics.find(o.damaged.string()), std::string::npos) << o.diagnostics;
    ASSERT_EQ(a.history_after["ok"], true) << a.history_after;
    std::vector<std::string> kept = o.turns;
    kept.push_back(a.next_snapshot["body"]["checkpoint"]["id"]);
    EXPECT_TRUE(lists(a.history_after["body"], kept)) << a.history_after;
    // A project record written again holds no retention until one is set,
    // which every verify tells.
    const json whole =
        c.row.name == "project file truncated"
            ? json{{"detail", (o.project / "project.json").string() + " was written again on " + held_since +
                                  " after it was found damaged, and the retention chosen "
                                  "for it was lost with it: no checkpoint is pruned "
                                  "until a retention is set"},
                   {"healed", false},
                   {"ok", true},
                   {"unrecoverable", false}}
            : json{{"detail", nullptr}, {"healed", false}, {"ok", true}, {"unrecoverable", false}};
    EXPECT_EQ(a.verify_again["body"], whole) << a.verify_again;
    EXPECT_TRUE(o.set_aside.empty()) << o.diagnostics;
  }
}

// The record of the checkpoints a prune hid, damaged: it is set aside as
// obliterated.json.damaged and written again from the store, naming every
// checkpoint whose scene the store no longer holds whole; the verify and the
// log name it, and the history goes on. Three turns, none pruned: the record
// written again hides nothing.
TEST(CheckpointStoreDamageProcess, ADamagedPruneRecordIsRebuiltFromTheStore) {
  const Row row{"obliterated record truncated",
                [](const fs::path& p) {
                  std::ofstream(p / "obliterated.json", std::ios::binary | std::ios::trunc) << "[\"";
                  return p / "obliterated.json";
                },
                false,
                [](const fs::path& p) {
                  EXPECT_EQ(read_bytes(p / "obliterated.json.damaged"), "[\"") << "the damaged copy is kept";
                  EXPECT_EQ(json::parse(read_bytes(p / "obliterated.json")), json::array());
                }};
  const Outcome o = run_row(row);
  const Answers& a = o.answers;
  print(row.name, a);
  ASSERT_EQ(a.history["ok"], true) << a.history;
  // Newest first, as the history lists them.
  EXPECT_EQ(listed_ids(a.history["body"]), std::vector<std::string>(o.turns.rbegin(), o.turns.rend())) << a.history;
  ASSERT_EQ(a.verify["ok"], true) << a.verify;
  EXPECT_EQ(a.verify["body"]["ok"], true) << a.verify;
  const std::string detail =
      a.verify["body"]["detail"].is_string() ? a.verify["body"]["detail"].get<std::string>() : "";
  // The history, the first to read it, wrote it again; the verify's own
  // read finds it whole.
  EXPECT_EQ(detail.find("obliterated.json"), std::string::npos) << a.verify;
  EXPECT_NE(o.diagnostics.find(o.damaged.string() + " was damaged"), std::string::npos) << o.diagnostics;
  EXPECT_NE(o.diagnostics.find(o.damaged.string() + ".damaged"), std::string::npos) << o.diagnostics;
  EXPECT_EQ(a.restore["ok"], true) << a.restore;
  ASSERT_EQ(a.next_snapshot["ok"], true) << a.next_snapshot;
  EXPECT_TRUE(lists(a.history_after["body"], o.turns)) << a.history_after;
  EXPECT_TRUE(o.set_aside.empty()) << o.diagnostics;
}

// Turns pruned at a retention of 2, the retention then raised to 10, and the
// record of what was pruned damaged (each way a file is damaged): the record
// written again hides exactly the pruned turns, whose content is gone, though
// the retention would now keep them; the verify names the file when it is the
// first to read it; every listed turn restores.
TEST(CheckpointStoreDamageProcess, ARebuiltPruneRecordListsNoPrunedCheckpoint) {
  struct Damaged {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Damaged> damages = {
      {"truncated", [](const fs::path& f) { truncate_half(f); }},
      {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"byte flipped", {}},
  };
  for (const Damaged& d : damages) {
    SCOPED_TRACE(d.name);
    Yard yard;  // three turns
    json more = json::array({invocation("checkpoints_set_retention", {{"projectId", yard.id}, {"keep", 2}})});
    for (int i = 1; i <= 3; ++i) {
      more.push_back(edit(fmt::format("path = {}", i)));
      more.push_back(snapshot(fmt::format("path {}", i)));
    }
    more.push_back(invocation("checkpoints_set_retention", {{"projectId", yard.id}, {"keep", 10}}));
    more.push_back(invocation("checkpoints_history", {{"projectId", yard.id}}));
    const auto pruning = test_support::run_probe(yard.home, more, yard.env, {.timeout = 180s, .name = "prune"});
    ASSERT_EQ(pruning.process.exit_code, 0) << pruning.diagnostics();
    auto tagged = pruning.tagged();
    const std::vector<std::string> kept = listed_ids(tagged[static_cast<int>(more.size() - 1)]["body"]);
    ASSERT_EQ(kept.size(), 2u) << tagged[static_cast<int>(more.size() - 1)];
    const fs::path project = project_dir(yard.home.path(), yard.id);
    const fs::path record = project / "obliterated.json";
    const json hidden = json::parse(read_bytes(record));
    ASSERT_EQ(hidden.size(), 4u) << hidden;
    // Written as "[\n  \"<id>\",...": a flip in the middle lands in an id's
    // quotes or digits; one that leaves it an array of other texts is no
    // damage this test shows, so the quote after the first id is hit.
    if (d.name == "byte flipped") {
      std::string bytes = read_bytes(record);
      const auto quote = bytes.find('"', bytes.find('"') + 1);
      bytes[quote] = static_cast<char>(bytes[quote] ^ 0x5a);
      std::ofstream(record, std::ios::binary | std::ios::trunc) << bytes;
    } else {
      d.damage(record);
    }

    json second = json::array({invocation("checkpoints_verify", {{"projectId", yard.id}}),
                               invocation("checkpoints_history", {{"projectId", yard.id}})});
    for (const auto& cid : kept)
      second.push_back(invocation("checkpoints_restore", {{"projectId", yard.id}, {"checkpointId", cid}}));
    const auto later = test_support::run_probe(yard.home, second, yard.env, {.timeout = 180s, .name = "second"});
    ASSERT_EQ(later.process.exit_code, 0) << later.diagnostics();
    auto answers = later.tagged();
    ASSERT_EQ(answers[0]["ok"], true) << answers[0];
    EXPECT_EQ(answers[0]["body"]["ok"], true) << answers[0];
    EXPECT_EQ(answers[0]["body"]["healed"], true) << answers[0];
    const std::string detail =
        answers[0]["body"]["detail"].is_string() ? answers[0]["body"]["detail"].get<std::string>() : "";
    EXPECT_NE(detail.find(record.string() + " was damaged"), std::string::npos) << answers[0];
    const std::string logged = later.answers_text + later.process.err + later.process.out;
    EXPECT_NE(logged.find(record.string() + ".damaged"), std::string::npos) << logged;
    ASSERT_EQ(answers[1]["ok"], true) << answers[1];
    EXPECT_EQ(listed_ids(answers[1]["body"]), kept) << "no pruned checkpoint is listed: " << answers[1];
    EXPECT_EQ(json::parse(read_bytes(record)), hidden) << "the store's own account of what is gone";
    for (std::size_t i = 0; i < kept.size(); ++i)
      EXPECT_EQ(answers[static_cast<int>(2 + i)]["ok"], true) << answers[static_cast<int>(2 + i)];
  }
}

// A project record written again loses the retention chosen for it. A
// prune that finds no more turns than the default retention keeps does not
// end the hold: the retention the user chose may have kept more. The verify
// and every turn of the history say so after it, until a retention is set.
TEST(CheckpointStoreDamageProcess, ThePruneHoldStaysWithinTheDefaultRetention) {
  std::string since;
  const Row row{"project file truncated",
                [](const fs::path& p) {
                  truncate_half(p / "project.json");
                  return p / "project.json";
                },
                false,
                [&since](const fs::path& p) {
                  EXPECT_TRUE(fs::is_regular_file(p / "project.json.damaged"));
                  const json meta = json::parse(read_bytes(p / "project.json"));
                  EXPECT_TRUE(meta["retention_keep"].is_null()) << meta;
                  EXPECT_TRUE(meta["recovered_at"].is_string()) << "the hold stays: " << meta;
                  since = meta.value("recovered_at", "");
                }};
  const Outcome o = run_row(row);
  ASSERT_EQ(o.answers.next_snapshot["ok"], true) << o.answers.next_snapshot;
  ASSERT_FALSE(since.empty());
  ASSERT_EQ(o.answers.verify_again["ok"], true) << o.answers.verify_again;
  EXPECT_NE(
      o.answers.verify_again.dump().find((o.project / "project.json").string() + " was written again on " + since +
                                         " after it was found damaged, and the retention chosen for "
                                         "it was lost with it: no checkpoint is pruned until a retention is "
                                         "set"),
      std::string::npos)
      << o.answers.verify_again;
  ASSERT_EQ(o.answers.history_after["ok"], true) << o.answers.history_after;
  std::size_t turns = 0;
  for (const auto& entry : o.answers.history_after["body"]) {
    if (entry.value("kind", "") != "turn") continue;
    ++turns;
    EXPECT_EQ(entry.value("retention_lost", ""), since) << entry;
  }
  EXPECT_EQ(turns, 4u) << o.answers.history_after;
  EXPECT_EQ(o.diagnostics.find("which now applies"), std::string::npos) << o.diagnostics;
}

// The current-revision record's file made unreadable as records (emptied,
// zeroed, garbled), with and without a copy an earlier run set aside beside
// it: the file is set aside under a name of its own, and the project goes on
// as when the file is missing. The verify answers its verdict naming the
// file, the restore writes the record again on the branch head, the snapshot
// goes on, and so does every command of the next run.
TEST(CheckpointStoreDamageProcess, ARecordFileThatDoesNotReadAsRecordsIsSetAsideAndTheProjectGoesOn) {
  struct Damaged {
    std::string name;
    std::function<std::string(std::size_t size)> bytes;
  };
  const std::vector<Damaged> damages = {
      {"emptied", [](std::size_t) { return std::string(); }},
      {"zeroed", [](std::size_t size) { return std::string(size, '\0'); }},
      // A first word above every store version, and a count the size does not hold.
      {"garbled",
       [](std::size_t size) {
         std::string out(size, '\0');
         for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(0xb7 ^ (i * 37));
         return out;
       }},
  };
  for (const Damaged& d : damages) {
    for (const bool earlier : {false, true}) {
      const std::string name = d.name + (earlier ? ", beside an earlier set-aside copy" : "");
      SCOPED_TRACE(name);
      fs::path file;
      bool alone = false;
      std::size_t size = 0;
      const std::string earlier_bytes = "an earlier run's copy";
      Row row{name, [&](const fs::path& project) {
                const fs::path dot = project / "repo" / ".vorn";
                file = vorn_revision::store::record_files::current_record_file(dot).value_or(fs::path());
                EXPECT_TRUE(fs::is_regular_file(file)) << file;
                alone = vorn_revision::store::record_files::current_record_alone(dot);
                size = fs::file_size(file);
                if (earlier) std::ofstream(file.string() + ".corrupt", std::ios::binary) << earlier_bytes;
                std::ofstream(file, std::ios::binary | std::ios::trunc) << d.bytes(size);
                return file;
              }};
      // The next run, in which nothing refuses for the set-aside copies.
      const auto aside_of = [&] { return fs::path(file.string() + (earlier ? ".corrupt.1" : ".corrupt")); };
      json next;
      std::map<int, json> later;
      row.then = [&](const Yard& yard, const Outcome& o) {
        // Set aside as it was, beside the earlier copy, which stays as it was.
        const fs::path aside = aside_of();
        EXPECT_EQ(read_bytes(aside), d.bytes(size));
        if (earlier) {
          EXPECT_EQ(read_bytes(file.string() + ".corrupt"), earlier_bytes);
        }
        next = json::array({
            invocation("checkpoints_history", {{"projectId", yard.id}}),                                // 0
            invocation("checkpoints_verify", {{"projectId", yard.id}}),                                 // 1
            invocation("checkpoints_restore", {{"projectId", yard.id}, {"checkpointId", o.turns[1]}}),  // 2
            edit("gate = 1"),                                                                           // 3
            snapshot("gate"),                                                                           // 4
            invocation("checkpoints_history", {{"projectId", yard.id}}),                                // 5
        });
        const auto run = test_support::run_probe(yard.home, next, yard.env, {.timeout = 180s, .name = "next"});
        EXPECT_EQ(run.process.exit_code, 0) << run.diagnostics();
        EXPECT_FALSE(run.process.timed_out);
        EXPECT_EQ(run.process.term_signal, 0);
        for (const auto& [i, answer] : run.tagged()) later[i] = answer;
        EXPECT_TRUE(fs::exists(aside)) << "the set-aside copy is kept for the user";
      };
      const Outcome o = run_row(row);
      const Answers& a = o.answers;
      print(name, a);
      // The verify tells the damage as its verdict, never as an error, but
      // where the file also held a record every listing needs: then it fails
      // as the history does, naming the file.
      EXPECT_NE(a.verify.dump().find(file.string()), std::string::npos) << a.verify;
      if (alone || a.verify["ok"] == true) {
        ASSERT_EQ(a.verify["ok"], true) << a.verify << o.diagnostics;
        EXPECT_EQ(a.verify["body"]["ok"], false) << a.verify;
        EXPECT_EQ(a.verify["body"]["unrecoverable"], false) << a.verify;
      }
      if (alone) {
        EXPECT_NE(a.verify.dump().find("current-revision record in " + file.string() + " is missing"),
                  std::string::npos)
            << a.verify;
        ASSERT_EQ(a.history["ok"], true) << a.history;
        EXPECT_TRUE(lists(a.history["body"], o.turns)) << a.history;
        EXPECT_EQ(a.restore["ok"], true) << a.restore;
        ASSERT_EQ(a.next_snapshot["ok"], true) << a.next_snapshot;
        EXPECT_NE(o.diagnostics.find("current-revision record in " + file.string() + " of "), std::string::npos)
            << o.diagnostics;
        EXPECT_NE(o.diagnostics.find("was set aside as " + aside_of().string() + "; written again on the branch head"),
                  std::string::npos)
            << o.diagnostics;
        std::vector<std::string> kept = o.turns;
        kept.push_back(a.next_snapshot["body"]["checkpoint"]["id"]);
        EXPECT_TRUE(lists(a.history_after["body"], kept)) << a.history_after;
        EXPECT_EQ(a.verify_again["body"]["ok"], true) << a.verify_again;
      }

      // The next run answers every command, whatever the first one did.
      ASSERT_EQ(later.size(), next.size());
      for (int i : {0, 2, 4, 5}) {
        if (!alone && later[i]["ok"] == false) {
          // A file that held more than the one record: what it held is told
          // lost, as when the file is deleted, and the bucket is not refused.
          EXPECT_NE(text_of(later[i]).find(file.string()), std::string::npos) << later[i];
          EXPECT_EQ(text_of(later[i]).find("because it was corrupt"), std::string::npos) << later[i];
          continue;
        }
        EXPECT_EQ(later[i]["ok"], true) << i << ": " << later[i];
      }
      if (alone) {
        ASSERT_EQ(later[1]["ok"], true) << later[1];
        EXPECT_EQ(later[1]["body"]["ok"], true) << later[1];
        EXPECT_TRUE(lists(later[5]["body"], o.turns)) << later[5];
      }
    }
  }
}

// After prunes and restores, when the working copy stands on another
// checkpoint than the branch head, each index file of the immutable store
// damaged in turn: the history and the deep verify name the damaged file's
// group, never a record of the mutable store, which is intact.
// The survey is told in parts, each a test of its own over a store of its
// own: part `part` of `parts` damages the index files whose path below the
// index folder sums, byte by byte, to `part` modulo `parts`, so that the parts
// together damage every index file a store can have.
void each_damaged_index_file_of_a_pruned_and_restored_store_is_named(const std::string& how,
                                                                     const std::function<void(const fs::path&)>& damage,
                                                                     int part, int parts) {
  Yard yard;
  ASSERT_EQ(yard.turns.size(), 3u);
  const auto& home = yard.home;
  const std::string& id = yard.id;
  json more = json::array({invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", 3}})});
  for (int i = 1; i <= 3; ++i) {
    more.push_back(edit(fmt::format("mill = {}", i)));
    more.push_back(test_support::probe_steps::saving(snapshot(fmt::format("mill {}", i)), fmt::format("c{}", i),
                                                     "/checkpoint/id"));
  }
  const int first_restore = static_cast<int>(more.size());
  // Restores over a changed scene, each keeping a pre-restore, between the
  // two oldest kept turns.
  for (int i = 0; i < 4; ++i) {
    more.push_back(edit(fmt::format("ruin = {}", i)));
    more.push_back(
        invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", fmt::format("$c{}", 1 + i % 2)}}));
  }
  more.push_back(invocation("checkpoints_history", {{"projectId", id}}));
  const auto pruning = test_support::run_probe(home, more, yard.env, {.timeout = 180s, .name = "prune"});
  ASSERT_EQ(pruning.process.exit_code, 0) << pruning.diagnostics();
  auto tagged = pruning.tagged();
  for (int i = first_restore + 1; i < static_cast<int>(more.size()) - 1; i += 2)
    EXPECT_EQ(tagged[i]["ok"], true) << tagged[i];
  const json listed = tagged[static_cast<int>(more.size()) - 1];
  ASSERT_EQ(listed["ok"], true) << listed;
  const std::vector<std::string> kept = listed_ids(listed["body"]);
  const fs::path project = project_dir(home.path(), id);
  ASSERT_FALSE(project.empty());
  // The three first turns were pruned.
  EXPECT_EQ(json::parse(read_bytes(project / "obliterated.json")).size(), 3u);
  const fs::path data = home / "data";
  const fs::path pristine = home / "pristine";
  fs::copy(data, pristine, fs::copy_options::recursive);
  const auto index_files = files_where(project / "repo" / ".vorn" / "immutable" / "index", [](const fs::path& p) {
    const std::string name = p.filename().string();
    return name.size() == 8 && name.starts_with("index_");
  });
  ASSERT_GT(index_files.size(), 8u);

  const json steps = json::array(
      {invocation("checkpoints_history", {{"projectId", id}}), invocation("checkpoints_verify", {{"projectId", id}})});
  const std::string mutable_index = (project / "repo" / ".vorn" / "mutable" / "index").string();
  const fs::path index_root = project / "repo" / ".vorn" / "immutable" / "index";
  const auto in_part = [&](const fs::path& file) {
    unsigned sum = 0;
    for (const unsigned char c : fs::relative(file, index_root).string()) sum += c;
    return static_cast<int>(sum % static_cast<unsigned>(parts)) == part;
  };
  int run = 0;
  {
    for (const fs::path& file : index_files) {
      if (!in_part(file)) continue;
      SCOPED_TRACE(how + " " + file.string());
      fs::remove_all(data);
      fs::copy(pristine, data, fs::copy_options::recursive);
      damage(file);
      const auto answered =
          test_support::run_probe(home, steps, yard.env, {.timeout = 180s, .name = fmt::format("d{}", run++)});
      ASSERT_EQ(answered.process.exit_code, 0) << answered.diagnostics();
      auto a = answered.tagged();
      ASSERT_EQ(a.size(), steps.size()) << answered.diagnostics();
      const std::string group = file.parent_path().string() + "/";
      for (const json& answer : {a[0], a[1]})
        EXPECT_EQ(answer.dump().find(mutable_index), std::string::npos) << "an intact record is named: " << answer;
      if (a[0]["ok"] == false) {
        EXPECT_NE(text_of(a[0]).find(group), std::string::npos) << a[0];
      }
      const json& verify = a[1];
      if (verify["ok"] == false) {
        EXPECT_NE(text_of(verify).find(group), std::string::npos) << verify;
        continue;
      }
      const json& verdict = verify["body"];
      EXPECT_EQ(verdict["unrecoverable"], false) << verify;
      if (verdict["ok"] == true) {
        EXPECT_TRUE(lists(a[0]["body"], kept)) << "nothing lost: " << a[0];
        continue;
      }
      const std::string detail = verdict["detail"].is_string() ? verdict["detail"].get<std::string>() : "";
      EXPECT_NE(detail.find(group), std::string::npos) << verify;
    }
  }
}

// A user's scene of a few MiB, edited at random places (bytes rewritten, a
// run inserted or cut) so that each snapshot writes several fragments, and
// kept over eight turns; then packs of the store whose bytes are wrong in
// place (a region zero-filled or garbled, the size kept). A restore and two
// snapshots through the program follow: each snapshot commits and is listed
// above every other checkpoint with the next turn's number, every listed
// checkpoint restores its recorded bytes through the program's own restore
// or is named by the verify, and the verify names a damaged pack.
struct EditedYard {
  EditedYard() {
    EXPECT_TRUE(holder.taken());
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 793;
    ext = std::make_unique<fakes::FakeBlenderExtension>(options);
    std::string scene(3 << 20, '\0');
    for (auto& c : scene) c = static_cast<char>(random());
    ext->set_scene(scene);
    env = test_support::extension_probe_env(home, ext->port());
  }

  // The fake's hooks write this object's members from its own threads: they
  // are joined before any member goes.
  ~EditedYard() { ext.reset(); }

  // One edit at random places, then the code the step appends: what the
  // next snapshot keeps.
  json edited(const std::string& code) {
    ext->before_answering("execute_code", [this] {
      std::string s = ext->scene();
      for (int spot = 0; spot < 3; ++spot) {
        const std::size_t at = random() % (s.size() - 256);
        for (std::size_t i = 0; i < 64; ++i) s[at + i] = static_cast<char>(random());
      }
      const std::size_t cut = random() % (s.size() - 4096);
      if (random() % 2 == 0) {
        s.erase(cut, 1 + random() % 3000);
      } else {
        std::string run(1 + random() % 3000, '\0');
        for (auto& c : run) c = static_cast<char>(random());
        s.insert(cut, run);
      }
      ext->set_scene(s);
    });
    return edit(code);
  }

  // Turns kept in one run, each with its scene.
  void keep(int count, const std::string& name) {
    json steps = json::array();
    for (int i = 0; i < count; ++i) {
      steps.push_back(edited(fmt::format("{} = {}", name, i)));
      steps.push_back(snapshot(fmt::format("{} {}", name, i)));
      ext->before_answering("capture_checkpoint", [this] { captured.push_back(ext->scene()); });
    }
    const auto kept = test_support::run_probe(home, steps, env, {.timeout = 300s, .name = name});
    EXPECT_EQ(kept.process.exit_code, 0) << kept.diagnostics();
    auto tagged = kept.tagged();
    for (int i = 0; i < count; ++i) {
      const json& answer = tagged[2 * i + 1];
      EXPECT_EQ(answer["ok"], true) << answer << kept.diagnostics();
      if (answer["ok"] != true || captured.empty()) continue;
      const std::string id = answer["body"]["checkpoint"].value("id", std::string());
      scenes[id] = captured.front();
      order.push_back(id);
      captured.erase(captured.begin());
    }
    captured.clear();
  }

  uint32_t random() { return static_cast<uint32_t>(rng()); }

  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  fs::path blend = home / "scenes" / "edited.blend";
  std::unique_ptr<fakes::FakeBlenderExtension> ext;
  std::string id = project_id_of(blend.string());
  std::map<std::string, std::string> env;
  std::mt19937_64 rng{20260104};
  std::vector<std::string> captured;
  std::map<std::string, std::string> scenes;  // each turn's scene
  std::vector<std::string> order;             // oldest first
};

std::vector<fs::path> packs_of(const fs::path& project) {
  return files_where(project / "repo" / ".vorn", [](const fs::path& p) {
    return p.parent_path().filename() == "pack" && p.string().find("/immutable/") != std::string::npos;
  });
}

TEST(CheckpointStoreDamageProcess, APackWhoseBytesAreWrongInPlaceLeavesTheNextSnapshotsAndRestores) {
  struct Case {
    std::string name;
    std::function<void(std::string& bytes, std::mt19937_64& rng)> damage;
  };
  const std::vector<Case> cases = {
      {"zero-filled in a region",
       [](std::string& b, std::mt19937_64&) {
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(b.size() / 4),
                   b.begin() + static_cast<std::ptrdiff_t>(b.size() * 3 / 4), '\0');
       }},
      {"garbled in place",
       [](std::string& b, std::mt19937_64& rng) {
         for (std::size_t i = b.size() / 8; i < b.size(); ++i) b[i] = static_cast<char>(rng());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditedYard yard;
    yard.keep(8, "turn");
    ASSERT_EQ(yard.order.size(), 8u);
    const fs::path project = project_dir(yard.home.path(), yard.id);
    // Every pack of the store (directory nodes, trees, the scenes'
    // fragments) but those of the groups that hold a turn's own record.
    std::vector<fs::path> damaged;
    for (const fs::path& pack : packs_of(project)) {
      const std::string group = pack.parent_path().parent_path().filename().string();
      if (std::any_of(yard.order.begin(), yard.order.end(),
                      [&](const std::string& turn) { return turn.substr(0, 2) == group; }))
        continue;
      std::string bytes = read_bytes(pack);
      c.damage(bytes, yard.rng);
      std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
      damaged.push_back(pack);
    }
    ASSERT_FALSE(damaged.empty());
    const std::string id = yard.id;
    const std::string target = yard.order[2];
    const json second = json::array({
        invocation("checkpoints_history", {{"projectId", id}}),                            // 0
        invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", target}}),  // 1
        yard.edited("fence = 1"),                                                          // 2
        snapshot("fence"),                                                                 // 3
        yard.edited("gate = 1"),                                                           // 4
        snapshot("gate"),                                                                  // 5
        invocation("checkpoints_history", {{"projectId", id}}),                            // 6
        invocation("checkpoints_verify", {{"projectId", id}}),                             // 7
    });
    // The restore's capture, then the two snapshots'.
    yard.ext->before_answering("capture_checkpoint", [] {});
    for (int i = 0; i < 2; ++i)
      yard.ext->before_answering("capture_checkpoint", [&yard] { yard.captured.push_back(yard.ext->scene()); });
    const auto later = test_support::run_probe(yard.home, second, yard.env, {.timeout = 300s, .name = "second"});
    ASSERT_EQ(later.process.exit_code, 0) << later.diagnostics();
    auto a = later.tagged();
    std::cout << c.name << "\n restore " << a[1].dump().substr(0, 800) << "\n fence " << a[3].dump().substr(0, 800)
              << "\n gate " << a[5].dump().substr(0, 800) << "\n verify " << a[7].dump().substr(0, 2000) << "\n";
    ASSERT_TRUE(a[0]["ok"] == true) << a[0];
    const auto before = listed_ids(a[0]["body"]);
    std::vector<std::string> fresh;
    for (int step : {3, 5}) {
      ASSERT_EQ(a[step]["ok"], true) << a[step] << later.diagnostics();
      const std::string made = a[step]["body"]["checkpoint"].value("id", std::string());
      ASSERT_FALSE(made.empty()) << a[step];
      EXPECT_NE(a[step]["body"].value("deduped", false), true) << a[step];
      fresh.push_back(made);
    }
    ASSERT_EQ(yard.captured.size(), 2u);
    yard.scenes[fresh[0]] = yard.captured[0];
    yard.scenes[fresh[1]] = yard.captured[1];
    // Listed newest first, above every checkpoint listed before.
    ASSERT_EQ(a[6]["ok"], true) << a[6];
    const auto after = listed_ids(a[6]["body"]);
    ASSERT_GE(after.size(), 2u) << a[6];
    EXPECT_EQ(after[0], fresh[1]) << a[6];
    EXPECT_EQ(after[1], fresh[0]) << a[6];
    for (const auto& was : before)
      EXPECT_NE(std::find(after.begin(), after.end(), was), after.end()) << was << " is no longer listed: " << a[6];
    ASSERT_EQ(a[7]["ok"], true) << a[7];
    const json& verdict = a[7]["body"];
    const std::string detail = verdict["detail"].is_string() ? verdict["detail"].get<std::string>() : "";
    // Each listed checkpoint through the program's own restore, one run each,
    // so that each restored scene is read from the user's file.
    std::size_t lost = 0;
    for (const auto& listed : after) {
      SCOPED_TRACE(listed);
      yard.ext->before_answering("capture_checkpoint", [] {});
      const json third =
          json::array({invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", listed}})});
      const auto restored = test_support::run_probe(yard.home, third, yard.env, {.timeout = 300s, .name = "third"});
      ASSERT_EQ(restored.process.exit_code, 0) << restored.diagnostics();
      auto r = restored.tagged();
      const bool whole =
          r[0]["ok"] == true && yard.scenes.count(listed) && read_bytes(yard.blend) == yard.scenes[listed];
      if (whole) continue;
      ++lost;
      // The new checkpoints were stored from the user's scene after the damage.
      EXPECT_EQ(std::find(fresh.begin(), fresh.end(), listed), fresh.end()) << r[0];
      // The verify names it, or the restore's own refusal names the store file
      // at fault (a damaged registration of the working copy, which the verify
      // does not yet tie to each checkpoint).
      const std::string refusal = r[0].dump();
      EXPECT_TRUE(detail.find(listed) != std::string::npos || refusal.find("/.vorn/") != std::string::npos)
          << "not restored and not named: " << r[0] << "\n"
          << a[7];
    }
    if (lost > 0 || verdict["ok"] != true) {
      EXPECT_EQ(verdict["ok"], false) << a[7];
      EXPECT_TRUE(std::any_of(damaged.begin(), damaged.end(), [&](const fs::path& p) {
        return detail.find(p.parent_path().parent_path().string()) != std::string::npos;
      })) << a[7];
    }
    std::cout << c.name << ": " << lost << " of " << after.size() << " listed checkpoints did not restore\n";
  }
}

constexpr int kSurveyParts = 4;

class CheckpointStoreDamageSurvey : public testing::TestWithParam<int> {};

TEST_P(CheckpointStoreDamageSurvey, EachDeletedIndexFileOfAPrunedAndRestoredStoreIsNamed) {
  each_damaged_index_file_of_a_pruned_and_restored_store_is_named(
      "deleted", [](const fs::path& f) { fs::remove(f); }, GetParam(), kSurveyParts);
}

TEST_P(CheckpointStoreDamageSurvey, EachTruncatedIndexFileOfAPrunedAndRestoredStoreIsNamed) {
  each_damaged_index_file_of_a_pruned_and_restored_store_is_named("truncated", truncate_half, GetParam(), kSurveyParts);
}

INSTANTIATE_TEST_SUITE_P(Parts, CheckpointStoreDamageSurvey, testing::Range(0, kSurveyParts),
                         [](const testing::TestParamInfo<int>& info) {
                           return fmt::format("part_{}_of_{}", info.param + 1, kSurveyParts);
                         });

}  // namespace store_damage
}  // namespace
