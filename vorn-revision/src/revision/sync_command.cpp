// The sync command: the checks made before anything is read, the optional
// view, the current position, the choice of the target, the layer matching,
// and the apply step that realizes the target inside one filesystem
// operation and then records anchors, file times, the staged anchor, the
// `view` file and the branch latest.
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/text.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/find.h"
#include "vorn-revision/src/fs/hold.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/history.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/instance/reconcile.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/metadata.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/revision/sync_internal.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/dirty_walk.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/state/prefetch.h"

namespace vorn_revision::revision::sync {

namespace {

using repository::write_token::RepositoryWriteToken;
using state::SharedState;
using state::State;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;

template <class T>
using Result = std::expected<T, SyncError>;

std::expected<void, SyncError> ok() { return {}; }

// The defaults stand when no command is running: nothing forced, no dry run, search location 0.
struct CommandFlags {
  bool force = false;
  bool dry_run = false;
  uint8_t search_location = 0;
};

// Read once at the start of `sync` and passed down from there, so the checks and the apply step
// act on the same settings.
CommandFlags command_flags() {
  auto command = runtime::try_execution_context();
  if (!command) return {};
  return CommandFlags{command->global_args.force, command->global_args.dry_run, command->global_args.search_location()};
}

SyncError invalid(std::string text) { return SyncError(leaf::InvalidArguments{std::move(text)}); }

event::Id16 id16(const Context& context) {
  event::Id16 id;
  id.bytes = context.bytes;
  return id;
}

event::Hash hash_field(const Hash& hash) {
  event::Hash out;
  out.bytes = hash.bytes;
  return out;
}

// Everything the target choice settles and the apply step reads.
struct Position {
  SharedContext received;  // the context the sync was handed
  SharedContext context;   // the one in use: carries this sync's view
  // A changed view is work of its own: `apply` goes on even when the target equals the current
  // revision, and the merge path refuses it.
  bool view_changed = false;
  // The view file as read, kept so that `apply_in_operation` can store the same bytes once the
  // tree is realized.
  std::optional<vorn_io::buffer::Bytes> view_bytes;
  Hash current = Hash::zero();
  Context current_branch = Context::zero();
  bool force = false;
  uint8_t search_location = 0;
  // Set when the caller named a revision. `choose` is then skipped, and `apply` does not take the
  // merge path.
  bool explicit_target = false;
  Hash target = Hash::zero();
  // Starts as the current branch and becomes the resolved one when that is not zero. For a Remote
  // location, this is the branch whose latest is stored.
  Context target_branch = Context::zero();
  std::optional<Context> resolved_branch;
  // Matters beyond the target event: Remote makes the apply step store the target as the branch
  // latest.
  VornBranchLocation location = VornBranchLocation::Local;
  Hash local_latest = Hash::zero();
  Hash remote_latest = Hash::zero();
  // Holds the stored status first and the verdict of `choose` afterwards; `apply` considers a
  // merge only while it is true.
  bool divergent = false;
  // True even when connecting to an existing remote failed. `remote_answered` needs a head, or the
  // reply that the branch has none.
  bool remote_configured = false;
  bool remote_answered = false;
};

// The remote side of a branch; BranchNotFound when the remote names no head.
SyncResult<Hash> remote_branch_head(protocol::SharedConnection connection, vorn_base::types::Partition repository_id,
                                    Context branch) {
  // The error kind has to survive the forwarding: `load_latests` uses BranchNotFound to tell a
  // branch the remote does not know from a query that failed.
  auto loading = branch::load_remote_latest(std::move(connection), repository_id, branch);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(forwarded(std::move(loaded).error(), "Failed to load remote branch latest"));
  co_return *loaded;
}

// --- before the target --------------------------------------------------------------------

SyncResult<void> load_view(Position& p, const SyncOptions& options) {
  // Without a view, `p.context` stays the received context. With one, a new context combines the
  // received filter with the parsed view, while `p.received` keeps the old filter, so that realize
  // can be given both.
  if (!options.view) co_return ok();
  if (options.reset)
    co_return std::unexpected(invalid("Unable to change the view of a sync that resets the working tree"));
  if (!options.root_files.empty()) {
    co_return std::unexpected(invalid("Unable to change the view of a sync restricted to a dependency set"));
  }
  const std::filesystem::path path = *options.view;
  const std::string shown = vorn_base::text::lossy_utf8(path.native());
  auto reading = vorn_io::driver::IoDriver::global().read_file_bytes(path);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(SyncError::internal(fmt::format("Failed to read view filter {}", shown)));
  auto parsed = filter::parse_filter(bytes->span(), path);
  if (!parsed) {
    co_return std::unexpected(
        forwarded(std::move(parsed).error(), fmt::format("Failed to parse view filter {}", shown)));
  }
  std::shared_ptr<const filter::Filter> base = p.received->filter ? p.received->filter : filter::Filter::make_default();
  std::shared_ptr<const filter::Filter> combined = base->with_view(std::move(*parsed));
  // The connection result goes into the new context whether it succeeded or not; a failed
  // connection does not end the sync here.
  auto connecting = p.received->remote();
  protocol::ConnectResult remote = co_await std::move(connecting);
  p.context = std::make_shared<const repository::context::RepositoryContext>(
      p.received->with_filter_and_remote(std::move(combined), std::move(remote)));
  p.view_bytes = std::move(*bytes);
  p.view_changed = true;
  co_return ok();
}

SyncResult<void> load_current_position(Position& p) {
  auto anchoring = instance::load_current_anchor(p.context);
  auto anchor = co_await std::move(anchoring);
  if (!anchor) {
    co_return std::unexpected(forwarded(std::move(anchor).error(), "Failed to deserialize current revision anchor"));
  }
  p.current = anchor->first;
  p.current_branch = anchor->second;
  // A zero branch in the anchor is replaced by the repository's default branch in `p`, so that the
  // heads are looked up for that one. The stored anchor is not touched here.
  if (p.current_branch.is_zero()) {
    auto hashing = repository::metadata::metadata_hash(p.context);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return std::unexpected(forwarded(std::move(hash).error(), "Failed to load repository metadata"));
    auto loading = repository::metadata::metadata(p.context, *hash);
    auto metadata = co_await std::move(loading);
    if (!metadata)
      co_return std::unexpected(forwarded(std::move(metadata).error(), "Failed to load repository metadata"));
    VORN_LOG(Level::Detail, kLogTarget, "Currently not on a branch, default to {} {}", metadata->default_branch_name,
             metadata->default_branch.to_string());
    p.current_branch = metadata->default_branch;
  }
  VORN_LOG(Level::Detail, kLogTarget, "Current revision is {} on branch {}", p.current.to_string(),
           p.current_branch.to_string());
  co_return ok();
}

// Called when the sync neither forces nor resets. An absent or zero staged anchor passes, and so
// does a staged state without staged children. A state that cannot be read is an error, not a
// pass.
SyncResult<void> refuse_staged_state(const Position& p) {
  auto reading = instance::load_staged_revision(p.context);
  auto staged = co_await std::move(reading);
  if (!staged) co_return std::unexpected(forwarded(std::move(staged).error(), "Failed to load staged anchor"));
  if (!*staged || (*staged)->is_zero()) co_return ok();
  auto loading = State::deserialize(p.context, **staged);
  auto state = co_await std::move(loading);
  if (!state) co_return std::unexpected(forwarded(std::move(state).error(), "Failed to deserialize staged state"));
  auto checking = (*state)->node_has_staged_children(p.context, 0);
  auto has = co_await std::move(checking);
  if (!has) co_return std::unexpected(forwarded(std::move(has).error(), "Failed to check staged nodes"));
  if (*has) co_return std::unexpected(invalid("Unable to sync when there is a staged state"));
  co_return ok();
}

// A local head record that cannot be read fails the sync: taken for none, it
// would move the working copy to the remote's head, or to nothing.
SyncResult<void> load_latests(Position& p) {
  auto loading = branch::load_latest(p.context, p.current_branch);
  auto local = co_await std::move(loading);
  if (local) {
    p.local_latest = *local;
  } else if (local.error().is<leaf::BranchNotFound>()) {
    p.local_latest = Hash::zero();
  } else {
    co_return std::unexpected(forwarded(std::move(local).error(), "Failed to load local branch latest"));
  }
  if (p.current_branch.is_zero()) {
    p.divergent = false;
  } else {
    // A status that cannot be read is taken as diverged: the history search
    // then decides, so no local commit is passed over on its word.
    auto reading = branch::load_latest_divergent(p.context, p.current_branch);
    auto divergent = co_await std::move(reading);
    p.divergent = !divergent || *divergent;
  }
  auto connecting = p.context->remote();
  auto connection = co_await std::move(connecting);
  // No outcome of the remote fails the sync. A head sets both flags and the remote latest;
  // BranchNotFound sets both flags and leaves the latest zero; another query error leaves
  // `remote_answered` false. A connection error sets `remote_configured` alone, unless it is
  // NoRemote, which sets neither.
  if (connection) {
    p.remote_configured = true;
    auto querying = remote_branch_head(*connection, p.context->repository_id, p.current_branch);
    auto head = co_await std::move(querying);
    if (head) {
      p.remote_latest = *head;
      p.remote_answered = true;
    } else if (head.error().is<leaf::BranchNotFound>()) {
      p.remote_answered = true;
    } else {
      VORN_LOG(Level::Detail, kLogTarget, "Remote branch query failed: {}", head.error().to_string());
    }
    VORN_LOG(Level::Detail, kLogTarget, "Remote latest revision is {}", p.remote_latest.to_string());
  } else if (!connection.error().is<leaf::NoRemote>()) {
    VORN_LOG(Level::Detail, kLogTarget, "Remote connection failed: {}", connection.error().to_string());
    p.remote_configured = true;
  }
  co_return ok();
}

// Settles the target in up to two passes. `choose_target` judges by the heads, the divergence
// status, force and the current revision. History is searched just when it asks for the branch
// point, and the second pass then replaces the first choice.
SyncResult<void> choose(Position& p) {
  VORN_LOG(Level::Detail, kLogTarget, "Local latest revision is {}", p.local_latest.to_string());
  const TargetInputs in{.local_latest = p.local_latest,
                        .remote_latest = p.remote_latest,
                        .divergent = p.divergent,
                        .force = p.force,
                        .current = p.current};
  TargetChoice choice = choose_target(in);
  if (choice.needs_branch_point) {
    auto searching = branch_point_sides(p.context, p.remote_latest, p.local_latest);
    auto sides = co_await std::move(searching);
    if (!sides) {
      co_return std::unexpected(
          forwarded(std::move(sides).error(), "Unable to resolve history between local and remote branch"));
    }
    choice = choose_after_branch_point(in, *sides);
  }
  if (choice.no_remote) co_return std::unexpected(SyncError(leaf::NoRemote{}));
  if (!choice.log.empty()) VORN_LOG(Level::Detail, kLogTarget, "{}", choice.log);
  // The divergence status is overwritten along with the target, so `apply` decides about a merge
  // by what the choice found and not by the stored status.
  p.target = choice.target;
  p.location = choice.location;
  p.divergent = choice.divergent;
  co_return ok();
}

// --- the apply step -----------------------------------------------------------------------

// Whether an explicit target moves the branch past its local latest along
// the remote line: the remote head, or a revision the remote's line holds.
SyncResult<bool> advances_branch_latest(const Position& p, uint64_t target_number) {
  // Each of these settles the answer before anything is loaded: no known remote head, a diverged
  // branch, a target on another branch, or a sync that keeps to the local stores (2).
  if (p.remote_latest.is_zero() || p.divergent || p.target_branch != p.current_branch || p.search_location == 2) {
    co_return false;
  }
  // The branch latest is meant to move forward. With the local latest at number 10, a target
  // numbered 12 goes on to the next tests, while 10 or 8 returns false, as does a local latest
  // that does not load. Without a local latest there is no number to pass.
  if (!p.local_latest.is_zero()) {
    auto loading = State::deserialize(p.context, p.local_latest);
    auto local = co_await std::move(loading);
    if (!local || (*local)->revision_number() >= target_number) co_return false;
  }
  if (p.target == p.remote_latest) co_return true;
  // An older revision of the remote line moves the branch as well.
  auto resolving = revision::resolve_revision_number(p.context, p.current_branch, target_number,
                                                     /*remote_allowed=*/true, /*local_allowed=*/false);
  // A number alone does not identify a revision, since two lines of history can both hold a number
  // 12. The remote line is asked for its revision with the target's number, and the hashes must
  // agree. A failed lookup counts as no.
  auto resolved = co_await std::move(resolving);
  const bool on_the_line = resolved && *resolved == p.target;
  co_return on_the_line;
}

// Whether the first-parent history of the target holds the current revision.
boost::asio::awaitable<bool> remote_history_contains(SharedContext context, Hash target, Hash current,
                                                     uint64_t current_number) {
  static constexpr std::string_view kFind = "vorn_revision::find";
  VORN_LOG(Level::Detail, kFind, "Find start revision {}", target.to_string());
  Hash r = target;
  uint64_t count = 0;
  while (true) {
    if (r.is_zero()) break;
    ++count;
    // A page of the remote's history goes into the local store before the
    // walk steps into it, so it is fetched once, not a record at a time.
    auto asking = immutable::is_stored_local(context, vorn_base::types::Address{r, Context::zero()});
    const bool stored = co_await std::move(asking);
    if (!stored) {
      auto batching = find::batch_load_history(context, r);
      (void)co_await std::move(batching);
    }
    auto loading = State::deserialize(context, r);
    auto state = co_await std::move(loading);
    // A record that cannot be read ends the walk with the answer no, which sends `apply` to the
    // merge.
    if (!state) break;
    // A revision that took the current one in as its other parent counts as holding it. The caller
    // has ruled out a zero `current`, which would match a zero other parent.
    if ((*state)->revision() == current || (*state)->parent_other() == current) {
      VORN_LOG(Level::Detail, kFind, "Found matching revision {} after {} iterations", r.to_string(), count);
      co_return true;
    }
    // The number bounds the walk. With the current revision at 5 and the target at 9, on a line
    // numbered without gaps, 9 down to 5 are compared and passed, and number 4 ends the search
    // after its own comparison.
    if ((*state)->revision_number() < current_number) {
      VORN_LOG(Level::Detail, kFind, "Revision {} does not match, abort search", r.to_string());
      break;
    }
    r = (*state)->parent_self();
  }
  VORN_LOG(Level::Detail, kFind, "Found NO matching revision after {} iterations", count);
  co_return false;
}

// Applies the rule of `refuse_staged_state` to the matched layers. A staged state is read through
// the context of its own layer, and the first layer with staged children ends the loop, so the
// error names that one.
SyncResult<void> refuse_staged_layers(const std::vector<SyncLayer>& layers) {
  for (const SyncLayer& l : layers) {
    if (l.layer.nothing_staged()) continue;
    auto loading = State::deserialize(l.context, l.layer.staged);
    auto state = co_await std::move(loading);
    if (!state)
      co_return std::unexpected(forwarded(std::move(state).error(), "Failed to deserialize layer staged state"));
    auto checking = (*state)->node_has_staged_children(l.context, 0);
    auto has = co_await std::move(checking);
    if (!has) co_return std::unexpected(forwarded(std::move(has).error(), "Failed to check staged nodes"));
    if (*has) {
      co_return std::unexpected(
          invalid(fmt::format("Unable to sync when layer {} has a staged state", l.layer.target_path)));
    }
  }
  co_return ok();
}

// Another registered instance that already follows the branch is told about.
boost::asio::awaitable<void> switch_branch(const Position& p, Context new_branch) {
  // Awaits the warning and nothing more; `apply_in_operation` stores the new branch in the anchor
  // after this returns.
  auto warning = instance::reconcile::warn_branch_multiple_instances(p.context, new_branch);
  co_await std::move(warning);
}

// The target's records and file-metadata blocks, fetched while realize
// starts; whatever it achieves only saves later reads.
boost::asio::awaitable<bool> cache_target_fragments(SharedContext context, SharedState target) {
  auto caching = target->cache_fragments(std::move(context), /*with_file_metadata=*/true);
  auto cached = co_await std::move(caching);
  co_return cached.has_value();
}

// Holds references to the position and the options, so both must outlive the apply step; `apply`
// awaits that step before it returns. The layers and the write token are owned here.
struct Apply {
  Position& p;
  const SyncOptions& options;
  CommandFlags flags;
  SharedState current_state;
  SharedState target_state;
  std::vector<SyncLayer> layers;
  RepositoryWriteToken write_token;
};

// Lets the records follow the files: tree, layers, anchor, file times, staged anchor, view file,
// branch latest. An error from realize or from the layers returns before this function stores an
// anchor, so a later sync does not take the target for reached. Finalizing the operation is left
// to `apply`.
SyncResult<void> apply_in_operation(Apply& a, SharedOperation operation) {
  Position& p = a.p;
  // The target's records are fetched into the local store while realize
  // runs: realize reads content straight into the tree without keeping it,
  // so without them a later offline command could not open the revision the
  // working copy now stands on.
  auto caching = vorn_base::runtime::spawned_task(cache_target_fragments(p.context, a.target_state));
  auto cache_task = vorn_base::runtime::runtime().spawn(std::move(caching).into_awaitable());
  auto realizing =
      fs::realize::realize_state(a.options, p.received, p.context, operation, a.current_state, a.target_state);
  auto realized = co_await std::move(realizing);
  // Joined before the realize error is looked at, so the task has ended on both paths. Its result
  // is ignored because the fetched records help later commands and are no condition of this sync.
  auto cached = co_await cache_task.join();
  (void)cached;
  if (!realized) co_return std::unexpected(std::move(realized).error());
  // Taken out of the operation now and stored after the anchor. A failed layer or a dry run
  // returns in between and drops them.
  const std::vector<state::RecordedModifiedTimes::Entry> times = operation->recorded_modified_times()->take();
  if (!a.layers.empty()) {
    auto syncing = sync_layers(std::move(a.layers), a.options, p.received, p.context, a.write_token);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(std::move(synced).error());
  }
  // A dry run ends before the first record below: the anchor, file times, staged anchor, view file
  // and branch latest are not written.
  if (a.flags.dry_run) co_return ok();

  // The branch resolved with the revision comes first, then the branch in the target's metadata,
  // then the current one. Metadata that cannot be read, or that names a zero branch, keeps the
  // working copy on its branch.
  Context new_branch = p.current_branch;
  if (p.resolved_branch && !p.resolved_branch->is_zero()) {
    new_branch = *p.resolved_branch;
  } else {
    auto reading = a.target_state->revision_metadata(p.context);
    auto metadata = co_await std::move(reading);
    if (metadata && !metadata->branch.is_zero()) new_branch = metadata->branch;
  }
  // A target that is the first stack entry of the new branch does not switch. If branch B has
  // revision R as that entry, a sync to R that resolves to B stays on the current branch, while a
  // sync to a later revision of B switches. Branch metadata that cannot be read switches as well.
  if (new_branch != p.current_branch) {
    bool switched = true;
    auto loading = branch::metadata(p.context, new_branch);
    auto metadata = co_await std::move(loading);
    if (metadata) {
      const auto stack = branch::stack(*metadata);
      if (!stack.empty() && stack.front().revision == p.target) switched = false;
    }
    if (switched) {
      auto warning = switch_branch(p, new_branch);
      co_await std::move(warning);
      // Stores the branch alone. The revision follows in `store_current_anchor` below, which runs
      // with or without a switch.
      auto storing = instance::store_current_anchor_branch(p.context, new_branch);
      auto stored = co_await std::move(storing);
      if (!stored) {
        co_return std::unexpected(forwarded(std::move(stored).error(), "Failed to serialize current revision anchor"));
      }
    }
  }
  auto anchoring = instance::store_current_anchor(p.context, p.target);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) {
    co_return std::unexpected(forwarded(std::move(anchored).error(), "Failed to serialize current revision anchor"));
  }
  {
    // The entries were taken from the operation's own list, so they go into a fresh batch. It is
    // stored once the anchor names the revision these times belong to.
    auto batch = std::make_shared<state::RecordedModifiedTimes>();
    for (const auto& entry : times) batch->push(entry);
    auto storing = batch->store(p.context);
    co_await std::move(storing);
  }

  auto staged_reading = instance::load_staged_revision(p.context);
  auto staged = co_await std::move(staged_reading);
  // The rebase is skipped when the staged anchor cannot be read, is absent or already equals the
  // target.
  if (staged && *staged && **staged != p.target) {
    const Hash old_staged = **staged;
    // The old hash was copied above, so the anchor can go first. When the rebase yields no state,
    // nothing is stored in its place and the working copy has no staged anchor.
    auto deleting = instance::delete_staged_anchor(p.context);
    (void)co_await std::move(deleting);
    auto rebasing = state::rebase_staged_state(old_staged, p.target, p.context, p.force && !p.view_changed);
    auto rebased = co_await std::move(rebasing);
    if (!rebased) co_return std::unexpected(forwarded(std::move(rebased).error(), "Failed to rebase staged anchor"));
    if (*rebased) {
      auto storing = instance::store_staged_anchor(p.context, **rebased);
      auto stored = co_await std::move(storing);
      if (!stored) {
        SyncError error = forwarded(std::move(stored).error(), "Failed to serialize staged anchor");
        co_return std::unexpected(forwarded(std::move(error), "Failed to rebase staged anchor"));
      }
    }
  }

  // Comes after the current anchor, so a sync whose realize failed leaves the stored view as it
  // was. The bytes are those of the given file, not the combined filter.
  if (p.view_bytes) {
    auto dot = p.context->dot_dir_path();
    if (!dot) co_return std::unexpected(invalid(dot.error()));
    const std::filesystem::path final_path = *dot / "view";
    std::filesystem::path temp = final_path;
    // `+=` extends the file name without a separator, giving "view.~vorntemp" beside "view"; `/=`
    // would name a child of it instead.
    temp += ".~vorntemp";
    vorn_io::file::OpenOptions open{.write = true, .create = true, .truncate = true};
    auto writing = vorn_io::driver::IoDriver::global().write_file_segments_atomic(
        vorn_io::buffer::BufferList{{*p.view_bytes}}, vorn_io::buffer::NoHolder{}, temp, final_path, open,
        /*sync=*/true);
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(SyncError::internal(
          fmt::format("Failed to write view filter {}", vorn_base::text::lossy_utf8(final_path.native()))));
    }
  }

  // A Local target leaves the branch latest alone. With the local latest at 12, an explicit sync
  // to revision 8 moves the working copy and not the branch.
  if (p.location == VornBranchLocation::Remote) {
    auto storing = sync_store_branch_latest(p.context, p.target_branch, p.target);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored).error());
  }
  co_return ok();
}

// An ordinary sync sends both flags as false; the merge path takes them from the merged state.
void send_revision_event(const Context& branch, const Hash& revision, uint64_t number, bool merge, bool conflict) {
  if (!runtime::try_execution_context()) return;
  event::VornRevisionSyncRevisionEventData data;
  data.f0 = id16(branch);
  data.f1 = hash_field(revision);
  data.f2 = number;
  data.f3 = merge ? 1 : 0;
  data.f4 = conflict ? 1 : 0;
  event::VornEvent::make<181>(std::move(data)).send();
}

// Works in three stages: it describes the target and sends the target event, then looks for
// reasons to stop early or hand over to a merge, and last runs `apply_in_operation` inside a
// filesystem operation. `p.target` is final on entry, with layer matching already applied.
SyncResult<void> apply(Position& p, const SyncOptions& options, CommandFlags flags, SharedState current_state,
                       LayerMatch match, RepositoryWriteToken write_token) {
  // 1-2: what the target event tells about the remote and the branch.
  std::string remote_text;
  {
    auto connecting = p.context->remote();
    auto connection = co_await std::move(connecting);
    if (connection) remote_text = (*connection)->remote_text();
  }
  std::string branch_name;
  bool target_is_latest = false;
  if (!p.current_branch.is_zero()) {
    auto loading = branch::metadata(p.context, p.current_branch);
    auto metadata = co_await std::move(loading);
    // The name serves the event, so a failed lookup is logged and the branch id takes its place.
    // `target_is_latest` then stays false, because it is set on the other path.
    if (!metadata) {
      VORN_LOG(Level::Detail, kLogTarget, "Failed to load branch metadata: {}", metadata.error().to_string());
      branch_name = p.current_branch.to_string();
    } else {
      auto name = branch::name(*metadata);
      if (name) {
        branch_name = *name;
      } else {
        VORN_LOG(Level::Detail, kLogTarget, "Failed to load branch name from metadata: {}", name.error().to_string());
      }
      target_is_latest = p.target == p.local_latest || p.target == p.remote_latest;
    }
  }
  // 3-5
  auto loading = State::deserialize(p.context, p.target);
  auto target_state = co_await std::move(loading);
  // Unlike the branch name, the target's record is required. It is loaded before the tree is
  // touched, so a failure here leaves the files alone.
  if (!target_state) {
    co_return std::unexpected(forwarded(std::move(target_state).error(),
                                        fmt::format("Failed to deserialize state {}", p.target.to_string())));
  }
  const uint64_t target_number = (*target_state)->revision_number();
  // An explicit target arrives as Local. It turns Remote when it moves the branch forward, which
  // makes the later steps store the branch latest. An error from the test counts as no.
  if (p.explicit_target) {
    auto testing = advances_branch_latest(p, target_number);
    auto advances = co_await std::move(testing);
    if (advances && *advances) p.location = VornBranchLocation::Remote;
  }
  VORN_LOG(Level::Detail, kLogTarget, "Target revision is {} -> {} (from {})", target_number, p.target.to_string(),
           interface::to_string(p.location));
  // 6
  if (runtime::try_execution_context()) {
    // Sent ahead of the test for having nothing to do, so a sync that changes no file still
    // reports its target.
    event::VornRevisionSyncTargetEventData data;
    data.f0 = event::VornString::from_bytes(remote_text);
    data.f1 = id16(Context{p.context->repository_id.bytes});
    data.f2 = id16(p.current_branch);
    data.f3 = event::VornString::from_bytes(branch_name);
    data.f4 = hash_field(current_state->revision());
    data.f5 = current_state->revision_number();
    data.f6 = hash_field((*target_state)->revision());
    data.f7 = target_number;
    data.f8 = target_is_latest ? 1 : 0;
    data.f9 = p.location == VornBranchLocation::Local ? 1 : 0;
    data.f10 = p.remote_configured ? 1 : 0;
    data.f11 = p.remote_answered ? 1 : 0;
    event::VornEvent::make<178>(std::move(data)).send();
  }
  // 7
  const bool branch_change =
      p.resolved_branch && !p.resolved_branch->is_zero() && *p.resolved_branch != p.current_branch;
  // A target that is already current needs no pass over the tree unless force, reset, another
  // branch or a new view asks for one. This path returns without the revision event.
  if (p.target == p.current && !p.force && !options.reset && !branch_change && !p.view_changed) {
    // The tree can be current while the branch latest lags. With the working copy at 12 and the
    // local latest at 10, an explicit sync to 12 on the remote line writes no files but still
    // moves the latest to 12.
    if (p.explicit_target && p.location == VornBranchLocation::Remote && !flags.dry_run) {
      auto storing = sync_store_branch_latest(p.context, p.target_branch, p.target);
      auto stored = co_await std::move(storing);
      if (!stored) co_return std::unexpected(std::move(stored).error());
    }
    co_return ok();
  }
  // 8-9
  if (!match.layers.empty() && p.context->filesystem && p.context->filesystem->holds_whole_revisions()) {
    co_return std::unexpected(invalid(fs::hold::refused("sync layers")));
  }
  // The layers get the check `sync` made for the main tree, with the same exemptions. It stands
  // before the merge and before the operation begins, so a refusal comes before either writes
  // files.
  if (!p.force && !options.reset) {
    auto refusing = refuse_staged_layers(match.layers);
    auto refused = co_await std::move(refusing);
    if (!refused) co_return std::unexpected(std::move(refused).error());
  }
  // 10: a diverged branch is merged; the merge writes the tree, the anchors
  // and the commit itself.
  if (!p.current.is_zero() && !p.force && !p.explicit_target && p.location == VornBranchLocation::Remote &&
      p.divergent) {
    // When the target's line already holds the current revision, the ordinary path can go there
    // without leaving a commit behind. With the current revision at 5 and a remote 7 built on it,
    // no merge is made; if 7 grew from 4 instead, the merge runs.
    auto walking = remote_history_contains(p.context, p.target, p.current, current_state->revision_number());
    const bool contained = co_await std::move(walking);
    if (!contained) {
      // The merge path returns before the step that stores the view file, so a new view would not
      // be kept.
      if (p.view_changed) {
        co_return std::unexpected(invalid("Unable to change the view of a sync that merges a diverged branch"));
      }
      VORN_LOG(Level::Info, kLogTarget, "Remote and local branch have diverged, performing merge");
      // The merge's own commit publishes as the commit command does: its
      // content and the branch head reach the remote unless the sync keeps
      // to the local stores.
      SharedContext merging_context = p.context;
      // Remote writes are turned on in a derived context. `p.context` is unchanged and still
      // serves the load that follows the merge.
      if (flags.search_location != 2) {
        auto online = p.context->inherited();
        online.skip_remote_write = false;
        merging_context = std::make_shared<const repository::context::RepositoryContext>(std::move(online));
      }
      auto merging = branch::merge::merge_start(branch::merge::MergeStartOptions(), merging_context, write_token,
                                                p.current_branch);
      auto merged = co_await std::move(merging);
      if (!merged) {
        co_return std::unexpected(forwarded(std::move(merged).error(),
                                            "Synchronizing with local changes failed to merge with remote revision"));
      }
      // Loaded for the event, which reports the number and the two flags of the merged revision
      // and not of the remote target.
      auto loading_merged = State::deserialize(p.context, *merged);
      auto merged_state = co_await std::move(loading_merged);
      if (!merged_state) {
        co_return std::unexpected(forwarded(std::move(merged_state).error(),
                                            fmt::format("Failed to deserialize state {}", merged->to_string())));
      }
      send_revision_event(p.target_branch, *merged, (*merged_state)->revision_number(),
                          (*merged_state)->is_merge_or_cherry_pick_or_revert(), (*merged_state)->is_conflict());
      co_return ok();
    }
  }
  // 11: the repository asked for whole trees up front; the outcome only
  // decides how much realize later reads from the store one block at a time.
  if (p.context->prefetch_tree) {
    auto prefetching = state::prefetch_tree(*target_state, p.context);
    (void)co_await std::move(prefetching);
  }
  // 12-14
  Apply a{p, options, flags, current_state, *target_state, std::move(match.layers), std::move(write_token)};
  // The layers and the write token now belong to `a`; `match.layers` and `write_token` have been
  // moved from and must not be used below.
  auto beginning = fs::filesystem_provider::begin_operation_of(p.context);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(forwarded(std::move(begun).error(), "Failed to start filesystem operation"));
  SharedOperation operation = *begun;
  auto running = apply_in_operation(a, operation);
  auto ran = co_await std::move(running);
  // Runs whether the apply step succeeded or not, so that a begun operation is finished on both
  // paths. When both fail, the apply error is the one returned.
  auto finalizing = operation->finalize();
  auto finalized = co_await std::move(finalizing);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  if (!finalized)
    co_return std::unexpected(forwarded(std::move(finalized).error(), "Failed to finish filesystem operation"));
  // 15
  send_revision_event(p.target_branch, p.target, target_number, false, false);
  co_return ok();
}

}  // namespace

// The remote goes in first, so `a_only` is its side and `b_only` the local one; swapping them
// would make a branch that is behind look ahead. With the remote line at 1-2-3 and the local at
// 1-2, `remote_only` is true and `local_only` false.
boost::asio::awaitable<std::expected<BranchPointSides, vorn_revision::history::HistoryError>> branch_point_sides(
    SharedContext context, Hash remote, Hash local) {
  auto searching = vorn_revision::history::find_branch_point(std::move(context), remote, local);
  auto split = co_await std::move(searching);
  if (!split) co_return std::unexpected(std::move(split).error());
  co_return BranchPointSides{.remote_only = !split->a_only.empty(), .local_only = !split->b_only.empty()};
}

// Fills one `Position` step by step and hands it to `apply`. The order matters: the view may
// replace `p.context`, which the later loads use; the current branch must be known before its
// heads are read; the layer matching needs both the current state and the chosen target.
SyncResult<void> sync(SharedContext repository, RepositoryWriteToken write_token, SyncOptions options) {
  const CommandFlags flags = command_flags();
  // 1
  if (repository->filesystem && repository->filesystem->holds_whole_revisions()) {
    if (!options.root_files.empty()) {
      co_return std::unexpected(invalid(fs::hold::refused("restrict a sync to a dependency set")));
    }
    if (options.reset) co_return std::unexpected(invalid(fs::hold::refused("reset local changes in a sync")));
  }
  // Lives in this coroutine's frame. The helpers take it by reference, which holds because each is
  // awaited to its end before the next one starts.
  Position p;
  p.received = repository;
  p.context = repository;
  // 2
  auto viewing = load_view(p, options);
  auto viewed = co_await std::move(viewing);
  if (!viewed) co_return std::unexpected(std::move(viewed).error());
  // 3
  auto positioning = load_current_position(p);
  auto positioned = co_await std::move(positioning);
  if (!positioned) co_return std::unexpected(std::move(positioned).error());
  // 4-5
  p.force = flags.force;
  p.search_location = flags.search_location;
  p.location = VornBranchLocation::Local;
  // Force and reset skip this check, so a staged state does not stop them.
  if (!p.force && !options.reset) {
    auto refusing = refuse_staged_state(p);
    auto refused = co_await std::move(refusing);
    if (!refused) co_return std::unexpected(std::move(refused).error());
  }
  // 6
  p.target_branch = p.current_branch;
  if (options.revision) {
    auto resolving = revision::resolve_revision(p.context, *options.revision, flags.search_location);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(forwarded(std::move(resolved).error(), "Failed to find revision"));
    // Copied out first, because `*resolved` is moved from in the next statement.
    p.target = resolved->revision;
    auto finding = revision::resolved_branch(p.context, std::move(*resolved));
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(forwarded(std::move(found).error(), "Failed to find revision"));
    VORN_LOG(Level::Detail, kLogTarget, "Sync resolved revision target is {}", p.target.to_string());
    // A zero branch keeps the current one as target branch and leaves `resolved_branch` unset;
    // `apply_in_operation` then looks in the target's metadata.
    if (!found->is_zero()) {
      p.resolved_branch = *found;
      p.target_branch = *found;
    }
    p.explicit_target = true;
  }
  // 7
  auto latest_loading = load_latests(p);
  // Needed for an explicit target too: `apply` compares it with both latests, and
  // `advances_branch_latest` reads them.
  auto latests = co_await std::move(latest_loading);
  if (!latests) co_return std::unexpected(std::move(latests).error());
  // 8
  if (!p.explicit_target) {
    auto choosing = choose(p);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
  }
  // 9: the layers may move the main target.
  auto current_loading = State::deserialize(p.context, p.current);
  auto current_state = co_await std::move(current_loading);
  // A sync from a revision whose own record the store lost: nothing of the
  // working tree is known as that revision's, so every file is taken as
  // differing and the target is written whole.
  if (!current_state &&
      (current_state.error().is<leaf::NotFound>() || current_state.error().is<leaf::AddressNotFound>() ||
       current_state.error().is<leaf::PayloadNotFound>())) {
    VORN_LOG(Level::Warn, kLogTarget, "The record of the current revision {} does not read ({}); syncing from nothing",
             p.current.to_string(), current_state.error().to_string());
    // Just the state is replaced; `p.current` keeps its hash. Errors other than the three kinds
    // above still fail the sync below.
    current_state = State::new_empty();
  }
  if (!current_state) {
    co_return std::unexpected(forwarded(std::move(current_state).error(),
                                        fmt::format("Failed to deserialize state {}", p.current.to_string())));
  }
  auto matching =
      sync_load_layer_list(p.context, *current_state, p.target, p.target_branch, p.view_changed || options.reset);
  auto match = co_await std::move(matching);
  if (!match) co_return std::unexpected(std::move(match).error());
  // The revision matched for the main tree wins over the one settled before, explicit or chosen.
  // `apply` loads its target state after this, so it works on the new one.
  if (match->main_match && *match->main_match != p.target) {
    VORN_LOG(Level::Detail, kLogTarget, "Sync revision target is {} after layer matching",
             match->main_match->to_string());
    p.target = *match->main_match;
  }
  // The started coroutine refers to `p` and `options` in this frame, so it is awaited here, which
  // keeps both alive until it ends.
  auto applying = apply(p, options, flags, *current_state, std::move(*match), std::move(write_token));
  co_return co_await std::move(applying);
}

}  // namespace vorn_revision::revision::sync
