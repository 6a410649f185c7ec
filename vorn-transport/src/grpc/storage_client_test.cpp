// The gRPC storage client's sessions and unary calls against the fake
// revision server's gRPC front on loopback.
#include "vorn-transport/src/grpc/storage_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/connection/protocols.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/transport_test_support.h"

namespace vorn_transport::grpc {
namespace {

namespace leaf = vorn_base::error;
namespace rpc = vorn_proto::rpc;
namespace v1 = vorn::storage::v1;
using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::ScriptedGrpcAnswer;
using test_helpers::hash_of;
using test_helpers::partition_of;
using test_helpers::run;
using vorn_base::types::Address;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// A `string_view` doesn't convert to `std::string` implicitly, so the copy the fake server's calls
// are given is made here.
std::string path_of(std::string_view path) { return std::string(path); }

// The token is taken by value, so it lives in the coroutine frame and a later change to the
// fixture's `token_` can't alter an exchange already under way.
boost::asio::awaitable<auth::exchange::AuthTokens> exchanged(std::string token) {
  co_return auth::exchange::AuthTokens{.login_token = "login", .authorization = std::move(token), .user_id = "alice"};
}

// Each test gets its own fake server, a connection to it and one storage client over that
// connection. Member order matters: `storage_` is declared last and so destroyed first, while the
// server it talks to still exists.
class GrpcStorageTest : public ::testing::Test {
 protected:
  GrpcStorageTest() {
    vorn_base::log::set_filter(vorn_base::log::Level::Trace);
    // The lambda is not a coroutine itself; it copies `token_` into `exchanged` when it is called.
    // A test therefore picks a session's token by setting `token_` before the exchange runs, and
    // the exchange's arguments, the endpoint included, have no influence on the answer.
    test_hooks::set_exchange(std::make_shared<const Exchange>(
        [this](auth::AuthEndpoint, std::string, std::string, std::string, std::string,
               Partition) -> boost::asio::awaitable<auth::exchange::AuthTokens> { return exchanged(token_); }));
    auto connection = run(connect("vorn://" + server_.address(), {}, false)).value();
    storage_ = std::make_shared<GRPCStorage>(connection, auth::AuthEndpoint::none(), "alice", credentials_);
  }
  // The installed hook captures `this`. Clearing it in the destructor body, before the members go,
  // keeps a later exchange from reading the `token_` of a destroyed fixture.
  ~GrpcStorageTest() override { test_hooks::set_exchange(nullptr); }

  uint32_t start(std::string name = "checkout") { return run(storage_->session_start(partition_of(0xab), name)); }

  vorn_base::testing::LogCapture logs_;
  FakeRevisionGrpc server_;
  std::string token_ = "authz";
  std::shared_ptr<connection::SuppliedCredentials> credentials_ =
      std::make_shared<connection::SuppliedCredentials>("", "");
  std::shared_ptr<GRPCStorage> storage_;
};

TEST_F(GrpcStorageTest, SessionIdsCountFromOneAndAStoppedSessionIsGone) {
  EXPECT_EQ(start(), 1u);
  EXPECT_EQ(start(), 2u);
  storage_->session_stop(1);
  storage_->session_stop(77);  // unknown: no error
  auto gone = run(storage_->query(1, {}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "gRPC session not found");
  // The session lookup comes before any traffic, so a stopped id fails locally and the server
  // counts no query.
  EXPECT_EQ(server_.count(path_of(rpc::storage::Query::path)), 0u);
  EXPECT_TRUE(storage_->session_context(2));
}

// Each call reads failures by its own table, after exactly one call.
TEST_F(GrpcStorageTest, EachCallMapsStatusesByItsOwnTable) {
  // One session serves all 25 calls below. A failure status must leave it usable, otherwise later
  // rounds would end at the lookup and the server's count would not rise.
  const uint32_t id = start();
  using Call = std::function<std::expected<void, ProtocolError>()>;
  // Drops the value and keeps the error, so that calls with different result types fit the one
  // `Call` signature.
  auto drop = [](auto result) -> std::expected<void, ProtocolError> {
    if (!result) return std::unexpected(std::move(result).error());
    return {};
  };
  // The label is the name that appears in the error text, which need not match the method:
  // compare-and-swap reports as "mutable_cas". The lambdas capture `id` by reference and so must
  // not outlive this test body.
  const struct {
    std::string_view path;
    std::string label;
    Call call;
  } kCalls[] = {
      {rpc::storage::Query::path, "query", [&] { return drop(run(storage_->query(id, {}))); }},
      {rpc::storage::Verify::path, "verify", [&] { return drop(run(storage_->verify(id, Address{}, false))); }},
      {rpc::storage::MutableLoad::path, "mutable_load",
       [&] { return drop(run(storage_->mutable_load(id, hash_of(1), 0))); }},
      {rpc::storage::MutableStore::path, "mutable_store",
       [&] { return drop(run(storage_->mutable_store(id, hash_of(1), hash_of(2), 0))); }},
      {rpc::storage::MutableCompareAndSwap::path, "mutable_cas",
       [&] { return drop(run(storage_->mutable_compare_and_swap(id, hash_of(1), hash_of(2), hash_of(3), 0))); }},
  };
  // Expected text per code; "" marks NotFound, "slow" SlowDown.
  const auto wrapped = [](const std::string& label) { return label + ": code: "; };
  for (const auto& c : kCalls) {
    // Only these two calls turn NOT_FOUND into the typed `NotFound`; the others keep it as wrapped
    // text, for example "query: code: ...".
    const bool not_found = c.label == "verify" || c.label == "mutable_load";
    // `query` has no "unsupported" case: UNIMPLEMENTED gives "query: code: ..." there, but
    // "unsupported: verify" for `verify`.
    const bool unsupported = c.label != "query";
    const struct {
      ::grpc::StatusCode code;
      std::string prefix;  // "" NotFound, "slow" SlowDown, else the text's start
    } kCodes[] = {
        {::grpc::StatusCode::NOT_FOUND, not_found ? "" : wrapped(c.label)},
        {::grpc::StatusCode::UNIMPLEMENTED, unsupported ? "unsupported: " + c.label : wrapped(c.label)},
        {::grpc::StatusCode::UNAVAILABLE, "slow"},
        {::grpc::StatusCode::INTERNAL, wrapped(c.label)},
        {::grpc::StatusCode::RESOURCE_EXHAUSTED, wrapped(c.label)},
    };
    for (const auto& k : kCodes) {
      const std::string path(c.path);
      // Counts add up over the rounds on one path, so each round compares with its own starting
      // value. A rise of exactly one also shows that no status is retried, not even UNAVAILABLE.
      const size_t before = server_.count(path);
      server_.answer_next(path, {ScriptedGrpcAnswer{.status = ::grpc::Status(k.code, "scripted")}});
      auto outcome = c.call();
      ASSERT_FALSE(outcome) << c.label << " " << k.code;
      EXPECT_EQ(server_.count(path), before + 1) << c.label << " " << k.code;
      // The empty marker has to be tested before the prefix branch, because `starts_with("")`
      // holds for every string and would accept any error.
      if (k.prefix.empty()) {
        EXPECT_TRUE(outcome.error().is<leaf::NotFound>()) << c.label << " " << outcome.error().to_string();
      } else if (k.prefix == "slow") {
        EXPECT_TRUE(outcome.error().is<leaf::SlowDown>()) << c.label << " " << outcome.error().to_string();
      } else {
        EXPECT_TRUE(outcome.error().to_string().starts_with(k.prefix))
            << c.label << " " << k.code << ": " << outcome.error().to_string();
      }
    }
  }
}

TEST_F(GrpcStorageTest, AnswersAreReadByteForByte) {
  const uint32_t id = start();
  v1::QueryResponse query;
  // Each value keeps its low 8 bits: 256 is 0x100 and reads as 0, -1 is 0xFFFFFFFF and reads as
  // 255. Five results answer a query for two addresses, so the answer's length is not tied to the
  // request's.
  for (int32_t value : {0, 256, -1, 1, 3}) query.add_results(value);
  server_.answer_next(path_of(rpc::storage::Query::path), {{.messages = {query.SerializeAsString()}}});
  auto codes = run(storage_->query(id, {Address{}, Address{}}));
  ASSERT_TRUE(codes) << codes.error().to_string();
  EXPECT_EQ(*codes, (std::vector<uint8_t>{0, 0, 255, 1, 3}));  // as many as the server sent
  // The message counts the addresses asked for, 2, not the five results received. All captured
  // records are searched, since Trace level may capture others around it.
  bool logged = false;
  for (const auto& record : logs_.records())
    logged = logged || (record.target == kStorageTarget && record.message == "Query 2 fragments");
  EXPECT_TRUE(logged);

  // The expected values fit a cut to the low 8 bits followed by folding everything above 1 into 2:
  // -1 becomes 255 and then 2, while 256 becomes 0. Folding first would turn 256 into 2.
  const struct {
    int32_t healed;
    uint8_t expected;
  } kHealed[] = {{0, 0}, {1, 1}, {256, 0}, {2, 2}, {-1, 2}};
  for (const auto& h : kHealed) {
    v1::VerifyResponse answer;
    answer.set_healed(h.healed);
    answer.set_corrupted(true);
    server_.answer_next(path_of(rpc::storage::Verify::path), {{.messages = {answer.SerializeAsString()}}});
    auto verified = run(storage_->verify(id, Address{}, false));
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->healed, h.expected) << h.healed;
    EXPECT_TRUE(verified->corrupted);
  }
  // heal false: field 1 alone goes out.
  const auto sent = server_.calls().back().requests.at(0);
  // Only the address is copied out of the helper's request, so the `true` passed to it never
  // reaches the expected bytes. A heal field in the sent request would add bytes and break the
  // equality.
  v1::VerifyRequest only_address;
  *only_address.mutable_address() = vorn_proto::storage::verify_request(Address{}, true).address();
  EXPECT_EQ(sent, only_address.SerializeAsString());

  // A value shorter than 32 bytes, empty included, loads as the zero hash and not as an error; a
  // longer one, here 40 bytes, is cut to 32.
  const struct {
    size_t length;
    Hash expected;
  } kValues[] = {{0, Hash{}}, {31, Hash{}}, {40, hash_of(7)}};
  for (const auto& v : kValues) {
    v1::MutableLoadResponse answer;
    answer.set_value(std::string(v.length, '\x07'));
    server_.answer_next(path_of(rpc::storage::MutableLoad::path), {{.messages = {answer.SerializeAsString()}}});
    auto loaded = run(storage_->mutable_load(id, hash_of(1), 0));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, v.expected) << v.length;
  }
  // key_type 0 is left out of the store request; an all-zero expected value is still sent.
  server_.answer_next(path_of(rpc::storage::MutableCompareAndSwap::path), {{.messages = {std::string()}}});
  // An empty message is a valid protobuf answer with no value set, so the call succeeds and
  // returns the zero hash. Success alone does not tell whether the swap took place.
  auto swapped = run(storage_->mutable_compare_and_swap(id, hash_of(1), Hash{}, hash_of(3), 0));
  ASSERT_TRUE(swapped) << swapped.error().to_string();
  EXPECT_EQ(*swapped, Hash{});
  v1::MutableCompareAndSwapRequest cas;
  ASSERT_TRUE(cas.ParseFromString(server_.calls().back().requests.at(0)));
  EXPECT_EQ(cas.expected(), std::string(32, '\0'));
  EXPECT_EQ(cas.value(), std::string(32, '\x03'));
}

TEST_F(GrpcStorageTest, MetadataFollowsTheSessionAndTheCurrentToken) {
  // This one scripted answer serves all the store calls of the test, the three cases and the
  // refresh at the end, unlike `answer_next`, which the other tests queue before each call.
  server_.answer(path_of(rpc::storage::MutableStore::path), {.messages = {std::string()}});
  const struct {
    std::string name;
    std::string token;
    bool correlation;
  } kCases[] = {
      {"checkout", "authz", true},
      {"line\nbreak", "authz", false},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    // Must come before `session_start`, so that the exchange for this case's partition picks up
    // the new token.
    token_ = c.token;
    // A fresh partition per case, so each gets its own authorization.
    const uint32_t id = run(storage_->session_start(partition_of(static_cast<uint8_t>(c.name.size())), c.name));
    auto stored = run(storage_->mutable_store(id, hash_of(1), hash_of(2), 0));
    ASSERT_TRUE(stored) << stored.error().to_string();
    const auto call = server_.calls().back();
    // The partition byte is the name's length: 8, 10 and 0 for the three cases. A new case needs a
    // name of another length, or it would share a partition, and with it the authorization, with
    // an earlier one.
    const std::string partition(16, static_cast<char>(c.name.size()));
    for (const char* key : {"vorn-partition-bin", "wyv-repository-id-bin"}) {
      ASSERT_EQ(call.metadata.count(key), 1u) << key;
      EXPECT_EQ(call.metadata.find(key)->second, partition);
    }
    EXPECT_EQ(call.metadata.count("x-tolv-correlation-id"), c.correlation ? 1u : 0u) << c.name;
    // An ASSERT, because the lookup below dereferences the result of `find` and must not run when
    // the entry is missing.
    ASSERT_EQ(call.metadata.count("authorization"), c.token.empty() ? 0u : 1u) << c.name;
    if (!c.token.empty()) {
      EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer " + c.token);
    }
  }

  // A refreshed authorization reaches the session's next call.
  token_ = "first";
  const uint32_t id = run(storage_->session_start(partition_of(0x42), "refresh"));
  // The context is immutable but shares its authorization object, so replacing the tokens there is
  // seen by the session without restarting it. The next call then carries "second" although the
  // session began with "first".
  storage_->session_context(id).value()->auth->replace("login", "second");
  auto stored = run(storage_->mutable_store(id, hash_of(1), hash_of(2), 0));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(server_.calls().back().metadata.find("authorization")->second, "Bearer second");
}

// Tokens of an authentication server go only over TLS or to this machine,
// on unary calls and on streams alike.
TEST_F(GrpcStorageTest, ATokenIsNotSentInPlaintextToAnotherHost) {
  auto near = storage_->connection();
  // The connection is named after another host but reuses the channel to the fake server. A call
  // that was not refused would thus arrive there and be counted, which gives the zero counts below
  // their meaning.
  auto far = std::make_shared<GRPCConnection>(*endpoint_url("vorn://store.test:41337"),
                                              std::weak_ptr<connection::Connection>(), near->channel(), false);
  auto storage = std::make_shared<GRPCStorage>(
      far, auth::AuthEndpoint{.url = "zaf-auth://auth.test", .method = nullptr}, "alice", credentials_);
  // Starting the session succeeds even here; the refusal comes only when a call builds its
  // metadata.
  const uint32_t id = run(storage->session_start(partition_of(1), "far"));
  auto loaded = run(storage->mutable_load(id, hash_of(1), 0));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().to_string().find("refusing to send credentials without TLS to store.test"),
            std::string::npos)
      << loaded.error().to_string();
  // `get` travels over a stream instead of a unary call, so it shows that the same refusal applies
  // before a stream is opened.
  auto got = run(storage->get(id, Address{}));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("refusing to send credentials without TLS to store.test"), std::string::npos)
      << got.error().to_string();
  EXPECT_EQ(server_.count(path_of(rpc::storage::MutableLoad::path)), 0u);
  EXPECT_TRUE(server_.streams().empty());
}

TEST_F(GrpcStorageTest, TheStorageUrlsSchemePicksTheGrpcClient) {
  server_.answer(path_of(rpc::storage::MutableLoad::path), {.messages = {std::string()}});
  connection::GRPCProtocol grpc_protocol;
  auto made = run(grpc_protocol.storage({}, "grpc://" + server_.address(), auth::AuthEndpoint::none(), "alice",
                                        partition_of(1), 1, credentials_));
  ASSERT_TRUE(made) << made.error().to_string();
  // The cast pointer doesn't own the client; `made` has to stay alive while it is used.
  auto* storage = dynamic_cast<GRPCStorage*>(made->get());
  ASSERT_NE(storage, nullptr);
  const uint32_t id = run(storage->session_start(partition_of(1), "probe"));
  // The session was started through the concrete type and is used through the interface. Both
  // refer to the same object, so the id is valid for either.
  auto loaded = run((*made)->mutable_load(id, hash_of(9), 0));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(server_.count(path_of(rpc::storage::MutableLoad::path)), 1u);

  // A "vorn" remote whose server advertises gRPC storage gets the gRPC client.
  connection::VornProtocol vorn_protocol;
  auto advertised = run(vorn_protocol.storage({}, "grpc://" + server_.address(), auth::AuthEndpoint::none(), "alice",
                                              partition_of(1), 0, credentials_));
  ASSERT_TRUE(advertised) << advertised.error().to_string();
  EXPECT_NE(dynamic_cast<GRPCStorage*>(advertised->get()), nullptr);
}

}  // namespace
}  // namespace vorn_transport::grpc
