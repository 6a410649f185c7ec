#include "vorn-io/src/dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/test_hooks.h"

namespace vorn_io::dir {
namespace {

namespace fs = std::filesystem;
using vorn_base::io_error::ErrorKind;
using vorn_base::testing::run_async;
using vorn_io::testing::FaultHooks;

void write_small_file(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

DirStream open(const fs::path& d) {
  auto stream = run_async(driver::IoDriver::global().read_dir(d));
  EXPECT_TRUE(stream.has_value());
  return std::move(*stream);
}

// Chunks after one entry taken alone: the rest of the first chunk, then
// whole chunks, then nothing; no entry twice, none left out.
TEST(DirStreamChunks, FollowAnEntryTakenAloneAndEndOnce) {
  test_support::TempDir tmp;
  for (int i = 0; i < 600; ++i) write_small_file(tmp.path() / ("f" + std::to_string(i)));
  DirStream stream = open(tmp.path());
  std::set<std::string> names;
  auto first = run_async(stream.next());
  ASSERT_TRUE(first && first->has_value());
  names.insert((*first)->name);
  std::vector<size_t> sizes;
  for (;;) {
    std::vector<EntryResult> chunk = run_async(stream.next_chunk());
    if (chunk.empty()) break;
    sizes.push_back(chunk.size());
    for (const EntryResult& e : chunk) {
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE(names.insert(e->name).second) << e->name;
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{kChunkEntries - 1, kChunkEntries, 600 - 2 * kChunkEntries}));
  EXPECT_EQ(names.size(), 600u);
  EXPECT_TRUE(run_async(stream.next_chunk()).empty());
  EXPECT_FALSE(run_async(stream.next()).has_value());
}

// The status read goes through the hooks; what it could not read stays with
// its entry, a name of any bytes as listed.
TEST(DirStreamChunks, KeepTheStatusErrorOfEachEntryAndItsBytes) {
  test_support::TempDir tmp;
  write_small_file(tmp.path() / "kept");
  write_small_file(tmp.path() / "gone");
  write_small_file(tmp.path() / "locked");
  write_small_file(tmp.path() / "odd\xff\x01name");
  FaultHooks hooks;
  std::set<std::string> asked;
  hooks.fstatat = [&](int d, const char* name, struct ::stat* st, int flags) {
    asked.insert(name);
    if (std::strcmp(name, "gone") == 0 || std::strcmp(name, "locked") == 0) {
      errno = std::strcmp(name, "gone") == 0 ? ENOENT : EACCES;
      return -1;
    }
    return FaultHooks::real().fstatat(d, name, st, flags);
  };
  DirStream stream = open(tmp.path());
  std::vector<EntryResult> chunk = run_async(stream.next_chunk());
  EXPECT_TRUE(run_async(stream.next_chunk()).empty());
  std::set<std::string> listed;
  for (const EntryResult& e : chunk) {
    ASSERT_TRUE(e.has_value());
    listed.insert(e->name);
    if (e->name == "gone" || e->name == "locked") {
      ASSERT_TRUE(e->stat_error.has_value()) << e->name;
      EXPECT_EQ(e->stat_error->kind(), e->name == "gone" ? ErrorKind::NotFound : ErrorKind::PermissionDenied);
      EXPECT_FALSE(e->stat.has_value());
    } else {
      EXPECT_FALSE(e->stat_error.has_value()) << e->name;
      EXPECT_TRUE(e->stat.has_value()) << e->name;
    }
  }
  const std::set<std::string> all{"kept", "gone", "locked", "odd\xff\x01name"};
  EXPECT_EQ(listed, all);
  EXPECT_EQ(asked, all);
}

// One job for several directories: a listing per path in the paths' order,
// each as a read of its own gives it, a directory that cannot be opened
// failing alone, and one past a chunk still open for the rest.
TEST(StartReading, ListsEachPathInOrderAndFailsOnlyTheUnopenable) {
  test_support::TempDir tmp;
  for (const char* d : {"a", "b", "big"}) fs::create_directory(tmp.path() / d);
  write_small_file(tmp.path() / "a" / "one");
  write_small_file(tmp.path() / "b" / "two");
  write_small_file(tmp.path() / "b" / "three");
  for (int i = 0; i < 300; ++i) write_small_file(tmp.path() / "big" / ("f" + std::to_string(i)));
  auto waiting = start_reading({tmp.path() / "b", tmp.path() / "missing", tmp.path() / "a", tmp.path() / "big"});
  std::vector<Opened> opened = run_async(std::move(waiting).wait());
  ASSERT_EQ(opened.size(), 4u);
  ASSERT_FALSE(opened[1].has_value());
  EXPECT_EQ(opened[1].error().kind(), ErrorKind::NotFound);
  const auto names = [](DirStream& stream) {
    std::set<std::string> out;
    for (;;) {
      std::vector<EntryResult> chunk = run_async(stream.next_chunk());
      if (chunk.empty()) return out;
      for (const EntryResult& e : chunk) out.insert(e.has_value() ? e->name : "<error>");
    }
  };
  ASSERT_TRUE(opened[0].has_value());
  EXPECT_EQ(names(*opened[0]), (std::set<std::string>{"two", "three"}));
  ASSERT_TRUE(opened[2].has_value());
  EXPECT_EQ(names(*opened[2]), (std::set<std::string>{"one"}));
  ASSERT_TRUE(opened[3].has_value());
  EXPECT_EQ(names(*opened[3]).size(), 300u);
}

}  // namespace
}  // namespace vorn_io::dir
