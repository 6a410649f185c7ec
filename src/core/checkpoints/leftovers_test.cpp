#include "src/core/checkpoints/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::leftovers {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the interrupted restore's copy of a project's own scene goes, and only
// when it is a regular file of ours; whatever else stands at or beside that
// name stays, and a link's target is never touched.
TEST(RestoreLeftovers, OnlyAnOwnRegularCopyBesideAProjectsSceneIsRemoved) {
  enum class Kind { file, link, folder, foreign_file };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {"a copy of ours", Kind::file, true},
      {"a link to a file", Kind::link, false},
      {"a folder", Kind::folder, false},
      {"another account's file", Kind::foreign_file, false},
  };
  test_support::TempDir dir;
  const fs::path root = dir / "vorn-checkpoints";
  const fs::path elsewhere = dir / "elsewhere.txt";
  write(elsewhere, "not a leftover");
  int n = 0;
  for (const auto& c : cases) {
    if (c.kind == Kind::foreign_file && !test_support::can_switch_user()) continue;  // only root can give a file away
    const std::string id = "p" + std::to_string(n++);
    const fs::path scene = dir / "scenes" / id / "scene.blend";
    write(scene, "SCENE");
    write(dir / "scenes" / id / "scene.blend.other-tmp", "kept");
    write(
        root / id / "project.json",
        nlohmann::json{{"project_id", id}, {"blend_path", scene.string()}, {"created_at", "2026-01-01T00:00:00+00:00"}}
            .dump());
    const fs::path leftover = scene.string() + ".restore-tmp";
    switch (c.kind) {
      case Kind::file: write(leftover, "COPY"); break;
      case Kind::link: fs::create_symlink(elsewhere, leftover); break;
      case Kind::folder: fs::create_directories(leftover); break;
      case Kind::foreign_file:
        write(leftover, "COPY");
        ASSERT_EQ(::chown(leftover.c_str(), test_support::kNobody, test_support::kNobody), 0);
        break;
    }
  }
  // A project whose project.json cannot be read names no scene.
  write(root / "broken" / "project.json", "{");
  write(root / ".tmp" / "x.restore-tmp", "store's own");

  const std::size_t expected = 1;
  EXPECT_EQ(sweep_restore_leftovers(root), expected);
  n = 0;
  for (const auto& c : cases) {
    if (c.kind == Kind::foreign_file && !test_support::can_switch_user()) continue;
    SCOPED_TRACE(c.name);
    const fs::path scene = dir / "scenes" / ("p" + std::to_string(n++)) / "scene.blend";
    EXPECT_EQ(fs::exists(fs::symlink_status(scene.string() + ".restore-tmp")), !c.removed);
    EXPECT_EQ(read(scene), "SCENE");
    EXPECT_EQ(read(scene.string() + ".other-tmp"), "kept");
  }
  EXPECT_EQ(read(elsewhere), "not a leftover");
  EXPECT_TRUE(fs::exists(root / ".tmp" / "x.restore-tmp"));
  // Nothing is left for a second sweep.
  EXPECT_EQ(sweep_restore_leftovers(root), 0u);
}

}  // namespace
}  // namespace app_lib::core::checkpoints::leftovers
