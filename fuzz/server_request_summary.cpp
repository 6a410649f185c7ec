// Responses request bodies and WebSocket create frames from the coding agent:
// the summary (raw JSON view, items parsed one at a time) and the redacted
// payload trace.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/agent_messages_route.h"

namespace amr = app_lib::core::server::agent_messages_route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = amr::request_summary_of(bytes);
  if (parsed.summary) (void)amr::request_summary_line(parsed.top, *parsed.summary, size, "http");
  (void)amr::redacted_request_payload(bytes);
  return 0;
}
