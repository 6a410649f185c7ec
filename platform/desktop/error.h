#pragma once
// Errors of the desktop framework. Every operation that can fail returns
// std::expected<T, Error>; the message is the text a caller may show or hand
// to the web interface as it is.
#include <expected>
#include <string>
#include <string_view>

namespace platform::desktop {

enum class ErrorCode {
  command_not_found,
  not_allowed,
  invalid_args,
  state_not_managed,
  invalid_event_name,
  window_not_found,
  window_exists,
  backend_failed,
  plugin_setup_failed,
  setup_failed,
  io,
  not_supported,
  scope_refused,
  cancelled,
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

std::string_view to_string(ErrorCode code);

}  // namespace platform::desktop
