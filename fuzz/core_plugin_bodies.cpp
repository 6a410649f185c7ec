// The bodies of the plugin routes: a plugin call (tool and arguments), a
// managed plugin action, and the public invocation a reserve carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/plugins_managed_route.h"
#include "src/core/server/plugins_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace server = app_lib::core::server;
  (void)server::plugins_route::parse_plugin_call_request(bytes);
  (void)server::plugins_managed_route::parse_action(bytes);
  (void)server::plugins_managed_route::parse_public_invocation(bytes);
  return 0;
}
