#include "src/core/app/helpers.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "src/core/app/commands.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::app {
namespace {

namespace fs = std::filesystem;

const std::string kAccount = "a0123456789abcdef0123456789abcdef";

void put(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below `root`, relative, with "/" after folders and "@" after links.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out.insert(rel + "@");
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel);
    }
  }
  return out;
}

TEST(CopyDirRecursive, SkipsSignInFilesAndRebuiltCachesAndFollowsLinks) {
  test_support::TempDir dir;
  const fs::path src = dir / "data";
  const fs::path acct = src / "byo-engines" / kAccount;
  put(acct / "chatgpt-computer" / "auth.json", "link target stands in");
  put(acct / "chatgpt-computer" / "confirmed");
  put(acct / "chatgpt-computer" / "auth.json.orphan-17");
  put(acct / "chatgpt-computer" / "notes.txt");
  put(dir / "cli" / "auth.json", "cli sign-in");
  put(acct / "chatgpt" / "settings.json");
  fs::create_symlink(dir / "cli" / "auth.json", acct / "chatgpt" / "auth.json");
  put(src / "backup" / "x" / "chatgpt-computer" / "auth.json", "kept elsewhere");
  put(src / ".npx" / "pkg" / "index.js");
  put(src / "tools" / ".uvx" / "bin");
  put(src / "openclaw");
  put(src / "deep" / "openclaw" / "f");
  put(dir / "outside" / "shared" / "f.txt", "shared");
  fs::create_symlink(dir / "outside" / "shared", src / "linked-folder");
  put(dir / "outside" / "file.txt", "file");
  fs::create_symlink(dir / "outside" / "file.txt", src / "linked-file");
  put(src / "threads" / "t1" / "messages.jsonl", "m");
  ::chmod((src / "threads" / "t1" / "messages.jsonl").c_str(), 0640);

  const fs::path dst = dir / "new";
  auto copied = helpers::copy_dir_recursive(src, dst);
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(tree(dst),
            (std::set<std::string>{
                "backup/", "backup/x/", "backup/x/chatgpt-computer/", "backup/x/chatgpt-computer/auth.json",
                "byo-engines/", "byo-engines/" + kAccount + "/", "byo-engines/" + kAccount + "/chatgpt/",
                "byo-engines/" + kAccount + "/chatgpt/settings.json", "byo-engines/" + kAccount + "/chatgpt-computer/",
                "byo-engines/" + kAccount + "/chatgpt-computer/notes.txt", "deep/", "linked-file", "linked-folder/",
                "linked-folder/f.txt", "threads/", "threads/t1/", "threads/t1/messages.jsonl", "tools/"}));
  EXPECT_EQ(read_all(dst / "linked-folder" / "f.txt"), "shared");
  EXPECT_EQ(read_all(dst / "linked-file"), "file");
  struct stat st {};
  ASSERT_EQ(::stat((dst / "threads" / "t1" / "messages.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CopyDirRecursive, ADanglingLinkFailsWithNotFound) {
  test_support::TempDir dir;
  put(dir / "data" / "a.txt");
  fs::create_symlink(dir / "missing", dir / "data" / "dangling");
  auto copied = helpers::copy_dir_recursive(dir / "data", dir / "new");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(copied.error().text, "No such file or directory (os error 2)");
}

TEST(CopyDirRecursive, ALinkCycleStopsWithAClearError) {
  test_support::TempDir dir;
  put(dir / "data" / "sub" / "f");
  fs::create_symlink(dir / "data", dir / "data" / "sub" / "back");
  auto copied = helpers::copy_dir_recursive(dir / "data", dir / "new");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_NE(copied.error().text.find("a link cycle"), std::string::npos) << copied.error().text;
}

TEST(CopyDirRecursive, ALinkIntoTheDestinationIsRefused) {
  test_support::TempDir dir;
  put(dir / "data" / "f");
  fs::create_directories(dir / "new");
  fs::create_symlink(dir / "new", dir / "data" / "to-new");
  auto copied = helpers::copy_dir_recursive(dir / "data", dir / "new");
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().text.find("the destination"), std::string::npos) << copied.error().text;
}

// The move as the command runs it, with the settings in a temporary home.
class DataFolderMove : public testing::Test {
 protected:
  DataFolderMove() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "xdg").string())
        .set("XDG_CONFIG_HOME", (home / "config").string());
    current = home / "data";
    commands::AppConfiguration config;
    config.data_folder = current.string();
    config.other["theme"] = "dark";
    EXPECT_TRUE(commands::write_app_configuration(config));
  }
  std::string configured() const { return commands::get_app_configurations().data_folder; }

  test_support::TempDir home;
  test_support::EnvOverride env;
  fs::path current;
};

TEST_F(DataFolderMove, CopiesDropsTheChatGptLinksAndPointsTheSettingsThere) {
  const fs::path linked_home = current / "byo-engines" / kAccount / "chatgpt-computer";
  put(current / "threads" / "t" / "thread.json", "{}");
  put(home / "cli" / "auth.json", "cli");
  fs::create_directories(linked_home);
  // A copy by hand of a linked home that the rules would otherwise skip.
  put(home / "pre" / "byo-engines" / kAccount / "chatgpt-computer" / "confirmed");
  fs::create_directories(home / "pre" / "byo-engines" / kAccount / "chatgpt-computer");
  fs::create_symlink(home / "cli" / "auth.json",
                     home / "pre" / "byo-engines" / kAccount / "chatgpt-computer" / "auth.json");
  const fs::path target = home / "pre";

  auto moved = commands::change_app_data_folder(target.string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(configured(), target.string());
  EXPECT_EQ(commands::get_app_configurations().other.at("theme"), "dark");
  EXPECT_EQ(read_all(target / "threads" / "t" / "thread.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "byo-engines" / kAccount / "chatgpt-computer" / "auth.json")));
  EXPECT_FALSE(fs::exists(target / "byo-engines" / kAccount / "chatgpt-computer" / "confirmed"));
  EXPECT_TRUE(fs::exists(current / "threads" / "t" / "thread.json"));  // the old folder stays
}

TEST_F(DataFolderMove, ASubfolderIsRefusedAfterItWasCreated) {
  put(current / "f");
  for (const fs::path& inside :
       {current / "sub", current, fs::path(current.string() + "/"), home / "link-to-data" / "y"}) {
    if (inside.parent_path().filename() == "link-to-data" && !fs::exists(home / "link-to-data")) {
      fs::create_directory_symlink(current, home / "link-to-data");
    }
    auto moved = commands::change_app_data_folder(inside.string());
    ASSERT_FALSE(moved) << inside;
    EXPECT_EQ(moved.error(), "New data folder cannot be a subdirectory of the current data folder");
    EXPECT_EQ(configured(), current.string());
  }
  EXPECT_TRUE(fs::is_directory(current / "sub"));
}

TEST_F(DataFolderMove, AMissingCurrentFolderCopiesNothingAndSwitches) {
  auto moved = commands::change_app_data_folder((home / "elsewhere").string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
  EXPECT_EQ(configured(), (home / "elsewhere").string());
}

TEST_F(DataFolderMove, ADanglingLinkFailsTheMoveAndKeepsTheSettings) {
  put(current / "f");
  fs::create_symlink(home / "nowhere", current / "dangling");
  auto moved = commands::change_app_data_folder((home / "next").string());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Failed to copy data to new folder: No such file or directory (os error 2)");
  EXPECT_EQ(configured(), current.string());
}

TEST_F(DataFolderMove, UnpreparableLinksAreReportedAndKeepTheSettings) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  // A "confirmed" that is a non-empty folder cannot be removed as a file.
  const fs::path target = home / "target";
  const fs::path linked_home = target / "byo-engines" / kAccount / "chatgpt-computer";
  put(linked_home / "confirmed" / "inside");
  auto moved = commands::change_app_data_folder(target.string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("Failed to prepare the new data folder: ")) << moved.error();
  EXPECT_EQ(configured(), current.string());
  EXPECT_EQ(recorder.count("byo_chatgpt", "computer_login_move_failed"), 1u);
  for (const auto& r : recorder.reports()) {
    if (r.message.ends_with("byo_chatgpt.computer_login_move_failed")) {
      EXPECT_EQ(r.tags.at("stage"), "data_folder_move");
    }
  }
}

}  // namespace
}  // namespace app_lib::core::app
