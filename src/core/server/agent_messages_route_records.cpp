// The small per-turn records beside the turn stops: transport notices,
// WebSocket relay summaries, user cancels and request sizes.
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/turn_admission.h"

namespace app_lib::core::server::agent_messages_route {

namespace pa = platform::async;

namespace {

// Each bound is used twice, when its table is first built and when tests reset it, so a change
// here keeps a reset table the same size as the first one.
constexpr std::size_t kNoticesBound = 128;
constexpr std::size_t kSummariesBound = 64;
constexpr std::size_t kCancelsBound = 128;
constexpr std::size_t kRequestSizesBound = 128;

}  // namespace

nlohmann::ordered_json TurnTransportNotice::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["scope"] = scope;
  j["sizeBucket"] = size_bucket;
  return j;
}

// The object is made explicitly because a default ordered_json is null: with neither size set this
// gives {} and not null.
nlohmann::ordered_json TurnRequestSizes::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (max_bytes) j["maxBytes"] = *max_bytes;
  if (replay_bytes) j["replayBytes"] = *replay_bytes;
  return j;
}

// The static is bound on the first call, and C++ runs that initialiser once even when threads race
// for it. The later calls, from recorders, readers and the test reset, reach the same table. The
// three accessors below work alike.
bounded_table::Guarded<RecordedTurnTransportNotices>& recorded_turn_transport_notices() {
  static auto& t =
      *platform::lifetime::keep_until_exit<bounded_table::Guarded<RecordedTurnTransportNotices>>(kNoticesBound);
  return t;
}

bounded_table::Guarded<RecordedWsRelaySummaries>& recorded_ws_relay_summaries() {
  static auto& t =
      *platform::lifetime::keep_until_exit<bounded_table::Guarded<RecordedWsRelaySummaries>>(kSummariesBound);
  return t;
}

bounded_table::Guarded<RecordedTurnCancels>& recorded_turn_cancels() {
  static auto& t = *platform::lifetime::keep_until_exit<bounded_table::Guarded<RecordedTurnCancels>>(kCancelsBound);
  return t;
}

bounded_table::Guarded<RecordedTurnRequestSizes>& recorded_turn_request_sizes() {
  static auto& t =
      *platform::lifetime::keep_until_exit<bounded_table::Guarded<RecordedTurnRequestSizes>>(kRequestSizesBound);
  return t;
}

// An id that fails the check is dropped without a word to the caller, so a malformed id takes no
// room in the bounded table.
void record_turn_transport_notice(std::string_view turn_id, TurnTransportNotice notice) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return;
  recorded_turn_transport_notices().with(
      [&](RecordedTurnTransportNotices& t) { t.put(std::string(turn_id), std::move(notice)); });
}

void record_ws_relay_summary(std::string_view turn_id, WsRelaySummary summary) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return;
  recorded_ws_relay_summaries().with(
      [&](RecordedWsRelaySummaries& t) { t.put(std::string(turn_id), std::move(summary)); });
}

// Reading empties the record: the first call after a summary was stored returns it, the next
// returns nullopt. An unknown id and an already consumed one look the same to the caller.
std::optional<WsRelaySummary> consume_ws_relay_summary(std::string_view turn_id) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return std::nullopt;
  auto r = recorded_ws_relay_summaries().with([&](RecordedWsRelaySummaries& t) -> std::optional<WsRelaySummary> {
    auto* slot = t.find(std::string(turn_id));
    if (slot == nullptr) return std::nullopt;
    // Only the slot's content goes; the id stays in the table with an empty slot.
    return std::exchange(*slot, std::nullopt);
  });
  // Two optionals are folded into one here: the outer tells whether the table call gave a result,
  // the inner whether the slot held a summary.
  return r ? std::move(*r) : std::nullopt;
}

void record_turn_cancel(std::string_view turn_id) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return;
  pa::TimePoint now = pa::now();
  recorded_turn_cancels().with([&](RecordedTurnCancels& t) { t.put(std::string(turn_id), now); });
}

// Expiry happens on lookup. A cancel within kCancelLife stays in the table, so asking again still
// gives true; an older one is taken out and reads as not cancelled.
bool turn_was_cancelled(const std::optional<std::string>& turn_id) {
  if (!turn_id || !turn_admission::is_valid_turn_id(*turn_id)) return false;
  pa::TimePoint now = pa::now();
  auto r = recorded_turn_cancels().with([&](RecordedTurnCancels& t) {
    const pa::TimePoint* at = t.find(*turn_id);
    if (at == nullptr) return false;
    // A cancel aged exactly kCancelLife still counts.
    if (now - *at <= kCancelLife) return true;
    t.take(*turn_id);
    return false;
  });
  return r.value_or(false);
}

// An absent value prints as "-", while a present but empty string prints as nothing, so the two
// stay distinct.
std::string format_optional(std::optional<std::uint16_t> value) { return value ? std::to_string(*value) : "-"; }
std::string format_optional(const std::optional<std::string>& value) { return value ? *value : "-"; }

// Several requests of one turn merge into one entry. Bodies of 500, 900 and 700 bytes leave
// max_bytes at 900.
void record_turn_request(std::string_view turn_id, std::uint64_t body_bytes,
                         std::optional<std::uint64_t> replay_bytes) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return;
  recorded_turn_request_sizes().with([&](RecordedTurnRequestSizes& t) {
    TurnRequestSizes& e = t.entry(std::string(turn_id));
    e.max_bytes = e.max_bytes ? std::max(*e.max_bytes, body_bytes) : body_bytes;
    // The latest given replay size wins, and a request without one leaves the earlier value
    // standing.
    if (replay_bytes) e.replay_bytes = replay_bytes;
  });
}

// The entry leaves the table with this call, so a turn's sizes can be collected once.
std::optional<TurnRequestSizes> take_recorded_agent_turn_request_sizes(std::string_view turn_id) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return std::nullopt;
  auto r =
      recorded_turn_request_sizes().with([&](RecordedTurnRequestSizes& t) { return t.take(std::string(turn_id)); });
  return r ? std::move(*r) : std::nullopt;
}

// Fresh tables replace the old contents while the accessors' references stay valid. The turn stops
// table lives in the stops source and takes no bound.
void reset_turn_records_for_tests() {
  recorded_turn_stops().reset_for_tests(RecordedTurnStops{});
  recorded_turn_transport_notices().reset_for_tests(RecordedTurnTransportNotices{kNoticesBound});
  recorded_ws_relay_summaries().reset_for_tests(RecordedWsRelaySummaries{kSummariesBound});
  recorded_turn_cancels().reset_for_tests(RecordedTurnCancels{kCancelsBound});
  recorded_turn_request_sizes().reset_for_tests(RecordedTurnRequestSizes{kRequestSizesBound});
}

}  // namespace app_lib::core::server::agent_messages_route
