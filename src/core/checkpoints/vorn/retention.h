#pragma once
// Retention: a project keeps its newest checkpoints (kDefaultRetention
// unless project.json says otherwise), and a prune removes the rest without
// losing content a remaining checkpoint needs. Victims are first named in
// pruning.json, then their unreached content is removed and the store
// compacted, and only then are they recorded in obliterated.json, hidden
// from the history. A prune stopped part way is finished by the next start
// or the next prune; meanwhile the history hides a victim of pruning.json
// once its content is gone, and only then.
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
