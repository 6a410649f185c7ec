// The transport's TLS trust: the web roots built into the library (Debian's
// Mozilla bundle at build time) plus the system's bundle read at first use
// (SSL_CERT_FILE, else /etc/ssl/certs/ca-certificates.crt), shared by the
// gRPC channels and the QUIC storage client.
//
//   ssl.pem_root_certs = vorn_transport::tls::client_root_store()->pem;
//   auto certs = vorn_transport::tls::load_certs("client.pem");
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vorn-storage/src/store_access.h"

namespace vorn_transport::tls {

struct RootStore {
  std::string pem;  // every trust anchor, PEM, concatenated
  size_t builtin_count = 0;
  size_t system_count = 0;
};

// Built once per process.
std::shared_ptr<const RootStore> client_root_store();

// The same roots read afresh, for a channel made for one call.
std::shared_ptr<const RootStore> read_root_store();

// The certificates of a PEM file in file order (DER); other blocks are
// skipped. Internal "failed to read certificate file: {}" or "invalid
// certificate: {}".
[[nodiscard]] std::expected<std::vector<std::vector<uint8_t>>, vorn_storage::store_access::ProtocolError> load_certs(
    const std::string& path);

namespace detail {
// The roots compiled into the library.
std::string_view builtin_roots_pem();
}  // namespace detail

}  // namespace vorn_transport::tls
