/*
 * Opens a path once, checks the descriptor rather than the name, and reads or copies through that
 * same descriptor, so a file swapped in at the path meanwhile changes neither the verdict nor the
 * bytes. The whole-file read and the copy both pass through open_regular_file first. The two
 * readers of an opened file start at its current offset, so a second call on one descriptor goes
 * on where the first stopped. Setting a file aside works on names alone and never opens it.
 */
#include "platform/facts/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>

namespace platform::facts {

namespace fs = std::filesystem;

namespace {

// The generic category is the one std::make_error_code uses, so a failed system call compares
// equal to the codes built by hand below and to std::errc values.
std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

}  // namespace

std::expected<OpenedRegularFile, std::error_code> open_regular_file(const fs::path& path, LastLink links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int nofollow = links == LastLink::refuse ? O_NOFOLLOW : 0;
  // O_NOCTTY keeps a terminal at this name from becoming the process's controlling terminal before
  // the type check refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow));
  if (!fd.valid()) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
  return OpenedRegularFile{std::move(fd), st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, std::error_code> read_opened_file(const OpenedRegularFile& file, std::size_t max_bytes) {
  if (file.size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string out;
  // The spare byte lets the end show without growing the buffer: a 4-byte file gets 5 bytes, the
  // first read fills 4 and the next returns 0. It also keeps a size of 0 from asking for a 0-byte
  // read, which would look like the end of the file.
  out.resize(static_cast<std::size_t>(file.size) + 1);
  std::size_t done = 0;
  while (true) {
    if (done == out.size()) {
      // The file grew, or is a /proc file that reports no size: one byte past
      // the cap tells that it is too large.
      if (out.size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
      out.resize(std::min<std::size_t>(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(file.fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // Drops the spare room, and whatever a file that shrank since the open no longer filled.
  out.resize(done);
  return out;
}

std::expected<std::string, std::error_code> read_opened_head(const OpenedRegularFile& file, std::size_t max_bytes) {
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, max_bytes)), '\0');
  std::size_t done = 0;
  // Stops at the cap without probing for more. With a cap of 16, a 100-byte file fills 16 bytes
  // and ends the loop; a 10-byte file fills 10, grows the buffer to 16 and ends on a read of 0. A
  // cap of 0 reads nothing.
  while (done < max_bytes) {
    // The file grew since it was opened, or reports no size (/proc).
    if (done == out.size()) out.resize(std::min<std::size_t>(max_bytes, std::max<std::size_t>(out.size() * 2, 4096)));
    const ssize_t n = ::read(file.fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

std::expected<std::string, std::error_code> read_small_file(const fs::path& path, std::size_t max_bytes,
                                                            LastLink links) {
  auto opened = open_regular_file(path, links);
  if (!opened) return std::unexpected(opened.error());
  return read_opened_file(*opened, max_bytes);
}

std::expected<void, std::error_code> copy_regular_file(const fs::path& source, const fs::path& target) {
  auto from = open_regular_file(source);
  if (!from) return std::unexpected(from.error());
  struct stat st {};
  // Asked again because OpenedRegularFile carries the size but not the mode.
  if (::fstat(from->fd.get(), &st) != 0) return std::unexpected(errno_code(errno));
  // Without waiting, and a regular file only: a FIFO at the target would hold
  // the open until a reader came, and one with a reader would take the bytes.
  UniqueFd to(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, st.st_mode & 07777));
  // ENXIO is what a FIFO without a reader answers to a non-blocking open for writing; it becomes
  // the code that the type check below gives for a FIFO with one.
  if (!to.valid()) return std::unexpected(errno_code(errno == ENXIO ? ENOTSUP : errno));
  struct stat written {};
  if (::fstat(to.get(), &written) != 0) return std::unexpected(errno_code(errno));
  if (!S_ISREG(written.st_mode)) return std::unexpected(errno_code(ENOTSUP));
  // The mode given to open is cut by the umask and ignored for a file that already exists. A 0666
  // source under umask 022 would otherwise arrive as 0644.
  if (::fchmod(to.get(), st.st_mode & 07777) != 0) return std::unexpected(errno_code(errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) break;
    // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
    // sends the other 26536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno_code(errno));
      done += w;
    }
  }
  return {};
}

std::expected<fs::path, std::error_code> set_aside_corrupt(const fs::path& path) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = fmt::format("{}.corrupt.{}", path.filename().string(), secs < 0 ? 0 : secs);
  const fs::path folder = path.parent_path();
  fs::path target = folder / base;
  for (int n = 1;; ++n) {
    std::error_code ec;
    // Looks at the name itself, so a dangling link counts as taken. A missing name may also set
    // ec, which is why the type decides whether that is a failure or a free name.
    auto status = fs::symlink_status(target, ec);
    if (ec && status.type() != fs::file_type::not_found) return std::unexpected(ec);
    if (status.type() == fs::file_type::not_found) break;
    // Built from base each time, so the suffixes replace each other: x.corrupt.5, then
    // x.corrupt.5.1, then x.corrupt.5.2.
    target = folder / fmt::format("{}.{}", base, n);
  }
  // rename(2) moves a link itself, not what it points at.
  if (std::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(errno_code(errno));
  return target;
}

}  // namespace platform::facts
