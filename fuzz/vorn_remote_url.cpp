// A remote text as a user or a configuration file gives it: parsed into its
// serialised URL and scheme, and, when it parses, turned into the gRPC
// endpoint it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn-credential/src/util.h"
#include "vorn-transport/src/connection/url.h"
#include "vorn-transport/src/grpc/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto remote = vorn_transport::connection::parse(text);
  if (remote) {
    (void)vorn_transport::connection::authenticates_server(remote->url);
    auto endpoint = vorn_transport::grpc::endpoint_url(remote->url.text);
    if (endpoint) (void)vorn_credential::util::known_port(*endpoint);
  } else {
    (void)remote.error().to_string();
  }
  return 0;
}
