/*
 * Pins how protocol_error turns a gRPC status into a ProtocolError, by variant and by text. A
 * table pairs statuses with the expected variant index and message, a loop converts each row and
 * compares both, and a separate check looks inside a decoded address. The second test fixes the
 * numeric position of the variants, which the table cannot do because it looks them up through
 * index_of.
 */
#include "vorn-transport/src/status.h"

#include <gtest/gtest.h>

namespace vorn_transport::status {
namespace {

namespace leaf = vorn_base::error;
using vorn_storage::store_access::ProtocolError;

// Hex text of that many 0x01 bytes, as an address prints them: hex01(2) gives "0101".
std::string hex01(size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += "01";
  return out;
}

TEST(ProtocolErrorFromStatus, EachCodeAndTheAddressDetails) {
  // A 32-byte hash followed by a 16-byte context, hence the expected text of hex01(32), a dash and
  // hex01(16).
  const std::string address(48, '\x01');
  // Expected when the details of a FAILED_PRECONDITION are not an address. The rows with 47 and 49
  // bytes sit one byte either side of 48, so a mere minimum or maximum length check would fail
  // them.
  const std::string rejected =
      "remote rejected the request: code: 'The system is not in a state required for the operation's execution', "
      "message: \"x\"";
  // UNAVAILABLE gives Disconnected even when its message is "maintenance"; types::is_maintenance
  // is what looks for that word. UNAUTHENTICATED lands in Internal although a NotAuthenticated
  // variant exists, and its empty message shows that the ", message:" part is then dropped.
  const struct {
    ::grpc::Status status;
    size_t variant;
    std::string expected;
  } kCases[] = {
      {::grpc::Status(::grpc::StatusCode::UNKNOWN, "x"), ProtocolError::index_of<leaf::Disconnected>,
       "Disconnected from server"},
      {::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "maintenance"), ProtocolError::index_of<leaf::Disconnected>,
       "Disconnected from server"},
      {::grpc::Status(::grpc::StatusCode::NOT_FOUND, "gone"), ProtocolError::index_of<leaf::NotFound>, "Not found"},
      {::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, ""), ProtocolError::index_of<leaf::NotAuthorized>,
       "Not authorized to access repository"},
      {::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"), ProtocolError::index_of<leaf::SlowDown>,
       "Store overloaded, slow down"},
      // grpc++'s own refusal of an answer over the receive limit is not the server's "slow down".
      {::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (70 vs. 64)"),
       ProtocolError::index_of<leaf::Oversized>, "Oversized: Received message larger than max (70 vs. 64)"},
      {::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "x", address),
       ProtocolError::index_of<leaf::AddressNotFound>, "Address not found: " + hex01(32) + "-" + hex01(16)},
      {::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "x", std::string(47, '\x01')),
       ProtocolError::internal_index, rejected},
      {::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "x", std::string(49, '\x01')),
       ProtocolError::internal_index, rejected},
      {::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE, "big"), ProtocolError::index_of<leaf::Oversized>,
       "Oversized: big"},
      {::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no such verb"), ProtocolError::index_of<leaf::NotSupported>,
       "Operation not supported: no such verb"},
      {::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), ProtocolError::internal_index,
       "code: 'Deadline expired before operation could complete', message: \"Deadline Exceeded\""},
      {::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, ""), ProtocolError::internal_index,
       "code: 'The request does not have valid authentication credentials'"},
      {::grpc::Status(::grpc::StatusCode::CANCELLED, "gone"), ProtocolError::internal_index,
       "code: 'The operation was cancelled', message: \"gone\""},
  };
  for (const auto& c : kCases) {
    auto error = protocol_error(c.status);
    // EXPECT lets the remaining rows run after a mismatch, and the streamed status code tells
    // which row failed.
    EXPECT_EQ(error.index(), c.variant) << c.status.error_code() << " " << c.status.error_message();
    EXPECT_EQ(error.to_string(), c.expected) << c.status.error_code();
  }

  // The details alone decide: the address is found with an empty message too. The first hash byte
  // and the last context byte are read to show that both ends of the 48 bytes were filled.
  auto missing = protocol_error(::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "", address));
  ASSERT_TRUE(missing.is<leaf::AddressNotFound>());
  EXPECT_EQ(missing.get_if<leaf::AddressNotFound>()->address.hash.bytes[0], 1);
  EXPECT_EQ(missing.get_if<leaf::AddressNotFound>()->address.context.bytes[15], 1);
}

// Literal numbers make a reordered or inserted variant fail here, while the table above would move
// along with it.
TEST(ProtocolErrorOrder, TheElevenVariantsInTheirDeclaredOrder) {
  EXPECT_EQ(ProtocolError::index_of<leaf::Disconnected>, 0u);
  EXPECT_EQ(ProtocolError::index_of<leaf::SlowDown>, 1u);
  EXPECT_EQ(ProtocolError::index_of<leaf::NotAuthorized>, 2u);
  EXPECT_EQ(ProtocolError::index_of<leaf::NotAuthenticated>, 3u);
  EXPECT_EQ(ProtocolError::index_of<leaf::Maintenance>, 4u);
  EXPECT_EQ(ProtocolError::index_of<leaf::NotFound>, 5u);
  EXPECT_EQ(ProtocolError::index_of<leaf::AddressNotFound>, 6u);
  EXPECT_EQ(ProtocolError::index_of<leaf::NoRemote>, 7u);
  EXPECT_EQ(ProtocolError::index_of<leaf::NotSupported>, 8u);
  EXPECT_EQ(ProtocolError::index_of<leaf::Oversized>, 9u);
  EXPECT_EQ(ProtocolError::internal_index, 10u);
}

}  // namespace
}  // namespace vorn_transport::status
