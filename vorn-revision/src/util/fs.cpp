/*
 * Removes paths, creates scratch files and switches execute bits, mostly in coroutines that wait
 * for the file driver or the syscall pool. unlink_as looks at the path to choose the kind of
 * removal and leaves the work to unlink_retrying, which may call make_removable between two
 * attempts. create_temp_file borrows a random name from generate_temppath and puts it inside a
 * fresh directory. set_executable acts on the answer of executable_permissions, and
 * metadata_set_executable turns its error into a log line.
 */
#include "vorn-revision/src/util/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>

#include <fmt/format.h>

#include <cerrno>

#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/pool.h"

namespace vorn_revision::util::fs {

namespace {

constexpr const char* kTarget = "vorn_revision::util::fs";
using vorn_base::io_error::ErrorKind;
using vorn_base::log::Level;
using vorn_io::driver::IoDriver;

std::string shown(const IoError& e) { return e.to_string(); }

std::filesystem::path temp_dir() {
  auto dir = vorn_base::env::process_var("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the scratch paths would become relative to the
  // current directory.
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

uint32_t random_u32() {
  // Each thread has its own buffer, so no lock is needed, and one filling serves 64 numbers.
  thread_local uint32_t buffer[64];
  thread_local size_t left = 0;
  if (left == 0) {
    size_t filled = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(buffer);
    while (filled < sizeof buffer) {
      // getrandom may deliver fewer bytes than asked for or be interrupted by a signal. `filled`
      // grows only by what arrived, so the next pass asks for the rest.
      ssize_t n = getrandom(bytes + filled, sizeof buffer - filled, 0);
      if (n > 0) filled += static_cast<size_t>(n);
    }
    left = 64;
  }
  return buffer[--left];
}

}  // namespace

boost::asio::awaitable<std::optional<bool>> removal_is_dir(std::filesystem::path path) {
  auto st = co_await IoDriver::global().symlink_stat(path);
  if (!st) {
    if (st.error().kind() != ErrorKind::NotFound)
      VORN_LOG(Level::Detail, kTarget, "Stat of path to delete {} failed: {}", path.native(), shown(st.error()));
    co_return std::nullopt;
  }
  co_return st->kind == vorn_io::stat::FileKind::Directory;
}

boost::asio::awaitable<std::expected<void, IoError>> unlink_as(std::filesystem::path path, RemovalKind dir_kind) {
  auto st = co_await IoDriver::global().symlink_stat(path);
  if (!st) {
    if (st.error().kind() == ErrorKind::NotFound) co_return std::expected<void, IoError>();
    // Only absence is success: a path we cannot look at may still be there,
    // and callers would go on as if it were gone.
    VORN_LOG(Level::Detail, kTarget, "Stat of path to delete {} failed: {}", path.native(), shown(st.error()));
    co_return std::unexpected(st.error());
  }
  const bool is_dir = st->kind == vorn_io::stat::FileKind::Directory;
  // If the path disappears after the status was read, unlink_retrying still reports success.
  co_return co_await unlink_retrying(std::move(path), is_dir ? dir_kind : RemovalKind::File);
}

boost::asio::awaitable<std::expected<void, IoError>> unlink_retrying(std::filesystem::path path, RemovalKind kind) {
  const IoDriver& io = IoDriver::global();
  bool repaired = false;
  for (;;) {
    std::expected<void, IoError> removed;
    switch (kind) {
      case RemovalKind::File: removed = co_await io.remove_file(path); break;
      case RemovalKind::Dir: removed = co_await io.remove_dir(path); break;
      case RemovalKind::DirAll: removed = co_await io.remove_dir_all(path); break;
    }
    if (removed || removed.error().kind() == ErrorKind::NotFound) co_return std::expected<void, IoError>();
    // `repaired` limits a tree to two attempts. Files and single directories return their first
    // error.
    if (kind == RemovalKind::DirAll && !repaired) {
      VORN_LOG(Level::Detail, kTarget, "Error deleting {}: {} - retry after making it removable", path.native(),
               shown(removed.error()));
      co_await make_removable(path);
      repaired = true;
      continue;
    }
    VORN_LOG(Level::Detail, kTarget, "Error deleting {}: {}", path.native(), shown(removed.error()));
    co_return std::unexpected(removed.error());
  }
}

// The outcome can be dropped because unlink_retrying tries the removal again and returns that
// attempt's error.
boost::asio::awaitable<void> make_removable(std::filesystem::path path) {
  (void)co_await IoDriver::global().make_owner_writable(std::move(path));
}

Retry file_unlink_retry() { return Retry::make(2, 500, 10, 0.5f); }

std::string join_relative(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base).append("/").append(name);
  return out;
}

std::filesystem::path generate_temppath(std::string_view prefix) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  name.reserve(prefix.size() + 1 + 16 + 10);
  name.append(prefix).append("-");
  for (int i = 0; i < 16; ++i) {
    uint32_t v;
    // The top six bits give 0 to 63, but the alphabet has 62 characters. Values from 62 << 26
    // (0xF8000000) upwards are drawn again, which keeps the index inside the alphabet and each
    // character equally likely.
    do v = random_u32();
    while (v >= 0xF8000000u);
    name += kAlphabet[v >> 26];
  }
  name += ".~vorntemp";
  return temp_dir() / name;
}

boost::asio::awaitable<std::expected<TempFile, IoError>> create_temp_file(std::string_view prefix) {
  // Only the file name of this path is used; its directory is replaced by the one mkdtemp makes.
  std::filesystem::path scratch = generate_temppath(prefix);
  std::string dir_template = (temp_dir() / "vorn-XXXXXX").native();
  // Two statements (see "Coroutines and GCC 12" in docs/architecture.md).
  auto job =
      vorn_io::pool::SyscallPool::global().submit([dir_template]() mutable -> std::expected<std::string, IoError> {
        // mkdtemp writes the final name over the X characters, so the lambda is mutable and
        // changes its own copy, which it then returns.
        if (!::mkdtemp(dir_template.data())) return std::unexpected(IoError::last_os_error());
        return dir_template;
      });
  auto made = co_await std::move(job).wait();
  if (!made) co_return std::unexpected(made.error());
  std::filesystem::path dir = *made;
  std::filesystem::path path = dir / scratch.filename();
  vorn_io::file::OpenOptions options{.custom_flags = O_NOFOLLOW, .read = true, .write = true, .create_new = true};
  auto file = co_await IoDriver::global().open(path, options);
  // A failed open leaves the new directory empty, so a plain remove_dir is enough. Its outcome is
  // ignored and the caller gets the error of the open.
  if (!file) {
    (void)co_await IoDriver::global().remove_dir(dir);
    co_return std::unexpected(file.error());
  }
  co_return TempFile{std::move(dir), std::move(path), std::move(*file)};
}

std::pair<bool, uint32_t> executable_permissions(uint32_t mode, bool executable) noexcept {
  const bool is_executable = (mode & 0100) != 0;
  // 0644 made executable gives (true, 0755). For 0744 the owner bit is already set, so the answer
  // is (false, 0755) and set_executable leaves the file alone.
  const uint32_t next = (mode & ~uint32_t{0111}) | (executable ? 0111u : 0u);
  return {executable != is_executable, next};
}

boost::asio::awaitable<std::expected<void, IoError>> set_executable(std::filesystem::path path, bool executable,
                                                                    std::optional<struct ::stat> known) {
  uint32_t mode;
  // A known status is used without looking at the path, so an outdated one can lead to a skipped
  // change or to old permission bits being written back.
  if (known) {
    mode = known->st_mode & 0xFFFF;
  } else {
    auto st = co_await IoDriver::global().metadata(path);
    if (!st) co_return std::unexpected(st.error());
    mode = st->st_mode & 0xFFFF;
  }
  auto [changed, next] = executable_permissions(mode, executable);
  if (!changed) co_return std::expected<void, IoError>();
  // The mode still holds the file type here: 0100644 has become 0100755, and the mask cuts it to
  // 0755. Setuid, setgid and sticky bits are kept.
  co_return co_await IoDriver::global().set_permissions(std::move(path), static_cast<uint16_t>(next & 07777));
}

boost::asio::awaitable<void> metadata_set_executable(std::filesystem::path path, bool executable,
                                                     std::optional<struct ::stat> known) {
  // The path is copied, not moved, because the log line below still needs it.
  auto done = co_await set_executable(path, executable, known);
  if (!done)
    VORN_LOG(Level::Warn, kTarget, "Failed to set the executable bit of {}: {}", path.native(), shown(done.error()));
}

}  // namespace vorn_revision::util::fs
