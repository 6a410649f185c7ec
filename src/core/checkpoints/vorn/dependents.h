#pragma once
// Which checkpoints a prune removes besides the turns retention drops: the
// ones kept only for another's sake. A variation's try is kept for its base
// and a pre-restore copy for the checkpoint it was restored over; each goes
// when that one goes, and so does a copy of a copy (kept before undoing a
// restore), at any depth.
//
//   auto removal = removal_with_dependents(history, variations, prune, head_id);
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

// The checkpoint `c` is kept for, if any: a try's base (the variations'
// record first, then its own commit), else the checkpoint a pre-restore copy
// was restored over.
std::optional<std::string> kept_for(const Checkpoint& c, const Variations& variations);

// The prune set with every listed checkpoint kept for one of them, or for
// one of those, at any depth, or for a checkpoint no longer listed (removed
// by an earlier prune, which followed one level only); never the head. A
// checkpoint kept for the head stays with it, as does one kept for anything
// that stays.
std::set<std::string> removal_with_dependents(const std::vector<Checkpoint>& history, const Variations& variations,
                                              const std::set<std::string>& prune,
                                              const std::optional<std::string>& head);

}  // namespace app_lib::core::checkpoints::vorn::engine
