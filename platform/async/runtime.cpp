#include "platform/async/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/async/detail/blocking_pool.h"
#include "platform/async/detail/task_executor.h"
#include "platform/facts/diagnostics.h"
#include "platform/facts/facts.h"

namespace asio = boost::asio;

namespace platform::async::detail {

namespace {

thread_local RuntimeInner* t_runtime = nullptr;
thread_local bool t_worker = false;

constexpr std::string_view kTarget = "platform::async";

[[noreturn]] void fatal(const char* what) { facts::fatal_diagnostic(kTarget, what); }

// An io_context whose services can be shut down (every pending handler
// destroyed) before the context itself goes: strands of finished tasks may
// still be referenced for a moment and their destructors reach the strand
// service.
class RuntimeContext : public asio::io_context {
 public:
  explicit RuntimeContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  void shut_down_services() { shutdown(); }
};

}  // namespace

class RuntimeInner : public std::enable_shared_from_this<RuntimeInner> {
 public:
  explicit RuntimeInner(RuntimeOptions o)
      : opts(std::move(o)),
        workers_wanted(opts.worker_threads != 0 ? opts.worker_threads
                                                : platform::facts::available_processors().value_or(1)),
        io(static_cast<int>(workers_wanted)),
        registry(&registry_of(io)) {}

  ~RuntimeInner() { shutdown(); }

  std::expected<void, std::error_code> start() {
    work.emplace(io.get_executor());
    pool = std::make_unique<BlockingPool>(
        opts.max_blocking_threads, opts.blocking_keep_alive, [this] { return next_thread_name(); },
        [this](const std::string& name) { on_thread_start(false, name); });
    try {
      for (std::size_t i = 0; i < workers_wanted; ++i) {
        workers.emplace_back(&RuntimeInner::worker_main, this, next_thread_name());
      }
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());
    }
    return {};
  }

  void shutdown() {
    std::lock_guard lock(shutdown_mu);
    if (shut_down) return;
    if (t_runtime == this) fatal("a runtime cannot be shut down from one of its own threads");
    shut_down = true;
    closed.store(true);
    while (inflight.load() != 0) std::this_thread::yield();
    // Blocking jobs first, while tasks still run: a job may be waiting for one.
    if (pool) pool->shutdown();
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    workers.clear();
    // Every task that has not ended is destroyed here.
    io.shut_down_services();
  }

  // Brackets a spawn so that shutdown never races with it.
  bool enter() {
    inflight.fetch_add(1);
    if (closed.load()) {
      inflight.fetch_sub(1);
      return false;
    }
    return true;
  }
  void leave() { inflight.fetch_sub(1); }

  // Called by whoever starts a thread, before starting it.
  std::string next_thread_name() {
    return opts.thread_name ? opts.thread_name() : opts.name + "-" + std::to_string(thread_counter.fetch_add(1));
  }

  void on_thread_start(bool worker, std::string name) {
    t_runtime = this;
    t_worker = worker;
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
  }

  void worker_main(std::string name) {
    on_thread_start(true, std::move(name));
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // Our own handlers do not throw; someone else's did. Keep the worker.
        facts::diagnostic(facts::DiagnosticLevel::error, kTarget,
                          fmt::format("a handler on runtime {} threw: {}", opts.name, e.what()));
      } catch (...) {
        facts::diagnostic(facts::DiagnosticLevel::error, kTarget,
                          fmt::format("a handler on runtime {} threw", opts.name));
      }
    }
  }

  RuntimeOptions opts;
  std::size_t workers_wanted;
  RuntimeContext io;
  WaitRegistry* registry;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::unique_ptr<BlockingPool> pool;
  std::atomic<bool> closed{false};
  std::atomic<int> inflight{0};
  std::atomic<std::uint64_t> thread_counter{0};
  std::mutex shutdown_mu;
  bool shut_down = false;
};

void launch(RuntimeInner& rt, const std::shared_ptr<TaskStateBase>& st, asio::awaitable<void> body,
            LocalMapPtr locals) {
  if (!rt.enter()) {
    st->finish_error(JoinError{JoinError::Kind::Cancelled, "runtime is shut down"});
    return;  // `body`, never started, goes here
  }
  TaskExecutor ex(boost::intrusive_ptr<TaskCore>(
      new TaskCore(asio::make_strand(rt.io.get_executor()), std::move(locals), rt.registry, rt.shared_from_this())));
  st->attach(asio::any_io_executor(ex));
  // The task's coroutine keeps using its cancellation state (which lives in
  // st's signal) after the body has finished and a joiner may have dropped
  // st: the completion handler holds st until the coroutine is done with it,
  // then lets go of the state (which refers to the task's executor and so to
  // its locals) rather than keeping it as long as a join handle lives.
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(st->abort_slot(), [st](std::exception_ptr) { st->coroutine_done(); }));
  rt.leave();
}

namespace {

struct BlockingWrap {
  LocalMapPtr locals;
  void (*run)(void*);
  void (*drop)(void*);
  void* ctx;

  static void run_it(void* p) {
    auto* w = static_cast<BlockingWrap*>(p);
    {
      LocalsInstall install(w->locals.get());
      w->run(w->ctx);
    }
    delete w;
  }
  static void drop_it(void* p) {
    auto* w = static_cast<BlockingWrap*>(p);
    w->drop(w->ctx);
    delete w;
  }
};

}  // namespace

void submit_blocking(RuntimeInner& rt, LocalMapPtr locals, void (*run)(void*), void* ctx, void (*drop)(void*)) {
  if (!rt.enter()) {
    drop(ctx);
    return;
  }
  auto* w = new BlockingWrap{std::move(locals), run, drop, ctx};
  rt.pool->submit(BlockingPool::Job{&BlockingWrap::run_it, &BlockingWrap::drop_it, w});
  rt.leave();
}

void check_block_on(const RuntimeInner& rt) {
  if (t_runtime == &rt && t_worker) fatal("block_on called on a worker thread of the same runtime");
}

}  // namespace platform::async::detail

namespace platform::async {

std::optional<Handle> Handle::try_current() {
  detail::RuntimeInner* rt = detail::t_runtime;
  if (rt == nullptr) return std::nullopt;
  auto inner = rt->weak_from_this().lock();
  if (!inner) return std::nullopt;
  return Handle(std::move(inner));
}

asio::any_io_executor Handle::executor() const { return inner_->io.get_executor(); }

const std::string& Handle::name() const { return inner_->opts.name; }

bool Handle::is_shut_down() const { return inner_->closed.load(); }

std::size_t Handle::blocking_threads() const { return inner_->pool ? inner_->pool->thread_count() : 0; }

std::expected<Runtime, std::error_code> Runtime::create(RuntimeOptions options) {
  auto inner = std::make_shared<detail::RuntimeInner>(std::move(options));
  if (auto started = inner->start(); !started) {
    inner->shutdown();
    return std::unexpected(started.error());
  }
  return Runtime(std::move(inner));
}

Runtime::Runtime(std::shared_ptr<detail::RuntimeInner> inner) noexcept : inner_(std::move(inner)) {}
Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    shutdown();
    inner_ = std::move(o.inner_);
  }
  return *this;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (inner_) inner_->shutdown();
}

}  // namespace platform::async
