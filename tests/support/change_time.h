#pragma once
// For tests of what the store trusts of a file it read whole: it keeps a
// record of the file only once the clock the kernel stamps files with has
// passed the file's change time by more than the times' granularity (the
// clock's tick, or a whole second where the inode keeps no sub-second
// times), so a case that needs the record waits for that, whatever tick its
// own writes fell in. The status is read as the store reads it, through the
// system-call table a test may answer whole-second times from.
//
//   ASSERT_TRUE(test_support::clock_passed_change_time(scene));
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "tests/support/eventually.h"
#include "vorn-io/src/psync.h"

namespace test_support {

// Waits until the coarse clock has passed `changed`; false if it stays behind.
inline bool clock_passed(const timespec& changed) {
  return eventually([&] {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    return now.tv_sec > changed.tv_sec || (now.tv_sec == changed.tv_sec && now.tv_nsec > changed.tv_nsec);
  });
}

// Waits until the coarse clock has passed the change time `status` shows by
// more than its granularity; false if it stays behind.
inline bool clock_settled(const struct ::stat& status) {
  return eventually([&] {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    return vorn_io::psync::change_time_settled(status, now);
  });
}

// The same for the change time of the open file `fd`, or of the file at `p`;
// false also when its status cannot be read.
inline bool clock_passed_change_time(int fd) {
  struct ::stat st {};
  return vorn_io::psync::sys().fstat(fd, &st) == 0 && clock_settled(st);
}
inline bool clock_passed_change_time(const std::filesystem::path& p) {
  struct ::stat st {};
  return vorn_io::psync::sys().stat(p.c_str(), &st) == 0 && clock_settled(st);
}

}  // namespace test_support
