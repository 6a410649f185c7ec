#pragma once
// The relay's route for agent messages: what it keeps per turn while the
// agent's model requests pass, and how it describes those requests.
//
// Per-turn records (process-wide, each behind its own guard, bounded, oldest
// first insertion evicted first, memory only):
//   - turn stops: the machine-readable stop that ended a turn, recognised in
//     error bodies and server-sent-event frames (or made by the relay);
//   - transport notices, WebSocket relay summaries and user cancels;
//   - request sizes: the largest body and the root chat request's size.
//
//   record_turn_stop_from_body("turn-1", upstream_error_body);
//   auto stop = recorded_turn_stops().with([](auto& t) { return t.take("turn-1", pa::now()); });
//   record_turn_request("turn-1", body.size(), root ? std::optional(body.size()) : std::nullopt);
//
// Request summaries describe a Responses request in one log line without its
// prompt text or images; a body is split with the raw JSON view and its input
// items parsed one at a time, never the whole body into one value.
//
// APP_EXITING turns true once, when the final exit event arrives, so relay
// tasks on other threads stop starting new work while the application tears
// down.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/server/bounded_table.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::agent_messages_route {

inline std::atomic<bool> APP_EXITING{false};

inline constexpr std::string_view kLogTarget = "app_lib::core::server::agent_messages_route";

// The first "x-quorrel-turn-id" value, trimmed, when it is a valid turn id.
std::optional<std::string> turn_id_from_headers(const http::Headers& headers);

// --- Turn stops -----------------------------------------------------------------------

inline constexpr std::size_t kStopWindowBytes = 65536;
inline constexpr std::size_t kRecordedTurnStopsBound = 128;
inline constexpr std::string_view kServiceStopCodes[] = {
    "turn_expired", "turn_budget_exceeded", "gateway_stream_failed", "payload_too_large", "retained_process_unbound"};

struct RecordedTurnStop {
  std::string code;
  std::optional<std::string> reason;
  std::optional<bool> retryable;
  std::optional<std::uint32_t> model_calls_started;
  std::optional<std::uint32_t> max_model_calls;

  static RecordedTurnStop code_only(std::string code) { return RecordedTurnStop{.code = std::move(code)}; }
  // {"code", "reason", "retryable", "modelCallsStarted", "maxModelCalls"}; absent members left out.
  nlohmann::ordered_json to_json() const;
  bool operator==(const RecordedTurnStop&) const = default;
};

struct SseFrame {
  std::string data;  // the data lines joined by "\n"
  std::optional<std::string> event;
};

// The text before the first "\n\n" or "\r\n\r\n" and the text after it.
std::optional<std::pair<std::string_view, std::string_view>> take_next_sse_frame(std::string_view text);
std::optional<SseFrame> parse_sse_frame(std::string_view frame);

std::optional<RecordedTurnStop> turn_stop_from_body(std::string_view body);
std::optional<RecordedTurnStop> turn_stop_from_json_window(std::string_view window, bool truncated);
std::optional<RecordedTurnStop> turn_stop_from_sse_frame(std::string_view text, bool truncated);

// Field rules of a parsed stop.
std::optional<std::string> error_code_from_object(const nlohmann::json& object);
std::optional<std::string> valid_turn_stop_reason(std::string_view text);
std::optional<std::uint32_t> valid_turn_stop_counter(const nlohmann::json& value);
// The snake-case member when present (even null), else the camel-case one.
const nlohmann::json* field(const nlohmann::json& object, std::string_view snake, std::string_view camel);

// The bounded scanner of a truncated window: it reads nothing at or past
// `limit` and builds no JSON tree.
std::size_t skip_json_whitespace(std::string_view text, std::size_t limit, std::size_t start);
std::optional<std::size_t> json_string_token_end(std::string_view slice);
std::optional<std::size_t> skip_json_container(std::string_view text, std::size_t limit, std::size_t pos, char opener,
                                               char closer);
bool json_object_has_error_code_at(std::string_view text, std::size_t limit, std::size_t pos, std::string_view code,
                                   bool nesting_allowed);

struct RecordedTurnStopEntry {
  RecordedTurnStop stop;
  platform::async::TimePoint recorded_at;
};

class RecordedTurnStops {
 public:
  static constexpr std::chrono::seconds kServiceRestartLife{120};

  void record(const std::string& turn_id, RecordedTurnStop stop, platform::async::TimePoint now);
  // Keeps a present verdict ("turn_budget_exceeded", "turn_expired", "payload_too_large").
  void record_unless_verdict(const std::string& turn_id, RecordedTurnStop stop, platform::async::TimePoint now);
  // A "service_restart" stop older than 120 s is dropped instead of handed out.
  std::optional<RecordedTurnStop> take(const std::string& turn_id, platform::async::TimePoint now);
  const bounded_table::BoundedTable<std::string, RecordedTurnStopEntry>& table() const { return stops_; }

 private:
  bounded_table::BoundedTable<std::string, RecordedTurnStopEntry> stops_{kRecordedTurnStopsBound};
};

bounded_table::Guarded<RecordedTurnStops>& recorded_turn_stops();

// Dropped for an invalid turn id or an unusable record.
void record_turn_stop(std::string_view turn_id, RecordedTurnStop stop);
void record_turn_stop_from_body(std::string_view turn_id, std::string_view body);

// --- Transport notices, WebSocket relay summaries, cancels ----------------------------

struct TurnTransportNotice {
  std::string kind = "payload_http_fallback";
  std::string scope;        // "turn" or "thread"
  std::string size_bucket;  // "lt16", "16to32", "32to64", "gt64", "unknown"
  nlohmann::ordered_json to_json() const;
  bool operator==(const TurnTransportNotice&) const = default;
};

struct WsRelaySummary {
  unsigned __int128 ended_at = 0;  // Unix milliseconds
  std::string outcome;
  std::uint64_t frames_down = 0;
  std::optional<std::uint16_t> close_code_rarur;
  std::optional<std::uint16_t> close_code_api;
};

using RecordedTurnTransportNotices = bounded_table::BoundedTable<std::string, TurnTransportNotice>;
// None in place of a summary: consumed; the turn keeps its place.
using RecordedWsRelaySummaries = bounded_table::BoundedTable<std::string, std::optional<WsRelaySummary>>;
using RecordedTurnCancels = bounded_table::BoundedTable<std::string, platform::async::TimePoint>;

bounded_table::Guarded<RecordedTurnTransportNotices>& recorded_turn_transport_notices();
bounded_table::Guarded<RecordedWsRelaySummaries>& recorded_ws_relay_summaries();
bounded_table::Guarded<RecordedTurnCancels>& recorded_turn_cancels();

inline constexpr std::chrono::seconds kCancelLife{60};

void record_turn_transport_notice(std::string_view turn_id, TurnTransportNotice notice);
void record_ws_relay_summary(std::string_view turn_id, WsRelaySummary summary);
// Takes the summary out and leaves none in its place.
std::optional<WsRelaySummary> consume_ws_relay_summary(std::string_view turn_id);
void record_turn_cancel(std::string_view turn_id);
// Whether the user cancelled the turn at most 60 s ago; an older cancel is dropped.
bool turn_was_cancelled(const std::optional<std::string>& turn_id);

std::string format_optional(std::optional<std::uint16_t> value);
std::string format_optional(const std::optional<std::string>& value);

// --- Turn request sizes -----------------------------------------------------------------

struct TurnRequestSizes {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint64_t> replay_bytes;
  // {"maxBytes", "replayBytes"}; absent members left out.
  nlohmann::ordered_json to_json() const;
  bool operator==(const TurnRequestSizes&) const = default;
};

using RecordedTurnRequestSizes = bounded_table::BoundedTable<std::string, TurnRequestSizes>;
bounded_table::Guarded<RecordedTurnRequestSizes>& recorded_turn_request_sizes();

void record_turn_request(std::string_view turn_id, std::uint64_t body_bytes, std::optional<std::uint64_t> replay_bytes);
std::optional<TurnRequestSizes> take_recorded_agent_turn_request_sizes(std::string_view turn_id);

// --- Request summaries ------------------------------------------------------------------

struct ResponsesRequestSummary {
  std::string model = "(missing)";
  std::string previous_response = "absent";
  std::string reasoning_effort = "(missing)";
  std::string store = "(missing)";
  std::string stream = "(missing)";
  std::vector<std::string> tool_names;
  std::uint64_t tools = 0;
  std::uint64_t input_items = 0;
  std::map<std::string, std::uint64_t> input_types;
  std::map<std::string, std::uint64_t> input_type_bytes;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t largest_item_bytes = 0;
  std::uint64_t body_bytes = 0;
  std::optional<bool> generate;
};

struct ValueStats {
  std::uint64_t estimated_bytes = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t image_count = 0;
};

struct InputTally {
  std::map<std::string, std::uint64_t> types;
  std::map<std::string, std::uint64_t> type_bytes;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t largest_item_bytes = 0;
  void add(const nlohmann::json& item);
  // The same tally read from the item's JSON text, holding no tree of it.
  void add_raw(std::string_view item);
};

bool is_image_trace_key(std::string_view key);
bool is_image_payload(std::string_view text);
ValueStats summarize_request_value(const nlohmann::json& value, std::optional<std::string_view> key,
                                   bool image_context);

struct RequestSummaryOf {
  nlohmann::json top;  // the body's top-level members that matter, without "input"
  std::optional<ResponsesRequestSummary> summary;
};
RequestSummaryOf request_summary_of(std::string_view body);
std::optional<ResponsesRequestSummary> responses_request_summary_from_body(std::string_view body);
ResponsesRequestSummary request_summary_from_tally(const nlohmann::json& top, std::uint64_t input_items,
                                                   std::uint64_t body_bytes, const InputTally& tally);

// The request line's text (without the log prefix handling); `transport` is
// "http", "http_compact" or "websocket".
std::string request_summary_line(const nlohmann::json& top, const ResponsesRequestSummary& summary,
                                 std::uint64_t relay_held_bytes, std::string_view transport);
// Writes the request line and, in builds with the payload trace, the redacted payload.
const ResponsesRequestSummary& log_request_summary_json(const nlohmann::json& top,
                                                        const ResponsesRequestSummary& summary, std::string_view body,
                                                        std::uint64_t relay_held_bytes, std::string_view transport);
// Logs a turn's first request once (a request with "generate": false does not count).
void log_turn_first_request(std::string_view turn_id, std::optional<bool> generate, std::string_view transport,
                            std::uint64_t received_unix_ms);
// 32-bit FNV-1a over the UTF-16 code units, as 8 lower-case hex digits.
std::string turn_id_hash(std::string_view turn_id);

nlohmann::json redact_trace_value_for_key(std::string_view key_path, const nlohmann::json& value);
std::string project_internal_identifier_for_log(std::string_view text);
// The payload-trace line's text for a body, when the body is JSON.
std::optional<std::string> redacted_request_payload(std::string_view body);

// A WebSocket "response.create" frame's summary (run it on the blocking pool).
struct WsCreateFrameSummary {
  std::string frame;
  std::optional<ResponsesRequestSummary> summary;
};
WsCreateFrameSummary summarize_ws_create_frame(std::string frame, std::uint64_t relay_held_bytes,
                                               std::optional<std::string> guess, std::optional<std::string> turn_id,
                                               std::uint64_t received_unix_ms);

// Test seams.
void reset_turn_records_for_tests();

}  // namespace app_lib::core::server::agent_messages_route
