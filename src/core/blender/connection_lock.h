#pragma once
// The Blender connection lock: the state it guards beside the toolkit's
// FIFO-fair async mutex, with a wait that can be bounded (the loopback routes
// give up after 250 ms and answer busy).
//
//   auto guard = co_await lock.lock_for(std::chrono::milliseconds(250));
//   if (!guard) co_return busy_reply();
//   use((*guard)->cached_stream);   // released when `guard` goes away
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "platform/async/time.h"

namespace app_lib::core::blender {

template <class T>
class ConnectionLock {
 public:
  class Guard {
   public:
    Guard(platform::async::MutexGuard own, T* value) : own_(std::move(own)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { own_.unlock(); }

   private:
    platform::async::MutexGuard own_;
    T* value_;
  };

  template <class... A>
  explicit ConnectionLock(A&&... args) : value_(std::forward<A>(args)...) {}

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  // None when the lock was not had within `limit`; a grant that comes in the
  // same instant as the time-out is released again.
  boost::asio::awaitable<std::optional<Guard>> lock_for(platform::async::Duration limit) {
    auto own = co_await platform::async::with_timeout(limit, mutex_.lock());
    if (!own) co_return std::nullopt;
    co_return Guard(std::move(*own), &value_);
  }
  std::optional<Guard> try_lock() {
    auto own = mutex_.try_lock();
    if (!own) return std::nullopt;
    return Guard(std::move(*own), &value_);
  }

 private:
  platform::async::Mutex mutex_;
  T value_;
};

}  // namespace app_lib::core::blender
