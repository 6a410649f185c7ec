// The store's head records damaged between two runs of the whole application,
// the way disks, backups and permission slips damage files: each mutable-store
// record that holds the newest checkpoint id deleted, bit-flipped or made
// unreadable, a record folder and the whole store folder made unreadable, and
// a turns folder that cannot be put back. For each, the history, the deep
// verify, a restore and the next snapshot answer, and then, with the damage
// undone, the history shows what stays listed and the next snapshot goes
// through: never a silent subset or an empty list, never a checkpoint cut off
// by a new root, and nothing moved aside. The program runs as another account, so that file modes bind
// it even when the tests run as root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
#include "vorn-revision/src/store/record_files.h"

namespace head_damage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::read_all;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string id_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> listed_ids(const json& history) {
  std::vector<std::string> out;
  for (const auto& c : history) out.push_back(c["id"]);
  return out;
}

// Every regular file below `root` (links not followed).
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The mutable store's bucket files: index/<gg>/index_<bb>.
bool is_bucket(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.size() == 8 && name.starts_with("index_") && p.parent_path().parent_path().filename() == "index";
}

// Which record a bucket entry holding `at` (the offset of its value) is: the
// entry's key carries its type in byte 2 (0 for a working copy's anchors, 3
// for a branch head). An entry is 16 bytes of partition, 32 of key, 32 of
// value.
enum class Record { current_revision, branch_head, other };
// Undoes a file made unreadable: the next snapshot or restore sets a store
// file it cannot read aside as "<name>.damaged", which is put back.
void put_back_readable(const fs::path& file, fs::perms mode) {
  std::error_code ec;
  const fs::path aside = file.string() + ".damaged";
  if (!fs::exists(fs::symlink_status(file, ec)) && fs::exists(fs::symlink_status(aside, ec))) fs::rename(aside, file);
  fs::permissions(file, mode);
}

Record record_at(const std::string& bucket, std::size_t at) {
  if (at < 32 + 16) return Record::other;
  switch (static_cast<unsigned char>(bucket[at - 32 + 2])) {
    case 0: return Record::current_revision;
    case 3: return Record::branch_head;
    default: return Record::other;
  }
}

struct Damage {
  std::string name;
  fs::path target;
  std::function<void()> apply;
  std::function<void()> undo;
  // The steps whose answer must be a permission error naming the file it
  // hit: a slip says where it is.
  std::map<int, fs::path> told = {};
  // A working copy's record (its current revision, or its staged state,
  // which a commit writes anew): lost or damaged under an intact head, the
  // restore and the snapshot go through, writing it again where the store
  // needs it.
  bool anchor = false;
  // The deep verify names the damaged file.
  bool verify_names = true;
  // A working copy's record that is its file's only one: when told, the
  // restore writes it again, and a damaged file is then kept beside with
  // these bytes (none for a lost one).
  bool rebuilds = false;
  std::optional<std::string> kept_bytes = std::nullopt;
  // A record every listing and commit starts from (the branch head, or the
  // working copy's record of the branch it follows) lost or damaged, while
  // the current-revision record reads: it is read past. The history lists
  // every checkpoint, the verify names the file, and the restore and the
  // snapshot go through.
  bool read_past = false;
};

class CheckpointHeadDamage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(holder_.taken());
    start("mill");
  }

  // The scene `name`.blend, served by a fresh fake extension: another project.
  void start(const std::string& name) {
    ext_.reset();
    blend_ = home_ / "scenes" / (name + ".blend");
    fs::create_directories(blend_.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend_.string();
    options.process_id = 791;
    // The program trusts only a Blender of its own user: the fake serves on
    // a socket that account opened.
    if (test_support::can_switch_user()) {
      options.listen_fd = test_support::listener_of_other_user();
      ASSERT_GE(options.listen_fd, 0);
    }
    ext_ = std::make_unique<fakes::FakeBlenderExtension>(options);
    ext_->set_scene("MILL");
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

  fs::path project_dir() const {
    for (const auto& e : fs::recursive_directory_iterator(home_ / "data"))
      if (e.path().filename() == id_ && fs::is_directory(e.path() / "repo")) return e.path();
    return {};
  }

  test_support::PreferredPortHolder holder_{test_support::PortHold::unless_taken};
  test_support::TempDir home_;
  fs::path blend_;
  std::unique_ptr<fakes::FakeBlenderExtension> ext_;
  std::string id_;
};

TEST_F(CheckpointHeadDamage, NoDamagedHeadRecordHidesOrCutsOffTheHistory) {
  // Three checkpoints, the store left on disk at exit. Which file holds the
  // current-revision record follows from the instance's random id: the
  // project is made again until that record has its file to itself, so that
  // the rows below lose it alone.
  namespace record_files = vorn_revision::store::record_files;
  std::map<int, json> made;
  std::vector<std::string> three;
  fs::path project;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) start(fmt::format("mill-{}", attempt));
    const json build = json::array({edit("a = 1"), snapshot("one"), edit("b = 1"), snapshot("two"), edit("c = 1"),
                                    snapshot("three"), invocation("checkpoints_history", {{"projectId", id_}})});
    const auto built = run(build, fmt::format("build-{}", attempt));
    made = built.tagged();
    ASSERT_EQ(made.size(), build.size()) << built.diagnostics();
    three = listed_ids(made.at(6)["body"]);
    ASSERT_EQ(three.size(), 3u) << built.diagnostics();
    project = project_dir();
    ASSERT_FALSE(project.empty());
    if (record_files::current_record_alone(project / "repo" / ".vorn")) break;
  }
  const std::string oldest = made.at(1)["body"]["checkpoint"]["id"];
  const std::string newest = made.at(5)["body"]["checkpoint"]["id"];

  // A copy of the store and the scene as they stand, put back before each row.
  const fs::path data = home_ / "data";
  const fs::path pristine = home_ / "pristine";
  fs::copy(data, pristine, fs::copy_options::recursive);
  const std::string scene = read_all(blend_);

  std::vector<fs::path> holding;  // the mutable-store record files holding the newest id
  std::string seen;
  for (const auto& f : files_below(project / "repo" / ".vorn")) {
    seen += f.string() + "\n";
    if (is_bucket(f) && f.string().find("/mutable/") != std::string::npos &&
        read_all(f).find(id_bytes(newest)) != std::string::npos)
      holding.push_back(f);
  }
  ASSERT_FALSE(holding.empty()) << seen;
  // The record of the branch the working copy follows names no checkpoint,
  // and which file holds it follows from the instance's random id: it may
  // share a file with a record above, or have one of its own.
  const auto branch_file = record_files::current_branch_record_file(project / "repo" / ".vorn");
  ASSERT_TRUE(branch_file && fs::exists(*branch_file)) << seen;
  // Another working-copy record names the newest checkpoint as well, so the
  // current-revision record is known by its file.
  const auto current_file = record_files::current_record_file(project / "repo" / ".vorn");
  ASSERT_TRUE(current_file && std::find(holding.begin(), holding.end(), *current_file) != holding.end()) << seen;

  std::vector<Damage> rows;
  // Whether the current-revision record is its file's only one, and which
  // records were seen.
  bool current_alone = false;
  std::set<Record> records;
  for (const auto& f : holding) {
    const std::string shown = fs::relative(f, project).string();
    const std::string bytes = read_all(f);
    // Only a bucket holding the one record can be deleted as that record.
    const bool alone = bytes.size() == 100;
    std::vector<std::pair<std::size_t, Record>> held;
    for (std::size_t at = bytes.find(id_bytes(newest)); at != std::string::npos;
         at = bytes.find(id_bytes(newest), at + 1))
      held.emplace_back(at, record_at(bytes, at));
    const bool current = alone && f == *current_file;
    current_alone = current_alone || current;
    std::string what;
    for (const auto& [at, record] : held) {
      records.insert(record);
      what += record == Record::current_revision ? " (current-revision record)"
              : record == Record::branch_head    ? " (branch head record)"
                                                 : "";
    }
    const bool with_branch = f == *branch_file;
    if (with_branch) what += " (current-branch record)";
    const bool with_head =
        std::any_of(held.begin(), held.end(), [](const auto& h) { return h.second == Record::branch_head; });
    rows.push_back({"deleted " + shown + what,
                    f,
                    [f] { fs::remove(f); },
                    [f, bytes] { write_all(f, bytes); },
                    {},
                    /*anchor=*/current,
                    /*verify_names=*/true,
                    /*rebuilds=*/current,
                    /*kept_bytes=*/std::nullopt,
                    /*read_past=*/(with_branch || with_head) && f != *current_file});
    for (const auto& [at, record] : held) {
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
      rows.push_back({"bit-flipped " + shown +
                          (record == Record::current_revision ? " (current-revision record)"
                           : record == Record::branch_head    ? " (branch head record)"
                                                              : ""),
                      f,
                      [f, flipped] { write_all(f, flipped); },
                      [f, bytes] { write_all(f, bytes); },
                      {},
                      /*anchor=*/record == Record::current_revision && f == *current_file,
                      /*verify_names=*/true,
                      /*rebuilds=*/current,
                      /*kept_bytes=*/flipped,
                      /*read_past=*/record == Record::branch_head});
    }
    const auto mode = fs::status(f).permissions();
    rows.push_back({"unreadable " + shown, f, [f] { fs::permissions(f, fs::perms::none); },
                    [f, mode] { put_back_readable(f, mode); }});
  }
  ASSERT_TRUE(current_alone) << "no project made had its current-revision record alone in its file\n" << seen;
  ASSERT_TRUE(records.contains(Record::branch_head)) << seen;
  if (std::find(holding.begin(), holding.end(), *branch_file) == holding.end()) {
    const fs::path f = *branch_file;
    const std::string shown = fs::relative(f, project).string();
    const std::string bytes = read_all(f);
    rows.push_back({"deleted " + shown + " (current-branch record)",
                    f,
                    [f] { fs::remove(f); },
                    [f, bytes] { write_all(f, bytes); },
                    {},
                    false,
                    true,
                    false,
                    std::nullopt,
                    /*read_past=*/true});
    // Its own file's one entry: the branch id is the first bytes of the
    // value, after a 16-byte header, one 4-byte slot, the partition and the
    // key.
    if (bytes.size() == 100) {
      std::string flipped = bytes;
      flipped[68] = static_cast<char>(flipped[68] ^ 0x01);
      rows.push_back({"bit-flipped " + shown + " (current-branch record)",
                      f,
                      [f, flipped] { write_all(f, flipped); },
                      [f, bytes] { write_all(f, bytes); },
                      {},
                      false,
                      true,
                      false,
                      std::nullopt,
                      /*read_past=*/true});
    }
    const auto mode = fs::status(f).permissions();
    rows.push_back({"unreadable " + shown + " (current-branch record)", f, [f] { fs::permissions(f, fs::perms::none); },
                    [f, mode] { put_back_readable(f, mode); }});
  }
  // Every other record of the store deleted: what needed it names its file,
  // or everything goes through.
  for (const auto& f : files_below(project / "repo" / ".vorn" / "mutable")) {
    if (!is_bucket(f) || f == *branch_file || std::find(holding.begin(), holding.end(), f) != holding.end()) continue;
    const std::string bytes = read_all(f);
    rows.push_back({"deleted " + fs::relative(f, project).string(), f, [f] { fs::remove(f); },
                    [f, bytes] { write_all(f, bytes); }});
  }
  const fs::path folder = holding.front().parent_path();
  const auto folder_mode = fs::status(folder).permissions();
  rows.push_back({"unreadable folder " + fs::relative(folder, project).string(), folder,
                  [folder] { fs::permissions(folder, fs::perms::none); },
                  [folder, folder_mode] { fs::permissions(folder, folder_mode); }});
  // The whole store unreadable: every command says so and moves nothing.
  const fs::path store = project / "repo" / ".vorn";
  const auto store_mode = fs::status(store).permissions();
  rows.push_back({"unreadable store folder repo/.vorn", store, [store] { fs::permissions(store, fs::perms::none); },
                  [store, store_mode] { fs::permissions(store, store_mode); },
                  /*told=*/{{0, store}, {1, store}, {2, store}, {4, store}}});
  // The project's turns folder lost, and the folder it goes in not writable
  // by the user: the snapshot, which puts it back, says where it failed.
  const fs::path repo = project / "repo";
  const fs::path turns = repo / "turns";
  const auto repo_mode = fs::status(repo).permissions();
  rows.push_back({"repo/turns cannot be created", turns,
                  [repo, turns] {
                    fs::remove_all(turns);
                    fs::permissions(repo, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
                  },
                  [repo, repo_mode] { fs::permissions(repo, repo_mode); },
                  /*told=*/{{2, repo / "scene.blend"}, {4, turns}},
                  /*rebuilt=*/false,
                  /*verify_names=*/false});

  const json damaged_steps = json::array({
      invocation("checkpoints_history", {{"projectId", id_}}),                            // 0
      invocation("checkpoints_verify", {{"projectId", id_}}),                             // 1
      invocation("checkpoints_restore", {{"projectId", id_}, {"checkpointId", oldest}}),  // 2
      edit("d = 1"),                                                                      // 3
      snapshot("four"),                                                                   // 4
      invocation("checkpoints_history", {{"projectId", id_}}),                            // 5
  });
  int n = 0;
  // Rows whose current-revision record the answers told, by damage, and
  // those in which it was written again.
  std::map<std::string, int> anchor_told;
  int rebuilt = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data);
    fs::copy(pristine, data, fs::copy_options::recursive);
    write_all(blend_, scene);
    ext_->set_scene(scene);
    row.apply();

    const auto damaged = run(damaged_steps, fmt::format("damaged-{}", n));
    auto answers = damaged.tagged();
    ASSERT_EQ(answers.size(), damaged_steps.size()) << damaged.diagnostics();
    std::printf("%s: history %s | verify %s | restore %s | snapshot %s\n", row.name.c_str(),
                answers.at(0).dump().substr(0, 300).c_str(), answers.at(1).dump().substr(0, 300).c_str(),
                answers.at(2).dump().substr(0, 300).c_str(), answers.at(4).dump().substr(0, 300).c_str());

    // The history lists every checkpoint or says why it cannot; never a part.
    std::set<std::string> added;
    for (int i : {0, 5}) {
      const json& h = answers.at(i);
      if (h["ok"] == true) {
        const auto ids = listed_ids(h["body"]);
        for (const auto& c : three)
          EXPECT_NE(std::find(ids.begin(), ids.end(), c), ids.end()) << i << " lists a part: " << h;
      } else {
        EXPECT_FALSE(h["body"].get<std::string>().empty()) << h;
      }
    }
    // A history that cannot be listed is no healthy store.
    if (answers.at(0)["ok"] == false && answers.at(1)["ok"] == true) {
      EXPECT_NE(answers.at(1)["body"]["ok"], true) << answers.at(1);
    }
    if (answers.at(2)["ok"] == true) {
      added.insert(answers.at(2)["body"]["pre_restore"]["id"].get<std::string>());
      EXPECT_EQ(answers.at(5)["ok"], true) << "a restore that went through leaves a history";
    }
    if (answers.at(4)["ok"] == true && answers.at(4)["body"].contains("checkpoint")) {
      added.insert(answers.at(4)["body"]["checkpoint"]["id"].get<std::string>());
      EXPECT_EQ(answers.at(5)["ok"], true) << "a snapshot that went through leaves a history";
    } else if (answers.at(4)["ok"] == false) {
      EXPECT_EQ(answers.at(4)["body"].dump().find("Nothing staged for commit"), std::string::npos) << answers.at(4);
    }
    // Every answer about damage names the file that holds the damage; a
    // record nothing needed is no damage to tell.
    if (row.read_past) {
      ASSERT_EQ(answers.at(0)["ok"], true) << answers.at(0);
      EXPECT_EQ(listed_ids(answers.at(0)["body"]), three) << answers.at(0);
      ASSERT_EQ(answers.at(1)["ok"], true) << answers.at(1);
      EXPECT_EQ(answers.at(1)["body"]["ok"], false) << answers.at(1);
      EXPECT_NE(answers.at(1).dump().find(row.target.string()), std::string::npos) << answers.at(1);
      EXPECT_EQ(answers.at(2)["ok"], true) << answers.at(2);
      EXPECT_EQ(answers.at(4)["ok"], true) << answers.at(4);
    }
    bool told = answers.at(1)["ok"] == true && answers.at(1)["body"]["ok"] != true;
    if (told && row.verify_names) {
      EXPECT_NE(answers.at(1).dump().find(row.target.string()), std::string::npos)
          << "the verify names " << row.target << ": " << answers.at(1);
    }
    for (int i : {0, 1, 2, 4}) {
      if (answers.at(i)["ok"] == true) continue;
      told = true;
      if (row.verify_names) {
        EXPECT_NE(answers.at(i).dump().find(row.target.string()), std::string::npos)
            << i << " names " << row.target << ": " << answers.at(i);
      }
    }
    if (row.anchor && told) {
      ++anchor_told[row.name.substr(0, row.name.find(' '))];
      // The verify tells the record with its file.
      ASSERT_EQ(answers.at(1)["ok"], true) << answers.at(1);
      EXPECT_EQ(answers.at(1)["body"]["ok"], false) << answers.at(1);
      EXPECT_NE(answers.at(1).dump().find("current-revision record in " + row.target.string()), std::string::npos)
          << answers.at(1);
    }
    if (row.rebuilds && told) {
      // A lost or damaged record (the staged state's, which a commit writes
      // anew, is no damage to tell) is written again on the head by the
      // restore, which goes through, and so does the snapshot after it; a
      // damaged one is kept beside as it was.
      ++rebuilt;
      EXPECT_EQ(answers.at(2)["ok"], true) << answers.at(2);
      EXPECT_EQ(answers.at(4)["ok"], true) << answers.at(4);
      const std::string logged = damaged.process.out + damaged.process.err;
      const std::string kept = row.target.string() + ".damaged";
      const std::string line = "current-revision record in " + row.target.string() + " of " + id_ +
                               (row.kept_bytes ? " was damaged; " : " was lost; ") +
                               "written again on the branch head's checkpoint " + newest +
                               (row.kept_bytes ? " (the damaged copy is kept as " + kept + ")" : "");
      EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << damaged.diagnostics();
      if (row.kept_bytes) {
        EXPECT_EQ(read_all(kept), *row.kept_bytes) << "the damaged copy is kept as it was";
      }
    }
    for (const auto& [i, file] : row.told) {
      EXPECT_EQ(answers.at(i)["ok"], false) << i << ": " << answers.at(i);
      const std::string text = answers.at(i)["body"].dump();
      EXPECT_NE(text.find(file.string()), std::string::npos) << i << " names " << file << ": " << text;
      EXPECT_NE(text.find("Permission denied"), std::string::npos) << i << ": " << text;
    }
    for (const auto& entry : fs::recursive_directory_iterator(data))
      if (entry.path().filename() == ".quarantine") {
        EXPECT_TRUE(fs::is_empty(entry.path())) << "nothing was moved aside";
      }

    if (!added.empty()) {
      // What went through is listed beside what was there.
      ASSERT_EQ(answers.at(5)["ok"], true) << answers.at(5);
      const auto ids = listed_ids(answers.at(5)["body"]);
      for (const auto& id : added) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << answers.at(5);
      ++n;
      continue;
    }
    // Nothing went through: with the damage undone, the history is as it
    // was, and the next snapshot goes on from it.
    row.undo();
    const json repaired_steps =
        json::array({invocation("checkpoints_history", {{"projectId", id_}}), edit("e = 1"), snapshot("five"),
                     invocation("checkpoints_history", {{"projectId", id_}})});
    const auto repaired = run(repaired_steps, fmt::format("repaired-{}", n++));
    auto after = repaired.tagged();
    ASSERT_EQ(after.size(), repaired_steps.size()) << repaired.diagnostics();
    ASSERT_EQ(after.at(0)["ok"], true) << after.at(0);
    EXPECT_EQ(listed_ids(after.at(0)["body"]), three) << after.at(0);
    ASSERT_EQ(after.at(2)["ok"], true) << after.at(2);
    ASSERT_TRUE(after.at(2)["body"].contains("checkpoint")) << after.at(2);
    auto ids = listed_ids(after.at(3)["body"]);
    EXPECT_EQ(ids.size(), 4u) << after.at(3);
    EXPECT_NE(std::find(ids.begin(), ids.end(), after.at(2)["body"]["checkpoint"]["id"].get<std::string>()), ids.end())
        << after.at(3);
  }
  // The current-revision record is among the working copy's records: told
  // when bit-flipped, and when its file, holding it alone, is deleted; and
  // written again in both cases, as it has its file to itself.
  EXPECT_EQ(anchor_told["deleted"], 1) << "one current-revision record";
  EXPECT_EQ(anchor_told["bit-flipped"], 1) << "one current-revision record";
  EXPECT_EQ(rebuilt, 2);
}

// A snapshot whose records cannot be written back answers that error, and
// the history, in that run and the next, is the one from before; with the
// folders given back, the next snapshot goes on from there. Refused: the
// folders of the records that name the newest checkpoint, where the commit
// writes; or every folder of the record index, so that the stage's own
// records cannot land either (which of them share a folder with the newest
// checkpoint's follows from the random project id).
class CheckpointHeadDamageRefusedFolders : public CheckpointHeadDamage, public testing::WithParamInterface<bool> {};

TEST_P(CheckpointHeadDamageRefusedFolders, ASnapshotWhoseRecordsCannotBeWrittenAnswersTheErrorAndListsNothingNew) {
  const bool every_folder = GetParam();
  const json build = json::array({edit("a = 1"), snapshot("one"), edit("b = 1"), snapshot("two"),
                                  invocation("checkpoints_history", {{"projectId", id_}})});
  const auto built = run(build, "build");
  auto made = built.tagged();
  ASSERT_EQ(made.size(), build.size()) << built.diagnostics();
  const std::vector<std::string> two = listed_ids(made.at(4)["body"]);
  ASSERT_EQ(two.size(), 2u) << built.diagnostics();
  const fs::path project = project_dir();
  ASSERT_FALSE(project.empty());
  std::map<fs::path, fs::perms> folders;
  for (const auto& f : files_below(project / "repo" / ".vorn"))
    if (is_bucket(f) && f.string().find("/mutable/") != std::string::npos &&
        (every_folder ||
         read_all(f).find(id_bytes(made.at(3)["body"]["checkpoint"]["id"].get<std::string>())) != std::string::npos))
      folders.emplace(f.parent_path(), fs::status(f.parent_path()).permissions());
  ASSERT_FALSE(folders.empty());
  for (const auto& [folder, mode] : folders)
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  const auto refused =
      run(json::array({edit("c = 1"), snapshot("three"), invocation("checkpoints_history", {{"projectId", id_}})}),
          "refused");
  auto answers = refused.tagged();
  ASSERT_EQ(answers.size(), 3u) << refused.diagnostics();
  EXPECT_EQ(answers.at(1)["ok"], false) << answers.at(1);
  const std::string refusal = answers.at(1)["body"].dump();
  EXPECT_NE(refusal.find("writing mutable store bucket " + (project / "repo" / ".vorn" / "mutable" / "index").string()),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("Permission denied"), std::string::npos) << refusal;
  ASSERT_EQ(answers.at(2)["ok"], true) << answers.at(2);
  EXPECT_EQ(listed_ids(answers.at(2)["body"]), two) << answers.at(2);

  for (const auto& [folder, mode] : folders) fs::permissions(folder, mode);
  const auto next = run(json::array({invocation("checkpoints_history", {{"projectId", id_}}), edit("d = 1"),
                                     snapshot("four"), invocation("checkpoints_history", {{"projectId", id_}})}),
                        "next");
  auto later = next.tagged();
  ASSERT_EQ(later.size(), 4u) << next.diagnostics();
  ASSERT_EQ(later.at(0)["ok"], true) << later.at(0);
  EXPECT_EQ(listed_ids(later.at(0)["body"]), two) << later.at(0);
  ASSERT_EQ(later.at(2)["ok"], true) << later.at(2);
  const std::string four = later.at(2)["body"]["checkpoint"]["id"];
  ASSERT_EQ(later.at(3)["ok"], true) << later.at(3);
  auto ids = listed_ids(later.at(3)["body"]);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{two[0], two[1], four};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected) << later.at(3);
}

INSTANTIATE_TEST_SUITE_P(Folders, CheckpointHeadDamageRefusedFolders, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("every_record_folder")
                                             : std::string("the_newest_checkpoints_folders");
                         });

}  // namespace
}  // namespace head_damage
