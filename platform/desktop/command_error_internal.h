#pragma once
// The rejection every built-in plugin command answers a failure with: the
// failure's text as a JSON string, which is what the calling page receives.
//
//   if (!path) return command_error(path.error());
#include <expected>
#include <string>
#include <utility>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace platform::desktop {

inline CommandResult command_error(std::string text) { return std::unexpected(nlohmann::json(std::move(text))); }

}  // namespace platform::desktop
