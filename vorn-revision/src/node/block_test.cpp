/*
 * Exercises the node block and the file metadata block against an in-memory store. A test either
 * builds a block through its writer, writes it and loads it back, or lays out raw bytes by hand
 * with put_le and store_blob, so that load meets an old layout, a wrong size or damaged content.
 * The hand-built images fix the byte offsets that the conversions rely on, so changing a stored
 * layout means changing those numbers too. Coroutines run to their end through block_on, which
 * lets the tests read as plain sequential code. The last groups look up old name tables directly
 * and inspect how blobs are cut in the store.
 */
#include "vorn-revision/src/node/block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/nametable.h"
#include "vorn-revision/src/node/file_metadata.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::node {
namespace {

using vorn_base::allocator::heapbuf::HeapBuf;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;
using vorn_revision::testing::memory_context;

// T sets how many bytes are written, so callers name it explicitly: put_le<uint16_t> with a plain
// literal writes two bytes where deduction would write an int. The bytes are copied in the host's
// order, so the offsets hold on a little-endian host. There is no bounds check; b must already
// reach at + sizeof v.
template <class T>
void put_le(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Stores under the zero context, with options taken from the repository in the context. The
// returned address is what a load is given, so hand-made bytes take the same read path as a block
// that was really written.
Address store_blob(const repository::context::SharedContext& context, const std::vector<uint8_t>& bytes) {
  auto written = block_on(immutable::write(context, Context::zero(), Bytes::copy_from(bytes),
                                           immutable::write_options_from_repository(*context)));
  EXPECT_TRUE(written) << written.error().debug_string();
  return *written;
}

// A failed lookup is recorded as a test failure and yields an empty string, so the comparison at
// the call site also fails instead of reading a missing value.
std::string name_of(const NodeBlock& block, uint32_t slot) {
  auto name = block.node_name_ref(slot);
  EXPECT_TRUE(name) << name.error().debug_string();
  return name ? name->to_string() : std::string();
}

// Gives a slot the name, as the tree does when it adds a node.
void name_slot(NodeBlock& block, uint32_t slot, std::string_view name) {
  auto w = block.writer();
  Node& n = w.node(slot);
  // The node's present offset and length go in so that the store can reuse the old place; they are
  // overwritten only after it succeeded. For a slot that never had a name both are 0.
  auto stored = w.node_name_store(name, n.name_offset, n.name_length);
  // A fatal assertion leaves only this helper, not the calling test. On a refused name the node
  // keeps its old offset, length and hash, and the test runs on with the failure recorded.
  ASSERT_TRUE(stored) << stored.error().debug_string();
  n.name_offset = stored->first;
  n.name_length = stored->second;
  n.name_hash = vorn_storage::hash::hash_string(name);
}

TEST(NodeBlockLayoutTest, StoredSizes) {
  EXPECT_EQ(sizeof(NodeBlockData), 49280u);
  // Blocks are stored as plain memory images, so a changed struct size changes the stored format.
  // The file metadata block is a header of 32 bytes and 512 records of 128: 32 + 65,536 = 65,568.
  EXPECT_EQ(sizeof(NodeFileMetadata), 128u);
  EXPECT_EQ(sizeof(NodeFileMetadataBlockData), 65568u);
}

TEST(NodeBlockTest, NewEmptyBlockWritesWithoutNames) {
  auto context = memory_context();
  NodeBlock block = NodeBlock::new_zeroed();
  EXPECT_EQ(block.reader().data().next_free_block, 0xFFFFFFFFu);
  EXPECT_EQ(block.reader().data().format_version, 1u);
  auto address = block_on(block.write(context));
  ASSERT_TRUE(address) << address.error().debug_string();
  // With no names there is no name blob to point at, and the zero hash stands for that.
  EXPECT_TRUE(block.reader().data().names_hash.is_zero());
}

// The area grows as follows: "first" takes 0 to 4 and "second" 5 to 10, so it is 11 bytes long. A
// new name goes over the old one only if it is no longer than it and the old one does not end at
// the area's size.
TEST(NodeBlockTest, NameStoreOverwritesInPlaceUnlessTheOldNameEndsTheArea) {
  NodeBlock block = NodeBlock::new_zeroed();
  auto w = block.writer();
  auto a = w.node_name_store("first", 0, 0);
  auto b = w.node_name_store("second", 0, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (std::pair<uint32_t, uint32_t>{0, 5}));
  EXPECT_EQ(*b, (std::pair<uint32_t, uint32_t>{5, 6}));
  EXPECT_NE(w.data().flags & BLOCK_NAMES_APPENDED, 0u);
  // Old length 5 at offset 0 ends at 5, not at 11, and 4 bytes fit, so the offset stays 0 and the
  // area does not grow.
  auto shorter = w.node_name_store("firs", 0, 5);  // fits the old place
  EXPECT_EQ(*shorter, (std::pair<uint32_t, uint32_t>{0, 4}));
  // The old name ends at 5 + 6 = 11, the area's size. Although 5 bytes would fit, the name goes to
  // offset 11 and the area becomes 16 bytes long.
  auto last = w.node_name_store("secon", 5, 6);  // old bytes end the area: appended
  EXPECT_EQ(*last, (std::pair<uint32_t, uint32_t>{11, 5}));
  // Slot space at 0 now counts as 4 bytes, the length passed in, so 7 bytes do not fit and go to
  // the end at 16.
  auto longer = w.node_name_store("firstly", 0, 4);
  EXPECT_EQ(*longer, (std::pair<uint32_t, uint32_t>{16, 7}));
}

TEST(NodeBlockTest, NameAreaStopsAtFourMebibytes) {
  HeapBuf area = HeapBuf::with_capacity_in(NODE_NAME_MAX_SIZE, nullptr);
  // The area is filled directly, without nodes that refer to it, because only its size matters
  // here. Four bytes below the limit, the next name can land exactly on it.
  area.extend_from_slice(std::vector<uint8_t>(NODE_NAME_MAX_SIZE - 4, 'x'));
  NodeBlock block = NodeBlock::new_with_name(NodeBlockData::new_from_heap_zeroed(), std::move(area));
  auto w = block.writer();
  EXPECT_TRUE(w.node_name_store("abcd", 0, 0));  // exactly 4,194,304
  // The limit is inclusive: one byte more would make 4,194,305. The refusal comes back as an error
  // value, and its text gives the size the area would have reached.
  auto refused = w.node_name_store("e", 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Oversized: node name store would grow to 4194305 bytes, exceeds NODE_NAME_MAX_SIZE 4194304");
}

// The first argument of discard_node decides when a block counts as empty: block 0 still holds the
// root, so it resets at one slot left, while other blocks reset at none. A reset drops the free
// chain, and slots are then handed out from the start again.
TEST(NodeBlockTest, DiscardsKeepTheFreeChainAndResetEmptyBlocks) {
  NodeBlock five = NodeBlock::new_zeroed();
  {
    auto w = five.writer();
    auto slot = w.take_slot();
    ASSERT_EQ(slot, 0u);
    w.discard_node(5, *slot);
    EXPECT_EQ(w.data().slots_used, 0u);
    EXPECT_EQ(w.data().free_count, 0u);
    EXPECT_EQ(w.data().free_head, 0u);
  }
  NodeBlock zero = NodeBlock::new_zeroed();
  {
    auto w = zero.writer();
    w.data().slots_used = 1;  // the root
    auto a = w.take_slot();
    auto b = w.take_slot();
    w.discard_node(0, *a);
    // The root and b are still in use, so this discard does not reset the block. The slot joins
    // the free chain, linked through its sibling field, where 0xFFFFFFFF marks the end.
    EXPECT_EQ(w.data().free_count, 1u);
    EXPECT_EQ(w.node(*a).flags, NodeFlags::Discarded);
    EXPECT_EQ(w.node(*a).sibling, 0xFFFFFFFFu);
    w.discard_node(0, *b);
    // Now only the root is left. slots_used goes back to 1 rather than 0, and the chain that held
    // a is forgotten along with b.
    EXPECT_EQ(w.data().slots_used, 1u);
    EXPECT_EQ(w.data().free_count, 0u);
  }
  NodeBlock full = NodeBlock::new_zeroed();
  {
    auto w = full.writer();
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(w.take_slot());
    // All 512 slots are handed out, so the next request gets nothing instead of a slot number out
    // of range.
    EXPECT_FALSE(w.take_slot());
    w.discard_node(1, 7);
    // The writer remembers that this discard opened a slot in a block that had none.
    EXPECT_TRUE(w.was_full);
    w.discard_node(1, 9);
    // Discards push at the front: after 7 and then 9 the chain reads 9, 7. Taking a slot pops 9
    // and leaves 7 as the only free one, which the checks on the reader below rely on.
    EXPECT_EQ(w.node(9).sibling, 7u);
    EXPECT_EQ(w.take_slot(), 9u);  // the chain's head first
  }
  EXPECT_FALSE(full.reader().is_node_in_use(7));
  EXPECT_TRUE(full.reader().is_node_in_use(9));
  EXPECT_TRUE(full.reader().is_node_in_use(8));
}

TEST(NodeBlockTest, WriteCompactsLiveNamesAndLoadReadsTheSameBlock) {
  auto context = memory_context();
  NodeBlock block = NodeBlock::new_zeroed();
  {
    // The braces end this writer before name_slot asks the block for one of its own.
    auto w = block.writer();
    for (int i = 0; i < 3; ++i) w.take_slot();
  }
  name_slot(block, 0, "root-name-long");
  name_slot(block, 1, "b");
  name_slot(block, 2, "c.txt");
  name_slot(block, 0, "renamed-root-x-y");  // longer: appended, leaving a hole
  auto address = block_on(block.write(context));
  ASSERT_TRUE(address) << address.error().debug_string();
  // Before the write the area holds 14 + 1 + 5 + 16 = 36 bytes, 14 of them the root's abandoned
  // first name. Compaction keeps the 22 live bytes and clears the appended flag.
  EXPECT_EQ(block.reader().names().size(), 16u + 1 + 5);
  EXPECT_EQ(block.reader().data().flags & BLOCK_NAMES_APPENDED, 0u);

  auto slot = std::make_shared<nametable::NameTableSlot>(Hash::zero());
  auto loaded = block_on(NodeBlock::load(context, *address, slot));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  // Loading brings in the block image alone. The names come with the separate
  // deserialize_nametable call, which has to run before a name can be read.
  EXPECT_FALSE(loaded->names_loaded());
  ASSERT_TRUE(block_on(loaded->deserialize_nametable(context)));
  // A byte comparison works because write also updates the block in memory: compacted name
  // offsets, flags and names hash are the same there as in the stored image.
  EXPECT_EQ(std::memcmp(&loaded->reader().data(), &block.reader().data(), sizeof(NodeBlockData)), 0);
  EXPECT_EQ(name_of(*loaded, 0), "renamed-root-x-y");
  EXPECT_EQ(name_of(*loaded, 2), "c.txt");
}

TEST(NodeBlockTest, CompactionWaitsWhileADiscardIsMarked) {
  auto context = memory_context();
  NodeBlock block = NodeBlock::new_zeroed();
  {
    auto w = block.writer();
    for (int i = 0; i < 2; ++i) w.take_slot();
  }
  name_slot(block, 0, "aaaa");
  name_slot(block, 1, "bbbb");
  // Slot 0 stays in use, so block 3 is not reset and slot 1 keeps its discarded mark until the
  // write.
  block.writer().discard_node(3, 1);
  ASSERT_TRUE(block_on(block.write(context)));
  // Both names survive, 4 + 4 bytes, although slot 1 is discarded. Compacting at once would have
  // left 4.
  EXPECT_EQ(block.reader().names().size(), 8u);
}

TEST(NodeBlockTest, NewerFormatIsRefused) {
  auto context = memory_context();
  std::vector<uint8_t> bytes(sizeof(NodeBlockData), 0);
  // Offset 20 holds the format version. The blob has exactly the current size, so it is taken for
  // the current layout and it is the version, 2 against the known 1, that stops the load.
  put_le<uint32_t>(bytes, 20, 2);
  auto loaded = block_on(NodeBlock::load(context, store_blob(context, bytes), nullptr));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "New revision state node block format encountered, please update your wyv client: version 2");
}

TEST(NodeBlockTest, BlobOfNoLayoutFails) {
  auto context = memory_context();
  // What the read of the oldest intermediate layout finds, for a blob shorter
  // than it and for one longer than the largest layout.
  const struct Case {
    size_t size;
    const char* found;
  } cases[] = {
      {1000, "unexpected size: slice 45184 vs content 1000"},
      {70000, "content of 70000 bytes exceeds the 45184 byte destination buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto loaded = block_on(NodeBlock::load(context, store_blob(context, std::vector<uint8_t>(c.size, 1)), nullptr));
    ASSERT_FALSE(loaded);
    // debug_string is searched rather than to_string compared, since the test wants both the outer
    // message and the cause found beneath it.
    const std::string text = loaded.error().debug_string();
    EXPECT_NE(text.find("Deserialize node block failed"), std::string::npos) << text;
    EXPECT_NE(text.find(c.found), std::string::npos) << text;
  }
}

// An old record has one 32-bit word where the current node has separate flags and mode. The cases
// show that bits are remapped one by one, not split into halves: 0x10011 gives flags 0x11 and mode
// 1, but 0x4000000, also above bit 15, becomes flag 0x4000 with mode 0.
TEST(NodeBlockTest, V2BlockConvertsFlagsModeAndFileChild) {
  auto context = memory_context();
  std::vector<uint8_t> bytes(NODE_BLOCK_V2_SIZE, 0);
  put_le<uint32_t>(bytes, 4, 4);  // slots used
  put_le<uint32_t>(bytes, 16, 0xFFFFFFFFu);
  struct Case {
    uint32_t word;
    uint16_t flags;
    uint16_t mode;
    uint32_t child;
  };
  const Case cases[] = {
      {0x10011, 0x11, 1, 0}, {0x100, 0x8000, 0, 77}, {0x8000, 0x8, 0, 77}, {0x4000000, 0x4000, 0, 77}};
  for (size_t k = 0; k < 4; ++k) {
    // Old records are 88 bytes long and follow a header of 128, so record 3 starts at 392. The
    // word is at 0 in a record, the child at 4 and the size at 32.
    const size_t r = 128 + 88 * k;
    put_le<uint32_t>(bytes, r, cases[k].word);
    put_le<uint32_t>(bytes, r + 4, 77);
    put_le<uint64_t>(bytes, r + 32, 1000 + k);
  }
  auto loaded = block_on(NodeBlock::load(context, store_blob(context, bytes), nullptr));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  for (size_t k = 0; k < 4; ++k) {
    const Node n = loaded->node(static_cast<uint32_t>(k));
    EXPECT_EQ(n.flags, cases[k].flags) << k;
    EXPECT_EQ(n.mode, cases[k].mode) << k;
    // Each record stores child 77, but the first case comes out with 0: for a record with those
    // flags the child is dropped.
    EXPECT_EQ(n.child, cases[k].child) << k;
    EXPECT_EQ(n.size, 1000 + k);
  }
  EXPECT_EQ(loaded->reader().data().format_version, 1u);
  EXPECT_EQ(loaded->reader().data().next_free_block, 0xFFFFFFFFu);
  // Converting an old layout does not count as a change, so a block that was merely read does not
  // ask to be stored again.
  EXPECT_FALSE(loaded->modified());
}

// A name table as old trees stored it: root record, entry buffer, data buffer.
Hash store_name_table(const repository::context::SharedContext& context,
                      const std::vector<std::pair<uint64_t, std::string>>& names, size_t entries) {
  // An entry is a 64-bit key and a 64-bit offset into the data buffer. Key 0 marks an empty entry,
  // so names need nonzero keys, and there must be no more of them than entries for the probe to
  // end.
  std::vector<uint8_t> table(entries * 16, 0);
  std::vector<uint8_t> data;
  for (const auto& [key, name] : names) {
    // Open addressing with linear probing: key 99 in 100 entries starts at 99, and a clash there
    // would wrap round to 0.
    size_t i = key % entries;
    while (std::memcmp(table.data() + i * 16, "\0\0\0\0\0\0\0\0", 8) != 0) i = (i + 1) % entries;
    put_le<uint64_t>(table, i * 16, key);
    put_le<uint64_t>(table, i * 16 + 8, data.size());
    const uint32_t len = static_cast<uint32_t>(name.size());
    // A name is stored as a 4-byte length followed by its characters, and the entry's offset
    // points at the length.
    data.insert(data.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
    data.insert(data.end(), name.begin(), name.end());
  }
  // The root record is 104 bytes, with the entry buffer's hash at 16 and the data buffer's at 64.
  // The remaining bytes stay zero.
  std::vector<uint8_t> root(104, 0);
  const Address t = store_blob(context, table);
  const Address d = store_blob(context, data);
  std::memcpy(root.data() + 16, t.hash.bytes.data(), 32);
  std::memcpy(root.data() + 64, d.hash.bytes.data(), 32);
  return store_blob(context, root).hash;
}

TEST(NodeBlockTest, V0BlockConvertsInlineAndTableNames) {
  auto context = memory_context();
  std::vector<uint8_t> bytes(NODE_BLOCK_V0_SIZE, 0);
  put_le<uint32_t>(bytes, 4, 5);
  put_le<uint32_t>(bytes, 16, 0xFFFFFFFFu);
  // Records of this layout are 128 bytes after a header of 32, so slot 1 starts at 160.
  auto record = [](size_t k) { return 32 + 128 * k; };
  auto inline_name = [&](size_t k, std::string_view name) {
    std::memcpy(bytes.data() + record(k) + 20, name.data(), name.size());
    // The length sits in the byte at 63, right behind the 43 bytes from 20 to 62 that an inline
    // name can use.
    bytes[record(k) + 63] = static_cast<uint8_t>(name.size());
  };
  inline_name(0, "");
  inline_name(1, "Scene.blend");
  put_le<uint16_t>(bytes, record(1), NodeFlags::File);
  put_le<uint16_t>(bytes, record(1) + 2, 1);
  put_le<uint64_t>(bytes, record(1) + 72, 4096);
  // Slot 2: external, the first key is absent, the second present.
  put_le<uint16_t>(bytes, record(2), NodeFlags::File | NodeFlags::ExternalNameDeprecated);
  // An external name has two candidate keys, at 20 and at 64. Key 12345 is not in the table, so
  // the lookup must go on to 99.
  put_le<uint64_t>(bytes, record(2) + 20, 12345);
  put_le<uint64_t>(bytes, record(2) + 64, 99);
  // Slot 3: external, both keys absent.
  put_le<uint16_t>(bytes, record(3), NodeFlags::ExternalNameDeprecated);
  put_le<uint64_t>(bytes, record(3) + 20, 5);
  put_le<uint64_t>(bytes, record(3) + 64, 6);
  // Slot 4: a damaged length byte; the block still loads.
  bytes[record(4) + 63] = 200;

  // Key 99 has the same home entry, 99, whether it is taken modulo these 100 entries or modulo the
  // 3943 of a padded table.
  const Hash root = store_name_table(context, {{99, "textures"}}, 100);
  auto names = std::make_shared<nametable::NameTableSlot>(root);
  auto loaded = block_on(NodeBlock::load(context, store_blob(context, bytes), names));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  // Unlike a current block, a converted one has its names at once, because the conversion itself
  // builds the name area.
  EXPECT_TRUE(loaded->names_loaded());
  EXPECT_EQ(name_of(*loaded, 1), "Scene.blend");
  EXPECT_EQ(loaded->node(1).name_hash, vorn_storage::hash::hash_string("Scene.blend"));
  EXPECT_EQ(loaded->node(1).size, 4096u);
  EXPECT_EQ(loaded->node(1).mode, 1);
  EXPECT_EQ(name_of(*loaded, 2), "textures");
  EXPECT_EQ(loaded->node(3).name_length, 0u);
  // A length of 200 exceeds the 43 inline bytes. It yields an empty name instead of reading past
  // the field or failing the load.
  EXPECT_EQ(loaded->node(4).name_length, 0u);
  EXPECT_EQ(loaded->node(1).name_offset, 0u);  // names in slot order
  // Slot 0 has an empty name and adds no bytes, so "Scene.blend" fills 0 to 10 and "textures"
  // follows at 11.
  EXPECT_EQ(loaded->node(2).name_offset, 11u);
  Node last = loaded->node(511);
  const Node zero{};
  EXPECT_EQ(std::memcmp(&last, &zero, sizeof(Node)), 0);
  EXPECT_EQ(loaded->reader().data().format_version, 1u);
}

TEST(NodeBlockTest, V0BlockWithAnExternalNameFailsOnACutShortNameTable) {
  auto context = memory_context();
  std::vector<uint8_t> bytes(NODE_BLOCK_V0_SIZE, 0);
  put_le<uint32_t>(bytes, 4, 2);
  // The external flag on slot 1 makes the conversion depend on the name table, so an error in
  // reading the table becomes an error of the block load.
  put_le<uint16_t>(bytes, 32 + 128 + 0, NodeFlags::File | NodeFlags::ExternalNameDeprecated);
  put_le<uint64_t>(bytes, 32 + 128 + 20, 99);
  // The table's root record stops after the entry buffer's address.
  std::vector<uint8_t> root(48, 0);
  auto names = std::make_shared<nametable::NameTableSlot>(store_blob(context, root).hash);
  auto loaded = block_on(NodeBlock::load(context, store_blob(context, bytes), names));
  ASSERT_FALSE(loaded);
  const std::string text = loaded.error().debug_string();
  EXPECT_NE(text.find("Failed to deserialize name table"), std::string::npos) << text;
  EXPECT_NE(text.find("deserializing name table"), std::string::npos) << text;
  EXPECT_NE(text.find("unexpected size: slice 104 vs content 48"), std::string::npos) << text;
}

TEST(NodeBlockTest, V0InlineNameThatIsNotUtf8FailsTheLoad) {
  auto context = memory_context();
  std::vector<uint8_t> bytes(NODE_BLOCK_V0_SIZE, 0);
  // Slot 300 lies far beyond slots_used, which is 0 here. Conversion still checks its name, so a
  // bad one fails the load even in a slot that is not in use.
  const size_t unused = 32 + 128 * 300;
  // The byte 0xff occurs nowhere in valid UTF-8, so a one-byte name made of it is enough.
  bytes[unused + 20] = 0xff;
  bytes[unused + 63] = 1;
  auto loaded = block_on(NodeBlock::load(context, store_blob(context, bytes), nullptr));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Invalid UTF-8 string");
}

TEST(NameTableTest, ShortTableIsPaddedAndProbesStopAtAnEmptyEntry) {
  std::vector<uint8_t> entries(100 * 16, 0);
  std::vector<uint8_t> data = {3, 0, 0, 0, 'a', 'b', 'c'};
  // Key 3943 + 7 starts its probe at the empty entry 7 of the padded table and stops there.
  put_le<uint64_t>(entries, 8 * 16, 3943 + 7);
  // The 100 entries are extended to 3943, and homes are computed with the new count: 3950 % 3943 =
  // 7, not 3950 % 100 = 50.
  auto padded = nametable::NameTable::from_buffers(entries, data);
  EXPECT_EQ(padded.entry_count(), 3943u);
  EXPECT_EQ(padded.load(3943 + 7), "");
  // Stored at its home entry it is found.
  put_le<uint64_t>(entries, 8 * 16, 0);
  put_le<uint64_t>(entries, 7 * 16, 3943 + 7);
  EXPECT_EQ(nametable::NameTable::from_buffers(entries, data).load(3943 + 7), "abc");
}

TEST(NameTableTest, FullTableWithoutMatchAndBadOffsetsGiveNoName) {
  std::vector<uint8_t> entries(3943 * 16, 0);
  // These keys all leave remainder 1, and none is 0, so the table has no empty entry that could
  // end a probe. Entries 0 and 5 are then replaced with other nonzero keys.
  for (size_t i = 0; i < 3943; ++i) put_le<uint64_t>(entries, i * 16, 1 + i * 3943);
  put_le<uint64_t>(entries, 0, 5);
  put_le<uint64_t>(entries, 5 * 16, 5 + 3943);
  put_le<uint64_t>(entries, 5 * 16 + 8, 0xFFFFFFFFFFFFFFFEull);  // offset + 4 overflows
  auto table = nametable::NameTable::from_buffers(entries, {});
  // Key 2 starts at entry 2 and matches nothing, so the probe has to give up after one full round.
  EXPECT_EQ(table.load(2), "");
  // Key 3948 matches at its home entry 5 immediately, but its offset cannot lie in the data
  // buffer, which is empty.
  EXPECT_EQ(table.load(5 + 3943), "");
}

TEST(FileMetadataBlockTest, OldLayoutLoadsIntoTheCurrentOne) {
  auto context = memory_context();
  std::vector<uint8_t> bytes(NODE_FILE_METADATA_V0_SIZE, 0);
  put_le<uint32_t>(bytes, 0, 0x77);
  put_le<uint32_t>(bytes, 4, 0x1234);
  // Byte 112 of a record is the first byte of its node field. Slot 510 therefore expects 510 % 256
  // = 254, which shows that the last old record arrives in its own slot.
  for (size_t k = 0; k < 511; ++k) bytes[32 + 128 * k + 112] = static_cast<uint8_t>(k);
  auto loaded = block_on(NodeFileMetadataBlock::load(context, store_blob(context, bytes)));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  EXPECT_EQ(loaded->node(510).node[0], 510u % 256);
  const NodeFileMetadata last = loaded->node(511);
  const NodeFileMetadata zero{};
  EXPECT_EQ(std::memcmp(&last, &zero, sizeof last), 0);
  auto image = loaded->write(context);
  auto address = block_on(std::move(image));
  ASSERT_TRUE(address);
  auto back = block_on(NodeFileMetadataBlock::read_box_from_immutable_compat(context, *address));
  ASSERT_TRUE(back);
  // The stored 0x77 is gone because load cleared the flags before the write; reading the box by
  // itself does not clear them. The second word passes through unchanged.
  EXPECT_EQ((*back)->flags, 0u);
  EXPECT_EQ((*back)->second_word, 0x1234u);
}

TEST(FileMetadataBlockTest, ABlobOfNeitherLayoutIsRefusedNamingItsLength) {
  auto context = memory_context();
  // 1000 bytes are below the read's size limit, so the blob is read and it is the layout check
  // that refuses it.
  auto loaded = block_on(NodeFileMetadataBlock::load(context, store_blob(context, std::vector<uint8_t>(1000, 1))));
  ASSERT_FALSE(loaded);
  const std::string text = loaded.error().debug_string();
  EXPECT_NE(text.find("Failed to deserialize file metadata block"), std::string::npos) << text;
  EXPECT_NE(text.find("file metadata block blob of 1000 bytes matches no layout"), std::string::npos) << text;
}

// How a blob lies in the store: its root fragment's header and, for a list,
// the hashes of its pieces and the content offsets they start at.
struct StoredShape {
  vorn_base::types::Fragment root;
  std::vector<std::pair<Hash, uint64_t>> pieces;
};

StoredShape stored_shape(const std::shared_ptr<vorn_storage::immutable_store::ImmutableStore>& store,
                         const repository::context::SharedContext& context, const Hash& hash) {
  StoredShape shape;
  auto got = block_on(store->get(store, context->repository_id, Address{hash, Context::zero()}));
  EXPECT_TRUE(got && got->payload) << (got ? std::string("no payload") : got.error().debug_string());
  if (!got || !got->payload) return shape;
  shape.root = got->fragment;
  // A blob kept in pieces has a root whose payload is an array of references; otherwise the
  // payload is the content itself and pieces stays empty.
  if ((shape.root.flags & vorn_base::types::Fragment::FLAG_LIST) != 0) {
    const auto bytes = got->payload->span();
    for (size_t at = 0; at + vorn_base::types::FragmentReference::SIZE <= bytes.size();
         at += vorn_base::types::FragmentReference::SIZE) {
      vorn_base::types::FragmentReference ref;
      std::memcpy(&ref, bytes.data() + at, sizeof ref);
      shape.pieces.emplace_back(ref.hash, ref.offset_content);
    }
  }
  return shape;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and platform.
std::vector<uint8_t> noise(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Every blob of a State is cut into fixed chunks of 262,144 bytes and kept
// in the local store: a block is one fragment whose hash is the hash of its
// bytes whatever they hold, and a larger name area splits at 262,144.
TEST(StateBlobTest, BlocksAreFixedChunksKeptLocal) {
  auto store = vorn_revision::testing::memory_immutable_store();
  auto context = memory_context(store);
  const auto kept_local = [](const vorn_base::types::Fragment& f) {
    return (f.flags & vorn_storage::fragment_engine::FLAG_KEEP_LOCAL) != 0;
  };

  // Several random contents are tried because a cut that depended on content might leave one of
  // them whole by chance.
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    auto data = NodeFileMetadataBlockData::new_from_heap_zeroed();
    auto bytes = noise(sizeof(NodeFileMetadataBlockData), seed);
    std::fill_n(bytes.begin(), 4, 0);  // the flags word, which a load clears
    std::memcpy(static_cast<void*>(&*data), bytes.data(), bytes.size());
    const NodeFileMetadataBlock block = NodeFileMetadataBlock::new_loaded(std::move(data));
    auto address = block_on(block.write(context));
    ASSERT_TRUE(address) << address.error().debug_string();
    EXPECT_EQ(address->hash, vorn_storage::hash::hash_slice(bytes)) << "one fragment of 65,568 bytes";
    const StoredShape shape = stored_shape(store, context, address->hash);
    EXPECT_EQ(shape.root.size_content, bytes.size());
    EXPECT_TRUE(kept_local(shape.root));
  }

  // 512 names of 600 bytes: 307,200 bytes, one piece of 262,144 and the rest.
  NodeBlock block = NodeBlock::new_zeroed();
  std::string all_names;
  // Slot 0 stays unnamed, so 511 names of 4 + 596 bytes are stored: 306,600 in total, which leaves
  // 44,456 for the second piece.
  for (uint32_t slot = 1; slot < NODE_BLOCK_SLOTS; ++slot) {
    std::string name = fmt::format("{:03}-", slot);
    for (uint8_t b : noise(596, slot)) name.push_back(static_cast<char>('a' + b % 26));
    name_slot(block, slot, name);
    all_names += name;
  }
  // name_slot writes only name fields and takes no slot, so the count is set by hand before the
  // write.
  block.writer().data().slots_used = NODE_BLOCK_SLOTS;
  auto address = block_on(block.write(context));
  ASSERT_TRUE(address) << address.error().debug_string();
  // Read after the write, which is what fills in the hash of the name blob.
  const Hash names_hash = block.reader().data().names_hash;
  const StoredShape names = stored_shape(store, context, names_hash);
  EXPECT_EQ(names.root.size_content, all_names.size());
  EXPECT_TRUE(kept_local(names.root));
  const auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(all_names.data()), all_names.size());
  const std::vector<std::pair<Hash, uint64_t>> expected = {
      {vorn_storage::hash::hash_slice(span.first(262144)), 0},
      {vorn_storage::hash::hash_slice(span.subspan(262144)), 262144},
  };
  EXPECT_EQ(names.pieces, expected);
  const StoredShape image = stored_shape(store, context, address->hash);
  EXPECT_EQ(image.root.size_content, sizeof(NodeBlockData));
  EXPECT_TRUE(image.pieces.empty());
  EXPECT_TRUE(kept_local(image.root));
}

TEST(FileMetadataBlockTest, WritersMarkTheBlockModified) {
  auto block = NodeFileMetadataBlock::new_zeroed();
  EXPECT_FALSE(block.modified());
  // The writer is a temporary that ends with this statement. It must, because it holds the block's
  // lock exclusively and modified() takes the same lock.
  block.writer().node(3).action[0] = 2;
  EXPECT_TRUE(block.modified());
  EXPECT_EQ(block.node(3).action[0], 2);
}

}  // namespace
}  // namespace vorn_revision::node
