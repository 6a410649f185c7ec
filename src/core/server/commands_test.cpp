/*
 * Exercises the setup helpers directly, without an app handle or an IPC call. Error values are
 * compared by code and kind, the search gets literal PATH and home values, and the file checks run
 * in a temporary folder. The last test changes HOME and RARUR_HOME for the whole process, so
 * nothing that reads them may run beside it.
 */
#include "src/core/server/commands.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace app_lib::core::server::commands {
namespace {

namespace fs = std::filesystem;

TEST(ExternalAgentSetup, KindFollowsTheCode) {
  struct Case {
    const char* code;
    const char* kind;
  } cases[] = {{"claude_not_found", "missing"},
               {"grok_not_found", "missing"},
               {"comfyui_invalid_folder", "missing"},
               {"comfyui_write_failed", "failed"},
               {"token_unavailable", "failed"}};
  for (const auto& c : cases) EXPECT_EQ(setup_error("all", c.code).kind, c.kind) << c.code;
  EXPECT_EQ(to_json(setup_error("grok", "grok_not_found")),
            (nlohmann::json{{"code", "grok_not_found"}, {"kind", "missing"}}));
  EXPECT_TRUE(validate_configurable_app("claudeDesktop"));
  EXPECT_EQ(validate_configurable_app("other").error().code, "unsupported_app");
  // Case counts: the capitalised spelling is refused with the same code as "other".
  EXPECT_EQ(validate_configurable_app("Cursor").error().code, "unsupported_app");
}

// Empty and relative PATH entries name the working directory; a program found
// there would be handed the connection token, so they are not searched.
TEST(ExternalAgentSetup, SearchesOnlyAbsoluteFoldersForAnExecutableFile) {
  // The value splits into "/a", "", "/b" and "rel/bin"; the second and fourth are dropped, and the
  // home folder adds "/h/.local/bin" ahead of the two fixed folders.
  auto dirs = binary_search_directories("/a::/b:rel/bin", fs::path("/h"));
  EXPECT_EQ(dirs, (std::vector<fs::path>{"/a", "/b", "/h/.local/bin", "/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(binary_search_directories(std::nullopt, std::nullopt),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(binary_candidates("grok", {"/a"}), (std::vector<fs::path>{"/a/grok", "/a/grok.exe", "/a/grok.cmd"}));

  test_support::TempDir dir;
  // Folders normally carry execute bits, so a check of permissions alone would accept this one.
  fs::create_directories(dir / "one" / "claude");  // a folder of that name
  fs::create_directories(dir / "two");
  std::ofstream(dir / "two" / "claude") << "#!/bin/sh\n";  // not executable
  fs::create_directories(dir / "three");
  std::ofstream(dir / "real") << "#!/bin/sh\n";
  ::chmod((dir / "real").c_str(), 0755);
  fs::create_symlink(dir / "real", dir / "three" / "claude");
  auto found = first_executable(binary_candidates("claude", {dir / "one", dir / "two", dir / "three"}));
  EXPECT_EQ(found, dir / "three" / "claude") << "a link to an executable file counts";
  EXPECT_EQ(first_executable(binary_candidates("claude", {dir / "one", dir / "two"})), std::nullopt);
}

TEST(ExternalAgentSetup, RarurFilesAndPrivateWrites) {
  test_support::TempDir dir;
  const char* old_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("RARUR_HOME", "", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(rarur_home(), dir / ".rarur") << "an empty RARUR_HOME counts as unset";
  ::setenv("RARUR_HOME", "/r", 1);
  // A set RARUR_HOME is the folder itself; ".rarur" is appended just to HOME.
  EXPECT_EQ(rarur_home(), fs::path("/r"));
  ::unsetenv("RARUR_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);

  EXPECT_EQ(read_rarur_config(dir / "missing.toml").value(), "");
  // A folder is a read error, unlike the missing file above, which reads as empty text.
  EXPECT_FALSE(read_rarur_config(dir.path()));
  EXPECT_FALSE(write_atomic(dir / "no-such-folder" / "config.toml", "x"));
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));

  const fs::path target = dir / "config.toml";
  // Starts out readable by others, so the 0600 below shows that the old file's mode is not carried
  // over to the replacement.
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, "new = 1\n"));
  EXPECT_EQ(read_rarur_config(target).value(), "new = 1\n");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The one entry is config.toml itself; a leftover sibling from the write would make it two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace app_lib::core::server::commands
