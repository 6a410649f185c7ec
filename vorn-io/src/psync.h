// The positional-I/O backend: the blocking bodies of every driver operation,
// built on pread/pwrite/preadv/pwritev so nothing depends on a descriptor's
// offset. These run on syscall-pool threads only; the calls made on a
// runtime thread are `read_cached_at`, `open_cached` and `status_cached`,
// which never wait for the disk, and `list_names_cached`, which waits at
// most for one small directory's blocks of a local disk.
//
// Every system call goes through the `Syscalls` table, which tests replace
// to inject failures (EINTR, short transfers, a failed rename or sync).
#pragma once

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/src/io_error.h"
#include "vorn-io/src/buffer.h"
#include "vorn-io/src/file.h"
#include "vorn-io/src/stat.h"

namespace vorn_io::psync {

using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;

struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct ::stat* st);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  ssize_t (*preadv)(int fd, const iovec* iov, int count, off_t offset);
  ssize_t (*pwritev)(int fd, const iovec* iov, int count, off_t offset);
  // Only ever with RWF_NOWAIT: a read on the caller's thread that may not wait for the disk.
  ssize_t (*preadv2)(int fd, const iovec* iov, int count, off_t offset, int flags);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // Status reads: following links, not following, and relative to a directory.
  int (*stat)(const char* path, struct ::stat* st);
  int (*lstat)(const char* path, struct ::stat* st);
  int (*fstatat)(int dirfd, const char* name, struct ::stat* st, int flags);
  // Only ever with RESOLVE_CACHED: a path lookup on the caller's thread that
  // may not wait for the disk.
  int (*openat2)(int dirfd, const char* path, const struct ::open_how* how, size_t size);
  // fcntl(F_SETFL): the status flags of an open descriptor.
  int (*set_status_flags)(int fd, int flags);
  // The next records of an open directory's listing; 0 at its end.
  ssize_t (*getdents64)(int fd, void* buffer, size_t length);
  // The file system an open descriptor lives on.
  int (*fstatfs)(int fd, struct ::statfs* st);
  // sync_file_range(2); only ever with SYNC_FILE_RANGE_WRITE, which starts
  // write-back and waits for none of it.
  int (*sync_file_range)(int fd, off_t offset, off_t length, unsigned int flags);
  // fallocate(2); only ever with mode 0 inside the file's length.
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  // copy_file_range(2) between two open files, with flags 0.
  ssize_t (*copy_file_range)(int from, off_t* from_offset, int to, off_t* to_offset, size_t length, unsigned int flags);
  // Names changed relative to open folders: renameat2(2) (flags 0,
  // RENAME_NOREPLACE or RENAME_EXCHANGE), linkat(2) and unlinkat(2).
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*unlinkat)(int dir, const char* name, int flags);
};

// The table in use.
const Syscalls& sys() noexcept;
// The operating system's calls.
const Syscalls& real_syscalls() noexcept;
// Routes every call through `table` until called again with null.
void set_syscalls_for_testing(const Syscalls* table) noexcept;

inline constexpr size_t kMaxIoSegments = 1024;        // IOV_MAX
inline constexpr size_t kMaxIoBytes = 2147483647;     // one positional call asks for at most this
inline constexpr uint64_t kWholeFileLimit = 8388608;  // 8 MiB

// An open that repeats while interrupted; the descriptor or the error.
[[nodiscard]] std::expected<int, IoError> open_retrying(const char* path, int flags, mode_t mode = 0666) noexcept;
// One pread (clamped), repeated while interrupted.
[[nodiscard]] std::expected<size_t, IoError> read_at_impl(int fd, std::span<uint8_t> dst, uint64_t offset) noexcept;
// One pwrite (clamped), repeated while interrupted.
[[nodiscard]] std::expected<size_t, IoError> write_at_impl(int fd, std::span<const uint8_t> src,
                                                           uint64_t offset) noexcept;
// How `copy_range` moves the bytes. The kernel's copy reads them once and
// shares blocks where the file system can; where it cannot (ext4), it moves
// 64 KiB at a time under the destination's write lock, so copies into one
// file from several threads take turns for the lock and spin on it. Through
// a buffer each thread reads outside the lock and holds it only while one
// buffer's pages are filled, which with three or more threads at once is
// the faster of the two even though the bytes are copied twice.
enum class CopyBy { kernel, buffer };
// `length` bytes of `from` at `from_offset` written to `to` at `to_offset`,
// by the kernel (through a buffer where it cannot copy between the two) or
// through a buffer. A source that ends first is UnexpectedEof.
[[nodiscard]] std::expected<void, IoError> copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset,
                                                      uint64_t length, CopyBy by = CopyBy::kernel);
// Reads up to this many bytes are first tried on the calling thread.
inline constexpr size_t kInlineReadLimit = 256 * 1024;

// One read answered from the page cache on the calling thread, without
// waiting for the disk (RWF_NOWAIT): the count read, 0 when the read would
// have to wait (or cannot be tried here, or met the end of the file) and has
// to run on the pool, or the failure of the read itself.
[[nodiscard]] std::expected<size_t, IoError> read_cached_at(int fd, std::span<const iovec> iov,
                                                            uint64_t offset) noexcept;
// A descriptor opened on the calling thread, with its status.
struct CachedOpen {
  int fd;
  struct ::stat status;
};

// Opens a regular file on the calling thread when the kernel can resolve the
// path from its caches (RESOLVE_CACHED); none when it cannot, and the caller
// opens on the pool instead, which then also gives every failure its
// authoritative answer (this try reports none). O_CREAT is left out: an
// existing file opens the same either way, and a missing one is made on the
// pool. Exclusive, truncating and temporary-file opens are never tried here.
// The try opens with O_NONBLOCK, so a FIFO, a device or a file under a lease
// cannot hold the thread, and clears it again before the descriptor is
// handed out.
[[nodiscard]] std::optional<CachedOpen> open_cached(const char* path, int flags) noexcept;
// A file's head read on the calling thread from the kernel's caches: the
// path resolved as by `open_cached`, then one read of up to `probe` bytes
// that may not wait (`read_cached_at`). A read that stops short inside a
// page met the end of the file, since the cache hands out whole pages or
// stops at the edge of one: the bytes are then the whole file, its length
// is known without a status read, and the descriptor is closed again
// (`open` none). Otherwise the descriptor stays open with its status,
// readied as by `open_cached`, for the caller to read on from what the
// first read gave (maybe nothing). The failure of that read when the file
// is a regular one. None when the path is not in the caches or names no
// regular file: the caller goes to the pool, which gives the answer.
struct CachedHead {
  std::optional<CachedOpen> open;
  buffer::BytesMut bytes;  // what the first read gave, from offset 0
};
[[nodiscard]] std::optional<std::expected<CachedHead, IoError>> read_head_cached(const char* path, int flags,
                                                                                 size_t probe);
// The status of a path (of a link itself without `follow`) from the
// kernel's caches on the calling thread, or NotFound when the kernel has the
// name's absence cached; none when the lookup would wait or failed in any
// other way (the pool then asks again).
[[nodiscard]] std::optional<std::expected<struct ::stat, IoError>> status_cached(const char* path,
                                                                                 bool follow) noexcept;
// Opens the parent directory and fsyncs it once; a root has nothing to sync.
[[nodiscard]] std::expected<void, IoError> sync_parent_dir(const std::filesystem::path& path);
// Holds the file a rename is about to replace (-1 when there is none or it
// cannot be held), and lets it go on a pool thread. Where a rename frees the
// replaced file's blocks itself (ext4 without a journal, mounted with
// discard), that free waits in the disk's queue behind any other file's
// flush; the last close of a held file frees it instead, away from the
// writer.
[[nodiscard]] int hold_replaced(const std::filesystem::path& path) noexcept;
void release_replaced(int held) noexcept;
[[nodiscard]] std::expected<stat::Stat, IoError> std_stat(const std::filesystem::path& path);
// fsync (or fdatasync for data only), repeated while interrupted.
[[nodiscard]] std::expected<void, IoError> sync_fd(int fd, bool data_only) noexcept;
// Starts writing `length` bytes of the file from `offset` on to the disk and
// returns without waiting, so that a flush of a large file made later finds
// most of it written while the rest of the file was being produced. Where
// the file system cannot start it, nothing happens and the flush writes it
// all; a failure to start it otherwise is returned.
[[nodiscard]] std::expected<void, IoError> start_write_back(int fd, uint64_t offset, uint64_t length) noexcept;
// Gives the file its blocks for [0, length) before it is written, so that
// writing it and writing it back find them in place instead of reserving
// and placing each block in turn. Only a help: false, with the file's bytes
// and length as they were, where the file system cannot (or has no room for
// them all at once); the writes then place the blocks as before and meet any
// shortage themselves.
bool reserve_blocks(int fd, uint64_t length) noexcept;
// Whether the file system of the open file keeps a change time that only the
// kernel sets, moved by every write and by putting the times back: the local
// ones (ext4, xfs, btrfs, tmpfs). False where it cannot tell, and on FAT,
// exFAT, FUSE and network mounts, whose change times the kernel does not
// keep or another machine may set.
bool keeps_change_time(int fd) noexcept;
// Whether a later change of the file must move the change time `status`
// shows: its change time is older than `clock` (the file system's clock,
// read before the status) by more than the times' granularity. That is the
// clock's own tick where the inode keeps sub-second times, and a whole
// second where it keeps none (ext2/3/4 with 128-byte inodes): there a file
// changed again within the second keeps its change time, so only a change
// time of an earlier second than the one before `clock` counts. An inode
// whose modification and change times both show no sub-second part is taken
// to keep whole seconds.
bool change_time_settled(const struct ::stat& status, const timespec& clock) noexcept;
// Whether every later change of the file must show in the stamp `status`
// holds (its device, inode, size, and modification and change times), read
// after `clock`, so that the stamp seen again stands for the file unchanged.
// Where the inode keeps sub-second times the kernel stamps a change that
// follows a status read with a time finer than the one read (multigrain
// time stamps, Linux 6.13 on; an older kernel leaves the rest of the coarse
// clock's tick unseen). Where it keeps whole seconds a change within the
// second keeps the change time, so only a stamp whose change time was
// settled (`change_time_settled`) does.
bool shows_later_changes(const struct ::stat& status, const timespec& clock) noexcept;

// Fills `buf` from offset 0 with reads until full; a read of 0 is
// UnexpectedEof with `eof_message`.
[[nodiscard]] std::expected<void, IoError> fill_at(int fd, std::span<uint8_t> buf, uint64_t offset,
                                                   const char* eof_message) noexcept;

// The I/O vector of a segment list from byte `skip` on: empty segments left
// out, at most kMaxIoSegments entries.
template <class Span>
std::vector<iovec> gather(const std::vector<Span>& segments, uint64_t skip) {
  std::vector<iovec> iov;
  for (const Span& seg : segments) {
    if (iov.size() == kMaxIoSegments) break;
    if (skip >= seg.size()) {
      skip -= seg.size();
      continue;
    }
    auto* base = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(seg.data())) + skip;
    const size_t len = seg.size() - static_cast<size_t>(skip);
    skip = 0;
    if (len == 0) continue;
    iov.push_back(iovec{base, len});
  }
  return iov;
}

// A directory entry as the listing gives it: its name and its own type (a
// DT_ value of <dirent.h>; DT_UNKNOWN where the file system does not say, a
// link as DT_LNK, not its target's type).
struct NamedEntry {
  std::string name;
  unsigned char type = 0;
};

// A small directory's listing on the calling thread, as `list_names` gives
// it, for a caller that lists the same folder at every cold operation and
// whose hand-off to the pool cost more than the listing. The name is
// resolved from the kernel's caches (RESOLVE_CACHED), the directory must
// live on a local disk or in memory, and its records must fit one read of
// the listing: so the one wait possible here is for that small directory's
// blocks when the kernel has let them go while keeping its name. None when
// any of that does not hold or a call fails: the caller lists on the pool,
// which gives every failure its authoritative answer.
[[nodiscard]] std::optional<std::vector<NamedEntry>> list_names_cached(const char* path);

class PsyncDriver {
 public:
  // --- path operations -----------------------------------------------------
  [[nodiscard]] std::expected<file::IoFile, IoError> open(std::shared_ptr<PsyncDriver> self,
                                                          const std::filesystem::path& path,
                                                          const file::OpenOptions& options);
  struct OpenedHead {
    file::IoFile file;
    struct ::stat status;
    buffer::Bytes head;
  };
  // An open and the status of the opened file in one call; a failure says
  // which of the two failed, for callers whose messages tell them apart.
  struct OpenedStatus {
    file::IoFile file;
    struct ::stat status;
  };
  struct OpenStatusError {
    IoError error;
    bool opened = false;  // true: the open worked and the status read failed
  };
  [[nodiscard]] std::expected<OpenedStatus, OpenStatusError> open_with_status(std::shared_ptr<PsyncDriver> self,
                                                                              const std::filesystem::path& path,
                                                                              const file::OpenOptions& options);
  [[nodiscard]] std::expected<OpenedHead, IoError> open_read_head(std::shared_ptr<PsyncDriver> self,
                                                                  const std::filesystem::path& path,
                                                                  const file::OpenOptions& options, size_t head_length);
  [[nodiscard]] std::expected<struct ::stat, IoError> metadata(const std::filesystem::path& path);
  [[nodiscard]] std::expected<stat::Stat, IoError> symlink_stat(const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  [[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, IoError> set_permissions(const std::filesystem::path& path, uint16_t mode);
  [[nodiscard]] std::expected<void, IoError> make_owner_writable(const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, IoError> remove_dir(const std::filesystem::path& path);
  [[nodiscard]] std::expected<uint64_t, IoError> copy(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);
  [[nodiscard]] std::expected<void, IoError> remove_dir_all(const std::filesystem::path& path);
  [[nodiscard]] std::expected<buffer::Bytes, IoError> read_file_bytes(const std::filesystem::path& path);
  // The whole listing at once, without "." and "..": names with the type the
  // listing itself reports, no status read per entry.
  [[nodiscard]] std::expected<std::vector<NamedEntry>, IoError> list_names(const std::filesystem::path& path);
  [[nodiscard]] std::expected<struct ::stat, IoError> write_file_bytes(const std::filesystem::path& path,
                                                                       const buffer::Bytes& data, bool sync);

  // --- open-file operations -------------------------------------------------
  [[nodiscard]] std::expected<struct ::stat, IoError> file_metadata(const file::FileHandle& file);
  [[nodiscard]] std::expected<buffer::Bytes, IoError> read_exact_at(const file::FileHandle& file, uint64_t offset,
                                                                    size_t length);
  [[nodiscard]] std::expected<void, IoError> set_len(const file::FileHandle& file, uint64_t length);
  [[nodiscard]] std::expected<void, IoError> sync(const file::FileHandle& file, bool data_only);

  template <buffer::WriteBuf B>
  [[nodiscard]] std::expected<B, IoError> write_all_at(const file::FileHandle& file, uint64_t offset, B buf) {
    std::span<const uint8_t> bytes = buf.span();
    size_t done = 0;
    while (done < bytes.size()) {
      auto n = write_at_impl(file.fd(), bytes.subspan(done), offset + done);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(IoError::custom(ErrorKind::WriteZero, "file refused further writes"));
      done += *n;
    }
    return buf;
  }

  // One preadv of the list's segments after `skip` bytes; 0 without a call
  // when nothing is left to fill.
  template <buffer::StableBufListMut L>
  [[nodiscard]] std::expected<std::pair<L, size_t>, IoError> read_vectored_at(const file::FileHandle& file,
                                                                              uint64_t offset, L list, uint64_t skip) {
    std::vector<iovec> iov = gather(list.byte_segments_mut(), skip);
    if (iov.empty()) return std::pair<L, size_t>(std::move(list), 0);
    ssize_t n = sys().preadv(file.fd(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return std::pair<L, size_t>(std::move(list), static_cast<size_t>(n));
  }

  // Writes the segments to `temp`, optionally syncs, renames over `final`
  // and (with sync) syncs the directory; the holder is released last.
  template <buffer::StableBufList S, class Holder>
  [[nodiscard]] std::expected<void, IoError> write_file_segments_atomic(S segments, Holder holder,
                                                                        const std::filesystem::path& temp,
                                                                        const std::filesystem::path& final_path,
                                                                        int open_flags, bool sync_flag) {
    [[maybe_unused]] Holder held = std::move(holder);  // declared first: destroyed last
    std::optional<S> list(std::move(segments));
    auto opened = open_retrying(temp.c_str(), open_flags, 0666);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;

    std::optional<IoError> failure;
    {
      const std::vector<std::span<const uint8_t>> segs = list->byte_segments();
      uint64_t total = 0;
      for (const auto& s : segs) total += s.size();
      uint64_t done = 0;
      while (done < total) {
        std::vector<iovec> iov = gather(segs, done);
        ssize_t n = sys().pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(done));
        if (n < 0) {
          failure = IoError::last_os_error();
          break;
        }
        if (n == 0) {
          failure = IoError::custom(ErrorKind::WriteZero, "file refused further writes");
          break;
        }
        done += static_cast<uint64_t>(n);
      }
    }
    if (!failure) {
      list.reset();
      if (sync_flag) {
        if (auto synced = sync_fd(fd, false); !synced) failure = synced.error();
      }
    }
    sys().close(fd);
    if (failure) {
      (void)sys().unlink(temp.c_str());
      return std::unexpected(*failure);
    }
    const int replaced = hold_replaced(final_path);
    if (sys().rename(temp.c_str(), final_path.c_str()) != 0) {
      IoError err = IoError::last_os_error();
      release_replaced(replaced);
      (void)sys().unlink(temp.c_str());
      return std::unexpected(err);
    }
    release_replaced(replaced);
    // A durable write needs a durable directory entry: a failed directory
    // sync is reported (the rename stays done).
    if (sync_flag) {
      if (auto dir = sync_parent_dir(final_path); !dir) return std::unexpected(dir.error());
    }
    return {};
  }
};

}  // namespace vorn_io::psync
