/*
 * Carries a spawned task from launch to its one stored outcome and hands finished tasks to whoever
 * joins them. Each way of ending a task goes through complete() into after_store(), which wakes
 * coroutine joiners and blocked threads and reports to the join set, if there is one. The set
 * moves the task from running_ to ready_, or straight to a waiting next(). That report takes the
 * set's lock while the task's lock is held, so code here must not take a task's lock while holding
 * a set's.
 */
#include "platform/async/detail/task.h"

#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace platform::async::detail {

namespace {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool TaskStateBase::is_finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void TaskStateBase::attach(asio::any_io_executor exec) {
  std::lock_guard lock(mu_);
  // A task that has already ended must not get the executor back, since after_store has already
  // given it up.
  if (!finished_) exec_ = std::move(exec);
}

void TaskStateBase::request_abort() {
  // Set before the executor check, so a task without an executor yet still sees the request when
  // its body is about to start. It also lets fail() tell an abort from a failure.
  abort_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (finished_ || !exec_) return;
  // The cancellation signal belongs to the task's strand; post there. Never
  // inline: the caller may be the task itself, deep inside an operation.
  asio::post(asio::require(exec_, asio::execution::blocking.never),
             [self = shared_from_this()] { self->emit_abort(); });
}

void TaskStateBase::emit_abort() {
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block because emitting can cancel a wait on another task, which
    // takes that task's lock.
    if (finished_) return;
  }
  // Runs on the task's strand, as does everything that ends the task, so the
  // task cannot end between the check and the emit.
  signal_.emit(asio::cancellation_type::terminal);
}

void TaskStateBase::finish_error(JoinError e) {
  complete([&] { store_error(std::move(e)); });
}

void TaskStateBase::fail(std::exception_ptr e) {
  // After an abort request, whatever the body threw counts as cancellation, even an unrelated
  // exception.
  if (abort_requested()) {
    finish_error(JoinError{JoinError::Kind::Cancelled, "task was aborted"});
  } else {
    finish_error(JoinError{JoinError::Kind::Failed, describe(e)});
  }
}

void TaskStateBase::finish_dropped() {
  finish_error(JoinError{JoinError::Kind::Cancelled,
                         abort_requested() ? "task was aborted" : "task was dropped before it finished"});
}

void TaskStateBase::after_store(std::unique_lock<std::mutex>& lock) {
  finished_ = true;
  asio::any_io_executor exec = std::move(exec_);
  exec_ = asio::any_io_executor();
  ReadyList ready;
  while (WaitNode* n = joiners_.pop_front()) {
    // A node whose claim fails is already being resolved elsewhere, for example by cancellation,
    // and is skipped.
    if (n->claim()) ready.push(*n);
  }
  if (set_ != nullptr) set_->task_finished(*this);
  bool wake_sync = sync_waiters_ > 0;
  lock.unlock();
  if (wake_sync) cv_.notify_all();
  ready.fire_all();
  // `exec` (possibly the last reference to the task's strand) goes here,
  // outside the lock.
}

void TaskStateBase::wait_blocking() {
  std::unique_lock lock(mu_);
  ++sync_waiters_;
  cv_.wait(lock, [&] { return finished_; });
  --sync_waiters_;
}

bool TaskStateBase::enqueue(WaitNode& node) {
  std::lock_guard lock(mu_);
  if (finished_) return false;
  joiners_.push_back(node);
  return true;
}

void TaskStateBase::unlink(WaitNode& node) noexcept {
  std::lock_guard lock(mu_);
  joiners_.remove(node);
}

// ---------------------------------------------------------------------------

struct NextOp {
  std::shared_ptr<TaskStateBase> task;
};

JoinSetCore::~JoinSetCore() = default;

void JoinSetCore::adopt(const std::shared_ptr<TaskStateBase>& t) {
  {
    std::lock_guard lock(t->mu_);
    t->set_ = this;
  }
  std::lock_guard lock(mu_);
  running_.push_back(t);
  t->set_pos_ = std::prev(running_.end());
  t->in_set_ = true;
}

void JoinSetCore::task_finished(TaskStateBase& t) {
  ReadyList ready;
  std::lock_guard lock(mu_);
  // detach_all clears in_set_ under this same lock; set_pos_ then no longer points into running_.
  if (!t.in_set_) return;
  t.in_set_ = false;
  std::shared_ptr<TaskStateBase> sp = std::move(*t.set_pos_);
  running_.erase(t.set_pos_);
  ready_.push_back(std::move(sp));
  while (!ready_.empty() && !waiters_.empty()) {
    WaitNode* n = waiters_.pop_front();
    // Claim before handing over a task, so a cancelled waiter cannot swallow a result.
    if (!n->claim()) continue;
    static_cast<NextOp*>(n->op())->task = std::move(ready_.front());
    ready_.pop_front();
    ready.push(*n);
  }
}

std::shared_ptr<TaskStateBase> JoinSetCore::try_next() {
  std::lock_guard lock(mu_);
  if (ready_.empty()) return nullptr;
  auto t = std::move(ready_.front());
  ready_.pop_front();
  return t;
}

asio::awaitable<std::shared_ptr<TaskStateBase>> JoinSetCore::next() {
  if (auto t = try_next()) co_return t;
  NextOp op;
  // A task may finish after try_next() found nothing; enqueue() checks again under the lock. With
  // no tasks left it refuses the node, the wait completes at once and op.task stays null.
  co_await wait_on(shared_from_this(), &op);
  co_return std::move(op.task);
}

bool JoinSetCore::enqueue(WaitNode& node) {
  std::lock_guard lock(mu_);
  auto* op = static_cast<NextOp*>(node.op());
  if (!ready_.empty()) {
    op->task = std::move(ready_.front());
    ready_.pop_front();
    return false;
  }
  if (running_.empty()) return false;
  waiters_.push_back(node);
  return true;
}

void JoinSetCore::unlink(WaitNode& node) noexcept {
  std::lock_guard lock(mu_);
  waiters_.remove(node);
}

std::size_t JoinSetCore::size() const {
  std::lock_guard lock(mu_);
  // Finished tasks count until joined: three adopted with one finished gives 2 + 1 = 3, and 2 once
  // that one is taken.
  return running_.size() + ready_.size();
}

void JoinSetCore::abort_all() {
  std::vector<std::shared_ptr<TaskStateBase>> tasks;
  {
    std::lock_guard lock(mu_);
    // Copied so that request_abort(), which takes each task's lock, runs without the set's lock.
    tasks.assign(running_.begin(), running_.end());
  }
  for (auto& t : tasks) t->request_abort();
}

void JoinSetCore::detach_all() {
  std::list<std::shared_ptr<TaskStateBase>> taken;
  ReadyList ready;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the tasks alive for the second pass below; ready_ is untouched, so finished
    // tasks can still be joined.
    taken.swap(running_);
    for (auto& t : taken) t->in_set_ = false;
    // Nothing left to wait for: waiting join_next calls answer "empty".
    if (ready_.empty()) {
      while (WaitNode* n = waiters_.pop_front()) {
        if (n->claim()) ready.push(*n);
      }
    }
  }
  // A task finishing right now holds its own lock while it reports to us;
  // taking each lock here waits for that report to be over.
  for (auto& t : taken) {
    std::lock_guard lock(t->mu_);
    t->set_ = nullptr;
  }
}

}  // namespace platform::async::detail
