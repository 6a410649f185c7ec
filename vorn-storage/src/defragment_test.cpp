/*
 * Checks the fragment-list rules, the tree walk and reads into a buffer, in part by exact error
 * text. The list checks run on entries built in place, with no store behind them. The walks and
 * reads run against a memory store, filled either by hand, so that sizes can be made to disagree,
 * or by the ordinary write path. Trees are stored and walked under one shared context, because a
 * leaf's address is its hash together with that context. Coroutines go through `run`, which hands
 * their result back to the plain test body.
 */
#include "vorn-storage/src/defragment.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/pipeline_test_support.h"
#include "vorn-storage/src/write.h"

namespace {

using namespace vorn_storage;
using namespace vorn_storage::defragment;
using vorn_base::types::Bytes;
using vorn_base::types::Fragment;
using vorn_base::types::Partition;
using vorn_storage::testing::MemoryStore;
using vorn_storage::testing::random_bytes;
using vorn_storage::testing::run;

// Storing and walking must use the same value: the walk builds a leaf's address from the hash in
// the list and the context it was given.
Context tree_context() {
  Context c;
  c.bytes.fill(9);
  return c;
}

// The fill byte is repeated through the whole hash, so a fill of 0 makes the zero hash that the
// list checks refuse.
FragmentReference fragment_ref(uint8_t fill, uint64_t offset) {
  FragmentReference r;
  r.hash.bytes.fill(fill);
  r.offset_content = offset;
  return r;
}

TEST(VornStorageWalk, EntryWindowsRefuseBrokenLists) {
  struct Case {
    const char* name;
    std::vector<FragmentReference> entries;
    const char* error;
  };
  // With the window ending at 20, the "fine" list covers 0..10 and 10..20. An entry ends where the
  // next begins, so equal offsets make a chunk of zero size and descending ones have no valid
  // window.
  const Case cases[] = {
      {"fine", {fragment_ref(1, 0), fragment_ref(2, 10)}, nullptr},
      {"same offsets", {fragment_ref(1, 0), fragment_ref(2, 0)}, "fragment list chunk has zero size"},
      {"descending",
       {fragment_ref(1, 10), fragment_ref(2, 5)},
       "fragment list offset_content is not strictly increasing inside content window"},
      {"zero hash",
       {fragment_ref(1, 0), fragment_ref(0, 10)},
       "fragment list entry 1 at content offset 10 has a zero hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is checked, also outside the range asked for.
    auto wanted = wanted_entries(c.entries, 20, 0, 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(wanted);
      // The result is half-open: {0, 1} is entry 0 alone, the one entry overlapping [0, 1). The
      // double dereference goes through the expected and then the optional, which is empty when no
      // entry overlaps.
      EXPECT_EQ(**wanted, (std::pair<size_t, size_t>{0, 1}));
    } else {
      // Asserted rather than expected, since calling `error()` on a result that holds a value is
      // undefined.
      ASSERT_FALSE(wanted);
      EXPECT_EQ(wanted.error().to_string(), c.error);
    }
  }
  // Entries take 40 bytes: 85 bytes hold two and leave 5 ignored, while 39 bytes hold none.
  EXPECT_EQ(list_entries(std::vector<uint8_t>(85)).size(), 2u);
  EXPECT_TRUE(list_entries(std::vector<uint8_t>(39)).empty());
}

TEST(VornStorageWalk, SublistCoverageTexts) {
  struct Case {
    const char* name;
    FragmentReference parent;
    std::vector<FragmentReference> sublist;
    uint64_t size;
    EntryWindow window;
    const char* error;
  };
  const std::vector<FragmentReference> from_100 = {fragment_ref(3, 100), fragment_ref(4, 150)};
  // The rows vary the fitting one, where a sublist starting at 100 with 100 bytes fills the window
  // 100..200. In "starts elsewhere" the end still agrees, 120 + 80 = 200, so the start alone is
  // wrong. In "overflow" 100 + (UINT64_MAX - 99) is one past the largest value and would wrap to
  // 0.
  const Case cases[] = {
      {"fits", fragment_ref(1, 100), from_100, 100, {100, 200}, nullptr},
      {"zero parent hash",
       fragment_ref(0, 100),
       from_100,
       100,
       {100, 200},
       "fragment list entry at content offset 100 has a zero hash"},
      {"parent elsewhere",
       fragment_ref(1, 90),
       from_100,
       100,
       {100, 200},
       "fragment list entry at content offset 90 is given the window 100..200"},
      {"window backwards",
       fragment_ref(1, 100),
       from_100,
       100,
       {100, 50},
       "fragment list entry at content offset 100 is given the window 100..50"},
      {"empty sublist", fragment_ref(1, 100), {}, 100, {100, 200}, "fragment sublist at offset 100 is empty"},
      {"zero size",
       fragment_ref(1, 100),
       from_100,
       0,
       {100, 200},
       "fragment sublist at offset 100 expands to zero bytes"},
      {"starts elsewhere",
       fragment_ref(1, 100),
       {fragment_ref(3, 120)},
       80,
       {100, 200},
       "fragment sublist starts at 120 but its parent entry places it at 100"},
      {"overflow",
       fragment_ref(1, 100),
       from_100,
       UINT64_MAX - 99,
       {100, 200},
       "fragment sublist offset + content size overflows u64"},
      {"size disagrees",
       fragment_ref(1, 100),
       from_100,
       99,
       {100, 200},
       "fragment sublist at content offset 100 expands to 99 bytes but its parent's list gives it 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto covered = sublist_coverage(c.parent, c.sublist, c.size, c.window);
    if (c.error == nullptr) {
      EXPECT_TRUE(covered);
    } else {
      ASSERT_FALSE(covered);
      EXPECT_EQ(covered.error().to_string(), c.error);
    }
  }
}

// Hand-made trees in a store.
struct HandTree {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Fills the next leaf's bytes and then moves on, so leaves of equal size still get different
  // content and hashes. As a single byte it repeats after 256 leaves.
  uint8_t next = 1;

  // Content size equals payload size because the bytes are stored as they are.
  FragmentReference leaf(uint64_t offset, uint32_t size) {
    std::vector<uint8_t> bytes(size, next++);
    return put(offset, Fragment{0, size, size}, bytes);
  }
  // The list is placed at its first entry's offset, as a sublist has to start where its parent
  // entry puts it. `size` is taken on trust, which lets a test state a wrong one. An empty
  // `entries` throws from `at(0)`.
  FragmentReference list(const std::vector<FragmentReference>& entries, uint64_t size) {
    return put(entries.at(0).offset_content, header(entries, size), payload(entries));
  }
  static Fragment header(const std::vector<FragmentReference>& entries, uint64_t size) {
    return Fragment{Fragment::FLAG_LIST, static_cast<uint32_t>(entries.size() * FragmentReference::SIZE), size};
  }
  // Copies the entries as they lie in memory, so this relies on an entry's memory layout being its
  // stored form, `SIZE` bytes long.
  static std::vector<uint8_t> payload(const std::vector<FragmentReference>& entries) {
    std::vector<uint8_t> bytes(entries.size() * FragmentReference::SIZE);
    std::memcpy(bytes.data(), entries.data(), bytes.size());
    return bytes;
  }
  FragmentReference put(uint64_t offset, Fragment f, const std::vector<uint8_t>& bytes) {
    FragmentReference r;
    r.hash = hash::hash_slice(std::span(bytes));
    r.offset_content = offset;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(run(store->put(Partition{}, Address{r.hash, tree_context()}, f, Bytes::copy_from(bytes), true)));
    return r;
  }
  // Walks the root list over [start, end): the walk's result and the leaves sent.
  std::pair<std::expected<void, error::StorageError>, std::vector<LeafReference>> walk(
      const std::vector<FragmentReference>& root, uint64_t size, uint64_t start, uint64_t end) {
    // The root is handed straight to the walk and never put in the store; what its entries name
    // has to be stored already if the walk is to load it.
    FragmentWithPayload top{header(root, size), Bytes::copy_from(payload(root))};
    return run(
        [&]()
            -> boost::asio::awaitable<std::pair<std::expected<void, error::StorageError>, std::vector<LeafReference>>> {
          // Nothing is received until the walk has returned, so the capacity must hold every leaf
          // it emits. A tree with more than 64 leaves in range needs a larger queue or a
          // concurrent receiver.
          auto queue = platform::async::channel<LeafReference>(64);
          auto rx = std::move(queue.second);
          auto walking = walk_fragment_tree(read::ReadArgs{store, Partition{}, {}, nullptr, nullptr}, tree_context(),
                                            top, start, end, std::move(queue.first));
          auto walked = co_await std::move(walking);
          std::vector<LeafReference> out;
          // The walk owned the sole sender and has finished, so `recv` yields the queued leaves
          // and then nothing, which ends the loop.
          for (;;) {
            auto receiving = rx.recv();
            auto got = co_await std::move(receiving);
            if (!got) break;
            out.push_back(*got);
          }
          co_return std::pair{std::move(walked), std::move(out)};
        }());
  }
};

// A leaf is at most 262,144 bytes wide, also one outside the range.
TEST(VornStorageWalk, ALeafWiderThanTheThresholdIsRefused) {
  for (const uint64_t width : {262'144u, 262'145u}) {
    SCOPED_TRACE(width);
    HandTree t;
    // The last entry's width comes from the root's stated size, not from the stored leaf: 10 +
    // width less its offset of 10 gives `width`, though the leaf holds 10 bytes. The range [0, 5)
    // touches the first leaf only.
    std::vector<FragmentReference> root = {t.leaf(0, 10), t.leaf(10, 10)};
    auto [walked, leaves] = t.walk(root, 10 + width, 0, 5);
    if (width == 262'144u) {
      ASSERT_TRUE(walked) << walked.error().to_string();
      ASSERT_EQ(leaves.size(), 1u);
      EXPECT_EQ(leaves[0].window_end, 5u);
    } else {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().to_string(), "fragment list chunk size 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144");
    }
  }
}

class VornStorageTree : public ::testing::Test {
 protected:
  // 1,000,000 bytes in chunks of 262,144 make four leaves, starting at 0, 262,144, 524,288 and
  // 786,432, the last 213,568 bytes long. The tests' expected numbers follow from these
  // boundaries. The chunk size is also the widest leaf the walk accepts.
  void SetUp() override {
    data = random_bytes(1'000'000, 77);
    fragment_engine::WriteOptions options;
    options.fixed_chunk_size = 262'144;
    auto written = run(write::write_content(options, Bytes::copy_from(data), store, Partition{}, tree_context(),
                                            nullptr, {}, std::nullopt));
    ASSERT_TRUE(written);
    address = *written;
    auto root_load = run(read::load_fragment({}, store, address, Partition{}, nullptr));
    ASSERT_TRUE(root_load);
    root = *root_load;
  }
  read::ReadArgs args() { return read::ReadArgs{store, Partition{}, {}, nullptr, nullptr}; }

  // GoogleTest builds a new fixture for each test, so no test sees another's stored fragments.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::vector<uint8_t> data;
  Address address;
  vorn_base::types::FragmentWithPayload root;
};

TEST_F(VornStorageTree, WalkEmitsTheLeavesOfTheRange) {
  auto leaves = run([&]() -> boost::asio::awaitable<std::vector<LeafReference>> {
    // The range overlaps two leaves, so a queue of four takes them all before the first is
    // received.
    auto queue = platform::async::channel<LeafReference>(4);
    auto rx = std::move(queue.second);
    auto walking = walk_fragment_tree(args(), tree_context(), root, 300'000, 600'000, std::move(queue.first));
    auto walked = co_await std::move(walking);
    EXPECT_TRUE(walked);
    std::vector<LeafReference> out;
    for (;;) {
      auto receiving = rx.recv();
      auto leaf = co_await std::move(receiving);
      if (!leaf) break;
      out.push_back(*leaf);
    }
    co_return out;
  }());
  ASSERT_EQ(leaves.size(), 2u);
  // The range starts 37,856 bytes into the second leaf, which delivers 224,288 bytes. The third
  // therefore lands at 224,288 and gives its first 75,712, together the 300,000 asked for.
  EXPECT_EQ(leaves[0].window_start, 300'000u - 262'144u);
  EXPECT_EQ(leaves[0].window_end, 262'144u);
  EXPECT_EQ(leaves[0].dest_offset, 0u);
  EXPECT_EQ(leaves[1].window_start, 0u);
  EXPECT_EQ(leaves[1].window_end, 600'000u - 524'288u);
  EXPECT_EQ(leaves[1].dest_offset, 524'288u - 300'000u);
  // The whole leaf's size, not that of the window taken from it.
  EXPECT_EQ(leaves[1].leaf_size, 262'144u);
  EXPECT_EQ(leaves[0].hash, hash::hash_slice(std::span(data).subspan(262'144, 262'144)));
}

TEST_F(VornStorageTree, WalkEndsQuietlyWhenTheConsumerLeaves) {
  auto walked = run([&]() -> boost::asio::awaitable<std::expected<void, error::StorageError>> {
    // Four leaves are to go through a queue of one whose receiver is destroyed before the walk
    // starts, so success shows that the walk stops on a closed queue instead of failing or
    // waiting.
    auto queue = platform::async::channel<LeafReference>(1);
    { auto gone = std::move(queue.second); }
    auto walking = walk_fragment_tree(args(), tree_context(), root, 0, data.size(), std::move(queue.first));
    auto walked = co_await std::move(walking);
    co_return walked;
  }());
  EXPECT_TRUE(walked);
}

TEST_F(VornStorageTree, BufferReadsRefuseMalformedListsAndDepth) {
  struct Case {
    const char* name;
    vorn_base::types::FragmentWithPayload list;
    uint32_t depth;
    const char* error;
  };
  // The short list is one byte under a whole entry and is read at depth 0, so depth plays no part
  // in its refusal. The second row uses a good list at 17, one past the limit.
  const Case cases[] = {
      {"39-byte list",
       {Fragment{1, 39, 100}, Bytes::copy_from(std::vector<uint8_t>(39, 1))},
       0,
       "Defragmenting malformed fragment list, size 39 is too small"},
      {"too deep", root, 17, "defragment recursion depth exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Allocated anew for each case because the read takes ownership of it.
    auto buffer = caller_buffer::CallerBuffer::allocate(10);
    auto got = run(read_defragment(args(), address, c.list, 0, 10, std::move(buffer), c.depth));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
  // Sixteen nested levels below a root are allowed.
  auto buffer = caller_buffer::CallerBuffer::allocate(10);
  // The same root refused at 17 is read at 16, so the limit itself is inclusive.
  EXPECT_TRUE(run(read_defragment(args(), address, root, 0, 10, std::move(buffer), 16)));
}

TEST_F(VornStorageTree, ReadIntoWantsAnExactSlice) {
  // One byte over and one byte under the content: both are refused, with different messages, so a
  // larger slice is not just partly filled.
  std::vector<uint8_t> longer(data.size() + 1);
  auto too_long = run(read::read_into({}, std::nullopt, store, longer, address, Partition{}, nullptr));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "unexpected size: slice 1000001 vs content 1000000");
  std::vector<uint8_t> shorter(data.size() - 1);
  auto too_short = run(read::read_into({}, std::nullopt, store, shorter, address, Partition{}, nullptr));
  ASSERT_FALSE(too_short);
  EXPECT_NE(too_short.error().to_string().find("content of 1000000 bytes exceeds the 999999 byte destination buffer"),
            std::string::npos);
  // The zero address is read without touching anything.
  std::vector<uint8_t> untouched(3, 7);
  // Succeeds although the slice is three bytes long, so no size is held against it. The fill of 7
  // would reveal a write, even one of zeros.
  EXPECT_TRUE(run(read::read_into({}, std::nullopt, store, untouched, Address{}, Partition{}, nullptr)));
  EXPECT_EQ(untouched, (std::vector<uint8_t>(3, 7)));
}

}  // namespace
