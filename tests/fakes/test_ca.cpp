/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM or
 * DER. make_test_ca makes a self-signed root, and issue_identity parses that PEM again to sign a
 * server leaf with it. make_certificate_der stands apart: it needs no CA, adds no extensions and
 * takes its names and times from the caller. In each, the signing comes last because the signature
 * covers all the other fields.
 */
#include "tests/fakes/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <stdexcept>

namespace fakes {
namespace {

std::string to_pem(const std::function<void(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  // data points into memory the BIO owns, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void add_entries(X509_NAME* name, const std::vector<NameEntry>& entries) {
  for (const auto& e : entries) {
    ASN1_OBJECT* obj = OBJ_txt2obj(e.field.c_str(), 0);
    // The length is passed explicitly, so a value may contain zero bytes, as BMPString text does.
    // The -1 and 0 append each entry as a name component of its own, in list order.
    X509_NAME_add_entry_by_OBJ(name, obj, e.type, reinterpret_cast<const unsigned char*>(e.bytes.data()),
                               static_cast<int>(e.bytes.size()), -1, 0);
    ASN1_OBJECT_free(obj);
  }
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets the extension text refer to the certificates: "hash" is worked out from the
  // subject's public key, so new_cert must have set the key before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs a little
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  return cert;
}

}  // namespace

TestCa make_test_ca(const std::vector<NameEntry>& subject) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_cert(key, 1);
  add_entries(X509_get_subject_name(cert), subject);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  TestCa ca;
  ca.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  ca.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return ca;
}

TlsIdentity issue_identity(const TestCa& ca) {
  BIO* cb = BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size()));
  X509* ca_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size()));
  EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!ca_cert || !ca_key) throw std::runtime_error("unreadable test CA");

  EVP_PKEY* key = EVP_EC_gen("P-256");
  // Serial 2 differs from the CA's own 1, as serials must be unique under one issuer name.
  X509* cert = new_cert(key, 2);
  add_entries(X509_get_subject_name(cert), {{"CN", V_ASN1_UTF8STRING, "localhost"}});
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  add_ext(cert, ca_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, ca_key, EVP_sha256());
  TlsIdentity id;
  id.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }) + ca.cert_pem;
  id.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca_cert);
  EVP_PKEY_free(ca_key);
  return id;
}

std::vector<std::uint8_t> make_certificate_der(const CertificateSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), spec.not_before.c_str());
  ASN1_TIME_set_string(X509_getm_notAfter(cert), spec.not_after.c_str());
  X509_set_pubkey(cert, key);
  add_entries(X509_get_subject_name(cert), spec.subject);
  add_entries(X509_get_issuer_name(cert), spec.issuer);
  // Signed with the certificate's own key even when the issuer name differs from the subject.
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself; a failed encoding gives an empty
  // vector.
  int n = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace fakes
