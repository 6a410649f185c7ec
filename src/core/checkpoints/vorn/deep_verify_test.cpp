#include "src/core/checkpoints/vorn/deep_verify.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;

// The newest checkpoint's own content lost together with an older one's
// commit message: the deep check, which would sync the working copy to the
// older checkpoint to see it restore, cannot come back onto the newest, so
// it leaves the working copy where it is. Each such pair of index files lost
// on a copy of its own: the verify answers its verdict, the user's scene is
// untouched, no record of an unfinished sync is left, and the next
// checkpoint is taken and reads back.
TEST(CheckpointVerify, ACheckWithNoWayBackLeavesTheWorkingCopyWhereItIs) {
  test_support::TempDir dir;
  const fs::path made = dir.path() / "made";
  VornEngine eng(made);
  const std::string id = project_id("/scenes/no-way-back.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/no-way-back.blend", std::nullopt));
  std::vector<CommittedRevision> revs;
  for (int i = 0; i < 4; ++i)
    revs.push_back(commit(eng, id, fmt::format("scene {} {}", i, std::string(300 + i, 'k' + i)), CheckpointKind::turn,
                          fmt::format("t{}", i)));
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  const std::string head = revs.back().id;
  std::vector<fs::path> index_files;
  for (const auto& e : fs::recursive_directory_iterator(eng.vorn_dir(id) / "immutable" / "index"))
    if (e.is_regular_file() && e.path().filename().string().starts_with("index_"))
      index_files.push_back(e.path().lexically_relative(made));
  int run = 0;
  const auto lost_copy = [&](const std::vector<fs::path>& lost) {
    const fs::path root = dir.path() / fmt::format("copy-{}", run++);
    fs::copy(made, root, fs::copy_options::recursive);
    for (const auto& f : lost) fs::remove(root / f);
    return root;
  };
  // Which files hold the newest checkpoint's content, and which an older
  // checkpoint's commit message alone.
  std::vector<fs::path> head_files, message_files;
  for (const fs::path& f : index_files) {
    const fs::path root = lost_copy({f});
    {
      VornEngine copy(root);
      auto holds = copy.working_scene_holds(id, head);
      auto list = copy.history_checkpoints(id);
      const bool older_untitled = list && std::any_of(list->begin(), list->end(), [&](const Checkpoint& c) {
                                    return c.message_unread && c.id != head;
                                  });
      if (!holds) head_files.push_back(f);
      if (older_untitled) message_files.push_back(f);
      ASSERT_OK(VornEngine::flush_vorn_runtime());
    }
    fs::remove_all(root);
  }
  ASSERT_FALSE(head_files.empty());
  ASSERT_FALSE(message_files.empty());
  int tried = 0;
  int committed = 0;
  for (const fs::path& h : head_files)
    for (const fs::path& m : message_files) {
      if (h == m && !std::count(head_files.begin(), head_files.end(), m)) continue;
      SCOPED_TRACE(fmt::format("{} and {} lost", h.string(), m.string()));
      ++tried;
      const fs::path root = lost_copy({h, m});
      VornEngine copy(root);
      const fs::path scene = copy.repo_scene_path(id);
      const std::string before = read_bytes(scene);
      auto verdict = copy.verify(id, /*deep=*/true, /*heal=*/true);
      ASSERT_OK(verdict) << verdict.error().text();
      EXPECT_FALSE(verdict->ok) << verdict->detail.value_or("");
      EXPECT_EQ(read_bytes(scene), before);
      EXPECT_FALSE(fs::exists(fs::symlink_status(sync_anchor_path(root, id))));
      // Where the newest checkpoint's own record went too, other cases show
      // what the next checkpoint stands on.
      if (auto latest = copy.latest_revision(id); !latest || !*latest || (**latest).id != head) {
        ASSERT_OK(VornEngine::flush_vorn_runtime());
        fs::remove_all(root);
        continue;
      }
      ++committed;
      ASSERT_NO_FATAL_FAILURE(expect_next_checkpoint_reads_back(copy, id));
      ASSERT_OK(VornEngine::flush_vorn_runtime());
      fs::remove_all(root);
    }
  EXPECT_GT(tried, 0);
  EXPECT_GT(committed, 0);
}

TEST(CheckpointVerify, AHealthyStoreIsOkAndAMissingOneIsAnError) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/verify.blend");
  auto missing = eng.verify(id, true, /*heal=*/true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io error: checkpoint project " + id + " not found");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/verify.blend", std::nullopt));
  commit(eng, id, "same", CheckpointKind::turn, "a");
  commit(eng, id, "other", CheckpointKind::turn, "b");
  for (bool deep : {true, false}) {
    auto outcome = eng.verify(id, deep, /*heal=*/true);
    ASSERT_OK(outcome);
    EXPECT_EQ(outcome->to_json().dump(), R"({"ok":true,"healed":false,"unrecoverable":false,"detail":null})");
  }
}

TEST(CheckpointVerify, ABucketFileSetAsideIsNamed) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/aside.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/aside.blend", std::nullopt));
  commit(eng, id, "scene", CheckpointKind::turn, "a");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  // A copy left beside a bucket file, as the library leaves a corrupt one.
  std::vector<fs::path> buckets;
  for (const auto& e : fs::recursive_directory_iterator(eng.vorn_dir(id))) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() == 8 && name.starts_with("index_") &&
        e.path().parent_path().parent_path().filename() == "index")
      buckets.push_back(e.path());
  }
  ASSERT_FALSE(buckets.empty());
  std::sort(buckets.begin(), buckets.end());
  const std::string aside = buckets.front().string() + ".corrupt";
  fs::copy_file(buckets.front(), aside);
  auto outcome = eng.verify(id, true, /*heal=*/true);
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->set_aside_buckets, std::vector<std::string>{aside});
  EXPECT_EQ(outcome->to_json().dump(),
            nlohmann::ordered_json({{"ok", false},
                                    {"healed", false},
                                    {"unrecoverable", false},
                                    {"detail",
                                     "A store index file is set aside as corrupt; its entries are "
                                     "unavailable until it is repaired and put back: " +
                                         aside}})
                .dump());
  fs::remove(aside);
  auto repaired = eng.verify(id, true, /*heal=*/true);
  ASSERT_OK(repaired);
  EXPECT_TRUE(repaired->set_aside_buckets.empty());
  EXPECT_EQ(repaired->detail, std::nullopt);
  EXPECT_TRUE(repaired->ok);
}

// Bytes no compressor shrinks, so that they lie in the pack file as given.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

// Flips one byte where `marker` lies in the store's pack files; the file.
fs::path damage_where(const fs::path& dot_dir, const std::string& marker) {
  for (const auto& e : fs::recursive_directory_iterator(dot_dir)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "pack") continue;
    std::fstream file(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const std::size_t at = bytes.find(marker);
    if (at == std::string::npos) continue;
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(bytes[at] ^ 0x5a));
    return e.path();
  }
  return {};
}

std::string raw_hash(const std::string& hex) {
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return raw;
}

struct OwnRecord {
  fs::path pack;
  std::streamoff offset = 0;
  std::size_t size = 0;
};

// Where checkpoint `cid`'s own record lies, as its index entry says: an
// entry is its 32-byte hash, the rest of its key, then the payload's size at
// 68, its offset at 80 and its pack file's number at 84.
std::optional<OwnRecord> own_record(const fs::path& dot_dir, const std::string& cid) {
  const std::string raw = raw_hash(cid);
  const auto u32 = [](const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  for (const auto& e : fs::recursive_directory_iterator(dot_dir / "immutable" / "index")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::size_t at = bytes.find(raw);
    if (at == std::string::npos || at + 96 > bytes.size()) continue;
    const std::uint32_t size = u32(bytes, at + 68), offset = u32(bytes, at + 80), number = u32(bytes, at + 84);
    // Each index folder keeps the packs its entries name.
    const fs::path pack = e.path().parent_path() / "pack" / std::to_string(number);
    std::error_code ec;
    if (fs::file_size(pack, ec) < std::uintmax_t{offset} + size || ec) continue;
    return OwnRecord{pack, static_cast<std::streamoff>(offset), size};
  }
  return std::nullopt;
}

void flip_byte(const fs::path& file, std::streamoff at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  const char c = static_cast<char>(f.get());
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x80));
}

// Flips the byte in the middle of the payload of checkpoint `cid`'s own
// record; the pack file.
fs::path damage_own_record(const fs::path& dot_dir, const std::string& cid) {
  auto record = own_record(dot_dir, cid);
  if (!record) return {};
  flip_byte(record->pack, record->offset + static_cast<std::streamoff>(record->size / 2));
  return record->pack;
}

// A damaged leaf deep in one checkpoint's content: the verify names that
// checkpoint and the pack file, moves nothing and leaves the other
// checkpoint restorable; restoring the damaged one names the file too.
TEST(CheckpointVerify, ADamagedLeafUnderACheckpointIsNamedAndTheOthersStay) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/leaf.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/leaf.blend", std::nullopt));
  const std::string first = noise(1 << 20, 1);
  const std::string second = noise(1 << 20, 2);
  const CommittedRevision a = commit(eng, id, first, CheckpointKind::turn, "a");
  const CommittedRevision b = commit(eng, id, second, CheckpointKind::turn, "b");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  auto clean = eng.verify(id, true, /*heal=*/true);
  ASSERT_OK(clean);
  EXPECT_EQ(clean->to_json().dump(), R"({"ok":true,"healed":false,"unrecoverable":false,"detail":null})");

  const fs::path pack = damage_where(eng.vorn_dir(id), first.substr(600000, 64));
  ASSERT_FALSE(pack.empty());
  auto outcome = eng.verify(id, true, /*heal=*/true);
  ASSERT_OK(outcome);
  EXPECT_FALSE(outcome->ok);
  EXPECT_FALSE(outcome->unrecoverable);
  // Healing dropped the damaged entry from its index file, and says so.
  EXPECT_TRUE(outcome->healed);
  ASSERT_TRUE(outcome->detail);
  EXPECT_NE(
      outcome->detail->find("Healing rewrote the store index file " + eng.vorn_dir(id).string() + "/immutable/index/"),
      std::string::npos)
      << *outcome->detail;
  EXPECT_TRUE(outcome->detail->starts_with("1 checkpoint cannot be restored: " + a.id + " (fragment "))
      << *outcome->detail;
  EXPECT_NE(outcome->detail->find("hash mismatch"), std::string::npos) << *outcome->detail;
  EXPECT_NE(outcome->detail->find("(pack file " + pack.string() + ")"), std::string::npos) << *outcome->detail;
  EXPECT_EQ(outcome->detail->find(b.id), std::string::npos) << *outcome->detail;
  EXPECT_TRUE(fs::is_directory(eng.vorn_dir(id)));

  auto intact = scene_at_revision(eng, id, b.id);
  ASSERT_OK(intact);
  EXPECT_EQ(*intact, second);
  // Healing dropped the damaged entry: the restore names where it is missing.
  auto lost = eng.write_scene_at(id, a.id, dir.path() / "lost.blend");
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().text().find("stored content damaged: fragment "), std::string::npos) << lost.error().text();
  EXPECT_NE(lost.error().text().find("is not in the store index (index file " + eng.vorn_dir(id).string()),
            std::string::npos)
      << lost.error().text();
  EXPECT_FALSE(fs::exists(dir.path() / "lost.blend"));
  // The answer stays until the content is stored again.
  auto again = eng.verify(id, true, /*heal=*/true);
  ASSERT_OK(again);
  EXPECT_FALSE(again->ok);
  EXPECT_FALSE(again->unrecoverable);
  ASSERT_TRUE(again->detail);
  EXPECT_TRUE(again->detail->starts_with("1 checkpoint cannot be restored: " + a.id + " (fragment ")) << *again->detail;
  EXPECT_NE(again->detail->find("is not in the store index (index file "), std::string::npos) << *again->detail;
}

// Every thread of this process on the first `count` cores it was given,
// and so every thread started meanwhile; given back when this goes.
class FirstCores {
 public:
  explicit FirstCores(int count) {
    CPU_ZERO(&given_);
    EXPECT_EQ(::sched_getaffinity(0, sizeof given_, &given_), 0);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0, left = count; cpu < CPU_SETSIZE && left > 0; ++cpu)
      if (CPU_ISSET(cpu, &given_)) {
        CPU_SET(cpu, &narrowed);
        --left;
      }
    cores_ = CPU_COUNT(&narrowed);
    apply(narrowed);
  }
  ~FirstCores() { apply(given_); }
  FirstCores(const FirstCores&) = delete;
  FirstCores& operator=(const FirstCores&) = delete;
  int cores() const { return cores_; }

 private:
  static void apply(const cpu_set_t& set) {
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
      (void)::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename().string())), sizeof set, &set);
  }
  cpu_set_t given_;
  int cores_ = 0;
};

// The check a restore makes of the scene it is about to replace reads a
// large scene's fragments with two tasks for each core the process may use
// at the time, never more, and still reads every one: a damaged leaf deep in
// the scene is named whatever the core count.
TEST(CheckpointVerify, TheContentCheckTakesTwoTasksACoreItMayUseAndReadsEveryFragment) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/cores.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/cores.blend", std::nullopt));
  const std::string scene = noise(8 << 20, 7);
  const CommittedRevision c = commit(eng, id, scene, CheckpointKind::turn, "c");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  auto address = eng.checkpoint_content_address(id, c.id);
  ASSERT_OK(address);
  const auto tasks_logged = [](const vorn_base::testing::LogCapture& log) {
    std::optional<std::string> line;
    for (const auto& r : log.records())
      if (r.target == "vorn_revision::repository::verify" && r.message.starts_with("Checked ")) line = r.message;
    return line;
  };
  for (const bool damaged : {false, true}) {
    if (damaged) {
      ASSERT_FALSE(damage_where(eng.vorn_dir(id), scene.substr(6500000, 64)).empty());
    }
    for (const int count : {1, 2, 3}) {
      const FirstCores cores(count);
      SCOPED_TRACE(fmt::format("{} cores, damaged {}", cores.cores(), damaged));
      vorn_base::testing::LogCapture log(vorn_base::log::Level::Detail);
      auto problem = eng.verify_fragment_once(id, *address, /*heal=*/false);
      ASSERT_OK(problem);
      const auto line = tasks_logged(log);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find(fmt::format(" by up to {} tasks,", 2 * cores.cores())), std::string::npos) << *line;
      if (damaged) {
        ASSERT_TRUE(*problem);
        EXPECT_NE((*problem)->find("hash mismatch"), std::string::npos) << **problem;
      } else {
        EXPECT_EQ(*problem, std::nullopt) << **problem;
      }
    }
  }
}

// The newest checkpoint's content damaged, its top fragment list with a leaf
// the older checkpoint shares: the deep verify's healing drops both, and a
// restore then commits the user's scene first, which stores again what that
// scene holds of the newest checkpoint's content, so that the older
// checkpoint comes back. The verify does not call it lost; it names it and
// the damaged file.
TEST(CheckpointVerify, WhatTheNewestCheckpointsSceneStoresAgainIsNotCalledLost) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/shared.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/shared.blend", std::nullopt));
  const std::string first = noise(3 << 20, 4);
  const std::string second = first + noise(4096, 5);
  const CommittedRevision a = commit(eng, id, first, CheckpointKind::turn, "a");
  const CommittedRevision b = commit(eng, id, second, CheckpointKind::turn, "b");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  auto top = eng.checkpoint_content_address(id, b.id);
  ASSERT_OK(top);
  ASSERT_FALSE(damage_own_record(eng.vorn_dir(id), top->substr(0, 64)).empty());
  const fs::path leaf = damage_where(eng.vorn_dir(id), first.substr(1 << 20, 64));
  ASSERT_FALSE(leaf.empty());

  auto verdict = eng.verify(id, /*deep=*/true, /*heal=*/true);
  ASSERT_OK(verdict);
  EXPECT_FALSE(verdict->ok);
  EXPECT_TRUE(verdict->healed);
  const std::string detail = verdict->detail.value_or("");
  EXPECT_EQ(detail.find("cannot be restored"), std::string::npos) << detail;
  EXPECT_NE(detail.find(a.id), std::string::npos) << detail;
  EXPECT_NE(detail.find(leaf.string()), std::string::npos) << detail;

  // The commit a restore makes first, of the user's scene as the newest
  // checkpoint holds it.
  auto message = commit_message(CheckpointKind::turn, "c", std::nullopt, std::nullopt, 3, "2025-01-01T00:00:03+00:00");
  ASSERT_TRUE(message);
  put(dir.path() / "open.blend", second);
  auto same = eng.commit_scene(id, dir.path() / "open.blend", *message);
  ASSERT_FALSE(same);
  EXPECT_NE(same.error().text().find("Nothing staged for commit"), std::string::npos) << same.error().text();
  // Read from the store, not the working scene.
  put(eng.repo_scene_path(id), "another scene");
  for (const auto& [cid, scene] : {std::pair{a.id, first}, std::pair{b.id, second}}) {
    auto back = scene_at_revision(eng, id, cid);
    ASSERT_OK(back) << back.error().text();
    EXPECT_TRUE(*back == scene) << cid;
  }
}

// Whichever pack file is lost, the next checkpoint is taken and reads back
// byte for byte: the stage reads records of the checkpoint the scene stands
// on, and one that lost them stages the scene whole and stores again what
// the store cannot give back. Only a pack that held the checkpoint's own
// record leaves nothing to stand on. Each pack is lost in a copy of the
// store of its own.
TEST(CheckpointVerify, ALostPackCostsTheNextCheckpointNothing) {
  test_support::TempDir dir;
  const fs::path kept = dir / "kept";
  const std::string id = project_id("/scenes/lost.blend");
  const std::string scene = noise(1 << 20, 3);
  CommittedRevision first;
  {
    VornEngine eng(kept);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/lost.blend", std::nullopt));
    first = commit(eng, id, scene, CheckpointKind::turn, "a");
    ASSERT_OK(VornEngine::flush_vorn_runtime());
  }
  std::vector<fs::path> packs;
  for (const auto& e : fs::recursive_directory_iterator(kept))
    if (e.is_regular_file() && e.path().parent_path().filename() == "pack" && e.file_size() > 0)
      packs.push_back(fs::relative(e.path(), kept));
  std::sort(packs.begin(), packs.end());
  std::string changed = scene;
  changed[10] ^= 1;
  auto message = commit_message(CheckpointKind::turn, "b", std::nullopt, std::nullopt, 2, "2025-01-01T00:00:02+00:00");
  ASSERT_TRUE(message);
  int taken = 0;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(packs[i].string());
    if (packs[i].parent_path().parent_path().filename() == first.id.substr(0, 2)) continue;
    const fs::path root = dir / ("lost-" + std::to_string(i));
    fs::copy(kept, root, fs::copy_options::recursive);
    fs::remove(root / packs[i]);
    VornEngine eng(root);
    const fs::path source = root / "source.blend";
    put(source, changed);
    auto next = eng.commit_scene(id, source, *message);
    ASSERT_OK(next) << next.error().text();
    ++taken;
    // Read from the store, not the working scene.
    put(eng.repo_scene_path(id), "another scene");
    auto back = scene_at_revision(eng, id, next->id);
    ASSERT_OK(back) << back.error().text();
    EXPECT_TRUE(*back == changed);
  }
  EXPECT_GT(taken, 3) << "too few packs lost: the case shows little";
}

// Every file of the store's content (its immutable part: packs and their
// index), by path, with its bytes.
std::map<fs::path, std::string> store_files(const fs::path& dot_dir) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dot_dir / "immutable"))
    if (e.is_regular_file()) out.emplace(e.path(), read_bytes(e.path()));
  return out;
}

// The check a restore runs after it, and a deep check told not to heal,
// change no file of a damaged store's content: the index entry of the
// damaged content stays, and the answer names the damage.
TEST(CheckpointVerify, ACheckWithoutHealingChangesNoFile) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/still.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/still.blend", std::nullopt));
  const std::string first = noise(1 << 20, 11);
  const CommittedRevision a = commit(eng, id, first, CheckpointKind::turn, "a");
  commit(eng, id, noise(1 << 20, 12), CheckpointKind::turn, "b");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  ASSERT_FALSE(damage_where(eng.vorn_dir(id), first.substr(600000, 64)).empty());
  const auto before = store_files(eng.vorn_dir(id));
  auto state = eng.verify(id, /*deep=*/false, /*heal=*/false);
  ASSERT_OK(state);
  EXPECT_FALSE(state->healed);
  auto deep = eng.verify(id, /*deep=*/true, /*heal=*/false);
  ASSERT_OK(deep);
  EXPECT_FALSE(deep->healed);
  EXPECT_FALSE(deep->ok);
  ASSERT_TRUE(deep->detail);
  EXPECT_NE(deep->detail->find(a.id + " (fragment "), std::string::npos) << *deep->detail;
  EXPECT_NE(deep->detail->find("hash mismatch"), std::string::npos) << *deep->detail;
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  const auto after = store_files(eng.vorn_dir(id));
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_TRUE(it->second == bytes) << "changed: " << path;
  }
  for (const auto& [path, bytes] : after) EXPECT_TRUE(before.contains(path)) << "new: " << path;
}

// One byte flipped in the middle of each of several pack files, each in a copy of
// the store of its own: whatever the deep check heals, its verdict holds
// afterwards. Every checkpoint it does not name is still listed and reads
// back byte for byte, and a second check gives the same verdict.
TEST(CheckpointVerify, WhatTheDeepCheckCallsRestorableStaysSoAfterItHeals) {
  test_support::TempDir dir;
  const fs::path kept = dir / "kept";
  const std::string id = project_id("/scenes/holds.blend");
  std::map<std::string, std::string> scenes;
  {
    VornEngine eng(kept);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/holds.blend", std::nullopt));
    std::string scene = noise(300000, 21);
    for (int i = 0; i < 4; ++i) {
      scene += noise(20000, 30 + static_cast<std::uint64_t>(i));
      const std::string cid = commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i)).id;
      // The program records each checkpoint's content hash as it commits:
      // the listing reads on from those past a record it cannot follow.
      eng.record_content_hash(id, cid, sha256_of(scene));
      scenes[cid] = scene;
    }
    ASSERT_OK(VornEngine::flush_vorn_runtime());
  }
  std::vector<std::pair<fs::path, std::uintmax_t>> packs;
  for (const auto& e : fs::recursive_directory_iterator(kept))
    if (e.is_regular_file() && e.path().parent_path().filename() == "pack" && e.file_size() > 0)
      packs.emplace_back(fs::relative(e.path(), kept), e.file_size());
  std::sort(packs.begin(), packs.end());
  ASSERT_FALSE(packs.empty());
  int n = 0, undone = 0, rewritten = 0;
  // The first packs in name order; which of them a healing would have to be
  // undone for depends on the store's random ids, so the count is shown.
  if (packs.size() > 12) packs.resize(12);
  for (const auto& [pack, size] : packs) {
    for (int k = 0; k < 1; ++k) {
      const std::uintmax_t at = size / 2;
      SCOPED_TRACE(fmt::format("{} at {}", pack.string(), at));
      const fs::path root = dir / fmt::format("case-{}", n++);
      fs::copy(kept, root, fs::copy_options::recursive);
      {
        std::fstream file(root / pack, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(at));
        const char c = static_cast<char>(file.get());
        file.seekp(static_cast<std::streamoff>(at));
        file.put(static_cast<char>(c ^ 0x80));
      }
      VornEngine eng(root);
      auto outcome = eng.verify(id, /*deep=*/true, /*heal=*/true);
      // A check that fails outright answers no verdict to hold.
      if (!outcome) continue;
      const std::string said = outcome->detail.value_or("");
      if (said.find("Healing was undone") != std::string::npos) ++undone;
      if (said.find("Healing rewrote") != std::string::npos) ++rewritten;
      auto list = eng.history_checkpoints(id);
      std::set<std::string> listed;
      if (list)
        for (const auto& c : *list) listed.insert(c.id);
      for (const auto& [cid, bytes] : scenes) {
        if (said.find(cid) != std::string::npos) continue;
        if (!list) {
          // Nothing lists, as the verdict says, naming the store file.
          EXPECT_FALSE(outcome->ok) << said;
          EXPECT_NE(said.find(root.string()), std::string::npos) << said;
          break;
        }
        EXPECT_TRUE(listed.contains(cid)) << cid << " not named, not listed: " << said;
        auto read = scene_at_revision(eng, id, cid);
        EXPECT_TRUE(read && *read == bytes) << cid << " not named, does not read back: " << said;
      }
      auto again = eng.verify(id, /*deep=*/true, /*heal=*/true);
      ASSERT_OK(again);
      EXPECT_EQ(again->ok, outcome->ok) << said << "\nthen: " << again->detail.value_or("");
    }
  }
  std::cout << n << " cases, " << rewritten << " healed with a rewrite, " << undone << " undone\n";
  EXPECT_GT(rewritten, 0) << "no case was healed: the test shows nothing";
}

// One byte of the link in a checkpoint's own record to the revision it
// stands on flipped: the store reads such a record without checking it, so
// the walk from the head follows the changed link and stops. The deep check
// names the damaged record and its pack whatever the project's records say;
// with them the history reads on and lists every checkpoint, and without
// them (their files lost too) it tells where the history stops. A healing
// changes neither.
TEST(CheckpointVerify, AFlippedLinkInARecordIsNamedAndTheHistoryReadsOnWhereItCan) {
  test_support::TempDir dir;
  const fs::path kept = dir / "kept";
  const std::string id = project_id("/scenes/linked.blend");
  std::vector<std::pair<std::string, std::string>> scenes;
  {
    VornEngine eng(kept);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/linked.blend", std::nullopt));
    for (int i = 0; i < 4; ++i) {
      const std::string scene = noise(200000, 70 + static_cast<std::uint64_t>(i));
      const std::string cid = commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i)).id;
      eng.record_content_hash(id, cid, sha256_of(scene));
      scenes.emplace_back(cid, scene);
    }
    ASSERT_OK(VornEngine::flush_vorn_runtime());
  }
  int flipped = 0;
  for (const bool records_kept : {true, false}) {
    for (std::size_t k = 1; k < scenes.size(); ++k) {
      SCOPED_TRACE(fmt::format("{}, records {}", scenes[k].first, records_kept ? "kept" : "lost"));
      const fs::path root = dir / fmt::format("case-{}-{}", records_kept, k);
      fs::copy(kept, root, fs::copy_options::recursive);
      VornEngine eng(root);
      auto record = own_record(eng.vorn_dir(id), scenes[k].first);
      ASSERT_TRUE(record) << "no index entry names the record of " << scenes[k].first;
      std::string payload(record->size, '\0');
      {
        std::ifstream in(record->pack, std::ios::binary);
        in.seekg(record->offset);
        in.read(payload.data(), static_cast<std::streamsize>(payload.size()));
      }
      // The link is stored as its raw hash where the record's compression
      // keeps it as it is; elsewhere this case shows nothing.
      const std::size_t link = payload.find(raw_hash(scenes[k - 1].first));
      if (link == std::string::npos) continue;
      ++flipped;
      flip_byte(record->pack, record->offset + static_cast<std::streamoff>(link + 16));
      if (!records_kept) fs::remove(paths::content_hashes_path(root, id));
      for (const bool heal : {false, true}) {
        auto outcome = eng.verify(id, /*deep=*/true, heal);
        ASSERT_OK(outcome);
        const std::string said = outcome->detail.value_or("");
        EXPECT_FALSE(outcome->ok) << said;
        EXPECT_NE(said.find("The own record of checkpoint " + scenes[k].first + " (hash mismatch"), std::string::npos)
            << said;
        EXPECT_NE(said.find(record->pack.string()), std::string::npos) << said;
        if (!records_kept) {
          EXPECT_NE(said.find("The history stops below checkpoint " + scenes[k].first), std::string::npos) << said;
        }
        auto list = eng.history_checkpoints(id);
        ASSERT_TRUE(list) << list.error().text();
        std::set<std::string> listed;
        for (const auto& c : *list) listed.insert(c.id);
        for (std::size_t j = 0; j < scenes.size(); ++j) {
          const auto& [cid, bytes] = scenes[j];
          if (!records_kept && j < k) {
            EXPECT_FALSE(listed.contains(cid)) << cid << " listed from a link the record no longer holds";
            continue;
          }
          EXPECT_TRUE(listed.contains(cid)) << cid << " is not listed: " << said;
          auto read = scene_at_revision(eng, id, cid);
          EXPECT_TRUE(read && *read == bytes) << cid << " does not read back: " << said;
        }
      }
    }
  }
  EXPECT_GT(flipped, 0) << "no record kept its link as it is: the test shows nothing";
}

// One byte flipped in the middle of an older checkpoint's own record, in a copy of the store for each checkpoint: the
// deep check names the checkpoint it cannot restore, and whatever its healing rewrites, each checkpoint it named is
// still listed afterwards (a healing that drops the damaged record is undone) and each other one reads back.
TEST(CheckpointVerify, ACheckpointTheDeepCheckNamesStaysListedAfterItHeals) {
  test_support::TempDir dir;
  const fs::path kept = dir / "kept";
  const std::string id = project_id("/scenes/named.blend");
  std::vector<std::pair<std::string, std::string>> scenes;
  {
    VornEngine eng(kept);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/named.blend", std::nullopt));
    for (int i = 0; i < 4; ++i) {
      const std::string scene = noise(400000, 50 + static_cast<std::uint64_t>(i));
      scenes.emplace_back(commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i)).id, scene);
    }
    ASSERT_OK(VornEngine::flush_vorn_runtime());
  }
  int named = 0;
  for (std::size_t k = 0; k + 1 < scenes.size(); ++k) {
    SCOPED_TRACE(scenes[k].first);
    const fs::path root = dir / fmt::format("case-{}", k);
    fs::copy(kept, root, fs::copy_options::recursive);
    VornEngine eng(root);
    const fs::path pack = damage_own_record(eng.vorn_dir(id), scenes[k].first);
    ASSERT_FALSE(pack.empty()) << "no index entry names the record of " << scenes[k].first;
    auto outcome = eng.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(outcome);
    const std::string said = outcome->detail.value_or("");
    auto list = eng.history_checkpoints(id);
    ASSERT_TRUE(list) << list.error().text();
    std::set<std::string> listed;
    for (const auto& c : *list) listed.insert(c.id);
    for (const auto& [cid, bytes] : scenes) {
      EXPECT_TRUE(listed.contains(cid)) << cid << " is no longer listed: " << said;
      if (said.find(cid) != std::string::npos) {
        ++named;
        continue;
      }
      auto read = scene_at_revision(eng, id, cid);
      EXPECT_TRUE(read && *read == bytes) << cid << " not named, does not read back: " << said;
    }
    auto again = eng.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(again);
    EXPECT_EQ(again->ok, outcome->ok) << said << "\nthen: " << again->detail.value_or("");
  }
  EXPECT_GT(named, 0);
}

// The store's files as a commit leaves them part way: a group between its
// pending marker and its marker is the store's own commit under way (this
// process's write-back, or one the store finishes as it opens), never
// damage told; the same files without a pending marker that reads are.
TEST(CheckpointVerify, AGroupPartWayThroughACommitIsNoDamage) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  // An index group of each store whose marker and first bucket file read,
  // a second mutable one, and an immutable group that holds no bucket file
  // yet.
  const auto groups = [](const fs::path& index) {
    std::vector<fs::path> out;
    for (const auto& g : entries(index))
      if (fs::exists(g / "level") && fs::exists(g / "index_00")) out.push_back(g);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The mutable record file a case swaps for another group's must hold none
  // of the working copy's own records, which a commit carries into the file
  // it renames in: without them the swap is a lost record, told as such.
  // Which file holds them follows from the store's random instance id, so a
  // project is made again until one of its files holds none.
  fs::path dot;
  std::vector<fs::path> immutable, mutable_groups;
  fs::path moved;
  for (int attempt = 0; attempt < 16 && moved.empty(); ++attempt) {
    const std::string scene = fmt::format("/scenes/partway-{}.blend", attempt);
    const std::string id = project_id(scene);
    ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
    commit(eng, id, "scene one", CheckpointKind::turn, "one");
    commit(eng, id, "scene two", CheckpointKind::turn, "two");
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    dot = eng.vorn_dir(id);
    ASSERT_EQ(small_record_damage(dot), std::nullopt);
    immutable = groups(dot / "immutable" / "index");
    mutable_groups = groups(dot / "mutable" / "index");
    ASSERT_FALSE(immutable.empty());
    ASSERT_GE(mutable_groups.size(), 2u);
    std::set<std::string> own_records;
    for (const auto& file : {vorn_revision::store::record_files::current_record_file(dot),
                             vorn_revision::store::record_files::current_branch_record_file(dot),
                             vorn_revision::store::record_files::instance_record_file(dot),
                             vorn_revision::store::record_files::head_record_file(dot)}) {
      ASSERT_TRUE(file);
      own_records.insert(file->lexically_normal().string());
    }
    for (const auto& g : mutable_groups)
      if (!own_records.contains((g / "index_00").lexically_normal().string())) {
        moved = g / "index_00";
        break;
      }
  }
  ASSERT_FALSE(moved.empty()) << "in every project made, each mutable record file held a record of the working copy";
  fs::path fresh;
  for (const auto& g : entries(dot / "immutable" / "index"))
    if (!fs::exists(g / "level") && !fs::exists(g / "index_00") && (fresh.empty() || g < fresh)) fresh = g;
  ASSERT_FALSE(fresh.empty());
  const std::string marker = read_bytes(immutable.front() / "level");
  const std::string own = read_bytes(moved);
  const fs::path other = moved.parent_path() == mutable_groups.back() ? mutable_groups.front() : mutable_groups.back();
  const std::string foreign = read_bytes(other / "index_00");
  ASSERT_NE(own, foreign);

  struct Case {
    std::string name;
    std::function<void()> apply;
    std::function<void()> undo;
    std::optional<std::string> told;  // the file the answer names; none when nothing is told
  };
  const auto new_group = [&](std::optional<std::string> pending) {
    return [&, pending] {
      put(fresh / "index_00", read_bytes(immutable.front() / "index_00"));
      if (pending) put(fresh / "level.pending", *pending);
    };
  };
  const auto drop_new_group = [&] {
    fs::remove(fresh / "index_00");
    fs::remove(fresh / "level.pending");
  };
  const auto other_level = [&](std::optional<std::string> pending) {
    return [&, pending] {
      put(moved, foreign);
      if (pending) put(moved.parent_path() / "level.pending", *pending);
    };
  };
  const auto back_to_own_level = [&] {
    put(moved, own);
    fs::remove(moved.parent_path() / "level.pending");
  };
  const std::vector<Case> cases = {
      {"a new group's bucket renamed in, its marker not yet written", new_group(marker), drop_new_group, std::nullopt},
      {"a new group's bucket with no marker and no pending one", new_group(std::nullopt), drop_new_group,
       (fresh / "level").string()},
      {"a new group's bucket with a pending marker that does not read", new_group("not a level"), drop_new_group,
       (fresh / "level").string()},
      {"a record file the commit under way renamed in, its pending marker still there", other_level(marker),
       back_to_own_level, std::nullopt},
      {"a record file holding another group's records", other_level(std::nullopt), back_to_own_level, moved.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply();
    const auto told = small_record_damage(dot);
    if (c.told) {
      ASSERT_TRUE(told.has_value());
      EXPECT_NE(told->find(*c.told), std::string::npos) << *told;
    } else {
      EXPECT_EQ(told, std::nullopt);
    }
    c.undo();
    EXPECT_EQ(small_record_damage(dot), std::nullopt);
  }
}

// Where each tree record of the store lies: the index entries whose
// content is a tree record's 288 bytes. An index file is a 16-byte header
// (the count at 8), a 4-byte word an entry, then the entries, 96 bytes each.
struct TreeRecord {
  std::string hash;  // raw
  OwnRecord at;
};
std::vector<TreeRecord> tree_records(const fs::path& dot_dir) {
  std::vector<TreeRecord> out;
  for (const auto& e : fs::recursive_directory_iterator(dot_dir / "immutable" / "index")) {
    if (!e.is_regular_file() || !e.path().filename().string().starts_with("index_") ||
        e.path().filename().string().find('.') != std::string::npos)
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 16) continue;
    const auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes.data() + at, sizeof v);
      return v;
    };
    const std::size_t count = u32(8);
    const std::size_t table = 16 + count * 4;
    if (table + count * 96 > bytes.size()) continue;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = table + i * 96;
      std::uint64_t content = 0;
      std::memcpy(&content, bytes.data() + at + 72, sizeof content);
      const std::uint32_t flags = u32(at + 64), size = u32(at + 68), offset = u32(at + 80), number = u32(at + 84);
      if (content != 288 || number == 0 || (flags & 0x100) != 0) continue;
      out.push_back({bytes.substr(at, 32), {e.path().parent_path() / "pack" / std::to_string(number), offset, size}});
    }
  }
  return out;
}

// A tree record held wrong in place, garbled or zero-filled at its own size:
// the deep verify answers its verdict, `ok: false`, naming the pack file that
// holds the record and the checkpoint it costs, instead of failing as a whole
// on the first read of it.
TEST(CheckpointVerify, ATreeRecordHeldWrongInPlaceIsNamedWithItsPackAndCheckpoint) {
  test_support::TempDir dir;
  const fs::path kept = dir / "kept";
  const std::string id = project_id("/scenes/treed.blend");
  std::vector<std::string> cids;
  {
    VornEngine eng(kept);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/treed.blend", std::nullopt));
    for (int i = 0; i < 3; ++i) {
      const std::string scene = noise(150000, 90 + static_cast<std::uint64_t>(i));
      cids.push_back(commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i)).id);
      eng.record_content_hash(id, cids.back(), sha256_of(scene));
    }
    ASSERT_OK(VornEngine::flush_vorn_runtime());
  }
  // Each checkpoint's own tree: the one whose hash its own record holds,
  // as the record's compression keeps a hash as it is.
  const fs::path dot = VornEngine(kept).vorn_dir(id);
  std::vector<std::pair<std::string, OwnRecord>> trees;
  for (const auto& tree : tree_records(dot)) {
    for (const auto& cid : cids) {
      auto own = own_record(dot, cid);
      ASSERT_TRUE(own) << cid;
      std::string payload(own->size, '\0');
      std::ifstream in(own->pack, std::ios::binary);
      in.seekg(own->offset);
      in.read(payload.data(), static_cast<std::streamsize>(payload.size()));
      if (payload.find(tree.hash) != std::string::npos) trees.emplace_back(cid, tree.at);
    }
  }
  ASSERT_EQ(trees.size(), cids.size()) << "each checkpoint's own record names a tree record of its own";
  // Garbled whole, zero-filled, or one byte of its middle changed: that
  // byte lies among the hashes the record's compression keeps as they are,
  // so the record still decompresses, to other bytes.
  enum class Damage { garbled, zeroed, one_byte };
  for (const Damage damage : {Damage::garbled, Damage::zeroed, Damage::one_byte}) {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const auto& [cid, record] = trees[t];
      SCOPED_TRACE(fmt::format("the tree of {}, damage {}", cid, static_cast<int>(damage)));
      const fs::path root = dir / fmt::format("case-{}-{}", static_cast<int>(damage), t);
      fs::copy(kept, root, fs::copy_options::recursive);
      VornEngine eng(root);
      const fs::path pack = root / fs::relative(record.pack, kept);
      if (damage == Damage::one_byte) {
        flip_byte(pack, record.offset + static_cast<std::streamoff>(record.size / 2));
      } else {
        std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(record.offset);
        const std::string garble =
            damage == Damage::zeroed ? std::string(record.size, '\0') : noise(record.size, 500 + t);
        file.write(garble.data(), static_cast<std::streamsize>(garble.size()));
      }
      auto outcome = eng.verify(id, /*deep=*/true, /*heal=*/false);
      ASSERT_TRUE(outcome.has_value()) << "the verify failed as a whole: " << outcome.error().text();
      const std::string said = outcome->detail.value_or("");
      EXPECT_FALSE(outcome->ok) << said;
      EXPECT_NE(said.find(pack.string()), std::string::npos) << said;
      EXPECT_NE(said.find(cid), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
