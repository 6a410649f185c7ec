#include "src/core/checkpoints/vorn/history.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stop_token>
#include <tuple>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(CheckpointMessages, CommitMessageEscapesThePromptAndOrdersTheTrailer) {
  struct Case {
    std::string name;
    CheckpointKind kind;
    std::string prompt;
    std::optional<std::string> turn, chat;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"turn with turn id", CheckpointKind::turn, "Add a cube", "t1", std::nullopt,
       "turn 7: \"Add a cube\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"turn_id\":\"t1\",\"prompt\":\"Add a "
       "cube\",\"ts\":\"TS\"}"},
      {"pre-restore with chat id", CheckpointKind::pre_restore, "p", std::nullopt, "c9",
       "pre-restore 7: \"p\"\n\nx-checkpoint-v1: {\"kind\":\"pre_restore\",\"chat_id\":\"c9\",\"prompt\":\"p\",\"ts\":"
       "\"TS\"}"},
      {"escapes", CheckpointKind::turn, "a\"b\\c\nd\x01/é", std::nullopt, std::nullopt,
       "turn 7: \"a\\\"b\\\\c\\nd\\u0001/é\"\n\nx-checkpoint-v1: "
       "{\"kind\":\"turn\",\"prompt\":\"a\\\"b\\\\c\\nd\\u0001/"
       "é\",\"ts\":\"TS\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = commit_message(c.kind, c.prompt, c.turn, c.chat, 7, "TS");
    ASSERT_OK(m);
    EXPECT_EQ(*m, c.expected);
    // What is written reads back the same.
    auto back = checkpoint_from_message({"id", 7}, *m);
    EXPECT_EQ(back.prompt, c.prompt);
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.turn_id, c.turn);
    EXPECT_EQ(back.chat_id, c.chat);
  }
  auto bad = commit_message(CheckpointKind::turn, "\xff", std::nullopt, std::nullopt, 1, "TS");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, VornError::Kind::json);
}

TEST(CheckpointMessages, TrailersAreReadFromTheLastTrailerLineOrFallBack) {
  const std::string ok = R"({"kind":"turn","turn_id":"t","prompt":"P","ts":"T"})";
  struct Case {
    std::string name;
    std::string message;
    std::string prompt, timestamp;
    CheckpointKind kind;
    std::optional<std::string> turn_id, target;
  };
  const std::vector<Case> cases = {
      {"object", "turn 1: \"P\"\n\nx-checkpoint-v1: " + ok, "P", "T", CheckpointKind::turn, "t", std::nullopt},
      {"crlf line", "turn 1: \"P\"\r\n\r\nx-checkpoint-v1: " + ok + "\r\n", "P", "T", CheckpointKind::turn, "t",
       std::nullopt},
      {"five-element array", R"(x-checkpoint-v1: ["pre_restore",null,"c","Before restoring to abc","T"])",
       "Before restoring to abc", "T", CheckpointKind::pre_restore, std::nullopt, "abc"},
      {"prefix only gives no target",
       R"(x-checkpoint-v1: {"kind":"pre_restore","prompt":"Before restoring to ","ts":"T"})", "Before restoring to ",
       "T", CheckpointKind::pre_restore, std::nullopt, std::nullopt},
      {"extra key and null turn id", R"(x-checkpoint-v1: {"kind":"other","turn_id":null,"x":1,"prompt":"P","ts":"T"})",
       "P", "T", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"last trailer broken", "first line\nx-checkpoint-v1: " + ok + "\nx-checkpoint-v1: {\"kind\":", "first line", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"two trailers, last wins",
       "x-checkpoint-v1: " + ok + "\nx-checkpoint-v1: " + R"({"kind":"turn","prompt":"Q","ts":"U"})", "Q", "U",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"four-element array", R"(x-checkpoint-v1: ["turn",null,null,"P"])", R"(x-checkpoint-v1: ["turn",null,null,"P"])",
       "", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"six-element array", R"(x-checkpoint-v1: ["turn",null,null,"P","T",1])",
       R"(x-checkpoint-v1: ["turn",null,null,"P","T",1])", "", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"no ts", "turn 3: \"P\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"prompt\":\"P\"}", "turn 3: \"P\"", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"text after the object", "x-checkpoint-v1: " + ok + " tail", "x-checkpoint-v1: " + ok + " tail", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"duplicate key", R"(x-checkpoint-v1: {"kind":"turn","kind":"turn","prompt":"P","ts":"T"})",
       R"(x-checkpoint-v1: {"kind":"turn","kind":"turn","prompt":"P","ts":"T"})", "", CheckpointKind::turn,
       std::nullopt, std::nullopt},
      {"empty message", "", "", "", CheckpointKind::turn, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checkpoint got = checkpoint_from_message({"abc", 4}, c.message);
    EXPECT_EQ(got.seq, 4u);
    EXPECT_EQ(got.prompt, c.prompt);
    EXPECT_EQ(got.timestamp, c.timestamp);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.turn_id, c.turn_id);
    EXPECT_EQ(got.restored_target, c.target);
  }
}

// The scene of a commit stopped by an interruption is kept as a turn of its
// own, which no retention counts: known by its trailer, or, as an earlier
// program kept it, by its prompt on a turn of no agent or chat.
TEST(CheckpointMessages, ARecoveredSceneIsKnownByItsTrailerOrItsPrompt) {
  const auto marked = recovered_commit_message(5, "TS");
  ASSERT_OK(marked);
  EXPECT_NE(marked->find(R"("recovered":true)"), std::string::npos) << *marked;
  const auto earlier = commit_message(CheckpointKind::turn, kRecoveredPrompt, std::nullopt, std::nullopt, 5, "TS");
  const auto of_a_turn = commit_message(CheckpointKind::turn, kRecoveredPrompt, "t1", std::nullopt, 5, "TS");
  const auto of_a_chat = commit_message(CheckpointKind::turn, kRecoveredPrompt, std::nullopt, "c1", 5, "TS");
  const auto copy = commit_message(CheckpointKind::pre_restore, kRecoveredPrompt, std::nullopt, std::nullopt, 5, "TS");
  const auto plain = commit_message(CheckpointKind::turn, "Add a roof", std::nullopt, std::nullopt, 5, "TS");
  ASSERT_TRUE(earlier && of_a_turn && of_a_chat && copy && plain);
  struct Case {
    const char* name;
    std::string message;
    bool recovered;
  };
  const Case cases[] = {
      {"marked", *marked, true},
      {"an earlier program's", *earlier, true},
      {"an agent's turn of that prompt", *of_a_turn, false},
      {"a chat's turn of that prompt", *of_a_chat, false},
      {"a pre-restore copy", *copy, false},
      {"another turn", *plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checkpoint got = checkpoint_from_message({"abc", 5}, c.message);
    EXPECT_EQ(got.recovered, c.recovered);
    EXPECT_EQ(retention_counts(got, Variations{}), !c.recovered && got.kind == CheckpointKind::turn);
    // The page is shown no more than it was.
    EXPECT_FALSE(got.to_json().contains("recovered"));
    if (c.recovered) {
      EXPECT_EQ(got.kind, CheckpointKind::turn);
      EXPECT_EQ(got.prompt, kRecoveredPrompt);
      EXPECT_EQ(got.to_json().value("kind", ""), "turn");
    }
  }
}

TEST(CheckpointHistory, ListsCheckpointsWithLabelsAndWithoutObliteratedOnes) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/history.blend");
  auto empty = eng.history_checkpoints(id);  // no repository: nothing runs
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_OK(eng.ensure_repo(id, "/scenes/history.blend", std::nullopt));
  const auto c1 = commit(eng, id, "one", CheckpointKind::turn, "first");
  const auto c2 = commit(eng, id, "two", CheckpointKind::turn, "second");
  const auto c3 = commit(eng, id, "three", CheckpointKind::pre_restore, "Before restoring to " + c1.id);
  EXPECT_EQ(c1.number + 2, c3.number);
  ASSERT_OK(write_json_atomic(eng.labels_path(id), nlohmann::ordered_json{{c3.id, "my label"}}));
  ASSERT_OK(write_json_atomic(eng.obliterated_path(id), nlohmann::ordered_json::array({c2.id})));
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, c1.id);
  EXPECT_EQ((*list)[0].prompt, "first");
  EXPECT_EQ((*list)[0].seq, c1.number);
  EXPECT_EQ((*list)[1].id, c3.id);
  EXPECT_EQ((*list)[1].prompt, "my label");
  EXPECT_EQ((*list)[1].kind, CheckpointKind::pre_restore);
  EXPECT_EQ((*list)[1].restored_target, c1.id);
  EXPECT_EQ(
      (*list)[1].to_json().dump(),
      json({{"id", c3.id}}).dump().substr(0, 0) + R"({"id":")" + c3.id + R"(","seq":)" + std::to_string(c3.number) +
          R"(,"timestamp":"2025-01-01T00:00:03+00:00","prompt":"my label","turn_id":null,"chat_id":null,"kind":"pre_restore","restored_target":")" +
          c1.id + R"("})");
}

// What the survey of lost index files counted.
struct SurveyCounts {
  int cells = 0;            // one index file lost one way
  int held = 0;             // cells where every expectation held
  int beyond_own = 0;       // checkpoints lost past what the file held
  int locked = 0;           // cells where the history or the next checkpoint was refused
  int records_lost = 0;     // cells where a checkpoint's own record was lost
  int messages_lost = 0;    // cells where a commit message was lost
  int commits_refused = 0;  // cells where the next checkpoint was refused
  int hidden = 0;           // checkpoints not listed though their own record was elsewhere
  int wrong = 0;            // verdicts of ok over a checkpoint lost, hidden or unrestorable, or a pack it cannot open
};

int failed_parts() {
  const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// The survey over a store of `turns` checkpoints (the fourth a copy kept
// before a restore): every index file lost each way and every group's pack
// file made one the store cannot open for appends (read-only to this
// account, a folder, a FIFO), or each file one way with the ways in turn.
// `part` of `parts`: the cells whose number leaves that remainder, so that
// the whole survey runs as parts beside each other.
void survey(int turns, bool every_loss, SurveyCounts& counts, std::size_t part = 0, std::size_t parts = 1) {
  test_support::TempDir dir;
  const fs::path made = dir.path() / "made";
  VornEngine eng(made);
  const std::string id = project_id("/scenes/lost-index.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/lost-index.blend", std::nullopt));
  std::vector<CommittedRevision> revs;
  std::map<std::string, std::string> scenes;
  nlohmann::ordered_json hashes = nlohmann::ordered_json::object();
  for (int i = 0; i < turns; ++i) {
    const std::string scene = fmt::format("scene {} of the tower", i);
    const bool pre = i == 3;
    revs.push_back(commit(eng, id, scene, pre ? CheckpointKind::pre_restore : CheckpointKind::turn,
                          pre ? std::string("kept before a restore") : fmt::format("t{}", i)));
    scenes[revs.back().id] = scene;
    // As the program records every checkpoint it keeps.
    hashes[revs.back().id] = std::string(64, static_cast<char>('a' + i % 6));
  }
  ASSERT_OK(write_json_atomic(paths::content_hashes_path(made, id), hashes));
  ASSERT_OK(VornEngine::flush_vorn_runtime());

  enum class Loss { deleted, cut, emptied, pack_read_only, pack_folder, pack_fifo };
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(eng.vorn_dir(id) / "immutable" / "index"))
    if (e.path().filename() == "index_00") files.push_back(e.path().lexically_relative(made));
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 10u);
  int n = 0;
  // Each index file lost one way, and every third file's group's pack one
  // way, the ways in turn.
  constexpr std::pair<Loss, const char*> kLosses[] = {{Loss::deleted, "deleted"},
                                                      {Loss::cut, "cut"},
                                                      {Loss::emptied, "emptied"},
                                                      {Loss::pack_read_only, "its pack read-only to this account"},
                                                      {Loss::pack_folder, "its pack a folder"},
                                                      {Loss::pack_fifo, "its pack a FIFO"}};
  constexpr std::size_t kIndexLosses = 3;
  std::size_t ordinal = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const fs::path& file = files[f];
    for (std::size_t l = 0; l < std::size(kLosses); ++l) {
      if (!every_loss && l < kIndexLosses && l != f % kIndexLosses) continue;
      if (!every_loss && l >= kIndexLosses && (f % kIndexLosses != 0 || l - kIndexLosses != f / kIndexLosses % 3))
        continue;
      if (ordinal++ % parts != part) continue;
      const auto [loss, loss_name] = kLosses[l];
      const bool pack_loss = l >= kIndexLosses;
      ++counts.cells;
      // Whatever way the cell ends, it held when it added no failure.
      struct Cell {
        int before;
        SurveyCounts& counts;
        ~Cell() {
          if (failed_parts() == before) ++counts.held;
        }
      } cell{failed_parts(), counts};
      const std::string group = file.parent_path().filename().string();
      SCOPED_TRACE(fmt::format("{} {}{}", file.string(), loss_name,
                               revs.back().id.starts_with(group) ? " (the newest checkpoint's group)" : ""));
      const fs::path root = dir.path() / fmt::format("c{}", n++);
      fs::copy(made, root, fs::copy_options::recursive);
      const fs::path index = root / file;
      const fs::path damaged = pack_loss ? index.parent_path() / "pack" / "1" : index;
      // The scenes share nothing: each entry of the index file is one
      // fragment of one checkpoint (16 bytes of header, 100 an entry), whose
      // payload its group's pack holds.
      const std::size_t entries = (fs::file_size(index) - 16) / 100;
      ASSERT_TRUE(fs::is_regular_file(damaged)) << damaged;
      if (loss == Loss::deleted) fs::remove(damaged);
      if (loss == Loss::cut) fs::resize_file(damaged, fs::file_size(damaged) / 2);
      if (loss == Loss::emptied) fs::resize_file(damaged, 0);
      if (loss == Loss::pack_folder) {
        fs::remove(damaged);
        fs::create_directory(damaged);
      }
      if (loss == Loss::pack_fifo) {
        fs::remove(damaged);
        ASSERT_EQ(::mkfifo(damaged.c_str(), 0600), 0);
      }
      // Root opens past every mode: the refusal another account meets
      // comes from the open itself.
      std::optional<vorn_io::testing::FaultHooks> hooks;
      if (loss == Loss::pack_read_only)
        hooks.emplace([&](vorn_io::testing::FaultHooks& h) {
          h.open = [&](const char* path, int flags, mode_t mode) {
            if (std::string_view(path) == damaged.string() && (flags & O_ACCMODE) != O_RDONLY) {
              errno = EACCES;
              return -1;
            }
            return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
          };
        });
      VornEngine copy(root);
      auto list = copy.history_checkpoints(id);
      // Even the newest checkpoint's own record lost costs that checkpoint
      // alone: the listing reads on from the others.
      if (!list) ++counts.locked;
      ASSERT_OK(list) << list.error().text();
      std::vector<std::string> lost, untitled;
      for (const auto& rev : revs) {
        auto it = std::find_if(list->begin(), list->end(), [&](const Checkpoint& c) { return c.id == rev.id; });
        if (it == list->end()) {
          EXPECT_TRUE(rev.id.starts_with(group)) << rev.id << " is not listed, though its record was elsewhere";
          if (!rev.id.starts_with(group)) ++counts.hidden;
          lost.push_back(rev.id);
        } else if (it->message_unread) {
          untitled.push_back(rev.id);
          EXPECT_EQ(it->kind, CheckpointKind::turn);
          EXPECT_EQ(it->prompt, "");
        }
      }
      counts.records_lost += lost.empty() ? 0 : 1;
      counts.messages_lost += untitled.empty() ? 0 : 1;
      std::vector<std::string> unrestorable;
      for (const auto& c : *list) {
        auto scene = scene_at_revision(copy, id, c.id);
        if (!scene) {
          unrestorable.push_back(c.id);
          continue;
        }
        ASSERT_OK(scene) << c.id;
        EXPECT_EQ(*scene, scenes[c.id]) << c.id;
      }
      EXPECT_LE(lost.size() + unrestorable.size(), entries) << "more checkpoints lost than the file held fragments";
      if (lost.size() + unrestorable.size() > entries)
        counts.beyond_own += static_cast<int>(lost.size() + unrestorable.size() - entries);
      auto verdict = copy.verify(id, /*deep=*/true, /*heal=*/true);
      ASSERT_OK(verdict) << verdict.error().text();
      const std::string detail = verdict->detail.value_or("");
      if (verdict->ok && (pack_loss || !lost.empty() || !unrestorable.empty())) ++counts.wrong;
      // A pack the store cannot open for appends is never passed over.
      if (pack_loss) {
        EXPECT_FALSE(verdict->ok) << detail;
        EXPECT_NE(detail.find("Packstore file " + damaged.string() + " "), std::string::npos) << detail;
      }
      if (loss == Loss::pack_read_only) {
        EXPECT_TRUE(lost.empty() && unrestorable.empty()) << "a pack the store may read serves every read";
      }
      for (const auto& cid : lost) {
        EXPECT_FALSE(verdict->ok);
        // "The checkpoint <id> is damaged", or "The checkpoints <id>, <id>
        // are damaged" where the file held more than one record.
        EXPECT_NE(detail.find("own record cannot be read"), std::string::npos) << detail;
        EXPECT_NE(detail.find(cid), std::string::npos) << detail;
        EXPECT_NE(detail.find(damaged.parent_path().string()), std::string::npos) << detail;
      }
      for (const auto& cid : unrestorable) {
        EXPECT_FALSE(verdict->ok);
        EXPECT_NE(detail.find(cid), std::string::npos) << detail;
      }
      for (const auto& cid : untitled) {
        EXPECT_FALSE(verdict->ok);
        EXPECT_NE(detail.find("The commit message of checkpoint"), std::string::npos) << detail;
        EXPECT_NE(detail.find(cid), std::string::npos) << detail;
      }
      if (lost.empty() && untitled.empty() && unrestorable.empty()) {
        fs::remove_all(root);
        continue;
      }
      // The next checkpoint: committed even where the file held records of
      // the revision it stands on, which it stages again from the scene.
      {
        auto n = copy.next_revision_number(id);
        ASSERT_OK(n);
        auto message =
            commit_message(CheckpointKind::turn, "next", std::nullopt, std::nullopt, *n, "2025-01-02T00:00:00+00:00");
        ASSERT_OK(message);
        put(root / "source.blend", "the next scene");
        auto next = copy.commit_scene(id, root / "source.blend", *message);
        if (!next) {
          ++counts.commits_refused;
          ++counts.locked;
        }
        // Taken over the loss, whatever the file held, and read back from
        // the store.
        ASSERT_OK(next) << next.error().text();
        auto back = scene_at_revision(copy, id, next->id);
        ASSERT_OK(back) << back.error().text();
        EXPECT_EQ(*back, "the next scene");
      }
      // A retention of three: of the turns whose message reads, the newest
      // three stay; the untitled one is neither kept nor pruned as a turn.
      auto before = copy.history_checkpoints(id);
      ASSERT_OK(before);
      std::vector<std::string> wanted, turns;
      for (const auto& c : *before) {
        if (c.kind == CheckpointKind::turn && !c.message_unread)
          turns.push_back(c.id);
        else
          wanted.push_back(c.id);
      }
      wanted.insert(wanted.end(), turns.end() - std::min<std::ptrdiff_t>(3, turns.size()), turns.end());
      auto pruned = copy.prune_to_keep(id, 3);
      auto after = copy.history_checkpoints(id);
      ASSERT_OK(after);
      std::vector<std::string> listed;
      for (const auto& c : *after) listed.push_back(c.id);
      std::sort(wanted.begin(), wanted.end());
      std::sort(listed.begin(), listed.end());
      // A prune that cannot read all that stays hides its victims and
      // leaves their bytes for a later prune, or stops before that.
      std::vector<std::string> unchanged;
      for (const auto& c : *before) unchanged.push_back(c.id);
      std::sort(unchanged.begin(), unchanged.end());
      if (pruned || listed != unchanged) {
        EXPECT_EQ(listed, wanted) << (pruned ? "" : pruned.error().text());
      }
      fs::remove_all(root);
    }
  }
}

// The entry of `key` in the record file `file`, cut out (the file removed
// when it held nothing else) or with one bit of its value flipped; false
// when the file holds no such entry.
bool damage_record_entry(const fs::path& file, const vorn_base::types::Hash& key, bool cut) {
  namespace ms = vorn_storage::local::mutable_store;
  std::string bytes = read_bytes(file);
  if (bytes.size() < ms::BUCKET_HEADER_SIZE) return false;
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 8, sizeof count);
  const std::size_t first = ms::BUCKET_HEADER_SIZE + count * sizeof(std::uint32_t);
  std::vector<ms::MutableStoreEntry> entries(count);
  std::memcpy(entries.data(), bytes.data() + first, count * sizeof(ms::MutableStoreEntry));
  const auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.key == key; });
  if (at == entries.end()) return false;
  if (!cut) {
    const std::size_t value = first + static_cast<std::size_t>(at - entries.begin()) * sizeof(ms::MutableStoreEntry) +
                              offsetof(ms::MutableStoreEntry, value);
    bytes[value] = static_cast<char>(bytes[value] ^ 0x01);
    put(file, bytes);
    return true;
  }
  entries.erase(at);
  if (entries.empty()) return fs::remove(file);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return std::tie(a.key, a.context) < std::tie(b.key, b.context); });
  std::string out = bytes.substr(0, ms::BUCKET_HEADER_SIZE);
  const auto n = static_cast<std::uint32_t>(entries.size());
  std::memcpy(out.data() + 8, &n, sizeof n);
  for (std::uint32_t i = 0; i < n; ++i) out.append(reinterpret_cast<const char*>(&i), sizeof i);
  out.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(ms::MutableStoreEntry));
  put(file, out);
  return true;
}

// The two records every listing and commit starts from: the head of the
// branch the checkpoints are on, and the working copy's record of that
// branch, each cut out of its file or with one bit of its value flipped,
// and the two cut out together, with and without the branch's metadata.
// They are read past as any lost record is, the project's own records
// naming every checkpoint: the history lists each one, each reads back, and
// the deep verify names the record's file, all without a write to the
// record's file; the next checkpoint is then taken on the newest one, the
// history lists it with the others, and the verify finds nothing wrong.
TEST(CheckpointHistory, ALostOrFlippedHeadRecordIsReadPast) {
  namespace keys = vorn_revision::store::keys;
  namespace ms = vorn_storage::local::mutable_store;
  namespace record_files = vorn_revision::store::record_files;
  enum class Record { branch_head, current_branch, both, with_metadata };
  struct Row {
    const char* name;
    Record record;
    bool cut;
  };
  // Both at once is what a lost file holding the two records leaves, as
  // about one store in 256 keeps them.
  constexpr Row kRows[] = {
      {"branch head cut out", Record::branch_head, true},
      {"branch head flipped", Record::branch_head, false},
      {"current branch cut out", Record::current_branch, true},
      {"current branch flipped", Record::current_branch, false},
      {"both cut out", Record::both, true},
      {"both and the branch's metadata cut out", Record::with_metadata, true},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/heads.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/heads.blend", std::nullopt));
    std::vector<std::string> ids;
    std::map<std::string, std::string> scenes;
    for (int i = 1; i <= 3; ++i) {
      const std::string scene = fmt::format("scene {} of the heads", i);
      const auto c = commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i));
      eng.record_content_hash(id, c.id, sha256_of(scene));
      ids.push_back(c.id);
      scenes[c.id] = scene;
    }
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    const fs::path dot = eng.vorn_dir(id);
    const std::string repository = read_bytes(dot / "id");
    const std::string instance = read_bytes(dot / vorn_revision::instance::kInstanceFile);
    ASSERT_EQ(repository.size(), 16u);
    ASSERT_EQ(instance.size(), 16u);
    const auto branch = record_files::current_branch_id(dot);
    ASSERT_TRUE(branch);
    vorn_base::types::Partition partition;
    std::memcpy(partition.bytes.data(), repository.data(), 16);
    std::array<std::uint8_t, 16> instance_id{};
    std::memcpy(instance_id.data(), instance.data(), 16);
    const auto head_key = keys::branch_key("branch-head", partition, *branch);
    const auto branch_key = keys::anchor_key(vorn_revision::instance::kAnchorCurrentBranch, instance_id);
    const auto head_file = eng.record_file(id, VornEngine::StoreRecord::branch_head);
    const auto branch_file = eng.record_file(id, VornEngine::StoreRecord::current_branch);
    ASSERT_TRUE(head_file);
    ASSERT_TRUE(branch_file);
    if (row.record != Record::current_branch) {
      ASSERT_TRUE(damage_record_entry(*head_file, ms::typed_key(head_key.hash, head_key.key_type), row.cut));
    }
    if (row.record != Record::branch_head) {
      ASSERT_TRUE(damage_record_entry(*branch_file, ms::typed_key(branch_key.hash, branch_key.key_type), row.cut));
    }
    if (row.record == Record::with_metadata) {
      const auto metadata_key = keys::branch_key("branch-metadata", partition, *branch);
      const auto metadata_file = record_files::mutable_record_file(dot, metadata_key.hash, metadata_key.key_type);
      ASSERT_TRUE(metadata_file);
      ASSERT_TRUE(damage_record_entry(*metadata_file, ms::typed_key(metadata_key.hash, metadata_key.key_type), true));
    }
    const auto file = row.record == Record::current_branch ? branch_file : head_file;
    const bool file_there = fs::exists(*file);
    const std::string damaged = file_there ? read_bytes(*file) : std::string();

    VornEngine again(dir.path());
    auto listed = again.history(id);
    ASSERT_OK(listed);
    std::vector<std::string> seen;
    for (const auto& c : *listed) seen.push_back(c.id);
    EXPECT_EQ(seen, ids);
    for (const auto& cid : ids) {
      auto scene = scene_at_revision(again, id, cid);
      ASSERT_OK(scene) << cid;
      EXPECT_EQ(*scene, scenes[cid]);
    }
    auto newest = again.latest_revision(id);
    ASSERT_OK(newest);
    ASSERT_TRUE(*newest);
    EXPECT_EQ((*newest)->id, ids.back());
    auto told = again.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(told);
    EXPECT_FALSE(told->ok);
    EXPECT_NE(told->detail.value_or("").find(file->string()), std::string::npos) << told->detail.value_or("");
    if (row.record == Record::both || row.record == Record::with_metadata) {
      EXPECT_NE(told->detail.value_or("").find("current-branch record in " + branch_file->string()), std::string::npos)
          << told->detail.value_or("");
      EXPECT_NE(told->detail.value_or("").find("branch head record in " + head_file->string()), std::string::npos)
          << told->detail.value_or("");
    }
    EXPECT_EQ(fs::exists(*file), file_there);
    if (file_there) {
      EXPECT_EQ(read_bytes(*file), damaged) << "nothing is written over the record from a guess";
    }

    ASSERT_OK(again.ensure_repo(id, "/scenes/heads.blend", std::nullopt));
    const auto fourth = commit(again, id, "scene 4 of the heads", CheckpointKind::turn, "t4");
    ASSERT_FALSE(fourth.id.empty());
    again.record_content_hash(id, fourth.id, sha256_of("scene 4 of the heads"));
    scenes[fourth.id] = "scene 4 of the heads";
    ids.push_back(fourth.id);
    EXPECT_EQ(fourth.number, 4u);
    VornEngine later(dir.path());
    listed = later.history(id);
    ASSERT_OK(listed);
    seen.clear();
    for (const auto& c : *listed) seen.push_back(c.id);
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(record_files::head_revision(dot).value_or(vorn_base::types::Hash{}).to_string(), fourth.id);
    for (const auto& cid : ids) {
      auto scene = scene_at_revision(later, id, cid);
      ASSERT_OK(scene) << cid;
      EXPECT_EQ(*scene, scenes[cid]);
    }
    auto whole = later.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(whole);
    if (row.record == Record::with_metadata) {
      // The branch's metadata is no record the store can write again, and
      // the store goes on without it.
      EXPECT_FALSE(whole->ok);
      EXPECT_NE(whole->detail.value_or("").find("metadata record of the branch its checkpoints are on in"),
                std::string::npos)
          << whole->detail.value_or("");
    } else {
      EXPECT_TRUE(whole->ok) << whole->detail.value_or("");
    }
  }
}

// A pruned checkpoint's own record lost with its index file: the revision
// stays in the chain the history walks, below the oldest checkpoint the
// prune kept, so the walk stops there, but nothing the user can restore is
// lost. The history lists every kept checkpoint, each reads back, and every
// deep verify, healing or not, calls the store whole.
TEST(CheckpointHistory, APrunedCheckpointsLostRecordCostsNothing) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/pruned-record.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/pruned-record.blend", std::nullopt));
    std::vector<std::string> ids;
    std::map<std::string, std::string> scenes;
    for (int i = 1; i <= 8; ++i) {
      const std::string scene = fmt::format("scene {} of a pruned record, attempt {}", i, attempt);
      const auto c = commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i));
      eng.record_content_hash(id, c.id, sha256_of(scene));
      ids.push_back(c.id);
      scenes[c.id] = scene;
    }
    auto pruned = eng.prune_to_keep(id, 3);
    ASSERT_OK(pruned);
    ASSERT_EQ(pruned->removed, 5u);
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    // A pruned checkpoint whose own record is the one entry of its index
    // file (16 bytes of header, 100 an entry), so that the loss is its alone.
    fs::path lone;
    std::string lost;
    for (std::size_t i = 0; i < 5 && lone.empty(); ++i) {
      const fs::path file = eng.vorn_dir(id) / "immutable" / "index" / ids[i].substr(0, 2) / "index_00";
      std::error_code ec;
      if (fs::file_size(file, ec) == 116) lone = file, lost = ids[i];
    }
    if (lone.empty()) continue;
    fs::remove(lone);
    const std::vector<std::string> kept(ids.end() - 3, ids.end());
    VornEngine again(dir.path());
    for (int round = 0; round < 2; ++round) {
      auto listed = again.history_checkpoints(id);
      ASSERT_OK(listed);
      std::vector<std::string> seen;
      for (const auto& c : *listed) seen.push_back(c.id);
      EXPECT_EQ(seen, kept);
      for (const auto& cid : kept) {
        auto scene = scene_at_revision(again, id, cid);
        ASSERT_OK(scene) << cid;
        EXPECT_EQ(*scene, scenes[cid]);
      }
      auto verdict = again.verify(id, /*deep=*/true, /*heal=*/round == 0);
      ASSERT_OK(verdict);
      EXPECT_TRUE(verdict->ok) << lost << ": " << verdict->detail.value_or("");
      EXPECT_EQ(verdict->detail.value_or("").find(lost), std::string::npos) << verdict->detail.value_or("");
    }
    return;
  }
  FAIL() << "no pruned checkpoint's record was alone in its index file";
}

// One id of obliterated.json changed by one bit, so that the file still
// reads: the pruned checkpoint it named would be listed again, though its
// scene is gone. The prune's floor says every revision below it was pruned:
// that one is hidden again, the record written again hiding it (the damaged
// copy kept beside), and the verify says so once.
TEST(CheckpointHistory, AChangedObliteratedIdHidesNoPrunedCheckpointLess) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/obliterated-id.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/obliterated-id.blend", std::nullopt));
  std::vector<std::string> ids;
  for (int i = 1; i <= 6; ++i) {
    const std::string scene = fmt::format("scene {} of a changed id", i);
    const auto c = commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i));
    eng.record_content_hash(id, c.id, sha256_of(scene));
    ids.push_back(c.id);
  }
  auto pruned = eng.prune_to_keep(id, 3);
  ASSERT_OK(pruned);
  ASSERT_EQ(pruned->removed, 3u);
  const fs::path file = eng.obliterated_path(id);
  const std::string recorded = read_bytes(file);
  std::string changed = recorded;
  // A hex digit of the newest pruned one's id, one bit off, still a digit.
  const std::size_t at = changed.find(ids[2]) + ids[2].find_first_of("0123456789bcde");
  changed[at] = static_cast<char>(changed[at] ^ 0x01);
  put(file, changed);

  const std::vector<std::string> kept(ids.end() - 3, ids.end());
  VornEngine again(dir.path());
  auto listed = again.history(id);
  ASSERT_OK(listed);
  std::vector<std::string> seen;
  for (const auto& c : *listed) seen.push_back(c.id);
  EXPECT_EQ(seen, kept);
  EXPECT_EQ(read_bytes(paths::append_suffix(file, ".damaged")), changed);
  auto hidden = again.read_obliterated(id);
  ASSERT_OK(hidden);
  EXPECT_TRUE(hidden->contains(ids[2]));
  for (int round = 0; round < 2; ++round) {
    auto verdict = again.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(verdict);
    EXPECT_TRUE(verdict->ok) << verdict->detail.value_or("");
    const bool told = verdict->detail.value_or("").find(file.string() + " was damaged") != std::string::npos;
    EXPECT_EQ(told, round == 0) << verdict->detail.value_or("");
  }
}

// Every index file of a small store's content store lost one way, the ways
// in turn (deleted, cut in half, emptied), each on its own copy. A file that
// held an older checkpoint's own record costs that checkpoint only: every
// other one is listed and restores byte for byte, the next checkpoint is
// committed, and the deep verify names the lost one and the file. A
// checkpoint whose commit message was in the file is listed without its
// title, named by the verify, and never counted among the turns a retention
// keeps or prunes. Each group's pack made one the store cannot open for
// appends (read-only to this account, a folder, a FIFO, the ways in turn)
// costs no more than the payloads it held, and the verify names it.
TEST(CheckpointHistory, ALostIndexFileCostsOnlyTheCheckpointsWhoseOwnBytesItHeld) {
  SurveyCounts counts;
  survey(6, /*every_loss=*/false, counts);
  EXPECT_EQ(counts.hidden, 0);
  EXPECT_EQ(counts.wrong, 0);
  // The small store holds each kind of record in a file of its own often
  // enough that both losses are met.
  EXPECT_GT(counts.records_lost, 0);
  EXPECT_GT(counts.messages_lost, 0);
  EXPECT_EQ(counts.beyond_own, 0);
}

// The newest checkpoint's own record lost (its index file deleted, cut in
// half or emptied, or its pack files cut or deleted): that checkpoint alone
// is lost. Every other one is listed and restores byte for byte, in this
// engine and in a second start; the deep verify names the lost one and its
// store file, and says so again after its healing; the next checkpoint
// stands on the newest one whose record reads and reads back, and the one
// after it too.
TEST(CheckpointHistory, ALostRecordOfTheNewestCheckpointCostsThatCheckpointOnly) {
  enum class Loss { index_deleted, index_cut, index_emptied, packs_cut, packs_deleted };
  constexpr std::pair<Loss, const char*> kLosses[] = {{Loss::index_deleted, "index deleted"},
                                                      {Loss::index_cut, "index cut"},
                                                      {Loss::index_emptied, "index emptied"},
                                                      {Loss::packs_cut, "packs cut"},
                                                      {Loss::packs_deleted, "packs deleted"}};
  for (const auto& [loss, name] : kLosses) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/lost-head.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/lost-head.blend", std::nullopt));
    std::vector<CommittedRevision> revs;
    std::map<std::string, std::string> scenes;
    nlohmann::ordered_json hashes = nlohmann::ordered_json::object();
    // Which index group a record falls in follows from its id: turns are
    // taken until the newest one's record is alone in its group's file (16
    // bytes of header, 100 an entry), so that the loss is that record's.
    fs::path group;
    for (int i = 0; i < 40; ++i) {
      const std::string scene = fmt::format("scene {} of the lost head", i);
      revs.push_back(
          commit(eng, id, scene, i == 2 ? CheckpointKind::pre_restore : CheckpointKind::turn, fmt::format("t{}", i)));
      scenes[revs.back().id] = scene;
      hashes[revs.back().id] = sha256_of(scene);
      ASSERT_OK(VornEngine::flush_vorn_runtime());
      const fs::path g = eng.vorn_dir(id) / "immutable" / "index" / revs.back().id.substr(0, 2);
      std::error_code ec;
      if (revs.size() >= 4 && fs::file_size(g / "index_00", ec) == 116) {
        group = g;
        break;
      }
    }
    ASSERT_FALSE(group.empty()) << "no newest record alone in its index file";
    ASSERT_OK(write_json_atomic(paths::content_hashes_path(dir.path(), id), hashes));
    const std::string head = revs.back().id;
    const fs::path index = group / "index_00";
    switch (loss) {
      case Loss::index_deleted: fs::remove(index); break;
      case Loss::index_cut: fs::resize_file(index, fs::file_size(index) / 2); break;
      case Loss::index_emptied: fs::resize_file(index, 0); break;
      case Loss::packs_cut:
      case Loss::packs_deleted:
        for (const auto& f : fs::directory_iterator(group / "pack")) {
          if (loss == Loss::packs_deleted)
            fs::remove(f.path());
          else
            fs::resize_file(f.path(), fs::file_size(f.path()) / 2);
        }
        break;
    }
    std::vector<std::string> others;
    for (std::size_t i = 0; i + 1 < revs.size(); ++i) others.push_back(revs[i].id);
    const auto listed_ids = [&](VornEngine& e) {
      auto list = e.history_checkpoints(id);
      EXPECT_TRUE(list) << list.error().text();
      std::vector<std::string> out;
      for (const auto& c : list.value_or(std::vector<Checkpoint>{})) out.push_back(c.id);
      return out;
    };
    VornEngine copy(dir.path());
    EXPECT_EQ(listed_ids(copy), others);
    for (const auto& cid : others) {
      auto scene = scene_at_revision(copy, id, cid);
      ASSERT_OK(scene) << cid;
      EXPECT_EQ(*scene, scenes[cid]) << cid;
    }
    // The verdict names the lost checkpoint and its store file, before and
    // after the healing, and healing leaves every other one listed.
    for (int round = 0; round < 2; ++round) {
      auto verdict = copy.verify(id, /*deep=*/true, /*heal=*/true);
      ASSERT_OK(verdict) << verdict.error().text();
      const std::string detail = verdict->detail.value_or("");
      EXPECT_FALSE(verdict->ok) << detail;
      EXPECT_FALSE(verdict->unrecoverable) << detail;
      EXPECT_NE(detail.find("The newest checkpoint " + head + " is damaged: its own record cannot be read"),
                std::string::npos)
          << detail;
      EXPECT_NE(detail.find(group.string()), std::string::npos) << detail;
      EXPECT_EQ(detail.find("cannot be restored: "), std::string::npos) << detail;
      EXPECT_EQ(listed_ids(copy), others);
    }
    // The next checkpoints stand on the newest whose record reads.
    std::vector<CommittedRevision> next;
    for (int i = 0; i < 2; ++i) {
      auto n = copy.next_revision_number(id);
      ASSERT_OK(n) << n.error().text();
      EXPECT_EQ(*n, revs[revs.size() - 2].number + 1 + static_cast<std::uint64_t>(i));
      auto message =
          commit_message(CheckpointKind::turn, "next", std::nullopt, std::nullopt, *n, "2025-01-02T00:00:00+00:00");
      ASSERT_OK(message);
      const std::string scene = fmt::format("the next scene {}", i);
      put(dir.path() / "next.blend", scene);
      auto committed = copy.commit_scene(id, dir.path() / "next.blend", *message);
      ASSERT_OK(committed) << committed.error().text();
      next.push_back(*committed);
      scenes[committed->id] = scene;
      others.push_back(committed->id);
    }
    VornEngine second(dir.path());
    EXPECT_EQ(listed_ids(second), others);
    for (const auto& cid : others) {
      auto scene = scene_at_revision(second, id, cid);
      ASSERT_OK(scene) << cid;
      EXPECT_EQ(*scene, scenes[cid]) << cid;
    }
    auto latest = second.latest_revision(id);
    ASSERT_OK(latest);
    ASSERT_TRUE(*latest);
    EXPECT_EQ((*latest)->id, next.back().id);
  }
}

// A pack file of the content store the program cannot open as the store
// opens its packs, for reading and appends: one it may only read (a backup
// put back by root, mode 0644; met here as the open's own refusal, since
// root opens past modes), a folder, or a FIFO at its name. The history lists
// every checkpoint whose own record the file does not hold; each listed one
// restores byte for byte from the store, or the deep verify names it and
// that file; the verify is never ok, and names the file and what is wrong
// with it; the next checkpoint is taken and reads back; nothing at the
// file's name changes; and nothing waits on the FIFO.
TEST(CheckpointHistory, APackTheStoreCannotOpenForAppendsCostsOnlyWhatItHolds) {
  enum class Damage { read_only, folder, fifo };
  constexpr std::pair<Damage, const char*> kDamages[] = {
      {Damage::read_only, "read only"}, {Damage::folder, "a folder"}, {Damage::fifo, "a FIFO"}};
  test_support::TempDir dir;
  const fs::path made = dir.path() / "made";
  VornEngine eng(made);
  const std::string id = project_id("/scenes/packs.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/packs.blend", std::nullopt));
  // Scenes of several fragments, each turn changing a part of the one
  // before, so that content spreads over the groups and is shared.
  std::map<std::string, std::string> scenes;
  std::vector<std::string> ids;
  std::string scene;
  std::mt19937_64 rng(194);
  for (std::size_t at = 0; at < (768u << 10); at += 8) {
    const std::uint64_t word = rng();
    scene.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  nlohmann::ordered_json hashes = nlohmann::ordered_json::object();
  for (int i = 0; i < 6; ++i) {
    scene.replace(static_cast<std::size_t>(i) * (96u << 10), 16, fmt::format("turn {:011d}", i));
    const auto c = commit(eng, id, scene, CheckpointKind::turn, fmt::format("t{}", i));
    ids.push_back(c.id);
    scenes[c.id] = scene;
    hashes[c.id] = sha256_of(scene);
  }
  ASSERT_OK(write_json_atomic(paths::content_hashes_path(made, id), hashes));
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  // The largest pack file of the store: it holds fragments of every turn.
  fs::path largest;
  std::uintmax_t most = 0;
  for (const auto& e : fs::recursive_directory_iterator(eng.vorn_dir(id) / "immutable" / "index"))
    if (e.is_regular_file() && e.path().parent_path().filename() == "pack" && e.file_size() > most)
      most = e.file_size(), largest = e.path();
  ASSERT_FALSE(largest.empty());
  const fs::path relative = largest.lexically_relative(made);
  for (const auto& [damage, name] : kDamages) {
    SCOPED_TRACE(name);
    const fs::path root = dir.path() / fmt::format("copy-{}", static_cast<int>(damage));
    fs::copy(made, root, fs::copy_options::recursive);
    const fs::path pack = root / relative;
    const std::string held = read_bytes(pack);
    std::optional<vorn_io::testing::FaultHooks> hooks;
    std::string wrong;
    switch (damage) {
      case Damage::read_only:
        hooks.emplace([&](vorn_io::testing::FaultHooks& h) {
          h.open = [&](const char* path, int flags, mode_t mode) {
            if (std::string_view(path) == pack.string() && (flags & O_ACCMODE) != O_RDONLY) {
              errno = EACCES;
              return -1;
            }
            return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
          };
        });
        wrong = "cannot be written (Permission denied";
        break;
      case Damage::folder:
        fs::remove(pack);
        fs::create_directory(pack);
        wrong = "is a folder, not a file";
        break;
      case Damage::fifo:
        fs::remove(pack);
        ASSERT_EQ(::mkfifo(pack.c_str(), 0600), 0);
        wrong = "is a FIFO, not a file";
        break;
    }
    const std::string told = "Packstore file " + pack.string() + " " + wrong;
    VornEngine copy(root);
    auto list = copy.history_checkpoints(id);
    ASSERT_OK(list) << list.error().text();
    std::vector<std::string> listed;
    for (const auto& c : *list) listed.push_back(c.id);
    // Only a checkpoint whose own record lies in the group can be missing.
    const std::string group = pack.parent_path().parent_path().filename().string();
    for (const auto& cid : ids)
      if (std::find(listed.begin(), listed.end(), cid) == listed.end()) {
        EXPECT_TRUE(cid.starts_with(group) && damage != Damage::read_only) << cid << " is not listed";
      }
    std::vector<std::string> unrestorable;
    for (const auto& cid : listed) {
      auto back = scene_at_revision(copy, id, cid);
      if (!back) {
        unrestorable.push_back(cid);
        continue;
      }
      EXPECT_TRUE(*back == scenes[cid]) << cid << " came back other than it was stored";
    }
    if (damage == Damage::read_only) {
      EXPECT_TRUE(unrestorable.empty()) << "a pack it may read serves every read";
    } else {
      // The largest pack holds fragments of some turn, or the own record of
      // one, which then goes unlisted.
      EXPECT_TRUE(!unrestorable.empty() || listed.size() < ids.size())
          << "nothing was lost with the largest pack: " << fmt::format("{}", fmt::join(listed, ", "));
    }
    auto verdict = copy.verify(id, /*deep=*/true, /*heal=*/false);
    ASSERT_OK(verdict) << verdict.error().text();
    const std::string detail = verdict->detail.value_or("");
    EXPECT_FALSE(verdict->ok) << detail;
    EXPECT_FALSE(verdict->unrecoverable) << detail;
    EXPECT_NE(detail.find(told), std::string::npos) << detail;
    for (const auto& cid : unrestorable) EXPECT_NE(detail.find(cid), std::string::npos) << cid << ": " << detail;
    // The next checkpoint is taken over it, and reads back.
    auto n = copy.next_revision_number(id);
    ASSERT_OK(n) << n.error().text();
    auto message =
        commit_message(CheckpointKind::turn, "next", std::nullopt, std::nullopt, *n, "2025-01-02T00:00:00+00:00");
    ASSERT_OK(message);
    const std::string next_scene = scene + "the next turn";
    put(root / "next.blend", next_scene);
    auto next = copy.commit_scene(id, root / "next.blend", *message);
    ASSERT_OK(next) << next.error().text();
    auto next_back = scene_at_revision(copy, id, next->id);
    ASSERT_OK(next_back) << next_back.error().text();
    EXPECT_TRUE(*next_back == next_scene);
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    hooks.reset();
    struct stat st {};
    ASSERT_EQ(::lstat(pack.c_str(), &st), 0);
    if (damage == Damage::read_only) {
      EXPECT_TRUE(read_bytes(pack) == held) << "never written";
    }
    if (damage == Damage::folder) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    if (damage == Damage::fifo) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    fs::remove_all(root);
  }
}

// The whole survey, run by scripts/checkpoint_damage_survey.sh: a store of
// 30 checkpoints, every index file lost every way, every group's pack made
// one the store cannot open for appends every way; in parts, which the
// script runs beside each other and sums.
constexpr std::size_t kSurveyParts = 16;

class CheckpointHistorySurvey : public testing::TestWithParam<std::size_t> {};

TEST_P(CheckpointHistorySurvey, DamageSurveyOfEveryIndexFile) {
  SurveyCounts counts;
  survey(30, /*every_loss=*/true, counts, GetParam(), kSurveyParts);
  std::cout << fmt::format(
      "damage survey of the index and pack files: cells tried {}, held {}, checkpoints lost beyond the damaged "
      "file's own {}, hidden {}, projects locked {}, wrong verdicts {} (records lost {}, commit messages lost {}, "
      "next checkpoints refused {})\n",
      counts.cells, counts.held, counts.beyond_own, counts.hidden, counts.locked, counts.wrong, counts.records_lost,
      counts.messages_lost, counts.commits_refused);
}

INSTANTIATE_TEST_SUITE_P(DISABLED_Parts, CheckpointHistorySurvey, testing::Range(std::size_t{0}, kSurveyParts));

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
