/*
 * Builds semaphore, mutex, read-write lock, notification and cancellation token from two wait
 * queues, each guarded by a plain std::mutex. An acquire first tries to take its permits directly
 * and otherwise queues through wait_on, which links a node by enqueue and takes it off by unlink.
 * Grant and cancellation may race for the same node; claim() decides, and only the side that wins
 * may hand over a result. Mutex and RwLock are semaphores with 1 and kMaxReaders permits, and the
 * cancellation token wakes its waiters through Notify. Waiting coroutines and guards share
 * ownership of the core, so it can outlive the object it came from.
 */
#include "platform/async/sync.h"

#include <atomic>
#include <vector>

namespace platform::async {

namespace detail {

// Counting semaphore with a FIFO of waiters. A waiter is served only when it
// is at the head and the permits it needs are all free, so a large request is
// not overtaken by small ones behind it.
class SemaphoreCore final : public WaitOwner, public std::enable_shared_from_this<SemaphoreCore> {
 public:
  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

  // The record of one waiting acquire. It lives in the frame of wait_permits, and its sem pointer
  // keeps the core alive for the release in the destructor.
  struct AcquireOp {
    std::size_t need;
    std::shared_ptr<SemaphoreCore> sem;
    bool granted = false;
    bool closed = false;
    // A coroutine destroyed after its permits were granted but before it took
    // them (runtime shutdown) gives them back here.
    ~AcquireOp() {
      if (granted) sem->release(need);
    }
  };

  // 0: taken; 1: no permits (or someone queued first); 2: closed.
  int try_take(std::size_t n) {
    std::lock_guard lock(mu_);
    if (closed_) return 2;
    // Anyone queued blocks newcomers even if permits are free: with 2 free and a head that needs
    // 3, a request for 1 gets 1 back here and has to queue.
    if (!waiters_.empty() || permits_ < n) return 1;
    permits_ -= n;
    return 0;
  }

  // As try_take, but free permits are taken even while a request for more
  // than are free waits at the head.
  int try_take_free(std::size_t n) {
    std::lock_guard lock(mu_);
    if (closed_) return 2;
    if (permits_ < n) return 1;
    permits_ -= n;
    return 0;
  }

  void release(std::size_t n) {
    if (n == 0) return;
    // Declared before the lock so that it is destroyed after the unlock; its destructor never runs
    // with mu_ held. The other methods that use a ReadyList keep the same order.
    ReadyList ready;
    std::lock_guard lock(mu_);
    permits_ += n;
    grant_locked(ready);
  }

  void close() {
    ReadyList ready;
    std::lock_guard lock(mu_);
    closed_ = true;
    while (WaitNode* w = waiters_.pop_front()) {
      // A node that cannot be claimed is already being cancelled, so its record is left alone.
      // Permits already handed out stay valid and still come back through release().
      if (!w->claim()) continue;
      static_cast<AcquireOp*>(w->op())->closed = true;
      ready.push(*w);
    }
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

 private:
  bool enqueue(WaitNode& node) override {
    std::lock_guard lock(mu_);
    auto* op = static_cast<AcquireOp*>(node.op());
    // Closed state and permits are checked again because either may have changed since try_take
    // dropped the lock. False means the outcome is already in the record and nothing was queued.
    if (closed_) {
      op->closed = true;
      return false;
    }
    if (waiters_.empty() && permits_ >= op->need) {
      permits_ -= op->need;
      op->granted = true;
      return false;
    }
    waiters_.push_back(node);
    return true;
  }

  void unlink(WaitNode& node) noexcept override {
    ReadyList ready;
    std::lock_guard lock(mu_);
    // Must be read before the removal. Taking out a node further back changes nothing, since the
    // same head still blocks; with 2 free, a head needing 3 that leaves lets a request for 1
    // behind it go ahead.
    bool was_head = waiters_.front() == &node;
    waiters_.remove(node);
    // The head may have been holding back smaller requests behind it.
    if (was_head) grant_locked(ready);
  }

  // The op records of queued nodes stay valid while we hold the lock: whoever
  // else claims a node must unlink it through us before it can resume.
  void grant_locked(ReadyList& ready) {
    // Serves from the front until the head does not fit. With 3 free and needs of 2, 2 and 1, the
    // first is granted, the second stops the loop at 1 free, and the third keeps waiting.
    while (WaitNode* w = waiters_.front()) {
      auto* op = static_cast<AcquireOp*>(w->op());
      if (op->need > permits_) break;
      // Removed before the claim, or a head that cannot be claimed would keep the loop on the same
      // node. Permits are deducted only after the claim, so such a node costs none.
      waiters_.remove(*w);
      if (!w->claim()) continue;  // being cancelled or abandoned right now
      permits_ -= op->need;
      op->granted = true;
      ready.push(*w);
    }
  }

  mutable std::mutex mu_;
  std::size_t permits_;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace detail
}  // namespace platform::async

namespace platform::async {

namespace detail {

PermitBase& PermitBase::operator=(PermitBase&& o) noexcept {
  if (this != &o) {
    // Permits held so far go back first. The source is left with a count of 0 and no semaphore, so
    // its own release does nothing.
    release();
    sem_ = std::move(o.sem_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void PermitBase::release() noexcept {
  if (sem_ && n_ != 0) sem_->release(n_);
  n_ = 0;
  sem_.reset();
}

namespace {

// Shared slow path of every acquire: wait for `n` permits.
boost::asio::awaitable<std::expected<std::size_t, AcquireError>> wait_permits(std::shared_ptr<SemaphoreCore> sem,
                                                                              std::size_t n) {
  SemaphoreCore::AcquireOp op{n, sem};
  co_await wait_on(sem, &op);
  if (op.closed) co_return std::unexpected(AcquireError::Closed);
  // From here the returned count stands for the permits. If the flag stayed set, the record's
  // destructor would give them back while the caller's Permit still held them.
  op.granted = false;  // ours now
  co_return n;
}

}  // namespace
}  // namespace detail

// Moves permits without touching the semaphore: splitting 2 off 5 leaves 3 here. Asking for more
// than is held changes nothing.
std::optional<Permit> Permit::split(std::size_t n) {
  if (n > n_) return std::nullopt;
  n_ -= n;
  return Permit(sem_, n);
}

// An empty other always merges, and an empty target adopts the other's semaphore. Permits of two
// different semaphores are refused, and both sides stay as they were.
bool Permit::merge(Permit&& other) {
  if (other.n_ == 0) return true;
  if (n_ != 0 && sem_ != other.sem_) return false;
  if (n_ == 0) sem_ = other.sem_;
  n_ += std::exchange(other.n_, 0);
  other.sem_.reset();
  return true;
}

// Gives nothing back, so the semaphore's total shrinks for good unless add_permits makes up for
// it.
void Permit::forget() noexcept {
  n_ = 0;
  sem_.reset();
}

// ---------------------------------------------------------------------------

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
// Does not close the core: waiters and permits still hold it, and a late release reaches it as
// usual.
Semaphore::~Semaphore() = default;

boost::asio::awaitable<std::expected<Permit, AcquireError>> Semaphore::acquire_many(std::size_t n) {
  auto core = core_;
  switch (core->try_take(n)) {
    case 0: co_return Permit(std::move(core), n);
    case 2: co_return std::unexpected(AcquireError::Closed);
    default: break;
  }
  // A request for more permits than exist waits here at the head, holding up those behind it,
  // until add_permits or close.
  auto got = co_await detail::wait_permits(core, n);
  if (!got) co_return std::unexpected(got.error());
  co_return Permit(std::move(core), n);
}

std::expected<Permit, TryAcquireError> Semaphore::try_acquire_many(std::size_t n) {
  switch (core_->try_take(n)) {
    case 0: return Permit(core_, n);
    case 2: return std::unexpected(TryAcquireError::Closed);
    default: return std::unexpected(TryAcquireError::NoPermits);
  }
}

std::expected<Permit, TryAcquireError> Semaphore::try_acquire_many_free(std::size_t n) {
  switch (core_->try_take_free(n)) {
    case 0: return Permit(core_, n);
    case 2: return std::unexpected(TryAcquireError::Closed);
    default: return std::unexpected(TryAcquireError::NoPermits);
  }
}

void Semaphore::add_permits(std::size_t n) { core_->release(n); }
void Semaphore::close() { core_->close(); }
bool Semaphore::is_closed() const { return core_->is_closed(); }
std::size_t Semaphore::available_permits() const { return core_->available(); }

// ---------------------------------------------------------------------------

Mutex::Mutex() : core_(std::make_shared<detail::SemaphoreCore>(1)) {}
Mutex::~Mutex() = default;

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  auto core = core_;
  if (core->try_take(1) != 0) (void)co_await detail::wait_permits(core, 1);  // never closed
  co_return MutexGuard(std::move(core), 1);
}

std::optional<MutexGuard> Mutex::try_lock() {
  if (core_->try_take(1) != 0) return std::nullopt;
  return MutexGuard(core_, 1);
}

RwLock::RwLock() : core_(std::make_shared<detail::SemaphoreCore>(kMaxReaders)) {}
RwLock::~RwLock() = default;

// A reader takes one permit and a writer all kMaxReaders, so a writer gets in only when no guard
// is out. New readers queue behind a waiting writer, so a stream of them cannot starve it.
boost::asio::awaitable<ReadGuard> RwLock::read() {
  auto core = core_;
  if (core->try_take(1) != 0) (void)co_await detail::wait_permits(core, 1);
  co_return ReadGuard(std::move(core), 1);
}

boost::asio::awaitable<WriteGuard> RwLock::write() {
  auto core = core_;
  if (core->try_take(kMaxReaders) != 0) (void)co_await detail::wait_permits(core, kMaxReaders);
  co_return WriteGuard(std::move(core), kMaxReaders);
}

// Also fails while only readers hold the lock if a writer is already queued.
std::optional<ReadGuard> RwLock::try_read() {
  if (core_->try_take(1) != 0) return std::nullopt;
  return ReadGuard(core_, 1);
}

std::optional<WriteGuard> RwLock::try_write() {
  if (core_->try_take(kMaxReaders) != 0) return std::nullopt;
  return WriteGuard(core_, kMaxReaders);
}

// ---------------------------------------------------------------------------

namespace detail {

// One registration, linked into the list exactly as long as its state is Waiting. NotifiedOne and
// NotifiedAll are kept apart because only the first is passed on when unused.
struct NotifyReg {
  enum class State { Waiting, NotifiedOne, NotifiedAll, Consumed };
  State state = State::Waiting;
  NotifyReg* prev = nullptr;
  NotifyReg* next = nullptr;
  bool listed = false;
  WaitNode* waiter = nullptr;  // the wait() in progress, if any
};

class NotifyCore final : public WaitOwner {
 public:
  void notify_one() {
    ReadyList ready;
    std::lock_guard lock(mu_);
    notify_one_locked(ready);
  }

  void notify_waiters() {
    ReadyList ready;
    std::lock_guard lock(mu_);
    while (NotifyReg* r = pop_front()) wake(*r, NotifyReg::State::NotifiedAll, ready);
  }

  // Registering, not waiting, is what counts: a notification that comes between notified() and
  // wait() is kept in the state. A stored permit is used up at once and the registration is never
  // listed.
  void add(NotifyReg& r) {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      r.state = NotifyReg::State::NotifiedOne;
      return;
    }
    push_back(r);
  }

  void drop(NotifyReg& r) {
    ReadyList ready;
    std::lock_guard lock(mu_);
    if (r.listed) remove(r);
    // A notify_one that this registration never consumed goes to the next one.
    if (r.state == NotifyReg::State::NotifiedOne) notify_one_locked(ready);
    r.state = NotifyReg::State::Consumed;
  }

  bool is_notified(const NotifyReg& r) const {
    std::lock_guard lock(mu_);
    return r.state != NotifyReg::State::Waiting;
  }

 private:
  bool enqueue(WaitNode& node) override {
    std::lock_guard lock(mu_);
    auto* r = static_cast<NotifyReg*>(node.op());
    // Already notified, so the wait ends without suspending. Once Consumed, later waits on the
    // same registration also return at once.
    if (r->state != NotifyReg::State::Waiting) {
      r->state = NotifyReg::State::Consumed;
      return false;
    }
    r->waiter = &node;
    return true;
  }

  void unlink(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    auto* r = static_cast<NotifyReg*>(node.op());
    // Only the waiter is detached. The registration keeps its place in the list, so a wait that
    // timed out can be repeated without missing a notification.
    if (r->waiter == &node) r->waiter = nullptr;
  }

  void notify_one_locked(ReadyList& ready) {
    if (NotifyReg* r = pop_front()) {
      wake(*r, NotifyReg::State::NotifiedOne, ready);
    } else {
      // A flag, not a count: two calls with nobody registered let only one later registration
      // through.
      permit_ = true;
    }
  }

  static void wake(NotifyReg& r, NotifyReg::State how, ReadyList& ready) {
    // Set before the claim so that the notification stays recorded when there is no wait in
    // progress or the claim fails.
    r.state = how;
    if (WaitNode* w = std::exchange(r.waiter, nullptr)) {
      if (w->claim()) {
        r.state = NotifyReg::State::Consumed;
        ready.push(*w);
      }
      // else the wait is being cancelled; the registration keeps the
      // notification for a later wait() or passes it on when dropped.
    }
  }

  void push_back(NotifyReg& r) {
    r.prev = tail_;
    r.next = nullptr;
    if (tail_) {
      tail_->next = &r;
    } else {
      head_ = &r;
    }
    tail_ = &r;
    r.listed = true;
  }
  void remove(NotifyReg& r) {
    if (r.prev) {
      r.prev->next = r.next;
    } else {
      head_ = r.next;
    }
    if (r.next) {
      r.next->prev = r.prev;
    } else {
      tail_ = r.prev;
    }
    r.prev = r.next = nullptr;
    r.listed = false;
  }
  NotifyReg* pop_front() {
    NotifyReg* r = head_;
    if (r) remove(*r);
    return r;
  }

  mutable std::mutex mu_;
  NotifyReg* head_ = nullptr;
  NotifyReg* tail_ = nullptr;
  bool permit_ = false;
};

}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
Notify::~Notify() = default;

void Notify::notify_one() { core_->notify_one(); }
void Notify::notify_waiters() { core_->notify_waiters(); }

Notified Notify::notified() {
  // The list links registrations by address, so they sit on the heap and moving a Notified moves
  // only the pointer. The moved-from object has a null reg_ and drops nothing.
  auto reg = std::make_shared<detail::NotifyReg>();
  core_->add(*reg);
  return Notified(core_, std::move(reg));
}

Notified::Notified(Notified&& o) noexcept : core_(std::move(o.core_)), reg_(std::move(o.reg_)) {}

Notified::~Notified() {
  if (reg_) core_->drop(*reg_);
}

boost::asio::awaitable<void> Notified::wait() {
  // The copies keep core and registration valid while suspended. The Notified itself must still
  // outlive the wait, because drop() unlists the registration and no notification would reach it.
  auto core = core_;
  auto reg = reg_;
  co_await detail::wait_on(core, reg.get());
}

bool Notified::is_notified() const { return reg_ && core_->is_notified(*reg_); }

// ---------------------------------------------------------------------------

namespace detail {

// A parent knows its children only weakly and a child does not know its parent, so neither keeps
// the other alive.
class CancelCore {
 public:
  std::atomic<bool> cancelled{false};
  Notify notify;
  std::mutex mu;
  std::vector<std::weak_ptr<CancelCore>> children;

  void cancel() {
    // Only the first call goes on; the flag is set before anyone is notified, which cancelled()
    // relies on.
    if (cancelled.exchange(true)) return;
    notify.notify_waiters();
    std::vector<std::weak_ptr<CancelCore>> kids;
    {
      std::lock_guard lock(mu);
      // The list is taken out under the lock and walked without it, so the parent's lock is not
      // held while a child takes its own.
      kids.swap(children);
    }
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }
};

}  // namespace detail

CancellationToken::CancellationToken() : core_(std::make_shared<detail::CancelCore>()) {}

void CancellationToken::cancel() { core_->cancel(); }

bool CancellationToken::is_cancelled() const { return core_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto core = core_;
  // Register first, then look at the flag. A cancel either set the flag before the check or finds
  // the registration listed; in the reverse order one that fell in between would be missed and the
  // wait would not end.
  auto n = core->notify.notified();
  if (core->cancelled.load()) co_return;
  co_await n.wait();
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::CancelCore>();
  {
    std::lock_guard lock(core_->mu);
    // Checked under the lock that cancel() takes after setting the flag: either the child is added
    // before the list is taken and gets cancelled with it, or the flag is seen here and the child
    // is returned already cancelled.
    if (!core_->cancelled.load()) {
      // Drop children that are gone so a long-lived parent does not grow.
      std::erase_if(core_->children, [](const std::weak_ptr<detail::CancelCore>& w) { return w.expired(); });
      core_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->cancel();
  return CancellationToken(std::move(child));
}

}  // namespace platform::async
