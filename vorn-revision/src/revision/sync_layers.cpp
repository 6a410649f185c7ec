// The layers of a sync: which layer revision belongs to the main target
// (directly, or through a metadata key both repositories carry), moving one
// layer's working files, recording the layer's new revision, and the branch
// latest record a sync to a remote head leaves.
#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/find.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/layer/context.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/revision/sync_internal.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/diff.h"
#include "vorn-revision/src/state/dirty_walk.h"
#include "vorn-revision/src/state/os_diff.h"

namespace vorn_revision::revision::sync {

namespace {

using repository::write_token::RepositoryWriteToken;
using state::SharedState;
using state::State;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;

// Matching a layer and moving its files are logged under this name; the two loops over all layers
// and the revision resolution around them use kLogTarget.
constexpr std::string_view kLayerTarget = "vorn_revision::layer";
// Counted in layer revisions loaded for one layer, not in main revisions or in pairs compared.
constexpr uint32_t kDefaultSearchLimit = 1000;

// The SyncResult functions are coroutines, so their success paths co_return this plain expected
// value instead of returning a SyncResult.
std::expected<void, SyncError> layers_ok() { return {}; }

// The default argument for the source location is evaluated where the call is written, so the
// forwarded error carries the caller's position. The location is passed on explicitly because a
// default taken further down would name this helper instead.
template <class E>
layer::LayerError forwarded_into_layer(E&& error, std::string_view context,
                                       std::source_location at = std::source_location::current()) {
  return vorn_error_set::ext::forward_error_any<layer::LayerError>(std::forward<E>(error), context, at);
}

// How far find_revision_match may look. With nearest unset, one main revision is compared with the
// layer's history; with it set, older main revisions are tried as well.
struct SearchSettings {
  uint32_t limit = kDefaultSearchLimit;
  bool nearest = false;
};

// Outside a command there is no execution context and the defaults apply. A limit of 0 in the
// arguments counts as not given: 0 leaves 1000, while 50 gives 50.
SearchSettings search_settings() {
  SearchSettings s;
  auto command = runtime::try_execution_context();
  if (!command) return s;
  if (command->global_args.sync_search_limit != 0) s.limit = command->global_args.sync_search_limit;
  s.nearest = command->global_args.sync_flag;
  return s;
}

// Without an execution context both switches stay false, so local files are verified and changes
// are really written.
struct CommandSwitches {
  bool force = false;
  bool dry_run = false;
};

CommandSwitches command_switches() {
  auto command = runtime::try_execution_context();
  if (!command) return {};
  return CommandSwitches{command->global_args.force, command->global_args.dry_run};
}

// --- layer matching -----------------------------------------------------------------------

struct HistoryEntry {
  // Together with an empty optional below, this marks a revision whose metadata has not been read
  // yet. A loaded value of zero bytes is a different state: the optional is set and holds an empty
  // vector.
  Hash revision;
  std::optional<std::vector<uint8_t>> value;  // the link key's value, once loaded
};

// First-parent revisions from `start` (itself first), newest first: the
// local store's, then a page of the remote's where the store runs out.
boost::asio::awaitable<std::vector<HistoryEntry>> history_batch(SharedContext context, Hash start) {
  auto batching = find::batch_load_history(std::move(context), start);
  const std::vector<Hash> batch = co_await std::move(batching);
  std::vector<HistoryEntry> out;
  out.reserve(batch.size());
  for (const Hash& r : batch) out.push_back(HistoryEntry{r, std::nullopt});
  co_return out;
}

// The next batch after the last entry of a list. The batch starts at that
// entry itself, which is left out, so no revision is listed twice and a
// history that reached its root gives nothing more.
boost::asio::awaitable<std::vector<HistoryEntry>> next_batch(SharedContext context,
                                                             const std::vector<HistoryEntry>& list) {
  // The list is held by reference across the await, so the caller must keep it alive and unchanged
  // until the result arrives; both callers append only afterwards. An empty list asks for the
  // history from the zero hash.
  const Hash last = list.empty() ? Hash::zero() : list.back().revision;
  auto batching = history_batch(std::move(context), last);
  std::vector<HistoryEntry> more = co_await std::move(batching);
  // For a list ending in C, a batch of C, B, A becomes B, A. At the root A the batch is A alone
  // and becomes empty, which the search takes as the end of this history. A batch that does not
  // begin with the last entry is kept whole.
  if (!more.empty() && !list.empty() && more.front().revision == last) more.erase(more.begin());
  co_return more;
}

// Reads the link value in three steps: the revision's state, the metadata that state points to,
// then the key. Failure of any step is returned as an error, and find_revision_match ends its
// search on it instead of skipping the revision. The key is taken by value so that the coroutine
// owns it across its suspensions.
layer::LayerResult<std::vector<uint8_t>> key_value(SharedContext context, Hash revision, std::string key) {
  auto loading = State::deserialize(context, revision);
  auto state = co_await std::move(loading);
  if (!state) co_return std::unexpected(forwarded_into_layer(std::move(state).error(), "Failed deserializing state"));
  auto reading = metadata::Metadata::deserialize((*state)->metadata_hash(), context);
  auto metadata = co_await std::move(reading);
  if (!metadata) {
    co_return std::unexpected(
        forwarded_into_layer(std::move(metadata).error(), "Failed to deserialize revision metadata"));
  }
  auto value = metadata->get(key);
  if (!value) {
    co_return std::unexpected(
        forwarded_into_layer(std::move(value).error(), "Failed to get the metadata value for revision link"));
  }
  // The bytes are copied into a vector of their own, so a cached value does not depend on the
  // metadata object, which ends with this coroutine.
  co_return std::vector<uint8_t>(value->begin(), value->end());
}

// For log lines only; the bytes 1, 2 and 255 come out as "[1, 2, 255]".
std::string list_form(const std::vector<uint8_t>& bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// The latest revision of a layer repository on the branch: of the local
// and the remote head, the one with the higher revision number (the remote's
// on a tie); the local one stands for the remote's without a connection.
layer::LayerResult<Hash> layer_latest_revision(SharedContext layer_context, Context branch_id) {
  auto loading = branch::load_latest(layer_context, branch_id);
  auto local_loaded = co_await std::move(loading);
  // A latest that fails to load is treated like one that does not exist, so the remote head can
  // still decide.
  const Hash local = local_loaded ? *local_loaded : Hash::zero();
  Hash remote = local;
  auto connecting = layer_context->remote();
  auto connection = co_await std::move(connecting);
  if (connection) {
    auto asking = branch::load_remote_latest(*connection, layer_context->repository_id, branch_id);
    auto asked = co_await std::move(asking);
    // A connected remote that gives no answer sets this to zero, replacing the local value it
    // started with. The checks below then settle on the local head.
    remote = asked ? *asked : Hash::zero();
  }
  // The only error this function returns. sync_load_layer_list relies on that and reads a failure
  // as "no revision on this branch", not as a reason to stop the sync.
  if (local.is_zero() && remote.is_zero()) {
    co_return std::unexpected(layer::LayerError::internal("Failed to find latest revision for layer branch"));
  }
  // With a single head known there is nothing to compare, so it is returned without reading its
  // state.
  if (local.is_zero()) co_return remote;
  if (remote.is_zero()) co_return local;
  auto local_reading = State::deserialize(layer_context, local);
  auto local_state = co_await std::move(local_reading);
  // Revision numbers can only be compared when both states are readable. A head whose state cannot
  // be loaded yields to the other one; if the local state fails, the remote one is not tried.
  if (!local_state) co_return remote;
  auto remote_reading = State::deserialize(layer_context, remote);
  auto remote_state = co_await std::move(remote_reading);
  if (!remote_state) co_return local;
  // Local 13 against remote 12 gives the local head; 12 against 12 gives the remote one, because
  // the comparison is strict.
  co_return (*local_state)->revision_number() > (*remote_state)->revision_number() ? local : remote;
}

// The pair (main revision, layer revision) whose link key values are equal.
layer::LayerResult<std::pair<Hash, Hash>> find_revision_match(SharedContext main, SharedState main_state,
                                                              SharedContext layer_context, Hash layer_latest,
                                                              std::optional<std::string> key) {
  // Without a link key no history is searched: the main revision passed in is paired with the
  // layer's latest, so the caller gets its own starting point back as the main match.
  if (!key) {
    VORN_LOG(Level::Detail, kLayerTarget, "Layer has no metadata link, use latest revision {}",
             layer_latest.to_string());
    co_return std::pair<Hash, Hash>{main_state->revision(), layer_latest};
  }
  const SearchSettings settings = search_settings();
  VORN_LOG(Level::Detail, kLayerTarget,
           "Find revision with matching metadata: {} (search limit: {}, search nearest: {})", *key, settings.limit,
           settings.nearest ? "true" : "false");
  // Revisions of the main repository. Outside nearest mode the list stays at one entry, so only
  // the requested main revision can match.
  std::vector<HistoryEntry> sources;
  if (settings.nearest) {
    VORN_LOG(Level::Detail, kLayerTarget, "Batch load revisions for source history");
    auto batching = history_batch(main, main_state->revision());
    sources = co_await std::move(batching);
  }
  // Covers both the plain mode and a history batch that came back empty, so the loop has at least
  // one source to compare.
  if (sources.empty()) sources.push_back(HistoryEntry{main_state->revision(), std::nullopt});
  VORN_LOG(Level::Detail, kLayerTarget, "Batch load revisions for target history from revision {}",
           layer_latest.to_string());
  auto target_batching = history_batch(layer_context, layer_latest);
  std::vector<HistoryEntry> targets = co_await std::move(target_batching);
  // Kept apart from targets.size(), because the target list may be replaced further down and its
  // size would then no longer tell how many revisions were read.
  size_t loaded = targets.size();
  while (true) {
    VORN_LOG(Level::Detail, kLayerTarget, "Iterate {} source revisions", sources.size());
    // Sources form the outer loop and run newest first, so within a pass a newer main revision
    // wins over an older one, even if the older one matches a newer layer revision.
    for (HistoryEntry& source : sources) {
      // Values are loaded on first use and kept in the entry. Later passes go over known pairs
      // again but read no metadata twice for them.
      if (!source.value) {
        auto reading = key_value(main, source.revision, *key);
        auto value = co_await std::move(reading);
        if (!value) co_return std::unexpected(std::move(value).error());
        source.value = std::move(*value);
      }
      VORN_LOG(Level::Detail, kLayerTarget, "Iterate {} target revisions for source revision metadata {}",
               targets.size(), list_form(*source.value));
      for (HistoryEntry& target : targets) {
        if (!target.value) {
          auto reading = key_value(layer_context, target.revision, *key);
          auto value = co_await std::move(reading);
          if (!value) co_return std::unexpected(std::move(value).error());
          target.value = std::move(*value);
        }
        // The whole byte sequences must be equal, length included. The first equal pair ends the
        // search, so with duplicate values the newest layer revision in the list is taken.
        if (*target.value == *source.value) {
          VORN_LOG(Level::Detail, kLayerTarget,
                   "Found matching metadata for source revision {} target revision {} value {}",
                   source.revision.to_string(), target.revision.to_string(), list_form(*source.value));
          co_return std::pair<Hash, Hash>{source.revision, target.revision};
        }
      }
    }
    // The limit is checked between batches, after everything loaded has been compared, so it can
    // be overshot. With a limit of 1000, a first batch of 600 leads to another one; if that brings
    // 500, all 1100 are compared before the search gives up.
    if (loaded >= settings.limit) {
      co_return std::unexpected(layer::LayerError::internal("Failed to find matching revision for link metadata"));
    }
    bool grew = false;
    // Source revisions do not count towards the limit. They only tell, through grew, whether
    // another pass has new pairs to offer.
    if (settings.nearest) {
      VORN_LOG(Level::Detail, kLayerTarget, "Batch load additional revisions for source history");
      auto batching = next_batch(main, sources);
      auto more = co_await std::move(batching);
      grew = grew || !more.empty();
      for (auto& entry : more) sources.push_back(std::move(entry));
    }
    VORN_LOG(Level::Detail, kLayerTarget, "Batch load additional revisions for target history");
    auto batching = next_batch(layer_context, targets);
    auto more = co_await std::move(batching);
    loaded += more.size();
    // Nothing new on either side: the search would only repeat itself.
    if (more.empty() && !grew) {
      co_return std::unexpected(layer::LayerError::internal("Failed to find matching revision for link metadata"));
    }
    // A single source has already been compared with all earlier targets, so only the new batch is
    // kept. With several sources the old targets must stay, since newly added sources have not met
    // them. In the replacing case the batch cannot be empty: one source means grew is false, and
    // the check above has returned. The next batch can therefore start from its last entry.
    if (sources.size() <= 1) {
      targets = std::move(more);
    } else {
      for (auto& entry : more) targets.push_back(std::move(entry));
    }
  }
}

// --- one layer's files ----------------------------------------------------------------------

SyncResult<void> layer_sync_in_operation(SyncOptions options, SharedContext current_context, SharedContext context,
                                         SharedState current, SharedState target, RelativePath target_path,
                                         RelativePath source_path, SharedOperation operation) {
  const CommandSwitches switches = command_switches();
  auto stats = std::make_shared<SyncRealizeStats>();
  // The current side is drawn through the caller's current_context and the target side through
  // context, which may differ in their filter. Both use the same source and target path, so the
  // two sides are comparable.
  auto current_drawing = layer::drawn_subtree_state(current_context, current, source_path, target_path);
  auto current_side = co_await std::move(current_drawing);
  auto target_drawing = layer::drawn_subtree_state(context, target, source_path, target_path);
  auto target_side = co_await std::move(target_drawing);

  std::vector<change::NodeChange> changes;
  // A reset starts from what is on disk, so local edits count as differences to undo. Otherwise
  // the starting point is the recorded current state, and the disk is consulted only by the
  // verification below.
  if (options.reset) {
    VORN_LOG(Level::Info, kLayerTarget, "Calculating deltas from filesystem -> {}", target->revision_number());
    state::SettleOptions settle;
    settle.kind = state::ScanKind::Realize;
    auto starting = state::diff_filesystem_subtree(target_side.mapping, current_side.mapping, target_path, operation,
                                                   {}, settle, options.diff_options);
    auto stream = co_await std::move(starting);
    if (!stream) {
      co_return std::unexpected(
          forwarded(std::move(stream).error(), "Failed to calculate file system diff when synchronizing"));
    }
    auto collecting = state::ChangeStream<state::FilesystemDiffStats>::collect(std::move(*stream));
    auto collected = co_await std::move(collecting);
    if (!collected) {
      co_return std::unexpected(
          forwarded(std::move(collected).error(), "Failed to calculate file system diff when synchronizing"));
    }
    changes = std::move(*collected);
    // The scan is made with the target's mapping first, so its list is reversed before it is
    // realized towards the target. The state diff in the other branch already runs from current to
    // target and needs no such step.
    change::reverse(changes);
  } else {
    VORN_LOG(Level::Info, kLayerTarget, "Calculating deltas {} -> {}", current->revision_number(),
             target->revision_number());
    auto diffing = state::diff_collect_subtree(current_side, target_side, target_path, nullptr, options.diff_options);
    auto diffed = co_await std::move(diffing);
    if (!diffed) {
      co_return std::unexpected(
          forwarded(std::move(diffed).error(), "Failed to calculate state diff when synchronizing"));
    }
    changes = std::move(*diffed);
  }
  auto shared_options = std::make_shared<const SyncOptions>(options);
  // Held as a shared constant list because verification takes it and may hand back a different
  // one; what realize and the cleanup see is whichever list is current by then.
  auto list = std::make_shared<const std::vector<change::NodeChange>>(std::move(changes));
  // Verification compares the planned changes with the local files. It is left out under force,
  // for an empty list, and for a reset, whose changes were computed from the file system in the
  // first place.
  if (!switches.force && !list->empty() && !options.reset) {
    VORN_LOG(Level::Info, kLayerTarget, "Verifying {} layer changes with local file system", list->size());
    auto args = std::make_shared<const SyncVerifyArgs>(
        SyncVerifyArgs{list, current_context, operation, current_side.mapping, shared_options});
    auto verifying = sync_verify_filesystem(context, std::move(args));
    auto verified = co_await std::move(verifying);
    if (!verified) {
      co_return std::unexpected(
          forwarded(std::move(verified).error(), "Failed to verify file system during layer sync"));
    }
    // From here on the verified list replaces the computed one, so later steps must use list and
    // not the moved-from changes.
    list = std::move(*verified);
  }
  auto realizing = fs::realize::realize_changes(nullptr, context, operation, list, stats, switches.dry_run, false);
  auto realized = co_await std::move(realizing);
  if (!realized) co_return std::unexpected(forwarded(std::move(realized).error(), "Failed to sync layer files"));
  // Runs after the changes are realized, since directories only become empty then; a dry run has
  // emptied none. The pointers refer into the list, which this coroutine keeps alive until the
  // cleanup has finished.
  if (!switches.dry_run) {
    std::vector<const change::NodeChange*> pointers;
    for (const auto& c : *list) pointers.push_back(&c);
    auto cleaning = fs::realize::remove_emptied_excluded_directories(pointers, operation, context, target_path, stats);
    co_await std::move(cleaning);
  }
  co_return layers_ok();
}

// The working files under the layer's target path, from its current State
// to the target State, inside one operation of the layer's provider.
SyncResult<void> layer_sync(SyncOptions options, SharedContext current_context, SharedContext context,
                            SharedState current, SharedState target, RelativePath target_path,
                            RelativePath source_path) {
  // The operation is opened here and not in the function doing the work, so that function can
  // return early from any step without having to close it.
  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(forwarded(std::move(begun).error(), "Failed to start filesystem operation"));
  SharedOperation operation = *begun;
  auto running = layer_sync_in_operation(std::move(options), std::move(current_context), context, std::move(current),
                                         std::move(target), std::move(target_path), std::move(source_path), operation);
  auto ran = co_await std::move(running);
  // Finalizing comes before the result is examined, so an operation is also closed when the work
  // inside it returned an error. A new early return must not be placed between the two.
  auto finalizing = operation->finalize();
  auto finalized = co_await std::move(finalizing);
  // The error of the work itself takes precedence; a failure to finalize is reported only when the
  // work succeeded.
  if (!ran) co_return std::unexpected(std::move(ran).error());
  if (!finalized) {
    co_return std::unexpected(forwarded(std::move(finalized).error(), "Failed to finish filesystem operation"));
  }
  co_return layers_ok();
}

}  // namespace

SyncResult<LayerMatch> sync_load_layer_list(SharedContext repository, SharedState current, Hash target,
                                            Context target_branch, bool push_all) {
  LayerMatch out;
  // Without a target branch no layer head can be looked up, so the match stays empty, even with
  // push_all.
  if (target_branch.is_zero()) co_return out;
  auto listing = layer::list_with_context(repository);
  auto layers = co_await std::move(listing);
  if (!layers) co_return std::unexpected(forwarded(std::move(layers).error(), "Failed to list layers"));
  if (!layers->empty()) VORN_LOG(Level::Info, kLogTarget, "Resolving layer revisions");
  for (const layer::LayerWithContext& mounted : *layers) {
    const layer::Layer& l = mounted.layer;
    const SharedContext& layer_context = mounted.context;
    auto latest_loading = layer_latest_revision(layer_context, target_branch);
    auto latest = co_await std::move(latest_loading);
    // Not an error: a layer may lack the branch. It has no say in main_match, and under push_all
    // it is listed at its present revision.
    if (!latest) {
      VORN_LOG(Level::Detail, kLogTarget, "Layer {} has no revision on branch, staying at {}", l.repository.to_string(),
               l.current.to_string());
      if (push_all) out.layers.push_back(SyncLayer{l, layer_context, l.current});
      continue;
    }
    // Once a layer has fixed a main revision, the following layers search from there instead of
    // from the target. If the target is M9 and the first layer matches at M7, the second starts at
    // M7; should it match only at M5, the check below fails the whole load. The result therefore
    // depends on the order of the layers.
    const Hash from = out.main_match ? *out.main_match : target;
    auto loading = State::deserialize(repository, from);
    auto main_state = co_await std::move(loading);
    if (!main_state) {
      co_return std::unexpected(
          forwarded(std::move(main_state).error(), fmt::format("Failed to deserialize state {}", from.to_string())));
    }
    auto matching = find_revision_match(repository, *main_state, layer_context, *latest, l.metadata);
    auto matched = co_await std::move(matching);
    if (!matched) {
      co_return std::unexpected(
          forwarded(std::move(matched).error(), "Failed to find a matching revision for a layer"));
    }
    const auto [main_revision, layer_revision] = *matched;
    // A match at the main revision already checked out is not recorded. If that holds for every
    // layer, main_match stays empty for the caller.
    if (main_revision != current->revision()) {
      if (out.main_match && *out.main_match != main_revision) {
        co_return std::unexpected(SyncError::internal("Layers have diverging matching main repository revisions"));
      }
      out.main_match = main_revision;
    }
    VORN_LOG(Level::Detail, kLogTarget, "Layer {} found revision {} matching main revision {}", layer::debug_string(l),
             layer_revision.to_string(), main_revision.to_string());
    // This compares with the layer's recorded revision, so a layer already in place is dropped
    // unless push_all asks for it.
    if (push_all || layer_revision != l.current) out.layers.push_back(SyncLayer{l, layer_context, layer_revision});
  }
  co_return out;
}

SyncResult<void> sync_layers(std::vector<SyncLayer> layers, SyncOptions options, SharedContext previous_context,
                             SharedContext context, RepositoryWriteToken write_token) {
  const CommandSwitches switches = command_switches();
  // Compares the filters of the main repository's contexts before and after the sync; it only
  // influences how staged work is rebased below.
  const bool view_changed = previous_context->filter != context->filter;
  // Layers are finished one at a time, files first and record second. An error returns at once:
  // the layers before it are moved and recorded, and those after it are untouched.
  for (SyncLayer& l : layers) {
    VORN_LOG(Level::Detail, kLogTarget, "Synchronizing layer {}", layer::debug_string(l.layer));
    auto target_path = RelativePath::new_from_initial_path(l.layer.target_path);
    if (!target_path)
      co_return std::unexpected(forwarded(std::move(target_path).error(), "Invalid layer path configuration"));
    auto source_path = RelativePath::new_from_initial_path(l.layer.source_path);
    if (!source_path)
      co_return std::unexpected(forwarded(std::move(source_path).error(), "Invalid layer path configuration"));
    SharedContext current_context = l.context;
    // The files on disk were laid out under the previous filter, so the current side has to be
    // seen through it. When the layer's context already has that filter it is used as it is.
    if (l.context->filter != previous_context->filter) {
      current_context = std::make_shared<const repository::context::RepositoryContext>(
          l.context->to_filter_context(previous_context->filter));
    }
    std::string target_debug;
    target_path->debug(target_debug);
    VORN_LOG(Level::Info, kLogTarget, "Sync layer {} in {}", l.context->repository_id.to_string(), target_debug);
    auto current_loading = State::deserialize(l.context, l.layer.current);
    auto current = co_await std::move(current_loading);
    if (!current) {
      co_return std::unexpected(forwarded(std::move(current).error(),
                                          fmt::format("Failed to deserialize state {}", l.layer.current.to_string())));
    }
    auto target_loading = State::deserialize(l.context, l.revision);
    auto target = co_await std::move(target_loading);
    if (!target) {
      co_return std::unexpected(
          forwarded(std::move(target).error(), fmt::format("Failed to deserialize state {}", l.revision.to_string())));
    }
    VORN_LOG(Level::Info, kLogTarget, "Current state         : {} revision {}", (*current)->revision().to_string(),
             (*current)->revision_number());
    VORN_LOG(Level::Info, kLogTarget, "Synchronizing to state: {} revision {}", (*target)->revision().to_string(),
             (*target)->revision_number());
    // Here current_context describes the old view and the layer's own context the new one;
    // swapping them would compute the changes the wrong way round.
    auto syncing = layer_sync(options, current_context, l.context, *current, *target, *target_path, *source_path);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(forwarded(std::move(synced).error(), "Failed to synchornize a layer"));

    // Three cases are told apart: no value means no new staged revision is passed on, zero means
    // nothing is staged, and any other hash is the rebased staged state.
    std::optional<Hash> staged;
    if (switches.dry_run || l.revision == l.layer.current) {
      // If the layer stays at its revision, its staged work already rests on the right base and is
      // not rebased.
      staged = std::nullopt;
    } else if (l.layer.nothing_staged()) {
      staged = Hash::zero();
    } else {
      // Staged work was built on the old revision and is carried onto l.revision. Force is passed
      // through only while the view is unchanged.
      auto rebasing =
          state::rebase_staged_state(l.layer.staged, l.revision, l.context, switches.force && !view_changed);
      auto rebased = co_await std::move(rebasing);
      if (!rebased)
        co_return std::unexpected(forwarded(std::move(rebased).error(), "Failed to rebase layer staged state"));
      // A rebase may succeed without leaving a staged state, which is recorded as zero, the same
      // as nothing staged.
      staged = rebased->value_or(Hash::zero());
    }
    // The record belongs to the main repository, hence its context and write token and not the
    // layer's. It is written after the files have moved and the staged work is rebased, so a
    // failure in either step leaves the old entry in place.
    auto storing =
        layer::store_layer_current(context, write_token, l.layer.target_path, l.layer.repository, l.revision, staged);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(forwarded(std::move(stored).error(), "Failed to synchornize a layer"));
  }
  co_return layers_ok();
}

SyncResult<void> sync_store_branch_latest(SharedContext context, Context branch_id, Hash revision) {
  auto loading = branch::load_latest(context, branch_id);
  auto loaded = co_await std::move(loading);
  // A branch with no readable local latest passes zero as its previous value, so a first sync to a
  // remote head works too.
  const Hash previous = loaded ? *loaded : Hash::zero();
  // The synced flag is what marks the branch as not diverged, so this must be called only with a
  // revision taken from the remote head.
  auto storing = branch::store_latest(context, branch_id, previous, revision, /*synced=*/true);
  auto stored = co_await std::move(storing);
  if (!stored) {
    co_return std::unexpected(
        forwarded(std::move(stored).error(), "Failed to store revision as current branch latest"));
  }
  // The last-sync record follows only after the latest is stored, so a failed store does not leave
  // a sync recorded for a revision the branch never took.
  auto recording = branch::store_last_sync(context, branch_id, revision);
  co_await std::move(recording);
  co_return layers_ok();
}

}  // namespace vorn_revision::revision::sync
