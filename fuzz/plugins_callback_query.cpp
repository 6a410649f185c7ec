// The query the browser brings back to the sign-in's loopback listener:
// anything a page can put into a redirect. The first byte picks the path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/core/plugins/connection_flow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace connection = app_lib::core::plugins::connection;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto query = connection::parse_callback_query(text);
  (void)connection::decide_callback(query, "expected-state");
  connection::CallbackSlot slot;
  const std::string target = (size > 0 && (data[0] & 1) != 0 ? "/callback?" : "/other?") + text;
  (void)connection::handle_callback(target, slot, "/callback", "expected-state");
  return 0;
}
