// What a content write reads from: a file, or content already held in the
// immutable store ("virtual content"), and the opened form that reads a file
// in windows. Every read is positional, so copies of one handle can read from
// several tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-base/src/retry.h"
#include "vorn-base/src/types.h"
#include "vorn-io/src/buffer.h"
#include "vorn-io/src/file.h"
#include "vorn-storage/src/error.h"

namespace vorn_storage::content {

using error::StorageError;
using vorn_base::io_error::IoError;
using vorn_base::retry::Retry;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::BytesMut;
using vorn_io::file::IoFile;

// One window of a file to be filled: `length` bytes of `buffer` from `start`
// on, read from file offset `position`. The window must lie inside the
// buffer's length.
struct WindowRead {
  BytesMut buffer;
  size_t start = 0;
  size_t length = 0;
  uint64_t position = 0;

  // The one segment vectored reads fill.
  std::vector<std::span<uint8_t>> byte_segments_mut() { return {std::span<uint8_t>(buffer.data() + start, length)}; }
};

// An opened source. Copies share the open file.
class ContentHandle {
 public:
  explicit ContentHandle(IoFile file) : value_(std::move(file)) {}
  explicit ContentHandle(Address address) : value_(address) {}

  const IoFile* file() const noexcept { return std::get_if<IoFile>(&value_); }
  const Address* address() const noexcept { return std::get_if<Address>(&value_); }

  // The window, filled; a file that ends first gives UnexpectedEof. An
  // immutable handle cannot be read here (Unsupported).
  boost::asio::awaitable<std::expected<WindowRead, IoError>> read_window(WindowRead window) const;
  // The first `length` bytes of the file as one shared buffer.
  boost::asio::awaitable<std::expected<Bytes, IoError>> read_all(size_t length) const;

 private:
  std::variant<IoFile, Address> value_;
};

class ContentSource {
 public:
  static ContentSource file(std::filesystem::path path) { return ContentSource(std::move(path)); }
  static ContentSource immutable(const Address& address) { return ContentSource(address); }

  const std::filesystem::path* path() const noexcept { return std::get_if<std::filesystem::path>(&value_); }
  const Address* address() const noexcept { return std::get_if<Address>(&value_); }

  // A file shows its path; virtual content "immutable:<address>".
  void display(std::string& out) const;
  std::string to_string() const;

  // Opens the source, trying again with the open schedule while the failure
  // may pass: a missing file, invalid input (not a regular file) and
  // virtual content fail at once as InvalidArguments; anything else, once
  // the schedule is used up, as Internal.
  boost::asio::awaitable<std::expected<ContentHandle, StorageError>> open() const;
  // The same with the given schedule.
  boost::asio::awaitable<std::expected<ContentHandle, StorageError>> open_with(Retry schedule) const;
  // One attempt: a regular file opened for reading.
  boost::asio::awaitable<std::expected<ContentHandle, IoError>> open_once() const;
  // The whole file in one buffer, within the driver's whole-file limit.
  boost::asio::awaitable<std::expected<Bytes, StorageError>> read_all() const;
  // The file's size from its status (following links); a failure is
  // Internal "failed to query file metadata: <path>", virtual content
  // InvalidArguments.
  boost::asio::awaitable<std::expected<uint64_t, StorageError>> size() const;

  // 10 ms doubling to 10 s, jitter of half the interval (at most 100 ms),
  // 10 waits: at most 11 attempts.
  static Retry open_schedule() { return Retry::make(10, 10'000, 10, 0.5f); }

 private:
  explicit ContentSource(std::filesystem::path path) : value_(std::move(path)) {}
  explicit ContentSource(const Address& address) : value_(address) {}

  std::variant<std::filesystem::path, Address> value_;
};

}  // namespace vorn_storage::content
