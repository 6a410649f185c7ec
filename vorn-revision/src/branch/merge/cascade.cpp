// Merges that reach into linked repositories: one link, or every link one
// after another with a checkpoint after each, then the repository itself.
#include <fmt/format.h>

#include <algorithm>
#include <source_location>
#include <string>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/branch/merge/support.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/link/merge.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::branch::merge {

namespace {

using vorn_base::log::Level;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

using support::load_state;
using support::to_merge_error;

// Why a link takes no part: 0 auto-follow disabled, 1 inaccessible, 2 pin
// already at the source, 3 no content divergence.
void send_link_skip(std::string_view path, const Partition& repository, uint8_t reason) {
  // Skip events are reported only to a running command. Without a context the function does
  // nothing, and the callers' decision to skip the link stands either way.
  if (!runtime::try_execution_context()) return;
  event::VornEvent30Data data;
  data.f0 = event::VornString::from_bytes(std::string(path));
  data.f1.bytes = repository.bytes;
  data.f2 = reason;
  event::VornEvent::make<30>(std::move(data)).send();
}

// The branch's latest revision in a linked repository: the remote's when it
// answers and differs, else the local one (zero when neither is known).
boost::asio::awaitable<Hash> linked_latest(SharedContext linked, Context branch) {
  // A failed local lookup is treated as an unknown revision and not as an error, because the
  // remote may still know the branch.
  auto loading = branch::load_latest(linked, branch);
  auto loaded = co_await std::move(loading);
  Hash source = loaded ? *loaded : Hash::zero();
  auto connecting = linked->remote();
  auto connection = co_await std::move(connecting);
  // An unreachable remote falls back to the local answer, so links can be merged offline from what
  // is already known locally.
  if (!connection) co_return source;
  auto asking = branch::load_remote_latest(*connection, linked->repository_id, branch);
  auto asked = co_await std::move(asking);
  // With A known locally and B on the remote, B wins. A remote that fails or reports zero leaves A
  // in place, so a local revision is never replaced by an unknown one.
  if (asked && !asked->is_zero() && *asked != source) source = *asked;
  co_return source;
}

// A link that passed the eligibility check, with what the merge loop needs to work on it later.
// The branch is already resolved here: the link's own, or the outer repository's current branch if
// it has none.
struct EligibleLink {
  std::string path;
  SharedContext context;
  node::Node node;
  state::LinkReference link;
  Context branch;
};

// A link's conflicts, kept back until every link has been tried. finalize_link_conflict_state then
// writes them into the outer working tree, for which the link's path and node are needed besides
// the linked States.
struct PendingConflictRealize {
  std::string path;
  SharedContext context;
  node::Node node;
  ConflictRealizeContext realize;
};

RelativePath relative(const std::string& path) { return RelativePath::from_str(path); }

MergeResult<std::vector<EligibleLink>> enumerate_eligible_links(SharedContext context, SharedState current,
                                                                Context branch, Context current_branch) {
  auto listing = current->link_list(context);
  auto links = co_await std::move(listing);
  // Failing to list or read links stops the whole merge, whereas a link that is merely not
  // eligible is reported and passed over.
  if (!links) co_return std::unexpected(to_merge_error(std::move(links).error(), "listing links"));
  std::vector<EligibleLink> eligible;
  for (const state::LinkReference& link : *links) {
    auto naming = current->node_path(context, link.node);
    auto path = co_await std::move(naming);
    if (!path) co_return std::unexpected(to_merge_error(std::move(path).error(), "resolving link node path"));
    auto reading = current->node(context, link.node);
    auto n = co_await std::move(reading);
    if (!n) co_return std::unexpected(to_merge_error(std::move(n).error(), "loading link node"));
    // The linked repository is opened before eligibility is tested, since the check needs its
    // context to find out whether it can be reached.
    auto deriving = context->to_link_context(link.repository);
    SharedContext linked = co_await std::move(deriving);
    auto checking = link::check_link_merge_eligible(branch, linked, link);
    const link::LinkMergeEligibility eligibility = co_await std::move(checking);
    if (eligibility == link::LinkMergeEligibility::AutoFollowDisabled) {
      VORN_LOG(Level::Detail, kLogTarget, "Skipping DisableAutoFollow link at {}", *path);
      send_link_skip(*path, link.repository, 0);
      continue;
    }
    if (eligibility == link::LinkMergeEligibility::Unreachable) {
      VORN_LOG(Level::Detail, kLogTarget, "Skipping inaccessible link at {}", *path);
      send_link_skip(*path, link.repository, 1);
      continue;
    }
    EligibleLink e;
    e.path = *path;
    e.context = linked;
    e.node = *n;
    e.link = link;
    const Context own = context_of(link.branch);
    // A zero branch means the link follows no branch of its own. If the link has branch X, its
    // merge goes into X; otherwise it goes into the branch that is current in the outer
    // repository.
    e.branch = own.is_zero() ? current_branch : own;
    eligible.push_back(std::move(e));
  }
  co_return eligible;
}

MergeResult<std::vector<MergedLink>> seed_resumed_merged_links(SharedContext context, SharedState resume,
                                                               const std::vector<state::LinkMergeEntry>& entries) {
  std::vector<MergedLink> merged;
  // A first run has no staged State to resume from, and a resumed one may have no recorded links.
  // Both give an empty list.
  if (!resume || entries.empty()) co_return merged;
  auto listing = resume->link_list(context);
  auto links = co_await std::move(listing);
  if (!links) co_return std::unexpected(to_merge_error(std::move(links).error(), "listing staged links"));
  for (const state::LinkMergeEntry& entry : entries) {
    // Entries are matched to links by node id, looked up in the resumed State and not in the
    // current one. An entry whose node is no longer a link there is left out of the result.
    const auto it =
        std::find_if(links->begin(), links->end(), [&](const state::LinkReference& l) { return l.node == entry.node; });
    if (it == links->end()) continue;
    auto naming = resume->node_path(context, it->node);
    auto path = co_await std::move(naming);
    if (!path) co_return std::unexpected(to_merge_error(std::move(path).error(), "resolving staged link node path"));
    // Loading the node confirms that it can still be read from the resumed State before the link
    // is listed as merged.
    auto reading = resume->node(context, it->node);
    auto n = co_await std::move(reading);
    if (!n) co_return std::unexpected(to_merge_error(std::move(n).error(), "loading staged link node"));
    auto deriving = context->to_link_context(it->repository);
    SharedContext linked = co_await std::move(deriving);
    MergedLink m;
    m.path_text = *path;
    m.path = relative(*path);
    m.node = it->node;
    m.context = linked;
    m.link = entry.link;
    m.revision = entry.link.revision;
    merged.push_back(std::move(m));
  }
  co_return merged;
}

// Stages a linked repository's new pin at its link node.
MergeResult<void> stage_pin(const SharedContext& context, const SharedState& state, const MergedLink& m,
                            std::string_view failure) {
  // The node is read from the State that is about to be changed, so several pins can be staged in
  // a row on the same State. Both the link's former revision and the new one are handed on.
  auto reading = state->node(context, m.node);
  auto n = co_await std::move(reading);
  if (!n) co_return std::unexpected(to_merge_error(std::move(n).error(), failure));
  auto staging = link::stage_link_pin(std::nullopt, context, state, m.context, m.path, *n, m.link.revision, m.revision,
                                      m.link.branch, false);
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(to_merge_error(std::move(staged).error(), failure));
  co_return std::expected<void, MergeError>();
}

MergeResult<void> realize_link_conflicts(SharedContext context, SharedState state,
                                         const PendingConflictRealize& pending) {
  using Done = std::expected<void, MergeError>;
  // A linked repository may be mounted from a subfolder. The exposed source path is needed to
  // translate a conflict's path inside the linked repository into a path in the outer working
  // tree.
  auto sourcing = link::pinned_source_path(pending.context, pending.node);
  auto exposed = co_await std::move(sourcing);
  if (!exposed)
    co_return std::unexpected(
        to_merge_error(std::move(exposed).error(), "resolving the path a conflicted link exposes"));
  const RelativePath link_path = relative(pending.path);
  std::vector<ConflictPair> mounted;
  for (const ConflictPair& pair : *pending.realize.conflicts) {
    // If the link exposes lib and is mounted at third/lib, a conflict at lib/a.c has its
    // counterpart below third/lib. Both changes of a pair must translate.
    auto mounting_first = mount_conflict_change(pair.first, *exposed, link_path);
    auto first = co_await std::move(mounting_first);
    auto mounting_second = mount_conflict_change(pair.second, *exposed, link_path);
    auto second = co_await std::move(mounting_second);
    // A conflict outside the exposed folder has no place in the outer working tree. It is logged
    // and skipped, and the remaining pairs are still written.
    if (!first || !second) {
      VORN_LOG(Level::Detail, kLogTarget, "Conflict at {} is outside what the link at {} exposes, not realized",
               pair.first.path().as_str(), pending.path);
      continue;
    }
    mounted.emplace_back(std::move(*first), std::move(*second));
  }
  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  if (!begun)
    co_return std::unexpected(to_merge_error(std::move(begun).error(), "Failed to start filesystem operation"));
  auto args = std::make_shared<fs::realize::ConflictRealize>();
  // The staged State and repository are the outer ones, because files are written there. The base,
  // source and target below belong to the linked repository, where the conflicting contents are
  // found.
  args->staged = state;
  args->repository = context;
  args->operation = *begun;
  args->base = pending.realize.base;
  args->source = pending.realize.source;
  args->target = pending.realize.target;
  // The list is copied because the mounted pairs are needed again after writing, to send one event
  // per path.
  auto shared = std::make_shared<const std::vector<ConflictPair>>(mounted);
  args->conflicts = shared;
  args->stats = std::make_shared<revision::sync::SyncRealizeStats>();
  args->merge_kind = fs::realize::MergeKind::Merge;
  auto realizing = fs::realize::realize_conflicts(std::move(args));
  auto realized = co_await std::move(realizing);
  // The operation is finalized before either result is examined, so it is closed after a failed
  // write as well. The write error takes precedence.
  auto finalizing = (*begun)->finalize();
  auto finalized = co_await std::move(finalizing);
  if (!realized) co_return std::unexpected(to_merge_error(std::move(realized).error(), "realizing link conflicts"));
  if (!finalized)
    co_return std::unexpected(to_merge_error(std::move(finalized).error(), "Failed to finish filesystem operation"));
  // Events go out only after writing and finalizing have both succeeded, and they carry the path
  // as seen in the outer repository.
  if (runtime::try_execution_context()) {
    for (const ConflictPair& pair : mounted) {
      event::VornEvent29Data data;
      data.f0 = event::VornString::from_bytes(std::string(pair.first.path().as_str()));
      event::VornEvent::make<29>(std::move(data)).send();
    }
  }
  co_return Done();
}

MergeResult<Hash> finalize_link_conflict_state(SharedContext context, SharedState current,
                                               const std::vector<MergedLink>& merged,
                                               const std::vector<PendingConflictRealize>& pending,
                                               const std::vector<state::LinkMergeEntry>& resume) {
  // This is a second handle on the same State, not a copy, so the changes below are made to the
  // caller's current State. Its parent is therefore set first, before anything else on it is
  // changed.
  const SharedState state = current;
  state->set_parent_self(current->revision());
  // Pins come before conflicts: each conflicted link is already at its merged revision in the
  // staged State when its files are written.
  for (const MergedLink& m : merged) {
    auto staging = stage_pin(context, state, m, fmt::format("staging conflict link pin for {}", m.path_text));
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
  }
  for (const PendingConflictRealize& p : pending) {
    auto realizing = realize_link_conflicts(context, state, p);
    auto realized = co_await std::move(realizing);
    if (!realized) co_return std::unexpected(std::move(realized).error());
  }
  // The recorded entries let a later run recognise the links already merged, so that it can go on
  // to the outer repository without merging them again.
  if (!resume.empty()) {
    auto writing = state->serialize_link_merge_state(context, resume);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(to_merge_error(std::move(written).error(), "serializing link merge state"));
  }
  // The flag is set before serializing, so the stored anchor itself says that the merge is waiting
  // for conflicts to be resolved.
  state->set_merge_conflict();
  state->mark_dirty();
  auto serializing = state->serialize(context);
  auto address = co_await std::move(serializing);
  if (!address) co_return std::unexpected(to_merge_error(std::move(address).error(), "serializing conflict state"));
  auto storing = instance::store_staged_anchor(context, *address);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(to_merge_error(std::move(stored).error(), "storing conflict anchor"));
  // Returned without merging the outer repository. That merge is left for a later run, once the
  // conflicts in the links have been dealt with.
  co_return *address;
}

MergeResult<void> checkpoint(const SharedContext& context, const Hash& current,
                             const std::vector<state::LinkMergeEntry>& resume) {
  // Each checkpoint starts from a fresh load of the current revision, so the State that
  // merge_start_all is still working with gets no parent or conflict flag from it.
  auto loading = load_state(context, current, "deserializing checkpoint state");
  auto state = co_await std::move(loading);
  if (!state) co_return std::unexpected(std::move(state).error());
  (*state)->set_parent_self(current);
  // The list holds every entry so far, not just the newest, because each checkpoint replaces the
  // previous anchor. After the third merged link it names three.
  auto writing = (*state)->serialize_link_merge_state(context, resume);
  auto written = co_await std::move(writing);
  if (!written)
    co_return std::unexpected(to_merge_error(std::move(written).error(), "serializing checkpoint link merge state"));
  (*state)->set_merge_conflict();
  (*state)->mark_dirty();
  auto serializing = (*state)->serialize(context);
  auto address = co_await std::move(serializing);
  if (!address) co_return std::unexpected(to_merge_error(std::move(address).error(), "serializing checkpoint state"));
  auto storing = instance::store_staged_anchor(context, *address);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(to_merge_error(std::move(stored).error(), "storing checkpoint anchor"));
  co_return std::expected<void, MergeError>();
}

}  // namespace

MergeResult<Hash> finalize_main_merge(MergeStartOptions options, SharedContext context,
                                      RepositoryWriteToken write_token, SharedState current,
                                      std::vector<MergedLink> merged, std::vector<state::LinkMergeEntry> resume,
                                      Context branch, Context current_branch, bool dry) {
  // The outer repository comes last and is merged into the State passed as current.
  // merge_repository hands back its own resulting State, and the steps below build on that one.
  auto merging = merge_repository(current->revision(), branch, current_branch, context, current, options.paths);
  auto result = co_await std::move(merging);
  if (!result) co_return std::unexpected(std::move(result).error());
  const SharedState state = result->state;
  // Pins are staged after the outer merge because they have to land on the State it produced.
  // Staging them on current beforehand would leave them out of reach of this result's own staging.
  if (!dry) {
    for (const MergedLink& m : merged) {
      auto staging = stage_pin(context, state, m, fmt::format("staging merged link pin for {}", m.path_text));
      auto staged = co_await std::move(staging);
      if (!staged) co_return std::unexpected(std::move(staged).error());
    }
  }
  // The nodes of the links that were merged one by one are collected so that classify_link_pins
  // knows which pins this merge has already dealt with.
  std::vector<uint32_t> nodes;
  for (const MergedLink& m : merged) nodes.push_back(m.node);
  auto loading_base = load_state(context, result->base, "deserializing diff base state");
  auto base = co_await std::move(loading_base);
  if (!base) co_return std::unexpected(std::move(base).error());
  auto loading_source = load_state(context, result->source, "deserializing diff source state");
  auto source = co_await std::move(loading_source);
  if (!source) co_return std::unexpected(std::move(source).error());
  // Classification compares the pins in the result with those of the diff's source and base. It
  // also runs in a dry run, so a failure here shows up before any real merge; applying the plans
  // is left to real runs.
  auto classifying = link::classify_link_pins(context, state, *source, nodes, *base);
  auto plans = co_await std::move(classifying);
  if (!plans)
    co_return std::unexpected(to_merge_error(std::move(plans).error(), "comparing link pins with the merged branch"));
  if (!dry) {
    auto applying = link::apply_link_pins(std::move(*plans), context, state, false);
    auto applied = co_await std::move(applying);
    if (!applied)
      co_return std::unexpected(
          to_merge_error(std::move(applied).error(), "carrying link pins from the merged branch"));
    if (!resume.empty()) {
      auto writing = state->serialize_link_merge_state(context, resume);
      auto written = co_await std::move(writing);
      if (!written)
        co_return std::unexpected(to_merge_error(std::move(written).error(), "serializing link merge state"));
    }
    // Pins and link merge state were changed after merge_repository returned, so its address does
    // not cover them. The State is serialized again and the anchor is moved to the new address.
    state->mark_dirty();
    auto serializing = state->serialize(context);
    auto address = co_await std::move(serializing);
    if (!address) co_return std::unexpected(to_merge_error(std::move(address).error(), "serializing staged state"));
    auto storing = instance::store_staged_anchor(context, *address);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(to_merge_error(std::move(stored).error(), "storing staged anchor"));
    // The current branch supplies the name and category; the merged branch
    // is the parent of links that follow no branch of their own.
    auto creating = link::create_branches_for_merged_links(context, state, current, current_branch, branch);
    auto created = co_await std::move(creating);
    if (!created)
      co_return std::unexpected(to_merge_error(std::move(created).error(), "creating branches for merged links"));
  }
  // A commit needs a result without conflicts, a real run and no request to hold back. Otherwise
  // the result stays staged and its revision is returned.
  if (!result->conflicts && !dry && !options.no_commit) {
    auto committing = auto_commit_merge(std::move(options), context, std::move(write_token));
    co_return co_await std::move(committing);
  }
  co_return state->revision();
}

MergeResult<Hash> merge_start_all(MergeStartOptions options, SharedContext context, RepositoryWriteToken write_token,
                                  SharedState current, Context branch, Context current_branch, SharedState resume) {
  const bool dry = dry_run();
  auto enumerating = enumerate_eligible_links(context, current, branch, current_branch);
  auto eligible = co_await std::move(enumerating);
  if (!eligible) co_return std::unexpected(std::move(eligible).error());
  // This list has two uses: it tells the loop which links an earlier run finished, and it grows
  // with each link merged now, to be written into every checkpoint.
  std::vector<state::LinkMergeEntry> entries;
  if (resume) {
    auto reading = resume->deserialize_link_merge_state(context);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(to_merge_error(std::move(read).error(), "deserializing link merge state"));
    entries = std::move(*read);
  }
  auto seeding = seed_resumed_merged_links(context, resume, entries);
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return std::unexpected(std::move(seeded).error());
  std::vector<MergedLink> merged = std::move(*seeded);
  std::vector<PendingConflictRealize> pending;
  bool link_conflicted = false;
  // Taken once before the loop, so each checkpoint is built on the same outer revision however
  // many links have been merged.
  const Hash current_revision = current->revision();

  for (const EligibleLink& e : *eligible) {
    // A link that is already recorded is not merged a second time. Its pin is still staged at the
    // end, from the list that seed_resumed_merged_links returned.
    const bool done = std::any_of(entries.begin(), entries.end(),
                                  [&](const state::LinkMergeEntry& entry) { return entry.node == e.link.node; });
    if (done) {
      VORN_LOG(Level::Detail, kLogTarget, "Resuming: skipping already-merged link at {}", e.path);
      continue;
    }
    auto finding = linked_latest(e.context, branch);
    const Hash source = co_await std::move(finding);
    // If the link is pinned at R5 and the source branch's latest is also R5, there is nothing to
    // bring in. A zero source means unknown and must not count as a match.
    if (!source.is_zero() && source == e.link.revision) {
      VORN_LOG(Level::Detail, kLogTarget, "Skipping link at {} — pin already matches source branch", e.path);
      send_link_skip(e.path, e.link.repository, 2);
      continue;
    }
    // Differing revisions need not differ in content. Asking here avoids creating a merge and
    // moving the pin when there would be nothing to show for it.
    auto testing = link::link_has_content_divergence(e.context, branch, source, e.branch, e.link.revision);
    const bool diverges = co_await std::move(testing);
    if (!diverges) {
      VORN_LOG(Level::Detail, kLogTarget, "Skipping link at {} — no content divergence", e.path);
      send_link_skip(e.path, e.link.repository, 3);
      continue;
    }
    // The link is merged on top of the revision it is pinned at, not on top of its branch's
    // latest, because the pin is what the outer repository currently shows.
    auto loading = load_state(e.context, e.link.revision, "deserializing eligible link state");
    auto pinned = co_await std::move(loading);
    if (!pinned) co_return std::unexpected(std::move(pinned).error());
    auto merging = merge_repository(e.link.revision, branch, e.branch, e.context, *pinned, options.paths);
    auto result = co_await std::move(merging);
    if (!result)
      co_return std::unexpected(to_merge_error(std::move(result).error(), fmt::format("merging link {}", e.path)));
    // A conflict does not end the loop. The remaining links are still merged, so the user gets the
    // conflicts of all links together and not one link per run.
    if (result->conflicts) {
      link_conflicted = true;
      if (!dry && result->conflict_realize) {
        PendingConflictRealize p;
        p.path = e.path;
        p.context = e.context;
        p.node = e.node;
        p.realize = *result->conflict_realize;
        pending.push_back(std::move(p));
      }
    }
    // A dry run records nothing: no entry, no pin and no checkpoint. It goes on to the next link
    // just to find out what would happen.
    if (dry) continue;
    state::LinkMergeEntry entry;
    entry.node = e.link.node;
    entry.link = e.link;
    entries.push_back(entry);
    MergedLink m;
    m.path_text = e.path;
    m.path = relative(e.path);
    m.node = e.link.node;
    m.context = e.context;
    // The link keeps the former pin while the revision field takes the merge result, so stage_pin
    // can hand on both the old and the new end of the move.
    m.link = e.link;
    m.revision = result->address;
    merged.push_back(std::move(m));
    // The checkpoint is stored before the next link starts. If the third link then fails, the
    // anchor already names the first two.
    auto checkpointing = checkpoint(context, current_revision, entries);
    auto checkpointed = co_await std::move(checkpointing);
    if (!checkpointed) co_return std::unexpected(std::move(checkpointed).error());
  }
  // Conflicts in any link postpone the outer merge. A dry run ignores this and continues, so it
  // can report on the outer repository as well.
  if (link_conflicted && !dry) {
    auto finalizing = finalize_link_conflict_state(context, current, merged, pending, entries);
    co_return co_await std::move(finalizing);
  }
  auto finalizing = finalize_main_merge(std::move(options), context, std::move(write_token), current, std::move(merged),
                                        std::move(entries), branch, current_branch, dry);
  co_return co_await std::move(finalizing);
}

MergeResult<Hash> merge_link(MergeStartOptions options, SharedContext context, RepositoryWriteToken write_token,
                             SharedState current, SharedState staged, Context branch, Context current_branch) {
  // With a merge already staged, this link is added to that State; otherwise the work starts from
  // current. The variable is another handle on the chosen State, so changes go straight into it.
  const SharedState state = staged ? staged : current;
  auto validating = validate_merge_in_progress(context);
  auto validated = co_await std::move(validating);
  if (!validated) co_return std::unexpected(std::move(validated).error());
  // A State that was already staged has had its parent set and keeps it. Starting from current,
  // the new revision's parent is current's own revision.
  if (!staged) state->set_parent_self(current->revision());
  const std::string path = options.cascade.link_path;
  // The path is resolved in the chosen State, so a link whose pin was moved by an earlier staged
  // step is found with that pin.
  auto resolving = link::resolve_link_at_path(context, state, path);
  auto resolved = co_await std::move(resolving);
  if (!resolved)
    co_return std::unexpected(to_merge_error(std::move(resolved).error(), fmt::format("link not found: {}", path)));
  auto checking = link::check_link_merge_eligible(branch, resolved->linked_context, resolved->link);
  const link::LinkMergeEligibility eligibility = co_await std::move(checking);
  // The cascade over every link passes over such a link with an event. Here the caller named this
  // very link, so doing nothing would hide that the request cannot be met.
  if (eligibility == link::LinkMergeEligibility::AutoFollowDisabled)
    co_return std::unexpected(MergeError::internal(fmt::format("Link {} has auto-follow disabled", path)));
  // Unlike disabled auto-follow, an unreachable repository is not an error: the skip is reported
  // and the State's revision is returned as it stands.
  if (eligibility == link::LinkMergeEligibility::Unreachable) {
    send_link_skip(path, resolved->link.repository, 1);
    co_return state->revision();
  }
  const Context own = context_of(resolved->link.branch);
  const Context link_branch = own.is_zero() ? current_branch : own;
  auto finding = linked_latest(resolved->linked_context, branch);
  const Hash source = co_await std::move(finding);
  // With an unknown source there is nothing to compare, so the divergence test is bypassed and
  // merge_repository gets to resolve the branch.
  if (!source.is_zero()) {
    auto testing = link::link_has_content_divergence(resolved->linked_context, branch, source, link_branch,
                                                     resolved->link.revision);
    const bool diverges = co_await std::move(testing);
    if (!diverges) {
      VORN_LOG(Level::Detail, kLogTarget,
               "Skipping link merge at {} — no content divergence between source and current", path);
      send_link_skip(path, resolved->link.repository, 3);
      co_return state->revision();
    }
  }
  auto loading = load_state(resolved->linked_context, resolved->link.revision, "deserializing link state");
  auto pinned = co_await std::move(loading);
  if (!pinned) co_return std::unexpected(std::move(pinned).error());
  auto merging =
      merge_repository(resolved->link.revision, branch, link_branch, resolved->linked_context, *pinned, options.paths);
  auto result = co_await std::move(merging);
  if (!result) co_return std::unexpected(std::move(result).error());
  // A dry run stops once the linked merge has been tried. Neither the pin nor the staged anchor of
  // the outer repository is touched.
  if (dry_run()) co_return state->revision();

  MergedLink m;
  m.path_text = path;
  m.path = relative(path);
  m.node = resolved->node_id;
  m.context = resolved->linked_context;
  m.link = resolved->link;
  m.revision = result->address;
  auto staging = stage_pin(context, state, m, fmt::format("staging link pin for {}", path));
  auto staged_pin = co_await std::move(staging);
  if (!staged_pin) co_return std::unexpected(std::move(staged_pin).error());
  state::LinkMergeEntry entry;
  entry.node = resolved->node_id;
  entry.link = resolved->link;
  std::vector<state::LinkMergeEntry> entries{entry};
  auto writing = state->serialize_link_merge_state(context, entries);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(to_merge_error(std::move(written).error(), "serializing link merge state"));
  // The flag is set just for a conflicted result, whereas a checkpoint sets it regardless. It has
  // to precede serializing in order to be part of the stored State.
  if (result->conflicts) state->set_merge_conflict();
  state->mark_dirty();
  auto serializing = state->serialize(context);
  auto address = co_await std::move(serializing);
  if (!address) co_return std::unexpected(to_merge_error(std::move(address).error(), "serializing staged state"));
  auto storing = instance::store_staged_anchor(context, *address);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(to_merge_error(std::move(stored).error(), "storing staged anchor"));
  // With conflicts, or when asked not to commit, the address of the newly staged State is returned
  // and the commit is left to a later step. The anchor is already stored by then.
  if (result->conflicts || options.no_commit) co_return *address;
  auto committing = auto_commit_merge(std::move(options), context, std::move(write_token));
  co_return co_await std::move(committing);
}

}  // namespace vorn_revision::branch::merge
