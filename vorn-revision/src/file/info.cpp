/*
 * Reports size, state and metadata for repository paths by sending events; callers get back only
 * success or an error. The entry point picks a revision, loads its state once and runs one task
 * per path inside a shared filesystem operation. A path the state does not hold gets a short event
 * built from disk alone. A tracked path is resolved to the repository that holds its node, then
 * measured by two independent walks, one over the disk and one over the node tree. Both walks pass
 * filter states downward and add sizes upward, and spawned tasks are joined through one summing
 * helper.
 */
#include "vorn-revision/src/file/info.h"

#include <fmt/format.h>

#include <utility>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/event/metadata.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::file::info {

namespace {

namespace pa = platform::async;
using fs::filesystem_provider::FileInfo;
using fs::filesystem_provider::NodeComparison;
using state::SharedContext;
using state::SharedState;
using state::State;
using vorn_base::log::Level;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

// The filter mode the size walks test entries with.
constexpr uint8_t kWalkFilterMode = 3;

template <class E>
InfoError forwarded(E&& error, std::string_view context) {
  return forward_error_any<InfoError>(std::forward<E>(error), context);
}

// Covers a task that itself failed to finish, as opposed to one that finished and returned an
// InfoError.
InfoError task_failure(pa::JoinError error) {
  return InfoError::internal_with_context(std::move(error), "Internal task failure");
}

// (states for the entries below, excluded); no filter excludes nothing.
std::pair<filter::FilterStates, bool> emit_test(const SharedContext& context, const filter::FilterStates& parent,
                                                const RelativePath& path, bool is_directory) {
  if (!context->filter) return {filter::FilterStates{}, false};
  // The parent states must be those produced for the directory directly above the path. The states
  // returned here belong to the path itself and are what its children need.
  return context->filter->child_emit_excludes(parent, path, is_directory, kWalkFilterMode);
}

// An error while asking is folded into NotExist, so callers treat a path that cannot be queried
// like an absent one and never see the error.
boost::asio::awaitable<FileInfo> file_info_or_nothing(const SharedOperation& operation, RelativePath path) {
  auto asking = operation->file_info(std::move(path));
  auto asked = co_await std::move(asking);
  co_return asked ? *asked : FileInfo::not_exist();
}

// Collects every task, keeping the first failure; the sum of the rest.
boost::asio::awaitable<std::expected<uint64_t, InfoError>> collect_sum(
    pa::JoinSet<std::expected<uint64_t, InfoError>>& tasks, std::optional<InfoError> held, uint64_t sum) {
  for (;;) {
    // Joining goes on after a failure until the set is empty, so no task of the set is still
    // running when this returns. With a start sum of 10 and tasks giving 5 and 7 the result is 22;
    // if one of them fails, the error is returned and the partial sum is dropped.
    auto next = co_await tasks.join_next();
    if (!next) break;
    // Two layers of failure are unpacked here: the outer expected tells whether the task
    // completed, the inner one whether its walk succeeded. An error passed in as held is older
    // than both and wins.
    if (!*next) {
      if (!held) held = task_failure(std::move(*next).error());
      continue;
    }
    if (!**next) {
      if (!held) held = std::move(**next).error();
      continue;
    }
    sum += ***next;
  }
  if (held) co_return std::unexpected(std::move(*held));
  co_return sum;
}

// Owns the permit for the whole subtree walk, so the permit count limits walks in progress and not
// merely task starts. Parameters are taken by value because the task can run on after the spawning
// loop has moved to its next entry.
InfoResult<uint64_t> local_size_subtree_dispatch(pa::Permit permit, SharedOperation operation, SharedContext context,
                                                 RelativePath path, FileInfo entry, filter::FilterStates states) {
  auto walking =
      calculate_local_size_recurse(std::move(operation), std::move(context), std::move(path), entry, std::move(states));
  auto walked = co_await std::move(walking);
  permit.release();
  co_return walked;
}

// Turns a node id into a path before walking it, since the filter tests paths and a node record is
// looked up by id alone. The states are those of the containing directory.
InfoResult<uint64_t> filtered_child(SharedContext context, RelativePath directory, SharedState state, node::Node child,
                                    uint32_t id, filter::FilterStates states) {
  auto naming = state->node_name_ref_or_skip(context, id);
  auto named = co_await std::move(naming);
  if (!named) {
    co_return std::unexpected(
        forwarded(std::move(named).error(), "Failed to calculate filtered size, encountered an invalid node"));
  }
  // A name that was skipped counts as zero bytes and is not an error; the walk does not go below
  // it.
  if (!*named) co_return uint64_t{0};
  const RelativePath path = directory.join((*named)->text());
  named->reset();  // the name's block lock is not held across the walk below
  auto walking =
      calculate_filtered_size_recurse(std::move(context), path, std::move(state), child, id, std::move(states));
  co_return co_await std::move(walking);
}

// A walk that was not asked for yields 0, so the caller can spawn and join both directory tasks
// without branching. The path may be missing on disk or be something other than a directory; the
// walk handles both from the entry read here.
InfoResult<uint64_t> local_directory_task(SharedOperation operation, SharedContext context, RelativePath path,
                                          filter::FilterStates parent_states, bool local) {
  if (!local) co_return uint64_t{0};
  VORN_LOG(Level::Detail, kLogTarget, "Calculating local size");
  auto asking = file_info_or_nothing(operation, path);
  FileInfo entry = co_await std::move(asking);
  auto walking = calculate_local_size_recurse(std::move(operation), std::move(context), std::move(path), entry,
                                              std::move(parent_states));
  co_return co_await std::move(walking);
}

InfoResult<uint64_t> filtered_directory_task(SharedContext context, RelativePath path, SharedState state,
                                             node::Node node, uint32_t id, filter::FilterStates parent_states,
                                             bool filtered) {
  if (!filtered) co_return uint64_t{0};
  VORN_LOG(Level::Detail, kLogTarget, "Calculating filtered size");
  auto walking = calculate_filtered_size_recurse(std::move(context), std::move(path), std::move(state), node, id,
                                                 std::move(parent_states));
  co_return co_await std::move(walking);
}

// Describes a path from disk only, without walking a directory. A 120 byte file gives f3 = 1, f4 =
// 0, f7 = 1 and f11 = 120; a directory gives f3 = 0, f4 = 1, f7 = 1 and f11 = 0.
InfoResult<void> send_untracked(SharedOperation operation, RelativePath path) {
  auto asking = file_info_or_nothing(operation, path);
  FileInfo entry = co_await std::move(asking);
  // Neither tracked nor on disk: the request succeeds and no event is sent.
  if (entry.kind == FileInfo::Kind::NotExist) co_return std::expected<void, InfoError>{};
  event::VornFileInfoEventData payload;
  payload.f0 = util::path::vorn_string(path);
  payload.f3 = entry.kind == FileInfo::Kind::File ? 1 : 0;
  payload.f4 = entry.kind == FileInfo::Kind::Directory ? 1 : 0;
  // Marks the path as untracked; the event for a tracked node carries 0 here.
  payload.f7 = 1;
  payload.f11 = entry.kind == FileInfo::Kind::File ? entry.size : 0;
  event::VornEvent::make<kFileInfoEvent>(std::move(payload)).send();
  co_return std::expected<void, InfoError>{};
}

InfoResult<void> send_node_metadata(SharedContext context, SharedState state, uint32_t id) {
  // Metadata is stored in blocks of 512 nodes: the upper bits of the id choose the block and the
  // low 9 bits the slot. Id 1300 is block 2, slot 276, because 2 * 512 + 276 = 1300. The shift and
  // the mask must change together.
  auto loading = state->block_file_metadata(id >> 9, context);
  auto block = co_await std::move(loading);
  if (!block) co_return std::unexpected(forwarded(std::move(block).error(), "Deserialize metadata block failed"));
  const Hash address = (*block)->node(id & 0x1ff).metadata;
  // A zero address means the node has no metadata, which ends in success without an event.
  if (address.is_zero()) co_return std::expected<void, InfoError>{};
  auto reading = metadata::Metadata::deserialize(address, context);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(forwarded(std::move(read).error(), "Deserialize metadata failed"));
  event::metadata::send(read->bytes());
  co_return std::expected<void, InfoError>{};
}

}  // namespace

// One semaphore for the whole process, so concurrent requests share the permits and the bound on
// spawned subtree walks does not grow with the number of paths asked for.
platform::async::Semaphore& local_size_task_semaphore() {
  static pa::Semaphore* semaphore =
      new pa::Semaphore(kLocalSizeTaskPermits);  // lives until exit; tasks may outlive statics
  return *semaphore;
}

// Paths matched here count zero in the local walk and are not entered. The filtered walk over the
// node tree does not apply this test.
bool is_dot_directory(const RelativePath& path) { return repository::is_reserved_node_name(path.as_str()); }

// Expects the states of the containing directory. An entry that is neither excluded nor a regular
// file still counts zero.
uint64_t local_file_size(const SharedContext& context, const RelativePath& path, FileInfo entry,
                         const filter::FilterStates& parent_states) {
  if (is_dot_directory(path)) return 0;
  if (emit_test(context, parent_states, path, /*is_directory=*/false).second) return 0;
  return entry.kind == FileInfo::Kind::File ? entry.size : 0;
}

// The caller supplies the entry, so children are sized from the directory listing without a
// further query each. The filter states are those of the directory above the path; the path's own
// states are computed here and handed to its children.
InfoResult<uint64_t> calculate_local_size_recurse(SharedOperation operation, SharedContext context, RelativePath path,
                                                  FileInfo entry, filter::FilterStates parent_states) {
  if (entry.kind != FileInfo::Kind::Directory) {
    if (entry.kind == FileInfo::Kind::NotExist) co_return uint64_t{0};
    co_return local_file_size(context, path, entry, parent_states);
  }
  if (is_dot_directory(path)) co_return uint64_t{0};
  // The test comes before the listing, so an excluded directory is never opened and nothing below
  // it can add to the size.
  auto [states, excluded] = emit_test(context, parent_states, path, /*is_directory=*/true);
  if (excluded) co_return uint64_t{0};

  auto opening = operation->read_directory(path);
  auto listing = co_await std::move(opening);
  if (!listing) {
    co_return std::unexpected(
        forwarded(std::move(listing).error(), fmt::format("Failed to list directory: {}", path.as_str())));
  }
  uint64_t sum = 0;
  // Dropped on an early return, which cancels the subtree tasks still running.
  pa::JoinSet<std::expected<uint64_t, InfoError>> tasks;
  for (;;) {
    auto stepping = listing->next();
    auto step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(forwarded(std::move(step).error(), "Unusable directory entry"));
    if (!*step) break;
    const RelativePath child = path.join((*step)->name);
    const FileInfo child_entry = (*step)->info;
    if (child_entry.kind != FileInfo::Kind::Directory) {
      sum += local_file_size(context, child, child_entry, states);
      continue;
    }
    // Trying instead of waiting is what keeps the recursion from deadlocking: a task that holds a
    // permit while walking its subtree never blocks for another one. Without a free permit the
    // subtree is walked inline, which gives the same sum.
    auto permit = local_size_task_semaphore().try_acquire();
    if (permit) {
      tasks.spawn(vorn_base::runtime::core_runtime(),
                  local_size_subtree_dispatch(std::move(*permit), operation, context, child, child_entry, states),
                  pa::Locals::current());
      continue;
    }
    auto walking = calculate_local_size_recurse(operation, context, child, child_entry, states);
    auto walked = co_await std::move(walking);
    if (!walked) co_return std::unexpected(std::move(walked).error());
    sum += *walked;
  }
  // Files and inline subtrees are already in the sum; the spawned subtrees are added here. Files
  // of 100 and 50 bytes plus a spawned subtree of 30 start from 150 and end at 180.
  auto collecting = collect_sum(tasks, std::nullopt, sum);
  co_return co_await std::move(collecting);
}

// Sums the sizes recorded in the state and does not look at the disk. The filter is tested before
// the kind of node, so an excluded file counts zero in spite of its recorded size.
InfoResult<uint64_t> calculate_filtered_size_recurse(SharedContext context, RelativePath path, SharedState state,
                                                     node::Node node, uint32_t id, filter::FilterStates parent_states) {
  auto [states, excluded] = emit_test(context, parent_states, path, node.is_directory());
  if (excluded) co_return uint64_t{0};
  if (node.is_file()) co_return node.size;
  // A link's child field holds the link value, not a node of this tree: its
  // content belongs to the linked repository and counts nothing here.
  if (node.is_link()) co_return uint64_t{0};

  std::optional<InfoError> held;
  pa::JoinSet<std::expected<uint64_t, InfoError>> tasks;
  node::SiblingCycleGuard guard = node::SiblingCycleGuard::for_parent(id);
  // Children form a chain: the node names its first child and each record names the next sibling.
  // Records are read one after another here, while the subtrees below them are walked in tasks of
  // their own, without permits.
  for (uint32_t child = node.child; node::names_node(child);) {
    auto reading = state->node(context, child);
    auto record = co_await std::move(reading);
    if (!record) {
      // Breaking out instead of returning lets the children already spawned be joined below. The
      // error is held first, so it takes precedence over any failure from those tasks.
      held = InfoError::internal("Failed to calculate filtered size, encountered an invalid node");
      break;
    }
    // The step is checked before the child is spawned and before its sibling is followed, so a
    // record with a wrong parent or a cycle in the chain ends the walk instead of being counted or
    // looped over.
    auto step = node::Node::walk_step(record->parent, child, id, guard);
    if (!step) {
      held = forwarded(std::move(step).error(), "Failed to calculate filtered size, invalid node hierarchy");
      break;
    }
    tasks.spawn(vorn_base::runtime::core_runtime(), filtered_child(context, path, state, *record, child, states),
                pa::Locals::current());
    child = record->sibling;
  }
  auto collecting = collect_sum(tasks, std::move(held), 0);
  co_return co_await std::move(collecting);
}

// Yields a code and a hash: 0 with the node's own hash when the disk file matches, 1 with a newly
// computed hash when it differs, 2 with a zero hash when no verdict was possible. The size must be
// the one just read from disk for this path.
InfoResult<std::pair<uint8_t, Hash>> compare_to_node(uint64_t size, SharedOperation operation, SharedContext context,
                                                     node::Node node, RelativePath path) {
  auto comparing = state::file_matches_node(size, node, path, std::make_shared<vorn_storage::write::ContentHashes>(),
                                            operation, context);
  auto compared = co_await std::move(comparing);
  if (!compared) {
    co_return std::unexpected(
        forwarded(std::move(compared).error(), fmt::format("Failed to compare local file: {}", path.as_str())));
  }
  if (*compared == NodeComparison::Holds) co_return std::pair<uint8_t, Hash>(uint8_t{0}, node.address.hash);
  if (*compared == NodeComparison::CannotTell) co_return std::pair<uint8_t, Hash>(uint8_t{2}, Hash::zero());
  auto opening = operation->content_source(path);
  auto source = co_await std::move(opening);
  if (!source) {
    co_return std::unexpected(
        forwarded(std::move(source).error(), fmt::format("naming the content of local file {}", path.as_str())));
  }
  // Reached only for a file that differs, so matching files skip this hashing. The node's own
  // address context is used, as the result is reported alongside the node's address.
  auto hashing = immutable::hash_file(context, std::move(*source), node.address.context);
  auto hashed = co_await std::move(hashing);
  if (!hashed) {
    co_return std::unexpected(
        forwarded(std::move(hashed).error(), fmt::format("Failed to hash local file: {}", path.as_str())));
  }
  co_return std::pair<uint8_t, Hash>(uint8_t{1}, *hashed);
}

// Both flags steer directories only. A file node gets its recorded size, and its comparison where
// possible, whatever the flags say; links and excluded paths return the empty result.
InfoResult<SizesAndComparison> calculate_local_filtered_size_hash(SharedOperation operation, SharedContext context,
                                                                  RelativePath path, SharedState state, node::Node node,
                                                                  uint32_t id, bool local, bool filtered) {
  SizesAndComparison out;
  filter::FilterStates parent_states;
  if (context->filter) parent_states = context->filter->parent_exclusion_states(path);
  // Only the verdict for the path itself matters here. Both walks below start at this same path
  // and test it again, so they must receive the parent states and not the ones computed from them.
  auto [states, excluded] = emit_test(context, parent_states, path, node.is_directory());
  (void)states;
  if (excluded) co_return out;
  if (node.is_file()) {
    out.filtered_size = node.size;
    auto asking = file_info_or_nothing(operation, path);
    FileInfo entry = co_await std::move(asking);
    // An empty local file is left without a comparison and with size 0, which makes info_path
    // query and compare it later.
    if (entry.kind == FileInfo::Kind::File && entry.size != 0) {
      auto comparing = compare_to_node(entry.size, operation, context, node, path);
      auto compared = co_await std::move(comparing);
      if (!compared) co_return std::unexpected(std::move(compared).error());
      out.comparison = *compared;
      out.local_size = entry.size;
    }
    co_return out;
  }
  if (node.is_link()) co_return out;

  // One set per walk lets the two run side by side while their sums stay apart. Both are joined
  // before either result is examined, and if both fail the local error is the one returned.
  pa::JoinSet<std::expected<uint64_t, InfoError>> local_task;
  pa::JoinSet<std::expected<uint64_t, InfoError>> filtered_task;
  local_task.spawn(vorn_base::runtime::core_runtime(),
                   local_directory_task(operation, context, path, parent_states, local), pa::Locals::current());
  filtered_task.spawn(vorn_base::runtime::core_runtime(),
                      filtered_directory_task(context, path, state, node, id, parent_states, filtered),
                      pa::Locals::current());
  auto local_joining = collect_sum(local_task, std::nullopt, 0);
  auto local_sum = co_await std::move(local_joining);
  auto filtered_joining = collect_sum(filtered_task, std::nullopt, 0);
  auto filtered_sum = co_await std::move(filtered_joining);
  if (!local_sum) co_return std::unexpected(std::move(local_sum).error());
  if (!filtered_sum) co_return std::unexpected(std::move(filtered_sum).error());
  out.local_size = *local_sum;
  out.filtered_size = *filtered_sum;
  co_return out;
}

// Sends the file event for one path and then its metadata event. The node may live in a linked
// repository, so the lookup starts in the given state and continues in the one that holds the
// node.
InfoResult<void> info_path(SharedOperation operation, SharedContext context, SharedState state, RelativePath path,
                           bool local, bool filtered) {
  auto finding = state->find_node_link(context, path.to_string());
  auto found = co_await std::move(finding);
  // Only a path the state does not hold is untracked: a record the store
  // cannot read is its damage, told with the address it lost, never taken
  // for a file that was never checked in.
  if (!found && !found.error().is<vorn_base::error::NodeNotFound>())
    co_return std::unexpected(forwarded(std::move(found).error(), "Failed to find the path in the revision state"));
  if (!found || found->node == node::NO_NODE) {
    auto sending = send_untracked(operation, path);
    co_return co_await std::move(sending);
  }
  const uint32_t id = found->node;
  // A node that disappears during the later lookups is reported as a missing file under the path
  // asked for; other errors keep their cause and gain the step that failed.
  const auto not_found = [&](auto error, std::string_view what) {
    if (error.template is<vorn_base::error::NodeNotFound>())
      return InfoError(vorn_base::error::FileNotFound{path.to_string()});
    return forwarded(std::move(error), what);
  };
  auto resolving = node::NodeLink::resolve(*found, context, state);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(not_found(std::move(resolved).error(), "Failed to resolve the path's node"));
  // From here on the node id is valid only together with this state and context. Using the ones
  // passed in would read an unrelated node when the path crosses a link.
  const SharedContext holder_context = resolved->first;
  const SharedState holder = resolved->second;
  auto naming = holder->node_path(holder_context, id);
  auto recorded_path = co_await std::move(naming);
  if (!recorded_path)
    co_return std::unexpected(not_found(std::move(recorded_path).error(), "Failed to read the path's node name"));
  auto reading = holder->node(holder_context, id);
  auto node = co_await std::move(reading);
  if (!node) co_return std::unexpected(not_found(std::move(node).error(), "Failed to read the path's node"));

  // Loading fragments ahead is an optimisation for the filtered walk, so its result is discarded
  // and a failure does not end the request.
  if (filtered) {
    auto caching = holder->cache_fragments(holder_context, /*with_file_metadata=*/true);
    (void)co_await std::move(caching);
  }
  VORN_LOG(Level::Detail, kLogTarget, "Info local {} and filtered {}", local, filtered);

  SizesAndComparison sizes;
  if (local || filtered) {
    auto calculating =
        calculate_local_filtered_size_hash(operation, holder_context, path, holder, *node, id, local, filtered);
    auto calculated = co_await std::move(calculating);
    if (!calculated) co_return std::unexpected(std::move(calculated).error());
    sizes = std::move(*calculated);
  }
  bool missing = false;
  // A zero size is ambiguous: nothing was measured, the file is empty, the content is filtered
  // out, or the path is gone. Disk is asked again to tell these apart, and a file found there is
  // compared now. A size above zero means the path was already seen, so no second comparison is
  // made.
  if (sizes.local_size == 0) {
    auto asking = operation->file_info(path);
    auto asked = co_await std::move(asking);
    if (!asked || asked->kind == FileInfo::Kind::NotExist) {
      missing = true;
    } else if (asked->kind == FileInfo::Kind::File) {
      auto comparing = compare_to_node(asked->size, operation, holder_context, *node, path);
      auto compared = co_await std::move(comparing);
      if (!compared) co_return std::unexpected(std::move(compared).error());
      sizes.local_size = asked->size;
      sizes.comparison = *compared;
    }
  }
  uint64_t size = node->size;
  // Node 0 is the root, whose size is taken from the tree record and not from the node.
  if (id == 0) {
    auto loading = holder->tree(holder_context);
    auto tree = co_await std::move(loading);
    if (!tree) co_return std::unexpected(forwarded(std::move(tree).error(), "Failed deserializing revision state"));
    size = tree->root_size;
  }

  event::VornFileInfoEventData payload;
  payload.f0 = interface::VornString::from_bytes(*recorded_path);
  if (node->is_file()) payload.f1 = event::Id16{node->address.context.bytes};
  payload.f2 = node->address.hash;
  payload.f3 = node->is_file() ? 1 : 0;
  payload.f4 = (!node->is_file() && !node->is_link()) || node->is_link() ? 1 : 0;
  // Only comparison code 1 counts as a difference. A match, an undecided comparison and no
  // comparison at all give 0.
  payload.f5 = sizes.comparison && sizes.comparison->first == 1 ? 1 : 0;
  payload.f6 = missing ? 1 : 0;
  payload.f7 = 0;
  payload.f9 = node->mode;
  payload.f10 = size;
  payload.f11 = sizes.local_size;
  payload.f12 = sizes.comparison ? sizes.comparison->second : Hash::zero();
  payload.f13 = sizes.filtered_size;
  event::VornEvent::make<kFileInfoEvent>(std::move(payload)).send();

  // The file event has already been sent, so an error from here reaches the caller after the event
  // has gone out.
  auto sending = send_node_metadata(holder_context, holder, id);
  co_return co_await std::move(sending);
}

namespace {

// Paths run concurrently, so events of different paths may interleave. One failing path does not
// stop the others; all are joined and the first failure seen, in order of completion, is returned.
InfoResult<void> info_paths(SharedOperation operation, SharedContext context, SharedState state,
                            std::vector<RelativePath> paths, bool local, bool filtered) {
  pa::JoinSet<std::expected<void, InfoError>> tasks;
  for (auto& path : paths) {
    VORN_LOG(Level::Detail, kLogTarget, "Info path: {}", path.as_str());
    tasks.spawn(vorn_base::runtime::core_runtime(), info_path(operation, context, state, path, local, filtered),
                pa::Locals::current());
  }
  std::optional<InfoError> held;
  for (;;) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    if (!*next) {
      if (!held) held = task_failure(std::move(*next).error());
    } else if (!**next && !held) {
      held = std::move(**next).error();
    }
  }
  if (held) co_return std::unexpected(std::move(*held));
  co_return std::expected<void, InfoError>{};
}

}  // namespace

// Without a revision, or with an empty one, the current anchor of the instance is used. State and
// filesystem operation are shared by all paths, so they are described against the same revision.
InfoResult<void> info(SharedContext context, std::vector<RelativePath> paths, std::optional<std::string> revision,
                      bool local, bool filtered) {
  if (revision && revision->empty()) revision.reset();
  Hash address;
  if (revision) {
    const auto command = runtime::execution_context();
    auto resolving = revision::resolve(context, *revision, command->global_args.search_location());
    auto resolved = co_await std::move(resolving);
    // Whatever made resolving fail, the caller gets RevisionNotFound with the text it passed in.
    if (!resolved) co_return std::unexpected(InfoError(vorn_base::error::RevisionNotFound{*revision}));
    address = *resolved;
  } else {
    auto anchoring = instance::load_current_anchor(context);
    auto anchor = co_await std::move(anchoring);
    if (!anchor) co_return std::unexpected(forwarded(std::move(anchor).error(), "Failed deserializing revision state"));
    address = anchor->first;
  }
  auto loading = State::deserialize(context, address);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(forwarded(std::move(loaded).error(), "Failed deserializing revision state"));
  const SharedState state = std::move(*loaded);
  // The captures are references into this coroutine's frame. That holds because the operation is
  // awaited before the frame ends; the body must not be kept beyond that await.
  auto body = [&](SharedOperation op) { return info_paths(std::move(op), context, state, paths, local, filtered); };
  auto operating = fs::filesystem_provider::with_operation<void, InfoError>(context, body);
  co_return co_await std::move(operating);
}

int32_t result_code(const InfoError& error) { return vorn_base::error::result_code(error); }

}  // namespace vorn_revision::file::info
