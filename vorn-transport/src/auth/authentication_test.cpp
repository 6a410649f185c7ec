/*
 * Pins down the scheme lookup and the choice between gRPC and OIDC, including the exact error
 * texts. The first test goes through find() alone. The second runs a table of server offers
 * through select() once for each of the three modes, so a row states the outcome of an offer under
 * all of them.
 */
#include "vorn-transport/src/auth/authentication.h"

#include <gtest/gtest.h>

#include "vorn-transport/src/auth/oidc/provider.h"
#include "vorn-transport/src/auth/zaf_auth.h"

namespace vorn_transport::auth::authentication {
namespace {

using mode::AuthMode;
using mode::AuthPath;

TEST(AuthenticationRegistry, OneSharedProviderForTheThreeSchemes) {
  auto zaf = find("zaf-auth://auth.example.org:443");
  auto https = find("https://auth.example.org");
  auto http = find("http://localhost:1");
  ASSERT_TRUE(zaf && https && http);
  // Compares addresses, not types: separate providers of the same class would fail here.
  EXPECT_EQ(zaf->get(), https->get());
  EXPECT_EQ(zaf->get(), http->get());
  EXPECT_NE(dynamic_cast<zaf_auth::ZafAuthentication*>(zaf->get()), nullptr);

  // Scheme lookup does not fold case, so capitals are an unknown scheme. The message quotes the
  // scheme as given and lists the known ones in sorted order.
  auto capitals = find("ZAF-AUTH://auth.example.org");
  ASSERT_FALSE(capitals);
  EXPECT_EQ(capitals.error().to_string(),
            "no authentication implementation registered for scheme 'ZAF-AUTH' (available: [\"http\", \"https\", "
            "\"zaf-auth\"])");
  auto bare = find("auth.example.org");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().to_string(), "invalid auth URL (missing scheme): 'auth.example.org'");
}

TEST(AuthenticationSelection, PathFromModeAndEnvironment) {
  const std::string auth_url = "zaf-auth://auth.example.org:443";
  const types::Oidc preferred{.issuer = "https://id.example.org", .client_id = "c", .preferred = true};
  // Differs from `preferred` in the flag alone, so a changed outcome between those rows can only
  // come from it.
  types::Oidc not_preferred = preferred;
  not_preferred.preferred = false;
  // None is a successful answer with nothing selected, while NoIssuer and NoGrpc are errors. The
  // enumerators Grpc and Oidc are results, apart from the modes of the same name.
  enum Outcome { Grpc, Oidc, None, NoIssuer, NoGrpc };
  const struct {
    const char* name;
    std::optional<std::string> url;
    std::optional<types::Oidc> oidc;
    // Expected outcomes in the order Auto, Grpc, Oidc. The row "issuer only" reads: Auto takes
    // OIDC, Grpc is refused, Oidc takes OIDC.
    Outcome auto_mode, grpc_mode, oidc_mode;
  } kCases[] = {
      {"url only", auth_url, std::nullopt, Grpc, Grpc, NoIssuer},
      {"url, preferred issuer", auth_url, preferred, Oidc, Grpc, Oidc},
      {"url, issuer not preferred", auth_url, not_preferred, Grpc, Grpc, Oidc},
      {"neither", std::nullopt, std::nullopt, None, None, None},
      {"empty url, neither", std::string(), std::nullopt, None, None, None},
      {"issuer only", std::nullopt, not_preferred, Oidc, NoGrpc, Oidc},
  };
  for (const auto& c : kCases) {
    types::EnvironmentConfig environment;
    // Without a URL the endpoint itself stays unset. The row with an empty string sets it, which
    // covers an endpoint whose URL is present but blank.
    if (c.url) environment.endpoint = types::Endpoint{.auth_url = c.url};
    environment.oidc = c.oidc;
    for (auto [mode, expected] : {std::pair{AuthMode::Auto, c.auto_mode}, std::pair{AuthMode::Grpc, c.grpc_mode},
                                  std::pair{AuthMode::Oidc, c.oidc_mode}}) {
      const std::string label = std::string(c.name) + " / " + std::string(mode::to_text(mode));
      auto chosen = select(mode, environment);
      switch (expected) {
        case Grpc:
          // Two layers are tested: the call succeeded, and it selected something. A failed ASSERT
          // leaves the whole test, so later rows do not run.
          ASSERT_TRUE(chosen && *chosen) << label;
          EXPECT_EQ((*chosen)->second, AuthPath::Grpc) << label;
          EXPECT_EQ((*chosen)->first.url, auth_url) << label;
          break;
        case Oidc:
          ASSERT_TRUE(chosen && *chosen) << label;
          EXPECT_EQ((*chosen)->second, AuthPath::Oidc) << label;
          // The issuer's URL carries the "oidc+" prefix, which keeps it distinct from a gRPC auth
          // URL.
          EXPECT_EQ((*chosen)->first.url, "oidc+https://id.example.org") << label;
          EXPECT_NE(dynamic_cast<oidc::OidcAuthentication*>((*chosen)->first.method.get()), nullptr) << label;
          break;
        case None:
          ASSERT_TRUE(chosen) << label;
          // Success with an empty optional inside.
          EXPECT_FALSE(*chosen) << label;
          break;
        case NoIssuer:
          ASSERT_FALSE(chosen) << label;
          EXPECT_EQ(chosen.error().to_string(),
                    "Operation not supported: auth mode 'oidc': the server advertises no OIDC issuer");
          break;
        case NoGrpc:
          ASSERT_FALSE(chosen) << label;
          EXPECT_EQ(chosen.error().to_string(),
                    "Operation not supported: auth mode 'grpc': the server advertises no gRPC auth service");
          break;
      }
    }
  }
}

}  // namespace
}  // namespace vorn_transport::auth::authentication
