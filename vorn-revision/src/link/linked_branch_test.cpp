// Branches created in linked repositories, against the in-process revision
// server: one linked repository per partition of the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/merge.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::link {
namespace {

using namespace state::test_support;
using node::NodeFlags;
using quorrel_fakes::FakeRevisionRemote;
using quorrel_fakes::ProtocolFailure;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using state::State;

// One byte is repeated through the whole id, so a partition and a context made from the same byte
// hold equal bytes. The last check of BranchCreationWithLinks relies on this when it compares an
// entry's branch with link_partition(0x1f).
Partition link_partition(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

Context branch_context_of(uint8_t b) {
  Context c;
  c.bytes.fill(b);
  return c;
}

Hash hash_of(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

const Partition kL1 = link_partition(0x31);
const Partition kL2 = link_partition(0x32);
const Partition kL3 = link_partition(0x33);
// kFeature is the branch the linked repositories should receive; kMerged is passed as the parent
// branch and should appear in the branch points.
const Context kFeature = branch_context_of(0x0f);
const Context kMerged = branch_context_of(0x0e);

// An empty branch makes the link follow the branch it sits on; a filled one gives it a branch of
// its own. The pin is the linked revision.
struct Link {
  std::string name;
  Partition target;
  Hash pin;
  Partition branch;
  uint32_t flags = 0;
};

// Builds a state with one file and the given links. Each link is written twice, as a node and as
// an entry in the link list, because the code under test lists entries in the merged state but
// looks up nodes by path in the current one.
SharedState with_links(const SharedContext& context, const std::vector<Link>& links) {
  auto state = State::new_empty();
  add(state, context, 0, "readme");
  for (const auto& link : links) {
    node::Node n = template_for(link.name, NodeFlags::Link);
    // A link node carries its repository id in the address context; new_link reads it back from
    // there with partition_of.
    std::memcpy(n.address.context.bytes.data(), link.target.bytes.data(), 16);
    n.address.hash = link.pin;
    auto added = block_on(state->node_add(context, link.name, n, 0));
    EXPECT_TRUE(added) << added.error().to_string();
    // The entry refers to its node by the id that node_add returned, so the node has to be added
    // first.
    EXPECT_TRUE(block_on(state->link_add(context, link.target, link.branch, link.pin, *added, link.flags)));
  }
  return reloaded(state, context);
}

// A copy of one link event in the module's own id types. The defaulted comparison lets a test
// check a whole list at once, order included.
struct Seen {
  std::string path;
  Partition repository;
  Context branch;
  Hash hash;
  uint8_t outcome = 0;
  bool operator==(const Seen&) const = default;
};

// A repository with the branch "feature" (category "art") and a connection
// to the fake server, which every linked repository shares.
struct Fixture {
  test_support::TempDir dir;  // the working copy, for the instance's anchors
  std::shared_ptr<FakeRevisionRemote> remote = std::make_shared<FakeRevisionRemote>();
  SharedContext context;

  Fixture() {
    auto immutable = testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    auto connection = block_on(remote->connect(protocol::ConnectRequest{}));
    repository::context::Connected connected{*connection};
    repository::context::ContextPaths paths{dir.path(), dir.path() / ".vorn"};
    // The dot directory must exist on disk before a test stores anchors in the working copy.
    std::filesystem::create_directories(paths.dot_dir);
    auto made = RepositoryContext::new_with_state(paths, immutable, opened->first, link_partition(3), {},
                                                  RemoteState(std::move(connected)), nullptr, nullptr)
                    .with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
    context = std::make_shared<const RepositoryContext>(std::move(made));
    // The branch needs real metadata, since create_branches_for_merged_links reads its name and
    // category from there. It is made without links, and the tests count the server's created
    // branches from zero after this.
    auto created = block_on(branch::create(context, "feature", kFeature, {}, "art", "me", 1, false, false));
    EXPECT_TRUE(created) << created.error().to_string();
  }

  // Runs the creation as a command; the events it sent, in order.
  std::pair<std::expected<void, LinkError>, std::vector<Seen>> run(SharedState merged, SharedState current,
                                                                   bool dry_run = false) {
    // The handler shares ownership of the list and the mutex, so both stay valid for as long as
    // the dispatcher keeps the handler. The mutex allows for events delivered on another thread.
    auto seen = std::make_shared<std::vector<Seen>>();
    auto mu = std::make_shared<std::mutex>();
    auto dispatcher = relay::EventDispatcher::make([seen, mu](const event::VornEvent& e) {
      // Events of other kinds are ignored.
      if (auto p = e.get_if<kLinkBranchCreateEvent>()) {
        Seen s;
        s.path = std::string(p->f0.as_bytes());
        std::memcpy(s.repository.bytes.data(), p->f1.bytes.data(), 16);
        std::memcpy(s.branch.bytes.data(), p->f2.bytes.data(), 16);
        s.hash = p->f3;
        s.outcome = p->f4;
        std::lock_guard lock(*mu);
        seen->push_back(s);
      }
    });
    interface::VornGlobalArgs args;
    // The flag reaches the code through the command's execution context, where dry_run() looks for
    // it, and not as an argument of the call.
    args.dry_run = dry_run;
    auto result = vorn_revision::testing::run_command_with(
        args, create_branches_for_merged_links(context, merged, current, kFeature, kMerged), std::move(dispatcher));
    std::lock_guard lock(*mu);
    // The list is copied under the lock. The tests count on the events having been delivered by
    // the time run_command_with returns.
    return {std::move(result), *seen};
  }
};

// Seven merged links cover the ways to be left out: "old" was there before, "fixed" has following
// switched off and "pinned" has its own branch. The other four are new and fall into two
// repositories.
TEST(LinkedBranches, NewFollowingLinksGetTheBranchOncePerRepository) {
  Fixture f;
  // "old" has another pin here than in the merged state, which must not make it new. "moved" keeps
  // its path but changes repository, which must.
  auto current = with_links(f.context, {{"old", kL1, hash_of(0xa0), {}}, {"moved", kL3, hash_of(0xa5), {}}});
  auto merged =
      with_links(f.context, {
                                {"one", kL1, hash_of(0xa1), {}},
                                {"old", kL1, hash_of(0xa1), {}},  // there before: no branch
                                {"three", kL2, hash_of(0xa2), {}},
                                {"two", kL1, hash_of(0xa1), {}},
                                {"fixed", kL3, hash_of(0xa4), {}, state::LINK_DISABLE_AUTO_FOLLOW},
                                {"moved", kL2, hash_of(0xa2), {}},                     // held another repository before
                                {"pinned", kL3, hash_of(0xa4), link_partition(0x44)},  // follows its own branch
                            });
  auto [result, events] = f.run(merged, current);
  ASSERT_TRUE(result) << result.error().to_string();

  auto created = f.remote->created_branches();
  // kL3 gets nothing, because both of its merged links are left out.
  ASSERT_EQ(created.size(), 2u) << "one creation per linked repository";
  EXPECT_EQ(created[0].partition, kL1);
  EXPECT_EQ(created[0].id, kFeature);
  EXPECT_EQ(created[0].name, "feature");
  EXPECT_EQ(created[0].category, "art");
  ASSERT_EQ(created[0].stack.size(), 1u);
  EXPECT_EQ(created[0].stack[0].branch, kMerged) << "a link without a branch records the merged branch";
  // "one" and "two" share a single creation in kL1, and the branch starts at the pin of the first
  // of them.
  EXPECT_EQ(created[0].stack[0].revision, hash_of(0xa1)) << "the first link's pin";
  EXPECT_EQ(created[1].partition, kL2);

  // Events are grouped by repository, so "two" comes before "three" although the merged links were
  // listed the other way round. The last number is the outcome, 0 for created.
  const std::vector<Seen> want = {
      {"one", kL1, kFeature, hash_of(0xa1), 0},
      {"two", kL1, kFeature, hash_of(0xa1), 0},
      {"three", kL2, kFeature, hash_of(0xa2), 0},
      {"moved", kL2, kFeature, hash_of(0xa2), 0},
  };
  EXPECT_EQ(events, want);
}

TEST(LinkedBranches, NothingNewMeansNoLookupAndNoEvent) {
  Fixture f;
  auto current = with_links(f.context, {{"old", kL1, hash_of(0xa0), {}}});
  auto merged =
      with_links(f.context, {{"old", kL1, hash_of(0xa0), {}}, {"pinned", kL2, hash_of(0xa7), link_partition(0x44)}});
  // Building the fixture may itself have queried branches, so the count is taken just before the
  // run and compared with the one after it.
  const int queries = f.remote->branch_queries();
  auto [result, events] = f.run(merged, current);
  ASSERT_TRUE(result) << result.error().to_string();
  // An equal count shows that the run ended before it asked any linked repository about the
  // branch.
  EXPECT_EQ(f.remote->branch_queries(), queries);
  EXPECT_TRUE(events.empty());

  // This link is new and has no branch of its own, so it becomes a candidate; only the flag keeps
  // it from getting a branch.
  auto not_following = with_links(f.context, {{"fixed", kL3, hash_of(0xa4), {}, state::LINK_DISABLE_AUTO_FOLLOW}});
  auto [quiet, none] = f.run(not_following, current);
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(f.remote->created_branches().empty());
}

TEST(LinkedBranches, AnExistingBranchIsKeptAndATakenNameGetsTheId) {
  Fixture f;
  // The first two values are the branch id and its head. kL1 holds the very branch that is wanted,
  // while kL2 holds a different id, 0x55, under the same name.
  f.remote->hold_branch_in(kL1, "feature", {kFeature, hash_of(0xbb), Hash::zero(), false});
  f.remote->hold_branch_in(kL2, "feature", {branch_context_of(0x55), hash_of(0xcc), Hash::zero(), false});
  auto merged = with_links(f.context, {{"one", kL1, hash_of(0xa1), {}}, {"three", kL2, hash_of(0xa2), {}}});
  // The current state has no links, so every merged link without a branch counts as new.
  auto [result, events] = f.run(merged, with_links(f.context, {}));
  ASSERT_TRUE(result) << result.error().to_string();
  auto created = f.remote->created_branches();
  ASSERT_EQ(created.size(), 1u) << "nothing is created where the branch exists";
  EXPECT_EQ(created[0].partition, kL2);
  // Only the name changes on a clash; the branch keeps the id kFeature.
  EXPECT_EQ(created[0].name, "feature-" + kFeature.to_string());
  // "one" reports the existing head 0xbb and outcome 1, not its pin 0xa1. "three" reports its pin
  // 0xa2, where the new branch starts.
  const std::vector<Seen> want = {
      {"one", kL1, kFeature, hash_of(0xbb), 1},
      {"three", kL2, kFeature, hash_of(0xa2), 0},
  };
  EXPECT_EQ(events, want);
}

// A dry run must still name each link and the outcome expected for it, with the server's list of
// created branches left empty.
TEST(LinkedBranches, ADryRunSendsNothingAndReportsThePins) {
  Fixture f;
  auto merged = with_links(f.context, {{"one", kL1, hash_of(0xa1), {}}, {"three", kL2, hash_of(0xa2), {}}});
  auto [result, events] = f.run(merged, with_links(f.context, {}), /*dry_run=*/true);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(f.remote->created_branches().empty());
  const std::vector<Seen> want = {
      {"one", kL1, kFeature, hash_of(0xa1), 0},
      {"three", kL2, kFeature, hash_of(0xa2), 0},
  };
  EXPECT_EQ(events, want);
}

// Four repositories cover the cases: kL1 and l4 are created, kL2 already has the branch, and kL3
// refuses. The rollback must try the first two and leave kL2 alone.
TEST(LinkedBranches, AFailingRepositoryRollsBackOnlyWhatThisRunCreated) {
  Fixture f;
  const Partition l4 = link_partition(0x34);
  f.remote->hold_branch_in(kL2, "feature", {kFeature, hash_of(0xbb), Hash::zero(), false});
  f.remote->fail_branch_creates_in(kL3, ProtocolFailure::NotAuthorized);
  // The first deletion fails; the rollback goes on with the next.
  f.remote->fail_next_branch_deletes(ProtocolFailure::Disconnected);
  auto merged = with_links(f.context, {{"one", kL1, hash_of(0xa1), {}},
                                       {"four", l4, hash_of(0xa4), {}},
                                       {"two", kL2, hash_of(0xa2), {}},
                                       {"three", kL3, hash_of(0xa3), {}}});
  auto [result, events] = f.run(merged, with_links(f.context, {}));
  ASSERT_FALSE(result);
  // The refusal must stay recognisable by type after to_link_error has added its own text.
  EXPECT_TRUE(result.error().is<leaf::NotAuthorized>()) << result.error().to_string();
  EXPECT_TRUE(events.empty()) << "no event after a rollback";
  // The server's list records creations and keeps them after a deletion, so both kL1 and l4 are
  // counted.
  ASSERT_EQ(f.remote->created_branches().size(), 2u);
  auto deleted = f.remote->deleted_branches();
  ASSERT_EQ(deleted.size(), 1u);
  // Only l4 is listed as deleted: the attempt in kL1 failed, and nothing was tried in kL2, whose
  // branch was there before.
  EXPECT_EQ(deleted[0], std::pair(l4, kFeature));
}

TEST(LinkedBranches, EventPathsNameTheRootWithASlash) {
  EXPECT_EQ(event_link_path("").as_bytes(), "/");
  EXPECT_EQ(event_link_path("art/lib").as_bytes(), "art/lib");
}

// Creating a branch with its links: the branch is made in every linked
// repository first, and a link following a branch of its own is re-pinned
// in a revision the new branch starts at.
TEST(LinkedBranches, BranchCreationWithLinks) {
  Fixture f;
  // The working copy sits on main_branch, and fresh is the id of the branch to be created.
  const Context main_branch = branch_context_of(0x0d);
  const Context fresh = branch_context_of(0x1f);
  auto state = State::new_empty();
  metadata::Metadata message;
  ASSERT_TRUE(message.set_string("message", "with links"));
  auto stored = block_on(metadata::Metadata::serialize(message, f.context));
  ASSERT_TRUE(stored);
  // The metadata hash is set before the state is serialized, so that the start revision includes
  // it.
  state->set_metadata_hash(*stored);
  add(state, f.context, 0, "readme");
  // "p" follows a branch of its own, 0x44, and "q" has none. The state is built by hand here
  // because the test needs the hash of the serialized revision.
  const std::vector<Link> links = {{"p", kL1, hash_of(0xa1), link_partition(0x44)}, {"q", kL2, hash_of(0xa2), {}}};
  for (const auto& link : links) {
    node::Node n = template_for(link.name, NodeFlags::Link);
    std::memcpy(n.address.context.bytes.data(), link.target.bytes.data(), 16);
    n.address.hash = link.pin;
    auto added = block_on(state->node_add(f.context, link.name, n, 0));
    ASSERT_TRUE(added);
    ASSERT_TRUE(block_on(state->link_add(f.context, link.target, link.branch, link.pin, *added, 0)));
  }
  const Hash start = *block_on(state->serialize(f.context));
  // The two anchors make start and main_branch the current revision and branch of the working
  // copy. The branch point recorded for "q" is expected to name that branch.
  ASSERT_TRUE(block_on(instance::store_current_anchor(f.context, start)));
  ASSERT_TRUE(block_on(instance::store_current_anchor_branch(f.context, main_branch)));
  // kL1 has the wanted id under another name, so the match has to be made by id. Its head 0xb1
  // differs from the pin 0xa1 of "p", which makes the new pin visible below.
  f.remote->hold_branch_in(kL1, "taken", {fresh, hash_of(0xb1), Hash::zero(), false});

  auto seen = std::make_shared<std::vector<std::string>>();
  auto created_events = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto dispatcher = relay::EventDispatcher::make([seen, created_events, mu](const event::VornEvent& e) {
    if (auto p = e.get_if<kLinkBranchCreateEvent>()) {
      std::lock_guard lock(*mu);
      seen->push_back(std::string(p->f0.as_bytes()) + " " + std::to_string(p->f4));
    }
    // The branch's own creation is collected apart from the link events, as its name, its hash and
    // a number.
    if (auto p = e.get_if<branch::kBranchCreateEvent>()) {
      std::lock_guard lock(*mu);
      created_events->push_back(std::string(p->f0.as_bytes()) + " " + p->f1.to_string() + " " + std::to_string(p->f2));
    }
  });
  // The new branch is asked to start at the serialized revision on main_branch.
  std::vector<vorn_base::types::BranchPoint> stack(1);
  stack[0].branch = main_branch;
  stack[0].revision = start;
  auto created = vorn_revision::testing::run_command_with(
      interface::VornGlobalArgs{},
      branch::create(f.context, "feature2", fresh, stack, "art", "me", 5, false, /*with_links=*/true),
      std::move(dispatcher));
  ASSERT_TRUE(created) << created.error().to_string();

  auto made = f.remote->created_branches();
  ASSERT_EQ(made.size(), 1u) << "the first repository already had the branch";
  EXPECT_EQ(made[0].partition, kL2);
  EXPECT_EQ(made[0].stack[0].branch, main_branch) << "a link without a branch records the current branch";
  {
    std::lock_guard lock(*mu);
    // One task per linked repository: their events come in either order.
    std::sort(seen->begin(), seen->end());
    EXPECT_EQ(*seen, (std::vector<std::string>{"p 1", "q 0"}));
  }

  const Hash head = *block_on(branch::load_latest(f.context, fresh));
  EXPECT_NE(head, start) << "the re-pinned links are a revision of their own";
  {
    std::lock_guard lock(*mu);
    EXPECT_EQ(*created_events, (std::vector<std::string>{"feature2 " + head.to_string() + " 1"}))
        << "the branch is reported at the re-pinning revision, moved off its start";
  }
  // The working copy must be staged at the new head too, not left at the start revision.
  auto staged = block_on(instance::load_staged_revision(f.context));
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, head);
  auto repinned = block_on(State::deserialize(f.context, head));
  ASSERT_TRUE(repinned);
  // The new revision is a child of the start, so the history stays connected.
  EXPECT_EQ((*repinned)->parent_self(), start);
  auto found = block_on(link_node_at_path(*repinned, f.context, "p"));
  ASSERT_TRUE(found && *found);
  // The pin of "p" went from 0xa1 to 0xb1, the head held in kL1.
  EXPECT_EQ((*found)->second.address.hash, hash_of(0xb1)) << "pinned to the branch's head";
  // The link entry is looked up by repository and by the node id found at the path, since the node
  // itself does not show which branch the link follows.
  auto entry = block_on((*repinned)->link_find(f.context, kL1, (*found)->first));
  ASSERT_TRUE(entry);
  // The entry's branch was 0x44. The new value has the same bytes as fresh, written as a partition
  // because that is the type the entry stores.
  EXPECT_EQ(entry->branch, link_partition(0x1f)) << "now following the new branch";
}

}  // namespace
}  // namespace vorn_revision::link
