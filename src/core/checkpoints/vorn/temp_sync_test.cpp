#include "src/core/checkpoints/vorn/temp_sync.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/project_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;

// A full disk under the copy of an old scene reaches the user as the
// system's own "No space left on device", not as an I/O error of any kind,
// and the copy leaves nothing beside the user's file.
TEST(TemporarySyncCopy, AFullDiskIsToldAsSuch) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/full.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/full.blend", std::nullopt));
  const CommittedRevision first = commit(eng, id, "same", CheckpointKind::turn, "a");
  commit(eng, id, "other", CheckpointKind::turn, "b");
  // The anchor holds the target's scene, so the copy out is copied apart.
  const CommittedRevision anchor = commit(eng, id, "same", CheckpointKind::turn, "c");
  const fs::path out = dir.path() / "out.blend";
  // The commits' write-back runs on I/O threads after they return; it ends
  // before the hooks change under it.
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  vorn_io::testing::FaultHooks hooks;
  hooks.open = [](const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && std::string_view(path).ends_with(".apart")) {
      errno = ENOSPC;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
  };
  auto copied = temporary_sync_copy(eng, id, first.id, anchor.id, out);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, TemporarySyncError::Kind::operation);
  EXPECT_EQ(copied.error().first.kind, VornError::Kind::io);
  EXPECT_EQ(copied.error().first.io, std::error_code(ENOSPC, std::generic_category()));
  EXPECT_NE(copied.error().first.text().find("No space left on device"), std::string::npos)
      << copied.error().first.text();
  EXPECT_FALSE(fs::exists(dir.path() / "out.blend.apart"));
  // The copy's own write-back ends before the hooks it may meet go.
  ASSERT_OK(VornEngine::flush_vorn_runtime());
}

// Each index file of the content store lost in turn, on a copy of its own:
// where the copy of an older checkpoint stops because its content does not
// read, the user's scene is untouched and no record of an unfinished sync is
// left, so the next checkpoint is taken over it and reads back; and where
// the copy goes through, it holds that checkpoint's scene.
TEST(TemporarySyncCopy, ACopyStoppedByContentThatDoesNotReadLeavesTheWorkingCopyFree) {
  test_support::TempDir dir;
  const fs::path made = dir.path() / "made";
  VornEngine eng(made);
  const std::string id = project_id("/scenes/stopped.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/stopped.blend", std::nullopt));
  std::vector<CommittedRevision> revs;
  for (int i = 0; i < 4; ++i)
    revs.push_back(commit(eng, id, fmt::format("scene {} {}", i, std::string(200 + i, 'a' + i)), CheckpointKind::turn,
                          fmt::format("t{}", i)));
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  std::vector<fs::path> index_files;
  for (const auto& e : fs::recursive_directory_iterator(eng.vorn_dir(id) / "immutable" / "index"))
    if (e.is_regular_file() && e.path().filename().string().starts_with("index_"))
      index_files.push_back(e.path().lexically_relative(made));
  ASSERT_FALSE(index_files.empty());
  const std::string head = revs.back().id;
  int stopped = 0;
  int run = 0;
  for (const fs::path& relative : index_files) {
    for (std::size_t t = 0; t + 1 < revs.size(); ++t) {
      SCOPED_TRACE(fmt::format("{} lost, copy of {}", relative.string(), t));
      const fs::path root = dir.path() / fmt::format("copy-{}", run++);
      fs::copy(made, root, fs::copy_options::recursive);
      fs::remove(root / relative);
      VornEngine copy(root);
      const fs::path scene = copy.repo_scene_path(id);
      const std::string before = read_bytes(scene);
      const fs::path out = root / "out.blend";
      auto copied = temporary_sync_copy(copy, id, revs[t].id, head, out);
      if (copied) {
        EXPECT_EQ(read_bytes(out), fmt::format("scene {} {}", t, std::string(200 + t, 'a' + t)));
      } else if (copied.error().kind == TemporarySyncError::Kind::target_sync) {
        EXPECT_EQ(read_bytes(scene), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(sync_anchor_path(root, id))));
        auto mended = mend_interrupted_sync(copy, id);
        EXPECT_TRUE(mended) << mended.error().text();
        // Where the file held the newest checkpoint's own record, other
        // cases show what the next checkpoint stands on.
        auto latest = copy.latest_revision(id);
        if (!latest || !*latest || (**latest).id != head) {
          ASSERT_OK(VornEngine::flush_vorn_runtime());
          fs::remove_all(root);
          continue;
        }
        ++stopped;
        ASSERT_NO_FATAL_FAILURE(expect_next_checkpoint_reads_back(copy, id));
      }
      ASSERT_OK(VornEngine::flush_vorn_runtime());
      fs::remove_all(root);
    }
  }
  // Some index file holds only content older checkpoints alone stand on.
  EXPECT_GT(stopped, 0);
}

// The library writes the record of the revision the working copy stands on
// back after a sync has returned. The record that undoes a temporary sync
// (sync-anchor.json) goes, and the copy or the mend returns, only once the
// store's own record on disk names the anchor again: a kill at any moment
// after leaves no working copy off its anchor with nothing to bring it back.
// The library's writes are slowed, as on a loaded machine's disk, so that a
// write-back not waited for is still under way when the call returns.
TEST(TemporarySyncCopy, TheSyncRecordGoesOnlyOnceTheStoreRecordsTheAnchorOnDisk) {
  struct Row {
    std::string name;
    std::function<std::expected<void, std::string>(VornEngine&, const std::string&, const CommittedRevision&,
                                                   const CommittedRevision&, const fs::path&)>
        run;
  };
  const std::vector<Row> rows{
      {"a copy of an older checkpoint",
       [](VornEngine& eng, const std::string& id, const CommittedRevision& older, const CommittedRevision& anchor,
          const fs::path& out) -> std::expected<void, std::string> {
         auto copied = temporary_sync_copy_hashed(eng, id, older.id, anchor.id, out);
         if (!copied) return std::unexpected(copied.error().first.text());
         return {};
       }},
      {"the mend of a sync a kill stopped at the older checkpoint",
       [](VornEngine& eng, const std::string& id, const CommittedRevision&, const CommittedRevision&,
          const fs::path&) -> std::expected<void, std::string> {
         auto mended = mend_interrupted_sync(eng, id);
         if (!mended) return std::unexpected(mended.error().text());
         return {};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/landed.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/landed.blend", std::nullopt));
    const CommittedRevision older = commit(eng, id, "the older scene", CheckpointKind::turn, "a");
    const CommittedRevision anchor = commit(eng, id, "the newer scene", CheckpointKind::turn, "b");
    if (row.name.starts_with("the mend")) {
      // What a kill between the two syncs leaves: the working copy and the
      // store's record on the older checkpoint, the sync record beside.
      ASSERT_OK(write_json_atomic(sync_anchor_path(dir.path(), id),
                                  nlohmann::ordered_json{{"anchorId", anchor.id}, {"targetId", older.id}}));
      ASSERT_OK(sync_revision(eng, id, older.id));
    }
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    const auto on_disk = [&] {
      auto current = vorn_revision::store::record_files::current_revision(eng.vorn_dir(id));
      return current ? current->to_string() : std::string("none");
    };
    {
      vorn_io::testing::FaultHooks slow([](vorn_io::testing::FaultHooks& h) {
        using Real = vorn_io::testing::FaultHooks;
        const auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); };
        h.pwrite = [later](int fd, const void* b, size_t n, off_t o) {
          later();
          return Real::real().pwrite(fd, b, n, o);
        };
        h.pwritev = [later](int fd, const iovec* v, int n, off_t o) {
          later();
          return Real::real().pwritev(fd, v, n, o);
        };
        h.rename = [later](const char* from, const char* to) {
          later();
          return Real::real().rename(from, to);
        };
      });
      auto done = row.run(eng, id, older, anchor, dir.path() / "out.blend");
      ASSERT_TRUE(done) << done.error();
      EXPECT_FALSE(fs::exists(fs::symlink_status(sync_anchor_path(dir.path(), id))));
      EXPECT_EQ(on_disk(), anchor.id) << "the store's record on disk, as a kill now would leave it";
      ASSERT_OK(VornEngine::flush_vorn_runtime());
    }
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
