/*
 * Checks what environment_config keeps, drops or refuses, and how is_maintenance reads a status.
 * Some tests fill the protobuf message through its setters; others decode hand-written wire bytes
 * through read_bytes, which gives exact control over fields that are present but zero or empty.
 * The parameterized suite wraps each Config message in its two outer messages before reading it.
 */
#include "vorn-transport/src/types.h"

#include <gtest/gtest.h>

#include "vorn-proto/src/strict.h"

namespace vorn_transport::types {
namespace {

namespace wire = vorn::environment::v1;

std::expected<EnvironmentConfig, vorn_storage::store_access::ProtocolError> read_bytes(const std::string& bytes) {
  auto answer = vorn_proto::strict::decode<wire::EnvironmentGetResponse>(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  // EXPECT is used because the fatal ASSERT macros only work in functions that return void.
  EXPECT_TRUE(answer) << answer.error().to_string();
  return environment_config(*answer);
}

TEST(EnvironmentConfigRead, NoEnvironmentFails) {
  auto config = read_bytes("");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().is_internal());
  // The text is spelled out instead of using kNoEnvironment, so a change to the constant shows up
  // here.
  EXPECT_EQ(config.error().to_string(), "get: No environment config data in response");
}

// The unset URLs must be nullopt, not empty strings, and submessages that were never touched must
// not produce records.
TEST(EnvironmentConfigRead, OnlyEndpointGivesUrlsAndNothingElse) {
  wire::EnvironmentGetResponse answer;
  auto* endpoint = answer.mutable_environment()->mutable_endpoint();
  endpoint->set_storage_url("grpcs://storage.example:443");
  endpoint->set_lock_url("grpcs://lock.example:443");
  auto config = environment_config(answer);
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->endpoint);
  EXPECT_EQ(config->endpoint->storage_url, "grpcs://storage.example:443");
  EXPECT_EQ(config->endpoint->lock_url, "grpcs://lock.example:443");
  EXPECT_EQ(config->endpoint->auth_url, std::nullopt);
  EXPECT_EQ(config->config, std::nullopt);
  EXPECT_EQ(config->oidc, std::nullopt);
}

TEST(EnvironmentConfigRead, EmptyEnvironmentHasNoEndpointRecord) {
  // An environment present with no fields: field 1 of length 0.
  auto config = read_bytes(std::string("\x0a\x00", 2));
  ASSERT_TRUE(config);
  // Equality covers all three members, so this also proves that no empty Endpoint record was made.
  EXPECT_EQ(*config, EnvironmentConfig{});
}

struct ConfigCase {
  const char* name;
  std::string bytes;  // the Config message
  EnvironmentServerConfig want;
};

class EnvironmentServerConfigRead : public ::testing::TestWithParam<ConfigCase> {};

// Builds the nesting by hand: tag 0x12 is field 2 of the environment, tag 0x0a field 1 of the
// answer. The four bytes 08 40 10 03 become 12 04 08 40 10 03, then 0a 06 12 04 08 40 10 03. Each
// length is written as a single byte, which holds only below 128, so longer cases would need a
// real varint.
TEST_P(EnvironmentServerConfigRead, PresenceCounts) {
  const std::string config = GetParam().bytes;
  const std::string environment = "\x12" + std::string(1, char(config.size())) + config;
  const std::string answer = "\x0a" + std::string(1, char(environment.size())) + environment;
  auto read = read_bytes(answer);
  ASSERT_TRUE(read);
  // The config field is present even when its message has length 0, so a record is expected in
  // every case, bothUnset included.
  ASSERT_TRUE(read->config);
  EXPECT_EQ(*read->config, GetParam().want);
}

// Byte strings that contain a zero need the explicit length, or they would end at it. The two zero
// cases differ on purpose: batch 0 reads as unset, mode 0 as a set value.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentServerConfigRead,
    ::testing::Values(
        ConfigCase{"bothUnset", "", {}}, ConfigCase{"zeroBatchIsUnset", std::string("\x08\x00", 2), {}},
        ConfigCase{"presentZeroMode", std::string("\x10\x00", 2), {.compression_mode = ServerCompressionMode{0}}},
        ConfigCase{"batchAndMode",
                   std::string("\x08\x40\x10\x03", 4),
                   {.max_query_batch = 64, .compression_mode = ServerCompressionMode{3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvironmentConfigRead, OidcWithEmptyIssuerIsNone) {
  wire::EnvironmentGetResponse answer;
  // Setting any field creates the Oidc submessage, so it is the empty issuer and not a missing
  // record that is tested.
  answer.mutable_environment()->mutable_oidc()->set_client_id("quorrel");
  auto config = environment_config(answer);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->oidc, std::nullopt);
}

TEST(EnvironmentConfigRead, OidcScopesInOrderAndEmptyTemplatesUnset) {
  wire::EnvironmentGetResponse answer;
  auto* oidc = answer.mutable_environment()->mutable_oidc();
  oidc->set_issuer("https://id.example");
  oidc->set_client_id("quorrel");
  oidc->add_scopes("openid");
  oidc->add_scopes("profile");
  oidc->add_scopes("offline_access");
  oidc->set_preferred(true);
  oidc->set_scope_template("repo:{id}");
  // Oidc has no member for this claim; the comparison below shows that sending it changes nothing
  // else.
  oidc->set_identity_claim("sub");
  auto config = environment_config(answer);
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->oidc);
  // Members left out of the expected value are nullopt, which covers the templates never set. The
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*config->oidc, (Oidc{.issuer = "https://id.example",
                                 .client_id = "quorrel",
                                 .scopes = {"openid", "profile", "offline_access"},
                                 .preferred = true,
                                 .scope_template = "repo:{id}"}));
}

// Both conditions are needed: the last two lines each satisfy just one, the right code without the
// word and the word with another code.
TEST(EnvironmentMaintenance, UnavailableWithTheWordInAnyCase) {
  EXPECT_TRUE(is_maintenance(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "Server MAINTENANCE window")));
  EXPECT_FALSE(is_maintenance(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "connection refused")));
  EXPECT_FALSE(is_maintenance(::grpc::Status(::grpc::StatusCode::INTERNAL, "maintenance")));
}

}  // namespace
}  // namespace vorn_transport::types
