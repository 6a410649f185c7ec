#include "platform/async/detail/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform::async::detail {

struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::nanoseconds keep_alive;
  std::function<std::string()> name_thread;
  std::function<void(const std::string&)> on_thread_start;

  std::mutex mu;
  std::condition_variable work_cv;  // idle threads wait here
  std::condition_variable done_cv;  // shutdown waits here for live == 0
  std::deque<Job> queue;
  std::size_t idle = 0;
  std::size_t live = 0;
  bool closed = false;
};

namespace {

void worker_loop(std::shared_ptr<BlockingPool::State> st, std::string name) {
  if (st->on_thread_start) st->on_thread_start(name);
  std::unique_lock lock(st->mu);
  for (;;) {
    if (!st->queue.empty()) {
      BlockingPool::Job job = st->queue.front();
      st->queue.pop_front();
      lock.unlock();
      job.run(job.ctx);
      lock.lock();
      continue;
    }
    if (st->closed) break;
    ++st->idle;
    bool has_work = st->work_cv.wait_for(lock, st->keep_alive, [&] { return !st->queue.empty() || st->closed; });
    --st->idle;
    if (!has_work) break;  // kept alive long enough without work
  }
  --st->live;
  if (st->live == 0) st->done_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::nanoseconds keep_alive,
                           std::function<std::string()> name_thread,
                           std::function<void(const std::string&)> on_thread_start)
    : st_(std::make_shared<State>()) {
  st_->max_threads = max_threads == 0 ? 1 : max_threads;
  st_->keep_alive = keep_alive;
  st_->name_thread = std::move(name_thread);
  st_->on_thread_start = std::move(on_thread_start);
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(st_->mu);
  if (st_->closed) {
    lock.unlock();
    job.drop(job.ctx);
    return false;
  }
  st_->queue.push_back(job);
  // Every queued job needs a thread of its own: an idle one not yet claimed
  // by an earlier job, else a new one while under the cap, else it waits for
  // a busy thread.
  if (st_->queue.size() <= st_->idle) {
    st_->work_cv.notify_one();
    return true;
  }
  if (st_->live >= st_->max_threads) return true;
  ++st_->live;
  lock.unlock();
  try {
    std::thread(worker_loop, st_, st_->name_thread ? st_->name_thread() : std::string()).detach();
    return true;
  } catch (const std::system_error&) {
    lock.lock();
    --st_->live;
    if (st_->live > 0) return true;  // the live threads will get to it
    // No thread at all: take the job back (it is the newest) and refuse it.
    for (auto it = st_->queue.end(); it != st_->queue.begin();) {
      --it;
      if (it->ctx == job.ctx) {
        st_->queue.erase(it);
        break;
      }
    }
    lock.unlock();
    job.drop(job.ctx);
    return false;
  }
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(st_->mu);
    st_->closed = true;
    dropped.swap(st_->queue);
    st_->work_cv.notify_all();
  }
  for (auto& job : dropped) job.drop(job.ctx);
  std::unique_lock lock(st_->mu);
  st_->done_cv.wait(lock, [&] { return st_->live == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(st_->mu);
  return st_->live;
}

}  // namespace platform::async::detail
