#include "src/core/leftover_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/secret_store.h"

namespace app_lib::core::leftover_files {

namespace fs = std::filesystem;

std::expected<bool, std::error_code> remove_own_regular_file(const fs::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return false;
  if (!S_ISREG(named.st_mode) || named.st_uid != ::getuid()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat opened {};
  const bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::getuid() &&
                    opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  ::close(fd);
  if (!same) return false;
  if (::unlink(path.c_str()) != 0) {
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
