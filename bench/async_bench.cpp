// The async toolkit beside plain Asio doing the same work in the same run:
//   spawn-and-await   toolkit spawn + join   vs  asio::co_spawn onto a new strand
//                                                 and a post-to-strand / post-back chain
//   mutex             toolkit Mutex          vs  a strand used as the lock (hop in, hop out)
//   channel           toolkit bounded queue  vs  posting each value to the consumer's strand
//                                                 and Asio's experimental concurrent_channel
// Each iteration runs one batch; items/s is what to compare.
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"

namespace {

namespace asio = boost::asio;
namespace pa = platform::async;

// Operations per iteration. SetItemsProcessed multiplies by it, so items/s counts single
// operations, not batches.
constexpr int kBatch = 1000;

// Worker threads of the runtime under test and of the plain pool, set per
// benchmark from its argument (1: no cross-thread hand-offs; 4: the usual).
std::size_t g_threads = 4;

pa::Runtime& toolkit() {
  // One runtime per thread count, kept until the process exits, so starting threads is not part of
  // later runs. A std::map keeps its nodes in place, so a returned reference stays good when
  // another count is added.
  static std::map<std::size_t, pa::Runtime> runtimes;
  auto it = runtimes.find(g_threads);
  if (it == runtimes.end()) {
    pa::RuntimeOptions o;
    o.name = "bench";
    o.worker_threads = g_threads;
    it = runtimes.emplace(g_threads, std::move(pa::Runtime::create(std::move(o)).value())).first;
  }
  return it->second;
}

// A plain io_context with the same number of threads.
struct PlainPool {
  // The count is also passed to Asio as its concurrency hint. The work guard is a member, so it
  // exists before this body starts the threads; without it, run() could return at once on an empty
  // context.
  explicit PlainPool(std::size_t n) : io(static_cast<int>(n)) {
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The guard is dropped and the context stopped so that every run() returns, even with handlers
  // still queued. The joins must follow, because destroying a std::thread that is still joinable
  // terminates the process.
  ~PlainPool() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  // Declared after io, which it needs for its executor, and before threads, so that it is in place
  // when the first one runs.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

PlainPool& plain() {
  static std::map<std::size_t, std::unique_ptr<PlainPool>> pools;
  // operator[] makes an empty pointer for a new count, and the next line fills it. Coroutines and
  // handlers on pool threads call plain() too, but by then the benchmark thread has already made
  // the entry.
  auto& p = pools[g_threads];
  if (!p) p = std::make_unique<PlainPool>(g_threads);
  return *p;
}

// Every benchmark takes the thread count as its argument.
void threads_from(benchmark::State& state) { g_threads = static_cast<std::size_t>(state.range(0)); }

// Runs a coroutine on its own strand of the plain pool and waits for it.
template <typename T>
T plain_run(asio::awaitable<T> body) {
  // Lives on this stack frame and is captured by reference, so the function has to block until the
  // handler has filled it. Call this from the benchmark thread only: on a one-thread pool, a call
  // from a handler would block the thread that must run the body.
  std::promise<T> done;
  auto fut = done.get_future();
  // The handler takes a T by value, so T cannot be void. That is why bodies with no result return
  // an int 0. An exception from the body travels through the promise and is thrown again by
  // fut.get().
  asio::co_spawn(asio::make_strand(plain().io), std::move(body), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return fut.get();
}

template <typename T>
T toolkit_run(asio::awaitable<T> body) {
  return toolkit().block_on(std::move(body)).value();
}

// The smallest useful task. Over one batch the results are 1 to 1000, so each spawn benchmark
// should sum to 500500.
asio::awaitable<int> child(int i) { co_return i + 1; }

// ---------------------------------------------------------------------------
// spawn and await

void BM_SpawnJoin_Toolkit(benchmark::State& state) {
  threads_from(state);
  auto h = toolkit().handle();
  for (auto _ : state) {
    long sum = toolkit_run([](pa::Handle h) -> asio::awaitable<long> {
      long s = 0;
      for (int i = 0; i < kBatch; ++i) {
        // Each child is joined before the next is spawned, so this measures one round trip at a
        // time, not parallel throughput.
        auto j = h.spawn(child(i));
        s += (co_await j.join()).value();
      }
      co_return s;
    }(h));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Runs with 1 and then 4 worker threads. Real time is used because the work happens on pool
// threads, which the benchmark thread's own processor time would not show.
BENCHMARK(BM_SpawnJoin_Toolkit)->Arg(1)->Arg(4)->UseRealTime();

void BM_SpawnJoin_AsioCoSpawn(benchmark::State& state) {
  threads_from(state);
  for (auto _ : state) {
    long sum = plain_run([]() -> asio::awaitable<long> {
      long s = 0;
      for (int i = 0; i < kBatch; ++i) {
        // A new strand per child matches the toolkit side, where each child is a task of its own.
        // Awaiting the co_spawn brings the result back to the parent.
        s += co_await asio::co_spawn(asio::make_strand(plain().io), child(i), asio::use_awaitable);
      }
      co_return s;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnJoin_AsioCoSpawn)->Arg(1)->Arg(4)->UseRealTime();

// Callback style: post the work to a fresh strand, post the result back to
// the caller's strand, go on from there.
struct PostChain {
  // Calls plain() when the chain is constructed, so threads_from must have set the thread count
  // before that.
  asio::strand<asio::io_context::executor_type> home = asio::make_strand(plain().io);
  int left = kBatch;
  long sum = 0;
  std::promise<long> done;

  // Runs only on home, so left and sum need no lock. With left at 1000, the first call takes it to
  // 999 and posts i = 999, which comes back as 1000; the last round adds 1. The call that finds 0
  // posts nothing and publishes the sum.
  void step() {
    if (left-- == 0) {
      done.set_value(sum);
      return;
    }
    int i = left;
    // The handlers keep only a pointer to the chain, so it must stay alive until done is set.
    asio::post(asio::make_strand(plain().io), [this, i] {
      int r = i + 1;
      asio::post(home, [this, r] {
        sum += r;
        step();
      });
    });
  }
};

void BM_SpawnJoin_AsioPost(benchmark::State& state) {
  threads_from(state);
  for (auto _ : state) {
    PostChain chain;
    auto fut = chain.done.get_future();
    // The first step is posted to home as well, so that every call of step() runs on that strand.
    asio::post(chain.home, [&chain] { chain.step(); });
    // Blocks until the last step has published the sum; the chain is a local of this loop and its
    // handlers still point at it until then.
    benchmark::DoNotOptimize(fut.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnJoin_AsioPost)->Arg(1)->Arg(4)->UseRealTime();

// ---------------------------------------------------------------------------
// mutex

void BM_MutexUncontended_Toolkit(benchmark::State& state) {
  threads_from(state);
  pa::Mutex m;
  long counter = 0;
  for (auto _ : state) {
    toolkit_run([](pa::Mutex& m, long& counter) -> asio::awaitable<int> {
      for (int i = 0; i < kBatch; ++i) {
        // The lock is held by g and let go at the end of each pass, so one item is one lock and
        // one unlock. Nobody else wants the mutex here.
        auto g = co_await m.lock();
        ++counter;
      }
      co_return 0;
    }(m, counter));
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexUncontended_Toolkit)->Arg(1)->Arg(4)->UseRealTime();

// The strand as the lock: hop onto it for the critical section, hop back.
asio::awaitable<void> strand_section(asio::strand<asio::io_context::executor_type>& lock, long& counter) {
  // Remembers the coroutine's own executor before the first hop, so that it can return there
  // afterwards.
  auto home = co_await asio::this_coro::executor;
  // Resumes the coroutine on the lock's strand. The strand runs one handler at a time, so the code
  // up to the next suspension is the critical section. A co_await in between would let another
  // section in before this one had finished.
  co_await asio::post(asio::bind_executor(lock, asio::use_awaitable));
  ++counter;
  // Suspending here frees the strand; the caller then goes on from its own executor. Each section
  // therefore costs two posts.
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
}

void BM_MutexUncontended_AsioStrand(benchmark::State& state) {
  threads_from(state);
  auto lock = asio::make_strand(plain().io);
  long counter = 0;
  for (auto _ : state) {
    plain_run([](asio::strand<asio::io_context::executor_type>& lock, long& counter) -> asio::awaitable<int> {
      for (int i = 0; i < kBatch; ++i) co_await strand_section(lock, counter);
      co_return 0;
    }(lock, counter));
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexUncontended_AsioStrand)->Arg(1)->Arg(4)->UseRealTime();

// Divides kBatch evenly: 8 tasks of 125 locks make the 1000 items reported. With 7, each would do
// 142, or 994 in all, and the item count would be wrong.
constexpr int kContenders = 8;

void BM_MutexContended_Toolkit(benchmark::State& state) {
  threads_from(state);
  auto h = toolkit().handle();
  pa::Mutex m;
  long counter = 0;
  for (auto _ : state) {
    toolkit_run([](pa::Handle h, pa::Mutex& m, long& counter) -> asio::awaitable<int> {
      std::vector<pa::JoinHandle<void>> hs;
      for (int t = 0; t < kContenders; ++t) {
        // The mutex and counter are parameters, not captures. A coroutine keeps its parameters in
        // its frame, while captures would stay in this temporary lambda, which is gone when the
        // statement ends and the task may still be running.
        hs.push_back(h.spawn([](pa::Mutex& m, long& counter) -> asio::awaitable<void> {
          for (int i = 0; i < kBatch / kContenders; ++i) {
            auto g = co_await m.lock();
            ++counter;
          }
        }(m, counter)));
      }
      // Waits for every contender before the body ends, so no task of this batch is left using the
      // mutex or counter when the next one starts.
      for (auto& j : hs) (void)co_await j.join();
      co_return 0;
    }(h, m, counter));
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexContended_Toolkit)->Arg(1)->Arg(4)->UseRealTime();

void BM_MutexContended_AsioStrand(benchmark::State& state) {
  threads_from(state);
  // The one strand all contenders share. Each coroutine also gets a strand of its own, so they can
  // run in parallel and meet only here.
  auto lock = asio::make_strand(plain().io);
  long counter = 0;
  for (auto _ : state) {
    // Atomic because the completion handlers run on different strands. The handler that takes it
    // from 1 to 0 is the only one to set done.
    std::atomic<int> left{kContenders};
    std::promise<void> done;
    for (int t = 0; t < kContenders; ++t) {
      asio::co_spawn(
          asio::make_strand(plain().io),
          [](asio::strand<asio::io_context::executor_type>& lock, long& counter) -> asio::awaitable<void> {
            for (int i = 0; i < kBatch / kContenders; ++i) co_await strand_section(lock, counter);
          }(lock, counter),
          [&](std::exception_ptr) {
            // A contender that ends with an exception is counted too, so the wait below still
            // finishes.
            if (--left == 0) done.set_value();
          });
    }
    done.get_future().get();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexContended_AsioStrand)->Arg(1)->Arg(4)->UseRealTime();

// ---------------------------------------------------------------------------
// channel throughput: one producer, one consumer, 10000 values

constexpr int kMessages = 10000;
// Both bounded channels use this size. With 10000 values to pass, the sender fills it and has to
// wait for the receiver, so back-pressure is part of the figure.
constexpr std::size_t kCapacity = 64;

void BM_Channel_Toolkit(benchmark::State& state) {
  threads_from(state);
  auto h = toolkit().handle();
  for (auto _ : state) {
    long sum = toolkit_run([](pa::Handle h) -> asio::awaitable<long> {
      // The sender is moved into the producer, so no copy stays here. When the producer ends, its
      // sender goes with it and recv() comes back empty, which ends the loop below; a sender kept
      // here would leave it waiting.
      auto [tx, rx] = pa::channel<int>(kCapacity);
      auto producer = h.spawn([](pa::Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < kMessages; ++i) (void)co_await tx.send(i);
      }(std::move(tx)));
      long s = 0;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        s += *v;
      }
      (void)co_await producer.join();
      co_return s;
    }(h));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Channel_Toolkit)->Arg(1)->Arg(4)->UseRealTime();

// Each value posted as a handler to the consumer's strand (no back-pressure).
void BM_Channel_AsioPost(benchmark::State& state) {
  threads_from(state);
  for (auto _ : state) {
    // sum and seen are touched only by handlers on this strand, so they need no atomics.
    auto consumer = asio::make_strand(plain().io);
    long sum = 0;
    int seen = 0;
    std::promise<void> done;
    // The producer loop runs on a different strand, so with 4 threads values can be consumed while
    // others are still being posted.
    asio::post(asio::make_strand(plain().io), [&] {
      for (int i = 0; i < kMessages; ++i) {
        asio::post(consumer, [&, i] {
          sum += i;
          // Handlers run one at a time, so exactly one sees the count reach 10000 and wakes the
          // benchmark thread. The sum is then 0 + 1 + ... + 9999 = 49995000.
          if (++seen == kMessages) done.set_value();
        });
      }
    });
    done.get_future().get();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Channel_AsioPost)->Arg(1)->Arg(4)->UseRealTime();

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

void BM_Channel_AsioConcurrentChannel(benchmark::State& state) {
  threads_from(state);
  for (auto _ : state) {
    long sum = plain_run([]() -> asio::awaitable<long> {
      // Shared by the receiver here and the detached producer, which nobody joins; whichever
      // finishes last frees the channel.
      auto ch = std::make_shared<AsioChannel>(plain().io, kCapacity);
      asio::co_spawn(
          asio::make_strand(plain().io),
          [](std::shared_ptr<AsioChannel> ch) -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i)
              co_await ch->async_send(boost::system::error_code(), i, asio::use_awaitable);
          }(ch),
          asio::detached);
      long s = 0;
      // Receives exactly as many values as the producer sends, so the channel never has to be
      // closed to end the loop.
      for (int i = 0; i < kMessages; ++i) s += co_await ch->async_receive(asio::use_awaitable);
      co_return s;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Channel_AsioConcurrentChannel)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
