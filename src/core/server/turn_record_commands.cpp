/*
 * Answers the page's commands around an agent turn from records that other modules keep under the
 * turn's id. The work has two layers: typed functions that take plain ids, and dispatcher bodies
 * that pull the arguments out of the Invoke, return an extraction error at once, and otherwise
 * call the typed function. Records whose member order matters travel as ordered_json and leave as
 * JSON text; the other answers are plain json. An empty lookup becomes JSON null, which is a
 * success and not an error.
 */
#include "src/core/server/turn_record_commands.h"

#include "platform/desktop/invoke.h"
#include "platform/json/json_text.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/chat_binding.h"
#include "src/core/server/otel_export.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/rarur_otel_route.h"
#include "src/core/server/turn_admission.h"
#include "src/core/server/upload_progress.h"

namespace app_lib::core::server::turn_record_commands {

namespace desktop = platform::desktop;
namespace amr = agent_messages_route;
namespace pa = platform::async;
using nlohmann::json;

namespace {

// Checks only that the argument can be read as a string. Whether it is a valid turn id is decided
// later, for example in take_recorded_agent_turn_stop, where a bad id gives null instead of an
// error.
std::expected<std::string, json> turn_id_arg(desktop::Invoke& inv) {
  auto turn_id = desktop::arg<std::string>(inv, "turnId");
  if (!turn_id) return std::unexpected(json(turn_id.error()));
  return std::move(*turn_id);
}

// `body` is a plain function pointer, so only functions that take the turn id alone and return
// json fit here. Value and error of Answer are the same type, so the error has to be wrapped in
// std::unexpected; returned bare, it would reach the page as a success.
Answer with_turn_id_json(desktop::Invoke& inv, json (*body)(std::string_view)) {
  auto turn_id = turn_id_arg(inv);
  if (!turn_id) return std::unexpected(turn_id.error());
  return body(*turn_id);
}

// The record is turned into text while it is still an ordered_json. Passing it through
// nlohmann::json first would sort the members by key and lose their fixed order.
TextAnswer with_turn_id_text(desktop::Invoke& inv, nlohmann::ordered_json (*body)(std::string_view)) {
  auto turn_id = turn_id_arg(inv);
  if (!turn_id) return std::unexpected(turn_id.error());
  return desktop::JsonText{platform::json::text(body(*turn_id))};
}

}  // namespace

// The registration is what finish_turn_trace later takes to build the root span; a turn that was
// never registered ends without one.
std::string start_turn_trace(std::string_view turn_id) {
  otel_export::register_turn(turn_id);
  return rarur_otel_route::issue_token(turn_id);
}

// `r` tells whether the shared records could be used and `*r` whether they held a stop for this
// turn, so both must be tested, in that order, before the stop is read. All the empty cases, an
// invalid id included, look the same to the page: null.
nlohmann::ordered_json take_recorded_agent_turn_stop(std::string_view turn_id) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return nullptr;
  pa::TimePoint now = pa::now();
  auto r =
      amr::recorded_turn_stops().with([&](amr::RecordedTurnStops& t) { return t.take(std::string(turn_id), now); });
  if (!r || !*r) return nullptr;
  return (*r)->to_json();
}

void record_agent_turn_cancel(std::string_view turn_id) { amr::record_turn_cancel(turn_id); }

// Draws on the same take as the sizes function below, so the two compete for one record of a turn.
// A record without max_bytes is still taken here, and the answer is null.
json take_recorded_agent_turn_request_bytes(std::string_view turn_id) {
  auto sizes = amr::take_recorded_agent_turn_request_sizes(turn_id);
  if (!sizes || !sizes->max_bytes) return nullptr;
  return *sizes->max_bytes;
}

nlohmann::ordered_json take_recorded_agent_turn_request_sizes(std::string_view turn_id) {
  auto sizes = amr::take_recorded_agent_turn_request_sizes(turn_id);
  if (!sizes) return nullptr;
  return sizes->to_json();
}

nlohmann::ordered_json take_recorded_agent_turn_transport_notice(std::string_view turn_id,
                                                                 const std::optional<std::string>& thread_id) {
  // This check comes before the thread fallback, so an invalid turn id gives null even when the
  // thread has a live wall.
  if (!turn_admission::is_valid_turn_id(turn_id)) return nullptr;
  auto r = amr::recorded_turn_transport_notices().with(
      [&](amr::RecordedTurnTransportNotices& t) { return t.take(std::string(turn_id)); });
  // The turn's own notice wins; the thread is consulted only when the turn has none.
  if (r && *r) return (*r)->to_json();
  if (thread_id) {
    if (auto wall = payload_wall::live_payload_wall(*thread_id)) {
      // The notice carries just the bucket of the byte count, not the count itself, and its scope
      // "thread" marks it as not recorded for this turn.
      amr::TurnTransportNotice notice{.scope = "thread",
                                      .size_bucket = std::string(payload_wall::size_bucket(wall->bytes))};
      return notice.to_json();
    }
  }
  return nullptr;
}

nlohmann::ordered_json read_agent_turn_upload_progress(std::string_view turn_id) {
  auto p = upload_progress::turn_upload_progress(turn_id);
  if (!p) return nullptr;
  return p->to_json();
}

Answer register_agent_chat_binding(std::string_view turn_id, std::string_view binding) {
  auto r = chat_binding::register_chat_binding(turn_id, binding);
  // The nested braces build an object with one member, {"code": <word>}, not an array. Success is
  // null.
  if (!r) return std::unexpected(json{{"code", chat_binding::as_str(r.error())}});
  return nullptr;
}

// --- Dispatcher bodies ---------------------------------------------------------------------

Answer start_turn_trace_command(desktop::Invoke& inv) {
  // start_turn_trace returns a std::string, so it doesn't fit the function pointer of
  // with_turn_id_json and the id is extracted by hand.
  auto turn_id = turn_id_arg(inv);
  if (!turn_id) return std::unexpected(turn_id.error());
  return start_turn_trace(*turn_id);
}

Answer checkpoints_preview_version_command(desktop::Invoke&) { return kCheckpointPreviewVersion; }

TextAnswer take_recorded_agent_turn_stop_command(desktop::Invoke& inv) {
  return with_turn_id_text(inv, &take_recorded_agent_turn_stop);
}

Answer record_agent_turn_cancel_command(desktop::Invoke& inv) {
  auto turn_id = turn_id_arg(inv);
  if (!turn_id) return std::unexpected(turn_id.error());
  record_agent_turn_cancel(*turn_id);
  return nullptr;
}

Answer take_recorded_agent_turn_request_bytes_command(desktop::Invoke& inv) {
  return with_turn_id_json(inv, &take_recorded_agent_turn_request_bytes);
}

TextAnswer take_recorded_agent_turn_request_sizes_command(desktop::Invoke& inv) {
  return with_turn_id_text(inv, &take_recorded_agent_turn_request_sizes);
}

TextAnswer take_recorded_agent_turn_transport_notice_command(desktop::Invoke& inv) {
  auto turn_id = turn_id_arg(inv);
  if (!turn_id) return std::unexpected(turn_id.error());
  // There are two layers here: the outer result fails when the argument can't be extracted, while
  // an empty inner optional is valid and merely turns the thread fallback off.
  auto thread_id = desktop::arg<std::optional<std::string>>(inv, "threadId");
  if (!thread_id) return std::unexpected(json(thread_id.error()));
  return desktop::JsonText{platform::json::text(take_recorded_agent_turn_transport_notice(*turn_id, *thread_id))};
}

TextAnswer read_agent_turn_upload_progress_command(desktop::Invoke& inv) {
  return with_turn_id_text(inv, &read_agent_turn_upload_progress);
}

// Both arguments are extracted before anything is registered, so a bad "binding" leaves no binding
// behind. The page can see two kinds of error: the extraction error as it came, or the object with
// "code".
Answer register_agent_chat_binding_command(desktop::Invoke& inv) {
  auto turn_id = turn_id_arg(inv);
  if (!turn_id) return std::unexpected(turn_id.error());
  auto binding = desktop::arg<std::string>(inv, "binding");
  if (!binding) return std::unexpected(json(binding.error()));
  return register_agent_chat_binding(*turn_id, *binding);
}

}  // namespace app_lib::core::server::turn_record_commands
