#include "src/core/checkpoints/vorn/retention.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(CheckpointRetention, KeepsTheNewestAndContentAStayingCheckpointShares) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/retention.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/retention.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  // The scene of t1 restored over t3: the pre-restore copy shares t1's content.
  const auto pre = commit(eng, id, "scene A", CheckpointKind::pre_restore, "Before restoring to " + t3.id);
  const auto t4 = commit(eng, id, "scene D", CheckpointKind::turn, "t4");
  const auto t5 = commit(eng, id, "scene E", CheckpointKind::turn, "t5");
  put(paths::thumb_path(dir.path(), id, t1.id), "png");
  ASSERT_OK(write_json_atomic(eng.labels_path(id), nlohmann::ordered_json{{t1.id, "L1"}, {t5.id, "L5"}}));

  auto pruned = eng.prune_to_keep(id, 3);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 2u);

  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t3.id, pre.id, t4.id, t5.id}));
  auto recorded = eng.read_obliterated(id);
  ASSERT_OK(recorded);
  EXPECT_EQ(*recorded, (std::set<std::string>{t1.id, t2.id}));
  EXPECT_FALSE(fs::exists(paths::thumb_path(dir.path(), id, t1.id)));
  EXPECT_EQ(eng.read_checkpoint_labels(id).value_or(std::map<std::string, std::string>{}),
            (std::map<std::string, std::string>{{t5.id, "L5"}}));

  // Every checkpoint that stays reads back byte for byte, the shared one too.
  const std::vector<std::pair<CommittedRevision, std::string>> staying = {
      {t3, "scene C"}, {pre, "scene A"}, {t4, "scene D"}, {t5, "scene E"}};
  for (const auto& [rev, bytes] : staying) {
    auto scene = scene_at_revision(eng, id, rev.id);
    ASSERT_OK(scene) << rev.id;
    EXPECT_EQ(*scene, bytes);
  }
  // t2's content was not shared: it is gone from the store.
  EXPECT_FALSE(scene_at_revision(eng, id, t2.id).has_value());

  // Nothing more to prune: no collection, nothing removed.
  auto again = eng.prune_to_keep(id, 3);
  ASSERT_OK(again);
  EXPECT_EQ(again->removed, 0u);
  EXPECT_EQ(eng.get_retention(id).value_or(0), kDefaultRetention);
}

// A project record found damaged over a store that reads is written again
// from the scene path: the history stays where it is, the damaged copy is
// kept, and no prune runs, whatever keep it is asked for, until the user
// sets a retention again.
TEST(CheckpointRetention, ARewrittenProjectFilePrunesNothingUntilARetentionIsSet) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string scene = "/scenes/rewritten.blend";
  const std::string id = project_id(scene);
  ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  const fs::path meta = paths::project_meta_path(dir.path(), id);
  put(meta, "{\"project_id\":");

  ASSERT_OK(eng.ensure_repo(id, scene, std::string("4.2.0")));
  EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));
  EXPECT_EQ(read_bytes(paths::append_suffix(meta, ".damaged")), "{\"project_id\":");
  auto loaded = eng.load_project_meta(id);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->blend_path, scene);
  EXPECT_EQ(loaded->blender_version, std::optional<std::string>("4.2.0"));
  EXPECT_FALSE(loaded->retention_keep);
  EXPECT_TRUE(loaded->recovered_at);

  auto held = eng.prune_to_keep(id, 1);
  ASSERT_OK(held);
  EXPECT_EQ(held->removed, 0u);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), 3u);
  // Three turns are within the default retention, which is no reason to
  // take it for the one the user chose: the hold stays, and the verify
  // tells it, until a retention is set.
  auto still = eng.load_project_meta(id);
  ASSERT_OK(still);
  EXPECT_EQ(still->recovered_at, loaded->recovered_at);
  EXPECT_FALSE(still->retention_keep);
  auto verified = eng.verify(id, /*deep=*/true, /*heal=*/true);
  ASSERT_OK(verified);
  ASSERT_TRUE(verified->detail);
  EXPECT_NE(verified->detail->find(meta.string() + " was written again on " + *loaded->recovered_at +
                                   " after it was found damaged, and the retention chosen for it was lost with it: "
                                   "no checkpoint is pruned until a retention is set"),
            std::string::npos)
      << *verified->detail;

  loaded->retention_keep = 1;
  ASSERT_OK(write_json_atomic(meta, loaded->to_json()));
  auto pruned = eng.prune_to_keep(id, 1);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 2u);
  auto recorded = eng.read_obliterated(id);
  ASSERT_OK(recorded);
  EXPECT_EQ(*recorded, (std::set<std::string>{t1.id, t2.id}));
  EXPECT_NE(t3.id, t1.id);
}

// A try known only by its own commit (its capture records it in
// variations.json after the prune its snapshot runs) is no turn: the prune
// keeps every turn the retention keeps, and the try goes with its base.
TEST(CheckpointRetention, ATryRecordedOnlyInItsCommitIsNoTurn) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/try.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/try.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  const VariationTag tag{.set_id = "0123456789abcdef01234567", .set_label = "roof", .base_id = t1.id};
  auto message = commit_message(CheckpointKind::turn, "Red", std::nullopt, std::nullopt, 4, "ts", tag);
  ASSERT_OK(message);
  EXPECT_NE(message->find("\"variation_set\":\"0123456789abcdef01234567\""), std::string::npos) << *message;
  put(eng.root() / "source.blend", "scene red");
  auto tried = eng.commit_scene(id, eng.root() / "source.blend", *message);
  ASSERT_OK(tried);
  auto listed = eng.history_checkpoints(id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 4u);
  ASSERT_TRUE(listed->back().variation);
  EXPECT_EQ(listed->back().variation->set_id, tag.set_id);
  EXPECT_EQ(listed->back().variation->set_label, "roof");
  EXPECT_EQ(listed->back().variation->base_id, t1.id);
  EXPECT_EQ(listed->back().to_json()["kind"], "turn") << "answered as before";
  EXPECT_FALSE(listed->back().to_json().contains("variation"));

  auto kept = eng.prune_to_keep(id, 3);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->removed, 0u) << "three turns at a retention of three, and the try";
  const auto t4 = commit(eng, id, "scene D", CheckpointKind::turn, "t4");
  auto pruned = eng.prune_to_keep(id, 3);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 2u) << "the oldest turn, and the try on it";
  auto after = eng.history_checkpoints(id);
  ASSERT_OK(after);
  std::vector<std::string> ids;
  for (const auto& c : *after) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t2.id, t3.id, t4.id}));
}

// A try of an older program records nothing of itself in its commit: only
// the variations' record names it. Damaged, the record is set aside and what
// is left of it still names the try, which stays no turn; deleted, nothing
// names it and it counts as a turn.
TEST(CheckpointRetention, AnOlderTryNamedOnlyInADamagedRecordStaysNoTurn) {
  enum class Left { base, set_only, nothing };
  struct Case {
    const char* name;
    Left left;  // what is left of the try's record
    std::size_t first_removed;
  };
  const Case cases[] = {
      {"cut past its base", Left::base, 0},
      {"cut past its set", Left::set_only, 0},
      {"deleted", Left::nothing, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/older-try.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/older-try.blend", std::nullopt));
    const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
    const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
    const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
    const auto tried = commit(eng, id, "scene A red", CheckpointKind::turn, "Red");
    Variations record;
    record.checkpoints[tried.id] = {.set_id = "0123456789abcdef01234567",
                                    .set_label = "roof",
                                    .name = "Red",
                                    .base_id = t1.id,
                                    .role = "variation"};
    record.sets["0123456789abcdef01234567"] = {};
    const std::string whole = record.to_json().dump(2);
    const fs::path file = eng.variations_path(id);
    switch (c.left) {
      case Left::base: put(file, whole.substr(0, whole.find("\"role\""))); break;
      case Left::set_only: put(file, whole.substr(0, whole.find("\"setLabel\""))); break;
      case Left::nothing: {
        std::error_code ec;
        fs::remove(file, ec);
        break;
      }
    }

    auto kept = eng.prune_to_keep(id, 3);
    ASSERT_OK(kept);
    EXPECT_EQ(kept->removed, c.first_removed);
    if (c.left != Left::nothing) {
      EXPECT_TRUE(fs::exists(fs::path(file.string() + ".damaged")));
      auto rebuilt = eng.read_variations(id);
      ASSERT_OK(rebuilt);
      ASSERT_TRUE(rebuilt->checkpoints.contains(tried.id));
      EXPECT_EQ(rebuilt->checkpoints.at(tried.id).set_id, "0123456789abcdef01234567");
      // A try whose base is no longer named is its own base.
      EXPECT_EQ(rebuilt->checkpoints.at(tried.id).base_id, c.left == Left::base ? t1.id : tried.id);
    }
    const auto t4 = commit(eng, id, "scene D", CheckpointKind::turn, "t4");
    auto pruned = eng.prune_to_keep(id, 3);
    ASSERT_OK(pruned);
    auto after = eng.history_checkpoints(id);
    ASSERT_OK(after);
    std::vector<std::string> ids;
    for (const auto& cp : *after) ids.push_back(cp.id);
    switch (c.left) {
      case Left::base:
        EXPECT_EQ(pruned->removed, 2u) << "the oldest turn, and the try on it";
        EXPECT_EQ(ids, (std::vector<std::string>{t2.id, t3.id, t4.id}));
        break;
      case Left::set_only:
        EXPECT_EQ(pruned->removed, 1u) << "the oldest turn; the try stands on itself";
        EXPECT_EQ(ids, (std::vector<std::string>{t2.id, t3.id, tried.id, t4.id}));
        break;
      case Left::nothing:
        // Three turns are kept, the older try among them.
        EXPECT_EQ(ids, (std::vector<std::string>{t3.id, tried.id, t4.id}));
        break;
    }
  }
}

// A hidden checkpoint whose content a stopped prune left, and which cannot
// be read now (here the store holds no such revision at all): the prune
// removes what it can and keeps that one listed in pruning.json, and the
// next prune tries it again, saying so each time.
TEST(CheckpointRetention, AVictimThatCouldNotBeReadStaysListedForTheNextPrune) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/unread.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/unread.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  const std::string unread(64, 'a');
  const fs::path pending = paths::project_dir(dir.path(), id) / "pruning.json";
  ASSERT_OK(write_json_atomic(eng.obliterated_path(id), nlohmann::ordered_json::array({unread})));
  ASSERT_OK(write_json_atomic(pending, nlohmann::ordered_json::array({unread})));
  const std::string told = "[checkpoints] the content of pruned checkpoint " + unread + " could not all be read";
  const auto told_count = [&] {
    const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("WARN app_lib::core::checkpoints::vorn::engine ") && l.find(told) != std::string::npos;
    });
  };

  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  auto pruned = eng.prune_to_keep(id, 2);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 1u);
  EXPECT_EQ(json::parse(read_bytes(pending)), json::array({unread})) << "the turn pruned now is not listed";
  EXPECT_EQ(told_count(), 1);
  auto listed = eng.history_checkpoints(id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().id, t2.id);
  EXPECT_EQ(listed->back().id, t3.id);
  EXPECT_FALSE(scene_at_revision(eng, id, t1.id)) << "the pruned turn's content went";

  recorder.clear();
  auto again = eng.prune_to_keep(id, 2);
  ASSERT_OK(again);
  EXPECT_EQ(again->removed, 0u);
  EXPECT_EQ(told_count(), 1) << "tried again";
  EXPECT_EQ(json::parse(read_bytes(pending)), json::array({unread}));
  auto still = eng.history_checkpoints(id);
  ASSERT_OK(still);
  EXPECT_EQ(still->size(), 2u);
}

// More turns than the default retention keeps: the hold stays, and the
// record keeps its mark.
TEST(CheckpointRetention, ARewrittenProjectFileAboveTheDefaultRetentionStaysHeld) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string scene = "/scenes/held.blend";
  const std::string id = project_id(scene);
  ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
  for (std::uint64_t i = 1; i <= kDefaultRetention + 1; ++i)
    commit(eng, id, "scene " + std::to_string(i), CheckpointKind::turn, "t" + std::to_string(i));
  put(paths::project_meta_path(dir.path(), id), "{\"project_id\":");
  ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
  auto held = eng.prune_to_keep(id, kDefaultRetention);
  ASSERT_OK(held);
  EXPECT_EQ(held->removed, 0u);
  auto meta = eng.load_project_meta(id);
  ASSERT_OK(meta);
  EXPECT_TRUE(meta->recovered_at);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), kDefaultRetention + 1);
}

TEST(CheckpointRetention, DependentsOfPrunedTurnsGoWithThemAtAnyDepth) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/dependents.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/dependents.blend", std::nullopt));
  const auto t1 = commit(eng, id, "one", CheckpointKind::turn, "t1");
  const auto var = commit(eng, id, "variation of one", CheckpointKind::turn, "v");
  const auto pre = commit(eng, id, "before going to one", CheckpointKind::pre_restore, "Before restoring to " + t1.id);
  const auto second = commit(eng, id, "before going to pre", CheckpointKind::pre_restore,
                             "Before restoring to " + pre.id);  // a dependent of a dependent
  const auto third = commit(eng, id, "before going to second", CheckpointKind::pre_restore,
                            "Before restoring to " + second.id);  // and of that one
  const auto t2 = commit(eng, id, "two", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "three", CheckpointKind::turn, "t3");
  Variations vars;
  vars.checkpoints[var.id] =
      VariationRecord{.set_id = "s", .set_label = "L", .name = "n", .base_id = t1.id, .role = "variation"};
  vars.sets["s"] = VariationSetState{.resolved = true, .kept_id = var.id};
  ASSERT_OK(write_json_atomic(eng.variations_path(id), vars.to_json()));

  auto pruned = eng.prune_to_keep(id, 0);  // 0 keeps one, like 1
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 6u);  // t1, its variation and its three pre-restores, then t2
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t3.id}));
  EXPECT_EQ(eng.read_obliterated(id).value_or(std::set<std::string>{}),
            (std::set<std::string>{t1.id, var.id, pre.id, second.id, third.id, t2.id}));
  auto left = eng.read_variations(id);
  ASSERT_OK(left);
  EXPECT_TRUE(left->checkpoints.empty());
  EXPECT_TRUE(left->sets.empty());  // its last record went, so the set went
}

// A store pruned by a program that followed one level of dependents keeps a
// copy of a copy whose checkpoint is gone: the next prune removes it, and a
// copy kept for a turn that stays stays, with the copy kept for that copy.
TEST(CheckpointRetention, ACopyKeptForACheckpointAnEarlierPruneRemovedGoesAtTheNext) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/left.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/left.blend", std::nullopt));
  const auto t1 = commit(eng, id, "one", CheckpointKind::turn, "t1");
  const auto pre = commit(eng, id, "before one", CheckpointKind::pre_restore, "Before restoring to " + t1.id);
  const auto left = commit(eng, id, "before pre", CheckpointKind::pre_restore, "Before restoring to " + pre.id);
  const auto t2 = commit(eng, id, "two", CheckpointKind::turn, "t2");
  const auto kept = commit(eng, id, "before two", CheckpointKind::pre_restore, "Before restoring to " + t2.id);
  const auto kept2 = commit(eng, id, "before kept", CheckpointKind::pre_restore, "Before restoring to " + kept.id);
  const auto t3 = commit(eng, id, "three", CheckpointKind::turn, "t3");
  // What the earlier prune of t1 left: t1 and its copy hidden, the copy of
  // the copy still listed.
  ASSERT_OK(write_json_atomic(eng.obliterated_path(id), nlohmann::ordered_json::array({t1.id, pre.id})));

  auto pruned = eng.prune_to_keep(id, 2);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 1u);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t2.id, kept.id, kept2.id, t3.id}));
  EXPECT_FALSE(scene_at_revision(eng, id, left.id)) << "its content went";
  auto again = eng.prune_to_keep(id, 2);
  ASSERT_OK(again);
  EXPECT_EQ(again->removed, 0u);
}

// The record beside obliterated.json lets the history stop at the oldest
// checkpoint a prune left. Whatever that record says, and however many
// commits came after it, the history lists what a walk of every revision
// lists, and obliterated.json still names every pruned checkpoint.
TEST(CheckpointRetention, TheHistoryListsTheSameWhateverTheRecordOfThePrunedRevisionsSays) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& record, const std::string& other_id)> change;
    int commits_after = 0;
  };
  const std::vector<Case> cases{
      {"as the prune wrote it", [](const fs::path&, const std::string&) {}},
      {"missing", [](const fs::path& r, const std::string&) { fs::remove(r); }},
      {"naming another revision",
       [](const fs::path& r, const std::string& other) {
         auto v = nlohmann::ordered_json::parse(read_bytes(r));
         v["first"] = other;
         put(r, v.dump());
       }},
      {"a floor above the head",
       [](const fs::path& r, const std::string&) {
         auto v = nlohmann::ordered_json::parse(read_bytes(r));
         v["below"] = 1000;
         v["head"] = 1000;
         put(r, v.dump());
       }},
      {"cut short", [](const fs::path& r, const std::string&) { put(r, read_bytes(r).substr(0, 9)); }},
      {"more commits since than it covers", [](const fs::path&, const std::string&) {}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/floor.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/floor.blend", std::nullopt));
    std::vector<CommittedRevision> turns;
    for (int i = 1; i <= 12; ++i) {
      turns.push_back(commit(eng, id, "scene " + std::to_string(i), CheckpointKind::turn, "t" + std::to_string(i)));
      ASSERT_OK(eng.prune_to_keep(id, 3));
    }
    const fs::path record = paths::project_dir(dir.path(), id) / "obliterated-below.json";
    auto written = nlohmann::json::parse(read_bytes(record));
    EXPECT_EQ(written,
              (nlohmann::json{{"below", turns[9].number}, {"first", turns[9].id}, {"head", turns[11].number}}));
    for (int i = 1; i <= c.commits_after; ++i)
      commit(eng, id, "copy " + std::to_string(i), CheckpointKind::pre_restore,
             "Before restoring to " + turns.back().id);
    c.change(record, turns[10].id);
    auto listed = eng.history_checkpoints(id);
    ASSERT_OK(listed);
    std::vector<std::string> ids;
    for (const auto& cp : *listed) ids.push_back(cp.id);
    EXPECT_EQ(ids.size(), 3u + static_cast<std::size_t>(c.commits_after));
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              (std::vector<std::string>{turns[9].id, turns[10].id, turns[11].id}));
    // What a walk of every revision lists.
    fs::remove(record);
    auto whole = eng.history_checkpoints(id);
    ASSERT_OK(whole);
    std::vector<std::string> whole_ids;
    for (const auto& cp : *whole) whole_ids.push_back(cp.id);
    EXPECT_EQ(ids, whole_ids);
    std::set<std::string> pruned;
    for (int i = 0; i < 9; ++i) pruned.insert(turns[static_cast<std::size_t>(i)].id);
    EXPECT_EQ(eng.read_obliterated(id).value_or(std::set<std::string>{}), pruned);
  }
}

// A well-formed side record that would hide kept checkpoints: a floor named
// near the head, below which the project's records still keep checkpoints,
// or an obliterated.json that names a kept one. Each is checked against the
// project's records: every kept checkpoint is listed, the record is set
// aside and told by the verify, and the next prune writes the floor again.
TEST(CheckpointRetention, ASideRecordThatHidesKeptCheckpointsIsSetAside) {
  enum class Wrong { floor, obliterated };
  for (const Wrong wrong : {Wrong::floor, Wrong::obliterated}) {
    SCOPED_TRACE(wrong == Wrong::floor ? "floor" : "obliterated");
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/side-record.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/side-record.blend", std::nullopt));
    // More kept than the walk's slack past a floor.
    constexpr int kKeep = 20;
    std::vector<CommittedRevision> turns;
    for (int i = 1; i <= kKeep + 4; ++i) {
      turns.push_back(commit(eng, id, "scene " + std::to_string(i), CheckpointKind::turn, "t" + std::to_string(i)));
      eng.record_content_hash(id, turns.back().id, std::string(64, 'a'));
      ASSERT_OK(eng.prune_to_keep(id, kKeep));
    }
    const std::vector<CommittedRevision> kept(turns.end() - kKeep, turns.end());
    const fs::path project = paths::project_dir(dir.path(), id);
    const fs::path file = project / (wrong == Wrong::floor ? "obliterated-below.json" : "obliterated.json");
    if (wrong == Wrong::floor) {
      const CommittedRevision& near = turns[turns.size() - 2];
      put(file, nlohmann::json{{"below", near.number}, {"first", near.id}, {"head", turns.back().number}}.dump());
    } else {
      auto hidden = json::parse(read_bytes(file));
      hidden.push_back(kept[3].id);
      put(file, hidden.dump());
    }
    const std::string changed = read_bytes(file);

    auto listed = eng.history_checkpoints(id);
    ASSERT_OK(listed);
    std::vector<std::string> ids, wanted;
    for (const auto& c : *listed) ids.push_back(c.id);
    for (const auto& c : kept) wanted.push_back(c.id);
    EXPECT_EQ(ids, wanted);
    EXPECT_EQ(read_bytes(file.string() + ".damaged"), changed);
    if (wrong == Wrong::obliterated) {
      const auto hidden = json::parse(read_bytes(file));
      EXPECT_EQ(std::count(hidden.begin(), hidden.end(), json(kept[3].id)), 0) << hidden;
      EXPECT_EQ(hidden.size(), 4u);
    }
    auto verdict = eng.verify(id, /*deep=*/false, /*heal=*/false);
    ASSERT_OK(verdict);
    EXPECT_NE(verdict->detail.value_or("").find(file.string() + " was damaged"), std::string::npos)
        << verdict->detail.value_or("");

    // The next turn's prune records where the walk may stop again.
    turns.push_back(commit(eng, id, "scene next", CheckpointKind::turn, "next"));
    eng.record_content_hash(id, turns.back().id, std::string(64, 'a'));
    ASSERT_OK(eng.prune_to_keep(id, kKeep));
    const CommittedRevision& oldest = turns[turns.size() - kKeep];
    EXPECT_EQ(json::parse(read_bytes(project / "obliterated-below.json")),
              (json{{"below", oldest.number}, {"first", oldest.id}, {"head", turns.back().number}}));
    auto again = eng.history_checkpoints(id);
    ASSERT_OK(again);
    EXPECT_EQ(again->size(), static_cast<std::size_t>(kKeep));
  }
}

// Right after a restore the head is the pre-restore checkpoint, a dependent
// of the turn it restored to. When retention drops that turn, the head would
// go with it as a dependent; it stays, and the other victims go.
TEST(CheckpointRetention, TheHeadStaysWhenItDependsOnAPrunedTurn) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/head.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/head.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene 1", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene 2", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene 3", CheckpointKind::turn, "t3");
  const auto t4 = commit(eng, id, "scene 4", CheckpointKind::turn, "t4");
  const auto head =
      commit(eng, id, "scene before the restore", CheckpointKind::pre_restore, "Before restoring to " + t1.id);
  auto latest = eng.latest_revision(id);
  ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->id, head.id);

  auto pruned = eng.prune_to_keep(id, 2);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 2u);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t3.id, t4.id, head.id}));
  EXPECT_EQ(eng.read_obliterated(id).value_or(std::set<std::string>{}), (std::set<std::string>{t1.id, t2.id}));
  auto scene = scene_at_revision(eng, id, head.id);
  ASSERT_OK(scene);
  EXPECT_EQ(*scene, "scene before the restore");
}

// A pruned turn whose pack could not be read when it was pruned: the prune
// keeps it listed in pruning.json, and the next prune, with the pack
// readable again, takes its bytes off the disk.
TEST(CheckpointRetention, AVictimWhosePackCouldNotBeReadIsEmptiedByTheNextPrune) {
  // The pack refused to every open, and only to opens for writing (read-only
  // to this account, as a backup put back by root leaves it): either way its
  // payloads stay whole, the victim is kept, and the next prune empties it.
  for (const bool only_writes : {false, true}) {
    SCOPED_TRACE(only_writes ? "only writes refused" : "every open refused");
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    // A scene that does not compress, whose content is alone in its index
    // group: that group's pack unreadable leaves the staying turns whole. The
    // later turns' records go to groups their random ids decide, so a project
    // where one of them joins the group is made again.
    std::string id;
    fs::path dot;
    CommittedRevision t1, t2, t3;
    std::string group;
    // The turns committed before t1 in the project kept: victims too, whose
    // content reads.
    std::uint64_t earlier = 0;
    const auto alone = [&] {
      std::error_code ec;
      return fs::file_size(dot / "immutable" / "index" / group / "index_00", ec) == 116;
    };
    for (int attempt = 0; attempt < 16 && (group.empty() || !alone()); ++attempt) {
      group.clear();
      earlier = 0;
      const std::string scene_path = fmt::format("/scenes/unread-pack-{}.blend", attempt);
      id = project_id(scene_path);
      ASSERT_OK(eng.ensure_repo(id, scene_path, std::nullopt));
      dot = eng.vorn_dir(id);
      for (unsigned salt = 0; group.empty() && salt < 64; ++salt) {
        std::string scene(256 * 1024, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ull + salt;
        for (auto& ch : scene) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          ch = static_cast<char>(x);
        }
        auto rev = commit(eng, id, scene, CheckpointKind::turn, "t1");
        auto at = eng.checkpoint_content_address(id, rev.id);
        ASSERT_OK(at);
        std::error_code ec;
        // One entry: the 16-byte header and one 100-byte record.
        if (fs::file_size(dot / "immutable" / "index" / at->substr(0, 2) / "index_00", ec) == 116) {
          t1 = rev;
          group = at->substr(0, 2);
        } else {
          ++earlier;
        }
      }
      ASSERT_FALSE(group.empty());
      t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
      t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
    }
    ASSERT_TRUE(alone()) << "the first turn's content shares its index group in every project made";
    const fs::path packs = dot / "immutable" / "index" / group / "pack";
    const auto pack_bytes = [&] {
      std::uintmax_t n = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(packs, ec))
        if (e.is_regular_file()) n += e.file_size();
      return n;
    };
    ASSERT_GE(pack_bytes(), 256u * 1024);
    const fs::path pending = paths::project_dir(dir.path(), id) / "pruning.json";
    {
      ASSERT_OK(VornEngine::flush_vorn_runtime());
      int refused = 0;
      vorn_io::testing::FaultHooks hooks;
      hooks.open = [&](const char* path, int flags, mode_t mode) {
        if (std::string_view(path).starts_with((packs / "").string()) &&
            (!only_writes || (flags & O_ACCMODE) != O_RDONLY)) {
          ++refused;
          errno = EACCES;
          return -1;
        }
        return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
      };
      auto pruned = eng.prune_to_keep(id, 2);
      ASSERT_OK(pruned);
      EXPECT_EQ(pruned->removed, earlier) << "a victim nothing of which was removed is not counted";
      ASSERT_OK(VornEngine::flush_vorn_runtime());
      EXPECT_GT(refused, 0);
    }
    EXPECT_EQ(json::parse(read_bytes(pending)), json::array({t1.id}));
    EXPECT_GE(pack_bytes(), 256u * 1024) << "nothing of it was removed";
    EXPECT_FALSE(eng.read_obliterated(id).value_or(std::set<std::string>{}).contains(t1.id))
        << "nothing is recorded as pruned before its content is gone";
    auto listed = eng.history_checkpoints(id);
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 3u) << "its pack reads again, so it is still listed";

    auto again = eng.prune_to_keep(id, 2);
    ASSERT_OK(again);
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_LT(pack_bytes(), 4096u) << "the pruned turn's bytes left the disk";
    EXPECT_FALSE(scene_at_revision(eng, id, t1.id));
    for (const auto& [rev, bytes] :
         std::vector<std::pair<CommittedRevision, std::string>>{{t2, "scene B"}, {t3, "scene C"}}) {
      auto scene = scene_at_revision(eng, id, rev.id);
      ASSERT_OK(scene) << rev.id;
      EXPECT_EQ(*scene, bytes);
    }
  }
}

// The newest checkpoint's scene unreadable, the pack that holds the list of
// its fragments zero-filled (the list alone in its index group): the prune
// that keeps it cannot read it in full, and refuses before removing
// anything. The history then still lists every checkpoint, nothing is
// recorded as pruned or left pending, and each older one reads back byte
// for byte.
TEST(CheckpointRetention, ARefusedRemovalLeavesTheHistoryWhole) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  std::string id;
  fs::path dot;
  CommittedRevision t1, t2, t3;
  std::string group;
  for (int attempt = 0; attempt < 64 && group.empty(); ++attempt) {
    const std::string scene_path = fmt::format("/scenes/refused-{}.blend", attempt);
    id = project_id(scene_path);
    ASSERT_OK(eng.ensure_repo(id, scene_path, std::nullopt));
    dot = eng.vorn_dir(id);
    t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
    t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
    // A scene that does not compress, cut into several fragments.
    std::string scene(1024 * 1024, '\0');
    std::uint64_t x = 0x51ed27a3c0ffee11ull + 977u * static_cast<unsigned>(attempt);
    for (auto& ch : scene) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      ch = static_cast<char>(x);
    }
    t3 = commit(eng, id, scene, CheckpointKind::turn, "t3");
    auto at = eng.checkpoint_content_address(id, t3.id);
    ASSERT_OK(at);
    std::error_code ec;
    // One entry: the 16-byte header and one 100-byte record.
    if (fs::file_size(dot / "immutable" / "index" / at->substr(0, 2) / "index_00", ec) == 116) group = at->substr(0, 2);
  }
  ASSERT_FALSE(group.empty()) << "the newest turn's fragment list shares its index group in every project made";
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  for (const auto& entry : fs::directory_iterator(dot / "immutable" / "index" / group / "pack")) {
    if (!entry.is_regular_file()) continue;
    const auto size = entry.file_size();
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << std::string(size, '\0');
  }
  const std::set<std::string> hidden_before = eng.read_obliterated(id).value_or(std::set<std::string>{});

  auto pruned = eng.prune_to_keep(id, 1);
  EXPECT_FALSE(pruned) << "the newest checkpoint it keeps cannot be read in full";

  auto listed = eng.history_checkpoints(id);
  ASSERT_OK(listed);
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t1.id, t2.id, t3.id}));
  EXPECT_EQ(eng.read_obliterated(id).value_or(std::set<std::string>{}), hidden_before);
  EXPECT_FALSE(fs::exists(paths::project_dir(dir.path(), id) / "pruning.json"));
  for (const auto& [rev, bytes] :
       std::vector<std::pair<CommittedRevision, std::string>>{{t1, "scene A"}, {t2, "scene B"}}) {
    auto scene = scene_at_revision(eng, id, rev.id);
    ASSERT_OK(scene) << rev.id;
    EXPECT_EQ(*scene, bytes);
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
