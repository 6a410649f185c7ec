/*
 * Translates open options into open(2) flags, closes a descriptor with its handle, and forwards
 * file operations to the global I/O driver, passing the shared handle.
 */
#include "vorn-io/src/file.h"

#include <fcntl.h>
#include <unistd.h>

#include "vorn-io/src/driver.h"

namespace vorn_io::file {

std::expected<int, IoError> open_flags(const OpenOptions& o) {
  int access;
  if (o.read && o.write) {
    access = O_RDWR;
  } else if (o.write) {
    access = O_WRONLY;
  } else if (o.read) {
    access = O_RDONLY;
  } else {
    return std::unexpected(IoError::from_raw_os_error(EINVAL));
  }
  // Read-only with truncate gets EINVAL here, before any open: POSIX leaves O_TRUNC with O_RDONLY
  // undefined.
  if (!o.write && (o.truncate || o.create || o.create_new)) return std::unexpected(IoError::from_raw_os_error(EINVAL));
  int creation = 0;
  // Takes precedence over create and truncate: O_EXCL refuses an existing file, so there is never
  // old content to cut.
  if (o.create_new) {
    creation = O_CREAT | O_EXCL;
  } else {
    if (o.create) creation |= O_CREAT;
    if (o.truncate) creation |= O_TRUNC;
  }
  // Access bits in custom_flags are masked out; otherwise O_WRONLY there would turn a read-only
  // open (O_RDONLY is 0) into a write-only one.
  return O_CLOEXEC | access | creation | (o.custom_flags & ~O_ACCMODE);
}

FileHandle::~FileHandle() {
  // A negative fd means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

boost::asio::awaitable<std::expected<struct ::stat, IoError>> IoFile::metadata() const {
  return driver::IoDriver::global().file_metadata_raw(file_);
}

boost::asio::awaitable<std::expected<buffer::Bytes, IoError>> IoFile::read_exact_at(uint64_t offset,
                                                                                    size_t length) const {
  return driver::IoDriver::global().read_exact_at_raw(file_, offset, length);
}

boost::asio::awaitable<std::expected<void, IoError>> IoFile::sync_data() const {
  return driver::IoDriver::global().sync_raw(file_, true);
}

}  // namespace vorn_io::file
