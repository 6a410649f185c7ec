/*
 * Builds small data folders in temporary directories and checks what drop_computer_links deletes
 * and what it keeps. The account-name shape is tested on its own through is_account_segment, and
 * touch_file and present set up and inspect the paths of the other two tests.
 */
#include "src/core/byo_chatgpt/links.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/byo_claude/names.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_chatgpt {
namespace {

namespace fs = std::filesystem;

// A valid name: the letter a and 32 lower-case hex digits, 33 characters in all.
const std::string kLinkedAccount = "a0123456789abcdef0123456789abcdef";

void touch_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Does not follow a link at the end of the path, so a link whose target is gone still counts as
// present. Plain exists would report it missing and hide a link that was left behind.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

TEST(IsAccountSegment, AThenThirtyTwoLowerHexDigits) {
  EXPECT_TRUE(byo_claude::is_account_segment(kLinkedAccount));
  // The last two names are one digit short (31) and one digit over (33).
  for (const char* bad : {"", "a", "b0123456789abcdef0123456789abcdef", "a0123456789ABCDEF0123456789abcdef",
                          "a0123456789abcdef0123456789abcde", "a0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(byo_claude::is_account_segment(bad)) << bad;
  }
}

TEST(DropComputerLinks, RemovesLinksAndMarkersOfAccountsOnly) {
  test_support::TempDir dir;
  const fs::path engines = dir / "byo-engines";
  const fs::path home = engines / kLinkedAccount / "chatgpt-computer";
  // The link's target lies outside byo-engines, so the test can tell removing the link from
  // removing the file behind it.
  touch_file(dir / "cli" / "auth.json");
  touch_file(home / "confirmed");
  fs::create_symlink(dir / "cli" / "auth.json", home / "auth.json");
  // A regular auth.json of another account stays; so does a folder that is no account.
  const std::string other = "a" + std::string(32, 'f');
  touch_file(engines / other / "chatgpt-computer" / "auth.json");
  touch_file(engines / "not-an-account" / "chatgpt-computer" / "confirmed");
  ASSERT_TRUE(drop_computer_links(dir.path()));
  EXPECT_FALSE(present(home / "confirmed"));
  EXPECT_FALSE(present(home / "auth.json"));
  EXPECT_TRUE(present(dir / "cli" / "auth.json"));
  EXPECT_TRUE(present(engines / other / "chatgpt-computer" / "auth.json"));
  EXPECT_TRUE(present(engines / "not-an-account" / "chatgpt-computer" / "confirmed"));
}

TEST(DropComputerLinks, NoEnginesFolderOrALinkedOneIsLeftAlone) {
  test_support::TempDir dir;
  // Without a byo-engines folder the call succeeds; there is nothing to walk.
  EXPECT_TRUE(drop_computer_links(dir.path()));
  // The marker sits under a valid account name, so only the link at byo-engines itself keeps the
  // walk away from it.
  touch_file(dir / "elsewhere" / kLinkedAccount / "chatgpt-computer" / "confirmed");
  fs::create_directory_symlink(dir / "elsewhere", dir / "byo-engines");
  EXPECT_TRUE(drop_computer_links(dir.path()));
  EXPECT_TRUE(present(dir / "elsewhere" / kLinkedAccount / "chatgpt-computer" / "confirmed"));
}

}  // namespace
}  // namespace app_lib::core::byo_chatgpt
