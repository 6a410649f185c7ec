#pragma once
// An agent's restore waits for the user's consent. The coordinator keeps at
// most one such request, has the web interface ask the user, and carries the
// outcome of the confirmed restore back to the agent's waiting request.
//
//   auto begun = coordinator.begin_request(id, cid, title, time);   // prompts the user
//   auto waiting = coordinator.wait_for_decision(begun->request_id, std::move(begun->receiver));
//   auto end = co_await std::move(waiting);                         // decided, timeout or dropped
//
// The slot lock is held only for short checks and updates, never across an
// await, a callback or a channel send. The 120 s wait runs on the toolkit's
// clock (platform/async/time.h), so tests drive it with a manual clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/desktop/invoke.h"
#include "src/core/checkpoints/restore.h"

namespace app_lib::core::checkpoints {

inline constexpr std::chrono::seconds kRestoreWait{120};

struct RestorePrompt {
  std::string request_id, project_id, checkpoint_id, title, time;
  // {"requestId", "projectId", "checkpointId", "title", "time"}
  nlohmann::json to_json() const;
};

struct RestoreDecision {
  enum class Kind { restored, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::optional<restore::RestoreResult> result;  // restored
  std::string code;                              // failed
  static RestoreDecision restored(restore::RestoreResult r);
  static RestoreDecision cancelled();
  static RestoreDecision failed(std::string code);
};

struct RestoreWait {
  enum class End { decided, timeout, dropped };
  End end = End::dropped;
  std::optional<RestoreDecision> decision;
};

class RestoreCoordinator {
 public:
  using PromptCallback = std::function<void(const RestorePrompt&)>;
  using Execute = std::function<boost::asio::awaitable<std::expected<restore::RestoreResult, std::string>>(
      std::string project_id, std::string checkpoint_id)>;

  RestoreCoordinator(PromptCallback prompt, std::function<void()> checkpoints_changed);

  struct Begun {
    std::string request_id;
    platform::async::OneshotReceiver<RestoreDecision> receiver;
  };
  // "restore_in_progress" while another request waits or executes.
  [[nodiscard]] std::expected<Begun, std::string> begin_request(std::string project_id, std::string checkpoint_id,
                                                                std::string title, std::string time);
  // Waits for the answer or 120 s; a request still waiting when this ends
  // (also by cancellation) is withdrawn.
  boost::asio::awaitable<RestoreWait> wait_for_decision(std::string request_id,
                                                        platform::async::OneshotReceiver<RestoreDecision> receiver);
  bool expire_pending(const std::string& request_id);
  // The user's answer: null when declined, the result when restored, or one
  // of "restore_request_expired", "restore_in_progress",
  // "restore_project_changed", "restore_project_unavailable", "restore_failed".
  boost::asio::awaitable<std::expected<std::optional<restore::RestoreResult>, std::string>> resolve_restore(
      std::string request_id, bool confirmed, Execute execute);
  void complete_execution(const std::string& request_id, RestoreDecision decision);

  // Tells the web interface "checkpoints:updated" (used by the routes).
  void notify_checkpoints_changed() const;

 private:
  struct Request {
    std::string request_id, project_id, checkpoint_id;
    platform::async::OneshotSender<RestoreDecision> sender;
  };
  PromptCallback prompt_;
  std::function<void()> checkpoints_changed_;
  std::mutex mu_;
  std::optional<Request> slot_;  // guarded by mu_
  bool executing_ = false;       // guarded by mu_
  std::atomic<std::uint64_t> next_id_{1};
};

// Makes sure a confirmed request always ends with a decision.
class ExecutionGuard {
 public:
  ExecutionGuard(RestoreCoordinator& coordinator, std::string request_id)
      : coordinator_(coordinator), request_id_(std::move(request_id)) {}
  ~ExecutionGuard();
  ExecutionGuard(const ExecutionGuard&) = delete;
  ExecutionGuard& operator=(const ExecutionGuard&) = delete;
  void finish(RestoreDecision decision);

 private:
  RestoreCoordinator& coordinator_;
  std::string request_id_;
  bool finished_ = false;
};

// IPC row: {"requestId", "confirmed"} → null, the RestoreResult, or a code.
void checkpoints_resolve_restore_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::checkpoints
