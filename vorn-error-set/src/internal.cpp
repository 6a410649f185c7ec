/*
 * Builds message-only errors and writes the text forms of the catch-all error and of the standard
 * library's error codes. The writers append to the caller's string and never clear it, so nested
 * values can be printed into one buffer.
 */
#include "vorn-error-set/src/internal.h"

namespace vorn_error_set::internal {

void StringError::debug(std::string& out) const {
  out += "StringError(";
  location::append_debug_str(out, text);
  out += ')';
}

// from() wraps the message in a shared object with an empty trace.
Internal Internal::msg(std::string_view message) { return from(StringError{std::string(message)}); }

Internal Internal::msg(std::string&& message) { return from(StringError{std::move(message)}); }

void Internal::debug(std::string& out) const {
  out += "Internal { source: ";
  // held_ is dereferenced unchecked, so an Internal must hold an object.
  held_->debug(out);
  out += " }";
}

}  // namespace vorn_error_set::internal

namespace vorn_error_set::traced {

namespace {
void append_signed(std::string& out, int value) {
  if (value < 0) {
    out += '-';
    // Widened before negating, because -INT_MIN does not fit in an int.
    location::append_decimal(out, static_cast<uint64_t>(-static_cast<int64_t>(value)));
  } else {
    location::append_decimal(out, static_cast<uint64_t>(value));
  }
}
}  // namespace

void ErrorTraits<std::error_code>::display(const std::error_code& e, std::string& out) {
  out += e.message();
  // Codes of other categories print their message alone.
  if (e.category() == std::system_category()) {
    out += " (os error ";
    append_signed(out, e.value());
    out += ')';
  }
}

void ErrorTraits<std::error_code>::debug(const std::error_code& e, std::string& out) {
  if (e.category() == std::system_category()) {
    out += "Os { code: ";
    append_signed(out, e.value());
  } else {
    out += "Custom { category: ";
    location::append_debug_str(out, e.category().name());
    out += ", code: ";
    append_signed(out, e.value());
  }
  out += ", message: ";
  location::append_debug_str(out, e.message());
  out += " }";
}

void ErrorTraits<std::errc>::display(std::errc e, std::string& out) { out += std::make_error_code(e).message(); }

// make_error_code gives the generic category, so this prints the "Custom" form, with category
// "generic".
void ErrorTraits<std::errc>::debug(std::errc e, std::string& out) {
  ErrorTraits<std::error_code>::debug(std::make_error_code(e), out);
}

}  // namespace vorn_error_set::traced
