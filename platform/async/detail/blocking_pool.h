#pragma once
// The blocking pool of a runtime: threads started on demand up to a cap, each
// retiring after a keep-alive without work. Jobs run in submission order on
// whichever thread is free; they are never interrupted.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform::async::detail {

class BlockingPool {
 public:
  struct Job {
    void (*run)(void*);   // runs the job and frees it
    void (*drop)(void*);  // frees the job without running it
    void* ctx;
  };

  // `name_thread` runs on the starting side, once per thread; its result is
  // handed to `on_thread_start`, which runs first on the new thread.
  BlockingPool(std::size_t max_threads, std::chrono::nanoseconds keep_alive, std::function<std::string()> name_thread,
               std::function<void(const std::string&)> on_thread_start);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False (and the job dropped) when the pool is shut down, or when it has no
  // thread and cannot start one.
  bool submit(Job job);
  // Drops queued jobs, then waits for running ones and for every thread to leave.
  void shutdown();
  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace platform::async::detail
