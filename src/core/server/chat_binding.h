#pragma once
// Chat bindings: the web interface binds a turn to its chat before the turn
// starts; the relay sends that binding upstream in "x-quorrel-chat-binding"
// with every model request of the turn. A request whose turn has no binding
// goes without the header, and the first such request per turn is reported.
//
//   register_chat_binding("turn-1", "new/42/thread-a");      // the IPC command's work
//   if (auto b = chat_binding_for_request(request.headers, /*websocket=*/false)) add_header(*b);
//
// Two process-wide guards, never held together: the registry (at most 128
// turns, least recently registered or used evicted first) and the set of
// reported misses (at most 32, never emptied).
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "src/core/server/bounded_table.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::chat_binding {

inline constexpr std::size_t kBindingsBound = 128;
inline constexpr std::size_t kMissingReportsBound = 32;
inline constexpr std::string_view kHeader = "x-quorrel-chat-binding";

using ChatBindings = bounded_table::BoundedTable<std::string, std::string>;
bounded_table::Guarded<ChatBindings>& registered_chat_bindings();
bounded_table::Guarded<std::set<std::string>>& missing_binding_reports();

// "legacy/<thread key>" or "new/<1-16 digits, no leading 0>/<thread key>".
bool is_valid_binding(std::string_view binding);

enum class BindingError { invalid_turn_id, invalid_binding, registry_unavailable };
std::string_view as_str(BindingError e);
std::expected<void, BindingError> register_chat_binding(std::string_view turn_id, std::string_view binding);

std::optional<std::string> chat_binding_for_request(const http::Headers& headers, bool websocket);

void reset_for_tests();

}  // namespace app_lib::core::server::chat_binding
