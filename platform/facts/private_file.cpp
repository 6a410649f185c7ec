#include "platform/facts/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::facts {

std::expected<void, FileFailure> replace_private_file(const std::filesystem::path& file,
                                                      std::span<const std::uint8_t> data) {
  auto tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileFailure{"cannot create", tmp, errno});
  auto fail = [&](std::string_view what, const std::filesystem::path& path, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(FileFailure{what, path, err});
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write", tmp, errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot sync", tmp, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("cannot write", tmp, errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail("cannot replace", file, errno);
  // The rename itself survives a crash only once the folder is synced.
  int dfd = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace platform::facts
