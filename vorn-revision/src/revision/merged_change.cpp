/*
 * Decides for a conflicting pair of changes whether each side's last change to the file has
 * already been merged into the other side. check_conflict_pair asks is_last_change_merged once in
 * each direction, with the branches and changes swapped. Each answer compares two revision
 * numbers: the revision that last changed the path on the own line, and the newest own-branch
 * revision found merged into the other line. The base state's revision number bounds the backward
 * walks. Where file history cannot be read, the search mostly settles for a fallback result and
 * logs a warning, while a break in the parent chain is returned as an error.
 */
#include "vorn-revision/src/revision/merged_change.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-base/src/log.h"

namespace vorn_revision::revision {

namespace {

using change::FileAction;
using state::SharedContext;
using state::SharedState;
using state::State;
using state::StateErrors;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;

// Tested together with kAdd: an Add without this bit ends the search for merges, an Add with it
// does not.
constexpr uint16_t kMergeBit = 0x2;
constexpr uint16_t kAdd = static_cast<uint16_t>(FileAction::Add);

// Both 0 and NO_NODE stand for the absence of a node, so an id is tested here before it is used
// for a lookup.
bool names_node(uint32_t id) noexcept { return id != 0 && id != node::NO_NODE; }

// Result of either search. Only `number` enters the comparison in is_last_change_merged;
// `revision` is there for the log lines.
struct Found {
  Hash revision;
  uint64_t number = 0;
};

// The file history record of node `id` in `state`.
state::StateResult<node::NodeFileMetadata> history_record(const SharedState& state, SharedContext context,
                                                          uint32_t id) {
  // The id splits into a block index and a slot among 512: id 513 is slot 1 of block 1.
  auto loading = state->block_file_metadata(id >> 9, std::move(context));
  auto block = co_await std::move(loading);
  if (!block) co_return std::unexpected(std::move(block).error());
  co_return (*block)->node(id & 0x1FF);
}

// The node at `path` in `state`; a failed lookup is no node. The line names
// the own change's path and says which search asked.
boost::asio::awaitable<std::optional<uint32_t>> node_at(const SharedState& state, SharedContext context,
                                                        const util::path::RelativePath& path,
                                                        std::string_view logged_path, std::string_view search = "") {
  auto finding = state->find_node_link(std::move(context), std::string(path.as_str()));
  auto found = co_await std::move(finding);
  // A lookup error reads the same as an absent path, so the backward walks go on to the parent
  // instead of failing.
  if (!found) co_return std::nullopt;
  VORN_LOG(Level::Detail, kRevisionLogTarget, "Found {} existing in revision {} - {}{}", logged_path,
           state->revision_number(), state->revision().to_string(), search);
  if (!names_node(found->node)) co_return std::nullopt;
  co_return found->node;
}

state::StateResult<SharedState> load_state(SharedContext context, Hash hash) {
  auto loading = State::deserialize(std::move(context), hash);
  co_return co_await std::move(loading);
}

// The revision that last changed the own change's path on its own line.
state::StateResult<Found> find_last_modified_revision(const SharedState& base, const change::NodeChange& own) {
  const std::string path(own.path().as_str());
  const SharedContext context = own.to.mapping.repository;
  VORN_LOG(Level::Detail, kRevisionLogTarget, "{} find last modified source revision", path);
  const SharedState& head = own.to.mapping.state;
  const uint32_t id = own.to.mapping.node;
  // With a node on the to side, the head's delta or a single history record answers the question,
  // and no walk over revisions is needed.
  if (names_node(id)) {
    auto reading = head->node_delta(context, id);
    auto delta = co_await std::move(reading);
    // A delta that cannot be read counts as no change in head, which leaves the answer to the file
    // history.
    if (delta && *delta) {
      VORN_LOG(Level::Detail, kRevisionLogTarget, "{} found last modified revision {} -> {} (HEAD)", path,
               head->revision().to_string(), head->revision_number());
      co_return Found{head->revision(), head->revision_number()};
    }
    VORN_LOG(Level::Detail, kRevisionLogTarget, "{} not modified in HEAD, walk file history", path);
    auto recording = history_record(head, context, id);
    auto record = co_await std::move(recording);
    if (!record) {
      VORN_LOG(Level::Warn, kRevisionLogTarget,
               "Failed to deserialize file metadata block when searching history for {}", path);
      // Head is the newest revision on the own line, so falling back to it asks for the most
      // recent merge before the change counts as merged.
      co_return Found{head->revision(), head->revision_number()};
    }
    VORN_LOG(Level::Detail, kRevisionLogTarget, "{} node history {}", path, record->revision[0].to_string());
    // The history record gives only the hash of the last change; the state is loaded to learn its
    // revision number.
    auto loading = load_state(context, record->revision[0]);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      VORN_LOG(Level::Warn, kRevisionLogTarget,
               "Failed to deserialize last modified state when searching history for {}", path);
      co_return Found{head->revision(), head->revision_number()};
    }
    VORN_LOG(Level::Detail, kRevisionLogTarget, "{} found last modified revision {} -> {}", path,
             (*loaded)->revision().to_string(), (*loaded)->revision_number());
    co_return Found{(*loaded)->revision(), (*loaded)->revision_number()};
  }
  // No node on the to side (a deletion): the first revision, walking back,
  // after which the path no longer held a node.
  VORN_LOG(Level::Detail, kRevisionLogTarget, "Find last modified revision without to state, iterate revisions");
  // `child` trails one step behind, on the newer side of `current`. If the path is in revision 5,
  // was deleted in 6 and head is 8, the walk looks at 8, 7, 6 and 5, finds the node in 5 and
  // returns 6, the revision of the deletion.
  SharedState current = head;
  SharedState child = head;
  for (;;) {
    // Strictly less, so base's own revision is still searched before the walk gives up.
    if (current->revision_number() < base->revision_number()) break;
    auto looking = node_at(current, context, own.path(), path);
    auto found = co_await std::move(looking);
    if (found) {
      VORN_LOG(Level::Detail, kRevisionLogTarget, "Last modified {} in parent revision {} - {}", path,
               child->revision_number(), child->revision().to_string());
      co_return Found{child->revision(), child->revision_number()};
    }
    const Hash parent = current->parent_self();
    // A zero parent marks the first revision; the result is then base, as when the walk passes it.
    if (parent.is_zero()) break;
    auto loading = load_state(context, parent);
    auto loaded = co_await std::move(loading);
    // A missing link in the parent chain fails the whole check, unlike the unreadable history
    // above, which fell back to head.
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    // `current` must move into `child` before it is overwritten, or the revision after the match
    // would be lost.
    child = std::move(current);
    current = std::move(*loaded);
  }
  VORN_LOG(Level::Detail, kRevisionLogTarget, "Did not find node {} last modified, using branch point revision {} - {}",
           path, base->revision_number(), base->revision().to_string());
  // No searched revision held the path, so base's number stands for the last change, and a merge
  // of that number or higher covers it.
  co_return Found{base->revision(), base->revision_number()};
}

// The newest revision of the own branch merged into the other change's line
// of the file; its lines name the own change's path, as the other's may be
// another one (a move).
state::StateResult<std::optional<Found>> find_last_merged_revision(const Context& own_branch,
                                                                   const Context& other_branch, const SharedState& base,
                                                                   const change::NodeChange& own,
                                                                   const change::NodeChange& other) {
  using Maybe = std::optional<Found>;
  const std::string path(own.path().as_str());
  const SharedContext context = other.to.mapping.repository;
  VORN_LOG(Level::Detail, kRevisionLogTarget, "{} find last merged source {} -> target {} revision", path,
           own_branch.to_string(), other_branch.to_string());
  // Merges are searched only above the branch point; at or below this number the two lines have
  // not parted yet.
  const uint64_t floor = base->revision_number();
  SharedState start = other.to.mapping.state;
  uint32_t id = other.to.mapping.node;
  // The other side deleted the file, so the history walk first needs a revision and a node id to
  // begin from.
  if (!names_node(id)) {
    VORN_LOG(Level::Detail, kRevisionLogTarget, "Find last merged revision without to state, iterate revisions");
    SharedState current = start;
    SharedState child = start;
    for (;;) {
      // Looks for the other change's path, which may differ from the own path after a move; the
      // own path serves only for logging.
      auto looking = node_at(current, context, other.path(), path, " for last merged");
      auto found = co_await std::move(looking);
      if (found) {
        VORN_LOG(Level::Detail, kRevisionLogTarget, "Using {} parent revision {} - {} as last merged start revision",
                 path, child->revision_number(), child->revision().to_string());
        // `start` is the revision just after the last one that held the path, while `id` comes
        // from that older one. With the path last held in 5 and deleted in 6, the history walk
        // starts at 6 with the id from 5. If the first look succeeds, both come from the same
        // revision.
        start = child;
        id = *found;
        break;
      }
      // Checked after the lookup, so the branch point itself is searched too before the result is
      // none.
      if (current->revision_number() <= floor) {
        VORN_LOG(Level::Detail, kRevisionLogTarget, "Did not find node {} last modified, no merged revision", path);
        co_return Maybe();
      }
      VORN_LOG(Level::Detail, kRevisionLogTarget,
               "Node {} not present in revision {} - {} for last merged start, "
               "move to parent",
               path, current->revision_number(), current->revision().to_string());
      const Hash parent = current->parent_self();
      if (parent.is_zero()) co_return Maybe();
      auto loading = load_state(context, parent);
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      child = std::move(current);
      current = std::move(*loaded);
    }
  }
  if (names_node(id)) {
    auto reading = start->node_delta(context, id);
    auto delta = co_await std::move(reading);
    // Here a delta that cannot be read is an error, whereas find_last_modified_revision falls
    // through to the file history.
    if (!delta) co_return std::unexpected(std::move(delta).error());
    if (*delta) {
      uint16_t action = 0;
      uint16_t bits = 0;
      // memcpy reads the two 16-bit fields from raw bytes without requiring them to be aligned, in
      // the machine's own byte order.
      std::memcpy(&action, (*delta)->data.data() + 4, 2);
      std::memcpy(&bits, (*delta)->data.data() + 6, 2);
      // The file was added in this very revision and not through a merge, so it has no earlier
      // history that could contain one.
      if (action == kAdd && (bits & kMergeBit) == 0) co_return Maybe();
    }
  }
  // Follows the file's own history from newest to oldest, skipping revisions that did not touch
  // it. The first merge from the own branch is therefore the newest, and the walk can stop there.
  SharedState current = start;
  for (;;) {
    // Reaching the branch point means that nothing was merged since. The id is tested as well,
    // because each step takes it from the history record.
    if (current->revision_number() <= floor || !names_node(id)) co_return Maybe();
    auto recording = history_record(current, context, id);
    auto record = co_await std::move(recording);
    if (!record) {
      VORN_LOG(Level::Warn, kRevisionLogTarget,
               "Failed to deserialize file metadata block when walking source branch file history");
      // None makes the caller answer unmerged, so a history that cannot be read never counts as
      // proof of a merge.
      co_return Maybe();
    }
    // Slot 1 holds the other parent of a merge and slot 0 the previous revision on this line; zero
    // in slot 1 means the change was no merge.
    const Hash other_parent = record->revision[1];
    if (other_parent.is_zero()) {
      VORN_LOG(Level::Detail, kRevisionLogTarget,
               "{} revision {} node history {} is not a merge, continue search in branch node history {}", path,
               current->revision().to_string(), id, record->revision[0].to_string());
    } else {
      VORN_LOG(Level::Detail, kRevisionLogTarget,
               "{} branch {} revision {} node {} history is a merge, {} check if other parent {} is from branch {}",
               path, other_branch.to_string(), current->revision().to_string(), id, record->revision[0].to_string(),
               other_parent.to_string(), own_branch.to_string());
      auto loading = load_state(context, other_parent);
      auto loaded = co_await std::move(loading);
      if (!loaded) {
        // Failing to load the other parent only rules out this merge; the walk still goes on
        // through slot 0 to older ones.
        VORN_LOG(Level::Warn, kRevisionLogTarget, "Failed to deserialize other parent state {}",
                 other_parent.to_string());
      } else {
        auto describing = (*loaded)->revision_metadata(context);
        auto described = co_await std::move(describing);
        if (!described) {
          VORN_LOG(Level::Warn, kRevisionLogTarget, "Failed to deserialize other parent state metadata");
        } else if (described->branch == own_branch) {
          VORN_LOG(Level::Detail, kRevisionLogTarget, "{} revision merged from branch {} revision {} -> {}", path,
                   own_branch.to_string(), (*loaded)->revision().to_string(), (*loaded)->revision_number());
          // Returns the own-branch revision that was merged in, not the revision that did the
          // merging. That makes its number comparable with the own line's last change.
          co_return Maybe(Found{(*loaded)->revision(), (*loaded)->revision_number()});
        } else {
          VORN_LOG(Level::Detail, kRevisionLogTarget, "{} revision {} -> {} is NOT a merge from branch {}", path,
                   (*loaded)->revision().to_string(), (*loaded)->revision_number(), own_branch.to_string());
        }
      }
    }
    // Tested after the merge check, so a record with another parent is still examined. A plain Add
    // is where the file's history begins, and there is nothing older to step to.
    if (record->action[0] == kAdd && (record->flags[0] & kMergeBit) == 0) co_return Maybe();
    auto loading = load_state(context, record->revision[0]);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      VORN_LOG(Level::Warn, kRevisionLogTarget, "Failed to deserialize state when walking source branch file history");
      co_return Maybe();
    }
    // With a floor of 10, stepping from 14 to 12 goes on, while a step to 9 ends here. A step to
    // exactly 10 passes this test and ends at the top of the loop.
    if ((*loaded)->revision_number() < floor) {
      VORN_LOG(Level::Detail, kRevisionLogTarget,
               "{} stop iterating revisions, reached revision {} < branch point modified revision {}", path,
               (*loaded)->revision_number(), floor);
      co_return Maybe();
    }
    VORN_LOG(Level::Detail, kRevisionLogTarget, "{} step to revision {} -> {}", path, (*loaded)->revision().to_string(),
             (*loaded)->revision_number());
    // The id may differ from revision to revision, so it has to change together with `current`.
    // Keeping the old one would read another file's history.
    id = record->node[0];
    current = std::move(*loaded);
  }
}

}  // namespace

state::StateResult<bool> is_last_change_merged(Context own_branch, Context other_branch, SharedState base,
                                               change::NodeChange own, change::NodeChange other) {
  const std::string path(own.path().as_str());
  // `base` and `own` are passed by reference into a coroutine; they are parameters of this one and
  // so live in its frame until the await is done.
  auto modifying = find_last_modified_revision(base, own);
  auto modified = co_await std::move(modifying);
  if (!modified) co_return std::unexpected(std::move(modified).error());
  VORN_LOG(Level::Detail, kRevisionLogTarget, "{} last modified source {} revision {} -> {}", path,
           own_branch.to_string(), modified->revision.to_string(), modified->number);
  auto merging = find_last_merged_revision(own_branch, other_branch, base, own, other);
  auto merged = co_await std::move(merging);
  if (!merged) co_return std::unexpected(std::move(merged).error());
  // Having no merge is a valid answer and not an error, and it settles the question without
  // comparing numbers.
  if (!*merged) {
    VORN_LOG(Level::Detail, kRevisionLogTarget,
             "Final change merge check for {} is UNMERGED - no merged revision found", path);
    co_return false;
  }
  VORN_LOG(Level::Detail, kRevisionLogTarget, "{} last merged from source {} into target {} revision {} -> {}", path,
           own_branch.to_string(), other_branch.to_string(), (*merged)->revision.to_string(), (*merged)->number);
  // Equal counts as merged, since the merged revision is then the last change itself. With the
  // last change in revision 7, a merge of revision 9 covers it, while a merge of revision 5 leaves
  // it unmerged.
  if ((*merged)->number >= modified->number) {
    VORN_LOG(Level::Detail, kRevisionLogTarget,
             "Final change check for {} is MERGED - last source merged revision {}, last source modified revision {}",
             path, (*merged)->number, modified->number);
    co_return true;
  }
  VORN_LOG(Level::Detail, kRevisionLogTarget,
           "Final change merge check for {} is UNMERGED - last source merged revision {}, last source modified "
           "revision {}",
           path, (*merged)->number, modified->number);
  co_return false;
}

state::StateResult<HistoryWalkOutcome> check_conflict_pair(platform::async::Permit permit, size_t conflict_index,
                                                           Context source_branch, Context target_branch,
                                                           SharedState base, change::NodeChange source,
                                                           change::NodeChange target) {
  // Target is the own side here: the question is whether its last change has already reached the
  // source branch.
  auto asking_target = is_last_change_merged(target_branch, source_branch, base, target, source);
  auto target_merged = co_await std::move(asking_target);
  if (!target_merged) co_return std::unexpected(std::move(target_merged).error());
  // The same question with the roles swapped. It starts only after the first has finished, so one
  // pair never runs both walks at once.
  auto asking_source = is_last_change_merged(source_branch, target_branch, base, source, target);
  auto source_merged = co_await std::move(asking_source);
  if (!source_merged) co_return std::unexpected(std::move(source_merged).error());
  // Both walks are done and only the result remains to be filled in, so the permit is given back
  // before the coroutine returns.
  permit.release();
  HistoryWalkOutcome outcome;
  // Carries the caller's index through unchanged, so the outcome can be matched to its conflict.
  outcome.conflict_index = conflict_index;
  outcome.source_merged = *source_merged;
  outcome.target_merged = *target_merged;
  co_return outcome;
}

}  // namespace vorn_revision::revision
