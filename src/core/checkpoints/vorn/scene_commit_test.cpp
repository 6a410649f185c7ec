#include "src/core/checkpoints/vorn/scene_commit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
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

// The hash taken beside the stage and commit is the committed scene's, and a
// commit that fails leaves the same error and history as commit_scene.
TEST(CheckpointCommit, AHashedCommitGivesTheHashOfWhatItCommitted) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/hashed.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/hashed.blend", std::nullopt));
  (void)commit(eng, id, "one", CheckpointKind::turn, "first");
  const fs::path source = dir.path() / "capture.blend";
  const std::string large = std::string(300'000, 'x') + "tail";
  struct Case {
    std::string name;
    std::optional<std::string> scene;  // none: no file to commit
    SceneHandoff handoff;
    std::optional<VornError::Kind> failure;  // none: it commits
    std::string error_part;                  // of the failure's text
  };
  // In order: each case starts from the head the one before left.
  const std::vector<Case> cases{
      {"changed", large, SceneHandoff::copy, std::nullopt, ""},
      {"the same again", large, SceneHandoff::copy, VornError::Kind::op, "Nothing staged for commit"},
      {"moved in", large + "moved", SceneHandoff::move, std::nullopt, ""},
      {"missing", std::nullopt, SceneHandoff::copy, VornError::Kind::io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = eng.history_checkpoints(id);
    ASSERT_OK(before);
    fs::remove(source);
    if (c.scene) put(source, *c.scene);
    auto committed = eng.commit_scene_hashed(id, source, "hashed", false, c.handoff);
    auto after = eng.history_checkpoints(id);
    ASSERT_OK(after);
    if (c.failure) {
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().kind, *c.failure);
      EXPECT_NE(committed.error().text().find(c.error_part), std::string::npos) << committed.error().text();
      EXPECT_EQ(after->size(), before->size());
      continue;
    }
    ASSERT_OK(committed);
    EXPECT_EQ(committed->content_hash, sha256_of(*c.scene));
    EXPECT_EQ(fs::exists(source), c.handoff == SceneHandoff::copy);
    EXPECT_EQ(read_bytes(eng.repo_scene_path(id)), *c.scene);
    EXPECT_EQ(fs::hard_link_count(eng.repo_scene_path(id)), 1u);
    EXPECT_EQ(committed->revision.number, before->size() + 1);
    auto stored = scene_at_revision(eng, id, committed->revision.id);
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, *c.scene);
  }
}

// The stored size is the revision's, whatever the working scene holds, and a
// linked scene is compared with the revision: another size differs at once,
// the same size by content. The link replaces the working scene, which stays
// readable through the hold the caller gets; a scene with a second name is
// not linked and the working scene is left as it was.
TEST(CheckpointCommit, ALinkedSceneIsComparedWithTheStoredSceneNotTheWorkingOne) {
  const std::string older = std::string(70'000, 'o');
  const std::string head = std::string(100'000, 'h') + "tail";
  std::string one_byte = head;
  one_byte[50'000] = 'x';
  enum class Working { as_committed, longer, same_size, missing };
  struct Case {
    Working working;
    std::string scene;
    bool linked;  // false: the scene has a second name
    bool holds;
  };
  const std::vector<Case> cases{
      {Working::as_committed, head, true, true},     {Working::longer, head, true, true},
      {Working::same_size, head, true, true},        {Working::missing, head, true, true},
      {Working::longer, head + "more", true, false}, {Working::missing, older, true, false},
      {Working::same_size, one_byte, true, false},   {Working::longer, head, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("working {} scene size {} linked {}", static_cast<int>(c.working), c.scene.size(), c.linked));
    test_support::TempDir dir;
    VornEngine eng(dir.path() / "store");
    const std::string id = project_id("/scenes/linked.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/linked.blend", std::nullopt));
    const CommittedRevision first = commit(eng, id, older, CheckpointKind::turn, "first");
    const CommittedRevision second = commit(eng, id, head, CheckpointKind::turn, "second");
    const fs::path working = eng.repo_scene_path(id);
    const std::string before = c.working == Working::longer      ? head + "left over"
                               : c.working == Working::same_size ? one_byte
                                                                 : head;
    fs::remove(working);
    if (c.working != Working::missing) put(working, before);
    EXPECT_EQ(eng.stored_scene_size(id, second.id), head.size());
    EXPECT_EQ(eng.stored_scene_size(id, first.id), older.size());
    EXPECT_EQ(fs::exists(working), c.working != Working::missing) << "reading the size leaves the working scene";

    const fs::path scene = dir.path() / "capture.blend";
    put(scene, c.scene);
    if (!c.linked) fs::create_hard_link(scene, dir.path() / "other-name.blend");
    auto linked = eng.link_scene(id, scene, second.id);
    if (!c.linked) {
      EXPECT_FALSE(linked.has_value());
      EXPECT_EQ(read_bytes(working), before);
      continue;
    }
    ASSERT_TRUE(linked.has_value());
    ASSERT_OK(linked->holds);
    EXPECT_EQ(*linked->holds, c.holds);
    EXPECT_TRUE(fs::equivalent(scene, working));
    ASSERT_NE(linked->replaced, nullptr);
    if (c.working == Working::missing) {
      EXPECT_EQ(linked->replaced->fd(), -1);
    } else {
      std::string held(before.size() + 1, '\0');
      EXPECT_EQ(::pread(linked->replaced->fd(), held.data(), held.size(), 0), static_cast<ssize_t>(before.size()));
      held.resize(before.size());
      EXPECT_TRUE(held == before) << "the replaced working scene is held open";
    }
    EXPECT_TRUE(entries(paths::tmp_dir(eng.root())).empty());
  }
}

// A process killed while the library wrote a commit's records back can leave
// the branch head ahead of the working copy's revision (made here by moving
// the working copy back). Commits go on from the working copy's revision,
// which the history shows, instead of being refused from then on.
TEST(CheckpointCommit, CommitsGoOnWhenTheBranchHeadAndTheWorkingCopyCameApart) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/apart.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/apart.blend", std::nullopt));
  const auto c1 = commit(eng, id, "one", CheckpointKind::turn, "first");
  (void)commit(eng, id, "two", CheckpointKind::turn, "second");
  ASSERT_OK(sync_revision(eng, id, c1.id));
  const auto c3 = commit(eng, id, "three", CheckpointKind::turn, "third");
  ASSERT_FALSE(c3.id.empty());
  const auto c4 = commit(eng, id, "four", CheckpointKind::turn, "fourth");
  ASSERT_FALSE(c4.id.empty());
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{c1.id, c3.id, c4.id}));
  for (const auto& [cid, scene] : {std::pair{c3.id, "three"}, std::pair{c4.id, "four"}}) {
    auto stored = scene_at_revision(eng, id, cid);
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, scene);
  }
}

// A store that names no head while the project's own records name
// checkpoints lost its head record: the history says so instead of listing
// nothing, and no commit starts a new root over the lost ones. Ids the
// project obliterated name nothing.
TEST(CheckpointCommit, NoHeadWhileTheProjectNamesCheckpointsIsRefused) {
  const std::string cid(64, 'c');
  struct Case {
    std::string name;
    std::string file;  // relative to the project folder
    std::string bytes;
    bool refused;
  } cases[] = {
      {"content hash", "content-hashes.json", "{\"" + cid + "\": \"" + std::string(64, 'a') + "\"}", true},
      {"label", "labels.json", "{\"" + cid + "\": \"kept\"}", true},
      {"scene graph", "graphs/" + cid + ".json", "{}", true},
      {"obliterated", "obliterated.json", "[\"" + cid + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/lost.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/lost.blend", std::nullopt));
    if (c.name == "obliterated") put(paths::content_hashes_path(dir.path(), id), "{\"" + cid + "\": \"x\"}");
    put(paths::project_dir(dir.path(), id) / c.file, c.bytes);
    // The record's file is the bucket of the record index that holds it.
    const auto head_file = eng.record_file(id, VornEngine::StoreRecord::branch_head);
    ASSERT_TRUE(head_file);
    EXPECT_EQ(head_file->parent_path().parent_path(), eng.vorn_dir(id) / "mutable" / "index");
    EXPECT_TRUE(head_file->filename().string().starts_with("index_")) << *head_file;
    const std::string refusal = fmt::format(
        "The checkpoint store of this scene lost its head record, which holds the newest checkpoint id (the branch "
        "head record in {} is missing or damaged), while 1 checkpoint is recorded in {}; nothing was written, so "
        "that no checkpoint is hidden or cut off from the history",
        head_file->string(), paths::project_dir(dir.path(), id).string());

    auto list = eng.history_checkpoints(id);
    auto listed = eng.history(id);
    const fs::path source = dir / "source.blend";
    put(source, "scene");
    auto committed = eng.commit_scene(id, source, "turn 1: \"p\"");
    if (!c.refused) {
      ASSERT_OK(list);
      EXPECT_TRUE(list->empty());
      ASSERT_OK(committed);
      continue;
    }
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), refusal);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "io error: " + refusal);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(), refusal);
    EXPECT_FALSE(fs::exists(eng.repo_scene_path(id))) << "nothing was written";
    auto latest = eng.latest_revision(id);
    ASSERT_OK(latest);
    EXPECT_FALSE(latest->has_value());
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
