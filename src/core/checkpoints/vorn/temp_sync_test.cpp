#include "src/core/checkpoints/vorn/temp_sync.h"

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

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
