/*
 * Checks how the identifier is joined and how the folder set follows the XDG variables. The folder
 * test points HOME and the XDG variables at a temporary folder before it calls project_directory,
 * because the paths are worked out from the environment at the time of the call.
 */
#include "vorn-base/src/directories.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace {

using vorn_base::directories::project_directory;
using vorn_base::directories::project_identifier;

TEST(VornDirectories, Identifier) {
  EXPECT_EQ(project_identifier("com", "tolvrunde", "vorn"), "com.tolvrunde.vorn");
  EXPECT_EQ(project_identifier("com", "Tolv Runde", "my app"), "com.Tolv-Runde.my-app");
  // Empty parts at either end must leave no leading or trailing dot.
  EXPECT_EQ(project_identifier("", "org", ""), "org");
}

TEST(VornDirectories, FoldersFollowXdg) {
  test_support::TempDir home;
  // A usable runtime folder is there, yet the library takes none.
  std::filesystem::create_directory(home / "r");
  std::filesystem::permissions(home / "r", std::filesystem::perms::owner_all);
  test_support::EnvOverride env("HOME", home.path().string());
  // XDG_CONFIG_HOME is removed on purpose: the configuration folder must then fall back to .config
  // under HOME, while cache and data follow their own variables.
  env.set("XDG_CACHE_HOME", (home / "c").string())
      .set("XDG_CONFIG_HOME", std::nullopt)
      .set("XDG_DATA_HOME", (home / "d").string())
      .set("XDG_RUNTIME_DIR", (home / "r").string());
  auto dirs = project_directory();
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->project_path, "com.tolvrunde.vorn");
  EXPECT_EQ(dirs->cache_dir, home / "c/com.tolvrunde.vorn");
  EXPECT_EQ(dirs->config_dir, home / ".config/com.tolvrunde.vorn");
  EXPECT_EQ(dirs->preference_dir, dirs->config_dir);
  EXPECT_EQ(dirs->data_dir, home / "d/com.tolvrunde.vorn");
  EXPECT_EQ(dirs->data_local_dir, dirs->data_dir);
  EXPECT_FALSE(dirs->runtime_dir.has_value());
  EXPECT_FALSE(dirs->state_dir.has_value());
}

}  // namespace
