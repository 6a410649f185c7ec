#include "platform/facts/private_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace platform::facts {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string templ = (fs::temp_directory_path() / "private-file-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~Folder() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PrivateFile, ReplacesTheFileWithOwnerOnlyBytesAndLeavesNoSibling) {
  Folder dir;
  const auto file = dir.path / "secret";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0644);
  const std::vector<std::uint8_t> bytes{'n', 'e', 'w', 0, 'x'};
  ASSERT_TRUE(replace_private_file(file, bytes));
  EXPECT_EQ(read_all(file), std::string("new\0x", 5));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "secret.tmp"));
}

TEST(PrivateFile, FailuresNameTheStepAndKeepTheOldFile) {
  Folder dir;
  // A link planted at the sibling's name is removed, never written through.
  const auto file = dir.path / "secret";
  const auto elsewhere = dir.path / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::create_symlink(elsewhere, dir.path / "secret.tmp");
  ASSERT_TRUE(replace_private_file(file, std::vector<std::uint8_t>{'a'}));
  EXPECT_EQ(read_all(elsewhere), "untouched");
  EXPECT_EQ(read_all(file), "a");

  // A folder standing where the file goes: the rename fails, the sibling goes.
  const auto blocked = dir.path / "blocked";
  fs::create_directories(blocked / "inside");
  auto replaced = replace_private_file(blocked, std::vector<std::uint8_t>{'b'});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().what, "cannot replace");
  EXPECT_EQ(replaced.error().path, blocked);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_FALSE(fs::exists(dir.path / "blocked.tmp"));

  auto missing = replace_private_file(dir.path / "no-such-folder" / "secret", std::vector<std::uint8_t>{'c'});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what, "cannot create");
  EXPECT_EQ(missing.error().err, ENOENT);
}

unsigned folder_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Under the usual umask, every folder made is 0700; one an older build left
// open is narrowed, and one already private keeps its mode.
TEST(PrivateFolder, MakesEachMissingFolder0700AndNarrowsAnOpenOne) {
  test_support::TempDir dir;
  const mode_t before = ::umask(022);
  const auto nested = dir / "a" / "b" / "c";
  auto made = ensure_private_folder(nested);
  ::umask(before);
  ASSERT_TRUE(made) << made.error().what << " " << made.error().err;
  for (const auto& p : {dir / "a", dir / "a" / "b", nested}) EXPECT_EQ(folder_mode(p), 0700u) << p;

  const auto open = dir / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(ensure_private_folder(open));
  EXPECT_EQ(folder_mode(open), 0700u);
  ASSERT_TRUE(ensure_private_folder(open));
  EXPECT_EQ(folder_mode(open), 0700u);

  // A file where the folder should be is not a folder we can make.
  std::ofstream(dir / "file") << "x";
  auto blocked = ensure_private_folder(dir / "file" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what, "cannot create");
}

}  // namespace
}  // namespace platform::facts
