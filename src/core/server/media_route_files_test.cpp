/*
 * Exercises the output folder layer against real directories, files and symbolic links under a
 * temporary root. The fixture builds one workspace tree; the tests validate its output folder,
 * then change the disk behind the validated value to see which operations refuse. Publishing,
 * dropping, reading and encoding are judged by what is left in the folder and by the too_large
 * flag. The picture check at the end works on byte strings built in memory.
 */
#include "src/core/server/media_route_files.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace app_lib::core::server::media_route {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted before comparing. Hidden files
// are listed too, which is how a leftover ".generated-" file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The members are initialised in declaration order, tmp, root, out, before the constructor body
// creates the folders; reordering them would build paths from uninitialised members.
class MediaFiles : public testing::Test {
 protected:
  MediaFiles() { fs::create_directories(root / "chat" / "out"); }
  void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  test_support::TempDir tmp;
  fs::path root = tmp.path() / "data" / "sdk-workspaces";
  fs::path out = root / "chat" / "out";
};

TEST_F(MediaFiles, OutputFolderRules) {
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_symlink(tmp.path() / "elsewhere", root / "linked");
  fs::create_directories(tmp.path() / "data" / "real");
  fs::create_directories(tmp.path() / "data" / "real" / "inner");
  struct Case {
    std::string name;
    std::string folder;
    bool valid;
  };
  const Case cases[] = {
      {"inside", out.string(), true},
      {"trailing slash", out.string() + "/", true},
      {"the root itself", root.string(), false},
      {"relative", "sdk-workspaces/chat/out", false},
      {"dot dot", (root / "chat" / ".." / "chat").string(), false},
      {"missing", (root / "nope").string(), false},
      {"empty", "", false},
      {"a link leading out", (root / "linked").string(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_output_dir(root, c.folder).has_value(), c.valid) << c.name;

  // A link below the root's parent is refused even when it ends inside the root.
  fs::create_symlink(root / "chat", root / "chat-link");
  // The target really lies at root/chat/out, so only the link on the way to it can cause the
  // refusal.
  EXPECT_FALSE(validate_output_dir(root, (root / "chat-link" / "out").string()));
  // The root reached through a link is refused as the root.
  fs::create_symlink(root, tmp.path() / "data" / "root-link");
  EXPECT_FALSE(validate_output_dir(tmp.path() / "data" / "root-link", out.string()));
}

TEST_F(MediaFiles, PublishesAtomicallyAndDropsUnpublished) {
  auto dir = validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  {
    auto a = AtomicWorkspaceFile::create(*dir, "png");
    auto b = AtomicWorkspaceFile::create(*dir, "png");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->first.temp_name(), b->first.temp_name());
    EXPECT_NE(a->first.final_name(), b->first.final_name());
    EXPECT_TRUE(a->first.temp_name().starts_with(".generated-"));
    // Both temporary files exist at once although nothing has been published; leaving the scope
    // destroys both values and with them the files.
    EXPECT_EQ(names_in(out).size(), 2u);
  }
  EXPECT_TRUE(names_in(out).empty()) << "dropped files leave nothing";

  auto c = AtomicWorkspaceFile::create(*dir, "mp4");
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->second.get(), "abc", 3), 3);
  // The data handle is closed before the rename, the order callers are expected to follow.
  c->second.reset();
  auto name = c->first.publish(*dir);
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with("generated-") && name->ends_with(".mp4"));
  EXPECT_EQ(names_in(out), std::vector<std::string>{*name});
  // The path is built on the folder as it was given, so it equals out joined with the name.
  EXPECT_EQ(dir->saved_path(*name), (out / *name).string());
  EXPECT_FALSE(dir->saved_path("missing.mp4"));
}

TEST_F(MediaFiles, FolderSwappedAfterValidationWritesNothing) {
  auto dir = validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  // Created before the swap, so its temporary file travels with the renamed folder to "moved".
  auto early = AtomicWorkspaceFile::create(*dir, "mp4");
  ASSERT_TRUE(early);
  fs::rename(out, root / "chat" / "moved");
  fs::create_directories(out);
  EXPECT_FALSE(dir->recheck());
  EXPECT_FALSE(AtomicWorkspaceFile::create(*dir, "mp4"));
  EXPECT_FALSE(early->first.publish(*dir));
  // Destroying the value must remove the file from "moved", where the old path no longer leads;
  // both folders are then empty.
  early.reset();
  EXPECT_TRUE(names_in(out).empty());
  EXPECT_TRUE(names_in(root / "chat" / "moved").empty());

  // The folder replaced by a link to a folder that looks the same.
  auto again = validate_output_dir(root, out.string());
  ASSERT_TRUE(again);
  fs::remove(out);
  fs::create_symlink(root / "chat" / "moved", out);
  EXPECT_FALSE(again->recheck());
}

TEST_F(MediaFiles, WorkspaceReads) {
  auto dir = validate_output_dir(root, out.string());
  ASSERT_TRUE(dir);
  write(out / "ten.bin", "0123456789");
  write(tmp.path() / "secret.png", "secret");
  fs::create_symlink(tmp.path() / "secret.png", out / "picture.png");
  // Each name is refused without the size flag: empty, dot names, both kinds of separator, 256
  // characters, a link to a file outside, and a missing file.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string(256, 'a'), "picture.png", "missing"}) {
    auto r = open_workspace_file(*dir, name, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_FALSE(r.error().too_large) << name;
  }
  // The limit is inclusive: ten bytes open under a limit of 10 and are too large under 9.
  auto exact = open_workspace_file(*dir, "ten.bin", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(read_workspace_file(std::move(exact->first), exact->second, 10).value(), "0123456789");
  auto over = open_workspace_file(*dir, "ten.bin", 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().too_large);
  auto grown = open_workspace_file(*dir, "ten.bin", 10);
  ASSERT_TRUE(grown);
  // The file grows to 11 bytes after it was opened with size 10, so the read has to enforce the
  // limit itself and not rely on the earlier size.
  write(out / "ten.bin", "0123456789A");
  auto read = read_workspace_file(std::move(grown->first), grown->second, 10);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().too_large);

  // Having no name is a success without a value, and a null check accepts whatever bytes are read.
  EXPECT_EQ(load_optional_workspace_file(*dir, std::nullopt, 10, nullptr).value(), std::nullopt);
  write(out / "hi.txt", "hi");
  EXPECT_EQ(load_optional_workspace_file(*dir, "hi.txt", 10, nullptr).value(), "aGk=");
  auto refused = load_optional_workspace_file(*dir, "hi.txt", 10, is_workspace_image);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().too_large);
}

TEST(MediaPictureCheck, Table) {
  std::string jpeg(64, '\0');
  jpeg[0] = '\xFF', jpeg[1] = '\xD8', jpeg[2] = '\xFF', jpeg[62] = '\xFF', jpeg[63] = '\xD9';
  // Dropping one byte and restoring the three leading ones gives 63 bytes that still end in FF D9,
  // so only the length differs from the valid picture.
  std::string short_jpeg = jpeg.substr(1);
  short_jpeg[0] = '\xFF', short_jpeg[1] = '\xD8', short_jpeg[2] = '\xFF';
  auto webp = [](std::uint32_t declared, std::size_t size) {
    std::string b(size, '\0');
    b.replace(0, 4, "RIFF");
    b.replace(8, 4, "WEBP");
    // The declared size is little-endian and leaves out the first eight bytes: 12 + 8 fits in 20
    // bytes, 13 + 8 = 21 does not.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
    return b;
  };
  EXPECT_TRUE(is_workspace_image(jpeg));
  EXPECT_FALSE(is_workspace_image(short_jpeg));
  EXPECT_TRUE(is_workspace_image(webp(12, 20)));
  EXPECT_FALSE(is_workspace_image(webp(13, 20)));
  EXPECT_TRUE(is_workspace_image(std::string("\x89PNG\r\n\x1a\n", 8)));
  EXPECT_FALSE(is_workspace_image("GIF89a................................................................"));
}

}  // namespace
}  // namespace app_lib::core::server::media_route
