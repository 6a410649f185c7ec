#pragma once
// Channels between tasks:
//   channel<T>(capacity)   bounded multi-producer queue: send waits while full
//   unbounded_channel<T>() multi-producer queue whose send never waits
//   oneshot<T>()           one value, once
//   watch<T>(initial)      the latest value and its version, many receivers
//
// Queues close when every sender is gone (the receiver still drains what is
// buffered, then gets none) or when the receiver closes or goes (sends fail
// and hand the value back; a dropped receiver discards the buffer). Senders
// are copyable; each copy counts as a sender. Receivers of queues and oneshots
// are single and movable; watch receivers are copyable.
//
// These are written on the toolkit's own wait machinery rather than on Asio's
// experimental channels: in Boost 1.81 closing an Asio channel discards the
// values still buffered and leaves blocked senders waiting forever, and it has
// no notion of "all senders gone". Every wait here is cancellable and FIFO; a
// cancelled receive takes no value, a cancelled send sends nothing.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/detail/wait.h"
#include "platform/async/errors.h"

namespace platform::async {

namespace detail {

template <typename T>
class QueueCore final : public WaitOwner {
 public:
  enum Kind { kRecv = 0, kSend = 1 };
  struct RecvOp {
    std::optional<T> value;  // none after waking: the queue has ended
  };
  struct SendOp {
    T* value;  // moved out when accepted
    bool failed = false;
  };
  enum Outcome { kDone = 0, kWait = 1, kClosed = 2 };

  explicit QueueCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Outcome try_push(T& v) {
    ReadyList ready;
    std::lock_guard lock(mu_);
    if (closed_) return kClosed;
    if (hand_to_receiver(v, ready)) return kDone;
    if (buf_.size() >= capacity_ || !send_waiters_.empty()) return kWait;
    buf_.push_back(std::move(v));
    return kDone;
  }

  Outcome try_pop(std::optional<T>& out) {
    ReadyList ready;
    std::lock_guard lock(mu_);
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      refill(ready);
      return kDone;
    }
    return ended() ? kClosed : kWait;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    ReadyList ready;
    std::lock_guard lock(mu_);
    if (--senders_ == 0 && buf_.empty()) wake_receivers_ended(ready);
  }

  void close() {
    ReadyList ready;
    std::lock_guard lock(mu_);
    closed_ = true;
    fail_senders(ready);
    // A receive already waiting on an empty queue would otherwise sleep forever:
    // nothing can be sent any more.
    if (buf_.empty()) wake_receivers_ended(ready);
  }

  void drop_receiver() {
    std::deque<T> discarded;
    ReadyList ready;
    std::lock_guard lock(mu_);
    closed_ = true;
    fail_senders(ready);
    discarded.swap(buf_);  // destroyed after the lock is released
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

 private:
  bool ended() const { return closed_ || senders_ == 0; }

  bool hand_to_receiver(T& v, ReadyList& ready) {
    while (WaitNode* r = recv_waiters_.pop_front()) {
      if (!r->claim()) continue;
      static_cast<RecvOp*>(r->op())->value.emplace(std::move(v));
      ready.push(*r);
      return true;
    }
    return false;
  }

  // Room in the buffer: blocked senders move in, oldest first.
  void refill(ReadyList& ready) {
    while (buf_.size() < capacity_) {
      WaitNode* s = send_waiters_.pop_front();
      if (!s) break;
      if (!s->claim()) continue;
      buf_.push_back(std::move(*static_cast<SendOp*>(s->op())->value));
      ready.push(*s);
    }
  }

  void fail_senders(ReadyList& ready) {
    while (WaitNode* s = send_waiters_.pop_front()) {
      if (!s->claim()) continue;
      static_cast<SendOp*>(s->op())->failed = true;
      ready.push(*s);
    }
  }

  void wake_receivers_ended(ReadyList& ready) {
    while (WaitNode* r = recv_waiters_.pop_front()) {
      if (r->claim()) ready.push(*r);
    }
  }

  bool enqueue(WaitNode& node) override {
    ReadyList ready;
    std::lock_guard lock(mu_);
    if (node.kind() == kRecv) {
      auto* op = static_cast<RecvOp*>(node.op());
      if (!buf_.empty()) {
        op->value.emplace(std::move(buf_.front()));
        buf_.pop_front();
        refill(ready);
        return false;
      }
      if (ended()) return false;
      recv_waiters_.push_back(node);
      return true;
    }
    auto* op = static_cast<SendOp*>(node.op());
    if (closed_) {
      op->failed = true;
      return false;
    }
    if (hand_to_receiver(*op->value, ready)) return false;
    if (buf_.size() < capacity_ && send_waiters_.empty()) {
      buf_.push_back(std::move(*op->value));
      return false;
    }
    send_waiters_.push_back(node);
    return true;
  }

  void unlink(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    if (!recv_waiters_.remove(node)) send_waiters_.remove(node);
  }

  mutable std::mutex mu_;
  std::deque<T> buf_;
  std::size_t capacity_;
  std::size_t senders_ = 1;
  bool closed_ = false;
  WaitList recv_waiters_;
  WaitList send_waiters_;
};

// Shared by Sender and UnboundedSender: counts as one sender while alive.
template <typename T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<QueueCore<T>> core) noexcept : core_(std::move(core)) {}
  SenderBase(const SenderBase& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : core_(std::move(o.core_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~SenderBase() {
    if (core_) core_->drop_sender();
  }

  // The receiver is gone or closed: every send fails from now on.
  bool is_closed() const { return !core_ || core_->is_closed(); }

 protected:
  std::shared_ptr<QueueCore<T>> core_;
};

}  // namespace detail

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) noexcept : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (core_) core_->drop_receiver();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  // The next value; none once the queue has ended and is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_on(core_); }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::optional<T> out;
    switch (core_->try_pop(out)) {
      case detail::QueueCore<T>::kDone: return std::move(*out);
      case detail::QueueCore<T>::kClosed: return std::unexpected(TryRecvError::Closed);
      default: return std::unexpected(TryRecvError::Empty);
    }
  }

  // Stops further sends; what is buffered can still be received.
  void close() { core_->close(); }
  // Values buffered right now.
  std::size_t size() const { return core_->size(); }

 private:
  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::QueueCore<T>> core) {
    std::optional<T> out;
    auto r = core->try_pop(out);
    if (r == detail::QueueCore<T>::kDone) co_return out;
    if (r == detail::QueueCore<T>::kClosed) co_return std::nullopt;
    typename detail::QueueCore<T>::RecvOp op;
    co_await detail::wait_on(core, &op, detail::QueueCore<T>::kRecv);
    co_return std::move(op.value);
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits while the queue is full; fails (handing the value back) once the
  // receiver is closed or gone.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    return send_on(this->core_, std::move(value));
  }

  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) {
    switch (this->core_->try_push(value)) {
      case detail::QueueCore<T>::kDone: return {};
      case detail::QueueCore<T>::kClosed:
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
      default: return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    }
  }

 private:
  static boost::asio::awaitable<std::expected<void, SendError<T>>> send_on(std::shared_ptr<detail::QueueCore<T>> core,
                                                                           T value) {
    auto r = core->try_push(value);
    if (r == detail::QueueCore<T>::kDone) co_return std::expected<void, SendError<T>>{};
    if (r == detail::QueueCore<T>::kClosed) co_return std::unexpected(SendError<T>{std::move(value)});
    typename detail::QueueCore<T>::SendOp op{&value};
    co_await detail::wait_on(core, &op, detail::QueueCore<T>::kSend);
    if (op.failed) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return std::expected<void, SendError<T>>{};
  }
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits; fails (handing the value back) once the receiver is closed or gone.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) {
    if (this->core_->try_push(value) == detail::QueueCore<T>::kDone) return {};
    return std::unexpected(SendError<T>{std::move(value)});
  }
};

// `capacity` values fit before send waits (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::QueueCore<T>>(static_cast<std::size_t>(-1));
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

// ---------------------------------------------------------------------------
// oneshot

namespace detail {

template <typename T>
class OneshotCore final : public WaitOwner {
 public:
  struct RecvOp {
    std::optional<T> value;  // none after waking: the sender went without sending
  };

  // The value back when the receiver is gone or a value was already sent.
  std::optional<T> send(T v) {
    ReadyList ready;
    std::lock_guard lock(mu_);
    if (!receiver_alive_ || sent_) return std::optional<T>(std::move(v));
    sent_ = true;
    if (WaitNode* r = claim_waiter()) {
      static_cast<RecvOp*>(r->op())->value.emplace(std::move(v));
      ready.push(*r);
    } else {
      value_.emplace(std::move(v));
    }
    return std::nullopt;
  }

  void drop_sender() {
    ReadyList ready;
    std::lock_guard lock(mu_);
    sender_alive_ = false;
    if (WaitNode* r = claim_waiter()) ready.push(*r);
  }

  void drop_receiver() {
    std::optional<T> discarded;
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    discarded.swap(value_);
  }

  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return !receiver_alive_;
  }

  // 0: value taken; 1: nothing yet; 2: closed (sender gone without value, or value already taken).
  int try_take(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (value_) {
      out.swap(value_);
      return 0;
    }
    return (sent_ || !sender_alive_) ? 2 : 1;
  }

 private:
  WaitNode* claim_waiter() {
    while (WaitNode* r = waiters_.pop_front()) {
      if (r->claim()) return r;
    }
    return nullptr;
  }

  bool enqueue(WaitNode& node) override {
    std::lock_guard lock(mu_);
    auto* op = static_cast<RecvOp*>(node.op());
    if (value_) {
      op->value.swap(value_);
      return false;
    }
    if (sent_ || !sender_alive_) return false;
    waiters_.push_back(node);
    return true;
  }

  void unlink(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    waiters_.remove(node);
  }

  mutable std::mutex mu_;
  std::optional<T> value_;
  bool sent_ = false;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  WaitList waiters_;
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) noexcept : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      if (core_) core_->drop_sender();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (core_) core_->drop_sender();
  }

  // Fails, handing the value back, when the receiver is gone or a value was
  // sent already.
  [[nodiscard]] std::expected<void, T> send(T value) {
    if (auto back = core_->send(std::move(value))) return std::unexpected(std::move(*back));
    return {};
  }
  bool is_closed() const { return core_->receiver_gone(); }

 private:
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) noexcept : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      if (core_) core_->drop_receiver();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() {
    if (core_) core_->drop_receiver();
  }

  // The value, or Closed when the sender went without sending (or the value
  // was taken already).
  boost::asio::awaitable<std::expected<T, RecvError>> recv() { return recv_on(core_); }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::optional<T> out;
    int r = core_->try_take(out);
    if (r == 0) return std::move(*out);
    return std::unexpected(r == 2 ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Tells the sender nobody listens any more.
  void close() { core_->drop_receiver(); }

 private:
  static boost::asio::awaitable<std::expected<T, RecvError>> recv_on(std::shared_ptr<detail::OneshotCore<T>> core) {
    typename detail::OneshotCore<T>::RecvOp op;
    co_await detail::wait_on(core, &op);
    if (!op.value) co_return std::unexpected(RecvError::Closed);
    co_return std::move(*op.value);
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

// ---------------------------------------------------------------------------
// watch

namespace detail {

template <typename T>
class WatchCore final : public WaitOwner {
 public:
  struct ChangedOp {
    std::uint64_t seen;
  };

  explicit WatchCore(T initial) : value_(std::move(initial)) {}

  bool send(T v) {
    std::optional<T> old;  // destroyed after the lock is released
    ReadyList ready;
    std::lock_guard lock(mu_);
    old.emplace(std::exchange(value_, std::move(v)));
    ++version_;
    wake_all(ready);
    return receivers_ > 0;
  }

  void drop_sender() {
    ReadyList ready;
    std::lock_guard lock(mu_);
    sender_alive_ = false;
    wake_all(ready);
  }

  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    --receivers_;
  }

  // The value and its version, read together.
  std::pair<T, std::uint64_t> read() const {
    std::lock_guard lock(mu_);
    return {value_, version_};
  }

  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

  bool sender_alive() const {
    std::lock_guard lock(mu_);
    return sender_alive_;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }

 private:
  void wake_all(ReadyList& ready) {
    while (WaitNode* w = waiters_.pop_front()) {
      if (w->claim()) ready.push(*w);
    }
  }

  bool enqueue(WaitNode& node) override {
    std::lock_guard lock(mu_);
    if (version_ > static_cast<ChangedOp*>(node.op())->seen || !sender_alive_) return false;
    waiters_.push_back(node);
    return true;
  }

  void unlink(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    waiters_.remove(node);
  }

  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
  std::size_t receivers_ = 0;
  WaitList waiters_;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {
    core_->add_receiver();
  }
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) {
    if (core_) core_->add_receiver();
  }
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(core_, o.core_);
    seen_ = o.seen_;
    return *this;
  }
  ~WatchReceiver() {
    if (core_) core_->drop_receiver();
  }

  // The latest value (a copy); does not count as seen.
  T borrow() const { return core_->read().first; }
  // The latest value, marked as seen.
  T borrow_and_update() {
    std::pair<T, std::uint64_t> cur = core_->read();
    seen_ = cur.second;
    return std::move(cur.first);
  }
  // Version of the latest value (the initial value is version 0).
  std::uint64_t version() const { return core_->version(); }

  // Whether a value newer than the last one seen exists; Closed once the
  // sender is gone and nothing new is left.
  [[nodiscard]] std::expected<bool, RecvError> has_changed() const {
    if (core_->version() > seen_) return true;
    if (!core_->sender_alive()) return std::unexpected(RecvError::Closed);
    return false;
  }

  // Waits for a value newer than the last one seen and marks it seen. The
  // receiver must outlive the wait.
  boost::asio::awaitable<std::expected<void, RecvError>> changed() {
    // Awaited into a named result (see "Coroutines and GCC 12" in docs/architecture.md).
    auto r = co_await newer_than(core_, seen_);
    if (!r) co_return std::unexpected(r.error());
    seen_ = *r;
    co_return std::expected<void, RecvError>{};
  }

  // The first value (the current one included) for which `pred` holds,
  // marked as seen; Closed if the sender goes first. The receiver must
  // outlive the wait.
  template <typename Pred>
  boost::asio::awaitable<std::expected<T, RecvError>> wait_for(Pred pred) {
    for (;;) {
      std::pair<T, std::uint64_t> cur = core_->read();
      if (pred(static_cast<const T&>(cur.first))) {
        seen_ = cur.second;
        co_return std::move(cur.first);
      }
      auto r = co_await newer_than(core_, cur.second);
      if (!r) co_return std::unexpected(r.error());
    }
  }

 private:
  // The version of a value newer than `seen`, once there is one.
  static boost::asio::awaitable<std::expected<std::uint64_t, RecvError>> newer_than(
      std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen) {
    typename detail::WatchCore<T>::ChangedOp op{seen};
    co_await detail::wait_on(core, &op);
    std::uint64_t now = core->version();
    if (now > seen) co_return now;
    co_return std::unexpected(RecvError::Closed);
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) noexcept : core_(std::move(core)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      if (core_) core_->drop_sender();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WatchSender() {
    if (core_) core_->drop_sender();
  }

  // Stores a new value (also when nobody listens) and wakes every waiting
  // receiver; answers whether any receiver exists.
  bool send(T value) { return core_->send(std::move(value)); }
  T borrow() const { return core_->read().first; }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_, core_->version()); }
  std::size_t receiver_count() const { return core_->receiver_count(); }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace platform::async
