#pragma once
// An outside agent app's turn result: the assistant text that the task's chat
// thread gained after the task was submitted, read from the thread store.
//
//   auto messages = co_await read_messages(threads_folder, thread_id);   // on the blocking pool
//   if (messages) if (auto text = assistant_text(*messages, start)) answer(*text);
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace app_lib::core::server::turn_result {

struct CouldNotRead {
  std::string thread_id;
  std::string error;
};
struct TimedOut {
  std::string thread_id;
};
struct Message {
  std::string text;
};
using TurnResultError = std::variant<CouldNotRead, TimedOut, Message>;
std::string message_of(const TurnResultError& error);

boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, TurnResultError>> read_messages(
    std::filesystem::path threads_folder, std::string thread_id);

// The first assistant message at or after `start` that has text.
std::optional<std::string> assistant_text(const std::vector<nlohmann::json>& messages, std::size_t start);
std::optional<std::string> text_value(const nlohmann::json& part);

}  // namespace app_lib::core::server::turn_result
