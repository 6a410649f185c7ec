#include "src/core/checkpoints/vorn/dependents.h"

namespace app_lib::core::checkpoints::vorn::engine {

std::optional<std::string> kept_for(const Checkpoint& c, const Variations& variations) {
  if (auto rec = variations.checkpoints.find(c.id); rec != variations.checkpoints.end()) return rec->second.base_id;
  if (c.variation) return c.variation->base_id;
  return c.restored_target;
}

std::set<std::string> removal_with_dependents(const std::vector<Checkpoint>& history, const Variations& variations,
                                              const std::set<std::string>& prune,
                                              const std::optional<std::string>& head,
                                              const std::function<bool(const std::string&)>& pruned_before) {
  std::set<std::string> listed;
  for (const auto& c : history) listed.insert(c.id);
  std::set<std::string> removal = prune;
  // The first level is taken over the whole prune set, the head included: a
  // copy kept for an old turn that the scene was restored to goes with that
  // turn even though the turn itself stays as the head.
  for (const auto& c : history)
    if (auto of = kept_for(c, variations); of && prune.contains(*of)) removal.insert(c.id);
  if (head) removal.erase(*head);
  // Deeper levels, and what an earlier prune left behind, only through what
  // really goes. Each dependent is newer than what it is kept for, so one
  // pass oldest first reaches every depth; the loop stays until nothing is
  // added, whatever order the history comes in.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& c : history) {
      if (removal.contains(c.id) || (head && c.id == *head)) continue;
      auto of = kept_for(c, variations);
      if (!of) continue;
      if (removal.contains(*of) || (!listed.contains(*of) && pruned_before(*of))) {
        removal.insert(c.id);
        grew = true;
      }
    }
  }
  return removal;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
