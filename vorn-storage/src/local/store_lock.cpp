/*
 * Shares one OS lock per directory among this process's store objects and uses an epoch file to
 * tell them when their loaded data is out of date. Stores on one canonical path share a PathLock.
 * An acquisition joins the current tenure if it can; otherwise it passes the gate and starts a
 * tenure, advances the epoch, or gets a guard that keeps the gate until the store has reloaded.
 * After the last holder leaves, the OS lock goes once nothing is unflushed and no anchored file is
 * busy. `mu_` guards the shared state and is never held across a co_await.
 */
#include "vorn-storage/src/local/store_lock.h"

#include <chrono>
#include <map>
#include <random>
#include <span>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/runtime.h"
#include "vorn-io/src/driver.h"

namespace vorn_storage::local::store_lock {

namespace fs = std::filesystem;
using platform::async::MutexGuard;
using vorn_base::io_error::ErrorKind;
using vorn_io::driver::IoDriver;

namespace {

void saturating_inc(uint64_t& n) noexcept {
  if (n != ~uint64_t{0}) ++n;
}
// Stops at zero, since wrapping round would leave a huge holder count and the OS lock would never
// be given up.
void saturating_dec(uint64_t& n) noexcept {
  if (n != 0) --n;
}

// Each thread has its own generator, so no lock is needed. Two 32-bit draws are combined into the
// 64-bit seed.
uint64_t random_u64() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  return rng();
}

// The epoch file is little-endian whatever the host's byte order: bytes 01 02 followed by zeros
// read as 0x0201, which is 513.
uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 16 bytes of an epoch as the only segment of an atomic write.
struct EpochSegment {
  std::array<uint8_t, kEpochFileSize> bytes;
  // The span points into this object, so it is valid only while the segment lives.
  std::vector<std::span<const uint8_t>> byte_segments() const { return {std::span<const uint8_t>(bytes)}; }
};

// Suspends the coroutine without blocking its thread.
boost::asio::awaitable<void> pause_1ms() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The entries are weak, so the map does not keep a PathLock alive; the store locks and anchors do.
// Expired entries are swept when a new one is added.
struct Registry {
  std::mutex mu;
  std::map<fs::path, std::weak_ptr<PathLock>> entries;
};

Registry& registry() {
  // Never destroyed: guards may still be dropped while statics go away.
  static Registry* r = platform::lifetime::keep_until_exit<Registry>();
  return *r;
}

// The OS lock, waiting or not; none in try mode when another holder has it.
boost::asio::awaitable<std::expected<std::optional<vorn_base::fs::lock::FSLock>, IoError>> take_flock(
    fs::path lock_path, bool try_mode) {
  if (try_mode) {
    auto attempt = vorn_base::fs::lock::try_acquire_exact_path(std::move(lock_path));
    auto r = co_await std::move(attempt);
    co_return r;
  }
  auto wait = vorn_base::fs::lock::acquire_exact_path(std::move(lock_path));
  auto r = co_await std::move(wait);
  if (!r) co_return std::unexpected(r.error());
  co_return std::optional<vorn_base::fs::lock::FSLock>(std::move(*r));
}

boost::asio::awaitable<std::expected<void, IoError>> write_epoch_file(const PathLock& path, Epoch epoch,
                                                                      std::shared_ptr<Flock> holder) {
  // With create_new a leftover temporary file makes the write fail with AlreadyExists, which
  // write_epoch_task handles. `holder` keeps the OS lock held for as long as the write needs it.
  vorn_io::file::OpenOptions options{.write = true, .create_new = true};
  auto write = IoDriver::global().write_file_segments_atomic(EpochSegment{encode_epoch(epoch)}, std::move(holder),
                                                             path.temp_path(), path.epoch_path(), options, false);
  auto r = co_await std::move(write);
  co_return r;
}

}  // namespace

// --- epochs ------------------------------------------------------------------------------

Epoch next_epoch(const EpochState& observed) {
  // An observed epoch (7, 4) becomes (7, 5). With no usable epoch the counter has nothing to
  // continue from, so a fresh random id makes a match with an epoch some store still remembers
  // very unlikely.
  if (observed.is_valid()) return Epoch{observed.epoch.id, observed.epoch.counter + 1};
  return Epoch{random_u64(), 1};
}

std::array<uint8_t, kEpochFileSize> encode_epoch(const Epoch& epoch) noexcept {
  std::array<uint8_t, kEpochFileSize> out{};
  store_le64(out.data(), epoch.id);
  store_le64(out.data() + 8, epoch.counter);
  return out;
}

// Never fails: only a file that does not exist counts as missing, and any other read error is
// reported as invalid. The file's full size is compared as well, so a longer file is not accepted
// for its first 16 bytes.
boost::asio::awaitable<EpochState> read_epoch(fs::path epoch_path) {
  auto read =
      IoDriver::global().read_head(std::move(epoch_path), vorn_io::file::OpenOptions::reading(), kEpochFileSize);
  auto r = co_await std::move(read);
  if (!r) co_return r.error().kind() == ErrorKind::NotFound ? EpochState::missing() : EpochState::invalid();
  if (r->size != kEpochFileSize || r->head.size() != kEpochFileSize) co_return EpochState::invalid();
  co_return EpochState::valid(Epoch{load_le64(r->head.data()), load_le64(r->head.data() + 8)});
}

// --- state -------------------------------------------------------------------------------

Flock::Flock(vorn_base::fs::lock::FSLock f, std::optional<StoreGuard> enc)
    : enclosing(std::move(enc)), file(std::move(f)) {}
Flock::~Flock() = default;

// The caller holds the path's `mu_`. Locked pointers are moved into `deferred` because one may
// turn out to be the last reference, and the object's destructor must not run under the mutex.
bool LockState::files_in_use(Deferred& deferred) const {
  for (const FilesEntry& entry : files) {
    // The load its in_use() begins with, which would answer false here.
    if (entry.busy_count && entry.busy_count->load() == 0) continue;
    auto f = entry.files.lock();
    if (!f) continue;
    const bool busy = f->in_use();
    deferred.files.push_back(std::move(f));
    if (busy) return true;
  }
  return false;
}

// Packs the state for covers(), which reads it without a lock: bit 63 is the claim and the rest is
// the generation. Generation 5 with a claim gives 0x8000000000000005. Without an open span nothing
// is published.
uint64_t LockState::published_word() const noexcept {
  if (!flock || spans == 0) return kUnpublished;
  return (generation & ~(uint64_t{1} << 63)) | (claimed ? uint64_t{1} << 63 : 0);
}

PathLock::PathLock(const fs::path& canonical_dir)
    : dir_(canonical_dir),
      epoch_path_(canonical_dir / "epoch"),
      temp_path_(canonical_dir / "epoch.new"),
      lock_path_(canonical_dir / "lock") {}

// The caller holds `mu_`. Done means only that no polling is needed: it is also the answer while
// holders remain or a store has unflushed data. NotNow means that files are still in use and
// nothing else will trigger another attempt.
PathLock::Release PathLock::release_unless_in_use(Deferred& deferred) {
  LockState& s = state_;
  Release answer = Release::Done;
  bool unflushed = false;
  if (s.holders == 0) {
    for (const auto& weak : s.watchers) {
      auto store = weak.lock();
      if (!store) continue;
      unflushed = store->has_unflushed();
      deferred.stores.push_back(std::move(store));
      // One store with unflushed data is enough to keep the lock, so the rest need not be asked.
      if (unflushed) break;
    }
  }
  if (s.holders > 0 || unflushed) {
    // The holders, or the store after its flush, will call again.
  } else if (!s.flock) {
    s.claimed = false;
  } else if (s.files_in_use(deferred)) {
    answer = Release::NotNow;
  } else {
    bool closed = true;
    for (const auto& weak : s.watchers) {
      auto store = weak.lock();
      if (!store) continue;
      // Asked only after no anchored file was found busy. If one store refuses, those before it
      // have already let go of their files, and the next attempt asks them again.
      closed = store->release_files();
      deferred.stores.push_back(std::move(store));
      if (!closed) break;
    }
    if (!closed) {
      answer = Release::NotNow;
    } else {
      // Destroying a Flock also drops its enclosing guard, which locks another PathLock's mutex.
      // Moving it to `deferred` puts that off until `mu_` is released.
      deferred.flock = std::move(s.flock);
      s.claimed = false;
      // Unlock now, before any later acquisition of this process can look
      // for the OS lock; an epoch write still holding the Flock unlocks it
      // when it ends.
      if (deferred.flock.use_count() == 1) deferred.flock->file.reset();
    }
  }
  publish();
  return answer;
}

// Returns true when the caller has to start the retry task, which it does after unlocking `mu_`.
// The pending flag keeps a second task from being started while one is polling.
bool PathLock::release_locked(Deferred& deferred) {
  if (release_unless_in_use(deferred) == Release::Done || state_.release_pending) return false;
  state_.release_pending = true;
  return true;
}

void PathLock::start_release_retry() {
  // The task owns a shared pointer, so the PathLock stays alive until the polling ends.
  auto body = release_retry(shared_from_this());
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
}

void PathLock::release_if_idle() {
  bool retry = false;
  {
    // Declared before the lock guard and so destroyed after it: whatever is collected here is
    // released with `mu_` already free. The other users of Deferred keep the same order.
    Deferred deferred;
    std::lock_guard lock(mu_);
    retry = release_locked(deferred);
  }
  if (retry) start_release_retry();
}

boost::asio::awaitable<void> PathLock::release_retry(std::shared_ptr<PathLock> self) {
  for (;;) {
    co_await pause_1ms();
    Deferred deferred;
    std::lock_guard lock(self->mu_);
    if (self->release_unless_in_use(deferred) == Release::Done) {
      // Cleared under the same lock as the Done answer, so a later release that finds files busy
      // sees the flag down and starts a new task.
      self->state_.release_pending = false;
      break;
    }
  }
}

// Polls, taking `mu_` only inside the inner block so that it is free during each pause.
boost::asio::awaitable<void> PathLock::await_files_idle() {
  for (;;) {
    bool busy = false;
    {
      Deferred deferred;
      std::lock_guard lock(mu_);
      busy = state_.files_in_use(deferred);
    }
    if (!busy) co_return;
    co_await pause_1ms();
  }
}

// --- guards --------------------------------------------------------------------------------

StoreGuard::StoreGuard(std::shared_ptr<StoreLock> lock, std::optional<MutexGuard> gate, bool keeps_gate)
    : gate_guard_(std::move(gate)), lock_(std::move(lock)), keeps_gate_(keeps_gate) {}

// The moved-from guard has a null `lock_`, which makes its destructor leave the holder count
// alone. A moved-from optional still counts as engaged, hence the explicit reset of the gate.
StoreGuard::StoreGuard(StoreGuard&& other) noexcept
    : gate_guard_(std::move(other.gate_guard_)),
      lock_(std::move(other.lock_)),
      keeps_gate_(std::exchange(other.keeps_gate_, false)),
      spanning_(std::exchange(other.spanning_, false)) {
  other.gate_guard_.reset();
}

StoreGuard& StoreGuard::operator=(StoreGuard&& other) noexcept {
  if (this != &other) {
    // Gives back this guard's own hold first; overwriting `lock_` directly would leave its holder
    // counted for good.
    reset();
    gate_guard_ = std::move(other.gate_guard_);
    other.gate_guard_.reset();
    lock_ = std::move(other.lock_);
    keeps_gate_ = std::exchange(other.keeps_gate_, false);
    spanning_ = std::exchange(other.spanning_, false);
  }
  return *this;
}

StoreGuard::~StoreGuard() { reset(); }

void StoreGuard::reset() noexcept {
  if (!lock_) {
    gate_guard_.reset();
    return;
  }
  // Taking the pointer out makes a second reset do nothing. The local copy keeps the path, and
  // with it the mutex, alive to the end of the function.
  std::shared_ptr<StoreLock> lock = std::move(lock_);
  PathLock& path = *lock->path_;
  bool retry = false;
  {
    Deferred deferred;
    std::lock_guard state_lock(path.mu_);
    saturating_dec(path.state_.holders);
    if (spanning_) saturating_dec(path.state_.spans);
    retry = path.release_locked(deferred);
  }
  // Started outside the block because the task takes `mu_` itself.
  if (retry) path.start_release_retry();
  // The gate goes last, so a stale store's next acquisition still finds it
  // unadopted and reloads.
  gate_guard_.reset();
  keeps_gate_ = false;
  spanning_ = false;
}

// Called once the store has reloaded; it does nothing for a guard that was current from the start.
// The store adopts the epoch before the gate opens, so a waiter on the same store can join without
// reloading. The guard remains a holder.
void StoreGuard::note_refreshed() {
  if (!lock_ || !keeps_gate_) return;
  std::optional<MutexGuard> gate = std::move(gate_guard_);
  gate_guard_.reset();
  keeps_gate_ = false;
  PathLock& path = *lock_->path_;
  {
    std::lock_guard state_lock(path.mu_);
    lock_->adopt(path.state_.epoch, path.state_);
  }
  gate.reset();
}

// Opens a span, which makes the tenure visible to covers(). A second call adds nothing, and reset
// takes the span back together with the holder.
StoreGuard StoreGuard::into_span() && {
  if (lock_ && !spanning_) {
    PathLock& path = *lock_->path_;
    std::lock_guard state_lock(path.mu_);
    saturating_inc(path.state_.spans);
    spanning_ = true;
    path.publish();
  }
  return std::move(*this);
}

// --- store locks -------------------------------------------------------------------------

StoreLock::StoreLock(std::shared_ptr<PathLock> path, bool validates_by_epoch, bool tracks_staleness)
    : path_(std::move(path)), validates_by_epoch_(validates_by_epoch), tracks_staleness_(tracks_staleness) {}

std::expected<std::shared_ptr<StoreLock>, IoError> StoreLock::create(const fs::path& path, bool validates_by_epoch) {
  std::error_code ec;
  // Different spellings of one directory, such as through a symlink, resolve to the same PathLock.
  // The directory must exist, or the call fails here.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_raw_os_error(ec.value()));

  std::shared_ptr<PathLock> entry;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    auto found = reg.entries.find(canonical);
    if (found != reg.entries.end()) entry = found->second.lock();
    if (!entry) {
      // Runs only when an entry has to be made, and also removes the dead one that this path may
      // have left.
      std::erase_if(reg.entries, [](const auto& item) { return item.second.expired(); });
      entry = std::make_shared<PathLock>(canonical);
      reg.entries[canonical] = entry;
    }
  }
  return std::make_shared<StoreLock>(std::move(entry), validates_by_epoch, true);
}

std::expected<std::shared_ptr<StoreLock>, IoError> StoreLock::new_within(const fs::path& path, bool validates_by_epoch,
                                                                         const std::shared_ptr<StoreLock>& enclosing) {
  auto lock = create(path, validates_by_epoch);
  if (!lock) return lock;
  PathLock& entry = *(*lock)->path_;
  std::lock_guard state_lock(entry.mu_);
  // The first enclosing lock given for a path stays. It gets a StoreLock of its own that tracks no
  // staleness, so holding the outer directory never keeps its gate for a reload and leaves the
  // caller's view untouched.
  if (!entry.enclosing_ && enclosing) {
    entry.enclosing_ = std::make_shared<StoreLock>(enclosing->path_, false, false);
  }
  return lock;
}

EpochState StoreLock::view() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

// A store that does not validate by epoch has to reload whenever it is asked. Otherwise only an
// exact match counts as fresh: a view of (7, 4) is stale against (7, 5), and a missing epoch
// matches only a missing one.
bool StoreLock::is_stale_against(const EpochState& observed) const {
  if (!tracks_staleness_) return false;
  if (!validates_by_epoch_) return true;
  std::lock_guard lock(view_mu_);
  switch (view_.kind) {
    case EpochKind::Unknown:
    case EpochKind::Invalid: return true;
    case EpochKind::Missing: return observed.kind != EpochKind::Missing;
    case EpochKind::Valid: return !(observed.is_valid() && observed.epoch == view_.epoch);
  }
  return true;
}

// The caller holds `mu_`. An equal generation answers at once; otherwise the epochs are compared,
// and a match is remembered so the next call takes the short way.
bool StoreLock::is_current(const LockState& state) {
  if (seen_generation_.load(std::memory_order_acquire) == state.generation) return true;
  if (is_stale_against(state.epoch)) return false;
  seen_generation_.store(state.generation, std::memory_order_release);
  return true;
}

// Called with `mu_` held, so `view_mu_` is always the inner of the two locks. Code that holds
// `view_mu_` must not go on to take `mu_`.
void StoreLock::adopt(const EpochState& epoch, const LockState& state) {
  {
    std::lock_guard lock(view_mu_);
    view_ = epoch;
  }
  seen_generation_.store(state.generation, std::memory_order_release);
}

// The caller holds `mu_`. Joining needs a running tenure, a claim if one is asked for, and data
// that is current. The guard's destructor takes `mu_`, so the result must not be dropped before
// the mutex is released.
std::optional<StoreGuard> StoreLock::join_locked(bool claim) {
  LockState& s = path_->state_;
  if (!s.flock || (claim && !s.claimed) || !is_current(s)) return std::nullopt;
  saturating_inc(s.holders);
  return StoreGuard(shared_from_this(), std::nullopt, false);
}

std::optional<StoreGuard> StoreLock::try_join(bool claim) {
  std::lock_guard lock(path_->mu_);
  return join_locked(claim);
}

// Answers without a lock from the published word. The generation must be the one this store last
// saw, so a store that still has to reload is not covered, and neither is a claim in an unclaimed
// tenure.
bool StoreLock::covers(bool claim) const noexcept {
  const uint64_t word = path_->published_.load(std::memory_order_acquire);
  if (word == LockState::kUnpublished) return false;
  if ((word & ~(uint64_t{1} << 63)) != seen_generation_.load(std::memory_order_acquire)) return false;
  return !claim || (word >> 63) != 0;
}

LockAnchor StoreLock::anchor(std::weak_ptr<FilesInUse> files) {
  std::shared_ptr<const std::atomic<uint64_t>> busy_count;
  // Fetched before `mu_` is taken, and the temporary strong reference ends here too, so a last
  // release cannot run a destructor under the mutex.
  if (auto live = files.lock()) busy_count = live->busy_count();
  std::lock_guard lock(path_->mu_);
  auto& list = path_->state_.files;
  std::erase_if(list, [](const FilesEntry& e) { return e.files.expired(); });
  list.push_back(FilesEntry{std::move(files), std::move(busy_count)});
  return path_;
}

void StoreLock::watch(std::weak_ptr<LockedStore> store) {
  std::lock_guard lock(path_->mu_);
  auto& list = path_->state_.watchers;
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  for (const auto& w : list) {
    // Neither pointer ordered before the other means they share an owner, so the store is already
    // in the list. This needs no strong reference to either.
    if (!w.owner_before(store) && !store.owner_before(w)) return;
  }
  list.push_back(std::move(store));
}

void StoreLock::release_if_clean() { path_->release_if_idle(); }

boost::asio::awaitable<StoreLock::Result> StoreLock::acquire(bool claim) {
  // The coroutine receives a shared pointer, so the store lock lives on even if its owner drops it
  // while the acquisition waits.
  return acquire_owned(shared_from_this(), claim);
}

boost::asio::awaitable<StoreLock::TryResult> StoreLock::try_acquire(bool claim) {
  return acquire_impl(shared_from_this(), claim, true);
}

boost::asio::awaitable<StoreLock::Result> StoreLock::acquire_owned(std::shared_ptr<StoreLock> self, bool claim) {
  auto inner = acquire_impl(std::move(self), claim, false);
  auto r = co_await std::move(inner);
  if (!r) co_return std::unexpected(r.error());
  // Dereferenced without a check because an empty result arises only in try mode.
  co_return std::move(**r);
}

boost::asio::awaitable<StoreLock::TryResult> StoreLock::acquire_impl(std::shared_ptr<StoreLock> self, bool claim,
                                                                     bool try_mode) {
  // The short way: joining a tenure that fits needs neither the gate nor any file access.
  if (auto joined = self->try_join(claim)) co_return TryResult(std::move(joined));
  std::optional<MutexGuard> gate;
  if (try_mode) {
    // In try mode a taken gate means giving up, for instance while another store is reloading
    // under it.
    gate = self->path_->gate_.try_lock();
    if (!gate) co_return TryResult(std::nullopt);
  } else {
    auto wait = self->path_->gate_.lock();
    MutexGuard got = co_await std::move(wait);
    gate.emplace(std::move(got));
  }
  auto slow = acquire_at_gate(std::move(self), claim, std::move(*gate), try_mode);
  auto r = co_await std::move(slow);
  co_return r;
}

boost::asio::awaitable<StoreLock::TryResult> StoreLock::acquire_at_gate(std::shared_ptr<StoreLock> self, bool claim,
                                                                        MutexGuard gate, bool try_mode) {
  PathLock& path = *self->path_;
  // Another acquirer may have begun a tenure while this one waited.
  if (auto joined = self->try_join(claim)) {
    gate.unlock();
    co_return TryResult(std::move(joined));
  }

  // --- this process holds the OS lock already -------------------------------------------
  std::shared_ptr<Flock> held;
  bool current = false;
  bool must_advance = false;
  EpochState copied;
  {
    std::lock_guard lock(path.mu_);
    if (path.state_.flock) {
      held = path.state_.flock;
      current = self->is_current(path.state_);
      must_advance = claim && !path.state_.claimed;
      // Counted in the same locked section that found the tenure, so it cannot end during the
      // waits below.
      saturating_inc(path.state_.holders);
      copied = path.state_.epoch;
    }
  }
  if (held) {
    // Counted above; dropping it on a failure takes the count back.
    StoreGuard guard(self, std::nullopt, false);
    // A store that has to reload gets its guard only after the anchored files were seen idle.
    if (!current) {
      auto idle = path.await_files_idle();
      co_await std::move(idle);
    }
    if (must_advance) {
      // The gate travels through the write and comes back on success. A store that is not current
      // passes stale as true, so it does not adopt an epoch whose data it has not loaded.
      auto write = advance(self, copied, held, std::move(gate), !current);
      auto written = co_await std::move(write);
      if (!written) co_return std::unexpected(written.error());
      gate = std::move(*written);
    }
    // Drops the extra reference, because the release unlocks at once only when the state's
    // reference is the last one.
    held.reset();
    if (!current) {
      guard.gate_guard_.emplace(std::move(gate));
      // The gate stays with the guard until note_refreshed or the guard's end, which holds back
      // other acquisitions that cannot simply join.
      guard.keeps_gate_ = true;
    } else {
      gate.unlock();
    }
    co_return TryResult(std::move(guard));
  }

  // --- a new tenure ----------------------------------------------------------------------
  std::shared_ptr<StoreLock> enclosing;
  {
    std::lock_guard lock(path.mu_);
    enclosing = path.enclosing_;
  }
  // The outer directory is locked before this one, and its guard moves into the Flock, so it is
  // held for the whole tenure.
  std::optional<StoreGuard> enclosing_guard;
  if (enclosing) {
    if (try_mode) {
      auto attempt = enclosing->try_acquire(false);
      auto r = co_await std::move(attempt);
      if (!r) co_return std::unexpected(r.error());
      if (!*r) co_return TryResult(std::nullopt);
      enclosing_guard.emplace(std::move(**r));
    } else {
      auto wait = enclosing->acquire(false);
      auto r = co_await std::move(wait);
      if (!r) co_return std::unexpected(r.error());
      enclosing_guard.emplace(std::move(*r));
    }
  }

  bool is_new = false;
  auto first = take_flock(path.lock_path(), try_mode);
  auto taken = co_await std::move(first);
  // The lock file's directory does not exist yet: create it and try once more.
  if (!taken && taken.error().kind() == ErrorKind::NotFound) {
    auto mkdir = IoDriver::global().create_dir_all(path.lock_path().parent_path());
    auto made = co_await std::move(mkdir);
    if (!made) co_return std::unexpected(made.error());
    is_new = true;
    auto second = take_flock(path.lock_path(), try_mode);
    taken = co_await std::move(second);
  }
  if (!taken) co_return std::unexpected(taken.error());
  if (!*taken) co_return TryResult(std::nullopt);
  auto flock = std::make_shared<Flock>(std::move(**taken), std::move(enclosing_guard));

  auto read = read_epoch(path.epoch_path());
  EpochState observed = co_await std::move(read);
  // Whatever a store has loaded cannot come from a directory created just now, so the epoch is not
  // consulted in that case.
  const bool stale = is_new ? self->tracks_staleness_ : self->is_stale_against(observed);
  // A new directory gets its first epoch even when no claim was asked for.
  const bool advancing = claim || is_new;
  if (advancing) {
    // Runs before the tenure is recorded in the state. If it fails, the local Flock goes away with
    // the coroutine and the OS lock with it, leaving no tenure behind.
    auto write = advance(self, observed, flock, std::move(gate), stale);
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(written.error());
    gate = std::move(*written);
  }
  {
    std::lock_guard lock(path.mu_);
    path.state_.flock = flock;
    path.state_.claimed = advancing;
    // When advancing, write_epoch_task has already set the epoch and the generation. Otherwise the
    // bump here makes store objects that saw an earlier tenure compare epochs again.
    if (!advancing) {
      path.state_.epoch = observed;
      path.state_.bump_generation();
      if (!stale) self->adopt(observed, path.state_);
    }
    saturating_inc(path.state_.holders);
    path.publish();
  }
  flock.reset();
  // The holder was counted above, so constructing the guard only takes over that count.
  if (stale) co_return TryResult(StoreGuard(self, std::move(gate), true));
  gate.unlock();
  co_return TryResult(StoreGuard(self, std::nullopt, false));
}

boost::asio::awaitable<std::expected<MutexGuard, IoError>> StoreLock::advance(std::shared_ptr<StoreLock> self,
                                                                              EpochState from,
                                                                              std::shared_ptr<Flock> flock,
                                                                              MutexGuard gate, bool stale) {
  // The write runs as a task of its own that owns the Flock and the gate, so both stay held until
  // it ends, even if the caller no longer waits for it.
  const Epoch next = next_epoch(from);
  auto body = write_epoch_task(std::move(self), next, std::move(flock), std::move(gate), stale);
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  auto handle = vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
  auto join = handle.join();
  auto joined = co_await std::move(join);
  if (!joined) {
    co_return std::unexpected(IoError::other(joined.error().is_cancelled()
                                                 ? std::string("epoch write task was cancelled")
                                                 : "epoch write task failed: " + joined.error().message));
  }
  co_return std::move(*joined);
}

boost::asio::awaitable<std::expected<MutexGuard, IoError>> StoreLock::write_epoch_task(std::shared_ptr<StoreLock> self,
                                                                                       Epoch epoch,
                                                                                       std::shared_ptr<Flock> flock,
                                                                                       MutexGuard gate, bool stale) {
  PathLock& path = *self->path_;
  auto first = write_epoch_file(path, epoch, flock);
  auto written = co_await std::move(first);
  if (!written && written.error().kind() == ErrorKind::AlreadyExists) {
    // Left behind by a write that did not finish.
    auto remove = IoDriver::global().remove_file(path.temp_path());
    auto removed = co_await std::move(remove);
    if (!removed) co_return std::unexpected(removed.error());
    auto second = write_epoch_file(path, epoch, flock);
    written = co_await std::move(second);
  }
  if (!written) co_return std::unexpected(written.error());
  {
    // The state changes only after the file is written, so memory never runs ahead of the epoch on
    // disk.
    std::lock_guard lock(path.mu_);
    path.state_.epoch = EpochState::valid(epoch);
    // Without a recorded Flock this is the start of a tenure, and acquire_at_gate sets the claim
    // itself when it records one.
    if (path.state_.flock) path.state_.claimed = true;
    path.state_.bump_generation();
    if (!stale) self->adopt(path.state_.epoch, path.state_);
    path.publish();
  }
  co_return std::move(gate);
}

// Needs a guard that still holds the gate, that is, one whose store has not been refreshed; any
// other guard gets an error. The gate is lent to the write and put back on success.
boost::asio::awaitable<std::expected<void, IoError>> StoreLock::advance_held(StoreGuard& guard) {
  std::shared_ptr<StoreLock> self = guard.lock_;
  PathLock& path = *self->path_;
  std::shared_ptr<Flock> flock;
  EpochState from;
  {
    std::lock_guard lock(path.mu_);
    flock = path.state_.flock;
    from = path.state_.epoch;
  }
  if (!flock || !guard.gate_guard_) co_return std::unexpected(IoError::other("the directory's lock is not held"));
  MutexGuard gate = std::move(*guard.gate_guard_);
  guard.gate_guard_.reset();
  // Written as stale: the new epoch is adopted by no store object, this
  // one's included.
  auto write = advance(self, from, std::move(flock), std::move(gate), /*stale=*/true);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(written.error());
  guard.gate_guard_.emplace(std::move(*written));
  co_return std::expected<void, IoError>();
}

// --- changes made by hand ------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, IoError>> change_outside_stores(fs::path dir, std::function<void()> change) {
  auto made = StoreLock::create(dir, true);
  if (!made) co_return std::unexpected(made.error());
  // A lock of its own, which has never loaded anything: its guard always
  // keeps the gate, so no store object of this process that must reload
  // can begin to read the directory until the change is done. Taken without
  // a claim, as a claim within a tenure this process already claimed
  // advances nothing, and the store objects current in that tenure would
  // stay so; the epoch is advanced below in either case.
  auto acquiring = (*made)->acquire(false);
  auto guard = co_await std::move(acquiring);
  if (!guard) co_return std::unexpected(guard.error());
  // The epoch is advanced before the files are touched, so a change that fails halfway still
  // leaves stores that validate by epoch with an outdated view.
  auto advancing = StoreLock::advance_held(*guard);
  auto advanced = co_await std::move(advancing);
  if (!advanced) co_return std::unexpected(advanced.error());
  // Runs on a blocking thread, so the change may do ordinary file calls. `guard` lives in this
  // coroutine's frame, which keeps the OS lock and the gate held until the join returns.
  auto job = vorn_base::runtime::runtime().spawn_blocking(vorn_base::runtime::spawned_blocking_task(std::move(change)));
  auto joining = job.join();
  auto joined = co_await std::move(joining);
  if (!joined)
    co_return std::unexpected(IoError::other(
        joined.error().is_cancelled() ? std::string("the change of the store's files was cancelled")
                                      : "the change of the store's files failed: " + joined.error().message));
  co_return std::expected<void, IoError>();
}

}  // namespace vorn_storage::local::store_lock
