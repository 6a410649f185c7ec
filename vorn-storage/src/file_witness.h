// What the store last hashed from a file, kept for the life of the process:
// the file's device, inode, size, and modification and change times to the
// nanosecond, with the content it then held. While a file shows
// all of them again it has not been written to since, so a read that takes
// leaves from it may copy them unread: a write, or putting the times back
// with utimensat, moves the change time, which no user can set.
//
// A record is kept only on a file system whose change time the kernel keeps
// (`keeps_change_time`), and only for a file the store read whole, to store
// it or to find every leaf of it in place: its status when the read began
// must show again when it ended, and its change time must be older than the
// file system's clock read just before that status by more than the times'
// granularity (`change_time_settled`: a whole second where the inode keeps
// no sub-second times).
// A file changed within that tick could be changed again in it unseen, so it
// is never trusted and its leaves are hashed, as a version-control index
// treats a racy entry. The store's own writes are not recorded: a file
// written by someone else within the tick of the store's last write would
// show the same times.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include "vorn-base/src/types.h"

namespace vorn_storage::file_witness {

// The file system's clock: the coarse one, whose ticks the kernel stamps
// files with. Read before the status a record is made from.
timespec file_clock() noexcept;

// Records that the open file holds `content`, read whole after `before`
// was taken, which was taken after `clock` (`file_clock`). Not recorded when
// the file shows another status now, or changed at or after `clock`.
// Whatever the file's record was, it is dropped first.
void record(int fd, const vorn_base::types::Address& content, const struct ::stat& before,
            const timespec& clock) noexcept;

// True when the open file is the one last recorded with `content` and shows
// every recorded time and its size again; false when there is no record, it
// cannot be read, or anything differs.
bool holds(int fd, const vorn_base::types::Address& content) noexcept;

}  // namespace vorn_storage::file_witness
