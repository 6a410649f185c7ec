#pragma once
// An answer's status as a log or error line shows it: the number and its
// reason phrase, or the number alone when the status has no registered one.
//
//   log::warn(kTarget, "refused (upstream {})", core::http::status_text(403));  // "403 Forbidden"
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace platform::http {

inline std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace platform::http
