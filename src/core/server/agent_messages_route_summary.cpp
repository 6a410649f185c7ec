// Request summaries: one log line per relayed Responses request with counts
// and estimated sizes, never prompt text or image data; the turn's first
// request in a fixed diagnostic schema; and, in builds with the payload
// trace, a redacted copy of the request.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/raw_json.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/turn_admission.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::agent_messages_route {

using nlohmann::json;

namespace {

constexpr std::size_t kImageMinBytes = 4097;
constexpr std::size_t kToolNameLimit = 20;
constexpr std::size_t kTraceStringChars = 512;
constexpr std::size_t kFirstRequestsBound = 128;

// The top-level members a summary reads; everything else is stepped over unparsed.
constexpr std::string_view kTopMembers[] = {
    "input",    "model", "previous_response_id", "reasoning", "model_reasoning_effort", "store", "stream", "tools",
    "generate", "type"};

std::string bool_or_missing(const json& top, const char* key) {
  auto it = top.find(key);
  if (it == top.end() || !it->is_boolean()) return "(missing)";
  return it->get<bool>() ? "true" : "false";
}

std::string string_or_missing(const json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("(missing)");
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string debug_map(const std::map<std::string, std::uint64_t>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += debug_string(k) + ": " + std::to_string(v);
  }
  return out + "}";
}

std::string debug_list(const std::vector<std::string>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(l[i]);
  }
  return out + "]";
}

// "internal=public;internal2=public2", configured by the build.
const std::map<std::string, std::string, std::less<>>& identifier_table() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
#ifdef QUORREL_LOGGED_IDENTIFIER_TABLE
    std::string_view rest = QUORREL_LOGGED_IDENTIFIER_TABLE;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view row = rest.substr(0, semi);
      if (auto eq = row.find('='); eq != std::string_view::npos && eq > 0) {
        t.emplace(std::string(row.substr(0, eq)), std::string(row.substr(eq + 1)));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
#endif
    return t;
  }();
  return table;
}

struct FirstRequests {
  std::deque<std::string> order;
  std::set<std::string, std::less<>> ids;
};

bounded_table::Guarded<FirstRequests>& logged_turn_first_requests() {
  static bounded_table::Guarded<FirstRequests> g;
  return g;
}

std::atomic<bool> g_replay_mismatch_reported{false};

bool key_path_has(const std::string& lowered, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return lowered.find(n) != std::string::npos; });
}

}  // namespace

bool is_image_trace_key(std::string_view key) {
  std::string k = platform::text::to_ascii_lower(key);
  if (key_path_has(k, {"base64", "blob", "image", "screenshot"})) return true;
  std::size_t start = 0;
  while (start <= k.size()) {
    std::size_t end = k.find_first_of("._-", start);
    std::string_view part =
        std::string_view(k).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "data") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool is_image_payload(std::string_view text) {
  return text.starts_with("data:image/") || text.find(";base64,") != std::string_view::npos;
}

ValueStats summarize_request_value(const json& value, std::optional<std::string_view> key, bool image_context) {
  ValueStats s;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::boolean: s.estimated_bytes = 5; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: s.estimated_bytes = 8; break;
    case json::value_t::string: {
      const auto& str = value.get_ref<const std::string&>();
      s.estimated_bytes = str.size() + 2;
      if (str.size() >= kImageMinBytes &&
          (image_context || (key && (is_image_trace_key(*key) || *key == "b64_json")) || is_image_payload(str))) {
        s.image_count = 1;
        s.image_bytes = str.size();
      }
      break;
    }
    case json::value_t::array: {
      s.estimated_bytes = 2 + value.size();
      for (const auto& e : value) {
        ValueStats c = summarize_request_value(e, std::nullopt, image_context);
        s.estimated_bytes += c.estimated_bytes;
        s.image_bytes += c.image_bytes;
        s.image_count += c.image_count;
      }
      break;
    }
    case json::value_t::object: {
      bool inner = image_context;
      if (auto t = value.find("type"); t != value.end() && t->is_string()) {
        inner = inner ||
                platform::text::to_ascii_lower(t->get_ref<const std::string&>()).find("image") != std::string::npos;
      }
      s.estimated_bytes = 2;
      for (const auto& [name, member] : value.items()) {
        ValueStats c = summarize_request_value(member, name, inner);
        s.estimated_bytes += name.size() + 3 + c.estimated_bytes;
        s.image_bytes += c.image_bytes;
        s.image_count += c.image_count;
      }
      break;
    }
    default: s.estimated_bytes = 5;
  }
  return s;
}

void InputTally::add(const json& item) {
  std::string type = "(unknown)";
  if (auto t = item.find("type"); item.is_object() && t != item.end() && t->is_string()) {
    type = t->get<std::string>();
  } else if (auto r = item.find("role"); item.is_object() && r != item.end() && r->is_string()) {
    type = r->get<std::string>();
  }
  ValueStats s = summarize_request_value(item, std::nullopt, false);
  types[type] += 1;
  type_bytes[type] += s.estimated_bytes;
  largest_item_bytes = std::max(largest_item_bytes, s.estimated_bytes);
  image_count += s.image_count;
  image_bytes += s.image_bytes;
}

namespace {

// Summarizes one input item straight from its text, without building a tree:
// a tree of an item holding a 100 MiB image would be another copy of it. The
// parser's own token buffer is the only copy a string makes. Whether a large
// string counts as an image may hang on an enclosing object's "type", which
// can come after it, so such strings wait in their object until it closes.
class ItemSummarizer {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  ValueStats stats;
  std::optional<std::string> type;
  std::optional<std::string> role;

  bool null() { return scalar(5); }
  bool boolean(bool) { return scalar(5); }
  bool number_integer(number_integer_t) { return scalar(8); }
  bool number_unsigned(number_unsigned_t) { return scalar(8); }
  bool number_float(number_float_t, const string_t&) { return scalar(8); }
  bool binary(binary_t&) { return scalar(5); }

  bool string(string_t& value) {
    std::optional<std::string_view> key = member_key();
    if (frames_.size() == 1 && frames_.back().object && key) {
      if (*key == "type") type = value;
      if (*key == "role") role = value;
    }
    if (!frames_.empty() && frames_.back().object && key == "type" &&
        platform::text::to_ascii_lower(value).find("image") != std::string::npos) {
      frames_.back().type_is_image = true;
    }
    ValueStats s{.estimated_bytes = value.size() + 2};
    if (value.size() >= kImageMinBytes) {
      if (context() || (key && (is_image_trace_key(*key) || *key == "b64_json")) || is_image_payload(value)) {
        s.image_count = 1;
        s.image_bytes = value.size();
      } else if (!frames_.empty()) {
        frames_.back().undecided.push_back(value.size());
      }
    }
    return finish_value(s);
  }

  bool start_object(std::size_t) { return open(/*object=*/true); }
  bool start_array(std::size_t) { return open(/*object=*/false); }
  bool key(string_t& name) {
    frames_.back().key = name;
    frames_.back().stats.estimated_bytes += name.size() + 3;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool object = false;
    bool inherited_context = false;
    bool type_is_image = false;
    std::string key;
    std::uint64_t elements = 0;
    ValueStats stats;
    std::vector<std::uint64_t> undecided;
  };
  std::vector<Frame> frames_;

  bool context() const {
    return !frames_.empty() && (frames_.back().inherited_context || frames_.back().type_is_image);
  }
  std::optional<std::string_view> member_key() const {
    if (frames_.empty() || !frames_.back().object) return std::nullopt;
    return frames_.back().key;
  }
  bool scalar(std::uint64_t bytes) { return finish_value(ValueStats{.estimated_bytes = bytes}); }

  bool open(bool object) {
    bool inherited = context();
    frames_.push_back(Frame{.object = object, .inherited_context = inherited});
    return true;
  }

  bool close() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    ValueStats s = done.stats;
    s.estimated_bytes += 2 + (done.object ? 0 : done.elements);
    if (done.object && done.type_is_image) {
      for (std::uint64_t bytes : done.undecided) {
        s.image_count += 1;
        s.image_bytes += bytes;
      }
      done.undecided.clear();
    }
    if (!frames_.empty()) {
      auto& up = frames_.back().undecided;
      up.insert(up.end(), done.undecided.begin(), done.undecided.end());
    }
    return finish_value(s);
  }

  bool finish_value(const ValueStats& s) {
    ValueStats& into = frames_.empty() ? stats : frames_.back().stats;
    into.estimated_bytes += s.estimated_bytes;
    into.image_bytes += s.image_bytes;
    into.image_count += s.image_count;
    if (!frames_.empty() && !frames_.back().object) frames_.back().elements += 1;
    return true;
  }
};

}  // namespace

void InputTally::add_raw(std::string_view item) {
  ItemSummarizer summarizer;
  if (!json::sax_parse(item, &summarizer)) {
    add(json(json::value_t::discarded));
    return;
  }
  std::string kind = summarizer.type ? *summarizer.type : summarizer.role ? *summarizer.role : "(unknown)";
  types[kind] += 1;
  type_bytes[kind] += summarizer.stats.estimated_bytes;
  largest_item_bytes = std::max(largest_item_bytes, summarizer.stats.estimated_bytes);
  image_count += summarizer.stats.image_count;
  image_bytes += summarizer.stats.image_bytes;
}

ResponsesRequestSummary request_summary_from_tally(const json& top, std::uint64_t input_items, std::uint64_t body_bytes,
                                                   const InputTally& tally) {
  ResponsesRequestSummary s;
  auto member = [&](const char* k) -> const json* {
    if (!top.is_object()) return nullptr;
    auto it = top.find(k);
    return it == top.end() ? nullptr : &*it;
  };
  s.model = string_or_missing(member("model"));
  if (const json* p = member("previous_response_id"); p && p->is_string()) s.previous_response = "present";
  const json* effort = nullptr;
  if (const json* r = member("reasoning"); r && r->is_object()) {
    if (auto e = r->find("effort"); e != r->end() && e->is_string()) effort = &*e;
  }
  if (effort == nullptr) {
    if (const json* m = member("model_reasoning_effort"); m && m->is_string()) effort = m;
  }
  s.reasoning_effort = string_or_missing(effort);
  if (top.is_object()) {
    s.store = bool_or_missing(top, "store");
    s.stream = bool_or_missing(top, "stream");
  }
  if (const json* tools = member("tools"); tools && tools->is_array()) {
    s.tools = tools->size();
    for (const auto& t : *tools) {
      if (s.tool_names.size() >= kToolNameLimit) break;
      if (!t.is_object()) continue;
      if (auto n = t.find("name"); n != t.end() && n->is_string()) {
        s.tool_names.push_back(n->get<std::string>());
      } else if (auto f = t.find("function");
                 f != t.end() && f->is_object() && f->contains("name") && (*f)["name"].is_string()) {
        s.tool_names.push_back((*f)["name"].get<std::string>());
      } else if (auto ty = t.find("type"); ty != t.end() && ty->is_string()) {
        s.tool_names.push_back(ty->get<std::string>());
      }
    }
  }
  s.input_items = input_items;
  s.input_types = tally.types;
  s.input_type_bytes = tally.type_bytes;
  s.image_count = tally.image_count;
  s.image_bytes = tally.image_bytes;
  s.largest_item_bytes = tally.largest_item_bytes;
  s.body_bytes = body_bytes;
  if (const json* g = member("generate"); g && g->is_boolean()) s.generate = g->get<bool>();
  return s;
}

RequestSummaryOf request_summary_of(std::string_view body) {
  RequestSummaryOf out;
  InputTally tally;
  std::uint64_t items = 0;
  if (auto members = raw_json::read_object(body, kTopMembers)) {
    out.top = json::object();
    std::optional<std::string_view> input = (*members)[0];
    for (std::size_t i = 1; i < members->size(); ++i) {
      if (auto raw = (*members)[i]) out.top[std::string(kTopMembers[i])] = json::parse(*raw, nullptr, false);
    }
    std::string_view trimmed = input ? utf8::trim(*input) : std::string_view{};
    if (input && trimmed.starts_with("[")) {
      auto elements = raw_json::read_array(trimmed);
      if (elements) {
        for (std::string_view e : *elements) {
          tally.add_raw(e);
          ++items;
        }
      }
    } else if (input) {
      out.top["input"] = json::parse(*input, nullptr, false);
    }
  } else {
    json whole = json::parse(body, nullptr, false);
    if (whole.is_discarded()) return out;
    if (whole.is_object()) {
      if (auto in = whole.find("input"); in != whole.end() && in->is_array()) {
        for (const auto& e : *in) {
          tally.add(e);
          ++items;
        }
        whole.erase("input");
      }
    }
    out.top = std::move(whole);
  }
  out.summary = request_summary_from_tally(out.top, items, body.size(), tally);
  return out;
}

std::optional<ResponsesRequestSummary> responses_request_summary_from_body(std::string_view body) {
  return request_summary_of(body).summary;
}

std::string request_summary_line(const json& top, const ResponsesRequestSummary& s, std::uint64_t relay_held_bytes,
                                 std::string_view transport) {
  std::string replay_kind =
      s.previous_response == "present" ? (s.input_items == 0 ? "delta" : "delta_with_input") : "full_replay";
  std::string generate = top.is_object() ? bool_or_missing(top, "generate") : "(missing)";
  return fmt::format(
      "[agent-messages] request model={} reasoning_effort={} stream={} store={} previous_response_id={} "
      "input_items={} input_types={} tools={} tool_names={} body_bytes={} input_type_bytes={} image_count={} "
      "image_bytes={} largest_item_bytes={} replay_kind={} generate={} transport={} relay_held_bytes={}",
      project_internal_identifier_for_log(s.model), s.reasoning_effort, s.stream, s.store, s.previous_response,
      s.input_items, debug_map(s.input_types), s.tools, debug_list(s.tool_names), s.body_bytes,
      debug_map(s.input_type_bytes), s.image_count, s.image_bytes, s.largest_item_bytes, replay_kind, generate,
      transport, relay_held_bytes);
}

const ResponsesRequestSummary& log_request_summary_json(const json& top, const ResponsesRequestSummary& summary,
                                                        [[maybe_unused]] std::string_view body,
                                                        std::uint64_t relay_held_bytes, std::string_view transport) {
  if (log::enabled(log::Level::info, kLogTarget)) {
    log::write(log::Level::info, kLogTarget, request_summary_line(top, summary, relay_held_bytes, transport));
  }
#ifdef QUORREL_AI_TRACE_PAYLOADS
  // Only a build made for tracing reads the switch at all.
  const char* on = std::getenv("QUORREL_AI_TRACE_PAYLOADS");
  std::string_view v = on ? on : "";
  if (v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES") {
    json value = json::parse(body, nullptr, false);
    if (!value.is_discarded()) {
      try {
        log::info(kLogTarget, "[agent-messages] redacted_request_payload={}",
                  redact_trace_value_for_key("", value).dump());
      } catch (const json::exception& e) {
        log::warn(kLogTarget, "[agent-messages] redacted payload encode failed: {}", e.what());
        logging::sentry_init::capture_handled_warning("agent_proxy", "redacted_request_payload_encode_failed",
                                                      fmt::format("route=/v1/responses transport={}", transport));
      }
    }
  }
#endif
  return summary;
}

std::string turn_id_hash(std::string_view turn_id) {
  std::uint32_t h = 2166136261u;
  std::size_t pos = 0;
  while (pos < turn_id.size()) {
    char32_t c = utf8::next(turn_id, pos);
    auto unit = [&](std::uint32_t u) {
      h ^= u;
      h *= 16777619u;
    };
    if (c >= 0x10000) {
      char32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  }
  return fmt::format("{:08x}", h);
}

void log_turn_first_request(std::string_view turn_id, std::optional<bool> generate, std::string_view transport,
                            std::uint64_t received_unix_ms) {
  if (generate == false || !turn_admission::is_valid_turn_id(turn_id)) return;
  auto fresh = logged_turn_first_requests().with([&](FirstRequests& f) {
    if (f.ids.contains(turn_id)) return false;
    while (f.ids.size() >= kFirstRequestsBound && !f.order.empty()) {
      f.ids.erase(f.order.front());
      f.order.pop_front();
    }
    f.order.emplace_back(turn_id);
    f.ids.emplace(turn_id);
    return true;
  });
  if (!fresh.value_or(false)) return;
  log::info(kLogTarget,
            "[agent-messages] turn_first_request diagnostic_schema=rarur_turn_lifecycle_v1 event=first_request "
            "turn_id_hash={} transport={} received_unix_ms={}",
            turn_id_hash(turn_id), transport, received_unix_ms);
}

std::string project_internal_identifier_for_log(std::string_view text) {
  const auto& table = identifier_table();
  if (auto it = table.find(text); it != table.end()) return it->second;
  return std::string(text);
}

json redact_trace_value_for_key(std::string_view key_path, const json& value) {
  std::string k = platform::text::to_ascii_lower(key_path);
  if (key_path_has(k, {"authorization", "access_token", "refresh_token", "api_key", "x-api-key", "cookie", "secret",
                       "password", "chatgpt-account-id"})) {
    return "[redacted]";
  }
  if (is_image_trace_key(key_path)) return "[REDACTED_IMAGE]";
  if (key_path_has(k, {"content", "instruction", "message", "payload", "prompt", "text"})) return "[REDACTED_PROMPT]";
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (is_image_payload(s)) return "[REDACTED_IMAGE]";
    if (s.starts_with("Bearer ") || s.starts_with("sk-")) return "[redacted]";
    if (s.starts_with("eyJ") && std::ranges::count(s, '.') == 2) return "[redacted]";
    std::string projected = project_internal_identifier_for_log(s);
    std::size_t chars = utf8::char_count(projected);
    if (chars <= kTraceStringChars) return projected;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < kTraceStringChars; ++i) utf8::next(projected, cut);
    return fmt::format("{}...(+{} chars)", projected.substr(0, cut), chars - kTraceStringChars);
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(redact_trace_value_for_key(key_path, e));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();  // nlohmann keeps object members in name order
    for (const auto& [name, member] : value.items()) {
      std::string path = key_path.empty() ? name : fmt::format("{}.{}", key_path, name);
      out[name] = redact_trace_value_for_key(path, member);
    }
    return out;
  }
  return value;
}

std::optional<std::string> redacted_request_payload(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return redact_trace_value_for_key("", value).dump();
}

WsCreateFrameSummary summarize_ws_create_frame(std::string frame, std::uint64_t relay_held_bytes,
                                               std::optional<std::string> guess, std::optional<std::string> turn_id,
                                               std::uint64_t received_unix_ms) {
  RequestSummaryOf parsed = request_summary_of(frame);
  if (!parsed.summary) {
    log::warn(kLogTarget, "[agent-messages] ws response.create frame is not valid JSON ({} bytes)", frame.size());
    logging::sentry_init::capture_handled_warning(
        "agent_proxy", "ws_request_summary_parse_failed",
        fmt::format("route=/v1/responses transport=websocket frame_bytes={}", frame.size()));
    return {std::move(frame), std::nullopt};
  }
  auto type = parsed.top.is_object() ? parsed.top.find("type") : parsed.top.end();
  if (!parsed.top.is_object() || type == parsed.top.end() || *type != "response.create") {
    return {std::move(frame), std::nullopt};
  }
  const ResponsesRequestSummary& s = *parsed.summary;
  log_request_summary_json(parsed.top, s, frame, relay_held_bytes, "websocket");
  if (guess) {
    std::string kind = s.generate == false ? "skip" : (s.previous_response == "present" ? "delta" : "full");
    if (kind != *guess) {
      std::string detail = fmt::format("guess={} parsed={} body_bytes={}", *guess, kind, s.body_bytes);
      log::warn(kLogTarget, "[agent-messages] replay_kind_mismatch {}", detail);
      if (!g_replay_mismatch_reported.exchange(true)) {
        logging::sentry_init::JsonMap extras{{"guess", *guess}, {"parsed", kind}};
        logging::sentry_init::capture_handled_warning_with_context("agent_proxy", "replay_kind_mismatch", detail,
                                                                   nullptr, &extras);
      }
    }
  }
  if (turn_id) log_turn_first_request(*turn_id, s.generate, "websocket", received_unix_ms);
  return {std::move(frame), std::move(parsed.summary)};
}

}  // namespace app_lib::core::server::agent_messages_route
