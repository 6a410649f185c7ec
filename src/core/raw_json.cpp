/*
 * Checks JSON in a single forward pass and hands back slices of the input instead of building a
 * tree. The public functions each start a Scanner at the beginning of the text, run one grammar
 * routine and demand that nothing but white space follows. Objects, arrays and values call each
 * other recursively with a depth count, and strings are crossed in long runs by string_run_end.
 * Returned slices point into the caller's text, which must outlive them; a caller looks deeper by
 * passing a slice to these functions again.
 */
#include "src/core/raw_json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>

#include "src/core/utf8.h"

namespace app_lib::core::raw_json {

namespace {

// Nesting deeper than this is refused rather than risking the stack on
// hostile input; real requests stay far below it.
constexpr int kMaxNestingDepth = 128;

// A cursor over borrowed text. Routines return false at the first violation and may leave pos in
// the middle of a token, so after a failure the scan has to be abandoned, not resumed.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;
  // The top-level member whose value the caller steps over (read_object).
  std::size_t stepped = static_cast<std::size_t>(-1);
  // Borrowed from the caller for the length of one read_object call. Null means that every value
  // is scanned here.
  const StepValue* step = nullptr;

  bool at_end() const { return pos >= text.size(); }
  // Needs a position before the end; callers test at_end() first.
  char peek() const { return text[pos]; }

  void skip_ws() {
    while (pos < text.size()) {
      char c = text[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos;
    }
  }

  // Moves only on a match. Near the end substr returns a shorter piece, which compares unequal, so
  // "tru" fails without reading past the text.
  bool literal(std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos > start;
  }

  // Takes the longest JSON number at pos. After a leading zero it stops, so "01" fails in the
  // caller, which meets "1" where a comma, a closing bracket or the end must come. "-", "1." and
  // "1e" are refused here.
  bool number() {
    if (peek() == '-') ++pos;
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos;
      if (!digits()) return false;
    }
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits, most significant first: "00e9" gives 14 * 16 + 9 = 233. pos never
  // exceeds the text size, so the subtraction cannot wrap.
  bool hex4(std::uint32_t& out) {
    if (text.size() - pos < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(text[pos + i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    pos += 4;
    return true;
  }

  // A string token starting at its opening quote. With `out`, its content is
  // decoded into it (lone surrogates refused); without, escapes are only checked.
  bool string(std::string* out) {
    if (at_end() || peek() != '"') return false;
    ++pos;
    for (;;) {
      // Everything up to the next quote, backslash or control character is copied in one append,
      // so only escapes are handled one at a time.
      std::size_t run = pos;
      pos = string_run_end(text, pos);
      if (out) out->append(text.substr(run, pos - run));
      if (at_end()) return false;
      char c = text[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      ++pos;
      if (at_end()) return false;
      char e = text[pos++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // Without an output, four valid hex digits are enough, so a lone surrogate passes here
          // and is refused once string_value decodes the same slice.
          if (!out) break;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            // Joins ten bits from each half: for D83D and DE00, 0x3D shifted by 10 is 0xF400, plus
            // 0x10000 plus 0x200 gives 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          utf8::append(*out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
      if (simple && out) out->push_back(simple);
    }
  }

  // One value at pos (no leading white space); the slice it covered in `raw`.
  bool value(int depth, std::string_view* raw = nullptr) {
    if (at_end()) return false;
    std::size_t start = pos;
    bool ok = false;
    switch (peek()) {
      case '{': ok = object(depth + 1, {}, nullptr); break;
      case '[': ok = array(depth + 1, nullptr); break;
      case '"': ok = string(nullptr); break;
      case 't': ok = literal("true"); break;
      case 'f': ok = literal("false"); break;
      case 'n': ok = literal("null"); break;
      default: ok = number(); break;
    }
    if (ok && raw) *raw = text.substr(start, pos - start);
    return ok;
  }

  // Collects the slice of each element when items is given. A comma must be followed by a value,
  // so "[1,]" fails when value() meets the bracket.
  bool array(int depth, std::vector<std::string_view>* items) {
    if (depth > kMaxNestingDepth || at_end() || peek() != '[') return false;
    ++pos;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string_view raw;
      if (!value(depth, &raw)) return false;
      if (items) items->push_back(raw);
      skip_ws();
      if (at_end()) return false;
      char c = text[pos++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // With slots, records the values of the wanted names, and a name that does not occur keeps its
  // empty slot. Without slots, keys are checked but not decoded.
  bool object(int depth, std::span<const std::string_view> names, std::vector<std::optional<std::string_view>>* slots) {
    if (depth > kMaxNestingDepth || at_end() || peek() != '{') return false;
    ++pos;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos;
      return true;
    }
    std::string key;
    for (;;) {
      skip_ws();
      std::optional<std::size_t> slot;
      if (slots) {
        // Keys are compared decoded: "typ\u0065" names the same member as "type".
        key.clear();
        if (!string(&key)) return false;
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == key) slot = i;
        }
      } else if (!string(nullptr)) {
        return false;
      }
      skip_ws();
      if (at_end() || text[pos] != ':') return false;
      ++pos;
      skip_ws();
      std::string_view raw;
      // The depth test confines the callback to the outermost object; a member of the same name
      // further down is scanned normally.
      if (step != nullptr && depth == 1 && slot == stepped) {
        if (at_end()) return false;
        const std::size_t start = pos;
        auto end = (*step)(text, start);
        // The callback's end must lie after the start and within the text, otherwise the cursor
        // could stand still or leave the input. What lies between is left to the callback and not
        // scanned here.
        if (!end || *end <= start || *end > text.size()) return false;
        pos = *end;
        raw = text.substr(start, pos - start);
      } else if (!value(depth, &raw)) {
        return false;
      }
      if (slot) {
        // Repeats are refused for requested names alone: {"a":1,"a":2} fails when "a" is asked for
        // and passes otherwise.
        if ((*slots)[*slot]) return false;  // the same named key twice
        (*slots)[*slot] = raw;
      }
      skip_ws();
      if (at_end()) return false;
      char c = text[pos++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool only_ws_left() {
    skip_ws();
    return at_end();
  }
};

}  // namespace

// Slots follow the order of names. No result means the text is not one well-formed object; an
// empty slot means the member is absent, and a JSON null arrives as the slice "null".
std::optional<std::vector<std::optional<std::string_view>>> read_object(std::string_view text,
                                                                        std::span<const std::string_view> names) {
  Scanner s{text};
  s.skip_ws();
  std::vector<std::optional<std::string_view>> slots(names.size());
  if (!s.object(1, names, &slots) || !s.only_ws_left()) return std::nullopt;
  return slots;
}

// As above, but the value of names[stepped] is crossed by the callback, which receives the whole
// text and the value's start and returns the position after it.
std::optional<std::vector<std::optional<std::string_view>>> read_object(std::string_view text,
                                                                        std::span<const std::string_view> names,
                                                                        std::size_t stepped, const StepValue& step) {
  Scanner s{.text = text, .stepped = stepped, .step = &step};
  s.skip_ws();
  std::vector<std::optional<std::string_view>> slots(names.size());
  if (!s.object(1, names, &slots) || !s.only_ws_left()) return std::nullopt;
  return slots;
}

std::optional<std::vector<std::string_view>> read_array(std::string_view text) {
  Scanner s{text};
  s.skip_ws();
  std::vector<std::string_view> items;
  if (!s.array(1, &items) || !s.only_ws_left()) return std::nullopt;
  return items;
}

bool is_value(std::string_view text) {
  Scanner s{text};
  s.skip_ws();
  // Starts at depth 0 because value() adds one on entering a container, so the outermost one
  // counts as level 1, as in read_object.
  return s.value(0) && s.only_ws_left();
}

std::optional<std::string> string_value(std::string_view raw) {
  Scanner s{raw};
  s.skip_ws();
  std::string out;
  if (!s.string(&out) || !s.only_ws_left()) return std::nullopt;
  return out;
}

// An exact comparison, which suits slices cut by the scanner because they carry no surrounding
// white space; " null" would not match.
bool is_null(std::string_view raw) { return raw == "null"; }

// Returns the position of the first byte that ends a plain run (a quote, a backslash, a byte below
// 0x20, or with ascii_only one from 0x80 up), or the text size if there is none.
std::size_t string_run_end(std::string_view text, std::size_t pos, bool ascii_only) {
  const std::size_t size = text.size();
  const char* data = text.data();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i highest_control = _mm_set1_epi8(0x1F);
  // Either keeps or discards all sixteen sign bits of the block, so ascii_only needs no branch
  // inside the loop.
  const int high_bits = ascii_only ? 0xFFFF : 0;
  // Loads a block only when 16 bytes remain, so it never reads beyond the text.
  while (pos + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    // A byte is a control character when the unsigned maximum with 0x1F leaves it at 0x1F.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, highest_control), highest_control));
    const int mask = _mm_movemask_epi8(stop) | (_mm_movemask_epi8(v) & high_bits);
    // Bit i of the mask stands for byte i, so the lowest set bit is the earliest stop: a mask of
    // 0b101000 means pos + 3.
    if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  // Finishes the fewer than 16 bytes left by the block loop, or does the whole job without SSE2;
  // both must stop at the same bytes.
  while (pos < size) {
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || (ascii_only && c >= 0x80)) return pos;
    ++pos;
  }
  return size;
}

}  // namespace app_lib::core::raw_json
