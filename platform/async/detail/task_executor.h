#pragma once
// The executor every task of this toolkit runs on (included by .cpp files only).
//
// A task is one coroutine on its own strand of the runtime's io_context: its
// pieces never run in parallel, so Asio's cancellation slots (which are not
// thread-safe) can be emitted on the strand, and Asio's `||`-style composition
// is safe on a multi-threaded context. The executor also carries the task's
// locals and installs them around every function it runs (see task_local.h).
//
// Blocking semantics: "possibly" runs inline only when the caller already runs
// on this task's strand; anything coming from elsewhere is queued. So spawning
// never runs the child inside the spawner, as it would with a plain strand over
// a possibly-blocking io_context executor.
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include "platform/async/detail/locals.h"

namespace platform::async::detail {

class WaitRegistry;

using IoExecutor = boost::asio::io_context::executor_type;
using Strand = boost::asio::strand<IoExecutor>;
using StrandNever =
    std::decay_t<decltype(boost::asio::require(std::declval<const Strand&>(), boost::asio::execution::blocking.never))>;
// Queued as a continuation of the running handler: the worker that queues it
// runs it next, without waking another thread (Asio's defer).
using StrandNeverCont = std::decay_t<decltype(boost::asio::require(std::declval<const StrandNever&>(),
                                                                   boost::asio::execution::relationship.continuation))>;

struct TaskCore : boost::intrusive_ref_counter<TaskCore, boost::thread_safe_counter> {
  TaskCore(Strand s, LocalMapPtr l, WaitRegistry* r, std::shared_ptr<void> keep)
      : keep_alive(std::move(keep)),
        strand(std::move(s)),
        strand_never(boost::asio::require(strand, boost::asio::execution::blocking.never)),
        strand_never_cont(boost::asio::require(strand_never, boost::asio::execution::relationship.continuation)),
        locals(std::move(l)),
        registry(r) {}

  // The runtime owning the io_context, so that the strand (whose destructor
  // reaches into the context's strand service) never outlives the context.
  // First member: released last.
  std::shared_ptr<void> keep_alive;
  Strand strand;
  StrandNever strand_never;
  StrandNeverCont strand_never_cont;
  LocalMapPtr locals;
  WaitRegistry* registry;
};

template <typename F>
struct RunWithLocals {
  LocalMapPtr locals;
  F f;
  void operator()() {
    LocalsInstall install(locals.get());
    std::move(f)();
  }
};

class TaskExecutor {
 public:
  explicit TaskExecutor(boost::intrusive_ptr<TaskCore> core, bool never = false, bool continuation = false) noexcept
      : core_(std::move(core)), never_(never), cont_(continuation) {}
  // Asio requires executors to copy without throwing; intrusive_ptr's copy
  // does not say so although it cannot throw.
  TaskExecutor(const TaskExecutor& o) noexcept : core_(o.core_), never_(o.never_), cont_(o.cont_) {}
  TaskExecutor(TaskExecutor&& o) noexcept : core_(std::move(o.core_)), never_(o.never_), cont_(o.cont_) {}
  TaskExecutor& operator=(const TaskExecutor& o) noexcept {
    core_ = o.core_;
    never_ = o.never_;
    cont_ = o.cont_;
    return *this;
  }
  TaskExecutor& operator=(TaskExecutor&& o) noexcept {
    core_ = std::move(o.core_);
    never_ = o.never_;
    cont_ = o.cont_;
    return *this;
  }

  TaskCore* core() const noexcept { return core_.get(); }

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(core_->strand, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) const noexcept {
    return cont_ ? boost::asio::execution::relationship_t(boost::asio::execution::relationship.continuation)
                 : boost::asio::execution::relationship_t(boost::asio::execution::relationship.fork);
  }
  TaskExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return TaskExecutor(core_, true, cont_);
  }
  TaskExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return TaskExecutor(core_, false, cont_);
  }
  TaskExecutor require(boost::asio::execution::relationship_t::fork_t) const noexcept {
    return TaskExecutor(core_, never_, false);
  }
  TaskExecutor require(boost::asio::execution::relationship_t::continuation_t) const noexcept {
    return TaskExecutor(core_, never_, true);
  }

  template <typename Function>
  void execute(Function&& f) const {
    using Wrapped = RunWithLocals<std::decay_t<Function>>;
    if (!never_ && core_->strand.running_in_this_thread()) {
      core_->strand.execute(Wrapped{core_->locals, std::forward<Function>(f)});
    } else if (cont_) {
      core_->strand_never_cont.execute(Wrapped{core_->locals, std::forward<Function>(f)});
    } else {
      core_->strand_never.execute(Wrapped{core_->locals, std::forward<Function>(f)});
    }
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.core_ == b.core_ && a.never_ == b.never_ && a.cont_ == b.cont_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  boost::intrusive_ptr<TaskCore> core_;
  bool never_;
  bool cont_;
};

// An executor for a child that runs on the same strand as the coroutine whose
// executor is `parent`, with `locals` instead of the parent's. A parent that
// is not a task gets a new strand on its io_context.
TaskExecutor child_executor(const boost::asio::any_io_executor& parent, LocalMapPtr locals);

}  // namespace platform::async::detail
