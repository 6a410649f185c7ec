// What the store last wrote into or hashed from a file, kept for the life of
// the process: the file's device, inode, size, and modification and change
// times to the nanosecond, with the content it then held. While a file shows
// all of them again it has not been written to since, so a read that takes
// leaves from it may copy them unread: a write, or putting the times back
// with utimensat, moves the change time, which no user can set.
//
// A record is kept only on a file system whose change time the kernel keeps
// (`keeps_change_time`), and only when that change time is older than the
// moment of recording: a file changed again within the same tick of the
// file system's clock would show the same times, so one recorded within its
// own tick is never trusted and its leaves are hashed, as a version-control
// index treats a racy entry.
#pragma once

#include <sys/stat.h>

#include "vorn-base/src/types.h"

namespace vorn_storage::file_witness {

// Records that the open file holds `content` now. `before`, for a file the
// store has just read whole, is its status when the read began: a file that
// changed while it was read is not recorded. Whatever the file's record was,
// it is dropped first.
void record(int fd, const vorn_base::types::Address& content, const struct ::stat* before = nullptr) noexcept;

// True when the open file is the one last recorded with `content` and shows
// every recorded time and its size again; false when there is no record, it
// cannot be read, or anything differs.
bool holds(int fd, const vorn_base::types::Address& content) noexcept;

}  // namespace vorn_storage::file_witness
