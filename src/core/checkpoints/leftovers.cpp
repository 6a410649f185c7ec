#include "src/core/checkpoints/leftovers.h"

#include <string>
#include <system_error>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/leftover_files.h"
#include "src/core/log.h"

namespace app_lib::core::checkpoints::leftovers {

namespace fs = std::filesystem;
namespace engine = vorn::engine;

namespace {

// A project.json is a few hundred bytes.
constexpr std::size_t kMaxProjectMeta = 1 << 20;

void remove_logged(const fs::path& path, std::string_view what, std::size_t& removed) {
  auto gone = leftover_files::remove_own_regular_file(path);
  if (!gone) {
    log::warn(kLogTarget, "[checkpoints] could not remove {} {}: {}", what, path.string(), gone.error().message());
    return;
  }
  if (!*gone) return;
  ++removed;
  log::info(kLogTarget, "[checkpoints] removed {} {}", what, path.string());
}

}  // namespace

std::size_t sweep_restore_leftovers(const fs::path& root) {
  auto held = engine::repo_op_lock();
  std::size_t removed = 0;
  remove_logged(engine::paths::atomic_temp_path(engine::paths::settings_path(root)),
                "an interrupted write's temporary file", removed);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string id = it->path().filename().string();
    if (id.starts_with('.') || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    const fs::path meta_path = engine::paths::project_meta_path(root, id);
    remove_logged(engine::paths::atomic_temp_path(meta_path), "an interrupted write's temporary file", removed);
    auto text = platform::facts::read_small_file(meta_path, kMaxProjectMeta);
    if (!text) continue;
    auto meta = engine::parse_project_meta(*text);
    if (!meta || meta->blend_path.empty() || engine::project_id(meta->blend_path) != id) continue;
    const fs::path scene(meta->blend_path);
    remove_logged(engine::paths::scratch_beside(scene, engine::paths::kRestoreSuffix), "an interrupted restore's copy",
                  removed);
    remove_logged(engine::paths::scratch_beside(scene, engine::paths::kVariationResetSuffix),
                  "an interrupted variation's copy", removed);
  }
  return removed;
}

}  // namespace app_lib::core::checkpoints::leftovers
