#include "vorn-io/src/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/allocator.h"

namespace vorn_io::pool {

namespace {

// Numbers worker threads; numbers are never reused.
std::atomic<size_t> THREAD_ID{0};

// One step of a spin. The first step and every few after it the thread
// offers its processor to whoever else may run there: the submitter and the
// worker often share one processor (a process held to one core, a busy
// machine), and there a spin that keeps the processor only delays the thread
// it waits for, until the spin gives up and both go through the scheduler.
// Offering it at once spares both sides a spin of pauses per hand-over there;
// alone on a processor the offer comes straight back.
void spin_step(unsigned spin) noexcept {
  if (spin % 16 == 0) {
    ::sched_yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct WorkerStart {
  std::shared_ptr<PoolInner> pool;
  std::string name;
};

// Returns once a job was submitted or the watch time is over; spins on the
// submission counter without the mutex.
void watch_for_submission(PoolInner& pool, uint64_t seen) {
  const auto until = std::chrono::steady_clock::now() + pool.options().watch;
  for (unsigned spin = 0;; ++spin) {
    if (pool.submissions.load(std::memory_order_acquire) != seen) return;
    spin_step(spin);
    if (spin % 16 == 15 && std::chrono::steady_clock::now() >= until) return;
  }
}

void worker_loop(PoolInner& pool) {
  std::unique_lock lock(pool.mu);
  for (;;) {
    if (!pool.state.queue.empty()) {
      std::shared_ptr<Job> job = std::move(pool.state.queue.front());
      pool.state.queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    pool.state.idle_workers += 1;
    if (pool.state.watching_workers == 0 && pool.options().watch.count() > 0) {
      // A submission meanwhile finds this worker counted as watching and
      // leaves it to take the job: the queue is looked at again under the
      // mutex before the worker sleeps.
      pool.state.watching_workers = 1;
      const uint64_t seen = pool.submissions.load(std::memory_order_acquire);
      lock.unlock();
      watch_for_submission(pool, seen);
      lock.lock();
      pool.state.watching_workers = 0;
      if (!pool.state.queue.empty()) {
        pool.state.idle_workers -= 1;
        continue;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + pool.options().keep_alive;
    const std::cv_status status = pool.cv.wait_until(lock, deadline);
    pool.state.idle_workers -= 1;
    // Whichever sleeper is up first serves the oldest wake-up.
    if (pool.state.wakeups > 0) pool.state.wakeups -= 1;
    if (status == std::cv_status::timeout && pool.state.queue.empty()) {
      pool.state.live_workers -= 1;
      return;
    }
  }
}

void* worker_main(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  ::pthread_setname_np(::pthread_self(), start->name.c_str());
  worker_loop(*start->pool);
  return nullptr;  // the pool reference goes with `start`
}

}  // namespace

namespace detail {
void polled_after_completion() noexcept { vorn_base::allocator::fatal("a syscall task was polled after it completed"); }

// Long enough for a cached open, stat or small write on a watching worker;
// short enough that a job that waits for the disk costs the waiter's thread
// little.
constexpr std::chrono::microseconds kLookTime{30};

bool look_briefly(const std::atomic<bool>& ready) noexcept {
  if (ready.load(std::memory_order_acquire)) return true;
  const auto until = std::chrono::steady_clock::now() + kLookTime;
  for (unsigned spin = 0;; ++spin) {
    spin_step(spin);
    if (ready.load(std::memory_order_acquire)) return true;
    if (spin % 16 == 15 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void WaitRegistry::add(std::weak_ptr<Abandonable> wait) {
  std::lock_guard lock(mu_);
  if (waits_.size() >= prune_at_) {
    std::erase_if(waits_, [](const std::weak_ptr<Abandonable>& w) { return w.expired(); });
    prune_at_ = std::max<size_t>(64, waits_.size() * 2);
  }
  waits_.push_back(std::move(wait));
}

void WaitRegistry::shutdown() {
  std::vector<std::weak_ptr<Abandonable>> waits;
  {
    std::lock_guard lock(mu_);
    waits.swap(waits_);
  }
  for (auto& w : waits) {
    if (auto live = w.lock()) live->abandon();
  }
}
}  // namespace detail

// Never destroyed, for the reason the I/O driver is not.
SyscallPool& SyscallPool::global() {
  static SyscallPool& pool = *platform::lifetime::keep_until_exit<SyscallPool>([] {
    PoolOptions options;
    auto budget = vorn_base::runtime::budget::budgeted_max_threads();
    options.max_threads = budget ? *budget : requested_max_threads();
    return SyscallPool(std::make_shared<PoolInner>(options));
  }());
  static const bool fork_aware = [] {
    ::pthread_atfork(&hold_global_for_fork, &release_global_after_fork, &restart_global_in_child);
    return true;
  }();
  (void)fork_aware;
  return pool;
}

namespace {
// An empty queue made before a process's first fork and kept for the next,
// for the child to take the parent's queued jobs out of its state with (the
// child then makes its own before it forks): the child allocates nothing, since a
// thread of the parent may have held the allocator's lock when the process
// was copied, and in the child nobody ever lets it go. Guarded by the global
// pool's mutex.
std::deque<std::shared_ptr<Job>>* fork_spare_queue = nullptr;
}  // namespace

// The mutex is held across fork, so the child's copy of the state is never
// half updated by a worker.
void SyscallPool::hold_global_for_fork() noexcept {
  PoolInner& inner = *global().inner_;
  inner.mu.lock();
  if (fork_spare_queue == nullptr) {
    try {
      fork_spare_queue = new std::deque<std::shared_ptr<Job>>();
    } catch (...) {
      // Out of memory: the child then makes its own, as best it can.
    }
  }
}

void SyscallPool::release_global_after_fork() noexcept { global().inner_->mu.unlock(); }

// Only the forking thread lives on in a child: the workers the counters name,
// and the waits they sleep in, stayed with the parent, and a job queued there
// is the parent's to run (in both processes it would repeat the parent's
// call). The child's pool starts over without workers and starts its own on
// demand. The queued jobs are let go of without being destroyed: destroying
// one may complete a wait of the parent's.
void SyscallPool::restart_global_in_child() noexcept {
  PoolInner& inner = *global().inner_;
  if (fork_spare_queue != nullptr) {
    inner.state.queue.swap(*fork_spare_queue);
    fork_spare_queue = nullptr;
  } else {
    new std::deque<std::shared_ptr<Job>>(std::move(inner.state.queue));
    inner.state.queue.clear();
  }
  inner.state.idle_workers = 0;
  inner.state.watching_workers = 0;
  inner.state.live_workers = 0;
  inner.state.wakeups = 0;
  std::construct_at(&inner.cv);
  inner.mu.unlock();
}

SyscallPool SyscallPool::with_options(PoolOptions options) {
  if (options.max_threads == 0) options.max_threads = 1;
  return SyscallPool(std::make_shared<PoolInner>(options));
}

PoolState SyscallPool::counters() const {
  std::lock_guard lock(inner_->mu);
  PoolState s;
  s.idle_workers = inner_->state.idle_workers;
  s.watching_workers = inner_->state.watching_workers;
  s.live_workers = inner_->state.live_workers;
  s.queue = inner_->state.queue;
  return s;
}

void SyscallPool::enqueue(std::shared_ptr<Job> job) {
  std::unique_lock lock(inner_->mu);
  PoolState& s = inner_->state;
  s.queue.push_back(std::move(job));
  inner_->submissions.fetch_add(1, std::memory_order_release);
  // The watching worker takes one queued job without being woken; any
  // further job wakes a sleeping worker.
  if (s.queue.size() <= s.watching_workers) return;
  if (s.idle_workers > s.watching_workers + s.wakeups) {
    s.wakeups += 1;
    inner_->cv.notify_one();
    return;
  }
  if (s.live_workers < inner_->max_threads) {
    s.live_workers += 1;
    lock.unlock();
    if (spawn_worker_thread(inner_)) run_without_worker();
  }
}

void SyscallPool::run_without_worker() {
  std::unique_lock lock(inner_->mu);
  inner_->state.live_workers -= 1;
  if (inner_->state.live_workers != 0 || inner_->state.queue.empty()) return;
  std::shared_ptr<Job> job = std::move(inner_->state.queue.front());
  inner_->state.queue.pop_front();
  lock.unlock();
  job->run();
}

std::optional<int> spawn_worker_thread(const std::shared_ptr<PoolInner>& pool) {
  const size_t k = THREAD_ID.fetch_add(1, std::memory_order_relaxed);
  auto start = std::make_unique<WorkerStart>(WorkerStart{pool, "vorn-io-" + std::to_string(k)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pool->options().create_thread(&thread, &attr, worker_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  start.release();  // the thread owns it now
  return std::nullopt;
}

}  // namespace vorn_io::pool
