#include "vorn-credential/src/jwt.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/env_override.h"
#include "vorn-credential/src/util.h"

namespace vorn_credential::jwt {
namespace {

std::string b64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The claims text goes in as written, so that a test can repeat a member.
std::string token(std::string_view claims, std::string_view alg = "HS256") {
  return b64url(fmt::format(R"({{"alg":"{}","typ":"JWT"}})", alg)) + "." + b64url(claims) + ".c2ln";
}

constexpr std::string_view kNs = "https://claims.example.org";

struct IdentityCase {
  const char* name;
  std::string claims;  // members besides iss/aud/exp
  std::optional<std::string> identity;
  std::string source;
};

TEST(IdentityJwt, TheIdentityRuleTakesTheFirstPresentClaim) {
  test_support::EnvOverride env("VORN_CLAIMS_NAMESPACE", std::string(kNs));
  const std::string ns_claim = std::string(kNs) + "/claims/identity";
  const std::vector<IdentityCase> cases = {
      {"identity wins over sub", R"("sub":"u-1","identity":"alice")", "alice", "identity"},
      {"null identity: none, sub not consulted", R"("sub":"u-1","identity":null)", std::nullopt, "identity"},
      {"number identity: none", R"("sub":"u-1","identity":7)", std::nullopt, "identity"},
      {"empty identity: namespaced claim not consulted",
       fmt::format(R"("sub":"u-1","identity":"","{}":"bob")", ns_claim), std::nullopt, "identity"},
      {"namespaced claim second", fmt::format(R"("sub":"u-1","{}":"bob")", ns_claim), "bob", ns_claim},
      {"sub last", R"("sub":"u-1")", "u-1", "sub"},
      {"empty sub: none", R"("sub":"")", std::nullopt, "sub"},
  };
  for (const auto& c : cases) {
    auto decoded = insecure_decode_token(token(R"({"iss":"i","aud":"a","exp":10,)" + c.claims + "}"));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    auto [source, identity] = decoded->claims.identity_source();
    EXPECT_EQ(identity, c.identity) << c.name;
    EXPECT_EQ(source, c.source) << c.name;
  }
}

TEST(IdentityJwt, WithoutTheNamespaceSettingOnlyPlainClaimsAreRead) {
  test_support::EnvOverride env("VORN_CLAIMS_NAMESPACE", std::nullopt);
  auto decoded = insecure_decode_token(
      token(R"({"iss":"i","sub":"u-1","aud":"a","exp":10,"https://claims.example.org/claims/identity":"bob"})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->claims.identity(), "u-1");
}

TEST(IdentityJwt, UndecodableTokens) {
  const std::string good = R"({"iss":"i","sub":"s","aud":"a","exp":10})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"alg none", token(good, "none")},
      {"unknown alg", token(good, "HS999")},
      {"no aud", token(R"({"iss":"i","sub":"s","exp":10})")},
      {"exp as string", token(R"({"iss":"i","sub":"s","aud":"a","exp":"10"})")},
      {"negative exp", token(R"({"iss":"i","sub":"s","aud":"a","exp":-1})")},
      {"aud list with a number", token(R"({"iss":"i","sub":"s","aud":["a",1],"exp":10})")},
      {"claim given twice", token(R"({"iss":"i","sub":"s","sub":"t","aud":"a","exp":10})")},
      {"one dot", "abc.def"},
      {"more dots", "a." + token(good)},
      {"payload not base64url", b64url(R"({"alg":"HS256"})") + ".!!.x"},
      {"payload padded", b64url(R"({"alg":"HS256"})") + "." + b64url(good) + "==.x"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(insecure_decode_token(text)) << name;
  EXPECT_TRUE(insecure_decode_token(token(good))) << "the signature part may hold anything";
}

TEST(IdentityJwt, UserInfoCarriesTheClaims) {
  auto info = user_info_from_token(
      token(R"({"iss":"i","sub":"s","aud":"a","exp":1700000000,"name":"Alice","is_service_account":true})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identity, "s");
  EXPECT_EQ(info->name, "Alice");
  EXPECT_EQ(info->preferred_username, "");
  EXPECT_EQ(info->expires_at_ms, 1700000000000u);
  EXPECT_TRUE(info->is_service_account);
  EXPECT_FALSE(user_info_from_token(token(R"({"iss":"i","sub":"s","aud":"a","exp":1,"identity":null})")));
}

struct DomainsCase {
  const char* name;
  std::string claims;
  std::vector<std::string> expected;
};

TEST(IdentityJwt, AcceptableRootDomains) {
  test_support::EnvOverride env("VORN_CLAIMS_NAMESPACE", std::string(kNs));
  const std::vector<DomainsCase> cases = {
      {"https aud with a path", R"("aud":"https://Example.org/path")", {"example.org"}},
      {"http aud yields nothing", R"("aud":"http://example.org")", {}},
      {"domain candidates",
       R"("aud":[".example.org","example","exa mple.org","a..b.org","localhost"])",
       {".example.org"}},
      {"root_domains first, empty entries dropped",
       R"("aud":"https://x.org","root_domains":["", "a.org"],"https://claims.example.org/claims/root_domains":"b.org")",
       {"a.org", "b.org"}},
      {"only empty root domain: aud used", R"("aud":"https://x.org","root_domains":[""])", {"x.org"}},
      {"null root_domains: aud used", R"("aud":"y.org","root_domains":null)", {"y.org"}},
      {"international https host in ASCII form", R"("aud":"https://bücher.example")", {"xn--bcher-kva.example"}},
  };
  for (const auto& c : cases) {
    auto decoded = insecure_decode_token(token(R"({"iss":"i","sub":"s","exp":10,)" + c.claims + "}"));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->claims.acceptable_root_domains(), c.expected) << c.name;
  }
}

TEST(IdentityJwt, DomainCoverage) {
  const std::vector<std::tuple<std::string, std::vector<std::string>, bool>> cases = {
      {"example.org", {"example.org"}, true},
      {"a.b.example.org", {"example.org"}, true},
      {"sub.example.org", {".example.org"}, true},
      {"example.org", {".example.org"}, true},
      {"badexample.org", {"example.org"}, false},
      {"Example.org", {"example.org"}, false},
      {"example.org", {}, false},
      {"", {"example.org"}, false},
      {"x.org", {"a.org", "x.org"}, true},
  };
  for (const auto& [domain, roots, covered] : cases)
    EXPECT_EQ(domain_in_root_domains(domain, roots), covered) << domain;
}

TEST(IdentityJwt, UsageCheckNamesWhyATokenMayNotGo) {
  auto no_domains = insecure_decode_token(token(R"({"iss":"i","sub":"s","aud":"http://example.org","exp":10})"));
  ASSERT_TRUE(no_domains);
  auto refused = verify_jwt_usage_for_remote(no_domains->claims, "example.org");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("JWT names no domain it may be sent to"), std::string::npos);

  auto scoped =
      insecure_decode_token(token(R"({"iss":"i","sub":"s","aud":"a","exp":10,"root_domains":"example.org"})"));
  ASSERT_TRUE(scoped);
  EXPECT_TRUE(verify_jwt_usage_for_remote(scoped->claims, "repo.example.org"));
  auto elsewhere = verify_jwt_usage_for_remote(scoped->claims, "example.net");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().to_string(), "JWT does not specify remote domain 'example.net'");
}

TEST(CredentialUtil, FingerprintAndDomains) {
  EXPECT_EQ(util::token_fingerprint(""), "e3b0c44298fc1c14");
  EXPECT_EQ(util::token_fingerprint("abc"), "ba7816bf8f01cfea");
  const std::vector<std::pair<std::string, std::string>> domains = {
      {"https://Auth.Example.org:8443/x/", "auth.example.org"},
      {"http://127.0.0.1:9000", "127.0.0.1"},
      {"grpcs://[::1]:4000", "[::1]"},
      {"mailto:someone", "mailto:someone"},
      {"not a url", ""},
  };
  for (const auto& [url, domain] : domains) EXPECT_EQ(util::get_domain_or_empty(url), domain) << url;
}

}  // namespace
}  // namespace vorn_credential::jwt
