#pragma once
// The checkpoint store's one door to the revision library: every library
// command of the process runs on one thread, "vorn-exec", strictly one after
// another, while its caller blocks.
//
//   auto code = exec::block_on([g, a] { return vorn::repository::gc_blocking(g, a, std::nullopt); });
//   auto rev = run_op<std::optional<CommittedRevision>>("revision::commit", build, on_commit);
//   if (!rev) log(rev.error().text());
//
// Faults (the thread cannot start, a call made on the executor thread itself,
// a command that throws) come back as values; the executor goes on with the
// next job. Locks: `repo_op_lock` (engine.h) is the outer lock of the store;
// the collector mutexes of `run_op` are inner locks held for one update.
// Store phases call these functions on blocking-pool threads, never on the
// async runtime's I/O workers.
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-revision/src/event.h"

namespace boost::asio {
class io_context;
}

namespace app_lib::core::checkpoints::vorn {

// A failure that is not the command's result: a programming error or an
// exhausted resource. `cause` holds what a throwing command threw.
struct ExecFault {
  std::string text;
  std::exception_ptr cause;
  std::string to_string() const { return text; }
};

// The error of every store step that runs a library command or touches the
// store's files.
struct VornError {
  enum class Kind { op, no_result, io, json, rollback_failed, fault };
  Kind kind = Kind::io;
  std::string op;                    // op, no_result: "revision::commit", ...
  std::int32_t code = 0;             // op
  std::vector<std::string> details;  // op: error texts in arrival order
  // op: what the library found to be the cause (a permission slip, a full
  // disk, damaged content); io: the same read from `io`.
  vorn_revision::event::VornErrorCause cause = vorn_revision::event::VornErrorCause::None;
  std::error_code io;                              // io: the cause when it is a system error
  std::string message;                             // io, json, fault: the error's own text
  std::shared_ptr<VornError> operation, rollback;  // rollback_failed

  static VornError from_op(std::string_view op, std::int32_t code, std::vector<std::string> details,
                           vorn_revision::event::VornErrorCause cause = vorn_revision::event::VornErrorCause::None);
  static VornError io_error(std::error_code ec, std::string text = {});
  static VornError io_text(std::string text);
  static VornError json_error(std::string text);
  static VornError from_fault(const ExecFault& fault);
  std::string text() const;
  std::string to_string() const { return text(); }
};

// The details written as a list: ["a", "b \"q\"\n"] with backslash escapes.
std::string details_text(const std::vector<std::string>& details);

namespace exec {

// Runs on "vorn-exec"; the argument is the executor's single-threaded runtime.
using ExecutorJob = std::function<void(boost::asio::io_context&)>;
// One command in its blocking form, built on the caller's thread.
using Command = std::move_only_function<std::int32_t()>;

inline constexpr std::string_view kReentrantText =
    "re-entrant exec::block_on on the Vorn executor thread would deadlock; restructure the caller so the callback "
    "does not call back into block_on";

// Starts the executor on first use (one thread however many callers race).
[[nodiscard]] std::expected<void, ExecFault> executor();
// Runs the command on the executor and waits for its result code.
[[nodiscard]] std::expected<std::int32_t, ExecFault> block_on(Command command);
// True on the executor thread.
bool on_executor_thread() noexcept;
// Whether the executor has been started in this process.
bool started() noexcept;
// The executor thread's system id, 0 before it starts (for tests).
unsigned long executor_thread_id() noexcept;

}  // namespace exec

// Mutex access that survives a holder that failed while holding it; in C++ a
// std::mutex is released by unwinding, so this is a plain lock.
std::unique_lock<std::mutex> lock(std::mutex& mu);

using Event = vorn_revision::event::VornEvent;
using EventCallback = std::function<void(const Event&)>;

// Error texts a command sends: error events, then a non-empty completion text.
void collect_details(const Event& event, std::vector<std::string>& details);
// The cause the completion event names; `cause` is left as it is for other events.
void collect_cause(const Event& event, vorn_revision::event::VornErrorCause& cause);

// Runs one command through the executor with a callback that collects the
// error texts and lets `on_event` fill the result slot. A nonzero code is an
// `op` error; an empty slot is returned as it is.
template <class T>
std::expected<T, VornError> run_op(std::string_view op, std::function<exec::Command(EventCallback)> build,
                                   std::function<void(const Event&, T&)> on_event) {
  struct Collector {
    std::mutex details_mu;
    std::vector<std::string> details;                                                         // guarded by details_mu
    vorn_revision::event::VornErrorCause cause = vorn_revision::event::VornErrorCause::None;  // guarded by details_mu
    std::mutex slot_mu;
    T slot{};
  };
  auto c = std::make_shared<Collector>();
  EventCallback callback = [c, on_event](const Event& event) {
    {
      auto held = lock(c->details_mu);
      collect_details(event, c->details);
      collect_cause(event, c->cause);
    }
    if (on_event) {
      auto held = lock(c->slot_mu);
      on_event(event, c->slot);
    }
  };
  auto code = exec::block_on(build(std::move(callback)));
  if (!code) return std::unexpected(VornError::from_fault(code.error()));
  if (*code != 0) {
    auto held = lock(c->details_mu);
    return std::unexpected(VornError::from_op(op, *code, std::move(c->details), c->cause));
  }
  auto held = lock(c->slot_mu);
  return std::move(c->slot);
}

}  // namespace app_lib::core::checkpoints::vorn
