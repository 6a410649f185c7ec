#pragma once
// The end of an agent turn as the web interface sees it: the agent's intake
// token gets two more seconds, the turn's root span ("user.turn" with the
// page's timed events) goes to the product service, and when the loopback
// server sent work to Blender during the turn, the per-turn checkpoint
// snapshot starts (with a pending preview event for a turn that names its
// preview owner). Nothing here waits for the network or the snapshot.
//
//   auto input = input_from_json(args);                   // the command's "input"
//   finish_turn_trace(context_of(app), std::move(*input)); // answers at once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"
#include "src/core/blender/types.h"
#include "src/core/checkpoints/snapshot_metrics.h"
#include "src/core/server/http_server.h"
#include "src/core/server/otel_export.h"

namespace app_lib::core::server::turn_trace_finish {

inline constexpr std::string_view kRootSpanName = "user.turn";
inline constexpr std::string_view kTurnAttribute = "turn.id";
inline constexpr std::string_view kServiceName = "quorrel-webview";
inline constexpr std::size_t kPromptSummaryChars = 200;

struct TurnTraceEventInput {
  std::string name;
  double epoch_ms = 0;
};

struct FinishTurnTraceInput {
  std::string turn_id;
  std::string status;
  std::vector<TurnTraceEventInput> events;
  std::string prompt;
  std::optional<std::string> chat_id;
  nlohmann::json preview_owner;  // null when not given
};

// The command's argument as an object (unknown members ignored) or as an
// array in member order; the error is the reason for the extraction text.
std::expected<FinishTurnTraceInput, std::string> input_from_json(const nlohmann::json& value);

// What the command takes from the running application.
struct FinishContext {
  http_server::SceneTouchedFlag scene_touched;  // none: no scene activity
  http_server::RecipeBuffer recipe_buffer;
  checkpoints::snapshot_metrics::SharedCheckpointOperations checkpoint_ops;  // none: no snapshot
  checkpoints::snapshot_metrics::Sinks sinks;
  blender::types::SharedBlenderConnection blender;
  std::function<void(boost::asio::awaitable<void>)> spawn;
  std::string api_base;
};
FinishContext context_of(const platform::desktop::AppHandle& app);

// The trimmed prompt, cut to 200 characters.
std::string prompt_summary(std::string_view prompt);
// `epochMs` as Unix nanoseconds: below 0 is 0, the fraction dropped, saturating.
otel_export::UnixNanos event_time_nanos(double epoch_ms);
// The turn's root span from its registration.
otel_export::SpanData root_span(const otel_export::RegisteredTurn& turn, const FinishTurnTraceInput& input,
                                otel_export::UnixNanos end);

void finish_turn_trace(const FinishContext& context, FinishTurnTraceInput input);

// Dispatcher body: answers null, or the extraction error of "input".
platform::desktop::CommandResult finish_turn_trace_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::server::turn_trace_finish
