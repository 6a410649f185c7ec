/*
 * Carries out file system calls on the calling thread and turns each failure into an IoError taken
 * from errno or built with a message. Calls that go through sys() use a table tests can swap;
 * chmod, fchmod, rmdir, the clone ioctl and std::filesystem go straight to the system. The cached
 * functions try to answer from what the kernel already holds in memory, and where that does not
 * settle the matter they return nullopt, or 0 bytes, so that the caller takes the waiting way. The
 * PsyncDriver methods are that waiting way and may block, so they belong on a pool thread. errno
 * must be read before another call can change it, which fixes the order of many steps below.
 */
#include "vorn-io/src/psync.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn-io/src/pool.h"

namespace vorn_io::psync {

namespace {

// The C library's open is variadic, so its address does not fit a pointer with a fixed parameter
// list; this gives it one.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// Goes through the raw system call. syscall() reports failure as -1 with errno set, like the other
// table entries, and a descriptor always fits the int.
int real_openat2(int dirfd, const char* path, const struct ::open_how* how, size_t size) {
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, how, size));
}

// F_SETFL replaces the status flags as a whole, so callers pass the full set they want and not
// just the bit to change. Close-on-exec is a flag of the descriptor and stays as it was.
int real_set_status_flags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }

ssize_t real_getdents64(int fd, void* buffer, size_t length) { return ::getdents64(fd, buffer, length); }

int real_fstatfs(int fd, struct ::statfs* st) { return ::fstatfs(fd, st); }

int real_sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
  return ::sync_file_range(fd, offset, length, flags);
}

// Designated initializers must follow the order in which Syscalls declares its members. Being
// constexpr, the table is ready before any dynamic initializer runs.
constexpr Syscalls kReal{
    .open = real_open,
    .close = ::close,
    .fstat = ::fstat,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .preadv = ::preadv,
    .pwritev = ::pwritev,
    .preadv2 = ::preadv2,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .ftruncate = ::ftruncate,
    .rename = ::rename,
    .unlink = ::unlink,
    .stat = ::stat,
    .lstat = ::lstat,
    .fstatat = ::fstatat,
    .openat2 = real_openat2,
    .set_status_flags = real_set_status_flags,
    .getdents64 = real_getdents64,
    .fstatfs = real_fstatfs,
    .sync_file_range = real_sync_file_range,
    .fallocate = ::fallocate,
    .copy_file_range = ::copy_file_range,
    .renameat2 = ::renameat2,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
};

// Never null: set_syscalls_for_testing puts &kReal in place of a null table, so sys() can
// dereference without a check.
std::atomic<const Syscalls*> g_sys{&kReal};

IoError whole_file_error(uint64_t count) {
  return IoError::custom(ErrorKind::InvalidInput,
                         std::to_string(count) + " bytes exceeds the " + std::to_string(kWholeFileLimit) +
                             " byte whole-file limit; open the file and use read_exact_at or write_all_at");
}

// Closes on scope exit unless released.
class Fd {
 public:
  // Takes over the descriptor. A negative number stands for none and is never closed.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A return statement builds its error before the locals are destroyed, so a close here that
    // changes errno cannot alter the error reported.
    if (fd_ >= 0) sys().close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor does nothing and closing is up to whoever took the number.
  int release() noexcept { return std::exchange(fd_, -1); }
  // The old descriptor is closed first, so fd must not be the one already held.
  void reset(int fd) noexcept {
    if (fd_ >= 0) sys().close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Repeats a call for as long as a signal interrupts it. errno is left as the last attempt set it,
// so the caller can still read the reason. It works in int; the calls that return a byte count
// have loops of their own, because a large ssize_t would not fit.
template <class Call>
int retry_eintr(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Takes the reason from errno, so nothing may come between the failing call and this one.
std::expected<void, IoError> check(int rc) {
  if (rc < 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

// The acquire load pairs with the release store in set_syscalls_for_testing, so a thread that sees
// a new table also sees its contents. The table is looked up anew at each call, so a swap takes
// effect from the next call on, even between two steps of one operation.
const Syscalls& sys() noexcept { return *g_sys.load(std::memory_order_acquire); }
const Syscalls& real_syscalls() noexcept { return kReal; }
// Null brings the real calls back. The table is kept by address, not copied: it has to outlive its
// use, including by calls still running on other threads.
void set_syscalls_for_testing(const Syscalls* table) noexcept {
  g_sys.store(table ? table : &kReal, std::memory_order_release);
}

// The mode matters only when the flags can create a file, and the process's umask is taken off it.
// The caller owns the descriptor returned.
std::expected<int, IoError> open_retrying(const char* path, int flags, mode_t mode) noexcept {
  int fd = retry_eintr([&] { return sys().open(path, flags, mode); });
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

// One positioned read that may return less than asked; callers that need it all loop, as fill_at
// does. 0 means the end of the file or an empty dst. The descriptor's own position is neither used
// nor moved.
std::expected<size_t, IoError> read_at_impl(int fd, std::span<uint8_t> dst, uint64_t offset) noexcept {
  const size_t len = std::min(dst.size(), kMaxIoBytes);
  ssize_t n;
  do {
    n = sys().pread(fd, dst.data(), len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<size_t>(n);
}

// One positioned write that may take only part of src. Callers loop over the rest and treat a
// count of 0 for a non-empty rest as WriteZero, since going on could spin forever.
std::expected<size_t, IoError> write_at_impl(int fd, std::span<const uint8_t> src, uint64_t offset) noexcept {
  const size_t len = std::min(src.size(), kMaxIoBytes);
  ssize_t n;
  do {
    n = sys().pwrite(fd, src.data(), len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<size_t>(n);
}

// Reads only what can be had without waiting. A result of 0 is ambiguous: the end of the file,
// data not in memory, a kernel or file system without support, or a segment list refused here.
// Only a waiting read can tell these apart, and a short count does not prove the end of the file
// either.
std::expected<size_t, IoError> read_cached_at(int fd, std::span<const iovec> iov, uint64_t offset) noexcept {
  if (iov.empty() || iov.size() > kMaxIoSegments) return 0;
  const ssize_t n = sys().preadv2(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset), RWF_NOWAIT);
  if (n >= 0) return static_cast<size_t>(n);
  switch (errno) {
    case EAGAIN:      // not all in the page cache, or a lock is busy
    case EOPNOTSUPP:  // the file system cannot read without waiting
    case EINVAL:      // a kernel without the flag
    case ENOSYS:
    // Not retried: 0 already sends the caller to the waiting read, which has its own loop.
    case EINTR: return 0;
    default: return std::unexpected(IoError::last_os_error());
  }
}

namespace {

// One lookup that may not wait; the descriptor or -1 (any failure: the
// caller goes to the pool).
int open_resolved_from_cache(const char* path, uint64_t flags) noexcept {
  // Zeroed because the kernel refuses values it does not expect: a mode, for one, is an error
  // unless the flags create a file. That is one reason the callers strip O_CREAT.
  struct ::open_how how {};
  how.flags = flags;
  // Makes the kernel fail with EAGAIN when the path cannot be resolved from its cache alone,
  // instead of going to the disk or a server.
  how.resolve = RESOLVE_CACHED;
  return sys().openat2(AT_FDCWD, path, &how, sizeof how);
}

}  // namespace

// Succeeds only for a regular file that already exists. nullopt says nothing about the file, not
// even that it is missing; the caller repeats the open the waiting way. On success the descriptor
// is the caller's to close.
std::optional<CachedOpen> open_cached(const char* path, int flags) noexcept {
  // These opens change something or demand that the file be new, so they are left to the waiting
  // path. O_TMPFILE includes the O_DIRECTORY bit, so it is compared as a whole; a plain "and"
  // would also catch an ordinary directory open.
  if ((flags & (O_EXCL | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return std::nullopt;
  // Without O_CREAT an existing file opens just the same, and a missing one fails and is left to
  // the waiting path to create. O_NONBLOCK keeps a FIFO or a lease from holding the caller.
  const int fd = open_resolved_from_cache(path, static_cast<unsigned>((flags & ~O_CREAT) | O_NONBLOCK));
  if (fd < 0) return std::nullopt;
  CachedOpen opened{fd, {}};
  // The order counts: the type is checked first, then the caller's own flags are put back. For
  // O_RDWR the file is opened with O_RDWR | O_NONBLOCK and then set to O_RDWR; a caller that asked
  // for O_NONBLOCK needs no second call.
  const bool ready = sys().fstat(fd, &opened.status) == 0 && S_ISREG(opened.status.st_mode) &&
                     ((flags & O_NONBLOCK) != 0 || sys().set_status_flags(fd, flags & ~O_NONBLOCK) == 0);
  if (!ready) {
    sys().close(fd);
    return std::nullopt;
  }
  return opened;
}

// Has four outcomes. nullopt sends the caller to the waiting path; an error is a read failure on a
// regular file; a head without an open file holds the whole file; a head with one holds what was
// in memory, possibly nothing, plus the descriptor and status to go on with. In that last case the
// descriptor passes to the caller.
std::optional<std::expected<CachedHead, IoError>> read_head_cached(const char* path, int flags, size_t probe) {
  using Answer = std::expected<CachedHead, IoError>;
  if (probe == 0 || (flags & (O_EXCL | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return std::nullopt;
  const int fd = open_resolved_from_cache(path, static_cast<unsigned>((flags & ~O_CREAT) | O_NONBLOCK));
  if (fd < 0) return std::nullopt;
  CachedHead out{std::nullopt, buffer::uninit_buffer(probe)};
  const iovec iov{out.bytes.span().data(), probe};
  auto read = read_cached_at(fd, std::span<const iovec>(&iov, 1), 0);
  // A read error is only held for now: whether it counts depends on the file type, which is
  // checked further down.
  const size_t n = read ? *read : 0;
  // The buffer starts out uninitialized; cutting it to n keeps the unread rest from being seen.
  out.bytes.set_len(n);
  constexpr size_t kPageMultiple = 4096;  // every page size is one
  // A read that stops short for want of a cached page stops at a page's edge, so any other short
  // count marks the end of the file. With a probe of 16384, 5000 bytes are the whole file (5000 %
  // 4096 is 904), while 8192 may only mean that the third page is not in memory. The whole file is
  // then in hand, and neither a status nor the descriptor is needed.
  if (n > 0 && n < probe && n % kPageMultiple != 0) {
    sys().close(fd);
    return Answer(std::move(out));
  }
  // Nothing read says nothing about the length (an empty file, or a cache
  // without its first page), nor does a read that stopped at a page's edge.
  CachedOpen opened{fd, {}};
  const bool regular = sys().fstat(fd, &opened.status) == 0 && S_ISREG(opened.status.st_mode);
  // For anything but a regular file the read error is dropped and nullopt returned below, so that
  // the waiting path names the problem.
  if (regular && !read) {
    sys().close(fd);
    return Answer(std::unexpected(std::move(read.error())));
  }
  const bool ready = regular && ((flags & O_NONBLOCK) != 0 || sys().set_status_flags(fd, flags & ~O_NONBLOCK) == 0);
  if (!ready) {
    sys().close(fd);
    return std::nullopt;
  }
  out.open = opened;
  return Answer(std::move(out));
}

// Answers with a status, with ENOENT where the cache knows the name is absent, or with nullopt for
// everything it cannot settle.
std::optional<std::expected<struct ::stat, IoError>> status_cached(const char* path, bool follow) noexcept {
  using Answer = std::expected<struct ::stat, IoError>;
  // O_PATH only locates the file, so no read permission on it is needed and a FIFO or device is
  // not really opened. Together with O_NOFOLLOW it yields a final symlink itself.
  const int fd = open_resolved_from_cache(path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Only a cached negative entry gives ENOENT here; a name not in the
    // cache gives EAGAIN.
    if (errno == ENOENT) return Answer(std::unexpected(IoError::from_raw_os_error(ENOENT)));
    return std::nullopt;
  }
  struct ::stat st {};
  // With AT_EMPTY_PATH the empty name means the descriptor itself, so the status belongs to the
  // object just looked up even if the name has moved on since.
  const int rc = sys().fstatat(fd, "", &st, AT_EMPTY_PATH);
  sys().close(fd);
  if (rc != 0) return std::nullopt;
  return Answer(st);
}

// Fills all of buf or fails; after a failure the front of buf may already hold data. For 10 bytes
// of which the first read gives 6, the second asks for 4 at offset + 6. An empty buf succeeds
// without a read.
std::expected<void, IoError> fill_at(int fd, std::span<uint8_t> buf, uint64_t offset,
                                     const char* eof_message) noexcept {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = read_at_impl(fd, buf.subspan(done), offset + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof, eof_message));
    done += *n;
  }
  return {};
}

// fdatasync flushes the data and what is needed to read it back, such as a new length; fsync
// flushes the remaining metadata, such as times, as well.
std::expected<void, IoError> sync_fd(int fd, bool data_only) noexcept {
  return check(retry_eintr([&] { return data_only ? sys().fdatasync(fd) : sys().fsync(fd); }));
}

// Starts the writing out of dirty pages in the range without waiting for it to end. It gives no
// durability: a sync_fd is still needed.
std::expected<void, IoError> start_write_back(int fd, uint64_t offset, uint64_t length) noexcept {
  // The kernel takes a length of 0 as "to the end of the file", which would start far more than
  // the nothing asked for.
  if (length == 0) return {};
  const int rc = retry_eintr([&] {
    return sys().sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  });
  if (rc == 0) return {};
  // Only a hint: where the file system or the descriptor does not take it,
  // the flush after the write does all the work.
  if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP) return {};
  return std::unexpected(IoError::last_os_error());
}

// Mode 0 also lengthens the file to length if it was shorter, so the new part reads as zeros until
// written. The kernel refuses a length of 0, hence the early answer. false covers any failure,
// lack of support included.
bool reserve_blocks(int fd, uint64_t length) noexcept {
  if (length == 0) return true;
  return retry_eintr([&] { return sys().fallocate(fd, 0, 0, static_cast<off_t>(length)); }) == 0;
}

// Answers true only for the types listed; an unknown file system or a failed query gives false, so
// a caller never relies on change times by mistake.
bool keeps_change_time(int fd) noexcept {
  struct ::statfs where {};
  if (retry_eintr([&] { return sys().fstatfs(fd, &where); }) != 0) return false;
  // f_type is signed. Where long has 32 bits, a value with the top bit set, like btrfs's, would be
  // negative; the cast makes it match its constant.
  switch (static_cast<unsigned long>(where.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
      return true;
    default: return false;
  }
}

// Tells whether the change time lies strictly before clock, so that a change made from then on
// would get a different time. clock has to come from the same source as the file's times for the
// comparison to mean anything.
bool change_time_settled(const struct ::stat& status, const timespec& clock) noexcept {
  const timespec& changed = status.st_ctim;
  // Both fractions at zero are taken as a file system that keeps whole seconds, where the change
  // may have come anywhere within its second. A change time of 100 is settled only after 101.0: a
  // clock of exactly 101.0 gives false, one nanosecond later gives true.
  if (changed.tv_nsec == 0 && status.st_mtim.tv_nsec == 0)
    return changed.tv_sec + 1 < clock.tv_sec || (changed.tv_sec + 1 == clock.tv_sec && clock.tv_nsec > 0);
  // Equal times are not settled: at 100.5 against 100.5 another change could still get the same
  // stamp.
  return changed.tv_sec < clock.tv_sec || (changed.tv_sec == clock.tv_sec && changed.tv_nsec < clock.tv_nsec);
}

// With fractions of a second present the answer is true whatever the clock says; with whole
// seconds it is that of change_time_settled.
bool shows_later_changes(const struct ::stat& status, const timespec& clock) noexcept {
  if (status.st_ctim.tv_nsec == 0 && status.st_mtim.tv_nsec == 0) return change_time_settled(status, clock);
  return true;
}

int hold_replaced(const std::filesystem::path& path) noexcept {
  // A path-only descriptor: it needs no read access and never blocks on a
  // fifo, and still keeps the file's blocks until it is closed.
  const int fd = sys().open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  // Any failure becomes -1, which release_replaced ignores, so the two can be paired without a
  // check between them.
  return fd >= 0 ? fd : -1;
}

// Closing the last descriptor of a file whose name is gone frees its blocks, which can take long
// for a large file, so a pool worker does it. The task handle is dropped at once, and the job runs
// all the same.
void release_replaced(int held) noexcept {
  if (held < 0) return;
  try {
    (void)pool::SyscallPool::global().submit([held] { return sys().close(held); });
  } catch (...) {
    (void)sys().close(held);  // no thread to spare: the free then happens here
  }
}

std::expected<void, IoError> sync_parent_dir(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return {};  // a root: nothing above it
  const std::filesystem::path parent = path.parent_path();
  auto fd = open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0666);
  if (!fd) return std::unexpected(fd.error());
  int rc = sys().fsync(*fd);
  // Taken before the close, which may overwrite errno, and used only if the fsync failed.
  IoError err = IoError::last_os_error();
  sys().close(*fd);
  if (rc != 0) return std::unexpected(err);
  return {};
}

std::expected<stat::Stat, IoError> std_stat(const std::filesystem::path& path) {
  struct ::stat st {};
  if (sys().stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return stat::Stat::from(st);
}

// --- path operations ------------------------------------------------------------

std::expected<file::IoFile, IoError> PsyncDriver::open(std::shared_ptr<PsyncDriver> self,
                                                       const std::filesystem::path& path,
                                                       const file::OpenOptions& options) {
  auto flags = file::open_flags(options);
  if (!flags) return std::unexpected(flags.error());
  // 0666 is the usual mode for a new file, before the umask; it has no effect on one that exists.
  auto fd = open_retrying(path.c_str(), *flags, 0666);
  if (!fd) return std::unexpected(fd.error());
  return file::IoFile(std::move(self), std::make_shared<file::FileHandle>(*fd));
}

std::expected<PsyncDriver::OpenedHead, IoError> PsyncDriver::open_read_head(std::shared_ptr<PsyncDriver> self,
                                                                            const std::filesystem::path& path,
                                                                            const file::OpenOptions& options,
                                                                            size_t head_length) {
  auto flags = file::open_flags(options);
  if (!flags) return std::unexpected(flags.error());
  // Opened without waiting, as read_file_bytes is: a FIFO at a record's name
  // would hold the pool thread until some writer came, and it has no head to
  // read. The caller's own flags come back once the file is known regular.
  // Where the flags cannot be put back (or a lease answers EWOULDBLOCK), the
  // file known regular is opened again the waiting way.
  bool waiting = false;
  auto opened = open_retrying(path.c_str(), *flags | O_NONBLOCK, 0666);
  if (!opened && opened.error().kind() == ErrorKind::WouldBlock) {
    opened = open_retrying(path.c_str(), *flags, 0666);
    // The file now carries the caller's own flags, so the step that puts them back is skipped.
    waiting = true;
  }
  if (!opened) return std::unexpected(opened.error());
  // From here on every early return closes the descriptor.
  Fd fd(*opened);
  struct ::stat st {};
  if (sys().fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (S_ISDIR(st.st_mode))
    return std::unexpected(IoError::custom(ErrorKind::IsADirectory, "is a directory, not a file"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "not a regular file"));
  if (!waiting && (*flags & O_NONBLOCK) == 0 && sys().set_status_flags(fd.get(), *flags & ~O_NONBLOCK) != 0) {
    // The first open has already done any creating and truncating. Repeating O_EXCL would fail on
    // the file just made, and O_TRUNC would empty it a second time.
    auto again = open_retrying(path.c_str(), *flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0666);
    if (!again) return std::unexpected(again.error());
    fd.reset(*again);
    // The name may lead to another file by now, so type and size are read again from the
    // descriptor that will be used.
    if (sys().fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "not a regular file"));
  }
  // A 300-byte file with a head_length of 4096 gives 300, a 10000-byte one gives 4096. An empty
  // file gives an empty head without a read.
  const size_t n = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), head_length);
  buffer::BytesMut buf = buffer::uninit_buffer(n);
  if (auto filled = fill_at(fd.get(), buf.span(), 0, "file shrank while reading"); !filled)
    return std::unexpected(filled.error());
  // The status dates from before the read. release() hands the descriptor to the FileHandle, so
  // that Fd does not close it on the way out.
  return OpenedHead{file::IoFile(std::move(self), std::make_shared<file::FileHandle>(fd.release())), st,
                    std::move(buf).freeze()};
}

std::expected<PsyncDriver::OpenedStatus, PsyncDriver::OpenStatusError> PsyncDriver::open_with_status(
    std::shared_ptr<PsyncDriver> self, const std::filesystem::path& path, const file::OpenOptions& options) {
  auto flags = file::open_flags(options);
  if (!flags) return std::unexpected(OpenStatusError{flags.error(), false});
  auto opened = open_retrying(path.c_str(), *flags, 0666);
  if (!opened) return std::unexpected(OpenStatusError{opened.error(), false});
  Fd fd(*opened);
  struct ::stat st {};
  // The flag is true only here, after the open has succeeded: the file exists and may have been
  // created or truncated by this call, while with false the open itself did not go through.
  if (sys().fstat(fd.get(), &st) != 0) return std::unexpected(OpenStatusError{IoError::last_os_error(), true});
  return OpenedStatus{file::IoFile(std::move(self), std::make_shared<file::FileHandle>(fd.release())), st};
}

std::expected<struct ::stat, IoError> PsyncDriver::metadata(const std::filesystem::path& path) {
  struct ::stat st {};
  if (sys().stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

// lstat describes a final symlink itself, where metadata and std_stat follow it.
std::expected<stat::Stat, IoError> PsyncDriver::symlink_stat(const std::filesystem::path& path) {
  struct ::stat st {};
  if (sys().lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return stat::Stat::from(st);
}

// An existing target file is replaced in one step, so others see the old file or the new one.
// Making the new name survive a crash takes a sync_parent_dir as well.
std::expected<void, IoError> PsyncDriver::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return check(sys().rename(from.c_str(), to.c_str()));
}

std::expected<void, IoError> PsyncDriver::remove_file(const std::filesystem::path& path) {
  return check(sys().unlink(path.c_str()));
}

std::expected<void, IoError> PsyncDriver::create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Existing already, or made meanwhile by another process: fine.
  if (ec && !std::filesystem::is_directory(path)) return std::unexpected(IoError::from_raw_os_error(ec.value()));
  return {};
}

// Follows a symlink to its target. The call bypasses sys(), so a table set for testing does not
// see it.
std::expected<void, IoError> PsyncDriver::set_permissions(const std::filesystem::path& path, uint16_t mode) {
  return check(retry_eintr([&] { return ::chmod(path.c_str(), mode); }));
}

// For directories only, and a symlink at the name is refused. Check and change go through one
// descriptor, so both concern the same directory even if the name is replaced in between.
std::expected<void, IoError> PsyncDriver::make_owner_writable(const std::filesystem::path& path) {
  auto opened = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  struct ::stat st {};
  if (sys().fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (st.st_mode & 0200) return {};
  // 07577 is 07777 without the owner's write bit, and it also drops the file type bits. A
  // directory with st_mode 040555 gives 0555, and with 0200 added 0755.
  const mode_t mode = (st.st_mode & 07577) | 0200;
  return check(retry_eintr([&] { return ::fchmod(fd.get(), mode); }));
}

std::expected<void, IoError> PsyncDriver::remove_dir(const std::filesystem::path& path) {
  return check(::rmdir(path.c_str()));
}

std::expected<uint64_t, IoError> PsyncDriver::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Opened without waiting, as read_file_bytes does: a FIFO at the name is
  // refused below rather than holding the pool thread.
  auto in_fd = open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (!in_fd && in_fd.error().kind() == ErrorKind::WouldBlock)
    in_fd = open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (!in_fd) return std::unexpected(in_fd.error());
  Fd in(*in_fd);
  struct ::stat st {};
  if (sys().fstat(in.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidInput, "the source path is neither a regular file nor a symlink to a regular file"));
  }
  // Clears the O_NONBLOCK the source was opened with, now that it is known to be a regular file.
  if (sys().set_status_flags(in.get(), O_RDONLY) != 0) return std::unexpected(IoError::last_os_error());
  // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission bits. The
  // umask may take some off at the open, so the fchmod at the end sets them exactly.
  const mode_t perm = st.st_mode & 07777;
  auto out_fd = open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (!out_fd) return std::unexpected(out_fd.error());
  Fd out(*out_fd);

  uint64_t copied = 0;
  // A clone shares the blocks where the file system can; else the kernel
  // copies; else we copy through a buffer.
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    copied = static_cast<uint64_t>(st.st_size);
  } else {
    bool kernel_copy = true;
    for (;;) {
      // Null offsets make the kernel use and advance the descriptors' own positions, both 0 at the
      // start, so each round goes on where the last one ended. A single call asks for at most 1
      // GiB.
      ssize_t n = sys().copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) {
        copied += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Falling back is possible only while nothing has been copied. After the first bytes the
      // same errors are reported as failures.
      if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                          errno == EPERM || errno == EBADF)) {
        kernel_copy = false;
        break;
      }
      return std::unexpected(IoError::last_os_error());
    }
    if (!kernel_copy) {
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        // Positioned reads and writes, so only copied decides where the loop is. It goes on to the
        // actual end of the file, not to the size read earlier.
        auto n = read_at_impl(in.get(), buf, copied);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        size_t done = 0;
        // A write may take only part. With copied at 65536 and 10000 bytes read, a first write of
        // 6000 is followed by one of 4000 at 71536.
        while (done < *n) {
          auto w = write_at_impl(out.get(), std::span<const uint8_t>(buf).subspan(done, *n - done), copied + done);
          if (!w) return std::unexpected(w.error());
          if (*w == 0) return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
          done += *w;
        }
        copied += *n;
      }
    }
  }
  // The target may have existed with other permissions.
  if (auto chmod = check(retry_eintr([&] { return ::fchmod(out.get(), perm); })); !chmod)
    return std::unexpected(chmod.error());
  return copied;
}

namespace {

// Small enough to stay in the processor's cache between the read and the
// write.
constexpr size_t kCopyBufferBytes = 512 * 1024;

// Copies exactly length bytes; a source that ends sooner is an error. After a failure the target
// may hold part of the range.
std::expected<void, IoError> copy_through_buffer(int from, uint64_t from_offset, int to, uint64_t to_offset,
                                                 uint64_t length) {
  if (length == 0) return {};
  // Every byte is read in before it is written out: no need to clear it first.
  const size_t size = static_cast<size_t>(std::min<uint64_t>(length, kCopyBufferBytes));
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  uint64_t done = 0;
  while (done < length) {
    // For 1300000 bytes the rounds are 524288, 524288 and 251424.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, size));
    std::span<uint8_t> chunk(buf.get(), want);
    if (auto filled = fill_at(from, chunk, from_offset + done, "the copied file ended early"); !filled)
      return std::unexpected(filled.error());
    size_t written = 0;
    while (written < want) {
      auto w = write_at_impl(to, chunk.subspan(written), to_offset + done + written);
      if (!w) return std::unexpected(w.error());
      if (*w == 0) return std::unexpected(IoError::custom(ErrorKind::WriteZero, "file refused further writes"));
      written += *w;
    }
    done += want;
  }
  return {};
}

}  // namespace

// Lets the kernel copy as much as it can and sends the rest through a buffer; any other choice
// than CopyBy::kernel skips the loop and uses the buffer throughout. Unlike PsyncDriver::copy it
// can change over midway, since done tells both ways where to go on.
std::expected<void, IoError> copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t length,
                                        CopyBy by) {
  uint64_t done = 0;
  while (by == CopyBy::kernel && done < length) {
    // The kernel advances these copies and leaves the descriptors' positions alone; done alone
    // carries the progress into the next round.
    auto in = static_cast<off_t>(from_offset + done);
    auto out = static_cast<off_t>(to_offset + done);
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(length - done, kMaxIoBytes));
    const ssize_t n = sys().copy_file_range(from, &in, to, &out, ask, 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    // The caller named an exact length, so reaching the end of the source before it is a failure
    // here, not the normal finish it is in PsyncDriver::copy.
    if (n == 0) return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof, "the copied file ended early"));
    if (errno == EINTR) continue;
    // Not every file system copies in the kernel; what is left goes through a buffer.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM) break;
    return std::unexpected(IoError::last_os_error());
  }
  // After a complete kernel copy the length left is 0 and this returns at once. If the kernel gave
  // up after 40 of 100 bytes, it copies 60, starting 40 past both offsets.
  return copy_through_buffer(from, from_offset + done, to, to_offset + done, length - done);
}

std::expected<void, IoError> PsyncDriver::remove_dir_all(const std::filesystem::path& path) {
  struct ::stat st {};
  // remove_all counts a missing path as success with nothing removed; this look beforehand makes
  // it an ENOENT. lstat, so that a dangling symlink still counts as present.
  if (sys().lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // links inside are removed, not followed
  if (ec) return std::unexpected(IoError::from_raw_os_error(ec.value()));
  return {};
}

std::expected<buffer::Bytes, IoError> PsyncDriver::read_file_bytes(const std::filesystem::path& path) {
  // Opened without waiting: a FIFO at the name would hold the pool thread
  // until some writer came. Only a regular file under a lease answers
  // EWOULDBLOCK then, and it is opened again the waiting way.
  auto opened = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (!opened && opened.error().kind() == ErrorKind::WouldBlock)
    opened = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  struct ::stat st {};
  if (sys().fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (S_ISDIR(st.st_mode))
    return std::unexpected(IoError::custom(ErrorKind::IsADirectory, "is a directory, not a file"));
  // A device may never end, and a FIFO or socket has no size to read. The
  // descriptor keeps O_NONBLOCK: it is read here and closed, and reads of a
  // regular file never wait on it.
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "not a regular file"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Checked before the buffer is allocated, so a huge file costs no memory. A file of exactly the
  // limit is still read.
  if (size > kWholeFileLimit) return std::unexpected(whole_file_error(size));
  buffer::BytesMut buf = buffer::uninit_buffer(static_cast<size_t>(size));
  // Reads the size seen by fstat: bytes appended since are left out, and a file cut shorter
  // meanwhile gives UnexpectedEof.
  if (auto filled = fill_at(fd.get(), buf.span(), 0, "file shrank while reading"); !filled)
    return std::unexpected(filled.error());
  return std::move(buf).freeze();
}

namespace {

// Bytes offered to one getdents64 call. For list_names_cached it also sets how large a directory
// may be, as the listing has to fit a single read.
constexpr size_t kListingRead = 8192;

// Steps through variable-length records by the length each one states. Names are copied, because
// the caller reuses the buffer. Some file systems do not fill in the type and give DT_UNKNOWN, so
// it is a hint, not a promise.
void append_named_records(const char* records, size_t length, std::vector<NamedEntry>& entries) {
  for (size_t at = 0; at < length;) {
    const auto* record = reinterpret_cast<const struct ::dirent64*>(records + at);
    // Advanced before the skip below; otherwise "." would be looked at forever.
    at += record->d_reclen;
    const std::string_view name(record->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(NamedEntry{std::string(name), record->d_type});
  }
}

// File systems whose directory blocks come from a local disk or memory: a
// listing there waits for a block read at worst, never for a server.
bool lists_locally(unsigned long type) noexcept {
  switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs, over one of these in a container
      return true;
    default: return false;
  }
}

}  // namespace

// Gives a complete listing or nullopt, never a partial one.
std::optional<std::vector<NamedEntry>> list_names_cached(const char* path) {
  const int opened = open_resolved_from_cache(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (opened < 0) return std::nullopt;
  Fd fd(opened);
  struct ::statfs where {};
  // Reading a directory has no mode that refuses to wait, so the file system's type decides
  // beforehand whether the wait could be a long one.
  if (sys().fstatfs(fd.get(), &where) != 0 || !lists_locally(static_cast<unsigned long>(where.f_type)))
    return std::nullopt;
  std::vector<NamedEntry> entries;
  // The records are read in place as dirent64, so the bytes need that type's alignment.
  alignas(struct ::dirent64) char records[kListingRead];
  const ssize_t n = sys().getdents64(fd.get(), records, sizeof records);
  if (n < 0) return std::nullopt;
  append_named_records(records, static_cast<size_t>(n), entries);
  // A listing that goes on past the first read is no small directory.
  if (n > 0 && sys().getdents64(fd.get(), records, sizeof records) != 0) return std::nullopt;
  return entries;
}

// The listing's own records, read straight from the descriptor: a folder's
// load lists it anew each time, and neither the status read per entry nor
// the directory stream's own status read and buffer are needed to tell
// numbered files apart.
std::expected<std::vector<NamedEntry>, IoError> PsyncDriver::list_names(const std::filesystem::path& path) {
  auto opened = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  std::vector<NamedEntry> entries;
  alignas(struct ::dirent64) char records[kListingRead];
  for (;;) {
    const ssize_t n = sys().getdents64(fd.get(), records, sizeof records);
    if (n < 0) {
      // The descriptor's position did not move, so the same read is simply made again and the
      // entries gathered so far stay valid.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // 0 marks the end of the directory. Entries come in the file system's order, unsorted.
    if (n == 0) return entries;
    append_named_records(records, static_cast<size_t>(n), entries);
  }
}

std::expected<struct ::stat, IoError> PsyncDriver::write_file_bytes(const std::filesystem::path& path,
                                                                    const buffer::Bytes& data, bool sync_flag) {
  // Truncates in place, so a failure further on leaves an empty or partly written file at the
  // path.
  auto opened = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  size_t done = 0;
  while (done < data.size()) {
    auto n = write_at_impl(fd.get(), data.span().subspan(done), done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
    done += *n;
  }
  if (sync_flag) {
    // Flushes the file's data, not the directory entry that names it; for a new file that takes
    // sync_parent_dir.
    if (auto synced = sync_fd(fd.get(), true); !synced) return std::unexpected(synced.error());
  }
  struct ::stat st {};
  // Read after the last write and the sync, so size and times are those of the finished file.
  if (sys().fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

// --- open-file operations ----------------------------------------------------------

std::expected<struct ::stat, IoError> PsyncDriver::file_metadata(const file::FileHandle& file) {
  struct ::stat st {};
  if (sys().fstat(file.fd(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

std::expected<buffer::Bytes, IoError> PsyncDriver::read_exact_at(const file::FileHandle& file, uint64_t offset,
                                                                 size_t length) {
  // The whole length is allocated before the first read, so callers should bound it. A length of 0
  // gives empty bytes without touching the file.
  buffer::BytesMut buf = buffer::uninit_buffer(length);
  if (auto filled = fill_at(file.fd(), buf.span(), offset, "file ended before the requested read length"); !filled)
    return std::unexpected(filled.error());
  return std::move(buf).freeze();
}

// Cutting discards the bytes past length; growing adds a part that reads as zeros.
std::expected<void, IoError> PsyncDriver::set_len(const file::FileHandle& file, uint64_t length) {
  return check(retry_eintr([&] { return sys().ftruncate(file.fd(), static_cast<off_t>(length)); }));
}

std::expected<void, IoError> PsyncDriver::sync(const file::FileHandle& file, bool data_only) {
  return sync_fd(file.fd(), data_only);
}

}  // namespace vorn_io::psync
