/*
 * Runs the working-copy scan inside one process over small temporary trees and compares emitted
 * changes, counters, node marks and file-time records with exact expectations. The `Scan` fixture
 * supplies the tree, the stores and a context; `mirror` turns the tree on disk into a State, and
 * `scan` drives one whole operation through `scan_body` and returns a `ScanOutcome`. Each test
 * gets new stores, but the scans within one test share them, so a later scan sees the records an
 * earlier one left. Marking kinds also change the target State, which makes the order of scans in
 * a test matter. The last test checks `types_agree` alone, without the fixture.
 */
#include "vorn-revision/src/state/os_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::state {
namespace {

namespace stdfs = std::filesystem;
using namespace test_support;
using change::FileAction;
using change::NodeChange;
using node::NO_NODE;
using node::NodeFlags;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using util::path::RelativePath;
using vorn_revision::testing::run_command;

// Seconds since the epoch well in the past, and far in the future.
constexpr int64_t kDiffPast = 1'600'000'000;
constexpr int64_t kFuture = 4'000'000'000;

// The nanoseconds let a test hit an exact millisecond, the unit of the records: 1,234 ms is 1
// second and 234,000,000 ns.
void set_file_time(const stdfs::path& p, int64_t seconds, long nanoseconds = 0) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Truncates an existing file. The time is set last because writing the text would move it.
void write_with_mtime(const stdfs::path& p, std::string_view text, int64_t mtime = kDiffPast) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  set_file_time(p, mtime);
}

// The three vectors run in parallel: index i describes the same change in each. When a scan fails
// while streaming, the changes emitted before the failure stay here and `error` is set as well, so
// tests look at `error` first.
struct ScanOutcome {
  std::vector<std::string> changes;  // "A path", "D path", "M path", "V from->to" in emission order
  std::vector<uint16_t> flags;       // each change's flags, in the same order
  std::vector<uint16_t> to_flags;    // the node flags of each change's to side
  FilesystemDiffStats stats;
  std::string error;
  std::string trace;  // the error with its trace of contexts
};

// A deletion is named by its from side, the other single-path actions by their to side. Any action
// without a case of its own is shown as M.
std::string describe_change(const NodeChange& c) {
  switch (c.action) {
    case FileAction::Add: return "A " + std::string(c.to.path().as_str());
    case FileAction::Delete: return "D " + std::string(c.from.path().as_str());
    case FileAction::Move: return "V " + std::string(c.from.path().as_str()) + "->" + std::string(c.to.path().as_str());
    default: return "M " + std::string(c.to.path().as_str());
  }
}

class Scan : public ::testing::Test {
 protected:
  // Builds a context without a filter. A test that needs a filter or another root assigns a new
  // one to `context` before it scans.
  Scan() {
    stdfs::create_directories(dir / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    context = make_context(nullptr);
  }

  // Stores, partition and instance bytes are the same on every call. Records are keyed by the
  // instance id, so a context swapped in during a test still finds the records written through the
  // earlier one.
  SharedContext make_context(std::shared_ptr<const filter::Filter> filter) {
    std::array<uint8_t, 16> instance{};
    instance.fill(3);
    return std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, mutable_store, partition,
                                          instance, RemoteState::no_remote(), std::move(filter),
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  }

  // A State holding the tree as it is on disk now (".vorn" left out).
  SharedState mirror() {
    auto state = State::new_empty();
    // Maps each directory on disk to its node id, starting with the root as node 0.
    std::map<stdfs::path, uint32_t> ids{{dir.path(), 0}};
    std::vector<stdfs::path> paths;
    for (auto it = stdfs::recursive_directory_iterator(dir.path()); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".vorn") {
        // Keeps the iterator out of ".vorn". Its contents would otherwise be collected without an
        // entry for their parent, and `ids.at` below would throw.
        it.disable_recursion_pending();
        continue;
      }
      paths.push_back(it->path());
    }
    // Sorted, a directory comes before its contents, which `ids.at` relies on, and the nodes are
    // added in the same order on every run.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      const std::string name = p.filename().string();
      const uint32_t parent = ids.at(p.parent_path());
      if (stdfs::is_directory(p)) {
        ids[p] = add(state, context, parent, name, 0);
        continue;
      }
      // The node is added by name and flags first; address and size, which the scan compares with
      // the disk, are filled in by the rewrite.
      const uint32_t id = add(state, context, parent, name, NodeFlags::File);
      const auto address = store_file(p);
      const uint64_t size = stdfs::file_size(p);
      rewrite_node(state, context, id, [&](node::Node& n) {
        n.address = address;
        n.size = size;
      });
    }
    return state;
  }

  // Holds the folder `d` but none of its files, so a scan goes into a folder it knows and meets
  // every entry there as new.
  SharedState mirror_without_bad() {
    auto state = State::new_empty();
    add(state, context, 0, "d", 0);
    return state;
  }

  // Writes into the immutable store and partition the context uses, so the address put into a node
  // refers to content of that same repository.
  vorn_base::types::Address store_file(const stdfs::path& p) {
    auto written = run_command(vorn_storage::write::write_from_file(
        vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(p),
        vorn_storage::store_access::store_access(immutable), {}, partition, nullptr, {}));
    EXPECT_TRUE(written) << written.error().to_string();
    return written->address;
  }

  // Takes everything by value: a coroutine keeps such parameters in its own frame, so nothing here
  // depends on the caller's temporaries or on the fixture. It runs one complete operation, from
  // begin through scan and drain to finalize.
  static boost::asio::awaitable<ScanOutcome> scan_body(SharedContext context, SharedState target, SharedState reference,
                                                       std::string path, SettleOptions settle,
                                                       std::shared_ptr<WalkDiscards> discards, bool queuing,
                                                       std::function<void(uint64_t)> at_floor) {
    ScanOutcome out;
    auto begun = co_await context->filesystem->begin_operation();
    if (!begun) {
      out.error = begun.error().to_string();
      co_return out;
    }
    // The floor is handed out before the scan starts, which gives the callback the chance to set a
    // file's time relative to it.
    if (at_floor) at_floor(co_await (*begun)->clock_floor(context));
    NodeMapping t = NodeMapping::root(context, target);
    NodeMapping r = NodeMapping::root(context, reference);
    const uint16_t mode = filter::FilterMode::Ignore | filter::FilterMode::View | filter::FilterMode::Tracked;
    // A value to assign over, as the type can't be built without a result. Both branches below
    // replace it.
    std::expected<ChangeStream<FilesystemDiffStats>, StateErrors> stream = std::unexpected(StateErrors::internal("x"));
    // The two entries want different input. The queuing one takes the root mappings and the path,
    // with an empty path passed as no path.
    if (queuing) {
      auto starting =
          diff_filesystem_queuing(t, r, path.empty() ? std::nullopt : std::optional(RelativePath::from_str(path)),
                                  discards, *begun, {}, settle, mode);
      stream = co_await std::move(starting);
    } else {
      // The subtree entry expects mappings that already stand on the directory to scan, so the
      // nodes are looked up here. A State without the path gets NO_NODE; an empty path stays on
      // the root.
      if (!path.empty()) {
        auto t_found = co_await target->find_node_link(context, path);
        t.node = t_found ? t_found->node : NO_NODE;
        auto r_found = co_await reference->find_node_link(context, path);
        r.node = r_found ? r_found->node : NO_NODE;
      }
      auto starting = diff_filesystem_subtree(t, r, RelativePath::from_str(path), *begun, {}, settle, mode);
      stream = co_await std::move(starting);
    }
    if (!stream) {
      out.error = stream.error().to_string();
      out.trace = stream.error().debug_string();
      co_return out;
    }
    // Reads to the end before joining. A failed scan ends the stream too, so the error is taken
    // from `joined`, and changes seen up to then are kept.
    for (;;) {
      auto next = co_await stream->next();
      if (!next) break;
      out.changes.push_back(describe_change(*next));
      out.flags.push_back(next->flags);
      out.to_flags.push_back(next->to.flags);
    }
    auto joined = co_await stream->joined();
    if (!joined) {
      out.error = joined.error().to_string();
      out.trace = joined.error().debug_string();
    } else {
      // Goes through the type's own assignment, since atomic counters can't be copied by default.
      out.stats = *joined;
    }
    (void)co_await (*begun)->finalize();
    co_return out;
  }

  // Shorthand for tests that care about the kind alone; the other settle options keep their
  // defaults.
  ScanOutcome scan(SharedState target, SharedState reference, uint8_t kind, std::string path = "", bool dry_run = false,
                   std::shared_ptr<WalkDiscards> discards = nullptr, bool queuing = false,
                   std::function<void(uint64_t)> at_floor = nullptr) {
    return scan_with(std::move(target), std::move(reference), SettleOptions{.kind = kind}, std::move(path), dry_run,
                     std::move(discards), queuing, std::move(at_floor));
  }
  ScanOutcome scan_with(SharedState target, SharedState reference, SettleOptions settle, std::string path = "",
                        bool dry_run = false, std::shared_ptr<WalkDiscards> discards = nullptr, bool queuing = false,
                        std::function<void(uint64_t)> at_floor = nullptr) {
    // Passes the context as it is at this moment, so a test that replaced `context` scans with the
    // new one.
    return run_command(scan_body(context, std::move(target), std::move(reference), std::move(path), settle,
                                 std::move(discards), queuing, std::move(at_floor)),
                       dry_run);
  }

  // In milliseconds; 0 means there is no record for the path.
  uint64_t record_of(std::string_view path) {
    return block_on(file_modified_time(*context, RelativePath::from_str(path)));
  }

  ::test_support::TempDir dir;
  // Declared after `dir`, and members are destroyed in reverse order, so stores and context are
  // gone before the temporary directory is.
  vorn_base::types::Partition partition{};
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  SharedContext context;
};

// 40 files of equal size spread over d0 to d3.
TEST_F(Scan, ASecondScanOfAnUnchangedTreeAnswersFromTheRecords) {
  for (int i = 0; i < 40; ++i)
    write_with_mtime(dir / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), "some text");
  auto state = mirror();
  auto first = scan(state, state, ScanKind::Realize);
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(first.changes.empty());
  // Sizes agree and no record exists yet, so all 40 are settled by content, which also leaves the
  // records for the second scan.
  EXPECT_EQ(first.stats.content_checks.load(), 40u);
  EXPECT_EQ(first.stats.time_checks.load(), 0u);
  EXPECT_EQ(first.stats.unchanged.load(), 40u);
  // File 5 lies in d1, as 5 % 4 is 1. The time is kept in milliseconds, 1,600,000,000 s becoming
  // 1,600,000,000,000, and "D1/F5" finds the record of "d1/f5".
  EXPECT_EQ(record_of("D1/F5"), uint64_t(kDiffPast) * 1000) << "records are keyed by the folded path";

  auto second = scan(state, state, ScanKind::Realize);
  ASSERT_EQ(second.error, "");
  EXPECT_TRUE(second.changes.empty());
  // The two check counters swap: every file is now answered by its record and none is read.
  EXPECT_EQ(second.stats.content_checks.load(), 0u);
  EXPECT_EQ(second.stats.time_checks.load(), 40u);
  EXPECT_FALSE(stdfs::exists(dir / ".vorn" / "mtime-probe"));
}

TEST_F(Scan, ARewriteAtOrAboveTheClockFloorIsNeverRecordedAndIsFound) {
  // A time at or above the floor is what a write during the scan would get:
  // it must not be recorded, or a same-size rewrite in that millisecond
  // would hide behind the record.
  write_with_mtime(dir / "late.txt", "aaaa", kFuture);
  write_with_mtime(dir / "early.txt", "bbbb", kDiffPast);
  auto state = mirror();
  // Verify leaves records as well, though it marks no nodes. Of the two files just `early.txt` has
  // a time below the floor.
  ASSERT_EQ(scan(state, state, ScanKind::Verify).error, "");
  EXPECT_EQ(record_of("late.txt"), 0u);
  EXPECT_EQ(record_of("early.txt"), uint64_t(kDiffPast) * 1000);

  // Same length and same time as before. With a record the scan would stop at the time and call
  // the file unchanged; without one it reads the content.
  write_with_mtime(dir / "late.txt", "cccc", kFuture);
  auto again = scan(state, state, ScanKind::Verify);
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.changes, std::vector<std::string>{"M late.txt"});
  EXPECT_EQ(again.stats.changed.load(), 1u);
}

TEST_F(Scan, ASameSizeRewriteInsideTheClockFloorsMillisecondIsFound) {
  write_with_mtime(dir / "a.txt", "1111");
  auto state = mirror();
  uint64_t floor = 0;
  // The file carries exactly the floor's millisecond, as a write racing the scan would.
  auto first = scan(state, state, ScanKind::Realize, "", false, nullptr, false, [&](uint64_t f) {
    floor = f;
    // Splits milliseconds into the two parts of a file time: 5,123 gives 5 seconds and 123,000,000
    // ns.
    set_file_time(dir / "a.txt", static_cast<int64_t>(f / 1000), static_cast<long>(f % 1000) * 1'000'000);
  });
  ASSERT_EQ(first.error, "");
  // Shows that the callback ran and got a real floor. Otherwise the time was never moved and the
  // checks below would mean nothing.
  ASSERT_NE(floor, 0u);
  EXPECT_TRUE(first.changes.empty());
  EXPECT_EQ(record_of("a.txt"), 0u) << "a time at the floor is never recorded";

  write_with_mtime(dir / "a.txt", "2222");
  // `write_with_mtime` has just set the past time, so the floor's time is put back. Size and time
  // are now what the first scan saw, and the content is the one difference left.
  set_file_time(dir / "a.txt", static_cast<int64_t>(floor / 1000), static_cast<long>(floor % 1000) * 1'000'000);
  auto second = scan(state, state, ScanKind::Realize);
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.changes, std::vector<std::string>{"M a.txt"});
}

TEST_F(Scan, ANewFileIsMarkedAsEachKindAsks) {
  write_with_mtime(dir / "n.txt", "new");
  vorn_base::types::Context file_id;
  // A pattern that can be recognized in the node's address when the scan copies it there.
  file_id.bytes.fill(0x5A);
  struct Case {
    uint8_t kind;
    uint16_t flags;  // exactly, Dirty and Staged marks included
    bool given_id;
  };
  for (const Case& c :
       {Case{ScanKind::Stage, NodeFlags::File | NodeFlags::StagedAdd | NodeFlags::DirtyAdd, false},
        Case{ScanKind::StageWithFileId, NodeFlags::File | NodeFlags::StagedAdd | NodeFlags::DirtyAdd, true},
        Case{ScanKind::Status, NodeFlags::File | NodeFlags::DirtyAdd, false},
        Case{ScanKind::MarkDirty, NodeFlags::File | NodeFlags::DirtyAdd, false}}) {
    // Every case needs a new State: the node and marks of the case before would make the file a
    // known one.
    auto target = State::new_empty();
    // The id is passed for all four kinds, though one of them alone may use it.
    auto out = scan_with(target, State::new_empty(), SettleOptions{.kind = c.kind, .file_id = file_id});
    ASSERT_EQ(out.error, "") << int(c.kind);
    EXPECT_EQ(out.changes, std::vector<std::string>{"A n.txt"}) << int(c.kind);
    auto found = block_on(target->find_node_link(context, "n.txt"));
    ASSERT_TRUE(found);
    auto record = *block_on(target->node(context, found->node));
    EXPECT_EQ(record.flags, c.flags) << int(c.kind);
    // Checked in both directions: kind 1 must carry the given id, and the others must not.
    EXPECT_EQ(record.address.context == file_id, c.given_id) << int(c.kind);
    if (is_claiming_kind(c.kind)) {
      // Three bytes, the length of "new". The size is checked for the claiming kinds alone.
      EXPECT_EQ(record.size, 3u);
    }
  }
}

TEST_F(Scan, AStoredBatchWritesItsRecordsAndSettlesWithoutLeavingTheProbe) {
  // Records one time into a batch with the given limit and stores it, as a dry run or for real.
  auto store = [&](uint64_t limit, bool dry_run, std::string_view path, uint64_t time) {
    auto batch = std::make_shared<RecordedModifiedTimes>(limit);
    batch->record(*context, RelativePath::from_str(path), time);
    // The lambda captures nothing and receives batch and context as parameters. By-value
    // parameters live in the coroutine's frame, while captures would live in the temporary lambda
    // object.
    run_command(
        [](std::shared_ptr<RecordedModifiedTimes> b, SharedContext c) -> boost::asio::awaitable<int> {
          co_await b->store(c);
          co_return 0;
        }(batch, context),
        dry_run);
  };
  // Stored as "Docs/A.txt" and read back as "docs/a.txt": the key is built from the folded path.
  // The highest limit lets any smaller time through.
  store(std::numeric_limits<uint64_t>::max(), false, "Docs/A.txt", 1234);
  EXPECT_EQ(record_of("docs/a.txt"), 1234u);
  // The time is below the limit here, so it's the dry run alone that keeps the record from being
  // written.
  store(std::numeric_limits<uint64_t>::max(), true, "dry.txt", 99);
  EXPECT_EQ(record_of("dry.txt"), 0u);
  store(100, false, "late.txt", 100);  // not below the limit: dropped
  EXPECT_EQ(record_of("late.txt"), 0u);
  EXPECT_FALSE(stdfs::exists(dir / ".vorn" / "mtime-probe"));
}

// A linked or layer context keeps the opened repository's records of file
// times: the working files are the opened repository's.
TEST_F(Scan, RecordedTimesOfALinkedContextAreTheOpenedRepositorysRecords) {
  vorn_base::types::Partition linked_id;
  // Differs from the opened repository's id, so a record kept under the wrong repository can be
  // told apart.
  linked_id.bytes.fill(0x5a);
  for (auto kind : {repository::context::MountKind::Link, repository::context::MountKind::Layer}) {
    const std::string path = kind == repository::context::MountKind::Link ? "lib/linked.txt" : "layer/art.png";
    // The mounted context is given an error in place of a remote connection, so the test needs
    // none.
    auto linked = std::make_shared<const RepositoryContext>(context->mounted(
        linked_id, kind, std::unexpected(vorn_storage::store_access::ProtocolError(vorn_base::error::NoRemote{}))));
    ASSERT_EQ(linked->root_repository_id, partition);
    auto batch = std::make_shared<RecordedModifiedTimes>();
    batch->record(*linked, RelativePath::from_str(path), 777);
    run_command(
        [](std::shared_ptr<RecordedModifiedTimes> b, SharedContext c) -> boost::asio::awaitable<int> {
          co_await b->store(c);
          co_return 0;
        }(batch, linked),
        false);
    // The record must be found through the opened context and, on the next line, through the
    // linked one.
    EXPECT_EQ(record_of(path), 777u) << path;
    EXPECT_EQ(block_on(file_modified_time(*linked, RelativePath::from_str(path))), 777u) << path;
    // Looks for the same key directly under the linked id. The two reads above would also pass if
    // the record were written to both places; this load has to fail.
    auto under_linked =
        block_on(store::handles::ReadHandle(mutable_store)
                     .load(linked_id, file_modified_time_key(context->instance_id, RelativePath::from_str(path)), 0));
    EXPECT_FALSE(under_linked) << path << ": kept under the linked repository's id";
  }
}

TEST_F(Scan, RealizeReportsOnlyNewEntriesTheReferenceKnows) {
  write_with_mtime(dir / "a.txt", "a");
  write_with_mtime(dir / "d" / "b.txt", "b");
  // Taken before `zzz.txt` is written, so that file is on disk but unknown to the reference.
  auto reference = mirror();
  write_with_mtime(dir / "zzz.txt", "untracked");
  auto out = scan(State::new_empty(), reference, ScanKind::Realize);
  ASSERT_EQ(out.error, "");
  // The folder `d` may be scanned in a task of its own, so the order between it and the root's
  // entries isn't relied on.
  std::sort(out.changes.begin(), out.changes.end());
  EXPECT_EQ(out.changes, (std::vector<std::string>{"A a.txt", "A d", "A d/b.txt"}));
  // Two files and one folder; `zzz.txt` is neither reported nor counted.
  EXPECT_EQ(out.stats.added.load(), 3u);
}

TEST_F(Scan, ADryRunWritesNoRecordAndNoProbe) {
  write_with_mtime(dir / "a.txt", "text");
  auto state = mirror();
  auto dry = scan(state, state, ScanKind::Realize, "", /*dry_run=*/true);
  ASSERT_EQ(dry.error, "");
  // A dry run still compares content and counts it; what it leaves out is the writing.
  EXPECT_EQ(dry.stats.content_checks.load(), 1u);
  EXPECT_EQ(record_of("a.txt"), 0u);
  EXPECT_FALSE(stdfs::exists(dir / ".vorn" / "mtime-probe"));
}

TEST_F(Scan, AVanishedDirectoryIsDeletedTopDownOrBottomUpByKind) {
  // All nodes exist in the State alone; the disk holds none of them.
  auto state = State::new_empty();
  const uint32_t a = add(state, context, 0, "a", 0);
  const uint32_t b = add(state, context, a, "b", 0);
  add(state, context, a, "x");  // the head of the chain: listed before b
  add(state, context, b, "y");

  // Has to come first. Realize leaves no marks, so the State is still unchanged when the claiming
  // scan below uses it.
  auto realize = scan(state, state, ScanKind::Realize);
  ASSERT_EQ(realize.error, "");
  EXPECT_EQ(realize.changes, (std::vector<std::string>{"D a", "D a/x", "D a/b", "D a/b/y"}));

  auto claiming = scan(state, state, ScanKind::Stage);
  ASSERT_EQ(claiming.error, "");
  // A folder is emitted after everything in it, while Realize above names the folder first.
  EXPECT_EQ(claiming.changes, (std::vector<std::string>{"D a/x", "D a/b/y", "D a/b", "D a"}));
  EXPECT_TRUE(NodeFlags{flags_of(state, context, a)}.contains(NodeFlags::StagedDelete | NodeFlags::DirtyDelete));
}

TEST_F(Scan, AFileReplacingADirectoryIsADeleteWithTheSubtreeThenAnAdd) {
  auto state = State::new_empty();
  // The State holds `d` as a folder with a file in it, and the disk has a regular file of that
  // name.
  const uint32_t d = add(state, context, 0, "d", 0);
  add(state, context, d, "f");
  write_with_mtime(dir / "d", "now a file");
  auto out = scan(state, state, ScanKind::Realize);
  ASSERT_EQ(out.error, "");
  // The deletion covers the whole old subtree before the name is added again. The reference holds
  // `d` as a folder, and the new file is still reported.
  EXPECT_EQ(out.changes, (std::vector<std::string>{"D d", "D d/f", "A d"}));
}

// What a consumer of an Add reads: its change flags come from the node as
// the target State holds it after the scan's marks; a new file's side is the
// node as it was added (File and DirtyAdd), a replacing folder's side the
// node as it now stands; without a node, the disk side.
TEST_F(Scan, TheAddsOfAScanCarryTheFlagsOfTheirNodes) {
  namespace cf = change::Flags;
  const uint16_t staged_dirty = cf::Staged | cf::Dirty;
  // Lacks StagedAdd even for the Stage case: the side shows the node at the moment it was added,
  // before the staged mark.
  const uint16_t new_file = NodeFlags::File | NodeFlags::DirtyAdd;
  const uint16_t new_folder = NodeFlags::StagedAdd | NodeFlags::DirtyAdd;
  struct Case {
    uint8_t kind;
    bool replacement;  // a folder on disk where the target holds a file
    std::vector<std::string> changes;
    uint16_t add_flags;  // of the Add, the last change
    uint16_t side_flags;
  };
  // The first two cases are new files, the other three replacements. In the last two the scan
  // gives the new folder no node, so change and side flags are both 0.
  for (const Case& c : {
           Case{ScanKind::Stage, false, {"A n"}, staged_dirty, new_file},
           Case{ScanKind::MarkDirty, false, {"A n"}, cf::Dirty, new_file},
           Case{ScanKind::Stage, true, {"D n", "A n"}, staged_dirty, new_folder},
           Case{ScanKind::MarkDirty, true, {"D n", "A n"}, 0, 0},
           Case{ScanKind::Realize, true, {"D n", "A n"}, 0, 0},
       }) {
    // The case before left a file or a folder under this name, and either would get in the way of
    // the next one.
    stdfs::remove_all(dir / "n");
    auto target = State::new_empty();
    if (c.replacement) {
      add(target, context, 0, "n");
      stdfs::create_directories(dir / "n");
    } else {
      write_with_mtime(dir / "n", "new");
    }
    auto out = scan(target, target, c.kind);
    ASSERT_EQ(out.error, "") << int(c.kind);
    ASSERT_EQ(out.changes, c.changes) << int(c.kind) << c.replacement;
    // The Add comes last in every case, which the comparison of `changes` above has just ensured.
    EXPECT_EQ(out.flags.back(), c.add_flags) << int(c.kind) << c.replacement;
    EXPECT_EQ(out.to_flags.back(), c.side_flags) << int(c.kind) << c.replacement;
  }
}

TEST_F(Scan, NestedRepositoriesAndTheDotDirectoryAreSkipped) {
  // A ".vorn" directory inside `nested` is what makes it a repository of its own.
  write_with_mtime(dir / "nested" / ".vorn" / "id", "x");
  write_with_mtime(dir / "nested" / "inner.txt", "x");
  write_with_mtime(dir / ".vorn" / "config.toml", "x");
  write_with_mtime(dir / "top.txt", "x");
  auto state = State::new_empty();
  // Verify reports new entries even with an empty reference. Under Realize nothing would be
  // reported here, and skipping couldn't be told from not knowing.
  auto out = scan(state, state, ScanKind::Verify);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.changes, std::vector<std::string>{"A top.txt"});
}

TEST_F(Scan, EntriesThatDifferOnlyByLetterCaseFailTheScanAndChangeNothing) {
  // Both files can exist side by side only on a file system that keeps letter case apart.
  write_with_mtime(dir / "tex" / "Tex.png", "1");
  write_with_mtime(dir / "tex" / "tex.png", "2");
  auto state = State::new_empty();
  // The folder is known to the State, so its child list can be checked afterwards.
  const uint32_t tex = add(state, context, 0, "tex", 0);
  auto status = scan(state, state, ScanKind::Status);
  EXPECT_NE(status.error.find("tex/Tex.png"), std::string::npos) << status.error;
  EXPECT_NE(status.error.find("tex/tex.png"), std::string::npos) << status.error;
  // Status would normally add a node for each new file. The clash has to stop that for both
  // entries, so no child appears.
  EXPECT_EQ(block_on(state->node_children(context, tex))->size(), 0u);
}

TEST_F(Scan, ANewFileInAMarkingScanGetsANodeAndAStaleNodeIsDiscarded) {
  write_with_mtime(dir / "d" / "new.txt", "n");
  auto target = State::new_empty();
  const uint32_t d = add(target, context, 0, "d", 0);
  // A leftover of an earlier dirty add: the node is there, the file isn't, and the reference
  // doesn't hold it.
  const uint32_t stale = add(target, context, d, "gone.txt", NodeFlags::File | NodeFlags::DirtyAdd);
  auto reference = State::new_empty();
  add(reference, context, 0, "d", 0);
  auto out = scan(target, reference, ScanKind::Status);
  ASSERT_EQ(out.error, "");
  // The stale node gives no deletion, since nothing the reference knows has gone.
  EXPECT_EQ(out.changes, std::vector<std::string>{"A d/new.txt"});
  auto found = block_on(target->find_node_link(context, "d/new.txt"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(NodeFlags{flags_of(target, context, found->node)}.contains(NodeFlags::File | NodeFlags::DirtyAdd));
  // No discard set was passed, so the scan applies the queued discards itself, and the mark is
  // there once the stream has been joined.
  EXPECT_TRUE((flags_of(target, context, stale) & NodeFlags::Discarded) != 0);
}

TEST_F(Scan, AnExcludedUntrackedPathGivesAnEmptyStreamWithoutAScan) {
  const std::string_view rules = "out/\n";
  auto parsed = filter::parse_filter(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rules.data()), rules.size()), "rules");
  ASSERT_TRUE(parsed);
  auto filtering = std::make_shared<filter::Filter>(std::move(*parsed), filter::FilterInstance());
  // Same stores as before; the filter is the difference.
  context = make_context(filtering);
  write_with_mtime(dir / "out" / "x", "1");
  auto state = State::new_empty();
  // Goes through the queuing entry, which is the one that checks the path against the filter
  // before scanning.
  auto out = scan(state, state, ScanKind::Status, "out/x", false, std::make_shared<WalkDiscards>(), true);
  ASSERT_EQ(out.error, "");
  EXPECT_TRUE(out.changes.empty());
  // The helper as this caller reads it: the excluded path is excluded, a
  // sibling outside the rule is not.
  const uint8_t mode = filter::FilterMode::Ignore | filter::FilterMode::View;
  EXPECT_TRUE(filtering->excludes_any_kind(filtering->parent_exclusion_states(RelativePath::from_str("out/x")),
                                           RelativePath::from_str("out/x"), mode));
  EXPECT_FALSE(filtering->excludes_any_kind(filtering->parent_exclusion_states(RelativePath::from_str("in/x")),
                                            RelativePath::from_str("in/x"), mode));
  // A tracked (here: staged) file below the excluded folder is still scanned.
  auto tracked = mirror();
  const uint32_t x = block_on(tracked->find_node_link(context, "out/x"))->node;
  // The staged mark is what makes the file count as tracked, so the exclusion no longer ends the
  // scan early.
  set_flags(tracked, context, x, NodeFlags::File | NodeFlags::StagedModify);
  // Length and time stay the same. The excluded scan above compared nothing and so left no record,
  // which means this change is found by content.
  write_with_mtime(dir / "out" / "x", "2");
  auto changed = scan(tracked, tracked, ScanKind::Status, "out/x", false, std::make_shared<WalkDiscards>(), true);
  ASSERT_EQ(changed.error, "");
  EXPECT_EQ(changed.changes, std::vector<std::string>{"M out/x"});
  // Unfiltered, the same scan reports the file.
  context = make_context(nullptr);
  auto plain = scan(state, state, ScanKind::Status, "out/x", false, std::make_shared<WalkDiscards>(), true);
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(plain.changes, std::vector<std::string>{"A out/x"});
}

TEST_F(Scan, AnUnreadableEntryFailsTheScan) {
  write_with_mtime(dir / "d" / "broken", "1");
  auto state = mirror();
  vorn_io::testing::FaultHooks hooks;
  // Fails for the one name and hands all others to the real call, so the scan gets as far as that
  // entry and the error belongs to it.
  hooks.fstatat = [](int fd, const char* name, struct ::stat* st, int flags) {
    if (std::string_view(name) == "broken") {
      errno = EIO;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().fstatat(fd, name, st, flags);
  };
  auto out = scan(state, state, ScanKind::Realize);
  // The context that was added on the way up is looked for in the trace, the system's own message
  // for EIO in the error text.
  EXPECT_NE(out.trace.find("Unusable directory entry"), std::string::npos) << out.trace;
  EXPECT_NE(out.error.find("Input/output error"), std::string::npos) << out.error;
}

TEST_F(Scan, ANameThatIsNotTextFailsTheScanWithTheLossyName) {
  write_with_mtime(dir / "d" / "ok.txt", "1");
  // The byte 0xff can't occur in UTF-8. The hex escape ends at the dot, which is no hex digit.
  std::ofstream(dir / "d" / "bad\xff.txt") << "2";
  auto state = mirror_without_bad();
  auto out = scan(state, state, ScanKind::Verify);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing where the bad byte
  // was.
  EXPECT_NE(out.error.find("bad\xef\xbf\xbd.txt"), std::string::npos) << out.error;
  EXPECT_NE(out.trace.find("InvalidArguments"), std::string::npos) << out.trace;
  EXPECT_NE(out.trace.find("Unusable directory entry"), std::string::npos) << out.trace;
}

// A working tree whose root is a regular file named in bytes that are not
// text: the listing of the scan's root refuses it, naming the file.
TEST_F(Scan, ARootFileWhoseNameIsNotTextFailsTheListing) {
  const stdfs::path root = dir / "scene\xff.blend";
  std::ofstream(root) << "SCENE";
  std::array<uint8_t, 16> instance{};
  instance.fill(4);
  // The root of this context is the file itself, with ".vorn" beside it in the temporary
  // directory.
  context = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(ContextPaths{root, dir / ".vorn"}, immutable, mutable_store, partition,
                                        instance, RemoteState::no_remote(), nullptr,
                                        RepositoryContext::default_filesystem(root))
          .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  auto state = State::new_empty();
  // One kind that marks nodes and one that doesn't; both must fail at the listing, before any
  // change is emitted.
  for (uint8_t kind : {ScanKind::Status, ScanKind::Verify}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto out = scan(state, state, kind);
    EXPECT_NE(out.error.find("scene\xef\xbf\xbd.blend"), std::string::npos) << out.error;
    EXPECT_NE(out.trace.find("Failed to list the path"), std::string::npos) << out.trace;
    EXPECT_TRUE(out.changes.empty());
  }
  // The failed scans must leave the file's content as it was.
  std::ifstream kept(root, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "SCENE");
}

TEST(ScanNodeChecks, TypesAgreeTable) {
  struct Case {
    uint16_t flags, mask;
    bool dir, agree;
  };
  // Rows are node flags, entry mask, whether the entry is a directory, and the answer. Flags 0x0
  // and 0x2 agree with the directory entry and not with the other one; 0x1 agrees with the entry
  // that is no directory.
  for (const Case& c : {Case{0x1, 1, false, true}, Case{0x2, 0, true, true}, Case{0x2, 1, false, false},
                        Case{0x0, 1, false, false}, Case{0x0, 0, true, true}}) {
    EXPECT_EQ(types_agree(c.flags, c.mask, c.dir), c.agree) << c.flags << " " << c.mask << " " << c.dir;
  }
}

}  // namespace
}  // namespace vorn_revision::state
