/*
 * Builds small archives in memory, extracts them into a temporary folder and checks the result
 * text and what is on disk. The helpers zip() and tar() build the bytes and pass them to run(),
 * which stores them in a file and calls the extractor on its descriptor. A sibling folder of the
 * output serves as the place that writes must not reach. Calls within one test share the output
 * folder, so a later one meets the files of an earlier one.
 */
#include "src/core/filesystem/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>

#include "src/core/filesystem/zip_builder_test_util.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::filesystem::archive {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_util::build_zip;
using test_util::ZipMember;
using test_util::ZipMethod;

// A missing file reads as an empty string, so comparing with non-empty content also proves that
// the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TarMember {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link;  // symlink target, or hard link target when `hard`
  bool hard = false;
};

std::string build_tar_gz(const std::vector<TarMember>& members) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // The finished archive has to fit in these 16 MiB; `used` receives the bytes written so far.
  std::vector<char> buffer(16 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    if (m.hard) {
      archive_entry_set_hardlink(e, m.link.c_str());
    } else if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.link.c_str());
    }
    // The header announces how many data bytes follow, so the size is nonzero under the same
    // condition that writes data below. Links and folders carry none.
    archive_entry_set_size(e, m.type == AE_IFREG && !m.hard ? static_cast<la_int64_t>(m.data.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG && !m.hard) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and of the gzip stream, so `used` is final only after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

class Extract : public testing::Test {
 protected:
  Extract() {
    fs::create_directories(out);
    fs::create_directories(outside);
  }
  std::expected<void, std::string> zip(const std::vector<ZipMember>& members, const Limits& limits = {}) {
    return run(build_zip(members), limits, &extract_zip);
  }
  std::expected<void, std::string> tar(const std::vector<TarMember>& members, const Limits& limits = {}) {
    return run(build_tar_gz(members), limits, &extract_tar_gz);
  }
  std::expected<void, std::string> run(const std::string& bytes, const Limits& limits,
                                       std::expected<void, std::string> (*extract)(int, const fs::path&,
                                                                                   const Limits&)) {
    const fs::path file = tmp / "archive.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes
    // before the file is opened for reading.
    std::ofstream(file, std::ios::binary) << bytes;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = extract(fd, out, limits);
    ::close(fd);
    return r;
  }
  // Declared before the two paths because members are initialised in this order and both are built
  // from it.
  TempDir tmp;
  const fs::path out = tmp / "out";
  const fs::path outside = tmp / "outside";
};

TEST_F(Extract, ZipMethodsFoldersAndNames) {
  // At 300,000 bytes these members stay below the 1 MiB ratio floor. The added "b" and "z" make
  // the contents differ, so a mix-up between members would show.
  const std::string big(300'000, 'x');
  auto r = zip({{"stored.txt", "plain"},
                {"deflate.txt", big, ZipMethod::deflate},
                {"bzip2.txt", big + "b", ZipMethod::bzip2},
                {"zstd.txt", big + "z", ZipMethod::zstd},
                {"dir/", "", ZipMethod::stored, 040755},
                {"deep/er/file.txt", "deep"},
                {"a/../b.txt", "b"},
                {"./c//d.txt", "d"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(out / "stored.txt"), "plain");
  EXPECT_EQ(read(out / "deflate.txt"), big);
  EXPECT_EQ(read(out / "bzip2.txt"), big + "b");
  EXPECT_EQ(read(out / "zstd.txt"), big + "z");
  EXPECT_TRUE(fs::is_directory(out / "dir"));
  EXPECT_EQ(read(out / "deep/er/file.txt"), "deep");
  EXPECT_EQ(read(out / "b.txt"), "b");
  EXPECT_EQ(read(out / "c/d.txt"), "d");
}

// The zip reader stops at the first refused name: the entry before it stays on disk and the one
// after it is never reached. The third name starts inside the folder and climbs out at its second
// "..".
TEST_F(Extract, RefusedNamesStopAndEarlierEntriesStay) {
  for (const char* bad : {"../evil.txt", "/abs.txt", "a/../../evil.txt"}) {
    auto r = zip({{"ok.txt", "ok"}, {bad, "evil"}, {"after.txt", "after"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kInvalidZipEntryPath) << bad;
    EXPECT_EQ(read(out / "ok.txt"), "ok");
    EXPECT_FALSE(fs::exists(out / "after.txt"));
    // One level above the output folder is where "../evil.txt" would land.
    EXPECT_FALSE(fs::exists(tmp / "evil.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
  }
}

// Mode 0106755 is a regular file (0100000) with both set-id bits (06000) and 0755, of which the
// last part remains. Mode 0120777 marks a symbolic link, which becomes a regular file holding the
// target text.
TEST_F(Extract, PermissionBitsAreMaskedAndLinksAreNotMade) {
  auto r =
      zip({{"tool", "#!/bin/sh\n", ZipMethod::stored, 0106755}, {"link", "/etc/passwd", ZipMethod::stored, 0120777}});
  ASSERT_TRUE(r) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat((out / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // symlink_status looks at the name itself; status would follow a link and could report the file
  // behind it.
  EXPECT_EQ(fs::symlink_status(out / "link").type(), fs::file_type::regular);
  EXPECT_EQ(read(out / "link"), "/etc/passwd");
}

TEST_F(Extract, PlantedLinkInTheOutputFolderIsNotFollowed) {
  std::ofstream(outside / "target.txt") << "untouched";
  fs::create_symlink(outside, out / "dirlink");
  fs::create_symlink(outside / "target.txt", out / "filelink");
  // The first two names meet the link as a folder on the way, once with an existing file behind it
  // and once with a new one. The third meets it as the file to open.
  for (const char* name : {"dirlink/target.txt", "dirlink/new.txt", "filelink"}) {
    auto r = zip({{name, "overwritten"}});
    EXPECT_FALSE(r) << name;
  }
  EXPECT_EQ(read(outside / "target.txt"), "untouched");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

// Another program's FIFO at an entry's name, with no reader or with one
// waiting for the bytes: the extraction neither waits on it nor feeds it. A
// zip entry is refused there; the tar reader puts a file of its own in the
// FIFO's place.
TEST_F(Extract, AFifoAtAnEntrysNameIsNeitherWaitedOnNorFed) {
  const struct {
    const char* name;
    bool tar;
    bool reader;
  } cases[] = {
      {"zip, nobody reads the FIFO", false, false},
      {"zip, another program reads the FIFO", false, true},
      {"tar, nobody reads the FIFO", true, false},
      {"tar, another program reads the FIFO", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = out / "entry.txt";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the read end without waiting succeeds even though no writer exists yet.
    const int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    auto r = c.tar ? tar({{"entry.txt", "the entry's bytes"}}) : zip({{"entry.txt", "the entry's bytes"}});
    if (reader >= 0) {
      char buf[64];
      // Zero means no writer holds the FIFO and -1 that nothing is there to read; a positive count
      // would be bytes of the entry.
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the FIFO was fed";
      ::close(reader);
    }
    if (c.tar) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::regular);
      EXPECT_EQ(read(fifo), "the entry's bytes");
    } else {
      ASSERT_FALSE(r);
      // Error 95 is ENOTSUP on Linux. Both zip cases expect it, though one fails in the open and
      // the other in the file type check.
      EXPECT_EQ(r.error(), "Operation not supported (os error 95)");
      EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    }
  }
}

TEST_F(Extract, LimitsStopWithTheSettingName) {
  const std::string zeros(4 << 20, '\0');
  // 4 MiB of zeros deflate by a factor near 1,000, far over 10 but under the default 10,000. The
  // check starts once the output passes 1 MiB, so part of the file is already written when it
  // stops.
  auto bomb = zip({{"small.txt", "fine"}, {"bomb.bin", zeros, ZipMethod::deflate}}, Limits{.max_ratio = 10});
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().find(kMaxRatioSetting), std::string::npos) << bomb.error();
  EXPECT_EQ(read(out / "small.txt"), "fine");
  EXPECT_LE(fs::file_size(out / "bomb.bin"), 2u << 20);

  // The same member passes under the default ratio.
  ASSERT_TRUE(zip({{"bomb.bin", zeros, ZipMethod::deflate}}));

  // The third header takes the count to 3, over the limit of 2, before its file is created.
  auto entries = zip({{"1", "a"}, {"2", "b"}, {"3", "c"}}, Limits{.max_entries = 2});
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().find(kMaxEntriesSetting), std::string::npos) << entries.error();
  EXPECT_TRUE(fs::exists(out / "2"));
  EXPECT_FALSE(fs::exists(out / "3"));

  // One byte over the limit is enough: 1,000 against 999.
  auto bytes = zip({{"x", std::string(1000, 'x')}}, Limits{.max_total_bytes = 999});
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find(kMaxBytesSetting), std::string::npos) << bytes.error();

  auto tar_bomb = tar({{"bomb.bin", zeros}}, Limits{.max_ratio = 10});
  ASSERT_FALSE(tar_bomb);
  EXPECT_NE(tar_bomb.error().find(kMaxRatioSetting), std::string::npos) << tar_bomb.error();
}

TEST_F(Extract, DamagedZipAnswersTheReaderText) {
  std::string bytes = build_zip({{"a.txt", std::string(100, 'a')}});
  // A zip local header takes 30 bytes and the name 5 more, so with no extra field the data starts
  // at 35. Flipping bits keeps the length and the structure intact, and only the checksum can
  // notice.
  bytes[40] ^= 0x55;  // inside the stored data: the CRC no longer matches
  auto r = run(bytes, {}, &extract_zip);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("CRC"), std::string::npos) << r.error();
  auto garbage = run("not a zip at all", {}, &extract_zip);
  ASSERT_FALSE(garbage);
}

// Unlike in a zip, a name that climbs out and a FIFO entry are skipped, and the extraction still
// succeeds. The hard link resolves only because its target is moved below the output folder like
// the entry names.
TEST_F(Extract, TarStaysInsideTheFolder) {
  std::ofstream(outside / "target.txt") << "untouched";
  auto r = tar({{"dir", "", AE_IFDIR},
                {"dir/a.txt", "a"},
                {"../escape.txt", "evil"},
                {"/abs.txt", "abs"},
                {"fifo", "", AE_IFIFO},
                {"hard", "", AE_IFREG, "dir/a.txt", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(out / "dir/a.txt"), "a");
  EXPECT_EQ(read(out / "abs.txt"), "abs");
  EXPECT_EQ(read(out / "hard"), "a");
  EXPECT_FALSE(fs::exists(tmp / "escape.txt"));
  EXPECT_FALSE(fs::exists(out / "fifo"));

  // A link made by one entry cannot carry a later entry outside.
  auto through = tar({{"ln", "", AE_IFLNK, outside.string()}, {"ln/target.txt", "overwritten"}});
  EXPECT_FALSE(through);
  // The same holds for a hard link whose target runs through the symbolic link: it would give the
  // outside file a second name in the output folder.
  auto hard = tar({{"ln2", "", AE_IFLNK, outside.string()}, {"h", "", AE_IFREG, "ln2/target.txt", true}});
  EXPECT_FALSE(hard);
  EXPECT_EQ(read(outside / "target.txt"), "untouched");
  EXPECT_FALSE(fs::exists(out / "h"));
}

}  // namespace
}  // namespace app_lib::core::filesystem::archive
