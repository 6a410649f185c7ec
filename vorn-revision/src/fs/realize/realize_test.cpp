/*
 * Checks that turning the difference between two stored revision trees into changes on disk yields
 * the right files, events, counters and errors. Most tests describe trees as plain lists: `lay`
 * writes the current one into a temporary directory, `build` stores both as states, `sync`
 * realizes the target, and `disk()` is compared with the expected map. All repository contexts of
 * one fixture share its stores and working directory, so a linked repository is simply another
 * partition whose content is already at hand. Local edits must be laid after the current tree and
 * before the sync. Later tests skip `sync` and call the clone, link, merge and clean-up steps
 * directly, some under a manual clock.
 */
#include "vorn-revision/src/fs/realize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/time.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/dependency/dependency.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/clone.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/diff.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::fs::realize {
namespace {

namespace stdfs = std::filesystem;
using namespace state::test_support;
using change::FileAction;
using node::NodeFlags;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using revision::sync::SyncRealizeStats;
using state::State;
using vorn_base::types::Hash;

// Seconds since the epoch. `write_text` stamps it on every file it makes, so a local edit laid
// over a tracked file carries the same modification time as the file it replaces, and the time
// alone cannot give the edit away.
constexpr int64_t kPast = 1'600'000'000;

// Sets the access and the modification time to the same whole second. The ASSERT leaves only this
// helper, so a caller goes on after a failure, although the test is then marked as failed.
void set_mtime(const stdfs::path& p, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Replaces whatever stands at the path, even a directory with all it holds, which is how a test
// swaps one kind of entry for another. Permissions are set explicitly so the umask has no say, and
// the time comes last because writing the content would move it again.
void write_text(const stdfs::path& p, std::string_view text, bool exec = false) {
  stdfs::create_directories(p.parent_path());
  stdfs::remove_all(p);
  std::ofstream(p, std::ios::binary) << text;
  stdfs::permissions(p, exec ? stdfs::perms(0755) : stdfs::perms(0644));
  set_mtime(p, kPast);
}

// Returns an empty string for a file that cannot be opened, so a comparison with non-empty text
// also fails when the file is missing, without a separate existence check.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One entry of a tree: a file (content, executable, an identity that moves
// keep) or, with `dir`, a directory.
struct Entry {
  std::string path;
  std::string content;
  bool exec = false;
  bool dir = false;
  // The same non-zero value in two trees gives both files the same address context, and that is
  // how a test declares a move: `x.txt` and `y.txt` with id 2 are reported as one move rather than
  // a delete and an add.
  uint8_t id = 0;  // 0: a fresh identity per path
};
using Tree = std::vector<Entry>;

// "path" -> content ("*" appended when executable), "dir/" for directories.
using Disk = std::map<std::string, std::string>;

// Gives the map `disk()` should return once the tree is realized. Every parent is listed too:
// `d/e/y.txt` also yields `d/e/` and `d/`. The inner loop ends because the parent of a single name
// is the empty path.
Disk disk_of(const Tree& tree) {
  Disk out;
  for (const auto& e : tree) {
    if (e.dir) {
      out[e.path + "/"] = "";
    } else {
      out[e.path] = e.content + (e.exec ? "*" : "");
    }
    for (stdfs::path p = stdfs::path(e.path).parent_path(); !p.empty(); p = p.parent_path()) out[p.string() + "/"] = "";
  }
  return out;
}

// What one run left behind. On success `error` and `trace` stay empty and `code` stays 0. The
// events are kept in either case, so a test can look at them after a refusal as well.
struct Outcome {
  std::string error;
  std::string trace;  // the error's trace, context texts included
  int32_t code = 0;
  // Sorted after the run, so arrival order is lost. The tests read action 0 as modify, 1 as add, 2
  // as delete and 3 as move; the last number is 1 for a file and 0 for a directory.
  std::vector<std::string> files;  // "<action> <path> <size> <file flag>"
  // One row of nine counters per progress event, in arrival order. The tests read index 0 as files
  // written, 1 as files queued, 2 as entries removed, 3 as excluded directories removed, 6 and 7
  // as the byte counts, and 8 as 1 once discovery is complete.
  std::vector<std::vector<uint64_t>> progress;
  // Kept in arrival order, unlike `files`, because the start, edge and end lines only make sense
  // in sequence.
  std::vector<std::string> dependencies;  // "start n", "<from> -> <to> [tags]", "end n"
};

// Owns the working directory, a second directory for scratch content, and the stores behind every
// context. Members are destroyed in reverse order of declaration, so the default context goes
// before the stores it was built from, and the directories go last.
class RealizeTree : public ::testing::Test {
 public:
  // Makes `.vorn` first, then opens the mutable store over the immutable one, and only then builds
  // the default context, which needs both stores and the directory.
  RealizeTree() {
    stdfs::create_directories(dir / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    context = make_context(nullptr);
  }

  // Same partition as the default context, so states and content stored through either are found
  // by the other; only the filter differs.
  SharedContext make_context(std::shared_ptr<const filter::Filter> filter) {
    return make_context_of(partition, std::move(filter));
  }
  // Contexts made here differ only in partition, filter and remote. Since they share the stores, a
  // state serialized under one partition can be cloned through a link from another without a
  // remote, and a test that wants a refusal has to pass one in.
  SharedContext make_context_of(vorn_base::types::Partition id, std::shared_ptr<const filter::Filter> filter,
                                RemoteState remote = RemoteState::no_remote()) {
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    return std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, mutable_store, id,
                                          instance, std::move(remote), std::move(filter),
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  }

  // Stores the entry's content in partition `into` and returns its address. The bytes go through a
  // scratch file below `source`, outside the working directory, so `disk()` never lists it and
  // building a state leaves the working tree as it was.
  vorn_base::types::Address store_content(const Entry& e, vorn_base::types::Partition into) {
    const stdfs::path scratch = source / "blob";
    stdfs::create_directories(source.path());
    write_text(scratch, e.content);
    vorn_base::types::Context id;
    // An explicit id fills the whole context with that byte, so id 1 gives bytes of 0x01. Without
    // one the byte comes from the path's hash with the top bit set, which puts it in 0x80 to 0xff,
    // apart from the small ids the tests choose.
    id.bytes.fill(e.id != 0 ? e.id : static_cast<uint8_t>(std::hash<std::string>{}(e.path) | 0x80));
    auto written = vorn_revision::testing::run_command(vorn_storage::write::write_from_file(
        vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(scratch),
        vorn_storage::store_access::store_access(immutable), id, into, nullptr, {}));
    EXPECT_TRUE(written);
    return written->address;
  }

  // A stored State holding the tree; `before_storing` sees it with its ids by path.
  SharedState build(
      const Tree& tree,
      const std::function<void(const SharedState&, std::map<std::string, uint32_t>&)>& before_storing = {},
      SharedContext in = nullptr) {
    // Hides the member of the same name, so everything below, including the partition content is
    // stored in, uses `in` when it is given. This is how the tree of a linked repository is built.
    SharedContext context = in ? in : this->context;
    auto state = State::new_empty();
    // The root is node 0 under the empty path. Seeding it here is what ends the recursion of
    // `ensure_dir`.
    std::map<std::string, uint32_t> ids{{"", 0}};
    // Returns the node of a directory and first creates the parents that are missing. For
    // `outer/inner` it asks for `outer`, which asks for the empty path and gets 0; then `outer` is
    // added below 0 and `inner` below `outer`. A path met again returns its recorded id, so a
    // directory is added once however many entries lie below it. The lambda is handed to itself
    // because it has no name to call inside its own body.
    auto ensure_dir = [&](const std::string& path, auto& self) -> uint32_t {
      if (auto found = ids.find(path); found != ids.end()) return found->second;
      const stdfs::path p(path);
      const uint32_t parent = self(p.parent_path().string(), self);
      return ids[path] = add(state, context, parent, p.filename().string(), 0);
    };
    for (const auto& e : tree) {
      if (e.dir) {
        ensure_dir(e.path, ensure_dir);
        continue;
      }
      const stdfs::path p(e.path);
      const uint32_t parent = ensure_dir(p.parent_path().string(), ensure_dir);
      const uint32_t id = add(state, context, parent, p.filename().string(), NodeFlags::File);
      ids[e.path] = id;
      const auto address = store_content(e, context->repository_id);
      // The address is known only once the content is stored, so the node is added bare and
      // completed here. Mode 1 stands for an executable file and 0 for a plain one.
      rewrite_node(state, context, id, [&](node::Node& n) {
        n.address = address;
        n.size = e.content.size();
        n.mode = e.exec ? 1 : 0;
      });
    }
    // A directory's address stands for everything below it, so a diff
    // descends exactly into the directories whose content differs.
    for (const auto& [path, id] : ids) {
      // Passes over the root and the files, which already carry the address of their content.
      // Links cannot turn up here, since `before_storing` has not run yet.
      if (path.empty() ||
          std::any_of(tree.begin(), tree.end(), [&](const Entry& e) { return !e.dir && e.path == path; })) {
        continue;
      }
      // Gathers path, content and executable mark of every entry below the directory. The `id` is
      // left out, so two trees that differ only in an identity below a directory give that
      // directory equal addresses.
      std::string below;
      for (const auto& e : tree) {
        if (e.path.starts_with(path + "/")) below += e.path + "\n" + e.content + (e.exec ? "*" : "") + "\n";
      }
      const uint64_t h = std::hash<std::string>{}(below);
      rewrite_node(state, context, id, [&](node::Node& n) {
        // Spreads the 64-bit hash over the first eight bytes, lowest byte first. Byte 31 is set so
        // that the address hash is not all zero whatever `h` turns out to be.
        for (int i = 0; i < 8; ++i) n.address.hash.bytes[i] = static_cast<uint8_t>(h >> (8 * i));
        n.address.hash.bytes[31] = 1;
      });
    }
    // Runs after the directory addresses are fixed and just before storing. A link added here is
    // therefore not reflected in its parent's address; below a directory other than the root, a
    // test that needs the diff to descend must change that address itself.
    if (before_storing) before_storing(state, ids);
    return reloaded(state, context);
  }

  // Only adds and overwrites: what the tree does not name stays on disk. That lets a test lay the
  // current tree first and local edits over it, but it also means a table-driven test has to clear
  // the directory between cases.
  void lay(const Tree& tree) {
    for (const auto& e : tree) {
      if (e.dir) {
        stdfs::create_directories(dir / e.path);
      } else {
        write_text(dir / e.path, e.content, e.exec);
      }
    }
  }

  // Reads the working tree back in the form `disk_of` produces, so the two can be compared whole.
  // An unexpected leftover fails a test just as a missing file does.
  Disk disk() {
    Disk out;
    for (auto it = stdfs::recursive_directory_iterator(dir.path()); it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string rel = stdfs::relative(it->path(), dir.path()).string();
      if (rel == ".vorn") {
        // Without this the iterator would skip the `.vorn` entry itself but still walk into it,
        // and the repository's own files would appear in the result.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) {
        out[rel + "/"] = "";
        continue;
      }
      // The owner's bit decides whether the star is added. The checks below then demand that group
      // and others agree with it: 0755 and 0644 pass, while 0744 fails because only one of the
      // three execute bits is set.
      const auto perms = stdfs::status(it->path()).permissions();
      const bool exec = (perms & stdfs::perms::owner_exec) != stdfs::perms::none;
      if (exec) {
        EXPECT_EQ(perms & stdfs::perms(0111), stdfs::perms(0111)) << rel << ": execute bits set all or none";
      } else {
        EXPECT_EQ(perms & stdfs::perms(0111), stdfs::perms::none) << rel << ": execute bits set all or none";
      }
      out[rel] = read_text(it->path()) + (exec ? "*" : "");
    }
    return out;
  }

  // Runs a coroutine to its end with a dispatcher that records the file, dependency and progress
  // events, then returns them together with the error. A failure of the body is reported in the
  // Outcome and not asserted here, since many tests expect one.
  template <class Body>
  Outcome run(Body body, interface::VornGlobalArgs args = {}) {
    // Shared between this call and the event handler, which holds its own reference, so the
    // storage lives as long as either needs it. The mutex guards it because events may be
    // delivered on another thread than the one that reads the result.
    auto captured = std::make_shared<std::pair<std::mutex, Outcome>>();
    auto dispatcher = relay::EventDispatcher::make([captured](const event::VornEvent& e) {
      std::lock_guard lock(captured->first);
      if (auto p = e.get_if<179>()) {
        // Composes the action, path, size and file flag, in that order. Adding a five-byte
        // `new/a.txt` becomes `1 new/a.txt 5 1`.
        captured->second.files.push_back(std::to_string(p->f2.value) + " " + p->f0.to_string() + " " +
                                         std::to_string(p->f1) + " " + std::to_string(p->f3));
      }
      if (auto p = e.get_if<137>()) captured->second.dependencies.push_back("start " + std::to_string(p->f0));
      if (auto p = e.get_if<139>()) captured->second.dependencies.push_back("end " + std::to_string(p->f0));
      if (auto p = e.get_if<138>()) {
        std::string line = p->f0.to_string() + " -> " + p->f1.to_string();
        for (const auto& tag : p->f2) line += " " + tag.to_string();
        captured->second.dependencies.push_back(std::move(line));
      }
      if (auto p = e.get_if<180>()) {
        captured->second.progress.push_back({p->f0, p->f1, p->f2, p->f3, p->f4, p->f5, p->f6, p->f7, p->f8});
      }
    });
    auto done = vorn_revision::testing::run_command_with(std::move(args), std::move(body), std::move(dispatcher));
    std::lock_guard lock(captured->first);
    Outcome out = std::move(captured->second);
    // Makes the list independent of the order in which parallel work finishes. Expected lists must
    // be written in plain string order: `2 d 0 0` comes before `2 d/e 0 0` because a space sorts
    // before a slash.
    std::sort(out.files.begin(), out.files.end());
    if (!done) {
      out.error = done.error().to_string();
      out.code = vorn_base::error::result_code(done.error());
      out.trace = done.error().trace().to_string();
    }
    return out;
  }

  // Opens a file system operation, realizes the target inside it and finalizes it even when the
  // realize failed, so a refused sync does not leave the operation open. The result of the
  // finalize is dropped and the realize's own result is what the test sees. The same context
  // serves for the current and the target state.
  static SyncResult<void> realize_body(SharedContext context, SyncOptions options, SharedState current,
                                       SharedState target) {
    auto begun = co_await filesystem_provider::begin_operation_of(context);
    if (!begun) co_return std::unexpected(revision::sync::from_fs(std::move(begun).error()));
    auto realizing = realize_state(std::move(options), context, context, *begun, current, target);
    auto done = co_await std::move(realizing);
    (void)co_await (*begun)->finalize();
    co_return done;
  }

  // Uses the fixture's current `context`, so a test that replaces that member changes what this
  // runs with. Force and dry run travel in the global arguments and not in the options, which is
  // why they are separate parameters.
  Outcome sync(SharedState current, SharedState target, SyncOptions options = {}, bool force = false,
               bool dry_run = false) {
    interface::VornGlobalArgs args;
    args.force = force;
    args.dry_run = dry_run;
    return run(realize_body(context, std::move(options), std::move(current), std::move(target)), std::move(args));
  }

  ::test_support::TempDir dir;
  ::test_support::TempDir source;
  // The working repository's own id. Tests with links fill another id with a byte of their own, so
  // that the linked repository is a different partition in the same stores.
  vorn_base::types::Partition partition{};
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  SharedContext context;
};

// --- the change list table -----------------------------------------------------------------------

struct RealizeCase {
  std::string name;
  Tree before;
  Tree after;
  // Must be in the sorted order that `run` leaves the events in.
  std::vector<std::string> files;  // file events expected
  bool all_written = true;         // false: a rename carried some content
};

// Each case starts from an emptied directory that holds exactly the current tree, so no local work
// is in the way and every change must be applied. The disk, the events and the final counters are
// checked against each other.
TEST_F(RealizeTree, EveryKindOfChangeReachesTheDiskWithItsEventsAndCounters) {
  // In the unchanged move, `a/x.txt` and `b/y.txt` share id 1. The expected events are therefore
  // one move of 4 bytes, plus the new directory `b` and the emptied directory `a`, with no add or
  // delete of the file itself. In the executable case `run.sh` gets its bit on disk without any
  // event.
  const std::vector<RealizeCase> cases = {
      {"add a file in a new directory",
       {{"keep.txt", "k"}},
       {{"keep.txt", "k"}, {"new/a.txt", "hello"}},
       {"1 new 0 0", "1 new/a.txt 5 1"}},
      {"modify a file", {{"a.txt", "old"}}, {{"a.txt", "newer"}}, {"0 a.txt 5 1"}},
      {"delete a file", {{"a.txt", "a"}, {"b.txt", "b"}}, {{"b.txt", "b"}}, {"2 a.txt 0 1"}},
      {"delete a directory with its files",
       {{"d/x.txt", "x"}, {"d/e/y.txt", "y"}, {"z.txt", "z"}},
       {{"z.txt", "z"}},
       {"2 d 0 0", "2 d/e 0 0", "2 d/e/y.txt 0 1", "2 d/x.txt 0 1"}},
      {"move a file unchanged",
       {{"a/x.txt", "same", false, false, 1}},
       {{"b/y.txt", "same", false, false, 1}},
       {"1 b 0 0", "2 a 0 0", "3 b/y.txt 4 1"},
       false},
      {"move a file with new content",
       {{"x.txt", "one", false, false, 2}},
       {{"y.txt", "two!", false, false, 2}},
       {"3 y.txt 4 1"}},
      {"executable bits all or none",
       {{"run.sh", "#!", false}, {"tool", "t", true}},
       {{"run.sh", "#!", true}, {"tool", "t2", false}},
       {"0 tool 2 1"}},  // a bit alone is carried, not realized
      {"an empty directory arrives and one goes",
       {{"gone", "", false, true}},
       {{"empty", "", false, true}},
       {"1 empty 0 0", "2 gone 0 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes `.vorn` away as well, so it is made again before the context is used.
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir / ".vorn");
    lay(c.before);
    auto current = build(c.before);
    auto target = build(c.after);
    auto out = sync(current, target);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(disk(), disk_of(c.after));
    EXPECT_EQ(out.files, c.files);
    // At least the first tick and the closing one. This is an ASSERT because `front()` and
    // `back()` have no meaning on an empty list.
    ASSERT_GE(out.progress.size(), 2u);
    // The ticker's first tick goes out at once, before anything is counted.
    EXPECT_EQ(out.progress.front()[8], 0u);
    const auto& last = out.progress.back();
    EXPECT_EQ(last[8], 1u) << "discovery complete";
    // A renamed file is counted as queued but not as written, so the two counters agree only when
    // no rename carried its content. A move with new content does write the file and stays in this
    // branch.
    if (c.all_written) {
      EXPECT_EQ(last[0], last[1]) << "every file queued was written";
      EXPECT_EQ(last[6], last[7]) << "every byte queued was written";
    } else {
      EXPECT_EQ(last[0], 0u) << "a renamed file is not written again";
      EXPECT_EQ(last[1], 1u);
    }
    // Derived from the expected events so the counter cannot drift from them. Deleting `d` with
    // `d/x.txt`, `d/e` and `d/e/y.txt` gives four lines and so a count of 4; directories count
    // like files.
    const auto deletes = static_cast<uint64_t>(
        std::count_if(c.files.begin(), c.files.end(), [](const std::string& f) { return f.starts_with("2 "); }));
    EXPECT_EQ(last[2], deletes) << "each delete applied is one entry removed";
    EXPECT_EQ(last[3], 0u) << "no excluded directory was emptied";
    // Looks for temporary siblings left by writes. Unlike `disk()`, this walk goes into `.vorn`
    // too, so a leftover there is noticed as well.
    size_t left = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir.path())) {
      if (entry.path().string().ends_with(".~vorntemp")) ++left;
    }
    EXPECT_EQ(left, 0u);
  }
}

// The delete and the add name the same path, so `k` appears in two events. Those are sorted and do
// not show which was applied first; the comparison of the disk proves that the new entry survived
// the removal of the old one.
TEST_F(RealizeTree, AKindChangeAtOnePathReachesTheDisk) {
  // One path both deleted and added in one realize (file <-> directory).
  const std::vector<RealizeCase> cases = {
      {"a file becomes a directory",
       {{"k", "file"}},
       {{"k/inner.txt", "in"}},
       {"1 k 0 0", "1 k/inner.txt 2 1", "2 k 0 1"}},
      {"a directory becomes a file",
       {{"k/inner.txt", "in"}},
       {{"k", "file"}},
       {"1 k 4 1", "2 k 0 0", "2 k/inner.txt 0 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir / ".vorn");
    lay(c.before);
    auto current = build(c.before);
    auto target = build(c.after);
    auto out = sync(current, target);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(disk(), disk_of(c.after));
    EXPECT_EQ(out.files, c.files);
    ASSERT_GE(out.progress.size(), 2u);
    // The ticker's first tick goes out at once, before anything is counted.
    EXPECT_EQ(out.progress.front()[8], 0u);
    const auto& last = out.progress.back();
    EXPECT_EQ(last[8], 1u) << "discovery complete";
    // Both cases keep the default, as a change of kind writes its files afresh: 2 bytes for `in`
    // in the first case and 4 for `file` in the second.
    if (c.all_written) {
      EXPECT_EQ(last[0], last[1]) << "every file queued was written";
      EXPECT_EQ(last[6], last[7]) << "every byte queued was written";
    } else {
      EXPECT_EQ(last[0], 0u) << "a renamed file is not written again";
      EXPECT_EQ(last[1], 1u);
    }
    const auto deletes = static_cast<uint64_t>(
        std::count_if(c.files.begin(), c.files.end(), [](const std::string& f) { return f.starts_with("2 "); }));
    EXPECT_EQ(last[2], deletes) << "each delete applied is one entry removed";
    EXPECT_EQ(last[3], 0u) << "no excluded directory was emptied";
    size_t left = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir.path())) {
      if (entry.path().string().ends_with(".~vorntemp")) ++left;
    }
    EXPECT_EQ(left, 0u);
  }
}

// The dry run must produce the events of a real one while the disk stays as it was. The snapshot
// is taken after the states are built and compared whole.
TEST_F(RealizeTree, ADryRunWritesNothingYetReportsEverything) {
  const Tree before{{"a.txt", "a"}, {"d/b.txt", "b"}};
  const Tree after{{"a.txt", "changed"}, {"n/c.txt", "c"}};
  lay(before);
  auto current = build(before);
  auto target = build(after);
  const Disk untouched = disk();
  auto out = sync(current, target, {}, false, true);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(disk(), untouched);
  EXPECT_EQ(out.files,
            (std::vector<std::string>{"0 a.txt 7 1", "1 n 0 0", "1 n/c.txt 1 1", "2 d 0 0", "2 d/b.txt 0 1"}));
  const auto& last = out.progress.back();
  // Of the five events, `a.txt` and `n/c.txt` are the two files queued, and `d` with `d/b.txt` are
  // the two removals. Removals are counted although nothing was removed, while the written counter
  // stays at 0.
  EXPECT_EQ(last[0], 0u) << "nothing written";
  EXPECT_EQ(last[1], 2u);
  EXPECT_EQ(last[2], 2u);
  EXPECT_EQ(last[3], 0u) << "no excluded directory was emptied";
}

// Passing one state as both sides leaves the diff nothing to report. The last progress row is zero
// throughout except for index 8, which shows that discovery ran to its end.
TEST_F(RealizeTree, AnUnchangedTargetRealizesNothing) {
  const Tree tree{{"a.txt", "a"}};
  lay(tree);
  auto current = build(tree);
  auto out = sync(current, current);
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.files.empty());
  ASSERT_GE(out.progress.size(), 2u);
  EXPECT_EQ(out.progress.back(), (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

// --- verification -------------------------------------------------------------------------------

struct VerifyCase {
  std::string name;
  Tree before;  // the current State
  Tree after;   // the target State
  // Laid over the current tree, so it replaces only the files it names and may add untracked ones.
  Tree local;   // written over the laid-out current tree
  // Removed after `local` has been laid. Plain files only, one call for each path.
  std::vector<std::string> removed_locally;
  // Passed on as `forward_changes`: with it, a local edit stays and the sync succeeds; without it,
  // the same edit makes the sync fail.
  bool forward = false;
  std::string error;  // empty: success
  // Parent directories may be left out, since the loop adds them before comparing.
  Disk expected;      // the disk afterwards (also on refusal)
};

// With `a.txt` as `base`, incoming `theirs` and local `mine!`, the sync refuses by default and
// succeeds with forwarding, and in both cases the file still reads `mine!`. A locally deleted file
// is no reason to refuse: by default it comes back as `theirs`, and with forwarding it stays away.
TEST_F(RealizeTree, LocalWorkIsKeptOrRefusesTheSync) {
  // Executable bits are treated apart from content. A file already holding `theirs` still gains
  // the incoming bit, while a bit set locally survives when the content is replaced and the
  // revisions do not change it. In the refused directory case `d/y` is unmodified and still
  // present, so the refusal came before any of the directory was removed.
  const std::vector<VerifyCase> cases = {
      {"a local edit refuses a modification",
       {{"a.txt", "base"}},
       {{"a.txt", "theirs"}},
       {{"a.txt", "mine!"}},
       {},
       false,
       "Local modifications prevent synchronization",
       {{"a.txt", "mine!"}}},
      {"a local edit survives as a local change",
       {{"a.txt", "base"}},
       {{"a.txt", "theirs"}},
       {{"a.txt", "mine!"}},
       {},
       true,
       "",
       {{"a.txt", "mine!"}}},
      {"a local edit refuses a delete",
       {{"a.txt", "base"}, {"b", "b"}},
       {{"b", "b"}},
       {{"a.txt", "mine!"}},
       {},
       false,
       "Local modifications prevent synchronization",
       {{"a.txt", "mine!"}, {"b", "b"}}},
      {"a local edit of a deleted file is kept",
       {{"a.txt", "base"}, {"b", "b"}},
       {{"b", "b"}},
       {{"a.txt", "mine!"}},
       {},
       true,
       "",
       {{"a.txt", "mine!"}, {"b", "b"}}},
      {"a locally deleted file that arrives modified is recreated",
       {{"a.txt", "base"}, {"b", "b"}},
       {{"a.txt", "theirs"}, {"b", "b"}},
       {},
       {"a.txt"},
       false,
       "",
       {{"a.txt", "theirs"}, {"b", "b"}}},
      {"a locally deleted file stays deleted",
       {{"a.txt", "base"}, {"b", "b"}},
       {{"a.txt", "theirs"}, {"b", "b"}},
       {},
       {"a.txt"},
       true,
       "",
       {{"b", "b"}}},
      {"a local edit to exactly the incoming content is dropped, its bit carried",
       {{"a.txt", "base"}},
       {{"a.txt", "theirs", true}},
       {{"a.txt", "theirs"}},
       {},
       false,
       "",
       {{"a.txt", "theirs*"}}},
      {"a local mode change stays",
       {{"a.sh", "base", false}},
       {{"a.sh", "theirs", false}},
       {{"a.sh", "base", true}},
       {},
       false,
       "",
       {{"a.sh", "theirs*"}}},
      {"a deleted directory holding only untracked files goes, the files stay",
       {{"d/x", "x"}, {"k", "k"}},
       {{"k", "k"}},
       {{"d/new.txt", "untracked"}},
       {},
       false,
       "",
       {{"d/", ""}, {"d/new.txt", "untracked"}, {"k", "k"}}},
      {"a deleted directory holding a modified file refuses",
       {{"d/x", "x"}, {"d/y", "y"}, {"k", "k"}},
       {{"k", "k"}},
       {{"d/x", "edited"}},
       {},
       false,
       "Local modifications prevent synchronization",
       {{"d/", ""}, {"d/x", "edited"}, {"d/y", "y"}, {"k", "k"}}},
      {"a modified file an incoming move carries away unchanged is no local work",
       {{"d/x", "x", false, false, 9}, {"k", "k"}},
       {{"e/x", "x", false, false, 9}, {"k", "k"}},
       {},
       {},
       false,
       "",
       {{"e/", ""}, {"e/x", "x"}, {"k", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir / ".vorn");
    lay(c.before);
    auto current = build(c.before);
    auto target = build(c.after);
    // Must follow the laying of the current tree, or that would overwrite the edits. The states do
    // not depend on this order because they are built from the lists and not from the disk.
    lay(c.local);
    for (const auto& p : c.removed_locally) stdfs::remove(dir / p);
    SyncOptions options;
    options.forward_changes = c.forward;
    auto out = sync(current, target, options);
    EXPECT_EQ(out.error, c.error);
    // Every error in this table is the one for local modifications, so a single code covers them
    // all.
    if (!c.error.empty()) {
      EXPECT_EQ(out.code, 44);
    }
    Disk expected;
    for (const auto& [p, v] : c.expected) expected[p] = v;
    for (const auto& [p, v] : c.expected) {
      // Adds the parents a case did not spell out, so `d/new.txt` also expects `d/`. Writing a
      // parent that is already listed leaves it unchanged, because directories map to the empty
      // string.
      for (stdfs::path q = stdfs::path(p).parent_path(); !q.empty(); q = q.parent_path())
        expected[q.string() + "/"] = "";
    }
    EXPECT_EQ(disk(), expected);
  }
}

// A file that holds the incoming bytes already is dropped from the list only
// when the incoming node is the one the current revision holds there, identity
// (the address's context) included; under another identity it is written again.
TEST_F(RealizeTree, AFileHoldingTheIncomingBytesUnderAnotherIdentityIsWrittenAgain) {
  // The path and the four bytes are the same and only the address context differs, 1 against 2.
  // The change is thus a modification, and the event below shows that it was applied although the
  // file's content looks the same before and after.
  const Tree before{{"a.txt", "same", false, false, 1}};
  const Tree after{{"a.txt", "same", false, false, 2}};
  lay(before);
  auto out = sync(build(before), build(after));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.files, std::vector<std::string>{"0 a.txt 4 1"});
  EXPECT_EQ(disk(), (Disk{{"a.txt", "same"}}));
}

// Both ways replace `mine!`, which the table above shows being refused by default. The second half
// builds on the first: after the forced sync the disk matches the target, so the edits laid next
// are the only differences a reset can find.
TEST_F(RealizeTree, ForceAndResetSkipTheVerification) {
  const Tree before{{"a.txt", "base"}};
  const Tree after{{"a.txt", "theirs"}};
  lay(before);
  auto current = build(before);
  auto target = build(after);
  lay({{"a.txt", "mine!"}});
  auto forced = sync(current, target, {}, /*force=*/true);
  EXPECT_EQ(forced.error, "");
  EXPECT_EQ(read_text(dir / "a.txt"), "theirs");

  // A reset compares the target with the disk: a local edit is overwritten, an untracked file stays.
  lay({{"a.txt", "mine again"}, {"stray.txt", "s"}});
  SyncOptions reset;
  reset.reset = true;
  // The same state stands on both sides, so the revisions have no difference and the overwrite can
  // only come from the comparison with the disk. `stray.txt` is in neither revision and is left
  // alone.
  auto out = sync(target, target, reset);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(disk(), (Disk{{"a.txt", "theirs"}, {"stray.txt", "s"}}));
}

// --- dependency sets ------------------------------------------------------------------------------

TEST_F(RealizeTree, AnUnknownRootFileFailsWithItsPath) {
  const Tree tree{{"a.txt", "a"}};
  lay(tree);
  auto current = build(tree);
  SyncOptions options;
  // The name is in neither state. The error carries it as given, and the pending change to `a.txt`
  // is not applied either, so the request fails as a whole.
  options.root_files = {"missing.txt"};
  auto out = sync(current, build({{"a.txt", "b"}}), options);
  EXPECT_EQ(out.error, "invalid arguments: missing.txt");
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(read_text(dir / "a.txt"), "a");
}

// The target also changes `b.txt` and adds `c.txt`. Neither reaches the disk, because no
// dependency leads to them from the one root file.
TEST_F(RealizeTree, ARootFileNarrowsTheChangesToItself) {
  const Tree before{{"a.txt", "a"}, {"b.txt", "b"}};
  const Tree after{{"a.txt", "A!"}, {"b.txt", "B!"}, {"c.txt", "c"}};
  lay(before);
  SyncOptions options;
  options.root_files = {"a.txt"};
  auto out = sync(build(before), build(after), options);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(disk(), (Disk{{"a.txt", "A!"}, {"b.txt", "b"}}));
}

// A dependency blob: (target, tags) entries.
std::vector<uint8_t> dependency_blob(const std::vector<std::pair<uint32_t, std::vector<std::string>>>& entries) {
  // Sixteen bytes of header hold the magic, the version, the entry count and a zero. Each entry
  // then has a 4-byte target, a 2-byte tag count and 2 zero bytes, followed by its tags. One entry
  // with the tag `tex` takes 16 + 8 + 6 = 30 bytes.
  std::vector<uint8_t> out;
  // Written byte by byte, lowest first, so the layout does not depend on the byte order of the
  // host.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  u32(dependency::DEPENDENCY_MAGIC);
  u32(dependency::DEPENDENCY_VERSION);
  u32(static_cast<uint32_t>(entries.size()));
  u32(0);
  for (const auto& [target, tags] : entries) {
    u32(target);
    u16(static_cast<uint16_t>(tags.size()));
    u16(0);
    for (const auto& t : tags) {
      u16(static_cast<uint16_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
      // Pads a tag to an even length so the next 2-byte field starts on an even offset. The stored
      // length leaves the pad out: `tex` is written as length 3, three bytes and one zero.
      if (t.size() % 2) out.push_back(0);
    }
  }
  return out;
}

// One target state with a small dependency graph serves every case, and only the options change.
// The contents are built so that a file's name followed by 0 or 1 tells which revision of it is on
// disk.
TEST_F(RealizeTree, DependencySetsFollowTagsDepthsAndCycles) {
  const Tree before{{"a", "a0"}, {"b", "b0"}, {"c", "c0"}, {"d", "d0"}, {"e", "e0"}};
  const Tree after{{"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"d", "d1"}, {"e", "e1"}};
  auto current = build(before);
  // a -> b (tex), b -> a (tex, a cycle), b -> c (lod), c -> d (lod); e stands alone.
  auto target = build(after, [&](const SharedState& state, std::map<std::string, uint32_t>& id) {
    // Attaches a dependency list to a file by storing it as metadata and writing the resulting
    // hash into the node's metadata field. It must run inside `before_storing`, where the node ids
    // are known and the state can still be changed.
    auto declare = [&](const std::string& name,
                       const std::vector<std::pair<uint32_t, std::vector<std::string>>>& entries) {
      metadata::Metadata meta;
      ASSERT_TRUE(meta.set_binary(dependency::DEPENDENCY_KEY, dependency_blob(entries)));
      auto hash = block_on(metadata::Metadata::serialize(meta, context));
      ASSERT_TRUE(hash);
      const uint32_t node = id[name];
      // Nodes are stored in blocks of 512: the upper bits pick the block and the lower nine the
      // slot within it. Node 513 would be slot 1 of block 1.
      auto block = block_on(state->block_file_metadata(node >> 9, context));
      ASSERT_TRUE(block);
      (*block)->writer().node(node & 0x1ff).metadata = *hash;
      // Tells the state that the block has changed, so that the new hash is part of what `build`
      // stores and loads again.
      state->block_file_metadata_modified(*block, node >> 9);
    };
    declare("a", {{id["b"], {"tex"}}});
    declare("b", {{id["a"], {"tex"}}, {id["c"], {"lod"}}});
    declare("c", {{id["d"], {"lod"}}});
  });

  struct DepCase {
    std::string name;
    bool recursive;
    // Zero means no limit: the recursive case with 0 reaches all four connected files.
    uint32_t limit;
    // An empty list follows every edge; otherwise only edges that carry one of these tags count.
    std::vector<std::string> tags;
    std::string realized;  // the files that reach their new content
  };
  // Starting from `a`, `b` is one step away, `c` two and `d` three, which gives `ab` for limit 1
  // and `abc` for limit 2. The edge from `b` back to `a` adds nothing new and must not loop. With
  // only `tex`, the walk stops at `b` because its edge to `c` is tagged `lod`.
  const std::vector<DepCase> cases = {
      {"direct dependencies only", false, 0, {}, "ab"},
      {"the whole graph, the cycle followed once", true, 0, {}, "abcd"},
      {"depth limit 1", true, 1, {}, "ab"},
      {"depth limit 2", true, 2, {}, "abc"},
      {"tags filter the edges", true, 0, {"tex"}, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts all five files back to their old content, as the previous case has changed some. The
    // set of names is the same in both trees, so overwriting is enough and nothing has to be
    // cleared.
    lay(before);
    SyncOptions options;
    options.root_files = {"a"};
    options.dependency_recursive = c.recursive;
    options.dependency_depth_limit = c.limit;
    options.dependency_tags = c.tags;
    auto out = sync(current, target, options);
    EXPECT_EQ(out.error, "");
    std::string realized;
    for (std::string name : {"a", "b", "c", "d", "e"}) {
      if (read_text(dir / name) == name + "1") realized += name;
    }
    EXPECT_EQ(realized, c.realized);
    ASSERT_FALSE(out.dependencies.empty());
    // The opening event counts the root files, here just `a`, and the closing one counts the files
    // finally selected, so it must equal the length of the `realized` string.
    EXPECT_EQ(out.dependencies.front(), "start 1");
    EXPECT_EQ(out.dependencies.back(), "end " + std::to_string(c.realized.size()));
  }
  lay(before);
  // Default options follow direct dependencies only, so the edges declared by `b` are not
  // reported. The full list pins the form of an edge line and its place between start and end.
  SyncOptions direct;
  direct.root_files = {"a"};
  auto out = sync(current, target, direct);
  EXPECT_EQ(out.dependencies, (std::vector<std::string>{"start 1", "a -> b tex", "end 2"}));
}

// --- a merge stages what it applied ---------------------------------------------------------------

TEST_F(RealizeTree, AMergeStagesEveryAppliedChange) {
  // Covers each kind of change once: a move from `a` to `b`, a delete, a modification and an add,
  // with `a/first.txt` unchanged beside the moved file.
  const Tree before{{"a/x.txt", "moving", false, false, 3}, {"a/first.txt", "f"}, {"old.txt", "o"}, {"keep.txt", "k"}};
  const Tree after{
      {"b/y.txt", "moving", false, false, 3}, {"a/first.txt", "f"}, {"keep.txt", "k2"}, {"n/new.txt", "n"}};
  lay(before);
  auto current = build(before);
  auto target = build(after);
  // A second copy of the current revision that receives the staging marks. The `current` and
  // `target` states only serve to compute the diff.
  auto staged = reloaded(current, context);
  // Noted before the merge, because afterwards the old path no longer leads to this node.
  const uint32_t moved_id = block_on(staged->find_node_link(context, "a/x.txt"))->node;

  // Takes all it needs as parameters instead of captures. A coroutine keeps its parameters in its
  // own frame, whereas captures stay in the lambda object and would be lost if that went away
  // first.
  auto body = [](SharedContext ctx, SharedState current, SharedState target, SharedState staged) -> SyncResult<void> {
    auto diffing = state::diff_collect(ctx, current, ctx, target, nullptr, 2);
    auto diffed = co_await std::move(diffing);
    if (!diffed) co_return std::unexpected(revision::sync::forwarded(std::move(diffed).error(), "diff"));
    auto begun = co_await filesystem_provider::begin_operation_of(ctx);
    if (!begun) co_return std::unexpected(revision::sync::from_fs(std::move(begun).error()));
    // The list is handed over as shared and constant, so the steps that apply it can hold on to it
    // without a copy and cannot alter it.
    auto changes = std::make_shared<const ChangeList>(std::move(*diffed));
    auto realizing = realize_changes(staged, ctx, *begun, changes, std::make_shared<SyncRealizeStats>(), false, true);
    auto done = co_await std::move(realizing);
    (void)co_await (*begun)->finalize();
    co_return done;
  };
  auto out = run(body(context, current, target, staged));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(disk(), disk_of(after));

  // Yields nothing both when the lookup fails and when it finds no node, so the callers can treat
  // either as an absent path.
  auto flags_at = [&](std::string path) -> std::optional<uint16_t> {
    auto found = block_on(staged->find_node_link(context, path));
    if (!found || found->node == node::NO_NODE) return std::nullopt;
    return flags_of(staged, context, found->node);
  };
  auto moved = block_on(staged->find_node_link(context, "b/y.txt"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->node, moved_id) << "a moved node keeps its id";
  // Requires every bit of the mask to be set, 0x400, 0x100 and 0x10, while further flags on the
  // node are allowed.
  EXPECT_EQ(*flags_at("b/y.txt") & 0x510, 0x510);
  // Read by the old id and not by path, which shows that the node itself was renamed and that no
  // second node was added under the new name.
  auto name = block_on(staged->node_name_clone_or_skip(context, moved_id));
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "y.txt");
  // The old path may be gone or may resolve to something else; it only must not lead to the moved
  // node any longer.
  EXPECT_FALSE(block_on(staged->find_node_link(context, "a/x.txt")).has_value() &&
               block_on(staged->find_node_link(context, "a/x.txt"))->node == moved_id);
  ASSERT_TRUE(flags_at("n/new.txt"));
  EXPECT_EQ(*flags_at("n/new.txt") & NodeFlags::StagedMerge, NodeFlags::StagedMerge);
  ASSERT_TRUE(flags_at("keep.txt"));
  EXPECT_EQ(*flags_at("keep.txt") & NodeFlags::StagedMerge, NodeFlags::StagedMerge);
  // A deleted node may have left the state or may still be there with its delete mark. Both count
  // as staged, so the flag is checked only when the node is found.
  auto deleted = flags_at("old.txt");
  if (deleted) {
    EXPECT_EQ(*deleted & NodeFlags::StagedDelete, NodeFlags::StagedDelete);
  }
  // The old parent's chain still holds its other child.
  EXPECT_TRUE(flags_at("a/first.txt"));
}

// --- added links ----------------------------------------------------------------------------------

TEST_F(RealizeTree, AnAddedLinkClonesThePinnedTreeOfTheLinkedRepository) {
  vorn_base::types::Partition linked_id;
  linked_id.bytes.fill(0x42);
  auto linked_context = make_context_of(linked_id, nullptr);
  auto linked = build({{"a/b.txt", "linked", true}, {"c", "", false, true}}, {}, linked_context);
  // Serializing the linked state yields the hash that the link node will pin. The state has to be
  // stored first, as the clone loads it by this hash.
  const auto pinned = block_on(linked->serialize(linked_context));
  ASSERT_TRUE(pinned);

  const Tree base{{"keep.txt", "k"}};
  auto current = build(base);
  // The target is the base tree plus one link, so the link is the only change in the diff. The
  // link's address names the pinned state in its hash and the linked repository in its context.
  auto target = build(base, [&](const SharedState& state, std::map<std::string, uint32_t>&) {
    const uint32_t id = add(state, context, 0, "lib", NodeFlags::Link);
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.address.hash = *pinned;
      n.address.context.bytes = linked_id.bytes;
      n.child = 0;
    });
  });

  struct LinkCase {
    std::string name;
    // Written after the base tree, so it can stand in the way of files the link brings.
    Tree present;  // laid out below the working tree first
    bool force = false;
    bool dry_run = false;
    std::string error;
    Disk expected;
  };
  const Disk cloned{{"keep.txt", "k"}, {"lib/", ""}, {"lib/a/", ""}, {"lib/a/b.txt", "linked*"}, {"lib/c/", ""}};
  // In the failing case the directories `lib/a` and `lib/c` are there although the link failed:
  // the clone does not undo what it created, but it leaves the differing file as it was. The dry
  // run does not even create `lib`.
  const std::vector<LinkCase> cases = {
      {"a fresh clone", {}, false, false, "", cloned},
      {"an identical file only gets its bit", {{"lib/a/b.txt", "linked", false}}, false, false, "", cloned},
      {"a different file without force fails the link",
       {{"lib/a/b.txt", "mine"}},
       false,
       false,
       "Failed to sync link: File already exist in file system: lib/a/b.txt",
       {{"keep.txt", "k"}, {"lib/", ""}, {"lib/a/", ""}, {"lib/a/b.txt", "mine"}, {"lib/c/", ""}}},
      {"a different file with force is replaced", {{"lib/a/b.txt", "mine"}}, true, false, "", cloned},
      {"a dry run creates nothing", {}, false, true, "", {{"keep.txt", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir / ".vorn");
    lay(base);
    lay(c.present);
    auto out = sync(current, target, {}, c.force, c.dry_run);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(disk(), c.expected);
  }
}

// The first part syncs between two pins of one linked repository; the rest calls the pin change
// directly to reach cases a plain sync does not show. All parts work on the same directory, so
// each builds on what the one before it left.
TEST_F(RealizeTree, AChangedPinRealizesTheDifferenceOfTheExposedSubtrees) {
  vorn_base::types::Partition linked_id;
  linked_id.bytes.fill(0x44);
  auto linked_context = make_context_of(linked_id, nullptr);
  const Tree old_tree{{"lib/a.txt", "one"}, {"gone/x.txt", "x"}};
  auto old_state = build(old_tree, {}, linked_context);
  auto new_state = build({{"lib/a.txt", "two"}, {"lib/b.txt", "b"}}, {}, linked_context);
  const Hash old_pin = *block_on(old_state->serialize(linked_context));
  const Hash new_pin = *block_on(new_state->serialize(linked_context));
  const Tree base{{"keep.txt", "k"}};
  // Builds the same outer tree around either pin, so the two states differ only in the hash the
  // link node carries.
  auto pinning = [&](const Hash& pin) {
    return build(base, [&](const SharedState& state, std::map<std::string, uint32_t>&) {
      const uint32_t id = add(state, context, 0, "ext", NodeFlags::Link);
      rewrite_node(state, context, id, [&](node::Node& n) {
        n.address.hash = pin;
        n.address.context.bytes = linked_id.bytes;
      });
    });
  };
  lay(base);
  // Puts the old pin's tree in place under the mount, so nothing counts as local work and no force
  // is needed. The sync then changes `a.txt`, adds `b.txt` and removes `gone`.
  lay({{"ext/lib/a.txt", "one"}, {"ext/gone/x.txt", "x"}});
  auto out = sync(pinning(old_pin), pinning(new_pin));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(
      disk(),
      (Disk{{"keep.txt", "k"}, {"ext/", ""}, {"ext/lib/", ""}, {"ext/lib/a.txt", "two"}, {"ext/lib/b.txt", "b"}}));

  // Equal exposed subtrees change nothing, local work included.
  lay({{"ext/lib/a.txt", "local"}});
  auto begun = block_on(filesystem_provider::begin_operation_of(context));
  ASSERT_TRUE(begun);
  // Called with the same pin twice. The edit laid just before has to stay, and no refusal is
  // expected, because there is nothing to realize.
  auto same = vorn_revision::testing::run_command(link::realize_link_pin_change_in_operation(
      std::nullopt, RelativePath::from_str("ext"), new_pin, new_pin, 0, *begun, context, linked_context));
  EXPECT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(read_text(dir / "ext/lib/a.txt"), "local");

  // A source path the new pin no longer has fails before anything is written.
  const uint32_t gone = block_on(old_state->find_node_link(linked_context, "gone"))->node;
  // The source is given as a node of the old pin. That directory exists only there, so resolving
  // its path in the new pin fails, and the edited file shows that no part of the change was
  // applied.
  auto missing = vorn_revision::testing::run_command(link::realize_link_pin_change_in_operation(
      std::nullopt, RelativePath::from_str("ext"), old_pin, new_pin, gone, *begun, context, linked_context));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "invalid path: gone");
  EXPECT_EQ(read_text(dir / "ext/lib/a.txt"), "local");

  // A linked repository met again on the way down is a cycle.
  auto cycle = vorn_revision::testing::run_command(link::realize_link_pin_change_in_operation(
      std::nullopt, RelativePath::from_str("ext"), old_pin, new_pin, 0, *begun, context, context));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().to_string(), "Cyclic link nesting detected");
  // The direct calls share one operation, and unlike in the helper coroutines its finalize result
  // is checked here.
  EXPECT_TRUE(block_on((*begun)->finalize()));
}

// Removing the link from the revision removes its whole mount, so edits inside must be found by
// comparing the disk with the pinned tree, although those files are not in the outer revision.
// Three syncs follow on the same directory: refused, forced and clean.
TEST_F(RealizeTree, RemovingALinkMountWithLocalWorkInsideIsRefused) {
  vorn_base::types::Partition linked_id;
  linked_id.bytes.fill(0x43);
  auto linked_context = make_context_of(linked_id, nullptr);
  auto linked = build({{"a/b.txt", "linked"}}, {}, linked_context);
  const auto pinned = block_on(linked->serialize(linked_context));
  ASSERT_TRUE(pinned);
  const Tree base{{"keep.txt", "k"}};
  auto with_link = build(base, [&](const SharedState& state, std::map<std::string, uint32_t>&) {
    const uint32_t id = add(state, context, 0, "lib", NodeFlags::Link);
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.address.hash = *pinned;
      n.address.context.bytes = linked_id.bytes;
    });
  });
  auto without = build(base);
  lay(base);
  lay({{"lib/a/b.txt", "edited inside the linked tree"}});
  auto refused = sync(with_link, without);
  EXPECT_EQ(refused.error, "Local modifications prevent synchronization");
  EXPECT_EQ(read_text(dir / "lib/a/b.txt"), "edited inside the linked tree");

  // The same change goes through with force and leaves the base tree alone. The next step
  // therefore starts without a mount and lays it anew.
  auto forced = sync(with_link, without, {}, /*force=*/true);
  EXPECT_EQ(forced.error, "");
  EXPECT_EQ(disk(), disk_of(base));

  // The linked tree as pinned, nothing local in it: the mount goes without force.
  lay({{"lib/a/b.txt", "linked"}});
  auto clean = sync(with_link, without);
  EXPECT_EQ(clean.error, "");
  EXPECT_EQ(disk(), disk_of(base));
}

// The link stays at `lib` but names another repository. The old mount must go and the new one be
// cloned in its place, so edits in the old mount are protected just as when a link is removed.
TEST_F(RealizeTree, RepointingALinkWithLocalWorkInTheOldMountIsRefused) {
  vorn_base::types::Partition old_id;
  old_id.bytes.fill(0x46);
  vorn_base::types::Partition new_id;
  new_id.bytes.fill(0x47);
  auto old_context = make_context_of(old_id, nullptr);
  auto new_context = make_context_of(new_id, nullptr);
  // The temporary state lives until the end of the full expression, which is long enough to be
  // serialized. Only its hash is needed afterwards.
  const auto old_pin = block_on(build({{"a/b.txt", "linked"}}, {}, old_context)->serialize(old_context));
  const auto new_pin = block_on(build({{"n.txt", "new"}}, {}, new_context)->serialize(new_context));
  ASSERT_TRUE(old_pin);
  ASSERT_TRUE(new_pin);
  const Tree base{{"keep.txt", "k"}};
  auto linking = [&](const vorn_base::types::Partition& id, const Hash& pin) {
    return build(base, [&](const SharedState& state, std::map<std::string, uint32_t>&) {
      const uint32_t mount = add(state, context, 0, "lib", NodeFlags::Link);
      rewrite_node(state, context, mount, [&](node::Node& n) {
        n.address.hash = pin;
        n.address.context.bytes = id.bytes;
        n.child = 0;
      });
    });
  };
  // Nothing of the old tree may remain: `lib/a/` is gone and only the new repository's file is
  // below the mount.
  const Disk repointed{{"keep.txt", "k"}, {"lib/", ""}, {"lib/n.txt", "new"}};
  struct RepointCase {
    std::string name;
    std::string inside;  // lib/a/b.txt before the sync
    bool force;
    std::string error;
  };
  const std::vector<RepointCase> cases = {
      {"an uncommitted edit is kept and the sync refused", "edited inside the linked tree", false,
       "Local modifications prevent synchronization"},
      {"force replaces it", "edited inside the linked tree", true, ""},
      {"the tree as pinned goes without force", "linked", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir / ".vorn");
    lay(base);
    lay({{"lib/a/b.txt", c.inside}});
    auto out = sync(linking(old_id, *old_pin), linking(new_id, *new_pin), {}, c.force);
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(disk(), repointed);
    } else {
      EXPECT_EQ(read_text(dir / "lib/a/b.txt"), c.inside);
    }
  }
}

// The incoming move wants `b.txt`, where a local directory of that name holds an untracked file.
// Clearing the target for the rename would take the file with it, so the sync must refuse.
TEST_F(RealizeTree, AMoveNeverRemovesADirectoryStandingAtItsTarget) {
  const Tree before{{"a.txt", "moving", false, false, 7}};
  const Tree after{{"b.txt", "moving", false, false, 7}};
  lay(before);
  auto current = build(before);
  auto target = build(after);
  lay({{"b.txt/mine.txt", "local work"}});
  auto out = sync(current, target);
  EXPECT_EQ(out.error, "Local modifications prevent synchronization");
  EXPECT_EQ(read_text(dir / "b.txt/mine.txt"), "local work");
}

// Presets the counter of directories in progress at zero, at ten thousand and just past it, so
// both ways of walking are tried without creating that many directories. The resulting tree must
// be the same each time.
TEST_F(RealizeTree, PastTenThousandDirectoriesTheCloneWalksInPlaceToTheSameResult) {
  const Tree tree{{"x/y/f.txt", "f", true}, {"x/g.txt", "g"}, {"z", "", false, true}};
  auto state = build(tree);
  for (uint64_t in_progress : {uint64_t{0}, uint64_t{10000}, uint64_t{10001}}) {
    SCOPED_TRACE(in_progress);
    stdfs::remove_all(dir / "x");
    stdfs::remove_all(dir / "z");
    auto body = [](SharedContext ctx, SharedState state, uint64_t preset) -> boost::asio::awaitable<std::string> {
      auto begun = co_await filesystem_provider::begin_operation_of(ctx);
      if (!begun) co_return "begin";
      auto stats = repository::clone::CloneStats::make();
      // Stored before the clone starts so that the first directory already sees it. The check at
      // the end expects exactly this value again, which shows that every increase was matched by a
      // decrease.
      stats->directories_in_progress.store(preset);
      repository::clone::CloneContext clone{ctx, state, *begun,
                                            std::make_shared<const repository::clone::CloneOptions>(), stats};
      // Starts from node 0, the root, with no filter states, since the fixture's default context
      // has no filter.
      auto cloning = repository::clone::clone_node(clone, nullptr, RelativePath(), 0, {});
      auto cloned = co_await std::move(cloning);
      (void)co_await (*begun)->finalize();
      if (!cloned) co_return cloned.error().to_string();
      co_return stats->directories_in_progress.load() == preset ? "" : "the directory counter did not come back";
    };
    EXPECT_EQ(vorn_revision::testing::run_command(body(context, state, in_progress)), "");
    EXPECT_EQ(disk(), disk_of(tree));
  }
}

// A remote that is configured but turns the working tree's repository away.
RemoteState refusing_remote() {
  return RemoteState::from_result(std::unexpected(protocol::ProtocolError(vorn_base::error::NotAuthorized{})));
}

// Clones the children of the root of `state` into the working tree through `ctx`.
std::string clone_tree(SharedContext ctx, SharedState state) {
  // Answers an empty string on success and a text otherwise, so a test can compare with the empty
  // string and see the reason when it fails.
  auto body = [](SharedContext ctx, SharedState state) -> boost::asio::awaitable<std::string> {
    auto begun = co_await filesystem_provider::begin_operation_of(ctx);
    if (!begun) co_return "begin";
    auto stats = repository::clone::CloneStats::make();
    repository::clone::CloneContext clone{ctx, state, *begun, std::make_shared<const repository::clone::CloneOptions>(),
                                          stats};
    filter::FilterStates states;
    // The clone begins below the root, so the filter's verdict on the root has to be worked out
    // here and passed down. Without a filter the default states are used.
    if (ctx->filter) states = ctx->filter->exclusion_states(RelativePath());
    auto cloning = repository::clone::clone_node(clone, nullptr, RelativePath(), 0, states);
    auto cloned = co_await std::move(cloning);
    (void)co_await (*begun)->finalize();
    if (!cloned) co_return cloned.error().to_string();
    co_return stats->directories_in_progress.load() == 0 ? "" : "the directory counter did not come back";
  };
  return vorn_revision::testing::run_command(body(std::move(ctx), std::move(state)));
}

// The linked content lies in the shared local stores, so nothing is missing and the failure can
// only come from the remote. A link that is itself the change must fail in this case instead of
// falling back to what is local.
TEST_F(RealizeTree, AnAddedLinkBehindARefusingRemoteFailsAndWritesNothingInside) {
  vorn_base::types::Partition linked_id;
  linked_id.bytes.fill(0x45);
  auto linked_context = make_context_of(linked_id, nullptr);
  auto linked = build({{"a/b.txt", "linked"}}, {}, linked_context);
  const auto pinned = block_on(linked->serialize(linked_context));
  ASSERT_TRUE(pinned);
  const Tree base{{"keep.txt", "k"}};
  auto current = build(base);
  auto target = build(base, [&](const SharedState& state, std::map<std::string, uint32_t>&) {
    const uint32_t id = add(state, context, 0, "lib", NodeFlags::Link);
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.address.hash = *pinned;
      n.address.context.bytes = linked_id.bytes;
    });
  });
  lay(base);
  // `sync` would use the fixture's context, which has no remote. This test therefore makes its own
  // and runs the coroutine directly.
  auto refused = make_context_of(partition, nullptr, refusing_remote());
  auto out = run(realize_body(refused, {}, current, target));
  // The refusal keeps its kind; the connection step only adds its context.
  EXPECT_EQ(out.error, "Not authorized to access repository");
  EXPECT_EQ(out.code, vorn_base::error::result_code(SyncError(vorn_base::error::NotAuthorized{})));
  EXPECT_NE(out.trace.find("Failed to connect to link remote"), std::string::npos) << out.trace;
  // Only the link's own directory, which the realize makes before the clone.
  EXPECT_EQ(disk(), (Disk{{"keep.txt", "k"}, {"lib/", ""}}));
}

// Here the link is met while a whole tree is cloned, not as a change of its own. A refusing remote
// then only leaves the link out, where the test before it expects an error.
TEST_F(RealizeTree, ANestedLinkIsClonedFromTheLocalStoresOrSkippedWhenItsRemoteRefuses) {
  vorn_base::types::Partition linked_id;
  linked_id.bytes.fill(0x46);
  auto linked_context = make_context_of(linked_id, nullptr);
  auto linked = build({{"a/b.txt", "linked"}}, {}, linked_context);
  const auto pinned = block_on(linked->serialize(linked_context));
  ASSERT_TRUE(pinned);
  auto state = build({{"d/f.txt", "f"}}, [&](const SharedState& state, std::map<std::string, uint32_t>& ids) {
    // Added below `d` without touching that directory's address. This is enough because the test
    // clones the state and no diff has to find the link.
    const uint32_t id = add(state, context, ids["d"], "ext", NodeFlags::Link);
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.address.hash = *pinned;
      n.address.context.bytes = linked_id.bytes;
    });
  });
  struct RemoteCase {
    std::string name;
    bool refuses;
    Disk expected;
  };
  const std::vector<RemoteCase> cases = {
      {"no remote: the local stores",
       false,
       {{"d/", ""}, {"d/f.txt", "f"}, {"d/ext/", ""}, {"d/ext/a/", ""}, {"d/ext/a/b.txt", "linked"}}},
      {"a refusing remote: skipped, not an error", true, {{"d/", ""}, {"d/f.txt", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir / "d");
    auto ctx = make_context_of(partition, nullptr, c.refuses ? refusing_remote() : RemoteState::no_remote());
    // Must exist before the clone runs, as it is what collects the records read below.
    vorn_base::testing::LogCapture logs(vorn_base::log::Level::Detail);
    EXPECT_EQ(clone_tree(ctx, state), "");
    EXPECT_EQ(disk(), c.expected);
    // The nested link is named at the library's debug level either way.
    size_t named = 0;
    for (const auto& r : logs.records()) {
      // Other records are passed over, so only the message that announces the link counts. It must
      // come exactly once, whether the link is then cloned or skipped.
      if (r.target != "vorn_revision::repository::clone" || !r.message.starts_with("Resolve link ")) continue;
      ++named;
      EXPECT_EQ(r.level, vorn_base::log::Level::Detail) << r.message;
    }
    EXPECT_EQ(named, 1u);
  }
}

// Builds a tree with a file, directory and link on the excluded side and clones it through a
// filter. The expected map also shows what must be absent, since `disk()` would list any extra
// entry.
TEST_F(RealizeTree, TheCloneCreatesOnlyWhatTheViewIncludes) {
  vorn_base::types::Partition linked_id;
  linked_id.bytes.fill(0x47);
  auto linked_context = make_context_of(linked_id, nullptr);
  auto linked = build({{"l.txt", "linked"}}, {}, linked_context);
  const auto pinned = block_on(linked->serialize(linked_context));
  ASSERT_TRUE(pinned);
  const Tree tree{{"keep/k.txt", "k"},
                  {"top.txt", "t"},
                  {"outer/other.txt", "o"},
                  {"outer/inner/x.txt", "x"},
                  {"outer/empty", "", false, true},
                  {"drop/y.txt", "y"},
                  {"drop/sub", "", false, true}};
  auto state = build(tree, [&](const SharedState& state, std::map<std::string, uint32_t>&) {
    const uint32_t id = add(state, context, 0, "ext", NodeFlags::Link);
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.address.hash = *pinned;
      n.address.context.bytes = linked_id.bytes;
    });
  });
  // Everything at the top is out of view but `keep` and `outer/inner`.
  const std::string rules = "/*\n!/keep\n!/outer/inner\n";
  // The parser takes bytes, so the text is passed as a span over the string, which must live until
  // the call returns. Later rules win: the first line excludes the whole top level, and the next
  // two take parts back.
  auto view = filter::parse_filter(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rules.data()), rules.size()), "view");
  ASSERT_TRUE(view) << view.error().to_string();
  auto filter = std::make_shared<const filter::Filter>(filter::FilterInstance(), std::move(*view));
  EXPECT_EQ(clone_tree(make_context(filter), state), "");
  // `outer` is out of view itself: it exists only as the parent of what the
  // view keeps below it; the excluded file, directory and link get no task.
  EXPECT_EQ(
      disk(),
      (Disk{{"keep/", ""}, {"keep/k.txt", "k"}, {"outer/", ""}, {"outer/inner/", ""}, {"outer/inner/x.txt", "x"}}));
}

// --- clean-up and side files -------------------------------------------------------------------------

TEST_F(RealizeTree, ACaseVariantGoesOnlyWhereNamesFoldCase) {
  const Tree before{{"Docs/readme.txt", "same"}};
  auto current = build(before);
  auto body = [](SharedContext ctx, SharedState current, bool folds) -> boost::asio::awaitable<bool> {
    // A diff towards an empty state turns everything in the revision into deletes, which are the
    // changes the function under test matches against the names on disk.
    auto diffing = state::diff_collect(ctx, current, ctx, State::new_empty(), nullptr, 2);
    auto diffed = co_await std::move(diffing);
    if (!diffed) co_return false;
    // Sorted first, because the pointers collected next refer to elements of this list. Sorting or
    // growing it afterwards would leave them pointing at the wrong changes.
    change::sort_by_path(*diffed);
    std::vector<const NodeChange*> sorted;
    for (const auto& c : *diffed) sorted.push_back(&c);
    auto begun = co_await filesystem_provider::begin_operation_of(ctx);
    if (!begun) co_return false;
    // `folds` is passed in and not asked of the file system, so both behaviours can be tried on
    // one machine.
    const bool gone = co_await remove_directory_of_case_variants(*begun, RelativePath::from_str("Docs"), sorted, folds);
    (void)co_await (*begun)->finalize();
    co_return gone;
  };
  for (bool folds : {false, true}) {
    SCOPED_TRACE(folds ? "case-folding names" : "case-keeping names");
    stdfs::remove_all(dir / "Docs");
    // Differs from the tracked `readme.txt` only in case and has the same content. With folding it
    // is taken for the deleted file and goes together with `Docs`; without folding it is an
    // unrelated file and keeps the directory alive.
    write_text(dir / "Docs" / "README.TXT", "same");
    EXPECT_EQ(vorn_revision::testing::run_command(body(context, current, folds)), folds);
    EXPECT_EQ(stdfs::exists(dir / "Docs" / "README.TXT"), !folds);
  }
  // Other content under the folded name stays, and so does the directory.
  stdfs::remove_all(dir / "Docs");
  write_text(dir / "Docs" / "README.TXT", "different");
  EXPECT_FALSE(vorn_revision::testing::run_command(body(context, current, true)));
  EXPECT_TRUE(stdfs::exists(dir / "Docs" / "README.TXT"));
}

// A folder the view leaves out, on disk only as the way to a folder the view
// takes back in, goes once the sync emptied it (the revision keeps it, so no
// change removes it); one that still holds a file stays.
TEST_F(RealizeTree, AnExcludedFolderEmptiedByTheSyncGoesAndOneStillHoldingFilesStays) {
  const std::string rules = "/outer\n!/outer/inner\n";
  auto view = filter::parse_filter(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rules.data()), rules.size()), "view");
  ASSERT_TRUE(view) << view.error().to_string();
  // Replaces the fixture's context, so that `build` and `sync` below both work under the view.
  context = make_context(std::make_shared<const filter::Filter>(filter::FilterInstance(), std::move(*view)));
  struct Case {
    std::string name;
    Tree on_disk_too;  // beside the current revision's files, never tracked
    Disk after;
    std::vector<std::string> files;
    // Expected value of counter 3. The folder also has its own delete event and is counted in the
    // general removals, which gives three events and a count of 1 here in the first case, but two
    // events and 0 in the second.
    uint64_t excluded_removed;
  };
  const std::vector<Case> cases = {
      {"emptied", {}, {{"top.txt", "t"}}, {"2 outer 0 0", "2 outer/inner 0 0", "2 outer/inner/x.txt 0 1"}, 1},
      {"holding a file",
       {{"outer/notes.txt", "n"}},
       {{"top.txt", "t"}, {"outer/", ""}, {"outer/notes.txt", "n"}},
       {"2 outer/inner 0 0", "2 outer/inner/x.txt 0 1"},
       0},
  };
  // `outer/other.txt` stays in both revisions, out of view and so off the disk.
  const Tree before{{"top.txt", "t"}, {"outer/inner/x.txt", "x"}, {"outer/other.txt", "o"}};
  // Both revisions keep `outer/other.txt`, so the change list holds deletes only for `outer/inner`
  // and its file. The removal of `outer` in the first case has to come from the clean-up that
  // follows them.
  const Tree after{{"top.txt", "t"}, {"outer/other.txt", "o"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir / "outer");
    // `outer/other.txt` is left off the disk on purpose, because a working tree under this view
    // would not hold it.
    lay({{"top.txt", "t"}, {"outer/inner/x.txt", "x"}});
    lay(c.on_disk_too);
    auto out = sync(build(before), build(after));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(disk(), c.after);
    EXPECT_EQ(out.files, c.files);
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(out.progress.back()[2], c.files.size()) << "every removal is one entry removed";
    EXPECT_EQ(out.progress.back()[3], c.excluded_removed);
  }
}

// Two helpers in one test. The first removes the three side files next to a merged file but not
// the file itself, and it has nothing to do for `none.txt`. The second writes a scratch file only
// outside the working tree.
TEST_F(RealizeTree, MergeSideFilesGoAndScratchFilesStayOutsideTheTree) {
  for (const char* side : {"d/f.txt~mine", "d/f.txt~theirs", "d/f.txt~base", "d/f.txt"}) write_text(dir / side, "x");
  auto unlink = [](SharedContext ctx) -> boost::asio::awaitable<bool> {
    auto begun = co_await filesystem_provider::begin_operation_of(ctx);
    if (!begun) co_return false;
    co_await revision::sync::unlink_merge_artifacts(*begun, RelativePath::from_str("d/f.txt"));
    co_await revision::sync::unlink_merge_artifacts(*begun, RelativePath::from_str("none.txt"));
    (void)co_await (*begun)->finalize();
    co_return true;
  };
  EXPECT_TRUE(vorn_revision::testing::run_command(unlink(context)));
  EXPECT_EQ(disk(), (Disk{{"d/", ""}, {"d/f.txt", "x"}}));

  auto stats = std::make_shared<SyncRealizeStats>();
  node::Node empty;
  empty.flags = NodeFlags::File;
  // The destination lies inside the working tree, so it is refused. The missing `scratch`
  // directory shows that this happens before any parent is created.
  auto inside = vorn_revision::testing::run_command(
      revision::sync::realize_scratch_file(context, dir / "scratch" / "f", stats, empty));
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().to_string().find("Refusing to write scratch file"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(dir / "scratch"));
  auto outside = vorn_revision::testing::run_command(
      revision::sync::realize_scratch_file(context, source / "s" / "empty", stats, empty));
  ASSERT_TRUE(outside) << outside.error().to_string();
  EXPECT_EQ(stdfs::file_size(source / "s" / "empty"), 0u);
  // Both calls were given the same counters, so a value of 1 also shows that the refused one
  // counted nothing. An empty file counts as one file with no bytes.
  EXPECT_EQ(stats->files_written.load(), 1u);
  EXPECT_EQ(stats->bytes_written.load(), 0u);
}

// --- failures ---------------------------------------------------------------------------------------

TEST_F(RealizeTree, AFailedWriteLeavesTheOldFileIntactAndNoSibling) {
  // The failing file already exists on disk with other content, so the test can tell whether it
  // was damaged. The final comparison covers the whole directory and would also reveal a temporary
  // file left beside it.
  const Tree before{{"a.txt", "old"}, {"b.txt", "b"}};
  lay(before);
  auto current = build(before);
  // A target whose content is not in any store.
  auto target = State::new_empty();
  // Built by hand because `build` stores the content of every file it adds, and here the content
  // must be absent.
  const uint32_t id = add(target, context, 0, "a.txt", NodeFlags::File);
  rewrite_node(target, context, id, [](node::Node& n) {
    n.address.hash.bytes.fill(0xab);
    n.size = 9;
  });
  const uint32_t keep = add(target, context, 0, "b.txt", NodeFlags::File);
  // Stores the same file under the same path to obtain its address. With that, `b.txt` is equal in
  // both states and the failing write is the only change.
  auto b = build({{"b.txt", "b"}});
  auto b_node = block_on(b->find_node(context, "b.txt"));
  ASSERT_TRUE(b_node);
  rewrite_node(target, context, keep, [&](node::Node& n) {
    n.address = b_node->address;
    n.size = 1;
  });
  // Force takes the comparison with local files out of the way, so the error comes from the write.
  auto out = sync(current, reloaded(target, context), {}, /*force=*/true);
  EXPECT_NE(out.error, "");
  EXPECT_EQ(disk(), disk_of(before));
}

// Covers a leading `..`, one that climbs out after a normal name, and `.vorn` both at the top and
// further down. All share one error code. The empty path stands for the tree's root and is
// accepted.
TEST(RealizePaths, NamesThatLeaveTheTreeAreRefused) {
  for (std::string_view bad : {"../x", "a/../../x", ".vorn/config.toml", "a/.vorn"}) {
    auto checked = check_path(RelativePath::from_str(bad));
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(vorn_base::error::result_code(checked.error()), 4) << bad;
  }
  EXPECT_TRUE(check_path(RelativePath::from_str("a/b.txt")));
  EXPECT_TRUE(check_path(RelativePath()));
}

// Makes a delete fail every time and lets the retries run on a clock the test moves by hand, so it
// needs no real waiting. Eleven tries mean ten waits between them.
TEST_F(RealizeTree, ADeleteThatKeepsFailingIsTriedElevenTimesOnTheClock) {
  const Tree before{{"a.txt", "a"}, {"b.txt", "b"}};
  lay(before);
  auto current = build(before);
  auto target = build({{"b.txt", "b"}});
  // A non-empty directory where the file was: removing it as a file never succeeds.
  stdfs::remove(dir / "a.txt");
  write_text(dir / "a.txt" / "inside", "x");

  platform::async::ManualClock clock;
  // Installed before the thread starts, so every sleep inside the sync uses this clock and lasts
  // until the test advances it.
  platform::async::ClockOverride use(clock);
  Outcome out;
  std::atomic<bool> done{false};
  // The sync blocks until it ends, so it needs a thread of its own while this one moves the clock.
  // Force lets the delete be tried although the directory now at `a.txt` is local work.
  std::thread runner([&] {
    out = sync(current, target, {}, /*force=*/true);
    done.store(true);
  });
  int waits = 0;
  // Two sleep on the clock while the delete waits: the progress ticker and
  // the retry. The realize cannot end before the policy's ten waits passed.
  for (int polls = 0; !done.load() && waits <= 30 && polls < 600; ++polls) {
    // A poll that finds fewer than two sleepers uses up one of the 600 tries without moving the
    // clock, which bounds the loop at about two minutes of real time.
    if (!clock.wait_for_sleepers(2, std::chrono::milliseconds(200))) continue;
    // After fewer than ten advances the policy still has waits left, so an early end would mean
    // that it gave up too soon.
    if (waits < 10) {
      EXPECT_FALSE(done.load()) << "ended after " << waits << " waits";
    }
    ++waits;
    clock.advance(std::chrono::seconds(1));
  }
  // `out` is written by the other thread and may be read only after the join.
  runner.join();
  EXPECT_EQ(out.error, "Failed to remove file or directory from local file system a.txt");
  EXPECT_GE(waits, 10);
}

// A linked mount that cannot be removed is tried under the same policy, and
// every failed try the policy still waits for is told at the debug level,
// counted against the policy's maximum: attempts 1 to 10 of 10, never more.
TEST_F(RealizeTree, ALinkMountThatKeepsFailingToGoTellsEachAttemptOfTen) {
  // Uses the same manual clock as the test before, but reads the attempts from the log instead of
  // counting waits.
  vorn_base::types::Partition linked_id;
  linked_id.bytes.fill(0x47);
  auto linked_context = make_context_of(linked_id, nullptr);
  auto linked = build({{"a.txt", "linked"}}, {}, linked_context);
  const auto pinned = block_on(linked->serialize(linked_context));
  ASSERT_TRUE(pinned);
  const Tree base{{"d/keep.txt", "k"}};
  auto with_link = build(base, [&](const SharedState& state, std::map<std::string, uint32_t>& ids) {
    const uint32_t id = add(state, context, ids["d"], "lib", NodeFlags::Link);
    rewrite_node(state, context, id, [&](node::Node& n) {
      n.address.hash = *pinned;
      n.address.context.bytes = linked_id.bytes;
    });
    // The folder holds more than its files now, so a diff descends into it.
    rewrite_node(state, context, ids["d"], [](node::Node& n) { n.address.hash.bytes[30] = 7; });
  });
  auto without = build(base);
  // The folder holding the mount became a symbolic link: nothing below it is
  // ever removed through it.
  ::test_support::TempDir outside;
  const stdfs::path elsewhere = outside.path();
  // Gives the outside directory a `lib` of its own. If the removal followed the symbolic link it
  // would succeed and delete this directory, which the last check would notice.
  stdfs::create_directories(elsewhere / "lib");
  write_text(elsewhere / "keep.txt", "k");
  stdfs::remove_all(dir / "d");
  stdfs::create_directory_symlink(elsewhere, dir / "d");

  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  vorn_base::testing::LogCapture logs(vorn_base::log::Level::Detail);
  Outcome out;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    out = sync(with_link, without, {}, /*force=*/true);
    done.store(true);
  });
  for (int polls = 0; !done.load() && polls < 600; ++polls) {
    // Waits for both the progress ticker and the retry before moving on, so that each advance of
    // the clock ends one retry wait.
    if (!clock.wait_for_sleepers(2, std::chrono::milliseconds(200))) continue;
    clock.advance(std::chrono::seconds(1));
  }
  runner.join();
  EXPECT_EQ(out.error, "Failed to remove file or directory from local file system d/lib");
  std::vector<std::string> attempts;
  for (const auto& r : logs.records()) {
    if (r.target != "vorn_revision::fs::realize" ||
        !r.message.starts_with("Unable to unlink linked repository files at d/lib: "))
      continue;
    EXPECT_EQ(r.level, vorn_base::log::Level::Detail) << r.message;
    // Keeps only the tail of the message, searching from the end because the error text in the
    // middle depends on the system.
    attempts.push_back(r.message.substr(r.message.rfind(" (attempt ")));
  }
  std::vector<std::string> expected;
  // The comparison fixes the order and the number of messages, from 1 of 10 to 10 of 10. The last
  // failing try is followed by no wait and shows up as the returned error.
  for (int i = 1; i <= 10; ++i) expected.push_back(fmt::format(" (attempt {} of 10)", i));
  EXPECT_EQ(attempts, expected);
  EXPECT_TRUE(stdfs::is_directory(elsewhere / "lib")) << "nothing was removed through the link";
}

// --- pieces -----------------------------------------------------------------------------------------

TEST(IncomingMovesTest, FindsMovesBySourceOnly) {
  auto ctx = vorn_revision::testing::memory_context();
  auto state = State::new_empty();
  // Only the path matters for this lookup, so the sides are made without a real node behind them.
  auto side = [&](std::string path) {
    return change::NodeChangeState::invalid(ctx, state, RelativePath::from_str(path));
  };
  auto list = std::make_shared<ChangeList>();
  // The moves are listed out of source order, with `b/src` before `a/src`, so the lookup must not
  // depend on the order of the list. The add that ends at `a/src` and the move without a source
  // are there to be ignored.
  list->push_back(NodeChange{FileAction::Move, 0, side("b/src"), side("c/dst")});
  list->push_back(NodeChange{FileAction::Add, 0, side(""), side("a/src")});
  list->push_back(NodeChange{FileAction::Move, 0, side(""), side("nowhere")});
  list->push_back(NodeChange{FileAction::Move, 0, side("a/src"), side("z")});
  IncomingMoves moves(list);
  ASSERT_NE(moves.carrying("a/src"), nullptr);
  EXPECT_EQ(moves.carrying("a/src")->to.path().as_str(), "z");
  EXPECT_EQ(moves.carrying("b/src")->to.path().as_str(), "c/dst");
  // An empty source path is not found, although one move in the list has exactly that. A
  // destination is not found either.
  EXPECT_EQ(moves.carrying(""), nullptr);
  EXPECT_EQ(moves.carrying("c/dst"), nullptr);
}

// These texts reach the user and other tests compare against them, so a change of wording shows up
// here first.
TEST(SyncErrorText, KindsShowTheirTexts) {
  using revision::sync::SyncError;
  EXPECT_EQ(SyncError(vorn_base::error::LocalModifications{}).to_string(),
            "Local modifications prevent synchronization");
  EXPECT_EQ(SyncError(vorn_base::error::TokenNotFound{}).to_string(), "No token stored");
  EXPECT_EQ(SyncError(vorn_base::error::NoRemote{}).to_string(), "No remote configured");
  EXPECT_EQ(SyncError(vorn_base::error::InvalidArguments{"missing.txt"}).to_string(), "invalid arguments: missing.txt");
  EXPECT_EQ(SyncError::internal("plain").to_string(), "plain");
  // A forwarded error keeps the text of the original. The added context does not appear in
  // `to_string()`.
  auto forwarded = revision::sync::forwarded(errors::StateErrors(vorn_base::error::NodeNotFound{}), "Failed to load");
  EXPECT_EQ(forwarded.to_string(), "Node not found");
  EXPECT_EQ(vorn_base::error::result_code(SyncError(vorn_base::error::LocalModifications{})), 44);
}

// A graft has no number of its own in the file event and is reported as a modification. The size
// and the file flag are taken over as given: 7 becomes `f1` and true becomes 1.
TEST(SyncEvents, AGraftIsReportedAsActionZero) {
  auto ctx = vorn_revision::testing::memory_context();
  auto state = State::new_empty();
  NodeChange graft{FileAction::Graft, 0, change::NodeChangeState::invalid(ctx, state, RelativePath::from_str("g")),
                   change::NodeChangeState::invalid(ctx, state, RelativePath::from_str("g"))};
  auto e = revision::sync::file_event(graft, 7, true);
  EXPECT_EQ(e.f0.to_string(), "g");
  EXPECT_EQ(e.f1, 7u);
  EXPECT_EQ(e.f2.value, 0u);
  EXPECT_EQ(e.f3, 1);
  // The two sides carry different paths to show which one is reported. A delete names the path
  // that existed before, so the result is `old`.
  NodeChange del{FileAction::Delete, 0, change::NodeChangeState::invalid(ctx, state, RelativePath::from_str("old")),
                 change::NodeChangeState::invalid(ctx, state, RelativePath::from_str("new"))};
  EXPECT_EQ(revision::sync::file_event(del, 0, false).f0.to_string(), "old");
}

}  // namespace
}  // namespace vorn_revision::fs::realize
