/*
 * Exercises path walks across links, source path checks, the change tracker and the re-pinning of
 * link nodes against an in-memory context, with no repository on disk. Fixtures build small
 * States, serialize them, and use the returned hash as the pin that a link node and its registry
 * entry in another State carry. Coroutines are run to completion through `block_on`, so every step
 * is finished before the next assertion reads its result. Linked States have to be serialized
 * before the State that links to them, since the pin is the hash of their content.
 */
#include "vorn-revision/src/link/link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn-revision/src/state/state_test_support.h"

namespace vorn_revision::link {
namespace {

using namespace state::test_support;
using node::NodeFlags;
using state::NodeMapping;
using state::State;
using util::path::RelativePath;
using vorn_revision::testing::memory_context;

// Fills the whole id with one byte, so two ids are equal exactly when their bytes are: `id_of(1)`
// in a tracker key matches any other `id_of(1)`.
Partition id_of(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

// A link node packs its target into the address: the linked repository's 16 id bytes go into the
// address context and the pinned State's signature into the hash. `child` is a node id inside the
// pinned State, not in the State that receives this node; 0 exposes the whole linked tree.
node::Node link_template(const std::string& name, const Partition& target, const Hash& pin, uint32_t child = 0) {
  node::Node n = template_for(name, NodeFlags::Link);
  std::memcpy(n.address.context.bytes.data(), target.bytes.data(), 16);
  n.address.hash = pin;
  n.child = child;
  return n;
}

// Creates both halves of a link with the same pin. The node has to come first because the registry
// entry is keyed by the node id that `node_add` returns. `flags` goes to the registry entry, not
// to the node.
uint32_t add_link(const SharedState& state, const SharedContext& context, uint32_t parent, const std::string& name,
                  const Partition& target, const Hash& pin, const Partition& branch = {}, uint32_t flags = 0) {
  auto added = block_on(state->node_add(context, name, link_template(name, target, pin), parent));
  EXPECT_TRUE(added) << added.error().to_string();
  EXPECT_TRUE(block_on(state->link_add(context, target, branch, pin, *added, flags)));
  return *added;
}

// Repositories 0..links, each holding a file "f" and (but the last) a link
// "l" to the next one. Repository 0 is the context's own. The last link may
// point elsewhere (to close a cycle).
struct Chain {
  // Every State of the chain is serialized through this one context, whichever repository it
  // stands for; the ids in the link nodes are what tell the repositories apart.
  SharedContext context = memory_context();
  std::vector<Partition> ids;
  SharedState top;

  explicit Chain(size_t links, std::optional<Partition> last_target = std::nullopt,
                 std::vector<Partition> branches = {}) {
    ids.push_back(context->repository_id);
    for (size_t i = 1; i <= links; ++i) ids.push_back(id_of(static_cast<uint8_t>(0x40 + i)));
    // Replaces only the id the last link names. Its pin still refers to the State built for the
    // end of the chain, so a cycle made this way shows in the repository ids and not in the
    // signatures.
    if (last_target && links > 0) ids[links] = *last_target;
    // Pads a short list with default branches, so `branches[i]` is valid for each link without the
    // caller naming them all.
    branches.resize(links + 1);
    Hash below;
    // Runs from the innermost repository outwards, as each link needs the signature of the State
    // below it. With two links, i = 2 writes just "f", i = 1 adds "l" to `ids[2]` and i = 0 adds
    // "l" to `ids[1]`. The decrement inside the condition lets the unsigned index handle 0 and
    // then stop.
    for (size_t i = links + 1; i-- > 0;) {
      auto state = State::new_empty();
      add(state, context, 0, "f");
      if (i < links) add_link(state, context, 0, "l", ids[i + 1], below, branches[i]);
      below = *block_on(state->serialize(context));
      if (i == 0) top = *block_on(State::deserialize(context, below));
    }
  }
  // Passes `top` both as the walked State and as its companion, so the signatures in the levels
  // come from the same registry that holds the links.
  std::expected<ResolvedLinkChain, LinkError> walk(const std::string& path, Partition branch = {}) {
    return block_on(resolve_link_chain(NodeMapping::root(context, top), RelativePath::from_str(path), top, branch));
  }
};

std::string repeat(const std::string& part, size_t n) {
  std::string s;
  // Puts separators between the parts and none at the ends, so "l" three times gives "l/l/l" and
  // zero times gives the empty path.
  for (size_t i = 0; i < n; ++i) s += (i ? "/" : "") + part;
  return s;
}

TEST(LinkChain, EightLinksAreWalkedAndANinthIsRefusedBeforeTheCycleTest) {
  std::vector<Partition> branches(9);
  branches[1] = id_of(0x21);  // the second link names a branch; the ones below inherit it
  Chain eight(8, std::nullopt, branches);
  // The trailing "f" matters: the last component is not followed, so it takes nine components to
  // cross eight links.
  auto walked = eight.walk(repeat("l", 8) + "/f", id_of(0x11));
  ASSERT_TRUE(walked) << walked.error().to_string();
  ASSERT_EQ(walked->levels.size(), 8u);
  EXPECT_EQ(walked->path.as_str(), "f");
  EXPECT_EQ(walked->mount_path.as_str(), repeat("l", 8));
  EXPECT_EQ(walked->context->repository_id, eight.ids[8]);
  EXPECT_EQ(walked->levels[0].branch, id_of(0x11)) << "the caller's branch";
  EXPECT_EQ(walked->levels[1].branch, id_of(0x21));
  EXPECT_EQ(walked->levels[7].branch, id_of(0x21)) << "inherited from above";
  // A level's context is the repository that holds the link, not the one it leads to: level 3
  // belongs to `ids[3]`, while its link leads into `ids[4]`.
  EXPECT_EQ(walked->levels[3].context->repository_id, eight.ids[3]);
  // Level 7 is the last one, so there is no next level to take the child from; the walk's own
  // innermost State is expected instead.
  auto [inner_state, inner_context] = walked->child_at(7);
  EXPECT_EQ(inner_state, walked->state);
  EXPECT_EQ(walked->child_at(0).second->repository_id, eight.ids[1]) << "the repository the first link leads into";

  // A ninth link back to the start would also be a cycle: the depth wins.
  Chain nine(9, eight.context->repository_id);
  auto refused = nine.walk(repeat("l", 9) + "/f");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Maximum link nesting depth exceeded");
}

TEST(LinkChain, EdgesOfTheWalk) {
  Chain chain(2);
  auto at_link = chain.walk("l");
  ASSERT_TRUE(at_link);
  EXPECT_TRUE(at_link->levels.empty()) << "the last component is never followed";
  EXPECT_EQ(at_link->path.as_str(), "l");
  EXPECT_EQ(at_link->root_node, 0u);

  auto one_below = chain.walk("l/f");
  ASSERT_TRUE(one_below);
  ASSERT_EQ(one_below->levels.size(), 1u);
  EXPECT_EQ(one_below->mount_path.as_str(), "l");
  EXPECT_EQ(one_below->path.as_str(), "f");

  // What is left below the innermost mount need not exist. The walk succeeds and hands back the
  // unmatched remainder, so a caller has to look it up itself.
  auto missing = chain.walk("l/nothing/deeper");
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(missing->levels.size(), 1u);
  EXPECT_EQ(missing->path.as_str(), "nothing/deeper");

  // Unlike a missing name, a ".vorn" component below the mount makes the whole walk fail.
  auto reserved = chain.walk("l/.vorn/x");
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().is<leaf::InvalidPath>());

  // A link back to the starting repository is a cycle at the first level.
  Chain back(1, chain.context->repository_id);
  auto cycle = back.walk("l/f");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().to_string(), "Cyclic link nesting detected");
}

// The pinned signature normally comes from the companion's registry entry. With an empty
// companion, the walk must neither fail nor leave the signature blank, but take the revision of
// the entry in the walked State.
TEST(LinkChain, ACompanionWithoutTheEntryLendsTheWalkedSignature) {
  Chain chain(1);
  auto companion = State::new_empty();  // holds no registry entry at all
  auto walked = block_on(resolve_link_chain(NodeMapping::root(chain.context, chain.top), RelativePath::from_str("l/f"),
                                            companion, Partition{}));
  ASSERT_TRUE(walked) << walked.error().to_string();
  auto entry = block_on(chain.top->link_find(chain.context, chain.ids[1], walked->levels[0].node));
  ASSERT_TRUE(entry);
  EXPECT_EQ(walked->levels[0].signature, entry->revision);
  ASSERT_TRUE(walked->current_state);

  auto tracker = LinkTracker::make();
  // Without levels there is no link to register, so the innermost State passed alongside is not
  // recorded on its own.
  ResolvedLinkChain::record_tracker_contexts({}, *tracker, walked->state);
  EXPECT_TRUE(tracker->all_links().empty());
  // With a single level, the linked repository is also the innermost one, so its entry carries
  // `walked->state`; the parent is the repository holding the link node.
  ResolvedLinkChain::record_tracker_contexts(walked->levels, *tracker, walked->state);
  auto all = tracker->all_links();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].partition, chain.ids[1]);
  EXPECT_EQ(all[0].parent_partition, chain.context->repository_id);
  EXPECT_EQ(all[0].state, walked->state);
}

TEST(LinkSourcePaths, NestingIgnoresCaseAndNeedsASeparator) {
  struct Case {
    std::string a, b;
    bool nest;
  };
  // The pair "a" and "a2" shares a prefix but no separator follows it, so they are siblings.
  // "assets/art" lies below "Assets" once case is ignored, whereas "A/B" and "a/b" are equal and
  // therefore do not nest.
  const std::vector<Case> cases = {
      {"", "", false},       {"", "a", true},    {"A/B", "a/b", false},
      {"a", "a/b", true},    {"a", "a2", false}, {"assets/art", "Assets", true},
      {"a/b", "a/c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(source_paths_nest(RelativePath::from_str(c.a), RelativePath::from_str(c.b)), c.nest);
    // The relation has to hold in both directions, since a new link may sit above or below the one
    // already mounted.
    EXPECT_EQ(source_paths_nest(RelativePath::from_str(c.b), RelativePath::from_str(c.a)), c.nest);
  }
}

TEST(LinkSourcePaths, MountsGroupByRepositoryInFirstSeenOrder) {
  EXPECT_TRUE(auto_following_mounts({}).empty());
  auto entry = [](uint8_t repository, uint32_t node, uint32_t flags = 0) {
    LinkReference r;
    r.repository = id_of(repository);
    r.node = node;
    r.flags = flags;
    return r;
  };
  // Node 30 joins the group that node 10 opened although repository 2 came in between, giving {10,
  // 30} and then {20}. The entry with flag 1 does not even leave an empty group for repository 3.
  auto groups = auto_following_mounts({entry(1, 10), entry(2, 20), entry(1, 30), entry(3, 40, 1)});
  ASSERT_EQ(groups.size(), 2u) << "the disabled link is left out";
  EXPECT_EQ(groups[0].first, id_of(1));
  ASSERT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[0].second[0].node, 10u);
  EXPECT_EQ(groups[0].second[1].node, 30u);
  EXPECT_EQ(groups[1].first, id_of(2));
}

TEST(LinkSourcePaths, OverlappingLinksOfOneRepositoryAreRefused) {
  auto context = memory_context();
  auto linked = State::new_empty();
  const uint32_t assets = add(linked, context, 0, "assets", 0);
  const uint32_t art = add(linked, context, assets, "art", 0);
  add(linked, context, 0, "assets2", 0);
  const Hash pin = *block_on(linked->serialize(context));
  auto linked_context = block_on(context->to_link_context(id_of(0x50)));

  auto owner = State::new_empty();
  auto whole = block_on(owner->node_add(context, "whole", link_template("whole", id_of(0x50), pin, assets), 0));
  ASSERT_TRUE(whole);
  ASSERT_TRUE(block_on(owner->link_add(context, id_of(0x50), Partition{}, pin, *whole, 0)));
  // The source path is derived from the pin and `child` alone: the node `art` in the pinned State
  // leads up through "assets". The name "x" plays no part in the result.
  auto source = block_on(pinned_source_path(linked_context, link_template("x", id_of(0x50), pin, art)));
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_EQ(source->as_str(), "assets/art");

  // `NO_NODE` excludes no link, so "assets/art" is compared with the link at "whole", which
  // exposes "assets" above it.
  auto refused = block_on(check_source_path_overlap(owner, context, linked_context, *source, node::NO_NODE));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid arguments: source path assets/art overlaps the link already mounted at whole from source path "
            "assets");
  // Excluding a link's own node is what lets an existing link be checked again without colliding
  // with itself.
  EXPECT_TRUE(block_on(check_source_path_overlap(owner, context, linked_context, *source, *whole)))
      << "the link under test is left out";
  EXPECT_TRUE(block_on(
      check_source_path_overlap(owner, context, linked_context, RelativePath::from_str("assets2"), node::NO_NODE)));
}

TEST(LinkAtPath, FindsLinksInsideLinkedRepositoriesAndRefusesTheRest) {
  Chain chain(2);
  add(chain.top, chain.context, 0, "plain", 0);
  // The first "l" is crossed and the second is the link asked for. Its node therefore lives in
  // repository 1, the owning one, and leads to repository 2.
  auto inner = block_on(resolve_link_at_path(chain.context, chain.top, "l/l"));
  ASSERT_TRUE(inner) << inner.error().to_string();
  EXPECT_EQ(inner->owning_context->repository_id, chain.ids[1]);
  EXPECT_EQ(inner->linked_context->repository_id, chain.ids[2]);
  EXPECT_EQ(inner->link.repository, chain.ids[2]);

  auto root = block_on(resolve_link_at_path(chain.context, chain.top, ""));
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().is<leaf::InvalidPath>());
  auto plain = block_on(resolve_link_at_path(chain.context, chain.top, "plain"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "Path is not a link: plain");

  auto own = block_on(link_node_at_path(chain.top, chain.context, "l"));
  ASSERT_TRUE(own && *own);
  // Success with an empty optional means that the path names no link of this repository. That
  // covers nested links and absent paths alike, so callers must test the optional as well as the
  // result.
  auto nested = block_on(link_node_at_path(chain.top, chain.context, "l/l"));
  ASSERT_TRUE(nested);
  EXPECT_FALSE(*nested) << "the link node belongs to the linked repository";
  auto absent = block_on(link_node_at_path(chain.top, chain.context, "nothing"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  std::map<std::string, std::string> messages;
  EXPECT_TRUE(block_on(validate_link_message_paths(chain.context, chain.top, messages)));
  // Messages may address links inside linked repositories, so validation accepts a key that
  // `link_node_at_path` answers with an empty optional.
  messages["l/l"] = "inner";
  EXPECT_TRUE(block_on(validate_link_message_paths(chain.context, chain.top, messages)));
  // The valid key "l/l" stays in the map: one bad key is enough to refuse the whole set, and the
  // error names that key.
  messages["plain"] = "no";
  auto invalid = block_on(validate_link_message_paths(chain.context, chain.top, messages));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(),
            "invalid arguments: Link message path 'plain' does not match any linked repository");
}

TEST(LinkTracker, KeysLeaveTheStateOutAndOnlyLinkedContextsMark) {
  auto context = memory_context();
  auto tracker = LinkTracker::make();
  auto first = State::new_empty();
  tracker->add_link(LinkContext{first, id_of(1), id_of(7), 5});
  // Same partition, parent and node as the first entry, so it is dropped although its State is a
  // different object. The next call changes the parent from 7 to 8 and is kept.
  tracker->add_link(LinkContext{State::new_empty(), id_of(1), id_of(7), 5});
  tracker->add_link(LinkContext{State::new_empty(), id_of(1), id_of(8), 5});
  EXPECT_EQ(tracker->all_links().size(), 2u) << "another parent is another key";

  tracker->on_node_changed(*context);
  EXPECT_FALSE(tracker->has_modifications()) << "the opened repository's own context";
  auto linked = block_on(context->to_link_context(id_of(1)));
  // Marking goes by repository alone: both entries for repository 1 are marked, whichever parent
  // holds their link node.
  tracker->on_node_changed(*linked);
  EXPECT_EQ(tracker->get_links_needing_rehash().size(), 2u);
  tracker->add_link(LinkContext{State::new_empty(), id_of(1), id_of(7), 5});
  EXPECT_EQ(tracker->get_links_needing_rehash().size(), 2u) << "registering again never clears a mark";
  // Two entries match this partition, so the test checks the partition and does not rely on which
  // of them is returned.
  auto found = tracker->find_link_context(id_of(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->partition, id_of(1));
  EXPECT_FALSE(tracker->find_link_context(id_of(2)));
}

TEST(LinkPins, AMissingEntryChangesNothing) {
  auto context = memory_context();
  auto state = State::new_empty();
  Hash old_pin;
  old_pin.bytes.fill(0x11);
  // Adds the node without `link_add`, which leaves it without a registry entry.
  auto added = block_on(state->node_add(context, "l", link_template("l", id_of(1), old_pin), 0));
  ASSERT_TRUE(added);
  // Starts from a reloaded State, because the `node_add` above is itself a change. The dirty flag
  // and the block count below can then speak for the refused call alone.
  auto clean = reloaded(state, context);
  Hash pin;
  pin.bytes.fill(0xEE);
  auto refused = block_on(update_link_pin_by_node(clean, context, *added, pin, id_of(1), Partition{}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::LinkNotFound>());
  EXPECT_EQ(block_on(clean->node(context, *added))->address.hash, old_pin) << "the node keeps its pin";
  EXPECT_FALSE(clean->is_dirty());
  EXPECT_EQ(clean->block_counts().second, 0u) << "no block waits to be written";

  // Supplies the missing entry with the old pin, so the next call must move node and entry
  // together from 0x11 to 0xEE bytes.
  ASSERT_TRUE(block_on(clean->link_add(context, id_of(1), Partition{}, old_pin, *added, 0)));
  auto repinned = block_on(repin_link_node(clean, context, *added, pin, id_of(1), id_of(4), NodeFlags::Dirty));
  ASSERT_TRUE(repinned) << repinned.error().to_string();
  EXPECT_EQ(block_on(clean->node(context, *added))->address.hash, pin);
  EXPECT_EQ(block_on(clean->link_find(context, id_of(1), *added))->revision, pin);
  EXPECT_EQ(block_on(clean->link_find(context, id_of(1), *added))->branch, id_of(4));
  EXPECT_NE(flags_of(clean, context, *added) & NodeFlags::Dirty, 0) << "marked as dirty, not staged";
  EXPECT_EQ(flags_of(clean, context, *added) & NodeFlags::Staged, 0);
  // Reloading once more shows that the new pin reaches the stored blocks and is not just held by
  // the State in memory.
  auto written = reloaded(clean, context);
  EXPECT_EQ(block_on(written->node(context, *added))->address.hash, pin) << "the change is written";
}

TEST(LinkPins, TheDrainRepinsDeepestFirstAndTheOuterPinHoldsTheInner) {
  auto context = memory_context();
  // The opened repository links A at "a"; A links B at "b".
  auto b_state = State::new_empty();
  add(b_state, context, 0, "x");
  b_state->set_revision_number(1);  // B is pinned at a committed revision
  const Hash b_pin = *block_on(b_state->serialize(context));
  auto a_state = State::new_empty();
  const uint32_t b_node = add_link(a_state, context, 0, "b", id_of(0xB), b_pin);
  const Hash a_pin = *block_on(a_state->serialize(context));
  auto staged = State::new_empty();
  const uint32_t a_node = add_link(staged, context, 0, "a", id_of(0xA), a_pin);

  // Both working States are loaded from their pins, separate from the ones that built the fixture.
  // The tracker holds these objects, so adding "y" to `b_working` is seen by the drain while the
  // stored State behind `b_pin` stays as it was.
  auto a_working = *block_on(State::deserialize(context, a_pin));
  auto b_working = *block_on(State::deserialize(context, b_pin));
  add(b_working, context, 0, "y");  // the staged change inside B

  auto tracker = LinkTracker::make();
  EXPECT_TRUE(block_on(drain_link_tracker(context, nullptr, staged, *tracker, true))) << "nothing tracked";
  tracker->add_link(LinkContext{a_working, id_of(0xA), context->repository_id, a_node});
  // The parent partition ties the entries into a chain: B's parent is A, and A's parent is the
  // opened repository. The drain needs this to know where each new pin belongs.
  tracker->add_link(LinkContext{b_working, id_of(0xB), id_of(0xA), b_node});
  EXPECT_TRUE(block_on(drain_link_tracker(context, nullptr, staged, *tracker, true)));
  EXPECT_EQ(block_on(staged->node(context, a_node))->address.hash, a_pin) << "no mark, no drain";

  auto b_context = block_on(context->to_link_context(id_of(0xB)));
  // Marks B and leaves A unmarked. A must be written all the same: B's new signature changes A's
  // link node, which gives A a new signature, which in turn changes the node at "a". Going
  // outermost first would pin A before it held B's new pin.
  tracker->on_node_changed(*b_context);
  auto drained = block_on(drain_link_tracker(context, nullptr, staged, *tracker, true));
  ASSERT_TRUE(drained) << drained.error().to_string();
  const node::Node outer = *block_on(staged->node(context, a_node));
  EXPECT_NE(outer.address.hash, a_pin);
  EXPECT_NE(outer.flags & NodeFlags::Staged, 0);
  EXPECT_EQ(block_on(staged->link_find(context, id_of(0xA), a_node))->revision, outer.address.hash);
  // Follows the pins through stored States rather than reading `a_working` and `b_working`, which
  // proves that both were serialized and that each pin names what was written.
  auto a_written = *block_on(State::deserialize(context, outer.address.hash));
  const node::Node inner = *block_on(a_written->node(context, b_node));
  EXPECT_NE(inner.address.hash, b_pin);
  auto b_written = *block_on(State::deserialize(context, inner.address.hash));
  EXPECT_TRUE(block_on(b_written->find_node(context, "y"))) << "the inner pin holds B's change";
  EXPECT_EQ(b_written->parent_self(), b_pin) << "moved onto the pinned signature";
}

TEST(LinkPins, StagingAPinWithoutRealizeLoadsNoStateUnlessItMust) {
  auto context = memory_context();
  auto staged = State::new_empty();
  Hash old_pin, new_pin, hinted_pin;  // none of them is stored: any load would fail
  old_pin.bytes.fill(1);
  new_pin.bytes.fill(2);
  hinted_pin.bytes.fill(3);
  const uint32_t id = add_link(staged, context, 0, "lib", id_of(0x50), old_pin);
  auto linked_context = block_on(context->to_link_context(id_of(0x50)));
  const node::Node link = *block_on(staged->node(context, id));

  // The link exposes the whole repository (`child` is 0), so the root of the new pin is 0 as well
  // and no State has to be read. The final `true` skips changing the working copy.
  auto whole = block_on(stage_link_pin(std::nullopt, context, staged, linked_context, RelativePath::from_str("lib"),
                                       link, old_pin, new_pin, id_of(4), true));
  ASSERT_TRUE(whole) << whole.error().to_string();
  // Reads the node through the id that was returned, so the checks do not depend on staging
  // keeping the id from `add_link`.
  node::Node now = *block_on(staged->node(context, whole->node));
  EXPECT_EQ(now.address.hash, new_pin);
  EXPECT_EQ(now.child, 0u);
  auto entry = block_on(staged->link_find(context, id_of(0x50), whole->node));
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(entry->revision, new_pin) << "node and entry agree";
  EXPECT_EQ(entry->branch, id_of(4));

  // The hint names the root in the new pin directly; it is stored as `child` without loading the
  // State to confirm that node 7 exists.
  auto hinted = block_on(stage_link_pin(7u, context, staged, linked_context, RelativePath::from_str("lib"), now,
                                        new_pin, hinted_pin, id_of(4), true));
  ASSERT_TRUE(hinted) << hinted.error().to_string();
  EXPECT_EQ(block_on(staged->node(context, hinted->node))->child, 7u);

  node::Node subtree = *block_on(staged->node(context, hinted->node));
  // Now `child` is 7 and there is no hint. Node ids hold for one State, so the source path must be
  // read from the old pin and found again in the new one. That load fails, and it has to happen
  // before the staged State is touched.
  auto must_load = block_on(stage_link_pin(std::nullopt, context, staged, linked_context, RelativePath::from_str("lib"),
                                           subtree, hinted_pin, new_pin, id_of(4), true));
  ASSERT_FALSE(must_load) << "a subtree link needs its source path from the old pin";
  EXPECT_EQ(block_on(staged->node(context, hinted->node))->address.hash, hinted_pin) << "nothing staged";
}

}  // namespace
}  // namespace vorn_revision::link
