#pragma once
// What the modules that send diagnostics off the machine share: the status
// text of their log lines and the base-address join.
#include <string>
#include <string_view>

namespace app_lib::core::logging::upload_internal {

// "200 OK", "503 Service Unavailable"; the bare number for a code without a
// standard reason phrase.
std::string status_text(long status);

// The base address with every trailing "/" removed, followed by `path`.
std::string join_base(std::string_view base, std::string_view path);

}  // namespace app_lib::core::logging::upload_internal
