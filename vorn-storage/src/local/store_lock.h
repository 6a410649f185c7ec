// The lock of a local store directory, across processes and across the
// store objects of one process.
//
// Across processes it is an exclusive advisory lock on the file "lock" in
// the directory. Beside it, "epoch" holds 16 bytes (u64 identifier, u64
// counter, little-endian) that a writer advances once per tenure of the OS
// lock; a store object whose in-memory state was built against another
// epoch is stale and must reload before it uses the directory.
//
// Inside one process all store objects of a directory share one `PathLock`
// and with it one OS lock; each store object has its own `StoreLock` with its
// own view of the epoch. The OS lock is kept while any `StoreGuard` lives and
// is given up as soon as the directory is idle and every store is flushed:
//
//   auto lock = StoreLock::create(root, true).value();
//   auto guard = co_await lock->acquire(/*claim=*/true);
//   if (guard && guard->keeps_gate()) {
//     reload();                  // someone else wrote the directory
//     guard->note_refreshed();
//   }
//
// A file of the directory written by hand, outside every store object (a
// damaged record written again), goes through change_outside_stores, which
// makes every store object of the directory reload as a writer's tenure does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/fs/lock.h"
#include "vorn-base/src/io_error.h"

namespace vorn_storage::local::store_lock {

using vorn_base::io_error::IoError;

class PathLock;
class StoreLock;
class StoreGuard;

// --- epochs ------------------------------------------------------------------------------

struct Epoch {
  uint64_t id = 0;
  uint64_t counter = 0;
  bool operator==(const Epoch&) const = default;
};

enum class EpochKind : uint8_t {
  Unknown,  // a view that was never confirmed
  Missing,  // "epoch" does not exist
  Invalid,  // "epoch" unreadable for another reason, or not exactly 16 bytes
  Valid,
};

struct EpochState {
  EpochKind kind = EpochKind::Unknown;
  Epoch epoch;  // meaningful only when Valid

  static EpochState unknown() noexcept { return {}; }
  static EpochState missing() noexcept { return {EpochKind::Missing, {}}; }
  static EpochState invalid() noexcept { return {EpochKind::Invalid, {}}; }
  static EpochState valid(Epoch e) noexcept { return {EpochKind::Valid, e}; }
  bool is_valid() const noexcept { return kind == EpochKind::Valid; }
  bool operator==(const EpochState&) const = default;
};

inline constexpr size_t kEpochFileSize = 16;

// The epoch to write after `observed`: the same identifier with the next
// counter, or a fresh random identifier with counter 1.
Epoch next_epoch(const EpochState& observed);
// The 16 bytes of "epoch".
std::array<uint8_t, kEpochFileSize> encode_epoch(const Epoch& epoch) noexcept;
// "epoch" as found: a missing file is Missing, any other failure or a size
// other than 16 bytes Invalid. Never fails.
boost::asio::awaitable<EpochState> read_epoch(std::filesystem::path epoch_path);

// --- registrations -------------------------------------------------------------------------

// A store that keeps the directory locked while it has unflushed changes and
// closes its files when the lock is given up. Both calls are made under the
// directory's state mutex: they must neither wait nor call back into the lock.
class LockedStore {
 public:
  virtual ~LockedStore() = default;
  virtual bool has_unflushed() const = 0;
  // Closes the store's open files unless some are in use; false when
  // something was in use (nothing is forced).
  virtual bool release_files() = 0;
};

// A file structure whose operations hold it while they run.
class FilesInUse {
 public:
  FilesInUse() = default;
  virtual ~FilesInUse() = default;
  virtual bool in_use() const = 0;
  // When present: a count that in_use() reads first and answers false on
  // while it is 0. The release check asks every registered structure at each
  // tenure's end and most are idle; the count lives in a block of its own
  // that the registration shares, so an idle structure is answered without
  // taking a reference to it.
  const std::shared_ptr<const std::atomic<uint64_t>>& busy_count() const noexcept { return busy_count_; }

 protected:
  explicit FilesInUse(std::shared_ptr<const std::atomic<uint64_t>> busy_count) noexcept
      : busy_count_(std::move(busy_count)) {}

 private:
  std::shared_ptr<const std::atomic<uint64_t>> busy_count_;
};

// A registered file structure, with its busy count when it has one.
struct FilesEntry {
  std::weak_ptr<FilesInUse> files;
  std::shared_ptr<const std::atomic<uint64_t>> busy_count;
};

// Kept by a file structure while its writes may run, so the directory's lock
// entry outlives them.
using LockAnchor = std::shared_ptr<PathLock>;

// --- guards --------------------------------------------------------------------------------

// A held claim on the directory's lock. Dropping it may end the tenure.
class StoreGuard {
 public:
  StoreGuard(StoreGuard&& other) noexcept;
  StoreGuard& operator=(StoreGuard&& other) noexcept;
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;
  ~StoreGuard();

  // The store must reload its in-memory state, then call note_refreshed.
  // Until then every acquisition in the process that cannot join waits.
  bool keeps_gate() const noexcept { return keeps_gate_; }
  bool spanning() const noexcept { return spanning_; }
  const std::shared_ptr<StoreLock>& lock() const noexcept { return lock_; }

  // The store has reloaded: adopt the directory's epoch and let the gate go.
  void note_refreshed();
  // For holds that last a whole command or an opened store.
  StoreGuard into_span() &&;

 private:
  friend class StoreLock;
  StoreGuard(std::shared_ptr<StoreLock> lock, std::optional<platform::async::MutexGuard> gate, bool keeps_gate);
  void reset() noexcept;

  std::optional<platform::async::MutexGuard> gate_guard_;
  std::shared_ptr<StoreLock> lock_;
  bool keeps_gate_ = false;
  bool spanning_ = false;
};

// Several stores held together for one command; dropping the last reference
// drops every guard.
struct StoreHoldList {
  std::vector<StoreGuard> guards;
};
using StoreHold = std::shared_ptr<StoreHoldList>;

// A guard taken while a store opens, released like one.
class Claim {
 public:
  explicit Claim(StoreGuard guard) noexcept : guard_(std::move(guard)) {}
  StoreGuard& guard() noexcept { return guard_; }
  StoreGuard into_guard() && noexcept { return std::move(guard_); }

 private:
  StoreGuard guard_;
};

// --- the per-directory entry ---------------------------------------------------------------

// The OS lock of one tenure: the open "lock" file and, for a directory
// inside another locked one, the guard on the enclosing directory. The file
// is closed (releasing the OS lock) before the enclosing guard goes.
struct Flock {
  std::optional<StoreGuard> enclosing;  // destroyed after `file`
  std::optional<vorn_base::fs::lock::FSLock> file;

  Flock(vorn_base::fs::lock::FSLock f, std::optional<StoreGuard> enc);
  ~Flock();
};

// What a release check took out of the state or kept alive while it looked:
// dropped only after the state mutex is released, because the last
// reference to a store or a Flock may take other locks when it goes.
struct Deferred {
  std::shared_ptr<Flock> flock;
  std::vector<std::shared_ptr<LockedStore>> stores;
  std::vector<std::shared_ptr<FilesInUse>> files;
};

struct LockState {
  static constexpr uint64_t kGenerationLimit = (uint64_t{1} << 63) - 2;  // wraps to 0 after this
  static constexpr uint64_t kUnpublished = ~uint64_t{0};

  EpochState epoch = EpochState::missing();
  uint64_t generation = 0;
  std::shared_ptr<Flock> flock;
  uint64_t holders = 0;
  uint64_t spans = 0;
  bool claimed = false;
  bool release_pending = false;
  std::vector<std::weak_ptr<LockedStore>> watchers;
  std::vector<FilesEntry> files;

  void bump_generation() noexcept { generation = generation >= kGenerationLimit ? 0 : generation + 1; }
  // True if any live file structure reports itself in use.
  bool files_in_use(Deferred& deferred) const;
  uint64_t published_word() const noexcept;
};

class PathLock : public std::enable_shared_from_this<PathLock> {
 public:
  explicit PathLock(const std::filesystem::path& canonical_dir);

  const std::filesystem::path& directory() const noexcept { return dir_; }
  const std::filesystem::path& epoch_path() const noexcept { return epoch_path_; }
  const std::filesystem::path& temp_path() const noexcept { return temp_path_; }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }

  // Runs the release check under the state mutex; when it cannot release
  // yet, a task retries every millisecond until it can (one per directory).
  void release_if_idle();
  // Waits until no registered file structure is in use, checking every
  // millisecond.
  boost::asio::awaitable<void> await_files_idle();

 private:
  friend class StoreLock;
  friend class StoreGuard;
  enum class Release { Done, NotNow };

  // The release check, under `mu_`.
  Release release_unless_in_use(Deferred& deferred);
  // The release check, under `mu_`; true when the caller must start the
  // retry task (after unlocking).
  bool release_locked(Deferred& deferred);
  void start_release_retry();
  void publish() noexcept { published_.store(state_.published_word(), std::memory_order_release); }
  static boost::asio::awaitable<void> release_retry(std::shared_ptr<PathLock> self);

  std::filesystem::path dir_, epoch_path_, temp_path_, lock_path_;
  platform::async::Mutex gate_;
  std::mutex mu_;
  LockState state_;
  std::shared_ptr<StoreLock> enclosing_;  // set at most once, under mu_
  std::atomic<uint64_t> published_{LockState::kUnpublished};
};

// --- the lock of one store object ----------------------------------------------------------

class StoreLock : public std::enable_shared_from_this<StoreLock> {
 public:
  using Result = std::expected<StoreGuard, IoError>;
  using TryResult = std::expected<std::optional<StoreGuard>, IoError>;

  // The lock of an existing directory (canonicalised), sharing the process's
  // entry for it. `validates_by_epoch` false makes every new tenure count as
  // a change. Fails with the error of canonicalisation.
  [[nodiscard]] static std::expected<std::shared_ptr<StoreLock>, IoError> create(const std::filesystem::path& path,
                                                                                 bool validates_by_epoch);
  // As create; the directory's OS lock is then only ever held while the
  // enclosing store's lock is held too (the first setting for a directory
  // stays).
  [[nodiscard]] static std::expected<std::shared_ptr<StoreLock>, IoError> new_within(
      const std::filesystem::path& path, bool validates_by_epoch, const std::shared_ptr<StoreLock>& enclosing);

  // Waits until the lock is held for this store. `claim` asks for a write
  // claim: the epoch is advanced once per tenure.
  boost::asio::awaitable<Result> acquire(bool claim);
  // As acquire, but none at once when the gate, the enclosing lock or another
  // process's lock is busy.
  boost::asio::awaitable<TryResult> try_acquire(bool claim);
  // Joins a tenure this process holds, without waiting or I/O.
  std::optional<StoreGuard> try_join(bool claim);
  // A live span already covers this store (a hint: reads without locking).
  bool covers(bool claim) const noexcept;

  // Registers a file structure; the answer is the anchor it keeps.
  LockAnchor anchor(std::weak_ptr<FilesInUse> files);
  // Registers a store (once per store object).
  void watch(std::weak_ptr<LockedStore> store);
  // Ends the tenure if nothing holds or needs it any more.
  void release_if_clean();

  const std::shared_ptr<PathLock>& path_lock() const noexcept { return path_; }
  bool validates_by_epoch() const noexcept { return validates_by_epoch_; }
  // The epoch this store's state was built from.
  EpochState view() const;

  StoreLock(std::shared_ptr<PathLock> path, bool validates_by_epoch, bool tracks_staleness);

 private:
  friend class StoreGuard;
  friend class PathLock;
  friend boost::asio::awaitable<std::expected<void, IoError>> change_outside_stores(std::filesystem::path,
                                                                                    std::function<void()>);

  // Advances the epoch within the tenure `guard` holds, which keeps the gate
  // and keeps it through the write.
  static boost::asio::awaitable<std::expected<void, IoError>> advance_held(StoreGuard& guard);
  static boost::asio::awaitable<Result> acquire_owned(std::shared_ptr<StoreLock> self, bool claim);
  static boost::asio::awaitable<TryResult> acquire_impl(std::shared_ptr<StoreLock> self, bool claim, bool try_mode);
  static boost::asio::awaitable<TryResult> acquire_at_gate(std::shared_ptr<StoreLock> self, bool claim,
                                                           platform::async::MutexGuard gate, bool try_mode);
  // Writes next_epoch(from) as a separate task, which completes even when
  // the caller stops waiting; the gate guard comes back on success.
  static boost::asio::awaitable<std::expected<platform::async::MutexGuard, IoError>> advance(
      std::shared_ptr<StoreLock> self, EpochState from, std::shared_ptr<Flock> flock, platform::async::MutexGuard gate,
      bool stale);
  static boost::asio::awaitable<std::expected<platform::async::MutexGuard, IoError>> write_epoch_task(
      std::shared_ptr<StoreLock> self, Epoch epoch, std::shared_ptr<Flock> flock, platform::async::MutexGuard gate,
      bool stale);

  // Under the state mutex.
  bool is_current(const LockState& state);
  bool is_stale_against(const EpochState& observed) const;
  void adopt(const EpochState& epoch, const LockState& state);
  std::optional<StoreGuard> join_locked(bool claim);

  std::shared_ptr<PathLock> path_;
  bool validates_by_epoch_;
  bool tracks_staleness_;
  mutable std::mutex view_mu_;
  EpochState view_;
  std::atomic<uint64_t> seen_generation_{~uint64_t{0}};
};

// --- changes made by hand ------------------------------------------------------------------

// Runs `change`, a change of the directory's files made outside every store
// object (a damaged record written again by hand), on the blocking pool
// while this process holds the directory's OS lock and no registered file
// structure of it is in use. The epoch is advanced first, within the tenure
// this process may already hold: every store object of the directory, in
// this process or another, then reloads before it next uses the directory,
// rather than go on with what it read before the change; the other store
// objects of this process that must reload wait until `change` has run.
// Store objects holding a guard right now keep it: the caller waits for its
// own commands first. Fails, with `change` not run, when the directory
// cannot be locked or the epoch not written.
boost::asio::awaitable<std::expected<void, IoError>> change_outside_stores(std::filesystem::path dir,
                                                                           std::function<void()> change);

// --- failed opens --------------------------------------------------------------------------

// The failure of a store's open, carrying the claim the open took.
template <class E>
struct OpeningFailure {
  E error;
  std::optional<Claim> claim;
};

// Yields the opening's result; on failure the claim it carries is dropped
// before the error is returned, so a store that fails to open leaves the
// directory's lock to be released.
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> releasing_opening_claim(
    boost::asio::awaitable<std::expected<T, OpeningFailure<E>>> opening) {
  auto result = co_await std::move(opening);
  if (result) co_return std::move(*result);
  E error = std::move(result.error().error);
  result.error().claim.reset();
  co_return std::unexpected(std::move(error));
}

}  // namespace vorn_storage::local::store_lock
