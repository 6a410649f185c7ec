/*
 * Walks first parents from a start revision and sends events for each revision as it is reached.
 * `find_start_revision` turns the options and the command's global search flags into a hash and
 * perhaps a branch; a zero hash means there is nothing to list, and the walk ends before its first
 * step. `history` loads one state per step, applies the date bound before it reports, and sends
 * the begin event together with the first entry, so an empty listing sends no events. A failure
 * further down the walk returns an error but cannot take back the entries already sent.
 */
#include "vorn-revision/src/revision/history.h"

#include <fmt/format.h>

#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/event/metadata.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/revision/reported_metadata.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::revision::history {

namespace {

using repository::context::SharedContext;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;
using vorn_error_set::ext::forward_error_at;
using vorn_error_set::location::Location;

// The context text ends up in the error's trace, beside the location, and says which step failed.
template <class E>
RevisionHistoryError forwarded(E&& error, std::string_view context) {
  return forward_error_any<RevisionHistoryError>(std::forward<E>(error), context);
}
// A forward that keeps the kind and adds a location without context text.
template <class E>
RevisionHistoryError passed_on(E&& error) {
  return forward_error_at<RevisionHistoryError>(std::forward<E>(error), Location::caller());
}

event::Id16 id16(const std::array<uint8_t, 16>& bytes) { return event::Id16{bytes}; }

struct Start {
  Hash revision;
  // Absent only when a revision specifier was resolved without a branch.
  std::optional<Context> branch;
};

// The remote's latest revision of the branch; zero when there is no remote
// or it cannot answer.
boost::asio::awaitable<Hash> load_remote_latest(SharedContext context, Context branch) {
  auto connecting = context->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return Hash::zero();
  auto loading = branch::load_remote_latest(*connection, context->repository_id, branch);
  auto loaded = co_await std::move(loading);
  // A failed load becomes zero as well, so callers list nothing rather than fail, and cannot tell
  // an unreachable remote from a branch without revisions.
  co_return loaded ? *loaded : Hash::zero();
}

// The branch's head in this copy's stores; zero when the branch has none. A
// head record that cannot be read fails the listing: an empty history would
// say that the branch holds no revision.
HistoryResult<Hash> local_latest(SharedContext context, Context branch) {
  auto loading = branch::load_latest(std::move(context), branch);
  auto loaded = co_await std::move(loading);
  if (loaded) co_return *loaded;
  if (loaded.error().is<leaf::BranchNotFound>()) co_return Hash::zero();
  co_return std::unexpected(forwarded(std::move(loaded).error(), "loading branch latest for history"));
}

// Tries the sources in a fixed order: a revision specifier, then a branch, then the working copy's
// anchor. Naming both of the first two is refused before any lookup.
HistoryResult<Start> find_start_revision(SharedContext context, const HistoryOptions& options) {
  const auto command = runtime::execution_context();
  const bool search_local = command->global_args.search_location() == 2;
  const bool search_remote = command->global_args.search_remote;

  if (options.revision && options.branch) {
    VORN_LOG(Level::Detail, kLogTarget, "Revision and branch are mutually exclusive options.");
    co_return std::unexpected(
        RevisionHistoryError::internal("cannot specify both revision and branch in history options"));
  }
  if (options.revision) {
    auto resolving = resolve_in_branch(context, *options.revision, command->global_args.search_location());
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(forwarded(std::move(resolved).error(), "resolving revision for history"));
    Start start{resolved->first, std::nullopt};
    // A zero branch must become an absent one. Kept as zero, it would differ from the first
    // revision's branch, and an `only_branch` listing would stop after one entry instead of
    // learning the branch from that revision.
    if (!resolved->second.is_zero()) start.branch = resolved->second;
    co_return start;
  }
  if (options.branch) {
    auto looking = branch::load_name_to_id(context, *options.branch);
    auto id = co_await std::move(looking);
    if (!id) co_return std::unexpected(passed_on(std::move(id).error()));
    Start start{Hash::zero(), *id};
    // Asking for the remote rules out the local head, even if the remote cannot answer; the start
    // is then zero and the listing empty.
    if (search_remote) {
      start.revision = co_await load_remote_latest(context, *id);
    } else {
      auto loading = local_latest(context, *id);
      auto local = co_await std::move(loading);
      if (!local) co_return std::unexpected(std::move(local).error());
      start.revision = *local;
      // The remote is a fallback for a missing local head only. A local head that exists wins,
      // even if the remote has moved on.
      if (!search_local && start.revision.is_zero()) start.revision = co_await load_remote_latest(context, *id);
    }
    co_return start;
  }
  auto anchoring = instance::load_current_anchor(context);
  auto anchor = co_await std::move(anchoring);
  if (!anchor) co_return std::unexpected(forwarded(std::move(anchor).error(), "deserializing current anchor"));
  // With neither search flag set the listing starts at the anchor's own revision, which need not
  // be the branch's head.
  Start start{anchor->first, anchor->second};
  if (search_local) {
    auto loading = local_latest(context, anchor->second);
    auto local = co_await std::move(loading);
    if (!local) co_return std::unexpected(std::move(local).error());
    // A branch without a local head gives zero here and replaces the anchor's revision, so nothing
    // is listed.
    start.revision = *local;
  } else if (search_remote) {
    start.revision = co_await load_remote_latest(context, anchor->second);
  }
  co_return start;
}

}  // namespace

HistoryOptions HistoryOptions::from_interface(std::string_view revision, std::string_view branch, uint64_t date,
                                              uint32_t length, uint8_t only_branch) {
  HistoryOptions options;
  if (!revision.empty()) options.revision = std::string(revision);
  if (!branch.empty()) options.branch = std::string(branch);
  options.date = date;
  options.length = length;
  options.only_branch = only_branch != 0;
  return options;
}

HistoryResult<void> history(SharedContext context, HistoryOptions options) {
  uint32_t remaining = options.length == 0 ? kDefaultLength : options.length;
  uint32_t reported = 0;
  auto finding = find_start_revision(context, options);
  auto start = co_await std::move(finding);
  if (!start) co_return std::unexpected(std::move(start).error());
  std::optional<Context> tracked_branch = options.only_branch ? start->branch : std::nullopt;
  Hash current = start->revision;

  // The root's first parent is zero and ends the walk: ten revisions with a length of 50 stop
  // after ten, with 40 still unused.
  while (remaining != 0 && !current.is_zero()) {
    auto loading = state::State::deserialize(context, current);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(forwarded(std::move(loaded).error(), "deserializing state"));
    const state::SharedState state = std::move(*loaded);
    auto reading = reported_metadata(state->metadata_hash(), context);
    // Missing metadata is no error. Such a revision is still listed, but neither the date bound
    // nor `only_branch` can stop at it.
    std::optional<metadata::Metadata> metadata = co_await std::move(reading);

    if (options.date != 0 && metadata) {
      auto timestamp = metadata->get_timestamp();
      // Strictly older, so a revision exactly at the bound is listed. The walk stops at the first
      // older one and does not look for newer dates among its ancestors.
      if (timestamp && *timestamp < options.date) break;
    }
    // Only a note for later: the first revision of another branch is still reported, and the walk
    // ends after it.
    bool stop_after = false;
    if (options.only_branch && metadata) {
      // A branch that cannot be read is passed over here. For the first entry the lookup below
      // makes it an error, unless the branch option already names the listing.
      auto branch = metadata->get_branch();
      if (branch) {
        if (tracked_branch) {
          stop_after = *branch != *tracked_branch;
        } else {
          tracked_branch = *branch;
        }
      }
    }
    // Comes after the date check, so a start that is too old sends nothing, and before the entry,
    // since the begin event has to go out first.
    if (reported == 0) {
      Context listing = Context::zero();
      if (options.branch) {
        // The start search looked the same text up already; the lookup gives the same id.
        listing = *start->branch;
      } else if (metadata) {
        auto branch = metadata->get_branch();
        if (!branch) co_return std::unexpected(forwarded(std::move(branch).error(), "getting branch from metadata"));
        listing = *branch;
      }
      event::VornEvent::make<166>(event::VornEvent166Data{id16(context->repository_id.bytes), id16(listing.bytes)})
          .send();
    }
    event::VornEvent::make<167>(event::VornRevisionHistoryEntryEventData{state->revision(), state->revision_number(),
                                                                         state->parent_self(), state->parent_other()})
        .send();
    if (metadata) event::metadata::send(metadata->bytes());
    if (stop_after) break;
    reported += 1;
    remaining -= 1;
    current = state->parent_self();
  }
  co_return std::expected<void, RevisionHistoryError>{};
}

int32_t result_code(const RevisionHistoryError& error) { return vorn_base::error::result_code(error); }

}  // namespace vorn_revision::revision::history
