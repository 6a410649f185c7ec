#include "src/core/checkpoints/vorn/verify_checks.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "vorn-revision/src/store/record_files.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
namespace record_files = vorn_revision::store::record_files;

std::optional<std::string> current_record_off_anchor(const VornEngine& eng, std::string_view id) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(sync_anchor_path(eng.root(), id), ec))) return std::nullopt;
  // The two records as their files hold them: the store's own readings go
  // from the working copy's revision, and so agree with it. One that does
  // not read is told by the checks of those records.
  const fs::path dot = eng.vorn_dir(id);
  const auto head = record_files::head_revision(dot);
  const auto current = record_files::current_revision(dot);
  if (!head || !current || *head == *current) return std::nullopt;
  const std::string head_id = head->to_string(), current_id = current->to_string();
  if (current_id == std::string(64, '0')) return std::nullopt;
  // A head whose own record the store lost leaves the working copy on the
  // newest checkpoint whose record reads; the listing's check tells that.
  auto own = eng.verify_fragment_once(id, head_id + "-" + std::string(32, '0'), /*heal=*/false);
  if (!own || *own) return std::nullopt;
  return fmt::format(
      "The checkpoint store's {} names checkpoint {}, not the newest checkpoint {} (the branch head) on which "
      "every restore, variation and snapshot leaves the working copy: the program stopped before the store had "
      "written the record again; a snapshot after a restore is refused, and the next checkpoint would stand on {}",
      eng.record_shown(id, VornEngine::StoreRecord::current_revision), current_id, head_id, current_id);
}

}  // namespace app_lib::core::checkpoints::vorn::engine
