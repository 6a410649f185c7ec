#pragma once
// The one suspension mechanism under every primitive of this toolkit (task
// joins, semaphores, notifications, channels, the manual clock, ...).
//
// A coroutine that must wait calls wait_on(owner, op). That builds a WaitNode
// around the coroutine's completion handler and offers it to the owner, which,
// under its own lock, either settles the operation at once or keeps the node
// in a WaitList. Three parties may later want the node:
//   - the owner, granting the operation (a permit was released, a value sent);
//   - the coroutine's cancellation slot (abort, race loser, timeout);
//   - the shutdown of the execution context the coroutine runs on.
// Exactly one of them wins WaitNode::claim(); the others leave the node alone.
// The owner writes the operation's outcome into the op record (which lives in
// the waiting coroutine's frame) before firing the node; the coroutine reads
// it after it resumes. A cancelled wait resumes with operation_aborted (thrown
// by use_awaitable), an abandoned one never resumes: its handler, and with it
// the coroutine frame, is destroyed like any Asio handler at shutdown.
//
// Op records therefore release what they were granted in their destructor
// when the coroutine never got to take it (see sync.cpp), so a frame destroyed
// at shutdown gives back its semaphore permits.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio {
class execution_context;
}

namespace platform::async::detail {

class WaitList;
class WaitNode;
class WaitRegistry;

class WaitOwner {
 public:
  virtual ~WaitOwner() = default;

 protected:
  friend class WaitNode;
  friend struct WaitInitiation;
  // Called once, with no lock held, when a coroutine starts to wait. Take your
  // own lock, then either settle the operation now (write the outcome into
  // node.op() and return false) or keep the node (return true).
  virtual bool enqueue(WaitNode& node) = 0;
  // A cancellation or a shutdown claimed the node: forget it if still kept.
  // May grant other waiters (a cancelled waiter at the head of a FIFO may have
  // been blocking those behind it).
  virtual void unlink(WaitNode& node) noexcept = 0;
};

class WaitNode {
 public:
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  void* op() const noexcept { return op_; }
  int kind() const noexcept { return kind_; }
  bool linked() const noexcept { return list_ != nullptr; }

  // Takes the node for the caller; true for exactly one caller ever.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // After a successful claim by the owner: resume the coroutine normally.
  // Safe under the owner's lock, but prefer a ReadyList to fire after it.
  void fire() noexcept { resolve(boost::system::error_code()); }

 protected:
  WaitNode(std::shared_ptr<WaitOwner> owner, void* op, int kind) noexcept;
  virtual ~WaitNode();
  // Posts the handler to its executor with `ec`.
  virtual void post(const boost::system::error_code& ec) noexcept = 0;
  // Destroys the handler without running it.
  virtual void drop_handler() noexcept = 0;

 private:
  friend class WaitList;
  friend class WaitRegistry;
  friend class ReadyList;
  friend struct WaitInitiation;
  friend struct CancelWait;
  friend void intrusive_ptr_add_ref(WaitNode* n) noexcept;
  friend void intrusive_ptr_release(WaitNode* n) noexcept;

  void resolve(const boost::system::error_code& ec) noexcept;
  void cancel() noexcept;
  void abandon() noexcept;
  void release() noexcept;

  std::atomic<bool> claimed_{false};
  std::atomic<int> refs_{1};
  // Owner queue links, guarded by the owner's lock.
  WaitList* list_ = nullptr;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  // Set once claimed and unlinked, for ReadyList.
  WaitNode* ready_next_ = nullptr;
  // Registry links, guarded by the registry shard's lock.
  WaitRegistry* registry_ = nullptr;
  WaitNode* rprev_ = nullptr;
  WaitNode* rnext_ = nullptr;
  std::shared_ptr<WaitOwner> owner_;
  void* op_;
  int kind_;
};

void intrusive_ptr_add_ref(WaitNode* n) noexcept;
void intrusive_ptr_release(WaitNode* n) noexcept;

// FIFO of kept nodes, owned by a WaitOwner and guarded by its lock.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  WaitNode* front() const noexcept { return head_; }
  static WaitNode* next(const WaitNode& n) noexcept { return n.next_; }
  void push_back(WaitNode& n) noexcept;
  // Inserts before `pos` (nullptr: at the end).
  void insert_before(WaitNode* pos, WaitNode& n) noexcept;
  // Removes the node if it is in this list.
  bool remove(WaitNode& n) noexcept;
  WaitNode* pop_front() noexcept;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Claimed and unlinked nodes to fire once the owner's lock is released:
// declare it before the lock so its destructor runs after the unlock.
class ReadyList {
 public:
  ReadyList() = default;
  ReadyList(const ReadyList&) = delete;
  ReadyList& operator=(const ReadyList&) = delete;
  ~ReadyList() { fire_all(); }

  // Fired in push order.
  void push(WaitNode& n) noexcept {
    n.ready_next_ = nullptr;
    if (tail_) {
      tail_->ready_next_ = &n;
    } else {
      head_ = &n;
    }
    tail_ = &n;
  }
  void fire_all() noexcept;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Suspends the calling coroutine until the owner fires the node. Throws
// boost::system::system_error(operation_aborted) when the wait is cancelled.
// `op` is the caller's op record (it must live in the caller's frame) and
// `kind` tells the owner which operation it is.
boost::asio::awaitable<void> wait_on(std::shared_ptr<WaitOwner> owner, void* op, int kind = 0);

// The registry of pending waits of an execution context (for tests and the
// runtime, which creates it eagerly).
WaitRegistry& registry_of(boost::asio::execution_context& ctx);
std::size_t pending_waits(WaitRegistry& registry);

}  // namespace platform::async::detail
