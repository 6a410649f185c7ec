/*
 * Builds status texts and joined addresses from plain values, with no state.
 */
#include "src/core/logging/upload_internal.h"

#include "platform/http/status_text.h"

namespace app_lib::core::logging::upload_internal {

std::string status_text(long status) {
  // A negative code would turn into a huge unsigned one; -1 gives "-1".
  if (status < 0 || status > 999) return std::to_string(status);
  return ::platform::http::status_text(static_cast<unsigned>(status));
}

std::string join_base(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

}  // namespace app_lib::core::logging::upload_internal
