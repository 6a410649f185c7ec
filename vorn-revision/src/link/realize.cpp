// Realizing a changed pin: what lies under a link's mount point changes
// from the subtree the old pin exposes to the one the new pin exposes.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/link/merge.h"
#include "vorn-revision/src/link/support.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/stage/stage.h"
#include "vorn-revision/src/state/diff.h"

namespace vorn_revision::link {

namespace {

namespace pa = platform::async;
using change::FileAction;
using support::to_link_error;
using util::path::RelativePath;
using vorn_base::log::Level;

// The linked repositories a pin realize has entered, outermost first.
const pa::TaskLocal<const std::vector<Partition>> kEntered;

// Lower-cases byte by byte, for comparison keys only. The unsigned char parameter matters because
// std::tolower is undefined for negative values other than EOF, which a plain char can hold for
// non-ASCII bytes.
std::string lower_path(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

LinkResult<SharedState> load_pinned_state(SharedContext linked_context, Hash pin) {
  auto loading = state::State::deserialize(std::move(linked_context), pin);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(to_link_error(std::move(loaded).error(), "Failed deserializing state"));
  co_return std::move(*loaded);
}

}  // namespace

// Node ids belong to one State, so old_root can't be reused at the new pin. Without a hint, its
// path in the old State is looked up in the new one: if old_root 17 is lib/core and the new State
// has lib/core at 42, new_root is 42. A hint is taken as given, and an old_root of 0 stays 0
// without a lookup.
LinkResult<ResolvedLinkPin> ResolvedLinkPin::resolve(std::optional<uint32_t> root_hint, RelativePath path, Hash old_pin,
                                                     Hash new_pin, uint32_t old_root, SharedContext linked_context) {
  // Both pinned States at once; the old pin's failure is told first.
  auto load = [linked_context](Hash pin) { return load_pinned_state(linked_context, pin); };
  auto loading = try_join_links(std::vector<Hash>{old_pin, new_pin}, std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  SharedState old_state = (*loaded)[0];
  SharedState new_state = (*loaded)[1];
  uint32_t new_root = 0;
  if (root_hint) {
    new_root = *root_hint;
  } else if (old_root != 0) {
    auto sourcing = link_source_path(old_state, linked_context, old_root);
    auto source = co_await std::move(sourcing);
    if (!source) co_return std::unexpected(to_link_error(std::move(source).error(), "Failed resolving link node"));
    auto finding = new_state->find_node_link(linked_context, std::string(source->as_str()));
    auto found = co_await std::move(finding);
    // A missing subtree can show up as NodeNotFound or as a successful result holding NO_NODE.
    // Both become InvalidPath with the source path, so callers have one error to test for.
    if (!found && found.error().is<leaf::NodeNotFound>()) {
      co_return std::unexpected(LinkError(leaf::InvalidPath{std::string(source->as_str())}));
    }
    if (!found) {
      co_return std::unexpected(to_link_error(std::move(found).error(), "Failed resolving the subtree a link exposes"));
    }
    if (found->node == node::NO_NODE) {
      co_return std::unexpected(LinkError(leaf::InvalidPath{std::string(source->as_str())}));
    }
    new_root = found->node;
  }
  ResolvedLinkPin pin;
  pin.path = std::move(path);
  pin.old_state = std::move(old_state);
  pin.new_state = std::move(new_state);
  pin.new_pin = new_pin;
  pin.old_root = old_root;
  pin.new_root = new_root;
  co_return pin;
}

// Both sides are rooted at the mount path, one at old_root and the other at new_root, so the
// changes come out as paths under the mount wherever the subtree lies in the linked repository.
// `pin` is a reference that is read again after suspending, so the caller must keep it alive until
// the await ends.
LinkResult<LinkPinDiff> link_pin_diff(SharedContext linked_context, const ResolvedLinkPin& pin) {
  auto from_making = state::node_change_state(linked_context, pin.old_state, pin.path, pin.old_root);
  auto from = co_await std::move(from_making);
  auto to_making = state::node_change_state(linked_context, pin.new_state, pin.path, pin.new_root);
  auto to = co_await std::move(to_making);
  auto collecting = state::diff_collect_subtree(std::move(from), std::move(to), pin.path, nullptr, 0);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(to_link_error(std::move(collected).error(), "Failed syncing target link"));
  LinkPinDiff diff;
  diff.changes = std::make_shared<const std::vector<change::NodeChange>>(std::move(*collected));
  // The mapping is taken from the old side, since that subtree is what the mount holds until the
  // changes are realized.
  diff.mapping = state::NodeMapping{linked_context, pin.old_state, pin.path, pin.old_root};
  co_return diff;
}

// Works inside the caller's operation and does not finalize it. Emptied directories are removed
// after the changes are realized, since a directory can be cleared away only once its files have
// gone.
LinkResult<void> realize_link_pin_diff(Hash new_pin, LinkPinDiff diff, SharedOperation operation, SharedContext context,
                                       SharedContext linked_context) {
  auto changes = diff.changes;
  if (!changes->empty()) {
    VORN_LOG(Level::Info, kLogTarget, "Verifying {} link changes with local file system", changes->size());
    auto options = std::make_shared<revision::sync::SyncOptions>();
    options->revision = new_pin.to_string();
    auto args = std::make_shared<revision::sync::SyncVerifyArgs>();
    args->changes = changes;
    args->context = linked_context;
    args->operation = operation;
    args->mapping = diff.mapping;
    args->options = options;
    auto verifying = revision::sync::sync_verify_filesystem(linked_context, std::move(args));
    auto verified = co_await std::move(verifying);
    if (!verified)
      co_return std::unexpected(to_link_error(std::move(verified).error(), "Failed verifying local file system"));
    changes = *verified;
  }
  std::unordered_set<std::string> targets;
  for (const auto& c : *changes) {
    // Lower-casing makes paths that differ only in case count as the same place. When Mods/Art is
    // deleted and mods/art is added, both give the key mods/art and the directory is kept; on a
    // case-insensitive file system, removing it would hit the new one.
    if (c.action != FileAction::Delete) targets.insert(lower_path(c.to.path().as_str()));
  }
  std::vector<RelativePath> emptied;
  for (const auto& c : *changes) {
    if (c.action != FileAction::Delete) continue;
    if ((c.from.flags & (node::NodeFlags::File | node::NodeFlags::Link)) != 0) continue;
    if (targets.contains(lower_path(c.from.path().as_str()))) continue;
    emptied.push_back(c.from.path());
  }
  // A parent path is a prefix of its children's, so it sorts first, and the reverse walk below
  // removes children before parents: for a, a/b and a/b/c the order is a/b/c, a/b, a.
  std::stable_sort(emptied.begin(), emptied.end(),
                   [](const RelativePath& a, const RelativePath& b) { return a.as_str() < b.as_str(); });
  VORN_LOG(Level::Detail, kLogTarget, "Realize link changes");
  auto stats = std::make_shared<revision::sync::SyncRealizeStats>();
  const bool dry_run = operation->dry_run();
  auto realizing = fs::realize::realize_changes(nullptr, context, operation, changes, stats, dry_run, false);
  auto realized = co_await std::move(realizing);
  if (!realized)
    co_return std::unexpected(to_link_error(std::move(realized).error(), "Failed synchronizing link changes"));
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
    auto removing = operation->remove(*it);
    auto removed = co_await std::move(removing);
    // A directory that can't be removed is not an error: the result is dropped and the walk goes
    // on.
    if (removed) {
      VORN_LOG(Level::Detail, kLogTarget, "Removed {}, emptied by the subtree the mount now exposes", it->as_str());
    }
  }
  co_return std::expected<void, LinkError>{};
}

LinkResult<void> realize_resolved_link_pin(SharedContext context, SharedContext linked_context, ResolvedLinkPin pin) {
  auto diffing = link_pin_diff(linked_context, pin);
  auto diff = co_await std::move(diffing);
  if (!diff) co_return std::unexpected(std::move(diff).error());
  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  if (!begun)
    co_return std::unexpected(to_link_error(std::move(begun).error(), "Failed to start filesystem operation"));
  auto realizing = realize_link_pin_diff(pin.new_pin, std::move(*diff), *begun, context, linked_context);
  auto realized = co_await std::move(realizing);
  // The operation is finalized whether or not realizing failed, so a failure doesn't leave it
  // open. The realize error is checked first and wins if both fail.
  auto finishing = (*begun)->finalize();
  auto finished = co_await std::move(finishing);
  if (!realized) co_return std::unexpected(std::move(realized).error());
  if (!finished)
    co_return std::unexpected(to_link_error(std::move(finished).error(), "Failed to finish filesystem operation"));
  co_return std::expected<void, LinkError>{};
}

namespace {

// Realizes in the operation passed in, which stays open for its owner to finalize, unlike
// realize_resolved_link_pin, which begins and ends its own.
LinkResult<void> resolve_diff_realize(std::optional<uint32_t> root_hint, RelativePath path, Hash old_pin, Hash new_pin,
                                      uint32_t old_root, SharedOperation operation, SharedContext context,
                                      SharedContext linked_context) {
  auto resolving = ResolvedLinkPin::resolve(root_hint, std::move(path), old_pin, new_pin, old_root, linked_context);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  auto diffing = link_pin_diff(linked_context, *resolved);
  auto diff = co_await std::move(diffing);
  if (!diff) co_return std::unexpected(std::move(diff).error());
  auto realizing = realize_link_pin_diff(new_pin, std::move(*diff), operation, context, linked_context);
  co_return co_await std::move(realizing);
}

}  // namespace

// Guards nested realizes. Each call extends the chain in kEntered for its own body only, so the
// same repository may be mounted twice side by side, but not beneath itself.
LinkResult<void> realize_link_pin_change_in_operation(std::optional<uint32_t> root_hint, RelativePath path,
                                                      Hash old_pin, Hash new_pin, uint32_t old_root,
                                                      SharedOperation operation, SharedContext context,
                                                      SharedContext linked_context) {
  auto entered = kEntered.get();
  // The list is copied before it grows, because the outer scope still shares the one it set.
  auto next = std::make_shared<std::vector<Partition>>();
  if (entered) *next = *entered;
  if (next->size() >= kMaxLinkDepth)
    co_return std::unexpected(LinkError::internal("Maximum link nesting depth exceeded"));
  const bool repeated = std::find(next->begin(), next->end(), linked_context->repository_id) != next->end();
  // The root is not put on the list, so a link back to it needs its own test. In root, A, B, A the
  // list is A, B and the second A is found there; in root, A, root the list holds only A and the
  // second test catches it.
  if (repeated || linked_context->repository_id == context->root_repository_id) {
    co_return std::unexpected(LinkError::internal("Cyclic link nesting detected"));
  }
  next->push_back(linked_context->repository_id);
  auto body = resolve_diff_realize(root_hint, std::move(path), old_pin, new_pin, old_root, std::move(operation),
                                   std::move(context), std::move(linked_context));
  auto scoped = kEntered.scope(std::shared_ptr<const std::vector<Partition>>(std::move(next)), std::move(body));
  co_return co_await std::move(scoped);
}

// Realizes on disk first and stages afterwards, so if the files can't be brought to the new pin,
// staged_state has not been touched. Staging in turn comes before the registry update, which needs
// the node id that staging returns.
LinkResult<node::NodeLink> stage_link_pin(std::optional<uint32_t> root_hint, SharedContext context,
                                          SharedState staged_state, SharedContext linked_context, RelativePath path,
                                          node::Node link_node, Hash old_pin, Hash new_pin, Partition branch,
                                          bool no_realize) {
  // A mount that the view filter excludes is staged without touching the disk. With no filter,
  // nothing is hidden.
  const bool hidden = context->filter && context->filter->excludes_tree(path, true, filter::FilterMode::View);
  const bool realize = !hidden && !no_realize;
  uint32_t new_root = 0;
  // With a hint and nothing to realize, neither pinned State is needed, so both loads are skipped.
  if (root_hint && !realize) {
    new_root = *root_hint;
  } else if (!root_hint && !realize && link_node.is_link() && link_node.child == 0) {
    // Resolving would give 0 here as well, since without a hint an old root of 0 is kept.
    new_root = 0;
  } else {
    auto resolving = ResolvedLinkPin::resolve(root_hint, path, old_pin, new_pin, link_node.child, linked_context);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    new_root = resolved->new_root;
    if (realize) {
      auto realizing = realize_resolved_link_pin(context, linked_context, std::move(*resolved));
      auto realized = co_await std::move(realizing);
      if (!realized) co_return std::unexpected(std::move(realized).error());
    }
  }
  // Starts from a copy so that the link's other fields carry over; only the exposed root and the
  // pin change.
  node::Node record = link_node;
  record.child = new_root;
  record.address.hash = new_pin;
  stage::StageStats stats;
  auto staging = stage::stage_single_node(context, staged_state, path, record, filter::FilterMode::View, stats);
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(to_link_error(std::move(staged).error(), "Failed staging the link node"));
  auto updating = staged_state->link_update(context, linked_context->repository_id, staged->node, new_pin, branch);
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(to_link_error(std::move(updated).error(), "Failed to update link"));
  co_return *staged;
}

}  // namespace vorn_revision::link
