#include "src/core/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/desktop/app.h"
#include "platform/facts/child_process.h"
#include "platform/facts/crash_groups.h"
#include "platform/facts/private_file.h"
#include "platform/facts/signals.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/app/commands.h"
#include "src/core/log_writer_test_hooks.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/redact.h"
#include "src/core/logging/sentry_bridge.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::log_writer {

namespace fs = std::filesystem;
namespace plugins = platform::desktop::plugins;

namespace {

bool prefix_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

plugins::LogLevel to_plugin_level(log::Level level) {
  switch (level) {
    case log::Level::error: return plugins::LogLevel::error;
    case log::Level::warn: return plugins::LogLevel::warn;
    case log::Level::info: return plugins::LogLevel::info;
    case log::Level::debug: return plugins::LogLevel::debug;
    case log::Level::trace: return plugins::LogLevel::trace;
  }
  return plugins::LogLevel::trace;
}

log::Level from_plugin_level(plugins::LogLevel level) {
  switch (level) {
    case plugins::LogLevel::error: return log::Level::error;
    case plugins::LogLevel::warn: return log::Level::warn;
    case plugins::LogLevel::info: return log::Level::info;
    case plugins::LogLevel::debug: return log::Level::debug;
    case plugins::LogLevel::trace: return log::Level::trace;
  }
  return log::Level::trace;
}

// Set by tests before start-up; read once by install.
std::optional<log::Level> g_max_level_for_tests;

// Records that came from the web interface are not sent back to it.
constexpr std::string_view kWebviewTarget = "webview";

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// U+0080..U+009F: a terminal takes U+009B as CSI and U+009D as OSC.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// A record is one line on the terminal and in the file: a child's or a peer's
// text must not colour, overwrite or forge lines, so its control characters
// are written as visible escapes.
void append_visible(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (is_c1_at(text, i)) {
      out += fmt::format("\\xc2\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (!is_control(c)) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
}

// Set while this thread calls the outputs of a writer: a record it logs then
// is queued behind the one in hand, and it never waits for itself.
thread_local const void* t_writing_log = nullptr;

struct WritingMark {
  explicit WritingMark(const void* writer) : previous(std::exchange(t_writing_log, writer)) {}
  ~WritingMark() { t_writing_log = previous; }
  const void* previous;
};

}  // namespace

std::vector<TargetLevel> library_target_levels() {
  return {
      {"nghttp2", log::Level::info},           // HTTP/2
      {"gnutls", log::Level::info},            // TLS
      {"beast::http", log::Level::info},       // HTTP
      {"beast::core", log::Level::info},       // HTTP utility layer
      {"curl", log::Level::info},              // HTTP client
      {"grpc", log::Level::info},              // service middleware
      {"gtk", log::Level::info},               // windowing
      {"webkit", log::Level::info},            // webview
      {"beast::websocket", log::Level::info},  // WebSocket
      {"asio::websocket", log::Level::info},   // its async wrapper
  };
}

std::string format_line(std::chrono::system_clock::time_point at, std::string_view target, log::Level level,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.reserve(line.size() + target.size() + message.size() + 12);
  append_visible(line, target);
  line += "][";
  line += log::level_name(level);
  line += "] ";
  append_visible(line, message);
  return line;
}

// --- RotatingFile -------------------------------------------------------------------

std::string refusal_reason(int error) {
  if (error == kAtBound) return "it is at its size bound and can be neither renamed nor cut in place";
  if (error == 0 || error == EAGAIN) return "its reader was held up";
  // The name of EFBIG ("File too large") does not say that a limit is why.
  if (error == EFBIG) return "past the file size limit (File too large)";
  return std::error_code(error, std::generic_category()).message();
}

RotatingFile::RotatingFile(fs::path folder, std::string stem, std::uint64_t max_bytes, std::size_t keep,
                           NameCheck check)
    : stem_(std::move(stem)),
      max_bytes_(max_bytes),
      keep_(keep),
      check_(std::move(check)),
      folder_(std::move(folder)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingFile::path() const {
  std::lock_guard lock(mu_);
  return path_locked();
}

fs::path RotatingFile::rotated_path(std::size_t n) const {
  std::lock_guard lock(mu_);
  return rotated_locked(n);
}

fs::path RotatingFile::rotated_locked(std::size_t n) const { return folder_ / fmt::format("{}.log.{}", stem_, n); }

namespace {
// Without O_NONBLOCK the open of a FIFO waits until a reader comes, and start-up
// with it; once open, writes wait as they do on a slow disk, and the writer
// queues the records that come meanwhile.
int open_log_for_append(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return fd;
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::chrono::steady_clock::time_point now_of(const NameCheck& check) {
  return check.now ? check.now() : std::chrono::steady_clock::now();
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// What a cut in place dropped: its lines and the time stamps of the first
// and the last of them ("[2026-12-16][05:30:00]"; empty when a line has none).
struct Dropped {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::string first;
  std::string last;
};

std::expected<std::size_t, int> pread_some(int fd, char* into, std::size_t n, std::uint64_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(at));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::string stamp_at(int fd, std::uint64_t at) {
  char head[22];
  auto got = pread_some(fd, head, sizeof head, at);
  if (!got || *got < sizeof head || head[0] != '[' || head[11] != ']' || head[12] != '[' || head[21] != ']') return {};
  return std::string(head, sizeof head);
}

// Moves the lines from the first line start at or after `from` to the start
// of the file (through `fd`, which has no O_APPEND) and cuts it there;
// answers the new size.
std::expected<std::uint64_t, int> drop_oldest(int fd, std::uint64_t size, std::uint64_t from, Dropped& dropped) {
  std::vector<char> block(64 * 1024);
  // The cut: the first line start at or after `from`.
  std::uint64_t cut = from == 0 ? 0 : size;
  for (std::uint64_t at = from > 0 ? from - 1 : size; at < size && cut == size;) {
    auto got =
        pread_some(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at)), at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const auto* feed = static_cast<const char*>(std::memchr(block.data(), '\n', *got));
    if (feed != nullptr) cut = at + static_cast<std::uint64_t>(feed - block.data()) + 1;
    at += *got;
  }
  // The dropped lines, counted, and where the last of them starts.
  std::uint64_t last_start = 0;
  for (std::uint64_t at = 0; at < cut;) {
    auto got =
        pread_some(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), cut - at)), at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) {
      if (block[i] != '\n') continue;
      ++dropped.lines;
      if (at + i + 1 < cut) last_start = at + i + 1;
    }
    at += *got;
  }
  dropped.bytes = cut;
  if (cut > 0) {
    dropped.first = stamp_at(fd, 0);
    dropped.last = stamp_at(fd, last_start);
  }
  // Forward, a block at a time: each block lands before where it was read.
  for (std::uint64_t at = cut; at < size;) {
    auto got =
        pread_some(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at)), at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    for (std::size_t done = 0; done < *got;) {
      const ssize_t n = ::pwrite(fd, block.data() + done, *got - done, static_cast<off_t>(at - cut + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    at += *got;
  }
  if (::ftruncate(fd, static_cast<off_t>(size - cut)) != 0) return std::unexpected(errno);
  return size - cut;
}

std::string describe(const Dropped& d) {
  std::string text = fmt::format("its oldest {} lines ({} bytes", d.lines, d.bytes);
  if (!d.first.empty() && !d.last.empty()) text += fmt::format(", {} to {}", d.first, d.last);
  return text + ") were dropped";
}

}  // namespace

std::expected<void, std::string> RotatingFile::open() {
  std::lock_guard lock(mu_);
  // The data folder above it too, on a first start: both are the user's alone.
  if (auto made = platform::facts::ensure_private_folder(folder_); !made) {
    return std::unexpected(fmt::format("cannot create log folder {}: {}", folder_.string(),
                                       std::error_code(made.error().err, std::generic_category()).message()));
  }
  const int fd = open_log_for_append(path_locked());
  if (fd < 0)
    return std::unexpected(fmt::format("cannot open log file {}: {}", path_locked().string(), std::strerror(errno)));
  adopt(fd);
  next_check_ = now_of(check_) + check_.every;
  return {};
}

void RotatingFile::adopt(int fd) {
  fd_ = fd;
  struct stat st {};
  const bool known = ::fstat(fd_, &st) == 0;
  regular_ = known && S_ISREG(st.st_mode);
  size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
  dev_ = known ? st.st_dev : 0;
  ino_ = known ? st.st_ino : 0;
}

void RotatingFile::notice(std::string message) {
  notices_.push_back(std::move(message));
  has_notices_.store(true, std::memory_order_release);
}

std::vector<std::string> RotatingFile::take_notices() {
  if (!has_notices_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  has_notices_.store(false, std::memory_order_relaxed);
  return std::exchange(notices_, {});
}

void RotatingFile::rotate(std::uint64_t line_bytes) {
  const fs::path current = path_locked();
  // Aside first: a file that cannot be renamed leaves the older ones where they are.
  const fs::path aside = rotated_locked(0);
  const int moved = keep_ == 0 ? ::unlink(current.c_str()) : ::rename(current.c_str(), aside.c_str());
  if (moved != 0 && errno != ENOENT) {
    cut_in_place(errno, line_bytes);
    return;
  }
  ::close(fd_);
  fd_ = -1;
  at_bound_ = false;
  if (moved == 0 && keep_ > 0) {
    std::error_code ec;
    fs::remove(rotated_locked(keep_), ec);
    for (std::size_t n = keep_; n > 1; --n) fs::rename(rotated_locked(n - 1), rotated_locked(n), ec);
    fs::rename(aside, rotated_locked(1), ec);
  }
  (void)reopen();
}

void RotatingFile::cut_in_place(int rename_error, std::uint64_t line_bytes) {
  // The newest half stays, and room for the line that is waiting.
  std::uint64_t from = size_ > max_bytes_ / 2 ? size_ - max_bytes_ / 2 : 0;
  if (size_ + line_bytes > max_bytes_) from = std::max(from, size_ + line_bytes - max_bytes_);
  from = std::min(from, size_);
  // A descriptor of its own without O_APPEND, which would send every write
  // to the end; an append-only file refuses it.
  const int rw = ::open(fmt::format("/proc/self/fd/{}", fd_).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  int cut_error = rw < 0 ? errno : 0;
  Dropped dropped;
  if (rw >= 0) {
    auto cut = drop_oldest(rw, size_, from, dropped);
    ::close(rw);
    if (cut) {
      size_ = *cut;
    } else {
      cut_error = cut.error();
    }
  }
  const fs::path current = path_locked();
  if (cut_error == 0) {
    at_bound_ = false;
    if (!said_unrenamable_) {
      notice(fmt::format("[log] the log file {} cannot be renamed to rotate it ({}), so it is cut in place: {}",
                         current.string(), errno_text(rename_error), describe(dropped)));
    } else {
      notice(fmt::format("[log] the log file {} was cut in place again: {}", current.string(), describe(dropped)));
    }
    said_unrenamable_ = true;
    return;
  }
  at_bound_ = true;
  retry_at_ = now_of(check_) + check_.every;
  if (!said_at_bound_) {
    notice(
        fmt::format("[log] the log file {} can be neither renamed ({}) nor cut in place ({}): it stays at its {} "
                    "bytes and takes no more lines",
                    current.string(), errno_text(rename_error), errno_text(cut_error), size_));
  }
  said_at_bound_ = true;
}

bool RotatingFile::reopen() {
  const int fd = open_log_for_append(path_locked());
  if (fd < 0) {
    last_error_.store(errno, std::memory_order_relaxed);
    return false;
  }
  adopt(fd);
  return true;
}

void RotatingFile::follow_name() {
  if (gone_) return;
  const auto now = now_of(check_);
  if (now < next_check_) return;
  next_check_ = now + check_.every;
  const fs::path was = path_locked();
  struct stat st {};
  if (::stat(was.c_str(), &st) == 0) {
    // Held; or no file since a rotation could not make one, which the write tries again.
    if (fd_ < 0 || (st.st_dev == dev_ && st.st_ino == ino_)) return;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return;
  }
  fs::path folder = check_.folder ? check_.folder() : folder_;
  if (folder.empty()) folder = folder_;
  const fs::path made = folder / (stem_ + ".log");
  int fd = -1;
  int error = 0;
  // Made as start-up makes the logs folder: the user's alone.
  if (auto ok = platform::facts::ensure_private_folder(folder); !ok) {
    error = ok.error().err;
  } else if (fd = open_log_for_append(made); fd < 0) {
    error = errno;
  }
  if (fd < 0) {
    if (!said_unmade_) {
      notice(
          fmt::format("[log] the log file {} is gone and none can be made in {} ({}); the log goes on into the one "
                      "that is gone until one can",
                      was.string(), folder.string(), errno_text(error)));
    }
    said_unmade_ = true;
    return;
  }
  said_unmade_ = false;
  if (fd_ >= 0) ::close(fd_);
  folder_ = folder;
  adopt(fd);
  at_bound_ = false;
  notice(made == was ? fmt::format("[log] the log file {} was gone (its folder removed, or the file moved away); the "
                                   "log goes on in a new file at its name",
                                   was.string())
                     : fmt::format("[log] the log file {} was gone (its folder removed, or the file moved away); the "
                                   "log goes on in {}, in the data folder the settings name now",
                                   was.string(), made.string()));
  if (made != was && check_.moved) check_.moved(made);
}

LineFate RotatingFile::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  follow_name();
  return write_locked(line);
}

bool RotatingFile::try_write_line(std::string_view line) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return write_locked(line) == LineFate::written;
}

namespace {

// The line and its line feed, from `done` bytes in, in as few writes as the
// descriptor takes; nothing allocated. Answers the errno that stopped it, 0
// when all of it was written.
int write_line_bytes(int fd, std::string_view line, std::size_t& done) noexcept {
  static constexpr char kLineFeed = '\n';
  const std::size_t total = line.size() + 1;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < line.size()) {
      parts[count++] = {const_cast<char*>(line.data() + done), line.size() - done};
    }
    parts[count++] = {const_cast<char*>(&kLineFeed), 1};
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

LineFate RotatingFile::write_locked(std::string_view line) {
  if (gone_) return LineFate::reader_gone;
  const std::uint64_t n = line.size() + 1;
  // A file that could be neither renamed nor cut is tried again at the
  // check's interval, not at every line.
  if (at_bound_) {
    if (now_of(check_) < retry_at_) {
      last_error_.store(kAtBound, std::memory_order_relaxed);
      return LineFate::no_room;
    }
    at_bound_ = false;
  }
  if (fd_ >= 0 && regular_ && size_ > 0 && size_ + n > max_bytes_) rotate(n);
  if (at_bound_) {
    last_error_.store(kAtBound, std::memory_order_relaxed);
    return LineFate::no_room;
  }
  // No file since a rotation could not make one (a full disk, no descriptor
  // left): each line tries again, and is counted when it cannot.
  if (fd_ < 0 && !reopen()) return LineFate::no_room;
  std::size_t done = 0;
  if (const int error = write_line_bytes(fd_, line, done); error != 0) {
    if (error == EPIPE) {
      // A pipe's reader that went away never comes back to this descriptor.
      ::close(fd_);
      fd_ = -1;
      gone_ = true;
      return LineFate::reader_gone;
    }
    last_error_.store(error, std::memory_order_relaxed);
    // The part that did fit goes again, so that the next line that fits
    // starts at the start of a line.
    if (done > 0 && regular_) (void)::ftruncate(fd_, static_cast<off_t>(size_));
    return LineFate::no_room;
  }
  size_ += n;
  return LineFate::written;
}

bool RotatingFile::write_line_now(std::string_view line) noexcept {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || gone_ || fd_ < 0) return false;
  std::size_t done = 0;
  if (write_line_bytes(fd_, line, done) != 0) return false;
  size_ += line.size() + 1;
  return true;
}

// --- NonBlockingStream --------------------------------------------------------------

NonBlockingStream::NonBlockingStream(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    // send() takes "don't wait" per call, so the shared descriptor keeps its mode.
    kind_ = Kind::socket;
    fd_ = fd;
    return;
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    // A file never waits for a reader, and a descriptor of its own would not
    // share the offset the parent gave us.
    kind_ = Kind::shared;
    fd_ = fd;
    return;
  }
  // A pipe, a FIFO or a terminal: a new open of the same object has a mode of
  // its own. A pipe whose reader is already gone fails it with ENXIO.
  const std::string name = fmt::format("/proc/self/fd/{}", fd);
  const int own = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) {
    kind_ = Kind::own;
    fd_ = own;
    own_fd_ = true;
  } else if (errno != ENXIO) {
    // No /proc to reopen through: the shared descriptor, written only when
    // poll says it has room.
    kind_ = Kind::shared;
    fd_ = fd;
  }
}

NonBlockingStream::~NonBlockingStream() {
  if (own_fd_) ::close(fd_);
}

bool NonBlockingStream::put(std::string_view head, std::string_view tail, std::size_t& done) noexcept {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const sigset_t output = platform::facts::output_signals();
  ::pthread_sigmask(SIG_BLOCK, &output, &previous);
  bool gone = false;
  const std::size_t total = head.size() + tail.size();
  while (done < total) {
    if (kind_ == Kind::shared) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
        gone = (p.revents & (POLLERR | POLLHUP)) != 0;
        last_error_.store(gone ? EPIPE : EAGAIN, std::memory_order_relaxed);
        break;
      }
    }
    iovec parts[2];
    int count = 0;
    if (done < head.size()) parts[count++] = {const_cast<char*>(head.data() + done), head.size() - done};
    const std::size_t in_tail = done > head.size() ? done - head.size() : 0;
    if (in_tail < tail.size()) parts[count++] = {const_cast<char*>(tail.data() + in_tail), tail.size() - in_tail};
    ssize_t n = 0;
    if (kind_ == Kind::socket) {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::writev(fd_, parts, count);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EAGAIN;
      gone = error == EPIPE || error == ECONNRESET;
      // Kept for the line that counts what did not fit: a held-up reader
      // (EAGAIN), no space (/dev/full, a full disk), a file size limit.
      last_error_.store(error, std::memory_order_relaxed);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (gone) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return !gone;
}

LineFate NonBlockingStream::write_line(std::string_view line) {
  if (kind_ == Kind::closed) return LineFate::reader_gone;
  if (!pending_.empty()) {
    std::size_t done = 0;
    if (!put(pending_, {}, done)) {
      kind_ = Kind::closed;
      return LineFate::reader_gone;
    }
    pending_.erase(0, done);
    if (!pending_.empty()) return LineFate::no_room;
  }
  std::size_t done = 0;
  if (!put(line, "\n", done)) {
    kind_ = Kind::closed;
    return LineFate::reader_gone;
  }
  if (done == 0) return LineFate::no_room;
  // Begun is kept whole: the rest goes before the next line.
  if (done < line.size() + 1) {
    pending_.assign(line.substr(done));
    pending_ += '\n';
  }
  return LineFate::written;
}

bool NonBlockingStream::write_line_now(std::string_view line) noexcept {
  if (kind_ == Kind::closed) return false;
  std::size_t done = 0;
  // The rest of a line a full pipe cut short ends first, or this one would
  // continue it.
  if (!pending_.empty() && (!put(pending_, {}, done) || done < pending_.size())) return false;
  done = 0;
  return put(line, "\n", done) && done > 0;
}

// --- LogWriter ----------------------------------------------------------------------

LogWriter::LogWriter(log::Level default_level, std::vector<TargetLevel> target_levels, Outputs outputs, Clock now)
    : default_level_(default_level),
      target_levels_(std::move(target_levels)),
      now_(std::move(now)),
      outputs_(std::move(outputs)),
      thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

bool LogWriter::enabled(log::Level level, std::string_view target) const {
  const TargetLevel* best = nullptr;
  for (const auto& t : target_levels_) {
    if (prefix_matches(target, t.prefix) && (!best || t.prefix.size() > best->prefix.size())) best = &t;
  }
  return static_cast<int>(level) <= static_cast<int>(best ? best->level : default_level_);
}

log::Level LogWriter::max_level() const {
  log::Level max = default_level_;
  for (const auto& t : target_levels_) max = std::max(max, t.level);
  return max;
}

LogWriter::Line LogWriter::make_line(log::Level level, std::string_view target, std::string message) const {
  std::string text = format_line(now_(), target, level, message);
  return Line{level, std::string(target), std::move(message), std::move(text)};
}

namespace {

// Bits of say_once: each of these is told once a run.
constexpr unsigned kSaidStdoutGone = 1;
constexpr unsigned kSaidFileGone = 2;
constexpr unsigned kSaidStdoutThrew = 4;
constexpr unsigned kSaidWebviewThrew = 8;
constexpr unsigned kSaidFileThrew = 16;

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

struct InOutputMark {
  InOutputMark(std::atomic<int>& at, int which) : at(at) { at.store(which, std::memory_order_release); }
  ~InOutputMark() { at.store(0, std::memory_order_release); }
  std::atomic<int>& at;
};

}  // namespace

void LogWriter::say_once(unsigned what, std::string message) {
  if ((said_ & what) != 0) return;
  said_ |= what;
  follow(make_line(log::Level::warn, kOwnTarget, std::move(message)));
}

// The outputs are a boundary: a throwing one (a webview gone mid-emit, a
// full disk in a standard library call) loses that record, never the log.
void LogWriter::write_outputs(const Line& line) {
  if (outputs_.stdout_line && !stdout_closed_) {
    InOutputMark mark(in_output_, static_cast<int>(InOutput::standard_output));
    try {
      switch (outputs_.stdout_line(line.text)) {
        case LineFate::written:
          if (const std::size_t unfit = stdout_unfit_.exchange(0); unfit > 0) follow(unfit_line(unfit));
          break;
        case LineFate::no_room: stdout_unfit_.fetch_add(1); break;
        case LineFate::reader_gone:
          stdout_closed_ = true;
          say_once(kSaidStdoutGone, "[log] standard output has no reader; the log goes on without it");
          break;
      }
    } catch (...) {
      say_once(kSaidStdoutThrew,
               fmt::format("[log] writing standard output failed: {}", what_of(std::current_exception())));
    }
  }
  if (line.standard_output_only) return;
  if (outputs_.webview && line.target != kWebviewTarget) {
    InOutputMark mark(in_output_, static_cast<int>(InOutput::webview));
    try {
      plugins::LogRecord r;
      r.level = to_plugin_level(line.level);
      r.target = line.target;
      r.message = line.message;
      outputs_.webview(r);
    } catch (...) {
      say_once(kSaidWebviewThrew,
               fmt::format("[log] writing to the page failed: {}", what_of(std::current_exception())));
    }
  }
  if (outputs_.file && !file_closed_) {
    InOutputMark mark(in_output_, static_cast<int>(InOutput::file));
    try {
      switch (outputs_.file->write_line(line.text)) {
        case LineFate::written:
          if (const std::size_t unfit = file_unfit_.exchange(0); unfit > 0) follow(file_unfit_line(unfit));
          break;
        case LineFate::no_room: file_unfit_.fetch_add(1); break;
        case LineFate::reader_gone:
          file_closed_ = true;
          say_once(kSaidFileGone, "[log] the log file has no reader; the log goes on without it");
          break;
      }
      // The file made again at its name, or cut in place: after the line, on every output.
      for (std::string& notice : outputs_.file->take_notices()) {
        follow(make_line(log::Level::warn, kOwnTarget, std::move(notice)));
      }
    } catch (...) {
      say_once(kSaidFileThrew, fmt::format("[log] writing the log file failed: {}", what_of(std::current_exception())));
    }
  }
}

void LogWriter::follow(Line line) {
  if (followers_.size() >= log::kMaxQueuedRecords) {
    std::lock_guard lock(mu_);
    ++dropped_;
    return;
  }
  followers_.push_back(std::move(line));
}

void LogWriter::write_with_followers(Line line) {
  write_outputs(line);
  while (!followers_.empty()) {
    Line next = std::move(followers_.front());
    followers_.pop_front();
    write_outputs(next);
  }
}

void LogWriter::run() {
  // A reader that goes away fails the write with EPIPE instead of ending the
  // program; no child is started from this thread, so none inherits the mask.
  // SIGTTOU too: a background job's writes to a `tostop` terminal go through
  // instead of stopping the program.
  platform::facts::block_output_signals();
  WritingMark mark(this);
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty() || dropped_ > 0; });
    if (queue_.empty() && dropped_ == 0) return;
    if (!queue_.empty()) {
      Line line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= line.text.size();
      lock.unlock();
      write_with_followers(std::move(line));
      lock.lock();
      written_count_.fetch_add(1, std::memory_order_acq_rel);
    }
    // The count once the queue is written, after the records kept meanwhile;
    // it stays counted until its line is written, for a reader that settles.
    if (dropped_ > 0 && queue_.empty()) {
      const std::size_t dropped = dropped_;
      lock.unlock();
      write_with_followers(
          make_line(log::Level::warn, kOwnTarget,
                    fmt::format("[log] {} records were dropped while the log output was held up", dropped)));
      lock.lock();
      dropped_ -= dropped;
    }
    written_.notify_all();
  }
}

void LogWriter::log(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  // A URL's user-info and query are where keys travel; the log files are uploaded
  // with diagnostics, so neither is kept.
  Line line = make_line(record.level, record.target,
                        logging::redact::redact_url_secrets(logging::redact::redact_credentials_only(record.message)));
  if (t_writing_log == this) {
    follow(std::move(line));
    return;
  }
  const bool warning = static_cast<int>(record.level) <= static_cast<int>(log::Level::warn);
  const std::size_t max_records = warning ? log::kMaxQueuedRecords : log::kMaxQueuedRecords - kWarningRoom;
  const std::size_t max_bytes = warning ? log::kMaxQueuedBytes : log::kMaxQueuedBytes / 8 * 7;
  const bool wait = record.level == log::Level::error;
  std::unique_lock lock(mu_);
  const std::size_t size = line.text.size();
  if (queue_.size() >= max_records || queued_bytes_ + size > max_bytes) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(line));
  queued_bytes_ += size;
  const std::uint64_t mine = queued_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  work_.notify_one();
  if (wait) {
    written_.wait_for(lock, kErrorWait, [&] { return written_count_.load(std::memory_order_acquire) >= mine; });
  }
}

bool LogWriter::settle(std::chrono::milliseconds limit) {
  if (t_writing_log == this) return false;
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_count_.load(std::memory_order_acquire);
  return written_.wait_for(lock, limit,
                           [&] { return written_count_.load(std::memory_order_acquire) >= target && dropped_ == 0; });
}

void LogWriter::flush() { (void)settle(kReadWait); }

LogWriter::Line LogWriter::unfit_line(std::size_t unfit) const {
  const int error = outputs_.stdout_error ? outputs_.stdout_error() : 0;
  if (error == 0 || error == EAGAIN) {
    return make_line(log::Level::warn, kOwnTarget,
                     fmt::format("[log] {} records did not fit standard output while its reader was held up", unfit));
  }
  return make_line(
      log::Level::warn, kOwnTarget,
      fmt::format("[log] {} records could not be written to standard output: {}", unfit, refusal_reason(error)));
}

LogWriter::Line LogWriter::file_unfit_line(std::size_t unfit) const {
  const int error = outputs_.file ? outputs_.file->last_error() : 0;
  return make_line(
      log::Level::warn, kOwnTarget,
      fmt::format("[log] {} records could not be written to the log file: {}", unfit, refusal_reason(error)));
}

void LogWriter::queue_own(Line line) {
  std::lock_guard lock(mu_);
  queued_bytes_ += line.text.size();
  queue_.push_back(std::move(line));
  queued_count_.fetch_add(1, std::memory_order_acq_rel);
  work_.notify_one();
}

void LogWriter::write_standard_output(std::string_view line) {
  Line own{
      .level = log::Level::info, .target = {}, .message = {}, .text = std::string(line), .standard_output_only = true};
  if (t_writing_log == this) {
    follow(std::move(own));
    return;
  }
  // Held to the bounds of a record below WARN; never waited for.
  std::lock_guard lock(mu_);
  if (queue_.size() >= log::kMaxQueuedRecords - kWarningRoom ||
      queued_bytes_ + own.text.size() > log::kMaxQueuedBytes / 8 * 7) {
    ++dropped_;
    return;
  }
  queued_bytes_ += own.text.size();
  queue_.push_back(std::move(own));
  queued_count_.fetch_add(1, std::memory_order_acq_rel);
  work_.notify_one();
}

std::size_t LogWriter::finish_at_exit(std::chrono::milliseconds limit) {
  // The lines standard output had no room for are counted in the file too,
  // which may otherwise never hear of them.
  if (const std::size_t unfit = stdout_unfit_.exchange(0); unfit > 0) queue_own(unfit_line(unfit));
  std::size_t left = 0;
  if (!settle(limit)) {
    std::lock_guard lock(mu_);
    left = static_cast<std::size_t>(queued_count_.load(std::memory_order_acquire) -
                                    written_count_.load(std::memory_order_acquire)) +
           dropped_;
  }
  const bool file_held = in_output_.load(std::memory_order_acquire) == static_cast<int>(InOutput::file);
  auto say = [&](const Line& line) {
    if (outputs_.file && !file_held && outputs_.file->try_write_line(line.text)) return;
    if (outputs_.stderr_line) (void)outputs_.stderr_line(line.text);
  };
  // The file still refusing them (a disk still full): standard error says so.
  if (const std::size_t unfit = file_unfit_.exchange(0); unfit > 0) say(file_unfit_line(unfit));
  if (left == 0) return 0;
  say(make_line(log::Level::warn, kOwnTarget,
                fmt::format("[log] {} records were not written: the log output was still held up at exit", left)));
  return left;
}

namespace {

// A crash's own line, put together without allocating: a signal handler
// may run while the crashed thread holds the allocator's lock.
class StackLine {
 public:
  void add(std::string_view text) noexcept {
    const std::size_t n = std::min(text.size(), sizeof bytes_ - size_);
    std::memcpy(bytes_ + size_, text.data(), n);
    size_ += n;
  }
  // At least `width` digits, zeros in front.
  void add_number(std::uint64_t value, int width = 1) noexcept {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 20);
    while (n < width && n < 20) digits[n++] = '0';
    while (n > 0 && size_ < sizeof bytes_) bytes_[size_++] = digits[--n];
  }
  std::string_view view() const noexcept { return {bytes_, size_}; }

 private:
  char bytes_[256];
  std::size_t size_ = 0;
};

// format_line's time stamp, computed by hand: gmtime_r may take the time
// zone's lock.
void add_utc_stamp(StackLine& out, std::chrono::system_clock::time_point at) noexcept {
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days to a civil date (the proleptic Gregorian calendar), era by era.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out.add("[");
  out.add_number(static_cast<std::uint64_t>(std::max<std::int64_t>(year, 0)), 4);
  out.add("-");
  out.add_number(static_cast<std::uint64_t>(month), 2);
  out.add("-");
  out.add_number(static_cast<std::uint64_t>(day), 2);
  out.add("][");
  out.add_number(static_cast<std::uint64_t>(rest / 3600), 2);
  out.add(":");
  out.add_number(static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out.add(":");
  out.add_number(static_cast<std::uint64_t>(rest % 60), 2);
  out.add("]");
}

}  // namespace

void LogWriter::write_before_crash(std::chrono::milliseconds limit) {
  if (t_writing_log == this) return;
  // A terminate that ends in SIGABRT comes here twice.
  if (crash_written_.exchange(true, std::memory_order_acq_rel)) return;
  // Polled rather than waited on: this runs in a signal handler, maybe on a
  // thread that holds mu_.
  const std::uint64_t target = queued_count_.load(std::memory_order_acquire);
  const auto step = std::chrono::milliseconds(5);
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += step) {
    if (written_count_.load(std::memory_order_acquire) >= target) return;
    const timespec ts{0, std::chrono::nanoseconds(step).count()};
    ::nanosleep(&ts, nullptr);
  }
  // Only tried: the thread that crashed may be the one that holds it. The
  // queue is read in place, so that nothing is freed here.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const bool file_held = in_output_.load(std::memory_order_acquire) == static_cast<int>(InOutput::file);
  std::size_t written = 0;
  if (outputs_.file && !file_held) {
    for (const Line& line : queue_) {
      if (!outputs_.file->write_line_now(line.text)) break;
      ++written;
    }
  }
  // What the crash leaves unwritten is counted, where the exit would say it.
  const std::size_t unwritten = queue_.size() - written + dropped_;
  if (unwritten == 0) return;
  StackLine line;
  add_utc_stamp(line, now_());
  line.add("[");
  line.add(kOwnTarget);
  line.add("][WARN] [log] ");
  line.add_number(unwritten);
  line.add(" records were not written: the log output was still held up at a crash");
  if (outputs_.file && !file_held && outputs_.file->write_line_now(line.view())) return;
  if (outputs_.stderr_line) (void)outputs_.stderr_line(line.view());
}

void LogWriter::write(const plugins::LogRecord& record) {
  log::write(from_plugin_level(record.level), kWebviewTarget, record.message);
}

namespace {

// The process's writer, for its exit handlers; set once by install.
std::atomic<LogWriter*> g_exiting_writer{nullptr};

void settle_exiting_writer() {
  if (LogWriter* w = g_exiting_writer.load(std::memory_order_acquire)) (void)w->finish_at_exit(kExitWait);
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void write_log_then_terminate() {
  if (LogWriter* w = g_exiting_writer.load(std::memory_order_acquire)) w->write_before_crash(kCrashWait);
  platform::facts::crash_groups::kill_all();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// A crash, or a quit asked from the terminal (Ctrl-\), which ends with a core
// as a crash does.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGQUIT};
struct sigaction g_previous_fatal[std::size(kFatalSignals)];

bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE; }

// The program's own crash: what is queued is written (within a bound), then
// the signal goes on as it would have (a sanitizer's report, the default end):
// a fault comes again when the instruction does; a sent signal, or one the
// terminal sent, is raised again.
void write_log_then_die(int sig, siginfo_t* info, void*) {
  if (LogWriter* w = g_exiting_writer.load(std::memory_order_acquire)) w->write_before_crash(kCrashWait);
  // The exit steps that end the shell's children do not run on this end.
  platform::facts::crash_groups::kill_all();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_fatal[i], nullptr);
  }
  if (info == nullptr || info->si_code <= 0 || !is_fault(sig)) ::raise(sig);
}

// Registered before the library's relay: exit handlers run last first, so the
// relay hands its records over before the writer's queue is waited on.
void settle_at_exit(const std::shared_ptr<LogWriter>& writer) {
  auto* keep = platform::lifetime::keep_until_exit<std::shared_ptr<LogWriter>>(writer);
  LogWriter* none = nullptr;
  if (!g_exiting_writer.compare_exchange_strong(none, keep->get(), std::memory_order_acq_rel)) return;
  // A window application ends with quick_exit, a probe by returning from main.
  std::at_quick_exit(settle_exiting_writer);
  std::atexit(settle_exiting_writer);
  g_previous_terminate = std::set_terminate(write_log_then_terminate);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    // A quit the program was started with ignored (a shell's background job) stays so.
    if (kFatalSignals[i] == SIGQUIT && ::sigaction(SIGQUIT, nullptr, &g_previous_fatal[i]) == 0 &&
        (g_previous_fatal[i].sa_flags & SA_SIGINFO) == 0 && g_previous_fatal[i].sa_handler == SIG_IGN)
      continue;
    struct sigaction sa {};
    sa.sa_sigaction = write_log_then_die;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    ::sigaction(kFatalSignals[i], &sa, &g_previous_fatal[i]);
  }
}

}  // namespace

std::expected<std::shared_ptr<LogWriter>, std::string> install(const platform::desktop::AppHandle& app,
                                                               const fs::path& data_folder, std::string_view version) {
  fs::path folder = data_folder / "logs";
  std::string stem = logging::version_log_stem(version);
  logging::sentry_init::set_app_log_path(folder / (stem + ".log"));

  // A log folder removed while the program runs is made again where the
  // settings put the data folder then, as every other file of the program is.
  NameCheck check{.folder = [] { return app::commands::get_vesk_data_folder_path() / "logs"; },
                  .moved = [](const fs::path& path) { logging::sentry_init::set_app_log_path(path); }};
  auto file = std::make_shared<RotatingFile>(folder, stem, kMaxFileBytes, kKeepRotated, std::move(check));
  if (auto ok = file->open(); !ok) return std::unexpected(ok.error());
  Outputs outputs;
  auto out = std::make_shared<NonBlockingStream>(STDOUT_FILENO);
  outputs.stdout_line = [out](std::string_view line) { return out->write_line(line); };
  outputs.stdout_error = [out] { return out->last_error(); };
  auto err = std::make_shared<NonBlockingStream>(STDERR_FILENO);
  // Also a crash's: nothing it does allocates or waits.
  outputs.stderr_line = [err](std::string_view line) {
    return err->write_line_now(line) ? LineFate::written : LineFate::no_room;
  };
  outputs.webview = [app](const plugins::LogRecord& r) { plugins::LogPlugin::forward_to_webviews(app, r); };
  outputs.file = file;
  const log::Level max = g_max_level_for_tests.value_or(log::Level::debug);
  auto writer = std::make_shared<LogWriter>(max, library_target_levels(), std::move(outputs));
  settle_at_exit(writer);

  auto bridge = std::make_shared<logging::sentry_bridge::SentryLogBridge>(writer);
  if (!log::set_logger(bridge, max)) {
    return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
  }
  if (auto ok = app.plugin(plugins::make_log_plugin(writer)); !ok) return std::unexpected(ok.error().message);
  return writer;
}

namespace test_hooks {
void set_max_level(log::Level level) { g_max_level_for_tests = level; }
}  // namespace test_hooks

void check_api_base(std::string_view resolved, std::string_view configured) {
  auto trimmed = [](std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
  };
  constexpr std::string_view target = "app_lib::core::auth::agent_token";
  if (trimmed(resolved) == trimmed(configured)) {
    log::info(target, "[api-base] broker (compile-time) and chat proxy (runtime) agree: {}", configured);
  } else {
    log::warn(target,
              "[api-base] SPLIT-BRAIN: token broker (compile-time SERVICES_API_BASE_URL) targets {} but the chat "
              "proxy (runtime QUORREL_API_BASE_URL) targets {}. Minted tokens will NOT verify at the proxy's api "
              "\u2014 expect a 401 storm surfacing as `rarur_other` (#1088).",
              configured, resolved);
  }
}

}  // namespace app_lib::core::log_writer
