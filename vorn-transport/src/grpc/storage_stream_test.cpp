// The streamed storage verbs against the fake revision server's storage
// streams on loopback: sharing of wire requests, copy routing, answer
// checks, item statuses and broken, refused and removed streams.
#include "vorn-transport/src/grpc/storage_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/eventually.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-proto/src/model.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc/storage_client.h"
#include "vorn-transport/src/transport_test_support.h"

namespace vorn_transport::grpc {
namespace {

namespace leaf = vorn_base::error;
namespace rpc = vorn_proto::rpc;
namespace v1 = vorn::storage::v1;
using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::StorageStreamScript;
using test_helpers::context_of;
using test_helpers::partition_of;
using test_helpers::run;
using test_support::eventually;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// The streams' gRPC method paths. The helpers below filter the fake server's records by them, and
// `script_streams` uses them to say which verb's next streams a script applies to.
const std::string kGet(rpc::storage::Get::path);
const std::string kGetMetadata(rpc::storage::GetMetadata::path);
const std::string kPut(rpc::storage::Put::path);
const std::string kCopy(rpc::storage::Copy::path);

// Starts `body` on the core runtime and returns at once, so that one test can have several calls
// in flight together. Each handle is collected later with `join`.
template <class T>
auto spawn(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().spawn(std::move(body));
}

// Blocks the test's thread until the spawned call is done. The two `value()` calls strip the
// runtime's own layers only; what comes back is the call's own result, which the test still has to
// check.
template <class H>
auto join(H& handle) {
  return vorn_base::runtime::core_runtime().block_on(handle.join()).value().value();
}

// Fills every byte of the hash and of the context with one value each, so `address_of(1, 2)` and
// `address_of(1, 3)` share a hash and differ only in context. The copy tests rely on that to name
// a copy's target.
Address address_of(uint8_t hash, uint8_t context = 0) {
  Address a;
  a.hash.bytes.fill(hash);
  a.context.bytes.fill(context);
  return a;
}

Bytes bytes_of(size_t size, uint8_t value) {
  std::vector<uint8_t> data(size, value);
  return Bytes::copy_from(data);
}

// Flags of 0 and equal sizes let a case be described by its payload length alone.
Fragment plain(uint32_t size) { return Fragment{.flags = 0, .size_payload = size, .size_content = size}; }

// Counts every stream the server has recorded for `path`, ended and refused ones included. A
// replaced stream therefore shows as 2, not 1, which is how the tests tell a new stream from a
// reused one.
size_t streams_of(const FakeRevisionGrpc& server, const std::string& path) {
  size_t n = 0;
  for (const auto& stream : server.streams()) n += stream.path == path ? 1 : 0;
  return n;
}

// Sums the requests over all streams of `path`, so a request that was sent twice counts twice,
// whether on one stream or on two.
size_t requests_of(const FakeRevisionGrpc& server, const std::string& path) {
  size_t n = 0;
  for (const auto& stream : server.streams()) n += stream.path == path ? stream.requests : 0;
  return n;
}

// The token is taken by value because the coroutine's body first runs when it is awaited, after
// the caller's temporary string is gone; the copy lives in the coroutine's frame.
boost::asio::awaitable<auth::exchange::AuthTokens> stream_exchanged(std::string token) {
  co_return auth::exchange::AuthTokens{.login_token = "login", .authorization = std::move(token), .user_id = "alice"};
}

class GrpcStorageStreams : public ::testing::Test {
 protected:
  // The exchange hook has to be in place before the session starts, since the token it hands out,
  // "authz", is the one the session's streams carry.
  GrpcStorageStreams() {
    vorn_base::log::set_filter(vorn_base::log::Level::Trace);
    test_hooks::set_exchange(std::make_shared<const Exchange>(
        [](auth::AuthEndpoint, std::string, std::string, std::string, std::string,
           Partition) -> boost::asio::awaitable<auth::exchange::AuthTokens> { return stream_exchanged("authz"); }));
    auto connection = run(connect("vorn://" + server_.address(), {}, false)).value();
    storage_ = std::make_shared<GRPCStorage>(connection, auth::AuthEndpoint::none(), "alice", credentials_);
    // The partition and the correlation id given here come back as stream metadata in the first
    // test, so changing either means changing the expectations there.
    session_ = run(storage_->session_start(partition_of(0xab), "checkout"));
  }
  // The hook is set outside the fixture and would otherwise outlive it and answer the exchanges of
  // later tests.
  ~GrpcStorageStreams() override { test_hooks::set_exchange(nullptr); }

  // Stores through the real client, which also opens the session's put stream. In tests that call
  // this first, the put stream is therefore entry 0 of `server_.streams()`. A failed assertion
  // returns from this helper only; the test's body goes on.
  void put(Address address, Fragment fragment, Bytes payload) {
    auto stored = run(storage_->put(session_, address, fragment, payload));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  // Compares only the start of each message, because many lines end in an error text or an address
  // that a test does not want to spell out.
  bool logged(std::string_view start) const {
    for (const auto& record : logs_.records()) {
      if (record.message.starts_with(start)) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the storage goes before the server it talks to, and
  // the log capture, declared first, covers the life of both.
  vorn_base::testing::LogCapture logs_;
  FakeRevisionGrpc server_;
  std::shared_ptr<connection::SuppliedCredentials> credentials_ =
      std::make_shared<connection::SuppliedCredentials>("", "");
  std::shared_ptr<GRPCStorage> storage_;
  uint32_t session_ = 0;
};

TEST_F(GrpcStorageStreams, AFragmentPutIsReadBackOnOneStreamPerVerb) {
  put(address_of(1), plain(1000), bytes_of(1000, 7));
  put(address_of(2), plain(10), bytes_of(10, 8));
  auto got = run(storage_->get(session_, address_of(1)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->first, plain(1000));
  EXPECT_EQ(got->second, bytes_of(1000, 7));
  auto priority = run(storage_->get_priority(session_, address_of(1)));
  ASSERT_TRUE(priority) << priority.error().to_string();
  EXPECT_EQ(*priority, *got);
  auto header = run(storage_->get_metadata(session_, address_of(2)));
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_EQ(*header, plain(10));

  // This miss comes before the streams are counted, so the count of one get stream below also
  // shows that a NotFound item neither ends the stream nor has the request sent again.
  auto missing = run(storage_->get(session_, address_of(9)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::NotFound>()) << missing.error().to_string();

  // One stream per verb, each with the session's metadata.
  EXPECT_EQ(streams_of(server_, kPut), 1u);
  EXPECT_EQ(streams_of(server_, kGet), 1u);
  EXPECT_EQ(streams_of(server_, kGetMetadata), 1u);
  for (const auto& stream : server_.streams()) {
    EXPECT_EQ(stream.metadata.find("authorization")->second, "Bearer authz");
    // gRPC carries raw bytes under keys ending in "-bin", so the expected value is the 16 bytes of
    // the partition and not their hex text.
    EXPECT_EQ(stream.metadata.find("vorn-partition-bin")->second, std::string(16, '\xab'));
    EXPECT_EQ(stream.metadata.find("wyv-repository-id-bin")->second, std::string(16, '\xab'));
    EXPECT_EQ(stream.metadata.find("x-tolv-correlation-id")->second, "checkout");
  }
}

// The puts of malformed fragments succeed, so the errors come from the checks on the reading side.
// Get checks the fragment first and then the payload's length against it. The metadata verb has no
// payload to compare, which is why the last case fails get but passes get_metadata.
TEST_F(GrpcStorageStreams, GetAnswersAreCheckedBeforeTheyAreHandedOn) {
  const struct {
    const char* name;
    Fragment fragment;
    size_t payload;
    std::string get_error;  // "" passes
    bool metadata_passes;
  } kCases[] = {
      {"size_payload 0", plain(0), 0, "get: invalid fragment: ", false},
      {"over the threshold", plain(262'145), 262'145, "get: invalid fragment: ", false},
      {"at the threshold", plain(262'144), 262'144, "", true},
      {"payload one byte short", plain(10), 9, "get: Invalid payload", true},
  };
  // Each case stores at an address of its own, 11 to 14, so no case can read what another one
  // stored.
  uint8_t n = 10;
  for (const auto& c : kCases) {
    const Address address = address_of(++n);
    put(address, c.fragment, bytes_of(c.payload, 1));
    auto got = run(storage_->get(session_, address));
    if (c.get_error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().to_string().starts_with(c.get_error)) << c.name << ": " << got.error().to_string();
    }
    auto header = run(storage_->get_metadata(session_, address));
    EXPECT_EQ(header.has_value(), c.metadata_passes) << c.name;
  }
  // Logged by the last case, whose fragment announces 10 bytes while 9 are stored; the line after
  // it belongs to the first case.
  EXPECT_TRUE(logged("Fragment payload is invalid in get response : 9 bytes, expected 10"));
  EXPECT_TRUE(logged("Invalid fragment in get response Fragment { flags: 0, size_payload: 0, size_content: 0 }: "));
}

// Concurrent gets of one address share one wire request and its answer.
TEST_F(GrpcStorageStreams, ConcurrentGetsOfOneAddressSendOneRequest) {
  put(address_of(1), plain(100), bytes_of(100, 3));
  // The script applies to the next get stream to open, so it must be set before the first get. The
  // put above does not use it up, as it runs on the put stream.
  server_.script_streams(kGet, {StorageStreamScript{.hold = true}});
  auto a = spawn(storage_->get(session_, address_of(1)));
  auto b = spawn(storage_->get(session_, address_of(1)));
  auto c = spawn(storage_->get(session_, address_of(1)));
  // All three callers must be registered before the answer is released; one that came later would
  // find no request to join and would send its own. `waiting` counts callers and not wire
  // requests, so 3 waiting against 1 request is the sharing itself.
  ASSERT_TRUE(eventually([&] { return storage_->streams().waiting(session_, Verb::Get) == 3; }));
  ASSERT_TRUE(eventually([&] { return requests_of(server_, kGet) == 1; }));
  server_.release_held();
  for (auto* handle : {&a, &b, &c}) {
    auto got = join(*handle);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->second, bytes_of(100, 3));
  }
  // Counted again after the answers, to show that releasing them did not make the two joined
  // callers send requests of their own.
  EXPECT_EQ(requests_of(server_, kGet), 1u);
}

// The three copies have one source and the targets 2, 3 and 4, so unlike gets of one address they
// cannot share an answer: each needs its own request. They are queued by source, and the wire
// count goes from 1 while held to 3 once released.
TEST_F(GrpcStorageStreams, CopiesOfOneSourceGoOutOneAtATime) {
  put(address_of(1, 1), plain(10), bytes_of(10, 4));
  server_.script_streams(kCopy, {StorageStreamScript{.hold = true}});
  auto a = spawn(storage_->copy(session_, partition_of(0xab), address_of(1, 1), context_of(2)));
  auto b = spawn(storage_->copy(session_, partition_of(0xab), address_of(1, 1), context_of(3)));
  auto c = spawn(storage_->copy(session_, partition_of(0xab), address_of(1, 1), context_of(4)));
  // Copies still queued behind the first count as waiting too, so this reaches 3 while the server
  // has seen a single request.
  ASSERT_TRUE(eventually([&] { return storage_->streams().waiting(session_, Verb::Copy) == 3; }));
  ASSERT_TRUE(eventually([&] { return requests_of(server_, kCopy) == 1; }));
  EXPECT_EQ(requests_of(server_, kCopy), 1u);  // the other two wait for its answer
  server_.release_held();
  for (auto* handle : {&a, &b, &c}) {
    auto copied = join(*handle);
    EXPECT_TRUE(copied) << copied.error().to_string();
  }
  EXPECT_EQ(requests_of(server_, kCopy), 3u);
  // Each answer has to reach the caller of its own target, and each target must be readable under
  // the source's hash with the new context.
  for (uint8_t target : {2, 3, 4}) {
    auto got = run(storage_->get(session_, address_of(1, target)));
    EXPECT_TRUE(got) << int(target) << ": " << got.error().to_string();
  }
}

TEST_F(GrpcStorageStreams, AnInvalidCopyIsRefusedWithoutSendingIt) {
  auto context = storage_->session_context(session_).value();
  v1::CopyRequest request;
  request.set_source_repository_id(std::string(16, '\0'));
  *request.mutable_source_address() = vorn_proto::model::to_wire(address_of(1));
  // One byte short of the 16 a context takes. The source address is set, so the context alone
  // makes the request invalid.
  request.set_target_context(std::string(15, '\x01'));
  // The message is built by hand and given to a `StorageStreams` of its own on the same
  // connection, which reaches the check without going through the storage client's typed
  // arguments.
  StorageStreams streams(storage_->connection());
  auto refused = run(streams.copy(session_, session_metadata(*context).value(), request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "copy: invalid request");
  EXPECT_EQ(requests_of(server_, kCopy), 0u);
  EXPECT_TRUE(logged("Missing source_address or invalid target_context in copy request"));
}

// An item status only fails its own submission: Disconnected ones are sent
// again on the same stream, the others are the answer.
TEST_F(GrpcStorageStreams, ItemStatusesFailOnlyTheirSubmission) {
  put(address_of(1), plain(10), bytes_of(10, 1));
  const struct {
    int32_t code;
    bool resent;
    const char* error;  // nullptr: success after the resend
  } kCases[] = {{20, true, nullptr}, {14, true, nullptr}, {2, true, nullptr}, {5, false, "NotFound"}};
  // Every case starts a new session because a script is taken up when a stream opens; on a session
  // whose get stream is already open, the new script would not be used.
  for (const auto& c : kCases) {
    const uint32_t session = run(storage_->session_start(partition_of(1), "items"));
    // The server's records add up over the cases, so each one is measured against the counts
    // before it.
    const size_t streams_before = streams_of(server_, kGet);
    const size_t requests_before = requests_of(server_, kGet);
    server_.script_streams(kGet, {StorageStreamScript{.item_codes = {c.code}}});
    auto got = run(storage_->get(session, address_of(1)));
    // Whatever the code, a case adds one stream. Codes 20, 14 and 2 add two requests, the failed
    // one and its resend, while 5 adds one because its status is already the answer.
    EXPECT_EQ(streams_of(server_, kGet), streams_before + 1) << c.code;
    EXPECT_EQ(requests_of(server_, kGet), requests_before + (c.resent ? 2 : 1)) << c.code;
    if (!c.error) {
      EXPECT_TRUE(got) << c.code << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is<leaf::NotFound>()) << got.error().to_string();
    }
  }
}

// The three addresses differ on purpose. Gets of one address would share a single request, and the
// server, which breaks the stream after its third request, would never get that far.
TEST_F(GrpcStorageStreams, ABrokenStreamIsReplacedOnceForAllItsWaiters) {
  for (uint8_t i = 1; i <= 3; ++i) put(address_of(i), plain(10), bytes_of(10, i));
  server_.script_streams(kGet, {StorageStreamScript{.break_after = 3}});
  auto a = spawn(storage_->get(session_, address_of(1)));
  auto b = spawn(storage_->get(session_, address_of(2)));
  auto c = spawn(storage_->get(session_, address_of(3)));
  for (auto* handle : {&a, &b, &c}) {
    auto got = join(*handle);
    EXPECT_TRUE(got) << got.error().to_string();
  }
  // The broken stream and one replacement. If each waiter opened its own there would be up to
  // four.
  EXPECT_EQ(streams_of(server_, kGet), 2u);
  size_t lines = 0;
  for (const auto& record : logs_.records()) {
    lines += record.message.starts_with("get stream ended with 3 request(s) outstanding") ? 1 : 0;
  }
  // The end is logged once for the stream with the number of requests it left, not once for each
  // waiter.
  EXPECT_EQ(lines, 1u);
}

TEST_F(GrpcStorageStreams, EightBreaksPerAttemptEndDisconnected) {
  put(address_of(1), plain(10), bytes_of(10, 1));
  // Enough scripts, 24, to cover all 22 streams counted below. If they ran out, the next stream
  // would behave normally, the get would succeed and the limit would not be reached.
  std::vector<StorageStreamScript> breaks(3 * kStreamAttempts, StorageStreamScript{.break_after = 1});
  server_.script_streams(kGet, breaks);
  auto got = run(storage_->get(session_, address_of(1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<leaf::Disconnected>()) << got.error().to_string();
  // 8 submissions per attempt, 3 attempts with a reconnect after each; the
  // second and third attempts spend their first submission finding the
  // previous attempt's last stream closed.
  EXPECT_EQ(streams_of(server_, kGet), 3 * kStreamAttempts - 2);
}

TEST_F(GrpcStorageStreams, ARefusedStreamIsDiscardedAndTheNextOneServes) {
  put(address_of(1), plain(10), bytes_of(10, 1));
  server_.script_streams(kGet, {StorageStreamScript{.refuse = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "x")}});
  // The refused call answers Disconnected; the reconnect wrapper's next attempt opens a new stream.
  auto got = run(storage_->get(session_, address_of(1)));
  ASSERT_TRUE(got) << got.error().to_string();
  // The refused call is recorded as a stream as well, so the two are the refused one and the one
  // that served the get.
  EXPECT_EQ(streams_of(server_, kGet), 2u);
  EXPECT_EQ(server_.streams().at(1).requests, 0u);  // [0] is the put stream
  EXPECT_TRUE(logged("get request failed: "));
}

TEST_F(GrpcStorageStreams, ADuplicateAnswerIsLoggedAndDropped) {
  put(address_of(1), plain(10), bytes_of(10, 1));
  server_.script_streams(kGet, {StorageStreamScript{.duplicate = true}});
  auto got = run(storage_->get(session_, address_of(1)));
  ASSERT_TRUE(got) << got.error().to_string();
  // The first answer completes the get and takes its waiter away; the second then finds nobody
  // registered for the address. It may arrive after the get has returned, hence the wait.
  ASSERT_TRUE(eventually([&] { return logged("get received unexpected result for address "); }));
}

// The put and the get leave two open streams, so the loop below has something to check; with no
// streams recorded it would pass at once.
TEST_F(GrpcStorageStreams, StoppingASessionHalfClosesItsStreams) {
  put(address_of(1), plain(10), bytes_of(10, 1));
  ASSERT_TRUE(run(storage_->get(session_, address_of(1))));
  storage_->session_stop(session_);
  // The server notices the half-close in its own time, after `session_stop` has returned, so the
  // ends are polled for.
  ASSERT_TRUE(eventually([&] {
    for (const auto& stream : server_.streams()) {
      if (!stream.ended) return false;
    }
    return true;
  }));
  auto gone = run(storage_->get(session_, address_of(1)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "gRPC session not found");
}

// A stream's metadata is fixed when its call starts. The put stream opened before the token was
// replaced and keeps "authz"; the get stream opens after it and takes the token the session holds
// by then. The replacement must stay between the two calls.
TEST_F(GrpcStorageStreams, ARefreshedTokenReachesTheNextStream) {
  put(address_of(1), plain(10), bytes_of(10, 1));
  storage_->session_context(session_).value()->auth->replace("login", "refreshed");
  ASSERT_TRUE(run(storage_->get(session_, address_of(1))));
  const auto streams = server_.streams();
  EXPECT_EQ(streams.front().metadata.find("authorization")->second, "Bearer authz");
  EXPECT_EQ(streams.back().metadata.find("authorization")->second, "Bearer refreshed");
}

const std::string kGetResolved(rpc::storage::GetResolved::path);
const std::string kPutResolved(rpc::storage::PutResolved::path);

// The raw bytes of the requests, stream by stream in the order they were sent. Tests that need to
// know whether a field was written at all look here, since a parsed message reads an absent number
// as 0.
std::vector<std::string> messages_of(const FakeRevisionGrpc& server, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& stream : server.streams()) {
    if (stream.path == path) out.insert(out.end(), stream.messages.begin(), stream.messages.end());
  }
  return out;
}

TEST_F(GrpcStorageStreams, AResolvedKeyIsStoredAndReadBackByRequestId) {
  const Hash key = address_of(0x77).hash;
  // Stores the fragment at hash 5, context 6, and ties the key 0x77 to it. The lookup below gives
  // only the key and the context and must get hash 5 back as `resolved`.
  ASSERT_TRUE(run(storage_->put_resolved(session_, key, address_of(5, 6), plain(20), bytes_of(20, 9))));
  auto got = run(storage_->get_resolved(session_, key, context_of(6), 0));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->resolved, address_of(5).hash);
  EXPECT_EQ(got->fragment, plain(20));
  EXPECT_EQ(got->payload, bytes_of(20, 9));

  // Request ids count from 1 across both verbs; a value of 0 leaves field 3 out.
  v1::PutResolvedRequest put;
  ASSERT_TRUE(put.ParseFromString(messages_of(server_, kPutResolved).at(0)));
  EXPECT_EQ(put.request_id(), 1u);
  v1::GetResolvedRequest get;
  const std::string sent = messages_of(server_, kGetResolved).at(0);
  ASSERT_TRUE(get.ParseFromString(sent));
  EXPECT_EQ(get.request_id(), 2u);
  // A protobuf tag is the field number shifted left by 3 plus the wire type, so field 3 as a
  // varint is 3 * 8 + 0 = 0x18. The search covers the whole message, so the key, context and
  // request id used here must not contain that byte.
  EXPECT_EQ(sent.find('\x18'), std::string::npos);  // field 3, varint

  auto missing = run(storage_->get_resolved(session_, address_of(0x78).hash, context_of(6), 7));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::NotFound>()) << missing.error().to_string();
}

TEST_F(GrpcStorageStreams, GetResolvedAnswersAreCheckedInOrder) {
  // Builds the answer's bytes directly, so a case can leave out the fragment or give the hash a
  // wrong length.
  auto answer = [](uint64_t id, size_t resolved, std::optional<Fragment> fragment, size_t payload) {
    v1::GetResolvedResponse out;
    out.set_request_id(id);
    out.set_resolved(std::string(resolved, '\x01'));
    if (fragment) *out.mutable_fragment() = vorn_proto::model::to_wire(*fragment);
    out.set_payload(std::string(payload, '\x02'));
    return out.SerializeAsString();
  };
  // The first case is wrong in two ways, a 31-byte hash and no fragment, and must report the hash;
  // this fixes the order of the checks. Each later case passes the checks before its own.
  const struct {
    const char* name;
    size_t resolved;
    std::optional<Fragment> fragment;
    size_t payload;
    std::string error;  // the text's start
  } kCases[] = {
      {"short hash and no fragment", 31, std::nullopt, 0, "get_resolved: Invalid resolved hash length"},
      {"no fragment", 32, std::nullopt, 0, "get_resolved: Missing fragment"},
      {"size_payload 0", 32, plain(0), 0, "get_resolved: invalid fragment: "},
      {"payload short", 32, plain(10), 9, "get_resolved: Invalid payload"},
  };
  // The answers are written before the requests exist, so their ids have to be predicted. The
  // storage counts from 1 and each case makes one resolved call, giving 1 to 4; another resolved
  // call in this test would shift them and the answers would match no waiter.
  uint64_t id = 0;
  for (const auto& c : kCases) {
    // One stream per case: a fresh session, its request id the storage's next.
    const uint32_t session = run(storage_->session_start(partition_of(2), "resolved"));
    server_.script_streams(kGetResolved,
                           {StorageStreamScript{.raw_answers = {answer(++id, c.resolved, c.fragment, c.payload)}}});
    auto got = run(storage_->get_resolved(session, Hash{}, Context{}, 1));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << c.name << ": " << got.error().to_string();
  }
}

TEST_F(GrpcStorageStreams, AResolvedStreamThatEndsFailsItsWaitersWithoutResending) {
  // The server takes one request and ends the call with OK. With no error status to pass on, the
  // caller gets the "stream closed" text. The single stream counted below shows the contrast with
  // get, where a broken stream is replaced and the request repeated.
  server_.script_streams(kPutResolved, {StorageStreamScript{.break_after = 1, .end_ok = true}});
  auto put = run(storage_->put_resolved(session_, Hash{}, address_of(1), plain(10), bytes_of(10, 1)));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string(), "put_resolved: stream closed before responding");
  EXPECT_EQ(streams_of(server_, kPutResolved), 1u);
}

// The server is gone before the first stream opens, so the channel never
// becomes ready again: no call starts, and each kind of stream fails its
// caller Disconnected with the reason logged.
TEST(GrpcStorageStreamReadiness, AStreamWhoseChannelNeverBecomesReadyFailsDisconnectedWithTheReason) {
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  vorn_base::testing::LogCapture logs;
  // Optional so that the server can be destroyed in the middle of the test, after the connect and
  // before the first stream.
  std::optional<FakeRevisionGrpc> server;
  server.emplace();
  auto connection = run(connect("vorn://" + server->address(), {}, false)).value();
  server.reset();
  // The connect left the channel ready; until it has read the server's
  // goodbye it still is, and a stream opened then would start its call.
  ASSERT_TRUE(eventually([&] { return connection->channel()->GetState(false) != GRPC_CHANNEL_READY; }));
  StorageStreams streams(connection);

  // The copy needs a source address, or it would be refused as invalid before the channel came
  // into play. Its target context is left empty, which is allowed.
  v1::CopyRequest copy;
  *copy.mutable_source_address() = vorn_proto::model::to_wire(address_of(1));
  v1::GetResolvedRequest resolved;
  resolved.set_request_id(streams.next_request_id());
  // Reduces the verbs to one result type: the lambdas for get and get_resolved drop the answer and
  // keep the error, so one loop can check them all.
  struct Case {
    std::string verb;
    std::function<traits::ProtocolResult<void>()> call;
  };
  // The coroutine lambdas reach their captures through the closure object, not the coroutine's
  // frame, so the closures must outlive the calls. This array keeps them until the loop has run
  // each call to its end.
  const Case cases[] = {
      {"get",
       [&]() -> traits::ProtocolResult<void> {
         auto answer = co_await streams.get(1, {}, Verb::Get, address_of(1));
         if (!answer) co_return std::unexpected(std::move(answer).error());
         co_return std::expected<void, ProtocolError>{};
       }},
      {"copy", [&] { return streams.copy(1, {}, copy); }},
      {"get_resolved",
       [&]() -> traits::ProtocolResult<void> {
         auto answer = co_await streams.get_resolved(1, {}, resolved);
         if (!answer) co_return std::unexpected(std::move(answer).error());
         co_return std::expected<void, ProtocolError>{};
       }},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.call());
    ASSERT_FALSE(outcome) << c.verb;
    EXPECT_TRUE(outcome.error().is<leaf::Disconnected>()) << c.verb << ": " << outcome.error().to_string();
    // The text comes from `wait_ready`, which reports a channel in transient failure as "the
    // connection failed", and `not_ready`, which puts "Service was not ready: " before it under
    // the status Unknown. The leading verb keeps the lines of the three cases apart in the shared
    // capture.
    const std::string line =
        c.verb + " request failed: code: 'Unknown error', message: \"Service was not ready: the connection failed\"";
    size_t seen = 0;
    for (const auto& record : logs.records())
      seen +=
          record.target == kStorageTarget && record.level == vorn_base::log::Level::Detail && record.message == line;
    // Exactly one: the reason must be logged at this target and level, and not repeated for the
    // same failed request.
    EXPECT_EQ(seen, 1u) << line;
  }
}

}  // namespace
}  // namespace vorn_transport::grpc
