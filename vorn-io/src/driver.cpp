/*
 * Defines the driver's operations as coroutines that all share one positional backend. An
 * operation with a cache route tries it on the calling thread and returns if that settles the
 * matter; otherwise it moves its inputs into one pool job and resumes with the job's result.
 * Whole-file and head reads meet in `fill_buffer`, which takes what the page cache gives and sends
 * only the remainder to the pool. Inputs are moved into a job only after the cache try, since that
 * try still reads them.
 */
#include "vorn-io/src/driver.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"

namespace vorn_io::driver {

namespace {
using pool::SyscallPool;
using vorn_base::io_error::ErrorKind;
}  // namespace

// The limit itself is allowed: 8388608 bytes (8 MiB) gives none, 8388609 gives the error. The
// message names both numbers and the calls that work on larger files.
std::optional<IoError> check_whole_file_len(uint64_t length) {
  if (length <= psync::kWholeFileLimit) return std::nullopt;
  return IoError::custom(ErrorKind::InvalidInput,
                         std::to_string(length) + " bytes exceeds the " + std::to_string(psync::kWholeFileLimit) +
                             " byte whole-file limit; open the file and use read_exact_at or write_all_at");
}

// Compares without regard to ASCII case, so "AUTO" and "Psync" pass, and a variable that is set
// but empty counts as unset. Any other value, say "Foo", gives a warning that shows it lower-cased
// as "foo". The result is only text; it selects nothing.
std::optional<std::string> backend_warning(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string lower = platform::text::to_ascii_lower(*value);
  if (lower.empty() || lower == "auto" || lower == "psync") return std::nullopt;
  IoError error = IoError::custom(ErrorKind::InvalidInput,
                                  "unsupported VORN_IO_BACKEND \"" + lower + "\" (supported: auto, psync)");
  return "vorn-io: " + error.to_string() + "; using the probed backend instead";
}

// Never destroyed: runtime workers still read and write through it while
// the process's exit handlers run, and a worker can outlive any static.
IoDriver& IoDriver::global() {
  // A function-local static is initialised once even when several threads make the first call
  // together. The environment variable is therefore read a single time, and changing it later has
  // no effect.
  static IoDriver& driver = *platform::lifetime::keep_until_exit<IoDriver>([] {
    auto value = vorn_base::env::process_var("VORN_IO_BACKEND");
    // Through the library's log, never a write of our own to standard error
    // that could wait on a pipe nobody reads.
    if (auto warning = backend_warning(value ? std::optional<std::string_view>(*value) : std::nullopt)) {
      // The warning goes in as an argument to "{}", not as the format string, because it contains
      // the user's value, and braces in that would be read as format fields.
      VORN_LOG(vorn_base::log::Level::Warn, "vorn_io::driver", "{}", *warning);
    }
    // Reached whether or not a warning was logged, so a bad setting never keeps the driver from
    // being made.
    return IoDriver(std::make_shared<psync::PsyncDriver>());
  }());
  return driver;
}

// Each operation: copies of its inputs into one job, awaited on the pool
// (reads first try the page cache on the calling thread). The
// job is built outside the co_await expression (see "Coroutines and GCC 12" in docs/architecture.md).
#define VORN_IO_JOB(...)                                 \
  auto task = SyscallPool::global().submit(__VA_ARGS__); \
  auto result = co_await std::move(task).wait();         \
  co_return result

namespace {

// The first read of a head on the calling thread: enough for the small
// store files read whole (epoch and bucket files), little enough to
// take for a transient buffer.
constexpr size_t kHeadProbe = 65536;

// Reads `buf` from offset `done` (what is already in it) as far as the page
// cache answers on this thread; the count in it then. A failure of the read
// itself is the read's failure.
std::expected<size_t, IoError> fill_from_cache(int fd, std::span<uint8_t> buf, size_t done = 0) {
  // A buffer over the inline limit is not tried at all. Returning `done` unchanged reads to the
  // caller as "nothing more from the cache", and the pool takes over from there.
  if (buf.size() > psync::kInlineReadLimit) return done;
  while (done < buf.size()) {
    const iovec iov{buf.data() + done, buf.size() - done};
    // `done` serves as both the position in the buffer and the offset in the file, so this works
    // only for a buffer that mirrors the file from byte 0.
    auto got = psync::read_cached_at(fd, std::span<const iovec>(&iov, 1), done);
    if (!got) return std::unexpected(std::move(got.error()));
    // Zero ends the loop without an error. For a 10000-byte buffer where the cache gives 4096
    // bytes and then none, the result is 4096 and the other 5904 are left to the pool.
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// The rest of a read begun from the cache, on the pool: the buffer back, full.
boost::asio::awaitable<std::expected<buffer::BytesMut, IoError>> fill_rest_on_pool(std::shared_ptr<FileHandle> file,
                                                                                   buffer::BytesMut buf, size_t done) {
  // The job owns the buffer and a share of the file. If the awaiting coroutine goes away, the pool
  // thread still writes into live memory through an open descriptor.
  auto task = SyscallPool::global().submit(
      [file = std::move(file), buf = std::move(buf), done]() mutable -> std::expected<buffer::BytesMut, IoError> {
        // Continues exactly where the cache stopped: with `done` at 4096 it fills the buffer from
        // byte 4096 and reads the file from offset 4096. Coming up short is a failure, since the
        // buffer was sized from an earlier status.
        auto filled = psync::fill_at(file->fd(), buf.span().subspan(done), done, "file shrank while reading");
        if (!filled) return std::unexpected(std::move(filled.error()));
        // The explicit move is needed because `buf` is a capture, not a local; returning it
        // plainly would not move it.
        return std::move(buf);
      });
  auto result = co_await std::move(task).wait();
  co_return result;
}

// `buf` filled from offset `done`: from the cache on this thread as far as it
// answers, the rest on the pool.
boost::asio::awaitable<std::expected<buffer::BytesMut, IoError>> fill_buffer(std::shared_ptr<FileHandle> file,
                                                                             buffer::BytesMut buf, size_t done = 0) {
  auto cached = fill_from_cache(file->fd(), buf.span(), done);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  // An empty buffer also ends here, 0 of 0 bytes filled, without a read or a pool job.
  if (*cached == buf.size()) co_return std::move(buf);
  auto rest = fill_rest_on_pool(std::move(file), std::move(buf), *cached);
  auto filled = co_await std::move(rest);
  co_return filled;
}

}  // namespace

// Opens and status reads first try the kernel's caches on the calling thread
// (`psync::open_cached`, `psync::status_cached`): a cold store operation is a
// chain of small opens whose hand-offs to the pool cost far more than the
// calls. Whatever the caches cannot answer, failures included, goes to the
// pool as before.
boost::asio::awaitable<std::expected<IoFile, IoError>> IoDriver::open(std::filesystem::path path,
                                                                      OpenOptions options) const {
  // Options that yield no flags are not reported here. They skip the cache try and go to the pool
  // job, whose result the caller gets.
  if (auto flags = file::open_flags(options)) {
    if (auto cached = psync::open_cached(path.c_str(), *flags))
      co_return IoFile(backend_, std::make_shared<FileHandle>(cached->fd));
  }
  // The macro declares `task` and `result` and then returns, so it can stand only once in a
  // function and must be its last statement.
  VORN_IO_JOB([b = backend_, path = std::move(path), options] { return b->open(b, path, options); });
}

boost::asio::awaitable<std::expected<IoDriver::OpenedHead, IoError>> IoDriver::open_read_head(
    std::filesystem::path path, OpenOptions options, size_t head_length) const {
  auto flags = file::open_flags(options);
  std::optional<psync::CachedOpen> cached;
  if (flags) cached = psync::open_cached(path.c_str(), *flags);
  if (cached) {
    auto handle = std::make_shared<FileHandle>(cached->fd);
    // Compared as 64-bit values, so a large size is not cut before the comparison. With a
    // head_length of 4096, a 100-byte file gives 100 and a 1 MiB file gives 4096.
    const size_t n = std::min<uint64_t>(static_cast<uint64_t>(cached->status.st_size), head_length);
    // Passes a copy of the handle, because the same open file is handed to the caller below.
    auto fill = fill_buffer(handle, buffer::uninit_buffer(n));
    auto filled = co_await std::move(fill);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    OpenedHead opened{IoFile(backend_, std::move(handle)), cached->status, std::move(*filled).freeze()};
    co_return opened;
  }
  VORN_IO_JOB([b = backend_, path = std::move(path), options, head_length] {
    return b->open_read_head(b, path, options, head_length);
  });
}

boost::asio::awaitable<std::expected<IoDriver::OpenedStatus, IoDriver::OpenStatusError>> IoDriver::open_with_status(
    std::filesystem::path path, OpenOptions options) const {
  if (auto flags = file::open_flags(options)) {
    // This route can only succeed. A failure that must be told apart as open or status comes from
    // the pool job.
    if (auto cached = psync::open_cached(path.c_str(), *flags))
      co_return OpenedStatus{IoFile(backend_, std::make_shared<FileHandle>(cached->fd)), cached->status};
  }
  VORN_IO_JOB([b = backend_, path = std::move(path), options] { return b->open_with_status(b, path, options); });
}

boost::asio::awaitable<std::expected<IoDriver::Head, IoError>> IoDriver::read_head(std::filesystem::path path,
                                                                                   OpenOptions options,
                                                                                   size_t head_length) const {
  auto flags = file::open_flags(options);
  std::optional<std::expected<psync::CachedHead, IoError>> cached;
  // Asks for one byte more than the head, so that a file ending at the head can be told from a
  // longer one: a head_length of 4096 asks for 4097 bytes. A head_length of 0 skips this try.
  if (flags && head_length > 0)
    cached = psync::read_head_cached(path.c_str(), *flags, std::min(head_length + 1, kHeadProbe));
  // An error held in the cached result is final; only an empty optional leads on to the pool.
  if (cached && !*cached) co_return std::unexpected(std::move(cached->error()));
  if (cached && !(*cached)->open) {
    buffer::BytesMut& bytes = (*cached)->bytes;
    // Taken before the trim below, which would otherwise make the reported size that of the head.
    const uint64_t size = bytes.size();
    bytes.set_len(std::min<uint64_t>(size, head_length));
    co_return Head{size, std::move(bytes).freeze(), std::nullopt};
  }
  if (cached) {
    auto handle = std::make_shared<FileHandle>((*cached)->open->fd);
    const auto size = static_cast<uint64_t>((*cached)->open->status.st_size);
    buffer::BytesMut buf = std::move((*cached)->bytes);
    const size_t n = std::min<uint64_t>(size, head_length);
    const size_t read = buf.size();
    // The first read already covers the head, extra byte included: 4097 bytes read for a head of
    // 4096 are cut to 4096.
    if (n <= read) {
      buf.set_len(n);
    } else {
      // The first read was capped below the head. For a head_length of 100000 in a 1 MiB file,
      // 65536 bytes are in hand, the buffer grows to 100000, and the fill reads the missing 34464
      // from offset 65536.
      buf.resize(n);
      auto fill = fill_buffer(handle, std::move(buf), read);
      auto filled = co_await std::move(fill);
      if (!filled) co_return std::unexpected(std::move(filled.error()));
      buf = std::move(*filled);
    }
    // On this route the file is handed over even when the head turns out to hold all of it.
    co_return Head{size, std::move(buf).freeze(), IoFile(backend_, std::move(handle))};
  }
  // Written out instead of using the macro, because the job's result must be turned into a `Head`
  // before it is returned.
  auto task = SyscallPool::global().submit([b = backend_, path = std::move(path), options, head_length] {
    return b->open_read_head(b, path, options, head_length);
  });
  auto opened = co_await std::move(task).wait();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Head{static_cast<uint64_t>(opened->status.st_size), std::move(opened->head), std::move(opened->file)};
}

boost::asio::awaitable<std::expected<struct ::stat, IoError>> IoDriver::metadata(std::filesystem::path path) const {
  // Returns the cached answer as it stands, status or error.
  if (auto cached = psync::status_cached(path.c_str(), true)) co_return std::move(*cached);
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->metadata(path); });
}

boost::asio::awaitable<std::expected<stat::Stat, IoError>> IoDriver::stat(std::filesystem::path path) const {
  if (auto cached = psync::status_cached(path.c_str(), true)) {
    if (!*cached) co_return std::unexpected(std::move(cached->error()));
    co_return stat::Stat::from(**cached);
  }
  // Calls `psync::std_stat` directly, so unlike `metadata` and `symlink_stat` this job carries no
  // share of the backend.
  VORN_IO_JOB([path = std::move(path)] { return psync::std_stat(path); });
}

boost::asio::awaitable<std::expected<stat::Stat, IoError>> IoDriver::symlink_stat(std::filesystem::path path) const {
  // Passes false where `stat` passes true; the rest of the cache route is the same.
  if (auto cached = psync::status_cached(path.c_str(), false)) {
    if (!*cached) co_return std::unexpected(std::move(cached->error()));
    co_return stat::Stat::from(**cached);
  }
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->symlink_stat(path); });
}

boost::asio::awaitable<std::expected<std::optional<bool>, IoError>> IoDriver::holds_name_exactly(
    std::filesystem::path) const {
  // Success with an empty optional, which callers must keep apart from a plain false.
  co_return std::optional<bool>();  // cannot tell; nothing to ask the file system
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::rename(std::filesystem::path from,
                                                                      std::filesystem::path to) const {
  VORN_IO_JOB([b = backend_, from = std::move(from), to = std::move(to)] { return b->rename(from, to); });
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::remove_file(std::filesystem::path path) const {
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->remove_file(path); });
}

boost::asio::awaitable<std::expected<dir::DirStream, IoError>> IoDriver::read_dir(std::filesystem::path path) const {
  // Opening and reading the first chunk share one job, so the stream starts with entries in hand.
  // The return type is spelled out because the two returns differ in type.
  VORN_IO_JOB([path = std::move(path)]() -> std::expected<dir::DirStream, IoError> {
    DIR* d = ::opendir(path.c_str());
    // Must directly follow `opendir`, as another call in between could overwrite errno.
    if (d == nullptr) return std::unexpected(IoError::last_os_error());
    dir::Chunk first = dir::read_std_chunk(dir::Reader(d, path));
    return dir::DirStream(std::move(first.reader), std::move(first.entries));
  });
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::create_dir_all(std::filesystem::path path) const {
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->create_dir_all(path); });
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::set_permissions(std::filesystem::path path,
                                                                               uint16_t mode) const {
  VORN_IO_JOB([b = backend_, path = std::move(path), mode] { return b->set_permissions(path, mode); });
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::make_owner_writable(std::filesystem::path path) const {
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->make_owner_writable(path); });
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::remove_dir(std::filesystem::path path) const {
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->remove_dir(path); });
}

boost::asio::awaitable<std::expected<uint64_t, IoError>> IoDriver::copy(std::filesystem::path from,
                                                                        std::filesystem::path to) const {
  VORN_IO_JOB([b = backend_, from = std::move(from), to = std::move(to)] { return b->copy(from, to); });
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::remove_dir_all(std::filesystem::path path) const {
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->remove_dir_all(path); });
}

boost::asio::awaitable<std::expected<Bytes, IoError>> IoDriver::read_file_bytes(std::filesystem::path path) const {
  if (auto cached = psync::open_cached(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    auto handle = std::make_shared<FileHandle>(cached->fd);
    const uint64_t size = static_cast<uint64_t>(cached->status.st_size);
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (auto too_big = check_whole_file_len(size)) co_return std::unexpected(std::move(*too_big));
    auto fill = fill_buffer(std::move(handle), buffer::uninit_buffer(static_cast<size_t>(size)));
    auto filled = co_await std::move(fill);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    co_return std::move(*filled).freeze();
  }
  VORN_IO_JOB([b = backend_, path = std::move(path)] { return b->read_file_bytes(path); });
}

boost::asio::awaitable<std::expected<struct ::stat, IoError>> IoDriver::write_file_bytes(std::filesystem::path path,
                                                                                         Bytes data, bool sync) const {
  // Refused before a job is queued, so the target file is left untouched.
  if (auto too_big = check_whole_file_len(data.size())) co_return std::unexpected(std::move(*too_big));
  VORN_IO_JOB([b = backend_, path = std::move(path), data = std::move(data), sync] {
    return b->write_file_bytes(path, data, sync);
  });
}

boost::asio::awaitable<std::expected<struct ::stat, IoError>> IoDriver::file_metadata_raw(
    std::shared_ptr<FileHandle> file) const {
  // The captured share keeps the file alive while the job uses the reference.
  VORN_IO_JOB([b = backend_, file = std::move(file)] { return b->file_metadata(*file); });
}

boost::asio::awaitable<std::expected<Bytes, IoError>> IoDriver::read_exact_at_raw(std::shared_ptr<FileHandle> file,
                                                                                  uint64_t offset,
                                                                                  size_t length) const {
  // A zero-length read succeeds at any offset without looking at the file.
  if (length == 0) co_return Bytes();
  if (length <= psync::kInlineReadLimit) {
    // From the page cache on this thread when it is all there; else on the pool.
    buffer::BytesMut buf = buffer::uninit_buffer(length);
    const iovec iov{buf.span().data(), length};
    auto cached = psync::read_cached_at(file->fd(), std::span<const iovec>(&iov, 1), offset);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    // Only a full answer counts. If 1024 of 4096 bytes come back, they are dropped and the pool
    // reads the whole range again from `offset`, unlike `fill_buffer`, which keeps its partial
    // result.
    if (*cached == length) co_return std::move(buf).freeze();
  }
  VORN_IO_JOB(
      [b = backend_, file = std::move(file), offset, length] { return b->read_exact_at(*file, offset, length); });
}

boost::asio::awaitable<std::expected<void, IoError>> IoDriver::sync_raw(std::shared_ptr<FileHandle> file,
                                                                        bool data_only) const {
  VORN_IO_JOB([b = backend_, file = std::move(file), data_only] { return b->sync(*file, data_only); });
}

#undef VORN_IO_JOB

}  // namespace vorn_io::driver
