// The lock, repository, revision and administration clients against the fake
// revision server: the requests they send, what they make of the answers (scripted
// ones and the fake's own model), and how each status ends an operation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/time.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/eventually.h"
#include "tests/support/expected.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-proto/gen/vorn/repository/v1/repository.pb.h"
#include "vorn-proto/gen/vorn/revision/v1/revision.pb.h"
#include "vorn-proto/gen/wyv/lock/lock.pb.h"
#include "vorn-transport/src/auth/exchange.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc/admin_client.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/lock_client.h"
#include "vorn-transport/src/grpc/repository_client.h"
#include "vorn-transport/src/grpc/revision_client.h"
#include "vorn-transport/src/transport_test_support.h"

namespace vorn_transport::grpc {
namespace {

using namespace std::chrono_literals;
namespace leaf = vorn_base::error;
namespace vp = vorn_revision::protocol;
using quorrel_fakes::FakeRevisionGrpc;
using test_helpers::context_of;
using test_helpers::hash_of;
using test_helpers::partition_of;
using test_helpers::run;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// Runs `body` while driving the manual clock: each sleep jumps to its deadline.
template <class T>
std::pair<T, size_t> run_counting_jumps(platform::async::ManualClock& clock, boost::asio::awaitable<T> body) {
  // The body runs on the runtime while this thread plays the part of time. Running both on one
  // thread would leave nobody to move the clock once the body sleeps.
  auto handle = vorn_base::runtime::core_runtime().spawn(std::move(body));
  size_t jumps = 0;
  while (!handle.is_finished()) {
    // Waits up to 50 ms of real time for a sleeper, then looks again whether the body has ended. A
    // body that finishes without sleeping therefore can't hang the loop.
    if (!clock.wait_for_sleepers(1, 50ms)) continue;
    auto deadline = clock.next_deadline();
    // The sleeper may have gone between the two calls, and then there is no deadline to jump to.
    if (!deadline) continue;
    ++jumps;
    // Moves to the nearest deadline and no further, so sleeps with different deadlines are woken
    // one jump after another and the count can stand for the number of waits.
    clock.advance(*deadline - clock.now());
  }
  auto joined = vorn_base::runtime::core_runtime().block_on(handle.join());
  // The two value() calls unwrap the outcome of joining, not of the body: an error that the body
  // returned is inside T and reaches the caller.
  return {std::move(joined.value().value()), jumps};
}

std::shared_ptr<connection::SuppliedCredentials> no_credentials() {
  return std::make_shared<connection::SuppliedCredentials>("", "");
}

// Puts `exchange` in the place of the real one while alive.
class ExchangeOverride {
 public:
  // Installs the exchange in a hook outside this object, so it has to be in place before the
  // client under test is made.
  explicit ExchangeOverride(Exchange exchange) {
    test_hooks::set_exchange(std::make_shared<const Exchange>(std::move(exchange)));
  }
  // Clears the hook and doesn't bring back an earlier override, so two of these must not be
  // nested.
  ~ExchangeOverride() { test_hooks::set_exchange(nullptr); }
  // A copy would clear the hook when it was destroyed, while the first object still counted on it.
  ExchangeOverride(const ExchangeOverride&) = delete;
  ExchangeOverride& operator=(const ExchangeOverride&) = delete;
};

// What the real exchange answers these clients on a machine with an empty
// token store, without reading the store: unsigned tokens for a named
// identity of a server without authentication, else none.
boost::asio::awaitable<auth::exchange::AuthTokens> storeless_exchange(auth::AuthEndpoint auth, std::string,
                                                                      std::string identity, std::string identity_token,
                                                                      std::string access_token, Partition) {
  // With no unsigned tokens to give, the result is an empty AuthTokens, so the exchange answers
  // straight away in both cases.
  auth::exchange::AuthTokens tokens =
      auth::exchange::unsigned_identity_tokens(auth, identity, identity_token, access_token)
          .value_or(auth::exchange::AuthTokens{});
  co_return tokens;
}

// What a factory below yields: the client, or the error that kept it from being made.
template <class T>
using Made = std::expected<std::shared_ptr<T>, ProtocolError>;

// The maker functions take their arguments by value because they are coroutines: the frame owns
// the address even if the caller's string is gone when the body runs.
boost::asio::awaitable<Made<vp::Lock>> make_lock(std::string remote, Partition partition) {
  // The {} is an empty weak_ptr, so the client is made without a Connection object behind it.
  auto op = lock(std::move(remote), {}, auth::AuthEndpoint::none(), "", partition, no_credentials());
  auto made = co_await std::move(op);
  co_return made;
}
boost::asio::awaitable<Made<vp::Revision>> make_revision(std::string remote, Partition partition) {
  auto op = revision(std::move(remote), {}, auth::AuthEndpoint::none(), "", partition, no_credentials());
  auto made = co_await std::move(op);
  co_return made;
}
boost::asio::awaitable<Made<vp::Admin>> make_admin(std::string remote, Partition partition) {
  auto op = admin(std::move(remote), {}, auth::AuthEndpoint::none(), "", partition, no_credentials());
  auto made = co_await std::move(op);
  co_return made;
}
// Takes the endpoint as an argument, since the repository client behaves differently behind OpenID
// Connect, and uses a named identity.
boost::asio::awaitable<Made<GRPCRepository>> make_repository(std::string remote, auth::AuthEndpoint endpoint) {
  auto op = repository(std::move(remote), {}, std::move(endpoint), "alice", no_credentials());
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  // Casts to the concrete class because query_by, list, remove and the metadata calls are declared
  // there. A client of another type would come out as null.
  co_return std::dynamic_pointer_cast<GRPCRepository>(*made);
}

// One operation of one client, reduced to whether it succeeded.
using Operation = std::function<boost::asio::awaitable<std::expected<void, ProtocolError>>(std::string remote)>;

// Wraps making a client and calling it once into one function of the address. Dropping the call's
// value lets operations with different results share a table. Client is named explicitly, as it
// can't be deduced from the two callables.
template <class Client, class Make, class Call>
Operation operation(Make make, Call call) {
  // This lambda is a coroutine whose captures live in the closure and not in its frame, so the
  // Operation must outlive the awaitable it returns. The tests hold to this by running it while
  // the table entry exists.
  return [make, call](std::string remote) -> boost::asio::awaitable<std::expected<void, ProtocolError>> {
    auto making = make(std::move(remote));
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made).error());
    // Held in the frame until the call is done, so the client outlives its own operation.
    std::shared_ptr<Client> client = *made;
    auto calling = call(client);
    auto done = co_await std::move(calling);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return std::expected<void, ProtocolError>{};
  };
}

// The name is for failure messages. The path is the full gRPC method path, used both to script the
// server's answer and to count the calls.
struct Target {
  const char* what;
  std::string path;
  Operation op;
};

// Samples operations of all four clients, so that the tests on status handling cover each client
// and not just the loop they share.
std::vector<Target> targets() {
  auto lock_of = [](std::string remote) { return make_lock(std::move(remote), partition_of(1)); };
  auto revision_of = [](std::string remote) { return make_revision(std::move(remote), partition_of(1)); };
  auto admin_of = [](std::string remote) { return make_admin(std::move(remote), partition_of(1)); };
  auto repository_of = [](std::string remote) {
    return make_repository(std::move(remote), auth::AuthEndpoint::none());
  };
  std::vector<Target> out;
  // Without an owner the client calls Lock; with one it would call AdminLock and the scripted path
  // would never be hit.
  out.push_back({"lock.lock", "/wyv.lock.LockService/Lock",
                 operation<vp::Lock>(lock_of, [](auto c) { return c->lock({vp::LockResource{}}, std::nullopt); })});
  out.push_back({"lock.unlock", "/wyv.lock.LockService/Unlock",
                 operation<vp::Lock>(lock_of, [](auto c) { return c->unlock({}); })});
  out.push_back({"admin.obliterate", "/wyv.rpc.AdminService/Obliterate",
                 operation<vp::Admin>(admin_of, [](auto c) { return c->obliterate(vorn_base::types::Address{}); })});
  out.push_back({"repository.query", "/vorn.repository.v1.RepositoryService/RepositoryGet",
                 operation<GRPCRepository>(repository_of, [](auto c) { return c->query(partition_of(2)); })});
  out.push_back({"repository.list", "/vorn.repository.v1.RepositoryService/RepositoryList",
                 operation<GRPCRepository>(repository_of, [](auto c) { return c->list(); })});
  out.push_back({"repository.metadata_set", "/vorn.repository.v1.RepositoryService/RepositoryMetadataSet",
                 operation<GRPCRepository>(
                     repository_of, [](auto c) { return c->metadata_set(partition_of(2), hash_of(0), hash_of(1)); })});
  out.push_back({"revision.branch_create", "/vorn.revision.v1.RevisionService/BranchCreate",
                 operation<vp::Revision>(revision_of,
                                         [](auto c) { return c->branch_create(context_of(3), "main", "", "", {}); })});
  // BranchList is a server stream, so this entry checks that a status ending a stream is treated
  // like one ending a unary call.
  out.push_back({"revision.branch_list", "/vorn.revision.v1.RevisionService/BranchList",
                 operation<vp::Revision>(revision_of, [](auto c) { return c->branch_list(); })});
  out.push_back({"revision.revision_list", "/vorn.revision.v1.RevisionService/RevisionList",
                 operation<vp::Revision>(revision_of, [](auto c) {
                   return c->revision_list(vp::RevisionNumberStart{context_of(3), 0});
                 })});
  return out;
}

// Runs each operation against both statuses. UNAVAILABLE is met with three calls in all before the
// operation ends as Disconnected. PERMISSION_DENIED ends it after one, since asking again wouldn't
// change the answer.
TEST(GrpcServiceClients, UnavailableReconnectsThriceAndPermissionDeniedEndsAtOnce) {
  const struct {
    ::grpc::Status status;
    // The position of the expected error among the alternatives of ProtocolError, so one table can
    // hold different error types.
    size_t variant;
    size_t calls;
  } kCases[] = {
      {::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "gone"), ProtocolError::index_of<leaf::Disconnected>, 3},
      {::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "no"), ProtocolError::index_of<leaf::NotAuthorized>, 1},
  };
  for (const auto& target : targets()) {
    for (const auto& c : kCases) {
      // A new server for each pair, so the call count starts at zero.
      FakeRevisionGrpc server;
      // answer() scripts the path for all calls that follow, so each retry meets the same status.
      server.answer(target.path, {.status = c.status});
      auto done = run(target.op("grpc://" + server.address()));
      ASSERT_FALSE(done) << target.what;
      EXPECT_EQ(done.error().index(), c.variant) << target.what << ": " << done.error().to_string();
      EXPECT_EQ(server.count(target.path), c.calls) << target.what;
    }
  }
}

// A busy server is asked once and then again after each of 60 waits, 61 calls in all, before the
// operation gives up with SlowDown. The manual clock turns those waits into jumps.
TEST(GrpcServiceClients, ResourceExhaustedIsSlowDownAfterSixtyOneCalls) {
  // The authorization's refresher wakes whenever the clock passes its 60 s.
  // With the real exchange it then reads the token store, whose lock file the
  // other test programs of this account share; a pause for that lock begun
  // after the last jump sleeps on this clock for good, holding the store's
  // cache, and every later exchange of the program waits behind it.
  ExchangeOverride exchange(storeless_exchange);
  // The order of these objects matters: the clock is declared before its override and so outlives
  // it, and the exchange set above stays in place until both are gone.
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  for (const auto& target : targets()) {
    FakeRevisionGrpc server;
    server.answer(target.path, {.status = ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "busy")});
    // One clock serves all targets, so time runs on from one to the next; the jumps are counted
    // afresh in each call.
    auto [done, waits] = run_counting_jumps(clock, target.op("grpc://" + server.address()));
    ASSERT_FALSE(done) << target.what;
    EXPECT_TRUE(done.error().is<leaf::SlowDown>()) << target.what << ": " << done.error().to_string();
    EXPECT_EQ(server.count(target.path), 61u) << target.what;
    // The authorization's refresher sleeps on the same clock: more jumps than the 60 waits.
    EXPECT_GE(waits, 60u) << target.what;
  }
}

// --- lock ------------------------------------------------------------------------------------

class GrpcLockClient : public ::testing::Test {
 protected:
  // value() throws if the client can't be made, which ends the test there. Partition 7 is the one
  // the header checks below expect.
  std::shared_ptr<vp::Lock> client(Partition partition = partition_of(7)) {
    return run(make_lock("grpc://" + server_.address(), partition)).value();
  }
  FakeRevisionGrpc server_;
};

// The choice depends on whether an owner is given, not on its text: nullopt goes to Lock, while
// "ops" and the empty string both go to AdminLock.
TEST_F(GrpcLockClient, AnOwnerChoosesAdminLockAndAnEmptyOneSendsNoOwnerField) {
  vp::LockResource resource{.branch = context_of(1), .hash = hash_of(2), .description = "scene.blend"};
  auto locks = client();
  ASSERT_OK(run(locks->lock({resource}, std::nullopt)));
  resource.description = "b";
  ASSERT_OK(run(locks->lock({resource}, std::string("ops"))));
  resource.description = "c";
  ASSERT_OK(run(locks->lock({resource}, std::string())));

  auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/wyv.lock.LockService/Lock");
  EXPECT_EQ(calls[1].path, "/wyv.lock.LockService/AdminLock");
  EXPECT_EQ(calls[2].path, "/wyv.lock.LockService/AdminLock");
  wyv::lock::LockRequest plain;
  ASSERT_TRUE(plain.ParseFromString(calls[0].requests.at(0)));
  ASSERT_EQ(plain.resources_size(), 1);
  // context_of and hash_of fill their whole value with the one byte, so a branch is 16 bytes of 1
  // and a hash 32 bytes of 2. A cut or swapped field would show at once.
  EXPECT_EQ(plain.resources(0).branch(), std::string(16, '\x01'));
  EXPECT_EQ(plain.resources(0).hash(), std::string(32, '\x02'));
  EXPECT_EQ(plain.resources(0).description(), "scene.blend");
  wyv::lock::AdminLockRequest admin;
  ASSERT_TRUE(admin.ParseFromString(calls[1].requests.at(0)));
  EXPECT_EQ(admin.admin_text(), "ops");
  // Field 2 (tag 0x12) is not on the wire for an empty owner.
  const std::string& empty_owner = calls[2].requests.at(0);
  ASSERT_TRUE(admin.ParseFromString(empty_owner));
  // The parsed text is empty whether the field was sent empty or not at all, so the next check
  // alone proves little. Comparing encoded sizes, and then the bytes of a request holding just the
  // resources, shows that the field wasn't sent.
  EXPECT_EQ(admin.SerializeAsString().size(), empty_owner.size());
  EXPECT_EQ(admin.admin_text(), "");
  wyv::lock::AdminLockRequest bare;
  *bare.mutable_resources() = admin.resources();
  EXPECT_EQ(bare.SerializeAsString(), empty_owner);
  for (const auto& call : calls) {
    // The partition goes out once per call as 16 raw bytes, for the admin calls as well as the
    // plain one.
    ASSERT_EQ(call.metadata.count("vorn-partition-bin"), 1u);
    EXPECT_EQ(call.metadata.find("vorn-partition-bin")->second, std::string(16, '\x07'));
  }
}

// Uses the fake's own model instead of scripted answers, so what one call changes is seen by the
// next: two locks are taken, one is released and one must be left.
TEST_F(GrpcLockClient, LocksAreHeldQueriedAndReleasedOnTheServer) {
  auto locks = client();
  vp::LockResource a{.branch = context_of(1), .hash = hash_of(2), .description = "a"};
  vp::LockResource b{.branch = context_of(9), .hash = hash_of(3), .description = "b"};
  auto taken = run(locks->lock({a, b}, std::string("ops")));
  ASSERT_OK(taken);
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].resource, a);
  EXPECT_EQ((*taken)[0].owner, "ops");
  // The time is set by the server and can't be known here, so the check is just that it arrived.
  EXPECT_GT((*taken)[0].locked_at_ms, 0u);

  auto status = run(locks->status({b}));
  ASSERT_OK(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].resource, b);
  // The filter on branch 1 leaves out b, which is on branch 9.
  auto on_branch = run(locks->query(context_of(1), std::nullopt, std::nullopt));
  ASSERT_OK(on_branch);
  ASSERT_EQ(on_branch->size(), 1u);
  EXPECT_EQ((*on_branch)[0].resource, a);

  auto released = run(locks->unlock({a}));
  ASSERT_OK(released);
  EXPECT_EQ(*released, std::vector<vp::LockResource>{a});
  // With no filter at all the query returns every lock of the partition, which shows that the
  // release took a and nothing else.
  auto left = run(locks->query(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].resource, b);
}

// Covers decoding of fields with the wrong length: too short gives the zero value and too long is
// cut. Neither makes the whole answer fail.
TEST_F(GrpcLockClient, ShortFieldsGiveZerosAndTheLockTimeIsInMilliseconds) {
  wyv::lock::UnlockResponse unlocked;
  auto* r = unlocked.add_resources();
  // 8 bytes where 16 are needed, and below 31 where 32 are needed. One byte short is enough for a
  // hash to read as zero.
  r->set_branch(std::string(8, '\x05'));
  r->set_hash(std::string(31, '\x06'));
  r->set_description("kept");
  auto* longer = unlocked.add_resources();
  // 20 bytes: the first 16 make the branch and the last 4 are dropped, so context_of(5) is
  // expected.
  longer->set_branch(std::string(16, '\x05') + std::string(4, '\x09'));
  server_.answer("/wyv.lock.LockService/Unlock", {.messages = {unlocked.SerializeAsString()}});
  wyv::lock::StatusResponse status;
  auto* timed = status.add_locks();
  // 1 s and 500,000,000 ns make 1000 + 500 = 1500 ms. The second lock has no time and must read as
  // 0.
  timed->mutable_locked_at()->set_seconds(1);
  timed->mutable_locked_at()->set_nanos(500'000'000);
  status.add_locks();  // no time
  server_.answer("/wyv.lock.LockService/Status", {.messages = {status.SerializeAsString()}});

  auto locks = client();
  auto released = run(locks->unlock({}));
  ASSERT_OK(released);
  ASSERT_EQ(released->size(), 2u);
  EXPECT_TRUE((*released)[0].branch.is_zero());
  EXPECT_TRUE((*released)[0].hash.is_zero());
  // The description survives although both ids beside it were unusable.
  EXPECT_EQ((*released)[0].description, "kept");
  EXPECT_EQ((*released)[1].branch, context_of(5));
  auto held = run(locks->status({}));
  ASSERT_OK(held);
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].locked_at_ms, 1'500u);
  EXPECT_EQ((*held)[1].locked_at_ms, 0u);
  // An empty resource list goes out without field 1.
  EXPECT_EQ(server_.calls().back().requests.at(0), "");
}

// A query answer of exactly `size` encoded bytes: one lock whose owner text
// fills it (the two length prefixes take 4 bytes each at this size).
std::string query_answer_of_size(size_t size) {
  // Tries the eight text lengths from size - 8 down to size - 15. With one-byte tags the framing
  // is two tags and two 4-byte lengths, 10 bytes, so the third try fits. The subtraction is
  // unsigned, so size must be at least 16.
  for (size_t text = size - 8; text + 16 > size; --text) {
    wyv::lock::QueryResponse answer;
    answer.add_result()->set_owner(std::string(text, 'o'));
    std::string bytes = answer.SerializeAsString();
    if (bytes.size() == size) return bytes;
  }
  // Reached if no length fits exactly. Callers must check for empty, or they would test the limit
  // with an empty answer.
  return {};
}

// Probes the limit at its edge: an answer of exactly 32 MiB is read and one byte more ends as
// Oversized. A second service then shows that the higher limit belongs to the lock client.
TEST_F(GrpcLockClient, AnswersUpTo32MiBAreReadAndOtherServicesKeep4MiB) {
  const std::string fits = query_answer_of_size(32u << 20);
  const std::string over = query_answer_of_size((32u << 20) + 1);
  ASSERT_FALSE(fits.empty());
  ASSERT_FALSE(over.empty());
  // answer_next queues answers, one per call in this order, so the first query gets the one that
  // fits and the second the one that is too long.
  server_.answer_next("/wyv.lock.LockService/Query", {{.messages = {fits}}, {.messages = {over}}});
  auto locks = client();
  auto read = run(locks->query(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_OK(read);
  EXPECT_EQ(read->size(), 1u);
  auto refused = run(locks->query(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::Oversized>()) << refused.error().to_string();
  EXPECT_EQ(server_.count("/wyv.lock.LockService/Query"), 2u) << "an oversized answer is not asked again";

  vorn::revision::v1::BranchMetadataGetResponse big;
  // 5 MiB lies between the two limits: the lock client would read it, so a refusal here shows that
  // this client kept the smaller one.
  big.set_metadata(std::string(5u << 20, 'm'));
  server_.answer("/vorn.revision.v1.RevisionService/BranchMetadataGet", {.messages = {big.SerializeAsString()}});
  auto revisions = run(make_revision("grpc://" + server_.address(), partition_of(7))).value();
  auto metadata = run(revisions->branch_metadata_get(context_of(1)));
  ASSERT_FALSE(metadata);
  EXPECT_TRUE(metadata.error().is<leaf::Oversized>()) << metadata.error().to_string();
}

// --- repository ------------------------------------------------------------------------------

TEST(GrpcRepositoryClient, RepositoriesAreRegisteredFoundListedAndTheirMetadataSet) {
  FakeRevisionGrpc server;
  auto repos = run(make_repository("grpc://" + server.address(), auth::AuthEndpoint::none())).value();

  // With neither an id nor a name the client fails before it sends anything, which the empty call
  // list confirms.
  auto unasked = run(repos->query_by(std::nullopt, std::nullopt));
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().to_string(), "query: No query parameters specified");
  EXPECT_TRUE(server.calls().empty()) << "nothing is sent";

  vp::RepositoryCreate request{.id = partition_of(4),
                               .name = "scenes",
                               .description = "",
                               .default_branch = context_of(5),
                               .default_branch_name = "main",
                               .creator = ""};
  auto created = run(repos->create_repository(request));
  ASSERT_OK(created);
  EXPECT_EQ(created->id, partition_of(4));
  EXPECT_EQ(created->name, "scenes");
  vorn::repository::v1::RepositoryCreateRequest sent;
  ASSERT_TRUE(sent.ParseFromString(server.calls().back().requests.at(0)));
  // Tested through has_creator, because the text alone would be empty either way.
  EXPECT_TRUE(sent.has_creator()) << "an empty creator is still sent";
  // Registering goes out on the shared client, so no partition header is attached.
  EXPECT_EQ(server.calls().back().metadata.count("vorn-partition-bin"), 0u);

  auto by_name = run(repos->query_by(std::nullopt, std::string("scenes")));
  ASSERT_OK(by_name);
  EXPECT_EQ(by_name->id, partition_of(4));
  auto missing = run(repos->query(partition_of(8)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::NotFound>());

  // The same request is used again with a new id and name, this time through the interface's
  // create, which reports success without returning the repository.
  request.id = partition_of(6);
  request.name = "props";
  ASSERT_OK(run(repos->create(request)));
  auto listed = run(repos->list());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The fake lists repositories in the order they were registered.
  EXPECT_EQ((*listed)[0].name, "scenes");
  EXPECT_EQ((*listed)[1].name, "props");

  // Nothing has been set yet, so the zero hash is the right previous value and the change goes
  // through.
  auto set = run(repos->metadata_set(partition_of(4), Hash{}, hash_of(9)));
  ASSERT_OK(set);
  EXPECT_TRUE(set->updated);
  EXPECT_EQ(set->metadata, hash_of(9));
  // The same previous value is now out of date, since hash 9 is held. The call still succeeds,
  // with updated false and the held hash 9, so a caller can try again from there.
  auto stale = run(repos->metadata_set(partition_of(4), Hash{}, hash_of(10)));
  ASSERT_OK(stale);
  EXPECT_FALSE(stale->updated);
  EXPECT_EQ(stale->metadata, hash_of(9));
  auto got = run(repos->metadata_get(partition_of(4)));
  ASSERT_OK(got);
  EXPECT_EQ(*got, hash_of(9));
  ASSERT_OK(run(repos->remove(partition_of(6))));
  // Two were registered and one removed. Looking into the model shows that the removal reached the
  // server.
  EXPECT_EQ(server.model().repositories.size(), 1u);
}

// Runs the same two calls behind an "oidc+" endpoint and a plain one. Only metadata_get on the
// first may carry a partition and a token for it; the lookup by id stays on the shared client in
// both rounds.
TEST(GrpcRepositoryClient, BehindOpenIdConnectOneRepositorysCallsAreAuthorizedForItAlone) {
  // Puts the start of the partition's text into the token, so the header shows which partition the
  // exchange was asked for: partition 4 gives "authz-04".
  ExchangeOverride exchange([](auth::AuthEndpoint, std::string, std::string identity, std::string, std::string,
                               Partition partition) -> boost::asio::awaitable<auth::exchange::AuthTokens> {
    co_return auth::exchange::AuthTokens{
        .login_token = "login", .authorization = "authz-" + partition.to_string().substr(0, 2), .user_id = identity};
  });
  for (const std::string endpoint : {"oidc+https://issuer.test", "https://auth.test"}) {
    FakeRevisionGrpc server;
    auth::AuthEndpoint auth = auth::AuthEndpoint::none();
    auth.url = endpoint;
    auto repos = run(make_repository("grpc://" + server.address(), auth)).value();
    (void)run(repos->metadata_get(partition_of(4)));
    (void)run(repos->query(partition_of(4)));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    const bool oidc = endpoint.starts_with("oidc+");
    EXPECT_EQ(calls[0].metadata.count("vorn-partition-bin"), oidc ? 1u : 0u) << endpoint;
    if (oidc) {
      EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer authz-04");
    }
    // Even a query that names one repository by id is left unscoped.
    EXPECT_EQ(calls[1].metadata.count("vorn-partition-bin"), 0u) << "a lookup uses the shared client";
  }
}

// --- revision --------------------------------------------------------------------------------

class GrpcRevisionClient : public ::testing::Test {
 protected:
  // The filter has to let Detail lines through, or the capture would stay empty and the checks on
  // log lines would fail.
  GrpcRevisionClient() { vorn_base::log::set_filter(Level::Trace); }
  std::shared_ptr<vp::Revision> client(Partition partition = partition_of(7)) {
    return run(make_revision("grpc://" + server_.address(), partition)).value();
  }
  // The client's debug lines (level 2) that start with `start`.
  size_t lines(std::string_view start) const {
    size_t n = 0;
    // Adds the condition as 0 or 1. Level and target are compared too, so a line of another module
    // with the same beginning isn't counted.
    for (const auto& record : logs_.records())
      n += record.level == Level::Detail && record.target == kRevisionTarget && record.message.starts_with(start);
    return n;
  }
  vorn_base::testing::LogCapture logs_;
  FakeRevisionGrpc server_;
};

// One story in steps that build on each other: branch, push, page through history, set metadata,
// list, delete. The later counts depend on the branches and revisions made earlier, so a new step
// can shift them.
TEST_F(GrpcRevisionClient, BranchesArePushedListedAndTheirHistoryReadInPages) {
  auto revisions = client();
  const vorn_base::types::BranchPoint from{context_of(1), hash_of(1)};
  auto created = run(revisions->branch_create(context_of(2), "main", "", "", {from}));
  ASSERT_OK(created);
  // The new branch has no revision of its own, so its latest is the hash of the point it was
  // branched from.
  EXPECT_EQ(*created, hash_of(1));
  vorn::revision::v1::BranchCreateRequest sent;
  ASSERT_TRUE(sent.ParseFromString(server_.calls().back().requests.at(0)));
  EXPECT_TRUE(sent.has_creator()) << "an empty creator is still sent";
  EXPECT_EQ(lines("Creating remote branch main (" + context_of(2).to_string() + ") with stack [BranchPoint {"), 1u);

  // Pushes hashes 10, 11 and 12, which become revisions 1, 2 and 3; hence n - 9.
  for (uint8_t n = 10; n < 13; ++n) {
    auto pushed = run(revisions->branch_push(context_of(2), hash_of(n), false, false));
    ASSERT_OK(pushed);
    EXPECT_EQ(pushed->revision_number, n - 9);
  }
  auto head = run(revisions->branch_query(std::nullopt, std::string("main")));
  ASSERT_OK(head);
  EXPECT_EQ(head->id, context_of(2));
  EXPECT_EQ(head->latest, hash_of(12));

  // With pages of 2 the three revisions need two pages, which makes the backward signature matter.
  server_.change_model([](quorrel_fakes::FakeServiceModel& m) { m.page_size = 2; });
  // Starting at number 0 begins with the newest revision: the page holds 3 and 2, and its backward
  // signature is hash 10, revision 1. Nothing is newer, so the forward one is zero.
  auto page = run(revisions->revision_list(vp::RevisionNumberStart{context_of(2), 0}));
  ASSERT_OK(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].number, 3);
  EXPECT_EQ(page->items[1].signature, hash_of(11));
  EXPECT_EQ(page->signature_backward, hash_of(10));
  EXPECT_TRUE(page->signature_forward.is_zero()) << "an absent field is the zero hash";
  // items_from gives the rest of the page from the named revision on: hash 11 is the second item
  // and leaves one, hash 12 is the first and leaves both, and an unknown hash leaves none.
  EXPECT_EQ(page->items_from(hash_of(11)).size(), 1u);
  EXPECT_EQ(page->items_from(hash_of(12)).size(), 2u);
  EXPECT_TRUE(page->items_from(hash_of(99)).empty());
  EXPECT_EQ(lines("Revision list strategy: fake-walk"), 1u);
  // Number 0 is not on the wire.
  vorn::revision::v1::RevisionListRequest asked;
  ASSERT_TRUE(asked.ParseFromString(server_.calls().back().requests.at(0)));
  // 0x0a is field 1 with a length, 0x10 says 16 bytes, and the branch id follows. Nothing comes
  // after it, so the zero number was left out, as proto3 does with default values.
  EXPECT_EQ(asked.identifier().SerializeAsString(), std::string("\x0a\x10") + std::string(16, '\x02'));
  // The backward signature is passed on as the next start, and the second page holds just revision
  // 1.
  auto next = run(revisions->revision_list(page->signature_backward));
  ASSERT_OK(next);
  ASSERT_EQ(next->items.size(), 1u);
  EXPECT_EQ(next->items[0].number, 1);

  auto set = run(revisions->branch_metadata_set(context_of(2), Hash{}, hash_of(5)));
  ASSERT_OK(set);
  EXPECT_TRUE(set->updated);
  auto got = run(revisions->branch_metadata_get(context_of(2)));
  ASSERT_OK(got);
  EXPECT_EQ(*got, hash_of(5));

  ASSERT_OK(run(revisions->branch_create(context_of(3), "side", "", "bob", {})));
  ASSERT_OK(run(revisions->branch_create(context_of(4), "third", "", "bob", {})));
  auto all = run(revisions->branch_list());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name, "main");
  // The branch point given at creation comes back unchanged, which checks that the stack is
  // encoded and decoded alike.
  EXPECT_EQ((*all)[0].stack, std::vector<vorn_base::types::BranchPoint>{from});
  // A limit of 2 is exceeded by the third branch and gives an empty optional inside a successful
  // result; the limit of 3 below is met exactly and gives the list.
  auto bounded = run(revisions->branch_list_bounded(2));
  ASSERT_OK(bounded);
  EXPECT_FALSE(*bounded) << "three branches are more than two";
  auto enough = run(revisions->branch_list_bounded(3));
  ASSERT_OK(enough);
  ASSERT_TRUE(*enough);
  EXPECT_EQ((*enough)->size(), 3u);

  // The deleted branch can no longer be found by id and ends as NotFound.
  ASSERT_OK(run(revisions->branch_delete(context_of(3))));
  auto gone = run(revisions->branch_query(context_of(3), std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<leaf::NotFound>());
  // Another partition's client sees none of these branches.
  auto elsewhere = run(client(partition_of(8))->branch_list());
  ASSERT_OK(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

// A bounded listing that has seen more branches than it may take stops the
// server's stream: the server, which would otherwise keep the call open,
// sees it cancelled.
TEST_F(GrpcRevisionClient, ABoundedListingOverItsLimitCancelsTheServersStream) {
  const std::string path = "/vorn.revision.v1.RevisionService/BranchList";
  // The listing is scripted because the case needs a server that sends three branches and then
  // neither ends nor fails the stream.
  quorrel_fakes::ScriptedGrpcAnswer held;
  for (int i = 1; i <= 3; ++i) {
    vorn::revision::v1::BranchListResponse item;
    // Each id is 16 bytes of its own number, so the three count as different branches.
    item.mutable_branch()->set_id(std::string(16, static_cast<char>(i)));
    item.mutable_branch()->set_name("branch-" + std::to_string(i));
    held.messages.push_back(item.SerializeAsString());
  }
  // If the client waited for the stream to end instead of cancelling it, the call below would not
  // return.
  held.hold_open = true;
  server_.answer_next(path, {held});
  auto revisions = client();
  auto bounded = run(revisions->branch_list_bounded(2));
  ASSERT_OK(bounded);
  EXPECT_FALSE(*bounded) << "three branches are more than two";
  // The client can return before the server learns of the cancellation, so the check polls instead
  // of looking once.
  EXPECT_TRUE(test_support::eventually([&] { return server_.cancelled(path) == 1; }))
      << "the server still holds the stream open";
}

TEST_F(GrpcRevisionClient, AQueryByIdKeepsTheIdTheServerLeftOut) {
  vorn::revision::v1::BranchGetResponse answer;
  // 40 bytes, of which the first 32 make the hash. The id is left out on purpose.
  answer.mutable_branch()->set_latest(std::string(40, '\x03'));
  server_.answer("/vorn.revision.v1.RevisionService/BranchGet", {.messages = {answer.SerializeAsString()}});
  auto revisions = client();
  // Both are given: the id must win on the wire and must also fill the gap in the answer.
  auto by_id = run(revisions->branch_query(context_of(6), std::string("ignored")));
  ASSERT_OK(by_id);
  EXPECT_EQ(by_id->id, context_of(6));
  EXPECT_EQ(by_id->latest, hash_of(3));
  vorn::revision::v1::BranchGetRequest sent;
  ASSERT_TRUE(sent.ParseFromString(server_.calls().back().requests.at(0)));
  EXPECT_TRUE(sent.has_id()) << "an id wins over a name";
  auto by_name = run(revisions->branch_query(std::nullopt, std::string("x")));
  ASSERT_OK(by_name);
  // After a lookup by name there is no id to fall back on, so the gap stays visible as the zero
  // id.
  EXPECT_TRUE(by_name->id.is_zero());

  // An empty message is a valid encoding of an answer with no fields set, so the call succeeds on
  // the wire and the client itself has to notice that the branch is absent.
  server_.answer("/vorn.revision.v1.RevisionService/BranchGet", {.messages = {std::string()}});
  auto empty = run(revisions->branch_query(context_of(6), std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "BranchGet response missing branch");
  server_.answer("/vorn.revision.v1.RevisionService/RevisionList", {.messages = {std::string()}});
  // For history the same empty message is no error: it reads as a page without items.
  ASSERT_OK(run(revisions->revision_list(hash_of(1))));
  EXPECT_EQ(lines("Revision list strategy: "), 0u) << "no header, no line";
}

}  // namespace
}  // namespace vorn_transport::grpc
