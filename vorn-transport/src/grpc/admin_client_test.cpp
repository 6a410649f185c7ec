// The administration client against the fake revision server: the request
// it sends, the partition it names, and how each status ends the call.
#include "vorn-transport/src/grpc/admin_client.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/expected.h"
#include "vorn-base/src/runtime.h"
#include "vorn-proto/gen/wyv/model/model.pb.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/connection/url.h"
#include "vorn-transport/src/transport_test_support.h"

namespace vorn_transport::grpc {
namespace {

namespace leaf = vorn_base::error;
using quorrel_fakes::FakeRevisionGrpc;
using test_helpers::run;
using vorn_base::types::Address;
using vorn_base::types::Partition;

constexpr std::string_view kObliterateMethod = "/wyv.rpc.AdminService/Obliterate";

// Runs the whole client path, from parsing the URL to the obliterate answer, as one awaitable. A
// failure at any step comes back in the same expected, so the error alone does not tell a failed
// connect from a failed call; the server's call count settles that.
boost::asio::awaitable<std::expected<void, ProtocolError>> obliterate_on(std::string remote, Partition partition,
                                                                         Address address) {
  auto parsed = connection::parse(remote);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  auto making = parsed->protocol->admin({}, parsed->url.text, auth::AuthEndpoint::none(), "", partition,
                                        std::make_shared<connection::SuppliedCredentials>("", ""));
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made).error());
  auto gone = co_await (*made)->obliterate(address);
  co_return gone;
}

TEST(GrpcAdmin, ObliterateSendsTheAddressAndEachStatusEndsAfterItsCalls) {
  Address address;
  address.hash.bytes.fill(0xab);
  address.context.bytes.fill(0xcd);
  Partition partition;
  partition.bytes.fill(0x42);
  // With UNAVAILABLE, with_reconnect sees Disconnected on attempts 0, 1 and 2, reconnects after
  // each, and gives up at attempt 3 before calling, which makes 3 calls. The other outcomes are
  // not Disconnected, so the loop ends after 1.
  const struct {
    const char* what;
    ::grpc::Status status;
    std::optional<size_t> variant;  // none: success
    size_t calls;
  } kCases[] = {
      {"answered", ::grpc::Status::OK, std::nullopt, 1},
      {"not authorized", ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, ""),
       ProtocolError::index_of<leaf::NotAuthorized>, 1},
      {"not found", ::grpc::Status(::grpc::StatusCode::NOT_FOUND, ""), ProtocolError::index_of<leaf::NotFound>, 1},
      {"unavailable", ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "gone"),
       ProtocolError::index_of<leaf::Disconnected>, 3},
  };
  for (const auto& c : kCases) {
    // A new server for each case keeps counts and recorded calls from adding up across cases.
    FakeRevisionGrpc server;
    if (c.status.ok()) {
      server.answer(std::string(kObliterateMethod), {.messages = {std::string()}});
    } else {
      server.answer(std::string(kObliterateMethod), {.status = c.status});
    }
    auto gone = run(obliterate_on("grpc://" + server.address(), partition, address));
    EXPECT_EQ(server.count(std::string(kObliterateMethod)), c.calls) << c.what;
    if (!c.variant) {
      EXPECT_OK(gone) << c.what;
    } else {
      // ASSERT leaves the test here, since reading error() on an expected that holds a value is
      // undefined.
      ASSERT_FALSE(gone) << c.what;
      EXPECT_EQ(gone.error().index(), *c.variant) << c.what << ": " << gone.error().to_string();
    }
    auto calls = server.calls();
    // The request is checked for the failing cases too, as it reaches the server whatever status
    // comes back. The assertion guards calls[0] below.
    ASSERT_FALSE(calls.empty()) << c.what;
    wyv::model::ObliterateRequest sent;
    ASSERT_TRUE(sent.ParseFromString(calls[0].requests.at(0))) << c.what;
    EXPECT_EQ(sent.address().hash(), std::string(32, '\xab')) << c.what;
    EXPECT_EQ(sent.address().context(), std::string(16, '\xcd')) << c.what;
    // The partition is non-zero, so AuthzInterceptor adds this key with the 16 raw bytes; for a
    // zero partition it would add none.
    auto named = calls[0].metadata.find("vorn-partition-bin");
    ASSERT_NE(named, calls[0].metadata.end()) << c.what;
    EXPECT_EQ(named->second, std::string(16, '\x42')) << c.what;
  }
}

}  // namespace
}  // namespace vorn_transport::grpc
