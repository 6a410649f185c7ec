#pragma once
// The desktop's web proxy switch as the network diagnoses report it:
//   facts.tag("system_proxy", std::string(system_proxy::as_str(system_proxy::system_proxy())));
#include <string_view>

#include "platform/facts/system_proxy.h"

namespace app_lib::core::logging::system_proxy {

using SystemProxyState = platform::facts::SystemProxyState;

// "on", "off" or "unknown".
std::string_view as_str(SystemProxyState state);
// Read afresh on every call; synchronous, any thread.
SystemProxyState system_proxy();

}  // namespace app_lib::core::logging::system_proxy
