/*
 * Exercises the path helpers against a real temporary tree with links, because their answers
 * depend on what exists on disk. The Scope fixture builds that tree afresh for each test, and
 * table-driven cases compare whole answers, including the refusal text. Expected values are
 * spelled from the canonical root, the form the helpers return for existing paths.
 */
#include "src/core/filesystem/helpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::filesystem::helpers {
namespace {

namespace fs = std::filesystem;
using test_support::EnvOverride;
using test_support::TempDir;

class Scope : public testing::Test {
 protected:
  // The body uses root, folder and outside, which are already set because members initialise in
  // declaration order. tmp must therefore stay declared before root, and root before the other
  // two.
  Scope() {
    fs::create_directories(folder / "sub");
    fs::create_directories(outside);
    std::ofstream(folder / "sub" / "a.txt") << "a";
    std::ofstream(outside / "secret.txt") << "s";
    fs::create_symlink(outside, folder / "out_link");
    fs::create_symlink(folder / "sub", folder / "in_link");
    // Only "bc" is created; its shorter sibling "b" stays missing for the component test.
    fs::create_directories(root / "a" / "bc");
  }
  TempDir tmp;
  // Canonicalised because the temporary directory may itself sit behind a link, in which case the
  // expected paths would not match the resolved ones.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path folder = root / "data";
  const fs::path outside = root / "outside";
  // Must match the format string of the helper word for word, as the tests compare the entire
  // message.
  std::string refusal(const fs::path& resolved) const {
    return "Path " + resolved.string() + " is outside of Vesk data folder " + folder.string();
  }
};

TEST_F(Scope, WithinTheFolder) {
  struct Case {
    const char* name;
    std::string text;
    std::expected<fs::path, std::string> answer;
  };
  // Each answer holds either the accepted path or the exact error. In the first row the base is
  // root/data, so "../../etc/passwd" climbs past root and lands at root's parent plus etc/passwd.
  // Rows with a missing tail show that the target need not exist to be accepted or refused.
  const Case cases[] = {
      {"dotdot_climbs_out", "../../etc/passwd", std::unexpected(refusal(root.parent_path() / "etc/passwd"))},
      {"empty_is_the_folder", "", folder},
      {"relative_inside", "sub/a.txt", folder / "sub/a.txt"},
      {"absolute_inside", (folder / "sub/a.txt").string(), folder / "sub/a.txt"},
      {"absolute_outside", (outside / "secret.txt").string(), std::unexpected(refusal(outside / "secret.txt"))},
      {"file_url_is_relative", "file:///Users/x/a.txt", folder / "Users/x/a.txt"},
      {"file_url_backslash", "file:\\sub\\x", folder / "sub\\x"},
      {"file_url_later_prefix_removed", "file:/sub/file:/a.txt", folder / "sub/a.txt"},
      {"file_url_that_stays_absolute", "file:/\\/etc", std::unexpected(refusal("/etc"))},
      {"link_pointing_out", "out_link/secret.txt", std::unexpected(refusal(outside / "secret.txt"))},
      {"link_staying_in", "in_link/a.txt", folder / "sub/a.txt"},
      {"dotdot_before_links", "out_link/../sub/a.txt", folder / "sub/a.txt"},
      {"missing_tail", "new/dir/file", folder / "new/dir/file"},
      {"missing_tail_below_link_out", "out_link/new/file", std::unexpected(refusal(outside / "new/file"))},
  };
  for (const auto& c : cases) {
    auto r = resolve_path_within_vesk_data_folder(folder, c.text);
    // The failure messages print the opposite alternative, r.error() or r->path, which is valid
    // because they are evaluated only when the assertion fails.
    if (c.answer) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->path, *c.answer) << c.name;
      EXPECT_EQ(r->root, folder) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << ": " << r->path;
      EXPECT_EQ(r.error(), c.answer.error()) << c.name;
    }
  }
}

TEST_F(Scope, ComponentsCompareWhole) {
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a", "/"));
  // The folder root/a/b does not exist, so its base comes from the existing root/a plus "b". The
  // sibling bc shares that text prefix and must still be refused.
  auto r = resolve_path_within_vesk_data_folder(root / "a" / "b", (root / "a" / "bc").string());
  ASSERT_FALSE(r);
}

TEST_F(Scope, FolderBehindALinkIsComparedCanonically) {
  fs::create_symlink(folder, root / "data_link");
  auto via_link = resolve_path_within_vesk_data_folder(root / "data_link", (root / "data_link/sub/a.txt").string());
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(via_link->path, folder / "sub/a.txt");
  EXPECT_EQ(via_link->root, folder);
  // The reverse spelling: the folder is given through the link and the file by its real path. Both
  // sides canonicalise to the same prefix, so this is accepted too.
  auto real = resolve_path_within_vesk_data_folder(root / "data_link", (folder / "sub/a.txt").string());
  ASSERT_TRUE(real) << real.error();
}

TEST_F(Scope, CanonicalizeKeepsTheMissingTailLexically) {
  // x is missing, so realpath fails and the path is first folded to in_link/y. in_link is then the
  // deepest existing ancestor and resolves to sub, giving sub/y.
  EXPECT_EQ(canonicalize_for_scope(folder / "in_link/x/../y"), folder / "sub/y");
  EXPECT_EQ(canonicalize_for_scope("/definitely-missing-root-xyz/a/../b"), fs::path("/definitely-missing-root-xyz/b"));
  // Climbing a relative path ends at the empty string without finding anything, so the result
  // stays relative and no working directory is prepended.
  EXPECT_EQ(canonicalize_for_scope("missing-relative/a"), fs::path("missing-relative/a"));
}

TEST_F(Scope, ResolvePathNeverRefuses) {
  // Points the data folder lookup into the temporary tree; env has to live until the last
  // resolve_path call below.
  EnvOverride env("XDG_DATA_HOME", root.string());
  const fs::path data = root / "Vesk" / "data";
  struct Case {
    const char* name;
    std::string text;
    fs::path answer;
  };
  // The web address keeps its "..", which shows that it is returned before any normalising.
  // Nothing exists under data, so the file URL row returns the plain join.
  const Case cases[] = {
      {"web_address", "https://example.test/a/../b", "https://example.test/a/../b"},
      {"http_address", "http://x", "http://x"},
      {"missing_relative", "notes/a.txt", "notes/a.txt"},
      {"file_url", "file:///notes/a.txt", data / "notes/a.txt"},
      {"file_url_absolute_remainder", "file:/\\/etc", "/etc"},
      {"existing_through_link", (folder / "out_link/secret.txt").string(), outside / "secret.txt"},
      {"outside_is_fine", (outside / "secret.txt").string(), outside / "secret.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.text), c.answer) << c.name;
}

// The wording comes from the C library, so the expectation holds for the untranslated messages of
// the default locale.
TEST(OsErrorText, CarriesTheNumber) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace app_lib::core::filesystem::helpers
