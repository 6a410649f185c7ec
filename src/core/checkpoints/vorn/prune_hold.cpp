// A project.json written again holds no retention the user chose: no prune
// runs until one is set, and the verify and the history say so.
#include "src/core/checkpoints/vorn/store_records_internal.h"

#include <string>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

std::optional<std::string> VornEngine::retention_lost_at(std::string_view id) const {
  auto meta = load_project_meta(id);
  if (!meta || !meta->recovered_at || meta->retention_keep) return std::nullopt;
  return *meta->recovered_at;
}

std::optional<std::string> VornEngine::prune_held_back(std::string_view id) const {
  auto since = retention_lost_at(id);
  if (!since) return std::nullopt;
  return fmt::format(
      "{} was written again on {} after it was found damaged, and the retention chosen for it was lost with it: no "
      "checkpoint is pruned until a retention is set",
      paths::project_meta_path(root_, id).string(), *since);
}

}  // namespace app_lib::core::checkpoints::vorn::engine
