/*
 * Loads a thread's messages from its messages.jsonl and picks out the assistant's answer.
 * read_messages checks the id, reads the file on the blocking pool and yields the parsed messages;
 * assistant_text then scans them from a start index, using text_value for each content part.
 * Failures travel as a variant that message_of turns into the text to show.
 */
#include "src/core/server/turn_result.h"

#include <fmt/format.h>

#include "src/core/runtime.h"
#include "src/core/threads/helpers.h"
#include "src/core/threads/utils.h"

namespace app_lib::core::server::turn_result {

using nlohmann::json;

std::string message_of(const TurnResultError& error) {
  // There is one overload per alternative and no catch-all, so a new alternative in
  // TurnResultError won't compile until it has its text here. A Message is passed on without the
  // prefix the others get.
  struct Visitor {
    std::string operator()(const CouldNotRead& e) const {
      return fmt::format("Quorrel: could not read thread {}: {}", e.thread_id, e.error);
    }
    std::string operator()(const TimedOut& e) const {
      return fmt::format("Quorrel: timed out waiting for thread {}. Open that thread in the app to inspect it.",
                         e.thread_id);
    }
    std::string operator()(const Message& e) const { return e.text; }
  };
  return std::visit(Visitor{}, error);
}

// The parameters are taken by value because the coroutine suspends at the join; references to a
// caller's temporaries could dangle by then.
boost::asio::awaitable<std::expected<std::vector<json>, TurnResultError>> read_messages(
    std::filesystem::path threads_folder, std::string thread_id) {
  // The id comes back from the page and may carry what an outside agent asked
  // for; it names one thread folder and nothing beside or above it.
  if (!threads::utils::is_plain_component(thread_id)) {
    co_return std::unexpected(TurnResultError(CouldNotRead{thread_id, std::string(threads::utils::kInvalidThreadId)}));
  }
  std::filesystem::path path = threads_folder / thread_id / "messages.jsonl";
  auto job = async_runtime().spawn_blocking(
      [path, thread_id]() { return threads::helpers::read_messages_at_path(path, thread_id); });
  auto joined = co_await job.join();
  // The outer check covers a job that did not finish, the inner one a read that failed. Both end
  // as CouldNotRead with the thread's id.
  if (!joined) co_return std::unexpected(TurnResultError(CouldNotRead{thread_id, joined.error().message}));
  if (!*joined) co_return std::unexpected(TurnResultError(CouldNotRead{thread_id, joined->error()}));
  co_return std::move(**joined);
}

// Accepts two shapes: {"text":"b"} gives "b" and {"text":{"value":"a"}} gives "a". Other shapes
// give nullopt, while an empty string counts as a value.
std::optional<std::string> text_value(const json& part) {
  auto t = part.find("text");
  if (t == part.end()) return std::nullopt;
  if (t->is_string()) return t->get<std::string>();
  if (t->is_object()) {
    auto v = t->find("value");
    if (v != t->end() && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

// A `start` at or past the end gives nullopt, as the loop never runs. Text is joined within one
// message, never across messages.
std::optional<std::string> assistant_text(const std::vector<json>& messages, std::size_t start) {
  for (std::size_t i = start; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || *role != "assistant") continue;
    auto content = m.find("content");
    if (content == m.end()) continue;
    if (content->is_string()) {
      if (!content->get_ref<const std::string&>().empty()) return content->get<std::string>();
    } else if (content->is_array()) {
      std::string joined;
      bool first = true;
      for (const json& part : *content) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        if (type == part.end() || *type != "text") continue;
        auto text = text_value(part);
        if (!text) continue;
        // The separator depends on `first` and not on `joined` being empty, so an empty part still
        // takes up a line: "" followed by "b" gives "\nb".
        if (!first) joined.push_back('\n');
        joined += *text;
        first = false;
      }
      // A message that yields no text doesn't end the search; the next one is tried.
      if (!joined.empty()) return joined;
    }
  }
  return std::nullopt;
}

}  // namespace app_lib::core::server::turn_result
