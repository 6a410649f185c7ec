// Background fragment stores of one command. A write hands its stores to
// tracked tasks and returns; the command later waits for all of them in
// `await_all` and receives the first error any of them met. The tracker and
// the command's write counters travel down every write in a `WriteContext`.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write_stats.h"

namespace vorn_storage::write_tracker {

using error::StorageError;
using store_access::SharedStore;
using store_access::StoreClaim;
using vorn_base::types::Fragment;
using write_stats::FragmentWriteStats;

class SharedState {
 public:
  // Keeps the error when none is kept yet; the first to arrive wins.
  void record_error(StorageError error);
  std::optional<StorageError> take_error();

  size_t pending() const noexcept { return pending_.load(); }

 private:
  friend class WriteTracker;
  friend class DecGuard;

  platform::async::Notify notify_;
  std::mutex claim_lock_;
  bool claimed_ = false;
  StoreClaim store_guard_;
  std::atomic<size_t> pending_{0};
  std::mutex error_lock_;
  std::optional<StorageError> first_error_;
};

// Counts one tracked task for as long as it exists.
class DecGuard {
 public:
  explicit DecGuard(std::shared_ptr<SharedState> state) noexcept : state_(std::move(state)) {}
  DecGuard(DecGuard&& other) noexcept : state_(std::move(other.state_)) {}
  DecGuard(const DecGuard&) = delete;
  DecGuard& operator=(const DecGuard&) = delete;
  ~DecGuard();

  SharedState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<SharedState> state_;
};

class WriteTracker {
 public:
  // Called once per successful store request with the header (marked with
  // where the fragment is held) and whether the fragment existed already.
  using Observer = std::function<void(const Fragment&, bool)>;

  WriteTracker() : shared_(std::make_shared<SharedState>()) {}
  static std::shared_ptr<WriteTracker> make() { return std::make_shared<WriteTracker>(); }

  void set_observer(std::shared_ptr<const Observer> observer) { observer_ = std::move(observer); }
  const std::shared_ptr<const Observer>& observer() const noexcept { return observer_; }
  const std::shared_ptr<SharedState>& shared() const noexcept { return shared_; }

  // Starts the work as a detached task that the tracker counts; an error it
  // ends with is recorded, a value is dropped.
  template <class T>
  void spawn(boost::asio::awaitable<std::expected<T, StorageError>> work) {
    DecGuard guard(count_one());
    launch(tracked(std::move(guard), std::move(work)));
  }

  // Claims the store for the life of the tracked tasks; only the first call
  // asks the store. A refused claim is kept as none and not asked again.
  boost::asio::awaitable<void> claim(SharedStore store);

  // Waits until no tracked task exists and gives the first recorded error.
  // Fails at once when another holder of the tracker is alive.
  static boost::asio::awaitable<std::expected<void, StorageError>> await_all(std::shared_ptr<WriteTracker> tracker);

 private:
  std::shared_ptr<SharedState> count_one();
  static void launch(boost::asio::awaitable<void> body);

  template <class T>
  static boost::asio::awaitable<void> tracked(DecGuard guard,
                                              boost::asio::awaitable<std::expected<T, StorageError>> work) {
    auto outcome = co_await std::move(work);
    if (!outcome) guard.state().record_error(std::move(outcome).error());
  }

  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<const Observer> observer_;
};

// What every content write passes down to each fragment store.
struct WriteContext {
  std::shared_ptr<WriteTracker> tracker;
  std::shared_ptr<FragmentWriteStats> stats;
};

}  // namespace vorn_storage::write_tracker
