// Open files of the driver: `OpenOptions` for every open, and `IoFile`, an
// open file whose reads and writes are all positional, so clones used from
// several tasks at once never disturb each other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-io/src/buffer.h"

namespace vorn_io::psync {
class PsyncDriver;
}

namespace vorn_io::file {

using vorn_base::io_error::IoError;

// Append mode is never used and files are created with mode 0666 (before the
// umask); neither is an option.
struct OpenOptions {
  int32_t custom_flags = 0;  // extra open(2) flags
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;  // fail with AlreadyExists when the file exists
  bool truncate = false;

  static OpenOptions reading() { return OpenOptions{.read = true}; }
};

// The open(2) flags for the options (close-on-exec always); InvalidInput for
// combinations the platform refuses (no access mode, creation without write).
[[nodiscard]] std::expected<int, IoError> open_flags(const OpenOptions& options);

// One descriptor, closed when the last holder lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

class IoFile {
 public:
  IoFile(std::shared_ptr<psync::PsyncDriver> driver, std::shared_ptr<FileHandle> file) noexcept
      : driver_(std::move(driver)), file_(std::move(file)) {}

  // Another IoFile sharing the descriptor; no job.
  IoFile clone() const { return *this; }

  const std::shared_ptr<FileHandle>& handle() const noexcept { return file_; }
  int fd() const noexcept { return file_->fd(); }

  // fstat
  boost::asio::awaitable<std::expected<struct ::stat, IoError>> metadata() const;
  // Exactly `length` bytes from `offset`, or UnexpectedEof.
  boost::asio::awaitable<std::expected<buffer::Bytes, IoError>> read_exact_at(uint64_t offset, size_t length) const;
  // The whole buffer at `offset`; the buffer comes back for reuse.
  template <buffer::WriteBuf B>
  boost::asio::awaitable<std::expected<B, IoError>> write_all_at(uint64_t offset, B buf) const;
  // Fills every segment of the list from `offset` on, one job per partial read.
  template <buffer::StableBufListMut L>
  boost::asio::awaitable<std::expected<L, IoError>> read_exact_vectored_at(uint64_t offset, L list) const;
  // ftruncate; the holder is kept until the call is done.
  template <class Holder = buffer::NoHolder>
  boost::asio::awaitable<std::expected<void, IoError>> set_len(uint64_t length, Holder holder = {}) const;
  // Data to stable storage.
  boost::asio::awaitable<std::expected<void, IoError>> sync_data() const;

 private:
  std::shared_ptr<psync::PsyncDriver> driver_;
  std::shared_ptr<FileHandle> file_;
};

}  // namespace vorn_io::file
