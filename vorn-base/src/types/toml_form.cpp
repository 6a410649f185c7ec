/*
 * Reads typed values out of TOML nodes and words the errors for those that do not fit.
 * parse_document works around the reader's signed 64-bit integers: an oversized literal is
 * rewritten as a marked string and the text is parsed again. From then on big_integer recognises
 * the mark, read_u64 turns the digits back into a number, and unexpected_value shows them as an
 * integer. Hashes and partitions go through HexOrBytesVisitor to decode_hex.
 */
#include "vorn-base/src/types/toml_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "vorn-error-set/src/location.h"

namespace vorn_base::types::toml_form {

namespace {

// Shortest digits that read back to the same value, never in exponent form,
// always with a decimal point when finite.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation of a double can run to more than 300 characters, as with 1e308 or 1e-308; 400
  // leaves room for that, so the result code is not tested.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
  out += digits;
  // Whole numbers come out bare, so 3 is turned into "3.0" and cannot be mistaken for an integer.
  if (digits.find('.') == std::string_view::npos) out += ".0";
}

// The mark of a decimal integer the TOML reader could not hold (see parse_document).
constexpr std::string_view kBigIntegerMark = "\xEE\x80\x80vorn-integer:";  // U+E000, private use

// Byte offset of a 1-based (line, column) position, counting columns in bytes.
std::optional<size_t> offset_of(std::string_view text, size_t line, size_t column) {
  size_t at = 0;
  for (size_t l = 1; l < line; ++l) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    at = nl + 1;
  }
  if (column == 0) return std::nullopt;
  at += column - 1;
  if (at > text.size()) return std::nullopt;
  return at;
}

bool is_digit_or_underscore(char c) { return (c >= '0' && c <= '9') || c == '_'; }

// The text with the too-large integer literal that ends at or around `at`
// replaced by its marked string; none when no such literal is found there.
std::optional<std::string> mark_big_integer(std::string_view text, size_t at) {
  // The position may lie inside the literal or just past it, so the run of digits is widened both
  // ways from at.
  size_t end = at;
  while (end < text.size() && is_digit_or_underscore(text[end])) ++end;
  size_t begin = std::min(at, end);
  while (begin > 0 && is_digit_or_underscore(text[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  if (begin > 0 && (text[begin - 1] == '+' || text[begin - 1] == '-')) --begin;
  std::string digits;
  // Underscores and a plus are dropped and a minus is kept: +18_446_744_073_709_551_616 becomes
  // 18446744073709551616.
  for (size_t i = begin; i < end; ++i)
    if (text[i] != '_' && text[i] != '+') digits += text[i];
  std::string out(text.substr(0, begin));
  // Written as a TOML escape that the next parse decodes into U+E000, the first three bytes of the
  // mark; substr(3) skips those bytes so they are not written twice.
  out += "\"\\uE000";
  out += kBigIntegerMark.substr(3);
  out += digits;
  out += '"';
  out += text.substr(end);
  return out;
}

}  // namespace

std::string unexpected_value(const toml::node& node) {
  std::string out;
  switch (node.type()) {
    case toml::node_type::integer: {
      out += "integer `";
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, node.as_integer()->get());
      out.append(buf, res.ptr);
      out += '`';
      break;
    }
    case toml::node_type::floating_point:
      out += "floating point `";
      append_float(out, node.as_floating_point()->get());
      out += '`';
      break;
    case toml::node_type::boolean: out += node.as_boolean()->get() ? "boolean `true`" : "boolean `false`"; break;
    case toml::node_type::string:
      // Asked before the plain string case so that the message shows the number and not the marked
      // string.
      if (auto digits = big_integer(node)) {
        out += "integer `";
        out += *digits;
        out += '`';
        break;
      }
      out += "string ";
      vorn_error_set::location::append_debug_str(out, node.as_string()->get());
      break;
    case toml::node_type::array: out += "sequence"; break;
    default:  // tables, and dates and times, which are read as tables
      out += "map";
      break;
  }
  return out;
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  std::string out = "invalid type: ";
  out += unexpected_value(node);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view field) {
  std::string out = "missing field `";
  out += field;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view field) {
  std::string out = "duplicate field `";
  out += field;
  out += '`';
  return out;
}

std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string invalid_value(const toml::node& node, std::string_view expected) {
  std::string out = "invalid value: ";
  out += unexpected_value(node);
  out += ", expected ";
  out += expected;
  return out;
}

// The wording depends on the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected ";
  if (expected.empty()) {
    out += "none";  // nothing is accepted
  } else if (expected.size() == 1) {
    out += '`';
    out += expected[0];
    out += '`';
  } else if (expected.size() == 2) {
    out += '`';
    out += expected[0];
    out += "` or `";
    out += expected[1];
    out += '`';
  } else {
    out += "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) out += ", ";
      out += '`';
      out += expected[i];
      out += '`';
    }
  }
  return out;
}

std::expected<toml::table, std::string> parse_document(std::string_view text, std::string_view source) {
  // A working copy, because each oversized literal is rewritten in it before the next parse.
  // Positions in a parse error refer to this copy, which is why offset_of runs on it and not on
  // text.
  std::string current(text);
  // Each pass keeps one more oversized literal; a document has few of them.
  for (int pass = 0; pass < 256; ++pass) {
    std::optional<toml::parse_error> failure;
    // The TOML reader reports syntax errors by throwing; they stop here.
    try {
      return toml::parse(std::string_view(current), source);
    } catch (const toml::parse_error& err) {
      failure = err;
    }
    std::string message(failure->description());
    const auto& begin = failure->source().begin;
    message += " at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column);
    // Recognised by the wording of the reader's message; if that wording changed, oversized
    // integers would be returned as ordinary parse errors.
    if (failure->description().find("not representable in 64 bits") == std::string_view::npos) {
      return std::unexpected(message);
    }
    auto at = offset_of(current, begin.line, begin.column);
    if (!at) return std::unexpected(message);
    auto marked = mark_big_integer(current, *at);
    if (!marked) return std::unexpected(message);
    current = std::move(*marked);
  }
  return std::unexpected(std::string("too many oversized integers"));
}

// Returns the digits, with a leading minus if negative, as a view into the node's own string, so
// the node must outlive it.
std::optional<std::string_view> big_integer(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::nullopt;
  std::string_view value = text->get();
  if (!value.starts_with(kBigIntegerMark)) return std::nullopt;
  return value.substr(kBigIntegerMark.size());
}

// Values up to 2^63 - 1 arrive as integers and larger ones as marked digits, so
// 18446744073709551615 is accepted through the second path. Negative numbers are refused on both
// paths, as a wrong value and not a wrong type.
std::expected<uint64_t, std::string> read_u64(const toml::node& node) {
  if (const auto* integer = node.as_integer()) {
    if (integer->get() < 0) return std::unexpected(invalid_value(node, "u64"));
    return static_cast<uint64_t>(integer->get());
  }
  auto digits = big_integer(node);
  if (!digits) return std::unexpected(invalid_type(node, "u64"));
  if (digits->starts_with('-')) return std::unexpected(invalid_value(node, "u64"));
  unsigned __int128 value = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : *digits) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The same formula
    // with a maximum of 255 and digit 6 gives (255 - 6) / 10 = 24: 24 may go on to 246, while 25
    // would reach 256 and is refused.
    if (value > (kMax - digit) / 10) return std::unexpected(std::string("integer number overflowed"));
    value = value * 10 + digit;
  }
  // The 128-bit total lets 18446744073709551616, one past the limit, be named in the message;
  // beyond 128 bits only the overflow is reported.
  if (value > UINT64_MAX) {
    return std::unexpected("invalid type: integer `" + std::string(*digits) + "` as u128, expected u64");
  }
  return static_cast<uint64_t>(value);
}

template <size_t N>
std::expected<std::array<uint8_t, N>, std::string> HexOrBytesVisitor<N>::visit(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(invalid_type(node, EXPECTING));
  std::array<uint8_t, N> out{};
  // No length check comes ahead of decode_hex here, so 63 digits report an odd number of digits,
  // while Hash::parse calls that an invalid length.
  if (auto r = decode_hex(text->get(), out); !r) return std::unexpected(r.error().to_string());
  return out;
}

// The template's body is in this source file, so other files can link only against the sizes
// instantiated here, 32 and 16.
template struct HexOrBytesVisitor<Hash::SIZE>;
template struct HexOrBytesVisitor<Partition::SIZE>;

std::string serialize_hex(std::span<const uint8_t> bytes) { return to_hex(bytes); }

std::expected<Hash, std::string> deserialize_hash(const toml::node& node) {
  auto bytes = HexOrBytesVisitor<Hash::SIZE>::visit(node);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Hash{*bytes};
}

std::expected<Partition, std::string> deserialize_partition(const toml::node& node) {
  auto bytes = HexOrBytesVisitor<Partition::SIZE>::visit(node);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Partition{*bytes};
}

// The pointer refers to a node inside table and is valid only while that entry exists. The node's
// type is left for the caller to check.
std::expected<const toml::node*, std::string> required_field(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::unexpected(missing_field(key));
  return node;
}

}  // namespace vorn_base::types::toml_form
