#pragma once
// The web interface's eight commands around an agent turn: open the turn's
// trace (and get the agent's trace-intake token), bind the turn to its chat,
// record a user cancel, and take what the relay observed. Takes remove what
// they answer, so each observation is delivered once.
//
//   std::string token = start_turn_trace("turn-1");
//   json stop = take_recorded_agent_turn_stop("turn-1");   // the stop, then null
//
// Only register_agent_chat_binding fails, with {"code": <word>}; every other
// problem (invalid turn id, unusable record) answers the neutral value.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::server::turn_record_commands {

using Answer = std::expected<nlohmann::json, nlohmann::json>;
// Records the page reads with their members in a fixed order.
using TextAnswer = platform::desktop::TextResult;

std::string start_turn_trace(std::string_view turn_id);
nlohmann::ordered_json take_recorded_agent_turn_stop(std::string_view turn_id);
void record_agent_turn_cancel(std::string_view turn_id);
nlohmann::json take_recorded_agent_turn_request_bytes(std::string_view turn_id);
nlohmann::ordered_json take_recorded_agent_turn_request_sizes(std::string_view turn_id);
nlohmann::ordered_json take_recorded_agent_turn_transport_notice(std::string_view turn_id,
                                                                 const std::optional<std::string>& thread_id);
nlohmann::ordered_json read_agent_turn_upload_progress(std::string_view turn_id);
Answer register_agent_chat_binding(std::string_view turn_id, std::string_view binding);

// Dispatcher bodies; each reads "turnId" (and "threadId" or "binding").
Answer start_turn_trace_command(platform::desktop::Invoke& inv);
TextAnswer take_recorded_agent_turn_stop_command(platform::desktop::Invoke& inv);
Answer record_agent_turn_cancel_command(platform::desktop::Invoke& inv);
Answer take_recorded_agent_turn_request_bytes_command(platform::desktop::Invoke& inv);
TextAnswer take_recorded_agent_turn_request_sizes_command(platform::desktop::Invoke& inv);
TextAnswer take_recorded_agent_turn_transport_notice_command(platform::desktop::Invoke& inv);
TextAnswer read_agent_turn_upload_progress_command(platform::desktop::Invoke& inv);
Answer register_agent_chat_binding_command(platform::desktop::Invoke& inv);

// The schema version of the "checkpoints:preview" events the web interface reads.
inline constexpr int kCheckpointPreviewVersion = 1;
Answer checkpoints_preview_version_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::server::turn_record_commands
