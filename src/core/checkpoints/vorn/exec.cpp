#include "src/core/checkpoints/vorn/exec.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/checkpoints/vorn/exec_test_hooks.h"
#include "src/core/log.h"
#include "vorn/src/remote/service_process.h"

namespace app_lib::core::checkpoints::vorn {

namespace {

namespace event = vorn_revision::event;

// The job channel: many senders, one receiver (the executor thread). It is
// never closed while the process runs.
constexpr std::string_view kTarget = "app_lib::core::checkpoints::vorn::exec";

struct JobQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<exec::ExecutorJob> jobs;  // guarded by mu
  bool receiver_alive = true;          // guarded by mu
  // Why the executor ended ("build vorn executor runtime: <cause>"); set with
  // receiver_alive = false, guarded by mu.
  std::string fault;
};

std::mutex g_start_mu;
// set once, under g_start_mu
std::shared_ptr<JobQueue>& queue_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<std::shared_ptr<JobQueue>>();
  return value;
}
std::atomic<unsigned long> g_thread_id{0};
thread_local bool t_on_executor = false;
// guarded by g_start_mu
exec::test_hooks::RuntimeFault& runtime_fault_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<exec::test_hooks::RuntimeFault>();
  return value;
}

// A caller's fault text with the executor's own fault after it, once there is one.
std::string with_executor_fault(std::string text, JobQueue& queue) {
  std::lock_guard held(queue.mu);
  if (!queue.fault.empty()) text += ": " + queue.fault;
  return text;
}

void executor_loop(std::shared_ptr<JobQueue> queue, exec::test_hooks::RuntimeFault runtime_fault) {
  t_on_executor = true;
  g_thread_id.store(static_cast<unsigned long>(pthread_self()));
  std::unique_ptr<boost::asio::io_context> io;
  std::string cause;
  if (std::error_code injected = runtime_fault ? runtime_fault() : std::error_code()) {
    cause = injected.message();
  } else {
    try {
      io = std::make_unique<boost::asio::io_context>(1);
    } catch (const boost::system::system_error& e) {
      cause = e.code().message();
    } catch (const std::exception& e) {
      cause = e.what();
    }
  }
  if (!io) {
    // Without a runtime the executor ends: queued jobs are dropped so their
    // callers learn it, and later submissions are refused; every one of them
    // is told why, and so is the log, once.
    const std::string fault = fmt::format("build vorn executor runtime: {}", cause);
    log::error(kTarget, "{}", fault);
    std::deque<exec::ExecutorJob> dropped;
    {
      std::lock_guard held(queue->mu);
      queue->fault = fault;
      queue->receiver_alive = false;
      dropped.swap(queue->jobs);
    }
    return;
  }
  for (;;) {
    exec::ExecutorJob job;
    {
      std::unique_lock held(queue->mu);
      queue->ready.wait(held, [&] { return !queue->jobs.empty(); });
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job(*io);
    // Work a command left on this runtime moves on only between jobs.
    io->restart();
    io->poll();
  }
}

std::string escape_detail(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (ch < 0x20 || ch == 0x7f)
          out += fmt::format("\\u{{{:x}}}", ch);
        else
          out += static_cast<char>(ch);
    }
  }
  return out;
}

}  // namespace

std::string details_text(const std::vector<std::string>& details) {
  std::string out = "[";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + escape_detail(details[i]) + '"';
  }
  return out + "]";
}

VornError VornError::from_op(std::string_view op, std::int32_t code, std::vector<std::string> details,
                             event::VornErrorCause cause) {
  // A command that ran out of descriptors says what the limit is, since
  // raising it is the remedy.
  const bool out_of_descriptors = std::any_of(details.begin(), details.end(), [](const std::string& d) {
    return d.find(std::strerror(EMFILE)) != std::string::npos;
  });
  if (struct rlimit limit{}; out_of_descriptors && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    details.push_back(fmt::format("open-file limit: {} (hard limit {})", text(limit.rlim_cur), text(limit.rlim_max)));
  }
  VornError e;
  e.kind = Kind::op;
  e.op = op;
  e.code = code;
  e.details = std::move(details);
  e.cause = cause;
  return e;
}

VornError VornError::io_error(std::error_code ec, std::string text) {
  VornError e;
  e.kind = Kind::io;
  e.io = ec;
  if (ec == std::errc::no_such_file_or_directory)
    e.cause = event::VornErrorCause::NotFound;
  else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    e.cause = event::VornErrorCause::PermissionDenied;
  else if (ec == std::errc::no_space_on_device)
    e.cause = event::VornErrorCause::NoSpace;
  else if (ec)
    e.cause = event::VornErrorCause::Io;
  e.message = text.empty() ? ec.message() : std::move(text);
  return e;
}

VornError VornError::io_text(std::string text) {
  VornError e;
  e.kind = Kind::io;
  e.message = std::move(text);
  return e;
}

VornError VornError::json_error(std::string text) {
  VornError e;
  e.kind = Kind::json;
  e.message = std::move(text);
  return e;
}

VornError VornError::from_fault(const ExecFault& fault) {
  VornError e;
  e.kind = Kind::fault;
  e.message = fault.text;
  return e;
}

std::string VornError::text() const {
  switch (kind) {
    case Kind::op: return fmt::format("vorn op `{}` failed with code {}; details: {}", op, code, details_text(details));
    case Kind::no_result: return fmt::format("vorn op `{}` produced no result event", op);
    case Kind::rollback_failed:
      return fmt::format("operation failed: {}; restoring the original revision also failed: {}",
                         operation ? operation->text() : "", rollback ? rollback->text() : "");
    case Kind::io:
    case Kind::json:
    case Kind::fault: return message;
  }
  return message;
}

namespace exec {

std::expected<void, ExecFault> executor() {
  std::lock_guard held(g_start_mu);
  if (queue_slot()) return {};
  // The checkpoint stores belong to this application: their commands never
  // go to an outside service executable, whatever the user configured for
  // their own repositories.
  ::vorn::remote::service_process::run_commands_in_process();
  auto queue = std::make_shared<JobQueue>();
  try {
    std::thread thread(executor_loop, queue, runtime_fault_slot());
    pthread_setname_np(thread.native_handle(), "vorn-exec");
    thread.detach();
  } catch (const std::system_error&) {
    // Left unset: the next caller tries again.
    return std::unexpected(ExecFault{"spawn vorn executor thread", nullptr});
  }
  queue_slot() = std::move(queue);
  return {};
}

std::expected<std::int32_t, ExecFault> block_on(Command command) {
  if (t_on_executor) return std::unexpected(ExecFault{std::string(kReentrantText), nullptr});
  using Outcome = std::expected<std::int32_t, ExecFault>;
  auto result = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> waiting = result->get_future();
  auto shared_command = std::make_shared<Command>(std::move(command));
  ExecutorJob job = [shared_command, result](boost::asio::io_context&) {
    try {
      result->set_value((*shared_command)());
    } catch (const std::exception& e) {
      result->set_value(std::unexpected(ExecFault{e.what(), std::current_exception()}));
    } catch (...) {
      result->set_value(std::unexpected(ExecFault{"unknown failure", std::current_exception()}));
    }
  };
  if (auto started = executor(); !started) return std::unexpected(started.error());
  std::shared_ptr<JobQueue> queue;
  {
    std::lock_guard held(g_start_mu);
    queue = queue_slot();
  }
  {
    std::lock_guard held(queue->mu);
    if (!queue->receiver_alive) {
      return std::unexpected(ExecFault{"vorn executor thread alive: " + queue->fault, nullptr});
    }
    queue->jobs.push_back(std::move(job));
  }
  queue->ready.notify_one();
  // The job owns the only other reference to the promise: if the executor
  // drops it unrun, the future reports the broken promise.
  result.reset();
  try {
    return waiting.get();
  } catch (const std::future_error& e) {
    return std::unexpected(ExecFault{
        with_executor_fault(fmt::format("vorn executor stopped before producing a result: {}", e.what()), *queue),
        std::current_exception()});
  }
}

bool on_executor_thread() noexcept { return t_on_executor; }

bool started() noexcept {
  std::lock_guard held(g_start_mu);
  return queue_slot() != nullptr;
}

unsigned long executor_thread_id() noexcept { return g_thread_id.load(); }

namespace test_hooks {

void set_runtime_fault(RuntimeFault fault) {
  std::lock_guard held(g_start_mu);
  runtime_fault_slot() = std::move(fault);
}

std::size_t queued_jobs() {
  std::shared_ptr<JobQueue> queue;
  {
    std::lock_guard held(g_start_mu);
    queue = queue_slot();
  }
  if (!queue) return 0;
  std::lock_guard held(queue->mu);
  return queue->jobs.size();
}

}  // namespace test_hooks

}  // namespace exec

std::unique_lock<std::mutex> lock(std::mutex& mu) { return std::unique_lock(mu); }

void collect_cause(const Event& e, event::VornErrorCause& cause) {
  if (auto c = e.get_if<event::VornEventIndex::Complete>(); c && c->status != 0) cause = c->detail.cause;
}

void collect_details(const Event& e, std::vector<std::string>& details) {
  if (auto p = e.get_if<1>()) {
    details.push_back(p->f1.to_string());
  } else if (auto c = e.get_if<event::VornEventIndex::Complete>()) {
    if (auto text = c->detail.message.to_string(); !text.empty()) details.push_back(std::move(text));
  }
}

}  // namespace app_lib::core::checkpoints::vorn
