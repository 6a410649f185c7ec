#pragma once
// Error values of the async toolkit. Every fallible operation answers one of
// these through std::expected; only cancellation travels as an exception
// (boost::system::system_error with operation_aborted), because that is how an
// Asio coroutine learns that the operation it awaited was cancelled.
#include <string>

namespace platform::async {

// Why a task did not deliver its value.
struct JoinError {
  enum class Kind {
    // The task was aborted, or dropped before it finished (runtime shut down,
    // join set dropped, blocking job never started).
    Cancelled,
    // The task's body ended with an exception.
    Failed,
  };
  Kind kind = Kind::Cancelled;
  std::string message;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_failed() const { return kind == Kind::Failed; }
  // For a log line or an answer: the failure's own message, else what ended the task.
  std::string text() const {
    if (!message.empty()) return message;
    return is_cancelled() ? "task was cancelled" : "task failed";
  }
};

// A semaphore wait that cannot succeed any more.
enum class AcquireError { Closed };
enum class TryAcquireError { Closed, NoPermits };

// Channel results. A failed send hands the value back.
template <typename T>
struct SendError {
  T value;
};
template <typename T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};
// The sending side is gone (and, for queues, nothing is buffered any more).
enum class RecvError { Closed };
enum class TryRecvError { Empty, Closed };

// with_timeout ran out of time before the operation finished.
struct Elapsed {};

}  // namespace platform::async
