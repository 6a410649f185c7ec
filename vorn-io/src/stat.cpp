/*
 * Reduces the platform's status record to the driver's Stat, leaving the modification time empty
 * when its nanoseconds are out of range.
 */
#include "vorn-io/src/stat.h"

namespace vorn_io::stat {

Stat Stat::from(const struct ::stat& st) noexcept {
  Stat s;
  if (S_ISDIR(st.st_mode)) {
    s.kind = FileKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    s.kind = FileKind::File;
  } else {
    // Sockets, pipes, devices and symlinks that were not followed.
    s.kind = FileKind::Other;
  }
  s.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    s.modified = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  }
  s.mode = static_cast<uint32_t>(st.st_mode);
  return s;
}

}  // namespace vorn_io::stat
