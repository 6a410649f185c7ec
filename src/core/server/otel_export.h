#pragma once
// Turn traces: the web interface opens a turn's trace (a trace id and the id
// of the turn's root span); each model request the relay forwards for that
// turn opens one client span, finished with the status the relay answered and
// exported at once. Spans go to the product service as OTLP/HTTP with a JSON
// body built here, through the shared HTTP client, fire-and-forget.
//
//   registry_register_turn("turn-1");                              // start_turn_trace
//   auto rec = ProxySpanRecorder::start_named(*lookup("turn-1"), api_base, "app.proxy /v1/responses");
//   add_event_opt(&rec, "upstream_headers");
//   finish_opt(&rec, 200);                                          // exported now
//
// Locks: the registry guard and each recorder's mutex are never held together.
// Exports need the ingest token (a build option, overridden by
// QUORREL_OTLP_INGEST_TOKEN); without one they are skipped.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/server/bounded_table.h"

namespace app_lib::core::server::otel_export {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::otel_export";
inline constexpr unsigned __int128 kRegistrationLifeNanos = 1'800'000'000'000ULL;

using UnixNanos = unsigned __int128;

struct SpanEvent {
  UnixNanos time_unix_nanos = 0;
  std::string name;
};

struct SpanData {
  UnixNanos start_unix_nanos = 0;
  UnixNanos end_unix_nanos = 0;
  std::string trace_id;  // 32 lower-case hex digits
  std::string span_id;   // 16 lower-case hex digits
  std::string name;
  std::vector<SpanEvent> events;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::optional<std::string> parent_span_id;
  std::int32_t kind = 3;  // 3 client, 1 internal
  bool is_error = false;
};

struct TurnContext {
  std::string trace_id;
  std::optional<std::string> parent_span_id;
};

struct RegisteredTurn {
  UnixNanos started_unix_nanos = 0;
  std::string trace_id;
  std::string span_id;
};

class TurnTraceRegistry {
 public:
  // Sweeps registrations 30 minutes old or older, then registers the turn afresh.
  void register_turn(const std::string& turn_id, UnixNanos now);
  std::optional<TurnContext> lookup(const std::string& turn_id) const;
  std::optional<RegisteredTurn> take(const std::string& turn_id);
  std::size_t size() const { return turns_.size(); }

 private:
  std::map<std::string, RegisteredTurn> turns_;
};

bounded_table::Guarded<TurnTraceRegistry>& registry();
// The registry operations as the commands and the relay use them (an unusable
// registry is logged at debug level and answers nothing).
void register_turn(std::string_view turn_id);
std::optional<TurnContext> lookup(std::string_view turn_id);
std::optional<RegisteredTurn> take(std::string_view turn_id);

// A shared handle on one open span; every operation after finishing is a no-op.
class ProxySpanRecorder {
 public:
  static ProxySpanRecorder start_named(const TurnContext& context, std::string api_base, std::string name);
  // "00-<trace>-<span>-01" while open.
  std::optional<std::string> traceparent() const;

  struct Shared;
  std::shared_ptr<Shared> shared;
};

void add_event_opt(const ProxySpanRecorder* recorder, std::string_view name);
void add_attribute_opt(const ProxySpanRecorder* recorder, std::string_view key, std::string value);
void finish_opt(const ProxySpanRecorder* recorder, std::uint16_t status);

// Builds the body and posts it in the background; returns at once.
void export_spans(std::string_view api_base, std::string_view service_name, std::vector<SpanData> spans);
nlohmann::json otlp_payload(std::string_view service_name, const std::vector<SpanData>& spans);
// "<base without trailing slashes>/otlp/v1/traces".
std::string export_url(std::string_view api_base);
std::string otlp_ingest_token();

UnixNanos now_unix_nanos();
std::string to_decimal(UnixNanos value);
std::string random_hex_id(std::size_t bytes);
std::string new_span_id();

}  // namespace app_lib::core::server::otel_export
