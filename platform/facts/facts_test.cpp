#include "platform/facts/facts.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace platform::facts {
namespace {

using test_support::EnvOverride;
using test_support::TempDir;

TEST(FactsTest, FoldersFollowXdgThenHome) {
  TempDir home;
  EnvOverride env;
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", std::nullopt)
      .set("XDG_CACHE_HOME", "relative/is/ignored")
      .set("XDG_STATE_HOME", (home / "st").string());
  EXPECT_EQ(data_home(), home / ".local/share");
  EXPECT_EQ(cache_home(), home / ".cache");
  EXPECT_EQ(state_home(), home / "st");
  EXPECT_EQ(log_dir("Quorrel"), home / "st/Quorrel/logs");
}

// The fallback lives under the temporary folder; each test gets its own so
// that changing the folder's mode cannot race another test or a running
// program that shares the real one.
TEST(FactsTest, RuntimeDirFallbackIsPrivate) {
  TempDir tmp;
  EnvOverride env;
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", tmp.path().string());
  auto dir = runtime_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->parent_path(), tmp.path());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FactsTest, RuntimeDirRefusesSharedFallback) {
  TempDir tmp;
  EnvOverride env;
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", tmp.path().string());
  auto dir = runtime_dir();
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  EXPECT_FALSE(runtime_dir().has_value());
}

TEST(FactsTest, EnvOrPrefersNonEmptyVariable) {
  EnvOverride env;
  env.set("QUORREL_TEST_ADDR", "http://127.0.0.1:9");
  EXPECT_EQ(env_or("QUORREL_TEST_ADDR", "https://default"), "http://127.0.0.1:9");
  env.set("QUORREL_TEST_ADDR", "");
  EXPECT_EQ(env_or("QUORREL_TEST_ADDR", "https://default"), "https://default");
}

TEST(FactsTest, SystemNamesComeFromTheRunningSystem) {
  EXPECT_EQ(os_name(), "linux");
  EXPECT_FALSE(arch_name().empty());
}

}  // namespace
}  // namespace platform::facts
