/*
 * Checks the method table against the descriptors generated from the .proto files, then the
 * byte-buffer conversion in both directions. The table test proves that each entry matches a
 * declared method, and then uses counts to show that no declared method is left out.
 */
#include "vorn-proto/src/rpc.h"

#include <gtest/gtest.h>

#include <set>

#include <google/protobuf/descriptor.h>

namespace vorn_proto::rpc {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;

// The service a path names, and its method, as the .proto files declare them.
const MethodDescriptor* declared(std::string_view path) {
  // For "/vorn.storage.v1.StorageService/Get" the last slash is at index 31, so the service is the
  // 30 characters from index 1 and the method is "Get".
  const auto slash = path.rfind('/');
  const std::string service(path.substr(1, slash - 1));
  const std::string method(path.substr(slash + 1));
  const auto* s = DescriptorPool::generated_pool()->FindServiceByName(service);
  return s == nullptr ? nullptr : s->FindMethodByName(method);
}

TEST(RpcMethods, TableMatchesTheDeclaredServices) {
  std::set<std::string> seen;
  for_each_method([&](auto method) {
    using M = decltype(method);
    SCOPED_TRACE(std::string(M::path));
    const MethodDescriptor* d = declared(M::path);
    // ASSERT leaves only the lambda here, so the remaining methods are still checked.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->input_type(), M::Request::descriptor());
    EXPECT_EQ(d->output_type(), M::Response::descriptor());
    // Both streaming kinds stream answers; only Bidirectional also streams requests.
    EXPECT_EQ(d->server_streaming(), M::kind != CallKind::Unary);
    EXPECT_EQ(d->client_streaming(), M::kind == CallKind::Bidirectional);
    EXPECT_TRUE(seen.insert(std::string(M::path)).second);
  });
  // Every declared method is in the table.
  size_t declared_count = 0;
  for (const char* service : {"vorn.storage.v1.StorageService", "vorn.environment.v1.EnvironmentService",
                              "vorn.revision.v1.RevisionService", "vorn.repository.v1.RepositoryService",
                              "wyv.lock.LockService", "wyv.rpc.AdminService", "tolv_wyv.WyvAuthApi"}) {
    const auto* s = DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(s, nullptr) << service;
    declared_count += size_t(s->method_count());
  }
  // The paths in seen are distinct and resolved, so equal totals mean full coverage.
  EXPECT_EQ(seen.size(), declared_count);
  // 11 storage, 1 environment, 8 revision, 6 repository, 5 lock, 1 admin and 4 auth methods;
  // update it when a method is added.
  EXPECT_EQ(seen.size(), 36u);
}

TEST(RpcBuffer, RoundTripsThroughTheStrictDecoder) {
  vorn::storage::v1::GetResponse answer;
  answer.set_payload(std::string(1000, 'p'));
  // Creates the submessage without setting anything in it, so the round trip must preserve
  // presence and not just values.
  answer.mutable_fragment();
  auto back = from_buffer<vorn::storage::v1::GetResponse>(to_buffer(answer));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->payload(), answer.payload());
  EXPECT_TRUE(back->has_fragment());
}

TEST(RpcBuffer, MalformedAnswerBecomesInternalWithTheNames) {
  // 0a 02 opens field 1 with two bytes; inside, 08 01 is field 1 as a varint, where the hash needs
  // a length-delimited value.
  const std::string bytes("\x0a\x02\x08\x01", 4);
  grpc::Slice slice(bytes.data(), bytes.size());
  auto answer = from_buffer<vorn::storage::v1::GetResponse>(grpc::ByteBuffer(&slice, 1));
  ASSERT_FALSE(answer);
  const auto error = protocol_error(answer.error());
  EXPECT_TRUE(error.is_internal());
  EXPECT_EQ(error.to_string(),
            "decoding Address.hash in GetResponse.address: wire type 0 (varint) where 2 (length-delimited) belongs");
}

}  // namespace
}  // namespace vorn_proto::rpc
