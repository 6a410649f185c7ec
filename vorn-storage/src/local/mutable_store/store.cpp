/*
 * Opens the store, brackets its reads and changes with claims on the store lock, and lists entries
 * by item type. Opening claims the lock, settles the version, surveys the groups' levels and hands
 * the claim back with the store. A load, store or swap then holds a claim, derives the typed key,
 * picks the group by its first byte and works on that group's buckets; a change asks for a delayed
 * flush. Claiming can reload the groups, so it must come before a bucket is looked at. Without a
 * lock the same paths run with empty guards.
 */
#include "vorn-storage/src/local/mutable_store/store.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "platform/async/channel.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/fs_util.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/table.h"

namespace vorn_storage::local::mutable_store {

namespace fs = std::filesystem;
namespace leaf = vorn_base::error;
using vorn_base::io_error::ErrorKind;
using vorn_io::driver::IoDriver;

namespace {

// The enum's number is the item type that typed keys and listings work with, so the numbers must
// stay stable for entries already on disk.
uint32_t item_type_of(KeyType key_type) noexcept { return static_cast<uint32_t>(key_type); }

}  // namespace

// A null `lock` turns every claim into an empty guard. That holds for an in-memory store, which
// has no root either, and for a migration store, which does have one. The corruption flag is an
// argument of its own because it may differ from the one in `options`.
LocalMutableStore::LocalMutableStore(std::vector<SharedGroup> groups, MutableStoreOptions options,
                                     std::shared_ptr<const fs::path> root, std::shared_ptr<StoreLock> lock,
                                     MutableStoreVersion version, bool refuse_corrupt_buckets, bool needs_upgrade)
    : groups_(std::move(groups)),
      options_(options),
      root_(std::move(root)),
      flush_delay_secs_(options.flush_delay_secs),
      lock_(std::move(lock)),
      version_(version),
      refuse_corrupt_buckets_(refuse_corrupt_buckets),
      needs_upgrade_(needs_upgrade) {}

// The first byte of the typed key is the group number: a key starting with 0x2a belongs to group
// 42. The byte can be anything from 0 to 255, so `groups_` must hold 256 entries in group order.
GroupRef LocalMutableStore::group_of(const Hash& typed) const {
  const uint32_t g = typed.bytes[0];
  return GroupRef{groups_[g], g, root_, refuse_corrupt_buckets_};
}

// Position g in the result is group g, which `group_of` relies on. The survey must bring 256 level
// pairs; the loop reads them without looking at the vector's size.
std::vector<SharedGroup> build_groups(const Survey& survey, const MutableStoreOptions& options) {
  std::vector<SharedGroup> groups;
  groups.reserve(256);
  for (uint32_t g = 0; g < 256; ++g) {
    groups.push_back(
        std::make_shared<MutableStoreGroup>(survey.levels[g], options.fan_out_capacity, survey.store_version));
  }
  return groups;
}

// --- opening ------------------------------------------------------------------------------

LocalResult<LocalMutableStore::Opened> LocalMutableStore::new_claimed(std::optional<fs::path> storage_root,
                                                                      std::shared_ptr<ImmutableStore> immutable,
                                                                      MutableStoreOptions options) {
  using Failure = LocalMutableStoreError;
  // In memory there is nothing to claim: the survey gets a null root, and the store gets neither
  // root nor lock, so the caller receives no guard.
  if (!storage_root) {
    auto surveying = survey_groups(nullptr, options, MutableStoreVersion::Initial);
    auto survey = co_await std::move(surveying);
    if (!survey) co_return std::unexpected(std::move(survey).error());
    auto store =
        std::make_shared<LocalMutableStore>(build_groups(*survey, options), options, nullptr, nullptr,
                                            MutableStoreVersion::Initial, options.refuse_corrupt_buckets, false);
    co_return Opened{std::move(store), std::nullopt};
  }

  auto root = std::make_shared<const fs::path>(*storage_root / "mutable");
  {
    // A failure shows in the lock step.
    auto creating = IoDriver::global().create_dir_all(*root);
    (void)co_await std::move(creating);
  }

  // When the immutable store has a lock, this store's lock is made within it. An absent immutable
  // store and one without a lock both lead to a lock that stands alone.
  std::shared_ptr<StoreLock> enclosing = immutable ? immutable->store_lock() : nullptr;
  auto lock =
      enclosing ? StoreLock::new_within(*root, options.retain, enclosing) : StoreLock::create(*root, options.retain);
  if (!lock) {
    co_return std::unexpected(
        Failure::internal_with_context(std::move(lock).error(), "Failed to open the store's lock directory"));
  }

  // A shared claim is taken before the version is read and stays alive to the end of the opening,
  // where it is handed to the caller. The version, the survey and the first use of the store thus
  // fall under one claim.
  auto acquiring = (*lock)->acquire(false);
  auto reading_guard = co_await std::move(acquiring);
  if (!reading_guard) {
    co_return std::unexpected(Failure::internal_with_context(std::move(reading_guard).error(),
                                                             "Failed to claim the mutable store to read its version"));
  }
  // Nothing is loaded yet, so there is nothing to reload.
  reading_guard->note_refreshed();

  // Probed before anything is stamped, since the answer decides below which version is written and
  // whether the items need migrating.
  const fs::path index_dir = *root / "index";
  auto probing = vorn_storage::fs_util::exists(index_dir);
  auto index_probe = co_await std::move(probing);
  const bool index_exists = index_probe && *index_probe;

  MutableStoreVersion version = MutableStoreVersion::Initial;
  const fs::path version_path = *root / "version";
  auto reading = IoDriver::global().read_file_bytes(version_path);
  auto version_file = co_await std::move(reading);
  if (!version_file) {
    // A missing version file is an ordinary case and leaves `version` at Initial. Any other read
    // failure ends the opening, because going on would treat a store of unknown layout as an old
    // one.
    if (version_file.error().kind() != ErrorKind::NotFound) {
      co_return std::unexpected(
          Failure::internal_with_context(std::move(version_file).error(), "reading the mutable store's version"));
    }
  } else {
    // The version is the file's first four bytes in the machine's byte order. A file holding 3
    // gives version 3; one holding 1, or one of three bytes, fails the test and stays at Initial.
    // The size is checked before each use so that a short file is not read past its end.
    uint32_t value = 0;
    if (version_file->size() >= 4) std::memcpy(&value, version_file->data(), 4);
    if (version_file->size() >= 4 && (value == 2 || value == 3)) {
      version = static_cast<MutableStoreVersion>(value);
    } else {
      VORN_LOG(vorn_base::log::Level::Info, LOG_TARGET, "Mutable store NOT at latest version: {}",
               version_name(MutableStoreVersion::Initial));
    }
  }

  bool needs_upgrade = false;
  // Stamping needs an exclusive claim, which lasts for this block; the shared claim from above is
  // still held when it ends.
  if (version == MutableStoreVersion::Initial) {
    auto claiming = (*lock)->acquire(true);
    auto writing_guard = co_await std::move(claiming);
    if (!writing_guard) {
      co_return std::unexpected(Failure::internal_with_context(
          std::move(writing_guard).error(), "Failed to claim the mutable store to stamp its version"));
    }
    // An empty store is born at the current layout; one with an index has
    // items the revision layer must migrate first.
    const uint32_t stamp = index_exists ? 1 : 3;
    // A store with an index and no version file is stamped 1. The next opening reads 1, which is
    // neither 2 nor 3, so it lands here again and asks for the upgrade again, until a later
    // version has been written to the file.
    needs_upgrade = index_exists;
    uint8_t bytes[4];
    std::memcpy(bytes, &stamp, 4);
    auto writing = IoDriver::global().write_file_bytes(version_path, vorn_base::types::Bytes::copy_from(bytes),
                                                       /*sync=*/true);
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(
          Failure::internal_with_context(std::move(written).error(), "Failed to upgrade mutable store"));
    }
  }

  auto surveying = survey_groups(root, options, version);
  auto survey = co_await std::move(surveying);
  if (!survey) co_return std::unexpected(std::move(survey).error());
  auto groups = build_groups(*survey, options);
  // Must run before the store is built, because `*lock` is moved into it there and would be null
  // afterwards. Each group gets the anchor that its file writes take a share of.
  for (const auto& group : groups) fan_out::anchor_writes(group->anchor_slot, **lock);

  auto store = std::make_shared<LocalMutableStore>(std::move(groups), options, std::move(root), std::move(*lock),
                                                   version, options.refuse_corrupt_buckets, needs_upgrade);
  // As a command span the claim can cover later requests, for which `hold` then takes no second
  // one.
  co_return Opened{std::move(store), std::move(*reading_guard).into_span()};
}

std::shared_ptr<LocalMutableStore> LocalMutableStore::for_migration(fs::path path, std::vector<SharedGroup> groups) {
  // No flush delay, so changes wait for an explicit flush. Corrupt buckets are refused although
  // the option says false: the constructor's own argument is what `group_of` passes on. With a
  // null lock, claims do nothing and bring no reload.
  return std::make_shared<LocalMutableStore>(std::move(groups), MutableStoreOptions{0, 1, 1000, false, false},
                                             std::make_shared<const fs::path>(std::move(path)), nullptr,
                                             MutableStoreVersion::LazyFanOut, true, false);
}

StoreResult<LocalMutableStore::Opened> create_claimed(std::optional<fs::path> storage_root,
                                                      std::shared_ptr<ImmutableStore> immutable,
                                                      MutableStoreOptions options) {
  auto opening = LocalMutableStore::new_claimed(std::move(storage_root), std::move(immutable), options);
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return std::unexpected(
        StoreError::internal_with_context(std::move(opened).error(), "Failed to create data store for repository"));
  }
  co_return std::move(*opened);
}

// --- claims -------------------------------------------------------------------------------

StoreResult<std::optional<StoreGuard>> LocalMutableStore::claim(bool writing) {
  if (!lock_) co_return std::optional<StoreGuard>();
  // Keeps the store alive while the coroutine is suspended; the caller may drop its handle
  // meanwhile.
  auto self = shared_from_this();
  auto acquiring = lock_->acquire(writing);
  auto guard = co_await std::move(acquiring);
  if (!guard) {
    co_return std::unexpected(
        StoreError::internal_with_context(std::move(guard).error(), "Failed to acquire store lock"));
  }
  // The lock gets a weak reference because the store already owns the lock; a strong one back
  // would keep both alive for good.
  lock_->watch(std::weak_ptr<store_lock::LockedStore>(self));
  // A guard that keeps the gate obliges its holder to reload before using the groups.
  // `note_refreshed` is called after the reload has succeeded, so a failed one returns an error
  // without reporting the store as current.
  if (guard->keeps_gate()) {
    auto refreshing = refresh();
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
      co_return std::unexpected(StoreError::internal_with_context(std::move(refreshed).error(),
                                                                  "Failed to reload a store another process changed"));
    }
    guard->note_refreshed();
  }
  co_return std::optional<StoreGuard>(std::move(*guard));
}

StoreResult<std::optional<StoreGuard>> LocalMutableStore::hold(bool writing) {
  // An empty optional is a success here: either there is no lock or a span already covers the
  // request. Callers therefore test for the error alone and do not look inside.
  if (!lock_ || lock_->covers(writing)) co_return std::optional<StoreGuard>();
  auto claiming = claim(writing);
  auto claimed = co_await std::move(claiming);
  co_return claimed;
}

StoreResult<std::optional<StoreGuard>> LocalMutableStore::hold_for_command(Handle self) {
  // `claim` starts running when it is awaited and takes its own reference then; this handle keeps
  // the store alive until that point.
  auto keep = std::move(self);
  auto claiming = claim(false);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  // Two layers are checked: the outer one is a failed claim, the inner one a store without a lock,
  // which has nothing to turn into a span.
  if (!*claimed) co_return std::optional<StoreGuard>();
  co_return std::optional<StoreGuard>(std::move(**claimed).into_span());
}

// Joins for reading and does not suspend. Unlike `claim` it reloads nothing itself.
std::optional<StoreGuard> LocalMutableStore::try_join_claim() {
  if (!lock_) return std::nullopt;
  return lock_->try_join(false);
}

LocalResult<void> LocalMutableStore::refresh() {
  auto self = shared_from_this();
  auto surveying = survey_groups(root_, options_, version_);
  auto survey = co_await std::move(surveying);
  if (!survey) co_return std::unexpected(std::move(survey).error());
  // Stays within both vectors, so a store built over fewer groups than the survey reports is not
  // overrun.
  const size_t n = std::min(groups_.size(), survey->levels.size());
  for (size_t g = 0; g < n; ++g) {
    MutableStoreGroup& group = *groups_[g];
    for (uint32_t b = 0; b < 256; ++b) {
      SharedBucket cell = group.try_bucket(b);
      // A bucket that was never made holds nothing to unload, and making it here would only cost
      // memory.
      if (!cell) continue;
      auto locking = cell->lock.write();
      auto guard = co_await std::move(locking);
      cell->bucket.clear();
    }
    // The marks go together with the contents. A mark left behind would name a bucket whose
    // changes have just been dropped.
    group.dirty.clear(std::memory_order_release);
    group.level.store(survey->levels[g].level, std::memory_order_release);
    group.committed_level = survey->levels[g].committed_level;
    // Any commit in progress is forgotten, so `fan_out_uncommitted` now rests on the two surveyed
    // levels: level 64 with a marker of 32 still counts as uncommitted, while a marker of 0 or 64
    // does not.
    group.pending_level = 0;
    group.store_version.store(survey->store_version);
  }
  co_return std::expected<void, LocalMutableStoreError>{};
}

// Reads just the dirty marks and takes no bucket lock, so the answer is a snapshot that a
// concurrent change can outdate.
bool LocalMutableStore::has_unflushed() const {
  for (const auto& group : groups_) {
    if (group->any_dirty()) return true;
  }
  return false;
}

// --- load, store, compare-and-swap ------------------------------------------------------------

StoreResult<Hash> LocalMutableStore::load_typed(Context context, Hash key, uint32_t item_type) {
  auto self = shared_from_this();
  auto holding = hold(false);
  auto guard = co_await std::move(holding);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  const Hash typed = typed_key(key, item_type);
  auto loading = load_value(group_of(typed), context, typed);
  auto value = co_await std::move(loading);
  if (!value) {
    co_return std::unexpected(StoreError::internal_with_context(std::move(value).error(),
                                                                "Failed to deserialize mutable store bucket for get"));
  }
  // A zero hash stands for "no entry", so a stored zero value also reads as not found. The error
  // carries the caller's own key, not the typed one, with a default context.
  if (value->is_zero()) {
    co_return std::unexpected(StoreError(leaf::AddressNotFound{vorn_base::types::Address{key, Context{}}}));
  }
  co_return *value;
}

StoreResult<void> LocalMutableStore::store_typed(Context context, Hash key, Hash value, uint32_t item_type) {
  auto self = shared_from_this();
  auto holding = hold(true);
  auto guard = co_await std::move(holding);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  const Hash typed = typed_key(key, item_type);
  const GroupRef at = group_of(typed);
  auto storing = store_value(at, context, typed, value);
  auto changed = co_await std::move(storing);
  if (!changed) {
    co_return std::unexpected(StoreError::internal_with_context(
        std::move(changed).error(), "Failed to deserialize mutable store bucket for store"));
  }
  // A store that altered nothing needs no flush. The claim in `guard` lasts until the coroutine
  // returns and so covers both the change and the scheduling.
  if (*changed) {
    auto scheduling = schedule_flush(self, at.number);
    co_await std::move(scheduling);
  }
  co_return std::expected<void, StoreError>{};
}

StoreResult<Hash> LocalMutableStore::compare_and_swap_typed(Context context, Hash key, Hash expected, Hash new_value,
                                                            uint32_t item_type) {
  auto self = shared_from_this();
  auto holding = hold(true);
  auto guard = co_await std::move(holding);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  const Hash typed = typed_key(key, item_type);
  const GroupRef at = group_of(typed);
  auto swapping = swap_value(at, context, typed, expected, new_value);
  auto swapped = co_await std::move(swapping);
  if (!swapped) {
    co_return std::unexpected(StoreError::internal_with_context(
        std::move(swapped).error(), "Failed to deserialize mutable store bucket for compare-and-swap"));
  }
  if (swapped->changed) {
    auto scheduling = schedule_flush(self, at.number);
    co_await std::move(scheduling);
  }
  // The previous value is returned whether or not the swap took place; a lost comparison is not
  // reported as an error. The caller learns the outcome by comparing it with `expected`.
  co_return swapped->previous;
}

StoreResult<Hash> LocalMutableStore::load(Handle self, Partition partition, Hash key, KeyType key_type) {
  // Covers the time before `load_typed` runs and takes its own reference; `store`,
  // `compare_and_swap` and `list` do the same.
  auto keep = std::move(self);
  auto loading = load_typed(context_of(partition), key, item_type_of(key_type));
  auto result = co_await std::move(loading);
  co_return result;
}

StoreResult<void> LocalMutableStore::store(Handle self, Partition partition, Hash key, Hash value, KeyType key_type) {
  auto keep = std::move(self);
  auto storing = store_typed(context_of(partition), key, value, item_type_of(key_type));
  auto result = co_await std::move(storing);
  co_return result;
}

StoreResult<Hash> LocalMutableStore::compare_and_swap(Handle self, Partition partition, Hash key, Hash expected,
                                                      Hash new_value, KeyType key_type) {
  auto keep = std::move(self);
  auto swapping = compare_and_swap_typed(context_of(partition), key, expected, new_value, item_type_of(key_type));
  auto result = co_await std::move(swapping);
  co_return result;
}

// --- listing ------------------------------------------------------------------------------------

namespace {

using ListAnswer = std::expected<void, StoreError>;
using SharedClaim = std::shared_ptr<std::optional<StoreGuard>>;

// Works in two phases: load the group's buckets and report the outcome, then wait for the start
// signal before sending entries. This lets a load failure in any group reach the caller of the
// listing as an error instead of cutting a stream short.
boost::asio::awaitable<void> list_producer(GroupRef at, store_types::KeyValueSender sender, SharedClaim claim,
                                           platform::async::OneshotSender<ListAnswer> answer,
                                           platform::async::WatchReceiver<bool> start, uint32_t item_type,
                                           Context context) {
  // The claim lasts until the last producer has sent everything.
  const SharedClaim keep_claim = std::move(claim);
  auto loading = load_group_buckets(at, sender);
  auto loaded = co_await std::move(loading);
  ListAnswer reply;
  if (!loaded) {
    reply = std::unexpected(
        StoreError::internal_with_context(std::move(loaded).error(), "Failed to deserialize mutable store bucket"));
  }
  const bool failed = !reply;
  // Stops when nobody waits for the answer any more, which happens once the listing has returned
  // on another group's failure, and when this group's own load failed.
  if (!answer.send(std::move(reply)) || failed) co_return;
  auto waiting = start.wait_for([](const bool& go) { return go; });
  auto started = co_await std::move(waiting);
  // The wait fails when the signal's sender goes away without having sent true, which means the
  // listing was given up.
  if (!started) co_return;
  auto sending = send_group(at.group, item_type, context, std::move(sender));
  co_await std::move(sending);
}

}  // namespace

StoreResult<store_types::KeyValueStream> LocalMutableStore::list_typed(Context context, uint32_t item_type) {
  auto self = shared_from_this();
  auto [sender, stream] = store_types::key_value_channel();
  // Item type 0 yields an empty stream: no claim is taken and no producer gets a sender.
  if (item_type == 0) co_return std::move(stream);
  // Uses `claim`, not `hold`: the producers go on after this call returns, so they need a guard of
  // their own and cannot lean on a span that may end earlier. The shared pointer releases it with
  // the last producer.
  auto claiming = claim(false);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  auto claim_share = std::make_shared<std::optional<StoreGuard>>(std::move(*claimed));

  auto [start_tx, start_rx] = platform::async::watch<bool>(false);
  std::vector<platform::async::OneshotReceiver<ListAnswer>> answers;
  answers.reserve(groups_.size());
  auto rt = vorn_base::runtime::runtime();
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    auto [answer_tx, answer_rx] = platform::async::oneshot<ListAnswer>();
    answers.push_back(std::move(answer_rx));
    auto task = vorn_base::runtime::spawned_task(list_producer(GroupRef{groups_[g], g, root_, refuse_corrupt_buckets_},
                                                               sender, claim_share, std::move(answer_tx), start_rx,
                                                               item_type, context));
    rt.spawn(std::move(task).into_awaitable());
  }
  // Answers are awaited in group order, so of several failures the one with the lowest group
  // number is returned. An early return drops `start_tx` unsent, which ends the producers still
  // waiting.
  for (auto& answer : answers) {
    auto receiving = answer.recv();
    auto got = co_await std::move(receiving);
    // No answer at all means the task ended before it could report, which is kept apart from a
    // load that failed.
    if (!got) {
      co_return std::unexpected(StoreError::internal("A mutable store list producer ended before loading its buckets"));
    }
    if (!*got) co_return std::unexpected(std::move(*got).error());
  }
  // Sent after every group has loaded. Moving it before the loop would let entries flow before a
  // later group's failure is known.
  start_tx.send(true);
  co_return std::move(stream);
}

StoreResult<store_types::KeyValueStream> LocalMutableStore::list(Handle self, Partition partition, KeyType key_type) {
  auto keep = std::move(self);
  auto listing = list_typed(context_of(partition), item_type_of(key_type));
  auto result = co_await std::move(listing);
  co_return result;
}

}  // namespace vorn_storage::local::mutable_store
