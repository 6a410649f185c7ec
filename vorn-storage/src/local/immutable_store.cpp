/*
 * Opens a store of 256 groups of buckets, on disk or in memory only, loads its index and keeps
 * that index in step with other processes through a lock. Opening takes a claim, surveys the
 * groups, settles the info record and then builds the store; reading the buckets is a separate
 * step that runs one task per group. When a claim yields a guard that keeps its gate, the index in
 * memory is emptied and the groups surveyed again before the caller gets the guard, so a claim
 * comes before any reliance on the index. Without a root there is no lock, claims come back empty
 * and loading reads nothing.
 */
#include "vorn-storage/src/local/immutable_store.h"

#include <chrono>

#include <fmt/format.h>

#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/local/immutable_store/group_files.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_error_set::ext::forward;
using vorn_io::driver::IoDriver;

namespace {

constexpr std::string_view kStoreLogTarget = "vorn_storage::local::immutable_store";

// Null means that no clock was set, and last_access_now then falls back to the system time. The
// release store in the setter pairs with the acquire load in the reader.
std::atomic<LastAccessClock> g_clock{nullptr};

uint64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system time before the epoch gives 0, since a negative count cast to unsigned would become a
  // huge time in the future.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Values outside 1 to 99 are replaced by 70, not moved to the nearest bound: 99 stays 99, while 0
// and 100 both become 70.
uint64_t clamp_percent(uint64_t p) { return p >= 1 && p <= 99 ? p : 70; }

}  // namespace

ImmutableStoreOptions adjusted_options(ImmutableStoreOptions options) {
  options.eviction_percent = clamp_percent(options.eviction_percent);
  options.compaction_percent = clamp_percent(options.compaction_percent);
  // The environment is asked only when the options leave verification off, so the variable can
  // switch it on but can't switch it off.
  if (!options.verify_write) {
    const auto verify = vorn_base::env::var("VORN_IMMUTABLE_STORE_VERIFY_WRITE");
    if (verify && vorn_base::env::switch_is_on(*verify)) options.verify_write = true;
  }
  return options;
}

uint64_t last_access_now() {
  LastAccessClock clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : system_seconds();
}

void set_last_access_clock(LastAccessClock clock) noexcept { g_clock.store(clock, std::memory_order_release); }

// Picks the bucket from the top bits of the hash's second byte. The level must be a power of two
// up to 256, because the shift comes from its trailing zeros. At level 16 the shift is 8 - 4 = 4,
// so byte 0xA7 lands in bucket 10; at level 256 the shift is 0 and the whole byte is the number.
// Levels 0 and 1 have one bucket, 0.
uint32_t LocalImmutableStore::bucket_number(uint64_t level, const vorn_base::types::Hash& hash) noexcept {
  if (level < 2) return 0;
  const int shift = 8 - std::countr_zero(level);  // log2(256 / level)
  return static_cast<uint32_t>(hash.bytes[1] >> shift);
}

// --- opening ---------------------------------------------------------------------------------

LocalImmutableStore::LocalImmutableStore(std::optional<std::filesystem::path> root, ImmutableStoreOptions options,
                                         std::shared_ptr<StoreLock> lock,
                                         std::shared_ptr<maintenance::GcCounters> counters,
                                         std::vector<std::shared_ptr<ImmutableStoreGroup>> groups, info::StoreInfo info,
                                         std::shared_ptr<GroupMarks> marks)
    : root_(std::move(root)),
      groups_(std::move(groups)),
      options_(options),
      instruments_(StoreInstruments::make_default()),
      gc_counters_(std::move(counters)),
      info_(info),
      lock_(std::move(lock)),
      marks_(std::move(marks)) {
  // Both vectors run parallel to groups_, so one group number indexes all three. The elements are
  // held by pointer and keep their address when the vector moves them.
  gates_.reserve(groups_.size());
  delayed_.reserve(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) {
    gates_.push_back(std::make_unique<PayloadGate>());
    delayed_.push_back(std::make_unique<DelayedFlushes>());
  }
}

LocalImmutableStore::~LocalImmutableStore() = default;

// Builds the store while holding a claim from before the survey until the result is returned, so
// that what was surveyed is what the store is built on. Each early error return drops the claim
// with the local variable that owns it. With no storage root, the steps on the lock, the info file
// and the upgrade are skipped and the returned guard is empty.
LocalResult<LocalImmutableStore::Opened> LocalImmutableStore::new_claimed(
    std::optional<std::filesystem::path> storage_root, ImmutableStoreOptions options) {
  options = adjusted_options(options);
  std::optional<std::filesystem::path> root;
  if (storage_root) root = *storage_root / "immutable";

  std::shared_ptr<StoreLock> lock;
  std::optional<StoreGuard> opening;
  bool legacy = false;
  if (root) {
    auto created = IoDriver::global().create_dir_all(*root);
    (void)co_await std::move(created);  // a failure shows in the lock step
    auto made = StoreLock::create(*root, options.retain);
    if (!made) {
      co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
          std::move(made.error()), "Failed to open the store's lock directory"));
    }
    lock = std::move(*made);
    // A store of the older layout is upgraded inside the opening, which then
    // needs a writing claim: it changes the index on disk.
    auto probing = IoDriver::global().metadata(*root / "pack");
    auto probed = co_await std::move(probing);
    // A failed probe counts as not legacy, which is the usual case of a store without that
    // directory.
    legacy = probed && S_ISDIR(probed->st_mode);
    auto acquire = lock->acquire(legacy);
    auto guard = co_await std::move(acquire);
    if (!guard) {
      co_return std::unexpected(
          LocalImmutableStoreError::internal_with_context(std::move(guard.error()), "Failed to acquire store lock"));
    }
    opening.emplace(std::move(*guard));
  }

  auto counters = std::make_shared<maintenance::GcCounters>();

  auto surveyed = survey_store_groups(root, options.initial_level);
  auto survey = co_await std::move(surveyed);
  if (!survey) co_return std::unexpected(std::move(survey.error()));

  // The survey above has just read the groups under this claim, so the guard is marked as up to
  // date, as settle_claim does after a reload.
  if (opening) opening->note_refreshed();

  // Stays at its defaults for a store without a root, and is what gets written when no info file
  // exists yet.
  info::StoreInfo record;
  if (root && lock) {
    const auto path = info::info_path_for_store_root(*root);
    auto first_read = info::read_info_file(path);
    auto first = co_await std::move(first_read);
    if (!first) {
      co_return std::unexpected(
          LocalImmutableStoreError::internal_with_context(std::move(first.error()), "Failed to load store info file"));
    }
    if (*first) {
      record = **first;
    } else {
      auto acquire = lock->acquire(true);
      auto writing = co_await std::move(acquire);
      if (!writing) {
        co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
            std::move(writing.error()), "Failed to claim the store to write its info file"));
      }
      // The file is read a second time under the writing claim, because another process may have
      // created it after the first read. Its record then wins; writing without this look would
      // replace it with the defaults.
      auto again_read = info::read_info_file(path);
      auto again = co_await std::move(again_read);
      if (!again) {
        co_return std::unexpected(LocalImmutableStoreError::internal_with_context(std::move(again.error()),
                                                                                  "Failed to load store info file"));
      }
      if (*again) {
        record = **again;
      } else {
        auto write = info::write_info_file(path, record, false);
        auto written = co_await std::move(write);
        if (!written) {
          co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
              std::move(written.error()), "Failed to store initial info file"));
        }
      }
    }
  }

  // One set of marks is shared by the store and its groups, which lets has_unflushed and
  // release_files check a group without touching the group itself.
  auto marks = std::make_shared<GroupMarks>();
  std::vector<std::shared_ptr<ImmutableStoreGroup>> groups;
  groups.reserve(256);
  for (uint32_t g = 0; g < 256; ++g) {
    std::optional<std::filesystem::path> dir;
    if (root) dir = group_dir_of(*root, g);
    // A level entry is a pair taken from the survey, and both halves are passed on. In a store
    // without a root, dir stays empty.
    groups.push_back(std::make_shared<ImmutableStoreGroup>(dir, survey->levels[g].first, survey->levels[g].second,
                                                           options.fan_out_capacity, survey->version, counters, marks,
                                                           g));
    groups.back()->mark_set_aside(survey->set_aside[g]);
  }

  auto store =
      std::make_shared<LocalImmutableStore>(root, options, lock, counters, std::move(groups), record, std::move(marks));
  if (lock) {
    // The lock gets only a weak pointer: the store owns the lock, so a strong one would form a
    // cycle and neither would be freed. It needs a finished shared_ptr, which is why this can't
    // happen in the constructor.
    lock->watch(std::weak_ptr<store_lock::LockedStore>(std::static_pointer_cast<store_lock::LockedStore>(store)));
    for (auto& group : store->groups_) {
      auto anchoring = group->packstore.anchor(lock);
      co_await std::move(anchoring);
      anchor_group_writes(*group, lock);
    }
  }
  // Weak for the same reason, as the store shares ownership of the counters.
  counters->set_store(std::weak_ptr<ImmutableStore>(std::static_pointer_cast<ImmutableStore>(store)));
  // A store of the older layout keeps its payloads in one global pack store.
  if (root) {
    // The claimed argument matches the claim taken above, which is a writing one exactly when the
    // older layout was found.
    auto upgrading = upgrade_global_packfiles(store, *root, /*claimed=*/legacy);
    auto upgraded = co_await std::move(upgrading);
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  }

  std::optional<StoreGuard> span;
  // The opening claim is handed on to the caller as a span instead of ending here.
  if (opening) span.emplace(std::move(*opening).into_span());
  co_return Opened{std::move(store), std::move(span)};
}

// Wraps new_claimed for callers that work with StoreError, then sets the collection limits and, if
// asked, loads the index.
StoreResult<LocalImmutableStore::Opened> LocalImmutableStore::create_claimed(
    std::optional<std::filesystem::path> storage_root, ImmutableStoreOptions options, bool load_index,
    maintenance::GcOptions gc) {
  auto opening = new_claimed(std::move(storage_root), options);
  auto opened = co_await std::move(opening);
  auto out = forward<StoreError>(std::move(opened), "Failed to create data store for repository.");
  if (!out) co_return std::unexpected(std::move(out.error()));
  // Set before any bucket is loaded for use; the loads of an upgrade inside
  // the opening were not counted.
  if (const auto& counters = out->first->gc_counters()) {
    // A limit that was not given is stored as 0.
    counters->size_threshold.store(gc.max_size.value_or(0));
    counters->fragment_threshold.store(gc.max_capacity.value_or(0));
    counters->flag.store(false);
  }
  if (load_index) {
    // A failed load does not fail the opening. index_loaded_ stays false in that case, so the next
    // call of deserialize_all_buckets tries again.
    auto load = out->first->deserialize_all_buckets();
    (void)co_await std::move(load);
  }
  co_return std::move(*out);
}

boost::asio::awaitable<info::StoreInfo> LocalImmutableStore::info() {
  // The read guard lives until the copy is made, so the record can't be half replaced by refresh,
  // which writes it under the same lock.
  auto read = info_lock_.read();
  auto guard = co_await std::move(read);
  co_return info_;
}

LocalResult<void> LocalImmutableStore::load_bucket(uint32_t g, uint32_t b, SharedBucket cell) {
  // root_ is read without a check, so this may be called only on a store with a root. The bucket's
  // write lock is the caller's business; deserialize_all_buckets holds it across the call.
  auto load = ImmutableStoreBucket::deserialize(*root_, g, b, std::move(cell), groups_[g], gc_counters_);
  auto loaded = co_await std::move(load);
  co_return loaded;
}

// Loads each bucket that is not loaded yet. Failures don't stop the other groups or buckets: all
// tasks are joined and the first error seen is returned. The index counts as loaded only when
// there was none, so a later call retries and skips the buckets that did load.
LocalResult<void> LocalImmutableStore::deserialize_all_buckets() {
  auto acquire = load_permit_.acquire();
  auto permit = co_await std::move(acquire);
  // Checked after the permit is held, so a caller that waited for another's load returns at once
  // instead of loading again.
  if (index_loaded_.load()) co_return std::expected<void, LocalImmutableStoreError>();
  std::optional<LocalImmutableStoreError> first;
  auto keep = [&](std::expected<void, LocalImmutableStoreError> r) {
    if (!r && !first) first.emplace(std::move(r.error()));
  };
  // Two layers of failure are flattened here: the outer one means the task itself did not finish,
  // the inner one is the error its body returned.
  auto joined = [&](std::expected<std::expected<void, LocalImmutableStoreError>, platform::async::JoinError> r) {
    if (!r) {
      keep(std::unexpected(LocalImmutableStoreError::internal_with_context(std::move(r.error()), "Task failed")));
    } else {
      keep(std::move(*r));
    }
  };
  platform::async::JoinSet<std::expected<void, LocalImmutableStoreError>> tasks;
  if (root_) {
    // A task per group: its pack files are opened, then its buckets read,
    // so that an open waits for the slowest group rather than for all of
    // them in turn.
    auto group_body = [](Shared self, uint32_t g) -> LocalResult<void> {
      const std::shared_ptr<ImmutableStoreGroup>& group = self->groups_[g];
      auto resume = group->packstore.resume();
      auto resumed = co_await std::move(resume);
      if (!resumed)
        co_return forward<LocalImmutableStoreError>(std::move(resumed), "Failed to deserialize storage bucket");
      std::optional<LocalImmutableStoreError> failed;
      const uint64_t level = group->level.load();
      for (uint32_t b = 0; b < level; ++b) {
        SharedBucket cell = group->bucket(b);
        auto read = read_bucket(cell);
        auto guard = co_await std::move(read);
        const bool loaded = guard->loaded;
        // The read lock has to go before the write lock on the same bucket is requested, or this
        // task would wait for itself.
        guard.unlock();
        if (loaded) continue;
        auto write = write_bucket(cell);
        auto held = co_await std::move(write);
        auto load = self->load_bucket(g, b, cell);
        auto r = co_await std::move(load);
        if (!r && !failed) failed.emplace(std::move(r.error()));
      }
      if (failed) co_return std::unexpected(std::move(*failed));
      co_return std::expected<void, LocalImmutableStoreError>();
    };
    const auto handle = vorn_base::runtime::runtime();
    for (uint32_t g = 0; g < groups_.size(); ++g) {
      auto task = vorn_base::runtime::spawned_task(group_body(shared_from_this(), g));
      tasks.spawn(handle, std::move(task).into_awaitable());
    }
  }
  for (;;) {
    auto next = tasks.join_next();
    auto done = co_await std::move(next);
    // An empty result means that no tasks are left. Without a root none were started, so the loop
    // ends at once and the index is marked as loaded.
    if (!done) break;
    joined(std::move(*done));
  }
  if (first) co_return std::unexpected(std::move(*first));
  index_loaded_.store(true);
  co_return std::expected<void, LocalImmutableStoreError>();
}

StoreResult<void> LocalImmutableStore::load_index(Handle) {
  // The claim stays in held until the load is done. It is empty when there is no lock or a claim
  // already covers reading.
  auto holding = hold(false);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto load = deserialize_all_buckets();
  auto loaded = co_await std::move(load);
  co_return forward<StoreError>(std::move(loaded), "loading the store's index");
}

// --- claims ------------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<StoreGuard, StoreError>> LocalImmutableStore::settle_claim(StoreGuard guard) {
  if (!guard.keeps_gate()) co_return std::move(guard);
  auto reload = refresh();
  auto reloaded = co_await std::move(reload);
  if (!reloaded) {
    { StoreGuard dropped = std::move(guard); }
    co_return std::unexpected(vorn_error_set::ext::forward_error<StoreError>(
        std::move(reloaded.error()), "Failed to reload a store another process changed"));
  }
  refreshes_.fetch_add(1);
  guard.note_refreshed();
  co_return std::move(guard);
}

// Waits for the lock and takes a claim of its own even if one is already held; hold is the variant
// that checks first. An empty success means that the store has no lock.
boost::asio::awaitable<std::expected<std::optional<StoreGuard>, StoreError>> LocalImmutableStore::claim(bool writing) {
  using Result = std::expected<std::optional<StoreGuard>, StoreError>;
  if (!lock_) co_return Result(std::nullopt);
  auto acquire = lock_->acquire(writing);
  auto guard = co_await std::move(acquire);
  if (!guard) {
    co_return std::unexpected(
        StoreError::internal_with_context(std::move(guard.error()), "Failed to acquire store lock"));
  }
  auto settle = settle_claim(std::move(*guard));
  auto settled = co_await std::move(settle);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return Result(std::move(*settled));
}

boost::asio::awaitable<std::expected<std::optional<Claim>, StoreError>> LocalImmutableStore::hold(bool writing) {
  using Result = std::expected<std::optional<Claim>, StoreError>;
  // Empty here has two meanings, no lock or a claim that already covers this use, and in both the
  // caller may go on.
  if (!lock_ || lock_->covers(writing)) co_return Result(std::nullopt);
  auto claiming = claim(writing);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (!*claimed) co_return Result(std::nullopt);
  co_return Result(Claim(std::move(**claimed)));
}

// Doesn't wait for the lock. Busy is a normal outcome and not an error, and is kept apart from
// Unlocked, where there is nothing to claim. A claim that is won still goes through settle_claim,
// so the call can take as long as a reload.
boost::asio::awaitable<std::expected<TryHold, StoreError>> LocalImmutableStore::try_hold(bool writing) {
  if (!lock_) co_return TryHold{TryHold::Kind::Unlocked, std::nullopt};
  auto attempt = lock_->try_acquire(writing);
  auto got = co_await std::move(attempt);
  if (!got) {
    co_return std::unexpected(
        StoreError::internal_with_context(std::move(got.error()), "Failed to acquire store lock"));
  }
  if (!*got) co_return TryHold{TryHold::Kind::Busy, std::nullopt};
  auto settle = settle_claim(std::move(**got));
  auto settled = co_await std::move(settle);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return TryHold{TryHold::Kind::Held, std::move(*settled)};
}

StoreResult<std::optional<StoreGuard>> LocalImmutableStore::hold_for_task(Handle) {
  auto claiming = claim(false);
  auto claimed = co_await std::move(claiming);
  co_return claimed;
}

StoreResult<std::optional<StoreGuard>> LocalImmutableStore::hold_for_command(Handle) {
  using Result = std::expected<std::optional<StoreGuard>, StoreError>;
  auto claiming = claim(false);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (!*claimed) co_return Result(std::nullopt);
  // Unlike hold_for_task, the guard is turned into a span before it is returned.
  co_return Result(std::move(**claimed).into_span());
}

// Not a coroutine, and it doesn't go through settle_claim, so no reload happens here. Empty means
// that there is no lock or nothing could be joined.
std::optional<StoreGuard> LocalImmutableStore::try_join_claim() {
  if (!lock_) return std::nullopt;
  return lock_->try_join(false);
}

LocalResult<Survey> LocalImmutableStore::survey_groups() {
  auto surveying = survey_store_groups(root_, options_.initial_level);
  auto survey = co_await std::move(surveying);
  co_return survey;
}

// Brings memory back in line with the disk by discarding, not merging: entries are emptied and
// dirty marks cleared, so an unflushed change does not survive it. No bucket is read here; the
// next deserialize_all_buckets does that. The survey and the info file are read first, so an error
// in either returns with the old state untouched.
LocalResult<void> LocalImmutableStore::refresh() {
  auto surveying = survey_groups();
  auto survey = co_await std::move(surveying);
  if (!survey) co_return std::unexpected(std::move(survey.error()));

  info::StoreInfo record;
  if (root_) {
    auto reading = info::read_info_file(info::info_path_for_store_root(*root_));
    auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(
          LocalImmutableStoreError::internal_with_context(std::move(read.error()), "Failed to load store info file"));
    }
    if (*read) record = **read;
  }

  if (gc_counters_) {
    // The loaded totals start again from zero because the buckets they covered are about to be
    // emptied.
    gc_counters_->loaded_size.store(0);
    gc_counters_->loaded_fragments.store(0);
  }
  index_loaded_.store(false);
  if (root_) {
    auto writing = info_lock_.write();
    auto guard = co_await std::move(writing);
    info_ = record;
  }
  for (size_t i = 0; i < groups_.size(); ++i) {
    ImmutableStoreGroup& group = *groups_[i];
    // Goes over all 256 possible buckets and not just the current level, since the level in memory
    // may differ from the one just surveyed. Buckets that were never created have no cell and are
    // skipped.
    for (uint32_t b = 0; b < 256; ++b) {
      if (SharedBucket cell = group.try_bucket(b)) {
        auto write = write_bucket(cell);
        auto held = co_await std::move(write);
        held->entries = EntryTable();
        held->index = EntryIndex();
        held->loaded = false;
        held->legacy = false;
      }
      group.dirty[b].store(false);
      group.access_dirty[b].store(false);
    }
    // The new levels are set only after the old buckets are emptied, so no entry placed under the
    // old level remains to be looked up under the new one.
    reset_group_levels(group, survey->levels[i].first, survey->levels[i].second, survey->version);
    group.mark_set_aside(survey->set_aside[i]);
    auto forgetting = group.packstore.forget();
    co_await std::move(forgetting);
  }
  co_return std::expected<void, LocalImmutableStoreError>();
}

// Looks only at the dirty marks; a bucket marked in access_dirty alone does not count as
// unflushed.
bool LocalImmutableStore::has_unflushed() const {
  if (marks_) {
    for (const auto& group : marks_->groups)
      if (group.dirty.any()) return true;
    return false;
  }
  for (const auto& group : groups_)
    if (group->dirty.any()) return true;
  return false;
}

// Stops at the first group that can't release its files and returns false; groups before it have
// already released theirs. Groups without a pack root are passed over, so a store in memory
// answers true.
bool LocalImmutableStore::release_files() {
  for (size_t g = 0; g < groups_.size(); ++g) {
    // A set that holds no files has nothing to close, as its own release
    // would answer; its count says so without a look at the group.
    if (marks_ && marks_->pack_files[g].load(std::memory_order_acquire) == 0) continue;
    const auto& group = groups_[g];
    if (!group->packstore.root()) continue;
    if (!group->packstore.release_files()) return false;
  }
  return true;
}

}  // namespace vorn_storage::local::immutable_store
