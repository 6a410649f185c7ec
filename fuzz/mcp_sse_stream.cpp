// The event stream of an MCP server (SSE transport, and streamable HTTP
// answers sent as events): bytes fed in arbitrary pieces must give the same
// events (and the same failure) as fed at once, every event's data must be
// whole, and none may pass the event limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/mcp/sse.h"
#include "platform/mcp/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A small event limit, so that inputs of fuzzing size reach it.
  constexpr std::size_t kEventLimit = 4096;
  platform::mcp::SseParser whole(kEventLimit);
  auto all = whole.feed(text);
  platform::mcp::SseParser pieces(kEventLimit);
  auto first = pieces.feed(text.substr(0, std::min(split, text.size())));
  auto rest = pieces.feed(text.substr(std::min(split, text.size())));
  first.insert(first.end(), rest.begin(), rest.end());
  if (first.size() != all.size() || pieces.failure() != whole.failure()) std::abort();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (first[i].event != all[i].event || first[i].data != all[i].data || first[i].id != all[i].id) std::abort();
  }
  for (const auto& ev : all) {
    if (ev.data.size() > kEventLimit) std::abort();
    (void)platform::mcp::parse_messages(ev.data);
  }
  return 0;
}
