/*
 * Checks the link part of a branch merge against in-memory repositories. Small linked revisions
 * are serialized first, their hashes and directory ids go into link descriptions, and those are
 * built into the States that play ours, theirs and base. The classification is run over a table of
 * such triples and over forty links at once, and its plan is then staged and read back from nodes
 * and registry. A probe coroutine measures order and concurrency of the join, and a fake remote
 * answers the eligibility questions.
 */
#include "vorn-revision/src/link/merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::link {
namespace {

namespace pa = platform::async;
using namespace state::test_support;
using node::NodeFlags;
using state::State;
using util::path::RelativePath;
using vorn_revision::testing::memory_context;

// Fills the whole id with one byte, so two ids are equal exactly when their byte is.
Partition merge_partition(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

const Partition kLinked = merge_partition(0x51);
const Partition kOther = merge_partition(0x52);
// Both branch ids are non-zero on purpose: a zero branch in the merged side's registry makes the
// classification leave the pin alone. Having two different ones lets a test see from `plan.branch`
// which side supplied the entry.
const Partition kOurBranch = merge_partition(0x61);
const Partition kTheirBranch = merge_partition(0x62);

// A revision of the linked repository: directories (each holding a file)
// and a marker file that keeps the revisions apart.
struct Pinned {
  Hash pin;
  std::map<std::string, uint32_t> dirs;
};

// The hash of the serialized State becomes the pin. `dirs` keeps the node id of each directory,
// which is what a link node stores as `child` to expose that directory instead of the whole
// repository.
Pinned linked_revision(const SharedContext& context, const std::vector<std::string>& dirs, const std::string& marker) {
  auto state = State::new_empty();
  Pinned pinned;
  for (const auto& dir : dirs) {
    pinned.dirs[dir] = add(state, context, 0, dir, 0);
    add(state, context, pinned.dirs[dir], "f");
  }
  // Without the marker, two revisions with the same directories would hold the same content, and
  // the tests could not count on their pins being different.
  add(state, context, 0, marker);
  pinned.pin = *block_on(state->serialize(context));
  return pinned;
}

// One link node "lk" (or another name) of a main-repository State.
struct LinkSpec {
  // The defaults describe a link that exposes the whole repository (`child` 0) and follows the
  // parent branch (zero `branch`).
  Partition target = kLinked;
  Hash pin;
  uint32_t child = 0;
  Partition branch;
  std::string name = "lk";
};

node::Node link_node(const LinkSpec& spec) {
  node::Node n = template_for(spec.name, NodeFlags::Link);
  // The target repository is the 16 bytes at the start of the address context. The classification
  // compares this partition between the sides before it looks at any pin.
  std::memcpy(n.address.context.bytes.data(), spec.target.bytes.data(), 16);
  n.address.hash = spec.pin;
  n.child = spec.child;
  return n;
}

// Builds one side of a merge. Each link is entered twice, as a node and as a registry entry,
// because the classification takes path, pin and mount from the node but the branch from the
// registry. The links are added in the given order, which the tests on registry order rely on.
SharedState side(const SharedContext& context, const std::vector<LinkSpec>& links) {
  auto state = State::new_empty();
  add(state, context, 0, "readme");
  for (const auto& spec : links) {
    auto added = block_on(state->node_add(context, spec.name, link_node(spec), 0));
    EXPECT_TRUE(added) << added.error().to_string();
    EXPECT_TRUE(block_on(state->link_add(context, spec.target, spec.branch, spec.pin, *added, 0)));
  }
  return reloaded(state, context);
}

uint32_t node_at(const SharedState& state, const SharedContext& context, const std::string& path) {
  auto found = block_on(link_node_at_path(state, context, path));
  EXPECT_TRUE(found && *found) << path;
  // `EXPECT_TRUE` does not stop the test, so a failed lookup is reported and `NO_NODE` is handed
  // back instead of reading an empty result.
  return found && *found ? (*found)->first : node::NO_NODE;
}

// p1, p2 and p3 have the same directories and differ in the marker, `no_b` lacks "b", and `upper`
// spells "A" in capitals. `context` has to stay the first member: members are initialized in
// declaration order and each revision is built with it.
struct Revisions {
  SharedContext context = memory_context();
  Pinned p1 = linked_revision(context, {"a", "b"}, "one");
  Pinned p2 = linked_revision(context, {"a", "b"}, "two");
  Pinned p3 = linked_revision(context, {"a", "b"}, "three");
  Pinned no_b = linked_revision(context, {"a"}, "four");
  Pinned upper = linked_revision(context, {"A", "b"}, "five");

  LinkSpec at(const Pinned& p, const std::string& dir, Partition branch = {}) const {
    LinkSpec spec;
    spec.pin = p.pin;
    // An empty name means the repository root. Any other name must be a directory of that
    // revision, as `at` throws for an unknown key.
    spec.child = dir.empty() ? 0 : p.dirs.at(dir);
    spec.branch = branch;
    return spec;
  }
};

// Each row is one link "lk" seen from three sides, and ends in a conflict text, in no plan, or in
// exactly one plan.
TEST(LinkPinMerge, ClassificationTable) {
  Revisions r;
  // `None` passes a null base and `WithoutLink` a real State that lacks the link. The difference
  // matters: for pins p1 and p2 the first takes theirs, the second is an add/add conflict.
  enum class Base { None, WithoutLink, With };
  struct Case {
    std::string label;
    LinkSpec ours;
    std::optional<LinkSpec> theirs;
    Base base_kind;
    LinkSpec base;
    bool owned;
    // Expected plan (absent: none) or error text (non-empty: the conflict).
    std::optional<LinkSpec> plan;
    // Set only in rows where the mount changes. The `child` of the expected plan is compared only
    // in those rows; elsewhere it merely completes the description.
    std::optional<std::string> source_path;
    std::string error;
  };
  // Sits at the same path as our link but points to another repository, so being found by path is
  // not enough for it to be merged.
  LinkSpec other = r.at(r.p2, "a", kTheirBranch);
  other.target = kOther;
  // Some rows vary one more value to get past an early exit. In "base pin is theirs" the base
  // mounts b at p1 while theirs mounts a at p1; with the same mount the link would count as
  // untouched by the merged branch, and the comparison of base pin and their pin would not be
  // reached.
  const std::vector<Case> cases = {
      {"no merged link at the path", r.at(r.p1, "a", kOurBranch), std::nullopt, Base::None, {}, false, {}, {}, ""},
      {"merged link into another repository", r.at(r.p1, "a", kOurBranch), other, Base::None, {}, false, {}, {}, ""},
      {"same pin and mount",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p1, "a", kTheirBranch),
       Base::None,
       {},
       false,
       {},
       {},
       ""},
      {"merged side as the base had it",
       r.at(r.p2, "a", kOurBranch),
       r.at(r.p1, "a", kTheirBranch),
       Base::With,
       r.at(r.p1, "a"),
       false,
       {},
       {},
       ""},
      {"mount moved, base without the link",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p1, "b", kTheirBranch),
       Base::WithoutLink,
       {},
       false,
       {},
       {},
       "Link mount conflict at lk: this branch mounts a, the merged branch mounts b. Resolving a link mount conflict "
       "in place is not supported yet. Set the mount you want with `vorn link remove lk` and `vorn link add lk "
       "<repository> <source path>`, commit, and merge again"},
      {"mount moved by the merged branch", r.at(r.p1, "a", kOurBranch), r.at(r.p1, "b", kTheirBranch), Base::With,
       r.at(r.p1, "a"), false, r.at(r.p1, "b", kOurBranch), "b", ""},
      {"mount moved by this branch",
       r.at(r.p1, "b", kOurBranch),
       r.at(r.p1, "a", kTheirBranch),
       Base::With,
       r.at(r.p1, "a"),
       false,
       {},
       {},
       ""},
      {"mount moved on both sides",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p1, "b", kTheirBranch),
       Base::With,
       r.at(r.p1, ""),
       false,
       {},
       {},
       "Link mount conflict at lk: this branch mounts a, the merged branch mounts b. Resolving a link mount conflict "
       "in place is not supported yet. Set the mount you want with `vorn link remove lk` and `vorn link add lk "
       "<repository> <source path>`, commit, and merge again"},
      {"owned link, mount unchanged",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p2, "a", kTheirBranch),
       Base::None,
       {},
       true,
       {},
       {},
       ""},
      {"owned link, mount moved",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p1, "b", kTheirBranch),
       Base::None,
       {},
       true,
       r.at(r.p1, "b", kOurBranch),
       "b",
       ""},
      {"merged link follows the parent branch",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p2, "a"),
       Base::None,
       {},
       false,
       {},
       {},
       ""},
      {"follows the parent branch, mount still carried",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p2, "b"),
       Base::None,
       {},
       false,
       r.at(r.p1, "b", kOurBranch),
       "b",
       ""},
      {"no base: their pin",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p2, "a", kTheirBranch),
       Base::None,
       {},
       false,
       r.at(r.p2, "a", kTheirBranch),
       {},
       ""},
      {"base without the link",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p2, "a", kTheirBranch),
       Base::WithoutLink,
       {},
       false,
       {},
       {},
       "Link pin conflict at lk (add/add, no common base): this branch pins " + r.p1.pin.to_string() +
           ", the merged branch pins " + r.p2.pin.to_string() +
           ". Resolving a link pin conflict in place is not supported yet. Set the row you want with `vorn link "
           "update lk --pin <revision>`, commit, and merge again"},
      {"base pin is ours",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.p2, "a", kTheirBranch),
       Base::With,
       r.at(r.p1, "a"),
       false,
       r.at(r.p2, "a", kTheirBranch),
       {},
       ""},
      {"base pin is theirs",
       r.at(r.p2, "a", kOurBranch),
       r.at(r.p1, "a", kTheirBranch),
       Base::With,
       r.at(r.p1, "b"),
       false,
       {},
       {},
       ""},
      {"both pins moved",
       r.at(r.p2, "a", kOurBranch),
       r.at(r.p3, "a", kTheirBranch),
       Base::With,
       r.at(r.p1, "a"),
       false,
       {},
       {},
       "Link pin conflict at lk (flag change): this branch pins " + r.p2.pin.to_string() + ", the merged branch pins " +
           r.p3.pin.to_string() +
           ". Resolving a link pin conflict in place is not supported yet. Set the row you want with `vorn link "
           "update lk --pin <revision>`, commit, and merge again"},
      {"our pin stays, their mount is found in it", r.at(r.p2, "a", kOurBranch), r.at(r.p1, "b", kTheirBranch),
       Base::With, r.at(r.p1, "a"), false, r.at(r.p2, "b", kOurBranch), "b", ""},
      {"our pin stays, their mount is not in it",
       r.at(r.no_b, "a", kOurBranch),
       r.at(r.p1, "b", kTheirBranch),
       Base::With,
       r.at(r.p1, "a"),
       false,
       {},
       {},
       "Link mount conflict at lk: the merged branch mounts b, which the revision this branch pins does not hold. "
       "Pin the link where it does with `vorn link update lk --pin <revision>`, commit, and merge again"},
      {"mounts differing in case only",
       r.at(r.p1, "a", kOurBranch),
       r.at(r.upper, "A", kTheirBranch),
       Base::None,
       {},
       false,
       r.at(r.upper, "A", kTheirBranch),
       {},
       ""},
      {"whole repositories on both sides",
       r.at(r.p1, "", kOurBranch),
       r.at(r.p2, "", kTheirBranch),
       Base::None,
       {},
       false,
       r.at(r.p2, "", kTheirBranch),
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ours = side(r.context, {c.ours});
    auto theirs = side(r.context, c.theirs ? std::vector<LinkSpec>{*c.theirs} : std::vector<LinkSpec>{});
    SharedState base;
    // `base` stays a null handle for `Base::None`, which is how a merge without a common base is
    // passed.
    if (c.base_kind == Base::WithoutLink) base = side(r.context, {});
    if (c.base_kind == Base::With) base = side(r.context, {c.base});
    std::vector<uint32_t> owned;
    // Owned links are given as node ids of our State, so the id can be looked up only after `ours`
    // is built.
    if (c.owned) owned.push_back(node_at(ours, r.context, "lk"));

    auto planned = block_on(classify_link_pins(r.context, ours, theirs, owned, base));
    if (!c.error.empty()) {
      ASSERT_FALSE(planned);
      // The whole text is compared, so the paths, the pins and the commands it names are covered
      // along with the kind of conflict.
      EXPECT_EQ(planned.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(planned) << planned.error().to_string();
    if (!c.plan) {
      EXPECT_TRUE(planned->empty());
      continue;
    }
    ASSERT_EQ(planned->size(), 1u);
    const PlannedLinkPin& plan = planned->front();
    EXPECT_EQ(plan.path, "lk");
    EXPECT_EQ(plan.old_pin, c.ours.pin);
    // `plan.node` is our link node as it was before staging, so it still carries the old pin even
    // when `new_pin` is theirs.
    EXPECT_EQ(plan.node.address.hash, c.ours.pin);
    EXPECT_EQ(plan.new_pin, c.plan->pin);
    // Their branch is expected with their pin, and ours when only the mount is carried over.
    EXPECT_EQ(plan.branch, c.plan->branch);
    // An assertion, because the lines below read `source_path` and must not do so when it is
    // empty.
    ASSERT_EQ(plan.source_path.has_value(), c.source_path.has_value());
    if (c.source_path) {
      EXPECT_EQ(plan.source_path->as_str(), *c.source_path);
      EXPECT_EQ(plan.new_root, c.plan->child) << "the subtree root in the new pin";
    }
  }
}

// Forty links whose pins all moved on the merged branch; with `conflict_at`
// the base of that one link differs from both sides.
struct ManyLinks {
  // Declared before the three States because the constructor body builds them from its revisions.
  // Forty links are more than the 24 that run at once, so the join has to start the rest as
  // earlier ones finish.
  Revisions r;
  SharedState ours, theirs, base;

  explicit ManyLinks(std::optional<size_t> conflict_at) {
    std::vector<LinkSpec> o, t, b;
    for (size_t i = 0; i < 40; ++i) {
      // One linked repository per link: a repository linked twice pins one revision.
      const Partition target = merge_partition(static_cast<uint8_t>(0x80 + i));
      LinkSpec ours_spec = r.at(r.p1, "", kOurBranch);
      ours_spec.name = fmt::format("l{:02}", i);
      ours_spec.target = target;
      LinkSpec their_spec = r.at(r.p2, "", kTheirBranch);
      their_spec.name = ours_spec.name;
      their_spec.target = target;
      // An empty optional equals no index, so without a conflict each base pins p1 like ours and
      // their p2 is taken. At the chosen index the base pins p3, which differs from both sides and
      // gives the "flag change" conflict.
      LinkSpec base_spec = r.at(conflict_at == i ? r.p3 : r.p1, "");
      base_spec.name = ours_spec.name;
      base_spec.target = target;
      o.push_back(ours_spec);
      t.push_back(their_spec);
      b.push_back(base_spec);
    }
    ours = side(r.context, o);
    theirs = side(r.context, t);
    base = side(r.context, b);
  }
};

// The paths come back as l00 to l39, the order in which the links were registered, whatever order
// their classifications finish in.
TEST(LinkPinMerge, ManyLinksKeepRegistryOrderAndOneConflictFailsThemAll) {
  ManyLinks clean(std::nullopt);
  auto planned = block_on(classify_link_pins(clean.r.context, clean.ours, clean.theirs, {}, clean.base));
  ASSERT_TRUE(planned) << planned.error().to_string();
  ASSERT_EQ(planned->size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ((*planned)[i].path, fmt::format("l{:02}", i));
    EXPECT_EQ((*planned)[i].new_pin, clean.r.p2.pin);
  }

  // Link 29 is outside the first window of 24 (0 to 23). It starts once the results of 0 to 5 have
  // been taken, so the conflict arises after the window has moved.
  ManyLinks conflicted(29);
  auto refused =
      block_on(classify_link_pins(conflicted.r.context, conflicted.ours, conflicted.theirs, {}, conflicted.base));
  ASSERT_FALSE(refused) << "no partial plan";
  EXPECT_TRUE(refused.error().to_string().starts_with("Link pin conflict at l29 (flag change)"))
      << refused.error().to_string();

  // Our side has no links while theirs has forty: the plan is empty because only our registry is
  // walked.
  auto empty = block_on(classify_link_pins(clean.r.context, side(clean.r.context, {}), clean.theirs, {}, nullptr));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// One link changes its pin and the other its mount, so both kinds of plan go through the staging
// in a single call.
TEST(LinkPinMerge, ApplyStagesEachPlanInOrder) {
  Revisions r;
  auto none = block_on(apply_link_pins({}, r.context, side(r.context, {}), true));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  LinkSpec first = r.at(r.p1, "a", kOurBranch);
  LinkSpec second = r.at(r.p1, "a", kOurBranch);
  second.name = "lk2";
  second.target = kOther;
  auto staged = side(r.context, {first, second});
  LinkSpec moved = r.at(r.p2, "a", kTheirBranch);
  LinkSpec remounted = r.at(r.p1, "b", kTheirBranch);
  remounted.name = "lk2";
  remounted.target = kOther;
  auto theirs = side(r.context, {moved, remounted});
  // The base repeats our side, so both changes count as made by the merged branch: "lk" goes from
  // p1 to p2, and "lk2" stays at p1 but moves from a to b.
  auto planned = block_on(classify_link_pins(r.context, staged, theirs, {}, side(r.context, {first, second})));
  ASSERT_TRUE(planned) << planned.error().to_string();
  ASSERT_EQ(planned->size(), 2u);

  auto carried = block_on(apply_link_pins(*planned, r.context, staged, /*no_realize=*/true));
  ASSERT_TRUE(carried) << carried.error().to_string();
  ASSERT_EQ(carried->size(), 2u);
  EXPECT_EQ((*carried)[0].path, "lk");
  EXPECT_EQ((*carried)[0].old_pin, r.p1.pin);
  EXPECT_EQ((*carried)[0].new_pin, r.p2.pin);
  EXPECT_EQ((*carried)[1].path, "lk2");
  // "lk2" keeps its pin, yet it is listed: a changed mount is carried over as well.
  EXPECT_EQ((*carried)[1].new_pin, r.p1.pin);

  const uint32_t lk = node_at(staged, r.context, "lk");
  node::Node pinned = *block_on(staged->node(r.context, lk));
  EXPECT_EQ(pinned.address.hash, r.p2.pin);
  // This plan has no source path, so no root was handed to the staging. The id must come from p2's
  // own "a", not from the node id that p1 used.
  EXPECT_EQ(pinned.child, r.p2.dirs.at("a")) << "the old mount found again in the new pin";
  auto entry = block_on(staged->link_find(r.context, kLinked, lk));
  ASSERT_TRUE(entry);
  // Pin and branch are checked in the registry as well as the node, since the staging has to
  // update both together.
  EXPECT_EQ(entry->revision, r.p2.pin);
  EXPECT_EQ(entry->branch, kTheirBranch);
  node::Node remounted_node = *block_on(staged->node(r.context, node_at(staged, r.context, "lk2")));
  EXPECT_EQ(remounted_node.child, r.p1.dirs.at("b"));
}

struct JoinProbe {
  size_t running = 0;
  // The highest value `running` has reached. It shows that the limit is kept and also that it is
  // reached.
  size_t most = 0;
  size_t started = 0;
  // Used as a door: items wait for its cancellation, and cancelling it lets them all through.
  pa::CancellationToken gate;
};

// Every item waits until 24 run at once; item 30 fails.
LinkResult<std::string> probe_item(std::shared_ptr<JoinProbe> probe, size_t i) {
  ++probe->started;
  probe->most = std::max(probe->most, ++probe->running);
  // The item that brings the count to 24 opens the door for the others. A join that runs fewer at
  // a time would leave them waiting until the timeout. Items started later find the door open
  // already.
  if (probe->running == kMaxLinksInFlight) probe->gate.cancel();
  auto opening = probe->gate.cancelled();
  co_await std::move(opening);
  --probe->running;
  if (i == 30) co_return std::unexpected(LinkError::internal("item 30 failed"));
  // Looks for the command's execution context from inside a child. If the join did not pass it on,
  // the suffix would spoil the expected string.
  const bool in_command = runtime::try_execution_context() != nullptr;
  co_return fmt::format("{}{}", i, in_command ? "" : " outside the command");
}

TEST(LinkPinMerge, JoinKeepsOrderBoundsWhatRunsAndSeesTheCommand) {
  auto probe = std::make_shared<JoinProbe>();
  auto item = [probe](size_t i) { return probe_item(probe, i); };
  std::vector<size_t> items(60);
  for (size_t i = 0; i < items.size(); ++i) items[i] = i;

  // A join that never had 24 running at once would leave the gate shut.
  std::vector<size_t> first_thirty(items.begin(), items.begin() + 30);
  // There are two layers of result: the outer one is empty when the time runs out, the inner one
  // is the join's own answer. Hence `joined`, `*joined` and `**joined` below.
  auto joined = vorn_revision::testing::run_command(
      pa::with_timeout(std::chrono::seconds(60), try_join_links(first_thirty, item)));
  ASSERT_TRUE(joined) << "the join stalled";
  ASSERT_TRUE(*joined) << (*joined).error().to_string();
  ASSERT_EQ((*joined)->size(), 30u);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ((**joined)[i], std::to_string(i)) << "in item order, inside the command";
  EXPECT_EQ(probe->most, kMaxLinksInFlight);

  *probe = JoinProbe();
  auto failed =
      vorn_revision::testing::run_command(pa::with_timeout(std::chrono::seconds(60), try_join_links(items, item)));
  ASSERT_TRUE(failed) << "the join stalled";
  ASSERT_FALSE(*failed);
  EXPECT_EQ((*failed).error().to_string(), "item 30 failed");
  // While item 30 is awaited, the window reaches up to item 53, so at most 54 of the 60 items may
  // have started. Starting all of them would break this bound.
  EXPECT_LE(probe->started, 30u + kMaxLinksInFlight) << "nothing started past the window";
  EXPECT_EQ(probe->most, kMaxLinksInFlight);
}

// Takes the eligibility answers one at a time with the same entry, changing only its flags, the
// branch asked for, or the connection.
TEST(LinkMergeChecks, EligibilityAndDivergence) {
  auto remote = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
  auto connection = block_on(remote->connect(protocol::ConnectRequest{}));
  ASSERT_TRUE(connection);
  auto context = memory_context(nullptr, repository::context::RemoteState(repository::context::Connected{*connection}));
  auto linked = block_on(context->to_link_context(kLinked));
  const Context known = Context::from_bytes(merge_partition(0x71).bytes);
  const Context unknown = Context::from_bytes(merge_partition(0x72).bytes);
  // Only this id is registered with the fake remote, under the linked repository. `unknown` has
  // the same form but no entry, so the remote is reached and has no branch to give.
  remote->hold_branch_in(kLinked, "known", {known, Hash::zero(), Hash::zero(), false});

  LinkReference entry;
  entry.repository = kLinked;
  entry.flags = state::LINK_DISABLE_AUTO_FOLLOW;
  // Taken before the call, so the comparison counts the requests of this one check and not those
  // made while setting up.
  const int queries = remote->branch_queries();
  EXPECT_EQ(block_on(check_link_merge_eligible(known, linked, entry)), LinkMergeEligibility::AutoFollowDisabled);
  EXPECT_EQ(remote->branch_queries(), queries) << "no network for a link that does not follow";
  entry.flags = 0;
  EXPECT_EQ(block_on(check_link_merge_eligible(known, linked, entry)), LinkMergeEligibility::Eligible);
  EXPECT_EQ(block_on(check_link_merge_eligible(unknown, linked, entry)), LinkMergeEligibility::Unreachable);
  // Derived from a context that was given no remote, so the check ends at the connection, before
  // any branch is asked for.
  auto offline = block_on(memory_context()->to_link_context(kLinked));
  EXPECT_EQ(block_on(check_link_merge_eligible(known, offline, entry)), LinkMergeEligibility::Unreachable);

  // Revisions the linked repository does not hold: the diff fails, which
  // counts as divergence.
  Hash missing;
  missing.bytes.fill(0xee);
  // Both sides name the same revision, so `true` cannot stem from two different hashes; it comes
  // from the path taken when the diff fails.
  EXPECT_TRUE(block_on(link_has_content_divergence(offline, known, missing, unknown, missing)));
}

}  // namespace
}  // namespace vorn_revision::link
