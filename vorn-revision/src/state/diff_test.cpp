/*
 * Builds small State trees from Spec lists, diffs them and compares the changes, written as short
 * lines such as `M x +m`, with the expected ones. A tree goes through `build_unsealed`, which adds
 * the nodes, lets a callback add more, and then has `seal` compute directory addresses, because
 * the walk skips subtrees whose addresses match. The middle tests cover failures and the change
 * stream, and after them come tests on hand-made NodeChange records with no State behind them. The
 * last two tests belong together: one runs as a child process and stores two States on disk, the
 * other starts it and diffs what it left.
 */
#include "vorn-revision/src/state/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_revision::state {
namespace {

using namespace test_support;
using change::FileAction;
using change::NodeChange;
using change::NodeChangeState;
using node::NodeFlags;
using util::path::RelativePath;
using vorn_base::types::Hash;
using vorn_revision::testing::memory_context;

// A tree written as "dir/", "dir/file=content:identity" lines.
struct Spec {
  // A trailing slash makes a directory. Parents must come earlier in the list than what lies in
  // them.
  std::string path;
  // One byte repeated over the whole address hash of a file, so two files count as equal in
  // content when this byte is equal. Directories ignore it and get their hash from `seal`.
  uint8_t content = 0;
  // One byte repeated over the address context, which is what moves are paired by. Zero stands for
  // no identity, and such files are never paired.
  uint8_t identity = 0;
  // Added to the flags the node already has, for files and directories alike.
  uint16_t flags = 0;  // extra node flags (marks)
};

// Directory addresses as a directory hash would give them: equal subtrees, equal addresses.
Hash seal(const SharedState& state, const SharedContext& context, uint32_t id) {
  // Works bottom-up: a child directory is sealed before its digest enters the parent's, so a
  // change in `d/s/p` gives `s`, then `d`, a new address, and the walk can find its way down to
  // it.
  auto children = block_on(state->node_children(context, id));
  EXPECT_TRUE(children);
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> parts;
  for (uint32_t child : *children) {
    auto n = *block_on(state->node(context, child));
    Hash h = n.is_directory() ? seal(state, context, child) : n.address.hash;
    // The identity in `address.context` is left out of the digest, so two trees that differ in
    // identity alone get equal directory addresses and the walk would skip them.
    std::vector<uint8_t> part(h.bytes.begin(), h.bytes.end());
    part.push_back(static_cast<uint8_t>(n.mode));
    // Flags above the low two bits do not enter the digest either; setting one of them leaves the
    // addresses of the directories above unchanged.
    part.push_back(static_cast<uint8_t>(n.flags & 3));
    auto name = *block_on(state->node_name_clone_or_skip(context, child));
    part.insert(part.end(), name->begin(), name->end());
    parts.emplace_back(n.name_hash, std::move(part));
  }
  // Sorting by name hash makes the digest independent of the order in which the Spec list adds the
  // nodes.
  std::sort(parts.begin(), parts.end());
  // An empty directory hashes this single byte, so all empty directories share one address.
  std::vector<uint8_t> all{0xD1};
  for (auto& [hash, part] : parts) all.insert(all.end(), part.begin(), part.end());
  const Hash digest = vorn_storage::hash::hash_slice(all);
  // Node 0 is the root; its digest is returned but not written into the node.
  if (id != 0) rewrite_node(state, context, id, [&](node::Node& n) { n.address.hash = digest; });
  return digest;
}

// Declared ahead because `build` calls it. `extra` receives the new state and a map from directory
// path to node id, and may be null.
SharedState build_unsealed(
    const SharedContext& context, const std::vector<Spec>& specs,
    const std::function<void(const SharedState&, const std::map<std::string, uint32_t>&)>& extra);

SharedState build(const SharedContext& context, const std::vector<Spec>& specs) {
  return build_unsealed(context, specs, nullptr);
}

SharedState build_unsealed(
    const SharedContext& context, const std::vector<Spec>& specs,
    const std::function<void(const SharedState&, const std::map<std::string, uint32_t>&)>& extra) {
  auto state = State::new_empty();
  // The root is node 0 under the empty path, so top-level entries find their parent like all
  // others.
  std::map<std::string, uint32_t> dirs{{"", 0}};
  for (const auto& s : specs) {
    // For example `d/s/p` splits into parent `d/s` and name `p`, while `d/e/` first loses its
    // slash and then splits into `d` and `e`. A name without a slash gets the empty parent, the
    // root.
    const bool dir = s.path.ends_with('/');
    const std::string path = dir ? s.path.substr(0, s.path.size() - 1) : s.path;
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // `at` throws when the parent directory was not listed before this entry.
    const uint32_t id = add(state, context, dirs.at(parent), name, dir ? 0 : NodeFlags::File);
    if (dir) dirs[path] = id;
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.flags |= s.flags;
      if (!dir) {
        n.address.hash.bytes.fill(s.content);
        n.address.context.bytes.fill(s.identity);
      }
    });
  }
  // Runs before sealing, so nodes added here count in the root's digest.
  if (extra) extra(state, dirs);
  seal(state, context, 0);
  return reloaded(state, context);
}

// A changed and moved file reads `V b <- a +m`. The source path is shown for moves only, and of
// the flags only Modify appears, so a test that cares about another flag has to look at the record
// itself.
std::string describe(const NodeChange& c) {
  std::string out(change::as_string_short(c.action));
  out += " ";
  out += c.path().as_str();
  if (c.action == FileAction::Move) out += " <- " + std::string(c.from.path().as_str());
  if ((c.flags & change::Flags::Modify) != 0) out += " +m";
  return out;
}

std::vector<std::string> describe_all(const std::vector<NodeChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(describe(c));
  return out;
}

std::vector<std::string> diff_of(const std::vector<Spec>& from, const std::vector<Spec>& to, uint16_t mode = 0,
                                 SharedContext to_context = nullptr) {
  auto context = memory_context();
  // Without a second context both sides are read through the same one, and so under the same
  // filter.
  if (!to_context) to_context = context;
  auto a = build(context, from);
  auto b = build(context, to);
  auto changes = block_on(diff_collect(context, a, to_context, b, nullptr, mode));
  EXPECT_TRUE(changes) << changes.error().debug_string();
  // EXPECT_TRUE does not stop the function, so a failed diff must not be dereferenced here; the
  // placeholder entry makes the caller's comparison fail as well.
  return changes ? describe_all(*changes) : std::vector<std::string>{"error"};
}

TEST(StateDiff, IdenticalStatesProduceNothing) {
  auto context = memory_context();
  const std::vector<Spec> tree = {{"d/"}, {"d/a", 1, 1}, {"b", 2, 2}};
  auto a = build(context, tree);
  auto b = build(context, tree);
  auto [tx, rx] = platform::async::channel<NodeChange>(CHANGE_CHANNEL_CAPACITY);
  // Calls `diff` itself because `diff_collect` does not hand back the statistics. Nothing drains
  // the channel meanwhile, which is fine as no change is expected.
  auto stats = block_on(diff(context, a, context, b, std::nullopt, nullptr, std::move(tx), 0));
  ASSERT_TRUE(stats) << stats.error().debug_string();
  EXPECT_EQ(stats->subtrees, 1u) << "the root pair is listed, its children skipped";
  EXPECT_EQ(rx.size(), 0u);
}

TEST(StateDiff, ChangesOfTwoTrees) {
  struct Case {
    std::string name;
    std::vector<Spec> from, to;
    std::vector<std::string> expected;
  };
  // Equal identities turn a Delete and an Add into one Move: identity 9 on `a` and `b` gives `V b
  // <- a`, and content 5 becoming 6 adds `+m`. In the `old/` to `new/` case only the file moves,
  // while the directories stay an Add and a Delete. A node marked StagedDelete is reported as
  // deleted even though only the to side has it.
  const std::vector<Case> cases = {
      {"added file", {{"x", 1, 1}}, {{"x", 1, 1}, {"y", 2, 2}}, {"A y"}},
      {"deleted file", {{"x", 1, 1}, {"y", 2, 2}}, {{"x", 1, 1}}, {"D y"}},
      {"modified file", {{"x", 1, 1}}, {{"x", 3, 1}}, {"M x +m"}},
      {"added directory with its hierarchy",
       {{"x", 1, 1}},
       {{"x", 1, 1}, {"d/"}, {"d/p", 2, 2}, {"d/q", 3, 3}, {"d/e/"}},
       {"A d", "A d/e", "A d/p", "A d/q"}},
      {"deleted directory with its hierarchy", {{"d/"}, {"d/s/"}, {"d/s/p", 2, 2}}, {}, {"D d", "D d/s", "D d/s/p"}},
      {"change deep below", {{"d/"}, {"d/s/"}, {"d/s/p", 2, 2}}, {{"d/"}, {"d/s/"}, {"d/s/p", 4, 2}}, {"M d/s/p +m"}},
      {"move coalesced by identity",
       {{"old/"}, {"old/a", 5, 9}},
       {{"new/"}, {"new/a", 5, 9}},
       {"A new", "V new/a <- old/a", "D old"}},
      {"move with a change", {{"a", 5, 9}}, {{"b", 6, 9}}, {"V b <- a +m"}},
      {"no identity, no move", {{"a", 5, 0}}, {{"b", 5, 0}}, {"A b", "D a"}},
      {"letter-case rename", {{"readme.md", 1, 1}}, {{"README.md", 1, 1}}, {"V README.md <- readme.md"}},
      {"file replaced by a directory", {{"x", 1, 1}}, {{"x/"}, {"x/y", 2, 2}}, {"A x", "A x/y", "D x"}},
      {"staged delete without counterpart", {}, {{"z", 1, 1, NodeFlags::StagedDelete}}, {"D z"}},
  };
  for (const auto& c : cases) {
    auto got = diff_of(c.from, c.to);
    // Sorted by path; a Delete and an Add of one path have no defined order.
    auto expected = c.expected;
    // Both lists are sorted as text, so these cases do not check the order of the output;
    // `OutputIsSortedByPath` does.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(StateDiff, OutputIsSortedByPath) {
  // The order is that of the plain path bytes: `-` (0x2D) comes before `/` (0x2F), so `a-b` lands
  // between `a` and its own child `a/z`.
  auto got = diff_of({}, {{"b", 1, 1}, {"a/"}, {"a/z", 2, 2}, {"a-b", 3, 3}, {"c", 4, 4}});
  EXPECT_EQ(got, (std::vector<std::string>{"A a", "A a-b", "A a/z", "A b", "A c"}));
}

TEST(StateDiff, IgnoreRulesAndTheTrackedExemption) {
  auto context = memory_context();
  // The length counts the pattern with its newline but without the terminating zero: `*.tmp` plus
  // newline is 6 bytes.
  auto rules = filter::parse_filter(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("*.tmp\n"), 6), "rules");
  ASSERT_TRUE(rules);
  // The first argument of Filter holds the ignore rules and the second the view; the view stays
  // empty here.
  auto filtered = std::make_shared<const repository::context::RepositoryContext>(
      context->to_filter_context(std::make_shared<filter::Filter>(std::move(*rules), filter::FilterInstance{})));
  auto a = build(context, {{"keep", 1, 1}});
  auto b = build(context, {{"keep", 1, 1}, {"new.tmp", 2, 2}, {"staged.tmp", 3, 3, NodeFlags::StagedAdd}, {"n", 4, 4}});
  auto ignoring =
      vorn_revision::testing::run_command(diff_collect(filtered, a, filtered, b, nullptr, filter::FilterMode::Ignore));
  ASSERT_TRUE(ignoring) << ignoring.error().debug_string();
  EXPECT_EQ(describe_all(*ignoring), (std::vector<std::string>{"A n"}));
  // Both `.tmp` files match the rule, but `staged.tmp` carries StagedAdd and so counts as tracked
  // and comes through. `new.tmp` has no mark and stays hidden.
  auto tracked = vorn_revision::testing::run_command(
      diff_collect(filtered, a, filtered, b, nullptr, filter::FilterMode::Ignore | filter::FilterMode::Tracked));
  ASSERT_TRUE(tracked) << tracked.error().debug_string();
  EXPECT_EQ(describe_all(*tracked), (std::vector<std::string>{"A n", "A staged.tmp"}));
  auto unfiltered = vorn_revision::testing::run_command(diff_collect(filtered, a, filtered, b, nullptr, 0));
  EXPECT_EQ(unfiltered->size(), 3u) << "mode 0 applies no rule";
}

TEST(StateDiff, ViewsThatDifferDecideVisibility) {
  auto context = memory_context();
  auto view = filter::parse_filter(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("/in/\n"), 5), "view");
  ASSERT_TRUE(view);
  // Here the ignore rules are empty and the view is set. A directory named in the view, `in`, is
  // left out of what this context sees.
  auto viewing = std::make_shared<const repository::context::RepositoryContext>(
      context->to_filter_context(std::make_shared<filter::Filter>(filter::FilterInstance{}, std::move(*view))));
  // Sealing gives both trees the same addresses, so differences can come only from the views. The
  // walk must therefore not skip equal subtrees while the two views differ.
  const std::vector<Spec> tree = {{"in/"}, {"in/a", 1, 1}, {"out/"}, {"out/b", 2, 2}};
  auto a = build(context, tree);
  auto b = build(context, tree);
  // Same content: what the to side's view leaves out is reported deleted, with its hierarchy.
  // Run as a command: excluded paths are reported to it.
  auto changes =
      vorn_revision::testing::run_command(diff_collect(context, a, viewing, b, nullptr, filter::FilterMode::View));
  ASSERT_TRUE(changes) << changes.error().debug_string();
  // The from side still sees `in` and the to side does not, hence the deletes. `out` is visible
  // and equal on both sides and yields nothing.
  EXPECT_EQ(describe_all(*changes), (std::vector<std::string>{"D in", "D in/a"}));
  // The same views on both sides: identical subtrees are skipped.
  auto same =
      vorn_revision::testing::run_command(diff_collect(viewing, a, viewing, b, nullptr, filter::FilterMode::View));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
}

TEST(StateDiff, LinksAreDescendedAcrossRepositories) {
  auto context = memory_context();
  // Returns only the revision; the linked state object is gone afterwards, so the diff has to load
  // it again through the context.
  auto pinned = [&](uint8_t content) {
    auto linked = build(context, {{"lib/"}, {"lib/x", content, 7}});
    return linked->revision();
  };
  auto with_link = [&](Hash revision) {
    auto state = State::new_empty();
    node::Node link = template_for("ext", NodeFlags::Link);
    link.address.hash = revision;
    // The repeated byte 0x55 names the linked repository; the hash set above pins its revision.
    link.address.context.bytes.fill(0x55);
    EXPECT_TRUE(block_on(state->node_add(context, "ext", link, 0)));
    return reloaded(state, context);
  };
  // The two trees differ only in the pinned revision. The result names the file below the mount
  // point, `ext/lib/x`, and has no entry for `ext` itself.
  auto a = with_link(pinned(1));
  auto b = with_link(pinned(2));
  auto changes = block_on(diff_collect(context, a, context, b, nullptr, 0));
  ASSERT_TRUE(changes) << changes.error().debug_string();
  EXPECT_EQ(describe_all(*changes), (std::vector<std::string>{"M ext/lib/x +m"}));
}

TEST(StateDiff, GraftOracleAdoptsSettledUnchangedDirectories) {
  auto context = memory_context();
  auto view = filter::parse_filter(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("/assets/\n"), 9), "view");
  ASSERT_TRUE(view);
  auto a = build(context, {{"assets/"}, {"assets/t", 1, 1}, {"other/"}, {"other/o", 1, 2}});
  auto b = build(context, {{"assets/"}, {"assets/t", 2, 1}, {"other/"}, {"other/o", 2, 2}});
  // The oracle looks at the target side, so it gets state `b` and a view that names `assets`.
  auto oracle = std::make_shared<GraftOracle>(
      GraftOracle{.context = context,
                  .state = b,
                  .filter = std::make_shared<filter::Filter>(filter::FilterInstance{}, std::move(*view))});
  // Reads the node from `b` anew on each call, so the call after `set_flags` below sees the new
  // mark. The path must exist, since the lookup is dereferenced unchecked.
  auto side = [&](const std::string& path) {
    auto found = block_on(b->find_node_link(context, path));
    return block_on(node_change_state(context, b, RelativePath::from_str(path), found->node));
  };
  EXPECT_TRUE(block_on(oracle->adoptable(RelativePath::from_str("assets"), side("assets"))));
  EXPECT_FALSE(block_on(oracle->adoptable(RelativePath::from_str("other"), side("other")))) << "never settled";
  // The root path is refused even with a side that was accepted under its own path.
  EXPECT_FALSE(block_on(oracle->adoptable(RelativePath::make(), side("assets"))));
  // Same path and node, but the address no longer agrees with what the oracle's state holds there.
  auto elsewhere = side("assets");
  elsewhere.address.hash.bytes.fill(9);
  EXPECT_FALSE(block_on(oracle->adoptable(RelativePath::from_str("assets"), elsewhere))) << "another address";

  auto changes = vorn_revision::testing::run_command(diff_collect(context, a, context, b, oracle, 0));
  ASSERT_TRUE(changes) << changes.error().debug_string();
  // `assets` is taken over as one change, without an entry for `assets/t`, although that file
  // differs. `other` is not in the view, so it is descended into as usual.
  EXPECT_EQ(describe_all(*changes), (std::vector<std::string>{"G assets +m", "M other/o +m"}));

  // A staged node below makes the directory no longer adoptable.
  auto t = *block_on(b->find_node(context, "assets/t"));
  auto t_id = block_on(b->find_node_link(context, "assets/t"))->node;
  // The mark is combined with the flags read just before, so the node stays a file.
  set_flags(b, context, t_id, static_cast<uint16_t>(t.flags | NodeFlags::StagedModify));
  EXPECT_FALSE(block_on(oracle->adoptable(RelativePath::from_str("assets"), side("assets"))));
}

// --- failures and streams -----------------------------------------------------------------------

TEST(StateDiff, AnUnreadableBlockFailsTheDiff) {
  auto context = memory_context();
  auto a = build(context, {});
  // Made without `build`, whose sealing would have to read the broken chain itself.
  auto b = State::new_empty();
  const uint32_t d = add(b, context, 0, "d", 0);
  add(b, context, d, "inner");
  // The added directory's chain leads into a block the tree does not have.
  rewrite_node(b, context, d, [](node::Node& n) { n.child = 512 * 40 + 3; });
  auto changes = block_on(diff_collect(context, a, context, b, nullptr, 0));
  EXPECT_FALSE(changes) << "a hierarchy that cannot be read is not reported as complete";

  // add_change with a node whose block cannot be loaded fails instead of sending nothing.
  auto [tx, rx] = platform::async::channel<NodeChange>(4);
  NodeChangeState to;
  to.mapping =
      NodeMapping{.repository = context, .state = b, .path = RelativePath::from_str("x"), .node = 512 * 40 + 1};
  // A from side with a path but no node, as for any added entry, so the failure can only come from
  // loading the to side.
  auto from = NodeChangeState::invalid(context, a, RelativePath::from_str("x"));
  auto added = block_on(add_change(from, to, tx, 0, 0, FileAction::Add, {}));
  EXPECT_FALSE(added);
  EXPECT_EQ(rx.size(), 0u);
}

TEST(StateDiff, ADroppedConsumerEndsTheProducer) {
  auto context = memory_context();
  std::vector<Spec> many;
  // Twenty files against a channel of two: the walk could not finish merely by filling the buffer,
  // so it has to notice that the receiver is gone.
  for (int i = 0; i < 20; ++i) many.push_back({"f" + std::to_string(i), 1, 0});
  auto a = build(context, {});
  auto b = build(context, many);
  auto [tx, rx] = platform::async::channel<NodeChange>(2);
  { auto dropped = std::move(rx); }
  auto result = block_on(diff(context, a, context, b, std::nullopt, nullptr, std::move(tx), 0));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("Diff receiver dropped"), std::string::npos) << result.error().to_string();
}

TEST(StateDiff, StreamsCollectFinishAndAbandon) {
  auto context = memory_context();
  std::vector<Spec> many;
  // The count must exceed what the stream's channel can hold, or the producer would finish by
  // itself and the abandon step would not meet a blocked one.
  for (int i = 0; i < 1500; ++i) many.push_back({"f" + std::to_string(i), 1, 0});
  auto a = build(context, {});
  auto b = build(context, many);
  // Collecting, finishing and abandoning each use up a stream, so every step starts a walk of its
  // own.
  auto start = [&] {
    // The inner lambda captures by copy, so the spawned task shares ownership of the context and
    // both states.
    return ChangeStream<DiffWalkStats>::spawn(
        [=](ChangeSender tx) { return diff(context, a, context, b, std::nullopt, nullptr, std::move(tx), 0); });
  };
  auto all = block_on(ChangeStream<DiffWalkStats>::collect(start()));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1500u);
  auto stats = block_on(ChangeStream<DiffWalkStats>::finish(start()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->subtrees, 1u);
  // The producer is blocked on a full channel: abandon wakes it, waits, drops its error.
  auto stream = start();
  EXPECT_TRUE(block_on(stream.next()));
  // The stream is a by-value parameter and so lives in the coroutine frame until `abandon` is
  // done. The bool gives `block_on` a result to check; a producer that was not woken would hang
  // the test here.
  auto abandoning = [](ChangeStream<DiffWalkStats> s) -> boost::asio::awaitable<bool> {
    co_await ChangeStream<DiffWalkStats>::abandon(std::move(s));
    co_return true;
  };
  EXPECT_TRUE(block_on(abandoning(std::move(stream))));
}

// --- records -------------------------------------------------------------------------------------------

NodeChange change_of(FileAction action, std::string from_path, std::string to_path, uint8_t identity = 0,
                     uint16_t from_flags = NodeFlags::File) {
  // Fills only paths, node ids, flags and identities; with no State attached, these records suit
  // just the helpers that work on the record itself.
  NodeChange c;
  c.action = action;
  c.from.mapping.path = RelativePath::from_str(from_path);
  // An empty path means the side does not exist. Otherwise any id but NO_NODE will do, as nothing
  // is looked up by it.
  c.from.mapping.node = from_path.empty() ? node::NO_NODE : 5;
  c.from.flags = from_flags;
  c.to.mapping.path = RelativePath::from_str(to_path);
  c.to.mapping.node = to_path.empty() ? node::NO_NODE : 6;
  c.to.flags = NodeFlags::File;
  // Set on both sides, even on an absent one, so the identity is found whichever side a helper
  // reads.
  c.from.address.context.bytes.fill(identity);
  c.to.address.context.bytes.fill(identity);
  return c;
}

TEST(ChangeRecords, LetterCaseAndRelocationHelpers) {
  EXPECT_TRUE(change_of(FileAction::Move, "A.txt", "a.txt").is_case_variant());
  auto modified = change_of(FileAction::Move, "A.txt", "a.txt");
  modified.flags = change::Flags::Modify;
  EXPECT_FALSE(modified.is_case_variant());
  EXPECT_FALSE(change_of(FileAction::Move, "Dir", "dir", 0, 0).is_case_variant()) << "a directory";
  EXPECT_FALSE(change_of(FileAction::Move, "a.txt", "b.txt").is_case_variant());

  // A source is given only for a Move that has a from node and whose two paths differ; the three
  // calls below each break one of these conditions.
  EXPECT_EQ(change_of(FileAction::Move, "a", "b").relocated_from()->as_str(), "a");
  EXPECT_FALSE(change_of(FileAction::Delete, "a", "b").relocated_from());
  EXPECT_FALSE(change_of(FileAction::Move, "", "b").relocated_from());
  EXPECT_FALSE(change_of(FileAction::Move, "b", "b").relocated_from());

  // The link carries identity 3, yet its move identity is zero, which keeps links out of move
  // pairing.
  auto link = change_of(FileAction::Add, "", "l", 3);
  link.to.flags = NodeFlags::Link;
  EXPECT_TRUE(link.move_identity().is_zero());

  // Delete wins when both marks are set. A staged modification is no action of its own and gives
  // Keep.
  EXPECT_EQ(change::from_node_flags(NodeFlags::StagedAdd | NodeFlags::StagedDelete), FileAction::Delete);
  EXPECT_EQ(change::from_node_flags(NodeFlags::StagedModify), FileAction::Keep);
  EXPECT_EQ(compute_change_flags(NodeFlags::StagedMergeConflict), 0x86);
  // Differs from the plain conflict value by one bit: 0x86 | 0x20 = 0xA6.
  EXPECT_EQ(compute_change_flags(NodeFlags::StagedMergeMine), 0xA6);
}

TEST(StateDiff, NodeMatchKeepsTheStoredSpelling) {
  auto context = memory_context();
  auto state = build(context, {{"ReadMe.md", 1, 1}});
  const uint32_t id = block_on(state->find_node_link(context, "ReadMe.md"))->node;
  auto same = block_on(get_node_match(state, context, "ReadMe.md", RelativePath::make(), id));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->stored_path);
  // The id decides which node is compared, so another letter case still matches; `path` then
  // returns the stored spelling instead of the one asked for.
  auto other = block_on(get_node_match(state, context, "readme.md", RelativePath::make(), id));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->path("readme.md", RelativePath::make()).as_str(), "ReadMe.md");
}

TEST(ChangeRecords, ReversingAndSorting) {
  std::vector<NodeChange> list = {change_of(FileAction::Add, "", "x"), change_of(FileAction::Delete, "y", ""),
                                  change_of(FileAction::Move, "a", "b")};
  for (auto& c : list) c.flags = change::Flags::Modify | change::Flags::Staged;
  change::reverse(list);
  // Reversing turns round the order of the list as well as each record: the Move, last before, now
  // comes first, Add and Delete trade places, and the Move swaps its two paths.
  EXPECT_EQ(describe_all(list), (std::vector<std::string>{"V a <- b +m", "A y +m", "D x +m"}));
  // Staged is dropped by the reversal and Modify is kept.
  EXPECT_EQ(list[0].flags, change::Flags::Modify);

  // An exception to the swap: a conflicting Delete whose to side is marked StagedDelete stays a
  // Delete.
  auto kept = change_of(FileAction::Delete, "y", "");
  kept.flags = change::Flags::Conflict;
  kept.to.flags = NodeFlags::StagedDelete;
  kept.reverse();
  EXPECT_EQ(kept.action, FileAction::Delete);

  std::vector<NodeChange> paths = {change_of(FileAction::Add, "", "d/x"), change_of(FileAction::Add, "", "d-x"),
                                   change_of(FileAction::Delete, "d", "")};
  change::sort_by_path(paths);
  EXPECT_EQ(describe_all(paths), (std::vector<std::string>{"D d", "A d-x", "A d/x"}));
}

TEST(ChangeRecords, MovesCoalesceFirstInFirstOut) {
  struct Case {
    std::string name;
    std::vector<NodeChange> list;
    std::vector<std::string> expected;
  };
  // With two deletes of identity 7 the earlier one, `a`, becomes the source and `c` stays a
  // Delete. It makes no difference whether the Delete or the Add comes first.
  const std::vector<Case> cases = {
      {"delete then add",
       {change_of(FileAction::Delete, "a", "", 7), change_of(FileAction::Add, "", "b", 7)},
       {"V b <- a"}},
      {"add then delete",
       {change_of(FileAction::Add, "", "b", 7), change_of(FileAction::Delete, "a", "", 7)},
       {"V b <- a"}},
      {"two deletes, one add",
       {change_of(FileAction::Delete, "a", "", 7), change_of(FileAction::Delete, "c", "", 7),
        change_of(FileAction::Add, "", "b", 7)},
       {"D c", "V b <- a"}},
      {"a single candidate", {change_of(FileAction::Add, "", "b", 7)}, {"A b"}},
      {"no identity", {change_of(FileAction::Delete, "a", ""), change_of(FileAction::Add, "", "b")}, {"D a", "A b"}},
      {"keep is never paired",
       {change_of(FileAction::Keep, "a", "a", 7), change_of(FileAction::Add, "", "b", 7)},
       {"M a", "A b"}},
  };
  // Copied, because coalescing edits the list in place and the table is const. The result is
  // compared unsorted, so the order of the remaining records is checked too.
  for (auto c : cases) {
    detect_and_coalesce_moves(c.list);
    EXPECT_EQ(describe_all(c.list), c.expected) << c.name;
  }
}

// --- across processes -------------------------------------------------------------------------

constexpr const char* kDiffDirVar = "VORN_DIFF_CHILD_DIR";

std::shared_ptr<vorn_storage::local::immutable_store::LocalImmutableStore> open_diff_store(
    const std::filesystem::path& root) {
  vorn_storage::local::immutable_store::ImmutableStoreOptions options;
  // An hour's delay keeps timed flushing out of the test's run time; the writer flushes explicitly
  // instead.
  options.flush_delay_secs = 3600;
  auto opened =
      block_on(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(root, options, false));
  EXPECT_TRUE(opened) << opened.error().to_string();
  opened->second.reset();
  return opened->first;
}

SharedContext diff_context_over(std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> store) {
  return memory_context(std::move(store));
}

// A State that mounts `linked` (a State of repository 0x55…) at "ext", plus its own files.
SharedState with_link(const SharedContext& context, const SharedState& linked, const std::vector<Spec>& own) {
  // The link is added through the callback, so it is in the tree before the root is sealed.
  return build_unsealed(context, own, [&](const SharedState& state, const std::map<std::string, uint32_t>&) {
    node::Node link = template_for("ext", NodeFlags::Link);
    link.address.hash = linked->revision();
    link.address.context.bytes.fill(0x55);
    auto id = block_on(state->node_add(context, "ext", link, 0));
    // A failed ASSERT leaves this lambda only; building the state goes on after it.
    ASSERT_TRUE(id);
    vorn_base::types::Partition repository;
    repository.bytes.fill(0x55);
    // Besides the node, the link gets an entry in the state's registry, under the same 0x55 bytes
    // as the node's address context. The reading test counts this entry.
    ASSERT_TRUE(block_on(state->link_add(context, repository, repository, linked->revision(), *id, 0)));
  });
}

// The DISABLED_ prefix keeps GoogleTest from running this in a normal run; the parent test selects
// it by name and allows disabled tests.
TEST(DiffChild, DISABLED_Write) {
  const char* dir = std::getenv(kDiffDirVar);
  ASSERT_NE(dir, nullptr) << "runs only as a child of StateDiffProcess";
  auto store = open_diff_store(std::filesystem::path(dir) / "store");
  auto context = diff_context_over(store);
  auto lib_v1 = build(context, {{"lib/"}, {"lib/x", 1, 7}, {"lib/y", 2, 8}});
  auto lib_v2 = build(context, {{"lib/"}, {"lib/x", 3, 7}, {"lib/y", 2, 8}, {"lib/z", 4, 9}});
  // `old` here and `new` in the second state share content 5 and identity 6, so they should come
  // out as a move without `+m`.
  auto a = with_link(context, lib_v1, {{"docs/"}, {"docs/a", 1, 1}, {"old", 5, 6}});
  auto b = with_link(context, lib_v2, {{"docs/"}, {"docs/a", 2, 1}, {"new", 5, 6}, {"more/"}, {"more/m", 6, 3}});
  // Must succeed before the revisions are written out, as the other process can read only what has
  // reached the disk.
  ASSERT_TRUE(block_on(store->flush(store, true)));
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // process exits.
  std::ofstream(std::filesystem::path(dir) / "from") << a->revision().to_string();
  std::ofstream(std::filesystem::path(dir) / "to") << b->revision().to_string();
}

TEST(StateDiffProcess, StatesStoredByOneProcessCompareInAnother) {
  ::test_support::TempDir dir;
  ::test_support::EnvOverride env;
  // Set before the child starts, so that it inherits the directory.
  env.set(kDiffDirVar, dir.path().string());
  // On Linux this path leads to the running test binary, so the child is this same program with
  // another filter.
  auto child = ::test_support::run_process({"/proc/self/exe", "--gtest_filter=DiffChild.DISABLED_Write",
                                            "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  auto read_hash = [&](const char* name) {
    std::ifstream in(dir.path() / name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return *Hash::parse(text);
  };
  // Opened only after the child has exited, so the two processes do not have the store open at the
  // same time.
  auto store = open_diff_store(dir.path() / "store");
  auto context = diff_context_over(store);
  // Only the two revision hashes come from the child's files; the trees, the linked ones included,
  // have to be read back from the store.
  auto from = block_on(State::deserialize(context, read_hash("from")));
  auto to = block_on(State::deserialize(context, read_hash("to")));
  ASSERT_TRUE(from && to);
  EXPECT_EQ(block_on((*to)->link_list(context))->size(), 1u) << "the registry was stored";
  auto changes = block_on(diff_collect(context, *from, context, *to, nullptr, 0));
  ASSERT_TRUE(changes) << changes.error().debug_string();
  // `ext/lib/y` is equal in both linked revisions and is missing here. The move is sorted by its
  // new path, so it follows `more/m`.
  EXPECT_EQ(describe_all(*changes), (std::vector<std::string>{"M docs/a +m", "M ext/lib/x +m", "A ext/lib/z", "A more",
                                                              "A more/m", "V new <- old"}));
}

}  // namespace
}  // namespace vorn_revision::state
