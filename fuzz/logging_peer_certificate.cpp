// The certificate a TLS peer presents to the network forensics (any bytes a
// middlebox sends): parsing must end in an observation, and the digest is
// always there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/core/logging/network_block_forensics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nbf = app_lib::core::logging::network_block_forensics;
  auto o = nbf::TlsObservation::from_der(std::span<const std::uint8_t>(data, size), "unverified_probe");
  if (!o.sha256 || o.sha256->size() != 64) std::abort();
  if (o.error && (o.issuer_org || o.issuer_cn)) std::abort();
  (void)nbf::to_json(o).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  return 0;
}
