#pragma once
// Which checkpoints a prune removes besides the turns retention drops: the
// ones kept only for another's sake. A variation's try is kept for its base
// and a pre-restore copy for the checkpoint it was restored over; each goes
// when that one goes, and so does a copy of a copy (kept before undoing a
// restore), at any depth.
//
//   auto removal = removal_with_dependents(history, variations, prune, head_id, in_obliterated);
#include <functional>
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
// one of those, at any depth, or for a checkpoint an earlier prune removed
// (`pruned_before`, asked only of ids the history does not list: such a
// prune followed one level only); never the head. A checkpoint kept for the
// head stays with it, as does one kept for anything that stays or for an id
// that was never pruned.
std::set<std::string> removal_with_dependents(const std::vector<Checkpoint>& history, const Variations& variations,
                                              const std::set<std::string>& prune,
                                              const std::optional<std::string>& head,
                                              const std::function<bool(const std::string&)>& pruned_before);

}  // namespace app_lib::core::checkpoints::vorn::engine
