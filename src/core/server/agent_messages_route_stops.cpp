// Turn stops: recognising the service's stop in error bodies and SSE frames
// while the bytes pass, and keeping it per turn for the web interface.
#include <algorithm>

#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/turn_admission.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::agent_messages_route {

namespace pa = platform::async;
using nlohmann::json;

namespace {

// A counter above this is treated as absent, not cut down to the limit.
constexpr std::uint32_t kMaxCounter = 100000;
// Once one of these is recorded for a turn, record_unless_verdict leaves it in place whatever
// comes later.
constexpr std::string_view kVerdictCodes[] = {"turn_budget_exceeded", "turn_expired", "payload_too_large"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_service_code(std::string_view code) {
  return std::ranges::find(kServiceStopCodes, code) != std::end(kServiceStopCodes);
}

// Header text is visible ASCII, so ASCII white space is all a header value's ends can hold.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The code alone decides whether there is a stop. The other members are extras: one with a wrong
// type or an out-of-range value leaves its field empty and does not reject the stop. A value that
// is not an object has no code, so the find calls below run on objects only.
std::optional<RecordedTurnStop> stop_from_object(const json& object) {
  auto code = error_code_from_object(object);
  if (!code || !is_service_code(*code)) return std::nullopt;
  RecordedTurnStop stop = RecordedTurnStop::code_only(*code);
  if (auto it = object.find("reason"); it != object.end() && it->is_string()) {
    stop.reason = valid_turn_stop_reason(it->get_ref<const std::string&>());
  }
  if (auto it = object.find("retryable"); it != object.end() && it->is_boolean()) stop.retryable = it->get<bool>();
  if (const json* v = field(object, "model_calls_started", "modelCallsStarted")) {
    stop.model_calls_started = valid_turn_stop_counter(*v);
  }
  if (const json* v = field(object, "max_model_calls", "maxModelCalls"))
    stop.max_model_calls = valid_turn_stop_counter(*v);
  return stop;
}

// A number run: digits and "+", "-", ".", "e", "E".
bool is_number_byte(char c) {
  // This is for stepping over a number, not for checking it: a run such as "1-2e" passes as a
  // whole.
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// The value is trimmed before the check, so padding around a good id does no harm. The result is a
// copy because t is only a view into the header's value.
std::optional<std::string> turn_id_from_headers(const http::Headers& headers) {
  auto v = headers.get("x-quorrel-turn-id");
  if (!v) return std::nullopt;
  std::string_view t = trim(*v);
  if (!turn_admission::is_valid_turn_id(t)) return std::nullopt;
  return std::string(t);
}

// Members appear in the order they are set here, and an unset field is left out rather than
// written as null.
nlohmann::ordered_json RecordedTurnStop::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  if (reason) j["reason"] = *reason;
  if (retryable) j["retryable"] = *retryable;
  if (model_calls_started) j["modelCallsStarted"] = *model_calls_started;
  if (max_model_calls) j["maxModelCalls"] = *max_model_calls;
  return j;
}

// --- SSE ------------------------------------------------------------------------------

std::optional<std::pair<std::string_view, std::string_view>> take_next_sse_frame(std::string_view text) {
  // One pass over the line ends: the first "\n\n" or "\r\n\r\n", whichever
  // begins first (a frame's end found by two searches of the whole text read
  // every byte of a long frame twice).
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    // In "a\r\n\r\nb" the first line feed is at 2, so the frame is the text before index 1, "a",
    // and the rest starts at 5, "b". The size test comes before the two bytes ahead are read.
    if (nl >= 1 && text[nl - 1] == '\r' && nl + 2 < text.size() && text[nl + 1] == '\r' && text[nl + 2] == '\n') {
      return std::pair{text.substr(0, nl - 1), text.substr(nl + 3)};
    }
    // In "a\n\nb" the line feed is at 1, giving "a" and the rest from 3. A mixed "a\r\n\n" leaves
    // a carriage return on the frame, which parse_sse_frame strips.
    if (nl + 1 < text.size() && text[nl + 1] == '\n') return std::pair{text.substr(0, nl), text.substr(nl + 2)};
  }
  // No blank line yet: the caller still holds the unfinished frame as its remaining text.
  return std::nullopt;
}

// Lines other than "event:" and "data:" are ignored. A repeated event line replaces the earlier
// name, while data lines add up. The collected views point into the frame, so they are joined into
// an owned string before returning.
std::optional<SseFrame> parse_sse_frame(std::string_view frame) {
  std::optional<std::string> event;
  std::vector<std::string_view> data;
  bool any_data = false;
  std::size_t pos = 0;
  // The position may equal the size, for an empty frame or after a final line feed. That reads one
  // empty line, finds no further line feed and leaves by the break.
  while (pos <= frame.size()) {
    std::size_t nl = frame.find('\n', pos);
    std::string_view line = frame.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event = std::string(utf8::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      // Only the leading white space goes: what follows the value is data.
      std::string_view rest = line.substr(5);
      const std::string_view kept = utf8::trim(rest);
      // The pointer difference is the number of leading bytes trimmed: for "data:  x " it is 2,
      // which keeps "x " with its trailing space. An all-blank value is pushed as the empty view,
      // so no offset is worked out from it.
      data.push_back(kept.empty() ? kept : rest.substr(static_cast<std::size_t>(kept.data() - rest.data())));
      any_data = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // A frame with only an event name is still a frame, with empty data; one with neither is none.
  if (!event && !any_data) return std::nullopt;
  SseFrame out;
  out.event = std::move(event);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Data lines are joined by a line feed, so JSON split over "data:{" and "data:}" becomes
    // "{\n}" and still parses.
    if (i > 0) out.data.push_back('\n');
    out.data.append(data[i]);
  }
  return out;
}

// --- Field rules --------------------------------------------------------------------------

const json* field(const json& object, std::string_view snake, std::string_view camel) {
  // The snake_case name wins when both are present, even if its value has the wrong type; the
  // camelCase one is then not looked at. The pointer refers into the object and lives no longer
  // than it.
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(snake); it != object.end()) return &*it;
  if (auto it = object.find(camel); it != object.end()) return &*it;
  return nullptr;
}

std::optional<std::string> error_code_from_object(const json& object) {
  const json* v = field(object, "error_code", "errorCode");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A reason is 1 to 64 bytes of lower-case letters, digits and underscores. Anything else is
// refused whole, neither cut nor cleaned, so free text from the service does not get through as a
// reason.
std::optional<std::string> valid_turn_stop_reason(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return std::string(text);
}

// The unsigned case comes first because is_number_integer is true for unsigned values too, and a
// huge one read as signed would change its value. 100000 passes, 100001 and -1 do not, and neither
// does a float such as 3.0.
std::optional<std::uint32_t> valid_turn_stop_counter(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= kMaxCounter) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= kMaxCounter) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// --- Bounded scanner -------------------------------------------------------------------------

std::size_t skip_json_whitespace(std::string_view text, std::size_t limit, std::size_t start) {
  // The limit is clamped to the text, but a start at or past it is returned unchanged, so callers
  // must test the result against the limit before reading there.
  limit = std::min(limit, text.size());
  if (start >= limit) return start;
  for (std::size_t i = start; i < limit; ++i) {
    if (!is_blank(text[i])) return i;
  }
  return limit;
}

// The result is the index of the closing quote, so callers add 1 to step past the token. None
// means the string is cut off or does not start with a quote.
std::optional<std::size_t> json_string_token_end(std::string_view slice) {
  if (slice.empty() || slice[0] != '"') return std::nullopt;
  for (std::size_t i = 1; i < slice.size(); ++i) {
    if (slice[i] == '\\') {
      // The byte after a backslash is passed over, so an escaped quote does not end the string.
      ++i;
    } else if (slice[i] == '"') {
      return i;
    }
  }
  return std::nullopt;
}

// Gives the position just past the matching closer, or none if the limit comes first. The stack
// holds the closers still expected, so depth costs heap and not call stack. This finds the extent
// only: a closer that does not match the innermost opener is stepped over like any other byte.
std::optional<std::size_t> skip_json_container(std::string_view text, std::size_t limit, std::size_t pos, char opener,
                                               char closer) {
  limit = std::min(limit, text.size());
  if (pos >= limit || text[pos] != opener) return std::nullopt;
  std::vector<char> stack{closer};
  std::size_t i = pos + 1;
  while (i < limit) {
    char c = text[i];
    if (c == '"') {
      // Strings are skipped whole, since brackets inside them must not touch the stack.
      auto end = json_string_token_end(text.substr(i, limit - i));
      if (!end) return std::nullopt;
      i += *end + 1;
      continue;
    }
    if (c == '[') {
      stack.push_back(']');
    } else if (c == '{') {
      stack.push_back('}');
    } else if (c == stack.back()) {
      stack.pop_back();
      if (stack.empty()) return i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

// Reads the members of an object that may be cut off, which a full parser would refuse. It answers
// true as soon as the code is met, even if the text ends right after it. A cut or an unexpected
// byte before that ends the scan with false.
bool json_object_has_error_code_at(std::string_view text, std::size_t limit, std::size_t pos, std::string_view code,
                                   bool nesting_allowed) {
  limit = std::min(limit, text.size());
  if (pos >= limit || text[pos] != '{') return false;
  std::size_t i = pos + 1;
  while (true) {
    i = skip_json_whitespace(text, limit, i);
    if (i >= limit || text[i] != '"') return false;
    auto key_end = json_string_token_end(text.substr(i, limit - i));
    if (!key_end) return false;
    // The key keeps its quotes and is compared as written, so a key spelled with escapes does not
    // match.
    std::string_view raw_key = text.substr(i, *key_end + 1);
    i += *key_end + 1;
    i = skip_json_whitespace(text, limit, i);
    if (i >= limit || text[i] != ':') return false;
    i = skip_json_whitespace(text, limit, i + 1);
    if (i >= limit) return false;
    char c = text[i];
    if ((raw_key == "\"errorCode\"" || raw_key == "\"error_code\"") && c == '"') {
      if (auto end = json_string_token_end(text.substr(i, limit - i))) {
        // The value goes through the parser so that escapes in it are decoded before the
        // comparison.
        auto decoded = platform::json::parse_or_discarded(text.substr(i, *end + 1));
        if (decoded.is_string() && decoded.get_ref<const std::string&>() == code) return true;
      }
    } else if (nesting_allowed && raw_key == "\"error\"") {
      // Passing false allows one level of "error" and no more. When nothing matches inside, the
      // scan steps over that value and goes on with the later members.
      if (json_object_has_error_code_at(text, limit, i, code, false)) return true;
    }
    // Step over the value.
    if (c == '"') {
      auto end = json_string_token_end(text.substr(i, limit - i));
      if (!end) return false;
      i += *end + 1;
    } else if (is_number_byte(c)) {
      while (i < limit && is_number_byte(text[i])) ++i;
    } else if (c == '[' || c == '{') {
      auto end = skip_json_container(text, limit, i, c, c == '[' ? ']' : '}');
      if (!end) return false;
      i = *end;
    } else {
      bool literal = false;
      for (std::string_view word : {"false", "null", "true"}) {
        // A word cut by the limit does not count as a literal, which ends the scan.
        if (i + word.size() <= limit && text.substr(i, word.size()) == word) {
          i += word.size();
          literal = true;
          break;
        }
      }
      if (!literal) return false;
    }
    i = skip_json_whitespace(text, limit, i);
    // A closing brace ends the scan here as well: all members were read and none held the code.
    if (i >= limit || text[i] != ',') return false;
    ++i;
  }
}

// --- Recognition --------------------------------------------------------------------------------

std::optional<RecordedTurnStop> turn_stop_from_json_window(std::string_view window, bool truncated) {
  // A window that parses is judged by its tree alone, and the scanner below is not tried. The
  // top-level code comes first; if it is a string but no service code, the answer is none and
  // "error" is not consulted.
  json value = platform::json::parse_or_discarded(window);
  if (!value.is_discarded()) {
    if (!value.is_object()) return std::nullopt;
    if (field(value, "error_code", "errorCode") != nullptr && error_code_from_object(value)) {
      return stop_from_object(value);
    }
    auto err = value.find("error");
    if (err != value.end() && err->is_object()) return stop_from_object(*err);
    return std::nullopt;
  }
  // Text that fails to parse though it is complete is just not JSON; only a cut window earns the
  // lenient scan.
  if (!truncated) return std::nullopt;
  std::size_t limit = std::min(window.size(), kStopWindowBytes);
  std::size_t start = 0;
  while (start < limit && is_blank(window[start])) ++start;
  // One scan per code, in the order of kServiceStopCodes. Only the code is returned, because the
  // reason and the counters may lie beyond the cut.
  for (std::string_view code : kServiceStopCodes) {
    if (json_object_has_error_code_at(window, limit, start, code, true))
      return RecordedTurnStop::code_only(std::string(code));
  }
  return std::nullopt;
}

// The event name plays no part; the stop is looked for in the joined data alone.
std::optional<RecordedTurnStop> turn_stop_from_sse_frame(std::string_view text, bool truncated) {
  auto frame = parse_sse_frame(text);
  if (!frame) return std::nullopt;
  return turn_stop_from_json_window(frame->data, truncated);
}

// A body is tried as JSON first and then as SSE, frame by frame. Only the first kStopWindowBytes
// are read, and a body of exactly that size already counts as truncated.
std::optional<RecordedTurnStop> turn_stop_from_body(std::string_view body) {
  bool truncated = body.size() >= kStopWindowBytes;
  std::string_view window = body.substr(0, std::min(body.size(), kStopWindowBytes));
  if (auto stop = turn_stop_from_json_window(window, truncated)) return stop;
  // The cut may fall inside a multi-byte character, which lossy makes readable. The string must
  // outlive the loop, since rest and the frames are views into it.
  std::string text = utf8::lossy(window);
  std::string_view rest = text;
  while (auto next = take_next_sse_frame(rest)) {
    // A frame that ended with its blank line is complete, so it is read strictly; only the tail
    // after the last one takes the truncated flag.
    if (auto stop = turn_stop_from_sse_frame(next->first, false)) return stop;
    rest = next->second;
  }
  std::string_view tail = utf8::trim(rest);
  if (!tail.empty()) return turn_stop_from_sse_frame(tail, truncated);
  return std::nullopt;
}

// --- The record ------------------------------------------------------------------------------------

void RecordedTurnStops::record(const std::string& turn_id, RecordedTurnStop stop, pa::TimePoint now) {
  // The time is stored with the stop for the age check in take.
  stops_.put(turn_id, RecordedTurnStopEntry{std::move(stop), now});
}

// Use this for a stop that may arrive after a firmer one. With "turn_expired" present, a later
// "service_restart" changes nothing; over any code outside kVerdictCodes the new stop is recorded.
void RecordedTurnStops::record_unless_verdict(const std::string& turn_id, RecordedTurnStop stop, pa::TimePoint now) {
  if (const auto* present = stops_.find(turn_id)) {
    if (std::ranges::find(kVerdictCodes, present->stop.code) != std::end(kVerdictCodes)) return;
  }
  record(turn_id, std::move(stop), now);
}

// The entry is removed even when it turns out too old to return. Only "service_restart" ages; the
// other codes are returned however late they are asked for.
std::optional<RecordedTurnStop> RecordedTurnStops::take(const std::string& turn_id, pa::TimePoint now) {
  auto entry = stops_.take(turn_id);
  if (!entry) return std::nullopt;
  if (entry->stop.code == "service_restart" && now - entry->recorded_at > kServiceRestartLife) return std::nullopt;
  return std::move(entry->stop);
}

bounded_table::Guarded<RecordedTurnStops>& recorded_turn_stops() {
  static auto& stops = *platform::lifetime::keep_until_exit<bounded_table::Guarded<RecordedTurnStops>>();
  return stops;
}

// Records without looking at what is there, so a verdict gets no protection on this path.
void record_turn_stop(std::string_view turn_id, RecordedTurnStop stop) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return;
  pa::TimePoint now = pa::now();
  recorded_turn_stops().with([&](RecordedTurnStops& t) { t.record(std::string(turn_id), std::move(stop), now); });
}

// Recognition runs first and the id is checked in record_turn_stop, so a recognised stop with an
// invalid id is dropped there.
void record_turn_stop_from_body(std::string_view turn_id, std::string_view body) {
  if (auto stop = turn_stop_from_body(body)) record_turn_stop(turn_id, std::move(*stop));
}

}  // namespace app_lib::core::server::agent_messages_route
