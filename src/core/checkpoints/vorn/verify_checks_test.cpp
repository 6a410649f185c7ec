#include "src/core/checkpoints/vorn/verify_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

// What a kill after a sync back whose record had not been written left: the
// store's record of the working copy's revision on an older checkpoint, and
// no sync record to bring it back. The store's own checks read it as whole;
// the deep verify names the record's file, changes nothing, and is ok again
// once the working copy stands on the newest checkpoint.
TEST(CheckpointVerifyChecks, ACurrentRevisionRecordOffTheNewestCheckpointIsNamed) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/apart.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/apart.blend", std::nullopt));
  const CommittedRevision older = commit(eng, id, "the older scene", CheckpointKind::turn, "a");
  const CommittedRevision newest = commit(eng, id, "the newest scene", CheckpointKind::turn, "b");
  for (const bool heal : {false, true}) {
    SCOPED_TRACE(heal ? "healing" : "reading only");
    auto whole = eng.verify(id, /*deep=*/true, heal);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_TRUE(whole->ok) << whole->detail.value_or("");
    EXPECT_FALSE(current_record_off_anchor(eng, id));

    ASSERT_OK(sync_revision(eng, id, older.id));
    auto apart = eng.verify(id, /*deep=*/true, heal);
    ASSERT_TRUE(apart) << apart.error().text();
    EXPECT_FALSE(apart->ok);
    const std::string detail = apart->detail.value_or("");
    const auto file = eng.record_file(id, VornEngine::StoreRecord::current_revision);
    ASSERT_TRUE(file);
    EXPECT_NE(detail.find(file->string()), std::string::npos) << detail;
    EXPECT_NE(detail.find(older.id), std::string::npos) << detail;
    EXPECT_NE(detail.find(newest.id), std::string::npos) << detail;
    auto still = eng.current_revision(id);
    ASSERT_TRUE(still && *still);
    EXPECT_EQ(**still, older.id) << "the verify moved the working copy";

    ASSERT_OK(sync_revision(eng, id, newest.id));
  }
  auto back = eng.verify(id, /*deep=*/true, /*heal=*/false);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->ok) << back->detail.value_or("");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
