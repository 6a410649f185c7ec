#include "vorn-revision/src/file/obliterate/unreached.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/file/obliterate/impact.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_revision::file::obliterate::unreached {

namespace {

using repository::context::SharedContext;
using state::State;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

template <class T>
using Result = std::expected<T, ObliterateError>;

inline constexpr uint32_t kCompactionEndEvent = 228;
inline constexpr uint32_t kVictimKeptEvent = 201;

template <class E>
ObliterateError forwarded(E&& error, std::string_view context) {
  return forward_error_any<ObliterateError>(std::forward<E>(error), context);
}

// The content addresses of every file of the revision (links stay out:
// their content belongs to another repository's partition).
boost::asio::awaitable<Result<std::vector<Address>>> file_contents(SharedContext context, Hash revision) {
  auto loading = State::deserialize(context, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(forwarded(std::move(loaded).error(), "reading the revision"));
  const state::SharedState tree = std::move(*loaded);
  std::vector<Address> out;
  std::vector<uint32_t> stack{0};
  std::set<uint32_t> seen;
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    auto reading = tree->node(context, id);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(forwarded(std::move(record).error(), "reading a node"));
    if (record->is_file()) {
      if (!record->address.hash.is_zero()) out.push_back(record->address);
      continue;
    }
    if (record->is_link()) continue;
    auto iterating = state::StateNodeChildrenIterator::from_parent(tree, context, *record, id);
    auto iterator = co_await std::move(iterating);
    if (!iterator) co_return std::unexpected(forwarded(std::move(iterator).error(), "reading the children of a node"));
    for (;;) {
      auto stepping = iterator->next();
      auto step = co_await std::move(stepping);
      if (!step) co_return std::unexpected(forwarded(std::move(step).error(), "reading a child node"));
      if (!*step) break;
      stack.push_back((*step)->first);
    }
  }
  co_return out;
}

// Every hash below the revision's files; a fragment that cannot be read
// fails the walk, since what it names is unknown.
boost::asio::awaitable<Result<void>> reach(SharedContext context, Hash revision, std::set<Hash>& reached) {
  auto listing = file_contents(context, revision);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<Address> stack = std::move(*listed);
  while (!stack.empty()) {
    const Address address = stack.back();
    stack.pop_back();
    if (!reached.insert(address.hash).second) continue;
    auto asking = impact::children(context, address);
    auto children = co_await std::move(asking);
    if (!children)
      co_return std::unexpected(forwarded(std::move(children).error(), fmt::format("reading {}", address.to_string())));
    for (const Address& child : *children) stack.push_back(child);
  }
  co_return Result<void>{};
}

// The victim's fragments that `reached` does not hold, children before
// their list. What no longer reads (an earlier call removed it) is passed
// over with all it named. What could not be read for another reason stays,
// and the first such failure is answered, so the caller can try again.
boost::asio::awaitable<std::optional<ObliterateError>> own_fragments(SharedContext context,
                                                                     const std::vector<Address>& contents,
                                                                     const std::set<Hash>& reached,
                                                                     std::set<Hash>& taken, std::vector<Address>& out) {
  struct Item {
    Address address;
    bool expanded = false;
  };
  std::optional<ObliterateError> kept;
  std::vector<Item> stack;
  for (auto it = contents.rbegin(); it != contents.rend(); ++it) stack.push_back(Item{*it, false});
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.expanded) {
      out.push_back(item.address);
      continue;
    }
    if (reached.contains(item.address.hash) || !taken.insert(item.address.hash).second) continue;
    auto asking = impact::children(context, item.address);
    auto children = co_await std::move(asking);
    if (!children) {
      const bool gone = children.error().is<vorn_base::error::AddressNotFound>() ||
                        children.error().to_string().find("fragment metadata is unavailable") != std::string::npos;
      if (!gone) {
        vorn_base::log::dispatch_log(Level::Warn, kLogTarget,
                                     fmt::format("Keeping {}: it could not be read: {}", item.address.to_string(),
                                                 children.error().to_string()));
        if (!kept) kept = forwarded(std::move(children).error(), fmt::format("reading {}", item.address.to_string()));
      }
      continue;
    }
    stack.push_back(Item{item.address, true});
    for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(Item{*it, false});
  }
  co_return kept;
}

// A victim whose content could not all be read: its place in the victims,
// and why. The caller keeps it for a later call.
void tell_kept(std::size_t index, const ObliterateError& error) {
  event::VornEvent::make<kVictimKeptEvent>(
      event::VornStorageObliterateItemCompleteEventData{
          .f0 = index, .f6 = event::VornErrorDetail::from_error_with_code(error, vorn_base::error::result_code(error))})
      .send();
}

bool dry_run() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

}  // namespace

ObliterateResult<Outcome> obliterate_unreached(SharedContext context, std::vector<Hash> victims,
                                               std::vector<Hash> staying) {
  const std::set<Hash> victim_set(victims.begin(), victims.end());
  auto anchoring = instance::load_current_anchor(context);
  auto anchor = co_await std::move(anchoring);
  if (!anchor) {
    co_return std::unexpected(forwarded(std::move(anchor).error(), "Failed to deserialize current revision anchor"));
  }
  staying.push_back(anchor->first);
  auto staging = instance::load_staged_revision(context);
  auto staged = co_await std::move(staging);
  if (staged && *staged && !(*staged)->is_zero()) staying.push_back(**staged);

  std::set<Hash> reached;
  std::set<Hash> walked;
  // With nothing to remove, what stays need not be walked: the call only
  // compacts what earlier removals freed.
  if (victims.empty()) staying.clear();
  for (const Hash& revision : staying) {
    if (revision.is_zero() || !walked.insert(revision).second) continue;
    if (victim_set.contains(revision)) {
      co_return std::unexpected(ObliterateError(
          leaf::InvalidArguments{fmt::format("revision {} is both staying and obliterated", revision.to_string())}));
    }
    auto reaching = reach(context, revision, reached);
    auto done = co_await std::move(reaching);
    if (!done) {
      co_return std::unexpected(forwarded(
          std::move(done).error(), fmt::format("staying revision {} cannot be read in full", revision.to_string())));
    }
  }

  std::vector<Address> removal;
  // The victim each removal was taken for.
  std::vector<std::size_t> owners;
  std::set<Hash> taken;
  for (std::size_t index = 0; index < victims.size(); ++index) {
    const Hash& revision = victims[index];
    auto listing = file_contents(context, revision);
    auto listed = co_await std::move(listing);
    if (!listed) {
      vorn_base::log::dispatch_log(Level::Warn, kLogTarget,
                                   fmt::format("Obliterated revision {} could not be read, its content stays: {}",
                                               revision.to_string(), listed.error().to_string()));
      if (!dry_run()) tell_kept(index, listed.error());
      continue;
    }
    auto owning = own_fragments(context, *listed, reached, taken, removal);
    auto kept = co_await std::move(owning);
    owners.resize(removal.size(), index);
    if (kept && !dry_run()) tell_kept(index, *kept);
  }

  Outcome outcome;
  if (dry_run()) co_return outcome;
  if (!removal.empty()) {
    auto checking = impact::warn_set(context, impact::TargetSet{removal, fmt::format("{} fragments", removal.size())});
    co_await std::move(checking);
  }

  // Compacted even when this call removed nothing: a call stopped after its
  // removals, or before its compaction ended, left the freed bytes on disk.
  auto store = context->immutable_store;
  std::set<std::size_t> told;
  for (std::size_t at = 0; at < removal.size(); ++at) {
    const Address& address = removal[at];
    // The lists above a kept fragment come after it: they stay with it, so
    // that the next call finds it from its victim again.
    if (told.contains(owners[at])) continue;
    auto counts = std::make_shared<vorn_storage::store_types::ObliterationCounts>();
    auto removing = store->obliterate_entry(store, context->repository_id, address, counts);
    auto removed = co_await std::move(removing);
    // A payload its pack file will not let go of stays whole, as one that
    // cannot be read does: its victim is kept for a call once the file is
    // put right, and the others go on.
    if (!removed && removed.error().to_string().find(vorn_storage::local::immutable_store::kUnwritablePackContext) !=
                        std::string::npos) {
      vorn_base::log::dispatch_log(Level::Warn, kLogTarget,
                                   fmt::format("Keeping {}: {}", address.to_string(), removed.error().to_string()));
      if (told.insert(owners[at]).second) tell_kept(owners[at], forwarded(std::move(removed).error(), "removing it"));
      continue;
    }
    if (!removed && !removed.error().is<vorn_base::error::AddressNotFound>()) {
      co_return std::unexpected(forwarded(std::move(removed).error(),
                                          fmt::format("Failed to obliterate an address: {}", address.to_string())));
    }
    ++outcome.fragments;
    event::VornEvent::make<kObliterateEvent>(
        event::VornFileObliterateEventData{address, counts->entries.load(), counts->payloads.load()})
        .send();
  }
  auto compacting = store->compact_freed(store);
  auto compacted = co_await std::move(compacting);
  if (!compacted) co_return std::unexpected(forwarded(std::move(compacted).error(), "compacting freed pack files"));
  outcome.freed_bytes = *compacted;
  event::VornEvent::make<kCompactionEndEvent>(event::VornGcCompactionEndEventData{*compacted}).send();
  co_return outcome;
}

}  // namespace vorn_revision::file::obliterate::unreached
