/*
 * Keeps a process-wide table from device and inode to the size, times and content last seen in a
 * file. `record` fills it after a whole read and `holds` compares a fresh status with it; both do
 * their system calls before taking the one lock, so slow I/O does not block other users of the
 * table.
 */
#include "vorn-storage/src/file_witness.h"

#include <time.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "vorn-io/src/psync.h"

namespace vorn_storage::file_witness {

namespace {

using vorn_base::types::Address;

// A process restores and captures a few scenes at a time; more records than
// this only keep files the store has long stopped reading from.
constexpr std::size_t kMaxRecords = 256;

struct Record {
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  Address content;
  std::uint64_t recorded = 0;  // the order of recording, oldest dropped first
};

using Key = std::pair<dev_t, ino_t>;

struct Records {
  std::mutex lock;
  std::map<Key, Record> by_file;
  std::uint64_t next = 0;
};

Records& records() {
  static Records* all = new Records();  // never destroyed: I/O threads may record at exit
  return *all;
}

bool same_time(const timespec& a, const timespec& b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_status(const struct ::stat& a, const struct ::stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

bool status_of(int fd, struct ::stat& status) noexcept {
  return vorn_io::psync::sys().fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

timespec file_clock() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return timespec{};
  return now;
}

void record(int fd, const Address& content, const struct ::stat& before, const timespec& clock) noexcept {
  struct ::stat status {};
  if (vorn_io::psync::sys().fstat(fd, &status) != 0) return;
  Records& all = records();
  // The status must match the one taken before the read, or the content hashed may mix old and new
  // bytes.
  const bool trusted = S_ISREG(status.st_mode) && same_status(before, status) &&
                       vorn_io::psync::change_time_settled(status, clock) && vorn_io::psync::keeps_change_time(fd);
  std::lock_guard held(all.lock);
  const Key key{status.st_dev, status.st_ino};
  // The old entry goes even when the new read is not trusted, since it may describe content the
  // file no longer has. Erasing first also means that recording a known file again never pushes
  // out another one.
  all.by_file.erase(key);
  if (!trusted) return;
  if (all.by_file.size() >= kMaxRecords) {
    auto oldest = all.by_file.begin();
    // A linear scan for the smallest sequence number, cheap at 256 entries.
    for (auto it = all.by_file.begin(); it != all.by_file.end(); ++it)
      if (it->second.recorded < oldest->second.recorded) oldest = it;
    all.by_file.erase(oldest);
  }
  all.by_file.emplace(key, Record{status.st_size, status.st_mtim, status.st_ctim, content, all.next++});
}

bool holds(int fd, const Address& content) noexcept {
  struct ::stat status {};
  if (!status_of(fd, status) || !vorn_io::psync::keeps_change_time(fd)) return false;
  Records& all = records();
  std::lock_guard held(all.lock);
  const auto found = all.by_file.find(Key{status.st_dev, status.st_ino});
  if (found == all.by_file.end()) return false;
  const Record& known = found->second;
  // The content is compared as well: an unchanged file still fails for any other address.
  return known.content == content && known.size == status.st_size && same_time(known.modified, status.st_mtim) &&
         same_time(known.changed, status.st_ctim);
}

}  // namespace vorn_storage::file_witness
