// The one request line a scoped-token client sends: any bytes end in a method
// or InvalidRequest, and nothing over the length bound is ever accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/auth/brellix_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace transport = app_lib::core::auth::brellix_transport;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto method = transport::parse_helper_request_json(line);
  if (method && size > transport::kMaxRequestBytes) std::abort();
  if (!method && method.error() != transport::BrellixTransportErrorCode::InvalidRequest) std::abort();
  return 0;
}
