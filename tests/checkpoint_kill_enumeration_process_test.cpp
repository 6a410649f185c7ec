// Every named step of every operation on the checkpoint store, and the
// moment after it answered, the program killed there, then each next thing a
// user does, and after it the whole check of what the user can restore and
// do next (tests/support/restore_check.h). The steps are not listed here: a
// run of each operation names every store and prune step it passes (the
// probe's "trace_steps"), so a step added to the program is a row here the
// day it lands.
//
// One cell: the home as the operation finds it, the operation run until the
// program kills itself at the step, then in one more run the next operation
// (a snapshot of an edited scene, a restore, a history, a deep verify, or a
// start alone), a deep verify and a history, then the check, which judges the
// next operation's own answers too. A step that an operation passes more than
// once is killed at each time; of a prune's steps named after a fragment or a
// checkpoint, at the first and the last. Each step is killed once more with
// the library's writes slowed, as on a loaded machine's disk, followed by two
// snapshots of a scene the user goes on editing, and each store step once
// more with all the library wrote until it on disk first, as on a fast
// disk, followed by the same two snapshots. The slowed cells, the ones
// killed once the operation answered, and with
// QUORREL_KILL_ENUMERATION_WRITES=all every cell, end with the whole check,
// which starts the program twice more:
// again, with a snapshot of an edited scene, and to restore every listed
// checkpoint through the program's own restore.
//
// QUORREL_KILL_ENUMERATION_SCENE_KIB sets the scene's size (256 KiB by
// default, one fragment; larger scenes are cut into fragments the versions
// share), and QUORREL_KILL_ENUMERATION_WRITES=all also kills at every write,
// sync and rename of the revision library after each step, every fragment
// step included (scripts/checkpoint_kill_enumeration.sh runs both).
// QUORREL_KILL_ENUMERATION_CELL="<step>|<writes>" (as a cell's line names
// them, e.g. "stage landed #1|71") runs that one kill point alone; the
// library writes from more than one thread, so a count may stop it a write
// or two from where an earlier run stopped; "<step>|0" also runs that step's
// slowed and landed cells. Each cell says
// "cell <operation> | <step> | <writes, slowed or landed> | <next> | <verdict>" and
// each operation ends with "cells <operation>: tried … held … lost … hidden …
// wrong verdicts …".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/restore_check.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace restore_check = test_support::restore_check;
using json = nlohmann::json;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

constexpr std::string_view kData = "data/Vesk/data";
constexpr std::string_view kOrigin = "app://localhost";

std::size_t scene_size() {
  const char* kib = std::getenv("QUORREL_KILL_ENUMERATION_SCENE_KIB");
  const std::size_t n = kib != nullptr ? std::strtoull(kib, nullptr, 10) : 256;
  return (n == 0 ? 256 : n) * 1024;
}

bool every_write() {
  const char* writes = std::getenv("QUORREL_KILL_ENUMERATION_WRITES");
  return writes != nullptr && std::string_view(writes) == "all";
}

// The one kill point asked for, if any: its step as a cell names it, and the
// writes after it.
struct OneCell {
  std::string step;
  int writes = 0;
};
std::optional<OneCell> one_cell() {
  const char* cell = std::getenv("QUORREL_KILL_ENUMERATION_CELL");
  if (cell == nullptr || *cell == '\0') return std::nullopt;
  const std::string_view text(cell);
  const auto bar = text.rfind('|');
  if (bar == std::string_view::npos) return OneCell{std::string(text), 0};
  return OneCell{std::string(text.substr(0, bar)), std::atoi(std::string(text.substr(bar + 1)).c_str())};
}

// A generator of pseudo-random numbers from a seed (xorshift).
struct Random {
  std::uint64_t x;
  explicit Random(std::uint64_t seed) : x(seed == 0 ? 0x9e3779b97f4a7c15ull : seed) {}
  std::uint64_t next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    for (auto& ch : out) ch = static_cast<char>(next());
    return out;
  }
};

// `from` as a user's edit leaves it, chosen by a generator seeded with the
// name, so each run of the test makes the same versions: runs of bytes
// changed at a few places of their own across the file, a run inserted and
// one cut out (which move all that follows), and the end appended to or cut.
// On a scene of several fragments each version then stores several new ones.
std::string edited_at_random(std::string from, const std::string& name) {
  std::uint64_t seed = 0xcbf29ce484222325ull;  // FNV-1a of the name
  for (const char c : name) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  Random r(seed);
  const std::size_t size = from.size();
  const std::size_t run = std::max<std::size_t>(size / 256, 64);
  for (int i = 0; i < 4; ++i) {
    const std::size_t n = 1 + r.below(run);
    const std::size_t at = r.below(from.size() - std::min(n, from.size()));
    from.replace(at, std::min(n, from.size() - at), r.bytes(n));
  }
  from.insert(r.below(from.size()), r.bytes(1 + r.below(run)));
  const std::size_t cut = 1 + r.below(run);
  from.erase(r.below(from.size() - cut), cut);
  if (r.below(2) == 0)
    from += r.bytes(1 + r.below(run));
  else
    from.resize(from.size() - r.below(run));
  return from;
}

// One version of the scene: the same pseudo-random bytes, which nothing
// compresses, edited as a user edits (edited_at_random), each version with
// its own first bytes and a mark of its own near them (what a damage test
// finds in a pack file).
std::string scene_version(const std::string& name) {
  static const std::string base = Random(0x9e3779b97f4a7c15ull).bytes(scene_size());
  std::string out = edited_at_random(base, name);
  const std::string head = fmt::format("scene {:<24}", name);
  out.replace(0, head.size(), head);
  const std::string mark = fmt::format("MARK-{:<27}", name);
  out.replace(512, mark.size(), mark);
  return out;
}

json request(std::string path, json body) {
  return {{"http", {{"path", std::move(path)}, {"body", std::move(body)}, {"origin", std::string(kOrigin)}}}};
}

// Copies a tree of folders, files and links (a socket or FIFO a run left is
// no state of the store's).
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(from);
    const auto kind = it->symlink_status().type();
    if (kind == fs::file_type::directory)
      fs::create_directories(target);
    else if (kind == fs::file_type::regular)
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
    else if (kind == fs::file_type::symlink)
      fs::copy_symlink(it->path(), target);
  }
}

void empty_folder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// The home every cell runs in (the store names its scene by path, so every
// cell uses the same one), put back from a saved copy before each run.
struct World {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  test_support::TempDir saved;
  fs::path blend = home / "scenes" / "enumerated.blend";
  fs::path root = home / kData / "vorn-checkpoints";
  std::unique_ptr<fakes::FakeBlenderExtension> ext;
  std::map<std::string, std::string> env;
  std::string id = project_id_of(blend.string());
  std::vector<std::string> turns;                  // T1 … T4, oldest first
  std::map<std::string, std::string> turn_scenes;  // their scenes by id
  std::vector<std::string> scenes_given;           // every scene a checkpoint may hold
  int runs = 0;

  World() {
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 4242;
    ext = std::make_unique<fakes::FakeBlenderExtension>(options);
    env = test_support::extension_probe_env(home, ext->port());
    for (int turn = 1; turn <= 4; ++turn) {
      const std::string scene = give(fmt::format("T{}", turn));
      ext->set_scene(scene);
      auto made = run(json::array({snapshot(fmt::format("turn {}", turn))}));
      const json body = made.tagged().at(0)["body"];
      if (!body.value("checkpoint", json()).is_object() || !body["checkpoint"].value("id", json()).is_string()) {
        ADD_FAILURE() << "turn " << turn << " made no checkpoint: " << made.diagnostics();
        return;
      }
      turns.push_back(body["checkpoint"]["id"]);
      turn_scenes[turns.back()] = scene;
    }
    save("world");
  }

  // The turns a retention of `keep` may take by the end of a cell: each one
  // but the newest `keep - 2` of T1 … T4, as a cell makes up to two turns
  // of its own after them.
  std::set<std::string> pruned_by_retention(std::size_t keep) const {
    const auto kept = static_cast<std::ptrdiff_t>(keep > 2 ? keep - 2 : 0);
    return {turns.begin(), turns.end() - kept};
  }

  // A scene the test gives the program, by name.
  std::string give(const std::string& name) {
    std::string scene = scene_version(name);
    if (std::find(scenes_given.begin(), scenes_given.end(), scene) == scenes_given.end()) scenes_given.push_back(scene);
    return scene;
  }
  // The scene with a line of code appended, as the fake extension edits it.
  std::string edited(const std::string& scene, const std::string& code) {
    std::string out = scene + "\n" + code;
    if (std::find(scenes_given.begin(), scenes_given.end(), out) == scenes_given.end()) scenes_given.push_back(out);
    return out;
  }

  test_support::ProbeRun run(const json& steps, const json& kill_at = json(), bool trace = false,
                             test_support::ChildEnd expect = test_support::ChildEnd::exits_with(0),
                             std::chrono::milliseconds slow_writes = 0ms) {
    return test_support::run_probe(home, steps, env,
                                   {.timeout = 240s,
                                    .expect = expect,
                                    .name = fmt::format("run-{}", runs++),
                                    .kill_at = kill_at,
                                    .trace_steps = trace,
                                    .slow_writes = slow_writes});
  }

  void save(const std::string& name) {
    const fs::path to = saved / name;
    fs::remove_all(to);
    copy_tree(home.path(), to);
  }
  void put_back(const std::string& name) {
    empty_folder(home.path());
    copy_tree(saved / name, home.path());
  }
};

// Every case of the process shares one world, made by the first that asks
// and taken down after the last, so that its fake extension's threads are
// joined before the process ends.
std::unique_ptr<World>& world_slot() {
  static std::unique_ptr<World> w;
  return w;
}

World& world() {
  if (!world_slot()) world_slot() = std::make_unique<World>();
  return *world_slot();
}

class WorldTeardown : public ::testing::Environment {
 public:
  void TearDown() override { world_slot().reset(); }
};
[[maybe_unused]] const auto* const kWorldTeardown = ::testing::AddGlobalTestEnvironment(new WorldTeardown);

// What an operation needs before it, and what it may leave.
struct Prepared {
  json steps;  // the operation's script
  std::vector<std::string> scene_may_hold;
  std::set<std::string> victims;
  std::set<std::string> damaged;
  std::map<std::string, std::string> also_restorable;
};

json restore_of(const World& w, const std::string& cid) {
  return invocation("checkpoints_restore", {{"projectId", w.id}, {"checkpointId", cid}});
}

// One byte flipped in the mark of a turn's scene where it lies in a pack file.
void damage_turn(World& w, const std::string& name) {
  const std::string mark = fmt::format("MARK-{:<27}", name);
  bool flipped = false;
  for (const auto& entry : fs::recursive_directory_iterator(w.root / w.id / "repo" / ".vorn")) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "pack") continue;
    std::string bytes = read_all(entry.path());
    const auto at = bytes.find(mark);
    if (at == std::string::npos) continue;
    std::fstream f(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at + 8));
    f.put(static_cast<char>(bytes[at + 8] ^ 0x20));
    flipped = true;
  }
  ASSERT_TRUE(flipped) << "the mark of " << name << " lies in no pack file";
}

// One byte flipped in the middle of checkpoint `cid`'s own record, found by
// its index entry: its 32-byte hash, the rest of its key, then the payload's
// size at 68, its offset at 80 and its pack file's number at 84.
void damage_own_record(World& w, const std::string& cid) {
  std::string raw;
  for (std::size_t i = 0; i + 1 < cid.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(cid.substr(i, 2), nullptr, 16)));
  const auto u32 = [](const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  for (const auto& e : fs::recursive_directory_iterator(w.root / w.id / "repo" / ".vorn" / "immutable" / "index")) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = read_all(e.path());
    const std::size_t at = bytes.find(raw);
    if (at == std::string::npos || at + 96 > bytes.size()) continue;
    const std::uint32_t size = u32(bytes, at + 68), offset = u32(bytes, at + 80), number = u32(bytes, at + 84);
    const fs::path pack = e.path().parent_path() / "pack" / std::to_string(number);
    std::error_code ec;
    if (fs::file_size(pack, ec) < std::uintmax_t{offset} + size || ec) continue;
    std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(offset + size / 2);
    f.seekg(middle);
    const char c = static_cast<char>(f.get());
    f.seekp(middle);
    f.put(static_cast<char>(c ^ 0x80));
    return;
  }
  ADD_FAILURE() << "no index entry names the record of " << cid;
}

struct Operation {
  std::string name;
  std::function<Prepared(World&)> prepare;  // in the world's home, put back from "world"
  // The operation's steps are dealt to its parts in turn, so that its cells run side by side.
  std::size_t part = 0;
  std::size_t parts = 1;
};

constexpr std::size_t kPartsPerOperation = 3;

std::vector<Operation> operations();

std::vector<Operation> operation_parts() {
  std::vector<Operation> dealt;
  for (const Operation& op : operations()) {
    for (std::size_t part = 0; part < kPartsPerOperation; ++part) {
      Operation one = op;
      one.part = part;
      one.parts = kPartsPerOperation;
      dealt.push_back(std::move(one));
    }
  }
  return dealt;
}

std::vector<Operation> operations() {
  return {
      {"snapshot",
       [](World& w) {
         const std::string next = w.give("T5");
         w.ext->set_scene(next);
         return Prepared{json::array({snapshot("turn 5")}), {next}, {}, {}, {}};
       }},
      {"snapshot_with_prune",
       [](World& w) {
         const std::string next = w.give("T5");
         w.ext->set_scene(next);
         return Prepared{json::array({invocation("checkpoints_set_retention", {{"projectId", w.id}, {"keep", 3}}),
                                      snapshot("turn 5")}),
                         {next},
                         w.pruned_by_retention(3),
                         {},
                         {}};
       }},
      {"restore",
       [](World& w) {
         const std::string open = w.edited(w.turn_scenes[w.turns[3]], "door = 'unsaved'");
         w.ext->set_scene(open);
         return Prepared{json::array({restore_of(w, w.turns[0])}), {open, w.turn_scenes[w.turns[0]]}, {}, {}, {}};
       }},
      {"agent_restore",
       [](World& w) {
         const std::string open = w.edited(w.turn_scenes[w.turns[3]], "door = 'unsaved'");
         w.ext->set_scene(open);
         return Prepared{json::array({{{"page_answers", json::object()}},
                                      request("/v1/checkpoints/restore", {{"checkpointId", w.turns[0]}})}),
                         {open, w.turn_scenes[w.turns[0]]},
                         {},
                         {},
                         {}};
       }},
      {"variation",
       [](World& w) {
         const std::string base = w.turn_scenes[w.turns[3]];
         const std::string tried = w.edited(base, "roof = 'red'");
         return Prepared{
             json::array({test_support::probe_steps::edit("roof = 'red'"),
                          request("/v1/checkpoints/variation", {{"setLabel", "roof"}, {"variationName", "Red"}})}),
             {base, tried},
             {},
             {},
             {}};
       }},
      {"keep",
       [](World& w) {
         const std::string base = w.turn_scenes[w.turns[3]];
         const std::string tried = w.edited(base, "roof = 'red'");
         auto made = w.run(
             json::array({test_support::probe_steps::edit("roof = 'red'"),
                          request("/v1/checkpoints/variation", {{"setLabel", "roof"}, {"variationName", "Red"}})}));
         const json variation = made.tagged().at(1)["body"]["body"];
         EXPECT_EQ(variation.value("skipped", true), false) << made.diagnostics();
         Prepared p{
             json::array({invocation("checkpoints_keep_variation", {{"setId", variation.value("setId", "")},
                                                                    {"keptId", variation.value("variationId", "")}})}),
             {base, tried},
             {},
             {},
             {}};
         p.also_restorable[variation.value("variationId", "")] = tried;
         return p;
       }},
      {"reclaim",
       [](World& w) {
         return Prepared{json::array({invocation("checkpoints_set_retention", {{"projectId", w.id}, {"keep", 2}}),
                                      invocation("checkpoints_reclaim", {{"projectId", w.id}})}),
                         {w.turn_scenes[w.turns[3]]},
                         w.pruned_by_retention(2),
                         {},
                         {}};
       }},
      {"deep_verify_healing",
       [](World& w) {
         damage_turn(w, "T2");
         return Prepared{json::array({invocation("checkpoints_verify", {{"projectId", w.id}})}),
                         {w.turn_scenes[w.turns[3]]},
                         {},
                         {w.turns[1]},
                         {}};
       }},
      {"deep_verify_healing_undone",
       [](World& w) {
         // The damaged record a healing would drop: the check that follows
         // finds the checkpoint unlisted, and the healing is put back.
         damage_own_record(w, w.turns[1]);
         return Prepared{json::array({invocation("checkpoints_verify", {{"projectId", w.id}})}),
                         {w.turn_scenes[w.turns[3]]},
                         {},
                         {w.turns[1]},
                         {}};
       }},
      {"start_up_sweep",
       [](World& w) {
         // A prune killed once it began removing, and a scene copy in the
         // store's scratch folder whose maker is gone: what the start finds.
         const std::string next = w.give("T5");
         w.ext->set_scene(next);
         w.run(json::array(
                   {invocation("checkpoints_set_retention", {{"projectId", w.id}, {"keep", 3}}), snapshot("turn 5")}),
               json{{"prune_step", "obliterate"}}, false, test_support::ChildEnd::killed_by(SIGKILL));
         const fs::path scratch = w.root / ".tmp";
         fs::create_directories(scratch);
         std::ofstream(scratch / fmt::format("restore_scene_{}_0.by-{}-1.blend", w.id, ::getpid()), std::ios::binary)
             << next;
         return Prepared{json::array(), {next}, w.pruned_by_retention(3), {}, {}};
       }},
  };
}

struct Next {
  std::string name;
  std::function<json(World&, std::vector<std::string>& scene_may_hold)> steps;
};

std::vector<Next> nexts() {
  return {
      {"snapshot of an edited scene",
       [](World& w, std::vector<std::string>& may_hold) {
         const std::string edited = w.give("edited after");
         w.ext->set_scene(edited);
         may_hold.push_back(edited);
         return json::array({snapshot("edited after")});
       }},
      {"restore",
       [](World& w, std::vector<std::string>& may_hold) {
         may_hold.push_back(w.turn_scenes[w.turns[2]]);
         return json::array({restore_of(w, w.turns[2])});
       }},
      {"history",
       [](World& w, std::vector<std::string>&) {
         return json::array({invocation("checkpoints_history", {{"projectId", w.id}})});
       }},
      {"deep verify",
       [](World& w, std::vector<std::string>&) {
         return json::array({invocation("checkpoints_verify", {{"projectId", w.id}})});
       }},
      {"second start", [](World&, std::vector<std::string>&) { return json::array(); }},
  };
}

// The next operation of the rows killed with the library's writes slowed:
// two snapshots of a scene the user goes on editing (the whole check then
// starts the program again).
Next two_snapshots() {
  return {"two snapshots of an edited scene", [](World& w, std::vector<std::string>& may_hold) {
            const std::string first = w.give("edited after");
            w.ext->set_scene(first);
            may_hold.push_back(first);
            may_hold.push_back(w.edited(first, "walls = 2"));
            return json::array(
                {snapshot("edited after"), test_support::probe_steps::edit("walls = 2"), snapshot("edited again")});
          }};
}

// How slow the library's writes are in those rows: a loaded machine's disk,
// on which a command's write-back is still under way well after it returned.
constexpr auto kSlowWrites = 150ms;

// A point the probe kills itself at, and the library's writes, syncs and
// renames after it before the next step.
struct KillAt {
  json at;
  std::string shown;
  int writes_after = 0;
};

// The operation's steps in the order it passes them: each store step at each
// time it is reached, and its prune steps (of those named after a fragment
// or a checkpoint, the first and the last of each kind, unless every one is
// asked for).
std::vector<KillAt> steps_of(World& w, const Prepared& prepared) {
  w.put_back("prepared");
  auto traced = w.run(prepared.steps, json(), /*trace=*/true);
  std::vector<KillAt> out;
  std::map<std::string, int> times;
  std::map<std::string, std::vector<std::string>> named;  // prune steps by kind
  std::vector<std::string> kinds;
  std::istringstream lines(traced.process.out);
  // Each step's writes until the next, by where it is in `out`; prune steps
  // named after a fragment or a checkpoint are placed once they are chosen.
  std::vector<std::pair<std::string, int>> writes_by_step;
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("writes ")) {
      if (!last.empty()) writes_by_step.emplace_back(last, std::stoi(line.substr(7)));
      continue;
    }
    if (line.starts_with("step ")) last = line;
    if (line.starts_with("prune step ")) last = line;
    if (line.starts_with("step ")) {
      const std::string step = line.substr(5);
      const int n = ++times[step];
      out.push_back({json{{"store_step", step}, {"occurrence", n}}, fmt::format("{} #{}", step, n)});
    } else if (line.starts_with("prune step ")) {
      const std::string step = line.substr(11);
      const auto space = step.find(' ');
      const std::string kind = step.substr(0, space == std::string::npos ? step.size() : step.rfind(' '));
      if (space == std::string::npos || every_write()) {
        out.push_back({json{{"prune_step", step}}, "prune " + step});
        continue;
      }
      if (!named.contains(kind)) kinds.push_back(kind);
      named[kind].push_back(step);
    }
  }
  for (const auto& kind : kinds) {
    const auto& all = named[kind];
    out.push_back({json{{"prune_step", all.front()}}, "prune " + all.front()});
    if (all.size() > 1) out.push_back({json{{"prune_step", all.back()}}, "prune " + all.back()});
  }
  // And once the operation has answered, as a power cut a moment after the
  // user saw it succeed.
  if (!prepared.steps.empty())
    out.push_back({json{{"after_step", static_cast<int>(prepared.steps.size()) - 1}}, "answered"});
  // The writes after each point until the next step, as the trace counted
  // them; a store step passed several times has its own count each time.
  std::map<std::string, int> passed;
  std::map<std::string, std::vector<int>> counts;
  for (const auto& [line, n] : writes_by_step) counts[line].push_back(n);
  for (auto& point : out) {
    if (!point.at.contains("store_step") && !point.at.contains("prune_step")) continue;
    const std::string line = point.at.contains("store_step")
                                 ? "step " + point.at["store_step"].get<std::string>()
                                 : "prune step " + point.at["prune_step"].get<std::string>();
    const int time = point.at.value("occurrence", 1);
    const auto& seen = counts[line];
    point.writes_after = time - 1 < static_cast<int>(seen.size()) ? seen[static_cast<std::size_t>(time - 1)] : 0;
  }
  return out;
}

struct Tally {
  std::size_t tried = 0, held = 0, lost = 0, hidden = 0, wrong = 0;
  void add(const restore_check::Verdict& v) {
    ++tried;
    held += v.held ? 1 : 0;
    lost += v.lost;
    hidden += v.hidden;
    wrong += v.wrong_verdicts;
  }
};

std::string outputs(const test_support::ProbeRun& run) { return run.process.out + run.process.err + run.answers_text; }

// The next operation, a verify and a history, run after the kill; the check,
// or with `whole` the whole check, which runs the program twice more.
// `damage`, when given, is done to the home once it is put back (a FIFO no
// saved copy keeps).
restore_check::Verdict after_the_kill(World& w, const Prepared& prepared, const Next& next,
                                      const std::string& killed_text, bool whole,
                                      const std::function<void(World&)>& damage = {}, json* next_answers = nullptr) {
  w.put_back("killed");
  if (damage) damage(w);
  std::vector<std::string> may_hold = prepared.scene_may_hold;
  json steps = next.steps(w, may_hold);
  const int verify_at = static_cast<int>(steps.size());
  steps.push_back(invocation("checkpoints_verify", {{"projectId", w.id}}));
  steps.push_back(invocation("checkpoints_history", {{"projectId", w.id}}));
  auto ran = w.run(steps);
  const auto answers = ran.tagged();
  if (next_answers != nullptr) {
    *next_answers = json::array();
    for (int i = 0; i < verify_at; ++i) next_answers->push_back(answers.contains(i) ? answers.at(i) : json());
  }
  restore_check::Told told;
  told.text = killed_text + outputs(ran);
  for (int i = 0; i < verify_at; ++i) {
    const json& step = steps.at(static_cast<std::size_t>(i));
    const json answer = answers.contains(i) ? answers.at(i) : json{{"ok", false}, {"body", "no answer"}};
    if (step.value("invoke", "") == "checkpoints_snapshot") told.snapshots.push_back(answer);
    if (step.value("invoke", "") == "checkpoints_restore")
      told.restores.emplace_back(step["args"].value("checkpointId", ""), answer);
  }
  if (answers.contains(verify_at) && answers.at(verify_at)["ok"] == true)
    told.verify = answers.at(verify_at)["body"];
  else
    told.verify_error = answers.contains(verify_at) ? answers.at(verify_at)["body"].dump() : "no answer";
  if (answers.contains(verify_at + 1) && answers.at(verify_at + 1)["ok"] == true)
    told.history = answers.at(verify_at + 1)["body"];
  else
    told.history_error = answers.contains(verify_at + 1) ? answers.at(verify_at + 1)["body"].dump() : "no answer";
  restore_check::Expectations before;
  before.home = w.home.path();
  before.root = w.root;
  before.scene = w.blend;
  before.project_id = w.id;
  before.scene_may_hold = may_hold;
  for (const auto& [cid, bytes] : w.turn_scenes)
    if (!prepared.damaged.contains(cid)) before.restorable[cid] = bytes;
  for (const auto& [cid, bytes] : prepared.also_restorable) before.restorable[cid] = bytes;
  before.victims = prepared.victims;
  before.damaged = prepared.damaged;
  before.scenes_given = w.scenes_given;
  if (!whole) return restore_check::check(before, told);
  restore_check::NextRuns go_on;
  go_on.run = [&w](const json& more) { return w.run(more); };
  go_on.edit_scene = [&w] {
    const std::string scene = w.give(fmt::format("whole check {}", w.runs));
    w.ext->set_scene(scene);
    return scene;
  };
  return restore_check::check_whole(before, told, go_on);
}

class CheckpointKillEnumeration : public testing::TestWithParam<Operation> {};

TEST_P(CheckpointKillEnumeration, EveryStepKilledLeavesWhatTheUserCanRestore) {
  World& w = world();
  ASSERT_TRUE(w.holder.taken());
  ASSERT_EQ(w.turns.size(), 4u);
  const Operation& op = GetParam();
  w.put_back("world");
  const Prepared prepared = op.prepare(w);
  if (HasFatalFailure()) return;
  w.save("prepared");
  const std::vector<KillAt> steps = steps_of(w, prepared);
  ASSERT_FALSE(steps.empty()) << op.name << " passes no store step";
  Tally tally;
  const auto only = one_cell();
  for (std::size_t dealt = 0; dealt < steps.size(); ++dealt) {
    if (dealt % op.parts != op.part) continue;
    const KillAt& step = steps[dealt];
    if (only && only->step != step.shown) continue;
    const int last = every_write() ? step.writes_after : 0;
    for (int writes = only ? only->writes : 0; writes <= (only ? only->writes : last); ++writes) {
      json at = step.at;
      if (writes > 0) at["writes"] = writes;
      SCOPED_TRACE(fmt::format("{} killed at {}, {} writes after it", op.name, step.shown, writes));
      w.put_back("prepared");
      auto killed =
          w.run(prepared.steps, at, /*trace=*/false,
                writes == 0 ? test_support::ChildEnd::killed_by(SIGKILL) : test_support::ChildEnd::checked_by_caller());
      const bool was_killed = killed.process.out.find("killed at " + at.dump()) != std::string::npos;
      if (writes > 0 && !was_killed) {
        // The run ended before that write: every write after the step was a cell.
        ASSERT_EQ(killed.process.exit_code, 0) << killed.diagnostics();
        break;
      }
      ASSERT_TRUE(was_killed) << "the run ended " << test_support::describe_end(killed.process) << " before "
                              << step.shown << "\n"
                              << killed.diagnostics();
      w.save("killed");
      for (const auto& next : nexts()) {
        // The whole check after every cell of the long form; here after the
        // moment past the answer, and in the rows with slowed writes below.
        const auto verdict =
            after_the_kill(w, prepared, next, outputs(killed), every_write() || step.shown == "answered");
        tally.add(verdict);
        std::cout << fmt::format("cell {} | {} | {} | {} | {}", op.name, step.shown, writes, next.name,
                                 verdict.summary())
                  << std::endl;
        EXPECT_TRUE(verdict.held) << "then " << next.name << ": " << verdict.summary();
      }
    }
    if (only && only->writes > 0) continue;
    // The same step with the library's writes slowed: what it writes back
    // after a command has returned is still to come when the kill falls.
    SCOPED_TRACE(fmt::format("{} killed at {} with the library's writes slowed", op.name, step.shown));
    w.put_back("prepared");
    auto slowed =
        w.run(prepared.steps, step.at, /*trace=*/false, test_support::ChildEnd::killed_by(SIGKILL), kSlowWrites);
    ASSERT_NE(slowed.process.out.find("killed at " + step.at.dump()), std::string::npos)
        << "the run with slowed writes ended " << test_support::describe_end(slowed.process) << " before " << step.shown
        << "\n"
        << slowed.diagnostics();
    w.save("killed");
    const Next next = two_snapshots();
    // Its two snapshots are one turn more than a cell's own: a retention
    // may take one more of T1 … T4 (the oldest after its victims).
    Prepared two_more = prepared;
    if (!prepared.victims.empty() && prepared.victims.size() < w.turns.size())
      two_more.victims.insert(w.turns[prepared.victims.size()]);
    const auto verdict = after_the_kill(w, two_more, next, outputs(slowed), /*whole=*/true);
    tally.add(verdict);
    std::cout << fmt::format("cell {} | {} | slowed | {} | {}", op.name, step.shown, next.name, verdict.summary())
              << std::endl;
    EXPECT_TRUE(verdict.held) << "with slowed writes, then " << next.name << ": " << verdict.summary();
    // And with all the library wrote until the step on disk before the kill,
    // as on a fast disk: the records of a sync then name where it moved the
    // working copy, whatever the working copy holds. A store step is passed
    // between the library's commands; a prune's are met inside one, whose
    // write-back cannot be waited for there.
    if (!step.at.contains("store_step")) continue;
    SCOPED_TRACE(fmt::format("{} killed at {} with the library's writes landed", op.name, step.shown));
    w.put_back("prepared");
    json landed_at = step.at;
    landed_at["landed"] = true;
    auto landed = w.run(prepared.steps, landed_at, /*trace=*/false, test_support::ChildEnd::killed_by(SIGKILL));
    ASSERT_NE(landed.process.out.find("killed at " + landed_at.dump()), std::string::npos)
        << "the run with landed writes ended " << test_support::describe_end(landed.process) << " before " << step.shown
        << "\n"
        << landed.diagnostics();
    w.save("killed");
    const auto verdict_landed = after_the_kill(w, two_more, next, outputs(landed), every_write());
    tally.add(verdict_landed);
    std::cout << fmt::format("cell {} | {} | landed | {} | {}", op.name, step.shown, next.name,
                             verdict_landed.summary())
              << std::endl;
    EXPECT_TRUE(verdict_landed.held) << "with landed writes, then " << next.name << ": " << verdict_landed.summary();
  }
  std::cout << fmt::format("cells {} (part {} of {}): tried {} held {} lost {} hidden {} wrong verdicts {}", op.name,
                           op.part + 1, op.parts, tally.tried, tally.held, tally.lost, tally.hidden, tally.wrong)
            << std::endl;
}

// The store's own files beside it made what it cannot use, as another
// program or a run under sudo leaves them, while a checkpoint's stored scene
// is damaged, so that the deep verify's healing syncs the working copy onto
// it through the scratch folder: the verify answers (the run's limit only
// ends a hang), and the snapshots and every restore after it go through.
struct OwnFileRow {
  const char* name;
  std::function<void(World&)> damage;
  std::function<fs::path(const World&)> file;
};

std::vector<OwnFileRow> own_file_rows() {
  const auto fifo_at = [](const fs::path& file) {
    std::error_code ec;
    fs::remove_all(file, ec);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
  };
  const auto link_to_nothing = [](const fs::path& file) {
    std::error_code ec;
    fs::remove_all(file, ec);
    fs::create_symlink(file.parent_path() / "gone" / file.filename(), file);
  };
  const auto lock = [](const World& w) { return w.root / w.id / "repo" / ".vorn" / "lock"; };
  const auto scratch = [](const World& w) { return w.root / ".tmp"; };
  return {
      {"lock_a_fifo", [=](World& w) { fifo_at(lock(w)); }, lock},
      {"scratch_a_fifo", [=](World& w) { fifo_at(scratch(w)); }, scratch},
      {"scratch_a_link_to_nothing", [=](World& w) { link_to_nothing(scratch(w)); }, scratch},
  };
}

TEST(CheckpointKillEnumerationOwnFiles, TheHealingVerifyAnswersOverAnUnusableOwnFile) {
  World& w = world();
  ASSERT_TRUE(w.holder.taken());
  ASSERT_EQ(w.turns.size(), 4u);
  for (const auto& row : own_file_rows()) {
    SCOPED_TRACE(row.name);
    w.put_back("world");
    damage_turn(w, "T2");
    if (HasFatalFailure()) return;
    w.save("killed");
    const Prepared prepared{json::array(), {w.turn_scenes[w.turns[3]]}, {}, {w.turns[1]}, {}};
    const Next next{"deep verify and two snapshots", [](World& w, std::vector<std::string>& may_hold) {
                      json steps = json::array({invocation("checkpoints_verify", {{"projectId", w.id}})});
                      for (auto& step : two_snapshots().steps(w, may_hold)) steps.push_back(std::move(step));
                      return steps;
                    }};
    json answers;
    const auto verdict = after_the_kill(w, prepared, next, std::string(), /*whole=*/true, row.damage, &answers);
    std::cout << fmt::format("cell own file | {} | {} | {}", row.name, next.name, verdict.summary()) << std::endl;
    EXPECT_TRUE(verdict.held) << row.name << ": " << verdict.summary();
    // The verify names what it found at the file's name, as it is on disk.
    ASSERT_EQ(answers.at(0).value("ok", false), true) << answers.at(0);
    EXPECT_NE(answers.at(0).dump().find(row.file(w).string()), std::string::npos) << answers.at(0);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CheckpointKillEnumeration, testing::ValuesIn(operation_parts()),
                         [](const testing::TestParamInfo<Operation>& info) {
                           return fmt::format("{}_{}_of_{}", info.param.name, info.param.part + 1, info.param.parts);
                         });

}  // namespace
