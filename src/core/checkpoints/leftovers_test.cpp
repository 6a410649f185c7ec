#include "src/core/checkpoints/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/checkpoints/vorn/engine.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::leftovers {
namespace {

namespace fs = std::filesystem;
namespace engine = vorn::engine;
using nlohmann::json;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json meta_of(const fs::path& scene) {
  return json{{"project_id", engine::project_id(scene.string())},
              {"blend_path", scene.string()},
              {"created_at", "2026-01-01T00:00:00+00:00"}};
}

// Only the scratch copies of a project's own scene go, and only when each is
// a regular file of ours; whatever else stands at or beside those names
// stays, and a link's target is never touched.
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
  // The copies, and each copy while it is taken apart from the store's
  // working scene, under its usual name and under a unique one; a uniquely
  // named copy (as an install's own names are) and what takes it apart too.
  const auto leftover_names = [](const fs::path& scene) {
    std::vector<fs::path> names;
    for (auto suffix : {engine::paths::kRestoreSuffix, engine::paths::kVariationResetSuffix}) {
      for (const fs::path& copy : {engine::paths::scratch_beside(scene, suffix),
                                   engine::paths::scratch_beside(scene, std::string(suffix) + "-fedcba9876543210")}) {
        names.push_back(copy);
        names.push_back(engine::paths::scratch_beside(copy, engine::paths::kApartSuffix));
        names.push_back(
            engine::paths::scratch_beside(copy, std::string(engine::paths::kApartSuffix) + "-0123456789abcdef"));
      }
    }
    return names;
  };
  test_support::TempDir dir;
  const fs::path root = dir / "vorn-checkpoints";
  const fs::path elsewhere = dir / "elsewhere.txt";
  write(elsewhere, "not a leftover");
  int n = 0;
  for (const auto& c : cases) {
    if (c.kind == Kind::foreign_file && !test_support::can_switch_user()) continue;  // only root can give a file away
    const fs::path scene = dir / "scenes" / ("p" + std::to_string(n++)) / "scene.blend";
    write(scene, "SCENE");
    write(scene.string() + ".other-tmp", "kept");
    write(root / engine::project_id(scene.string()) / "project.json", meta_of(scene).dump());
    for (const auto& leftover : leftover_names(scene)) {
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
  }
  // A project whose project.json cannot be read names no scene.
  write(root / "broken" / "project.json", "{");
  write(root / ".tmp" / "x.restore-tmp", "store's own");

  EXPECT_EQ(sweep_restore_leftovers(root), leftover_names(dir / "any.blend").size());
  n = 0;
  for (const auto& c : cases) {
    if (c.kind == Kind::foreign_file && !test_support::can_switch_user()) continue;
    SCOPED_TRACE(c.name);
    const fs::path scene = dir / "scenes" / ("p" + std::to_string(n++)) / "scene.blend";
    for (const auto& leftover : leftover_names(scene))
      EXPECT_EQ(fs::exists(fs::symlink_status(leftover)), !c.removed) << leftover;
    EXPECT_EQ(read(scene), "SCENE");
    EXPECT_EQ(read(scene.string() + ".other-tmp"), "kept");
  }
  EXPECT_EQ(read(elsewhere), "not a leftover");
  EXPECT_TRUE(fs::exists(root / ".tmp" / "x.restore-tmp"));
  // Nothing is left for a second sweep.
  EXPECT_EQ(sweep_restore_leftovers(root), 0u);
}

// A project.json is trusted with a scene only when the scene's path gives
// the project's id: one in another project's folder, or one someone wrote to
// name a file of their choosing, removes nothing. The state files' own
// temporary siblings in the store go, under whatever name the scene has.
TEST(RestoreLeftovers, AProjectJsonNamingAnotherScenesPathRemovesNothingOfIt) {
  test_support::TempDir dir;
  const fs::path root = dir / "vorn-checkpoints";
  const fs::path own = dir / "scenes" / (std::string(249, 'n') + ".blend");
  const fs::path other = dir / "scenes" / "other.blend";
  for (const auto& scene : {own, other}) write(scene, "SCENE");
  const std::string own_id = engine::project_id(own.string());
  write(root / own_id / "project.json", meta_of(own).dump());
  // A folder named as no scene's id, and one named as the own scene's id
  // turned around, both naming the other scene.
  json forged = meta_of(other);
  for (const std::string& id : {std::string(32, 'a'), std::string(own_id.rbegin(), own_id.rend())}) {
    write(root / id / "project.json", forged.dump());
    write(root / id / "project.json.tmp", "half a write");
  }
  write(root / own_id / "project.json.tmp", "half a write");
  write(root / "settings.json.tmp", "half a write");
  // A uniquely named copy of a long name is shortened, and so is the name
  // that takes it apart, which says nothing of the copy's name but its start.
  const auto unique_apart = [](const fs::path& scene, std::string_view suffix) {
    const fs::path unique = engine::paths::scratch_beside(scene, std::string(suffix) + "-0123456789abcdef");
    return std::pair{unique, engine::paths::scratch_beside(unique, engine::paths::kApartSuffix)};
  };
  for (auto suffix : {engine::paths::kRestoreSuffix, engine::paths::kVariationResetSuffix}) {
    write(engine::paths::scratch_beside(own, suffix), "COPY");
    write(engine::paths::scratch_beside(other, suffix), "THE USER'S FILE");
    EXPECT_LE(engine::paths::scratch_beside(own, suffix).filename().string().size(), 255u);
    const auto [unique, apart] = unique_apart(own, suffix);
    write(unique, "COPY");
    write(apart, "COPY");
    EXPECT_LE(apart.filename().string().size(), 255u);
  }

  EXPECT_EQ(sweep_restore_leftovers(root), 2u + 2u * 2u + 3u + 1u);
  for (auto suffix : {engine::paths::kRestoreSuffix, engine::paths::kVariationResetSuffix}) {
    EXPECT_FALSE(fs::exists(engine::paths::scratch_beside(own, suffix))) << suffix;
    EXPECT_EQ(read(engine::paths::scratch_beside(other, suffix)), "THE USER'S FILE") << suffix;
    const auto [unique, apart] = unique_apart(own, suffix);
    EXPECT_FALSE(fs::exists(unique)) << unique;
    EXPECT_FALSE(fs::exists(apart)) << apart;
  }
  EXPECT_FALSE(fs::exists(root / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(root / own_id / "project.json.tmp"));
  EXPECT_EQ(read(own), "SCENE");
  EXPECT_EQ(read(root / own_id / "project.json"), meta_of(own).dump());
}

// A write of a project's side file stopped inside the atomic writer (a kill
// while `pruning.json` is written) leaves its temporary sibling: the sweep
// takes it when it is a regular file of ours, and the side file stays.
TEST(RestoreLeftovers, AStoppedWriteOfASideFileLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const fs::path root = dir / "vorn-checkpoints";
  const fs::path scene = dir / "scenes" / "scene.blend";
  write(scene, "SCENE");
  const fs::path project = root / engine::project_id(scene.string());
  write(project / "project.json", meta_of(scene).dump());
  const std::vector<std::string> sides = {"pruning.json",    "labels.json",      "content-hashes.json",
                                          "variations.json", "obliterated.json", "obliterated-below.json"};
  for (const auto& side : sides) {
    write(project / side, "[]");
    write(project / (side + ".tmp"), "[\"half a wri");
  }
  // A link at a temporary name is no file of the writer's.
  const fs::path elsewhere = dir / "elsewhere.txt";
  write(elsewhere, "not a leftover");
  fs::remove(project / "labels.json.tmp");
  fs::create_symlink(elsewhere, project / "labels.json.tmp");

  EXPECT_EQ(sweep_restore_leftovers(root), sides.size() - 1);
  for (const auto& side : sides) {
    EXPECT_EQ(read(project / side), "[]") << side;
    if (side != "labels.json") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(project / (side + ".tmp")))) << side;
    }
  }
  EXPECT_TRUE(fs::is_symlink(project / "labels.json.tmp"));
  EXPECT_EQ(read(elsewhere), "not a leftover");
  EXPECT_EQ(sweep_restore_leftovers(root), 0u);
}

// With nothing at a scene's name, a copy beside it may be the scene an
// install kept aside when it was stopped: the sweep leaves every copy there,
// and takes them once the scene's name holds a file again.
TEST(RestoreLeftovers, CopiesBesideASceneWhoseNameHoldsNothingStay) {
  test_support::TempDir dir;
  const fs::path root = dir / "vorn-checkpoints";
  const fs::path scene = dir / "scenes" / "gone.blend";
  write(root / engine::project_id(scene.string()) / "project.json", meta_of(scene).dump());
  const fs::path usual = engine::paths::scratch_beside(scene, engine::paths::kRestoreSuffix);
  const fs::path unique =
      engine::paths::scratch_beside(scene, std::string(engine::paths::kRestoreSuffix) + "-0123456789abcdef");
  write(usual, "THE SCENE KEPT ASIDE");
  write(unique, "THE SCENE KEPT ASIDE");
  EXPECT_EQ(sweep_restore_leftovers(root), 0u);
  EXPECT_EQ(read(usual), "THE SCENE KEPT ASIDE");
  EXPECT_EQ(read(unique), "THE SCENE KEPT ASIDE");
  write(scene, "SCENE");
  EXPECT_EQ(sweep_restore_leftovers(root), 2u);
  EXPECT_FALSE(fs::exists(usual));
  EXPECT_FALSE(fs::exists(unique));
}

}  // namespace
}  // namespace app_lib::core::checkpoints::leftovers
