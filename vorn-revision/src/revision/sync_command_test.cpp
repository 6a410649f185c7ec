/*
 * Drives the sync command at three depths: the functions that choose a target from plain hashes,
 * the branch point search over stored revisions, and whole syncs that rewrite a temporary working
 * tree. The tree fixtures build on each other: a base makes stores, a context and two commits, and
 * others add a scene of several megabytes or layer repositories that share the same stores. A tree
 * test commits, syncs through a helper that empties the event record first, then compares files,
 * anchors, events or log lines with what was committed. Failures are produced by hooks over system
 * calls, which act while their object is alive, so the scopes around them decide which sync meets
 * them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/change_time.h"
#include "tests/support/env_override.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/layer.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/revision/sync_internal.h"
#include "vorn-revision/src/revision/test_query_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/write_watch_test_support.h"

namespace vorn_revision::revision::sync {
namespace {

namespace stdfs = std::filesystem;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using repository::write_token::RepositoryWriteToken;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_revision::testing::block_on;

// A hash with the same byte throughout. Such values are just compared with each other in the
// choice tables; no revision with these hashes is ever stored, and those tests need no repository.
Hash h(uint8_t fill) {
  Hash out;
  out.bytes.fill(fill);
  return out;
}

// --- the target choice ---------------------------------------------------------------------

TEST(SyncTargetChoice, RulesBeforeAnyHistoryIsRead) {
  // Two unlike heads and the zero hash, which stands for a head that does not exist. With both
  // heads set to R they count as equal, with L against R they differ, and with Z on one side only
  // the other side has a head.
  const Hash L = h(1), R = h(2), Z = Hash::zero();
  struct Case {
    std::string name;
    TargetInputs in;
    // When this or the next flag is expected, no target has been settled yet. The target and
    // location of such a row are placeholders that the loop does not compare.
    bool branch_point;
    bool no_remote;
    Hash target;
    VornBranchLocation location;
  };
  const std::vector<Case> cases = {
      {"1: not diverged, only the remote has a head",
       {.local_latest = Z, .remote_latest = R},
       false,
       false,
       R,
       VornBranchLocation::Remote},
      {"1: not diverged, both heads equal",
       {.local_latest = R, .remote_latest = R},
       false,
       false,
       R,
       VornBranchLocation::Remote},
      // A missing or unwritten status must not drop the local commits.
      {"1 mended: not diverged but the local head differs",
       {.local_latest = L, .remote_latest = R},
       true,
       false,
       Z,
       VornBranchLocation::Local},
      {"2: diverged, both heads",
       {.local_latest = L, .remote_latest = R, .divergent = true},
       true,
       false,
       Z,
       VornBranchLocation::Local},
      {"3: only a local head",
       {.local_latest = L, .remote_latest = Z, .divergent = true},
       false,
       false,
       L,
       VornBranchLocation::Local},
      {"3: only a local head, not diverged",
       {.local_latest = L, .remote_latest = Z},
       false,
       false,
       L,
       VornBranchLocation::Local},
      {"4: diverged, only a remote head",
       {.local_latest = Z, .remote_latest = R, .divergent = true},
       false,
       false,
       R,
       VornBranchLocation::Remote},
      {"5: nothing anywhere", {}, false, true, Z, VornBranchLocation::Local},
  };
  // For example, L against R without the diverged mark must ask for the branch point, while R
  // against R must settle on R at the remote without any search.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TargetChoice got = choose_target(c.in);
    EXPECT_EQ(got.needs_branch_point, c.branch_point);
    EXPECT_EQ(got.no_remote, c.no_remote);
    // Both flags are compared before this skip, so a row that stops here has still been checked
    // for which of the two ways out the choice took.
    if (c.branch_point || c.no_remote) continue;
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.location, c.location);
  }
}

// The second stage of the choice, for the rows above that asked for a branch point. The sides tell
// which line has revisions of its own since the two met: remote first, then local.
TEST(SyncTargetChoice, BranchPointTableWithAndWithoutForce) {
  // The third hash equals neither head. It serves as the current revision wherever the outcome
  // must not come from standing on one of the heads.
  const Hash L = h(1), R = h(2), other = h(3);
  struct Case {
    std::string name;
    BranchPointSides sides;
    bool force;
    Hash current;
    Hash target;
    VornBranchLocation location;
    bool divergent_after;
  };
  // Force turns the choice toward the remote once the local line has revisions of its own: with
  // sides {false, true} the target is L, and with force it is R. The current revision decides
  // between the last two rows, which are alike otherwise: standing elsewhere leads to L, and
  // standing on L already leads to R.
  const std::vector<Case> cases = {
      {"same line", {false, false}, false, other, L, VornBranchLocation::Local, true},
      {"same line, forced", {false, false}, true, other, L, VornBranchLocation::Local, true},
      {"remote ahead", {true, false}, false, other, R, VornBranchLocation::Remote, true},
      {"local ahead", {false, true}, false, other, L, VornBranchLocation::Local, false},
      {"local ahead, forced", {false, true}, true, other, R, VornBranchLocation::Remote, false},
      {"diverged, forced", {true, true}, true, L, R, VornBranchLocation::Remote, true},
      {"diverged, current behind local", {true, true}, false, other, L, VornBranchLocation::Local, true},
      {"diverged, current at local", {true, true}, false, L, R, VornBranchLocation::Remote, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row goes in with divergent false. Where the table expects true, as for "remote ahead",
    // the call itself must have set it, so a result that merely copied the input would fail.
    const TargetInputs in{
        .local_latest = L, .remote_latest = R, .divergent = false, .force = c.force, .current = c.current};
    const TargetChoice got = choose_after_branch_point(in, c.sides);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.location, c.location);
    EXPECT_EQ(got.divergent, c.divergent_after);
    // Whatever was chosen, the choice must come with a text that tells of it.
    EXPECT_FALSE(got.log.empty());
  }
}

// The sides come from the branch point search: a remote line whose older
// revisions this store lacks is not an error, the search goes on without them.
class SyncBranchPoint : public vorn_revision::testing::QueryRepository {};

TEST_F(SyncBranchPoint, SidesFollowTheSearchThroughRevisionsMissingHere) {
  // A well-formed hash of 64 hex digits under which nothing is written, so that a revision can
  // name a parent this store does not have.
  const Hash missing = *Hash::parse(std::string(64, 'c'));
  Hash base = Hash::zero();
  std::vector<Hash> trunk;
  // The assignment inside the call hands each new revision on as the parent of the next: 1 stands
  // on the zero hash, 2 on 1 and 3 on 2. That leaves trunk[0] as the oldest and trunk[2] as the
  // newest.
  for (uint64_t n = 1; n <= 3; ++n) trunk.push_back(base = revision(n, base, std::nullopt));
  // Its own record is stored but its parent is not, so a walk back from it ends after one step
  // without reaching the trunk.
  const Hash stranger = revision(7, missing, std::nullopt);
  const Hash ahead = revision(4, trunk.back(), std::nullopt);
  struct Case {
    const char* name;
    Hash remote, local;
    BranchPointSides want;
  } cases[] = {
      {"same revision", trunk[2], trunk[2], {false, false}},
      {"remote ahead", ahead, trunk[2], {true, false}},
      {"local ahead", trunk[0], trunk[2], {false, true}},
      {"remote line leaves this store and never meets", stranger, trunk[2], {true, true}},
  };
  // The remote hash goes in before the local one. With revision 4 as remote and 3 as local just
  // the remote side has something of its own; with 1 as remote and 3 as local it is the other way
  // round. Swapping the arguments would exchange the two middle results.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sides = block_on(branch_point_sides(context, c.remote, c.local));
    ASSERT_TRUE(sides) << sides.error().to_string();
    EXPECT_EQ(sides->remote_only, c.want.remote_only);
    EXPECT_EQ(sides->local_only, c.want.local_only);
  }
}

// --- the command on a working tree --------------------------------------------------------

// What a command sent, in order.
struct Events {
  // Guards the lists while events arrive, so that the callback may come from more than one thread.
  // The tests read the lists without it and must therefore wait until the command has returned.
  std::mutex mu;
  // The index of every event taken, also of those that no other list keeps. This is the one record
  // of the order between events of different kinds.
  std::vector<uint32_t> kinds;
  std::vector<event::VornRevisionSyncTargetEventData> targets;
  std::vector<event::VornRevisionSyncRevisionEventData> revisions;
  std::vector<std::string> files;
  struct Warning {
    std::array<uint8_t, 16> branch;
    std::vector<std::array<uint8_t, 16>> instances;
    std::vector<std::string> paths;
  };
  std::vector<Warning> warnings;

  // Adds one entry to the kinds and, for the four kinds handled below, a copy of what the tests
  // compare. The number in each get_if is the same index that goes into the kinds, so a test can
  // look for 178 there and find the details in the targets.
  void take(const event::VornEvent& e) {
    std::lock_guard lock(mu);
    kinds.push_back(e.index());
    if (auto p = e.get_if<178>()) targets.push_back(*p);
    if (auto p = e.get_if<181>()) revisions.push_back(*p);
    if (auto p = e.get_if<179>()) files.emplace_back(p->f0.as_bytes());
    if (auto p = e.get_if<12>()) {
      // Identifiers and paths are copied into arrays and strings of their own, because the event
      // is merely lent for the length of this call and the tests look at the warning much later.
      Warning w{p->f0.bytes, {}, {}};
      for (const auto& id : p->f1) w.instances.push_back(id.bytes);
      for (const auto& path : p->f2) w.paths.emplace_back(path.as_bytes());
      warnings.push_back(std::move(w));
    }
  }
  // Empties all five lists under one lock. A list added above has to be emptied here too, or a
  // count after a second sync would include the first one's events.
  void clear() {
    std::lock_guard lock(mu);
    kinds.clear();
    targets.clear();
    revisions.clear();
    files.clear();
    warnings.clear();
  }
};

// A file that cannot be opened reads as the empty string, with no error. Where a test means that a
// file is absent it has to ask for its existence instead. Binary mode keeps the bytes as they are
// on disk.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes missing parent folders and replaces whatever the file held. The stream is a temporary that
// closes at the end of the statement, so the bytes are written out before the next line stages or
// reads the file.
void write_text(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A repository with its working tree, no remote and no commit at the start. Stores, partition,
// branch and instance are kept as members because some tests swap the context for another one over
// the same records, and derived fixtures build further repositories on them.
class SyncTree : public ::testing::Test {
 public:
  SyncTree() {
    stdfs::create_directories(dir / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    // Fixed identifiers keep each run alike and let a test build a second context that finds the
    // records of the first. The partition is the repository's own part of the shared stores; the
    // layer fixture uses another value in the same stores.
    partition.bytes.fill(3);
    branch.bytes.fill(9);
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    context = std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, mutable_store, partition,
                                          instance, RemoteState::no_remote(), nullptr,
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(RepositoryWriteToken::without_guard()));
    // The starting position: on the branch, with the zero hash as its current revision. The first
    // commit begins from here, and the test of a fresh repository syncs from exactly this state.
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(context, branch)));
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, Hash::zero())));
  }

  template <class T>
  T run(boost::asio::awaitable<T> body, interface::VornGlobalArgs args = {}) {
    // The body is an awaitable that has not begun yet; it starts under the given arguments and
    // this dispatcher, and its result is back when this returns. The dispatcher holds a pointer to
    // the fixture, so events of staging and committing land in the same record as those of a sync.
    return vorn_revision::testing::run_command_with(
        std::move(args), std::move(body),
        relay::EventDispatcher::make([this](const event::VornEvent& e) { events.take(e); }));
  }

  void stage() {
    // Stages from the root of the tree. An ASSERT leaves just the function it stands in, so a
    // caller goes on after a failure here, with the failure recorded; that is also why this
    // function returns nothing.
    auto staged = run(file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(dir.path())));
    ASSERT_TRUE(staged) << staged.error().to_string();
  }

  // Stages the tree as it is on disk and commits it, so a test has to write its files first. A
  // failed commit is recorded and gives the zero hash, which no stored revision has; callers test
  // for that before they build on the result.
  Hash commit(std::string message) {
    stage();
    commit::CommitOptions options;
    options.message = std::move(message);
    auto committed = run(commit::commit_boxed(context, RepositoryWriteToken::without_guard(), std::move(options)));
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? *committed : Hash::zero();
  }

  std::expected<void, SyncError> sync_to(SyncOptions options, interface::VornGlobalArgs args = {}) {
    // Clearing first means that event counts after a sync speak of that sync alone. Without it the
    // events of the commits that set up the tree, or of an earlier sync in the same test, would be
    // counted as well.
    events.clear();
    return run(sync(context, RepositoryWriteToken::without_guard(), std::move(options)), std::move(args));
  }
  // Names the target by its full hash in text, as a user would on the command line, so the sync
  // still resolves a specifier. Options other than the revision keep their defaults.
  std::expected<void, SyncError> sync_to(const Hash& revision, interface::VornGlobalArgs args = {}) {
    SyncOptions options;
    options.revision = revision.to_string();
    return sync_to(std::move(options), std::move(args));
  }

  // A child of `base` with its files, whose metadata records `on_branch`.
  Hash revision_on(Context on_branch, Hash base) {
    auto loaded = block_on(state::State::deserialize(context, base));
    EXPECT_TRUE(loaded);
    if (!loaded) return Hash::zero();
    // The child starts from a copy of the base's header and so keeps its tree of files; the lines
    // below replace the parent, the number and the metadata. From a base with number 1 the child
    // gets number 2.
    auto child = state::State::new_shared((*loaded)->header(), Hash::zero(), false);
    child->set_parent_self(base);
    child->set_revision_number((*loaded)->revision_number() + 1);
    metadata::Metadata m;
    EXPECT_TRUE(m.set_branch(on_branch));
    EXPECT_TRUE(m.set_string("message", "on another branch"));
    // The metadata has to be stored before the child is, because the child's record holds its
    // hash. Setting the branch there is what ties the new revision to that branch rather than to
    // the one the fixture stands on.
    auto meta = block_on(metadata::Metadata::serialize(m, context));
    EXPECT_TRUE(meta);
    child->set_metadata_hash(*meta);
    child->mark_dirty();
    auto written = block_on(child->serialize(context));
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? *written : Hash::zero();
  }

  // Reads the record back through the context in use at that moment, not from a copy kept by the
  // fixture. A failed load is reported and gives zero, the value a fresh repository has as well.
  Hash current_anchor() {
    auto anchor = block_on(instance::load_current_anchor(context));
    EXPECT_TRUE(anchor);
    return anchor ? anchor->first : Hash::zero();
  }
  Hash head() {
    // The head of the fixture's own branch, whatever branch the working copy stands on by then. A
    // load that fails gives zero, which cannot pass a comparison with a committed revision.
    auto loaded = block_on(branch::load_latest(context, branch));
    return loaded ? *loaded : Hash::zero();
  }

  // Two revisions: r1 holds a.txt "one" and keep.txt; r2 changes a.txt and adds dir/b.txt.
  void two_revisions() {
    write_text(dir / "a.txt", "one");
    write_text(dir / "keep.txt", "kept");
    r1 = commit("first");
    // The new text has 11 bytes where the old one had 3, so the size alone tells the two versions
    // apart even when both writes fall on the same file time.
    write_text(dir / "a.txt", "two, longer");
    write_text(dir / "dir" / "b.txt", "bee");
    r2 = commit("second");
    // A commit that failed left a zero hash, and the tests would then compare against nothing. The
    // last check pins the position they all begin from: the working copy stands on the second
    // revision.
    ASSERT_FALSE(r1.is_zero());
    ASSERT_FALSE(r2.is_zero());
    ASSERT_EQ(current_anchor(), r2);
  }

  // Declared first and so destroyed last, after the context and the stores that were set up over
  // its path.
  test_support::TempDir dir;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  Partition partition;
  Context branch;
  SharedContext context;
  Events events;
  Hash r1 = Hash::zero();
  Hash r2 = Hash::zero();
};

TEST_F(SyncTree, RestoresAnOlderRevisionAndComesBackToTheLatest) {
  two_revisions();
  ASSERT_OK(sync_to(r1));
  // The three files cover the three things a restore can do: a changed file goes back, a file both
  // revisions share stays, and a file that the older revision lacks is removed.
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
  EXPECT_EQ(read_text(dir / "keep.txt"), "kept");
  EXPECT_FALSE(stdfs::exists(dir / "dir" / "b.txt"));
  EXPECT_EQ(current_anchor(), r1);
  EXPECT_EQ(head(), r2) << "a local restore leaves the branch head where it was";

  // The target event comes first, the revision event last.
  ASSERT_EQ(events.targets.size(), 1u);
  EXPECT_EQ(events.targets[0].f4.bytes, r2.bytes);
  EXPECT_EQ(events.targets[0].f6.bytes, r1.bytes);
  EXPECT_EQ(events.targets[0].f7, 1u);
  EXPECT_EQ(events.targets[0].f9, 1) << "local";
  EXPECT_EQ(events.targets[0].f10, 0) << "no remote configured";
  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(events.revisions[0].f1.bytes, r1.bytes);
  EXPECT_EQ(events.revisions[0].f2, 1u);
  EXPECT_EQ(events.revisions[0].f0.bytes, branch.bytes);
  // The first place of a kind in the order of arrival, or the end if it never came. For the
  // revision event the end would also lie behind the last file event, so the size check on the
  // revisions above is needed to show that it was sent.
  const auto at = [&](uint32_t kind) { return std::find(events.kinds.begin(), events.kinds.end(), kind); };
  // Searches from the back for the last file event. The base of a reverse iterator lies one past
  // its element, so one is taken off for the same place counted forwards. With kinds 178, 179,
  // 179, 181 the last file event is at index 2, the target event at 0 before it and the revision
  // event at 3 behind it.
  const auto last_file = std::find(events.kinds.rbegin(), events.kinds.rend(), 179u);
  ASSERT_NE(last_file, events.kinds.rend());
  EXPECT_LT(at(178), last_file.base() - 1);
  EXPECT_GT(at(181), last_file.base() - 1);
  EXPECT_FALSE(events.files.empty());

  // Without a specifier the branch's local latest is the target.
  ASSERT_OK(sync_to(SyncOptions{}));
  EXPECT_EQ(read_text(dir / "a.txt"), "two, longer");
  EXPECT_EQ(read_text(dir / "dir" / "b.txt"), "bee");
  EXPECT_EQ(current_anchor(), r2);
  // Still one and not two, since the record was emptied between the two syncs.
  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(events.revisions[0].f1.bytes, r2.bytes);
  EXPECT_EQ(events.revisions[0].f2, 2u);
}

// The head-status record only says whether the history search is needed: one
// that cannot be read sends the sync through that search instead of failing
// a restore.
TEST_F(SyncTree, AnUnreadableHeadStatusRecordCountsAsDivergedAndTheSyncGoesOn) {
  two_revisions();
  // Wraps the fixture's own mutable store and singles out one key, the status record of this
  // branch in this partition. The key is computed in the same way as for the real record, so
  // another name, partition or branch would leave the sync unaffected.
  auto records = std::make_shared<vorn_revision::testing::OneUnreadableRecord>(
      mutable_store, branch::mutable_key("branch-head-status", partition, branch).hash);
  // The same instance bytes as in the fixture. With others this context would look for the current
  // revision of a different working copy and not find the one the commits left.
  std::array<uint8_t, 16> instance{};
  instance.fill(5);
  context = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, records, partition,
                                        instance, RemoteState::no_remote(), nullptr,
                                        RepositoryContext::default_filesystem(dir.path()))
          .with_write_token(RepositoryWriteToken::without_guard()));
  // Switched on after the commits and after the context is made, so that nothing but the syncs
  // below runs into it. It stays on for both of them.
  records->armed = true;
  ASSERT_OK(sync_to(r1));
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
  EXPECT_FALSE(stdfs::exists(dir / "dir" / "b.txt"));
  EXPECT_EQ(current_anchor(), r1);

  ASSERT_OK(sync_to(SyncOptions{}));
  EXPECT_EQ(read_text(dir / "a.txt"), "two, longer");
  EXPECT_EQ(read_text(dir / "dir" / "b.txt"), "bee");
  EXPECT_EQ(current_anchor(), r2);
}

// The library writes at levels 2 to 5 only: what the sync and realize tell
// on the way is at level 2, below the information the program's log keeps.
TEST_F(SyncTree, ItsStepLinesAreAtLevelTwoAndItsSummaryAtInfo) {
  two_revisions();
  // Made after the commits, so their lines are not among the records. The lowest level is let
  // through; otherwise a line sent below the expected level would be missing instead of showing
  // the level it had.
  vorn_base::testing::LogCapture log(vorn_base::log::Level::Trace);
  ASSERT_OK(sync_to(r1));
  const auto records = log.records();
  // The level of the first record that has exactly this target and begins with this text, or
  // nothing if there is none. The loop below asserts on the empty case, so a line that was
  // reworded fails by its text and not by a wrong level.
  const auto level_of = [&](std::string_view target, std::string_view start) -> std::optional<vorn_base::log::Level> {
    for (const auto& r : records)
      if (r.target == target && r.message.starts_with(start)) return r.level;
    return std::nullopt;
  };
  using vorn_base::log::Level;
  const std::string sync_target = "vorn_revision::revision::sync";
  const std::string realize_target = "vorn_revision::fs::realize";
  struct Row {
    std::string target;
    std::string start;
    Level level;
  };
  // The texts follow from a sync from revision 2 to revision 1: the current hash is that of r2,
  // the resolved one that of r1, and the deltas go from 2 to 1.
  const Row rows[] = {
      {sync_target, "Current revision is " + r2.to_string(), Level::Detail},
      {sync_target, "Sync resolved revision target is " + r1.to_string(), Level::Detail},
      {sync_target, "Target revision is 1 -> " + r1.to_string() + " (from local)", Level::Detail},
      {realize_target, "Calculating deltas 2 -> 1", Level::Info},
      {realize_target, "Realize ", Level::Detail},
      {realize_target, "Deleted paths realized", Level::Detail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    const auto level = level_of(row.target, row.start);
    ASSERT_TRUE(level);
    // Compared as numbers so that a failure prints readable values for the two levels.
    EXPECT_EQ(static_cast<int>(*level), static_cast<int>(row.level));
  }
  // The table covers named lines; this pass covers whatever else the two modules said. The prefix
  // test takes in targets nested below them, and the comparison relies on the level numbers rising
  // with importance.
  for (const auto& r : records) {
    if (r.target.starts_with("vorn_revision::revision::sync") || r.target.starts_with("vorn_revision::fs::realize")) {
      EXPECT_GE(static_cast<int>(r.level), static_cast<int>(Level::Detail)) << r.target << ": " << r.message;
    }
  }
}

TEST_F(SyncTree, TargetEqualToCurrentSendsOnlyTheTargetEvent) {
  two_revisions();
  // The edit is the witness here: if the sync touched the tree although it already stands on the
  // target, this text would be replaced.
  write_text(dir / "a.txt", "a local edit");
  ASSERT_OK(sync_to(r2));
  EXPECT_EQ(events.targets.size(), 1u);
  EXPECT_TRUE(events.revisions.empty());
  EXPECT_TRUE(events.files.empty());
  EXPECT_EQ(read_text(dir / "a.txt"), "a local edit") << "nothing was realized";

  // With reset the same target realizes, and the local edit is gone.
  SyncOptions reset;
  reset.revision = r2.to_string();
  reset.reset = true;
  ASSERT_OK(sync_to(std::move(reset)));
  EXPECT_EQ(read_text(dir / "a.txt"), "two, longer");
  EXPECT_EQ(events.revisions.size(), 1u);
}

// The repository's sync setting asks for the target's whole tree before
// realize; without it nothing is prefetched.
TEST_F(SyncTree, TheTreeIsPrefetchedOnlyWhenTheRepositoryAsks) {
  two_revisions();
  // Keeps the part of each line before " in ", because what follows can change from run to run
  // while the counts do not. A line without that word is kept whole, since substr takes everything
  // when the search finds nothing.
  const auto prefetched = [](const vorn_base::testing::LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
      if (record.message.starts_with("Prefetched"))
        lines.push_back(record.message.substr(0, record.message.find(" in ")));
    }
    return lines;
  };
  {
    // Each block has a capture of its own, so its lines are those of one sync.
    vorn_base::testing::LogCapture logs;
    ASSERT_OK(sync_to(r1));
    EXPECT_TRUE(prefetched(logs).empty());
  }
  // The context is shared as const and cannot be changed in place. A derived one gets the setting
  // and replaces the fixture's pointer; the stores and the records in them stay the same, and so
  // does the current revision r1.
  RepositoryContext asking = context->inherited();
  asking.prefetch_tree = true;
  context = std::make_shared<const RepositoryContext>(std::move(asking));
  {
    vorn_base::testing::LogCapture logs;
    // Back from the first revision to the second, so there is something to change and the prefetch
    // has a reason to run.
    ASSERT_OK(sync_to(r2));
    EXPECT_EQ(prefetched(logs),
              (std::vector<std::string>{"Prefetched 1 of 1 tree blocks", "Prefetched 1 of 1 name tables"}));
    EXPECT_EQ(read_text(dir / "dir" / "b.txt"), "bee");
    EXPECT_EQ(current_anchor(), r2);
  }
  {
    // Nothing to change: the sync ends before the prefetch.
    vorn_base::testing::LogCapture logs;
    ASSERT_OK(sync_to(r2));
    EXPECT_TRUE(prefetched(logs).empty());
  }
}

TEST_F(SyncTree, LocalEditsSurviveAPlainSync) {
  two_revisions();
  // Both revisions hold the same keep.txt, so going from one to the other asks for no change to it
  // and the edit has no cause to be overwritten. The file a.txt does differ between them and is
  // restored in the same run.
  write_text(dir / "keep.txt", "edited here");
  ASSERT_OK(sync_to(r1));
  EXPECT_EQ(read_text(dir / "keep.txt"), "edited here");
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
}

// A sync from a revision whose own record the store lost starts from
// nothing: each working file is taken as differing, so a forced sync writes
// the target's files whole, and the working copy then stands on the target.
TEST_F(SyncTree, FromARevisionWhoseOwnRecordIsLostItStartsFromNothing) {
  two_revisions();
  auto counts = std::make_shared<vorn_storage::store_types::ObliterationCounts>();
  ASSERT_OK(
      block_on(immutable->obliterate(immutable, partition, vorn_base::types::Address{r2, Context::zero()}, counts)));
  // Makes sure the record cannot be loaded any more. If it still could, the sync below would
  // succeed in the ordinary way and show nothing about starting from a lost revision.
  ASSERT_FALSE(block_on(state::State::deserialize(context, r2))) << "the current revision's record is gone";
  interface::VornGlobalArgs forced;
  forced.force = true;
  ASSERT_OK(sync_to(r1, forced));
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
  EXPECT_EQ(read_text(dir / "keep.txt"), "kept");
  EXPECT_EQ(current_anchor(), r1);
}

TEST_F(SyncTree, RefusalsCarryTheirCodesAndTexts) {
  two_revisions();
  // A path that is never created. The first two cases combine it with options that are refused on
  // their own; getting the text about the options shows that they are checked before the file is
  // opened. The third case shows the error that opening it gives.
  const stdfs::path missing_view = dir / "no-such-view";
  struct Case {
    std::string name;
    SyncOptions options;
    // Zero means that code and text are left open and just the refusal and its lack of effects are
    // checked, as for the specifier that does not resolve.
    int32_t code;
    std::string text;
  };
  std::vector<Case> cases;
  {
    SyncOptions o;
    o.view = missing_view;
    o.reset = true;
    cases.push_back({"view with reset, refused before the file is read", o, 3,
                     "invalid arguments: Unable to change the view of a sync that resets the working tree"});
  }
  {
    SyncOptions o;
    o.view = missing_view;
    o.root_files = {"a.txt"};
    cases.push_back({"view with a dependency set, refused before the file is read", o, 3,
                     "invalid arguments: Unable to change the view of a sync restricted to a dependency set"});
  }
  {
    SyncOptions o;
    o.view = missing_view;
    cases.push_back({"view file unreadable", o, -1, "Failed to read view filter " + missing_view.string()});
  }
  {
    SyncOptions o;
    o.revision = "main@99";
    cases.push_back({"specifier that does not resolve", o, 0, ""});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = sync_to(c.options);
    ASSERT_FALSE(done);
    if (c.code != 0) {
      EXPECT_EQ(vorn_base::error::result_code(done.error()), c.code);
      EXPECT_EQ(done.error().to_string(), c.text);
    }
    // All four refusals happen before the first event, so a listener never hears of a target that
    // is not going to be reached.
    EXPECT_TRUE(events.targets.empty()) << "nothing was reported or written";
    EXPECT_EQ(current_anchor(), r2);
  }
}

TEST_F(SyncTree, StagedWorkBlocksTheSyncUnlessForcedAndIsThenRebased) {
  two_revisions();
  write_text(dir / "new.txt", "staged work");
  stage();
  // Two layers of result: whether the record could be loaded, and whether there is a staged
  // revision in it. Both are needed here, as without staged work there would be nothing to block
  // the sync.
  auto staged_before = block_on(instance::load_staged_revision(context));
  ASSERT_TRUE(staged_before && *staged_before);

  auto refused = sync_to(r1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vorn_base::error::result_code(refused.error()), 3);
  EXPECT_EQ(refused.error().to_string(), "invalid arguments: Unable to sync when there is a staged state");
  // The refusal must leave the position alone, because the forced sync below starts from it.
  EXPECT_EQ(current_anchor(), r2);

  interface::VornGlobalArgs forced;
  forced.force = true;
  ASSERT_OK(sync_to(r1, forced));
  EXPECT_EQ(current_anchor(), r1);
  auto staged_after = block_on(instance::load_staged_revision(context));
  ASSERT_TRUE(staged_after);
  EXPECT_NE(*staged_after, *staged_before) << "the old staged state no longer stands on the current revision";
  // The new staged state may be absent. If there is one, it must be a child of the revision just
  // synced to; one that still stood on r2 would bring that revision back in as the parent of the
  // next commit.
  if (*staged_after) {
    auto state = block_on(state::State::deserialize(context, **staged_after));
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ((*state)->parent_self(), r1);
  }
  EXPECT_EQ(read_text(dir / "new.txt"), "staged work");
}

// The remote's line of the branch runs three revisions past this store's,
// and its revision service serves the history two revisions a page: the
// sync's branch point search walks the remote line page by page through the
// client, continuing where each page says, until it meets the local line;
// the pages' state records are kept here, so the sync reaches the remote
// head and a second search over the same lines asks the remote nothing.
TEST_F(SyncTree, ARemoteLineAheadIsPagedBackToWhereItMeetsThisOneAndItsPagesAreKept) {
  two_revisions();
  auto loaded = block_on(state::State::deserialize(context, r2));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // Records on r2's tree that only the remote holds, newest first at the end.
  state::StateData record = (*loaded)->header();
  std::vector<vorn_revision::protocol::RevisionItem> history;
  Hash parent = r2;
  // Builds revisions 3, 4 and 5, each on the one before. A record's name is the hash of its bytes,
  // so the parent has to be set before the bytes are taken, and the hash then serves as the parent
  // of the next. Inserting at the front leaves the list as 5, 4, 3.
  for (int64_t number = 3; number <= 5; ++number) {
    record.parent_self = parent;
    record.revision_number = static_cast<uint64_t>(number);
    const auto bytes = record.to_bytes();
    parent = vorn_storage::hash::hash_slice(bytes);
    history.insert(history.begin(), vorn_revision::protocol::RevisionItem{std::string(bytes.begin(), bytes.end()),
                                                                          number, parent, record.metadata_hash});
  }
  const Hash remote_head = history.front().signature;
  // The two revisions both sides know follow with empty contents, which makes the list 5, 4, 3, 2,
  // 1. Revision 2 is where the remote line meets the local one.
  history.push_back(vorn_revision::protocol::RevisionItem{"", 2, r2, Hash::zero()});
  history.push_back(vorn_revision::protocol::RevisionItem{"", 1, r1, Hash::zero()});
  auto fake = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
  // Served two at a time, the list splits into 5 and 4, then 3 and 2. The second page already
  // contains the meeting point, so the page with revision 1 need not be asked for.
  fake->hold_history(history, 2);
  fake->hold_branch("main", vorn_revision::protocol::BranchQueryResponse{branch, remote_head, Hash::zero(), false});
  // Adds the connection to the fixture's context and leaves the stores as they are, so what the
  // sync fetches ends up where the checks below look for it.
  context = std::make_shared<const RepositoryContext>(
      context->with_filter_and_remote(context->filter, block_on(fake->connect({}))));
  // Before the sync the store has revisions 1 and 2 and lacks 3, 4 and 5. Without this the later
  // check that the pages were kept would prove nothing.
  for (const auto& item : history)
    ASSERT_EQ(block_on(immutable::is_stored_local(context, vorn_base::types::Address{item.signature, Context::zero()})),
              item.number <= 2);

  SyncOptions options;
  ASSERT_OK(sync_to(std::move(options)));
  EXPECT_EQ(current_anchor(), remote_head);
  EXPECT_EQ(read_text(dir / "a.txt"), "two, longer");
  ASSERT_EQ(events.targets.size(), 1u);
  EXPECT_EQ(events.targets[0].f0.to_string(), quorrel_fakes::FakeRevisionRemote::kRemoteText)
      << "the target event names the remote the connection reaches";
  // The entries at 0 and 2 are revisions 5 and 3, the first of each page. Starting the second page
  // at any other place would leave a gap or ask for a revision twice.
  EXPECT_EQ(fake->revision_list_starts(), (std::vector<Hash>{history[0].signature, history[2].signature}))
      << "one page from the remote head, the next from its continuation";
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(
        block_on(immutable::is_stored_local(context, vorn_base::types::Address{history[i].signature, Context::zero()})))
        << "page state " << i << " is kept";

  // The same search as the sync made, now with its pages in the store. It has to find the same
  // sides, and the number of page requests has to stay at two.
  auto again = block_on(branch_point_sides(context, remote_head, r2));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->remote_only);
  EXPECT_FALSE(again->local_only);
  EXPECT_EQ(fake->revision_list_starts().size(), 2u) << "the second search stayed in this store";
}

TEST_F(SyncTree, FreshRepositoryWithoutRemoteHasNothingToSyncTo) {
  // No commit and no remote leave both heads missing, which is the last row of the first choice
  // table seen through the whole command.
  auto done = sync_to(SyncOptions{});
  ASSERT_FALSE(done);
  EXPECT_EQ(vorn_base::error::result_code(done.error()), 111);
  EXPECT_EQ(done.error().to_string(), "No remote configured");
}

TEST_F(SyncTree, ViewFileIsStoredByteForByteAfterTheAnchors) {
  two_revisions();
  const std::string rules = "/dir/\n# only the directory\n";
  // The new view lies beside the working tree and not in it, so it is neither staged nor touched
  // by the sync. Its name is taken from the tree's own folder to keep it apart from other tests,
  // and the test removes it itself at the end.
  write_text(dir.path().parent_path() / (dir.path().filename().string() + "-view"), rules);
  const stdfs::path view_source = dir.path().parent_path() / (dir.path().filename().string() + "-view");
  // An older view in place shows that the sync replaces the contents rather than adding to them.
  write_text(dir / ".vorn" / "view", "old view\n");

  SyncOptions options;
  options.revision = r1.to_string();
  options.view = view_source;
  ASSERT_OK(sync_to(options));
  EXPECT_EQ(read_text(dir / ".vorn" / "view"), rules);
  // The name under which a new file is prepared must be gone once the file has taken its final
  // name.
  EXPECT_FALSE(stdfs::exists(dir / ".vorn" / "view.~vorntemp"));
  EXPECT_EQ(current_anchor(), r1);
  stdfs::remove(view_source);
}

TEST_F(SyncTree, DryRunRealizesNothingAndWritesNoRecordButReports) {
  two_revisions();
  interface::VornGlobalArgs dry;
  dry.dry_run = true;
  ASSERT_OK(sync_to(r1, dry));
  EXPECT_EQ(current_anchor(), r2);
  EXPECT_EQ(read_text(dir / "a.txt"), "two, longer");
  // The events are what a dry run is for: the target and the revision are reported as in a real
  // sync, while the anchor and the files keep their old state.
  EXPECT_EQ(events.targets.size(), 1u);
  EXPECT_EQ(events.revisions.size(), 1u);
}

// A sync stopped by a failing file write leaves the tree ahead of the
// anchors and the old view; the same sync repeated reaches the target.
TEST_F(SyncTree, InterruptedSyncRepeatedReachesTheTarget) {
  two_revisions();
  const stdfs::path view_source = dir.path().parent_path() / (dir.path().filename().string() + "-view2");
  write_text(view_source, "/dir/\n");
  write_text(dir / ".vorn" / "view", "old view\n");
  SyncOptions options;
  options.revision = r1.to_string();
  options.view = view_source;
  {
    vorn_io::testing::FaultHooks hooks;
    // New contents reach a file by a rename from a temporary name, so refusing the rename to a.txt
    // stops the sync at that file. Other renames go through to the system, so it is this write and
    // no other that fails.
    hooks.rename = [](const char* from, const char* to) {
      if (std::string_view(to).ends_with("a.txt")) {
        errno = ENOSPC;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    // The options are passed as a copy, so the repeated sync below runs with exactly the same
    // ones. By then the block has ended and the hook with it.
    auto failed = sync_to(options);
    ASSERT_FALSE(failed);
  }
  // Anchor, view and revision event all come after the files. A failure among the files must leave
  // all three as they were, which is what lets the same command be given again.
  EXPECT_EQ(current_anchor(), r2) << "no anchor moved";
  EXPECT_EQ(read_text(dir / ".vorn" / "view"), "old view\n");
  EXPECT_TRUE(events.revisions.empty());

  ASSERT_OK(sync_to(options));
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
  EXPECT_EQ(current_anchor(), r1);
  EXPECT_EQ(read_text(dir / ".vorn" / "view"), "/dir/\n");
  stdfs::remove(view_source);
}

// A scene of several megabytes in two revisions that differ at its head and
// by a few bytes inserted in its middle; every time is set explicitly.
class SyncLargeFile : public SyncTree {
 public:
  // A fixed time far in the past. The two commits use it and the second after it, so the scene's
  // visible time differs between the revisions and can be set back to a known value.
  static constexpr time_t kPast = 1'600'000'000;

  // The fixed seed gives the same 6,000,000 bytes in every run. The second version has its first
  // 11 bytes replaced and 8 inserted at 3,000,000, so it is 6,000,008 long and everything behind
  // the insertion is shifted by 8. Nearly all content is shared, but half of it at other offsets,
  // so comparing the files place by place would miss it.
  SyncLargeFile() {
    std::mt19937_64 random(31);
    v1.resize(6'000'000);
    for (char& c : v1) c = static_cast<char>(random());
    v2 = v1;
    v2.replace(0, 11, "version two");
    v2.insert(3'000'000, "inserted");
    write_text(scene, v1);
    set_time(scene, kPast);
    // Comes after the time is set, because setting a file's times moves its change time to the
    // present. Waiting first would leave the commit with a change time that is too fresh again.
    wait_past_change_time(scene);
    {
      // The hooks live for this one commit. The store must see the folder as a file system it
      // trusts at the moment it hashes the scene, or it would keep no record for later syncs to
      // rely on.
      vorn_io::testing::FaultHooks local;
      as_local(local);
      r1 = commit("first");
    }
    write_text(scene, v2);
    set_time(scene, kPast + 1);
    wait_past_change_time(scene);
    {
      vorn_io::testing::FaultHooks local;
      as_local(local);
      r2 = commit("second");
    }
  }

  // The test's folder answered as ext4, whatever it is: the store trusts a
  // file's change time only where the kernel keeps it, and the times stay
  // the real ones, or are answered in whole seconds while `whole_seconds`
  // is set, as an ext4 made with 128-byte inodes keeps them.
  static void as_local(vorn_io::testing::FaultHooks& hooks) {
    // The type is overwritten just when the real call succeeded, so a failing call keeps its
    // error. The rest of the answer is that of the real file system.
    hooks.fstatfs = [](int fd, struct ::statfs* st) {
      const int rc = vorn_io::testing::FaultHooks::real().fstatfs(fd, st);
      if (rc == 0) st->f_type = 0xEF53;
      return rc;
    };
    if (whole_seconds) vorn_io::testing::answer_whole_seconds(hooks);
  }
  // Shared by all fixtures, because the function that reads it is static and runs inside the
  // fixture's constructor, before a test could set a member of the object.
  static inline bool whole_seconds = false;
  // Sets `whole_seconds` while alive.
  struct WholeSeconds {
    explicit WholeSeconds(bool on) { whole_seconds = on; }
    ~WholeSeconds() { whole_seconds = false; }
    // A copy would switch the setting off when it goes, while the first object still needs it on.
    WholeSeconds(const WholeSeconds&) = delete;
    WholeSeconds& operator=(const WholeSeconds&) = delete;
  };

  static void set_time(const stdfs::path& p, time_t seconds) {
    // Sets access and modification time to the same whole second. The change time cannot be set
    // this way; the kernel moves it to the present.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // Until the clock the kernel stamps files with has moved past the file's
  // change time: the store keeps what it hashes next as the file's own
  // content only then, so that every case meets that record whatever tick
  // its commit falls in.
  static void wait_past_change_time(const stdfs::path& p) {
    // The hooks are needed here too: the wait has to compare the same kind of times the store will
    // see, whole seconds when that is set.
    vorn_io::testing::FaultHooks local;
    as_local(local);
    ASSERT_TRUE(test_support::clock_passed_change_time(p)) << "the clock did not pass the change time of " << p;
  }

  // Bytes read from the old file and copied from it by the kernel, counted
  // while alive; every other call goes to the system.
  struct OldFileReads {
    // Atomic because the hooks may count from several threads at once. Both counters are declared
    // before the hooks and so outlive them, and no call can count into a destroyed member.
    std::atomic<uint64_t> read{0};
    std::atomic<uint64_t> copied{0};
    vorn_io::testing::FaultHooks hooks;
    OldFileReads() {
      as_local(hooks);
      // Replaces the call for the whole process, so the descriptor is looked up to leave out other
      // files. Counting what was returned and not what was asked for keeps short reads and errors
      // from inflating the number.
      hooks.pread = [this](int fd, void* buffer, size_t length, off_t offset) {
        const ssize_t n = vorn_io::testing::FaultHooks::real().pread(fd, buffer, length, offset);
        if (n > 0 && is_old_file(fd)) read += static_cast<uint64_t>(n);
        return n;
      };
      // Copies within the kernel pass no bytes through a read, so they need a counter of their
      // own. The source descriptor decides whether the old file was used.
      hooks.copy_file_range = [this](int from, off_t* from_at, int to, off_t* to_at, size_t length,
                                     unsigned int flags) {
        const ssize_t n = vorn_io::testing::FaultHooks::real().copy_file_range(from, from_at, to, to_at, length, flags);
        if (n > 0 && is_old_file(from)) copied += static_cast<uint64_t>(n);
        return n;
      };
    }
  };

  // Flips a byte neither revision changes; the size stays, the time is another.
  void edit_on_disk() {
    // Opened for reading and writing, which keeps the rest of the file; for writing alone it would
    // be emptied. Flipping a bit of the first version's byte makes sure that it is a different
    // one, and the time set afterwards belongs to neither commit.
    std::fstream f(scene, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(5'000'000);
    f.put(static_cast<char>(v1[5'000'000] ^ 1));
    f.close();
    set_time(scene, kPast + 7);
  }

  // Asks the kernel under which name the descriptor's file is known now. The new file carries the
  // temporary ending until it is renamed. If the link cannot be read the answer is no, and the
  // hook treats the file as one of the others.
  static bool is_new_file(int fd) {
    std::error_code ec;
    const auto named = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && named.native().ends_with(".~vorntemp");
  }
  // The temporary file's name goes on after "scene.blend" and so does not match. The link follows
  // renames, so this is true for the old scene only while it still holds the name.
  static bool is_old_file(int fd) {
    std::error_code ec;
    const auto named = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && named.native().ends_with("/scene.blend");
  }

  // Built from the base's folder, which exists by then because the base is constructed before this
  // member.
  const stdfs::path scene = dir / "scene.blend";
  std::string v1;
  std::string v2;
};

// What the two revisions share is read from the file on disk, not loaded
// from the store again.
TEST_F(SyncLargeFile, BackAndForthWhatBothHoldIsReadFromTheFileOnDisk) {
  // The fixture leaves the second revision on disk, so the three steps go back, forward and back
  // again. The last two start from a file that a sync wrote, not from one the test wrote.
  const std::pair<Hash, const std::string*> steps[] = {{r1, &v1}, {r2, &v2}, {r1, &v1}};
  for (const auto& [target, content] : steps) {
    uint64_t from_old = 0;
    {
      OldFileReads reads;
      ASSERT_OK(sync_to(target));
      // Reading and copying in the kernel both count as taking content from the old file; which of
      // them is used does not matter here.
      from_old = reads.read + reads.copied;
    }
    // A plain truth check, since an equality check would print several megabytes on failure.
    EXPECT_TRUE(read_text(scene) == *content);
    EXPECT_EQ(current_anchor(), target);
    // For the first version the bound is 4,500,000 of 6,000,000 bytes. It leaves room for the
    // pieces around the changed head and the insertion, which have to come from the store.
    EXPECT_GT(from_old, content->size() * 3 / 4);
  }
}

// A fresh scene in its two revisions per row of a table.
struct FreshLargeFile : SyncLargeFile {
  // The base test class leaves this function abstract. With an empty one the fixture can be
  // created as an ordinary object, anew for each row, inside a test that has no fixture.
  void TestBody() override {}
};

// A file rewritten in place can show its old size and time again (here they
// are set back explicitly); what the old file holds then counts only where
// it hashes to the revision's leaves, so the restore is the revision's bytes.
TEST(SyncRewrittenFile, AFileRewrittenInPlaceWithItsSizeAndTimeIsRestoredWithTheRevisionsBytes) {
  struct Case {
    const char* name;
    bool while_opened;  // rewritten after its check, as the new file is opened
  };
  const Case cases[] = {
      {"rewritten before the sync", false},
      {"rewritten while the sync writes it", true},
  };
  for (const bool whole_seconds : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole_seconds ? ", on whole-second times" : ""));
      // Has to come before the fixture, whose constructor makes the commits and so records the
      // scene's times in the chosen precision.
      const SyncLargeFile::WholeSeconds seconds(whole_seconds);
      FreshLargeFile t;
      ASSERT_TRUE(read_text(t.scene) == t.v2);
      // Bytes both revisions hold, in place: the size stays, the time recorded
      // at the commit is set back.
      auto rewrite = [&] {
        std::fstream f(t.scene, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(5'000'000);
        f.write("rewritten in place", 18);
        f.close();
        SyncLargeFile::set_time(t.scene, SyncLargeFile::kPast + 1);
      };
      if (!c.while_opened) rewrite();
      std::atomic<uint64_t> read_from_old{0};
      {
        vorn_io::testing::FaultHooks hooks;
        if (whole_seconds) SyncLargeFile::as_local(hooks);
        // Opening the temporary file is the moment after the old scene was checked and before its
        // contents are taken. A rewrite here gets past any check made once at the start.
        hooks.open = [&](const char* path, int flags, mode_t mode) {
          if (c.while_opened && std::string_view(path).ends_with(".~vorntemp")) rewrite();
          return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
        };
        hooks.pread = [&](int fd, void* buffer, size_t length, off_t offset) {
          const ssize_t n = vorn_io::testing::FaultHooks::real().pread(fd, buffer, length, offset);
          if (n > 0 && SyncLargeFile::is_old_file(fd)) read_from_old += static_cast<uint64_t>(n);
          return n;
        };
        ASSERT_OK(t.sync_to(t.r1));
      }
      // Without this the test could pass because the sync loaded everything from the store and
      // never looked at the rewritten file.
      EXPECT_GT(read_from_old.load(), 0u) << "the sync took leaves from the file on disk";
      EXPECT_TRUE(read_text(t.scene) == t.v1) << "the restored file holds the rewritten bytes";
      EXPECT_EQ(t.current_anchor(), t.r1);
    }
}

// The debug lines of the store's reads, kept while alive.
class ReadLog {
 public:
  // Remembers the filter in force so that the destructor can put it back. The sink has its own
  // share of the list, so a line that arrives while the log is being taken down still has a place
  // to go.
  ReadLog() : previous_(vorn_base::log::filter()) {
    vorn_base::log::set_filter(vorn_base::log::Level::Debug);
    vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
        [lines = lines_](vorn_base::log::Level level, std::string_view target, std::string_view message) {
          // The filter lets through lines of other modules and levels as well. Just the store's
          // read lines are kept, so the tests can look for a whole line among few.
          if (level != vorn_base::log::Level::Debug || target != "vorn_storage::read") return;
          std::lock_guard held(lines->first);
          lines->second.emplace_back(message);
        }));
  }
  ~ReadLog() {
    // The sink is taken away before the filter is restored, so no line is kept under the old
    // setting.
    vorn_base::log::set_sink(nullptr);
    vorn_base::log::set_filter(previous_);
  }
  ReadLog(const ReadLog&) = delete;
  ReadLog& operator=(const ReadLog&) = delete;
  // Gives a copy made under the lock; a reference would let the caller read while the sink is
  // still adding.
  std::vector<std::string> lines() const {
    std::lock_guard held(lines_->first);
    return lines_->second;
  }

 private:
  vorn_base::log::Level previous_;
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> lines_ =
      std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
};

// The store keeps what it last hashed from or wrote into the scene with the
// file's device, inode, size and times. Left as the store left it, the file
// lends its leaves unread, copied by the kernel; changed since in any way,
// even with its size and both visible times put back, or swapped for another
// file that shows them, or on a file system whose change time the kernel
// does not keep, each leaf it lends is hashed first. Every row ends with the
// revision's bytes: what the file was changed at is a stretch that both
// revisions hold, so a leaf taken unread from there would show.
TEST(SyncWitnessedFile, OnlyTheFileTheStoreLastLeftLendsItsLeavesUnread) {
  enum class Change { none, rewritten, swapped, while_copied, no_change_time };
  struct Case {
    const char* name;
    Change change;
    // Compared together with the path as one complete line, so a message that merely resembles it
    // does not count.
    const char* line;  // the read's debug line, after the scene's path
  };
  const Case cases[] = {
      {"left as the store hashed it", Change::none,
       " is as the store last left it; the leaves it holds are copied unread"},
      {"rewritten in place, its size and both times put back", Change::rewritten,
       " may have changed since the store last left it; each leaf it holds is hashed as it is copied"},
      {"swapped by rename for a file of its size and times", Change::swapped,
       " may have changed since the store last left it; each leaf it holds is hashed as it is copied"},
      {"rewritten while its leaves are copied unread", Change::while_copied,
       " changed while its leaves were copied unread; writing it again with each leaf hashed"},
      {"on a file system that keeps no change time", Change::no_change_time,
       " may have changed since the store last left it; each leaf it holds is hashed as it is copied"},
  };
  for (const bool whole_seconds : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole_seconds ? ", on whole-second times" : ""));
      const SyncLargeFile::WholeSeconds seconds(whole_seconds);
      FreshLargeFile t;
      ASSERT_TRUE(read_text(t.scene) == t.v2);
      // Taken while the scene is as the commit left it. These are the times the changes below put
      // back, down to the nanosecond.
      struct ::stat before {};
      ASSERT_EQ(::stat(t.scene.c_str(), &before), 0);
      // Flips one bit in each of 4,096 bytes from 5,000,000 on. Every one of them becomes a
      // different byte and the length stays, so any of them taken over into the result would make
      // it differ from the first revision.
      const auto changed_bytes = [&] {
        std::string bytes = t.v2;
        for (size_t i = 5'000'000; i < 5'004'096; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x20);
        return bytes;
      };
      const auto put_times_back = [&](const stdfs::path& p) {
        // Restores what a program can restore. The change time moves to the present with this very
        // call, and that is the trace by which the store can notice a rewrite.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
      };
      // Writes over the same file without emptying it, so device, inode and size remain.
      const auto rewrite = [&] {
        const std::string bytes = changed_bytes();
        std::fstream f(t.scene, std::ios::binary | std::ios::in | std::ios::out);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        f.close();
        put_times_back(t.scene);
      };
      if (c.change == Change::rewritten) rewrite();
      if (c.change == Change::swapped) {
        // A file of its own that takes over the scene's name. Size and visible times agree with
        // the old one, but the inode is another.
        const stdfs::path other = t.scene.string() + ".other";
        write_text(other, changed_bytes());
        put_times_back(other);
        stdfs::rename(other, t.scene);
      }
      // Confirms that the disguise holds: if size or modification time differed, the store could
      // notice the change by these and the row would not test what it is named for.
      if (c.change == Change::rewritten || c.change == Change::swapped) {
        struct ::stat after {};
        ASSERT_EQ(::stat(t.scene.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      }
      ReadLog log;
      uint64_t read = 0;
      uint64_t copied = 0;
      {
        SyncLargeFile::OldFileReads reads;
        std::atomic<bool> rewritten{false};
        if (c.change == Change::while_copied) {
          // Takes the place of the counting hook set by the object, so it has to count the copied
          // bytes itself. The exchange lets the rewrite happen once, before the first copy from
          // the old file: the store has by then decided to copy unread, and just a check
          // afterwards can find the change.
          reads.hooks.copy_file_range = [&](int from, off_t* from_at, int to, off_t* to_at, size_t length,
                                            unsigned int flags) {
            if (SyncLargeFile::is_old_file(from) && !rewritten.exchange(true)) rewrite();
            const ssize_t n =
                vorn_io::testing::FaultHooks::real().copy_file_range(from, from_at, to, to_at, length, flags);
            if (n > 0 && SyncLargeFile::is_old_file(from)) reads.copied += static_cast<uint64_t>(n);
            return n;
          };
        }
        if (c.change == Change::no_change_time) {
          // Replaces the answer that named the folder as ext4, so it must be set after the object
          // is made.
          reads.hooks.fstatfs = [](int fd, struct ::statfs* st) {
            const int rc = vorn_io::testing::FaultHooks::real().fstatfs(fd, st);
            if (rc == 0) st->f_type = 0x4d44;  // FAT
            return rc;
          };
        }
        // Whoever follows the new file as it is written hears of it again
        // from nothing when it is written again.
        auto watched = std::make_shared<vorn_storage::testing::WatchedWrite>(
            t.scene, std::vector<uint8_t>(t.v1.begin(), t.v1.end()));
        std::optional<vorn_storage::write_watch::Watch> watch;
        watch.emplace(t.scene, watched);
        ASSERT_OK(t.sync_to(t.r1));
        // The watch is ended before its findings are read, so that nothing is added to them during
        // the checks.
        watch.reset();
        read = reads.read;
        copied = reads.copied;
        if (c.change == Change::while_copied) {
          EXPECT_TRUE(rewritten) << "the old file was copied from";
        }
        // When the scene changes during the copy the file is written a second time, so the watcher
        // hears two beginnings. It still hears of one end, and that one successful; the abandoned
        // pass is not reported as an end.
        EXPECT_EQ(watched->starts, c.change == Change::while_copied ? 2 : 1);
        EXPECT_EQ(watched->ends, std::vector<bool>{true});
        EXPECT_TRUE(watched->last_pass_in_place) << "each prefix told was in the file";
        ASSERT_FALSE(watched->pass_prefixes.empty());
        // The last pass must reach the full 6,000,000 bytes of the first revision, also when an
        // earlier pass was given up partway.
        EXPECT_EQ(watched->pass_prefixes.back(), t.v1.size());
        EXPECT_TRUE(watched->named_when_ended);
      }
      EXPECT_TRUE(read_text(t.scene) == t.v1) << "the restored file holds the revision's bytes";
      EXPECT_EQ(t.current_anchor(), t.r1);
      const auto lines = log.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), t.scene.string() + c.line), lines.end())
          << ::testing::PrintToString(lines);
      // An untouched scene is trusted: no byte is read from it, and more than three quarters of
      // the revision is copied by the kernel. In the other rows the same share has to pass through
      // reads, since a leaf can be hashed only after it is read.
      if (c.change == Change::none) {
        EXPECT_EQ(read, 0u) << "no leaf was read to be hashed";
        EXPECT_GT(copied, t.v1.size() * 3 / 4);
      } else {
        // The shared leaves were read, to be hashed, from whichever file lent them.
        EXPECT_GT(read, t.v1.size() * 3 / 4);
      }
    }
}

// An edit the sync cannot have seen leaves nothing of the file to keep: the
// new revision is written whole, never patched over the edited bytes.
TEST_F(SyncLargeFile, AFileEditedOnDiskIsWrittenWhole) {
  struct Case {
    const char* name;
    bool reset;         // edited before a sync that resets the tree
    bool while_opened;  // edited after its check, as the new file is opened
  };
  const Case cases[] = {
      {"edited, then a resetting sync", true, false},
      {"edited while the sync writes it", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows use the same fixture, and the first one ends on the second revision. Going back at
    // the start gives each row the first version on disk.
    ASSERT_OK(sync_to(r1));
    ASSERT_TRUE(read_text(scene) == v1);
    // This edit is there before the sync begins, so the sync could notice it; the resetting option
    // lets it be overwritten. The other row edits after the check, where no option is involved.
    if (c.reset) edit_on_disk();
    SyncOptions options;
    options.revision = r2.to_string();
    options.reset = c.reset;
    {
      vorn_io::testing::FaultHooks hooks;
      hooks.open = [&](const char* path, int flags, mode_t mode) {
        if (c.while_opened && std::string_view(path).ends_with(".~vorntemp")) edit_on_disk();
        return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
      };
      ASSERT_OK(sync_to(std::move(options)));
    }
    EXPECT_TRUE(read_text(scene) == v2);
    EXPECT_EQ(current_anchor(), r2);
  }
}

TEST_F(SyncLargeFile, AWriteFailingMidSyncLeavesTheOldFileWhole) {
  ASSERT_OK(sync_to(r1));
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.pwritev = [](int fd, const iovec* iov, int count, off_t offset) -> ssize_t {
      // Writes to files other than the one being prepared go to the system, so the store's own
      // work is not disturbed. The old scene is never the file that fails.
      if (!is_new_file(fd)) return vorn_io::testing::FaultHooks::real().pwritev(fd, iov, count, offset);
      errno = EIO;
      return -1;
    };
    EXPECT_FALSE(sync_to(r2));
  }
  EXPECT_TRUE(read_text(scene) == v1);
  // The half-written file has to be removed; the scene itself was not opened for writing and so
  // still holds the first version, from which the next sync can go on.
  EXPECT_FALSE(stdfs::exists(dir / "scene.blend.~vorntemp"));
  EXPECT_EQ(current_anchor(), r1);
  ASSERT_OK(sync_to(r2));
  EXPECT_TRUE(read_text(scene) == v2);
}

TEST_F(SyncTree, BranchSwitchWritesTheBranchAnchorAndWarnsAboutOtherInstances) {
  // Set before anything else runs, so whatever looks up this variable during the test finds a
  // folder inside the temporary tree and not the value of the surrounding environment.
  test_support::EnvOverride global{"VORN_GLOBAL_PATH", (dir / ".global").string()};
  two_revisions();
  auto created =
      block_on(branch::create(context, "other", branch::fallback_id("other"), {}, "", "me", 1, false, false));
  ASSERT_TRUE(created) << created.error().to_string();
  const Context other = *created;
  // Its head: the first revision's files, committed on "other".
  const Hash on_other = revision_on(other, r1);
  ASSERT_OK(block_on(branch::store_latest(context, other, Hash::zero(), on_other, false)));

  // Another working copy of the repository already follows "other".
  test_support::TempDir peer_tree;
  // The second working copy has the same stores and partition but its own instance. Its identifier
  // is written to its tree as 16 raw bytes and used again for its context, so folder, registration
  // and anchor all speak of one instance.
  instance::InstanceId peer;
  peer.bytes.fill(0x42);
  stdfs::create_directories(peer_tree / ".vorn");
  std::ofstream(peer_tree / ".vorn" / "instance", std::ios::binary)
      .write(reinterpret_cast<const char*>(peer.bytes.data()), 16);
  auto peer_context = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(std::nullopt, immutable, mutable_store, partition, peer.bytes,
                                        RemoteState::no_remote(), nullptr, nullptr)
          .with_write_token(RepositoryWriteToken::without_guard()));
  ASSERT_OK(block_on(instance::register_instance(peer_context, peer_tree.path().string(), peer)));
  ASSERT_OK(block_on(instance::store_current_anchor_branch(peer_context, other)));

  SyncOptions options;
  options.revision = "other@LATEST";
  ASSERT_OK(sync_to(std::move(options)));
  auto anchor = block_on(instance::load_current_anchor(context));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->first, on_other);
  EXPECT_EQ(anchor->second, other);
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
  ASSERT_EQ(events.warnings.size(), 1u);
  EXPECT_EQ(events.warnings[0].branch, other.bytes);
  // Just the other copy is named. The one being synced stands on the branch as well by the end,
  // but it is not warned about itself.
  EXPECT_EQ(events.warnings[0].instances, (std::vector<std::array<uint8_t, 16>>{peer.bytes}));
  EXPECT_EQ(events.warnings[0].paths, std::vector<std::string>{peer_tree.path().string()});
  ASSERT_EQ(events.revisions.size(), 1u);
  EXPECT_EQ(events.revisions[0].f0.bytes, other.bytes);
  EXPECT_EQ(head(), r2) << "the old branch keeps its head";

  // A revision named by its hash alone belongs to the branch it was
  // committed on: syncing to hashes moves between the two branches.
  ASSERT_OK(sync_to(r2));
  // Neither hash comes with a branch name. The branch can come only from the metadata stored with
  // the revision, which is why the helper above records one.
  EXPECT_EQ(block_on(instance::load_current_anchor(context))->second, branch);
  EXPECT_EQ(read_text(dir / "a.txt"), "two, longer");
  ASSERT_OK(sync_to(on_other));
  anchor = block_on(instance::load_current_anchor(context));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->first, on_other);
  EXPECT_EQ(anchor->second, other);
  EXPECT_EQ(read_text(dir / "a.txt"), "one");

  // A branch name only points at a revision: the revision still belongs to
  // the branch it was committed on.
  auto alias = block_on(branch::create(context, "alias", branch::fallback_id("alias"), {}, "", "me", 1, false, false));
  ASSERT_TRUE(alias) << alias.error().to_string();
  ASSERT_OK(block_on(branch::store_latest(context, *alias, Hash::zero(), r2, false)));
  SyncOptions by_alias;
  // The alias has r2 as its head, but r2 was committed on the fixture's first branch. Syncing by
  // the alias therefore ends on that branch, not on the alias.
  by_alias.revision = "alias@LATEST";
  ASSERT_OK(sync_to(std::move(by_alias)));
  anchor = block_on(instance::load_current_anchor(context));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->first, r2);
  EXPECT_EQ(anchor->second, branch);
}

// --- layers ----------------------------------------------------------------------------------

// A layer repository sharing the main stores, built from its own tree; its
// revisions and the main ones carry a "build" metadata value.
class SyncLayers : public SyncTree {
 public:
  // The layer repository has its own partition, instance and tree over the main stores. It uses
  // the same branch bytes as the main one, yet its head and anchors stay apart because they are
  // kept under its partition.
  SyncLayers() {
    layer_id.bytes.fill(0x4c);
    stdfs::create_directories(layer_tree / ".vorn");
    std::array<uint8_t, 16> instance{};
    instance.fill(6);
    layer_context = std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{layer_tree.path(), layer_tree / ".vorn"}, immutable,
                                          mutable_store, layer_id, instance, RemoteState::no_remote(), nullptr,
                                          RepositoryContext::default_filesystem(layer_tree.path()))
            .with_write_token(RepositoryWriteToken::without_guard()));
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(layer_context, branch)));
    EXPECT_TRUE(block_on(instance::store_current_anchor(layer_context, Hash::zero())));
  }

  // Takes the context and the root as arguments, so one function commits to the main repository
  // and to each layer. The two have to belong together.
  Hash commit_tagged(SharedContext c, const stdfs::path& root, std::string build) {
    auto staged = run(file::stage::run_file_stage(c, file::stage::checkpoint_stage_args(root)));
    EXPECT_TRUE(staged) << staged.error().to_string();
    commit::CommitOptions options;
    options.message = "build " + build;
    // Three lists read side by side: the key, its value and the value's type. They need the same
    // length; here each has one entry.
    commit::TypedMetadata typed{{"build"}, {build}, {static_cast<uint32_t>(interface::VornMetadataType::String)}};
    auto committed = run(
        commit::commit_with_metadata(c, RepositoryWriteToken::without_guard(), std::move(options), std::move(typed)));
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? *committed : Hash::zero();
  }

  // Main r1 and r2 tagged "1" and "2"; layer l1 and l2 tagged `layer_tags`.
  void build(std::pair<std::string, std::string> layer_tags) {
    // With tags "1" and "2" on the layer each main revision has a partner: r1 with l1 and r2 with
    // l2. With other tags there is none. The second layer revision also adds a file, so going back
    // to the first has something to remove.
    write_text(dir / "main.txt", "main one");
    r1 = commit_tagged(context, dir.path(), "1");
    write_text(dir / "main.txt", "main two");
    r2 = commit_tagged(context, dir.path(), "2");
    write_text(layer_tree / "lib.txt", "layer one");
    l1 = commit_tagged(layer_context, layer_tree.path(), layer_tags.first);
    write_text(layer_tree / "lib.txt", "layer two, longer");
    write_text(layer_tree / "extra" / "x.txt", "only in two");
    l2 = commit_tagged(layer_context, layer_tree.path(), layer_tags.second);
    ASSERT_FALSE(l2.is_zero());
  }

  // Writes the file anew, with one layer that lands under "lib". Without a key the metadata line
  // is left out entirely, which is different from an empty key.
  void write_layer_config(std::optional<std::string> key, const Hash& current, const Hash& staged) {
    std::string text =
        "[[layers]]\ntarget_path = \"lib\"\nsource_path = \"\"\nrepository = \"" + layer_id.to_string() + "\"\n";
    if (key) text += "metadata = \"" + *key + "\"\n";
    text += "current = \"" + current.to_string() + "\"\nstaged = \"" + staged.to_string() + "\"\n";
    write_text(dir / ".vorn" / "layer.toml", text);
  }
  layer::Layer recorded_layer() {
    // Read from the file through the layer code, so it shows what a sync stored and not what the
    // test wrote earlier. It expects exactly one layer; the empty record returned otherwise keeps
    // the test from reading past an empty list.
    auto listed = block_on(layer::list(context));
    EXPECT_TRUE(listed && listed->size() == 1u);
    return listed && !listed->empty() ? listed->front() : layer::Layer{};
  }

  test_support::TempDir layer_tree;
  Partition layer_id;
  SharedContext layer_context;
  Hash l1 = Hash::zero();
  Hash l2 = Hash::zero();
};

TEST_F(SyncLayers, AKeyedLayerFollowsTheMainRevisionItMatches) {
  build({"1", "2"});
  // Current and staged both start at l2. Main r1 has the value "1" and so leads to l1.
  write_layer_config("build", l2, l2);
  ASSERT_OK(sync_to(r1));
  EXPECT_EQ(read_text(dir / "main.txt"), "main one");
  EXPECT_EQ(read_text(dir / "lib" / "lib.txt"), "layer one");
  EXPECT_FALSE(stdfs::exists(dir / "lib" / "extra" / "x.txt"));
  const layer::Layer recorded = recorded_layer();
  EXPECT_EQ(recorded.current, l1);
  EXPECT_TRUE(recorded.staged.is_zero()) << "a staged hash equal to the old current is cleared";
  // The file is written whole again: keys in order, lower-case hex.
  const std::string text = read_text(dir / ".vorn" / "layer.toml");
  // Each position is that of the first occurrence, and the comparisons below require them in
  // rising order. A missing key gives the largest possible position, so one missing from the
  // middle fails against its successor.
  const size_t target = text.find("target_path"), source = text.find("source_path"),
               repository = text.find("repository"), metadata = text.find("metadata"), current = text.find("current"),
               staged = text.find("staged");
  EXPECT_LT(target, source);
  EXPECT_LT(source, repository);
  EXPECT_LT(repository, metadata);
  EXPECT_LT(metadata, current);
  EXPECT_LT(current, staged);
  EXPECT_NE(text.find(l1.to_string()), std::string::npos) << text;
  // Covers the whole file, keys and paths included, which is possible because this configuration
  // has no capital A to F of its own.
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;
}

TEST_F(SyncLayers, TheMatchIsToldWithTheWholeLayerRecord) {
  build({"1", "2"});
  write_layer_config("build", l2, l2);
  vorn_base::testing::LogCapture log(vorn_base::log::Level::Detail);
  ASSERT_OK(sync_to(r1));
  // Read after the sync, so this record already has l1 as current, while the logged one still had
  // l2. It therefore serves as the text of a failure, and the loop looks for the parts that are
  // the same in both.
  const std::string expected = "Layer " + layer::debug_string(recorded_layer()) + " found revision " + l1.to_string() +
                               " matching main revision " + r1.to_string();
  bool told = false;
  for (const auto& r : log.records()) {
    if (r.target == "vorn_revision::revision::sync" && r.message.starts_with("Layer Layer {")) {
      // The record as it was listed, before the sync stored the new revision.
      told = r.message.find("found revision " + l1.to_string() + " matching main revision " + r1.to_string()) !=
                 std::string::npos &&
             r.message.find("target_path: \"lib\"") != std::string::npos &&
             r.message.find("metadata: Some(\"build\")") != std::string::npos;
    }
  }
  EXPECT_TRUE(told) << expected;
}

TEST_F(SyncLayers, ALayerWithoutKeyTakesItsLatestRevision) {
  build({"1", "2"});
  // The recorded revision is l1 and the main target is the older r1, yet the result has to be l2.
  // So neither of them decides for a layer without a key.
  write_layer_config(std::nullopt, l1, Hash::zero());
  ASSERT_OK(sync_to(r1));
  EXPECT_EQ(read_text(dir / "lib" / "lib.txt"), "layer two, longer");
  EXPECT_EQ(read_text(dir / "lib" / "extra" / "x.txt"), "only in two");
  EXPECT_EQ(recorded_layer().current, l2);
  EXPECT_EQ(current_anchor(), r1);
}

TEST_F(SyncLayers, NoMatchingLayerRevisionFailsBeforeAnythingIsWritten) {
  // The layer has "a" and "b" where the main revisions have "1" and "2", so no limit on the search
  // can bring up a match.
  build({"a", "b"});
  write_layer_config("build", l2, Hash::zero());
  for (uint32_t limit : {0u, 1u}) {
    SCOPED_TRACE(limit);
    interface::VornGlobalArgs args;
    args.sync_search_limit = limit;
    auto done = sync_to(r1, args);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().to_string().find("Failed to find a matching revision for a layer"), std::string::npos)
        << done.error().to_string();
    // Anchor, main file and layer record are checked in each round. The second round also depends
    // on this, since it starts from what the first one left.
    EXPECT_EQ(current_anchor(), r2);
    EXPECT_EQ(read_text(dir / "main.txt"), "main two");
    EXPECT_EQ(recorded_layer().current, l2);
  }
}

// Two layers that agree on different older main revisions stop the sync.
TEST_F(SyncLayers, LayersMatchingDifferentMainRevisionsFail) {
  write_text(dir / "main.txt", "zero");
  const Hash r0 = commit_tagged(context, dir.path(), "0");
  write_text(dir / "main.txt", "one");
  r1 = commit_tagged(context, dir.path(), "1");
  write_text(dir / "main.txt", "two");
  r2 = commit_tagged(context, dir.path(), "2");
  ASSERT_FALSE(r0.is_zero());
  write_text(layer_tree / "lib.txt", "a1");
  // This layer has a single revision, with the value "1", so r1 is the one main revision it can go
  // with.
  l1 = commit_tagged(layer_context, layer_tree.path(), "1");

  // A second layer repository whose only revision carries "0".
  test_support::TempDir second_tree;
  Partition second_id;
  // Another partition than the first layer's, since all three repositories keep their records in
  // the same stores.
  second_id.bytes.fill(0x4d);
  stdfs::create_directories(second_tree / ".vorn");
  std::array<uint8_t, 16> instance{};
  instance.fill(7);
  auto second = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(ContextPaths{second_tree.path(), second_tree / ".vorn"}, immutable,
                                        mutable_store, second_id, instance, RemoteState::no_remote(), nullptr,
                                        RepositoryContext::default_filesystem(second_tree.path()))
          .with_write_token(RepositoryWriteToken::without_guard()));
  ASSERT_TRUE(block_on(instance::store_current_anchor_branch(second, branch)));
  ASSERT_TRUE(block_on(instance::store_current_anchor(second, Hash::zero())));
  write_text(second_tree / "other.txt", "b0");
  const Hash m0 = commit_tagged(second, second_tree.path(), "0");
  ASSERT_FALSE(m0.is_zero());

  const std::string zero = Hash::zero().to_string();
  write_text(dir / ".vorn" / "layer.toml",
             "[[layers]]\ntarget_path = \"a\"\nsource_path = \"\"\nrepository = \"" + layer_id.to_string() +
                 "\"\nmetadata = \"build\"\ncurrent = \"" + zero + "\"\nstaged = \"" + zero +
                 "\"\n[[layers]]\ntarget_path = \"b\"\nsource_path = \"\"\nrepository = \"" + second_id.to_string() +
                 "\"\nmetadata = \"build\"\ncurrent = \"" + zero + "\"\nstaged = \"" + zero + "\"\n");
  // The branch's latest is r2 with the value "2", which neither layer has. The first layer fits r1
  // and the second fits r0, so no main revision suits both, and the sync has to stop rather than
  // prefer one of them.
  interface::VornGlobalArgs nearest;
  nearest.sync_flag = true;
  auto done = sync_to(SyncOptions{}, nearest);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "Layers have diverging matching main repository revisions");
  EXPECT_EQ(current_anchor(), r2);
  // Neither target folder may appear, not even for the layer whose match was found first.
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_FALSE(stdfs::exists(dir / "b"));
}

}  // namespace
}  // namespace vorn_revision::revision::sync
