/*
 * Moves a single agent restore request through three states held in `slot_` and `executing_`:
 * free, waiting for the user, executing. begin_request fills the slot and prompts; a timeout, a
 * refusal or the end of the restore empties it under `mu_` and takes the sender along, so a
 * request gets at most one decision. The agent's side waits in wait_for_decision on a oneshot
 * channel, while the page's answer comes in through checkpoints_resolve_restore_command and drives
 * resolve_restore. A guard in each of these two coroutines covers an early end.
 */
#include "src/core/checkpoints/restore_coordinator.h"

#include <variant>

#include "platform/async/time.h"
#include "platform/json/json_text.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"

namespace app_lib::core::checkpoints {

namespace async = platform::async;
namespace desktop = platform::desktop;
using boost::asio::awaitable;
using json = nlohmann::json;

namespace {

constexpr std::string_view kExpired = "restore_request_expired";
constexpr std::string_view kInProgress = "restore_in_progress";
constexpr std::string_view kFailed = "restore_failed";

// Withdraws a request that is still waiting when the route stops waiting.
class PendingWaitGuard {
 public:
  PendingWaitGuard(RestoreCoordinator& coordinator, std::string request_id)
      : coordinator_(coordinator), request_id_(std::move(request_id)) {}
  // Does nothing once the request is executing or has left the slot, so a restore already
  // confirmed runs on even when the agent stops waiting.
  ~PendingWaitGuard() { coordinator_.expire_pending(request_id_); }
  PendingWaitGuard(const PendingWaitGuard&) = delete;
  PendingWaitGuard& operator=(const PendingWaitGuard&) = delete;

 private:
  RestoreCoordinator& coordinator_;
  std::string request_id_;
};

// Reports the code with the request id, phase and outcome only; the project id and the underlying
// error text are not passed on.
void capture_agent_restore(std::string_view code, const std::string& request_id, std::string_view phase,
                           std::string_view outcome) {
  std::map<std::string, json> tags;
  tags["operation"] = "agent_restore";
  tags["request-id"] = request_id;
  tags["restore-phase"] = std::string(phase);
  tags["restore-outcome"] = std::string(outcome);
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal("checkpoints", code, std::nullopt, &tags,
                                                                           nullptr);
}

// Both pointers refer to locals of wait_for_decision, which must outlive this coroutine. An empty
// `out` means nothing has arrived; a filled one holds a decision or, if the channel closed, a
// RecvError.
awaitable<void> receive_into(async::OneshotReceiver<RestoreDecision>* receiver,
                             std::optional<std::expected<RestoreDecision, async::RecvError>>* out) {
  auto receiving = receiver->recv();
  auto got = co_await std::move(receiving);
  out->emplace(std::move(got));
}

}  // namespace

json RestorePrompt::to_json() const {
  return json{{"requestId", request_id},
              {"projectId", project_id},
              {"checkpointId", checkpoint_id},
              {"title", title},
              {"time", time}};
}

RestoreDecision RestoreDecision::restored(restore::RestoreResult r) {
  RestoreDecision d;
  d.kind = Kind::restored;
  d.result = std::move(r);
  return d;
}
// Relies on `kind` defaulting to cancelled.
RestoreDecision RestoreDecision::cancelled() { return RestoreDecision{}; }
RestoreDecision RestoreDecision::failed(std::string code) {
  RestoreDecision d;
  d.kind = Kind::failed;
  d.code = std::move(code);
  return d;
}

RestoreCoordinator::RestoreCoordinator(PromptCallback prompt, std::function<void()> checkpoints_changed)
    : prompt_(std::move(prompt)), checkpoints_changed_(std::move(checkpoints_changed)) {}

void RestoreCoordinator::notify_checkpoints_changed() const {
  if (checkpoints_changed_) checkpoints_changed_();
}

// The slot has no timer of its own: the caller must go on to wait_for_decision, or an unanswered
// request keeps refusing new ones.
std::expected<RestoreCoordinator::Begun, std::string> RestoreCoordinator::begin_request(std::string project_id,
                                                                                        std::string checkpoint_id,
                                                                                        std::string title,
                                                                                        std::string time) {
  RestorePrompt prompt;
  std::optional<Begun> begun;
  {
    std::lock_guard lock(mu_);
    if (slot_) return std::unexpected(std::string(kInProgress));
    // Numbers are not reused within a coordinator, so a late answer to "restore-1" cannot confirm
    // "restore-2". A refused call returns before this and uses up no number.
    prompt.request_id = "restore-" + std::to_string(next_id_.fetch_add(1));
    auto [sender, receiver] = async::oneshot<RestoreDecision>();
    slot_.emplace(Request{prompt.request_id, project_id, checkpoint_id, std::move(sender)});
    executing_ = false;
    begun.emplace(Begun{prompt.request_id, std::move(receiver)});
  }
  prompt.project_id = std::move(project_id);
  prompt.checkpoint_id = std::move(checkpoint_id);
  prompt.title = std::move(title);
  prompt.time = std::move(time);
  // Called after the slot is filled, so that even an immediate answer finds its request, and after
  // the lock is released, because `mu_` is not recursive and the callback may come back into the
  // coordinator.
  if (prompt_) prompt_(prompt);
  return std::move(*begun);
}

bool RestoreCoordinator::expire_pending(const std::string& request_id) {
  std::optional<Request> gone;
  {
    std::lock_guard lock(mu_);
    if (!slot_ || slot_->request_id != request_id || executing_) return false;
    gone = std::move(slot_);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset
    // begin_request would still see a request in progress. The other places that empty the slot
    // need it too.
    slot_.reset();
  }
  return true;  // `gone` closes the channel outside the lock
}

awaitable<RestoreWait> RestoreCoordinator::wait_for_decision(std::string request_id,
                                                             async::OneshotReceiver<RestoreDecision> receiver) {
  PendingWaitGuard guard(*this, request_id);
  // The receive keeps what it got in `received`: a decision arriving in the
  // same instant as the timer is then not lost with the race's loser.
  std::optional<std::expected<RestoreDecision, async::RecvError>> received;
  auto first = receive_into(&receiver, &received);
  auto timer = async::sleep(kRestoreWait);
  co_await async::race(std::move(first), std::move(timer));
  if (!received) {
    // The timer and the user's answer are settled here under the lock. False means the answer came
    // first: the request is executing, or its sender was already taken to deliver a decision, so
    // the receiver is still worth waiting on.
    if (expire_pending(request_id)) {
      RestoreWait timeout;
      timeout.end = RestoreWait::End::timeout;
      co_return timeout;
    }
    // Confirmed meanwhile: the restore's outcome comes, however long it takes.
    auto rest = receiver.recv();
    auto later = co_await std::move(rest);
    received.emplace(std::move(later));
  }
  std::expected<RestoreDecision, async::RecvError> got = std::move(*received);
  RestoreWait wait;
  // A RecvError leaves the defaults, End::dropped without a decision: the sender was destroyed
  // before it sent anything.
  if (got) {
    wait.end = RestoreWait::End::decided;
    wait.decision = std::move(*got);
  }
  co_return wait;
}

void RestoreCoordinator::complete_execution(const std::string& request_id, RestoreDecision decision) {
  std::optional<Request> done;
  {
    std::lock_guard lock(mu_);
    // Only an executing request can be completed, so a repeated call, or one with an old id,
    // changes nothing.
    if (!slot_ || slot_->request_id != request_id || !executing_) return;
    done = std::move(slot_);
    slot_.reset();
    executing_ = false;
  }
  (void)done->sender.send(std::move(decision));
}

awaitable<std::expected<std::optional<restore::RestoreResult>, std::string>> RestoreCoordinator::resolve_restore(
    std::string request_id, bool confirmed, Execute execute) {
  std::string project_id, checkpoint_id;
  std::optional<Request> declined;
  {
    std::lock_guard lock(mu_);
    if (!slot_ || slot_->request_id != request_id) co_return std::unexpected(std::string(kExpired));
    // A second answer during the restore, whether yes or no, ends here; a running restore cannot
    // be declined.
    if (executing_) co_return std::unexpected(std::string(kInProgress));
    if (!confirmed) {
      declined = std::move(slot_);
      slot_.reset();
    } else {
      // From here expire_pending refuses to withdraw the request, so the 120 s limit covers only
      // the user's answer and not the restore. The ids are copied because the slot may not be read
      // once the lock is gone.
      executing_ = true;
      project_id = slot_->project_id;
      checkpoint_id = slot_->checkpoint_id;
    }
  }
  if (declined) {
    (void)declined->sender.send(RestoreDecision::cancelled());
    co_return std::optional<restore::RestoreResult>();
  }
  // Must exist before the first await, so that an exception or a destroyed coroutine still frees
  // the slot.
  ExecutionGuard guard(*this, request_id);
  auto running = execute(std::move(project_id), std::move(checkpoint_id));
  auto result = co_await std::move(running);
  if (result) {
    // The agent gets a copy; the original is moved to the page only afterwards.
    guard.finish(RestoreDecision::restored(*result));
    co_return std::optional<restore::RestoreResult>(std::move(*result));
  }
  // These two codes reach both the agent and the page unchanged. Other errors, such as "Blender
  // connection is not available", become restore_failed for both and are reported.
  if (result.error() == restore::kProjectChanged || result.error() == restore::kProjectUnavailable) {
    guard.finish(RestoreDecision::failed(result.error()));
    co_return std::unexpected(result.error());
  }
  guard.finish(RestoreDecision::failed(std::string(kFailed)));
  capture_agent_restore("agent_restore_execution_failed", request_id, "executing", "failed");
  co_return std::unexpected(std::string(kFailed));
}

ExecutionGuard::~ExecutionGuard() {
  // Without this the agent, past its time limit once the restore was confirmed, would wait on a
  // decision that nobody sends.
  if (!finished_) coordinator_.complete_execution(request_id_, RestoreDecision::failed(std::string(kFailed)));
}

void ExecutionGuard::finish(RestoreDecision decision) {
  coordinator_.complete_execution(request_id_, std::move(decision));
  finished_ = true;
}

namespace {

awaitable<void> resolve_from_page(desktop::Invoke inv, std::shared_ptr<RestoreCoordinator> coordinator,
                                  std::string request_id, bool confirmed) {
  auto shared = inv.app().try_state<blender::types::SharedBlenderConnection>();
  auto app = inv.app();
  // The captures live in the closure and not in the lambda's coroutine frame, so the closure must
  // outlast the restore; resolve_restore does this by holding `execute` by value while it awaits.
  RestoreCoordinator::Execute execute =
      [shared, app](std::string project_id,
                    std::string checkpoint_id) -> awaitable<std::expected<restore::RestoreResult, std::string>> {
    if (!shared) co_return std::unexpected(std::string("Blender connection is not available"));
    std::function<void()> updated = [app] { (void)app.emit("checkpoints:updated", nullptr); };
    auto restoring = restore::run_restore(*shared, commands::checkpoints_root(), std::move(project_id),
                                          std::move(checkpoint_id), std::move(updated));
    co_return co_await std::move(restoring);
  };
  auto resolving = coordinator->resolve_restore(std::move(request_id), confirmed, std::move(execute));
  auto result = co_await std::move(resolving);
  if (!result) {
    inv.resolver.reject(result.error());
    co_return;
  }
  // Success without a result means the user declined, which is answered with null and not as a
  // rejection.
  if (!*result) {
    inv.resolver.respond(desktop::CommandResult(json(nullptr)));
    co_return;
  }
  inv.resolver.resolve_text(desktop::JsonText{platform::json::text((*result)->to_json())});
}

}  // namespace

void checkpoints_resolve_restore_command(desktop::Invoke inv) {
  auto coordinator = desktop::state<RestoreCoordinator>(inv, "coordinator");
  if (!coordinator) return inv.resolver.reject(coordinator.error());
  auto request_id = desktop::arg<std::string>(inv, "requestId");
  if (!request_id) return inv.resolver.reject(request_id.error());
  auto confirmed = desktop::arg<bool>(inv, "confirmed");
  if (!confirmed) return inv.resolver.reject(confirmed.error());
  // Returns at once; the coroutine owns the invoke and a shared_ptr to the coordinator, and
  // answers the page when the restore ends.
  async_runtime().spawn(resolve_from_page(std::move(inv), std::move(*coordinator), std::move(*request_id), *confirmed));
}

}  // namespace app_lib::core::checkpoints
