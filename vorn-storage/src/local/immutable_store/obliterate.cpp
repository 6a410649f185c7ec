// Obliteration: an address of the local immutable store becomes unreadable
// for good. Its entry turns into a tombstone (so a later put is known to
// overwrite obliterated content) and, when no other entry shares the
// payload, the payload's bytes are zeroed in the pack file. A fragment list
// is obliterated fragment by fragment first.
//
// The tombstone reaches its bucket file, durably, before a byte is zeroed;
// the zeroing waits for every reader that started earlier (gate drain) and
// holds compaction off, so no payload moves meanwhile.
#include "vorn-storage/src/local/immutable_store.h"

#include <chrono>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/compact_hooks.h"

namespace vorn_storage::local::immutable_store {

namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error;

namespace {

constexpr std::string_view kObliterateLogTarget = "vorn_storage::local::immutable_store";
constexpr size_t kReferenceSize = 40;

bool exactly_tombstone(const ImmutableStoreEntry& e) { return e.data.flags == FLAG_TOMBSTONE; }

}  // namespace

StoreResult<void> LocalImmutableStore::obliterate(Handle, Partition partition, Address address,
                                                  std::shared_ptr<store_types::ObliterationCounts> counts) {
  using Result = std::expected<void, StoreError>;
  auto holding = hold(true);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const auto start = std::chrono::steady_clock::now();
  VORN_LOG(Level::Detail, kObliterateLogTarget, "Obliterating address {}", address.to_string());
  const uint32_t g = address.hash.bytes[0];
  auto gate = gates_[g]->hold();
  auto finding = find(partition, address, true);
  auto found = co_await std::move(finding);
  if (!found)
    co_return std::unexpected(forward_error<StoreError>(std::move(found.error()), "Failed to deserialize store data."));
  VORN_LOG(Level::Detail, kObliterateLogTarget, "Lookup match for {}: {}", address.to_string(),
           store_types::match_name(found->matched));
  if (found->matched != StoreMatch::MatchFull) co_return std::unexpected(StoreError(leaf::AddressNotFound{address}));
  if (found->data.flags & Fragment::FLAG_LIST) {
    VORN_LOG(Level::Detail, kObliterateLogTarget, "Payload fragmented, obliterating subfragments");
    if (found->data.pack_file == 0) co_return std::unexpected(StoreError(leaf::PayloadNotFound{address.hash}));
    auto loading = load(g, found->data, address.hash);
    auto list = co_await std::move(loading);
    if (!list) {
      co_return std::unexpected(forward_error<StoreError>(
          std::move(list.error()), fmt::format("loading the fragment list of {}", address.to_string())));
    }
    gate.release();
    const auto bytes = list->span();
    for (size_t at = 0; at + kReferenceSize <= bytes.size(); at += kReferenceSize) {
      Address part{};
      std::copy_n(bytes.data() + at, part.hash.bytes.size(), part.hash.bytes.begin());
      part.context = address.context;
      auto inner = obliterate(shared_from_this(), partition, part, counts);
      auto done = co_await std::move(inner);
      if (!done) {
        co_return std::unexpected(vorn_error_set::ext::forward_error<StoreError>(
            std::move(done.error()), fmt::format("Failed to obliterate immutable {}.", address.to_string())));
      }
    }
  } else {
    gate.release();
  }
  auto removing = obliterate_one(partition, address, counts);
  auto removed = co_await std::move(removing);
  instruments_.record_duration("obliterate", std::chrono::steady_clock::now() - start, removed.has_value());
  if (!removed) co_return removed;
  co_return Result();
}

// The entry alone: a fragment list's own payload goes, what it names stays,
// so a caller that knows which fragments nothing else reaches removes just
// those (each list after its children, so a stop halfway leaves no list
// naming removed fragments but ones still listed elsewhere).
StoreResult<void> LocalImmutableStore::obliterate_entry(Handle, Partition partition, Address address,
                                                        std::shared_ptr<store_types::ObliterationCounts> counts) {
  auto holding = hold(true);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const auto start = std::chrono::steady_clock::now();
  VORN_LOG(Level::Detail, kObliterateLogTarget, "Obliterating the entry of {}", address.to_string());
  auto removing = obliterate_one(partition, address, counts);
  auto removed = co_await std::move(removing);
  instruments_.record_duration("obliterate", std::chrono::steady_clock::now() - start, removed.has_value());
  co_return removed;
}

StoreResult<void> LocalImmutableStore::obliterate_one(Partition partition, Address address,
                                                      std::shared_ptr<store_types::ObliterationCounts> counts) {
  using Result = std::expected<void, StoreError>;
  const uint32_t g = address.hash.bytes[0];
  // A payload whose zeroes its pack would refuse is left whole, entry and
  // all: tombstoned first, it would be hidden with its bytes still on disk.
  {
    auto finding = find(partition, address, true);
    auto found = co_await std::move(finding);
    if (found && found->data.pack_file != 0) {
      auto asking = groups_[g]->packstore.refusal(found->data.pack_file, /*writing=*/true);
      if (auto refused = co_await std::move(asking); refused && *refused)
        co_return std::unexpected(StoreError::internal(fmt::format("{}: {}", kUnwritablePackContext, **refused)));
    }
  }
  std::optional<platform::async::Permit> permit;
  std::pair<TombstoneOutcome, ImmutableData> attempt;
  for (;;) {
    auto trying = tombstone(partition, address, permit.has_value());
    auto tried = co_await std::move(trying);
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    attempt = *tried;
    if (attempt.first != TombstoneOutcome::NeedsPermit) break;
    auto acquiring = compaction_permit_.acquire();
    auto got = co_await std::move(acquiring);
    if (!got) co_return std::unexpected(StoreError::internal_with_context(got.error(), "holding compaction off"));
    permit.emplace(std::move(*got));
  }
  switch (attempt.first) {
    case TombstoneOutcome::Already:
    case TombstoneOutcome::NeedsPermit: co_return Result();
    case TombstoneOutcome::Kept: {
      if (counts) counts->entries.fetch_add(1);
      auto later = flush_later(g, FLAG_TOMBSTONE);
      co_await std::move(later);
      co_return Result();
    }
    case TombstoneOutcome::Removed: break;
  }
  VORN_LOG(Level::Detail, kObliterateLogTarget,
           "Fragment payload has no other references, obliterating from packstore");
  const ImmutableData data = attempt.second;
  if (root_) {
    // Its own task, so the write completes even when the caller stops waiting.
    auto body = [](Shared self, uint32_t g, Address address, std::filesystem::path root) -> LocalResult<void> {
      auto writing = self->write_bucket_of(g, address, std::move(root));
      auto written = co_await std::move(writing);
      // As after a group flush: once the group's files are written, the lock
      // may go if nothing else holds it.
      if (self->lock_) self->lock_->release_if_clean();
      co_return written;
    };
    auto task = vorn_base::runtime::spawned_task(body(shared_from_this(), g, address, *root_));
    auto handle = vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
    auto joining = handle.join();
    auto joined = co_await std::move(joining);
    std::optional<StoreError> failure;
    if (!joined) {
      failure.emplace(
          StoreError::internal_with_context(std::move(joined.error()), "writing the bucket of an obliterated entry"));
    } else if (!*joined) {
      failure.emplace(vorn_error_set::ext::forward_error_at<StoreError>(std::move(joined->error()),
                                                                        vorn_error_set::location::Location::caller()));
    }
    if (failure) {
      auto undoing = untombstone(partition, address, data);
      co_await std::move(undoing);
      co_return std::unexpected(std::move(*failure));
    }
    reach_point(CompactionPoint::TombstoneWritten, g, data.pack_file);
  }
  auto draining = gates_[g]->drain();
  co_await std::move(draining);
  auto zeroing = groups_[g]->packstore.obliterate(data.pack_file, data.pack_offset, data.size_payload);
  auto zeroed = co_await std::move(zeroing);
  if (!zeroed) {
    co_return std::unexpected(
        StoreError::internal_with_context(std::move(zeroed.error()), "Failed to obliterate payload from pack store."));
  }
  reach_point(CompactionPoint::PayloadZeroed, g, data.pack_file);
  if (counts) {
    counts->payloads.fetch_add(1);
    counts->entries.fetch_add(1);
  }
  co_return Result();
}

StoreResult<std::pair<LocalImmutableStore::TombstoneOutcome, ImmutableData>> LocalImmutableStore::tombstone(
    Partition partition, Address address, bool holding) {
  using Answer = std::pair<TombstoneOutcome, ImmutableData>;
  const uint32_t g = address.hash.bytes[0];
  std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
  auto locating = ImmutableStoreGroup::bucket_for_write(group, address.hash);
  auto [b, bucket] = co_await std::move(locating);
  if (!bucket->loaded && root_) {
    auto loading = load_bucket(g, b, group->bucket(b));
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(
          forward_error<StoreError>(std::move(loaded.error()), "Failed to deserialize store data."));
  }
  const LookupResult r = lookup(bucket->entries, bucket->index, partition, address, StoreMatch::MatchFull);
  if (r.matched != StoreMatch::MatchFull) co_return std::unexpected(StoreError(leaf::AddressNotFound{address}));
  const uint64_t n = bucket->index.size();
  bool other = false;
  for (uint64_t i = r.best; i-- > 0 && !other;) {
    const ImmutableStoreEntry& e = entry_at(bucket->entries, bucket->index, i);
    if (e.address.hash != address.hash) break;
    other = !exactly_tombstone(e);
  }
  for (uint64_t i = r.best + 1; i < n && !other; ++i) {
    const ImmutableStoreEntry& e = entry_at(bucket->entries, bucket->index, i);
    if (e.address.hash != address.hash) break;
    other = !exactly_tombstone(e);
  }
  ImmutableStoreEntry& entry = entry_at(bucket->entries, bucket->index, r.best);
  if (entry.data.is_obliterated()) {
    VORN_LOG(Level::Error, kObliterateLogTarget, "Address {} already obliterated", address.to_string());
    co_return Answer(TombstoneOutcome::Already, entry.data);
  }
  const bool remove = entry.data.pack_file != 0 && !other;
  if (remove && !holding) co_return Answer(TombstoneOutcome::NeedsPermit, entry.data);
  const ImmutableData before = entry.data;
  entry.data = ImmutableData{.flags = FLAG_TOMBSTONE};
  group->dirty[b].store(true);
  co_return Answer(remove ? TombstoneOutcome::Removed : TombstoneOutcome::Kept, before);
}

boost::asio::awaitable<void> LocalImmutableStore::untombstone(Partition partition, Address address,
                                                              ImmutableData data) {
  const uint32_t g = address.hash.bytes[0];
  std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
  auto locating = ImmutableStoreGroup::bucket_for_write(group, address.hash);
  auto [b, bucket] = co_await std::move(locating);
  const LookupResult r = lookup(bucket->entries, bucket->index, partition, address, StoreMatch::MatchFull);
  if (r.matched != StoreMatch::MatchFull) co_return;
  ImmutableStoreEntry& entry = entry_at(bucket->entries, bucket->index, r.best);
  if (entry.data.flags != FLAG_TOMBSTONE || entry.data.pack_file != 0) co_return;
  entry.data = data;
  group->dirty[b].store(true);
}

LocalResult<void> LocalImmutableStore::write_bucket_of(uint32_t g, Address address, std::filesystem::path root) {
  using Result = std::expected<void, LocalImmutableStoreError>;
  std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
  auto locking = fan_out::lock_flush(group->flush_lock, group->write_anchor);
  auto flush_guard = co_await std::move(locking);
  auto share = fan_out::write_share(group->write_anchor);
  // The level only changes under the flush lock, which this holds.
  const uint32_t b = bucket_number(group->level.load(), address.hash);
  // Marked again so the bucket is written now and durably, even if a
  // delayed flush already wrote the tombstone without a sync.
  group->dirty[b].store(true);
  if (group->fan_out_uncommitted()) {
    // The bucket's file may not exist at the group's level yet: the tombstone
    // becomes durable with the fan-out commit of the whole group.
    auto committing = flush_locked_group(group, g, root, true);
    auto committed = co_await std::move(committing);
    if (!committed) {
      co_return std::unexpected(forward_error<LocalImmutableStoreError>(
          std::move(committed.error()), "committing the group of an obliterated entry"));
    }
    co_return Result();
  }
  auto marking = fan_out::commit_if_initial_level(root, g, group->write_anchor, &group->committed_level,
                                                  &group->pending_level, group->level.load(), true);
  auto marked = co_await std::move(marking);
  if (!marked) {
    co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
        std::move(marked.error()), "committing the level of the group of an obliterated entry"));
  }
  auto reading = read_bucket(group->bucket(b));
  auto guard = co_await std::move(reading);
  auto writing = ImmutableStoreBucket::serialize(root, group, g, b, std::move(guard), true);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(forward_error<LocalImmutableStoreError>(std::move(written.error()),
                                                                      "writing the bucket of an obliterated entry"));
  }
  co_return Result();
}

}  // namespace vorn_storage::local::immutable_store
