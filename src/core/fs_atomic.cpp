/*
 * Replaces files by rename, so the name refers to a complete file throughout. Both replace
 * functions differ just in the temporary name and the mode they hand to replace_with_mode, which
 * fills a temporary file in the target's folder, syncs it, renames it and then syncs the folder.
 * Errors are carried as errno values, with 0 for none.
 */
#include "src/core/fs_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace app_lib::core::fs_atomic {

namespace fs = std::filesystem;

namespace {

// Returns 0 or errno. A write may take fewer bytes than asked, so the loop goes on from where the
// last one stopped.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The process's file-creation mask, read without changing it: setting and
// restoring it would race with files other threads create meanwhile.
mode_t current_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  char line[256];
  mode_t mask = 022;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace

std::expected<void, std::error_code> atomic_replace(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {

std::expected<void, int> replace_with_mode(const fs::path& file, std::span<const std::uint8_t> bytes,
                                           std::string temp_name, std::optional<mode_t> fixed_mode) {
  // A bare file name has an empty parent, which stands for the current folder. The temporary file
  // has to be in the target's folder because rename cannot cross volumes.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string temp = (folder / temp_name).native();
  // mkostemp creates the file with mode 0600.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);

  struct stat existing {};
  // A fixed mode wins, then the existing file's bits, then the default: with a mask of 022 a new
  // file gets 0644.
  mode_t mode = fixed_mode                             ? *fixed_mode
                : ::stat(file.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                       : (0666 & ~current_umask());
  int err = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, bytes);
  // Synced before the rename, or a crash could leave the new name on content that never reached
  // the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on the error path too, and an earlier error is kept over one from
  // close.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  // Syncing the folder makes the rename itself durable. Its failure is not reported, since the
  // replacement has already taken place.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<void, int> replace_file_contents(const fs::path& file, std::span<const std::uint8_t> bytes) {
  return replace_with_mode(file, bytes, "." + file.filename().string() + ".XXXXXX", std::nullopt);
}

std::expected<void, int> replace_file_private(const fs::path& file, std::span<const std::uint8_t> bytes) {
  return replace_with_mode(file, bytes, ".tmpXXXXXX", mode_t{0600});
}

}  // namespace app_lib::core::fs_atomic
