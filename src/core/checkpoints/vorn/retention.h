#pragma once
// Retention: a project keeps its newest checkpoints (kDefaultRetention
// unless project.json says otherwise), and a prune removes the rest without
// losing content a remaining checkpoint needs. Victims are first recorded in
// pruning.json and hidden, then their unreached content is removed and the
// store compacted, so a prune stopped part way is finished by the next one.
// The work is VornEngine::prune_to_keep (retention.cpp); callers include
// engine.h, which includes this for what a prune reports.
//
//   auto pruned = engine.prune_to_keep(id, keep);
#include <cstdint>

namespace app_lib::core::checkpoints::vorn::engine {

struct PruneResult {
  std::uint64_t removed = 0;
  std::uint64_t reclaimed = 0;
};

}  // namespace app_lib::core::checkpoints::vorn::engine
