/*
 * Drives the commit module from both ends: single steps on hand-built in-memory States, and whole
 * commits of a temporary working copy through `commit_boxed`. In the second kind a test writes
 * files, stages them, commits, and then reads back the anchors, the branch head, the stored State
 * and the events the command sent. The fixture's stores, context and event record live for one
 * test, so a later commit in a test builds on what the earlier ones left. Table tests that need an
 * untouched tree per row construct the fixture themselves. Races and damage are brought in through
 * hooks, wrapped stores or made-up hashes, and such tests also check that a refused commit moved
 * nothing.
 */
#include "vorn-revision/src/commit/commit.h"

#include <sys/stat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit_internal.h"
#include "vorn-revision/src/commit/test_hooks.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/layer.h"
#include "vorn-revision/src/merge_carry.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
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

// Makes the parent directories first, so a test can name a nested path at once. The stream is a
// temporary that closes at the end of the statement, so the bytes are written out before a
// following stage or commit reads the file. An existing file is replaced, not appended to.
void write_text(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as the empty string. Comparing the result with a non-empty
// text therefore also proves that the file still exists.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a command sent, in order.
struct CommitEvents {
  // Taken by `take` and `count`. The tests read the other vectors directly, without the lock, once
  // the command that filled them has returned.
  std::mutex mu;
  // The variant index of each event in order of arrival, also for kinds that have no vector of
  // their own below.
  std::vector<uint32_t> kinds;
  std::vector<event::VornRevisionCommitRevisionEventData> revisions;
  std::vector<event::VornRevisionCommitStatsEventData> stats;
  std::vector<event::VornRevisionCommitCountData> counts;

  // The numbers are positions in the event variant and the same ones `index()` returns, so
  // `count(161)` and `revisions.size()` agree. A change in the order of the variant's alternatives
  // has to be followed here and in the tests that pass such numbers to `count`.
  void take(const event::VornEvent& e) {
    std::lock_guard lock(mu);
    kinds.push_back(e.index());
    if (auto p = e.get_if<161>()) revisions.push_back(*p);
    if (auto p = e.get_if<231>()) stats.push_back(*p);
    if (auto p = e.get_if<160>()) counts.push_back(*p);
  }
  // Counts over the whole life of the fixture, not per command: a test that commits twice sees the
  // events of both commits.
  size_t count(uint32_t kind) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }
};

// Prepares metadata inside a command whose user is `user` (none when empty).
CommitResult<std::shared_ptr<const metadata::Metadata>> prepare_as(SharedContext context, metadata::Metadata start,
                                                                   Context branch, std::optional<TypedMetadata> typed,
                                                                   std::string user) {
  if (!user.empty()) {
    // The user id belongs to the running command's execution context, so this has to happen inside
    // a command and before the metadata is prepared, which takes the identity from there.
    auto setting = runtime::execution_context()->set_user_id(user);
    co_await std::move(setting);
  }
  auto preparing = prepare_commit_metadata("", context, std::move(start), branch, std::move(typed));
  co_return co_await std::move(preparing);
}

// Stores the staged State as a revision, lets another writer move the head,
// then finalizes against the head seen before.
CommitResult<void> commit_while_another_writer_moves_the_head(SharedContext ctx, Context b, Hash staged_hash) {
  auto loading = State::deserialize(ctx, staged_hash);
  auto staged = co_await std::move(loading);
  if (!staged) co_return std::unexpected(CommitError::internal("no staged state"));
  // The branch has no head yet in this scenario, so an empty State stands for the current
  // revision, matching the zero head expected further down.
  auto current = State::new_empty();
  auto operating = fs::filesystem_provider::begin_operation_of(ctx);
  auto operation = co_await std::move(operating);
  if (!operation) co_return std::unexpected(CommitError::internal("no operation"));
  StagedRevision input{repository::write_token::RepositoryWriteToken::without_guard(),
                       CommitReporting::from_context(),
                       *operation,
                       ctx,
                       current,
                       *staged,
                       util::path::RelativePath(),
                       0,
                       std::make_shared<const metadata::Metadata>(),
                       std::make_shared<const std::map<std::string, std::string>>(),
                       b};
  // Stores the revision but leaves the branch head alone. That gap between storing and finalizing
  // is where the other writer gets in.
  auto committing = commit_staged_revision(std::move(input));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  // A made-up hash with no State behind it is enough, since the finalize has to refuse on the
  // head's value alone.
  Hash other;
  other.bytes.fill(0xAB);
  // Moves the head from zero to the foreign hash. The result is dropped: had the move not
  // happened, the finalize would find the zero head it expects and the calling test would fail on
  // its `ASSERT_FALSE`.
  auto racing = branch::store_latest(ctx, b, Hash::zero(), other, false);
  (void)co_await std::move(racing);
  // Still names zero as the expected head, the value from before the other writer came, so the
  // compare inside the finalize has to notice the difference.
  Finalize finalize{ctx, current, *staged, Hash::zero(), committed->revision, b, *operation};
  auto finalizing = finalize_commit(std::move(finalize));
  auto finalized = co_await std::move(finalizing);
  // The operation is ended after the outcome is known and its own result is ignored, so the caller
  // sees the finalize's answer and not that of the cleanup.
  auto ending = (*operation)->finalize();
  (void)co_await std::move(ending);
  co_return finalized;
}

// A working copy in a temporary directory over stores made for this one test. All setup is in the
// constructor and none in `SetUp`, which lets `FreshTree` below create one as an ordinary local
// variable.
class CommitTree : public ::testing::Test {
 public:
  // The order matters: the mutable store is opened over the immutable one, and `context_over`
  // reads `immutable`, `partition` and `dir`, so these are set before it runs. The anchors come
  // last because they are stored through the context. A zero current anchor means the working copy
  // stands on no revision yet. The checks are EXPECT because the ASSERT macros return from the
  // function, which a constructor does not allow.
  CommitTree() {
    stdfs::create_directories(dir / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    partition.bytes.fill(3);
    branch.bytes.fill(9);
    context = context_over(mutable_store);
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(context, branch)));
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, vorn_base::types::Hash::zero())));
  }

  // The working copy's context with its records kept in `records`.
  SharedContext context_over(std::shared_ptr<vorn_storage::mutable_store::MutableStore> records) {
    // The instance bytes are constant, as is the partition. A context built later over another
    // record store, as in the test with the unreadable branch head, therefore stands for the same
    // working copy and finds the anchors stored before.
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    return std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, std::move(records),
                                          partition, instance, RemoteState::no_remote(), nullptr,
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  }

  // Runs a body as one command, with events going to `events`. Code that needs a command's
  // execution context goes through here, while plain store reads in this fixture use `block_on`.
  template <class T>
  T run(boost::asio::awaitable<T> body, interface::VornGlobalArgs args = {}) {
    // The dispatcher's callback holds `this`, so the fixture has to outlive the command. Each call
    // makes a new dispatcher, but all of them append to the same `events`.
    return vorn_revision::testing::run_command_with(
        std::move(args), std::move(body),
        relay::EventDispatcher::make([this](const event::VornEvent& e) { events.take(e); }));
  }

  // An empty list keeps the paths that `checkpoint_stage_args` chose for the working copy's root;
  // a non-empty list replaces them. The ASSERT leaves only this helper: after a failed stage the
  // calling test goes on, with the failure recorded.
  void stage(std::vector<std::string> paths = {}) {
    file::stage::VornFileStageArgs args = file::stage::checkpoint_stage_args(dir.path());
    if (!paths.empty()) args.paths = std::move(paths);
    auto staged = run(file::stage::run_file_stage(context, std::move(args)));
    ASSERT_TRUE(staged) << staged.error().to_string();
  }

  // Shorthand for a commit that needs nothing but a message. Options such as a layer go through
  // `commit_with`.
  std::expected<Hash, CommitError> commit(std::string message = "msg", interface::VornGlobalArgs args = {}) {
    CommitOptions options;
    options.message = std::move(message);
    return commit_with(std::move(options), std::move(args));
  }
  // Reads the member `context` at the time of the call, so a test that replaces it commits through
  // the new one from then on.
  std::expected<Hash, CommitError> commit_with(CommitOptions options, interface::VornGlobalArgs args = {}) {
    return run(
        commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(), std::move(options)),
        std::move(args));
  }

  // A failed load is recorded as a test failure and then answered as zero, the same value as for a
  // working copy without a revision.
  Hash current_anchor() {
    auto anchor = block_on(instance::load_current_anchor(context));
    EXPECT_TRUE(anchor);
    return anchor ? anchor->first : Hash::zero();
  }
  // There are two layers here: the load may fail, which is recorded as a failure, and a good load
  // may hold no staged revision. Both give nullopt, so a caller that expects none still fails if
  // the load went wrong.
  std::optional<Hash> staged_anchor() {
    auto staged = block_on(instance::load_staged_revision(context));
    EXPECT_TRUE(staged);
    return staged ? *staged : std::nullopt;
  }
  // Expects nothing of the load, because a new branch has no head record. A failed load thus also
  // reads as zero; the test with the unreadable record disarms its store before it calls this.
  Hash head() {
    auto loaded = block_on(branch::load_latest(context, branch));
    return loaded ? *loaded : Hash::zero();
  }
  SharedState load(const Hash& revision) { return load_in(context, revision); }
  // A State is read through the context of the repository it belongs to, so layer tests pass the
  // layer's context here instead of the fixture's.
  SharedState load_in(const SharedContext& in, const Hash& revision) {
    auto loaded = block_on(State::deserialize(in, revision));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return *loaded;
  }
  // After a failed lookup, which is recorded, a default node comes back so that the caller can go
  // on to its other checks.
  node::Node node_at(const SharedState& state, const std::string& path) {
    auto found = block_on(state->find_node(context, path));
    EXPECT_TRUE(found) << path << ": " << found.error().to_string();
    return found ? *found : node::Node{};
  }
  // Reads by the node's address from the immutable store, not from the working copy. It shows what
  // the commit stored, whatever the file on disk holds by now.
  std::string content_of(const node::Node& n) {
    auto read = block_on(immutable::read(context, n.address, immutable::read_options_from_repository(*context)));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? std::string(read->begin(), read->end()) : std::string();
  }

  // Rewrites the staged node at `path` through its State and stores the
  // result as the staged anchor.
  void restage_with_flags(const std::string& path, uint16_t flags) {
    // The flags replace the old ones instead of being added to them, so callers have to pass
    // `File` along, or the node would no longer count as a file. Serializing gives the edited
    // State a hash of its own, which is why the staged anchor is stored again at the end.
    auto staged = load(*staged_anchor());
    auto found = block_on(staged->find_node_link(context, path));
    ASSERT_TRUE(found);
    auto marked = block_on(staged->node_update(context, found->node, [flags](node::Node& n) { n.flags = flags; }));
    ASSERT_TRUE(marked);
    auto written = block_on(staged->serialize(context));
    ASSERT_TRUE(written);
    ASSERT_TRUE(block_on(instance::store_staged_anchor(context, *written)));
  }

  // Declared first, hence destroyed last: the stores and contexts below are gone before the
  // directory object is.
  test_support::TempDir dir;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  Partition partition;
  Context branch;
  // Replaceable: the helpers read this member on each call, so assigning a context over another
  // record store redirects all later stages, commits and loads.
  SharedContext context;
  CommitEvents events;
};

// --- the error set -------------------------------------------------------------------------

TEST(CommitErrors, TextsAndCodesFollowTheKindWhateverTheTrace) {
  struct Case {
    std::string name;
    CommitError error;
    std::string text;
    int32_t code;
  };
  // Each row pairs an error with its text and code before any forwarding; the loop then checks
  // what a forward leaves of them.
  std::vector<Case> cases;
  cases.push_back({"nothing staged", CommitError(leaf::NothingStaged{}), "Nothing staged for commit", 40});
  cases.push_back({"branch advanced", CommitError(leaf::BranchAdvanced{}),
                   "Branch has been advanced by another instance, sync and re-stage to commit", 41});
  cases.push_back(
      {"conflict", CommitError(leaf::Conflict{"a.txt"}), "Unable to commit when a.txt is still in conflict", 43});
  cases.push_back({"identity", CommitError(leaf::MissingIdentity{}),
                   "No commit identity configured; pass --identity or set identity in .vorn/config.toml", 110});
  cases.push_back({"file", CommitError(leaf::FileNotFound{"a.txt"}), "file not found: a.txt", 82});
  cases.push_back({"arguments", CommitError(leaf::InvalidArguments{"x"}), "invalid arguments: x", 3});
  cases.push_back({"not a layer", CommitError(leaf::NotALayer{"lib"}), "Path is not a layer: lib", 7});
  cases.push_back(
      {"internal", CommitError::internal("Staged state has stale parent"), "Staged state has stale parent", -1});
  // Taken by non-const reference because the error is moved out of the row into the forward.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitError forwarded =
        vorn_error_set::ext::forward_error_any<CommitError>(std::move(c.error), "Failed to load the states");
    EXPECT_EQ(result_code(forwarded), c.code);
    // Code -1 marks the internal kind, whose text does change: the newest context is put in front
    // of it. That form is checked on its own at the end of the test.
    if (c.code != -1) {
      EXPECT_EQ(forwarded.to_string(), c.text) << "contexts never change a shared kind's text";
    }
  }

  // A state error of a shared kind keeps its kind through the forward.
  auto node_missing = vorn_error_set::ext::forward_error_any<CommitError>(
      errors::StateErrors(leaf::NodeNotFound{}), "Failed to deserialize current and staged state");
  EXPECT_EQ(node_missing.to_string(), "Node not found");
  EXPECT_EQ(result_code(node_missing), 83);

  // Internal shows the newest context text; a trace keeps its 16 newest entries.
  CommitError inner = CommitError::internal("disk on fire");
  // Twenty forwards are more than the trace holds, so at least four entries must have been
  // dropped. The text names only "step 19", the last one added, before the original message.
  for (int i = 0; i < 20; ++i) {
    inner = vorn_error_set::ext::forward_error_any<CommitError>(std::move(inner), fmt::format("step {}", i));
  }
  EXPECT_EQ(inner.to_string(), "step 19: disk on fire");
  EXPECT_EQ(inner.trace().locations.size(), 16u);
}

// --- the delta record ----------------------------------------------------------------------

TEST(CommitDelta, RecordsCarryTheActionAndChangeBitsOfTheFlags) {
  struct Case {
    std::string name;
    uint16_t flags;
    uint16_t action;
    uint16_t bits;
  };
  // Action and change bits are independent. The action is one number (1 add, 2 delete, 3 move, 4
  // copy, 0 for none of them), while the bits add up (1 modify, 2 merge). In the row with delete,
  // copy and modify together, the delete takes the action, so the copy is not told, but the modify
  // bit is still 1.
  const std::vector<Case> cases = {
      {"plain staged directory", NodeFlags::Staged, 0, 0},
      {"modify", NodeFlags::StagedModify | NodeFlags::File, 0, 1},
      {"add", NodeFlags::StagedAdd | NodeFlags::File, 1, 0},
      {"delete wins over every other bit", NodeFlags::StagedDelete | NodeFlags::StagedCopy | NodeFlags::StagedModify, 2,
       1},
      {"move", NodeFlags::StagedMove, 3, 0},
      {"copy and merge", NodeFlags::StagedCopy | NodeFlags::StagedMerge, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id has a different value in each byte, so a swapped byte order shows. 0x00010203 is
    // stored lowest byte first: 0x03 at offset 0 and 0x01 at offset 2.
    const auto r = delta_record(0x00010203, c.flags);
    EXPECT_EQ(r[0], 0x03);
    EXPECT_EQ(r[2], 0x01);
    EXPECT_EQ(r[4] | r[5] | r[6] | r[7], 0) << "reserved";
    // Both 16-bit fields are put together from bytes, low one first, so the test pins the stored
    // layout and does not depend on the byte order of the machine it runs on.
    EXPECT_EQ(r[8] | (r[9] << 8), c.action);
    EXPECT_EQ(r[10] | (r[11] << 8), c.bits);
  }
}

// --- the rehash ---------------------------------------------------------------------------

TEST(CommitRehash, AnEmptyStagedDirectoryGetsTheKeyedHashOfNothing) {
  auto context = vorn_revision::testing::memory_context();
  auto state = State::new_empty();
  const uint32_t empty = add(state, context, 0, "empty", NodeFlags::Staged);
  auto rehashed = block_on(rehash_directory(context, state, 0));
  ASSERT_TRUE(rehashed) << rehashed.error().to_string();
  auto n = block_on(state->node(context, empty));
  ASSERT_TRUE(n);
  // A literal and not a second computation: a change in what goes into an empty directory's hash
  // would alter the addresses of trees already stored, and only a constant makes that visible.
  EXPECT_EQ(n->address.hash.to_string(), "d1c241215bfa7424aae34c8cbe44fa42e1a54a37cd28c232bf4065691b0cf5bb");
  EXPECT_EQ(n->size, 0u);
  EXPECT_EQ(n->flags & NodeFlags::Staged, 0) << "staged bits cleared";
}

TEST(CommitRehash, LeftoverMarksAndContentlessFilesRefuseTheTree) {
  struct Case {
    std::string name;
    uint16_t flags;
    uint64_t size;
    std::string message;
  };
  // The first three rows have size 0, so the zero hash cannot be what refuses them; the leftover
  // flag has to be. The last two rows differ in size alone: a zero hash is refused for 4 bytes and
  // accepted for none.
  const std::vector<Case> cases = {
      {"deleted", NodeFlags::File | NodeFlags::StagedDelete, 0, "Deleted node remains after nodes were committed"},
      {"dirty", NodeFlags::File | NodeFlags::Dirty, 0, "Dirty node remain after nodes were committed"},
      {"staged file", NodeFlags::File | NodeFlags::Staged, 0, "Staged node remain after nodes were committed"},
      {"no content", NodeFlags::File, 4, "Node with zero hash remain after nodes were committed"},
      {"empty file without content is fine", NodeFlags::File, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = vorn_revision::testing::memory_context();
    auto state = State::new_empty();
    const uint32_t id = add(state, context, 0, "f");
    // Flags and size are set after the node was added, and the address is left without a content
    // hash, which the "no content" row relies on.
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.flags = c.flags;
      n.size = c.size;
    });
    auto rehashed = block_on(rehash_directory(context, state, 0));
    // An empty message marks the row that must pass.
    if (c.message.empty()) {
      EXPECT_TRUE(rehashed) << rehashed.error().to_string();
    } else {
      ASSERT_FALSE(rehashed);
      EXPECT_EQ(rehashed.error().to_string(), c.message);
    }
  }
}

// A staged tree in one State whose nodes carry the fields the hash covers.
struct RehashTree {
  // The default members give each tree its own store context and State, so two trees in one test
  // share nothing and can be compared by hash.
  SharedContext context = vorn_revision::testing::memory_context();
  SharedState state = State::new_empty();

  // A directory child comes staged, as the commit leaves the directories it changed.
  uint32_t add(uint32_t parent, const std::string& name, uint16_t flags, uint64_t size = 0, uint8_t content = 0) {
    // A node is a directory when it has neither the `File` nor the `Link` bit; there is no bit of
    // its own for it. Passing 0 as flags therefore adds a staged directory.
    const bool directory = (flags & (NodeFlags::File | NodeFlags::Link)) == 0;
    const uint32_t id = state::test_support::add(state, context, parent, name,
                                                 static_cast<uint16_t>(directory ? flags | NodeFlags::Staged : flags));
    // Size and content go in by a second step on the finished node. `content` fills all bytes of
    // the hash with one value, and 0 leaves the hash alone, so a file with a size needs a non-zero
    // `content` to get through the rehash.
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.size = size;
      if (content != 0) n.address.hash.bytes.fill(content);
    });
    return id;
  }
  node::Node node(uint32_t id) {
    auto n = block_on(state->node(context, id));
    EXPECT_TRUE(n) << n.error().debug_string();
    return n ? *n : node::Node{};
  }
  void edit(uint32_t id, const std::function<void(node::Node&)>& change) { rewrite_node(state, context, id, change); }
  // Stages every directory again, as the next commit of a change below them does.
  void restage(std::initializer_list<uint32_t> directories) {
    // Needed between two rehashes of one tree, because a rehash clears the staged bits of the
    // directories it has done.
    for (uint32_t d : directories) edit(d, [](node::Node& n) { n.flags |= NodeFlags::Staged; });
  }
  // Answers the root's hash as stored in its node. The call changes the State: hashes, sizes and
  // flags of the directories are written back.
  vorn_base::types::Hash rehash() {
    auto done = block_on(rehash_directory(context, state, 0));
    EXPECT_TRUE(done) << done.error().to_string();
    return node(0).address.hash;
  }
};

TEST(CommitRehash, ChainOrderDoesNotMatterAlsoForEqualNameHashes) {
  RehashTree one, two;
  one.add(0, "a", NodeFlags::File, 1, 1);
  one.add(0, "A", NodeFlags::File, 2, 2);
  one.add(0, "b", NodeFlags::File, 3, 3);
  two.add(0, "b", NodeFlags::File, 3, 3);
  two.add(0, "A", NodeFlags::File, 2, 2);
  two.add(0, "a", NodeFlags::File, 1, 1);
  // The premise of the test: nodes 1 and 2 of the first tree are "a" and "A", and their name
  // hashes are equal. Sorting by name hash alone would leave the two in chain order, and the
  // trees, which were filled in opposite order, would hash differently.
  ASSERT_EQ(one.node(1).name_hash, one.node(2).name_hash);
  EXPECT_EQ(one.rehash(), two.rehash());
  // The root sums its children: 1 + 2 + 3.
  EXPECT_EQ(one.node(0).size, 6u);
}

TEST(CommitRehash, RenamingToAnotherCaseChangesTheHash) {
  RehashTree lower, upper;
  lower.add(0, "a", NodeFlags::File, 1, 1);
  upper.add(0, "A", NodeFlags::File, 1, 1);
  // The name hash is the same for both cases, as the test above asserts, and size and content
  // agree too. The difference can only come from the name as it is spelled.
  EXPECT_NE(lower.rehash(), upper.rehash());
}

TEST(CommitRehash, ExecutableBitChangesEveryDirectoryAbove) {
  RehashTree t;
  const uint32_t d1 = t.add(0, "d1", 0);
  const uint32_t d2 = t.add(d1, "d2", 0);
  const uint32_t file = t.add(d2, "run.sh", NodeFlags::File, 10, 9);
  t.add(0, "other", NodeFlags::File, 5, 4);
  t.rehash();
  // Taken by value before the edit, because the second rehash overwrites the addresses in the
  // nodes.
  const vorn_base::types::Hash before[] = {t.node(0).address.hash, t.node(d1).address.hash, t.node(d2).address.hash};
  // The sizes add up through the levels: 10 bytes from d1 and 5 from "other" make 15 at the root,
  // while d1 has only the 10 that come up from d2.
  EXPECT_EQ(t.node(0).size, 15u);
  EXPECT_EQ(t.node(d1).size, 10u);
  t.edit(file, [](node::Node& n) { n.mode = 1; });
  // The first rehash cleared the staged bits of d1 and d2, so they are set again, as a commit of a
  // change to the file would have them. The root is named by the rehash call itself.
  t.restage({d1, d2});
  t.rehash();
  EXPECT_NE(t.node(0).address.hash, before[0]);
  EXPECT_NE(t.node(d1).address.hash, before[1]);
  EXPECT_NE(t.node(d2).address.hash, before[2]);
}

TEST(CommitRehash, LinkValueIsCoveredAndDirectoryFlagsAreReduced) {
  RehashTree a, b;
  const uint32_t la = a.add(0, "lib", NodeFlags::Link);
  const uint32_t lb = b.add(0, "lib", NodeFlags::Link);
  // A link has no children, and its `child` field carries a value instead. Two trees that differ
  // only there must not get the same hash, or a re-pinned link would go unseen.
  a.edit(la, [](node::Node& n) { n.child = 5; });
  b.edit(lb, [](node::Node& n) { n.child = 6; });
  // Gives the root a staged bit and a dirty one together. The rehash has to take away the first
  // and keep the second; the dirty mark of a directory is no reason to refuse, unlike that of a
  // file child.
  a.edit(0, [](node::Node& n) { n.flags = NodeFlags::StagedModify | NodeFlags::Dirty; });
  EXPECT_NE(a.rehash(), b.rehash());
  EXPECT_EQ(a.node(0).flags, NodeFlags::Dirty);
}

// What the rehash logs of the children it meets: target, level and text.
TEST(CommitRehash, LinksAndLeftoverMarksAreLoggedAtTheirLevels) {
  using vorn_base::log::Level;
  struct Case {
    std::string name;
    uint16_t flags;
    Level level;
    std::string starts;  // the record's text begins so
    std::string holds;   // and holds this after the node's path
  };
  const std::vector<Case> cases = {
      {"link", NodeFlags::Link, Level::Detail, "Rehashing encountered link node 1, address ", ""},
      {"deleted", NodeFlags::File | NodeFlags::StagedDelete, Level::Warn,
       "Encountered deleted node 1 when rehashing directory node 0: ", ""},
      {"dirty", NodeFlags::File | NodeFlags::Dirty, Level::Detail, "Node 1 ", " dirty flags not cleared 0x"},
      {"staged file", NodeFlags::File | NodeFlags::Staged, Level::Detail, "Node 1 ", " staged flags not cleared 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RehashTree t;
    // The content byte 7 gives the node a non-zero hash, so the rule about files without content
    // cannot add an outcome of its own.
    t.add(0, "f", c.flags, 0, 7);
    // Created after the tree is built, so that the capture holds what is logged from the rehash
    // on.
    vorn_base::testing::LogCapture logs(Level::Detail);
    (void)block_on(rehash_directory(t.context, t.state, 0));
    std::vector<vorn_base::testing::LogRecord> ours;
    for (const auto& r : logs.records()) {
      // Other modules may log during the rehash as well. The test counts exactly one record, so it
      // keeps those of the commit target only.
      if (r.target == "vorn_revision::commit") ours.push_back(r);
    }
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].level, c.level);
    EXPECT_TRUE(ours[0].message.starts_with(c.starts)) << ours[0].message;
    // An empty `holds` is found in any text, at position 0, so rows without a middle part pass
    // this line by themselves.
    EXPECT_NE(ours[0].message.find(c.holds), std::string::npos) << ours[0].message;
    // Every record ends with the child's address hash, or its path for a deleted child.
    const std::string tail = c.name == "deleted" ? "f" : t.node(1).address.hash.to_string();
    EXPECT_TRUE(ours[0].message.ends_with(tail)) << ours[0].message;
  }
}

// A stored name that the name rules refuse on read ("a." here: the first
// name's length made to take in the dot that starts the next name) is still
// the child's name for the hash, so the child is never left out of it.
TEST(CommitRehash, AChildWhoseStoredNameBreaksTheRulesIsStillHashed) {
  RehashTree both, alone;
  const uint32_t a = both.add(0, "a", NodeFlags::File, 1, 1);
  const uint32_t b = both.add(0, ".b", NodeFlags::File, 2, 2);
  // The two offsets pin the layout on which the next edit depends: the names lie back to back as
  // "a.b", so a length of 2 from offset 0 reads "a.", with the dot borrowed from the second name.
  ASSERT_EQ(both.node(a).name_offset, 0u);
  ASSERT_EQ(both.node(b).name_offset, 1u);
  both.edit(a, [](node::Node& n) { n.name_length = 2; });
  alone.add(0, ".b", NodeFlags::File, 2, 2);
  EXPECT_NE(both.rehash(), alone.rehash());
  // 1 + 2 bytes: the child with the refused name counts in the size as well as in the hash.
  EXPECT_EQ(both.node(0).size, 3u);

  // A name outside the block's name area fails the hash instead.
  both.edit(a, [](node::Node& n) { n.name_length = 1000; });
  both.restage({0});
  auto r = block_on(rehash_directory(both.context, both.state, 0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("node name offset 0 + length 1000 exceeds name table size 3"), std::string::npos)
      << r.error().to_string();
}

TEST(CommitRehash, ChildWithAnotherParentStopsTheHash) {
  RehashTree t;
  const uint32_t f = t.add(0, "f", NodeFlags::File, 1, 1);
  // The child is still linked into the root's chain but names node 7 as its parent. The rehash
  // compares the two, so a chain that strayed into another directory cannot be hashed as this
  // one's children.
  t.edit(f, [](node::Node& n) { n.parent = 7; });
  auto r = block_on(rehash_directory(t.context, t.state, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Node 1 has parent 7 but was reached as a child of 0");
}

// --- revision numbers ------------------------------------------------------------------------

TEST(CommitHistory, TheRevisionNumberFollowsTheHigherParent) {
  struct Case {
    std::string name;
    uint64_t first;  // 0: no such parent
    uint64_t second;
    uint64_t expected;
  };
  // The expected number is one more than the greater parent's: 7 and 12 give 13 in either order,
  // and no parents at all give 1. Adding one to the first parent only would give 8 for the third
  // row.
  const std::vector<Case> cases = {
      {"no parents", 0, 0, 1},
      {"one parent", 7, 0, 8},
      {"a merge of 7 and 12", 7, 12, 13},
      {"a merge of 12 and 7", 12, 7, 13},
  };
  auto context = vorn_revision::testing::memory_context();
  // Stores an otherwise empty State under the wanted number and answers its hash, since a parent
  // is named by hash and its number has to be read back from the store.
  auto stored_with_number = [&](uint64_t number) {
    auto parent = State::new_empty();
    parent->set_revision_number(number);
    auto written = block_on(parent->serialize(context));
    EXPECT_TRUE(written);
    return written ? *written : Hash::zero();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = State::new_empty();
    // A 0 in the row leaves the parent unset, which is how a State without that parent looks.
    if (c.first != 0) state->set_parent_self(stored_with_number(c.first));
    if (c.second != 0) state->set_parent_other(stored_with_number(c.second));
    auto woven = block_on(weave_history(context, state, false));
    ASSERT_TRUE(woven) << woven.error().to_string();
    EXPECT_EQ(state->revision_number(), c.expected);
  }
}

// --- discards --------------------------------------------------------------------------------

// A child chain that does not hold together below a deleted directory fails
// the collection; its trace names the step that read the broken chain.
TEST(CommitDiscards, ABrokenChainBelowADeletedDirectoryNamesTheStepThatReadIt) {
  struct Case {
    std::string name;
    bool in_the_deleted_directory;  // else one level further down
    std::string context;
  };
  const std::vector<Case> cases = {
      {"the deleted directory's own children", true, "Failed deserializing state block"},
      {"a child directory's children", false, "Failed discarding node staged for delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = vorn_revision::testing::memory_context();
    auto state = State::new_empty();
    const uint32_t gone = add(state, context, 0, "gone", NodeFlags::StagedDelete);
    const uint32_t sub = add(state, context, gone, "sub", 0);
    // The file goes either straight into the deleted directory, next to `sub`, or into `sub`. The
    // same damage is thus met by the first read of children in one row and by a read one level
    // down in the other.
    const uint32_t file = add(state, context, c.in_the_deleted_directory ? gone : sub, "f.txt");
    // Breaks the chain: the file is reached from its directory but claims node 77 as its parent.
    rewrite_node(state, context, file, [](node::Node& n) { n.parent = 77; });
    auto collected = block_on(collect_discard_subnodes(context, state, gone, std::make_shared<DeltaBuffer>(),
                                                       std::make_shared<IdList>(), CommitStats::make()));
    ASSERT_FALSE(collected);
    EXPECT_TRUE(collected.error().is<leaf::InvalidNodeHierarchy>()) << collected.error().to_string();
    std::vector<std::string> contexts;
    for (const auto& at : collected.error().trace().locations) {
      // Trace entries need not have a context text, so those without one are passed over.
      if (at.context) contexts.push_back(*at.context);
    }
    // Exactly one context is expected. Both rows fail with the same error kind, so this text is
    // what tells a maintainer which level the read failed at, and a second context would blur it.
    EXPECT_EQ(contexts, std::vector<std::string>{c.context});
  }
}

// --- pruning ---------------------------------------------------------------------------------

TEST(CommitPrune, WorkingCopyOnlyContentLeavesAndStagedWorkStays) {
  auto context = vorn_revision::testing::memory_context();
  auto state = State::new_empty();
  // staged/ holds a file added only on disk; loose/ is an unstaged dirty
  // directory holding only such files; kept is staged and dirty.
  const uint32_t staged_dir = add(state, context, 0, "staged", NodeFlags::StagedAdd | NodeFlags::Dirty);
  // Has `DirtyAdd` and no staged bit: it exists on disk only and must not get into the revision,
  // although its directory is staged and stays.
  const uint32_t stray = add(state, context, staged_dir, "stray.txt", NodeFlags::File | NodeFlags::DirtyAdd);
  const uint32_t loose = add(state, context, 0, "loose", NodeFlags::Dirty);
  add(state, context, loose, "x.txt", NodeFlags::File | NodeFlags::DirtyAdd);
  const uint32_t kept =
      add(state, context, staged_dir, "kept.txt", NodeFlags::File | NodeFlags::StagedModify | NodeFlags::Dirty);
  // The root is marked dirty as well, to show that it loses the mark but is not removed the way an
  // emptied unstaged directory is.
  set_flags(state, context, 0, NodeFlags::Dirty);

  auto pruned = block_on(prune_dirty_for_commit(state, context));
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  auto children = block_on(state->node_children(context, 0));
  ASSERT_TRUE(children);
  EXPECT_EQ(*children, std::vector<uint32_t>{staged_dir}) << "the emptied unstaged directory went too";
  auto below = block_on(state->node_children(context, staged_dir));
  ASSERT_TRUE(below);
  // The child list of the staged directory is checked as a whole, so the stray file must be
  // unlinked from the chain and not just flagged.
  EXPECT_EQ(*below, std::vector<uint32_t>{kept});
  EXPECT_EQ(flags_of(state, context, kept), NodeFlags::File | NodeFlags::StagedModify) << "only Dirty cleared";
  EXPECT_EQ(flags_of(state, context, staged_dir), NodeFlags::StagedAdd);
  // The removed node keeps its slot in the State and carries the discard mark there, which is why
  // its flags can still be read by id.
  EXPECT_EQ(flags_of(state, context, stray) & NodeFlags::Discarded, NodeFlags::Discarded);
  EXPECT_EQ(flags_of(state, context, 0), 0) << "the root stays, without its mark";
}

// --- metadata --------------------------------------------------------------------------------

TEST(CommitMetadata, EntriesIdentityChangelistAndTypedValues) {
  auto context = vorn_revision::testing::memory_context();
  Context branch;
  branch.bytes.fill(4);
  // Each call is a command of its own, so the user id set for one case does not carry over into
  // the next.
  auto prepare = [&](metadata::Metadata start, std::optional<TypedMetadata> typed, std::string user) {
    return vorn_revision::testing::run_command_with(
        interface::VornGlobalArgs{}, prepare_as(context, std::move(start), branch, std::move(typed), std::move(user)));
  };

  ::unsetenv("VORN_P4_CHANGELIST");
  // The changelist variable was removed just before, so a value in the environment of the test run
  // cannot reach this case.
  auto plain = prepare(metadata::Metadata{}, std::nullopt, "");
  ASSERT_TRUE(plain) << plain.error().to_string();
  // The fallback "?" tells an entry that is absent from one that is there and empty. The same
  // device is used in the lines below.
  EXPECT_EQ((*plain)->get_string("message").value_or("?"), "") << "an empty message is written";
  EXPECT_FALSE((*plain)->get("created-by")) << "no remote, no identity: commits without one";
  EXPECT_FALSE((*plain)->get("p4-changelist"));
  EXPECT_EQ((*plain)->get_branch().value_or(Context{}), branch);

  // Metadata that already names its creator, as when a change is committed again by someone else:
  // "ada" stays in `created-by`, and "bob" is written to `committed-by`.
  metadata::Metadata earlier;
  ASSERT_TRUE(earlier.set_string("created-by", "ada"));
  ::setenv("VORN_P4_CHANGELIST", "", 1);
  auto kept = prepare(earlier, std::nullopt, "bob");
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ((*kept)->get_string("created-by").value_or("?"), "ada");
  EXPECT_EQ((*kept)->get_string("committed-by").value_or("?"), "bob");
  EXPECT_FALSE((*kept)->get("p4-changelist")) << "an empty changelist is not written";

  ::setenv("VORN_P4_CHANGELIST", "4711", 1);
  // Three parallel lists: keys, values as text, and type numbers, matched by position. Type 6 is
  // read back as a string and 2 as a boolean, for which "TRUE" gives true and "yes" gives false.
  // The `message` key is one the commit also writes itself, and the typed value has to win.
  TypedMetadata typed{{"message", "flag", "no"}, {"typed wins", "TRUE", "yes"}, {6, 2, 2}};
  auto with_typed = prepare(metadata::Metadata{}, typed, "bob");
  ::unsetenv("VORN_P4_CHANGELIST");
  // The variable has been removed by now, ahead of the first assertion: a failed ASSERT returns at
  // once and would otherwise leave it set for the tests that follow.
  ASSERT_TRUE(with_typed) << with_typed.error().to_string();
  EXPECT_EQ((*with_typed)->get_string("p4-changelist").value_or("?"), "4711");
  EXPECT_EQ((*with_typed)->get_string("message").value_or("?"), "typed wins");
  EXPECT_EQ((*with_typed)->get_bool("flag").value_or(false), true);
  EXPECT_EQ((*with_typed)->get_bool("no").value_or(true), false);
  EXPECT_EQ((*with_typed)->get_string("created-by").value_or("?"), "bob") << "an unset created-by is filled";

  auto unsupported = prepare(metadata::Metadata{}, TypedMetadata{{"k"}, {"v"}, {255}}, "bob");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().to_string(), "Unsupported metadata type");
  // Two keys and two types but one value. Lists of unequal length are refused as invalid
  // arguments, code 3, since the entries could not be paired.
  auto uneven = prepare(metadata::Metadata{}, TypedMetadata{{"k", "j"}, {"v"}, {6, 6}}, "bob");
  ASSERT_FALSE(uneven);
  EXPECT_EQ(result_code(uneven.error()), 3);
}

TEST(CommitMetadata, WithoutAUserTheRemotesAuthenticationDecidesWhetherAnIdentityIsNeeded) {
  // `Plain` and `Authenticating` are both connected remotes and differ only in whether an
  // authentication address is set.
  enum class Remote { None, Plain, Authenticating, Unreachable };
  struct Case {
    std::string name;
    Remote remote;
    std::string user;
    int code;  // 0: the metadata is built
  };
  // Without a user, an identity is demanded from a remote that authenticates and also from one
  // that cannot be reached, where the question has no answer. The last row shows that the remote
  // plays no part once the user is known.
  const std::vector<Case> cases = {
      {"no remote", Remote::None, "", 0},
      {"a remote that authenticates no one", Remote::Plain, "", 0},
      {"a remote with an authentication endpoint", Remote::Authenticating, "", 110},
      {"a remote that cannot be reached", Remote::Unreachable, "", 110},
      {"an authenticating remote and a known user", Remote::Authenticating, "ada", 0},
  };
  Context branch;
  branch.bytes.fill(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteState remote_state = RemoteState::no_remote();
    if (c.remote == Remote::Unreachable) {
      // The remote is there but its connection ended in an error, which is a different state from
      // `no_remote()` and is judged differently by the rows above.
      remote_state = RemoteState::from_result(std::unexpected(protocol::ProtocolError(leaf::Disconnected{})));
    } else if (c.remote != Remote::None) {
      auto remote = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
      if (c.remote == Remote::Authenticating) remote->set_auth_url("https://auth.example.org");
      // Connecting runs inside a command of its own, and the result is asserted first, so a failed
      // connect cannot pass for the unreachable row.
      auto connected = vorn_revision::testing::run_command(
          remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/main", .partition = Partition{}}));
      ASSERT_TRUE(connected);
      remote_state = RemoteState::from_result(std::move(connected));
    }
    auto context = vorn_revision::testing::memory_context(nullptr, std::move(remote_state));
    auto prepared = vorn_revision::testing::run_command_with(
        interface::VornGlobalArgs{}, prepare_as(context, metadata::Metadata{}, branch, std::nullopt, c.user));
    if (c.code != 0) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(result_code(prepared.error()), c.code);
      EXPECT_EQ(prepared.error().to_string(),
                "No commit identity configured; pass --identity or set identity in .vorn/config.toml");
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    if (c.user.empty()) {
      EXPECT_FALSE((*prepared)->get("created-by")) << "committed without identity entries";
    } else {
      EXPECT_EQ((*prepared)->get_string("committed-by").value_or("?"), c.user);
    }
  }
}

// --- whole commits ------------------------------------------------------------------------

TEST_F(CommitTree, StagedFilesBecomeTheFirstRevisionAndTheAnchorsFollow) {
  write_text(dir / "a.txt", "alpha");
  write_text(dir / "d/b.txt", "beta");
  write_text(dir / "d/e/c.bin", "gamma!");
  ::chmod((dir / "d/e/c.bin").c_str(), 0755);
  stage();
  ASSERT_TRUE(staged_anchor());

  interface::VornGlobalArgs stats_on;
  // Level 1 switches the statistics event on. With default arguments it is not sent, as the test
  // for an empty stage below shows.
  stats_on.progress_level = 1;
  auto first = commit("first", stats_on);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(current_anchor(), *first);
  EXPECT_EQ(head(), *first);
  EXPECT_FALSE(staged_anchor()) << "nothing dirty remains: the staged anchor goes";
  EXPECT_EQ(events.count(158), 1u);
  EXPECT_EQ(events.count(160), 1u);
  // Only a lower bound, since this kind may be sent more than once in a commit, while the two
  // above have to appear exactly once.
  EXPECT_GE(events.count(159), 1u);
  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(events.revisions[0].f2, *first);
  EXPECT_EQ(events.revisions[0].f3, 1u);
  ASSERT_EQ(events.stats.size(), 1u);
  EXPECT_EQ(events.stats[0].f0, 3u) << "three files added";
  ASSERT_EQ(events.counts.size(), 1u);
  EXPECT_EQ(events.counts[0].f5, 3u) << "files changed";

  auto state = load(*first);
  EXPECT_EQ(state->revision_number(), 1u);
  EXPECT_EQ(content_of(node_at(state, "a.txt")), "alpha");
  EXPECT_EQ(content_of(node_at(state, "d/e/c.bin")), "gamma!");
  EXPECT_EQ(node_at(state, "d/e/c.bin").mode & 1, 1);
  // "beta" has 4 bytes and "gamma!" 6, the latter one level further down, so the sum covers the
  // whole subtree.
  EXPECT_EQ(node_at(state, "d").size, 10u) << "a directory sums its files";
  EXPECT_FALSE(node_at(state, "a.txt").address.context.is_zero()) << "new content gets its own context";
  auto delta = block_on(state->delta_block(context));
  ASSERT_TRUE(delta);
  // The delta block is a plain sequence of 12-byte records, the layout checked field by field in
  // the delta test above. Three files need three records at least; directories may add theirs.
  EXPECT_EQ(delta->size() % 12, 0u);
  EXPECT_GE(delta->size() / 12, 3u);

  // A second commit: one file changed, one deleted, one added.
  write_text(dir / "a.txt", "alpha two");
  stdfs::remove(dir / "d/b.txt");
  write_text(dir / "n.txt", "new");
  stage();
  auto second = commit("second");
  ASSERT_TRUE(second) << second.error().to_string();
  auto next = load(*second);
  EXPECT_EQ(next->revision_number(), 2u);
  EXPECT_EQ(next->parent_self(), *first);
  EXPECT_EQ(content_of(node_at(next, "a.txt")), "alpha two");
  // The new content has another hash, but the context part of the address is taken over from the
  // previous revision, so the file stays recognizable across its changes.
  EXPECT_EQ(node_at(next, "a.txt").address.context, node_at(state, "a.txt").address.context)
      << "a file keeps its context";
  EXPECT_FALSE(block_on(next->find_node(context, "d/b.txt"))) << "the deleted file left the tree";
  EXPECT_EQ(content_of(node_at(next, "n.txt")), "new");

  // History: a.txt was changed by the first revision's commit.
  auto found = block_on(next->find_node_link(context, "a.txt"));
  ASSERT_TRUE(found);
  // A node id is split into a block number and a slot: the low 9 bits are the slot, so a block has
  // 512 of them. Id 515, for example, is slot 3 of block 1.
  auto records = block_on(next->block_file_metadata(found->node >> 9, context));
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)->node(found->node & 0x1ff).revision[0], *first);
  // Action 1 is the add number of the delta records. The second revision's history entry points to
  // the first revision and tells what happened to the file there.
  EXPECT_EQ((*records)->node(found->node & 0x1ff).action[0], 1) << "added there";
}

TEST_F(CommitTree, NothingStagedIsRefusedWithOneStatsEvent) {
  interface::VornGlobalArgs stats_on;
  stats_on.progress_level = 1;
  auto refused = commit("none", stats_on);
  ASSERT_FALSE(refused);
  EXPECT_EQ(result_code(refused.error()), 40);
  // The refusal still sends the statistics event, once, so a caller that shows statistics gets its
  // record on this path too.
  EXPECT_EQ(events.count(231), 1u);

  interface::VornGlobalArgs stats_off;
  auto again = commit("none", stats_off);
  ASSERT_FALSE(again);
  EXPECT_EQ(events.count(231), 1u) << "no statistics, no event";
}

TEST_F(CommitTree, AStagedFileGoneFromDiskFailsWithItsPath) {
  write_text(dir / "a.txt", "alpha");
  stage();
  stdfs::remove(dir / "a.txt");
  // Staging does not make the later read of the file unnecessary: the commit goes back to the disk
  // and stops there. The anchor from before is kept to show that the failure moved nothing.
  const Hash before = current_anchor();
  auto failed = commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(result_code(failed.error()), 82);
  EXPECT_EQ(failed.error().to_string(), "file not found: a.txt");
  EXPECT_EQ(current_anchor(), before);
  EXPECT_TRUE(head().is_zero());
}

TEST_F(CommitTree, AnUnresolvedConflictIsRefused) {
  write_text(dir / "a.txt", "alpha");
  stage();
  // Turns the staged file into a conflicted one by writing the flags directly, because no merge is
  // run in this test. The edited State is stored and named as the staged anchor, so the commit
  // meets it like any other.
  auto staged = load(*staged_anchor());
  auto found = block_on(staged->find_node_link(context, "a.txt"));
  ASSERT_TRUE(found);
  // Through the State, so the block is registered for the next serialize.
  auto marked = block_on(staged->node_update(
      context, found->node, [](node::Node& n) { n.flags = NodeFlags::File | NodeFlags::StagedMergeConflict; }));
  ASSERT_TRUE(marked);
  auto written = block_on(staged->serialize(context));
  ASSERT_TRUE(written);
  ASSERT_TRUE(block_on(instance::store_staged_anchor(context, *written)));
  auto failed = commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(result_code(failed.error()), 43);
  EXPECT_EQ(failed.error().to_string(), "Unable to commit when a.txt is still in conflict");
}

// A fresh tree per row of a table.
struct FreshTree : CommitTree {
  // The test base class declares `TestBody` as pure virtual, so an empty one is needed to create
  // objects of it. The framework does not run such an object and would not call `SetUp` on it,
  // which is fine because `CommitTree` sets itself up in its constructor.
  void TestBody() override {}
};

TEST(CommitConflicts, AResolvedFileIsCommittedOnlyWithoutMarkersAndLosesItsSideFiles) {
  struct Case {
    std::string name;
    std::string content;
    bool dry_run;
    int code;  // 0: committed
    bool side_file_left;
  };
  // One marker line is enough to refuse, also that of the base side, but it counts only at the
  // start of a line. The side file goes only with a commit that went through for real: a refusal
  // and a dry run both leave it.
  const std::vector<Case> cases = {
      {"markers of both sides", "<<<<<<< mine\na\n=======\nb\n>>>>>>> theirs\n", false, 43, true},
      {"a base marker line alone", "a\n||||||| base\nb\n", false, 43, true},
      {"a marker that does not start its line", "a <<<<<<< b\n", false, 0, false},
      {"merged text", "a\nb\n", false, 0, false},
      {"merged text in a dry run", "a\nb\n", true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTree t;
    write_text(t.dir / "a.txt", c.content);
    write_text(t.dir / "a.txt~mine", "mine");
    // Only the merged file is staged. The side file stays untracked, and that is what allows the
    // commit to remove it.
    t.stage({"a.txt"});
    // Marks the file as resolved by hand. The commit does not rely on that mark alone and still
    // looks for markers in the content.
    t.restage_with_flags("a.txt", NodeFlags::File | NodeFlags::StagedMergeResolved);
    interface::VornGlobalArgs args;
    args.dry_run = c.dry_run;
    auto committed = t.commit("resolved", args);
    if (c.code != 0) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(result_code(committed.error()), c.code);
      EXPECT_EQ(committed.error().to_string(), "Unable to commit when a.txt is still in conflict");
    } else {
      ASSERT_TRUE(committed) << committed.error().to_string();
    }
    EXPECT_EQ(stdfs::exists(t.dir / "a.txt~mine"), c.side_file_left);
  }
}

// A side file whose lookup fails may be a tracked file: it stays on disk, and
// the commit answers the error instead of a revision.
TEST(CommitConflicts, ASideFileWhoseLookupFailsStaysAndTheCommitAnswersTheError) {
  FreshTree t;
  write_text(t.dir / "a.txt", "a\nb\n");
  for (const char* side : {"a.txt~mine", "a.txt~theirs", "a.txt~base"}) write_text(t.dir / side, side);
  t.stage({"a.txt"});
  t.restage_with_flags("a.txt", NodeFlags::File | NodeFlags::StagedMergeResolved);
  const Hash before = t.current_anchor();
  // Builds a new error on each call: one is handed out by the hook, and another is made for the
  // comparison of the texts.
  const auto damaged = [] {
    return errors::StateErrors(
        vorn_base::error::InvalidNodeHierarchy{.node = 7, .expected_parent = 0, .actual_parent = 3});
  };
  // Works as long as the object lives. Only the lookup of a.txt~mine fails; the other two are
  // answered as usual, and still their files have to be on disk afterwards.
  commit::testing::SideFileLookupFault fault([&](std::string_view side) -> std::optional<errors::StateErrors> {
    if (side == "a.txt~mine") return damaged();
    return std::nullopt;
  });
  auto committed = t.commit("resolved");
  ASSERT_FALSE(committed) << "a commit that cannot tell whether a side file is tracked stops";
  EXPECT_EQ(committed.error().to_string(), damaged().to_string());
  for (const char* side : {"a.txt~mine", "a.txt~theirs", "a.txt~base"}) {
    EXPECT_EQ(read_text(t.dir / side), side) << side;
  }
  EXPECT_EQ(t.current_anchor(), before);
  EXPECT_TRUE(t.head().is_zero());
}

// The status read of a staged file and the read of its bytes are two
// steps: a file rewritten between them is committed with the size of the
// content stored, which the next reader of the revision gets.
TEST(CommitFileSize, AFileRewrittenBetweenItsStatusAndItsReadIsCommittedWithTheStoredSize) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // The rows cover both ways content is stored and both directions of the change: a size taken
  // from the status would be too small in the first row and too large in the second.
  const std::vector<Case> cases = {
      {"a small file that grows", "alpha", "alpha, and then some more"},
      // Past one fragment: the content is stored as a list.
      {"a large file that shrinks", std::string(700 * 1024, 'x'), std::string(650 * 1024, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTree t;
    write_text(t.dir / "a.txt", c.before);
    t.stage();
    // Atomic because the hook may be called from another thread than the test's. The `exchange`
    // lets exactly one status read trigger the rewrite.
    std::atomic<bool> rewritten{false};
    // The hooks live inside this lambda, so they are gone before the checks below load the State
    // and read the content.
    auto committed = [&] {
      vorn_io::testing::FaultHooks hooks;
      hooks.stat = [&](const char* p, struct ::stat* st) {
        // The real status is read first and the file is rewritten after it. The commit so gets the
        // old size and time but finds the new bytes when it opens the file.
        const int rc = vorn_io::testing::FaultHooks::real().stat(p, st);
        if (rc == 0 && std::string_view(p).ends_with("/a.txt") && !rewritten.exchange(true))
          write_text(t.dir / "a.txt", c.after);
        return rc;
      };
      return t.commit("raced");
    }();
    ASSERT_TRUE(committed) << committed.error().to_string();
    ASSERT_TRUE(rewritten.load()) << "the commit read the file's status";
    const node::Node n = t.node_at(t.load(*committed), "a.txt");
    EXPECT_EQ(t.content_of(n), c.after);
    // Node and stored content have to agree on the length, since a reader of the revision gets the
    // stored bytes together with the size from the node.
    EXPECT_EQ(n.size, c.after.size());
  }
}

TEST_F(CommitTree, ADryRunStoresNoHeadAndNoAnchor) {
  write_text(dir / "a.txt", "alpha");
  stage();
  const auto staged = staged_anchor();
  interface::VornGlobalArgs dry;
  dry.dry_run = true;
  auto done = commit("dry", dry);
  // A dry run answers a revision hash like a real commit. The difference lies in the records:
  // head, current anchor and staged anchor all keep their values.
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(head().is_zero());
  EXPECT_TRUE(current_anchor().is_zero());
  EXPECT_EQ(staged_anchor(), staged);
  EXPECT_EQ(events.revisions.size(), 1u) << "the revision event still goes out";
}

TEST_F(CommitTree, ASecondWriterMovingTheHeadMidCommitLeavesTheAnchors) {
  write_text(dir / "a.txt", "alpha");
  stage();
  const auto staged = staged_anchor();
  // Goes through the separate steps instead of `commit`, because the other writer has to act
  // between storing the revision and moving the head.
  auto result = run(commit_while_another_writer_moves_the_head(context, branch, *staged));
  ASSERT_FALSE(result);
  EXPECT_EQ(result_code(result.error()), 41);
  EXPECT_TRUE(current_anchor().is_zero());
  EXPECT_EQ(staged_anchor(), staged);
}

// A branch head that is there but cannot be read is no branch without a
// head: the commit answers the store's error and moves nothing.
TEST_F(CommitTree, ABranchHeadThatCannotBeReadFailsTheCommitAndMovesNothing) {
  write_text(dir / "a.txt", "alpha");
  stage();
  auto first = commit("first");
  ASSERT_TRUE(first) << first.error().to_string();
  // Wraps the same store and fails the read of one record, the head of this branch. The key is
  // built from the same three parts the branch code is addressed by: kind, partition and branch.
  // Until it is armed, all reads go through.
  auto records = std::make_shared<vorn_revision::testing::OneUnreadableRecord>(
      mutable_store, branch::mutable_key("branch-head", partition, branch).hash);
  context = context_over(records);
  write_text(dir / "a.txt", "beta");
  stage();
  const auto staged = staged_anchor();
  // Makes sure that there is staged work which differs from the current revision; otherwise a
  // refusal could have nothing to do with the head.
  ASSERT_TRUE(staged && *staged != *first);
  // Armed for the commit alone. Staging before it and the checks after it need a readable head.
  records->armed = true;
  auto refused = commit("second");
  records->armed = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Disconnected from server");
  EXPECT_EQ(result_code(refused.error()), 28);
  std::vector<std::string> contexts;
  for (const auto& at : refused.error().trace().locations) {
    if (at.context) contexts.push_back(*at.context);
  }
  // The context is looked up in the trace because the text of a shared error kind does not show
  // it. It proves that the failure came from the read of the head.
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to load branch latest"), contexts.end())
      << fmt::format("{}", fmt::join(contexts, " | "));
  EXPECT_EQ(head(), *first);
  EXPECT_EQ(current_anchor(), *first);
  EXPECT_EQ(staged_anchor(), staged);
  EXPECT_EQ(events.revisions.size(), 1u) << "only the first commit's revision went out";
}

// The branch-head check comes before the staged tree is read: a head another
// writer moved is refused as such even when the staged tree cannot be read,
// and only a head where the working copy stands reports the failed read.
TEST_F(CommitTree, AMovedHeadIsRefusedBeforeAnUnreadableStagedTreeIsTold) {
  write_text(dir / "a.txt", "alpha");
  stage();
  auto first = commit("first");
  ASSERT_TRUE(first) << first.error().to_string();
  // No State is stored under this hash, so naming it as the staged anchor makes the staged tree
  // unreadable.
  Hash missing;
  missing.bytes.fill(0x3c);
  Hash elsewhere;
  elsewhere.bytes.fill(0x5a);
  struct Case {
    std::string name;
    Hash head;
    bool advanced;  // else the read failure names the staged tree
  };
  // Both rows have the same unreadable staged tree and differ only in the head. What is reported
  // therefore depends on which of the two checks comes first.
  const std::vector<Case> cases = {
      {"head moved on by another writer", elsewhere, true},
      {"head where the working copy stands", *first, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Passes the present head as the expected one, so the move works for either row; the second
    // row puts the head back to where the working copy stands.
    ASSERT_TRUE(block_on(branch::store_latest(context, branch, head(), row.head, false)));
    ASSERT_TRUE(block_on(instance::store_staged_anchor(context, missing)));
    auto refused = commit("second");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().is<leaf::BranchAdvanced>(), row.advanced) << refused.error().to_string();
    if (!row.advanced) {
      std::vector<std::string> contexts;
      for (const auto& at : refused.error().trace().locations) {
        if (at.context) contexts.push_back(*at.context);
      }
      const std::string read = fmt::format("Failed to deserialize revision state {}", missing.to_string());
      EXPECT_NE(std::find(contexts.begin(), contexts.end(), read), contexts.end())
          << fmt::format("{}", fmt::join(contexts, " | "));
    }
    EXPECT_EQ(head(), row.head) << "the head stays";
    EXPECT_EQ(current_anchor(), *first);
    EXPECT_EQ(events.revisions.size(), 1u) << "only the first commit's revision went out";
  }
}

// A merge of the working copy's own branch stands on the head it took in,
// parents (merged, current), while the current revision is off that line.
// Its commit may move the branch head from the merged revision or from a
// revision in its history; any other head, or a head off the current
// revision without such a merge, is a branch that advanced.
TEST_F(CommitTree, AMergeOfTheOwnBranchCommitsOverTheHeadItTookIn) {
  // Drops files before adding new ones, because moving the anchors does not touch the disk: after
  // a step back to A, the files of the other line still lie there and would be staged again. Each
  // file holds its own name, and the first added one serves as the message.
  const auto commit_files = [&](std::vector<std::string> add, std::vector<std::string> drop) {
    for (const auto& name : drop) stdfs::remove(dir / name);
    for (const auto& name : add) write_text(dir / name, name);
    stage();
    auto done = commit(add.front());
    EXPECT_TRUE(done) << done.error().to_string();
    return done ? *done : Hash::zero();
  };
  const auto move_head = [&](const Hash& to) {
    ASSERT_TRUE(block_on(branch::store_latest(context, branch, head(), to, false)));
  };
  // Moves the current anchor only. The callers move the head separately, so a test can place the
  // two on different revisions.
  const auto stand_on = [&](const Hash& revision) {
    ASSERT_TRUE(block_on(instance::store_current_anchor(context, revision)));
  };
  // A, then X on A; the line B, C on A; Z on A, off both lines.
  const Hash a = commit_files({"a.txt"}, {});
  const Hash x = commit_files({"x.txt"}, {});
  stand_on(a);
  move_head(a);
  const Hash b = commit_files({"b.txt"}, {"x.txt"});
  const Hash c = commit_files({"c.txt"}, {});
  stand_on(a);
  move_head(a);
  const Hash z = commit_files({"z.txt"}, {"b.txt", "c.txt"});
  // The helper answers zero when a commit failed; the table below would be meaningless with such a
  // value, so the test stops here.
  ASSERT_FALSE(a.is_zero() || x.is_zero() || b.is_zero() || c.is_zero() || z.is_zero());

  struct Case {
    std::string name;
    Hash first, second;  // the staged state's parents
    Hash head;
    int code;  // 0: committed
  };
  // Parents are listed as first, second. With (C, X) the first parent is the merged line, and the
  // head may be C or its ancestor B, but not Z, which branches off at A. With (X, C) the current
  // revision comes first, so the head at C is refused although C is a parent.
  const std::vector<Case> cases = {
      {"head is the merged revision", c, x, c, 0},
      {"head is behind the merged revision", c, x, b, 0},
      {"head is off the merged line", c, x, z, 41},
      {"merge of another line into the current revision", x, c, c, 41},
      {"no merge, head elsewhere", x, Hash::zero(), c, 41},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Done for each row, since a row that commits leaves both the anchor and the head on its new
    // revision.
    stand_on(x);
    move_head(row.head);
    // The staged State takes X's tree and gets its parents from the row, so no merge has to be
    // run. Both parents are set explicitly after the reparenting, also the zero one.
    auto staged = load(x);
    staged->reparent_onto(x);
    staged->set_parent_self(row.first);
    staged->set_parent_other(row.second);
    auto written = block_on(staged->serialize(context));
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(block_on(instance::store_staged_anchor(context, *written)));

    auto done = commit("merge");
    if (row.code != 0) {
      ASSERT_FALSE(done);
      EXPECT_EQ(result_code(done.error()), row.code);
      EXPECT_EQ(head(), row.head) << "the head stays";
      EXPECT_EQ(current_anchor(), x);
      continue;
    }
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(head(), *done);
    EXPECT_EQ(current_anchor(), *done);
    auto merged = load(*done);
    EXPECT_EQ(merged->parents(), std::make_pair(c, x));
    // A is 1, X and B are 2 and C is 3; the merge of C and X takes the greater number and adds
    // one.
    EXPECT_EQ(merged->revision_number(), 4u) << "one past the merged revision";
  }
}

// --- the walk ---------------------------------------------------------------------------------

// 50 staged directories of 200 staged directories each, a chain 12 deep
// below the first, and one staged file at the end of each branch: 10,062
// directories in all.
SharedState wide_staged_tree(const SharedContext& context, const stdfs::path& root) {
  auto state = State::new_empty();
  Context file_context;
  file_context.bytes.fill(0x5C);  // fixed, so that the tree hashes of two runs can be compared
  // Puts each file on disk and into the State, because the commit reads the content from the
  // working copy by the path of the node.
  auto add_file = [&](uint32_t parent, const std::string& path) {
    write_text(root / path, "content of " + path);
    const std::string name = stdfs::path(path).filename().string();
    const uint32_t id = add(state, context, parent, name, NodeFlags::File | NodeFlags::StagedAdd);
    rewrite_node(state, context, id, [&](node::Node& n) { n.address.context = file_context; });
  };
  for (int top = 0; top < 50; ++top) {
    const std::string top_name = fmt::format("d{}", top);
    const uint32_t top_id = add(state, context, 0, top_name, NodeFlags::StagedAdd);
    uint32_t last = 0;
    // Only the id of the last of the 200 directories is kept, s199, and the file goes there. The
    // other 199 stay empty, but they still have to be walked.
    for (int sub = 0; sub < 200; ++sub)
      last = add(state, context, top_id, fmt::format("s{}", sub), NodeFlags::StagedAdd);
    add_file(last, fmt::format("{}/s199/f.txt", top_name));
  }
  // The id of d0 was not kept by the loop above, so it is looked up by path. The chain of 12 hangs
  // below it, next to its 200 children.
  auto found = block_on(state->find_node_link(context, "d0"));
  EXPECT_TRUE(found);
  uint32_t deep = found ? found->node : 0;
  std::string path = "d0";
  for (int level = 0; level < 12; ++level) {
    path += fmt::format("/c{}", level);
    deep = add(state, context, deep, fmt::format("c{}", level), NodeFlags::StagedAdd);
  }
  add_file(deep, path + "/bottom.txt");
  return state;
}

TEST_F(CommitTree, DirectoriesWalkedInPlaceGiveTheSameTreeAsDirectoryTasks) {
  struct Outcome {
    Hash root;
    uint64_t files_done = 0;
  };
  auto commit_with_permits = [&](size_t permits) {
    // A new State for each run, because the file phase rewrites the nodes. The files on disk are
    // written again with the same content, so nothing but the number of permits differs.
    auto state = wide_staged_tree(context, dir.path());
    FilePhase phase;
    phase.operation = *block_on(fs::filesystem_provider::begin_operation_of(context));
    phase.repository = context;
    phase.state = state;
    phase.tracker = immutable::commit_write_tracker(false);
    phase.recorded = std::make_shared<state::RecordedModifiedTimes>();
    phase.stats = std::make_shared<CommitStats>();
    // Calls the file phase directly and stores no revision; the root hash is enough to compare the
    // trees.
    auto committed = run(commit_files_and_rehash_with_permits(phase, permits));
    EXPECT_TRUE(committed) << committed.error().to_string();
    auto tree = block_on(state->tree(context));
    EXPECT_TRUE(tree);
    return Outcome{tree ? tree->root_hash : Hash::zero(), phase.stats->files_done.load()};
  };
  // More permits than any walk here is likely to hold at once, though still fewer than the 10,062
  // directories.
  const Outcome with_tasks = commit_with_permits(10'000);
  const Outcome in_place = commit_with_permits(0);  // every one of the 10,062 directories in place
  const Outcome mixed = commit_with_permits(7);
  EXPECT_FALSE(with_tasks.root.is_zero());
  EXPECT_EQ(in_place.root, with_tasks.root);
  EXPECT_EQ(mixed.root, with_tasks.root);
  // One file for each of the 50 top directories and the one at the bottom of the chain. Equal
  // hashes alone could hide a file that all runs skipped in the same way; this count does not.
  EXPECT_EQ(with_tasks.files_done, 51u);
  EXPECT_EQ(in_place.files_done, 51u) << "files deep below in-place directories are committed too";
  EXPECT_EQ(mixed.files_done, 51u);
}

// --- layers -------------------------------------------------------------------------------

Partition repository_of(const event::VornRevisionCommitRevisionEventData& e) {
  Partition p;
  std::copy(e.f0.bytes.begin(), e.f0.bytes.end(), p.bytes.begin());
  return p;
}

// Two layers, "lib" and "art", mounted from the roots of their repositories.
class CommitLayers : public CommitTree {
 public:
  // Runs after the base class constructor, which made `.vorn` and the context. The order of the
  // two entries is also the order in which the tests expect the layers to be committed.
  CommitLayers() {
    lib.bytes.fill(0x21);
    art.bytes.fill(0x22);
    layer::LayerConfig config;
    config.layers.push_back(layer::Layer{.target_path = "lib", .source_path = "", .repository = lib});
    config.layers.push_back(layer::Layer{.target_path = "art", .source_path = "", .repository = art});
    EXPECT_TRUE(run(layer::save_config(dir / ".vorn" / "layer.toml", config)));
  }

  // Reads the file anew on each call, so it shows what the last command wrote. With several
  // entries for one target the first is answered.
  layer::Layer recorded(const std::string& target) {
    auto loaded = run(layer::load_config(dir / ".vorn" / "layer.toml"));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (loaded)
      for (const auto& l : loaded->layers)
        if (l.target_path == target) return l;
    ADD_FAILURE() << "no layer at " << target;
    return layer::Layer{};
  }
  SharedContext layer_context(const Partition& id) { return block_on(context->to_layer_context(id)); }
  // Follows the revision to its State and from there to the metadata record. "?" stands for a
  // State that could not be loaded and for a record without a message.
  std::string message_of(const SharedContext& in, const Hash& revision) {
    auto state = block_on(State::deserialize(in, revision));
    EXPECT_TRUE(state) << state.error().to_string();
    if (!state) return "?";
    auto m = block_on(metadata::Metadata::deserialize((*state)->metadata_hash(), in));
    EXPECT_TRUE(m);
    return m ? m->get_string("message").value_or("?") : "?";
  }

  Partition lib;
  Partition art;
};

TEST_F(CommitLayers, EachStagedLayerIsCommittedAfterTheMainTreeWithItsOwnMessage) {
  write_text(dir / "main.txt", "main");
  write_text(dir / "lib/x.txt", "in lib");
  write_text(dir / "art/y.txt", "in art");
  stage();
  // Shows that the stage put each file into the State of the layer that owns its path; with zero
  // here the commit below would have no layer work to do.
  ASSERT_FALSE(recorded("lib").staged.is_zero());
  ASSERT_FALSE(recorded("art").staged.is_zero());

  CommitOptions options;
  options.message = "main message";
  // Only "lib" has a message of its own. "art" is left out on purpose and falls back to the main
  // message.
  options.layer_messages = {{"lib", "lib message"}};
  auto committed = commit_with(options);
  ASSERT_TRUE(committed) << committed.error().to_string();

  ASSERT_EQ(events.revisions.size(), 3u);
  EXPECT_EQ(repository_of(events.revisions[0]), partition) << "the main tree first";
  EXPECT_EQ(events.revisions[0].f2, *committed);
  EXPECT_EQ(repository_of(events.revisions[1]), lib) << "then the layers in file order";
  EXPECT_EQ(repository_of(events.revisions[2]), art);
  const struct {
    std::string target;
    Partition id;
    Hash revision;
    std::string message;
  } layers[] = {{"lib", lib, events.revisions[1].f2, "lib message"},
                {"art", art, events.revisions[2].f2, "main message"}};
  for (const auto& l : layers) {
    SCOPED_TRACE(l.target);
    const layer::Layer entry = recorded(l.target);
    EXPECT_EQ(entry.current, l.revision);
    EXPECT_TRUE(entry.staged.is_zero());
    auto in = layer_context(l.id);
    EXPECT_EQ(message_of(in, l.revision), l.message);
    auto layer_head = block_on(branch::load_latest(in, branch));
    ASSERT_TRUE(layer_head);
    EXPECT_EQ(*layer_head, l.revision) << "the layer's head lives under the main anchor's branch";
    // Each layer counts its own revisions from 1, independent of the main tree.
    EXPECT_EQ(load_in(in, l.revision)->revision_number(), 1u);
  }
  EXPECT_EQ(message_of(context, *committed), "main message");
  EXPECT_FALSE(block_on(load(*committed)->find_node(context, "lib/x.txt"))) << "layer files stay out of main";
}

TEST_F(CommitLayers, ALayerWithNothingToCommitIsClearedAndTheNextLayerIsStillCommitted) {
  write_text(dir / "main.txt", "main");
  write_text(dir / "lib/x.txt", "in lib");
  write_text(dir / "art/y.txt", "in art");
  stage();
  auto first = commit("first");
  ASSERT_TRUE(first) << first.error().to_string();
  const layer::Layer lib_before = recorded("lib");
  const layer::Layer art_before = recorded("art");
  // The first commit sent three of these events; they are dropped so that the count below covers
  // the second commit alone.
  events.revisions.clear();

  // lib: a staged State of its own whose tree is the current one.
  auto lib_context = layer_context(lib);
  auto lib_staged = load_in(lib_context, lib_before.current);
  lib_staged->reparent_onto(lib_before.current);
  auto found = block_on(lib_staged->find_node_link(lib_context, "x.txt"));
  ASSERT_TRUE(found);
  // Marks the file as modified without changing its content. The staged State gets another hash
  // than the current one, yet the commit finds the same tree in it.
  ASSERT_TRUE(block_on(lib_staged->node_update(
      lib_context, found->node, [](node::Node& n) { n.flags = NodeFlags::File | NodeFlags::StagedModify; })));
  auto written = block_on(lib_staged->serialize(lib_context));
  ASSERT_TRUE(written);
  // Guards the setup: with equal hashes there would be no staged work in the layer, and the case
  // would not be reached.
  ASSERT_NE(*written, lib_before.current);
  ASSERT_TRUE(run(layer::store_layer_staged(context, "lib", lib, *written)));
  // art: a real change.
  write_text(dir / "art/y.txt", "in art, changed");
  stage({"art/y.txt"});

  auto second = commit("second");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first) << "nothing new in the main tree: its current revision is the answer";
  EXPECT_EQ(current_anchor(), *first);
  EXPECT_TRUE(recorded("lib").staged.is_zero()) << "the layer's staged state is cleared";
  EXPECT_EQ(recorded("lib").current, lib_before.current);
  ASSERT_EQ(events.revisions.size(), 1u) << "only art got a revision";
  EXPECT_EQ(repository_of(events.revisions[0]), art);
  EXPECT_EQ(recorded("art").current, events.revisions[0].f2);
  EXPECT_NE(recorded("art").current, art_before.current);
  EXPECT_TRUE(recorded("art").staged.is_zero());
}

TEST_F(CommitLayers, ADryRunBuildsLayerRevisionsButRecordsNothing) {
  write_text(dir / "lib/x.txt", "in lib");
  stage({"lib/x.txt"});
  const std::string before = [&] {
    std::ifstream in(dir / ".vorn" / "layer.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  interface::VornGlobalArgs dry;
  dry.dry_run = true;
  auto committed = commit("dry", dry);
  ASSERT_TRUE(committed) << committed.error().to_string();
  // The main tree had nothing staged, so the single event belongs to the layer.
  ASSERT_EQ(events.revisions.size(), 1u) << "the layer's revision event still goes out";
  EXPECT_EQ(repository_of(events.revisions[0]), lib);
  std::ifstream in(dir / ".vorn" / "layer.toml");
  std::stringstream after;
  after << in.rdbuf();
  EXPECT_EQ(after.str(), before) << "layer.toml is left as it was";
  auto layer_head = block_on(branch::load_latest(layer_context(lib), branch));
  // A layer without a head record may answer with an error or with zero; both mean that no head
  // was written.
  EXPECT_TRUE(!layer_head || layer_head->is_zero()) << "no layer head moved";
}

// A commit of one layer by its target path: only the layer's record and its
// head under the working copy's branch move, and a head another instance moved
// past the layer's current revision refuses the next one.
TEST_F(CommitLayers, ALayerAloneIsCommittedAndRefusedOnceItsHeadMovedOn) {
  write_text(dir / "lib/x.txt", "in lib");
  stage({"lib/x.txt"});
  CommitOptions options;
  options.message = "main message";
  // Names the one layer to commit. The answer is then the layer's revision and not one of the main
  // tree.
  options.layer = "lib";
  options.layer_messages = {{"lib", "lib alone"}};
  auto committed = commit_with(options);
  ASSERT_TRUE(committed) << committed.error().to_string();
  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(repository_of(events.revisions[0]), lib);
  EXPECT_EQ(events.revisions[0].f2, *committed);
  EXPECT_EQ(recorded("lib").current, *committed);
  EXPECT_TRUE(recorded("lib").staged.is_zero());
  auto in = layer_context(lib);
  EXPECT_EQ(message_of(in, *committed), "lib alone");
  auto layer_head = block_on(branch::load_latest(in, branch));
  ASSERT_TRUE(layer_head);
  EXPECT_EQ(*layer_head, *committed);

  // Nothing staged in the layer any more.
  auto again = commit_with(options);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<leaf::NothingStaged>()) << again.error().to_string();

  write_text(dir / "lib/x.txt", "in lib, changed");
  stage({"lib/x.txt"});
  Hash elsewhere;
  elsewhere.bytes.fill(0x5a);
  // Moves the layer's head away from the revision its record names as current, as another instance
  // would do. The new staged work makes sure that the refusal is due to the head and not to an
  // empty stage.
  ASSERT_TRUE(block_on(branch::store_latest(in, branch, *committed, elsewhere, /*synced=*/false)));
  auto refused = commit_with(options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::BranchAdvanced>()) << refused.error().to_string();
  EXPECT_EQ(recorded("lib").current, *committed) << "the layer's record is left as it was";
}

TEST_F(CommitLayers, ALayerStateTheStoreLacksFailsTheCommitNamingTheLayerStatesStep) {
  struct Case {
    std::string name;
    std::optional<std::string> layer;  // a layer-only commit of this layer
  };
  const std::vector<Case> cases = {{"an ordinary commit", std::nullopt}, {"a layer-only commit", "lib"}};
  write_text(dir / "main.txt", "main");
  stage({"main.txt"});
  // The layer's staged State is lost after the stage, as a damaged store would lose it.
  Hash missing;
  // No State has this hash. It is written into the first entry of the file, which is "lib".
  missing.bytes.fill(0x6b);
  {
    auto loaded = run(layer::load_config(dir / ".vorn" / "layer.toml"));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    loaded->layers[0].staged = missing;
    ASSERT_TRUE(run(layer::save_config(dir / ".vorn" / "layer.toml", *loaded)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitOptions options;
    options.message = "main message";
    // Set only for the second row; without it the commit takes in the main tree and the staged
    // layers.
    if (c.layer) options.layer = *c.layer;
    auto refused = commit_with(options);
    ASSERT_FALSE(refused);
    std::vector<std::string> contexts;
    for (const auto& at : refused.error().trace().locations) {
      if (at.context) contexts.push_back(*at.context);
    }
    EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to deserialize layer states"), contexts.end())
        << refused.error().to_string() << ": " << fmt::format("{}", fmt::join(contexts, " | "));
    // The record keeps naming the lost State, so the failure is not covered up by clearing it, and
    // the second row meets the same condition as the first.
    EXPECT_EQ(recorded("lib").staged, missing) << "the layer's record is left as it was";
  }
}

TEST(CommitMergeCarry, TheCarryIsAppliedForTheStagedParentsInEitherOrderAndOtherwiseDropped) {
  struct Case {
    std::string name;
    bool reversed;  // else the carry names another revision
    bool applied;
  };
  const std::vector<Case> cases = {
      {"the staged parents in reverse order", true, true},
      {"another revision as a parent", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTree t;
    write_text(t.dir / "a.txt", "alpha");
    write_text(t.dir / "notes.txt", "notes");
    t.stage();
    ASSERT_TRUE(t.commit("first"));
    write_text(t.dir / "a.txt", "alpha two");
    t.stage({"a.txt"});
    // A carry belongs to one pair of parents, and these are the parents of the staged State the
    // next commit will use.
    const auto [first_parent, second_parent] = t.load(*t.staged_anchor())->parents();
    Hash other;
    other.bytes.fill(0x77);
    auto notes = util::path::RelativePath::new_from_initial_path("notes.txt");
    ASSERT_TRUE(notes);
    if (c.reversed) {
      // Stored with the two parents swapped, which still has to count as the same pair. The other
      // branch replaces one of them with an unrelated hash.
      ASSERT_TRUE(block_on(merge_carry::store(t.context, {*notes}, second_parent, first_parent)));
    } else {
      ASSERT_TRUE(block_on(merge_carry::store(t.context, {*notes}, other, first_parent)));
    }
    auto second = t.commit("second");
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(block_on(merge_carry::load(t.context))) << "any commit deletes the carry";
    const auto staged = t.staged_anchor();
    // The commit stages nothing that stays behind, so a staged anchor afterwards can only come
    // from the carry that was applied.
    ASSERT_EQ(staged.has_value(), c.applied);
    if (c.applied) {
      EXPECT_NE(t.node_at(t.load(*staged), "notes.txt").flags & NodeFlags::Dirty, 0)
          << "the carried path is dirty again";
    }
  }
}

TEST_F(CommitTree, LayerRecordsChangeOnlyTheFirstMatchingEntry) {
  Partition lib;
  lib.bytes.fill(1);
  Hash h1, h2;
  h1.bytes.fill(0x11);
  h2.bytes.fill(0x22);
  layer::LayerConfig config;
  config.layers.push_back(layer::Layer{.target_path = "lib", .source_path = "", .repository = lib});
  // Same target and repository as the first entry, so a lookup by these two matches both; only the
  // source path tells them apart.
  config.layers.push_back(layer::Layer{.target_path = "lib", .source_path = "src", .repository = lib});
  const stdfs::path file = dir / ".vorn" / "layer.toml";
  ASSERT_TRUE(run(layer::save_config(file, config)));

  // Passes a current hash and a staged one, and both are written in one update of the file.
  ASSERT_TRUE(run(layer::store_layer_current(context, repository::write_token::RepositoryWriteToken::without_guard(),
                                             "lib", lib, h1, h2)));
  auto loaded = run(layer::load_config(file));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->layers[0].current, h1);
  EXPECT_EQ(loaded->layers[0].staged, h2);
  EXPECT_TRUE(loaded->layers[1].current.is_zero()) << "only the first match changes";

  ASSERT_TRUE(run(layer::store_layer_staged(context, "lib", lib, Hash::zero())));
  // With nullopt for the staged hash the record keeps its value, here the zero written just
  // before. Passing a zero hash would instead set it.
  ASSERT_TRUE(run(layer::store_layer_current(context, repository::write_token::RepositoryWriteToken::without_guard(),
                                             "lib", lib, h2, std::nullopt)));
  loaded = run(layer::load_config(file));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->layers[0].current, h2);
  EXPECT_TRUE(loaded->layers[0].staged.is_zero()) << "without a staged hash the staged record stays";

  std::ifstream in(file);
  std::stringstream before;
  before << in.rdbuf();
  // The target is compared with its case: "LIB" does not find "lib". The file is read before and
  // after to show that a failed lookup writes nothing back.
  auto missing = run(layer::store_layer_staged(context, "LIB", lib, h1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::LayerNotFound>());
  std::ifstream again(file);
  std::stringstream after;
  after << again.rdbuf();
  EXPECT_EQ(after.str(), before.str()) << "the file is unchanged";

  // The array is never closed, so the text is not valid TOML and the configuration cannot be
  // parsed.
  write_text(file, "layers = [ oops");
  auto broken = commit();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("Failed to load layer configuration"), std::string::npos)
      << "an unreadable layer.toml fails the commit instead of skipping staged layer work: "
      << broken.error().to_string();
}

}  // namespace
}  // namespace vorn_revision::commit
