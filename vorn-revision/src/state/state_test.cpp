/*
 * Drives a State through its whole life against in-memory stores: records are stored as blobs,
 * loaded with State::deserialize, changed through node_add or block writers, serialized again and
 * read back. The helpers at the top build on each other, from a raw blob to a record to a State
 * over a chosen tree, so a test can plant a malformed byte at any layer and see which call reports
 * it. Node ids carry their location, block index above the low nine bits and slot within them, and
 * many expected ids follow from that. Two wrapper stores forward to real ones and refuse a single
 * kind of request, which shows what State does when storage fails halfway. Asynchronous calls go
 * through block_on, so steps run in order except where a test spawns tasks itself.
 */
#include "vorn-revision/src/state/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/async/join_set.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::state {
namespace {

namespace leaf = vorn_base::error;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;
using vorn_revision::testing::memory_context;

// Gives hashes that are easy to tell apart and that no test stores content under, so one can stand
// for a value to recognise or for an address with nothing behind it.
Hash filled_hash(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

// Writes under the zero Context, and read_blob builds its address with the same one; the two have
// to agree or the content would not be found again.
Hash store_blob(const SharedContext& context, std::span<const uint8_t> bytes) {
  auto written = block_on(immutable::write(context, Context::zero(), Bytes::copy_from(bytes),
                                           immutable::write_options_from_repository(*context)));
  EXPECT_TRUE(written) << written.error().debug_string();
  return written->hash;
}

// A failed read is recorded and gives an empty vector, so callers check the size before they index
// into the bytes.
std::vector<uint8_t> read_blob(const SharedContext& context, Hash hash) {
  auto read = block_on(
      immutable::read(context, Address{hash, Context::zero()}, immutable::read_options_from_repository(*context)));
  EXPECT_TRUE(read) << read.error().debug_string();
  return read ? std::vector<uint8_t>(read->begin(), read->end()) : std::vector<uint8_t>{};
}

// Fills in what a loadable record needs. With the default zero tree hash the State still loads and
// accepts nodes, starting from a fresh tree.
StateData record_with(uint32_t version, Hash tree_hash = Hash::zero()) {
  StateData data;
  data.magic = STATE_DATA_MAGIC;
  data.version = version;
  data.tree_hash = tree_hash;
  return data;
}

// The system's own text of an error: an Oversized leaf's context, else the display.
std::string text_of(const StateErrors& error) {
  // Limit errors keep their full wording in the context field, and the tests compare that wording
  // as a whole string.
  if (const auto* big = error.get_if<leaf::Oversized>()) return big->context;
  return error.to_string();
}

Hash store_record(const SharedContext& context, const StateData& data) { return store_blob(context, data.to_bytes()); }

// A stored State whose tree is the given record.
SharedState state_with_tree(const SharedContext& context, const Tree& tree) {
  // The tree goes in first because the record holds its address. Deserializing does not look into
  // the tree, so a damaged one passes here and is reported later by tree() or block().
  const Hash tree_hash = store_blob(context, tree.to_bytes());
  auto loaded = block_on(State::deserialize(context, store_record(context, record_with(2, tree_hash))));
  EXPECT_TRUE(loaded) << loaded.error().debug_string();
  return *loaded;
}

// The template holds the hash of the name and not the name itself, so the same name has to be
// handed to node_add for lookups and paths to agree.
Node node_template(std::string_view name, uint16_t flags) {
  Node n;
  n.flags = flags;
  n.name_hash = vorn_storage::hash::hash_string(name);
  return n;
}

// Adds a node at the head of the parent's child chain and returns its id. Nodes are files by
// default; a test that wants a directory passes NoFlags. On failure the result is NO_NODE, which
// no expected id equals, so the comparison in the caller fails as well.
uint32_t add_node(const SharedState& state, const SharedContext& context, uint32_t parent, const std::string& name,
                  uint16_t flags = NodeFlags::File) {
  auto added = block_on(state->node_add(context, name, node_template(name, flags), parent));
  EXPECT_TRUE(added) << name << ": " << added.error().debug_string();
  return added ? *added : NO_NODE;
}

// Edits a node in place, past the checks node_add makes, which is how the tests create damage. The
// change is meant to be read back through the same State: the block is not registered as modified
// here, as write_record does for file metadata.
void rewrite_node(const SharedState& state, const SharedContext& context, uint32_t id,
                  const std::function<void(Node&)>& change) {
  // Upper bits select the block and the low nine the slot: id 512 is block 1 slot 0, id 513 is
  // block 1 slot 1.
  auto block = block_on(state->block(id >> 9, context));
  // An ASSERT in a void helper leaves just the helper; the calling test is marked as failed but
  // runs on.
  ASSERT_TRUE(block);
  auto writer = (*block)->writer();
  change(writer.node(id & 0x1ff));
}

// --- the two records ----------------------------------------------------------------------

TEST(StateRecord, WrittenRecordAndTreeHaveTheirExactLayouts) {
  auto context = memory_context();
  StateData stored = record_with(2);
  // Each flag bit is set in the stored record, yet 0x1E is what loads: bit 0x01, the dirty mark,
  // and the three top bits are dropped. Reading a State therefore cannot make it look modified.
  stored.flags = 0xFF;
  stored.revision_number = 9;
  std::fill(std::begin(stored.reserved0), std::end(stored.reserved0), 0xAB);
  std::fill(std::begin(stored.reserved1), std::end(stored.reserved1), 0xCD);
  auto loaded = block_on(State::deserialize(context, store_record(context, stored)));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  auto state = *loaded;
  EXPECT_EQ(state->header().flags, 0x1Eu);
  EXPECT_FALSE(state->is_dirty());

  // Makes the State dirty, without which serialize would answer the old address and there would be
  // no new record to inspect.
  add_node(state, context, 0, "a.txt");
  auto written = block_on(state->serialize(context));
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_FALSE(state->is_dirty());
  EXPECT_EQ(state->revision(), *written);

  const auto record = read_blob(context, *written);
  ASSERT_EQ(record.size(), 320u);
  // Spelled out as bytes so that the layout is pinned apart from the struct: three little-endian
  // 32-bit words for magic, version 2 and flags. The flags are 0x1E although the State was dirty
  // when it was written, so the dirty mark stays out of storage.
  const std::vector<uint8_t> record_head = {0x8E, 0x20, 0x7A, 0xD3, 0x02, 0, 0, 0, 0x1E, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 12), record_head);
  // Reserved bytes go through load and serialize unchanged. They begin at offset 12 and run to the
  // last byte, 319, with the known fields between the two ranges.
  EXPECT_EQ(record[12], 0xAB);
  EXPECT_EQ(record[319], 0xCD);
  EXPECT_EQ(record[24], 9);
  EXPECT_EQ(vorn_storage::hash::hash_slice(record), *written) << "the address is the record's hash";

  Hash tree_hash;
  // The record keeps the tree's address at offset 96; following it by hand shows that the tree was
  // stored under the hash the record names.
  std::memcpy(tree_hash.bytes.data(), record.data() + 96, 32);
  const auto tree = read_blob(context, tree_hash);
  ASSERT_EQ(tree.size(), 288u);
  const std::vector<uint8_t> tree_head = {0x05, 0xBF, 0x71, 0x3C, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(tree.begin(), tree.begin() + 16), tree_head);

  // A clean State answers its address without writing; a new one answers zero.
  EXPECT_EQ(*block_on(state->serialize(context)), *written);
  EXPECT_TRUE(block_on(State::new_empty()->serialize(context))->is_zero());
}

TEST(StateRecord, ReadErrorsNameTheirCause) {
  auto context = memory_context();
  struct Case {
    uint32_t magic;
    uint32_t version;
    const char* text;  // null: loads
  };
  // Versions 1 and 2 load. 3 to 4094 count as newer formats and ask for an upgrade, while 0 and
  // 4095 are outside the range and invalid, so both edges are tried. The last two rows have a
  // wrong magic; the final one also has version 3 and still reports a corrupt header, which shows
  // that the magic is checked first.
  const Case cases[] = {
      {STATE_DATA_MAGIC, 1, nullptr},
      {STATE_DATA_MAGIC, 2, nullptr},
      {STATE_DATA_MAGIC, 3, "Upgrade format: 3"},
      {STATE_DATA_MAGIC, 4094, "Upgrade format: 4094"},
      {STATE_DATA_MAGIC, 0, "Invalid format: 0"},
      {STATE_DATA_MAGIC, 4095, "Invalid format: 4095"},
      {0xD37A208F, 2, "Corrupt header"},
      {0, 3, "Corrupt header"},
  };
  for (const auto& c : cases) {
    StateData data = record_with(c.version);
    data.magic = c.magic;
    auto loaded = block_on(State::deserialize(context, store_record(context, data)));
    if (!c.text) {
      ASSERT_TRUE(loaded) << c.version << ": " << loaded.error().debug_string();
      continue;
    }
    ASSERT_FALSE(loaded) << c.version;
    EXPECT_EQ(loaded.error().to_string(), c.text);
  }

  // A record cut short, or one with bytes after it, is no record: the read of
  // exactly 320 bytes fails.
  const auto whole = record_with(2).to_bytes();
  // The copy is bounded by the shorter of the two sizes: 100 and 319 truncate the record, while
  // 400 holds the whole 320 bytes followed by 80 zero bytes.
  for (const size_t length : {size_t{100}, size_t{319}, size_t{400}}) {
    std::vector<uint8_t> bytes(length, 0);
    std::memcpy(bytes.data(), whole.data(), std::min(length, whole.size()));
    auto loaded = block_on(State::deserialize(context, store_blob(context, bytes)));
    ASSERT_FALSE(loaded) << length;
    // rfind with position 0 is a prefix test; the text after the prefix may differ between
    // lengths.
    EXPECT_EQ(loaded.error().to_string().rfind("Failed to read state data", 0), 0u)
        << length << ": " << loaded.error().to_string();
  }

  // Nothing is stored at this address. Both the error's kind and its context are checked, since
  // callers can branch on NotFound while a reader of the log needs to know what was looked for.
  auto missing = block_on(State::deserialize(context, filled_hash(0x5A)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::NotFound>()) << missing.error().debug_string();
  EXPECT_NE(missing.error().debug_string().find("state data address not found"), std::string::npos)
      << missing.error().debug_string();

  // The zero hash is not looked up: it stands for the empty State, which has a zero revision, one
  // block that is also the head for allocation, and a root without children.
  auto empty = block_on(State::deserialize(context, Hash::zero()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->revision().is_zero());
  auto fresh = block_on((*empty)->tree(context));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->block_count, 1u);
  EXPECT_EQ(fresh->unused_head, 0u);
  auto children = block_on((*empty)->node_children(context, 0));
  ASSERT_TRUE(children) << children.error().debug_string();
  EXPECT_TRUE(children->empty());
}

TEST(StateRecord, TreeAndBlockErrorsNameTheirCause) {
  auto context = memory_context();
  struct Case {
    const char* name;
    uint32_t magic;
    uint32_t version;
    uint32_t block_count;
    const char* text;  // null: loads
  };
  // The block limit is inclusive, so 1000000 loads and 1000001 does not. The last row is wrong in
  // both magic and version and must report the magic, the same order of checks as for the record.
  const Case cases[] = {
      {"at the block limit", TREE_MAGIC, 1, 1000000, nullptr},
      {"above the block limit", TREE_MAGIC, 1, 1000001, "tree block count 1000001 exceeds limit 1000000"},
      {"newer tree", TREE_MAGIC, 2, 1, "Tree invalid format: 2"},
      {"wrong magic before version", 0x3C71BF06, 2, 1, "Tree corrupt header"},
  };
  for (const auto& c : cases) {
    Tree tree;
    tree.magic = c.magic;
    tree.version = c.version;
    tree.block_count = c.block_count;
    auto state = state_with_tree(context, tree);
    auto got = block_on(state->tree(context));
    if (!c.text) {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // Just the row above the limit may be Oversized; this also catches a format error that is
    // reported under the wrong kind.
    EXPECT_EQ(got.error().is<leaf::Oversized>(), c.block_count > TREE_BLOCK_LIMIT) << c.name;
    EXPECT_EQ(text_of(got.error()), c.text) << c.name;
  }

  // A tree record cut short fails its exact read.
  {
    // The record around the short tree is valid, so deserialize succeeds and the failure shows up
    // at the first tree() call, with 288 bytes wanted and 200 found.
    const auto whole_tree = Tree::fresh().to_bytes();
    const std::vector<uint8_t> short_tree(whole_tree.begin(), whole_tree.begin() + 200);
    const Hash short_hash = store_blob(context, short_tree);
    auto loaded = block_on(State::deserialize(context, store_record(context, record_with(2, short_hash))));
    ASSERT_TRUE(loaded) << loaded.error().debug_string();
    auto got = block_on((*loaded)->tree(context));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().debug_string().find("Failed to deserialize tree"), std::string::npos)
        << got.error().debug_string();
    EXPECT_NE(got.error().debug_string().find("unexpected size: slice 288 vs content 200"), std::string::npos)
        << got.error().debug_string();
  }

  // A block index at the tree's count, and a stored block of a newer layout.
  std::vector<uint8_t> newer(sizeof(node::NodeBlockData), 0);
  // A zeroed block whose 32-bit version, at offset 20, is set to 2, a layout the reader does not
  // accept.
  const uint32_t version = 2;
  std::memcpy(newer.data() + 20, &version, 4);
  const Hash block_hash = store_blob(context, newer);
  // The block list is a run of 32-byte hashes, one for each block. Entry 0 stays zero and entry 1,
  // at offset 32, names the newer block.
  std::vector<uint8_t> list(64, 0);
  std::memcpy(list.data() + 32, block_hash.bytes.data(), 32);
  Tree tree;
  tree.block_count = 2;
  tree.node_block_list_hash = store_blob(context, list);
  auto state = state_with_tree(context, tree);
  // With two blocks the valid indexes are 0 and 1, so 2 is the first one refused.
  auto beyond = block_on(state->block(2, context));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "Invalid block index: 2");
  EXPECT_FALSE(block_on(state->try_block(2, context)));
  auto newer_block = block_on(state->block(1, context));
  ASSERT_FALSE(newer_block);
  EXPECT_EQ(newer_block.error().to_string(),
            "New revision state node block format encountered, please update your wyv client: version 2");
  // A zero entry in the list means that no block was stored for that index. It is read as an empty
  // block instead of an error, with the root's slot already counted as used.
  auto zero_entry = block_on(state->block(0, context));
  ASSERT_TRUE(zero_entry) << zero_entry.error().debug_string();
  EXPECT_EQ((*zero_entry)->reader().data().slots_used, 1u) << "block 0 keeps the root's slot";
}

TEST(StateRecord, HeaderFlagRules) {
  auto state = State::new_empty();
  state->set_revert();
  // Neither the revert nor the cherry-pick mark makes the State dirty; setting the other parent
  // does.
  state->set_cherry_pick();
  EXPECT_FALSE(state->is_dirty());
  state->set_parent_other(filled_hash(1));
  // 0x1D is made of the revert and cherry-pick bits (0x18), the other-parent bit (0x04) and the
  // dirty bit (0x01). A zero parent takes 0x04 away, leaving 0x19, and the reset takes 0x18 away,
  // leaving 0x01: undoing marks does not make the State clean.
  EXPECT_EQ(state->header().flags, 0x1Du);
  state->set_parent_other(Hash::zero());
  EXPECT_EQ(state->header().flags, 0x19u);
  state->reset_merge_conflict_flags();
  EXPECT_EQ(state->header().flags, 0x01u);
}

TEST(StateRecord, TheRootHashMovesFromBlockZeroIntoTheTree) {
  auto context = memory_context();
  auto state = State::new_empty();
  // Succeeds without loading anything; the call acts on a block 0 that is already in memory.
  ASSERT_TRUE(block_on(state->update_tree_root_hash(context))) << "block 0 not in memory: nothing to do";
  add_node(state, context, 0, "a");
  // Serializing first leaves the State clean, so the dirty check further down can be credited to
  // the root hash move.
  auto written = block_on(state->serialize(context));
  ASSERT_TRUE(written);
  // Makes sure block 0 is in memory, which the move needs, and gives a handle through which the
  // cleared root is seen afterwards.
  auto block0 = block_on(state->block(0, context));
  ASSERT_TRUE(block0);
  rewrite_node(state, context, 0, [](Node& root) {
    root.address.hash = filled_hash(0x42);
    root.size = 99;
  });
  ASSERT_TRUE(block_on(state->update_tree_root_hash(context)));
  // A copy of the tree, taken after the move, so the delta calls below do not alter what is
  // checked here.
  const Tree tree = *state->tree_readonly();
  EXPECT_EQ(tree.root_hash, filled_hash(0x42));
  EXPECT_EQ(tree.root_size, 99u);
  EXPECT_TRUE(state->is_dirty());
  const Node root = (*block0)->node(0);
  // The values are moved and not copied: once the tree holds them, the root node's hash and size
  // are back to zero.
  EXPECT_TRUE(root.address.hash.is_zero());
  EXPECT_EQ(root.size, 0u);

  ASSERT_TRUE(state->set_delta_block(filled_hash(5), 3));
  // Repeating the hash with another count succeeds but changes nothing, so the count stays 3 and
  // does not become 8.
  ASSERT_TRUE(state->set_delta_block(filled_hash(5), 8));
  EXPECT_EQ(state->tree_readonly()->delta_count, 3u) << "the same hash keeps its count";
  // tree_readonly does not load on demand; on a State whose tree was not needed yet it returns an
  // error.
  EXPECT_EQ(State::new_empty()->tree_readonly().error().to_string(), "Tree not loaded");
}

// --- allocation -----------------------------------------------------------------------------

TEST(StateAllocation, SlotsComeFromTheFreeChainNeverTheRootAndTheLastBlock) {
  auto context = memory_context();
  auto state = State::new_empty();
  // Slot 0 of block 0 belongs to the root, so the first node gets 1.
  EXPECT_EQ(add_node(state, context, 0, "a"), 1u);
  EXPECT_EQ(add_node(state, context, 0, "b"), 2u);
  EXPECT_EQ(add_node(state, context, 0, "c"), 3u);
  // A freed slot is handed out before a never-used one.
  {
    auto block = block_on(state->block(0, context));
    auto writer = (*block)->writer();
    // The node is unlinked before it is discarded; otherwise c would still point to slot 2, and
    // the chain would run into whatever node is put there next.
    writer.node(3).sibling = 1;  // b (2) leaves the chain c -> b -> a first
    writer.discard_node(0, 2);
  }
  // Slot 2 comes back although slot 4 has not been used yet.
  EXPECT_EQ(add_node(state, context, 0, "d"), 2u);

  // A damaged block 0 that counts no slot in use still never hands out the root.
  rewrite_node(state, context, 0, [](Node& root) { root.name_hash = 77; });
  {
    // The free chain is empty again, since d took slot 2, so the next slot comes from the counter.
    // A count of 0 would point at the root; allocation starts at 1 anyway, and the marker 77 set
    // on the root shows that it was left alone.
    auto block = block_on(state->block(0, context));
    (*block)->writer().data().slots_used = 0;
  }
  EXPECT_EQ(add_node(state, context, 0, "e"), 1u);
  EXPECT_EQ(block_on(state->node(context, 0))->name_hash, 77u);

  // No usable head: the last block in memory takes the node and becomes the head.
  Tree tree;
  tree.block_count = 2;
  // With NO_NODE as head, no block is offered as having room, although block 1 is empty.
  tree.unused_head = NO_NODE;
  auto other = state_with_tree(context, tree);
  // Loading block 1 puts it in memory, where allocation can find it. The node gets id 512, slot 0
  // of block 1: the reserved root slot exists in block 0 alone. The tree still has two blocks,
  // because nothing had to be appended.
  auto last = block_on(other->block(1, context));
  ASSERT_TRUE(last);
  EXPECT_EQ(add_node(other, context, 0, "x"), 512u);
  EXPECT_EQ(other->unused_head(), 1u);
  EXPECT_EQ(other->block_count(), 2u);
}

TEST(StateAllocation, AFullHeadIsRetiredAndAFreshBlockTakesOver) {
  auto context = memory_context();
  auto state = State::new_empty();
  uint32_t id = 0;
  // Rounds 0 to 510 fill slots 1 to 511 of block 0. Round 511 finds it full and gets id 512, the
  // first slot of block 1.
  for (int i = 0; i < 512; ++i) id = add_node(state, context, 0, "n" + std::to_string(i));
  EXPECT_EQ(id, 512u) << "block 0 holds 511 nodes besides the root";
  EXPECT_EQ(state->unused_head(), 1u);
  EXPECT_EQ(state->block_count(), 2u);
  auto block0 = block_on(state->block(0, context));
  // A full block leaves the list of blocks with room and keeps no link into it, so later
  // allocations go straight to the new head.
  EXPECT_EQ((*block0)->reader().data().next_free_block, NO_NODE);
}

TEST(StateAllocation, AtTheBlockLimitNothingChanges) {
  auto context = memory_context();
  Tree tree;
  // The count sits at the limit, there is no head, and the last block is not in memory, so adding
  // a node would need a new block.
  tree.block_count = TREE_BLOCK_LIMIT;
  tree.unused_head = NO_NODE;
  auto state = state_with_tree(context, tree);
  auto added = block_on(state->node_add(context, "x", node_template("x", NodeFlags::File), 0));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is<leaf::Oversized>());
  EXPECT_EQ(text_of(added.error()), "tree block count limit reached: 1000000");
  // The refusal comes before any bookkeeping changes: count, head and the tree itself read as they
  // did before the call.
  EXPECT_EQ(state->block_count(), TREE_BLOCK_LIMIT);
  EXPECT_EQ(state->unused_head(), NO_NODE);
  EXPECT_EQ(block_on(state->tree(context))->block_count, TREE_BLOCK_LIMIT);
}

TEST(StateAllocation, ConcurrentAddsUnderOneParentLeaveOneConsistentChain) {
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t dir = add_node(state, context, 0, "dir", NodeFlags::NoFlags);
  constexpr int kTasks = 8, kEach = 200;
  // State, context and task number are parameters and not captures. A coroutine copies its
  // parameters into its own frame, while captures live in the lambda object, which may be gone
  // when the coroutine resumes.
  auto body = [](SharedState s, SharedContext c, int task) -> boost::asio::awaitable<bool> {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "t" + std::to_string(task) + "_" + std::to_string(i);
      // The parent is written as 1 because a lambda without captures cannot see dir; the check
      // that dir equals 1 guards this.
      auto adding = s->node_add(c, name, node_template(name, NodeFlags::File), 1);
      auto added = co_await std::move(adding);
      if (!added) co_return false;
    }
    co_return true;
  };
  auto all = [&]() -> boost::asio::awaitable<int> {
    platform::async::JoinSet<bool> tasks;
    for (int t = 0; t < kTasks; ++t) tasks.spawn(vorn_base::runtime::core_runtime(), body(state, context, t));
    int ok = 0;
    while (!tasks.empty()) {
      auto joining = tasks.join_next();
      auto done = co_await std::move(joining);
      // The result is nested, so a task counts when one was joined, it ended with a value, and
      // that value is true.
      if (done && *done && **done) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(dir, 1u);
  EXPECT_EQ(block_on(all()), kTasks);
  auto children = block_on(state->node_children(context, dir));
  ASSERT_TRUE(children) << children.error().debug_string();
  // 1600 children plus the directory and the root need 1602 slots, more than three blocks of 512
  // hold, so the tasks also race on retiring full blocks and adding new ones.
  EXPECT_EQ(children->size(), size_t{kTasks * kEach});
  // Equal sizes mean that no node turns up twice in the chain; with the count above, no add was
  // lost or linked in two places. The next check rules out the root as a child.
  EXPECT_EQ(std::set<uint32_t>(children->begin(), children->end()).size(), children->size());
  EXPECT_EQ(std::count(children->begin(), children->end(), 0u), 0);
  for (uint32_t id : *children) {
    // Resolving the path walks up the parent links and reads the names, so a node whose name or
    // parent was mixed up by a concurrent add shows here.
    auto path = block_on(state->node_path(context, id));
    ASSERT_TRUE(path);
    ASSERT_TRUE(path->starts_with("dir/t")) << *path;
  }
}

TEST(StateBlocks, ConcurrentLoadsOfOneBlockShareOneHandle) {
  auto context = memory_context();
  auto original = State::new_empty();
  // 511 nodes go to block 0, 512 to block 1 and the last 77 to block 2, so indexes 1 and 2 both
  // exist in the stored State.
  for (int i = 0; i < 1100; ++i) add_node(original, context, 0, "f" + std::to_string(i));
  auto written = block_on(original->serialize(context));
  ASSERT_TRUE(written);
  // A second State over the same record starts without blocks in memory, so the tasks below really
  // have to load them.
  auto loaded = block_on(State::deserialize(context, *written));
  ASSERT_TRUE(loaded);
  auto state = *loaded;
  constexpr int kTasks = 16;
  auto all = [&]() -> boost::asio::awaitable<std::set<const node::NodeBlock*>> {
    platform::async::JoinSet<const node::NodeBlock*> tasks;
    for (int t = 0; t < kTasks; ++t) {
      auto body = [](SharedState s, SharedContext c, uint32_t index) -> boost::asio::awaitable<const node::NodeBlock*> {
        auto loading = s->block(index, c);
        auto block = co_await std::move(loading);
        // The retention ring keeps the block, so a task that ends first cannot let it go.
        co_return block ? block->get() : nullptr;
      };
      // The index alternates between 1 and 2, so eight tasks compete for each block.
      tasks.spawn(vorn_base::runtime::core_runtime(), body(state, context, 1 + t % 2));
    }
    // Addresses are compared, not contents: two tasks that each built their own copy of a block
    // would add an extra entry. A failed load adds nullptr, which is looked for separately.
    std::set<const node::NodeBlock*> seen;
    while (!tasks.empty()) {
      auto joining = tasks.join_next();
      auto done = co_await std::move(joining);
      if (done && *done) seen.insert(**done);
    }
    co_return seen;
  };
  auto seen = block_on(all());
  EXPECT_EQ(seen.size(), 2u) << "one block per index";
  EXPECT_EQ(seen.count(nullptr), 0u);
  EXPECT_EQ(state->block_counts().first, 2u) << "both loaded blocks are in the retention ring";
}

// --- lookup, children and paths -----------------------------------------------------------------

TEST(StateLookup, ChildrenAreNewestFirstAndNamesMatchInAnyCase) {
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t dir = add_node(state, context, 0, "Dir", NodeFlags::NoFlags);
  const uint32_t b = add_node(state, context, dir, "b");
  const uint32_t a = add_node(state, context, dir, "Readme.md");
  const uint32_t c = add_node(state, context, dir, "c");
  auto children = block_on(state->node_children(context, dir));
  ASSERT_TRUE(children);
  // Each add links the new node in front of its siblings, so the order is the reverse of the order
  // of adding and does not depend on the names.
  EXPECT_EQ(*children, (std::vector<uint32_t>{c, a, b}));

  // Lookup compares name hashes, and hash_string gives the same hash for README.md and Readme.md.
  // The name is stored as it was given, which is why the path further down reads Dir/Readme.md.
  auto found = block_on(state->find_subnode(context, dir, vorn_storage::hash::hash_string("README.md")));
  ASSERT_TRUE(found) << found.error().debug_string();
  EXPECT_EQ(*found, a);
  auto by_path = block_on(state->find_relative(context, "dir/readme.MD", 0));
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->first.node, a);
  EXPECT_EQ(by_path->first.repository, context->repository_id);
  auto record = block_on(state->find_node(context, "Dir/b"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name_hash, vorn_storage::hash::hash_string("b"));
  // An empty relative path names the starting node itself.
  EXPECT_EQ(block_on(state->find_relative(context, "", dir))->first.node, dir);

  struct Missing {
    const char* path;
  };
  // An unknown name, a step below a file and a name absent from the root all end as NodeNotFound,
  // so a caller need not tell them apart.
  for (const Missing& m : {Missing{"Dir/nope"}, Missing{"Dir/b/below-a-file"}, Missing{".vorn"}}) {
    auto lost = block_on(state->find_relative(context, m.path, 0));
    ASSERT_FALSE(lost) << m.path;
    EXPECT_TRUE(lost.error().is<leaf::NodeNotFound>()) << m.path;
  }

  auto collected = block_on(state->collect_children_unsorted(context, dir, false, false));
  ASSERT_TRUE(collected);
  auto sorted = collected->nodes;
  // Collected nodes are unsorted; named_node_sort orders them by name hash, which is neither
  // alphabetical nor the order of adding.
  named_node_sort(sorted);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                             [](const auto& x, const auto& y) { return x.name_hash < y.name_hash; }));
  EXPECT_EQ(sorted.size(), 3u);

  auto path = block_on(state->node_path(context, a));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "Dir/Readme.md");
  EXPECT_EQ(*block_on(state->node_path(context, 0)), "");
  EXPECT_FALSE(*block_on(state->path_from_ancestor(context, dir, a)));
  EXPECT_EQ(block_on(format_parent_child_chain(state, context, dir)), fmt::format("{} -> {} -> {}", c, a, b));
  // b is a file and has no children; the text says so instead of being an empty string.
  EXPECT_EQ(block_on(format_parent_child_chain(state, context, b)), "<empty>");

  auto walk = block_on(StateNodeChildrenWithNameIterator::create(state, context, dir));
  ASSERT_TRUE(walk);
  std::vector<std::string> names;
  for (;;) {
    // Two layers are checked: a failed step is an error, while a successful step without a value
    // is the end of the chain.
    auto step = block_on(walk->next());
    ASSERT_TRUE(step);
    if (!*step) break;
    names.push_back(std::get<2>(**step).to_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"c", "Readme.md", "b"}));
}

TEST(StateLookup, DamagedChainsGiveInvalidNodeHierarchyNeverAHang) {
  // Each damage function receives the ids of all three children, used or not, so that one
  // signature fits every case.
  struct Case {
    const char* name;
    std::function<void(const SharedState&, const SharedContext&, uint32_t a, uint32_t b, uint32_t c)> damage;
  };
  // The intact chain is c, b, a. In the first case b is still reached from dir but names the root
  // as its parent. In the second, a points back to c, so the walk would go round without end if it
  // did not notice.
  const Case cases[] = {
      {"child names another parent", [](const SharedState& s, const SharedContext& ctx, uint32_t, uint32_t b,
                                        uint32_t) { rewrite_node(s, ctx, b, [](Node& n) { n.parent = 0; }); }},
      {"siblings loop back", [](const SharedState& s, const SharedContext& ctx, uint32_t a, uint32_t,
                                uint32_t c) { rewrite_node(s, ctx, a, [c](Node& n) { n.sibling = c; }); }},
  };
  for (const auto& k : cases) {
    auto context = memory_context();
    auto state = State::new_empty();
    const uint32_t dir = add_node(state, context, 0, "dir", NodeFlags::NoFlags);
    const uint32_t a = add_node(state, context, dir, "a");
    const uint32_t b = add_node(state, context, dir, "b");
    const uint32_t c = add_node(state, context, dir, "c");
    k.damage(state, context, a, b, c);
    // The hash is meant to match none of the children, so the search cannot stop early and has to
    // meet the damage.
    auto sub = block_on(state->find_subnode(context, dir, 12345));
    ASSERT_FALSE(sub) << k.name;
    EXPECT_TRUE(sub.error().is<leaf::InvalidNodeHierarchy>()) << k.name << ": " << sub.error().debug_string();
    auto listed = block_on(state->node_children(context, dir));
    ASSERT_FALSE(listed) << k.name;
    EXPECT_TRUE(listed.error().is<leaf::InvalidNodeHierarchy>()) << k.name;
    auto collected = block_on(state->collect_children_unsorted(context, dir, true, false));
    ASSERT_FALSE(collected) << k.name;
    EXPECT_TRUE(collected.error().is<leaf::InvalidNodeHierarchy>()) << k.name;
  }

  // A loop of parent links.
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t x = add_node(state, context, 0, "x", NodeFlags::NoFlags);
  const uint32_t y = add_node(state, context, x, "y", NodeFlags::NoFlags);
  // x now has y as its parent and y has x, so climbing from y alternates between the two and does
  // not arrive at the root.
  rewrite_node(state, context, x, [y](Node& n) { n.parent = y; });
  auto path = block_on(state->node_path(context, y));
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is<leaf::InvalidNodeHierarchy>());
}

TEST(StateLookup, AddingUnderADiscardedParentOrWithABadNameTakesNoSlot) {
  auto context = memory_context();
  auto state = State::new_empty();
  const uint32_t dir = add_node(state, context, 0, "dir", NodeFlags::NoFlags);
  // The slash makes the name unacceptable. That is found while the name is stored, when a slot has
  // already been taken, so the failed add has to undo that step.
  auto bad = block_on(state->node_add(context, "a/b", node_template("a/b", NodeFlags::File), dir));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().debug_string().find("Storing new node name"), std::string::npos) << bad.error().debug_string();
  // dir has id 1, so getting 2 here, and not 3, shows that the slot was returned.
  EXPECT_EQ(add_node(state, context, dir, "ok"), 2u) << "the failed add gave its slot back";
  // Sets the flag alone and leaves the node linked, so the refusal has to come from the check of
  // the parent's flags.
  rewrite_node(state, context, dir, [](Node& n) { n.flags |= NodeFlags::Discarded; });
  auto refused = block_on(state->node_add(context, "z", node_template("z", NodeFlags::File), dir));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "cannot add a child to a discarded node");
}

// --- serialization ---------------------------------------------------------------------------------

// Forwards to a real store; while armed, a put of a 320-byte content (a
// State record) fails as if the store had gone away.
class FailingRecordStore final : public vorn_storage::immutable_store::ImmutableStore {
 public:
  using Inner = std::shared_ptr<vorn_storage::immutable_store::ImmutableStore>;
  template <class T>
  using R = vorn_storage::immutable_store::StoreResult<T>;
  using Partition = vorn_base::types::Partition;
  using StoreError = vorn_storage::immutable_store::StoreError;
  using StoreGuard = vorn_storage::immutable_store::StoreGuard;
  explicit FailingRecordStore(Inner inner) : inner_(std::move(inner)) {}
  // Starts out false, so a test can write its first State normally and arm the failure afterwards.
  std::atomic<bool> armed{false};

  // Reports the wrapper's own type, so code that asks for a concrete store type does not take it
  // for the inner one.
  const std::type_info& type_id() const noexcept override { return typeid(FailingRecordStore); }
  bool is_local_store() const noexcept override { return inner_->is_local_store(); }
  // The handle passed on is inner_, not the one received, here and in the other forwarding calls:
  // the inner store expects a handle to itself, and the one received refers to the wrapper.
  R<std::optional<StoreGuard>> hold_for_command(Handle) override { return inner_->hold_for_command(inner_); }
  std::optional<StoreGuard> try_join_claim() override { return inner_->try_join_claim(); }
  R<std::optional<StoreGuard>> hold_for_task(Handle) override { return inner_->hold_for_task(inner_); }
  bool isolates_partitions() const noexcept override { return inner_->isolates_partitions(); }
  R<vorn_storage::immutable_store::StoreGetData> get(Handle, Partition p, Address a) override {
    return inner_->get(inner_, p, a);
  }
  R<void> query(Handle, Partition p, std::span<const Address> a,
                std::span<vorn_storage::immutable_store::StoreMatchResult> r) override {
    return inner_->query(inner_, p, a, r);
  }
  R<vorn_storage::immutable_store::StoreGetData> get_metadata(Handle, Partition p, Address a) override {
    return inner_->get_metadata(inner_, p, a);
  }
  R<void> put(Handle, Partition p, Address a, vorn_base::types::Fragment f, std::optional<Bytes> payload,
              bool force) override {
    // Recognises a State record by its size alone. The 288-byte tree still gets through, so a
    // serialize can store what the record points to and then fail at the last step.
    if (armed.load() && f.size_content == sizeof(StateData)) return refuse();
    return inner_->put(inner_, p, a, f, std::move(payload), force);
  }
  R<void> obliterate(Handle, Partition p, Address a,
                     std::shared_ptr<vorn_storage::immutable_store::ObliterationCounts> c) override {
    return inner_->obliterate(inner_, p, a, std::move(c));
  }
  R<uint64_t> evict(Handle, uint64_t capacity, bool sync,
                    std::shared_ptr<vorn_storage::immutable_store::GcEventSink> sink) override {
    return inner_->evict(inner_, capacity, sync, std::move(sink));
  }
  R<std::optional<uint64_t>> compact(Handle, uint64_t max_size, std::optional<uint64_t> at, bool flag,
                                     std::shared_ptr<vorn_storage::immutable_store::GcEventSink> sink) override {
    return inner_->compact(inner_, max_size, at, flag, std::move(sink));
  }
  boost::asio::awaitable<std::optional<uint64_t>> compact_resume_at(Handle) override {
    return inner_->compact_resume_at(inner_);
  }
  size_t max_query_batch() const noexcept override { return inner_->max_query_batch(); }
  R<void> flush(Handle, bool sync) override { return inner_->flush(inner_, sync); }
  R<void> verify(Handle, bool heal) override { return inner_->verify(inner_, heal); }
  R<void> copy(Handle, Partition sp, Address sa, Partition tp, Context tc, bool mark, bool second) override {
    return inner_->copy(inner_, sp, sa, tp, tc, mark, second);
  }

 private:
  // As a coroutine it delivers the error when awaited, the way a real store call would.
  static R<void> refuse() { co_return std::unexpected(StoreError(leaf::Disconnected{})); }
  Inner inner_;
};

TEST(StateSerialize, ARecordWriteThatFailedIsWrittenByTheNextSerialize) {
  auto failing = std::make_shared<FailingRecordStore>(testing::memory_immutable_store());
  auto context = memory_context(failing);
  auto state = State::new_empty();
  add_node(state, context, 0, "a");
  auto first = block_on(state->serialize(context));
  ASSERT_TRUE(first) << first.error().debug_string();

  // Changes the header and nothing in the tree, so the record is what the next serialize has to
  // write.
  state->set_revision_number(4);
  failing->armed = true;
  auto refused = block_on(state->serialize(context));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug_string().find("Failed to serialize state"), std::string::npos)
      << refused.error().debug_string();
  EXPECT_TRUE(state->is_dirty()) << "the record still has to be written";
  // After the failure the State still names the last record that was stored, not the one that was
  // refused.
  EXPECT_EQ(state->revision(), *first);

  failing->armed = false;
  auto second = block_on(state->serialize(context));
  ASSERT_TRUE(second) << second.error().debug_string();
  // The revision number is part of the record, so the new record has a new address; reading it
  // back shows that the number was not lost with the failed write.
  EXPECT_NE(*second, *first);
  auto back = block_on(State::deserialize(context, *second));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->revision_number(), 4u);
}

TEST(StateSerialize, AVersionOneStateRewritesEveryBlockInTheCurrentLayout) {
  auto context = memory_context();
  auto original = State::new_empty();
  // 511 nodes fill block 0 and the other 89 go to block 1, which gives the two blocks counted in
  // the log below.
  for (int i = 0; i < 600; ++i) add_node(original, context, 0, "f" + std::to_string(i));
  auto written = block_on(original->serialize(context));
  ASSERT_TRUE(written);
  // The header is taken after serialize, so it already names the stored tree. Changing the version
  // to 1 gives an older record over the same blocks.
  StateData old = original->header();
  old.version = 1;
  auto v1 = block_on(State::deserialize(context, store_record(context, old)));
  ASSERT_TRUE(v1);
  (*v1)->mark_dirty();
  // Starts after the setup, so the messages of the first serialize are not captured. The State was
  // marked dirty just before, because a clean one would return its address without upgrading
  // anything.
  vorn_base::testing::LogCapture logs(vorn_base::log::Level::Detail);
  auto rewritten = block_on((*v1)->serialize(context));
  ASSERT_TRUE(rewritten) << rewritten.error().debug_string();
  // The one-time upgrade is a warning; the count of blocks each serialization writes (here both
  // blocks of 600 nodes) an information line.
  std::vector<std::pair<vorn_base::log::Level, std::string>> told;
  // Other components may log during the write too, so only this target's messages are kept, in the
  // order they came.
  for (const auto& r : logs.records()) {
    if (r.target == "vorn_revision::state") told.emplace_back(r.level, r.message);
  }
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told[0], std::pair(vorn_base::log::Level::Warn, std::string("Updating all state block name hashes")));
  EXPECT_EQ(told[1], std::pair(vorn_base::log::Level::Info, std::string("Serializing 2 dirty blocks")));
  EXPECT_EQ((*v1)->header().version, 2u);
  EXPECT_EQ((*v1)->block_counts().second, 0u) << "every rewritten block was written and released";
  auto back = block_on(State::deserialize(context, *rewritten));
  auto children = block_on((*back)->node_children(context, 0));
  ASSERT_TRUE(children);
  // The children are still complete after the rewrite, so the upgrade changed the layout and kept
  // the nodes.
  EXPECT_EQ(children->size(), 600u);
}

// --- the instance's pair ---------------------------------------------------------------------------

// Delegates to a real key/value store but cannot answer for the staged anchor.
class StagedUnreadableStore final : public vorn_storage::mutable_store::MutableStore {
 public:
  template <class T>
  using R = vorn_storage::mutable_store::StoreResult<T>;
  using KeyType = vorn_base::types::KeyType;
  using Partition = vorn_base::types::Partition;
  using StoreError = vorn_storage::immutable_store::StoreError;
  StagedUnreadableStore(std::shared_ptr<MutableStore> inner, Hash staged_key)
      : inner_(std::move(inner)), staged_key_(staged_key) {}
  R<std::optional<vorn_storage::immutable_store::StoreGuard>> hold_for_command(Handle) override {
    return inner_->hold_for_command(inner_);
  }
  std::optional<vorn_storage::immutable_store::StoreGuard> try_join_claim() override {
    return inner_->try_join_claim();
  }
  R<Hash> load(Handle, Partition p, Hash key, KeyType type) override {
    // Compares the key and nothing else. The current anchor and the branch go through, so a
    // failure can be put down to the staged anchor, and stores to that key still work.
    if (key == staged_key_) return refuse();
    return inner_->load(inner_, p, key, type);
  }
  R<void> store(Handle, Partition p, Hash key, Hash value, KeyType type) override {
    return inner_->store(inner_, p, key, value, type);
  }
  R<Hash> compare_and_swap(Handle, Partition p, Hash key, Hash expected, Hash value, KeyType type) override {
    return inner_->compare_and_swap(inner_, p, key, expected, value, type);
  }
  R<vorn_storage::store_types::KeyValueStream> list(Handle, Partition p, KeyType type) override {
    return inner_->list(inner_, p, type);
  }
  R<void> flush(Handle, bool sync) override { return inner_->flush(inner_, sync); }

 private:
  static R<Hash> refuse() { co_return std::unexpected(StoreError(leaf::Disconnected{})); }
  std::shared_ptr<MutableStore> inner_;
  Hash staged_key_;
};

TEST(StateLoading, TheInstancePairComesFromItsAnchorsAndAStagedReadErrorIsReturned) {
  using repository::context::ContextPaths;
  using repository::context::RemoteState;
  using repository::context::RepositoryContext;
  ::test_support::TempDir root;
  std::filesystem::create_directories(root / ".vorn");
  auto immutable = testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> kv = opened->first;
  instance::InstanceId id;
  id.bytes.fill(0xA1);
  vorn_base::types::Partition repository_id;
  repository_id.bytes.fill(3);
  // Both contexts built here share the immutable store, the repository id and the instance id and
  // differ in the key/value store alone. Anchors written through the first are therefore what the
  // second one looks for.
  auto context_over = [&](std::shared_ptr<vorn_storage::mutable_store::MutableStore> store) {
    auto made = RepositoryContext::new_with_state(ContextPaths{root.path(), root / ".vorn"}, immutable, store,
                                                  repository_id, id.bytes, RemoteState::no_remote(), nullptr, nullptr)
                    .with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
    return std::make_shared<const RepositoryContext>(std::move(made));
  };
  auto context = context_over(kv);

  // Two States with different content, so their addresses differ and the result shows which of
  // them an anchor led to.
  auto current = State::new_empty();
  add_node(current, context, 0, "current");
  const Hash current_hash = *block_on(current->serialize(context));
  auto staged = State::new_empty();
  add_node(staged, context, 0, "staged");
  const Hash staged_hash = *block_on(staged->serialize(context));
  Context branch;
  branch.bytes.fill(9);
  ASSERT_TRUE(block_on(instance::store_current_anchor_branch(context, branch)));
  ASSERT_TRUE(block_on(instance::store_current_anchor(context, current_hash)));

  struct Case {
    const char* name;
    std::optional<Hash> staged_anchor;
    bool expect_staged;
  };
  // A staged anchor equal to the current one counts as nothing staged, so the second State of the
  // result is null in the first two cases and set in the third.
  const Case cases[] = {{"nothing staged", std::nullopt, false},
                        {"staged equals current", current_hash, false},
                        {"staged work", staged_hash, true}};
  for (const auto& c : cases) {
    if (c.staged_anchor) {
      ASSERT_TRUE(block_on(instance::store_staged_anchor(context, *c.staged_anchor)));
    } else {
      // No staged anchor has been written when the first case gets here, so deleting an absent one
      // has to succeed.
      ASSERT_TRUE(block_on(instance::delete_staged_anchor(context)));
    }
    auto pair = block_on(State::deserialize_current_and_staged(context));
    ASSERT_TRUE(pair) << c.name << ": " << pair.error().debug_string();
    EXPECT_EQ(std::get<0>(*pair)->revision(), current_hash) << c.name;
    EXPECT_EQ(std::get<1>(*pair) != nullptr, c.expect_staged) << c.name;
    EXPECT_EQ(std::get<2>(*pair), branch) << c.name;
  }

  // Computes the very key under which the staged anchor is stored, so that the wrapper refuses
  // that one load. A valid staged anchor is still there from the last case; treating the error as
  // absence would hide staged work.
  const Hash staged_key = instance::anchor_key(instance::kAnchorStaged, id).hash;
  auto unreadable = context_over(std::make_shared<StagedUnreadableStore>(kv, staged_key));
  auto refused = block_on(State::deserialize_current_and_staged(unreadable));
  ASSERT_FALSE(refused) << "an unreadable staged anchor is not \"nothing staged\"";
  EXPECT_NE(refused.error().debug_string().find("Disconnected"), std::string::npos) << refused.error().debug_string();
}

TEST(StateRevisionMetadata, TheRevisionsBlobIsReadAndDecoded) {
  auto context = memory_context();
  auto state = State::new_empty();
  // No metadata hash has been set yet, so there is nothing to fetch and the defaults are the
  // correct answer, not an error.
  auto none = block_on(state->revision_metadata(context));
  ASSERT_TRUE(none) << none.error().debug_string();
  EXPECT_EQ(*none, revision::RevisionMetadata{}) << "no metadata blob reads as the defaults";

  metadata::Metadata m;
  ASSERT_TRUE(m.set_string("message", "Light the scene"));
  ASSERT_TRUE(m.set_u64("timestamp", 1'760'000'000'000));
  ASSERT_TRUE(m.set_branch(Context::from_bytes(filled_hash(3).bytes)));
  auto stored = block_on(metadata::Metadata::serialize(m, context));
  ASSERT_TRUE(stored) << stored.error().debug_string();
  // The State is not serialized; revision_metadata follows the hash in the header held in memory.
  state->set_metadata_hash(*stored);
  auto read = block_on(state->revision_metadata(context));
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(read->message, "Light the scene");
  EXPECT_EQ(read->timestamp, 1'760'000'000'000u);
  EXPECT_EQ(read->branch, Context::from_bytes(filled_hash(3).bytes));
  // The State's branch agrees with the one decoded from its metadata blob.
  EXPECT_EQ(block_on(state->branch(context)), read->branch);

  // A hash that is set but has no blob behind it is an error, unlike the unset hash at the start,
  // which gave defaults.
  state->set_metadata_hash(filled_hash(9));
  auto missing = block_on(state->revision_metadata(context));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug_string().find("Failed to deserialize metadata"), std::string::npos)
      << missing.error().debug_string();
}

// Per-file records written into a State that was loaded from the store must
// survive the next serialize, exactly as they do for a State built in memory
// (where adding the nodes had already made the State modified).
TEST(StateSerialize, FileMetadataWrittenIntoALoadedStateSurvivesTheRoundTrip) {
  struct Case {
    std::string name;
    bool reload_first;
    bool had_records;  // the loaded State already carries a file-metadata list
  };
  // The second and third cases matter most: a loaded State starts clean, so writing the record
  // must itself make it dirty, or serialize would return the old address and drop the change.
  for (const Case& c : std::vector<Case>{{"fresh State", false, false},
                                         {"loaded State without records", true, false},
                                         {"loaded State with records", true, true}}) {
    SCOPED_TRACE(c.name);
    auto context = memory_context();
    auto state = State::new_empty();
    const uint32_t a = add_node(state, context, 0, "a");
    const uint32_t b = add_node(state, context, 0, "b");
    auto write_record = [&](const SharedState& s, uint32_t id, uint8_t fill) {
      // File metadata is addressed like nodes, by the same block index and slot, so a node's id
      // finds its record.
      auto block = block_on(s->block_file_metadata(id >> 9, context));
      ASSERT_TRUE(block) << block.error().debug_string();
      // Read before the write, so it tells whether the block was registered earlier; asking
      // afterwards could hide the first change.
      const bool was_modified = (*block)->modified();
      (*block)->writer().node(id & 0x1ff).revision[0] = filled_hash(fill);
      // Registering the block is all a writer does: it makes the State modified.
      if (!was_modified) s->block_file_metadata_modified(*block, id >> 9);
    };
    if (c.had_records) write_record(state, b, 7);
    if (c.reload_first) {
      auto written = block_on(state->serialize(context));
      ASSERT_TRUE(written) << written.error().debug_string();
      auto loaded = block_on(State::deserialize(context, *written));
      ASSERT_TRUE(loaded) << loaded.error().debug_string();
      // From here on the loaded State replaces the one built in memory, whose added nodes would
      // have made it dirty anyway.
      state = *loaded;
    }
    write_record(state, a, 9);
    auto written = block_on(state->serialize(context));
    ASSERT_TRUE(written) << written.error().debug_string();
    auto back = block_on(State::deserialize(context, *written));
    ASSERT_TRUE(back) << back.error().debug_string();
    // Read through a third State, so the value has to come from the store and not from a block
    // still held by the writing one.
    auto block = block_on((*back)->block_file_metadata(a >> 9, context));
    ASSERT_TRUE(block) << block.error().debug_string();
    EXPECT_EQ((*block)->node(a & 0x1ff).revision[0], filled_hash(9));
    // a is node 1 and b is node 2, so their records share block 0. With earlier records, b's 7 has
    // to survive next to a's 9, which fails if the write starts from an empty block instead of the
    // stored one.
    EXPECT_EQ((*block)->node(b & 0x1ff).revision[0], c.had_records ? filled_hash(7) : Hash::zero());
  }
}

}  // namespace
}  // namespace vorn_revision::state
