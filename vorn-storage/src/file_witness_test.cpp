#include "vorn-storage/src/file_witness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/change_time.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"

namespace vorn_storage::file_witness {
namespace {

using vorn_base::types::Address;
using vorn_base::types::Hash;

Address content_named(unsigned char byte) {
  Address address{};
  const std::vector<uint8_t> bytes(32, byte);
  address.hash = Hash::from_bytes(bytes);
  return address;
}

bool after(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void wait_past_change_time(int fd) {
  ASSERT_TRUE(test_support::clock_passed_change_time(fd)) << "the clock did not pass the file's change time";
}

// The file system of the test's folder answered as ext4, whatever it is:
// the records are kept only where the kernel keeps change times, and the
// times themselves stay the real ones.
void as_local(vorn_io::testing::FaultHooks& hooks) {
  hooks.fstatfs = [](int fd, struct ::statfs* st) {
    const int rc = vorn_io::testing::FaultHooks::real().fstatfs(fd, st);
    if (rc == 0) st->f_type = 0xEF53;
    return rc;
  };
}

struct OpenFile {
  test_support::TempDir dir;
  std::filesystem::path path = dir / "scene.blend";
  int fd = -1;
  OpenFile() {
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 's');
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~OpenFile() { ::close(fd); }
};

// The file read whole now, once the clock has passed its change time.
void record_read(int fd, const Address& content) {
  wait_past_change_time(fd);
  const timespec clock = file_clock();
  struct ::stat before {};
  ASSERT_EQ(vorn_io::psync::sys().fstat(fd, &before), 0);
  record(fd, content, before, clock);
}

// The record is the file's own only when nothing can have changed the file
// unseen: what a record that is not kept looks like is a file that is hashed
// again, so each row asks whether the record then holds.
TEST(FileWitness, OnlyAFileSeenWholeAndPastItsTickIsRecorded) {
  struct Case {
    const char* name;
    bool changed_while;  // another status than the one the read began with
    bool same_tick;      // last changed in the tick the clock was read in
    bool holds;
  };
  const Case cases[] = {
      {"read whole after the tick it last changed in", false, false, true},
      {"changed while it was read", true, false, false},
      {"changed within the tick the read began in", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile file;
    ASSERT_GE(file.fd, 0);
    wait_past_change_time(file.fd);
    timespec clock = file_clock();
    struct ::stat before {};
    ASSERT_EQ(::fstat(file.fd, &before), 0);
    if (c.changed_while) before.st_mtim.tv_nsec = (before.st_mtim.tv_nsec + 1) % 1'000'000'000;
    // A change stamped at the clock's own tick: one more within it would
    // show the same times.
    if (c.same_tick) clock = before.st_ctim;
    vorn_io::testing::FaultHooks hooks;
    as_local(hooks);
    record(file.fd, content_named(1), before, clock);
    EXPECT_EQ(holds(file.fd, content_named(1)), c.holds);
    EXPECT_FALSE(holds(file.fd, content_named(2))) << "another content is never the file's";
  }
}

// A record that was kept stops holding as soon as the file moves in any way
// the kernel stamps, and a new record replaces the old one; also where the
// inode keeps whole seconds, where a record is kept only a second after the
// change, so that the next change falls in a later second.
TEST(FileWitness, AKeptRecordStopsHoldingWhenTheFileMoves) {
  for (const bool whole_seconds : {false, true}) {
    SCOPED_TRACE(whole_seconds ? "whole-second times" : "sub-second times");
    OpenFile file;
    ASSERT_GE(file.fd, 0);
    vorn_io::testing::FaultHooks hooks;
    as_local(hooks);
    if (whole_seconds) vorn_io::testing::answer_whole_seconds(hooks);
    record_read(file.fd, content_named(1));
    ASSERT_TRUE(holds(file.fd, content_named(1)));
    struct ::stat before {};
    ASSERT_EQ(vorn_io::psync::sys().fstat(file.fd, &before), 0);
    // The times put back as they were: only the change time moves.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), times, 0), 0);
    struct ::stat now {};
    ASSERT_EQ(vorn_io::psync::sys().fstat(file.fd, &now), 0);
    ASSERT_TRUE(after(now.st_ctim, before.st_ctim));
    EXPECT_FALSE(holds(file.fd, content_named(1)));
    record_read(file.fd, content_named(2));
    EXPECT_TRUE(holds(file.fd, content_named(2)));
    EXPECT_FALSE(holds(file.fd, content_named(1)));
  }
}

// Where the inode keeps whole seconds (ext4 made with 128-byte inodes), a
// file rewritten within the second keeps its change time: a record is kept
// only when the clock was past the whole second after the change time,
// whatever the clock's own tick. The times are answered in whole seconds to
// the library and to the test alike.
TEST(FileWitness, OnWholeSecondTimesOnlyAChangeTimeASecondOldIsTrusted) {
  struct Case {
    const char* name;
    long clock_after_change_ns;
    bool holds;
  };
  const Case cases[] = {
      {"within the second it changed in", 900'000'000, false},
      {"at the next whole second", 1'000'000'000, false},
      {"past the next whole second", 1'500'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile file;
    ASSERT_GE(file.fd, 0);
    vorn_io::testing::FaultHooks hooks;
    as_local(hooks);
    hooks.fstat = [](int fd, struct ::stat* st) {
      const int rc = vorn_io::testing::FaultHooks::real().fstat(fd, st);
      if (rc == 0) st->st_atim.tv_nsec = st->st_mtim.tv_nsec = st->st_ctim.tv_nsec = 0;
      return rc;
    };
    struct ::stat before {};
    ASSERT_EQ(vorn_io::psync::sys().fstat(file.fd, &before), 0);
    ASSERT_EQ(before.st_ctim.tv_nsec, 0);
    const long long at = static_cast<long long>(before.st_ctim.tv_sec) * 1'000'000'000 + c.clock_after_change_ns;
    const timespec clock{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    record(file.fd, content_named(1), before, clock);
    EXPECT_EQ(holds(file.fd, content_named(1)), c.holds);
  }
}

// Where the kernel keeps no change time (FAT here), nothing is recorded.
TEST(FileWitness, NothingIsRecordedWhereTheKernelKeepsNoChangeTime) {
  OpenFile file;
  ASSERT_GE(file.fd, 0);
  vorn_io::testing::FaultHooks hooks;
  hooks.fstatfs = [](int fd, struct ::statfs* st) {
    const int rc = vorn_io::testing::FaultHooks::real().fstatfs(fd, st);
    if (rc == 0) st->f_type = 0x4d44;
    return rc;
  };
  record_read(file.fd, content_named(1));
  EXPECT_FALSE(holds(file.fd, content_named(1)));
}

}  // namespace
}  // namespace vorn_storage::file_witness
