/*
 * Sends single changes from a producer into the channel, and rewrites a finished list so that a
 * Delete and an Add of one identity become a Move. The two functions share no state: `emit`
 * handles one change at a time, while the pairing needs the complete list. Pairing runs in one
 * pass with a queue per identity, and a second pass closes the gaps.
 */
#include "vorn-revision/src/state/stream.h"

#include <algorithm>
#include <unordered_map>

namespace vorn_revision::state {

using change::FileAction;
using change::NodeChange;

// `sender` is held by reference across the suspension, so the caller must keep it alive until the
// await ends.
boost::asio::awaitable<std::expected<void, StateErrors>> emit(const ChangeSender& sender, NodeChange change) {
  auto sending = ChangeSender(sender).send(std::move(change));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(StateErrors::internal("Diff receiver dropped"));
  co_return std::expected<void, StateErrors>{};
}

void detect_and_coalesce_moves(std::vector<NodeChange>& changes) {
  auto is_candidate = [](const NodeChange& c) {
    return (c.action == FileAction::Add || c.action == FileAction::Delete) && !c.move_identity().is_zero();
  };
  const size_t candidates = static_cast<size_t>(std::count_if(changes.begin(), changes.end(), is_candidate));
  if (candidates < 2) return;
  // Per identity: the first and last queued index; per queued index: the next one.
  std::unordered_map<vorn_base::types::Context, std::pair<size_t, size_t>> queues;
  std::unordered_map<size_t, size_t> next_of;
  queues.reserve(candidates);
  std::vector<size_t> removed;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!is_candidate(changes[i])) continue;
    const auto key = changes[i].move_identity();
    auto found = queues.find(key);
    if (found == queues.end()) {
      queues.emplace(key, std::pair{i, i});
      continue;
    }
    // The oldest unpaired index. A queue holds one action only, since an opposite one takes from
    // it: Delete 0, Delete 1, Add 2 pairs 2 with 0 and leaves 1 as head.
    const size_t j = found->second.first;
    if (changes[j].action == changes[i].action) {
      next_of[found->second.second] = i;
      found->second.second = i;
      continue;
    }
    if (auto next = next_of.find(j); next != next_of.end()) {
      found->second.first = next->second;
      next_of.erase(next);
    } else {
      queues.erase(found);
    }
    // The Add survives in its place, because it has the `to` side, and takes `from` from the
    // Delete.
    const size_t add = changes[i].action == FileAction::Add ? i : j;
    const size_t del = add == i ? j : i;
    NodeChange& move = changes[add];
    move.action = FileAction::Move;
    move.from = changes[del].from;
    if (move.from.differs_from(move.to)) move.flags |= change::Flags::Modify;
    removed.push_back(del);
  }
  // Pairs finish out of index order (Delete a, Delete b, Add b, Add a removes 1, then 0), but the
  // loop below compares with the next removed index only.
  std::sort(removed.begin(), removed.end());
  size_t out = 0;
  size_t r = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (r < removed.size() && removed[r] == i) {
      ++r;
      continue;
    }
    if (out != i) changes[out] = std::move(changes[i]);
    ++out;
  }
  changes.resize(out, NodeChange{});
}

}  // namespace vorn_revision::state
