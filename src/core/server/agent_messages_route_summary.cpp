// Request summaries: one log line per relayed Responses request with counts
// and estimated sizes, never prompt text or image data; the turn's first
// request in a fixed diagnostic schema; and, in builds with the payload
// trace, a redacted copy of the request.
#include <stdlib.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/raw_json.h"
#include "src/core/report_memory.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/turn_admission.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::agent_messages_route {

using nlohmann::json;

namespace {

// A string must be longer than 4096 bytes to count as an image, so a short URL under an image key
// does not.
constexpr std::size_t kImageMinBytes = 4097;
// This limits the names listed, not the tool count beside them.
constexpr std::size_t kToolNameLimit = 20;
// Counted in characters and not in bytes, so a cut string may be longer than 512 bytes.
constexpr std::size_t kTraceStringChars = 512;
constexpr std::size_t kFirstRequestsBound = 128;

// The top-level members a summary reads; everything else is stepped over unparsed.
constexpr std::string_view kTopMembers[] = {
    "input",    "model", "previous_response_id", "reasoning", "model_reasoning_effort", "store", "stream", "tools",
    "generate", "type"};

// A member of another type reads as "(missing)" too, so the log tells true and false from all
// else.
std::string bool_or_missing(const json& top, const char* key) {
  auto it = top.find(key);
  if (it == top.end() || !it->is_boolean()) return "(missing)";
  return it->get<bool>() ? "true" : "false";
}

std::string string_or_missing(const json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("(missing)");
}

// Quotes and backslashes inside get a backslash, so a"b prints as "a\"b" and the end of each name
// stays visible in the line.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Prints like {"message": 2, "reasoning": 1}. The map keeps its keys sorted, so equal tallies give
// equal text.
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
  // Built once by the lambda. Without the build setting the table is empty, and identifiers pass
  // through unchanged.
  static auto& table = *platform::lifetime::keep_until_exit<const std::map<std::string, std::string, std::less<>>>([] {
    std::map<std::string, std::string, std::less<>> t;
#ifdef QUORREL_LOGGED_IDENTIFIER_TABLE
    std::string_view rest = QUORREL_LOGGED_IDENTIFIER_TABLE;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view row = rest.substr(0, semi);
      // A row without "=" or with an empty name is skipped. The split is at the first "=", so
      // "a=b=c" maps a to "b=c". With a repeated name the first row stays, as emplace does not
      // overwrite.
      if (auto eq = row.find('='); eq != std::string_view::npos && eq > 0) {
        t.emplace(std::string(row.substr(0, eq)), std::string(row.substr(eq + 1)));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
#endif
    return t;
  }());
  return table;
}

// Both members hold the same ids: the deque knows which is oldest, the set answers lookups, and
// its transparent comparator takes a string_view without a copy. Add and remove in both together.
struct FirstRequests {
  std::deque<std::string> order;
  std::set<std::string, std::less<>> ids;
};

bounded_table::Guarded<FirstRequests>& logged_turn_first_requests() {
  static auto& g = *platform::lifetime::keep_until_exit<bounded_table::Guarded<FirstRequests>>();
  return g;
}

// Set by the first replay mismatch that is reported, so later ones are logged but not reported
// again until the flag is cleared.
std::atomic<bool> g_replay_mismatch_reported{false};
// The constant exists for its initialiser, which registers the hook that clears the flag.
[[maybe_unused]] const bool kAgentMessagesRouteSummaryReportsForgettable =
    report_memory::on_forget([] { g_replay_mismatch_reported = false; });

// The text must already be in lower case. Needles match anywhere inside it, so "text" also hits
// "context".
bool key_path_has(const std::string& lowered, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return lowered.find(n) != std::string::npos; });
}

}  // namespace

// Four words match anywhere in the key, but "data" only as a whole part between dots, underscores
// or hyphens: "inline_data" matches and "metadata" does not.
bool is_image_trace_key(std::string_view key) {
  std::string k = platform::text::to_ascii_lower(key);
  if (key_path_has(k, {"base64", "blob", "image", "screenshot"})) return true;
  std::size_t start = 0;
  // A start equal to the size is the empty part after a final separator, which is compared and
  // then ends the loop.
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

// The second test takes in base64 data URLs of any media type, not just images.
bool is_image_payload(std::string_view text) {
  return text.starts_with("data:image/") || text.find(";base64,") != std::string_view::npos;
}

// Estimates the size of a value as JSON text and counts its large image strings, by recursion over
// the tree. ItemWalk works out the same figures without a tree, so a change to a size or an image
// rule here must be made there too, or the two ways of reading a body will disagree.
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
      // The 2 stands for the quotes; escapes are not counted, since the tree holds decoded text.
      s.estimated_bytes = str.size() + 2;
      if (str.size() >= kImageMinBytes &&
          (image_context || (key && (is_image_trace_key(*key) || *key == "b64_json")) || is_image_payload(str))) {
        s.image_count = 1;
        s.image_bytes = str.size();
      }
      break;
    }
    case json::value_t::array: {
      // Two brackets and one byte per element for its comma: [1,true] gives 2 + 2 + 8 + 5 = 17.
      s.estimated_bytes = 2 + value.size();
      for (const auto& e : value) {
        // Elements get no key, so an array's own name does not make its strings images; the
        // context from an enclosing "type" does carry down.
        ValueStats c = summarize_request_value(e, std::nullopt, image_context);
        s.estimated_bytes += c.estimated_bytes;
        s.image_bytes += c.image_bytes;
        s.image_count += c.image_count;
      }
      break;
    }
    case json::value_t::object: {
      bool inner = image_context;
      // The type is looked up before the members are visited, so it covers them all wherever it
      // stands in the object, and everything nested below.
      if (auto t = value.find("type"); t != value.end() && t->is_string()) {
        inner = inner ||
                platform::text::to_ascii_lower(t->get_ref<const std::string&>()).find("image") != std::string::npos;
      }
      s.estimated_bytes = 2;
      for (const auto& [name, member] : value.items()) {
        ValueStats c = summarize_request_value(member, name, inner);
        // The 3 covers the name's two quotes and the colon: {"a":1} gives 2 + 1 + 3 + 8 = 14.
        s.estimated_bytes += name.size() + 3 + c.estimated_bytes;
        s.image_bytes += c.image_bytes;
        s.image_count += c.image_count;
      }
      break;
    }
    // A discarded value lands here, which is how an unreadable item comes to 5 bytes.
    default: s.estimated_bytes = 5;
  }
  return s;
}

// An item is filed under its "type", else its "role", else "(unknown)". A discarded or non-object
// item is therefore still counted, under "(unknown)".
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

constexpr std::size_t kSureNumberChars = 309;

// nlohmann refuses a whole item holding a number past a double's range; the
// numbers it refuses are those strtod reads as infinite (it reads them in the
// current locale with its decimal point swapped in, which is the C locale's
// reading).
bool number_in_double_range(std::string_view token) {
  // Without an exponent, fewer than 309 characters stay below 1e308.
  if (token.size() < kSureNumberChars && token.find_first_of("eE") == std::string_view::npos) return true;
  // Made once and kept, as the C locale's decimal point is needed whatever the process has set. If
  // it cannot be made, plain strtod is used.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod needs a terminating NUL, which a slice of the body lacks.
  const std::string copy(token);
  const double value =
      c_locale != nullptr ? ::strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
  return std::isfinite(value);
}

bool contains_image_ignoring_case(std::string_view text) {
  constexpr std::string_view kImage = "image";
  // The bound is written as a sum so that a text shorter than the word does not wrap below zero.
  for (std::size_t i = 0; i + kImage.size() <= text.size(); ++i) {
    if (platform::text::eq_ignore_ascii_case(text.substr(i, kImage.size()), kImage)) return true;
  }
  return false;
}

// A string token as written: its text with the quotes, and the length its
// decoded content has.
struct StringToken {
  std::string_view quoted;
  std::uint64_t decoded_bytes = 0;
  bool escaped = false;
};

// Summarizes input items where they stand in the body, in one pass over each,
// with the results of reading them as nlohmann does: a tree of an item
// holding a 100 MiB image would be another copy of it, and nlohmann's own
// reading copies every string once and walks it byte by byte. Strings are
// stepped over in 16-byte strides and decoded only when their content decides
// something (a "type" or "role", or whether a large string is an image).
// Whether a large string counts as an image may hang on an enclosing object's
// "type", which can come after it, so such strings wait, counted, in their
// object until it closes. What nlohmann refuses but the JSON grammar allows
// (UTF-8 that is not well formed, an unpaired surrogate escape, a number past
// a double's range) marks the item refused; the walk still steps over it by
// the grammar, so that the items after it are read.
class ItemWalk {
 public:
  explicit ItemWalk(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  // Reads one value at the position, white space before it skipped. False
  // when the text there is not one JSON value; then the position is anywhere.
  bool value();
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  // nlohmann's reader takes a NUL byte as the end of its input.
  bool at_end_or_nul() const { return at_end() || text_[pos_] == '\0'; }
  // Consumes `c` when it is next.
  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_bom() {
    if (text_.substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
  }

  // The last value's results; cleared for the next item.
  void reset_item() {
    // The position stays, as the next item follows in the same text. No frame is open at this
    // point, because value() returns true only once all of them are closed.
    stats = {};
    type.reset();
    role.reset();
    refused = false;
  }
  ValueStats stats;
  std::optional<std::string> type;
  std::optional<std::string> role;
  bool refused = false;

 private:
  // One open container. The key fields describe the member being read and are overwritten by the
  // next one; elements is used for arrays only.
  struct Frame {
    bool object = false;
    bool inherited_context = false;
    bool type_is_image = false;
    StringToken key;
    bool key_is_type = false;
    bool key_is_role = false;
    std::uint64_t elements = 0;
    ValueStats stats;
    // Large strings whose image verdict waits on an enclosing "type".
    std::uint64_t undecided_count = 0;
    std::uint64_t undecided_bytes = 0;
  };

  // True when this container or one around it is known to be an image. A "type" still to come is
  // not seen here, which is what the undecided counts are for.
  bool context() const {
    return !frames_.empty() && (frames_.back().inherited_context || frames_.back().type_is_image);
  }
  // The content of a string: a slice of the text when it has no escape.
  static std::string_view content(const StringToken& s, std::optional<std::string>& decoded) {
    // Without escapes this is a view into the body and nothing is copied. With escapes the view
    // points into the caller's optional, which must outlive it; passing the same optional again
    // reuses the text already decoded.
    if (!s.escaped) return s.quoted.substr(1, s.quoted.size() - 2);
    // A refused string may not decode; its item's results are dropped.
    if (!decoded) decoded = raw_json::string_value(s.quoted).value_or(std::string());
    return *decoded;
  }
  static bool names(const StringToken& key, std::string_view name) {
    // The length is compared first, so a key of another length is dismissed without decoding.
    std::optional<std::string> decoded;
    return key.decoded_bytes == name.size() && content(key, decoded) == name;
  }

  bool hex4(std::uint32_t& out);
  bool string_token(StringToken& out);
  bool member_key();
  bool number();
  void string_value(const StringToken& s);
  // False past the nesting that nlohmann's bounded reading refuses.
  bool open(bool object) {
    // The depth limit fails the walk as a whole, unlike a refused item, after which the walk can
    // go on.
    if (frames_.size() >= static_cast<std::size_t>(platform::json::kMaxDepth)) return false;
    // The context is worked out before the push, so it is that of the parent and not of the new
    // frame.
    frames_.push_back(Frame{.object = object, .inherited_context = context()});
    return true;
  }
  void close();
  void finish_value(const ValueStats& s);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
};

bool ItemWalk::hex4(std::uint32_t& out) {
  // The position does not pass the end of the text, so the subtraction cannot wrap.
  if (text_.size() - pos_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_ + static_cast<std::size_t>(i)];
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Each digit shifts the sum by four bits, so "00e9" gives 0xE9. The position moves only after
    // all four digits are read.
    out = out * 16 + d;
  }
  pos_ += 4;
  return true;
}

// Steps over one string and works out its decoded length without decoding it. False means the JSON
// grammar is broken; text that is grammatical but that nlohmann would reject sets refused and the
// walk goes on.
bool ItemWalk::string_token(StringToken& out) {
  const std::size_t start = pos_;
  if (!take('"')) return false;
  std::uint64_t decoded = 0;
  bool escaped = false;
  for (;;) {
    // Until the item is refused, the run also stops at non-ASCII bytes so that their UTF-8 can be
    // checked. After that the check has nothing left to decide and they are passed over.
    std::size_t end = raw_json::string_run_end(text_, pos_, /*ascii_only=*/!refused);
    if (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) {
      // No UTF-8 sequence holds a quote, a backslash or a control byte, so
      // the stretch up to the next of those is checked as a whole.
      const std::size_t plain_end = raw_json::string_run_end(text_, end);
      if (!utf8::valid(text_.substr(end, plain_end - end))) refused = true;
      end = plain_end;
    }
    // Plain bytes decode to themselves; the escapes below add the length of what they stand for.
    decoded += end - pos_;
    pos_ = end;
    if (at_end()) return false;
    const char c = text_[pos_++];
    if (c == '"') {
      out = StringToken{.quoted = text_.substr(start, pos_ - start), .decoded_bytes = decoded, .escaped = escaped};
      return true;
    }
    if (c != '\\' || at_end()) return false;  // a raw control character, or cut off
    escaped = true;
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': decoded += 1; break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // nlohmann wants the low half at once; the grammar only wants hex digits.
          std::uint32_t low = 0;
          // Nothing after the high half is consumed here, so the next turn of the loop reads it as
          // ordinary string text.
          if (text_.substr(pos_, 2) != "\\u") {
            refused = true;
            break;
          }
          pos_ += 2;
          if (!hex4(low)) return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            decoded += 4;
          } else {
            refused = true;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          refused = true;
        } else {
          decoded += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        }
        break;
      }
      default: return false;
    }
  }
}

// A member's name and its colon, at the name's opening quote.
bool ItemWalk::member_key() {
  // The reference holds throughout, because reading a key opens no frame.
  Frame& f = frames_.back();
  if (!string_token(f.key)) return false;
  // The names are compared decoded, so a key written with escapes is still recognised, as it would
  // be in the tree.
  f.key_is_type = names(f.key, "type");
  f.key_is_role = names(f.key, "role");
  // The same name plus 3 as in summarize_request_value.
  f.stats.estimated_bytes += f.key.decoded_bytes + 3;
  skip_ws();
  if (!take(':')) return false;
  skip_ws();
  return true;
}

// Follows the JSON number grammar. A byte that can start no value also ends up here and fails for
// want of digits.
bool ItemWalk::number() {
  const std::size_t start = pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > from;
  };
  take('-');
  // A leading zero stands alone: in "01" the token ends after the 0, and the caller then finds a 1
  // where a comma or a closer must be.
  if (!take('0') && !digits()) return false;
  if (take('.') && !digits()) return false;
  if (take('e') || take('E')) {
    if (!take('+')) take('-');
    if (!digits()) return false;
  }
  // Too large a number is good grammar but not readable by nlohmann, so it marks the item refused
  // instead of stopping the walk.
  if (!number_in_double_range(text_.substr(start, pos_ - start))) refused = true;
  return true;
}

void ItemWalk::string_value(const StringToken& s) {
  // Null for an array element or a bare string, neither of which has a key.
  Frame* member_of = !frames_.empty() && frames_.back().object ? &frames_.back() : nullptr;
  std::optional<std::string> decoded;
  // Depth 1 means the item's own members; a "type" or "role" deeper down does not name the item.
  if (member_of != nullptr && frames_.size() == 1) {
    if (member_of->key_is_type) type = std::string(content(s, decoded));
    if (member_of->key_is_role) role = std::string(content(s, decoded));
  }
  // Done before the image test below, so that context() already sees what this string says about
  // its object.
  if (member_of != nullptr && member_of->key_is_type && contains_image_ignoring_case(content(s, decoded))) {
    member_of->type_is_image = true;
  }
  ValueStats v{.estimated_bytes = s.decoded_bytes + 2};
  if (s.decoded_bytes >= kImageMinBytes) {
    auto image_key = [&] {
      std::optional<std::string> key_text;
      std::string_view key = content(member_of->key, key_text);
      return is_image_trace_key(key) || key == "b64_json";
    };
    // The cheap tests come first, and the content is looked at last, because an escaped string
    // must be decoded for it. A string that passes none waits in its frame; a bare one has no
    // object whose type could change the answer.
    if (context() || (member_of != nullptr && image_key()) || is_image_payload(content(s, decoded))) {
      v.image_count = 1;
      v.image_bytes = s.decoded_bytes;
    } else if (!frames_.empty()) {
      frames_.back().undecided_count += 1;
      frames_.back().undecided_bytes += s.decoded_bytes;
    }
  }
  finish_value(v);
}

// Ends the innermost container and hands its totals to the one around it. The frame is moved out
// before the pop, as its figures are still needed afterwards.
void ItemWalk::close() {
  const Frame done = std::move(frames_.back());
  frames_.pop_back();
  ValueStats v = done.stats;
  // As in the tree version: 2 for an object, 2 plus the element count for an array.
  v.estimated_bytes += 2 + (done.object ? 0 : done.elements);
  // The waiting strings are settled or passed outward. In {"content":[{"x":"<5000
  // bytes>"}],"type":"input_image"} the string waits in the inner object, moves to the array and
  // then to the outer object, whose close counts one image of 5000 bytes. If no enclosing type
  // says image, the outermost close drops them.
  if (done.object && done.type_is_image) {
    v.image_count += done.undecided_count;
    v.image_bytes += done.undecided_bytes;
  } else if (!frames_.empty()) {
    frames_.back().undecided_count += done.undecided_count;
    frames_.back().undecided_bytes += done.undecided_bytes;
  }
  finish_value(v);
}

// With no frame open the figures belong to the item itself, and they are what the caller reads
// from stats.
void ItemWalk::finish_value(const ValueStats& s) {
  ValueStats& into = frames_.empty() ? stats : frames_.back().stats;
  into.estimated_bytes += s.estimated_bytes;
  into.image_bytes += s.image_bytes;
  into.image_count += s.image_count;
  if (!frames_.empty() && !frames_.back().object) frames_.back().elements += 1;
}

// A loop with its own stack of frames, so nesting does not use call stack. Each outer turn starts
// one value: opening a container goes round again for its first child, and anything else ends a
// value and falls into the inner loop.
bool ItemWalk::value() {
  skip_ws();
  for (;;) {
    // A value starts here.
    if (at_end()) return false;
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      if (!open(/*object=*/c == '{')) return false;
      skip_ws();
      // An empty container closes at once. Otherwise an object's first key is read here, which
      // leaves the position at a value as the next turn expects.
      if (!take(c == '{' ? '}' : ']')) {
        if (c == '{' && !member_key()) return false;
        continue;
      }
      close();
    } else if (c == '"') {
      StringToken s;
      if (!string_token(s)) return false;
      string_value(s);
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (text_.substr(pos_, word.size()) != word) return false;
      pos_ += word.size();
      finish_value(ValueStats{.estimated_bytes = 5});
    } else {
      if (!number()) return false;
      finish_value(ValueStats{.estimated_bytes = 8});
    }
    // The value ended: step out of every container it completes.
    for (;;) {
      // The position is just past the value; trailing white space is left to the caller.
      if (frames_.empty()) return true;
      skip_ws();
      // A comma must be followed by a value, so in "[1,]" the next turn meets the bracket and
      // number() fails.
      if (take(',')) {
        skip_ws();
        if (frames_.back().object && !member_key()) return false;
        break;
      }
      if (!take(frames_.back().object ? '}' : ']')) return false;
      close();
    }
  }
}

}  // namespace

namespace {

// The walked counterpart of InputTally::add, with the same choice of type, role or "(unknown)".
void add_walked(InputTally& tally, const ItemWalk& walk) {
  const std::string kind = walk.type ? *walk.type : walk.role ? *walk.role : std::string("(unknown)");
  tally.types[kind] += 1;
  tally.type_bytes[kind] += walk.stats.estimated_bytes;
  tally.largest_item_bytes = std::max(tally.largest_item_bytes, walk.stats.estimated_bytes);
  tally.image_count += walk.stats.image_count;
  tally.image_bytes += walk.stats.image_bytes;
}

struct WalkedItems {
  std::uint64_t count = 0;
  InputTally tally;
};

// The items of the "input" array at text[pos], split and summarized in one
// pass, and where the array ends; none when no array starts there.
std::optional<std::pair<WalkedItems, std::size_t>> walk_items_at(std::string_view text, std::size_t pos) {
  WalkedItems out;
  ItemWalk walk(text, pos);
  if (!walk.take('[')) return std::nullopt;
  walk.skip_ws();
  if (!walk.take(']')) {
    for (;;) {
      // Results would otherwise add up from item to item, as finish_value only adds.
      walk.reset_item();
      // Broken grammar inside one item gives up the whole array, because the start of the next
      // item cannot be known.
      if (!walk.value()) return std::nullopt;
      if (walk.refused) {
        // A refused item is filed as a discarded value, 5 bytes under "(unknown)", and what the
        // walk gathered for it is ignored. It still counts as an item.
        out.tally.add(json(json::value_t::discarded));
      } else {
        add_walked(out.tally, walk);
      }
      ++out.count;
      walk.skip_ws();
      if (walk.take(']')) break;
      if (!walk.take(',')) return std::nullopt;
    }
  }
  return std::pair{std::move(out), walk.position()};
}

}  // namespace

// For an item cut out of its body. The text must hold one value and nothing but white space after
// it, up to the end or a NUL; otherwise the item is tallied as unreadable.
void InputTally::add_raw(std::string_view item) {
  ItemWalk walk(item);
  walk.skip_bom();  // as nlohmann does at the start of a text
  const bool read = walk.value();
  walk.skip_ws();
  if (!read || !walk.at_end_or_nul() || walk.refused) {
    add(json(json::value_t::discarded));
    return;
  }
  add_walked(*this, walk);
}

// Joins the small top-level members with the tally of the input. A member that is absent or of the
// wrong type leaves "(missing)" or the field's default and does not fail the summary.
ResponsesRequestSummary request_summary_from_tally(const json& top, std::uint64_t input_items, std::uint64_t body_bytes,
                                                   const InputTally& tally) {
  ResponsesRequestSummary s;
  auto member = [&](const char* k) -> const json* {
    if (!top.is_object()) return nullptr;
    auto it = top.find(k);
    return it == top.end() ? nullptr : &*it;
  };
  s.model = string_or_missing(member("model"));
  // Only its presence is noted; the id itself does not enter the summary.
  if (const json* p = member("previous_response_id"); p && p->is_string()) s.previous_response = "present";
  const json* effort = nullptr;
  // The nested effort wins, and the flat member is read only when that one is absent or no string.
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
    // The count takes in all tools while the names stop at the limit: 25 named tools give a count
    // of 25 and 20 names.
    s.tools = tools->size();
    for (const auto& t : *tools) {
      if (s.tool_names.size() >= kToolNameLimit) break;
      if (!t.is_object()) continue;
      // The name is taken from the tool itself, then from its "function", then from its "type". A
      // tool with none of these adds no name, so the list can be shorter than the count.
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

// Tries to read only the members in kTopMembers and falls back to parsing the whole body. No
// summary in the result means the body is not valid JSON. On both paths an input array is tallied
// and kept out of top.
RequestSummaryOf request_summary_of(std::string_view body) {
  RequestSummaryOf out;
  InputTally tally;
  std::uint64_t items = 0;
  // The input array is summarized while the reader steps over it, so that
  // its bytes (nearly all of a large request) are walked once; any other
  // input is stepped over by the same grammar and parsed below.
  std::optional<WalkedItems> walked;
  const raw_json::StepValue step_input = [&walked](std::string_view text,
                                                   std::size_t pos) -> std::optional<std::size_t> {
    // Cleared first, so if the step runs again the result of the earlier run does not linger.
    walked.reset();
    // An array is tallied on the way, and its end is what the reader needs to go on. Returning
    // none tells the reader that the value is not valid JSON.
    if (text[pos] == '[') {
      auto items_at = walk_items_at(text, pos);
      if (!items_at) return std::nullopt;
      walked = std::move(items_at->first);
      return items_at->second;
    }
    ItemWalk other(text, pos);
    if (!other.value()) return std::nullopt;
    return other.position();
  };
  if (auto members = raw_json::read_object(body, kTopMembers, /*stepped=*/0, step_input)) {
    out.top = json::object();
    // Index 0 is "input", matching the stepped index passed above, and the loop below starts at 1
    // to leave it out. The first entry of kTopMembers must therefore stay where it is.
    std::optional<std::string_view> input = (*members)[0];
    for (std::size_t i = 1; i < members->size(); ++i) {
      // Only members that are present are set, so a lookup in top can tell an absent one.
      if (auto raw = (*members)[i]) out.top[std::string(kTopMembers[i])] = platform::json::parse_or_discarded(*raw);
    }
    if (walked) {
      items = walked->count;
      tally = std::move(walked->tally);
    } else if (input) {
      // An input that is no array, such as a plain string, stays in top and leaves the item count
      // at 0.
      out.top["input"] = platform::json::parse_or_discarded(*input);
    }
  } else {
    json whole = platform::json::parse_or_discarded(body);
    if (whole.is_discarded()) return out;
    if (whole.is_object()) {
      if (auto in = whole.find("input"); in != whole.end() && in->is_array()) {
        for (const auto& e : *in) {
          tally.add(e);
          ++items;
        }
        // Taken out once tallied, so top has the same shape as on the other path and does not
        // carry the large array.
        whole.erase("input");
      }
    }
    out.top = std::move(whole);
  }
  // The byte count is that of the whole body as received, unlike the estimates in the tally.
  out.summary = request_summary_from_tally(out.top, items, body.size(), tally);
  return out;
}

std::optional<ResponsesRequestSummary> responses_request_summary_from_body(std::string_view body) {
  return request_summary_of(body).summary;
}

// The kind comes from two facts: with a previous response and no items it is "delta", with items
// "delta_with_input", and without a previous response "full_replay".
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
  // The level is checked first so that the line is not built when it would not be written.
  if (log::enabled(log::Level::info, kLogTarget)) {
    log::write(log::Level::info, kLogTarget, request_summary_line(top, summary, relay_held_bytes, transport));
  }
#ifdef QUORREL_AI_TRACE_PAYLOADS
  // Only a build made for tracing reads the switch at all.
  const char* on = std::getenv("QUORREL_AI_TRACE_PAYLOADS");
  // getenv gives null for an unset variable, from which a string_view must not be made.
  std::string_view v = on ? on : "";
  if (v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES") {
    json value = platform::json::parse_or_discarded(body);
    if (!value.is_discarded()) {
      // dump throws on a string that is not valid UTF-8. It is caught here so that a failed trace
      // does not stop the relaying of the request.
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

// FNV-1a steps over UTF-16 code units, each mixed in whole rather than byte by byte, so the result
// differs from a byte-wise FNV-1a of the same text beyond ASCII. An empty id gives the start
// value, 811c9dc5.
std::string turn_id_hash(std::string_view turn_id) {
  std::uint32_t h = 2166136261u;
  std::size_t pos = 0;
  while (pos < turn_id.size()) {
    char32_t c = utf8::next(turn_id, pos);
    auto unit = [&](std::uint32_t u) {
      h ^= u;
      // The product is meant to wrap at 32 bits.
      h *= 16777619u;
    };
    // A character above U+FFFF becomes its two surrogates: U+1F600 gives 0xD83D and then 0xDE00.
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
  // The optional equals false only when it holds false, so a request without "generate" is still
  // logged.
  if (generate == false || !turn_admission::is_valid_turn_id(turn_id)) return;
  // Test and insert happen in one table call, so two requests of a turn arriving together do not
  // both pass as first.
  auto fresh = logged_turn_first_requests().with([&](FirstRequests& f) {
    if (f.ids.contains(turn_id)) return false;
    // At 128 ids the oldest makes room. A turn pushed out this way would be logged as first again
    // if it sent another request.
    while (f.ids.size() >= kFirstRequestsBound && !f.order.empty()) {
      f.ids.erase(f.order.front());
      f.order.pop_front();
    }
    f.order.emplace_back(turn_id);
    f.ids.emplace(turn_id);
    return true;
  });
  // No result from the table call counts as not fresh, so nothing is logged then.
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

// The key path is judged before the value, in the order secrets, images, prompts, and a hit
// replaces the whole subtree. Only what no key rule covers is looked at by content or descended
// into. The path keeps its parents' names, so a rule must hold for all that lies under a name.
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
    // These tests catch tell-tale values under keys that look harmless. The third one takes the
    // shape of a JSON Web Token, three parts joined by two dots.
    if (is_image_payload(s)) return "[REDACTED_IMAGE]";
    if (s.starts_with("Bearer ") || s.starts_with("sk-")) return "[redacted]";
    if (s.starts_with("eyJ") && std::ranges::count(s, '.') == 2) return "[redacted]";
    // Identifiers are replaced before the text is measured and cut; the table matches whole
    // strings only.
    std::string projected = project_internal_identifier_for_log(s);
    std::size_t chars = utf8::char_count(projected);
    if (chars <= kTraceStringChars) return projected;
    std::size_t cut = 0;
    // Each step moves cut past one character, so the slice does not end inside a multi-byte one. A
    // string of 600 characters keeps 512 and ends in "...(+88 chars)".
    for (std::size_t i = 0; i < kTraceStringChars; ++i) utf8::next(projected, cut);
    return fmt::format("{}...(+{} chars)", projected.substr(0, cut), chars - kTraceStringChars);
  }
  if (value.is_array()) {
    json out = json::array();
    // Elements are judged under the array's own path, without an index.
    for (const auto& e : value) out.push_back(redact_trace_value_for_key(key_path, e));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();  // nlohmann keeps object members in name order
    for (const auto& [name, member] : value.items()) {
      // The dot is also a separator for is_image_trace_key, so "data" in "source.data" is seen as
      // a part of its own.
      std::string path = key_path.empty() ? name : fmt::format("{}.{}", key_path, name);
      out[name] = redact_trace_value_for_key(path, member);
    }
    return out;
  }
  // Numbers, booleans and null are kept, as the key rules have already had their say.
  return value;
}

// None when the body does not parse. Unlike the trace in log_request_summary_json, an exception
// from dump is left to the caller here.
std::optional<std::string> redacted_request_payload(std::string_view body) {
  json value = platform::json::parse_or_discarded(body);
  if (value.is_discarded()) return std::nullopt;
  return redact_trace_value_for_key("", value).dump();
}

// The frame is taken by value and moved into the result on each path, so the caller gets it back
// whether or not a summary comes with it.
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
  // JSON of another kind is not an error: it goes back without a summary and without a warning.
  if (!parsed.top.is_object() || type == parsed.top.end() || *type != "response.create") {
    return {std::move(frame), std::nullopt};
  }
  // This refers into parsed, so the summary may be moved out only in the final return.
  const ResponsesRequestSummary& s = *parsed.summary;
  log_request_summary_json(parsed.top, s, frame, relay_held_bytes, "websocket");
  if (guess) {
    // The guess uses its own three words: "skip" when generate is false, whatever else is set,
    // then "delta" or "full" by the previous response.
    std::string kind = s.generate == false ? "skip" : (s.previous_response == "present" ? "delta" : "full");
    if (kind != *guess) {
      std::string detail = fmt::format("guess={} parsed={} body_bytes={}", *guess, kind, s.body_bytes);
      log::warn(kLogTarget, "[agent-messages] replay_kind_mismatch {}", detail);
      // exchange returns the old value, so of several threads that find a mismatch at once only
      // one reports it; the log line above is written for each.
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
