/*
 * Opens, reads and measures content that lives in a file, and refuses virtual content with an
 * error that names the operation. The public members are thin: each copies its object into a
 * coroutine of the unnamed namespace, which does the work. Opening has two layers, open_once_of
 * for a single attempt with an I/O error and open_of for the retries and the storage error built
 * from the last failure. Reads through a handle all end in read_window_of, which checks the window
 * before the driver sees it.
 */
#include "vorn-storage/src/content.h"

#include <sys/stat.h>

#include <utility>

#include "vorn-io/src/driver.h"

namespace vorn_storage::content {

using vorn_base::io_error::ErrorKind;
using vorn_io::driver::IoDriver;
namespace leaf = vorn_base::error;

namespace {

// Coroutine bodies take their object by value, so a temporary handle or
// source stays alive until the operation completes.

boost::asio::awaitable<std::expected<WindowRead, IoError>> read_window_of(ContentHandle handle, WindowRead window) {
  const IoFile* file = handle.file();
  if (!file)
    co_return std::unexpected(IoError::custom(ErrorKind::Unsupported, "virtual content cannot be read as a file"));
  // Start is tested first so that the subtraction cannot wrap, and start plus length is never
  // formed because it could overflow. With a buffer of 10, start 5 and length 6, the room left is
  // 5 and the window is refused.
  if (window.start > window.buffer.size() || window.length > window.buffer.size() - window.start) {
    co_return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "read window lies outside its buffer"));
  }
  // Copied out first: the same call moves the window away, and the order in which arguments are
  // evaluated is not fixed.
  const uint64_t position = window.position;
  auto op = file->read_exact_vectored_at(position, std::move(window));
  auto filled = co_await std::move(op);
  co_return filled;
}

boost::asio::awaitable<std::expected<Bytes, IoError>> read_all_of(ContentHandle handle, size_t length) {
  WindowRead window{.buffer = vorn_io::buffer::uninit_buffer(length), .start = 0, .length = length, .position = 0};
  auto op = read_window_of(std::move(handle), std::move(window));
  auto filled = co_await std::move(op);
  // A failed read drops the window here, so bytes of the uninitialised buffer never reach a
  // caller.
  if (!filled) co_return std::unexpected(filled.error());
  co_return std::move(filled->buffer).freeze();
}

boost::asio::awaitable<std::expected<ContentHandle, IoError>> open_once_of(ContentSource source) {
  const std::filesystem::path* path = source.path();
  if (!path) co_return std::unexpected(IoError::custom(ErrorKind::Unsupported, "virtual content has no file to open"));
  auto& io = IoDriver::global();
  auto open_op = io.open(*path, vorn_io::file::OpenOptions::reading());
  auto file = co_await std::move(open_op);
  if (!file) co_return std::unexpected(file.error());
  // The status comes from the open file, not from the path, so the check holds for the very file
  // that will be read even if the path is replaced meanwhile. It is needed because a directory can
  // be opened for reading too.
  auto stat_op = file->metadata();
  auto status = co_await std::move(stat_op);
  if (!status) co_return std::unexpected(status.error());
  if (!S_ISREG(status->st_mode)) {
    // The file closes with its last holder, here.
    co_return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "not a regular file: " + path->string()));
  }
  co_return ContentHandle(std::move(*file));
}

// Failures that waiting will not cure. InvalidInput covers the non-regular file and Unsupported
// the virtual content, both reported by open_once_of; an error of another kind, such as an I/O
// error, is worth another attempt.
bool fails_at_once(const IoError& error) noexcept {
  switch (error.kind()) {
    case ErrorKind::NotFound:
    case ErrorKind::InvalidInput:
    case ErrorKind::Unsupported: return true;
    default: return false;
  }
}

// The schedule is held by value, so each open counts its own waits. A wait that answers false
// means the schedule is used up, and the error of the latest attempt is the one reported; with 10
// waits that makes 11 attempts.
boost::asio::awaitable<std::expected<ContentHandle, StorageError>> open_of(ContentSource source, Retry schedule) {
  for (;;) {
    auto op = open_once_of(source);
    auto opened = co_await std::move(op);
    if (opened) co_return std::move(*opened);
    const IoError& error = opened.error();
    if (fails_at_once(error)) {
      co_return std::unexpected(
          StorageError(leaf::InvalidArguments{"open file: " + source.to_string() + ": " + error.to_string()}));
    }
    auto wait = schedule.wait();
    if (!co_await std::move(wait)) {
      co_return std::unexpected(StorageError::internal_with_context(error, "open file: " + source.to_string()));
    }
  }
}

// One attempt without a schedule. A missing file is therefore Internal here, while the same file
// given to open is InvalidArguments.
boost::asio::awaitable<std::expected<Bytes, StorageError>> read_all_source(ContentSource source) {
  const std::filesystem::path* path = source.path();
  if (!path) {
    co_return std::unexpected(
        StorageError(leaf::InvalidArguments{"read: " + source.to_string() + ": virtual content is not read here"}));
  }
  auto op = IoDriver::global().read_file_bytes(*path);
  auto bytes = co_await std::move(op);
  if (!bytes) {
    co_return std::unexpected(StorageError::internal_with_context(bytes.error(), "read file: " + path->string()));
  }
  co_return std::move(*bytes);
}

boost::asio::awaitable<std::expected<uint64_t, StorageError>> size_of(ContentSource source) {
  const std::filesystem::path* path = source.path();
  if (!path) {
    co_return std::unexpected(
        StorageError(leaf::InvalidArguments{"size: " + source.to_string() + ": virtual content has no file status"}));
  }
  auto op = IoDriver::global().stat(*path);
  auto status = co_await std::move(op);
  if (!status) {
    co_return std::unexpected(
        StorageError::internal_with_context(status.error(), "failed to query file metadata: " + path->string()));
  }
  co_return status->size;
}

}  // namespace

boost::asio::awaitable<std::expected<WindowRead, IoError>> ContentHandle::read_window(WindowRead window) const {
  return read_window_of(*this, std::move(window));
}

boost::asio::awaitable<std::expected<Bytes, IoError>> ContentHandle::read_all(size_t length) const {
  return read_all_of(*this, length);
}

void ContentSource::display(std::string& out) const {
  if (const auto* p = path()) {
    out += p->string();
  } else {
    out += "immutable:";
    // The source holds either a path or an address, so a null path guarantees an address.
    address()->display(out);
  }
}

std::string ContentSource::to_string() const {
  std::string out;
  display(out);
  return out;
}

boost::asio::awaitable<std::expected<ContentHandle, StorageError>> ContentSource::open() const {
  return open_of(*this, open_schedule());
}

boost::asio::awaitable<std::expected<ContentHandle, StorageError>> ContentSource::open_with(Retry schedule) const {
  return open_of(*this, schedule);
}

boost::asio::awaitable<std::expected<ContentHandle, IoError>> ContentSource::open_once() const {
  return open_once_of(*this);
}

boost::asio::awaitable<std::expected<Bytes, StorageError>> ContentSource::read_all() const {
  return read_all_source(*this);
}

boost::asio::awaitable<std::expected<uint64_t, StorageError>> ContentSource::size() const { return size_of(*this); }

}  // namespace vorn_storage::content
