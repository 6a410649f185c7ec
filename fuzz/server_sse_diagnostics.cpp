// The service's event stream as the relay watches it pass: frames split at
// any chunk boundary, invalid UTF-8, frames without a trailing blank line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/agent_messages_http.h"

namespace amr = app_lib::core::server::agent_messages_route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t step = size == 0 ? 1 : 1 + data[0] % 17;
  amr::SseDiagnostics diagnostics(std::nullopt);
  for (std::size_t at = 0; at < size; at += step) diagnostics.observe(bytes.substr(at, step));
  diagnostics.finish();
  (void)diagnostics.saw_response_completed();
  (void)diagnostics.carried_responses_events();
  return 0;
}
