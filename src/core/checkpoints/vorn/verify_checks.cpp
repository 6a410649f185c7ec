#include "src/core/checkpoints/vorn/verify_checks.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/temp_sync.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;

std::optional<std::string> current_record_off_anchor(const VornEngine& eng, std::string_view id) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(sync_anchor_path(eng.root(), id), ec)) || ec) return std::nullopt;
  // A head whose own record is lost, and a current-revision record that is
  // lost or damaged, are told by the checks of those records.
  auto head = eng.stored_head_revision(id);
  if (!head || !*head) return std::nullopt;
  auto current = eng.current_revision(id);
  if (!current || !*current || **current == (*head)->id || **current == std::string(64, '0')) return std::nullopt;
  return fmt::format(
      "The checkpoint store's {} names checkpoint {}, not the newest checkpoint {} on which every restore, "
      "variation and snapshot leaves the working copy (the program stopped before the store had written the "
      "record again): a snapshot after a restore is refused, and the next checkpoint would stand on {}",
      eng.record_shown(id, VornEngine::StoreRecord::current_revision), **current, (*head)->id, **current);
}

}  // namespace app_lib::core::checkpoints::vorn::engine
