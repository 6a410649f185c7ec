// A token endpoint's reply and a stored connection record: the provider's
// bytes and the secret store's, both read before anything is trusted. The
// first byte picks the status class and the refresh flag.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/core/plugins/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace connection = app_lib::core::plugins::connection;
  if (size == 0) return 0;
  static constexpr std::uint16_t kStatuses[] = {200, 400, 401, 429, 500, 0, 204, 302};
  const std::uint16_t status = kStatuses[data[0] & 7];
  const bool refresh = (data[0] & 8) != 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)connection::parse_token_response({status, text}, refresh);
  if (auto record = connection::parse_stored_connection(text)) {
    (void)connection::parse_stored_connection(connection::serialize_stored_connection(*record));
  }
  return 0;
}
