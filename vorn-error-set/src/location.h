// One code location of an error's trace, and the text helpers that every debug
// form of the error model shares.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace vorn_error_set::location {

// Context texts are immutable and shared: copying a location never copies its text.
using SharedText = std::shared_ptr<const std::string>;

struct Location {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;
  SharedText context;

  Location() = default;
  explicit Location(std::source_location at, SharedText context_text = nullptr) noexcept
      : file(at.file_name()), line(at.line()), column(at.column()), context(std::move(context_text)) {}

  // The caller's location, without context.
  static Location caller(std::source_location at = std::source_location::current()) noexcept { return Location(at); }
  // The caller's location with a context text (copied once into a shared text).
  static Location with_context(std::string_view context_text,
                               std::source_location at = std::source_location::current());
  static Location with_context(std::string&& context_text, std::source_location at = std::source_location::current());
  static Location with_context(const char* context_text, std::source_location at = std::source_location::current()) {
    return with_context(std::string_view(context_text), at);
  }

  // "file:line - context" when a context is present (an empty one included), else "file:line:column".
  void display(std::string& out) const;
  std::string to_string() const;
  // Location { file: "…", line: 1, column: 2, context: Some("…") }
  void debug(std::string& out) const;
};

// Debug notation of texts: quoted, with quotes, backslashes, control and
// invisible characters escaped the way the debug forms of this library print them.
void append_debug_str(std::string& out, std::string_view text);
// A single character in single quotes, escaped in the same manner.
void append_debug_char(std::string& out, char32_t c);
void append_decimal(std::string& out, uint64_t value);

}  // namespace vorn_error_set::location
