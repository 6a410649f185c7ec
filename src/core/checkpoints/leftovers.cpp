#include "src/core/checkpoints/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/log.h"

namespace app_lib::core::checkpoints::leftovers {

namespace fs = std::filesystem;
namespace engine = vorn::engine;

namespace {

// A project.json is a few hundred bytes.
constexpr std::size_t kMaxProjectMeta = 1 << 20;

// Removes `path` only when it is a regular file of ours: looked at without
// following a link, opened without following one, and still the same file
// when it goes. Anything else at that name is left alone.
bool remove_own_regular_file(const fs::path& path) {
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
    log::warn(kLogTarget, "[checkpoints] could not remove an interrupted restore's copy {}: {}", path.string(),
              std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

std::size_t sweep_restore_leftovers(const fs::path& root) {
  auto held = engine::repo_op_lock();
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string id = it->path().filename().string();
    if (id.starts_with('.')) continue;
    auto text = platform::facts::read_small_file(engine::paths::project_meta_path(root, id), kMaxProjectMeta);
    if (!text) continue;
    auto meta = engine::parse_project_meta(*text);
    if (!meta || meta->blend_path.empty()) continue;
    const fs::path leftover = engine::paths::append_suffix(fs::path(meta->blend_path), ".restore-tmp");
    if (remove_own_regular_file(leftover)) {
      ++removed;
      log::info(kLogTarget, "[checkpoints] removed an interrupted restore's copy {}", leftover.string());
    }
  }
  return removed;
}

}  // namespace app_lib::core::checkpoints::leftovers
