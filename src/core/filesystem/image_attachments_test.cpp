/*
 * Checks the attachment store against real files, mostly inside a temporary folder owned by the
 * Folder fixture. Names and message JSON are tested as plain values; resolving, removing, sweeping
 * and storing are tested by laying out files, folders and symbolic links and comparing the
 * answers. Expected results are often built from the canonical folder, because resolving answers
 * canonical paths while the fixture hands out paths as it built them. The test that swaps the
 * folder sets a process-wide hook and has to clear it again.
 */
#include "src/core/filesystem/image_attachments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>

#include "src/core/filesystem/image_attachments_test_hooks.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::filesystem::image_attachments {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 36 characters in groups of 8-4-4-4-12, the shape the name check asks for. The cases below vary
// it by one property at a time.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(AttachmentName, UuidStemAndImageExtension) {
  // Only the last extension is split off, so ".png.png" leaves a 40-character stem and fails. The
  // name without hyphens has the right digits but only 32 characters, and the last one fails
  // because "g" is not a hexadecimal digit.
  const std::pair<std::string, bool> cases[] = {
      {std::string(kUuid) + ".png", true},
      {std::string("/any/folder/") + kUuid + ".PNG", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.webp", true},
      {std::string(kUuid) + ".gif", true},
      {std::string(kUuid) + ".jpg", true},
      {std::string(kUuid) + ".jpeg", false},
      {"0f8fad5bd9cb469fa16570867728950e.png", false},
      {std::string(kUuid) + ".png.png", false},
      {std::string(kUuid), false},
      {"x.png", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g.png", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_attachment_name(name), expected) << name;
}

TEST(CollectImagePaths, FindsNestedStringsAndKeepsDuplicates) {
  std::string a = std::string("/d/attachments/") + kUuid + ".png";
  // The path sits once inside a nested object and once directly in the array. The member name is
  // itself a valid attachment name, so it would show up as an extra entry if names were collected.
  json message{{"content", json::array({json{{"x", json::array({a})}}, a})},
               {std::string(kUuid) + ".png", "key is not looked at"},
               {"n", 1}};
  // Two hits from the object plus one from a message that is nothing but a string give three equal
  // entries.
  EXPECT_EQ(referenced_image_attachments(std::vector<json>{message, json(a)}), (std::vector<std::string>{a, a, a}));
}

class Folder : public ::testing::Test {
 protected:
  // Creates missing parent folders and overwrites a file already there. The path returned is not
  // canonical.
  fs::path file(const fs::path& rel, const std::string& text = "img") {
    fs::path p = tmp / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  test_support::TempDir tmp;
};

TEST_F(Folder, ResolveStaysInsideTheAttachmentsFolder) {
  std::string name = std::string(kUuid) + ".png";
  std::string other = "1b4e28ba-2fa1-41d2-883f-0016d3cca427.jpg";
  fs::path inside = file(fs::path("attachments") / name);
  file(fs::path("attachments") / other);
  // A valid name one level too deep: the name alone must not be enough, the parent has to be the
  // attachments folder.
  file(fs::path("attachments/sub") / name);
  file("attachments/x.png");
  fs::path outside = file(fs::path("elsewhere") / other);
  // Both links carry valid attachment names, so only where they lead decides: the first ends
  // inside the folder and resolves to its target, the second ends outside and is refused.
  fs::create_symlink(tmp / "attachments" / other, tmp / "attachments" / "9b2e6f1a-0000-4000-8000-000000000000.png");
  fs::create_symlink(outside, tmp / "attachments" / "9b2e6f1a-0000-4000-8000-000000000001.png");

  fs::path root = fs::canonical(tmp / "attachments");
  EXPECT_EQ(attachments_root(tmp.path()), root);
  EXPECT_EQ(resolve_image_attachment(tmp.path(), inside.string()), root / name);
  EXPECT_EQ(
      resolve_image_attachment(tmp.path(), (tmp / "attachments/9b2e6f1a-0000-4000-8000-000000000000.png").string()),
      root / other);
  // "missing.png" is no attachment name either, yet it answers "unavailable" while the existing
  // "x.png" answers "not_an_attachment": a path that does not exist is reported before its name is
  // judged. The NUL is built with an explicit length, since a plain literal would end before it.
  const std::pair<std::string, std::string> refused[] = {
      {"", "not_an_attachment"},
      {"attachments/" + name, "not_an_attachment"},
      {inside.string() + std::string("\0", 1), "not_an_attachment"},
      {(tmp / "attachments/missing.png").string(), "unavailable"},
      {(tmp / "attachments/sub" / name).string(), "not_an_attachment"},
      {(tmp / "attachments/x.png").string(), "not_an_attachment"},
      {outside.string(), "not_an_attachment"},
      {(tmp / "attachments/9b2e6f1a-0000-4000-8000-000000000001.png").string(), "not_an_attachment"},
  };
  for (const auto& [ref, code] : refused) EXPECT_EQ(resolve_image_attachment(tmp.path(), ref).error(), code) << ref;

  // Three references, one refused and two equal, leave a single entry in the set.
  std::vector<std::string> refs{inside.string(), outside.string(), inside.string()};
  EXPECT_EQ(resolved_image_attachments(tmp.path(), refs), std::set<fs::path>{root / name});
}

TEST_F(Folder, LinkedAttachmentsFolderIsUnavailable) {
  file(fs::path("real") / (std::string(kUuid) + ".png"));
  // The file behind the link exists and is well named; the link in place of the folder is what
  // makes it unavailable.
  fs::create_directory_symlink(tmp / "real", tmp / "attachments");
  EXPECT_FALSE(attachments_root(tmp.path()).has_value());
  EXPECT_EQ(
      resolve_image_attachment(tmp.path(), (tmp / "attachments" / (std::string(kUuid) + ".png")).string()).error(),
      "unavailable");
}

TEST_F(Folder, RemoveResolvedOnlyRemovesRegularFilesOfTheRoot) {
  fs::path target = file(fs::path("attachments") / (std::string(kUuid) + ".png"));
  fs::path link = tmp / "attachments" / "1b4e28ba-2fa1-41d2-883f-0016d3cca427.png";
  fs::create_symlink(target, link);
  fs::path stray = file(fs::path("other") / (std::string(kUuid) + ".png"));
  fs::path root = fs::canonical(tmp / "attachments");

  // The link points at a removable file, so following it would delete the target or the link.
  EXPECT_FALSE(remove_resolved(root, link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(remove_resolved(root, stray));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(remove_resolved(root, root / target.filename()));
  EXPECT_FALSE(fs::exists(target));
  // The file is already gone, and a second removal must answer false, not fail.
  EXPECT_FALSE(remove_resolved(root, root / target.filename()));
}

TEST_F(Folder, StaleFilesAreOldAttachmentsAmongTheFirstEntries) {
  using namespace std::chrono_literals;
  // Ten fixed digits and a two-digit counter fill the last group of 12, so all twelve names are
  // valid.
  for (int i = 0; i < 12; ++i)
    file(fs::path("attachments") / (fmt::format("0f8fad5b-d9cb-469f-a165-7086772895{:02}", i) + ".png"));
  file("attachments/not-an-attachment.png");
  fs::create_directories(tmp / "attachments" / (std::string(kUuid) + ".gif"));
  fs::path root = fs::canonical(tmp / "attachments");
  // Creation times cannot be set back, so the tests move `now` instead of ageing the files.
  auto now = std::chrono::system_clock::now();
  if (stale_image_attachments(root, now + 48h, 24h).empty()) GTEST_SKIP() << "no creation times on this file system";

  // At 25 hours the files have passed the 24-hour minimum, at 23 hours they have not. The badly
  // named file and the folder with a valid name are never counted.
  EXPECT_EQ(stale_image_attachments(root, now + 25h, 24h).size(), 12u);
  EXPECT_TRUE(stale_image_attachments(root, now + 23h, 24h).empty());
  EXPECT_TRUE(stale_image_attachments(root, now - 1h, 0h).empty());  // created "in the future"
  // Only the first entries of the listing are looked at, whatever they are.
  auto capped = stale_image_attachments(root, now + 25h, 24h, 5);
  // The folder holds 14 entries, two of which never qualify. Five looked at therefore give between
  // three and five files, whatever the listing order.
  EXPECT_LE(capped.size(), 5u);
  EXPECT_GE(capped.size(), 3u);
  EXPECT_TRUE(stale_image_attachments(root, now + 25h, 24h, 0).empty());
}

// Just the first bytes of a PNG. The same bytes are stored as webp and gif below, so the content
// is not matched against the extension.
std::vector<std::uint8_t> png_bytes() { return {0x89, 'P', 'N', 'G'}; }

TEST_F(Folder, StoreWritesAFreshlyNamedFileAndResolvesBack) {
  auto first = write_image_attachment(tmp.path(), "PNG", png_bytes());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->parent_path(), tmp / "attachments");
  EXPECT_TRUE(is_attachment_name(*first));
  EXPECT_TRUE(first->extension() == ".png");
  // Index 14 is the first digit of the third group: 8 + 1 + 4 + 1 characters come before it.
  EXPECT_EQ(first->filename().native()[14], '4');  // version 4
  std::ifstream in(*first, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x89PNG");
  auto second = write_image_attachment(tmp.path(), "webp", png_bytes());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  auto resolved = resolve_image_attachment(tmp.path(), first->string());
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, fs::canonical(*first));
}

TEST_F(Folder, StoreRefusals) {
  struct Case {
    const char* name;
    std::string extension;
    std::vector<std::uint8_t> bytes;
    std::string code;
  };
  const Case cases[] = {
      {"jpeg", "jpeg", png_bytes(), "unsupported_extension"},
      {"dotted", ".png", png_bytes(), "unsupported_extension"},
      {"empty_extension", "", png_bytes(), "unsupported_extension"},
      {"empty_body", "png", {}, "empty_image"},
  };
  for (const auto& c : cases) {
    auto r = write_image_attachment(tmp.path(), c.extension, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "save_image_attachment error: " + c.code) << c.name;
  }
  // The refusals above come before the folder is created, so bad input leaves no trace on disk.
  EXPECT_FALSE(fs::exists(tmp / "attachments"));

  file("attachments", "a file");
  EXPECT_EQ(write_image_attachment(tmp.path(), "png", png_bytes()).error(),
            "save_image_attachment error: attachments_not_a_directory");
  fs::remove(tmp / "attachments");
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "attachments");
  EXPECT_EQ(write_image_attachment(tmp.path(), "png", png_bytes()).error(),
            "save_image_attachment error: attachments_not_a_directory");
  // Nothing may be written through the link into the folder it points to.
  EXPECT_TRUE(fs::is_empty(tmp / "real"));

  // A missing data folder is created with the attachments folder; one that
  // is a file cannot be.
  EXPECT_TRUE(write_image_attachment(tmp / "new" / "data", "png", png_bytes()));
  file("plain", "x");
  EXPECT_EQ(write_image_attachment(tmp / "plain", "png", png_bytes()).error(),
            "save_image_attachment error: io_NotADirectory");
}

TEST_F(Folder, FolderSwappedDuringTheWriteIsCaught) {
  // The hook is a plain function pointer, so its lambda cannot capture; the path has to have
  // static storage.
  static fs::path data;
  data = tmp.path();
  fs::create_directories(data / "attachments");
  // Runs between creating the file and writing its bytes. The old path still leads to the file
  // through the link, so only a comparison of canonical folders can notice the move.
  testing::set_after_create_hook([](const fs::path&) {
    fs::rename(data / "attachments", data / "elsewhere");
    fs::create_symlink(data / "elsewhere", data / "attachments");
  });
  auto r = write_image_attachment(data, "gif", png_bytes());
  // Cleared before the assertion, which leaves the test on failure and would otherwise keep the
  // hook set for later tests.
  testing::set_after_create_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "save_image_attachment error: attachments_moved");
  EXPECT_TRUE(fs::is_empty(data / "elsewhere"));
}

TEST(IoCode, CategoryNames) {
  // EACCES and EPERM share one name, and codes without a category of their own, such as EIO, fall
  // back to "io_Uncategorized".
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "io_NotFound"},
      {EACCES, "io_PermissionDenied"},
      {EPERM, "io_PermissionDenied"},
      {ENOSPC, "io_StorageFull"},
      {EDQUOT, "io_QuotaExceeded"},
      {ELOOP, "io_FilesystemLoop"},
      {ETXTBSY, "io_ExecutableFileBusy"},
      {EMFILE, "io_TooManyOpenFiles"},
      {EXDEV, "io_CrossesDevices"},
      {ENOTCONN, "io_NotConnected"},
      {EPROTO, "io_Uncategorized"},
      {ENOSYS, "io_Unsupported"},
      {EOPNOTSUPP, "io_Uncategorized"},
      {EIO, "io_Uncategorized"},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(io_code(std::error_code(err, std::generic_category())), code) << err;
}

}  // namespace
}  // namespace app_lib::core::filesystem::image_attachments
