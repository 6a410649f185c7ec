// Session pools, their connector and lazily resolved sessions over
// in-memory storage clients that record which client served each call.
#include "vorn-transport/src/session/storage_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "vorn-base/src/runtime.h"

namespace vorn_transport::session {
namespace {

namespace leaf = vorn_base::error;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_storage::store_access::StorageSession;

// Drives one coroutine to its end on the shared core runtime and blocks the test until then. The
// `.value()` here unwraps only what `block_on` adds, so a storage call still comes back as an
// `expected` that the test must check itself.
template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

// Fills all bytes alike, so equal arguments give equal partitions and `partition_of(1)` differs
// from `partition_of(2)`.
Partition partition_of(uint8_t byte) {
  Partition p;
  p.bytes.fill(byte);
  return p;
}

// Records starts, stops and the client index that served each call.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  // Returns a copy taken under the lock, because session calls on the runtime may still be
  // appending while a test polls or compares the list.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

// A storage client that touches no network and tells about itself through session ids: client
// index times 100 plus the running number of the start. The second start on client 1 gets 102, the
// first on client 3 gets 301, so a journal entry such as "get 301" names the client that served
// the call. Ids stay distinct as long as a client starts fewer than 100 sessions.
class TestStorage final : public SessionStorage {
 public:
  TestStorage(int index, std::shared_ptr<Journal> journal, std::optional<ProtocolError> start_failure = {})
      : index_(index), journal_(std::move(journal)), start_failure_(std::move(start_failure)) {}

  ProtocolResult<uint32_t> start_session(Partition, std::string) override {
    // Answers before the counter and the journal are touched, so a refusing client leaves no event
    // behind. The error is cloned because the member is const and has to serve later starts too.
    if (start_failure_) co_return std::unexpected(vorn_storage::store_access::clone(*start_failure_));
    const uint32_t id = static_cast<uint32_t>(index_ * 100 + ++started_);
    if (gate) {
      // Written before the wait, so a test can see that a start is under way while it is still
      // held at the gate. "start" follows only once the permit has come.
      journal_->add("starting " + std::to_string(id));
      auto permit = co_await gate->acquire();
      if (!permit) co_return std::unexpected(ProtocolError(leaf::Disconnected{}));
      // Keeps the permit from going back to the semaphore when it is destroyed. One added permit
      // therefore releases exactly one start; without this a single permit would let waiting
      // starts through one after another.
      permit->forget();
    }
    journal_->add("start " + std::to_string(id));
    co_return id;
  }
  void stop_session(uint32_t id) override { journal_->add("stop " + std::to_string(id)); }
  ProtocolResult<FragmentWithPayload> session_get(uint32_t id, Address, bool) override {
    journal_->add("get " + std::to_string(id));
    co_return FragmentWithPayload(Fragment{}, Bytes());
  }
  ProtocolResult<Fragment> session_get_metadata(uint32_t, Address) override { co_return Fragment{}; }
  ProtocolResult<void> session_put(uint32_t id, Address, Fragment, std::optional<Bytes>) override {
    journal_->add("put " + std::to_string(id));
    co_return std::expected<void, ProtocolError>();
  }
  ProtocolResult<void> session_copy(uint32_t, Partition, Address, Context) override {
    co_return std::expected<void, ProtocolError>();
  }
  ProtocolResult<std::vector<uint8_t>> session_query(uint32_t, std::vector<Address>) override {
    co_return std::vector<uint8_t>{};
  }
  ProtocolResult<vorn_proto::storage::VerifyResult> session_verify(uint32_t, Address, bool) override {
    co_return vorn_proto::storage::VerifyResult{.corrupted = false, .healed = 1};
  }
  ProtocolResult<Hash> mutable_load(uint64_t, Hash, uint32_t) override { co_return Hash{}; }
  ProtocolResult<void> mutable_store(uint64_t, Hash, Hash, uint32_t) override {
    co_return std::expected<void, ProtocolError>();
  }
  ProtocolResult<Hash> mutable_compare_and_swap(uint64_t, Hash, Hash, Hash, uint32_t) override { co_return Hash{}; }

  // Set: each start waits for a permit.
  std::shared_ptr<platform::async::Semaphore> gate;

 private:
  const int index_;
  const std::shared_ptr<Journal> journal_;
  const std::optional<ProtocolError> start_failure_;
  // Atomic because two pools may open sessions on the same client at once and must still get
  // different ids.
  std::atomic<int> started_{0};
};

// Builds a connector over `count` clients. `failing` is a zero-based position while client indexes
// begin at 1, so `failing = 1` makes the client whose ids would be 201, 202 and so on refuse its
// starts.
std::shared_ptr<StorageConnector> connector_of(std::shared_ptr<Journal> journal, size_t count,
                                               std::optional<size_t> failing = {}) {
  std::vector<std::shared_ptr<SessionStorage>> storages;
  for (size_t i = 0; i < count; ++i) {
    std::optional<ProtocolError> failure;
    if (failing && *failing == i) failure = ProtocolError(leaf::NotAuthorized{});
    storages.push_back(std::make_shared<TestStorage>(static_cast<int>(i + 1), journal, std::move(failure)));
  }
  return std::make_shared<StorageConnector>(std::move(storages));
}

// Four calls over three members make one full round and one step into the next, which is the least
// that shows the wrap back to the first member.
TEST(SessionPools, CallsGoRoundRobinAndCopyChecksTheFirstMember) {
  auto journal = std::make_shared<Journal>();
  auto connector = connector_of(journal, 3);
  auto pool = run(connector->pool(partition_of(1), "checkout")).value();
  EXPECT_TRUE(connector->authorized(partition_of(1)));
  auto session = pool->session();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(session->get(Address{}, false)));
  std::vector<std::string> gets;
  for (const auto& event : journal->all()) {
    if (event.starts_with("get ")) gets.push_back(event);
  }
  // The members stand in the order their starts finished; the calls visit
  // each of them in turn, then the first again.
  ASSERT_EQ(gets.size(), 4u);
  // Only the set of clients in the first round is fixed, since the order of the members depends on
  // which start finished first. Sorting takes that order out of the comparison.
  std::vector<std::string> round(gets.begin(), gets.begin() + 3);
  std::sort(round.begin(), round.end());
  EXPECT_EQ(round, (std::vector<std::string>{"get 101", "get 201", "get 301"}));
  EXPECT_EQ(gets[3], gets[0]);
  // `member(false)` gives the first member without a turn of the round robin. That it matches the
  // first get shows that the rotation begins at that same member.
  EXPECT_EQ("get " + std::to_string(pool->member(false)->session_id()), gets[0]);
  EXPECT_TRUE(run(session->can_copy_from(partition_of(1))));
  EXPECT_FALSE(run(session->can_copy_from(partition_of(2))));

  // The same partition and name gives the same pool while it is held.
  auto again = run(connector->pool(partition_of(1), "checkout")).value();
  EXPECT_EQ(again, pool);
  // `pool` is still held here, so the new pool cannot reuse its address and comparing the pointers
  // is meaningful.
  auto other = run(connector->pool(partition_of(1), "other")).value();
  EXPECT_NE(other, pool);
}

// Client 1 starts its session and client 2 refuses. The whole opening has to fail, the partition
// must not count as authorized, and session 101 must not be left running.
TEST(SessionPools, AFailedStartStopsTheStartedSessions) {
  auto journal = std::make_shared<Journal>();
  auto connector = connector_of(journal, 2, /*failing=*/1);
  auto refused = run(connector->pool(partition_of(1), "checkout"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::NotAuthorized>());
  EXPECT_FALSE(connector->authorized(partition_of(1)));
  // The start that succeeded may end after the failure was told; its session
  // is stopped all the same.
  EXPECT_TRUE(test_support::eventually([&] { return journal->all().size() == 2; }));
  // The refusing client writes nothing, so these two events are the complete history of the failed
  // opening.
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"start 101", "stop 101"}));
}

TEST(SessionPools, AFailedStartIsToldWhileAnotherStartIsStillRunning) {
  auto journal = std::make_shared<Journal>();
  auto slow = std::make_shared<TestStorage>(1, journal);
  // Set before the connector exists, as `start_session` reads the gate without a lock. With zero
  // permits the start cannot end until the test adds one.
  slow->gate = std::make_shared<platform::async::Semaphore>(0);
  auto refusing = std::make_shared<TestStorage>(2, journal, ProtocolError(leaf::NotAuthorized{}));
  auto connector = std::make_shared<StorageConnector>(std::vector<std::shared_ptr<SessionStorage>>{slow, refusing});
  auto opening = vorn_base::runtime::core_runtime().spawn(connector->pool(partition_of(1), "checkout"));
  // Polls instead of joining: if the refusal did wait for the gated start, a join would block
  // forever, while this gives up and yields false.
  const bool told = test_support::eventually([&] { return opening.is_finished(); });
  // Comes before the assertion on purpose. A failing ASSERT leaves the test at once, and the slow
  // start would then stay parked at the gate.
  slow->gate->add_permits(1);
  ASSERT_TRUE(told) << "the refusal waited for the slow start";
  // Two layers are unwrapped, one from `block_on` and one from the join; what remains is the
  // pool's own `expected`, here the refusal.
  auto refused = vorn_base::runtime::core_runtime().block_on(opening.join()).value().value();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::NotAuthorized>()) << refused.error().to_string();
  EXPECT_FALSE(connector->authorized(partition_of(1)));
  // The slow start ends on its own and its session is stopped.
  EXPECT_TRUE(test_support::eventually([&] { return journal->all().size() == 3; }));
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"starting 101", "start 101", "stop 101"}));
}

TEST(SessionPools, OfTwoRacingPoolsOneSurvivesAndTheLosersSessionsStop) {
  auto journal = std::make_shared<Journal>();
  auto storage = std::make_shared<TestStorage>(1, journal);
  storage->gate = std::make_shared<platform::async::Semaphore>(0);
  auto connector = std::make_shared<StorageConnector>(std::vector<std::shared_ptr<SessionStorage>>{storage});
  auto first = vorn_base::runtime::core_runtime().spawn(connector->pool(partition_of(1), "checkout"));
  auto second = vorn_base::runtime::core_runtime().spawn(connector->pool(partition_of(1), "checkout"));
  // Two "starting" events prove that both openings are past the lookup of an existing pool and
  // that neither has finished. Releasing the gate earlier could let the second opening simply find
  // the first one's pool, and there would be no race.
  ASSERT_TRUE(test_support::eventually([&] { return journal->all().size() == 2; }));  // both are starting
  storage->gate->add_permits(2);
  auto a = vorn_base::runtime::core_runtime().block_on(first.join()).value().value();
  auto b = vorn_base::runtime::core_runtime().block_on(second.join()).value().value();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  const uint32_t kept = (*a)->members().front()->session_id();
  // One client and two starts give the ids 101 and 102, so the loser is whichever of them the
  // surviving pool does not hold.
  const uint32_t lost = kept == 101 ? 102 : 101;
  // Read right after the joins without polling, so the loser's session has to be stopped before
  // both callers have their answer. The kept session must show no stop, since `a` and `b` still
  // hold its pool.
  const auto events = journal->all();
  EXPECT_NE(std::find(events.begin(), events.end(), "stop " + std::to_string(lost)), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "stop " + std::to_string(kept)), events.end());
}

TEST(SessionPools, APoolNobodyHoldsIsClosedAndInvalidationIsNotServed) {
  auto journal = std::make_shared<Journal>();
  auto connector = connector_of(journal, 1);
  { auto pool = run(connector->pool(partition_of(1), "checkout")).value(); }
  // Checked without waiting: the connector keeps only a weak reference, so the end of the block
  // above drops the last holder, and the stop is expected to be in the journal by then.
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"start 101", "stop 101"}));
  auto pool = run(connector->pool(partition_of(1), "checkout")).value();
  auto session = pool->session();
  // Invalidates through a session, not through the connector, to show that the mark reaches the
  // pool from there.
  session->invalidate();
  EXPECT_FALSE(pool->serves("checkout"));
  // Still usable by its holders; a new request opens a new pool.
  EXPECT_TRUE(run(session->get(Address{}, false)));
  auto fresh = run(connector->pool(partition_of(1), "checkout")).value();
  EXPECT_NE(fresh, pool);
}

// Takes its arguments by value, so the coroutine frame owns them and does not depend on the lambda
// that started it. The counter goes up when the body runs, which makes it a count of resolutions,
// not of uses.
ProtocolResult<std::shared_ptr<StorageSession>> failing_resolution(std::shared_ptr<std::atomic<int>> calls,
                                                                   std::shared_ptr<ProtocolError> failure) {
  ++*calls;
  co_return std::unexpected(vorn_storage::store_access::clone(*failure));
}

// Resolves through a real connector, passing on the connector's error or handing out the pool's
// round robin session.
ProtocolResult<std::shared_ptr<StorageSession>> pool_resolution(std::shared_ptr<StorageConnector> connector,
                                                                std::shared_ptr<std::atomic<int>> calls) {
  ++*calls;
  auto op = connector->pool(partition_of(1), "lazy");
  auto pool = co_await std::move(op);
  if (!pool) co_return std::unexpected(std::move(pool).error());
  co_return (*pool)->session();
}

// Two uses come before the invalidation. SlowDown runs the resolver on both, giving 2 calls;
// NotFound is kept after the first, so the second use is answered from it and the count stays at
// 1. After `invalidate` one more use adds one call in both cases, giving 3 and 2.
TEST(PendingSessions, SlowDownIsTriedAgainOtherFailuresAreKeptUntilInvalidate) {
  const struct {
    const char* name;
    ProtocolError failure;
    int calls_after_second_use;
  } kCases[] = {
      {"slow down", ProtocolError(leaf::SlowDown{}), 2},
      {"not found", ProtocolError(leaf::NotFound{}), 1},
  };
  for (const auto& c : kCases) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto failure = std::make_shared<ProtocolError>(vorn_storage::store_access::clone(c.failure));
    PendingSession pending([calls, failure] { return failing_resolution(calls, failure); });
    EXPECT_FALSE(run(pending.get(Address{}, false))) << c.name;
    EXPECT_FALSE(run(pending.get(Address{}, false))) << c.name;
    EXPECT_EQ(calls->load(), c.calls_after_second_use) << c.name;
    pending.invalidate();
    EXPECT_FALSE(run(pending.ensure())) << c.name;
    EXPECT_EQ(calls->load(), c.calls_after_second_use + 1) << c.name;
  }
}

// Counts first, then waits, and only then asks for the pool. A count of 1 thus tells the test that
// the resolution is running but has not yet reached the connector.
ProtocolResult<std::shared_ptr<StorageSession>> gated_resolution(std::shared_ptr<StorageConnector> connector,
                                                                 std::shared_ptr<std::atomic<int>> calls,
                                                                 std::shared_ptr<platform::async::Semaphore> gate) {
  ++*calls;
  auto permit = co_await gate->acquire();
  if (permit) permit->forget();
  auto op = connector->pool(partition_of(1), "lazy");
  auto pool = co_await std::move(op);
  if (!pool) co_return std::unexpected(std::move(pool).error());
  co_return (*pool)->session();
}

TEST(PendingSessions, AnInvalidationWhileResolvingKeepsNothingOfThatResolution) {
  auto journal = std::make_shared<Journal>();
  auto connector = connector_of(journal, 1);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<platform::async::Semaphore>(0);
  auto pending =
      std::make_shared<PendingSession>([connector, calls, gate] { return gated_resolution(connector, calls, gate); });
  auto first = vorn_base::runtime::core_runtime().spawn(pending->ensure());
  ASSERT_TRUE(test_support::eventually([&] { return calls->load() == 1; }));
  // Arrives while the resolution is held at the gate, the window in which its later result must
  // not be stored.
  pending->invalidate();
  gate->add_permits(1);
  auto resolved = vorn_base::runtime::core_runtime().block_on(first.join()).value().value();
  EXPECT_TRUE(resolved) << "the caller that was waiting still gets its session";
  // What that resolution found is not kept: the next use resolves afresh,
  // and the pool it found is no longer served.
  gate->add_permits(1);
  // Needs the second permit added above; without it a fresh resolution would wait at the gate and
  // this call would never return.
  ASSERT_TRUE(run(pending->ensure()));
  EXPECT_EQ(calls->load(), 2);
  const auto events = journal->all();
  // The space in the prefix leaves out "starting" entries. Two starts show that the second
  // resolution opened a pool of its own.
  const auto starts =
      std::count_if(events.begin(), events.end(), [](const std::string& event) { return event.starts_with("start "); });
  EXPECT_EQ(starts, 2);
}

// The first put runs the resolver and stores the session; the next two must find it there, so the
// count stays at 1.
TEST(PendingSessions, AResolvedSessionServesEveryLaterCall) {
  auto journal = std::make_shared<Journal>();
  auto connector = connector_of(journal, 2);
  auto calls = std::make_shared<std::atomic<int>>(0);
  PendingSession pending([connector, calls] { return pool_resolution(connector, calls); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(pending.put(Bytes(), Address{}, Fragment{})));
  EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace vorn_transport::session
