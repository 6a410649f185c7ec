/*
 * Replaces one file by way of a temporary sibling, and makes or narrows folders to owner-only
 * access. The two functions share no state and neither calls the other, so a caller whose folder
 * may be missing runs ensure_private_folder first; otherwise creating the sibling fails. Both
 * return a failed step as a FileFailure holding errno.
 */
#include "platform/facts/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::facts {

std::expected<void, FileFailure> replace_private_file(const std::filesystem::path& file,
                                                      std::span<const std::uint8_t> data) {
  auto tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses a name that reappeared after the unlink, so 0600 applies to a file created here
  // and not to one that was already there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileFailure{"cannot create", tmp, errno});
  // errno arrives by value as `err`, so the close and unlink below cannot change the reported
  // cause.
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
  // Cleared before the result is checked, or `fail` would close the same number twice.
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

std::expected<void, FileFailure> ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have taken bits away from 0700, never added any.
      if (::chmod(partial.c_str(), 0700) != 0) return std::unexpected(FileFailure{"cannot create", partial, errno});
    } else if (errno != EEXIST) {
      return std::unexpected(FileFailure{"cannot create", partial, errno});
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(FileFailure{"cannot create", folder, errno});
  // For example 0755 & 077 is 055, so the folder is narrowed, while 0700 or 0500 gives 0 and stays
  // as it is.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (::chmod(folder.c_str(), (st.st_mode & 0700) | 0700) != 0) {
    return std::unexpected(FileFailure{"cannot narrow", folder, errno});
  }
  return {};
}

}  // namespace platform::facts
