/*
 * Pins the stored node layout, the text and matching of node flags, the name rules and the checks
 * made while walking a sibling chain. Many checks compare exact messages, so a reworded error
 * fails here too. The walk tests pass ids straight to Node::walk_step with no block behind them;
 * the SiblingCycleGuard carries state from step to step, so each walk makes its own.
 */
#include "vorn-revision/src/node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_revision::node {
namespace {

namespace leaf = vorn_base::error;

TEST(NodeLayoutTest, NodeIsNinetySixBytesWithTheStoredOffsets) {
  // The numbers are literals: a field that moves or grows fails here even if all code still agrees
  // on the new layout.
  EXPECT_EQ(sizeof(Node), 96u);
  EXPECT_EQ(offsetof(Node, child), 8u);
  EXPECT_EQ(offsetof(Node, sibling), 16u);
  EXPECT_EQ(offsetof(Node, name_length), 24u);
  EXPECT_EQ(offsetof(Node, size), 40u);
}

TEST(NodeFlagsTest, DebugTextNamesCoveringFlagsInTableOrder) {
  struct Case {
    uint16_t bits;
    const char* text;
  };
  // A staged action is the Staged bit 0x10 plus a bit of its own: 0x30 is 0x10 with 0x20 and reads
  // StagedModify. A bit that no name covers is printed in hex at the end, as 0x20 is for 0x8021.
  const Case cases[] = {
      {0x30, "NodeFlags(Staged | StagedModify)"},
      {0x8001, "NodeFlags(File | Discarded)"},
      {0x0, "NodeFlags(0x0)"},
      {0x20, "NodeFlags(0x20)"},  // an action bit without Staged names nothing
      {0x8021, "NodeFlags(File | Discarded | 0x20)"},
      {0x7ff0,
       "NodeFlags(Staged | StagedModify | StagedAdd | StagedDelete | StagedMove | StagedCopy | StagedMerge | "
       "StagedMergeConflict | StagedMergeResolved | StagedMergeMine | StagedMergeTheirs)"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeFlags{c.bits}.debug_string(), c.text) << std::hex << c.bits;
}

TEST(NodeFlagsTest, CompositeValuesNeedAllTheirBits) {
  EXPECT_TRUE(NodeFlags{0x90}.contains(NodeFlags::StagedDelete));
  // 0x80 lacks the 0x10 in StagedDelete's 0x90; a test for any common bit would accept it.
  EXPECT_FALSE(NodeFlags{0x80}.contains(NodeFlags::StagedDelete));
}

TEST(NodeNameTest, RulesInOrder) {
  struct Case {
    std::string name;
    const char* refused;  // null: accepted
  };
  // The limit of 1000 bytes is inclusive. A colon is refused at the end, after the single letter
  // in "C:x" and before "$data", yet "abc:d" passes.
  const Case cases[] = {
      {std::string(1000, 'a'), nullptr},
      {std::string(1001, 'a'), "Oversized: node name is 1001 bytes, exceeds MAX_NODE_NAME_LEN 1000"},
      {"name.", "invalid arguments: invalid node name: name."},
      {"name ", "invalid arguments: invalid node name: name "},
      {"name:", "invalid arguments: invalid node name: name:"},
      {"a:$data", "invalid arguments: invalid node name: a:$data"},
      {"C:x", "invalid arguments: invalid node name: C:x"},
      {"a/b", "invalid arguments: invalid node name: a/b"},
      {"a\\b", "invalid arguments: invalid node name: a\\b"},
      {std::string("\0x", 2), nullptr},  // checked below: refused before any other rule
      {".vorn", "invalid arguments: reserved node name: .vorn"},
      {".WYV", "invalid arguments: reserved node name: .WYV"},
      {"..", "invalid arguments: invalid node name: .."},
      {"scene.blend", nullptr},
      {"$a$", nullptr},
      {"abc:d", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // `refused` is a C string and would end at the NUL that this message has to contain, so the
    // row is checked after the loop.
    if (c.name.size() == 2 && c.name[0] == '\0') continue;
    auto r = validate_node_name_for_store(c.name);
    if (c.refused == nullptr) {
      EXPECT_TRUE(r) << c.name.substr(0, 20) << ": " << r.error().debug_string();
    } else {
      ASSERT_FALSE(r) << c.name.substr(0, 20);
      EXPECT_EQ(r.error().to_string(), c.refused);
    }
  }
  auto nul = validate_node_name(std::string("\0x", 2));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is<leaf::InvalidArguments>());
  // 19 characters of text plus the two name bytes make 21; the explicit length keeps the NUL in
  // the string.
  EXPECT_EQ(nul.error().get_if<leaf::InvalidArguments>()->reason, std::string("invalid node name: \0x", 21));
}

TEST(NodeWalkTest, CycleIsFoundWhenTheChainComesBack) {
  // A -> B -> C -> B -> C ...
  const uint32_t dir = 1;
  const std::vector<uint32_t> chain = {10, 11, 12, 11, 12};
  SiblingCycleGuard guard = SiblingCycleGuard::for_parent(dir);
  std::optional<std::string> error;
  for (uint32_t id : chain) {
    // Both parent arguments are 1, so the parent check passes and only the guard can end the loop
    // with an error.
    auto step = Node::walk_step(dir, id, dir, guard);
    if (!step) {
      error = step.error().to_string();
      break;
    }
  }
  ASSERT_TRUE(error);
  // Met at B's second visit: the node is named as its own parent.
  EXPECT_EQ(*error, "Node 11 has parent 11 but was reached as a child of 1");
}

TEST(NodeWalkTest, ThousandDistinctSiblingsPass) {
  SiblingCycleGuard guard = SiblingCycleGuard::for_parent(3);
  // No id repeats, so an error here would be a false alarm of the guard on a long chain.
  for (uint32_t id = 100; id < 1100; ++id) {
    auto step = Node::walk_step(3, id, 3, guard);
    ASSERT_TRUE(step) << id << ": " << step.error().debug_string();
  }
}

TEST(NodeWalkTest, ParentLinkErrorNamesNodeStoredParentAndWalkedParent) {
  auto r = Node::check_parent_link(/*stored_parent=*/7, /*node=*/42, /*walked_parent=*/9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Node 42 has parent 7 but was reached as a child of 9");
}

TEST(NodeWalkTest, NoneValuesEndAWalk) {
  // Both ends of the range mean none; 1 and 0xFFFFFFFE are the outermost values that name a node.
  EXPECT_FALSE(names_node(0));
  EXPECT_FALSE(names_node(0xFFFFFFFFu));
  EXPECT_TRUE(names_node(1));
  EXPECT_TRUE(names_node(0xFFFFFFFEu));
}

}  // namespace
}  // namespace vorn_revision::node
