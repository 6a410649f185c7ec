#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

// A FIFO in place of an index file of either of the store's indexes, in a
// group that holds records of the checkpoints and in one that holds none:
// the deep verify answers at once, setting the FIFO aside beside the file
// and naming both; ok: false where the file held records (they read as
// lost, as with the file deleted), ok and healed where it held none. With
// the file put back the store is whole again.
TEST(CheckpointStoreFiles, AFifoAtAnIndexFileIsNamedByTheVerify) {
  struct Row {
    const char* name;
    const char* store;
    bool used;
  };
  constexpr Row kRows[] = {
      {"content index, a group in use", "immutable", true},
      {"content index, a group of nothing", "immutable", false},
      {"record index, a group in use", "mutable", true},
      {"record index, a group of nothing", "mutable", false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/fifo.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/fifo.blend", std::nullopt));
    const auto first = commit(eng, id, "scene one", CheckpointKind::turn, "one");
    const auto second = commit(eng, id, "scene two", CheckpointKind::turn, "two");
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    const fs::path index = eng.vorn_dir(id) / row.store / "index";
    fs::path file;
    if (row.used) {
      // The group that holds the newest checkpoint's own record, or a
      // record of the working copy.
      const fs::path group = std::string_view(row.store) == "immutable"
                                 ? index / second.id.substr(0, 2)
                                 : eng.record_file(id, VornEngine::StoreRecord::current_revision)->parent_path();
      file = group / "index_00";
    } else {
      for (int g = 0; g < 256 && file.empty(); ++g) {
        const fs::path group = index / fmt::format("{:02x}", g);
        if (!fs::exists(group / "index_00")) file = group / "index_00";
      }
      fs::create_directories(file.parent_path());
    }
    ASSERT_FALSE(file.empty());
    const fs::path kept = dir.path() / "kept";
    if (fs::exists(file)) fs::rename(file, kept);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

    auto told = eng.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(told);
    EXPECT_EQ(told->ok, !row.used) << told->detail.value_or("");
    EXPECT_TRUE(told->ok ? told->healed : true) << told->detail.value_or("");
    const fs::path aside = fs::path(file.string() + ".damaged");
    EXPECT_NE(told->detail.value_or("").find(aside.string()), std::string::npos) << told->detail.value_or("");
    struct stat st {};
    EXPECT_TRUE(::lstat(aside.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << aside;

    fs::remove(file);
    if (fs::exists(kept)) fs::rename(kept, file);
    auto whole = eng.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(whole);
    EXPECT_TRUE(whole->ok) << whole->detail.value_or("");
    EXPECT_NE(first.id, second.id);
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
