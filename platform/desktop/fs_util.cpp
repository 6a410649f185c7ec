/*
 * Replaces a file through a flushed sibling and a rename, and reads one whole up to a size limit;
 * both turn a failure into a message that names a path and the cause.
 */
#include "platform/desktop/fs_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/facts/small_file.h"

namespace platform::desktop::detail {

namespace fs = std::filesystem;

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("failed to create {}: {}", path.parent_path().string(), ec.message()));
  }
  // The suffix goes after the full name, so a.json gives a.json.tmp in the same folder, as a
  // rename cannot cross file systems.
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return std::unexpected(fmt::format("failed to write {}: {}", tmp.string(), std::strerror(errno)));
  std::size_t off = 0;
  while (off < content.size()) {
    // A write may take only part of the content: off moves on by what was taken, and an
    // interrupted call is repeated.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("failed to write {}: {}", tmp.string(), std::strerror(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("failed to write {}: {}", tmp.string(), std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("failed to replace {}: {}", path.string(), std::strerror(e)));
  }
  // The rename itself reaches the disk with the folder.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The target is already replaced here, so a folder that cannot be opened is not an error.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto data = facts::read_small_file(path, kMaxReadBytes);
  if (!data) return std::unexpected(fmt::format("failed to read {}: {}", path.string(), data.error().message()));
  return std::move(*data);
}

}  // namespace platform::desktop::detail
