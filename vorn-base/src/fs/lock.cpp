/*
 * Taking a lock runs in three steps: work out the lock file's path, open or create that file, then
 * flock the descriptor. A `LockFile` owns a descriptor that is merely open; once try_lock
 * succeeds, the descriptor moves into an `FSLock`, whose destructor ends the lock. The acquire
 * functions share these steps and differ in how they find the path and in what they do when the
 * lock is taken. Failures travel as `IoError` values, and contention is told apart from real
 * failures by its error number alone.
 */
#include "vorn-base/src/fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-error-set/src/location.h"

namespace vorn_base::fs::lock {

namespace {

constexpr std::string_view kLockLogTarget = "vorn_base::fs::lock";

// The timer lives in the coroutine frame, so it lasts through the suspension. With use_awaitable a
// cancelled wait comes out as an exception.
boost::asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string quoted(const std::filesystem::path& p) {
  std::string out;
  vorn_error_set::location::append_debug_str(out, p.native());
  return out;
}

// The last normal component and everything before it, the way paths are
// taken apart component by component: repeated and trailing slashes and
// inner "." components do not count; a root, "." or ".." at the end is no
// file name.
struct Split {
  std::string parent;
  std::string name;
};
// "/a//./b/" gives the parts "a" and "b", so parent "/a" and name "b". "/a/.." ends in ".." and
// gives none. An inner ".." stays in the parent, for realpath to resolve.
std::optional<Split> split_file_name(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view p = path;
  const bool absolute = !p.empty() && p.front() == '/';
  size_t i = 0;
  bool first = true;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    // A "." is kept only as the first part of a relative path: "./x" gives parent "." and name
    // "x".
    if (!part.empty() && !(part == "." && !(first && !absolute))) parts.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
  Split s;
  s.name = std::string(parts.back());
  if (absolute) s.parent = "/";
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!s.parent.empty() && s.parent.back() != '/') s.parent += '/';
    s.parent += parts[k];
  }
  return s;
}

// Resolves links, so different spellings of one directory lead to the same lock file. The path
// must exist. Given a null buffer, realpath allocates the result, which has to be freed here.
std::expected<std::filesystem::path, IoError> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(IoError::last_os_error());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

std::expected<void, IoError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An error does not count if the directory is there after all, for instance because another
  // process made it meanwhile.
  if (ec && !std::filesystem::is_directory(path)) return std::unexpected(IoError::from_raw_os_error(ec.value()));
  return {};
}

// A signal can interrupt open, which is then simply repeated. O_CLOEXEC matters for locking: a
// flock belongs to the open file description, so a program started by exec could otherwise inherit
// it and keep the lock alive. On failure errno is left for the caller.
int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

FSLock& FSLock::operator=(FSLock&& other) noexcept {
  if (this != &other) {
    // The explicit unlock frees the lock even while a forked child still has a copy of the
    // descriptor; close alone would wait for the last copy.
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FSLock::~FSLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::expected<std::filesystem::path, IoError> file_lock_path(const std::filesystem::path& path, bool create_dirs) {
  std::optional<Split> split = split_file_name(path.native());
  if (!split) return std::unexpected(IoError::other("Acquiring file lock on path with no file"));
  if (create_dirs) {
    if (auto made = create_dir_all(split->parent); !made) return std::unexpected(made.error());
  }
  // Must follow the directory creation, since realpath fails on a missing parent. The file itself
  // is not resolved and need not exist.
  auto parent = canonicalize(split->parent);
  if (!parent) return std::unexpected(parent.error());
  return *parent / (split->name + ".lock");
}

std::expected<LockFile, IoError> open_lock_file(const std::filesystem::path& path) {
  // A FIFO at the name would hold a plain open until a writer came, and a
  // link could lead the lock anywhere: neither waits, and only a regular
  // file is taken.
  constexpr int kNoWait = O_NOFOLLOW | O_NONBLOCK;
  // Takes ownership first, so each early return closes the descriptor. The error is built before
  // that close runs and could change errno.
  const auto regular = [](int fd) -> std::expected<LockFile, IoError> {
    LockFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_raw_os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return file;
  };
  // Reading is tried first because flock needs no write access: an existing lock file that this
  // user may only read still works.
  int fd = open_retrying(path.c_str(), O_RDONLY | kNoWait, 0);
  if (fd >= 0) return regular(fd);
  // Only a missing name leads on to creation. A link fails with ELOOP under O_NOFOLLOW and is
  // reported as it is.
  if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
  // Without O_EXCL, a file that another process created since the first open is opened rather than
  // refused, so both compete for the same lock.
  fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | kNoWait, 0666);
  if (fd >= 0) return regular(fd);
  return std::unexpected(IoError::last_os_error());
}

// The path is taken by value so that the frame still owns it after the pause. Any first failure is
// dropped, and the second result stands.
boost::asio::awaitable<std::expected<LockFile, IoError>> open_with_retry(std::filesystem::path path) {
  if (auto file = open_lock_file(path)) co_return std::move(*file);
  co_await sleep_for(std::chrono::milliseconds(10));
  co_return open_lock_file(path);
}

std::expected<void, IoError> try_lock(const LockFile& file) {
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return {};
  return std::unexpected(IoError::last_os_error());
}

// A custom error has no system code, so it never compares equal and never counts as contention.
bool is_lock_contended(const IoError& error) noexcept { return error.raw_os_error() == EWOULDBLOCK; }

namespace detail {

boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_exact_path_warning_after(
    std::filesystem::path lock_path, std::chrono::seconds warn_after) {
  auto opened = co_await open_with_retry(lock_path);
  if (!opened) co_return std::unexpected(opened.error());
  LockFile file = std::move(*opened);

  // The pauses and the warning go by the toolkit's clock, so a test can run a
  // long wait by hand.
  const auto start = platform::async::now();
  std::chrono::microseconds pause(200);
  bool warned = false;
  for (;;) {
    auto locked = try_lock(file);
    // The descriptor moves into the lock, leaving `file` with nothing to close.
    if (locked) co_return FSLock(std::move(file));
    if (!is_lock_contended(locked.error())) co_return std::unexpected(locked.error());  // file closes here
    if (!warned) {
      // Rounds down to whole seconds: with a threshold of 5, a wait of 4.9 s counts as 4 and does
      // not warn yet.
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(platform::async::now() - start);
      if (waited >= warn_after) {
        VORN_LOG(log::Level::Warn, kLockLogTarget, "Still waiting for lock {} held by another process after {} seconds",
                 quoted(lock_path), waited.count());
        warned = true;
      }
    }
    co_await platform::async::sleep(pause);
    // Runs 200, 400, 800, 1600, 3200, 6400 µs; the next doubling, 12800, is cut to 10000 and stays
    // there.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace detail

boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_exact_path(std::filesystem::path lock_path) {
  return detail::acquire_exact_path_warning_after(std::move(lock_path), std::chrono::seconds(5));
}

// Three outcomes: a lock, an empty optional when another holder has it, or an error. In the last
// two `opened` closes its descriptor on return.
boost::asio::awaitable<std::expected<std::optional<FSLock>, IoError>> try_acquire_exact_path(
    std::filesystem::path lock_path) {
  auto opened = co_await open_with_retry(lock_path);
  if (!opened) co_return std::unexpected(opened.error());
  auto locked = try_lock(*opened);
  if (locked) co_return std::optional<FSLock>(FSLock(std::move(*opened)));
  if (is_lock_contended(locked.error())) co_return std::optional<FSLock>();
  co_return std::unexpected(locked.error());
}

boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_file_lock(std::filesystem::path path, bool create_dirs) {
  auto lock_path = file_lock_path(path, create_dirs);
  // Errors in finding the path pass through unchanged; only those of the acquisition below are
  // replaced by the general message.
  if (!lock_path) co_return std::unexpected(lock_path.error());
  auto lock = co_await acquire_exact_path(*lock_path);
  if (!lock) co_return std::unexpected(IoError::other("Failed to acquire lock file " + quoted(*lock_path)));
  co_return std::move(*lock);
}

// Nothing creates the directory here, so a missing one fails in canonicalize with ENOENT before
// any lock file is made.
boost::asio::awaitable<std::expected<FSLock, IoError>> acquire_directory_lock(std::filesystem::path directory) {
  auto canonical = canonicalize(directory.native());
  if (!canonical) co_return std::unexpected(canonical.error());
  co_return co_await acquire_exact_path(*canonical / "lock");
}

}  // namespace vorn_base::fs::lock
