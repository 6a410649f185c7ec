#include "vorn-transport/src/status.h"

#include <gtest/gtest.h>

namespace vorn_transport::status {
namespace {

namespace leaf = vorn_base::error;

TEST(ProtocolErrorFromStatus, EachCodeAndTheAddressDetails) {
  const std::string address(48, '\x01');
  const struct {
    grpc::Status status;
    std::string expected;
  } kCases[] = {
      {grpc::Status(grpc::StatusCode::UNKNOWN, "x"), "Disconnected from server"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"), "Disconnected from server"},
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "x", std::string(47, '\x01')),
       "remote rejected the request"},
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "x", std::string(49, '\x01')),
       "remote rejected the request"},
      {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such verb"), "Operation not supported: no such verb"},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       "status: 4, message: \"Deadline Exceeded\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(protocol_error(c.status).to_string(), c.expected) << c.status.error_code();

  EXPECT_TRUE(protocol_error(grpc::Status(grpc::StatusCode::NOT_FOUND, "")).is<leaf::NotFound>());
  EXPECT_TRUE(protocol_error(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "")).is<leaf::NotAuthorized>());
  EXPECT_TRUE(protocol_error(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "")).is<leaf::SlowDown>());
  EXPECT_TRUE(protocol_error(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "big")).is<leaf::Oversized>());
  auto missing = protocol_error(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "", address));
  ASSERT_TRUE(missing.is<leaf::AddressNotFound>());
  EXPECT_EQ(missing.get_if<leaf::AddressNotFound>()->address.hash.bytes[0], 1);
  EXPECT_EQ(missing.get_if<leaf::AddressNotFound>()->address.context.bytes[15], 1);
}

}  // namespace
}  // namespace vorn_transport::status
