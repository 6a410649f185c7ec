// The reply bytes the network forensics' probe client reads from whatever
// answers (a middlebox, a captive portal): fed in uneven pieces, they must end
// in a response or an error text, never a crash, and the kept body stays
// within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/logging/network_block_forensics.h"
#include "src/core/logging/network_block_forensics_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nbf = app_lib::core::logging::network_block_forensics;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the piece size, so piece boundaries fall everywhere.
  std::size_t piece = bytes.empty() ? 1 : static_cast<std::size_t>(static_cast<unsigned char>(bytes[0]) % 64) + 1;
  nbf::ReplyReader reader;
  std::size_t pos = bytes.empty() ? 0 : 1;
  while (pos < bytes.size() && !reader.enough()) {
    std::string_view chunk = bytes.substr(pos, piece);
    pos += chunk.size();
    if (reader.feed(chunk)) return 0;
  }
  if (!reader.enough()) (void)reader.eof();
  if (reader.head_done()) {
    auto filtered = nbf::filter_headers(reader.headers());
    for (const auto& [name, value] : filtered) {
      if (value.size() > nbf::kTextLimit * 4) std::abort();
    }
    (void)nbf::extract_title(reader.body());
    (void)reader.version();
    (void)reader.status();
  }
  return 0;
}
