/*
 * Tests the repository context and the parts it rests on: remote state, write tokens, connection
 * tables, record keys, handles and the store that discards writes. Two in-process stores replace
 * real ones: one keeps a map and fails on request, the other fails its flush, and context_with
 * builds a context around them or around fresh defaults. Coroutines run on the core runtime while
 * block makes the test thread wait for the result. The connector and the compression mode are set
 * for the whole process, so a test that changes them puts them back, and the token tests each use
 * paths of their own.
 */
#include "vorn-revision/src/repository/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/async/time.h"
#include "tests/fakes/fake_revision_remote.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/write_discarding.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_revision::repository::context {
namespace {

namespace leaf = vorn_base::error;
namespace pa = platform::async;
using quorrel_fakes::FakeRevisionRemote;
using quorrel_fakes::ProtocolFailure;
using vorn_base::types::Hash;
using vorn_base::types::KeyType;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::immutable_store::StoreGuard;
using vorn_storage::mutable_store::MutableStore;
using vorn_storage::mutable_store::StoreResult;

// Drives the coroutine to its end on the core runtime while the calling thread waits. The outcome
// of block_on is dereferenced unchecked, so this is for test bodies that expect the coroutine to
// finish. For a spawned task the value handed back is the join result, which still wraps the
// task's own result.
template <class T>
T block(boost::asio::awaitable<T> body) {
  return std::move(*vorn_base::runtime::core_runtime().block_on(std::move(body)));
}

// Fills the whole id with one byte, so ids with different arguments differ and their printed form
// is easy to foresee: partition_of(7) prints as a run of 07.
Partition partition_of(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

Hash hash_of(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// A key/value store in memory that counts flushes and can fail them or loads.
class MemoryMutableStore final : public MutableStore {
 public:
  // Neither claim method hands out a guard, so a context built on this store holds no claim on
  // account of it.
  StoreResult<std::optional<StoreGuard>> hold_for_command(Handle) override { co_return std::nullopt; }
  std::optional<StoreGuard> try_join_claim() override { return std::nullopt; }
  StoreResult<Hash> load(Handle, Partition p, Hash key, KeyType t) override {
    // Tested before the map is looked at, so with fail_loads set even a stored key answers
    // SlowDown. That is how a test tells a failing store from a missing key, which answers
    // AddressNotFound.
    if (fail_loads) co_return std::unexpected(StoreError(leaf::SlowDown{}));
    std::lock_guard lock(mu);
    auto it = values.find({p, key, t});
    if (it == values.end()) co_return std::unexpected(StoreError(leaf::AddressNotFound{}));
    co_return it->second;
  }
  StoreResult<void> store(Handle, Partition p, Hash key, Hash value, KeyType t) override {
    std::lock_guard lock(mu);
    // Overwrites an earlier value for the same partition, key and type, so a write that reaches
    // this store shows up in values.
    values[{p, key, t}] = value;
    co_return std::expected<void, StoreError>{};
  }
  // Refused on purpose of the tests below: a wrapper that passed a swap on to this store would
  // answer NotSupported instead of a hash.
  StoreResult<Hash> compare_and_swap(Handle, Partition, Hash, Hash, Hash, KeyType) override {
    co_return std::unexpected(StoreError(leaf::NotSupported{"cas"}));
  }
  StoreResult<vorn_storage::store_types::KeyValueStream> list(Handle, Partition, KeyType) override {
    co_return std::unexpected(StoreError(leaf::NotSupported{"list"}));
  }
  StoreResult<void> flush(Handle, bool) override {
    // Counted before the failure is decided, so flushes shows that a flush was asked for even when
    // it fails.
    flushes.fetch_add(1);
    if (fail_flush) co_return std::unexpected(StoreError(leaf::Maintenance{}));
    co_return std::expected<void, StoreError>{};
  }

  // Guards values inside the coroutines. Tests read the map directly only once block has returned,
  // when no store call of theirs is running.
  std::mutex mu;
  // Partition and key type are part of the map key, so the same hash under another partition or
  // type is a separate, missing entry.
  std::map<std::tuple<Partition, Hash, KeyType>, Hash> values;
  std::atomic<int> flushes{0};
  bool fail_flush = false;
  bool fail_loads = false;
};

std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> memory_immutable() {
  // Keeps only the first half of the pair that creation returns; the other half is dropped when
  // this function ends. It blocks the calling thread, so call it from the test body and not from
  // inside a coroutine.
  auto opened = block(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(
      std::nullopt, vorn_storage::local::immutable_store::ImmutableStoreOptions{}, false));
  return opened->first;
}

// An immutable store whose flush fails; nothing else is asked of it here.
class FailingFlushImmutableStore final : public vorn_storage::immutable_store::ImmutableStore {
 public:
  template <class T>
  using R = vorn_storage::immutable_store::StoreResult<T>;
  using ImmutableStore::Handle;
  using Address = vorn_base::types::Address;
  // Shared body for the operations no test needs. It returns nothing but an error, so one template
  // serves void and value results alike, and an unplanned call shows up as NotSupported rather
  // than as made-up data.
  template <class T>
  static R<T> refuse() {
    co_return std::unexpected(StoreError(leaf::NotSupported{"test store"}));
  }

  std::atomic<int> flushes{0};

  const std::type_info& type_id() const noexcept override { return typeid(FailingFlushImmutableStore); }
  bool is_local_store() const noexcept override { return true; }
  R<std::optional<StoreGuard>> hold_for_command(Handle) override { co_return std::nullopt; }
  std::optional<StoreGuard> try_join_claim() override { return std::nullopt; }
  R<std::optional<StoreGuard>> hold_for_task(Handle) override { co_return std::nullopt; }
  bool isolates_partitions() const noexcept override { return true; }
  R<vorn_storage::immutable_store::StoreGetData> get(Handle, vorn_base::types::Partition, Address) override {
    return refuse<vorn_storage::immutable_store::StoreGetData>();
  }
  R<void> query(Handle, vorn_base::types::Partition, std::span<const Address>,
                std::span<vorn_storage::store_types::StoreMatchResult>) override {
    return refuse<void>();
  }
  R<vorn_storage::immutable_store::StoreGetData> get_metadata(Handle, vorn_base::types::Partition, Address) override {
    return refuse<vorn_storage::immutable_store::StoreGetData>();
  }
  R<void> put(Handle, vorn_base::types::Partition, Address, vorn_base::types::Fragment,
              std::optional<vorn_base::types::Bytes>, bool) override {
    return refuse<void>();
  }
  R<void> obliterate(Handle, vorn_base::types::Partition, Address,
                     std::shared_ptr<vorn_storage::immutable_store::ObliterationCounts>) override {
    return refuse<void>();
  }
  R<uint64_t> evict(Handle, uint64_t, bool, std::shared_ptr<vorn_storage::immutable_store::GcEventSink>) override {
    return refuse<uint64_t>();
  }
  R<std::optional<uint64_t>> compact(Handle, uint64_t, std::optional<uint64_t>, bool,
                                     std::shared_ptr<vorn_storage::immutable_store::GcEventSink>) override {
    return refuse<std::optional<uint64_t>>();
  }
  boost::asio::awaitable<std::optional<uint64_t>> compact_resume_at(Handle) override { co_return std::nullopt; }
  size_t max_query_batch() const noexcept override { return 1; }
  // Fails with SlowDown, while MemoryMutableStore fails its flush with Maintenance. The two errors
  // must stay different, or the test in which both flushes fail could not tell whose error came
  // back.
  R<void> flush(Handle, bool) override {
    ++flushes;
    co_return std::unexpected(StoreError(leaf::SlowDown{}));
  }
  R<void> verify(Handle, bool) override { return refuse<void>(); }
  R<void> copy(Handle, vorn_base::types::Partition, Address, vorn_base::types::Partition, vorn_base::types::Context,
               bool, bool) override {
    return refuse<void>();
  }
};

// Builds a context for repository id partition_of(7). A null store or immutable is replaced by a
// fresh in-memory one, so a test passes a store only when it wants to look into it or make it
// fail.
RepositoryContext context_with(RemoteState remote, std::shared_ptr<MutableStore> store = nullptr,
                               std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable = nullptr) {
  if (!store) store = std::make_shared<MemoryMutableStore>();
  if (!immutable) immutable = memory_immutable();
  return RepositoryContext::new_with_state(ContextPaths{"/work/tree", "/work/tree/.vorn"}, immutable, store,
                                           partition_of(7), {}, std::move(remote), nullptr, nullptr);
}

// --- remote state -------------------------------------------------------------------------

TEST(RepositoryContextTest, ConcurrentRemoteCallsShareOneAttemptAndAFailureStays) {
  // Two tasks ask for the remote while one gated attempt is pending. Both must get that attempt's
  // Maintenance error, and the fake must have seen a single connect.
  auto remote = std::make_shared<FakeRevisionRemote>();
  remote->fail_next(ProtocolFailure::Maintenance);
  auto gate = std::make_shared<pa::Notify>();
  auto attempt =
      protocol::shared_connect([](std::shared_ptr<FakeRevisionRemote> r,
                                  std::shared_ptr<pa::Notify> g) -> boost::asio::awaitable<protocol::ConnectResult> {
        auto n = g->notified();
        co_await n.wait();
        auto op = r->connect(protocol::ConnectRequest{});
        auto result = co_await std::move(op);
        co_return result;
      }(remote, gate));
  auto shared = std::make_shared<const RepositoryContext>(context_with(RemoteState::pending(attempt)));

  auto rt = vorn_base::runtime::core_runtime();
  auto first = rt.spawn(shared->remote());
  auto second = rt.spawn(shared->remote());
  // Opened only after both callers are spawned, so the attempt cannot finish before the second one
  // exists.
  gate->notify_one();
  auto a = block(first.join());
  auto b = block(second.join());
  // The outer level says that the task was joined; the inner one, checked next, is the answer of
  // remote() itself.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(!*a && a->error().is<leaf::Maintenance>());
  EXPECT_TRUE(!*b && b->error().is<leaf::Maintenance>());
  EXPECT_EQ(remote->connects(), 1);

  // A call made after the attempt has ended gets the stored error. The connect count stays at 1
  // and the slot now holds Failed, so the context does not try again by itself.
  auto later = block(shared->remote());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is<leaf::Maintenance>());
  EXPECT_EQ(remote->connects(), 1);
  EXPECT_TRUE(std::holds_alternative<Failed>(shared->remote_slot->state.value()));
}

TEST(RepositoryContextTest, FromResultMapsNoRemoteToItsOwnState) {
  // NoRemote is an expected state and not a failure, so it must not end up in Failed as SlowDown
  // does.
  EXPECT_TRUE(RemoteState::from_result(std::unexpected(ProtocolError(leaf::NoRemote{}))).is_no_remote());
  EXPECT_TRUE(std::holds_alternative<Failed>(
      RemoteState::from_result(std::unexpected(ProtocolError(leaf::SlowDown{}))).value()));
}

TEST(RepositoryContextTest, DerivedContextsShareOrReplaceWhatTheyShould) {
  auto token = block(write_token::RepositoryWriteToken::acquire("/derived/ctx"));
  auto base = context_with(RemoteState::no_remote()).with_write_token(token);
  auto filtered = base.to_filter_context(filter::Filter::make_default());
  // Compares pointers: sharing the slot means that a connection or failure settled through one
  // context is seen by the other. The link context below must have a slot of its own.
  EXPECT_EQ(filtered.remote_slot, base.remote_slot);
  EXPECT_TRUE(filtered.write_token && filtered.write_token->holds_guard());
  EXPECT_EQ(token.use_count(), 3);  // the test's, base's and filtered's
  auto link = block(base.to_link_context(partition_of(9)));
  EXPECT_TRUE(link->remote_slot->state.is_no_remote());
  EXPECT_NE(link->remote_slot, base.remote_slot);
  // The link works on its own id, 9, but keeps 7 as the root, so the repository it hangs from can
  // still be found.
  EXPECT_EQ(link->repository_id, partition_of(9));
  EXPECT_EQ(link->root_repository_id, partition_of(7));
  EXPECT_EQ(link->mount_kind, MountKind::Link);
  // Sixteen bytes of 07 print as 32 hex digits.
  EXPECT_EQ(base.debug_string(), "RepositoryContext(07070707070707070707070707070707)");
}

TEST(RepositoryContextTest, ServerContextHasNoPathsNoRemoteAndAGuardlessToken) {
  auto store = std::make_shared<MemoryMutableStore>();
  auto server = RepositoryContext::new_server_context(memory_immutable(), store, partition_of(3));
  EXPECT_EQ(server.require_path().error(), "repository context has no working-tree path");
  EXPECT_EQ(server.dot_dir_path().error(), "repository context has no dot vorn path");
  auto remote = block(server.remote());
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().is<leaf::NoRemote>());
  // The token is present but holds no guard. Code that asks only for presence, as
  // metadata_store_hash in create.cpp does, accepts such a context, while holds_guard still tells
  // the two kinds apart.
  ASSERT_TRUE(server.write_token);
  EXPECT_FALSE(server.write_token->holds_guard());
  EXPECT_EQ(server.try_mutable_store_arc(), store);
  EXPECT_EQ(server.root_repository_id, partition_of(3));
}

TEST(RepositoryContextTest, DryRunCommandGetsAWriteDiscardingStoreOthersDoNot) {
  auto store = std::make_shared<MemoryMutableStore>();
  auto plain = context_with(RemoteState::no_remote(), store);
  // Outside a command the context must use the very store it was given, with no wrapper around it.
  EXPECT_EQ(plain.mutable_store, store);
  // Made before the command starts. Left null, context_with would call memory_immutable, which
  // blocks on the runtime, from within the command's coroutine.
  auto immutable = memory_immutable();
  auto dry = testing::run_command(
      [](std::shared_ptr<MemoryMutableStore> s, std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> i)
          -> boost::asio::awaitable<std::shared_ptr<MutableStore>> {
        // The context has to be built inside the command, since that is where the dry-run switch
        // can be seen.
        co_return context_with(RemoteState::no_remote(), s, i).mutable_store;
      }(store, immutable),
      /*dry_run=*/true);
  auto* wrapped = dynamic_cast<store::write_discarding::WriteDiscardingMutableStore*>(dry.get());
  ASSERT_NE(wrapped, nullptr);
  // The write reports success, as value() checks, yet the map behind the wrapper stays empty. A
  // dry run can therefore follow the normal path without changing the store.
  block(dry->store(dry, partition_of(1), hash_of(1), hash_of(2), KeyType::Untyped)).value();
  EXPECT_TRUE(store->values.empty());
}

TEST(RepositoryContextTest, FlushRunsBothStoresAndReportsTheFailure) {
  auto store = std::make_shared<MemoryMutableStore>();
  store->fail_flush = true;
  auto c = context_with(RemoteState::no_remote(), store);
  // Only the mutable store is set to fail here, so Maintenance must come through even though the
  // immutable store has its own flush.
  auto flushed = block(c.flush(true));
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().is<leaf::Maintenance>());
  EXPECT_EQ(store->flushes.load(), 1);
}

TEST(RepositoryContextTest, WhenBothFlushesFailTheImmutableStoresErrorWins) {
  auto store = std::make_shared<MemoryMutableStore>();
  store->fail_flush = true;
  auto immutable = std::make_shared<FailingFlushImmutableStore>();
  // SlowDown can come only from the immutable store and Maintenance only from the mutable one, so
  // the error type shows which of them was reported. The two counters show that the first failure
  // did not cut the second flush short.
  auto c = context_with(RemoteState::no_remote(), store, immutable);
  auto flushed = block(c.flush(false));
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().is<leaf::SlowDown>()) << flushed.error().to_string();
  EXPECT_EQ(immutable->flushes.load(), 1);
  EXPECT_EQ(store->flushes.load(), 1);  // flushed anyway
}

TEST(RepositoryContextTest, StoreHoldFromAnEmptyListIsAbsent) {
  auto c = context_with(RemoteState::no_remote());
  // A hold is put in place first, so the null pointer below shows that an empty list clears it and
  // not merely that the field started out empty.
  c.store_hold = std::make_shared<vorn_storage::local::store_lock::StoreHoldList>();
  auto held = std::move(c).with_store_hold({});
  EXPECT_EQ(held.store_hold, nullptr);
}

// Records, as the context lets go of it, whether the context's stores are
// still alive.
class WatchingLock final : public RepositoryLock {
 public:
  // Weak pointers let the lock watch the stores without keeping them alive. The list is held by
  // reference and written in the destructor, so it must outlive the lock; the test declares it
  // outside the inner block.
  WatchingLock(std::weak_ptr<MutableStore> store,
               std::weak_ptr<vorn_storage::immutable_store::ImmutableStore> immutable, std::vector<std::string>& seen)
      : store_(std::move(store)), immutable_(std::move(immutable)), seen_(seen) {}
  // expired() is true once the last owner has let go, so each entry records whether that store was
  // destroyed before the lock. The immutable store is noted first, which fixes the order of the
  // expected list.
  ~WatchingLock() override {
    seen_.push_back(immutable_.expired() ? "immutable store gone" : "immutable store held");
    seen_.push_back(store_.expired() ? "mutable store gone" : "mutable store held");
  }

 private:
  std::weak_ptr<MutableStore> store_;
  std::weak_ptr<vorn_storage::immutable_store::ImmutableStore> immutable_;
  std::vector<std::string>& seen_;
};

TEST(RepositoryContextTest, TheRepositoryLockGoesAfterTheStores) {
  std::vector<std::string> seen;
  {
    auto store = std::make_shared<MemoryMutableStore>();
    auto immutable = memory_immutable();
    auto lock = std::make_shared<WatchingLock>(store, immutable, seen);
    // Both stores and the lock are moved in, which leaves the context as their only owner. A local
    // copy would outlive the context, because locals are destroyed in reverse order, and the lock
    // would then report a store as still held.
    auto c = context_with(RemoteState::no_remote(), std::move(store), std::move(immutable))
                 .with_repository_lock(std::move(lock), {});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"immutable store gone", "mutable store gone"}));
}

// --- write token ---------------------------------------------------------------------------

TEST(WriteTokenTest, SecondWriterOnTheSamePathWaitsForTheLastCopy) {
  auto rt = vorn_base::runtime::core_runtime();
  auto first = block(write_token::RepositoryWriteToken::acquire("/tok/repo"));
  // Copies share one guard, and the path stays locked until the last of them is gone.
  auto copy = first;
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto second = rt.spawn([](std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
    // Spelled differently from the first path but reduced to the same key, /tok/repo, so this task
    // has to wait.
    auto t = co_await write_token::RepositoryWriteToken::acquire("/tok//repo/./");
    flag->store(true);
  }(entered));
  // Another path is not held up.
  auto other = block(write_token::RepositoryWriteToken::acquire("/tok/other"));
  EXPECT_TRUE(other.holds_guard());
  // Assigning a guardless token lets go of one of the two copies. The other still holds the guard,
  // so the flag must stay false until that one is replaced too.
  first = write_token::RepositoryWriteToken::without_guard();
  EXPECT_FALSE(entered->load());
  copy = write_token::RepositoryWriteToken::without_guard();
  block(second.join()).value();
  EXPECT_TRUE(entered->load());
}

TEST(WriteTokenTest, ADroppedWaiterLeavesNothingLocked) {
  auto rt = vorn_base::runtime::core_runtime();
  auto held = block(write_token::RepositoryWriteToken::acquire("/tok/dropped"));
  auto waiter = rt.spawn(write_token::RepositoryWriteToken::acquire("/tok/dropped"));
  // Cancels the task while the path is still locked, then waits for it to end, so that its
  // clean-up is over before the real holder lets go.
  waiter.abort();
  (void)block(waiter.join());
  held = write_token::RepositoryWriteToken::without_guard();
  // Had the cancelled waiter kept the lock or its turn, this acquire would not come back and the
  // test would hang here.
  auto again = block(write_token::RepositoryWriteToken::acquire("/tok/dropped"));
  EXPECT_TRUE(again.holds_guard());
}

TEST(WriteTokenTest, KeyIgnoresRepeatedSeparatorsDotsAndTrailingSeparator) {
  // The paths need not exist: the key comes from their text. Case is kept, so /a/b and /a/B are
  // two keys and do not block each other.
  EXPECT_EQ(write_token::write_mutex_key("/a//b/./c/"), write_token::write_mutex_key("/a/b/c"));
  EXPECT_NE(write_token::write_mutex_key("/a/b"), write_token::write_mutex_key("/a/B"));
}

// --- remote connections --------------------------------------------------------------------

TEST(RemoteConnectionsTest, TwoCallersMakeOneConnectorCall) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  protocol::RemoteConnections table("vorns://server", std::nullopt, [remote](std::string, std::string, Partition p) {
    return remote->connect(protocol::ConnectRequest{.partition = p});
  });
  auto rt = vorn_base::runtime::core_runtime();
  // Both tasks ask for the same partition of one table, so the second must get the connection of
  // the first and the connector must run once.
  auto a = rt.spawn(table.connection(partition_of(1)));
  auto b = rt.spawn(table.connection(partition_of(1)));
  auto ra = block(a.join());
  auto rb = block(b.join());
  ASSERT_TRUE(ra && *ra && rb && *rb);
  EXPECT_EQ(remote->connects(), 1);
  EXPECT_EQ(**ra, **rb);
}

TEST(RemoteConnectionsTest, FailuresBackOffOneTwoFourEightSixteenThenThirtySeconds) {
  // Time moves only through advance, so the test goes through about ninety seconds of waiting
  // without sleeping. The override must be in place before the table is first used.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  auto remote = std::make_shared<FakeRevisionRemote>();
  // More failures than the seven rounds below use up, so no attempt succeeds and resets the
  // interval.
  remote->fail_next(ProtocolFailure::SlowDown, 100);
  protocol::RemoteConnections table("vorns://server", std::nullopt, [remote](std::string, std::string, Partition p) {
    return remote->connect(protocol::ConnectRequest{.partition = p});
  });
  // The wait doubles up to 16 and then stops at 30 instead of going to 32. The second 30 shows
  // that it stays there.
  const int expected_seconds[] = {1, 2, 4, 8, 16, 30, 30};
  int calls = 0;
  for (int seconds : expected_seconds) {
    auto r = block(table.connection(partition_of(2)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<leaf::SlowDown>());
    // One new connect per round: the pause of the round before has passed, so this call really
    // tries.
    EXPECT_EQ(remote->connects(), ++calls);
    // Just short of the interval (jitter is at most 100 ms) the stored error answers.
    clock.advance(std::chrono::milliseconds(seconds * 1000 - 150));
    auto cached = block(table.connection(partition_of(2)));
    ASSERT_FALSE(cached);
    EXPECT_EQ(remote->connects(), calls) << "retried before " << seconds << " s";
    // Together with the step above this ends 150 ms past the interval, more than the jitter can
    // add. For the first round that is 850 ms, where the stored error answers, then 1150 ms, where
    // the next call may connect again.
    clock.advance(std::chrono::milliseconds(300));
  }
}

TEST(RemoteConnectionsTest, NotAuthenticatedIsRetriedAtOnce) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  remote->fail_next(ProtocolFailure::NotAuthenticated);
  protocol::RemoteConnections table("vorns://server", std::nullopt, [remote](std::string, std::string, Partition p) {
    return remote->connect(protocol::ConnectRequest{.partition = p});
  });
  // No clock is moved between the two calls. SlowDown would have been answered from the stored
  // error, but this failure must not be kept, so that a caller who has signed in meanwhile gets
  // through.
  EXPECT_FALSE(block(table.connection(partition_of(3))));
  EXPECT_TRUE(block(table.connection(partition_of(3))));
  EXPECT_EQ(remote->connects(), 2);
}

TEST(ProtocolTest, ConnectWithoutTransportIsNotSupported) {
  // Clears the connector for the whole process, so the result does not depend on which test ran
  // before.
  protocol::set_connector(nullptr);
  auto r = testing::run_command(protocol::connect("vorns://server", "", partition_of(1)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<leaf::NotSupported>());
  EXPECT_EQ(r.error().to_string(), "Operation not supported: no revision-server transport in this build");
}

TEST(ProtocolTest, FirstServerStatedCompressionWinsAndOodleChangesNothing) {
  // The mode is global and the first accepted one sticks, so it has to start from 0 for the steps
  // to mean anything.
  vorn_storage::fragment_engine::set_compression_mode(0);
  auto remote = std::make_shared<FakeRevisionRemote>();
  protocol::set_connector(std::make_shared<const protocol::Connector>(remote->connector()));
  // Each pair is the mode the server states and the mode in force afterwards. Stating 3 leaves 0
  // in place, 4 is taken, and the later 2 and 1 no longer replace it.
  const std::pair<uint32_t, uint32_t> steps[] = {{3, 0}, {4, 4}, {2, 4}, {1, 4}};
  vorn_base::testing::LogCapture logs(vorn_base::log::Level::Trace);
  for (auto [stated, after] : steps) {
    remote->set_compression_mode(stated);
    auto r = testing::run_command(protocol::connect("vorns://server", "", partition_of(1)));
    ASSERT_TRUE(r);
    EXPECT_EQ(vorn_storage::fragment_engine::compression_mode(), after) << "after a server stating " << stated;
  }
  // Only the mode that was taken is told, at the library's debug level.
  std::vector<std::pair<vorn_base::log::Level, std::string>> told;
  // The capture sees other parts of the program too, so records are picked by target before the
  // exact list is compared. One entry for four connects shows that ignored modes are not logged.
  for (const auto& record : logs.records())
    if (record.target == "vorn_revision::protocol") told.emplace_back(record.level, record.message);
  EXPECT_EQ(told, (std::vector<std::pair<vorn_base::log::Level, std::string>>{
                      {vorn_base::log::Level::Detail, "Compressing payloads as the server states it prefers: Zstd"}}));
  protocol::set_connector(nullptr);
  vorn_storage::fragment_engine::set_compression_mode(0);
}

// --- keys and handles ----------------------------------------------------------------------

TEST(KeysTest, AnchorKeyHashesTagNameAndHexId) {
  std::array<uint8_t, 16> id;
  for (uint8_t i = 0; i < 16; ++i) id[i] = i;
  // The key is the hash of a tag, the record name and the id as lowercase hex with nothing between
  // them: 3 + 14 + 32 = 49 characters. Changing any of this would make stored records unfindable.
  std::string input = "wyvanchor-current000102030405060708090a0b0c0d0e0f";
  ASSERT_EQ(input.size(), 49u);
  auto key = store::keys::anchor_key("anchor-current", id);
  EXPECT_EQ(key.hash, vorn_storage::hash::hash_slice({reinterpret_cast<const uint8_t*>(input.data()), input.size()}));
  EXPECT_EQ(key.key_type, 0u);
}

TEST(KeysTest, CarryKeyIsTheSameForEveryInstance) {
  std::string input = "wyvmerge-dirty-tracking";
  // The input holds no id, unlike the anchor key above, so one value serves all instances.
  EXPECT_EQ(store::keys::carry_key().hash,
            vorn_storage::hash::hash_slice({reinterpret_cast<const uint8_t*>(input.data()), input.size()}));
}

TEST(KeysTest, BranchNamesFoldCaseRepositoryNamesDoNot) {
  EXPECT_EQ(store::keys::branch_name_key("Main"), store::keys::branch_name_key("main"));
  // Folding must cover letters beyond ASCII as well, or two spellings of one branch name would get
  // separate records.
  EXPECT_EQ(store::keys::branch_name_key("ÄRGER"), store::keys::branch_name_key("ärger"));
  EXPECT_NE(store::keys::repository_name_key("Team"), store::keys::repository_name_key("team"));
  EXPECT_EQ(store::keys::branch_name_key("x").key_type, 2u);
  EXPECT_EQ(store::keys::repository_name_key("x").key_type, 5u);
}

TEST(KeysTest, KeyTypesFollowTheRecordName) {
  // Names are matched whole: branch-head gives 3 while branch-head-status falls back to 0. The
  // same name can also differ by kind, as id gives 2 for a branch and 5 for a repository, the
  // types the two name keys carry.
  const std::tuple<std::string_view, uint32_t, uint32_t> cases[] = {{"branch-metadata", 1, 0},
                                                                    {"id", 2, 5},
                                                                    {"branch-head", 3, 0},
                                                                    {"branch-head-status", 0, 0},
                                                                    {"repository-metadata", 0, 4}};
  for (auto [name, branch, repository] : cases) {
    EXPECT_EQ(store::keys::branch_key_type(name), branch) << name;
    EXPECT_EQ(store::keys::repository_key_type(name), repository) << name;
  }
}

// --- write-discarding store ---------------------------------------------------------------

TEST(WriteDiscardingTest, ReadsPassWritesDropAndSwapAnswersTheCurrentValue) {
  auto inner = std::make_shared<MemoryMutableStore>();
  block(inner->store(inner, partition_of(1), hash_of(1), hash_of(5), KeyType::Untyped)).value();
  std::shared_ptr<MutableStore> store = std::make_shared<store::write_discarding::WriteDiscardingMutableStore>(inner);

  // The write is accepted and then dropped, so the load that follows still finds 5 and not 9.
  ASSERT_TRUE(block(store->store(store, partition_of(1), hash_of(1), hash_of(9), KeyType::Untyped)));
  EXPECT_EQ(block(store->load(store, partition_of(1), hash_of(1), KeyType::Untyped)).value(), hash_of(5));
  // The inner store refuses swaps, so the 5 can only come from a load. For the key that was not
  // stored, the next call answers the zero hash instead of an error.
  EXPECT_EQ(block(store->compare_and_swap(store, partition_of(1), hash_of(1), hash_of(0), hash_of(9), KeyType::Untyped))
                .value(),
            hash_of(5));
  EXPECT_EQ(block(store->compare_and_swap(store, partition_of(1), hash_of(2), hash_of(3), hash_of(9), KeyType::Untyped))
                .value(),
            Hash::zero());
  // The inner flush would fail now, so success together with a count of 0 shows that the wrapper
  // does not pass it on.
  inner->fail_flush = true;
  EXPECT_TRUE(block(store->flush(store, true)));
  EXPECT_EQ(inner->flushes.load(), 0);
  inner->fail_loads = true;
  // Only a missing key is turned into the zero hash. Another load error has to reach the caller,
  // or a store in trouble would look like an empty one.
  auto slow =
      block(store->compare_and_swap(store, partition_of(1), hash_of(1), hash_of(0), hash_of(9), KeyType::Untyped));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is<leaf::SlowDown>());
}

TEST(HandlesTest, WriteThenReadThroughTheHandles) {
  auto inner = std::make_shared<MemoryMutableStore>();
  auto key = store::keys::repository_key("repository-metadata", partition_of(4));
  block(store::handles::WriteHandle(inner).store(partition_of(4), key.hash, hash_of(8), key.key_type)).value();
  EXPECT_EQ(block(store::handles::ReadHandle(inner).load(partition_of(4), key.hash, key.key_type)).value(), hash_of(8));
  // Key and type are the same as before and only the partition differs, so this shows that the
  // handle passes the partition on.
  auto missing = block(store::handles::ReadHandle(inner).load(partition_of(5), key.hash, key.key_type));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::AddressNotFound>());
}

}  // namespace
}  // namespace vorn_revision::repository::context
