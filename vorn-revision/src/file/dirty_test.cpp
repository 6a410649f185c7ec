/*
 * Checks dirty marking, the walk that collects dirty paths, the rebase of a staged State and the
 * status scan, using files in a temporary directory. The fixture owns that directory, the stores
 * and a context. A marking test builds a State with committed, changes the disk, runs mark and
 * reads the node flags back from the same State. committed takes its tree from a path list and not
 * from disk, so the two differ exactly where a test makes them differ. Tests that need dirty marks
 * without the marking code set them on nodes directly.
 */
#include "vorn-revision/src/file/dirty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/repository/status.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/dirty_walk.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::file::dirty {
namespace {

namespace stdfs = std::filesystem;
using namespace state::test_support;
using fs::filesystem_provider::FilesystemProvider;
using fs::filesystem_provider::FsError;
using fs::filesystem_provider::SharedOperation;
using node::NO_NODE;
using node::NodeFlags;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using state::SharedContext;
using state::SharedState;
using state::State;

// The three marks share bit 0x08 and differ in one further bit: 0x20, 0x40 or 0x80. Testing a node
// with & 0x8 therefore asks whether it is dirty in any of these ways.
constexpr uint16_t kDirtyModify = 0x28;
constexpr uint16_t kDirtyAdd = 0x48;
constexpr uint16_t kDirtyDelete = 0x88;

// A provider that only counts the operations begun and refuses them.
class CountingProvider : public FilesystemProvider {
 public:
  fs::filesystem_provider::FilesystemKind kind() const noexcept override {
    return fs::filesystem_provider::FilesystemKind::Invalid;
  }
  boost::asio::awaitable<std::expected<SharedOperation, FsError>> begin_operation() override {
    // Counted before the refusal, so a test can tell "never tried" (0) from "tried and failed"
    // (1).
    begun.fetch_add(1);
    co_return std::unexpected(FsError::internal("refused by the test"));
  }
  std::atomic<int> begun{0};
};

// Holds one temporary repository for each test. The helpers read the member context at call time,
// so a test that replaces it, with a filter or another provider, changes what committed, mark and
// flags work with.
class DirtyTree : public ::testing::Test {
 protected:
  DirtyTree() {
    stdfs::create_directories(dir / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    // Comes last because make_context reads both store members, which must be set by then.
    context = make_context(RepositoryContext::default_filesystem(dir.path()));
  }
  // Builds a context over the fixture's own stores, partition and directory; only the provider
  // varies. A State serialized through one such context goes to the same stores that another one
  // reads.
  SharedContext make_context(std::shared_ptr<FilesystemProvider> provider) {
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    return std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, mutable_store, partition,
                                          instance, RemoteState::no_remote(), nullptr, std::move(provider))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  }
  // Creates missing parent directories, then creates or truncates the file. The stream is a
  // temporary that closes at the end of the statement, so the text is written out before the
  // caller marks anything.
  void write(const std::string& path, const std::string& text = "x") {
    stdfs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path) << text;
  }
  // A committed State holding these paths ("/" at the end: a directory).
  SharedState committed(const std::vector<std::string>& paths) {
    // Parents must come before their children in the list, because each parent is looked up in the
    // State built so far and the result is used unchecked. For "d/e/" the clean path is "d/e", the
    // parent is the node of "d" and the new name is "e".
    auto state = State::new_empty();
    for (const auto& p : paths) {
      const bool is_dir = p.ends_with('/');
      const std::string clean = is_dir ? p.substr(0, p.size() - 1) : p;
      const size_t slash = clean.rfind('/');
      uint32_t parent = 0;
      if (slash != std::string::npos) parent = block_on(state->find_node_link(context, clean.substr(0, slash)))->node;
      // Without a slash, npos + 1 wraps to 0, so the whole of "k.txt" becomes the name and the
      // parent stays node 0, the root.
      add(state, context, parent, clean.substr(slash + 1), is_dir ? 0 : NodeFlags::File);
    }
    state->set_revision_number(1);
    return reloaded(state, context);
  }
  // Answers NO_NODE for a failed lookup as well as for an absent path, so tests that expect
  // absence check the marking error first.
  uint32_t id_of(const SharedState& state, const std::string& path) {
    auto found = block_on(state->find_node_link(context, path));
    return found ? found->node : NO_NODE;
  }
  // 0xFFFF stands for "no node". It keeps a missing path apart from a tracked directory without
  // marks, whose flags are 0.
  uint16_t flags(const SharedState& state, const std::string& path) {
    const uint32_t id = id_of(state, path);
    return id == NO_NODE ? 0xFFFF : flags_of(state, context, id);
  }
  // An empty error means success. The counters are filled in after a failed marking too, which
  // lets a test check that nothing was added before the error; they stay 0 if the operation could
  // not begin.
  struct Marked {
    std::string error;
    uint64_t modified = 0, added = 0, deleted = 0;
  };
  // Tests here pass one State as both base and staged, so the marks land in the object they
  // already hold and can be read from it without loading anything.
  Marked mark(SharedState base, SharedState staged, std::vector<std::string> paths) {
    // The lambda captures nothing and takes its inputs by value: parameters are kept in the
    // coroutine frame, while captures would stay in the lambda object and depend on its lifetime.
    auto body = [](SharedContext context, SharedState base, SharedState staged,
                   std::vector<std::string> paths) -> boost::asio::awaitable<Marked> {
      Marked out;
      auto begun = co_await context->filesystem->begin_operation();
      if (!begun) co_return Marked{.error = begun.error().to_string()};
      std::vector<RelativePath> relative;
      for (auto& p : paths) relative.push_back(RelativePath::from_str(p));
      auto stats = std::make_shared<DirtyStats>();
      auto marking = dirty_relative_paths_in_masked(std::move(relative), *begun, context, base, staged, nullptr, stats);
      auto marked = co_await std::move(marking);
      (void)co_await (*begun)->finalize();
      // Looked at only after finalize, so the operation is finalized whether the marking succeeded
      // or not.
      if (!marked) out.error = marked.error().to_string();
      out.modified = stats->modified;
      out.added = stats->added;
      out.deleted = stats->deleted;
      co_return out;
    };
    return vorn_revision::testing::run_command(body(context, std::move(base), std::move(staged), std::move(paths)));
  }

  ::test_support::TempDir dir;
  vorn_base::types::Partition partition{};
  // Members are destroyed in reverse order, so the context goes first, then the stores, and the
  // directory declared above them last.
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  SharedContext context;
};

// --- dirty marking ----------------------------------------------------------------------

TEST_F(DirtyTree, MarksWhatTheWorkingTreeHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> committed;  // also written to disk
    std::vector<std::string> on_disk;    // written after committing
    std::vector<std::string> removed;    // removed from disk after committing
    std::string named;
    uint64_t modified, added, deleted;
    std::vector<std::pair<std::string, uint16_t>> flags;  // 0xFFFF: no node
  };
  // The counts follow marked entries, except for parents created on the way. Naming "n" adds n,
  // n/one.txt, n/sub and n/sub/two.txt, which makes 4, while naming "a/b/c.txt" counts 1 although
  // a and a/b get nodes as well. Deleting "d" counts the directory itself: d, d/one.txt, d/e and
  // d/e/two.txt make 4.
  const std::vector<Case> cases = {
      {"an unchanged tracked file is marked all the same",
       {"k.txt"},
       {},
       {},
       "k.txt",
       1,
       0,
       0,
       {{"k.txt", NodeFlags::File | kDirtyModify}, {"", 0}}},
      {"a new file gets its missing parents, counted once",
       {"x.txt"},
       {"a/b/c.txt"},
       {},
       "a/b/c.txt",
       0,
       1,
       0,
       {{"a", kDirtyAdd}, {"a/b", kDirtyAdd}, {"a/b/c.txt", NodeFlags::File | kDirtyAdd}}},
      {"a new directory adds everything below it",
       {"x.txt"},
       {"n/one.txt", "n/sub/two.txt"},
       {},
       "n",
       0,
       4,
       0,
       {{"n", kDirtyAdd}, {"n/sub", kDirtyAdd}, {"n/sub/two.txt", NodeFlags::File | kDirtyAdd}}},
      {"a removed tracked directory is deleted with its subtree",
       {"d/", "d/one.txt", "d/e/", "d/e/two.txt"},
       {},
       {"d"},
       "d",
       0,
       0,
       4,
       {{"d", kDirtyDelete}, {"d/e/two.txt", NodeFlags::File | kDirtyDelete}}},
      {"a file gone from a walked directory is a delete",
       {"w/", "w/keep.txt", "w/gone.txt"},
       {},
       {"w/gone.txt"},
       "w",
       1,
       0,
       1,
       {{"w/gone.txt", NodeFlags::File | kDirtyDelete}, {"w/keep.txt", NodeFlags::File | kDirtyModify}}},
      {"a path that exists nowhere marks nothing",
       {"x.txt"},
       {},
       {},
       "nowhere.txt",
       0,
       0,
       0,
       {{"nowhere.txt", 0xFFFF}, {"", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir / "a");
    // The cases share one directory, so leftovers of the previous case would be found as untracked
    // files. The .vorn directory has to stay, since the context was built with its path.
    for (auto it = stdfs::directory_iterator(dir.path()); it != stdfs::directory_iterator(); ++it) {
      if (it->path().filename() != ".vorn") stdfs::remove_all(it->path());
    }
    for (const auto& p : c.committed) {
      if (p.ends_with('/')) {
        stdfs::create_directories(dir / p);
      } else {
        write(p);
      }
    }
    SharedState base = committed(c.committed);
    // Disk changes come after the State is built: on_disk files are then unknown to it, and
    // removed paths are still tracked but gone.
    for (const auto& p : c.on_disk) write(p);
    for (const auto& p : c.removed) stdfs::remove_all(dir / p);
    Marked m = mark(base, base, {c.named});
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.modified, c.modified);
    EXPECT_EQ(m.added, c.added);
    EXPECT_EQ(m.deleted, c.deleted);
    for (const auto& [path, want] : c.flags) {
      // An empty path means the root, node 0, and only its dirty bit is compared. The wanted 0
      // shows that marking k.txt directly below the root leaves the root itself unmarked.
      if (path.empty()) {
        EXPECT_EQ(flags_of(base, context, 0) & 0x8, want) << "root";
      } else {
        EXPECT_EQ(flags(base, path), want) << path;
      }
    }
  }
}

TEST_F(DirtyTree, ADeletedDirectoryIsMarkedOnceAndARevertedAddLeavesTheTree) {
  stdfs::create_directories(dir / "d");
  write("d/one.txt");
  SharedState base = committed({"d/", "d/one.txt"});
  stdfs::remove_all(dir / "d");
  // Two deletes: d and d/one.txt. The second call meets the same nodes already marked and must
  // count neither again.
  EXPECT_EQ(mark(base, base, {"d"}).deleted, 2u);
  EXPECT_EQ(mark(base, base, {"d"}).deleted, 0u) << "already marked";

  write("n/new.txt");
  EXPECT_EQ(mark(base, base, {"n/new.txt"}).added, 1u);
  ASSERT_NE(id_of(base, "n/new.txt"), NO_NODE);
  // Removes the file only; directory n stays on disk. The added node has no tracked content behind
  // it, so it is taken out of the tree rather than turned into a delete, and none of the counters
  // moves.
  stdfs::remove(dir / "n" / "new.txt");
  Marked reverted = mark(base, base, {"n/new.txt"});
  ASSERT_EQ(reverted.error, "");
  EXPECT_EQ(reverted.added + reverted.modified + reverted.deleted, 0u);
  EXPECT_EQ(id_of(base, "n/new.txt"), NO_NODE);
}

// A failed block read is not a missing node: no second node of one name is
// added and the error is returned.
TEST_F(DirtyTree, ABlockReadErrorIsReturnedAndAddsNoNode) {
  stdfs::create_directories(dir / "d");
  SharedState base = committed({"d/", "d/inner.txt"});
  write("d/inner.txt");
  write("d/new.txt");
  // Taken before the chain is broken, so that d can be inspected by id later without a path
  // lookup.
  const uint32_t d = id_of(base, "d");
  // The directory's chain leads into a block the tree does not have.
  rewrite_node(base, context, d, [](node::Node& n) { n.child = 512 * 40 + 3; });
  Marked m = mark(base, base, {"d/new.txt"});
  EXPECT_NE(m.error, "");
  EXPECT_EQ(m.added, 0u);
  // Linking a new child would have replaced this value, so finding 20483 unchanged shows that d
  // was left alone.
  EXPECT_EQ(block_on(base->node(context, d))->child, 512u * 40 + 3) << "nothing was linked below d";
  // The first call needs one name below d; naming d itself makes the marking go through its
  // entries. Both routes have to return the read error instead of taking inner.txt and new.txt for
  // untracked files.
  Marked named_dir = mark(base, base, {"d"});
  EXPECT_NE(named_dir.error, "");
  EXPECT_EQ(named_dir.added, 0u);
}

TEST_F(DirtyTree, AnIgnoredUntrackedFileIsNotMarkedButATrackedOneIs) {
  // The length 6 covers the five characters of the pattern and the newline, without the
  // terminating zero.
  auto parsed =
      filter::parse_filter(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("*.tmp\n"), 6), "ignore");
  ASSERT_TRUE(parsed);
  auto filtered = std::make_shared<const RepositoryContext>(
      context->to_filter_context(std::make_shared<filter::Filter>(std::move(*parsed), filter::FilterInstance())));
  write("t.tmp");
  write("new.tmp");
  // Puts the filtered context into the fixture, so building the State, marking and reading flags
  // all go through the filter. Both files match the pattern; being tracked is the only difference
  // between them.
  std::swap(context, filtered);
  SharedState base = committed({"t.tmp"});
  Marked m = mark(base, base, {"t.tmp", "new.tmp"});
  ASSERT_EQ(m.error, "");
  EXPECT_EQ(m.modified, 1u);
  EXPECT_EQ(m.added, 0u);
  EXPECT_EQ(flags(base, "new.tmp"), 0xFFFF);
}

// --- the dirty walk -----------------------------------------------------------------------

TEST(DirtyWalk, ContributesAndDescendsAsATable) {
  // One row per node shape: contributes means the walk reports the node's own path, descends that
  // it goes on to the children. Both can hold, as for an empty new directory, and a first child of
  // 0 or NO_NODE counts as none. 0x39 is the modified file 0x29 plus the staged bit 0x10, the one
  // case here where skip_staged changes the answer.
  struct Case {
    uint16_t flags;
    uint32_t first_child;
    bool skip_staged;
    bool contributes;
    bool descends;
  };
  const Case cases[] = {
      {0x08, 0, false, false, true},       // a plain dirty directory: entered, not reported
      {0x48, 0, false, true, true},        // an empty new directory
      {0x48, 7, false, false, true},       // a new directory with content
      {0x48, NO_NODE, false, true, true},  // no child either
      {0x88, 7, false, true, false},       // deleted: reported, not entered
      {0x108, 7, false, true, false},      // moved: the same
      {0x29, 0, false, true, false},       // a modified file
      {0x39, 0, false, true, false},       // staged and dirty: the merge walk reports it
      {0x39, 0, true, false, false},       // the commit walk does not
      {0x4A, 0, false, true, false},       // a new link
  };
  for (const auto& c : cases) {
    // The trace prints the flags in decimal, so 0x48 shows as 72; three rows share that value and
    // differ by first child.
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(state::dirty_path_contributes(c.flags, c.first_child, c.skip_staged), c.contributes);
    EXPECT_EQ(state::dirty_path_descends(c.flags), c.descends);
  }
}

TEST_F(DirtyTree, TheWalkReportsDirtyPathsAndFollowsLinksSevenDeep) {
  auto state = State::new_empty();
  const uint32_t empty = add(state, context, 0, "empty", 0);
  const uint32_t full = add(state, context, 0, "full", 0);
  const uint32_t one = add(state, context, full, "one.txt");
  const uint32_t gone = add(state, context, 0, "gone", 0);
  add(state, context, gone, "below.txt");
  const uint32_t staged = add(state, context, 0, "staged.txt");
  const uint32_t link = add(state, context, 0, "lib", NodeFlags::Link);
  ASSERT_TRUE(block_on(state->node_mark_dirty(context, empty, kDirtyAdd, true)));
  ASSERT_TRUE(block_on(state->node_mark_dirty(context, full, kDirtyAdd, true)));
  ASSERT_TRUE(block_on(state->node_mark_dirty(context, one, kDirtyAdd, true)));
  ASSERT_TRUE(block_on(state->node_mark_dirty(context, gone, kDirtyDelete, true)));
  ASSERT_TRUE(block_on(state->node_mark_dirty(context, staged, kDirtyModify, true)));
  // set_flags writes the whole word, so it must follow node_mark_dirty and name every flag the
  // node is to keep. This is how the node ends up both staged and dirty.
  set_flags(state, context, staged, NodeFlags::File | NodeFlags::Staged | kDirtyModify);
  ASSERT_TRUE(block_on(state->node_mark_dirty(context, link, kDirtyAdd, true)));
  set_flags(state, context, link, NodeFlags::Link | kDirtyAdd);
  // Followed, the link leads to no node of its repository, which ends the walk.
  rewrite_node(state, context, link, [](node::Node& n) { n.child = NO_NODE; });

  // Returns whether the walk succeeded together with the paths it found. They are sorted, so the
  // comparisons do not depend on the order in which the walk visits nodes.
  auto walk = [&](bool skip_staged, uint64_t nesting) {
    std::vector<RelativePath> found;
    util::path::RelativePathBuf buf;
    auto walked = block_on(state::collect_dirty_paths_linked(
        state, context, buf, found, 0, {}, state::DirtyWalkOptions{.skip_staged = skip_staged}, nesting));
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.to_string());
    std::sort(out.begin(), out.end());
    return std::pair(walked.has_value(), out);
  };
  // At nesting 8 the link is not followed; its own path is reported.
  auto [ok8, paths8] = walk(false, 8);
  EXPECT_TRUE(ok8);
  // full is missing because its child one.txt is reported in its place, and gone appears without
  // below.txt because a deleted directory is not entered.
  EXPECT_EQ(paths8, (std::vector<std::string>{"empty", "full/one.txt", "gone", "lib", "staged.txt"}));
  auto [ok_commit, paths_commit] = walk(true, 8);
  EXPECT_EQ(paths_commit, (std::vector<std::string>{"empty", "full/one.txt", "gone", "lib"}));
  // At nesting 7 it is followed.
  auto [ok7, paths7] = walk(false, 7);
  // The failure is the proof that the link was followed: its child is NO_NODE, which did no harm
  // at nesting 8, where the link was not opened.
  EXPECT_FALSE(ok7);
}

TEST_F(DirtyTree, ARebaseWithNothingDirtyStartsNoOperation) {
  auto provider = std::make_shared<CountingProvider>();
  context = make_context(provider);
  auto clean = State::new_empty();
  add(clean, context, 0, "a.txt");
  const auto clean_hash = *block_on(clean->serialize(context));
  auto rebased =
      vorn_revision::testing::run_command(state::rebase_staged_state(clean_hash, clean_hash, context, false));
  ASSERT_TRUE(rebased) << rebased.error().debug_string();
  // The outer result says there was no error; the empty inner one says no new staged State was
  // made.
  EXPECT_FALSE(*rebased);
  EXPECT_EQ(provider->begun.load(), 0);

  // With a dirty path the operation is begun (and its refusal is the error).
  auto dirty = State::new_empty();
  const uint32_t id = add(dirty, context, 0, "a.txt");
  ASSERT_TRUE(block_on(dirty->node_mark_dirty(context, id, kDirtyModify, true)));
  const auto dirty_hash = *block_on(dirty->serialize(context));
  auto failed = vorn_revision::testing::run_command(state::rebase_staged_state(dirty_hash, clean_hash, context, false));
  EXPECT_FALSE(failed);
  // The counter still stood at 0 after the clean rebase, so this 1 belongs to the dirty one alone.
  EXPECT_EQ(provider->begun.load(), 1);
}

TEST_F(DirtyTree, ARebaseCarriesDirtyPathsOntoTheNewCurrentState) {
  write("a.txt", "changed");
  SharedState current = committed({"a.txt", "b.txt"});
  // b.txt is on disk too but carries no mark in the old State. It must come out with the File flag
  // alone, which shows that the rebase takes its paths from the old State's marks and not from
  // everything on disk.
  write("b.txt");
  const auto current_hash = current->revision();
  // The old staged State: a.txt modified without being staged.
  SharedState old = committed({"a.txt", "b.txt"});
  ASSERT_TRUE(block_on(old->node_mark_dirty(context, id_of(old, "a.txt"), kDirtyModify, true)));
  // The rebase takes hashes, so the mark has to be serialized first; the hash from before the
  // marking would lead to a State without it.
  const auto old_hash = *block_on(old->serialize(context));
  auto rebased =
      vorn_revision::testing::run_command(state::rebase_staged_state(old_hash, current_hash, context, false));
  ASSERT_TRUE(rebased) << rebased.error().debug_string();
  ASSERT_TRUE(*rebased);
  EXPECT_NE(**rebased, current_hash);
  auto staged = block_on(State::deserialize(context, **rebased));
  ASSERT_TRUE(staged);
  EXPECT_EQ(flags(*staged, "a.txt"), NodeFlags::File | kDirtyModify);
  EXPECT_EQ(flags(*staged, "b.txt"), NodeFlags::File);
}

// --- the status scan -------------------------------------------------------------------------

TEST_F(DirtyTree, TheStatusScanCreatesSharedUntrackedAncestorsOnce) {
  using repository::status::ScanTarget;
  SharedState staged = committed({"x.txt"});
  write("a/b/c.txt");
  write("a/b/d.txt");
  // Both targets are flagged untracked and share the missing ancestors a and a/b. The call creates
  // those two directories and no node for the files.
  std::vector<ScanTarget> targets{{RelativePath::from_str("a/b/c.txt"), true},
                                  {RelativePath::from_str("a/b/d.txt"), true}};
  auto created = vorn_revision::testing::run_command(
      repository::status::create_shared_untracked_ancestors(targets, context, staged));
  ASSERT_TRUE(created) << created.error().debug_string();
  EXPECT_EQ(flags(staged, "a"), kDirtyAdd);
  EXPECT_EQ(flags(staged, "a/b"), kDirtyAdd);
  EXPECT_EQ(flags(staged, "a/b/c.txt"), 0xFFFF) << "the scans add the files themselves";

  // An empty list resolves, creates and scans nothing.
  auto body = [](SharedContext context, SharedState staged) -> boost::asio::awaitable<std::string> {
    auto begun = co_await context->filesystem->begin_operation();
    if (!begun) co_return begun.error().to_string();
    auto scanning = repository::status::scan_paths({}, *begun, context, staged, staged, nullptr, nullptr);
    auto scanned = co_await std::move(scanning);
    (void)co_await (*begun)->finalize();
    if (!scanned) co_return scanned.error().to_string();
    // Success, discard and error all become one string, so a failing comparison prints what
    // happened.
    co_return *scanned ? "discarded" : "nothing";
  };
  EXPECT_EQ(vorn_revision::testing::run_command(body(context, staged)), "nothing");
}

TEST_F(DirtyTree, TheStatusScanResolvesTargetsInOrder) {
  SharedState staged = committed({"t.txt"});
  write("t.txt");
  write("u.txt");
  auto body = [](SharedContext context, SharedState staged) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto begun = co_await context->filesystem->begin_operation();
    if (!begun) co_return out;
    // Covers each kind of target: an untracked file, no path at all (shown as "<all>"), a path
    // found neither on disk nor in the State, and a tracked file. The third is dropped and the
    // others keep their order.
    std::vector<std::optional<RelativePath>> paths{RelativePath::from_str("u.txt"), std::nullopt,
                                                   RelativePath::from_str("nowhere"), RelativePath::from_str("t.txt")};
    auto resolving = repository::status::resolve_scan_targets(std::move(paths), *begun, context, staged, false);
    auto resolved = co_await std::move(resolving);
    (void)co_await (*begun)->finalize();
    // A failure gives an empty list, which cannot equal the three expected entries, so the test
    // fails here too.
    if (!resolved) co_return out;
    for (const auto& t : *resolved)
      out.push_back((t.path ? t.path->to_string() : "<all>") + (t.untracked ? " new" : ""));
    co_return out;
  };
  EXPECT_EQ(vorn_revision::testing::run_command(body(context, staged)),
            (std::vector<std::string>{"u.txt new", "<all>", "t.txt"}));
}

}  // namespace
}  // namespace vorn_revision::file::dirty
