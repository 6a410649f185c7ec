/*
 * Pins down what callers of the engine's shared helpers rely on: which account ids and session ids
 * are accepted, the version floor, the variables a CLI child receives, and how private files are
 * created. Most tests run a small table of inputs through one function and print the failing
 * input. The file tests work in temporary folders and check what is really on disk, and one forks
 * so that a process-wide limit stays out of the test runner.
 */
#include "src/core/byo_claude/engine.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_claude {
namespace {

namespace fs = std::filesystem;

// Gives the value of the first pair whose name matches exactly, case included, so "path" and
// "PATH" are different here. A missing name yields a marker text, which keeps it distinct from a
// variable set to nothing.
std::string value_of(const EnvList& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return "<absent>";
}

// The one accepted form is "a" followed by 32 lower-case hex digits. The bad ids break it one way
// each: capital prefix, a "g", upper-case hex, one character short, one too long, and a
// parent-folder path of the right length (33).
TEST(ConfigDir, AMalformedAccountTouchesNoFolder) {
  test_support::TempDir data;
  for (std::string bad : {"A0123456789abcdef0123456789abcdef", "a0123456789abcdeg0123456789abcdef",
                          "a0123456789ABCDEF0123456789abcdef", "a0123456789abcdef0123456789abcde",
                          "a0123456789abcdef0123456789abcdef0", "../0123456789abcdef0123456789abcd"}) {
    auto dir = config_dir(data.path(), bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(code(dir.error()), "invalid_account");
  }
  // Has to come before the good account, whose call creates this very folder.
  EXPECT_FALSE(fs::exists(data / "byo-engines"));
  auto good = config_dir(data.path(), "a0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, data / "byo-engines" / "a0123456789abcdef0123456789abcdef" / "claude");
  EXPECT_TRUE(fs::is_directory(*good));
}

// The 32-digit form without hyphens is refused even though it holds the same value; the others are
// off by one character in length, in a separator or in a digit.
TEST(SessionId, HyphenatedUuidInEitherCase) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},   {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", false},      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false}, {"123e4567-e89b-12d3-a456_426614174000", false},
      {"g23e4567-e89b-12d3-a456-426614174000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_id(c.text), c.ok) << c.text;
}

// Fields compare in the order major, minor, patch: 2.2.0 passes although its patch is below 330,
// and 1.99.999 fails on the major number alone.
TEST(VersionGate, MinimumIs2_1_330) {
  struct Case {
    Version v;
    bool ok;
  } cases[] = {{{2, 1, 329}, false}, {{2, 1, 330}, true},   {{2, 2, 0}, true},
               {{3, 0, 0}, true},    {{1, 99, 999}, false}, {{2, 0, 999}, false}};
  for (const auto& c : cases) EXPECT_EQ(is_supported(c.v), c.ok) << c.v.text();
}

// A CLAUDE_CONFIG_DIR in the application's own environment must not get through, because the
// child's value has to name the account folder. The last entry has a name that is not valid UTF-8.
TEST(AllowlistedEnv, KeepsListedNamesInTheirSpellingAndDropsTheRest) {
  EnvList own = {{"path", "/lower"},
                 {"HOME", "/home/u"},
                 {"SECRET_TOKEN", "x"},
                 {"Ssl_Cert_File", "/ca.pem"},
                 {"CLAUDE_CONFIG_DIR", "/elsewhere"},
                 {std::string("BAD\xff"), "v"}};
  auto env = allowlisted_env(own);
  EXPECT_EQ(value_of(env, "path"), "/lower");
  EXPECT_EQ(value_of(env, "HOME"), "/home/u");
  EXPECT_EQ(value_of(env, "Ssl_Cert_File"), "/ca.pem");
  EXPECT_EQ(value_of(env, "SECRET_TOKEN"), "<absent>");
  EXPECT_EQ(value_of(env, "CLAUDE_CONFIG_DIR"), "<absent>");
  EXPECT_EQ(value_of(env, "BAD\xff"), "<absent>");
  // The bypass list closes the list, twice.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2].first, "NO_PROXY");
  EXPECT_EQ(env.back().first, "no_proxy");
}

TEST(AllowlistedEnv, ProxyBypassMergesTheUsersEntriesAheadOfLoopback) {
  struct Case {
    std::string name;
    EnvList own;
    std::string merged;
  } cases[] = {
      {"none set", {}, "127.0.0.1,localhost,::1"},
      {"lower-case with a blank piece",
       {{"no_proxy", "corp.example, ,LOCALHOST"}},
       "corp.example,LOCALHOST,127.0.0.1,::1"},
      {"both spellings, first wins",
       {{"NO_PROXY", "a.example"}, {"no_proxy", "A.EXAMPLE,b.example"}},
       "a.example,b.example,127.0.0.1,localhost,::1"},
  };
  for (const auto& c : cases) {
    auto env = allowlisted_env(c.own);
    EXPECT_EQ(value_of(env, "NO_PROXY"), c.merged) << c.name;
    EXPECT_EQ(value_of(env, "no_proxy"), c.merged) << c.name;
    // The user's own no_proxy must be replaced by the merged one, not passed along beside it.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& p) { return p.first == "no_proxy"; }), 1) << c.name;
  }
}

TEST(ChildEnv, PointsTheCliAtTheAccountFolder) {
  auto env = child_env({{"HOME", "/h"}}, "/data/byo-engines/a/claude");
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2],
            (std::pair<std::string, std::string>{"CLAUDE_CONFIG_DIR", "/data/byo-engines/a/claude"}));
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"CLAUDE_CODE_DISABLE_BUNDLED_SKILLS", "1"}));
  // A keeps its first place but takes its last value, 3. This is why variables appended at the end
  // of a child's list override earlier ones.
  Command cmd = base_command("/bin/true", {{"A", "1"}, {"B", "2"}, {"A", "3"}}, std::nullopt);
  EXPECT_EQ(cmd.env_entries(), (std::vector<std::string>{"A=3", "B=2"}));
}

TEST(WritePrivateFile, CreatesNewOnlyWithMode0600) {
  test_support::TempDir dir;
  const fs::path file = dir / "prompt.md";
  ASSERT_TRUE(write_private_file(file, "hello", Durability::synced));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second write must fail and also leave the first content untouched, which the read below
  // confirms.
  auto again = write_private_file(file, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello");
  // A link at the path is not followed.
  fs::create_symlink(dir / "target", dir / "link");
  // The link dangles, so a create that followed it would make the target appear.
  EXPECT_FALSE(write_private_file(dir / "link", "x"));
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(WritePrivateFile, AFailedWriteLeavesNoFile) {
  // A write past the file-size limit fails with EFBIG after the file was
  // created; the limit is set in a child process so this one keeps its own.
  test_support::TempDir dir;
  const fs::path file = dir / "big";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit lies inside the 4096 bytes to be written, so the failure comes after the file
    // exists. SIGXFSZ is ignored above because its default action would kill the child before the
    // write could return an error.
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports through its exit status alone; _exit runs none of the destructors or exit
    // handlers it inherited from the test process.
    auto written = write_private_file(file, std::string(4096, 'x'));
    ::_exit(!written && !fs::exists(file) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(file));
}

// The phrase is found behind a prefix such as "error: ", but not in lower case.
TEST(GitBash, PhraseMattersWithItsCase) {
  EXPECT_TRUE(is_git_bash_missing("error: Claude Code on Windows requires git-bash"));
  EXPECT_FALSE(is_git_bash_missing("claude code on windows requires git-bash"));
}

}  // namespace
}  // namespace app_lib::core::byo_claude
