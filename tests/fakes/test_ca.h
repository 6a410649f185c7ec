#pragma once
// Certificates made per test run: a CA whose issuer names the tests choose (a
// public issuer, a middlebox vendor), leaf identities it signs for 127.0.0.1
// and localhost, and bare certificates with hand-picked name attributes for
// the certificate parser's tests.
#include <openssl/asn1.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_crash_service.h"

namespace fakes {

// One attribute of an X.509 name: its OID text ("O", "CN"), ASN.1 string type
// (V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING, ...) and raw bytes.
struct NameEntry {
  std::string field;
  int type = V_ASN1_UTF8STRING;
  std::string bytes;
};

struct TestCa {
  std::string cert_pem;
  std::string key_pem;
};

TestCa make_test_ca(const std::vector<NameEntry>& subject);
// A leaf for 127.0.0.1, ::1 and localhost signed by the CA; the PEM holds
// the leaf and then the CA (the chain a server presents).
TlsIdentity issue_identity(const TestCa& ca);

struct CertificateSpec {
  std::vector<NameEntry> issuer;
  std::vector<NameEntry> subject;
  std::string not_before = "20250305120000Z";
  std::string not_after = "20260305120000Z";
};
// A self-signed certificate in DER with exactly these names and times.
std::vector<std::uint8_t> make_certificate_der(const CertificateSpec& spec);

}  // namespace fakes
