#include "platform/async/detail/wait.h"

#include <array>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "platform/async/detail/task_executor.h"
#include "platform/async/detail/wait_handler.h"

namespace asio = boost::asio;

namespace platform::async::detail {

// Every pending wait of one execution context, so that the context's shutdown
// can destroy their handlers like it destroys those of its own I/O objects.
// Without this, a coroutine waiting on one of our primitives when its runtime
// is destroyed would be kept alive by the primitive and later resumed on (or
// destroyed against) a dead context.
class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context is shutting down.
  bool add(WaitNode& n) noexcept {
    Shard& s = shard_of(n);
    std::lock_guard lock(s.mu);
    if (s.closing) return false;
    n.registry_ = this;
    n.rprev_ = nullptr;
    n.rnext_ = s.head;
    if (s.head) s.head->rprev_ = &n;
    s.head = &n;
    ++s.count;
    return true;
  }

  // Unregisters a claimed node and posts its handler. A shutdown first raises
  // `closing_`, then waits for posts in flight, so it either sees the node or
  // no post at all. During a shutdown the handler is kept (leaked) instead:
  // posting into a context that is being destroyed, or destroying a frame on
  // this thread while the context tears down its own, would both be unsafe.
  // No lock is held while posting: a post into a strand that is already shut
  // down destroys the handler on the spot, which may resolve further nodes.
  void remove_and_post(WaitNode& n, const boost::system::error_code& ec, bool& leaked) noexcept {
    posting_.fetch_add(1);
    if (closing_.load()) {
      posting_.fetch_sub(1);
      leaked = true;
      return;
    }
    {
      Shard& s = shard_of(n);
      std::lock_guard lock(s.mu);
      unlink_locked(s, n);
    }
    n.post(ec);
    posting_.fetch_sub(1);
  }

  std::size_t pending() noexcept {
    std::size_t total = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      total += s.count;
    }
    return total;
  }

 private:
  struct Shard {
    std::mutex mu;
    WaitNode* head = nullptr;
    std::size_t count = 0;
    bool closing = false;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(const WaitNode& n) noexcept {
    auto v = reinterpret_cast<std::uintptr_t>(&n);
    return shards_[(v >> 6) % kShards];
  }

  static void unlink_locked(Shard& s, WaitNode& n) noexcept {
    if (n.rprev_) {
      n.rprev_->rnext_ = n.rnext_;
    } else {
      s.head = n.rnext_;
    }
    if (n.rnext_) n.rnext_->rprev_ = n.rprev_;
    n.rprev_ = n.rnext_ = nullptr;
    n.registry_ = nullptr;
    --s.count;
  }

  void shutdown() override {
    closing_.store(true);
    while (posting_.load() != 0) std::this_thread::yield();
    std::vector<WaitNode*> taken;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      s.closing = true;
      for (WaitNode* n = s.head; n != nullptr;) {
        WaitNode* next = n->rnext_;
        // A node someone else claimed is being resolved by them; it leaves
        // the registry through remove_and_post, which now leaks it.
        if (n->claim()) {
          unlink_locked(s, *n);
          taken.push_back(n);
        }
        n = next;
      }
    }
    for (WaitNode* n : taken) n->abandon();
  }

  std::array<Shard, kShards> shards_;
  // Sequentially consistent on purpose: a poster raises `posting_` then reads
  // `closing_`; the shutdown raises `closing_` then reads `posting_`.
  std::atomic<bool> closing_{false};
  std::atomic<int> posting_{0};
};

WaitRegistry& registry_of(asio::execution_context& ctx) { return asio::use_service<WaitRegistry>(ctx); }

std::size_t pending_waits(WaitRegistry& registry) { return registry.pending(); }

// ---------------------------------------------------------------------------

WaitNode::WaitNode(std::shared_ptr<WaitOwner> owner, void* op, int kind) noexcept
    : owner_(std::move(owner)), op_(op), kind_(kind) {}

WaitNode::~WaitNode() = default;

void intrusive_ptr_add_ref(WaitNode* n) noexcept { n->refs_.fetch_add(1, std::memory_order_relaxed); }

void intrusive_ptr_release(WaitNode* n) noexcept { n->release(); }

void WaitNode::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void WaitNode::resolve(const boost::system::error_code& ec) noexcept {
  bool leaked = false;
  if (registry_ != nullptr) {
    registry_->remove_and_post(*this, ec, leaked);
  } else {
    post(ec);
  }
  // A leaked node keeps its pending reference and its handler for good.
  if (!leaked) release();
}

void WaitNode::cancel() noexcept {
  if (!claim()) return;
  owner_->unlink(*this);
  resolve(asio::error::operation_aborted);
}

void WaitNode::abandon() noexcept {
  owner_->unlink(*this);
  drop_handler();
  release();
}

void WaitList::push_back(WaitNode& n) noexcept { insert_before(nullptr, n); }

void WaitList::insert_before(WaitNode* pos, WaitNode& n) noexcept {
  n.list_ = this;
  n.next_ = pos;
  n.prev_ = pos ? pos->prev_ : tail_;
  if (n.prev_) {
    n.prev_->next_ = &n;
  } else {
    head_ = &n;
  }
  if (pos) {
    pos->prev_ = &n;
  } else {
    tail_ = &n;
  }
  ++size_;
}

bool WaitList::remove(WaitNode& n) noexcept {
  if (n.list_ != this) return false;
  if (n.prev_) {
    n.prev_->next_ = n.next_;
  } else {
    head_ = n.next_;
  }
  if (n.next_) {
    n.next_->prev_ = n.prev_;
  } else {
    tail_ = n.prev_;
  }
  n.prev_ = n.next_ = nullptr;
  n.list_ = nullptr;
  --size_;
  return true;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* n = head_;
  if (n) remove(*n);
  return n;
}

void ReadyList::fire_all() noexcept {
  while (WaitNode* n = head_) {
    head_ = n->ready_next_;
    n->ready_next_ = nullptr;
    n->fire();
  }
  tail_ = nullptr;
}

// ---------------------------------------------------------------------------

namespace {

template <typename Handler>
class HandlerNode final : public WaitNode {
 public:
  HandlerNode(Handler&& h, std::shared_ptr<WaitOwner> owner, void* op, int kind)
      : WaitNode(std::move(owner), op, kind),
        // Counts as outstanding work on executors that track it, so a plain
        // io_context::run does not return while a coroutine waits on us.
        work_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  const asio::any_io_executor& executor() const noexcept { return work_; }

  void post(const boost::system::error_code& ec) noexcept override {
    asio::any_io_executor ex = std::move(work_);
    asio::post(ex, [h = std::move(*handler_), ec]() mutable { std::move(h)(ec); });
    handler_.reset();
  }

  void drop_handler() noexcept override {
    handler_.reset();
    work_ = asio::any_io_executor();
  }

 private:
  asio::any_io_executor work_;
  std::optional<Handler> handler_;
};

WaitRegistry& registry_for(const asio::any_io_executor& ex) {
  if (const auto* te = ex.target<TaskExecutor>()) {
    if (te->core()->registry != nullptr) return *te->core()->registry;
  }
  return registry_of(asio::query(ex, asio::execution::context));
}

}  // namespace

// Lives in the cancellation slot of the waiting coroutine. The slot is only
// emitted on the coroutine's strand; the node may be claimed by then, in which
// case cancelling does nothing.
struct CancelWait {
  boost::intrusive_ptr<WaitNode> node;
  void operator()(asio::cancellation_type_t) const noexcept { node->cancel(); }
};

struct WaitInitiation {
  std::shared_ptr<WaitOwner> owner;
  void* op;
  int kind;

  template <typename Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto* node = new HandlerNode<std::decay_t<Handler>>(std::move(handler), owner, op, kind);
    boost::intrusive_ptr<WaitNode> keep(node);  // the node's own reference is the pending one
    if (!registry_for(node->executor()).add(*node)) {
      node->claim();
      node->drop_handler();
      node->release();
      return;
    }
    if (!owner->enqueue(*node)) {
      if (node->claim()) node->fire();
      return;
    }
    // The coroutine runs on its strand while this runs, so a grant from
    // another thread cannot resume it before the slot is set.
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{keep});
  }
};

asio::awaitable<void> wait_on(std::shared_ptr<WaitOwner> owner, void* op, int kind) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      WaitInitiation{std::move(owner), op, kind}, asio::use_awaitable);
}

void wait_on(std::shared_ptr<WaitOwner> owner, void* op, std::shared_ptr<void> op_owner,
             const asio::any_io_executor& ex, asio::cancellation_slot slot,
             asio::any_completion_handler<void(boost::system::error_code)> handler, int kind) {
  auto done = [op_owner = std::move(op_owner), h = std::move(handler)](boost::system::error_code ec) mutable {
    op_owner.reset();
    std::move(h)(ec);
  };
  auto bound = asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done)));
  WaitInitiation{std::move(owner), op, kind}(std::move(bound));
}

}  // namespace platform::async::detail
