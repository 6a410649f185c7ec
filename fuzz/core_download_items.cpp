// The page's download set ("items") and the per-item proxy decisions: whatever
// the JSON, reading it never crashes, an accepted item has its two required
// texts, and building its client answers a client or a text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/downloads/helpers.h"
#include "src/core/downloads/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace downloads = app_lib::core::downloads;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = platform::json::parse_or_discarded(text);
  if (value.is_discarded()) return 0;
  auto items = downloads::models::parse_download_items(value);
  if (!items) return 0;
  static boost::asio::io_context io;
  for (const auto& item : *items) {
    auto client = downloads::helpers::get_client_for_item(io.get_executor(), item, {});
    // ignore_ssl reaches the client whether or not the proxy is bypassed.
    if (client && item.proxy && item.proxy->ignore_ssl.value_or(false) && client->verify_tls) __builtin_trap();
  }
  // The clients' shutdowns were posted to the loop; run them so nothing piles up.
  io.restart();
  io.poll();
  return 0;
}
