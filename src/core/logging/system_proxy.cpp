/*
 * Passes the platform's proxy reading on without keeping it, and turns a state into its report
 * word.
 */
#include "src/core/logging/system_proxy.h"

namespace app_lib::core::logging::system_proxy {

std::string_view as_str(SystemProxyState state) {
  switch (state) {
    case SystemProxyState::on: return "on";
    case SystemProxyState::off: return "off";
    case SystemProxyState::unknown: return "unknown";
  }
  // Covers a value outside the enumerators, so every path returns.
  return "unknown";
}

SystemProxyState system_proxy() { return platform::facts::system_proxy(); }

}  // namespace app_lib::core::logging::system_proxy
