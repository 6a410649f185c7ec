/*
 * Copies adopted subtrees (grafts) and metadata references into a staged merge state, and holds
 * the small filters and checks a merge applies to a diff result. take_grafts separates the grafts
 * from the other changes, then apply_diff_grafts runs one apply_graft_copy task for each of them.
 * Such a task diffs the staged state against the adopted one below the graft's path and replays
 * the differences on the staged nodes, the link registry and the metadata blocks. The tasks share
 * one staged state, and nothing here undoes their edits when one fails. Node ids hold within one
 * state only, so nodes are matched between states by path.
 */
#include "vorn-revision/src/branch/merge/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <source_location>
#include <string>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch/merge/support.h"
#include "vorn-revision/src/state/diff.h"

namespace vorn_revision::branch::merge {

namespace {

namespace pa = platform::async;
using change::FileAction;
using node::NodeFlags;
using util::path::RelativePath;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

constexpr uint16_t kMergeMark = NodeFlags::StagedMerge;  // 0x410
// Both graft values contain every bit of kMergeMark (0x450 & 0x410 and 0x490 & 0x410 are both
// 0x410), so graft_stage_ancestors takes nodes that carry them as already merged.
constexpr uint16_t kGraftedAdd = 0x450;                  // StagedAdd with the merge bit
constexpr uint16_t kGraftedDelete = 0x490;               // StagedDelete with the merge bit
constexpr size_t kMetadataReferenceBytes = 32;

using support::to_merge_error;

// Id 0 is the root, so the root is refused here as well as NO_NODE; lookup() below differs in that
// it accepts the root.
bool names_node(uint32_t id) noexcept { return id != 0 && id != node::NO_NODE; }

// A node looked up by path; a failed lookup or no node is absent.
boost::asio::awaitable<std::optional<uint32_t>> lookup(const SharedState& state, const SharedContext& context,
                                                       const RelativePath& path) {
  auto finding = state->find_node_link(context, std::string(path.as_str()));
  auto found = co_await std::move(finding);
  // The kind of error is dropped, so a caller cannot tell a failed read from a path that is not
  // there.
  if (!found || found->node == node::NO_NODE) co_return std::nullopt;
  co_return found->node;
}

// Marks the chain from `start` up to the first node already merged; the root
// gets the plain staged mark when the walk reaches it.
MergeResult<void> graft_stage_ancestors(const SharedContext& context, const SharedState& staged, uint32_t start) {
  using Done = std::expected<void, MergeError>;
  constexpr std::string_view kText = "staging adopted node ancestor";
  uint32_t id = start;
  // With `start` 0 the loop is skipped and only the root is marked.
  while (id != 0) {
    auto reading = staged->node(context, id);
    auto n = co_await std::move(reading);
    if (!n) co_return std::unexpected(to_merge_error(std::move(n).error(), "resolving adopted node ancestor"));
    // Both bits of the mark must be set. A parent that graft_add_node has just made carries 0x450
    // and ends the walk at once; on this exit the root is not marked again.
    if ((n->flags & kMergeMark) == kMergeMark) co_return Done();
    auto marking = staged->node_mark(context, id, kMergeMark, false);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(to_merge_error(std::move(marked).error(), kText));
    id = n->parent;
  }
  auto marking = staged->node_mark(context, 0, NodeFlags::Staged, false);
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(to_merge_error(std::move(marked).error(), kText));
  co_return Done();
}

// Takes the adopted node's content into an existing node, which keeps its
// other fields, and marks it merged.
MergeResult<void> graft_overwrite_node(const SharedContext& context, const SharedState& staged, uint32_t id,
                                       node::Node adopted) {
  using Done = std::expected<void, MergeError>;
  // `adopted` is captured by value, so the updater holds no reference into this coroutine. `child`
  // is taken for links only: any other node keeps the child it has in the staged state, and with
  // it the staged tree below it.
  auto updating = staged->node_update(context, id, [adopted](node::Node& n) {
    n.address = adopted.address;
    n.size = adopted.size;
    n.mode = adopted.mode;
    if (adopted.is_link()) n.child = adopted.child;
  });
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(to_merge_error(std::move(updated).error(), "loading graft overwrite block"));
  auto marking = staged->node_mark(context, id, kMergeMark, false);
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(to_merge_error(std::move(marked).error(), "staging grafted node"));
  co_return Done();
}

// Adds the adopted node under its parent directory and returns the new id. The parent must already
// be in the staged state, which is why apply_graft_copy handles changes in path order; a missing
// parent is an internal error, while other lookup failures keep their own cause.
MergeResult<uint32_t> graft_add_node(const SharedContext& context, const SharedState& staged, const RelativePath& path,
                                     node::Node adopted) {
  auto finding = staged->find_node_link(context, std::string(path.parent_path().as_str()));
  auto found = co_await std::move(finding);
  if ((!found && found.error().is<leaf::NodeNotFound>()) || (found && found->node == node::NO_NODE))
    co_return std::unexpected(MergeError::internal("Invalid adopted node parent"));
  if (!found) co_return std::unexpected(to_merge_error(std::move(found).error(), "resolving adopted node parent"));
  node::Node fresh;
  // Only the bits in 0x8007 come from the adopted node; its other flags are dropped and the graft
  // marks set instead. Adopted flags of 0x8482 give 0x8002 | 0x450 = 0x8452, so the 0x80 bit does
  // not come along.
  fresh.flags = static_cast<uint16_t>((adopted.flags & 0x8007) | kGraftedAdd);
  fresh.mode = adopted.mode;
  fresh.name_hash = adopted.name_hash;
  fresh.size = adopted.size;
  fresh.address = adopted.address;
  if (adopted.is_link()) fresh.child = adopted.child;
  auto adding = staged->node_add(context, std::string(path.name()), fresh, found->node);
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(to_merge_error(std::move(added).error(), "adding adopted node"));
  // The walk starts at the parent because the new node was created with its marks.
  auto staging = graft_stage_ancestors(context, staged, found->node);
  auto staged_ok = co_await std::move(staging);
  if (!staged_ok) co_return std::unexpected(std::move(staged_ok).error());
  co_return *added;
}

// Finds the node at its old path, gives it the adopted content and then relinks it. The lookup has
// to come first, since it uses the path the node is about to leave.
MergeResult<uint32_t> graft_move_node(const SharedContext& context, const SharedState& staged, const NodeChange& c,
                                      node::Node adopted) {
  auto finding = staged->find_node_link(context, std::string(c.from.path().as_str()));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(to_merge_error(std::move(found).error(), "resolving adopted move source"));
  const uint32_t id = found->node;
  auto overwriting = graft_overwrite_node(context, staged, id, adopted);
  auto overwritten = co_await std::move(overwriting);
  if (!overwritten) co_return std::unexpected(std::move(overwritten).error());
  auto relinking = fs::realize::relink_moved_node(staged, context, c, c.from.path(), id, true);
  auto relinked = co_await std::move(relinking);
  if (!relinked) co_return std::unexpected(to_merge_error(std::move(relinked).error(), "relinking adopted move"));
  // The id from relinking serves only as the start of the ancestor walk; the caller gets the id of
  // the moved node itself, where the link entry and the metadata reference go.
  auto staging = graft_stage_ancestors(context, staged, *relinked);
  auto staged_ok = co_await std::move(staging);
  if (!staged_ok) co_return std::unexpected(std::move(staged_ok).error());
  co_return id;
}

// Writes the first 32 bytes of a per-file metadata record (its metadata reference).
MergeResult<void> write_metadata_reference(const SharedContext& context, const SharedState& staged, uint32_t id,
                                           const vorn_base::types::Hash& reference, std::string_view failure) {
  using Done = std::expected<void, MergeError>;
  // A block holds 512 nodes: the high bits of the id pick the block and the low nine the slot.
  // Node 1000 is slot 488 of block 1.
  auto loading = staged->block_file_metadata(id >> 9, context);
  auto block = co_await std::move(loading);
  if (!block) co_return std::unexpected(to_merge_error(std::move(block).error(), failure));
  // Read before the writer is taken, so that this write cannot influence the answer. A block that
  // was already modified is not registered a second time.
  const bool was_modified = (*block)->modified();
  {
    // The inner scope releases the writer before the state is told about the block.
    auto writer = (*block)->writer();
    writer.node(id & 0x1FF).metadata = reference;
  }
  if (!was_modified) {
    staged->block_file_metadata_modified(*block, id >> 9);
    staged->mark_dirty();
  }
  co_return Done();
}

// Counterpart of write_metadata_reference with the same block and slot split; the reference is
// returned as a copy, so the block need not stay loaded.
MergeResult<vorn_base::types::Hash> read_metadata_reference(const SharedContext& context, const SharedState& state,
                                                            uint32_t id, std::string_view failure) {
  auto loading = state->block_file_metadata(id >> 9, context);
  auto block = co_await std::move(loading);
  if (!block) co_return std::unexpected(to_merge_error(std::move(block).error(), failure));
  static_assert(sizeof(node::NodeFileMetadata::metadata) == kMetadataReferenceBytes);
  co_return (*block)->reader().node(id & 0x1FF).metadata;
}

}  // namespace

// Returns a new context whose filter is a default-constructed one and leaves the caller's context
// as it is. apply_diff_grafts needs this because the subtrees it copies lie outside the view.
SharedContext full_tree_context(const SharedContext& context) {
  return std::make_shared<const repository::context::RepositoryContext>(
      context->to_filter_context(std::make_shared<const filter::Filter>()));
}

// Drops changes whose `to` side belongs to another repository or has no repository at all. A
// conflict is dropped when either of its sides is foreign. For a context mounted as a link the
// result is left untouched.
void keep_same_repository(revision::DiffResult& result, const repository::context::RepositoryContext& context) {
  if (context.mount_kind == repository::context::MountKind::Link) return;
  const auto own = [&](const NodeChange& c) {
    return c.to.mapping.repository && c.to.mapping.repository->repository_id == context.repository_id;
  };
  std::erase_if(result.changes, [&](const NodeChange& c) { return !own(c); });
  std::erase_if(result.conflicts, [&](const auto& pair) { return !own(pair.first) || !own(pair.second); });
}

// Moves the grafts out of `changes` and returns them; both lists keep their relative order. From
// edit, graft, delete the caller gets the graft back and is left with edit, delete.
std::vector<NodeChange> take_grafts(std::vector<NodeChange>& changes) {
  std::vector<NodeChange> grafts;
  std::vector<NodeChange> rest;
  for (NodeChange& c : changes) {
    if (c.action == FileAction::Graft) {
      grafts.push_back(std::move(c));
    } else {
      rest.push_back(std::move(c));
    }
  }
  changes = std::move(rest);
  return grafts;
}

// A directory is recognised by having neither the File nor the Link flag on its `from` side, the
// side that describes what is deleted. In a conflict only the second change of the pair is looked
// at.
bool deletes_directory(const revision::DiffResult& result) {
  const auto directory_delete = [](const NodeChange& c) {
    return c.action == FileAction::Delete && (c.from.flags & (NodeFlags::File | NodeFlags::Link)) == 0;
  };
  return std::any_of(result.changes.begin(), result.changes.end(), directory_delete) ||
         std::any_of(result.conflicts.begin(), result.conflicts.end(),
                     [&](const auto& pair) { return directory_delete(pair.second); });
}

// Gives an empty list unless the result deletes a directory, so an empty list does not mean that
// there are no moves. Moves whose source is the root path are left out, and those inside conflict
// pairs are not collected.
std::vector<NodeChange> incoming_moves(const revision::DiffResult& result) {
  std::vector<NodeChange> moves;
  if (!deletes_directory(result)) return moves;
  for (const NodeChange& c : result.changes) {
    if (c.action == FileAction::Move && !c.from.path().is_root()) moves.push_back(c);
  }
  return moves;
}

// Returns the number of nodes touched. The parameters are taken by value because this runs as a
// spawned task and must own what it uses across its suspensions.
MergeResult<uint64_t> apply_graft_copy(SharedContext context, SharedState staged, NodeChange graft) {
  const RelativePath path = graft.to.path();
  auto finding = staged->find_node_link(context, std::string(path.as_str()));
  auto root = co_await std::move(finding);
  // The subtree root must already be in the State being staged.
  if ((!root && root.error().is<leaf::NodeNotFound>()) || (root && root->node == node::NO_NODE))
    co_return std::unexpected(MergeError::internal("Invalid graft path"));
  if (!root) co_return std::unexpected(to_merge_error(std::move(root).error(), "resolving graft path"));

  const SharedState adopted_state = graft.to.mapping.state;
  // The diff runs from the staged state to the adopted one, so `from` sides name staged nodes and
  // `to` sides adopted ones. It is collected completely before the first edit, so the walk never
  // reads changes made by this same graft.
  auto collecting = [&]() {
    auto stream = state::ChangeStream<state::DiffWalkStats>::spawn([=](state::ChangeSender tx) {
      return state::diff(context, staged, context, adopted_state, path, nullptr, std::move(tx), 0);
    });
    return state::ChangeStream<state::DiffWalkStats>::collect(std::move(stream));
  }();
  auto collected = co_await std::move(collecting);
  if (!collected)
    co_return std::unexpected(to_merge_error(std::move(collected).error(), "diffing the adopted subtree"));
  std::vector<NodeChange> changes = std::move(*collected);
  // Path order puts a directory before its contents: for new nodes d and d/x, d must be added
  // first or graft_add_node finds no parent for d/x. Moves are coalesced after that, so a moved
  // link is no longer seen as a delete by the loop below.
  change::sort_by_path(changes);
  state::detect_and_coalesce_moves(changes);

  // Entries of deleted links leave the registry before the next loop registers the adopted ones,
  // so this pass cannot remove an entry that loop has made.
  for (const NodeChange& c : changes) {
    if (c.action != FileAction::Delete || (c.from.flags & NodeFlags::Link) == 0) continue;
    auto removing = staged->link_remove_if_present(context, partition_of(c.from.address.context), c.from.mapping.node);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(to_merge_error(std::move(removed).error(), "removing adopted link"));
  }
  uint64_t moved = 0, overwritten = 0, added = 0, deleted = 0;
  for (const NodeChange& c : changes) {
    // Deletes wait for the last loop. If x moves from d/x to e/x and d is deleted, x has to be
    // found and relinked before d is marked.
    if (c.action == FileAction::Delete) continue;
    auto reading = c.to.mapping.state->node(context, c.to.mapping.node);
    auto adopted = co_await std::move(reading);
    if (!adopted) co_return std::unexpected(to_merge_error(std::move(adopted).error(), "resolving adopted node"));
    uint32_t produced = 0;
    if (c.action == FileAction::Move && !c.from.path().is_root()) {
      auto moving = graft_move_node(context, staged, c, *adopted);
      auto done = co_await std::move(moving);
      if (!done) co_return std::unexpected(std::move(done).error());
      produced = *done;
      ++moved;
    } else {
      // Whether to add or overwrite depends on what the staged state holds at the path now, not on
      // the action in the change. A move whose source is the root path also ends up here.
      auto looking = lookup(staged, context, c.path());
      auto present = co_await std::move(looking);
      if (!present) {
        auto adding = graft_add_node(context, staged, c.path(), *adopted);
        auto done = co_await std::move(adding);
        if (!done) co_return std::unexpected(std::move(done).error());
        produced = *done;
        ++added;
      } else {
        auto overwriting = graft_overwrite_node(context, staged, *present, *adopted);
        auto done = co_await std::move(overwriting);
        if (!done) co_return std::unexpected(std::move(done).error());
        produced = *present;
        ++overwritten;
      }
    }
    // The registry entry needs `produced`, the id in the staged state; the id in the change's `to`
    // mapping is valid in the adopted state only.
    if (adopted->is_link()) {
      auto registering = fs::realize::stage_link_registry_entry(*adopted, produced, context, staged, c);
      auto registered = co_await std::move(registering);
      if (!registered)
        co_return std::unexpected(to_merge_error(std::move(registered).error(), "registering adopted link"));
    }
    // Neither adding, overwriting nor moving sets the metadata reference, so it is copied here for
    // all three.
    auto reading_reference = read_metadata_reference(context, adopted_state, c.to.mapping.node,
                                                     "deserializing grafted source metadata block");
    auto reference = co_await std::move(reading_reference);
    if (!reference) co_return std::unexpected(std::move(reference).error());
    auto writing =
        write_metadata_reference(context, staged, produced, *reference, "deserializing grafted staged metadata block");
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  for (const NodeChange& c : changes) {
    if (c.action != FileAction::Delete) continue;
    auto looking = lookup(staged, context, c.path());
    auto present = co_await std::move(looking);
    // A path that is no longer there needs no mark and is not counted.
    if (!present) continue;
    auto marking = staged->node_mark(context, *present, kGraftedDelete, false);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(to_merge_error(std::move(marked).error(), "staging adopted delete"));
    ++deleted;
  }
  co_return moved + overwritten + added + deleted;
}

// Grafts all subtrees concurrently and returns the total of nodes touched; with no grafts it
// returns 0 without building a context or a task.
MergeResult<uint64_t> apply_diff_grafts(SharedContext context, SharedState staged, std::vector<NodeChange> grafts) {
  if (grafts.empty()) co_return uint64_t{0};
  const SharedContext full = full_tree_context(context);
  pa::JoinSet<std::expected<uint64_t, MergeError>> tasks;
  for (const NodeChange& graft : grafts) {
    tasks.spawn(vorn_base::runtime::core_runtime(), apply_graft_copy(full, staged, graft), pa::Locals::current());
  }
  uint64_t total = 0;
  std::optional<MergeError> failure;
  // Runs until no task is left, even after a failure, so that no task is still writing to `staged`
  // when this returns. `joined` has three layers: empty when the set is drained, then the outcome
  // of the join, then the result of the graft itself.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      // Only the first failure to be joined is reported; later ones are dropped.
      if (!failure) failure = MergeError::internal_with_context(std::move(*joined).error(), "Graft task failed");
      continue;
    }
    if (!**joined) {
      if (!failure) failure = std::move(**joined).error();
      continue;
    }
    total += ***joined;
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  VORN_LOG(Level::Info, kLogTarget, "Grafted {} out-of-view subtrees, {} nodes touched", grafts.size(), total);
  co_return total;
}

// Carries `index` through unchanged, so the caller can match the result to its change when several
// checks finish out of order. `change` is a copy owned by this coroutine, so the flags it holds
// after the check reach the caller only through the returned pair.
MergeResult<std::pair<size_t, uint16_t>> verify_changes_against_filesystem(
    NodeChange change, size_t index, SharedContext context, SharedState state,
    fs::filesystem_provider::SharedOperation operation, std::shared_ptr<const fs::realize::IncomingMoves> moves,
    uint8_t verify_option) {
  constexpr uint16_t kVerifyMode = 3;
  // The last argument is true for a verify_option of 2 and false for any other value.
  auto verifying = fs::realize::verify_filesystem(change, context, std::move(operation),
                                                  state::NodeMapping::root(context, std::move(state)), std::move(moves),
                                                  kVerifyMode, verify_option == 2);
  auto verified = co_await std::move(verifying);
  if (!verified)
    co_return std::unexpected(to_merge_error(std::move(verified).error(), "verifying filesystem for change"));
  co_return std::make_pair(index, change.flags);
}

// Copies the metadata reference of one path from the merged state to the staged one. The path is
// looked up in both, as the ids need not agree. A node missing on either side, a failed lookup or
// the root is logged and counts as success; only reading or writing a metadata block can fail the
// task.
MergeResult<void> merge_metadata_task(SharedState merged, SharedContext context, RelativePath path,
                                      SharedState staged) {
  using Done = std::expected<void, MergeError>;
  auto finding_source = merged->find_node_link(context, std::string(path.as_str()));
  auto source = co_await std::move(finding_source);
  if (!source || !names_node(source->node)) {
    VORN_LOG(Level::Detail, kLogTarget, "Merge metadata skipped due to missing 'source' node for \"{}\"",
             path.as_str());
    co_return Done();
  }
  auto reading = read_metadata_reference(context, merged, source->node, "deserializing metadata block");
  auto reference = co_await std::move(reading);
  if (!reference) co_return std::unexpected(std::move(reference).error());
  auto finding_staged = staged->find_node_link(context, std::string(path.as_str()));
  auto target = co_await std::move(finding_staged);
  if (!target || !names_node(target->node)) {
    VORN_LOG(Level::Detail, kLogTarget, "Merge metadata skipped due to missing 'staged' node for \"{}\"",
             path.as_str());
    co_return Done();
  }
  auto writing =
      write_metadata_reference(context, staged, target->node, *reference, "deserializing staged metadata block");
  co_return co_await std::move(writing);
}

}  // namespace vorn_revision::branch::merge

namespace vorn_revision::branch::merge::support {

// Loads a revision's state and reports an error under the caller's `failure` text. The arguments
// are references and a view that are held across the await, so they must outlive it.
MergeResult<SharedState> load_state(const SharedContext& context, const Hash& revision, std::string_view failure) {
  auto loading = state::State::deserialize(context, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(to_merge_error(std::move(loaded).error(), failure));
  co_return *loaded;
}

}  // namespace vorn_revision::branch::merge::support
