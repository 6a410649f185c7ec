#pragma once
// The Blender connection lock: one holder at a time, waiters served in
// arrival order, a wait that can be bounded (the loopback routes give up after
// 250 ms and answer busy) and a guard that may be moved into another task.
//
//   auto guard = co_await lock.lock_for(std::chrono::milliseconds(250));
//   if (!guard) co_return busy_reply();
//   use((*guard)->cached_stream);   // released when `guard` goes away
//
// A wait cancelled by its task (or timed out) leaves the queue; a grant that
// races with the time-out is handed back at once, so ownership is never lost.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace app_lib::core::blender {

class LockCore {
 public:
  // Proof of holding the lock; releases it when it goes away.
  class Ownership {
   public:
    Ownership() = default;
    explicit Ownership(LockCore* core) : core_(core) {}
    Ownership(Ownership&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    Ownership& operator=(Ownership&& o) noexcept {
      if (this != &o) {
        release();
        core_ = std::exchange(o.core_, nullptr);
      }
      return *this;
    }
    ~Ownership() { release(); }
    explicit operator bool() const { return core_ != nullptr; }
    void release() {
      if (core_ != nullptr) std::exchange(core_, nullptr)->unlock();
    }

   private:
    LockCore* core_ = nullptr;
  };

  LockCore() = default;
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;

  boost::asio::awaitable<Ownership> acquire();
  boost::asio::awaitable<std::optional<Ownership>> acquire_for(std::chrono::steady_clock::duration limit);
  std::optional<Ownership> try_acquire();

  struct Waiter;

 private:
  void unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

template <class T>
class ConnectionLock {
 public:
  class Guard {
   public:
    Guard(LockCore::Ownership own, T* value) : own_(std::move(own)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { own_.release(); }

   private:
    LockCore::Ownership own_;
    T* value_;
  };

  template <class... A>
  explicit ConnectionLock(A&&... args) : value_(std::forward<A>(args)...) {}

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await core_.acquire(), &value_); }
  boost::asio::awaitable<std::optional<Guard>> lock_for(std::chrono::steady_clock::duration limit) {
    auto own = co_await core_.acquire_for(limit);
    if (!own) co_return std::nullopt;
    co_return Guard(std::move(*own), &value_);
  }
  std::optional<Guard> try_lock() {
    auto own = core_.try_acquire();
    if (!own) return std::nullopt;
    return Guard(std::move(*own), &value_);
  }

 private:
  LockCore core_;
  T value_;
};

}  // namespace app_lib::core::blender
