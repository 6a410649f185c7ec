/*
 * Counts background store tasks, keeps their first error and lets a command wait until none is
 * left. Each task holds a `DecGuard` on the shared state, which therefore outlives the tracker if
 * need be.
 */
#include "vorn-storage/src/write_tracker.h"

#include "platform/async/runtime.h"

namespace vorn_storage::write_tracker {

void SharedState::record_error(StorageError error) {
  std::lock_guard lock(error_lock_);
  if (!first_error_) first_error_.emplace(std::move(error));
}

std::optional<StorageError> SharedState::take_error() {
  std::lock_guard lock(error_lock_);
  std::optional<StorageError> out = std::move(first_error_);
  first_error_.reset();
  return out;
}

DecGuard::~DecGuard() {
  // A moved-from guard has no state, so a guard passed into a task lowers the count only once.
  if (!state_) return;
  if (state_->pending_.fetch_sub(1) == 1) state_->notify_.notify_one();
}

std::shared_ptr<SharedState> WriteTracker::count_one() {
  // Raised before the task is launched, so a task that has not started yet is already waited for.
  shared_->pending_.fetch_add(1);
  return shared_;
}

void WriteTracker::launch(boost::asio::awaitable<void> body) {
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  // Nobody awaits the task itself: its outcome goes to the shared state.
  vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
}

boost::asio::awaitable<void> WriteTracker::claim(SharedStore store) {
  {
    // The lock is released before the await, so the flag must be checked again afterwards.
    std::lock_guard lock(shared_->claim_lock_);
    if (shared_->claimed_) co_return;
  }
  auto op = store->claim_for_task();
  StoreClaim got = co_await std::move(op);
  std::lock_guard lock(shared_->claim_lock_);
  // Another store of the tracker may have claimed meanwhile; ours is dropped.
  if (shared_->claimed_) co_return;
  shared_->claimed_ = true;
  shared_->store_guard_ = std::move(got);
}

boost::asio::awaitable<std::expected<void, StorageError>> WriteTracker::await_all(
    std::shared_ptr<WriteTracker> tracker) {
  if (tracker.use_count() != 1) {
    tracker.reset();
    co_return std::unexpected(
        StorageError::internal("WriteTracker::await_all called while another Arc handle is live"));
  }
  std::shared_ptr<SharedState> shared = tracker->shared_;
  for (;;) {
    // Registered before the count is read, so that a task ending in between still wakes the wait.
    auto notified = shared->notify_.notified();
    if (shared->pending_.load() == 0) break;
    co_await notified.wait();
  }
  // A task records its error before its guard is destroyed, so a count of zero means the error is
  // already here.
  std::optional<StorageError> error = shared->take_error();
  tracker.reset();
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::expected<void, StorageError>{};
}

}  // namespace vorn_storage::write_tracker
