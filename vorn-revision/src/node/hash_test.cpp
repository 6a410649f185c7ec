/*
 * Builds small node trees in one in-memory block and checks the digests, sizes and flags that
 * rehash_tree leaves in the nodes, and the errors with which hash_directory refuses a child.
 * Tree::add links nodes, edit changes a field of a node already linked, and rehash runs the pass
 * and returns the directory's digest. Ids follow the order of the add calls from 1, which some
 * tests rely on to name a slot directly.
 */
#include "vorn-revision/src/node/hash.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vorn-storage/src/hash.h"

namespace vorn_revision::node {
namespace {

using vorn_base::types::Hash;

// A tree in one block; slot 0 is the root directory.
class Tree {
 public:
  // Slot 0 is counted as used, so the first add gets slot 1 and the root is not handed out.
  Tree() {
    auto w = block_.writer();
    w.data().slots_used = 1;
  }
  // Only block 0 exists. The lambda holds `this`, so the tree must outlive the lookup.
  BlockLookup lookup() const {
    return [this](uint32_t index) -> std::optional<NodeBlock> {
      if (index != 0) return std::nullopt;
      return block_;
    };
  }
  // Appends a child at the end of the parent's chain.
  uint32_t add(uint32_t parent, std::string_view name, uint16_t flags, uint64_t size = 0, uint8_t content = 0) {
    auto w = block_.writer();
    const uint32_t id = *w.take_slot();
    Node& n = w.node(id);
    auto stored = w.node_name_store(name, 0, 0);
    n.name_offset = stored->first;
    n.name_length = stored->second;
    n.name_hash = vorn_storage::hash::hash_string(name);
    n.flags = flags;
    n.parent = parent;
    n.size = size;
    // The new node ends the chain until a later add links a sibling behind it.
    n.sibling = NO_NODE;
    if (content != 0) n.address.hash.bytes.fill(content);
    Node& p = w.node(parent);
    // The first child hangs on the parent's `child`; later ones go behind the last node reached
    // through `sibling`. With 1 and 2 in place, node 3 is stored in node 2's `sibling`.
    if (!names_node(p.child)) {
      p.child = id;
    } else {
      uint32_t at = p.child;
      while (names_node(w.node(at).sibling)) at = w.node(at).sibling;
      w.node(at).sibling = id;
    }
    return id;
  }
  Node node(uint32_t id) const { return block_.node(id); }
  Node& edit(uint32_t id) { return writer_node(id); }
  Hash rehash(uint32_t dir = 0) {
    auto done = rehash_tree(lookup(), dir);
    EXPECT_TRUE(done) << done.error().debug_string();
    return block_.node(dir).address.hash;
  }
  NodeBlock block_ = NodeBlock::new_zeroed();

 private:
  Node& writer_node(uint32_t id) {
    // Tests change one field at a time with no reader active.
    return const_cast<Node&>(block_.reader().node(id));
  }
};

TEST(DirectoryHashTest, EmptyDirectoryHashesTheEmptyInput) {
  Tree t;
  // The constant is the hash of no input under DIRECTORY_HASH_KEY, so it depends on the key but
  // not on the layout of the child record.
  EXPECT_EQ(t.rehash().to_string(), "d1c241215bfa7424aae34c8cbe44fa42e1a54a37cd28c232bf4065691b0cf5bb");
  EXPECT_EQ(t.node(0).size, 0u);
  EXPECT_TRUE(t.block_.modified());
}

TEST(DirectoryHashTest, ChainOrderDoesNotMatterAlsoForEqualNameHashes) {
  Tree one, two;
  one.add(0, "a", NodeFlags::File, 1, 1);
  one.add(0, "A", NodeFlags::File, 2, 2);
  one.add(0, "b", NodeFlags::File, 3, 3);
  two.add(0, "b", NodeFlags::File, 3, 3);
  two.add(0, "A", NodeFlags::File, 2, 2);
  two.add(0, "a", NodeFlags::File, 1, 1);
  // Nodes 1 and 2 are "a" and "A". Their equal name hashes leave the order to the name bytes,
  // which is the case this test needs.
  ASSERT_EQ(one.node(1).name_hash, one.node(2).name_hash);
  EXPECT_EQ(one.rehash(), two.rehash());
  EXPECT_EQ(one.node(0).size, 6u);
}

TEST(DirectoryHashTest, RenamingToAnotherCaseChangesTheHash) {
  Tree lower, upper;
  lower.add(0, "a", NodeFlags::File, 1, 1);
  upper.add(0, "A", NodeFlags::File, 1, 1);
  EXPECT_NE(lower.rehash(), upper.rehash());
}

TEST(DirectoryHashTest, ExecutableBitChangesEveryDirectoryAbove) {
  Tree t;
  const uint32_t d1 = t.add(0, "d1", 0);
  const uint32_t d2 = t.add(d1, "d2", 0);
  const uint32_t file = t.add(d2, "run.sh", NodeFlags::File, 10, 9);
  t.add(0, "other", NodeFlags::File, 5, 4);
  t.rehash();
  const Hash before[] = {t.node(0).address.hash, t.node(d1).address.hash, t.node(d2).address.hash};
  // 10 from run.sh, two levels down, plus 5 from other.
  EXPECT_EQ(t.node(0).size, 15u);
  // `mode` enters d2's digest directly; d1 and the root change because each covers the `address`
  // of the directory below it.
  t.edit(file).mode = 1;
  t.rehash();
  EXPECT_NE(t.node(0).address.hash, before[0]);
  EXPECT_NE(t.node(d1).address.hash, before[1]);
  EXPECT_NE(t.node(d2).address.hash, before[2]);
}

TEST(DirectoryHashTest, LinkValueIsCoveredAndDirectoryFlagsAreReduced) {
  Tree a, b;
  const uint32_t la = a.add(0, "lib", NodeFlags::Link);
  const uint32_t lb = b.add(0, "lib", NodeFlags::Link);
  // In a link, `child` is a value to hash and not a slot: these trees have no nodes 5 or 6.
  a.edit(la).child = 5;
  b.edit(lb).child = 6;
  a.edit(0).flags = NodeFlags::StagedModify | NodeFlags::Dirty;
  EXPECT_NE(a.rehash(), b.rehash());
  EXPECT_EQ(a.node(0).flags, NodeFlags::Dirty);
}

TEST(DirectoryHashTest, UnfinishedChildrenAreRefused) {
  struct Case {
    uint16_t flags;
    uint64_t size;
    uint8_t content;
    const char* error;
  };
  // StagedDelete contains the Staged bit, so the first row also shows that a deletion is reported
  // ahead of staging.
  const Case cases[] = {
      {NodeFlags::File | NodeFlags::StagedDelete, 1, 1, "Deleted node remains after nodes were committed"},
      {NodeFlags::File | NodeFlags::Dirty, 1, 1, "Dirty node remain after nodes were committed"},
      {NodeFlags::File | NodeFlags::Staged, 1, 1, "Staged node remain after nodes were committed"},
      {NodeFlags::File, 1, 0, "Node with zero hash remain after nodes were committed"},
      {NodeFlags::File, 0, 0, nullptr},  // an empty file may have no content
  };
  for (const auto& c : cases) {
    Tree t;
    t.add(0, "f", c.flags, c.size, c.content);
    auto r = hash_directory(t.lookup(), 0);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().debug_string();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(DirectoryHashTest, ChildWithAnotherParentStopsTheHash) {
  Tree t;
  const uint32_t f = t.add(0, "f", NodeFlags::File, 1, 1);
  // The node stays in the root's chain, so the walk reaches it from 0 while it names 7 as its
  // parent.
  t.edit(f).parent = 7;
  auto r = hash_directory(t.lookup(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Node 1 has parent 7 but was reached as a child of 0");
}

}  // namespace
}  // namespace vorn_revision::node
