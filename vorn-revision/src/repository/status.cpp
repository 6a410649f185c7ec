/*
 * Compares working-tree paths with the staged tree in steps that must run in order: resolve
 * targets, create directories common to untracked ones, scan each target in its own task, then
 * apply the stale entries the scans gathered. The concurrent steps share one pattern: spawn a
 * task, let `bound` fold finished results and limit the number in flight, then `drain` the rest.
 * Folding happens in the spawning coroutine, so its results and first-error slot need no lock. The
 * summary counters are written by the scan tasks themselves and are therefore atomic.
 */
#include "vorn-revision/src/repository/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/path.h"
#include "vorn-revision/src/state/discard.h"
#include "vorn-revision/src/util/fan_out.h"

namespace vorn_revision::repository::status {

namespace {

namespace pa = platform::async;
using change::FileAction;
using fs::filesystem_provider::FileInfo;
using fs::filesystem_provider::SharedOperation;
using node::NO_NODE;
using state::SharedContext;
using state::SharedState;
using util::path::DepthPath;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error;
using vorn_error_set::ext::forward_error_any;

constexpr std::string_view kTarget = "vorn_revision::repository::status";
constexpr size_t kInFlight = 1000;
// Used both for checking a scan target and for the filesystem walk, so a target and the entries
// below it are judged by the same filter modes.
constexpr uint8_t kIgnoreAndView = filter::FilterMode::Ignore | filter::FilterMode::View;

bool names(uint32_t id) { return id != 0 && id != NO_NODE; }

// The reference points into the context or at a default filter kept until exit, so it stays valid
// while the caller holds the context.
const filter::Filter& filter_of(const SharedContext& context) {
  static auto& kNone = *platform::lifetime::keep_until_exit<const filter::Filter>();
  return context->filter ? *context->filter : kNone;
}

// Folds what has already finished, then waits until fewer than `limit` tasks remain. Called after
// each spawn, it caps the number in flight: with 1000 running and a limit of 1000 it awaits one
// result, leaves 999, and the next spawn brings the set back to 1000.
template <class T, class Fold>
boost::asio::awaitable<void> bound(pa::JoinSet<T>& tasks, size_t limit, Fold& fold) {
  while (auto done = tasks.try_join_next()) fold(std::move(*done));
  while (tasks.size() >= limit) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    fold(std::move(*next));
  }
}

// Callers run this even after an error and before reading what `fold` gathered, because until then
// results may still be missing.
template <class T, class Fold>
boost::asio::awaitable<void> drain(pa::JoinSet<T>& tasks, Fold& fold) {
  for (;;) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    fold(std::move(*next));
  }
}

// Only "not found" means nothing is on disk; a path that cannot be examined is an error.
StatusResult<std::optional<ScanTarget>> resolve_scan_target(RelativePath path, SharedState staged,
                                                            SharedContext context, SharedOperation operation,
                                                            bool report_ignored) {
  // A staged node settles the matter without a look at the disk, so a path that is staged but gone
  // from disk stays a target and the scan can find its deletion.
  auto finding = staged->find_node_link(context, std::string(path.as_str()));
  auto found = co_await std::move(finding);
  if (found && names(found->node)) co_return ScanTarget{std::move(path), false};
  auto asking = operation->file_info(path);
  auto info = co_await std::move(asking);
  if (!info)
    co_return std::unexpected(
        forward_error_any<StatusError>(std::move(info).error(), "reading what is on disk at a scan path"));
  // Any kind but file and directory gives no target and no error. The ignore notice is sent only
  // on request, which scan_paths makes when it has a summary.
  if (info->kind != FileInfo::Kind::Directory && info->kind != FileInfo::Kind::File) {
    if (report_ignored) co_await path::emit_path_ignore(path.to_string());
    co_return std::nullopt;
  }
  const filter::Filter& filter = filter_of(context);
  const filter::FilterStates parent = filter.parent_exclusion_states(path);
  // An excluded path still becomes a target, only not marked untracked, which keeps
  // create_shared_untracked_ancestors from making directories for it.
  const bool excluded =
      filter.child_excludes_tree(parent, path, info->kind == FileInfo::Kind::Directory, kIgnoreAndView).second;
  co_return ScanTarget{std::move(path), !excluded};
}

std::string size_context() { return "accessing metadata for file"; }

// Takes the cheapest source: a deletion is 0, an observation already attached to the change is
// used as it is, and only otherwise is the disk asked. Anything but a file gives 0, so a directory
// observed with size 4096 still reports 0.
StatusResult<uint64_t> file_size_from_node_change_path(const change::NodeChange& change,
                                                       const SharedOperation& operation) {
  if (change.action == FileAction::Delete) co_return 0;
  if (change.to.observed) co_return change.to.observed->kind == FileInfo::Kind::File ? change.to.observed->size : 0;
  auto asking = operation->file_info(change.to.path());
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(forward_error_any<StatusError>(std::move(info).error(), size_context()));
  co_return info->kind == FileInfo::Kind::File ? info->size : 0;
}

// Sizing comes before counting, so a change whose size cannot be read is neither counted nor sent
// as an event. Changes flagged as staged are passed over without an error.
StatusResult<void> report_scan_change(const change::NodeChange& change,
                                      const std::shared_ptr<StatusSummaryStats>& summary,
                                      const SharedOperation& operation) {
  if ((change.flags & change::Flags::Staged) != 0) {
    VORN_LOG(Level::Detail, kTarget, "Ignore staged file {}", change.path().as_str());
    co_return std::expected<void, StatusError>{};
  }
  auto sizing = file_size_from_node_change_path(change, operation);
  auto size = co_await std::move(sizing);
  if (!size) co_return std::unexpected(std::move(size).error());
  summary->classify(change.action);
  event::VornEvent::make<event::VornEventIndex::RepositoryStatusFile>(status_file_event(change, *size)).send();
  co_return std::expected<void, StatusError>{};
}

// Owns what one scan needs, so the task depends on nothing in the loop that spawned it. It is
// filled by position, and `staged` and `current` have the same type, so swapping them would still
// compile.
struct ScanArgs {
  std::optional<RelativePath> path;
  std::shared_ptr<StatusSummaryStats> summary;
  SharedOperation operation;
  SharedContext context;
  SharedState staged;
  SharedState current;
  LayerMounts layer_mounts;
  std::shared_ptr<state::WalkDiscards> discards;
};

// With a null summary the changes are not read one by one: the stream goes straight to `finish`,
// no events are sent and the logged count stays 0.
StatusResult<void> scan_path(ScanArgs a) {
  if (a.path) {
    VORN_LOG(Level::Detail, kTarget, "Calculating deltas against filesystem path: {}", a.path->as_str());
  } else {
    VORN_LOG(Level::Detail, kTarget, "Calculating deltas against filesystem for full repository");
  }
  const auto started = std::chrono::steady_clock::now();
  state::SettleOptions settle;
  settle.kind = state::ScanKind::Status;
  // Stale entries go into the shared `discards` and are not applied here, since other scans may
  // still be walking the same staged state.
  auto starting = state::diff_filesystem_queuing(
      state::NodeMapping::root(a.context, a.staged), state::NodeMapping::root(a.context, a.current), a.path, a.discards,
      a.operation, a.layer_mounts ? *a.layer_mounts : std::vector<state::LayerMountInfo>{}, settle, kIgnoreAndView);
  auto stream = co_await std::move(starting);
  if (!stream)
    co_return std::unexpected(
        forward_error<StatusError>(std::move(stream).error(), "computing diff against filesystem"));
  uint64_t count = 0;
  std::optional<StatusError> reporting;
  if (a.summary) {
    for (;;) {
      auto receiving = stream->next();
      auto change = co_await std::move(receiving);
      if (!change) break;
      ++count;
      auto reporting_one = report_scan_change(*change, a.summary, a.operation);
      auto reported = co_await std::move(reporting_one);
      // Only the first reporting error is kept and reading goes on, so later changes are still
      // counted and sent.
      if (!reported && !reporting) reporting = std::move(reported).error();
    }
  }
  auto finishing = state::ChangeStream<state::FilesystemDiffStats>::finish(std::move(*stream));
  auto finished = co_await std::move(finishing);
  if (!finished)
    co_return std::unexpected(
        forward_error<StatusError>(std::move(finished).error(), "computing diff against filesystem"));
  // The checks are added even when reporting failed, as that error is returned only at the end. An
  // error from `finish` has already returned by now and so wins over it.
  if (a.summary) {
    a.summary->content_checks.fetch_add(finished->content_checks.load());
    a.summary->time_checks.fetch_add(finished->time_checks.load());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  VORN_LOG(Level::Detail, kTarget, "Scan reported {} file system changes in {:.3f}s", count, seconds);
  if (reporting) co_return std::unexpected(std::move(*reporting));
  co_return std::expected<void, StatusError>{};
}

}  // namespace

// Actions without a case of their own count as modified, in line with the value 0 that
// status_file_event gives them.
void StatusSummaryStats::classify(FileAction action) noexcept {
  switch (action) {
    case FileAction::Add: added.fetch_add(1); break;
    case FileAction::Delete: deleted.fetch_add(1); break;
    case FileAction::Move: moved.fetch_add(1); break;
    case FileAction::Copy: copied.fetch_add(1); break;
    default: modified.fetch_add(1); break;
  }
}

event::VornRepositoryStatusFileEventData status_file_event(const change::NodeChange& change, uint64_t size) {
  using change::Flags::Staged;
  const uint16_t f = change.flags;
  // Needs all the bits, not just some: for flags 0x12 `all(0x16)` is 0 because 0x4 is missing,
  // while 0x16 or 0x1e gives 1.
  auto all = [f](uint16_t bits) { return static_cast<uint8_t>((f & bits) == bits); };
  event::VornRepositoryStatusFileEventData d;
  d.f0 = interface::VornString::from_bytes(change.path().as_str());
  d.f1 = size;
  switch (change.action) {
    case FileAction::Add: d.f2.value = 1; break;
    case FileAction::Delete: d.f2.value = 2; break;
    case FileAction::Move: d.f2.value = 3; break;
    case FileAction::Copy: d.f2.value = 4; break;
    default: d.f2.value = 0; break;
  }
  // Picks the side whose node flags tell the kind. Additions and moves read `to` even without a
  // node; other actions fall back to `from`, so a deletion whose `to` has no node is described by
  // what was there before.
  const change::NodeChangeState& side =
      (change.action == FileAction::Add || change.action == FileAction::Move || change.to.has_node()) ? change.to
                                                                                                      : change.from;
  d.f3.value = (side.flags & node::NodeFlags::File) ? 1 : (side.flags & node::NodeFlags::Link) ? 2 : 0;
  d.f4 = all(Staged);
  d.f5 = all(0x2);
  d.f6 = all(0x6);
  d.f7 = static_cast<uint8_t>((f & 0x6) == 0x6 && (f & 0x8) == 0);
  d.f8 = all(0x16);
  d.f9 = all(0x26);
  d.f10 = all(0x46);
  d.f11 = all(change::Flags::Dirty);
  if (change.action == FileAction::Move && !change.from.path().is_root()) {
    d.f12 = interface::VornString::from_bytes(change.from.path().as_str());
  }
  return d;
}

// Tasks finish in any order, so each result carries the index of its input. With inputs {a, none,
// b} where b resolves before a, `found` may hold indexes 1, 2, 0, and the sort restores 0, 1, 2. A
// path listed twice gives two targets.
StatusResult<std::vector<ScanTarget>> resolve_scan_targets(std::vector<std::optional<RelativePath>> paths,
                                                           SharedOperation operation, SharedContext context,
                                                           SharedState staged, bool report_ignored) {
  using Resolved = std::pair<size_t, std::expected<std::optional<ScanTarget>, StatusError>>;
  std::vector<std::pair<size_t, ScanTarget>> found;
  std::optional<StatusError> kept;
  pa::JoinSet<Resolved> tasks;
  // A failed join and a failed resolution share one slot, where the first to be folded stays. A
  // filled slot also stops the spawn loop.
  auto fold = [&](std::expected<Resolved, pa::JoinError> done) {
    if (!done) {
      if (!kept)
        kept =
            StatusError::internal_with_context(std::move(done).error(), "Failed to join scan target resolution task");
      return;
    }
    auto& [index, result] = *done;
    if (!result) {
      if (!kept) kept = std::move(result).error();
      return;
    }
    if (*result) found.emplace_back(index, std::move(**result));
  };
  for (size_t i = 0; i < paths.size() && !kept; ++i) {
    if (!paths[i]) {
      found.emplace_back(i, ScanTarget{});
      continue;
    }
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
    // frame. Captures would belong to the lambda object, which is gone after this iteration while
    // the task may still run.
    auto task = [](size_t index, RelativePath path, SharedState staged, SharedContext context,
                   SharedOperation operation, bool report) -> boost::asio::awaitable<Resolved> {
      auto resolving =
          resolve_scan_target(std::move(path), std::move(staged), std::move(context), std::move(operation), report);
      auto resolved = co_await std::move(resolving);
      co_return Resolved(index, std::move(resolved));
    };
    auto op = task(i, *paths[i], staged, context, operation, report_ignored);
    tasks.spawn(vorn_base::runtime::core_runtime(), std::move(op), pa::Locals::current());
    auto bounding = bound(tasks, kInFlight, fold);
    co_await std::move(bounding);
  }
  auto draining = drain(tasks, fold);
  co_await std::move(draining);
  if (kept) co_return std::unexpected(std::move(*kept));
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ScanTarget> targets;
  targets.reserve(found.size());
  for (auto& [index, target] : found) targets.push_back(std::move(target));
  co_return targets;
}

// Works one depth at a time, so a parent exists before its children are asked for. Equal depths
// must sit next to each other in `ancestors`: depths 1, 1, 2 make two rounds, the first with two
// tasks.
StatusResult<void> create_shared_untracked_ancestors(const std::vector<ScanTarget>& targets, SharedContext context,
                                                     SharedState staged) {
  std::vector<RelativePath> untracked;
  for (const auto& t : targets) {
    if (t.untracked && t.path) untracked.push_back(*t.path);
  }
  const std::vector<DepthPath> ancestors = util::fan_out::shared_ancestors(untracked);
  VORN_LOG(Level::Detail, kTarget, "Creating {} directories shared by {} untracked scan targets", ancestors.size(),
           untracked.size());
  using Created = std::pair<size_t, std::expected<std::optional<uint32_t>, StatusError>>;
  util::fan_out::FanOutMap<uint32_t> created;
  std::optional<StatusError> kept;
  size_t begin = 0;
  while (begin < ancestors.size() && !kept) {
    size_t end = begin;
    while (end < ancestors.size() && ancestors[end].depth == ancestors[begin].depth) ++end;
    pa::JoinSet<Created> tasks;
    auto fold = [&](std::expected<Created, pa::JoinError> done) {
      if (!done) {
        if (!kept)
          kept = StatusError::internal_with_context(std::move(done).error(), "Failed to join directory creation task");
        return;
      }
      auto recorded = util::fan_out::record_created(ancestors, done->first, std::move(done->second), created);
      if (!recorded && !kept) kept = std::move(recorded).error();
    };
    for (size_t i = begin; i < end && !kept; ++i) {
      const std::string& path = ancestors[i].path;
      uint32_t start = 0;
      std::string rest = path;
      // Starts below the deepest directory created so far. If `a` became node 7, `a/b` starts at 7
      // with the rest `b`; the extra 1 in the cut skips the slash. Without such an ancestor the
      // chain starts at 0 with the full path.
      if (auto hit = util::fan_out::longest_ancestor(path, created)) {
        start = *hit->second;
        rest = path.substr(hit->first.size() + 1);
      }
      auto task = [](size_t index, SharedContext context, SharedState staged, uint32_t start,
                     std::string rest) -> boost::asio::awaitable<Created> {
        auto ensuring = state::ensure_scan_dir_chain(context, staged, start, rest);
        auto ensured = co_await std::move(ensuring);
        if (!ensured) {
          co_return Created(index, std::unexpected(forward_error<StatusError>(
                                       std::move(ensured).error(), "creating a directory shared by untracked paths")));
        }
        co_return Created(index, std::optional<uint32_t>(*ensured));
      };
      auto op = task(i, context, staged, start, std::move(rest));
      tasks.spawn(vorn_base::runtime::core_runtime(), std::move(op), pa::Locals::current());
      auto bounding = bound(tasks, kInFlight, fold);
      co_await std::move(bounding);
    }
    // The next depth may start only after this drain, because longest_ancestor relies on the nodes
    // this round recorded.
    auto draining = drain(tasks, fold);
    co_await std::move(draining);
    begin = end;
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return std::expected<void, StatusError>{};
}

// An empty list starts no scan; the whole tree takes one entry without a path. A failure while
// resolving or creating directories returns before any scan or discard.
StatusResult<bool> scan_paths(std::vector<std::optional<RelativePath>> paths, SharedOperation operation,
                              SharedContext context, SharedState current, SharedState staged, LayerMounts layer_mounts,
                              std::shared_ptr<StatusSummaryStats> summary) {
  auto resolving = resolve_scan_targets(std::move(paths), operation, context, staged, summary != nullptr);
  auto targets = co_await std::move(resolving);
  if (!targets) co_return std::unexpected(std::move(targets).error());
  auto creating = create_shared_untracked_ancestors(*targets, context, staged);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created).error());

  auto discards = std::make_shared<state::WalkDiscards>();
  std::optional<StatusError> kept;
  pa::JoinSet<std::expected<void, StatusError>> tasks;
  auto fold = [&](std::expected<std::expected<void, StatusError>, pa::JoinError> done) {
    if (!done) {
      if (!kept) kept = StatusError::internal_with_context(std::move(done).error(), "Recursion task failed");
    } else if (!*done && !kept) {
      kept = std::move(*done).error();
    }
  };
  for (auto& target : *targets) {
    if (kept) break;
    // Follows the field order of ScanArgs, `staged` before `current`, which is the reverse of this
    // function's parameters.
    ScanArgs args{std::move(target.path), summary, operation, context, staged, current, layer_mounts, discards};
    auto op = scan_path(std::move(args));
    tasks.spawn(vorn_base::runtime::core_runtime(), std::move(op), pa::Locals::current());
    auto bounding = bound(tasks, kInFlight + 1, fold);
    co_await std::move(bounding);
  }
  auto draining = drain(tasks, fold);
  co_await std::move(draining);

  // Read after the drain, since a running scan could still add entries, and before `apply`, so the
  // result tells what the scans found.
  const bool any = !discards->is_empty();
  std::optional<StatusError> apply_error;
  if (any) {
    auto applying = discards->apply();
    auto applied = co_await std::move(applying);
    if (!applied) {
      apply_error = forward_error<StatusError>(std::move(applied).error(), "discarding entries the scans found stale");
    }
  }
  // A scan error takes precedence over one from applying the discards; in both cases `any` is not
  // returned.
  if (kept) co_return std::unexpected(std::move(*kept));
  if (apply_error) co_return std::unexpected(std::move(*apply_error));
  co_return any;
}

}  // namespace vorn_revision::repository::status
