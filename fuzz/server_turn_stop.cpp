// Upstream error bodies and server-sent-event streams as the relay sees them
// pass: stop recognition (JSON, the truncated-window scan, SSE frames) on the
// whole bytes and on pieces, as the stream delivers them in chunks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/agent_messages_route.h"

namespace amr = app_lib::core::server::agent_messages_route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)amr::turn_stop_from_body(bytes);
  (void)amr::turn_stop_from_json_window(bytes, /*truncated=*/true);
  std::string_view rest = bytes;
  while (auto next = amr::take_next_sse_frame(rest)) {
    (void)amr::turn_stop_from_sse_frame(next->first, false);
    rest = next->second;
  }
  for (std::size_t cut : {size / 2, size / 3}) (void)amr::turn_stop_from_body(bytes.substr(0, cut));
  return 0;
}
