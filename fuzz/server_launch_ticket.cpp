// Launch tickets as a relayed session hands them back: "<epoch>.<64 hex>".
// A ticket that parses encodes to the lower-case form of the same text and
// reads back as the same ticket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/relay_auth.h"

namespace ra = app_lib::core::server::relay_auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ticket = ra::LaunchTicket::parse(text);
  if (!ticket) return 0;
  auto again = ra::LaunchTicket::parse(ticket->encode());
  if (!again || again->epoch != ticket->epoch || again->identity != ticket->identity) std::abort();
  (void)ticket->debug();
  return 0;
}
