/*
 * Checks live_thumbs and history_for against stores made in temporary folders. For the thumbnail
 * search, files with the right path are enough, because it tests that they exist and does not open
 * them. The retention test builds a real store through the engine, since the listing reads its
 * records and commits. The test of an unreadable folder depends on the account it runs under and
 * on the flag that lets a failure be reported once.
 */
#include "src/core/checkpoints/history.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/project_files.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::history {
namespace {

namespace fs = std::filesystem;

// Pads with zeros to the 64 digits live_thumbs asks for: 1 becomes 63 zeros and a 1, and 299 ends
// in 12b.
std::string cid(int n) { return fmt::format("{:064x}", n); }
// c has to be a hex digit, or live_thumbs passes over the folder.
std::string project(char c) { return std::string(32, c); }

// Makes the folders on the way, so a project comes into being with its first thumbnail. The
// content does not matter.
void thumb(const fs::path& root, const std::string& p, const std::string& id) {
  const auto path = vorn::engine::paths::thumb_path(root, p, id);
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "png";
}

// Keeps the order in which the search found them.
std::vector<std::string> ids_of(const std::vector<LiveThumb>& found) {
  std::vector<std::string> out;
  for (const auto& t : found) out.push_back(t.id);
  return out;
}

TEST(CheckpointLiveThumbs, AnswersEachExistingThumbnailOnce) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "vorn-checkpoints";
  thumb(root, project('a'), cid(1));
  thumb(root, project('b'), cid(2));
  fs::create_directories(root / project('c') / "thumbs");  // a project without thumbnails
  fs::create_directories(root / "not-a-project");

  // Two ids with files, one of them asked three times; a well-formed id without a file; and three
  // malformed ones: 63 digits, 65 digits, and 64 characters starting with x.
  auto found = live_thumbs(
      root, {cid(2), cid(1), cid(2), cid(2), cid(3), cid(1).substr(1), cid(1) + "0", "x" + cid(1).substr(1)});
  ASSERT_OK(found);
  std::vector<std::string> ids = ids_of(*found);
  // Which project is visited first depends on the directory's listing order, so the ids are sorted
  // before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{cid(1), cid(2)})) << "each once; malformed and missing ids left out";
  for (const auto& t : *found) EXPECT_TRUE(fs::exists(t.screenshot_path)) << t.screenshot_path;

  // A thumbnail in two projects is answered once.
  thumb(root, project('c'), cid(1));
  auto twice = live_thumbs(root, {cid(1)});
  ASSERT_OK(twice);
  EXPECT_EQ(twice->size(), 1u);

  // Only the first 200 valid ids are looked up.
  std::vector<std::string> many;
  // 250 ids, from 100 to 349. The first 200 end at 299, so 299 is found and 300 is left out
  // although its file exists.
  for (int i = 100; i < 350; ++i) many.push_back(cid(i));
  thumb(root, project('a'), cid(299));
  thumb(root, project('a'), cid(300));
  auto capped = live_thumbs(root, many);
  ASSERT_OK(capped);
  EXPECT_EQ(ids_of(*capped), std::vector<std::string>{cid(299)});
}

TEST(CheckpointLiveThumbs, AMissingStoreIsEmptyAnUnreadableOneAnError) {
  test_support::TempDir dir;
  auto none = live_thumbs(dir.path() / "absent", {cid(1)});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(live_thumbs(dir.path() / "absent", {"short"})->empty());

  auto& recorder = fakes::ReportRecorder::get();
  // Reports from earlier tests would spoil the count below.
  recorder.clear();
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::none);
  // Both calls must return the error, but only the first may report it. The count is read inside
  // the lambda, so it is taken where the calls ran, and the outcome is one string that either
  // branch below can hand back.
  auto read_twice = [&] {
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      auto refused = live_thumbs(locked, {cid(1)});
      seen += refused ? std::string("listed; ") : refused.error() + "; ";
    }
    return seen + "reports " + std::to_string(recorder.count("checkpoints", "live_thumbs_failed"));
  };
  // Root reads every folder: the reads run as an account the mode stops.
  std::optional<std::string> seen;
  if (test_support::can_switch_user()) {
    ASSERT_TRUE(test_support::give_to_other_user(dir.path()));
    seen = test_support::run_as_other_user(read_twice);
  } else {
    seen = read_twice();
  }
  // Gives the folder its rights back so that the temporary directory can be cleared.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(seen, "read_dir failed: PermissionDenied; read_dir failed: PermissionDenied; reports 1");
}

// A project record lost (deleted) or damaged over a store of more turns
// than the default retention keeps is written again without the retention
// chosen for it, and no turn is pruned until one is set: every turn of the
// listing says since when, the copy kept before a restore does not, and
// once a retention is set again none does.
TEST(CheckpointHistory, EveryTurnTellsARetentionLostWithTheProjectRecord) {
  namespace engine = vorn::engine;
  // Both ways of losing the record must lead to the same recovery, so they share one body; name
  // marks which row failed.
  struct Row {
    const char* name;
    bool deleted;
  };
  for (const Row row : {Row{"damaged", false}, Row{"deleted", true}}) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    engine::VornEngine eng(dir.path());
    const std::string scene = "/scenes/held.blend";
    const std::string id = engine::project_id(scene);
    ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
    // The source is overwritten with a different text on each call, so each commit has a changed
    // scene to store. ASSERT_OK leaves only the lambda: a failed commit is recorded, but the loop
    // that calls it goes on.
    const auto commit = [&](engine::CheckpointKind kind, std::uint64_t n) {
      const fs::path source = dir.path() / "source.blend";
      std::ofstream(source, std::ios::binary | std::ios::trunc) << "scene " << n;
      auto message = engine::commit_message(kind, fmt::format("t{}", n), std::nullopt, std::nullopt, n,
                                            "2025-01-01T00:00:00+00:00");
      ASSERT_OK(message);
      ASSERT_OK(eng.commit_scene(id, source, *message));
    };
    // One turn more than the default keeps. With fewer, a prune would have nothing to remove, and
    // the test could not tell that it was held back.
    const std::uint64_t turns = engine::kDefaultRetention + 1;
    for (std::uint64_t n = 1; n <= turns; ++n) commit(engine::CheckpointKind::turn, n);
    // An entry of another kind, which must stay unmarked. It makes the listing turns + 1 long.
    commit(engine::CheckpointKind::pre_restore, turns + 1);
    const fs::path meta = engine::paths::project_meta_path(dir.path(), id);
    auto listed = history_for(dir.path(), id);
    ASSERT_OK(listed);
    for (const auto& dto : *listed) EXPECT_FALSE(dto.to_json().contains("retention_lost")) << dto.to_json();

    // One row has no record at all; the other has a file of 64 zero bytes, which is there but does
    // not parse as JSON.
    if (row.deleted)
      fs::remove(meta);
    else
      std::ofstream(meta, std::ios::binary | std::ios::trunc) << std::string(64, '\0');
    ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
    // Asks for the prune that would drop the oldest turn, to show that it is held back.
    ASSERT_OK(eng.prune_to_keep(id, engine::kDefaultRetention));
    auto rewritten = eng.load_project_meta(id);
    ASSERT_OK(rewritten);
    ASSERT_TRUE(rewritten->recovered_at) << "the hold stays above the default retention";
    listed = history_for(dir.path(), id);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), turns + 1) << "nothing is pruned";
    for (const auto& dto : *listed) {
      const auto shown = dto.to_json();
      if (dto.checkpoint.kind == engine::CheckpointKind::turn)
        EXPECT_EQ(shown.value("retention_lost", ""), *rewritten->recovered_at) << shown;
      else
        EXPECT_FALSE(shown.contains("retention_lost")) << shown;
    }

    // Only the retention is set; the test does not clear recovered_at, so it is the chosen
    // retention that must end the marking.
    rewritten->retention_keep = 5;
    ASSERT_OK(engine::write_json_atomic(meta, rewritten->to_json()));
    listed = history_for(dir.path(), id);
    ASSERT_OK(listed);
    for (const auto& dto : *listed) EXPECT_FALSE(dto.to_json().contains("retention_lost")) << dto.to_json();
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::history
