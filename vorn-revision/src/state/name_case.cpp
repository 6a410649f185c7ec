/*
 * Walks a state's directory tree from the given directory down and settles children of one
 * directory that share a name hash. It first reads the flags and names of a directory's live
 * children into a list, then compares that list pairwise, staging the deletion of byte-identical
 * twins or failing on a difference in spelling, and last descends into the subdirectories that are
 * left. The steps run strictly one after another, so the first error ends the whole walk.
 * Deletions are staged in memory and nothing here stores them.
 */
#include "vorn-revision/src/state/name_case.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/stage/stage.h"

namespace vorn_revision::state {

namespace {

using node::Node;
using node::NodeFlags;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error;

constexpr std::string_view kTarget = "vorn_revision::state";

// The staged delete is tested against its full mask, so a node that carries just some of those
// bits still counts as live; for Discarded one bit is enough.
bool gone(uint16_t flags) {
  return (flags & NodeFlags::StagedDelete) == NodeFlags::StagedDelete || (flags & NodeFlags::Discarded) != 0;
}

// path stays empty until a pair with equal hashes needs it, so a directory without such a pair
// costs no path lookups.
struct Live {
  uint32_t id;
  Node record;
  std::string name;
  std::string path;
};

// One directory's pairs are settled before its subdirectories are visited;
// a clash ends the whole check, keeping what was staged before it in memory
// only, as the caller then stores nothing.
StateResult<void> check(SharedContext context, SharedState state, uint32_t directory) {
  using Done = std::expected<void, StateErrors>;
  auto collecting = state->collect_children_unsorted(context, directory, false, true);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(std::move(collected).error());
  // The children may belong to another context and state than the ones passed in. Their ids have a
  // meaning only there, so the reads, the staged deletion and the recursion below go through here
  // and here_context.
  SharedContext here_context = collected->context ? collected->context : context;
  SharedState here = collected->state ? collected->state : state;
  if (collected->nodes.empty()) co_return Done{};

  std::vector<Live> live;
  for (const auto& child : collected->nodes) {
    auto reading = here->node(here_context, child.id);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record).error());
    if (gone(record->flags)) continue;
    // A name that cannot be read fails the check rather than hiding a twin.
    std::string name;
    {
      auto naming = here->node_name_ref(here_context, child.id);
      auto named = co_await std::move(naming);
      if (!named) co_return std::unexpected(std::move(named).error());
      name = named->to_string();
    }
    live.push_back(Live{child.id, *record, std::move(name), {}});
  }

  std::vector<bool> deleted(live.size(), false);
  for (size_t i = 0; i + 1 < live.size(); ++i) {
    if (deleted[i]) continue;
    // The inner loop also ends once entry i itself is dropped. With ids 9, 4 and 6 under one name,
    // 4 beats 9 in the first pair, i moves on to 4, and 4 then beats 6, which leaves the lowest
    // id.
    for (size_t j = i + 1; j < live.size() && !deleted[i]; ++j) {
      if (deleted[j] || live[j].record.name_hash != live[i].record.name_hash) continue;
      for (size_t k : {i, j}) {
        if (!live[k].path.empty()) continue;
        auto pathing = here->node_path(here_context, live[k].id);
        auto path = co_await std::move(pathing);
        if (!path) co_return std::unexpected(std::move(path).error());
        live[k].path = std::move(*path);
      }
      const Live& a = live[i];
      const Live& b = live[j];
      if (a.name != b.name) {
        // Two spellings on a case-sensitive file system are two user files, so
        // nothing is chosen for the user; the log names both so they can pick.
        VORN_LOG(Level::Error, kTarget, "Node differ only by case:\n1) {} (node {})\n2) {} (node {})", a.path, a.id,
                 b.path, b.id);
        co_return std::unexpected(StateErrors::internal("Name case clash"));
      }
      const int option = a.id < b.id ? 1 : 2;
      VORN_LOG(Level::Error, kTarget,
               "Multiple nodes have identical name, unifying by selecting option {}:\n1) {} (node {})\n2) {} (node {})",
               option, a.path, a.id, b.path, b.id);
      const size_t drop = option == 1 ? j : i;
      auto relative = util::path::RelativePath::new_from_initial_path(live[drop].path);
      stage::StageStats stats;
      auto deleting = stage::stage_delete(here_context, here, relative ? *relative : util::path::RelativePath(),
                                          live[drop].id, stats, 0);
      auto done = co_await std::move(deleting);
      if (!done) co_return std::unexpected(forward_error<StateErrors>(std::move(done).error(), "Verify delete"));
      deleted[drop] = true;
    }
  }

  for (size_t i = 0; i < live.size(); ++i) {
    if (deleted[i]) continue;
    // Read again because the deletions staged above may have changed flags since live was filled.
    // Links are not followed.
    auto reading = here->node(here_context, live[i].id);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record).error());
    if ((record->flags & (NodeFlags::File | NodeFlags::Link)) != 0 || gone(record->flags)) continue;
    auto recursing = check(here_context, here, live[i].id);
    auto recursed = co_await std::move(recursing);
    if (!recursed) co_return recursed;
  }
  co_return Done{};
}

}  // namespace

StateResult<void> verify_node_name_case(SharedContext context, SharedState state, uint32_t directory) {
  auto checking = check(std::move(context), std::move(state), directory);
  co_return co_await std::move(checking);
}

}  // namespace vorn_revision::state
