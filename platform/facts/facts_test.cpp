#include "platform/facts/facts.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace platform::facts {
namespace {

using test_support::EnvOverride;
using test_support::TempDir;
namespace fs = std::filesystem;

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

TEST(UserDirs, ReadAsTheShellReadsTheFile) {
  const fs::path home = "/home/ada";
  struct Case {
    const char* name;
    const char* text;
    std::optional<fs::path> want;
  } cases[] = {
      {"the desktop's own line", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n",
       home / "Documents"},
      {"braces", "XDG_DOCUMENTS_DIR=\"${HOME}/Dokumente\"", home / "Dokumente"},
      {"an absolute folder", "XDG_DOCUMENTS_DIR=\"/data/docs\"\n", fs::path("/data/docs")},
      {"bare and indented", "  XDG_DOCUMENTS_DIR=$HOME/Docs # mine\n", home / "Docs"},
      {"escapes inside quotes", "XDG_DOCUMENTS_DIR=\"$HOME/a \\\"b\\\" \\$c\"", home / "a \"b\" $c"},
      {"the last line wins", "XDG_DOCUMENTS_DIR=\"$HOME/one\"\nXDG_DOCUMENTS_DIR=\"$HOME/two\"", home / "two"},
      {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"", home},
      {"another variable", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOCUMENTS_DIRX=\"/x\"", std::nullopt},
      {"$HOMEX is not home", "XDG_DOCUMENTS_DIR=\"$HOMEX/d\"", std::nullopt},
      {"relative", "XDG_DOCUMENTS_DIR=\"Documents\"", std::nullopt},
      {"empty", "XDG_DOCUMENTS_DIR=\"\"", std::nullopt},
      {"unclosed quote", "XDG_DOCUMENTS_DIR=\"$HOME/Documents", std::nullopt},
      {"commented out", "#XDG_DOCUMENTS_DIR=\"$HOME/Documents\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_dirs(c.text, "XDG_DOCUMENTS_DIR", home), c.want) << c.name;
}

TEST(UserDirs, TheFileComesBeforeTheEnvironment) {
  TempDir home;
  EnvOverride env;
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", std::nullopt).set("XDG_DOCUMENTS_DIR", "/from/env");
  EXPECT_EQ(user_dir("XDG_DOCUMENTS_DIR"), fs::path("/from/env"));
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  EXPECT_EQ(user_dir("XDG_DOCUMENTS_DIR"), home / "Documents");
  env.set("XDG_DOCUMENTS_DIR", std::nullopt);
  EXPECT_EQ(user_dir("XDG_MUSIC_DIR"), std::nullopt);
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
