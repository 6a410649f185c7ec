/*
 * Collects the trust anchors for TLS clients into one PEM text and reads certificate files into
 * DER. Both root store functions go through read_store, which appends the built-in roots first and
 * the system bundle after them; one keeps the result for the life of the process, the other
 * repeats the work on each call. load_certs is independent of the stores and reports failures as
 * Internal errors. OpenSSL's error queue is shared by all calls on a thread, so the helpers empty
 * it before they return.
 */
#include "vorn-transport/src/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"

namespace vorn_transport::tls {

namespace {

using vorn_base::log::Level;
using vorn_storage::store_access::ProtocolError;

// A runtime worker may still be in a TLS connect (reading these roots) while
// the process ends: OpenSSL's own exit handler would free the decoders and
// providers under it. Told before main, ahead of any first use of OpenSSL,
// it keeps them until the process is gone, as the library's other globals.
[[maybe_unused]] const int kOpenSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// Takes the oldest queued error, which is nearest to the cause, and drops the rest so that they
// cannot be blamed on a later call. With an empty queue the fixed text is returned instead.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed PEM block";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Each certificate block that parses, re-encoded as PEM; blocks that do not
// parse are left out.
size_t append_anchors(std::string_view pem, std::string& out) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(mem, cert) == 1) {
      // The pointer leads into the BIO's own buffer, so the bytes must be appended before
      // BIO_free.
      char* data = nullptr;
      long size = BIO_get_mem_data(mem, &data);
      out.append(data, static_cast<size_t>(size));
      ++count;
    }
    BIO_free(mem);
    X509_free(cert);
  }
  // Reaching the end of the input also queues a "no start line" error, which must not leak into
  // later OpenSSL calls.
  ERR_clear_error();
  BIO_free(bio);
  return count;
}

// The path and the readable flag serve only the warning in client_root_store.
struct ReadStore {
  std::shared_ptr<const RootStore> store;
  std::string path;
  bool readable = false;
};

ReadStore read_store() {
  auto built = std::make_shared<RootStore>();
  // Nothing removes duplicates: a root found in both sources is appended twice and counted in both
  // totals.
  built->builtin_count = append_anchors(detail::builtin_roots_pem(), built->pem);
  std::string path = vorn_base::env::process_var("SSL_CERT_FILE").value_or("");
  // A variable set to an empty value counts as unset.
  if (path.empty()) path = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  built->system_count = append_anchors(text.str(), built->pem);
  return ReadStore{.store = std::move(built), .path = std::move(path), .readable = static_cast<bool>(in)};
}

}  // namespace

std::shared_ptr<const RootStore> client_root_store() {
  // The static's initializer runs once, even with concurrent first callers, so the warning is
  // logged at most once and later changes to the bundle are not seen here.
  static const auto& store = *platform::lifetime::keep_until_exit<const std::shared_ptr<const RootStore>>([] {
    ReadStore read = read_store();
    if (read.store->system_count == 0) {
      VORN_LOG(Level::Warn, "vorn_transport::tls",
               "No certificates were loaded from the OS trust store, using the built-in roots: [\"{}: {}\"]", read.path,
               read.readable ? "no certificate in the file" : "the file could not be read");
    }
    return std::move(read.store);
  }());
  return store;
}

std::shared_ptr<const RootStore> read_root_store() { return read_store().store; }

std::expected<std::vector<std::vector<uint8_t>>, ProtocolError> load_certs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("failed to read certificate file: {}", std::strerror(errno))));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<std::vector<uint8_t>> certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    // Any failure ends the loop. Running out of blocks is the normal end, so a file without PEM
    // blocks gives an empty list, not an error; any other reason fails the whole call and discards
    // the certificates already gathered.
    if (PEM_read_bio(bio, &name, &header, &data, &size) != 1) {
      const unsigned long code = ERR_peek_last_error();
      const bool at_end = ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
      // The reason must be taken before the queue is cleared on the next line.
      std::string reason = at_end ? std::string() : openssl_error();
      ERR_clear_error();
      BIO_free(bio);
      if (!at_end) return std::unexpected(ProtocolError::internal(fmt::format("invalid certificate: {}", reason)));
      return certs;
    }
    // The decoded bytes are copied without being parsed as X.509, so "invalid certificate" speaks
    // of the PEM wrapping. A private key block in the same file is passed over.
    if (std::string_view(name) == "CERTIFICATE") certs.emplace_back(data, data + size);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

}  // namespace vorn_transport::tls
