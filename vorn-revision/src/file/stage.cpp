/*
 * Stages user paths: it brings a repository's staged State in step with the working tree and hands
 * back the resulting revision hash. `run_file_stage` calls `stage`, which loads the current and
 * staged States and the layers, runs `stage_body` inside one filesystem operation, then applies
 * queued discards and stores what changed. `stage_body` first lets the provider mark its changes,
 * then routes paths to the main tree or to layers, creates shared parent directories, and spawns
 * one walk per target. The walks share the counters, and those of the main tree also share the
 * discard queue and link tracker, so storing waits until they have all ended. Errors met while
 * tasks run are held back, and the first one is returned after the drain.
 */
#include "vorn-revision/src/file/stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/path.h"
#include "vorn-revision/src/repository/status.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/stage/filesystem.h"
#include "vorn-revision/src/state/discard.h"
#include "vorn-revision/src/util/fan_out.h"

namespace vorn_revision::file::stage {

namespace {

namespace pa = platform::async;
namespace leaf = vorn_base::error;
using node::NO_NODE;
using state::SharedContext;
using state::SharedState;
using util::path::DepthPath;
using util::path::RelativePath;
using vorn_base::log::Level;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error;
using vorn_error_set::ext::forward_error_any;
using vorn_revision::stage::DiscardQueue;
using vorn_revision::stage::StageCaseChange;
using vorn_revision::stage::StageError;
using vorn_revision::stage::StageOptions;
using vorn_revision::stage::StageResult;
using vorn_revision::stage::StageStats;

constexpr std::string_view kTarget = "vorn_revision::file::stage";

// Node 0 is the root where this code asks for the whole tree, so a lookup that yields 0 or NO_NODE
// is treated as having found no entry for the path.
bool names(uint32_t id) { return id != 0 && id != NO_NODE; }

// A relative user path names a place in the working tree, not below the
// process's current directory.
std::expected<RelativePath, util::path::PathError> user_path_in_tree(const std::filesystem::path& root,
                                                                     std::string_view user_path) {
  std::filesystem::path p(user_path);
  // An empty path is passed on as it is and not joined to the root; absolute paths also go through
  // unchanged and are judged by `new_from_user_path`.
  if (!user_path.empty() && p.is_relative()) p = root / p;
  return RelativePath::new_from_user_path(root, p);
}

// Without an execution context the answer is false, so a call from outside a command writes its
// anchors.
bool dry_run() {
  const auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

std::string_view case_change_name(StageCaseChange c) {
  switch (c) {
    case StageCaseChange::Keep: return "Keep";
    case StageCaseChange::Rename: return "Rename";
    default: return "Error";
  }
}

std::string options_debug(const StageOptions& o) {
  return fmt::format("StageOptions {{ case_change: {}, node_flags: {:#x}, file_id: {}, no_children: {}, scan: {} }}",
                     case_change_name(o.case_change), o.node_flags, o.file_id ? o.file_id->to_string() : "None",
                     o.no_children, o.scan);
}

event::Id16 id16_of(const vorn_base::types::Partition& p) {
  event::Id16 id;
  // `std::copy` does no bounds check, so the id must have at least as many bytes as the partition.
  std::copy(p.bytes.begin(), p.bytes.end(), id.bytes.begin());
  return id;
}

void send_revision(const vorn_base::types::Partition& repository, const Hash& hash) {
  event::VornEvent::make<event::VornEventIndex::FileStageRevision>(event::VornEvent106Data{id16_of(repository), hash})
      .send();
}

// Waits while more than `limit` tasks exist; collects what finished on the way.
template <class T, class Fold>
boost::asio::awaitable<void> bound_in_flight(pa::JoinSet<T>& tasks, size_t limit, Fold&& fold) {
  while (auto done = tasks.try_join_next()) fold(std::move(*done));
  // Results that were ready have been folded without suspending. From here the coroutine sleeps
  // for one result at a time until the set is down to the limit, which keeps a long path list from
  // building up an unbounded number of tasks.
  while (tasks.size() > limit) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    fold(std::move(*next));
  }
}

// --- routing ----------------------------------------------------------------------

using Resolved = std::expected<std::vector<RelativePath>, StageError>;

StageResult<std::vector<RelativePath>> dirty_paths_below(SharedContext context, SharedState state, uint32_t node,
                                                         RelativePath path) {
  // The path is handed over together with its node, so the two must name the same place in
  // `state`; the root is node 0 with an empty path.
  auto collecting = state->collect_dirty_paths_linked(context, node, path, 0);
  auto collected = co_await std::move(collecting);
  if (!collected)
    co_return std::unexpected(forward_error<StageError>(std::move(collected).error(), "Failed to collect dirty paths"));
  co_return std::move(*collected);
}

}  // namespace

// 1 and 2 select Keep and Rename; 0 and any other number fall back to Error, so an unknown value
// from a caller gets the strictest of the three instead of being refused.
StageCaseChange case_change_from(uint32_t value) noexcept {
  if (value == 1) return StageCaseChange::Keep;
  if (value == 2) return StageCaseChange::Rename;
  return StageCaseChange::Error;
}

// Stages the whole tree by its root path with a full scan. The case change of 0 becomes Error in
// `case_change_from`.
VornFileStageArgs checkpoint_stage_args(const std::filesystem::path& repository_root) {
  VornFileStageArgs args;
  args.paths.push_back(repository_root.string());
  args.scan = true;
  args.case_change = 0;
  return args;
}

event::VornFileStageCountData stage_count_data(const StageStats& stats) {
  event::VornFileStageCountData d;
  d.f0 = stats.get(StageStats::DirectoriesKept);
  d.f1 = stats.get(StageStats::DirectoriesAdded);
  d.f2 = stats.get(StageStats::DirectoriesDeleted);
  d.f3 = stats.get(StageStats::DirectoriesMoved);
  d.f4 = stats.get(StageStats::FilesKept);
  d.f5 = stats.get(StageStats::FilesAdded);
  d.f6 = stats.get(StageStats::FilesDeleted);
  d.f7 = stats.get(StageStats::FilesMoved);
  // The total includes kept entries: 3 files kept and 1 added give 4, not 1. `stage` relies on
  // this, since a total of 0 there means that no walk counted anything.
  d.f8 = d.f0 + d.f1 + d.f2 + d.f3 + d.f4 + d.f5 + d.f6 + d.f7;
  return d;
}

// Sorts a path into one of three cases by comparing whole components. With the target "a/b", the
// path "a/b/c" is InLayer with "c" as its inside, "a" is CoversLayers with that index in
// `covered`, and "a/bc" is neither, because its character at position 3 is 'c' and not a slash.
LayerRoute classify_stage_path(const RelativePath& path, const std::vector<std::string>& targets) {
  LayerRoute route;
  const std::string_view p = path.as_str();
  // The empty path is the tree's root, so it covers all layers. It needs a case of its own because
  // the prefix tests below look for a slash after the path, which a root path does not have.
  if (p.empty()) {
    if (targets.empty()) return route;
    route.kind = LayerRoute::Kind::CoversLayers;
    for (size_t i = 0; i < targets.size(); ++i) route.covered.push_back(i);
    return route;
  }
  // This pass must come before the covering test, and the first target in list order that holds
  // the path decides.
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& t = targets[i];
    if (t.empty()) continue;
    if (p == t) {
      route.kind = LayerRoute::Kind::InLayer;
      route.layer = i;
      route.inside = RelativePath::from_str("");
      return route;
    }
    // The size test comes first so that `p[t.size()]` stays within the string. For "a/b/c" under
    // "a/b" it reads position 3, and the inside starts at position 4.
    if (p.size() > t.size() && p.starts_with(t) && p[t.size()] == '/') {
      route.kind = LayerRoute::Kind::InLayer;
      route.layer = i;
      route.inside = RelativePath::from_str(p.substr(t.size() + 1));
      return route;
    }
  }
  // The reverse test: is the target below the path? All matches are collected, since one directory
  // can hold several layers, and their indexes come out in ascending order.
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& t = targets[i];
    if (!t.empty() && t.size() > p.size() && t.starts_with(p) && t[p.size()] == '/') route.covered.push_back(i);
  }
  if (!route.covered.empty()) route.kind = LayerRoute::Kind::CoversLayers;
  return route;
}

bool is_path_under_layer_mask(std::string_view path, const std::vector<std::string>& masks) {
  for (const auto& m : masks) {
    if (m.empty()) continue;
    // A mask hides itself and what lies below it. The slash test keeps "lib2" from counting as
    // being under "lib".
    if (path == m || (path.size() > m.size() && path.starts_with(m) && path[m.size()] == '/')) return true;
  }
  return false;
}

// Splits paths between the main tree and the layers without reading any State. For the target
// "lib", the paths "src", "lib/x" and "lib/x" give main {"src"} and the layer entry (0, {"x"}).
LayerPaths route_layer_paths(const std::vector<std::string>& targets, const std::vector<RelativePath>& paths) {
  LayerPaths out;
  // Without layers the paths are copied as given, in their order and with any duplicates.
  if (targets.empty()) {
    out.main = paths;
    return out;
  }
  std::vector<std::vector<RelativePath>> per_layer(targets.size());
  for (const auto& p : paths) {
    LayerRoute route = classify_stage_path(p, targets);
    switch (route.kind) {
      case LayerRoute::Kind::InLayer: per_layer[route.layer].push_back(std::move(route.inside)); break;
      case LayerRoute::Kind::CoversLayers:
        // A covering path is needed twice: the main tree stages its own part of it, and each layer
        // below it is staged whole through that layer's root path.
        out.main.push_back(p);
        for (size_t i : route.covered) per_layer[i].push_back(RelativePath::from_str(""));
        break;
      case LayerRoute::Kind::Main: out.main.push_back(p); break;
    }
  }
  for (size_t i = 0; i < per_layer.size(); ++i) {
    auto& list = per_layer[i];
    // A layer that no path reached gets no entry, so the indexes in `out.layers` rise but may have
    // gaps.
    if (list.empty()) continue;
    // The layer's root already takes in every other path of that layer, so the list shrinks to
    // that one entry.
    if (std::any_of(list.begin(), list.end(), [](const RelativePath& p) { return p.is_root(); })) {
      list = {RelativePath::from_str("")};
    } else {
      // `std::unique` removes equal neighbours only, hence the sort. Nested paths both stay: "x"
      // and "x/y" are different entries.
      std::sort(list.begin(), list.end(),
                [](const RelativePath& a, const RelativePath& b) { return a.as_str() < b.as_str(); });
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    out.layers.emplace_back(i, std::move(list));
  }
  return out;
}

// Gives nullopt both when the repository has no working-tree path and when the path cannot be
// placed in it. The second case is announced as ignored; in both, the caller skips the path and
// the command goes on.
boost::asio::awaitable<std::optional<RelativePath>> normalize_stage_path(SharedContext context, std::string user_path) {
  auto root = context->require_path();
  if (!root) co_return std::nullopt;
  auto relative = user_path_in_tree(*root, user_path);
  if (relative) co_return std::move(*relative);
  co_await path::emit_path_ignore(user_path);
  VORN_LOG(Level::Detail, kTarget, "Ignoring invalid path: {}", user_path);
  co_return std::nullopt;
}

// Narrows one target to the paths worth walking. A scan walks the target itself; otherwise a
// directory is replaced by the dirty paths recorded below it, which may be none, while a file, a
// link or a path the staged tree does not know is walked as it is.
StageResult<std::vector<RelativePath>> resolve_stage_target(SharedContext context, SharedState staged,
                                                            RelativePath path, StageOptions options) {
  if (options.scan) co_return std::vector<RelativePath>{path};
  if (path.is_root()) {
    auto collecting = dirty_paths_below(context, staged, 0, path);
    co_return co_await std::move(collecting);
  }
  auto finding = staged->find_node_link(context, std::string(path.as_str()));
  auto found = co_await std::move(finding);
  // A failed lookup is not an error here: a path that was never staged has no node yet, and it
  // must still reach a walk to be added.
  if (!found || !names(found->node)) co_return std::vector<RelativePath>{path};
  SharedContext owner = context;
  SharedState state = staged;
  // The path crosses into a linked repository. A node id has meaning only within its own State, so
  // context and State are replaced together before the node is read.
  if (found->repository != context->repository_id) {
    auto deriving = context->to_link_context(found->repository);
    owner = co_await std::move(deriving);
    auto loading = state::State::deserialize(owner, found->revision);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(
          forward_error<StageError>(std::move(loaded).error(), "Failed to deserialize linked state for dirty staging"));
    state = *loaded;
  }
  auto reading = state->node(owner, found->node);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(
        forward_error<StageError>(std::move(record).error(), "Failed to resolve node for dirty staging"));
  if (record->is_file() || record->is_link()) co_return std::vector<RelativePath>{path};
  // Node and State may belong to a linked repository by now, while `path` is still the one counted
  // from the main root.
  auto collecting = dirty_paths_below(owner, state, found->node, path);
  co_return co_await std::move(collecting);
}

// Main targets are resolved in concurrent tasks, so `routed.main` is filled in the order the tasks
// finish and callers must not rely on its order. Layer entries are added directly by this
// coroutine and follow the order of the user paths.
StageResult<RoutedTargets> route_and_resolve_targets(std::vector<std::string> user_paths,
                                                     std::vector<std::string> targets, SharedContext context,
                                                     SharedState staged, StageOptions options) {
  RoutedTargets routed;
  std::optional<StageError> kept;
  pa::JoinSet<Resolved> tasks;
  // Runs on this coroutine alone, between awaits, so it can change `kept` and `routed` without a
  // lock. The first error is kept; later ones are dropped.
  auto fold = [&](std::expected<Resolved, pa::JoinError> done) {
    if (!done) {
      if (!kept)
        kept = StageError::internal_with_context(std::move(done).error(), "Failed to join target resolution task");
      return;
    }
    if (!*done) {
      if (!kept) kept = std::move(*done).error();
      return;
    }
    for (auto& p : **done) routed.main.push_back(std::move(p));
  };
  for (auto& user_path : user_paths) {
    auto normalizing = normalize_stage_path(context, std::move(user_path));
    auto normalized = co_await std::move(normalizing);
    if (!normalized) continue;
    LayerRoute route = classify_stage_path(*normalized, targets);
    if (route.kind == LayerRoute::Kind::InLayer) {
      // A path inside a layer is not resolved against the main staged State, which does not hold
      // the layer's nodes. It goes to the layer's walk as it is, with or without a scan.
      routed.layers.emplace_back(route.layer, std::move(route.inside));
      continue;
    }
    // `covered` is empty for a path that touches no layer, so this loop does nothing for it, and
    // one spawn below serves both remaining cases.
    for (size_t i : route.covered) routed.layers.emplace_back(i, RelativePath::from_str(""));
    tasks.spawn(vorn_base::runtime::core_runtime(), resolve_stage_target(context, staged, *normalized, options),
                pa::Locals::current());
    // The bound is applied after the spawn and leaves one slot free, so the next spawn brings the
    // set to at most kMaxWalksInFlight tasks.
    auto bounding = bound_in_flight(tasks, kMaxWalksInFlight - 1, fold);
    co_await std::move(bounding);
  }
  // The rest is drained even when an error is already kept, because the tasks' results are folded
  // into locals of this function.
  for (;;) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    fold(std::move(*next));
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  for (const auto& [index, path] : routed.layers) routed.touched_layers.push_back(index);
  // Indexes 2, 0, 2 become 0, 2. `stage` serializes once per entry of this list, so a layer
  // reached by several paths must appear a single time.
  std::sort(routed.touched_layers.begin(), routed.touched_layers.end());
  routed.touched_layers.erase(std::unique(routed.touched_layers.begin(), routed.touched_layers.end()),
                              routed.touched_layers.end());
  co_return routed;
}

StageResult<std::shared_ptr<const util::fs::ResolvedPrefixes>> resolve_shared_prefixes(
    SharedContext context, fs::filesystem_provider::SharedOperation operation, std::vector<DepthPath> prefixes) {
  auto root = context->require_path();
  if (!root) co_return std::unexpected(StageError(leaf::InvalidArguments(std::move(root).error())));
  // Counted now because the vector may be moved from before the log message needs its size.
  const size_t requested = prefixes.size();
  util::fs::ResolvedPrefixes resolved;
  // A provider without name lookups of its own has no other spelling to find.
  if (operation->os_operation()) {
    // When this is skipped, `resolved` stays empty and the walks use the spelling the targets came
    // with.
    auto resolving = util::fs::resolve_prefixes(operation->os_operation(), std::move(prefixes));
    resolved = co_await std::move(resolving);
  }
  VORN_LOG(Level::Detail, kTarget, "Resolved {} of {} shared ancestor prefixes", resolved.size(), requested);
  co_return std::make_shared<const util::fs::ResolvedPrefixes>(std::move(resolved));
}

// Reduces the targets so that walks do not cover the same ground twice. A root target replaces the
// whole list: {"", "src"} becomes {""}.
std::expected<std::vector<RelativePath>, StageError> prepare_main_targets(std::vector<RelativePath> targets) {
  if (std::any_of(targets.begin(), targets.end(), [](const RelativePath& p) { return p.is_root(); })) {
    return std::vector<RelativePath>{RelativePath::from_str("")};
  }
  auto deduped = RelativePath::dedup_to_supersets(std::move(targets));
  if (!deduped)
    return std::unexpected(
        forward_error_any<StageError>(std::move(deduped).error(), "Failed to order the stage targets"));
  return std::move(*deduped);
}

// --- the command ----------------------------------------------------------------

namespace {

using Walk = std::expected<node::NodeLink, StageError>;
using Walks = pa::JoinSet<Walk>;

// The state of one stage run. The tasks that create ancestors take a copy of it, so whatever they
// must report back (stats, discards, links) has to sit behind a shared pointer; a plain member
// changed in a copy would be lost.
struct Command {
  SharedContext context;
  SharedState current;
  // The same State as `current` when nothing was staged before, so the walks may then be changing
  // both.
  SharedState staged;
  Hash current_revision;
  // Index i here and in `layer_targets` is the same layer. The routing returns indexes into the
  // targets that are later used on this list, so neither may be reordered or filtered alone.
  std::vector<StageLayer> layers;
  std::shared_ptr<const std::vector<std::string>> layer_masks;  // none without layers
  std::vector<std::string> layer_targets;
  std::shared_ptr<StageStats> stats = std::make_shared<StageStats>();
  // Holds node ids of the staged State and is replaced whenever that State is, since ids from one
  // State mean nothing in another.
  std::shared_ptr<DiscardQueue> discards;
  // The linked repositories the walks entered and whether they changed;
  // their links are re-pinned once every walk has ended.
  std::shared_ptr<link::LinkTracker> links = link::LinkTracker::make();
  StageOptions options;
  pa::TimePoint progress_start;
  // On-disk spellings of the shared ancestors, for walks from the root.
  std::shared_ptr<const util::fs::ResolvedPrefixes> prefixes;
};

struct BodyResult {
  bool provider_changes = false;
  // Walks in the main tree, shared ancestors included. Layer walks are not counted, so with layer
  // paths alone it is 0, and the main State is stored only if the provider found changes.
  size_t walk_count = 0;
  std::vector<size_t> touched_layers;
};

// A shared ancestor directory of several targets, created by one walk that
// stages the directory alone.
struct CreatedAncestor {
  // The path as the staged tree spells it. It can differ in case from the key it is stored under,
  // which keeps the spelling the targets use.
  RelativePath path;
  uint32_t node = 0;
};
using Created = std::expected<std::optional<CreatedAncestor>, StageError>;

// Where a walk begins: a node that already exists in the staged State, and the part of the path
// still to be walked below it.
struct WalkStart {
  state::NodeMapping anchor;
  RelativePath rest;
  size_t dropped = 0;  // components of the path the anchor stands for; 0 from the root
  // The command's resolved spellings are relative to the root: a walk
  // anchored below it carries none.
  std::shared_ptr<const util::fs::ResolvedPrefixes> prefixes;
};

// Starts a walk at the deepest ancestor already created. With "a/b" in the map, "a/b/c/d" is
// anchored at that directory's node, `dropped` is 2 and `rest` is "c/d". Without a match the walk
// starts at the root with the full path.
WalkStart walk_start(const Command& c, const RelativePath& path,
                     const util::fan_out::FanOutMap<CreatedAncestor>& created) {
  if (auto hit = util::fan_out::longest_ancestor(path.as_str(), created)) {
    RelativePath rest = path;
    const size_t dropped = util::path::path_depth(hit->first);
    rest.pop_root_repeat(dropped);
    return WalkStart{state::NodeMapping{c.context, c.staged, hit->second->path, hit->second->node}, std::move(rest),
                     dropped, nullptr};
  }
  return WalkStart{state::NodeMapping::root(c.context, c.staged), path, 0, c.prefixes};
}

// Creates the shared directories one depth at a time, so that concurrent target walks find them in
// place and do not each add them. For "a", "a/b" and "a/c", the first round stages "a"; the second
// stages the other two at once, both anchored at "a". The prefixes must therefore come with lesser
// depths first.
StageResult<util::fan_out::FanOutMap<CreatedAncestor>> precreate_shared_ancestors(
    const Command& c, fs::filesystem_provider::SharedOperation operation, const std::vector<DepthPath>& prefixes) {
  util::fan_out::FanOutMap<CreatedAncestor> created;
  std::optional<StageError> kept;
  size_t begin = 0;
  while (begin < prefixes.size() && !kept) {
    size_t end = begin;
    while (end < prefixes.size() && prefixes[end].depth == prefixes[begin].depth) ++end;
    // Tasks finish in any order, so each returns the index of its prefix along with its result,
    // and the fold uses it to find the key to record.
    pa::JoinSet<std::pair<size_t, Created>> tasks;
    auto fold = [&](std::expected<std::pair<size_t, Created>, pa::JoinError> done) {
      if (!done) {
        if (!kept) kept = StageError::internal_with_context(std::move(done).error(), "Failed to join pre-create task");
        return;
      }
      auto [index, result] = std::move(*done);
      if (!result) {
        if (!kept) kept = std::move(result).error();
        return;
      }
      // An empty result means the directory has no usable node in this repository. It is left out
      // of the map, and deeper paths are then anchored at the next ancestor up, or at the root.
      if (*result) created.insert_or_assign(prefixes[index].path, std::move(**result));
    };
    for (size_t i = begin; i < end && !kept; ++i) {
      // Reading `created` while tasks of this round still add to it causes no gap: prefixes of
      // equal depth cannot be each other's ancestors, and the lesser depths were drained before.
      WalkStart start = walk_start(c, RelativePath::from_str(prefixes[i].path), created);
      // A prefix resolved whole is staged under its on-disk spelling; it is
      // still recorded under the spelling the targets use.
      if (c.prefixes) {
        // Equal depth means all components were resolved, not just the leading ones. The on-disk
        // path counts from the root, so the components the anchor stands for are cut off: for
        // "src/lib" found as "Src/Lib" under a created "src", `dropped` is 1 and the walk gets
        // "Lib".
        if (auto hit = c.prefixes->longest_prefix_of(prefixes[i].path); hit && hit->first == prefixes[i].depth) {
          RelativePath on_disk = RelativePath::from_str(hit->second);
          on_disk.pop_root_repeat(start.dropped);
          start.rest = std::move(on_disk);
        }
      }
      // The lambda captures nothing on purpose of lifetime: parameters are copied into the
      // coroutine's frame, while captures would live in the closure, which is gone before the
      // spawned task ends.
      auto task = [](Command c, WalkStart start, fs::filesystem_provider::SharedOperation operation,
                     size_t index) -> boost::asio::awaitable<std::pair<size_t, Created>> {
        StageOptions alone = c.options;
        // Set on a copy of the options, so the directory's children are left to the target walks,
        // which use the command's own options.
        alone.no_children = true;
        auto staging = vorn_revision::stage::stage_filesystem_path(start.anchor, start.rest, operation, c.stats, alone,
                                                                   c.layer_masks, c.discards, c.links, start.prefixes);
        auto staged = co_await std::move(staging);
        if (!staged) co_return std::pair<size_t, Created>(index, std::unexpected(std::move(staged).error()));
        // A node in a linked repository cannot serve as an anchor, as the anchor pairs the node id
        // with this repository's staged State.
        if (!names(staged->node) || staged->repository != c.context->repository_id) {
          co_return std::pair<size_t, Created>(index, std::optional<CreatedAncestor>());
        }
        // The path is read back from the tree and not taken from the request, because the walk may
        // have matched an entry spelled another way.
        auto naming = c.staged->node_path_below(c.context, staged->node, start.anchor.node);
        auto below = co_await std::move(naming);
        if (!below) {
          co_return std::pair<size_t, Created>(
              index, std::unexpected(forward_error<StageError>(std::move(below).error(),
                                                               "Failed to resolve the path of a shared ancestor")));
        }
        // The name found is relative to the anchor, so the anchor's path goes in front of it.
        // Under the root there is nothing to prepend, and without a name below the anchor the
        // anchor's own path stands.
        RelativePath path = start.anchor.path;
        if (*below)
          path = path.is_root() ? **below : RelativePath::new_from_clean_parts(path.as_str(), (*below)->as_str());
        CreatedAncestor ancestor{std::move(path), staged->node};
        co_return std::pair<size_t, Created>(index, std::optional<CreatedAncestor>(std::move(ancestor)));
      };
      auto op = task(c, std::move(start), operation, i);
      tasks.spawn(vorn_base::runtime::core_runtime(), std::move(op), pa::Locals::current());
      auto bounding = bound_in_flight(tasks, kMaxWalksInFlight - 1, fold);
      co_await std::move(bounding);
    }
    for (;;) {
      auto next = co_await tasks.join_next();
      if (!next) break;
      fold(std::move(*next));
    }
    // The next depth begins after the whole round has been drained, which is what lets its walks
    // anchor at the directories made here.
    begin = end;
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return created;
}

// Finds the layer's source directory in the layer's own staged State and spawns a walk there. An
// error returned here means nothing was spawned; the outcome of the walk itself arrives through
// `walks`.
StageResult<void> stage_into_single_layer(const StageLayer& l, RelativePath path,
                                          fs::filesystem_provider::SharedOperation operation, const Command& c,
                                          Walks& walks) {
  auto source = RelativePath::new_from_initial_path(l.layer.source_path);
  if (!source)
    co_return std::unexpected(
        forward_error_any<StageError>(std::move(source).error(), "Failed to construct layer source path"));
  auto target = RelativePath::new_from_initial_path(l.layer.target_path);
  if (!target)
    co_return std::unexpected(
        forward_error_any<StageError>(std::move(target).error(), "Failed to construct layer target path"));
  auto finding = l.state.staged->find_node_link(l.state.context, std::string(source->as_str()));
  auto found = co_await std::move(finding);
  if (!found)
    co_return std::unexpected(
        forward_error<StageError>(std::move(found).error(), "Failed to locate layer source base node"));
  // The source may lie behind a link, so the node is turned into the context and State that really
  // hold it before it becomes an anchor.
  auto opening = node::NodeLink::resolve(*found, l.state.context, l.state.staged);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(
        forward_error<StageError>(std::move(opened).error(), "Failed to locate layer source base node"));
  VORN_LOG(Level::Detail, kTarget, "Staging path in layer {}: {} / {:?}", l.layer.target_path, l.layer.source_path,
           path.as_str());
  // The anchor joins two places: the node is the layer's source directory, while its path is the
  // target, where the layer appears in the working tree.
  state::NodeMapping anchor{opened->first, opened->second, *target, found->node};
  // No discard queue is passed, because the queued ids are applied to the main staged State, where
  // a layer's node ids would name other entries. The counters are shared, so layer walks add to
  // the same totals.
  walks.spawn(vorn_base::runtime::core_runtime(),
              vorn_revision::stage::stage_filesystem_path(std::move(anchor), std::move(path), std::move(operation),
                                                          c.stats, c.options, nullptr, nullptr),
              pa::Locals::current());
  co_return std::expected<void, StageError>{};
}

// Until the first walk is spawned, an error returns at once. After that it is kept until the drain
// has ended, so that the States are not judged while walks are still changing them.
StageResult<BodyResult> stage_body(Command& c, fs::filesystem_provider::SharedOperation operation,
                                   std::vector<std::string> user_paths) {
  BodyResult out;
  // 1. The provider's own view of what changed.
  if (operation->provider_diff() && !c.options.scan) {
    // Must run before the routing: without a scan, directories are resolved to the dirty paths the
    // staged State has recorded, and a change marked later would not be picked as a target. The
    // user paths are also still needed here and are moved away by the routing.
    auto marking =
        mark_through_provider_diff(c.layers, c.layer_targets, operation, c.context, c.current, c.staged, user_paths);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(std::move(marked).error());
    out.provider_changes = *marked;
  }
  // 2. Routing and resolution.
  auto routing = route_and_resolve_targets(std::move(user_paths), c.layer_targets, c.context, c.staged, c.options);
  auto routed = co_await std::move(routing);
  if (!routed) co_return std::unexpected(std::move(routed).error());
  out.touched_layers = routed->touched_layers;
  auto main = prepare_main_targets(std::move(routed->main));
  if (!main) co_return std::unexpected(std::move(main).error());
  // 3. Directories several targets share, created once before the walks.
  const std::vector<DepthPath> prefixes = util::fan_out::shared_ancestors(*main);
  out.walk_count = main->size() + prefixes.size();
  if (!prefixes.empty()) {
    auto resolving = resolve_shared_prefixes(c.context, operation, prefixes);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    // Set before the ancestors are created, since `walk_start` copies it into walks that begin at
    // the root.
    c.prefixes = std::move(*resolved);
  }
  auto creating = precreate_shared_ancestors(c, operation, prefixes);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created).error());

  // 4-6. One staging task per target, at most 1001 in flight.
  Walks walks;
  std::optional<StageError> kept;
  // A finished walk's link is not needed: its effect is already in the staged State and the shared
  // counters, so only errors are looked at.
  auto fold = [&](std::expected<Walk, pa::JoinError> done) {
    if (!done) {
      if (!kept) kept = StageError::internal_with_context(std::move(done).error(), "Failed to join task");
    } else if (!*done && !kept) {
      kept = std::move(*done).error();
    }
  };
  for (const auto& target : *main) {
    // The map of ancestors is complete by now and no longer changes.
    WalkStart start = walk_start(c, target, *created);
    walks.spawn(vorn_base::runtime::core_runtime(),
                vorn_revision::stage::stage_filesystem_path(std::move(start.anchor), std::move(start.rest), operation,
                                                            c.stats, c.options, c.layer_masks, c.discards, c.links,
                                                            std::move(start.prefixes)),
                pa::Locals::current());
    // With the full limit checked after the spawn, the set can briefly hold one task more than
    // kMaxWalksInFlight.
    auto bounding = bound_in_flight(walks, kMaxWalksInFlight, fold);
    co_await std::move(bounding);
  }
  for (auto& [index, path] : routed->layers) {
    auto spawning = stage_into_single_layer(c.layers[index], std::move(path), operation, c, walks);
    auto spawned = co_await std::move(spawning);
    // A layer that cannot be opened does not stop the loop; the other layers still get their walks
    // and the error is returned after the drain.
    if (!spawned && !kept) kept = std::move(spawned).error();
    auto bounding = bound_in_flight(walks, kMaxWalksInFlight, fold);
    co_await std::move(bounding);
  }

  // 7. Drain, reporting progress on the timer meanwhile.
  if (!walks.empty()) {
    // The ticker loops without end, so it needs a set of its own: among the walks, the drain below
    // would wait for it forever. It is shut down once the last walk has been joined.
    pa::JoinSet<void> ticker;
    ticker.spawn(vorn_base::runtime::core_runtime(), report_progress(c.stats, c.progress_start), pa::Locals::current());
    for (;;) {
      auto next = co_await walks.join_next();
      if (!next) break;
      fold(std::move(*next));
    }
    co_await ticker.shutdown();
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return out;
}

// A record the store no longer holds: lost with a damaged index or pack,
// not a fault of the staging itself.
bool lost_record(const StageError& e) { return e.is<leaf::AddressNotFound>() || e.is<leaf::PayloadNotFound>(); }

// Reads every record a walk of the State may meet: its tree, each node
// block with its name table and each file metadata block.
StageResult<void> read_whole(SharedContext context, SharedState state) {
  auto getting = state->tree(context);
  auto tree = co_await std::move(getting);
  if (!tree) co_return std::unexpected(forward_error<StageError>(std::move(tree).error(), "Failed to read the tree"));
  // The loaded blocks are dropped; the reads serve to bring out a record that fails. The first
  // failure ends the check.
  for (uint32_t i = 0; i < tree->block_count; ++i) {
    auto loading = state->block_with_nametable(i, context);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(forward_error<StageError>(std::move(loaded).error(), "Failed to read a node block"));
    auto reading = state->block_file_metadata(i, context);
    auto read = co_await std::move(reading);
    if (!read)
      co_return std::unexpected(
          forward_error<StageError>(std::move(read).error(), "Failed to read a file metadata block"));
  }
  co_return std::expected<void, StageError>{};
}

// Tells whether the staged State can be dropped altogether. Changed links or a merge, cherry-pick
// or revert in progress keep it even when no entry is staged, and these two tests come first
// because they need no read.
StageResult<bool> leaves_nothing_staged(const Command& c) {
  if (c.links->has_modifications() || c.staged->is_merge_or_cherry_pick_or_revert()) co_return false;
  auto asking = c.staged->node_has_staged_or_dirty_children(c.context, 0);
  auto has = co_await std::move(asking);
  if (!has)
    co_return std::unexpected(forward_error<StageError>(std::move(has).error(), "Failed to read the staged root"));
  co_return !*has;
}

}  // namespace

// Returns the hash of the staged revision, or of the current one when nothing remains staged. A
// dry run does the same walks and still serializes, but leaves the staged anchors and the layer
// records as they were, so its hash can name a revision that no anchor points to.
StageResult<Hash> stage(SharedContext context, std::vector<std::string> paths, bool scan, StageCaseChange case_change) {
  Command c;
  c.context = context;
  // 1. The States.
  auto loading = state::State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(vorn_error_set::ext::forward_error_at<StageError>(
        std::move(loaded).error(), vorn_error_set::location::Location::caller()));
  c.current = std::get<0>(*loaded);
  // With nothing staged, both names stand for one State, and `c.staged == c.current` is used below
  // as the test for that.
  c.staged = std::get<1>(*loaded) ? std::get<1>(*loaded) : c.current;
  // Taken before any walk runs, because the walks may change the current State when it doubles as
  // the staged one. It later serves as the parent and as the value the new hash is compared with.
  c.current_revision = c.current->revision();
  // 2-3. The layers; a list that cannot be read counts as none.
  auto listing = layer::list(context);
  auto listed = co_await std::move(listing);
  if (listed) {
    for (auto& l : *listed) {
      // Unlike an unreadable list, a listed layer whose States do not load ends the command.
      auto opening = layer::deserialize_current_and_staged(l, context);
      auto opened = co_await std::move(opening);
      if (!opened)
        co_return std::unexpected(
            forward_error<StageError>(std::move(opened).error(), "Failed to deserialize layer state"));
      c.layers.push_back(StageLayer{std::move(l), std::move(*opened)});
    }
  }
  c.options = StageOptions{.case_change = case_change, .scan = scan};
  // 4.
  event::VornEvent::make<event::VornEventIndex::FileStageBegin>(event::VornEvent103Data{paths.size()}).send();
  VORN_LOG(Level::Detail, kTarget, "Stage options: {}", options_debug(c.options));
  // 5.
  c.progress_start = pa::now();
  c.discards = std::make_shared<DiscardQueue>(c.current, context);
  if (!c.layers.empty()) {
    for (const auto& l : c.layers) c.layer_targets.push_back(l.layer.target_path);
    // Stays null without layers; the walks of the main tree receive it to know which paths belong
    // to a layer.
    c.layer_masks = std::make_shared<const std::vector<std::string>>(c.layer_targets);
  }
  // A staged tree naming records the store no longer gives back (lost, or
  // held wrong in place, which the read marks to be stored again) would
  // refuse every later stage, commit and sync. The working files hold what
  // it staged, so it is dropped and the whole tree staged again from them.
  if (c.staged != c.current && c.layers.empty() && c.options.scan) {
    auto reading = read_whole(context, c.staged);
    auto read = co_await std::move(reading);
    // Only a lost record leads to staging anew. Any other failure, such as one of input or output,
    // may pass, and dropping the staged tree for it would throw away intact work.
    if (!read && !lost_record(read.error())) co_return std::unexpected(std::move(read).error());
    if (!read) {
      VORN_LOG(Level::Warn, kTarget, "The staged tree {} does not read ({}); staging the working tree again",
               c.staged->revision().to_string(), read.error().to_string());
      // A dry run keeps the anchor on disk but still goes on from the current State in memory, so
      // it reports what a real run would do.
      if (!dry_run()) {
        auto deleting = instance::delete_staged_anchor(context);
        auto deleted = co_await std::move(deleting);
        if (!deleted)
          co_return std::unexpected(
              forward_error_any<StageError>(std::move(deleted).error(), "Failed to remove staged anchor"));
      }
      // From here the two States are the same, so the check that follows also runs and reads the
      // current revision's records.
      c.staged = c.current;
      c.discards = std::make_shared<DiscardQueue>(c.current, context);
    }
  }
  // The working copy's revision may stand on records the store lost (its
  // tree, a node block, a name table, a file metadata block): staged over
  // them, the staged tree would name them again and every later snapshot
  // would fail on them. Its own record still names it, so the tree is then
  // staged again from the working files alone, on that revision, and the
  // commit stores whatever the lost records held.
  if (c.staged == c.current && c.layers.empty() && c.options.scan) {
    auto reading = read_whole(context, c.current);
    auto read = co_await std::move(reading);
    if (!read && !lost_record(read.error())) co_return std::unexpected(std::move(read).error());
    if (!read) {
      VORN_LOG(Level::Warn, kTarget, "The records of revision {} do not read ({}); staging the working tree whole",
               c.current_revision.to_string(), read.error().to_string());
      // The empty State names none of the old records, so the walk has to add each working file
      // anew. Reparenting keeps the revision's place in history although its tree is not read.
      c.staged = state::State::new_empty();
      c.staged->reparent_onto(c.current_revision);
      // The queue must refer to the new State, since that is where the walks now create their
      // nodes.
      c.discards = std::make_shared<DiscardQueue>(c.staged, context);
    }
  }
  // 6-7. The staging itself, inside one filesystem operation.
  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  if (!begun)
    co_return std::unexpected(
        forward_error_any<StageError>(std::move(begun).error(), "Failed to start filesystem operation"));
  fs::filesystem_provider::SharedOperation operation = *begun;
  auto running = stage_body(c, operation, std::move(paths));
  auto body = co_await std::move(running);
  // Finalized before the body's result is looked at, so the operation is also ended after a failed
  // body. If both fail, the body's error is the one returned.
  auto finalizing = operation->finalize();
  auto finalized = co_await std::move(finalizing);
  if (!body) co_return std::unexpected(std::move(body).error());
  if (!finalized)
    co_return std::unexpected(
        forward_error_any<StageError>(std::move(finalized).error(), "Failed to finish filesystem operation"));
  // 8. What no commit holds leaves the staged tree. The queued ids are the
  // staged State's, so they are discarded from it (which is the current State
  // itself when nothing was staged before).
  std::vector<uint32_t> queued = c.discards->take();
  // Worked out before the queue is moved from below. It covers changes the counters may not show:
  // discarded entries and marks made from the provider's diff.
  const bool changed = !queued.empty() || body->provider_changes;
  if (!queued.empty()) {
    auto discarding = state::apply_pending_discards(c.staged, context, std::move(queued));
    auto discarded = co_await std::move(discarding);
    if (!discarded)
      co_return std::unexpected(
          forward_error<StageError>(std::move(discarded).error(), "Failed to discard entries no commit holds"));
  }
  // 10.
  const event::VornFileStageCountData counts = stage_count_data(*c.stats);
  // Sent before the early return, so listeners also get the counts when there was nothing to
  // stage.
  event::VornEvent::make<event::VornEventIndex::FileStageCounts>(counts).send();
  // 11.
  Hash result = c.staged->revision();
  // Layer walks use the same counters, so work done in a layer alone gets past this point and
  // reaches the layer loop at the end.
  if (counts.f8 == 0 && !changed) co_return result;
  // 12.
  const bool needs_storing =
      (body->walk_count != 0 || body->provider_changes) && (c.staged->is_dirty() || c.links->has_modifications());
  const bool dry = dry_run();
  bool nothing_left = false;
  // 13.
  if (changed) {
    // Asked after the discards were applied, because they can empty the staged tree. A file staged
    // as added and then deleted before any commit is such a case: its entry is discarded, nothing
    // else is staged, the anchor is removed and the result is the current revision.
    auto asking = leaves_nothing_staged(c);
    auto nothing = co_await std::move(asking);
    if (!nothing) co_return std::unexpected(std::move(nothing).error());
    nothing_left = *nothing;
    if (nothing_left) {
      if (!dry) {
        auto deleting = instance::delete_staged_anchor(context);
        auto deleted = co_await std::move(deleting);
        if (!deleted)
          co_return std::unexpected(
              forward_error_any<StageError>(std::move(deleted).error(), "Failed to remove staged anchor"));
      }
      result = c.current_revision;
    }
  }
  // 14.
  if (!nothing_left && needs_storing) {
    // Must precede serialization: it updates the links in the staged State to the linked
    // repositories' new revisions, and links changed afterwards would be missing from the hash.
    auto draining = link::drain_link_tracker(context, c.current, c.staged, *c.links, true);
    auto drained = co_await std::move(draining);
    if (!drained)
      co_return std::unexpected(forward_error<StageError>(std::move(drained).error(), "Failed to update link"));
    // The staged revision is always made a direct child of the current one, so staging repeatedly
    // does not build a chain of staged revisions.
    c.staged->reparent_onto(c.current_revision);
    auto serializing = c.staged->serialize(context);
    auto serialized = co_await std::move(serializing);
    if (!serialized)
      co_return std::unexpected(
          forward_error<StageError>(std::move(serialized).error(), "Failed to serialize staged revision state"));
    // An equal hash means the staged tree is the current revision itself, and an anchor to it
    // would announce staged changes that do not exist.
    if (*serialized != c.current_revision) {
      result = *serialized;
      if (!dry) {
        auto anchoring = instance::store_staged_anchor(context, *serialized);
        auto anchored = co_await std::move(anchoring);
        if (!anchored)
          co_return std::unexpected(
              forward_error_any<StageError>(std::move(anchored).error(), "Failed to serialize staged anchor"));
      }
    }
    // Also sent in a dry run and when the hash equals the current revision.
    send_revision(context->repository_id, *serialized);
  }
  // 15. The layers the paths reached.
  for (size_t index : body->touched_layers) {
    StageLayer& l = c.layers[index];
    // A path may reach a layer without changing it. Its staged record is then left alone and no
    // revision event is sent for it.
    if (!l.state.staged->is_dirty()) {
      VORN_LOG(Level::Detail, kTarget, "Layer at {} has no staged modifications, leaving staged state {} untouched",
               l.layer.target_path, l.layer.staged.to_string());
      continue;
    }
    // The same order as for the main tree, with the layer's own current revision as parent:
    // reparent first, as the parent is part of what gets serialized.
    l.state.staged->reparent_onto(l.state.current->revision());
    auto serializing = l.state.staged->serialize(l.state.context);
    auto serialized = co_await std::move(serializing);
    if (!serialized)
      co_return std::unexpected(
          forward_error<StageError>(std::move(serialized).error(), "Failed to serialize staged revision state"));
    // Stored through the main context, because the list of layers is read from there; the State
    // itself was serialized in the layer's context.
    if (*serialized != l.layer.current && !dry) {
      auto storing = layer::store_layer_staged(context, l.layer.target_path, l.layer.repository, *serialized);
      auto stored = co_await std::move(storing);
      if (!stored)
        co_return std::unexpected(
            forward_error<StageError>(std::move(stored).error(), "Failed to serialize new layer state"));
    }
    VORN_LOG(Level::Detail, kTarget, "Stored staged state {} for layer at {} currently at {}", serialized->to_string(),
             l.layer.target_path, l.layer.current.to_string());
    // The event carries the layer's repository id, so its receivers can tell it from the main
    // tree's.
    send_revision(l.state.context->repository_id, *serialized);
  }
  co_return result;
}

// Runs until it is cancelled and never returns by itself. The shared pointer keeps the counters
// alive for as long as the task exists.
boost::asio::awaitable<void> report_progress(std::shared_ptr<const StageStats> stats, pa::TimePoint start) {
  pa::TimePoint next = start;
  for (;;) {
    // The first wait is for `start`, which has already passed, so one report goes out at once.
    co_await pa::sleep_until(next);
    event::VornEvent::make<event::VornEventIndex::FileStageProgress>(stage_count_data(*stats)).send();
    // Counted from the planned time and not from now, so a late wake-up does not shift later
    // reports: they stay due at start plus 1, 2, 3 intervals.
    next += kProgressInterval;
  }
}

StageResult<Hash> run_file_stage(SharedContext context, VornFileStageArgs args) {
  // Numbers outside the known case changes are mapped before `stage` sees them, so it works with
  // the enum alone.
  auto staging = stage(std::move(context), std::move(args.paths), args.scan, case_change_from(args.case_change));
  co_return co_await std::move(staging);
}

// --- provider-diff marking ---------------------------------------------------------

StageResult<bool> mark_through_provider_diff(const std::vector<StageLayer>& layers,
                                             const std::vector<std::string>& layer_targets,
                                             fs::filesystem_provider::SharedOperation operation, SharedContext context,
                                             SharedState current, SharedState staged,
                                             const std::vector<std::string>& user_paths) {
  // Lets the provider's diff mark changed entries in the staged State and tells whether it found
  // any. It sees the same user paths as the routing but converts them itself, as it runs first.
  auto root = context->require_path();
  if (!root)
    co_return std::unexpected(StageError(leaf::InvalidArguments("repository context has no working-tree path")));
  std::vector<RelativePath> kept;
  for (const auto& user_path : user_paths) {
    auto relative = user_path_in_tree(*root, user_path);
    // Skipped without a message, because the routing that follows meets the same path again and
    // reports it as ignored.
    if (!relative) continue;
    // Paths inside a layer are left to that layer's walk. Paths that cover layers stay, since part
    // of them is in the main tree.
    if (classify_stage_path(*relative, layer_targets).kind == LayerRoute::Kind::InLayer) continue;
    kept.push_back(std::move(*relative));
  }
  // Returning here keeps an empty list from reaching the scan when all paths were invalid or
  // inside layers.
  if (kept.empty()) co_return false;
  std::vector<std::optional<RelativePath>> scan;
  if (std::any_of(kept.begin(), kept.end(), [](const RelativePath& p) { return p.is_root(); })) {
    // One entry without a path asks for the whole tree, which makes the other paths redundant.
    scan.emplace_back(std::nullopt);
  } else {
    auto deduped = RelativePath::dedup_to_supersets(std::move(kept));
    if (!deduped)
      co_return std::unexpected(
          forward_error_any<StageError>(std::move(deduped).error(), "Failed to order the scan paths"));
    for (auto& p : *deduped) scan.emplace_back(std::move(p));
  }
  std::vector<state::LayerMountInfo> mounts;
  for (const auto& l : layers) {
    // A layer that cannot be located is left out of the mounts for this scan only; the command
    // still stages paths routed to it.
    auto finding = l.state.staged->find_node_link(l.state.context, l.layer.source_path);
    auto found = co_await std::move(finding);
    if (!found) {
      VORN_LOG(Level::Detail, "vorn_revision::layer",
               "Skipping layer mount {} — source path {} not found in layer state", l.layer.target_path,
               l.layer.source_path);
      continue;
    }
    mounts.push_back(state::LayerMountInfo{l.layer.target_path, l.state.context, l.state.staged, found->node});
  }
  // The States are moved into the scan and must not be used after this call. The mounts are shared
  // as a constant list, so the scan can hold them without copying.
  auto scanning = repository::status::scan_paths(
      std::move(scan), std::move(operation), context, std::move(current), std::move(staged),
      std::make_shared<const std::vector<state::LayerMountInfo>>(std::move(mounts)), nullptr);
  auto scanned = co_await std::move(scanning);
  if (!scanned)
    co_return std::unexpected(
        forward_error<StageError>(std::move(scanned).error(), "marking what the provider's diff finds"));
  co_return *scanned;
}

}  // namespace vorn_revision::file::stage
