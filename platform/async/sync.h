#pragma once
// Synchronisation for tasks: Semaphore (with owned, splittable permits and
// close), Mutex and RwLock (built on the semaphore, FIFO-fair, writers not
// starved), Notify (one or all, with registration before the check),
// CancellationToken and SingleFlight.
//
// Every wait here is cancellable: a cancelled wait throws operation_aborted
// and takes nothing. Guards and permits own a reference to the state of the
// primitive they came from, so they can be moved into other tasks and may
// outlive the Mutex / Semaphore object itself. Waits are served in arrival
// order; a try_ variant succeeds only when nobody is queued before it, save
// `try_acquire_many_free`, which takes whatever is free.
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/detail/wait.h"
#include "platform/async/errors.h"

namespace platform::async {

namespace detail {
class SemaphoreCore;
class NotifyCore;
struct NotifyReg;
class CancelCore;

// Permits held on a semaphore; gives them back when destroyed.
class PermitBase {
 public:
  PermitBase() = default;
  PermitBase(std::shared_ptr<SemaphoreCore> sem, std::size_t n) noexcept : sem_(std::move(sem)), n_(n) {}
  PermitBase(PermitBase&& o) noexcept : sem_(std::move(o.sem_)), n_(std::exchange(o.n_, 0)) {}
  PermitBase& operator=(PermitBase&& o) noexcept;
  ~PermitBase() { release(); }

  // Gives the permits back now.
  void release() noexcept;

 protected:
  std::shared_ptr<SemaphoreCore> sem_;
  std::size_t n_ = 0;
};
}  // namespace detail

class Permit : public detail::PermitBase {
 public:
  using PermitBase::PermitBase;
  std::size_t count() const noexcept { return n_; }
  // Moves `n` of these permits into a new Permit; none when fewer are held.
  std::optional<Permit> split(std::size_t n);
  // Takes over another permit of the same semaphore (false, and nothing
  // changes, for a permit of another semaphore).
  bool merge(Permit&& other);
  // Keeps the permits from ever being given back.
  void forget() noexcept;
};

class Semaphore {
 public:
  static constexpr std::size_t kMaxPermits = std::numeric_limits<std::size_t>::max() >> 3;

  explicit Semaphore(std::size_t permits);
  Semaphore(Semaphore&&) noexcept = default;
  Semaphore& operator=(Semaphore&&) noexcept = default;
  ~Semaphore();

  boost::asio::awaitable<std::expected<Permit, AcquireError>> acquire() { return acquire_many(1); }
  // Waits until `n` permits can be taken at once (after every earlier waiter).
  boost::asio::awaitable<std::expected<Permit, AcquireError>> acquire_many(std::size_t n);
  std::expected<Permit, TryAcquireError> try_acquire() { return try_acquire_many(1); }
  [[nodiscard]] std::expected<Permit, TryAcquireError> try_acquire_many(std::size_t n);
  // Takes `n` permits whenever that many are free, also while a waiter for
  // more than are free is queued; the waiter keeps its place.
  [[nodiscard]] std::expected<Permit, TryAcquireError> try_acquire_many_free(std::size_t n);

  void add_permits(std::size_t n);
  // Fails every waiter and every later acquire with Closed. Permits held stay
  // valid and still come back.
  void close();
  bool is_closed() const;
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class MutexGuard : public detail::PermitBase {
 public:
  using PermitBase::PermitBase;
  bool owns_lock() const noexcept { return n_ != 0; }
  void unlock() noexcept { release(); }
};

class Mutex {
 public:
  Mutex();
  Mutex(Mutex&&) noexcept = default;
  Mutex& operator=(Mutex&&) noexcept = default;
  ~Mutex();

  boost::asio::awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class ReadGuard : public detail::PermitBase {
 public:
  using PermitBase::PermitBase;
  bool owns_lock() const noexcept { return n_ != 0; }
  void unlock() noexcept { release(); }
};

class WriteGuard : public detail::PermitBase {
 public:
  using PermitBase::PermitBase;
  bool owns_lock() const noexcept { return n_ != 0; }
  void unlock() noexcept { release(); }
};

// Many readers or one writer. A waiting writer holds back readers that come
// after it, so writers are not starved.
class RwLock {
 public:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock();
  RwLock(RwLock&&) noexcept = default;
  RwLock& operator=(RwLock&&) noexcept = default;
  ~RwLock();

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class Notify;

// A registration with a Notify, made when the object is created: a
// notification sent after that point is not lost, even if wait() is called
// later. Typical use:
//   auto n = notify.notified();
//   if (!condition()) co_await n.wait();
// Dropping a registration that received a notify_one without consuming it by
// wait() passes the notification on.
class Notified {
 public:
  Notified(Notified&& o) noexcept;
  Notified& operator=(Notified&&) = delete;
  ~Notified();

  // Completes once notified (at once if that already happened).
  boost::asio::awaitable<void> wait();
  bool is_notified() const;

 private:
  friend class Notify;
  Notified(std::shared_ptr<detail::NotifyCore> core, std::shared_ptr<detail::NotifyReg> reg) noexcept
      : core_(std::move(core)), reg_(std::move(reg)) {}
  std::shared_ptr<detail::NotifyCore> core_;
  std::shared_ptr<detail::NotifyReg> reg_;
};

class Notify {
 public:
  Notify();
  Notify(Notify&&) noexcept = default;
  Notify& operator=(Notify&&) noexcept = default;
  ~Notify();

  // Wakes the oldest registration; with none, stores one notification for the
  // next registration (several calls still store one).
  void notify_one();
  // Wakes every registration existing now; stores nothing.
  void notify_waiters();
  Notified notified();

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

// A shared cancellation flag with a wait; cancelling a token cancels its
// children (made by child_token), not its parent. Copies share the state.
class CancellationToken {
 public:
  CancellationToken();
  void cancel();
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;
  CancellationToken child_token() const;
  // Copies of one token are equal; separately created tokens never are.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept { return a.core_ == b.core_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelCore> c) noexcept : core_(std::move(c)) {}
  std::shared_ptr<detail::CancelCore> core_;
};

// One computation per key at a time: the first caller (the leader) runs
// `make`, callers arriving meanwhile wait and receive a copy of its value. If
// the leader goes away without a value (cancelled, destroyed, or `make`
// threw), the oldest waiter takes over and runs its own `make`. Nothing is
// cached: once the value is out, the next call computes again.
template <typename K, typename V, typename Hash = std::hash<K>>
class SingleFlight {
 public:
  SingleFlight() : core_(std::make_shared<Core>()) {}

  // `make` is called with no arguments and returns boost::asio::awaitable<V>.
  template <typename F>
  boost::asio::awaitable<V> run(K key, F make) {
    return run_impl(core_, std::move(key), std::move(make));
  }

  // Keys with a computation under way.
  std::size_t in_flight() const {
    std::lock_guard lock(core_->mu);
    return core_->flights.size();
  }

 private:
  struct FollowOp {
    std::optional<V> value;
    bool lead = false;
  };

  class Flight final : public detail::WaitOwner {
   public:
    std::mutex mu;
    std::optional<V> value;
    bool leading = true;
    detail::WaitList followers;

   private:
    bool enqueue(detail::WaitNode& node) override {
      std::lock_guard lock(mu);
      auto* op = static_cast<FollowOp*>(node.op());
      if (value) {
        op->value = *value;
        return false;
      }
      if (!leading) {
        leading = true;
        op->lead = true;
        return false;
      }
      followers.push_back(node);
      return true;
    }
    void unlink(detail::WaitNode& node) noexcept override {
      std::lock_guard lock(mu);
      followers.remove(node);
    }
  };

  struct Core {
    mutable std::mutex mu;
    std::unordered_map<K, std::shared_ptr<Flight>, Hash> flights;

    void erase_if_current(const K& key, const Flight* f) {
      auto it = flights.find(key);
      if (it != flights.end() && it->second.get() == f) flights.erase(it);
    }
  };

  // Ends the leader's turn: publishes the value, or hands over.
  class Lead {
   public:
    Lead(std::shared_ptr<Core> core, const K& key, std::shared_ptr<Flight> flight)
        : core_(std::move(core)), key_(key), flight_(std::move(flight)) {}
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;

    void publish(const V& v) {
      detail::ReadyList ready;
      std::lock_guard map_lock(core_->mu);
      std::lock_guard lock(flight_->mu);
      flight_->value = v;
      while (detail::WaitNode* n = flight_->followers.pop_front()) {
        if (!n->claim()) continue;
        static_cast<FollowOp*>(n->op())->value = v;
        ready.push(*n);
      }
      core_->erase_if_current(key_, flight_.get());
      done_ = true;
    }

    ~Lead() {
      if (done_) return;
      detail::ReadyList ready;
      std::lock_guard map_lock(core_->mu);
      std::lock_guard lock(flight_->mu);
      flight_->leading = false;
      while (detail::WaitNode* n = flight_->followers.pop_front()) {
        if (!n->claim()) continue;
        static_cast<FollowOp*>(n->op())->lead = true;
        flight_->leading = true;
        ready.push(*n);
        return;
      }
      core_->erase_if_current(key_, flight_.get());
    }

   private:
    std::shared_ptr<Core> core_;
    K key_;
    std::shared_ptr<Flight> flight_;
    bool done_ = false;
  };

  template <typename F>
  static boost::asio::awaitable<V> run_impl(std::shared_ptr<Core> core, K key, F make) {
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      std::lock_guard lock(core->mu);
      auto& slot = core->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        lead = true;
      }
      flight = slot;
    }
    if (!lead) {
      FollowOp op;
      co_await detail::wait_on(flight, &op);
      if (op.value) co_return std::move(*op.value);
    }
    Lead turn(core, key, flight);
    V v = co_await make();
    turn.publish(v);
    co_return v;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace platform::async
