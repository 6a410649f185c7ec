// The nested commit of staged links, through the whole commit command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::commit {
namespace {

namespace stdfs = std::filesystem;
using namespace state::test_support;
using node::NodeFlags;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using state::State;
using vorn_base::types::Partition;

// The stream does not create missing directories, so the parent path is made first. Binary mode
// keeps the byte count equal to the text's length, and the temporary stream closes at the end of
// its statement, so the file is complete before a commit reads it.
void write_linked_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Filling every byte with one value gives identifiers that are easy to tell apart. The fixture
// uses 3 for the opened repository, 0x61 for the linked one and 0x62 for the one nested deeper.
Partition filled_partition(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

// A working tree whose staged State mounts the linked repository L at "ext".
class LinkCommit : public ::testing::Test {
 public:
  // The base state of every test is a repository with a current branch but no current revision.
  // The linked context is derived from the opened one, so `context` has to be built before it.
  LinkCommit() {
    stdfs::create_directories(dir / ".vorn");
    auto immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    branch.bytes.fill(9);
    context = std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, opened->first,
                                          filled_partition(3), instance, RemoteState::no_remote(), nullptr,
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
    linked = block_on(context->to_link_context(kLinked));
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(context, branch)));
    // The zero hash stands for no current revision here. TwoLevels overwrites it with a real root
    // revision in its own constructor.
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, Hash::zero())));
  }

  // A committed revision of L holding `files` (name, flags as staged).
  Hash linked_revision(const std::vector<std::string>& files) {
    auto state = State::new_empty();
    for (const auto& f : files) add(state, linked, 0, f);
    // Starting at number 1 lets a test see the commit count up: a nested revision committed on top
    // of this one must carry number 2.
    state->set_revision_number(1);
    return *block_on(state->serialize(linked));
  }

  // Stages the link node (with `link_flags`) pinning `pin`; its entry names `entry_branch`.
  uint32_t stage_link(const Hash& pin, uint16_t link_flags, Partition entry_branch = {}) {
    // The staged State starts empty, so the link is the only entry the commit finds in the opened
    // repository.
    auto staged = State::new_empty();
    node::Node n = template_for("ext", NodeFlags::Link);
    // The link is recorded twice, in the node's address and in the link registry. Both must carry
    // the same 16-byte partition and the same pin, which is why `pin` is also passed to `link_add`
    // below.
    std::memcpy(n.address.context.bytes.data(), kLinked.bytes.data(), 16);
    n.address.hash = pin;
    auto added = block_on(staged->node_add(context, "ext", n, 0));
    EXPECT_TRUE(added);
    EXPECT_TRUE(block_on(staged->link_add(context, kLinked, entry_branch, pin, *added, 0)));
    EXPECT_TRUE(block_on(staged->node_mark(context, *added, link_flags, false)));
    const Hash address = *block_on(staged->serialize(context));
    // The commit finds the staged State through this anchor, so it is stored last, once the node,
    // the registry entry and the flags are all serialized.
    EXPECT_TRUE(block_on(instance::store_staged_anchor(context, address)));
    return *added;
  }

  // L's working State: `base` (may be zero) with "a.txt" staged as added.
  Hash linked_work(const Hash& base) {
    SharedState work = State::new_empty();
    if (!base.is_zero()) {
      work = *block_on(State::deserialize(linked, base));
      // Makes `base` the parent of the working State. The nested revision takes its parent from
      // here, so it descends from `base` and not from the intermediate working State. With a zero
      // base there is no parent to set.
      work->reparent_onto(base);
    }
    const uint32_t a = add(work, linked, 0, "a.txt");
    EXPECT_TRUE(block_on(work->node_mark(linked, a, NodeFlags::StagedAdd, false)));
    // The linked repository is mounted at "ext", so its "a.txt" lies at "ext/a.txt" in the outer
    // working tree. The file must exist because the nested commit stores its content, the five
    // bytes of "alpha".
    write_linked_file(dir / "ext/a.txt", "alpha");
    return *block_on(work->serialize(linked));
  }

  // Runs the whole command and records two kinds of event on the fixture while it runs; all others
  // are dropped. Both lists grow over repeated calls within one test, since nothing clears them.
  std::expected<Hash, CommitError> commit(interface::VornGlobalArgs args = {},
                                          std::map<std::string, std::string> link_messages = {}) {
    CommitOptions options;
    options.message = "parent message";
    options.link_messages = std::move(link_messages);
    return vorn_revision::testing::run_command_with(
        std::move(args),
        commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(), std::move(options)),
        relay::EventDispatcher::make([this](const event::VornEvent& e) {
          std::lock_guard lock(mu);
          if (auto p = e.get_if<161>()) revisions.push_back(*p);
          if (auto p = e.get_if<113>()) fragment_sizes.push_back(p->f0.size_content);
        }));
  }

  // A head that cannot be loaded is returned as the zero hash, so tests can write "no head yet" as
  // `is_zero()`.
  Hash head() {
    auto loaded = block_on(branch::load_latest(context, branch));
    return loaded ? *loaded : Hash::zero();
  }
  Hash linked_head() {
    auto loaded = block_on(branch::load_latest(linked, branch));
    return loaded ? *loaded : Hash::zero();
  }
  // Reads the link node back from a stored revision of the opened repository. ASSERT macros cannot
  // be used in a function that returns a value, so a missing node records a failure and yields a
  // default node.
  node::Node link_in(const Hash& revision) {
    auto state = block_on(State::deserialize(context, revision));
    EXPECT_TRUE(state);
    auto found = block_on((*state)->find_node(context, "ext"));
    EXPECT_TRUE(found);
    return found ? *found : node::Node{};
  }

  static inline const Partition kLinked = filled_partition(0x61);
  // Members are destroyed in reverse order, so the directory, declared first, outlives the
  // contexts that were built on its path.
  test_support::TempDir dir;
  Context branch;
  SharedContext context;
  SharedContext linked;
  // Guards the two lists below. The event callback locks it for each event, and tests lock it
  // before reading them, after their last commit has returned.
  std::mutex mu;
  std::vector<event::VornRevisionCommitRevisionEventData> revisions;
  std::vector<uint64_t> fragment_sizes;  // of every fragment-written event
};

TEST_F(LinkCommit, StagedWorkBelowALinkBecomesARevisionOnItsBranchAndTheLinkIsRepinned) {
  const Hash base = linked_revision({"old.txt"});
  // Puts the linked head on the revision the work is based on, which is the condition for the
  // nested commit to advance it without force.
  ASSERT_TRUE(block_on(branch::store_latest(linked, branch, Hash::zero(), base, false)));
  const Hash work = linked_work(base);
  stage_link(work, NodeFlags::StagedModify);

  // The map is keyed by the link's path in the opened repository. The parent still gets "parent
  // message", so finding the other text in the nested revision shows which message was used.
  auto done = commit({}, {{"ext", "the library's own message"}});
  ASSERT_TRUE(done) << done.error().to_string();
  const node::Node pinned = link_in(*done);
  const Hash nested = pinned.address.hash;
  EXPECT_NE(nested, work);
  EXPECT_EQ(linked_head(), nested) << "moved from the revision the work was staged on";
  EXPECT_EQ(pinned.flags & NodeFlags::Staged, 0);

  auto revision = *block_on(State::deserialize(linked, nested));
  // `base` was numbered 1 and is the parent, so the nested revision is 2.
  EXPECT_EQ(revision->revision_number(), 2u);
  EXPECT_EQ(revision->parent_self(), base);
  auto message = block_on(revision->revision_metadata(linked));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, "the library's own message") << "the per-link message";
  auto a = block_on(revision->find_node(linked, "a.txt"));
  ASSERT_TRUE(a);
  EXPECT_NE(a->size, 0u);

  std::lock_guard lock(mu);
  // One event belongs to the linked repository and one to the opened one.
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(std::memcmp(revisions[0].f0.bytes.data(), kLinked.bytes.data(), 16), 0) << "the linked one first";
  EXPECT_EQ(revisions[0].f2, nested);
  auto parent = *block_on(State::deserialize(context, *done));
  auto entry = block_on(parent->link_find(context, kLinked, 1));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->revision, nested) << "node and registry agree";
  EXPECT_TRUE(entry->branch.is_zero()) << "the entry keeps naming no branch";
}

TEST_F(LinkCommit, AHeadAnotherInstanceMovedIsNotOverwritten) {
  // The work descends from `base` while the head is at `elsewhere`, so committing it normally
  // would drop `elsewhere` from the branch.
  const Hash base = linked_revision({"old.txt"});
  const Hash elsewhere = linked_revision({"other.txt", "more.txt"});
  ASSERT_TRUE(block_on(branch::store_latest(linked, branch, Hash::zero(), elsewhere, false)));
  stage_link(linked_work(base), NodeFlags::StagedModify);
  auto refused = commit();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::BranchAdvanced>()) << refused.error().to_string();
  EXPECT_EQ(linked_head(), elsewhere);

  // The second commit reuses the State staged above, so this part also relies on the refused
  // commit having left that State in place.
  interface::VornGlobalArgs forced;
  forced.force = true;
  auto done = commit(forced);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(linked_head(), link_in(*done).address.hash) << "force moves it anyway";
}

TEST_F(LinkCommit, AnAddedLinkToACommittedRevisionIsRecordedWithoutANestedCommit) {
  const Hash base = linked_revision({"old.txt"});
  stage_link(base, NodeFlags::StagedAdd);
  auto done = commit();
  ASSERT_TRUE(done) << done.error().to_string();
  const node::Node pinned = link_in(*done);
  EXPECT_EQ(pinned.address.hash, base) << "the pin stays";
  // Every bit outside 0x8000 and 0x0007 must be clear, which includes the staged flag set by
  // `stage_link`.
  EXPECT_EQ(pinned.flags & ~0x8007, 0) << "only the type bits stay";
  EXPECT_TRUE(linked_head().is_zero()) << "no revision in the linked repository";
  std::lock_guard lock(mu);
  EXPECT_EQ(revisions.size(), 1u);
  auto delta = block_on(block_on(State::deserialize(context, *done)).value()->delta_block(context));
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->size() % 12, 0u);
}

TEST_F(LinkCommit, ALinkWithNothingStagedBelowIsRepinnedToItsCommittedRevision) {
  const Hash base = linked_revision({"old.txt"});
  auto work = *block_on(State::deserialize(linked, base));
  work->reparent_onto(base);
  // No node is changed, so the State is marked dirty to have it serialized again under the new
  // parent.
  work->mark_dirty();
  const Hash unchanged = *block_on(work->serialize(linked));
  // A precondition of the test: if both hashes were equal, the pin would already be `base` and the
  // check after the commit would prove nothing.
  ASSERT_NE(unchanged, base);
  stage_link(unchanged, NodeFlags::StagedModify);
  auto done = commit();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(link_in(*done).address.hash, base);
  EXPECT_TRUE(linked_head().is_zero()) << "no head moves";
  std::lock_guard lock(mu);
  EXPECT_EQ(revisions.size(), 1u) << "no event for the linked repository";
}

// With per-fragment events on, the content a nested commit stores is told
// like the parent's own: "alpha" is the one 5-byte fragment of the commit.
TEST_F(LinkCommit, PerFragmentEventsAlsoTellTheLinkedRepositorysContent) {
  stage_link(linked_work(Hash::zero()), NodeFlags::StagedAdd);
  interface::VornGlobalArgs detailed;
  detailed.progress_level = 2;
  auto done = commit(detailed);
  ASSERT_TRUE(done) << done.error().to_string();
  std::lock_guard lock(mu);
  // Fragments of other sizes may also be reported, so only those of exactly 5 bytes are counted.
  EXPECT_EQ(std::count(fragment_sizes.begin(), fragment_sizes.end(), 5u), 1) << fragment_sizes.size() << " events";
}

TEST_F(LinkCommit, ADryRunLeavesTheLinkedHead) {
  // With a zero base the linked branch has no head to begin with, so any head found after the dry
  // run would have been written by it.
  stage_link(linked_work(Hash::zero()), NodeFlags::StagedAdd);
  interface::VornGlobalArgs dry;
  dry.dry_run = true;
  auto done = commit(dry);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(linked_head().is_zero());
}

// A link the current revision does not hold is told with the link layer's
// own trace of where the lookup failed, below the commit's context.
TEST_F(LinkCommit, ALinkOnlyCommitOfALinkTheCurrentRevisionLacksKeepsTheLookupsTrace) {
  // The link exists only in the staged State; the current anchor is still zero. The lookup
  // therefore has to fail even though "ext" is staged.
  stage_link(linked_work(Hash::zero()), NodeFlags::StagedAdd);
  CommitOptions options;
  options.link = "ext";
  auto refused = vorn_revision::testing::run_command_with(
      interface::VornGlobalArgs{},
      commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(), std::move(options)));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<leaf::LinkPathNotFound>()) << refused.error().to_string();
  EXPECT_EQ(refused.error().to_string(), "Link not found at path: ext");
  bool from_the_link_layer = false;
  bool with_the_step = false;
  // The two marks may sit on different trace entries and in any order. The context is optional, so
  // it is tested before it is read.
  for (const auto& at : refused.error().trace().locations) {
    if (std::string_view(at.file).find("src/link/") != std::string_view::npos) from_the_link_layer = true;
    if (at.context && *at.context == "resolving link at path") with_the_step = true;
  }
  EXPECT_TRUE(from_the_link_layer) << refused.error().trace().to_string();
  EXPECT_TRUE(with_the_step) << refused.error().trace().to_string();
}

// The opened repository links A at "ext"; A links B at "inner". The current
// revisions pin committed revisions; the staged State pins working States of
// both with "a.txt" staged inside B.
class TwoLevels : public LinkCommit {
 public:
  static inline const Partition kInner = filled_partition(0x62);

  // Both passes go from the innermost repository outwards, because a pin is the hash of an already
  // serialized State. The first pass builds the committed revisions B, A and root; the second
  // builds the working States in the same order.
  TwoLevels() {
    // Derived from the context of A, not from the opened one, so that the nesting matches the path
    // "ext/inner".
    inner = block_on(linked->to_link_context(kInner));
    auto b = State::new_empty();
    add(b, inner, 0, "old.txt");
    b->set_revision_number(1);
    b_revision = *block_on(b->serialize(inner));
    auto a = State::new_empty();
    a_inner_node = add_pinned(a, linked, "inner", kInner, b_revision);
    a->set_revision_number(1);
    a_revision = *block_on(a->serialize(linked));
    auto root = State::new_empty();
    ext_node = add_pinned(root, context, "ext", kLinked, a_revision);
    root->set_revision_number(1);
    root_revision = *block_on(root->serialize(context));
    // Replaces the zero anchor set by the base fixture, so a link-only commit can find "ext" in
    // the current revision.
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, root_revision)));

    auto b_work = *block_on(State::deserialize(inner, b_revision));
    b_work->reparent_onto(b_revision);
    const uint32_t a_file = add(b_work, inner, 0, "a.txt");
    EXPECT_TRUE(block_on(b_work->node_mark(inner, a_file, NodeFlags::StagedAdd, false)));
    write_linked_file(dir / "ext/inner/a.txt", "deep");
    const Hash b_pin = *block_on(b_work->serialize(inner));
    auto a_work = *block_on(State::deserialize(linked, a_revision));
    a_work->reparent_onto(a_revision);
    // The node id was handed out when the committed State was built and is used again on the State
    // loaded from it. The node keeps its place and gets the working pin and the staged flag.
    EXPECT_TRUE(block_on(link::repin_link_node(a_work, linked, a_inner_node, b_pin, kInner, {}, NodeFlags::Staged)));
    const Hash a_pin = *block_on(a_work->serialize(linked));
    auto staged = *block_on(State::deserialize(context, root_revision));
    staged->reparent_onto(root_revision);
    EXPECT_TRUE(block_on(link::repin_link_node(staged, context, ext_node, a_pin, kLinked, {}, NodeFlags::Staged)));
    EXPECT_TRUE(block_on(instance::store_staged_anchor(context, *block_on(staged->serialize(context)))));
  }

  // Adds a link as a committed revision holds it, without any staged flag, and returns the node id
  // needed for repinning it later. The registry entry names no branch.
  uint32_t add_pinned(const SharedState& state, const SharedContext& ctx, const std::string& name,
                      const Partition& target, const Hash& pin) {
    node::Node n = template_for(name, NodeFlags::Link);
    std::memcpy(n.address.context.bytes.data(), target.bytes.data(), 16);
    n.address.hash = pin;
    auto added = block_on(state->node_add(ctx, name, n, 0));
    EXPECT_TRUE(added);
    EXPECT_TRUE(block_on(state->link_add(ctx, target, Partition{}, pin, *added, 0)));
    return *added;
  }
  // One branch identifier serves all three repositories; the context decides whose head is read.
  Hash head_in(const SharedContext& ctx) {
    auto loaded = block_on(branch::load_latest(ctx, branch));
    return loaded ? *loaded : Hash::zero();
  }
  // The path is resolved within a single repository. To get from the root to B, a test reads "ext"
  // in the root and then "inner" in the revision of A that it pins.
  node::Node node_in(const SharedContext& ctx, const Hash& revision, const std::string& path) {
    auto state = *block_on(State::deserialize(ctx, revision));
    auto found = block_on(state->find_node(ctx, path));
    EXPECT_TRUE(found) << path;
    return found ? *found : node::Node{};
  }

  SharedContext inner;
  Hash a_revision, b_revision, root_revision;
  // Each id is meaningful only in its own repository: `ext_node` in the root, `a_inner_node` in A.
  uint32_t ext_node = 0, a_inner_node = 0;
};

TEST_F(TwoLevels, ALinkOnlyCommitCommitsEveryRepositoryBetweenAndKeepsTheNewPinsStaged) {
  CommitOptions options;
  options.message = "deep work";
  options.link = "ext/inner";
  auto done = vorn_revision::testing::run_command_with(
      interface::VornGlobalArgs{},
      commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(), std::move(options)));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(head_in(inner), *done) << "B's new revision is the result";
  auto b = *block_on(State::deserialize(inner, *done));
  EXPECT_EQ(b->parent_self(), b_revision);
  EXPECT_TRUE(block_on(b->find_node(inner, "a.txt")));

  const Hash a_new = head_in(linked);
  ASSERT_FALSE(a_new.is_zero()) << "the repository between was committed too";
  EXPECT_EQ(node_in(linked, a_new, "inner").address.hash, *done) << "A's revision pins B's";
  auto a = *block_on(State::deserialize(linked, a_new));
  EXPECT_EQ(a->parent_self(), a_revision);

  // There are two layers to check: whether loading succeeded, and whether a staged revision exists
  // at all. Hence the double dereference below.
  auto staged_anchor = block_on(instance::load_staged_revision(context));
  ASSERT_TRUE(staged_anchor && *staged_anchor);
  const node::Node ext = node_in(context, **staged_anchor, "ext");
  EXPECT_EQ(ext.address.hash, a_new);
  // The root was not committed, so its new pin is still a pending change. A full commit clears
  // this flag instead.
  EXPECT_NE(ext.flags & NodeFlags::Staged, 0);
  EXPECT_EQ(block_on(instance::load_current_anchor(context))->first, root_revision) << "the current revision stays";
  EXPECT_TRUE(head().is_zero()) << "and so does the opened repository's head";
}

TEST_F(TwoLevels, AMainCommitCommitsNestedLinksInnermostFirst) {
  auto done = commit();
  ASSERT_TRUE(done) << done.error().to_string();
  // The new revisions are reached by following the pins down from the root. A's revision contains
  // B's hash, so B has to be committed before A, and A before the root.
  const Hash a_new = link_in(*done).address.hash;
  EXPECT_EQ(head_in(linked), a_new);
  const Hash b_new = node_in(linked, a_new, "inner").address.hash;
  EXPECT_EQ(head_in(inner), b_new);
  EXPECT_TRUE(block_on(block_on(State::deserialize(inner, b_new)).value()->find_node(inner, "a.txt")));
  std::lock_guard lock(mu);
  // One event each for B, A and the opened repository.
  EXPECT_EQ(revisions.size(), 3u);
}

TEST_F(TwoLevels, ALinkOnlyCommitRefusesWhatIsNoLink) {
  CommitOptions options;
  // Both links on the path exist, but the last part is an ordinary file in B's committed revision.
  // Either error is accepted, as both say that no link is at that path.
  options.link = "ext/inner/old.txt";
  auto refused = vorn_revision::testing::run_command_with(
      interface::VornGlobalArgs{},
      commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(), std::move(options)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::NotALink>() || refused.error().is<leaf::LinkPathNotFound>())
      << refused.error().to_string();
}

}  // namespace
}  // namespace vorn_revision::commit
