/*
 * Turns JSON values into a thread's files and back, on top of small wrappers for the POSIX file
 * calls. Reads load the whole file with read_all and then parse it; whole-file writes are
 * serialised in memory first and handed to replace_through. An append inspects only the last line,
 * and falls back to a full read and rewrite when that line does not parse. The lock table is
 * shared by the whole process, but the file functions here do not take a thread's lock themselves,
 * so the caller must already hold it.
 */
#include "src/core/threads/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/threads/utils.h"
#include "src/core/utf8.h"

namespace app_lib::core::threads::helpers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the outcome (a delayed write error shows here).
  int close() {
    // The member is cleared even when the close fails, so neither reset nor the destructor closes
    // the same number again; by then another thread may have been given it.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One write may take fewer bytes than offered, so the loop offers the remainder: if 4 of 10 bytes
// are taken, the next call gets the last 6. On failure the bytes already written stay in the file.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads the half-open range [from, to), so `to` must not be below `from`. The result is shorter
// than asked when the file ends early.
std::expected<std::string, std::string> read_range(int fd, off_t from, off_t to) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;  // shrunk meanwhile
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_all(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  // Read straight into the result, sized once for a file that does not grow
  // meanwhile (one byte more, so that its end needs no second buffer).
  struct stat st {};
  std::size_t room = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // A 100000-byte file gets 100001 bytes, so the read that returns 0 still has room; an exact fit
  // would double the buffer just to see the end. The floor of 64 KiB also covers a failed fstat.
  std::string bytes(std::max<std::size_t>(room + 1, 64 * 1024), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

// Writes the bytes to `tmp` (opened with `flags`), flushes them to disk and
// renames the file over `target`; on failure the temporary file is removed and
// the target keeps its content.
std::expected<void, std::string> replace_through(const fs::path& target, const fs::path& tmp, std::string_view bytes,
                                                 int flags) {
  // With O_EXCL in `flags` an existing `tmp` makes the open fail, and this path returns without
  // the unlink, so a file that this call did not create is left alone.
  Fd fd(::open(tmp.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail(w.error());
  // The order matters: the bytes must be flushed and the close must have succeeded before the
  // rename, or a crash could leave the target's name on incomplete content.
  if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
  if (fd.close() != 0) return fail(errno_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

std::string json_error_text(const json::exception& e) {
  std::string what = e.what();
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) what.erase(0, p + 2);
  return what;
}

// One JSON value with optional white space around it, in valid UTF-8.
std::optional<json> parse_line(std::string_view line) {
  if (!utf8::valid(line)) return std::nullopt;
  json value = platform::json::parse_or_discarded(line);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The mutex guards the map only during a lookup; the locks stored in it are held by callers
// independently of it.
struct LockTable {
  std::mutex mutex;
  std::unordered_map<std::string, ThreadLock> locks;
};

LockTable& lock_table() {
  // Never destroyed: detached flush work may still ask for a lock while the
  // process is ending.
  static auto* table = platform::lifetime::keep_until_exit<LockTable>();
  return *table;
}

}  // namespace

std::expected<json, std::string> parse_json(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) {
    std::string what = std::move(value.error().message);
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) what.erase(0, p + 2);
    return std::unexpected(std::move(what));
  }
  return std::move(*value);
}

std::expected<std::string, std::error_code> read_file_bytes(const fs::path& path) {
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(std::error_code(bytes.error(), std::generic_category()));
  return std::move(*bytes);
}

// dump throws when a string in the value is not valid UTF-8, which becomes the error here. A line
// feed inside a string is written as an escape, so the result is one physical line, as the
// messages file requires.
std::expected<std::string, std::string> compact_json(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

std::expected<std::string, std::string> pretty_json(const json& value) {
  try {
    return value.dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

// The text is built before a file is opened, so a value that cannot be serialised leaves the disk
// untouched. The temporary name is fixed, so two writers without the lock would share one
// temporary file.
std::expected<void, std::string> update_thread_metadata(const fs::path& data_folder, std::string_view thread_id,
                                                        const json& value) {
  auto path = utils::get_thread_metadata_path(data_folder, thread_id);
  if (!path) return std::unexpected(path.error());
  auto text = pretty_json(value);
  if (!text) return std::unexpected(text.error());
  fs::path tmp = *path;
  tmp += ".tmp";
  // A temporary file left by a crash is simply overwritten: the thread's lock
  // keeps two writers of one thread apart.
  return replace_through(*path, tmp, *text, O_TRUNC);
}

std::expected<MessageLines, std::string> read_message_lines(const fs::path& path) {
  MessageLines out;
  auto bytes = read_all(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return out;
    return std::unexpected(errno_text(bytes.error()));
  }
  std::string_view rest = *bytes;
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The line feed goes with its line, so a final one yields no extra blank line. For
    // "{}\n{\n{}\n" the second line fails with "{}\n" still in `rest`: corrupt_line is 2 and
    // lines_after_corrupt is true.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto value = parse_line(line);
    if (!value) {
      out.corrupt_line = number;
      out.lines_after_corrupt = !rest.empty();
      break;
    }
    out.messages.push_back(std::move(*value));
  }
  return out;
}

std::expected<Messages, std::string> read_messages_at_path(const fs::path& path, std::string_view thread_id) {
  auto read = read_message_lines(path);
  if (!read) return std::unexpected(read.error());
  if (read->corrupt_line) {
    log::warn(kLogTarget, "[threads] messages.jsonl for {} has a corrupt line {}; returning {} messages", thread_id,
              *read->corrupt_line, read->messages.size());
  }
  return std::move(read->messages);
}

std::expected<void, std::string> write_messages_to_file(const fs::path& path, const Messages& messages) {
  std::string buffer;
  for (const auto& m : messages) {
    auto line = compact_json(m);
    if (!line) return std::unexpected(line.error());
    buffer += *line;
    buffer += '\n';
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(std::string("second time provided was later than self"));
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A rewrite is built from a read that stopped at the first corrupt line, so
  // the lines after it would be gone: the old file is kept aside first.
  auto current = read_message_lines(path);
  if (!current) return std::unexpected(current.error());
  if (current->corrupt_line && current->lines_after_corrupt) {
    fs::path aside = path;
    aside += fmt::format(".corrupt-{}-{}", ::getpid(), nanos);
    // A hard link gives the existing file a second name without copying it. The later rename only
    // moves the first name to the new file, so the old bytes stay reachable. If the link fails,
    // the rewrite is given up.
    if (::link(path.c_str(), aside.c_str()) != 0) return std::unexpected(errno_text(errno));
    log::warn(kLogTarget, "[threads] {} has lines after its corrupt line {}; the whole file is kept as {}",
              path.string(), *current->corrupt_line, aside.filename().string());
  }
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), nanos);
  return replace_through(path, tmp, buffer, O_EXCL);
}

std::expected<void, std::string> append_message_line(const fs::path& path, std::string_view thread_id,
                                                     const json& message) {
  auto line = compact_json(message);
  if (!line) return std::unexpected(line.error());

  // Read access is needed to inspect the last line, and O_APPEND sends each write to the current
  // end. A missing file is created empty and skips the repair below.
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));

  if (st.st_size > 0) {
    auto last_byte = read_range(fd.get(), st.st_size - 1, st.st_size);
    if (!last_byte) return std::unexpected(last_byte.error());
    bool terminated = *last_byte == "\n";
    // The final line feed is left out of the search, or rfind would stop at it. "{}\n{}\n" has
    // size 6 and end 5; the feed at index 2 gives start 3, so the last line is bytes 3 and 4.
    off_t end = terminated ? st.st_size - 1 : st.st_size;
    // Walk back to the line feed before the last line, a block at a time.
    off_t start = end;
    constexpr off_t kBlock = 4096;
    while (start > 0) {
      off_t from = start > kBlock ? start - kBlock : 0;
      auto block = read_range(fd.get(), from, start);
      if (!block) return std::unexpected(block.error());
      auto nl = block->rfind('\n');
      if (nl != std::string::npos) {
        start = from + static_cast<off_t>(nl) + 1;
        break;
      }
      start = from;
    }
    auto last_line = read_range(fd.get(), start, end);
    if (!last_line) return std::unexpected(last_line.error());

    if (!parse_line(*last_line)) {
      // An append that was cut short: rewrite the file without that line.
      fd.reset();
      // This read stops at the first corrupt line, which may lie before the last one; the rewrite
      // then keeps the whole file aside.
      auto kept = read_messages_at_path(path, thread_id);
      if (!kept) return std::unexpected(kept.error());
      if (auto w = write_messages_to_file(path, *kept); !w) return w;
      // The rewrite renamed a new file over the path, so the earlier descriptor would have
      // appended to the replaced one.
      fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
      if (fd.get() < 0) return std::unexpected(errno_text(errno));
    } else if (!terminated) {
      // The last line is whole and only lacks its line feed; without this the new message would
      // join it and neither would parse.
      if (auto w = write_all(fd.get(), "\n"); !w) return w;
    }
  }

  std::string out = std::move(*line);
  out += '\n';
  if (auto w = write_all(fd.get(), out); !w) return w;
  if (fd.close() != 0) return std::unexpected(errno_text(errno));
  return {};
}

ThreadLock get_lock_for_thread(std::string_view thread_id) {
  auto& table = lock_table();
  std::lock_guard guard(table.mutex);
  auto [it, inserted] = table.locks.try_emplace(std::string(thread_id));
  // try_emplace leaves an existing entry alone and gives a new one a null pointer. It is filled
  // while the table's mutex is still held, so no other caller sees it null.
  if (inserted) it->second = std::make_shared<platform::async::Mutex>();
  return it->second;
}

}  // namespace app_lib::core::threads::helpers
