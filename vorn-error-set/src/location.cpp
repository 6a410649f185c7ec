/*
 * Formats source locations and writes text in a quoted, escaped debug form. Both kinds of output
 * append to a string passed in, and Location's writers are built on the free append functions.
 * append_debug_str decodes UTF-8 one code point at a time and leaves the choice between plain text
 * and an escape to append_escaped, which append_debug_char shares.
 */
#include "vorn-error-set/src/location.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace vorn_error_set::location {

Location Location::with_context(std::string_view context_text, std::source_location at) {
  // The text is copied into a shared constant string, so context_text need not outlive the call.
  return Location(at, std::make_shared<const std::string>(context_text));
}

Location Location::with_context(std::string&& context_text, std::source_location at) {
  return Location(at, std::make_shared<const std::string>(std::move(context_text)));
}

void Location::display(std::string& out) const {
  out += file;
  out += ':';
  append_decimal(out, line);
  // The context takes the column's place: "a.cpp:12 - reading" with one, "a.cpp:12:5" without.
  if (context) {
    out += " - ";
    out += *context;
  } else {
    out += ':';
    append_decimal(out, column);
  }
}

std::string Location::to_string() const {
  std::string out;
  display(out);
  return out;
}

void Location::debug(std::string& out) const {
  out += "Location { file: ";
  append_debug_str(out, file);
  out += ", line: ";
  append_decimal(out, line);
  out += ", column: ";
  append_decimal(out, column);
  out += ", context: ";
  if (context) {
    out += "Some(";
    append_debug_str(out, *context);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
}

void append_decimal(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
  // A value that is no valid code point sets err and adds nothing.
  if (!err) out.append(buf, static_cast<size_t>(n));
}

void append_unicode_escape(std::string& out, uint32_t c) {
  char buf[12];
  auto res = std::to_chars(buf, buf + sizeof buf, c, 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out += '}';
}

// Characters that print as themselves: everything but the control, format,
// surrogate, private-use, unassigned and separator categories (the plain blank
// excepted), and but the combining marks that would attach to the quote.
bool printable(char32_t c) {
  // Settles ASCII without ICU, and lets the plain blank through before the switch refuses space
  // separators.
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  auto uc = static_cast<UChar32>(c);
  switch (u_charType(uc)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return !u_hasBinaryProperty(uc, UCHAR_GRAPHEME_EXTEND);
  }
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  // Only the surrounding quote is escaped: an apostrophe stays bare inside a string, and a double
  // quote stays bare inside a character literal.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (printable(c)) {
    append_utf8(out, c);
  } else {
    append_unicode_escape(out, static_cast<uint32_t>(c));
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // Moves i past the bytes it read, at least one even when they are malformed, so the loop
    // always ends; malformed input makes c negative.
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      // Not UTF-8: show the raw bytes rather than guess a character.
      static const char digits[] = "0123456789abcdef";
      // start to i spans the rejected bytes, and each is written as two hex digits: a lone FF
      // gives "\xff".
      for (int32_t k = start; k < i; ++k) {
        out += "\\x";
        out += digits[s[k] >> 4];
        out += digits[s[k] & 15];
      }
      continue;
    }
    append_escaped(out, static_cast<char32_t>(c), '"');
  }
  out += '"';
}

void append_debug_char(std::string& out, char32_t c) {
  out += '\'';
  append_escaped(out, c, '\'');
  out += '\'';
}

}  // namespace vorn_error_set::location
