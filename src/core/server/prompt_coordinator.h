#pragma once
// The hand-off between `/v1/prompt` and the web interface: at most one prompt
// offered at a time, the interface's answer to it, and the failed turns the
// interface reports for the `/mcp` tool calls that follow a thread.
//
//   auto coordinator = std::make_shared<PromptCoordinator>(emit_prompt_event);
//   auto outcome = co_await coordinator->begin(prompt, app, std::chrono::seconds(10));   // route side
//   coordinator->resolve(request_id, Accepted{thread_id, turn_id});                    // command side
//
// The pending slot and the failure registry each have their own lock, held
// only for short sections; the wait for the answer holds neither.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/async/time.h"

namespace app_lib::core::server::prompt_coordinator {

// What the web interface receives with "external-agent-prompt".
struct PromptRequest {
  std::string request_id;
  std::string prompt;
  std::optional<std::string> thread_id;
  std::optional<std::string> app;
};
nlohmann::json to_json(const PromptRequest& request);

struct Accepted {
  std::string thread_id;
  std::string turn_id;
};
struct EmailVerificationRequired {};
struct Rejected {
  std::string reason;
};
using PromptOutcome = std::variant<Accepted, EmailVerificationRequired, Rejected>;

// Why `begin` ended without an outcome.
enum class BeginError { busy, no_answer };

// Failures the web interface reported per thread.
struct TurnFailure {
  std::string message;
  platform::async::TimePoint recorded;
};
class TurnFailureRegistry {
 public:
  static constexpr std::chrono::seconds kExpiry{900};
  // Drops entries recorded `kExpiry` or more ago, then records this one
  // (replacing an earlier one for the thread).
  void record(std::string thread_id, std::string message, platform::async::TimePoint now);
  // Drops expired entries; then takes this thread's entry when it was recorded
  // at or after `since`.
  std::optional<TurnFailure> take(const std::string& thread_id, platform::async::TimePoint since,
                                  platform::async::TimePoint now);
  std::size_t size() const;

 private:
  void prune(platform::async::TimePoint now);  // with mu_ held
  mutable std::mutex mu_;
  std::map<std::string, TurnFailure> entries_;  // protected by mu_
};

class PromptCoordinator {
 public:
  using PromptCallback = std::function<void(const PromptRequest&)>;
  explicit PromptCoordinator(PromptCallback on_prompt) : on_prompt_(std::move(on_prompt)) {}

  // Offers the prompt and waits at most `timeout` for the interface's answer.
  boost::asio::awaitable<std::expected<PromptOutcome, BeginError>> begin(std::string prompt,
                                                                         std::optional<std::string> app,
                                                                         platform::async::Duration timeout);
  // Hands the answer to the waiting route; dropped when no prompt with that
  // id is pending.
  void resolve(const std::string& request_id, PromptOutcome outcome);

  TurnFailureRegistry& failures() { return failures_; }

 private:
  struct Pending {
    std::string request_id;
    platform::async::OneshotSender<PromptOutcome> sender;
  };
  const PromptCallback on_prompt_;  // constant after construction
  std::mutex mu_;
  std::optional<Pending> pending_;  // protected by mu_
  TurnFailureRegistry failures_;
};

}  // namespace app_lib::core::server::prompt_coordinator
