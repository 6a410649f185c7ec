/*
 * Grants an exclusive lock to coroutines in arrival order without blocking a thread while they
 * wait. A free lock is taken at once; otherwise the caller is queued as a waiter, and each release
 * hands ownership to the front of the queue. The mutex guards the locked flag and the queue
 * together, and a waiter is completed by whoever removes it from the queue, either a release or a
 * cancellation.
 */
#include "src/core/blender/connection_lock.h"

#include <algorithm>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app_lib::core::blender {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code, LockCore::Ownership)>;

struct LockCore::Waiter {
  Handler handler;
  asio::any_io_executor executor;
};

namespace {

// Completes a waiter outside our mutex, on the waiter's own executor.
void complete(Handler handler, const asio::any_io_executor& executor, boost::system::error_code ec,
              LockCore::Ownership own) {
  // The slot is cleared first so that a later cancellation signal no longer reaches a waiter
  // already completed. Posting keeps the resumed coroutine from running inside unlock() or inside
  // the cancellation signal.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  asio::post(executor, [h = std::move(handler), ec, o = std::move(own)]() mutable { std::move(h)(ec, std::move(o)); });
}

}  // namespace

asio::awaitable<LockCore::Ownership> LockCore::acquire() {
  if (auto own = try_acquire()) co_return std::move(*own);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(boost::system::error_code, Ownership)>(
      [this, executor](auto handler) {
        auto waiter = std::make_shared<Waiter>();
        waiter->executor = asio::get_associated_executor(handler, executor);
        std::unique_lock lock(mu_);
        // This check and the push_back below share one hold of the mutex. Were they separate, a
        // release in between would find no waiter, and this one would sleep on a free lock.
        if (!locked_) {
          // Released between the fast path and here.
          locked_ = true;
          lock.unlock();
          complete(Handler(std::move(handler)), waiter->executor, {}, Ownership(this));
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->handler = Handler(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w) return;
            Handler h;
            asio::any_io_executor ex;
            {
              std::lock_guard g(mu_);
              // Being in the queue decides a race with unlock(): only the side that removes the
              // waiter completes it, so the handler runs once.
              auto it = std::find(waiters_.begin(), waiters_.end(), w);
              if (it == waiters_.end()) return;  // already granted
              waiters_.erase(it);
              h = std::move(w->handler);
              ex = w->executor;
            }
            complete(std::move(h), ex, asio::error::operation_aborted, Ownership());
          });
        }
        waiters_.push_back(std::move(waiter));
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<LockCore::Ownership>> LockCore::acquire_for(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Tried before the timer exists, so a free lock is obtained even with a zero limit.
  if (auto own = try_acquire()) co_return std::move(own);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // A grant that arrives together with the time-out is dropped with the
  // losing branch, and dropping an ownership releases the lock.
  auto won = co_await (acquire() || timer.async_wait(asio::use_awaitable));
  // Index 0 is the acquire branch. If the timer wins, the operator cancels acquire(), which takes
  // its waiter out of the queue.
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

std::optional<LockCore::Ownership> LockCore::try_acquire() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Ownership(this);
}

// With A holding and B, then C queued, A's release passes the lock to B and B's to C; C's finds
// the queue empty and clears the flag. As the flag stays set throughout, try_acquire() cannot
// overtake B or C.
void LockCore::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter: the lock stays taken.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  complete(std::move(next->handler), next->executor, {}, Ownership(this));
}

}  // namespace app_lib::core::blender
