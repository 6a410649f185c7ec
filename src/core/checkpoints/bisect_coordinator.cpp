/*
 * Keeps at most one open question and pairs it with the answer that carries its id. ask() puts a
 * one-shot sender in the slot, shows the prompt and races the receiver against a timer; resolve()
 * takes the sender out and sends. The slot changes hands under the mutex, while sending and
 * prompting happen outside it.
 */
#include "src/core/checkpoints/bisect_coordinator.h"

#include <variant>

#include "platform/async/time.h"

namespace app_lib::core::checkpoints {

namespace async = platform::async;
namespace desktop = platform::desktop;
using boost::asio::awaitable;
using json = nlohmann::json;

std::string_view answer_text(BisectAnswer a) {
  switch (a) {
    case BisectAnswer::fine: return "fine";
    case BisectAnswer::broken: return "broken";
    // Leaves the switch, so a value outside the enum also reads as cancelled.
    case BisectAnswer::cancelled: break;
  }
  return "cancelled";
}

BisectAnswer answer_from_text(std::string_view text) {
  if (text == "fine") return BisectAnswer::fine;
  if (text == "broken") return BisectAnswer::broken;
  return BisectAnswer::cancelled;
}

json BisectPrompt::to_json() const {
  return json{{"requestId", request_id}, {"checkpointId", checkpoint_id}, {"question", question}};
}

awaitable<BisectAnswer> BisectCoordinator::ask(std::string checkpoint_id, std::string question) {
  std::optional<Pending> replaced;
  BisectPrompt prompt;
  std::optional<async::OneshotReceiver<BisectAnswer>> receiver;
  {
    std::lock_guard lock(mu_);
    if (slot_) {
      replaced = std::move(slot_);
      // A moved-from optional still counts as filled, so it has to be emptied.
      slot_.reset();
    }
    prompt.request_id = "bisect-" + std::to_string(next_id_.fetch_add(1));
    auto [tx, rx] = async::oneshot<BisectAnswer>();
    slot_.emplace(Pending{prompt.request_id, std::move(tx)});
    receiver.emplace(std::move(rx));
  }
  if (replaced) (void)replaced->sender.send(BisectAnswer::cancelled);
  prompt.checkpoint_id = std::move(checkpoint_id);
  prompt.question = std::move(question);
  // The slot is already filled, so an answer given during this call finds its question.
  if (prompt_) prompt_(prompt);
  auto answer = receiver->recv();
  auto timer = async::sleep(kBisectWait);
  auto raced = co_await async::race(std::move(answer), std::move(timer));
  if (raced.index() == 0) {
    auto& got = std::get<0>(raced);
    // An empty result means that the sender went away without answering.
    co_return got ? *got : BisectAnswer::cancelled;
  }
  std::optional<Pending> expired;
  {
    std::lock_guard lock(mu_);
    // A newer question may hold the slot by now: when bisect-1 times out, bisect-2 must stay.
    if (slot_ && slot_->request_id == prompt.request_id) {
      expired = std::move(slot_);
      slot_.reset();
    }
  }
  co_return BisectAnswer::cancelled;
}

void BisectCoordinator::resolve(const std::string& request_id, std::string_view answer) {
  const BisectAnswer mapped = answer_from_text(answer);
  std::optional<Pending> answered;
  {
    std::lock_guard lock(mu_);
    if (!slot_ || slot_->request_id != request_id) return;
    // Taking the entry out makes a second answer for the same id do nothing.
    answered = std::move(slot_);
    slot_.reset();
  }
  (void)answered->sender.send(mapped);
}

desktop::CommandResult checkpoints_resolve_bisect_command(desktop::Invoke& inv) {
  auto coordinator = desktop::state<BisectCoordinator>(inv, "coordinator");
  if (!coordinator) return std::unexpected(json(coordinator.error()));
  auto request_id = desktop::arg<std::string>(inv, "requestId");
  if (!request_id) return std::unexpected(json(request_id.error()));
  auto answer = desktop::arg<std::string>(inv, "answer");
  if (!answer) return std::unexpected(json(answer.error()));
  (*coordinator)->resolve(*request_id, *answer);
  // Null is returned whether or not the id was still waiting.
  return json(nullptr);
}

}  // namespace app_lib::core::checkpoints
