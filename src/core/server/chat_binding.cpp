/*
 * Checks and stores the binding of a turn, then looks it up again for each model request.
 * Registration and lookup share one guarded table, and both move the turn they use to the back of
 * its queue, so eviction falls on the turn idle longest. A lookup that finds nothing goes on to a
 * second guarded set, which decides whether the miss is still to be logged and captured.
 */
#include "src/core/server/chat_binding.h"

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/turn_admission.h"

namespace app_lib::core::server::chat_binding {

namespace {

constexpr std::string_view kLogTarget = "app_lib::core::server::chat_binding";

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bounded_table::Guarded<ChatBindings>& registered_chat_bindings() {
  // The static is a reference set up once, even when several threads make the first call together;
  // later calls return the same table.
  static auto& bindings = *platform::lifetime::keep_until_exit<bounded_table::Guarded<ChatBindings>>(kBindingsBound);
  return bindings;
}

bounded_table::Guarded<std::set<std::string>>& missing_binding_reports() {
  static auto& reports = *platform::lifetime::keep_until_exit<bounded_table::Guarded<std::set<std::string>>>();
  return reports;
}

// For "new/42/thread-a" the rest is "42/thread-a", the number "42" and the key "thread-a". Only
// the first slash splits, so any later one stays in the key for the key check to judge.
bool is_valid_binding(std::string_view binding) {
  if (binding.starts_with("legacy/")) return payload_wall::is_valid_thread_key(binding.substr(7));
  if (!binding.starts_with("new/")) return false;
  std::string_view rest = binding.substr(4);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view number = rest.substr(0, slash);
  // The digit check must come first: it refuses an empty number, on which front() would be
  // undefined. A lone "0" is refused too.
  if (!is_digits(number) || number.size() > 16 || number.front() == '0') return false;
  return payload_wall::is_valid_thread_key(rest.substr(slash + 1));
}

std::string_view as_str(BindingError e) {
  switch (e) {
    case BindingError::invalid_turn_id: return "invalid_turn_id";
    case BindingError::invalid_binding: return "invalid_binding";
    case BindingError::registry_unavailable: return "registry_unavailable";
  }
  return "registry_unavailable";
}

std::expected<void, BindingError> register_chat_binding(std::string_view turn_id, std::string_view binding) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return std::unexpected(BindingError::invalid_turn_id);
  if (!is_valid_binding(binding)) return std::unexpected(BindingError::invalid_binding);
  auto done = registered_chat_bindings().with([&](ChatBindings& b) {
    std::string key(turn_id);
    if (std::string* present = b.find(key)) {
      *present = std::string(binding);
      // Writing a present key leaves its place in the queue, so without this touch a turn
      // registered again could still be evicted as the oldest.
      b.touch(key);
    } else {
      b.put(key, std::string(binding));
    }
  });
  if (!done) return std::unexpected(BindingError::registry_unavailable);
  return {};
}

std::optional<std::string> chat_binding_for_request(const http::Headers& headers, bool websocket) {
  std::optional<std::string> turn_id = agent_messages_route::turn_id_from_headers(headers);
  if (turn_id) {
    // The outer optional is empty when the registry is unusable, the inner one when the turn has
    // no binding; both count as a miss below. The string is copied out because another thread may
    // evict the entry once the lock is released.
    auto found = registered_chat_bindings().with([&](ChatBindings& b) -> std::optional<std::string> {
      const std::string* binding = b.find(*turn_id);
      if (binding == nullptr) return std::nullopt;
      std::string copy = *binding;
      b.touch(*turn_id);
      return copy;
    });
    if (found && *found) return std::move(**found);
  }
  auto inserted = missing_binding_reports().with([&](std::set<std::string>& reported) {
    // A full set silences new misses, so at most 32 are reported. Requests without a turn id share
    // the empty key and give one report between them.
    if (reported.size() >= kMissingReportsBound) return false;
    return reported.insert(turn_id.value_or("")).second;
  });
  if (inserted.value_or(false)) {
    std::string detail =
        fmt::format("transport={} turn_id_present={}", websocket ? "websocket" : "http", turn_id ? "true" : "false");
    log::warn(kLogTarget, "[agent-messages] chat_binding_missing {}", detail);
    logging::sentry_init::capture_handled_warning("agent_proxy", "chat_binding_missing", detail);
  }
  return std::nullopt;
}

void reset_for_tests() {
  registered_chat_bindings().reset_for_tests(ChatBindings{kBindingsBound});
  missing_binding_reports().reset_for_tests({});
}

}  // namespace app_lib::core::server::chat_binding
