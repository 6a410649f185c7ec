// Advisory file locks between processes (and between tasks of one process):
// an exclusive flock on a separate lock file, held for as long as the
// `FSLock` lives. A configuration file "x.toml" is locked through
// "x.toml.lock" beside it, a directory through the file "lock" inside it.
//
// Waiting never blocks a thread and never gives up: every attempt is a
// non-blocking flock, the pauses between attempts (0.2 ms doubling to 10 ms)
// are sleeps of the calling task on the toolkit's clock
// (platform/async/time.h), and a wait of 5 seconds or more logs one warning.
// Dropping the waiting task closes the file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"

namespace vorn_base::fs::lock {

using io_error::IoError;

// An open descriptor of a lock file, or none.
class LockFile {
 public:
  LockFile() noexcept = default;
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();
  int fd() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A held lock: unlocked, then closed, when dropped.
class FSLock {
 public:
  FSLock(FSLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FSLock& operator=(FSLock&& other) noexcept;
  FSLock(const FSLock&) = delete;
  FSLock& operator=(const FSLock&) = delete;
  ~FSLock();

  // Takes over a file on which this process holds the flock.
  explicit FSLock(LockFile&& locked) noexcept : fd_(locked.release()) {}

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// <canonical parent>/<file name>.lock, creating the parent first when asked.
[[nodiscard]] std::expected<std::filesystem::path, IoError> file_lock_path(const std::filesystem::path& path,
                                                                           bool create_dirs);

// Opens the file for reading, or creates it (mode 0666) when that fails.
[[nodiscard]] std::expected<LockFile, IoError> open_lock_file(const std::filesystem::path& path);
// open_lock_file, and once more after 10 ms.
boost::asio::awaitable<std::expected<LockFile, IoError>> open_with_retry(std::filesystem::path path);

// One non-blocking exclusive flock.
[[nodiscard]] std::expected<void, IoError> try_lock(const LockFile& file);
bool is_lock_contended(const IoError& error) noexcept;

// Takes the lock file at exactly this path, waiting as long as it takes.
boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_exact_path(std::filesystem::path lock_path);
// One attempt: none when another holder has it.
boost::asio::awaitable<std::expected<std::optional<FSLock>, IoError>> try_acquire_exact_path(
    std::filesystem::path lock_path);
// The lock of a file (see file_lock_path); failures to open or lock become
// "Failed to acquire lock file \"<lock path>\"".
boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_file_lock(std::filesystem::path path, bool create_dirs);
// The lock file "lock" inside the directory, which must exist.
boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_directory_lock(std::filesystem::path directory);

namespace detail {
// The waiting loop with its warning threshold as a parameter.
boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_exact_path_warning_after(
    std::filesystem::path lock_path, std::chrono::seconds warn_after);
}  // namespace detail

}  // namespace vorn_base::fs::lock
