#include "src/core/logging/upload_internal.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace app_lib::core::logging::upload_internal {

std::string status_text(long status) {
  namespace bhttp = boost::beast::http;
  if (status < 0 || status > 999) return std::to_string(status);
  const auto code = bhttp::int_to_status(static_cast<unsigned>(status));
  if (code == bhttp::status::unknown) return std::to_string(status);
  const auto reason = bhttp::obsolete_reason(code);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::string join_base(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

}  // namespace app_lib::core::logging::upload_internal
