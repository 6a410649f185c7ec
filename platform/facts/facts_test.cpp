/*
 * Checks how the per-user folders are looked up, how user-dirs text is parsed, which runtime
 * folder is chosen, and the small environment and system helpers. The folder tests point HOME,
 * TMPDIR or XDG variables at a fresh temporary folder; the lookups read the environment on each
 * call, so an override must come before the call it steers. The parser cases need no file, since
 * text and home are passed in. The runtime tests work down the candidates in order:
 * XDG_RUNTIME_DIR, the temp folder, the cache folder, then /tmp.
 */
#include "platform/facts/facts.h"
#include "platform/facts/runtime_dir.h"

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
  // Quotes and escapes are resolved before the home prefix is replaced: `$HOME/a \"b\" \$c` first
  // becomes `$HOME/a "b" $c`, then only the leading $HOME is expanded, so $c stays as text. The
  // prefix counts only at the end of the value or before a slash, so $HOMEX/d stays as it is and
  // is refused as not absolute.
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
  // With XDG_CONFIG_HOME unset the file is looked for under .config in the test's home, which does
  // not exist yet, so the first lookup must fall through to the environment.
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", std::nullopt).set("XDG_DOCUMENTS_DIR", "/from/env");
  EXPECT_EQ(user_dir("XDG_DOCUMENTS_DIR"), fs::path("/from/env"));
  fs::create_directories(home / ".config");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next lookup reads it.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  EXPECT_EQ(user_dir("XDG_DOCUMENTS_DIR"), home / "Documents");
  env.set("XDG_DOCUMENTS_DIR", std::nullopt);
  // The file has no line for this variable, so the lookup goes on to the environment, where it
  // must be unset as well.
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
  // The parent shows that the temp candidate was taken, not the cache folder or /tmp that follow
  // it.
  EXPECT_EQ(dir->parent_path(), tmp.path());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each folder another account could have made, or that is missing, is passed
// over for the next; the last one lives in the user's own cache folder.
TEST(FactsTest, RuntimeDirTakesTheFirstPrivateFolderOfOurs) {
  enum class Pick { xdg, temp, cache };
  struct Case {
    const char* name;
    const char* xdg;    // under the test folder; "" unset
    mode_t xdg_mode;    // 0: not created
    mode_t temp_mode;   // 0: not created beforehand
    bool temp_foreign;  // made by another account (root only: else it is left open)
    Pick pick;
  };
  const Case cases[] = {
      {"a private XDG_RUNTIME_DIR", "run", 0700, 0, false, Pick::xdg},
      {"XDG_RUNTIME_DIR unset", "", 0, 0, false, Pick::temp},
      {"XDG_RUNTIME_DIR missing", "gone", 0, 0700, false, Pick::temp},
      {"XDG_RUNTIME_DIR open to others", "run", 0755, 0, false, Pick::temp},
      {"temp folder open to others", "gone", 0, 0755, false, Pick::cache},
      {"temp folder of another account", "gone", 0, 0700, true, Pick::cache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EnvOverride env;
    const fs::path xdg = tmp / c.xdg;
    // TMPDIR must name an existing folder, or the temp candidate drops out. The cache folder is
    // left uncreated, so the cache cases also cover its creation.
    fs::create_directories(tmp / "t");
    env.set("XDG_RUNTIME_DIR", *c.xdg ? std::optional<std::string>(xdg.string()) : std::nullopt)
        .set("TMPDIR", (tmp / "t").string())
        .set("XDG_CACHE_HOME", (tmp / "cache").string());
    if (c.xdg_mode != 0) {
      ASSERT_EQ(::mkdir(xdg.c_str(), c.xdg_mode), 0);
      // The umask can clear bits from mkdir's mode: under umask 077 a requested 0755 becomes 0700
      // and the folder would no longer be open to others. The chmod sets the exact mode.
      ASSERT_EQ(::chmod(xdg.c_str(), c.xdg_mode), 0);
    }
    const fs::path temp = tmp / "t" / ("quorrel-runtime-" + std::to_string(::getuid()));
    if (c.temp_mode != 0) {
      ASSERT_EQ(::mkdir(temp.c_str(), c.temp_mode), 0);
      ASSERT_EQ(::chmod(temp.c_str(), c.temp_mode), 0);
      // As root the folder keeps mode 0700 and changes owner, so only the owner check can refuse
      // it. Without root the owner cannot be changed, and mode 0777 makes the mode check refuse it
      // instead.
      if (c.temp_foreign && ::geteuid() == 0) {
        ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
      } else if (c.temp_foreign) {
        ASSERT_EQ(::chmod(temp.c_str(), 0777), 0);
      }
    }
    auto dir = runtime_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    const fs::path expected = c.pick == Pick::xdg    ? xdg
                              : c.pick == Pick::temp ? temp
                                                     : tmp / "cache" / "quorrel-runtime";
    EXPECT_EQ(*dir, expected);
    struct stat st {};
    // lstat looks at the entry itself, so a link to a private folder would not pass for one.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // The same answer the next time: a second start reaches the first.
    EXPECT_EQ(runtime_dir(), dir);
  }
}

TEST(FactsTest, RuntimeDirPassesOverFoldersWhereTheSocketWouldNotFit) {
  TempDir tmp;
  EnvOverride env;
  // The 60-byte name makes the temp candidate's path over 60 bytes longer than the cache
  // candidate's, so a name that just fits the cache folder cannot fit there.
  const fs::path deep = tmp / std::string(60, 'd');
  fs::create_directories(deep);
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", deep.string()).set("XDG_CACHE_HOME", (tmp / "c").string());
  const fs::path cache = tmp / "c" / "quorrel-runtime";
  // A Linux socket address holds 108 bytes, the last for the NUL. With a cache path of 40 bytes
  // this gives 66: 40 + 1 + 66 = 107 fits, and one byte more does not. The cache path must stay
  // under 107 bytes, or the unsigned subtraction wraps.
  const std::size_t fits = 107 - cache.native().size() - 1;  // the longest name whose path still fits
  auto dir = runtime_dir_for(fits);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, cache);
  // Past the cache folder too, the system's own /tmp, whose name is short.
  const fs::path system_tmp = fs::path("/tmp") / ("quorrel-runtime-" + std::to_string(::getuid()));
  // This uses the real folder in /tmp, outside the test's own, so it must be absent or already
  // ours with mode 0700.
  auto last = runtime_dir_for(fits + 1);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(*last, system_tmp);
  const std::size_t longest = 107 - system_tmp.native().size() - 1;
  auto none = runtime_dir_for(longest + 1);
  ASSERT_FALSE(none.has_value());
  // A candidate passed over for length decides the error, even if another one failed for a
  // different reason.
  EXPECT_EQ(none.error(), std::errc::filename_too_long);
  // What is too long and where: every candidate's socket path with its length.
  const std::string name(longest + 1, 's');
  // The text is built from a fresh list of candidates, so the overrides must still be in force
  // here.
  const std::string text = socket_path_too_long_text(name);
  for (const fs::path& dir : {deep / ("quorrel-runtime-" + std::to_string(::getuid())), cache, system_tmp}) {
    const fs::path path = dir / name;
    EXPECT_NE(text.find(path.string() + " is " + std::to_string(path.native().size()) + " bytes"), std::string::npos)
        << text;
  }
}

TEST(FactsTest, EnvOrPrefersNonEmptyVariable) {
  EnvOverride env;
  env.set("QUORREL_TEST_ADDR", "http://127.0.0.1:9");
  EXPECT_EQ(env_or("QUORREL_TEST_ADDR", "https://default"), "http://127.0.0.1:9");
  // A variable set to nothing counts as unset.
  env.set("QUORREL_TEST_ADDR", "");
  EXPECT_EQ(env_or("QUORREL_TEST_ADDR", "https://default"), "https://default");
}

TEST(FactsTest, SystemNamesComeFromTheRunningSystem) {
  // The system name is fixed when compiling, so this expects a Linux build; the architecture
  // differs by machine and is only checked for being there.
  EXPECT_EQ(os_name(), "linux");
  EXPECT_FALSE(arch_name().empty());
}

}  // namespace
}  // namespace platform::facts
