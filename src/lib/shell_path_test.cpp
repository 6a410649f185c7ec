/*
 * Runs the PATH import against small scripts put in place of the login shell, then looks at the
 * PATH of the test process itself. SHELL picks the script, and the fixture gives PATH a known
 * value, so a failed import can be told from one that replaced it. The last tests cover the choice
 * of shell and the removal of terminal escapes.
 */
#include "src/lib/shell_path.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::shell_path {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::EnvOverride;
using test_support::TempDir;

// A stand-in login shell: a script that ignores its arguments and prints what
// a noisy user set-up prints around the environment block.
fs::path fake_shell(const TempDir& dir, std::string_view body) {
  // The name is fixed, so a second call with the same folder overwrites the first script.
  fs::path p = dir / "fake-shell";
  // The stream is a temporary that closes at the end of the statement; Linux refuses to run a file
  // still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p;
}

std::string env_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

class PathImport : public testing::Test {
 protected:
  TempDir dir;
  EnvOverride env{"PATH", "/inherited/bin"};
};

TEST_F(PathImport, TakesTheLastPathBetweenTheDelimitersWithoutEscapes) {
  // A delimiter also stands inside the value of _, so the block has to run from the first
  // delimiter to the last; cut at the second it would hold only FOO=1. The title sequence must be
  // removed before its line can begin with PATH=. $PWD and $DISABLE_AUTO_UPDATE show that the
  // shell runs in HOME with that variable set to true.
  auto shell = fake_shell(dir, R"(printf 'Welcome \033[1mback\033[0m\n_SHELL_ENV_DELIMITER_'
printf 'FOO=1\n_=_SHELL_ENV_DELIMITER_\nPATH=/first\n\033]0;title\007PATH=\033[32m/fake/bin\033[0m:%s:%s\nnoise\n' "$PWD" "$DISABLE_AUTO_UPDATE"
printf '_SHELL_ENV_DELIMITER_PATH=/after/delimiter\n'
)");
  EnvOverride shell_env("SHELL", shell.string());
  EnvOverride home("HOME", dir.path().string());
  EXPECT_TRUE(import_login_shell_path());
  EXPECT_EQ(env_path(), "/fake/bin:" + dir.path().string() + ":true");
}

TEST_F(PathImport, FailuresLeavePathAsInherited) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"non_zero_exit", "printf '_SHELL_ENV_DELIMITER_PATH=/x\\n_SHELL_ENV_DELIMITER_'; exit 3\n"},
      {"no_delimiter", "printf 'PATH=/x\\n'\n"},
      {"no_path_line", "printf '_SHELL_ENV_DELIMITER_FOO=/x\\n_SHELL_ENV_DELIMITER_'\n"},
  };
  for (const auto& c : cases) {
    auto shell = fake_shell(dir, c.body);
    EnvOverride shell_env("SHELL", shell.string());
    EXPECT_FALSE(import_login_shell_path()) << c.name;
    EXPECT_EQ(env_path(), "/inherited/bin") << c.name;
  }
  // An empty SHELL is not replaced by the default shell, so the import has no program to run.
  EnvOverride empty_shell("SHELL", "");
  EXPECT_FALSE(import_login_shell_path());
  EXPECT_EQ(env_path(), "/inherited/bin");
}

// Start-up files that print without end after the environment are read to
// their end unkept: the path is still taken, and a flood before the block
// past what is kept leaves the path as inherited.
TEST_F(PathImport, AFloodOfOutputIsDrainedAndOnlyItsHeadKept) {
  auto after = fake_shell(
      dir,
      "printf '_SHELL_ENV_DELIMITER_PATH=/kept/bin\\n_SHELL_ENV_DELIMITER_'; /usr/bin/head -c 67108864 /dev/zero\n");
  {
    EnvOverride shell_env("SHELL", after.string());
    EXPECT_TRUE(import_login_shell_path());
    EXPECT_EQ(env_path(), "/kept/bin");
  }
  // The first half left /kept/bin in PATH; the failure below has to start from the inherited value
  // again.
  EnvOverride reset("PATH", "/inherited/bin");
  auto before = fake_shell(
      dir,
      "/usr/bin/head -c 67108864 /dev/zero; printf '_SHELL_ENV_DELIMITER_PATH=/lost/bin\\n_SHELL_ENV_DELIMITER_'\n");
  EnvOverride shell_env("SHELL", before.string());
  EXPECT_FALSE(import_login_shell_path());
  EXPECT_EQ(env_path(), "/inherited/bin");
}

TEST_F(PathImport, OnlyOneDelimiterTakesEverythingAfterIt) {
  auto shell = fake_shell(dir, "printf 'x_SHELL_ENV_DELIMITER_PATH=/only/one\\n'\n");
  EnvOverride shell_env("SHELL", shell.string());
  EXPECT_TRUE(import_login_shell_path());
  EXPECT_EQ(env_path(), "/only/one");
}

TEST_F(PathImport, AShellThatNeverFinishesIsAbandonedAtTheBound) {
  auto shell = fake_shell(dir, "printf '_SHELL_ENV_DELIMITER_PATH=/late\\n_SHELL_ENV_DELIMITER_'\nexec sleep 60\n");
  EnvOverride shell_env("SHELL", shell.string());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(import_login_shell_path(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // hang guard only
  EXPECT_EQ(env_path(), "/inherited/bin");
}

TEST(LoginShell, DefaultsToZshThenSh) {
  {
    EnvOverride shell("SHELL", "/usr/bin/fish");
    EXPECT_EQ(login_shell(), "/usr/bin/fish");
  }
  {
    // The byte 0xff occurs in no valid UTF-8 text, so the default is expected.
    EnvOverride shell("SHELL", std::string("/bin/\xff"));
    EXPECT_EQ(login_shell(), ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh");
  }
  EnvOverride unset("SHELL", std::nullopt);
  EXPECT_EQ(login_shell(), ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh");
}

TEST(LoginShell, TheDefaultShellReallyAnswers) {
  EnvOverride unset("SHELL", std::nullopt);
  EnvOverride path("PATH", "/usr/bin:/bin");
  EXPECT_TRUE(import_login_shell_path());
  EXPECT_FALSE(env_path().empty());
}

TEST(StripTerminalEscapes, RemovesSequencesAndControlsButKeepsLineFeeds) {
  // The literal is split after \x9b because a hex escape takes all hex digits that follow it, and
  // the 1 would join it. The bytes c2 9b are the single control character that stands for ESC [,
  // so 1m goes with them.
  EXPECT_EQ(strip_terminal_escapes("a\x1b[1;32mb\x1b[0m\tc\r\n\x1b]8;;http://x\x1b\\d\x1b(Be\x07\xc2\x9b"
                                   "1mf"),
            "abc\ndef");
}

}  // namespace
}  // namespace app_lib::shell_path
