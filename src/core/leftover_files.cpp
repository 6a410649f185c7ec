#include "src/core/leftover_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/secret_store.h"
#include "vorn-io/src/psync.h"

namespace app_lib::core::leftover_files {

namespace fs = std::filesystem;

std::expected<bool, std::error_code> remove_own_regular_file(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  auto gone = remove_own_file_at(folder, path.filename().string(), std::nullopt);
  ::close(folder);
  return gone;
}

std::expected<bool, std::error_code> remove_own_file_at(int folder, const std::string& name,
                                                        const std::optional<FileIdentity>& made) {
  struct stat named {};
  if (vorn_io::psync::sys().fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(named.st_mode) || named.st_uid != ::getuid()) return false;
  if (made && (named.st_dev != made->first || named.st_ino != made->second)) return false;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat opened {};
  const bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::getuid() &&
                    opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  ::close(fd);
  if (!same) return false;
  if (vorn_io::psync::sys().unlinkat(folder, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return true;
}

std::size_t sweep_state_file_temporaries(const fs::path& data_folder, const fs::path& settings_folder) {
  const fs::path temporaries[] = {
      settings_folder / (std::string(app::commands::kSettingsFileName) + ".tmp"),
      data_folder / (std::string(secret_store::kVaultFileName) + ".tmp"),
  };
  std::size_t removed = 0;
  for (const auto& path : temporaries) {
    auto gone = remove_own_regular_file(path);
    if (!gone) {
      log::warn(kLogTarget, "[startup] could not remove an interrupted write's temporary file {}: {}", path.string(),
                gone.error().message());
    } else if (*gone) {
      ++removed;
      log::info(kLogTarget, "[startup] removed an interrupted write's temporary file {}", path.string());
    }
  }
  return removed;
}

}  // namespace app_lib::core::leftover_files
