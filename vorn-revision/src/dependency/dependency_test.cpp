/*
 * Checks the dependency blob parser, the tag filter and the walk over declared dependencies. A
 * small builder writes blobs byte by byte, so a case can break off or corrupt one at a chosen
 * spot. The set tests share a four-node graph: its constructor adds the nodes, then stores one
 * blob in the metadata of each node that declares something. Queries run through `block_on`
 * against that in-memory state, and tests may redeclare a node before they query.
 */
#include "vorn-revision/src/dependency/dependency.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/state/state_test_support.h"

namespace vorn_revision::dependency {
namespace {

using namespace state::test_support;
using vorn_revision::testing::memory_context;

// Chaining builder for blobs, with every integer written low byte first whatever the host order.
// It checks nothing, so a test can announce more entries, tags or text than it then appends.
struct Blob {
  std::vector<uint8_t> bytes;
  Blob& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Blob& u16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Blob& text(std::string_view t) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  // Sixteen bytes: magic, version, entry count and a zero word. `count` is written as given and is
  // not tied to the entries that follow, which is how the count cases lie.
  Blob& header(uint32_t count, uint32_t magic = DEPENDENCY_MAGIC, uint32_t version = 1) {
    return u32(magic).u32(version).u32(count).u32(0);
  }
  // A well-formed entry: target, tag count and a zero u16 make 8 bytes, then each tag is a u16
  // length, its text and one zero byte if the length is odd. `{"x"}` takes 8 + 2 + 1 + 1 = 12
  // bytes, so the next entry starts at an even offset.
  Blob& entry(uint32_t target, std::vector<std::string> tags) {
    u32(target).u16(static_cast<uint16_t>(tags.size())).u16(0);
    for (const auto& t : tags) {
      u16(static_cast<uint16_t>(t.size())).text(t);
      if (t.size() % 2) bytes.push_back(0);
    }
    return *this;
  }
};

TEST(DependencyBlob, ParsesOrFailsWithItsFixedText) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: parses
  };
  // Each blob is valid up to the point its error names. "fdep" is the magic in the wrong byte
  // order, since the constant is stored low byte first as "pedf". Five tags need at least 10 bytes
  // for their lengths, but only 9 follow. In "second entry cut" the 14-byte first entry plus 4
  // more bytes are enough for two bare 8-byte entries, so the count is accepted and the failure
  // comes at the second entry itself.
  const std::vector<Case> cases = {
      {"empty header", Blob().header(0).bytes, ""},
      {"count beyond the buffer", Blob().header(1).bytes, "dependency blob entry_count exceeds what buffer can hold"},
      {"short", std::vector<uint8_t>(15, 0), "dependency blob too short"},
      {"bad magic", Blob().text("fdep").u32(1).u32(0).u32(0).bytes, "dependency blob bad magic"},
      {"version 2", Blob().header(0, DEPENDENCY_MAGIC, 2).bytes, "dependency blob unsupported version"},
      {"padding cut", Blob().header(1).u32(1).u16(1).u16(0).u16(3).text("abc").bytes,
       "dependency blob truncated tag padding"},
      {"even tag needs no padding", Blob().header(1).u32(1).u16(1).u16(0).u16(4).text("abcd").bytes, ""},
      {"tag count beyond the rest", Blob().header(1).u32(1).u16(5).u16(0).text("123456789").bytes,
       "dependency blob tag_count exceeds remaining buffer"},
      {"tag data cut", Blob().header(1).u32(1).u16(1).u16(0).u16(9).text("ab").bytes,
       "dependency blob truncated tag data"},
      {"bad UTF-8", Blob().header(1).u32(1).u16(1).u16(0).u16(2).text("\xC3\x28").bytes,
       "dependency blob invalid UTF-8 in tag"},
      {"second entry cut", Blob().header(2).entry(1, {"abcd"}).u32(2).bytes, "dependency blob truncated entry"},
      {"trailing garbage", Blob().header(1).entry(3, {"x"}).text("garbage!").bytes, ""},
  };
  for (const auto& c : cases) {
    auto parsed = DependencyData::deserialize(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_NE(parsed.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << parsed.error().to_string();
    }
  }
  // Entry order, tag order and an entry without tags all survive parsing; the odd-length tags also
  // prove that padding is skipped and not read as text.
  auto two = DependencyData::deserialize(Blob().header(2).entry(5, {"tex", "lod"}).entry(7, {}).bytes);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->entries, (std::vector<DependencyEntry>{{5, {"tex", "lod"}}, {7, {}}}));
}

TEST(DependencyBlob, TagsMatchBytewise) {
  EXPECT_TRUE(DependencyEntry::matches_tags({}, {}));
  EXPECT_TRUE(DependencyEntry::matches_tags({"a"}, {}));
  EXPECT_FALSE(DependencyEntry::matches_tags({"A"}, {"a"}));
  EXPECT_FALSE(DependencyEntry::matches_tags({}, {"a"}));
  EXPECT_TRUE(DependencyEntry::matches_tags({"b", "a"}, {"x", "a"}));
}

// a -> b -> a (a cycle), b -> c tagged "lod", c -> d.
struct Graph {
  state::SharedContext context = memory_context();
  state::SharedState state = state::State::new_empty();
  uint32_t a = 0, b = 0, c = 0, d = 0;

  // A void helper because the fatal ASSERT macros return without a value, which a constructor does
  // not allow. A failure here leaves only this function; the caller goes on.
  void declare(uint32_t node, const std::vector<uint8_t>& blob) {
    metadata::Metadata meta;
    ASSERT_TRUE(meta.set_binary(DEPENDENCY_KEY, blob));
    declare_metadata(node, meta);
  }
  void declare_metadata(uint32_t node, const metadata::Metadata& meta) {
    auto hash = block_on(metadata::Metadata::serialize(meta, context));
    ASSERT_TRUE(hash);
    // A node id splits into a block index, the upper bits, and a slot among 512, the low nine
    // bits: node 515 is slot 3 of block 1.
    auto block = block_on(state->block_file_metadata(node >> 9, context));
    ASSERT_TRUE(block) << block.error().debug_string();
    (*block)->writer().node(node & 0x1ff).metadata = *hash;
    // Reports the changed block to the state, using the same block index it was fetched with.
    state->block_file_metadata_modified(*block, node >> 9);
  }
  // All four nodes are added before the first blob is built, because the blobs hold node ids and
  // the cycle makes a and b name each other. d gets no metadata at all.
  Graph() {
    a = add(state, context, 0, "a");
    b = add(state, context, 0, "b");
    c = add(state, context, 0, "c");
    d = add(state, context, 0, "d");
    declare(a, Blob().header(1).entry(b, {"tex"}).bytes);
    declare(b, Blob().header(2).entry(a, {"tex"}).entry(c, {"lod"}).bytes);
    declare(c, Blob().header(1).entry(d, {"lod"}).bytes);
  }
};

TEST(DependencySet, OneLevelTransitiveAndDepthLimited) {
  Graph g;
  auto empty = block_on(load_dependency_data(g.context, g.state, g.d, std::string(DEPENDENCY_KEY)));
  ASSERT_TRUE(empty) << empty.error().debug_string();
  EXPECT_TRUE(empty->entries.empty()) << "no metadata, no declaration";

  // One level from b gives its two direct targets plus b itself; d is two steps away and stays
  // out.
  auto one = block_on(resolve_dependency_file_set(g.context, g.state, {"b"}, {}, false, 0));
  ASSERT_TRUE(one) << one.error().debug_string();
  EXPECT_EQ(*one, (NodeSet{g.b, g.a, g.c}));

  auto all = block_on(resolve_dependency_file_set(g.context, g.state, {"a"}, {}, true, 0));
  ASSERT_TRUE(all) << all.error().debug_string();
  EXPECT_EQ(*all, (NodeSet{g.a, g.b, g.c, g.d})) << "the cycle ends";

  // The closure itself does not add its roots. b would only come back through a at depth 2, which
  // the limit of 1 cuts off, so it is absent here although `resolve_dependency_file_set` would
  // include it.
  auto direct = block_on(transitive_closure(g.context, g.state, {g.b}, std::string(DEPENDENCY_KEY), {}, 1, false));
  EXPECT_EQ(*direct, (NodeSet{g.a, g.c}));
  // A filtered edge is not followed either: with b -> c dropped, the walk never gets to c or d.
  auto tagged = block_on(resolve_dependency_file_set(g.context, g.state, {"a"}, {"tex"}, true, 0));
  EXPECT_EQ(*tagged, (NodeSet{g.a, g.b})) << "lod edges are filtered out";

  auto missing = block_on(resolve_dependency_file_set(g.context, g.state, {"nope"}, {}, true, 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "invalid arguments: nope") << "the answer names the path";
}

TEST(DependencySet, TheFirstErrorWinsAfterEveryTaskEnded) {
  Graph g;
  // Replaces c's declaration with a header that promises three entries and has none. The walk
  // starts at a and meets it two steps in, so the error has to travel up from a deeper expansion.
  g.declare(g.c, Blob().header(3).bytes);  // unparsable
  auto failed = block_on(resolve_dependency_file_set(g.context, g.state, {"a"}, {}, true, 0));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("entry_count exceeds"), std::string::npos) << failed.error().to_string();
}

TEST(DependencyDeclaration, AnAddressValueNamesTheBlobAndOtherValuesAreRefused) {
  Graph g;
  // The blob is written to immutable storage first, and d's metadata then holds only the returned
  // address. Loading must follow that address and parse what it finds, with the same result as an
  // inline blob.
  const auto blob = Blob().header(1).entry(g.c, {"lod"}).bytes;
  auto stored =
      block_on(immutable::write(g.context, vorn_base::types::Context::zero(), vorn_base::types::Bytes::copy_from(blob),
                                immutable::write_options_from_repository(*g.context)));
  ASSERT_TRUE(stored) << stored.error().debug_string();
  metadata::Metadata by_address;
  ASSERT_TRUE(by_address.set_address(DEPENDENCY_KEY, *stored));
  g.declare_metadata(g.d, by_address);
  auto loaded = block_on(load_dependency_data(g.context, g.state, g.d, std::string(DEPENDENCY_KEY)));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  EXPECT_EQ(loaded->entries, (std::vector<DependencyEntry>{{g.c, {"lod"}}}));

  struct Case {
    const char* name;
    uint32_t type;
    size_t length;
    const char* step;
    const char* text;
  };
  const Case cases[] = {
      {"an address value of 47 bytes", 1, 47, "parsing dependency address", "metadata type mismatch"},
      {"a string value", 6, 4, "", "unexpected metadata type for dependency key"},
  };
  for (const auto& c : cases) {
    metadata::Metadata meta;
    // `set` takes raw bytes and a type number, so it can store an address of the wrong length or a
    // string under the dependency key. Each pass overwrites the metadata that d had from the pass
    // before.
    ASSERT_TRUE(meta.set(DEPENDENCY_KEY, std::vector<uint8_t>(c.length, 7), c.type)) << c.name;
    g.declare_metadata(g.d, meta);
    auto refused = block_on(load_dependency_data(g.context, g.state, g.d, std::string(DEPENDENCY_KEY)));
    ASSERT_FALSE(refused) << c.name;
    // Both refusals arrive as `Internal`, so callers can tell them apart only by the text.
    EXPECT_TRUE(refused.error().is_internal()) << c.name;
    const std::string text = refused.error().to_string();
    EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.step), std::string::npos) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace vorn_revision::dependency
