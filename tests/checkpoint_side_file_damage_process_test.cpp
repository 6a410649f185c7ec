// Each side file of a checkpoint project and each small record of its store,
// damaged between two runs of the whole application: deleted, cut in half,
// emptied, or with one byte changed. One store is kept once per test binary
// (a 3 MiB scene, nine turns at a retention of five, so four pruned, one of
// them labelled, a variation's try and a copy kept before a restore) and
// copied back before each row. Root reads past file modes, so the program
// runs as nobody over a home that account owns, and an unreadable file is
// one whose mode shuts that account out. Whatever the damage, the deep verify names
// the file, nothing whose scene still reads whole is hidden or moved aside,
// nothing pruned comes back, and after the next turn every checkpoint the
// retention keeps is listed and restores byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/restore_check.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/store/record_files.h"

namespace {
namespace side_file_damage {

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

constexpr int kKeep = 5;
constexpr int kTurns = 9;

fs::path project_dir(const fs::path& home, const std::string& id) {
  for (const auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.is_directory() && e.path().filename() == id && e.path().parent_path().filename() == "vorn-checkpoints")
      return e.path();
  return {};
}

json route(std::string path, json body) {
  return {
      {"http", {{"path", std::move(path)}, {"body", std::move(body)}, {"method", "POST"}, {"origin", kPageOrigin}}}};
}

std::vector<std::string> listed_ids(const json& history) {
  std::vector<std::string> ids;
  if (history.is_array())
    for (const auto& entry : history) ids.push_back(entry.value("id", ""));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string text_of(const json& answer) { return answer.dump(); }

// The store every row starts from, made once.
struct Template {
  // `with_other_project`: a second project of two turns beside this one, on
  // a scene of its own, whose files the damage survey links to.
  explicit Template(bool with_other_project = false) {
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 4711;
    // The program trusts only a Blender of its own user: the fake serves on
    // a socket that account opened.
    if (test_support::can_switch_user()) options.listen_fd = test_support::listener_of_other_user();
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
      // The agents' label for the scene just kept lands on that turn.
      if (i == 7) steps.push_back(route("/v1/checkpoints/snapshot", {{"label", "Balcony"}}));
      if (i == 1) steps.push_back(invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", kKeep}}));
    }
    // A try of the newest turn, then a restore of the turn before it over a
    // changed scene, which keeps that scene first.
    const std::string tried = scene + "\n" + "tower.color = 'red'";
    steps.push_back(edit("tower.color = 'red'"));
    const std::size_t trying = steps.size();
    steps.push_back(route("/v1/checkpoints/variation", {{"setLabel", "tower"}, {"variationName", "Red"}}));
    // The try leaves the scene it was tried on open.
    const std::string ruined = scene + "\n" + "tower.roof = None";
    steps.push_back(edit("tower.roof = None"));
    const auto made = run(steps, 600s * test_support::kSanitizerSlowdown, "made");
    EXPECT_EQ(made.process.exit_code, 0) << made.diagnostics();
    auto a = made.tagged();
    std::vector<std::string> turn_ids;
    for (int i = 0; i < kTurns; ++i) {
      const json& answer = a[static_cast<int>(turn_steps[static_cast<std::size_t>(i)])];
      EXPECT_EQ(answer["ok"], true) << answer;
      turn_ids.push_back(answer["body"]["checkpoint"]["id"].get<std::string>());
      scenes[turn_ids.back()] = turn_scenes[static_cast<std::size_t>(i)];
    }
    const json& tried_answer = a[static_cast<int>(trying)]["body"]["body"];
    EXPECT_EQ(tried_answer["skipped"], false) << tried_answer;
    try_id = tried_answer["variationId"].get<std::string>();
    scenes[try_id] = tried;
    pruned.assign(turn_ids.begin(), turn_ids.begin() + (kTurns - kKeep));
    kept.assign(turn_ids.begin() + (kTurns - kKeep), turn_ids.end());
    labelled = turn_ids[6];
    target = turn_ids[kTurns - 2];

    // The restore, in a second run, over the scene the first one left.
    const json second = json::array({invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", target}}),
                                     invocation("checkpoints_history", {{"projectId", id}})});
    const auto restored = run(second, 180s, "restored");
    EXPECT_EQ(restored.process.exit_code, 0) << restored.diagnostics();
    auto b = restored.tagged();
    EXPECT_EQ(b[0]["ok"], true) << b[0];
    EXPECT_EQ(b[1]["ok"], true) << b[1];
    for (const auto& entry : b[1]["body"]) {
      const std::string cid = entry.value("id", "");
      if (!scenes.contains(cid)) {
        EXPECT_TRUE(pre_restore.empty()) << b[1];
        pre_restore = cid;
        scenes[cid] = ruined;
      }
    }
    EXPECT_FALSE(pre_restore.empty()) << b[1];
    EXPECT_EQ(read_all(blend), scenes[target]);
    listed = kept;
    listed.push_back(try_id);
    listed.push_back(pre_restore);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed_ids(b[1]["body"]), listed) << b[1];
    project = project_dir(home.path(), id);
    EXPECT_FALSE(project.empty());
    EXPECT_TRUE(fs::is_regular_file(project / "labels.json"));
    if (with_other_project) make_other_project();
    fs::copy(home / "data", pristine, fs::copy_options::recursive);
    working = read_all(blend);

    // Every restore reloads the scene in Blender: what it reads then is
    // what the restore wrote.
    for (int i = 0; i < 4096; ++i)
      ext->before_answering("revert_mainfile_if_project", [this] {
        std::lock_guard lock(mu);
        reloaded.push_back(read_all(blend));
      });
  }

  // The fake's hooks write this object's members from its own threads: they
  // are joined before any member goes.
  ~Template() { ext.reset(); }

  // Two turns of another scene, in another Blender.
  void make_other_project() {
    const fs::path annex = home / "scenes" / "annex.blend";
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = annex.string();
    options.process_id = 4712;
    if (test_support::can_switch_user()) options.listen_fd = test_support::listener_of_other_user();
    fakes::FakeBlenderExtension other(options);
    other.set_scene("ANNEX\n" + std::string(64u << 10, 'a'));
    const json steps = json::array({snapshot("annex 1"), edit("annex.floors = 2"), snapshot("annex 2")});
    const auto own_env = env;
    env = test_support::extension_probe_env(home, other.port());
    const auto made = run(steps, 180s * test_support::kSanitizerSlowdown, "other-project");
    env = own_env;
    EXPECT_EQ(made.process.exit_code, 0) << made.diagnostics();
    for (const auto& [step, answer] : made.tagged()) EXPECT_EQ(answer["ok"], true) << answer;
    other_project = project_dir(home.path(), project_id_of(annex.string()));
    EXPECT_FALSE(other_project.empty());
  }

  // Root reads past every file mode: the program runs as nobody, over a
  // home that account owns. `given` runs once the home is that account's.
  test_support::ProbeRun run(const json& steps, std::chrono::milliseconds timeout, const std::string& name,
                             const std::function<void()>& given = {}) {
    const bool switching = test_support::can_switch_user();
    if (switching) {
      EXPECT_TRUE(test_support::give_to_other_user(home.path()));
    }
    if (given) given();
    return test_support::run_probe(home, steps, env, {.timeout = timeout, .name = name, .as_other_user = switching});
  }

  // The home as the template left it.
  void reset() {
    fs::remove_all(home / "data");
    fs::copy(pristine, home / "data", fs::copy_options::recursive);
    std::ofstream(blend, std::ios::binary | std::ios::trunc) << working;
    std::lock_guard lock(mu);
    reloaded.clear();
  }

  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  fs::path blend = home / "scenes" / "tower.blend";
  fs::path pristine = home / "pristine";
  std::unique_ptr<fakes::FakeBlenderExtension> ext;
  std::string id = project_id_of(blend.string());
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> scenes;  // checkpoint id → its scene
  std::vector<std::string> pruned, kept;      // turns, oldest first
  std::vector<std::string> listed;            // sorted
  std::string labelled, target, try_id, pre_restore, working;
  fs::path project;
  fs::path other_project;  // with_other_project
  std::mutex mu;
  std::vector<std::string> reloaded;
};

enum class File {
  labels,
  variations,
  obliterated,
  project,
  content_hashes,
  immutable_level,
  mutable_level,
  id,
  instance,
  version,
  current_record,
  head_record,
  current_branch,
  instance_record,
  repository_metadata,
  repository_name,
  branch_metadata,
  branch_name,
  config,
  mutable_epoch,
  immutable_epoch,
  info,
};

// What befalls the file. The last ones flip the high bit of one byte at a
// fixed place of a record file's layout: its header's version, reserved
// word and count, the first index slot, and the one record's context, key
// and value.
enum class Damage {
  deleted,
  truncated,
  emptied,
  zero_filled,
  garbled,
  flipped,
  unreadable,
  directory,
  version_flipped,
  reserved_flipped,
  count_flipped,
  index_flipped,
  context_flipped,
  key_flipped,
  value_flipped,
  // One bit of one value of a side record (its first string value; the
  // project record's scene path), the record still reading as a record.
  value_bit_flipped,
};

struct FileCase {
  File file;
  const char* name;
};

constexpr FileCase kFiles[] = {
    {File::labels, "labels"},
    {File::variations, "variations"},
    {File::obliterated, "obliterated"},
    {File::project, "project"},
    {File::content_hashes, "content_hashes"},
    {File::immutable_level, "immutable_level"},
    {File::mutable_level, "mutable_level"},
    {File::id, "id"},
    {File::instance, "instance"},
    {File::version, "version"},
    {File::current_record, "current_record"},
    {File::head_record, "head_record"},
    {File::current_branch, "current_branch"},
    {File::instance_record, "instance_record"},
    {File::repository_metadata, "repository_metadata"},
    {File::repository_name, "repository_name"},
    {File::branch_metadata, "branch_metadata"},
    {File::branch_name, "branch_name"},
    {File::config, "config"},
    {File::mutable_epoch, "mutable_epoch"},
    {File::immutable_epoch, "immutable_epoch"},
    {File::info, "info"},
};

constexpr std::pair<Damage, const char*> kDamages[] = {
    {Damage::deleted, "deleted"},
    {Damage::truncated, "truncated"},
    {Damage::emptied, "emptied"},
    {Damage::zero_filled, "zero_filled"},
    {Damage::garbled, "garbled"},
    {Damage::flipped, "flipped"},
    {Damage::unreadable, "unreadable"},
    {Damage::directory, "directory"},
    {Damage::version_flipped, "version_flipped"},
    {Damage::reserved_flipped, "reserved_flipped"},
    {Damage::count_flipped, "count_flipped"},
    {Damage::index_flipped, "index_flipped"},
    {Damage::context_flipped, "context_flipped"},
    {Damage::key_flipped, "key_flipped"},
    {Damage::value_flipped, "value_flipped"},
    {Damage::value_bit_flipped, "value_bit_flipped"},
};

// The store's records of the repository and of the branch the checkpoints
// are on, which no checkpoint writes again.
bool repository_record(File file) {
  return file == File::repository_metadata || file == File::repository_name || file == File::branch_metadata ||
         file == File::branch_name;
}
bool record_file(File file) {
  return file == File::current_record || file == File::head_record || file == File::current_branch ||
         file == File::instance_record || repository_record(file);
}
bool layout_flip(Damage how) { return how >= Damage::version_flipped && how <= Damage::value_flipped; }
// The project's own side records, whose values the program reads.
bool side_record(File file) {
  return file == File::labels || file == File::variations || file == File::obliterated || file == File::project ||
         file == File::content_hashes;
}

// What one cell of the damage survey found, beside its expectations
// (scripts/checkpoint_damage_survey.sh sums the lines every cell prints).
struct CellTally {
  int lost = 0;    // checkpoints that no longer restore byte for byte, unnamed by the verify or beyond the file's own
  int hidden = 0;  // checkpoints no longer listed though their own record was elsewhere
  bool locked = false;    // the history or the next turn refused
  bool declared = false;  // a refusal the program declares (the branch head record lost, a small record named)
  bool wrong = false;     // the verify said ok over a checkpoint lost or hidden, or a file it cannot use
};
CellTally g_cell;

int failed_parts() {
  const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// Runs one cell and prints its line: whether every expectation held, and
// what it counted.
template <class Check>
void survey_cell(const std::string& name, Check check) {
  g_cell = CellTally{};
  const int before = failed_parts();
  check();
  std::cout << fmt::format("damage survey cell: {} held={} lost={} hidden={} locked={} declared={} wrong={}\n", name,
                           failed_parts() == before ? 1 : 0, g_cell.lost, g_cell.hidden, g_cell.locked ? 1 : 0,
                           g_cell.declared ? 1 : 0, g_cell.wrong ? 1 : 0);
}

fs::path file_of(const Template& t, File file) {
  const fs::path dot = t.project / "repo" / ".vorn";
  switch (file) {
    case File::labels: return t.project / "labels.json";
    case File::variations: return t.project / "variations.json";
    case File::obliterated: return t.project / "obliterated.json";
    case File::project: return t.project / "project.json";
    case File::content_hashes: return t.project / "content-hashes.json";
    case File::immutable_level: {
      const auto head = record_files::head_revision(dot);
      return head ? dot / "immutable" / "index" / head->to_string().substr(0, 2) / "level" : fs::path();
    }
    case File::mutable_level: {
      const auto record = record_files::current_record_file(dot);
      return record ? record->parent_path() / "level" : fs::path();
    }
    case File::id: return dot / "id";
    case File::instance: return dot / "instance";
    case File::version: return dot / "mutable" / "version";
    case File::current_record: return record_files::current_record_file(dot).value_or(fs::path());
    case File::head_record: return record_files::head_record_file(dot).value_or(fs::path());
    case File::current_branch: return record_files::current_branch_record_file(dot).value_or(fs::path());
    case File::instance_record: return record_files::instance_record_file(dot).value_or(fs::path());
    case File::repository_metadata:
    case File::repository_name:
    case File::branch_metadata:
    case File::branch_name: {
      using Which = record_files::RepositoryRecord;
      const Which which = file == File::repository_metadata ? Which::repository_metadata
                          : file == File::repository_name   ? Which::repository_name
                          : file == File::branch_metadata   ? Which::branch_metadata
                                                            : Which::branch_name;
      // The repository is registered under the project id, the branch under
      // the name every store is made with.
      const auto place = record_files::repository_record(dot, which, which == Which::repository_name ? t.id : "main");
      return place ? place->file : fs::path();
    }
    case File::config: return dot / "config.toml";
    case File::mutable_epoch: return dot / "mutable" / "epoch";
    case File::immutable_epoch: return dot / "immutable" / "epoch";
    case File::info: return dot / "immutable" / "info";
  }
  return {};
}

// A record file of one record: a 16-byte header (version, reserved, count,
// reserved), one 4-byte index slot, then the 80-byte record (a 16-byte
// context, a 32-byte key, a 32-byte value).
constexpr std::size_t kLoneRecordFile = 16 + 4 + 80;

std::size_t flip_at(Damage how) {
  switch (how) {
    case Damage::version_flipped: return 0;
    case Damage::reserved_flipped: return 4;
    case Damage::count_flipped: return 8;
    case Damage::index_flipped: return 16;
    case Damage::context_flipped: return 20 + 5;
    case Damage::key_flipped: return 36 + 20;
    case Damage::value_flipped: return 68 + 20;
    default: return 0;
  }
}

// The offset of the byte a value's one-bit flip changes: in the first
// string value of a JSON record (after a ':' or an array's '['), or of the
// `key` member's value, a letter or digit whose low bit flipped keeps its
// class, so that the record still reads.
std::size_t value_bit_at(const std::string& bytes, std::string_view key) {
  std::size_t from = 0;
  if (!key.empty()) from = bytes.find("\"" + std::string(key) + "\"");
  for (std::size_t at = from == std::string::npos ? 0 : from; at < bytes.size(); ++at) {
    if (bytes[at] != ':' && bytes[at] != '[') continue;
    std::size_t open = bytes.find('"', at);
    if (open == std::string::npos) break;
    const std::size_t close = bytes.find('"', open + 1);
    if (close == std::string::npos) break;
    for (std::size_t i = open + 1 + (close - open - 1) / 2; i < close; ++i) {
      const char c = bytes[i], flipped = static_cast<char>(c ^ 1);
      if ((std::isdigit(static_cast<unsigned char>(c)) && std::isdigit(static_cast<unsigned char>(flipped))) ||
          (std::isalpha(static_cast<unsigned char>(c)) && std::isalpha(static_cast<unsigned char>(flipped))))
        return i;
    }
    at = close;
  }
  return std::string::npos;
}

void damage(const fs::path& file, Damage how) {
  const auto rewrite = [&](const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  std::string bytes = read_all(file);
  switch (how) {
    case Damage::deleted: fs::remove(file); return;
    case Damage::truncated: fs::resize_file(file, fs::file_size(file) / 2); return;
    case Damage::emptied: fs::resize_file(file, 0); return;
    case Damage::zero_filled: rewrite(std::string(bytes.size(), '\0')); return;
    case Damage::garbled:
      // The same size, bytes of no format.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 167 + 89) & 0xff);
      rewrite(bytes);
      return;
    case Damage::flipped:
      // The high bit: a text file no longer reads as UTF-8, a binary one
      // holds another value.
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x80);
      rewrite(bytes);
      return;
    case Damage::unreadable: fs::permissions(file, fs::perms::none); return;
    case Damage::directory:
      fs::remove(file);
      fs::create_directories(file / "inner");
      return;
    case Damage::value_bit_flipped: {
      const std::size_t at = value_bit_at(bytes, file.filename() == "project.json" ? "blend_path" : "");
      ASSERT_NE(at, std::string::npos) << file;
      bytes[at] = static_cast<char>(bytes[at] ^ 1);
      rewrite(bytes);
      return;
    }
    default:
      bytes[flip_at(how)] = static_cast<char>(bytes[flip_at(how)] ^ 0x80);
      rewrite(bytes);
      return;
  }
}

// One row: the file damaged one way on a copy of the template, then the
// second run's answers.
void check_row(Template& t, std::size_t f, std::size_t d) {
  t.reset();
  const File file = kFiles[f].file;
  const Damage how = kDamages[d].first;
  const fs::path damaged = file_of(t, file);
  ASSERT_FALSE(damaged.empty());
  ASSERT_TRUE(fs::is_regular_file(damaged)) << damaged;
  if (layout_flip(how)) {
    ASSERT_EQ(fs::file_size(damaged), kLoneRecordFile) << damaged;
  }
  const std::string intact = read_all(damaged);
  damage(damaged, how);

  // The checkpoints the next turn leaves: the newest four kept turns, the
  // new one, the try and the copy kept before the restore.
  json steps = json::array({
      invocation("checkpoints_verify", {{"projectId", t.id}}),                          // 0
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 1
      edit("tower.door = 1"),                                                           // 2
      test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"),  // 3
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 4
  });
  // The project record holds the retention: written again, it holds none,
  // and no turn is pruned until one is set.
  const bool retention_lost = file == File::project;
  std::vector<std::string> after(t.kept.begin() + (retention_lost ? 0 : 1), t.kept.end());
  after.push_back(t.try_id);
  after.push_back(t.pre_restore);
  for (const auto& cid : after)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", cid}}));
  steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", "$newest"}}));
  // What the run leaves, restores' copies included.
  steps.push_back(invocation("checkpoints_history", {{"projectId", t.id}}));
  const auto run =
      t.run(steps, 300s * test_support::kSanitizerSlowdown, fmt::format("{}-{}", kFiles[f].name, kDamages[d].second));
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  const std::string logged = run.answers_text + run.process.err + run.process.out;
  {
    // What the survey counts, whatever the expectations below say.
    if (a[1]["ok"] == true) {
      const auto now = listed_ids(a[1]["body"]);
      for (const auto& cid : t.listed) g_cell.hidden += std::find(now.begin(), now.end(), cid) == now.end() ? 1 : 0;
    }
    g_cell.locked = a[1]["ok"] != true || a[3]["ok"] != true;
    // The store's own small records are declared as named by the history
    // and written again by the next turn: a cell holds that form when the
    // refused history names the damaged file and the next turn goes through.
    const bool own_record = file == File::immutable_level || file == File::mutable_level || file == File::id ||
                            file == File::instance || file == File::version || file == File::current_record ||
                            file == File::current_branch || file == File::config || file == File::info;
    const bool named_then_mended =
        a[1]["ok"] != true && a[3]["ok"] == true && text_of(a[1]).find(damaged.string()) != std::string::npos;
    g_cell.declared = g_cell.locked && (file == File::head_record || (own_record && named_then_mended));
    std::vector<std::string> reloaded;
    {
      std::lock_guard lock(t.mu);
      reloaded = t.reloaded;
    }
    std::size_t next_reload = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const bool ok = a[static_cast<int>(5 + i)]["ok"] == true;
      const bool same = ok && next_reload < reloaded.size() && reloaded[next_reload] == t.scenes.at(after[i]);
      if (ok) ++next_reload;
      g_cell.lost += same ? 0 : 1;
    }
    g_cell.wrong = a[0]["ok"] == true && a[0]["body"]["ok"] == true && (g_cell.lost > 0 || g_cell.hidden > 0);
  }

  // Nothing was moved aside: no store in the quarantine.
  const fs::path quarantine = t.project.parent_path() / ".quarantine";
  if (fs::is_directory(quarantine)) {
    EXPECT_TRUE(fs::is_empty(quarantine)) << "nothing is moved aside\n" << logged;
  }

  // The verify names the file, as its verdict or its error; a deleted
  // labels file reads as no labels, a deleted hashes file as no hashes
  // (each restore then checks the scene against the store alone).
  const bool read_as_none = (file == File::labels || file == File::content_hashes) && how == Damage::deleted;
  // An epoch file is the stores' change counter, which a store that finds
  // it missing or of another size writes anew with a new identity at its
  // next claim, and any 16 bytes are a counter: only one that cannot be
  // read as a file is damage.
  const bool rewritten_by_store = (file == File::mutable_epoch || file == File::immutable_epoch) &&
                                  how != Damage::unreadable && how != Damage::directory;
  if (!read_as_none && !rewritten_by_store) {
    EXPECT_NE(text_of(a[0]).find(damaged.string()), std::string::npos) << "the verify names the file: " << a[0];
  }
  if (a[0]["ok"] == true) {
    EXPECT_EQ(a[0]["body"]["unrecoverable"], false) << a[0];
  }
  // A file that cannot be read as a file, and a project record that does
  // not read (no restore goes through until the next turn writes it again),
  // are never called whole: the verify says the store is not, or that it
  // set the file aside.
  const bool unusable = how == Damage::unreadable || how == Damage::directory;
  if ((unusable || file == File::project) && a[0]["ok"] == true) {
    EXPECT_TRUE(a[0]["body"]["ok"] == false || a[0]["body"]["healed"] == true) << a[0];
  }
  // The store's registration of the working copy, lost or damaged, is
  // never called whole: the verify says it is not, or that the store wrote
  // it again as the check opened it. The store registers a working copy it
  // finds unregistered again; a record that names metadata the store does
  // not hold, or a file whose header only is off (which the store reads and
  // writes no more), stays so, and every later verify says it.
  const bool registration = file == File::instance_record;
  const bool registration_stays = registration && (how == Damage::value_flipped || how == Damage::reserved_flipped);
  if (registration) {
    EXPECT_TRUE(a[0]["body"]["ok"] == false || a[0]["body"]["healed"] == true) << a[0];
  }
  // The records of the repository and of its branch are read by no
  // checkpoint or restore: lost or damaged, the verify says so with the
  // record's file. Their metadata the program cannot write again, and every
  // later verify says it is lost; the branch's name record it writes again
  // at the next turn from the working copy's record of its branch, but for
  // a header whose reserved word only is off, which the store reads.
  const bool name_written_again = file == File::branch_name;
  const bool stays_told = repository_record(file) && (!name_written_again || how == Damage::reserved_flipped);
  if (repository_record(file) && a[0]["ok"] == true) {
    EXPECT_EQ(a[0]["body"]["ok"], false) << a[0];
  }
  // A damaged file is kept under a name of its own, but for the record
  // index's files (their own rows tell), the epoch files above, an
  // unreadable epoch file, which a claim replaces, and a zeroed instance
  // file, which the store writes again from its registration of the working
  // copy as it opens (the verify tells what it found first).
  const bool claimed_anew =
      ((file == File::mutable_epoch || file == File::immutable_epoch) && how == Damage::unreadable) ||
      (file == File::instance && how == Damage::zero_filled);
  if (how != Damage::deleted && !record_file(file) && !rewritten_by_store && !claimed_anew) {
    EXPECT_TRUE(how == Damage::directory ? fs::is_directory(damaged.string() + ".damaged")
                                         : fs::is_regular_file(damaged.string() + ".damaged"))
        << "kept beside: " << damaged << "\n"
        << logged;
  }

  // Listed, when the history answers: every kept checkpoint, none pruned.
  if (a[1]["ok"] == true) {
    EXPECT_EQ(listed_ids(a[1]["body"]), t.listed) << a[1];
  } else {
    EXPECT_NE(text_of(a[1]).find(damaged.string()), std::string::npos) << "the history names the file: " << a[1];
  }

  // The branch head record and the working copy's record of its branch,
  // which every listing and commit starts from, are read past when lost or
  // damaged: the project's own records name every checkpoint, and the next
  // turn stands on the one the working copy is on and writes them again.
  // After the next turn: the retention's turns, the try and the copy.
  ASSERT_EQ(a[3]["ok"], true) << a[3] << "\n" << logged;
  const std::string newest = a[3]["body"]["checkpoint"]["id"];
  std::map<std::string, std::string> scenes = t.scenes;
  scenes[newest] = t.working + "\n" + "tower.door = 1";
  after.push_back(newest);
  std::vector<std::string> wanted = after;
  std::sort(wanted.begin(), wanted.end());
  ASSERT_EQ(a[4]["ok"], true) << a[4];
  EXPECT_EQ(listed_ids(a[4]["body"]), wanted) << a[4];
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(a[static_cast<int>(5 + i)]["ok"], true) << after[i] << ": " << a[static_cast<int>(5 + i)];
  std::vector<std::string> reloaded;
  {
    std::lock_guard lock(t.mu);
    reloaded = t.reloaded;
  }
  ASSERT_EQ(reloaded.size(), after.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_TRUE(reloaded[i] == scenes[after[i]])
        << after[i] << " came back as " << reloaded[i].size() << " bytes, not " << scenes[after[i]].size();

  if (name_written_again) {
    const fs::path dot = t.project / "repo" / ".vorn";
    const auto place = record_files::repository_record(dot, record_files::RepositoryRecord::branch_name, "main");
    const auto branch = record_files::current_branch_id(dot);
    ASSERT_TRUE(place && branch) << logged;
    ASSERT_TRUE(place->value && *place->value) << damaged << "\n" << logged;
    EXPECT_TRUE(std::equal(branch->bytes.begin(), branch->bytes.end(), (*place->value)->bytes.begin()))
        << (*place->value)->to_string();
  }
  // A level marker is back as its group's bucket files show it, whether or
  // not the newest checkpoint's reading went through its group, and the
  // store's configuration as the program makes its stores.
  if (file == File::immutable_level || file == File::mutable_level || file == File::config) {
    EXPECT_EQ(read_all(damaged), intact) << damaged << "\n" << logged;
  }

  // A second start finds what the first left: the verify finds nothing it
  // cannot restore, the checkpoints the first run left are listed, and the
  // oldest kept one restores.
  const json again = json::array({
      invocation("checkpoints_verify", {{"projectId", t.id}}),
      invocation("checkpoints_history", {{"projectId", t.id}}),
      invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", after.front()}}),
  });
  const auto second = t.run(again, 180s * test_support::kSanitizerSlowdown,
                            fmt::format("{}-{}-again", kFiles[f].name, kDamages[d].second));
  ASSERT_EQ(second.process.exit_code, 0) << second.diagnostics();
  auto b = second.tagged();
  ASSERT_EQ(b.size(), again.size()) << second.diagnostics();
  ASSERT_EQ(b[0]["ok"], true) << b[0];
  EXPECT_EQ(b[0]["body"]["unrecoverable"], false) << b[0];
  if (registration) {
    EXPECT_EQ(b[0]["body"]["ok"], !registration_stays) << b[0];
  }
  if (repository_record(file)) {
    EXPECT_EQ(b[0]["body"]["ok"], !stays_told) << b[0];
  }
  if (registration_stays || stays_told) {
    EXPECT_NE(text_of(b[0]).find(damaged.string()), std::string::npos) << "the verify names the file: " << b[0];
  }
  ASSERT_EQ(b[1]["ok"], true) << b[1];
  const json& left = a[static_cast<int>(steps.size()) - 1];
  ASSERT_EQ(left["ok"], true) << left;
  const std::vector<std::string> ids = listed_ids(left["body"]);
  for (const auto& cid : wanted) EXPECT_NE(std::find(ids.begin(), ids.end(), cid), ids.end()) << cid << ": " << left;
  EXPECT_EQ(listed_ids(b[1]["body"]), ids) << b[1];
  EXPECT_EQ(b[2]["ok"], true) << b[2];
  std::lock_guard lock(t.mu);
  ASSERT_EQ(t.reloaded.size(), after.size() + 1);
  EXPECT_TRUE(t.reloaded.back() == scenes[after.front()]) << after.front();
}

// One bit of one value of a side record flipped, the record still reading
// as one: the one check of what the user can restore. Every checkpoint
// listed before is listed; each listed one restores byte for byte, or the
// deep verify names it and the damaged record; the verify says ok only when
// every one restores; the next turn is taken and restores byte for byte.
void check_value_row(Template& t, std::size_t f) {
  t.reset();
  const fs::path damaged = file_of(t, kFiles[f].file);
  ASSERT_TRUE(fs::is_regular_file(damaged)) << damaged;
  damage(damaged, Damage::value_bit_flipped);
  // The listing first, in a run of its own, to know what to restore.
  const auto listing = t.run(json::array({invocation("checkpoints_history", {{"projectId", t.id}})}),
                             120s * test_support::kSanitizerSlowdown, fmt::format("{}-value-listing", kFiles[f].name));
  ASSERT_EQ(listing.process.exit_code, 0) << listing.diagnostics();
  auto l = listing.tagged();
  std::vector<std::string> listed;
  if (l[0]["ok"] == true) listed = listed_ids(l[0]["body"]);
  json steps = json::array({invocation("checkpoints_verify", {{"projectId", t.id}})});  // 0
  for (const auto& cid : listed)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", cid}}));
  const std::size_t next = steps.size();
  steps.push_back(edit("tower.door = 1"));
  steps.push_back(test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"));
  steps.push_back(edit("tower.window = 1"));
  steps.push_back(snapshot("window"));
  steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", "$newest"}}));
  const auto run = t.run(steps, 300s * test_support::kSanitizerSlowdown, fmt::format("{}-value-bit", kFiles[f].name));
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  std::vector<std::string> reloaded;
  {
    std::lock_guard lock(t.mu);
    reloaded = t.reloaded;
  }
  // What the survey counts, then what the check asks.
  for (const auto& cid : t.listed) g_cell.hidden += std::find(listed.begin(), listed.end(), cid) == listed.end();
  g_cell.locked = l[0]["ok"] != true || a[static_cast<int>(next + 1)]["ok"] != true;
  std::size_t next_reload = 0;
  std::vector<std::string> failed;
  const std::string said = text_of(a[0]);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const json& answer = a[static_cast<int>(1 + i)];
    const auto scene = t.scenes.find(listed[i]);
    bool whole = false;
    if (answer["ok"] == true) {
      whole = next_reload < reloaded.size() && scene != t.scenes.end() && reloaded[next_reload] == scene->second;
      ++next_reload;
    }
    if (whole) continue;
    failed.push_back(listed[i]);
    // A verdict that every restore is refused names each checkpoint as well.
    const bool named = (said.find(listed[i]) != std::string::npos || said.find("every restore") != std::string::npos) &&
                       said.find(damaged.string()) != std::string::npos;
    if (!named || answer["ok"] == true) ++g_cell.lost;
    EXPECT_TRUE(named) << listed[i] << " does not restore (" << answer.dump().substr(0, 600)
                       << ") and the verify does not name it and " << damaged << ": " << a[0];
    EXPECT_NE(answer["ok"], true) << listed[i] << " answered ok with other bytes";
  }
  const bool verdict_ok = a[0]["ok"] == true && a[0]["body"]["ok"] == true;
  g_cell.wrong = verdict_ok && (!failed.empty() || g_cell.hidden > 0);
  EXPECT_EQ(g_cell.hidden, 0) << "hidden: " << l[0];
  EXPECT_FALSE(g_cell.wrong) << "the verify says ok over " << failed.size() << " checkpoints that do not restore";
  ASSERT_EQ(a[static_cast<int>(next + 1)]["ok"], true) << a[static_cast<int>(next + 1)];
  // The project record naming another scene refuses the restores the verify
  // names; the next snapshot writes the record's scene again from the open
  // one, whose path is this project's, keeping the damaged copy, and the
  // restore after it goes through.
  if (said.find("refused (restore_project_unavailable)") != std::string::npos) {
    const fs::path kept = damaged.string() + ".damaged";
    EXPECT_EQ(read_all(kept).find(t.blend.string()), std::string::npos) << kept;
    EXPECT_NE(read_all(damaged).find(t.blend.string()), std::string::npos) << damaged;
  }
  ASSERT_EQ(a[static_cast<int>(next + 4)]["ok"], true) << a[static_cast<int>(next + 4)];
  const std::string scene = read_all(t.blend);
  EXPECT_NE(scene.find("tower.door = 1"), std::string::npos);
  EXPECT_EQ(scene.find("tower.window = 1"), std::string::npos);
}

// A file's damages, a few to a test: each test is a process of its own that
// makes the template again, so a row stays short enough to run beside the
// others, and a sanitizer build's row within its limit.
struct DamageRow {
  std::size_t file;
  std::vector<std::size_t> damages;
  std::string name;
};

void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

// `value_bits`: the survey's one-bit flips of the side records' values,
// which scripts/checkpoint_damage_survey.sh runs with the rest.
std::vector<DamageRow> damage_rows(bool value_bits = false) {
  constexpr std::size_t kDamagesPerRow = 4;
  std::vector<DamageRow> rows;
  for (std::size_t f = 0; f < std::size(kFiles); ++f) {
    std::vector<std::size_t> damages;
    for (std::size_t d = 0; d < std::size(kDamages); ++d) {
      const Damage how = kDamages[d].first;
      if (how == Damage::value_bit_flipped) {
        if (value_bits && side_record(kFiles[f].file)) damages.push_back(d);
        continue;
      }
      if (value_bits) continue;
      if (!layout_flip(how) || record_file(kFiles[f].file)) damages.push_back(d);
    }
    const std::size_t parts = (damages.size() + kDamagesPerRow - 1) / kDamagesPerRow;
    for (std::size_t part = 0; part < parts; ++part) {
      const auto first = damages.begin() + static_cast<std::ptrdiff_t>(part * kDamagesPerRow);
      const auto last =
          damages.begin() + static_cast<std::ptrdiff_t>(std::min(damages.size(), (part + 1) * kDamagesPerRow));
      rows.push_back(
          {f, std::vector<std::size_t>(first, last), fmt::format("{}_{}_of_{}", kFiles[f].name, part + 1, parts)});
    }
  }
  return rows;
}

// The store both tables damage, made once per run of the test binary.
template <class Param>
class DamagedStore : public testing::TestWithParam<Param> {
 protected:
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  static inline Template* made_ = nullptr;
};

class CheckpointSideFileDamage : public DamagedStore<DamageRow> {
 protected:
  // The row's damages share it. Which record file holds a record follows
  // from random ids: a template whose working-copy or head record shares its
  // file with another record is made again, so that the layout's fixed
  // places are that record's.
  static void SetUpTestSuite() {
    for (int tries = 0; tries < 16; ++tries) {
      made_ = new Template();
      if (records_alone(*made_)) return;
      delete made_;
    }
    made_ = new Template();
  }
  static bool records_alone(const Template& t) {
    std::error_code ec;
    for (const File file : {File::current_record, File::head_record, File::current_branch, File::instance_record,
                            File::repository_metadata, File::repository_name, File::branch_metadata, File::branch_name})
      if (fs::file_size(file_of(t, file), ec) != kLoneRecordFile) return false;
    return true;
  }
};

TEST_P(CheckpointSideFileDamage, TheFileIsNamedAndEveryKeptCheckpointStays) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  ASSERT_EQ(t.listed.size(), static_cast<std::size_t>(kKeep + 2));
  const DamageRow& row = GetParam();
  for (std::size_t d : row.damages) {
    const std::string cell = fmt::format("{} {}", kFiles[row.file].name, kDamages[d].second);
    SCOPED_TRACE(cell);
    if (kDamages[d].first == Damage::value_bit_flipped)
      survey_cell(cell, [&] { check_value_row(t, row.file); });
    else
      survey_cell(cell, [&] { check_row(t, row.file, d); });
  }
}

INSTANTIATE_TEST_SUITE_P(EachFile, CheckpointSideFileDamage, testing::ValuesIn(damage_rows()),
                         [](const testing::TestParamInfo<DamageRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(DISABLED_ValueBits, CheckpointSideFileDamage, testing::ValuesIn(damage_rows(true)),
                         [](const testing::TestParamInfo<DamageRow>& info) { return info.param.name; });

// One value of each side record with one bit flipped, so that the file
// still reads as what it holds (a hex digit stays one, a text stays JSON
// text): what a restore, the history and a prune read there then disagrees
// with the store. The one check: every listed checkpoint restores byte for
// byte, or the deep verify names it (or says every restore is refused) and
// the damaged file; the verify answers ok only when every one restores.
// Nothing the project kept is hidden, the next turn is taken, and a
// disagreement the program cannot settle from the store stays told and the
// file as it is. A try's role flipped is a word the record cannot hold, so
// the record is written again from the tries' own commits; a content hash
// whose checkpoint the store gives back whole and a scene path of this
// project's own scene are written again from the store and the open scene;
// the prune's floor
// (`obliterated-below.json`) is checked against the store before the walk
// stops at it, so a changed number or id there only makes the walk longer.
enum class Value {
  content_hash,
  scene_path,
  project_id,
  label,
  try_base,
  try_set,
  try_role,
  obliterated_id,
  floor_below,
  floor_first,
  floor_head
};

struct ValueCase {
  Value value;
  const char* name;
  // What every verify of the run answers as "ok"; none: whatever the one
  // check asks.
  std::optional<bool> ok;
  // The file stays as it was damaged.
  bool stays;
};

constexpr ValueCase kValues[] = {
    {Value::content_hash, "content_hash", std::nullopt, false},
    {Value::scene_path, "scene_path", std::nullopt, false},
    {Value::project_id, "project_id", false, true},
    {Value::label, "label", true, true},
    {Value::try_base, "try_base", false, true},
    {Value::try_set, "try_set", false, true},
    {Value::try_role, "try_role", std::nullopt, false},
    {Value::obliterated_id, "obliterated_id", std::nullopt, false},
    {Value::floor_below, "floor_below", true, false},
    {Value::floor_first, "floor_first", true, false},
    {Value::floor_head, "floor_head", true, false},
};

// One bit of the first character of `text` at or after `from` that a flip
// of its lowest bit leaves of the same kind: a hex digit ('0'-'9', 'b'-'e')
// or, with `letters`, a lower-case letter.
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

void check_value_row(Template& t, const ValueCase& row) {
  t.reset();
  using ojson = nlohmann::ordered_json;
  fs::path file;
  const auto edit_json = [&](const fs::path& path, const std::function<void(ojson&)>& change) {
    file = path;
    ojson j = ojson::parse(read_all(path));
    change(j);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << j.dump(2);
  };
  // The kept turn after the oldest, which the next turn's prune leaves.
  const std::string second = t.kept[1];
  switch (row.value) {
    case Value::content_hash:
      edit_json(t.project / "content-hashes.json", [&](ojson& j) { j[second] = one_bit(j[second]); });
      break;
    case Value::scene_path:
      edit_json(t.project / "project.json", [&](ojson& j) {
        const std::string path = j["blend_path"];
        j["blend_path"] = one_bit(path, path.rfind('/') + 1, /*letters=*/true);
      });
      break;
    case Value::project_id:
      edit_json(t.project / "project.json", [&](ojson& j) { j["project_id"] = one_bit(j["project_id"]); });
      break;
    case Value::label:
      edit_json(t.project / "labels.json",
                [&](ojson& j) { j[t.labelled] = one_bit(j[t.labelled], 0, /*letters=*/true); });
      break;
    case Value::try_base:
      edit_json(t.project / "variations.json", [&](ojson& j) {
        j["checkpoints"][t.try_id]["baseId"] = one_bit(j["checkpoints"][t.try_id]["baseId"]);
      });
      break;
    case Value::try_set:
      edit_json(t.project / "variations.json", [&](ojson& j) {
        j["checkpoints"][t.try_id]["setId"] = one_bit(j["checkpoints"][t.try_id]["setId"], 0, /*letters=*/true);
      });
      break;
    case Value::try_role:
      edit_json(t.project / "variations.json", [&](ojson& j) {
        j["checkpoints"][t.try_id]["role"] = one_bit(j["checkpoints"][t.try_id]["role"], 0, /*letters=*/true);
      });
      break;
    case Value::floor_below:
    case Value::floor_head:
      edit_json(t.project / "obliterated-below.json", [&](ojson& j) {
        const char* key = row.value == Value::floor_below ? "below" : "head";
        j[key] = j[key].get<std::uint64_t>() ^ 1u;
      });
      break;
    case Value::floor_first:
      edit_json(t.project / "obliterated-below.json", [&](ojson& j) { j["first"] = one_bit(j["first"]); });
      break;
    case Value::obliterated_id:
      // The newest pruned turn's id.
      edit_json(t.project / "obliterated.json", [&](ojson& j) {
        for (auto& cid : j)
          if (cid == t.pruned.back()) cid = one_bit(cid);
      });
      break;
  }
  const std::string damaged = read_all(file);

  std::vector<std::string> tried = t.listed;
  tried.insert(tried.end(), t.pruned.begin(), t.pruned.end());
  json steps = json::array({invocation("checkpoints_verify", {{"projectId", t.id}}),     // 0
                            invocation("checkpoints_history", {{"projectId", t.id}})});  // 1
  for (const auto& cid : tried)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", cid}}));
  const std::size_t next = steps.size();
  steps.push_back(edit("tower.door = 1"));
  steps.push_back(test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"));
  steps.push_back(invocation("checkpoints_history", {{"projectId", t.id}}));
  steps.push_back(invocation("checkpoints_verify", {{"projectId", t.id}}));
  const auto run = t.run(steps, 300s * test_support::kSanitizerSlowdown, fmt::format("value-{}", row.name));
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  const std::string logged = run.answers_text + run.process.err + run.process.out;

  ASSERT_EQ(a[0]["ok"], true) << a[0];
  const json& verdict = a[0]["body"];
  const std::string said = verdict.dump();
  EXPECT_EQ(verdict["unrecoverable"], false) << verdict;
  ASSERT_EQ(a[1]["ok"], true) << a[1];
  const std::vector<std::string> listed = listed_ids(a[1]["body"]);
  for (const auto& cid : t.listed)
    EXPECT_NE(std::find(listed.begin(), listed.end(), cid), listed.end()) << "hidden: " << cid << "\n" << a[1];

  std::vector<std::string> reloaded;
  {
    std::lock_guard lock(t.mu);
    reloaded = t.reloaded;
  }
  std::size_t back = 0;
  bool every_one_whole = true;
  for (std::size_t i = 0; i < tried.size(); ++i) {
    const std::string& cid = tried[i];
    const json& answer = a[static_cast<int>(2 + i)];
    const bool came_back = answer["ok"] == true && back < reloaded.size() && reloaded[back] == t.scenes.at(cid);
    if (answer["ok"] == true) ++back;
    if (std::find(listed.begin(), listed.end(), cid) == listed.end()) {
      EXPECT_EQ(answer["ok"], false) << "a checkpoint not listed restores: " << cid << " " << answer;
      continue;
    }
    if (came_back) continue;
    every_one_whole = false;
    const bool named = said.find(cid) != std::string::npos || said.find("every restore") != std::string::npos;
    EXPECT_TRUE(named && said.find(file.string()) != std::string::npos)
        << cid << " does not restore (" << answer << ") and the verify does not name it and " << file << ": "
        << verdict;
  }
  if (verdict["ok"] == true) {
    EXPECT_TRUE(every_one_whole) << "the verify says ok over a checkpoint that does not restore: " << verdict;
  }
  if (row.ok) {
    EXPECT_EQ(verdict["ok"], *row.ok) << verdict;
  }
  if (verdict["ok"] == false) {
    EXPECT_NE(said.find(file.string()), std::string::npos) << "the verify names the file: " << verdict;
  }

  // The next turn is taken, and every checkpoint the retention keeps stays
  // listed.
  ASSERT_EQ(a[static_cast<int>(next + 1)]["ok"], true) << a[static_cast<int>(next + 1)] << "\n" << logged;
  const json& after = a[static_cast<int>(next + 2)];
  ASSERT_EQ(after["ok"], true) << after;
  const std::vector<std::string> left = listed_ids(after["body"]);
  for (std::size_t i = 1; i < t.kept.size(); ++i)
    EXPECT_NE(std::find(left.begin(), left.end(), t.kept[i]), left.end()) << t.kept[i] << ": " << after;
  for (const auto& cid : t.pruned)
    EXPECT_EQ(std::find(left.begin(), left.end(), cid), left.end()) << "a pruned checkpoint is back: " << cid;
  const json& again = a[static_cast<int>(next + 3)];
  ASSERT_EQ(again["ok"], true) << again;
  if (row.ok) {
    EXPECT_EQ(again["body"]["ok"], *row.ok) << again;
  }
  // Later checkpoints record their own hashes beside the damaged one.
  if (row.stays && row.value == Value::content_hash) {
    EXPECT_EQ(json::parse(read_all(file))[second], json::parse(damaged)[second]) << file << " was written over";
  } else if (row.stays) {
    EXPECT_EQ(read_all(file), damaged) << file << " was written over";
  }
}

class CheckpointSideRecordValue : public DamagedStore<std::size_t> {
 protected:
  static void SetUpTestSuite() { made_ = new Template(); }
};

TEST_P(CheckpointSideRecordValue, EveryListedCheckpointRestoresOrTheVerifyNamesItAndTheFile) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  check_value_row(t, kValues[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(EachValue, CheckpointSideRecordValue, testing::Range<std::size_t>(0, std::size(kValues)),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kValues[info.param].name);
                         });

// The records a damaged store must not lose more than their own of: an
// older kept turn's own record, its index file deleted, cut or emptied (the
// turn chosen whose record is alone in its file, so the loss is that turn's
// alone), and an obliterated.json that names a kept turn. The history lists
// every other checkpoint, the verify names the damaged file, the next turn
// is taken, its retention counts no lost turn, and every listed checkpoint
// restores byte for byte.
//
// A pruned turn's own record lost with its index file costs nothing: the
// history lists what it did, every verify, before the next turn and after
// it, answers ok without naming the pruned turn, and every kept checkpoint
// restores byte for byte.
//
// And a group of the store's index that holds fragments every turn's scene
// shares, with no checkpoint's own record: its pack files deleted, or its
// index files deleted, cut in half or emptied. The checkpoints that need
// those fragments cannot be restored, and the verify names the group; the
// next turn stores them again from the working scene, is listed, and
// restores byte for byte, as do the turns after it, in that run and the
// next.
enum class Record {
  index_deleted,
  index_cut,
  index_emptied,
  kept_turn_obliterated,
  shared_pack_deleted,
  shared_index_deleted,
  shared_index_cut,
  shared_index_emptied,
  pruned_turn_index_deleted
};

constexpr std::pair<Record, const char*> kRecords[] = {
    {Record::index_deleted, "older_turn_index_deleted"},
    {Record::index_cut, "older_turn_index_cut"},
    {Record::index_emptied, "older_turn_index_emptied"},
    {Record::kept_turn_obliterated, "kept_turn_obliterated"},
    {Record::shared_pack_deleted, "shared_fragment_pack_deleted"},
    {Record::shared_index_deleted, "shared_fragment_index_deleted"},
    {Record::shared_index_cut, "shared_fragment_index_cut"},
    {Record::shared_index_emptied, "shared_fragment_index_emptied"},
    {Record::pruned_turn_index_deleted, "pruned_turn_index_deleted"},
};

// The index group with the most pack bytes whose name starts no
// checkpoint's id, so that it holds shared content and no checkpoint's own
// record; none when every group with packs starts one.
std::optional<fs::path> shared_group(const Template& t) {
  const fs::path index = t.project / "repo" / ".vorn" / "immutable" / "index";
  std::optional<fs::path> best;
  std::uintmax_t most = 0;
  std::error_code ec;
  for (const auto& g : fs::directory_iterator(index, ec)) {
    const std::string name = g.path().filename().string();
    if (std::any_of(t.scenes.begin(), t.scenes.end(), [&](const auto& s) { return s.first.starts_with(name); }))
      continue;
    std::uintmax_t bytes = 0;
    for (const auto& f : fs::directory_iterator(g.path() / "pack", ec))
      if (f.is_regular_file()) bytes += f.file_size();
    if (bytes > most) most = bytes, best = g.path();
  }
  return best;
}

void check_shared_row(Template& t, Record record) {
  t.reset();
  const auto group = shared_group(t);
  ASSERT_TRUE(group) << "every index group with packs starts a checkpoint's id";
  for (const auto& e : fs::directory_iterator(*group)) {
    const std::string name = e.path().filename().string();
    if (record == Record::shared_pack_deleted && name == "pack")
      for (const auto& f : fs::directory_iterator(e.path())) fs::remove(f.path());
    if (!name.starts_with("index_")) continue;
    if (record == Record::shared_index_deleted) fs::remove(e.path());
    if (record == Record::shared_index_cut) fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
    if (record == Record::shared_index_emptied) fs::resize_file(e.path(), 0);
  }
  // No verify before the next turn: its healing would drop the entries
  // that name the lost bytes, and the turn would never meet them.
  const json steps = json::array({
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 0
      edit("tower.door = 1"),                                                           // 1
      test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"),  // 2
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 3
      // A later turn, so that the restore reads the store, not the working scene.
      edit("tower.window = 1"),                                                               // 4
      snapshot("window"),                                                                     // 5
      invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", "$newest"}}),  // 6
      invocation("checkpoints_verify", {{"projectId", t.id}}),                                // 7
  });
  const auto run =
      t.run(steps, 300s * test_support::kSanitizerSlowdown, fmt::format("shared-{}", static_cast<int>(record)));
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  const std::string logged = run.answers_text + run.process.err + run.process.out;

  // Every checkpoint is still listed: no own record was in the group.
  ASSERT_EQ(a[0]["ok"], true) << a[0];
  EXPECT_EQ(listed_ids(a[0]["body"]), t.listed) << a[0];
  // The next turn is taken over the loss, stores again what the store lost
  // from the working scene, and comes back byte for byte once the working
  // scene is another.
  ASSERT_EQ(a[2]["ok"], true) << a[2] << "\n" << logged;
  const std::string newest = a[2]["body"]["checkpoint"]["id"];
  const std::string scene = t.working + "\n" + "tower.door = 1";
  ASSERT_EQ(a[3]["ok"], true) << a[3];
  const auto after = listed_ids(a[3]["body"]);
  EXPECT_NE(std::find(after.begin(), after.end(), newest), after.end()) << a[3];
  ASSERT_EQ(a[5]["ok"], true) << a[5] << "\n" << logged;
  ASSERT_EQ(a[6]["ok"], true) << a[6] << "\n" << logged;
  EXPECT_EQ(read_all(t.blend), scene);
  {
    std::lock_guard lock(t.mu);
    ASSERT_EQ(t.reloaded.size(), 1u);
    EXPECT_TRUE(t.reloaded[0] == scene) << "came back as " << t.reloaded[0].size() << " bytes, not " << scene.size();
  }
  // Its content is whole in the store: the deep verify never names it.
  ASSERT_EQ(a[7]["ok"], true) << a[7];
  EXPECT_EQ(a[7]["body"]["unrecoverable"], false) << a[7];
  EXPECT_EQ(text_of(a[7]).find(newest), std::string::npos) << a[7].dump().substr(0, 4000);

  // A second start goes on from what the first left: another turn is taken,
  // and it and the first run's new turn read back byte for byte.
  const json again = json::array({
      edit("tower.stairs = 1"),                                                              // 0
      test_support::probe_steps::saving(snapshot("stairs"), "later", "/checkpoint/id"),      // 1
      edit("tower.bell = 1"),                                                                // 2
      invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", "$later"}}),  // 3
      invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", newest}}),    // 4
      invocation("checkpoints_history", {{"projectId", t.id}}),                              // 5
  });
  const auto second =
      t.run(again, 300s * test_support::kSanitizerSlowdown, fmt::format("shared-{}-again", static_cast<int>(record)));
  ASSERT_EQ(second.process.exit_code, 0) << second.diagnostics();
  auto b = second.tagged();
  ASSERT_EQ(b.size(), again.size()) << second.diagnostics();
  const std::string logged_again = second.answers_text + second.process.err + second.process.out;
  ASSERT_EQ(b[1]["ok"], true) << b[1] << "\n" << logged_again;
  const std::string later = b[1]["body"]["checkpoint"]["id"];
  EXPECT_NE(later, newest);
  EXPECT_EQ(b[3]["ok"], true) << b[3] << "\n" << logged_again;
  EXPECT_EQ(b[4]["ok"], true) << b[4] << "\n" << logged_again;
  ASSERT_EQ(b[5]["ok"], true) << b[5];
  const auto listed = listed_ids(b[5]["body"]);
  for (const auto& cid : {newest, later})
    EXPECT_NE(std::find(listed.begin(), listed.end(), cid), listed.end()) << cid << ": " << b[5];
  // The first run left the scene of its new turn open.
  const std::string stairs = scene + "\n" + "tower.stairs = 1";
  std::lock_guard lock(t.mu);
  ASSERT_EQ(t.reloaded.size(), 3u);
  EXPECT_TRUE(t.reloaded[1] == stairs) << "came back as " << t.reloaded[1].size() << " bytes, not " << stairs.size();
  EXPECT_TRUE(t.reloaded[2] == scene) << "came back as " << t.reloaded[2].size() << " bytes, not " << scene.size();
}

// An older kept turn, not the labelled one, whose own record is the only
// entry of its index file (16 bytes of header, 100 an entry), with that
// file; none when every such record shares its file with other content.
std::optional<std::pair<std::string, fs::path>> lone_older_record(const Template& t) {
  const fs::path immutable = t.project / "repo" / ".vorn" / "immutable" / "index";
  for (std::size_t i = 0; i + 1 < t.kept.size(); ++i) {
    const fs::path file = immutable / t.kept[i].substr(0, 2) / "index_00";
    std::error_code ec;
    if (t.kept[i] != t.labelled && fs::file_size(file, ec) == 116) return std::pair{t.kept[i], file};
  }
  return std::nullopt;
}

// A pruned turn whose own record is the only entry of its index file.
std::optional<std::pair<std::string, fs::path>> lone_pruned_record(const Template& t) {
  const fs::path immutable = t.project / "repo" / ".vorn" / "immutable" / "index";
  for (const auto& cid : t.pruned) {
    const fs::path file = immutable / cid.substr(0, 2) / "index_00";
    std::error_code ec;
    if (fs::file_size(file, ec) == 116) return std::pair{cid, file};
  }
  return std::nullopt;
}

void check_pruned_record_row(Template& t) {
  t.reset();
  const auto lone = lone_pruned_record(t);
  ASSERT_TRUE(lone) << "no pruned turn's record is alone in its index file";
  const auto& [lost, damaged] = *lone;
  fs::remove(damaged);

  std::vector<std::string> kept(t.kept.begin() + 1, t.kept.end());  // the next turn prunes the oldest
  kept.push_back(t.try_id);
  kept.push_back(t.pre_restore);
  json steps = json::array({
      invocation("checkpoints_verify", {{"projectId", t.id}}),                          // 0
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 1
      edit("tower.door = 1"),                                                           // 2
      test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"),  // 3
      invocation("checkpoints_verify", {{"projectId", t.id}}),                          // 4
  });
  for (const auto& cid : kept)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", cid}}));
  const auto run = t.run(steps, 300s * test_support::kSanitizerSlowdown, "pruned-record");
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  const std::string logged = run.answers_text + run.process.err + run.process.out;

  ASSERT_EQ(a[1]["ok"], true) << a[1];
  EXPECT_EQ(listed_ids(a[1]["body"]), t.listed) << a[1];
  ASSERT_EQ(a[3]["ok"], true) << a[3] << "\n" << logged;
  for (int v : {0, 4}) {
    ASSERT_EQ(a[v]["ok"], true) << a[v];
    EXPECT_EQ(a[v]["body"]["ok"], true) << a[v];
    EXPECT_EQ(text_of(a[v]).find(lost), std::string::npos) << lost << ": " << a[v];
  }
  std::vector<std::string> reloaded;
  {
    std::lock_guard lock(t.mu);
    reloaded = t.reloaded;
  }
  ASSERT_EQ(reloaded.size(), kept.size()) << logged;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(a[static_cast<int>(5 + i)]["ok"], true) << kept[i] << ": " << a[static_cast<int>(5 + i)];
    EXPECT_TRUE(reloaded[i] == t.scenes.at(kept[i]))
        << kept[i] << " came back as " << reloaded[i].size() << " bytes, not " << t.scenes.at(kept[i]).size();
  }
}

void check_record_row(Template& t, Record record) {
  t.reset();
  std::string lost;  // the turn whose own record the damage takes
  fs::path damaged;
  std::string hidden;  // the kept turn obliterated.json is made to name
  if (record == Record::kept_turn_obliterated) {
    hidden = t.kept[2];
    damaged = t.project / "obliterated.json";
    json ids = json::parse(read_all(damaged));
    ids.push_back(hidden);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << ids.dump();
  } else {
    const auto lone = lone_older_record(t);
    ASSERT_TRUE(lone) << "no older kept turn's record is alone in its index file";
    std::tie(lost, damaged) = *lone;
    if (record == Record::index_deleted) fs::remove(damaged);
    if (record == Record::index_cut) fs::resize_file(damaged, fs::file_size(damaged) / 2);
    if (record == Record::index_emptied) fs::resize_file(damaged, 0);
  }

  json steps = json::array({
      invocation("checkpoints_verify", {{"projectId", t.id}}),                          // 0
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 1
      edit("tower.door = 1"),                                                           // 2
      test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"),  // 3
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 4
  });
  // The kept turns the next one leaves: with one lost, retention counts four
  // that read and the new one, and prunes none.
  std::vector<std::string> after;
  for (std::size_t i = lost.empty() ? 1 : 0; i < t.kept.size(); ++i)
    if (t.kept[i] != lost) after.push_back(t.kept[i]);
  after.push_back(t.try_id);
  after.push_back(t.pre_restore);
  for (const auto& cid : after)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", cid}}));
  steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", "$newest"}}));
  if (!lost.empty()) steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", lost}}));
  const auto run =
      t.run(steps, 300s * test_support::kSanitizerSlowdown, fmt::format("record-{}", static_cast<int>(record)));
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  const std::string logged = run.answers_text + run.process.err + run.process.out;

  const fs::path quarantine = t.project.parent_path() / ".quarantine";
  if (fs::is_directory(quarantine)) {
    EXPECT_TRUE(fs::is_empty(quarantine)) << "nothing is moved aside\n" << logged;
  }
  // The verify names the damaged file, and the lost turn.
  ASSERT_EQ(a[0]["ok"], true) << a[0];
  EXPECT_NE(text_of(a[0]).find(damaged.string()), std::string::npos) << "the verify names the file: " << a[0];
  EXPECT_EQ(a[0]["body"]["unrecoverable"], false) << a[0];
  if (!lost.empty()) {
    EXPECT_EQ(a[0]["body"]["ok"], false) << a[0];
    EXPECT_NE(text_of(a[0]).find(lost), std::string::npos) << a[0];
  }
  // Listed: every kept checkpoint but the lost one, the hidden one too.
  std::vector<std::string> listed;
  for (const auto& cid : t.listed)
    if (cid != lost) listed.push_back(cid);
  ASSERT_EQ(a[1]["ok"], true) << a[1];
  EXPECT_EQ(listed_ids(a[1]["body"]), listed) << a[1];

  ASSERT_EQ(a[3]["ok"], true) << a[3] << "\n" << logged;
  const std::string newest = a[3]["body"]["checkpoint"]["id"];
  std::map<std::string, std::string> scenes = t.scenes;
  scenes[newest] = t.working + "\n" + "tower.door = 1";
  after.push_back(newest);
  std::vector<std::string> wanted = after;
  std::sort(wanted.begin(), wanted.end());
  ASSERT_EQ(a[4]["ok"], true) << a[4];
  EXPECT_EQ(listed_ids(a[4]["body"]), wanted) << a[4];
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(a[static_cast<int>(5 + i)]["ok"], true) << after[i] << ": " << a[static_cast<int>(5 + i)];
  if (!lost.empty()) {
    EXPECT_EQ(a[static_cast<int>(5 + after.size())]["ok"], false) << a[static_cast<int>(5 + after.size())];
  }
  std::vector<std::string> reloaded;
  {
    std::lock_guard lock(t.mu);
    reloaded = t.reloaded;
  }
  ASSERT_EQ(reloaded.size(), after.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_TRUE(reloaded[i] == scenes[after[i]])
        << after[i] << " came back as " << reloaded[i].size() << " bytes, not " << scenes[after[i]].size();
}

class CheckpointRecordDamage : public DamagedStore<std::size_t> {
 protected:
  // Which index file holds a record follows from its checkpoint's id, and
  // the turns' ids differ from run to run: a template whose older turns, or
  // whose pruned turns, all share their index files with other content is
  // made again, so that every run has a lone record of each to lose.
  static void SetUpTestSuite() {
    for (int tries = 0; tries < 8; ++tries) {
      made_ = new Template();
      if (lone_older_record(*made_) && lone_pruned_record(*made_) && shared_group(*made_)) return;
      delete made_;
    }
    made_ = new Template();
  }
};

TEST_P(CheckpointRecordDamage, OnlyTheDamagedRecordsCheckpointIsLost) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  const Record record = kRecords[GetParam()].first;
  survey_cell(kRecords[GetParam()].second, [&] {
    if (record == Record::shared_pack_deleted || record == Record::shared_index_deleted ||
        record == Record::shared_index_cut || record == Record::shared_index_emptied)
      check_shared_row(t, record);
    else if (record == Record::pruned_turn_index_deleted)
      check_pruned_record_row(t);
    else
      check_record_row(t, record);
  });
}

INSTANTIATE_TEST_SUITE_P(EachRecord, CheckpointRecordDamage, testing::Range<std::size_t>(0, std::size(kRecords)),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kRecords[info.param].second);
                         });

// A pack file of the store the program cannot open as the store opens its
// packs, for reading and appends: owned by root with mode 0644, as a backup
// put back by root or a run under sudo leaves it, a folder, or a FIFO at its
// name; the pack of the group holding the most shared content, and that of
// the group holding the newest turn's own record. The one check of what the
// user can restore: the history lists every checkpoint whose own record the
// file does not hold; each listed one restores byte for byte, or the verify
// names it and the file; the verify is never ok and names the file and what
// is wrong with it; the next turn is taken and restores byte for byte;
// nothing at the file's name changes; and nothing waits on the FIFO.
enum class PackWhich { shared, newest_record };
enum class PackDamage { owned_by_root, folder, fifo };

struct PackRow {
  PackWhich which;
  PackDamage how;
  const char* name;
};

constexpr PackRow kPackRows[] = {
    {PackWhich::shared, PackDamage::owned_by_root, "shared_pack_owned_by_root"},
    {PackWhich::shared, PackDamage::folder, "shared_pack_a_folder"},
    {PackWhich::shared, PackDamage::fifo, "shared_pack_a_fifo"},
    {PackWhich::newest_record, PackDamage::owned_by_root, "newest_record_pack_owned_by_root"},
    {PackWhich::newest_record, PackDamage::folder, "newest_record_pack_a_folder"},
    {PackWhich::newest_record, PackDamage::fifo, "newest_record_pack_a_fifo"},
};

// The largest pack file of an index group.
fs::path largest_pack(const fs::path& group) {
  fs::path best;
  std::uintmax_t most = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(group / "pack", ec))
    if (f.is_regular_file() && f.file_size() > most) most = f.file_size(), best = f.path();
  return best;
}

void check_pack_row(Template& t, const PackRow& row) {
  t.reset();
  const fs::path index = t.project / "repo" / ".vorn" / "immutable" / "index";
  const std::string newest_turn = t.kept.back();
  fs::path group;
  if (row.which == PackWhich::shared) {
    const auto shared = shared_group(t);
    ASSERT_TRUE(shared) << "every index group with packs starts a checkpoint's id";
    group = *shared;
  } else {
    group = index / newest_turn.substr(0, 2);
  }
  const fs::path pack = largest_pack(group);
  ASSERT_FALSE(pack.empty()) << group;
  const std::string held = read_all(pack);
  std::function<void()> given;
  std::string wrong;
  switch (row.how) {
    case PackDamage::owned_by_root:
      // After the home is given to the program's account: root's file, which
      // that account may read and not write.
      given = [&] {
        ASSERT_EQ(::chown(pack.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(pack.c_str(), 0644), 0);
      };
      wrong = test_support::can_switch_user() ? "cannot be written (Permission denied" : "";
      break;
    case PackDamage::folder:
      fs::remove(pack);
      fs::create_directory(pack);
      wrong = "is a folder, not a file";
      break;
    case PackDamage::fifo:
      fs::remove(pack);
      ASSERT_EQ(::mkfifo(pack.c_str(), 0644), 0);
      wrong = "is a FIFO, not a file";
      break;
  }
  ASSERT_FALSE(wrong.empty()) << "a file root owns is only refused to another account: " << test_support::kNeedsRoot;
  const std::string told = "Packstore file " + pack.string() + " " + wrong;

  json steps = json::array({
      invocation("checkpoints_verify", {{"projectId", t.id}}),   // 0
      invocation("checkpoints_history", {{"projectId", t.id}}),  // 1
  });
  for (const auto& cid : t.listed)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", cid}}));
  const std::size_t next = steps.size();
  steps.push_back(edit("tower.door = 1"));
  steps.push_back(test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"));
  steps.push_back(edit("tower.window = 1"));
  steps.push_back(snapshot("window"));
  steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", "$newest"}}));
  steps.push_back(invocation("checkpoints_verify", {{"projectId", t.id}}));
  const auto run = t.run(steps, 300s * test_support::kSanitizerSlowdown, fmt::format("pack-{}", row.name), given);
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  const std::string logged = run.answers_text + run.process.err + run.process.out;

  {
    // What the survey counts: the pack's own are the checkpoints the verify
    // names as not restoring, or whose own record lay in its group.
    if (a[1]["ok"] == true) {
      const auto now = listed_ids(a[1]["body"]);
      for (const auto& cid : t.listed)
        g_cell.hidden += std::find(now.begin(), now.end(), cid) == now.end() &&
                                 (row.how == PackDamage::owned_by_root || !cid.starts_with(group.filename().string()))
                             ? 1
                             : 0;
    }
    g_cell.locked = a[1]["ok"] != true || a[static_cast<int>(next + 1)]["ok"] != true;
    for (std::size_t i = 0; i < t.listed.size(); ++i)
      if (a[static_cast<int>(2 + i)]["ok"] != true &&
          (row.how == PackDamage::owned_by_root || text_of(a[0]).find(t.listed[i]) == std::string::npos))
        ++g_cell.lost;
    g_cell.wrong = a[0]["body"]["ok"] != false || text_of(a[0]).find(told) == std::string::npos;
  }
  const fs::path quarantine = t.project.parent_path() / ".quarantine";
  if (fs::is_directory(quarantine)) {
    EXPECT_TRUE(fs::is_empty(quarantine)) << "nothing is moved aside\n" << logged;
  }
  // The verify is never ok over it, and names it and what is wrong.
  for (const std::size_t at : {std::size_t{0}, steps.size() - 1}) {
    const json& verdict = a[static_cast<int>(at)];
    ASSERT_EQ(verdict["ok"], true) << verdict;
    EXPECT_EQ(verdict["body"]["ok"], false) << verdict;
    EXPECT_EQ(verdict["body"]["unrecoverable"], false) << verdict;
    EXPECT_NE(text_of(verdict).find(told), std::string::npos) << verdict;
  }
  // Listed: every checkpoint whose own record is elsewhere.
  ASSERT_EQ(a[1]["ok"], true) << a[1] << "\n" << logged;
  const auto listed = listed_ids(a[1]["body"]);
  const std::string group_name = group.filename().string();
  for (const auto& cid : t.listed) {
    if (std::find(listed.begin(), listed.end(), cid) != listed.end()) continue;
    EXPECT_TRUE(row.how != PackDamage::owned_by_root && cid.starts_with(group_name))
        << cid << " is not listed, though its own record is elsewhere: " << a[1];
  }
  // Each listed checkpoint restores byte for byte, or the verify names it.
  std::vector<std::string> restored;
  for (std::size_t i = 0; i < t.listed.size(); ++i) {
    const std::string& cid = t.listed[i];
    const json& answer = a[static_cast<int>(2 + i)];
    if (answer["ok"] == true) {
      restored.push_back(cid);
      continue;
    }
    EXPECT_NE(row.how, PackDamage::owned_by_root) << "a pack the store may read serves every restore: " << answer;
    EXPECT_NE(text_of(a[0]).find(cid), std::string::npos) << cid << " fails to restore unnamed: " << answer;
  }
  std::vector<std::string> reloaded;
  {
    std::lock_guard lock(t.mu);
    reloaded = t.reloaded;
  }
  ASSERT_GE(reloaded.size(), restored.size());
  for (std::size_t i = 0; i < restored.size(); ++i)
    EXPECT_TRUE(reloaded[i] == t.scenes[restored[i]])
        << restored[i] << " came back as " << reloaded[i].size() << " bytes, not " << t.scenes[restored[i]].size();
  // The next turn is taken over it and comes back byte for byte once the
  // working scene is another.
  ASSERT_EQ(a[static_cast<int>(next + 1)]["ok"], true) << a[static_cast<int>(next + 1)] << "\n" << logged;
  ASSERT_EQ(a[static_cast<int>(next + 3)]["ok"], true) << a[static_cast<int>(next + 3)] << "\n" << logged;
  ASSERT_EQ(a[static_cast<int>(next + 4)]["ok"], true) << a[static_cast<int>(next + 4)] << "\n" << logged;
  ASSERT_EQ(reloaded.size(), restored.size() + 1);
  const std::string last_scene = read_all(t.blend);
  EXPECT_TRUE(reloaded.back() == last_scene);
  EXPECT_NE(last_scene.find("tower.door = 1"), std::string::npos);
  EXPECT_EQ(last_scene.find("tower.window = 1"), std::string::npos);
  // Nothing at the file's name changed.
  struct stat st {};
  ASSERT_EQ(::lstat(pack.c_str(), &st), 0);
  switch (row.how) {
    case PackDamage::owned_by_root:
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0644);
      EXPECT_TRUE(read_all(pack) == held) << "never written";
      break;
    case PackDamage::folder: EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
    case PackDamage::fifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
  }
}

class CheckpointPackDamage : public DamagedStore<std::size_t> {
 protected:
  // The shared group is one no checkpoint's id starts: a template without
  // one is made again.
  static void SetUpTestSuite() {
    for (int tries = 0; tries < 8; ++tries) {
      made_ = new Template();
      if (shared_group(*made_)) return;
      delete made_;
    }
    made_ = new Template();
  }
};

TEST_P(CheckpointPackDamage, OnlyWhatThePackHoldsIsLostAndItIsNamed) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  survey_cell(kPackRows[GetParam()].name, [&] { check_pack_row(t, kPackRows[GetParam()]); });
}

INSTANTIATE_TEST_SUITE_P(EachPack, CheckpointPackDamage, testing::Range<std::size_t>(0, std::size(kPackRows)),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kPackRows[info.param].name);
                         });

// The program's own files inside a project's folder and its scratch folder,
// made what the store cannot use: a link to nothing, a FIFO, a mode that
// shuts the user out, a folder owned by root (as a run under sudo leaves
// it). No open waits on such a file; each is set aside or made again, and
// the next turn, every restore and a second start go through.
enum class OwnFile { lock, tmp, id, current_branch, working_copy };
enum class OwnDamage { fifo, unreadable, owned_by_root, dangling_link, folder };

struct OwnRow {
  OwnFile file;
  OwnDamage how;
  const char* name;
};

constexpr OwnRow kOwnRows[] = {
    {OwnFile::lock, OwnDamage::fifo, "lock_a_fifo"},
    {OwnFile::lock, OwnDamage::unreadable, "lock_unreadable"},
    {OwnFile::tmp, OwnDamage::owned_by_root, "tmp_owned_by_root"},
    {OwnFile::tmp, OwnDamage::dangling_link, "tmp_a_link_to_nothing"},
    {OwnFile::tmp, OwnDamage::unreadable, "tmp_unreadable"},
    {OwnFile::tmp, OwnDamage::fifo, "tmp_a_fifo"},
    {OwnFile::id, OwnDamage::dangling_link, "id_a_link_to_nothing"},
    {OwnFile::current_branch, OwnDamage::dangling_link, "current_branch_a_link_to_nothing"},
    {OwnFile::working_copy, OwnDamage::folder, "working_copy_a_folder"},
    {OwnFile::working_copy, OwnDamage::unreadable, "working_copy_unreadable"},
};

fs::path own_file_of(const Template& t, OwnFile file) {
  const fs::path dot = t.project / "repo" / ".vorn";
  switch (file) {
    case OwnFile::lock: return dot / "lock";
    case OwnFile::tmp: return t.project.parent_path() / ".tmp";
    case OwnFile::id: return dot / "id";
    case OwnFile::current_branch: return record_files::current_branch_record_file(dot).value_or(fs::path());
    case OwnFile::working_copy: return t.project / "repo" / "scene.blend";
  }
  return {};
}

// Done once the home is the other account's: what root leaves is root's.
void own_damage(const fs::path& file, OwnDamage how) {
  std::error_code ec;
  const bool folder = fs::is_directory(fs::symlink_status(file, ec));
  switch (how) {
    case OwnDamage::fifo:
      fs::remove_all(file, ec);
      ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
      ASSERT_EQ(::lchown(file.c_str(), test_support::kNobody, test_support::kNobody), 0) << file;
      return;
    case OwnDamage::unreadable:
      if (!fs::exists(fs::symlink_status(file, ec))) std::ofstream(file) << "";
      ASSERT_EQ(::lchown(file.c_str(), test_support::kNobody, test_support::kNobody), 0) << file;
      fs::permissions(file, fs::perms::none);
      return;
    case OwnDamage::owned_by_root:
      ASSERT_TRUE(folder) << file;
      ASSERT_EQ(::lchown(file.c_str(), 0, 0), 0) << file;
      fs::permissions(file, fs::perms(0755));
      return;
    case OwnDamage::dangling_link:
      fs::remove_all(file, ec);
      fs::create_symlink(file.parent_path() / "gone" / file.filename(), file);
      return;
    case OwnDamage::folder:
      fs::remove_all(file, ec);
      fs::create_directories(file / "inner");
      ASSERT_EQ(::lchown(file.c_str(), test_support::kNobody, test_support::kNobody), 0) << file;
      ASSERT_EQ(::lchown((file / "inner").c_str(), test_support::kNobody, test_support::kNobody), 0) << file;
      return;
  }
}

void check_own_row(Template& t, const OwnRow& row) {
  t.reset();
  const fs::path damaged = own_file_of(t, row.file);
  ASSERT_FALSE(damaged.empty());
  const std::string intact = row.file == OwnFile::id ? read_all(damaged) : std::string();
  json steps = json::array({
      invocation("checkpoints_verify", {{"projectId", t.id}}),                          // 0
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 1
      edit("tower.door = 1"),                                                           // 2
      test_support::probe_steps::saving(snapshot("door"), "newest", "/checkpoint/id"),  // 3
      invocation("checkpoints_history", {{"projectId", t.id}}),                         // 4
  });
  std::vector<std::string> after(t.kept.begin() + 1, t.kept.end());
  after.push_back(t.try_id);
  after.push_back(t.pre_restore);
  for (const auto& cid : after)
    steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", cid}}));
  steps.push_back(invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", "$newest"}}));
  // What the run leaves, restores' copies included.
  steps.push_back(invocation("checkpoints_history", {{"projectId", t.id}}));
  // The limit only ends a hang.
  const auto run =
      t.run(steps, 120s * test_support::kSanitizerSlowdown, row.name, [&] { own_damage(damaged, row.how); });
  ASSERT_EQ(run.process.exit_code, 0) << run.diagnostics();
  auto a = run.tagged();
  ASSERT_EQ(a.size(), steps.size()) << run.diagnostics();
  const std::string logged = run.answers_text + run.process.err + run.process.out;
  g_cell.locked = a[1]["ok"] != true || a[3]["ok"] != true;

  // The verify answers; where it finds the store unusable it names the file.
  // The working copy is the store's to write again at the next turn: until
  // then the verify says the store is not whole.
  ASSERT_EQ(a[0]["ok"], true) << a[0] << "\n" << logged;
  if (row.file == OwnFile::working_copy) {
    EXPECT_EQ(a[0]["body"]["ok"], false) << a[0];
  }
  if (a[0]["body"]["ok"] != true) {
    EXPECT_NE(text_of(a[0]).find(damaged.string()), std::string::npos) << "the verify names the file: " << a[0];
  }
  // A repository id file lost is told by the history, as when it is deleted,
  // and written again from the store's record of the project's repository.
  if (row.file == OwnFile::id && a[1]["ok"] != true) {
    EXPECT_NE(text_of(a[1]).find(damaged.string()), std::string::npos) << "the history names the file: " << a[1];
  } else {
    ASSERT_EQ(a[1]["ok"], true) << a[1] << "\n" << logged;
    EXPECT_EQ(listed_ids(a[1]["body"]), t.listed) << a[1];
  }
  ASSERT_EQ(a[3]["ok"], true) << a[3] << "\n" << logged;
  const std::string newest = a[3]["body"]["checkpoint"]["id"];
  std::map<std::string, std::string> scenes = t.scenes;
  scenes[newest] = t.working + "\n" + "tower.door = 1";
  after.push_back(newest);
  std::vector<std::string> wanted = after;
  std::sort(wanted.begin(), wanted.end());
  ASSERT_EQ(a[4]["ok"], true) << a[4];
  EXPECT_EQ(listed_ids(a[4]["body"]), wanted) << a[4];
  // The next turn's sequence number follows every listed one.
  int highest = 0, newest_seq = -1;
  for (const auto& entry : a[4]["body"]) {
    const int seq = entry.value("seq", 0);
    if (entry.value("id", "") == newest)
      newest_seq = seq;
    else
      highest = std::max(highest, seq);
  }
  EXPECT_GT(newest_seq, highest) << a[4];
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(a[static_cast<int>(5 + i)]["ok"], true) << after[i] << ": " << a[static_cast<int>(5 + i)];
    g_cell.lost += a[static_cast<int>(5 + i)]["ok"] == true ? 0 : 1;
  }
  {
    std::lock_guard lock(t.mu);
    ASSERT_EQ(t.reloaded.size(), after.size()) << logged;
    for (std::size_t i = 0; i < after.size(); ++i)
      EXPECT_TRUE(t.reloaded[i] == scenes[after[i]])
          << after[i] << " came back as " << t.reloaded[i].size() << " bytes, not " << scenes[after[i]].size();
  }
  // What was at the name is kept beside it; the id is the store's own again.
  // The working copy's is kept in the project's folder, outside the
  // working tree whose every file the next checkpoint would take in.
  if (row.file == OwnFile::id || row.file == OwnFile::current_branch || row.file == OwnFile::working_copy) {
    const fs::path kept =
        row.file == OwnFile::working_copy ? t.project / "scene.blend.damaged" : fs::path(damaged.string() + ".damaged");
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept << "\n" << logged;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(damaged))) << damaged;
  }
  if (row.file == OwnFile::working_copy) {
    for (const auto& entry : fs::directory_iterator(damaged.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("scene.blend."))
          << entry.path() << " is in the working tree";
  }
  if (row.file == OwnFile::id) {
    EXPECT_EQ(read_all(damaged), intact) << damaged;
  }
  // The scratch folder is the user's own again.
  if (row.file == OwnFile::tmp) {
    struct stat st {};
    ASSERT_EQ(::lstat(damaged.c_str(), &st), 0) << damaged;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << damaged;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << damaged;
    if (test_support::can_switch_user()) {
      EXPECT_EQ(st.st_uid, test_support::kNobody) << damaged;
    }
  }

  // A second start: the verify finds the store whole, and the history and
  // an oldest kept checkpoint's restore agree with the first run.
  const json again = json::array({
      invocation("checkpoints_verify", {{"projectId", t.id}}),
      invocation("checkpoints_history", {{"projectId", t.id}}),
      invocation("checkpoints_restore", {{"projectId", t.id}, {"checkpointId", after.front()}}),
  });
  const auto second = t.run(again, 120s * test_support::kSanitizerSlowdown, fmt::format("{}-again", row.name));
  ASSERT_EQ(second.process.exit_code, 0) << second.diagnostics();
  auto b = second.tagged();
  ASSERT_EQ(b.size(), again.size()) << second.diagnostics();
  ASSERT_EQ(b[0]["ok"], true) << b[0];
  EXPECT_EQ(b[0]["body"]["ok"], true) << b[0];
  ASSERT_EQ(b[1]["ok"], true) << b[1];
  const json& left = a[static_cast<int>(steps.size()) - 1];
  ASSERT_EQ(left["ok"], true) << left;
  const std::vector<std::string> ids = listed_ids(left["body"]);
  for (const auto& cid : wanted) EXPECT_NE(std::find(ids.begin(), ids.end(), cid), ids.end()) << cid << ": " << left;
  EXPECT_EQ(listed_ids(b[1]["body"]), ids) << b[1];
  EXPECT_EQ(b[2]["ok"], true) << b[2];
  std::lock_guard lock(t.mu);
  ASSERT_EQ(t.reloaded.size(), after.size() + 1);
  EXPECT_TRUE(t.reloaded.back() == scenes[after.front()]) << after.front();
}

class CheckpointSideFileOwnDamage : public DamagedStore<std::size_t> {
 protected:
  static void SetUpTestSuite() { made_ = new Template(); }
};

TEST_P(CheckpointSideFileOwnDamage, NoOpenWaitsAndTheNextTurnAndEveryRestoreGoThrough) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  survey_cell(kOwnRows[GetParam()].name, [&] { check_own_row(t, kOwnRows[GetParam()]); });
}

INSTANTIATE_TEST_SUITE_P(EachOwnFile, CheckpointSideFileOwnDamage, testing::Range<std::size_t>(0, std::size(kOwnRows)),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kOwnRows[info.param].name);
                         });

// The damage survey: every kind of file under a project's folder, and the
// scratch folder beside it, damaged every way a disk, a backup, a slip or
// another program damages one, each cell on a copy of the template and
// judged by the whole check of what the user can restore (the verify's
// verdict, the store's reading of every checkpoint, a second start, a
// snapshot of an edited scene with the next sequence number, and a restore
// of every listed checkpoint through the program). The checkpoints whose
// content lies in the file itself (a pack or an index file) are its own:
// each must restore or be named by the verify; any other is lost beyond it.
// The whole product is long: `make test` runs a covering table that meets
// every kind and every damage, and scripts/checkpoint_damage_survey.sh (or
// `ctest -L damage_survey`) runs all of it.
namespace survey {

enum class Kind {
  pack,
  content_index,
  record_index,
  immutable_level,
  mutable_level,
  current_record,
  head_record,
  current_branch,
  instance_record,
  project,
  content_hashes,
  variations,
  labels,
  pruning,
  obliterated,
  obliterated_below,
  id,
  config,
  healing_kept,
  working_copy,
  tmp,
};

constexpr std::pair<Kind, const char*> kKinds[] = {
    {Kind::pack, "pack"},
    {Kind::content_index, "content_index"},
    {Kind::record_index, "record_index"},
    {Kind::immutable_level, "immutable_level"},
    {Kind::mutable_level, "mutable_level"},
    {Kind::current_record, "current_record"},
    {Kind::head_record, "head_record"},
    {Kind::current_branch, "current_branch"},
    {Kind::instance_record, "instance_record"},
    {Kind::project, "project_json"},
    {Kind::content_hashes, "content_hashes_json"},
    {Kind::variations, "variations_json"},
    {Kind::labels, "labels_json"},
    {Kind::pruning, "pruning_json"},
    {Kind::obliterated, "obliterated_json"},
    {Kind::obliterated_below, "obliterated_below_json"},
    {Kind::id, "vorn_id"},
    {Kind::config, "vorn_config"},
    {Kind::healing_kept, "healing_kept"},
    {Kind::working_copy, "working_copy"},
    {Kind::tmp, "tmp"},
};

enum class Harm {
  deleted,
  emptied,
  cut_short,
  zero_filled,
  garbled,
  bit_flipped,
  value_changed,
  mode_000,
  root_owned,
  folder,
  fifo,
  link_to_nothing,
  link_to_other_project,
};

constexpr std::pair<Harm, const char*> kHarms[] = {
    {Harm::deleted, "deleted"},
    {Harm::emptied, "emptied"},
    {Harm::cut_short, "cut_short"},
    {Harm::zero_filled, "zero_filled"},
    {Harm::garbled, "garbled"},
    {Harm::bit_flipped, "bit_flipped"},
    {Harm::value_changed, "value_changed"},
    {Harm::mode_000, "mode_000"},
    {Harm::root_owned, "root_owned_0644"},
    {Harm::folder, "a_folder"},
    {Harm::fifo, "a_fifo"},
    {Harm::link_to_nothing, "a_link_to_nothing"},
    {Harm::link_to_other_project, "a_link_to_another_projects_file"},
};

// The project's JSON records, whose values the program reads.
bool json_record(Kind k) {
  return k == Kind::project || k == Kind::content_hashes || k == Kind::variations || k == Kind::labels ||
         k == Kind::pruning || k == Kind::obliterated || k == Kind::obliterated_below || k == Kind::healing_kept;
}

// Whether the damage is one the file can suffer: a value only a record has,
// and the scratch folder has no bytes (made a folder, it is made a file).
bool applies(Kind k, Harm h) {
  if (h == Harm::value_changed) return json_record(k);
  if (k == Kind::tmp)
    return h != Harm::emptied && h != Harm::cut_short && h != Harm::zero_filled && h != Harm::garbled &&
           h != Harm::bit_flipped;
  return true;
}

struct Cell {
  std::size_t kind;
  std::size_t harm;
};

std::string cell_name(const Cell& c) { return fmt::format("{} {}", kKinds[c.kind].second, kHarms[c.harm].second); }

// Every cell of the product.
std::vector<Cell> product() {
  std::vector<Cell> out;
  for (std::size_t k = 0; k < std::size(kKinds); ++k)
    for (std::size_t h = 0; h < std::size(kHarms); ++h)
      if (applies(kKinds[k].first, kHarms[h].first)) out.push_back({k, h});
  return out;
}

// A covering pick of the product: each kind once, each with a damage not
// yet met where it can suffer one (else the next along the diagonal), so
// that every kind and every damage is met at least once.
std::vector<Cell> covering() {
  std::vector<Cell> out;
  std::set<std::size_t> met;
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < std::size(kHarms) && !pick; ++i) {
      const std::size_t h = (k + i) % std::size(kHarms);
      if (!met.contains(h) && applies(kKinds[k].first, kHarms[h].first)) pick = h;
    }
    for (std::size_t i = 0; i < std::size(kHarms) && !pick; ++i) {
      const std::size_t h = (k + i) % std::size(kHarms);
      if (applies(kKinds[k].first, kHarms[h].first)) pick = h;
    }
    met.insert(*pick);
    out.push_back({k, *pick});
  }
  return out;
}

// Cells a test process runs in turn over one template, as a gtest parameter.
struct SurveyRow {
  std::vector<Cell> cells;
  std::string name;
};
void PrintTo(const SurveyRow& row, std::ostream* os) { *os << row.name; }

// The whole product, a row a kind; the covering table in rows of about
// `per_row` cells.
std::vector<SurveyRow> product_rows() {
  std::vector<SurveyRow> rows;
  for (const Cell& c : product()) {
    if (rows.empty() || rows.back().cells.front().kind != c.kind) rows.push_back({{}, kKinds[c.kind].second});
    rows.back().cells.push_back(c);
  }
  return rows;
}
std::vector<SurveyRow> covering_rows(std::size_t per_row = 6) {
  const auto cells = covering();
  std::vector<SurveyRow> rows;
  for (std::size_t i = 0; i < cells.size(); i += per_row) {
    SurveyRow row{{}, fmt::format("cells_{}_to_{}", i + 1, std::min(cells.size(), i + per_row))};
    for (std::size_t j = i; j < std::min(cells.size(), i + per_row); ++j) row.cells.push_back(cells[j]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<fs::path> files_below(const fs::path& below, const std::function<bool(const fs::path&)>& wanted) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(below, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && wanted(it->path())) out.push_back(it->path());
  // The largest first, then by name.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a) != fs::file_size(b) ? fs::file_size(a) > fs::file_size(b) : a < b;
  });
  return out;
}

bool immutable_index_file(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.size() == 8 && name.starts_with("index_") && p.string().find("/immutable/index/") != std::string::npos;
}

// The file of the kind in a project's folder: the program's own, or its
// stand-in in another project's (which may lack the side records this one
// has, and whose own project record then stands in).
fs::path path_of(const Template& t, const fs::path& project, Kind k) {
  const fs::path dot = project / "repo" / ".vorn";
  const bool own = project == t.project;
  const auto first_of = [](std::vector<fs::path> v) { return v.empty() ? fs::path() : v.front(); };
  switch (k) {
    case Kind::pack:
      if (const auto group = own ? shared_group(t) : std::nullopt) return largest_pack(*group);
      return first_of(
          files_below(dot / "immutable", [](const fs::path& p) { return p.parent_path().filename() == "pack"; }));
    case Kind::content_index:
      if (const auto group = own ? shared_group(t) : std::nullopt)
        return first_of(files_below(*group, immutable_index_file));
      return first_of(files_below(dot / "immutable", immutable_index_file));
    case Kind::record_index:
      // An older kept turn's own record, alone in its file where one is.
      if (const auto lone = own ? lone_older_record(t) : std::nullopt) return lone->second;
      if (own) return first_of(files_below(dot / "immutable" / "index" / t.kept[1].substr(0, 2), immutable_index_file));
      return first_of(files_below(dot / "immutable", immutable_index_file));
    case Kind::immutable_level: {
      const auto head = record_files::head_revision(dot);
      return head ? dot / "immutable" / "index" / head->to_string().substr(0, 2) / "level" : fs::path();
    }
    case Kind::mutable_level: {
      const auto record = record_files::current_record_file(dot);
      return record ? record->parent_path() / "level" : fs::path();
    }
    case Kind::current_record: return record_files::current_record_file(dot).value_or(fs::path());
    case Kind::head_record: return record_files::head_record_file(dot).value_or(fs::path());
    case Kind::current_branch: return record_files::current_branch_record_file(dot).value_or(fs::path());
    case Kind::instance_record: return record_files::instance_record_file(dot).value_or(fs::path());
    case Kind::id: return dot / "id";
    case Kind::config: return dot / "config.toml";
    case Kind::working_copy: return project / "repo" / "scene.blend";
    case Kind::tmp: return own ? project.parent_path() / ".tmp" : project;
    case Kind::healing_kept:
    case Kind::project:
    case Kind::content_hashes:
    case Kind::variations:
    case Kind::labels:
    case Kind::pruning:
    case Kind::obliterated:
    case Kind::obliterated_below: {
      const fs::path file = k == Kind::healing_kept     ? project / "healing-kept" / "kept.json"
                            : k == Kind::project        ? project / "project.json"
                            : k == Kind::content_hashes ? project / "content-hashes.json"
                            : k == Kind::variations     ? project / "variations.json"
                            : k == Kind::labels         ? project / "labels.json"
                            : k == Kind::pruning        ? project / "pruning.json"
                            : k == Kind::obliterated    ? project / "obliterated.json"
                                                        : project / "obliterated-below.json";
      std::error_code ec;
      if (!own && !fs::exists(file, ec)) return project / "project.json";
      return file;
    }
  }
  return {};
}

std::string sha256_of(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// The files the program leaves only while its work is unfinished, as a
// kill leaves them: a prune's record of the victims it hid (the newest
// pruned turn, whose content is gone), and what a healing kept of an index
// file it left as it was.
void leave_unfinished(const Template& t, Kind k) {
  if (k == Kind::pruning)
    std::ofstream(t.project / "pruning.json", std::ios::binary | std::ios::trunc)
        << json::array({t.pruned.back()}).dump();
  if (k == Kind::healing_kept) {
    const fs::path dot = t.project / "repo" / ".vorn";
    const fs::path index = path_of(t, t.project, Kind::content_index);
    const fs::path relative = index.lexically_relative(dot);
    const std::string bytes = read_all(index);
    const fs::path kept = t.project / "healing-kept";
    fs::create_directories(kept / "before" / relative.parent_path());
    std::ofstream(kept / "before" / relative, std::ios::binary) << bytes;
    const json record = {
        {"phase", "checking"},
        {"files", {{relative.generic_string(), {{"before", sha256_of(bytes)}, {"after", sha256_of(bytes)}}}}}};
    std::ofstream(kept / "kept.json", std::ios::binary) << record.dump(2);
  }
}

// Done as root once the home is the program's account's: what root leaves
// stays root's; anything else made at the name is that account's.
void harm(const fs::path& file, Harm h, const fs::path& other) {
  std::error_code ec;
  const auto nobody = [&](const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), test_support::kNobody, test_support::kNobody), 0) << p;
  };
  const bool folder = fs::is_directory(fs::symlink_status(file, ec));
  switch (h) {
    case Harm::deleted: fs::remove_all(file); return;
    case Harm::emptied: damage(file, Damage::emptied); return;
    case Harm::cut_short: damage(file, Damage::truncated); return;
    case Harm::zero_filled: damage(file, Damage::zero_filled); return;
    case Harm::garbled: damage(file, Damage::garbled); return;
    case Harm::bit_flipped: damage(file, Damage::flipped); return;
    case Harm::value_changed: damage(file, Damage::value_bit_flipped); return;
    case Harm::mode_000: fs::permissions(file, fs::perms::none); return;
    case Harm::root_owned:
      ASSERT_EQ(::lchown(file.c_str(), 0, 0), 0) << file;
      fs::permissions(file, folder ? fs::perms(0755) : fs::perms(0644));
      return;
    case Harm::folder:
      // A folder where a file was; a file where the folder was.
      fs::remove_all(file);
      if (folder) {
        std::ofstream(file, std::ios::binary) << "not a folder\n";
      } else {
        fs::create_directories(file / "inner");
        nobody(file / "inner");
      }
      nobody(file);
      return;
    case Harm::fifo:
      fs::remove_all(file);
      ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
      nobody(file);
      return;
    case Harm::link_to_nothing:
      fs::remove_all(file);
      fs::create_symlink(file.parent_path() / "gone" / file.filename(), file);
      nobody(file);
      return;
    case Harm::link_to_other_project:
      ASSERT_FALSE(other.empty());
      ASSERT_TRUE(fs::exists(other)) << other;
      fs::remove_all(file);
      fs::create_symlink(other, file);
      nobody(file);
      return;
  }
}

// Each content file's own checkpoints: those the store's reading cannot
// give back with the file gone.
std::map<Kind, std::set<std::string>> own_checkpoints(Template& t, const restore_check::Expectations& e) {
  std::map<Kind, std::set<std::string>> out;
  const std::set<std::string> ids(t.listed.begin(), t.listed.end());
  for (const Kind k : {Kind::pack, Kind::content_index, Kind::record_index}) {
    t.reset();
    const fs::path file = path_of(t, t.project, k);
    EXPECT_FALSE(file.empty());
    if (file.empty()) continue;
    fs::remove(file);
    for (const auto& [cid, scene] : restore_check::scenes_in_store(e, ids))
      if (!scene || *scene != t.scenes.at(cid)) out[k].insert(cid);
  }
  t.reset();
  return out;
}

struct CellCount {
  bool held = false, locked = false, declared = false, for_good = false, hung = false;
  std::size_t lost = 0, hidden = 0, wrong = 0, other_bytes = 0;
};

CellCount run_cell(Template& t, const Cell& cell, const std::map<Kind, std::set<std::string>>& own) {
  const Kind k = kKinds[cell.kind].first;
  const Harm h = kHarms[cell.harm].first;
  const std::string name = fmt::format("{}-{}", kKinds[cell.kind].second, kHarms[cell.harm].second);
  t.reset();
  leave_unfinished(t, k);
  const fs::path file = path_of(t, t.project, k);
  const fs::path other = path_of(t, t.other_project, k);
  CellCount count;
  [&] {
    ASSERT_FALSE(file.empty()) << name;
    ASSERT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  }();
  if (testing::Test::HasFatalFailure()) return count;

  // Every run a start of its own as the user; one that does not end is a
  // hang, which ends the cell. Root's file stays root's across the runs
  // while it is the one the damage left (the runs give the home back to
  // the user, past what root's own reading of the store left).
  ino_t rooted = 0;
  int runs = 0;
  const auto run = [&](const json& steps, const std::function<void()>& given) {
    test_support::ProbeRun ran;
    if (count.hung) return ran;
    if (test_support::can_switch_user()) {
      EXPECT_TRUE(test_support::give_to_other_user(t.home.path()));
    }
    if (given) given();
    struct stat st {};
    if (rooted != 0 && ::lstat(file.c_str(), &st) == 0 && st.st_ino == rooted) {
      EXPECT_EQ(::lchown(file.c_str(), 0, 0), 0) << file;
    }
    ran = test_support::run_probe(t.home, steps, t.env,
                                  {.timeout = 240s * test_support::kSanitizerSlowdown,
                                   .expect = test_support::ChildEnd::checked_by_caller(),
                                   .name = fmt::format("{}-{}", name, ++runs),
                                   .as_other_user = test_support::can_switch_user()});
    if (ran.process.timed_out) count.hung = true;
    EXPECT_TRUE(ran.process.exit_code == 0 && !ran.process.timed_out)
        << name << ": the program ended " << test_support::describe_end(ran.process) << "\n"
        << ran.diagnostics();
    return ran;
  };

  const auto first = run(json::array({invocation("checkpoints_verify", {{"projectId", t.id}}),
                                      invocation("checkpoints_history", {{"projectId", t.id}})}),
                         [&] {
                           harm(file, h, other);
                           struct stat st {};
                           if (h == Harm::root_owned && ::lstat(file.c_str(), &st) == 0) rooted = st.st_ino;
                         });
  if (testing::Test::HasFatalFailure()) return count;
  const auto a = first.tagged();
  restore_check::Told told;
  told.text = first.answers_text + first.process.err + first.process.out;
  if (a.contains(0) && a.at(0)["ok"] == true)
    told.verify = a.at(0)["body"];
  else
    told.verify_error = a.contains(0) ? a.at(0)["body"].dump() : "no answer";
  if (a.contains(1) && a.at(1)["ok"] == true)
    told.history = a.at(1)["body"];
  else
    told.history_error = a.contains(1) ? a.at(1)["body"].dump() : "no answer";

  restore_check::Expectations before;
  before.home = t.home.path();
  before.root = t.project.parent_path();
  before.scene = t.blend;
  before.project_id = t.id;
  before.scene_may_hold = {t.working};
  const auto mine = own.find(k);
  for (const auto& cid : t.listed)
    if (mine == own.end() || !mine->second.contains(cid)) before.restorable[cid] = t.scenes.at(cid);
  // The next snapshot's retention may take the oldest kept turn.
  before.victims = {t.kept.front()};
  for (const auto& [cid, scene] : t.scenes) before.scenes_given.push_back(scene);
  before.scenes_given.push_back(t.working);

  restore_check::NextRuns next;
  next.run = [&](const json& steps) { return run(steps, {}); };
  next.edit_scene = [&] {
    const std::string scene = t.working + "\n" + fmt::format("tower.survey = '{}'", name);
    t.ext->set_scene(scene);
    before.scenes_given.push_back(scene);
    return scene;
  };
  const auto verdict = restore_check::check_whole(before, told, next);
  count.held = verdict.held && !count.hung;
  count.lost = verdict.lost;
  count.hidden = verdict.hidden;
  count.wrong = verdict.wrong_verdicts;
  count.other_bytes = verdict.other_bytes;
  count.locked = verdict.locked;
  count.for_good = verdict.locked_for_good;
  // A lock the program declares names the file at fault.
  count.declared = verdict.locked && verdict.refusal.find(file.string()) != std::string::npos;
  // Every cell holds: a record the store rebuilds is written again by the
  // first command that meets it, so not even the history waits for the next
  // snapshot.
  EXPECT_TRUE(count.held) << name << ": " << (count.hung ? "a run hung; " : "") << verdict.summary();
  if (!count.held)
    std::cout << fmt::format("damage survey why: {}: {}{}\n", cell_name(cell), count.hung ? "a run hung; " : "",
                             verdict.summary().substr(0, 3000));
  return count;
}

class CheckpointDamageSurvey : public DamagedStore<SurveyRow> {
 protected:
  // Whatever the turns' ids, each content file has a stand-in (see
  // path_of): one template.
  static void SetUpTestSuite() {
    made_ = new Template(/*with_other_project=*/true);
    restore_check::Expectations e;
    e.home = made_->home.path();
    e.root = made_->project.parent_path();
    e.scene = made_->blend;
    e.project_id = made_->id;
    own_ = own_checkpoints(*made_, e);
  }
  static inline std::map<Kind, std::set<std::string>> own_;
};

TEST_P(CheckpointDamageSurvey, EveryCellLeavesWhatTheUserCanRestore) {
  Template& t = *made_;
  ASSERT_TRUE(t.holder.taken());
  ASSERT_FALSE(t.other_project.empty());
  for (const Cell& cell : GetParam().cells) {
    SCOPED_TRACE(cell_name(cell));
    const CellCount c = run_cell(t, cell, own_);
    std::cout << fmt::format(
                     "damage survey cell: {} held={} lost={} hidden={} locked={} declared={} for_good={} wrong={} "
                     "other_bytes={} hung={}\n",
                     cell_name(cell), c.held ? 1 : 0, c.lost, c.hidden, c.locked ? 1 : 0, c.declared ? 1 : 0,
                     c.for_good ? 1 : 0, c.wrong, c.other_bytes, c.hung ? 1 : 0)
              << std::flush;
  }
}

// The covering table, in `make test`.
INSTANTIATE_TEST_SUITE_P(Covering, CheckpointDamageSurvey, testing::ValuesIn(covering_rows()),
                         [](const testing::TestParamInfo<SurveyRow>& info) { return info.param.name; });
// The whole product: `ctest -L damage_survey` and scripts/checkpoint_damage_survey.sh.
INSTANTIATE_TEST_SUITE_P(DISABLED_Product, CheckpointDamageSurvey, testing::ValuesIn(product_rows()),
                         [](const testing::TestParamInfo<SurveyRow>& info) { return info.param.name; });

TEST(CheckpointDamageSurveyTable, TheCoveringTableMeetsEveryKindAndEveryDamage) {
  std::set<std::size_t> kinds, harms;
  const auto all = product();
  for (const Cell& c : covering()) {
    kinds.insert(c.kind);
    harms.insert(c.harm);
    EXPECT_TRUE(applies(kKinds[c.kind].first, kHarms[c.harm].first)) << cell_name(c);
  }
  EXPECT_EQ(kinds.size(), std::size(kKinds));
  EXPECT_EQ(harms.size(), std::size(kHarms));
  std::size_t in_rows = 0;
  for (const auto& row : product_rows()) in_rows += row.cells.size();
  EXPECT_EQ(in_rows, all.size());
}

}  // namespace survey

}  // namespace side_file_damage
}  // namespace
