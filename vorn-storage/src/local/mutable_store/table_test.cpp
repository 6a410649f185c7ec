/*
 * Exercises the table operations on groups that live in memory only, so no bucket file is ever
 * read. The early tests run tables of steps against one group, where each step starts from the
 * state the previous one left. Others let tasks race on a single key, or hold locks in a fixed
 * order to park a load behind a fan-out. The listing tests send a whole group into a channel first
 * and drain it afterwards, comparing sorted results because the sending order is not part of the
 * contract.
 */
#include "vorn-storage/src/local/mutable_store/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "platform/async/join_set.h"
#include "platform/async/test_util.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_storage::local::mutable_store {
namespace {

using vorn_base::testing::run_async;
using vorn_storage::store_types::KeyValue;

// Byte 0 is the group, byte 1 selects the bucket, and byte 2 is replaced by typed_key. The tail
// sits in byte 31, so keys can differ without changing bucket or type.
Hash key_of(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t tail = 0) {
  Hash h;
  h.bytes[0] = b0;
  h.bytes[1] = b1;
  h.bytes[2] = b2;
  h.bytes[31] = tail;
  return h;
}

Context ctx_of(uint8_t b) {
  Context c;
  c.bytes[0] = b;
  return c;
}

Hash counter(uint64_t n) {
  Hash h;
  std::memcpy(h.bytes.data(), &n, sizeof n);
  h.bytes[31] = 1;  // never the zero hash
  return h;
}
// Reads back the eight bytes that counter wrote, in the same native byte order.
uint64_t count_of(const Hash& h) {
  uint64_t n;
  std::memcpy(&n, h.bytes.data(), sizeof n);
  return n;
}

// A null root makes ensure_loaded return at once, so the buckets are used as they stand in memory.
GroupRef memory_group(uint64_t level = 1) {
  return GroupRef{std::make_shared<MutableStoreGroup>(GroupLevels{level, 0}, 1000, MutableStoreVersion::LazyFanOut),
                  0x11, nullptr, false};
}

TEST(VornMutableTable, StoreEdgeCases) {
  GroupRef at = memory_group();
  const Hash k = typed_key(key_of(0x11, 4, 0), 3);
  const Context c = ctx_of(1);
  struct Step {
    const char* name;
    Hash value;
    bool changed;
    Hash reads;
  };
  // The order of the rows matters: "same value" needs the insert before it, and "zero again" needs
  // the entry that the row above left holding zero.
  const Step steps[] = {
      {"zero on absent", Hash{}, false, Hash{}},
      {"insert", counter(1), true, counter(1)},
      {"same value", counter(1), false, counter(1)},
      {"overwrite", counter(2), true, counter(2)},
      {"zero on present keeps the entry", Hash{}, true, Hash{}},
      {"zero again", Hash{}, false, Hash{}},
  };
  for (const auto& s : steps) {
    // Cleared before each step, so the flag checked below can only come from this step's store.
    at.group->dirty[0] = false;
    auto r = run_async(store_value(at, c, k, s.value));
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(*r, s.changed) << s.name;
    EXPECT_EQ(at.group->dirty[0].load(), s.changed) << s.name;
    auto v = run_async(load_value(at, c, k));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, s.reads) << s.name;
  }
  // The entry holding zero is still there.
  EXPECT_EQ(at.group->bucket(0)->bucket.len(), 1u);
}

TEST(VornMutableTable, SwapEdgeCases) {
  GroupRef at = memory_group();
  const Hash k = typed_key(key_of(0x11, 4, 0), 3);
  const Context c = ctx_of(1);
  struct Step {
    const char* name;
    Hash expected, new_value;
    Hash previous;
    bool changed;
  };
  // The last two rows work as a pair: the first leaves a present entry holding zero, and the
  // second swaps it by expecting zero, just as for an absent key.
  const Step steps[] = {
      {"absent, nonzero expected", counter(5), counter(6), Hash{}, false},
      {"absent, zero expected inserts", Hash{}, counter(1), Hash{}, true},
      {"mismatch", counter(9), counter(2), counter(1), false},
      {"match, same new value", counter(1), counter(1), counter(1), false},
      {"match", counter(1), counter(2), counter(1), true},
      {"to zero", counter(2), Hash{}, counter(2), true},
      {"zero entry counts as absent", Hash{}, counter(3), Hash{}, true},
  };
  for (const auto& s : steps) {
    auto r = run_async(swap_value(at, c, k, s.expected, s.new_value));
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(r->previous, s.previous) << s.name;
    EXPECT_EQ(r->changed, s.changed) << s.name;
  }
  auto v = run_async(load_value(at, c, k));
  EXPECT_EQ(*v, counter(3));
  // Inserted on an absent key even with a zero new value.
  const Hash other = typed_key(key_of(0x11, 5, 0), 3);
  // Expected and new value are equal here, yet the call reports a change because it creates the
  // entry. The length of 2 confirms that it did.
  auto z = run_async(swap_value(at, c, other, Hash{}, Hash{}));
  EXPECT_TRUE(z->changed);
  EXPECT_EQ(at.group->bucket(0)->bucket.len(), 2u);
}

// typed_key puts the type into byte 2, so `a` and `b` name one entry under type 2, while `a` under
// type 3 names another that was never stored.
TEST(VornMutableTable, TypedKeysNameEntries) {
  GroupRef at = memory_group();
  const Hash a = key_of(0x11, 4, 0x00);
  const Hash b = key_of(0x11, 4, 0x7f);  // differs from `a` only in byte 2
  ASSERT_TRUE(run_async(store_value(at, Context{}, typed_key(a, 2), counter(1))));
  EXPECT_EQ(*run_async(load_value(at, Context{}, typed_key(b, 2))), counter(1));
  EXPECT_EQ(*run_async(load_value(at, Context{}, typed_key(a, 3))), Hash{});
}

// Many tasks increment one counter by compare-and-swap only: a lost or
// doubled update shows in the final count.
TEST(VornMutableTable, CompareAndSwapUnderContention) {
  GroupRef at = memory_group();
  const Hash k = typed_key(key_of(0x11, 4, 0), 3);
  constexpr int kTasks = 16;
  constexpr int kIncrements = 200;
  auto body = [](GroupRef at, Hash k) -> boost::asio::awaitable<uint64_t> {
    uint64_t retries = 0;
    // The index moves only after a successful swap, so each task adds exactly 200 and the total
    // must be 16 * 200 = 3200.
    for (int i = 0; i < kIncrements;) {
      auto reading = load_value(at, Context{}, k);
      auto cur = co_await std::move(reading);
      // An absent counter starts at 0, so the first value written is counter(1). `next` always
      // differs from the value read, which makes a matching `previous` below proof that the swap
      // took place.
      const Hash next = counter((cur->is_zero() ? 0 : count_of(*cur)) + 1);
      auto swapping = swap_value(at, Context{}, k, *cur, next);
      auto r = co_await std::move(swapping);
      if (r->previous == *cur) {
        ++i;
      } else {
        ++retries;
      }
    }
    co_return retries;
  };
  auto rt = vorn_base::runtime::core_runtime();
  // The values are passed as parameters, so they live in the coroutine's own frame across its
  // suspensions.
  auto all = rt.block_on([](auto rt, auto body, GroupRef at, Hash k) -> boost::asio::awaitable<bool> {
    platform::async::JoinSet<uint64_t> set;
    for (int t = 0; t < kTasks; ++t) set.spawn(rt, body(at, k));
    for (;;) {
      auto next = co_await set.join_next();
      // join_next yields nothing once the set is empty; a task that failed ends the test through
      // the line below.
      if (!next) break;
      if (!*next) co_return false;
    }
    co_return true;
  }(rt, body, at, k));
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(count_of(*run_async(load_value(at, Context{}, k))), uint64_t{kTasks} * kIncrements);
}

// Both swaps expect an absent entry, so whichever locks the bucket first wins and the other must
// see the winner's value. Either order passes; the 50 rounds use a fresh group each time.
TEST(VornMutableTable, OneOfTwoSwapsWins) {
  for (int round = 0; round < 50; ++round) {
    GroupRef at = memory_group();
    const Hash k = typed_key(key_of(0x11, 4, 0), 3);
    auto rt = vorn_base::runtime::core_runtime();
    auto one = rt.spawn(swap_value(at, Context{}, k, Hash{}, counter(1)));
    auto two = rt.spawn(swap_value(at, Context{}, k, Hash{}, counter(2)));
    auto r1 = rt.block_on(one.join());
    auto r2 = rt.block_on(two.join());
    // Unwraps three layers: the result of block_on, that of the join, and the swap's own.
    const Swapped a = ***r1;
    const Swapped b = ***r2;
    EXPECT_NE(a.changed, b.changed);
    const Swapped& loser = a.changed ? b : a;
    EXPECT_EQ(loser.previous, a.changed ? counter(1) : counter(2));
  }
}

// The sender is moved into send_group and goes away when it finishes; drain needs that to see the
// end of the stream.
void run_send(SharedGroup group, uint32_t type, Context c, vorn_storage::store_types::KeyValueSender tx) {
  run_async([](SharedGroup group, uint32_t type, Context c,
               vorn_storage::store_types::KeyValueSender tx) -> boost::asio::awaitable<bool> {
    auto sending = send_group(std::move(group), type, c, std::move(tx));
    co_await std::move(sending);
    co_return true;
  }(std::move(group), type, c, std::move(tx)));
}

// A load that waits for its bucket while the group fans out from 1 to 32
// buckets finds the entry in its new bucket.
TEST(VornMutableTable, LoadWaitingThroughAFanOut) {
  auto rt = vorn_base::runtime::core_runtime();
  auto group = std::make_shared<MutableStoreGroup>(GroupLevels{1, 0}, 8, MutableStoreVersion::LazyFanOut);
  GroupRef at{group, 0x11, nullptr, false};
  std::vector<Hash> keys;
  // Byte 1 takes the values 0, 28, 56 up to 224. At level 32 these fall into nine different
  // buckets: 0, 3, 7, 10, 14, 17, 21, 24 and 28.
  for (uint8_t i = 0; i < 9; ++i) keys.push_back(typed_key(key_of(0x11, static_cast<uint8_t>(i * 28), 0, i), 3));
  for (uint8_t i = 0; i < 9; ++i)
    ASSERT_TRUE(run_async(store_value(at, Context{}, keys[i], counter(i + 1))).has_value());

  // A listing holds the table, so the fan-out waits for it (a waiting
  // writer holds back new readers); then bucket 0 is made busy, so the
  // fan-out queues for it, and the load queues behind the fan-out.
  auto listing = run_async(group->table_lock.read());
  auto fan_out = rt.spawn(maybe_fan_out_mutable_group(at));
  // `listing` is only a reader, so a refused try_read shows that the fan-out has queued as a
  // writer.
  ASSERT_TRUE(vorn_base::testing::eventually([&] { return !group->table_lock.try_read().has_value(); }));
  auto busy = run_async(group->bucket(0)->lock.write());
  // The fan-out's wait for the table is among these. The unlock grants it the
  // table and ends that wait at once, so the count comes back only when the
  // fan-out waits for bucket 0; one more is the load queued behind it.
  const std::size_t waiting = platform::async::testing::pending_waits(rt);
  listing.unlock();
  ASSERT_TRUE(vorn_base::testing::eventually([&] { return platform::async::testing::pending_waits(rt) == waiting; }));
  auto load = rt.spawn(load_value(at, Context{}, keys[8]));
  ASSERT_TRUE(
      vorn_base::testing::eventually([&] { return platform::async::testing::pending_waits(rt) == waiting + 1; }));
  // The fan-out gets bucket 0 first. The load then wakes with the level it remembered, 1, sees 32
  // and starts over in bucket 28.
  busy.unlock();
  auto fanned = rt.block_on(fan_out.join());
  ASSERT_TRUE(fanned && *fanned && **fanned);
  EXPECT_EQ(group->level.load(), 32u);
  auto loaded = rt.block_on(load.join());
  ASSERT_TRUE(loaded && *loaded && **loaded);
  EXPECT_EQ(***loaded, counter(9));
  // Every key sits in its bucket of the new level.
  for (uint8_t i = 0; i < 9; ++i) {
    const uint32_t b = bucket_of(32, keys[i].bytes[1]);
    EXPECT_TRUE(group->bucket(b)->bucket.lookup(Context{}, keys[i]).found) << int(i);
    // The entries have moved to other buckets, so each bucket that received one has to be marked
    // for writing.
    EXPECT_TRUE(group->dirty[b].load()) << int(i);
  }
}

// Runs until the stream ends, so the sender must be gone by then. Sorting is needed because
// send_group starts from wherever its search hits.
std::vector<KeyValue> drain(vorn_storage::store_types::KeyValueStream stream) {
  std::vector<KeyValue> out;
  for (;;) {
    auto next = run_async(stream.recv());
    if (!next) break;
    out.push_back(*next);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every level, so runs of byte 1 inside a bucket are walked too.
TEST(VornMutableTable, SendGroupFiltersTypeAndContext) {
  // The levels give spans of 256, 8 and 1, the last of which skips the search for the end of a
  // run.
  for (uint64_t level : {1, 32, 256}) {
    GroupRef at = memory_group(level);
    std::vector<KeyValue> want_all_contexts, want_ctx1;
    int n = 0;
    // At level 32 the values 0, 1 and 7 share bucket 0 while 8 opens bucket 1, so both sides of a
    // bucket border are covered, as are both ends of the byte.
    for (int b1 : {0, 1, 7, 8, 0x9f, 0xff}) {
      // Only the low byte counts, so 0x105 is listed as type 5. Types 1 and 6 lie on either side
      // of it in each run and must be left out.
      for (uint32_t type : {1u, 0x105u, 6u}) {
        for (uint8_t c : {0, 1, 2}) {
          for (uint8_t tail : {1, 2}) {
            const Hash k = typed_key(key_of(0x11, static_cast<uint8_t>(b1), 0xEE, tail), type);
            const Hash v = (tail == 2 && c == 2) ? Hash{} : counter(++n);
            ASSERT_TRUE(run_async(store_value(at, ctx_of(c), k, v)).has_value());
            // Inserting the zero hash makes no entry.
            if (v.is_zero()) continue;
            if ((type & 0xff) == 5) {
              want_all_contexts.push_back({k, v});
              if (c == 1) want_ctx1.push_back({k, v});
            }
          }
        }
      }
    }
    std::sort(want_all_contexts.begin(), want_all_contexts.end());
    std::sort(want_ctx1.begin(), want_ctx1.end());
    auto list = [&](uint32_t type, Context c) {
      // The whole listing is sent before anything is received, so the channel has to hold it all.
      auto [tx, rx] = vorn_storage::store_types::key_value_channel();
      run_send(at.group, type, c, std::move(tx));
      return drain(std::move(rx));
    };
    // (Compared as booleans: the pairs print as long byte dumps.)
    EXPECT_TRUE(list(5, Context{}) == want_all_contexts) << level;
    EXPECT_TRUE(list(0x305, Context{}) == want_all_contexts) << level;
    EXPECT_TRUE(list(5, ctx_of(1)) == want_ctx1) << level;
    EXPECT_TRUE(list(9, Context{}).empty()) << level;
    // Six values of byte 1, each with 3 contexts times 2 tails less the one zero value: 6 * 5 =
    // 30.
    EXPECT_EQ(want_all_contexts.size(), 6u * 5) << level;
  }
}

// An entry holding the zero hash is listed.
TEST(VornMutableTable, SendGroupListsZeroValues) {
  GroupRef at = memory_group();
  const Hash k = typed_key(key_of(0x11, 4, 0), 3);
  ASSERT_TRUE(run_async(store_value(at, Context{}, k, counter(1))).has_value());
  // The first store made the entry, so this one overwrites it with zero and does not remove it.
  ASSERT_TRUE(run_async(store_value(at, Context{}, k, Hash{})).has_value());
  auto [tx, rx] = vorn_storage::store_types::key_value_channel();
  run_send(at.group, 3, Context{}, std::move(tx));
  EXPECT_EQ(drain(std::move(rx)), (std::vector<KeyValue>{{k, Hash{}}}));
}

}  // namespace
}  // namespace vorn_storage::local::mutable_store
