#pragma once
// An agent hunting for the checkpoint where the scene went wrong asks the user
// about one checkpoint at a time. The newest question replaces an older one
// (which answers "cancelled" at once); an unanswered question ends after
// 120 s on the toolkit's clock.
//
//   auto asking = coordinator.ask(checkpoint_id, "Is the roof broken here?");
//   BisectAnswer a = co_await std::move(asking);
//   coordinator.resolve("bisect-1", "broken");   // from the web interface
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/desktop/invoke.h"

namespace app_lib::core::checkpoints {

inline constexpr std::chrono::seconds kBisectWait{120};

enum class BisectAnswer { fine, broken, cancelled };
std::string_view answer_text(BisectAnswer a);
// Exact and case-sensitive: "fine", "broken", anything else is cancelled.
BisectAnswer answer_from_text(std::string_view text);

struct BisectPrompt {
  std::string request_id, checkpoint_id, question;
  nlohmann::json to_json() const;  // {"requestId", "checkpointId", "question"}
};

class BisectCoordinator {
 public:
  explicit BisectCoordinator(std::function<void(const BisectPrompt&)> prompt) : prompt_(std::move(prompt)) {}
  boost::asio::awaitable<BisectAnswer> ask(std::string checkpoint_id, std::string question);
  // An answer for an id that is not waiting changes nothing.
  void resolve(const std::string& request_id, std::string_view answer);

 private:
  struct Pending {
    std::string request_id;
    platform::async::OneshotSender<BisectAnswer> sender;
  };
  std::function<void(const BisectPrompt&)> prompt_;
  std::mutex mu_;
  std::optional<Pending> slot_;  // guarded by mu_
  std::atomic<std::uint64_t> next_id_{1};
};

// IPC row (synchronous): {"requestId", "answer"} → null.
platform::desktop::CommandResult checkpoints_resolve_bisect_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::checkpoints
