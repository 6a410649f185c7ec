/*
 * Runs the readers and set_aside_corrupt against real files, links and FIFOs, in temporary folders
 * that are removed afterwards. Failures are compared by their exact code or message, so a read
 * that fails for another reason does not pass. The permission test reads as another account when
 * the process can switch to one.
 */
#include "platform/facts/small_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "tests/support/other_user.h"

namespace platform::facts {
namespace {

namespace fs = std::filesystem;

struct SmallFileFolder {
  fs::path path;
  SmallFileFolder() {
    std::string templ = (fs::temp_directory_path() / "small-file-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and
    // creates the folder with mode 0700.
    path = ::mkdtemp(templ.data());
  }
  ~SmallFileFolder() { fs::remove_all(path); }
};

// make receives a name nothing holds yet, in an empty folder, so the missing case has nothing to
// do.
struct BadFile {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::errc expected;
};

TEST(SmallFile, EveryBadFileIsAnErrorValue) {
  const BadFile cases[] = {
      {"missing", [](const fs::path&) {}, std::errc::no_such_file_or_directory},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, std::errc::is_a_directory},
      {"link loop",
       [](const fs::path& p) {
         // Both targets are relative to the folder: state.json leads to state.json.other and that
         // one back, so following them never ends.
         fs::create_symlink(p.filename().string() + ".other", p);
         fs::create_symlink(p.filename(), p.string() + ".other");
       },
       std::errc::too_many_symbolic_link_levels},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::errc::not_supported},
      {"one byte over the cap", [](const fs::path& p) { std::ofstream(p) << std::string(17, 'x'); },
       std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallFileFolder dir;
    const fs::path file = dir.path / "state.json";
    c.make(file);
    // Only the 17-byte case gets as far as this cap; the others already fail in the open.
    auto read = read_small_file(file, 16);
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error(), std::make_error_code(c.expected)) << read.error().message();
  }
}

TEST(SmallFile, ReadsUpToTheCapAndFilesWithoutASize) {
  SmallFileFolder dir;
  const fs::path file = dir.path / "state.json";
  std::ofstream(file, std::ios::binary) << std::string("ab\0c", 4);
  // The file is exactly as long as the cap, which is still allowed, and the zero byte must not end
  // the text early.
  EXPECT_EQ(read_small_file(file, 4), std::string("ab\0c", 4));
  std::ofstream(file, std::ios::trunc).close();
  EXPECT_EQ(read_small_file(file, 4), std::string());
  // /proc reports a size of 0 for a file that has bytes.
  auto cmdline = read_small_file("/proc/self/cmdline", 1 << 20);
  ASSERT_TRUE(cmdline) << cmdline.error().message();
  EXPECT_FALSE(cmdline->empty());
  // The reported size of 0 passes the first size check; the second byte read is what exceeds the
  // cap.
  EXPECT_EQ(read_small_file("/proc/self/cmdline", 1).error(), std::make_error_code(std::errc::file_too_large));
}

TEST(SmallFile, AnUnreadableFileIsAnError) {
  SmallFileFolder dir;
  const fs::path file = dir.path / "state.json";
  std::ofstream(file) << "{}";
  ::chmod(file.c_str(), 0);
  // Success and failure both become text, so a read that wrongly succeeds shows its bytes in the
  // failed comparison.
  auto read = [&] {
    auto r = read_small_file(file, 16);
    return r ? "read: " + *r : r.error().message();
  };
  // Root reads past the mode: the read runs as an account the mode stops.
  std::optional<std::string> seen;
  if (test_support::can_switch_user()) {
    // An account shut out of the 0700 folder would be refused there, and the file's own mode would
    // go untested.
    ASSERT_TRUE(test_support::give_to_other_user(dir.path));
    seen = test_support::run_as_other_user(read);
  } else {
    seen = read();
  }
  EXPECT_EQ(seen, std::make_error_code(std::errc::permission_denied).message());
}

TEST(SmallFile, SetAsideKeepsTheBytesUnderANewNameEachTime) {
  SmallFileFolder dir;
  const fs::path file = dir.path / "mcp_config.json";
  std::ofstream(file) << "first";
  auto first = set_aside_corrupt(file);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(first->filename().string().starts_with("mcp_config.json.corrupt.")) << *first;
  EXPECT_EQ(read_small_file(*first, 16), "first");

  std::ofstream(file) << "second";
  // Within the same second the plain name is taken and this one gets ".1"; in a later second the
  // number differs. The names are distinct either way.
  auto second = set_aside_corrupt(file);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  // Read again because a rename onto a taken name would have replaced these bytes.
  EXPECT_EQ(read_small_file(*first, 16), "first");
  EXPECT_EQ(read_small_file(*second, 16), "second");

  EXPECT_FALSE(set_aside_corrupt(dir.path / "absent"));
}

}  // namespace
}  // namespace platform::facts
