/*
 * Runs stage_filesystem_path over real temporary directories and checks what it leaves in the
 * staged State, the counters, the events and the files on disk. The StageTree fixture carries the
 * flow: a test writes files, mirror() turns the disk into a committed State and a staged copy, the
 * test changes the disk or the staged nodes, and stage() runs one staging and hands back an
 * Outcome. The order matters, since what is on disk when mirror() runs counts as committed and
 * what changes later is what staging has to notice. live() and all_named() then read the staged
 * State back. The tests near the end work on DirectoryChildren, claim_child and fold_child
 * directly, without a staging run.
 */
#include "vorn-revision/src/stage/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::stage {
namespace {

namespace stdfs = std::filesystem;
using namespace state::test_support;
using node::NO_NODE;
using node::NodeFlags;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using state::State;

// One fixed time for the files write_tree_text makes, so a rewrite of the same size also keeps the
// same time; a test that needs the time to differ sets kPast + 10 itself.
constexpr int64_t kPast = 1'600'000'000;

// Sets access and modification time alike, with zero nanoseconds. A failed ASSERT here leaves only
// this helper: the test is marked as failed but runs on.
void set_mtime(const stdfs::path& p, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void write_tree_text(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // Were it still open, the later write would move the time that set_mtime is about to fix.
  std::ofstream(p, std::ios::binary) << text;
  set_mtime(p, kPast);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_tree_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True only when all bits of `mask` are set, where a plain `flags & mask` is satisfied by any one
// of them: has(0b01, 0b11) is false. Checks that a bit is absent therefore use the plain form.
bool has(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }

// An empty `error` means that staging and the discards after it both succeeded. `events` and
// `counters` are filled in either way, so a test can also check what a failed run did.
struct Outcome {
  std::string error;
  node::NodeLink link;
  std::vector<std::string> events;  // "<action> <path>[ from <previous>]"
  std::array<uint64_t, StageStats::kCount> counters{};
};

// A committed State mirroring the tree on disk, and a staged copy of it.
struct Pair {
  // The two are loaded separately from one serialized hash, so nodes changed in `staged` do not
  // change `committed`, which the DiscardQueue consults for what must not be dropped.
  SharedState committed;
  SharedState staged;
};

// GoogleTest builds a new fixture for each test, so directory, stores and context start afresh
// there. Within one test they are shared: a loop that stages several cases has to clear its own
// leftovers from disk and call mirror() again.
class StageTree : public ::testing::Test {
 public:
  StageTree() {
    stdfs::create_directories(dir / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    context = make_context(nullptr);
  }

  // Every context made here uses the same directory, stores, partition and instance bytes and
  // differs only in its filter. That lets ignore() swap the context after mirror() while the
  // States made before remain readable through the new one.
  SharedContext make_context(std::shared_ptr<const filter::Filter> filter) {
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    return std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, mutable_store, partition,
                                          instance, RemoteState::no_remote(), std::move(filter),
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  }

  // Replaces `context`, so the rules hold for the calls that follow, whether mirror() ran before
  // or not; mirror() itself commits whatever is on disk without asking the filter.
  void ignore(std::string rules) {
    auto parsed = filter::parse_filter(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rules.data()), rules.size()), "ignore");
    ASSERT_TRUE(parsed);
    context = make_context(std::make_shared<filter::Filter>(std::move(*parsed), filter::FilterInstance()));
  }

  // The tree as it is on disk now, committed, with a staged copy.
  Pair mirror() {
    auto state = State::new_empty();
    // Maps each directory to its node, with the tree's root as node 0. Files are not entered, as
    // nothing is ever looked up below them.
    std::map<stdfs::path, uint32_t> ids{{dir.path(), 0}};
    std::vector<stdfs::path> paths;
    for (auto it = stdfs::recursive_directory_iterator(dir.path()); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".vorn") {
        // Keeps the iterator from descending; `continue` alone would skip the directory but still
        // visit its contents. The test is on the file name, so a .vorn at any depth is left out.
        it.disable_recursion_pending();
        continue;
      }
      paths.push_back(it->path());
    }
    // Directory iteration has no fixed order. Sorted, a directory comes before what lies in it
    // ("d" before "d/gone.txt"), so ids.at() below finds the parent already added; the order of
    // siblings becomes repeatable too.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      const std::string name = p.filename().string();
      const uint32_t parent = ids.at(p.parent_path());
      if (stdfs::is_directory(p)) {
        // Flags of 0 make this a directory: it is the missing File bit that tells the kinds apart,
        // as AKindChangeIsADeleteAndAnAdd checks.
        ids[p] = add(state, context, parent, name, 0);
        continue;
      }
      const uint32_t id = add(state, context, parent, name, NodeFlags::File);
      // The content really goes into the immutable store, so that the address put on the node
      // below leads to stored bytes and a later stage can compare a file by content when size and
      // time do not settle it.
      auto written = vorn_revision::testing::run_command(vorn_storage::write::write_from_file(
          vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(p),
          vorn_storage::store_access::store_access(immutable), {}, partition, nullptr, {}));
      EXPECT_TRUE(written);
      const uint64_t size = stdfs::file_size(p);
      // Only the owner's bit counts, and it becomes mode 1 or 0 on the node. The case that adds
      // the executable bit alone relies on the committed mode being right.
      const bool exec = (stdfs::status(p).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
      rewrite_node(state, context, id, [&](node::Node& n) {
        n.address = written->address;
        n.size = size;
        n.mode = exec ? 1 : 0;
      });
    }
    auto hash = block_on(state->serialize(context));
    EXPECT_TRUE(hash);
    // Loads the same hash twice rather than sharing one State: staging writes into the second, and
    // the first has to stay as committed.
    return Pair{*block_on(State::deserialize(context, *hash)), *block_on(State::deserialize(context, *hash))};
  }

  // The parameters are taken by value because a coroutine keeps its own copies of those in its
  // frame; references could dangle once it is suspended. Being static, it does not depend on the
  // fixture either.
  static boost::asio::awaitable<Outcome> stage_body(SharedContext context, Pair pair, std::string path,
                                                    StageOptions options, std::shared_ptr<StageStats> stats) {
    Outcome out;
    auto begun = co_await context->filesystem->begin_operation();
    if (!begun) {
      out.error = begun.error().to_string();
      co_return out;
    }
    auto queue = std::make_shared<DiscardQueue>(pair.committed, context);
    // No tracker and no resolved prefixes are passed, so both take their null defaults.
    auto staging = stage_filesystem_path(state::NodeMapping::root(context, pair.staged), RelativePath::from_str(path),
                                         *begun, stats, options, nullptr, queue);
    auto staged = co_await std::move(staging);
    if (!staged) {
      out.error = staged.error().to_string();
    } else {
      out.link = *staged;
      // Discards are applied only after a successful staging and before the operation is
      // finalized. The link is stored first, so it is kept even if applying fails. Finalizing
      // happens after success and failure alike; only a failed begin_operation returns earlier.
      auto applying = queue->apply(pair.staged);
      auto applied = co_await std::move(applying);
      if (!applied) out.error = applied.error().to_string();
    }
    (void)co_await (*begun)->finalize();
    co_return out;
  }

  Outcome stage(const Pair& pair, std::string path = "", StageOptions options = {}, bool force = false) {
    // Shared by this function and the event handler, and locked, since child directories may be
    // staged in parallel tasks and their events can then arrive together.
    auto events = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    auto dispatcher = relay::EventDispatcher::make([events](const event::VornEvent& e) {
      if (auto p = e.get_if<107>()) {
        // The action is written as a number, then the path, then the previous path if there is
        // one: a move gives "<kMove> Readme.md from README.md", an added file just "<kAdd>
        // new.txt".
        std::string line = std::to_string(p->f2.value) + " " + p->f1.to_string();
        if (!p->f0.to_string().empty()) line += " from " + p->f0.to_string();
        std::lock_guard lock(events->first);
        events->second.push_back(std::move(line));
      }
    });
    interface::VornGlobalArgs args;
    // Force is a global argument of the command and not part of StageOptions, which is why it is a
    // parameter of its own here.
    args.force = force;
    auto stats = std::make_shared<StageStats>();
    Outcome out = vorn_revision::testing::run_command_with(
        std::move(args), stage_body(context, pair, std::move(path), options, stats), std::move(dispatcher));
    std::lock_guard lock(events->first);
    out.events = events->second;
    // Parallel directories can report in any order, so the lines are sorted as text. Expected
    // lists of more than one event have to be written in that order too.
    std::sort(out.events.begin(), out.events.end());
    out.counters = stats->snapshot();
    return out;
  }

  // The live node at a path (StagedDelete nodes left out), none when there is none.
  std::optional<node::Node> live(const SharedState& state, std::string path) {
    // Goes down one path component at a time from the root node: for "x/inner.txt" it looks for
    // "x" among the children of node 0, then for "inner.txt" among those of the node found. An
    // empty path gives no node, not the root.
    uint32_t parent = 0;
    std::optional<node::Node> found;
    std::string_view rest = path;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      auto children = block_on(state->node_children(context, parent));
      EXPECT_TRUE(children);
      // Without the reset, a component that is missing would leave its parent's node in `found`,
      // and the parent would be returned as the answer.
      found.reset();
      for (uint32_t child : *children) {
        auto n = block_on(state->node(context, child));
        auto stored = block_on(state->node_name_clone_or_skip(context, child));
        if (n && stored && *stored && **stored == name && !has(n->flags, NodeFlags::StagedDelete)) {
          found = *n;
          // Changing `parent` inside the loop does not disturb it, as the list of children was
          // read before. There is no break, so of several live children with one name the last is
          // taken.
          parent = child;
        }
      }
      if (!found) return std::nullopt;
    }
    return found;
  }
  // Every child of the root of that name, deleted or not: their flags.
  std::vector<uint16_t> all_named(const SharedState& state, std::string_view name) {
    // Looks at the root's children only and keeps deleted nodes, which lets a test tell a node
    // marked as deleted (one entry) from one that was discarded (no entry); live() answers "none"
    // to both.
    std::vector<uint16_t> out;
    auto children = block_on(state->node_children(context, 0));
    for (uint32_t child : *children) {
      auto stored = block_on(state->node_name_clone_or_skip(context, child));
      if (stored && *stored && **stored == name) out.push_back(flags_of(state, context, child));
    }
    return out;
  }

  ::test_support::TempDir dir;
  vorn_base::types::Partition partition{};
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  SharedContext context;
};

// Event lines start with the action as a number, so the expected lines are put together from these
// values.
constexpr uint32_t kAdd = static_cast<uint32_t>(change::FileAction::Add);
constexpr uint32_t kKeep = static_cast<uint32_t>(change::FileAction::Keep);
constexpr uint32_t kMove = static_cast<uint32_t>(change::FileAction::Move);

TEST_F(StageTree, NewEntriesAreAddedWithTheirMarksCountersAndEvents) {
  write_tree_text(dir / "kept.txt", "k");
  auto pair = mirror();
  write_tree_text(dir / "new.txt", "fresh");
  stdfs::create_directories(dir / "empty");
  const vorn_base::types::Context file_id(std::array<uint8_t, 16>{9, 9, 9});
  auto out = stage(pair, "", StageOptions{.file_id = file_id});
  ASSERT_EQ(out.error, "");
  // Staging the empty path means the whole tree, and the link returned for it is that of the root
  // node.
  EXPECT_EQ(out.link.node, 0u);
  auto added = live(pair.staged, "new.txt");
  ASSERT_TRUE(added);
  EXPECT_TRUE(has(added->flags, NodeFlags::StagedAdd | NodeFlags::DirtyAdd | NodeFlags::File)) << added->flags;
  // Staging hashes no content, so an added file has an empty hash until commit; the given file id
  // is already in the address as its context.
  EXPECT_EQ(added->address.hash, vorn_base::types::Hash{});
  EXPECT_EQ(added->address.context, file_id);
  EXPECT_EQ(added->size, 5u);
  auto directory = live(pair.staged, "empty");
  ASSERT_TRUE(directory);
  EXPECT_TRUE(has(directory->flags, NodeFlags::StagedAdd));
  EXPECT_EQ(out.counters[StageStats::FilesAdded], 1u);
  EXPECT_EQ(out.counters[StageStats::FileNodes], 2u);       // new.txt, and kept.txt compared
  EXPECT_EQ(out.counters[StageStats::DirectoryNodes], 1u);  // empty
  EXPECT_EQ(out.counters[StageStats::DirectoriesAdded], 1u);
  EXPECT_EQ(out.counters[StageStats::DirectoriesInProgress], 0u);
  // The added empty directory shows in the counters but sends no event, and neither does the
  // unchanged kept.txt, so one line is all that is expected.
  EXPECT_EQ(out.events, std::vector<std::string>{std::to_string(kAdd) + " new.txt"});
  // The unchanged file is not marked.
  EXPECT_FALSE(live(pair.staged, "kept.txt")->flags & NodeFlags::Staged);
  // Without a file id, each added file gets its own fresh context.
  write_tree_text(dir / "two.txt", "2");
  write_tree_text(dir / "three.txt", "3");
  ASSERT_EQ(stage(pair).error, "");
  EXPECT_NE(live(pair.staged, "two.txt")->address.context, live(pair.staged, "three.txt")->address.context);
}

// Each case commits "f" with the text "ffff", changes either the disk or the staged node, and
// stages that one path. A null function in the table means that there is nothing to do at that
// step.
TEST_F(StageTree, ChangesOfOneEntry) {
  struct Case {
    const char* what;
    std::function<void(StageTree&)> change;  // on disk, after the commit
    std::function<void(StageTree&, const Pair&)> staged_before;
    // Bits that must be present; others may be set as well, since the check goes through has().
    uint16_t want_flags;
    std::string want_event;
  };
  const std::vector<Case> cases = {
      {"an executable bit alone",
       [](StageTree& t) { stdfs::permissions(t.dir / "f", stdfs::perms::owner_exec, stdfs::perm_options::add); },
       nullptr, static_cast<uint16_t>(NodeFlags::StagedModify | NodeFlags::DirtyModify), std::to_string(kKeep) + " f"},
      {"new content of the same size",
       [](StageTree& t) {
         // Four bytes replace four bytes, so the size cannot reveal the change. The time is moved
         // on as well, because write_tree_text would otherwise restore the committed one.
         write_tree_text(t.dir / "f", "FFFF");
         set_mtime(t.dir / "f", kPast + 10);
       },
       nullptr, NodeFlags::StagedModify, std::to_string(kKeep) + " f"},
      {"a staged delete whose file is back", nullptr,
       [](StageTree& t, const Pair& p) {
         auto id = block_on(p.staged->find_node_link(t.context, "f"))->node;
         // Marks the node as deleted while the file is still on disk. Staging then has to turn the
         // delete into a modification, although the event it sends is an Add.
         set_flags(p.staged, t.context, id, NodeFlags::File | NodeFlags::StagedDelete | NodeFlags::DirtyDelete);
       },
       static_cast<uint16_t>(NodeFlags::StagedModify | NodeFlags::DirtyModify), std::to_string(kAdd) + " f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writing over an existing file keeps its permission bits, so without this the executable bit
    // from the first case would be part of the next case's commit.
    stdfs::remove_all(dir / "f");
    write_tree_text(dir / "f", "ffff");
    auto pair = mirror();
    if (c.change) c.change(*this);
    if (c.staged_before) c.staged_before(*this, pair);
    auto out = stage(pair, "f");
    ASSERT_EQ(out.error, "");
    auto n = live(pair.staged, "f");
    ASSERT_TRUE(n);
    EXPECT_TRUE(has(n->flags, c.want_flags)) << std::hex << n->flags;
    EXPECT_EQ(n->flags & 0x80, 0) << "no delete bit left";
    EXPECT_EQ(out.events, std::vector<std::string>{c.want_event});
  }
}

TEST_F(StageTree, AKindChangeIsADeleteAndAnAdd) {
  write_tree_text(dir / "x", "file");
  auto pair = mirror();
  stdfs::remove(dir / "x");
  write_tree_text(dir / "x" / "inner.txt", "i");
  auto out = stage(pair, "");
  ASSERT_EQ(out.error, "");
  auto flags = all_named(pair.staged, "x");
  ASSERT_EQ(flags.size(), 2u);
  // Child order is not what is tested, so the flags are sorted. The checks below rely on the
  // deleted file's flags being the larger number, which puts the added directory first.
  std::sort(flags.begin(), flags.end());
  EXPECT_TRUE(has(flags[0], NodeFlags::StagedAdd) && !(flags[0] & NodeFlags::File)) << std::hex << flags[0];
  EXPECT_TRUE(has(flags[1], NodeFlags::StagedDelete | NodeFlags::File)) << std::hex << flags[1];
  EXPECT_TRUE(live(pair.staged, "x/inner.txt"));
  EXPECT_EQ(out.counters[StageStats::FilesDeleted], 1u);
}

// The names ending in ~vorntemp, ~base and ~theirs get no node, and skipping them is no error;
// ~mine is staged like any other file.
TEST_F(StageTree, SideFilesAreSkippedAndMineIsStaged) {
  auto pair = mirror();
  for (const char* name : {"foo.~vorntemp", "a~base", "b~theirs", "c~mine"}) write_tree_text(dir / name, "x");
  ASSERT_EQ(stage(pair).error, "");
  EXPECT_FALSE(live(pair.staged, "foo.~vorntemp"));
  EXPECT_FALSE(live(pair.staged, "a~base"));
  EXPECT_FALSE(live(pair.staged, "b~theirs"));
  EXPECT_TRUE(live(pair.staged, "c~mine"));
}

TEST_F(StageTree, ADirectoryStagesDeletesSkipsExcludedAndNestedRepositories) {
  write_tree_text(dir / "d" / "gone.txt", "g");
  write_tree_text(dir / "d" / "stays.txt", "s");
  ignore("*.log\n");
  auto pair = mirror();
  stdfs::remove(dir / "d" / "gone.txt");
  write_tree_text(dir / "d" / "debug.log", "l");
  // A nested repository on disk whose node was only ever staged.
  stdfs::create_directories(dir / "d" / "nested" / ".vorn");
  write_tree_text(dir / "d" / "nested" / "inside.txt", "n");
  auto d = block_on(pair.staged->find_node_link(context, "d"))->node;
  auto nested = add(pair.staged, context, d, "nested", 0);
  // With these marks the node counts as staged but never committed. That is why it is expected to
  // vanish rather than to stay behind as a staged delete.
  set_flags(pair.staged, context, nested, NodeFlags::StagedAdd | NodeFlags::DirtyAdd);
  auto out = stage(pair, "d");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(all_named(pair.staged, "d").size(), 1u);
  // find_node_link still finds a node marked as deleted, while live() would leave it out, so the
  // flags of gone.txt have to be read this way.
  auto gone_link = block_on(pair.staged->find_node_link(context, "d/gone.txt"));
  ASSERT_TRUE(gone_link);
  EXPECT_TRUE(has(flags_of(pair.staged, context, gone_link->node), NodeFlags::StagedDelete));
  EXPECT_FALSE(live(pair.staged, "d/debug.log"));
  EXPECT_FALSE(live(pair.staged, "d/nested"));  // discarded, nothing inside staged
  EXPECT_FALSE(live(pair.staged, "d/stays.txt")->flags & NodeFlags::Staged);
  // Only gone.txt counts as a deleted file: debug.log never had a node, and the nested
  // repository's directory was discarded.
  EXPECT_EQ(out.counters[StageStats::FilesDeleted], 1u);
}

TEST_F(StageTree, AMissingUntrackedPathFailsUnlessForced) {
  auto pair = mirror();
  auto out = stage(pair, "nowhere.txt");
  EXPECT_NE(out.error.find("Invalid path nowhere.txt"), std::string::npos) << out.error;
  auto forced = stage(pair, "nowhere.txt", {}, true);
  EXPECT_EQ(forced.error, "");
  // Forced, a path with neither a file nor a node is no error: the run succeeds and names the root
  // node.
  EXPECT_EQ(forced.link.node, 0u);
}

TEST_F(StageTree, ANeverCommittedMissingPathIsDiscardedNotDeleted) {
  auto pair = mirror();
  write_tree_text(dir / "a" / "b" / "c.txt", "c");
  // Staging the one file also adds the directories "a" and "b" that lead to it. Once the file is
  // gone they stand for nothing, so they have to go along with it.
  ASSERT_EQ(stage(pair, "a/b/c.txt").error, "");
  ASSERT_TRUE(live(pair.staged, "a/b/c.txt"));
  stdfs::remove_all(dir / "a");
  auto out = stage(pair, "a/b/c.txt");
  ASSERT_EQ(out.error, "");
  EXPECT_FALSE(live(pair.staged, "a"));
  // This is what separates a discard from a delete: a node marked StagedDelete would also be
  // missing from live(), but would still be listed here.
  EXPECT_TRUE(all_named(pair.staged, "a").empty());
}

// A file dirty-added by an earlier commit (never staged, so untracked) that
// the ignore rules cover and that is gone from disk: forced, the rules do not
// apply and it is discarded; unforced, the rules leave it alone.
TEST_F(StageTree, AMissingIgnoredDirtyAddIsDiscardedOnlyWhenForced) {
  for (bool force : {true, false}) {
    auto pair = mirror();
    ignore("*.tmp\n");
    // Added to the staged State alone and without StagedAdd. As the committed State does not hold
    // it, the queue is free to drop it in the forced run.
    const uint32_t id = add(pair.staged, context, 0, "gone.tmp", NodeFlags::File | NodeFlags::DirtyAdd);
    auto out = stage(pair, "gone.tmp", {}, force);
    ASSERT_EQ(out.error, "") << force;
    if (force) {
      EXPECT_EQ(out.link.node, 0u);
      EXPECT_FALSE(live(pair.staged, "gone.tmp")) << "discarded";
    } else {
      EXPECT_EQ(out.link.node, NO_NODE) << "excluded";
      EXPECT_EQ(flags_of(pair.staged, context, id), NodeFlags::File | NodeFlags::DirtyAdd);
    }
  }
}

TEST_F(StageTree, CaseOnlyTwinsAreRefusedUnderEveryPolicyAndLeftOnDisk) {
  for (bool directories : {false, true}) {
    for (auto policy : {StageCaseChange::Error, StageCaseChange::Keep, StageCaseChange::Rename}) {
      SCOPED_TRACE(std::string(directories ? "directories " : "files ") + std::to_string(static_cast<int>(policy)));
      stdfs::remove_all(dir / "d");
      // Gives "d" a committed node with a child, while the twins are written after mirror() and so
      // have no nodes: the refusal has to come from the disk listing itself. The test needs a file
      // system that keeps names differing only by case apart.
      write_tree_text(dir / "d" / "other.txt", "o");
      auto pair = mirror();
      if (directories) {
        write_tree_text(dir / "d" / "Docs" / "one", "1");
        write_tree_text(dir / "d" / "docs" / "two", "2");
      } else {
        write_tree_text(dir / "d" / "Readme.md", "first");
        write_tree_text(dir / "d" / "README.md", "second");
      }
      // An ordinary new file beside the twins. If entries were staged before the whole listing is
      // checked, this one could get a node before the failure.
      write_tree_text(dir / "d" / "new.txt", "n");
      auto out = stage(pair, "d", StageOptions{.case_change = policy});
      EXPECT_NE(out.error.find("A name case mismatch was detected"), std::string::npos) << out.error;
      if (directories) {
        EXPECT_EQ(read_tree_text(dir / "d" / "Docs" / "one"), "1");
        EXPECT_EQ(read_tree_text(dir / "d" / "docs" / "two"), "2");
        // A merge of the two directories would have moved "two" into "Docs"; together with the
        // reads above this shows that both were left alone.
        EXPECT_FALSE(stdfs::exists(dir / "d" / "Docs" / "two"));
      } else {
        EXPECT_EQ(read_tree_text(dir / "d" / "Readme.md"), "first");
        EXPECT_EQ(read_tree_text(dir / "d" / "README.md"), "second");
      }
      EXPECT_FALSE(live(pair.staged, "d/new.txt")) << "nothing of the directory is staged";
      EXPECT_TRUE(out.events.empty());
    }
  }
}

// The three blocks share one disk, and each starts from the names the one before has left there,
// so they cannot be reordered freely.
TEST_F(StageTree, OneEntrySpelledDifferentlyFromItsNode) {
  write_tree_text(dir / "README.md", "text");
  {
    auto pair = mirror();
    stdfs::rename(dir / "README.md", dir / "Readme.md");
    // The same Pair is staged again below with Rename, so this also shows that a refusal leaves
    // nothing in the State that gets in the way of a later attempt.
    auto refused = stage(pair, "", StageOptions{.case_change = StageCaseChange::Error});
    EXPECT_NE(refused.error.find("A name case mismatch was detected"), std::string::npos) << refused.error;

    auto moved = stage(pair, "", StageOptions{.case_change = StageCaseChange::Rename});
    ASSERT_EQ(moved.error, "");
    EXPECT_TRUE(stdfs::exists(dir / "Readme.md")) << "the disk is left as it is";
    auto n = live(pair.staged, "Readme.md");
    ASSERT_TRUE(n);
    EXPECT_TRUE(has(n->flags, NodeFlags::StagedMove));
    EXPECT_EQ(moved.events, std::vector<std::string>{std::to_string(kMove) + " Readme.md from README.md"});
    // The move changes the spelling of the existing node. A delete and an add instead would leave
    // a node with the old name, which all_named() would list even if it is marked as deleted.
    EXPECT_EQ(all_named(pair.staged, "README.md").size(), 0u);
  }
  {
    stdfs::rename(dir / "Readme.md", dir / "README.md");
    auto pair = mirror();
    stdfs::rename(dir / "README.md", dir / "Readme.md");
    // Keep works the other way round from Rename: the spelling in the State wins, and the file on
    // disk is renamed back to README.md.
    auto kept = stage(pair, "", StageOptions{.case_change = StageCaseChange::Keep});
    ASSERT_EQ(kept.error, "");
    EXPECT_TRUE(stdfs::exists(dir / "README.md"));
    EXPECT_FALSE(stdfs::exists(dir / "Readme.md"));
    EXPECT_EQ(read_tree_text(dir / "README.md"), "text");
  }
  {
    // Keep never replaces an entry that holds the stored spelling already.
    auto pair = mirror();
    write_tree_text(dir / "Readme.md", "other");
    // Stages just the one path, so the expected error is that of the rename back to README.md,
    // whose name is taken, and not the one for case twins in a listed directory.
    auto refused = stage(pair, "Readme.md", StageOptions{.case_change = StageCaseChange::Keep});
    EXPECT_NE(refused.error.find("Unable to rename file system path"), std::string::npos) << refused.error;
    EXPECT_EQ(read_tree_text(dir / "README.md"), "text");
    EXPECT_EQ(read_tree_text(dir / "Readme.md"), "other");
  }
}

TEST_F(StageTree, TwoNamesSharingOneHashNeverShareANode) {
  auto pair = mirror();
  // A stored node whose hash equals that of another name (a hash collision).
  auto template_node = template_for("new.txt", NodeFlags::File);
  auto added = block_on(pair.staged->node_add(context, "other.txt", template_node, 0));
  ASSERT_TRUE(added);
  write_tree_text(dir / "new.txt", "n");
  // Under Rename a hash match with another spelling is normally a move. Here the names differ by
  // more than case, so other.txt must not be renamed to new.txt; the stored name is read back
  // below to prove it.
  auto out = stage(pair, "", StageOptions{.case_change = StageCaseChange::Rename});
  EXPECT_NE(out.error.find("share one name hash"), std::string::npos) << out.error;
  auto stored = block_on(pair.staged->node_name_clone_or_skip(context, *added));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "other.txt");
}

TEST_F(StageTree, AnUnreadableTrackedFileFailsTheStageAndStagesNoDelete) {
  write_tree_text(dir / "d" / "t.txt", "t");
  auto pair = mirror();
  // Reaches the file as the path itself, through its directory and from the root. One Pair serves
  // all three, since a failed run must leave the file's node unmarked.
  for (std::string path : {"d/t.txt", "d", ""}) {
    SCOPED_TRACE(path);
    vorn_io::testing::FaultHooks hooks;
    // A suffix test, because the name may arrive bare beside a directory descriptor or as part of
    // a longer path.
    auto fail = [](std::string_view name) { return name.ends_with("t.txt"); };
    // All three ways to examine a file are made to fail, so the outcome does not depend on which
    // one staging uses. Neither EIO nor EACCES means "not found", so the file must not be taken
    // for deleted.
    hooks.fstatat = [fail](int fd, const char* name, struct ::stat* st, int flags) {
      if (fail(name)) {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().fstatat(fd, name, st, flags);
    };
    hooks.stat = [fail](const char* name, struct ::stat* st) {
      if (fail(name)) {
        errno = EACCES;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().stat(name, st);
    };
    hooks.lstat = [fail](const char* name, struct ::stat* st) {
      if (fail(name)) {
        errno = EACCES;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().lstat(name, st);
    };
    auto out = stage(pair, path);
    EXPECT_NE(out.error, "");
    auto link = block_on(pair.staged->find_node_link(context, "d/t.txt"));
    ASSERT_TRUE(link);
    EXPECT_FALSE(flags_of(pair.staged, context, link->node) & NodeFlags::Staged) << out.error;
    EXPECT_EQ(out.counters[StageStats::FilesDeleted], 0u);
  }
}

// Sibling directories are listed ahead of their walks, several to a job: an
// entry that cannot be read there fails the stage as its own walk would, and
// the directories around it are staged as before.
TEST_F(StageTree, AnUnreadableEntryInADirectoryListedAheadFailsLikeItsOwnWalk) {
  for (const char* d : {"a", "b", "c", "e"}) write_tree_text(dir / d / "f.txt", d);
  write_tree_text(dir / "c" / "t.txt", "t");
  auto pair = mirror();
  vorn_io::testing::FaultHooks hooks;
  hooks.fstatat = [](int fd, const char* name, struct ::stat* st, int flags) {
    if (std::string_view(name) == "t.txt") {
      errno = EIO;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().fstatat(fd, name, st, flags);
  };
  // Staged by its own path, "c" is where the walk begins; from the root it is one of several
  // siblings that may be listed ahead. Both ways have to end in the same error text.
  const std::string alone = stage(pair, "c").error;
  const std::string ahead = stage(pair, "").error;
  // Needed beside the equality below, which two successful runs with empty errors would also
  // satisfy.
  EXPECT_NE(alone.find("Unusable directory entry"), std::string::npos) << alone;
  EXPECT_EQ(ahead, alone);
  auto link = block_on(pair.staged->find_node_link(context, "c/t.txt"));
  ASSERT_TRUE(link);
  EXPECT_FALSE(flags_of(pair.staged, context, link->node) & NodeFlags::Staged);
}

TEST_F(StageTree, ARestageKeepsStagedFilesAndStillDoesWhatTheirNodesAskFor) {
  struct Case {
    const char* what;
    // Runs between the two stagings and may change the disk or the node of d/f.txt; d/g.txt is
    // left as it is, so it should stay silent unless the stage is forced.
    std::function<void(StageTree&, const Pair&, uint32_t)> before;  // after the first stage; the node of d/f.txt
    bool force;
    std::vector<std::string> want_events;
  };
  const std::string keep = std::to_string(kKeep);
  const std::vector<Case> cases = {
      {"nothing changed", nullptr, false, {}},
      {"a new spelling on disk",
       [](StageTree& t, const Pair&, uint32_t) { stdfs::rename(t.dir / "d" / "f.txt", t.dir / "d" / "F.txt"); },
       false,
       {std::to_string(kMove) + " d/F.txt from d/f.txt"}},
      {"a staged delete whose file is back",
       [](StageTree& t, const Pair& p, uint32_t id) {
         set_flags(p.staged, t.context, id, NodeFlags::File | NodeFlags::StagedDelete | NodeFlags::DirtyDelete);
       },
       false,
       {std::to_string(kAdd) + " d/f.txt"}},
      {"an unresolved merge conflict",
       [](StageTree& t, const Pair& p, uint32_t id) {
         set_flags(p.staged, t.context, id, flags_of(p.staged, t.context, id) | NodeFlags::StagedMergeConflict);
       },
       false,
       {keep + " d/f.txt"}},
      {"a forced stage", nullptr, true, {keep + " d/f.txt", keep + " d/g.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case with the new spelling leaves d/F.txt behind; written next to it, f.txt would form a
    // pair of case twins and the stage would be refused.
    stdfs::remove_all(dir / "d");
    write_tree_text(dir / "d" / "f.txt", "ffff");
    write_tree_text(dir / "d" / "g.txt", "gggg");
    auto pair = mirror();
    for (const char* name : {"f.txt", "g.txt"}) {
      write_tree_text(dir / "d" / name, "new!");
      set_mtime(dir / "d" / name, kPast + 10);
    }
    const StageOptions rename{.case_change = StageCaseChange::Rename};
    auto first = stage(pair, "", rename);
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(first.events, (std::vector<std::string>{keep + " d/f.txt", keep + " d/g.txt"}));
    const uint32_t f = block_on(pair.staged->find_node_link(context, "d/f.txt"))->node;
    const uint32_t g = block_on(pair.staged->find_node_link(context, "d/g.txt"))->node;
    const uint16_t g_flags = flags_of(pair.staged, context, g);
    if (c.before) c.before(*this, pair, f);
    // Read after `before` has run, so the comparison at the end covers only what the second stage
    // does.
    const uint16_t f_flags = flags_of(pair.staged, context, f);

    auto again = stage(pair, "", rename, c.force);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.events, c.want_events);
    // Both files are still visited and counted in the second run, even when no event is sent for
    // them.
    EXPECT_EQ(again.counters[StageStats::FileNodes], 2u);
    if (c.want_events.empty()) {
      EXPECT_EQ(flags_of(pair.staged, context, f), f_flags);
      EXPECT_EQ(flags_of(pair.staged, context, g), g_flags);
    }
  }
}

TEST_F(StageTree, ChildrenAddedSinceTheListingAreFoundWithoutWalkingThemTwice) {
  auto state = State::new_empty();
  const uint32_t d = add(state, context, 0, "d", 0);
  const uint32_t listed = add(state, context, d, "listed.txt");
  auto listing = block_on(state->node_children_with_name_hash(context, d));
  ASSERT_TRUE(listing);
  auto children = DirectoryChildren::from(*listing);
  auto claim = [&](std::string_view name) {
    auto claimed = block_on(claim_child(context, state, children, vorn_storage::hash::hash_string(name), d));
    EXPECT_TRUE(claimed) << claimed.error().to_string();
    // An error yields NO_NODE and not an empty optional, so it cannot pass for the valid answer
    // "no such child".
    return claimed ? *claimed : std::optional<uint32_t>(NO_NODE);
  };
  // Both are added after the listing was taken, so DirectoryChildren does not know them and
  // claim_child has to search the State's newer children.
  const uint32_t a = add(state, context, d, "a.txt");
  const uint32_t b = add(state, context, d, "b.txt");
  // The search starts at the newest child, so it meets b.txt before a.txt and remembers both.
  // After c.txt is added, the next search needs to go only from there to b.txt, where this one
  // began.
  EXPECT_EQ(claim("a.txt"), a);
  const uint32_t c = add(state, context, d, "c.txt");
  EXPECT_EQ(claim("b.txt"), b) << "met by the search before";
  EXPECT_EQ(claim("c.txt"), c);
  EXPECT_EQ(claim("listed.txt"), listed);
  EXPECT_EQ(claim("listed.txt"), listed) << "claimed before";
  EXPECT_EQ(claim("none.txt"), std::nullopt);
  // Two children of one hash, met by one search: the newer one, which a
  // walk from the head meets first.
  auto older = block_on(state->node_add(context, "x1", template_for("x", NodeFlags::File), d));
  auto newer = block_on(state->node_add(context, "x2", template_for("x", NodeFlags::File), d));
  ASSERT_TRUE(older && newer);
  add(state, context, d, "y.txt");
  // Asking for a name that does not exist forces one search over y.txt, x2 and x1, which records
  // the last two under the same hash. The claim of "x" must then give x2: the older x1, met later,
  // may not replace it.
  EXPECT_EQ(claim("none.txt"), std::nullopt);
  EXPECT_EQ(claim("x"), *newer);
}

// Folds false, error A, true and error B in turn: A has to survive both a later success and a
// later error. Without errors, one true is enough for a true result.
TEST(StageFold, TheFirstErrorWins) {
  std::expected<bool, StageError> acc = false;
  fold_child(acc, false);
  fold_child(acc, std::unexpected(StageError::internal("A")));
  fold_child(acc, true);
  fold_child(acc, std::unexpected(StageError::internal("B")));
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().to_string(), "A");
  std::expected<bool, StageError> ok = false;
  fold_child(ok, true);
  fold_child(ok, false);
  EXPECT_TRUE(ok && *ok);
}

TEST(StageChildren, AListingClaimsEachChildOnceAndRemembersClaims) {
  auto children = DirectoryChildren::from({{7, 100}, {8, 50}, {9, 100}});
  EXPECT_EQ(children.claim(100), 7u);
  EXPECT_EQ(children.claim(100), 9u);
  EXPECT_EQ(children.claim(100), std::nullopt);
  // Both children of hash 100 are claimed by now, and the first in State order (7) is the answer.
  // Hash 50 has a child too, but an unclaimed one, so the next check expects nothing.
  EXPECT_EQ(children.claimed_before(100), 7u);
  EXPECT_EQ(children.claimed_before(50), std::nullopt);
  EXPECT_EQ(children.slots(), (std::vector<uint32_t>{kClaimedSlot, 8, kClaimedSlot}));
  EXPECT_GE(directory_task_permits(), 1u);
}

// A claim next to the last one is taken without a search; each answer must
// still be the first unclaimed child of the hash, in State order, whichever
// order the disk names come in.
TEST(StageChildren, ClaimsNextToTheLastOneAnswerAsASearchWould) {
  struct Case {
    std::string_view what;
    std::vector<uint64_t> hashes;  // children in State order; ids are 1, 2, ...
    std::vector<uint64_t> claims;
  };
  const Case cases[] = {
      {"in State order", {10, 20, 30, 40}, {10, 20, 30, 40}},
      {"the other way round", {10, 20, 30, 40}, {40, 30, 20, 10}},
      {"a shared hash beside the last claim", {50, 100, 50}, {100, 50, 50, 50}},
      {"a shared hash at both ends", {50, 60, 70, 50}, {50, 50, 70, 60}},
      {"a name claimed twice", {10, 20, 30}, {20, 30, 30, 10}},
      {"names with no child", {10, 20}, {15, 10, 25, 20}},
      {"no children", {}, {10, 10}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, uint64_t>> listing;
    for (uint32_t i = 0; i < c.hashes.size(); ++i) listing.emplace_back(i + 1, c.hashes[i]);
    auto children = DirectoryChildren::from(listing);
    std::vector<bool> taken(c.hashes.size(), false);
    for (uint64_t hash : c.claims) {
      // Works out the expected answer with a plain scan from the front that skips children already
      // taken. For hashes 50, 60, 70, 50 and claims 50, 50, 70, 60 it gives ids 1, 4, 3, 2.
      std::optional<uint32_t> want;
      for (size_t i = 0; i < c.hashes.size() && !want; ++i) {
        if (c.hashes[i] == hash && !taken[i]) {
          taken[i] = true;
          want = static_cast<uint32_t>(i + 1);
        }
      }
      EXPECT_EQ(children.claim(hash), want) << c.what << ", hash " << hash;
    }
  }
}

}  // namespace
}  // namespace vorn_revision::stage
