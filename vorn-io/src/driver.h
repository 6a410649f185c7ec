// The file I/O driver: the only road from the library to the file system.
// Every operation copies its inputs into one job, hands the job to the
// syscall pool and completes with the job's result, so file calls that may
// wait for the disk never run on a runtime's threads. The exception is a
// small positional read the page cache can answer whole: it is tried on the
// calling thread with a read that refuses to wait (`psync::read_cached_at`),
// and goes to the pool when it would wait:
//
//   auto& io = IoDriver::global();
//   auto file = co_await io.open(path, OpenOptions{.read = true});
//   auto head = co_await file->read_exact_at(0, 16);
//
// Opens and status reads likewise try the kernel's caches first and go to
// the pool when the path lookup would wait.
//
// Errors are platform I/O errors, passed up unchanged. An operation whose
// caller stops waiting still runs its job to the end; the job then releases
// what it was given (paths, buffers, file shares, holders).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-io/src/buffer.h"
#include "vorn-io/src/dir.h"
#include "vorn-io/src/file.h"
#include "vorn-io/src/pool.h"
#include "vorn-io/src/psync.h"
#include "vorn-io/src/stat.h"

namespace vorn_io::driver {

using buffer::Bytes;
using file::FileHandle;
using file::IoFile;
using file::OpenOptions;
using vorn_base::io_error::IoError;

// None when the length fits the 8 MiB whole-file limit; else InvalidInput.
std::optional<IoError> check_whole_file_len(uint64_t length);

// The warning the library's log gets for a VORN_IO_BACKEND value (none: the
// value is fine). The positional backend is taken either way.
std::optional<std::string> backend_warning(std::optional<std::string_view> value);

class IoDriver {
 public:
  // The process-wide driver, made at the first call.
  static IoDriver& global();

  using OpenedHead = psync::PsyncDriver::OpenedHead;

  // --- paths -------------------------------------------------------------------
  boost::asio::awaitable<std::expected<IoFile, IoError>> open(std::filesystem::path path, OpenOptions options) const;
  // The open file, its status right after opening and its first
  // min(size, head_length) bytes.
  boost::asio::awaitable<std::expected<OpenedHead, IoError>> open_read_head(std::filesystem::path path,
                                                                            OpenOptions options,
                                                                            size_t head_length) const;
  using OpenedStatus = psync::PsyncDriver::OpenedStatus;
  using OpenStatusError = psync::PsyncDriver::OpenStatusError;
  // The open file and its status right after opening; a failure says whether
  // the open or the status read failed.
  boost::asio::awaitable<std::expected<OpenedStatus, OpenStatusError>> open_with_status(std::filesystem::path path,
                                                                                        OpenOptions options) const;
  // The size of a file and its first min(size, head_length) bytes, for a
  // caller that reads on only when the file is longer than that: `file` is
  // then the open file. A file the kernel's caches hold, no longer than the
  // first read, is read on the calling thread without a status read and
  // closed again (`psync::read_head_cached`); any other as by
  // open_read_head.
  struct Head {
    uint64_t size = 0;
    Bytes head;
    std::optional<IoFile> file;  // present whenever the file is longer than `head`
  };
  boost::asio::awaitable<std::expected<Head, IoError>> read_head(std::filesystem::path path, OpenOptions options,
                                                                 size_t head_length) const;
  boost::asio::awaitable<std::expected<struct ::stat, IoError>> metadata(std::filesystem::path path) const;
  boost::asio::awaitable<std::expected<stat::Stat, IoError>> stat(std::filesystem::path path) const;
  boost::asio::awaitable<std::expected<stat::Stat, IoError>> symlink_stat(std::filesystem::path path) const;
  // Whether the directory holds exactly this name; this backend cannot tell.
  boost::asio::awaitable<std::expected<std::optional<bool>, IoError>> holds_name_exactly(
      std::filesystem::path path) const;
  boost::asio::awaitable<std::expected<void, IoError>> rename(std::filesystem::path from,
                                                              std::filesystem::path to) const;
  boost::asio::awaitable<std::expected<void, IoError>> remove_file(std::filesystem::path path) const;
  boost::asio::awaitable<std::expected<dir::DirStream, IoError>> read_dir(std::filesystem::path path) const;
  boost::asio::awaitable<std::expected<void, IoError>> create_dir_all(std::filesystem::path path) const;
  boost::asio::awaitable<std::expected<void, IoError>> set_permissions(std::filesystem::path path, uint16_t mode) const;
  boost::asio::awaitable<std::expected<void, IoError>> make_owner_writable(std::filesystem::path path) const;
  boost::asio::awaitable<std::expected<void, IoError>> remove_dir(std::filesystem::path path) const;
  // Contents and permission bits; a clone where the file system can.
  boost::asio::awaitable<std::expected<uint64_t, IoError>> copy(std::filesystem::path from,
                                                                std::filesystem::path to) const;
  boost::asio::awaitable<std::expected<void, IoError>> remove_dir_all(std::filesystem::path path) const;
  // The whole file, up to 8 MiB.
  boost::asio::awaitable<std::expected<Bytes, IoError>> read_file_bytes(std::filesystem::path path) const;
  // Writes the file in place (not atomically), up to 8 MiB.
  boost::asio::awaitable<std::expected<struct ::stat, IoError>> write_file_bytes(std::filesystem::path path, Bytes data,
                                                                                 bool sync) const;

  // Replaces the file's whole content so readers see the old or the new
  // file, never a mixture: the segments go to `temp` (opened with
  // `options`), are synced when asked, and `temp` is renamed over
  // `final_path`; with `sync` the directory is synced too, and its failure is
  // reported. The holder is kept until all of that is done, also when the
  // caller stops waiting.
  template <buffer::StableBufList S, class Holder = buffer::NoHolder>
  boost::asio::awaitable<std::expected<void, IoError>> write_file_segments_atomic(S segments, Holder holder,
                                                                                  std::filesystem::path temp,
                                                                                  std::filesystem::path final_path,
                                                                                  OpenOptions options,
                                                                                  bool sync) const {
    auto flags = file::open_flags(options);
    if (!flags) co_return std::unexpected(flags.error());
    auto task = pool::SyscallPool::global().submit(
        [backend = backend_, segments = std::move(segments), holder = std::move(holder), temp = std::move(temp),
         final_path = std::move(final_path), open_flags = *flags, sync]() mutable {
          return backend->write_file_segments_atomic(std::move(segments), std::move(holder), temp, final_path,
                                                     open_flags, sync);
        });
    auto result = co_await std::move(task).wait();
    co_return result;
  }

  // Several backend calls as one pool job, for a caller whose calls follow
  // one another with nothing to wait for in between (listing a folder and
  // opening what it lists): `job(backend)` runs on a pool thread, and every
  // system call it makes goes through the backend's table like any other.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, const std::shared_ptr<psync::PsyncDriver>&>> run_together(
      F job) const {
    auto task = pool::SyscallPool::global().submit(
        [backend = backend_, job = std::move(job)]() mutable { return job(backend); });
    auto result = co_await std::move(task).wait();
    co_return result;
  }

  // `job(backend)` on the calling thread, for a job made only of calls that
  // the kernel's caches answer (the `psync::*_cached` calls); a job that
  // finds it needs more gives none, and its caller goes to run_together.
  template <class F>
  std::invoke_result_t<F&, const std::shared_ptr<psync::PsyncDriver>&> run_cached(F job) const {
    return job(backend_);
  }

  // --- open files -----------------------------------------------------------------
  boost::asio::awaitable<std::expected<struct ::stat, IoError>> file_metadata_raw(
      std::shared_ptr<FileHandle> file) const;
  boost::asio::awaitable<std::expected<Bytes, IoError>> read_exact_at_raw(std::shared_ptr<FileHandle> file,
                                                                          uint64_t offset, size_t length) const;
  boost::asio::awaitable<std::expected<void, IoError>> sync_raw(std::shared_ptr<FileHandle> file, bool data_only) const;

  template <buffer::WriteBuf B>
  boost::asio::awaitable<std::expected<B, IoError>> write_all_at_raw(std::shared_ptr<FileHandle> file, uint64_t offset,
                                                                     B buf) const {
    auto task = pool::SyscallPool::global().submit(
        [backend = backend_, file = std::move(file), offset, buf = std::move(buf)]() mutable {
          return backend->write_all_at(*file, offset, std::move(buf));
        });
    auto result = co_await std::move(task).wait();
    co_return result;
  }

  // One preadv into the list after `skip` bytes: the list back, with the
  // count read. A small read the page cache can answer is made on the
  // calling thread.
  template <buffer::StableBufListMut L>
  boost::asio::awaitable<std::expected<std::pair<L, size_t>, IoError>> read_vectored_at_raw(
      std::shared_ptr<FileHandle> file, uint64_t offset, L list, uint64_t skip) const {
    {
      const std::vector<iovec> iov = psync::gather(list.byte_segments_mut(), skip);
      size_t wanted = 0;
      for (const iovec& v : iov) wanted += v.iov_len;
      if (wanted <= psync::kInlineReadLimit) {
        auto cached = psync::read_cached_at(file->fd(), iov, offset);
        if (!cached) co_return std::unexpected(std::move(cached.error()));
        if (*cached > 0) co_return std::pair<L, size_t>(std::move(list), *cached);
      }
    }
    auto task = pool::SyscallPool::global().submit(
        [backend = backend_, file = std::move(file), offset, list = std::move(list), skip]() mutable {
          return backend->read_vectored_at(*file, offset, std::move(list), skip);
        });
    auto result = co_await std::move(task).wait();
    co_return result;
  }

  template <class Holder>
  boost::asio::awaitable<std::expected<void, IoError>> set_len_raw(std::shared_ptr<FileHandle> file, uint64_t length,
                                                                   Holder holder) const {
    auto task = pool::SyscallPool::global().submit(
        [backend = backend_, file = std::move(file), length, holder = std::move(holder)]() mutable {
          auto result = backend->set_len(*file, length);
          { [[maybe_unused]] Holder released = std::move(holder); }
          return result;
        });
    auto result = co_await std::move(task).wait();
    co_return result;
  }

 private:
  explicit IoDriver(std::shared_ptr<psync::PsyncDriver> backend) noexcept : backend_(std::move(backend)) {}
  std::shared_ptr<psync::PsyncDriver> backend_;
};

}  // namespace vorn_io::driver

// --- IoFile's generic operations ------------------------------------------------------

namespace vorn_io::file {

template <buffer::WriteBuf B>
boost::asio::awaitable<std::expected<B, IoError>> IoFile::write_all_at(uint64_t offset, B buf) const {
  return driver::IoDriver::global().write_all_at_raw(file_, offset, std::move(buf));
}

template <buffer::StableBufListMut L>
boost::asio::awaitable<std::expected<L, IoError>> IoFile::read_exact_vectored_at(uint64_t offset, L list) const {
  uint64_t total = 0;
  for (const auto& seg : list.byte_segments_mut()) total += seg.size();
  uint64_t done = 0;
  while (done < total) {
    auto read = driver::IoDriver::global().read_vectored_at_raw(file_, offset + done, std::move(list), done);
    auto pass = co_await std::move(read);
    if (!pass) co_return std::unexpected(pass.error());
    list = std::move(pass->first);
    if (pass->second == 0) {
      co_return std::unexpected(IoError::custom(vorn_base::io_error::ErrorKind::UnexpectedEof,
                                                "file ended before the requested read length"));
    }
    done += pass->second;
  }
  co_return std::move(list);
}

template <class Holder>
boost::asio::awaitable<std::expected<void, IoError>> IoFile::set_len(uint64_t length, Holder holder) const {
  return driver::IoDriver::global().set_len_raw(file_, length, std::move(holder));
}

}  // namespace vorn_io::file
