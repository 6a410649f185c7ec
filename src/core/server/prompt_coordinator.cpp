/*
 * Offers a prompt through a callback and brings the answer back to the waiting coroutine over a
 * oneshot channel. `begin` fills the single pending slot, and `resolve` empties it when the
 * request id matches; after a timeout `begin` empties it itself. The failure registry works
 * separately and expires old entries whenever it is written to or taken from.
 */
#include "src/core/server/prompt_coordinator.h"

#include "src/core/logging/sentry.h"

namespace app_lib::core::server::prompt_coordinator {

namespace pa = platform::async;
using nlohmann::json;

json to_json(const PromptRequest& r) {
  return json{{"requestId", r.request_id},
              {"prompt", r.prompt},
              {"threadId", r.thread_id ? json(*r.thread_id) : json(nullptr)},
              {"app", r.app ? json(*r.app) : json(nullptr)}};
}

void TurnFailureRegistry::prune(pa::TimePoint now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.recorded >= kExpiry; });
}

void TurnFailureRegistry::record(std::string thread_id, std::string message, pa::TimePoint now) {
  std::lock_guard lock(mu_);
  prune(now);
  entries_.insert_or_assign(std::move(thread_id), TurnFailure{std::move(message), now});
}

std::optional<TurnFailure> TurnFailureRegistry::take(const std::string& thread_id, pa::TimePoint since,
                                                     pa::TimePoint now) {
  std::lock_guard lock(mu_);
  prune(now);
  auto it = entries_.find(thread_id);
  // An entry older than `since` stays in place until it expires or is replaced.
  if (it == entries_.end() || it->second.recorded < since) return std::nullopt;
  TurnFailure taken = std::move(it->second);
  entries_.erase(it);
  return taken;
}

std::size_t TurnFailureRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

boost::asio::awaitable<std::expected<PromptOutcome, BeginError>> PromptCoordinator::begin(
    std::string prompt, std::optional<std::string> app, pa::Duration timeout) {
  const std::string request_id = logging::sentry::uuid_v4();
  auto [sender, receiver] = pa::oneshot<PromptOutcome>();
  {
    std::lock_guard lock(mu_);
    if (pending_) co_return std::unexpected(BeginError::busy);
    pending_.emplace(Pending{request_id, std::move(sender)});
  }
  // Called after the slot is filled and with the lock released, because the callback may call
  // `resolve` at once, which takes the same lock.
  if (on_prompt_) on_prompt_(PromptRequest{request_id, std::move(prompt), std::nullopt, std::move(app)});
  // An interface that answered from the callback needs no timer.
  if (auto early = receiver.try_recv()) co_return std::move(*early);
  auto waited = co_await pa::with_timeout(timeout, receiver.recv());
  if (waited && *waited) co_return std::move(**waited);
  {
    std::lock_guard lock(mu_);
    // The id is compared because `resolve` may have emptied the slot in the meantime and another
    // `begin` filled it.
    if (pending_ && pending_->request_id == request_id) pending_.reset();
  }
  co_return std::unexpected(BeginError::no_answer);
}

void PromptCoordinator::resolve(const std::string& request_id, PromptOutcome outcome) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->request_id != request_id) return;
    // Emptying the slot under the lock means a second `resolve` for the same id finds nothing.
    taken.swap(pending_);
  }
  // A receiver that already gave up drops the outcome.
  (void)taken->sender.send(std::move(outcome));
}

}  // namespace app_lib::core::server::prompt_coordinator
